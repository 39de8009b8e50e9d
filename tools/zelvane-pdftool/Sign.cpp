// zelvane-pdftool sign IN OUT: copies IN to a new file in OUT's folder and signs that copy (the
// writer puts a signed copy in its place, as it does with any document) with a certificate of a
// PKCS#12 file (--pfx), an SM2 soft-certificate file (--sm2) or the user's store (--subject),
// through the signing functions a viewer window uses: invisibly, with a signer text, a seal image
// (from a file or a key's seal records), into a named field, or across pages; and only a signed
// copy takes the name OUT, which must not exist. An interrupted run leaves no OUT. The password
// and the key's PIN come from the environment or the terminal, never from the command line, where
// other users of the machine could read them.
#include "tools/zelvane-pdftool/Sign.h"

#include "pdf/base/FileBeside.h"
#include "pdf/base/StrUtil.h"
#include "pdf/engine/DisplayModel.h"
#include "pdf/signing/CertUtils.h"
#include "pdf/signing/CrossPageSeal.h"
#include "pdf/signing/HttpTransfer.h"
#include "pdf/signing/PluginCallbackTable.h"
#include "pdf/signing/SealImage.h"
#include "pdf/signing/SealModule.h"
#include "pdf/signing/SignDocument.h"
#include "pdf/signing/SignPdf.h"
#include "pdf/signing/TimeStampClient.h"
#include "platform/core/StringConv.h"
#include "platform/ui/Automation.h"
#include "platform/ui/GdiPlus.h"
#include "sdk/access/PKCS11Kernel.h"
#include "sdk/access/SealDataOperation.h"
#include "sdk/codec/Base64Utility.h"
#include "tools/common/AskHidden.h"
#include "tools/zelvane-pdftool/OpenPdf.h"
#include "tools/zelvane-pdftool/Usage.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <fcntl.h>
#include <memory>
#include <openssl/crypto.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr mode_t kNewFileMode = 0644;

struct CrossPageName {
    const char* name;
    pdfsign::CrossPageLayout layout;
    int kind; // the appearance the strips are drawn with
};
constexpr CrossPageName kCrossPageNames[] = {
    {"right", pdfsign::CrossPageLayout::Right, pdfsign::kAppearanceCrossRight},
    {"leftright", pdfsign::CrossPageLayout::LeftRight, pdfsign::kAppearanceCrossPairs},
    {"left", pdfsign::CrossPageLayout::Left, pdfsign::kAppearanceCrossLeft},
    {"topbottom", pdfsign::CrossPageLayout::TopBottom, pdfsign::kAppearanceCrossVertical},
};

struct SignOptions {
    const char* in = nullptr;
    const char* out = nullptr;
    int page = 1;
    bool hasRect = false;
    float rect[4] = {};
    const char* image = nullptr;
    const char* field = nullptr;
    const char* pfx = nullptr;
    const char* sm2 = nullptr;
    const char* subject = nullptr;
    int hashNID = HASH_NID_SHA256;
    int policy = 0;
    bool attached = false;
    const char* reason = nullptr;
    const char* location = nullptr;
    const char* contact = nullptr;
    const char* tsa = nullptr;  // the control's time-stamp server: signing as inside it
    long connectTimeoutMs = -1; // negative: the default
    const char* text = nullptr;
    const char* text2 = nullptr;
    bool hasCenter = false;
    float center[2] = {};
    const CrossPageName* crossPage = nullptr;
    int firstPage = 1;
    int lastPage = 0; // 0: the last page of the document
    float shares[2] = {};
    float offset = 0;
    bool duplex = false;
    const char* sealModules = nullptr; // "default": the setting's or the built-in list
    int seal = 1;
};

