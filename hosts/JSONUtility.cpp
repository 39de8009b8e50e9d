#include "hosts/JSONUtility.h"

#include "platform/core/StringConv.h"
#include "platform/core/WinError.h"
#include "sdk/codec/ErrorCode.h"
#include "sdk/codec/TraceHelper.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <malloc.h>
#include <new>
#include <openssl/crypto.h>
#include <string_view>

namespace {

constexpr int kInvalidParameter = static_cast<int>(ERROR_INVALID_PARAMETER);
constexpr std::string_view kEscapedNul = NM_ESCAPED_NUL;
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD"; // U+FFFD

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

// The JSON string escapes of the library's printer (the quote, the backslash, the five short
// control escapes, \u00xx for the other control characters), and U+0000 as \u0000. An
// ill-formed UTF-8 sequence goes out as U+FFFD, as the text conversions read it, so what is
// echoed is always valid UTF-8. put receives the output piece by piece.
template <typename Put> void EscapeText(std::string_view text, Put put)
{
    const auto* pb = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = pb[i];
        if (text.substr(i, kEscapedNul.size()) == kEscapedNul) {
            put("\\u0000");
            i += kEscapedNul.size();
            continue;
        }
        if (c >= 0x80) {
            UTF8_SEQUENCE seq = ReadUTF8Sequence(pb + i, text.size() - i);
            put(seq.bValid ? text.substr(i, seq.cb) : kReplacementCharacter);
            i += seq.cb;
            continue;
        }
        ++i;
        switch (c) {
        case '"': put("\\\""); continue;
        case '\\': put("\\\\"); continue;
        case '\b': put("\\b"); continue;
        case '\f': put("\\f"); continue;
        case '\n': put("\\n"); continue;
        case '\r': put("\\r"); continue;
        case '\t': put("\\t"); continue;
        default: break;
        }
        if (c < 0x20) {
            char szEscape[8];
            int cch = std::snprintf(szEscape, sizeof szEscape, "\\u%04x", c);
            put(std::string_view(szEscape, static_cast<size_t>(cch)));
        } else {
            put(text.substr(i - 1, 1));
        }
    }
}

// A piece of a response text: written as it is, or escaped as the contents of a JSON string.
struct TextPiece {
    std::string_view text;
    bool bEscaped = false;
};

// The pieces joined into a new[] text; null without memory.
LPSTR JoinPieces(std::initializer_list<TextPiece> pieces)
{
    size_t cb = 0;
    for (const TextPiece& piece : pieces) {
        if (piece.bEscaped)
            EscapeText(piece.text, [&cb](std::string_view out) { cb += out.size(); });
        else
            cb += piece.text.size();
    }
    LPSTR pszText = new (std::nothrow) char[cb + 1];
    if (pszText == nullptr) return nullptr;
    char* p = pszText;
    auto append = [&p](std::string_view out) {
        std::memcpy(p, out.data(), out.size());
        p += out.size();
    };
    for (const TextPiece& piece : pieces) {
        if (piece.bEscaped)
            EscapeText(piece.text, append);
        else
            append(piece.text);
    }
    *p = '\0';
    return pszText;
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
    constexpr std::string_view kTail = "}";
    if (pszRandomId == nullptr || *pszRandomId == '\0')
        return JoinPieces({{kHead}, {name, true}, {kCode}, {code}, {kResult}, {kTail}});
    return JoinPieces({{kHead},
                       {name, true},
                       {kCode},
                       {code},
                       {kResult},
                       {", \"randomId\":\""},
                       {pszRandomId, true},
                       {"\""},
                       {kTail}});
}

