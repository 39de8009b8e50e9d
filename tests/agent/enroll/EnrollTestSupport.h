// What the enrollment tests share: a fresh profile and temporary folder per test, BSTR owners,
// running openssl, and requests taken apart.
#pragma once

#include "platform/crypt/WinCrypt.h"
#include "platform/oleaut/OleAuto.h"
#include "tests/support/DerElements.h"
#include "tests/support/FileContents.h"
#include "tests/support/ScopedSetting.h"
#include "tests/support/TempDir.h"

#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <set>
#include <string>
#include <vector>

// Sole owner of one BSTR. Copying is deleted because two owners would free the same string. The
// address-of operator lends out p for a call to fill and frees nothing first, so use a fresh
// object for each such call.
struct Bstr {
    BSTR p = nullptr;
    Bstr() = default;
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    ~Bstr() { SysFreeString(p); }
    BSTR* operator&() { return &p; }
    // A null BSTR reads as empty text; the test is needed because a string can't be built from a
    // null pointer. Reading stops at the first zero character.
    std::u16string Text() const { return p != nullptr ? std::u16string(p) : std::u16string(); }
    // Keeps just the low byte of each UTF-16 unit, so it suits only text known to be ASCII.
    std::string Ascii() const
    {
        std::string s;
        for (char16_t c : Text())
            s += static_cast<char>(c);
        return s;
    }
};

// A profile (key containers, stores, registry) and a temporary folder of the test's own.
class EnrollProfile {
public:
    EnrollProfile() : m_home(m_dir.Path().c_str()), m_tmp(TmpPath().c_str())
    {
        std::filesystem::create_directories(TmpPath());
    }
    std::string Dir() const { return m_dir.Path(); }
    std::string TmpPath() const { return m_dir.Path() + "/tmp/"; }

private:
    // Must stay the first member: both settings below are built from its path, and reverse
    // destruction ends them before the folder object goes.
    TempDir m_dir;
    struct Home {
        explicit Home(const char* path) : s("ZELVANE_HOME", path) {}
        ScopedSetting s;
    } m_home;
    struct Tmp {
        explicit Tmp(const char* path) : s("TMPDIR", path) {}
        ScopedSetting s;
    } m_tmp;
};

// Runs a shell command line (arguments the test made itself); its output and exit status.
inline std::string RunCommand(const std::string& command, int* pStatus)
{
    std::string out;
    // The redirection binds to the last command only: with "a; b", the error output of a isn't
    // captured.
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        *pStatus = -1;
        return out;
    }
    char buffer[4096];
    size_t n;
    // Reads to end of output before pclose, so the child can't block on a full pipe while being
    // waited for. The status is the raw wait status, where exit code 1 shows as 256 on Linux.
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, n);
    *pStatus = pclose(p);
    return out;
}

// The key containers of a provider.
inline std::set<std::string> Containers(LPCWSTR lpwszProvider)
{
    std::set<std::string> names;
    HCRYPTPROV hProv = 0;
    // The verify context opens no key container of its own. A provider that can't be acquired
    // gives an empty set, just like one without containers.
    if (!CryptAcquireContextW(&hProv, nullptr, lpwszProvider, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
        return names;
    DWORD dwFlags = CRYPT_FIRST;
    for (;;) {
        char name[1024];
        // Reset on each round, because the call overwrites it with the length of the name
        // returned.
        DWORD cb = sizeof name;
        if (!CryptGetProvParam(hProv, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &cb,
                               dwFlags))
            break;
        names.insert(name);
        // CRYPT_FIRST restarts the enumeration, so only the first call may carry it.
        dwFlags = 0;
    }
    CryptReleaseContext(hProv, 0);
    return names;
}

// A request text (Base64 in lines of 64) as DER.
inline std::vector<unsigned char> RequestDer(const std::string& base64)
{
    std::string compact;
    for (char c : base64)
        if (c != '\r' && c != '\n') compact += c;
    std::vector<unsigned char> der(compact.size());
    int n = EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char*>(compact.data()),
                            static_cast<int>(compact.size()));
    if (n < 0) return {};
    size_t pad = 0;
    // EVP_DecodeBlock counts padding as decoded zero bytes, so these are cut off: "TQ==" gives n =
    // 3 and pad = 2, leaving one byte.
    while (!compact.empty() && compact[compact.size() - 1 - pad] == '=')
        ++pad;
    der.resize(static_cast<size_t>(n) - pad);
    return der;
}

inline std::string Pem(const std::string& base64)
{
    std::string body;
    for (char c : base64)
        if (c != '\r') body += c;
    return "-----BEGIN CERTIFICATE REQUEST-----\n" + body + "\n-----END CERTIFICATE REQUEST-----\n";
}

// The three parts of a CertificationRequest.
struct RequestParts {
    Tlv info, algorithm, signature;
    bool ok = false;
};
// Checks only the element counts, one outer element with three children, and not their tags. On a
// mismatch ok stays false and the parts stay unset, so test ok first.
inline RequestParts SplitRequest(const std::vector<unsigned char>& der)
{
    RequestParts parts;
    std::vector<Tlv> outer = Children(der.data(), static_cast<long>(der.size()));
    if (outer.size() != 1) return parts;
    std::vector<Tlv> inner = Children(outer[0]);
    if (inner.size() != 3) return parts;
    parts.info = inner[0];
    parts.algorithm = inner[1];
    parts.signature = inner[2];
    parts.ok = true;
    return parts;
}
