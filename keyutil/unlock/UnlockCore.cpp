/*
 * Runs a challenge and response on the one key plugged in and, when the response is right,
 * unblocks the user PIN. UKeyGetChallenge keeps D, the key's unlock data, and R, random bytes from
 * the key, in g_challenge and hands both out as text. UKeyVerifyUnlock takes them out again,
 * derives two DES keys from D and the configured constant, and touches the PINs only if the
 * response encrypts to R. Both hold g_challengeLock from start to end. They expect InitUnlockCore
 * to have bound the device library, whereas CheckUKeyNum and CheckUnlock try to bind it
 * themselves.
 */
#include "keyutil/unlock/UnlockCore.h"

#include "keyutil/KeyDevice.h"
#include "keyutil/UKeySettings.h"
#include "keyutil/unlock/UnlockCrypto.h"
#include "platform/core/StringConv.h"
#include "platform/core/WinError.h"
#include "sdk/codec/sm/SM3.h"
#include "sdk/codec/sm/SM4.h"
#include "skf/base/SkfLog.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <openssl/crypto.h>
#include <vector>

namespace {

// D and R together make the 16 bytes of UNLOCK_CHALLENGE_BYTES, so this length and that one must
// change together.
constexpr size_t HALF_LEN = 8; // D, R and the response
// Characters of a response that are read.
constexpr size_t RESPONSE_CHARS_MAX = 259;
// A page may ask as often as it likes: a question never spends the administrator PIN's last
// tries, so the key's holder can still unlock it with the right PIN.
constexpr ULONG ADMIN_TRIES_KEPT = 2;
// The tries left are in the low byte of what GetRetryTimes reports. A value of 0x0103, for
// instance, counts as 3 tries.
constexpr ULONG TRIES_MASK = 0xFF;

using Half = std::array<BYTE, HALF_LEN>;

// The pending challenge. A flag of its own tells that it is pending: unlock data beginning
// with a zero byte is as good as any other.
struct Challenge {
    Half d{};
    Half r{};
    bool pending = false;
    void Clear()
    {
        // OPENSSL_cleanse is used because the compiler may drop a plain fill of memory that is not
        // read again.
        OPENSSL_cleanse(d.data(), d.size());
        OPENSSL_cleanse(r.data(), r.size());
        pending = false;
    }
};

// Held for the whole of both functions that use g_challenge, device calls included, so a second
// caller waits until the first is done with the key.
std::mutex g_challengeLock;
Challenge g_challenge;

// Bytes that hold a secret: wiped when they go.
template <size_t N> struct Secret {
    // Zeroed at the start, and the code relies on it: short unlock data and the second half of the
    // SM4 block are left as these zeros.
    std::array<BYTE, N> bytes{};
    ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    BYTE* data() { return bytes.data(); }
};

// A PIN in the form the device calls take, a byte pointer and a length without the terminating
// zero. The destructor wipes it on whichever return path the function leaves by.
struct PinText {
    std::string text;
    ~PinText() { OPENSSL_cleanse(text.data(), text.size()); }
    const BYTE* data() const { return reinterpret_cast<const BYTE*>(text.data()); }
    ULONG size() const { return static_cast<ULONG>(text.size()); }
};

// Binds the device library again when it is missing; false, logged, when it still is.
bool LoadedOrBound()
{
    // The result shows in the second DeviceLibraryBound call, not in InitDevEnv itself. A driver
    // installed after the control was constructed can be picked up this way.
    if (!DeviceLibraryBound()) InitDevEnv();
    if (DeviceLibraryBound()) return true;
    WriteLog(LOG_LEVEL_ERROR, "g_FuncList == NULL or g_initTrue == 0");
    return false;
}

// Opens the one key listed and selects its application; the device library's code, logged.
ULONG OpenApplication(TokenNames& names, OpenKey& key)
{
    // A failed open may have written something to the handle, so it is set to null before the
    // caller's OpenKey goes out of scope.
    if (ULONG rv = g_FuncList->OpenToken(names.First(), &key.h)) {
        key.h = nullptr;
        WriteLog(LOG_LEVEL_ERROR, "g_FuncList->OpenToken error[%d]", rv);
        return rv;
    }
    // When the selection fails the handle stays in key, which belongs to the caller.
    if (ULONG rv = g_FuncList->SelectAppDF(key.h)) {
        WriteLog(LOG_LEVEL_ERROR, "g_FuncList->SelectAppDF[%#x]", rv);
        return rv;
    }
    return UK_OK;
}

// U: the two halves of the constant's SM3 digest, xored.
void DeriveUnlockKey(const std::array<BYTE, UKEY_UNLOCK_CONSTANT_LEN>& constant,
                     BYTE key[SM4_BLOCK_SIZE])
{
    // The digest has 32 bytes and the key 16: byte 0 is xored with byte 16, and so on up to byte
    // 15 with byte 31.
    Secret<SM3_DIGEST_LENGTH> digest;
    SM3_Digest(constant.data(), constant.size(), digest.data());
    for (size_t i = 0; i < SM4_BLOCK_SIZE; ++i)
        key[i] = digest.bytes[i] ^ digest.bytes[i + SM4_BLOCK_SIZE];
}

} // namespace

