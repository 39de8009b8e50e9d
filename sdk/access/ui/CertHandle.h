// The certificate an operation signs with: a context of a system store or a certificate held in
// a key container, released the right way whichever it is; and finding the signing certificate
// that belongs to a seal.
#pragma once

#include "platform/crypt/WinCrypt.h"
#include "platform/ui/WinUser.h"
#include "sdk/access/ContainerCertificate.h"
#include "sdk/codec/ErrorCode.h"

enum : DWORD {
    CERT_HANDLE_EMPTY = 0,
    CERT_HANDLE_CONTEXT = 1,      // PCCERT_CONTEXT of a system store
    CERT_HANDLE_UNREGISTERED = 2, // PUNREGISTERED_CERT_CONTEXT
};

struct CertHandle {
    DWORD dwKind = CERT_HANDLE_EMPTY;
    void* pRecord = nullptr; // owned
};

// Empty the handle, then take the record over; the caller's reference becomes null.
void AssignToCertHandle(CertHandle* pHandle, PCCERT_CONTEXT& pCertContext);
void AssignToCertHandle(CertHandle* pHandle, PUNREGISTERED_CERT_CONTEXT& pUnregistered);
// Releases what the handle holds; a null handle is ignored.
void CleanupCertHandle(CertHandle* pHandle);
// The certificate the handle stands for, borrowed; null for a null or empty handle.
PCCERT_CONTEXT GetCertContextFromHandle(const CertHandle* pHandle);

// The signing certificate of a seal: from the user's "MY" store and, for SM2, the key
// containers of the "||"-separated CSPs, a certificate for digital signatures, with its private
// key, valid now, whose subject holds lpwszSubject; several are offered in the certificate
// selection dialog over hWndParent. A new handle (the caller cleans it up and deletes it); a
// certificate that lives in a key container is handed out as the container's record, so that
// signing uses that key. VELM_E_NO_CERT_IN_STORE when there is none.
ErrorCode SelectSignCert(CertHandle** ppHandle, LPCWSTR lpwszCSPNameList, HWND hWndParent,
                         LPCWSTR lpwszSubject);
// The certificate view, modal to the parent.
ErrorCode ShowCertificateInfo(HWND hWndParent, PCCERT_CONTEXT pCertContext);
