// Seal records laid out as the seal maker writes them onto a token: five length-prefixed items
// (image, user, organisation, description, certificate subject; lengths little-endian) and two
// OLE dates. The texts are given already encoded (UTF-8 for a PNG record, code page 936 for a
// GIF one).
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

// 2024-01-01 12:00 and 2029-01-01 00:00 as OLE dates.
inline constexpr double kSealValidFrom = 45292.5;
inline constexpr double kSealValidTo = 47119.0;

struct SealRecord {
    std::string image, user, organization, description, subject;
    double from = kSealValidFrom, to = kSealValidTo;
    std::string tail; // after the second date
};

inline SealRecord MakeSealRecord(std::string image, std::string user, std::string organization,
                                 std::string description, std::string subject,
                                 double from = kSealValidFrom, double to = kSealValidTo,
                                 std::string tail = "")
{
    SealRecord r;
    r.image = std::move(image);
    r.user = std::move(user);
    r.organization = std::move(organization);
    r.description = std::move(description);
    r.subject = std::move(subject);
    r.from = from;
    r.to = to;
    r.tail = std::move(tail);
    return r;
}

// The record's bytes, less the last `cut`.
inline std::vector<std::uint8_t> EncodeSealRecord(const SealRecord& r, size_t cut = 0)
{
    std::vector<std::uint8_t> out;
    auto putDword = [&out](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    for (const std::string* s : {&r.image, &r.user, &r.organization, &r.description, &r.subject}) {
        putDword(static_cast<std::uint32_t>(s->size()));
        out.insert(out.end(), s->begin(), s->end());
    }
    for (double d : {r.from, r.to}) {
        std::uint64_t bits = std::bit_cast<std::uint64_t>(d);
        putDword(static_cast<std::uint32_t>(bits));
        putDword(static_cast<std::uint32_t>(bits >> 32));
    }
    out.insert(out.end(), r.tail.begin(), r.tail.end());
    out.resize(out.size() - cut);
    return out;
}
