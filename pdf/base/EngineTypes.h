// What the viewer knows of a document engine: page-space geometry, the elements of a page, the
// places links and outline entries lead to, the outline tree and the password prompt. Texts are
// UTF-16 on the C heap (free()); elements and nodes are deleted through their destructors.
#pragma once

#include "pdf/base/RectI.h"
#include "pdf/base/Vec.h"
#include "platform/core/WinTypes.h"
#include "platform/ui/WinUser.h"

struct PointD {
    double x = 0;
    double y = 0;
};

struct PointI {
    int x = 0;
    int y = 0;
};

struct SizeD {
    double dx = 0;
    double dy = 0;
};

struct SizeI {
    int dx = 0;
    int dy = 0;
};

// x and y are the smaller corner; dx and dy are not negative.
struct RectD {
    double x = 0;
    double y = 0;
    double dx = 0;
    double dy = 0;
    bool IsEmpty() const { return dx == 0 || dy == 0; }
    // The rectangle spanned by two corners in any order.
    static RectD FromXY(double x0, double y0, double x1, double y1);
    RectI Round() const;
};

// A coordinate a destination leaves open.
inline constexpr double kDestUnset = -999.9;

enum class DestKind : int {
    None = 0,
    GoToPosition,
    OpenUrl,
    OpenEmbeddedFile,
    OpenFile,
    NextPage,
    PrevPage,
    FirstPage,
    LastPage,
    Find,
    FullScreen,
    GoBack,
    GoForward,
    GoToPage,
    Print,
    SaveAs,
    ZoomTo,
};

enum class PageElementType : int { Link = 0, Image, Comment, Signature, PreviewSignature };

// A user mark on the text of a page, kept beside the document rather than in it.
enum class PageAnnotationType : int {
    None = 0,
    Highlight = 1,
    Underline = 2,
    StrikeOut = 3,
    Squiggly = 4,
};

struct PageAnnotationColor {
    unsigned char r = 0;
    unsigned char g = 0;
    unsigned char b = 0;
    unsigned char a = 0; // opacity: 0 transparent, 255 opaque
};

// rect is in page space; pageNo is 1-based. Marks of any other type are skipped everywhere.
struct PageAnnotation {
    PageAnnotationType type = PageAnnotationType::None;
    int pageNo = 0;
    RectD rect;
    PageAnnotationColor color;
};

// What a page is run for (View, Print, Export: a page's optional content may differ).
enum class RenderUsage : int;

enum class DocProperty : int {
    Title = 0,
    Author,
    Copyright,
    Subject,
    CreationDate,
    ModificationDate,
    CreatorApp,
    FontList,
    PdfVersion,
    PdfProducer,
    PdfFileStructure,
};

class LinkSaverUI {
public:
    virtual bool SaveBytes(const unsigned char* data, size_t cb) = 0;
    virtual ~LinkSaverUI() = default;
};

class PageDestination {
public:
    virtual ~PageDestination() = default;
    virtual DestKind GetDestType() const = 0;
    virtual int GetDestPageNo() const = 0;
    virtual RectD GetDestRect() const = 0;
    virtual WCHAR* GetDestValue() const { return nullptr; }
    virtual WCHAR* GetDestName() const { return nullptr; }
    virtual bool SaveEmbeddedFile(LinkSaverUI* /*saver*/) { return false; }
};

class RenderedBitmap;

class PageElement {
public:
    virtual ~PageElement() = default;
    virtual PageElementType GetType() const = 0;
    virtual int GetPageNo() const = 0;
    virtual RectD GetRect() = 0;
    virtual WCHAR* GetValue() const = 0;
    virtual int GetFlags() const { return 0; }
    virtual bool CanConfirmSigning() const { return true; }
    virtual bool CanMove() const { return true; }
    virtual bool CanDelete() const { return true; }
    virtual void MoveBy(double /*dx*/, double /*dy*/) {}
    virtual PageDestination* AsDestination() { return nullptr; }
    // A new bitmap of an image element (the caller deletes it), or null.
    virtual RenderedBitmap* GetImage() { return nullptr; }
};

