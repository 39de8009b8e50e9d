/*
 * Makes and uses 3DES session keys, and imports RSA and SM2 private keys that arrive encrypted
 * under an exchange key. Random keys and those unwrapped from a SIMPLEBLOB both end in
 * SessionKeyFromBytes. Encryption and decryption work in place and may span calls: the key's chain
 * carries the last ciphertext block onward and returns to the vector after a final call or a
 * change of mode or vector. An encrypted private key is decrypted with a given key or the
 * container's own, checked, and stored if there is a container. Callers receive the new key object
 * only once everything has succeeded.
 */
#include "platform/crypt/SessionKey.h"

#include "platform/crypt/CryptProviders.h"

#include <algorithm>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

namespace crypt_detail {

namespace {

using BnPtr = OpenSslPtr<BIGNUM, BN_clear_free>;
using BnCtxPtr = OpenSslPtr<BN_CTX, BN_CTX_free>;
using EcGroupPtr = OpenSslPtr<EC_GROUP, EC_GROUP_free>;
using EcPointPtr = OpenSslPtr<EC_POINT, EC_POINT_free>;
using CipherPtr = OpenSslPtr<EVP_CIPHER, EVP_CIPHER_free>;
using CipherCtxPtr = OpenSslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

// 24 key bytes of eight bits, parity bits included; a request for the effective strength of 168
// bits is refused.
constexpr DWORD kTripleDesBits = 192;
// Bytes in an SM2 coordinate, in a private scalar and in the hash of an SM2 ciphertext.
constexpr size_t kSm2Field = 32;
// The smallest PKCS#1 v1.5 padding string.
constexpr size_t kMinPadding = 8;
constexpr char kRsaEncryptionOid[] = "1.2.840.113549.1.1.1";
constexpr char kSymmetricCipherOid[] = "1.3.6.1.4.1.4929.1.7";
constexpr size_t kLongSessionKey = 32;

// Three-key 3DES over whole blocks, without padding; out may be in.
bool TripleDes(bool bEncrypt, const BYTE* pbKey, DWORD dwMode, const BYTE* pbIv, const BYTE* pbIn,
               size_t cb, BYTE* pbOut)
{
    // Empty input succeeds before a cipher is fetched, so the pointers are not looked at; a
    // non-final call with no data relies on this.
    if (cb == 0) return true;
    CipherPtr cipher(EVP_CIPHER_fetch(
        nullptr, dwMode == CRYPT_MODE_ECB ? "DES-EDE3-ECB" : "DES-EDE3-CBC", kDefaultProvider));
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int outl = 0;
    // With padding off, a trailing partial block would stay inside the context and outl would fall
    // short of cb, so the last comparison turns it into a failure. No final call is needed, as
    // whole blocks come out of the update.
    return cipher && ctx &&
           EVP_CipherInit_ex(ctx.get(), cipher.get(), nullptr, pbKey,
                             dwMode == CRYPT_MODE_ECB ? nullptr : pbIv, bEncrypt ? 1 : 0) == 1 &&
           EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
           EVP_CipherUpdate(ctx.get(), pbOut, &outl, pbIn, static_cast<int>(cb)) == 1 &&
           static_cast<size_t>(outl) == cb;
}

// The length of a PKCS#5-padded plaintext of cb bytes; false when the padding is wrong.
bool UnpaddedLength(const BYTE* pb, size_t cb, size_t& n)
{
    if (cb == 0 || cb % TRIPLE_DES_BLOCK != 0) return false;
    const BYTE pad = pb[cb - 1];
    // Padding is 1 to 8 bytes, each holding their count, so a whole number of blocks still carries
    // a full block of padding. Sixteen bytes ending in 03 03 03 give n = 13; a single block of
    // eight 08 bytes gives n = 0.
    if (pad == 0 || pad > TRIPLE_DES_BLOCK) return false;
    for (size_t i = cb - pad; i < cb; ++i)
        if (pb[i] != pad) return false;
    n = cb - pad;
    return true;
}

// One block-cipher message decrypted and unpadded (ECB for the device import).
HRESULT DecryptPadded(const BYTE* pbKey, const BYTE* pbIn, size_t cb, SecretBytes& plain)
{
    if (cb == 0 || cb % TRIPLE_DES_BLOCK != 0) return NTE_BAD_DATA;
    plain.Get().assign(cb, 0);
    if (!TripleDes(false, pbKey, CRYPT_MODE_ECB, nullptr, pbIn, cb, plain.Get().data()))
        return NTE_FAIL;
    size_t n = 0;
    if (!UnpaddedLength(plain.Get().data(), cb, n)) return NTE_BAD_DATA;
    // The padding is wiped first because shrinking a vector does not overwrite the bytes it cuts
    // off.
    OPENSSL_cleanse(plain.Get().data() + n, cb - n);
    plain.Get().resize(n);
    return S_OK;
}

// DES keeps seven key bits per byte and uses the lowest one to make the count of ones odd. 0x03
// becomes 0x02, whose upper bits already hold one 1, and 0x00 becomes 0x01.
void SetOddParity(std::vector<BYTE>& key)
{
    for (BYTE& b : key) {
        BYTE bits = b & 0xFE;
        int ones = 0;
        for (int i = 1; i < 8; ++i)
            ones += (bits >> i) & 1;
        b = static_cast<BYTE>(bits | ((ones % 2 == 0) ? 1 : 0));
    }
}

// c^d mod n of an RSA private key, big-endian, as long as the modulus. Works for keys whose
// exponents are 1 as well, which the library's own decryption may refuse.
HRESULT RsaRawPrivate(EVP_PKEY* key, const BYTE* pbIn, size_t cb, SecretBytes& out)
{
    BIGNUM *rawN = nullptr, *rawD = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &rawN);
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_D, &rawD);
    // The getter allocates both numbers, so they are owned here at once and cleared when freed,
    // even if just one of them was found.
    BnPtr n(rawN), d(rawD);
    if (!n || !d) return NTE_BAD_KEY;
    const size_t size = static_cast<size_t>(BN_num_bytes(n.get()));
    // The input must be exactly as long as the modulus: a shorter one is not padded with zeros.
    if (cb != size) return NTE_BAD_DATA;
    BnPtr c(BN_bin2bn(pbIn, static_cast<int>(cb), nullptr)), m(BN_new());
    BnCtxPtr ctx(BN_CTX_new());
    if (!c || !m || !ctx) return NTE_NO_MEMORY;
    // RSA is defined for values below the modulus only; a larger one would be silently reduced.
    if (BN_cmp(c.get(), n.get()) >= 0) return NTE_BAD_DATA;
    BN_set_flags(d.get(), BN_FLG_CONSTTIME);
    if (BN_mod_exp_mont_consttime(m.get(), c.get(), d.get(), n.get(), ctx.get(), nullptr) != 1)
        return NTE_FAIL;
    // The result is padded on the left to the full length. The leading 00 of a PKCS#1 block would
    // otherwise be lost, and Pkcs1Type2Message looks for it at index 0.
    out.Get().assign(size, 0);
    return BN_bn2binpad(m.get(), out.Get().data(), static_cast<int>(size)) == static_cast<int>(size)
               ? S_OK
               : NTE_FAIL;
}

