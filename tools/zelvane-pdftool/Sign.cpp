// zelvane-pdftool sign IN OUT: copies IN to a new file OUT and signs OUT in place with a
// certificate of a PKCS#12 file (--pfx), an SM2 soft-certificate file (--sm2) or the user's store
// (--subject). The password comes from ZELVANE_PFX_PASSWORD or the terminal, never from the
// command line, where other users of the machine could read it.
#include "tools/zelvane-pdftool/Sign.h"

#include "pdf/base/StrUtil.h"
#include "pdf/signing/CertUtils.h"
#include "pdf/signing/HttpTransfer.h"
#include "pdf/signing/PluginCallbackTable.h"
#include "pdf/signing/SignDocument.h"
#include "pdf/signing/TimeStampClient.h"
#include "platform/core/StringConv.h"
#include "tools/common/AskHidden.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <openssl/crypto.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kPfxPasswordVariable = "ZELVANE_PFX_PASSWORD";
constexpr mode_t kNewFileMode = 0644;
constexpr float kPointsPerInch = 72;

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

// A new OUT (never an existing file or a link) with IN's bytes.
bool CopyToNewFile(const char* in, const char* out)
{
    int src = open(in, O_RDONLY | O_CLOEXEC);
    if (src < 0) {
        std::fprintf(stderr, "zelvane-pdftool: cannot open %s: %s\n", in, std::strerror(errno));
        return false;
    }
    int dst = open(out, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kNewFileMode);
    if (dst < 0) {
        std::fprintf(stderr, "zelvane-pdftool: cannot create %s: %s\n", out, std::strerror(errno));
        close(src);
        return false;
    }
    bool ok = true;
    char block[64 * 1024];
    for (ssize_t n; ok && (n = read(src, block, sizeof block)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0 && write(dst, block, static_cast<size_t>(n)) == n;
    }
    ok = close(dst) == 0 && ok;
    close(src);
    if (!ok) {
        std::fprintf(stderr, "zelvane-pdftool: cannot copy %s to %s\n", in, out);
        unlink(out);
    }
    return ok;
}

// The password of the key file, wide (freed by the caller after wiping); null when none given.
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

ErrorCode LoadSignerHandle(const SignOptions& o, CertHandle** handle)
{
    *handle = nullptr;
    if (o.subject != nullptr) {
        WCHAR* subject = str::ToWide(o.subject, CP_UTF8);
        ErrorCode rc = SelectSignCert(nullptr, subject, nullptr, nullptr, nullptr, nullptr, handle);
        free(subject);
        return rc;
    }
    const char* file = o.pfx != nullptr ? o.pfx : o.sm2;
    std::vector<unsigned char> bytes;
    if (!ReadFile(file, &bytes)) return E_INVALIDARG;
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(bytes.size()), bytes.data()};
    WCHAR* pwd = KeyPassword(file);
    if (pwd == nullptr) return E_INVALIDARG;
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
        if (opt == "--attached") {
            o->attached = true;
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
        } else if (opt == "--connect-timeout") {
            char* end = nullptr;
            o->connectTimeoutMs = std::strtol(v, &end, 10);
            if (end == v || *end != 0) return false;
        } else {
            return false;
        }
    }
    int sources = (o->pfx != nullptr) + (o->sm2 != nullptr) + (o->subject != nullptr);
    return sources == 1 && (o->image == nullptr || o->hasRect || o->field != nullptr);
}

// The unsigned field named name (its /T, exactly), or null.
pdf_annot* FindField(PdfEngineImpl* engine, const char* name)
{
    fz_context* ctx = engine->Ctx();
    for (PdfSignature* sig : *engine->GetBlankSignatures()) {
        pdf_page* page = engine->GetPdfPage(sig->pageNo, false, true);
        if (page == nullptr) continue;
        for (pdf_annot* a = pdf_first_widget(ctx, page); a != nullptr;
             a = pdf_next_widget(ctx, a)) {
            if (pdf_annot_obj(ctx, a) != sig->widget) continue;
            const char* t = nullptr;
            int len = pdfsign::pdf_signature_field_name(ctx, a, &t);
            if (len > 0 && static_cast<size_t>(len) == std::strlen(name) &&
                std::memcmp(t, name, static_cast<size_t>(len)) == 0)
                return a;
        }
    }
    return nullptr;
}

