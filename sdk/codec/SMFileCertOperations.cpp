/*
 * Reads SM2 certificates and SM2 file certificates with OpenSSL and hands their parts out as new
 * arrays. The certificate readers decode the input to an X509, pick one part and copy it out; the
 * reader of issuer plus serial first tries a plain walk over the DER and decodes fully only when
 * that walk fails. ParseSM2PFX splits a file certificate into encrypted key and certificate, and
 * DecryptSM2PFX builds on it, decrypting the key with the PIN and checking it against the
 * certificate's public key. Results stay in owning locals until the last step that can fail, so
 * the caller's pointers are written on success only.
 */
#include "sdk/codec/SMFileCertOperations.h"

#include "sdk/codec/CertificateOperations.h"
#include "sdk/codec/CodecResult.h"
#include "sdk/codec/DataEncryption.h"
#include "sdk/codec/OpenSSLPtr.h"
#include "sdk/codec/TraceHelper.h"
#include "sdk/codec/sm/SM2.h"
#include "sdk/codec/sm/SMObjects.h"

#include <climits>
#include <cstring>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/x509v3.h>

namespace {

// Takes ownership of the X509 that ConvertCertDataToX509 creates, so the callers below can return
// early without freeing it. Null means that the bytes could not be read as a certificate.
X509Ptr ReadCertificate(const BYTE* pbyCertData, int nCertDataSize)
{
    X509* pX509 = nullptr;
    if (ConvertCertDataToX509(pbyCertData, nCertDataSize, &pX509) != VELM_OK) return nullptr;
    return X509Ptr(pX509);
}

// One DER element of the bytes at p (definite length, within nLeft), stepped over.
struct DerElement {
    // The pointers borrow from the buffer being walked, so an element is usable only while that
    // buffer lives. nTotal counts from pbyStart and covers tag, length and content; nContent
    // counts from pbyContent.
    int nTag = 0;
    int nClass = 0;
    bool bConstructed = false;
    const BYTE* pbyStart = nullptr; // its tag
    const BYTE* pbyContent = nullptr;
    long nContent = 0;
    long nTotal = 0;
};

// Moves p and nLeft forward together, so that nLeft is the number of bytes still unread in the
// enclosing element. For 30 03 02 01 05 the header is 2 bytes, nContent 3 and nTotal 5, and p ends
// up 5 bytes further. On failure p and nLeft keep their values, though e may be partly filled.
bool ReadDerElement(const BYTE*& p, long& nLeft, DerElement& e)
{
    const BYTE* q = p;
    const int ret = ASN1_get_object(&q, &e.nContent, &e.nTag, &e.nClass, nLeft);
    // ASN1_get_object sets bit 0x80 on error. The constructed bit 0x20 together with 0x01 marks an
    // indefinite length, which has no content size to step over.
    if ((ret & 0x80) != 0 || ret == 0x21) return false; // error or indefinite length
    const long nHeader = static_cast<long>(q - p);
    // Keeps the element inside its container, so the subtraction below cannot make nLeft negative.
    if (e.nContent > nLeft - nHeader) return false;
    e.bConstructed = (ret & V_ASN1_CONSTRUCTED) != 0;
    e.pbyStart = p;
    e.pbyContent = q;
    e.nTotal = nHeader + e.nContent;
    nLeft -= e.nTotal;
    p = q + e.nContent;
    return true;
}

// The class has to be compared too: a context-specific [2] has the same tag number as a universal
// INTEGER.
bool IsUniversal(const DerElement& e, int nTag, bool bConstructed)
{
    return e.nClass == V_ASN1_UNIVERSAL && e.nTag == nTag && e.bConstructed == bConstructed;
}

// The issuer Name and the serial number INTEGER of one DER certificate, as they stand in it,
// found by walking its elements: reading the certificate whole decodes its public key as well,
// which costs a signature hundreds of microseconds. False for anything else (PEM among it),
// which is then read whole.
bool FindIssuerAndSerial(const BYTE* pbyCert, int nSize, DerElement& issuer, DerElement& serial)
{
    const BYTE* p = pbyCert;
    long nLeft = nSize;
    DerElement cert, tbs, algorithm, value, signature;
    // The outer SEQUENCE must fill the input exactly. PEM text fails here, since it begins with
    // '-' (0x2D) and not with the SEQUENCE tag 0x30.
    if (pbyCert == nullptr || nSize <= 0 || !ReadDerElement(p, nLeft, cert) || nLeft != 0 ||
        !IsUniversal(cert, V_ASN1_SEQUENCE, true))
        return false;
    // Descends into the certificate: from here the walk is bounded by the content of the outer
    // SEQUENCE, which must be the signed part, an algorithm and a BIT STRING, with nothing after
    // them.
    p = cert.pbyContent;
    nLeft = cert.nContent;
    if (!ReadDerElement(p, nLeft, tbs) || !IsUniversal(tbs, V_ASN1_SEQUENCE, true) ||
        !ReadDerElement(p, nLeft, algorithm) || !IsUniversal(algorithm, V_ASN1_SEQUENCE, true) ||
        !ReadDerElement(p, nLeft, signature) || !IsUniversal(signature, V_ASN1_BIT_STRING, false) ||
        nLeft != 0)
        return false;
    p = tbs.pbyContent;
    nLeft = tbs.nContent;
    // [0] version, when not the first.
    if (!ReadDerElement(p, nLeft, value)) return false;
    // Version 1 certificates leave the version out, so value may already be the serial number.
    // Otherwise the explicit [0] wrapper is skipped and value is read again: after A0 03 02 01 02
    // the next element is the serial.
    if (value.nClass == V_ASN1_CONTEXT_SPECIFIC && value.nTag == 0 && value.bConstructed &&
        !ReadDerElement(p, nLeft, value))
        return false;
    serial = value;
    // The order follows the certificate layout: serial, signature algorithm, issuer. The algorithm
    // is read only to step over it, and the elements after the issuer are not looked at.
    return IsUniversal(serial, V_ASN1_INTEGER, false) && serial.nContent > 0 &&
           ReadDerElement(p, nLeft, algorithm) && IsUniversal(algorithm, V_ASN1_SEQUENCE, true) &&
           ReadDerElement(p, nLeft, issuer) && IsUniversal(issuer, V_ASN1_SEQUENCE, true);
}

// Copies bytes into an array the caller will own. Both outputs are set only once the copy exists,
// so a failure leaves them as they were. Neither output pointer is checked here; callers must pass
// valid ones.
ErrorCode HandOutCopy(const unsigned char* pbyData, size_t cbData, BYTE** ppbyOut, int* pnOutSize)
{
    // The size is handed out as an int, so a larger one would not survive the cast below.
    if (cbData > INT_MAX) return CODEC_E_FAILED;
    ByteArray copy = NewByteArray(cbData);
    if (!copy) {
        TRACE_FAIL_A("new BYTE[]", CODEC_E_FAILED, "!pbyData");
        return CODEC_E_FAILED;
    }
    // An empty source may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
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
    // With a null output an i2d function only returns the length it would write, which sizes the
    // array.
    int cbDER = pfnI2D(pObject, nullptr);
    if (cbDER <= 0) return CODEC_E_FAILED;
    ByteArray der = NewByteArray(static_cast<size_t>(cbDER));
    if (!der) return CODEC_E_FAILED;
    // i2d moves the pointer it is given past the bytes written, so it gets a copy and der keeps
    // the start of the array.
    unsigned char* p = der.get();
    if (pfnI2D(pObject, &p) != cbDER) return CODEC_E_FAILED;
    *ppbyOut = der.release();
    *pnOutSize = cbDER;
    return VELM_OK;
}

// Hands out the DER of one part of a certificate read.
template <typename T>
ErrorCode HandOutPart(const X509* pX509, const T* (*pfnGetPart)(const X509*),
                      int (*pfnI2D)(const T*, unsigned char**), const char* pszStep, BYTE** ppbyOut,
                      int* pnOutSize)
{
    // Checks the outputs before anything is encoded, since HandOutDER writes through them
    // unchecked. The part itself is borrowed from pX509 and must not be freed here.
    if (ppbyOut == nullptr || pnOutSize == nullptr) return CODEC_E_FAILED;
    const T* pPart = pfnGetPart(pX509);
    if (pPart == nullptr || HandOutDER(pPart, pfnI2D, ppbyOut, pnOutSize) != VELM_OK) {
        TRACE_FAIL_A(pszStep, CODEC_E_FAILED, "missing or not encodable");
        return CODEC_E_FAILED;
    }
    return VELM_OK;
}

// HandOutPart expects a getter that returns a pointer to const. X509_get_issuer_name returns a
// non-const one in OpenSSL 3, and function pointers with different return types do not convert,
// hence this wrapper.
const X509_NAME* IssuerOf(const X509* pX509)
{
    return X509_get_issuer_name(pX509);
}

ErrorCode HandOutIssuer(const X509* pX509, BYTE** ppbyIssuer, int* pnIssuerSize)
{
    return HandOutPart<X509_NAME>(pX509, IssuerOf, i2d_X509_NAME, "i2d_X509_NAME", ppbyIssuer,
                                  pnIssuerSize);
}

ErrorCode HandOutSerialNumber(const X509* pX509, BYTE** ppbySerialNumber, int* pnSerialNumberSize)
{
    return HandOutPart<ASN1_INTEGER>(pX509, X509_get0_serialNumber, i2d_ASN1_INTEGER,
                                     "i2d_ASN1_INTEGER", ppbySerialNumber, pnSerialNumberSize);
}

// One affine coordinate of an EC key as 32 big-endian bytes.
ByteArray GetCoordinate(const EVP_PKEY* pKey, const char* pszParam)
{
    // Starting from null makes OpenSSL allocate the BIGNUM, which then has to be freed by this
    // function; BignumPtr takes it over.
    BIGNUM* pValue = nullptr;
    if (EVP_PKEY_get_bn_param(pKey, pszParam, &pValue) != 1) return nullptr;
    BignumPtr value(pValue);
    ByteArray bytes = NewByteArray(SM2_COORDINATE_SIZE);
    // BN_bn2binpad pads on the left and returns -1 when the number needs more room. The value 5
    // becomes 31 zero bytes and 05, while a 48-byte coordinate of a larger curve gives null.
    if (!bytes ||
        BN_bn2binpad(value.get(), bytes.get(), SM2_COORDINATE_SIZE) != SM2_COORDINATE_SIZE)
        return nullptr;
    return bytes;
}

} // namespace

