// The extended edition's envelope operations: messages and files put into CMS envelopes for one
// recipient and taken out again.
//
// RSA recipients get a CryptoAPI envelope (RC4 or 3DES content), SM2 recipients an SM2 envelope
// (SM4-CBC content) whose session key is stored raw by the plain operations and as DER
// SM2Cipher by the Ex ones; each plain/Ex pair runs one routine that takes that form. Envelopes
// are opened with a key of the user's store or with a soft certificate the page names (PKCS#12
// for RSA, imported for the call only and never persisted; an SM2 file certificate for SM2).
//
// Outputs are created new (never through an existing file or a link) and removed again when the
// operation that created them fails. Session keys, plaintexts and passwords are wiped after use;
// passwords are never traced, plaintexts and the messages to be enveloped only by their length.
#include "agent/AgentCommon.h"
#include "agent/AgentFiles.h"
#include "agent/HeldCertInfo.h"
#include "agent/quessa/CryptoAgent.h"
#include "agent/quessa/SM2EnvelopeKernels.h"
#include "platform/core/LastError.h"
#include "platform/crypt/CryptHandles.h"
#include "platform/shell/Shell.h"
#include "sdk/access/AccessTrace.h"
#include "sdk/access/CertificateFilter.h"
#include "sdk/access/CertificateQuery.h"
#include "sdk/access/CryptoAPIEnvelope.h"
#include "sdk/access/PathSecurity.h"
#include "sdk/access/SessionKeyDecryption.h"
#include "sdk/codec/Base64Utility.h"
#include "sdk/codec/CMSEnvelopeOperations.h"
#include "sdk/codec/DataEncryption.h"
#include "sdk/codec/Misc.h"
#include "sdk/codec/RSADataEncryption.h"
#include "sdk/codec/TraceHelper.h"

#include <cstring>
#include <memory>
#include <openssl/crypto.h>
#include <string>
#include <vector>

// Reads the variable op of the function it is used in, so it compiles only where one is in scope.
// It is a macro so that __LINE__ gives the line of the failed check. Its value is the error code,
// which lets a caller trace and return in one statement.
#define ENVELOPE_FAIL(step, reason, code)                                                          \
    TraceFailure(u"CryptoAgentEnvelope", __LINE__, op, step, reason, code)

