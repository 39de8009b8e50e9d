// The host's JSON answers as tests read them, requests with text parameters, and the output
// of the command-line tools that check them.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <openssl/evp.h>
#include <string>
#include <vector>

struct Answer {
    long errorcode = 0;
    std::string result; // the text, or "true" / "false"
};

inline Answer ParseAnswer(const std::string& response)
{
    Answer a;
    const size_t code = response.find("\"errorcode\":");
    if (code != std::string::npos)
        a.errorcode = std::strtol(response.c_str() + code + 12, nullptr, 10);
    const size_t result = response.find("\"result\":");
    if (result == std::string::npos) return a;
    std::string value = response.substr(result + 9);
    if (!value.empty() && value.back() == '}') value.pop_back();
    if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
    a.result = value;
    return a;
}

inline std::string Quote(const std::string& text)
{
    return "\"" + text + "\"";
}

inline std::string Request(const std::string& function, const std::vector<std::string>& params)
{
    std::string r = "{\"function\":\"" + function + "\",\"params\":[";
    for (size_t i = 0; i < params.size(); ++i)
        r += (i ? "," : "") + Quote(params[i]);
    return r + "]}";
}

// The standard output of a shell command.
inline std::string RunCommand(const std::string& command)
{
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return out;
    std::array<char, 512> buf;
    for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), pipe.get())) > 0;)
        out.append(buf.data(), n);
    return out;
}

// Bytes as a page receives them from the host: Base64 on one line, by OpenSSL's encoder.
inline std::string Base64(const std::vector<std::uint8_t>& data)
{
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                            static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}
