// The signature tree of the viewer's sidebar: a node per field with its verification result in
// words, verified through the engine's cache of results.
#include "pdf/base/StrUtil.h"
#include "pdf/base/Translations.h"
#include "pdf/engine/PdfEngine.h"
#include "pdf/engine/PdfSigInfo.h"
#include "platform/core/LastError.h"
#include "platform/core/StringConv.h"
#include "platform/crypt/WinCrypt.h"
#include "sdk/access/CertificateQuery.h"
#include "sdk/codec/TraceHelper.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

using namespace zelvane;

namespace {

// Builds the sidebar's signature tree by turning verification results into titled nodes with
// status icons. GetTosTree walks the blank fields and then the signed ones, and
// VerifyAndBuildSigNode makes one subtree per field, taking its record from the cache through
// ReusableSigInfo or from a new verification. One id counter runs through the whole walk, so ids
// do not repeat between fields. The icon values also rank severity: for signed fields the larger
// value wins, so their order must not change.
enum SigIcon : int {
    ICON_VALID = 0,
    ICON_UNSIGNED = 1,
    ICON_TEXT = 2,
    ICON_EXPIRED = 3,
    ICON_UNTRUSTED = 4,
    ICON_DOCUMENT_ERROR = 5,
    ICON_UNSUPPORTED = 6,
    ICON_INVALID = 7,
};

// A node whose title is the translated format filled in.
template <typename... Args>
PdfTosItem* NewNode(PdfSignature* field, int* idCounter, const char* format, Args... args)
{
    WCHAR* title = str::Format(TranslateString(format), args...);
    auto* node = new (std::nothrow) PdfTosItem(title, field);
    if (node == nullptr) {
        free(title);
        return nullptr;
    }
    node->id = ++*idCounter;
    return node;
}

// The time the signature was made, as the tree shows it.
WCHAR* SignTimeText(const PdfSigInfo* info)
{
    const char* text = nullptr;
    if (info->timeStamp != nullptr)
        text = FormatTimeWithTimeZone(static_cast<time_t>(info->timeStamp->genTime));
    else
        text = FormatPdfDateForDisplay(info->signDate);
    if (text == nullptr) return str::Dup(TranslateString("Not available"));
    return str::ToWide(text, CP_UTF8);
}

struct CertContextFree {
    void operator()(PCCERT_CONTEXT c) const { CertFreeCertificateContext(c); }
};

} // namespace

// The first node built becomes the root and later ones are chained to it as siblings. A field that
// yields no node is skipped, and with none at all the result is null.
DocTosItem* PdfEngineImpl::GetTosTree()
{
    int idCounter = 0;
    DocTosItem* root = nullptr;
    for (Vec<PdfSignature*>* list : {GetBlankSignatures(), GetSignedSignatures()}) {
        for (PdfSignature* field : *list) {
            PdfTosItem* node = VerifyAndBuildSigNode(field, &idCounter);
            if (node == nullptr) continue;
            if (root == nullptr)
                root = node;
            else
                root->AddSibling(node);
        }
    }
    return root;
}

const SigInfoCacheEntry* PdfEngineImpl::ReusableSigInfo(PdfSignature* field)
{
    // Called before the lock is taken, since reading the revision size takes the library lock
    // itself.
    field->GetRevisionSize();
    pdf_obj* value = field->value;
    // The last field is verified anew on each call: with no later signature, its status depends on
    // comparing the current file size with its revision size, and that can change.
    if (value == nullptr || field->next == nullptr) return nullptr;
    std::lock_guard<LibraryLock> lock(libraryLock);
    fz_context* ctx = Ctx();
    auto found = std::find_if(sigInfoCache.begin(), sigInfoCache.end(), [&](const auto& e) {
        // Entries match by comparing the signature value objects, not the field pointers.
        return e.value != nullptr && pdf_objcmp(ctx, e.value, value) == 0;
    });
    return found != sigInfoCache.end() ? &*found : nullptr;
}