bool ReadFile(const char* path, std::vector<unsigned char>* bytes)
{
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return false;
    unsigned char block[64 * 1024];
    for (size_t n; (n = std::fread(block, 1, sizeof block, f)) > 0;)
        bytes->insert(bytes->end(), block, block + n);
    bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

// The copy being signed, for the signal handlers: its path, once it is complete, and whether it
// still waits for its name.
char g_pendingPath[PATH_MAX];
volatile sig_atomic_t g_pendingExists = 0;
// Signing never changes the copy in place either: the signed copy of it is made beside it under
// this name (the first the writer tries), and goes with it.
char g_signedPath[PATH_MAX + 32];

// SIGINT, SIGTERM, SIGHUP: the copy goes, then the signal ends the process as it would have.
extern "C" void RemovePendingAndDie(int sig)
{
    if (g_pendingExists != 0) {
        unlink(g_signedPath);
        unlink(g_pendingPath);
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

void HandleTerminationSignals()
{
    struct sigaction action {};
    action.sa_handler = RemovePendingAndDie;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        // A signal the caller ignores (nohup) stays ignored.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            sigaction(sig, &action, nullptr);
    }
    // Beyond the file size limit a write fails with EFBIG, so the failure path runs and removes
    // the copy, instead of the process ending halfway through the signed update.
    signal(SIGXFSZ, SIG_IGN);
}

// The hidden copies are named ".<OUT>.signing-<pid>-<six letters or digits>", and the signed
// document the writer puts in the copy's place takes that name with ".part<pid>-<n>" after it.
constexpr char kPendingMark[] = ".signing-";

// The process a hidden copy (or the writer's file beside it) is named for; 0 for another name.
long PendingWriterOf(const char* name)
{
    if (name[0] != '.') return 0;
    for (const char* mark = std::strstr(name + 1, kPendingMark); mark != nullptr;
         mark = std::strstr(mark + 1, kPendingMark)) {
        const char* digits = mark + sizeof kPendingMark - 1;
        char* end = nullptr;
        const long pid = std::strtol(digits, &end, 10);
        if (end == digits || *end != '-' || pid <= 0) continue;
        const char* random = end + 1;
        size_t n = 0;
        while (n < 6 && std::isalnum(static_cast<unsigned char>(random[n])) != 0)
            n++;
        if (n == 6 && (random[6] == 0 || std::strncmp(random + 6, ".part", 5) == 0)) return pid;
    }
    return 0;
}

// The signed copy of IN: made under a hidden name in OUT's folder, with OUT's mode, and given
// the name OUT only when signing succeeded. OUT must not exist, and is never replaced. Until
// then, every way out (failure, SIGINT, SIGTERM, SIGHUP) removes the copy; after SIGKILL only
// the hidden copy is left. A file IN is signed where it lies, the signed document written over
// the hidden file, which holds only the name and mode till then; anything else (a pipe) is
// copied into the hidden file first and signed there.
class PendingOutput {
public:
    ~PendingOutput()
    {
        if (g_pendingExists != 0) {
            unlink(g_pendingPath);
            g_pendingExists = 0;
        }
    }

    bool Create(const char* in, const char* out)
    {
        struct stat st {};
        const int found = lstat(out, &st) == 0 ? EEXIST : errno;
        if (found != ENOENT) {
            std::fprintf(stderr, "zelvane-pdftool: cannot create %s: %s\n", out,
                         std::strerror(found));
            return false;
        }
        const char* slash = std::strrchr(out, '/');
        const std::string folder = slash != nullptr ? std::string(out, slash + 1) : std::string();
        // Long names are cut so that the hidden name still fits a folder entry.
        const std::string name = std::string(slash != nullptr ? slash + 1 : out).substr(0, 200);
        // Named for this process, so that the next signing in the folder can tell a copy that a
        // SIGKILL left from one another signing is still writing.
        std::string pattern =
            folder + "." + name + kPendingMark + std::to_string(getpid()) + "-XXXXXX";
        RemoveAbandonedFiles(folder.empty() ? "." : folder, PendingWriterOf);
        if (pattern.size() >= sizeof g_pendingPath) {
            std::fprintf(stderr, "zelvane-pdftool: cannot create %s: %s\n", out,
                         std::strerror(ENAMETOOLONG));
            return false;
        }
        int src = open(in, O_RDONLY | O_CLOEXEC);
        if (src < 0) {
            std::fprintf(stderr, "zelvane-pdftool: cannot open %s: %s\n", in, std::strerror(errno));
            return false;
        }
        // Blocked while the name is made and recorded: a signal in between would miss it.
        sigset_t termination, previous;
        sigemptyset(&termination);
        for (int sig : {SIGINT, SIGTERM, SIGHUP})
            sigaddset(&termination, sig);
        sigprocmask(SIG_BLOCK, &termination, &previous);
        int dst = mkostemp(pattern.data(), O_CLOEXEC);
        if (dst >= 0) {
            std::memcpy(g_pendingPath, pattern.c_str(), pattern.size() + 1);
            const std::string signedCopy = FileBeside::NameFor(pattern, 0);
            std::snprintf(g_signedPath, sizeof g_signedPath, "%s", signedCopy.c_str());
            g_pendingExists = 1;
        }
        const int createError = errno;
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        if (dst < 0) {
            std::fprintf(stderr, "zelvane-pdftool: cannot create a file beside %s: %s\n", out,
                         std::strerror(createError));
            close(src);
            return false;
        }
        // The mode a new OUT would have had.
        const mode_t mask = umask(0);
        umask(mask);
        struct stat source {};
        m_copied = fstat(src, &source) != 0 || !S_ISREG(source.st_mode);
        bool ok =
            fchmod(dst, kNewFileMode & ~mask) == 0 && (!m_copied || CopyFileContent(src, dst) == 0);
        ok = close(dst) == 0 && ok;
        close(src);
        if (!ok) std::fprintf(stderr, "zelvane-pdftool: cannot copy %s beside %s\n", in, out);
        return ok;
    }

    const char* Path() const { return g_pendingPath; }
    // Whether IN's bytes were copied into the hidden file, to be signed there.
    bool Copied() const { return m_copied; }

    // The copy becomes OUT, unless OUT appeared meanwhile.
    bool Commit(const char* out)
    {
        int rc = renameat2(AT_FDCWD, g_pendingPath, AT_FDCWD, out, RENAME_NOREPLACE);
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without the flag: a new link fails just as well on an existing OUT.
            rc = link(g_pendingPath, out);
            if (rc == 0) unlink(g_pendingPath);
        }
        if (rc != 0) {
            std::fprintf(stderr, "zelvane-pdftool: cannot create %s: %s\n", out,
                         std::strerror(errno));
            return false;
        }
        g_pendingExists = 0;
        return true;
    }

private:
    bool m_copied = false;
};

// The password of the key file, wide (freed by the caller after wiping); null when none was
// given and no terminal can ask for it.
WCHAR* KeyPassword(const char* file)
{
    if (const char* fromEnv = std::getenv(kPfxPasswordVariable))
        return str::ToWide(fromEnv, CP_UTF8);
    std::string prompt = std::string("Password for ") + file + ": ";
    std::string answer;
    WCHAR* pwd = AskHidden(prompt.c_str(), answer) ? str::ToWide(answer.c_str(), CP_UTF8) : nullptr;
    OPENSSL_cleanse(answer.data(), answer.size());
    return pwd;
}

void WipeFreeWide(WCHAR* s)
{
    if (s != nullptr) OPENSSL_cleanse(s, str::Len(s) * sizeof(WCHAR));
    free(s);
}

// An SM2 file certificate as the plug-in and the control read it, Base64 text, or its DER (which
// begins with a SEQUENCE): the DER, in place; false for text that is no Base64.
bool SM2FileCertDer(std::vector<unsigned char>& bytes)
{
    if (bytes.empty() || bytes[0] == 0x30) return true;
    BYTE* der = nullptr;
    int cb = 0;
    const bool ok =
        Base64Utility::Base64DecodeEx(&der, &cb, reinterpret_cast<const char*>(bytes.data()),
                                      static_cast<int>(bytes.size())) == VELM_OK &&
        der != nullptr && cb > 0;
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (ok) bytes.assign(der, der + cb);
    if (der != nullptr) OPENSSL_cleanse(der, static_cast<size_t>(cb));
    delete[] der;
    return ok;
}

// Why the store gave no certificate for --subject, in the words a person acts on.
std::string SubjectFailure(const char* subject, ErrorCode rc)
{
    const std::string quoted = std::string("\"") + subject + "\"";
    if (rc == VELM_E_NO_CERT_IN_STORE)
        return "no certificate of the store matches " + quoted +
               " (one for digital signatures, valid now, with its key)";
    if (rc == VELM_E_USER_CANCELED) {
        if (IsHeadless())
            return "several certificates match " + quoted +
                   " and without a display none can be chosen: name one exactly, or answer the "
                   "selection with ZELVANE_UI_SCRIPT (for instance 101:row=0,press=ok)";
        return "several certificates match " + quoted + " and the choice was cancelled";
    }
    return "the certificates matching " + quoted + " cannot be offered";
}

// Why a key file gave no certificate.
std::string KeyFileFailure(const char* file, bool pfx, ErrorCode rc)
{
    const std::string name(file);
    if (rc == HRESULT_FROM_WIN32(ERROR_INVALID_PASSWORD) ||
        rc == VELM_E_SM2_FILE_CERT_DECRYPT_FAILED)
        return "wrong password for " + name;
    if (rc == VELM_E_NO_CERT_IN_STORE)
        return name + " holds no certificate for digital signatures, valid now, with its key";
    return name + (pfx ? " is no PKCS#12 file this program can read"
                       : " is no SM2 file certificate this program can read");
}

// The signer's certificate with its key; on failure the cause in words goes to *why.
ErrorCode LoadSignerHandle(const SignOptions& o, CertHandle** handle, std::string* why)
{
    *handle = nullptr;
    if (o.subject != nullptr) {
        WCHAR* subject = str::ToWide(o.subject, CP_UTF8);
        // No owner: the selection is a top-level window of its own.
        ErrorCode rc = SelectSignCert(nullptr, subject, nullptr, nullptr, nullptr, nullptr, handle);
        free(subject);
        if (rc != VELM_OK) *why = SubjectFailure(o.subject, rc);
        return rc;
    }
    const char* file = o.pfx != nullptr ? o.pfx : o.sm2;
    std::vector<unsigned char> bytes;
    if (!ReadFile(file, &bytes)) {
        *why = std::string("cannot read ") + file + ": " + std::strerror(errno);
        return E_INVALIDARG;
    }
    if (o.sm2 != nullptr && !SM2FileCertDer(bytes)) {
        *why = std::string(file) + " is neither DER nor Base64";
        return E_INVALIDARG;
    }
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(bytes.size()), bytes.data()};
    WCHAR* pwd = KeyPassword(file);
    if (pwd == nullptr) {
        OPENSSL_cleanse(bytes.data(), bytes.size());
        *why = std::string("no password for ") + file + ": set " + kPfxPasswordVariable +
               " or run on a terminal";
        return E_INVALIDARG;
    }
    auto* h = new CertHandle;
    ErrorCode rc;
    if (o.pfx != nullptr) {
        PCCERT_CONTEXT cert = nullptr;
        rc = CreateCertContextFromPFX(&blob, pwd, &cert);
        if (rc == VELM_OK) AssignToCertHandle(h, cert);
    } else {
        SM2SoftCert* soft = nullptr;
        rc = CreateSM2SoftCertFromSM2(&blob, pwd, &soft);
        if (rc == VELM_OK) AssignToCertHandle(h, soft);
    }
    WipeFreeWide(pwd);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (rc != VELM_OK) {
        CleanupCertHandle(h);
        delete h;
        *why = KeyFileFailure(file, o.pfx != nullptr, rc);
        return rc;
    }
    *handle = h;
    return VELM_OK;
}