// The message of a PKCS#1 v1.5 type-2 block 00 02 PS 00 M, or false.
bool Pkcs1Type2Message(const SecretBytes& block, size_t& offset)
{
    const std::vector<BYTE>& b = block.Get();
    if (b.size() < 3 + kMinPadding || b[0] != 0 || b[1] != 2) return false;
    // PS has no zero bytes, so the first zero from index 2 ends it. In a 128-byte block with a
    // 24-byte key, PS takes 101 bytes, the zero is at index 103 and offset becomes 104. An empty
    // message passes here, with offset equal to the block's size; the caller has to check the
    // length.
    size_t i = 2;
    while (i < b.size() && b[i] != 0)
        ++i;
    if (i == b.size() || i - 2 < kMinPadding) return false;
    offset = i + 1;
    return true;
}

HRESULT OidContent(const char* oid, std::vector<BYTE>& content)
{
    return OidToDer(oid, &content);
}

// Compares encoded content octets. An element with another tag, or an OID text that cannot be
// encoded, counts as no match.
bool IsOid(const DerElement& e, const char* oid)
{
    std::vector<BYTE> content;
    return e.tag == 0x06 && SUCCEEDED(OidContent(oid, content)) && content.size() == e.length &&
           std::equal(content.begin(), content.end(), e.content);
}

