// A control's persistent properties: one DoPropExchange(PropExchange&) names each of them with
// its default, and serves loading from a container's property bag, saving to it and starting
// afresh (InitNew, which is also the reset: every property back to its default). Part of the
// class library compiled into each server (see ComObject.h).
#pragma once

#include "platform/com/ComObject.h"
#include "platform/oleaut/Variant.h"

#pragma GCC visibility push(hidden)

namespace zelvane::com {

class PropExchange {
public:
    enum class Direction { Defaults, Load, Save };

    PropExchange(Direction direction, IPropertyBag* pBag, IErrorLog* pErrorLog)
        : m_direction(direction), m_bag(pBag), m_errorLog(pErrorLog)
    {
    }

    bool IsLoading() const { return m_direction != Direction::Save; }

    // A long property. Loading takes the default where the bag has no value of that type, as a
    // control must start from whatever an older or a foreign page wrote.
    void Long(LPCOLESTR pszName, LONG& value, LONG defaultValue)
    {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_I4;
        if (m_direction == Direction::Save) {
            v.lVal = value;
            const HRESULT hr = m_bag->Write(pszName, &v);
            if (FAILED(hr) && SUCCEEDED(m_result)) m_result = hr;
            return;
        }
        value = defaultValue;
        if (m_direction == Direction::Defaults) return;
        v.lVal = defaultValue;
        if (SUCCEEDED(m_bag->Read(pszName, &v, m_errorLog)) && v.vt == VT_I4) value = v.lVal;
        VariantClear(&v);
    }

    // The version of the control's persistent form: saving writes current; loading gives the
    // version the data was saved with (current when the bag does not say).
    void Version(DWORD& versionLoaded, DWORD current)
    {
        LONG version = static_cast<LONG>(current);
        Long(u"_Version", version, static_cast<LONG>(current));
        versionLoaded = m_direction == Direction::Save ? current : static_cast<DWORD>(version);
    }

    // The first failed write of a save.
    HRESULT Result() const { return m_result; }

private:
    Direction m_direction;
    IPropertyBag* m_bag;
    IErrorLog* m_errorLog;
    HRESULT m_result = S_OK;
};

// IPersistPropertyBag for a control T of class *kClsid with void DoPropExchange(PropExchange&),
// which ends with the base's properties (ExchangeBaseProperties): the control's extent.
template <class T, const CLSID* kClsid> class PersistPropertyBagImpl : public IPersistPropertyBag {
public:
    // A new control's size until a container gives it one: 100 by 50 pixels at 96 dots an inch,
    // in hundredths of a millimetre.
    static constexpr LONG kDefaultExtentX = 2646;
    static constexpr LONG kDefaultExtentY = 1323;

    HRESULT GetClassID(CLSID* pClassID) override
    {
        if (pClassID == nullptr) return E_POINTER;
        *pClassID = *kClsid;
        return S_OK;
    }
    HRESULT InitNew() override
    {
        PropExchange px(PropExchange::Direction::Defaults, nullptr, nullptr);
        static_cast<T*>(this)->DoPropExchange(px);
        return S_OK;
    }
    HRESULT Load(IPropertyBag* pPropBag, IErrorLog* pErrorLog) override
    {
        if (pPropBag == nullptr) return E_POINTER;
        PropExchange px(PropExchange::Direction::Load, pPropBag, pErrorLog);
        static_cast<T*>(this)->DoPropExchange(px);
        return S_OK;
    }
    HRESULT Save(IPropertyBag* pPropBag, BOOL /*fClearDirty*/, BOOL /*fSaveAllProperties*/) override
    {
        if (pPropBag == nullptr) return E_POINTER;
        PropExchange px(PropExchange::Direction::Save, pPropBag, nullptr);
        static_cast<T*>(this)->DoPropExchange(px);
        return px.Result();
    }

    LONG ExtentX() const { return m_extentX; }
    LONG ExtentY() const { return m_extentY; }

protected:
    void ExchangeBaseProperties(PropExchange& px)
    {
        px.Long(u"_ExtentX", m_extentX, kDefaultExtentX);
        px.Long(u"_ExtentY", m_extentY, kDefaultExtentY);
    }

private:
    LONG m_extentX = kDefaultExtentX;
    LONG m_extentY = kDefaultExtentY;
};

} // namespace zelvane::com

#pragma GCC visibility pop
