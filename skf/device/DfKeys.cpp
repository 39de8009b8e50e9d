// Key pairs, signatures and public keys of a container, made and used on the key.
#include "platform/core/WinError.h"
#include "skf/base/SkfLog.h"
#include "skf/device/DeviceLayer.h"
#include "skf/soft/SoftRSA.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <openssl/crypto.h>
#include <vector>

namespace {

// Works on a container's signature and exchange key pairs through the device library's function
// table, so private-key operations run on the key itself. The public methods check the container
// handle first, then take key numbers, sizes and algorithm from the handle's copy of the container
// record. Signing and unwrapping go through PrivateOperation, which opens, uses and closes one
// device operation. Methods that create or import a pair write the key material first and the
// record last, because a non-zero size byte in the record is what marks a pair as present.
// Importing an exchange pair needs a signature pair already there, since its private key unwraps
// the session key that protects the incoming one.
constexpr ULONG kAlgIdRsa = SGD_RSA;
constexpr ULONG kRsaUnitBits = 1024;
constexpr ULONG kRsaUnitBytes = 128;
// The least that PKCS#1 v1.5 adds to a block: two leading bytes, eight padding bytes and a zero
// separator. A 256-byte RSA block therefore carries at most 245 bytes of data.
constexpr ULONG kRsaPadding = 11;
// 65537 as a big-endian number in four bytes, the leading zero included.
constexpr BYTE kRsaExponent[MAX_RSA_EXPONENT_LEN] = {0x00, 0x01, 0x00, 0x01};
constexpr ULONG kSm2Bytes = 32;
// Width in bytes of a coordinate field in the ECC blobs. It is wider than an SM2 value, so the 32
// value bytes go at the end of the field, at offset kEccField - kSm2Bytes, after leading zeros.
constexpr ULONG kEccField = ECC_MAX_XCOORDINATE_BITS_LEN / 8;
constexpr ULONG kSignBufferLen = 2048;
constexpr ULONG kSm2PlainBufferLen = 1024;
constexpr ULONG kSessionKeyLen = 16;
constexpr ULONG kKeyPairDataMax = 2048; // the encrypted private key of an RSA import
constexpr ULONG kEnvelopeCipherMin = kSessionKeyLen;
constexpr ULONG kEnvelopeCipherMax = 512;
// The encrypted private-key field of an envelope is decrypted at its full width, although the SM2
// value takes just its last 32 bytes.
constexpr ULONG kEnvelopePrivateLen = 64;

// The key a signature uses: the signature pair, else the exchange pair. Its ids carry the
// algorithm's key-file types with the numbers of the container's record.
struct KeyChoice {
    BYTE privateId[2] = {};
    BYTE publicId[2] = {};
    // In units of 1024 bits for RSA, so 2 means 2048 bits; 1 for an SM2 pair. Zero means there is
    // no key.
    BYTE size = 0;
};

// Returns false, with choice untouched, when no suitable pair has a size. On success size is
// non-zero, which callers rely on when they subtract the padding from the key length.
bool ChooseKey(const UK_CONTAINER_RECORD& record, bool bSign, KeyChoice& choice)
{
    const bool sm2 = record.AlgType == UK_ALG_SM2;
    // Just the number, byte 1, is taken from the record's id. Byte 0, the file type, is set from
    // the container's algorithm whatever type the record holds.
    auto choose = [&](const BYTE* priv, const BYTE* pub, BYTE size) {
        choice.privateId[0] = sm2 ? UK_KEY_SM2_PRIVATE : UK_KEY_RSA_PRIVATE;
        choice.privateId[1] = priv[1];
        choice.publicId[0] = sm2 ? UK_KEY_SM2_PUBLIC : UK_KEY_RSA_PUBLIC;
        choice.publicId[1] = pub[1];
        choice.size = size;
        return true;
    };
    if (bSign && record.SignKeySize != 0)
        return choose(record.SignPriId, record.SignPubId, record.SignKeySize);
    // Reached for an exchange request, and also for a signature request on a container without a
    // signature pair.
    if (record.ExchKeySize != 0) {
        if (bSign) WriteLog(LOG_LEVEL_DEBUG, "Sign pub key  == Ex pub key");
        return choose(record.ExchPriId, record.ExchPubId, record.ExchKeySize);
    }
    return false;
}

// The private-key operation of a mode on a key: AsymKeyInit, PrikeySign (PrikeyDec for an SM2
// decryption), AsymKeyFinal.
ULONG PrivateOperation(ConCtx* pConCtx, BYTE alg, const BYTE mode[2], const BYTE* pbKeyId,
                       ULONG ulKeyLen, const BYTE* pbIn, ULONG ulInLen, BYTE* pbOut,
                       ULONG* pulOutLen)
{
    // The reference keeps pointers to the caller's key id, so that id must outlive the call.
    // ulKeyLen is the RSA block length in bytes; the SM2 callers pass 0.
    UK_ASYM_KEY_REF ref{alg, {mode[0], mode[1]}, pbKeyId, ulKeyLen};
    UK_HANDLE op = nullptr;
    if (ULONG rv = DeviceTable()->AsymKeyInit(pConCtx->pDevCtx->pCtx, &ref, &op)) {
        WriteLog(LOG_LEVEL_ERROR, "AsymKeyInit ERR[%#x]", rv);
        return rv;
    }
    const bool decrypt = std::equal(mode, mode + 2, UK_MODE_SM2_DECRYPT);
    // pulOutLen goes in as the capacity of pbOut and comes back as the length produced, so callers
    // must set it before each call.
    ULONG rv = decrypt ? DeviceTable()->PrikeyDec(op, pbIn, ulInLen, pbOut, pulOutLen)
                       : DeviceTable()->PrikeySign(op, 0, 0, pbIn, ulInLen, pbOut, pulOutLen);
    // The operation is closed whether or not it succeeded, and its own result is not looked at.
    // When AsymKeyInit fails there is no operation to close.
    DeviceTable()->AsymKeyFinal(op);
    if (rv != UK_OK)
        WriteLog(LOG_LEVEL_ERROR, decrypt ? "PrikeyDec  ERR[%#x]" : "PrikeySign ERR[%#x]", rv);
    return rv;
}

// The container's record on the key gets a pair's algorithm and its size in one of the two size
// bytes, as does the handle's copy.
ULONG RecordPair(ConCtx* pConCtx, BYTE alg, BYTE size, BYTE UK_CONTAINER_RECORD::*pSize)
{
    // The record is read afresh from the key before it is changed, so the write puts back its
    // other fields as they stand there and not as the handle remembers them. Number selects the
    // record and must be set before the read.
    UK_CONTAINER_RECORD record{};
    record.Number = pConCtx->pContCtx->Number;
    if (ULONG rv = DeviceTable()->ReadContainer(pConCtx->pDevCtx->pCtx, &record)) {
        WriteLog(LOG_LEVEL_ERROR, "Read Container Info  ERR[%#x]", rv);
        return rv;
    }
    // pSize picks SignKeySize or ExchKeySize, which lets one function serve both pairs. AlgType is
    // a single field for the container, so recording one pair sets the algorithm for the other as
    // well.
    record.*pSize = size;
    record.AlgType = alg;
    if (ULONG rv = DeviceTable()->WriteContainer(pConCtx->pDevCtx->pCtx, &record,
                                                 UK_WRITE_CONTAINER_FLAG)) {
        WriteLog(LOG_LEVEL_ERROR, "Update Container StateInfo  ERR[%#x]", rv);
        return rv;
    }
    // The handle's copy follows only after the key has accepted the write; a failed read or write
    // leaves it as it was.
    pConCtx->pContCtx->*pSize = size;
    pConCtx->pContCtx->AlgType = alg;
    return SAR_OK;
}

ULONG RecordNewPair(ConCtx* pConCtx, BYTE alg, BYTE size)
{
    return RecordPair(pConCtx, alg, size, &UK_CONTAINER_RECORD::SignKeySize);
}

// A session key that only lives through one decryption: the data in, the plaintext out.
ULONG DecryptWithSessionKey(ConCtx* pConCtx, const BYTE* pbKey, ULONG ulAlgId, const BYTE* pbIn,
                            ULONG ulInLen, Secret& plain)
{
    KeyCtx* pRaw = nullptr;
    if (ULONG rv = DF_SetSymmKey(pConCtx->pDevCtx, pbKey, ulAlgId, &pRaw)) return rv;
    // Owns the key context from here, so it is freed on each return below.
    std::unique_ptr<KeyCtx> pKeyCtx(pRaw);
    if (ULONG rv = DF_CipherInit(pKeyCtx.get(), BLOCKCIPHERPARAM{}, true)) return rv;
    // The plaintext length goes no further than this function. Callers work with the length of the
    // ciphertext they passed, and plain must be large enough for it.
    ULONG len = static_cast<ULONG>(plain.Size());
    return DF_Decrypt(pKeyCtx.get(), pbIn, ulInLen, plain.Data(), &len);
}

ULONG ExportRsa(ConCtx* pConCtx, const BYTE* pbPublicId, ULONG ulBits, RSAPUBLICKEYBLOB* pBlob)
{
    // The device gives the modulus at the key's exact width, for example 256 bytes for 2048 bits,
    // so it is received apart from the blob's fixed-size field.
    std::vector<BYTE> modulus(ulBits / 8);
    // The key's own exponent (an imported pair may have another than 65537); a device library
    // that leaves it out leaves 65537, the exponent of every pair the key generates.
    BYTE exponent[MAX_RSA_EXPONENT_LEN];
    std::memcpy(exponent, kRsaExponent, sizeof exponent);
    UK_RSA_PUBLIC_KEY pub{ulBits, modulus.data(), exponent};
    if (ULONG rv =
            DeviceTable()->ExportPublicKey(pConCtx->pDevCtx->pCtx, UK_ALG_RSA, pbPublicId, &pub)) {
        WriteLog(LOG_LEVEL_ERROR, "ExportPublicKey  ERR[%#x]", rv);
        return rv;
    }
    *pBlob = RSAPUBLICKEYBLOB{};
    pBlob->AlgID = kAlgIdRsa;
    pBlob->BitLen = ulBits;
    // Right-aligned: the modulus ends where the field ends, and the bytes before it stay zero from
    // the blob's initialisation. The blob is first touched after a successful export, so a failure
    // leaves the caller's copy alone.
    std::memcpy(pBlob->Modulus + sizeof pBlob->Modulus - modulus.size(), modulus.data(),
                modulus.size());
    std::memcpy(pBlob->PublicExponent, exponent, sizeof exponent);
    return SAR_OK;
}

ULONG ExportSm2(ConCtx* pConCtx, const BYTE* pbPublicId, ECCPUBLICKEYBLOB* pBlob)
{
    *pBlob = ECCPUBLICKEYBLOB{};
    // The device writes straight into the last 32 bytes of each coordinate field, so the blob has
    // to be zeroed before the call and not after it.
    UK_SM2_PUBLIC_KEY pub{UK_SM2_BITS, pBlob->XCoordinate + kEccField - kSm2Bytes,
                          pBlob->YCoordinate + kEccField - kSm2Bytes};
    if (ULONG rv =
            DeviceTable()->ExportPublicKey(pConCtx->pDevCtx->pCtx, UK_ALG_SM2, pbPublicId, &pub)) {
        WriteLog(LOG_LEVEL_ERROR, "ExportPublicKey  ERR[%#x]", rv);
        return rv;
    }
    // Set after the export succeeds; a failed one leaves the blob with a bit length of 0.
    pBlob->BitLen = UK_SM2_BITS;
    return SAR_OK;
}

} // namespace

