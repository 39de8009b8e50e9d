#include "hosts/ZelvaneHost.h"

#include "hosts/IOStream.h"
#include "hosts/JSONUtility.h"
#include "platform/loader/LibLoader.h"
#include "sdk/codec/TraceHelper.h"

#include <csignal>
#include <cstring>
#include <unistd.h>

namespace {

// A request buffer with the length it was read with: it may hold NULs and is wiped whole.
struct RequestBuffer {
    LPSTR psz = nullptr;
    DWORD cb = 0;
    ~RequestBuffer() { WipeAndDeleteBuffer(psz, cb); }
};

} // namespace

bool IsCommandName(LPCSTR pszRequested, LPCSTR pszCommand)
{
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    for (; *pszCommand != '\0'; ++pszRequested, ++pszCommand)
        if (lower(static_cast<unsigned char>(*pszRequested)) !=
            lower(static_cast<unsigned char>(*pszCommand)))
            return false;
    return *pszRequested == '\0';
}

int ParseAndRespondRequest(LPCSTR pszRequestMsg, LPSTR* ppszResponseMsg, InvokeProc pfnInvoke)
{
    TraceHelper tracer(u"ParseAndRespondRequest");
    LPSTR pszFuncName = nullptr;
    LPSTR pszRandomId = nullptr;
    cJSON* pParams = nullptr;
    int nResult = ParseRequestMsgToJSON(&pszFuncName, &pParams, pszRequestMsg, &pszRandomId);
    HostText funcName(pszFuncName);
    HostText randomId(pszRandomId);
    JSONPtr params(pParams);

    JSONPtr response;
    if (nResult == 0 && pfnInvoke != nullptr) {
        cJSON* pResponse = nullptr;
        if (pfnInvoke(funcName.get(), &pResponse, params.get()) != 0)
            TRACE_FAIL_A("Invoke", -1, "unknown function");
        response.reset(pResponse);
    }
    ConvertJSONToResponseMsg(funcName.get(), randomId.get(), response.get(), ppszResponseMsg);
    return 0;
}

int MsgHandleProc(InvokeProc pfnInvoke, int fdOutput)
{
    TraceHelper tracer(u"MsgHandleProc");
    for (;;) {
        RequestBuffer request;
        int nResult = ReadFromNativeMessaging(&request.psz, STDIN_FILENO, &request.cb);
        if (nResult != 0) return nResult;
        if (request.cb == 0) return 0;
        // Requests and responses may carry key material: their lengths only are traced.
        TraceLengthA("MsgHandleProc", "request", request.cb);

        LPSTR pszResponse = nullptr;
        ParseAndRespondRequest(request.psz, &pszResponse, pfnInvoke);
        HostText response(pszResponse);
        if (!response) {
            // Without a response the page would wait for ever: end the conversation instead.
            TRACE_FAIL_A("ParseAndRespondRequest", -1, "NULL == pszResponseMsg");
            return -1;
        }
        TraceLengthA("MsgHandleProc", "response", std::strlen(response.get()));
        nResult = WriteToNativeMessaging(response.get(), fdOutput);
        if (nResult != 0) return nResult;
    }
}

HINSTANCE g_hInstance = nullptr;

int RunNativeMessagingHost(const NM_HOST_EDITION& edition)
{
    InitializeTracing();
    // A browser that has gone away makes the write fail and the loop end, rather than the
    // signal ending the program before its clean-up.
    std::signal(SIGPIPE, SIG_IGN);
    UseWipingJSONAllocator();

    int nExitCode = 0;
    {
        TraceHelper tracer(u"wmain");
        int fdOutput = -1;
        g_hInstance = GetModuleHandleW(nullptr);
        if (g_hInstance == nullptr) {
            TRACE_FAIL_A("GetModuleHandleW", 0, "NULL == g_hInstance");
        } else if (SetTranslationMode() != 0 || (fdOutput = TakeProtocolOutput()) == -1) {
            // The streams come before the agent: its start-up may already load code that prints.
            nExitCode = -1;
        } else if (!edition.pfnCreateAgent()) {
            TRACE_FAIL_A("Create agent", 0, "NULL == pobjAgent");
        } else {
            nExitCode = MsgHandleProc(edition.pfnInvoke, fdOutput);
        }
        edition.pfnDestroyAgent();
        if (fdOutput != -1) close(fdOutput);
    }
    UninitializeTracing();
    return nExitCode;
}
