/*
 * Carries out the control's signing work on the ControlSigning it is given: makes the signer,
 * signs a bare hash or the shown document, and takes signatures out again. The signer methods
 * store a PKCS7Signer through c->signer and the later calls borrow it; the seal-from-key signing
 * methods use the signer that comes with the seal instead. Document signing runs its guards,
 * settles a place (queued position, rectangle, blank field or cross-page pieces) and hands it to
 * pdfsign, after which AfterSigning brings the window up to date. The default removal handler
 * first has the removal authorised, then cuts the signature, reloads and fires the event.
 */
#include "pdf/control/SigningMethods.h"

#include "pdf/control/HandwritingMethods.h"
#include "pdf/control/PlacingMethods.h"
#include "pdf/control/PluginEvents.h"
#include "pdf/engine/PdfEngine.h"
#include "pdf/engine/PdfSigInfo.h"
#include "pdf/engine/SigPos.h"
#include "pdf/signing/CertUtils.h"
#include "pdf/signing/CrossPageSeal.h"
#include "pdf/signing/HashSigning.h"
#include "pdf/signing/PKCS7Signer.h"
#include "pdf/signing/PluginCallbackTable.h"
#include "pdf/signing/SealImage.h"
#include "pdf/signing/SealModule.h"
#include "pdf/signing/SignPdf.h"
#include "pdf/signing/SignatureRemoval.h"
#include "pdf/signing/SigningDialogs.h"
#include "pdf/signing/WindowInfo.h"
#include "pdf/viewer/ExtendWindow.h"
#include "pdf/viewer/WindowLife.h"
#include "platform/core/LastError.h"
#include "platform/core/StringConv.h"
#include "platform/crypt/WinCrypt.h"
#include "sdk/access/CertificateQuery.h"
#include "sdk/access/PKCS11Kernel.h"
#include "sdk/access/ui/CertHandle.h"
#include "sdk/codec/Base64Utility.h"
#include "sdk/codec/SMFileCertOperations.h"
#include "sdk/codec/TraceHelper.h"
#include "sdk/codec/sm/SM2.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

// Bytes in one half of a raw SM2 signature: r fills the first 32 and s the next 32. The signed
// value is 32 bytes long too, and VerifiesWith checks both sizes against this constant.
constexpr int kSM2HalfSize = 32;

// Traces the failing step and returns the code it was given, so a caller can write the trace and
// the return as one statement. The code itself is not mapped here.
ErrorCode Fail(LPCWSTR lpwszMethod, ErrorCode nCode, LPCWSTR lpwszStep, LPCWSTR lpwszReason)
{
    TRACE_FAIL_W(lpwszMethod, lpwszStep, lpwszReason, nCode);
    return nCode;
}

// A null pointer becomes an empty string, because constructing a std::u16string from null is
// undefined.
std::u16string Wide(LPCWSTR s)
{
    return s != nullptr ? std::u16string(s) : std::u16string();
}

bool Empty(LPCWSTR s)
{
    return s == nullptr || *s == 0;
}

// Compares without regard to case for the letters a to z only; other characters must match
// exactly. A null first text matches nothing, so callers need no check of their own. When either
// text ends the loop stops, and the last comparison holds only if both ended: "sm2" equals "SM2",
// while "SM" against "SM2" compares 0 with '2' and fails.
bool SameText(LPCWSTR a, const char16_t* b)
{
    if (a == nullptr) return false;
    for (; *a != 0 && *b != 0; ++a, ++b) {
        char16_t x = *a >= u'a' && *a <= u'z' ? static_cast<char16_t>(*a - 32) : *a;
        char16_t y = *b >= u'a' && *b <= u'z' ? static_cast<char16_t>(*b - 32) : *b;
        if (x != y) return false;
    }
    return *a == *b;
}

// Base64 text of the page, decoded.
ErrorCode DecodeBase64(LPCWSTR lpwszMethod, LPCWSTR lpwszText, std::vector<BYTE>* bytes)
{
    // Null text is decoded as an empty string; methods that require text refuse it before they
    // come here.
    const std::string text = Utf16ToUtf8String(Wide(lpwszText));
    unsigned char* data = nullptr;
    int size = 0;
    ErrorCode nCode =
        Base64Utility::Base64DecodeEx(&data, &size, text.c_str(), static_cast<int>(text.size()));
    if (nCode != VELM_OK) return Fail(lpwszMethod, nCode, u"Base64DecodeEx", u"FAILED(hResult)");
    bytes->assign(data, data + size);
    // The decoder's buffer may hold a private key, as SetSignCert decodes its certificate through
    // here, so it is wiped before it is freed. The caller owns the remaining copy in bytes and has
    // to wipe that one itself when it matters.
    OPENSSL_cleanse(data, static_cast<size_t>(size));
    delete[] data;
    return VELM_OK;
}

// Encodes into a temporary wide text and copies that into a BSTR, which the caller then owns and
// frees with SysFreeString. When the encoding fails *pstrText is left untouched, so callers set it
// to null beforehand.
ErrorCode EncodeBase64(LPCWSTR lpwszMethod, const BYTE* data, size_t size, BSTR* pstrText)
{
    LPWSTR text = nullptr;
    ErrorCode nCode = EncodeBase64Wide(data, static_cast<DWORD>(size), &text);
    if (nCode != VELM_OK) return Fail(lpwszMethod, nCode, u"Base64EncodeEx", u"FAILED(hResult)");
    *pstrText = SysAllocString(text);
    delete[] text;
    return *pstrText != nullptr ? VELM_OK
                                : Fail(lpwszMethod, E_OUTOFMEMORY, u"UTF8ToUTF16", u"!bstr");
}

// Deletes the current signer and leaves null behind, so a step that fails afterwards leaves the
// control with no signer rather than with a dangling pointer. Deleting null does nothing, so the
// first call needs no check.
void DestroySigner(ControlSigning* c)
{
    delete *c->signer;
    *c->signer = nullptr;
}

// A CertHandle takes two steps to give up: CleanupCertHandle lets go of what it holds, then delete
// frees the struct itself. With delete alone the contents would stay behind.
struct HandleDeleter {
    void operator()(CertHandle* h) const
    {
        CleanupCertHandle(h);
        delete h;
    }
};
using HandlePtr = std::unique_ptr<CertHandle, HandleDeleter>;

// The seal dialog over the one key the control's modules see, its signer made with the control's
// settings.
ErrorCode SealFromKey(LPCWSTR lpwszMethod, ControlSigning* c, LPCWSTR lpwszSealName, bool withInfo,
                      pdfsign::KeySeal* seal)
{
    // ReadSealFromKey reports which of its own calls failed and on what condition through step,
    // and the trace names that inner call instead of the whole function.
    pdfsign::KeySealStep step;
    ErrorCode nCode = pdfsign::ReadSealFromKey(c->hwndControl, c->p11Module, c->sm2CspList,
                                               lpwszSealName, withInfo, c->hashNid, c->subFilter,
                                               c->compatible2GKey, seal, &step);
    if (nCode != VELM_OK) return Fail(lpwszMethod, nCode, step.call, step.condition);
    return VELM_OK;
}

} // namespace

// --- Signers ------------------------------------------------------------------------------------

