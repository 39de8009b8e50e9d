// The key utility library's exports: whether a key is plugged in, the serial numbers of the keys
// present, the CSP name, the certificate serials on a key, a key's PIN and certificate status,
// the user PIN change and the key's initialisation. Plain C functions, exported by name.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Results of every export.
#define KEY_OK 0
#define KEY_FAIL 1
#define KEY_NO_DEVICE_LIBRARY 2
#define KEY_BUFFER_TOO_SMALL 3

// What GetKeyStatusInfo reports, each 1 or 0.
typedef struct KEY_STATUS_INFO {
    uint32_t ulDefaultPIN; // the user PIN is still the one set at initialisation
    uint32_t ulTriesLeft;  // the user PIN has tries left
    uint32_t ulHasCert;    // the key holds at least one certificate
} KEY_STATUS_INFO;

// Text results are copied without a terminating zero; the length out is the text's length. A
// null buffer asks for the length.
uint32_t CheckKeyInsert(void);
uint32_t GetNumis(uint32_t* pulNumisLen, char* pszNumis);
uint32_t GetCSPName(uint32_t* pulCSPNameLen, char* pszCSPName);
uint32_t GetKeyCertSN(const char* pszNumis, uint32_t* pulKeyCertSNLen, char* pszKeyCertSN);
uint32_t GetKeyStatusInfo(const char* pszNumis, KEY_STATUS_INFO* pStatusInfo);
uint32_t ChangePIN(const char* pszNumis, const char* pszOldPIN, const char* pszNewPIN,
                   uint32_t* pulRetryCount);
uint32_t InitializeUSBKey(const char* pszNumis);

#ifdef __cplusplus
}
#endif
