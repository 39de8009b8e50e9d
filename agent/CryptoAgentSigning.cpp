// Signing with the held certificate, and verifying and unpacking attached PKCS#7 signatures.
#include "agent/CryptoAgentSigning.h"

#include "agent/AgentFiles.h"
#include "agent/CryptoAgent.h"
#include "platform/core/LastError.h"
#include "platform/core/WideString.h"
#include "platform/core/WinFile.h"
#include "platform/crypt/WinCrypt.h"
#include "platform/oleaut/OleAuto.h"
#include "platform/shell/Shell.h"
#include "sdk/access/AccessTrace.h"
#include "sdk/access/CryptoAPISigning.h"
#include "sdk/access/PathSecurity.h"
#include "sdk/codec/ASN1Engine.h"
#include "sdk/codec/Base64Utility.h"
#include "sdk/codec/DataSigning.h"
#include "sdk/codec/FileStream.h"
#include "sdk/codec/Misc.h"
#include "sdk/codec/PKCS7SignedDataOperations.h"
#include "sdk/codec/RSADataSigning.h"
#include "sdk/codec/TraceHelper.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// The largest file the agent signs (inclusive).
constexpr DWORD kMaxSignFileSize = 0x1F400000;
// Copy block of the content extraction.
constexpr size_t kCopyBlockSize = 0x400000;

// 0x8007006E and 0x8007054F, the codes the page knows for an unopenable signature file and a
// content that cannot be read.
constexpr DWORD kErrorOpenFailed = 110;
// Used by ParseFileSignaturePKCS7Attached both when the seek to the content fails and when a block
// of it cannot be read in full.
constexpr DWORD kErrorInternal = 1359;

// SignFileToPKCS7Attached takes the digest as one of these identifiers, not as an ALG_ID.
// SignFilePKCS7Attached maps every ALG_ID it accepts to one of them, so a further hash needs a
// constant here and a case there.
constexpr int kNIDSHA1 = 64;
constexpr int kNIDSHA256 = 672;
constexpr int kNIDSHA512 = 674;

// Traces the failed step and returns the code unchanged, which lets a method trace, store the code
// in m_nLastError and return it in a single statement.
ErrorCode Fail(LPCWSTR lpwszOperation, LPCWSTR lpwszStep, LPCWSTR lpwszReason, ErrorCode nCode)
{
    TRACE_FAIL_W(lpwszOperation, lpwszStep, lpwszReason, nCode);
    return nCode;
}

// A result of the codec layer: -1 is a signature that does not verify or cannot be made,
// positive values are system errors.
ErrorCode CodecResult(ErrorCode nResult)
{
    // Only -1 and positive values are rewritten. Zero stays success, and negative codes other than
    // -1 pass through, so a result that already is a failure code keeps its value. A system error
    // 5, for example, leaves as ConvertLastError(5).
    if (nResult == -1) return NTE_BAD_SIGNATURE;
    if (nResult > 0) return ConvertLastError(static_cast<DWORD>(nResult));
    return nResult;
}

// The buffers owned this way are arrays, which must be released with delete[]; the default deleter
// of a unique_ptr<BYTE> would use plain delete.
struct ArrayDeleter {
    void operator()(BYTE* p) const { delete[] p; }
};
using BytePtr = std::unique_ptr<BYTE, ArrayDeleter>;

// The UTF-8 form of a page's text.
ErrorCode ToUTF8(LPCWSTR lpwszText, std::string& strUTF8)
{
    LPSTR pszUTF8 = nullptr;
    DWORD cbUTF8 = 0;
    const ErrorCode nResult = UTF16ToUTF8(lpwszText, &pszUTF8, &cbUTF8);
    // strnlen stops at the first null but never reads past cbUTF8, so the text comes out without a
    // terminator whether or not the reported size counts one.
    if (nResult == VELM_OK) strUTF8.assign(pszUTF8, strnlen(pszUTF8, cbUTF8));
    delete[] pszUTF8;
    return nResult;
}

// A signature file the page names: it must exist and pass the input-path checks before it is
// opened; nOpenFailure is the code when it then cannot be opened (0 for the system's own).
ErrorCode OpenSignedFile(LPCWSTR op, LPCWSTR lpwszPath, ErrorCode nOpenFailure, FilePtr& fp)
{
    if (!PathFileExistsW(lpwszPath))
        return Fail(op, u"PathFileExistsW", u"Signed file", LastErrorCode());
    // The second argument is 0 for a file that is read; paths this code is about to create are
    // checked with 1.
    ErrorCode nResult = IsMaliciousFilePathName(lpwszPath, 0);
    if (nResult != VELM_OK) return Fail(op, u"Check Path", u"Signed file", nResult);
    if ((nResult = OpenForReading(lpwszPath, fp)) != VELM_OK)
        return Fail(op, u"Open", u"Signed file", nOpenFailure != VELM_OK ? nOpenFailure : nResult);
    return VELM_OK;
}

