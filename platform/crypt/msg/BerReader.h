// BER for the envelope decoder: identifier and length octets, a push reader that turns a byte
// stream given in pieces into begin / data / end events without holding content, and a reader
// of complete elements in memory. Both check every length against the enclosing element and
// bound the nesting.
#pragma once

#include "platform/core/WinTypes.h"

#include <cstddef>

inline constexpr DWORD BER_MAX_DEPTH = 32;
// One identifier octet, up to four more for the tag number, and up to nine length octets.
inline constexpr DWORD BER_MAX_HEADER = 14;

// Identifier octets as the envelope uses them (low tag numbers).
inline constexpr BYTE BER_INTEGER = 0x02;
inline constexpr BYTE BER_OCTET_STRING = 0x04;
inline constexpr BYTE BER_NULL = 0x05;
inline constexpr BYTE BER_OID = 0x06;
inline constexpr BYTE BER_SEQUENCE = 0x30;
inline constexpr BYTE BER_SET = 0x31;
inline constexpr BYTE BER_CONSTRUCTED = 0x20;
inline constexpr BYTE BER_CONTEXT_0 = 0x80;
inline constexpr BYTE BER_CONTEXT_1 = 0x81;

struct BerHeader {
    BYTE bIdentifier = 0; // the first identifier octet (low five bits 0x1F for high tag numbers)
    DWORD dwTagNumber = 0;
    bool fConstructed = false;
    bool fIndefinite = false;
    ULONGLONG cbContent = 0; // definite lengths only
    DWORD cbHeader = 0;
    // Whether this is the low-tag-number identifier b (class, constructed bit and number).
    bool Is(BYTE b) const { return bIdentifier == b && (b & 0x1F) != 0x1F; }
    // The same tag, primitive or constructed (strings may be either in BER).
    bool IsEither(BYTE b) const { return Is(b) || Is(static_cast<BYTE>(b | BER_CONSTRUCTED)); }
    bool IsEndOfContents() const { return bIdentifier == 0 && !fIndefinite && cbContent == 0; }
};

// Parses the identifier and length octets at pb: S_OK with the header, S_FALSE when cb bytes do
// not yet tell, CRYPT_E_ASN1_BADTAG / CRYPT_E_ASN1_CORRUPT / CRYPT_E_ASN1_LARGE for a malformed
// or oversized header.
HRESULT ParseBerHeader(const BYTE* pb, size_t cb, BerHeader* pHeader);

enum class BerEventKind { Begin, Data, End };

struct BerEvent {
    BerEventKind kind = BerEventKind::Begin;
    BerHeader header;            // of the element that begins, holds the data, or ends
    DWORD dwDepth = 0;           // of that element; 0 is the outermost
    const BYTE* pbRaw = nullptr; // the input this event consumed: identifier and length
    size_t cbRaw = 0;            // octets, content octets, or the end-of-contents octets
};

// Reads one outermost element. Data events point into the caller's input (or, for the octets
// of a header split between pieces, into the reader) and are valid until the next call.
class CBerStreamReader {
public:
    // The next event from pb/cb, which are advanced past what it consumed. S_OK with *pfEvent
    // set; S_OK without it when all input is consumed and more is needed; or a CRYPT_E_ASN1_
    // code (and CRYPT_E_ASN1_CORRUPT for bytes after the end of the element).
    HRESULT Next(const BYTE*& pb, size_t& cb, BerEvent* pEvent, bool* pfEvent);
    bool IsComplete() const { return m_fComplete; }

private:
    struct Frame {
        BerHeader header;
        ULONGLONG ullEnd;   // the end of a definite element
        ULONGLONG ullLimit; // where the innermost definite element around it ends
    };
    HRESULT ReadHeader(const BYTE*& pb, size_t& cb, BerEvent* pEvent, bool* pfEvent);

    Frame m_rgFrames[BER_MAX_DEPTH];
    DWORD m_cFrames = 0;
    BYTE m_rgbHeader[BER_MAX_HEADER] = {};
    DWORD m_cbHeader = 0;
    ULONGLONG m_ullPos = 0;
    bool m_fComplete = false;
};

// One complete element in memory.
struct BerTlv {
    BerHeader header;
    const BYTE* pbContent = nullptr; // without the end-of-contents octets
    size_t cbContent = 0;
    const BYTE* pbEncoded = nullptr; // the whole element as encoded
    size_t cbEncoded = 0;
};

// Reads the element at the front of pb/cb and advances past it. CRYPT_E_ASN1_EOD when it runs
// past the end.
HRESULT ReadBerTlv(const BYTE*& pb, size_t& cb, BerTlv* pTlv);
// Reads the element and requires the identifier b.
HRESULT ReadBerTlv(const BYTE*& pb, size_t& cb, BYTE b, BerTlv* pTlv);
