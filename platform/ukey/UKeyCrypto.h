// The stand-in key's own cryptography, through OpenSSL's RSA, SM2 and SM4: key pairs kept as
// DER (private keys as PKCS#8, public ones as SubjectPublicKeyInfo), the private-key operations
// and the cipher engine. Every function answers a device-library code.
#pragma once

#include "platform/ukey/UKeyFunctionList.h"
#include "platform/ukey/UKeyStore.h"

#include <array>
#include <vector>

namespace ukey {

inline constexpr size_t kSm2CoordLen = 32;
inline constexpr size_t kSm4BlockLen = 16;

// A new pair: RSA of 1024 or 2048 bits, or SM2 (256).
ULONG GenerateKeyFiles(ULONG ulAlg, ULONG ulBits, SecureBytes& privateDer,
                       std::vector<BYTE>& publicDer);
// A private key from its record, checked for consistency; its public half beside it.
ULONG ImportPrivateKeyFiles(ULONG ulAlg, const void* pvRecord, SecureBytes& privateDer,
                            std::vector<BYTE>& publicDer);
ULONG ImportPublicKeyFile(ULONG ulAlg, const void* pvRecord, std::vector<BYTE>& publicDer);
// The public key into the caller's record, whose Bits must be the key's.
ULONG ExportPublicKeyFile(ULONG ulAlg, const std::vector<BYTE>& publicDer, void* pvRecord);
// True when the private key's public half is the public key.
bool KeysMatch(const SecureBytes& privateDer, const std::vector<BYTE>& publicDer);

// A private-key operation of the modes UK_MODE_*: the result, or 6700/6A80 for bad input.
ULONG PrivateKeyOperation(const SecureBytes& privateDer, ULONG ulAlg, const BYTE mode[2],
                          const BYTE* pbIn, ULONG ulInLen, SecureBytes& out);

// The cipher engine of one handle: a key and mode loaded, chunks through it.
struct CipherEngine {
    bool loaded = false;
    bool decrypt = false;
    bool cbc = false;
    std::array<BYTE, kSm4BlockLen> key{};
    std::array<BYTE, kSm4BlockLen> chain{}; // the IV, then the last ciphertext block
    SecureBytes pending;                    // the last chunk's result, until fetched
    bool hasPending = false;
    void Clear();
};
// B0 9B 00/01/02: the status word, and the data of a fetch.
WORD CipherApdu(CipherEngine& engine, const BYTE* pbCommand, ULONG ulCommandLen, SecureBytes& data);

} // namespace ukey