// The provider's hash object over a finished hash value, signed with the key spec; the
// signature comes back big-endian (SM3: r and s turned separately, else the whole value).
ErrorCode SignHashWithProvider(HCRYPTPROV hProv, DWORD dwKeySpec, ALG_ID algHash,
                               const BYTE* pbHash, DWORD cbHash, std::vector<BYTE>& vecSignature)
{
    // Works in the order create, set value, ask for the size, sign, destroy. The vector is filled
    // only by the second CryptSignHashW call, and the byte order is turned after the hash object
    // is gone.
    HCRYPTHASH hHash = 0;
    if (!CryptCreateHash(hProv, algHash, 0, 0, &hHash)) return LastErrorCode();
    ErrorCode nResult = VELM_OK;
    DWORD cbSignature = 0;
    std::vector<BYTE> vecHash(pbHash, pbHash + cbHash);
    // HP_HASHVAL puts the finished digest into the hash object, so nothing is hashed again. The
    // call takes no length: the provider reads the digest size of algHash from the buffer, so
    // cbHash must match that size before this function is called.
    if (!CryptSetHashParam(hHash, HP_HASHVAL, vecHash.data(), 0) ||
        !CryptSignHashW(hHash, dwKeySpec, nullptr, 0, nullptr, &cbSignature))
        nResult = LastErrorCode();
    if (nResult == VELM_OK) {
        // The first call only reported a size. The second call writes the signature and updates
        // cbSignature, and the resize then drops any bytes beyond what was really written.
        vecSignature.assign(cbSignature, 0);
        if (!CryptSignHashW(hHash, dwKeySpec, nullptr, 0, vecSignature.data(), &cbSignature))
            nResult = LastErrorCode();
        vecSignature.resize(cbSignature);
    }
    // The error codes were read from the last error before this point, because destroying the hash
    // may overwrite it.
    CryptDestroyHash(hHash);
    if (nResult != VELM_OK) return nResult;
    if (algHash == CALG_SM3) {
        // The two swaps below touch bytes 0 to 63, so a signature of another size is refused
        // before they run.
        if (vecSignature.size() != SM2_RAW_SIGNATURE_SIZE)
            return ConvertLastError(ERROR_INVALID_DATA);
        // Each 32-byte half is reversed in place, which keeps r in bytes 0 to 31 and s in bytes 32
        // to 63. Reversing all 64 bytes at once would also exchange r and s.
        SwapByteOrder(vecSignature.data(), 32);
        SwapByteOrder(vecSignature.data() + 32, 32);
    } else {
        // CryptoAPI returns an RSA signature least significant byte first, while PKCS#7 carries it
        // most significant byte first.
        SwapByteOrder(vecSignature.data(), static_cast<DWORD>(vecSignature.size()));
    }
    return VELM_OK;
}

// The digest length the provider takes for an algorithm; 0 for one it does not know.
DWORD DigestLength(ALG_ID algHash)
{
    // SignHashMsgPKCS7Detached compares the decoded hash with this length. For an algorithm
    // outside the list the answer is 0, so a non-empty hash never matches, and an empty one is
    // refused later by RSASignHashDataPKCS7Detached.
    switch (algHash) {
    case CALG_SHA1: return 20;
    case CALG_SHA_256: return 32;
    case CALG_SHA_512: return 64;
    case CALG_SM3: return 32;
    default: return 0;
    }
}

} // namespace

