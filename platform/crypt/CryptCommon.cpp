/*
 * Helpers the rest of the crypt code builds on: a buffer whose bytes are wiped when replaced or
 * destroyed, the size-then-data output rule, a bounds-checked DER cursor, and hex and digest
 * conversion. The output helpers report failure through the thread's last error, while the DER
 * reader only returns false, so its callers pick the error code. Elements it yields point into the
 * caller's bytes and copy nothing, so those bytes must outlive them.
 */
#include "platform/crypt/CryptInternal.h"

#include <openssl/crypto.h>

namespace crypt_detail {

SecretBytes::~SecretBytes()
{
    if (!m_data.empty()) OPENSSL_cleanse(m_data.data(), m_data.size());
}

SecretBytes& SecretBytes::operator=(const SecretBytes& other)
{
    // Without this test a self-assignment would wipe the bytes it is about to copy. The wipe comes
    // first because the vector assignment may free or overwrite the old buffer.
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
        // A short buffer receives no partial data, only the size needed for a second call.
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

// m_p moves only on success, so a failed read leaves the reader where it was.
bool DerReader::Next(DerElement& element)
{
    if (m_end - m_p < 2) return false;
    const BYTE* p = m_p;
    BYTE tag = *p++;
    if ((tag & 0x1F) == 0x1F) return false; // high tag numbers never occur in what we read
    size_t length = *p++;
    // Long form: the low seven bits count the length bytes that follow, so 82 01 00 means 256.
    if (length & 0x80) {
        size_t count = length & 0x7F;
        if (count == 0 || count > sizeof(size_t) || static_cast<size_t>(m_end - p) < count) {
            return false; // indefinite or oversized
        }
        length = 0;
        for (size_t i = 0; i < count; ++i)
            length = (length << 8) | *p++;
    }
    // Compares with the bytes left instead of forming p + length, which could run past the buffer
    // or wrap.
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
    // A mismatch consumes nothing, which lets callers probe for optional elements.
    BYTE next;
    return PeekTag(next) && next == tag && Next(element);
}

std::u16string HexUpper(const BYTE* p, size_t n)
{
    static const char16_t kHex[] = u"0123456789ABCDEF";
    std::u16string out;
    out.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        out += kHex[p[i] >> 4];
        out += kHex[p[i] & 0xF];
    }
    return out;
}

std::vector<BYTE> Digest(const char* name, const BYTE* p, size_t n)
{
    EvpMdPtr md(EVP_MD_fetch(nullptr, name, kDefaultProvider));
    std::vector<BYTE> out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    // An empty vector is the failure result, both for a digest that cannot be fetched and for a
    // failed computation.
    if (!md || EVP_Digest(p, n, out.data(), &len, md.get(), nullptr) != 1) return {};
    out.resize(len);
    return out;
}

} // namespace crypt_detail
