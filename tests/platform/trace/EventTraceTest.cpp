/*
 * Drives a trace provider through a whole session and checks what lands in the trace file.
 * WithTraceSession registers Callback and enables the provider; Callback then stores the logger
 * handle and the flags in globals, which the body uses to write its messages. Disabling comes
 * before unregistering, since Callback must still be registered to clear the flags. One test
 * checks how a format is rendered, the other the file's mode, appending and links.
 */
#include "platform/trace/EventTrace.h"

#include "tests/support/TempDir.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr GUID kProvider = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kMessages = {0x44444444, 0x5555, 0x6666, {1, 2, 3, 4, 5, 6, 7, 8}};

ULONG g_flags = 0;
TRACEHANDLE g_logger = 0;

ULONG Callback(WMIDPREQUESTCODE code, PVOID, ULONG*, PVOID buffer)
{
    if (code == WMI_ENABLE_EVENTS) {
        g_logger = GetTraceLoggerHandle(buffer);
        g_flags = GetTraceEnableFlags(g_logger);
    } else {
        // g_logger keeps its old value here; only the cleared flags show that the provider was
        // disabled, which the test checks after the session.
        g_flags = 0;
    }
    return 0;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Registers the provider and its formats, enables it with the flags while body runs, its lines
// going to the file that ZELVANE_TRACE_FILE names, and disables and unregisters it again.
template <typename Body>
void WithTraceSession(const std::string& file, ULONG flags, const TRACE_MESSAGE_FORMAT& format,
                      Body body)
{
    setenv("ZELVANE_TRACE_FILE", file.c_str(), 1);
    TRACEHANDLE reg = 0;
    TRACE_GUID_REGISTRATION r{&kProvider, nullptr};
    // A failing ASSERT returns from the function it stands in without a value, so this helper has
    // to stay void.
    ASSERT_EQ(0u,
              RegisterTraceGuidsW(Callback, nullptr, &kProvider, 1, &r, nullptr, nullptr, &reg));
    RegisterTraceMessageFormats(&kMessages, &format, 1);
    ASSERT_EQ(0u, EnableTrace(TRUE, flags, TRACE_LEVEL_VERBOSE, &kProvider, ZELVANE_TRACE_SESSION));
    body();
    ASSERT_EQ(0u, EnableTrace(FALSE, 0, 0, &kProvider, ZELVANE_TRACE_SESSION));
    UnregisterTraceGuids(reg);
    unsetenv("ZELVANE_TRACE_FILE");
}

TEST(EventTrace, ConsumerEnablesProviderAndSinkRendersFormats)
{
    TempDir dir;
    std::string file = dir.Path() + "/trace.txt";
    WithTraceSession(file, 0x5, {7, "%ws says %s (0x%08x, %d)"}, [] {
        EXPECT_EQ(0x5u, g_flags);
        const char16_t who[] = u"\u8BC1";
        const char what[] = "hello";
        std::uint32_t code = 0xA0071002;
        std::int32_t neg = -3;
        // Arguments go as pairs of pointer and size up to the closing null. The string sizes count
        // the terminator: who is two char16_t, so 4 bytes.
        TraceMessage(g_logger, TRACE_MESSAGE_GUID, &kMessages, 7, who, sizeof who, what,
                     sizeof what, &code, sizeof code, &neg, sizeof neg, nullptr);
    });
    EXPECT_EQ(0u, g_flags);
    EXPECT_EQ(ReadFile(file), "\xE8\xAF\x81 says hello (0xa0071002, -3)\n");
}

// One traced line through the sink that ZELVANE_TRACE_FILE names.
void TraceOneLine(const std::string& file)
{
    WithTraceSession(file, 0x1, {8, "%s"}, [] {
        const char what[] = "secret-free line";
        TraceMessage(g_logger, TRACE_MESSAGE_GUID, &kMessages, 8, what, sizeof what, nullptr);
    });
}

TEST(EventTrace, TheTraceFileIsTheUsersAloneAndNoLinkIsFollowed)
{
    TempDir dir;
    // Under mask 022 an ordinary create with 0666 would give 0644, so the 0600 expected below has
    // to come from the sink's own choice of mode.
    const mode_t previous = umask(022);
    const std::string file = dir.Path() + "/trace.txt";
    TraceOneLine(file);
    struct stat st {};
    ASSERT_EQ(0, lstat(file.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777u);
    EXPECT_EQ("secret-free line\n", ReadFile(file));
    // Appended to, not truncated, on the next run.
    TraceOneLine(file);
    EXPECT_EQ("secret-free line\nsecret-free line\n", ReadFile(file));

    // A link at the path, to a file or to where a file would be made, is left alone.
    const std::string target = dir.Path() + "/target.txt";
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // tracing starts.
    std::ofstream(target) << "kept\n";
    const std::string link = dir.Path() + "/link.txt";
    ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
    const std::string dangling = dir.Path() + "/dangling.txt";
    // Nothing exists at made.txt, so an open that creates through the link would make it and the
    // last check would fail.
    ASSERT_EQ(0, symlink((dir.Path() + "/made.txt").c_str(), dangling.c_str()));
    TraceOneLine(link);
    TraceOneLine(dangling);
    umask(previous);
    EXPECT_EQ("kept\n", ReadFile(target));
    EXPECT_NE(0, access((dir.Path() + "/made.txt").c_str(), F_OK));
}

} // namespace
