// Helpers of the message-format tests: fixtures, files, hex, and the openssl command as the
// independent peer.
#pragma once

#include "platform/core/WinTypes.h"
#include "sdk/codec/FileStream.h"
#include "tests/support/TempDir.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace formats_test {

using Bytes = std::vector<BYTE>;

// Arrays the SDK hands out with new[].
template <typename T> struct ArrayDeleter {
    void operator()(T* p) const { delete[] p; }
};
template <typename T> using Owned = std::unique_ptr<T, ArrayDeleter<T>>;

inline std::string FixturePath(const std::string& name)
{
    const char* root = std::getenv("ZELVANE_SOURCE_DIR");
    return std::string(root != nullptr ? root : ".") + "/tests/data/codec/formats/" + name;
}

inline Bytes ReadFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    Bytes data(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return data;
}

inline void WriteFileBytes(const std::string& path, const Bytes& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
}

inline Bytes Fixture(const std::string& name)
{
    return ReadFileBytes(FixturePath(name));
}

inline std::string Hex(const BYTE* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}
inline std::string Hex(const Bytes& b)
{
    return Hex(b.data(), b.size());
}

inline Bytes FromHex(const std::string& hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<BYTE>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// n copies of one octet given as hex, for expected encodings written out.
inline std::string Times(int n, const char* octet)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += octet;
    return s;
}

// Bytes that differ from block to block, so that a misplaced block shows.
inline Bytes Pattern(size_t n, unsigned seed = 1)
{
    Bytes b(n);
    unsigned x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = static_cast<BYTE>(x >> 16);
    }
    return b;
}

// Runs the openssl command with the given arguments; its exit status (0 for success).
inline int RunOpenSSL(const std::string& args)
{
    std::string command = "openssl " + args + " >/dev/null 2>&1";
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The session key inside a DER SM2Cipher, decrypted by OpenSSL's own SM2; empty when it fails.
inline Bytes OpenSSLDecryptKey(const Bytes& sm2Cipher, const std::string& key = "sm2-key.pem")
{
    TempDir dir;
    std::string in = dir.Path() + "/cipher", out = dir.Path() + "/plain";
    WriteFileBytes(in, sm2Cipher);
    if (RunOpenSSL("pkeyutl -decrypt -inkey " + FixturePath(key) + " -in " + in + " -out " + out) !=
        0)
        return {};
    return ReadFileBytes(out);
}

inline FilePtr Open(const std::string& path, const char* mode)
{
    return FilePtr(fopen(path.c_str(), mode));
}

} // namespace formats_test
