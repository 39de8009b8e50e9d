// Session keys on the key's cipher engine: the load, send and fetch APDUs, the padding, and the
// state each key keeps between the calls of an operation. The engine is the device's, shared
// by all its session keys: it is loaded again with a key's key and chaining value whenever it
// last ran another key.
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

// Serials of session keys, so that the engine's owner is never mistaken for a later key.
std::atomic<uint64_t> g_nextKeySerial{1};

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

// The engine gets the key, its direction and its chaining value; it now holds this key.
ULONG LoadEngine(KeyCtx* pKeyCtx)
{
    DevCtx* pDevCtx = pKeyCtx->pDevCtx;
    pDevCtx->engineKey = 0;
    const ModeOf mode = Mode(pKeyCtx->ulAlgId);
    const bool decrypt = pKeyCtx->op == KeyCtx::Op::Decrypt;
    BYTE command[5 + 2 * kBlock];
    const ULONG lc = mode.cbc ? 2 * kBlock : kBlock;
    command[0] = kApduCipher[0];
    command[1] = kApduCipher[1];
    command[2] = kCipherLoad;
    command[3] = static_cast<BYTE>(mode.p2 | (decrypt ? kP2Decrypt : 0));
    command[4] = static_cast<BYTE>(lc);
    std::memcpy(command + 5, pKeyCtx->key.data(), kBlock);
    if (mode.cbc) std::memcpy(command + 5 + kBlock, pKeyCtx->chain.data(), kBlock);
    BYTE response[kResponseLen];
    ULONG len = 0;
    ULONG rv = Exchange(pKeyCtx, command, 5 + lc, response, len);
    OPENSSL_cleanse(command, sizeof command);
    if (rv != UK_OK) {
        WriteLog(LOG_LEVEL_ERROR, "---->_FuncList[0]->SendAPDUCmd ERR:[%#x]......\n", rv);
        return SAR_FAIL;
    }
    pDevCtx->engineKey = pKeyCtx->serial;
    return SAR_OK;
}

// Whole blocks through the engine in chunks, the key loaded first unless the engine holds it
// already; the key's chaining value follows each chunk (in CBC the last ciphertext block).
ULONG RunBlocks(KeyCtx* pKeyCtx, const BYTE* pbIn, ULONG cb, BYTE* pbOut)
{
    DevCtx* pDevCtx = pKeyCtx->pDevCtx;
    if (pDevCtx->engineKey != pKeyCtx->serial) {
        if (ULONG rv = LoadEngine(pKeyCtx)) return rv;
    }
    const bool cbc = Mode(pKeyCtx->ulAlgId).cbc;
    const bool decrypt = pKeyCtx->op == KeyCtx::Op::Decrypt;
    const ULONG cbWhole = cb / kChunk * kChunk;
    int index = 0;
    for (ULONG at = 0; at < cb; at += kChunk, ++index) {
        const ULONG n = std::min(kChunk, cb - at);
        if (ULONG rv = RunChunk(pKeyCtx, pbIn + at, n, pbOut + at, index, at >= cbWhole)) {
            pDevCtx->engineKey = 0; // what the engine holds is not known
            return rv;
        }
        if (cbc)
            std::memcpy(pKeyCtx->chain.data(), (decrypt ? pbIn : pbOut) + at + n - kBlock, kBlock);
    }
    return SAR_OK;
}

// An operation's step on a key that was set up for it (under the engine lock).
ULONG CheckOperation(const KeyCtx* pKeyCtx, KeyCtx::Op op, const char* szCaller)
{
    if (pKeyCtx->op == op) return SAR_OK;
    WriteLog(LOG_LEVEL_ERROR, "[%s]key not initialised for %s", szCaller,
             op == KeyCtx::Op::Encrypt ? "encryption" : "decryption");
    return SAR_FAIL;
}

