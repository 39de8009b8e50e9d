// What the signing dialogs' tests share: certificates made on the spot, and a certificate
// source for the seal dialog that searches them as the stores do.
#pragma once

#include "platform/crypt/WinCrypt.h"
#include "sdk/access/CertificateQuery.h"
#include "sdk/access/ui/CertHandle.h"
#include "tests/support/FakeSealCertificates.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <string>
#include <utility>
#include <vector>

// A self-signed certificate with the subject's entries in order (short name, UTF-8 value).
inline std::vector<BYTE> MakeCertificate(const std::vector<std::pair<const char*, std::string>>& dn)
{
    EVP_PKEY* key = EVP_EC_gen("prime256v1");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 0x5EA1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365);
    X509_NAME* name = X509_get_subject_name(x);
    for (const auto& [field, value] : dn)
        X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                   0);
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key);
    X509_sign(x, key, EVP_sha256());
    unsigned char* der = nullptr;
    const int n = i2d_X509(x, &der);
    std::vector<BYTE> out(der, der + n);
    OPENSSL_free(der);
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
}

inline std::u16string SubjectOf(const std::vector<BYTE>& der)
{
    PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                    der.data(), static_cast<DWORD>(der.size()));
    LPWSTR text = nullptr;
    DWORD cch = 0;
    GetCertSubject(c, &text, &cch, CERT_X500_NAME_STR);
    std::u16string out = text != nullptr ? text : u"";
    delete[] text;
    CertFreeCertificateContext(c);
    return out;
}

// Certificates as the stores would offer them: the search takes every certificate whose
// subject contains the filter, as the store search does.
class StoreCertificates : public SealCertificateSource {
public:
    ErrorCode SelectSignCert(CertHandle** pphSelectedCert, LPCWSTR, HWND,
                             LPCWSTR lpwszSubject) override
    {
        asked.push_back(lpwszSubject);
        for (const std::vector<BYTE>& der : certs)
            if (SubjectOf(der).find(lpwszSubject) != std::u16string::npos) {
                PCCERT_CONTEXT c =
                    CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                 der.data(), static_cast<DWORD>(der.size()));
                auto* h = new CertHandle;
                AssignToCertHandle(h, c);
                *pphSelectedCert = h;
                ++live;
                return VELM_OK;
            }
        return kNoCertificate;
    }
    ErrorCode ShowCertificateInfo(HWND, CertHandle*) override
    {
        ++viewed;
        return VELM_OK;
    }
    void ReleaseCertHandle(CertHandle* hCert) override
    {
        if (hCert == nullptr) return;
        --live;
        CleanupCertHandle(hCert);
        delete hCert;
    }

    std::vector<std::vector<BYTE>> certs;
    std::vector<std::u16string> asked;
    int live = 0;
    int viewed = 0;
};

// The subject of the certificate a handle stands for.
inline std::u16string SubjectOfHandle(const CertHandle* cert)
{
    LPWSTR text = nullptr;
    DWORD cch = 0;
    GetCertSubject(GetCertContextFromHandle(cert), &text, &cch, CERT_X500_NAME_STR);
    std::u16string out = text != nullptr ? text : u"";
    delete[] text;
    return out;
}