namespace quessa {

namespace {

// The two identifiers an SM2 envelope must name, for its session key and its content, before a
// store key is used on it; CheckSM2Algorithms compares them as text.
constexpr char kSM2KeyEncryptionOID[] = "1.2.156.10197.1.301.3";
constexpr char kSM4ContentEncryptionOID[] = "1.2.156.10197.1.104";
constexpr ErrorCode kEncryptionFailed = ConvertLastErrorPlain(6000); // ERROR_ENCRYPTION_FAILED
constexpr ErrorCode kDecryptionFailed = ConvertLastErrorPlain(6001); // ERROR_DECRYPTION_FAILED
constexpr ErrorCode kOpenFailed = ConvertLastErrorPlain(110);        // ERROR_OPEN_FAILED
// Envelopes and plaintexts are for their owner's eyes only.
constexpr mode_t kOutputMode = 0600;

// A new[] array of secrets (session keys, plaintexts, passwords) that is wiped when dropped; n
// counts the elements the wipe covers.
template <typename T> struct Secret {
    // Passed by address to the functions that allocate the array. It has to come from new[], since
    // the destructor uses delete[].
    T* p = nullptr;
    // Has to be set by hand once p is filled: while it is 0 the array is freed but nothing of it
    // is wiped. That is why the callers set it right after the allocating call, before they test
    // the result.
    size_t n = 0;
    Secret() = default;
    // A copy would wipe and free the same array a second time.
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret()
    {
        // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is
        // about to be freed. As n counts elements, 10 WCHARs wipe 20 bytes.
        if (p != nullptr) OPENSSL_cleanse(p, n * sizeof(T));
        delete[] p;
    }
};

// A kernel's result as the agent's code: -1 is the cipher failing (nFailed), other values follow
// the last-error rule.
ErrorCode KernelCode(ErrorCode nResult, ErrorCode nFailed)
{
    // Meant for failures only; the callers test for VELM_OK first. With kDecryptionFailed as
    // nFailed, -1 becomes that code, while a kernel result of 5 is converted as the Win32 error 5.
    return nResult == -1 ? nFailed : ConvertLastError(static_cast<DWORD>(nResult));
}

// The content cipher an RSA recipient's envelope uses, by the page's name.
LPCSTR RSAContentEncryptionOID(LPCWSTR lpwszEncryptAlg)
{
    // The match ignores ASCII case, so "rc4" and "RC4" are the same. Another name, such as "AES",
    // gives nullptr, which CheckRSAAlgorithm turns into an error.
    if (EqualsIgnoreCaseAscii(lpwszEncryptAlg, "RC4")) return CMS_OID_RC4;
    if (EqualsIgnoreCaseAscii(lpwszEncryptAlg, "3DES")) return CMS_OID_DES_EDE3_CBC;
    return nullptr;
}

// Tells an empty name (E_INVALIDARG) from an unknown one (NTE_BAD_ALGID). Only the RSA paths come
// here; the SM2 kernels are not given the page's algorithm name.
ErrorCode CheckRSAAlgorithm(LPCWSTR op, LPCWSTR lpwszEncryptAlg, LPCSTR* ppszOID)
{
    if (IsEmpty(lpwszEncryptAlg))
        return ENVELOPE_FAIL(u"Check parameter (lpwEncryptAlg).",
                             u"NULL == lpwEncryptAlg || wcslen(lpwEncryptAlg) == 0", E_INVALIDARG);
    *ppszOID = RSAContentEncryptionOID(lpwszEncryptAlg);
    if (*ppszOID == nullptr)
        return ENVELOPE_FAIL(u"Check encrypt algorithm.", lpwszEncryptAlg, NTE_BAD_ALGID);
    return VELM_OK;
}

// The text lands in a Secret because messages and passwords pass through here, and both are wiped
// when the caller's variable goes. For "é" the array holds C3 A9 and n is 2.
ErrorCode ToUTF8(LPCWSTR op, LPCWSTR lpwszText, Secret<char>& utf8)
{
    DWORD cb = 0;
    const ErrorCode nResult = UTF16ToUTF8(lpwszText, &utf8.p, &cb);
    // The byte count without the terminating zero: what is enveloped, and what the wipe covers.
    utf8.n = utf8.p != nullptr ? cb : 0;
    if (nResult != VELM_OK) return ENVELOPE_FAIL(u"UTF16ToUTF8", u"FAILED(hResult)", nResult);
    return VELM_OK;
}

ErrorCode Base64Text(LPCWSTR op, const BYTE* pb, DWORD cb, std::string& text)
{
    LPSTR psz = nullptr;
    DWORD cch = 0;
    const ErrorCode nResult = Base64EncodeEx(ATL_BASE64_FLAG_NOCRLF, &psz, pb, cb, &cch);
    // Takes the array over before the result is tested, so both returns free it.
    std::unique_ptr<char[]> owned(psz);
    if (nResult != VELM_OK) return ENVELOPE_FAIL(u"Base64EncodeEx", u"FAILED(hResult)", nResult);
    text.assign(psz, cch);
    return VELM_OK;
}

ErrorCode DecodeBase64(LPCWSTR op, LPCSTR pszText, DWORD cchText, std::unique_ptr<BYTE[]>& der,
                       DWORD* pcb)
{
    // The decoder counts in int and the callers in DWORD, hence the two casts. The caller's count
    // is written only on success.
    unsigned char* pb = nullptr;
    int cb = 0;
    const ErrorCode nResult =
        Base64Utility::Base64DecodeEx(&pb, &cb, pszText, static_cast<int>(cchText));
    // Set ahead of the test, so that whatever the decoder allocated before failing is freed with
    // der.
    der.reset(pb);
    if (nResult != VELM_OK)
        return ENVELOPE_FAIL(u"Base64DecodeEx (pszUTF8Envelope)", u"FAILED(hResult)", nResult);
    *pcb = static_cast<DWORD>(cb);
    return VELM_OK;
}

// The current user's own certificates, opened read-only. The caller owns the handle and wraps it
// in a CertStorePtr; null means the open failed, with the reason in the last error.
HCERTSTORE OpenUserMyStore()
{
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                         CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, u"MY");
}

// The one certificate of "MY" with that subject key identifier, an SM2 signature algorithm and
// a private key, as a new reference.
ErrorCode GetRecipientCert(const BYTE* pbKeyID, DWORD cbKeyID, PCCERT_CONTEXT* ppCert)
{
    constexpr LPCWSTR op = u"GetRecipientCert";
    TraceHelper tracer(op);
    // The 0 and the 1 fill the same places as the key usage and the private-key demand in
    // ChooseCertificate: no usage is named here, but a private key is required, as the certificate
    // is going to decrypt.
    CertFilter filter{nullptr, nullptr, nullptr, nullptr, nullptr, 0, 1, SM2_SIGNATURE_ALG_PREFIX,
                      nullptr};
    filter.pbSubjectKeyID = pbKeyID;
    filter.cbSubjectKeyID = cbKeyID;
    std::vector<PCCERT_CONTEXT> vecCerts;
    // Declared after vecCerts, so it is destroyed first and its reference is still good when it
    // frees the contexts.
    struct Free {
        std::vector<PCCERT_CONTEXT>& v;
        ~Free() { FreeCertContextVector(v); }
    } free{vecCerts};
    const ErrorCode nResult = FilterCertificatesfromLocalStore(&filter, vecCerts);
    if (nResult != VELM_OK)
        return ENVELOPE_FAIL(u"FilterCertificatesfromLocalStore", u"FAILED(hResult)", nResult);
    // Exactly one match is accepted. With none there is no key to use, and with two the choice
    // would be a guess; both cases give VELM_E_NO_CERT_IN_STORE.
    if (vecCerts.size() != 1)
        return ENVELOPE_FAIL(u"Filtrate Decrypt Certificate by recipient SubjectKeyID",
                             u"1 != vtrCertificateSet.size()", VELM_E_NO_CERT_IN_STORE);
    *ppCert = CertDuplicateCertificateContext(vecCerts.front());
    // The duplicate carries its own reference, so it outlives the list that is freed on return,
    // and the caller has to free it.
    if (*ppCert == nullptr)
        return ENVELOPE_FAIL(u"CertDuplicateCertificateContext", u"NULL == pCert", LastErrorCode());
    return VELM_OK;
}

// The session key of an SM2 envelope, decrypted by the key the certificate's provider holds;
// the flag names the form the envelope stores it in.
ErrorCode DecryptSessionKeyByCertContext(BYTE** ppbData, DWORD* pcbData,
                                         PCCERT_CONTEXT pCertContext, const BYTE* pbCipher,
                                         DWORD cbCipher, int fSM2EncEncodedType)
{
    constexpr LPCWSTR op = u"DecryptSessionKeyByCertContext";
    // A form other than the two known ones is refused before the private key is asked to do
    // anything.
    if (fSM2EncEncodedType != SM2_ENC_ENCODED_RAW && fSM2EncEncodedType != SM2_ENC_ENCODED_DER)
        return ENVELOPE_FAIL(u"Check sm2 envelope encrypted format", u"unknown format",
                             VELM_E_INVALID_ENVELOPE_TYPE);
    return DecryptSM2SessionKeyByCertContext(
        pCertContext, pbCipher, cbCipher, static_cast<DWORD>(fSM2EncEncodedType), ppbData, pcbData);
}

// Called after a decode that succeeded, so both strings can be compared directly. It has to pass
// before the session key is decrypted, because the code that follows takes SM2 and the SM4 sizes
// for granted.
ErrorCode CheckSM2Algorithms(LPCWSTR op, const SM2EnvelopeParts& envelope)
{
    if (std::strcmp(envelope.keyAlgorithm.get(), kSM2KeyEncryptionOID) != 0)
        return ENVELOPE_FAIL(u"Check(pszKeyEncryptionAlgOid)", u"not SM2 encryption",
                             VELM_E_INVALID_CMS_ENVELOPE);
    if (std::strcmp(envelope.contentAlgorithm.get(), kSM4ContentEncryptionOID) != 0)
        return ENVELOPE_FAIL(u"Check(pszContentEncryptionAlgOid)", u"not SM4",
                             VELM_E_INVALID_CMS_ENVELOPE);
    return VELM_OK;
}

// The session key of an SM2 envelope with the store key of the recipient it names.
ErrorCode DecryptStoreSessionKey(LPCWSTR op, const SM2EnvelopeParts& envelope,
                                 int fSM2EncEncodedType, Secret<BYTE>& key)
{
    // Comes first, so an envelope with other algorithms is refused without a store search or any
    // use of a private key.
    ErrorCode nResult = CheckSM2Algorithms(op, envelope);
    if (nResult != VELM_OK) return nResult;
    PCCERT_CONTEXT pRecipient = nullptr;
    nResult =
        GetRecipientCert(envelope.keyID.get(), static_cast<DWORD>(envelope.nKeyID), &pRecipient);
    // Owns the reference before the result is looked at; after a failed search it simply holds
    // null.
    CertContextPtr recipient(pRecipient);
    if (nResult != VELM_OK) return ENVELOPE_FAIL(u"GetRecipientCert", u"FAILED(hResult)", nResult);
    DWORD cbKey = 0;
    nResult = DecryptSessionKeyByCertContext(
        &key.p, &cbKey, pRecipient, envelope.encryptedKey.get(),
        static_cast<DWORD>(envelope.nEncryptedKey), fSM2EncEncodedType);
    // The wipe takes in one byte past the key, which relies on the decryptor's array being that
    // much longer: for a 16-byte key n is 17. It is set before the test so that a failed call's
    // leftovers are wiped as well.
    key.n = key.p != nullptr ? cbKey + 1 : 0;
    if (nResult != VELM_OK)
        return ENVELOPE_FAIL(u"DecryptSessionKeyByCertContext", u"FAILED(hResult)",
                             KernelCode(nResult, kDecryptionFailed));
    // The callers hand the key to the cipher with the fixed size SM4_KEY_SIZE and not with cbKey.
    // A shorter key let through here would make the cipher read beyond it.
    if (key.p == nullptr || cbKey != SM4_KEY_SIZE)
        return ENVELOPE_FAIL(u"Check SessionKey size",
                             u"NULL == pbySessionKey || 16 != dwSessionKeySize", kDecryptionFailed);
    return VELM_OK;
}

// ---- Messages ----------------------------------------------------------------------------

ErrorCode EncryptMsgCMSEnvelope(LPCWSTR op, LPCWSTR lpwszEncryptAlg, std::string& base64,
                                const BYTE* pbMessage, DWORD cbMessage, PCCERT_CONTEXT pRecipient,
                                int nAlgorithm, int fSM2EncEncodedType)
{
    // The SM2 kernel wants the recipient's DER and not the context, and it takes int lengths. The
    // encryption algorithm's name plays no part in this branch.
    if (nAlgorithm == CERT_ALGORITHM_SM2) {
        BYTE* pbEnvelope = nullptr;
        int cbEnvelope = 0;
        const ErrorCode nResult = EncryptDataToDerCMSEnvelope(
            pbMessage, static_cast<int>(cbMessage), pRecipient->pbCertEncoded,
            static_cast<int>(pRecipient->cbCertEncoded), &pbEnvelope, &cbEnvelope,
            fSM2EncEncodedType);
        // Owned at once, so the DER envelope is freed after it has been turned into Base64 and on
        // failure too.
        std::unique_ptr<BYTE[]> envelope(pbEnvelope);
        if (nResult != VELM_OK)
            return ENVELOPE_FAIL(u"EncryptDataToDerCMSEnvelope", u"VELM_OK != nResult",
                                 KernelCode(nResult, kEncryptionFailed));
        return Base64Text(op, pbEnvelope, static_cast<DWORD>(cbEnvelope), base64);
    }
    // For an RSA recipient fSM2EncEncodedType is not used, so a plain operation and its Ex
    // counterpart do the same work here.
    LPCSTR pszOID = nullptr;
    ErrorCode nResult = CheckRSAAlgorithm(op, lpwszEncryptAlg, &pszOID);
    if (nResult != VELM_OK) return nResult;
    BYTE* pbEnvelope = nullptr;
    DWORD cbEnvelope = 0;
    // The recipients are passed as a list, which holds this one certificate.
    nResult =
        EncryptDatatoEnvelope({pRecipient}, pbMessage, cbMessage, &pbEnvelope, &cbEnvelope, pszOID);
    std::unique_ptr<BYTE[]> envelope(pbEnvelope);
    if (nResult != VELM_OK)
        return ENVELOPE_FAIL(u"EncryptDatatoEnvelope (Kernel).", u"FAILED(hResult)", nResult);
    return Base64Text(op, pbEnvelope, cbEnvelope, base64);
}

// A certificate the page passes as Base64 (UTF-8): its DER and its kind.
ErrorCode DecodePassedCertificate(LPCWSTR op, LPCSTR pszBase64Cert, std::unique_ptr<BYTE[]>& cert,
                                  DWORD* pcbCert, int* pnType)
{
    // The kind is worked out from the certificate itself, so that the callers can hold it against
    // the type the page states.
    ErrorCode nResult = GetCertificateType(pszBase64Cert, pnType);
    if (nResult != VELM_OK)
        return ENVELOPE_FAIL(u"GetCertificateType", u"FAILED(hResult)", nResult);
    unsigned char* pb = nullptr;
    int cb = 0;
    // The text is measured with strlen, so it has to be NUL-terminated; the callers pass what
    // ToUTF8 made.
    nResult = Base64Utility::Base64DecodeEx(&pb, &cb, pszBase64Cert,
                                            static_cast<int>(std::strlen(pszBase64Cert)));
    cert.reset(pb);
    if (nResult != VELM_OK) return ENVELOPE_FAIL(u"Base64DecodeEx", u"FAILED(hResult)", nResult);
    *pcbCert = static_cast<DWORD>(cb);
    return VELM_OK;
}

// A passed RSA certificate as a context that allows key encipherment.
ErrorCode CreateRSARecipient(LPCWSTR op, const BYTE* pbCert, DWORD cbCert, CertContextPtr& context)
{
    // The context keeps its own copy of the encoded bytes, so it does not depend on pbCert
    // afterwards.
    context.reset(
        CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, pbCert, cbCert));
    if (!context)
        return ENVELOPE_FAIL(u"CertCreateCertificateContext", u"pstNewCertificate == NULL",
                             LastErrorCode());
    // A certificate whose key is not meant for key encipherment is refused, even though it parsed.
    // The context stays in the caller's pointer, which frees it.
    const ErrorCode nResult = CheckCertKeyUsage(CERT_KEY_ENCIPHERMENT_KEY_USAGE, context.get());
    if (nResult != VELM_OK) return ENVELOPE_FAIL(u"CheckCertKeyUsage", u"FAILED(hResult)", nResult);
    return VELM_OK;
}

