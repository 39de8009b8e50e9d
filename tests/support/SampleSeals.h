// Three seals for the tests, as a seal maker would have written them: the current (PNG)
// version, the older (GIF) one with its texts in code page 936, and one whose subject does not
// begin with CN= (its signer is the CN all the same).
#pragma once

#include "platform/core/StringConv.h"
#include "tests/support/SealImages.h"
#include "tests/support/SealRecords.h"

#include <cstdint>
#include <string>
#include <vector>

inline std::string Encode(UINT uCodePage, const std::u16string& text)
{
    int cb = WideCharToMultiByte(uCodePage, 0, text.c_str(), static_cast<int>(text.size()), nullptr,
                                 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(cb), '\0');
    WideCharToMultiByte(uCodePage, 0, text.c_str(), static_cast<int>(text.size()), out.data(), cb,
                        nullptr, nullptr);
    return out;
}

inline std::string Gbk(const std::u16string& text)
{
    return Encode(CP_GBK, text);
}

inline std::string Str(const std::vector<std::uint8_t>& b)
{
    return std::string(b.begin(), b.end());
}

struct Seal {
    std::vector<std::uint8_t> image;
    SealRecord record;
    std::u16string description;
    std::u16string subject; // as the dialog reads it
    std::u16string signer;
};

inline const std::vector<Seal>& Seals()
{
    static const std::vector<Seal> seals = [] {
        std::vector<Seal> v(3);
        v[0].image = SealPng(240, 240, "示例科技有限公司", "合同专用章");
        v[0].record = MakeSealRecord(Str(v[0].image), "张三", "示例科技有限公司", "合同专用章",
                                     "CN=张三,O=示例科技有限公司");
        v[0].description = u"合同专用章";
        v[0].subject = u"CN=张三,O=示例科技有限公司";
        v[0].signer = u"张三";
        v[1].image = SealGif(300, 300, "EXAMPLE TRADING", "FINANCE");
        v[1].record = MakeSealRecord(Str(v[1].image), Gbk(u"李四"), Gbk(u"示例贸易公司"),
                                     Gbk(u"财务专用章"), Gbk(u"CN=李四,O=示例贸易公司"));
        v[1].description = u"财务专用章";
        v[1].subject = u"CN=李四, O=示例贸易公司"; // the older records gain a space
        v[1].signer = u"李四";
        v[2].image = SealPng(600, 200, "Wang Wu", "PERSONAL");
        v[2].record = MakeSealRecord(Str(v[2].image), "Wang Wu", "Example", "Personal seal",
                                     "O=Example, CN=Wang Wu");
        v[2].description = u"Personal seal";
        v[2].subject = u"O=Example, CN=Wang Wu";
        v[2].signer = u"Wang Wu";
        return v;
    }();
    return seals;
}

// The seal for the demo profile's RSA signing certificate (zelvane-store demo).
inline Seal DemoRsaSeal()
{
    Seal seal;
    seal.image = SealPng(200, 200, "ZELVANE DEMO", "RSA");
    seal.record = MakeSealRecord(Str(seal.image), "Demo", "Zelvane Demo", "Demo seal",
                                 "CN=Zelvane Demo RSA Signing, O=Zelvane Demo, C=CN");
    return seal;
}

inline const Seal* FindSeal(const std::u16string& description)
{
    for (const Seal& s : Seals())
        if (s.description == description) return &s;
    return nullptr;
}