// The count of padding bytes ending the plaintext: 1 to 16 bytes, each holding the count.
bool PaddingOf(const BYTE* pb, ULONG cb, ULONG& p)
{
    p = cb > 0 ? pb[cb - 1] : 0;
    bool valid = p >= 1 && p <= kBlock && p <= cb;
    for (ULONG i = 0; valid && i < p; ++i)
        valid = pb[cb - 1 - i] == p;
    if (!valid) WriteLog(LOG_LEVEL_ERROR, "padding err");
    return valid;
}

// The multi-part operation under way, if any, ends.
void DropTail(KeyCtx* pKeyCtx)
{
    OPENSSL_cleanse(pKeyCtx->tail.data(), pKeyCtx->tail.size());
    pKeyCtx->tailLen = 0;
    pKeyCtx->partial = false;
}

// The bytes after the first cbUsed of tail ‖ data become the tail.
void KeepTail(KeyCtx* pKeyCtx, const BYTE* pbData, ULONG ulDataLen, ULONG cbUsed)
{
    const ULONG total = pKeyCtx->tailLen + ulDataLen;
    std::array<BYTE, kBlock> rest{};
    ULONG cbRest = 0;
    for (ULONG at = cbUsed; at < total; ++at)
        rest[cbRest++] = at < pKeyCtx->tailLen ? pKeyCtx->tail[at] : pbData[at - pKeyCtx->tailLen];
    DropTail(pKeyCtx);
    pKeyCtx->tail = rest;
    pKeyCtx->tailLen = cbRest;
    pKeyCtx->partial = true;
    OPENSSL_cleanse(rest.data(), rest.size());
}

// The first cb bytes of tail ‖ data through the engine into pbOut (cb a multiple of 16, at
// least the tail), the rest kept as the new tail.
ULONG RunUpdate(KeyCtx* pKeyCtx, const BYTE* pbData, ULONG ulDataLen, ULONG cb, BYTE* pbOut)
{
    if (cb > 0) {
        Secret in(cb), out(cb);
        std::memcpy(in.Data(), pKeyCtx->tail.data(), pKeyCtx->tailLen);
        std::memcpy(in.Data() + pKeyCtx->tailLen, pbData, cb - pKeyCtx->tailLen);
        if (ULONG rv = RunBlocks(pKeyCtx, in.Data(), cb, out.Data())) return rv;
        std::memcpy(pbOut, out.Data(), cb);
    }
    KeepTail(pKeyCtx, pbData, ulDataLen, cb);
    return SAR_OK;
}

// The key's device, locked for one step of the key's operation.
class EngineStep {
public:
    EngineStep(KeyCtx* pKeyCtx, KeyCtx::Op op, const char* szCaller)
    {
        m_rv = CheckDevice(pKeyCtx->pDevCtx, szCaller);
        if (m_rv != SAR_OK) return;
        m_lock = std::unique_lock(pKeyCtx->pDevCtx->engineLock);
        if (op != KeyCtx::Op::None) m_rv = CheckOperation(pKeyCtx, op, szCaller);
    }
    ULONG Result() const { return m_rv; }

private:
    ULONG m_rv = SAR_OK;
    std::unique_lock<std::mutex> m_lock;
};

// The length a call hands out, for a null output or a short buffer.
bool LengthOnly(BYTE* pbOut, ULONG* pulOutLen, ULONG cb, ULONG& rv)
{
    if (pbOut != nullptr && *pulOutLen >= cb) return false;
    rv = pbOut == nullptr ? SAR_OK : SAR_BUFFER_TOO_SMALL;
    *pulOutLen = cb;
    return true;
}

