// The file pieces of CryptoAPI signing taken one by one: the digest OID table, whole-file
// reading, raw RSA verification, streamed file hashing (checked against openssl dgst) and the
// verification of openssl's detached CMS signatures over files.
#include "sdk/access/CryptoAPIFileSigning.h"

#include "platform/core/WinError.h"
#include "sdk/access/CryptoAPISigning.h"
#include "tests/platform/crypt/CryptTestSupport.h"
#include "tests/support/HresultText.h"
#include "tests/support/WideText.h"

#include <atomic>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using Buffer = std::unique_ptr<BYTE[]>;

// Byte i is (i * 151 + 7) ^ (i >> 9), cut to eight bits. The shift makes the 16 KiB blocks differ:
// byte 0 is 7, while byte 16384 is 7 ^ 32 = 39, so a block read twice or left out changes the
// content.
std::vector<BYTE> FilePattern(size_t n)
{
    std::vector<BYTE> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<BYTE>((i * 151 + 7) ^ (i >> 9));
    return v;
}

// The sizes around the 16 KiB read block.
constexpr size_t kBlockSizes[] = {1, 16383, 16384, 16385};

// The RSA key and its self-signed certificate are made once and shared by the whole suite through
// Path(). What a single test writes goes through File() instead.
class CryptoAPIFileSigning : public StateRootTest {
protected:
    static void SetUpTestSuite()
    {
        s_dir = new TempDir;
        // With -nodes the key is stored unencrypted, so the later openssl runs that sign with it
        // need no passphrase.
        ASSERT_TRUE(RunOpenssl("req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 -keyout " +
                               Path("rsa.key") + " -out " + Path("rsa.pem") +
                               " -subj '/C=CN/O=Example/CN=File Signer'"));
    }
    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
    }
    // Dereferences s_dir, so it works only between SetUpTestSuite and TearDownTestSuite.
    static std::string Path(const std::string& name) { return s_dir->Path() + "/" + name; }

    // The digest of the file through CalculateFileHash; the code of the call.
    ErrorCode HashOfFile(ALG_ID alg, const std::string& path, std::vector<BYTE>& value)
    {
        // Cleared first, so a failing call leaves an empty value and not the digest of an earlier
        // file.
        value.clear();
        // Declared before the hash handle: locals are destroyed in reverse order, so the hash goes
        // before the provider it was created in.
        CryptProvHandle provider;
        ErrorCode nResult = CryptAcquireContextbyAlgorithm(&provider.h, alg);
        if (nResult != VELM_OK) return nResult;
        CryptHashHandle hash;
        EXPECT_TRUE(CryptCreateHash(provider.h, alg, 0, 0, &hash.h));
        std::u16string wide = Wide(path);
        if ((nResult = CalculateFileHash(wide.c_str(), hash.h)) != VELM_OK) return nResult;
        // 64 bytes hold the longest digest used here, SHA-512. CryptGetHashParam puts the real
        // length into cb and the second resize trims to it, for example to 32 for SHA-256 or 16
        // for MD5.
        DWORD cb = 64;
        value.resize(cb);
        EXPECT_TRUE(CryptGetHashParam(hash.h, HP_HASHVAL, value.data(), &cb, 0));
        value.resize(cb);
        return VELM_OK;
    }

    static TempDir* s_dir;
};

TempDir* CryptoAPIFileSigning::s_dir = nullptr;

TEST_F(CryptoAPIFileSigning, HashOidsAreMatchedExactly)
{
    // An expected value of 0 serves twice: it selects NTE_BAD_ALGID as the code, and it is the
    // value the output must then hold.
    struct Case {
        const char* oid;
        ALG_ID expected; // 0: refused with NTE_BAD_ALGID
    } cases[] = {
        {"1.3.14.3.2.26", CALG_SHA1},
        {"2.16.840.1.101.3.4.2.1", CALG_SHA_256},
        {"2.16.840.1.101.3.4.2.2", CALG_SHA_384},
        {"2.16.840.1.101.3.4.2.3", CALG_SHA_512},
        {"1.2.840.113549.2.5", CALG_MD5},
        // A blank, a prefix, a longer arc, neighbours outside the table, names for OIDs.
        {"1.3.14.3.2.26 ", 0},
        {" 1.3.14.3.2.26", 0},
        {"1.3.14.3.2.2", 0},
        {"1.3.14.3.2.261", 0},
        {"2.16.840.1.101.3.4.2.4", 0},
        {"1.2.840.113549.2.2", 0},
        {"1.2.156.10197.1.401", 0},
        {"SHA-1", 0},
        {"sha256", 0},
        {"", 0},
        {nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.oid != nullptr ? "\"" + std::string(c.oid) + "\"" : "null");
        // Starts as neither 0 nor an expected identifier, so the comparison below shows that a
        // refused OID sets the output to 0 instead of leaving it untouched.
        ALG_ID alg = 0xFFFF;
        ErrorCode nResult = GetHashALGID(c.oid, &alg);
        EXPECT_EQ(Hex(c.expected != 0 ? VELM_OK : NTE_BAD_ALGID), Hex(nResult));
        EXPECT_EQ(c.expected, alg);
    }
    // The OID is a known one, so the refusal comes from the null output pointer.
    EXPECT_EQ(Hex(E_INVALIDARG), Hex(GetHashALGID("1.3.14.3.2.26", nullptr)));
}

