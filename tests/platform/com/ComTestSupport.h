// What the COM tests share: a state root of their own for the whole program (the registry the
// runtime reads), and small helpers to call through IDispatch as a script engine does.
#pragma once

#include "platform/com/ComApi.h"
#include "tests/support/TempDir.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

class ComHomeEnvironment : public testing::Environment {
public:
    void SetUp() override { setenv("ZELVANE_HOME", m_dir.Path().c_str(), 1); }
    void TearDown() override { unsetenv("ZELVANE_HOME"); }

private:
    TempDir m_dir;
};

// Registered once for the program, however many of its files include this header.
inline testing::Environment* const g_comHome =
    testing::AddGlobalTestEnvironment(new ComHomeEnvironment);

// Arguments as a script writes them (first one first); Invoke gets them reversed.
class ScriptArgs {
public:
    ScriptArgs() = default;
    ScriptArgs(const ScriptArgs&) = delete;
    ScriptArgs& operator=(const ScriptArgs&) = delete;
    ~ScriptArgs()
    {
        for (VARIANT& v : m_args)
            VariantClear(&v);
    }
    ScriptArgs& I4(LONG n)
    {
        VARIANT& v = Push();
        v.vt = VT_I4;
        v.lVal = n;
        return *this;
    }
    ScriptArgs& R8(double d)
    {
        VARIANT& v = Push();
        v.vt = VT_R8;
        v.dblVal = d;
        return *this;
    }
    ScriptArgs& Str(const std::u16string& s)
    {
        VARIANT& v = Push();
        v.vt = VT_BSTR;
        v.bstrVal = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
        return *this;
    }
    ScriptArgs& Ref(VARTYPE vt, void* p)
    {
        VARIANT& v = Push();
        v.vt = VT_BYREF | vt;
        v.byref = p;
        return *this;
    }
    DISPPARAMS* Params()
    {
        m_reversed.assign(m_args.rbegin(), m_args.rend());
        m_params = {m_reversed.data(), nullptr, static_cast<UINT>(m_reversed.size()), 0};
        return &m_params;
    }

private:
    VARIANT& Push()
    {
        m_args.emplace_back();
        VariantInit(&m_args.back());
        return m_args.back();
    }
    std::vector<VARIANT> m_args;
    std::vector<VARIANT> m_reversed; // shallow copies; m_args owns
    DISPPARAMS m_params = {};
};

inline std::u16string Text(BSTR b)
{
    return b != nullptr ? std::u16string(b, SysStringLen(b)) : std::u16string();
}
