/*
 * Turns OpenSSL certificates into CryptoAPI ones by way of their DER encoding. The stack version
 * calls the single one for each certificate it keeps. Owning pointers free the store and the
 * contexts on an early return, and the store is released to the caller after the last certificate
 * went in.
 */
#include "pdf/signing/CertConvert.h"

#include "platform/core/LastError.h"
#include "platform/crypt/CryptHandles.h"
#include "platform/trace/DebugOutput.h"

#include <string>

namespace {

constexpr ErrorCode kNotEncodable = static_cast<ErrorCode>(0x8007054F);

void TraceSubject(X509* pX509)
{
    char subject[512] = {};
    X509_NAME_oneline(X509_get_subject_name(pX509), subject, sizeof subject);
    OutputDebugStringA(("Cert subject=[" + std::string(subject) + "]").c_str());
}

} // namespace

ErrorCode X509ToCertContext(X509* pX509, PCCERT_CONTEXT* ppCertContext)
{
    if (pX509 == nullptr || ppCertContext == nullptr) return E_INVALIDARG;
    *ppCertContext = nullptr;
    unsigned char* der = nullptr;
    const int length = i2d_X509(pX509, &der);
    if (length <= 0) return kNotEncodable;
    PCCERT_CONTEXT context = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                          der, static_cast<DWORD>(length));
    // The context holds its own copy of the encoding.
    OPENSSL_free(der);
    if (context == nullptr) return ConvertFailureLastError(GetLastError());
    *ppCertContext = context;
    return VELM_OK;
}

ErrorCode X509StackToCertStore(STACK_OF(X509) * pStack, HCERTSTORE* phStore)
{
    if (pStack == nullptr || phStore == nullptr) return E_INVALIDARG;
    *phStore = nullptr;
    CertStorePtr store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    if (!store) return ConvertFailureLastError(GetLastError());
    for (int i = 0; i < sk_X509_num(pStack); ++i) {
        X509* x509 = sk_X509_value(pStack, i);
        TraceSubject(x509);
        // Asks whether the certificate could have issued itself, which compares fields such as the
        // names and does not verify the signature.
        if (X509_check_issued(x509, x509) == X509_V_OK) continue;
        PCCERT_CONTEXT context = nullptr;
        const ErrorCode nResult = X509ToCertContext(x509, &context);
        if (nResult != VELM_OK) return nResult;
        CertContextPtr owned(context);
        // A certificate that appears twice in the stack counts as added, not as an error; owned
        // then frees the local reference.
        if (!CertAddCertificateContextToStore(store.get(), context, CERT_STORE_ADD_USE_EXISTING,
                                              nullptr))
            return ConvertFailureLastError(GetLastError());
    }
    *phStore = store.release();
    return VELM_OK;
}
