// Operations with keys the caller supplies, run on the host: signature checks, and signing with
// an SM2 private key the caller holds. Nothing here reaches the device.
#include "skf/base/SkfLog.h"
#include "skf/device/DeviceLayer.h"
#include "skf/soft/SoftRSA.h"
#include "skf/soft/SoftSM2.h"

#include <cstring>
#include <openssl/crypto.h>

namespace {

constexpr ULONG kEccField = ECC_MAX_XCOORDINATE_BITS_LEN / 8;
constexpr ULONG kEccValueAt = kEccField - SOFT_SM2_BYTES;
constexpr ULONG kRsaPadding = 11; // 00, block type, at least eight padding bytes, 00
constexpr BYTE kRsaSignatureBlock = 0x01;

// Wipes a key record when it goes out of scope, on every path.
template <typename T> struct Wiped {
    T value{};
    Wiped() = default;
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
    ~Wiped() { OPENSSL_cleanse(&value, sizeof value); }
};

ULONG ModulusBytesOf(ULONG bits)
{
    return (bits + 7) / 8;
}

// The public key of a blob as the software RSA reads it; false for a size it cannot take.
bool RsaPublicKeyOf(const RSAPUBLICKEYBLOB& blob, SoftRsaPublicKey& key)
{
    if (blob.BitLen < SOFT_RSA_MIN_BITS || blob.BitLen > SOFT_RSA_MAX_BITS) return false;
    key = SoftRsaPublicKey{};
    key.bits = blob.BitLen;
    std::memcpy(key.modulus, blob.Modulus, sizeof key.modulus);
    std::memcpy(key.exponent + sizeof key.exponent - sizeof blob.PublicExponent,
                blob.PublicExponent, sizeof blob.PublicExponent);
    return true;
}

SoftSm2PublicKey Sm2PublicKeyOf(const ECCPUBLICKEYBLOB& blob)
{
    SoftSm2PublicKey key{};
    key.bits = blob.BitLen;
    std::memcpy(key.X, blob.XCoordinate + kEccValueAt, SOFT_SM2_BYTES);
    std::memcpy(key.Y, blob.YCoordinate + kEccValueAt, SOFT_SM2_BYTES);
    return key;
}

void Sm2PrivateKeyOf(const ECCPRIVATEKEYBLOB& blob, SoftSm2PrivateKey& key)
{
    key.bits = blob.BitLen;
    std::memcpy(key.d, blob.PrivateKey + kEccValueAt, SOFT_SM2_BYTES);
}

// A PKCS#1 v1.5 block of one type around the data, filling k bytes; false when it does not fit.
bool Pkcs1Block(BYTE type, const BYTE* pbFill, const BYTE* pbData, ULONG ulDataLen, BYTE* pbBlock,
                ULONG k)
{
    if (ulDataLen > k || k - ulDataLen < kRsaPadding) return false;
    const ULONG fill = k - ulDataLen - 3;
    pbBlock[0] = 0x00;
    pbBlock[1] = type;
    if (pbFill != nullptr)
        std::memcpy(pbBlock + 2, pbFill, fill);
    else
        std::memset(pbBlock + 2, 0xFF, fill);
    pbBlock[2 + fill] = 0x00;
    if (ulDataLen > 0) std::memcpy(pbBlock + 3 + fill, pbData, ulDataLen);
    return true;
}

} // namespace

ULONG DF_Verify_RSA(const RSAPUBLICKEYBLOB* pBlob, const BYTE* pbData, ULONG ulDataLen,
                    const BYTE* pbSignature, ULONG ulSignLen)
{
    if (pBlob == nullptr || pbSignature == nullptr || (pbData == nullptr && ulDataLen != 0))
        return DF_ERR_NULL_ARGUMENT;
    SoftRsaPublicKey key;
    if (!RsaPublicKeyOf(*pBlob, key) || ulSignLen != ModulusBytesOf(pBlob->BitLen)) {
        WriteLog(LOG_LEVEL_ERROR, "RSA_Verify err[%#x]", SOFT_RSA_E_KEY);
        return SOFT_RSA_E_KEY;
    }
    BYTE opened[SOFT_RSA_MAX_MODULUS_BYTES];
    ULONG cbOpened = sizeof opened;
    if (int rv = soft_RSA_PublicEncrypt(opened, &cbOpened, pbSignature, ulSignLen, &key)) {
        WriteLog(LOG_LEVEL_ERROR, "RSA_Verify err[%#x]", rv);
        return static_cast<ULONG>(rv);
    }
    // The whole block must be the signature block of exactly this data: a block that merely
    // ends in the data could be forged for small exponents.
    BYTE expected[SOFT_RSA_MAX_MODULUS_BYTES];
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
    if (pBlob == nullptr || pbData == nullptr || pSignature == nullptr) return SAR_FAIL;
    // The data is the digest; anything shorter would be read past its end.
    if (ulDataLen != SOFT_SM2_BYTES) {
        WriteLog(LOG_LEVEL_ERROR, "Data len err[%#x]", ulDataLen);
        return SAR_FAIL;
    }
    const SoftSm2PublicKey key = Sm2PublicKeyOf(*pBlob);
    BYTE rs[SOFT_SM2_SIGNATURE_BYTES];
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
    if (ulDataLen != SOFT_SM2_BYTES) {
        WriteLog(LOG_LEVEL_ERROR, "Data len err[%#x]", ulDataLen);
        return SAR_INDATALENERR;
    }
    Wiped<SoftSm2PrivateKey> key;
    Sm2PrivateKeyOf(*pBlob, key.value);
    BYTE rs[SOFT_SM2_SIGNATURE_BYTES];
    ULONG cbRs = sizeof rs;
    if (int rv = SM2_Sign(&key.value, pbData, rs, &cbRs)) {
        WriteLog(LOG_LEVEL_ERROR, "SM2_Sign err[%#x]", rv);
        return static_cast<ULONG>(rv);
    }
    *pSignature = ECCSIGNATUREBLOB{};
    std::memcpy(pSignature->r + kEccValueAt, rs, SOFT_SM2_BYTES);
    std::memcpy(pSignature->s + kEccValueAt, rs + SOFT_SM2_BYTES, SOFT_SM2_BYTES);
    return SAR_OK;
}
