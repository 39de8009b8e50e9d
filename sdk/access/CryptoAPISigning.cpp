/*
 * Signs data and files through CryptoAPI with RSA or SM2 keys, wraps the signatures as Base64
 * PKCS#7 SignedData, and verifies PKCS#7 messages. A signing path opens the key's provider, feeds
 * the input block by block into a hash there, signs it and turns the result from little-endian to
 * big-endian. EncapsulateSignedData then builds the message from the inside out for both key
 * types; an SM2 signature must first pass through SM2EncodeRawSignature, while an RSA one goes in
 * raw. Buffers travel between the steps as new[] memory held by Buffer, and a successful run
 * releases the result to its caller.
 */
#include "sdk/access/CryptoAPISigning.h"

#include "platform/core/LastError.h"
#include "platform/crypt/CryptHandles.h"
#include "sdk/access/AccessFile.h"
#include "sdk/access/AccessTrace.h"
#include "sdk/codec/ASN1Engine.h"
#include "sdk/codec/Base64Utility.h"
#include "sdk/codec/Misc.h"
#include "sdk/codec/TraceHelper.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <utility>

// Each function names itself in kFunction; failures are traced under this source name.
#define SIGN_FAIL(step, reason, code)                                                              \
    TraceFailure(u"CryptoAPISigning", __LINE__, kFunction, step, reason, code)

