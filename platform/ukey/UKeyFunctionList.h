// The smart-key device library as its users see it: the function table that
// ukGetFunctionList hands out, the records the table exchanges, and its result codes.
// Slot N of the table is the N-th pointer, in 32- and 64-bit builds alike.
#pragma once

#include "platform/core/WinTypes.h"

#include <cstddef>

// Results: 0, a card status word under the top bit, or one of the library's own codes.
inline constexpr ULONG UK_OK = 0;
inline constexpr ULONG UK_SW_BASE = 0x80000000;
inline constexpr ULONG UK_ERR_PIN_INCORRECT = 0x800063C0; // | tries left
inline constexpr ULONG UK_ERR_WRONG_LENGTH = 0x80006700;
inline constexpr ULONG UK_ERR_NO_SUCH_PIN = 0x80006981;
inline constexpr ULONG UK_ERR_LOGIN_REQUIRED = 0x80006982;
inline constexpr ULONG UK_ERR_PIN_BLOCKED = 0x80006983;
inline constexpr ULONG UK_ERR_WRONG_STATE = 0x80006985;
inline constexpr ULONG UK_ERR_BAD_DATA = 0x80006A80;
inline constexpr ULONG UK_ERR_NOT_SUPPORTED = 0x80006A81;
inline constexpr ULONG UK_ERR_NOT_FOUND = 0x80006A82;
inline constexpr ULONG UK_ERR_FULL = 0x80006A84;
inline constexpr ULONG UK_ERR_EXISTS = 0x80006A89;
inline constexpr ULONG UK_ERR_UNKNOWN_INS = 0x80006D00;
// The key's storage could not be read or written (no precise diagnosis).
inline constexpr ULONG UK_ERR_DEVICE = 0x80006F00;
inline constexpr ULONG UK_ERR_BAD_ARGUMENT = 0xE0000001;
inline constexpr ULONG UK_ERR_BAD_HANDLE = 0xE0000002;
// The key is not inserted, or was removed since the handle was opened.
inline constexpr ULONG UK_ERR_KEY_REMOVED = 0xE0000003;
// The in/out length receives what is needed.
inline constexpr ULONG UK_ERR_BUFFER_TOO_SMALL = 0xE0000004;

inline constexpr ULONG UK_PIN_USER = 1;
inline constexpr ULONG UK_PIN_ADMIN = 2;
inline constexpr ULONG UK_PIN_MAX_LEN = 32;
// GetRetryTimes: tries left in the low byte, the maximum in the next, the default flag on top.
inline constexpr ULONG UK_PIN_DEFAULT_FLAG = 1u << 24;

inline constexpr ULONG UK_TOKEN_NAME_LEN = 260; // one entry of uk_EnumToken
inline constexpr ULONG UK_SERIAL_MAX_LEN = 32;
inline constexpr ULONG UK_LABEL_MAX_LEN = 32;
inline constexpr ULONG UK_LABEL_BUFFER_LEN = 64; // what callers offer GetTokenLabel
inline constexpr ULONG UK_RANDOM_MAX_LEN = 1024;
inline constexpr ULONG UK_VENDOR_ID = 0x287F;
inline constexpr ULONG UK_PRODUCT_ID = 0x00DF;

// GetDevInfo's request record: the code in byte 0, the answer in place.
inline constexpr size_t UK_DEVINFO_LEN = 100;
inline constexpr BYTE UK_DEVINFO_SERIAL = 6;      // serial at 40, its u32 length at 72
inline constexpr BYTE UK_DEVINFO_UNLOCK_DATA = 7; // unlock data at 1, its u32 length at 36
inline constexpr size_t UK_DEVINFO_SERIAL_OFFSET = 40;
inline constexpr size_t UK_DEVINFO_SERIAL_LEN_OFFSET = 72;
inline constexpr size_t UK_DEVINFO_UNLOCK_OFFSET = 1;
inline constexpr size_t UK_DEVINFO_UNLOCK_LEN_OFFSET = 36;
inline constexpr size_t UK_UNLOCK_DATA_LEN = 16;

