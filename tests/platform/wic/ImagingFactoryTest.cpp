// The imaging component's calls on JPEG XR files made by JxrEncApp: what the factory refuses,
// rectangles and buffers of CopyPixels, and the converter's states; the decoding program's
// confinement, with stand-ins that fail in every way a program can, and the reading of its reply.
#include "platform/com/ComObject.h"
#include "platform/wic/JxrCodec.h"
#include "platform/wic/Wincodec.h"
#include "tests/support/CommandRun.h"
#include "tests/support/FileContents.h"
#include "tests/support/ScopedSetting.h"
#include "tests/support/TempDir.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using zelvane::com::ComPtr;
using zelvane::wic::JxrDecoderLimits;
using zelvane::wic::JxrImage;
using zelvane::wic::JxrLayout;
using zelvane::wic::JxrReplyHeader;
using zelvane::wic::JxrReplyStatus;

ComPtr<IStream> StreamOver(const std::string& bytes)
{
    ComPtr<IStream> stream;
    EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, stream.Put()), S_OK);
    ULONG written = 0;
    EXPECT_EQ(stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written), S_OK);
    return stream;
}

class ImagingFactoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        ASSERT_EQ(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_ALL,
                                   IID_IWICImagingFactory, m_factory.PutVoid()),
                  S_OK);
    }
    void TearDown() override
    {
        m_factory = {};
        CoUninitialize();
    }
    // An 8 x 5 picture as JPEG XR, lossless.
    std::string Fixture()
    {
        if (RunCommandLine("command -v JxrEncApp >/dev/null && echo y").out != "y\n") return {};
        const std::string bmp = m_dir.Path() + "/a.bmp", jxr = m_dir.Path() + "/a.jxr";
        if (RunCommandLine("convert -size 8x5 gradient:orange-navy BMP3:" + bmp +
                           " && JxrEncApp -i " + bmp + " -o " + jxr + " -q 1 >/dev/null 2>&1")
                .status != 0)
            return {};
        return ReadFile(jxr);
    }
    HRESULT Decode(const std::string& bytes, ComPtr<IWICBitmapDecoder>& decoder)
    {
        ComPtr<IStream> stream = StreamOver(bytes);
        return m_factory->CreateDecoderFromStream(stream.Get(), nullptr,
                                                  WICDecodeMetadataCacheOnDemand, decoder.Put());
    }

    TempDir m_dir;
    ComPtr<IWICImagingFactory> m_factory;
};

TEST_F(ImagingFactoryTest, OnlyJpegXrFindsADecoder)
{
    ComPtr<IWICBitmapDecoder> decoder;
    EXPECT_EQ(Decode("\x89PNG\r\n\x1a\n0000", decoder), WINCODEC_ERR_COMPONENTNOTFOUND);
    EXPECT_EQ(Decode(std::string("II\xBC\x01", 4) + std::string(40, '\0'), decoder),
              WINCODEC_ERR_BADHEADER);
    EXPECT_EQ(Decode("", decoder), WINCODEC_ERR_STREAMREAD);
    EXPECT_FALSE(decoder);
}

// A page number stored as a type the codec does not expect made it abort the process.
TEST_F(ImagingFactoryTest, DescriptiveTagsOfAnyTypeDoNotStopTheDecoder)
{
    std::string bytes = Fixture();
    if (bytes.empty()) GTEST_SKIP() << "JxrEncApp is not installed";
    const size_t ifd = uint8_t(bytes[4]) | uint8_t(bytes[5]) << 8;
    ASSERT_LT(ifd + 14, bytes.size());
    bytes[ifd + 2] = 0x29; // first entry becomes PageNumber (0x0129) of type 0
    bytes[ifd + 3] = 0x01;
    bytes[ifd + 4] = 0;
    bytes[ifd + 5] = 0;
    ComPtr<IWICBitmapDecoder> decoder;
    const HRESULT hr = Decode(bytes, decoder);
    EXPECT_TRUE(hr == S_OK || FAILED(hr)); // an answer, not an abort
}

