// The plain result numbers of the OpenSSL-side codec functions. Besides 0 and the own codes
// 0xA007xxxx they return -1 for a failure without a more specific code (a signature that does
// not verify included) and plain system error numbers, which their callers convert with
// ConvertLastError.
#pragma once

#include "platform/core/WinError.h"
#include "sdk/codec/ErrorCode.h"

inline constexpr ErrorCode CODEC_E_FAILED = -1;
inline constexpr ErrorCode CODEC_E_INVALID_PARAMETER = ERROR_INVALID_PARAMETER; // 87
inline constexpr ErrorCode CODEC_E_WRITE_FAULT = ERROR_WRITE_FAULT;             // 29
inline constexpr ErrorCode CODEC_E_READ_FAULT = ERROR_READ_FAULT;               // 30
inline constexpr ErrorCode CODEC_E_ENCRYPTION_FAILED = ERROR_ENCRYPTION_FAILED; // 6000
inline constexpr ErrorCode CODEC_E_DECRYPTION_FAILED = ERROR_DECRYPTION_FAILED; // 6001

// A codec result as an ErrorCode by the convention: a plain system number becomes its platform
// code (87 becomes 0x80070057), and 0, -1 and the own codes pass unchanged.
constexpr ErrorCode ConvertCodecResult(ErrorCode rc)
{
    return rc > 0 ? ConvertLastError(static_cast<DWORD>(rc)) : rc;
}
