#include "hosts/JSONUtility.h"

#include "platform/core/WinError.h"
#include "sdk/codec/ErrorCode.h"
#include "sdk/codec/TraceHelper.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <new>
#include <openssl/crypto.h>
#include <string_view>

namespace {

constexpr int kInvalidParameter = static_cast<int>(ERROR_INVALID_PARAMETER);

// True when the text holds more than NM_MAX_REQUEST_VALUES JSON values. Every value but the
// first follows a '[', a ',' or a ':' outside a string, so counting those bounds the values
// from above in one pass, before the parser spends some 80 bytes on each.
bool HasTooManyValues(LPCSTR pszText)
{
    size_t nValues = 1;
    bool bInString = false;
    for (const char* p = pszText; *p != '\0'; ++p) {
        if (bInString) {
            if (*p == '\\' && p[1] != '\0')
                ++p;
            else if (*p == '"')
                bInString = false;
        } else if (*p == '"') {
            bInString = true;
        } else if ((*p == '[' || *p == ',' || *p == ':') && ++nValues > NM_MAX_REQUEST_VALUES) {
            return true;
        }
    }
    return false;
}

struct JSONTextDeleter {
    void operator()(char* p) const
    {
        if (p == nullptr) return;
        OPENSSL_cleanse(p, std::strlen(p));
        cJSON_free(p);
    }
};
using JSONText = std::unique_ptr<char, JSONTextDeleter>;

void* WipingMalloc(size_t cb)
{
    return std::malloc(cb);
}

void WipingFree(void* p)
{
    if (p == nullptr) return;
    OPENSSL_cleanse(p, malloc_usable_size(p));
    std::free(p);
}

LPSTR CopyText(std::string_view text)
{
    LPSTR psz = new (std::nothrow) char[text.size() + 1];
    if (psz == nullptr) return nullptr;
    std::memcpy(psz, text.data(), text.size());
    psz[text.size()] = '\0';
    return psz;
}

// Adds a member; a null item (its creation failed) or a failed addition fails.
bool AddMember(cJSON* pObject, const char* pszName, cJSON* pItem)
{
    if (pItem == nullptr) return false;
    if (!cJSON_AddItemToObject(pObject, pszName, pItem)) {
        cJSON_Delete(pItem);
        return false;
    }
    return true;
}

// The JSON string escapes of the library's printer: the quote, the backslash, the five short
// control escapes and \u00xx for the other control characters; everything else as it is.
size_t EscapedLength(std::string_view text)
{
    size_t cb = 0;
    for (unsigned char c : text) {
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')
            cb += 2;
        else if (c < 0x20)
            cb += 6;
        else
            cb += 1;
    }
    return cb;
}

char* AppendEscaped(char* pOut, std::string_view text)
{
    for (unsigned char c : text) {
        char cShort = 0;
        switch (c) {
        case '"': cShort = '"'; break;
        case '\\': cShort = '\\'; break;
        case '\b': cShort = 'b'; break;
        case '\f': cShort = 'f'; break;
        case '\n': cShort = 'n'; break;
        case '\r': cShort = 'r'; break;
        case '\t': cShort = 't'; break;
        default: break;
        }
        if (cShort != 0) {
            *pOut++ = '\\';
            *pOut++ = cShort;
        } else if (c < 0x20) {
            std::snprintf(pOut, 7, "\\u%04x", c);
            pOut += 6;
        } else {
            *pOut++ = static_cast<char>(c);
        }
    }
    return pOut;
}

char* AppendRaw(char* pOut, std::string_view text)
{
    std::memcpy(pOut, text.data(), text.size());
    return pOut + text.size();
}

// The fixed answer when no response object exists. Unlike the printed object it has a blank
// after each comma; the name and the id are escaped, so it is always valid JSON.
LPSTR BuildFallbackText(std::string_view name, LPCSTR pszRandomId)
{
    char szCode[16];
    int cchCode = std::snprintf(szCode, sizeof szCode, "%d", static_cast<int>(NTE_INTERNAL_ERROR));
    const std::string_view code(szCode, static_cast<size_t>(cchCode));
    constexpr std::string_view kHead = "{\"function\":\"";
    constexpr std::string_view kCode = "\", \"errorcode\":";
    constexpr std::string_view kResult = ", \"result\":false";
    constexpr std::string_view kId = ", \"randomId\":\"";
    constexpr std::string_view kIdEnd = "\"";
    constexpr std::string_view kTail = "}";
    const std::string_view id = pszRandomId != nullptr ? pszRandomId : "";

    size_t cb = kHead.size() + EscapedLength(name) + kCode.size() + code.size() + kResult.size() +
                kTail.size();
    if (!id.empty()) cb += kId.size() + EscapedLength(id) + kIdEnd.size();
    LPSTR pszText = new (std::nothrow) char[cb + 1];
    if (pszText == nullptr) return nullptr;
    char* p = AppendRaw(pszText, kHead);
    p = AppendEscaped(p, name);
    p = AppendRaw(p, kCode);
    p = AppendRaw(p, code);
    p = AppendRaw(p, kResult);
    if (!id.empty()) {
        p = AppendRaw(p, kId);
        p = AppendEscaped(p, id);
        p = AppendRaw(p, kIdEnd);
    }
    p = AppendRaw(p, kTail);
    *p = '\0';
    return pszText;
}

} // namespace

