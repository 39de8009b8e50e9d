// The authority's encrypted key package as a page may send it, through the parser of both
// import routes. Whatever the text, the parse ends with a code; on success the parts are
// consistent with the session-key type, and on failure nothing is handed out.
#include "agent/enroll/ImportEncryptCert.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::u16string package(size / 2, u'\0');
    std::memcpy(package.data(), data, package.size() * 2);
    for (bool bEx : {false, true}) {
        enroll::EncryptedKeyPackage parsed;
        if (enroll::ParseEncryptCertPrivateKeyData(package, bEx, parsed) != VELM_OK) {
            if (parsed.bHasSessionKey || !parsed.sessionKey.empty() || !parsed.privateKey.empty())
                std::abort();
            continue;
        }
        if (parsed.bHasSessionKey != (parsed.algSession == CALG_3DES)) std::abort();
        if (!bEx && !parsed.bHasSessionKey) std::abort();
        if (!parsed.bHasSessionKey && !parsed.sessionKey.empty()) std::abort();
        // Every byte handed out came from the text: no more than its Base64 can carry.
        if (parsed.sessionKey.size() + parsed.privateKey.size() > package.size()) std::abort();
    }
    return 0;
}
