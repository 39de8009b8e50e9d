// The stubs of the lazily loaded libraries (LazyImports.h), made as LazyStubs.h describes.
// Linked normally, these libraries and the dozen they pull in (the X client libraries under
// cairo, the codecs under libtiff) were mapped and relocated at the start of every program,
// command-line tools and hosts included.
#include "platform/loader/LazyImports.h"

#include "platform/loader/LazyStubs.h"

// ICU renames its functions by version (u_strlen is u_strlen_72); its header says to what.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <unicode/utypes.h>
#include <unistd.h>

// The functions of each library that the layer calls, by the names the linker sees.
#define ZELVANE_LAZY_CAIRO(X)                                                                      \
    X(Cairo, cairo_arc)                                                                            \
    X(Cairo, cairo_clip)                                                                           \
    X(Cairo, cairo_clip_extents)                                                                   \
    X(Cairo, cairo_close_path)                                                                     \
    X(Cairo, cairo_copy_clip_rectangle_list)                                                       \
    X(Cairo, cairo_copy_path)                                                                      \
    X(Cairo, cairo_create)                                                                         \
    X(Cairo, cairo_curve_to)                                                                       \
    X(Cairo, cairo_destroy)                                                                        \
    X(Cairo, cairo_fill)                                                                           \
    X(Cairo, cairo_fill_preserve)                                                                  \
    X(Cairo, cairo_font_face_destroy)                                                              \
    X(Cairo, cairo_font_face_set_user_data)                                                        \
    X(Cairo, cairo_font_face_status)                                                               \
    X(Cairo, cairo_font_options_create)                                                            \
    X(Cairo, cairo_font_options_destroy)                                                           \
    X(Cairo, cairo_font_options_set_antialias)                                                     \
    X(Cairo, cairo_font_options_set_hint_metrics)                                                  \
    X(Cairo, cairo_font_options_set_hint_style)                                                    \
    X(Cairo, cairo_format_stride_for_width)                                                        \
    X(Cairo, cairo_ft_font_face_create_for_ft_face)                                                \
    X(Cairo, cairo_ft_font_face_create_for_pattern)                                                \
    X(Cairo, cairo_ft_scaled_font_lock_face)                                                       \
    X(Cairo, cairo_ft_scaled_font_unlock_face)                                                     \
    X(Cairo, cairo_get_font_options)                                                               \
    X(Cairo, cairo_get_group_target)                                                               \
    X(Cairo, cairo_get_matrix)                                                                     \
    X(Cairo, cairo_get_operator)                                                                   \
    X(Cairo, cairo_get_source)                                                                     \
    X(Cairo, cairo_get_target)                                                                     \
    X(Cairo, cairo_glyph_free)                                                                     \
    X(Cairo, cairo_identity_matrix)                                                                \
    X(Cairo, cairo_image_surface_create)                                                           \
    X(Cairo, cairo_image_surface_create_for_data)                                                  \
    X(Cairo, cairo_image_surface_create_from_png)                                                  \
    X(Cairo, cairo_image_surface_get_data)                                                         \
    X(Cairo, cairo_image_surface_get_format)                                                       \
    X(Cairo, cairo_image_surface_get_height)                                                       \
    X(Cairo, cairo_image_surface_get_stride)                                                       \
    X(Cairo, cairo_image_surface_get_width)                                                        \
    X(Cairo, cairo_line_to)                                                                        \
    X(Cairo, cairo_mask)                                                                           \
    X(Cairo, cairo_mask_surface)                                                                   \
    X(Cairo, cairo_matrix_init)                                                                    \
    X(Cairo, cairo_matrix_init_identity)                                                           \
    X(Cairo, cairo_matrix_init_scale)                                                              \
    X(Cairo, cairo_matrix_init_translate)                                                          \
    X(Cairo, cairo_matrix_invert)                                                                  \
    X(Cairo, cairo_matrix_multiply)                                                                \
    X(Cairo, cairo_matrix_scale)                                                                   \
    X(Cairo, cairo_matrix_translate)                                                               \
    X(Cairo, cairo_matrix_transform_point)                                                         \
    X(Cairo, cairo_move_to)                                                                        \
    X(Cairo, cairo_new_path)                                                                       \
    X(Cairo, cairo_new_sub_path)                                                                   \
    X(Cairo, cairo_paint)                                                                          \
    X(Cairo, cairo_paint_with_alpha)                                                               \
    X(Cairo, cairo_path_destroy)                                                                   \
    X(Cairo, cairo_path_extents)                                                                   \
    X(Cairo, cairo_pattern_add_color_stop_rgba)                                                    \
    X(Cairo, cairo_pattern_create_for_surface)                                                     \
    X(Cairo, cairo_pattern_create_linear)                                                          \
    X(Cairo, cairo_pattern_create_rgba)                                                            \
    X(Cairo, cairo_pattern_destroy)                                                                \
    X(Cairo, cairo_pattern_set_extend)                                                             \
    X(Cairo, cairo_pattern_set_filter)                                                             \
    X(Cairo, cairo_pattern_set_matrix)                                                             \
    X(Cairo, cairo_pattern_status)                                                                 \
    X(Cairo, cairo_pdf_surface_create_for_stream)                                                  \
    X(Cairo, cairo_pdf_surface_set_metadata)                                                       \
    X(Cairo, cairo_pop_group)                                                                      \
    X(Cairo, cairo_pop_group_to_source)                                                            \
    X(Cairo, cairo_ps_surface_create_for_stream)                                                   \
    X(Cairo, cairo_push_group)                                                                     \
    X(Cairo, cairo_recording_surface_create)                                                       \
    X(Cairo, cairo_recording_surface_ink_extents)                                                  \
    X(Cairo, cairo_rectangle)                                                                      \
    X(Cairo, cairo_rectangle_list_destroy)                                                         \
    X(Cairo, cairo_reference)                                                                      \
    X(Cairo, cairo_reset_clip)                                                                     \
    X(Cairo, cairo_restore)                                                                        \
    X(Cairo, cairo_save)                                                                           \
    X(Cairo, cairo_scale)                                                                          \
    X(Cairo, cairo_scaled_font_create)                                                             \
    X(Cairo, cairo_scaled_font_destroy)                                                            \
    X(Cairo, cairo_scaled_font_extents)                                                            \
    X(Cairo, cairo_scaled_font_status)                                                             \
    X(Cairo, cairo_scaled_font_text_extents)                                                       \
    X(Cairo, cairo_scaled_font_text_to_glyphs)                                                     \
    X(Cairo, cairo_set_antialias)                                                                  \
    X(Cairo, cairo_set_dash)                                                                       \
    X(Cairo, cairo_set_fill_rule)                                                                  \
    X(Cairo, cairo_set_line_cap)                                                                   \
    X(Cairo, cairo_set_line_join)                                                                  \
    X(Cairo, cairo_set_line_width)                                                                 \
    X(Cairo, cairo_set_matrix)                                                                     \
    X(Cairo, cairo_set_miter_limit)                                                                \
    X(Cairo, cairo_set_operator)                                                                   \
    X(Cairo, cairo_set_scaled_font)                                                                \
    X(Cairo, cairo_set_source)                                                                     \
    X(Cairo, cairo_set_source_rgb)                                                                 \
    X(Cairo, cairo_set_source_rgba)                                                                \
    X(Cairo, cairo_set_source_surface)                                                             \
    X(Cairo, cairo_show_glyphs)                                                                    \
    X(Cairo, cairo_show_page)                                                                      \
    X(Cairo, cairo_show_text_glyphs)                                                               \
    X(Cairo, cairo_status)                                                                         \
    X(Cairo, cairo_stroke)                                                                         \
    X(Cairo, cairo_stroke_extents)                                                                 \
    X(Cairo, cairo_surface_destroy)                                                                \
    X(Cairo, cairo_surface_finish)                                                                 \
    X(Cairo, cairo_surface_flush)                                                                  \
    X(Cairo, cairo_surface_get_content)                                                            \
    X(Cairo, cairo_surface_get_device_offset)                                                      \
    X(Cairo, cairo_surface_get_device_scale)                                                       \
    X(Cairo, cairo_surface_get_type)                                                               \
    X(Cairo, cairo_surface_get_user_data)                                                          \
    X(Cairo, cairo_surface_mark_dirty)                                                             \
    X(Cairo, cairo_surface_mark_dirty_rectangle)                                                   \
    X(Cairo, cairo_surface_reference)                                                              \
    X(Cairo, cairo_surface_set_device_scale)                                                       \
    X(Cairo, cairo_surface_set_mime_data)                                                          \
    X(Cairo, cairo_surface_set_user_data)                                                          \
    X(Cairo, cairo_surface_status)                                                                 \
    X(Cairo, cairo_surface_write_to_png)                                                           \
    X(Cairo, cairo_transform)                                                                      \
    X(Cairo, cairo_translate)                                                                      \
    X(Cairo, cairo_user_to_device)