ErrorCode SelectSignCert(ControlSigning* c, LPCWSTR lpwszSubject, LPCWSTR lpwszIssuer,
                         LPCWSTR lpwszCertSN, LPCWSTR lpwszAlgorithm)
{
    static constexpr WCHAR kMethod[] = u"CAxPDFViewer::SelectSignCert";
    TraceHelper th(kMethod);
    // The old signer goes before the selection runs, so a cancelled or failed choice leaves the
    // control without one. Later signing calls then fail with CONTROL_E_NO_SIGNER and do not sign
    // with the previous certificate.
    DestroySigner(c);
    CertHandle* chosen = nullptr;
    // The seven arguments, starting with a window handle, select the other overload of this name;
    // this is not a recursion.
    ErrorCode nCode = SelectSignCert(c->hwndControl, lpwszSubject, lpwszIssuer, lpwszCertSN,
                                     lpwszAlgorithm, c->sm2CspList, &chosen);
    if (nCode != VELM_OK) return Fail(kMethod, nCode, u"::SelectSignCert", u"FAILED(hResult)");
    *c->signer =
        new (std::nothrow) LocalPKCS7Signer(&chosen, c->hashNid, c->subFilter, c->compatible2GKey);
    // Whatever chosen holds after the signer's construction is released here. That also covers a
    // failed allocation, in which case the constructor did not run and the handle is still this
    // function's.
    HandleDeleter()(chosen);
    if (*c->signer == nullptr)
        return Fail(kMethod, E_OUTOFMEMORY, u"new LocalPKCS7Signer()", u"!m_pSigner");
    return VELM_OK;
}

// Makes a local signer from a Base64 text holding a certificate with its private key. The content
// decides the format: a PFX blob goes to the PFX reader, and anything else is tried as an SM2 soft
// certificate with the same password. As in SelectSignCert, the earlier signer is gone even if
// this fails.
ErrorCode SetSignCert(ControlSigning* c, LPCWSTR lpwszBase64PrivCert, LPCWSTR lpwszPassword)
{
    static constexpr WCHAR kMethod[] = u"CAxPDFViewer::SetSignCert";
    TraceHelper th(kMethod);
    DestroySigner(c);
    if (Empty(lpwszBase64PrivCert))
        return Fail(kMethod, E_INVALIDARG, u"Check parameter(strBase64PrivCert).",
                    u"!strBase64PrivCert || 0 == wcslen(strBase64PrivCert)");
    std::vector<BYTE> bytes;
    ErrorCode nCode = DecodeBase64(kMethod, lpwszBase64PrivCert, &bytes);
    if (nCode != VELM_OK) return nCode;
    HandlePtr handle(new (std::nothrow) CertHandle);
    if (!handle) return Fail(kMethod, E_OUTOFMEMORY, u"New pointer", u"!phSelectedCert");
    // The blob only points into bytes, so bytes must neither change nor go away until both readers
    // are done.
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(bytes.size()), bytes.data()};
    if (PFXIsPFXBlob(&blob)) {
        PCCERT_CONTEXT pCert = nullptr;
        nCode = CreateCertContextFromPFX(&blob, lpwszPassword, &pCert);
        if (nCode == VELM_OK) AssignToCertHandle(handle.get(), pCert);
        // The local reference is given up on success and on failure alike; from here on only the
        // handle is carried further. The SM2 branch does the same with its soft certificate.
        if (pCert != nullptr) CertFreeCertificateContext(pCert);
        if (nCode != VELM_OK) Fail(kMethod, nCode, u"CreateCertContextFromPFX", u"FAILED(hResult)");
    } else {
        SM2SoftCert* pSoftCert = nullptr;
        nCode = CreateSM2SoftCertFromSM2(&blob, lpwszPassword, &pSoftCert);
        if (nCode == VELM_OK) AssignToCertHandle(handle.get(), pSoftCert);
        DeleteSM2SoftCert(&pSoftCert);
        if (nCode != VELM_OK) Fail(kMethod, nCode, u"CreateSM2SoftCertFromSM2", u"FAILED(hResult)");
    }
    // Both branches meet here before the error return, so the decoded private key is wiped whether
    // or not it could be read.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (nCode != VELM_OK) return nCode;
    // The signer's constructor takes the address of a raw pointer, so the unique_ptr has to let go
    // first; raw is then disposed of just below, as in SelectSignCert.
    CertHandle* raw = handle.release();
    *c->signer =
        new (std::nothrow) LocalPKCS7Signer(&raw, c->hashNid, c->subFilter, c->compatible2GKey);
    HandleDeleter()(raw);
    if (*c->signer == nullptr)
        return Fail(kMethod, E_OUTOFMEMORY, u"new LocalPKCS7Signer()", u"!m_pSigner");
    return VELM_OK;
}

// Makes a signer that has its signatures made outside, through the host object. The algorithm must
// be RSA or SM2 in any letter case. A certificate is looked at only for SM2 and is optional even
// there; for RSA the argument is ignored and the signer gets a null certificate.
ErrorCode SetUseExternalSigner(ControlSigning* c, LPCWSTR lpwszSignAlg, LPCWSTR lpwszBase64Cert,
                               LPCWSTR lpwszUserParam)
{
    static constexpr WCHAR kMethod[] = u"CAxPDFViewer::SetUseExternalSigner";
    TraceHelper th(kMethod);
    DestroySigner(c);
    const bool bSM2 = SameText(lpwszSignAlg, u"SM2");
    if (!bSM2 && !SameText(lpwszSignAlg, u"RSA"))
        return Fail(kMethod, E_INVALIDARG, u"Check parameter(strSignAlg).",
                    u"!strSignAlg || (0 != _wcsicmp(strSignAlg, L\"RSA\") && 0 != "
                    u"_wcsicmp(strSignAlg, L\"SM2\"))");
    PCCERT_CONTEXT pCert = nullptr;
    if (bSM2 && !Empty(lpwszBase64Cert)) {
        std::vector<BYTE> der;
        ErrorCode nCode = DecodeBase64(kMethod, lpwszBase64Cert, &der);
        if (nCode != VELM_OK) return nCode;
        pCert = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                             static_cast<DWORD>(der.size()));
        // GetLastError is read straight after the failing call, before anything else can overwrite
        // it.
        if (pCert == nullptr)
            return Fail(kMethod, ConvertFailureLastError(GetLastError()),
                        u"CertCreateCertificateContext", u"NULL == pstCertContext");
        FILETIME now{};
        GetSystemTimeAsFileTime(&now);
        // A certificate is accepted only if it is within its validity period now and its key usage
        // covers digital signatures. Any failure of the time check is reported as
        // CONTROL_E_CERT_TIME_INVALID, while the key usage check passes on its own code. Both
        // exits free the context first.
        if (CheckCertTimeValidity(&now, pCert) != VELM_OK) {
            CertFreeCertificateContext(pCert);
            return Fail(kMethod, CONTROL_E_CERT_TIME_INVALID, u"CheckCertTimeValidity",
                        u"FAILED(hResult)");
        }
        nCode = CheckCertKeyUsage(CERT_DIGITAL_SIGNATURE_KEY_USAGE, pCert);
        if (nCode != VELM_OK) {
            CertFreeCertificateContext(pCert);
            return Fail(kMethod, nCode, u"CheckCertKeyUsage", u"FAILED(hResult)");
        }
    }
    *c->signer = new (std::nothrow) ExternalPKCS7Signer(
        c->host, bSM2 ? TRUE : FALSE, c->hashNid, c->subFilter, c->compatible2GKey, &pCert,
        Empty(lpwszUserParam) ? nullptr : lpwszUserParam);
    // The constructor received the address of pCert, so this frees only what is still there
    // afterwards; a null pointer, as for RSA, is skipped.
    if (pCert != nullptr) CertFreeCertificateContext(pCert);
    if (*c->signer == nullptr)
        return Fail(kMethod, E_OUTOFMEMORY, u"new ExternalPKCS7Signer()", u"!m_pSigner");
    return VELM_OK;
}

