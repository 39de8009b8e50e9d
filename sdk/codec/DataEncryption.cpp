/*
 * Encrypts content with SM4-CBC and the content's key with SM2, and joins both into CMS envelopes
 * as DER, Base64 or a file. For an envelope, the recipient step runs first: it checks the
 * certificate, draws a fresh IV and key, and encrypts that key; the content is then encrypted
 * under the same pair. The Base64 form wraps the DER form, while the file form writes a header
 * that already declares the ciphertext length and streams the ciphertext behind it. Raw SM2
 * ciphertext is passed around without its leading 0x04, which is removed after encryption and
 * restored before decryption.
 */
#include "sdk/codec/DataEncryption.h"

#include "sdk/codec/Base64Utility.h"
#include "sdk/codec/CMSEnvelopeOperations.h"
#include "sdk/codec/CertificateOperations.h"
#include "sdk/codec/CodecResult.h"
#include "sdk/codec/FileStream.h"
#include "sdk/codec/Misc.h"
#include "sdk/codec/OpenSSLPtr.h"
#include "sdk/codec/RSADataEncryption.h"
#include "sdk/codec/SMAlgorithms.h"
#include "sdk/codec/SMFileCertOperations.h"
#include "sdk/codec/TraceHelper.h"
#include "sdk/codec/sm/SM2.h"
#include "sdk/codec/sm/SMObjects.h"

#include <climits>
#include <cstring>
#include <openssl/rand.h>