// Finds the private key through the store certificate and signs a finished hash with it. pbHash
// must hold a full digest of algHash, since SignHashWithProvider gives the provider no length.
ErrorCode RSASignHashPKCS1(PCCERT_CONTEXT pCertContext, ALG_ID algHash, const BYTE* pbHash,
                           DWORD cbHash, std::vector<BYTE>& vecSignature)
{
    TraceHelper tracer(u"RSASignHashPKCS1");
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hProv = 0;
    DWORD dwKeySpec = 0;
    BOOL bFree = FALSE;
    // Without a flag that allows CNG keys the handle is a CryptoAPI provider, which is why it can
    // be cast to HCRYPTPROV here and released with CryptReleaseContext.
    if (!CryptAcquireCertificatePrivateKey(pCertContext, 0, nullptr, &hProv, &dwKeySpec, &bFree))
        return LastErrorCode();
    const ErrorCode nResult = SignHashWithProvider(static_cast<HCRYPTPROV>(hProv), dwKeySpec,
                                                   algHash, pbHash, cbHash, vecSignature);
    // bFree tells whether the handle belongs to the caller; a handle that does not must stay open.
    if (bFree) CryptReleaseContext(static_cast<HCRYPTPROV>(hProv), 0);
    return nResult;
}

// The key is reached by the container and provider names in the record, not through a certificate
// in a store. The hash algorithm is fixed to SM3, so pbHash must hold 32 bytes.
ErrorCode SM2SignHashPKCS1(const UNREGISTERED_CERT_CONTEXT* pUnregCert, const BYTE* pbHash,
                           DWORD cbHash, std::vector<BYTE>& vecSignature)
{
    TraceHelper tracer(u"SM2SignHashPKCS1");
    HCRYPTPROV hProv = 0;
    if (!CryptAcquireContextW(&hProv, pUnregCert->wszContainerName, pUnregCert->wszProviderName,
                              PROV_RSA_FULL, 0))
        return LastErrorCode();
    const ErrorCode nResult =
        SignHashWithProvider(hProv, pUnregCert->dwKeySpec, CALG_SM3, pbHash, cbHash, vecSignature);
    CryptReleaseContext(hProv, 0);
    return nResult;
}

namespace {

// Context that SignFilePKCS7Attached passes through the codec to SignDigestCallback. A set pUnreg
// selects the SM2 container and algHash is then not read; otherwise both pCert and algHash must be
// set. It borrows the certificates and frees neither.
struct DigestSigner {
    PCCERT_CONTEXT pCert = nullptr;
    const UNREGISTERED_CERT_CONTEXT* pUnreg = nullptr;
    ALG_ID algHash = 0;
};

// Called by the codec with the digest it has computed, so the codec never needs the key itself.
// The signature is handed out in a new[] buffer that the callback does not keep; on a signing
// failure both outputs are left untouched.
ErrorCode SignDigestCallback(void* pvContext, const BYTE* pbyDigest, int nDigestSize,
                             BYTE** ppbySignature, int* pnSignatureSize)
{
    const auto* pSigner = static_cast<const DigestSigner*>(pvContext);
    std::vector<BYTE> vecSignature;
    const ErrorCode nResult = pSigner->pUnreg != nullptr
                                  ? SM2SignHashPKCS1(pSigner->pUnreg, pbyDigest,
                                                     static_cast<DWORD>(nDigestSize), vecSignature)
                                  : RSASignHashPKCS1(pSigner->pCert, pSigner->algHash, pbyDigest,
                                                     static_cast<DWORD>(nDigestSize), vecSignature);
    if (nResult != VELM_OK) return nResult;
    *ppbySignature = new BYTE[vecSignature.size()];
    std::memcpy(*ppbySignature, vecSignature.data(), vecSignature.size());
    *pnSignatureSize = static_cast<int>(vecSignature.size());
    return VELM_OK;
}

// Base64 is decoded from the UTF-8 form of the text. On failure vecData keeps its previous
// content.
ErrorCode DecodeBase64Text(LPCWSTR lpwszText, std::vector<BYTE>& vecData)
{
    std::string strText;
    ErrorCode nResult = ToUTF8(lpwszText, strText);
    if (nResult != VELM_OK) return nResult;
    BYTE* pbData = nullptr;
    DWORD cbData = 0;
    nResult = Base64DecodeEx(static_cast<int>(strText.size()), &pbData, strText.c_str(), &cbData);
    // Takes the buffer before the result is looked at, so it is released on both outcomes.
    BytePtr owner(pbData);
    if (nResult == VELM_OK) vecData.assign(pbData, pbData + cbData);
    return nResult;
}

} // namespace

