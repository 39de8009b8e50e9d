// The extended edition's agent: the 34 operations its plug-in's page calls, the certificates
// chosen for signing and for encryption, and the code of the latest operation.
//
// Every operation takes its texts as NUL-terminated UTF-16 strings typed as BSTR (the plug-in
// hands plain arrays, so nothing reads a length prefix), returns its error code, keeps that code
// as the last error (all but GetLastErrorDesc) and delivers its result through the last
// out-parameter: a BSTR the caller frees with SysFreeString, or a VARIANT_BOOL that is
// VARIANT_FALSE from the start and VARIANT_TRUE only on success.
//
// It lives in its own namespace: the main and the enrollment editions' agents have the same
// class name.
#pragma once

#include "platform/core/WinTypes.h"
#include "platform/crypt/WinCrypt.h"
#include "platform/oleaut/OleAuto.h"
#include "sdk/codec/ErrorCode.h"

namespace quessa {

// The key algorithm of a chosen certificate, by its signature algorithm.
inline constexpr int CERT_ALGORITHM_RSA = 0;
inline constexpr int CERT_ALGORITHM_SM2 = 1;

class CCryptoAgent {
public:
    CCryptoAgent();
    ~CCryptoAgent();
    CCryptoAgent(const CCryptoAgent&) = delete;
    CCryptoAgent& operator=(const CCryptoAgent&) = delete;

