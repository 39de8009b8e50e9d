/*
 * Does raw RSA arithmetic through OpenSSL on key records held as fixed-size byte arrays, makes new
 * key pairs and reads private keys from DER. Both operations turn the input and the modulus into
 * BIGNUMs, put them through the same operand check and write a result as wide as the key's bits;
 * the private one also rebuilds an OpenSSL key from the record. An imported key takes two steps:
 * DerDecodeRSAKey fills a left-aligned record with one length per value, and RightAlignRSAKey
 * turns it into the record the private operation reads. The hex formatter stands apart from all
 * this.
 */
#include "skf/soft/SoftRSA.h"

#include "platform/core/WinError.h"
#include "sdk/codec/sm/SMHandles.h"

#include <array>
#include <cstring>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <utility>

namespace {

constexpr BYTE DER_TAG_SEQUENCE = 0x30;
constexpr BYTE DER_TAG_INTEGER = 0x02;
constexpr BYTE DER_LONG_LENGTH = 0x80;
// Nothing in a key of at most 2048 bits needs more than two length octets.
constexpr ULONG DER_MAX_LENGTH_OCTETS = 2;
// An outer SEQUENCE up to this length holds a 1024-bit key; anything longer a 2048-bit one.
constexpr ULONG DER_1024_BIT_KEY_MAX_LENGTH = 1024;

// Rounds up to whole bytes: 1024 bits give 128, 1025 give 129.
ULONG ModulusBytes(ULONG bits)
{
    return (bits + 7) / 8;
}

// A secret is allocated with BN_secure_new and flagged so that OpenSSL picks its constant-time
// paths. No input bytes give the number 0; a failed allocation gives null, so callers test each
// result before use.
BNPtr BytesToBN(const BYTE* pb, size_t cb, bool bSecret)
{
    BNPtr bn(bSecret ? BN_secure_new() : BN_new());
    if (!bn || BN_bin2bn(pb, static_cast<int>(cb), bn.get()) == nullptr) return nullptr;
    if (bSecret) BN_set_flags(bn.get(), BN_FLG_CONSTTIME);
    return bn;
}

// What both operations check before they compute: a usable bits, a modulus that is neither zero
// nor longer than bits, an input below the modulus.
int CheckOperands(ULONG bits, const BIGNUM* n, const BIGNUM* input, ULONG cbIn)
{
    // The order decides which code is reported: a record with an unusable bits gets the length
    // error even if its modulus is bad too.
    if (bits > SOFT_RSA_MAX_BITS || bits == 0) return SOFT_RSA_E_MODULUS_LEN;
    if (cbIn > SOFT_RSA_MAX_MODULUS_BYTES) return SOFT_RSA_E_DATA;
    // A modulus shorter than bits passes: 1016 significant bits under bits = 1024 are accepted,
    // and the result still fills 128 bytes.
    if (BN_is_zero(n) || static_cast<ULONG>(BN_num_bits(n)) > bits) return SOFT_RSA_E_KEY;
    if (BN_ucmp(input, n) >= 0) return SOFT_RSA_E_DATA;
    return 0;
}

bool PushValue(OSSL_PARAM_BLD* bld, const char* name, const BIGNUM* bn)
{
    // The builder keeps only a pointer to bn until OSSL_PARAM_BLD_to_param copies the number, so
    // bn must live until that call has returned.
    return OSSL_PARAM_BLD_push_BN(bld, name, bn) == 1;
}

// The private key as OpenSSL's RSA key, whose private operation is constant-time and blinded.
EvpPkeyPtr MakePrivateKey(const SoftRsaPrivateKey& key, const BIGNUM* n)
{
    // The conversion takes whole fields, so the values must be right-aligned: leading zero bytes
    // do not count, but 01 00 01 followed by zeros would be a far larger number than 65537.
    BNPtr e = BytesToBN(key.publicExponent, sizeof(key.publicExponent), false);
    BNPtr d = BytesToBN(key.privateExponent, sizeof(key.privateExponent), true);
    BNPtr p = BytesToBN(key.prime[0], SOFT_RSA_MAX_PRIME_BYTES, true);
    BNPtr q = BytesToBN(key.prime[1], SOFT_RSA_MAX_PRIME_BYTES, true);
    BNPtr dP = BytesToBN(key.primeExponent[0], SOFT_RSA_MAX_PRIME_BYTES, true);
    BNPtr dQ = BytesToBN(key.primeExponent[1], SOFT_RSA_MAX_PRIME_BYTES, true);
    BNPtr qInv = BytesToBN(key.coefficient, sizeof(key.coefficient), true);
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!e || !d || !p || !q || !dP || !dQ || !qInv || !bld) return nullptr;
    if (BN_is_zero(e.get()) || BN_is_zero(p.get()) || BN_is_zero(q.get())) return nullptr;
    if (!PushValue(bld.get(), OSSL_PKEY_PARAM_RSA_N, n) ||
        !PushValue(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) ||
        !PushValue(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) ||
        !PushValue(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) ||
        !PushValue(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) ||
        !PushValue(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dP.get()) ||
        !PushValue(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dQ.get()) ||
        !PushValue(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qInv.get()))
        return nullptr;
    ParamsPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* pkey = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_KEYPAIR, params.get()) != 1)
        return nullptr;
    // The raw pointer has no owner until here; the wrapper takes it over for the caller.
    return EvpPkeyPtr(pkey);
}

