// Certificates, names, extensions and PKCS#7 bundles as they arrive from files and pages.
#include "platform/crypt/WinCrypt.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

// Each format is rendered twice, once into a buffer that may be too short and once into one of the
// size asked for.
void ReadNames(const CERT_NAME_BLOB& name)
{
    for (DWORD type :
         {CERT_SIMPLE_NAME_STR, CERT_OID_NAME_STR, CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG,
          CERT_X500_NAME_STR | CERT_NAME_STR_NO_QUOTING_FLAG | CERT_NAME_STR_CRLF_FLAG |
              CERT_NAME_STR_NO_PLUS_FLAG}) {
        WCHAR small[8];
        // Eight characters include the terminator, so a name with more than seven characters of
        // text exercises the truncating path.
        CertNameToStrW(X509_ASN_ENCODING, &name, type, small, 8);
        // With no buffer the call returns the characters needed, terminator included, which is the
        // capacity handed to the last call.
        DWORD cch = CertNameToStrW(X509_ASN_ENCODING, &name, type, nullptr, 0);
        std::vector<WCHAR> text(cch);
        CertNameToStrW(X509_ASN_ENCODING, &name, type, text.data(), cch);
    }
}

// Only reads the context and does not free it: one caller frees its certificate itself, the other
// leaves that to the store enumeration.
void ReadCertificate(PCCERT_CONTEXT cert)
{
    ReadNames(cert->pCertInfo->Subject);
    ReadNames(cert->pCertInfo->Issuer);
    for (DWORD type : {CERT_NAME_SIMPLE_DISPLAY_TYPE, CERT_NAME_EMAIL_TYPE, CERT_NAME_DNS_TYPE,
                       CERT_NAME_FRIENDLY_DISPLAY_TYPE}) {
        WCHAR text[64];
        CertGetNameStringW(cert, type, 0, nullptr, text, 64);
        CertGetNameStringW(cert, type, CERT_NAME_ISSUER_FLAG, nullptr, text, 64);
    }
    const CERT_INFO* info = cert->pCertInfo;
    for (DWORD i = 0; i < info->cExtension; ++i) {
        // Every extension value is tried as all four structures, whatever its own identifier says,
        // so each decoder also meets data meant for another.
        for (LPCSTR type : {X509_KEY_USAGE, X509_OCTET_STRING, X509_BASIC_CONSTRAINTS2,
                            X509_ENHANCED_KEY_USAGE}) {
            // The first decode, without a buffer, only sets cb to the bytes needed; the second
            // takes cb as the capacity of out. A value refused by the first is not decoded again.
            DWORD cb = 0;
            if (CryptDecodeObjectEx(X509_ASN_ENCODING, type, info->rgExtension[i].Value.pbData,
                                    info->rgExtension[i].Value.cbData, 0, nullptr, nullptr, &cb)) {
                std::vector<BYTE> out(cb);
                CryptDecodeObjectEx(X509_ASN_ENCODING, type, info->rgExtension[i].Value.pbData,
                                    info->rgExtension[i].Value.cbData, 0, nullptr, out.data(), &cb);
            }
        }
    }
    BYTE id[64];
    DWORD cb = sizeof id;
    CertGetCertificateContextProperty(cert, CERT_KEY_IDENTIFIER_PROP_ID, id, &cb);
    // A null time means the current time, so the outcome depends on the clock; it is ignored here.
    CertVerifyTimeValidity(nullptr, info);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 20) return 0;
    // The name and store blobs take non-const pointers, hence a copy that all three readings of
    // the input share.
    std::vector<BYTE> input(data, data + size);
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, input.data(),
                                                       static_cast<DWORD>(input.size()));
    if (cert != nullptr) {
        ReadCertificate(cert);
        CertFreeCertificateContext(cert);
    }
    // The whole input is also read as an encoded name, whether or not it parsed as a certificate.
    CERT_NAME_BLOB name{static_cast<DWORD>(input.size()), input.data()};
    ReadNames(name);
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(input.size()), input.data()};
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_PKCS7, 0, 0, 0, &blob);
    if (store != nullptr) {
        PCCERT_CONTEXT member = nullptr;
        // Each call frees the context passed in as the previous one, so member needs no free of
        // its own. Leaving the loop early would leave one context to be freed by hand.
        while ((member = CertEnumCertificatesInStore(store, member)) != nullptr)
            ReadCertificate(member);
        CertCloseStore(store, 0);
    }
    return 0;
}