// SEQUENCE { INTEGER 1, OID rsaEncryption, OID symmetric, OCTET STRING key, OCTET STRING data }.
bool ParseRsaKeyStructure(const BYTE* pb, size_t cb, DerElement& sessionKey, DerElement& data)
{
    DerReader top(pb, cb);
    DerElement seq, version, asym, sym;
    // Bytes after the sequence are refused here, and bytes left inside it by the last check below.
    if (!top.Expect(0x30, seq) || !top.AtEnd()) return false;
    DerReader r(seq);
    return r.Expect(0x02, version) && version.length == 1 && version.content[0] == 1 &&
           r.Next(asym) && IsOid(asym, kRsaEncryptionOid) && r.Next(sym) &&
           IsOid(sym, kSymmetricCipherOid) && r.Expect(0x04, sessionKey) && r.Expect(0x04, data) &&
           r.AtEnd();
}

HRESULT LoadExchangeKey(const ProviderBinding& binding, std::unique_ptr<KeyObject>& exchange)
{
    HRESULT hr = LoadContainerKey(binding, AT_KEYEXCHANGE, exchange);
    // ImportEncryptedKeyBlob passes on only NTE_NO_KEY and NTE_BAD_KEY, so without this mapping
    // NTE_BAD_KEYSET would reach its caller as NTE_BAD_DATA.
    return hr == NTE_BAD_KEYSET ? NTE_NO_KEY : hr;
}

// Opens two layers: the exchange key decrypts the session key, and that decrypts the DER of the
// RSA private key with 3DES in ECB mode. The result must then agree with the blob's stated size
// and be a consistent pair.
HRESULT ImportEncryptedRsaKey(const KeyObject& exchange, const ENCRYPTED_RSA_KEY_BLOB& blob,
                              const BYTE* pbData, size_t cbData, EvpPkeyPtr& imported)
{
    DerElement sessionKey, data;
    if (!ParseRsaKeyStructure(pbData, cbData, sessionKey, data)) return NTE_BAD_DATA;
    if (exchange.family != KeyFamily::Rsa) return NTE_BAD_KEY;
    // The authority writes the wrapped key most significant byte first.
    std::vector<BYTE> wrapped(sessionKey.content, sessionKey.content + sessionKey.length);
    // DecryptData takes RSA ciphertext least significant byte first.
    std::reverse(wrapped.begin(), wrapped.end());
    SecretBytes clearKey;
    if (wrapped.empty() || FAILED(DecryptData(KeyFamily::Rsa, exchange.key.get(), wrapped.data(),
                                              wrapped.size(), 0, clearKey))) {
        return NTE_BAD_DATA;
    }
    // A 32-byte key carries the 3DES key in its first 24 bytes.
    const size_t n = clearKey.Get().size();
    // DecryptPadded receives only a pointer and reads 24 bytes from it, so the length has to be
    // settled here. The last eight bytes of a 32-byte key are not used.
    if (n != TRIPLE_DES_KEY_BYTES && n != kLongSessionKey) return NTE_BAD_DATA;
    SecretBytes der;
    if (FAILED(DecryptPadded(clearKey.Get().data(), data.content, data.length, der)))
        return NTE_BAD_DATA;
    const unsigned char* p = der.Get().data();
    EvpPkeyPtr key(d2i_PrivateKey_ex(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.Get().size()),
                                     nullptr, kDefaultProvider));
    // Decoding moves p past what it read; anything short of the end means that extra bytes follow
    // the key.
    if (!key || p != der.Get().data() + der.Get().size() ||
        static_cast<DWORD>(EVP_PKEY_get_bits(key.get())) != blob.dwKeyBits) {
        return NTE_BAD_DATA;
    }
    EvpPkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), kDefaultProvider));
    // A failed check leaves errors on OpenSSL's queue for this thread. The mark lets them be
    // dropped without touching earlier ones, so they cannot be mistaken for the cause of a later
    // failure.
    ERR_set_mark();
    const bool bPair = check && EVP_PKEY_pairwise_check(check.get()) == 1;
    ERR_pop_to_mark();
    if (!bPair) return NTE_BAD_DATA;
    imported = std::move(key);
    return S_OK;
}

