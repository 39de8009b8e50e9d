#include "sdk/codec/CertificateOperations.h"

#include "sdk/codec/CodecResult.h"
#include "sdk/codec/OpenSSLPtr.h"
#include "sdk/codec/TraceHelper.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

ErrorCode ConvertCertDataToX509(const BYTE* pbyCertData, int nCertDataSize, X509** ppX509)
{
    TraceHelper th(u"ConvertCertDataToX509");
    if (pbyCertData == nullptr || nCertDataSize <= 0 || ppX509 == nullptr) {
        TRACE_FAIL_A("Check parameters", CODEC_E_FAILED, "no certificate bytes");
        return CODEC_E_FAILED;
    }
    BioPtr bio(BIO_new_mem_buf(pbyCertData, nCertDataSize));
    if (!bio) {
        TRACE_FAIL_A("BIO_new_mem_buf", CODEC_E_FAILED, "!pBIO");
        return CODEC_E_FAILED;
    }
    // A DER certificate is not PEM: that first attempt's errors are not the caller's.
    ERR_set_mark();
    X509Ptr x509(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!x509 && BIO_reset(bio.get()) > 0) x509.reset(d2i_X509_bio(bio.get(), nullptr));
    ERR_pop_to_mark();
    if (!x509) {
        TRACE_FAIL_A("d2i_X509_bio", CODEC_E_FAILED, "neither PEM nor DER certificate");
        return CODEC_E_FAILED;
    }
    *ppX509 = x509.release();
    return VELM_OK;
}

ErrorCode CheckX509KeyUsage(X509* pX509, DWORD dwRequiredKeyUsage)
{
    TraceHelper th(u"CheckX509KeyUsage");
    if (pX509 == nullptr || X509_check_purpose(pX509, -1, 0) != 1) {
        TRACE_FAIL_A("X509_check_purpose", CODEC_E_FAILED, "extensions not cached");
        return CODEC_E_FAILED;
    }
    if ((X509_get_extension_flags(pX509) & EXFLAG_KUSAGE) == 0) {
        TRACE_FAIL_A("Check key usage", VELM_E_INVALID_KEY_USAGE, "no keyUsage extension");
        return VELM_E_INVALID_KEY_USAGE;
    }
    if ((X509_get_key_usage(pX509) & dwRequiredKeyUsage) != dwRequiredKeyUsage) {
        TRACE_FAIL_A("Check key usage", VELM_E_INVALID_KEY_USAGE, "required usage missing");
        return VELM_E_INVALID_KEY_USAGE;
    }
    return VELM_OK;
}

ErrorCode CheckCertKeyUsage(const BYTE* pbyCertData, int nCertDataSize, DWORD dwRequiredKeyUsage)
{
    TraceHelper th(u"CheckCertKeyUsage");
    X509* pX509 = nullptr;
    if (ConvertCertDataToX509(pbyCertData, nCertDataSize, &pX509) != VELM_OK) return CODEC_E_FAILED;
    X509Ptr x509(pX509);
    return CheckX509KeyUsage(x509.get(), dwRequiredKeyUsage);
}
