// What the signed-message readers share of OpenSSL's CMS decoding.
#pragma once

#include "platform/crypt/CryptHandles.h"
#include "platform/crypt/OpenSslPtr.h"
#include "platform/crypt/WinCrypt.h"

#include <memory>
#include <openssl/cms.h>
#include <string>
#include <vector>

namespace crypt_detail {

using CmsPtr = OpenSslPtr<CMS_ContentInfo, CMS_ContentInfo_free>;

struct OpenSslBytesFree {
    void operator()(unsigned char* p) const { OPENSSL_free(p); }
};
using OpenSslBytes = std::unique_ptr<unsigned char, OpenSslBytesFree>;

// The dotted text of an object identifier (empty when it does not fit).
std::string OidText(const ASN1_OBJECT* obj);
// The content octets of an INTEGER, least significant first as CERT_INFO holds serials.
std::vector<BYTE> SerialLittleEndian(const ASN1_INTEGER* serial);
// A memory store with the message's certificates.
CertStorePtr MessageStore(CMS_ContentInfo* cms);

} // namespace crypt_detail
