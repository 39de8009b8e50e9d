// Session keys on the key's cipher engine: the load, send and fetch APDUs, the padding, and the
// process-wide result buffers of the update and final calls.
#include "skf/base/SkfLog.h"
#include "skf/device/DeviceLayer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <openssl/crypto.h>
#include <vector>

namespace {

constexpr BYTE kApduCipher[] = {0xB0, 0x9B};
constexpr BYTE kCipherLoad = 0x00, kCipherSend = 0x01, kCipherFetch = 0x02;
constexpr BYTE kP2Decrypt = 0x80;
constexpr ULONG kBlock = 16;
constexpr ULONG kChunk = 128;
constexpr ULONG kResponseLen = 1024;
constexpr size_t kFrame = 4;

struct ModeOf {
    ULONG algId;
    BYTE p2;
    bool cbc;
};
constexpr ModeOf kModes[] = {
    {SGD_SM1_CBC, 0x10, true},   {SGD_SSF33_ECB, 0x04, false}, {SGD_SSF33_CBC, 0x14, true},
    {SGD_SMS4_ECB, 0x01, false}, {SGD_SMS4_CBC, 0x11, true},
};

ModeOf Mode(ULONG algId)
{
    for (const ModeOf& m : kModes)
        if (m.algId == algId) return m;
    return {algId, 0x00, false};
}

struct Results {
    std::mutex lock;
    Secret buffers[4];
};

// Made on first use and kept past static destruction, as exports may run at exit; released
// when the library is unloaded, which may happen long before the process ends.
std::atomic<Results*> g_results{nullptr};

Results& TheResults()
{
    Results* r = g_results.load(std::memory_order_acquire);
    if (r != nullptr) return *r;
    auto* fresh = new Results;
    if (g_results.compare_exchange_strong(r, fresh, std::memory_order_acq_rel)) return *fresh;
    delete fresh;
    return *r;
}

Secret& Buffer(CipherResult which)
{
    return TheResults().buffers[static_cast<int>(which)];
}

ULONG Exchange(KeyCtx* pKeyCtx, const BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbResponse,
               ULONG& len)
{
    len = kResponseLen;
    ULONG rv = DeviceTable()->SendAPDUCmd(pKeyCtx->pDevCtx->pCtx, pbCommand, ulCommandLen,
                                          pbResponse, &len);
    if (rv == UK_OK && len < kFrame) rv = SAR_FAIL;
    return rv;
}

// One chunk through the engine: sent, then fetched into pbOut.
ULONG RunChunk(KeyCtx* pKeyCtx, const BYTE* pbIn, ULONG n, BYTE* pbOut, int index, bool last)
{
    BYTE command[5 + kChunk];
    command[0] = kApduCipher[0];
    command[1] = kApduCipher[1];
    command[2] = kCipherSend;
    command[3] = 0;
    command[4] = static_cast<BYTE>(n);
    std::memcpy(command + 5, pbIn, n);
    BYTE response[kResponseLen];
    ULONG len = 0;
    ULONG rv = Exchange(pKeyCtx, command, 5 + n, response, len);
    OPENSSL_cleanse(command, sizeof command);
    if (rv != UK_OK) {
        WriteLog(LOG_LEVEL_ERROR, "---->_FuncList[0]->SendAPDUCmd ERR%d:[%d][%#x]......\n",
                 last ? 3 : 1, index, rv);
        return SAR_FAIL;
    }
    const BYTE fetch[] = {kApduCipher[0], kApduCipher[1], kCipherFetch, 0, static_cast<BYTE>(n)};
    rv = Exchange(pKeyCtx, fetch, sizeof fetch, response, len);
    if (rv != UK_OK || len - kFrame != n) {
        WriteLog(LOG_LEVEL_ERROR, "---->_FuncList[0]->SendAPDUCmd ERR%d:[%d][%#x]......\n",
                 last ? 4 : 2, index, rv);
        OPENSSL_cleanse(response, sizeof response);
        return SAR_FAIL;
    }
    std::memcpy(pbOut, response + 2, n);
    OPENSSL_cleanse(response, sizeof response);
    return SAR_OK;
}

// The padded data through the engine: whole chunks first (their result is the update part),
// then the rest (the final part).
ULONG RunAll(KeyCtx* pKeyCtx, const BYTE* pbIn, ULONG cb, BYTE* pbOut, ULONG& cbWhole)
{
    cbWhole = cb / kChunk * kChunk;
    int index = 0;
    for (ULONG at = 0; at < cbWhole; at += kChunk, ++index)
        if (ULONG rv = RunChunk(pKeyCtx, pbIn + at, kChunk, pbOut + at, index, false)) return rv;
    if (cb > cbWhole)
        return RunChunk(pKeyCtx, pbIn + cbWhole, cb - cbWhole, pbOut + cbWhole, index, true);
    return SAR_OK;
}

} // namespace

