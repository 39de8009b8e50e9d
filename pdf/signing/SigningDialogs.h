// The modal dialogs of the signing side: a signature's validation status and properties, the
// appearance, time-stamp and tips settings, the seal signing dialog that logs in to a USB key and
// picks a seal, the About box and the warning box of an error code. Each comes from a template
// of the module's resources, shows its texts through TranslateString and centres itself over
// its parent. Settings live under HKEY_CURRENT_USER, kSigningSettingsKey.
#pragma once

#include "platform/ui/WinUser.h"
#include "sdk/codec/ErrorCode.h"

struct CertHandle;
namespace zelvane {
struct PdfSigInfo;
}

inline constexpr WCHAR kSigningSettingsKey[] =
    u"Software\\AppDataLow\\Software\\PalisorPDF.Zozizuvi\\";

// Templates.
inline constexpr UINT IDD_SIGNATURE_STATUS = 142;
inline constexpr UINT IDD_SIGNATURE_PROPERTIES = 143;
inline constexpr UINT IDD_SIGNATURE_APPEARANCE = 144;
inline constexpr UINT IDD_SIGNING_TIPS = 145;
inline constexpr UINT IDD_SIGN_DOCUMENT_SEAL = 149;
inline constexpr UINT IDD_SIGN_DOCUMENT_SEAL_ONLY = 150; // 149 without the signer information
inline constexpr UINT IDD_TIMESTAMP_SETTINGS = 151;
inline constexpr UINT IDD_ABOUT = 154;

// Icons: the signature states at 32 and 16 pixels, and the About box's.
inline constexpr UINT IDI_ABOUT = 1;
inline constexpr UINT IDI_SIG_VALID = 111;
inline constexpr UINT IDI_SIG_VALID_SMALL = 112;
inline constexpr UINT IDI_SIG_WARNING = 113;
inline constexpr UINT IDI_SIG_WARNING_SMALL = 114;
inline constexpr UINT IDI_SIG_INVALID = 115;
inline constexpr UINT IDI_SIG_INVALID_SMALL = 116;

// Controls.
inline constexpr int IDC_SIG_ICON = 1140;
inline constexpr int IDC_SIG_DOC_ICON = 1141;
inline constexpr int IDC_SIG_IDENTITY_ICON = 1142;
inline constexpr int IDC_SIG_TIMESTAMP_ICON = 1143;
inline constexpr int IDC_INFO_ICON = 1144;
inline constexpr int IDC_SIGNED_BY_LABEL = 1200;
inline constexpr int IDC_REASON_LABEL = 1201;
inline constexpr int IDC_SIGN_DATE_LABEL = 1202;
inline constexpr int IDC_LOCATION_LABEL = 1203;
inline constexpr int IDC_CONTACT_LABEL = 1205;
inline constexpr int IDC_SIGNED_BY = 1206;
inline constexpr int IDC_REASON = 1207;
inline constexpr int IDC_SIGN_DATE = 1208;
inline constexpr int IDC_LOCATION = 1209;
inline constexpr int IDC_SIG_LINE = 1210;
inline constexpr int IDC_CONTACT = 1211;
inline constexpr int IDC_DOC_LINE = 1213;
inline constexpr int IDC_IDENTITY_LINE = 1214;
inline constexpr int IDC_TIMESTAMP_LINE = 1215;
inline constexpr int IDC_TSA_SHOW_CERT = 1216;
inline constexpr int IDC_TSA_LABEL = 1217;
inline constexpr int IDC_TSA_NAME = 1218;
inline constexpr int IDC_DETAILS_GROUP = 1300;
inline constexpr int IDC_SUMMARY_GROUP = 1301;
inline constexpr int IDC_ABOUT_V = 1302;
inline constexpr int IDC_ABOUT_LINE1 = 1303;
inline constexpr int IDC_ABOUT_LINE2 = 1304;
inline constexpr int IDC_ABOUT_PRODUCT = 1305;
inline constexpr int IDC_ABOUT_VERSION = 1307;
inline constexpr int IDC_SIGNER_SHOW_CERT = 1308;
inline constexpr int IDC_SEAL_CHOICE = 1309;
inline constexpr int IDC_PIN_LABEL = 1310;
inline constexpr int IDC_APPEARANCE_LABEL = 1311;
inline constexpr int IDC_ADDITIONAL_INFO = 1312;
inline constexpr int IDC_PIN = 1313;
inline constexpr int IDC_LOGIN = 1314;
inline constexpr int IDC_VIEW_CERT = 1315;
inline constexpr int IDC_SIGN_REASON = 1316;
inline constexpr int IDC_SIGN_LOCATION = 1317;
inline constexpr int IDC_SIGN_CONTACT = 1318;
inline constexpr int IDC_SIGNER = 1319;
inline constexpr int IDC_SEAL_PREVIEW = 1320;
inline constexpr int IDC_APPEARANCE_INVISIBLE = 1323;
inline constexpr int IDC_APPEARANCE_NAME = 1324;
inline constexpr int IDC_APPEARANCE_SUBJECT = 1325;
inline constexpr int IDC_APPEARANCE_SEAL = 1326;
inline constexpr int IDC_P11_PATH_LABEL = 1327;
inline constexpr int IDC_P11_PATH = 1328;
inline constexpr int IDC_P11_BROWSE = 1329;
inline constexpr int IDC_TIPS_NO_MORE = 1330;
inline constexpr int IDC_TIMESTAMP_ENABLE = 1400;
inline constexpr int IDC_TIMESTAMP_URL_LABEL = 1401;
inline constexpr int IDC_TIMESTAMP_URL = 1402;