ErrorCode EncryptMsgCMSEnvelope_ByCert(LPCWSTR op, const BYTE* pbMessage, LPCWSTR lpwszEncryptAlg,
                                       LPCSTR pszBase64Cert, LPCWSTR lpwszCertType, DWORD cbMessage,
                                       int fSM2EncEncodedType, std::string& base64)
{
    std::unique_ptr<BYTE[]> cert;
    DWORD cbCert = 0;
    int nType = 0;
    ErrorCode nResult = DecodePassedCertificate(op, pszBase64Cert, cert, &cbCert, &nType);
    if (nResult != VELM_OK) return nResult;
    // Both the detected kind and the page's word have to say SM2. An SM2 certificate passed as
    // "RSA" fails this test and the RSA one below, and ends with VELM_E_INVALID_KEY_ALG.
    if (nType == CERT_TYPE_SM2 && EqualsIgnoreCaseAscii(lpwszCertType, "SM2")) {
        // This kernel answers in Base64 itself, so the branch does without Base64Text.
        char* pszEnvelope = nullptr;
        int cchEnvelope = 0;
        nResult = EncryptDataToBase64CMSEnvelope(pbMessage, static_cast<int>(cbMessage), cert.get(),
                                                 static_cast<int>(cbCert), &pszEnvelope,
                                                 &cchEnvelope, fSM2EncEncodedType);
        std::unique_ptr<char[]> envelope(pszEnvelope);
        if (nResult != VELM_OK)
            return ENVELOPE_FAIL(u"EncryptDataToBase64CMSEnvelope(pMessage)", u"VELM_OK != nResult",
                                 KernelCode(nResult, kEncryptionFailed));
        base64.assign(pszEnvelope, static_cast<size_t>(cchEnvelope));
        return VELM_OK;
    }
    if (nType != CERT_TYPE_RSA || !EqualsIgnoreCaseAscii(lpwszCertType, "RSA"))
        return ENVELOPE_FAIL(u"Check certificate type.", lpwszCertType, VELM_E_INVALID_KEY_ALG);
    // The name is checked before the context is built, so a bad algorithm is reported ahead of a
    // bad certificate. EncryptMsgCMSEnvelope looks the identifier up again for its own use.
    LPCSTR pszOID = nullptr;
    if ((nResult = CheckRSAAlgorithm(op, lpwszEncryptAlg, &pszOID)) != VELM_OK) return nResult;
    CertContextPtr context;
    if ((nResult = CreateRSARecipient(op, cert.get(), cbCert, context)) != VELM_OK) return nResult;
    return EncryptMsgCMSEnvelope(op, lpwszEncryptAlg, base64, pbMessage, cbMessage, context.get(),
                                 CERT_ALGORITHM_RSA, fSM2EncEncodedType);
}

// The content of an SM2 message envelope with its session key.
ErrorCode DecryptSM2Content(LPCWSTR op, const SM2EnvelopeParts& envelope, const Secret<BYTE>& key,
                            Secret<BYTE>& plain)
{
    // The IV comes out of the envelope, so its length is whatever the sender wrote; CBC needs
    // exactly one block of 16 bytes.
    if (envelope.nIV != SM4_IV_SIZE)
        return ENVELOPE_FAIL(u"SM4_Decrypt_CBC", u"16 != IV size", E_INVALIDARG);
    int cbPlain = 0;
    // The key goes in with a fixed length, which holds because DecryptStoreSessionKey has refused
    // keys of any other size.
    const ErrorCode nResult =
        SM4_Decrypt_CBC(envelope.iv.get(), envelope.nIV, key.p, SM4_KEY_SIZE,
                        envelope.content.get(), envelope.nContent, &plain.p, &cbPlain);
    // The decryptor's array has a block's room beyond the plaintext.
    plain.n = plain.p != nullptr ? static_cast<size_t>(cbPlain) + 1 : 0;
    if (nResult != VELM_OK)
        return ENVELOPE_FAIL(u"SM4_Decrypt_CBC", u"VELM_OK != nResult",
                             KernelCode(nResult, kDecryptionFailed));
    // The text conversion in MessageTextOf gets no length and stops at a zero byte, so one has to
    // follow the plaintext. For 5 bytes of plaintext, plain.p[5] becomes 0 and n becomes 6.
    plain.p[cbPlain] = 0;
    plain.n = static_cast<size_t>(cbPlain) + 1;
    return VELM_OK;
}

// Opens a message envelope with a key from the user's store. The envelope's kind is detected from
// its Base64 text and must agree with the type the page names; the DER is then taken apart for SM2
// or passed whole to CryptoAPI for RSA.
ErrorCode DecryptMsgCMSEnvelope(LPCWSTR op, Secret<BYTE>& plain, LPCSTR pszBase64, DWORD cchBase64,
                                LPCWSTR lpwszEnvelopeType, int fSM2EncEncodedType)
{
    int nType = 0;
    ErrorCode nResult = GetPKCS7Type(pszBase64, static_cast<int>(cchBase64), &nType);
    if (nResult != VELM_OK) return ENVELOPE_FAIL(u"GetPKCS7Type", u"FAILED(hResult)", nResult);
    std::unique_ptr<BYTE[]> der;
    DWORD cbDER = 0;
    if ((nResult = DecodeBase64(op, pszBase64, cchBase64, der, &cbDER)) != VELM_OK) return nResult;
    if (nType == SM2_ENVELOPED_DATA && EqualsIgnoreCaseAscii(lpwszEnvelopeType, "SM2")) {
        SM2EnvelopeParts envelope;
        nResult = DecodeSM2EnvelopeParts(der.get(), static_cast<int>(cbDER), &envelope);
        if (nResult != VELM_OK)
            return ENVELOPE_FAIL(u"Decode_CMSEnvelopeData", u"VELM_OK != nResult",
                                 KernelCode(nResult, VELM_E_INVALID_CMS_ENVELOPE));
        // Lives until the content has been decrypted and is wiped as the branch is left, whether
        // that worked or not.
        Secret<BYTE> key;
        nResult = DecryptStoreSessionKey(op, envelope, fSM2EncEncodedType, key);
        if (nResult != VELM_OK) return nResult;
        return DecryptSM2Content(op, envelope, key, plain);
    }
    if (nType == RSA_ENVELOPED_DATA && EqualsIgnoreCaseAscii(lpwszEnvelopeType, "RSA")) {
        CertStorePtr store(OpenUserMyStore());
        // Fails before anything is decrypted, as the store is the only source of keys on this
        // path.
        if (!store) return ENVELOPE_FAIL(u"CertOpenStore", u"hCertStore == NULL", LastErrorCode());
        DWORD cbPlain = 0;
        nResult = DecryptEnvelopeData({store.get()}, der.get(), cbDER, &plain.p, &cbPlain);
        // The same convention as on the SM2 path: n is the plaintext's length plus one, and
        // MessageTextOf takes the one off again.
        plain.n = plain.p != nullptr ? cbPlain + 1 : 0;
        if (nResult != VELM_OK)
            return ENVELOPE_FAIL(u"DecryptEnvelopeData", u"FAILED(hResult)", nResult);
        return VELM_OK;
    }
    // Reached for an envelope of neither kind, and also for a known kind under the wrong name,
    // such as an RSA envelope announced as "SM2".
    return ENVELOPE_FAIL(u"Check CMS envelope formate.", lpwszEnvelopeType,
                         VELM_E_INVALID_ENVELOPE_TYPE);
}

// A whole file into memory (a PKCS#12 file, read for one import).
// The certificates and keys of a PKCS#12 file, held in memory for the call only.
ErrorCode ImportSoftCert(LPCWSTR op, FILE* fp, LPCWSTR lpwszPassword, CertStorePtr& store)
{
    std::vector<BYTE> pfx;
    const ErrorCode nResult = ReadPKCS12File(fp, pfx);
    if (nResult != VELM_OK) return ENVELOPE_FAIL(u"ReadFileSimple (Kernel).", u"PKCS#12", nResult);
    // The blob only points into pfx, so the vector has to stay alive and unchanged until the
    // import has returned.
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(pfx.size()), pfx.data()};
    // Without PKCS12_NO_PERSIST_KEY the import would leave the private key in a key container of
    // the user after the call.
    store.reset(PFXImportCertStore(&blob, lpwszPassword, PKCS12_NO_PERSIST_KEY));
    if (!store) return ENVELOPE_FAIL(u"PFXImportCertStore", u"hCertStore == NULL", LastErrorCode());
    return VELM_OK;
}