// Signs first, then encodes the raw r and s pair, then wraps it with the certificate and the SM3
// identifiers. The caller must have checked the hash length; only an empty hash is refused here.
ErrorCode SM2SignHashDataPKCS7Detached(const std::vector<BYTE>& vecHash,
                                       const UNREGISTERED_CERT_CONTEXT* pUnregCert,
                                       BSTR* pbstrSignature)
{
    TraceHelper tracer(u"SM2SignHashDataPKCS7Detached");
    if (vecHash.empty() || pUnregCert == nullptr) return E_INVALIDARG;
    std::vector<BYTE> vecSignature;
    ErrorCode nResult = SM2SignHashPKCS1(pUnregCert, vecHash.data(),
                                         static_cast<DWORD>(vecHash.size()), vecSignature);
    if (nResult != VELM_OK) return nResult;
    BYTE* pbEncoded = nullptr;
    DWORD cbEncoded = 0;
    // The provider returns r and s as plain bytes, whereas the PKCS#7 carries the encoded form.
    // The RSA counterpart has no such step.
    nResult = SM2EncodeRawSignature(&cbEncoded, vecSignature.data(),
                                    static_cast<DWORD>(vecSignature.size()), &pbEncoded);
    // The encoded bytes must stay alive until SM2EncapsulatePKCS7 has returned, as that call reads
    // them through pbEncoded.
    BytePtr encoded(pbEncoded);
    if (nResult != VELM_OK) return nResult;
    LPCSTR pszSignatureOID = nullptr;
    LPCSTR pszDigestOID = nullptr;
    if (!GetAlgorithmIdentifiers(&pszSignatureOID, &pszDigestOID, CALG_SM3)) return NTE_BAD_ALGID;
    DWORD cchSignature = 0;
    return SM2EncapsulatePKCS7(pUnregCert->pCertContext, pszDigestOID, pszSignatureOID, nullptr, 0,
                               nullptr, false, false, pbEncoded, cbEncoded, ATL_BASE64_FLAG_NOCRLF,
                               pbstrSignature, &cchSignature);
}

// Follows the same path as the SM2 function, but the big-endian signature goes into the PKCS#7 as
// it is.
ErrorCode RSASignHashDataPKCS7Detached(const std::vector<BYTE>& vecHash,
                                       PCCERT_CONTEXT pCertContext, ALG_ID algHash,
                                       BSTR* pbstrSignature)
{
    TraceHelper tracer(u"RSASignHashDataPKCS7Detached");
    if (vecHash.empty() || pCertContext == nullptr) return E_INVALIDARG;
    std::vector<BYTE> vecSignature;
    const ErrorCode nResult = RSASignHashPKCS1(pCertContext, algHash, vecHash.data(),
                                               static_cast<DWORD>(vecHash.size()), vecSignature);
    if (nResult != VELM_OK) return nResult;
    LPCSTR pszSignatureOID = nullptr;
    LPCSTR pszDigestOID = nullptr;
    // The lookup comes after the signing, so the key has already been used when NTE_BAD_ALGID is
    // returned.
    if (!GetAlgorithmIdentifiers(&pszSignatureOID, &pszDigestOID, algHash)) return NTE_BAD_ALGID;
    DWORD cchSignature = 0;
    return EncapsulatePKCS7(pCertContext, pszDigestOID, pszSignatureOID, nullptr, 0, nullptr, false,
                            false, vecSignature.data(), static_cast<DWORD>(vecSignature.size()),
                            ATL_BASE64_FLAG_NOCRLF, pbstrSignature, &cchSignature);
}

