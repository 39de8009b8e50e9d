// The certificate an operation signs with: a context of a system store, a certificate held in
// a key container, an SM2 key opened from a soft-certificate file or a smart-key container,
// released the right way whichever it is, with the PIN of the next signature kept masked; and
// finding the signing certificate of a seal or of a page's request.
#pragma once

#include "platform/crypt/WinCrypt.h"
#include "platform/ui/WinUser.h"
#include "sdk/access/ContainerCertificate.h"
#include "sdk/codec/ErrorCode.h"

enum : DWORD {
    CERT_HANDLE_EMPTY = 0,
    CERT_HANDLE_CONTEXT = 1,      // PCCERT_CONTEXT of a system store
    CERT_HANDLE_UNREGISTERED = 2, // PUNREGISTERED_CERT_CONTEXT
    CERT_HANDLE_SM2_SOFT = 3,     // SM2SoftCert
    CERT_HANDLE_SKF = 4,          // the smart-key record of its creator
};

// The length of an SM2 private key.
inline constexpr int SM2_PRIVATE_KEY_SIZE = 32;

// An SM2 key opened from a soft-certificate file; both fields owned.
struct SM2SoftCert {
    BYTE* pbyPrivateKey; // SM2_PRIVATE_KEY_SIZE bytes, wiped before it is freed
    PCCERT_CONTEXT pCertContext;
};

// Releases a record of a kind this module does not build; the pointer becomes null.
using CertRecordRelease = void (*)(void** ppvRecord);

// What every record of a kind built elsewhere begins with, so that its certificate is known here.
struct CertRecordHeader {
    PCCERT_CONTEXT pCertContext; // owned by the record
};

// Allocated zeroed by its creator, owned by whoever holds it. The PIN, when one is cached, is
// kept XOR-masked except during one signing call; PIN and mask come from the C heap.
struct CertHandle {
    DWORD Type = CERT_HANDLE_EMPTY;
    void* pvCert = nullptr; // owned
    char* pszPin = nullptr;
    BYTE* pbyPinMask = nullptr;
    DWORD nPinLen = 0;
    BOOL bClearPinAfterUse = FALSE;
    // How a record of kind 4 (built outside this module) is released.
    CertRecordRelease pfnReleaseCert = nullptr;
};

// Empty the handle, then take the record over; the caller's reference becomes null.
void AssignToCertHandle(CertHandle* pHandle, PCCERT_CONTEXT& pCertContext);
void AssignToCertHandle(CertHandle* pHandle, PUNREGISTERED_CERT_CONTEXT& pUnregistered);
void AssignToCertHandle(CertHandle* pHandle, SM2SoftCert*& pSoftCert);
// A smart-key record: it begins with a CertRecordHeader and pfnRelease frees it.
void AssignSKFCertToCertHandle(CertHandle* pHandle, void*& pvSKFCert, CertRecordRelease pfnRelease);
// Releases what the handle holds and its PIN; the handle can be filled again. Null is ignored.
void CleanupCertHandle(CertHandle* pHandle);
// The certificate the handle stands for, borrowed; null for a null or empty handle.
PCCERT_CONTEXT GetCertContextFromHandle(const CertHandle* pHandle);
// 1 when the certificate's issuer signed it with an SM2 algorithm, else 0.
int IsSM2Cert(const CertHandle* pHandle);

// Takes the caller's NUL-terminated PIN (C heap) over and keeps it masked with random bytes; the
// caller's pointer becomes null. A null or empty PIN caches nothing.
void CachePin(CertHandle* pHandle, char** ppszPin, BOOL bClearPinAfterUse);
// Unmasks the PIN and returns it, or masks it again on the next call; null when none is cached.
const char* RestorePin(CertHandle* pHandle);
// Wipes and frees the PIN and its mask.
void ClearPin(CertHandle* pHandle);
// Wipes the key, releases the certificate and frees the record; the pointer becomes null.
void DeleteSM2SoftCert(SM2SoftCert** ppSoftCert);

// The signing certificate: from the user's "MY" store and, unless only RSA is asked for, the key
// containers of the "||"-separated CSPs (null: every installed CSP not named "Microsoft"), a
// certificate for digital signatures, with its private key, valid now, whose subject and issuer
// hold the filters, whose serial number is lpwszSerialNumber (hex, most significant first) and
// whose algorithm is lpwszAlgorithm ("RSA", "SM2", other or null: any). Several are offered in
// the certificate selection dialog over hWndParent. A new handle (the caller cleans it up and
// deletes it); a certificate that lives in a key container is handed out as the container's
// record, so that signing uses that key. VELM_E_NO_CERT_IN_STORE when there is none.
ErrorCode SelectSignCert(HWND hWndParent, LPCWSTR lpwszSubject, LPCWSTR lpwszIssuer,
                         LPCWSTR lpwszSerialNumber, LPCWSTR lpwszAlgorithm,
                         LPCWSTR lpwszCSPNameList, CertHandle** ppHandle);
// The signing certificate of a seal: the same with only a subject filter.
ErrorCode SelectSignCert(CertHandle** ppHandle, LPCWSTR lpwszCSPNameList, HWND hWndParent,
                         LPCWSTR lpwszSubject);
// The certificate view, modal to the parent.
ErrorCode ShowCertificateInfo(HWND hWndParent, PCCERT_CONTEXT pCertContext);
