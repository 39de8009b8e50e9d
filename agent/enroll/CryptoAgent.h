// The enrollment edition's agent: through it a page chooses a CSP, a key length and a key
// algorithm, has key pairs generated in a new key container with a PKCS#10 request for them,
// later installs the issued certificates into that container, lists the user's certificates and
// signs and decrypts with an enrolled certificate.
//
// It lives in its own namespace: the main edition's agent has the same class name, and the two
// never meet in one program. Texts come in as NUL-terminated UTF-16 strings typed as BSTR (no
// length prefix is read and no argument freed); results go out through the last out-parameter.
// Every operation returns its error code and keeps it as the last error, except
// VELM_GetLastErrorDesc.
#pragma once

#include "agent/enroll/EnrollEdition.h"
#include "platform/core/WinTypes.h"
#include "platform/crypt/WinCrypt.h"
#include "sdk/access/ContainerCertificate.h"
#include "sdk/access/ui/SelectCertificateDlg.h"
#include "sdk/codec/ErrorCode.h"

#include <string>
#include <vector>

namespace enroll {

// The call that lets the user choose among candidates (CustomCryptUIDlgSelectCertificate).
using SelectDialogFunction = ErrorCode (*)(const SelectCertificateDialogParams*,
                                           const std::vector<PCCERT_CONTEXT>&, PCCERT_CONTEXT*);

class CCryptoAgent {
public:
    explicit CCryptoAgent(EnrollEdition edition = EnrollEdition::Host);
    CCryptoAgent(const CCryptoAgent&) = delete;
    CCryptoAgent& operator=(const CCryptoAgent&) = delete;

    // The operations in the order of their table slots. A flag result becomes VARIANT_TRUE on
    // success and is left as the caller set it on failure.

    // The host checks nothing and answers true; the plug-in checks the CA chains.
    virtual ErrorCode VELM_CheckCertificateChain(VARIANT_BOOL* pbResult);
    // The installed CSPs, "||"-separated; set only on success.
    virtual ErrorCode VELM_GetCSPInfo(BSTR* pbstrCSPInfo);
    // Key length and CSP for later key generation; the Microsoft CSPs accept only the lengths
    // they support (0xA0072400).
    virtual ErrorCode VELM_SetCSPInfo(LONG lKeyLength, BSTR bstrCSPName, VARIANT_BOOL* pbResult);
    // "RSA" or "SM2" in any case (0xA0072401 otherwise), kept as given.
    virtual ErrorCode VELM_SetKeyAlgorithm(BSTR bstrKeyAlgorithm, VARIANT_BOOL* pbResult);
    // A temporary exchange key pair in a new container: its Base64 public key (RSA the DER
    // RSAPublicKey, SM2 the authority's 136-byte layout). Always hands back a BSTR.
    virtual ErrorCode VELM_GetTempPublickey(BSTR* pbstrPublicKey);
    virtual ErrorCode VELM_ImportEncryptCert(BSTR bstrEncryptedPrivateKey, BSTR bstrP7Cert,
                                             BSTR bstrContainerName, LONG lImportFlag,
                                             VARIANT_BOOL* pbResult);
    // The container of the latest key generation or import; empty when none.
    virtual ErrorCode VELM_GetContainer(BSTR* pbstrContainerName);
    virtual ErrorCode VELM_ImportSignCert(LONG lCertType, BSTR bstrSignCert, BSTR bstrContainerName,
                                          VARIANT_BOOL* pbResult);
    // Key pairs for a single (1) or double (2) certificate and their SHA-1 (RSA) or SM3 (SM2)
    // request, Base64 in lines of 64. Always hands back a BSTR.
    virtual ErrorCode VELM_PKCS10CertRequisition(BSTR bstrSubjectDN, LONG lCertType,
                                                 LONG lGenKeyFlags, BSTR* pbstrRequest);
    // Records of the user's certificates (and, in the host, of those held in the listed CSPs'
    // containers); set only on success.
    virtual ErrorCode VELM_GetAllCertInfo(BSTR* pbstrCertInfo);
    // Whether the user may create keys, tried by creating one (and deleting it again).
    virtual ErrorCode VELM_HavePermissiontoGenerateKeyPair(VARIANT_BOOL* pbResult);
    // The same request signed with MD5; RSA only.
    virtual ErrorCode VELM_PKCS10CertRequisitionwithMD5(BSTR bstrSubjectDN, LONG lCertType,
                                                        LONG lGenKeyFlags, BSTR* pbstrRequest);
    // The signing certificate: the user's choice among the "My" certificates for digital
    // signatures (and, in the host, the SM2 certificates of the listed CSPs' containers) that
    // pass the filters. The result is its subject DN, kept even when a later step fails; the
    // previous selection is dropped first in any case.
    virtual ErrorCode VELM_SelectCertificate(BSTR bstrSubjectDNFilter, BSTR bstrIssuerDN,
                                             BSTR bstrSN, BSTR* pbstrSubjectDN);
    // One property of the signing certificate, its type named in any letter case.
    virtual ErrorCode VELM_GetSelectCertInfo(BSTR bstrCertInfoType, BSTR* pbstrInfo);
    // The Base64 SignedData of the text's UTF-8 bytes; only VARIANT_TRUE attaches them.
    virtual ErrorCode VELM_SignMsgPKCS7(BSTR bstrSourceData, BSTR bstrHashAlg,
                                        VARIANT_BOOL bAttached, BSTR* pbstrSignature);
    // The text a CMS envelope (RSA) or an SM2 ciphertext (either layout) holds, opened with the
    // encryption certificate of the serial number.
    virtual ErrorCode VELM_DecryptMsg(BSTR bstrEncryptedData, BSTR bstrSN, BSTR* pbstrPlainText);
    // The CSPs whose containers are searched for certificates held only there (host only).
    virtual ErrorCode VELM_SetCSPList(BSTR bstrCSPList, VARIANT_BOOL* pbResult);
    // The last error's text ("" when there is none) and "\n(0x%08x)"; returns 0 and leaves the
    // last error as it is.
    virtual ErrorCode VELM_GetLastErrorDesc(BSTR* pbstrErrorDesc);

