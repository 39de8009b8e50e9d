#include "sdk/codec/DataEncryption.h"

#include "sdk/codec/CodecResult.h"
#include "sdk/codec/OpenSSLPtr.h"
#include "sdk/codec/SMAlgorithms.h"
#include "sdk/codec/TraceHelper.h"

#include <climits>

namespace {

// One pass of SM4-CBC over a buffer into a new array of cbOutCapacity bytes.
ErrorCode SM4CBCInMemory(int nEncrypt, const BYTE* pbyIV, const BYTE* pbyKey, const BYTE* pbyIn,
                         int cbIn, size_t cbOutCapacity, BYTE** ppbyOut, int* pcbOut)
{
    ByteArray out = NewByteArray(cbOutCapacity);
    if (!out) {
        TRACE_FAIL_A("new BYTE[]", CODEC_E_FAILED, "!pbyOutData");
        return CODEC_E_FAILED;
    }
    const EVP_CIPHER* pCipher = FetchSM4CBC();
    EVPCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int cbUpdate = 0;
    int cbFinal = 0;
    if (pCipher == nullptr || !ctx ||
        EVP_CipherInit_ex(ctx.get(), pCipher, nullptr, pbyKey, pbyIV, nEncrypt) != 1 ||
        EVP_CipherUpdate(ctx.get(), out.get(), &cbUpdate, pbyIn, cbIn) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.get() + cbUpdate, &cbFinal) != 1) {
        TRACE_FAIL_A("EVP sm4-cbc", CODEC_E_FAILED, "cipher step failed");
        return CODEC_E_FAILED;
    }
    *ppbyOut = out.release();
    *pcbOut = cbUpdate + cbFinal;
    return VELM_OK;
}

} // namespace

ErrorCode SM4_Encrypt_CBC(const BYTE* pbyIV, const BYTE* pbySymKey, const BYTE* pbyPlainData,
                          int nPlainDataSize, BYTE** ppbyCipherData, int* pnCipherDataSize)
{
    TraceHelper th(u"SM4_Encrypt_CBC");
    if (pbyPlainData == nullptr || nPlainDataSize <= 0 ||
        nPlainDataSize > INT_MAX - SM4_BLOCK_SIZE) {
        TRACE_FAIL_A("Check Parameters(pbyPlainData)", CODEC_E_INVALID_PARAMETER,
                     "!pbyPlainData || 0 == nPlainDataSize");
        return CODEC_E_INVALID_PARAMETER;
    }
    if (pbyIV == nullptr || pbySymKey == nullptr || ppbyCipherData == nullptr ||
        pnCipherDataSize == nullptr)
        return CODEC_E_INVALID_PARAMETER;
    size_t cbCipher = (static_cast<size_t>(nPlainDataSize) / SM4_BLOCK_SIZE + 1) * SM4_BLOCK_SIZE;
    return SM4CBCInMemory(1, pbyIV, pbySymKey, pbyPlainData, nPlainDataSize, cbCipher,
                          ppbyCipherData, pnCipherDataSize);
}

ErrorCode SM4_Decrypt_CBC(const BYTE* pbyIV, int nIVSize, const BYTE* pbySymKey, int nSymKeySize,
                          const BYTE* pbyCipherData, int nCipherDataSize, BYTE** ppbyPlainData,
                          int* pnPlainDataSize)
{
    TraceHelper th(u"SM4_Decrypt_CBC");
    if (pbyIV == nullptr || nIVSize != SM4_IV_SIZE) {
        TRACE_FAIL_A("Check Parameters(IVSize)", CODEC_E_INVALID_PARAMETER, "16 != IVSize");
        return CODEC_E_INVALID_PARAMETER;
    }
    if (pbySymKey == nullptr || nSymKeySize != SM4_KEY_SIZE) {
        TRACE_FAIL_A("Check Parameters(nSymKeySize)", CODEC_E_INVALID_PARAMETER,
                     "16 != nSymKeySize");
        return CODEC_E_INVALID_PARAMETER;
    }
    if ((pbyCipherData == nullptr && nCipherDataSize != 0) || nCipherDataSize < 0 ||
        nCipherDataSize > INT_MAX - SM4_BLOCK_SIZE || ppbyPlainData == nullptr ||
        pnPlainDataSize == nullptr)
        return CODEC_E_INVALID_PARAMETER;
    return SM4CBCInMemory(0, pbyIV, pbySymKey, pbyCipherData, nCipherDataSize,
                          static_cast<size_t>(nCipherDataSize) + SM4_BLOCK_SIZE, ppbyPlainData,
                          pnPlainDataSize);
}