void InitUnlockCore()
{
    // Set before InitDevEnv, so that whatever is logged during binding already falls under these
    // settings.
    SetLogConfig(UNLOCK_LOG_LEVEL, UNLOCK_LOG_TAG, UNLOCK_LOG_PREFIX);
    InitDevEnv();
}

std::u16string UKeyGetChallenge()
{
    WriteLog(LOG_LEVEL_DEBUG, "%s start...", "UKeyGetChallenge");
    std::lock_guard lock(g_challengeLock);
    // Cleared before the first check, so a question that fails also cancels the challenge handed
    // out earlier.
    g_challenge.Clear();
    if (!DeviceLibraryBound()) return UNLOCK_MSG_NO_DRIVER;
    TokenNames names;
    if (ULONG rv = names.Enum()) {
        WriteLog(LOG_LEVEL_ERROR, "g_FuncList->uk_EnumToken error[%d]", rv);
        return UNLOCK_MSG_NO_DRIVER;
    }
    WriteLog(LOG_LEVEL_DEBUG, "UKey number is %d", names.count);
    // No key and several keys get the same message. Past this point names.First() can mean only
    // one device.
    if (names.count != 1) {
        WriteLog(LOG_LEVEL_ERROR, "DevNum is too more DevNum[%#x]", names.count);
        return UNLOCK_MSG_ONE_KEY;
    }
    OpenKey key;
    if (ULONG rv = g_FuncList->OpenToken(names.First(), &key.h)) {
        key.h = nullptr;
        WriteLog(LOG_LEVEL_ERROR, "g_FuncList->OpenToken error[%d]", rv);
        return UNLOCK_MSG_OPEN_FAILED;
    }
    Secret<UK_DEVINFO_LEN> request;
    // One buffer serves as question and answer: its first byte says what is wanted, and the length
    // and the data are read back from it.
    request.bytes[0] = UK_DEVINFO_UNLOCK_DATA;
    if (ULONG rv = g_FuncList->GetDevInfo(key.h, request.data())) {
        WriteLog(LOG_LEVEL_ERROR, "g_FuncList->GetDevInfo[%#x]", rv);
        return UNLOCK_MSG_INFO_FAILED;
    }
    uint32_t cb = 0;
    // Copied bytewise, since the offset need not be aligned for a uint32_t. The length is taken in
    // the machine's own byte order.
    std::memcpy(&cb, request.data() + UK_DEVINFO_UNLOCK_LEN_OFFSET, sizeof cb);
    // D takes at most 8 bytes. A length of 5 fills bytes 0 to 4 and leaves 5 to 7 zero, and a
    // length of 20 is cut to 8.
    Secret<UNLOCK_CHALLENGE_BYTES> challenge;
    std::memcpy(challenge.data(), request.data() + UK_DEVINFO_UNLOCK_OFFSET,
                std::min<size_t>(cb, HALF_LEN));
    if (ULONG rv = g_FuncList->GenRandom(key.h, challenge.data() + HALF_LEN, HALF_LEN)) {
        WriteLog(LOG_LEVEL_ERROR, "g_FuncList->GenRandom[%#x]", rv);
        return UNLOCK_MSG_INFO_FAILED;
    }
    // The raw bytes are kept, not the text. The flag is set after both halves are in place, and
    // each failure above returns before it, leaving nothing pending.
    std::copy_n(challenge.data(), HALF_LEN, g_challenge.d.begin());
    std::copy_n(challenge.data() + HALF_LEN, HALF_LEN, g_challenge.r.begin());
    g_challenge.pending = true;
    char text[UNLOCK_CHALLENGE_CHARS + 1];
    Base64Encode16(challenge.data(), text);
    WriteLog(LOG_LEVEL_DEBUG, "%s end...", "UKeyGetChallenge");
    return Utf8ToUtf16String(text);
}

