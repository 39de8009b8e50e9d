// The symmetric-key operations of the agent: key text for 3DES or SM4 and whole-file encryption
// with it. The key text is the IV followed by the key, in hexadecimal; the encrypted file is
// the bare ciphertext. The key is wiped after use and traced by its length only.
#include "agent/CryptoAgent.h"
#include "platform/core/LastError.h"
#include "platform/core/WinFile.h"
#include "platform/crypt/WinCrypt.h"
#include "platform/oleaut/OleAuto.h"
#include "platform/shell/Shell.h"
#include "sdk/access/AccessTrace.h"
#include "sdk/access/CertificateQuery.h"
#include "sdk/access/ContainerCertificate.h"
#include "sdk/access/CryptoAPIEnvelope.h"
#include "sdk/access/PathSecurity.h"
#include "sdk/codec/Base64Utility.h"
#include "sdk/codec/DataEncryption.h"
#include "sdk/codec/Misc.h"
#include "sdk/codec/RSADataEncryption.h"
#include "sdk/codec/TraceHelper.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <string>
#include <unistd.h>

#define AGENT_FAIL(step, reason, code)                                                             \
    TraceFailure(u"CryptoAgent", __LINE__, kFunction, step, reason, code)

namespace {

constexpr size_t kKeyMaterialSize = 32;
constexpr size_t kKeyTextChars = 2 * kKeyMaterialSize;
constexpr long kMaxSymFileSize = 524288000;
constexpr ErrorCode kOpenFailed = ConvertLastErrorPlain(110);     // ERROR_OPEN_FAILED
constexpr ErrorCode kInternalError = ConvertLastErrorPlain(1359); // ERROR_INTERNAL_ERROR

bool IsEmpty(LPCWSTR lpwszText)
{
    return lpwszText == nullptr || *lpwszText == 0;
}

struct SymAlgorithm {
    int nNID;
    int nIVSize;
    int nKeySize;
};

// The cipher of an algorithm name, with the split of the 32 bytes into IV and key.
const SymAlgorithm* FindSymAlgorithm(LPCWSTR lpwszName)
{
    static constexpr SymAlgorithm kDES3{NID_des_ede3_cbc, 8, 24};
    static constexpr SymAlgorithm kSM4{SMNID_SM4_CBC, 16, 16};
    if (EqualsIgnoreCaseAscii(lpwszName, "3DES")) return &kDES3;
    if (EqualsIgnoreCaseAscii(lpwszName, "SM4")) return &kSM4;
    return nullptr;
}

struct FileCloser {
    void operator()(FILE* fp) const { std::fclose(fp); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Key bytes handed out by the codecs as new[] arrays: wiped before they are freed.
struct KeyDeleter {
    size_t cb;
    void operator()(BYTE* pb) const
    {
        OPENSSL_cleanse(pb, cb);
        delete[] pb;
    }
};
using KeyPtr = std::unique_ptr<BYTE[], KeyDeleter>;

FILE* OpenForReading(LPCWSTR lpwszPath)
{
    std::string path;
    if (!PathToUtf8(lpwszPath, path)) return nullptr;
    return std::fopen(path.c_str(), "rb");
}

// The output is created here and never an existing file or a link, so removing it on failure
// can only ever remove what this call wrote.
FILE* CreateForWriting(LPCWSTR lpwszPath)
{
    std::string path;
    if (!PathToUtf8(lpwszPath, path)) return nullptr;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    FILE* fp = ::fdopen(fd, "wb");
    if (fp == nullptr) ::close(fd);
    return fp;
}

// Removes the output file unless the operation kept it.
class CCreatedOutput {
public:
    explicit CCreatedOutput(LPCWSTR lpwszPath) : m_lpwszPath(lpwszPath) {}
    ~CCreatedOutput()
    {
        m_fp.reset();
        if (m_fCreated && !m_fKeep) DeleteFileW(m_lpwszPath);
    }
    CCreatedOutput(const CCreatedOutput&) = delete;
    CCreatedOutput& operator=(const CCreatedOutput&) = delete;

    bool Create()
    {
        m_fp.reset(CreateForWriting(m_lpwszPath));
        m_fCreated = m_fp != nullptr;
        return m_fCreated;
    }
    FILE* Get() const { return m_fp.get(); }
    // Closes the file; it stays only when the operation succeeded and everything reached it.
    ErrorCode Finish(ErrorCode nResult, ErrorCode nWriteFailed)
    {
        if (std::fclose(m_fp.release()) != 0 && nResult == VELM_OK) nResult = nWriteFailed;
        m_fKeep = nResult == VELM_OK;
        return nResult;
    }

private:
    LPCWSTR m_lpwszPath;
    FilePtr m_fp;
    bool m_fCreated = false;
    bool m_fKeep = false;
};

// A codec result as the agent's code: -1 and the cipher's own system number become nFailed.
ErrorCode ConvertSymFileResult(ErrorCode nResult, ErrorCode nFailed)
{
    if (nResult == -1) return nFailed;
    return ConvertLastError(static_cast<DWORD>(nResult));
}

// The files of a symmetric operation are checked and opened, the key text decoded, and the
// cipher run; a failure after the output exists removes it.
ErrorCode SymFileOperation(LPCWSTR kFunction, bool fEncrypt, BSTR bstrInputFile,
                           BSTR bstrSymEncAlgorithm, BSTR bstrHexSymKey, BSTR bstrOutputFile)
{
    if (IsEmpty(bstrInputFile) || IsEmpty(bstrSymEncAlgorithm) || bstrHexSymKey == nullptr ||
        std::char_traits<char16_t>::length(bstrHexSymKey) != kKeyTextChars ||
        IsEmpty(bstrOutputFile))
        return AGENT_FAIL(u"Check parameters", u"Invalid argument", E_INVALIDARG);
    TRACE_OK_W(kFunction, bstrInputFile);
    TRACE_OK_W(kFunction, bstrOutputFile);
    TRACE_OK_W(kFunction, bstrSymEncAlgorithm);
    TraceLengthW(kFunction, u"Key text length", kKeyTextChars);

    if (!PathFileExistsW(bstrInputFile))
        return AGENT_FAIL(u"PathFileExistsW", u"FALSE == bResult",
                          ConvertLastError(GetLastError()));
    ErrorCode nResult = IsMaliciousFilePathName(bstrInputFile, 0);
    if (nResult != VELM_OK) return AGENT_FAIL(u"IsMaliciousFilePathName", u"Input file", nResult);
    nResult = IsMaliciousFilePathName(bstrOutputFile, 1);
    if (nResult != VELM_OK) return AGENT_FAIL(u"IsMaliciousFilePathName", u"Output file", nResult);
    if (fEncrypt) {
        nResult = CheckFileSize(bstrInputFile);
        if (nResult != VELM_OK) return AGENT_FAIL(u"CheckFileSize", u"VELM_OK != hResult", nResult);
    }

    BYTE* pbKey = nullptr;
    DWORD cbKey = 0;
    nResult = ConvertStringToBinaryData(&cbKey, bstrHexSymKey, &pbKey, 0);
    KeyPtr key(pbKey, KeyDeleter{cbKey});
    if (nResult != VELM_OK)
        return AGENT_FAIL(u"ConvertStringToBinaryData", u"VELM_OK != hResult", nResult);
    if (cbKey != kKeyMaterialSize)
        return AGENT_FAIL(u"ConvertStringToBinaryData", u"Key length", E_INVALIDARG);

    FilePtr input(OpenForReading(bstrInputFile));
    if (!input) return AGENT_FAIL(u"fopen", u"Input file", kOpenFailed);
    CCreatedOutput output(bstrOutputFile);
    if (!output.Create()) return AGENT_FAIL(u"fopen", u"Output file", kOpenFailed);

    const SymAlgorithm* pAlgorithm = FindSymAlgorithm(bstrSymEncAlgorithm);
    const ErrorCode nFailed = ConvertLastError(fEncrypt ? 6000 : 6001);
    if (pAlgorithm == nullptr) {
        nResult =
            AGENT_FAIL(u"Compare names", u"Invalid symmetrical encrypt algorithm.", E_INVALIDARG);
    } else if (pAlgorithm->nNID == NID_des_ede3_cbc &&
               (nResult = CheckDES3Key(key.get() + pAlgorithm->nIVSize)) != VELM_OK) {
        AGENT_FAIL(u"CheckDES3Key", u"VELM_OK != hResult", nResult);
    } else {
        const BYTE* pbIV = key.get();
        const BYTE* pbSymKey = key.get() + pAlgorithm->nIVSize;
        nResult = fEncrypt
                      ? SymFileEncrypt(pbSymKey, pAlgorithm->nKeySize, pbIV, pAlgorithm->nIVSize,
                                       pAlgorithm->nNID, input.get(), output.Get())
                      : SymFileDecrypt(pbSymKey, pAlgorithm->nKeySize, pbIV, pAlgorithm->nIVSize,
                                       pAlgorithm->nNID, input.get(), output.Get());
        if (nResult != VELM_OK) {
            nResult = ConvertSymFileResult(nResult, nFailed);
            AGENT_FAIL(fEncrypt ? u"SymFileEncrypt" : u"SymFileDecrypt", u"VELM_OK != hResult",
                       nResult);
        }
    }
    return output.Finish(nResult, nFailed);
}

ErrorCode RunSymFileOperation(LPCWSTR kFunction, bool fEncrypt, BSTR bstrInputFile,
                              BSTR bstrSymEncAlgorithm, BSTR bstrHexSymKey, BSTR bstrOutputFile,
                              VARIANT_BOOL* pbResult)
{
    TraceHelper tracer(kFunction);
    if (pbResult != nullptr) *pbResult = VARIANT_FALSE;
    const ErrorCode nResult = SymFileOperation(kFunction, fEncrypt, bstrInputFile,
                                               bstrSymEncAlgorithm, bstrHexSymKey, bstrOutputFile);
    if (nResult == VELM_OK && pbResult != nullptr) *pbResult = VARIANT_TRUE;
    return nResult;
}

} // namespace

ErrorCode CheckFileSize(LPCWSTR lpwszPath)
{
    static constexpr WCHAR kFunction[] = u"CheckFileSize";
    if (IsEmpty(lpwszPath)) return AGENT_FAIL(u"Check parameters", u"Empty path", E_INVALIDARG);
    if (!PathFileExistsW(lpwszPath))
        return AGENT_FAIL(u"PathFileExistsW", u"FALSE == bResult",
                          ConvertLastError(GetLastError()));
    FilePtr file(OpenForReading(lpwszPath));
    if (!file) return AGENT_FAIL(u"fopen", u"nullptr == fp", kOpenFailed);
    if (fseeko(file.get(), 0, SEEK_END) != 0)
        return AGENT_FAIL(u"fseek", u"0 != nResult", kInternalError);
    const off_t nSize = ftello(file.get());
    if (nSize < 0 || nSize > kMaxSymFileSize)
        return AGENT_FAIL(u"ftell", u"File too large", VELM_E_FILE_SIZE_EXCEEDED);
    return VELM_OK;
}

ErrorCode CheckDES3Key(const BYTE* pbyKey)
{
    static constexpr WCHAR kFunction[] = u"CheckDES3Key";
    if (pbyKey == nullptr) return AGENT_FAIL(u"Check parameters", u"nullptr", E_INVALIDARG);
    for (int i = 0; i < 24; ++i) {
        const int nBits = __builtin_popcount(pbyKey[i]);
        if (nBits % 2 == 0)
            return AGENT_FAIL(u"Key is illegal!", u"false == bParity", VELM_E_INVALID_KEY_ALG);
    }
    return VELM_OK;
}

ErrorCode CCryptoAgent::GenSymKey(BSTR bstrSymEncAlgorithm, BSTR* pbstrHexSymKey)
{
    static constexpr WCHAR kFunction[] = u"CCryptoAgent::GenSymKey";
    TraceHelper tracer(kFunction);
    if (pbstrHexSymKey == nullptr)
        return m_nLastError = AGENT_FAIL(u"Check parameters", u"nullptr", E_POINTER);
    *pbstrHexSymKey = SysAllocString(u"");
    auto fail = [&](ErrorCode nResult) { return m_nLastError = nResult; };
    if (IsEmpty(bstrSymEncAlgorithm))
        return fail(AGENT_FAIL(u"Check parameters", u"Empty algorithm", E_INVALIDARG));
    TRACE_OK_W(kFunction, bstrSymEncAlgorithm);
    const SymAlgorithm* pAlgorithm = FindSymAlgorithm(bstrSymEncAlgorithm);
    if (pAlgorithm == nullptr)
        return fail(
            AGENT_FAIL(u"Invalid symmetrical encrypt algorithm.", u"Unknown name", E_INVALIDARG));

    BYTE abyMaterial[kKeyMaterialSize];
    struct Wipe {
        BYTE* pb;
        ~Wipe() { OPENSSL_cleanse(pb, kKeyMaterialSize); }
    } wipe{abyMaterial};
    // Only the IV is drawn for 3DES: its key comes from the codec, with parity and without weak
    // keys.
    const int cbRandom = pAlgorithm->nNID == NID_des_ede3_cbc ? pAlgorithm->nIVSize
                                                              : static_cast<int>(kKeyMaterialSize);
    const int nRand = RAND_bytes(abyMaterial, cbRandom);
    if (nRand != 1) {
        ErrorCode nResult =
            nRand == 0 ? ConvertLastError(GetLastError()) : static_cast<ErrorCode>(0xFFFFFFFF);
        // A generator failing without a system error must still fail, never yield success.
        if (nResult == VELM_OK) nResult = NTE_FAIL;
        return fail(AGENT_FAIL(u"RAND_bytes", u"1 != nResult", nResult));
    }
    if (pAlgorithm->nNID == NID_des_ede3_cbc) {
        BYTE* pbDES3 = nullptr;
        int cbDES3 = 0;
        const ErrorCode nResult = GenerateSymKey(&pbDES3, &cbDES3);
        KeyPtr des3(pbDES3, KeyDeleter{static_cast<size_t>(cbDES3)});
        if (nResult != VELM_OK || cbDES3 != pAlgorithm->nKeySize) {
            const ErrorCode nCode =
                nResult != VELM_OK ? ConvertLastError(static_cast<DWORD>(nResult)) : NTE_FAIL;
            return fail(AGENT_FAIL(u"GenerateSymKey", u"VELM_OK != hResult", nCode));
        }
        std::memcpy(abyMaterial + pAlgorithm->nIVSize, des3.get(), 24);
    }

    LPWSTR pwszHex = nullptr;
    ErrorCode nResult = ConvertBinaryDataToString(&pwszHex, kKeyMaterialSize, abyMaterial, 0);
    struct HexWipe {
        LPWSTR& p;
        ~HexWipe()
        {
            if (p != nullptr) OPENSSL_cleanse(p, kKeyTextChars * sizeof(WCHAR));
            delete[] p;
        }
    } hexWipe{pwszHex};
    if (nResult != VELM_OK)
        return fail(AGENT_FAIL(u"ConvertBinaryDataToString", u"VELM_OK != hResult", nResult));
    BSTR bstrKey = SysAllocStringLen(pwszHex, kKeyTextChars);
    if (bstrKey == nullptr) return fail(AGENT_FAIL(u"SysAllocStringLen", u"", E_OUTOFMEMORY));
    SysFreeString(*pbstrHexSymKey);
    *pbstrHexSymKey = bstrKey;
    TraceLengthW(kFunction, u"Key text length", kKeyTextChars);
    return m_nLastError = VELM_OK;
}

ErrorCode CCryptoAgent::SymEncryptFile(BSTR bstrSourceFile, BSTR bstrSymEncAlgorithm,
                                       BSTR bstrHexSymKey, BSTR bstrEncryptedFile,
                                       VARIANT_BOOL* pbResult)
{
    return m_nLastError =
               RunSymFileOperation(u"CCryptoAgent::SymEncryptFile", true, bstrSourceFile,
                                   bstrSymEncAlgorithm, bstrHexSymKey, bstrEncryptedFile, pbResult);
}

ErrorCode CCryptoAgent::SymDecryptFile(BSTR bstrEncryptedFile, BSTR bstrSymEncAlgorithm,
                                       BSTR bstrHexSymKey, BSTR bstrDecryptFile,
                                       VARIANT_BOOL* pbResult)
{
    return m_nLastError =
               RunSymFileOperation(u"CCryptoAgent::SymDecryptFile", false, bstrEncryptedFile,
                                   bstrSymEncAlgorithm, bstrHexSymKey, bstrDecryptFile, pbResult);
}

namespace {

// A codec result of the envelope writer: -1 is the encryption failing, others are converted.
ErrorCode ConvertEncryptResult(ErrorCode nResult)
{
    return nResult == -1 ? ConvertLastError(6000) : ConvertLastError(static_cast<DWORD>(nResult));
}

// The envelope's DER as one line of Base64.
ErrorCode EncodeEnvelope(LPCWSTR kFunction, const BYTE* pbEnvelope, DWORD cbEnvelope,
                         std::unique_ptr<char[]>& base64)
{
    LPSTR pszBase64 = nullptr;
    DWORD cchBase64 = 0;
    const ErrorCode nResult =
        Base64EncodeEx(ATL_BASE64_FLAG_NOCRLF, &pszBase64, pbEnvelope, cbEnvelope, &cchBase64);
    base64.reset(pszBase64);
    if (nResult != VELM_OK) return AGENT_FAIL(u"Base64EncodeEx", u"VELM_OK != hResult", nResult);
    return VELM_OK;
}

// An RSA envelope (3DES content) through CryptoAPI to one certificate.
ErrorCode EncryptRSAEnvelope(LPCWSTR kFunction, const BYTE* pbMessage, DWORD cbMessage,
                             LPCWSTR lpwszEncryptAlg, PCCERT_CONTEXT pCertContext,
                             std::unique_ptr<char[]>& base64)
{
    if (IsEmpty(lpwszEncryptAlg))
        return AGENT_FAIL(u"Check algorithm", u"Invalid parameter.", E_INVALIDARG);
    if (!EqualsIgnoreCaseAscii(lpwszEncryptAlg, "3DES"))
        return AGENT_FAIL(u"Check algorithm", u"Not 3DES", NTE_BAD_ALGID);
    BYTE* pbEnvelope = nullptr;
    DWORD cbEnvelope = 0;
    const ErrorCode nResult =
        EncryptDatatoEnvelope({pCertContext}, pbMessage, cbMessage, &pbEnvelope, &cbEnvelope);
    std::unique_ptr<BYTE[]> envelope(pbEnvelope);
    if (nResult != VELM_OK)
        return AGENT_FAIL(u"EncryptDatatoEnvelope", u"VELM_OK != hResult", nResult);
    return EncodeEnvelope(kFunction, envelope.get(), cbEnvelope, base64);
}

// An SM2 envelope (SM4 content) to the DER certificate.
ErrorCode EncryptSM2Envelope(LPCWSTR kFunction, const BYTE* pbMessage, DWORD cbMessage,
                             const BYTE* pbCert, DWORD cbCert, std::unique_ptr<char[]>& base64)
{
    BYTE* pbEnvelope = nullptr;
    int cbEnvelope = 0;
    ErrorCode nResult =
        EncryptDataToDerCMSEnvelope(pbMessage, static_cast<int>(cbMessage), pbCert,
                                    static_cast<int>(cbCert), &pbEnvelope, &cbEnvelope);
    std::unique_ptr<BYTE[]> envelope(pbEnvelope);
    if (nResult != VELM_OK)
        return AGENT_FAIL(u"EncryptDataToDerCMSEnvelope", u"VELM_OK != hResult",
                          ConvertEncryptResult(nResult));
    return EncodeEnvelope(kFunction, envelope.get(), static_cast<DWORD>(cbEnvelope), base64);
}

// The page's message as the UTF-8 bytes that are enveloped, without a terminating zero.
ErrorCode MessageBytes(LPCWSTR kFunction, LPCWSTR lpwszMessage, std::unique_ptr<char[]>& utf8,
                       DWORD* pcbMessage)
{
    LPSTR pszUTF8 = nullptr;
    const ErrorCode nResult = UTF16ToUTF8(lpwszMessage, &pszUTF8, pcbMessage);
    utf8.reset(pszUTF8);
    if (nResult != VELM_OK) return AGENT_FAIL(u"UTF16ToUTF8", u"VELM_OK != hResult", nResult);
    return VELM_OK;
}

// Sets the out text to the Base64 envelope, or to an empty text when there is none.
ErrorCode ReturnEnvelope(LPCWSTR kFunction, ErrorCode nResult, const char* pszBase64,
                         BSTR* pbstrEnvelope)
{
    if (nResult == VELM_OK) {
        LPWSTR pwszText = nullptr;
        DWORD cchText = 0;
        nResult = UTF8ToUTF16(pszBase64, &pwszText, &cchText);
        std::unique_ptr<WCHAR[]> text(pwszText);
        if (nResult != VELM_OK) {
            AGENT_FAIL(u"UTF8ToUTF16", u"VELM_OK != hResult", nResult);
        } else if ((*pbstrEnvelope = SysAllocStringLen(text.get(), cchText)) == nullptr) {
            nResult = AGENT_FAIL(u"SysAllocStringLen", u"New Memory", E_OUTOFMEMORY);
        } else {
            return VELM_OK;
        }
    }
    *pbstrEnvelope = SysAllocString(u"");
    return nResult;
}

} // namespace

ErrorCode CCryptoAgent::EncryptMsgCMSEnvelope(BSTR bstrMessage, BSTR bstrEncryptAlg,
                                              BSTR* pbstrEnvelope)
{
    static constexpr WCHAR kFunction[] = u"CCryptoAgent::EncryptMsgCMSEnvelope";
    TraceHelper tracer(kFunction);
    if (pbstrEnvelope == nullptr)
        return m_nLastError = AGENT_FAIL(u"Check parameters", u"nullptr", E_POINTER);
    std::unique_ptr<char[]> base64;
    auto run = [&]() -> ErrorCode {
        if (IsEmpty(bstrMessage))
            return AGENT_FAIL(u"Check parameters", u"Empty message", E_INVALIDARG);
        if (m_pEncryptCertContext == nullptr && m_pUnregisteredEncryptCertContext == nullptr)
            return AGENT_FAIL(u"Check certificate", u"Certificate is not ready.",
                              VELM_E_CERT_NOT_READY);
        const bool fSM2 = m_bSM2EncryptCert == 1;
        if (!fSM2 && (IsEmpty(bstrEncryptAlg) || !EqualsIgnoreCaseAscii(bstrEncryptAlg, "3DES")))
            return AGENT_FAIL(u"Check algorithm", u"Not 3DES", E_INVALIDARG);
        if (fSM2 && m_pUnregisteredEncryptCertContext == nullptr)
            return AGENT_FAIL(u"Check certificate", u"Certificate is not ready.",
                              VELM_E_CERT_NOT_READY);
        if (!fSM2 && m_pEncryptCertContext == nullptr)
            return AGENT_FAIL(u"Check certificate", u"Certificate is not ready.",
                              VELM_E_CERT_NOT_READY);
        std::unique_ptr<char[]> message;
        DWORD cbMessage = 0;
        ErrorCode nResult = MessageBytes(kFunction, bstrMessage, message, &cbMessage);
        if (nResult != VELM_OK) return nResult;
        TraceLengthW(kFunction, u"Message length", cbMessage);
        const BYTE* pbMessage = reinterpret_cast<const BYTE*>(message.get());
        if (fSM2) {
            PCCERT_CONTEXT pCert = m_pUnregisteredEncryptCertContext->pCertContext;
            return EncryptSM2Envelope(kFunction, pbMessage, cbMessage, pCert->pbCertEncoded,
                                      pCert->cbCertEncoded, base64);
        }
        return EncryptRSAEnvelope(kFunction, pbMessage, cbMessage, bstrEncryptAlg,
                                  m_pEncryptCertContext, base64);
    };
    const ErrorCode nResult = run();
    return m_nLastError = ReturnEnvelope(kFunction, nResult, base64.get(), pbstrEnvelope);
}

ErrorCode CCryptoAgent::EncryptMsgCMSEnvelope_ByCert(BSTR bstrBase64CertContent, BSTR bstrCertType,
                                                     BSTR bstrMessage, BSTR bstrEncryptAlg,
                                                     BSTR* pbstrEnvelope)
{
    static constexpr WCHAR kFunction[] = u"CCryptoAgent::EncryptMsgCMSEnvelope_ByCert";
    TraceHelper tracer(kFunction);
    if (pbstrEnvelope == nullptr)
        return m_nLastError = AGENT_FAIL(u"Check parameters", u"nullptr", E_POINTER);
    std::unique_ptr<char[]> base64;
    auto run = [&]() -> ErrorCode {
        if (IsEmpty(bstrBase64CertContent) || IsEmpty(bstrCertType) || IsEmpty(bstrMessage))
            return AGENT_FAIL(u"Check parameters", u"Invalid argument", E_INVALIDARG);
        TRACE_OK_W(kFunction, bstrCertType);
        std::unique_ptr<char[]> certText;
        DWORD cchCert = 0;
        ErrorCode nResult = MessageBytes(kFunction, bstrBase64CertContent, certText, &cchCert);
        if (nResult != VELM_OK) return nResult;
        std::unique_ptr<char[]> message;
        DWORD cbMessage = 0;
        nResult = MessageBytes(kFunction, bstrMessage, message, &cbMessage);
        if (nResult != VELM_OK) return nResult;
        TraceLengthW(kFunction, u"Message length", cbMessage);
        const BYTE* pbMessage = reinterpret_cast<const BYTE*>(message.get());

        int nType = 0;
        nResult = GetCertificateType(certText.get(), &nType);
        if (nResult != VELM_OK)
            return AGENT_FAIL(u"GetCertificateType", u"VELM_OK != hResult", nResult);
        unsigned char* pbCert = nullptr;
        int cbCert = 0;
        nResult = Base64Utility::Base64DecodeEx(&pbCert, &cbCert, certText.get(),
                                                static_cast<int>(cchCert));
        std::unique_ptr<unsigned char[]> cert(pbCert);
        if (nResult != VELM_OK)
            return AGENT_FAIL(u"Base64DecodeEx", u"VELM_OK != hResult", nResult);
        if (nType == CERT_TYPE_SM2 && EqualsIgnoreCaseAscii(bstrCertType, "SM2"))
            return EncryptSM2Envelope(kFunction, pbMessage, cbMessage, cert.get(),
                                      static_cast<DWORD>(cbCert), base64);
        if (nType != CERT_TYPE_RSA || !EqualsIgnoreCaseAscii(bstrCertType, "RSA"))
            return AGENT_FAIL(u"Check certificate type", u"Type does not match",
                              VELM_E_INVALID_KEY_ALG);
        if (IsEmpty(bstrEncryptAlg))
            return AGENT_FAIL(u"Check algorithm", u"Invalid parameter.", E_INVALIDARG);
        if (!EqualsIgnoreCaseAscii(bstrEncryptAlg, "3DES"))
            return AGENT_FAIL(u"Check algorithm", u"Not 3DES", NTE_BAD_ALGID);
        std::unique_ptr<const CERT_CONTEXT, decltype(&CertFreeCertificateContext)> context(
            CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, cert.get(),
                                         static_cast<DWORD>(cbCert)),
            CertFreeCertificateContext);
        if (!context)
            return AGENT_FAIL(u"CertCreateCertificateContext", u"nullptr",
                              ConvertLastError(GetLastError()));
        nResult = CheckCertKeyUsage(CERT_KEY_ENCIPHERMENT_KEY_USAGE, context.get());
        if (nResult != VELM_OK)
            return AGENT_FAIL(u"CheckCertKeyUsage", u"VELM_OK != hResult", nResult);
        return EncryptRSAEnvelope(kFunction, pbMessage, cbMessage, bstrEncryptAlg, context.get(),
                                  base64);
    };
    const ErrorCode nResult = run();
    return m_nLastError = ReturnEnvelope(kFunction, nResult, base64.get(), pbstrEnvelope);
}
