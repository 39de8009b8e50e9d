// A whole conversation with a native-messaging host over pipes, for tests whose host must end
// quietly once its input closes.
#pragma once

#include "tests/support/PipeProcess.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

// Sends each request and reads its response before the next (a missing one reads
// "<no response>"); the host must then end with nothing more written and exit code 0.
inline std::vector<std::string> ConverseQuietly(const std::string& program,
                                                const std::vector<std::string>& env,
                                                const std::vector<std::string>& requests)
{
    PipeProcess host(program, env);
    EXPECT_TRUE(host.Started());
    std::vector<std::string> responses;
    for (const std::string& request : requests) {
        EXPECT_TRUE(host.WriteFrame(request));
        responses.push_back(host.ReadFrame().value_or("<no response>"));
    }
    host.CloseInput();
    EXPECT_EQ("", host.ReadToEnd());
    EXPECT_EQ(0, host.Wait());
    return responses;
}
