// Pending seals on the page: the element that stands for one, the hit test that finds one under
// a point and the preview drawn over a page rendered for the screen.
#pragma once

#include "pdf/base/EngineTypes.h"
#include "pdf/engine/Fitz.h"
#include "pdf/engine/SigPos.h"

// Reads its record on every call, so a seal moved or turned since the element was made shows
// where it is now. The record stays the control's: deleting the element leaves it alone.
class PdfPreviewSig : public PageElement {
public:
    explicit PdfPreviewSig(SigPos* sigPos) : sigPos(sigPos) {}
    PageElementType GetType() const override { return PageElementType::PreviewSignature; }
    int GetPageNo() const override { return sigPos->pageNo; }
    // Recomputes the record's rectangle first.
    RectD GetRect() override;
    WCHAR* GetValue() const override { return nullptr; }
    int GetFlags() const override { return sigPos->flags; }
    bool CanConfirmSigning() const override { return (sigPos->flags & kSigPosNoConfirm) == 0; }
    bool CanMove() const override { return (sigPos->flags & kSigPosNoMove) == 0; }
    bool CanDelete() const override { return (sigPos->flags & kSigPosNoDelete) == 0; }
    // Moves the seal's centre; its rectangle follows at the next GetRect.
    void MoveBy(double dx, double dy) override;
    SigPos* Record() const { return sigPos; }

private:
    SigPos* sigPos;
};

class PdfEngineImpl;

// The placing side's list of seals: it owns the records, their identifiers and their image
// references, frees them (under the engine's library lock) when it ends, and takes itself back
// from the engine first.
class OwnedSealList {
public:
    explicit OwnedSealList(PdfEngineImpl* engine) : engine(engine) {}
    ~OwnedSealList();
    OwnedSealList(const OwnedSealList&) = delete;
    OwnedSealList& operator=(const OwnedSealList&) = delete;
    // A new record with its own reference to image (which may be null); null when out of memory.
    SigPos* Add(fz_image* image, int pageNo, float x, float y, int rotation = 0, int flags = 0);

    PdfEngineImpl* const engine;
    Vec<SigPos*> list;
};

// The first seal of the page in list order whose rectangle (edges included) holds the point, as
// a new element; a position without an image is no seal. Null when none is hit.
PdfPreviewSig* PendingSealAt(const Vec<SigPos*>* list, int pageNo, float x, float y);

// Draws the page's seals (those with an image, in list order) over the device: a dashed grey
// frame just outside each one and its image multiplied with what lies under it. A seal outside
// clip (device space, or null for no limit) is skipped; nothing is drawn once *abortFlag is set.
// Runs under the library lock and raises MuPDF errors.
void DrawPendingSeals(fz_context* ctx, const Vec<SigPos*>* list, int pageNo, fz_device* dev,
                      fz_matrix ctm, const fz_rect* clip, const int* abortFlag);
