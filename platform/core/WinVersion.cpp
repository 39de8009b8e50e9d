/*
 * Answers version queries from an environment setting instead of from the real system. Both query
 * functions read the setting afresh on each call, so a change to it shows at the next call, while
 * the build number is a constant. A caller checking a version first packs its comparison operators
 * into a 64-bit mask, three bits for each type, and then passes that mask with the wanted values
 * to be judged. Failures are reported through the last error.
 */
#include "platform/core/WinVersion.h"

#include "platform/core/LastError.h"
#include "platform/core/WinError.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr DWORD kDefaultBuild = 19045;

// The initial values are the version reported when the setting is absent or unusable.
struct SystemVersion {
    DWORD dwMajor = 10;
    DWORD dwMinor = 0;
    WORD wServicePackMajor = 0;
    WORD wServicePackMinor = 0;
    BYTE bProductType = VER_NT_WORKSTATION;
};

// A setting that does not read as a version leaves the default.
SystemVersion ReadSystemVersion()
{
    // The fields read below go into locals first, so each early return hands back the untouched
    // defaults and not a half-applied setting.
    SystemVersion version;
    const char* setting = std::getenv("ZELVANE_WINDOWS_VERSION");
    if (setting == nullptr || *setting == '\0') return version;
    unsigned major = 0, minor = 0, spMajor = 0, spMinor = 0;
    int consumed = 0;
    // %n stores how many characters were read so far and is not counted in fields. "6.1.1 server"
    // gives fields 3 and consumed 5, leaving " server"; "10.0." gives 2 and 4, leaving ".", which
    // is rejected below.
    const int fields = std::sscanf(setting, "%u.%u%n.%u%n.%u%n", &major, &minor, &consumed,
                                   &spMajor, &consumed, &spMinor, &consumed);
    // Major and minor are required. The 16-bit limit keeps the casts to WORD below from cutting a
    // service pack number.
    if (fields < 2 || major > 0xFFFF || minor > 0xFFFF || spMajor > 0xFFFF || spMinor > 0xFFFF)
        return version;
    const char* rest = setting + consumed;
    // The suffix must match exactly, with one space and in lower case; other trailing text
    // discards the whole setting.
    if (std::strcmp(rest, " server") == 0)
        version.bProductType = VER_NT_SERVER;
    else if (*rest != '\0')
        return version;
    version.dwMajor = major;
    version.dwMinor = minor;
    version.wServicePackMajor = static_cast<WORD>(fields >= 3 ? spMajor : 0);
    version.wServicePackMinor = static_cast<WORD>(fields >= 4 ? spMinor : 0);
    return version;
}

// dwType must be a single type bit, as its position selects the three-bit slot and __builtin_ctz
// is undefined for 0. VER_BUILDNUMBER (4) is bit 2, so its condition sits at bits 6 to 8.
BYTE ConditionOf(ULONGLONG dwlConditionMask, DWORD dwType)
{
    const int shift = __builtin_ctz(dwType) * 3;
    return static_cast<BYTE>((dwlConditionMask >> shift) & 7);
}

// difference is system minus wanted, so VER_GREATER asks for a system newer than the wanted value.
// A condition outside 1 to 5, such as an empty slot's 0, is not met.
bool Meets(long long difference, BYTE condition)
{
    switch (condition) {
    case VER_EQUAL: return difference == 0;
    case VER_GREATER: return difference > 0;
    case VER_GREATER_EQUAL: return difference >= 0;
    case VER_LESS: return difference < 0;
    case VER_LESS_EQUAL: return difference <= 0;
    default: return false;
    }
}

} // namespace

BOOL GetVersionExW(LPOSVERSIONINFOW lpVersionInformation)
{
    // The caller sets dwOSVersionInfoSize beforehand; it is the only sign of which structure the
    // pointer leads to.
    if (lpVersionInformation == nullptr ||
        (lpVersionInformation->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW) &&
         lpVersionInformation->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXW))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const SystemVersion version = ReadSystemVersion();
    lpVersionInformation->dwMajorVersion = version.dwMajor;
    lpVersionInformation->dwMinorVersion = version.dwMinor;
    lpVersionInformation->dwBuildNumber = kDefaultBuild;
    lpVersionInformation->dwPlatformId = VER_PLATFORM_WIN32_NT;
    // Zeroing the whole array also terminates the text copied below, as that loop stops before the
    // null.
    std::memset(lpVersionInformation->szCSDVersion, 0, sizeof lpVersionInformation->szCSDVersion);
    if (version.wServicePackMajor != 0) {
        char text[32];
        // At most "Service Pack 65535", 18 characters, which fits both buffers. The text is ASCII,
        // so widening each char gives valid UTF-16.
        std::snprintf(text, sizeof text, "Service Pack %u", version.wServicePackMajor);
        for (size_t i = 0; text[i] != '\0'; ++i)
            lpVersionInformation->szCSDVersion[i] = static_cast<WCHAR>(text[i]);
    }
    // The larger structure starts with the same members in the same order, and the size given by
    // the caller says the extra ones are there to write.
    if (lpVersionInformation->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXW)) {
        auto* ex = reinterpret_cast<LPOSVERSIONINFOEXW>(lpVersionInformation);
        ex->wServicePackMajor = version.wServicePackMajor;
        ex->wServicePackMinor = version.wServicePackMinor;
        ex->wSuiteMask = 0;
        ex->wProductType = version.bProductType;
        ex->wReserved = 0;
    }
    return TRUE;
}

