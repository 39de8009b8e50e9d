// One signed field's verification: the check of the signed bytes, later revisions, the
// time-stamp token, the signing time and the signer's certificate chain at that time.
#include "pdf/engine/PdfEngine.h"
#include "pdf/engine/PdfSigInfo.h"
#include "pdf/sdk/PKCS7Signature.h"
#include "pdf/sdk/PKCS7Verify.h"
#include "platform/core/LastError.h"
#include "sdk/access/CertificateFilter.h"
#include "sdk/access/CertificateQuery.h"
#include "sdk/codec/CertificateOperations.h"
#include "sdk/codec/CodecResult.h"
#include "sdk/codec/PKCS7SignedDataOperations.h"
#include "sdk/codec/TraceHelper.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <openssl/cms.h>
#include <openssl/ts.h>
#include <string>
#include <vector>

namespace zelvane {

namespace {

constexpr ErrorCode kInternalError = static_cast<ErrorCode>(0x8007054F);    // ERROR_INTERNAL_ERROR
constexpr ErrorCode kStoreNotPrepared = static_cast<ErrorCode>(0x80090327); // SEC_E_CERT_UNKNOWN
constexpr int kSm2RawSignatureSize = 64;
// Digits of date and time, the offset's sign and its four digits.
constexpr size_t kPdfDateTimeChars = 19;

template <typename T> using ArrayPtr = std::unique_ptr<T[]>;
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
struct ParamFree {
    void operator()(X509_VERIFY_PARAM* p) const { X509_VERIFY_PARAM_free(p); }
};
struct TstInfoFree {
    void operator()(TS_TST_INFO* t) const { TS_TST_INFO_free(t); }
};
struct Asn1TimeFree {
    void operator()(ASN1_TIME* t) const { ASN1_TIME_free(t); }
};
struct SigInfoFree {
    void operator()(PdfSigInfo* i) const { pdf_drop_sig_info(i); }
};
struct TimeStampFree {
    void operator()(TimeStampInfo* i) const { DropTimeStampInfo(i); }
};
struct CmsFree {
    void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsFree>;

// Certificates in DER, as the document or the signature carries them.
using CertBlobs = std::vector<std::string>;
struct CertList {
    std::vector<PCCERT_CONTEXT> certs;
    ~CertList() { FreeCertContextVector(certs); }
};

// The authority must be one that issues time stamps; any certificate of a trusted CA would
// otherwise do.
bool HasTimeStampingUsage(X509* x)
{
    return (X509_get_extension_flags(x) & EXFLAG_XKUSAGE) != 0 &&
           (X509_get_extended_key_usage(x) & XKU_TIMESTAMP) != 0;
}

// Certificates of a store list added to an OpenSSL store, or pushed on a stack, skipping those
// that cannot be decoded.
template <typename Add> void ForEachX509(const std::vector<PCCERT_CONTEXT>& certs, Add add)
{
    for (PCCERT_CONTEXT c : certs) {
        X509* x = nullptr;
        if (ConvertCertDataToX509(c->pbCertEncoded, static_cast<int>(c->cbCertEncoded), &x) !=
            VELM_OK) {
            TRACE_FAIL_A("ConvertCertDataToX509", CODEC_E_FAILED, "store certificate skipped");
            continue;
        }
        X509Ptr owned(x);
        if (!add(owned.get())) TRACE_FAIL_A("add", CODEC_E_FAILED, "store certificate skipped");
    }
}

// The check time a /M date gives, or 0: "D:" then the digits and the offset, apostrophes out.
time_t SignDateTime(const char* date, ErrorCode* failure)
{
    if (date == nullptr || std::strncmp(date, "D:", 2) != 0) return 0;
    char text[kPdfDateTimeChars + 1] = {};
    size_t n = 0;
    for (const char* p = date; *p != '\0' && n < kPdfDateTimeChars; ++p)
        if (*p != 'D' && *p != ':' && *p != '\'') text[n++] = *p;
    std::unique_ptr<ASN1_TIME, Asn1TimeFree> t(ASN1_TIME_new());
    if (!t) {
        *failure = kInternalError;
        return 0;
    }
    time_t out = 0;
    if (ASN1_TIME_set_string(t.get(), text) != 1 || ASN1_TIME_To_UTCTime(t.get(), &out) != VELM_OK)
        return 0;
    return out;
}

} // namespace

ErrorCode AutoUpdateCertChain(const BYTE* cert, DWORD certLength)
{
    TraceHelper th(u"AutoUpdateCertChain");
    // No chain engine fetches missing issuers here: the stores are read as they are. What is
    // left is telling an undecodable certificate apart.
    PCCERT_CONTEXT context =
        CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, cert, certLength);
    if (context == nullptr) return ConvertFailureLastError(GetLastError());
    CertFreeCertificateContext(context);
    return VELM_OK;
}

ErrorCode VerifyCertificate(const BYTE* cert, DWORD certLength, time_t tCheck)
{
    TraceHelper th(u"VerifyCertificate");
    AutoUpdateCertChain(cert, certLength);
    CertList roots, intermediates;
    ErrorCode rc = ExtractCertificatesFromLocalStore(u"ROOT", roots.certs);
    if (rc == VELM_OK) rc = ExtractCertificatesFromLocalStore(u"CA", intermediates.certs);
    if (rc != VELM_OK) return rc;
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
    if (!store || !untrusted) return kStoreNotPrepared;
    if (tCheck != 0) {
        std::unique_ptr<X509_VERIFY_PARAM, ParamFree> param(X509_VERIFY_PARAM_new());
        if (!param) return kStoreNotPrepared;
        X509_VERIFY_PARAM_set_time(param.get(), tCheck);
        if (X509_STORE_set1_param(store.get(), param.get()) != 1) return kStoreNotPrepared;
    }
    // Only the roots anchor a chain; the user's intermediate store may hold anything a program
    // put there, so its certificates can complete a chain but never end one.
    ForEachX509(roots.certs, [&](X509* x) { return X509_STORE_add_cert(store.get(), x) == 1; });
    ForEachX509(intermediates.certs, [&](X509* x) {
        if (X509_up_ref(x) != 1) return false;
        if (sk_X509_push(untrusted.get(), x) > 0) return true;
        X509_free(x);
        return false;
    });
    X509* subject = nullptr;
    if (ConvertCertDataToX509(cert, static_cast<int>(certLength), &subject) != VELM_OK)
        return kStoreNotPrepared;
    X509Ptr owned(subject);
    return VerifyCertChainByTrustedStore(store.get(), subject, untrusted.get());
}

namespace {

CmsPtr ReadCms(const BYTE* der, int length)
{
    const unsigned char* p = der;
    return CmsPtr(length > 0 ? d2i_CMS_ContentInfo(nullptr, &p, length) : nullptr);
}

// The certificates a signature carries beside its signer's.
void AddCertificatesOf(const BYTE* p7, int length, CertBlobs* blobs)
{
    CmsPtr cms = ReadCms(p7, length);
    STACK_OF(X509)* certs = cms ? CMS_get1_certs(cms.get()) : nullptr;
    for (int i = 0; i < sk_X509_num(certs); ++i) {
        unsigned char* der = nullptr;
        int n = i2d_X509(sk_X509_value(certs, i), &der);
        if (n > 0) blobs->emplace_back(reinterpret_cast<char*>(der), static_cast<size_t>(n));
        OPENSSL_free(der);
    }
    sk_X509_pop_free(certs, X509_free);
}

// The certificates the document keeps for validation (/DSS /Certs).
void AddDocumentCertificates(fz_context* ctx, pdf_document* doc, CertBlobs* blobs)
{
    pdf_obj* certs = pdf_dict_getp(ctx, pdf_trailer(ctx, doc), "Root/DSS/Certs");
    for (int i = 0, n = pdf_array_len(ctx, certs); i < n; ++i) {
        pdf_obj* stream = pdf_array_get(ctx, certs, i);
        if (!pdf_is_stream(ctx, stream)) continue;
        fz_buffer* buf = pdf_load_stream(ctx, stream);
        unsigned char* data = nullptr;
        size_t len = fz_buffer_storage(ctx, buf, &data);
        blobs->emplace_back(reinterpret_cast<char*>(data), len);
        fz_drop_buffer(ctx, buf);
    }
}

X509Ptr ReadX509(const std::string& der)
{
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// The authority's certificate for a token that carries none: the one its signer info names,
// among the certificates given, then in the user's stores.
X509Ptr FindTokenSigner(CMS_SignerInfo* si, const CertBlobs* given)
{
    auto signs = [si](const X509Ptr& x) { return x && CMS_SignerInfo_cert_cmp(si, x.get()) == 0; };
    for (size_t i = 0; given != nullptr && i < given->size(); ++i)
        if (X509Ptr x = ReadX509((*given)[i]); signs(x)) return x;
    for (const char16_t* name : {u"CA", u"MY", u"ROOT"}) {
        CertList list;
        if (ExtractCertificatesFromLocalStore(name, list.certs) != VELM_OK) continue;
        for (PCCERT_CONTEXT c : list.certs) {
            X509Ptr x = ReadX509(
                std::string(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded));
            if (signs(x)) return x;
        }
    }
    return nullptr;
}

// Authorities need not send their certificate unless asked, and some do not when asked. A
// token without certificates is completed with its authority's, where that is found; the
// signed parts stay as they were. Empty when the token carries a certificate, or cannot get one
// (`*found` tells which).
std::string CompleteTokenCertificates(const BYTE* token, int tokenLength, const CertBlobs* given,
                                      bool* found)
{
    *found = true;
    CmsPtr cms = ReadCms(token, tokenLength);
    if (!cms) return {};
    STACK_OF(X509)* certs = CMS_get1_certs(cms.get());
    const bool carries = sk_X509_num(certs) > 0;
    sk_X509_pop_free(certs, X509_free);
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
    if (carries || sk_CMS_SignerInfo_num(infos) != 1) return {};
    X509Ptr signer = FindTokenSigner(sk_CMS_SignerInfo_value(infos, 0), given);
    unsigned char* der = nullptr;
    int n = signer && CMS_add1_cert(cms.get(), signer.get()) == 1
                ? i2d_CMS_ContentInfo(cms.get(), &der)
                : 0;
    std::string completed;
    if (n > 0) completed.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    *found = !completed.empty();
    return completed;
}

ErrorCode CheckTimeStampToken(const BYTE* signature, int signatureLength, const BYTE* token,
                              int tokenLength, const CertBlobs* given, TimeStampInfo** out)
{
    bool found = true;
    std::string completed = CompleteTokenCertificates(token, tokenLength, given, &found);
    if (!found) return CRYPT_E_NOT_FOUND;
    if (!completed.empty()) {
        token = reinterpret_cast<const BYTE*>(completed.data());
        tokenLength = static_cast<int>(completed.size());
    }
    BYTE *c = nullptr, *s = nullptr, *t = nullptr, *sa = nullptr;
    char *d = nullptr, *e = nullptr;
    int cSize = 0, sSize = 0, tSize = 0, saSize = 0, dSize = 0, eSize = 0;
    ErrorCode rc = ParsePKCS7Signature(token, tokenLength, &c, &cSize, &s, &sSize, &t, &tSize, &d,
                                       &dSize, &e, &eSize, &sa, &saSize, nullptr, nullptr);
    ArrayPtr<BYTE> cert(c), sig(s), content(t), signedAttrs(sa);
    ArrayPtr<char> digestOid(d), encOid(e);
    if (rc != VELM_OK) return rc;
    rc = VerifySignature_PKCS7WithSignedAttributes(cSize > 0 ? c : nullptr, cSize, s, sSize, t,
                                                   tSize, d, dSize, e, eSize, sa, saSize);
    if (rc != VELM_OK) return rc;

    std::unique_ptr<TimeStampInfo, TimeStampFree> info(
        static_cast<TimeStampInfo*>(calloc(1, sizeof(TimeStampInfo))));
    if (!info || cSize <= 0) return E_OUTOFMEMORY;
    info->tsaCert = static_cast<BYTE*>(malloc(static_cast<size_t>(cSize)));
    if (info->tsaCert == nullptr) return E_OUTOFMEMORY;
    std::memcpy(info->tsaCert, c, static_cast<size_t>(cSize));
    info->tsaCertLength = static_cast<DWORD>(cSize);

    if (VerifyCertificate(c, static_cast<DWORD>(cSize), 0) != VELM_OK)
        info->flags |= TIMESTAMP_TSA_UNTRUSTED;

    const unsigned char* p = t;
    std::unique_ptr<TS_TST_INFO, TstInfoFree> tst(d2i_TS_TST_INFO(nullptr, &p, tSize));
    if (!tst) return NTE_BAD_DATA;
    TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(tst.get());
    X509_ALGOR* alg = TS_MSG_IMPRINT_get_algo(imprint);
    ASN1_OCTET_STRING* hashed = TS_MSG_IMPRINT_get_msg(imprint);
    BYTE* digest = nullptr;
    int digestSize = 0;
    rc = CalculateDataHash(signature, signatureLength, OBJ_obj2nid(alg->algorithm), &digest,
                           &digestSize);
    ArrayPtr<BYTE> ownedDigest(digest);
    if (rc != VELM_OK) return rc;
    if (ASN1_STRING_length(hashed) != digestSize ||
        std::memcmp(ASN1_STRING_get0_data(hashed), digest, static_cast<size_t>(digestSize)) != 0)
        info->flags |= TIMESTAMP_IMPRINT_MISMATCH;

    time_t genTime = 0;
    if (ASN1_TIME_To_UTCTime(TS_TST_INFO_get_time(tst.get()), &genTime) != VELM_OK)
        return NTE_BAD_DATA;
    X509* x = nullptr;
    if (ConvertCertDataToX509(c, cSize, &x) != VELM_OK) return NTE_BAD_DATA;
    X509Ptr tsaCert(x);
    if (!HasTimeStampingUsage(x)) info->flags |= TIMESTAMP_TSA_UNTRUSTED;
    char* cn = nullptr;
    int cnLength = 0;
    if (GetX509SubjectCN(x, &cn, &cnLength) != VELM_OK) return CODEC_E_FAILED;
    ArrayPtr<char> ownedCn(cn);
    info->tsaName = static_cast<char*>(calloc(static_cast<size_t>(cnLength) + 1, 1));
    if (info->tsaName == nullptr) return E_OUTOFMEMORY;
    std::memcpy(info->tsaName, cn, static_cast<size_t>(cnLength));
    info->tsaNameLength = static_cast<DWORD>(cnLength);
    info->genTime = genTime;
    *out = info.release();
    return VELM_OK;
}

} // namespace

ErrorCode VerifyTimeStampP7(const BYTE* signature, int signatureLength, const BYTE* token,
                            int tokenLength, TimeStampInfo** out)
{
    TraceHelper th(u"VerifyTimeStampP7");
    if (out == nullptr) return E_INVALIDARG;
    *out = nullptr;
    // The codec's plain system numbers become codes a caller tells from a result.
    return ConvertCodecResult(
        CheckTimeStampToken(signature, signatureLength, token, tokenLength, nullptr, out));
}

void CheckModifiedAfterSigning(fz_context* ctx, pdf_document* doc, PdfSignature* sig,
                               PdfSigInfo* info)
{
    if (info->status != SIG_STATUS_VALID && info->status != SIG_STATUS_VALID_REPAIRED) return;
    // Widgets of one signature share its revision: the neighbour that counts is the first one
    // that signs a later revision.
    PdfSignature* next = sig->next;
    while (next != nullptr && next->GetRevisionSize() == sig->GetRevisionSize())
        next = next->next;
    if (next != nullptr) {
        // A rebuilt document has one section: revisions cannot be told apart.
        if (doc->repair_attempted) return;
        int k = XrefSectionOfObject(ctx, doc, pdf_to_num(ctx, sig->widget));
        int j = XrefSectionOfObject(ctx, doc, pdf_to_num(ctx, next->widget));
        // The next signature's revision must follow this one directly; a widget that a later
        // revision redefined (k <= j) is no longer the one that was signed.
        if (k - j != 1) info->status = SIG_STATUS_INVALID;
        return;
    }
    if (doc->file_size - 2 > static_cast<int64_t>(sig->GetRevisionSize()))
        info->status = SIG_STATUS_INVALID;
}

ErrorCode VerifyPdfSignature(PdfSignature* sig, PdfSigInfo** out)
{
    TraceHelper th(u"VerifyPdfSignature");
    if (out == nullptr || sig == nullptr || sig->engine == nullptr) return E_INVALIDARG;
    *out = nullptr;
    // The revision sizes are read before the lock: they take it themselves.
    sig->GetRevisionSize();
    for (PdfSignature* n = sig->next; n != nullptr; n = n->next)
        n->GetRevisionSize();
    fz_context* ctx = sig->engine->Ctx();
    pdf_document* doc = ctx != nullptr ? pdf_get_indirect_document(ctx, sig->widget) : nullptr;
    if (doc == nullptr) return kInternalError;

    PdfSigInfo* raw = nullptr;
    {
        std::lock_guard<LibraryLock> lock(sig->engine->Lock());
        bool ok = FzGuard(ctx, [&] {
            if (pdf_check_signature(ctx, doc, sig->widget, &raw, sig->engine->SigningState()) != 1)
                fz_throw(ctx, FZ_ERROR_GENERIC, "pdf_check_signature() error.");
            CheckModifiedAfterSigning(ctx, doc, sig, raw);
        });
        if (!ok) {
            TraceValueA(__func__, "pdf_check_signature() throw exception:%s",
                        fz_caught_message(ctx));
            pdf_drop_sig_info(raw);
            return NTE_BAD_DATA;
        }
    }
    std::unique_ptr<PdfSigInfo, SigInfoFree> info(raw);
    if (info->status == SIG_STATUS_UNSIGNED || info->status == SIG_STATUS_UNSUPPORTED) {
        *out = info.release();
        return 1;
    }

    BYTE *c = nullptr, *s = nullptr, *ua = nullptr;
    char* d = nullptr;
    int cSize = 0, sSize = 0, dSize = 0, uaSize = 0;
    ErrorCode rc = ParsePKCS7Signature(info->contents, static_cast<int>(info->contentsLength), &c,
                                       &cSize, &s, &sSize, nullptr, nullptr, &d, &dSize, nullptr,
                                       nullptr, nullptr, nullptr, &ua, &uaSize);
    ArrayPtr<BYTE> cert(c), signature(s), unsignedAttrs(ua);
    ArrayPtr<char> digestOid(d);
    if (rc != VELM_OK) return ConvertCodecResult(rc);
    info->hashNid = d != nullptr ? OBJ_txt2nid(d) : NID_undef;

    if (ua != nullptr && uaSize > 0) {
        BYTE* token = nullptr;
        int tokenSize = 0;
        rc = ParseSignedUnsignedAttributes(ua, uaSize, TIMESTAMP_TOKEN_ATTRIBUTE_OID, &token,
                                           &tokenSize);
        ArrayPtr<BYTE> ownedToken(token);
        if (rc != VELM_OK) return ConvertCodecResult(rc);
        ArrayPtr<BYTE> encoded;
        const BYTE* value = s;
        int valueSize = sSize;
        if (sSize == kSm2RawSignatureSize) {
            BYTE* q1 = nullptr;
            rc = Encode_SM2Q1(s, s + kSm2RawSignatureSize / 2, &q1, &valueSize);
            encoded.reset(q1);
            if (rc != VELM_OK) return ConvertCodecResult(rc);
            value = q1;
        }
        // Where the token lacks the authority's certificate, the signature's own certificates
        // and those the document keeps may hold it.
        CertBlobs given;
        AddCertificatesOf(info->contents, static_cast<int>(info->contentsLength), &given);
        {
            std::lock_guard<LibraryLock> lock(sig->engine->Lock());
            FzGuard(ctx, [&] { AddDocumentCertificates(ctx, doc, &given); });
        }
        TimeStampInfo* ts = nullptr;
        rc = ConvertCodecResult(
            CheckTimeStampToken(value, valueSize, token, tokenSize, &given, &ts));
        if (rc != VELM_OK) {
            DropTimeStampInfo(ts);
            return rc;
        }
        info->timeStamp = ts;
    }

    if (cSize <= 0) return CODEC_E_FAILED;
    info->cert = static_cast<BYTE*>(fz_malloc_no_throw(ctx, static_cast<size_t>(cSize)));
    if (info->cert == nullptr) return E_OUTOFMEMORY;
    std::memcpy(info->cert, c, static_cast<size_t>(cSize));
    info->certLength = static_cast<unsigned int>(cSize);

    // A token whose authority or imprint failed says nothing about when the signature was made.
    time_t checkTime = 0;
    if (info->timeStamp != nullptr && info->timeStamp->flags == 0) {
        checkTime = static_cast<time_t>(info->timeStamp->genTime);
    } else {
        ErrorCode failure = VELM_OK;
        checkTime = SignDateTime(info->signDate, &failure);
        if (failure != VELM_OK) return failure;
    }
    if (checkTime <= 0) checkTime = time(nullptr);
    info->certStatus = VerifyCertificate(info->cert, info->certLength, checkTime);
    int status = info->status;
    *out = info.release();
    return status == SIG_STATUS_VALID ? 0 : 1;
}

} // namespace zelvane