namespace {

// Both parts are needed: the X.509 half covers certificates and the structures in them, the PKCS#7
// half covers messages. The same value serves encoding and verification.
constexpr DWORD kEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr ErrorCode kBadSignatureSize = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
// Already complete DER (tag, length, value), so it goes into Concatenate as it stands, first in
// SignedData and first in the SM2 SignerInfo.
constexpr BYTE kVersion1[] = {0x02, 0x01, 0x01};
constexpr WCHAR kPrototypeAesProvider[] =
    u"Microsoft Enhanced RSA and AES Cryptographic Provider (Prototype)";

using Buffer = std::unique_ptr<BYTE[]>;

// A zero size still gets one byte, so a null result can mean only that memory ran out and an empty
// result is still a real array the caller can delete[]. The trailing () zeroes the bytes.
Buffer NewZeroed(size_t cb)
{
    return Buffer(new (std::nothrow) BYTE[cb == 0 ? 1 : cb]());
}

// Feeds the data to the hash in consecutive pieces; CryptoAPI chains them, so the value equals
// that of one call over the whole. With a block size of B, 2B + 5 bytes go in as B, B and 5. For
// cbData 0 the loop does not run, pbData is not read, and the hash stays that of the empty
// message. The kFunction parameter is what SIGN_FAIL picks up, so the trace shows the public
// function's name.
ErrorCode HashDataInPieces(LPCWSTR kFunction, HCRYPTHASH hHash, const BYTE* pbData, DWORD cbData)
{
    for (DWORD offset = 0; offset < cbData; offset += SIGNING_HASH_BLOCK_SIZE) {
        DWORD cb = std::min(SIGNING_HASH_BLOCK_SIZE, cbData - offset);
        if (!CryptHashData(hHash, pbData + offset, cb, 0))
            return SIGN_FAIL(u"CryptHashData", u"FALSE == bResult", LastErrorCode());
    }
    return VELM_OK;
}

// The file's bytes, up to the size it had when opened, in zeroed blocks.
ErrorCode HashFile(LPCWSTR kFunction, HCRYPTHASH hHash, LPCWSTR lpwszFileName)
{
    // A failure part of the way through leaves hHash fed with only some of the file, so the caller
    // has to drop that hash and must not sign or read it. An empty file skips the loop and gives
    // the hash of the empty message.
    SourceFile file;
    ErrorCode nResult = file.Open(lpwszFileName);
    if (nResult != VELM_OK) return SIGN_FAIL(u"CreateFileW", u"INVALID_HANDLE_VALUE", nResult);
    TraceNumberW(kFunction, u"file size", static_cast<long long>(file.Size()));
    Buffer block = NewZeroed(SIGNING_HASH_BLOCK_SIZE);
    if (!block) return SIGN_FAIL(u"New memory", u"NULL == pbBuffer", E_OUTOFMEMORY);
    for (ULONGLONG ullRead = 0; ullRead < file.Size();) {
        // The minimum is taken in 64 bits because the rest of the file may not fit a DWORD: with 5
        // GiB left, a 32-bit count would read 1 GiB. The result is at most one block, so the cast
        // loses nothing.
        auto cb =
            static_cast<DWORD>(std::min<ULONGLONG>(SIGNING_HASH_BLOCK_SIZE, file.Size() - ullRead));
        std::memset(block.get(), 0, SIGNING_HASH_BLOCK_SIZE);
        if ((nResult = file.ReadExactly(block.get(), cb)) != VELM_OK)
            return SIGN_FAIL(u"ReadFile", u"dwRead != dwToRead", nResult);
        // Only the cb bytes just read are hashed. In a last block that is not full, the zeroed
        // tail stays out of the hash value.
        if (!CryptHashData(hHash, block.get(), cb, 0))
            return SIGN_FAIL(u"CryptHashData", u"FALSE == bResult", LastErrorCode());
        ullRead += cb;
    }
    return VELM_OK;
}

// CryptSignHashW twice, size then value, into a new zeroed buffer.
ErrorCode SignHash(LPCWSTR kFunction, HCRYPTHASH hHash, DWORD dwKeySpec, Buffer& signature,
                   DWORD& cbSignature)
{
    cbSignature = 0;
    // With a null buffer CryptSignHashW reports only the size the key's signature needs. Signing
    // finishes the hash object, so the whole input must have been added before this function is
    // called.
    if (!CryptSignHashW(hHash, dwKeySpec, nullptr, 0, nullptr, &cbSignature))
        return SIGN_FAIL(u"CryptSignHashW(size)", u"FALSE == bResult", LastErrorCode());
    signature = NewZeroed(cbSignature);
    if (!signature) return SIGN_FAIL(u"New memory", u"NULL == pbSignature", E_OUTOFMEMORY);
    // The bytes come out in CryptoAPI's little-endian order. The callers turn them round, in one
    // piece for RSA and in two halves for SM2.
    if (!CryptSignHashW(hHash, dwKeySpec, nullptr, 0, signature.get(), &cbSignature))
        return SIGN_FAIL(u"CryptSignHashW", u"FALSE == bResult", LastErrorCode());
    return VELM_OK;
}

// The private key of a store certificate, with its provider's name in the trace.
ErrorCode AcquireCertificateKey(LPCWSTR kFunction, PCCERT_CONTEXT pCertContext,
                                CryptProvHandle& provider, DWORD& dwKeySpec)
{
    // Flags of 0 ask for a CryptoAPI provider and not a CNG key, which is why the handle can go
    // straight to CryptCreateHash. They also ask for no caching, so the handle belongs to the
    // caller and is kept in provider. dwKeySpec tells which of the container's key pairs matches
    // the certificate and has to be passed on to SignHash.
    if (!CryptAcquireCertificatePrivateKey(pCertContext, 0, nullptr, &provider.h, &dwKeySpec,
                                           nullptr)) {
        return SIGN_FAIL(u"CryptAcquireCertificatePrivateKey", u"FALSE == bResult",
                         LastErrorCode());
    }
    // The provider's name serves the trace alone.
    if (IsTraceEnabled(TRACE_FLAG_INFO)) {
        BYTE* pbName = nullptr;
        DWORD cbName = 0;
        ErrorCode nResult = GetProviderInfo(&cbName, provider.h, PP_NAME, &pbName);
        // Takes over the array before the result is looked at, so it is freed on either outcome. A
        // failed name query or conversion is left unreported to the caller: the key is already
        // open and signing can go on without the name.
        Buffer name(pbName);
        LPWSTR pwszName = nullptr;
        DWORD cchName = 0;
        if (nResult == VELM_OK &&
            UTF8ToUTF16(reinterpret_cast<LPCSTR>(name.get()), &pwszName, &cchName) == VELM_OK)
            TraceValueW(kFunction, u"provider", pwszName);
        delete[] pwszName;
    }
    return VELM_OK;
}

// The container's provider, opened by provider and container name.
ErrorCode AcquireContainer(LPCWSTR kFunction, const UNREGISTERED_CERT_CONTEXT* pUnregCert,
                           CryptProvHandle& provider)
{
    if (pUnregCert == nullptr)
        return SIGN_FAIL(u"Check parameter", u"NULL == pUnregCert", E_INVALIDARG);
    TraceValueW(kFunction, u"provider", pUnregCert->wszProviderName);
    TraceValueW(kFunction, u"container", pUnregCert->wszContainerName);
    if (pUnregCert->wszProviderName[0] == 0 || pUnregCert->wszContainerName[0] == 0)
        TRACE_FAIL_W(kFunction, u"Check names", u"empty provider or container name", E_INVALIDARG);
    // Flags of 0 open an existing container with its private key and do not create one. The type
    // has to be the one the named provider is registered under, otherwise CryptoAPI refuses the
    // call, so an SM2 provider is reachable here only if it is registered as PROV_RSA_FULL.
    if (!CryptAcquireContextW(&provider.h, pUnregCert->wszContainerName,
                              pUnregCert->wszProviderName, PROV_RSA_FULL, 0)) {
        return SIGN_FAIL(u"CryptAcquireContextW", u"FALSE == bResult", LastErrorCode());
    }
    return VELM_OK;
}

// CryptoAPI hands each 32-byte half of an SM2 signature least significant byte first.
ErrorCode TakeSm2Signature(LPCWSTR kFunction, Buffer& signature, DWORD cbSignature,
                           BYTE** ppbSignature, DWORD* pcbSignature)
{
    // The size is checked before the two swaps below, which touch bytes 0 to 63 without looking at
    // cbSignature. On a mismatch the caller's Buffer still owns the signature and frees it.
    if (cbSignature != SM2_RAW_SIGNATURE_SIZE)
        return SIGN_FAIL(u"Check SM2 raw signature size", u"64 != dwSigLen", kBadSignatureSize);
    // r is in bytes 0 to 31 and s in bytes 32 to 63, and each is turned round in its own place.
    // Reversing all 64 bytes at once, as is done for RSA, would also exchange r and s.
    SwapByteOrder(signature.get(), 32);
    SwapByteOrder(signature.get() + 32, 32);
    *ppbSignature = signature.release();
    *pcbSignature = cbSignature;
    return VELM_OK;
}

// Hashes with the store certificate's key (from data or a file) and signs; RSA reversed whole.
ErrorCode HashAndSignWithCertificate(LPCWSTR kFunction, PCCERT_CONTEXT pCertContext,
                                     const BYTE* pbData, DWORD cbData, LPCWSTR lpwszFileName,
                                     ALG_ID algHash, BYTE** ppbSignature, DWORD* pcbSignature)
{
    // The output pointers are checked before the key is opened, so a call that could not return
    // its result does no work with the private key. Later failures leave both outputs unwritten.
    if (ppbSignature == nullptr || pcbSignature == nullptr)
        return SIGN_FAIL(u"Check parameter", u"NULL == ppbSignature", E_INVALIDARG);
    CryptProvHandle provider;
    DWORD dwKeySpec = 0;
    ErrorCode nResult = AcquireCertificateKey(kFunction, pCertContext, provider, dwKeySpec);
    if (nResult != VELM_OK) return nResult;
    // Declared after provider so that it goes out of scope first: a CryptoAPI hash has to be
    // destroyed before the provider it was created in is released.
    CryptHashHandle hash;
    if (!CryptCreateHash(provider.h, algHash, 0, 0, &hash.h))
        return SIGN_FAIL(u"CryptCreateHash", u"FALSE == bResult", LastErrorCode());
    // A file name that is not null wins over pbData and cbData. A null one means data, so a file
    // caller has to refuse a null name itself, or the empty message would be signed.
    nResult = lpwszFileName != nullptr ? HashFile(kFunction, hash.h, lpwszFileName)
                                       : HashDataInPieces(kFunction, hash.h, pbData, cbData);
    if (nResult != VELM_OK) return nResult;
    Buffer signature;
    DWORD cbSignature = 0;
    if ((nResult = SignHash(kFunction, hash.h, dwKeySpec, signature, cbSignature)) != VELM_OK)
        return nResult;
    // An RSA signature is one big integer, so the whole buffer is reversed: 256 bytes for a
    // 2048-bit key, byte 0 changing places with byte 255. PKCS#7 wants the most significant byte
    // first.
    SwapByteOrder(signature.get(), cbSignature);
    *ppbSignature = signature.release();
    *pcbSignature = cbSignature;
    return VELM_OK;
}

// The SM2 signature of the data or the file, hashed with CALG_SM3 by the provider that holds the
// key; the data's hash value is read back for the trace.
ErrorCode Sm2HashAndSign(LPCWSTR kFunction, HCRYPTPROV hProv, DWORD dwKeySpec, const BYTE* pbData,
                         DWORD cbData, LPCWSTR lpwszFileName, BYTE** ppbSignature,
                         DWORD* pcbSignature)
{
    // The output pointers are not checked here; the functions that call this one do so before they
    // open the provider. As with RSA, a file name that is not null selects the file and a null one
    // the data.
    CryptHashHandle hash;
    if (!CryptCreateHash(hProv, CALG_SM3, 0, 0, &hash.h))
        return SIGN_FAIL(u"CryptCreateHash", u"FALSE == bResult", LastErrorCode());
    ErrorCode nResult = VELM_OK;
    if (lpwszFileName != nullptr) {
        if ((nResult = HashFile(kFunction, hash.h, lpwszFileName)) != VELM_OK) return nResult;
    } else {
        if ((nResult = HashDataInPieces(kFunction, hash.h, pbData, cbData)) != VELM_OK)
            return nResult;
        // The CSP's hash value is read for the trace alone.
        DWORD cbHash = 0;
        // Reading HP_HASHVAL finishes the hash: no more data can be added, but it can still be
        // signed. That is why this comes after HashDataInPieces and before SignHash. Both reads
        // run whether tracing is on or not, and a failed one ends the signing; file input skips
        // them.
        if (!CryptGetHashParam(hash.h, HP_HASHVAL, nullptr, &cbHash, 0))
            return SIGN_FAIL(u"CryptGetHashParam(size)", u"FALSE == bResult", LastErrorCode());
        Buffer value = NewZeroed(cbHash);
        if (!value) return SIGN_FAIL(u"New memory", u"NULL == pbHash", E_OUTOFMEMORY);
        if (!CryptGetHashParam(hash.h, HP_HASHVAL, value.get(), &cbHash, 0))
            return SIGN_FAIL(u"CryptGetHashParam", u"FALSE == bResult", LastErrorCode());
        if (IsTraceEnabled(TRACE_FLAG_INFO)) {
            // Starts as null so that the delete[] below is valid when the conversion fails and
            // hands out nothing.
            LPWSTR pwszHex = nullptr;
            if (ConvertBinaryDataToString(&pwszHex, cbHash, value.get(), 0) == VELM_OK)
                TraceValueW(kFunction, u"FormatStringFromData", pwszHex);
            delete[] pwszHex;
        }
    }
    Buffer signature;
    DWORD cbSignature = 0;
    if ((nResult = SignHash(kFunction, hash.h, dwKeySpec, signature, cbSignature)) != VELM_OK)
        return nResult;
    // On success the buffer moves out of signature to the caller. On a wrong size it stays here
    // and is freed on return.
    return TakeSm2Signature(kFunction, signature, cbSignature, ppbSignature, pcbSignature);
}

// The same with a container's SM2 key, opened by its names.
ErrorCode HashAndSignInContainer(LPCWSTR kFunction, const UNREGISTERED_CERT_CONTEXT* pUnregCert,
                                 const BYTE* pbData, DWORD cbData, LPCWSTR lpwszFileName,
                                 BYTE** ppbSignature, DWORD* pcbSignature)
{
    if (ppbSignature == nullptr || pcbSignature == nullptr)
        return SIGN_FAIL(u"Check parameter", u"NULL == ppbSignature", E_INVALIDARG);
    CryptProvHandle provider;
    ErrorCode nResult = AcquireContainer(kFunction, pUnregCert, provider);
    if (nResult != VELM_OK) return nResult;
    // pUnregCert can be read here without a check of its own, because AcquireContainer has already
    // failed with E_INVALIDARG for null. The key spec comes from the caller's structure and not
    // from the container, so it has to name the key pair that matches the certificate.
    return Sm2HashAndSign(kFunction, provider.h, pUnregCert->dwKeySpec, pbData, cbData,
                          lpwszFileName, ppbSignature, pcbSignature);
}

// Wraps content bytes in one ASN.1 element with the given tag, and is the step used for the tags
// that EncodeObject is not asked to write here: 0x30 SEQUENCE, 0x31 SET, 0xA0 for context tag 0,
// and the SM2 INTEGER and OCTET STRING. The result goes into out before the code is checked, so
// whatever ASN1Encode handed out is owned on failure too.
ErrorCode Asn1(LPCWSTR kFunction, DWORD dwTag, const BYTE* pb, DWORD cb, Buffer& out, DWORD& cbOut)
{
    BYTE* pbOut = nullptr;
    ErrorCode nResult = ASN1Encode(dwTag, pb, cb, &pbOut, &cbOut);
    out.reset(pbOut);
    if (nResult != VELM_OK) return SIGN_FAIL(u"ASN1Encode", u"VELM_OK != nResult", nResult);
    return VELM_OK;
}

// The counterpart of Asn1 for structures CryptoAPI can encode itself. The arguments reach
// EncodeObject in a different order, with the size ahead of the type and the buffer last.
ErrorCode Encode(LPCWSTR kFunction, LPCSTR lpszStructType, const void* pvStructInfo, Buffer& out,
                 DWORD& cbOut)
{
    BYTE* pbOut = nullptr;
    ErrorCode nResult = EncodeObject(pvStructInfo, &cbOut, lpszStructType, &pbOut);
    out.reset(pbOut);
    if (nResult != VELM_OK) return SIGN_FAIL(u"EncodeObject", u"VELM_OK != nResult", nResult);
    return VELM_OK;
}

// Concatenates encoded pieces into a new buffer.
ErrorCode Concatenate(LPCWSTR kFunction, std::initializer_list<std::pair<const BYTE*, DWORD>> parts,
                      Buffer& out, DWORD& cbOut)
{
    // Summed in 64 bits so that the check can see an overflow: 0xFFFFFFF0 and 0x20 add up to
    // 0x100000010 and are refused, while a DWORD would have wrapped to 0x10 and given a buffer far
    // too small for the copies.
    ULONGLONG ullTotal = 0;
    for (const auto& part : parts)
        ullTotal += part.second;
    if (ullTotal > 0xFFFFFFFFu)
        return SIGN_FAIL(u"Check length", u"length > 0xFFFFFFFF",
                         HRESULT_FROM_WIN32(ERROR_ARITHMETIC_OVERFLOW));
    out = NewZeroed(static_cast<size_t>(ullTotal));
    if (!out) return SIGN_FAIL(u"New memory", u"NULL == pbBuffer", E_OUTOFMEMORY);
    BYTE* p = out.get();
    for (const auto& part : parts) {
        // An empty part may come with a null pointer, which memcpy must not be given even for a
        // length of 0.
        if (part.second != 0) std::memcpy(p, part.first, part.second);
        p += part.second;
    }
    cbOut = static_cast<DWORD>(ullTotal);
    return VELM_OK;
}

// SEQUENCE { OID, NULL }: a PKCS_ATTRIBUTE without values ends in SET {} (31 00), which
// becomes NULL (05 00).
ErrorCode EncodeAlgorithmWithNull(LPCWSTR kFunction, LPCSTR pszOID, Buffer& out, DWORD& cbOut)
{
    // With no values CryptoAPI writes SEQUENCE { OID, SET {} }, which has the shape of an
    // AlgorithmIdentifier apart from its last element. CryptoAPI thus does the work of turning the
    // dotted OID text into DER.
    CRYPT_ATTRIBUTE attr{const_cast<LPSTR>(pszOID), 0, nullptr};
    ErrorCode nResult = Encode(kFunction, PKCS_ATTRIBUTE, &attr, out, cbOut);
    if (nResult != VELM_OK) return nResult;
    // The two last bytes are checked before they are changed, so an encoding with any other ending
    // is refused and not silently damaged.
    if (cbOut < 2 || out[cbOut - 2] != 0x31 || out[cbOut - 1] != 0x00)
        return SIGN_FAIL(u"Check empty SET", u"31 00 expected", E_FAIL);
    // Only the tag changes. An empty SET and a NULL are both two bytes long with length 00, so the
    // SEQUENCE length in front stays right: for an OID of 9 content bytes, 30 0D 06 09 ... 31 00
    // becomes 30 0D 06 09 ... 05 00.
    out[cbOut - 2] = 0x05;
    return VELM_OK;
}

// The whole of a content file, read into memory (content files are held whole by design).
ErrorCode ReadContentFile(LPCWSTR kFunction, LPCWSTR lpwszFileName, Buffer& content,
                          DWORD& cbContent)
{
    SourceFile file;
    ErrorCode nResult = file.Open(lpwszFileName);
    if (nResult != VELM_OK) return SIGN_FAIL(u"CreateFileW", u"INVALID_HANDLE_VALUE", nResult);
    if (file.Size() > 0xFFFFFFFFu)
        return SIGN_FAIL(u"GetFileSizeEx", u"size >= 4 GiB",
                         HRESULT_FROM_WIN32(ERROR_ARITHMETIC_OVERFLOW));
    cbContent = static_cast<DWORD>(file.Size());
    // For an empty file this is still a real one-byte buffer with cbContent 0, so the content
    // pointer is not null and the file can be attached as empty content.
    content = NewZeroed(cbContent);
    if (!content) return SIGN_FAIL(u"New memory", u"NULL == pbContent", E_OUTOFMEMORY);
    if ((nResult = file.ReadExactly(content.get(), cbContent)) != VELM_OK)
        return SIGN_FAIL(u"ReadFile", u"dwRead != dwFileSize", nResult);
    return VELM_OK;
}

// A BSTR of the Base64 text of the bytes, each character widened.
ErrorCode ToBase64Bstr(LPCWSTR kFunction, const BYTE* pb, DWORD cb, DWORD dwBase64Flags,
                       BSTR* pbstrText, DWORD* pcchText)
{
    LPSTR pszText = nullptr;
    DWORD cchText = 0;
    ErrorCode nResult = Base64EncodeEx(dwBase64Flags, &pszText, pb, cb, &cchText);
    std::unique_ptr<char[]> text(pszText);
    if (nResult != VELM_OK) return SIGN_FAIL(u"Base64EncodeEx", u"VELM_OK != nResult", nResult);
    // The extra element stays zero and ends the text. The characters are widened through unsigned
    // char below, so that a negative char could not spread its sign into the upper byte.
    std::unique_ptr<WCHAR[]> wide(new (std::nothrow) WCHAR[cchText + 1]());
    if (!wide) return SIGN_FAIL(u"New memory", u"NULL == pwszText", E_OUTOFMEMORY);
    for (DWORD i = 0; i < cchText; ++i)
        wide[i] = static_cast<unsigned char>(text[i]);
    // Copies the text into memory that belongs to the caller, who frees it with SysFreeString and
    // not with delete[]. *pbstrText is written only once this has worked.
    BSTR bstr = SysAllocStringLen(wide.get(), cchText);
    if (bstr == nullptr) return SIGN_FAIL(u"SysAllocStringLen", u"NULL == bstr", E_OUTOFMEMORY);
    *pbstrText = bstr;
    // The count is optional; SignBinaryData, for one, passes null. It counts characters without
    // the closing zero.
    if (pcchText != nullptr) *pcchText = cchText;
    return VELM_OK;
}

enum class SignedDataForm { Rsa, Sm2 };

// Both forms of SignedData, built piece by piece; they differ in the content types and in
// who encodes the SignerInfo.
ErrorCode EncapsulateSignedData(LPCWSTR kFunction, SignedDataForm form, PCCERT_CONTEXT pCertContext,
                                LPCSTR pszDigestOID, LPCSTR pszSignatureOID, const BYTE* pbContent,
                                DWORD cbContent, LPCWSTR lpwszContentFile, bool bContentIsFile,
                                bool bAttach, const BYTE* pbSignature, DWORD cbSignature,
                                DWORD dwBase64Flags, BSTR* pbstrPKCS7, DWORD* pcchPKCS7)
{
    // A null signature passes here if its size is 0, but the SM2 form refuses it later, in
    // SM2EncodeSignerInfo. The content is checked only when it is to be attached.
    if (pCertContext == nullptr || pCertContext->pCertInfo == nullptr || pbstrPKCS7 == nullptr ||
        pszDigestOID == nullptr || pszSignatureOID == nullptr ||
        (pbSignature == nullptr && cbSignature != 0)) {
        return SIGN_FAIL(u"Check parameter", u"NULL parameter", E_INVALIDARG);
    }
    const bool bSm2 = form == SignedDataForm::Sm2;
    LPCSTR pszDataOID = bSm2 ? szOID_SM2_DATA : szOID_PKCS_7_DATA;
    LPCSTR pszSignedDataOID = bSm2 ? szOID_SM2_SIGNED_DATA : szOID_RSA_signedData;

    Buffer algorithm, digestAlgorithms;
    DWORD cbAlgorithm = 0, cbDigestAlgorithms = 0;
    ErrorCode nResult = EncodeAlgorithmWithNull(kFunction, pszDigestOID, algorithm, cbAlgorithm);
    // digestAlgorithms is a SET OF with the single algorithm of the one signer, so DER's ordering
    // of set elements does not come into play. The same holds for signerInfos below.
    if (nResult != VELM_OK || (nResult = Asn1(kFunction, 0x31, algorithm.get(), cbAlgorithm,
                                              digestAlgorithms, cbDigestAlgorithms)) != VELM_OK) {
        return nResult;
    }

    Buffer fileContent, octets;
    DWORD cbOctets = 0;
    // A detached message leaves octets empty and cbOctets at 0, and neither pbContent nor the
    // content file is touched. The caller must have signed exactly these bytes, as nothing here
    // compares the content with the signature.
    if (bAttach) {
        if (bContentIsFile) {
            nResult = ReadContentFile(kFunction, lpwszContentFile, fileContent, cbContent);
            if (nResult != VELM_OK) return nResult;
            pbContent = fileContent.get();
        } else if (pbContent == nullptr && cbContent != 0) {
            return SIGN_FAIL(u"Check parameter", u"NULL == pbContent", E_INVALIDARG);
        }
        // Empty attached content is encoded as 04 00, so cbOctets is 2 and not 0. This keeps an
        // attached empty message distinct from a detached one, where cbOctets is 0.
        CRYPT_DATA_BLOB blob{cbContent, const_cast<BYTE*>(pbContent)};
        if ((nResult = Encode(kFunction, X509_OCTET_STRING, &blob, octets, cbOctets)) != VELM_OK)
            return nResult;
        // The encoded copy in octets is enough from here on. After this pbContent dangles if it
        // came from the file, so it must not be used below. Large content passes through several
        // such copies, and each is dropped once the next one is built.
        fileContent.reset();
    }
    Buffer contentInfo;
    DWORD cbContentInfo = 0;
    // With a content size of 0 CryptoAPI leaves out the optional content field, and only the
    // content type is written. That is the detached form.
    CRYPT_CONTENT_INFO inner{const_cast<LPSTR>(pszDataOID), {cbOctets, octets.get()}};
    if ((nResult = Encode(kFunction, PKCS_CONTENT_INFO, &inner, contentInfo, cbContentInfo)) !=
        VELM_OK) {
        return nResult;
    }
    octets.reset();

    Buffer certificates;
    DWORD cbCertificates = 0;
    // The implicit context tag 0 takes the place of the SET tag around the certificates. Only the
    // signer's own certificate goes in, without its issuers, so a verifier has to find the rest of
    // the chain elsewhere.
    if ((nResult = Asn1(kFunction, 0xA0, pCertContext->pbCertEncoded, pCertContext->cbCertEncoded,
                        certificates, cbCertificates)) != VELM_OK) {
        return nResult;
    }

    // Issuer, serial number and signature are borrowed from the certificate context and the
    // caller, so nothing in this structure is to be freed. The zeroed remainder means no signed or
    // unsigned attributes; the signature therefore covers the content itself.
    CMSG_SIGNER_INFO signer{};
    signer.dwVersion = 1;
    signer.Issuer = pCertContext->pCertInfo->Issuer;
    signer.SerialNumber = pCertContext->pCertInfo->SerialNumber;
    signer.HashAlgorithm.pszObjId = const_cast<LPSTR>(pszDigestOID);
    signer.HashEncryptionAlgorithm.pszObjId = const_cast<LPSTR>(pszSignatureOID);
    signer.EncryptedHash = {cbSignature, const_cast<BYTE*>(pbSignature)};
    Buffer signerInfo, signerInfos;
    DWORD cbSignerInfo = 0, cbSignerInfos = 0;
    // The two branches expect different signature bytes. CryptoAPI puts the raw RSA signature into
    // an OCTET STRING itself, while SM2EncodeSignerInfo copies the bytes as they are, so for SM2
    // they must already be a complete OCTET STRING, as SM2EncodeRawSignature returns it.
    if (bSm2) {
        BYTE* pbSignerInfo = nullptr;
        nResult = SM2EncodeSignerInfo(&signer, &pbSignerInfo, &cbSignerInfo);
        signerInfo.reset(pbSignerInfo);
        if (nResult != VELM_OK)
            return SIGN_FAIL(u"SM2EncodeSignerInfo", u"VELM_OK != nResult", nResult);
    } else if ((nResult = Encode(kFunction, PKCS7_SIGNER_INFO_TYPE, &signer, signerInfo,
                                 cbSignerInfo)) != VELM_OK) {
        return nResult;
    }
    if ((nResult = Asn1(kFunction, 0x31, signerInfo.get(), cbSignerInfo, signerInfos,
                        cbSignerInfos)) != VELM_OK) {
        return nResult;
    }

    Buffer body, signedData;
    DWORD cbBody = 0, cbSignedData = 0;
    // The order is that of the SignedData SEQUENCE and cannot be changed: version, digest
    // algorithms, content, certificates, signers. Each part is already a full element, so joining
    // them and adding the 0x30 header completes the structure.
    if ((nResult = Concatenate(kFunction,
                               {{kVersion1, sizeof kVersion1},
                                {digestAlgorithms.get(), cbDigestAlgorithms},
                                {contentInfo.get(), cbContentInfo},
                                {certificates.get(), cbCertificates},
                                {signerInfos.get(), cbSignerInfos}},
                               body, cbBody)) != VELM_OK ||
        (nResult = Asn1(kFunction, 0x30, body.get(), cbBody, signedData, cbSignedData)) !=
            VELM_OK) {
        return nResult;
    }
    body.reset();
    contentInfo.reset();

    Buffer outer;
    DWORD cbOuter = 0;
    // The outer ContentInfo names the type as signed data, in the RSA or the SM2 numbering, and
    // carries the whole SignedData as its content. This is the DER that is then turned into
    // Base64.
    CRYPT_CONTENT_INFO info{const_cast<LPSTR>(pszSignedDataOID), {cbSignedData, signedData.get()}};
    if ((nResult = Encode(kFunction, PKCS_CONTENT_INFO, &info, outer, cbOuter)) != VELM_OK)
        return nResult;
    signedData.reset();
    return ToBase64Bstr(kFunction, outer.get(), cbOuter, dwBase64Flags, pbstrPKCS7, pcchPKCS7);
}

// A bad signature reads NTE_BAD_SIGNATURE whichever of the two calls finds it.
ErrorCode VerificationError()
{
    // Has to be called straight after the failed verification, since another system call in
    // between could replace the last error. Errors other than the signature status go through
    // LastErrorCode unchanged.
    DWORD dwError = GetLastError();
    return dwError == STATUS_INVALID_SIGNATURE ? NTE_BAD_SIGNATURE : LastErrorCode();
}

} // namespace