// A file id: a type byte and a number byte. Certificates are {UK_FILE_CERT, n}.
inline constexpr BYTE UK_FILE_CERT = 0x30;
inline constexpr ULONG UK_MAX_CONTAINERS = 8;
inline constexpr ULONG UK_MAX_DATAOBJS = 8;
inline constexpr ULONG UK_DATAOBJ_NAME_MAX_LEN = 32;
inline constexpr ULONG UK_DATAOBJ_MAX_SIZE = 30720;
inline constexpr ULONG UK_CONTAINER_NAME_MAX_LEN = 128;
inline constexpr ULONG UK_CERT_MAX_SIZE = 8192;
// The flags WriteContainer and ReadDataObj/WriteDataObj require.
inline constexpr ULONG UK_WRITE_CONTAINER_FLAG = 0x10000;
inline constexpr ULONG UK_DATAOBJ_FLAG = 0x100000;
inline constexpr BYTE UK_ALG_NONE = 0;
inline constexpr BYTE UK_ALG_RSA = 1;
inline constexpr BYTE UK_ALG_SM2 = 14;

// One container, 273 bytes without padding.
struct UK_CONTAINER_RECORD {
    BYTE Reserved;
    BYTE Number;      // selects the container for ReadContainer and WriteContainer
    BYTE AlgType;     // UK_ALG_*
    BYTE ExchKeySize; // RSA in units of 1024 bits, SM2 1; 0 none
    BYTE SignKeySize;
    BYTE ExchPubId[2];
    BYTE ExchPriId[2];
    BYTE ExchCertId[2];
    BYTE SignPubId[2];
    BYTE SignPriId[2];
    BYTE SignCertId[2];
    char Name[256]; // NUL-terminated, at most 128 characters
};
static_assert(sizeof(UK_CONTAINER_RECORD) == 273);

// One data object, 264 bytes: the size big-endian in bytes 6-7, the name from byte 8.
struct UK_DATAOBJ_RECORD {
    BYTE Reserved[6];
    BYTE Size[2];
    char Name[256];
};
static_assert(sizeof(UK_DATAOBJ_RECORD) == 264);

using UK_HANDLE = HANDLE;

// Key files: {type, number}; the public and private halves with one number are one pair.
inline constexpr BYTE UK_KEY_RSA_PUBLIC = 0x02;
inline constexpr BYTE UK_KEY_RSA_PRIVATE = 0x03;
inline constexpr BYTE UK_KEY_SM2_PUBLIC = 0x11;
inline constexpr BYTE UK_KEY_SM2_PRIVATE = 0x12;
inline constexpr ULONG UK_SM2_BITS = 256;

// The key records of ImportPrivateKey, ImportPublicKey and ExportPublicKey. Values are fixed
// width and big-endian: RSA n and d bits/8 bytes, e 4, the primes and CRT values bits/16; SM2
// coordinates and d 32 bytes.
struct UK_RSA_PRIVATE_KEY {
    ULONG Bits;
    const BYTE* Modulus;
    const BYTE* PublicExponent;
    const BYTE* PrivateExponent;
    const BYTE* Prime1;
    const BYTE* Prime2;
    const BYTE* Exponent1;
    const BYTE* Exponent2;
    const BYTE* Coefficient;
};
struct UK_SM2_PRIVATE_KEY {
    ULONG Bits;
    const BYTE* D;
};
// ExportPublicKey writes through the pointers (a null exponent is left out).
struct UK_RSA_PUBLIC_KEY {
    ULONG Bits;
    BYTE* Modulus;
    BYTE* PublicExponent;
};
struct UK_SM2_PUBLIC_KEY {
    ULONG Bits;
    BYTE* X;
    BYTE* Y;
};

// Which private key AsymKeyInit prepares, and for what (mode bytes UK_MODE_*).
struct UK_ASYM_KEY_REF {
    BYTE AlgType;
    BYTE Mode[2];
    const BYTE* KeyId; // the private key's file id
    ULONG KeyLen;      // RSA: the modulus in bytes
};
inline constexpr BYTE UK_MODE_RSA_DECRYPT[2] = {0x04, 0x01}; // raw private operation
inline constexpr BYTE UK_MODE_SIGN[2] = {0x04, 0x02};        // PKCS#1 type 1, or SM2 of e
inline constexpr BYTE UK_MODE_SM2_DECRYPT[2] = {0x02, 0x02}; // 04 X Y C2 C3

// Conventions of the slots:
// - A token handle comes from OpenToken and is never reused; an unknown one gives
//   UK_ERR_BAD_HANDLE, one whose key was pulled out since (even if plugged in again)
//   UK_ERR_KEY_REMOVED. Login state belongs to the handle.
// - Reading slots with an in/out length: a null buffer asks for the length; a short buffer gets
//   UK_ERR_BUFFER_TOO_SMALL with the length needed. GetTokenLabel needs room for the terminator
//   and answers the label's length without it. The listing slots (uk_EnumToken, EnumContainer,
//   EnumDataObj) count entries the same way.
// - Creating, deleting and writing containers, certificates and data objects need the user's
//   login; reading needs none. After DeleteMF only the label, GetDevInfo, GenRandom, the serial
//   and clear-state APDUs and InitTokenFile work; everything else answers UK_ERR_NOT_FOUND.