// Reads the seal image from the key as Base64 text and makes the signer that came with it the
// control's signer, so the certificate is selected by the same call.
ErrorCode ReadKeyImage(ControlSigning* c, LPCWSTR lpwszSealName, BSTR* pstrImage)
{
    static constexpr WCHAR kMethod[] = u"CAxPDFViewer::ReadKeyImage";
    TraceHelper th(kMethod);
    if (pstrImage != nullptr) *pstrImage = nullptr;
    pdfsign::KeySeal seal;
    // The false asks for the seal without the extra information that the signing methods request
    // with true.
    ErrorCode nCode = SealFromKey(kMethod, c, lpwszSealName, false, &seal);
    if (nCode != VELM_OK) return nCode;
    BSTR text = nullptr;
    nCode = EncodeBase64(kMethod, seal.image.data(), seal.image.size(), &text);
    if (nCode != VELM_OK) return nCode;
    // The control's signer is replaced only once the image has been read and encoded. A failure
    // before this point keeps the previous signer, unlike in SelectSignCert and SetSignCert, which
    // drop it first.
    DestroySigner(c);
    *c->signer = seal.signer.release();
    // A caller may pass null for the image when it wants just the signer; the text is then freed
    // here because nobody else owns it.
    if (pstrImage != nullptr)
        *pstrImage = text;
    else
        SysFreeString(text);
    return VELM_OK;
}

ErrorCode GetSignCertInfo(ControlSigning* c, LPCWSTR lpwszType, BSTR* pstrInfo)
{
    static constexpr WCHAR kMethod[] = u"CAxPDFViewer::GetSignCertInfo";
    TraceHelper th(kMethod);
    // Without a place for the result there is nothing to report into, so this returns before any
    // trace; the result is then set to null so that later failures hand back no stale pointer.
    if (pstrInfo == nullptr) return E_POINTER;
    *pstrInfo = nullptr;
    if (Empty(lpwszType))
        return Fail(kMethod, E_INVALIDARG, u"Check parameter(strType).",
                    u"!strType || 0 == wcslen(strType)");
    if (*c->signer == nullptr)
        return Fail(kMethod, CONTROL_E_NO_SIGNER, u"Check is signer ready.", u"!m_pSigner");
    // A signer that yields no certificate gets the same code as a missing signer, so the caller
    // has one case to handle for both. The context is borrowed from the signer and is not freed
    // here.
    PCCERT_CONTEXT pCert = (*c->signer)->GetSignerCert();
    if (pCert == nullptr)
        return Fail(kMethod, CONTROL_E_NO_SIGNER, u"GetSignerCert()", u"NULL == pstSignCert");
    LPWSTR info = nullptr;
    ErrorCode nCode = GetCertInfo(pCert, lpwszType, &info);
    if (nCode != VELM_OK) return Fail(kMethod, nCode, u"GetCertInfo", u"FAILED(hResult)");
    *pstrInfo = SysAllocString(info);
    delete[] info;
    return *pstrInfo != nullptr ? VELM_OK : E_OUTOFMEMORY;
}

// Signs a hash the page has already computed and returns the PKCS#7 as Base64. The document and
// the queue are not involved; only the signer and, for SM2, c->subFilter are used. The algorithm
// names choose both the hash NID and the signature code that LocalSignHashPKCS7 receives.
ErrorCode SignHashPKCS7(ControlSigning* c, LPCWSTR lpwszSignAlg, LPCWSTR lpwszHashAlg,
                        LPCWSTR lpwszBase64Hash, BOOL bAttached, BSTR* pstrSignature)
{
    static constexpr WCHAR kMethod[] = u"CAxPDFViewer::SignHashPKCS7";
    TraceHelper th(kMethod);
    if (pstrSignature == nullptr) return E_POINTER;
    *pstrSignature = nullptr;
    if (*c->signer == nullptr)
        return Fail(kMethod, CONTROL_E_NO_SIGNER, u"Check is signer ready.", u"!m_pSigner");
    // The comparison is for the exact type: an external signer is refused, and so would be a class
    // derived from LocalPKCS7Signer. The null check above must come first, since typeid of a
    // dereferenced null pointer throws.
    if (typeid(**c->signer) != typeid(LocalPKCS7Signer))
        return Fail(kMethod, CONTROL_E_NO_SIGNER, u"Check is LocalPKCS7Signer.",
                    u"typeid(*m_pSigner) != typeid(LocalPKCS7Signer)");
    if (lpwszSignAlg == nullptr || lpwszHashAlg == nullptr || lpwszBase64Hash == nullptr)
        return Fail(kMethod, E_INVALIDARG, u"Check parameters.",
                    u"!strSignAlg || !strHashAlg || !strBase64Hash");
    int nid = 0;
    int code = 0;
    if (SameText(lpwszSignAlg, u"RSA")) {
        // For RSA the attached flag alone picks the code, whatever the hash: attached gives
        // SUBFILTER_PKCS7_SHA1 even when the hash is SHA256.
        code = bAttached ? SUBFILTER_PKCS7_SHA1 : SUBFILTER_PKCS7_DETACHED;
        static const struct {
            const char16_t* name;
            int nid;
        } kHashes[] = {{u"MD5", HASH_NID_MD5},
                       {u"SHA1", HASH_NID_SHA1},
                       {u"SHA256", HASH_NID_SHA256},
                       {u"SHA384", HASH_NID_SHA384},
                       {u"SHA512", HASH_NID_SHA512}};
        for (const auto& h : kHashes)
            if (SameText(lpwszHashAlg, h.name)) nid = h.nid;
        // nid is still 0 when no name in the table matched. A new hash needs a row above, and its
        // NID must not be 0.
        if (nid == 0) return Fail(kMethod, E_INVALIDARG, u"Check parameter(strHashAlg).", u"TRUE");
    } else if (SameText(lpwszSignAlg, u"SM2")) {
        // SM2 is paired with SM3 and with no other hash, so "SM2" with "SHA256" is an invalid
        // argument even though the RSA branch knows that name.
        if (!SameText(lpwszHashAlg, u"SM3"))
            return Fail(kMethod, E_INVALIDARG, u"Check strHashAlg is SM3.",
                        u"0 != _wcsicmp(strHashAlg, L\"SM3\")");
        nid = HASH_NID_SM3;
        // Two choices give four codes: subFilter 1 takes the policy-1 pair and any other value the
        // plain pair, and bAttached then picks within the pair.
        code = c->subFilter == 1
                   ? (bAttached ? SUBFILTER_SM2_POLICY1_ATTACHED : SUBFILTER_SM2_POLICY1_DETACHED)
                   : (bAttached ? SUBFILTER_SM2_ATTACHED : SUBFILTER_SM2_DETACHED);
    } else {
        return Fail(kMethod, E_INVALIDARG, u"Check parameter(strSignAlg).", u"TRUE");
    }
    std::vector<BYTE> hash;
    ErrorCode nCode = DecodeBase64(kMethod, lpwszBase64Hash, &hash);
    if (nCode != VELM_OK) return nCode;
    BYTE* pkcs7 = nullptr;
    int size = 0;
    // The decoded hash goes on with whatever length it has; its size is not compared with nid at
    // this level.
    nCode = LocalSignHashPKCS7(nid, hash.data(), static_cast<int>(hash.size()), code,
                               (*c->signer)->GetCallbackParam(), &pkcs7, &size);
    if (nCode != VELM_OK) return Fail(kMethod, nCode, u"LocalSignHashPKCS7()", u"FAILED");
    nCode = EncodeBase64(kMethod, pkcs7, static_cast<size_t>(size), pstrSignature);
    delete[] pkcs7;
    return nCode;
}

// --- Removal ------------------------------------------------------------------------------------

