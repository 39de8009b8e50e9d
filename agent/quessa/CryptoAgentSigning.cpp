// The extended edition's signing and verification operations (slots 3 to 14): messages and
// files, with the selected certificate or a soft certificate the page names (an SM2 file
// certificate or a PKCS#12 file), and their verification against the certificate given or
// carried in the signature. Whether that certificate is trusted is not looked at.
#include "agent/AgentCommon.h"
#include "agent/AgentFiles.h"
#include "agent/quessa/AgentOperation.h"
#include "agent/quessa/CryptoAgent.h"
#include "agent/quessa/SM2SignatureKernels.h"
#include "platform/core/LastError.h"
#include "platform/crypt/CryptHandles.h"
#include "sdk/access/CertificateFilter.h"
#include "sdk/access/CertificateQuery.h"
#include "sdk/access/CryptoAPIFileSigning.h"
#include "sdk/access/CryptoAPISigning.h"
#include "sdk/codec/Base64Utility.h"
#include "sdk/codec/DataSigning.h"
#include "sdk/codec/Misc.h"

#include <cstring>
#include <openssl/crypto.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace quessa {

namespace {

// Signs and verifies text messages and files, dividing the work by algorithm: SM2 goes to the SM2
// kernels or the SM2 helpers, RSA to the CryptoAPI-style helpers. An operation clears its output,
// checks its arguments, admits the files it is given, turns text into UTF-8 and then branches on
// the certificate's algorithm or on the type the page names. The operations with a selected
// certificate read m_pSignCertContext and m_nSignCertAlgorithm, which have to be set beforehand;
// the soft-certificate ones load their key anew for each call. Signatures leave as text in a BSTR,
// verdicts as a VARIANT_BOOL, and the CCryptoAgent methods also keep their return code in
// m_hrLastError.
enum class CertKind { None, SM2, RSA };

// ERROR_OPEN_FAILED, as a file the page names that cannot be opened is reported.
constexpr ErrorCode kOpenFailed = ConvertLastError(0x6E);

// "SM2" or "RSA" in any letter case; anything else is no kind.
CertKind KindOf(LPCWSTR lpwszType)
{
    if (EqualsIgnoreCaseAscii(lpwszType, "SM2")) return CertKind::SM2;
    if (EqualsIgnoreCaseAscii(lpwszType, "RSA")) return CertKind::RSA;
    // None lands in the default branch of the callers' switches, and in VerifyDetached it matches
    // neither pairing, so an unknown type ends as an error and never falls back to one of the
    // algorithms.
    return CertKind::None;
}

// A kernel's result: -1 is the operation's own failure, a positive number a system error.
ErrorCode MapKernelResult(ErrorCode n, ErrorCode nGeneralFailure)
{
    // The test for -1 has to come first: cast to DWORD it would become 0xFFFFFFFF and be converted
    // as if it were a system error. The caller picks the meaning, so the same -1 is
    // VELM_E_SIGN_FAILED after signing and NTE_BAD_SIGNATURE after verifying.
    if (n == -1) return nGeneralFailure;
    return ConvertLastError(static_cast<DWORD>(n));
}

// The UTF-8 bytes of a text, wiped when they go (passwords pass through here too).
class Utf8Text {
public:
    // The wipe comes before the delete and uses OPENSSL_cleanse because a plain memset on memory
    // about to be freed may be optimised away. The object owns the buffer alone, so instances are
    // kept as locals and handed on by pointer to their bytes, not by copy.
    ~Utf8Text()
    {
        if (m_psz != nullptr) OPENSSL_cleanse(m_psz, m_cb);
        delete[] m_psz;
    }
    // Call it once per object: it writes straight into m_psz and m_cb and does not release a
    // buffer from an earlier call.
    ErrorCode From(LPCWSTR lpwsz) { return UTF16ToUTF8(lpwsz, &m_psz, &m_cb); }
    // The pointer belongs to the object and is valid only while the object lives; before From has
    // run it is null.
    const char* c_str() const { return m_psz; }
    const BYTE* Bytes() const { return reinterpret_cast<const BYTE*>(m_psz); }
    DWORD Size() const { return m_cb; }

private:
    // Null and zero let the destructor run harmlessly on an object whose From was never reached,
    // as happens when an earlier check fails.
    LPSTR m_psz = nullptr;
    DWORD m_cb = 0;
};

// A file the page names, before anything else is done with it: present, existing, outside the
// system's folders, no program or script, and not empty.
ErrorCode AdmitFile(LPCWSTR op, LPCWSTR lpwszPath, LPCWSTR lpwszWhat)
{
    // The order of the checks decides the code the page gets: a missing path is E_INVALIDARG, a
    // path that names nothing is ERROR_FILE_NOT_FOUND, and only an existing file reaches the path
    // rules, whose own code is passed on.
    if (IsEmpty(lpwszPath)) return Fail(op, u"Check parameter", lpwszWhat, E_INVALIDARG);
    Utf8Text path;
    // A path that cannot be converted counts as a bad argument, so the conversion's own code is
    // replaced by E_INVALIDARG.
    if (path.From(lpwszPath) != VELM_OK) return Fail(op, u"UTF16ToUTF8", lpwszWhat, E_INVALIDARG);
    // F_OK asks only whether the path exists, not whether it can be read; a file without read
    // permission passes here and is reported later by OpenAdmitted. The label in the report is
    // only a name, the call made is access.
    if (access(path.c_str(), F_OK) != 0)
        return Fail(op, u"PathFileExistsW", lpwszWhat, ConvertLastError(ERROR_FILE_NOT_FOUND));
    ErrorCode nResult = IsMaliciousFilePathName(lpwszPath, 0);
    if (nResult != VELM_OK) return Fail(op, u"IsMaliciousFilePathName", lpwszWhat, nResult);
    return VELM_OK;
}

// A file opened for reading at the place its check passed; ERROR_OPEN_FAILED otherwise.
ErrorCode OpenAdmitted(LPCWSTR op, LPCWSTR lpwszPath, FilePtr& fp)
{
    // Whatever the reason for the failure, the caller sees kOpenFailed; the code in nResult only
    // decides between success and failure.
    ErrorCode nResult = OpenForReading(lpwszPath, fp);
    if (nResult != VELM_OK) return Fail(op, u"_wfopen_s", u"rb", kOpenFailed);
    return VELM_OK;
}

// Base64 text, one line, of bytes.
ErrorCode ToBase64(LPCWSTR op, const BYTE* pb, DWORD cb, std::u16string& strText)
{
    LPSTR pszBase64 = nullptr;
    DWORD cchBase64 = 0;
    ErrorCode nResult = Base64EncodeEx(ATL_BASE64_FLAG_NOCRLF, &pszBase64, pb, cb, &cchBase64);
    // The owner is made before the result is looked at, so the buffer is released on the failing
    // path as well. The helpers below follow the same pattern with ByteBuffer and CertContextPtr.
    NarrowText base64(pszBase64);
    if (nResult != VELM_OK) return Fail(op, u"Base64EncodeEx", u"FAILED(hResult)", nResult);
    // Each char is widened to one char16_t, which is right because Base64 is pure ASCII. The
    // length comes from cchBase64 and not from a terminator; a 256-byte RSA signature, for
    // example, gives 344 characters, four for every three bytes begun.
    strText.assign(pszBase64, pszBase64 + cchBase64);
    return VELM_OK;
}

// Widens the text a kernel returned into strText, one char16_t for each char. It is called after
// the kernel has reported success, so a null pointer or a negative length here contradicts that
// success and becomes E_FAIL. A length of 0 with a valid pointer passes and gives an empty text.
ErrorCode TextOf(LPCWSTR op, const char* psz, int cch, std::u16string& strText)
{
    if (psz == nullptr || cch < 0) return Fail(op, u"Check kernel result", u"no text", E_FAIL);
    strText.assign(psz, psz + cch);
    return VELM_OK;
}

// The hash of an RSA branch by its name: present, then known.
ErrorCode RsaHash(LPCWSTR op, BSTR bstrHashAlg, ALG_ID* pAlg)
{
    if (IsEmpty(bstrHashAlg))
        return Fail(op, u"Check parameter(bstrHashAlg)", u"Empty hash algorithm", E_INVALIDARG);
    *pAlg = GetHashAlgorithmIDByName(bstrHashAlg, true);
    // An ID of 0 is the look-up's sign for an unknown name. It is caught here so that no signing
    // or verifying call is started with a hash of 0.
    if (*pAlg == 0)
        return Fail(op, u"GetHashAlgorithmIDByName", bstrHashAlg, VELM_E_INVALID_HASH_ALG);
    return VELM_OK;
}

// A bare signature with a store certificate's key over data or a file: PKCS#1 v1.5 for RSA, the
// DER SEQUENCE { r, s } for SM2 (always SM3).
ErrorCode SignBare(LPCWSTR op, PCCERT_CONTEXT pCert, bool bSM2, const BYTE* pbData, DWORD cbData,
                   LPCWSTR lpwszFile, ALG_ID algHash, std::u16string& strText)
{
    // Two choices give four calls: bSM2 picks the algorithm, and a non-null lpwszFile picks the
    // file over pbData, which is then ignored. algHash matters for RSA alone, so an SM2 caller may
    // leave it 0.
    BYTE* pbRaw = nullptr;
    DWORD cbRaw = 0;
    ErrorCode nResult = VELM_OK;
    if (bSM2)
        nResult = lpwszFile != nullptr
                      ? SM2CalculateFileHashandSign(pCert, lpwszFile, &pbRaw, &cbRaw)
                      : SM2CalculateHashandSign(pCert, pbData, cbData, &pbRaw, &cbRaw);
    else
        nResult = lpwszFile != nullptr
                      ? CalculateFileHashandSign(pCert, lpwszFile, algHash, &pbRaw, &cbRaw)
                      : CalculateHashandSign(pCert, pbData, cbData, algHash, &pbRaw, &cbRaw);
    ByteBuffer raw(pbRaw);
    if (nResult != VELM_OK) return Fail(op, u"CalculateHashandSign", u"FAILED(hResult)", nResult);
    // The RSA signature is already in its final form and is encoded as it stands. Only the SM2
    // result, still the raw pair of numbers, goes on to the DER step below.
    if (!bSM2) return ToBase64(op, pbRaw, cbRaw, strText);
    BYTE* pbEncoded = nullptr;
    DWORD cbEncoded = 0;
    // DER drops leading zero bytes and adds one where the top bit is set, so the length varies.
    // With two full 32-byte numbers it is 70 to 72 bytes: 2 for the SEQUENCE header and 34 or 35
    // for each INTEGER.
    nResult = SM2EncodeRawSignatureSequence(&cbEncoded, pbRaw, cbRaw, &pbEncoded);
    ByteBuffer encoded(pbEncoded);
    if (nResult != VELM_OK) return Fail(op, u"SM2EncodeRawSignature", u"FAILED(hResult)", nResult);
    return ToBase64(op, pbEncoded, cbEncoded, strText);
}

// An SM2 PKCS#7 with a store certificate's key, over data (attached or not) or a file
// (detached).
ErrorCode SignSM2PKCS7(LPCWSTR op, PCCERT_CONTEXT pCert, const BYTE* pbData, DWORD cbData,
                       LPCWSTR lpwszFile, bool bAttach, BSTR* pbstrResult)
{
    BYTE* pbRaw = nullptr;
    DWORD cbRaw = 0;
    // The signature is computed first and wrapped afterwards. As in SignBare, a non-null lpwszFile
    // makes the file the signed content and leaves pbData out of the hash.
    ErrorCode nResult = lpwszFile != nullptr
                            ? SM2CalculateFileHashandSign(pCert, lpwszFile, &pbRaw, &cbRaw)
                            : SM2CalculateHashandSign(pCert, pbData, cbData, &pbRaw, &cbRaw);
    ByteBuffer raw(pbRaw);
    if (nResult != VELM_OK)
        return Fail(op, u"SM2CalculateHashandSign", u"FAILED(hResult)", nResult);
    BYTE* pbEncoded = nullptr;
    DWORD cbEncoded = 0;
    // This is a different encoder from the SM2EncodeRawSignatureSequence used for a bare
    // signature, so a change to the encoding in one path does not carry over to the other.
    nResult = SM2EncodeRawSignature(&cbEncoded, pbRaw, cbRaw, &pbEncoded);
    ByteBuffer encoded(pbEncoded);
    if (nResult != VELM_OK) return Fail(op, u"SM2EncodeRawSignature", u"FAILED(hResult)", nResult);
    // pbData and bAttach have to agree with what was signed above. For a file the caller passes
    // null, 0 and false, so the file's content stays out of the PKCS#7 and must be supplied again
    // when it is verified. The Base64 text is written straight into the caller's BSTR.
    nResult = SM2EncapsulatePKCS7(pCert, szOID_SM3, szOID_SM2_SM3_SIGN, pbData, cbData, nullptr,
                                  false, bAttach, pbEncoded, cbEncoded, ATL_BASE64_FLAG_NOCRLF,
                                  pbstrResult, nullptr);
    if (nResult != VELM_OK) return Fail(op, u"SM2EncapsulatePKCS7", u"FAILED(hResult)", nResult);
    return VELM_OK;
}

// A certificate given as Base64 text.
ErrorCode CertificateFromBase64(LPCWSTR op, LPCWSTR lpwszCert, CertContextPtr& cert)
{
    BYTE* pbDer = nullptr;
    DWORD cbDer = 0;
    ErrorCode nResult = DecodeBase64Text(lpwszCert, &pbDer, &cbDer);
    ByteBuffer der(pbDer);
    if (nResult != VELM_OK) return Fail(op, u"Base64DecodeEx", u"certificate", nResult);
    // The new context keeps its own copy of the encoded certificate, so the decoded bytes may go
    // when this function returns while the context lives on with the caller.
    cert.reset(CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, pbDer, cbDer));
    if (!cert)
        return Fail(op, u"CertCreateCertificateContext", u"NULL == pCertContext",
                    ConvertLastError(GetLastError()));
    return VELM_OK;
}

