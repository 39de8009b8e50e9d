// Leak-checker suppressions for the presenter's tests: fontconfig (as for every test that draws
// text) and the display toolkit, whose caches live for the process and are never freed.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n"
           "leak:libgtk-3.so\n"
           "leak:libgdk-3.so\n"
           "leak:libglib-2.0.so\n"
           "leak:libgobject-2.0.so\n"
           "leak:libgio-2.0.so\n"
           "leak:libpango-1.0.so\n"
           "leak:libpangoft2-1.0.so\n"
           "leak:libX11.so\n"
           "leak:libdbus-1.so\n"
           // The browser of the web views, and what the loader and the C library keep in
           // thread-local storage, which its tests leave out of the walk (use_tls=0).
           "leak:libjavascriptcoregtk-4.1.so\n"
           "leak:libwebkit2gtk-4.1.so\n"
           "leak:ld-linux-x86-64.so.2\n"
           "leak:__cxa_thread_atexit_impl\n";
}
