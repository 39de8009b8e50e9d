// The PDF engine over MuPDF: opening (from a path, an object inside another PDF, or bytes),
// passwords, the page tree, outline and attachments, labels, links, properties and signature
// fields.
#pragma once

#include "pdf/base/EngineTypes.h"
#include "pdf/engine/Fitz.h"
#include "pdf/engine/LinkDest.h"
#include "pdf/engine/PdfSigningState.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

class PdfEngineImpl;
struct PageDrawList;
struct DrawListStats;
struct RgbPixels;
class FitzAbortCookie;
namespace zelvane {
struct PdfSigInfo;
}

// The largest page-tree node whose every kid a descent to one page reads, to check the node's
// /Count; a larger node (a joined file's flat root holds every page) is read only up to the page
// asked for and trusted by its count.
inline constexpr int kKidsCheckedOnTheWay = 64;

class PdfLink : public PageElement, public PageDestination {
public:
    PdfLink(PdfEngineImpl* engine, const LinkDest* dest, RectD rect = {}, int pageNo = -1,
            PointD click = {})
        : engine(engine), dest(dest), rect(rect), pageNo(pageNo), click(click)
    {
    }
    PageElementType GetType() const override { return PageElementType::Link; }
    int GetPageNo() const override { return pageNo; }
    RectD GetRect() override { return rect; }
    WCHAR* GetValue() const override;
    PageDestination* AsDestination() override { return this; }

    DestKind GetDestType() const override;
    int GetDestPageNo() const override;
    RectD GetDestRect() const override;
    WCHAR* GetDestValue() const override { return GetValue(); }
    WCHAR* GetDestName() const override;
    bool SaveEmbeddedFile(LinkSaverUI* saver) override;

    PdfEngineImpl* engine;
    const LinkDest* dest;
    RectD rect;
    int pageNo;
    PointD click;
};

class PdfSignature : public PageElement, public PageDestination {
public:
    PageElementType GetType() const override { return PageElementType::Signature; }
    int GetPageNo() const override { return pageNo; }
    RectD GetRect() override { return rect; }
    WCHAR* GetValue() const override { return nullptr; }
    PageDestination* AsDestination() override { return this; }
    DestKind GetDestType() const override
    {
        return rect.dx != 0 && rect.dy != 0 ? DestKind::GoToPosition : DestKind::None;
    }
    int GetDestPageNo() const override { return pageNo; }
    RectD GetDestRect() const override { return rect; }

    // Bytes of the file the signature signs (ByteRange[2] + ByteRange[3]); 0 without a usable
    // byte range, 0xFFFFFFFF when it could not be read (a later call tries again).
    unsigned int GetRevisionSize();

    PdfEngineImpl* engine = nullptr;
    int pageNo = 0;
    RectD rect;
    int revisionSize = -1;
    PdfSignature* previous = nullptr;
    PdfSignature* next = nullptr;
    PdfSignature* last = nullptr;
    // Both held by the engine for its life (HoldObject), so copies may be handed out freely.
    pdf_obj* widget = nullptr; // the field's dictionary
    pdf_obj* value = nullptr;  // its /V, set with the revision size
    int verified = 0;
    int icon = 2;
    zelvane::PdfSigInfo* sigInfo = nullptr; // the engine's cache owns it
};

// An annotation's comment text.
class PdfComment : public PageElement {
public:
    PdfComment(const PageAnnotation& annot, WCHAR* contents) : annot(annot), contents(contents) {}
    ~PdfComment() override;
    PdfComment(const PdfComment&) = delete;
    PdfComment& operator=(const PdfComment&) = delete;
    PageElementType GetType() const override { return PageElementType::Comment; }
    int GetPageNo() const override { return annot.pageNo; }
    RectD GetRect() override { return annot.rect; }
    WCHAR* GetValue() const override;

    PageAnnotation annot;
    WCHAR* contents; // owned
};

