// Where a link annotation, an outline entry or an attached file leads, read from the PDF
// objects themselves (/Dest and /A), since MuPDF's own link record keeps only a URI.
#pragma once

#include "pdf/base/EngineTypes.h"
#include "pdf/engine/Fitz.h"

enum class LinkKind : int { None = 0, GoTo = 1, Uri = 2, Launch = 3, Named = 4, GoToRemote = 5 };

// Which parts of a go-to destination are given.
enum LinkFlags : int {
    kLinkLeftValid = 1,
    kLinkTopValid = 2,
    kLinkRightValid = 4,
    kLinkBottomValid = 8,
    kLinkFitH = 16,
    kLinkFitV = 32,
    kLinkRightIsZoom = 64,
};

// Plain data (zero-initialised by the builder); the texts are UTF-8 on the C heap and go with
// FreeLinkDest.
struct LinkDest {
    LinkKind kind;
    int flags;
    int page; // 0-based; -1 when the target is no page of the document
    fz_point lt;
    fz_point rb;
    char* uri;
    bool isMap;
    char* fileSpec;
    bool isUri;
    bool newWindow;
    int embeddedNum;
    int embeddedGen;
    char* action;
    char* remoteName;
};

void FreeLinkDest(LinkDest* dest);

// Fills dest from holder's /Dest, else its /A. Raises MuPDF errors; what it allocated before an
// error stays in dest for FreeLinkDest.
void ParseLinkHolder(fz_context* ctx, pdf_document* doc, pdf_obj* holder, LinkDest* dest);
// Fills dest from a destination (array, name or string, or a dictionary with /D).
void ParseGoToDest(fz_context* ctx, pdf_document* doc, pdf_obj* target, LinkDest* dest);
// The destination a name or string stands for, from the catalogue's /Dests or its name tree.
pdf_obj* LookupDest(fz_context* ctx, pdf_document* doc, pdf_obj* name);
// The file name of a file specification as UTF-8 (a new string, or null).
char* FileSpecText(fz_context* ctx, pdf_obj* spec);

DestKind DestKindFromActionName(const char* name);