// Each row pairs a library with one of its functions. The first word is both pasted into a macro
// name and used as an enumerator, so Fontconfig must exist as LazyLibrary::Fontconfig and as
// ZELVANE_LAZY_INDEX_Fontconfig. A row is what gives a function its stub, so a new call into one
// of these libraries needs one. FcObjectSetBuild takes a variable number of arguments; that works
// because the call is redirected with its registers kept, not wrapped in a C function.
#define ZELVANE_LAZY_FONTS(X)                                                                      \
    X(Fontconfig, FcCharSetHasChar)                                                                \
    X(Fontconfig, FcConfigSubstitute)                                                              \
    X(Fontconfig, FcDefaultSubstitute)                                                             \
    X(Fontconfig, FcFontList)                                                                      \
    X(Fontconfig, FcFontMatch)                                                                     \
    X(Fontconfig, FcFontRenderPrepare)                                                             \
    X(Fontconfig, FcFontSetDestroy)                                                                \
    X(Fontconfig, FcFontSort)                                                                      \
    X(Fontconfig, FcInit)                                                                          \
    X(Fontconfig, FcObjectSetBuild)                                                                \
    X(Fontconfig, FcObjectSetDestroy)                                                              \
    X(Fontconfig, FcPatternAddBool)                                                                \
    X(Fontconfig, FcPatternAddInteger)                                                             \
    X(Fontconfig, FcPatternAddString)                                                              \
    X(Fontconfig, FcPatternCreate)                                                                 \
    X(Fontconfig, FcPatternDestroy)                                                                \
    X(Fontconfig, FcPatternGetCharSet)                                                             \
    X(Fontconfig, FcPatternGetInteger)                                                             \
    X(Fontconfig, FcPatternGetString)                                                              \
    X(Fontconfig, FcStrCmpIgnoreCase)                                                              \
    X(Freetype, FT_Done_Face)                                                                      \
    X(Freetype, FT_Get_Advance)                                                                    \
    X(Freetype, FT_Get_Char_Index)                                                                 \
    X(Freetype, FT_Get_Sfnt_Table)                                                                 \
    X(Freetype, FT_Init_FreeType)                                                                  \
    X(Freetype, FT_Load_Glyph)                                                                     \
    X(Freetype, FT_New_Face)                                                                       \
    X(Freetype, FT_New_Memory_Face)                                                                \
    X(Freetype, FT_Outline_Decompose)                                                              \
    X(Freetype, FT_Outline_EmboldenXY)                                                             \
    X(Freetype, FT_Select_Charmap)

