// Operations with keys the caller supplies, run on the host: signature checks, RSA key pairs and
// raw RSA with a caller's key, SM2 signing, encryption and decryption, and session keys wrapped
// for a caller's public key (only their random bytes come from the device).
#include "skf/base/SkfLog.h"
#include "skf/device/DeviceLayer.h"
#include "skf/soft/SoftRSA.h"
#include "skf/soft/SoftSM2.h"

#include <cstddef>
#include <cstring>
#include <openssl/crypto.h>
#include <vector>

namespace {

// The blobs keep each SM2 number right-aligned in a field wider than the number itself, so its
// bytes begin at kEccValueAt. With 512-bit fields and 32-byte numbers that is 64 - 32 = 32.
constexpr ULONG kEccField = ECC_MAX_XCOORDINATE_BITS_LEN / 8;
constexpr ULONG kEccValueAt = kEccField - SOFT_SM2_BYTES;
constexpr ULONG kRsaPadding = 11; // 00, block type, at least eight padding bytes, 00
constexpr BYTE kRsaSignatureBlock = 0x01;
constexpr BYTE kRsaEncryptionBlock = 0x02;
constexpr ULONG kSessionKeyLen = 16;
constexpr ULONG kWrappingModulusLen = 128;       // the one size of public key a session key goes to
constexpr ULONG kRsaWrongInput = SOFT_RSA_E_KEY; // the code callers log for a wrong input length
constexpr ULONG kSm2TooLong = 1003;              // an SM2 input beyond the library's buffer
constexpr ULONG kSm2CipherMax = 1024;            // the whole device-order ciphertext
// What the device order adds is one lead byte, two 32-byte coordinates and the hash. With a
// 32-byte hash that is 97 bytes, which leaves 1024 - 97 = 927 for the plaintext.
constexpr ULONG kSm2PlainMax = kSm2CipherMax - SOFT_SM2_CIPHER_OVERHEAD;

// Wipes a key record when it goes out of scope, on every path.
template <typename T> struct Wiped {
    // Starts zeroed. RsaPrivateKeyOf relies on this, because it writes only the tail of the public
    // exponent.
    T value{};
    Wiped() = default;
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
    // A plain memset on an object about to die may be optimised away; OPENSSL_cleanse is not.
    ~Wiped() { OPENSSL_cleanse(&value, sizeof value); }
};

// Rounds up to whole bytes, so 1024 bits give 128 and 1025 would give 129. The raw RSA operations
// demand exactly this input length.
ULONG ModulusBytesOf(ULONG bits)
{
    return (bits + 7) / 8;
}

// The public key of a blob as the software RSA reads it; false for a size it cannot take.
bool RsaPublicKeyOf(const RSAPUBLICKEYBLOB& blob, SoftRsaPublicKey& key)
{
    // Any size between the two limits passes here, while RsaPrivateKeyOf takes only the two limits
    // themselves.
    if (blob.BitLen < SOFT_RSA_MIN_BITS || blob.BitLen > SOFT_RSA_MAX_BITS) return false;
    key = SoftRsaPublicKey{};
    key.bits = blob.BitLen;
    std::memcpy(key.modulus, blob.Modulus, sizeof key.modulus);
    // The software key's exponent field is longer and big-endian, so the blob's bytes go at its
    // end: 00 01 00 01 fills the last four. The bytes before them must be zero, which the reset
    // above ensures.
    std::memcpy(key.exponent + sizeof key.exponent - sizeof blob.PublicExponent,
                blob.PublicExponent, sizeof blob.PublicExponent);
    return true;
}

// Takes the last SOFT_SM2_BYTES of each coordinate field and ignores the bytes in front. BitLen is
// passed on as the caller gave it.
SoftSm2PublicKey Sm2PublicKeyOf(const ECCPUBLICKEYBLOB& blob)
{
    SoftSm2PublicKey key{};
    key.bits = blob.BitLen;
    std::memcpy(key.X, blob.XCoordinate + kEccValueAt, SOFT_SM2_BYTES);
    std::memcpy(key.Y, blob.YCoordinate + kEccValueAt, SOFT_SM2_BYTES);
    return key;
}

// The private key of a blob; false unless it has the size the software RSA takes.
bool RsaPrivateKeyOf(const RSAPRIVATEKEYBLOB& blob, SoftRsaPrivateKey& key)
{
    if (blob.BitLen != SOFT_RSA_MIN_BITS && blob.BitLen != SOFT_RSA_MAX_BITS) {
        WriteLog(LOG_LEVEL_ERROR, "mlen err[%d]", static_cast<int>(ModulusBytesOf(blob.BitLen)));
        return false;
    }
    key.bits = blob.BitLen;
    std::memcpy(key.modulus, blob.Modulus, sizeof key.modulus);
    // Only the tail of the exponent field is written and the key is not reset here, so the caller
    // must pass a zeroed one. Stale leading bytes would change the exponent.
    std::memcpy(key.publicExponent + sizeof key.publicExponent - sizeof blob.PublicExponent,
                blob.PublicExponent, sizeof blob.PublicExponent);
    std::memcpy(key.privateExponent, blob.PrivateExponent, sizeof key.privateExponent);
    std::memcpy(key.prime[0], blob.Prime1, sizeof key.prime[0]);
    std::memcpy(key.prime[1], blob.Prime2, sizeof key.prime[1]);
    std::memcpy(key.primeExponent[0], blob.Prime1Exponent, sizeof key.primeExponent[0]);
    std::memcpy(key.primeExponent[1], blob.Prime2Exponent, sizeof key.primeExponent[1]);
    std::memcpy(key.coefficient, blob.Coefficient, sizeof key.coefficient);
    return true;
}

// The result of a raw RSA operation to a caller whose *pulOutLen is its room.
ULONG HandOut(const BYTE* pbResult, ULONG cbResult, BYTE* pbOut, ULONG* pulOutLen)
{
    // On too little room the caller learns the needed length and pbOut stays untouched. The
    // callers compute into a buffer of their own first, so a failed operation does not disturb
    // pbOut either.
    if (*pulOutLen < cbResult) {
        *pulOutLen = cbResult;
        return SAR_BUFFER_TOO_SMALL;
    }
    std::memcpy(pbOut, pbResult, cbResult);
    *pulOutLen = cbResult;
    return SAR_OK;
}

// The ciphertext is the blob's variable tail, so its address is taken from the start of the blob.
// The caller must have allocated offsetof(ECCCIPHERBLOB, Cipher) plus the ciphertext length, as
// nothing here can check it.
BYTE* CipherBytes(ECCCIPHERBLOB* pBlob)
{
    return reinterpret_cast<BYTE*>(pBlob) + offsetof(ECCCIPHERBLOB, Cipher);
}

// Fills the caller's object instead of returning one, so that the scalar lands directly in a Wiped
// record and leaves no second copy behind.
void Sm2PrivateKeyOf(const ECCPRIVATEKEYBLOB& blob, SoftSm2PrivateKey& key)
{
    key.bits = blob.BitLen;
    std::memcpy(key.d, blob.PrivateKey + kEccValueAt, SOFT_SM2_BYTES);
}

// A PKCS#1 v1.5 block of one type around the data, filling k bytes; false when it does not fit.
bool Pkcs1Block(BYTE type, const BYTE* pbFill, const BYTE* pbData, ULONG ulDataLen, BYTE* pbBlock,
                ULONG k)
{
    // The first test keeps the unsigned subtraction from wrapping. With k = 128 at most 128 - 11 =
    // 117 data bytes fit.
    if (ulDataLen > k || k - ulDataLen < kRsaPadding) return false;
    // The three bytes taken off are the leading 00, the type and the separator. A 16-byte key in a
    // 128-byte block gets 128 - 16 - 3 = 109 padding bytes.
    const ULONG fill = k - ulDataLen - 3;
    pbBlock[0] = 0x00;
    pbBlock[1] = type;
    // A type 2 caller supplies at least fill bytes, none of them zero; that is not checked here.
    // Without pbFill the padding is the FF bytes of a signature block.
    if (pbFill != nullptr)
        std::memcpy(pbBlock + 2, pbFill, fill);
    else
        std::memset(pbBlock + 2, 0xFF, fill);
    pbBlock[2 + fill] = 0x00;
    // The data pointer may be null when the length is zero, as DF_Verify_RSA allows, and memcpy
    // must not be given it.
    if (ulDataLen > 0) std::memcpy(pbBlock + 3 + fill, pbData, ulDataLen);
    return true;
}

} // namespace

