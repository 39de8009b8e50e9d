// The seal-choice dialog (template 149): the user logs in to the USB key with its PIN, the dialog
// reads up to five seals from the token, shows the chosen seal's picture and signer, finds the
// signing certificate that belongs to it, and hands the chosen seal's image to the caller.
#pragma once

#include "platform/ui/WinUser.h"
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

// The signing certificate found for a seal: a certificate of the user's store or one held in a
// key container. Only the certificate source that made a handle knows what it holds.
struct CertHandle;

// How the dialog reaches the user's certificates. The certificate stores install theirs with
// SetSealCertificateSource; with none installed no certificate is ever found.
class SealCertificateSource {
public:
    virtual ~SealCertificateSource() = default;
    // The signing certificate (digitalSignature, private key, valid now) whose subject holds
    // lpwszSubject, from the user's store and the key containers of the listed CSPs; several
    // are offered in the certificate selection dialog over hWndParent. 0xA0071001 when none.
    virtual ErrorCode SelectSignCert(CertHandle** pphSelectedCert, LPCWSTR lpwszCSPNameList,
                                     HWND hWndParent, LPCWSTR lpwszSubject) = 0;
    // The system's view of the certificate.
    virtual ErrorCode ShowCertificateInfo(HWND hWndParent, CertHandle* hCert) = 0;
    // Releases what the handle holds and the handle itself; a null handle is ignored.
    virtual void ReleaseCertHandle(CertHandle* hCert) = 0;
};

// Installs the source (null removes it) and returns the previous one. Not owned.
SealCertificateSource* SetSealCertificateSource(SealCertificateSource* pSource);

// Through the installed source; 0xA0071001 when there is none.
ErrorCode SelectSignCert(CertHandle** pphSelectedCert, LPCWSTR lpwszCSPNameList, HWND hWndParent,
                         LPCWSTR lpwszSubject);
ErrorCode ShowCertificateInfo(HWND hWndParent, CertHandle* hCert);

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
