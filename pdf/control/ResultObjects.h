// The objects some of the control's methods hand to the page instead of a value: a match of a
// keyword search (a copy of its record) and a verified signature (a view of the engine's
// verification record), and their shared creation. Each is initialised by the control that
// makes it; one made by ProgID stays uninitialised and answers every member with 0x80070011.
#pragma once

#include "pdf/control/MethodCall.h"
#include "platform/com/ComObject.h"
#include "platform/com/Dispatch.h"
#include "platform/crypt/WinCrypt.h"

#include <memory>

class BaseEngine;
namespace zelvane {
struct PdfSigInfo;
}

#pragma GCC visibility push(hidden)

inline constexpr ErrorCode RESULT_E_NOT_INITIALIZED = static_cast<ErrorCode>(0x80070011);

// One match of FindKeyword: its page and the top-left corner and size of its first rectangle
// in page coordinates (points, the page's own rotation applied, y downwards).
struct KeywordInfoRecord {
    int page, x, y, dx, dy;
};

// Holds the host control for as long as the object lives, so that it is never used after the
// control is gone; null for an object made by ProgID.
class ResultObjectHost {
protected:
    ResultObjectHost() = default;
    ~ResultObjectHost();
    ResultObjectHost(const ResultObjectHost&) = delete;
    ResultObjectHost& operator=(const ResultObjectHost&) = delete;
    void Attach(CAxPDFViewer* host);

    CAxPDFViewer* m_HostCtrl = nullptr;
    BOOL m_bInitialized = FALSE;
};

// What the result objects share: their COM identity (their interface, IDispatch and error
// information for their interface) and their host.
template <class T, class Itf, const IID* kIid>
class ResultObject : public zelvane::com::ComObjectRoot,
                     public zelvane::com::DispatchImpl<T, Itf>,
                     public ISupportErrorInfo,
                     public ResultObjectHost {
public:
    static constexpr bool kAggregatable = true;
    static const zelvane::com::InterfaceEntry* Interfaces()
    {
        using zelvane::com::Entry;
        static const zelvane::com::InterfaceEntry table[] = {
            Entry<T, Itf>(*kIid),
            Entry<T, IDispatch, Itf>(IID_IDispatch),
            Entry<T, ISupportErrorInfo>(IID_ISupportErrorInfo),
            {}};
        return table;
    }
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override
    {
        return riid == *kIid ? S_OK : S_FALSE;
    }
};

class CFindResult : public ResultObject<CFindResult, IFindResult, &IID_IFindResult> {
public:
    static zelvane::com::DispTable Members();

    CFindResult();
    ~CFindResult();
    HRESULT Initialize(CAxPDFViewer* hostCtrl, const KeywordInfoRecord* keywordInfo);

    HRESULT get_pageNo(LONG* pVal) override;
    HRESULT get_x0(float* pVal) override;
    HRESULT get_y0(float* pVal) override;
    HRESULT get_x1(float* pVal) override;
    HRESULT get_y1(float* pVal) override;

private:
    template <class T> HRESULT Get(LPCWSTR lpwszMethod, T* pVal, T value);

    KeywordInfoRecord m_record{};
};

class CPDFSignature : public ResultObject<CPDFSignature, IPDFSignature, &IID_IPDFSignature> {
public:
    static zelvane::com::DispTable Members();

    CPDFSignature();
    ~CPDFSignature();
    // The record belongs to the document the host's window shows now; the object answers only
    // while that document stays shown.
    HRESULT Initialize(CAxPDFViewer* hostCtrl, zelvane::PdfSigInfo* pSigInfo);

    HRESULT GetSignatureStatus(LONG* pnStatus) override;
    HRESULT GetSignCertStatus(LONG* pnStatus) override;
    HRESULT GetTimestampStatus(LONG* pnStatus) override;
    HRESULT GetSignCertInfo(BSTR strType, BSTR* pstrInfo) override;
    HRESULT GetTSACertInfo(BSTR strType, BSTR* pstrInfo) override;
    HRESULT GetSignTime(VARIANT strType, BSTR* pstrTime) override;

private:
    // The initialised and document-shown checks; false after failing.
    bool Usable(MethodCall& call);
    HRESULT GetStatus(LPCWSTR lpwszMethod, LONG* pnStatus, LONG (*map)(const zelvane::PdfSigInfo&));
    HRESULT GetCertInfo(LPCWSTR lpwszMethod, bool bTSA, BSTR strType, BSTR* pstrInfo);

    zelvane::PdfSigInfo* m_pstSigInfo = nullptr; // the engine's, valid while m_engine is shown
    std::weak_ptr<BaseEngine> m_engine;
    PCCERT_CONTEXT m_pstSignCert = nullptr;
    PCCERT_CONTEXT m_pstTSACert = nullptr;
};

// A new result object of class T initialised with the host and the record, handed out as its
// dispatch interface; a failing step is traced on the call and its code returned.
template <class T, class Record>
ErrorCode CreateResultObject(MethodCall& call, CAxPDFViewer* host, Record record,
                             IDispatch** ppDisp)
{
    zelvane::com::ComObject<T>* p = nullptr;
    HRESULT hResult = zelvane::com::ComObject<T>::Create(&p);
    if (FAILED(hResult))
        return call.Fail(hResult, u"CComObject::CreateInstance()", u"FAILED(hResult)");
    hResult = p->Initialize(host, record);
    if (SUCCEEDED(hResult))
        hResult = p->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(ppDisp));
    p->Release();
    if (FAILED(hResult)) return call.Fail(hResult, u"Initialize()", u"FAILED(hResult)");
    return VELM_OK;
}

#pragma GCC visibility pop