// Opens the signature with the public key, builds the block a correct signature would contain and
// compares the two. No digest is computed and no algorithm prefix is added, so pbData must be
// exactly the bytes that were padded when signing.
ULONG DF_Verify_RSA(const RSAPUBLICKEYBLOB* pBlob, const BYTE* pbData, ULONG ulDataLen,
                    const BYTE* pbSignature, ULONG ulSignLen)
{
    if (pBlob == nullptr || pbSignature == nullptr || (pbData == nullptr && ulDataLen != 0))
        return DF_ERR_NULL_ARGUMENT;
    BYTE opened[SOFT_RSA_MAX_MODULUS_BYTES];
    ULONG cbOpened = sizeof opened;
    // Errors of the raw operation, such as a wrong key size or signature length, reach the caller
    // unchanged; a block that does not match gives SAR_FAIL.
    if (ULONG rv = DF_ExtRSAPubKeyOperation(pBlob, pbSignature, ulSignLen, opened, &cbOpened))
        return rv;
    // The whole block must be the signature block of exactly this data: a block that merely
    // ends in the data could be forged for small exponents.
    BYTE expected[SOFT_RSA_MAX_MODULUS_BYTES];
    // Data too long for the block fails before the comparison, so expected is never read unfilled.
    // For 51 bytes of data in a 128-byte block, 74 bytes of FF must match as well.
    if (!Pkcs1Block(kRsaSignatureBlock, nullptr, pbData, ulDataLen, expected, cbOpened) ||
        CRYPTO_memcmp(expected, opened, cbOpened) != 0) {
        WriteLog(LOG_LEVEL_ERROR, "soft_RSA_PublicEncrypt ERR...");
        return SAR_FAIL;
    }
    return SAR_OK;
}