// A bare RSA signature (Base64) over data or a file, with the certificate given as Base64.
ErrorCode VerifyRsaBare(LPCWSTR op, BSTR bstrSignature, BSTR bstrCert, BSTR bstrHashAlg,
                        const BYTE* pbData, DWORD cbData, LPCWSTR lpwszFile)
{
    ALG_ID algHash = 0;
    // The hash name is settled before the certificate and the signature are decoded. If several
    // arguments are wrong, the page therefore hears about the hash first, then the certificate,
    // then the signature.
    ErrorCode nResult = RsaHash(op, bstrHashAlg, &algHash);
    if (nResult != VELM_OK) return nResult;
    CertContextPtr cert;
    if ((nResult = CertificateFromBase64(op, bstrCert, cert)) != VELM_OK) return nResult;
    BYTE* pbSignature = nullptr;
    DWORD cbSignature = 0;
    nResult = DecodeBase64Text(bstrSignature, &pbSignature, &cbSignature);
    ByteBuffer signature(pbSignature);
    if (nResult != VELM_OK) return Fail(op, u"Base64DecodeEx", u"signature", nResult);
    // The last argument tells the call which source to hash: it is true exactly when a path was
    // given, in which case pbData is null and cbData 0. The algorithm is the one the caller names
    // and is not read from the signature.
    nResult = VerifyHashSignedData(algHash, cert.get(), pbData, cbData, pbSignature, cbSignature,
                                   lpwszFile, lpwszFile != nullptr);
    if (nResult != VELM_OK) return Fail(op, u"VerifyHashSignedData", u"FAILED(hResult)", nResult);
    return VELM_OK;
}

