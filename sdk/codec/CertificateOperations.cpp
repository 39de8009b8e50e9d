/*
 * Parses encoded X.509 certificates into OpenSSL objects and answers questions about them: allowed
 * key usage, times as time_t, trust against a store, the subject's name. The check on encoded
 * bytes parses first and passes the object to the check on objects, so both apply one rule.
 * Out-parameters are written only on success; until then owning pointers hold what was allocated.
 * Chain verification changes its inputs: the target, the store's certificates and the
 * intermediates may be given an SM2 identity, which has to happen before OpenSSL checks a
 * signature.
 */
#include "sdk/codec/CertificateOperations.h"

#include "sdk/codec/CodecResult.h"
#include "sdk/codec/OpenSSLPtr.h"
#include "sdk/codec/TraceHelper.h"
#include "sdk/codec/sm/SM2.h"

#include <cstring>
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
    // The BIO reads the caller's bytes in place, without a copy, so they must stay valid until
    // parsing ends.
    BioPtr bio(BIO_new_mem_buf(pbyCertData, nCertDataSize));
    if (!bio) {
        TRACE_FAIL_A("BIO_new_mem_buf", CODEC_E_FAILED, "!pBIO");
        return CODEC_E_FAILED;
    }
    // A DER certificate is not PEM: that first attempt's errors are not the caller's.
    ERR_set_mark();
    X509Ptr x509(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    // The PEM attempt has consumed the BIO. Resetting a read-only memory BIO moves it back to the
    // first byte; without that the DER parser would start at the end and find nothing.
    if (!x509 && BIO_reset(bio.get()) > 0) x509.reset(d2i_X509_bio(bio.get(), nullptr));
    // Errors of a failed DER attempt are dropped as well, so the return code and the trace are
    // what reports the failure.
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
    // Purpose -1 tests no purpose at all. The call makes OpenSSL parse and cache the extensions
    // that the two getters below read.
    if (pX509 == nullptr || X509_check_purpose(pX509, -1, 0) != 1) {
        TRACE_FAIL_A("X509_check_purpose", CODEC_E_FAILED, "extensions not cached");
        return CODEC_E_FAILED;
    }
    // This test must come first: without the extension X509_get_key_usage returns all bits set,
    // which would satisfy any mask.
    if ((X509_get_extension_flags(pX509) & EXFLAG_KUSAGE) == 0) {
        TRACE_FAIL_A("Check key usage", VELM_E_INVALID_KEY_USAGE, "no keyUsage extension");
        return VELM_E_INVALID_KEY_USAGE;
    }
    // All requested bits must be present, not just one. With 0xA0 required (digitalSignature 0x80
    // and keyEncipherment 0x20), a certificate with 0x80 alone gives 0x80 and is refused.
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
    // Takes ownership at once, so the parsed certificate is freed whatever the check returns.
    X509Ptr x509(pX509);
    return CheckX509KeyUsage(x509.get(), dwRequiredKeyUsage);
}

