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
};

// The address of a data object the library exports (the stubs only stand for functions), found
// as a link would find it: a definition of the program comes first. The library is loaded when
// it is not yet; null when it or the name cannot be found.
void* LazyImportAddress(LazyLibrary library, const char* name);