// The counterpart of DecryptMsgCMSEnvelope for a key that comes from a file. The caller opens
// fpSoftCert and keeps ownership of it; the envelope's kind decides whether the file is read as an
// SM2 certificate or as PKCS#12.
ErrorCode DecryptMsgCMSEnvelope_BySoftCert(LPCWSTR op, LPCWSTR lpwszPassword,
                                           LPCWSTR lpwszEnvelopeType, FILE* fpSoftCert,
                                           LPCSTR pszBase64, DWORD cchBase64,
                                           int fSM2EncEncodedType, Secret<BYTE>& plain)
{
    int nType = 0;
    ErrorCode nResult = GetPKCS7Type(pszBase64, static_cast<int>(cchBase64), &nType);
    if (nResult != VELM_OK) return ENVELOPE_FAIL(u"GetPKCS7Type", u"FAILED(hResult)", nResult);
    if (nType == SM2_ENVELOPED_DATA && EqualsIgnoreCaseAscii(lpwszEnvelopeType, "SM2")) {
        // The SM2 kernel takes the password as UTF-8, so a copy is made that is wiped on the way
        // out. The RSA import further down takes the UTF-16 text as it is.
        Secret<char> password;
        if ((nResult = ToUTF8(op, lpwszPassword, password)) != VELM_OK) return nResult;
        int cbPlain = 0;
        // Takes the Base64 text directly, which is why this branch has no DecodeBase64 step.
        nResult = DecryptBase64CMSEnvelopeData(fpSoftCert, password.p, pszBase64,
                                               static_cast<int>(cchBase64), fSM2EncEncodedType,
                                               &plain.p, &cbPlain);
        // Set before the test, so a plaintext left behind by a failed call is wiped too.
        plain.n = plain.p != nullptr ? static_cast<size_t>(cbPlain) + 1 : 0;
        if (nResult != VELM_OK)
            return ENVELOPE_FAIL(u"DecryptBase64CMSEnvelopeData", u"VELM_OK != nResult",
                                 KernelCode(nResult, kDecryptionFailed));
        return VELM_OK;
    }
    if (nType == RSA_ENVELOPED_DATA && EqualsIgnoreCaseAscii(lpwszEnvelopeType, "RSA")) {
        std::unique_ptr<BYTE[]> der;
        DWORD cbDER = 0;
        if ((nResult = DecodeBase64(op, pszBase64, cchBase64, der, &cbDER)) != VELM_OK)
            return nResult;
        // Holds what the PKCS#12 file contained and nothing else. The "MY" store is not offered on
        // this path, so the user's own keys are not tried.
        CertStorePtr store;
        if ((nResult = ImportSoftCert(op, fpSoftCert, lpwszPassword, store)) != VELM_OK)
            return nResult;
        DWORD cbPlain = 0;
        nResult = DecryptEnvelopeData({store.get()}, der.get(), cbDER, &plain.p, &cbPlain);
        plain.n = plain.p != nullptr ? cbPlain + 1 : 0;
        if (nResult != VELM_OK)
            return ENVELOPE_FAIL(u"DecryptEnvelopeData", u"FAILED(hResult)", nResult);
        return VELM_OK;
    }
    return ENVELOPE_FAIL(u"Check CMS envelope formate.", lpwszEnvelopeType,
                         VELM_E_INVALID_ENVELOPE_TYPE);
}

// ---- Files -------------------------------------------------------------------------------

ErrorCode CheckInputFile(LPCWSTR op, LPCWSTR lpwszPath)
{
    // The second argument is 0 for a path that will be read; CheckOutputFile passes 1 for one that
    // will be written.
    const ErrorCode nResult = IsMaliciousFilePathName(lpwszPath, 0);
    if (nResult != VELM_OK) return ENVELOPE_FAIL(u"IsMaliciousFilePathName", lpwszPath, nResult);
    return VELM_OK;
}

ErrorCode CheckOutputFile(LPCWSTR op, LPCWSTR lpwszPath)
{
    const ErrorCode nResult = IsMaliciousFilePathName(lpwszPath, 1);
    if (nResult != VELM_OK) return ENVELOPE_FAIL(u"IsMaliciousFilePathName", lpwszPath, nResult);
    return VELM_OK;
}

// Tests for existence first, so a missing source is reported with the system's last error and not
// with the verdict of the path check.
ErrorCode CheckSourceFile(LPCWSTR op, LPCWSTR lpwszSource)
{
    if (!PathFileExistsW(lpwszSource))
        return ENVELOPE_FAIL(u"PathFileExistsW", u"bRetCode == FALSE", LastErrorCode());
    return CheckInputFile(op, lpwszSource);
}

ErrorCode OpenInput(LPCWSTR op, LPCWSTR lpwszPath, FilePtr& fp)
{
    // The path verdict is passed on as it is. Other failures are folded into kOpenFailed, so the
    // page gets one code whatever kept the file from opening.
    const ErrorCode nResult = OpenForReading(lpwszPath, fp);
    if (nResult == VELM_E_MALICIOUS_PATH) return ENVELOPE_FAIL(u"_wfopen_s", lpwszPath, nResult);
    if (nResult != VELM_OK) return ENVELOPE_FAIL(u"_wfopen_s", lpwszPath, kOpenFailed);
    return VELM_OK;
}

// A name that exists by the time the file is made (a link put there after the path checks
// included) is refused as an existing output, not as a file that cannot be opened. Plaintexts
// are staged: they bear the page's name only once whole.
ErrorCode CreateOutputFile(LPCWSTR op, LPCWSTR lpwszPath, CNewOutputFile& output,
                           bool fStaged = false)
{
    constexpr ErrorCode kAlreadyExists = ConvertLastErrorPlain(ERROR_ALREADY_EXISTS);
    const ErrorCode nResult = CreateOutput(lpwszPath, output, kOutputMode, fStaged);
    if (nResult == VELM_OK) return VELM_OK;
    // The || binds tighter than the ?:, so a refused path and an existing name both keep their own
    // code. Any other result, a denied access for one, becomes kOpenFailed.
    return ENVELOPE_FAIL(
        u"_wfopen_s", lpwszPath,
        nResult == VELM_E_MALICIOUS_PATH || nResult == kAlreadyExists ? nResult : kOpenFailed);
}

// A file into an envelope file for one recipient: an SM2 one by its DER, an RSA one by its
// context.
ErrorCode EncryptFileToRecipient(LPCWSTR op, LPCWSTR lpwszEnvelopeFile, LPCWSTR lpwszSourceFile,
                                 LPCWSTR lpwszEncryptAlg, const BYTE* pbCert, DWORD cbCert,
                                 PCCERT_CONTEXT pRSARecipient, int fSM2EncEncodedType)
{
    // The null context is the switch: without one, pbCert and cbCert describe an SM2 recipient;
    // with one, they are not looked at.
    if (pRSARecipient == nullptr) {
        FilePtr source;
        ErrorCode nResult = OpenInput(op, lpwszSourceFile, source);
        if (nResult != VELM_OK) return nResult;
        // Made after the source has been opened, so a source that cannot be read leaves no output
        // behind.
        CNewOutputFile envelope;
        if ((nResult = CreateOutputFile(op, lpwszEnvelopeFile, envelope)) != VELM_OK)
            return nResult;
        nResult = EncryptFileToDerCMSEnvelope(pbCert, static_cast<int>(cbCert), source.get(),
                                              envelope.Stream(), fSM2EncEncodedType);
        if (nResult != VELM_OK)
            nResult = ENVELOPE_FAIL(u"EncryptFileToDerCMSEnvelope", u"VELM_OK != nResult",
                                    KernelCode(nResult, kEncryptionFailed));
        // Finish is called for success and failure alike, because the result tells it whether the
        // output stays or is removed again. Returning early once the file exists would skip that.
        return envelope.Finish(nResult, kEncryptionFailed);
    }
    // The algorithm is settled before the kernel is called, so a bad name creates no file.
    LPCSTR pszOID = nullptr;
    ErrorCode nResult = CheckRSAAlgorithm(op, lpwszEncryptAlg, &pszOID);
    if (nResult != VELM_OK) return nResult;
    // This kernel takes the two paths rather than streams, so no file is opened on this side for
    // RSA.
    nResult = EncryptPlaintextFiletoEnvelopeFile(lpwszSourceFile, lpwszEnvelopeFile,
                                                 {pRSARecipient}, pszOID);
    if (nResult != VELM_OK)
        return ENVELOPE_FAIL(u"EncryptPlaintextFiletoEnvelopeFile (Kernel).", u"FAILED(hResult)",
                             nResult);
    return VELM_OK;
}

ErrorCode EncryptFileCMSEnvelope(LPCWSTR op, LPCWSTR lpwszEnvelopeFile, PCCERT_CONTEXT pRecipient,
                                 LPCWSTR lpwszSourceFile, LPCWSTR lpwszEncryptAlg, int nAlgorithm,
                                 int fSM2EncEncodedType)
{
    // Turns the algorithm stored with the held certificate into the form EncryptFileToRecipient
    // expects: the DER with a null context for SM2, the context alone for RSA.
    if (nAlgorithm == CERT_ALGORITHM_SM2)
        return EncryptFileToRecipient(op, lpwszEnvelopeFile, lpwszSourceFile, lpwszEncryptAlg,
                                      pRecipient->pbCertEncoded, pRecipient->cbCertEncoded, nullptr,
                                      fSM2EncEncodedType);
    return EncryptFileToRecipient(op, lpwszEnvelopeFile, lpwszSourceFile, lpwszEncryptAlg, nullptr,
                                  0, pRecipient, fSM2EncEncodedType);
}

