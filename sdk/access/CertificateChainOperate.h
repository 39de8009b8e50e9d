// The installed cryptographic service providers, the text records that describe certificates to
// a page, and the import of the authority's CA chains.
#pragma once

#include "platform/core/WinTypes.h"
#include "platform/crypt/WinCrypt.h"
#include "platform/msxml/MsXml.h"
#include "sdk/access/ContainerCertificate.h"
#include "sdk/codec/ErrorCode.h"

#include <string>

// The names of all providers in enumeration order, joined by "||", as a new[] wide text (empty
// when there are none).
ErrorCode GetAllCSPName(LPWSTR* ppwszAllCSPName);

// --- Certificate records ---------------------------------------------------------------------
//
// A record describes one certificate to a page: subject DN (X.500 text), serial number (lower-case
// hex, most significant byte first), NotBefore and NotAfter in local time
// ("YYYY-MM-DD hh:mm:ss") and the CSP name, joined by ";". A listing joins records with "||".
// Nothing is escaped: a subject holding ";" or "||" is written as it is. On failure the output
// keeps what was appended before the failing step.

// The records of the store's certificates that carry a provider name in their key-provider
// property, in the store's order; those without are skipped. Any other failure stops the listing
// with its code. E_INVALIDARG for a null store.
ErrorCode GetAllCertificatesInfoinStore(std::u16string& wstrInfo, HCERTSTORE hCertStore);
// The record of a store certificate (CSP name from its key-provider property; CRYPT_E_NOT_FOUND
// when it has none or the property names no provider), or of a container-held one.
ErrorCode GetCertificateInfo(std::u16string& wstrInfo, PCCERT_CONTEXT pCertContext);
ErrorCode GetCertificateInfoUnregisteredCert(std::u16string& wstrInfo,
                                             const UNREGISTERED_CERT_CONTEXT* pUnregCert);
// The certificate's CRYPT_KEY_PROV_INFO in a new[] buffer (delete[]).
ErrorCode GetCertificateContextProperty(DWORD* pcbData, PCCERT_CONTEXT pCertContext,
                                        BYTE** ppbData);
// "%04d-%02d-%02d %02d:%02d:%02d" of the time; E_INVALIDARG for none.
ErrorCode GetTimeString(const SYSTEMTIME* pstTime, std::u16string& wstrTime);
// UTC to local time in place; left as it was on failure.
ErrorCode ConvertUTCtimetoLocalTime(SYSTEMTIME* pstTime);

// --- CA chains --------------------------------------------------------------------------------
//
// A CA-chain document (resource type "CERTIFICATE", UTF-8 XML): under the root element, one
// RootCACertificate element whose Certificate children each carry, by position, the registry path
// below HKEY_LOCAL_MACHINE, the certificate's SHA-1 thumbprint (40 hex digits) and the Base64
// registry blob of a root certificate; and one P7bContent element with the Base64 PKCS#7 bundle
// of the chain's certificates. Roots go straight into the registry that backs the machine's root
// store, the bundle's other certificates into the machine's "CA" store.
//
// The XML document comes from the COM runtime: the calling thread must have initialised COM,
// else every step that loads a document fails with CO_E_NOTINITIALIZED.

// What differs between the deliverables that carry the installer. Every build checks each
// certificate's validity and refuses a root whose thumbprint is not that of its certificate.
struct CertChainBuild {
    // The first Certificate that fails ends the import of its document with that code.
    bool bStopAtFirstFailedCertificate;
    // Each bundle certificate's subject text is read before it is added; a failure ends the loop.
    bool bReadNameBeforeAdding;
    // How many rows of the retired SM2 table the build carries (the first ones).
    size_t cRetiredSM2Rows;
};
// npZelvane.BRAMEL.x86 and PalisorPDFPlugin.Zozizuvi.x64.
inline constexpr CertChainBuild kMainCertChainBuild{false, false, 8};
// npZelvane.CertEnrollment.WQ.x86 and Orvella.BRAMEL.x64.
inline constexpr CertChainBuild kOlderCertChainBuild{true, true, 8};
// npZelvane.Quessa.x86.
inline constexpr CertChainBuild kQuessaCertChainBuild{true, true, 5};

// FindChildNode's "not found": a success-class status with no node.
inline constexpr ErrorCode XML_NODE_NOT_FOUND = static_cast<ErrorCode>(0x20001402);
// A Certificate element with fewer than three children.
inline constexpr ErrorCode CERTIFICATE_NODE_INCOMPLETE = static_cast<ErrorCode>(0xA0071402);
// The registry key of the machine's root certificates.
inline constexpr char16_t ROOT_CERTIFICATES_PATH[] =
    u"SOFTWARE\\Microsoft\\SystemCertificates\\ROOT\\Certificates";
