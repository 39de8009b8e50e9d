#include "pdf/signing/SignatureRemoval.h"

#include "pdf/base/StrUtil.h"
#include "pdf/engine/PdfSigInfo.h"
#include "pdf/signing/PdfSignatureWriter.h"
#include "sdk/codec/TraceHelper.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

struct FreeText {
    void operator()(char* p) const { free(p); }
};

// Opens the engine's file, only while it holds the bytes the document was read from.
ErrorCode OpenDocumentFile(PdfEngineImpl* pEngine, CheckedFile& file, int64_t* pllSize)
{
    fz_context* ctx = pEngine->Ctx();
    pdf_document* doc = pEngine->GetDocument();
    if (ctx == nullptr || doc == nullptr || pEngine->FileName() == nullptr)
        return REMOVAL_E_OPEN_FAILED;
    int64_t size = 0;
    unsigned char md5[kMd5Size] = {};
    {
        std::lock_guard<LibraryLock> lock(pEngine->Lock());
        if (!FzGuard(ctx, [&] { DocumentFingerprint(ctx, doc, &size, md5); }))
            return REMOVAL_E_OPEN_FAILED;
    }
    std::unique_ptr<char, FreeText> path(str::ToUtf8(pEngine->FileName()));
    if (!path) return E_OUTOFMEMORY;
    if (!file.Open(path.get(), size, md5)) {
        TraceValueA(__func__, "CheckedFile::Open", file.Error().c_str());
        // The checked file says so when the path holds other bytes now.
        return file.Error().find("changed on disk") != std::string::npos ? REMOVAL_E_FILE_REPLACED
                                                                         : REMOVAL_E_OPEN_FAILED;
    }
    *pllSize = size;
    return VELM_OK;
}

// The offset just after the last "%%EOF" that ends within the bytes before end, or 0.
int64_t FindEofEnd(const CheckedFile& file, int64_t end)
{
    using pdfsign::kEofSearch;
    if (end < kEofSearch) return 0;
    char tail[kEofSearch];
    size_t got = 0;
    if (!file.ReadAt(end - kEofSearch, tail, sizeof tail, &got) || got != sizeof tail) return 0;
    return pdfsign::EofMarkEnd(tail, got, end - kEofSearch);
}

// Whether a revision ends at end: its "%%EOF" with at most one line end (LF, CR or CR LF)
// after it. A signature's /ByteRange says where its revision ends, but nothing makes it say the
// truth: only an end that the file confirms is cut at.
bool EndsRevision(const CheckedFile& file, int64_t end)
{
    const int64_t eof = FindEofEnd(file, end);
    if (eof <= 0 || end - eof > 2) return false;
    char lineEnd[2] = {};
    const auto n = static_cast<size_t>(end - eof);
    size_t got = 0;
    if (n > 0 && (!file.ReadAt(eof, lineEnd, n, &got) || got != n)) return false;
    switch (n) {
    case 0: return true;
    case 1: return lineEnd[0] == '\n' || lineEnd[0] == '\r';
    default: return lineEnd[0] == '\r' && lineEnd[1] == '\n';
    }
}

// The first byte the revision that defines the object wrote: the smallest in-use offset of
// the newest section that defines it, at most the file size.
int64_t RevisionStart(fz_context* ctx, pdf_document* doc, int num)
{
    int64_t start = doc->file_size;
    int section = zelvane::XrefSectionOfObject(ctx, doc, num);
    if (section < 0) return start;
    for (pdf_xref_subsec* sub = doc->xref_sections[section].subsec; sub != nullptr; sub = sub->next)
        for (int i = 0; i < sub->len; ++i)
            if (sub->table[i].type == 'n' && sub->table[i].ofs < start) start = sub->table[i].ofs;
    return start;
}

} // namespace

ErrorCode ChangeFileSize(CheckedFile& file, DWORD dwNewLength)
{
    // The shorter file is a new one put in the old one's place; the old one is never cut.
    if (!file.Replace() || !file.Truncate(static_cast<int64_t>(dwNewLength)) || !file.Commit()) {
        TraceValueA(__func__, "CheckedFile", file.Error().c_str());
        return file.Error().find("changed on disk") != std::string::npos ? REMOVAL_E_FILE_REPLACED
                                                                         : REMOVAL_E_OPEN_FAILED;
    }
    return VELM_OK;
}

ErrorCode RemoveLastSignature(PdfEngineImpl* pEngine)
{
    TraceHelper th(u"RemoveLastSignature");
    if (pEngine == nullptr) return E_INVALIDARG;
    Vec<PdfSignature*>* signedFields = pEngine->GetSignedSignatures();
    if (signedFields->IsEmpty()) return REMOVAL_E_NO_SIGNATURE;
    return RemoveSignature(pEngine, signedFields->Last());
}

ErrorCode RemoveSignature(PdfEngineImpl* pEngine, PdfSignature* pSignature)
{
    TraceHelper th(u"RemoveSignature");
    if (pEngine == nullptr || pSignature == nullptr) return E_INVALIDARG;
    const unsigned int uOwnSize = pSignature->GetRevisionSize();
    PdfSignature* pOlder = pSignature->previous;
    // Widgets of one signature share its revision.
    while (pOlder != nullptr && pOlder->GetRevisionSize() == uOwnSize)
        pOlder = pOlder->previous;
    if (pOlder == nullptr) return RemoveAllSignatures(pEngine, pSignature);
    CheckedFile file;
    int64_t llSize = 0;
    ErrorCode nResult = OpenDocumentFile(pEngine, file, &llSize);
    if (nResult != VELM_OK) return nResult;
    const unsigned int uCut = pOlder->GetRevisionSize();
    if (uCut == 0 || static_cast<int64_t>(uCut) >= llSize || !EndsRevision(file, uCut))
        return REMOVAL_E_BAD_REVISION_SIZE;
    return ChangeFileSize(file, uCut);
}

ErrorCode RemoveAllSignatures(PdfEngineImpl* pEngine, PdfSignature* pSignature)
{
    TraceHelper th(u"RemoveAllSignatures");
    if (pEngine == nullptr) return E_INVALIDARG;
    if (pSignature == nullptr) {
        Vec<PdfSignature*>* signedFields = pEngine->GetSignedSignatures();
        if (signedFields->IsEmpty()) return REMOVAL_E_NO_SIGNATURE;
        pSignature = (*signedFields)[0];
    }
    CheckedFile file;
    int64_t llSize = 0;
    ErrorCode nResult = OpenDocumentFile(pEngine, file, &llSize);
    if (nResult != VELM_OK) return nResult;
    fz_context* ctx = pEngine->Ctx();
    pdf_document* doc = pEngine->GetDocument();
    int64_t llStart = llSize;
    {
        std::lock_guard<LibraryLock> lock(pEngine->Lock());
        int num =
            pdf_is_indirect(ctx, pSignature->widget) ? pdf_to_num(ctx, pSignature->widget) : 0;
        llStart = RevisionStart(ctx, doc, num);
    }
    const int64_t llCut = FindEofEnd(file, llStart);
    if (llCut == 0 || llCut >= llSize) return REMOVAL_E_NO_EOF;
    return ChangeFileSize(file, static_cast<DWORD>(llCut));
}
