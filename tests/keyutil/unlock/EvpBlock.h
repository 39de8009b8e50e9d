// One block through an OpenSSL cipher in ECB without padding: the issuing service's side of
// the unlock tests, independent of the control's own ciphers.
#pragma once

#include "tests/keyutil/unlock/IssuingService.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

inline std::vector<uint8_t> EvpBlock(const char* name, const std::vector<uint8_t>& key,
                                     const std::vector<uint8_t>& in, bool bEncrypt)
{
    std::vector<uint8_t> out = ServiceCipher(name, key, in, bEncrypt);
    EXPECT_EQ(out.size(), in.size()) << name;
    return out;
}
