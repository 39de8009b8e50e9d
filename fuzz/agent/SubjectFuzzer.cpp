// A page's DN text through the request's subject composer, in both editions. A text that is
// written at all must come out as one Name that OpenSSL reads, with one RDN per pair of the text.
#include "agent/enroll/PKCS10Request.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <openssl/x509.h>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::u16string dn(size / 2, u'\0');
    std::memcpy(dn.data(), data, dn.size() * 2);
    for (enroll::EnrollEdition edition :
         {enroll::EnrollEdition::Host, enroll::EnrollEdition::PlugIn}) {
        enroll::ByteBuffer der;
        if (enroll::ComposeSubject(edition, dn, der) != VELM_OK) {
            if (!der.empty()) std::abort(); // nothing is written on failure
            continue;
        }
        const unsigned char* p = der.data();
        X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size()));
        if (name == nullptr || p != der.data() + der.size()) std::abort();
        const size_t pairs = enroll::SplidWstr(dn, u',').size();
        if (static_cast<size_t>(X509_NAME_entry_count(name)) != pairs) std::abort();
        X509_NAME_free(name);
    }
    return 0;
}