// The key pointer is borrowed from x509, which therefore has to live until both coordinates are
// copied. An RSA certificate is refused by the key type check, an EC one with larger coordinates
// by GetCoordinate.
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
    // Both arrays must exist before either is released, so the caller never receives X without Y.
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

// The locals stay null when the call fails, so a failed Read also drops coordinates held from an
// earlier one. The sizes are discarded because success means SM2_COORDINATE_SIZE for both.
ErrorCode SM2PublicKeyXY::Read(const BYTE* pbyCertData, int nCertDataSize)
{
    BYTE *pbyX = nullptr, *pbyY = nullptr;
    int nX = 0, nY = 0;
    ErrorCode nResult =
        GetPublicKeyXYFromSM2Cert(pbyCertData, nCertDataSize, &pbyX, &nX, &pbyY, &nY);
    x.reset(pbyX);
    y.reset(pbyY);
    return nResult;
}

// Checks the outputs before the costly decoding, then re-encodes the decoded issuer through
// HandOutIssuer.
ErrorCode GetIssuerFromCert(const BYTE* pbyCertData, int nCertDataSize, BYTE** ppbyIssuer,
                            int* pnIssuerSize)
{
    TraceHelper th(u"GetIssuerFromCert");
    if (ppbyIssuer == nullptr || pnIssuerSize == nullptr) return CODEC_E_FAILED;
    X509Ptr x509 = ReadCertificate(pbyCertData, nCertDataSize);
    if (!x509) return CODEC_E_FAILED;
    return HandOutIssuer(x509.get(), ppbyIssuer, pnIssuerSize);
}

