// Base64 as the pages write it (one line, padded), for tests that send data through a host or
// a plug-in and read it back.
#pragma once

#include <algorithm>
#include <openssl/evp.h>
#include <string>

inline std::string ToBase64(const std::string& data)
{
    std::string text(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                  reinterpret_cast<const unsigned char*>(data.data()),
                                  static_cast<int>(data.size()));
    text.resize(static_cast<size_t>(n));
    return text;
}

// Empty for text that is not Base64.
inline std::string FromBase64(const std::string& text)
{
    if (text.size() < 4) return "";
    std::string data(3 * (text.size() / 4), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(data.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) return "";
    // EVP_DecodeBlock counts the padding as zero bytes.
    data.resize(static_cast<size_t>(n) - std::count(text.end() - 2, text.end(), '='));
    return data;
}
