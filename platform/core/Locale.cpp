#include "platform/core/LastError.h"
#include "platform/core/StringConv.h"
#include "platform/core/WinError.h"
#include "platform/core/WinNls.h"

#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <string>

namespace {

// The locale name the C library takes for numbers from the environment.
std::string NumericLocaleName()
{
    for (const char* name : {"LC_ALL", "LC_NUMERIC", "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != 0) return value;
    }
    return "C";
}

bool IsPlainLocale(const std::string& name)
{
    return name == "C" || name == "POSIX" || name.rfind("C.", 0) == 0;
}

// The item in UTF-8, converted from the locale's own character set when that is another.
std::string ReadItem(nl_item item, const std::string& name, bool& ok)
{
    ok = false;
    locale_t loc = newlocale(LC_NUMERIC_MASK | LC_CTYPE_MASK, name.c_str(), nullptr);
    if (loc == nullptr) return {};
    std::string value = nl_langinfo_l(item, loc);
    std::string codeset = nl_langinfo_l(CODESET, loc);
    freelocale(loc);
    if (codeset != "UTF-8" && !value.empty()) {
        iconv_t cd = iconv_open("UTF-8", codeset.c_str());
        if (cd == reinterpret_cast<iconv_t>(-1)) return {};
        char out[32] = {0};
        char* in = value.data();
        size_t inLeft = value.size();
        char* outPtr = out;
        size_t outLeft = sizeof out - 1;
        size_t r = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
        iconv_close(cd);
        if (r == static_cast<size_t>(-1)) return {};
        value.assign(out, outPtr);
    }
    ok = true;
    return value;
}

} // namespace

int GetLocaleInfoW(LCID /*Locale*/, LCTYPE LCType, LPWSTR lpLCData, int cchData)
{
    if (cchData < 0 || (cchData > 0 && lpLCData == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string name = NumericLocaleName();
    std::string value;
    bool plain = IsPlainLocale(name);
    if (LCType == LOCALE_STHOUSAND || LCType == LOCALE_SDECIMAL) {
        bool thousands = LCType == LOCALE_STHOUSAND;
        bool ok = false;
        if (!plain) value = ReadItem(thousands ? THOUSEP : RADIXCHAR, name, ok);
        // An unknown locale falls back to the C locale, as setlocale leaves it.
        if (plain || !ok) value = thousands ? "," : ".";
    } else {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    std::u16string wide = Utf8ToUtf16String(value);
    int needed = static_cast<int>(wide.size()) + 1;
    if (cchData == 0) return needed;
    if (cchData < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(lpLCData, wide.c_str(), static_cast<size_t>(needed) * sizeof(WCHAR));
    return needed;
}
