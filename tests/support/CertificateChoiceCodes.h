// What a certificate choice answers when it finds nothing or the user cancels.
#pragma once

#include "sdk/codec/ErrorCode.h"

inline constexpr ErrorCode kNoCertificate = ZELVANE_HR(0xA0071001);
inline constexpr ErrorCode kUserCancelled = ZELVANE_HR(0xA0071002);
