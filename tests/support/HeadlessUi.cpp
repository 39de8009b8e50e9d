// Every test program but the presenter's own runs headless, whatever display the shell that
// starts it has: a test that expects a dialog to be cancelled must not wait for a person.
// Linked into each test program; a program (or a child it starts) that wants the display sets
// ZELVANE_UI_PRESENTER to another value, or unsets it, itself.
#include <cstdlib>

namespace {

const bool g_headless = [] {
    setenv("ZELVANE_UI_PRESENTER", "off", 0);
    return true;
}();

} // namespace
