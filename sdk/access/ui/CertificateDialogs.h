// The seal-choice dialog (template 149): the user logs in to the USB key with its PIN, the dialog
// reads up to five seals from the token, shows the chosen seal's picture and signer, finds the
// signing certificate that belongs to it, and hands the chosen seal's image to the caller.
#pragma once

#include "platform/crypt/WinCrypt.h"
#include "platform/ui/WinUser.h"
#include "sdk/access/ContainerCertificate.h"
#include "sdk/access/SealDataOperation.h"
#include "sdk/codec/ErrorCode.h"

#include <memory>
#include <string>

inline constexpr UINT IDD_SELECT_SEAL = 149;
inline constexpr int IDC_SEAL_SIGNER_LABEL = 1200;
inline constexpr int IDC_SEAL_LIST = 1309;
inline constexpr int IDC_SEAL_PIN_LABEL = 1310;
inline constexpr int IDC_SEAL_APPEARANCE_LABEL = 1311;
inline constexpr int IDC_SEAL_PIN = 1313;
inline constexpr int IDC_SEAL_LOGIN = 1314;
inline constexpr int IDC_SEAL_VIEW = 1315;
inline constexpr int IDC_SEAL_SIGNER = 1319;
inline constexpr int IDC_SEAL_PICTURE = 1320;
// "Ukey password is incorrect. Try again?"
inline constexpr UINT IDS_SEAL_PIN_INCORRECT = 0;

// The PIN field takes at most this many characters.
inline constexpr int SEAL_PIN_MAX_CHARS = 32;
// The subclass id under which the picture area paints the seal on display.
inline constexpr UINT_PTR SEAL_PICTURE_SUBCLASS_ID = 2;

// The certificate an operation signs with: a context of a system store (kind 1) or a
// certificate held only in a key container (kind 2), owned by the handle. The handle itself is
// allocated by its creator and deleted by its owner after CleanupCertHandle.
enum : DWORD {
    CERT_HANDLE_EMPTY = 0,
    CERT_HANDLE_STORE = 1,
    CERT_HANDLE_CONTAINER = 2,
};
struct CertHandle {
    DWORD dwKind = CERT_HANDLE_EMPTY;
    PCCERT_CONTEXT pCertContext = nullptr;                     // kind 1
    PUNREGISTERED_CERT_CONTEXT pUnregisteredContext = nullptr; // kind 2
};

// Empties the handle, then takes the record over: the caller's reference becomes null.
void AssignToCertHandle(CertHandle* hCert, PCCERT_CONTEXT& pCertContext);
void AssignToCertHandle(CertHandle* hCert, PUNREGISTERED_CERT_CONTEXT& pUnregisteredContext);
// Releases what the handle holds; a null or empty handle is left as it is.
void CleanupCertHandle(CertHandle* hCert);
// The certificate the handle stands for, borrowed; null for a null or empty handle.
PCCERT_CONTEXT GetCertContextFromHandle(const CertHandle* hCert);

// The signing certificate of a seal: from the user's "MY" store and, for SM2, the key
// containers of the listed CSPs, a certificate for digital signatures, with its private key,
// valid now, whose subject holds lpwszSubject; several are offered in the certificate selection
// dialog over hWndParent. A certificate that lives in a key container is handed out as the
// container's record, so that signing uses that key. 0xA0071001 when there is none.
ErrorCode SelectSignCert(CertHandle** pphSelectedCert, LPCWSTR lpwszCSPNameList, HWND hWndParent,
                         LPCWSTR lpwszSubject);
// The system's view of the certificate. This platform has none yet: E_NOTIMPL.
ErrorCode ShowCertificateInfo(HWND hWndParent, PCCERT_CONTEXT pCertContext);

// Where the dialog finds a seal's certificate: the stores, unless a caller with certificates of
// its own (a test, for one) installs a source in their place; null goes back to the stores.
class SealCertificateSource {
public:
    virtual ~SealCertificateSource() = default;
    virtual ErrorCode SelectSignCert(CertHandle** pphSelectedCert, LPCWSTR lpwszCSPNameList,
                                     HWND hWndParent, LPCWSTR lpwszSubject) = 0;
    virtual ErrorCode ShowCertificateInfo(HWND hWndParent, CertHandle* hCert) = 0;
    // Releases what the handle holds and the handle itself; a null handle is ignored.
    virtual void ReleaseCertHandle(CertHandle* hCert) = 0;
};
SealCertificateSource* SetSealCertificateSource(SealCertificateSource* pSource);

// What the dialog works on: its creation parameter. The dialog keeps no state of its own, so
// nothing of one dialog reaches the next.
struct SealDialogData {
    DWORD hModuleHandle = 0;            // the loaded PKCS#11 module
    LPCWSTR lpwszCSPNameList = nullptr; // "||"-separated CSP names for the certificate search
    LPCWSTR lpwszLabel = nullptr;       // the seal objects' label; null reads every data object
    SealCertificateSource* pCertSource = nullptr;
    // The seal on display: its image (in the seal table) and signing certificate.
    const BYTE* pbImage = nullptr;
    DWORD dwImageLength = 0;
    CertHandle* hCert = nullptr;
    // The image of the seal on display when the dialog closed, taken out of the table.
    std::unique_ptr<BYTE[]> pbChosenImage;
    DWORD dwChosenImageLength = 0;
    // The failed login or seal read that ended the dialog; 0 otherwise.
    ErrorCode hResult = VELM_OK;
    // The seals of the last Login.
    SealInfo stSeals[MAX_SEAL_INFO_COUNT];
    UINT nSealCount = 0;
    UINT nSealOnDisplay = 0;
};

// Runs the dialog over hWndParent for the module's token. 0 when the user confirmed a seal: its
// image (new[], the caller's) and length are written out. 0x800704C7 when the user cancelled, the
// code of a failed login or seal read, or the converted last error when the dialog could not be
// created. Nothing is written out on failure.
ErrorCode Dialog_SignDocument_Seal(HWND hWndParent, LPCWSTR lpwszCSPNameList, DWORD hModuleHandle,
                                   BYTE** ppbImage, DWORD* pdwImageLength);

INT_PTR SelectSealDlgProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);

// Paints the image, shrunk to fit and centred, on white over the window's client area.
ErrorCode DrawImageOnWindow(const BYTE* pbImage, HWND hWnd, DWORD cbImage);

// The signer field's text: the name after a leading "CN=" up to the first comma; empty when the
// subject does not begin with "CN=", the name is empty or longer than 255 characters.
std::u16string GetSealSignerName(const std::u16string& strSubject);