// A node of the signature tree, leading to its field (null for plain text nodes).
class PdfTosItem : public DocTosItem {
public:
    PdfTosItem(WCHAR* title, PdfSignature* field, int pageNo = 0)
        : DocTosItem(title, pageNo), field(field)
    {
    }
    PageDestination* GetLink() override { return field; }
    PdfSignature* field;
    zelvane::PdfSigInfo* details = nullptr; // the engine's cache owns it
};

// A verification result kept for a signature value dictionary (null for a field without one).
struct SigInfoCacheEntry {
    pdf_obj* value;
    zelvane::PdfSigInfo* info;
};

class PdfTocItem : public DocTocItem {
public:
    PdfTocItem(WCHAR* title, PdfLink link) : DocTocItem(title), link(link) {}
    PageDestination* GetLink() override { return &link; }
    PdfLink link;
};

// One entry of the outline or of the attachment list.
struct OutlineNode {
    WCHAR* title;
    bool open;
    LinkDest dest;
    OutlineNode* child;
    OutlineNode* next;
};

// How many levels of resources lie below each resource dictionary that earlier page loads
// measured, for the check of how deep the forms of the pages loaded after them nest. Each
// dictionary is held while it is kept, so that no other object can take its address. Used under
// the library lock.
class FormHeights {
public:
    FormHeights() = default;
    FormHeights(const FormHeights&) = delete;
    FormHeights& operator=(const FormHeights&) = delete;

    const int* Find(pdf_obj* res) const;
    // Keeps what one page's walk measured, up to a bound on what is held.
    void Add(fz_context* ctx, const std::unordered_map<pdf_obj*, int>& measured);
    void Release(fz_context* ctx);

private:
    std::unordered_map<pdf_obj*, int> heights;
};

// How a document's file is read: a small one whole into memory, so that the file is not held
// open while the document is shown, or always where it lies, as MuPDF asks for its bytes (a
// command that reads a few objects and then copies the file in one pass of its own).
enum class FileReading { WholeWhenSmall, InPlace };

class PdfEngine : public BaseEngine {
public:
    static bool IsSupportedFile(const WCHAR* path, bool sniff = false);
    static PdfEngine* CreateFromFile(const WCHAR* path, PasswordUI* pwdUI = nullptr,
                                     FileReading reading = FileReading::WholeWhenSmall);
    // The bytes are copied; a clone opens the same bytes again.
    static PdfEngine* CreateFromBuffer(const unsigned char* data, size_t len,
                                       PasswordUI* pwdUI = nullptr);
};

// 1 when an engine was created.
BaseEngine* CreateEngine(const WCHAR* path, PasswordUI* pwdUI = nullptr, int* engineType = nullptr);

class PdfEngineImpl : public PdfEngine {
public:
    PdfEngineImpl();
    ~PdfEngineImpl() override;
    PdfEngineImpl(const PdfEngineImpl&) = delete;
    PdfEngineImpl& operator=(const PdfEngineImpl&) = delete;

    bool LoadFromFile(const WCHAR* fileName, PasswordUI* pwdUI,
                      FileReading reading = FileReading::WholeWhenSmall);
    bool LoadFromBuffer(fz_buffer* buffer, PasswordUI* pwdUI);

