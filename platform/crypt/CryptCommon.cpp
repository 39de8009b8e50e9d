#include "platform/core/StringConv.h"
#include "platform/crypt/CryptInternal.h"

#include <openssl/crypto.h>

namespace crypt_detail {

SecretBytes::~SecretBytes()
{
    if (!m_data.empty()) OPENSSL_cleanse(m_data.data(), m_data.size());
}

SecretBytes& SecretBytes::operator=(const SecretBytes& other)
{
    if (this != &other) {
        if (!m_data.empty()) OPENSSL_cleanse(m_data.data(), m_data.size());
        m_data = other.m_data;
    }
    return *this;
}

BOOL CopyOut(const void* pvSource, size_t cbSource, BYTE* pbData, DWORD* pcbData)
{
    if (pcbData == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (cbSource > 0xFFFFFFFFu) return Fail(ERROR_ARITHMETIC_OVERFLOW);
    DWORD cb = static_cast<DWORD>(cbSource);
    if (pbData != nullptr) {
        if (*pcbData < cb) {
            *pcbData = cb;
            return Fail(ERROR_MORE_DATA);
        }
        if (cb > 0) std::memcpy(pbData, pvSource, cb);
    }
    *pcbData = cb;
    return TRUE;
}

BOOL CopyOutDword(DWORD dwValue, BYTE* pbData, DWORD* pcbData)
{
    return CopyOut(&dwValue, sizeof dwValue, pbData, pcbData);
}

bool DerReader::PeekTag(BYTE& tag) const
{
    if (m_p == m_end) return false;
    tag = *m_p;
    return true;
}

bool DerReader::Next(DerElement& element)
{
    if (m_end - m_p < 2) return false;
    const BYTE* p = m_p;
    BYTE tag = *p++;
    if ((tag & 0x1F) == 0x1F) return false; // high tag numbers never occur in what we read
    size_t length = *p++;
    if (length & 0x80) {
        size_t count = length & 0x7F;
        if (count == 0 || count > sizeof(size_t) || static_cast<size_t>(m_end - p) < count) {
            return false; // indefinite or oversized
        }
        length = 0;
        for (size_t i = 0; i < count; ++i)
            length = (length << 8) | *p++;
    }
    if (static_cast<size_t>(m_end - p) < length) return false;
    element.tag = tag;
    element.content = p;
    element.length = length;
    element.start = m_p;
    element.encodedLength = static_cast<size_t>(p - m_p) + length;
    m_p = p + length;
    return true;
}

bool DerReader::Expect(BYTE tag, DerElement& element)
{
    BYTE next;
    return PeekTag(next) && next == tag && Next(element);
}

bool DecodeOid(const BYTE* p, size_t n, std::string& dotted)
{
    if (n == 0 || (p[n - 1] & 0x80) != 0) return false;
    dotted.clear();
    unsigned long long value = 0;
    bool first = true;
    for (size_t i = 0; i < n; ++i) {
        if (value == 0 && p[i] == 0x80) return false; // non-minimal
        if (value > (~0ULL >> 7)) return false;
        value = (value << 7) | (p[i] & 0x7F);
        if (p[i] & 0x80) continue;
        if (first) {
            unsigned long long arc1 = value < 40 ? 0 : (value < 80 ? 1 : 2);
            dotted = std::to_string(arc1) + "." + std::to_string(value - arc1 * 40);
            first = false;
        } else {
            dotted += "." + std::to_string(value);
        }
        value = 0;
    }
    return true;
}

bool EncodeOid(const std::string& dotted, std::vector<BYTE>& out)
{
    std::vector<unsigned long long> arcs;
    size_t pos = 0;
    while (pos <= dotted.size()) {
        size_t dot = dotted.find('.', pos);
        std::string arc = dotted.substr(pos, dot == std::string::npos ? dot : dot - pos);
        if (arc.empty() || arc.size() > 18 || arc.find_first_not_of("0123456789") != arc.npos) {
            return false;
        }
        arcs.push_back(std::stoull(arc));
        if (dot == std::string::npos) break;
        pos = dot + 1;
    }
    if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40)) return false;
    out.clear();
    auto put = [&out](unsigned long long v) {
        BYTE tmp[10];
        int n = 0;
        do {
            tmp[n++] = static_cast<BYTE>(v & 0x7F);
            v >>= 7;
        } while (v != 0);
        while (n > 1)
            out.push_back(static_cast<BYTE>(tmp[--n] | 0x80));
        out.push_back(tmp[0]);
    };
    put(arcs[0] * 40 + arcs[1]);
    for (size_t i = 2; i < arcs.size(); ++i)
        put(arcs[i]);
    return true;
}

void AppendDerHeader(std::vector<BYTE>& out, BYTE tag, size_t length)
{
    out.push_back(tag);
    if (length < 0x80) {
        out.push_back(static_cast<BYTE>(length));
        return;
    }
    BYTE tmp[sizeof(size_t)];
    int n = 0;
    for (size_t v = length; v != 0; v >>= 8)
        tmp[n++] = static_cast<BYTE>(v & 0xFF);
    out.push_back(static_cast<BYTE>(0x80 | n));
    while (n > 0)
        out.push_back(tmp[--n]);
}

std::vector<BYTE> Digest(const char* name, const BYTE* p, size_t n)
{
    EvpMdPtr md(EVP_MD_fetch(nullptr, name, kDefaultProvider));
    std::vector<BYTE> out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    if (!md || EVP_Digest(p, n, out.data(), &len, md.get(), nullptr) != 1) return {};
    out.resize(len);
    return out;
}

std::u16string Utf8ToWide(const std::string& s)
{
    return Utf8ToUtf16String(s);
}

std::string WideToUtf8(const std::u16string& s)
{
    return Utf16ToUtf8String(s);
}

} // namespace crypt_detail