// Generates the pair under the container's signature key numbers, records it, then reads the
// public half back from the key. A failure in a later step does not undo an earlier one: if the
// export fails, the new pair is already recorded.
ULONG DF_GenRSAKey(ConCtx* pConCtx, ULONG ulBits, RSAPUBLICKEYBLOB* pBlob)
{
    if (ULONG rv = CheckContainer(pConCtx, __func__)) return rv;
    if (pBlob == nullptr) return DF_ERR_NULL_ARGUMENT;
    const UK_CONTAINER_RECORD& record = *pConCtx->pContCtx;
    const BYTE pubId[2] = {UK_KEY_RSA_PUBLIC, record.SignPubId[1]};
    const BYTE privId[2] = {UK_KEY_RSA_PRIVATE, record.SignPriId[1]};
    if (ULONG rv = DeviceTable()->GenerateKeyPair(pConCtx->pDevCtx->pCtx, UK_ALG_RSA, ulBits, 0, 0,
                                                  pubId, privId)) {
        WriteLog(LOG_LEVEL_ERROR, "GenerateKeyPair ERR[%#x]", rv);
        return rv;
    }
    // The record holds the size in units of 1024 bits: 2048 becomes 2, from which signing later
    // gets 2 * 128 = 256 bytes.
    if (ULONG rv = RecordNewPair(pConCtx, UK_ALG_RSA, static_cast<BYTE>(ulBits / kRsaUnitBits)))
        return rv;
    return ExportRsa(pConCtx, pubId, ulBits, pBlob);
}

