#include "sdk/codec/SMFileCertOperations.h"

#include "sdk/codec/CertificateOperations.h"
#include "sdk/codec/CodecResult.h"
#include "sdk/codec/OpenSSLPtr.h"
#include "sdk/codec/TraceHelper.h"

#include <climits>
#include <cstring>
#include <openssl/core_names.h>
#include <openssl/x509v3.h>

namespace {

X509Ptr ReadCertificate(const BYTE* pbyCertData, int nCertDataSize)
{
    X509* pX509 = nullptr;
    if (ConvertCertDataToX509(pbyCertData, nCertDataSize, &pX509) != VELM_OK) return nullptr;
    return X509Ptr(pX509);
}

ErrorCode HandOutCopy(const unsigned char* pbyData, size_t cbData, BYTE** ppbyOut, int* pnOutSize)
{
    if (cbData > INT_MAX) return CODEC_E_FAILED;
    ByteArray copy = NewByteArray(cbData);
    if (!copy) {
        TRACE_FAIL_A("new BYTE[]", CODEC_E_FAILED, "!pbyData");
        return CODEC_E_FAILED;
    }
    if (cbData != 0) std::memcpy(copy.get(), pbyData, cbData);
    *ppbyOut = copy.release();
    *pnOutSize = static_cast<int>(cbData);
    return VELM_OK;
}

// The DER of an object through its i2d function, in a new array.
template <typename T>
ErrorCode HandOutDER(const T* pObject, int (*pfnI2D)(const T*, unsigned char**), BYTE** ppbyOut,
                     int* pnOutSize)
{
    int cbDER = pfnI2D(pObject, nullptr);
    if (cbDER <= 0) return CODEC_E_FAILED;
    ByteArray der = NewByteArray(static_cast<size_t>(cbDER));
    if (!der) return CODEC_E_FAILED;
    unsigned char* p = der.get();
    if (pfnI2D(pObject, &p) != cbDER) return CODEC_E_FAILED;
    *ppbyOut = der.release();
    *pnOutSize = cbDER;
    return VELM_OK;
}

// Reads the certificate and hands out the DER of one of its parts.
template <typename T>
ErrorCode HandOutCertificatePart(const BYTE* pbyCertData, int nCertDataSize,
                                 const T* (*pfnGetPart)(const X509*),
                                 int (*pfnI2D)(const T*, unsigned char**), const char* pszStep,
                                 BYTE** ppbyOut, int* pnOutSize)
{
    if (ppbyOut == nullptr || pnOutSize == nullptr) return CODEC_E_FAILED;
    X509Ptr x509 = ReadCertificate(pbyCertData, nCertDataSize);
    if (!x509) return CODEC_E_FAILED;
    const T* pPart = pfnGetPart(x509.get());
    if (pPart == nullptr || HandOutDER(pPart, pfnI2D, ppbyOut, pnOutSize) != VELM_OK) {
        TRACE_FAIL_A(pszStep, CODEC_E_FAILED, "missing or not encodable");
        return CODEC_E_FAILED;
    }
    return VELM_OK;
}

// One affine coordinate of an EC key as 32 big-endian bytes.
ByteArray GetCoordinate(const EVP_PKEY* pKey, const char* pszParam)
{
    BIGNUM* pValue = nullptr;
    if (EVP_PKEY_get_bn_param(pKey, pszParam, &pValue) != 1) return nullptr;
    BignumPtr value(pValue);
    ByteArray bytes = NewByteArray(SM2_COORDINATE_SIZE);
    if (!bytes ||
        BN_bn2binpad(value.get(), bytes.get(), SM2_COORDINATE_SIZE) != SM2_COORDINATE_SIZE)
        return nullptr;
    return bytes;
}

} // namespace