int SignFile(const SignOptions& o)
{
    g_PluginCallbackTable = {};
    SetupSigningCallbacks(&g_PluginCallbackTable);
    CertHandle* handle = nullptr;
    ErrorCode rc = LoadSignerHandle(o, &handle);
    if (rc != VELM_OK) {
        std::fprintf(stderr, "zelvane-pdftool: no signing certificate (0x%08X)\n",
                     static_cast<unsigned>(rc));
        return 1;
    }
    LocalPKCS7Signer signer(&handle, o.hashNID, o.policy, o.attached ? 1 : 0);
    if (!CopyToNewFile(o.in, o.out)) return 1;
    WCHAR* wpath = str::ToWide(o.out, CP_UTF8);
    std::unique_ptr<PdfEngineImpl> engine(
        static_cast<PdfEngineImpl*>(PdfEngine::CreateFromFile(wpath, nullptr)));
    free(wpath);
    std::string message = "cannot open the document";
    rc = E_INVALIDARG;
    fz_context* ctx = engine ? engine->Ctx() : nullptr;
    pdf_page* page = engine ? engine->GetPdfPage(o.page, false, true) : nullptr;
    fz_image* image = nullptr;
    if (engine && o.image != nullptr) {
        std::vector<unsigned char> bytes;
        message = std::string("cannot read the image ") + o.image;
        if (ReadFile(o.image, &bytes))
            FzGuard(ctx, [&] {
                fz_buffer* buf = fz_new_buffer_from_copied_data(ctx, bytes.data(), bytes.size());
                fz_try(ctx)
                {
                    image = fz_new_image_from_buffer(ctx, buf);
                }
                fz_always(ctx)
                {
                    fz_drop_buffer(ctx, buf);
                }
                fz_catch(ctx)
                {
                    fz_rethrow(ctx);
                }
            });
    }
    pdfsign::SignatureAppearance look{};
    look.kind = image != nullptr ? pdfsign::kAppearanceImage : pdfsign::kAppearanceNone;
    look.image = image;
    look.groupFlag = 1;
    look.opacity = 1;
    pdfsign::SignInfoTexts info{o.reason, o.location, o.contact};
    bool haveInfo = o.reason != nullptr || o.location != nullptr || o.contact != nullptr;
    if (engine && (o.image == nullptr || image != nullptr)) {
        if (o.field != nullptr) {
            pdf_annot* widget = FindField(engine.get(), o.field);
            message = std::string("no unsigned field named ") + o.field;
            if (widget != nullptr)
                rc = SignDocument(engine.get(), o.out, &signer, nullptr, widget, 0, &look,
                                  haveInfo ? &info : nullptr, &message);
        } else if (page == nullptr) {
            message = "no page " + std::to_string(o.page);
        } else {
            pdfsign::SigPos pos{page, 0, 0, 0, 0, 0};
            if (o.hasRect) {
                pos.x0 = o.rect[0];
                pos.y0 = o.rect[1];
                pos.x1 = o.rect[0] + o.rect[2];
                pos.y1 = o.rect[1] + o.rect[3];
            }
            if (image != nullptr) {
                // A seal keeps its own size (the horizontal resolution sizes both sides),
                // centred in the rectangle.
                float res = image->xres > 0 ? static_cast<float>(image->xres) : kPointsPerInch;
                float w = static_cast<float>(image->w) * kPointsPerInch / res;
                float h = static_cast<float>(image->h) * kPointsPerInch / res;
                float cx = (pos.x0 + pos.x1) / 2, cy = (pos.y0 + pos.y1) / 2;
                pos = {page, cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2, 0};
            }
            pdfsign::SigPos* positions[] = {&pos, nullptr};
            rc = SignDocument(engine.get(), o.out, &signer, positions, nullptr, 0, &look,
                              haveInfo ? &info : nullptr, &message);
        }
    }
    if (image != nullptr) fz_drop_image(ctx, image);
    engine.reset();
    if (rc != VELM_OK) {
        std::fprintf(stderr, "zelvane-pdftool: signing failed (0x%08X): %s\n",
                     static_cast<unsigned>(rc), message.c_str());
        unlink(o.out);
        return 1;
    }
    return 0;
}

} // namespace

int SignUsage()
{
    std::fprintf(stderr,
                 "usage: zelvane-pdftool sign IN OUT (--pfx FILE | --sm2 FILE | --subject TEXT)\n"
                 "       [--page N] [--rect X,Y,W,H [--image PNG]] [--field NAME]\n"
                 "A seal image keeps its size, centred in the rectangle; without one the\n"
                 "signature is invisible.\n"
                 "       [--hash sha1|sha256|sha384|sha512|sm3] [--policy N] [--attached]\n"
                 "       [--reason TEXT] [--location TEXT] [--contact TEXT]\n"
                 "       [--tsa URL] [--connect-timeout MS]\n"
                 "--tsa time-stamps the signature as the control does with its server.\n"
                 "The key file's password is read from %s or the terminal.\n",
                 kPfxPasswordVariable);
    return 2;
}

int Sign(int argc, char** argv)
{
    SignOptions o;
    if (!ParseOptions(argc, argv, &o)) return SignUsage();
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