int HashNID(const char* name)
{
    struct {
        const char* name;
        int nid;
    } const hashes[] = {{"sha1", HASH_NID_SHA1},     {"sha256", HASH_NID_SHA256},
                        {"sha384", HASH_NID_SHA384}, {"sha512", HASH_NID_SHA512},
                        {"sm3", HASH_NID_SM3},       {"md5", HASH_NID_MD5}};
    for (const auto& h : hashes)
        if (std::strcmp(name, h.name) == 0) return h.nid;
    return 0;
}

bool ParseOptions(int argc, char** argv, SignOptions* o)
{
    if (argc < 4) return false;
    o->in = argv[2];
    o->out = argv[3];
    for (int i = 4; i < argc; ++i) {
        std::string opt = argv[i];
        if (opt == "--attached" || opt == "--duplex") {
            (opt == "--attached" ? o->attached : o->duplex) = true;
            continue;
        }
        if (i + 1 >= argc) return false;
        const char* v = argv[++i];
        if (opt == "--page") {
            o->page = std::atoi(v);
        } else if (opt == "--rect") {
            o->hasRect = std::sscanf(v, "%f,%f,%f,%f", &o->rect[0], &o->rect[1], &o->rect[2],
                                     &o->rect[3]) == 4 &&
                         o->rect[2] > 0 && o->rect[3] > 0;
            if (!o->hasRect) return false;
        } else if (opt == "--image") {
            o->image = v;
        } else if (opt == "--field") {
            o->field = v;
        } else if (opt == "--pfx") {
            o->pfx = v;
        } else if (opt == "--sm2") {
            o->sm2 = v;
        } else if (opt == "--subject") {
            o->subject = v;
        } else if (opt == "--hash") {
            o->hashNID = HashNID(v);
            if (o->hashNID == 0) return false;
        } else if (opt == "--policy") {
            o->policy = std::atoi(v);
        } else if (opt == "--reason") {
            o->reason = v;
        } else if (opt == "--location") {
            o->location = v;
        } else if (opt == "--contact") {
            o->contact = v;
        } else if (opt == "--tsa") {
            o->tsa = v;
        } else if (opt == "--text") {
            o->text = v;
        } else if (opt == "--text2") {
            o->text2 = v;
        } else if (opt == "--center") {
            o->hasCenter = std::sscanf(v, "%f,%f", &o->center[0], &o->center[1]) == 2;
            if (!o->hasCenter) return false;
        } else if (opt == "--cross-page") {
            for (const CrossPageName& c : kCrossPageNames)
                if (std::strcmp(v, c.name) == 0) o->crossPage = &c;
            if (o->crossPage == nullptr) return false;
        } else if (opt == "--pages") {
            if (std::sscanf(v, "%d-%d", &o->firstPage, &o->lastPage) != 2) return false;
        } else if (opt == "--shares") {
            if (std::sscanf(v, "%f,%f", &o->shares[0], &o->shares[1]) != 2) return false;
        } else if (opt == "--offset") {
            o->offset = std::strtof(v, nullptr);
        } else if (opt == "--seal-from-token") {
            o->sealModules = v;
        } else if (opt == "--seal") {
            o->seal = std::atoi(v);
            if (o->seal < 1) return false;
        } else if (opt == "--connect-timeout") {
            char* end = nullptr;
            o->connectTimeoutMs = std::strtol(v, &end, 10);
            if (end == v || *end != 0) return false;
        } else {
            return false;
        }
    }
    int sources = (o->pfx != nullptr) + (o->sm2 != nullptr) + (o->subject != nullptr);
    bool hasSeal = o->image != nullptr || o->sealModules != nullptr;
    if (sources != 1 || (o->image != nullptr && o->sealModules != nullptr)) return false;
    if (o->text2 != nullptr && o->text == nullptr) return false;
    if (o->text != nullptr && (hasSeal || o->crossPage != nullptr)) return false;
    if (o->crossPage != nullptr) return hasSeal && o->field == nullptr;
    if (o->field != nullptr) return true;
    if (o->text != nullptr) return o->hasRect;
    return !hasSeal || o->hasRect || o->hasCenter;
}