// Returns the bare big-endian RSA signature in a new[] buffer, ready for EncapsulatePKCS7. Passing
// null as the file name selects the data path of HashAndSignWithCertificate.
ErrorCode CalculateHashandSign(PCCERT_CONTEXT pCertContext, const BYTE* pbData, DWORD cbData,
                               ALG_ID algHash, BYTE** ppbSignature, DWORD* pcbSignature)
{
    constexpr LPCWSTR kFunction = u"CalculateHashandSign";
    TraceHelper th(kFunction);
    return HashAndSignWithCertificate(kFunction, pCertContext, pbData, cbData, nullptr, algHash,
                                      ppbSignature, pcbSignature);
}

ErrorCode CalculateFileHashandSign(PCCERT_CONTEXT pCertContext, LPCWSTR lpwszFileName,
                                   ALG_ID algHash, BYTE** ppbSignature, DWORD* pcbSignature)
{
    constexpr LPCWSTR kFunction = u"CalculateFileHashandSign";
    TraceHelper th(kFunction);
    // This check carries weight: HashAndSignWithCertificate takes a null name to mean data, and
    // with a null pointer and size 0 it would return a valid signature over the empty message.
    if (lpwszFileName == nullptr)
        return SIGN_FAIL(u"Check parameter", u"NULL == lpwszFileName", E_INVALIDARG);
    return HashAndSignWithCertificate(kFunction, pCertContext, nullptr, 0, lpwszFileName, algHash,
                                      ppbSignature, pcbSignature);
}