// Some rows carry names that callers do not write themselves. jpeg_create_decompress is a macro
// over jpeg_CreateDecompress, and png_jmpbuf is a macro over png_set_longjmp_fn, so the rows name
// what remains after the headers' macros are expanded. png_error and png_longjmp leave by a jump
// instead of returning; binding is finished before the real function starts, so the load lock is
// not held when that happens.
#define ZELVANE_LAZY_IMAGES(X)                                                                     \
    X(Gif, DGifCloseFile)                                                                          \
    X(Gif, DGifOpen)                                                                               \
    X(Gif, DGifSavedExtensionToGCB)                                                                \
    X(Gif, DGifSlurp)                                                                              \
    X(Jpeg, jpeg_CreateDecompress)                                                                 \
    X(Jpeg, jpeg_destroy_decompress)                                                               \
    X(Jpeg, jpeg_finish_decompress)                                                                \
    X(Jpeg, jpeg_mem_src)                                                                          \
    X(Jpeg, jpeg_read_header)                                                                      \
    X(Jpeg, jpeg_read_scanlines)                                                                   \
    X(Jpeg, jpeg_start_decompress)                                                                 \
    X(Jpeg, jpeg_std_error)                                                                        \
    X(Png, png_create_info_struct)                                                                 \
    X(Png, png_create_read_struct)                                                                 \
    X(Png, png_create_write_struct)                                                                \
    X(Png, png_destroy_read_struct)                                                                \
    X(Png, png_destroy_write_struct)                                                               \
    X(Png, png_error)                                                                              \
    X(Png, png_get_color_type)                                                                     \
    X(Png, png_get_image_height)                                                                   \
    X(Png, png_get_image_width)                                                                    \
    X(Png, png_get_io_ptr)                                                                         \
    X(Png, png_get_pHYs)                                                                           \
    X(Png, png_get_rowbytes)                                                                       \
    X(Png, png_get_valid)                                                                          \
    X(Png, png_longjmp)                                                                            \
    X(Png, png_read_image)                                                                         \
    X(Png, png_read_info)                                                                          \
    X(Png, png_read_update_info)                                                                   \
    X(Png, png_set_IHDR)                                                                           \
    X(Png, png_set_bgr)                                                                            \
    X(Png, png_set_expand)                                                                         \
    X(Png, png_set_gray_to_rgb)                                                                    \
    X(Png, png_set_interlace_handling)                                                             \
    X(Png, png_set_longjmp_fn)                                                                     \
    X(Png, png_set_pHYs)                                                                           \
    X(Png, png_set_read_fn)                                                                        \
    X(Png, png_set_scale_16)                                                                       \
    X(Png, png_set_write_fn)                                                                       \
    X(Png, png_write_end)                                                                          \
    X(Png, png_write_info)                                                                         \
    X(Png, png_write_row)                                                                          \
    X(Tiff, TIFFClientOpenExt)                                                                     \
    X(Tiff, TIFFClose)                                                                             \
    X(Tiff, TIFFGetField)                                                                          \
    X(Tiff, TIFFGetFieldDefaulted)                                                                 \
    X(Tiff, TIFFOpenOptionsAlloc)                                                                  \
    X(Tiff, TIFFOpenOptionsFree)                                                                   \
    X(Tiff, TIFFOpenOptionsSetErrorHandlerExtR)                                                    \
    X(Tiff, TIFFOpenOptionsSetMaxSingleMemAlloc)                                                   \
    X(Tiff, TIFFOpenOptionsSetWarningHandlerExtR)                                                  \
    X(Tiff, TIFFRGBAImageOK)                                                                       \
    X(Tiff, TIFFReadRGBAImageOriented)