ULONG DF_GenKeyPair_ECC(ConCtx* pConCtx, ECCPUBLICKEYBLOB* pBlob)
{
    if (ULONG rv = CheckContainer(pConCtx, __func__)) return rv;
    if (pBlob == nullptr) return DF_ERR_NULL_ARGUMENT;
    const UK_CONTAINER_RECORD& record = *pConCtx->pContCtx;
    const BYTE pubId[2] = {UK_KEY_SM2_PUBLIC, record.SignPubId[1]};
    const BYTE privId[2] = {UK_KEY_SM2_PRIVATE, record.SignPriId[1]};
    if (ULONG rv = DeviceTable()->GenerateKeyPair(pConCtx->pDevCtx->pCtx, UK_ALG_SM2, UK_SM2_BITS,
                                                  0, 0, pubId, privId)) {
        WriteLog(LOG_LEVEL_ERROR, "GenerateKeyPair ERR[%#x]", rv);
        return rv;
    }
    // SM2 has one key size, so the size byte is simply 1 and serves to mark the pair as present.
    if (ULONG rv = RecordNewPair(pConCtx, UK_ALG_SM2, 1)) return rv;
    return ExportSm2(pConCtx, pubId, pBlob);
}

// With a null pbSignature the call reports the signature length without using the private key. The
// data and algorithm checks come before that, so even a length query needs valid data.
ULONG DF_SignData_RSA(ConCtx* pConCtx, const BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                      ULONG* pulSignLen)
{
    if (ULONG rv = CheckContainer(pConCtx, __func__)) return rv;
    if (pbData == nullptr || pulSignLen == nullptr) return DF_ERR_NULL_ARGUMENT;
    const UK_CONTAINER_RECORD& record = *pConCtx->pContCtx;
    if (record.AlgType != UK_ALG_RSA) {
        WriteLog(LOG_LEVEL_ERROR, "pConCtx->pContCtx->AlgType err[%#x]", record.AlgType);
        return SAR_INDATALENERR;
    }
    KeyChoice key;
    if (!ChooseKey(record, true, key)) return SAR_KEYNOTFOUNTERR;
    // For a size of 2, k is 256 and the data may have up to 245 bytes. ChooseKey never succeeds
    // with a size of 0, so k is at least 128 and the subtraction below cannot wrap.
    const ULONG k = key.size * kRsaUnitBytes;
    if (ulDataLen > k - kRsaPadding) {
        WriteLog(LOG_LEVEL_ERROR, "Data len err[%#x]", ulDataLen);
        return SAR_INDATALENERR;
    }
    if (pbSignature == nullptr) {
        *pulSignLen = k;
        return SAR_OK;
    }
    // The signature is made in a local buffer, so its real length can be compared with the
    // caller's before anything is copied. When the buffer is too small, the caller learns the
    // length and the private key has already been used once.
    std::vector<BYTE> signature(kSignBufferLen);
    ULONG len = kSignBufferLen;
    if (ULONG rv = PrivateOperation(pConCtx, UK_ALG_RSA, UK_MODE_SIGN, key.privateId, k, pbData,
                                    ulDataLen, signature.data(), &len))
        return rv;
    if (*pulSignLen < len) {
        *pulSignLen = len;
        return SAR_BUFFER_TOO_SMALL;
    }
    std::memcpy(pbSignature, signature.data(), len);
    *pulSignLen = len;
    return SAR_OK;
}

