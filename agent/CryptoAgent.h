// The main edition's agent: one virtual operation per script-callable method.
//
// Every operation takes its texts as NUL-terminated UTF-16 strings typed as BSTR (the host hands
// plain arrays, so no operation reads a length prefix or frees an argument), returns its error
// code and delivers its result through the last out-parameter: a BSTR that the caller frees
// with SysFreeString, or a VARIANT_BOOL that becomes VARIANT_TRUE only on success. Every
// operation except GetLastErrorDesc keeps its code as the last error.
#pragma once

#include "agent/AgentCommon.h"
#include "platform/core/WinTypes.h"
#include "platform/crypt/WinCrypt.h"
#include "platform/ui/GdiPlus.h"
#include "sdk/access/ContainerCertificate.h"
#include "sdk/codec/ErrorCode.h"

class CCryptoAgent {
public:
    CCryptoAgent();
    CCryptoAgent(const CCryptoAgent&) = delete;
    CCryptoAgent& operator=(const CCryptoAgent&) = delete;

    // The operations in the order of their table slots (0 to 20).
    virtual ErrorCode SelectCertificate(BSTR SubjectDNFilter, BSTR IssuerDNFilter, BSTR SNFilter,
                                        BSTR bstrCSPNameList, VARIANT_BOOL* pbResult);
    virtual ErrorCode GetSignCertInfo(BSTR bstrInfoType, BSTR* pbstrInfo);
    virtual ErrorCode SignMsgPKCS7(BSTR bstrSourceData, BSTR bstrHashAlg, VARIANT_BOOL bWithSrc,
                                   BSTR* pbstrSignature);
    virtual ErrorCode VerifyMsgSignaturePKCS7Attached(BSTR bstrSignature, BSTR bstrSignatureType,
                                                      VARIANT_BOOL* pbResult);
    virtual ErrorCode SignHashMsgPKCS7Detached(BSTR bstrSourceHashData, BSTR bstrAlgorithm,
                                               BSTR* pbstrSignature);
    virtual ErrorCode SignFilePKCS7Attached(BSTR bstrSourceFile, BSTR bstrHashAlg,
                                            BSTR bstrSignedFile, VARIANT_BOOL* pbResult);
    virtual ErrorCode VerifyFileSignaturePKCS7Attached(BSTR bstrSignedFile,
                                                       BSTR bstrSigngnatureType,
                                                       VARIANT_BOOL* pbResult);
    virtual ErrorCode ParseFileSignaturePKCS7Attached(BSTR bstrSignedFile, BSTR bstrSourceFile,
                                                      VARIANT_BOOL* pbResult);
    virtual ErrorCode SelectEncryptCert(BSTR SubjectDNFilter, BSTR IssuerDNFilter, BSTR SNFilter,
                                        BSTR bstrCSPNameList, VARIANT_BOOL* pbResult);
    virtual ErrorCode GetEncryptCertInfo(BSTR bstrInfoType, BSTR* pbstrInfo);
    virtual ErrorCode EncryptMsgCMSEnvelope(BSTR bstrMessage, BSTR bstrEncryptAlg,
                                            BSTR* pbstrEnvelope);
    virtual ErrorCode EncryptMsgCMSEnvelope_ByCert(BSTR bstrBase64CertContent, BSTR bstrCertType,
                                                   BSTR bstrMessage, BSTR bstrEncryptAlg,
                                                   BSTR* pbstrEnvelope);
    virtual ErrorCode DecryptMsgCMSEnvelope(BSTR bstrEnvelope, BSTR bstrSM2CSPNameList,
                                            BSTR* pbstrMessage);
    virtual ErrorCode EncryptFileCMSEnvelope_ByCert(BSTR bstrBase64CertContent, BSTR bstrCertType,
                                                    BSTR bstrSourceFile, BSTR bstrEncryptAlg,
                                                    BSTR bstrEncryptedFile, VARIANT_BOOL* pbResult);
    virtual ErrorCode DecryptFileCMSEnvelope(BSTR bstrSM2CSPNameList, BSTR bstrEncryptedFile,
                                             BSTR bstrEnvelopeType, BSTR bstrPlainTextFile,
                                             VARIANT_BOOL* pbResult);
    virtual ErrorCode GenSymKey(BSTR bstrSymEncAlgorithm, BSTR* pbstrHexSymKey);
    virtual ErrorCode SymEncryptFile(BSTR bstrSourceFile, BSTR bstrSymEncAlgorithm,
                                     BSTR bstrHexSymKey, BSTR bstrEncryptedFile,
                                     VARIANT_BOOL* pbResult);
    virtual ErrorCode SymDecryptFile(BSTR bstrEncryptedFile, BSTR bstrSymEncAlgorithm,
                                     BSTR bstrHexSymKey, BSTR bstrDecryptFile,
                                     VARIANT_BOOL* pbResult);
    virtual ErrorCode GetSealImage(BSTR bstrP11Name, BSTR* pbstrSealImage);
    virtual ErrorCode SelectSealImage(BSTR bstrP11Name, BSTR bstrCSPNameList, BSTR* pbstrSealImage);
    // The last error's text: the own string-table entry in the user-interface language (or the
    // PKCS#11 and internal fallbacks), else the system's message, then "\n(0x%08x)". Returns 0
    // and leaves the last error as it is, so the page may ask again.
    virtual ErrorCode GetLastErrorDesc(BSTR* pbstrErrorDesc);