namespace {

// Checks the window before its document, as the second is reached through the first. On false
// *pnCode holds the code to return; on true it is left as it was. A caller that gets true may use
// c->win->dm.
bool WindowGuards(LPCWSTR lpwszMethod, const ControlSigning* c, ErrorCode* pnCode)
{
    if (c->win == nullptr) {
        *pnCode =
            Fail(lpwszMethod, CONTROL_E_WINDOW_NOT_READY, u"Check is window ready.", u"!m_win");
        return false;
    }
    if (c->win->dm == nullptr) {
        *pnCode = Fail(lpwszMethod, CONTROL_E_NO_DOCUMENT, u"Check is file loaded.",
                       u"!m_win->IsDocLoaded()");
        return false;
    }
    return true;
}

// The window shows the file as it is now on disk, and so does its mirror.
void ShowFileAgain(WindowInfo* win, bool mirror)
{
    if (win == nullptr) return;
    // The reload goes through a replaceable pointer, and with none set this step is skipped. It
    // comes before the mirror is drawn so that the mirror copies the new content.
    if (gReloadDocument != nullptr) gReloadDocument(win, false);
    // win->dm is tested after the reload, which may have changed it; without a document there is
    // no view port to copy from.
    if (mirror && win->hwndExtend != nullptr && win->dm != nullptr)
        DuplicateToExtendWindow(win->hwndExtend, win->hwndCanvas, win->dm->viewPort);
}

// Shared body of the two removal methods; last chooses between them. The window is reloaded only
// after success, so after a failure it keeps showing what it had.
ErrorCode RemoveSignatures(LPCWSTR lpwszMethod, LPCWSTR lpwszStep, ControlSigning* c, bool last)
{
    TraceHelper th(lpwszMethod);
    ErrorCode nCode = VELM_OK;
    if (!WindowGuards(lpwszMethod, c, &nCode)) return nCode;
    PdfEngineImpl* engine = pdfsign::WindowPdfEngine(c->win);
    if (engine == nullptr) return Fail(lpwszMethod, CONTROL_E_NO_DOCUMENT, lpwszStep, u"!engine");
    // These calls pass an engine, which selects the overloads that work on the document, not the
    // ones below that take a ControlSigning and lead back here.
    nCode = last ? RemoveLastSignature(engine) : RemoveAllSignatures(engine, nullptr);
    if (nCode != VELM_OK) return Fail(lpwszMethod, nCode, lpwszStep, u"FAILED(hResult)");
    ShowFileAgain(c->win, true);
    return VELM_OK;
}

} // namespace

ErrorCode RemoveLastSignature(ControlSigning* c)
{
    return RemoveSignatures(u"CAxPDFViewer::RemoveLastSignature", u"RemoveLastSignature()", c,
                            true);
}

ErrorCode RemoveAllSignatures(ControlSigning* c)
{
    return RemoveSignatures(u"CAxPDFViewer::RemoveAllSignatures", u"RemoveAllSignatures()", c,
                            false);
}

namespace {

// Frees the certificate context at the end of the scope, so the handler below can leave at several
// points without cleaning up by hand.
struct CertContextPtr {
    PCCERT_CONTEXT p = nullptr;
    ~CertContextPtr()
    {
        if (p != nullptr) CertFreeCertificateContext(p);
    }
};

// Owns a text from GetCertInfo, which is released with delete[]; it stays null until the text is
// filled in.
struct WideText {
    LPWSTR p = nullptr;
    ~WideText() { delete[] p; }
};

// The number of bytes of the test block signed as a digest of that NID.
int TestDigestSize(int nid)
{
    // Sizes in bytes: MD5 16, SHA1 20, SHA384 48, SHA512 64. The default of 32 serves SHA256 and
    // SM3. No result may exceed the 64-byte block in ProveSignerKey, which is read up to this
    // length.
    switch (nid) {
    case HASH_NID_MD5: return 16;
    case HASH_NID_SHA1: return 20;
    case HASH_NID_SHA384: return 48;
    case HASH_NID_SHA512: return 64;
    default: return 32;
    }
}

// Compares the public keys and nothing else, so a renewed certificate over the same key pair
// counts as the same signer. A certificate that cannot be parsed makes the answer false. d2i_X509
// moves the pointer it is given, which is why it works on the copies pa and pb.
bool SameKey(PCCERT_CONTEXT a, PCCERT_CONTEXT b)
{
    const unsigned char* pa = a->pbCertEncoded;
    const unsigned char* pb = b->pbCertEncoded;
    X509* xa = d2i_X509(nullptr, &pa, a->cbCertEncoded);
    X509* xb = d2i_X509(nullptr, &pb, b->cbCertEncoded);
    // EVP_PKEY_eq also returns negative values, for example for different key types, so only an
    // exact 1 is taken as equal.
    bool same = xa != nullptr && xb != nullptr &&
                EVP_PKEY_eq(X509_get0_pubkey(xa), X509_get0_pubkey(xb)) == 1;
    X509_free(xa);
    X509_free(xb);
    return same;
}

// Whether the raw signature (RSA PKCS#1 over the digest, or SM2 r || s over the value) verifies
// with the certificate's public key.
bool VerifiesWith(PCCERT_CONTEXT cert, bool sm2, int nid, const BYTE* digest, int size,
                  const BYTE* signature, int signatureSize)
{
    if (sm2) {
        SM2PublicKeyXY xy;
        // The lengths are tested before the signature is split: 64 bytes are needed for r at
        // offset 0 and s at offset 32, and 32 bytes for the value. The certificate must also yield
        // an SM2 public key; the first failing test ends the chain.
        return signatureSize == 2 * kSM2HalfSize && size == kSM2HalfSize &&
               xy.Read(cert->pbCertEncoded, static_cast<int>(cert->cbCertEncoded)) == VELM_OK &&
               _SM2_verify_ex(signature, signature + kSM2HalfSize, xy.x.get(), xy.y.get(),
                              digest) == 1;
    }
    const unsigned char* p = cert->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &p, cert->cbCertEncoded);
    EVP_PKEY_CTX* ctx = x != nullptr ? EVP_PKEY_CTX_new(X509_get0_pubkey(x), nullptr) : nullptr;
    const EVP_MD* md = EVP_get_digestbynid(nid);
    // Each OpenSSL step has to return exactly 1, because 0 and negative results both mean failure.
    // Setting the digest makes the check cover the digest's identifier inside the PKCS#1 padding,
    // so a signature made for another hash does not pass.
    bool ok = ctx != nullptr && md != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_CTX_set_signature_md(ctx, md) == 1 &&
              EVP_PKEY_verify(ctx, signature, static_cast<size_t>(signatureSize), digest,
                              static_cast<size_t>(size)) == 1;
    // Both free functions accept null, so a certificate that did not parse takes the same way out.
    EVP_PKEY_CTX_free(ctx);
    X509_free(x);
    return ok;
}

// The user shows they hold the signer's key: a certificate chosen under the signer's names
// whose public key is the signer's, and fresh random bytes signed with it that verify with it.
ErrorCode ProveSignerKey(WindowInfo* win, const zelvane::PdfSigInfo* info, PCCERT_CONTEXT signer,
                         LPCWSTR subject, LPCWSTR issuer, LPCWSTR serial, LPCWSTR algorithm,
                         LPCWSTR cspList)
{
    static constexpr WCHAR kFunction[] = u"PluginDefaultHandler_OnRemoveSignature";
    CertHandle* chosen = nullptr;
    ErrorCode nCode =
        SelectSignCert(win->hwndFrame, subject, issuer, serial, algorithm, cspList, &chosen);
    // The handle takes ownership before the code is looked at, so it is released at every return
    // below.
    HandlePtr handle(chosen);
    if (nCode != VELM_OK)
        return Fail(kFunction, CONTROL_E_NOT_AUTHENTICATED, u"SelectSignCert", u"FAILED");
    PCCERT_CONTEXT pChosen = GetCertContextFromHandle(handle.get());
    // The dialog filters by names and serial number, which are only text; this comparison ties the
    // choice to the key that made the signature.
    if (pChosen == nullptr || !SameKey(pChosen, signer))
        return Fail(kFunction, CONTROL_E_NOT_AUTHENTICATED, u"Check the signer's key",
                    u"other public key");
    const bool sm2 = SameText(algorithm, u"SM2");
    // SM2 values are signed as they are (the detached codes): the test needs no Z value.
    int code = info->subFilter;
    // An attached code is exchanged for the detached one of its family, so the random block is
    // signed directly as the digest. A code that is detached already passes through unchanged.
    if (code == SUBFILTER_PKCS7_SHA1) code = SUBFILTER_PKCS7_DETACHED;
    if (code == SUBFILTER_SM2_ATTACHED) code = SUBFILTER_SM2_DETACHED;
    if (code == SUBFILTER_SM2_POLICY1_ATTACHED) code = SUBFILTER_SM2_POLICY1_DETACHED;
    // For SM2 the NID is fixed to SM3, which gives a 32-byte block; otherwise the signature's own
    // hash is used, for instance SHA1 with 20 bytes.
    const int nid = sm2 ? HASH_NID_SM3 : info->hashNid;
    BYTE block[64];
    // The block has to be new each time, so that a signature recorded earlier proves nothing. If
    // random bytes cannot be had or no signing callback is set, the proof fails and the removal
    // with it.
    if (RAND_bytes(block, sizeof block) != 1 || g_PluginCallbackTable.pfnSignHashPKCS1 == nullptr)
        return Fail(kFunction, CONTROL_E_NOT_AUTHENTICATED, u"SignHashPKCS1", u"no signing");
    const int size = TestDigestSize(nid);
    BYTE* signature = nullptr;
    int signatureSize = 0;
    nCode = g_PluginCallbackTable.pfnSignHashPKCS1(handle.get(), nid, block, size, code, &signature,
                                                   &signatureSize);
    // The code returned by the callback is not enough: the signature has to verify over the same
    // block with the chosen certificate, whose public key was matched to the signer's above.
    bool verified =
        nCode == VELM_OK && VerifiesWith(pChosen, sm2, nid, block, size, signature, signatureSize);
    delete[] signature;
    // Whatever went wrong in the proof, the caller sees CONTROL_E_NOT_AUTHENTICATED; the cause is
    // not told apart by the code.
    if (!verified) return Fail(kFunction, CONTROL_E_NOT_AUTHENTICATED, u"SignHashPKCS1", u"FAILED");
    return VELM_OK;
}

} // namespace

