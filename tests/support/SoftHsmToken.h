// A SoftHSM2 token of its own for one test: token folder and configuration in the build tree,
// the token initialised with softhsm2-util, objects planted with pkcs11-tool.
#pragma once

#include "tests/support/RunQuietly.h"

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

// Debian's path of the module, a link into the multiarch folder; both folders are root's.
inline constexpr char kSoftHsmFolder[] = "/usr/lib/softhsm";
inline constexpr char kSoftHsmModule[] = "/usr/lib/softhsm/libsofthsm2.so";
inline constexpr char16_t kSoftHsmModuleW[] = u"/usr/lib/softhsm/libsofthsm2.so";
// Distinct enough that a trace holding it would be seen.
inline constexpr char kUserPin[] = "pin-Zv7q9341";

inline constexpr size_t kMaxPlantedObject = 5000;

class SoftHsmToken {
public:
    // nTokens initialised tokens (labels "zelvane", "zelvane-2", ...), the objects going to the
    // first; SoftHSM adds a free slot with a blank token after them, so 0 leaves only that.
    explicit SoftHsmToken(int nTokens = 1)
    {
        const char* build = std::getenv("ZELVANE_BINARY_DIR");
        std::string tmpl = std::string(build != nullptr ? build : "/tmp") + "/softhsm-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) return;
        m_dir = tmpl;
        std::filesystem::create_directory(m_dir + "/tokens");
        std::string conf = m_dir + "/softhsm2.conf";
        std::ofstream(conf) << "directories.tokendir = " << m_dir << "/tokens\n"
                            << "objectstore.backend = file\nlog.level = ERROR\n";
        setenv("SOFTHSM2_CONF", conf.c_str(), 1);
        m_ready = true;
        for (int i = 0; i < nTokens && m_ready; ++i)
            m_ready =
                RunQuietly({"softhsm2-util", "--init-token", "--free", "--label",
                            i == 0 ? std::string("zelvane") : "zelvane-" + std::to_string(i + 1),
                            "--pin", kUserPin, "--so-pin", "87654321"});
    }
    ~SoftHsmToken()
    {
        unsetenv("SOFTHSM2_CONF");
        std::error_code ec;
        if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ec);
    }
    SoftHsmToken(const SoftHsmToken&) = delete;
    SoftHsmToken& operator=(const SoftHsmToken&) = delete;

    bool Ready() const { return m_ready; }

    // Writes one data object through pkcs11-tool, as the seal maker stores a seal record.
    bool PlantDataObject(const std::vector<std::uint8_t>& value,
                         const std::string& label = "Label0000",
                         const std::string& application = "ZODA", bool bPrivate = true)
    {
        // pkcs11-tool cuts what it writes at 5000 bytes without a word.
        if (value.size() > kMaxPlantedObject) return false;
        std::string file = m_dir + "/object-" + std::to_string(m_planted++);
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(value.data()),
                   static_cast<std::streamsize>(value.size()));
        std::vector<std::string> args = {"pkcs11-tool",
                                         "--module",
                                         kSoftHsmModule,
                                         "--token-label",
                                         "zelvane",
                                         "--login",
                                         "--pin",
                                         kUserPin,
                                         "--write-object",
                                         file,
                                         "--type",
                                         "data",
                                         "--label",
                                         label,
                                         "--application-label",
                                         application};
        if (bPrivate) args.emplace_back("--private");
        return RunQuietly(args);
    }

    // Writes a DER certificate onto the first token through pkcs11-tool.
    bool PlantCertificate(const std::vector<std::uint8_t>& der, const std::string& label)
    {
        std::string file = m_dir + "/cert-" + std::to_string(m_planted++);
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(der.data()),
                   static_cast<std::streamsize>(der.size()));
        return RunQuietly({"pkcs11-tool", "--module", kSoftHsmModule, "--token-label", "zelvane",
                           "--login", "--pin", kUserPin, "--write-object", file, "--type", "cert",
                           "--label", label});
    }

    // The data objects on the first token as pkcs11-tool lists them after a login:
    // "label/application" per object, in its order.
    std::vector<std::string> ListDataObjects() const
    {
        std::string out = RunCapturingOutput({"pkcs11-tool", "--module", kSoftHsmModule,
                                              "--token-label", "zelvane", "--login", "--pin",
                                              kUserPin, "--list-objects", "--type", "data"});
        std::vector<std::string> objects;
        std::string label;
        size_t pos = 0;
        while (pos < out.size()) {
            size_t end = out.find('\n', pos);
            if (end == std::string::npos) end = out.size();
            std::string line = out.substr(pos, end - pos);
            pos = end + 1;
            auto quoted = [&line]() {
                size_t a = line.find('\'');
                size_t b = line.rfind('\'');
                return a != std::string::npos && b > a ? line.substr(a + 1, b - a - 1)
                                                       : std::string();
            };
            if (line.find("  label:") == 0) label = quoted();
            if (line.find("  application:") == 0) objects.push_back(label + "/" + quoted());
        }
        return objects;
    }

    // The value of the first data object with the label, read by pkcs11-tool.
    std::vector<std::uint8_t> ReadDataObject(const std::string& label) const
    {
        std::string file = m_dir + "/read-" + label;
        std::vector<std::uint8_t> value;
        if (!RunQuietly({"pkcs11-tool", "--module", kSoftHsmModule, "--token-label", "zelvane",
                         "--login", "--pin", kUserPin, "--read-object", "--type", "data", "--label",
                         label, "--output-file", file}))
            return value;
        std::ifstream in(file, std::ios::binary);
        value.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return value;
    }

private:
    std::string m_dir;
    bool m_ready = false;
    int m_planted = 0;
};