BNPtr GetKeyValue(const EVP_PKEY* pkey, const char* name)
{
    BIGNUM* bn = nullptr;
    // Since bn starts as null, OpenSSL allocates the number and the caller has to free it, which
    // the wrapper below does.
    if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1) return nullptr;
    BNPtr owned(bn);
    BN_set_flags(owned.get(), BN_FLG_CONSTTIME);
    return owned;
}

bool PutValue(const BIGNUM* bn, BYTE* pbField, size_t cbField)
{
    // BN_bn2binpad fills the front with zeros and returns -1 when the number is too long. 65537 in
    // a field of 256 bytes becomes 253 zero bytes and then 01 00 01.
    return BN_bn2binpad(bn, pbField, static_cast<int>(cbField)) == static_cast<int>(cbField);
}

// The DER length at pbDer[*pOffset], within cbDer; moves *pOffset past the length octets and
// checks that the content fits in what is left.
bool ReadDerLength(const BYTE* pbDer, ULONG cbDer, ULONG* pOffset, ULONG* pcbContent)
{
    // Works on a copy, so that *pOffset moves only on success.
    ULONG off = *pOffset;
    if (off >= cbDer) return false;
    BYTE first = pbDer[off++];
    ULONG length = first;
    if (first >= DER_LONG_LENGTH) {
        // The low seven bits count the length octets that follow: 82 04 A4 has two and gives
        // 0x04A4 = 1188. A count of 0 is BER's indefinite form, which DER does not allow.
        ULONG nOctets = first & ~DER_LONG_LENGTH;
        if (nOctets == 0 || nOctets > DER_MAX_LENGTH_OCTETS || nOctets > cbDer - off) return false;
        length = 0;
        for (ULONG i = 0; i < nOctets; ++i)
            length = (length << 8) | pbDer[off++];
    }
    // Compared with the bytes left instead of being added to off, so no sum can wrap around.
    if (length > cbDer - off) return false;
    *pOffset = off;
    *pcbContent = length;
    return true;
}

// The value fields of either key form, in the order of the DER INTEGERs.
template <typename Key> auto KeyFields(Key& key)
{
    // pb takes its constness from Key, so one table serves for reading a const record and for
    // filling a writable one. The rows must keep the order of SoftRsaKeyValue, because valueLength
    // is indexed by the same numbers.
    struct KeyField {
        decltype(&key.modulus[0]) pb;
        ULONG cb;
    };
    return std::array<KeyField, RSA_VALUE_COUNT>{{
        {key.modulus, sizeof(key.modulus)},
        {key.publicExponent, sizeof(key.publicExponent)},
        {key.privateExponent, sizeof(key.privateExponent)},
        {key.prime[0], SOFT_RSA_MAX_PRIME_BYTES},
        {key.prime[1], SOFT_RSA_MAX_PRIME_BYTES},
        {key.primeExponent[0], SOFT_RSA_MAX_PRIME_BYTES},
        {key.primeExponent[1], SOFT_RSA_MAX_PRIME_BYTES},
        {key.coefficient, sizeof(key.coefficient)},
    }};
}

} // namespace

