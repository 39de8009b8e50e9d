// The password-based key derivations that unlock PKCS#12 files, run with SHA-256 as plain block
// compressions: OpenSSL's generic path costs several times as much per iteration, and a key file
// pays for thousands of iterations three times over (its MAC and two encrypted bags).
#pragma once

#include <cstddef>
#include <cstdint>

namespace crypt_detail {

// HMAC-SHA-256 (RFC 2104) of data that a file's MAC covers.
bool HmacSha256(const unsigned char* pbKey, size_t cbKey, const unsigned char* pbData,
                size_t cbData, unsigned char mac[32]);

// PBKDF2 with HMAC-SHA-256 (RFC 8018).
bool Pbkdf2HmacSha256(const unsigned char* pbPassword, size_t cbPassword,
                      const unsigned char* pbSalt, size_t cbSalt, uint64_t iterations,
                      unsigned char* pbKey, size_t cbKey);

// The PKCS#12 derivation (RFC 7292, appendix B) with SHA-256; the password as the file encodes
// it (big-endian UTF-16 with its terminating zero), `id` the purpose (1 key, 2 IV, 3 MAC key).
bool Pkcs12KdfSha256(const unsigned char* pbPassword, size_t cbPassword,
                     const unsigned char* pbSalt, size_t cbSalt, int id, uint64_t iterations,
                     unsigned char* pbKey, size_t cbKey);

} // namespace crypt_detail