// Handles a request to remove one signature on the page. It reads the signer's certificate and the
// field's name, has the removal authorised by the page's own handler or by a proof of the key,
// checks that the same document is still shown, and only then removes, reloads and fires the
// event. A failure with the window still in place ends in a message box, while a plain refusal by
// the page ends silently.
void PluginDefaultHandler_OnRemoveSignature(WindowInfo* win, PageElement* element)
{
    static constexpr WCHAR kFunction[] = u"PluginDefaultHandler_OnRemoveSignature";
    TraceHelper th(kFunction);
    if (win == nullptr) return;
    // The element's type is tested before the cast; anything other than a signature becomes null
    // and is reported as an invalid parameter below.
    auto* sig = element != nullptr && element->GetType() == PageElementType::Signature
                    ? static_cast<PdfSignature*>(element)
                    : nullptr;
    ErrorCode nCode = VELM_OK;
    CertContextPtr cert;
    WideText subject, issuer, serial, algorithm;
    std::u16string fieldName;
    auto* host = static_cast<PluginEventHost*>(win->hostObject);
    PdfEngineImpl* engine = pdfsign::WindowPdfEngine(win);
    if (sig == nullptr || sig->sigInfo == nullptr || engine == nullptr) {
        nCode = Fail(kFunction, E_INVALIDARG, u"Check parameter", u"(!sig || !sig->sigInfo)");
    } else {
        cert.p = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                              sig->sigInfo->cert, sig->sigInfo->certLength);
        if (cert.p == nullptr)
            nCode = Fail(kFunction, ConvertFailureLastError(GetLastError()),
                         u"CertCreateCertificateContext", u"NULL == pstCert");
    }
    if (nCode == VELM_OK) {
        // The four texts are taken out before anything is removed, because the event at the end
        // still needs them when the element and its certificate bytes are gone.
        GetCertInfo(cert.p, u"SubjectDN", &subject.p);
        GetCertInfo(cert.p, u"IssuerDN", &issuer.p);
        GetCertInfo(cert.p, u"SerialNumber", &serial.p);
        GetCertInfo(cert.p, u"CertAlgorithm", &algorithm.p);
        // The engine's lock is held while its MuPDF context is used, and only for that long: it
        // has to be free again before the page's handler or a dialog runs. The name is copied
        // since the pointer belongs to the document.
        std::lock_guard<LibraryLock> lock(engine->Lock());
        FzGuard(engine->Ctx(), [&] {
            const char* name = pdf_dict_get_text_string(engine->Ctx(), sig->widget, PDF_NAME(T));
            if (name != nullptr) fieldName = Utf8ToUtf16String(name);
        });
    }
    LPCWSTR field = fieldName.empty() ? nullptr : fieldName.c_str();
    bool remove = false;
    if (nCode == VELM_OK) {
        auto preRemove =
            reinterpret_cast<PFN_FireEvent_PreRemoveSignature>(g_PluginCallbackTable.pfnSlot5);
        // With no host the policy counts as 0, so the removal depends on the proof of the key.
        const int policy = host != nullptr ? host->RemoveSignaturePolicy() : 0;
        // Only policy 2 together with a handler in slot 5 lets the page decide. Policy 2 without a
        // handler falls back to the proof and does not allow the removal by default.
        if (policy == 2 && preRemove != nullptr) {
            // It starts as FALSE, so a handler that returns success without answering has refused.
            // In that case nCode stays VELM_OK, nothing is removed and no message appears.
            BOOL authorised = FALSE;
            nCode = preRemove(win->hostObject, subject.p, issuer.p, serial.p, algorithm.p, field,
                              &authorised);
            remove = nCode == VELM_OK && authorised;
        } else {
            nCode = ProveSignerKey(win, sig->sigInfo, cert.p, subject.p, issuer.p, serial.p,
                                   algorithm.p, host != nullptr ? host->SM2CSPList() : nullptr);
            remove = nCode == VELM_OK;
        }
        // A page that took the viewer away meanwhile no longer shows this document: nothing is
        // removed, and there is no window to tell.
        if (host != nullptr && host->ViewerGone()) {
            Fail(kFunction, CONTROL_E_VIEWER_GONE, u"Check is window ready.", u"!m_win");
            return;
        }
        // Nor is it cut when the window shows another document by now (reloaded by the viewer
        // itself): the element belonged to the one that went.
        if (pdfsign::WindowPdfEngine(win) != engine) {
            Fail(kFunction, CONTROL_E_VIEWER_GONE, u"Check is file loaded.", u"engine replaced");
            return;
        }
    }
    if (remove) {
        // sig is used here for the last time: the reload that follows takes the element away.
        nCode = RemoveSignature(engine, sig);
        if (nCode != VELM_OK) {
            Fail(kFunction, nCode, u"RemoveLastSignature", u"FAILED(hResult)");
        } else {
            // The element belongs to the document that goes with the reload.
            ShowFileAgain(win, true);
            auto removed =
                reinterpret_cast<PFN_FireEvent_SignatureRemoved>(g_PluginCallbackTable.pfnSlot6);
            // The event is fired after the reload, so a handler that looks at the document finds
            // the signature gone. It gets the texts copied earlier and is not called when the
            // removal failed.
            if (removed != nullptr)
                removed(win->hostObject, subject.p, issuer.p, serial.p, algorithm.p, field);
        }
    }
    if (nCode != VELM_OK) ShowErrorMessageBox(nCode, win->hwndFrame);
}

// --- Signing the document -----------------------------------------------------------------------