TEST_F(ImagingFactoryTest, FrameAndConverterGiveTheSamePixelsByRectangle)
{
    const std::string bytes = Fixture();
    if (bytes.empty()) GTEST_SKIP() << "JxrEncApp is not installed";
    ComPtr<IWICBitmapDecoder> decoder;
    ASSERT_EQ(Decode(bytes, decoder), S_OK);
    UINT frames = 0;
    EXPECT_EQ(decoder->GetFrameCount(&frames), S_OK);
    EXPECT_EQ(frames, 1u);
    ComPtr<IWICBitmapFrameDecode> frame;
    EXPECT_EQ(decoder->GetFrame(1, frame.Put()), WINCODEC_ERR_FRAMEMISSING);
    ASSERT_EQ(decoder->GetFrame(0, frame.Put()), S_OK);
    UINT width = 0, height = 0;
    ASSERT_EQ(frame->GetSize(&width, &height), S_OK);
    EXPECT_EQ(width, 8u);
    EXPECT_EQ(height, 5u);
    WICPixelFormatGUID format{};
    ASSERT_EQ(frame->GetPixelFormat(&format), S_OK);
    EXPECT_EQ(format, GUID_WICPixelFormat24bppBGR);

    ComPtr<IWICFormatConverter> converter;
    ASSERT_EQ(m_factory->CreateFormatConverter(converter.Put()), S_OK);
    const UINT stride = 8 * 4;
    std::vector<BYTE> whole(8 * 5 * 4);
    EXPECT_EQ(converter->CopyPixels(nullptr, 32, 160, whole.data()), WINCODEC_ERR_NOTINITIALIZED);
    EXPECT_EQ(converter->Initialize(frame.Get(), GUID_WICPixelFormat24bppRGB,
                                    WICBitmapDitherTypeNone, nullptr, 0.0,
                                    WICBitmapPaletteTypeCustom),
              WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT);
    ASSERT_EQ(converter->Initialize(frame.Get(), GUID_WICPixelFormat32bppBGRA,
                                    WICBitmapDitherTypeNone, nullptr, 0.0,
                                    WICBitmapPaletteTypeCustom),
              S_OK);
    ASSERT_EQ(converter->CopyPixels(nullptr, stride, stride * 5, whole.data()), S_OK);

    // The frame's own layout, and the converter's: BGR plus opaque alpha.
    std::vector<BYTE> bgr(8 * 5 * 3);
    ASSERT_EQ(frame->CopyPixels(nullptr, 24, static_cast<UINT>(bgr.size()), bgr.data()), S_OK);
    for (size_t i = 0; i < 40; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::memcmp(&bgr[i * 3], &whole[i * 4], 3), 0);
        EXPECT_EQ(whole[i * 4 + 3], 0xFF);
    }

    const WICRect inner{2, 1, 3, 2};
    std::vector<BYTE> part(2 * 20);
    ASSERT_EQ(converter->CopyPixels(&inner, 20, 32, part.data()), S_OK); // last row 12 bytes
    for (int y = 0; y < 2; ++y)
        EXPECT_EQ(std::memcmp(&part[y * 20], &whole[(1 + y) * stride + 2 * 4], 12), 0) << y;

    const struct {
        const char* name;
        WICRect rect;
        UINT stride, size;
    } refused[] = {
        {"past the right", {6, 0, 3, 1}, 32, 32},
        {"past the bottom", {0, 4, 8, 2}, 32, 64},
        {"negative", {-1, 0, 2, 1}, 32, 32},
        {"stride below a row", {0, 0, 8, 1}, 31, 64},
        {"buffer short by a byte", {0, 0, 8, 5}, 32, 159},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(converter->CopyPixels(&r.rect, r.stride, r.size, whole.data()), E_INVALIDARG);
    }
    EXPECT_EQ(converter->Initialize(frame.Get(), GUID_WICPixelFormat32bppBGRA,
                                    WICBitmapDitherTypeNone, nullptr, 0.0,
                                    WICBitmapPaletteTypeCustom),
              WINCODEC_ERR_WRONGSTATE);
}