ErrorCode GetPublicKeyXYFromSM2Cert(const BYTE* pbyCertData, int nCertDataSize, BYTE** ppbyX,
                                    int* pnXSize, BYTE** ppbyY, int* pnYSize)
{
    TraceHelper th(u"GetPublicKeyXYFromSM2Cert");
    if (ppbyX == nullptr || pnXSize == nullptr || ppbyY == nullptr || pnYSize == nullptr)
        return CODEC_E_FAILED;
    X509Ptr x509 = ReadCertificate(pbyCertData, nCertDataSize);
    if (!x509) return CODEC_E_FAILED;
    // OpenSSL 3 reads a key on the SM2 curve as an "SM2" key, any other curve as "EC".
    EVP_PKEY* pKey = X509_get0_pubkey(x509.get());
    if (pKey == nullptr || (!EVP_PKEY_is_a(pKey, "EC") && !EVP_PKEY_is_a(pKey, "SM2"))) {
        TRACE_FAIL_A("EVP_PKEY_get0_SM2_KEY", CODEC_E_FAILED, "no elliptic-curve public key");
        return CODEC_E_FAILED;
    }
    ByteArray x = GetCoordinate(pKey, OSSL_PKEY_PARAM_EC_PUB_X);
    ByteArray y = GetCoordinate(pKey, OSSL_PKEY_PARAM_EC_PUB_Y);
    if (!x || !y) {
        TRACE_FAIL_A("_SM2_GetBNBytes", CODEC_E_FAILED, "coordinate missing or over 32 bytes");
        return CODEC_E_FAILED;
    }
    *ppbyX = x.release();
    *pnXSize = SM2_COORDINATE_SIZE;
    *ppbyY = y.release();
    *pnYSize = SM2_COORDINATE_SIZE;
    return VELM_OK;
}

ErrorCode GetIssuerFromCert(const BYTE* pbyCertData, int nCertDataSize, BYTE** ppbyIssuer,
                            int* pnIssuerSize)
{
    TraceHelper th(u"GetIssuerFromCert");
    return HandOutCertificatePart<X509_NAME>(
        pbyCertData, nCertDataSize,
        [](const X509* pX509) -> const X509_NAME* { return X509_get_issuer_name(pX509); },
        i2d_X509_NAME, "i2d_X509_NAME", ppbyIssuer, pnIssuerSize);
}

ErrorCode GetSerialNumberFromCert(const BYTE* pbyCertData, int nCertDataSize,
                                  BYTE** ppbySerialNumber, int* pnSerialNumberSize)
{
    TraceHelper th(u"GetSerialNumberFromCert");
    return HandOutCertificatePart<ASN1_INTEGER>(pbyCertData, nCertDataSize, X509_get0_serialNumber,
                                                i2d_ASN1_INTEGER, "i2d_ASN1_INTEGER",
                                                ppbySerialNumber, pnSerialNumberSize);
}

ErrorCode GetSubjectKeyIDFromCert(const BYTE* pbyCertData, int nCertDataSize,
                                  BYTE** ppbySubjectKeyID, int* pnSubjectKeyIDSize)
{
    TraceHelper th(u"GetSubjectKeyIDFromCert");
    if (ppbySubjectKeyID == nullptr || pnSubjectKeyIDSize == nullptr) return CODEC_E_FAILED;
    X509Ptr x509 = ReadCertificate(pbyCertData, nCertDataSize);
    if (!x509) return CODEC_E_FAILED;
    int nIndex = X509_get_ext_by_NID(x509.get(), NID_subject_key_identifier, -1);
    X509_EXTENSION* pExtension = nIndex >= 0 ? X509_get_ext(x509.get(), nIndex) : nullptr;
    const ASN1_OCTET_STRING* pValue =
        pExtension != nullptr ? X509_EXTENSION_get_data(pExtension) : nullptr;
    if (pValue == nullptr) {
        TRACE_FAIL_A("X509_get_ext_by_NID", CODEC_E_FAILED, "no subjectKeyIdentifier");
        return CODEC_E_FAILED;
    }
    // The extension value is the DER of an OCTET STRING whose content is the identifier; its
    // length octets may take more than one byte, and nothing may follow it.
    const unsigned char* p = ASN1_STRING_get0_data(pValue);
    long cbValue = ASN1_STRING_length(pValue);
    Asn1OctetStringPtr keyID(d2i_ASN1_OCTET_STRING(nullptr, &p, cbValue));
    if (!keyID || p != ASN1_STRING_get0_data(pValue) + cbValue) {
        TRACE_FAIL_A("d2i_ASN1_OCTET_STRING", CODEC_E_FAILED, "value is not one OCTET STRING");
        return CODEC_E_FAILED;
    }
    return HandOutCopy(ASN1_STRING_get0_data(keyID.get()),
                       static_cast<size_t>(ASN1_STRING_length(keyID.get())), ppbySubjectKeyID,
                       pnSubjectKeyIDSize);
}