// An update in either direction: every whole block goes out but the one that waits for the
// final (in decryption with padding the last, which may be all padding); the rest is held.
ULONG UpdateStep(KeyCtx* pKeyCtx, KeyCtx::Op op, const BYTE* pbData, ULONG ulDataLen, BYTE* pbOut,
                 ULONG* pulOutLen, const char* szCaller)
{
    if (pKeyCtx == nullptr || pulOutLen == nullptr || (pbData == nullptr && ulDataLen > 0))
        return DF_ERR_NULL_ARGUMENT;
    EngineStep step(pKeyCtx, op, szCaller);
    if (ULONG rv = step.Result()) return rv;
    if (ulDataLen > DF_CIPHER_BUFFER_LEN) {
        WriteLog(LOG_LEVEL_ERROR, "Data len err[%#x]", ulDataLen);
        return SAR_INDATALENERR;
    }
    const ULONG total = pKeyCtx->tailLen + ulDataLen;
    const bool lastWaits = op == KeyCtx::Op::Decrypt && pKeyCtx->ulPadding != 0;
    const ULONG held = !lastWaits ? total % kBlock : total == 0 ? 0 : (total - 1) % kBlock + 1;
    const ULONG cb = total - held;
    if (ULONG rv = 0; LengthOnly(pbOut, pulOutLen, cb, rv)) return rv;
    if (ULONG rv = RunUpdate(pKeyCtx, pbData, ulDataLen, cb, pbOut)) {
        // The chaining value has moved on for the blocks that ran: the operation cannot go on.
        DropTail(pKeyCtx);
        pKeyCtx->op = KeyCtx::Op::None;
        return rv;
    }
    *pulOutLen = cb;
    return SAR_OK;
}

// A final without a multi-part operation under way hands out nothing.
ULONG NothingUnderWay(ULONG* pulOutLen)
{
    *pulOutLen = 0;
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
    OPENSSL_cleanse(chain.data(), chain.size());
    OPENSSL_cleanse(tail.data(), tail.size());
}

ULONG DF_SetSymmKey(DevCtx* pDevCtx, const BYTE* pbKey, ULONG ulAlgId, KeyCtx** ppKeyCtx)
{
    if (pbKey == nullptr || ppKeyCtx == nullptr) return DF_ERR_NULL_ARGUMENT;
    auto* pKeyCtx = new (std::nothrow) KeyCtx;
    if (pKeyCtx == nullptr) return SAR_MEMORYERR;
    std::memcpy(pKeyCtx->key.data(), pbKey, pKeyCtx->key.size());
    pKeyCtx->ulAlgId = ulAlgId;
    pKeyCtx->pDevCtx = pDevCtx;
    pKeyCtx->serial = g_nextKeySerial.fetch_add(1);
    *ppKeyCtx = pKeyCtx;
    return SAR_OK;
}

void RegisterSessionKey(KeyCtx* pKeyCtx)
{
    RegisterHandle(pKeyCtx, HandleKind::Key, pKeyCtx->pDevCtx,
                   [](void* pv) { delete static_cast<KeyCtx*>(pv); });
}

ULONG DF_CipherInit(KeyCtx* pKeyCtx, const BLOCKCIPHERPARAM& param, bool bDecrypt)
{
    if (pKeyCtx == nullptr) return DF_ERR_NULL_ARGUMENT;
    EngineStep step(pKeyCtx, KeyCtx::Op::None, __func__);
    if (ULONG rv = step.Result()) return rv;
    WriteLog(LOG_LEVEL_DEBUG, "alg[%#x] IVLen[%u] FeedBitLen[%u]", pKeyCtx->ulAlgId, param.IVLen,
             param.FeedBitLen);
    pKeyCtx->ulPadding = param.PaddingType;
    pKeyCtx->op = bDecrypt ? KeyCtx::Op::Decrypt : KeyCtx::Op::Encrypt;
    std::memcpy(pKeyCtx->chain.data(), param.IV, kBlock);
    DropTail(pKeyCtx);
    if (ULONG rv = LoadEngine(pKeyCtx)) {
        pKeyCtx->op = KeyCtx::Op::None;
        return rv;
    }
    return SAR_OK;
}

