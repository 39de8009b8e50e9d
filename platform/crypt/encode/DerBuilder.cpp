/*
 * Assembles a DER encoding from the inside out: content is appended first, then Wrap puts a header
 * in front of everything gathered so far. m_spans lists the pieces in output order, m_owned keeps
 * alive the bytes that no caller holds, and m_size is the sum of the span lengths. CopyTo walks
 * the spans to produce the flat encoding. The free functions build headers and INTEGERs and test
 * for a single element.
 */
#include "platform/crypt/encode/DerBuilder.h"

#include "platform/crypt/CryptInternal.h"

#include <cstring>
#include <iterator>

namespace crypt_detail {

void DerBuilder::AppendView(const BYTE* p, size_t n)
{
    if (n == 0) return;
    m_spans.emplace_back(p, n);
    m_size += n;
}

void DerBuilder::AppendOwned(std::vector<BYTE> bytes)
{
    if (bytes.empty()) return;
    m_owned.push_back(std::move(bytes));
    // The span has to point into the vector stored in m_owned, because the parameter gave up its
    // buffer in the move.
    AppendView(m_owned.back().data(), m_owned.back().size());
}

void DerBuilder::Append(DerBuilder&& other)
{
    // Moving a vector keeps its buffer, so the other's spans stay valid.
    for (std::vector<BYTE>& bytes : other.m_owned)
        m_owned.push_back(std::move(bytes));
    m_spans.insert(m_spans.end(), other.m_spans.begin(), other.m_spans.end());
    m_size += other.m_size;
    other.m_owned.clear();
    other.m_spans.clear();
    other.m_size = 0;
}

void DerBuilder::Wrap(BYTE tag)
{
    m_owned.push_back(DerHeader(tag, m_size));
    const std::vector<BYTE>& header = m_owned.back();
    // The header's length field covers the content alone, so m_size grows only after the header
    // has been built from it.
    m_spans.insert(m_spans.begin(), std::make_pair(header.data(), header.size()));
    m_size += header.size();
}

void DerBuilder::CopyTo(BYTE* destination) const
{
    for (const auto& [p, n] : m_spans) {
        std::memcpy(destination, p, n);
        destination += n;
    }
}

std::vector<BYTE> DerBuilder::ToBytes() const
{
    std::vector<BYTE> out(m_size);
    CopyTo(out.data());
    return out;
}

std::vector<BYTE> DerHeader(BYTE tag, size_t length)
{
    std::vector<BYTE> header;
    DerAppendHeader(header, tag, length);
    return header;
}

std::vector<BYTE> DerInteger(DWORD value)
{
    std::vector<BYTE> content;
    for (int shift = 24; shift >= 0; shift -= 8) {
        auto b = static_cast<BYTE>(value >> shift);
        if (content.empty() && b == 0 && shift != 0) continue;
        // A set top bit would make the number negative, so a zero goes first: 128 becomes 02 02 00
        // 80, while 127 stays 02 01 7F.
        if (content.empty() && (b & 0x80) != 0) content.push_back(0);
        content.push_back(b);
    }
    std::vector<BYTE> out = DerHeader(0x02, content.size());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

std::vector<BYTE> DerIntegerFromLittleEndian(const CRYPT_INTEGER_BLOB& blob)
{
    if (blob.cbData == 0) return {0x02, 0x01, 0x00};
    std::vector<BYTE> out = DerHeader(0x02, blob.cbData);
    out.insert(out.end(), std::make_reverse_iterator(blob.pbData + blob.cbData),
               std::make_reverse_iterator(blob.pbData));
    return out;
}

bool IsOneDerElement(const BYTE* p, size_t n)
{
    if (p == nullptr) return false;
    DerReader reader(p, n);
    DerElement element;
    return reader.Next(element) && reader.AtEnd();
}

} // namespace crypt_detail