// The input becomes a number before pbOut is written, so the two buffers may overlap. *pcbOut is
// set on success only.
int soft_RSA_PublicEncrypt(BYTE* pbOut, ULONG* pcbOut, const BYTE* pbIn, ULONG cbIn,
                           const SoftRsaPublicKey* pKey)
{
    if (pbOut == nullptr || pcbOut == nullptr || (pbIn == nullptr && cbIn != 0) || pKey == nullptr)
        return SOFT_RSA_E_FAILURE;
    // Tested before the conversion, which passes the length on as an int.
    if (cbIn > SOFT_RSA_MAX_MODULUS_BYTES) return SOFT_RSA_E_DATA;
    BNPtr m = BytesToBN(pbIn, cbIn, false);
    BNPtr n = BytesToBN(pKey->modulus, sizeof(pKey->modulus), false);
    BNPtr e = BytesToBN(pKey->exponent, sizeof(pKey->exponent), false);
    BNPtr c(BN_new());
    BNCtxPtr ctx(BN_CTX_new());
    if (!m || !n || !e || !c || !ctx) return SOFT_RSA_E_FAILURE;
    if (int rc = CheckOperands(pKey->bits, n.get(), m.get(), cbIn); rc != 0) return rc;
    if (BN_mod_exp(c.get(), m.get(), e.get(), n.get(), ctx.get()) != 1) return SOFT_RSA_E_KEY;
    // c is below n, and n has at most bits bits, so the result fits this width and gets leading
    // zeros where it is shorter.
    ULONG cbOut = ModulusBytes(pKey->bits);
    if (!PutValue(c.get(), pbOut, cbOut)) return SOFT_RSA_E_FAILURE;
    *pcbOut = cbOut;
    return 0;
}

int soft_RSA_PrivateDecrypt(BYTE* pbOut, ULONG* pcbOut, const BYTE* pbIn, ULONG cbIn,
                            const SoftRsaPrivateKey* pKey)
{
    if (pbOut == nullptr || pcbOut == nullptr || (pbIn == nullptr && cbIn != 0) || pKey == nullptr)
        return SOFT_RSA_E_FAILURE;
    if (cbIn > SOFT_RSA_MAX_MODULUS_BYTES) return SOFT_RSA_E_DATA;
    BNPtr c = BytesToBN(pbIn, cbIn, true);
    BNPtr n = BytesToBN(pKey->modulus, sizeof(pKey->modulus), false);
    if (!c || !n) return SOFT_RSA_E_FAILURE;
    if (int rc = CheckOperands(pKey->bits, n.get(), c.get(), cbIn); rc != 0) return rc;
    // Comes after CheckOperands, so the key is built only for a modulus and an input already known
    // to be in range.
    EvpPkeyPtr pkey = MakePrivateKey(*pKey, n.get());
    if (!pkey) return SOFT_RSA_E_KEY;
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1)
        return SOFT_RSA_E_FAILURE;
    // OpenSSL takes exactly the modulus length and writes as much.
    size_t cbModulus = static_cast<size_t>(BN_num_bytes(n.get()));
    BYTE input[SOFT_RSA_MAX_MODULUS_BYTES];
    BYTE output[SOFT_RSA_MAX_MODULUS_BYTES];
    size_t cbResult = sizeof(output);
    // c is below n, so it fits the modulus's own length, which can be less than
    // ModulusBytes(bits).
    if (!PutValue(c.get(), input, cbModulus)) return SOFT_RSA_E_FAILURE;
    int ok = EVP_PKEY_decrypt(ctx.get(), output, &cbResult, input, cbModulus);
    // Wiped before the result is looked at, so that success and failure are both covered.
    OPENSSL_cleanse(input, sizeof(input));
    if (ok != 1 || cbResult != cbModulus) {
        OPENSSL_cleanse(output, sizeof(output));
        return SOFT_RSA_E_KEY;
    }
    // Widens the result from the modulus's length to that of bits. With bits = 1024 and a modulus
    // of 127 bytes, one zero byte precedes the 127 result bytes; CheckOperands guarantees that the
    // difference is not negative.
    ULONG cbOut = ModulusBytes(pKey->bits);
    std::memset(pbOut, 0, cbOut - cbModulus);
    std::memcpy(pbOut + (cbOut - cbModulus), output, cbModulus);
    OPENSSL_cleanse(output, sizeof(output));
    *pcbOut = cbOut;
    return 0;
}