namespace {

// One pass of SM4-CBC over a buffer into a new array of cbOutCapacity bytes.
ErrorCode SM4CBCInMemory(int nEncrypt, const BYTE* pbyIV, const BYTE* pbyKey, const BYTE* pbyIn,
                         int cbIn, size_t cbOutCapacity, BYTE** ppbyOut, int* pcbOut)
{
    // The capacity is the caller's promise that update and final together fit; nothing below
    // checks it. The array stays owned here until the cipher has succeeded, so a failure leaves
    // the caller's pointers untouched.
    ByteArray out = NewByteArray(cbOutCapacity);
    if (!out) {
        TRACE_FAIL_A("new BYTE[]", CODEC_E_FAILED, "!pbyOutData");
        return CODEC_E_FAILED;
    }
    const EVP_CIPHER* pCipher = FetchSM4CBC();
    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int cbUpdate = 0;
    int cbFinal = 0;
    // The || chain runs the steps in order and stops at the first failure. Padding is left at
    // OpenSSL's default, PKCS#7, so the final step adds it when encrypting and checks and removes
    // it when decrypting. Its output goes directly behind what the update wrote.
    if (pCipher == nullptr || !ctx ||
        EVP_CipherInit_ex(ctx.get(), pCipher, nullptr, pbyKey, pbyIV, nEncrypt) != 1 ||
        EVP_CipherUpdate(ctx.get(), out.get(), &cbUpdate, pbyIn, cbIn) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.get() + cbUpdate, &cbFinal) != 1) {
        TRACE_FAIL_A("EVP sm4-cbc", CODEC_E_FAILED, "cipher step failed");
        // A decryption that fails at the padding has already written plaintext here.
        OPENSSL_cleanse(out.get(), cbOutCapacity);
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
    // Padding adds up to 16 bytes, and the ciphertext size is returned as an int; the upper limit
    // keeps that sum from overflowing.
    if (pbyPlainData == nullptr || nPlainDataSize <= 0 ||
        nPlainDataSize > INT_MAX - SM4_BLOCK_SIZE) {
        TRACE_FAIL_A("Check Parameters(pbyPlainData)", CODEC_E_INVALID_PARAMETER,
                     "!pbyPlainData || 0 == nPlainDataSize");
        return CODEC_E_INVALID_PARAMETER;
    }
    // The IV and the key come without sizes, unlike in SM4_Decrypt_CBC: the caller must supply 16
    // readable bytes for each.
    if (pbyIV == nullptr || pbySymKey == nullptr || ppbyCipherData == nullptr ||
        pnCipherDataSize == nullptr)
        return CODEC_E_INVALID_PARAMETER;
    // PKCS#7 adds at least one byte, so a full last block brings another: 15 bytes become 16, 16
    // become 32, and 17 also become 32.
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
    // An empty ciphertext passes this check but fails in the final step with -1, because padded
    // data has at least one block.
    if ((pbyCipherData == nullptr && nCipherDataSize != 0) || nCipherDataSize < 0 ||
        nCipherDataSize > INT_MAX - SM4_BLOCK_SIZE || ppbyPlainData == nullptr ||
        pnPlainDataSize == nullptr)
        return CODEC_E_INVALID_PARAMETER;
    // One block more than the input is the room EVP asks for when decrypting. The true length
    // comes back in pnPlainDataSize: 32 bytes of ciphertext get a 48-byte array and yield 16 to 31
    // bytes.
    return SM4CBCInMemory(0, pbyIV, pbySymKey, pbyCipherData, nCipherDataSize,
                          static_cast<size_t>(nCipherDataSize) + SM4_BLOCK_SIZE, ppbyPlainData,
                          pnPlainDataSize);
}

ErrorCode SM4DecryptByPin(const BYTE* pbyCipherData, int nCipherDataSize, const char* pszPin,
                          BYTE** ppbyPlainData, int* pnPlainDataSize)
{
    TraceHelper th(u"SM4DecryptByPin");
    if (pszPin == nullptr) {
        TRACE_FAIL_A("Check Parameters(pszPin)", CODEC_E_INVALID_PARAMETER, "!pszPin");
        return CODEC_E_INVALID_PARAMETER;
    }
    // One derivation fills both values: the key in bytes 0 to 15, the IV in bytes 16 to 31.
    // EnvelopeRecipient uses the opposite order, so the offsets are not interchangeable.
    SecretByteArray keyAndIV = NewSecretByteArray(SM4_KEY_SIZE + SM4_IV_SIZE);
    if (!keyAndIV) return CODEC_E_FAILED;
    const auto* pbyPin = reinterpret_cast<const unsigned char*>(pszPin);
    // The KDF takes its output length in bits, 8 * 32 = 256. The PIN's terminating zero is not
    // part of the input.
    if (_SM2_KDF(pbyPin, std::strlen(pszPin), 8 * (SM4_KEY_SIZE + SM4_IV_SIZE), keyAndIV.get()) !=
        1) {
        TRACE_FAIL_A("_SM2_KDF", CODEC_E_FAILED, "key derivation failed");
        return CODEC_E_FAILED;
    }
    return SM4_Decrypt_CBC(keyAndIV.get() + SM4_KEY_SIZE, SM4_IV_SIZE, keyAndIV.get(), SM4_KEY_SIZE,
                           pbyCipherData, nCipherDataSize, ppbyPlainData, pnPlainDataSize);
}

// ---- SM2 and the envelopes -------------------------------------------------------------------

namespace {

constexpr int kSessionKeySize = 16;
// 32 + 32 + 16 + 32 octets. The 0x04 that marks an uncompressed point is not counted.
constexpr int kRawSessionCipherSize = 112; // x1 || y1 || C2 || C3 of a 16-octet key
constexpr int kEnvelopeIVSize = 16;
// C2 is as long as the plaintext, so the plaintext size is the raw size less these 32 + 32 + 32
// octets.
constexpr int kRawCipherOverhead = 96; // x1 || y1 || C3 around C2

// Every step of the envelope makers leaves its line: done, or failed with its code.
#define TRACE_STEP(step, result)                                                                   \
    ((result) == VELM_OK ? TRACE_OK_A(step) : TRACE_FAIL_A(step, result, "VELM_OK != nResult"))

// What an envelope for one recipient needs before its content is encrypted: the recipient's
// key identifier, the session key encrypted to it (raw or DER SM2Cipher), and the IV and key
// drawn together as 32 random octets (IV first).
struct EnvelopeRecipient {
    ByteArray keyID;
    int nKeyID = 0;
    ByteArray encryptedKey;
    int nEncryptedKey = 0;
    // The allocation happens while the object is constructed, where a failure cannot be returned;
    // PrepareRecipient tests the pointer before using it.
    SecretByteArray ivAndKey = NewSecretByteArray(kEnvelopeIVSize + kSessionKeySize);
    // The envelope carries the IV in this encoded form, while the cipher takes the bare 16 octets
    // from IV().
    ByteArray ivParameter; // the IV as an OCTET STRING TLV
    DWORD nIVParameter = 0;