// A file whose header reads well but whose codestream fails mid-decode: the pixels are refused,
// and the codec's half-built stream decoder is ended (LeakSanitizer checks the exit).
TEST_F(ImagingFactoryTest, AFailedDecodeReleasesTheCodecsBuffers)
{
    const std::string bytes = ReadFile(std::string(std::getenv("ZELVANE_SOURCE_DIR")) +
                                       "/tests/data/wic/codestream-fails.jxr");
    ASSERT_FALSE(bytes.empty());
    ComPtr<IWICBitmapDecoder> decoder;
    ASSERT_EQ(Decode(bytes, decoder), S_OK);
    ComPtr<IWICBitmapFrameDecode> frame;
    ASSERT_EQ(decoder->GetFrame(0, frame.Put()), S_OK);
    UINT width = 0, height = 0;
    ASSERT_EQ(frame->GetSize(&width, &height), S_OK);
    ASSERT_LT(static_cast<size_t>(width) * height, size_t{1} << 24);
    std::vector<BYTE> pixels(static_cast<size_t>(width) * height * 4);
    EXPECT_TRUE(FAILED(
        frame->CopyPixels(nullptr, width * 4, static_cast<UINT>(pixels.size()), pixels.data())));
}

// A transformation past the eight the codec knows made it abort the process: refused instead.
TEST_F(ImagingFactoryTest, AnUnknownTransformationIsRefused)
{
    const std::string bytes = ReadFile(std::string(std::getenv("ZELVANE_SOURCE_DIR")) +
                                       "/tests/data/wic/unknown-transformation.jxr");
    ASSERT_FALSE(bytes.empty());
    ComPtr<IWICBitmapDecoder> decoder;
    EXPECT_TRUE(FAILED(Decode(bytes, decoder)));
    EXPECT_FALSE(decoder);
}

// A file whose codestream makes the codec crash (a fault the fuzzer found in the codec itself):
// the picture fails, and the next one decodes.
TEST_F(ImagingFactoryTest, AFileThatCrashesTheCodecFailsAsAPicture)
{
    const std::string crashes = ReadFile(std::string(std::getenv("ZELVANE_SOURCE_DIR")) +
                                         "/tests/data/wic/codec-crashes.jxr");
    ASSERT_FALSE(crashes.empty());
    ComPtr<IWICBitmapDecoder> decoder;
    EXPECT_TRUE(FAILED(Decode(crashes, decoder)));
    EXPECT_FALSE(decoder);
    const std::string bytes = Fixture();
    if (bytes.empty()) GTEST_SKIP() << "JxrEncApp is not installed";
    EXPECT_EQ(Decode(bytes, decoder), S_OK);
}

// The codec decodes a picture smaller when asked: each side halved per step, rounded up.
TEST_F(ImagingFactoryTest, APictureDecodesSmallerByPowersOfTwo)
{
    const std::string bytes = Fixture();
    if (bytes.empty()) GTEST_SKIP() << "JxrEncApp is not installed";
    const std::vector<unsigned char> data(bytes.begin(), bytes.end());
    const struct {
        unsigned shrink;
        unsigned width, height;
    } cases[] = {{0, 8, 5}, {1, 4, 3}, {2, 2, 2}, {3, 1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shrink);
        const auto image = JxrImage::Open(data, c.shrink);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->Width(), c.width);
        EXPECT_EQ(image->Height(), c.height);
        EXPECT_EQ(image->Pixels().size(), size_t{c.width} * c.height * 3);
    }
    EXPECT_FALSE(JxrImage::Open(data, zelvane::wic::kJxrMaxShrink + 1));
}