// GDI+ for the time of a signing: signer texts are drawn into PNGs through it.
class GdiPlusSession {
public:
    GdiPlusSession()
    {
        Gdiplus::GdiplusStartupInput in;
        m_ok = Gdiplus::GdiplusStartup(&m_token, &in, nullptr) == Gdiplus::Ok;
    }
    ~GdiPlusSession()
    {
        if (m_ok) Gdiplus::GdiplusShutdown(m_token);
    }
    GdiPlusSession(const GdiPlusSession&) = delete;
    GdiPlusSession& operator=(const GdiPlusSession&) = delete;

private:
    ULONG_PTR m_token = 0;
    bool m_ok = false;
};

// The window the signing functions work on: the output file loaded into a display model. The
// password of an encrypted file comes as the other commands take it.
struct ToolWindow {
    WindowInfo win{nullptr}; // owns the path and the display model

    explicit ToolWindow(const char* path)
    {
        win.loadedFilePath = str::ToWide(path, CP_UTF8);
        TerminalPasswordUI password;
        // Signing reads a few objects, then copies the file in one pass that digests it: read
        // whole first, a file would be read twice.
        BaseEngine* engine =
            win.loadedFilePath
                ? PdfEngine::CreateFromFile(win.loadedFilePath, &password, FileReading::InPlace)
                : nullptr;
        if (engine == nullptr) return;
        win.dm = new DisplayModel(engine, kEngineTypePdf, nullptr);
    }
    PdfEngineImpl* Engine() const { return pdfsign::WindowPdfEngine(&win); }
};

