// Signed messages come from pages and files: decoding must refuse anything malformed without
// reading outside the message, and the content handed out must cover its length.
#include "platform/crypt/encode/CryptEncode.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 0x100000) return 0;
    CRYPT_VERIFY_MESSAGE_PARA para{sizeof para, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, nullptr,
                                   nullptr};
    const auto cb = static_cast<DWORD>(size);
    for (DWORD index : {0u, 1u}) {
        DWORD cbContent = 0;
        PCCERT_CONTEXT signer = nullptr;
        if (!CryptVerifyMessageSignature(&para, index, data, cb, nullptr, &cbContent, &signer)) {
            continue;
        }
        std::vector<BYTE> content(cbContent);
        CryptVerifyMessageSignature(&para, index, data, cb, content.data(), &cbContent, nullptr);
        CertFreeCertificateContext(signer);
    }
    // The first half of the input as the content of a detached signature over the whole.
    const BYTE* pieces[] = {data};
    DWORD sizes[] = {cb / 2};
    PCCERT_CONTEXT signer = nullptr;
    if (CryptVerifyDetachedMessageSignature(&para, 0, data, cb, 1, pieces, sizes, &signer)) {
        CertFreeCertificateContext(signer);
    }
    return 0;
}