// Returns the updated mask, so calls are chained, each adding its types. VER_MAJORVERSION (bit 1)
// with VER_GREATER_EQUAL (3) puts 3 << 3 = 0x18 into the mask.
ULONGLONG VerSetConditionMask(ULONGLONG ConditionMask, DWORD TypeMask, BYTE Condition)
{
    for (DWORD bit = 1; bit != 0 && bit <= VER_PRODUCT_TYPE; bit <<= 1) {
        if ((TypeMask & bit) == 0) continue;
        const int shift = __builtin_ctz(bit) * 3;
        // The slot is cleared first, so a second call for the same type replaces the condition
        // instead of mixing its bits with the old ones.
        ConditionMask &= ~(ULONGLONG{7} << shift);
        ConditionMask |= ULONGLONG{static_cast<BYTE>(Condition & 7)} << shift;
    }
    return ConditionMask;
}

BOOL VerifyVersionInfoW(LPOSVERSIONINFOEXW lpVersionInformation, DWORD dwTypeMask,
                        ULONGLONG dwlConditionMask)
{
    if (lpVersionInformation == nullptr || dwTypeMask == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const SystemVersion version = ReadSystemVersion();
    // The version numbers, most significant first, as one number compared once.
    const struct {
        DWORD dwType;
        // Signed and wider than DWORD, so that a system older than wanted gives a negative
        // difference instead of wrapping round.
        long long llSystem;
        long long llWanted;
    } parts[] = {
        {VER_MAJORVERSION, version.dwMajor, lpVersionInformation->dwMajorVersion},
        {VER_MINORVERSION, version.dwMinor, lpVersionInformation->dwMinorVersion},
        {VER_SERVICEPACKMAJOR, version.wServicePackMajor, lpVersionInformation->wServicePackMajor},
        {VER_SERVICEPACKMINOR, version.wServicePackMinor, lpVersionInformation->wServicePackMinor},
    };
    BYTE condition = 0;
    long long difference = 0;
    // The first type asked for supplies the condition and the first unequal part supplies the
    // difference. System 10.0 against wanted 6.1 with VER_GREATER_EQUAL gives 10 - 6 = 4, so the
    // minor difference of -1 is not looked at and the check passes.
    for (const auto& part : parts) {
        if ((dwTypeMask & part.dwType) == 0) continue;
        if (condition == 0) condition = ConditionOf(dwlConditionMask, part.dwType);
        if (difference == 0) difference = part.llSystem - part.llWanted;
    }
    // With none of the four parts in dwTypeMask, condition stays 0 and this step passes.
    bool ok = condition == 0 || Meets(difference, condition);
    // Build, platform and product type are each judged separately under their own condition, and
    // only while everything before them has passed.
    if (ok && (dwTypeMask & VER_BUILDNUMBER) != 0)
        ok = Meets(static_cast<long long>(kDefaultBuild) - lpVersionInformation->dwBuildNumber,
                   ConditionOf(dwlConditionMask, VER_BUILDNUMBER));
    if (ok && (dwTypeMask & VER_PLATFORMID) != 0)
        ok = Meets(static_cast<long long>(VER_PLATFORM_WIN32_NT) -
                       lpVersionInformation->dwPlatformId,
                   ConditionOf(dwlConditionMask, VER_PLATFORMID));
    if (ok && (dwTypeMask & VER_PRODUCT_TYPE) != 0)
        ok =
            Meets(static_cast<long long>(version.bProductType) - lpVersionInformation->wProductType,
                  ConditionOf(dwlConditionMask, VER_PRODUCT_TYPE));
    if (!ok) SetLastError(ERROR_OLD_WIN_VERSION);
    return ok ? TRUE : FALSE;
}