TEST_F(CryptoAPIFileSigning, ReadFileSimpleHandsOverTheBytesAndOneZero)
{
    struct Case {
        const char* name;
        long size; // -1: no such file
        ErrorCode expected;
    } cases[] = {
        {"empty", 0, VELM_OK},
        {"one", 1, VELM_OK},
        {"block", 16384, VELM_OK},
        {"block-and-one", 16385, VELM_OK},
        {"missing", -1, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The -1 of the missing file is turned into 0 before the cast. Cast directly it would
        // become the largest size_t and the vector could not be built.
        const std::vector<BYTE> content = FilePattern(c.size < 0 ? 0 : static_cast<size_t>(c.size));
        if (c.size >= 0) WriteBytes(File(c.name), content);
        std::u16string path = Wide(File(c.name));

        BYTE* pb = nullptr;
        // A nonzero start makes the empty file a real check: the call has to write 0 here.
        DWORD cb = 0xFFFF;
        ASSERT_EQ(Hex(c.expected), Hex(ReadFileSimple(path.c_str(), &pb, &cb)));
        // Takes the buffer before any further assertion can leave the test. For the missing file
        // it holds null, which unique_ptr does not delete.
        Buffer owner(pb);
        if (c.expected != VELM_OK) {
            EXPECT_EQ(nullptr, pb);
            continue;
        }
        ASSERT_NE(nullptr, pb);
        EXPECT_EQ(content.size(), cb);
        EXPECT_EQ(content, std::vector<BYTE>(pb, pb + cb));
        // The buffer is one byte longer than cb reports. For the empty file this means a non-null
        // buffer with cb = 0 and a zero at pb[0].
        EXPECT_EQ(0, pb[cb]);

        // The size alone.
        DWORD cbOnly = 0xFFFF;
        // A null buffer argument asks for the length without handing out memory, so nothing has to
        // be freed here.
        EXPECT_EQ(VELM_OK, ReadFileSimple(path.c_str(), nullptr, &cbOnly));
        EXPECT_EQ(content.size(), cbOnly);
    }
    BYTE* pb = nullptr;
    DWORD cb = 0;
    EXPECT_EQ(Hex(E_INVALIDARG), Hex(ReadFileSimple(nullptr, &pb, &cb)));
}

// CryptoAPI keeps RSA signatures in little-endian order and openssl writes them big-endian.
// Whatever reordering the verification needs must not show in the caller's buffer, so the bytes
// are compared again after each call.
TEST_F(CryptoAPIFileSigning, VerifyHashSignedDataLeavesTheSignatureAsGiven)
{
    const std::vector<BYTE> der = PemCertificateDer(Path("rsa.pem"));
    ContextPtr cert(CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                 der.data(), static_cast<DWORD>(der.size())));
    ASSERT_TRUE(cert);
    const std::vector<BYTE> data = FilePattern(16385);
    std::vector<BYTE> changed = data;
    // Index 16384 is the single byte behind the first 16 KiB block, so the change is noticed only
    // if the second, one-byte block is hashed too.
    changed[16384] ^= 1;
    WriteBytes(File("data"), data);
    WriteBytes(File("changed"), changed);
    ASSERT_TRUE(RunOpenssl("dgst -sha256 -sign " + Path("rsa.key") + " -out " + File("sig") + " " +
                           File("data")));
    const std::vector<BYTE> signature = ReadBytes(File("sig"));
    // A 2048-bit RSA key gives signatures of 2048 / 8 = 256 bytes.
    ASSERT_EQ(256u, signature.size());
    std::vector<BYTE> shortSignature(signature.begin(), signature.end() - 1);

    // Each case sets either message or file. The file name also decides the last argument of the
    // call, which selects between hashing the path and hashing the memory.
    struct Case {
        const char* name;
        const std::vector<BYTE>* message; // null: the file
        const char* file;
        ALG_ID alg;
        const std::vector<BYTE>* sig;
        ErrorCode expected;
    } cases[] = {
        {"data", &data, nullptr, CALG_SHA_256, &signature, VELM_OK},
        {"file", nullptr, "data", CALG_SHA_256, &signature, VELM_OK},
        {"changed data", &changed, nullptr, CALG_SHA_256, &signature, NTE_BAD_SIGNATURE},
        {"changed file", nullptr, "changed", CALG_SHA_256, &signature, NTE_BAD_SIGNATURE},
        {"another hash", &data, nullptr, CALG_SHA_512, &signature, NTE_BAD_SIGNATURE},
        {"a byte short", &data, nullptr, CALG_SHA_256, &shortSignature, NTE_BAD_SIGNATURE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh writable copy for each case, because several cases share the one signature and a
        // change made by one call would otherwise reach the next.
        std::vector<BYTE> given = *c.sig;
        std::u16string path = c.file != nullptr ? Wide(File(c.file)) : u"";
        ErrorCode nResult = VerifyHashSignedData(
            c.alg, cert.get(), c.message != nullptr ? c.message->data() : nullptr,
            c.message != nullptr ? static_cast<DWORD>(c.message->size()) : 0, given.data(),
            static_cast<DWORD>(given.size()), c.file != nullptr ? path.c_str() : nullptr,
            c.file != nullptr);
        EXPECT_EQ(Hex(c.expected), Hex(nResult));
        EXPECT_EQ(*c.sig, given);
    }
}

TEST_F(CryptoAPIFileSigning, FileHashesAreOpensslsDigests)
{
    struct Case {
        ALG_ID alg;
        const char* md;
        size_t size;
    };
    // The sizes include an empty file and 50000 bytes, which is three full 16384-byte blocks and a
    // rest of 848. The block-edge sizes are added below for SHA-256.
    std::vector<Case> cases = {{CALG_SHA_256, "sha256", 0},     {CALG_SHA1, "sha1", 16385},
                               {CALG_SHA_384, "sha384", 16385}, {CALG_SHA_512, "sha512", 16385},
                               {CALG_MD5, "md5", 16385},        {CALG_SHA_256, "sha256", 50000}};
    for (size_t size : kBlockSizes)
        cases.push_back({CALG_SHA_256, "sha256", size});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.md) + " over " + std::to_string(c.size) + " bytes");
        WriteBytes(File("data"), FilePattern(c.size));
        // With -binary openssl writes the raw digest and not hex text, so the file compares
        // directly with the value from HashOfFile.
        ASSERT_TRUE(RunOpenssl("dgst -" + std::string(c.md) + " -binary -out " + File("digest") +
                               " " + File("data")));
        std::vector<BYTE> value;
        ASSERT_EQ(Hex(VELM_OK), Hex(HashOfFile(c.alg, File("data"), value)));
        EXPECT_EQ(ReadBytes(File("digest")), value);
    }
    std::vector<BYTE> value;
    // The cases above show that a SHA-256 provider can be acquired, so this code comes from
    // CalculateFileHash and passes through HashOfFile unchanged.
    EXPECT_EQ(Hex(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)),
              Hex(HashOfFile(CALG_SHA_256, File("missing"), value)));
}

