// The control's script methods for signers, hash signing, signing the document and removing
// signatures, as functions over the control's fields that its methods call: each returns the
// method's result code and sets its out-parameter (null first). The control keeps the code as
// its last error.
#pragma once

#include "pdf/base/Vec.h"
#include "platform/oleaut/OleAuto.h"
#include "sdk/codec/ErrorCode.h"

class PKCS7Signer;
class PageElement;
class WindowInfo;
struct SigPos;

inline constexpr ErrorCode CONTROL_E_NO_SIGNER = static_cast<ErrorCode>(0xA0072001);
inline constexpr ErrorCode CONTROL_E_CERT_TIME_INVALID = static_cast<ErrorCode>(0xA0071031);
inline constexpr ErrorCode CONTROL_E_CANCELLED = static_cast<ErrorCode>(0x800704C7);
inline constexpr ErrorCode CONTROL_E_NOT_AUTHENTICATED = static_cast<ErrorCode>(0x800704DC);

// The fields of the control that signing reads and changes.
struct ControlSigning {
    WindowInfo* win = nullptr;      // the viewer window, or null
    HWND hwndControl = nullptr;     // owner of the dialogs
    void* host = nullptr;           // the control's host object, raised by the external signer
    PKCS7Signer** signer = nullptr; // the control's signer, owned by the control
    LPCWSTR sm2CspList = nullptr;
    LPCWSTR p11Module = nullptr; // null: the setting ZELVANE_PKCS11_MODULES, else the built-in list
    int hashNid = 64;
    int subFilter = 0;
    BOOL compatible2GKey = FALSE;
    // The queued positions (records freed with FreeSigPos); emptied by every signing that uses
    // them.
    Vec<SigPos*>* positions = nullptr;
    // The seal image a click placing chose, which queued places show as a preview; or null.
    void* clickImage = nullptr;
    BOOL imageBehindText = FALSE;
    const int* colorKeyLow = nullptr; // red, green, blue, or null
    const int* colorKeyHigh = nullptr;
    float opacity = 0.8f;
};

// Part of the signer set-up: each of these destroys the current signer first.
ErrorCode SelectSignCert(ControlSigning* c, LPCWSTR lpwszSubject, LPCWSTR lpwszIssuer,
                         LPCWSTR lpwszCertSN, LPCWSTR lpwszAlgorithm);
ErrorCode SetSignCert(ControlSigning* c, LPCWSTR lpwszBase64PrivCert, LPCWSTR lpwszPassword);
ErrorCode SetUseExternalSigner(ControlSigning* c, LPCWSTR lpwszSignAlg, LPCWSTR lpwszBase64Cert,
                               LPCWSTR lpwszUserParam);
// The seal dialog over the key's seals: the seal image, and the seal's certificate with the PIN
// (wiped after the next signing) becomes the signer; a cancelled dialog or a failure leaves the
// signer as it was.
ErrorCode ReadKeyImage(ControlSigning* c, LPCWSTR lpwszSealName, BSTR* pstrImage);
ErrorCode GetSignCertInfo(ControlSigning* c, LPCWSTR lpwszType, BSTR* pstrInfo);
ErrorCode SignHashPKCS7(ControlSigning* c, LPCWSTR lpwszSignAlg, LPCWSTR lpwszHashAlg,
                        LPCWSTR lpwszBase64Hash, BOOL bAttached, BSTR* pstrSignature);

// The document file is replaced by its earlier revision, then the window shows it again.
ErrorCode RemoveLastSignature(ControlSigning* c);
ErrorCode RemoveAllSignatures(ControlSigning* c);

// Signing the window's document with the control's signer; the document is reloaded after
// every one of them, and the queued positions are consumed.
ErrorCode SignFile_Invisible(ControlSigning* c);
ErrorCode SignFile_Text(ControlSigning* c, LONG nPageNo, float x0, float y0, float x1, float y1,
                        LPCWSTR lpwszText1, LPCWSTR lpwszText2);
ErrorCode SignFile_Image(ControlSigning* c, LONG nPageNo, float x, float y, LPCWSTR lpwszImage);
// The seal and a one-shot signer from the key (the control's signer stays as it is).
ErrorCode SignFile_KeyImage(ControlSigning* c, LONG nPageNo, float x, float y,
                            LPCWSTR lpwszSealName);
// An existing blank field of the document signed with a text, an image, or a seal from the key.
ErrorCode SignField_Text(ControlSigning* c, LPCWSTR lpwszFieldName, LPCWSTR lpwszText1,
                         LPCWSTR lpwszText2);
ErrorCode SignField_Image(ControlSigning* c, LPCWSTR lpwszFieldName, LPCWSTR lpwszImage);
ErrorCode SignField_KeyImage(ControlSigning* c, LPCWSTR lpwszFieldName, LPCWSTR lpwszSealName);
ErrorCode SignCrossPageSeal(ControlSigning* c, LONG nType, LPCWSTR lpwszImage, LONG nFirstPage,
                            LONG nLastPage, float fFirstPiece, float fLastPiece, float fOffset,
                            BOOL bDuplex, LPCWSTR lpwszSealName);

// Queues a position the way the page's AddSignaturePosition does when a signing method is given
// a place and nothing is queued: the page's centre point clamped to the page, upright in the
// current view. Set by the position methods' owner; the default queues the point as given.
extern ErrorCode (*gQueueSignaturePosition)(ControlSigning* c, LONG nPageNo, float x, float y);

// Slot 12 of the callback table: the viewer's own "Confirm Removal" of a signature.
void PluginDefaultHandler_OnRemoveSignature(WindowInfo* win, PageElement* signature);