// The SM2 key pair of a private scalar, 1 <= d <= n - 2.
HRESULT Sm2KeyFromScalar(const BYTE* pbD, EvpPkeyPtr& key)
{
    EcGroupPtr group(EC_GROUP_new_by_curve_name(NID_sm2));
    BnPtr d(BN_bin2bn(pbD, kSm2Field, nullptr)), limit(BN_new());
    BnCtxPtr ctx(BN_CTX_new());
    if (!group || !d || !limit || !ctx) return NTE_NO_MEMORY;
    if (BN_copy(limit.get(), EC_GROUP_get0_order(group.get())) == nullptr ||
        BN_sub_word(limit.get(), 1) != 1) {
        return NTE_FAIL;
    }
    // limit is n - 1, so this refuses zero and everything from n - 1 up. SM2 signing needs the
    // inverse of 1 + d modulo n, which does not exist for d = n - 1.
    if (BN_is_zero(d.get()) || BN_cmp(d.get(), limit.get()) >= 0) return NTE_BAD_DATA;
    EcPointPtr point(EC_POINT_new(group.get()));
    // The uncompressed point: a 04 byte, then X and Y, 65 bytes together.
    BYTE pub[1 + 2 * kSm2Field];
    if (!point ||
        EC_POINT_mul(group.get(), point.get(), d.get(), nullptr, nullptr, ctx.get()) != 1 ||
        EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, pub, sizeof pub,
                           ctx.get()) != sizeof pub) {
        return NTE_FAIL;
    }
    return Sm2KeyFromPoint(pub, d.get(), key) == S_OK ? S_OK : NTE_FAIL;
}

// The data carries only the private scalar, so the public point is computed from it. SM2
// ciphertext is as long as its plaintext plus C1 and C3, which fixes the size at 64 + 32 + 32 =
// 128 bytes.
HRESULT ImportEncryptedSm2Key(const KeyObject& exchange, const BYTE* pbData, size_t cbData,
                              EvpPkeyPtr& imported)
{
    // C1 (64) || C3 (32) || C2, and C2 is the 32-byte scalar.
    if (cbData != 3 * kSm2Field + kSm2Field) return NTE_BAD_DATA;
    if (exchange.family != KeyFamily::Sm2) return NTE_BAD_KEY;
    SecretBytes scalar;
    if (FAILED(DecryptData(KeyFamily::Sm2, exchange.key.get(), pbData, cbData, 0, scalar)) ||
        scalar.Get().size() != kSm2Field) {
        return NTE_BAD_DATA;
    }
    return Sm2KeyFromScalar(scalar.Get().data(), imported);
}

} // namespace

// Builds the key object for 24 bytes in their natural order. Parity is not checked, and the key
// starts with a zero vector that the chain copies.
HRESULT SessionKeyFromBytes(ALG_ID algId, const BYTE* pb, size_t cb, DWORD dwFlags,
                            std::unique_ptr<KeyObject>& key)
{
    if (algId != CALG_3DES) return NTE_BAD_ALGID;
    if (cb != TRIPLE_DES_KEY_BYTES) return NTE_BAD_DATA;
    auto object = std::make_unique<KeyObject>();
    object->symmetric = true;
    object->algId = algId;
    // The mask also drops the key length that NewSessionKey's callers put in the upper half of the
    // flags.
    object->flags = dwFlags & CRYPT_EXPORTABLE;
    object->secret = SecretBytes(pb, cb);
    object->iv.assign(TRIPLE_DES_BLOCK, 0);
    object->chain = object->iv;
    key = std::move(object);
    return S_OK;
}

