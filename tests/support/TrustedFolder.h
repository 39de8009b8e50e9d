// A fresh folder on a path that passes the module trust rule: it and every folder above it are
// owned by root and writable by nobody else. A test then makes one thing about a module file
// or folder below it untrusted, and sees exactly that refused.
//
// Needs root (to own the folder and to hand files to other users). The build tree is tried
// first; when that lies below a shared folder such as /tmp, a folder under /run is used.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

class TrustedFolder {
public:
    TrustedFolder()
    {
        if (geteuid() != 0) return;
        const char* build = std::getenv("ZELVANE_BINARY_DIR");
        for (std::string base : {std::string(build != nullptr ? build : ""), std::string("/run")}) {
            if (base.empty()) continue;
            std::string tmpl = base + "/zelvane-trust-XXXXXX";
            if (mkdtemp(tmpl.data()) == nullptr) continue;
            chmod(tmpl.c_str(), 0755);
            if (ChainIsTrusted(tmpl)) {
                m_path = tmpl;
                return;
            }
            std::error_code ec;
            std::filesystem::remove_all(tmpl, ec);
        }
    }
    ~TrustedFolder()
    {
        std::error_code ec;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
    }
    TrustedFolder(const TrustedFolder&) = delete;
    TrustedFolder& operator=(const TrustedFolder&) = delete;

    bool Valid() const { return !m_path.empty(); }
    const std::string& Path() const { return m_path; }

    // The user id of "nobody", the owner that no package would give a module.
    static uid_t Nobody()
    {
        const passwd* pw = getpwnam("nobody");
        return pw != nullptr ? pw->pw_uid : 65534;
    }

private:
    // Checked here without the code under test: each folder above the path as written (where
    // links may lie) and above its real form.
    static bool ChainIsTrusted(const std::string& path)
    {
        std::error_code ec;
        std::filesystem::path real = std::filesystem::canonical(path, ec);
        if (ec) return false;
        return FoldersTrusted(std::filesystem::absolute(path).lexically_normal()) &&
               FoldersTrusted(real);
    }

    static bool FoldersTrusted(std::filesystem::path p)
    {
        for (;;) {
            struct stat st {};
            if (stat(p.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 022) != 0)
                return false;
            if (p == p.root_path()) return true;
            p = p.parent_path();
        }
    }

    std::string m_path;
};