// Settles the recipient before any file is opened: the certificate is decoded, its kind compared
// with the page's and, for RSA, its key usage checked. A bad certificate therefore leaves no
// output.
ErrorCode EncryptFileCMSEnvelope_ByCert(LPCWSTR op, LPCWSTR lpwszEncryptAlg,
                                        LPCWSTR lpwszEnvelopeFile, LPCWSTR lpwszBase64Cert,
                                        LPCWSTR lpwszCertType, LPCWSTR lpwszSourceFile,
                                        int fSM2EncEncodedType)
{
    // The page's Base64 arrives as UTF-16, while the type check and the decoder read char text.
    Secret<char> certText;
    ErrorCode nResult = ToUTF8(op, lpwszBase64Cert, certText);
    if (nResult != VELM_OK) return nResult;
    std::unique_ptr<BYTE[]> cert;
    DWORD cbCert = 0;
    int nType = 0;
    if ((nResult = DecodePassedCertificate(op, certText.p, cert, &cbCert, &nType)) != VELM_OK)
        return nResult;
    if (nType == CERT_TYPE_SM2 && EqualsIgnoreCaseAscii(lpwszCertType, "SM2"))
        return EncryptFileToRecipient(op, lpwszEnvelopeFile, lpwszSourceFile, lpwszEncryptAlg,
                                      cert.get(), cbCert, nullptr, fSM2EncEncodedType);
    if (nType != CERT_TYPE_RSA || !EqualsIgnoreCaseAscii(lpwszCertType, "RSA"))
        return ENVELOPE_FAIL(u"Check certificate type.", lpwszCertType, VELM_E_INVALID_KEY_ALG);
    // Owns the recipient until EncryptFileToRecipient has returned, as that call only borrows it.
    CertContextPtr context;
    if ((nResult = CreateRSARecipient(op, cert.get(), cbCert, context)) != VELM_OK) return nResult;
    return EncryptFileToRecipient(op, lpwszEnvelopeFile, lpwszSourceFile, lpwszEncryptAlg, nullptr,
                                  0, context.get(), fSM2EncEncodedType);
}

// An SM2 envelope file opened with the store key of the recipient it names.
ErrorCode DecryptSM2EnvelopeFiletoPlaintextFile(LPCWSTR lpwszEnvelopeFile, int fSM2EncEncodedType,
                                                LPCWSTR lpwszPlainTextFile)
{
    constexpr LPCWSTR op = u"DecryptSM2EnvelopeFiletoPlaintextFile";
    TraceHelper tracer(op);
    // Stays open for the whole function, because the envelope's structure and later its content
    // are read from the same stream.
    FilePtr source;
    ErrorCode nResult = OpenInput(op, lpwszEnvelopeFile, source);
    if (nResult != VELM_OK) return nResult;
    CNewOutputFile plain;
    if ((nResult = CreateOutputFile(op, lpwszPlainTextFile, plain, true)) != VELM_OK)
        return nResult;
    // The steps sit in a lambda so that each may return early while its result still reaches
    // Finish. The session key is a local of the lambda, so it is wiped before the output is
    // finished.
    auto run = [&]() -> ErrorCode {
        SM2EnvelopeParts envelope;
        // The content is not handed over as one array, as it is for messages: contentNode goes on
        // to DecryptFileEnvelopeContent together with the stream.
        ErrorCode n = DecodeSM2EnvelopeFileParts(source.get(), &envelope);
        if (n != VELM_OK)
            return ENVELOPE_FAIL(u"Decode_CMSEnvelopeData", u"VELM_OK != nResult",
                                 KernelCode(n, VELM_E_INVALID_CMS_ENVELOPE));
        Secret<BYTE> key;
        if ((n = DecryptStoreSessionKey(op, envelope, fSM2EncEncodedType, key)) != VELM_OK)
            return n;
        // The same rule as in DecryptSM2Content, but here a wrong length is reported as an invalid
        // envelope and there as E_INVALIDARG.
        if (envelope.nIV != SM4_IV_SIZE)
            return ENVELOPE_FAIL(u"Check IV size", u"16 != IV size", VELM_E_INVALID_CMS_ENVELOPE);
        n = DecryptFileEnvelopeContent(envelope.iv.get(), envelope.nIV, key.p, SM4_KEY_SIZE,
                                       source.get(), envelope.contentNode.get(), plain.Stream());
        if (n != VELM_OK)
            return ENVELOPE_FAIL(u"DecryptFileEnvelopeContent", u"VELM_OK != nResult",
                                 KernelCode(n, kDecryptionFailed));
        return VELM_OK;
    };
    return plain.Finish(run(), kDecryptionFailed);
}

// The page's type name alone picks the path here; the file's kind is not detected first as it is
// for messages. An RSA envelope announced as "SM2" therefore fails only while it is being decoded.
ErrorCode DecryptFileCMSEnvelope(LPCWSTR op, LPCWSTR lpwszPlainTextFile, LPCWSTR lpwszEnvelopeType,
                                 LPCWSTR lpwszEnvelopeFile, int fSM2EncEncodedType)
{
    if (EqualsIgnoreCaseAscii(lpwszEnvelopeType, "SM2")) {
        const ErrorCode nResult = DecryptSM2EnvelopeFiletoPlaintextFile(
            lpwszEnvelopeFile, fSM2EncEncodedType, lpwszPlainTextFile);
        // The inner function has traced the failure under its own name; this second trace ties it
        // to the page's operation.
        if (nResult != VELM_OK)
            return ENVELOPE_FAIL(u"DecryptSM2EnvelopeFiletoPlaintextFile.", u"FAILED(hResult)",
                                 nResult);
        return VELM_OK;
    }
    // An unknown type gives E_INVALIDARG here, where the message path answers
    // VELM_E_INVALID_ENVELOPE_TYPE.
    if (!EqualsIgnoreCaseAscii(lpwszEnvelopeType, "RSA"))
        return ENVELOPE_FAIL(u"Check(lpwEnvelopeType)", lpwszEnvelopeType, E_INVALIDARG);
    CertStorePtr store(OpenUserMyStore());
    // Without the store there is no key, so the call ends before the kernel is given the output
    // path.
    if (!store) return ENVELOPE_FAIL(u"CertOpenStore", u"hCertStore == NULL", LastErrorCode());
    const ErrorCode nResult =
        DecryptEnvelopeFiletoPlaintextFile(lpwszPlainTextFile, {store.get()}, lpwszEnvelopeFile);
    if (nResult != VELM_OK)
        return ENVELOPE_FAIL(u"DecryptEnvelopeFiletoPlaintextFile.", u"FAILED(hResult)", nResult);
    return VELM_OK;
}

ErrorCode DecryptFileCMSEnvelope_BySoftCert(LPCWSTR op, LPCWSTR lpwszEnvelopeFile,
                                            LPCWSTR lpwszPlainTextFile, LPCWSTR lpwszSoftCertFile,
                                            LPCWSTR lpwszPassword, LPCWSTR lpwszEnvelopeType,
                                            int fSM2EncEncodedType)
{
    // Opened first for both kinds, so a soft certificate that cannot be read ends the call before
    // an output is created.
    FilePtr softCert;
    ErrorCode nResult = OpenInput(op, lpwszSoftCertFile, softCert);
    if (nResult != VELM_OK) return nResult;
    if (EqualsIgnoreCaseAscii(lpwszEnvelopeType, "SM2")) {
        FilePtr source;
        // The envelope is opened before the plaintext file is made, for the same reason.
        if ((nResult = OpenInput(op, lpwszEnvelopeFile, source)) != VELM_OK) return nResult;
        CNewOutputFile plain;
        if ((nResult = CreateOutputFile(op, lpwszPlainTextFile, plain, true)) != VELM_OK)
            return nResult;
        Secret<char> password;
        // A failed conversion must not return from here: the output already exists, so the result
        // has to travel through Finish to have it removed.
        if ((nResult = ToUTF8(op, lpwszPassword, password)) == VELM_OK) {
            nResult = DecryptDerCMSEnvelopeFile(password.p, plain.Stream(), source.get(),
                                                softCert.get(), fSM2EncEncodedType);
            if (nResult != VELM_OK)
                nResult = ENVELOPE_FAIL(u"DecryptDerCMSEnvelopeFile", u"VELM_OK != nResult",
                                        KernelCode(nResult, kDecryptionFailed));
        }
        return plain.Finish(nResult, kDecryptionFailed);
    }
    if (!EqualsIgnoreCaseAscii(lpwszEnvelopeType, "RSA"))
        return ENVELOPE_FAIL(u"Check(lpwEnvelopeType)", lpwszEnvelopeType, E_INVALIDARG);
    CertStorePtr store;
    // The import comes before the decryption is started, so a wrong password leaves the plaintext
    // path untouched.
    if ((nResult = ImportSoftCert(op, softCert.get(), lpwszPassword, store)) != VELM_OK)
        return nResult;
    nResult =
        DecryptEnvelopeFiletoPlaintextFile(lpwszPlainTextFile, {store.get()}, lpwszEnvelopeFile);
    if (nResult != VELM_OK)
        return ENVELOPE_FAIL(u"DecryptEnvelopeFiletoPlaintextFile (Kernel).", u"FAILED(hResult)",
                             nResult);
    return VELM_OK;
}

// ---- The page's side -----------------------------------------------------------------------

