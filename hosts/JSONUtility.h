// The JSON side of the native-messaging hosts, shared by every host program: requests parsed
// into command name, parameters and random id; parameters read by position; responses built
// and printed. Texts handed out are new[] buffers; they may carry key material, so they are
// released with WipeAndDeleteText.
//
// The JSON library's member lookup ignores letter case and takes the first of two equal names,
// and its parser ignores text after the first complete value; requests rely on all three.
#pragma once

#include "platform/core/WinTypes.h"

#include <cJSON.h>
#include <cstddef>
#include <memory>

// Value kinds of ConstructResponseJSON (the early type numbers of the JSON library).
enum : int {
    JSON_RESULT_FALSE = 0,  // a boolean from the BYTE at pValue (non-zero true)
    JSON_RESULT_TRUE = 1,   // the same
    JSON_RESULT_DOUBLE = 3, // a number from the double at pValue
    JSON_RESULT_STRING = 4, // a string from the NUL-terminated UTF-8 text at pValue
    JSON_RESULT_INT = 7,    // a number from the 32-bit integer at pValue
};

struct JSONDeleter {
    void operator()(cJSON* p) const { cJSON_Delete(p); }
};
using JSONPtr = std::unique_ptr<cJSON, JSONDeleter>;

// Wipes and frees a text of the host (new[]); null is allowed.
void WipeAndDeleteText(LPSTR psz);
void WipeAndDeleteText(LPWSTR pwsz);
void WipeAndDeleteBuffer(LPSTR p, size_t cb);
struct TextDeleter {
    void operator()(LPSTR p) const { WipeAndDeleteText(p); }
};
using HostText = std::unique_ptr<char[], TextDeleter>;

// Makes the JSON library wipe every block it frees (parsed requests hold keys and messages).
// Called once before the first request.
void UseWipingJSONAllocator();

// A request holds a handful of values. A text of many small ones would make the parsed tree
// (and its copy of "params") dozens of times larger than the text, so such a text is refused
// before it is parsed; far above any real request.
inline constexpr size_t NM_MAX_REQUEST_VALUES = 0x10000;

// The parser keeps each string as a NUL-terminated copy, in which an escaped U+0000 would cut
// the text short. Parsed requests carry it as these two bytes, which no UTF-8 text holds.
inline constexpr char NM_ESCAPED_NUL[] = "\xC0\x80";

// Parses a request. Texts are read as the text conversions read them: an escaped surrogate
// without its partner becomes U+FFFD (ill-formed UTF-8 is left for the conversions and for the
// response to replace); an escaped U+0000 becomes NM_ESCAPED_NUL. On success (0):
// *ppszUTF8FuncName a copy of "function", *ppParams a deep copy of "params" (cJSON_Delete),
// *ppszUTF8RandomId a copy of "randomId" or unchanged when there is none. 87 for a null or
// empty text; -1 when the text is not JSON, holds more than NM_MAX_REQUEST_VALUES values,
// "randomId" is not a string, "function" is missing or not a string, "params" is missing, or
// memory runs out. A string "randomId" is copied before "function" and "params" are looked at:
// after a later failure the copy is the caller's too. Any out-pointer may be null.
int ParseRequestMsgToJSON(LPSTR* ppszUTF8FuncName, cJSON** ppParams, LPCSTR pszRequestMsg,
                          LPSTR* ppszUTF8RandomId);

// The response text: the object printed without whitespace, with "randomId" added last when
// the request carried a non-empty one; without an object, the fallback answer
// {"function":"<name>", "errorcode":-2146893779, "result":false[, "randomId":"<id>"]}.
// The name and the id are echoed whole and as valid UTF-8: NM_ESCAPED_NUL as \u0000, an
// ill-formed sequence as U+FFFD.
// Returns 0; *ppszResponseMsg is null only when memory ran out.
int ConvertJSONToResponseMsg(LPCSTR pszUTF8FuncName, LPCSTR pszUTF8RandomId, cJSON* pResponseJSON,
                             LPSTR* ppszResponseMsg);

// The parameter at nIndex (from 0) of the children of pJSONArray; an object there stands for
// its member "param". 0 with *ppItem; 87 for no array, a negative index or an index not below
// the count; NTE_INTERNAL_ERROR when the child cannot be reached; 0xA0073204 for an object
// without "param".
int GetJSONArrayParamItem(int nIndex, const cJSON* pJSONArray, const cJSON** ppItem);

// A string parameter as a new NUL-terminated UTF-8 copy (an empty string is valid);
// 0xA0073204 for any other type, E_INVALIDARG for a text holding U+0000, -1 without memory,
// else as GetJSONArrayParamItem.
int ConverJSONArrayItemtoNULLEndString(int nIndex, const cJSON* pJSONArray,
                                       LPSTR* ppszNULLEndString);
// A parameter that must be JSON true or false: *pbValue becomes 1 or 0 (written only on
// success); 0xA0073204 for any other type, else as GetJSONArrayParamItem.
int ConverJSONArrayItemtobool(int nIndex, const cJSON* pJSONArray, BYTE* pbValue);
// A parameter that must be a JSON number: *pnValue becomes its integer part (held at the limits
// of int; written only on success); 0xA0073204 for any other type, else as GetJSONArrayParamItem.
int ConverJSONArrayItemtoint(int nIndex, const cJSON* pJSONArray, int* pnValue);

// Builds {"function", "errorcode", "result"}: "errorcode" is nErrorCode as a signed number;
// "result" is false when nErrorCode is not 0, absent when pValue is null, else the value of
// kind nValueType. 87 for a null or empty name, -1 for an unknown kind, 0xA0073202 when memory
// runs out; no object then.
int ConstructResponseJSON(cJSON** ppResponseJSON, LPCSTR pszFuncName, int nErrorCode,
                          int nValueType, const void* pValue);