ErrorCode GetSerialNumberFromCert(const BYTE* pbyCertData, int nCertDataSize,
                                  BYTE** ppbySerialNumber, int* pnSerialNumberSize)
{
    TraceHelper th(u"GetSerialNumberFromCert");
    if (ppbySerialNumber == nullptr || pnSerialNumberSize == nullptr) return CODEC_E_FAILED;
    X509Ptr x509 = ReadCertificate(pbyCertData, nCertDataSize);
    if (!x509) return CODEC_E_FAILED;
    return HandOutSerialNumber(x509.get(), ppbySerialNumber, pnSerialNumberSize);
}

// Uses the spans found by FindIssuerAndSerial when it succeeds and a decoded X509 otherwise. In
// the first case the elements point into pbyCertData, which must stay unchanged until both copies
// are made.
ErrorCode GetIssuerAndSerialNumberFromCert(const BYTE* pbyCertData, int nCertDataSize,
                                           BYTE** ppbyIssuer, int* pnIssuerSize,
                                           BYTE** ppbySerialNumber, int* pnSerialNumberSize)
{
    TraceHelper th(u"GetIssuerAndSerialNumberFromCert");
    if (ppbyIssuer == nullptr || pnIssuerSize == nullptr || ppbySerialNumber == nullptr ||
        pnSerialNumberSize == nullptr)
        return CODEC_E_FAILED;
    DerElement issuerElement, serialElement;
    const bool bFound =
        FindIssuerAndSerial(pbyCertData, nCertDataSize, issuerElement, serialElement);
    // The certificate is decoded only when the walk found nothing, so x509 is null whenever bFound
    // is true and must not be used on that path.
    X509Ptr x509 = bFound ? nullptr : ReadCertificate(pbyCertData, nCertDataSize);
    if (!bFound && !x509) return CODEC_E_FAILED;
    // The issuer goes into locals first: if the serial number then fails, issuer frees it and the
    // caller's pointers are still untouched.
    BYTE* pbyIssuer = nullptr;
    int nIssuer = 0;
    ErrorCode nResult =
        bFound ? HandOutCopy(issuerElement.pbyStart, static_cast<size_t>(issuerElement.nTotal),
                             &pbyIssuer, &nIssuer)
               : HandOutIssuer(x509.get(), &pbyIssuer, &nIssuer);
    ByteArray issuer(pbyIssuer);
    if (nResult != VELM_OK) return nResult;
    // This is the last step that can fail, so it may write straight to the caller's pointers.
    // Copying from pbyStart for nTotal bytes keeps tag and length: serial 5 is handed out as 02 01
    // 05.
    nResult = bFound
                  ? HandOutCopy(serialElement.pbyStart, static_cast<size_t>(serialElement.nTotal),
                                ppbySerialNumber, pnSerialNumberSize)
                  : HandOutSerialNumber(x509.get(), ppbySerialNumber, pnSerialNumberSize);
    if (nResult != VELM_OK) return nResult;
    *ppbyIssuer = issuer.release();
    *pnIssuerSize = nIssuer;
    return VELM_OK;
}