int RSA_GenerateKey(ULONG bits, SoftRsaPublicKey* pPublic, SoftRsaPrivateKey* pPrivate)
{
    if (bits < SOFT_RSA_MIN_BITS || bits > SOFT_RSA_MAX_BITS) return SOFT_RSA_E_MODULUS_LEN;
    if (pPublic == nullptr || pPrivate == nullptr) return SOFT_RSA_E_FAILURE;
    // OpenSSL's generator: e = 65537, n of exactly the requested length.
    EvpPkeyPtr pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
    if (!pkey) return SOFT_RSA_E_FAILURE;
    BNPtr n = GetKeyValue(pkey.get(), OSSL_PKEY_PARAM_RSA_N);
    BNPtr e = GetKeyValue(pkey.get(), OSSL_PKEY_PARAM_RSA_E);
    BNPtr d = GetKeyValue(pkey.get(), OSSL_PKEY_PARAM_RSA_D);
    BNPtr p = GetKeyValue(pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR1);
    BNPtr q = GetKeyValue(pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR2);
    BNPtr dP = GetKeyValue(pkey.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1);
    BNPtr dQ = GetKeyValue(pkey.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2);
    BNPtr qInv = GetKeyValue(pkey.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    if (!n || !e || !d || !p || !q || !dP || !dQ || !qInv) return SOFT_RSA_E_FAILURE;
    if (static_cast<ULONG>(BN_num_bits(n.get())) != bits) return SOFT_RSA_E_FAILURE;
    // The device and the callers expect the larger prime first.
    if (BN_cmp(p.get(), q.get()) < 0) {
        // Each exponent belongs to its prime and moves with it, but the coefficient has to be
        // computed anew. With p = 5 and q = 11 it is 11^-1 mod 5 = 1; after the swap it is 5^-1
        // mod 11 = 9.
        std::swap(p, q);
        std::swap(dP, dQ);
        BNCtxPtr ctx(BN_CTX_secure_new());
        if (!ctx || BN_mod_inverse(qInv.get(), q.get(), p.get(), ctx.get()) == nullptr)
            return SOFT_RSA_E_FAILURE;
    }
    pPublic->bits = bits;
    pPrivate->bits = bits;
    if (!PutValue(n.get(), pPublic->modulus, sizeof(pPublic->modulus)) ||
        !PutValue(e.get(), pPublic->exponent, sizeof(pPublic->exponent)) ||
        !PutValue(n.get(), pPrivate->modulus, sizeof(pPrivate->modulus)) ||
        !PutValue(e.get(), pPrivate->publicExponent, sizeof(pPrivate->publicExponent)) ||
        !PutValue(d.get(), pPrivate->privateExponent, sizeof(pPrivate->privateExponent)) ||
        !PutValue(p.get(), pPrivate->prime[0], SOFT_RSA_MAX_PRIME_BYTES) ||
        !PutValue(q.get(), pPrivate->prime[1], SOFT_RSA_MAX_PRIME_BYTES) ||
        !PutValue(dP.get(), pPrivate->primeExponent[0], SOFT_RSA_MAX_PRIME_BYTES) ||
        !PutValue(dQ.get(), pPrivate->primeExponent[1], SOFT_RSA_MAX_PRIME_BYTES) ||
        !PutValue(qInv.get(), pPrivate->coefficient, sizeof(pPrivate->coefficient))) {
        // The private record may be partly filled by now, so all of it is wiped, bits included.
        OPENSSL_cleanse(pPrivate, sizeof(*pPrivate));
        return SOFT_RSA_E_FAILURE;
    }
    return 0;
}

HRESULT DerReadInteger(const BYTE* pbDer, ULONG cbDer, ULONG* pOffset, BYTE* pbField, ULONG cbField,
                       ULONG* pcbValue)
{
    if (pbDer == nullptr || pOffset == nullptr || pbField == nullptr || pcbValue == nullptr)
        return NTE_BAD_DATA;
    ULONG off = *pOffset;
    ULONG length = 0;
    if (!ReadDerLength(pbDer, cbDer, &off, &length) || length == 0) return NTE_BAD_DATA;
    ULONG start = off;
    ULONG cbValue = length;
    // DER's sign byte before a value whose top bit is set.
    if (pbDer[start] == 0) {
        // A lone zero byte leaves cbValue at 0: the integer 0 comes back as an empty value, and
        // the caller decides whether to accept that.
        ++start;
        --cbValue;
    }
    if (cbValue > cbField) return NTE_BAD_DATA;
    // Only cbValue bytes are written. The rest of the field keeps what it held, which is why the
    // record must arrive cleared.
    std::memcpy(pbField, pbDer + start, cbValue);
    *pcbValue = cbValue;
    *pOffset = off + length;
    return 0;
}

HRESULT DerDecodeRSAKey(const BYTE* pbDer, ULONG cbDer, SoftRsaParsedKey* pKey)
{
    // Tested on its own because the field table and fail() both need the record.
    if (pKey == nullptr) return NTE_BAD_DATA;
    const auto fields = KeyFields(*pKey);
    auto fail = [pKey]() {
        OPENSSL_cleanse(pKey, sizeof(*pKey));
        return NTE_BAD_DATA;
    };
    if (pbDer == nullptr || cbDer < 2 || pbDer[0] != DER_TAG_SEQUENCE) return fail();
    ULONG off = 1;
    ULONG cbSequence = 0;
    if (!ReadDerLength(pbDer, cbDer, &off, &cbSequence)) return fail();
    // Everything below is read within the SEQUENCE, whatever follows it.
    const ULONG end = off + cbSequence;
    // The size is chosen by length alone. With full-length values the content is about 606 bytes
    // for a 1024-bit key and about 1189 for a 2048-bit one, well to either side of the limit.
    pKey->bits = cbSequence <= DER_1024_BIT_KEY_MAX_LENGTH ? SOFT_RSA_MIN_BITS : SOFT_RSA_MAX_BITS;
    BYTE version[SOFT_RSA_MAX_PRIME_BYTES];
    ULONG cbVersion = 0;
    if (off >= end || pbDer[off] != DER_TAG_INTEGER) return fail();
    ++off;
    // The version is read only to step over it. Version 0 has cbVersion 0 and passes, whereas a
    // zero among the eight key values is refused.
    if (DerReadInteger(pbDer, end, &off, version, sizeof(version), &cbVersion) != 0) return fail();
    for (ULONG i = 0; i < RSA_VALUE_COUNT; ++i) {
        if (off >= end || pbDer[off] != DER_TAG_INTEGER) return fail();
        ++off;
        ULONG cbValue = 0;
        if (DerReadInteger(pbDer, end, &off, fields[i].pb, fields[i].cb, &cbValue) != 0 ||
            cbValue == 0)
            return fail();
        pKey->valueLength[i] = cbValue;
    }
    return 0;
}

HRESULT RightAlignRSAKey(const SoftRsaParsedKey* pParsed, SoftRsaPrivateKey* pKey)
{
    if (pParsed == nullptr || pKey == nullptr) return NTE_BAD_DATA;
    auto from = KeyFields(*pParsed);
    auto to = KeyFields(*pKey);
    // All lengths are checked before the first write, so a refused key leaves *pKey untouched.
    for (ULONG i = 0; i < RSA_VALUE_COUNT; ++i)
        if (pParsed->valueLength[i] > to[i].cb || to[i].cb != from[i].cb) return NTE_BAD_DATA;
    pKey->bits = pParsed->bits;
    for (ULONG i = 0; i < RSA_VALUE_COUNT; ++i) {
        ULONG cbValue = pParsed->valueLength[i];
        // For e = 01 00 01 with length 3 in a field of 256 bytes, 253 zero bytes are written and
        // the three bytes follow.
        std::memset(to[i].pb, 0, to[i].cb - cbValue);
        std::memcpy(to[i].pb + (to[i].cb - cbValue), from[i].pb, cbValue);
    }
    return 0;
}

int FormatHexUpper(const BYTE* pbData, ULONG cbData, char* szOut)
{
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    if (szOut == nullptr) return -1;
    // Clears the whole buffer, which supplies the terminating zero and leaves an empty string when
    // the input is refused below.
    std::memset(szOut, 0, HEX_TEXT_BUFFER_SIZE);
    // 40960 / 2 = 20480 bytes would fill the buffer without room for the zero; 20479 bytes make
    // 40958 characters.
    if (cbData >= HEX_TEXT_BUFFER_SIZE / 2 || (pbData == nullptr && cbData != 0)) return -1;
    for (ULONG i = 0; i < cbData; ++i) {
        szOut[2 * i] = DIGITS[pbData[i] >> 4];
        szOut[2 * i + 1] = DIGITS[pbData[i] & 0x0F];
    }
    return 0;
}