// Encodes in two calls, the first for the size and the second for the bytes. pvStructInfo has to
// be the structure that lpszStructType stands for, since CryptoAPI reads it untyped. The outputs
// are written only after both calls have worked.
ErrorCode EncodeObject(const void* pvStructInfo, DWORD* pcbEncoded, LPCSTR lpszStructType,
                       BYTE** ppbEncoded)
{
    constexpr LPCWSTR kFunction = u"EncodeObject";
    TraceHelper th(kFunction);
    if (pcbEncoded == nullptr || ppbEncoded == nullptr)
        return SIGN_FAIL(u"Check parameter", u"NULL == ppbEncoded", E_INVALIDARG);
    DWORD cbEncoded = 0;
    if (!CryptEncodeObject(kEncodingType, lpszStructType, pvStructInfo, nullptr, &cbEncoded))
        return SIGN_FAIL(u"CryptEncodeObject(size)", u"FALSE == bResult", LastErrorCode());
    Buffer encoded = NewZeroed(cbEncoded);
    if (!encoded) return SIGN_FAIL(u"New memory", u"NULL == pbEncoded", E_OUTOFMEMORY);
    // cbEncoded is updated to the bytes really written, which may be fewer than the first call
    // reported, and it is this second value that is returned.
    if (!CryptEncodeObject(kEncodingType, lpszStructType, pvStructInfo, encoded.get(), &cbEncoded))
        return SIGN_FAIL(u"CryptEncodeObject", u"FALSE == bResult", LastErrorCode());
    *ppbEncoded = encoded.release();
    *pcbEncoded = cbEncoded;
    return VELM_OK;
}

