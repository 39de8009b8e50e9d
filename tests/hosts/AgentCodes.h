// The agent's providers and the codes its commands answer with, as the host tests name them.
#pragma once

#include <string>

inline constexpr char kRSACSP[] = "Microsoft Enhanced RSA and AES Cryptographic Provider";
inline constexpr char kSM2CSP[] = "ZELVANE SM2 CSP v1.0";
inline constexpr char kBothCSPs[] =
    "Microsoft Enhanced RSA and AES Cryptographic Provider||ZELVANE SM2 CSP v1.0";

inline constexpr long kInvalidArg = -2147024809;       // E_INVALIDARG
inline constexpr long kFileNotFound = -2147024894;     // 0x80070002
inline constexpr long kFileExists = -2147024713;       // 0x800700B7
inline constexpr long kInvalidData = -2147024883;      // 0x8007000D
inline constexpr long kDecryptionFailed = -2147018895; // 0x80071771
inline constexpr long kNoCertInStore = -1610149887;    // 0xA0071001
inline constexpr long kMaliciousPath = -1610149882;    // 0xA0071006
inline constexpr long kEmptyFile = -1610149881;        // 0xA0071007
inline constexpr long kInvalidKeyAlg = -1610144767;    // 0xA0072401

// A JSON string of the text, which holds no quote or backslash.
inline std::string Q(const std::string& text)
{
    return "\"" + text + "\"";
}