ULONG DF_SignData_ECC(ConCtx* pConCtx, const BYTE* pbData, ULONG ulDataLen,
                      ECCSIGNATUREBLOB* pSignature)
{
    if (ULONG rv = CheckContainer(pConCtx, __func__)) return rv;
    if (pbData == nullptr || pSignature == nullptr) return DF_ERR_NULL_ARGUMENT;
    const UK_CONTAINER_RECORD& record = *pConCtx->pContCtx;
    // SM2 signs a digest of exactly 32 bytes. A wrong algorithm ends in the same message and error
    // as a wrong length.
    if (ulDataLen != kSm2Bytes || record.AlgType != UK_ALG_SM2) {
        WriteLog(LOG_LEVEL_ERROR, "Data len err[%#x]", ulDataLen);
        return SAR_INDATALENERR;
    }
    KeyChoice key;
    if (!ChooseKey(record, true, key)) return SAR_KEYNOTFOUNTERR;
    BYTE rs[2 * kSm2Bytes];
    ULONG len = sizeof rs;
    if (ULONG rv = PrivateOperation(pConCtx, UK_ALG_SM2, UK_MODE_SIGN, key.privateId, 0, pbData,
                                    ulDataLen, rs, &len))
        return rv;
    // The device returns r and s as 32 bytes each, one after the other; any length other than 64
    // could not be split that way.
    if (len != sizeof rs) return SAR_FAIL;
    *pSignature = ECCSIGNATUREBLOB{};
    // Both halves go to the end of their wider fields: r from bytes 0 to 31, s from bytes 32 to
    // 63. The signature blob was zeroed just before, which supplies the leading zeros.
    std::memcpy(pSignature->r + kEccField - kSm2Bytes, rs, kSm2Bytes);
    std::memcpy(pSignature->s + kEccField - kSm2Bytes, rs + kSm2Bytes, kSm2Bytes);
    return SAR_OK;
}

