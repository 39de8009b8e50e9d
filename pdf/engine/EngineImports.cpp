// The functions MuPDF calls in its decoders' and script libraries, bound on first use (as
// LazyStubs.h describes) instead of at start-up: a program that opens a document to sign it, or
// reads its properties, never draws a glyph, decodes a JPEG 2000 or JBIG2 image, runs a script
// or parses HTML, and mapping and relocating those libraries and theirs (FreeType brings libpng
// and Brotli) was a good part of its start. A program that does finds each library at its
// first call.
#include "platform/loader/LazyImports.h"
#include "platform/loader/LazyStubs.h"

// The functions by the names the linker sees, in MuPDF's archives' order of need.
#define ZELVANE_ENGINE_LAZY_FREETYPE(X)                                                            \
    X(Freetype, FT_Add_Default_Modules)                                                            \
    X(Freetype, FT_Done_Face)                                                                      \
    X(Freetype, FT_Done_Glyph)                                                                     \
    X(Freetype, FT_Done_Library)                                                                   \
    X(Freetype, FT_Get_Advance)                                                                    \
    X(Freetype, FT_Get_CMap_Format)                                                                \
    X(Freetype, FT_Get_Char_Index)                                                                 \
    X(Freetype, FT_Get_First_Char)                                                                 \
    X(Freetype, FT_Get_Font_Format)                                                                \
    X(Freetype, FT_Get_Glyph)                                                                      \
    X(Freetype, FT_Get_Glyph_Name)                                                                 \
    X(Freetype, FT_Get_Name_Index)                                                                 \
    X(Freetype, FT_Get_Next_Char)                                                                  \
    X(Freetype, FT_Get_Postscript_Name)                                                            \
    X(Freetype, FT_Get_Sfnt_Table)                                                                 \
    X(Freetype, FT_Glyph_Stroke)                                                                   \
    X(Freetype, FT_Glyph_To_Bitmap)                                                                \
    X(Freetype, FT_Library_Version)                                                                \
    X(Freetype, FT_Load_Glyph)                                                                     \
    X(Freetype, FT_New_Library)                                                                    \
    X(Freetype, FT_New_Memory_Face)                                                                \
    X(Freetype, FT_Outline_Decompose)                                                              \
    X(Freetype, FT_Outline_Embolden)                                                               \
    X(Freetype, FT_Outline_Get_CBox)                                                               \
    X(Freetype, FT_Outline_Translate)                                                              \
    X(Freetype, FT_Render_Glyph)                                                                   \
    X(Freetype, FT_Select_Charmap)                                                                 \
    X(Freetype, FT_Set_Char_Size)                                                                  \
    X(Freetype, FT_Set_Charmap)                                                                    \
    X(Freetype, FT_Set_Transform)                                                                  \
    X(Freetype, FT_Sfnt_Table_Info)                                                                \
    X(Freetype, FT_Stroker_Done)                                                                   \
    X(Freetype, FT_Stroker_New)                                                                    \
    X(Freetype, FT_Stroker_Set)

// Each row pairs a library's token with one function and produces nothing until a macro is passed
// in as X, so the same list can serve more than one expansion. The function must be spelt as the
// linker sees it, not as the caller's source has it: jbig2dec's jbig2_ctx_new is a macro that
// calls jbig2_ctx_new_imp, so the latter is the name that needs a stub.
#define ZELVANE_ENGINE_LAZY_JBIG2(X)                                                               \
    X(Jbig2, jbig2_complete_page)                                                                  \
    X(Jbig2, jbig2_ctx_free)                                                                       \
    X(Jbig2, jbig2_ctx_new_imp)                                                                    \
    X(Jbig2, jbig2_data_in)                                                                        \
    X(Jbig2, jbig2_global_ctx_free)                                                                \
    X(Jbig2, jbig2_make_global_ctx)                                                                \
    X(Jbig2, jbig2_page_out)                                                                       \
    X(Jbig2, jbig2_release_page)

