/*
 * Loads GIO at run time and hands out a table of its functions, so programs can start without the
 * library. The first call loads it and fills the table; later calls return the same table.
 */
#include "platform/core/GioLibrary.h"

#include "platform/core/CodeLoading.h"

#include <dlfcn.h>

namespace {

// T is taken from the table's field, so nothing checks the cast: the field's signature must match
// the library's function. A missing symbol leaves null.
template <typename T> void Bind(void* lib, T& fn, const char* name)
{
    fn = reinterpret_cast<T>(dlsym(lib, name));
}

} // namespace

const GioFunctions& GioLibrary()
{
    // Initialised once, even when threads arrive together. A failed load is remembered too and not
    // tried again.
    static const GioFunctions gio = [] {
        GioFunctions g;
        // The handle is never closed, which keeps the pointers valid. GLib's functions are found
        // through it as dependencies.
        void* lib = LoadCodeLibrary("libgio-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) return g;
        Bind(lib, g.contentTypeGuess, "g_content_type_guess");
        Bind(lib, g.contentTypeIsA, "g_content_type_is_a");
        Bind(lib, g.contentTypeMime, "g_content_type_get_mime_type");
        Bind(lib, g.genericIconName, "g_content_type_get_generic_icon_name");
        Bind(lib, g.appsForType, "g_app_info_get_all_for_type");
        Bind(lib, g.recommendedForType, "g_app_info_get_recommended_for_type");
        Bind(lib, g.defaultForType, "g_app_info_get_default_for_type");
        Bind(lib, g.appExecutable, "g_app_info_get_executable");
        Bind(lib, g.appName, "g_app_info_get_name");
        Bind(lib, g.findProgram, "g_find_program_in_path");
        Bind(lib, g.bookmarkNew, "g_bookmark_file_new");
        Bind(lib, g.bookmarkLoad, "g_bookmark_file_load_from_file");
        Bind(lib, g.setMimeType, "g_bookmark_file_set_mime_type");
        Bind(lib, g.addApplication, "g_bookmark_file_add_application");
        Bind(lib, g.bookmarkSave, "g_bookmark_file_to_file");
        Bind(lib, g.bookmarkFree, "g_bookmark_file_free");
        Bind(lib, g.filenameToUri, "g_filename_to_uri");
        Bind(lib, g.shellQuote, "g_shell_quote");
        Bind(lib, g.listFree, "g_list_free");
        Bind(lib, g.unref, "g_object_unref");
        Bind(lib, g.errorFree, "g_error_free");
        Bind(lib, g.free, "g_free");
        return g;
    }();
    return gio;
}
