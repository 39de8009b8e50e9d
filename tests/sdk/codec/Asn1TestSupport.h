// Helpers of the ASN.1 tests: hex, fixtures, small DER builders and a printable tree shape.
#pragma once

#include "platform/core/WinTypes.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

namespace asn1test {

using Bytes = std::vector<BYTE>;

inline Bytes Hex(const std::string& text)
{
    Bytes out;
    int nHigh = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (nHigh < 0) {
            nHigh = v;
        } else {
            out.push_back(static_cast<BYTE>(nHigh << 4 | v));
            nHigh = -1;
        }
    }
    return out;
}

inline std::string ToHex(const BYTE* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        if (i != 0) s += ' ';
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}
inline std::string ToHex(const Bytes& b)
{
    return ToHex(b.data(), b.size());
}

inline std::string Asn1FixturePath(const std::string& name)
{
    const char* root = std::getenv("ZELVANE_SOURCE_DIR");
    return std::string(root ? root : ".") + "/tests/data/codec/asn1/" + name;
}

inline Bytes Asn1Fixture(const std::string& name)
{
    std::ifstream in(Asn1FixturePath(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Definite lengths and their minimal length octets, the known answers of both engines' writers.
struct LengthEncoding {
    unsigned long long length;
    const char* octets;
};
inline constexpr LengthEncoding kLengthEncodings[] = {
    {0, "00"},
    {1, "01"},
    {127, "7f"},
    {128, "81 80"},
    {255, "81 ff"},
    {256, "82 01 00"},
    {65535, "82 ff ff"},
    {65536, "83 01 00 00"},
    {16777216, "84 01 00 00 00"},
    {0xFFFFFFFF, "84 ff ff ff ff"},
    {0x100000000ull, "85 01 00 00 00 00"},
};

// A minimal DER TLV around a value.
inline Bytes Tlv(BYTE tag, const Bytes& value)
{
    Bytes out{tag};
    size_t n = value.size();
    if (n < 0x80) {
        out.push_back(static_cast<BYTE>(n));
    } else {
        Bytes len;
        for (; n != 0; n >>= 8)
            len.insert(len.begin(), static_cast<BYTE>(n));
        out.push_back(static_cast<BYTE>(0x80 | len.size()));
        out.insert(out.end(), len.begin(), len.end());
    }
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// levels SEQUENCEs inside each other, the innermost empty: a tree of exactly that depth.
inline Bytes Nested(int levels)
{
    Bytes b = Hex("30 00");
    for (int i = 1; i < levels; ++i)
        b = Tlv(0x30, b);
    return b;
}

// The shape of a parsed tree: tag, value offset and value length of every node, children in
// brackets. Works for Node and NodeEx alike.
template <class TNode> std::string Shape(const TNode* p)
{
    if (p == nullptr) return "null";
    char head[64];
    std::snprintf(head, sizeof head, "%02x@%llu+%u", p->byTag,
                  static_cast<unsigned long long>(p->ullValueOffset), p->nValueLength);
    std::string s = head;
    if (!p->vetNodes.empty()) {
        s += "[";
        for (size_t i = 0; i < p->vetNodes.size(); ++i) {
            if (i != 0) s += ",";
            s += Shape(p->vetNodes[i].get());
        }
        s += "]";
    }
    return s;
}

// A temporary file holding the given octets, open for reading and writing.
class TempFile {
public:
    explicit TempFile(const Bytes& content = {}) : m_fp(std::tmpfile())
    {
        if (m_fp != nullptr && !content.empty())
            std::fwrite(content.data(), 1, content.size(), m_fp);
        if (m_fp != nullptr) std::rewind(m_fp);
    }
    ~TempFile()
    {
        if (m_fp != nullptr) std::fclose(m_fp);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    FILE* Get() const { return m_fp; }
    Bytes Content() const
    {
        Bytes out;
        std::fflush(m_fp);
        std::rewind(m_fp);
        BYTE buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, m_fp)) > 0)
            out.insert(out.end(), buf, buf + n);
        return out;
    }

private:
    FILE* m_fp;
};

} // namespace asn1test