// The operations' common checks of present, non-empty arguments, in order.
ErrorCode CheckPresent(LPCWSTR op, std::initializer_list<std::pair<LPCWSTR, LPCWSTR>> args)
{
    // The loop stops at the first empty value, so the order of the list decides which name is
    // reported. With both bstrSignature and bstrSignatureType empty, only bstrSignature is named.
    // Arguments needed by one algorithm alone are left out of the lists and checked in its branch.
    for (const auto& [value, name] : args)
        if (IsEmpty(value)) return Fail(op, u"Check parameter", name, E_INVALIDARG);
    return VELM_OK;
}

} // namespace

// Loads a PKCS#12 file into a temporary store and hands out the first certificate in it that fits
// for signing. On success the caller owns the context and must free it; on failure *ppCertContext
// is null. The path rules of AdmitFile are not applied here: the operations below run them before
// they call this function.
ErrorCode CreateCertContextByPFX(PCCERT_CONTEXT* ppCertContext, BSTR bstrPFXFileName,
                                 BSTR bstrPFXPassword)
{
    // It reports under its own name and takes no name from its caller, so a PKCS#12 failure shows
    // up as CreateCertContextByPFX followed by what the calling operation reports, if anything.
    constexpr LPCWSTR op = u"CreateCertContextByPFX";
    TraceHelper tracer(op);
    if (ppCertContext == nullptr) return E_POINTER;
    *ppCertContext = nullptr;
    ErrorCode nResult = CheckPresent(
        op, {{bstrPFXFileName, u"bstrPFXFileName"}, {bstrPFXPassword, u"bstrPFXPassword"}});
    if (nResult != VELM_OK) return nResult;
    FilePtr fp;
    if ((nResult = OpenAdmitted(op, bstrPFXFileName, fp)) != VELM_OK) return nResult;
    std::vector<BYTE> pfx;
    if ((nResult = ReadPKCS12File(fp.get(), pfx)) != VELM_OK)
        return Fail(op, u"ReadFileSimple", u"PKCS#12", nResult);
    // The key stays in this process, with the certificate, and goes with it: nothing is left
    // behind in the user's key containers.
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(pfx.size()), pfx.data()};
    // The blob only points into pfx, so the vector has to stay unchanged until the import is done.
    // An empty password never gets this far, because CheckPresent has refused it.
    CertStorePtr store(PFXImportCertStore(&blob, bstrPFXPassword, PKCS12_NO_PERSIST_KEY));
    if (!store)
        return Fail(op, u"PFXImportCertStore", u"NULL == hStore", ConvertLastError(GetLastError()));
    // The filter asks for the digital-signature key usage, so that a file holding an encryption
    // certificate next to the signing one yields the signing one. The pointer conditions are left
    // null.
    CertFilter filter{nullptr, nullptr, nullptr, nullptr, nullptr, CERT_DIGITAL_SIGNATURE_KEY_USAGE,
                      1,       nullptr, nullptr};
    std::vector<PCCERT_CONTEXT> found;
    nResult = FilterCertificatesFromStore(store.get(), &filter, found);
    // Finding nothing is no error for the filter, so an empty list is turned into a failure here;
    // without that, front() below would be called on an empty vector.
    if (nResult == VELM_OK && found.empty()) nResult = VELM_E_INVALID_KEY_USAGE;
    if (nResult == VELM_OK) {
        *ppCertContext = found.front();
        // The chosen context is taken out of the list because FreeCertContextVector releases
        // whatever is still in it. With three matches, the first goes to the caller and the other
        // two are freed; left in the list, the caller's context would be freed too.
        found.erase(found.begin());
    }
    FreeCertContextVector(found);
    if (nResult != VELM_OK) return Fail(op, u"FilterCertificatesFromStore", u"no signer", nResult);
    return VELM_OK;
}

// Signs a message with the selected certificate and returns a PKCS#7 with or without the message
// inside. A hash name is required in either case, though the SM2 branch does not use it.
ErrorCode CCryptoAgent::SignMsgPKCS7(BSTR bstrSourceData, BSTR bstrHashAlg, VARIANT_BOOL bAttached,
                                     BSTR* pbstrResult)
{
    constexpr LPCWSTR op = u"CCryptoAgent::SignMsgPKCS7";
    TraceHelper tracer(op);
    if (pbstrResult == nullptr) return m_hrLastError = E_POINTER;
    *pbstrResult = nullptr;
    ErrorCode nResult =
        CheckPresent(op, {{bstrSourceData, u"bstrSourceData"}, {bstrHashAlg, u"bstrHashAlg"}});
    if (nResult != VELM_OK) return m_hrLastError = nResult;
    // The algorithm member is consulted only after this test, since it says something useful only
    // when a certificate is selected.
    if (m_pSignCertContext == nullptr)
        return m_hrLastError = Fail(op, u"Check certificate is ready?",
                                    u"NULL == m_pSignCertContext", VELM_E_CERT_NOT_READY);
    // What gets signed is the UTF-8 form of the text and not its UTF-16 units: "é" enters the hash
    // as the two bytes C3 A9. A verifier has to convert the message in the same way, as the
    // verifying operations below do.
    Utf8Text data;
    if ((nResult = data.From(bstrSourceData)) != VELM_OK)
        return m_hrLastError = Fail(op, u"UTF16ToUTF8", u"FAILED(hResult)", nResult);
    // VARIANT_TRUE is -1, and only that value asks for an attached signature. A caller passing 1
    // gets a detached one.
    const bool bAttach = bAttached == VARIANT_TRUE;
    if (m_nSignCertAlgorithm == CERT_ALGORITHM_SM2)
        return m_hrLastError = SignSM2PKCS7(op, m_pSignCertContext, data.Bytes(), data.Size(),
                                            nullptr, bAttach, pbstrResult);
    const ALG_ID algHash = GetHashAlgorithmIDByName(bstrHashAlg, true);
    if (algHash == 0)
        return m_hrLastError =
                   Fail(op, u"GetHashAlgorithmIDByName", bstrHashAlg, VELM_E_INVALID_HASH_ALG);
    nResult = SignBinaryData(pbstrResult, data.Bytes(), data.Size(), m_pSignCertContext, algHash,
                             bAttach);
    // Fail is called here for its report alone; nResult already holds the code that is returned.
    // The same form is used below wherever a branch goes on to a common exit.
    if (nResult != VELM_OK) Fail(op, u"SignBinaryData", u"FAILED(hResult)", nResult);
    return m_hrLastError = nResult;
}