    // Both accessors point into ivAndKey, so they are valid as long as the recipient lives, and
    // their content is meaningful once PrepareRecipient has succeeded.
    const BYTE* IV() const { return ivAndKey.get(); }
    const BYTE* Key() const { return ivAndKey.get() + kEnvelopeIVSize; }
};

// Fills pR step by step and stops at the first failure. A partly filled recipient must not be
// used, but its members still free what they hold.
ErrorCode PrepareRecipient(const BYTE* pbyCertData, int nCertDataSize, int fSM2EncEncodedType,
                           EnvelopeRecipient* pR)
{
    // Uses the default requirement, keyEncipherment, because the certificate's key will encrypt a
    // session key.
    ErrorCode nResult = CheckCertKeyUsage(pbyCertData, nCertDataSize);
    TRACE_STEP("CheckCertKeyUsage", nResult);
    if (nResult != VELM_OK) return nResult;
    BYTE* pbyKeyID = nullptr;
    nResult = GetSubjectKeyIDFromCert(pbyCertData, nCertDataSize, &pbyKeyID, &pR->nKeyID);
    // The pointer is taken over before the result is tested, so that anything the callee stored is
    // freed on failure too. The other out-pointers in these functions are handled the same way.
    pR->keyID.reset(pbyKeyID);
    TRACE_STEP("GetSubjectKeyIDFromCert", nResult);
    if (nResult != VELM_OK) return nResult;
    BYTE *pbyX = nullptr, *pbyY = nullptr;
    int nX = 0, nY = 0;
    nResult = GetPublicKeyXYFromSM2Cert(pbyCertData, nCertDataSize, &pbyX, &nX, &pbyY, &nY);
    ByteArray x(pbyX), y(pbyY);
    TRACE_STEP("GetPublicKeyXYFromSM2Cert", nResult);
    if (nResult != VELM_OK) return nResult;
    // One draw gives each envelope its own IV and key. RAND_bytes reports success with exactly 1,
    // and other values leave the buffer unusable as a key.
    if (!pR->ivAndKey || RAND_bytes(pR->ivAndKey.get(), kEnvelopeIVSize + kSessionKeySize) != 1) {
        TRACE_FAIL_A("RAND_bytes", CODEC_E_FAILED, "no random IV and key");
        return CODEC_E_FAILED;
    }
    TRACE_OK_A("RAND_bytes");
    BYTE* pbyRaw = nullptr;
    int nRaw = 0;
    nResult = SM2_Encrypt(pR->Key(), x.get(), nX, y.get(), nY, &pbyRaw, &nRaw);
    ByteArray raw(pbyRaw);
    TRACE_STEP("SM2_Encrypt", nResult);
    if (nResult != VELM_OK) return nResult;
    // The raw form is moved as it is, 112 octets; the DER form is built from it and raw is freed
    // on return. An unknown encoding is noticed here, before any content has been encrypted.
    if (fSM2EncEncodedType == SM2_ENC_ENCODED_RAW) {
        pR->encryptedKey = std::move(raw);
        pR->nEncryptedKey = nRaw;
    } else if (fSM2EncEncodedType == SM2_ENC_ENCODED_DER) {
        BYTE* pbyEncryptedKey = nullptr;
        nResult = Encode_SM2Cipher(raw.get(), nRaw, &pbyEncryptedKey, &pR->nEncryptedKey);
        pR->encryptedKey.reset(pbyEncryptedKey);
        TRACE_STEP("Encode_SM2Cipher", nResult);
        if (nResult != VELM_OK) return nResult;
    } else {
        TRACE_FAIL_A("Check fSM2EncEncodedType", CODEC_E_INVALID_PARAMETER, "unknown encoding");
        return CODEC_E_INVALID_PARAMETER;
    }
    BYTE* pbyParameter = nullptr;
    // Tag 0x04 is OCTET STRING. The 16 octets become 18: 04, the length 10 in hexadecimal, then
    // the IV.
    nResult = ASN1Encode(&pbyParameter, &pR->nIVParameter, 0x04, pR->IV(), kEnvelopeIVSize);
    pR->ivParameter.reset(pbyParameter);
    TRACE_STEP("ASN1Encode(IV)", nResult);
    return nResult;
}

} // namespace

ErrorCode SM2_Encrypt(const BYTE* pbySessionKey, const BYTE* pbyX, int nXSize, const BYTE* pbyY,
                      int nYSize, BYTE** ppbyRawCipher, int* pnRawCipherSize)
{
    TraceHelper th(u"SM2_Encrypt");
    // The session key has no size parameter: exactly 16 bytes are read from pbySessionKey.
    if (pbySessionKey == nullptr || pbyX == nullptr || pbyY == nullptr || nXSize <= 0 ||
        nYSize <= 0 || ppbyRawCipher == nullptr || pnRawCipherSize == nullptr)
        return CODEC_E_FAILED;
    BignumPtr x(BN_new()), y(BN_new());
    if (!x || !y || _SM2_Bytes2BN(pbyX, static_cast<size_t>(nXSize), x.get()) != 1 ||
        _SM2_Bytes2BN(pbyY, static_cast<size_t>(nYSize), y.get()) != 1) {
        TRACE_FAIL_A("_SM2_Bytes2BN", CODEC_E_FAILED, "1 != nResult");
        return CODEC_E_FAILED;
    }
    // The coordinates come from outside, and SM2 arithmetic is defined just for points of the
    // curve; for any other point no private key could recover the session key.
    if (_SM2_point_is_on_curve(x.get(), y.get(), SMNID_CHINA_SM2_256) != 1) {
        TRACE_FAIL_A("_SM2_point_is_on_curve", CODEC_E_FAILED, "point not on the SM2 curve");
        return CODEC_E_FAILED;
    }
    // One octet for the 0x04 point mark and 112 for the rest, 113 in all.
    BYTE abyCipher[1 + kRawSessionCipherSize] = {};
    if (_SM2_encrypt(SMNID_CHINA_SM2_256, pbySessionKey, kSessionKeySize, x.get(), y.get(),
                     abyCipher) != 1) {
        TRACE_FAIL_A("_SM2_encrypt", CODEC_E_FAILED, "1 != nResult");
        return CODEC_E_FAILED;
    }
    ByteArray raw = NewByteArray(kRawSessionCipherSize);
    if (!raw) return CODEC_E_FAILED;
    // Skips the point mark, so callers receive x1, y1, C2 and C3 alone. SM2_Decrypt expects this
    // same form.
    std::memcpy(raw.get(), abyCipher + 1, kRawSessionCipherSize);
    *ppbyRawCipher = raw.release();
    *pnRawCipherSize = kRawSessionCipherSize;
    return VELM_OK;
}

ErrorCode SM2_Decrypt(const BYTE* pbyPrivateKey, int nPrivateKeySize, const BYTE* pbyRawCipher,
                      int nRawCipherSize, BYTE** ppbyPlainData, int* pnPlainDataSize)
{
    TraceHelper th(u"SM2_Decrypt");
    if (pbyPrivateKey == nullptr || nPrivateKeySize <= 0 || pbyRawCipher == nullptr ||
        ppbyPlainData == nullptr || pnPlainDataSize == nullptr)
        return CODEC_E_FAILED;
    // Nothing shorter than x1, y1 and C3 holds a plaintext.
    if (nRawCipherSize <= kRawCipherOverhead) {
        TRACE_FAIL_A("Check cipher size", CODEC_E_FAILED, "nRawCipherSize <= 96");
        return CODEC_E_FAILED;
    }
    BignumPtr d(BN_new());
    if (!d || _SM2_Bytes2BN(pbyPrivateKey, static_cast<size_t>(nPrivateKeySize), d.get()) != 1) {
        TRACE_FAIL_A("_SM2_Bytes2BN", CODEC_E_FAILED, "1 != nResult");
        return CODEC_E_FAILED;
    }
    ByteArray cipher = NewByteArray(static_cast<size_t>(nRawCipherSize) + 1);
    // Positive because of the size check above: 112 octets leave 16, and 97, the smallest size
    // accepted, leaves 1.
    const size_t cbPlain = static_cast<size_t>(nRawCipherSize - kRawCipherOverhead);
    SecretByteArray plain = NewSecretByteArray(cbPlain);
    if (!cipher || !plain) return CODEC_E_FAILED;
    // Restores the point mark that the raw form omits, with the ciphertext shifted by one octet
    // behind it.
    cipher[0] = 0x04;
    std::memcpy(cipher.get() + 1, pbyRawCipher, static_cast<size_t>(nRawCipherSize));
    // The plaintext is written to a local array and released after success, so a ciphertext that
    // fails to decrypt hands nothing to the caller.
    if (_SM2_decrypt(SMNID_CHINA_SM2_256, cipher.get(), static_cast<size_t>(nRawCipherSize) + 1,
                     d.get(), plain.get()) != 1) {
        TRACE_FAIL_A("_SM2_decrypt", CODEC_E_FAILED, "1 != nResult");
        return CODEC_E_FAILED;
    }
    *ppbyPlainData = plain.release();
    *pnPlainDataSize = static_cast<int>(cbPlain);
    return VELM_OK;
}

ErrorCode EncryptDataToDerCMSEnvelope(const BYTE* pbyData, int nDataSize, const BYTE* pbyCertData,
                                      int nCertDataSize, BYTE** ppbyEnvelope, int* pnEnvelopeSize,
                                      int fSM2EncEncodedType)
{
    TraceHelper th(u"EncryptDataToDerCMSEnvelope");
    // Must outlive the encoding below, which reads the arrays it owns.
    EnvelopeRecipient recipient;
    ErrorCode nResult =
        PrepareRecipient(pbyCertData, nCertDataSize, fSM2EncEncodedType, &recipient);
    if (nResult != VELM_OK) return nResult;
    BYTE* pbyCipher = nullptr;
    int nCipher = 0;
    // Empty content is refused here with 87, after the recipient has been prepared. The IV and key
    // must be the pair from that step, since the envelope carries this IV and this key in
    // encrypted form.
    nResult =
        SM4_Encrypt_CBC(recipient.IV(), recipient.Key(), pbyData, nDataSize, &pbyCipher, &nCipher);
    ByteArray cipher(pbyCipher);
    TRACE_STEP("SM4_Encrypt_CBC", nResult);
    if (nResult != VELM_OK) return nResult;
    // The caller's out-parameters are first handed on here, so the earlier failures leave them
    // unchanged.
    nResult = Encode_CMSEnvelope(
        recipient.ivParameter.get(), static_cast<int>(recipient.nIVParameter),
        recipient.encryptedKey.get(), recipient.nEncryptedKey, recipient.keyID.get(),
        recipient.nKeyID, cipher.get(), nCipher, ppbyEnvelope, pnEnvelopeSize);
    TRACE_STEP("Encode_CMSEnvelope", nResult);
    return nResult;
}

ErrorCode EncryptDataToBase64CMSEnvelope(const BYTE* pbyData, int nDataSize,
                                         const BYTE* pbyCertData, int nCertDataSize,
                                         char** ppszEnvelope, int* pnEnvelopeLength,
                                         int fSM2EncEncodedType)
{
    TraceHelper th(u"EncryptDataToBase64CMSEnvelope");
    BYTE* pbyEnvelope = nullptr;
    int nEnvelope = 0;
    ErrorCode nResult = EncryptDataToDerCMSEnvelope(pbyData, nDataSize, pbyCertData, nCertDataSize,
                                                    &pbyEnvelope, &nEnvelope, fSM2EncEncodedType);
    // The DER bytes are an intermediate result, freed on return; the caller receives the Base64
    // text alone.
    ByteArray envelope(pbyEnvelope);
    TRACE_STEP("EncryptDataToDerCMSEnvelope", nResult);
    if (nResult != VELM_OK) return nResult;
    nResult =
        Base64Utility::Base64EncodeEx(pnEnvelopeLength, envelope.get(), nEnvelope, ppszEnvelope);
    TRACE_STEP("Base64EncodeEx", nResult);
    return nResult;
}

ErrorCode EncryptFileToDerCMSEnvelope(const BYTE* pbyCertData, int nCertDataSize,
                                      FILE* fpSourceFile, FILE* fpEnvelopeFile,
                                      int fSM2EncEncodedType)
{
    TraceHelper th(u"EncryptFileToDerCMSEnvelope");
    EnvelopeRecipient recipient;
    ErrorCode nResult =
        PrepareRecipient(pbyCertData, nCertDataSize, fSM2EncEncodedType, &recipient);
    if (nResult != VELM_OK) return nResult;
    DWORD nSize = 0;
    nResult = GetFileSize_Ex(fpSourceFile, &nSize);
    TRACE_STEP("GetFileSize_Ex", nResult);
    if (nResult != VELM_OK) return nResult;
    // Refused to match the in-memory form, which does not accept empty content either.
    if (nSize == 0) {
        TRACE_FAIL_A("Check file size", CODEC_E_INVALID_PARAMETER, "0 == nFileSize");
        return CODEC_E_INVALID_PARAMETER;
    }
    // Worked out in 64 bits because the last block can pass the DWORD range: a size of 0xFFFFFFFF
    // gives 0x10000000 * 16 = 0x100000000, which would be 0 in 32 bits.
    const uint64_t ullCipherSize =
        (static_cast<uint64_t>(nSize) / SM4_BLOCK_SIZE + 1) * SM4_BLOCK_SIZE;
    // The encoder takes the length as an int. A file of 2147483631 bytes needs 2147483632 and
    // passes; one byte more needs 2147483648 and is refused.
    if (ullCipherSize > INT_MAX) {
        TRACE_FAIL_A("Check file size", VELM_E_DATA_LENGTH_EXCEEDED, "envelope beyond 2 GiB");
        return VELM_E_DATA_LENGTH_EXCEEDED;
    }
    BYTE* pbyHeader = nullptr;
    int nHeader = 0;
    // With no content but its length given, the encoder supplies what precedes the ciphertext. The
    // lengths inside the header already count the ciphertext, which therefore has to follow
    // directly and be the last thing written.
    nResult = Encode_CMSEnvelope(
        recipient.ivParameter.get(), static_cast<int>(recipient.nIVParameter),
        recipient.encryptedKey.get(), recipient.nEncryptedKey, recipient.keyID.get(),
        recipient.nKeyID, nullptr, static_cast<int>(ullCipherSize), &pbyHeader, &nHeader);
    ByteArray header(pbyHeader);
    TRACE_STEP("Encode_CMSEnvelope", nResult);
    if (nResult != VELM_OK) return nResult;
    if (fpEnvelopeFile == nullptr) return CODEC_E_INVALID_PARAMETER;

    // Armed before the first write, so that the failure returns below leave without Keep() having
    // been called.
    COutputRollback rollback(fpEnvelopeFile);
    nResult = WriteAll(fpEnvelopeFile, header.get(), static_cast<size_t>(nHeader));
    if (nResult != VELM_OK) {
        TRACE_FAIL_A("fwrite(header)", nResult, "short write");
        return nResult;
    }
    TRACE_OK_A("fwrite(header)");
    const EVP_CIPHER* pCipher = FetchSM4CBC();
    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (pCipher == nullptr || !ctx ||
        EVP_EncryptInit_ex(ctx.get(), pCipher, nullptr, recipient.Key(), recipient.IV()) != 1) {
        TRACE_FAIL_A("EVP_EncryptInit_ex", CODEC_E_FAILED, "sm4-cbc not initialised");
        return CODEC_E_FAILED;
    }
    TRACE_OK_A("EVP_EncryptInit_ex");
    // Counts ciphertext bytes over the update and final steps together. The header is not
    // included, which makes the count comparable with ullCipherSize.
    uint64_t ullWritten = 0;
    nResult = CipherStreamUpdate(ctx.get(), fpSourceFile, nSize, fpEnvelopeFile, CODEC_E_FAILED,
                                 &ullWritten);
    // The final step writes the padded last block and is skipped after a failed update. Flushing
    // is part of the result because buffered data can still fail to reach the file after the
    // writes seemed to succeed.
    if (nResult == VELM_OK)
        nResult = CipherStreamFinal(ctx.get(), fpEnvelopeFile, CODEC_E_FAILED, &ullWritten);
    if (nResult == VELM_OK) nResult = FlushStream(fpEnvelopeFile);
    TRACE_STEP("EVP_EncryptUpdate/Final", nResult);
    if (nResult != VELM_OK) return nResult;
    // The header has already been written with ullCipherSize in its lengths; with any other count
    // the envelope would not be valid DER.
    if (ullWritten != ullCipherSize) {
        TRACE_FAIL_A("Check cipher size", CODEC_E_FAILED, "nTotal != (size / 16 + 1) * 16");
        return CODEC_E_FAILED;
    }
    // Comes last, when the header, the ciphertext, the flush and the length have all been
    // confirmed.
    rollback.Keep();
    TRACE_OK_A("EncryptFileToDerCMSEnvelope");
    return VELM_OK;
}