// The first column isn't free text: ZELVANE_ENGINE_STUB pastes it onto ZELVANE_ENGINE_INDEX_, so
// OpenJpeg here has to match the ending of that define letter for letter, or the stub is left with
// an undefined name for its number. The rows are one logical line joined by backslashes. A row
// added at the end needs a backslash on the row before it, and a // comment inside the list would
// swallow the rows after it, since lines are joined before comments are removed.
#define ZELVANE_ENGINE_LAZY_OPENJPEG(X)                                                            \
    X(OpenJpeg, opj_create_decompress)                                                             \
    X(OpenJpeg, opj_decode)                                                                        \
    X(OpenJpeg, opj_destroy_codec)                                                                 \
    X(OpenJpeg, opj_image_destroy)                                                                 \
    X(OpenJpeg, opj_read_header)                                                                   \
    X(OpenJpeg, opj_set_default_decoder_parameters)                                                \
    X(OpenJpeg, opj_set_error_handler)                                                             \
    X(OpenJpeg, opj_set_info_handler)                                                              \
    X(OpenJpeg, opj_set_warning_handler)                                                           \
    X(OpenJpeg, opj_setup_decoder)                                                                 \
    X(OpenJpeg, opj_stream_default_create)                                                         \
    X(OpenJpeg, opj_stream_destroy)                                                                \
    X(OpenJpeg, opj_stream_set_read_function)                                                      \
    X(OpenJpeg, opj_stream_set_seek_function)                                                      \
    X(OpenJpeg, opj_stream_set_skip_function)                                                      \
    X(OpenJpeg, opj_stream_set_user_data)                                                          \
    X(OpenJpeg, opj_stream_set_user_data_length)

// Only functions belong in these lists. A stub is code that a call passes through, which gives the
// moment to bind; reading a library's exported variable makes no call, so nothing would trigger
// the binding. A function that MuPDF calls but that has no row gets no stub, and the linker must
// then find its definition elsewhere, so a MuPDF update that calls more of a library needs its
// list extended.
#define ZELVANE_ENGINE_LAZY_GUMBO(X)                                                               \
    X(Gumbo, gumbo_destroy_output)                                                                 \
    X(Gumbo, gumbo_normalized_tagname)                                                             \
    X(Gumbo, gumbo_parse_with_options)

// js_savetry is listed because MuJS's js_try is a macro that runs setjmp in the caller's own frame
// on the buffer js_savetry returns; js_throw later leaves by longjmp to that buffer and doesn't
// return to its caller. Not all arguments here are integers or pointers: js_pushnumber takes a
// double, which the x86-64 System V convention passes in a vector register, so preserving
// arguments over a first call concerns those registers as well as the general ones.
#define ZELVANE_ENGINE_LAZY_MUJS(X)                                                                \
    X(Mujs, js_construct)                                                                          \
    X(Mujs, js_copy)                                                                               \
    X(Mujs, js_defaccessor)                                                                        \
    X(Mujs, js_defglobal)                                                                          \
    X(Mujs, js_defproperty)                                                                        \
    X(Mujs, js_dostring)                                                                           \
    X(Mujs, js_endtry)                                                                             \
    X(Mujs, js_freestate)                                                                          \
    X(Mujs, js_getcontext)                                                                         \
    X(Mujs, js_getglobal)                                                                          \
    X(Mujs, js_getindex)                                                                           \
    X(Mujs, js_getlength)                                                                          \
    X(Mujs, js_getproperty)                                                                        \
    X(Mujs, js_getregistry)                                                                        \
    X(Mujs, js_gettop)                                                                             \
    X(Mujs, js_hasproperty)                                                                        \
    X(Mujs, js_isarray)                                                                            \
    X(Mujs, js_iscoercible)                                                                        \
    X(Mujs, js_isdefined)                                                                          \
    X(Mujs, js_isobject)                                                                           \
    X(Mujs, js_newcfunction)                                                                       \
    X(Mujs, js_newerror)                                                                           \
    X(Mujs, js_newobject)                                                                          \
    X(Mujs, js_newstate)                                                                           \
    X(Mujs, js_newuserdata)                                                                        \
    X(Mujs, js_pcall)                                                                              \
    X(Mujs, js_ploadstring)                                                                        \
    X(Mujs, js_pop)                                                                                \
    X(Mujs, js_pushboolean)                                                                        \
    X(Mujs, js_pushglobal)                                                                         \
    X(Mujs, js_pushnull)                                                                           \
    X(Mujs, js_pushnumber)                                                                         \
    X(Mujs, js_pushstring)                                                                         \
    X(Mujs, js_pushundefined)                                                                      \
    X(Mujs, js_replace)                                                                            \
    X(Mujs, js_savetry)                                                                            \
    X(Mujs, js_setcontext)                                                                         \
    X(Mujs, js_setproperty)                                                                        \
    X(Mujs, js_setregistry)                                                                        \
    X(Mujs, js_throw)                                                                              \
    X(Mujs, js_toboolean)                                                                          \
    X(Mujs, js_tointeger)                                                                          \
    X(Mujs, js_tonumber)                                                                           \
    X(Mujs, js_tostring)                                                                           \
    X(Mujs, js_touserdata)                                                                         \
    X(Mujs, js_tryboolean)                                                                         \
    X(Mujs, js_tryinteger)                                                                         \
    X(Mujs, js_trynumber)                                                                          \
    X(Mujs, js_tryrepr)                                                                            \
    X(Mujs, js_trystring)