TEST_F(CryptoAPIFileSigning, DetachedSignaturesOverFilesNameTheirSignerEitherWay)
{
    // openssl's detached CMS, its signer named by issuer and serial number or by subject key
    // identifier, with and without signed attributes.
    const std::vector<BYTE> data = FilePattern(16385);
    std::vector<BYTE> changed = data;
    changed[0] ^= 0x80;
    WriteBytes(File("data"), data);
    WriteBytes(File("changed"), changed);
    struct Case {
        const char* options;
    } cases[] = {{""}, {"-noattr"}, {"-keyid"}, {"-keyid -noattr"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("openssl cms -sign ") + c.options);
        // Without -nodetach openssl leaves the content out of the message. With -binary it hashes
        // the file as it is, without translating line ends, which this pattern may contain by
        // chance.
        ASSERT_TRUE(RunOpenssl("cms -sign -binary -md sha256 " + std::string(c.options) +
                               " -outform DER -in " + File("data") + " -signer " + Path("rsa.pem") +
                               " -inkey " + Path("rsa.key") + " -out " + File("sig.p7")));
        const std::vector<BYTE> der = ReadBytes(File("sig.p7"));
        for (const char* file : {"data", "changed"}) {
            SCOPED_TRACE(file);
            std::u16string path = Wide(File(file));
            // With signed attributes the file's hash is compared with the message digest first.
            const bool fAttributes = std::string(c.options).find("noattr") == std::string::npos;
            // Signed attributes put the file's digest inside the signed part, so a changed file
            // leaves the RSA signature valid and fails on the digest comparison. With -noattr the
            // signature covers the file's hash directly, and the same change makes the signature
            // itself fail.
            EXPECT_EQ(
                Hex(file == std::string("data") ? VELM_OK
                    : fAttributes               ? CRYPT_E_HASH_VALUE
                                                : NTE_BAD_SIGNATURE),
                Hex(VerifyFileSignature(der.data(), static_cast<DWORD>(der.size()), path.c_str())));
        }
    }
}