// Why the key's seals could not be read; for a PIN the key refused, what the token tells of the
// tries left (PKCS#11 gives no count, only its flags).
std::string SealReadFailure(ErrorCode rc, DWORD hModuleHandle)
{
    if (rc == VELM_E_SEAL_NOT_EXIST) return "no seal on the key";
    if (rc != OwnErrorCode(IDS_P11_PIN_INCORRECT) && rc != OwnErrorCode(IDS_P11_PIN_LOCKED))
        return "the key's seals cannot be read";
    CK_TOKEN_INFO token{};
    const Pkcs11ResourceItem* item = GetItemFromModuleHandle(hModuleHandle);
    const bool known = item != nullptr && item->CkFunctionList != nullptr &&
                       !item->CkSlotList.empty() &&
                       item->CkFunctionList->C_GetTokenInfo(item->CkSlotList[0], &token) == CKR_OK;
    if (rc == OwnErrorCode(IDS_P11_PIN_LOCKED) ||
        (known && (token.flags & CKF_USER_PIN_LOCKED) != 0))
        return "the key's PIN is locked";
    if (known && (token.flags & CKF_USER_PIN_FINAL_TRY) != 0)
        return "PIN incorrect: one try left before the key locks it";
    if (known && (token.flags & CKF_USER_PIN_COUNT_LOW) != 0)
        return "PIN incorrect: few tries left before the key locks it";
    return "PIN incorrect (the key does not tell how many tries are left)";
}