// Runs an operation with a text result: the out string is always made, the answer on success
// and the empty text otherwise.
template <typename Body> ErrorCode RunText(LPCWSTR op, BSTR* pbstrResult, Body body)
{
    // With nowhere to put the answer the body is not run at all, so a null pointer costs no
    // decryption and creates nothing.
    if (pbstrResult == nullptr) return E_POINTER;
    *pbstrResult = nullptr;
    // The answer of a decrypting operation is the plaintext, so it is held in a Secret and wiped
    // on return. The BSTR made from it is the copy that remains, and it belongs to the caller.
    Secret<WCHAR> text;
    DWORD cchText = 0;
    ErrorCode nResult = body(text, cchText);
    *pbstrResult = SysAllocStringLen(nResult == VELM_OK ? text.p : u"",
                                     nResult == VELM_OK ? static_cast<UINT>(cchText) : 0);
    // A missing string counts as an error only if the operation itself went well; otherwise the
    // operation's own code is the one to keep.
    if (*pbstrResult == nullptr && nResult == VELM_OK)
        nResult = ENVELOPE_FAIL(u"SysAllocStringLen", u"New Memory", E_OUTOFMEMORY);
    return nResult;
}

// The counterpart of RunText for operations that answer with a flag. The flag is false before the
// body starts, so the body's early returns need not touch it.
template <typename Body> ErrorCode RunFlag(VARIANT_BOOL* pbResult, Body body)
{
    if (pbResult == nullptr) return E_POINTER;
    *pbResult = VARIANT_FALSE;
    const ErrorCode nResult = body();
    if (nResult == VELM_OK) *pbResult = VARIANT_TRUE;
    return nResult;
}

// Widens the Base64 of an envelope for the page. It takes a NUL-terminated string, which the
// callers get from c_str().
ErrorCode TextOf(LPCWSTR op, LPCSTR pszUTF8, Secret<WCHAR>& text, DWORD& cchText)
{
    const ErrorCode nResult = UTF8ToUTF16(pszUTF8, &text.p, &cchText);
    text.n = text.p != nullptr ? cchText : 0;
    if (nResult != VELM_OK) return ENVELOPE_FAIL(u"UTF8ToUTF16", u"FAILED(hResult)", nResult);
    return VELM_OK;
}

// The message text of a plaintext: its UTF-8 bytes up to the first zero byte, refused when they
// are no UTF-8.
ErrorCode MessageTextOf(LPCWSTR op, const Secret<BYTE>& plain, Secret<WCHAR>& text, DWORD& cchText)
{
    // Covers a decryptor that reports success without an array. It also guards the subtraction
    // below: where p is set, n has been set to the length plus one, so n - 1 cannot wrap.
    if (plain.p == nullptr)
        return ENVELOPE_FAIL(u"New memory", u"!lpMessageSourceData", E_OUTOFMEMORY);
    TraceLengthW(op, u"plaintext length", plain.n - 1);
    // No length is passed, so the text ends at the first zero byte. The bytes 41 42 00 43 give
    // "AB", although the length traced above is 4.
    const ErrorCode nResult = PlaintextToText(reinterpret_cast<LPCSTR>(plain.p), &text.p, &cchText);
    text.n = text.p != nullptr ? cchText : 0;
    if (nResult != VELM_OK)
        return ENVELOPE_FAIL(u"UTF8ToUTF16", u"Plaintext is no UTF-8 text", nResult);
    return VELM_OK;
}

// Shared by the plain and the Ex operation, which differ in the name they trace and in
// fSM2EncEncodedType. The recipient is borrowed from the agent for the length of the call.
ErrorCode EncryptMsgOperation(LPCWSTR op, BSTR bstrMessage, BSTR bstrEncryptAlg,
                              PCCERT_CONTEXT pRecipient, int nAlgorithm, int fSM2EncEncodedType,
                              BSTR* pbstrResult)
{
    TraceHelper tracer(op);
    return RunText(op, pbstrResult, [&](Secret<WCHAR>& text, DWORD& cchText) -> ErrorCode {
        if (IsEmpty(bstrMessage))
            return ENVELOPE_FAIL(u"Invalid parameter.", u"Empty message", E_INVALIDARG);
        // The agent holds no encryption certificate until SelectEncryptCertificate has succeeded,
        // so this is the answer to a page that skipped or failed that step.
        if (pRecipient == nullptr)
            return ENVELOPE_FAIL(u"No certificate is ready.", u"NULL == m_pEncryptCertContext",
                                 VELM_E_CERT_NOT_READY);
        TraceLengthW(op, u"message length", std::char_traits<WCHAR>::length(bstrMessage));
        // The name may be missing: an SM2 recipient needs none, and for an RSA one
        // CheckRSAAlgorithm refuses it later. The test keeps a null out of the trace.
        if (bstrEncryptAlg != nullptr) TRACE_OK_W(op, bstrEncryptAlg);
        Secret<char> message;
        ErrorCode nResult = ToUTF8(op, bstrMessage, message);
        if (nResult != VELM_OK) return nResult;
        std::string base64;
        // message.n leaves out the terminating zero, so the envelope holds exactly the bytes of
        // the text.
        nResult = EncryptMsgCMSEnvelope(
            op, bstrEncryptAlg, base64, reinterpret_cast<const BYTE*>(message.p),
            static_cast<DWORD>(message.n), pRecipient, nAlgorithm, fSM2EncEncodedType);
        if (nResult != VELM_OK) return nResult;
        return TextOf(op, base64.c_str(), text, cchText);
    });
}

ErrorCode EncryptMsgByCertOperation(LPCWSTR op, BSTR bstrBase64Cert, BSTR bstrCertType,
                                    BSTR bstrMessage, BSTR bstrEncryptAlg, int fSM2EncEncodedType,
                                    BSTR* pbstrResult)
{
    TraceHelper tracer(op);
    return RunText(op, pbstrResult, [&](Secret<WCHAR>& text, DWORD& cchText) -> ErrorCode {
        // The algorithm's name is left out of this test because an SM2 certificate does without
        // it.
        if (IsEmpty(bstrBase64Cert) || IsEmpty(bstrCertType) || IsEmpty(bstrMessage))
            return ENVELOPE_FAIL(u"Check parameter", u"Empty argument", E_INVALIDARG);
        TRACE_OK_W(op, bstrBase64Cert);
        TRACE_OK_W(op, bstrCertType);
        TraceLengthW(op, u"message length", std::char_traits<WCHAR>::length(bstrMessage));
        if (bstrEncryptAlg != nullptr) TRACE_OK_W(op, bstrEncryptAlg);
        // Two separate Secrets, so if the second conversion fails the first text is still wiped
        // and freed.
        Secret<char> cert, message;
        ErrorCode nResult = ToUTF8(op, bstrBase64Cert, cert);
        if (nResult == VELM_OK) nResult = ToUTF8(op, bstrMessage, message);
        if (nResult != VELM_OK) return nResult;
        std::string base64;
        nResult = EncryptMsgCMSEnvelope_ByCert(
            op, reinterpret_cast<const BYTE*>(message.p), bstrEncryptAlg, cert.p, bstrCertType,
            static_cast<DWORD>(message.n), fSM2EncEncodedType, base64);
        if (nResult != VELM_OK) return nResult;
        return TextOf(op, base64.c_str(), text, cchText);
    });
}

// Needs no earlier selection: the key is looked for in the user's store and not taken from the
// certificate the agent holds.
ErrorCode DecryptMsgOperation(LPCWSTR op, BSTR bstrEnvelope, BSTR bstrEnvelopeType,
                              int fSM2EncEncodedType, BSTR* pbstrResult)
{
    TraceHelper tracer(op);
    return RunText(op, pbstrResult, [&](Secret<WCHAR>& text, DWORD& cchText) -> ErrorCode {
        if (IsEmpty(bstrEnvelope) || IsEmpty(bstrEnvelopeType))
            return ENVELOPE_FAIL(u"Check parameter", u"Empty argument", E_INVALIDARG);
        TRACE_OK_W(op, bstrEnvelope);
        TRACE_OK_W(op, bstrEnvelopeType);
        Secret<char> envelope;
        ErrorCode nResult = ToUTF8(op, bstrEnvelope, envelope);
        if (nResult != VELM_OK) return nResult;
        // Declared in the body, so the UTF-8 plaintext is wiped as soon as its UTF-16 text has
        // been made.
        Secret<BYTE> plain;
        nResult = DecryptMsgCMSEnvelope(op, plain, envelope.p, static_cast<DWORD>(envelope.n),
                                        bstrEnvelopeType, fSM2EncEncodedType);
        if (nResult != VELM_OK) return nResult;
        return MessageTextOf(op, plain, text, cchText);
    });
}