// Signs a message with a certificate file and returns the bare signature. Apart from the null
// output pointer there is no early return: nResult carries the first failure, and later steps are
// skipped until the common exit at the end.
ErrorCode CCryptoAgent::SignMsgPKCS1_BySoftCert(BSTR bstrSoftCertFileName,
                                                BSTR bstrSoftCertPassword, BSTR bstrSoftCertType,
                                                BSTR bstrSourceData, BSTR bstrHashAlg,
                                                BSTR* pbstrResult)
{
    constexpr LPCWSTR op = u"CCryptoAgent::SignMsgPKCS1_BySoftCert";
    TraceHelper tracer(op);
    if (pbstrResult == nullptr) return m_hrLastError = E_POINTER;
    *pbstrResult = nullptr;
    std::u16string strText;
    ErrorCode nResult = CheckPresent(op, {{bstrSoftCertFileName, u"bstrSoftCertFileName"},
                                          {bstrSoftCertPassword, u"bstrSoftCertPassword"},
                                          {bstrSoftCertType, u"bstrSoftCertType"},
                                          {bstrSourceData, u"bstrSourceData"}});
    Utf8Text data;
    if (nResult == VELM_OK) nResult = AdmitFile(op, bstrSoftCertFileName, u"soft certificate");
    // The left side keeps the conversion from running, and so from overwriting nResult, when an
    // earlier check has failed.
    if (nResult == VELM_OK && (nResult = data.From(bstrSourceData)) != VELM_OK)
        Fail(op, u"UTF16ToUTF8", u"bstrSourceData", nResult);
    if (nResult == VELM_OK) {
        switch (KindOf(bstrSoftCertType)) {
        case CertKind::SM2: {
            FilePtr fp;
            Utf8Text password;
            char* pszSignature = nullptr;
            int cchSignature = 0;
            // The file is opened before the password is converted, so when the open fails the
            // password is never copied into a second buffer.
            if ((nResult = OpenAdmitted(op, bstrSoftCertFileName, fp)) == VELM_OK &&
                (nResult = password.From(bstrSoftCertPassword)) == VELM_OK) {
                nResult = MapKernelResult(SignData_PKCS1_BySM2PFX(password.c_str(), fp.get(),
                                                                  data.Bytes(),
                                                                  static_cast<int>(data.Size()),
                                                                  &pszSignature, &cchSignature),
                                          VELM_E_SIGN_FAILED);
                if (nResult != VELM_OK) Fail(op, u"SignData_PKCS1_BySM2PFX", u"failed", nResult);
            }
            // The owner is made whether or not the kernel succeeded, so a buffer it handed back is
            // released either way. TextOf copies the characters into strText before that happens.
            NarrowText signature(pszSignature);
            if (nResult == VELM_OK) nResult = TextOf(op, pszSignature, cchSignature, strText);
            break;
        }
        case CertKind::RSA: {
            PCCERT_CONTEXT pCert = nullptr;
            // Only RSA needs the hash name, which is why it is missing from the common check. A
            // null one is turned away here; an empty one goes on to the look-up below and, if that
            // yields 0, ends as VELM_E_INVALID_HASH_ALG.
            if (bstrHashAlg == nullptr) {
                nResult = Fail(op, u"Check parameter", u"bstrHashAlg", E_INVALIDARG);
                break;
            }
            nResult = CreateCertContextByPFX(&pCert, bstrSoftCertFileName, bstrSoftCertPassword);
            // If loading failed, pCert is still null and the owner has nothing to free. Afterwards
            // pCert is used as a plain view of the context that cert owns.
            CertContextPtr cert(pCert);
            const ALG_ID algHash = GetHashAlgorithmIDByName(bstrHashAlg, true);
            // The look-up above runs even when the PKCS#12 file could not be loaded. Testing
            // nResult first keeps the loading error from being replaced by a complaint about the
            // hash.
            if (nResult == VELM_OK && algHash == 0)
                nResult =
                    Fail(op, u"GetHashAlgorithmIDByName", bstrHashAlg, VELM_E_INVALID_HASH_ALG);
            if (nResult == VELM_OK)
                nResult = SignBare(op, pCert, false, data.Bytes(), data.Size(), nullptr, algHash,
                                   strText);
            break;
        }
        default: nResult = Fail(op, u"Check parameter", u"bstrSoftCertType", E_INVALIDARG);
        }
    }
    // Success and failure both leave through FinishText, which receives the code together with the
    // text, so strText has to be filled completely before this point.
    return m_hrLastError = FinishText(op, nResult, strText, pbstrResult);
}

