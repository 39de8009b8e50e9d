// Leak-checker suppressions of the viewer base tests. The C library's newlocale builds its
// search path from LOCPATH on every load and never frees it; the separators tests read locales
// compiled into the build tree through LOCPATH. Fontconfig: see tests/support.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:__argz_add_sep\nleak:libfontconfig.so\n";
}