HRESULT NewSessionKey(ALG_ID algId, DWORD dwFlags, std::unique_ptr<KeyObject>& key)
{
    if (algId != CALG_3DES) return NTE_BAD_ALGID;
    // The upper 16 bits of the flags ask for a length in bits: 0x00C00000 gives 192, and 0 takes
    // the default, which is the same.
    const DWORD bits = dwFlags >> 16;
    if (bits != 0 && bits != kTripleDesBits) return NTE_BAD_FLAGS;
    SecretBytes bytes(TRIPLE_DES_KEY_BYTES);
    if (RAND_bytes(bytes.Get().data(), static_cast<int>(TRIPLE_DES_KEY_BYTES)) != 1)
        return NTE_FAIL;
    SetOddParity(bytes.Get());
    return SessionKeyFromBytes(algId, bytes.Get().data(), bytes.Get().size(), dwFlags, key);
}

BOOL GetSessionKeyParam(const KeyObject& key, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen)
{
    switch (dwParam) {
    case KP_ALGID: return CopyOutDword(key.algId, pbData, pdwDataLen);
    case KP_KEYLEN: return CopyOutDword(kTripleDesBits, pbData, pdwDataLen);
    case KP_BLOCKLEN: return CopyOutDword(TRIPLE_DES_BLOCK * 8, pbData, pdwDataLen);
    case KP_MODE: return CopyOutDword(key.mode, pbData, pdwDataLen);
    case KP_IV: return CopyOut(key.iv, pbData, pdwDataLen);
    case KP_PERMISSIONS:
        return CopyOutDword(CRYPT_READ | ((key.flags & CRYPT_EXPORTABLE) ? CRYPT_EXPORT : 0),
                            pbData, pdwDataLen);
    default: return Fail(NTE_BAD_TYPE);
    }
}