void WipeAndDeleteBuffer(LPSTR p, size_t cb)
{
    if (p == nullptr) return;
    OPENSSL_cleanse(p, cb);
    delete[] p;
}

void WipeAndDeleteText(LPSTR psz)
{
    if (psz != nullptr) WipeAndDeleteBuffer(psz, std::strlen(psz));
}

void WipeAndDeleteText(LPWSTR pwsz)
{
    if (pwsz == nullptr) return;
    OPENSSL_cleanse(pwsz, std::char_traits<WCHAR>::length(pwsz) * sizeof(WCHAR));
    delete[] pwsz;
}

void UseWipingJSONAllocator()
{
    cJSON_Hooks hooks = {WipingMalloc, WipingFree};
    cJSON_InitHooks(&hooks);
}

int ParseRequestMsgToJSON(LPSTR* ppszUTF8FuncName, cJSON** ppParams, LPCSTR pszRequestMsg,
                          LPSTR* ppszUTF8RandomId)
{
    if (pszRequestMsg == nullptr || *pszRequestMsg == '\0') {
        TRACE_FAIL_A("Check Parameters(pszRequestMsg)", kInvalidParameter,
                     "NULL == pszRequestMsg || 0 == nLength");
        return kInvalidParameter;
    }
    if (HasTooManyValues(pszRequestMsg)) {
        TRACE_FAIL_A("Check Parameters(pszRequestMsg)", -1, "nValues > NM_MAX_REQUEST_VALUES");
        return -1;
    }
    JSONPtr pRoot(cJSON_Parse(pszRequestMsg));
    if (!pRoot) {
        TRACE_FAIL_A("cJSON_Parse(pszRequestMsg)", -1, "NULL == pJsonRoot");
        return -1;
    }
    const cJSON* pFunction = cJSON_GetObjectItem(pRoot.get(), "function");
    if (!cJSON_IsString(pFunction) || pFunction->valuestring == nullptr) {
        TRACE_FAIL_A("cJSON_GetObjectItem(function)", -1, "NULL == pFunction || !string");
        return -1;
    }
    const cJSON* pParams = cJSON_GetObjectItem(pRoot.get(), "params");
    if (pParams == nullptr) {
        TRACE_FAIL_A("cJSON_GetObjectItem(params)", -1, "NULL == pParams");
        return -1;
    }
    const cJSON* pRandomId = cJSON_GetObjectItem(pRoot.get(), "randomId");
    if (pRandomId != nullptr) {
        if (!cJSON_IsString(pRandomId) || pRandomId->valuestring == nullptr) {
            TRACE_FAIL_A("cJSON_GetObjectItem(randomId)", -1, "!string");
            return -1;
        }
        if (ppszUTF8RandomId != nullptr) {
            *ppszUTF8RandomId = CopyText(pRandomId->valuestring);
            if (*ppszUTF8RandomId == nullptr) {
                TRACE_FAIL_A("New memory(randomId)", -1, "NULL == pszRandomId");
                return -1;
            }
        }
    }
    if (ppszUTF8FuncName != nullptr) {
        *ppszUTF8FuncName = CopyText(pFunction->valuestring);
        if (*ppszUTF8FuncName == nullptr) {
            TRACE_FAIL_A("New memory(function)", -1, "NULL == pszFuncName");
            return -1;
        }
    }
    if (ppParams != nullptr) {
        *ppParams = cJSON_Duplicate(pParams, 1);
        if (*ppParams == nullptr) {
            TRACE_FAIL_A("cJSON_Duplicate(params)", -1, "NULL == pParams");
            return -1;
        }
    }
    TRACE_OK_A("ParseRequestMsgToJSON");
    return 0;
}