// Signature appearance kinds (value "Appearance" of "SigAP").
enum SignatureAppearanceKind : DWORD {
    SIG_APPEARANCE_INVISIBLE = 0,
    SIG_APPEARANCE_CUSTOM_NAME = 1,
    SIG_APPEARANCE_CERT_SUBJECT = 2,
    SIG_APPEARANCE_SEAL_IMAGE = 3,
};

// The signer's optional texts (UTF-8, malloc'ed; null when empty).
struct SignInfoTexts {
    char* reason = nullptr;
    char* location = nullptr;
    char* contactInfo = nullptr;
};
void FreeSignInfoTexts(SignInfoTexts* texts);

// The seal dialog's record, built by Dialog_SignDocument_Seal.
struct SignDocumentParams {
    DWORD hModule;            // the loaded PKCS#11 module's resource-list number
    const WCHAR* cspNameList; // for SelectSignCert: "||"-separated names, or null
    const WCHAR* moduleName;  // the seal objects' label
    char** pin;               // out: the PIN (UTF-8, malloc'ed, the caller wipes and frees it)
    BYTE** image;             // out: the chosen seal's image (new[])
    DWORD* imageLength;       //
    SignInfoTexts* signInfo;  // out; null: no signer information asked (template 150)
    CertHandle** cert;        // out: the seal's signing certificate
};

// The signer's simple display name of a DER certificate as a new wide string (free()); an
// undecodable certificate gives the last error as an HRESULT.
ErrorCode DecodeCertCN(const BYTE* der, DWORD length, WCHAR** name);

// 142 (ends with IDOK for "Signature Properties..." and IDCANCEL) and 143 (ends with IDCANCEL);
// the parameter is the PdfSigInfo.
INT_PTR SignatureStatusDlgProc(HWND hDlg, UINT msg, WPARAM wParam, LPARAM lParam);
INT_PTR SignaturePropertiesDlgProc(HWND hDlg, UINT msg, WPARAM wParam, LPARAM lParam);
// 144: IDOK with the settings saved, IDCANCEL.
INT_PTR AppearanceSettingDlgProc(HWND hDlg, UINT msg, WPARAM wParam, LPARAM lParam);
INT_PTR SigningTipsDlgProc(HWND hDlg, UINT msg, WPARAM wParam, LPARAM lParam);
INT_PTR TimeStampSettingDlgProc(HWND hDlg, UINT msg, WPARAM wParam, LPARAM lParam);
// 154; the parameter is the version text.
INT_PTR AboutDlgProc(HWND hDlg, UINT msg, WPARAM wParam, LPARAM lParam);
INT_PTR SignDocumentDlgProc(HWND hDlg, UINT msg, WPARAM wParam, LPARAM lParam);
// The seal preview control's subclass; its data is the SignDocumentParams.
LRESULT SealPreviewWndProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT_PTR id,
                           DWORD_PTR data);

// Shows template 145; true.
bool Dialog_SigningTips(HWND hParent);
// The settings the next signing reads: template 151 (time stamp) and 144 (appearance); true when
// closed with OK, that is when the settings were written.
bool Dialog_TimeStampSettings(HWND hParent);
bool Dialog_SignatureAppearance(HWND hParent);
// Template 149 with signer information asked (signInfo not null), else 150. False when the user
// cancelled or could not be shown, and then nothing is handed out. The outputs are the caller's:
// image (delete[]), PIN (wipe, free()), certificate handle (CleanupCertHandle, delete), texts
// (FreeSignInfoTexts).
bool Dialog_SignDocument_Seal(HWND hParent, DWORD hModule, const WCHAR* cspNameList,
                              const WCHAR* moduleName, CertHandle** cert, SignInfoTexts* signInfo,
                              BYTE** image, DWORD* imageLength, char** pin);

// The signer-information controls of 149: filled from and read to the "SignInfo" settings.
void LoadSignerInfo(HWND hDlg);
void SaveSignerInfo(HWND hDlg, SignInfoTexts* texts);

// The warning box of an error code; MessageBox's result, 0 for the two cancel codes (nothing
// shown).
int ShowErrorMessageBox(ErrorCode code, HWND hParent);
// The text ShowErrorMessageBox shows for the code (at most 511 characters).
void FormatErrorMessage(ErrorCode code, WCHAR (&text)[512]);

// Removes a control from a dialog and closes the gap: the controls wholly inside it are hidden,
// those containing it shortened, those below it moved up and the dialog shrunk by the distance
// from the bottom of the control above (idAbove, or the previous child) to its bottom.
void RemoveDialogItem(HWND hDlg, int id, int idAbove);