ErrorCode DecryptMsgBySoftCertOperation(LPCWSTR op, BSTR bstrSoftCertFileName,
                                        BSTR bstrSoftCertPassword, BSTR bstrEnvelope,
                                        BSTR bstrEnvelopeType, int fSM2EncEncodedType,
                                        BSTR* pbstrResult)
{
    TraceHelper tracer(op);
    return RunText(op, pbstrResult, [&](Secret<WCHAR>& text, DWORD& cchText) -> ErrorCode {
        if (IsEmpty(bstrSoftCertFileName) || IsEmpty(bstrSoftCertPassword) ||
            IsEmpty(bstrEnvelope) || IsEmpty(bstrEnvelopeType))
            return ENVELOPE_FAIL(u"Check parameter", u"Empty argument", E_INVALIDARG);
        // The file name, the envelope and its type are traced; the password is left out on purpose
        // and has to stay out.
        TRACE_OK_W(op, bstrSoftCertFileName);
        TRACE_OK_W(op, bstrEnvelope);
        TRACE_OK_W(op, bstrEnvelopeType);
        // The path is judged before it is opened, so a refused name is not touched.
        ErrorCode nResult = CheckInputFile(op, bstrSoftCertFileName);
        if (nResult != VELM_OK) return nResult;
        FilePtr softCert;
        if ((nResult = OpenInput(op, bstrSoftCertFileName, softCert)) != VELM_OK) return nResult;
        Secret<char> envelope;
        if ((nResult = ToUTF8(op, bstrEnvelope, envelope)) != VELM_OK) return nResult;
        Secret<BYTE> plain;
        nResult = DecryptMsgCMSEnvelope_BySoftCert(
            op, bstrSoftCertPassword, bstrEnvelopeType, softCert.get(), envelope.p,
            static_cast<DWORD>(envelope.n), fSM2EncEncodedType, plain);
        if (nResult != VELM_OK) return nResult;
        return MessageTextOf(op, plain, text, cchText);
    });
}

ErrorCode EncryptFileOperation(LPCWSTR op, BSTR bstrSourceFile, BSTR bstrEncryptAlg,
                               BSTR bstrEncryptedFile, PCCERT_CONTEXT pRecipient, int nAlgorithm,
                               int fSM2EncEncodedType, VARIANT_BOOL* pbResult)
{
    TraceHelper tracer(op);
    return RunFlag(pbResult, [&]() -> ErrorCode {
        if (IsEmpty(bstrSourceFile))
            return ENVELOPE_FAIL(u"Check parameter(1).", u"Empty source", E_INVALIDARG);
        if (IsEmpty(bstrEncryptedFile))
            return ENVELOPE_FAIL(u"Check parameter(3).", u"Empty envelope path", E_INVALIDARG);
        TRACE_OK_W(op, bstrSourceFile);
        if (bstrEncryptAlg != nullptr) TRACE_OK_W(op, bstrEncryptAlg);
        TRACE_OK_W(op, bstrEncryptedFile);
        // Comes after the argument checks but before the path checks, so without a certificate the
        // file system is not consulted.
        if (pRecipient == nullptr)
            return ENVELOPE_FAIL(u"Establish certificate preparedness.",
                                 u"NULL == m_pEncryptCertContext", VELM_E_CERT_NOT_READY);
        // Both paths are judged before either file is opened. When both are bad, the source's code
        // is the one returned.
        ErrorCode nResult = CheckSourceFile(op, bstrSourceFile);
        if (nResult == VELM_OK) nResult = CheckOutputFile(op, bstrEncryptedFile);
        if (nResult != VELM_OK) return nResult;
        return EncryptFileCMSEnvelope(op, bstrEncryptedFile, pRecipient, bstrSourceFile,
                                      bstrEncryptAlg, nAlgorithm, fSM2EncEncodedType);
    });
}

ErrorCode EncryptFileByCertOperation(LPCWSTR op, BSTR bstrBase64Cert, BSTR bstrCertType,
                                     BSTR bstrSourceFile, BSTR bstrEncryptAlg,
                                     BSTR bstrEncryptedFile, int fSM2EncEncodedType,
                                     VARIANT_BOOL* pbResult)
{
    TraceHelper tracer(op);
    return RunFlag(pbResult, [&]() -> ErrorCode {
        // The algorithm's name is required here even for an SM2 certificate, unlike in
        // EncryptFileOperation and EncryptMsgByCertOperation, which leave the matter to the RSA
        // path.
        if (IsEmpty(bstrBase64Cert) || IsEmpty(bstrCertType) || IsEmpty(bstrSourceFile) ||
            IsEmpty(bstrEncryptAlg) || IsEmpty(bstrEncryptedFile))
            return ENVELOPE_FAIL(u"Check parameter", u"Empty argument", E_INVALIDARG);
        for (BSTR bstr :
             {bstrBase64Cert, bstrCertType, bstrSourceFile, bstrEncryptAlg, bstrEncryptedFile})
            TRACE_OK_W(op, bstr);
        ErrorCode nResult = CheckSourceFile(op, bstrSourceFile);
        if (nResult == VELM_OK) nResult = CheckOutputFile(op, bstrEncryptedFile);
        if (nResult != VELM_OK) return nResult;
        return EncryptFileCMSEnvelope_ByCert(op, bstrEncryptAlg, bstrEncryptedFile, bstrBase64Cert,
                                             bstrCertType, bstrSourceFile, fSM2EncEncodedType);
    });
}

ErrorCode DecryptFileOperation(LPCWSTR op, BSTR bstrEncryptedFile, BSTR bstrEnvelopeType,
                               BSTR bstrPlainTextFile, int fSM2EncEncodedType,
                               VARIANT_BOOL* pbResult)
{
    TraceHelper tracer(op);
    return RunFlag(pbResult, [&]() -> ErrorCode {
        if (IsEmpty(bstrEncryptedFile) || IsEmpty(bstrEnvelopeType) || IsEmpty(bstrPlainTextFile))
            return ENVELOPE_FAIL(u"Check parameter", u"Empty argument", E_INVALIDARG);
        for (BSTR bstr : {bstrEncryptedFile, bstrEnvelopeType, bstrPlainTextFile})
            TRACE_OK_W(op, bstr);
        // Encryption tests its source with PathFileExistsW first; here the envelope's path gets
        // the path check alone.
        ErrorCode nResult = CheckInputFile(op, bstrEncryptedFile);
        if (nResult == VELM_OK) nResult = CheckOutputFile(op, bstrPlainTextFile);
        if (nResult != VELM_OK) return nResult;
        return DecryptFileCMSEnvelope(op, bstrPlainTextFile, bstrEnvelopeType, bstrEncryptedFile,
                                      fSM2EncEncodedType);
    });
}

ErrorCode DecryptFileBySoftCertOperation(LPCWSTR op, BSTR bstrSoftCertFileName,
                                         BSTR bstrSoftCertPassword, BSTR bstrEncryptedFile,
                                         BSTR bstrEnvelopeType, BSTR bstrPlainTextFile,
                                         int fSM2EncEncodedType, VARIANT_BOOL* pbResult)
{
    TraceHelper tracer(op);
    return RunFlag(pbResult, [&]() -> ErrorCode {
        if (IsEmpty(bstrSoftCertFileName) || IsEmpty(bstrSoftCertPassword) ||
            IsEmpty(bstrEncryptedFile) || IsEmpty(bstrEnvelopeType) || IsEmpty(bstrPlainTextFile))
            return ENVELOPE_FAIL(u"Check parameter", u"Empty argument", E_INVALIDARG);
        // The list leaves out bstrSoftCertPassword, so a new argument should be added to it only
        // if it may appear in the trace.
        for (BSTR bstr :
             {bstrSoftCertFileName, bstrEncryptedFile, bstrEnvelopeType, bstrPlainTextFile})
            TRACE_OK_W(op, bstr);
        // The three checks run until one fails, in the order soft certificate, envelope,
        // plaintext, and that first failure is what the page sees.
        ErrorCode nResult = CheckInputFile(op, bstrSoftCertFileName);
        if (nResult == VELM_OK) nResult = CheckInputFile(op, bstrEncryptedFile);
        if (nResult == VELM_OK) nResult = CheckOutputFile(op, bstrPlainTextFile);
        if (nResult != VELM_OK) return nResult;
        return DecryptFileCMSEnvelope_BySoftCert(op, bstrEncryptedFile, bstrPlainTextFile,
                                                 bstrSoftCertFileName, bstrSoftCertPassword,
                                                 bstrEnvelopeType, fSM2EncEncodedType);
    });
}

} // namespace

// Lends the held certificate to the operation without adding a reference, so nothing may release
// it before the call returns. The raw form given here is the one DecryptMsgCMSEnvelope expects.
ErrorCode CCryptoAgent::EncryptMsgCMSEnvelope(BSTR bstrMessage, BSTR bstrEncryptAlg,
                                              BSTR* pbstrResult)
{
    return m_hrLastError = EncryptMsgOperation(
               u"CCryptoAgent::EncryptMsgCMSEnvelope", bstrMessage, bstrEncryptAlg,
               m_pEncryptCertContext, m_nEncryptCertAlgorithm, SM2_ENC_ENCODED_RAW, pbstrResult);
}

// The same routine with the session key stored as DER, to be opened by DecryptMsgCMSEnvelopeEx.
ErrorCode CCryptoAgent::EncryptMsgCMSEnvelopeEx(BSTR bstrMessage, BSTR bstrEncryptAlg,
                                                BSTR* pbstrResult)
{
    return m_hrLastError = EncryptMsgOperation(
               u"CCryptoAgent::EncryptMsgCMSEnvelopeEx", bstrMessage, bstrEncryptAlg,
               m_pEncryptCertContext, m_nEncryptCertAlgorithm, SM2_ENC_ENCODED_DER, pbstrResult);
}