// Signs a message with a certificate file as PKCS#7. Unlike the PKCS#1 variant it returns as soon
// as a step fails, and the local owners release the file, the password and the certificate on each
// of those paths.
ErrorCode CCryptoAgent::SignMsgPKCS7_BySoftCert(BSTR bstrSoftCertFileName,
                                                BSTR bstrSoftCertPassword, BSTR bstrSoftCertType,
                                                BSTR bstrSourceData, BSTR bstrHashAlg,
                                                VARIANT_BOOL bAttached, BSTR* pbstrResult)
{
    constexpr LPCWSTR op = u"CCryptoAgent::SignMsgPKCS7_BySoftCert";
    TraceHelper tracer(op);
    if (pbstrResult == nullptr) return m_hrLastError = E_POINTER;
    *pbstrResult = nullptr;
    ErrorCode nResult = CheckPresent(op, {{bstrSoftCertFileName, u"bstrSoftCertFileName"},
                                          {bstrSoftCertPassword, u"bstrSoftCertPassword"},
                                          {bstrSoftCertType, u"bstrSoftCertType"},
                                          {bstrSourceData, u"bstrSourceData"}});
    if (nResult != VELM_OK) return m_hrLastError = nResult;
    if ((nResult = AdmitFile(op, bstrSoftCertFileName, u"soft certificate")) != VELM_OK)
        return m_hrLastError = nResult;
    Utf8Text data;
    if ((nResult = data.From(bstrSourceData)) != VELM_OK)
        return m_hrLastError = Fail(op, u"UTF16ToUTF8", u"bstrSourceData", nResult);
    const bool bAttach = bAttached == VARIANT_TRUE;
    switch (KindOf(bstrSoftCertType)) {
    case CertKind::SM2: {
        FilePtr fp;
        Utf8Text password;
        if ((nResult = OpenAdmitted(op, bstrSoftCertFileName, fp)) != VELM_OK)
            return m_hrLastError = nResult;
        if ((nResult = password.From(bstrSoftCertPassword)) != VELM_OK)
            return m_hrLastError = nResult;
        char* pszSignature = nullptr;
        int cchSignature = 0;
        // The message length goes to the kernel as an int, and bAttach as TRUE or FALSE. The
        // password and the file handle are only lent for the call; both go when this block is
        // left.
        nResult = MapKernelResult(SignData_PKCS7_BySM2PFX(password.c_str(), fp.get(), data.Bytes(),
                                                          static_cast<int>(data.Size()),
                                                          bAttach ? TRUE : FALSE, &pszSignature,
                                                          &cchSignature),
                                  VELM_E_SIGN_FAILED);
        // This has to stand before the first return below, since each of them relies on the owner
        // to release the kernel's buffer.
        NarrowText signature(pszSignature);
        if (nResult != VELM_OK)
            return m_hrLastError = Fail(op, u"SignData_PKCS7_BySM2PFX", u"failed", nResult);
        std::u16string strText;
        if ((nResult = TextOf(op, pszSignature, cchSignature, strText)) != VELM_OK)
            return m_hrLastError = nResult;
        return m_hrLastError = MakeResult(op, strText, pbstrResult);
    }
    case CertKind::RSA: {
        // The hash name is tested for presence before the PKCS#12 file is opened, but looked up
        // only afterwards. A wrong password is therefore reported ahead of an unknown hash name.
        if (IsEmpty(bstrHashAlg))
            return m_hrLastError = Fail(op, u"Check parameter", u"bstrHashAlg", E_INVALIDARG);
        PCCERT_CONTEXT pCert = nullptr;
        nResult = CreateCertContextByPFX(&pCert, bstrSoftCertFileName, bstrSoftCertPassword);
        CertContextPtr cert(pCert);
        if (nResult != VELM_OK) return m_hrLastError = nResult;
        const ALG_ID algHash = GetHashAlgorithmIDByName(bstrHashAlg, true);
        if (algHash == 0)
            return m_hrLastError =
                       Fail(op, u"GetHashAlgorithmIDByName", bstrHashAlg, VELM_E_INVALID_HASH_ALG);
        // SignBinaryData writes the BSTR itself, so this branch needs no strText and no
        // MakeResult, in contrast to the SM2 branch.
        nResult = SignBinaryData(pbstrResult, data.Bytes(), data.Size(), pCert, algHash, bAttach);
        if (nResult != VELM_OK) Fail(op, u"SignBinaryData", u"FAILED(hResult)", nResult);
        return m_hrLastError = nResult;
    }
    default: return m_hrLastError = Fail(op, u"Check parameter", u"bstrSoftCertType", E_INVALIDARG);
    }
}

// Checks a bare signature over a message with the certificate passed in. A signature that does not
// match is returned as an error code with *pbResult false, not as success with a false verdict, so
// callers have to expect a failing code for an ordinary mismatch.
ErrorCode CCryptoAgent::VerifyMsgSignaturePKCS1(BSTR bstrSignature, BSTR bstrSignatureType,
                                                BSTR bstrSourceMsg, BSTR bstrHashAlg,
                                                BSTR bstrBase64CertContent, VARIANT_BOOL* pbResult)
{
    constexpr LPCWSTR op = u"CCryptoAgent::VerifyMsgSignaturePKCS1";
    TraceHelper tracer(op);
    if (pbResult == nullptr) return m_hrLastError = E_POINTER;
    *pbResult = VARIANT_FALSE;
    ErrorCode nResult = CheckPresent(op, {{bstrSignature, u"bstrSignature"},
                                          {bstrSignatureType, u"bstrSignatureType"},
                                          {bstrSourceMsg, u"bstrSourceMsg"},
                                          {bstrBase64CertContent, u"bstrBase64CertContent"}});
    if (nResult != VELM_OK) return m_hrLastError = nResult;
    Utf8Text signature, message, cert;
    // The conversions stop at the first failure, and the one report below covers all three, so it
    // does not say which argument was at fault.
    if ((nResult = signature.From(bstrSignature)) != VELM_OK ||
        (nResult = message.From(bstrSourceMsg)) != VELM_OK ||
        (nResult = cert.From(bstrBase64CertContent)) != VELM_OK)
        return m_hrLastError = Fail(op, u"UTF16ToUTF8", u"FAILED(hResult)", nResult);
    switch (KindOf(bstrSignatureType)) {
    case CertKind::SM2:
        // The kernel gets the signature and the certificate as text and does its own decoding,
        // whereas the RSA branch passes the original strings to VerifyRsaBare, which decodes them
        // there.
        nResult = MapKernelResult(
            VerifySignature_PKCS1_ByCert(signature.c_str(), static_cast<int>(signature.Size()),
                                         message.Bytes(), static_cast<int>(message.Size()),
                                         cert.c_str(), static_cast<int>(cert.Size())),
            NTE_BAD_SIGNATURE);
        if (nResult != VELM_OK) Fail(op, u"VerifySignature_PKCS1_ByCert", u"failed", nResult);
        break;
    case CertKind::RSA:
        // The hash name was not part of the common check; VerifyRsaBare refuses an empty or
        // unknown one.
        nResult = VerifyRsaBare(op, bstrSignature, bstrBase64CertContent, bstrHashAlg,
                                message.Bytes(), message.Size(), nullptr);
        break;
    default: nResult = Fail(op, u"Check parameter", u"bstrSignatureType", E_INVALIDARG);
    }
    // This is the one place where the verdict becomes true. It was set to VARIANT_FALSE on entry,
    // so the early returns above need not touch it. The other verifying operations work in the
    // same way.
    if (nResult == VELM_OK) *pbResult = VARIANT_TRUE;
    return m_hrLastError = nResult;
}

