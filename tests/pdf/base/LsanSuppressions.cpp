// Leak-checker suppressions of the viewer base tests. The C library's newlocale builds its
// search path from LOCPATH on every load and never frees it; the separators tests read locales
// compiled into the build tree through LOCPATH. Fontconfig: see tests/support. The SyncTeX
// parser keeps a 32 KB buffer of every scanner it opens after the scanner is freed.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:__argz_add_sep\nleak:libfontconfig.so\nleak:synctex_scanner_new_with_output_"
           "file\n";
}