ULONG DF_Verify_ECC(const ECCPUBLICKEYBLOB* pBlob, const BYTE* pbData, ULONG ulDataLen,
                    const ECCSIGNATUREBLOB* pSignature)
{
    // Every refusal in this function is SAR_FAIL, null arguments included, unlike the neighbouring
    // functions, which return DF_ERR_NULL_ARGUMENT for those.
    if (pBlob == nullptr || pbData == nullptr || pSignature == nullptr) return SAR_FAIL;
    // The data is the digest; anything shorter would be read past its end.
    if (ulDataLen != SOFT_SM2_BYTES) {
        WriteLog(LOG_LEVEL_ERROR, "Data len err[%#x]", ulDataLen);
        return SAR_FAIL;
    }
    const SoftSm2PublicKey key = Sm2PublicKeyOf(*pBlob);
    BYTE rs[SOFT_SM2_SIGNATURE_BYTES];
    // SM2_Verify takes r and s back to back without the blob's leading bytes: r at 0 to 31, s at
    // 32 to 63.
    std::memcpy(rs, pSignature->r + kEccValueAt, SOFT_SM2_BYTES);
    std::memcpy(rs + SOFT_SM2_BYTES, pSignature->s + kEccValueAt, SOFT_SM2_BYTES);
    if (int rv = SM2_Verify(&key, pbData, rs)) {
        WriteLog(LOG_LEVEL_ERROR, "SM2_Verify err[%#x]", rv);
        return SAR_FAIL;
    }
    return SAR_OK;
}

