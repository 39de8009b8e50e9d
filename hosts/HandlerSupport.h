// What the hosts' command handlers share: trace texts, the buffers a handler owns, and the
// reading of text and flag parameters and of text results, each traced and its failure logged.
#pragma once

#include "hosts/JSONUtility.h"
#include "hosts/ZelvaneHost.h"
#include "platform/core/WinTypes.h"
#include "platform/oleaut/OleAuto.h"
#include "sdk/codec/ErrorCode.h"
#include "sdk/codec/TraceHelper.h"

#include <cJSON.h>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <string_view>

// A short wide text for trace steps and reasons, put together on the stack.
class TraceText {
public:
    TraceText(std::initializer_list<std::u16string_view> pieces)
    {
        for (std::u16string_view piece : pieces)
            for (WCHAR c : piece)
                if (m_cch < kMax) m_wsz[m_cch++] = c;
        m_wsz[m_cch] = 0;
    }
    explicit TraceText(const char* pszAscii)
    {
        for (; *pszAscii != '\0' && m_cch < kMax; ++pszAscii)
            m_wsz[m_cch++] = static_cast<WCHAR>(static_cast<unsigned char>(*pszAscii));
        m_wsz[m_cch] = 0;
    }
    operator LPCWSTR() const { return m_wsz; }

private:
    static constexpr size_t kMax = 127;
    WCHAR m_wsz[kMax + 1];
    size_t m_cch = 0;
};

// What a handler of up to N parameters allocates, wiped and freed on every path.
template <int N> struct HandlerBuffers {
    LPSTR apszUTF8[N] = {};
    LPWSTR apwsz[N] = {};
    BSTR bstrResult = nullptr;
    LPSTR pszUTF8Result = nullptr;

    HandlerBuffers() = default;
    HandlerBuffers(const HandlerBuffers&) = delete;
    HandlerBuffers& operator=(const HandlerBuffers&) = delete;
    ~HandlerBuffers()
    {
        for (int i = 0; i < N; ++i) {
            WipeAndDeleteText(apszUTF8[i]);
            WipeAndDeleteText(apwsz[i]);
        }
        SysFreeString(bstrResult);
        WipeAndDeleteText(pszUTF8Result);
    }
};

// A text parameter as UTF-8 (*ppszUTF8) and UTF-16 (*ppwsz), both owned by the caller from the
// moment they exist; traced by value, or by length only when it may carry data. 0, the
// reader's code, or the conversion's HRESULT.
int ReadTextParam(LPCWSTR lpwszHandler, int nIndex, LPCWSTR lpwszName, bool bTraceLengthOnly,
                  const cJSON* pJSONArgs, LPSTR* ppszUTF8, LPWSTR* ppwsz);
// A flag parameter as VARIANT_BOOL; 0 or the reader's code.
int ReadFlagParam(LPCWSTR lpwszHandler, int nIndex, LPCWSTR lpwszName, const cJSON* pJSONArgs,
                  VARIANT_BOOL* pvbValue);
// An agent's text result as UTF-8 (owned by the caller); traced by length. E_POINTER for none.
ErrorCode ConvertTextResult(LPCWSTR lpwszHandler, BSTR bstrResult, LPSTR* ppszUTF8);

// "GetLastErrorDesc" of every host, whichever agent it runs: no parameter is allowed (a missing
// tree or agent or any parameter answers E_INVALIDARG), the agent's description goes out as a
// UTF-8 string, or the failing step's code. The agent's last code stays as it was, so a page
// may ask again. Returns 0; the response is in *ppResponseJSON unless it could not be built.
using DescribeLastErrorProc = ErrorCode (*)(void* pAgent, BSTR* pbstrErrorDesc);
int nmGetLastErrorDesc(cJSON** ppResponseJSON, const cJSON* pJSONArgs, void* pAgent,
                       DescribeLastErrorProc pfnDescribe);

template <class Agent>
int nmGetLastErrorDesc(cJSON** ppResponseJSON, const cJSON* pJSONArgs, Agent* pAgent)
{
    return nmGetLastErrorDesc(ppResponseJSON, pJSONArgs, pAgent, [](void* p, BSTR* pbstr) {
        return static_cast<Agent*>(p)->GetLastErrorDesc(pbstr);
    });
}

// The checks a handler makes before it reads anything: the parameter tree, the agent and the
// number of parameters, each failure traced under the handler's name with nFailure.
bool CheckRequest(LPCWSTR lpwszHandler, const cJSON* pJSONArgs, const void* pAgent, int nCount,
                  ErrorCode nFailure);

// The entry of a host's command table whose pszName the request names (letter case ignored),
// traced under "Invoke"; null when none does.
template <class Command, size_t N>
const Command* FindCommand(LPCSTR pszUTF8FuncName, const Command (&aCommands)[N])
{
    if (pszUTF8FuncName != nullptr)
        for (const Command& cmd : aCommands)
            if (IsCommandName(pszUTF8FuncName, cmd.pszName)) {
                TraceValueA("Invoke", "function", cmd.pszName);
                return &cmd;
            }
    return nullptr;
}