// With U from the constant, B is D padded with zeros and encrypted by SM4 under U. B's halves are
// the keys K1 and K2, and the response encrypted by triple DES under them must give R. The right
// response is therefore R decrypted under K1 and K2.
LONG UKeyVerifyUnlock(LPCWSTR szResonse)
{
    WriteLog(LOG_LEVEL_DEBUG, "%s start...", "UKeyVerifyUnlock");
    std::lock_guard lock(g_challengeLock);
    // Whatever the outcome, the challenge serves this one attempt.
    Challenge pending = g_challenge;
    // Copied and cleared ahead of all checks, so even a missing key or a malformed response uses
    // the challenge up. A retry needs a new UKeyGetChallenge.
    g_challenge.Clear();
    struct Wipe {
        Challenge& c;
        ~Wipe() { c.Clear(); }
    } wipe{pending};

    if (!DeviceLibraryBound()) {
        WriteLog(LOG_LEVEL_ERROR, "g_FuncList == NULL or g_initTrue == 0");
        return UNLOCK_FAILED;
    }
    TokenNames names;
    if (ULONG rv = names.Enum()) {
        WriteLog(LOG_LEVEL_ERROR, "g_FuncList->EnumToken error[%d]", rv);
        return UNLOCK_FAILED;
    }
    if (names.count != 1) {
        WriteLog(LOG_LEVEL_ERROR, "DevNum is too more DevNum[%#x]", names.count);
        return UNLOCK_FAILED;
    }

    // A null response is treated as an empty one, which then fails the length check below.
    std::u16string wide = szResonse != nullptr ? szResonse : u"";
    wide.resize(std::min(wide.size(), RESPONSE_CHARS_MAX));
    // Three bytes for each UTF-16 unit are enough even where the ANSI code page is UTF-8.
    std::string text(RESPONSE_CHARS_MAX * 3 + 1, '\0');
    int cch = wide.empty() ? 0
                           : WideCharToMultiByte(CP_ACP, 0, wide.data(),
                                                 static_cast<int>(wide.size()), text.data(),
                                                 static_cast<int>(text.size()), nullptr, nullptr);
    Secret<RESPONSE_CHARS_MAX> response;
    // The length returned is what the text holds, not what was stored, so the comparison with
    // HALF_LEN also refuses longer data. Eight bytes take eleven characters and one '=': two
    // groups of four give 6 bytes, the last three characters give 2.
    size_t cbResponse = Base64Decode(text.data(), cch > 0 ? static_cast<size_t>(cch) : 0,
                                     response.data(), response.bytes.size());
    OPENSSL_cleanse(text.data(), text.size());
    OPENSSL_cleanse(wide.data(), wide.size() * sizeof(char16_t));
    if (cbResponse != HALF_LEN) {
        WriteLog(LOG_LEVEL_ERROR, "Base64Decode error");
        return UNLOCK_FAILED;
    }

    std::array<BYTE, UKEY_UNLOCK_CONSTANT_LEN> constant{};
    if (DWORD error = GetUnlockConstant(constant)) {
        WriteLog(LOG_LEVEL_ERROR, "UnlockConstant setting err[%#x]", error);
        return UNLOCK_FAILED;
    }
    Secret<SM4_BLOCK_SIZE> u, block, b;
    DeriveUnlockKey(constant, u.data());
    OPENSSL_cleanse(constant.data(), constant.size());
    // D fills the first half of the block, and the second half keeps the zeros it was created
    // with.
    std::copy(pending.d.begin(), pending.d.end(), block.data());
    sm4_enc(u.data(), block.data(), b.data());
    Secret<HALF_LEN> x;
    des3_enc(b.data(), b.data() + DES_BLOCK_BYTES, response.data(), x.data());
    // With nothing pending, D and R are just cleared bytes, so a match with them would mean
    // nothing. The flag decides before the comparison can.
    if (!pending.pending) return UNLOCK_FAILED;
    // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not
    // tell how much of the result matched.
    if (CRYPTO_memcmp(x.data(), pending.r.data(), HALF_LEN) != 0) {
        WriteLog(LOG_LEVEL_ERROR, "szEncData error");
        return UNLOCK_FAILED;
    }

    // The key is opened only now, so a wrong response costs none of its PIN tries.
    OpenKey key;
    if (OpenApplication(names, key) != UK_OK) return UNLOCK_FAILED;
    PinText admin, user;
    if (GetUnlockAdminPIN(admin.text) != ERROR_SUCCESS ||
        GetDefaultUserPIN(user.text) != ERROR_SUCCESS) {
        WriteLog(LOG_LEVEL_ERROR, "PIN setting err");
        return UNLOCK_FAILED;
    }
    // The order matters: the administrator's login gives the right to unblock, UnblockPIN sets the
    // default user PIN, and the user login proves that the key accepts it. The first failure skips
    // the rest, and its code is the one logged.
    ULONG rv = g_FuncList->Login(key.h, UK_PIN_ADMIN, UK_PIN_ADMIN, admin.data(), admin.size());
    if (rv == UK_OK)
        rv = g_FuncList->UnblockPIN(key.h, UK_PIN_USER, UK_PIN_USER, user.data(), user.size());
    if (rv == UK_OK)
        rv = g_FuncList->Login(key.h, UK_PIN_USER, UK_PIN_USER, user.data(), user.size());
    if (rv != UK_OK) {
        WriteLog(LOG_LEVEL_ERROR, "g_FuncList->SendAPDUCmd[%#x]", rv);
        return UNLOCK_FAILED;
    }
    WriteLog(LOG_LEVEL_DEBUG, "%s end...", "UKeyVerifyUnlock");
    return UNLOCK_OK;
}