    BaseEngine* Clone() override;
    const WCHAR* FileName() const override { return fileName; }
    int PageCount() const override { return pageCount; }
    RectD PageMediabox(int pageNo) override;
    unsigned char* GetFileData(size_t* cbCount) override;
    int PreferredLayout() override;
    // Only a page loaded already is looked at: nothing is loaded for the question.
    bool CheckPageContent(int pageNo) override;
    WCHAR* GetProperty(DocProperty prop) override;
    bool CheckPageRefs(bool forSaving) override;
    // User marks: the engine's copy of the viewer's list, read and replaced under the library
    // lock.
    void UpdateUserAnnotations(const Vec<PageAnnotation>* list) override;
    const Vec<PageAnnotation>& UserAnnotations() const { return userAnnots; }
    // For a program that reads what pages hold and never draws them: a page's elements are
    // built without recording its display list, so they hold no images, and the text its
    // addresses are found in is read straight from its content. Before any page is loaded.
    void SetPagesUndrawn() { pagesDrawn = false; }
    // Page text: a page not loaded yet is loaded for the call only.
    WCHAR* ExtractPageText(int pageNo, const WCHAR* lineSep, RectI** coordsOut = nullptr,
                           RenderUsage usage = RenderUsage{}) override;
    WCHAR* ExtractTextFromPage(pdf_page* page, const WCHAR* lineSep, RectI** coordsOut,
                               RenderUsage usage, bool useCache);
    // Hit test: pending seals, signature fields, links, comments, images.
    PageElement* GetElementAtPos(int pageNo, PointD pt) override;
    // A copy of the file with the user marks appended as annotations (an incremental update).
    bool SaveFileAs(const WCHAR* newPath) override;
    // Appends the marks to the file at path, which holds this document.
    bool WriteUserAnnotations(const WCHAR* path);
    bool AllowsPrinting() const override;
    bool AllowsCopyingText() const override;
    float GetFileDPI() const override { return 72.0f; }
    const WCHAR* GetDefaultFileExt() const override { return u".pdf"; }
    Vec<PageElement*>* GetElements(int pageNo) override;
    void SetPendingSignature(Vec<SigPos*>* list) override;
    Vec<SigPos*>* GetPendingSignature() override;
    // A record not in the list is left alone: the list is all the engine may free.
    void RemovePendingSignature(SigPos* sigPos) override;
    PageDestination* GetNamedDest(const WCHAR* name) override;
    bool HasTocTree() const override
    {
        const_cast<PdfEngineImpl*>(this)->EnsureOutline();
        return outline != nullptr || attachments != nullptr;
    }
    DocTocItem* GetTocTree() override;
    bool HasPageLabels() const override
    {
        const_cast<PdfEngineImpl*>(this)->EnsurePageLabels();
        return pageLabels != nullptr;
    }
    WCHAR* GetPageLabel(int pageNo) const override;
    int GetPageByLabel(const WCHAR* label) const override;
    bool IsPasswordProtected() const override { return isProtected; }
    char* GetDecryptionKeyText() const override;
    bool LoadPage(int pageNo) override { return GetPdfPage(pageNo, false, true) != nullptr; }

    pdf_document* GetDocument() const { return document.Get(); }
    // Signing state of the open document; used under the library lock.
    PdfSigningState* SigningState() { return &signingState; }
    // Null for a number outside 1..PageCount. failIfBusy: the table entry as it is.
    pdf_page* GetPdfPage(int pageNo, bool failIfBusy, bool loadElements);
    // The page's object as loading the page would find it, without loading it; null when the
    // tree gives none. Borrowed from the document.
    pdf_obj* GetPdfPageObject(int pageNo);