    virtual ~CCryptoAgent();

    EnrollEdition Edition() const { return m_eEdition; }

    // Only tests put another dialog in place.
    void SetSelectDialog(SelectDialogFunction pfnSelectDialog)
    {
        m_pfnSelectDialog = pfnSelectDialog;
    }

protected:
    ErrorCode Result(ErrorCode nCode);
    // The decryption certificate of the serial number among the store's key-encipherment
    // certificates and those of every non-Microsoft CSP's containers.
    ErrorCode SelectEncryptCertificate(LPCWSTR lpwszSN, VARIANT_BOOL* pbResult);
    void DropSignSelection();
    void DropEncryptSelection();
    // The user's choice among the candidates, with the dialog's parent rules of the caller.
    ErrorCode ChooseCertificate(LPCWSTR lpwszOperation, bool bSigning,
                                const std::vector<PCCERT_CONTEXT>& vecCandidates,
                                PCCERT_CONTEXT* ppChosen);
    // A request operation: the key algorithm already checked, bRSA set.
    ErrorCode RequestCertificate(LPCWSTR lpwszOperation, BSTR bstrSubjectDN, LONG lCertType,
                                 LONG lGenKeyFlags, bool bRSA, ALG_ID algHash, BSTR* pbstrRequest);

    const EnrollEdition m_eEdition;
    ErrorCode m_nLastError = VELM_OK;
    std::u16string m_wstrKeyAlgorithm;
    std::u16string m_wstrCSPName;
    // 0 lets the CSP choose its default length, for a request made before any CSP was set.
    LONG m_nKeyLength = 0;
    std::u16string m_wstrContainerName;
    std::u16string m_wstrCSPList;
    int m_bSignCertSM2 = 0;
    int m_bUnregisteredSignCert = 0;
    PCCERT_CONTEXT m_pSignCertContext = nullptr;
    PCCERT_CONTEXT m_pEncryptCertContext = nullptr;
    PUNREGISTERED_CERT_CONTEXT m_pUnregisteredCertContext = nullptr;
    PUNREGISTERED_CERT_CONTEXT m_pUnregisteredEncryptCertContext = nullptr;
    SelectDialogFunction m_pfnSelectDialog = &CustomCryptUIDlgSelectCertificate;
};

// SM2 decryption with the key of a store certificate or of a container-held one: the CSP's
// ciphertext layout is tried first, then DER SM2Cipher (0x80071771 for bytes that are neither).
// The plaintext, followed by one zero byte, is the caller's to wipe and delete[].
ErrorCode DecryptSessionKeyByCertContext(BYTE** ppbData, DWORD* pcbData,
                                         PCCERT_CONTEXT pCertContext, const BYTE* pbCipher,
                                         DWORD cbCipher);
ErrorCode DecryptSessionKeyByUnregisteredCert(BYTE** ppbData, DWORD* pcbData,
                                              const UNREGISTERED_CERT_CONTEXT* pUnregCert,
                                              const BYTE* pbCipher, DWORD cbCipher);
// SM2 SignedData (Base64) with the CSP key of a store certificate.
ErrorCode SM2SignBinaryData(PCCERT_CONTEXT pCertContext, const BYTE* pbData, DWORD cbData,
                            bool bAttach, LPCSTR pszSignatureOID, BSTR* pbstrSignature);

// Leading and trailing U+0020 removed (tabs and line breaks stay).
std::u16string TrimBlanks(LPCWSTR lpwszText);
// The first "&amp;" (an ampersand the page escaped) turned back into "&"; later ones stay.
std::u16string UnescapeFirstAmpersand(std::u16string wstrText);

} // namespace enroll