using UK_Initialize = ULONG (*)(const char* pszApplication);
using UK_Finalize = ULONG (*)(ULONG ulReserved);
using UK_EnumToken = ULONG (*)(char* pszNames, ULONG* pulCount);
using UK_OpenToken = ULONG (*)(const char* pszName, UK_HANDLE* phToken);
using UK_CloseToken = ULONG (*)(UK_HANDLE hToken);
using UK_SendAPDUCmd = ULONG (*)(UK_HANDLE hToken, const BYTE* pbCommand, ULONG ulCommandLen,
                                 BYTE* pbResponse, ULONG* pulResponseLen);
using UK_GetTokenLabel = ULONG (*)(UK_HANDLE hToken, char* pszLabel, ULONG* pulLen);
using UK_SetTokenLabel = ULONG (*)(UK_HANDLE hToken, const char* pszLabel, ULONG ulLen);
using UK_GetDevInfo = ULONG (*)(UK_HANDLE hToken, BYTE* pbRequest);
using UK_ModifyPIN = ULONG (*)(UK_HANDLE hToken, ULONG ulType, ULONG ulType2, const BYTE* pbOldPin,
                               ULONG ulOldLen, const BYTE* pbNewPin, ULONG ulNewLen);
using UK_PinCall = ULONG (*)(UK_HANDLE hToken, ULONG ulType, ULONG ulType2, const BYTE* pbPin,
                             ULONG ulLen);
using UK_GetRetryTimes = ULONG (*)(UK_HANDLE hToken, ULONG ulType, ULONG ulType2, ULONG* pulInfo);
using UK_GenRandom = ULONG (*)(UK_HANDLE hToken, BYTE* pbRandom, ULONG ulLen);
using UK_CheckDevicePath = ULONG (*)(const char* pszPath, ULONG* pulVendorId, ULONG* pulProductId);
using UK_InitTokenFile = ULONG (*)(UK_HANDLE hToken, const BYTE* pbAdminPin, ULONG ulAdminLen,
                                   ULONG ulAdminTries, const BYTE* pbUserPin, ULONG ulUserLen,
                                   ULONG ulUserTries, const char* pszLabel, ULONG ulReserved);
using UK_TokenCall = ULONG (*)(UK_HANDLE hToken);
using UK_EnumContainer = ULONG (*)(UK_HANDLE hToken, UK_CONTAINER_RECORD* pRecords,
                                   ULONG* pulCount);
using UK_ContainerCall = ULONG (*)(UK_HANDLE hToken, UK_CONTAINER_RECORD* pRecord);
using UK_WriteContainer = ULONG (*)(UK_HANDLE hToken, UK_CONTAINER_RECORD* pRecord, ULONG ulFlags);
using UK_WriteCert = ULONG (*)(UK_HANDLE hToken, const BYTE* pbId, const BYTE* pbCert, ULONG ulLen);
using UK_ReadCert = ULONG (*)(UK_HANDLE hToken, const BYTE* pbId, BYTE* pbCert, ULONG* pulLen);
using UK_EnumDataObj = ULONG (*)(UK_HANDLE hToken, UK_DATAOBJ_RECORD* pRecords, ULONG* pulCount);
using UK_DataObjCall = ULONG (*)(UK_HANDLE hToken, UK_DATAOBJ_RECORD* pRecord);
using UK_ReadDataObj = ULONG (*)(UK_HANDLE hToken, UK_DATAOBJ_RECORD* pRecord, ULONG ulFlags,
                                 BYTE* pbData, ULONG* pulLen);
using UK_WriteDataObj = ULONG (*)(UK_HANDLE hToken, UK_DATAOBJ_RECORD* pRecord, ULONG ulFlags,
                                  const BYTE* pbData, ULONG ulLen);
using UK_GenerateKeyPair = ULONG (*)(UK_HANDLE hToken, ULONG ulAlg, ULONG ulBits, ULONG ulReserved1,
                                     ULONG ulReserved2, const BYTE* pbPublicId,
                                     const BYTE* pbPrivateId);
// The record is a UK_RSA_* or UK_SM2_* key record of the algorithm.
using UK_KeyRecordCall = ULONG (*)(UK_HANDLE hToken, ULONG ulAlg, const BYTE* pbId, void* pvRecord);
using UK_AsymKeyInit = ULONG (*)(UK_HANDLE hToken, const UK_ASYM_KEY_REF* pRef,
                                 UK_HANDLE* phOperation);
