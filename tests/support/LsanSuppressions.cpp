// Leak-checker suppressions for tests that draw text. Fontconfig keeps the arrays of a live
// pattern as offsets from the pattern rather than as pointers, so the leak checker cannot see
// that they are still referenced and reports them at exit.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}