// Two OCTET STRINGs are nested here: the extension's own value, and the one encoded inside it.
// With extension data 04 03 AA BB CC, cbValue is 5 and the caller gets the three bytes AA BB CC.
ErrorCode GetSubjectKeyIDFromCert(const BYTE* pbyCertData, int nCertDataSize,
                                  BYTE** ppbySubjectKeyID, int* pnSubjectKeyIDSize)
{
    TraceHelper th(u"GetSubjectKeyIDFromCert");
    if (ppbySubjectKeyID == nullptr || pnSubjectKeyIDSize == nullptr) return CODEC_E_FAILED;
    X509Ptr x509 = ReadCertificate(pbyCertData, nCertDataSize);
    if (!x509) return CODEC_E_FAILED;
    // Passing -1 starts the search at the first extension; a negative result means there is none
    // to use.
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
    // d2i leaves p just behind what it decoded, so comparing it with the end of the value detects
    // trailing bytes.
    if (!keyID || p != ASN1_STRING_get0_data(pValue) + cbValue) {
        TRACE_FAIL_A("d2i_ASN1_OCTET_STRING", CODEC_E_FAILED, "value is not one OCTET STRING");
        return CODEC_E_FAILED;
    }
    return HandOutCopy(ASN1_STRING_get0_data(keyID.get()),
                       static_cast<size_t>(ASN1_STRING_length(keyID.get())), ppbySubjectKeyID,
                       pnSubjectKeyIDSize);
}

namespace {

using SM2PFXPtr = OpenSslPtr<SM2_PFX, SM2_PFX_free>;

// A new[] array whose first cb bytes are wiped when it goes.
SecretByteArray AdoptSecret(BYTE* p, int cb)
{
    // A negative size becomes 0, because converting it to size_t would make the wipe run far past
    // the array.
    return SecretByteArray(p, SecretArrayDeleter{static_cast<size_t>(cb > 0 ? cb : 0)});
}

// The private key as 32 big-endian bytes: the encryptor may have dropped leading zero bytes,
// never added any.
SecretByteArray NormalizePrivateKey(const BYTE* pbyKey, int nKeySize)
{
    // Must precede the copy: a longer key would make the destination offset below negative.
    if (nKeySize <= 0 || nKeySize > SM2_COORDINATE_SIZE) return nullptr;
    SecretByteArray key = NewSecretByteArray(SM2_COORDINATE_SIZE);
    if (!key) return nullptr;
    // Right-aligns the key: a 31-byte key is written from offset 1. The bytes in front are not
    // written here, so the result relies on NewSecretByteArray returning zeroed memory.
    std::memcpy(key.get() + SM2_COORDINATE_SIZE - nKeySize, pbyKey, static_cast<size_t>(nKeySize));
    return key;
}

// Whether d is the private key of the public key (X, Y): a wrong PIN whose padding happens to
// decrypt must not pass for the key.
bool IsKeyOfPublicKey(const BYTE* pbyD, const BYTE* pbyX, const BYTE* pbyY)
{
    // The public key is recomputed from d into these buffers, and both coordinates must match. All
    // three inputs have to be SM2_COORDINATE_SIZE bytes long.
    BYTE abyX[SM2_COORDINATE_SIZE];
    BYTE abyY[SM2_COORDINATE_SIZE];
    if (SM2_ComputePublicKey(SMNID_CHINA_SM2_256, pbyD, abyX, abyY) != 1) return false;
    return CRYPTO_memcmp(abyX, pbyX, SM2_COORDINATE_SIZE) == 0 &&
           CRYPTO_memcmp(abyY, pbyY, SM2_COORDINATE_SIZE) == 0;
}

} // namespace

