// Enables the SDK's trace provider with the given flags into a fresh trace file for the life of
// the object, and reads back what was traced.
#pragma once

#include "platform/trace/EventTrace.h"
#include "sdk/codec/TraceHelper.h"
#include "tests/support/TempDir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

class TraceCapture {
public:
    explicit TraceCapture(ULONG flags) : m_file(m_dir.Path() + "/trace.txt")
    {
        setenv("ZELVANE_TRACE_FILE", m_file.c_str(), 1);
        InitializeTracing();
        EnableTrace(TRUE, flags, TRACE_LEVEL_VERBOSE, &kSdkProvider, ZELVANE_TRACE_SESSION);
    }
    ~TraceCapture()
    {
        EnableTrace(FALSE, 0, 0, &kSdkProvider, ZELVANE_TRACE_SESSION);
        unsetenv("ZELVANE_TRACE_FILE");
    }
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    std::string Text() const
    {
        std::ifstream in(m_file);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    static constexpr GUID kSdkProvider = {
        0x5C8F2A58, 0x369A, 0x44F0, {0x92, 0x35, 0xC0, 0x5E, 0xCB, 0x1D, 0xD7, 0x3E}};
    TempDir m_dir;
    std::string m_file;
};