// Signs a text with the held certificate, SM2 before RSA. Each return stores its code in
// m_nLastError, and the output is set to null before the other arguments are checked.
ErrorCode CCryptoAgent::SignMsgPKCS7(BSTR bstrSourceData, BSTR bstrHashAlg, VARIANT_BOOL bWithSrc,
                                     BSTR* pbstrSignature)
{
    constexpr LPCWSTR op = u"CCryptoAgent::SignMsgPKCS7";
    TraceHelper tracer(op);
    if (pbstrSignature == nullptr) return m_nLastError = E_POINTER;
    *pbstrSignature = nullptr;
    if (IsEmpty(bstrSourceData))
        return m_nLastError = Fail(op, u"Check Parameters", u"Empty data", E_INVALIDARG);
    // SM2 needs both the flag and the container record. With only one of them the method falls
    // back to the store certificate, and fails if that is not held either.
    const bool bSM2 = m_bSM2SignCert == 1 && m_pUnregisteredSignCertContext != nullptr;
    if (!bSM2 && m_pSignCertContext == nullptr)
        return m_nLastError = Fail(op, u"Check Certificate", u"None held", VELM_E_CERT_NOT_READY);
    std::string strData;
    // The signature covers the UTF-8 bytes of the text, not its UTF-16 units, so whoever verifies
    // it must hash the same UTF-8 form.
    ErrorCode nResult = ToUTF8(bstrSourceData, strData);
    if (nResult != VELM_OK) return m_nLastError = Fail(op, u"UTF16ToUTF8", u"Convert", nResult);
    // Only the exact value VARIANT_TRUE, which is -1, attaches the source; a 1 passed as true does
    // not.
    const bool bAttach = bWithSrc == VARIANT_TRUE;
    const auto* pbData = reinterpret_cast<const BYTE*>(strData.data());
    const auto cbData = static_cast<DWORD>(strData.size());
    if (bSM2) {
        nResult =
            SM2SignBinaryDatabyUnregisteredCert(m_pUnregisteredSignCertContext, pbData, cbData,
                                                bAttach, szOID_SM2_SM3_SIGN, pbstrSignature);
    } else {
        // The hash name matters only for RSA. The SM2 branch ignores it and passes the SM2 with
        // SM3 identifier, so an empty or unknown name is no error there.
        if (IsEmpty(bstrHashAlg))
            return m_nLastError = Fail(op, u"Check Parameters", u"No hash", E_INVALIDARG);
        const ALG_ID algHash = GetHashAlgorithmIDByName(bstrHashAlg);
        if (algHash == 0)
            return m_nLastError = Fail(op, u"Hash", u"Unknown", VELM_E_INVALID_HASH_ALG);
        nResult = CodecResult(
            SignBinaryData(pbstrSignature, pbData, cbData, m_pSignCertContext, algHash, bAttach));
    }
    if (nResult != VELM_OK) TRACE_FAIL_W(op, u"Sign", u"Sign data", nResult);
    return m_nLastError = nResult;
}

// Signs a hash that the page has computed itself and sends as Base64. The source text is never
// seen here, so the length is the only thing that can be checked against the named algorithm.
ErrorCode CCryptoAgent::SignHashMsgPKCS7Detached(BSTR bstrSourceHashData, BSTR bstrAlgorithm,
                                                 BSTR* pbstrSignature)
{
    constexpr LPCWSTR op = u"CCryptoAgent::SignHashMsgPKCS7Detached";
    TraceHelper tracer(op);
    if (pbstrSignature == nullptr) return m_nLastError = E_POINTER;
    *pbstrSignature = nullptr;
    if (IsEmpty(bstrSourceHashData))
        return m_nLastError = Fail(op, u"Check Parameters", u"Empty hash", E_INVALIDARG);
    const bool bSM2 = m_bSM2SignCert == 1 && m_pUnregisteredSignCertContext != nullptr;
    if (!bSM2 && m_pSignCertContext == nullptr)
        return m_nLastError = Fail(op, u"Check Certificate", u"None held", VELM_E_CERT_NOT_READY);
    std::vector<BYTE> vecHash;
    ErrorCode nResult = DecodeBase64Text(bstrSourceHashData, vecHash);
    if (nResult != VELM_OK) return m_nLastError = Fail(op, u"Base64DecodeEx", u"Decode", nResult);
    // An SM2 certificate fixes the algorithm, so bstrAlgorithm is ignored and the length check
    // below expects 32 bytes. For RSA the name decides: with SHA-1 a decoded hash of 32 bytes
    // differs from 20 and ends in NTE_BAD_HASH.
    ALG_ID algHash = CALG_SM3;
    if (!bSM2) {
        if (IsEmpty(bstrAlgorithm))
            return m_nLastError = Fail(op, u"Check Parameters", u"No hash", E_INVALIDARG);
        algHash = GetHashAlgorithmIDByName(bstrAlgorithm);
        if (algHash == 0)
            return m_nLastError = Fail(op, u"Hash", u"Unknown", VELM_E_INVALID_HASH_ALG);
    }
    // The provider reads as many bytes as its digest has: anything else is not that hash.
    if (vecHash.size() != DigestLength(algHash))
        return m_nLastError =
                   Fail(op, u"Check Hash", u"Length differs from the digest's", NTE_BAD_HASH);
    nResult =
        bSM2 ? SM2SignHashDataPKCS7Detached(vecHash, m_pUnregisteredSignCertContext, pbstrSignature)
             : RSASignHashDataPKCS7Detached(vecHash, m_pSignCertContext, algHash, pbstrSignature);
    // Brings a -1 or a positive system error from the encoder into the form kept in m_nLastError;
    // codes that are already converted pass through.
    nResult = CodecResult(nResult);
    if (nResult != VELM_OK) {
        // A string may have been set before the failure. Freeing it and resetting the pointer
        // means the caller never receives a signature together with an error.
        if (*pbstrSignature != nullptr) SysFreeString(*pbstrSignature);
        *pbstrSignature = nullptr;
        TRACE_FAIL_W(op, u"Sign", u"Sign hash", nResult);
    }
    return m_nLastError = nResult;
}