// The printed response object with "randomId" added as its last member. The id is written
// here rather than by the library's printer, which would cut it at a U+0000 and pass
// ill-formed UTF-8 on.
LPSTR AppendRandomId(std::string_view printed, LPCSTR pszRandomId)
{
    if (printed.empty() || printed.back() != '}') return nullptr;
    return JoinPieces({{printed.substr(0, printed.size() - 1)},
                       {",\"randomId\":\""},
                       {pszRandomId, true},
                       {"\"}"}});
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of a "\uXXXX" escape at p.
bool ReadEscapedUnit(const char* p, unsigned* puUnit)
{
    if (p[0] != '\\' || p[1] != 'u') return false;
    unsigned uUnit = 0;
    for (int i = 2; i < 6; ++i) {
        int nDigit = HexDigit(p[i]);
        if (nDigit < 0) return false;
        uUnit = uUnit << 4 | static_cast<unsigned>(nDigit);
    }
    *puUnit = uUnit;
    return true;
}

constexpr bool IsHighSurrogate(unsigned u)
{
    return u >= 0xD800 && u <= 0xDBFF;
}

constexpr bool IsLowSurrogate(unsigned u)
{
    return u >= 0xDC00 && u <= 0xDFFF;
}

// Rewrites what the parser would refuse or cut, never lengthening the text: an escaped
// surrogate without its partner (a text cut inside a character) becomes \ufffd, as the text
// conversions read such a unit; an escaped U+0000 becomes NM_ESCAPED_NUL; the bytes C0 and C1,
// which no UTF-8 text holds, become FF, which reads alike (one U+FFFD each), so that
// NM_ESCAPED_NUL can only stand for an escape. With pOut null, only tells whether anything
// would change; otherwise writes the text, NUL-terminated, to pOut (the text's length + 1).
bool RewriteForParser(LPCSTR pszText, char* pOut)
{
    bool bChanged = false;
    bool bInString = false;
    char* q = pOut;
    for (const char* p = pszText; *p != '\0';) {
        const auto c = static_cast<unsigned char>(*p);
        std::string_view in(p, 1); // what is read
        std::string_view out = in; // what is written in its place
        unsigned uUnit = 0, uNext = 0;
        if (c == 0xC0 || c == 0xC1) {
            out = "\xFF";
        } else if (c == '"') {
            bInString = !bInString;
        } else if (bInString && ReadEscapedUnit(p, &uUnit)) {
            in = out = std::string_view(p, 6);
            if (uUnit == 0)
                out = kEscapedNul;
            else if (IsHighSurrogate(uUnit) && ReadEscapedUnit(p + 6, &uNext) &&
                     IsLowSurrogate(uNext))
                in = out = std::string_view(p, 12);
            else if (IsHighSurrogate(uUnit) || IsLowSurrogate(uUnit))
                out = "\\ufffd";
        } else if (bInString && c == '\\' && p[1] != '\0') {
            in = out = std::string_view(p, 2); // an escaped quote does not end the string
        }
        if (out.data() != in.data()) {
            if (pOut == nullptr) return true;
            bChanged = true;
        }
        if (q != nullptr) {
            std::memcpy(q, out.data(), out.size());
            q += out.size();
        }
        p += in.size();
    }
    if (q != nullptr) *q = '\0';
    return bChanged;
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
    // Usually nothing needs rewriting, and the request is parsed as it came.
    HostText rewritten;
    if (RewriteForParser(pszRequestMsg, nullptr)) {
        rewritten.reset(new (std::nothrow) char[std::strlen(pszRequestMsg) + 1]);
        if (!rewritten) {
            TRACE_FAIL_A("New memory(request)", -1, "NULL == pszRewritten");
            return -1;
        }
        RewriteForParser(pszRequestMsg, rewritten.get());
    }
    JSONPtr pRoot(cJSON_Parse(rewritten ? rewritten.get() : pszRequestMsg));
    if (!pRoot) {
        TRACE_FAIL_A("cJSON_Parse(pszRequestMsg)", -1, "NULL == pJsonRoot");
        return -1;
    }
    // The random id is taken first, so that a page gets its answer back under its own id
    // even when the rest of the request is refused.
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
        JSONText pszPrinted(cJSON_PrintUnformatted(pResponseJSON));
        if (pszPrinted)
            pszText = bHasRandomId ? AppendRandomId(pszPrinted.get(), pszUTF8RandomId)
                                   : CopyText(pszPrinted.get());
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
    // Cut at its U+0000, the text would reach the agent as a different one: a message signed
    // in part, a path to another file.
    if (std::strstr(pItem->valuestring, NM_ESCAPED_NUL) != nullptr) {
        TRACE_FAIL_A("Check Parameters(text)", E_INVALIDARG, "text holds U+0000");
        return E_INVALIDARG;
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

int ConverJSONArrayItemtoint(int nIndex, const cJSON* pJSONArray, int* pnValue)
{
    const cJSON* pItem = nullptr;
    int nResult = GetJSONArrayParamItem(nIndex, pJSONArray, &pItem);
    if (nResult != 0) return nResult;
    if (!cJSON_IsNumber(pItem)) {
        TRACE_FAIL_A("cJSON_GetObjectItem(type)", VELM_E_JSON_WRONG_TYPE,
                     "(cJSON_Number != nItemType)");
        return VELM_E_JSON_WRONG_TYPE;
    }
    // The library's integer view: the fraction dropped, values beyond int held at its limits.
    if (pnValue != nullptr) *pnValue = pItem->valueint;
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
