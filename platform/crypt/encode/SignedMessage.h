// Reading signed messages (PKCS#7 / CMS SignedData) for the crypt32 message handles: the DER
// taken whole, then its signers and certificates handed out as CryptMsgGetParam does. Nothing
// is verified here; CryptVerifyMessageSignature and the callers' own checks do that.
#pragma once

#include "platform/crypt/WinCrypt.h"

#include <memory>
#include <openssl/cms.h>
#include <vector>

namespace crypt_detail {

struct CmsContentInfoFree {
    void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
};

class CSignedMessageDecoder {
public:
    // Collects the message; the final piece decodes it (CRYPT_E_INVALID_MSG_TYPE for anything
    // but SignedData, CRYPT_E_ASN1_BADTAG for bytes that do not decode).
    HRESULT Update(const BYTE* pbData, DWORD cbData, BOOL fFinal);
    // CMSG_TYPE_PARAM, CMSG_CONTENT_PARAM, CMSG_INNER_CONTENT_TYPE_PARAM (dotted text),
    // CMSG_SIGNER_COUNT_PARAM, CMSG_SIGNER_INFO_PARAM
    // (CMSG_SIGNER_INFO), CMSG_SIGNER_CERT_INFO_PARAM (CERT_INFO with Issuer and SerialNumber),
    // CMSG_CERT_COUNT_PARAM and CMSG_CERT_PARAM (a certificate's DER). FALSE with the last error
    // set: CRYPT_E_STREAM_MSG_NOT_READY before the final update, CRYPT_E_INVALID_INDEX for an
    // index beyond the signers or certificates.
    BOOL GetParam(DWORD dwParamType, DWORD dwIndex, void* pvData, DWORD* pcbData) const;
    // A memory store of the message's certificates (CERT_STORE_PROV_MSG).
    HCERTSTORE OpenStore() const;

private:
    std::vector<BYTE> m_bytes;
    std::unique_ptr<CMS_ContentInfo, CmsContentInfoFree> m_cms;
};

} // namespace crypt_detail