// The ICU rows rely on when the preprocessor expands names. A macro argument used without # or ##
// is expanded before it is put in place, so ZELVANE_LAZY_STUB hands on u_strlen already renamed,
// for instance as u_strlen_72, which is the name the library exports. Two things keep this true:
// unicode/utypes.h has to be included before the lists are expanded, and ZELVANE_LAZY_STUB must
// not paste or stringise its function argument directly.
#define ZELVANE_LAZY_TEXT(X)                                                                       \
    X(IcuCommon, u_strlen)                                                                         \
    X(IcuCommon, ubrk_close)                                                                       \
    X(IcuCommon, ubrk_getRuleStatus)                                                               \
    X(IcuCommon, ubrk_next)                                                                        \
    X(IcuCommon, ubrk_open)                                                                        \
    X(IcuCommon, ubrk_setText)                                                                     \
    X(IcuCommon, unorm2_getNFCInstance)                                                            \
    X(IcuCommon, unorm2_getNFDInstance)                                                            \
    X(IcuCommon, unorm2_getNFKCInstance)                                                           \
    X(IcuCommon, unorm2_getNFKDInstance)                                                           \
    X(IcuCommon, unorm2_normalize)                                                                 \
    X(Uchardet, uchardet_data_end)                                                                 \
    X(Uchardet, uchardet_delete)                                                                   \
    X(Uchardet, uchardet_get_charset)                                                              \
    X(Uchardet, uchardet_handle_data)                                                              \
    X(Uchardet, uchardet_new)                                                                      \
    X(Xml2, xmlCtxtReadMemory)                                                                     \
    X(Xml2, xmlFreeDoc)                                                                            \
    X(Xml2, xmlFreeParserCtxt)                                                                     \
    X(Xml2, xmlInitParser)                                                                         \
    X(Xml2, xmlNewParserCtxt)                                                                      \
    X(Xml2, xmlStopParser)

