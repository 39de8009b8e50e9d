#include "pdf/signing/ProgressDisplay.h"

#include "pdf/base/StrUtil.h"
#include "platform/core/WinNls.h"

#include <cstdlib>

namespace {

constexpr ULONGLONG kKiB = 1024;
constexpr ULONGLONG kMiB = kKiB * 1024;
constexpr ULONGLONG kGiB = kMiB * 1024;
constexpr int kDecimalSeparatorLength = 4;

} // namespace

WCHAR* FormatByteSize(ULONGLONG ullBytes)
{
    const ULONGLONG unit = ullBytes > kGiB ? kGiB : ullBytes > kMiB ? kMiB : kKiB;
    const WCHAR* name = unit == kGiB ? u"GB" : unit == kMiB ? u"MB" : u"KB";
    // Hundredths, rounded half up, so that the two decimals always show.
    const ULONGLONG hundredths = static_cast<ULONGLONG>(
        static_cast<double>(ullBytes) * 100 / static_cast<double>(unit) + 0.5);
    WCHAR* whole = str::FormatNumWithThousandSep(hundredths / 100);
    if (whole == nullptr) return nullptr;
    WCHAR point[kDecimalSeparatorLength] = u".";
    if (GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, point, kDecimalSeparatorLength) == 0)
        point[0] = u'.', point[1] = 0;
    WCHAR* text =
        str::Format(u"%s%s%02d %s", whole, point, static_cast<int>(hundredths % 100), name);
    std::free(whole);
    return text;
}