    // The document's signature fields, found when one of these is first asked for.
    Vec<PdfSignature*>* GetBlankSignatures()
    {
        EnsureSignatureFields();
        return &blankSignatures;
    }
    Vec<PdfSignature*>* GetSignedSignatures()
    {
        EnsureSignatureFields();
        return &signedSignatures;
    }
    // After a pass over many pages' text (a search): gives back the objects it parsed that
    // nothing holds, and the heap they took; they are read again from the file when asked for.
    // Nothing is dropped from a document changed in memory or while another reader is in it.
    void GiveBackObjectsRead();
    // Whether the outline was read already (asking for it then reads nothing).
    bool OutlineFound() const { return outlineLoaded.load(std::memory_order_acquire); }
    // Reads the outline unless it is; left to be read when next asked for when stop is set on
    // the way.
    void FindOutline(const std::atomic<bool>& stop);
    // HasTocTree without reading the outline: until it is read, whether the catalogue names a
    // first entry (a long outline takes a pass over the page tree).
    bool MayHaveTocTree();
    // Whether they were found already (asking for them then reads nothing).
    bool SignatureFieldsFound() const
    {
        return signatureFieldsScanned.load(std::memory_order_acquire);
    }
    // Finds them a page at a time, so that another thread (the renderer) is never kept waiting
    // for the whole document; left to be found later when stop is set on the way.
    void FindSignatureFields(const std::atomic<bool>& stop);
    // The page's fields, from its /Annots when nothing built them yet; null when they cannot be
    // read.
    const std::vector<PdfSignature*>* PageSigFields(int pageNo);
    const std::vector<SigInfoCacheEntry>& GetCachedSigInfo() const { return sigInfoCache; }
    // The cached record of the field's value that may serve again: the first entry with an
    // equal value, taken only for a signature that is not the newest (a newer revision cannot
    // change an earlier signature's result; the newest one's is verified again). Null when
    // there is none or it must be verified again. The entry's record is null for a field that
    // could not be verified.
    const SigInfoCacheEntry* ReusableSigInfo(PdfSignature* field);
    // Keeps a record (owned by the engine from here on) for the value.
    void CacheSigInfo(pdf_obj* value, zelvane::PdfSigInfo* info)
    {
        sigInfoCache.push_back(SigInfoCacheEntry{value, info});
    }
    bool HasTosTree() const override
    {
        const_cast<PdfEngineImpl*>(this)->EnsureSignatureFields();
        return !signedSignatures.IsEmpty() || !blankSignatures.IsEmpty();
    }
    // Blank fields first, then signed ones; every call verifies the blank fields and the newest
    // signature again, earlier signatures once.
    DocTosItem* GetTosTree() override;
    PdfTosItem* VerifyAndBuildSigNode(PdfSignature* field, int* idCounter);

    bool IsLinearized() const { return linearized; }
    WCHAR* BuildFontList();

    // The context of the calling thread (MuPDF's error stack is per context, so each thread
    // gets its own clone); null without a context.
    fz_context* Ctx();
    LibraryLock& Lock() { return libraryLock; }
    // Taken before the library lock by every reader of the page table.
    std::recursive_mutex& PageTableLock() { return pageTableLock; }
    // The page-space transform of a page object (rotation, user unit, y downwards).
    bool PageTransform(int pageNo, fz_rect* box, fz_matrix* ctm);
    bool SaveEmbeddedObject(LinkSaverUI* saver, int num, int gen);
    // The raw /MediaBox and /CropBox of a page (inherited), for reports.
    bool PageBoxes(int pageNo, fz_rect* mediaBox, fz_rect* cropBox, int* rotate);

