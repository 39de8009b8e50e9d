#include "pdf/engine/Fitz.h"

#include "pdf/base/StrUtil.h"
#include "pdf/engine/LargeBlocks.h"
#include "platform/loader/LazyImports.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fontconfig/fontconfig.h>
// jpeglib.h wants FILE and size_t declared before it.
#include <jpeglib.h>

namespace {

// MuPDF calls these with its own lock numbers; all of them are the engine's one lock, which
// keeps the engine's own MuPDF calls and MuPDF's internal ones from interleaving.
void LockLibrary(void* user, int /*lock*/) noexcept
{
    static_cast<LibraryLock*>(user)->lock();
}

void UnlockLibrary(void* user, int /*lock*/) noexcept
{
    static_cast<LibraryLock*>(user)->unlock();
}

// Broken files make MuPDF talk a lot; none of it is for the user.
void TraceWarning(void* /*user*/, const char* message) noexcept
{
    TraceLogF("mupdf warning: %s", message);
}

void TraceError(void* /*user*/, const char* message) noexcept
{
    TraceLogF("mupdf error: %s", message);
}

void TraceJpegMessage(j_common_ptr info)
{
    char text[JMSG_LENGTH_MAX];
    info->err->format_message(info, text);
    TraceLogF("libjpeg: %s", text);
}

constexpr size_t kFontPathMax = 4096;

// Fontconfig, loaded with the first font a document names without embedding it: most documents
// embed theirs, and loading it (with its configuration) at every start costs more than many a
// page. Null members when the library is missing.
struct Fontconfig {
    decltype(&FcPatternCreate) patternCreate;
    decltype(&FcPatternAddString) patternAddString;
    decltype(&FcPatternAddInteger) patternAddInteger;
    decltype(&FcConfigSubstitute) configSubstitute;
    decltype(&FcDefaultSubstitute) defaultSubstitute;
    decltype(&FcFontMatch) fontMatch;
    decltype(&FcPatternGetString) patternGetString;
    decltype(&FcPatternGetInteger) patternGetInteger;
    decltype(&FcPatternDestroy) patternDestroy;
    bool loaded;
};

const Fontconfig& Fc()
{
    static const Fontconfig fc = [] {
        Fontconfig f{};
        bool found = true;
        FindLazyImport(LazyLibrary::Fontconfig, &f.patternCreate, "FcPatternCreate", &found);
        FindLazyImport(LazyLibrary::Fontconfig, &f.patternAddString, "FcPatternAddString", &found);
        FindLazyImport(LazyLibrary::Fontconfig, &f.patternAddInteger, "FcPatternAddInteger",
                       &found);
        FindLazyImport(LazyLibrary::Fontconfig, &f.configSubstitute, "FcConfigSubstitute", &found);
        FindLazyImport(LazyLibrary::Fontconfig, &f.defaultSubstitute, "FcDefaultSubstitute",
                       &found);
        FindLazyImport(LazyLibrary::Fontconfig, &f.fontMatch, "FcFontMatch", &found);
        FindLazyImport(LazyLibrary::Fontconfig, &f.patternGetString, "FcPatternGetString", &found);
        FindLazyImport(LazyLibrary::Fontconfig, &f.patternGetInteger, "FcPatternGetInteger",
                       &found);
        FindLazyImport(LazyLibrary::Fontconfig, &f.patternDestroy, "FcPatternDestroy", &found);
        f.loaded = found;
        return f;
    }();
    return fc;
}

// The file fontconfig matches for the pattern, when the family it found is the one asked for
// (a substitute with other metrics would misplace every glyph; MuPDF's own substitutes are
// better then). No MuPDF call happens here, so nothing is skipped by an error jump. Without
// fontconfig there is no system font, and MuPDF's own stand in.
bool FindFontFile(const char* family, const char* lang, int weight, int slant,
                  char (&path)[kFontPathMax], int* index)
{
    const Fontconfig& fc = Fc();
    if (!fc.loaded) return false;
    FcPattern* pattern = fc.patternCreate();
    if (pattern == nullptr) return false;
    if (family != nullptr)
        fc.patternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
    if (lang != nullptr)
        fc.patternAddString(pattern, FC_LANG, reinterpret_cast<const FcChar8*>(lang));
    fc.patternAddInteger(pattern, FC_WEIGHT, weight);
    fc.patternAddInteger(pattern, FC_SLANT, slant);
    fc.configSubstitute(nullptr, pattern, FcMatchPattern);
    fc.defaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = fc.fontMatch(nullptr, pattern, &result);
    fc.patternDestroy(pattern);
    if (match == nullptr) return false;
    bool found = false;
    FcChar8* file = nullptr;
    FcChar8* matchedFamily = nullptr;
    if (fc.patternGetString(match, FC_FILE, 0, &file) == FcResultMatch &&
        fc.patternGetString(match, FC_FAMILY, 0, &matchedFamily) == FcResultMatch) {
        bool familyOk = family == nullptr ||
                        strcasecmp(reinterpret_cast<const char*>(matchedFamily), family) == 0;
        size_t len = std::strlen(reinterpret_cast<const char*>(file));
        if (familyOk && len < kFontPathMax) {
            std::memcpy(path, file, len + 1);
            if (fc.patternGetInteger(match, FC_INDEX, 0, index) != FcResultMatch) *index = 0;
            found = true;
        }
    }
    fc.patternDestroy(match);
    return found;
}

// The matched font, loaded; null when there is none or it does not load.
fz_font* MatchFont(fz_context* ctx, const char* family, const char* lang, int weight,
                   int slant) noexcept
{
    char path[kFontPathMax];
    int index = 0;
    if (!FindFontFile(family, lang, weight, slant, path, &index)) return nullptr;
    fz_font* font = nullptr;
    FzGuard(ctx, [&] { font = fz_new_font_from_file(ctx, nullptr, path, index, 0); });
    return font;
}

fz_font* LoadSystemFont(fz_context* ctx, const char* name, int bold, int italic,
                        int /*needsExactMetrics*/) noexcept
{
    // The standard fonts every reader has are MuPDF's own, with the metrics the documents that
    // name them were set with; nothing is asked of the system for them.
    int length = 0;
    if (fz_lookup_base14_font(ctx, name, &length) != nullptr) return nullptr;
    // PDF names fonts as "Family,Bold" or "Family-BoldItalic"; the family is the part before.
    char family[256];
    size_t n = 0;
    while (name[n] != '\0' && name[n] != ',' && name[n] != '-' && n + 1 < sizeof family) {
        family[n] = name[n];
        ++n;
    }
    family[n] = '\0';
    if (n == 0) return nullptr;
    return MatchFont(ctx, family, nullptr, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR,
                     italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
}

fz_font* LoadSystemCjkFont(fz_context* ctx, const char* /*name*/, int ordering,
                           int /*serif*/) noexcept
{
    const char* lang = nullptr;
    switch (ordering) {
    case FZ_ADOBE_CNS: lang = "zh-tw"; break;
    case FZ_ADOBE_GB: lang = "zh-cn"; break;
    case FZ_ADOBE_JAPAN: lang = "ja"; break;
    case FZ_ADOBE_KOREA: lang = "ko"; break;
    default: return nullptr;
    }
    return MatchFont(ctx, nullptr, lang, FC_WEIGHT_REGULAR, FC_SLANT_ROMAN);
}

} // namespace

FzContextPtr NewFitzContext(LibraryLock* lock)
{
    LinkEngineImports();
    // MuPDF copies the lock record into the context.
    fz_locks_context locks{lock, LockLibrary, UnlockLibrary};
    FzContextPtr ctx(fz_new_context(&kLargeBlockAllocator, &locks, kFitzStoreLimit));
    if (!ctx) return ctx;
    fz_set_warning_callback(ctx.get(), TraceWarning, nullptr);
    fz_set_error_callback(ctx.get(), TraceError, nullptr);
    fz_install_load_system_font_funcs(ctx.get(), LoadSystemFont, LoadSystemCjkFont, nullptr);
    return ctx;
}

void StreamFingerprint(fz_context* ctx, fz_stream* stm, unsigned char digest[16])
{
    std::memset(digest, 0, 16);
    if (stm == nullptr) return;
    fz_md5 md5;
    fz_md5_init(&md5);
    unsigned char block[64 * 1024];
    bool ok = FzGuard(ctx, [&] {
        fz_seek(ctx, stm, 0, SEEK_SET);
        for (;;) {
            size_t n = fz_read(ctx, stm, block, sizeof block);
            if (n == 0) break;
            fz_md5_update(&md5, block, n);
        }
    });
    if (!ok) {
        fz_warn(ctx, "couldn't read stream data, using a NULL fingerprint instead");
        return;
    }
    fz_md5_final(&md5, digest);
}

// libjpeg prints its warnings ("Corrupt JPEG data: ...") on standard error through the output
// routine of its standard error handler, which MuPDF's JPEG decoder keeps. Every handler made
// in a process that holds the engine sends them to the trace instead, as MuPDF's own messages.
extern "C" jpeg_error_mgr* jpeg_std_error(jpeg_error_mgr* err)
{
    using StdError = jpeg_error_mgr* (*)(jpeg_error_mgr*);
    static const StdError library = reinterpret_cast<StdError>(dlsym(RTLD_NEXT, "jpeg_std_error"));
    // Only a libjpeg linked in statically has none to find, and that would not link with this.
    if (library == nullptr) std::abort();
    jpeg_error_mgr* made = library(err);
    made->output_message = TraceJpegMessage;
    return made;
}