// Frees the arrays but not the structure itself. Clearing the structure afterwards makes a second
// call harmless, since it then finds only null pointers.
void FreeSM2KeyPair(SM2_KEY_PAIR* pKeyPair)
{
    if (pKeyPair == nullptr) return;
    // The returned temporary dies at the end of this statement, which wipes and frees the key.
    // nPrivateKeySize must still hold the real length, as it decides how much is wiped.
    AdoptSecret(pKeyPair->pbyPrivateKey, pKeyPair->nPrivateKeySize);
    delete[] pKeyPair->pbyPublicKeyX;
    delete[] pKeyPair->pbyPublicKeyY;
    *pKeyPair = SM2_KEY_PAIR{};
}

// Decodes the container without needing a PIN. The two size pointers are optional even when the
// matching buffer is requested.
ErrorCode ParseSM2PFX(const BYTE* pbySM2PFX, int nSM2PFXSize, BYTE** ppbyEncryptedPrivateKey,
                      int* pnEncryptedPrivateKeySize, BYTE** ppbyCertData, int* pnCertDataSize)
{
    TraceHelper th(u"ParseSM2PFX");
    SM2PFXPtr pfx;
    if (pbySM2PFX != nullptr && nSM2PFXSize > 0) {
        const unsigned char* p = pbySM2PFX;
        pfx.reset(d2i_SM2_PFX(nullptr, &p, nSM2PFXSize));
    }
    // Null or empty input skips the decoder and arrives here with pfx still null, so it gets the
    // same error as undecodable bytes.
    if (!pfx) {
        TRACE_FAIL_A("d2i_SM2_PFX", VELM_E_SM2_FILE_CERT_DECODE_FAILED, "NULL == pstSM2PFX");
        return VELM_E_SM2_FILE_CERT_DECODE_FAILED;
    }
    // The encrypted key is copied into a wiped array too: it is all that stands between a
    // guessed PIN and the key.
    BYTE* pbyEncrypted = nullptr;
    int nEncrypted = 0;
    BYTE* pbyCert = nullptr;
    int nCert = 0;
    if (ppbyEncryptedPrivateKey != nullptr) {
        // No null checks are needed on the way down: the templates declare each field as required,
        // so a successful decode has filled them.
        const ASN1_OCTET_STRING* pKey = pfx->privateData->encryptedSM2PrivateKey;
        if (HandOutCopy(ASN1_STRING_get0_data(pKey), static_cast<size_t>(ASN1_STRING_length(pKey)),
                        &pbyEncrypted, &nEncrypted) != VELM_OK) {
            TRACE_FAIL_A("new BYTE[]", CODEC_E_FAILED, "!pbyEncryptedPrivateKey");
            return CODEC_E_FAILED;
        }
    }
    // Owns the first copy while the second is made, so a failure on the certificate does not leak
    // it.
    ByteArray encrypted(pbyEncrypted);
    if (ppbyCertData != nullptr) {
        const ASN1_OCTET_STRING* pCert = pfx->publicData->SM2Certificate;
        if (HandOutCopy(ASN1_STRING_get0_data(pCert),
                        static_cast<size_t>(ASN1_STRING_length(pCert)), &pbyCert,
                        &nCert) != VELM_OK) {
            TRACE_FAIL_A("new BYTE[]", CODEC_E_FAILED, "!pbyPublicCertData");
            return CODEC_E_FAILED;
        }
    }
    // Nothing below can fail, so both results are handed over together.
    if (ppbyEncryptedPrivateKey != nullptr) {
        *ppbyEncryptedPrivateKey = encrypted.release();
        if (pnEncryptedPrivateKeySize != nullptr) *pnEncryptedPrivateKeySize = nEncrypted;
    }
    if (ppbyCertData != nullptr) {
        *ppbyCertData = pbyCert;
        if (pnCertDataSize != nullptr) *pnCertDataSize = nCert;
    }
    return VELM_OK;
}

