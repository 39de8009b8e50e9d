// A scripted PKCS#11 module for what a real token will not do on demand: no token present, a
// failing C_Initialize, attributes whose size or value cannot be read, lengths that lie.
// A test loads the module, edits its script through FakeCryptokiScript, then drives it.
#pragma once

#include <cstdint>
#include <p11-kit/pkcs11.h>
#include <string>
#include <vector>

struct FakeObject {
    enum Fault {
        NONE,
        OBJECT_ID_SIZE_FAILS, // the size query of CKA_OBJECT_ID fails
        VALUE_READ_FAILS,     // CKA_VALUE's size is told, its read fails
        VALUE_UNAVAILABLE,    // CKA_VALUE's size query succeeds with CK_UNAVAILABLE_INFORMATION
        VALUE_LENGTH_GROWS,   // the read claims more bytes than the buffer it was given
    };
    CK_OBJECT_CLASS ulClass = CKO_DATA;
    std::string label;
    std::vector<std::uint8_t> value;
    Fault fault = NONE;
};

struct FakeScript {
    CK_RV initializeResult = CKR_OK;
    bool bNoFunctionList = false;
    bool bTokenPresent = true;
    // A free slot with a blank token listed before the key, as some modules keep one.
    bool bBlankSlotFirst = false;
    std::string pin = "1234";
    std::vector<FakeObject> objects;
    // What the next logins answer before the PIN is looked at (CKR_USER_ALREADY_LOGGED_IN, ...),
    // and what a wrong PIN gets.
    std::vector<CK_RV> loginResults;
    CK_RV wrongPinResult = CKR_PIN_INCORRECT;
    // What the module saw.
    int nLogins = 0;
    CK_ULONG ulLastPinLength = 0;
    int nOpenSessions = 0;
};

extern "C" FakeScript* FakeCryptokiScript();