// Expects pbSignature as a raw big-endian RSA signature. With bAttach and bContentIsFile the
// content is read from lpwszContentFile, and pbContent and cbContent are ignored.
ErrorCode EncapsulatePKCS7(PCCERT_CONTEXT pCertContext, LPCSTR pszDigestOID, LPCSTR pszSignatureOID,
                           const BYTE* pbContent, DWORD cbContent, LPCWSTR lpwszContentFile,
                           bool bContentIsFile, bool bAttach, const BYTE* pbSignature,
                           DWORD cbSignature, DWORD dwBase64Flags, BSTR* pbstrPKCS7,
                           DWORD* pcchPKCS7)
{
    constexpr LPCWSTR kFunction = u"EncapsulatePKCS7";
    TraceHelper th(kFunction);
    return EncapsulateSignedData(kFunction, SignedDataForm::Rsa, pCertContext, pszDigestOID,
                                 pszSignatureOID, pbContent, cbContent, lpwszContentFile,
                                 bContentIsFile, bAttach, pbSignature, cbSignature, dwBase64Flags,
                                 pbstrPKCS7, pcchPKCS7);
}

ErrorCode SignBinaryData(BSTR* pbstrSignature, const BYTE* pbData, DWORD cbData,
                         PCCERT_CONTEXT pCertContext, ALG_ID algHash, bool bAttach)
{
    constexpr LPCWSTR kFunction = u"SignBinaryData";
    TraceHelper th(kFunction);
    LPCSTR pszSignatureOID = nullptr;
    LPCSTR pszDigestOID = nullptr;
    // Looked up before signing, so an unknown hash algorithm is refused before the private key is
    // opened.
    if (!GetAlgorithmIdentifiers(&pszSignatureOID, &pszDigestOID, algHash))
        return SIGN_FAIL(u"GetAlgorithmIdentifiers", u"unknown ALG_ID", NTE_BAD_ALGID);
    BYTE* pbSignature = nullptr;
    DWORD cbSignature = 0;
    ErrorCode nResult =
        CalculateHashandSign(pCertContext, pbData, cbData, algHash, &pbSignature, &cbSignature);
    Buffer signature(pbSignature);
    if (nResult != VELM_OK)
        return SIGN_FAIL(u"CalculateHashandSign", u"VELM_OK != nResult", nResult);
    // The same pbData and cbData that were signed are handed over as content, and they are used
    // only if bAttach is set. The flag keeps the Base64 text on one line.
    return EncapsulatePKCS7(pCertContext, pszDigestOID, pszSignatureOID, pbData, cbData, nullptr,
                            false, bAttach, signature.get(), cbSignature, ATL_BASE64_FLAG_NOCRLF,
                            pbstrSignature, nullptr);
}

// Returns the 64 bytes r and s, each big-endian, in a new[] buffer. They are not yet fit for
// SM2EncapsulatePKCS7 and have to pass through SM2EncodeRawSignature first.
ErrorCode SM2CalculateHashandSignbyUnregisteredCert(const UNREGISTERED_CERT_CONTEXT* pUnregCert,
                                                    const BYTE* pbData, DWORD cbData,
                                                    BYTE** ppbSignature, DWORD* pcbSignature)
{
    constexpr LPCWSTR kFunction = u"SM2CalculateHashandSignbyUnregisteredCert";
    TraceHelper th(kFunction);
    return HashAndSignInContainer(kFunction, pUnregCert, pbData, cbData, nullptr, ppbSignature,
                                  pcbSignature);
}

// Gives the same raw 64 bytes as the container version, but finds provider, container and key spec
// through the certificate's own key link in place of names from the caller.
ErrorCode SM2CalculateHashandSign(PCCERT_CONTEXT pCertContext, const BYTE* pbData, DWORD cbData,
                                  BYTE** ppbSignature, DWORD* pcbSignature)
{
    constexpr LPCWSTR kFunction = u"SM2CalculateHashandSign";
    TraceHelper th(kFunction);
    if (pCertContext == nullptr || ppbSignature == nullptr || pcbSignature == nullptr)
        return SIGN_FAIL(u"Check parameter", u"NULL parameter", E_INVALIDARG);
    CryptProvHandle provider;
    DWORD dwKeySpec = 0;
    ErrorCode nResult = AcquireCertificateKey(kFunction, pCertContext, provider, dwKeySpec);
    if (nResult != VELM_OK) return nResult;
    return Sm2HashAndSign(kFunction, provider.h, dwKeySpec, pbData, cbData, nullptr, ppbSignature,
                          pcbSignature);
}

