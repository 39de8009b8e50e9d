/*
 * Creates random GUIDs and writes GUIDs as text in braces. Creation draws 16 bytes from OpenSSL,
 * fixes the version and variant bits, then fills the fields.
 */
#include "platform/core/Guid.h"

#include "platform/core/WinError.h"

#include <openssl/rand.h>

HRESULT CoCreateGuid(GUID* pguid)
{
    if (pguid == nullptr) return E_INVALIDARG;
    unsigned char bytes[16];
    // Fails before pguid is written, so the caller's value stays as it was.
    if (RAND_bytes(bytes, sizeof bytes) != 1) return E_FAIL;
    // Only the high four bits change: 0xA7 becomes 0x47.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    // Built most significant byte first, so the result does not depend on the machine's byte
    // order.
    pguid->Data1 = (static_cast<std::uint32_t>(bytes[0]) << 24) |
                   (static_cast<std::uint32_t>(bytes[1]) << 16) |
                   (static_cast<std::uint32_t>(bytes[2]) << 8) | bytes[3];
    pguid->Data2 = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
    pguid->Data3 = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
    for (int i = 0; i < 8; ++i)
        pguid->Data4[i] = bytes[8 + i];
    return S_OK;
}

int StringFromGUID2(REFGUID rguid, WCHAR* lpsz, int cchMax)
{
    // A short buffer gets nothing, not even a NUL.
    if (lpsz == nullptr || cchMax < GUID_STRING_CHARS + 1) return 0;
    static constexpr char kHex[] = "0123456789ABCDEF";
    int n = 0;
    // Writes the highest digit first and keeps leading zeros.
    auto put = [&](std::uint64_t value, int digits) {
        for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
            lpsz[n++] = static_cast<WCHAR>(kHex[(value >> shift) & 0xF]);
    };
    lpsz[n++] = u'{';
    put(rguid.Data1, 8);
    lpsz[n++] = u'-';
    put(rguid.Data2, 4);
    lpsz[n++] = u'-';
    put(rguid.Data3, 4);
    lpsz[n++] = u'-';
    put(rguid.Data4[0], 2);
    put(rguid.Data4[1], 2);
    lpsz[n++] = u'-';
    for (int i = 2; i < 8; ++i)
        put(rguid.Data4[i], 2);
    lpsz[n++] = u'}';
    lpsz[n++] = 0;
    // Counts the NUL: 39 for every GUID.
    return n;
}