int ConvertJSONToResponseMsg(LPCSTR pszUTF8FuncName, LPCSTR pszUTF8RandomId, cJSON* pResponseJSON,
                             LPSTR* ppszResponseMsg)
{
    const bool bHasRandomId = pszUTF8RandomId != nullptr && *pszUTF8RandomId != '\0';
    LPSTR pszText = nullptr;
    if (pResponseJSON != nullptr) {
        bool bComplete = !bHasRandomId ||
                         AddMember(pResponseJSON, "randomId", cJSON_CreateString(pszUTF8RandomId));
        JSONText pszPrinted(bComplete ? cJSON_PrintUnformatted(pResponseJSON) : nullptr);
        if (pszPrinted) pszText = CopyText(pszPrinted.get());
    } else {
        pszText = BuildFallbackText(pszUTF8FuncName != nullptr ? pszUTF8FuncName : "",
                                    bHasRandomId ? pszUTF8RandomId : nullptr);
    }
    if (pszText == nullptr) TRACE_FAIL_A("Response text", -1, "NULL == pszResponseMsg");
    if (ppszResponseMsg != nullptr)
        *ppszResponseMsg = pszText;
    else
        WipeAndDeleteText(pszText);
    return 0;
}

int GetJSONArrayParamItem(int nIndex, const cJSON* pJSONArray, const cJSON** ppItem)
{
    if (pJSONArray == nullptr || nIndex < 0) {
        TRACE_FAIL_A("Check Parameters(pJSONArray)", kInvalidParameter,
                     "(NULL == pJSONArray || nIndex < 0)");
        return kInvalidParameter;
    }
    int nCount = cJSON_GetArraySize(pJSONArray);
    if (nCount == 0 || nCount <= nIndex) {
        TRACE_FAIL_A("Check Parameters(JSONArray nIndex)", kInvalidParameter,
                     "(0 == nCount || nCount <= nIndex)");
        return kInvalidParameter;
    }
    const cJSON* pItem = cJSON_GetArrayItem(pJSONArray, nIndex);
    if (pItem == nullptr) {
        TRACE_FAIL_A("cJSON_GetArrayItem", NTE_INTERNAL_ERROR, "NULL == pJSONItem");
        return NTE_INTERNAL_ERROR;
    }
    if (cJSON_IsObject(pItem)) {
        pItem = cJSON_GetObjectItem(pItem, "param");
        if (pItem == nullptr) {
            TRACE_FAIL_A("cJSON_GetObjectItem(param)", VELM_E_JSON_WRONG_TYPE, "NULL == pParam");
            return VELM_E_JSON_WRONG_TYPE;
        }
    }
    *ppItem = pItem;
    return 0;
}

