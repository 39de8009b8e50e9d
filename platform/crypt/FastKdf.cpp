// SHA256_Transform is deprecated with the rest of the low-level digest calls, yet it is the one
// call that runs a single block compression on the CPU's SHA instructions, which is all an
// iteration of these derivations needs.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "platform/crypt/FastKdf.h"

#include "platform/crypt/OpenSslPtr.h"

#include <algorithm>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <vector>

namespace crypt_detail {

namespace {

constexpr size_t kBlock = SHA256_CBLOCK;
constexpr size_t kDigest = SHA256_DIGEST_LENGTH;
// Beyond this the derivations are left to OpenSSL, whose limits and errors then apply.
constexpr size_t kLargestKey = 1 << 16;

// Serialises the eight state words most significant byte first, the byte order of a SHA-256
// digest. After the final block of a message this is the digest itself.
void StoreState(const SHA256_CTX& c, unsigned char* out)
{
    for (size_t i = 0; i < 8; ++i) {
        out[4 * i] = static_cast<unsigned char>(c.h[i] >> 24);
        out[4 * i + 1] = static_cast<unsigned char>(c.h[i] >> 16);
        out[4 * i + 2] = static_cast<unsigned char>(c.h[i] >> 8);
        out[4 * i + 3] = static_cast<unsigned char>(c.h[i]);
    }
}

// The last block of a message ending in a digest: room for the digest, then the padding and the
// length of the whole message in bits.
void PadAfterDigest(unsigned char* block, uint64_t messageBytes)
{
    std::memset(block + kDigest, 0, kBlock - kDigest);
    block[kDigest] = 0x80;
    uint64_t bits = messageBytes * 8;
    for (size_t i = 0; i < 8; ++i)
        block[kBlock - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
}

// The state after one block, the HMAC key XORed with `pad`.
void KeyedState(const unsigned char* key, unsigned char pad, SHA256_CTX& c)
{
    unsigned char block[kBlock];
    ScopedCleanse wipe(block, sizeof block);
    for (size_t i = 0; i < kBlock; ++i)
        block[i] = key[i] ^ pad;
    SHA256_Init(&c);
    // Exactly one block goes in, so it is compressed at once and nothing stays buffered. c.h then
    // holds the whole result, which Pbkdf2HmacSha256 relies on when it copies only those words.
    SHA256_Update(&c, block, kBlock);
}

} // namespace

// Hashes the data behind the key XORed with 0x36, then hashes that digest behind the key XORed
// with 0x5c. A key of up to 64 bytes is used as it is, padded with zeros; a longer one is replaced
// by its 32-byte digest.
bool HmacSha256(const unsigned char* pbKey, size_t cbKey, const unsigned char* pbData,
                size_t cbData, unsigned char mac[SHA256_DIGEST_LENGTH])
{
    unsigned char key[kBlock] = {};
    SHA256_CTX c;
    unsigned char inner[kDigest];
    ScopedCleanse wipes[] = {{key, sizeof key}, {&c, sizeof c}, {inner, sizeof inner}};
    if (cbKey > kBlock) {
        SHA256(pbKey, cbKey, key);
    } else if (cbKey > 0) {
        std::memcpy(key, pbKey, cbKey);
    }
    KeyedState(key, 0x36, c);
    SHA256_Update(&c, pbData, cbData);
    SHA256_Final(inner, &c);
    KeyedState(key, 0x5c, c);
    SHA256_Update(&c, inner, sizeof inner);
    SHA256_Final(mac, &c);
    return true;
}

// Only the salt step of each output block goes through the ordinary hash calls. The other
// iterations compress single blocks starting from two saved states, which costs two compressions
// for each HMAC instead of four.
bool Pbkdf2HmacSha256(const unsigned char* pbPassword, size_t cbPassword,
                      const unsigned char* pbSalt, size_t cbSalt, uint64_t iterations,
                      unsigned char* pbKey, size_t cbKey)
{
    // Refuses before anything is written to pbKey, so the caller can turn to another
    // implementation with its buffer unchanged.
    if (iterations == 0 || cbKey > kLargestKey) return false;
    unsigned char key[kBlock] = {};
    SHA256_CTX inner, outer, c;
    unsigned char innerBlock[kBlock], outerBlock[kBlock], sum[kDigest];
    ScopedCleanse wipes[] = {
        {key, sizeof key}, {&inner, sizeof inner},          {&outer, sizeof outer},
        {&c, sizeof c},    {innerBlock, sizeof innerBlock}, {outerBlock, sizeof outerBlock},
        {sum, sizeof sum}};
    if (cbPassword > kBlock) {
        SHA256(pbPassword, cbPassword, key);
    } else if (cbPassword > 0) {
        std::memcpy(key, pbPassword, cbPassword);
    }
    // Both states depend on the password alone, so they are computed once and copied for every
    // iteration.
    KeyedState(key, 0x36, inner);
    KeyedState(key, 0x5c, outer);
    // Every later message is one block after the keyed one: the previous digest, padded.
    PadAfterDigest(innerBlock, kBlock + kDigest);
    // 64 + 32 = 96 bytes make 768 bits, so the block ends in 03 00. Later writes touch only the
    // first 32 bytes, which keeps this padding valid for the whole run.
    PadAfterDigest(outerBlock, kBlock + kDigest);
    // The block number starts at 1 and is hashed after the salt, so each block of output differs.
    // A 48-byte key takes two rounds, 32 bytes and then 16.
    for (uint32_t index = 1; cbKey > 0; ++index) {
        c = inner;
        SHA256_Update(&c, pbSalt, cbSalt);
        const unsigned char be[4] = {
            static_cast<unsigned char>(index >> 24), static_cast<unsigned char>(index >> 16),
            static_cast<unsigned char>(index >> 8), static_cast<unsigned char>(index)};
        SHA256_Update(&c, be, sizeof be);
        SHA256_Final(outerBlock, &c);
        // SHA256_Transform works on the h words alone, so the counters left in c by the calls
        // above do not matter.
        std::memcpy(c.h, outer.h, sizeof c.h);
        SHA256_Transform(&c, outerBlock);
        SHA_LONG t[8];
        std::memcpy(t, c.h, sizeof t);
        // Starts at 1 because the first iteration is already in t; with one iteration the loop
        // does not run.
        for (uint64_t i = 1; i < iterations; ++i) {
            StoreState(c, innerBlock);
            std::memcpy(c.h, inner.h, sizeof c.h);
            SHA256_Transform(&c, innerBlock);
            StoreState(c, outerBlock);
            std::memcpy(c.h, outer.h, sizeof c.h);
            SHA256_Transform(&c, outerBlock);
            for (size_t k = 0; k < 8; ++k)
                t[k] ^= c.h[k];
        }
        // The XOR of all iterations goes back into c.h so that StoreState can turn it into bytes.
        std::memcpy(c.h, t, sizeof t);
        OPENSSL_cleanse(t, sizeof t);
        StoreState(c, sum);
        size_t n = std::min(cbKey, kDigest);
        std::memcpy(pbKey, sum, n);
        pbKey += n;
        cbKey -= n;
    }
    return true;
}

// Derives output by hashing a block filled with id, then the repeated salt and password, and
// rehashing the digest iterations - 1 times. Different id values give different output from the
// same password and salt. The password bytes are used exactly as passed, so any encoding or
// terminator has to be in them already.
bool Pkcs12KdfSha256(const unsigned char* pbPassword, size_t cbPassword,
                     const unsigned char* pbSalt, size_t cbSalt, int id, uint64_t iterations,
                     unsigned char* pbKey, size_t cbKey)
{
    if (iterations == 0 || cbKey > kLargestKey || cbSalt > kLargestKey ||
        cbPassword > kLargestKey) {
        return false;
    }
    // Rounds up to whole blocks and keeps 0 at 0: 8 gives 64 and 65 gives 128. An empty salt or
    // password therefore adds no input, and the fill loops never reach a remainder by zero.
    auto filled = [](size_t n) { return (n + kBlock - 1) / kBlock * kBlock; };
    size_t cbS = filled(cbSalt), cbP = filled(cbPassword);
    std::vector<unsigned char> input(cbS + cbP);
    ScopedCleanse wipeInput(input.data(), input.size());
    for (size_t i = 0; i < cbS; ++i)
        input[i] = pbSalt[i % cbSalt];
    for (size_t i = 0; i < cbP; ++i)
        input[cbS + i] = pbPassword[i % cbPassword];
    unsigned char diversifier[kBlock];
    std::memset(diversifier, id, sizeof diversifier);
    SHA256_CTX initial, c;
    SHA256_Init(&initial);
    unsigned char block[kBlock], b[kBlock];
    ScopedCleanse wipes[] = {{&c, sizeof c}, {block, sizeof block}, {b, sizeof b}};
    // From the second iteration on, the message is the digest alone, 32 bytes or 256 bits. The
    // padding sits behind the bytes that SHA256_Final and StoreState write, so block can be hashed
    // again in place.
    PadAfterDigest(block, kDigest);
    for (;;) {
        c = initial;
        SHA256_Update(&c, diversifier, sizeof diversifier);
        SHA256_Update(&c, input.data(), input.size());
        SHA256_Final(block, &c);
        for (uint64_t i = 1; i < iterations; ++i) {
            // Each repeat is a fresh hash, so the state returns to the initial value before the
            // single block is compressed.
            std::memcpy(c.h, initial.h, sizeof c.h);
            SHA256_Transform(&c, block);
            StoreState(c, block);
        }
        size_t n = std::min(cbKey, kDigest);
        std::memcpy(pbKey, block, n);
        pbKey += n;
        cbKey -= n;
        // Leaves before the input is altered, as that is needed only for a further block. A
        // request for 0 bytes also ends here, after one pass that copies nothing.
        if (cbKey == 0) return true;
        // Each block of the input becomes itself plus the digest repeated, plus one.
        for (size_t i = 0; i < kBlock; ++i)
            b[i] = block[i % kDigest];
        for (size_t j = 0; j < input.size(); j += kBlock) {
            // Treats both 64-byte blocks as big-endian numbers and adds from the last byte up;
            // starting the carry at 1 supplies the extra one. Last bytes FF and 01 sum to 0x101,
            // which stores 01 and carries 1. A carry out of the first byte is dropped, so the sum
            // is taken modulo 2^512.
            unsigned int carry = 1;
            for (size_t k = kBlock; k-- > 0;) {
                carry += input[j + k] + b[k];
                input[j + k] = static_cast<unsigned char>(carry);
                carry >>= 8;
            }
        }
    }
}

} // namespace crypt_detail
