// The control's signer, hash-signing, document-signing and removal methods: the work is done over
// the control's fields by the functions of SigningMethods; each method keeps its result as the
// control's last error.
#include "pdf/control/AxPDFViewerCtl.h"
#include "pdf/control/MethodCall.h"
#include "pdf/control/SigningMethods.h"
#include "pdf/engine/SigPos.h"

// Turns the control's COM calls into calls of free functions: a busy check where the method has
// one, a new ControlSigning built from the control's fields, then the work, whose code goes
// through Kept. SigningFields copies the plain settings but passes the signer and the queued
// positions by address, so the free functions replace the control's own signer and empty its own
// queue. The bundle serves a single call, so a setting changed between two calls is seen by the
// second. Where Exclusive is taken it comes before SigningFields, and a refused call changes
// nothing but the last error.
ControlSigning CAxPDFViewer::SigningFields()
{
    ControlSigning c;
    c.win = m_win;
    c.hwndControl = Window();
    c.host = HostObject();
    c.signer = &m_pSigner;
    c.sm2CspList = m_strSM2CSPList;
    c.p11Module = m_strP11Module;
    c.hashNid = m_nHashNID;
    c.subFilter = m_nSubFilter;
    c.compatible2GKey = m_bCompatible2GKey;
    c.positions = &m_vecSigPos;
    c.clickImage = m_pClickImage;
    c.imageBehindText = m_bImageBehindText;
    c.colorKeyLow = reinterpret_cast<const int*>(m_pColorKeyLow);
    c.colorKeyHigh = reinterpret_cast<const int*>(m_pColorKeyHigh);
    c.opacity = m_fImageOpacity;
    return c;
}

// Stores the code and hands it back unchanged, so that a method can end in one return statement
// and the page reads the same code from the call and from the last error. Success is stored too
// and replaces an earlier failure.
HRESULT CAxPDFViewer::Kept(ErrorCode nCode)
{
    SetLastError(nCode);
    return nCode;
}

HRESULT CAxPDFViewer::SelectSignCert(BSTR strSubjectFilter, BSTR strIssuerFilter, BSTR strCertSN,
                                     BSTR strAlgorithm)
{
    Exclusive run(this, u"CAxPDFViewer::SelectSignCert");
    // The refusal goes through Kept like any other result. The guard lives until the method
    // returns, so it covers the whole of the work, including a dialog that runs its own message
    // loop.
    if (!run) return Kept(CONTROL_E_BUSY);
    ControlSigning c = SigningFields();
    // The leading :: is needed: inside the class the plain name finds the member itself, which
    // hides the free function. The other methods here call theirs the same way.
    return Kept(::SelectSignCert(&c, strSubjectFilter, strIssuerFilter, strCertSN, strAlgorithm));
}

HRESULT CAxPDFViewer::SetSignCert(BSTR strBase64PrivCert, BSTR strPassword)
{
    Exclusive run(this, u"CAxPDFViewer::SetSignCert");
    if (!run) return Kept(CONTROL_E_BUSY);
    ControlSigning c = SigningFields();
    return Kept(::SetSignCert(&c, strBase64PrivCert, strPassword));
}

HRESULT CAxPDFViewer::GetSignCertInfo(BSTR strType, BSTR* pstrInfo)
{
    // No Exclusive is taken for this query, so it is not answered with CONTROL_E_BUSY; it reads
    // the signer and replaces nothing. SignHashPKCS7 goes without one as well.
    ControlSigning c = SigningFields();
    return Kept(::GetSignCertInfo(&c, strType, pstrInfo));
}

HRESULT CAxPDFViewer::SetUseExternalSigner(BSTR strSignAlg, VARIANT strBase64SM2PubCert,
                                           VARIANT strUserParam)
{
    Exclusive run(this, u"CAxPDFViewer::SetUseExternalSigner");
    if (!run) return Kept(CONTROL_E_BUSY);
    ControlSigning c = SigningFields();
    // OptionalString turns a VARIANT argument into the text pointer the free function expects. The
    // temporary lasts until the end of the full expression, so the call has to stay inside this
    // one statement.
    return Kept(::SetUseExternalSigner(&c, strSignAlg, OptionalString(strBase64SM2PubCert),
                                       OptionalString(strUserParam)));
}

HRESULT CAxPDFViewer::SignHashPKCS7(BSTR strSignAlg, BSTR strHashAlg, BSTR strBase64Hash,
                                    VARIANT_BOOL bAttached, VARIANT, BSTR* pstrSignature)
{
    ControlSigning c = SigningFields();
    // Comparing with VARIANT_FALSE makes every non-zero value count as true: VARIANT_TRUE is -1,
    // and a page that passes 1 gets the same result.
    return Kept(::SignHashPKCS7(&c, strSignAlg, strHashAlg, strBase64Hash,
                                bAttached != VARIANT_FALSE, pstrSignature));
}

