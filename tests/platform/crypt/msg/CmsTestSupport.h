// Keys, certificates and helpers of the envelope tests: the identities come from
// tests/data/crypt/msg, envelopes are made and opened in pieces of any size.
#pragma once

#include "platform/core/WinError.h"
#include "platform/crypt/msg/CryptMsgStream.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <openssl/pem.h>
#include <random>
#include <string>
#include <vector>

using Bytes = std::vector<BYTE>;

struct X509Deleter {
    void operator()(X509* p) const { X509_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

inline std::string TestDataPath(const std::string& name)
{
    const char* dir = std::getenv("ZELVANE_SOURCE_DIR");
    return std::string(dir != nullptr ? dir : ".") + "/tests/data/crypt/msg/" + name;
}

inline Bytes ReadFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteFileBytes(const std::string& path, const Bytes& data)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
}

// One of the test people ("alice", "bob", "carol"): certificate and private key.
struct TestIdentity {
    std::string certPath, keyPath;
    X509Ptr cert;
    EvpPkeyPtr key;

    explicit TestIdentity(const std::string& name)
        : certPath(TestDataPath(name + "-cert.pem")), keyPath(TestDataPath(name + "-key.pem"))
    {
        if (FILE* f = std::fopen(certPath.c_str(), "r")) {
            cert.reset(PEM_read_X509(f, nullptr, nullptr, nullptr));
            std::fclose(f);
        }
        if (FILE* f = std::fopen(keyPath.c_str(), "r")) {
            key.reset(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
            std::fclose(f);
        }
    }
    CmsKeyTransRecipient Recipient(DWORD dwIdChoice) const
    {
        CmsKeyTransRecipient r;
        if (FAILED(CmsRecipientFromCertificate(cert.get(), dwIdChoice, &r))) r.pPublicKey.reset();
        return r;
    }
};

inline Bytes RandomBytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (BYTE& x : b)
        x = static_cast<BYTE>(rng());
    return b;
}

// Collects what a message hands to its stream function.
struct StreamSink {
    Bytes data;
    size_t cCalls = 0;
    size_t cbLargestCall = 0;
    size_t cFinalCalls = 0;
    bool fDataAfterFinal = false;
    size_t cbBeforeFinal = 0; // what had left before the call marked final
    BOOL fResult = TRUE;      // what the function answers
    DWORD dwErrorOnFalse = ERROR_WRITE_FAULT;

    static BOOL Output(const void* pvArg, BYTE* pbData, DWORD cbData, BOOL fFinal);
    CMSG_STREAM_INFO Info(DWORD cbContent = CMSG_INDEFINITE_LENGTH)
    {
        return CMSG_STREAM_INFO{cbContent, &StreamSink::Output, this};
    }
};

// Makes an envelope, feeding the plaintext in updates of cbUpdate bytes.
HRESULT MakeEnvelope(const Bytes& plain, const std::string& oid,
                     std::vector<CmsKeyTransRecipient> recipients, Bytes* pEnvelope,
                     DWORD cbContent = CMSG_INDEFINITE_LENGTH,
                     size_t cbUpdate = ENVELOPE_FILE_BLOCK_SIZE, StreamSink* pSink = nullptr);

// When the opening side chooses its recipient and decrypts.
enum class DecryptAt {
    HeaderObserver, // from inside the update that completed the header
    AfterUpdate,    // after the first update that completed the header
    AfterFinal      // after the final update
};

struct OpenResult {
    HRESULT hr = S_OK;
    Bytes plain;
    StreamSink sink;
};

// Opens an envelope given in the pieces whose lengths are listed (the rest in one last piece),
// decrypting for `who` (the entry that names its certificate).
OpenResult OpenEnvelope(const Bytes& envelope, const TestIdentity& who,
                        const std::vector<size_t>& pieces, DecryptAt when,
                        size_t cbMaxWaiting = CEnvelopeStreamDecoder::DEFAULT_MAX_WAITING);

// Piece lengths that split n bytes at random points (some pieces empty).
std::vector<size_t> RandomPieces(size_t n, size_t cbAverage, unsigned seed);
