// The segment reader over a real file stage: whatever the request sizes, it serves exactly the
// bytes of its ranges, in order, skipping empty ranges.
#include "pdf/engine/SegmentReader.h"

#include "tests/support/TempDir.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The pairs are offset and length in turn, so the reader gets half the vector's size as its count.
// The loop ends at the first read that returns zero or less, so an error and the end of the data
// look the same here.
std::string ReadAll(const std::string& path, const std::vector<int>& pairs, int blockSize)
{
    BIO* file = BIO_new_file(path.c_str(), "rb");
    BIO* reader = NewSegmentReader(pairs.data(), static_cast<int>(pairs.size() / 2));
    EXPECT_NE(file, nullptr);
    EXPECT_NE(reader, nullptr);
    if (file == nullptr || reader == nullptr) {
        BIO_free(file);
        BIO_free(reader);
        return {};
    }
    // The reader sits on top and pulls its bytes from the file below it. From here the chain owns
    // both, and the single BIO_free_all releases them.
    BIO* chain = BIO_push(reader, file);
    std::string out;
    std::vector<char> block(static_cast<size_t>(blockSize));
    for (int n; (n = BIO_read(chain, block.data(), blockSize)) > 0;)
        out.append(block.data(), static_cast<size_t>(n));
    BIO_free_all(chain);
    return out;
}

// Offsets 0 to 9 hold A to J and 20 to 24 hold U to Y, so the lowercase letters between them show
// up if a gap is served.
TEST(SegmentReaderTest, ServesOnlyItsRangesWhateverTheRequestSize)
{
    TempDir dir;
    std::string path = dir.Path() + "/data";
    const std::string content = "ABCDEFGHIJklmnopqrstUVWXY"; // 25 bytes
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);

    struct Case {
        std::vector<int> pairs;
        std::string expected;
    } cases[] = {
        {{0, 10, 20, 5}, "ABCDEFGHIJUVWXY"},
        {{0, 10, 12, 0, 20, 5}, "ABCDEFGHIJUVWXY"},
        {{3, 2}, "DE"},
        {{}, ""},
    };
    for (const Case& c : cases) {
        // Three-byte requests do not divide the ten-byte range evenly, so the fourth one meets the
        // boundary between ranges; 4096 asks for more than the whole file holds.
        for (int blockSize : {1, 3, 4096}) {
            SCOPED_TRACE(c.expected + " in blocks of " + std::to_string(blockSize));
            EXPECT_EQ(ReadAll(path, c.pairs, blockSize), c.expected);
        }
    }
}

TEST(SegmentReaderTest, MethodIsMadeOnceAndBadRangesAreRefused)
{
    EXPECT_NE(GetSegmentReaderMethod(), nullptr);
    EXPECT_EQ(GetSegmentReaderMethod(), GetSegmentReaderMethod());
    const int negative[] = {0, -1};
    EXPECT_EQ(NewSegmentReader(negative, 1), nullptr);
    EXPECT_EQ(NewSegmentReader(nullptr, 1), nullptr);
}

} // namespace