ULONG DF_Encrypt(KeyCtx* pKeyCtx, const BYTE* pbData, ULONG ulDataLen, BYTE* pbOut,
                 ULONG* pulOutLen)
{
    if (pKeyCtx == nullptr || pulOutLen == nullptr || (pbData == nullptr && ulDataLen > 0))
        return DF_ERR_NULL_ARGUMENT;
    EngineStep step(pKeyCtx, KeyCtx::Op::Encrypt, __func__);
    if (ULONG rv = step.Result()) return rv;
    const ULONG rest = ulDataLen % kBlock;
    const ULONG p = pKeyCtx->ulPadding != 0 || rest != 0 ? kBlock - rest : 0;
    if (ulDataLen > DF_CIPHER_BUFFER_LEN || ulDataLen + p > DF_CIPHER_BUFFER_LEN) {
        WriteLog(LOG_LEVEL_ERROR, "Data len err[%#x]", ulDataLen);
        return SAR_INDATALENERR;
    }
    const ULONG cbPadded = ulDataLen + p;
    if (ULONG rv = 0; LengthOnly(pbOut, pulOutLen, cbPadded, rv)) return rv;
    Secret work(cbPadded);
    if (ulDataLen > 0) std::memcpy(work.Data(), pbData, ulDataLen);
    if (p > 0) std::memset(work.Data() + ulDataLen, static_cast<int>(p), p);
    std::vector<BYTE> out(cbPadded);
    // One call is a whole message: a multi-part one under way ends.
    DropTail(pKeyCtx);
    if (ULONG rv = RunBlocks(pKeyCtx, work.Data(), cbPadded, out.data())) return rv;
    if (cbPadded > 0) std::memcpy(pbOut, out.data(), cbPadded);
    *pulOutLen = cbPadded;
    return SAR_OK;
}

ULONG DF_Decrypt(KeyCtx* pKeyCtx, const BYTE* pbData, ULONG ulDataLen, BYTE* pbOut,
                 ULONG* pulOutLen)
{
    if (pKeyCtx == nullptr || pulOutLen == nullptr || (pbData == nullptr && ulDataLen > 0))
        return DF_ERR_NULL_ARGUMENT;
    EngineStep step(pKeyCtx, KeyCtx::Op::Decrypt, __func__);
    if (ULONG rv = step.Result()) return rv;
    // Ciphertext comes in whole blocks; anything else was never this cipher's output.
    if (ulDataLen % kBlock != 0 || ulDataLen > DF_CIPHER_BUFFER_LEN) {
        WriteLog(LOG_LEVEL_ERROR, "Data len err[%#x]", ulDataLen);
        return SAR_INDATALENERR;
    }
    if (ULONG rv = 0; LengthOnly(pbOut, pulOutLen, ulDataLen, rv)) return rv;
    Secret out(ulDataLen);
    DropTail(pKeyCtx);
    if (ULONG rv = RunBlocks(pKeyCtx, pbData, ulDataLen, out.Data())) return rv;
    ULONG cbPlain = ulDataLen;
    if (pKeyCtx->ulPadding != 0) {
        ULONG p = 0;
        if (!PaddingOf(out.Data(), cbPlain, p)) return SAR_FAIL;
        cbPlain -= p;
    }
    if (cbPlain > 0) std::memcpy(pbOut, out.Data(), cbPlain);
    *pulOutLen = cbPlain;
    return SAR_OK;
}

ULONG DF_EncryptUpdate(KeyCtx* pKeyCtx, const BYTE* pbData, ULONG ulDataLen, BYTE* pbOut,
                       ULONG* pulOutLen)
{
    return UpdateStep(pKeyCtx, KeyCtx::Op::Encrypt, pbData, ulDataLen, pbOut, pulOutLen, __func__);
}

ULONG DF_DecryptUpdate(KeyCtx* pKeyCtx, const BYTE* pbData, ULONG ulDataLen, BYTE* pbOut,
                       ULONG* pulOutLen)
{
    return UpdateStep(pKeyCtx, KeyCtx::Op::Decrypt, pbData, ulDataLen, pbOut, pulOutLen, __func__);
}

