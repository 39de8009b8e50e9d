// Whether a CA chain is present in the current user's view of the stores (which includes the
// machine's): every self-issued certificate of the chain's PKCS#7 bundle in "Root", every other
// one in "CA". Nothing is installed. The calling thread must have initialised COM for the XML
// document.
#pragma once

#include "platform/crypt/WinCrypt.h"
#include "platform/msxml/MsXml.h"
#include "sdk/codec/ErrorCode.h"

// The UTF-8 XML of one CA-chain document; 0 when the whole chain is there.
ErrorCode CheckCertChainfromBlobData(const BYTE* pbyXML, DWORD nLength);
ErrorCode CheckCertChainfromXMLDOMDoc(IXMLDOMDocument* pDocument);
// The DER PKCS#7 bundle; CRYPT_E_NOT_FOUND for the first certificate that is missing.
ErrorCode CheckCertificateChainIntegrity(const BYTE* pCertData, DWORD dwCertDataSize);
// 0 when the store holds a certificate identical to the given one.
ErrorCode CertificatesisExistinStore(PCCERT_CONTEXT pCertContext, HCERTSTORE hStore);
// Whether the running system handles sha256WithRSAEncryption signatures: a server from 6.0,
// a workstation from 5.1 with service pack 3.
bool CheckIsSystemSupportSHA256();