using UK_AsymKeyFinal = ULONG (*)(UK_HANDLE hOperation);
using UK_PrikeyDec = ULONG (*)(UK_HANDLE hOperation, const BYTE* pbIn, ULONG ulInLen, BYTE* pbOut,
                               ULONG* pulOutLen);
using UK_PrikeySign = ULONG (*)(UK_HANDLE hOperation, ULONG ulReserved1, ULONG ulReserved2,
                                const BYTE* pbData, ULONG ulLen, BYTE* pbOut, ULONG* pulOutLen);

// Slots without an operation are null; their members are plain pointers so that the numbering
// stays visible.
struct UK_FUNCTION_LIST {
    void* Reserved0;
    UK_Initialize Initialize;  // 1
    UK_Finalize Finalize;      // 2
    UK_EnumToken uk_EnumToken; // 3
    UK_OpenToken OpenToken;    // 4
    UK_CloseToken CloseToken;  // 5
    void* Reserved6;
    UK_SendAPDUCmd SendAPDUCmd;     // 7
    UK_GetTokenLabel GetTokenLabel; // 8
    UK_SetTokenLabel SetTokenLabel; // 9
    UK_GetDevInfo GetDevInfo;       // 10
    void* Reserved11[13];           // 11-23
    UK_ModifyPIN ModifyPIN;         // 24
    UK_PinCall UnblockPIN;          // 25
    void* Reserved26;
    UK_PinCall Login; // 27
    void* Reserved28;
    UK_GetRetryTimes GetRetryTimes;     // 29
    void* Reserved30[4];                // 30-33
    UK_GenRandom GenRandom;             // 34
    UK_GenerateKeyPair GenerateKeyPair; // 35
    void* Reserved36;
    UK_KeyRecordCall ImportPrivateKey; // 37
    void* Reserved38[3];               // 38-40
    UK_KeyRecordCall ExportPublicKey;  // 41
    UK_KeyRecordCall ImportPublicKey;  // 42
    void* Reserved43[6];               // 43-48
    UK_AsymKeyInit AsymKeyInit;        // 49
    UK_AsymKeyFinal AsymKeyFinal;      // 50
    void* Reserved51;
    UK_PrikeyDec PrikeyDec;             // 52
    UK_PrikeySign PrikeySign;           // 53
    void* Reserved54[5];                // 54-58
    UK_CheckDevicePath CheckDevicePath; // 59
    UK_InitTokenFile InitTokenFile;     // 60
    UK_TokenCall DeleteMF;              // 61
    UK_TokenCall SelectAppDF;           // 62
    UK_EnumContainer EnumContainer;     // 63
    UK_ContainerCall CreateContainer;   // 64
    UK_ContainerCall DeleteContainer;   // 65
    UK_ContainerCall ReadContainer;     // 66
    UK_WriteContainer WriteContainer;   // 67
    UK_WriteCert WriteCert;             // 68
    UK_ReadCert ReadCert;               // 69
    void* Reserved70[6];                // 70-75
    UK_EnumDataObj EnumDataObj;         // 76
    UK_DataObjCall CreateDataObj;       // 77
    UK_DataObjCall DeleteDataObj;       // 78
    UK_ReadDataObj ReadDataObj;         // 79
    UK_WriteDataObj WriteDataObj;       // 80
};
inline constexpr size_t UK_FUNCTION_SLOTS = 81;
static_assert(sizeof(UK_FUNCTION_LIST) == UK_FUNCTION_SLOTS * sizeof(void*));
static_assert(offsetof(UK_FUNCTION_LIST, GetDevInfo) == 10 * sizeof(void*));
static_assert(offsetof(UK_FUNCTION_LIST, ModifyPIN) == 24 * sizeof(void*));
static_assert(offsetof(UK_FUNCTION_LIST, GenRandom) == 34 * sizeof(void*));
static_assert(offsetof(UK_FUNCTION_LIST, PrikeySign) == 53 * sizeof(void*));
static_assert(offsetof(UK_FUNCTION_LIST, CheckDevicePath) == 59 * sizeof(void*));
static_assert(offsetof(UK_FUNCTION_LIST, ReadCert) == 69 * sizeof(void*));
static_assert(offsetof(UK_FUNCTION_LIST, WriteDataObj) == 80 * sizeof(void*));

// The library's one export. The table stays valid while the library is loaded.
extern "C" ULONG ukGetFunctionList(UK_FUNCTION_LIST** ppFunctionList);
using UK_GetFunctionList = ULONG (*)(UK_FUNCTION_LIST** ppFunctionList);