// Writes a PKCS#7 file that contains the source file. The checks run in the order certificate,
// hash, paths, size, and the output is created only after all of them, so a refused call creates
// no file.
ErrorCode CCryptoAgent::SignFilePKCS7Attached(BSTR bstrSourceFile, BSTR bstrHashAlg,
                                              BSTR bstrSignedFile, VARIANT_BOOL* pbResult)
{
    constexpr LPCWSTR op = u"CCryptoAgent::SignFilePKCS7Attached";
    TraceHelper tracer(op);
    if (pbResult == nullptr) return m_nLastError = E_POINTER;
    *pbResult = VARIANT_FALSE;
    if (IsEmpty(bstrSourceFile) || IsEmpty(bstrSignedFile))
        return m_nLastError = Fail(op, u"Check Parameters", u"Empty path", E_INVALIDARG);
    const bool bSM2 = m_bSM2SignCert == 1 && m_pUnregisteredSignCertContext != nullptr;
    if (!bSM2 && m_pSignCertContext == nullptr)
        return m_nLastError = Fail(op, u"Check Certificate", u"None held", VELM_E_CERT_NOT_READY);
    // The hash is settled before any file is touched, so a refused name leaves nothing behind.
    DigestSigner signer;
    // Stays in place for SM2; the RSA branch replaces it with the identifier of the chosen hash.
    int nHashNID = SIGN_PROFILE_SM2;
    PCCERT_CONTEXT pCert = m_pSignCertContext;
    if (bSM2) {
        signer.pUnreg = m_pUnregisteredSignCertContext;
        // pCert is the certificate whose encoded bytes go to the codec, so it must belong to the
        // key that signer uses. Both are switched together here.
        pCert = m_pUnregisteredSignCertContext->pCertContext;
    } else {
        if (IsEmpty(bstrHashAlg))
            return m_nLastError = Fail(op, u"Check Parameters", u"No hash", E_INVALIDARG);
        signer.pCert = m_pSignCertContext;
        // The name may map to an algorithm that has no case below. It is refused like an unknown
        // name, as the codec could not be told which digest to compute.
        signer.algHash = GetHashAlgorithmIDByName(bstrHashAlg);
        switch (signer.algHash) {
        case CALG_SHA1: nHashNID = kNIDSHA1; break;
        case CALG_SHA_256: nHashNID = kNIDSHA256; break;
        case CALG_SHA_512: nHashNID = kNIDSHA512; break;
        default: return m_nLastError = Fail(op, u"Hash", u"Unknown", VELM_E_INVALID_HASH_ALG);
        }
    }
    if (!PathFileExistsW(bstrSourceFile))
        return m_nLastError = Fail(op, u"PathFileExistsW", u"Source", LastErrorCode());
    ErrorCode nResult = IsMaliciousFilePathName(bstrSourceFile, 0);
    // The source is checked as an input (0), the signed file as an output (1), and both must pass
    // before either is opened.
    if (nResult == VELM_OK) nResult = IsMaliciousFilePathName(bstrSignedFile, 1);
    if (nResult != VELM_OK) return m_nLastError = Fail(op, u"Check Path", u"Refused", nResult);
    FilePtr fpSource;
    if ((nResult = OpenForReading(bstrSourceFile, fpSource)) != VELM_OK)
        return m_nLastError = Fail(op, u"Open", u"Source", nResult);
    DWORD cbSource = 0;
    // The limit is 0x1F400000 = 524,288,000 bytes, or 500 MiB; a file of exactly that size is
    // still signed. A size that cannot be determined gives the same code as one that is too large.
    if (GetFileSize_Ex(fpSource.get(), &cbSource) != 0 || cbSource > kMaxSignFileSize)
        return m_nLastError =
                   Fail(op, u"GetFileSize_Ex", u"Size above the limit", VELM_E_FILE_SIZE_EXCEEDED);
    CNewOutputFile out;
    if ((nResult = CreateAgentOutput(bstrSignedFile, out)) != VELM_OK)
        return m_nLastError = Fail(op, u"Create", u"Signed file", nResult);
    // The digest and the attached content come from the same open stream.
    nResult = CodecResult(SignFileToPKCS7Attached(
        nHashNID, pCert->pbCertEncoded, static_cast<int>(pCert->cbCertEncoded), fpSource.get(),
        SignDigestCallback, &signer, out.Stream(), nullptr));
    // The file is kept only by Commit, which runs after the signing has succeeded. A failing
    // Commit fails the whole call, so pbResult becomes true only for a finished file.
    if (nResult == VELM_OK) nResult = CodecResult(out.Commit());
    if (nResult != VELM_OK) return m_nLastError = Fail(op, u"Sign", u"Sign file", nResult);
    *pbResult = VARIANT_TRUE;
    return m_nLastError = VELM_OK;
}