    // In the order of their slots (0 to 33).
    virtual ErrorCode SelectCertificate(BSTR SubjectDNFilter, BSTR IssuerDNFilter, BSTR SNFilter,
                                        VARIANT_BOOL* pbResult);
    virtual ErrorCode GetSignCertInfo(BSTR bstrInfoType, BSTR* pbstrResult);
    virtual ErrorCode SignMsgPKCS1(BSTR bstrSourceData, BSTR bstrHashAlg, BSTR* pbstrResult);
    virtual ErrorCode SignMsgPKCS7(BSTR bstrSourceData, BSTR bstrHashAlg, VARIANT_BOOL bAttached,
                                   BSTR* pbstrResult);
    virtual ErrorCode SignMsgPKCS1_BySoftCert(BSTR bstrSoftCertFileName, BSTR bstrSoftCertPassword,
                                              BSTR bstrSoftCertType, BSTR bstrSourceData,
                                              BSTR bstrHashAlg, BSTR* pbstrResult);
    virtual ErrorCode SignMsgPKCS7_BySoftCert(BSTR bstrSoftCertFileName, BSTR bstrSoftCertPassword,
                                              BSTR bstrSoftCertType, BSTR bstrSourceData,
                                              BSTR bstrHashAlg, VARIANT_BOOL bAttached,
                                              BSTR* pbstrResult);
    virtual ErrorCode VerifyMsgSignaturePKCS1(BSTR bstrSignature, BSTR bstrSignatureType,
                                              BSTR bstrSourceMsg, BSTR bstrHashAlg,
                                              BSTR bstrBase64CertContent, VARIANT_BOOL* pbResult);
    virtual ErrorCode VerifyMsgSignaturePKCS7Attached(BSTR bstrSignature, BSTR bstrSignatureType,
                                                      VARIANT_BOOL* pbResult);
    virtual ErrorCode VerifyMsgSignaturePKCS7Detached(BSTR bstrSignature, BSTR bstrSignatureType,
                                                      BSTR bstrSourceMsg, VARIANT_BOOL* pbResult);
    virtual ErrorCode SignFilePKCS1(BSTR bstrSourceFile, BSTR bstrHashAlg, BSTR* pbstrResult);
    virtual ErrorCode SignFilePKCS7Detached(BSTR bstrSourceFile, BSTR bstrHashAlg,
                                            BSTR* pbstrResult);
    virtual ErrorCode SignFilePKCS1_BySoftCert(BSTR bstrSoftCertFileName, BSTR bstrSoftCertPassword,
                                               BSTR bstrSoftCertType, BSTR bstrSourceFile,
                                               BSTR bstrHashAlg, BSTR* pbstrResult);
    virtual ErrorCode SignFilePKCS7Detached_BySoftCert(BSTR bstrSoftCertFileName,
                                                       BSTR bstrSoftCertPassword,
                                                       BSTR bstrSoftCertType, BSTR bstrSourceFile,
                                                       BSTR bstrHashAlg, BSTR* pbstrResult);
    virtual ErrorCode VerifyFileSignaturePKCS1(BSTR bstrSignature, BSTR bstrSignatureType,
                                               BSTR bstrSourceFile, BSTR bstrHashAlg,
                                               BSTR bstrBase64CertContent, VARIANT_BOOL* pbResult);
    virtual ErrorCode VerifyFileSignaturePKCS7Detached(BSTR bstrSignature, BSTR bstrSignatureType,
                                                       BSTR bstrSourceFile, VARIANT_BOOL* pbResult);
    virtual ErrorCode SelectEncryptCertificate(BSTR bstrSubjectDNFilter, BSTR bstrIssuerDNFilter,
                                               BSTR bstrSerialNumFilter, BSTR* pbstrResult);
    virtual ErrorCode GetEncryptCertInfo(BSTR bstrInfoType, BSTR* pbstrResult);
    virtual ErrorCode EncryptMsgCMSEnvelope(BSTR bstrMessage, BSTR bstrEncryptAlg,
                                            BSTR* pbstrResult);
    virtual ErrorCode EncryptMsgCMSEnvelope_ByCert(BSTR bstrBase64CertContent, BSTR bstrCertType,
                                                   BSTR bstrMessage, BSTR bstrEncryptAlg,
                                                   BSTR* pbstrResult);
    virtual ErrorCode DecryptMsgCMSEnvelope(BSTR bstrEnvelope, BSTR bstrEnvelopeType,
                                            BSTR* pbstrResult);
    virtual ErrorCode DecryptMsgCMSEnvelope_BySoftCert(BSTR bstrSoftCertFileName,
                                                       BSTR bstrSoftCertPassword, BSTR bstrEnvelope,
                                                       BSTR bstrEnvelopeType, BSTR* pbstrResult);
    virtual ErrorCode EncryptMsgCMSEnvelopeEx(BSTR bstrMessage, BSTR bstrEncryptAlg,
                                              BSTR* pbstrResult);
    virtual ErrorCode EncryptMsgCMSEnvelopeEx_ByCert(BSTR bstrBase64CertContent, BSTR bstrCertType,
                                                     BSTR bstrMessage, BSTR bstrEncryptAlg,
                                                     BSTR* pbstrResult);
    virtual ErrorCode DecryptMsgCMSEnvelopeEx(BSTR bstrEnvelope, BSTR bstrEnvelopeType,
                                              BSTR* pbstrResult);
    virtual ErrorCode DecryptMsgCMSEnvelopeEx_BySoftCert(BSTR bstrSoftCertFileName,
                                                         BSTR bstrSoftCertPassword,
                                                         BSTR bstrEnvelope, BSTR bstrEnvelopeType,
                                                         BSTR* pbstrResult);
    virtual ErrorCode EncryptFileCMSEnvelope(BSTR bstrSourceFile, BSTR bstrEncryptAlg,
                                             BSTR bstrEncryptedFile, VARIANT_BOOL* pbResult);
    virtual ErrorCode EncryptFileCMSEnvelope_ByCert(BSTR bstrBase64CertContent, BSTR bstrCertType,
                                                    BSTR bstrSourceFile, BSTR bstrEncryptAlg,
                                                    BSTR bstrEncryptedFile, VARIANT_BOOL* pbResult);
    virtual ErrorCode EncryptFileCMSEnvelopeEx(BSTR bstrSourceFile, BSTR bstrEncryptAlg,
                                               BSTR bstrEncryptedFile, VARIANT_BOOL* pbResult);
    virtual ErrorCode EncryptFileCMSEnvelopeEx_ByCert(BSTR bstrBase64CertContent, BSTR bstrCertType,
                                                      BSTR bstrSourceFile, BSTR bstrEncryptAlg,
                                                      BSTR bstrEncryptedFile,
                                                      VARIANT_BOOL* pbResult);
    virtual ErrorCode DecryptFileCMSEnvelope(BSTR bstrEncryptedFile, BSTR bstrEnvelopeType,
                                             BSTR bstrPlainTextFile, VARIANT_BOOL* pbResult);
    virtual ErrorCode
    DecryptFileCMSEnvelope_BySoftCert(BSTR bstrSoftCertFileName, BSTR bstrSoftCertPassword,
                                      BSTR bstrEncryptedFile, BSTR bstrEnvelopeType,
                                      BSTR bstrPlainTextFile, VARIANT_BOOL* pbResult);
    virtual ErrorCode DecryptFileCMSEnvelopeEx(BSTR bstrEncryptedFile, BSTR bstrEnvelopeType,
                                               BSTR bstrPlainTextFile, VARIANT_BOOL* pbResult);
    virtual ErrorCode
    DecryptFileCMSEnvelopeEx_BySoftCert(BSTR bstrSoftCertFileName, BSTR bstrSoftCertPassword,
                                        BSTR bstrEncryptedFile, BSTR bstrEnvelopeType,
                                        BSTR bstrPlainTextFile, VARIANT_BOOL* pbResult);
    virtual ErrorCode GetLastErrorDesc(BSTR* pbstrResult);

private:
    ErrorCode m_hrLastError = VELM_OK;
    PCCERT_CONTEXT m_pSignCertContext = nullptr;
    PCCERT_CONTEXT m_pEncryptCertContext = nullptr;
    int m_nSignCertAlgorithm = CERT_ALGORITHM_RSA;
    int m_nEncryptCertAlgorithm = CERT_ALGORITHM_RSA;
};

// A PKCS#12 file opened as a certificate context with a usable private key: the first of its
// certificates with the digitalSignature usage and a key (0xA0072021 when there is none). The
// key lives in memory with the context (nothing is left in the user's key containers) and is
// wiped when the caller frees the context. Not an operation: it records no last error.
ErrorCode CreateCertContextByPFX(PCCERT_CONTEXT* ppCertContext, BSTR bstrPFXFileName,
                                 BSTR bstrPFXPassword);

} // namespace quessa
