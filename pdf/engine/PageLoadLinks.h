// MuPDF's page loader reads every link of the page and finds where each leads: a named
// destination looked up in the name tree, its array read (in a compressed file, with every object
// stored beside it) and its page found, hundreds of times on a contents or index page. The engine
// reads the links itself, each destination only when the link is asked for, so its own page loads
// skip the loader's reading: programs that link the engine are linked with the loader's call to
// it going through __wrap_pdf_load_link_annots (PageLoadLinks.cpp, pdf/engine/CMakeLists.txt).
// Other callers of MuPDF's loader get it as it is.
#pragma once

#include <utility>

extern thread_local bool gPageLoadsSkipLinks;

// While one lives, page loads on this thread read no links.
class LoadWithoutLinks {
public:
    LoadWithoutLinks() : before(std::exchange(gPageLoadsSkipLinks, true)) {}
    ~LoadWithoutLinks() { gPageLoadsSkipLinks = before; }
    LoadWithoutLinks(const LoadWithoutLinks&) = delete;
    LoadWithoutLinks& operator=(const LoadWithoutLinks&) = delete;

private:
    bool before;
};