// The seal image of the one key seen through the modules: record n of its seals, read with the
// PIN from the environment or the terminal.
ErrorCode SealFromToken(const SignOptions& o, std::vector<unsigned char>* image,
                        std::string* message)
{
    std::u16string list = std::strcmp(o.sealModules, "default") == 0
                              ? pdfsign::DefaultPkcs11ModuleList()
                              : Utf8ToUtf16String(o.sealModules);
    ModuleInfoSet modules;
    UINT index = 0;
    ErrorCode rc = pdfsign::GetAvailableModule(list.c_str(), modules, &index);
    if (rc != VELM_OK) {
        *message = "no single key through the modules";
        return rc;
    }
    std::string pin;
    if (const char* fromEnv = std::getenv(kTokenPinVariable)) {
        pin = fromEnv;
    } else if (!AskHidden("PIN of the seal key: ", pin)) {
        CleanupModuleInfoSet(modules);
        *message = "no PIN";
        return E_INVALIDARG;
    }
    SealInfo seals[MAX_SEAL_INFO_COUNT];
    UINT count = 0;
    rc = GetAllSealInfo(seals, pin.c_str(), modules[index].hModuleHandle, nullptr, &count);
    OPENSSL_cleanse(pin.data(), pin.size());
    if (rc != VELM_OK) *message = SealReadFailure(rc, modules[index].hModuleHandle);
    CleanupModuleInfoSet(modules);
    if (rc != VELM_OK) return rc;
    if (static_cast<UINT>(o.seal) > count) {
        *message = "the key holds " + std::to_string(count) + " seals";
        rc = E_INVALIDARG;
    } else {
        const SealInfo& seal = seals[o.seal - 1];
        image->assign(seal.lpImageData.get(), seal.lpImageData.get() + seal.dwImageLength);
    }
    for (SealInfo& seal : seals)
        CleanupSealInfo(&seal);
    return rc;
}

ErrorCode LoadSeal(const SignOptions& o, const WindowInfo* win, pdfsign::ScopedSealImage* seal,
                   std::string* message)
{
    std::vector<unsigned char> bytes;
    if (o.sealModules != nullptr) {
        ErrorCode rc = SealFromToken(o, &bytes, message);
        if (rc != VELM_OK) return rc;
    } else if (!ReadFile(o.image, &bytes)) {
        *message = std::string("cannot read the image ") + o.image;
        return E_INVALIDARG;
    }
    ErrorCode rc =
        pdfsign::LoadImage(win, bytes.data(), static_cast<UINT>(bytes.size()), seal->Put());
    if (rc != VELM_OK) *message = "not an image the document can show";
    return rc;
}

ErrorCode SignCrossPage(const SignOptions& o, const WindowInfo* win, PdfEngineImpl* engine,
                        fz_image* image, const pdfsign::SignInfoTexts* info, PKCS7Signer* signer,
                        std::string* message)
{
    // The page range as the control takes it: the last page by default and when out of range.
    const int count = engine->PageCount();
    const int first = std::max(o.firstPage, 1);
    const int last = o.lastPage < 1 || o.lastPage > count ? count : o.lastPage;
    for (float share : o.shares) {
        if (share < 0 || share >= 1) {
            *message = "a share must lie in 0 to below 1";
            return E_INVALIDARG;
        }
    }
    if (first > last || first > count) {
        *message = "no such page range";
        return E_INVALIDARG;
    }
    pdfsign::SigPosList positions;
    ErrorCode rc = pdfsign::CalculateCrossPageSealPos(
        win, &positions, o.crossPage->layout, image, first, last, o.shares[0], o.shares[1],
        o.offset, o.duplex, pdfsign::ClockSeededRandom());
    if (rc != VELM_OK) {
        *message = "the strips do not fit the pages";
        return rc;
    }
    return pdfsign::SignPDF_ImageAppearance(win, o.crossPage->kind, &positions, image, 1, nullptr,
                                            nullptr, 1.0f, info, signer);
}