ErrorCode SM2CalculateFileHashandSign(PCCERT_CONTEXT pCertContext, LPCWSTR lpwszFileName,
                                      BYTE** ppbSignature, DWORD* pcbSignature)
{
    constexpr LPCWSTR kFunction = u"SM2CalculateFileHashandSign";
    TraceHelper th(kFunction);
    // The file name is checked here because Sm2HashAndSign reads a null one as a request to sign
    // data, which would then be empty.
    if (pCertContext == nullptr || lpwszFileName == nullptr || ppbSignature == nullptr ||
        pcbSignature == nullptr)
        return SIGN_FAIL(u"Check parameter", u"NULL parameter", E_INVALIDARG);
    CryptProvHandle provider;
    DWORD dwKeySpec = 0;
    ErrorCode nResult = AcquireCertificateKey(kFunction, pCertContext, provider, dwKeySpec);
    if (nResult != VELM_OK) return nResult;
    return Sm2HashAndSign(kFunction, provider.h, dwKeySpec, nullptr, 0, lpwszFileName, ppbSignature,
                          pcbSignature);
}

// Adds the file to a hash that the caller created and still owns. The hash is not finished here,
// so the caller may add more data before reading its value, and data added earlier counts too.
// After a failure the hash may hold part of the file and should be thrown away.
ErrorCode CalculateFileHash(LPCWSTR lpwszFileName, HCRYPTHASH hHash)
{
    constexpr LPCWSTR kFunction = u"CalculateFileHash";
    TraceHelper th(kFunction);
    if (lpwszFileName == nullptr || hHash == 0)
        return SIGN_FAIL(u"Check parameter", u"NULL parameter", E_INVALIDARG);
    return HashFile(kFunction, hHash, lpwszFileName);
}

ErrorCode SM2CalculateFileHashandSignbyUnregisteredCert(const UNREGISTERED_CERT_CONTEXT* pUnregCert,
                                                        LPCWSTR lpwszFileName, BYTE** ppbSignature,
                                                        DWORD* pcbSignature)
{
    constexpr LPCWSTR kFunction = u"SM2CalculateFileHashandSignbyUnregisteredCert";
    TraceHelper th(kFunction);
    // Without this check a null name would switch HashAndSignInContainer to its data path and sign
    // the empty message.
    if (lpwszFileName == nullptr)
        return SIGN_FAIL(u"Check parameter", u"NULL == lpwszFileName", E_INVALIDARG);
    return HashAndSignInContainer(kFunction, pUnregCert, nullptr, 0, lpwszFileName, ppbSignature,
                                  pcbSignature);
}

// Turns r and s, 32 bytes each and big-endian, into SEQUENCE { INTEGER r, INTEGER s }. At most
// both need a leading zero: two INTEGERs of 2 + 33 bytes are 70, and with the SEQUENCE header 72.
ErrorCode SM2EncodeRawSignatureSequence(DWORD* pcbEncoded, const BYTE* pbRawSignature,
                                        DWORD cbRawSignature, BYTE** ppbEncoded)
{
    constexpr LPCWSTR kFunction = u"SM2EncodeRawSignatureSequence";
    TraceHelper th(kFunction);
    if (pcbEncoded == nullptr || ppbEncoded == nullptr || pbRawSignature == nullptr)
        return SIGN_FAIL(u"Check parameter", u"NULL parameter", E_INVALIDARG);
    if (cbRawSignature != SM2_RAW_SIGNATURE_SIZE)
        return SIGN_FAIL(u"Check SM2 raw signature size", u"64 != nLength", kBadSignatureSize);
    // Each half as a DER INTEGER: leading zero octets dropped, one 0x00 in front when the top
    // bit is set. Keeping the zeros of a short r or s (about one signature in 128) would give a
    // value that strict verifiers refuse as not DER.
    Buffer integers[2];
    DWORD cbIntegers[2] = {};
    for (size_t i = 0; i < 2; ++i) {
        // One byte longer than a half, and zeroed, so that the sign byte in front is already there
        // when it is needed.
        BYTE value[33] = {};
        const BYTE* half = pbRawSignature + 32 * i;
        DWORD cbSkip = 0;
        // Stops at 31 so that at least one byte is left: a half of 32 zeros becomes the one-byte
        // INTEGER 00 and not one without content.
        while (cbSkip < 31 && half[cbSkip] == 0)
            ++cbSkip;
        const DWORD cbHalf = 32 - cbSkip;
        // An INTEGER is signed, so a set top bit would read as negative. A half starting 00 8F has
        // cbSkip 1, cbHalf 31 and cbValue 32, and comes out as 00 8F again; one starting 00 12 has
        // cbValue 31 and starts with 12.
        const DWORD cbValue = (half[cbSkip] & 0x80) != 0 ? cbHalf + 1 : cbHalf;
        // The offset is 1 when a sign byte is needed and 0 otherwise, which leaves value[0] at
        // zero in the first case and overwrites it in the second.
        std::memcpy(value + (cbValue - cbHalf), half + cbSkip, cbHalf);
        ErrorCode nResult = Asn1(kFunction, 0x02, value, cbValue, integers[i], cbIntegers[i]);
        if (nResult != VELM_OK) return nResult;
    }
    Buffer pair, sequence;
    DWORD cbPair = 0, cbSequence = 0;
    ErrorCode nResult = Concatenate(
        kFunction, {{integers[0].get(), cbIntegers[0]}, {integers[1].get(), cbIntegers[1]}}, pair,
        cbPair);
    if (nResult != VELM_OK ||
        (nResult = Asn1(kFunction, 0x30, pair.get(), cbPair, sequence, cbSequence)) != VELM_OK) {
        return nResult;
    }
    *ppbEncoded = sequence.release();
    *pcbEncoded = cbSequence;
    return VELM_OK;
}

// Puts the SEQUENCE of r and s into an OCTET STRING, the form in which a SignerInfo carries its
// signature; the largest result is 2 + 72 = 74 bytes. A null or wrongly sized raw signature is
// refused by SM2EncodeRawSignatureSequence.
ErrorCode SM2EncodeRawSignature(DWORD* pcbEncoded, const BYTE* pbRawSignature, DWORD cbRawSignature,
                                BYTE** ppbEncoded)
{
    constexpr LPCWSTR kFunction = u"SM2EncodeRawSignature";
    TraceHelper th(kFunction);
    if (pcbEncoded == nullptr || ppbEncoded == nullptr)
        return SIGN_FAIL(u"Check parameter", u"NULL parameter", E_INVALIDARG);
    BYTE* pbSequence = nullptr;
    DWORD cbSequence = 0;
    ErrorCode nResult =
        SM2EncodeRawSignatureSequence(&cbSequence, pbRawSignature, cbRawSignature, &pbSequence);
    Buffer sequence(pbSequence);
    if (nResult != VELM_OK) return nResult;
    Buffer octets;
    DWORD cbOctets = 0;
    if ((nResult = Asn1(kFunction, 0x04, sequence.get(), cbSequence, octets, cbOctets)) != VELM_OK)
        return nResult;
    *ppbEncoded = octets.release();
    *pcbEncoded = cbOctets;
    return VELM_OK;
}

