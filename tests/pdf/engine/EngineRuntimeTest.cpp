// What the engine gives MuPDF underneath: its allocator, whose large blocks are mappings of
// their own, and the stubs through which MuPDF reaches its decoders' libraries on first use.
#include "pdf/engine/Fitz.h"
#include "pdf/engine/LargeBlocks.h"

#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <gumbo.h>
#include <jbig2.h>
#include <mujs.h>

// openjpeg.h lies in a versioned folder; these two are all the test needs of it.
extern "C" void* opj_create_decompress(int format);
extern "C" void opj_destroy_codec(void* codec);

namespace {

void FillPages(void* p, size_t n, unsigned char seed)
{
    auto* bytes = static_cast<unsigned char*>(p);
    for (size_t i = 0; i < n; i += 4096)
        bytes[i] = static_cast<unsigned char>(seed + i / 4096);
    bytes[n - 1] = seed;
}

bool PagesFilled(const void* p, size_t n, unsigned char seed)
{
    const auto* bytes = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n - 1; i += 4096)
        if (bytes[i] != static_cast<unsigned char>(seed + i / 4096)) return false;
    return bytes[n - 1] == seed;
}

TEST(EngineRuntimeTest, LargeBlocksAreAlignedMappingsThatKeepTheirBytesWhenResized)
{
    const fz_alloc_context& a = kLargeBlockAllocator;
    const size_t size = kLargeBlock + 400 * 1000 + 3; // an odd size past a page boundary
    void* block = a.malloc(a.user, size);
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(IsLargeBlock(block));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % kLargeBlock, 0u);
    FillPages(block, size, 7);
    // Growing within its last page and shrinking keep the block where it is.
    EXPECT_EQ(a.realloc(a.user, block, size + 40), block);
    EXPECT_EQ(a.realloc(a.user, block, 1000), block);
    // Growing beyond it moves the bytes to a new large block and gives the old one back.
    void* moved = a.realloc(a.user, block, 2 * kLargeBlock);
    ASSERT_NE(moved, nullptr);
    EXPECT_TRUE(IsLargeBlock(moved));
    if (moved != block) {
        EXPECT_FALSE(IsLargeBlock(block));
    }
    EXPECT_TRUE(PagesFilled(moved, size, 7));
    a.free(a.user, moved);
    EXPECT_FALSE(IsLargeBlock(moved));

    // A small block stays the C library's, also when it grows large.
    void* small = a.malloc(a.user, 1000);
    ASSERT_NE(small, nullptr);
    EXPECT_FALSE(IsLargeBlock(small));
    FillPages(small, 1000, 3);
    void* grown = a.realloc(a.user, small, size);
    ASSERT_NE(grown, nullptr);
    EXPECT_FALSE(IsLargeBlock(grown));
    EXPECT_TRUE(PagesFilled(grown, 1000, 3));
    a.free(a.user, grown);
    a.free(a.user, nullptr);
}

TEST(EngineRuntimeTest, MuPDFsLibrariesAreFoundThroughTheStubs)
{
    LibraryLock lock;
    FzContextPtr ctx = NewFitzContext(&lock);
    ASSERT_TRUE(ctx);
    // FreeType, through MuPDF: the advance of a letter of a built-in font.
    float advance = 0;
    ASSERT_TRUE(FzGuard(ctx.get(), [&] {
        fz_font* font = fz_new_base14_font(ctx.get(), "Times-Roman");
        fz_try(ctx.get())
        {
            advance =
                fz_advance_glyph(ctx.get(), font, fz_encode_character(ctx.get(), font, 'M'), 0);
        }
        fz_always(ctx.get())
        {
            fz_drop_font(ctx.get(), font);
        }
        fz_catch(ctx.get())
        {
            fz_rethrow(ctx.get());
        }
    }));
    EXPECT_GT(advance, 0.5f);

    void* codec = opj_create_decompress(0); // a J2K codestream
    EXPECT_NE(codec, nullptr);
    opj_destroy_codec(codec);

    Jbig2Ctx* jbig2 =
        jbig2_ctx_new(nullptr, static_cast<Jbig2Options>(0), nullptr, nullptr, nullptr);
    EXPECT_NE(jbig2, nullptr);
    jbig2_ctx_free(jbig2);

    EXPECT_STREQ(gumbo_normalized_tagname(GUMBO_TAG_P), "p");

    js_State* js = js_newstate(nullptr, nullptr, 0);
    ASSERT_NE(js, nullptr);
    EXPECT_EQ(js_dostring(js, "var x = 6 * 7;"), 0);
    js_freestate(js);
}

} // namespace