// A page and an area of the document.
class SimpleDest : public PageDestination {
public:
    SimpleDest(int pageNo, RectD rect) : pageNo(pageNo), rect(rect) {}
    DestKind GetDestType() const override { return DestKind::GoToPosition; }
    int GetDestPageNo() const override { return pageNo; }
    RectD GetDestRect() const override { return rect; }

    int pageNo;
    RectD rect;
};

// One node of the outline tree. Deleting a node deletes its children and its following
// siblings; the siblings go in a loop, so a long chain does not deepen the stack.
class DocTocItem {
public:
    explicit DocTocItem(WCHAR* title, int pageNo = 0) : title(title), pageNo(pageNo) {}
    virtual ~DocTocItem();
    DocTocItem(const DocTocItem&) = delete;
    DocTocItem& operator=(const DocTocItem&) = delete;
    virtual PageDestination* GetLink() = 0;

    // Appends after the chain's last node (recorded on this, the chain's first node).
    void AddSibling(DocTocItem* sibling);

    DocTocItem* last = nullptr;
    WCHAR* title;
    bool open = false;
    int pageNo;
    int id = 0;
    DocTocItem* child = nullptr;
    DocTocItem* next = nullptr;
};

// One node of the signature tree: a DocTocItem that also carries a status icon (0 valid,
// 1 unsigned field, 2 plain text, 3 valid but the certificate expired, 4 valid but the signer
// is not trusted, 5 error in the document, 6 unsupported sub-filter, 7 invalid) and a mark for
// the nodes that stand for a signature.
class DocTosItem : public DocTocItem {
public:
    explicit DocTosItem(WCHAR* title, int pageNo = 0) : DocTocItem(title, pageNo) {}
    bool hasStatus = false;
    int status = 2;
};

// Asked for a password while a document opens. fingerprint: the file's MD5 in the first 16 of
// 48 bytes; decryptionKeyOut: the 32-byte key of the document's security handler. Returning
// null with *saveKey set means the key has been written and counts as success.
class PasswordUI {
public:
    virtual WCHAR* GetPassword(const WCHAR* fileName, unsigned char* fingerprint,
                               unsigned char decryptionKeyOut[32], bool* saveKey) = 0;
    virtual ~PasswordUI() = default;
};

// Opens a document again with the key of an engine that already opened it.
class PasswordCloner : public PasswordUI {
public:
    explicit PasswordCloner(const unsigned char* cryptKey) : cryptKey(cryptKey) {}
    WCHAR* GetPassword(const WCHAR* fileName, unsigned char* fingerprint,
                       unsigned char decryptionKeyOut[32], bool* saveKey) override;

private:
    const unsigned char* cryptKey;
};

// Page drawing: what a page is run for (it picks the optional content shown), the handle that
// stops a running render, and the bitmap a render makes.
enum class RenderUsage : int { View = 0, Print = 1, Export = 2 };

class AbortCookie {
public:
    virtual ~AbortCookie() = default;
    // Safe from any thread while the render runs; after it finished it changes nothing.
    virtual void Abort() = 0;
};

class RenderedBitmap;
struct SigPos;