namespace {

// Default way to queue a point. The page's rotation is undone so that the stamp stands upright on
// screen: a page turned by 90 gets (360 - 90) % 360 = 270, and an unturned page gets 360 % 360 =
// 0.
ErrorCode QueuePointAsGiven(ControlSigning* c, LONG nPageNo, float x, float y)
{
    if (c->win == nullptr || c->win->dm == nullptr) return E_INVALIDARG;
    // Upright as the page is shown; kept on the page and, with a click image, previewed.
    const LONG nRotation = (360 - c->win->dm->Rotation()) % 360;
    return ::AddSignaturePosition(c->win, c->positions, c->clickImage, nPageNo, x, y, nRotation, 0,
                                  nullptr);
}

// After every signing: no position stays queued, and the window (and its mirror) shows the file
// as it is now.
struct AfterSigning {
    ControlSigning* c;
    // Runs at every return after the object was made, failures included, so one failed attempt
    // also uses up the queued positions. Being declared before the image and the seal, it is
    // destroyed after them, and the image is let go before the reload replaces the document.
    ~AfterSigning()
    {
        if (c->positions != nullptr) {
            // The positions may hold MuPDF objects, so they are freed under the lock with the
            // engine's context. With no engine left they are still freed, with a null context.
            PdfEngineImpl* engine = pdfsign::WindowPdfEngine(c->win);
            for (SigPos* pos : *c->positions) {
                if (engine != nullptr) {
                    std::lock_guard<LibraryLock> lock(engine->Lock());
                    FreeSigPos(engine->Ctx(), pos);
                } else {
                    FreeSigPos(nullptr, pos);
                }
            }
            // The list holds plain pointers, so it is emptied once they are freed; otherwise the
            // next signing would find them again.
            c->positions->Clear();
        }
        // A viewer the page took away is not shown again: it ends when the method returns.
        if (c->host != nullptr && static_cast<PluginEventHost*>(c->host)->ViewerGone()) return;
        // The text selection refers to the document about to be replaced, so it is dropped before
        // the reload.
        if (c->win != nullptr && c->win->dm != nullptr) DeleteSelectionInfo(c->win, true);
        ShowFileAgain(c->win, true);
    }
};

// c->signer is the address of the control's pointer and is itself expected to be set; what is
// tested is the signer behind it. *pnCode is written only when the answer is false.
bool SignerReady(LPCWSTR lpwszMethod, const ControlSigning* c, ErrorCode* pnCode)
{
    if (*c->signer != nullptr) return true;
    *pnCode = Fail(lpwszMethod, CONTROL_E_NO_SIGNER, u"Check is signer ready.", u"!m_pSigner");
    return false;
}

ErrorCode SignImageAtPositions(LPCWSTR lpwszMethod, ControlSigning* c, fz_image* image,
                               const pdfsign::SignInfoTexts* info, PKCS7Signer* signer)
{
    // The rectangles come from the image's size, so the image has to be loaded by now, and they
    // have to be worked out before SignPDF_ImageAppearance uses the positions.
    ErrorCode nCode = pdfsign::CalculateAllSigPosRect(c->win, c->positions, image);
    if (nCode != VELM_OK) return Fail(lpwszMethod, nCode, u"CalculateAllSigPosRect", u"FAILED");
    nCode = pdfsign::SignPDF_ImageAppearance(c->win, pdfsign::kAppearanceImage, c->positions, image,
                                             c->imageBehindText, c->colorKeyLow, c->colorKeyHigh,
                                             c->opacity, info, signer);
    if (nCode != VELM_OK)
        return Fail(lpwszMethod, nCode, u"SignPDF_ImageAppearance", u"FAILED(hResult)");
    return VELM_OK;
}

// Positions the page queued beforehand win: the given page number and point are used only for an
// empty queue. Either way signing has at least one position when this succeeds.
ErrorCode QueueWhenEmpty(LPCWSTR lpwszMethod, ControlSigning* c, LONG nPageNo, float x, float y)
{
    if (!c->positions->IsEmpty()) return VELM_OK;
    ErrorCode nCode = gQueueSignaturePosition(c, nPageNo, x, y);
    if (nCode != VELM_OK) return Fail(lpwszMethod, nCode, u"AddSignaturePosition", u"FAILED");
    return VELM_OK;
}

} // namespace

// The way a point is queued can be replaced by setting this pointer. QueueWhenEmpty calls it
// without a test, so it must not be set to null.
ErrorCode (*gQueueSignaturePosition)(ControlSigning* c, LONG nPageNo, float x,
                                     float y) = QueuePointAsGiven;

ErrorCode SignFile_Invisible(ControlSigning* c)
{
    static constexpr WCHAR kMethod[] = u"CAxPDFViewer::SignFile_Invisible";
    TraceHelper th(kMethod);
    ErrorCode nCode = VELM_OK;
    // Without a window the method returns before AfterSigning exists, so the queue is left as it
    // was. Once there is a window, even a missing document or signer leads to the clean-up. The
    // other signing methods start the same way.
    if (c->win == nullptr) return Fail(kMethod, CONTROL_E_WINDOW_NOT_READY, u"Check", u"!m_win");
    AfterSigning after{c};
    if (!WindowGuards(kMethod, c, &nCode) || !SignerReady(kMethod, c, &nCode)) return nCode;
    // An invisible signature still needs a page to belong to; it is put on page 1, so no position
    // is asked for.
    nCode = pdfsign::SignPDF_Invisible(c->win, 1, nullptr, *c->signer);
    if (nCode != VELM_OK) return Fail(kMethod, nCode, u"SignPDF_Invisible", u"FAILED(hResult)");
    return VELM_OK;
}

ErrorCode SignFile_Text(ControlSigning* c, LONG nPageNo, float x0, float y0, float x1, float y1,
                        LPCWSTR lpwszText1, LPCWSTR lpwszText2)
{
    static constexpr WCHAR kMethod[] = u"CAxPDFViewer::SignFile_Text";
    TraceHelper th(kMethod);
    ErrorCode nCode = VELM_OK;
    if (c->win == nullptr) return Fail(kMethod, CONTROL_E_WINDOW_NOT_READY, u"Check", u"!m_win");
    AfterSigning after{c};
    if (!WindowGuards(kMethod, c, &nCode)) return nCode;
    // Pages count from 1 to PageCount, both included. The number is checked before the page's size
    // is looked up with it.
    if (nPageNo < 1 || nPageNo > c->win->dm->PageCount())
        return Fail(kMethod, E_INVALIDARG, u"Check is valid page number.",
                    u"!m_win->dm->ValidPageNo(nPageNo)");
    if (!SignerReady(kMethod, c, &nCode)) return nCode;
    if (Empty(lpwszText1))
        return Fail(kMethod, E_INVALIDARG, u"Check parameter(strText1).",
                    u"!strText1 || 0 == wcslen(strText1)");
    const RectD page = c->win->dm->engine->PageMediabox(nPageNo);
    const double width = page.dx, height = page.dy;
    // Points are measured from 0 to the page's width and height. The edges themselves are allowed:
    // on a page 595 wide, 595 passes and 595.5 does not.
    if (x0 < 0 || x0 > width || x1 < 0 || x1 > width || y0 < 0 || y0 > height || y1 < 0 ||
        y1 > height)
        return Fail(kMethod, E_INVALIDARG, u"Check points are inside the page.",
                    u"(x0 < pagerect.x0 || x0 > pagerect.x1 || ...)");
    // The two corners may come in any order: (200, 100) and (50, 160) give the corner (50, 100)
    // with a width of 150 and a height of 60.
    nCode = pdfsign::SignPDF_TextAppearance(
        c->win, nPageNo, std::min(x0, x1), std::min(y0, y1), std::abs(x1 - x0), std::abs(y1 - y0),
        lpwszText1, Empty(lpwszText2) ? nullptr : lpwszText2, nullptr, *c->signer);
    if (nCode != VELM_OK)
        return Fail(kMethod, nCode, u"SignPDF_TextAppearance", u"FAILED(hResult)");
    return VELM_OK;
}