// Takes the kind of signature from the data and requires the caller's type to agree with it.
// pbResult turns true only after the verification has succeeded.
ErrorCode CCryptoAgent::VerifyMsgSignaturePKCS7Attached(BSTR bstrSignature, BSTR bstrSignatureType,
                                                        VARIANT_BOOL* pbResult)
{
    constexpr LPCWSTR op = u"CCryptoAgent::VerifyMsgSignaturePKCS7Attached";
    TraceHelper tracer(op);
    if (pbResult == nullptr) return m_nLastError = E_POINTER;
    *pbResult = VARIANT_FALSE;
    if (IsEmpty(bstrSignature) || IsEmpty(bstrSignatureType))
        return m_nLastError = Fail(op, u"Check Parameters", u"Empty argument", E_INVALIDARG);
    std::string strBase64;
    ErrorCode nResult = ToUTF8(bstrSignature, strBase64);
    int nType = 0;
    if (nResult == VELM_OK)
        nResult = GetPKCS7Type(strBase64.c_str(), static_cast<int>(strBase64.size()), &nType);
    if (nResult != VELM_OK) return m_nLastError = Fail(op, u"GetPKCS7Type", u"Classify", nResult);
    // Both conditions must hold, so RSA data announced as "SM2" matches neither branch and ends in
    // VELM_E_INVALID_SIGN_TYPE without being verified. Letter case in the type does not matter.
    if (nType == SM2_SIGNED_DATA && _wcsicmp(bstrSignatureType, u"SM2") == 0) {
        nResult = CodecResult(
            VerifySignature_PKCS7Attached(strBase64.c_str(), static_cast<int>(strBase64.size())));
    } else if (nType == RSA_SIGNED_DATA && _wcsicmp(bstrSignatureType, u"RSA") == 0) {
        // VerifySignatureBase64 also hands out the content and the signer's certificate. Only the
        // verdict is wanted here, so both are released whatever the result is.
        BYTE* pbContent = nullptr;
        DWORD cbContent = 0;
        PCCERT_CONTEXT pSigner = nullptr;
        nResult = VerifySignatureBase64(bstrSignature, &pbContent, &cbContent, &pSigner);
        delete[] pbContent;
        if (pSigner != nullptr) CertFreeCertificateContext(pSigner);
    } else {
        nResult = VELM_E_INVALID_SIGN_TYPE;
    }
    if (nResult != VELM_OK) return m_nLastError = Fail(op, u"Verify", u"Refused", nResult);
    *pbResult = VARIANT_TRUE;
    return m_nLastError = VELM_OK;
}

// Unlike the message version, the file is not classified first: the caller's type alone selects
// the verifier, and a file of the other kind is left for that verifier to reject.
ErrorCode CCryptoAgent::VerifyFileSignaturePKCS7Attached(BSTR bstrSignedFile,
                                                         BSTR bstrSigngnatureType,
                                                         VARIANT_BOOL* pbResult)
{
    constexpr LPCWSTR op = u"CCryptoAgent::VerifyFileSignaturePKCS7Attached";
    TraceHelper tracer(op);
    if (pbResult == nullptr) return m_nLastError = E_POINTER;
    *pbResult = VARIANT_FALSE;
    if (IsEmpty(bstrSignedFile) || IsEmpty(bstrSigngnatureType))
        return m_nLastError = Fail(op, u"Check Parameters", u"Empty argument", E_INVALIDARG);
    FilePtr fp;
    // Every open failure is reported with the one code for error 110, whatever the system's reason
    // was. The file is opened before the type is looked at, so an absent file is reported ahead of
    // an unknown type.
    ErrorCode nResult = OpenSignedFile(op, bstrSignedFile, ConvertLastError(kErrorOpenFailed), fp);
    if (nResult != VELM_OK) return m_nLastError = nResult;
    if (_wcsicmp(bstrSigngnatureType, u"SM2") == 0)
        nResult = CodecResult(VerifyFileSignature_PKCS7Attached(fp.get()));
    else if (_wcsicmp(bstrSigngnatureType, u"RSA") == 0)
        nResult = CodecResult(VerifyFileRSASignature_PKCS7Attached(fp.get()));
    else
        nResult = VELM_E_INVALID_SIGN_TYPE;
    if (nResult != VELM_OK) return m_nLastError = Fail(op, u"Verify", u"Refused", nResult);
    *pbResult = VARIANT_TRUE;
    return m_nLastError = VELM_OK;
}