// The position of this process's descriptor open on the file, or 0 while there is none.
long long PositionOfOpenFile(const struct stat& file)
{
    long long position = 0;
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) return 0;
    for (dirent* e; (e = readdir(fds)) != nullptr;) {
        struct stat st {};
        // stat follows the descriptor's link, so device and inode identify the file whatever its
        // name. A descriptor closed since readdir fails here and is passed over.
        if (stat(("/proc/self/fd/" + std::string(e->d_name)).c_str(), &st) != 0 ||
            st.st_ino != file.st_ino || st.st_dev != file.st_dev)
            continue;
        std::ifstream info("/proc/self/fdinfo/" + std::string(e->d_name));
        // The fdinfo text is read word by word; the number after "pos:" is the descriptor's
        // offset.
        for (std::string key; info >> key;) {
            if (key == "pos:") {
                info >> position;
                break;
            }
        }
        // A descriptor still at offset 0 does not end the search, and the caller cannot tell it
        // from no open descriptor.
        if (position > 0) break;
    }
    closedir(fds);
    return position;
}

TEST_F(CryptoAPIFileSigning, AFileThatShrinksWhileHashedFails)
{
    // Cut to nothing by another thread once the first blocks are read; the next read finds the
    // end early. A machine too busy to let the thread in before the end gets another try.
    const std::string path = File("shrinking");
    // 1 GiB, so that hashing lasts long enough for the other thread to act. resize_file sets the
    // length without the test writing any data.
    constexpr std::uintmax_t kSize = 1ull << 30;
    bool cut = false;
    ErrorCode nResult = VELM_OK;
    for (int attempt = 0; attempt < 3 && !cut; ++attempt) {
        {
            std::ofstream(path, std::ios::binary | std::ios::trunc);
        }
        std::filesystem::resize_file(path, kSize);
        // Taken before the thread starts. Truncating keeps the inode, so this record still
        // identifies the file after the cut.
        struct stat file {};
        ASSERT_EQ(0, stat(path.c_str(), &file));
        std::atomic<bool> done{false};
        // The thread works on this scope's variables by reference and so has to be joined inside
        // the loop body. The plain bool cut is read only after the join, which orders the two
        // accesses.
        std::thread cutter([&] {
            while (!done.load()) {
                const long long position = PositionOfOpenFile(file);
                if (position <= 0) continue;
                // Seen too late to be sure the cut comes before the last read.
                if (position < static_cast<long long>(kSize / 2))
                    cut = truncate(path.c_str(), 0) == 0;
                // The first positive offset ends the thread, cut or no cut. If it was past the
                // middle, cut stays false and the outer loop starts another attempt.
                return;
            }
        });
        std::vector<BYTE> value;
        nResult = HashOfFile(CALG_SHA_256, path, value);
        // Set before the join: a thread that never saw a positive offset would otherwise keep
        // polling and the join would not return.
        done = true;
        cutter.join();
    }
    ASSERT_TRUE(cut);
    // The HRESULT form of Win32 error 38 (0x26), ERROR_HANDLE_EOF. The loop stops at the attempt
    // that made the cut, so nResult belongs to that attempt.
    EXPECT_EQ("0x80070026", Hex(nResult));
}

} // namespace