ULONG DF_ExtECCSign(const ECCPRIVATEKEYBLOB* pBlob, const BYTE* pbData, ULONG ulDataLen,
                    ECCSIGNATUREBLOB* pSignature)
{
    if (pBlob == nullptr || pbData == nullptr || pSignature == nullptr) return DF_ERR_NULL_ARGUMENT;
    // The input is the finished digest. SM2_Sign is given no length, so a different size has to be
    // stopped here.
    if (ulDataLen != SOFT_SM2_BYTES) {
        WriteLog(LOG_LEVEL_ERROR, "Data len err[%#x]", ulDataLen);
        return SAR_INDATALENERR;
    }
    Wiped<SoftSm2PrivateKey> key;
    Sm2PrivateKeyOf(*pBlob, key.value);
    BYTE rs[SOFT_SM2_SIGNATURE_BYTES];
    ULONG cbRs = sizeof rs;
    // The caller's signature blob is cleared and filled only after this succeeds, so an error
    // leaves it as it was.
    if (int rv = SM2_Sign(&key.value, pbData, rs, &cbRs)) {
        WriteLog(LOG_LEVEL_ERROR, "SM2_Sign err[%#x]", rv);
        return static_cast<ULONG>(rv);
    }
    *pSignature = ECCSIGNATUREBLOB{};
    // The reverse of the packing in DF_Verify_ECC. The blob was zeroed just before, so the bytes
    // ahead of each number are zero.
    std::memcpy(pSignature->r + kEccValueAt, rs, SOFT_SM2_BYTES);
    std::memcpy(pSignature->s + kEccValueAt, rs + SOFT_SM2_BYTES, SOFT_SM2_BYTES);
    return SAR_OK;
}

ULONG DF_GenExtRSAKey(ULONG ulBits, RSAPRIVATEKEYBLOB* pBlob)
{
    if (pBlob == nullptr) return DF_ERR_NULL_ARGUMENT;
    // Only sizes that RsaPrivateKeyOf takes are generated, so a pair made here can go straight
    // into DF_ExtRSAPriKeyOperation.
    if (ulBits != SOFT_RSA_MIN_BITS && ulBits != SOFT_RSA_MAX_BITS) {
        WriteLog(LOG_LEVEL_ERROR, "ulBitsLen err[%d]", static_cast<int>(ulBits));
        return SAR_RSAMODULUSLENERR;
    }
    // The generator fills both halves, but the blob is built from the private record alone, which
    // carries the modulus and public exponent too.
    SoftRsaPublicKey pub{};
    Wiped<SoftRsaPrivateKey> priv;
    if (int rv = RSA_GenerateKey(ulBits, &pub, &priv.value)) {
        WriteLog(LOG_LEVEL_ERROR, "RSA_GenerateKey err[%#x]", rv);
        return SAR_FAIL;
    }
    const SoftRsaPrivateKey& key = priv.value;
    *pBlob = RSAPRIVATEKEYBLOB{};
    pBlob->AlgID = SGD_RSA;
    pBlob->BitLen = ulBits;
    std::memcpy(pBlob->Modulus, key.modulus, sizeof pBlob->Modulus);
    // The blob keeps only the low-order end of the longer exponent field, the mirror of the copy
    // in RsaPrivateKeyOf.
    std::memcpy(pBlob->PublicExponent,
                key.publicExponent + sizeof key.publicExponent - sizeof pBlob->PublicExponent,
                sizeof pBlob->PublicExponent);
    std::memcpy(pBlob->PrivateExponent, key.privateExponent, sizeof pBlob->PrivateExponent);
    std::memcpy(pBlob->Prime1, key.prime[0], sizeof pBlob->Prime1);
    std::memcpy(pBlob->Prime2, key.prime[1], sizeof pBlob->Prime2);
    std::memcpy(pBlob->Prime1Exponent, key.primeExponent[0], sizeof pBlob->Prime1Exponent);
    std::memcpy(pBlob->Prime2Exponent, key.primeExponent[1], sizeof pBlob->Prime2Exponent);
    std::memcpy(pBlob->Coefficient, key.coefficient, sizeof pBlob->Coefficient);
    return SAR_OK;
}

