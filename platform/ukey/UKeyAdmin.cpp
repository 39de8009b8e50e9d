/*
 * Keeps each key as stored state reached through a KeyFolder: a function checks the serial, opens
 * that key's folder, and reads or changes the token in it. Whether a key is plugged in is recorded
 * apart from the token, as a presence record with a generation number; the key counts as present
 * only while that number equals the token's insertion counter. Fault rules form one list for all
 * keys, separate from the folders. A function that changes a key stops at the first failing step
 * and returns its code, so the order of the writes decides what state a failure leaves behind.
 */
#include "platform/ukey/UKeyAdmin.h"

#include "platform/ukey/UKeyFunctionList.h"
#include "platform/ukey/UKeyStore.h"

#include <algorithm>
#include <dirent.h>
#include <openssl/rand.h>

using namespace ukey;

namespace {

// Counts bytes, so a PIN in a multi-byte encoding reaches the limit with fewer characters.
bool IsPinLength(const std::string& pin)
{
    return !pin.empty() && pin.size() <= UK_PIN_MAX_LEN;
}

bool IsTries(ULONG ulTries)
{
    return ulTries >= 1 && ulTries <= kMaxTries;
}

UKEY_PIN_INFO PinInfo(const PinState& pin)
{
    return {pin.triesLeft, pin.maxTries, pin.set && pin.isDefault};
}

ULONG Describe(KeyFolder& folder, UKEY_INFO& info)
{
    TokenState token;
    if (ULONG rv = folder.LoadToken(token)) return rv;
    FileSystem files;
    if (token.mfPresent) {
        if (ULONG rv = folder.LoadFiles(files)) return rv;
    }
    // Reset only after both loads have succeeded, so a failing load leaves the caller's info as it
    // was. Without an MF the files were not read, and the user PIN and both counts stay 0.
    info = UKEY_INFO{};
    info.serial = token.serial;
    info.label = token.label;
    info.ulGeneration = token.insertions;
    std::optional<PresentKey> present = ReadPresent(token.serial);
    // A record left from an earlier insertion does not count: generation 3 against an insertion
    // counter of 4 reads as pulled out.
    info.bPresent = present && present->generation == token.insertions;
    info.bInitialised = token.mfPresent;
    info.admin = PinInfo(token.admin);
    if (token.mfPresent) info.user = PinInfo(token.user);
    info.ulContainers = static_cast<ULONG>(files.containers.size());
    info.ulDataObjects = static_cast<ULONG>(files.objects.size());
    return UK_OK;
}

} // namespace

bool UKeyIsValidSerial(const std::string& serial)
{
    return IsValidSerial(serial);
}

ULONG UKeyCreate(const std::string& serial, const std::string& adminPin, ULONG ulAdminTries,
                 const std::string& userPin, ULONG ulUserTries, const std::string& label)
{
    if (!IsValidSerial(serial) || !IsTries(ulAdminTries) || !IsTries(ulUserTries)) {
        return UK_ERR_BAD_ARGUMENT;
    }
    if (!IsPinLength(adminPin) || !IsPinLength(userPin) || label.size() > UK_LABEL_MAX_LEN ||
        label.find('\0') != std::string::npos) {
        return UK_ERR_WRONG_LENGTH;
    }
    KeyFolder folder(serial);
    if (ULONG rv = folder.Open(true)) return rv;
    TokenState token;
    // Any result other than UK_ERR_NOT_FOUND counts as an existing key, so a token that is there
    // but cannot be read is not overwritten.
    if (folder.LoadToken(token) != UK_ERR_NOT_FOUND) return UK_ERR_EXISTS;
    token = TokenState{};
    token.serial = serial;
    token.label = label;
    // The first byte tells a challenge apart from none, so it is never zero.
    do {
        if (RAND_bytes(token.unlockData.data(), static_cast<int>(token.unlockData.size())) != 1)
            return UK_ERR_DEVICE;
    } while (token.unlockData[0] == 0);
    token.mfPresent = true;
    if (ULONG rv = SetPin(token.admin, reinterpret_cast<const BYTE*>(adminPin.data()),
                          static_cast<ULONG>(adminPin.size()), ulAdminTries, true)) {
        return rv;
    }
    if (ULONG rv = SetPin(token.user, reinterpret_cast<const BYTE*>(userPin.data()),
                          static_cast<ULONG>(userPin.size()), ulUserTries, true)) {
        return rv;
    }
    // The token goes last because the existence test above looks at the token alone; if saving the
    // files fails, no token has been written.
    if (ULONG rv = folder.SaveFiles(FileSystem{})) return rv;
    return folder.SaveToken(token);
}

