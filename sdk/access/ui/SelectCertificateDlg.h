// The certificate selection dialog (template 101): a white window with a blue heading, the
// certificate list and OK and Cancel.
#pragma once

#include "platform/crypt/WinCrypt.h"
#include "platform/loader/LibLoader.h"
#include "platform/ui/GdiPlus.h"
#include "sdk/access/ui/CertificateListCtrl.h"

#include <string>
#include <vector>

inline constexpr UINT IDD_SELECT_CERTIFICATE = 101;
inline constexpr int IDC_CERTIFICATE_LIST = 1001;
inline constexpr UINT IDI_SELECT_CERTIFICATE = 102;
inline constexpr UINT IDS_SELECT_CERTIFICATE = 203;
inline constexpr UINT IDS_CERTIFICATE_ISSUER = 205;
inline constexpr UINT IDS_CERTIFICATE_SERIAL = 206;
inline constexpr UINT IDS_CERTIFICATE_VALIDITY = 207;

// The result of a cancelled dialog, in the Win32 form that the last-error conversion turns into
// VELM_E_USER_CANCELED.
inline constexpr DWORD SELECT_CERTIFICATE_CANCELLED = 0x20001002;
// What a dialog that could not be created reports, whatever the cause.
inline constexpr DWORD SELECT_CERTIFICATE_NO_WINDOW = 1406;

// The caller's parameters, in two versions told apart by dwVersion; the functions take the
// version-0 form and read a version-1 record through its own layout.
struct SelectCertificateDialogParams {
    DWORD dwVersion;     // 0
    HINSTANCE hInstance; // strings and "PNG" resources of the dialog
    BOOL bAlwaysShow;    // show the dialog even for a single candidate
    DWORD dwParentMode;
    HWND hWndParent;
};
struct SelectCertificateDialogParamsV1 {
    DWORD dwVersion; // 1
    HINSTANCE hInstance;
    LPCWSTR pwszTitle; // stands where bAlwaysShow stands: a caption always shows the dialog
    LPCWSTR pwszOKButtonText;
    LPCWSTR pwszCancelButtonText;
    DWORD dwParentMode;
    HWND hWndParent;
};
// dwParentMode: take hWndParent; any other value takes the thread's active window.
inline constexpr DWORD SELECT_CERTIFICATE_PARENT_GIVEN = 1;

// The dialog's creation parameter. Every text is borrowed; null takes the template's own.
struct SelectCertificateDlgInit {
    HINSTANCE hInstance;
    HCERTSTORE hCertStore; // the certificates offered
    HWND hWndParent;
    LPCWSTR pwszTitle;
    LPCWSTR pwszHeading;
    LPCWSTR pwszOKButtonText;
    LPCWSTR pwszCancelButtonText;
};

// Rows with the key on a device first, then by common name ignoring case.
void SortCertificateListItems(std::vector<CertificateListItem>& vtrItems);

// The parts of a row, from the subject and issuer as X.500 text (e.g. "CN=Alice, O=Example"),
// the serial number as stored (least significant byte first) and the UTC dates.
std::u16string GetCertificateDisplayName(LPCWSTR lpwszSubject);
ErrorCode FormatCertificateIssuer(HINSTANCE hInstance, LPCWSTR lpwszIssuer,
                                  std::u16string& strLine);
ErrorCode FormatCertificateSerial(HINSTANCE hInstance, const BYTE* pbSerial, DWORD cbSerial,
                                  std::u16string& strLine);
ErrorCode FormatCertificateValidity(HINSTANCE hInstance, const int nFrom[3], const int nTo[3],
                                    std::u16string& strLine);

class CSelectCertificateDlg {
public:
    enum { IDD = IDD_SELECT_CERTIFICATE };

    CSelectCertificateDlg();
    virtual ~CSelectCertificateDlg();
    CSelectCertificateDlg(const CSelectCertificateDlg&) = delete;
    CSelectCertificateDlg& operator=(const CSelectCertificateDlg&) = delete;

    INT_PTR DoModal(HWND hWndParent, LPARAM dwInitParam);
    PCCERT_CONTEXT GetSelectedCertificate() const { return m_pstCertificate; }
    ErrorCode GetErrorCode() const { return m_nErrorCode; }

private:
    static INT_PTR DialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);
    BOOL OnInitDialog(LPARAM lParam);
    void OnPaint();
    void OnDestroy();
    void OnOK();
    void OnCancel();
    ErrorCode Initialize(const SelectCertificateDlgInit* pInit);
    ErrorCode LoadCertificates(HCERTSTORE hCertStore);
    ErrorCode BuildListItem(PCCERT_CONTEXT pCertContext, CertificateListItem& item);
    void AdjustWindowSize();

    HWND m_hWnd = nullptr;
    // The dialog's strings, images and template come from the module whose code shows it.
    HINSTANCE m_hInstance = ZelvaneThisModule();
    BOOL m_bVistaOrLater = FALSE;
    WCHAR m_wszHeading[128] = {};
    std::vector<PCCERT_CONTEXT> m_vtrCertContexts; // owned, in store order
    std::vector<CertificateListItem> m_vtrListItems;
    CCertificateList m_listCertificates;
    ErrorCode m_nErrorCode = 0;
    PCCERT_CONTEXT m_pstCertificate = nullptr;
    int m_nRows = 0;
    int m_nDPI = USER_DEFAULT_SCREEN_DPI;
    ULONG_PTR m_gdiplusToken = 0;
};

// Runs the dialog modally; the chosen certificate (a reference the caller releases, null unless
// OK) and the dialog's error code come back. A dialog that could not run reports 1406.
INT_PTR RunSelectCertificateDialog(const SelectCertificateDlgInit* pInit, PCCERT_CONTEXT* ppChosen,
                                   ErrorCode* pnError);

// The user's choice among the store's certificates, or null with the code in the last error
// (SELECT_CERTIFICATE_CANCELLED when cancelled, ERROR_INVALID_PARAMETER for a bad record).
PCCERT_CONTEXT
CustomCryptUIDlgSelectCertificateFromStore(const SelectCertificateDialogParams* pParams,
                                           HCERTSTORE hCertStore);
// The user's choice among the candidates (each distinct certificate offered once); a single
// candidate is taken without a dialog unless the params ask to always show it. The result is a
// context of a store of its own that the caller releases; callers recognise the candidate by
// its encoded bytes.
ErrorCode CustomCryptUIDlgSelectCertificate(const SelectCertificateDialogParams* pParams,
                                            const std::vector<PCCERT_CONTEXT>& vecCandidates,
                                            PCCERT_CONTEXT* ppSelected);
