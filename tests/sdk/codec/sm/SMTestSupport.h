// Helpers of the SM tests: the vector files, hex, random bytes, OpenSSL handles and the choice of
// SM2 arithmetic.
#pragma once

#include "sdk/codec/sm/SM2Curve.h"
#include "sdk/codec/sm/SMHandles.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdexcept>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

inline Bytes FromHex(const std::string& hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string ToHex(const unsigned char* p, size_t n)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}
inline std::string ToHex(const Bytes& b)
{
    return ToHex(b.data(), b.size());
}

inline Bytes RandomBytes(size_t n)
{
    Bytes b(n);
    if (n != 0 && RAND_bytes(b.data(), static_cast<int>(n)) != 1)
        throw std::runtime_error("RAND_bytes");
    return b;
}

// One record of a vector file: "Name = value" lines, a value in quotes is text, else hex.
struct VectorRecord {
    std::map<std::string, std::string> values;
    std::string source; // the comment above the record

    std::string Text(const std::string& key) const { return values.at(key); }
    Bytes Hex(const std::string& key) const { return FromHex(values.at(key)); }
    Bytes Data(const std::string& key) const
    {
        const std::string& v = values.at(key);
        if (v.size() >= 2 && v.front() == '"') return Bytes(v.begin() + 1, v.end() - 1);
        return FromHex(v);
    }
};

inline std::vector<VectorRecord> LoadVectors(const std::string& name)
{
    const char* root = std::getenv("ZELVANE_SOURCE_DIR");
    std::ifstream in(std::string(root != nullptr ? root : ".") + "/tests/data/codec/sm/" + name);
    if (!in) throw std::runtime_error("missing vector file " + name);
    std::vector<VectorRecord> records;
    VectorRecord current;
    std::string comment, line;
    auto flush = [&] {
        if (!current.values.empty()) records.push_back(current);
        current = VectorRecord{};
    };
    while (std::getline(in, line)) {
        if (line.empty()) {
            flush();
            continue;
        }
        if (line[0] == '#') {
            comment = line;
            continue;
        }
        auto eq = line.find(" = ");
        if (eq == std::string::npos) throw std::runtime_error("bad vector line: " + line);
        if (current.values.empty()) current.source = comment;
        current.values[line.substr(0, eq)] = line.substr(eq + 3);
    }
    flush();
    return records;
}

// One form of the recommended curve's arithmetic for the life of the object (false: the
// portable code, true: the processor's extensions), the processor's restored afterwards.
// bActive is false when the processor cannot run the form asked for.
struct ArithmeticForm {
    explicit ArithmeticForm(bool bExtensions)
        : bActive(SM2P256_UseProcessorExtensions(bExtensions) == bExtensions)
    {
    }
    ~ArithmeticForm() { SM2P256_UseProcessorExtensions(true); }
    ArithmeticForm(const ArithmeticForm&) = delete;
    ArithmeticForm& operator=(const ArithmeticForm&) = delete;
    bool bActive;
};

// Runs a fixture's tests once on each implementation of an algorithm that the processor offers,
// restoring the default after: Use forces one (false when the processor lacks it), Active tells
// which runs, Name gives the one a test name shows.
template <typename Path, bool (*Use)(Path), Path (*Active)(), const char* (*Name)(Path)>
class OnPathFixture : public ::testing::TestWithParam<Path> {
public:
    static std::string ParamName(const ::testing::TestParamInfo<Path>& info)
    {
        std::string name = Name(info.param);
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    }

protected:
    void SetUp() override
    {
        if (!Use(this->GetParam())) GTEST_SKIP() << "not on this processor";
        ASSERT_EQ(this->GetParam(), Active());
    }
    void TearDown() override { Use(m_default); }

private:
    Path m_default = Active();
};