// Asked for the signature key, it hands out the exchange key when there is no signature pair, the
// same choice the signing methods make, so the exported key matches the signatures. A null pbBlob
// asks for the blob's length.
ULONG DF_ExportPubKey(ConCtx* pConCtx, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen)
{
    if (ULONG rv = CheckContainer(pConCtx, __func__)) return rv;
    if (pulBlobLen == nullptr) return DF_ERR_NULL_ARGUMENT;
    const UK_CONTAINER_RECORD& record = *pConCtx->pContCtx;
    KeyChoice key;
    // Comes before the length query, so a query for a missing key fails instead of returning a
    // size.
    if (!ChooseKey(record, bSignFlag != FALSE, key)) {
        WriteLog(LOG_LEVEL_ERROR, bSignFlag ? "Sign pub key not exist" : "Ex pub key not exist");
        return SAR_KEYNOTFOUNTERR;
    }
    const BYTE* pubId = key.publicId;
    if (record.AlgType == UK_ALG_SM2) {
        if (pbBlob == nullptr) {
            *pulBlobLen = sizeof(ECCPUBLICKEYBLOB);
            return SAR_OK;
        }
        if (*pulBlobLen < sizeof(ECCPUBLICKEYBLOB)) {
            WriteLog(LOG_LEVEL_ERROR, "Data Buffer too short...");
            return SAR_INDATALENERR;
        }
        // Filled as a local structure and then copied as bytes, because pbBlob is a plain byte
        // buffer that need not be aligned for the structure.
        ECCPUBLICKEYBLOB blob;
        if (ULONG rv = ExportSm2(pConCtx, pubId, &blob)) return rv;
        std::memcpy(pbBlob, &blob, sizeof blob);
        *pulBlobLen = sizeof blob;
        return SAR_OK;
    }
    if (pbBlob == nullptr) {
        *pulBlobLen = sizeof(RSAPUBLICKEYBLOB);
        return SAR_OK;
    }
    if (*pulBlobLen < sizeof(RSAPUBLICKEYBLOB)) {
        *pulBlobLen = sizeof(RSAPUBLICKEYBLOB);
        return SAR_BUFFER_TOO_SMALL;
    }
    RSAPUBLICKEYBLOB blob;
    // The size byte turns back into bits here: 2 * 1024 = 2048.
    if (ULONG rv = ExportRsa(pConCtx, pubId, key.size * kRsaUnitBits, &blob)) return rv;
    std::memcpy(pbBlob, &blob, sizeof blob);
    *pulBlobLen = sizeof blob;
    return SAR_OK;
}