namespace {

// YYMMDDhhmmZ has 10 digits and a zone letter, 11 characters; YYMMDDhhmmss+hhmm has 12 and 5, 17.
// The four-digit year makes the shortest GeneralizedTime 13.
constexpr int kUTCTimeMinLength = 11;
constexpr int kUTCTimeMaxLength = 17;
constexpr int kGeneralizedTimeMinLength = 13;
constexpr int kSecondsPerMinute = 60;
constexpr int kSecondsPerHour = 3600;
constexpr long long kSecondsPerDay = 86400;

// Reads n decimal digits at p; false when one is not a digit.
bool ReadDigits(const char* p, int n, int* pnValue)
{
    // There is no end pointer here: the caller must know that n characters can be read. On failure
    // *pnValue keeps its old value.
    int nValue = 0;
    for (int i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
        nValue = nValue * 10 + (p[i] - '0');
    }
    *pnValue = nValue;
    return true;
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
long long DaysFromCivil(long long y, int m, int d)
{
    // Years are counted from March, so that a leap day is the last day of its year. January and
    // February belong to the year before.
    y -= m <= 2 ? 1 : 0;
    // Division truncates toward zero, so negative years are shifted first to round down: y = -1
    // gives -400 / 400 = -1, not 0.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    // Days since 1 March. The fraction reproduces the month lengths: March gives 2 / 5 = 0, April
    // 155 / 5 = 31, May 308 / 5 = 61.
    const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 is the number of days in 400 years. For 1970-01-01, y is 1969, era 4, yoe 369, doy
    // 306 and doe 135080; 584388 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

ErrorCode FailTime(const char* pszReason)
{
    TRACE_FAIL_A("Check ASN1TIME format.", CODEC_E_FAILED, pszReason);
    return CODEC_E_FAILED;
}

// Gives an SM2-signed certificate the default user identity, under which the system's
// certificates are signed; without one OpenSSL checks the signature with an empty identity.
bool GiveDefaultIdentity(X509* pX509)
{
    // Null counts as success because a store also holds CRLs, which yield no certificate. An
    // identity that is already set is kept, so repeated verification allocates nothing new.
    if (pX509 == nullptr || X509_get_signature_nid(pX509) != NID_SM2_with_SM3 ||
        X509_get0_distinguishing_id(pX509) != nullptr)
        return true;
    Asn1OctetStringPtr id(ASN1_OCTET_STRING_new());
    if (!id || ASN1_OCTET_STRING_set(id.get(), SM2_DEFAULT_USER_ID,
                                     static_cast<int>(SM2_DEFAULT_USER_ID_LENGTH)) != 1)
        return false;
    // The certificate now owns the string and frees it, hence the release.
    X509_set0_distinguishing_id(pX509, id.release());
    return true;
}

bool GiveStoreDefaultIdentities(X509_STORE* pStore)
{
    // The object list belongs to the store and is not a copy, so it is walked under the store's
    // lock. The loop ends through bOk instead of returning, so that the unlock is reached on
    // failure too.
    if (X509_STORE_lock(pStore) != 1) return false;
    bool bOk = true;
    STACK_OF(X509_OBJECT)* pObjects = X509_STORE_get0_objects(pStore);
    for (int i = 0; bOk && i < sk_X509_OBJECT_num(pObjects); ++i)
        bOk = GiveDefaultIdentity(X509_OBJECT_get0_X509(sk_X509_OBJECT_value(pObjects, i)));
    X509_STORE_unlock(pStore);
    return bOk;
}

using X509StoreCtxPtr = OpenSslPtr<X509_STORE_CTX, X509_STORE_CTX_free>;

// OPENSSL_free is a macro and cannot be a template argument; this gives the smart pointer a real
// function.
void FreeOpenSSLBytes(unsigned char* p)
{
    OPENSSL_free(p);
}
using OpenSSLBytesPtr = OpenSslPtr<unsigned char, FreeOpenSSLBytes>;

} // namespace

ErrorCode ASN1_TIME_To_UTCTime(const ASN1_TIME* pASN1Time, time_t* ptUTCTime)
{
    TraceHelper th(u"ASN1_TIME_To_UTCTime");
    if (pASN1Time == nullptr || ptUTCTime == nullptr) return CODEC_E_FAILED;
    const char* psz = reinterpret_cast<const char*>(ASN1_STRING_get0_data(pASN1Time));
    const int nLength = ASN1_STRING_length(pASN1Time);
    if (psz == nullptr) return CODEC_E_FAILED;
    const char* pEnd = psz + nLength;

    int nYear = 0, nMonth = 0, nDay = 0, nHour = 0, nMinute = 0, nSecond = 0;
    const char* p = psz;
    if (ASN1_STRING_type(pASN1Time) == V_ASN1_UTCTIME) {
        if (nLength < kUTCTimeMinLength || nLength > kUTCTimeMaxLength)
            return FailTime("((nASN1TimeLength < 11) || (nASN1TimeLength > 17))");
        if (!ReadDigits(p, 2, &nYear)) return FailTime("YY");
        nYear += nYear < 50 ? 2000 : 1900;
        p += 2;
    } else {
        // No upper limit here, since a fraction of a second may have any number of digits.
        if (nLength < kGeneralizedTimeMinLength) return FailTime("nASN1TimeLength < 13");
        if (!ReadDigits(p, 4, &nYear)) return FailTime("YYYY");
        p += 4;
    }
    // These eight digits lie within the minimum lengths checked above: 2 + 8 of at least 11, or 4
    // + 8 of at least 13.
    if (!ReadDigits(p, 2, &nMonth) || !ReadDigits(p + 2, 2, &nDay) ||
        !ReadDigits(p + 4, 2, &nHour) || !ReadDigits(p + 6, 2, &nMinute))
        return FailTime("MMDDhhmm");
    p += 8;
    if (nMonth < 1 || nMonth > 12 || nDay < 1 || nDay > 31 || nHour > 23 || nMinute > 59)
        return FailTime("field out of range");

    // Seconds are optional: a next character that is not a zone mark must begin them. A leap
    // second, 60, is accepted and counts as the first second of the next minute.
    if (p < pEnd && *p != '+' && *p != '-' && *p != 'Z') {
        if (pEnd - p < 2 || !ReadDigits(p, 2, &nSecond) || nSecond > 60) return FailTime("ss");
        p += 2;
        if (p < pEnd && *p == '.') {
            ++p;
            while (p < pEnd && *p >= '0' && *p <= '9')
                ++p;
        }
    }

    long long llOffset = 0;
    if (p < pEnd && *p == 'Z') {
        ++p;
    } else if (p < pEnd && (*p == '+' || *p == '-')) {
        const int nSign = *p == '-' ? -1 : 1;
        int nOffsetHours = 0, nOffsetMinutes = 0;
        if (pEnd - p < 5 || !ReadDigits(p + 1, 2, &nOffsetHours) ||
            !ReadDigits(p + 3, 2, &nOffsetMinutes))
            return FailTime("hhmm of the zone");
        // Local time ahead of UTC has a positive offset, which is subtracted below: 1200+0800
        // gives 28800 seconds and becomes 04:00 UTC.
        llOffset = nSign * (nOffsetHours * kSecondsPerHour + nOffsetMinutes * kSecondsPerMinute);
        p += 5;
    } else {
        // A time without a zone would be local to an unknown place, so it is refused.
        return FailTime("no zone");
    }

    // 700102080000+0800 gives one day, 86400, plus 28800 for the hour, minus 28800 for the zone:
    // 86400.
    const long long llTime = DaysFromCivil(nYear, nMonth, nDay) * kSecondsPerDay +
                             nHour * kSecondsPerHour + nMinute * kSecondsPerMinute + nSecond -
                             llOffset;
    *ptUTCTime = static_cast<time_t>(llTime);
    return VELM_OK;
}

ErrorCode VerifyCertChainByTrustedStore(X509_STORE* pStore, X509* pX509,
                                        STACK_OF(X509) * pUntrusted)
{
    TraceHelper th(u"VerifyCertChainByTrustedStore");
    if (pStore == nullptr || pX509 == nullptr) return CODEC_E_FAILED;
    bool fIdentities = GiveDefaultIdentity(pX509) && GiveStoreDefaultIdentities(pStore);
    // A null pUntrusted is fine: sk_X509_num returns -1 for it and the loop does not run.
    for (int i = 0; fIdentities && i < sk_X509_num(pUntrusted); ++i)
        fIdentities = GiveDefaultIdentity(sk_X509_value(pUntrusted, i));
    if (!fIdentities) {
        TRACE_FAIL_A("X509_set0_distinguishing_id", CODEC_E_FAILED, "out of memory");
        return CODEC_E_FAILED;
    }
    X509StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), pStore, pX509, pUntrusted) != 1) {
        TRACE_FAIL_A("X509_STORE_CTX_init", CODEC_E_FAILED, "!pX509StoreCtx");
        return CODEC_E_FAILED;
    }
    // The function may also return a negative value, so only exactly 1 is a verified chain.
    if (X509_verify_cert(ctx.get()) == 1) return VELM_OK;
    const int nError = X509_STORE_CTX_get_error(ctx.get());
    TraceNumberA(__func__, "X509_STORE_CTX_get_error", nError);
    TraceValueA(__func__, "X509_verify_cert_error_string", X509_verify_cert_error_string(nError));
    // Time errors get their own code, so that a caller can tell an expired certificate from a
    // chain that does not hold.
    if (nError == X509_V_ERR_CERT_NOT_YET_VALID || nError == X509_V_ERR_CERT_HAS_EXPIRED) {
        TRACE_FAIL_A("X509_verify_cert", VELM_E_CHAIN_TIME_INVALID, "time invalid");
        return VELM_E_CHAIN_TIME_INVALID;
    }
    TRACE_FAIL_A("X509_verify_cert", VELM_E_CHAIN_INCOMPLETE, "chain not verified");
    return VELM_E_CHAIN_INCOMPLETE;
}

