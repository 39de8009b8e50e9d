// Libraries the layer maps on their first use instead of at start-up. The layer's calls into
// them go through small stubs (LazyImports.cpp) that load the library with the first call of
// any of its functions, so that a program that never draws, decodes an image or parses XML
// never maps the library nor what the library itself needs.
#pragma once

enum class LazyLibrary {
    Cairo,
    Fontconfig,
    Freetype,
    Gif,
    IcuCommon,
    Jpeg,
    JpegXr,
    JpegXrGlue,
    Png,
    Tiff,
    Uchardet,
    Xml2,
    // Called by the document modules themselves through LazyImportAddress, with no stubs here.
    Chm,
    Minizip,
    Synctex,
    Webp,
    // Called by MuPDF, through the document engine's stubs (BindLazyImport).
    Jbig2,
    OpenJpeg,
    Gumbo,
    Mujs,
};

// The address of a data object the library exports (the stubs only stand for functions), found
// as a link would find it: a definition of the program comes first. The library is loaded when
// it is not yet; null when it or the name cannot be found.
void* LazyImportAddress(LazyLibrary library, const char* name);

struct LazyImportSlot;
// The function a stub's slot names (LazyStubs.h), written into the slot: what a module's
// resolver does for its stubs. A library or function that cannot be found ends the program with
// a message on standard error, as the dynamic loader would have at start-up.
void* BindLazyImport(LazyImportSlot* slot);

// A function of the library found by name as LazyImportAddress finds it; *found is cleared when
// it is missing, so a table of them is looked up in a row and checked once.
template <typename F>
void FindLazyImport(LazyLibrary library, F* function, const char* name, bool* found)
{
    *function = reinterpret_cast<F>(LazyImportAddress(library, name));
    *found = *found && *function != nullptr;
}