void Secret::Wipe()
{
    OPENSSL_cleanse(m_data.data(), m_data.size());
}

KeyCtx::~KeyCtx()
{
    OPENSSL_cleanse(key.data(), key.size());
}

ULONG DF_SetSymmKey(DevCtx* pDevCtx, const BYTE* pbKey, ULONG ulAlgId, KeyCtx** ppKeyCtx)
{
    if (pbKey == nullptr || ppKeyCtx == nullptr) return DF_ERR_NULL_ARGUMENT;
    auto* pKeyCtx = new (std::nothrow) KeyCtx;
    if (pKeyCtx == nullptr) return SAR_MEMORYERR;
    std::memcpy(pKeyCtx->key.data(), pbKey, pKeyCtx->key.size());
    pKeyCtx->ulAlgId = ulAlgId;
    pKeyCtx->pDevCtx = pDevCtx;
    *ppKeyCtx = pKeyCtx;
    return SAR_OK;
}

ULONG DF_CipherInit(KeyCtx* pKeyCtx, const BLOCKCIPHERPARAM& param, bool bDecrypt)
{
    if (pKeyCtx == nullptr) return DF_ERR_NULL_ARGUMENT;
    if (ULONG rv = CheckDevice(pKeyCtx->pDevCtx, __func__)) return rv;
    pKeyCtx->ulPadding = param.PaddingType;
    const ModeOf mode = Mode(pKeyCtx->ulAlgId);
    WriteLog(LOG_LEVEL_DEBUG, "alg[%#x] IVLen[%u] FeedBitLen[%u]", pKeyCtx->ulAlgId, param.IVLen,
             param.FeedBitLen);
    BYTE command[5 + 2 * kBlock];
    const ULONG lc = mode.cbc ? 2 * kBlock : kBlock;
    command[0] = kApduCipher[0];
    command[1] = kApduCipher[1];
    command[2] = kCipherLoad;
    command[3] = static_cast<BYTE>(mode.p2 | (bDecrypt ? kP2Decrypt : 0));
    command[4] = static_cast<BYTE>(lc);
    std::memcpy(command + 5, pKeyCtx->key.data(), kBlock);
    if (mode.cbc) std::memcpy(command + 5 + kBlock, param.IV, kBlock);
    BYTE response[kResponseLen];
    ULONG len = 0;
    ULONG rv = Exchange(pKeyCtx, command, 5 + lc, response, len);
    OPENSSL_cleanse(command, sizeof command);
    if (rv != UK_OK) {
        WriteLog(LOG_LEVEL_ERROR, "---->_FuncList[0]->SendAPDUCmd ERR:[%#x]......\n", rv);
        return SAR_FAIL;
    }
    return SAR_OK;
}

ULONG DF_Encrypt(KeyCtx* pKeyCtx, const BYTE* pbData, ULONG ulDataLen, BYTE* pbOut,
                 ULONG* pulOutLen, bool bUpdate)
{
    if (pKeyCtx == nullptr || pulOutLen == nullptr || (pbData == nullptr && ulDataLen > 0))
        return DF_ERR_NULL_ARGUMENT;
    if (ULONG rv = CheckDevice(pKeyCtx->pDevCtx, __func__)) return rv;
    const ULONG rest = ulDataLen % kBlock;
    const bool pad = pKeyCtx->ulPadding != 0 || rest != 0;
    const ULONG p = pad ? kBlock - rest : 0;
    if (ulDataLen > DF_CIPHER_BUFFER_LEN || ulDataLen + p > DF_CIPHER_BUFFER_LEN) {
        WriteLog(LOG_LEVEL_ERROR, "Data len err[%#x]", ulDataLen);
        return SAR_INDATALENERR;
    }
    const ULONG cbPadded = ulDataLen + p;
    const ULONG cbHanded = bUpdate ? cbPadded / kChunk * kChunk : cbPadded;
    if (pbOut == nullptr) {
        *pulOutLen = bUpdate ? cbPadded : cbHanded;
        return SAR_OK;
    }
    if (*pulOutLen < cbHanded) {
        *pulOutLen = cbHanded;
        return SAR_BUFFER_TOO_SMALL;
    }
    Secret work(cbPadded);
    if (ulDataLen > 0) std::memcpy(work.Data(), pbData, ulDataLen);
    if (p > 0) std::memset(work.Data() + ulDataLen, static_cast<int>(p), p);
    std::vector<BYTE> out(cbPadded);
    std::lock_guard guard(TheResults().lock);
    ULONG cbWhole = 0;
    ULONG rv = RunAll(pKeyCtx, work.Data(), cbPadded, out.data(), cbWhole);
    Buffer(CipherResult::EncryptUpdate).Assign(out.data(), std::min(cbWhole, cbPadded));
    Buffer(CipherResult::EncryptFinal).Assign(out.data() + cbWhole, cbPadded - cbWhole);
    if (rv != SAR_OK) return rv;
    if (cbHanded > 0) std::memcpy(pbOut, out.data(), cbHanded);
    *pulOutLen = cbHanded;
    return SAR_OK;
}