// Gives the whole AlgorithmIdentifier, the OID followed by NULL, and not the OID element alone.
ErrorCode SM2EncodeOID(LPCSTR pszOID, BYTE** ppbEncoded, DWORD* pcbEncoded)
{
    constexpr LPCWSTR kFunction = u"SM2EncodeOID";
    TraceHelper th(kFunction);
    if (pszOID == nullptr || ppbEncoded == nullptr || pcbEncoded == nullptr)
        return SIGN_FAIL(u"Check parameter", u"NULL parameter", E_INVALIDARG);
    Buffer encoded;
    DWORD cbEncoded = 0;
    ErrorCode nResult = EncodeAlgorithmWithNull(kFunction, pszOID, encoded, cbEncoded);
    if (nResult != VELM_OK) return nResult;
    *ppbEncoded = encoded.release();
    *pcbEncoded = cbEncoded;
    return VELM_OK;
}

// Builds the SignerInfo by hand from version, issuer and serial number, digest algorithm,
// signature algorithm and signature. It reads only those fields of pSignerInfo: the version
// written is 1 whatever dwVersion says, and attributes and algorithm parameters set by a caller
// are not encoded.
ErrorCode SM2EncodeSignerInfo(const CMSG_SIGNER_INFO* pSignerInfo, BYTE** ppbEncoded,
                              DWORD* pcbEncoded)
{
    constexpr LPCWSTR kFunction = u"SM2EncodeSignerInfo";
    TraceHelper th(kFunction);
    if (pSignerInfo == nullptr || ppbEncoded == nullptr || pcbEncoded == nullptr ||
        pSignerInfo->SerialNumber.pbData == nullptr || pSignerInfo->Issuer.pbData == nullptr ||
        pSignerInfo->EncryptedHash.pbData == nullptr) {
        return SIGN_FAIL(u"Check parameter", u"NULL parameter", E_INVALIDARG);
    }
    const CRYPT_INTEGER_BLOB& serial = pSignerInfo->SerialNumber;
    // CryptoAPI keeps the serial number least significant byte first, while DER wants the
    // opposite: stored 03 02 01 is written as 01 02 03. The bytes are turned in a copy because the
    // structure may point into a certificate context, as it does when EncapsulateSignedData calls.
    Buffer reversed = NewZeroed(serial.cbData);
    if (!reversed) return SIGN_FAIL(u"New memory", u"NULL == pbSerial", E_OUTOFMEMORY);
    std::memcpy(reversed.get(), serial.pbData, serial.cbData);
    SwapByteOrder(reversed.get(), serial.cbData);
    Buffer integer, issuerSerial, issuerAndSerial;
    DWORD cbInteger = 0, cbIssuerSerial = 0, cbIssuerAndSerial = 0;
    ErrorCode nResult = Asn1(kFunction, 0x02, reversed.get(), serial.cbData, integer, cbInteger);
    // The issuer is an encoded Name already and goes in byte for byte, which keeps it equal to the
    // name in the certificate. Issuer and serial together are how a verifier finds the signer's
    // certificate.
    if (nResult != VELM_OK ||
        (nResult = Concatenate(
             kFunction,
             {{pSignerInfo->Issuer.pbData, pSignerInfo->Issuer.cbData}, {integer.get(), cbInteger}},
             issuerSerial, cbIssuerSerial)) != VELM_OK ||
        (nResult = Asn1(kFunction, 0x30, issuerSerial.get(), cbIssuerSerial, issuerAndSerial,
                        cbIssuerAndSerial)) != VELM_OK) {
        return nResult;
    }
    Buffer digestAlgorithm, signatureAlgorithm;
    DWORD cbDigestAlgorithm = 0, cbSignatureAlgorithm = 0;
    if ((nResult = EncodeAlgorithmWithNull(kFunction, pSignerInfo->HashAlgorithm.pszObjId,
                                           digestAlgorithm, cbDigestAlgorithm)) != VELM_OK ||
        (nResult = EncodeAlgorithmWithNull(kFunction, pSignerInfo->HashEncryptionAlgorithm.pszObjId,
                                           signatureAlgorithm, cbSignatureAlgorithm)) != VELM_OK) {
        return nResult;
    }
    Buffer body, signerInfo;
    DWORD cbBody = 0, cbSignerInfo = 0;
    // EncryptedHash is joined in without a header of its own, so it must be a complete DER
    // element. A raw 64-byte signature would be accepted here but would give a SignerInfo that
    // cannot be parsed.
    if ((nResult =
             Concatenate(kFunction,
                         {{kVersion1, sizeof kVersion1},
                          {issuerAndSerial.get(), cbIssuerAndSerial},
                          {digestAlgorithm.get(), cbDigestAlgorithm},
                          {signatureAlgorithm.get(), cbSignatureAlgorithm},
                          {pSignerInfo->EncryptedHash.pbData, pSignerInfo->EncryptedHash.cbData}},
                         body, cbBody)) != VELM_OK ||
        (nResult = Asn1(kFunction, 0x30, body.get(), cbBody, signerInfo, cbSignerInfo)) !=
            VELM_OK) {
        return nResult;
    }
    *ppbEncoded = signerInfo.release();
    *pcbEncoded = cbSignerInfo;
    return VELM_OK;
}

// Differs from EncapsulatePKCS7 in the content type OIDs and in what pbSignature must hold: the
// OCTET STRING from SM2EncodeRawSignature, not the raw r and s.
ErrorCode SM2EncapsulatePKCS7(PCCERT_CONTEXT pCertContext, LPCSTR pszDigestOID,
                              LPCSTR pszSignatureOID, const BYTE* pbContent, DWORD cbContent,
                              LPCWSTR lpwszContentFile, bool bContentIsFile, bool bAttach,
                              const BYTE* pbSignature, DWORD cbSignature, DWORD dwBase64Flags,
                              BSTR* pbstrPKCS7, DWORD* pcchPKCS7)
{
    constexpr LPCWSTR kFunction = u"SM2EncapsulatePKCS7";
    TraceHelper th(kFunction);
    return EncapsulateSignedData(kFunction, SignedDataForm::Sm2, pCertContext, pszDigestOID,
                                 pszSignatureOID, pbContent, cbContent, lpwszContentFile,
                                 bContentIsFile, bAttach, pbSignature, cbSignature, dwBase64Flags,
                                 pbstrPKCS7, pcchPKCS7);
}

// Runs the three SM2 steps in order: raw 64-byte signature, its OCTET STRING encoding, then the
// message. pszSignatureOID is looked at only in the last step, so a null one fails with
// E_INVALIDARG after the key has already been used.
ErrorCode SM2SignBinaryDatabyUnregisteredCert(const UNREGISTERED_CERT_CONTEXT* pUnregCert,
                                              const BYTE* pbData, DWORD cbData, bool bAttach,
                                              LPCSTR pszSignatureOID, BSTR* pbstrSignature)
{
    constexpr LPCWSTR kFunction = u"SM2SignBinaryDatabyUnregisteredCert";
    TraceHelper th(kFunction);
    BYTE* pbRaw = nullptr;
    DWORD cbRaw = 0;
    ErrorCode nResult =
        SM2CalculateHashandSignbyUnregisteredCert(pUnregCert, pbData, cbData, &pbRaw, &cbRaw);
    Buffer raw(pbRaw);
    if (nResult != VELM_OK)
        return SIGN_FAIL(u"SM2CalculateHashandSignbyUnregisteredCert", u"VELM_OK != nResult",
                         nResult);
    BYTE* pbEncoded = nullptr;
    DWORD cbEncoded = 0;
    nResult = SM2EncodeRawSignature(&cbEncoded, raw.get(), cbRaw, &pbEncoded);
    Buffer encoded(pbEncoded);
    if (nResult != VELM_OK)
        return SIGN_FAIL(u"SM2EncodeRawSignature", u"VELM_OK != nResult", nResult);
    // pUnregCert is known not to be null here, since signing would have failed above. Its
    // certificate context is a separate matter: signing does without it, but a null one is refused
    // by EncapsulateSignedData, which needs the issuer, serial number and encoded certificate.
    return SM2EncapsulatePKCS7(pUnregCert->pCertContext, szOID_SM3, pszSignatureOID, pbData, cbData,
                               nullptr, false, bAttach, encoded.get(), cbEncoded,
                               ATL_BASE64_FLAG_NOCRLF, pbstrSignature, nullptr);
}