// A registry status as an error code.
inline ErrorCode RegistryStatusCode(LONG status)
{
    return static_cast<ErrorCode>(0x80070000U | static_cast<DWORD>(status));
}
// The longest CA-chain document read, in bytes.
inline constexpr DWORD MAX_CERT_CHAIN_RESOURCE = MAX_XML_DOCUMENT_CHARS;

// The resource (type "CERTIFICATE") of the module, imported.
ErrorCode ImportCertificateChainfromResoure(HMODULE hModule, UINT uResourceID,
                                            const CertChainBuild& build = kMainCertChainBuild);
// A copy of the module's "CERTIFICATE" resource in a new[] buffer.
ErrorCode LoadModuleResource(HMODULE hModule, UINT uResourceID, BYTE** ppbData, DWORD* pcbData);
ErrorCode ImportCertificateChainfromBlobData(const BYTE* pbXML, DWORD cbXML,
                                             const CertChainBuild& build = kMainCertChainBuild);
// The UTF-8 bytes loaded into a new XML document (released by the caller).
ErrorCode LoadXMLDom(const BYTE* pbXML, DWORD cbXML, IXMLDOMDocument** ppDocument);
ErrorCode ImportCertChainfromXMLDOMDoc(IXMLDOMDocument* pDocument,
                                       const CertChainBuild& build = kMainCertChainBuild);
// The document's last child.
ErrorCode GetXMLRootNode(IXMLDOMDocument* pDocument, IXMLDOMNode** ppRoot);
// The first child whose name contains the name, in any case; XML_NODE_NOT_FOUND and no node
// when none does.
ErrorCode FindChildNode(IXMLDOMNode* pParent, LPCWSTR lpwszName, IXMLDOMNode** ppChild);
// The node's text in a new[] wide text.
ErrorCode GetNodeValue(IXMLDOMNode* pNode, LPWSTR* ppwszValue);
ErrorCode ParseRootCACertificateNode(IXMLDOMNode* pNode,
                                     const CertChainBuild& build = kMainCertChainBuild);
// One root certificate: written unless it has expired at ftNow; CRYPT_E_HASH_VALUE (nothing
// written) when the thumbprint text is not the certificate's.
ErrorCode ParseCertificateNode(const FILETIME& ftNow, IXMLDOMNode* pNode);
// The texts of the first three children (new[] wide texts).
ErrorCode GetRegisteredCertificateInfoNode(IXMLDOMNode* pNode, LPWSTR* ppwszPath,
                                           LPWSTR* ppwszThumbprint, LPWSTR* ppwszBlob);
// The DER certificate (property 32) of a Base64 registry blob, read as the certificate store
// reads it, in a new[] buffer. E_FAIL for a blob without it or with an entry that runs past its
// end; CRYPT_E_HASH_VALUE for one with a second certificate or an id or length with bits above
// the low 24, which readers could take for different certificates.
ErrorCode GetCertFromCertificateBlobProperties(LPCWSTR lpwszBlob, BYTE** ppbCert, DWORD* pcbCert);
// *pbExpired when the certificate's not-after lies before ftNow.
ErrorCode CheckCertValidTime(const FILETIME& ftNow, PCCERT_CONTEXT pCertContext, BOOL* pbExpired);
ErrorCode GetMachineTime(FILETIME* pftNow);
ErrorCode WriteCertificatetoRegistry(LPCWSTR lpwszPath, LPCWSTR lpwszThumbprint, LPCWSTR lpwszBlob);
// The value "Blob" (REG_BINARY) of HKEY_LOCAL_MACHINE\path\sub-key.
ErrorCode RegWriteBinaryValue(LPCWSTR lpwszPath, LPCWSTR lpwszSubKey, const BYTE* pbData,
                              DWORD cbData);
ErrorCode ParseP7bContentNode(IXMLDOMNode* pNode,
                              const CertChainBuild& build = kMainCertChainBuild);
// A read-only in-memory store over a PKCS#7 bundle (closed by the caller).
ErrorCode ImportP7bCertificatestoStore(const BYTE* pbData, DWORD cbData, HCERTSTORE* phStore);
// The bundle's certificates that are neither expired nor self-issued, added to the machine's
// "CA" store (one already there counts as added).
ErrorCode AddCACertficatetoStore(HCERTSTORE hBundle,
                                 const CertChainBuild& build = kMainCertChainBuild);
// Encoded issuer equal to encoded subject.
bool IsSelfIssuedCertificate(PCCERT_CONTEXT pCertContext);
