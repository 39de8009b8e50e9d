// The seal-choice dialog (template 149): the user logs in to the USB key with its PIN, the dialog
// reads up to five seals from the token, shows the chosen seal's picture and signer, finds the
// signing certificate that belongs to it, and hands the chosen seal's image to the caller.
#pragma once

#include "platform/crypt/WinCrypt.h"
#include "platform/ui/WinUser.h"
#include "sdk/access/ContainerCertificate.h"
#include "sdk/access/SealDataOperation.h"
#include "sdk/access/ui/CertHandle.h"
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

// Where the dialog finds a seal's certificate in place of the stores: a test build's source of
// certificates of its own.
class SealCertificateSource {
public:
    virtual ~SealCertificateSource() = default;
    virtual ErrorCode SelectSignCert(CertHandle** pphSelectedCert, LPCWSTR lpwszCSPNameList,
                                     HWND hWndParent, LPCWSTR lpwszSubject) = 0;
    virtual ErrorCode ShowCertificateInfo(HWND hWndParent, CertHandle* hCert) = 0;
    // Releases what the handle holds and the handle itself; a null handle is ignored.
    virtual void ReleaseCertHandle(CertHandle* hCert) = 0;
};
// The source the dialog asks; null for the stores. The program's definition is always null and
// gives way at link time to a strong definition that a test links in (a seam that nothing at
// run time can set).
SealCertificateSource* SealCertificateSourceForDialog();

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

// The signer field's text: the name of the subject's first "CN=" attribute, up to the next
// comma, wherever it stands among the attributes; empty when there is none, or the name is empty
// or longer than 255 characters.
std::u16string GetSealSignerName(const std::u16string& strSubject);