// The recipient comes from the argument, so the held certificate is neither needed nor changed.
ErrorCode CCryptoAgent::EncryptMsgCMSEnvelope_ByCert(BSTR bstrBase64CertContent, BSTR bstrCertType,
                                                     BSTR bstrMessage, BSTR bstrEncryptAlg,
                                                     BSTR* pbstrResult)
{
    return m_hrLastError = EncryptMsgByCertOperation(
               u"CCryptoAgent::EncryptMsgCMSEnvelope_ByCert", bstrBase64CertContent, bstrCertType,
               bstrMessage, bstrEncryptAlg, SM2_ENC_ENCODED_RAW, pbstrResult);
}

ErrorCode CCryptoAgent::EncryptMsgCMSEnvelopeEx_ByCert(BSTR bstrBase64CertContent,
                                                       BSTR bstrCertType, BSTR bstrMessage,
                                                       BSTR bstrEncryptAlg, BSTR* pbstrResult)
{
    return m_hrLastError = EncryptMsgByCertOperation(
               u"CCryptoAgent::EncryptMsgCMSEnvelopeEx_ByCert", bstrBase64CertContent, bstrCertType,
               bstrMessage, bstrEncryptAlg, SM2_ENC_ENCODED_DER, pbstrResult);
}

// The form is passed in by the operation and not read from the page's arguments, so the page has
// to call the decryptor that matches the way the envelope was made.
ErrorCode CCryptoAgent::DecryptMsgCMSEnvelope(BSTR bstrEnvelope, BSTR bstrEnvelopeType,
                                              BSTR* pbstrResult)
{
    return m_hrLastError = DecryptMsgOperation(u"CCryptoAgent::DecryptMsgCMSEnvelope", bstrEnvelope,
                                               bstrEnvelopeType, SM2_ENC_ENCODED_RAW, pbstrResult);
}

ErrorCode CCryptoAgent::DecryptMsgCMSEnvelopeEx(BSTR bstrEnvelope, BSTR bstrEnvelopeType,
                                                BSTR* pbstrResult)
{
    return m_hrLastError =
               DecryptMsgOperation(u"CCryptoAgent::DecryptMsgCMSEnvelopeEx", bstrEnvelope,
                                   bstrEnvelopeType, SM2_ENC_ENCODED_DER, pbstrResult);
}

// The key comes from the named file alone, for one call; nothing of it is kept in the agent.
ErrorCode CCryptoAgent::DecryptMsgCMSEnvelope_BySoftCert(BSTR bstrSoftCertFileName,
                                                         BSTR bstrSoftCertPassword,
                                                         BSTR bstrEnvelope, BSTR bstrEnvelopeType,
                                                         BSTR* pbstrResult)
{
    return m_hrLastError = DecryptMsgBySoftCertOperation(
               u"CCryptoAgent::DecryptMsgCMSEnvelope_BySoftCert", bstrSoftCertFileName,
               bstrSoftCertPassword, bstrEnvelope, bstrEnvelopeType, SM2_ENC_ENCODED_RAW,
               pbstrResult);
}

ErrorCode CCryptoAgent::DecryptMsgCMSEnvelopeEx_BySoftCert(BSTR bstrSoftCertFileName,
                                                           BSTR bstrSoftCertPassword,
                                                           BSTR bstrEnvelope, BSTR bstrEnvelopeType,
                                                           BSTR* pbstrResult)
{
    return m_hrLastError = DecryptMsgBySoftCertOperation(
               u"CCryptoAgent::DecryptMsgCMSEnvelopeEx_BySoftCert", bstrSoftCertFileName,
               bstrSoftCertPassword, bstrEnvelope, bstrEnvelopeType, SM2_ENC_ENCODED_DER,
               pbstrResult);
}

// Uses the certificate of SelectEncryptCertificate with the algorithm stored beside it. The two
// are set together, so they describe the same choice.
ErrorCode CCryptoAgent::EncryptFileCMSEnvelope(BSTR bstrSourceFile, BSTR bstrEncryptAlg,
                                               BSTR bstrEncryptedFile, VARIANT_BOOL* pbResult)
{
    return m_hrLastError =
               EncryptFileOperation(u"CCryptoAgent::EncryptFileCMSEnvelope", bstrSourceFile,
                                    bstrEncryptAlg, bstrEncryptedFile, m_pEncryptCertContext,
                                    m_nEncryptCertAlgorithm, SM2_ENC_ENCODED_RAW, pbResult);
}

ErrorCode CCryptoAgent::EncryptFileCMSEnvelopeEx(BSTR bstrSourceFile, BSTR bstrEncryptAlg,
                                                 BSTR bstrEncryptedFile, VARIANT_BOOL* pbResult)
{
    return m_hrLastError =
               EncryptFileOperation(u"CCryptoAgent::EncryptFileCMSEnvelopeEx", bstrSourceFile,
                                    bstrEncryptAlg, bstrEncryptedFile, m_pEncryptCertContext,
                                    m_nEncryptCertAlgorithm, SM2_ENC_ENCODED_DER, pbResult);
}

// Works without any selection, as the certificate travels with the call.
ErrorCode CCryptoAgent::EncryptFileCMSEnvelope_ByCert(BSTR bstrBase64CertContent, BSTR bstrCertType,
                                                      BSTR bstrSourceFile, BSTR bstrEncryptAlg,
                                                      BSTR bstrEncryptedFile,
                                                      VARIANT_BOOL* pbResult)
{
    return m_hrLastError = EncryptFileByCertOperation(
               u"CCryptoAgent::EncryptFileCMSEnvelope_ByCert", bstrBase64CertContent, bstrCertType,
               bstrSourceFile, bstrEncryptAlg, bstrEncryptedFile, SM2_ENC_ENCODED_RAW, pbResult);
}

ErrorCode CCryptoAgent::EncryptFileCMSEnvelopeEx_ByCert(BSTR bstrBase64CertContent,
                                                        BSTR bstrCertType, BSTR bstrSourceFile,
                                                        BSTR bstrEncryptAlg, BSTR bstrEncryptedFile,
                                                        VARIANT_BOOL* pbResult)
{
    return m_hrLastError = EncryptFileByCertOperation(
               u"CCryptoAgent::EncryptFileCMSEnvelopeEx_ByCert", bstrBase64CertContent,
               bstrCertType, bstrSourceFile, bstrEncryptAlg, bstrEncryptedFile, SM2_ENC_ENCODED_DER,
               pbResult);
}

// Expects the raw form that EncryptFileCMSEnvelope and its _ByCert sibling store.
ErrorCode CCryptoAgent::DecryptFileCMSEnvelope(BSTR bstrEncryptedFile, BSTR bstrEnvelopeType,
                                               BSTR bstrPlainTextFile, VARIANT_BOOL* pbResult)
{
    return m_hrLastError = DecryptFileOperation(u"CCryptoAgent::DecryptFileCMSEnvelope",
                                                bstrEncryptedFile, bstrEnvelopeType,
                                                bstrPlainTextFile, SM2_ENC_ENCODED_RAW, pbResult);
}

// Expects the DER form of the Ex file operations. For an RSA envelope the form is not consulted,
// and the call does the same as the plain one.
ErrorCode CCryptoAgent::DecryptFileCMSEnvelopeEx(BSTR bstrEncryptedFile, BSTR bstrEnvelopeType,
                                                 BSTR bstrPlainTextFile, VARIANT_BOOL* pbResult)
{
    return m_hrLastError = DecryptFileOperation(u"CCryptoAgent::DecryptFileCMSEnvelopeEx",
                                                bstrEncryptedFile, bstrEnvelopeType,
                                                bstrPlainTextFile, SM2_ENC_ENCODED_DER, pbResult);
}

// The operation takes the envelope before its type and the plaintext path last. All of them are
// BSTRs, so the compiler would not notice two arguments swapped.
ErrorCode CCryptoAgent::DecryptFileCMSEnvelope_BySoftCert(
    BSTR bstrSoftCertFileName, BSTR bstrSoftCertPassword, BSTR bstrEncryptedFile,
    BSTR bstrEnvelopeType, BSTR bstrPlainTextFile, VARIANT_BOOL* pbResult)
{
    return m_hrLastError = DecryptFileBySoftCertOperation(
               u"CCryptoAgent::DecryptFileCMSEnvelope_BySoftCert", bstrSoftCertFileName,
               bstrSoftCertPassword, bstrEncryptedFile, bstrEnvelopeType, bstrPlainTextFile,
               SM2_ENC_ENCODED_RAW, pbResult);
}

// Differs from the operation above in the traced name and the DER form; a change to the shared
// steps belongs in DecryptFileBySoftCertOperation, where both pick it up.
ErrorCode CCryptoAgent::DecryptFileCMSEnvelopeEx_BySoftCert(
    BSTR bstrSoftCertFileName, BSTR bstrSoftCertPassword, BSTR bstrEncryptedFile,
    BSTR bstrEnvelopeType, BSTR bstrPlainTextFile, VARIANT_BOOL* pbResult)
{
    return m_hrLastError = DecryptFileBySoftCertOperation(
               u"CCryptoAgent::DecryptFileCMSEnvelopeEx_BySoftCert", bstrSoftCertFileName,
               bstrSoftCertPassword, bstrEncryptedFile, bstrEnvelopeType, bstrPlainTextFile,
               SM2_ENC_ENCODED_DER, pbResult);
}

} // namespace quessa