    // Declared after the operations so that their slots keep their numbers; virtual so that an
    // edition or a test double is always destroyed whole.
    virtual ~CCryptoAgent();

protected:
    ErrorCode m_nLastError = VELM_OK;
    // The seal dialog paints its pictures through GDI+, which lives as long as the agent.
    Gdiplus::GdiplusStartupInput m_gdiplusStartupInput;
    ULONG_PTR m_gdiplusToken = 0;
    // The held certificates: with the flag 1 only the container record is held (an SM2
    // certificate whose key lives in a CSP container), with 0 only the store context.
    int m_bSM2SignCert = 0;
    PCCERT_CONTEXT m_pSignCertContext = nullptr;
    PUNREGISTERED_CERT_CONTEXT m_pUnregisteredSignCertContext = nullptr;
    int m_bSM2EncryptCert = 0;
    PCCERT_CONTEXT m_pEncryptCertContext = nullptr;
    PUNREGISTERED_CERT_CONTEXT m_pUnregisteredEncryptCertContext = nullptr;

private:
    // The Base64 envelope (one line, new[]) of the message bytes: to an SM2 recipient when bSM2
    // is set (SM4 content), else through CryptoAPI to an RSA recipient ("3DES" only).
    static ErrorCode EncryptMsgCMSEnvelopeByCer(const BYTE* pbMessage, DWORD cbMessage,
                                                LPCWSTR lpwszEncryptAlg, PCCERT_CONTEXT pRecipient,
                                                int bSM2, LPSTR* ppszBase64);
    // The same to a certificate a page passes as Base64 text, whose kind must be the named one.
    static ErrorCode EncryptMsgCMSEnvelopeBase64Cert(const BYTE* pbMessage, DWORD cbMessage,
                                                     LPCWSTR lpwszEncryptAlg, LPCSTR pszBase64Cert,
                                                     LPCWSTR lpwszCertType, LPSTR* ppszBase64);
    // The plaintext of a Base64 envelope (RSA from the user's "MY" store, SM2 through the
    // listed SM2 CSPs' containers) in a new array one byte longer, ending with a zero byte.
    static ErrorCode DecryptByteMsgCMSEnvelope(LPCSTR pszBase64Envelope, DWORD cchBase64Envelope,
                                               LPCWSTR lpwSM2CSPNameList, BYTE** ppbPlain,
                                               DWORD* pcbPlain);
    // The file-envelope workers, after the arguments and paths have been checked.
    static ErrorCode EncryptFileCMSEnvelope_ByCert(LPCWSTR lpwszBase64CertContent,
                                                   LPCWSTR lpwszCertType, LPCWSTR lpwszSourceFile,
                                                   LPCWSTR lpwszEncryptAlg,
                                                   LPCWSTR lpwszEncryptedFile);
    static ErrorCode DecryptFileCMSEnvelope(LPCWSTR lpwszSM2CSPNameList, LPCWSTR lpwszEncryptedFile,
                                            LPCWSTR lpwszEnvelopeType, LPCWSTR lpwszPlainTextFile);
};

// VELM_OK when the file exists and holds at most 524,288,000 bytes (0xA0072026 beyond).
ErrorCode CheckFileSize(LPCWSTR lpwszPath);
// VELM_OK when each of the 24 key bytes has odd parity (0xA0072401 otherwise).
ErrorCode CheckDES3Key(const BYTE* pbyKey);
// Opens an SM2 envelope file with the key of a container certificate of the listed SM2 CSPs
// whose subject key identifier the envelope names, trying each such certificate in turn, and
// streams the plaintext into a new file, which is removed again when the call fails.
ErrorCode DecryptSM2EnvelopeFiletoPlaintextFile(LPCWSTR lpwszEnvelopeFile,
                                                LPCWSTR lpwszPlainTextFile,
                                                LPCWSTR lpwszSM2CSPNameList);