// Checks a PKCS#7 that carries its own message, which is why no source text is asked for. Neither
// the content nor the signer is given back; the page learns only whether the check passed.
ErrorCode CCryptoAgent::VerifyMsgSignaturePKCS7Attached(BSTR bstrSignature, BSTR bstrSignatureType,
                                                        VARIANT_BOOL* pbResult)
{
    constexpr LPCWSTR op = u"CCryptoAgent::VerifyMsgSignaturePKCS7Attached";
    TraceHelper tracer(op);
    if (pbResult == nullptr) return m_hrLastError = E_POINTER;
    *pbResult = VARIANT_FALSE;
    ErrorCode nResult = CheckPresent(
        op, {{bstrSignature, u"bstrSignature"}, {bstrSignatureType, u"bstrSignatureType"}});
    if (nResult != VELM_OK) return m_hrLastError = nResult;
    switch (KindOf(bstrSignatureType)) {
    case CertKind::SM2: {
        Utf8Text signature;
        if ((nResult = signature.From(bstrSignature)) != VELM_OK)
            return m_hrLastError = Fail(op, u"UTF16ToUTF8", u"bstrSignature", nResult);
        nResult = MapKernelResult(
            VerifySignature_PKCS7Attached(signature.c_str(), static_cast<int>(signature.Size())),
            NTE_BAD_SIGNATURE);
        if (nResult != VELM_OK) Fail(op, u"VerifySignature_PKCS7Attached", u"failed", nResult);
        break;
    }
    case CertKind::RSA: {
        BYTE* pbContent = nullptr;
        DWORD cbContent = 0;
        PCCERT_CONTEXT pSigner = nullptr;
        // The call hands back the content and the signer's certificate. Both are taken over solely
        // to be released, as nothing further is done with them.
        nResult = VerifySignatureBase64(bstrSignature, VERIFY_PKCS7_ATTACHED, &pbContent,
                                        &cbContent, &pSigner);
        ByteBuffer content(pbContent);
        CertContextPtr signer(pSigner);
        if (nResult != VELM_OK) Fail(op, u"VerifySignatureBase64", u"FAILED(hResult)", nResult);
        break;
    }
    // An unknown type is VELM_E_INVALID_SIGN_TYPE here, as in VerifyDetached, while the PKCS#1
    // verifications answer the same mistake with E_INVALIDARG.
    default: nResult = Fail(op, u"Check parameter", u"bstrSignatureType", VELM_E_INVALID_SIGN_TYPE);
    }
    if (nResult == VELM_OK) *pbResult = VARIANT_TRUE;
    return m_hrLastError = nResult;
}

namespace {

// A detached PKCS#7 over the message bytes or a file, by its kind and the type the page names:
// SM2 signed data with "SM2", RSA signed data with "RSA"; every other pairing 0xA0072022.
ErrorCode VerifyDetached(LPCWSTR op, BSTR bstrSignature, BSTR bstrSignatureType, const BYTE* pbData,
                         DWORD cbData, LPCWSTR lpwszFile)
{
    Utf8Text signature;
    ErrorCode nResult = signature.From(bstrSignature);
    if (nResult != VELM_OK) return Fail(op, u"UTF16ToUTF8", u"bstrSignature", nResult);
    int nKind = 0;
    // The kind is read from the signature itself, before the page's type is considered. Text that
    // cannot be recognised as PKCS#7 is thus reported as such, even if the type is wrong too.
    nResult = GetPKCS7Type(signature.c_str(), static_cast<int>(signature.Size()), &nKind);
    if (nResult != VELM_OK) return Fail(op, u"GetPKCS7Type", u"FAILED(hResult)", nResult);
    const CertKind kind = KindOf(bstrSignatureType);
    if (nKind == SM2_SIGNED_DATA && kind == CertKind::SM2) {
        // A null lpwszFile is what selects the message. The caller passes either the bytes or a
        // path, with null and 0 in place of the other.
        if (lpwszFile == nullptr) {
            nResult = MapKernelResult(
                VerifySignature_PKCS7Detached(signature.c_str(), static_cast<int>(signature.Size()),
                                              pbData, static_cast<int>(cbData)),
                NTE_BAD_SIGNATURE);
        } else {
            FilePtr fp;
            if ((nResult = OpenAdmitted(op, lpwszFile, fp)) != VELM_OK) return nResult;
            nResult = MapKernelResult(
                SM2_VerifyFileSignature_PKCS7Detached(signature.c_str(),
                                                      static_cast<int>(signature.Size()), fp.get()),
                NTE_BAD_SIGNATURE);
        }
        if (nResult != VELM_OK) return Fail(op, u"SM2 verification", u"failed", nResult);
        return VELM_OK;
    }
    if (nKind == RSA_SIGNED_DATA && kind == CertKind::RSA) {
        if (lpwszFile != nullptr) {
            // The file is passed on by its path and opened by the call, so this branch needs no
            // OpenAdmitted, unlike the SM2 one.
            nResult = VerifyFileSignatureBase64(bstrSignature, lpwszFile);
            if (nResult != VELM_OK)
                return Fail(op, u"VerifyFileSignatureBase64", u"FAILED(hResult)", nResult);
            return VELM_OK;
        }
        // The parameter serves both directions: for an attached signature it brings the content
        // out, for a detached one it takes the message in. Here it points into the caller's
        // buffer, so it must not be given to a ByteBuffer as in the attached operation; that would
        // free memory the caller still owns. Only the signer's context is released.
        auto* pbContent = const_cast<BYTE*>(pbData);
        DWORD cbContent = cbData;
        PCCERT_CONTEXT pSigner = nullptr;
        nResult = VerifySignatureBase64(bstrSignature, VERIFY_PKCS7_DETACHED, &pbContent,
                                        &cbContent, &pSigner);
        CertContextPtr signer(pSigner);
        if (nResult != VELM_OK)
            return Fail(op, u"VerifySignatureBase64", u"FAILED(hResult)", nResult);
        return VELM_OK;
    }
    // An SM2 signature named "RSA" ends here, and so does a sound RSA one with a type that is
    // neither word. No verification has been attempted at this point.
    return Fail(op, u"Check signature type", u"kind and type differ", VELM_E_INVALID_SIGN_TYPE);
}

} // namespace

// Checks a PKCS#7 without content against the message given. The message is converted to UTF-8
// first, matching what the signing operations hash; VerifyDetached does the rest and makes its own
// copy of the signature text.
ErrorCode CCryptoAgent::VerifyMsgSignaturePKCS7Detached(BSTR bstrSignature, BSTR bstrSignatureType,
                                                        BSTR bstrSourceMsg, VARIANT_BOOL* pbResult)
{
    constexpr LPCWSTR op = u"CCryptoAgent::VerifyMsgSignaturePKCS7Detached";
    TraceHelper tracer(op);
    if (pbResult == nullptr) return m_hrLastError = E_POINTER;
    *pbResult = VARIANT_FALSE;
    ErrorCode nResult = CheckPresent(op, {{bstrSignature, u"bstrSignature"},
                                          {bstrSignatureType, u"bstrSignatureType"},
                                          {bstrSourceMsg, u"bstrSourceMsg"}});
    if (nResult != VELM_OK) return m_hrLastError = nResult;
    Utf8Text message;
    if ((nResult = message.From(bstrSourceMsg)) != VELM_OK)
        return m_hrLastError = Fail(op, u"UTF16ToUTF8", u"bstrSourceMsg", nResult);
    nResult = VerifyDetached(op, bstrSignature, bstrSignatureType, message.Bytes(), message.Size(),
                             nullptr);
    if (nResult == VELM_OK) *pbResult = VARIANT_TRUE;
    return m_hrLastError = nResult;
}