ErrorCode GetX509SubjectCN(X509* pX509, char** ppszCN, int* pnCNLength)
{
    TraceHelper th(u"GetX509SubjectCN");
    if (pX509 == nullptr || ppszCN == nullptr || pnCNLength == nullptr) return CODEC_E_FAILED;
    X509_NAME* pSubject = X509_get_subject_name(pX509);
    if (pSubject == nullptr) {
        TRACE_FAIL_A("X509_get_subject_name", CODEC_E_FAILED, "!pSubjectName");
        return CODEC_E_FAILED;
    }
    // Starting after index -1 searches from the first entry. The entry and its value, fetched
    // below, belong to the certificate and are not freed here.
    const int nCNIndex = X509_NAME_get_index_by_NID(pSubject, NID_commonName, -1);
    if (nCNIndex < 0) {
        TRACE_FAIL_A("X509_NAME_get_index_by_NID", CODEC_E_FAILED, "-1 == nCNIndex");
        return CODEC_E_FAILED;
    }
    X509_NAME_ENTRY* pEntry = X509_NAME_get_entry(pSubject, nCNIndex);
    ASN1_STRING* pValue = pEntry != nullptr ? X509_NAME_ENTRY_get_data(pEntry) : nullptr;
    if (pValue == nullptr) {
        TRACE_FAIL_A("X509_NAME_get_entry", CODEC_E_FAILED, "!pNameEntry");
        return CODEC_E_FAILED;
    }
    unsigned char* pbyUTF8 = nullptr;
    // Converts whatever string type the name uses. The result comes from OpenSSL's allocator, so
    // it is copied below into an array the caller can delete[]. An empty name gives 0 and is
    // treated as a failure.
    const int nUTF8 = ASN1_STRING_to_UTF8(&pbyUTF8, pValue);
    OpenSSLBytesPtr utf8(pbyUTF8);
    if (nUTF8 <= 0) {
        TRACE_FAIL_A("ASN1_STRING_to_UTF8", CODEC_E_FAILED, "nCNLength <= 0");
        return CODEC_E_FAILED;
    }
    // The parentheses zero the array, which supplies the terminator after the copy. A name may
    // itself contain a zero byte, so the returned length is authoritative, not strlen.
    auto cn = std::unique_ptr<char[]>(new (std::nothrow) char[static_cast<size_t>(nUTF8) + 1]());
    if (!cn) return CODEC_E_FAILED;
    std::memcpy(cn.get(), utf8.get(), static_cast<size_t>(nUTF8));
    *ppszCN = cn.release();
    *pnCNLength = nUTF8;
    return VELM_OK;
}