// Raw RSA with no padding added or removed. DF_Verify_RSA opens signatures with it and
// DF_RSAExportSessionKey wraps its finished block with it.
ULONG DF_ExtRSAPubKeyOperation(const RSAPUBLICKEYBLOB* pBlob, const BYTE* pbInput, ULONG ulInputLen,
                               BYTE* pbOutput, ULONG* pulOutputLen)
{
    if (pBlob == nullptr || pbInput == nullptr || pulOutputLen == nullptr)
        return DF_ERR_NULL_ARGUMENT;
    SoftRsaPublicKey key;
    if (!RsaPublicKeyOf(*pBlob, key)) {
        WriteLog(LOG_LEVEL_ERROR, "mlen err[%d]", static_cast<int>(pBlob->BitLen / 8));
        return SOFT_RSA_E_MODULUS_LEN;
    }
    // A null output asks for the size only. The key size has been checked by now, but the input
    // length has not.
    if (pbOutput == nullptr) {
        *pulOutputLen = pBlob->BitLen / 8;
        return SAR_OK;
    }
    // The input must be a full block of the modulus length; a shorter one is refused, not padded
    // with leading zeros.
    if (ulInputLen != ModulusBytesOf(pBlob->BitLen)) {
        WriteLog(LOG_LEVEL_ERROR, "RSA_Verify err[%#x]", kRsaWrongInput);
        return kRsaWrongInput;
    }
    // Sized for the largest modulus, so the operation cannot be limited by the caller's room,
    // which HandOut checks afterwards.
    BYTE result[SOFT_RSA_MAX_MODULUS_BYTES];
    ULONG cbResult = sizeof result;
    if (int rv = soft_RSA_PublicEncrypt(result, &cbResult, pbInput, ulInputLen, &key)) {
        WriteLog(LOG_LEVEL_ERROR, "soft_RSA_PublicEncrypt err[%#x]", rv);
        return static_cast<ULONG>(rv);
    }
    return HandOut(result, cbResult, pbOutput, pulOutputLen);
}

ULONG DF_ExtRSAPriKeyOperation(const RSAPRIVATEKEYBLOB* pBlob, const BYTE* pbInput,
                               ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen)
{
    if (pBlob == nullptr || pbInput == nullptr || pulOutputLen == nullptr)
        return DF_ERR_NULL_ARGUMENT;
    // The size query is answered from BitLen alone, before any private key material is copied.
    if (pbOutput == nullptr) {
        *pulOutputLen = pBlob->BitLen / 8;
        return SAR_OK;
    }
    Wiped<SoftRsaPrivateKey> key;
    if (!RsaPrivateKeyOf(*pBlob, key.value)) return SOFT_RSA_E_MODULUS_LEN;
    if (ulInputLen != ModulusBytesOf(pBlob->BitLen)) {
        WriteLog(LOG_LEVEL_ERROR, "RSA_Verify err[%#x]", kRsaWrongInput);
        return kRsaWrongInput;
    }
    // The output of a private operation can be a decrypted secret, so it is wiped like the key.
    // Any padding is still in it when it is handed out.
    Wiped<BYTE[SOFT_RSA_MAX_MODULUS_BYTES]> result;
    ULONG cbResult = sizeof result.value;
    if (int rv =
            soft_RSA_PrivateDecrypt(result.value, &cbResult, pbInput, ulInputLen, &key.value)) {
        WriteLog(LOG_LEVEL_ERROR, "soft_RSA_PrivateDecrypt err[%#x]", rv);
        return static_cast<ULONG>(rv);
    }
    return HandOut(result.value, cbResult, pbOutput, pulOutputLen);
}

