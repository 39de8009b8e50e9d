// Where the tests find the files the signature fixture maker made for this build, and reading
// them whole.
#pragma once

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

inline std::string SigFixture(const std::string& name)
{
    const char* bin = std::getenv("ZELVANE_BINARY_DIR");
    return std::string(bin != nullptr ? bin : ".") + "/tests/pdf/engine/sigfixtures/" + name;
}

inline std::string ReadWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
