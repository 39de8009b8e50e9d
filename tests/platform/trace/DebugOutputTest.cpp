// The debugger output reaches the trace file only while tracing is on.
#include "platform/trace/DebugOutput.h"

#include "tests/support/FileContents.h"
#include "tests/support/ScopedSetting.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

namespace {

TEST(OutputDebugString, WritesToTheTraceSinkOnlyWhileTracing)
{
    TempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    std::string file = dir.Path() + "/trace.log";
    ScopedSetting sink("ZELVANE_TRACE_FILE", file.c_str());
    {
        ScopedSetting off("ZELVANE_TRACE", nullptr);
        OutputDebugStringA("silent\n");
        // Tracing that is off must not even create the file, so its absence is checked rather than
        // an empty content.
        EXPECT_FALSE(Exists(file));
    }
    ScopedSetting on("ZELVANE_TRACE", "1");
    OutputDebugStringA("narrow line\n");
    OutputDebugStringW(u"wide line \u00e9\n");
    // A null string adds nothing: the file holds just the two lines before it, with U+00E9 written
    // as the UTF-8 bytes c3 a9.
    OutputDebugStringA(nullptr);
    EXPECT_EQ(ReadFile(file), "narrow line\nwide line \xc3\xa9\n");
}

} // namespace