// Copies the attached content out of a signed file. The parser reports where the content lies, and
// the bytes are then copied from the same open stream; a true result means the content was written
// and committed.
ErrorCode CCryptoAgent::ParseFileSignaturePKCS7Attached(BSTR bstrSignedFile, BSTR bstrSourceFile,
                                                        VARIANT_BOOL* pbResult)
{
    constexpr LPCWSTR op = u"CCryptoAgent::ParseFileSignaturePKCS7Attached";
    TraceHelper tracer(op);
    if (pbResult == nullptr) return m_nLastError = E_POINTER;
    *pbResult = VARIANT_FALSE;
    if (IsEmpty(bstrSignedFile) || IsEmpty(bstrSourceFile))
        return m_nLastError = Fail(op, u"Check Parameters", u"Empty path", E_INVALIDARG);
    FilePtr fp;
    // VELM_OK as the open-failure code keeps the system's own error, unlike in
    // VerifyFileSignaturePKCS7Attached.
    ErrorCode nResult = OpenSignedFile(op, bstrSignedFile, VELM_OK, fp);
    if (nResult != VELM_OK) return m_nLastError = nResult;
    if ((nResult = IsMaliciousFilePathName(bstrSourceFile, 1)) != VELM_OK)
        return m_nLastError = Fail(op, u"Check Path", u"Output", nResult);
    ULONGLONG ullOffset = 0;
    DWORD cbContent = 0;
    constexpr ErrorCode kBad = ConvertLastError(ERROR_INVALID_DATA);
    // Only the offset and length of the content are needed, so the other outputs are passed as
    // null. Any parser failure becomes the single code for invalid data.
    if (ParsePKCS7AttachedSignatureFile(fp.get(), nullptr, nullptr, nullptr, nullptr, &ullOffset,
                                        &cbContent, nullptr, nullptr, nullptr, nullptr) != 0)
        return m_nLastError = Fail(op, u"Parse", u"Not an attached signature", kBad);
    constexpr ErrorCode kIO = ConvertLastError(kErrorInternal);
    // Parsing has moved the stream position, so it must be set to the start of the content before
    // the first block is read.
    if (fseeko(fp.get(), static_cast<off_t>(ullOffset), SEEK_SET) != 0)
        return m_nLastError = Fail(op, u"Seek", u"Content", kIO);
    // Created new (never through an existing file or a link) and removed again on failure.
    CNewOutputFile out;
    if ((nResult = CreateOutput(bstrSourceFile, out)) != VELM_OK)
        return m_nLastError = Fail(op, u"Create", u"Output", nResult);
    // For content smaller than a block the buffer is only as large as the content. With no content
    // it is empty, the loop is skipped and Commit leaves an empty file, which counts as success.
    std::vector<BYTE> vecBlock(std::min<size_t>(cbContent, kCopyBlockSize));
    // Content of 10 MiB, for example, is copied in pieces of 4, 4 and 2 MiB. The loop ends when
    // nothing is left or at the first failed read or write.
    for (DWORD cbLeft = cbContent; cbLeft > 0 && nResult == VELM_OK;) {
        const size_t cbPiece = std::min<size_t>(cbLeft, kCopyBlockSize);
        // A file that ends before the announced length fails here, so a shortened copy is not
        // committed.
        if (ReadExactly(fp.get(), vecBlock.data(), cbPiece) != 0)
            nResult = kIO;
        else if (WriteAll(out.Stream(), vecBlock.data(), cbPiece) != 0)
            nResult = ConvertLastError(ERROR_WRITE_FAULT);
        cbLeft -= static_cast<DWORD>(cbPiece);
    }
    if (nResult == VELM_OK) nResult = CodecResult(out.Commit());
    if (nResult != VELM_OK) return m_nLastError = Fail(op, u"Copy", u"Content", nResult);
    *pbResult = VARIANT_TRUE;
    return m_nLastError = VELM_OK;
}