// Child processes of this one running the decoding program, not yet ended.
int LiveDecoders()
{
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string stat = ReadFile(entry.path().string() + "/stat");
        const size_t close = stat.rfind(')');
        // The kernel keeps 15 bytes of a program's name.
        if (stat.find("(zelvane-jxrdeco)") == std::string::npos || close == std::string::npos)
            continue;
        char state = 0;
        int parent = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 &&
            parent == getpid() && state != 'Z')
            ++n;
    }
    return n;
}

// A program gives back what it holds: one left idle ends of itself, and the next picture starts
// another. Started under lower limits than it asks for (a desktop's ulimit, a sandbox), the
// program keeps them and decodes.
TEST_F(ImagingFactoryTest, TheDecodingProgramEndsWhenIdleAndKeepsLowerLimits)
{
    const std::string bytes = Fixture();
    if (bytes.empty()) GTEST_SKIP() << "JxrEncApp is not installed";
    const std::vector<unsigned char> data(bytes.begin(), bytes.end());
    JxrDecoderLimits quick;
    quick.idleSeconds = 1;
    zelvane::wic::SetJxrDecoderLimits(quick);
    ASSERT_TRUE(JxrImage::Open(data));
    EXPECT_GE(LiveDecoders(), 1);
    const auto start = std::chrono::steady_clock::now();
    while (LiveDecoders() > 0 &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(20))
        usleep(50000);
    EXPECT_EQ(LiveDecoders(), 0);
    EXPECT_TRUE(JxrImage::Open(data));
    zelvane::wic::SetJxrDecoderLimits({});

    // In a child of its own, whose hard limit on open files is below the program's 16.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit files{12, 12};
        const bool ok = setrlimit(RLIMIT_NOFILE, &files) == 0 && JxrImage::Open(data) != nullptr;
        _exit(ok ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Stand-ins for the decoding program. Each serves requests until its input ends, doing what its
// case says around a reply that is whole and in form: a 1 x 1 grey picture, 0x80 for the first
// request, one lighter for each later one, written through a mapping (the program may not write
// files).
const std::string kReply = "b'ZJX1' + struct.pack('=IIIIIdd', 0, 1, 1, 7, 0, 96.0, 96.0)";

std::string StandIn(const std::string& before, const std::string& after = {},
                    const std::string& send = "s.send(" + kReply + ")")
{
    return "#!/usr/bin/python3\n"
           "import mmap, os, socket, struct, sys\n"
           "s = socket.socket(fileno=0)\n"
           "for n in range(1000):\n"
           "    msg, fds, flags, addr = socket.recv_fds(s, 64, 4)\n"
           "    if not msg: sys.exit(0)\n"
           "    " +
           (before.empty() ? "pass" : before) +
           "\n"
           "    m = mmap.mmap(fds[1], 4096); m[0] = 0x80 + n; m.close()\n"
           "    " +
           send +
           "\n"
           "    os.close(fds[0]); os.close(fds[1])\n"
           "    " +
           (after.empty() ? "pass" : after) + "\n";
}

TEST_F(ImagingFactoryTest, ADecoderThatFailsCostsThePictureOnly)
{
    const std::string bytes = Fixture();
    if (bytes.empty()) GTEST_SKIP() << "JxrEncApp is not installed";
    // A display the program must not see, and a descriptor of ours it must not hold (it sees
    // its socket, the request's two files and the one it lists them through).
    const ScopedSetting display("DISPLAY", ":99");
    const int stray = open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);
    constexpr unsigned kServed = zelvane::wic::kJxrPicturesPerDecoder;
    const struct {
        const char* name;
        std::string program;
        JxrDecoderLimits limits;
        unsigned pictures; // decoded one after another; 0: the first fails
        // Ended by its processor time, which a loaded machine hands out slowly: it must end
        // before its clock's limit, which would end it otherwise, rather than within 5 s.
        bool byProcessorTime = false;
    } cases[] = {
        // One program serves its number of pictures, and the next one is new.
        {"confined, and otherwise sound",
         StandIn("if 'DISPLAY' in os.environ or len(set(os.listdir('/proc/self/fd')) - "
                 "{'0', '1', '2', str(fds[0]), str(fds[1])}) > 1: sys.exit(0)"),
         {},
         kServed + 1},
        // A whole reply is the picture; the next picture goes to a new program.
        {"ends after its reply", StandIn("", "sys.exit(3)"), {}, 1},
        {"dies", "#!/bin/sh\nkill -SEGV $$\n", {}, 0},
        {"aborts inside its reply",
         "#!/usr/bin/python3\nimport os, socket\ns = socket.socket(fileno=0)\n"
         "socket.recv_fds(s, 64, 4)\ns.send(b'ZJX1' + bytes(12)); os.abort()\n",
         {},
         0},
        {"sends descriptors of its own",
         StandIn("", "", "socket.send_fds(s, [" + kReply + "], [fds[1]])"),
         {},
         0},
        {"answers out of form", "#!/bin/sh\necho not a picture\n", {}, 0},
        {"waits", "#!/bin/sh\nexec sleep 60\n", {10, 300, 4ull << 30}, 0},
        {"spins", "#!/bin/sh\nwhile :; do :; done\n", {1, 20000, 4ull << 30}, 0, true},
        {"needs more memory than it may have",
         StandIn("x = bytearray(1 << 30)"),
         {10, 20000, 256ull << 20},
         0},
        {"cannot be started", "", {}, 0},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = m_dir.Path() + "/decoder-" + std::to_string(index++);
        if (!c.program.empty()) {
            WriteFile(path, c.program);
            ASSERT_EQ(chmod(path.c_str(), 0755), 0);
        }
        const ScopedSetting decoder("ZELVANE_JXR_DECODER", path.c_str());
        zelvane::wic::SetJxrDecoderLimits(c.limits);
        for (unsigned i = 0; i < std::max(c.pictures, 1u); ++i) {
            SCOPED_TRACE(i);
            const auto start = std::chrono::steady_clock::now();
            ComPtr<IWICBitmapDecoder> decoded;
            const HRESULT hr = Decode(bytes, decoded);
            EXPECT_LT(std::chrono::steady_clock::now() - start,
                      c.byProcessorTime ? std::chrono::milliseconds(c.limits.wallMilliseconds)
                                        : std::chrono::milliseconds(5000));
            if (c.pictures == 0) {
                EXPECT_TRUE(FAILED(hr));
                EXPECT_FALSE(decoded);
                continue;
            }
            ASSERT_EQ(hr, S_OK);
            ComPtr<IWICBitmapFrameDecode> frame;
            ASSERT_EQ(decoded->GetFrame(0, frame.Put()), S_OK);
            BYTE pixel = 0;
            ASSERT_EQ(frame->CopyPixels(nullptr, 1, 1, &pixel), S_OK);
            EXPECT_EQ(pixel, 0x80 + i % kServed);
        }
        zelvane::wic::SetJxrDecoderLimits({});
    }
    close(stray);
}

// What the component takes from the program's reply record and pixel file, whatever the program
// wrote there.
TEST(JxrReplyTest, OnlyAWholeReplyInFormGivesAPicture)
{
    JxrReplyHeader good{};
    std::memcpy(good.magic, "ZJX1", 4);
    good.status = JxrReplyStatus::Pixels;
    good.width = 3;
    good.height = 2;
    good.layout = JxrLayout::Bgr24;
    good.dpiX = good.dpiY = 96;
    auto record = [](const JxrReplyHeader& h) {
        return std::string(reinterpret_cast<const char*>(&h), sizeof h);
    };
    auto with = [&](auto change) {
        JxrReplyHeader h = good;
        change(h);
        return h;
    };
    enum class File { Sealed, WritableMappingLeft, Unsealed, None };
    const struct {
        const char* name;
        std::string record;
        size_t pixels; // bytes written at the file's start
        File file;
        bool picture;
    } cases[] = {
        {"whole", record(good), 18, File::Sealed, true},
        {"no pixels, as said", record(with([](auto& h) { h.status = JxrReplyStatus::NoPixels; })),
         0, File::Sealed, true},
        {"nothing", "", 18, File::Sealed, false},
        {"a record cut short", record(good).substr(0, 39), 18, File::Sealed, false},
        {"a byte too many", record(good) + "x", 18, File::Sealed, false},
        {"another magic", record(with([](auto& h) { h.magic[3] = '2'; })), 18, File::Sealed, false},
        {"an unknown status", record(with([](auto& h) { h.status = JxrReplyStatus(2); })), 18,
         File::Sealed, false},
        {"an unknown layout", record(with([](auto& h) { h.layout = JxrLayout(8); })), 18,
         File::Sealed, false},
        {"pixels of a layout not handed out",
         record(with([](auto& h) { h.layout = JxrLayout::Unsupported; })), 18, File::Sealed, false},
        {"no width", record(with([](auto& h) { h.width = 0; })), 18, File::Sealed, false},
        {"a resolution that is no number", record(with([](auto& h) { h.dpiY = std::nan(""); })), 18,
         File::Sealed, false},
        {"a picture past 2 GiB", record(with([](auto& h) { h.width = h.height = 0x8000; })), 18,
         File::Sealed, false},
        {"2 GiB claimed, little written",
         record(with([](auto& h) { h.width = 0x7FFF, h.height = 0x5555; })), 18, File::Sealed,
         false},
        // The pixels are copied out: what the program does to the file later changes nothing.
        {"the program writes on after its reply", record(good), 18, File::WritableMappingLeft,
         true},
        // The program could shrink it under the reader, which would then fault.
        {"a file that can shrink", record(good), 18, File::Unsealed, false},
        {"no pixel file", record(good), 0, File::None, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = -1;
        if (c.file == File::Unsealed) {
            fd = memfd_create("pixels", MFD_CLOEXEC | MFD_ALLOW_SEALING);
            ASSERT_EQ(ftruncate(fd, 4096), 0);
        } else if (c.file != File::None) {
            fd = zelvane::wic::CreateJxrPixelFile();
        }
        ASSERT_EQ(fd < 0, c.file == File::None);
        for (size_t i = 0; i < c.pixels; ++i) {
            const auto b = static_cast<unsigned char>(i);
            ASSERT_EQ(pwrite(fd, &b, 1, static_cast<off_t>(i)), 1);
        }
        void* writable = MAP_FAILED;
        if (c.file == File::WritableMappingLeft) {
            writable = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            ASSERT_NE(writable, MAP_FAILED);
        }
        const auto image = JxrImage::FromReply(
            reinterpret_cast<const unsigned char*>(c.record.data()), c.record.size(), fd);
        if (writable != MAP_FAILED) {
            static_cast<unsigned char*>(writable)[0] = 0xFF;
            munmap(writable, 4096);
        }
        // Pixels the program can no longer write to are taken as they are, not copied: the
        // file is sealed against writing.
        if (image && c.pixels == 18 && c.file == File::Sealed) {
            EXPECT_NE(fcntl(fd, F_GET_SEALS) & F_SEAL_WRITE, 0);
        }
        if (fd >= 0) close(fd);
        EXPECT_EQ(image != nullptr, c.picture);
        if (image && c.pixels == 18) {
            EXPECT_EQ(image->Width(), 3u);
            EXPECT_EQ(image->Height(), 2u);
            const std::vector<unsigned char> expected = {0, 1,  2,  3,  4,  5,  6,  7,  8,
                                                         9, 10, 11, 12, 13, 14, 15, 16, 17};
            EXPECT_TRUE(std::ranges::equal(image->Pixels(), expected));
        }
    }
}

} // namespace