// Runs in a fixed order: parse, decrypt with the PIN, normalize the key, read the certificate's
// public key, compare, hand out. With pKeyPair and ppbyCertData null it still does all the checks
// and so only tests the PIN.
ErrorCode DecryptSM2PFX(const BYTE* pbySM2PFX, int nSM2PFXSize, const char* pszPin,
                        SM2_KEY_PAIR* pKeyPair, BYTE** ppbyCertData, int* pnCertDataSize)
{
    TraceHelper th(u"DecryptSM2PFX");
    BYTE* pbyEncrypted = nullptr;
    int nEncrypted = 0;
    BYTE* pbyCert = nullptr;
    int nCert = 0;
    ErrorCode nResult =
        ParseSM2PFX(pbySM2PFX, nSM2PFXSize, &pbyEncrypted, &nEncrypted, &pbyCert, &nCert);
    if (nResult != VELM_OK) {
        TRACE_FAIL_A("ParseSM2PFX", nResult, "VELM_OK != nResult");
        return nResult;
    }
    ByteArray encrypted(pbyEncrypted);
    ByteArray cert(pbyCert);

    BYTE* pbyPlain = nullptr;
    int nPlain = 0;
    nResult = SM4DecryptByPin(encrypted.get(), nEncrypted, pszPin, &pbyPlain, &nPlain);
    // Adopted before the result is looked at, so whatever the decryption left in pbyPlain is wiped
    // on the failure path as well.
    SecretByteArray plain = AdoptSecret(pbyPlain, nPlain);
    if (nResult != VELM_OK) {
        TRACE_FAIL_A("SM4DecryptByPin", VELM_E_SM2_FILE_CERT_DECRYPT_FAILED, "VELM_OK != nResult");
        return VELM_E_SM2_FILE_CERT_DECRYPT_FAILED;
    }
    SecretByteArray privateKey = NormalizePrivateKey(plain.get(), nPlain);
    if (!privateKey) {
        TRACE_FAIL_A("SM4DecryptByPin", VELM_E_SM2_FILE_CERT_DECRYPT_FAILED,
                     "private key empty or over 32 bytes");
        return VELM_E_SM2_FILE_CERT_DECRYPT_FAILED;
    }

    BYTE* pbyX = nullptr;
    int nX = 0;
    BYTE* pbyY = nullptr;
    int nY = 0;
    // An unreadable certificate keeps its own error code here, apart from the code used for a
    // wrong PIN.
    nResult = GetPublicKeyXYFromSM2Cert(cert.get(), nCert, &pbyX, &nX, &pbyY, &nY);
    if (nResult != VELM_OK) {
        TRACE_FAIL_A("GetPublicKeyXYFromSM2Cert", nResult, "VELM_OK != nResult");
        return nResult;
    }
    ByteArray x(pbyX);
    ByteArray y(pbyY);
    if (!IsKeyOfPublicKey(privateKey.get(), x.get(), y.get())) {
        TRACE_FAIL_A("SM2_ComputePublicKey", VELM_E_SM2_FILE_CERT_DECRYPT_FAILED,
                     "[d]G is not the certificate's public key");
        return VELM_E_SM2_FILE_CERT_DECRYPT_FAILED;
    }

    // Overwrites the structure without freeing what it held, so a pair still in use must go
    // through FreeSM2KeyPair first. When no pair is wanted, the key stays in privateKey and is
    // wiped on return.
    if (pKeyPair != nullptr) {
        pKeyPair->pbyPrivateKey = privateKey.release();
        pKeyPair->nPrivateKeySize = SM2_COORDINATE_SIZE;
        pKeyPair->pbyPublicKeyX = x.release();
        pKeyPair->nPublicKeyXSize = nX;
        pKeyPair->pbyPublicKeyY = y.release();
        pKeyPair->nPublicKeyYSize = nY;
    }
    if (ppbyCertData != nullptr && pnCertDataSize != nullptr) {
        *ppbyCertData = cert.release();
        *pnCertDataSize = nCert;
    }
    return VELM_OK;
}