// Applies X to every row of the four lists. X must take a library and a function and bring its own
// punctuation, because the rows are joined by spaces alone. It is expanded twice below, for the
// compile-time checks and for the stubs, so a row added to a list reaches both; a new list has to
// be named here as well.
#define ZELVANE_LAZY_ALL(X)                                                                        \
    ZELVANE_LAZY_CAIRO(X) ZELVANE_LAZY_FONTS(X) ZELVANE_LAZY_IMAGES(X) ZELVANE_LAZY_TEXT(X)

namespace {

// The libraries by the names the build found them under (each one's SONAME).
constexpr const char* kSonames[] = {
    ZELVANE_SONAME_CAIRO,  ZELVANE_SONAME_FONTCONFIG, ZELVANE_SONAME_FREETYPE,
    ZELVANE_SONAME_GIF,    ZELVANE_SONAME_ICUUC,      ZELVANE_SONAME_JPEG,
    ZELVANE_SONAME_JPEGXR, ZELVANE_SONAME_JXRGLUE,    ZELVANE_SONAME_PNG,
    ZELVANE_SONAME_TIFF,   ZELVANE_SONAME_UCHARDET,   ZELVANE_SONAME_XML2,
    ZELVANE_SONAME_CHM,    ZELVANE_SONAME_MINIZIP,    ZELVANE_SONAME_SYNCTEX,
    ZELVANE_SONAME_WEBP,   ZELVANE_SONAME_JBIG2,      ZELVANE_SONAME_OPENJP2,
    ZELVANE_SONAME_GUMBO,  ZELVANE_SONAME_MUJS,
};
// The table has 20 names, so valid library numbers run from 0 to 19. With 8-byte pointers that is
// 160 / 8. The same constant sizes gHandles and bounds the checks in Find and BindLazyImport, so
// these follow when a name is added.
constexpr size_t kLibraryCount = sizeof kSonames / sizeof kSonames[0];
// Mujs has to stay the last enumerator: its value 19 plus 1 must equal the 20 names. A name added
// without an enumerator, or an enumerator inserted before Mujs without a name, stops the build
// here. Only the count is compared, so the order of the names has to be matched to the enumeration
// by hand.
static_assert(kLibraryCount == static_cast<size_t>(LazyLibrary::Mujs) + 1);

// The stubs' code names a library by its number.
#define ZELVANE_LAZY_INDEX_Cairo 0
// Plain digits are needed because an enumerator means nothing to the preprocessor: pasting can
// produce a macro that stands for 1, but not the value of LazyLibrary::Fontconfig. Each number is
// also a position in kSonames and gHandles, so renumbering takes matching changes here, in
// kSonames and in the enumeration.
#define ZELVANE_LAZY_INDEX_Fontconfig 1
#define ZELVANE_LAZY_INDEX_Freetype 2
#define ZELVANE_LAZY_INDEX_Gif 3
// The lists and the name table spell some libraries differently, and the number joins them: entry
// 4 of kSonames, counting from 0, is ZELVANE_SONAME_ICUUC.
#define ZELVANE_LAZY_INDEX_IcuCommon 4
#define ZELVANE_LAZY_INDEX_Jpeg 5
#define ZELVANE_LAZY_INDEX_JpegXr 6
#define ZELVANE_LAZY_INDEX_JpegXrGlue 7
#define ZELVANE_LAZY_INDEX_Png 8
#define ZELVANE_LAZY_INDEX_Tiff 9
#define ZELVANE_LAZY_INDEX_Uchardet 10
// The numbers stop at 11 because the lists name no library beyond this one. Entries 12 to 19 of
// kSonames have no rows above; LazyImportAddress can look up their functions by name, through the
// same table and handles. A library needs its number here before its functions can be added to the
// lists.
#define ZELVANE_LAZY_INDEX_Xml2 11
// Turns a row into one compile-time comparison: X(Png, png_error) becomes a static_assert that 8
// equals LazyLibrary::Png. The function name is not used, so a library is compared once for each
// of its rows, at no cost at run time. Without this, an enumerator inserted in the middle would
// shift the values while the digits stayed, and stubs would ask a neighbouring library for their
// functions.
#define ZELVANE_LAZY_CHECK_INDEX(library, function)                                                \
    static_assert(ZELVANE_LAZY_INDEX_##library == static_cast<int>(LazyLibrary::library));
// No semicolon follows, since each row's static_assert ends with its own.
ZELVANE_LAZY_ALL(ZELVANE_LAZY_CHECK_INDEX)
#undef ZELVANE_LAZY_CHECK_INDEX

std::mutex gLoadLock;
// One handle per library, in the order of kSonames, read and written under gLoadLock. Null means
// not opened so far, or that opening failed. The array is zeroed before any constructor runs, and
// std::mutex has a constexpr constructor, so a stub called from another file's static initialiser
// finds both ready. The handles are not closed again, because the slots keep addresses inside the
// libraries.
void* gHandles[kLibraryCount];

// What the dynamic loader does when a library of the program is missing, only later: the
// program cannot go on, and says why on standard error (standard output may be a protocol).
[[noreturn]] void Missing(const char* what, const char* name)
{
    // The message has two shapes. For a library, name is null and the third and fourth parts are
    // empty; for a function it ends like "cannot load a function: cairo_arc". Both parts test
    // name, so that no null pointer reaches strlen below.
    const char* parts[] = {"zelvane: cannot load ", what, name != nullptr ? ": " : "",
                           name != nullptr ? name : "", "\n"};
    // Each part goes out by a direct system call, with no stdio buffer that abort might leave
    // unflushed. An empty part is a write of zero bytes.
    for (const char* part : parts) {
        // The result is stored and then discarded because a C library may mark write so that
        // ignoring it draws a warning, which a bare cast to void does not silence in GCC. A failed
        // or short write is not repeated, as the program ends either way.
        const ssize_t written = write(STDERR_FILENO, part, std::strlen(part));
        (void)written;
    }
    std::abort();
}

// Opens a library on first need and returns the stored handle afterwards. The number is not
// checked here, so a caller has to rule out values of kLibraryCount and above first, as Find and
// BindLazyImport do. A failed dlopen leaves null in the array, so the next call tries again.
void* Handle(size_t library)
{
    // One lock serves all the libraries, so two threads that need the same one do not both open
    // it. It stays held while dlopen runs the new library's constructors; std::mutex is not
    // recursive, so nothing started there may come back to Handle on the same thread.
    std::lock_guard<std::mutex> guard(gLoadLock);
    // RTLD_NOW resolves the library's own function references during dlopen, so an unresolved one
    // shows up here as null and not in the middle of a later call. RTLD_LOCAL keeps the library's
    // symbols out of the global scope, which Find needs: its first lookup is then not answered by
    // a library merely because it was opened here.
    if (gHandles[library] == nullptr)
        gHandles[library] = dlopen(kSonames[library], RTLD_NOW | RTLD_LOCAL);
    return gHandles[library];
}

// A definition the program makes (as it may, to take over a library function) wins, as it would
// over a linked library; otherwise the library's own.
void* Find(size_t library, const char* name)
{
    // The type is unsigned, so this one comparison also rejects a negative number that was
    // converted on the way in. 20 is the first value refused; it would index past both arrays.
    if (library >= kLibraryCount) return nullptr;
    void* handle = Handle(library);
    // The search has to stop here. On glibc RTLD_DEFAULT is itself a null pointer, so dlsym with a
    // null handle would search the global scope instead of failing.
    if (handle == nullptr) return nullptr;
    // RTLD_DEFAULT searches the program and the libraries loaded with it. The stubs bear the names
    // of the functions they stand for, so they must stay out of the dynamic symbol table: a stub
    // found here would be stored as its own target, and the call would go round without end.
    void* found = dlsym(RTLD_DEFAULT, name);
    return found != nullptr ? found : dlsym(handle, name);
}

} // namespace

// Resolves a slot and stores the result. The slot supplies the library's number and the function's
// name; its target is written only on success. Null is never returned, because a failure ends in
// Missing, so the caller can go to the result without a test. Two threads may bind one slot at
// once: both look up the same name, so the second store normally repeats the first.
void* BindLazyImport(LazyImportSlot* slot)
{
    void* function = Find(slot->library, slot->name);
    if (function == nullptr) {
        // Find gives null for three reasons: a number out of range, a library that did not open,
        // or a name found nowhere. The first two are told apart from the third here. The range
        // test must stand first, since || then skips Handle, which would index the array
        // unchecked. A bad number has no SONAME to print, hence the fixed words.
        if (slot->library >= kLibraryCount || Handle(slot->library) == nullptr)
            Missing(slot->library < kLibraryCount ? kSonames[slot->library] : "a library", nullptr);
        // Reached when the library is open but neither it nor the program has the name, as with an
        // installed library that lacks a function its headers declared at build time.
        Missing("a function", slot->name);
    }
    // Release order makes what happened before, including the mapping and relocation of the
    // library, visible to a thread that reads this address with acquire order. On x86-64 an
    // ordinary load already has that strength.
    slot->target.store(function, std::memory_order_release);
    return function;
}

// Called by the shared entry with the argument registers saved.
extern "C" __attribute__((visibility("hidden"))) void*
ZelvaneResolveLazyImport(LazyImportSlot* slot)
{
    // extern "C" keeps this function's name unmangled, so that the assembler entry can refer to it
    // as written, and hidden visibility keeps it out of the dynamic symbol table. The address
    // returned is where the interrupted call continues.
    return BindLazyImport(slot);
}

// Looks a function up by name without a slot. Unlike the stubs it reports a missing library or
// function as null, so a caller can do without an optional one. Only the library handle is kept:
// each call takes the lock and searches again, so keep the address if it is used often. The name
// must be the exported one; ICU functions need their versioned form, such as u_strlen_72, because
// macros are not expanded inside a string.
void* LazyImportAddress(LazyLibrary library, const char* name)
{
    return Find(static_cast<size_t>(library), name);
}

#if defined(__x86_64__)

// Emitted once and shared by the stubs. The arguments of the interrupted call must survive the
// resolver, which is ordinary C++ and may overwrite registers: cairo_arc, for one, takes a pointer
// and five doubles, the latter in xmm0 to xmm4. The row X(Cairo, cairo_arc) becomes a stub made
// from this entry, number 0 and that name. The block is for x86-64 alone; the lookups above do not
// depend on it.
ZELVANE_LAZY_ENTRY(zelvane_lazy_entry, ZelvaneResolveLazyImport)

#define ZELVANE_LAZY_STUB(library, function)                                                       \
    ZELVANE_LAZY_STUB_VIA(zelvane_lazy_entry, ZELVANE_LAZY_INDEX_##library, function)

ZELVANE_LAZY_ALL(ZELVANE_LAZY_STUB)

#endif
