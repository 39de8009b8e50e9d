// The document-properties command: which rows the properties window shows for the document of a
// viewer window (a fixed-page document through its engine, or an e-book), and the window itself,
// one per frame.
#pragma once

#include "pdf/ebook/DocRef.h"
#include "platform/ui/WinUser.h"

class DisplayModel;
class PropertiesLayout;

// What a window's controller shows: a fixed-page document's display model, or an e-book's
// reference (null for none).
struct ControllerHolder {
    DisplayModel* dm = nullptr;
    const DocRef* ebook = nullptr;
};

// The reference to the controller's document: kind 16 + engine type with the engine (no path)
// for a fixed-page document, a copy of an e-book's reference, else an empty one.
void GetControllerDocRef(const ControllerHolder& ctrl, DocRef* out);

// Adds the rows for the document (dm, may be null, gives the page size).
void GetProps(const DocRef& doc, PropertiesLayout* layout, DisplayModel* dm);

// Shows the properties window over parent, or brings the one already open for parent to the
// front. The reference's own path is freed in every case.
void ShowProperties(HWND parent, DocRef* doc, DisplayModel* dm);
