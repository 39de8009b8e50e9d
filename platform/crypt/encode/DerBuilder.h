// A DER encoding assembled from pieces without copying large values: the caller's bytes are
// referenced where they are and copied once, when the encoding is written out.
#pragma once

#include "platform/crypt/WinCrypt.h"

#include <deque>
#include <utility>
#include <vector>

namespace crypt_detail {

class DerBuilder {
public:
    // The bytes stay the caller's and must outlive the builder.
    void AppendView(const BYTE* p, size_t n);
    void AppendOwned(std::vector<BYTE> bytes);
    void Append(DerBuilder&& other);
    // Makes what was appended the content of one element with this tag.
    void Wrap(BYTE tag);

    size_t Size() const { return m_size; }
    void CopyTo(BYTE* destination) const;
    std::vector<BYTE> ToBytes() const;

private:
    std::deque<std::vector<BYTE>> m_owned; // a deque keeps its elements (and buffers) in place
    std::vector<std::pair<const BYTE*, size_t>> m_spans;
    size_t m_size = 0;
};

// The DER header of an element with this tag and content length.
std::vector<BYTE> DerHeader(BYTE tag, size_t length);
// INTEGER elements: a non-negative number; the bytes of a little-endian blob (CryptoAPI's order
// of serial numbers) as they are, most significant first, an empty blob as 0.
std::vector<BYTE> DerInteger(DWORD value);
std::vector<BYTE> DerIntegerFromLittleEndian(const CRYPT_INTEGER_BLOB& blob);
// True when the bytes are exactly one complete DER element.
bool IsOneDerElement(const BYTE* p, size_t n);

} // namespace crypt_detail