    // Page drawing: boxes, view space, display lists and the choice of device.
    RectD PageContentBox(int pageNo, RenderUsage usage = RenderUsage::View) override;
    RenderedBitmap* RenderBitmap(int pageNo, float zoom, int rotation,
                                 const RectD* pageRect = nullptr,
                                 RenderUsage usage = RenderUsage::View,
                                 AbortCookie** cookieOut = nullptr) override;
    bool RenderPage(HDC hdc, RectI screenRect, int pageNo, float zoom, int rotation,
                    const RectD* pageRect = nullptr, RenderUsage usage = RenderUsage::View,
                    AbortCookie** cookieOut = nullptr) override;
    // RenderBitmap with the device named rather than chosen (tools and comparisons).
    enum class Rasterizer { Auto, MuPdf, GdiPlus };
    RenderedBitmap* RenderBitmapWith(Rasterizer rasterizer, int pageNo, float zoom, int rotation,
                                     const RectD* pageRect, RenderUsage usage,
                                     AbortCookie** cookieOut);
    // The page as RenderBitmapWith draws it, as RGB rows in out, whose memory is kept for the
    // next page: what a caller that only writes the pixels out (or nothing) needs, with no
    // bitmap made for the screen. False on failure.
    bool RenderPixelsWith(Rasterizer rasterizer, int pageNo, float zoom, int rotation,
                          const RectD* pageRect, RenderUsage usage, RgbPixels* out);
    RectD Transform(RectD rect, int pageNo, float zoom, int rotation,
                    bool inverse = false) override;
    PointD TransformPoint(PointD pt, int pageNo, float zoom, int rotation,
                          bool inverse = false) override;
    int PageNumberOf(pdf_page* page);
    // One more reference to the page's list (recorded now unless cachedOnly), or null.
    PageDrawList* AcquireDrawList(pdf_page* page, bool cachedOnly);
    void ReleaseDrawList(PageDrawList* list);
    // Runs the page (from its list or its content) and the user's marks onto the device, which
    // it always drops. clip: device space, or null. A device that reads no glyph's bounds (the
    // text device) spares a run from the content the reading of glyph outlines.
    bool RunPageOnDevice(pdf_page* page, fz_device* device, fz_matrix matrix, RenderUsage usage,
                         const fz_rect* clip, bool useCache, FitzAbortCookie* cookie,
                         bool readsGlyphBounds = true);
    bool RenderPageToDC(HDC hdc, pdf_page* page, RectI screenRect, const fz_matrix* matrix,
                        float zoom, int rotation, const RectD* pageRect, RenderUsage usage,
                        AbortCookie** cookieOut);
    fz_matrix ViewMatrix(int pageNo, float zoom, int rotation);
    fz_matrix ViewMatrixOfPage(pdf_page* page, float zoom, int rotation);
    // Releases the list it is given.
    bool PreferGdiPlusDevice(pdf_page* page, float zoom, fz_rect pageRect, PageDrawList* list);
    // The page's area in it, its matrix and its pixels' box for a whole-page or partial render;
    // false when there is nothing to draw or more than a bitmap may hold.
    bool RasterBox(pdf_page* page, float zoom, int rotation, const RectD* pageRect, fz_rect* area,
                   fz_matrix* matrix, fz_irect* bbox);
    // Whether the device chosen for the page is GDI+.
    bool ChoosesGdiPlus(Rasterizer rasterizer, pdf_page* page, float zoom, fz_rect area);
    // The page drawn by MuPDF's rasteriser onto data (rows stride bytes apart, white already,
    // in the pixmap's colour order); the pixmap over data, which the caller drops, or null.
    fz_pixmap* DrawWithMuPdf(pdf_page* page, fz_rect area, fz_matrix matrix, fz_irect bbox,
                             bool bgr, unsigned char* data, size_t stride, RenderUsage usage,
                             AbortCookie** cookieOut);
    // The page's image rectangles, top-most first, ended by an empty one; null until a list of
    // the page found an image.
    const fz_rect* PageImageRects(int pageNo);
    size_t CachedDrawListCount();
    // Image elements: the page's image rectangles (top-most first) and the bitmap of one, decoded
    // at its own size; null when the page has changed or the image is too large.
    void AppendImages(int pageNo, Vec<PageElement*>* elements);
    PageElement* ImageAtPos(int pageNo, float x, float y);
    RenderedBitmap* GetPageImage(RectD rect, int index, pdf_page* page);

private:
    PageDrawList* BuildDrawList(pdf_page* page, fz_display_list* list, const DrawListStats& stats);
    void DropDrawList(PageDrawList* list);
    void FreeRenderState();
    std::unique_ptr<RectD[]> mediaboxes;
    int boxesMeasured = 0; // entries of mediaboxes filled
    std::unique_ptr<fz_rect*[]> imageRects;
    std::vector<PageDrawList*> drawListCache; // most recently used first