ErrorCode SignFile_Image(ControlSigning* c, LONG nPageNo, float x, float y, LPCWSTR lpwszImage)
{
    static constexpr WCHAR kMethod[] = u"CAxPDFViewer::SignFile_Image";
    TraceHelper th(kMethod);
    ErrorCode nCode = VELM_OK;
    if (c->win == nullptr) return Fail(kMethod, CONTROL_E_WINDOW_NOT_READY, u"Check", u"!m_win");
    AfterSigning after{c};
    if (!WindowGuards(kMethod, c, &nCode) || !SignerReady(kMethod, c, &nCode)) return nCode;
    if (Empty(lpwszImage))
        return Fail(kMethod, E_INVALIDARG, u"Check parameter.(strImage)",
                    u"!strImage || 0 == wcslen(strImage)");
    // The point is queued before the image is decoded; if the image turns out to be bad,
    // AfterSigning takes the point away again.
    if ((nCode = QueueWhenEmpty(kMethod, c, nPageNo, x, y)) != VELM_OK) return nCode;
    std::vector<BYTE> bytes;
    if ((nCode = DecodeBase64(kMethod, lpwszImage, &bytes)) != VELM_OK) return nCode;
    // ScopedSealImage holds the loaded image for the rest of the method, through the signing in
    // the return statement.
    pdfsign::ScopedSealImage image(c->win);
    nCode = pdfsign::LoadImage(c->win, bytes.data(), static_cast<UINT>(bytes.size()), image.Put());
    if (nCode != VELM_OK) return Fail(kMethod, nCode, u"LoadImage", u"FAILED(hResult)");
    return SignImageAtPositions(kMethod, c, image.Get(), nullptr, *c->signer);
}

// Signs with a seal and a signer read from the key for this one call. The control's own signer is
// neither required nor changed, so no SignerReady check appears here.
ErrorCode SignFile_KeyImage(ControlSigning* c, LONG nPageNo, float x, float y,
                            LPCWSTR lpwszSealName)
{
    static constexpr WCHAR kMethod[] = u"CAxPDFViewer::SignFile_KeyImage";
    TraceHelper th(kMethod);
    ErrorCode nCode = VELM_OK;
    if (c->win == nullptr) return Fail(kMethod, CONTROL_E_WINDOW_NOT_READY, u"Check", u"!m_win");
    AfterSigning after{c};
    if (!WindowGuards(kMethod, c, &nCode)) return nCode;
    // A page or point that cannot be queued is reported before the user is asked for the key.
    if ((nCode = QueueWhenEmpty(kMethod, c, nPageNo, x, y)) != VELM_OK) return nCode;
    pdfsign::KeySeal oneShot;
    if ((nCode = SealFromKey(kMethod, c, lpwszSealName, true, &oneShot)) != VELM_OK) return nCode;
    pdfsign::ScopedSealImage image(c->win);
    nCode = pdfsign::LoadImage(c->win, oneShot.image.data(),
                               static_cast<UINT>(oneShot.image.size()), image.Put());
    if (nCode != VELM_OK) return Fail(kMethod, nCode, u"LoadImage", u"FAILED(hResult)");
    // oneShot owns the signer lent to the signing call and the source of the texts, so it must
    // live until that call is over.
    const pdfsign::SignInfoTexts texts = oneShot.Texts();
    return SignImageAtPositions(kMethod, c, image.Get(), &texts, oneShot.signer.get());
}

namespace {

bool FieldNameGiven(LPCWSTR lpwszMethod, LPCWSTR lpwszFieldName, ErrorCode* pnCode)
{
    if (!Empty(lpwszFieldName)) return true;
    *pnCode = Fail(lpwszMethod, E_INVALIDARG, u"Check parameter.(strFieldName)",
                   u"!strFieldName || 0 == wcslen(strFieldName)");
    return false;
}

// The document's blank field of that name (the name as given, case counting).
ErrorCode BlankField(LPCWSTR lpwszMethod, const ControlSigning* c, LPCWSTR lpwszFieldName,
                     pdf_annot** widget)
{
    ErrorCode nCode = pdfsign::FindWidgetByFieldName(c->win, lpwszFieldName, widget);
    if (nCode != VELM_OK) return Fail(lpwszMethod, nCode, u"FindWidgetByFieldName", u"FAILED");
    return VELM_OK;
}

// The checks of the field methods that sign with the control's signer, in their order: the
// document, the signer, the field's name, the method's own text (value, with its step and
// reason), then the blank field itself.
ErrorCode SignerAndFieldReady(LPCWSTR lpwszMethod, const ControlSigning* c, LPCWSTR lpwszFieldName,
                              LPCWSTR lpwszValue, LPCWSTR lpwszStep, LPCWSTR lpwszReason,
                              pdf_annot** widget)
{
    // The checks stop at the first failure, and their order decides which code a call with several
    // mistakes gets: with no document and no name the missing document is reported.
    ErrorCode nCode = VELM_OK;
    if (!WindowGuards(lpwszMethod, c, &nCode) || !SignerReady(lpwszMethod, c, &nCode) ||
        !FieldNameGiven(lpwszMethod, lpwszFieldName, &nCode))
        return nCode;
    if (Empty(lpwszValue)) return Fail(lpwszMethod, E_INVALIDARG, lpwszStep, lpwszReason);
    // The field is looked up last because this needs the document and a usable name; widget is
    // filled only by this step.
    return BlankField(lpwszMethod, c, lpwszFieldName, widget);
}

ErrorCode SignFieldWithImage(LPCWSTR lpwszMethod, ControlSigning* c, pdf_annot* widget,
                             const std::vector<BYTE>& bytes, const pdfsign::SignInfoTexts* info,
                             PKCS7Signer* signer)
{
    // Loads the bytes and stamps them into the one field. The position queue plays no part; the
    // field itself gives the place. info is null when the page supplied the image and filled when
    // it came from the key.
    pdfsign::ScopedSealImage image(c->win);
    ErrorCode nCode =
        pdfsign::LoadImage(c->win, bytes.data(), static_cast<UINT>(bytes.size()), image.Put());
    if (nCode != VELM_OK) return Fail(lpwszMethod, nCode, u"LoadImage", u"FAILED(hResult)");
    nCode = pdfsign::SignWidget_ImageAppearance(c->win, pdfsign::kAppearanceImage, widget,
                                                image.Get(), c->imageBehindText, c->colorKeyLow,
                                                c->colorKeyHigh, c->opacity, info, signer);
    if (nCode != VELM_OK)
        return Fail(lpwszMethod, nCode, u"SignWidget_ImageAppearance", u"FAILED(hResult)");
    return VELM_OK;
}

} // namespace

ErrorCode SignField_Text(ControlSigning* c, LPCWSTR lpwszFieldName, LPCWSTR lpwszText1,
                         LPCWSTR lpwszText2)
{
    static constexpr WCHAR kMethod[] = u"CAxPDFViewer::SignField_Text";
    TraceHelper th(kMethod);
    if (c->win == nullptr) return Fail(kMethod, CONTROL_E_WINDOW_NOT_READY, u"Check", u"!m_win");
    AfterSigning after{c};
    pdf_annot* widget = nullptr;
    // The text is checked together with the field by the shared helper, so a call with an empty
    // text fails before the field is searched.
    ErrorCode nCode =
        SignerAndFieldReady(kMethod, c, lpwszFieldName, lpwszText1, u"Check parameter.(strText1)",
                            u"!strText1 || 0 == wcslen(strText1)", &widget);
    if (nCode != VELM_OK) return nCode;
    // An empty second text is passed as null, so that leaving it out and giving an empty string
    // come to the same thing.
    nCode = pdfsign::SignWidget_TextAppearance(
        c->win, widget, lpwszText1, Empty(lpwszText2) ? nullptr : lpwszText2, nullptr, *c->signer);
    if (nCode != VELM_OK)
        return Fail(kMethod, nCode, u"SignWidget_TextAppearance", u"FAILED(hResult)");
    return VELM_OK;
}

ErrorCode SignField_Image(ControlSigning* c, LPCWSTR lpwszFieldName, LPCWSTR lpwszImage)
{
    static constexpr WCHAR kMethod[] = u"CAxPDFViewer::SignField_Image";
    TraceHelper th(kMethod);
    if (c->win == nullptr) return Fail(kMethod, CONTROL_E_WINDOW_NOT_READY, u"Check", u"!m_win");
    AfterSigning after{c};
    pdf_annot* widget = nullptr;
    ErrorCode nCode =
        SignerAndFieldReady(kMethod, c, lpwszFieldName, lpwszImage, u"Check parameter.(strImage)",
                            u"!strImage || 0 == wcslen(strImage)", &widget);
    if (nCode != VELM_OK) return nCode;
    std::vector<BYTE> bytes;
    if ((nCode = DecodeBase64(kMethod, lpwszImage, &bytes)) != VELM_OK) return nCode;
    // bytes must outlive the call, as the image is loaded from it there. The control's signer is
    // borrowed, not given away.
    return SignFieldWithImage(kMethod, c, widget, bytes, nullptr, *c->signer);
}