// Tries two names for the AES provider, as Windows versions differ in the name they register, and
// the second is tried only if the first fails. CRYPT_VERIFYCONTEXT with no container name opens it
// without any stored private key. The caller owns the handle, and a value of 0 shows that neither
// was found.
ErrorCode AcquireVerificationProvider(HCRYPTPROV* phProv)
{
    constexpr LPCWSTR kFunction = u"AcquireVerificationProvider";
    *phProv = 0;
    // A verification-only provider; without one CryptoAPI takes its default.
    if (!CryptAcquireContextW(phProv, nullptr, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                              CRYPT_VERIFYCONTEXT) &&
        !CryptAcquireContextW(phProv, nullptr, kPrototypeAesProvider, PROV_RSA_AES,
                              CRYPT_VERIFYCONTEXT)) {
        *phProv = 0;
        TRACE_FAIL_W(kFunction, u"CryptAcquireContextW", u"no AES provider", LastErrorCode());
    }
    return VELM_OK;
}

ErrorCode VerifySignature(const BYTE* pbPKCS7, DWORD cbPKCS7, BYTE** ppbContent, DWORD* pcbContent,
                          PCCERT_CONTEXT* ppSignerCert)
{
    return VerifySignature(pbPKCS7, cbPKCS7, VERIFY_PKCS7_ATTACHED, ppbContent, pcbContent,
                           ppSignerCert);
}

// The content parameters change direction with the mode. In detached mode they are inputs, the
// signed bytes, and stay as they are; in attached mode they are outputs, and *ppbContent is
// overwritten with a new[] buffer without being read or freed. The outputs and *ppSignerCert are
// written only on success.
ErrorCode VerifySignature(const BYTE* pbPKCS7, DWORD cbPKCS7, int nMode, BYTE** ppbContent,
                          DWORD* pcbContent, PCCERT_CONTEXT* ppSignerCert)
{
    constexpr LPCWSTR kFunction = u"VerifySignature";
    TraceHelper th(kFunction);
    if (ppbContent == nullptr || pcbContent == nullptr)
        return SIGN_FAIL(u"Check parameter", u"NULL == ppbContent", E_INVALIDARG);
    if (nMode != VERIFY_PKCS7_ATTACHED && nMode != VERIFY_PKCS7_DETACHED)
        return SIGN_FAIL(u"Check parameter", u"Unknown mode", E_INVALIDARG);
    CryptProvHandle provider;
    // The result is not looked at, because the handle alone decides: 0 is valid in the structure
    // below.
    AcquireVerificationProvider(&provider.h);
    // With no callback given, CryptoAPI looks for the signer's certificate in the message itself.
    // Success therefore shows that the content matches a certificate the message carries, and says
    // nothing about who issued it.
    CRYPT_VERIFY_MESSAGE_PARA para{sizeof para, kEncodingType, provider.h, nullptr, nullptr};
    PCCERT_CONTEXT pSigner = nullptr;
    if (nMode == VERIFY_PKCS7_DETACHED) {
        const BYTE* rgpb[] = {*ppbContent};
        DWORD rgcb[] = {*pcbContent};
        // Signer index 0 means that only the first signer is checked; further signers in the
        // message are not looked at. The content is passed as a single piece, though the call
        // could take several.
        if (!CryptVerifyDetachedMessageSignature(&para, 0, pbPKCS7, cbPKCS7, 1, rgpb, rgcb,
                                                 ppSignerCert != nullptr ? &pSigner : nullptr)) {
            return SIGN_FAIL(u"CryptVerifyDetachedMessageSignature", u"FALSE == bResult",
                             VerificationError());
        }
        if (ppSignerCert != nullptr) *ppSignerCert = pSigner;
        return VELM_OK;
    }
    DWORD cbContent = 0;
    // Asks for the content size. No certificate is requested here, so this call leaves no context
    // behind that would have to be freed if a later step fails.
    if (!CryptVerifyMessageSignature(&para, 0, pbPKCS7, cbPKCS7, nullptr, &cbContent, nullptr)) {
        return SIGN_FAIL(u"CryptVerifyMessageSignature(size)", u"FALSE == bResult",
                         VerificationError());
    }
    // The extra byte stays zero and follows the content, so text can be read as a C string; it is
    // not counted in *pcbContent. The sum is made in size_t, since a DWORD could wrap to 0.
    Buffer content = NewZeroed(static_cast<size_t>(cbContent) + 1);
    if (!content) return SIGN_FAIL(u"New memory", u"NULL == pbContent", E_OUTOFMEMORY);
    if (!CryptVerifyMessageSignature(&para, 0, pbPKCS7, cbPKCS7, content.get(), &cbContent,
                                     ppSignerCert != nullptr ? &pSigner : nullptr)) {
        return SIGN_FAIL(u"CryptVerifyMessageSignature", u"FALSE == bResult", VerificationError());
    }
    *ppbContent = content.release();
    *pcbContent = cbContent;
    // The context passes to the caller, who frees it with CertFreeCertificateContext. It is asked
    // for only when ppSignerCert is given, so without one there is nothing to free.
    if (ppSignerCert != nullptr) *ppSignerCert = pSigner;
    return VELM_OK;
}

ErrorCode VerifySignatureBase64(LPCWSTR lpwszPKCS7, BYTE** ppbContent, DWORD* pcbContent,
                                PCCERT_CONTEXT* ppSignerCert)
{
    return VerifySignatureBase64(lpwszPKCS7, VERIFY_PKCS7_ATTACHED, ppbContent, pcbContent,
                                 ppSignerCert);
}

// Turns the text to single bytes first, as the decoder takes char input, and then hands the
// decoder's buffer to the caller, who owns it. It traces its own failures, which is why
// VerifySignatureBase64 returns them without a further trace.
ErrorCode DecodeBase64Text(LPCWSTR lpwszText, BYTE** ppbDer, DWORD* pcbDer)
{
    constexpr LPCWSTR kFunction = u"DecodeBase64Text";
    LPSTR pszText = nullptr;
    DWORD cchText = 0;
    ErrorCode nResult = UTF16ToUTF8(lpwszText, &pszText, &cchText);
    std::unique_ptr<char[]> text(pszText);
    if (nResult != VELM_OK) return SIGN_FAIL(u"UTF16ToUTF8", u"VELM_OK != nResult", nResult);
    // Base64DecodeEx takes the length as an int, so a larger count would turn negative in the
    // cast.
    if (cchText > 0x7FFFFFFFu) return SIGN_FAIL(u"Check length", u"length > INT_MAX", E_INVALIDARG);
    nResult = Base64DecodeEx(static_cast<int>(cchText), ppbDer, text.get(), pcbDer);
    if (nResult != VELM_OK) return SIGN_FAIL(u"Base64DecodeEx", u"VELM_OK != nResult", nResult);
    return VELM_OK;
}

// Only the message is Base64. In detached mode the content still comes in through ppbContent and
// pcbContent as plain bytes, by the same rules as in VerifySignature.
ErrorCode VerifySignatureBase64(LPCWSTR lpwszPKCS7, int nMode, BYTE** ppbContent, DWORD* pcbContent,
                                PCCERT_CONTEXT* ppSignerCert)
{
    constexpr LPCWSTR kFunction = u"VerifySignatureBase64";
    TraceHelper th(kFunction);
    BYTE* pbDer = nullptr;
    DWORD cbDer = 0;
    ErrorCode nResult = DecodeBase64Text(lpwszPKCS7, &pbDer, &cbDer);
    // Holds the decoded message until verification is over. The content handed out in attached
    // mode is a buffer of its own, so it stays valid after this one is freed.
    Buffer der(pbDer);
    if (nResult != VELM_OK) return nResult;
    return VerifySignature(der.get(), cbDer, nMode, ppbContent, pcbContent, ppSignerCert);
}