ULONG DF_ImportSessionKey(ConCtx* pConCtx, ULONG ulAlgId, const BYTE* pbWrapped, ULONG ulWrappedLen,
                          KeyCtx** ppKeyCtx)
{
    if (ULONG rv = CheckContainer(pConCtx, __func__)) return rv;
    if (pbWrapped == nullptr || ppKeyCtx == nullptr) return DF_ERR_NULL_ARGUMENT;
    const UK_CONTAINER_RECORD& record = *pConCtx->pContCtx;
    // The exchange pair is required, with no fallback to the signature pair.
    if (record.ExchKeySize == 0) {
        WriteLog(LOG_LEVEL_ERROR, "Ex key not exist");
        return SAR_KEYNOTFOUNTERR;
    }
    // Holds the decrypted block for both algorithms. The key pointer below points into it, so it
    // must live until DF_SetSymmKey has been called.
    Secret plain(kSignBufferLen);
    ULONG len = static_cast<ULONG>(plain.Size());
    const BYTE* key = nullptr;
    if (record.AlgType == UK_ALG_RSA) {
        const BYTE privId[2] = {UK_KEY_RSA_PRIVATE, record.ExchPriId[1]};
        const ULONG k = record.ExchKeySize * kRsaUnitBytes;
        if (ULONG rv = PrivateOperation(pConCtx, UK_ALG_RSA, UK_MODE_RSA_DECRYPT, privId, k,
                                        pbWrapped, ulWrappedLen, plain.Data(), &len)) {
            WriteLog(LOG_LEVEL_ERROR, "RSA_Decode_data_Ex ERR[%#x]", rv);
            return SAR_FAIL;
        }
        // Only a whole encryption block around exactly one key: anything else was not wrapped
        // for this container.
        key = len == k ? Pkcs1Type2Payload(plain.Data(), k, kSessionKeyLen) : nullptr;
    } else {
        const auto* pCipher = reinterpret_cast<const ECCCIPHERBLOB*>(pbWrapped);
        const ULONG fixed = offsetof(ECCCIPHERBLOB, Cipher);
        // The order matters: the first test makes sure CipherLen lies within the input before it
        // is read, and keeps ulWrappedLen - fixed from wrapping below zero. With 16 bytes after
        // the fixed part, a CipherLen of 16 passes and 17 fails.
        if (ulWrappedLen < fixed || pCipher->CipherLen < kSessionKeyLen ||
            pCipher->CipherLen > ulWrappedLen - fixed) {
            WriteLog(LOG_LEVEL_ERROR, "CipherLen err[%#x]", ulWrappedLen);
            return SAR_FAIL;
        }
        std::vector<BYTE> device;
        if (ULONG rv = EccCipherToDevice(pCipher, kSm2PlainBufferLen, device)) return rv;
        const BYTE privId[2] = {UK_KEY_SM2_PRIVATE, record.ExchPriId[1]};
        len = kSm2PlainBufferLen;
        if (ULONG rv =
                PrivateOperation(pConCtx, UK_ALG_SM2, UK_MODE_SM2_DECRYPT, privId, 0, device.data(),
                                 static_cast<ULONG>(device.size()), plain.Data(), &len))
            return rv;
        // The key is the last 16 bytes of the plaintext: a length of 16 gives offset 0, a length
        // of 20 gives offset 4. The length test keeps the offset from going negative.
        key = len >= kSessionKeyLen ? plain.Data() + len - kSessionKeyLen : nullptr;
    }
    if (key == nullptr) {
        WriteLog(LOG_LEVEL_ERROR, "session key err[%#x]", len);
        return SAR_FAIL;
    }
    return DF_SetSymmKey(pConCtx->pDevCtx, key, ulAlgId, ppKeyCtx);
}

