// Managing the stand-in smart keys from outside the device library: what a user does with a
// real key by hand (creating it at the factory, plugging it in, pulling it out) and what a
// test needs besides (reading the counters, injecting faults). Results are the device
// library's codes (UKeyFunctionList.h).
#pragma once

#include "platform/core/WinTypes.h"

#include <string>
#include <vector>

struct UKEY_PIN_INFO {
    ULONG ulTriesLeft = 0;
    ULONG ulMaxTries = 0;
    bool bDefault = false; // still the PIN set at creation or initialisation
};

struct UKEY_INFO {
    std::string serial;
    std::string label;
    bool bPresent = false;
    ULONG ulGeneration = 0;    // of the latest insertion
    bool bInitialised = false; // false after DeleteMF until InitTokenFile
    UKEY_PIN_INFO admin;
    UKEY_PIN_INFO user;
    ULONG ulContainers = 0;
    ULONG ulDataObjects = 0;
};

// 1 to 32 characters of [A-Za-z0-9._-].
bool UKeyIsValidSerial(const std::string& serial);

// A new key, not inserted. PINs of 1 to 32 bytes, tries 1 to 15, a label of at most 32 bytes.
// UK_ERR_EXISTS when a key of that serial (compared without case) exists.
ULONG UKeyCreate(const std::string& serial, const std::string& adminPin, ULONG ulAdminTries,
                 const std::string& userPin, ULONG ulUserTries, const std::string& label);
// Removes the key and everything on it; its handles answer UK_ERR_KEY_REMOVED.
ULONG UKeyDelete(const std::string& serial);
// Plugs the key in with a new generation (UK_OK when it is in already).
ULONG UKeyInsert(const std::string& serial);
// Pulls the key out: it leaves uk_EnumToken and its handles answer UK_ERR_KEY_REMOVED, also
// after the next insertion.
ULONG UKeyRemove(const std::string& serial);
ULONG UKeyShow(const std::string& serial, UKEY_INFO& info);
// Every key, inserted or not, ordered by serial.
ULONG UKeyList(std::vector<UKEY_INFO>& keys);

// A fault: the next calls of `operation` (a slot name such as "Login") on the key `serial`, or
// on any key when it is "*", after `ulAfter` such calls have passed, `ulTimes` times: answer
// `ulCode` without doing anything, or, with bRemove, find the key pulled out at that moment.
struct UKEY_FAULT {
    std::string operation;
    std::string serial;
    bool bRemove = false;
    ULONG ulCode = 0;
    ULONG ulAfter = 0;
    ULONG ulTimes = 1;
    ULONG ulSeen = 0;  // matching calls so far
    ULONG ulFired = 0; // of which answered by the fault
};
ULONG UKeyAddFault(const UKEY_FAULT& fault);
ULONG UKeyListFaults(std::vector<UKEY_FAULT>& faults);
ULONG UKeyClearFaults();