ULONG DF_Decrypt(KeyCtx* pKeyCtx, const BYTE* pbData, ULONG ulDataLen, BYTE* pbOut,
                 ULONG* pulOutLen)
{
    if (pKeyCtx == nullptr || pulOutLen == nullptr || (pbData == nullptr && ulDataLen > 0))
        return DF_ERR_NULL_ARGUMENT;
    if (ULONG rv = CheckDevice(pKeyCtx->pDevCtx, __func__)) return rv;
    // Ciphertext comes in whole blocks; anything else was never this cipher's output.
    if (ulDataLen % kBlock != 0 || ulDataLen > DF_CIPHER_BUFFER_LEN) {
        WriteLog(LOG_LEVEL_ERROR, "Data len err[%#x]", ulDataLen);
        return SAR_INDATALENERR;
    }
    if (pbOut == nullptr) {
        *pulOutLen = ulDataLen;
        return SAR_OK;
    }
    if (*pulOutLen < ulDataLen) {
        *pulOutLen = ulDataLen;
        return SAR_BUFFER_TOO_SMALL;
    }
    Secret out(ulDataLen);
    std::lock_guard guard(TheResults().lock);
    Buffer(CipherResult::DecryptFinal).Assign(nullptr, 0);
    ULONG cbWhole = 0;
    if (ULONG rv = RunAll(pKeyCtx, pbData, ulDataLen, out.Data(), cbWhole)) return rv;
    ULONG cbPlain = ulDataLen;
    if (pKeyCtx->ulPadding != 0) {
        // The padding is 1 to 16 bytes, each holding its count; anything else is not padding.
        const BYTE p = cbPlain > 0 ? out.Data()[cbPlain - 1] : 0;
        bool valid = p >= 1 && p <= kBlock && p <= cbPlain;
        for (ULONG i = 0; valid && i < p; ++i)
            valid = out.Data()[cbPlain - 1 - i] == p;
        if (!valid) {
            WriteLog(LOG_LEVEL_ERROR, "padding err");
            Buffer(CipherResult::DecryptUpdate).Assign(nullptr, 0);
            return SAR_FAIL;
        }
        cbPlain -= p;
    }
    Buffer(CipherResult::DecryptUpdate).Assign(out.Data(), cbPlain);
    if (cbPlain > 0) std::memcpy(pbOut, out.Data(), cbPlain);
    *pulOutLen = cbPlain;
    return SAR_OK;
}

void DF_DropCipherResults()
{
    std::lock_guard guard(TheResults().lock);
    for (Secret& buffer : TheResults().buffers)
        buffer.Assign(nullptr, 0);
}

void DF_ReleaseCipherResults()
{
    delete g_results.exchange(nullptr, std::memory_order_acq_rel);
}

ULONG DF_CipherResult(CipherResult which, BYTE* pbOut, ULONG* pulOutLen)
{
    if (pulOutLen == nullptr) return DF_ERR_NULL_ARGUMENT;
    std::lock_guard guard(TheResults().lock);
    Secret& buffer = Buffer(which);
    const ULONG cb = static_cast<ULONG>(buffer.Size());
    if (pbOut == nullptr) {
        *pulOutLen = cb;
        return SAR_OK;
    }
    if (*pulOutLen < cb) {
        *pulOutLen = cb;
        return SAR_BUFFER_TOO_SMALL;
    }
    if (cb > 0) std::memcpy(pbOut, buffer.Data(), cb);
    *pulOutLen = cb;
    return SAR_OK;
}