// Brings in an exchange pair in three layers: the signature private key unwraps a session key, the
// session key decrypts a DER-encoded RSA key, and its values go to the device at fixed widths. The
// public key is taken from the same DER, so the caller passes none.
ULONG DF_ImportRSAKeyPair(ConCtx* pConCtx, ULONG ulSymAlgId, const BYTE* pbWrappedKey,
                          ULONG ulWrappedKeyLen, const BYTE* pbEncryptedData,
                          ULONG ulEncryptedDataLen)
{
    if (ULONG rv = CheckContainer(pConCtx, __func__)) return rv;
    if (pbWrappedKey == nullptr || pbEncryptedData == nullptr) return DF_ERR_NULL_ARGUMENT;
    const UK_CONTAINER_RECORD& record = *pConCtx->pContCtx;
    if (record.SignKeySize == 0) {
        WriteLog(LOG_LEVEL_ERROR, "sign key not exist");
        return SAR_KEYNOTFOUNTERR;
    }
    // The upper limit is the size of the der buffer, so the plaintext fits. Data that is not a
    // multiple of 16 bytes cannot be whole cipher blocks.
    if (ulEncryptedDataLen == 0 || ulEncryptedDataLen > kKeyPairDataMax ||
        ulEncryptedDataLen % kSessionKeyLen != 0) {
        WriteLog(LOG_LEVEL_ERROR, "Data len err[%#x]", ulEncryptedDataLen);
        return SAR_INDATALENERR;
    }
    const BYTE signId[2] = {UK_KEY_RSA_PRIVATE, record.SignPriId[1]};
    const ULONG k = record.SignKeySize * kRsaUnitBytes;
    Secret block(kSignBufferLen);
    ULONG len = kSignBufferLen;
    if (ULONG rv = PrivateOperation(pConCtx, UK_ALG_RSA, UK_MODE_RSA_DECRYPT, signId, k,
                                    pbWrappedKey, ulWrappedKeyLen, block.Data(), &len)) {
        WriteLog(LOG_LEVEL_ERROR, "RSA_Decode_data  ERR[%#x]", rv);
        return rv;
    }
    // A block shorter than the key, or one whose payload is not exactly one 16-byte key, gives
    // null and ends the import.
    const BYTE* key = len == k ? Pkcs1Type2Payload(block.Data(), k, kSessionKeyLen) : nullptr;
    if (key == nullptr) {
        WriteLog(LOG_LEVEL_ERROR, "RSA_Decode_data  ERR[%#x]", SAR_FAIL);
        return SAR_FAIL;
    }
    Secret der(kKeyPairDataMax);
    if (ULONG rv = DecryptWithSessionKey(pConCtx, key, ulSymAlgId, pbEncryptedData,
                                         ulEncryptedDataLen, der))
        return rv;
    auto parsed = std::make_unique<SoftRsaParsedKey>();
    auto aligned = std::make_unique<SoftRsaPrivateKey>();
    // Clears the parsed private key on each return from here on. It is declared after the two
    // owners, so it is destroyed before them, while their memory still exists.
    struct Wipe {
        SoftRsaParsedKey* a;
        SoftRsaPrivateKey* b;
        ~Wipe()
        {
            OPENSSL_cleanse(a, sizeof *a);
            OPENSSL_cleanse(b, sizeof *b);
        }
    } wipe{parsed.get(), aligned.get()};
    *parsed = SoftRsaParsedKey{};
    // 0x30 is the DER tag of a SEQUENCE, with which an RSA private key begins; other data is
    // refused before the decoder runs. The decoder gets the full decrypted length, which includes
    // any padding after the DER.
    HRESULT hr = der.Data()[0] == 0x30
                     ? DerDecodeRSAKey(der.Data(), ulEncryptedDataLen, parsed.get())
                     : NTE_BAD_DATA;
    if (hr == 0) hr = RightAlignRSAKey(parsed.get(), aligned.get());
    // The key takes each value at a fixed width: n and d of the key's size, e of four bytes, the
    // rest of half the size; a value wider than its width is no key of this size.
    const ULONG bits = parsed->bits, kn = bits / 8, kh = bits / 16;
    // The order follows the indexes of valueLength: n, e, d, the two primes, their two exponents
    // and the coefficient. For 2048 bits the widths are 256, 4, 256 and then 128 five times.
    const ULONG widths[RSA_VALUE_COUNT] = {kn, MAX_RSA_EXPONENT_LEN, kn, kh, kh, kh, kh, kh};
    for (ULONG i = 0; hr == 0 && i < RSA_VALUE_COUNT; ++i)
        if (parsed->valueLength[i] > widths[i]) hr = NTE_BAD_DATA;
    if (hr != 0) {
        WriteLog(LOG_LEVEL_ERROR, "DerDecodeRSAKey  ERR[%#x]", static_cast<ULONG>(hr));
        return static_cast<ULONG>(hr);
    }
    SoftRsaPrivateKey& a = *aligned;
    // Points at the last width bytes of a right-aligned field, so a short value arrives with its
    // leading zeros. An exponent stored as 01 00 01 is read as 00 01 00 01. This depends on the
    // width check above; a wider value would lose its top bytes.
    auto tail = [](BYTE* pb, size_t cb, ULONG width) { return pb + cb - width; };
    BYTE* n = tail(a.modulus, sizeof a.modulus, kn);
    BYTE* e = tail(a.publicExponent, sizeof a.publicExponent, MAX_RSA_EXPONENT_LEN);
    // These are pointers into aligned, not copies, so aligned must stay alive through both
    // imports.
    UK_RSA_PRIVATE_KEY priv{bits,
                            n,
                            e,
                            tail(a.privateExponent, sizeof a.privateExponent, kn),
                            tail(a.prime[0], sizeof a.prime[0], kh),
                            tail(a.prime[1], sizeof a.prime[1], kh),
                            tail(a.primeExponent[0], sizeof a.primeExponent[0], kh),
                            tail(a.primeExponent[1], sizeof a.primeExponent[1], kh),
                            tail(a.coefficient, sizeof a.coefficient, kh)};
    const BYTE privId[2] = {UK_KEY_RSA_PRIVATE, record.ExchPriId[1]};
    const BYTE pubId[2] = {UK_KEY_RSA_PUBLIC, record.ExchPubId[1]};
    if (ULONG rv =
            DeviceTable()->ImportPrivateKey(pConCtx->pDevCtx->pCtx, UK_ALG_RSA, privId, &priv)) {
        WriteLog(LOG_LEVEL_ERROR, "ImportPrivateKey ERR[%#x]", rv);
        return rv;
    }
    UK_RSA_PUBLIC_KEY pub{bits, n, e};
    if (ULONG rv =
            DeviceTable()->ImportPublicKey(pConCtx->pDevCtx->pCtx, UK_ALG_RSA, pubId, &pub)) {
        WriteLog(LOG_LEVEL_ERROR, "ImportPublicKey ERR[%#x]", rv);
        return rv;
    }
    // Last, because ExchKeySize is what the other methods test: where there was no exchange pair
    // before, a failed import leaves none recorded. The container's algorithm is passed back
    // unchanged.
    return RecordPair(pConCtx, record.AlgType, static_cast<BYTE>(bits / kRsaUnitBits),
                      &UK_CONTAINER_RECORD::ExchKeySize);
}