ULONG DF_ExtECCEncrypt(const ECCPUBLICKEYBLOB* pBlob, const BYTE* pbPlain, ULONG ulPlainLen,
                       ECCCIPHERBLOB* pCipher)
{
    if (pBlob == nullptr || pbPlain == nullptr || pCipher == nullptr) return DF_ERR_NULL_ARGUMENT;
    // Empty plaintext is refused too. The upper limit guarantees that the result fits the
    // kSm2CipherMax buffer below.
    if (ulPlainLen == 0 || ulPlainLen > kSm2PlainMax) {
        WriteLog(LOG_LEVEL_ERROR, "SM2_Enc err[%#x]", kSm2TooLong);
        return kSm2TooLong;
    }
    const SoftSm2PublicKey key = Sm2PublicKeyOf(*pBlob);
    std::vector<BYTE> device(kSm2CipherMax);
    ULONG cbDevice = kSm2CipherMax;
    if (int rv = SM2_Enc(&key, pbPlain, ulPlainLen, device.data(), &cbDevice)) {
        WriteLog(LOG_LEVEL_ERROR, "SM2_Enc err[%#x]", rv);
        return static_cast<ULONG>(rv);
    }
    // The device order is 04, X, Y, ciphertext, hash. A 16-byte plaintext with a 32-byte hash
    // gives 113 bytes, and 113 - 97 = 16 are ciphertext.
    const ULONG cbC2 = cbDevice - SOFT_SM2_CIPHER_OVERHEAD;
    const BYTE* c1 = device.data() + 1;
    // Clears only the fixed fields in front of Cipher. How much room the caller has behind them is
    // not known here, and the copy below fills exactly cbC2 bytes of it.
    std::memset(pCipher, 0, offsetof(ECCCIPHERBLOB, Cipher));
    std::memcpy(pCipher->XCoordinate + kEccValueAt, c1, SOFT_SM2_BYTES);
    std::memcpy(pCipher->YCoordinate + kEccValueAt, c1 + SOFT_SM2_BYTES, SOFT_SM2_BYTES);
    // The hash is last in device order but has a field ahead of the ciphertext in the blob, so it
    // is picked from the end.
    std::memcpy(pCipher->HASH, device.data() + cbDevice - sizeof pCipher->HASH,
                sizeof pCipher->HASH);
    pCipher->CipherLen = cbC2;
    std::memcpy(CipherBytes(pCipher), c1 + 2 * SOFT_SM2_BYTES, cbC2);
    return SAR_OK;
}

// Undoes the split made by DF_ExtECCEncrypt and puts the parts back into device order. The caller
// chooses the longest ciphertext it accepts.
ULONG EccCipherToDevice(const ECCCIPHERBLOB* pCipher, ULONG ulMaxCipherLen,
                        std::vector<BYTE>& device)
{
    // CipherLen comes from the blob and governs how far the copy below reads past the fixed
    // fields, so it is bounded first.
    if (pCipher->CipherLen == 0 || pCipher->CipherLen > ulMaxCipherLen) {
        WriteLog(LOG_LEVEL_ERROR, "SM2_Dec err[%#x]", kSm2TooLong);
        return kSm2TooLong;
    }
    const auto* cipher = reinterpret_cast<const BYTE*>(pCipher) + offsetof(ECCCIPHERBLOB, Cipher);
    device.clear();
    device.push_back(0x04);
    // From kEccValueAt to kEccField is exactly one 32-byte number; the leading bytes of the field
    // are dropped.
    device.insert(device.end(), pCipher->XCoordinate + kEccValueAt,
                  pCipher->XCoordinate + kEccField);
    device.insert(device.end(), pCipher->YCoordinate + kEccValueAt,
                  pCipher->YCoordinate + kEccField);
    device.insert(device.end(), cipher, cipher + pCipher->CipherLen);
    device.insert(device.end(), pCipher->HASH, pCipher->HASH + sizeof pCipher->HASH);
    return SAR_OK;
}