PdfTosItem* PdfEngineImpl::VerifyAndBuildSigNode(PdfSignature* field, int* idCounter)
{
    const int pageNo = field->GetPageNo();
    field->GetRevisionSize();
    PdfSigInfo* info = nullptr;
    if (const SigInfoCacheEntry* cached = ReusableSigInfo(field)) {
        info = cached->info;
    } else {
        // The return code can be dropped because a failure leaves info null, while an invalid
        // signature still delivers a record.
        VerifyPdfSignature(field, &info);
        CacheSigInfo(field->value, info);
    }
    if (info == nullptr) {
        field->sigInfo = nullptr;
        return nullptr;
    }

    PdfTosItem* root = nullptr;
    if (info->status == SIG_STATUS_UNSIGNED || info->status == SIG_STATUS_UNSUPPORTED) {
        const bool isBlank = info->status == SIG_STATUS_UNSIGNED;
        root = NewNode(field, idCounter,
                       isBlank ? "Unsigned Signature Field On Page %d"
                               : "Unsupported SubFilter Of Signature Field On Page %d",
                       pageNo);
        if (root == nullptr) return nullptr;
        root->status = isBlank ? ICON_UNSIGNED : ICON_UNSUPPORTED;
    } else {
        std::unique_ptr<const CERT_CONTEXT, CertContextFree> cert(CertCreateCertificateContext(
            X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, info->cert, info->certLength));
        if (!cert) {
            TraceNumberA(__func__, "CertCreateCertificateContext",
                         ConvertFailureLastError(GetLastError()));
            return nullptr;
        }
        LPWSTR cn = nullptr;
        DWORD cchCN = 0;
        // A failed lookup resets the name to null, which shows as an empty signer and makes the
        // later delete[] harmless.
        if (GetCertCN(cert.get(), &cn, &cchCN) != VELM_OK) cn = nullptr;
        int base = ICON_INVALID;
        const char* statusLine = "Signature is invalid:";
        const char* statusText =
            "The document has been altered or corrupted since the signature was applied.";
        if (info->status == SIG_STATUS_VALID) {
            base = ICON_VALID;
            statusLine = "Signature is valid:";
            statusText = "The document has not been modified since this signature was applied.";
        } else if (info->status == SIG_STATUS_VALID_REPAIRED) {
            base = ICON_DOCUMENT_ERROR;
            statusLine = "There is an error in the document:";
            statusText = "There is an error in the document and the signature is at risk of "
                         "being attacked.";
        }
        // The certificate can only worsen the icon. A valid signature (0) with an expired
        // certificate (3) shows 3, while an invalid one (7) with an untrusted certificate (4)
        // stays 7; the certificate text is shown either way.
        int icon = base;
        const char* certText = "The signer's identity is valid.";
        if (info->certStatus == static_cast<ErrorCode>(VELM_E_CHAIN_TIME_INVALID)) {
            certText = "The certificate has exceeded the time of validity.";
            icon = std::max(icon, static_cast<int>(ICON_EXPIRED));
        } else if (info->certStatus != VELM_OK) {
            certText = "The signer's identity is unknown because it has not been included in "
                       "your list of trusted identities and none of its parent certificates are "
                       "trusted identities.";
            icon = std::max(icon, static_cast<int>(ICON_UNTRUSTED));
        }
        root = NewNode(field, idCounter, "Signed by: %ws", cn != nullptr ? cn : u"");
        delete[] cn;
        if (root == nullptr) return nullptr;
        root->open = true;
        root->status = icon;
        // Ids follow creation: root, status line, its two texts, details, time, field line.
        PdfTosItem* line = NewNode(nullptr, idCounter, statusLine);
        PdfTosItem* lineText = NewNode(nullptr, idCounter, statusText);
        PdfTosItem* lineCert = NewNode(nullptr, idCounter, certText);
        PdfTosItem* details = NewNode(nullptr, idCounter, "Signature Details...");
        WCHAR* time = SignTimeText(info);
        PdfTosItem* signTime = NewNode(nullptr, idCounter, "Sign Time: %ws", time);
        free(time);
        PdfTosItem* fieldLine = NewNode(field, idCounter, "Signature field on page %d", pageNo);
        // The two texts hang under the status line. Details, time and field line become its
        // siblings, and so further children of the root.
        root->child = line;
        if (line != nullptr) {
            line->child = lineText;
            if (lineText != nullptr) lineText->AddSibling(lineCert);
            // Node and field only point at the record, which must outlive them both.
            if (details != nullptr) details->details = info;
            for (PdfTosItem* sibling : {details, signTime, fieldLine})
                if (sibling != nullptr) line->AddSibling(sibling);
        }
        if (fieldLine != nullptr) fieldLine->pageNo = pageNo;
    }
    root->hasStatus = true;
    root->pageNo = pageNo;
    field->verified = 1;
    // Copied last, when the root's icon is final, so field and tree show the same state.
    field->icon = root->status;
    field->sigInfo = info;
    return root;
}