// The SM2 counterpart of the RSA import: the signature private key opens the session key in the
// envelope, and that key decrypts the exchange private key. Here the public key comes from the
// envelope itself and is not derived from the private one.
ULONG DF_ImportECCKeyPair(ConCtx* pConCtx, const ENVELOPEDKEYBLOB* pEnvelope)
{
    if (ULONG rv = CheckContainer(pConCtx, __func__)) return rv;
    if (pEnvelope == nullptr) return DF_ERR_NULL_ARGUMENT;
    const UK_CONTAINER_RECORD& record = *pConCtx->pContCtx;
    if (record.SignKeySize == 0) {
        WriteLog(LOG_LEVEL_ERROR, "sign key not exist");
        return SAR_KEYNOTFOUNTERR;
    }
    const ECCCIPHERBLOB& cipher = pEnvelope->ECCCipherBlob;
    // Fewer than 16 bytes of cipher cannot hold a session key. The upper limit is handed to
    // EccCipherToDevice below.
    if (cipher.CipherLen < kEnvelopeCipherMin) {
        WriteLog(LOG_LEVEL_ERROR, "CipherLen err[%#x]", cipher.CipherLen);
        return SAR_INDATALENERR;
    }
    std::vector<BYTE> device;
    if (ULONG rv = EccCipherToDevice(&cipher, kEnvelopeCipherMax, device)) return rv;
    const BYTE signId[2] = {UK_KEY_SM2_PRIVATE, record.SignPriId[1]};
    Secret sessionKey(kEnvelopeCipherMax);
    ULONG len = kEnvelopeCipherMax;
    if (ULONG rv =
            PrivateOperation(pConCtx, UK_ALG_SM2, UK_MODE_SM2_DECRYPT, signId, 0, device.data(),
                             static_cast<ULONG>(device.size()), sessionKey.Data(), &len))
        return rv;
    // Sixteen bytes are the minimum because the session key is read from the start of this
    // plaintext.
    if (len < kSessionKeyLen) return SAR_FAIL;
    Secret plain(kEnvelopePrivateLen);
    if (ULONG rv = DecryptWithSessionKey(pConCtx, sessionKey.Data(), pEnvelope->ulSymmAlgID,
                                         pEnvelope->cbEncryptedPriKey, kEnvelopePrivateLen, plain))
        return rv;
    const BYTE id[2] = {UK_KEY_SM2_PRIVATE, record.ExchPriId[1]};
    // The 32-byte value sits at the end of the 64-byte field, so it starts at offset 64 - 32 = 32.
    UK_SM2_PRIVATE_KEY priv{UK_SM2_BITS, plain.Data() + kEnvelopePrivateLen - kSm2Bytes};
    if (ULONG rv = DeviceTable()->ImportPrivateKey(pConCtx->pDevCtx->pCtx, UK_ALG_SM2, id, &priv)) {
        WriteLog(LOG_LEVEL_ERROR, "ImportPrivateKey ERR[%#x]", rv);
        return rv;
    }
    // A local copy, because the envelope is const while the device structure takes pointers that
    // ExportSm2 also uses for output.
    ECCPUBLICKEYBLOB pubKey = pEnvelope->PubKey;
    UK_SM2_PUBLIC_KEY pub{UK_SM2_BITS, pubKey.XCoordinate + kEccField - kSm2Bytes,
                          pubKey.YCoordinate + kEccField - kSm2Bytes};
    if (ULONG rv = DeviceTable()->ImportPublicKey(pConCtx->pDevCtx->pCtx, UK_ALG_SM2, id, &pub)) {
        WriteLog(LOG_LEVEL_ERROR, "ImportPublicKey ERR[%#x]", rv);
        return rv;
    }
    // Marks the exchange pair as present once both halves are on the key, and sets the container's
    // algorithm to SM2.
    return RecordPair(pConCtx, UK_ALG_SM2, 1, &UK_CONTAINER_RECORD::ExchKeySize);
}