ULONG DF_ExtECCDecrypt(const ECCPRIVATEKEYBLOB* pBlob, const ECCCIPHERBLOB* pCipher, BYTE* pbPlain,
                       ULONG* pulPlainLen)
{
    if (pBlob == nullptr || pCipher == nullptr || pulPlainLen == nullptr)
        return DF_ERR_NULL_ARGUMENT;
    // SM2 ciphertext without its point and hash is as long as the plaintext, so CipherLen answers
    // the size query.
    if (pbPlain == nullptr) {
        *pulPlainLen = pCipher->CipherLen;
        return SAR_OK;
    }
    std::vector<BYTE> device;
    // This also bounds CipherLen before the plaintext buffer is sized from it. A bad length is
    // therefore reported ahead of a small output buffer.
    if (ULONG rv = EccCipherToDevice(pCipher, kSm2CipherMax, device)) return rv;
    if (*pulPlainLen < pCipher->CipherLen) {
        *pulPlainLen = pCipher->CipherLen;
        return SAR_BUFFER_TOO_SMALL;
    }
    Wiped<SoftSm2PrivateKey> key;
    Sm2PrivateKeyOf(*pBlob, key.value);
    // Decryption goes to a scratch buffer, so the caller's buffer receives nothing from a
    // ciphertext that SM2_Dec rejects.
    std::vector<BYTE> plain(pCipher->CipherLen);
    ULONG cbPlain = pCipher->CipherLen;
    int rv = SM2_Dec(&key.value, device.data(), static_cast<ULONG>(device.size()), plain.data(),
                     &cbPlain);
    if (rv == 0) std::memcpy(pbPlain, plain.data(), cbPlain);
    // Stands between the copy and the error return so that the plaintext is wiped on both paths.
    OPENSSL_cleanse(plain.data(), plain.size());
    if (rv != 0) {
        WriteLog(LOG_LEVEL_ERROR, "SM2_Dec err[%#x]", rv);
        return static_cast<ULONG>(rv);
    }
    *pulPlainLen = cbPlain;
    return SAR_OK;
}

// Checks a type 2 block whose payload length is known beforehand and returns a pointer into
// pbBlock, or null. It is valid only as long as that block is.
const BYTE* Pkcs1Type2Payload(const BYTE* pbBlock, ULONG k, ULONG ulPayloadLen)
{
    if (k < kRsaPadding + ulPayloadLen || pbBlock[0] != 0x00 || pbBlock[1] != kRsaEncryptionBlock)
        return nullptr;
    // The separator's place follows from the length. With k = 128 and a 16-byte payload it is byte
    // 111, the padding is bytes 2 to 110 and the payload starts at 112.
    const ULONG separator = k - ulPayloadLen - 1;
    if (pbBlock[separator] != 0x00) return nullptr;
    // A zero earlier on would end the padding there and make the payload longer than expected.
    for (ULONG i = 2; i < separator; ++i)
        if (pbBlock[i] == 0x00) return nullptr;
    return pbBlock + separator + 1;
}

namespace {

// A fresh session key from the device's generator into key (16 bytes), and its handle.
ULONG NewSessionKey(ConCtx* pConCtx, ULONG ulAlgId, Secret& key, KeyCtx** ppKeyCtx)
{
    // Must come first, since the next step reaches the device through pConCtx.
    if (ULONG rv = CheckContainer(pConCtx, "GenRandom ERR[pDevCtx->pCtx]")) return rv;
    if (ULONG rv = DF_GenRandom(pConCtx->pDevCtx, key.Data(), kSessionKeyLen)) {
        WriteLog(LOG_LEVEL_ERROR, "DF_GenRandom ERR[%#x]", rv);
        return rv;
    }
    // The handle belongs to the caller from here on; both export functions delete it if the
    // wrapping then fails.
    return DF_SetSymmKey(pConCtx->pDevCtx, key.Data(), ulAlgId, ppKeyCtx);
}

} // namespace

