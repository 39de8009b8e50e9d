// Finding a text in the page texts of a document, page by page, forwards or backwards, with or
// without case, optionally only at word starts (a leading space) and word ends (a trailing
// space). Each match becomes the selection (its start, its end and its highlight rectangles).
// Blanks and line ends match each other, a blank after punctuation is optional on either side,
// and straight quotes and hyphens match their typographic forms.
#pragma once

#include "pdf/engine/TextSelection.h"

#include <cstdlib>
#include <memory>

class ProgressUpdateUI;

class TextSearch : public TextSelection {
public:
    TextSearch(BaseEngine* engine, PageTextSource* textCache);
    ~TextSearch() override;

    // Keeps the position (and the pages known to hold no match) when the text is the same as
    // the last one given.
    void SetText(const WCHAR* text);
    // A change of case forgets the pages known to hold no match.
    void SetSensitive(bool sensitive);
    // Turning steps over the current match so that it is not found again.
    void SetDirection(bool forward);
    // Goes on from a selection the user made, searching for its text.
    void SetLastResult(TextSelection* sel);
    // This search holding the match, or null.
    TextSearch* FindFirst(int page, const WCHAR* text, ProgressUpdateUI* tracker = nullptr);
    TextSearch* FindNext(ProgressUpdateUI* tracker = nullptr);
    bool FindStartingAtPage(int pageNo, ProgressUpdateUI* tracker);
    // Forgets the text and empties the result.
    void Clear();

    bool IsForward() const { return forward; }
    bool IsCaseSensitive() const { return caseSensitive; }
    int CurrentPage() const { return findPage; }
    const WCHAR* FindText() const { return findText; }
    // Pages whose text was read outside the shared cache so far, by every search of this one.
    long PagesPassed() const { return pagesPassed; }

private:
    bool FindInPage(int pageNo = 0);
    int MatchLength(const WCHAR* start) const;
    bool CharsMatch(WCHAR p, WCHAR t) const;
    void ClearResult();
    // The text of a page the search passes through; null for a page out of range.
    const WCHAR* ReadPage(int pageNo, int* lenOut);

    struct FreeC {
        void operator()(void* p) const { std::free(p); }
    };

    WCHAR* findText = nullptr;
    WCHAR* anchor = nullptr;
    int findPage = 0;
    bool forward = true;
    bool caseSensitive = false;
    bool wholeWordStart = false;
    bool wholeWordEnd = false;
    const WCHAR* pageText = nullptr;
    // The one page read outside the shared cache, which keeps each page's text and boxes for as
    // long as the document is open: a search through a long document would fill it with every
    // page it passes.
    std::unique_ptr<WCHAR[], FreeC> passingPage;
    long pagesPassed = 0;
    int findIndex = 0;
    WCHAR* lastText = nullptr;
    int pageCount = 0;
    std::unique_ptr<unsigned char[]> noMatch;
};