// Signs a file with the selected certificate and returns the bare signature. The steps are chained
// on nResult, so the first failure is the one reported, and success and failure share the exit
// through FinishText.
ErrorCode CCryptoAgent::SignFilePKCS1(BSTR bstrSourceFile, BSTR bstrHashAlg, BSTR* pbstrResult)
{
    constexpr LPCWSTR op = u"CCryptoAgent::SignFilePKCS1";
    TraceHelper tracer(op);
    if (pbstrResult == nullptr) return m_hrLastError = E_POINTER;
    *pbstrResult = nullptr;
    std::u16string strText;
    ErrorCode nResult = CheckPresent(op, {{bstrSourceFile, u"bstrSourceFile"}});
    if (nResult == VELM_OK && m_pSignCertContext == nullptr)
        nResult = Fail(op, u"Check certificate is ready?", u"NULL == m_pSignCertContext",
                       VELM_E_CERT_NOT_READY);
    if (nResult == VELM_OK) nResult = AdmitFile(op, bstrSourceFile, u"source file");
    ALG_ID algHash = 0;
    const bool bSM2 = m_nSignCertAlgorithm == CERT_ALGORITHM_SM2;
    // For an SM2 certificate the hash name is not looked at, and algHash stays 0, because SignBare
    // does not use it there. For RSA an empty or unknown name stops the operation before the file
    // is hashed.
    if (nResult == VELM_OK && !bSM2) nResult = RsaHash(op, bstrHashAlg, &algHash);
    if (nResult == VELM_OK)
        nResult =
            SignBare(op, m_pSignCertContext, bSM2, nullptr, 0, bstrSourceFile, algHash, strText);
    return m_hrLastError = FinishText(op, nResult, strText, pbstrResult);
}

// Signs a file with the selected certificate as a PKCS#7 that leaves the content out. The file is
// admitted before the hash name is examined, so a bad path is reported ahead of a bad hash.
ErrorCode CCryptoAgent::SignFilePKCS7Detached(BSTR bstrSourceFile, BSTR bstrHashAlg,
                                              BSTR* pbstrResult)
{
    constexpr LPCWSTR op = u"CCryptoAgent::SignFilePKCS7Detached";
    TraceHelper tracer(op);
    if (pbstrResult == nullptr) return m_hrLastError = E_POINTER;
    *pbstrResult = nullptr;
    ErrorCode nResult = CheckPresent(op, {{bstrSourceFile, u"bstrSourceFile"}});
    if (nResult != VELM_OK) return m_hrLastError = nResult;
    if (m_pSignCertContext == nullptr)
        return m_hrLastError = Fail(op, u"Check certificate is ready?",
                                    u"NULL == m_pSignCertContext", VELM_E_CERT_NOT_READY);
    if ((nResult = AdmitFile(op, bstrSourceFile, u"source file")) != VELM_OK)
        return m_hrLastError = nResult;
    // False keeps the result detached, in line with the null data: the file's bytes are hashed but
    // never loaded here as content to embed. The hash name plays no part in this branch.
    if (m_nSignCertAlgorithm == CERT_ALGORITHM_SM2)
        return m_hrLastError = SignSM2PKCS7(op, m_pSignCertContext, nullptr, 0, bstrSourceFile,
                                            false, pbstrResult);
    ALG_ID algHash = 0;
    if ((nResult = RsaHash(op, bstrHashAlg, &algHash)) != VELM_OK) return m_hrLastError = nResult;
    nResult = SignFile(pbstrResult, bstrSourceFile, m_pSignCertContext, algHash);
    if (nResult != VELM_OK) Fail(op, u"SignFile", u"FAILED(hResult)", nResult);
    return m_hrLastError = nResult;
}

namespace {

// Both soft-certificate file operations: the Base64 text of a bare or a detached PKCS#7
// signature of the file.
ErrorCode SignFileBySoftCert(LPCWSTR op, BSTR bstrSoftCertFileName, BSTR bstrSoftCertPassword,
                             BSTR bstrSoftCertType, BSTR bstrSourceFile, BSTR bstrHashAlg,
                             bool bPKCS7, std::u16string& strText)
{
    // The hash name is left out of this list since the SM2 branch has no use for it; the RSA
    // branch checks it through RsaHash.
    ErrorCode nResult = CheckPresent(op, {{bstrSoftCertFileName, u"bstrSoftCertFileName"},
                                          {bstrSoftCertPassword, u"bstrSoftCertPassword"},
                                          {bstrSoftCertType, u"bstrSoftCertType"},
                                          {bstrSourceFile, u"bstrSourceFile"}});
    if (nResult != VELM_OK) return nResult;
    // Both paths are admitted before either file is opened, with the certificate first, so a
    // refused source file means that the key file was not touched either.
    if ((nResult = AdmitFile(op, bstrSoftCertFileName, u"soft certificate")) != VELM_OK ||
        (nResult = AdmitFile(op, bstrSourceFile, u"source file")) != VELM_OK)
        return nResult;
    switch (KindOf(bstrSoftCertType)) {
    case CertKind::SM2: {
        FilePtr source, pfx;
        Utf8Text password;
        if ((nResult = OpenAdmitted(op, bstrSourceFile, source)) != VELM_OK ||
            (nResult = OpenAdmitted(op, bstrSoftCertFileName, pfx)) != VELM_OK)
            return nResult;
        if ((nResult = password.From(bstrSoftCertPassword)) != VELM_OK) return nResult;
        char* pszSignature = nullptr;
        int cchSignature = 0;
        // Mind the order of the handles: the source file comes before the certificate file,
        // whereas the message kernels take the certificate file directly after the password. Both
        // are FILE handles, so the compiler would not notice a swap.
        const ErrorCode n =
            bPKCS7 ? SignFile_PKCS7Detached_BySM2PFX(password.c_str(), source.get(), pfx.get(),
                                                     &pszSignature, &cchSignature)
                   : SignFile_PKCS1_BySM2PFX(password.c_str(), source.get(), pfx.get(),
                                             &pszSignature, &cchSignature);
        NarrowText signature(pszSignature);
        // The raw result is kept in n until the buffer has its owner, so that the return on
        // failure releases what the kernel may have allocated.
        if ((nResult = MapKernelResult(n, VELM_E_SIGN_FAILED)) != VELM_OK)
            return Fail(op, u"SM2 file signing", u"failed", nResult);
        return TextOf(op, pszSignature, cchSignature, strText);
    }
    case CertKind::RSA: {
        ALG_ID algHash = 0;
        // The hash is settled before the PKCS#12 file is opened, the other way round from the
        // message operations: with an unknown hash name and a wrong password, the hash is what
        // gets reported here.
        if ((nResult = RsaHash(op, bstrHashAlg, &algHash)) != VELM_OK) return nResult;
        PCCERT_CONTEXT pCert = nullptr;
        nResult = CreateCertContextByPFX(&pCert, bstrSoftCertFileName, bstrSoftCertPassword);
        CertContextPtr cert(pCert);
        if (nResult != VELM_OK) return nResult;
        if (!bPKCS7)
            return SignBare(op, pCert, false, nullptr, 0, bstrSourceFile, algHash, strText);
        BSTR bstrSignature = nullptr;
        nResult = SignFile(&bstrSignature, bstrSourceFile, pCert, algHash);
        // The text is copied by its stored length, counted in characters, and only on success.
        // strText then owns its own copy, so the BSTR can be freed at once on both paths;
        // SysFreeString accepts null.
        if (nResult == VELM_OK) strText.assign(bstrSignature, SysStringLen(bstrSignature));
        SysFreeString(bstrSignature);
        if (nResult != VELM_OK) return Fail(op, u"SignFile", u"FAILED(hResult)", nResult);
        return VELM_OK;
    }
    default: return Fail(op, u"Check parameter", u"bstrSoftCertType", E_INVALIDARG);
    }
}

} // namespace

