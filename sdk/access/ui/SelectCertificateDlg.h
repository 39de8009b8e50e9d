// The certificate selection dialog (template 101): a white window with a blue heading, the
// certificate list and OK and Cancel.
#pragma once

#include "platform/crypt/WinCrypt.h"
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

// Where the rows come from: the certificates a store holds. Rows borrow the source's
// certificates; the chosen one is handed out as a reference of its own.
class CertificateRowSource {
public:
    virtual ~CertificateRowSource() = default;
    // One row per certificate, in the source's order.
    virtual ErrorCode LoadRows(std::vector<CertificateListItem>& vtrItems) = 0;
    // A reference the caller releases; null (last error set) on failure.
    virtual LPCVOID DuplicateCertificate(LPCVOID pCertContext) = 0;
    // The dialog is done with the rows.
    virtual void ReleaseRows() = 0;
};

struct SelectCertificateDlgInit {
    HINSTANCE hInstance;
    CertificateRowSource* pRowSource;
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
    LPCVOID GetSelectedCertificate() const { return m_pstCertificate; }
    ErrorCode GetErrorCode() const { return m_nErrorCode; }
    HWND GetSafeHwnd() const { return m_hWnd; }
    CCertificateList& GetList() { return m_listCertificates; }
    int GetRows() const { return m_nRows; }

private:
    static INT_PTR DialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);
    BOOL OnInitDialog(LPARAM lParam);
    void OnPaint();
    void OnDestroy();
    void OnOK();
    void OnCancel();
    ErrorCode Initialize(const SelectCertificateDlgInit* pInit);
    ErrorCode LoadCertificates(CertificateRowSource* pSource);
    void AdjustWindowSize();

    HWND m_hWnd = nullptr;
    HINSTANCE m_hInstance = nullptr;
    BOOL m_bVistaOrLater = FALSE;
    WCHAR m_wszHeading[128] = {};
    CertificateRowSource* m_pRowSource = nullptr;
    std::vector<CertificateListItem> m_vtrListItems;
    CCertificateList m_listCertificates;
    ErrorCode m_nErrorCode = 0;
    LPCVOID m_pstCertificate = nullptr;
    int m_nRows = 0;
    int m_nDPI = USER_DEFAULT_SCREEN_DPI;
    ULONG_PTR m_gdiplusToken = 0;
};

// Runs the dialog modally; the chosen certificate (a reference the caller releases, null unless
// OK) and the dialog's error code come back. A dialog that could not run reports 1406.
INT_PTR RunSelectCertificateDialog(const SelectCertificateDlgInit* pInit, LPCVOID* ppChosen,
                                   ErrorCode* pnError);

// ---------------------------------------------------------------------------------------------
// Choosing among certificate contexts

// Rows over every certificate of a store, in the store's order: a row's key is on a device when
// its provider's implementation is hardware or removable.
class StoreCertificateRows : public CertificateRowSource {
public:
    StoreCertificateRows(HINSTANCE hInstance, HCERTSTORE hCertStore)
        : m_hInstance(hInstance), m_hCertStore(hCertStore)
    {
    }
    ~StoreCertificateRows() override { ReleaseRows(); }
    StoreCertificateRows(const StoreCertificateRows&) = delete;
    StoreCertificateRows& operator=(const StoreCertificateRows&) = delete;

    ErrorCode LoadRows(std::vector<CertificateListItem>& vtrItems) override;
    LPCVOID DuplicateCertificate(LPCVOID pCertContext) override;
    void ReleaseRows() override;

private:
    HINSTANCE m_hInstance;
    HCERTSTORE m_hCertStore;
    std::vector<PCCERT_CONTEXT> m_vtrCertContexts;
};

// The caller's parameters (version 0, the only one this system uses).
struct SelectCertificateDialogParams {
    DWORD dwVersion;
    HINSTANCE hInstance; // whose strings and images the dialog uses
    DWORD bAlwaysShow;   // non-zero: the dialog even for a single candidate
    DWORD dwParentMode;  // 1: hWndParent; otherwise the thread's active window
    HWND hWndParent;
};

// The certificate the user chose among those of the store (a reference the caller releases), or
// null with the code in the thread's last error: 87 for no or unknown parameters, 0x20001002
// when the user cancelled, 1406 when the dialog could not be created.
PCCERT_CONTEXT CustomCryptUIDlgSelectCertificateFromStore(
    const SelectCertificateDialogParams* pParams, HCERTSTORE hCertStore);

// One candidate (unless always shown) is taken without a window as a duplicate of itself;
// otherwise each distinct candidate is offered once and the chosen one is a copy held by a
// memory store, to be matched by its encoded bytes. 0xA0071002 when the user cancelled.
ErrorCode CustomCryptUIDlgSelectCertificate(const SelectCertificateDialogParams* pParams,
                                            const std::vector<PCCERT_CONTEXT>& vtrCandidates,
                                            PCCERT_CONTEXT* ppSelectedCert);