ULONG UKeyDelete(const std::string& serial)
{
    if (!IsValidSerial(serial)) return UK_ERR_BAD_ARGUMENT;
    KeyFolder folder(serial);
    if (ULONG rv = folder.Open(false)) return rv;
    TokenState token;
    // UK_ERR_DEVICE does not stop the deletion, while other errors such as UK_ERR_NOT_FOUND do.
    if (ULONG rv = folder.LoadToken(token); rv != UK_OK && rv != UK_ERR_DEVICE) return rv;
    if (ULONG rv = RemovePresent(serial)) return rv;
    return folder.RemoveAll();
}

ULONG UKeyInsert(const std::string& serial)
{
    if (!IsValidSerial(serial)) return UK_ERR_BAD_ARGUMENT;
    KeyFolder folder(serial);
    if (ULONG rv = folder.Open(false)) return rv;
    TokenState token;
    if (ULONG rv = folder.LoadToken(token)) return rv;
    std::optional<PresentKey> present = ReadPresent(token.serial);
    if (present && present->generation == token.insertions) return UK_OK;
    // The counter is saved before the presence record. If writing the record fails, an old record
    // still says 4 while the token says 5, and the key reads as not inserted.
    ++token.insertions;
    if (ULONG rv = folder.SaveToken(token)) return rv;
    return WritePresent({token.serial, token.insertions});
}

ULONG UKeyRemove(const std::string& serial)
{
    if (!IsValidSerial(serial)) return UK_ERR_BAD_ARGUMENT;
    KeyFolder folder(serial);
    if (ULONG rv = folder.Open(false)) return rv;
    return RemovePresent(serial);
}

ULONG UKeyShow(const std::string& serial, UKEY_INFO& info)
{
    if (!IsValidSerial(serial)) return UK_ERR_BAD_ARGUMENT;
    KeyFolder folder(serial);
    if (ULONG rv = folder.Open(false)) return rv;
    return Describe(folder, info);
}

ULONG UKeyList(std::vector<UKEY_INFO>& keys)
{
    keys.clear();
    std::vector<std::string> serials;
    if (DIR* dir = opendir((UKeyRoot() + "/keys").c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != 'k') continue;
            // The folder name is the serial folded and escaped; the token holds it as created.
            std::string name = entry->d_name + 1;
            if (IsValidSerial(name)) serials.push_back(name);
        }
        closedir(dir);
    }
    // A key that cannot be shown is left out instead of failing the whole list.
    for (const std::string& serial : serials) {
        UKEY_INFO info;
        if (UKeyShow(serial, info) == UK_OK) keys.push_back(info);
    }
    std::sort(keys.begin(), keys.end(),
              [](const UKEY_INFO& a, const UKEY_INFO& b) { return a.serial < b.serial; });
    return UK_OK;
}

ULONG UKeyAddFault(const UKEY_FAULT& fault)
{
    if (!IsOperationName(fault.operation) ||
        (fault.serial != "*" && !IsValidSerial(fault.serial)) || fault.ulTimes == 0 ||
        (!fault.bRemove && fault.ulCode == UK_OK)) {
        return UK_ERR_BAD_ARGUMENT;
    }
    std::vector<FaultRule> rules;
    // Held across loading and saving, so a rule added by another holder of the lock cannot be lost
    // in between.
    FileLock lock = LockUKeyRoot();
    if (ULONG rv = LoadFaults(rules)) return rv;
    FaultRule rule;
    rule.operation = fault.operation;
    rule.serial = fault.serial;
    rule.remove = fault.bRemove;
    rule.code = fault.ulCode;
    rule.after = fault.ulAfter;
    rule.times = fault.ulTimes;
    rules.push_back(rule);
    return SaveFaults(rules);
}

ULONG UKeyListFaults(std::vector<UKEY_FAULT>& faults)
{
    faults.clear();
    std::vector<FaultRule> rules;
    if (ULONG rv = LoadFaults(rules)) return rv;
    for (const FaultRule& rule : rules) {
        // Filled by position: five numbers follow the remove flag, so reordering the fields of
        // UKEY_FAULT would mix them up without a compile error.
        faults.push_back({rule.operation, rule.serial, rule.remove, rule.code, rule.after,
                          rule.times, rule.seen, rule.fired});
    }
    return UK_OK;
}

ULONG UKeyClearFaults()
{
    return ClearFaults();
}