HRESULT CAxPDFViewer::ReadKeyImage(VARIANT strSealName, BSTR* pstrImage)
{
    Exclusive run(this, u"CAxPDFViewer::ReadKeyImage");
    if (!run) return Kept(CONTROL_E_BUSY);
    ControlSigning c = SigningFields();
    return Kept(::ReadKeyImage(&c, OptionalString(strSealName), pstrImage));
}

HRESULT CAxPDFViewer::SignFile_Invisible()
{
    Exclusive run(this, u"CAxPDFViewer::SignFile_Invisible");
    if (!run) return Kept(CONTROL_E_BUSY);
    ControlSigning c = SigningFields();
    return Kept(::SignFile_Invisible(&c));
}

HRESULT CAxPDFViewer::SignFile_Text(LONG nPageNo, float x0, float y0, float x1, float y1,
                                    BSTR strText1, VARIANT strText2)
{
    Exclusive run(this, u"CAxPDFViewer::SignFile_Text");
    if (!run) return Kept(CONTROL_E_BUSY);
    ControlSigning c = SigningFields();
    return Kept(::SignFile_Text(&c, nPageNo, x0, y0, x1, y1, strText1, OptionalString(strText2)));
}

HRESULT CAxPDFViewer::SignFile_Image(LONG nPageNo, float x, float y, BSTR strImage)
{
    Exclusive run(this, u"CAxPDFViewer::SignFile_Image");
    if (!run) return Kept(CONTROL_E_BUSY);
    // The coordinates matter only while no position is queued; otherwise the queue passed in
    // c->positions decides where the image goes.
    ControlSigning c = SigningFields();
    return Kept(::SignFile_Image(&c, nPageNo, x, y, strImage));
}

HRESULT CAxPDFViewer::SignFile_KeyImage(LONG nPageNo, float x, float y, VARIANT strSealName)
{
    Exclusive run(this, u"CAxPDFViewer::SignFile_KeyImage");
    if (!run) return Kept(CONTROL_E_BUSY);
    ControlSigning c = SigningFields();
    return Kept(::SignFile_KeyImage(&c, nPageNo, x, y, OptionalString(strSealName)));
}

HRESULT CAxPDFViewer::SignField_Text(BSTR strFieldName, BSTR strText1, VARIANT strText2)
{
    Exclusive run(this, u"CAxPDFViewer::SignField_Text");
    if (!run) return Kept(CONTROL_E_BUSY);
    ControlSigning c = SigningFields();
    return Kept(::SignField_Text(&c, strFieldName, strText1, OptionalString(strText2)));
}

HRESULT CAxPDFViewer::SignField_Image(BSTR strFieldName, BSTR strImage)
{
    Exclusive run(this, u"CAxPDFViewer::SignField_Image");
    if (!run) return Kept(CONTROL_E_BUSY);
    ControlSigning c = SigningFields();
    return Kept(::SignField_Image(&c, strFieldName, strImage));
}

HRESULT CAxPDFViewer::SignField_KeyImage(BSTR strFieldName, VARIANT strSealName)
{
    Exclusive run(this, u"CAxPDFViewer::SignField_KeyImage");
    if (!run) return Kept(CONTROL_E_BUSY);
    ControlSigning c = SigningFields();
    return Kept(::SignField_KeyImage(&c, strFieldName, OptionalString(strSealName)));
}

HRESULT CAxPDFViewer::SignCrossPageSeal(LONG nType, BSTR strImage, LONG nFirstPage, LONG nLastPage,
                                        float fFirstPiece, float fLastPiece, float fOffset,
                                        VARIANT_BOOL bDuplex, VARIANT strSealName)
{
    Exclusive run(this, u"CAxPDFViewer::SignCrossPageSeal");
    if (!run) return Kept(CONTROL_E_BUSY);
    // c->positions still points at the control's queue here; the free function works on its own
    // copy of the bundle, so the queued positions outlive this call.
    ControlSigning c = SigningFields();
    return Kept(::SignCrossPageSeal(&c, nType, strImage, nFirstPage, nLastPage, fFirstPiece,
                                    fLastPiece, fOffset, bDuplex != VARIANT_FALSE,
                                    OptionalString(strSealName)));
}

HRESULT CAxPDFViewer::RemoveLastSignature()
{
    Exclusive run(this, u"CAxPDFViewer::RemoveLastSignature");
    if (!run) return Kept(CONTROL_E_BUSY);
    // Removal reads only the window from the bundle; the signer is not needed for it.
    ControlSigning c = SigningFields();
    return Kept(::RemoveLastSignature(&c));
}

HRESULT CAxPDFViewer::RemoveAllSignatures()
{
    Exclusive run(this, u"CAxPDFViewer::RemoveAllSignatures");
    if (!run) return Kept(CONTROL_E_BUSY);
    ControlSigning c = SigningFields();
    return Kept(::RemoveAllSignatures(&c));
}