ULONG DF_EncryptFinal(KeyCtx* pKeyCtx, BYTE* pbOut, ULONG* pulOutLen)
{
    if (pKeyCtx == nullptr || pulOutLen == nullptr) return DF_ERR_NULL_ARGUMENT;
    EngineStep step(pKeyCtx, KeyCtx::Op::None, __func__);
    if (ULONG rv = step.Result()) return rv;
    if (!pKeyCtx->partial) return NothingUnderWay(pulOutLen);
    if (ULONG rv = CheckOperation(pKeyCtx, KeyCtx::Op::Encrypt, __func__)) return rv;
    // As in one call: padded when the flag is set or a part block is left.
    const ULONG tail = pKeyCtx->tailLen;
    const ULONG cb = pKeyCtx->ulPadding != 0 || tail != 0 ? kBlock : 0;
    if (ULONG rv = 0; LengthOnly(pbOut, pulOutLen, cb, rv)) return rv;
    if (cb > 0) {
        Secret block(kBlock);
        std::memcpy(block.Data(), pKeyCtx->tail.data(), tail);
        std::memset(block.Data() + tail, static_cast<int>(kBlock - tail), kBlock - tail);
        BYTE out[kBlock];
        ULONG rv = RunBlocks(pKeyCtx, block.Data(), kBlock, out);
        if (rv != SAR_OK) {
            DropTail(pKeyCtx);
            return rv;
        }
        std::memcpy(pbOut, out, kBlock);
    }
    DropTail(pKeyCtx);
    *pulOutLen = cb;
    return SAR_OK;
}

ULONG DF_DecryptFinal(KeyCtx* pKeyCtx, BYTE* pbOut, ULONG* pulOutLen)
{
    if (pKeyCtx == nullptr || pulOutLen == nullptr) return DF_ERR_NULL_ARGUMENT;
    EngineStep step(pKeyCtx, KeyCtx::Op::None, __func__);
    if (ULONG rv = step.Result()) return rv;
    if (!pKeyCtx->partial) return NothingUnderWay(pulOutLen);
    if (ULONG rv = CheckOperation(pKeyCtx, KeyCtx::Op::Decrypt, __func__)) return rv;
    const ULONG tail = pKeyCtx->tailLen;
    if (pKeyCtx->ulPadding == 0) {
        // Without padding nothing may be left: ciphertext comes in whole blocks.
        if (tail != 0) {
            WriteLog(LOG_LEVEL_ERROR, "Data len err[%#x]", tail);
            DropTail(pKeyCtx);
            return SAR_INDATALENERR;
        }
        DropTail(pKeyCtx);
        *pulOutLen = 0;
        return SAR_OK;
    }
    if (tail != kBlock) {
        WriteLog(LOG_LEVEL_ERROR, "Data len err[%#x]", tail);
        DropTail(pKeyCtx);
        return SAR_INDATALENERR;
    }
    // The plaintext's length is known once the block is decrypted: a null output is told the
    // most it can be.
    if (pbOut == nullptr) {
        *pulOutLen = kBlock;
        return SAR_OK;
    }
    const std::array<BYTE, kBlock> chain = pKeyCtx->chain;
    Secret plain(kBlock);
    if (ULONG rv = RunBlocks(pKeyCtx, pKeyCtx->tail.data(), kBlock, plain.Data())) {
        DropTail(pKeyCtx);
        return rv;
    }
    ULONG p = 0;
    if (!PaddingOf(plain.Data(), kBlock, p)) {
        DropTail(pKeyCtx);
        return SAR_FAIL;
    }
    const ULONG cb = kBlock - p;
    if (*pulOutLen < cb) {
        // The block stays for the caller's next try: the key goes back to before it.
        pKeyCtx->chain = chain;
        pKeyCtx->pDevCtx->engineKey = 0;
        *pulOutLen = cb;
        return SAR_BUFFER_TOO_SMALL;
    }
    if (cb > 0) std::memcpy(pbOut, plain.Data(), cb);
    DropTail(pKeyCtx);
    *pulOutLen = cb;
    return SAR_OK;
}