// The caller cannot tell an absent driver or a failed listing from no key at all, as each gives 0.
LONG CheckUKeyNum()
{
    if (!LoadedOrBound()) return 0;
    TokenNames names;
    if (ULONG rv = names.Enum()) {
        WriteLog(LOG_LEVEL_ERROR, "g_FuncList->EnumToken[%#x]", rv);
        return 0;
    }
    WriteLog(LOG_LEVEL_DEBUG, "UKey number is %d", names.count);
    return static_cast<LONG>(names.count);
}

// Tries the administrator PIN on the key and leaves the user PIN and the pending challenge as they
// are.
LONG CheckUnlock()
{
    if (!LoadedOrBound()) return 0;
    TokenNames names;
    if (ULONG rv = names.Enum()) {
        WriteLog(LOG_LEVEL_ERROR, "g_FuncList->EnumToken[%#x]", rv);
        return static_cast<LONG>(rv);
    }
    if (names.count != 1) {
        WriteLog(LOG_LEVEL_ERROR, "DevNum is [%#x]", names.count);
        return UNLOCK_NOT_ONE_KEY;
    }
    OpenKey key;
    if (ULONG rv = OpenApplication(names, key)) return static_cast<LONG>(rv);
    PinText admin;
    if (GetUnlockAdminPIN(admin.text) != ERROR_SUCCESS) {
        WriteLog(LOG_LEVEL_ERROR, "PIN setting err");
        return UNLOCK_FAILED;
    }
    ULONG info = 0;
    // Asked before the login because a wrong PIN costs a try. With 3 left the login goes ahead,
    // and if it fails and leaves 2, the next call stops at the check below.
    if (ULONG rv = g_FuncList->GetRetryTimes(key.h, UK_PIN_ADMIN, UK_PIN_ADMIN, &info)) {
        WriteLog(LOG_LEVEL_ERROR, "GetRetryTimes err[%#x]", rv);
        return static_cast<LONG>(rv);
    }
    // Two tries left or fewer: the answer is the wrong PIN's, and no try is spent on it.
    if ((info & TRIES_MASK) <= ADMIN_TRIES_KEPT) {
        WriteLog(LOG_LEVEL_ERROR, "verify err...[admin PIN tries left %u]", info & TRIES_MASK);
        return UNLOCK_FAILED;
    }
    if (ULONG rv =
            g_FuncList->Login(key.h, UK_PIN_ADMIN, UK_PIN_ADMIN, admin.data(), admin.size())) {
        WriteLog(LOG_LEVEL_ERROR, "verify err...[%#x]", rv);
        return UNLOCK_FAILED;
    }
    return UNLOCK_OK;
}
