// sign-floor IN OUT KEY.pem: the least a signer that writes a signed copy must do, as a whole
// process for comparing with `zelvane-pdftool sign`: IN read once in 1 MiB blocks, each block
// digested (SHA-256) while it is written to OUT, one RSA signature over the digest appended,
// OUT synced. Prints nothing; exit 0 on success.
#include <cstdio>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>
#include <vector>

namespace {

bool WriteAll(int fd, const unsigned char* data, size_t n)
{
    for (ssize_t w; n > 0; data += w, n -= static_cast<size_t>(w))
        if ((w = write(fd, data, n)) <= 0) return false;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: sign-floor IN OUT KEY.pem\n");
        return 2;
    }
    FILE* keyFile = std::fopen(argv[3], "rb");
    EVP_PKEY* key =
        keyFile != nullptr ? PEM_read_PrivateKey(keyFile, nullptr, nullptr, nullptr) : nullptr;
    if (keyFile != nullptr) std::fclose(keyFile);
    const int in = open(argv[1], O_RDONLY | O_CLOEXEC);
    const int out = open(argv[2], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    bool ok = key != nullptr && in >= 0 && out >= 0;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    ok = ok && md != nullptr && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1;
    std::vector<unsigned char> block(1 << 20);
    for (ssize_t n; ok && (n = read(in, block.data(), block.size())) != 0;)
        ok = n > 0 && EVP_DigestUpdate(md, block.data(), static_cast<size_t>(n)) == 1 &&
             WriteAll(out, block.data(), static_cast<size_t>(n));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    ok = ok && EVP_DigestFinal_ex(md, digest, &digestLen) == 1;
    EVP_PKEY_CTX* pctx = ok ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
    unsigned char sig[1024];
    size_t sigLen = sizeof sig;
    ok = ok && pctx != nullptr && EVP_PKEY_sign_init(pctx) == 1 &&
         EVP_PKEY_CTX_set_signature_md(pctx, EVP_sha256()) == 1 &&
         EVP_PKEY_sign(pctx, sig, &sigLen, digest, digestLen) == 1 && WriteAll(out, sig, sigLen) &&
         fsync(out) == 0;
    EVP_PKEY_CTX_free(pctx);
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
    if (in >= 0) close(in);
    if (out >= 0 && close(out) != 0) ok = false;
    if (!ok) std::fprintf(stderr, "sign-floor: failed\n");
    return ok ? 0 : 1;
}