ErrorCode CCryptoAgent::SignFilePKCS1_BySoftCert(BSTR bstrSoftCertFileName,
                                                 BSTR bstrSoftCertPassword, BSTR bstrSoftCertType,
                                                 BSTR bstrSourceFile, BSTR bstrHashAlg,
                                                 BSTR* pbstrResult)
{
    constexpr LPCWSTR op = u"CCryptoAgent::SignFilePKCS1_BySoftCert";
    TraceHelper tracer(op);
    if (pbstrResult == nullptr) return m_hrLastError = E_POINTER;
    *pbstrResult = nullptr;
    std::u16string strText;
    // False selects the bare signature. The arguments are not checked here but in
    // SignFileBySoftCert, which reports under the name in op, so failures still show the operation
    // the page called.
    const ErrorCode nResult =
        SignFileBySoftCert(op, bstrSoftCertFileName, bstrSoftCertPassword, bstrSoftCertType,
                           bstrSourceFile, bstrHashAlg, false, strText);
    return m_hrLastError = FinishText(op, nResult, strText, pbstrResult);
}

ErrorCode CCryptoAgent::SignFilePKCS7Detached_BySoftCert(BSTR bstrSoftCertFileName,
                                                         BSTR bstrSoftCertPassword,
                                                         BSTR bstrSoftCertType, BSTR bstrSourceFile,
                                                         BSTR bstrHashAlg, BSTR* pbstrResult)
{
    constexpr LPCWSTR op = u"CCryptoAgent::SignFilePKCS7Detached_BySoftCert";
    TraceHelper tracer(op);
    if (pbstrResult == nullptr) return m_hrLastError = E_POINTER;
    *pbstrResult = nullptr;
    std::u16string strText;
    ErrorCode nResult =
        SignFileBySoftCert(op, bstrSoftCertFileName, bstrSoftCertPassword, bstrSoftCertType,
                           bstrSourceFile, bstrHashAlg, true, strText);
    // MakeResult runs only when there is a text to hand over. After a failure *pbstrResult keeps
    // the null it was given on entry.
    if (nResult == VELM_OK) nResult = MakeResult(op, strText, pbstrResult);
    return m_hrLastError = nResult;
}

// Checks a bare signature over a file with the certificate passed in. The file is admitted before
// the type is examined, so a bad path is reported even when the type is unknown as well.
ErrorCode CCryptoAgent::VerifyFileSignaturePKCS1(BSTR bstrSignature, BSTR bstrSignatureType,
                                                 BSTR bstrSourceFile, BSTR bstrHashAlg,
                                                 BSTR bstrBase64CertContent, VARIANT_BOOL* pbResult)
{
    constexpr LPCWSTR op = u"CCryptoAgent::VerifyFileSignaturePKCS1";
    TraceHelper tracer(op);
    if (pbResult == nullptr) return m_hrLastError = E_POINTER;
    *pbResult = VARIANT_FALSE;
    ErrorCode nResult = CheckPresent(op, {{bstrSignature, u"bstrSignature"},
                                          {bstrSignatureType, u"bstrSignatureType"},
                                          {bstrSourceFile, u"bstrSourceFile"},
                                          {bstrBase64CertContent, u"bstrBase64CertContent"}});
    if (nResult != VELM_OK) return m_hrLastError = nResult;
    if ((nResult = AdmitFile(op, bstrSourceFile, u"source file")) != VELM_OK)
        return m_hrLastError = nResult;
    switch (KindOf(bstrSignatureType)) {
    case CertKind::SM2: {
        Utf8Text signature, cert;
        FilePtr fp;
        if ((nResult = signature.From(bstrSignature)) != VELM_OK ||
            (nResult = cert.From(bstrBase64CertContent)) != VELM_OK)
            return m_hrLastError = Fail(op, u"UTF16ToUTF8", u"FAILED(hResult)", nResult);
        // The file is opened only after both texts have been converted, and only for SM2, whose
        // kernel reads from a handle; the RSA branch passes the path on instead.
        if ((nResult = OpenAdmitted(op, bstrSourceFile, fp)) != VELM_OK)
            return m_hrLastError = nResult;
        nResult = MapKernelResult(
            VerifyFileSignature_PKCS1_ByCert(signature.c_str(), static_cast<int>(signature.Size()),
                                             cert.c_str(), static_cast<int>(cert.Size()), fp.get()),
            NTE_BAD_SIGNATURE);
        if (nResult != VELM_OK) Fail(op, u"VerifyFileSignature_PKCS1_ByCert", u"failed", nResult);
        break;
    }
    case CertKind::RSA:
        // Null and 0 stand for the absent message; the path in the last argument makes
        // VerifyRsaBare verify the file.
        nResult = VerifyRsaBare(op, bstrSignature, bstrBase64CertContent, bstrHashAlg, nullptr, 0,
                                bstrSourceFile);
        break;
    default: nResult = Fail(op, u"Check parameter", u"bstrSignatureType", E_INVALIDARG);
    }
    if (nResult == VELM_OK) *pbResult = VARIANT_TRUE;
    return m_hrLastError = nResult;
}

ErrorCode CCryptoAgent::VerifyFileSignaturePKCS7Detached(BSTR bstrSignature, BSTR bstrSignatureType,
                                                         BSTR bstrSourceFile,
                                                         VARIANT_BOOL* pbResult)
{
    constexpr LPCWSTR op = u"CCryptoAgent::VerifyFileSignaturePKCS7Detached";
    TraceHelper tracer(op);
    if (pbResult == nullptr) return m_hrLastError = E_POINTER;
    *pbResult = VARIANT_FALSE;
    ErrorCode nResult = CheckPresent(op, {{bstrSignature, u"bstrSignature"},
                                          {bstrSignatureType, u"bstrSignatureType"},
                                          {bstrSourceFile, u"bstrSourceFile"}});
    if (nResult != VELM_OK) return m_hrLastError = nResult;
    if ((nResult = AdmitFile(op, bstrSourceFile, u"source file")) != VELM_OK)
        return m_hrLastError = nResult;
    // The path in the last argument turns VerifyDetached to the file. It must not be null here, or
    // the null data would be taken for the message; CheckPresent above guarantees that.
    nResult = VerifyDetached(op, bstrSignature, bstrSignatureType, nullptr, 0, bstrSourceFile);
    if (nResult == VELM_OK) *pbResult = VARIANT_TRUE;
    return m_hrLastError = nResult;
}

} // namespace quessa