ErrorCode SignField_KeyImage(ControlSigning* c, LPCWSTR lpwszFieldName, LPCWSTR lpwszSealName)
{
    static constexpr WCHAR kMethod[] = u"CAxPDFViewer::SignField_KeyImage";
    TraceHelper th(kMethod);
    ErrorCode nCode = VELM_OK;
    if (c->win == nullptr) return Fail(kMethod, CONTROL_E_WINDOW_NOT_READY, u"Check", u"!m_win");
    AfterSigning after{c};
    // There is no signer check, because the key supplies the signer further down.
    if (!WindowGuards(kMethod, c, &nCode) || !FieldNameGiven(kMethod, lpwszFieldName, &nCode))
        return nCode;
    pdf_annot* widget = nullptr;
    // The first look-up is there to refuse an unknown or unfit field before the user has to deal
    // with the dialog; its pointer is not used for signing.
    if ((nCode = BlankField(kMethod, c, lpwszFieldName, &widget)) != VELM_OK) return nCode;
    pdfsign::KeySeal oneShot;
    if ((nCode = SealFromKey(kMethod, c, lpwszSealName, true, &oneShot)) != VELM_OK) return nCode;
    // The page may have been let go while the dialog ran its message loop: the field again.
    if ((nCode = BlankField(kMethod, c, lpwszFieldName, &widget)) != VELM_OK) return nCode;
    const pdfsign::SignInfoTexts texts = oneShot.Texts();
    return SignFieldWithImage(kMethod, c, widget, oneShot.image, &texts, oneShot.signer.get());
}

// Splits one seal over the edges of a range of pages. The seal comes from the page's image with
// the control's signer, or, when no image is given, from the key with the key's signer.
ErrorCode SignCrossPageSeal(ControlSigning* c, LONG nType, LPCWSTR lpwszImage, LONG nFirstPage,
                            LONG nLastPage, float fFirstPiece, float fLastPiece, float fOffset,
                            BOOL bDuplex, LPCWSTR lpwszSealName)
{
    static constexpr WCHAR kMethod[] = u"CAxPDFViewer::SignCrossPageSeal";
    TraceHelper th(kMethod);
    ErrorCode nCode = VELM_OK;
    if (c->win == nullptr) return Fail(kMethod, CONTROL_E_WINDOW_NOT_READY, u"Check", u"!m_win");
    // The pieces are this call's own; the page's queued positions stay as they are.
    ControlSigning mine = *c;
    pdfsign::SigPosList pieces;
    // With null positions AfterSigning skips the queue and only refreshes the window. mine is
    // declared before it, so the copy is still there when the destructor reads it.
    mine.positions = nullptr;
    AfterSigning after{&mine};
    if (!WindowGuards(kMethod, c, &nCode)) return nCode;
    const int count = c->win->dm->PageCount();
    // A last page out of range means the end of the document, and a first page below 1 means the
    // start. With 10 pages, 0 and 0 become 1 to 10, and 3 and 99 become 3 to 10. A first page of
    // 12 is not pulled back: the last page becomes 10 and the range is refused.
    if (nLastPage < 1 || nLastPage > count) nLastPage = count;
    if (nFirstPage < 1) nFirstPage = 1;
    if (nLastPage < nFirstPage)
        return Fail(kMethod, E_INVALIDARG, u"Check is valid page number.",
                    u"nFirstPage > nLastPage");
    if (nFirstPage > count)
        return Fail(kMethod, E_INVALIDARG, u"Check is valid page number.",
                    u"!m_win->dm->ValidPageNo(nFirstPage)");
    // The share of the first piece is a fraction from 0 up to but not including 1; the last piece
    // follows the same rule.
    if (fFirstPiece < 0 || fFirstPiece >= 1)
        return Fail(kMethod, E_INVALIDARG, u"Check parameter(fFirstPiece).",
                    u"fFirstPiece < 0 || fFirstPiece >= 1");
    if (fLastPiece < 0 || fLastPiece >= 1)
        return Fail(kMethod, E_INVALIDARG, u"Check parameter(fLastPiece).",
                    u"fLastPiece < 0 || fLastPiece >= 1");
    pdfsign::KeySeal oneShot;
    PKCS7Signer* signer = nullptr;
    std::vector<BYTE> bytes;
    // An empty image text is not an error here, unlike in SignFile_Image: it selects the key as
    // the source, and only then is lpwszSealName used.
    if (Empty(lpwszImage)) {
        if ((nCode = SealFromKey(kMethod, c, lpwszSealName, true, &oneShot)) != VELM_OK)
            return nCode;
        signer = oneShot.signer.get();
        // The swap moves the image without copying it, so both sources go on through bytes;
        // oneShot keeps the signer and the texts.
        bytes.swap(oneShot.image);
    } else {
        if (!SignerReady(kMethod, c, &nCode)) return nCode;
        signer = *c->signer;
        if ((nCode = DecodeBase64(kMethod, lpwszImage, &bytes)) != VELM_OK) return nCode;
    }
    pdfsign::ScopedSealImage image(c->win);
    nCode = pdfsign::LoadImage(c->win, bytes.data(), static_cast<UINT>(bytes.size()), image.Put());
    if (nCode != VELM_OK) return Fail(kMethod, nCode, u"LoadImage", u"FAILED(hResult)");
    using Calculate = ErrorCode (*)(const WindowInfo*, Vec<SigPos*>*, const fz_image*, int, int,
                                    float, float, float, bool);
    // The four position functions share one signature, so the switch only picks a pointer and the
    // call is written once.
    Calculate calculate = nullptr;
    int kind = 0;
    // The position function and the appearance kind belong together: the first lays out the pieces
    // and the second tells SignPDF_ImageAppearance which layout it is stamping. A new type needs
    // both, and an unknown one is refused.
    switch (nType) {
    case 1:
        calculate = pdfsign::CalculateCrossPageSealPos_Right;
        kind = pdfsign::kAppearanceCrossRight;
        break;
    case 2:
        calculate = pdfsign::CalculateCrossPageSealPos_LeftRight;
        kind = pdfsign::kAppearanceCrossPairs;
        break;
    case 3:
        calculate = pdfsign::CalculateCrossPageSealPos_Left;
        kind = pdfsign::kAppearanceCrossLeft;
        break;
    case 4:
        calculate = pdfsign::CalculateCrossPageSealPos_TopBottom;
        kind = pdfsign::kAppearanceCrossVertical;
        break;
    default: return Fail(kMethod, E_INVALIDARG, u"Invalid parameter nType", u"TRUE");
    }
    nCode = calculate(c->win, &pieces, image.Get(), nFirstPage, nLastPage, fFirstPiece, fLastPiece,
                      fOffset, bDuplex != FALSE);
    if (nCode != VELM_OK) return Fail(kMethod, nCode, u"CalculateCrossPageSealPos", u"FAILED");
    const pdfsign::SignInfoTexts texts = oneShot.Texts();
    // The pieces take the place of the queued positions. The texts are passed only when the seal
    // came from the key, as oneShot is otherwise unfilled.
    nCode = pdfsign::SignPDF_ImageAppearance(c->win, kind, &pieces, image.Get(), c->imageBehindText,
                                             c->colorKeyLow, c->colorKeyHigh, c->opacity,
                                             Empty(lpwszImage) ? &texts : nullptr, signer);
    if (nCode != VELM_OK)
        return Fail(kMethod, nCode, u"SignPDF_ImageAppearance", u"FAILED(hResult)");
    return VELM_OK;
}