// Hands the same X to each library's list, so a single use further down defines the whole set of
// stubs. X can travel through as a bare name because a function-like macro isn't expanded until a
// parenthesis follows it, which first happens inside the rows. A new library needs a list, a line
// here, an index define and a clause in the static_assert; with the line here left out, its list
// would compile and produce no stubs.
#define ZELVANE_ENGINE_LAZY_ALL(X)                                                                 \
    ZELVANE_ENGINE_LAZY_FREETYPE(X)                                                                \
    ZELVANE_ENGINE_LAZY_JBIG2(X)                                                                   \
    ZELVANE_ENGINE_LAZY_OPENJPEG(X)                                                                \
    ZELVANE_ENGINE_LAZY_GUMBO(X)                                                                   \
    ZELVANE_ENGINE_LAZY_MUJS(X)

// The stubs' code names a library by its number.
#define ZELVANE_ENGINE_INDEX_Freetype 2
// The indexes are literal digits because the preprocessor puts them into the stubs as text, and it
// can't evaluate an enumerator. For example, the row X(Jbig2, jbig2_data_in) becomes
// ZELVANE_ENGINE_STUB(Jbig2, jbig2_data_in), which pastes together ZELVANE_ENGINE_INDEX_Jbig2 and
// so passes 16 on to ZELVANE_LAZY_STUB_VIA. The numbers follow LazyLibrary and not the order of
// the lists above, hence the jump from 2 to 16; don't renumber them to close the gap.
#define ZELVANE_ENGINE_INDEX_Jbig2 16
#define ZELVANE_ENGINE_INDEX_OpenJpeg 17
#define ZELVANE_ENGINE_INDEX_Gumbo 18
#define ZELVANE_ENGINE_INDEX_Mujs 19
// Ties the digits to the enumeration at compile time. Without it, an enumerator inserted ahead of
// Jbig2 would move Jbig2 to 17 while its stubs still carried 16, and they would build without
// complaint yet name another library. The check stands outside the architecture guard below, so a
// mismatch stops the build even where no stubs are made.
static_assert(ZELVANE_ENGINE_INDEX_Freetype == static_cast<int>(LazyLibrary::Freetype) &&
              ZELVANE_ENGINE_INDEX_Jbig2 == static_cast<int>(LazyLibrary::Jbig2) &&
              ZELVANE_ENGINE_INDEX_OpenJpeg == static_cast<int>(LazyLibrary::OpenJpeg) &&
              ZELVANE_ENGINE_INDEX_Gumbo == static_cast<int>(LazyLibrary::Gumbo) &&
              ZELVANE_ENGINE_INDEX_Mujs == static_cast<int>(LazyLibrary::Mujs));

// Called by the shared entry with the argument registers saved.
extern "C" __attribute__((visibility("hidden"))) void*
ZelvaneResolveEngineImport(LazyImportSlot* slot)
{
    // Runs in the middle of a call MuPDF has already made, whose arguments wait in the saved
    // registers. The slot goes on as it came and the result goes back to the entry unchanged, so
    // this function takes no decision of its own when a library or function can't be found. C
    // linkage gives the assembly an unmangled name to call, and hidden visibility keeps that call
    // within the module that holds the stubs.
    return BindLazyImport(slot);
}

// A linker takes an object out of a static archive only if it defines a symbol still unresolved at
// that point. The call to this function creates such a symbol, and the stubs come in with the
// object that defines it. The body therefore has to stay in this source file: made inline in a
// header, it would leave no reference behind. It touches no state, so repeated calls and calls
// from any thread are harmless.
void LinkEngineImports()
{
    // Nothing to do: calling it keeps this file, and so the stubs, in every program that links
    // the engine, ahead of MuPDF's need for the libraries.
}

#if defined(__x86_64__)

// The entry's first argument must be the same name that ZELVANE_ENGINE_STUB passes, since that is
// how the stubs below reach it, and the second must be the extern "C" resolver above. A first call
// to opj_decode thus goes from its stub, carrying 17, to this entry, then to
// ZelvaneResolveEngineImport and BindLazyImport. On other architectures this part is empty:
// LinkEngineImports still exists for its callers, but the listed functions must be supplied to the
// linker in the ordinary way.
ZELVANE_LAZY_ENTRY(zelvane_engine_lazy_entry, ZelvaneResolveEngineImport)

#define ZELVANE_ENGINE_STUB(library, function)                                                     \
    ZELVANE_LAZY_STUB_VIA(zelvane_engine_lazy_entry, ZELVANE_ENGINE_INDEX_##library, function)

ZELVANE_ENGINE_LAZY_ALL(ZELVANE_ENGINE_STUB)

#endif