ULONG DF_RSAExportSessionKey(ConCtx* pConCtx, ULONG ulAlgId, const RSAPUBLICKEYBLOB* pPubKey,
                             BYTE* pbData, ULONG* pulDataLen, KeyCtx** ppKeyCtx)
{
    if (pPubKey == nullptr || pulDataLen == nullptr || ppKeyCtx == nullptr)
        return DF_ERR_NULL_ARGUMENT;
    if (pPubKey->BitLen / 8 != kWrappingModulusLen) {
        WriteLog(LOG_LEVEL_ERROR, "mlen err[%d]", static_cast<int>(pPubKey->BitLen / 8));
        return SOFT_RSA_E_MODULUS_LEN;
    }
    // The size query and the room check come before any key exists, so neither uses the generator
    // or leaves a handle to clean up.
    if (pbData == nullptr) {
        *pulDataLen = kWrappingModulusLen;
        return SAR_OK;
    }
    if (*pulDataLen < kWrappingModulusLen) {
        *pulDataLen = kWrappingModulusLen;
        return SAR_BUFFER_TOO_SMALL;
    }
    Secret key(kSessionKeyLen);
    KeyCtx* pKeyCtx = nullptr;
    if (ULONG rv = NewSessionKey(pConCtx, ulAlgId, key, &pKeyCtx)) return rv;
    // 128 - 16 - 3 = 109, the same count that Pkcs1Block works out and reads from fill.
    const ULONG fillLen = kWrappingModulusLen - kSessionKeyLen - 3;
    Secret fill(fillLen);
    ULONG rv = DF_GenRandom(pConCtx->pDevCtx, fill.Data(), fillLen);
    if (rv != SAR_OK) WriteLog(LOG_LEVEL_ERROR, "DF_GenRandom ERR[%#x]", rv);
    // Padding bytes must not be zero: a zero would end the padding early.
    for (ULONG i = 0; rv == SAR_OK && i < fillLen; ++i)
        while (rv == SAR_OK && fill.Data()[i] == 0x00)
            rv = DF_GenRandom(pConCtx->pDevCtx, fill.Data() + i, 1);
    Secret block(kWrappingModulusLen);
    if (rv == SAR_OK) {
        // The result needs no check: 16 bytes are well below the 117 that fit a 128-byte block.
        Pkcs1Block(kRsaEncryptionBlock, fill.Data(), key.Data(), kSessionKeyLen, block.Data(),
                   kWrappingModulusLen);
        // *pulDataLen still holds the caller's room here and receives the wrapped length.
        rv = DF_ExtRSAPubKeyOperation(pPubKey, block.Data(), kWrappingModulusLen, pbData,
                                      pulDataLen);
    }
    // *ppKeyCtx is set only once the key is wrapped, so on an error the caller has no handle to
    // free.
    if (rv != SAR_OK) {
        delete pKeyCtx;
        return rv;
    }
    *ppKeyCtx = pKeyCtx;
    return SAR_OK;
}

// There is no size query here: pCipher must already have room for 16 ciphertext bytes behind its
// fixed fields.
ULONG DF_ECCExportSessionKey(ConCtx* pConCtx, ULONG ulAlgId, const ECCPUBLICKEYBLOB* pPubKey,
                             ECCCIPHERBLOB* pCipher, KeyCtx** ppKeyCtx)
{
    if (pPubKey == nullptr || pCipher == nullptr || ppKeyCtx == nullptr)
        return DF_ERR_NULL_ARGUMENT;
    Secret key(kSessionKeyLen);
    KeyCtx* pKeyCtx = nullptr;
    if (ULONG rv = NewSessionKey(pConCtx, ulAlgId, key, &pKeyCtx)) return rv;
    // A failed encryption discards the new key, as nobody could be given it.
    if (ULONG rv = DF_ExtECCEncrypt(pPubKey, key.Data(), kSessionKeyLen, pCipher)) {
        delete pKeyCtx;
        return rv;
    }
    *ppKeyCtx = pKeyCtx;
    return SAR_OK;
}