ErrorCode SignWindow(const SignOptions& o, const ToolWindow& window,
                     const pdfsign::SignInfoTexts* info, PKCS7Signer* signer, std::string* message)
{
    const WindowInfo* win = &window.win;
    PdfEngineImpl* engine = window.Engine();
    if (engine == nullptr) {
        *message = "cannot open the document";
        return E_INVALIDARG;
    }
    pdfsign::ScopedSealImage seal(win);
    if (o.image != nullptr || o.sealModules != nullptr) {
        ErrorCode rc = LoadSeal(o, win, &seal, message);
        if (rc != VELM_OK) return rc;
    }
    std::u16string text = o.text != nullptr ? Utf8ToUtf16String(o.text) : u"";
    std::u16string text2 = o.text2 != nullptr ? Utf8ToUtf16String(o.text2) : u"";
    if (o.crossPage != nullptr)
        return SignCrossPage(o, win, engine, seal.Get(), info, signer, message);
    if (o.field != nullptr) {
        pdf_annot* widget = nullptr;
        std::u16string name = Utf8ToUtf16String(o.field);
        ErrorCode rc = pdfsign::FindWidgetByFieldName(win, name.c_str(), &widget);
        if (rc != VELM_OK) {
            *message = std::string("no unsigned field named ") + o.field;
            return rc;
        }
        if (o.text != nullptr)
            return pdfsign::SignWidget_TextAppearance(win, widget, text.c_str(), text2.c_str(),
                                                      info, signer);
        if (seal.Get() != nullptr)
            return pdfsign::SignWidget_ImageAppearance(win, pdfsign::kAppearanceImage, widget,
                                                       seal.Get(), 1, nullptr, nullptr, 1.0f, info,
                                                       signer);
        pdfsign::SignatureAppearance none{};
        return pdfsign::SignWidget(win, widget, &none, info, signer);
    }
    if (o.page < 1 || o.page > engine->PageCount()) *message = "no page " + std::to_string(o.page);
    if (o.text != nullptr)
        return pdfsign::SignPDF_TextAppearance(win, o.page, o.rect[0], o.rect[1], o.rect[2],
                                               o.rect[3], text.c_str(), text2.c_str(), info,
                                               signer);
    if (seal.Get() == nullptr && !o.hasRect)
        return pdfsign::SignPDF_Invisible(win, o.page, info, signer);
    pdfsign::SigPosList positions;
    SigPos* pos = positions.AppendNew();
    if (pos == nullptr) return E_OUTOFMEMORY;
    pos->pageNo = o.page;
    if (seal.Get() == nullptr) {
        // A rectangle without a seal: an empty appearance over it, as the writer draws none.
        pos->page = engine->GetPdfPage(o.page, false, false);
        if (pos->page == nullptr) return E_INVALIDARG;
        pos->x0 = o.rect[0];
        pos->y0 = o.rect[1];
        pos->x1 = o.rect[0] + o.rect[2];
        pos->y1 = o.rect[1] + o.rect[3];
        pdfsign::SignatureAppearance none{};
        return pdfsign::SignPDF(win, &positions, &none, info, signer);
    }
    // A seal keeps its own size, centred where asked or in the rectangle.
    pos->x = o.hasCenter ? o.center[0] : o.rect[0] + o.rect[2] / 2;
    pos->y = o.hasCenter ? o.center[1] : o.rect[1] + o.rect[3] / 2;
    pdfsign::CalculateAllSigPosRect(win, &positions, seal.Get());
    if (pos->page == nullptr) return E_INVALIDARG;
    return pdfsign::SignPDF_ImageAppearance(win, pdfsign::kAppearanceImage, &positions, seal.Get(),
                                            1, nullptr, nullptr, 1.0f, info, signer);
}