    bool OpenStream(fz_stream* stm, PasswordUI* pwdUI);
    bool TryPassword(const WCHAR* pwd);
    bool FinishLoading();
    // Under the library lock: one more reference to obj (null allowed) until the engine closes,
    // for objects whose pointers the engine hands out.
    void HoldObject(pdf_obj* obj);
    // Under the library lock: once every page's size is known, the outline read and the
    // signature fields found, gives back the objects that reading them parsed and nothing holds
    // (see PdfEngine.cpp).
    void DropObjectsReadToOpen();
    bool openingObjectsDropped = false;
    // Whether DropUnheldObjects may run: under the library lock held once by this thread, on the
    // document as it was opened.
    bool MayDropUnheldObjects();
    bool DropUnheldObjects();
    // Finds every page's object, in the order of the tree.
    void WalkPageTree();
    // Under the library lock: the page's object (null when the tree does not give one). A page
    // asked for alone is found by descending the tree by the kids' /Count, as MuPDF finds the
    // page it loads, reading only the nodes on the way; the whole tree is walked once a question
    // needs every page, once the descents have read as many kids as the walk would, and when a
    // descent meets a tree it cannot trust (a cycle, a node without kids, an object that is
    // neither page nor node, counts that lead past the kids).
    pdf_obj* PageObject(int pageNo);
    // The same, or MuPDF's page of that number where the tree gives none.
    pdf_obj* PageObjectOrLookup(int pageNo);
    void EnsurePageTreeWalked();
    // Under the library lock, once the walk has found every page's object: MuPDF's reverse page
    // table (page index by object number, sorted by object); null before the walk or when a page
    // has no object of its own.
    pdf_rev_page_map* PagesByObject();
    // The object of the page at index, or null where the walk has to decide. Raises MuPDF
    // errors.
    pdf_obj* DescendToPage(int index);
    // The outline is read when it is first asked for: its destinations name pages, and finding
    // their numbers reads the page tree around each of them, which a document opened to sign
    // one page has no use for.
    // With stop, one set on the way leaves it to be read again when next asked for.
    void EnsureOutline(const std::atomic<bool>* stop = nullptr);
    // One label a page: built when first asked for, not for opening (a command that draws one
    // page of a long document has no use for them).
    void EnsurePageLabels();
    // False when stop was set on the way (what was read is left in outline for the caller).
    bool LoadOutline(const std::atomic<bool>* stop);
    void LoadAttachments();
    void LoadInfo();
    // From the pages' /Annots, without loading a page; once, when the fields are first asked
    // for: opening a document to sign one page reads no other.
    void EnsureSignatureFields();
    void ScanSignatureFields();
    // Under the library lock: the page's fields from its object's /Annots, unless they are
    // built already. Whether they are built.
    bool ScanPageSignatureFields(int pageNo);
    // Under the library lock. Null when the page does not load, or when its forms nest too deep
    // for MuPDF to load and draw it.
    pdf_page* LoadPdfPage(int pageNo);
    void BuildPageElements(int pageNo);
    void BuildSignatureFields(int pageNo);
    // Null until the page's signature fields are built; they never change after.
    const std::vector<PdfSignature*>* PublishedSigFields(int pageNo) const;
    // The page's links and comments are complete.
    bool PageElementsPublished(int pageNo) const;
    bool CheckLinearization();
    // Link annotations last to first, with normalised rectangles.
    void FixPageLinks(int pageNo);
    // The addresses found in the page's text, put before its link annotations once, when the
    // page's elements are first asked for: reading the text at every page load would cost each
    // render a text extraction that only pointing at the page needs.
    void AddTextLinks(int pageNo);
    // Reads the destinations of the page's links not read yet: all of them, or with at, those
    // whose rectangle holds that point. A link whose destination cannot be read leads nowhere.
    void ReadLinkDests(int pageNo, const PointD* at);
    // FileAttachment annotations with their file become links; others with a text, comments.
    void CollectPageComments(int pageNo);
    PdfComment* MakeComment(int pageNo, pdf_annot* annot);
    void AppendComments(int pageNo, Vec<PageElement*>* elements);
    bool WriteAnnotationWithAppearance(pdf_page* page, const PageAnnotation& mark, pdf_obj* annots,
                                       int* annotNum);
    void FreeOutline(OutlineNode* node);
    DocTocItem* BuildTocItems(OutlineNode* node, int* idCounter);