class BaseEngine {
public:
    virtual ~BaseEngine() = default;
    virtual BaseEngine* Clone() = 0;
    virtual const WCHAR* FileName() const = 0;
    virtual int PageCount() const = 0;
    virtual RectD PageMediabox(int pageNo) = 0;
    // Page space to view space at the zoom and rotation (degrees), or back with inverse. By
    // default the page box is turned clockwise about its corner and scaled; an engine whose
    // pages carry more (their own rotation, a user unit) converts for itself.
    virtual RectD Transform(RectD rect, int pageNo, float zoom, int rotation, bool inverse = false);
    virtual unsigned char* GetFileData(size_t* cbCount) = 0;
    virtual int PreferredLayout() { return 0; }
    virtual WCHAR* GetProperty(DocProperty prop) = 0;
    virtual bool CheckPageRefs(bool forSaving) = 0;
    // Replaces the engine's copy of the user marks (null empties it). Stops the process for an
    // engine that keeps no marks.
    virtual void UpdateUserAnnotations(const Vec<PageAnnotation>* list);
    // The page's text with lineSep after each line and, when asked for, one rectangle per
    // character (C heap). Stops the process for an engine without text.
    virtual WCHAR* ExtractPageText(int pageNo, const WCHAR* lineSep, RectI** coordsOut = nullptr,
                                   RenderUsage usage = RenderUsage{});
    // The element under a point of page space (a new object), or null.
    virtual PageElement* GetElementAtPos(int pageNo, PointD pt);
    // Writes the document and the user marks to newPath; false leaves newPath as it was.
    virtual bool SaveFileAs(const WCHAR* newPath);
    virtual bool AllowsPrinting() const { return true; }
    virtual bool AllowsCopyingText() const { return true; }
    virtual float GetFileDPI() const { return 96.0f; }
    virtual const WCHAR* GetDefaultFileExt() const = 0;
    virtual Vec<PageElement*>* GetElements(int pageNo) = 0;
    // Seals placed on pages and not signed yet: the control's list, kept but never owned.
    virtual void SetPendingSignature(Vec<SigPos*>* /*list*/) {}
    virtual Vec<SigPos*>* GetPendingSignature() { return nullptr; }
    // Takes one record out of the list and frees it with its image reference and identifier.
    virtual void RemovePendingSignature(SigPos* /*sigPos*/) {}
    virtual PageDestination* GetNamedDest(const WCHAR* /*name*/) { return nullptr; }
    virtual bool HasTocTree() const { return false; }
    virtual DocTocItem* GetTocTree() { return nullptr; }
    virtual bool HasTosTree() const { return false; }
    virtual DocTosItem* GetTosTree() { return nullptr; }
    virtual bool HasPageLabels() const { return false; }
    virtual WCHAR* GetPageLabel(int pageNo) const;
    virtual int GetPageByLabel(const WCHAR* label) const;
    virtual bool IsPasswordProtected() const { return false; }
    virtual char* GetDecryptionKeyText() const { return nullptr; }
    virtual bool LoadPage(int pageNo) = 0;

    // What the display model asks of an engine beyond the above.
    // A document that is a series of images takes the comic-book paddings.
    virtual bool IsImageDocument() const { return false; }
    // Drawing a page. The defaults draw nothing (an engine without pages to show).
    virtual RectD PageContentBox(int pageNo, RenderUsage usage = RenderUsage::View);
    // pageRect: the part of the page in page units, or null for all of it. cookieOut: where a
    // new cancel handle goes (the caller deletes it), or null.
    virtual RenderedBitmap* RenderBitmap(int pageNo, float zoom, int rotation,
                                         const RectD* pageRect = nullptr,
                                         RenderUsage usage = RenderUsage::View,
                                         AbortCookie** cookieOut = nullptr);
    virtual bool RenderPage(HDC hdc, RectI screenRect, int pageNo, float zoom, int rotation,
                            const RectD* pageRect = nullptr, RenderUsage usage = RenderUsage::View,
                            AbortCookie** cookieOut = nullptr);
    // Transform for a single point (by default through Transform of an empty rectangle).
    virtual PointD TransformPoint(PointD pt, int pageNo, float zoom, int rotation,
                                  bool inverse = false);
    // False when one image covers (nearly) all of the page, so larger tiles cost nothing in
    // sharpness; true when that is not known yet.
    virtual bool CheckPageContent(int /*pageNo*/) { return true; }
    // A document laid out as a series of images: its pictures keep their own colours.
    bool UsesImageLayout() const { return IsImageDocument(); }
};