// Whether the signer's key is RSA, whose signatures take the SHA family only.
bool IsRsaKey(const CertHandle* handle)
{
    PCCERT_CONTEXT cert = GetCertContextFromHandle(handle);
    const char* oid = cert != nullptr && cert->pCertInfo != nullptr
                          ? cert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId
                          : nullptr;
    return oid != nullptr && std::strcmp(oid, szOID_RSA_RSA) == 0;
}

// Why the time-stamp server gave no token, from how its transfer went.
std::string TimeStampFailure()
{
    const TimeStampTransferResult last = LastTimeStampTransfer();
    if (last.nCertificateCheck != 0 || last.nTransfer == CURLE_PEER_FAILED_VERIFICATION)
        return "the time-stamp server's certificate is not trusted (X.509 error " +
               std::to_string(last.nCertificateCheck) +
               "): its chain must end in a root of the user's ROOT store";
    switch (last.nTransfer) {
    case 0: return "the time-stamp server's answer is no time stamp for this request";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT: return "the time-stamp server cannot be reached";
    case CURLE_OPERATION_TIMEDOUT: return "the time-stamp server did not answer in time";
    case HTTP_E_UPLOAD_STATUS: return "the time-stamp server refused the request";
    default:
        return "the time-stamp request failed (transfer error " + std::to_string(last.nTransfer) +
               ")";
    }
}

int SignFile(const SignOptions& o)
{
    g_PluginCallbackTable = {};
    SetupSigningCallbacks(&g_PluginCallbackTable);
    CertHandle* handle = nullptr;
    std::string why;
    ErrorCode rc = LoadSignerHandle(o, &handle, &why);
    if (rc != VELM_OK) {
        std::fprintf(stderr, "zelvane-pdftool: no signing certificate: %s (0x%08X)\n", why.c_str(),
                     static_cast<unsigned>(rc));
        return 1;
    }
    if (o.hashNID == HASH_NID_SM3 && IsRsaKey(handle)) {
        std::fprintf(stderr, "zelvane-pdftool: --hash sm3 needs an SM2 key; an RSA key signs "
                             "with sha1, sha256, sha384 or sha512\n");
        CleanupCertHandle(handle);
        delete handle;
        return 1;
    }
    if (o.hashNID == HASH_NID_MD5)
        std::fprintf(stderr, "zelvane-pdftool: warning: common verifiers (pdfsig among them) "
                             "reject MD5 signatures; sha256 is the usual choice\n");
    LocalPKCS7Signer signer(&handle, o.hashNID, o.policy, o.attached ? 1 : 0);
    PendingOutput output;
    if (!output.Create(o.in, o.out)) return 1;
    pdfsign::SignInfoTexts info{o.reason, o.location, o.contact};
    bool haveInfo = o.reason != nullptr || o.location != nullptr || o.contact != nullptr;
    std::string message = "the document was not signed";
    {
        GdiPlusSession gdiplus;
        ToolWindow window(output.Copied() ? output.Path() : o.in);
        if (!output.Copied() && window.Engine() != nullptr)
            window.Engine()->SigningState()->signedCopyTarget = output.Path();
        rc = SignWindow(o, window, haveInfo ? &info : nullptr, &signer, &message);
        if (!pdfsign::LastWriterMessage().empty()) message = pdfsign::LastWriterMessage();
    }
    if (rc == VELM_E_TIMESTAMP_REQUEST_FAILED) message = TimeStampFailure();
    if (rc != VELM_OK) {
        std::fprintf(stderr, "zelvane-pdftool: signing failed (0x%08X): %s\n",
                     static_cast<unsigned>(rc), message.c_str());
        return 1;
    }
    return output.Commit(o.out) ? 0 : 1;
}

} // namespace

int Sign(int argc, char** argv)
{
    SignOptions o;
    if (!ParseOptions(argc, argv, &o)) return SignUsage();
    HandleTerminationSignals();
    SetHttpConnectTimeout(o.connectTimeoutMs);
    if (o.tsa != nullptr) {
        SetViewerPluginMode(true);
        const ErrorCode rc = SetTimestampServer(Utf8ToUtf16String(o.tsa).c_str());
        if (rc != VELM_OK) {
            std::fprintf(stderr, "zelvane-pdftool: not a time-stamp server URL (0x%08X): %s\n",
                         static_cast<unsigned>(rc), o.tsa);
            return 1;
        }
    }
    return SignFile(o);
}