int ConverJSONArrayItemtoNULLEndString(int nIndex, const cJSON* pJSONArray,
                                       LPSTR* ppszNULLEndString)
{
    const cJSON* pItem = nullptr;
    int nResult = GetJSONArrayParamItem(nIndex, pJSONArray, &pItem);
    if (nResult != 0) return nResult;
    if (!cJSON_IsString(pItem) || pItem->valuestring == nullptr) {
        TRACE_FAIL_A("cJSON_GetObjectItem(type)", VELM_E_JSON_WRONG_TYPE,
                     "(cJSON_String != nItemType)");
        return VELM_E_JSON_WRONG_TYPE;
    }
    LPSTR psz = CopyText(pItem->valuestring);
    if (psz == nullptr) {
        TRACE_FAIL_A("New memory", -1, "NULL == pszNULLEndString");
        return -1;
    }
    if (ppszNULLEndString != nullptr)
        *ppszNULLEndString = psz;
    else
        WipeAndDeleteText(psz);
    return 0;
}

int ConverJSONArrayItemtobool(int nIndex, const cJSON* pJSONArray, BYTE* pbValue)
{
    const cJSON* pItem = nullptr;
    int nResult = GetJSONArrayParamItem(nIndex, pJSONArray, &pItem);
    if (nResult != 0) return nResult;
    if (!cJSON_IsBool(pItem)) {
        TRACE_FAIL_A("cJSON_GetObjectItem(type)", VELM_E_JSON_WRONG_TYPE,
                     "(cJSON_True != nItemType && cJSON_False != nItemType)");
        return VELM_E_JSON_WRONG_TYPE;
    }
    if (pbValue != nullptr) *pbValue = cJSON_IsTrue(pItem) ? 1 : 0;
    return 0;
}

int ConstructResponseJSON(cJSON** ppResponseJSON, LPCSTR pszFuncName, int nErrorCode,
                          int nValueType, const void* pValue)
{
    if (pszFuncName == nullptr || *pszFuncName == '\0') {
        TRACE_FAIL_A("Check Parameters(pszFuncName)", kInvalidParameter, "NULL == pszFuncName");
        return kInvalidParameter;
    }
    JSONPtr pObject(cJSON_CreateObject());
    bool bBuilt = pObject &&
                  AddMember(pObject.get(), "function", cJSON_CreateString(pszFuncName)) &&
                  AddMember(pObject.get(), "errorcode", cJSON_CreateNumber(nErrorCode));
    if (bBuilt && nErrorCode != 0) {
        bBuilt = AddMember(pObject.get(), "result", cJSON_CreateFalse());
    } else if (bBuilt && pValue != nullptr) {
        cJSON* pResult = nullptr;
        switch (nValueType) {
        case JSON_RESULT_FALSE:
        case JSON_RESULT_TRUE:
            pResult = cJSON_CreateBool(*static_cast<const BYTE*>(pValue) != 0);
            break;
        case JSON_RESULT_DOUBLE:
            pResult = cJSON_CreateNumber(*static_cast<const double*>(pValue));
            break;
        case JSON_RESULT_STRING: pResult = cJSON_CreateString(static_cast<LPCSTR>(pValue)); break;
        case JSON_RESULT_INT: pResult = cJSON_CreateNumber(*static_cast<const INT*>(pValue)); break;
        default: TRACE_FAIL_A("Check Parameters(nValueType)", -1, "unknown value type"); return -1;
        }
        bBuilt = AddMember(pObject.get(), "result", pResult);
    }
    if (!bBuilt) {
        TRACE_FAIL_A("cJSON_CreateObject", VELM_E_JSON_RESPONSE_NOT_CREATED, "NULL == pJSONObj");
        return VELM_E_JSON_RESPONSE_NOT_CREATED;
    }
    if (ppResponseJSON != nullptr) *ppResponseJSON = pObject.release();
    return 0;
}