BOOL SetSessionKeyParam(KeyObject& key, DWORD dwParam, const BYTE* pbData)
{
    if (pbData == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    switch (dwParam) {
    case KP_MODE: {
        const DWORD mode = GetU32(pbData);
        if (mode != CRYPT_MODE_CBC && mode != CRYPT_MODE_ECB) return Fail(NTE_BAD_DATA);
        key.mode = mode;
        // A new mode starts a new message, so ciphertext chained under the old one must not carry
        // over. An unknown mode has returned before this and leaves the key unchanged.
        key.chain = key.iv;
        return TRUE;
    }
    case KP_IV:
        // The call carries no length: a vector is one block.
        key.iv.assign(pbData, pbData + TRIPLE_DES_BLOCK);
        key.chain = key.iv;
        return TRUE;
    default: return Fail(NTE_BAD_TYPE);
    }
}

// Decrypts in place. A non-final call takes whole blocks, possibly none, and keeps *pcb; the final
// one needs at least one block and sets *pcb to the length without padding.
HRESULT SessionDecrypt(KeyObject& key, BOOL bFinal, BYTE* pb, DWORD* pcb)
{
    const size_t cb = *pcb;
    if (cb % TRIPLE_DES_BLOCK != 0 || (bFinal && cb == 0)) return NTE_BAD_DATA;
    // CBC needs the last ciphertext block for the next call, and decrypting in place overwrites
    // it, so it is copied beforehand.
    std::vector<BYTE> nextChain;
    if (cb != 0) nextChain.assign(pb + cb - TRIPLE_DES_BLOCK, pb + cb);
    if (!TripleDes(false, key.secret.Get().data(), key.mode, key.chain.data(), pb, cb, pb))
        return NTE_FAIL;
    if (!bFinal) {
        if (!nextChain.empty()) key.chain = nextChain;
        return S_OK;
    }
    // Reset before the padding is looked at, so the key is ready for a new message even when this
    // one is refused.
    key.chain = key.iv;
    size_t n = 0;
    if (!UnpaddedLength(pb, cb, n)) {
        // With wrong padding the caller gets no plaintext: the whole buffer is wiped and *pcb
        // stays as it was.
        OPENSSL_cleanse(pb, cb);
        return NTE_BAD_DATA;
    }
    OPENSSL_cleanse(pb + n, cb - n);
    *pcb = static_cast<DWORD>(n);
    return S_OK;
}

size_t SessionEncryptedSize(BOOL bFinal, size_t cb)
{
    // A final call adds 1 to 8 bytes of padding: 13 bytes become 16, and 16 become 24.
    return bFinal ? (cb / TRIPLE_DES_BLOCK + 1) * TRIPLE_DES_BLOCK : cb;
}

HRESULT SessionEncrypt(KeyObject& key, BOOL bFinal, BYTE* pb, DWORD* pcb, DWORD cbBuffer)
{
    const size_t cb = *pcb;
    if (!bFinal && cb % TRIPLE_DES_BLOCK != 0) return NTE_BAD_DATA;
    const size_t total = SessionEncryptedSize(bFinal, cb);
    // Returns before anything is written, so data, length and chain are intact and the call can be
    // repeated with a larger buffer.
    if (cbBuffer < total) return NTE_BAD_LEN;
    // Zero in a non-final call, where total equals cb and the fill below writes nothing. For 13
    // final bytes it is 3, written three times.
    const BYTE pad = static_cast<BYTE>(total - cb);
    std::fill(pb + cb, pb + total, pad);
    if (!TripleDes(true, key.secret.Get().data(), key.mode, key.chain.data(), pb, total, pb))
        return NTE_FAIL;
    if (bFinal)
        key.chain = key.iv;
    else if (total != 0)
        key.chain.assign(pb + total - TRIPLE_DES_BLOCK, pb + total);
    *pcb = static_cast<DWORD>(total);
    return S_OK;
}

// Takes a SIMPLEBLOB: the blob header, the ALG_ID of the wrapping key, then the RSA block least
// significant byte first. Reversed, it is decrypted by RsaRawPrivate, stripped of its padding and
// made into a session key.
HRESULT UnwrapSimpleBlob(const BYTE* pb, size_t cb, const KeyObject& exchange,
                         std::unique_ptr<KeyObject>& key, DWORD dwFlags)
{
    constexpr size_t kHeader = sizeof(BLOBHEADER) + sizeof(ALG_ID);
    if (exchange.symmetric || exchange.family != KeyFamily::Rsa || !exchange.hasPrivate)
        return NTE_BAD_KEY;
    if (pb == nullptr || cb <= kHeader || pb[0] != SIMPLEBLOB || pb[1] != CUR_BLOB_VERSION)
        return NTE_BAD_DATA;
    const ALG_ID algId = GetU32(pb + 4);
    if (algId != CALG_3DES) return NTE_BAD_ALGID;
    // The blob names the algorithm its key was wrapped with, so a signature key of the same family
    // does not pass for an exchange key.
    if (GetU32(pb + 8) != exchange.algId) return NTE_BAD_KEY;
    std::vector<BYTE> wrapped(pb + kHeader, pb + cb);
    std::reverse(wrapped.begin(), wrapped.end());
    SecretBytes block;
    HRESULT hr = RsaRawPrivate(exchange.key.get(), wrapped.data(), wrapped.size(), block);
    if (FAILED(hr)) return hr;
    size_t offset = 0;
    if (!Pkcs1Type2Message(block, offset)) return NTE_BAD_DATA;
    // Reversing the blob put the block, and the key inside it, in their natural order.
    const SecretBytes clear(block.Get().data() + offset, block.Get().size() - offset);
    return SessionKeyFromBytes(algId, clear.Get().data(), clear.Get().size(), dwFlags, key);
}

bool IsEncryptedKeyBlob(const BYTE* pb, size_t cb)
{
    // The length check covers the four bytes read here. The reserved word, little-endian in bytes
    // 2 and 3, is what marks the encrypted form; it is zero in an ordinary private key blob.
    return pb != nullptr && cb >= sizeof(BLOBHEADER) && pb[0] == PRIVATEKEYBLOB &&
           (pb[2] | (pb[3] << 8)) == ENCRYPTED_KEY_BLOB_RESERVED;
}

// Expects a blob that IsEncryptedKeyBlob has accepted, since pb[1] is read before cb is compared
// with the full structure. The key comes from decryptKey if given, otherwise from the binding's
// container.
HRESULT ImportEncryptedKeyBlob(const BindingPtr& binding, const BYTE* pb, size_t cb,
                               const KeyObject* decryptKey, DWORD dwFlags,
                               std::unique_ptr<KeyObject>& key)
{
    if (!binding->entry->vendor || (!binding->hasContainer && decryptKey == nullptr))
        return NTE_BAD_TYPE;
    // A key that decrypts the blob comes from the same provider, as CryptImportKey wants it.
    if (decryptKey != nullptr &&
        (decryptKey->symmetric || !decryptKey->hasPrivate || !decryptKey->binding ||
         decryptKey->binding->entry != binding->entry))
        return NTE_BAD_KEY;
    if (pb[1] != CUR_BLOB_VERSION) return NTE_BAD_DATA;
    const bool bRsa = binding->entry->family == KeyFamily::Rsa;
    const ALG_ID expected = bRsa ? CALG_RSA_KEYX : CALG_SM2_KEYX;
    DWORD dwDataBits = 0;
    const BYTE* pbData = nullptr;
    ENCRYPTED_RSA_KEY_BLOB rsa{};
    if (bRsa) {
        if (cb != sizeof rsa) return NTE_BAD_DATA;
        // Copied out because the caller's bytes need not be aligned for the structure.
        std::memcpy(&rsa, pb, sizeof rsa);
        if (rsa.hdr.aiKeyAlg != expected || rsa.aiAlgid != expected) return NTE_BAD_DATA;
        dwDataBits = rsa.dwDataBits;
        pbData = rsa.pbData;
    } else {
        ENCRYPTED_SM2_KEY_BLOB sm2{};
        if (cb != sizeof sm2) return NTE_BAD_DATA;
        std::memcpy(&sm2, pb, sizeof sm2);
        if (sm2.hdr.aiKeyAlg != expected || sm2.aiAlgid != expected) return NTE_BAD_DATA;
        dwDataBits = sm2.dwDataBits;
        pbData = sm2.pbData;
    }
    // The length is given in bits and must make whole bytes; an SM2 key has 1024 bits, or 128
    // bytes.
    if (pbData == nullptr || dwDataBits == 0 || dwDataBits % 8 != 0 ||
        dwDataBits / 8 > ENCRYPTED_KEY_MAX_DATA) {
        return NTE_BAD_DATA;
    }
    // Owns the container's key for the rest of the call, as decryptKey may point into it.
    std::unique_ptr<KeyObject> containerKey;
    if (decryptKey == nullptr) {
        HRESULT hr = LoadExchangeKey(*binding, containerKey);
        if (FAILED(hr)) return hr == NTE_NO_KEY || hr == NTE_BAD_KEY ? hr : NTE_BAD_DATA;
        decryptKey = containerKey.get();
    }
    auto object = std::make_unique<KeyObject>();
    HRESULT hr = bRsa ? ImportEncryptedRsaKey(*decryptKey, rsa, pbData, dwDataBits / 8, object->key)
                      : ImportEncryptedSm2Key(*decryptKey, pbData, dwDataBits / 8, object->key);
    // Failures other than a missing or unsuitable key are reported as bad data, whichever step
    // they came from.
    if (FAILED(hr)) return hr == NTE_NO_KEY || hr == NTE_BAD_KEY ? hr : NTE_BAD_DATA;
    object->binding = binding;
    object->family = binding->entry->family;
    object->keySpec = AT_KEYEXCHANGE;
    object->algId = expected;
    object->flags = dwFlags & (CRYPT_EXPORTABLE | CRYPT_ARCHIVABLE);
    object->hasPrivate = true;
    // Without a container the key lives only as long as its handle: a trial import.
    if (!binding->hasContainer)
        object->keySpec = 0;
    else if (FAILED(hr = StoreContainerKey(*binding, *object)))
        return hr;
    // Handed over only after storing has succeeded, so a failed import leaves the caller's pointer
    // alone.
    key = std::move(object);
    return S_OK;
}

} // namespace crypt_detail