    WCHAR* fileName = nullptr;
    char* decryptionKeyText = nullptr;
    bool isProtected = false;
    bool linearized = false;
    LibraryLock libraryLock;
    FzContextPtr context;
    std::mutex cloneLock;
    std::vector<std::pair<std::thread::id, fz_context*>> threadContexts;
    FzBuffer sourceBuffer; // the bytes an engine opened from a buffer reads (for Clone)
    PdfDocument document;
    PdfSigningState signingState;
    std::recursive_mutex pageTableLock;
    int pageCount = 0;
    // Written under the page-table lock but read without it (failIfBusy, the element lists,
    // text): a page is published whole, and a page's element lists are complete before its
    // loaded flag is set and never change after.
    std::unique_ptr<std::atomic<pdf_page*>[]> pages;
    // Filled by descents and by the walk, under the library lock.
    std::unique_ptr<pdf_obj*[]> pageObjects;
    bool pageTreeWalked = false;
    int descentReads = 0; // kids the descents have read
    // Handed to MuPDF for the one page a load asks for, holding that page's object number alone
    // (see LoadPdfPage); pagesByObject with it, and while a page's links are read. Nothing else
    // reads them.
    std::unique_ptr<int[]> pageLookup;
    std::vector<pdf_rev_page_map> pagesByObject;
    bool pagesByObjectTried = false;
    FormHeights formHeights;
    std::unique_ptr<std::atomic<bool>[]> pageElementsLoaded;
    // A link annotation's destination is read when the link is first asked for: until then
    // dest is null and holder holds the annotation (one reference).
    struct PageLink {
        RectD rect;
        LinkDest* dest;
        pdf_obj* holder = nullptr;
    };
    // Frees the links' destinations, gives back their holders and empties the list.
    static void DropPageLinks(fz_context* ctx, std::vector<PageLink>& links);
    std::unique_ptr<std::vector<PageLink>[]> pageLinks;
    std::unique_ptr<std::vector<PdfSignature*>[]> sigFields;
    std::unique_ptr<std::atomic<bool>[]> sigFieldsBuilt;
    std::unique_ptr<bool[]> textLinksAdded;
    bool pagesDrawn = true;
    // Links made from FileAttachment annotations lead the page's list; text addresses go after
    // them.
    std::unique_ptr<size_t[]> attachmentLinks;
    OutlineNode* outline = nullptr;
    std::atomic<bool> outlineLoaded{false};
    std::atomic<bool> pageLabelsBuilt{false};
    OutlineNode* attachments = nullptr;
    WCHAR* info[10] = {};
    bool infoMarked = false;
    // Major times ten plus minor: the header's, or the catalogue's /Version when that is later.
    int pdfVersion = 0;
    Vec<char*> outputIntents;
    WStrList* pageLabels = nullptr;
    std::atomic<bool> signatureFieldsScanned{false};
    Vec<PdfSignature*> blankSignatures;
    Vec<PdfSignature*> signedSignatures;
    std::vector<SigInfoCacheEntry> sigInfoCache;
    std::vector<pdf_obj*> heldObjects; // see HoldObject
    Vec<PageAnnotation> userAnnots;
    // The control's pending seals; read by renders under the library lock, so changed under it.
    Vec<SigPos*>* pendingSignatures = nullptr;
    std::unique_ptr<std::vector<pdf_annot*>[]> pageComments; // last to first
    // Marks added to the document by a save, so a later save neither repeats nor keeps stale
    // ones.
    struct WrittenMark {
        PageAnnotation mark;
        int num;
    };
    std::vector<WrittenMark> writtenMarks;

    friend class PdfLink;
    friend class PdfSignature;
};

// Labels for pageCount pages from a /PageLabels number tree; null when there are none or they
// equal the page numbers. Raises MuPDF errors.
WStrList* BuildPageLabels(fz_context* ctx, pdf_obj* root, int pageCount);
WCHAR* FormatPageLabel(const char* style, int number, const WCHAR* prefix);
// Gives every later duplicate "%s.%d" with the first free number.
void MakeLabelsUnique(WStrList& labels);
