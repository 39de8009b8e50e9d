/*
 * Wraps system services for the viewer: registry values, links, starting programs, printers, code
 * page detection, text normalization, themes, execution prevention, file versions, monitors and
 * the clipboard. The functions stand mostly alone and share no state of their own. Functions that
 * return text give a heap block for the caller to free. Two orders matter: system libraries are
 * released only after the last call into them, and the clipboard functions with appendOnly set
 * need a clipboard the caller has already opened.
 */
#include "pdf/base/SysUtil.h"

#include "pdf/base/FileUtil.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/ThreadUtil.h"
#include "pdf/base/WinUtil.h"
#include "platform/com/ComApi.h"
#include "platform/core/StringConv.h"
#include "platform/core/WinError.h"
#include "platform/loader/LibLoader.h"
#include "platform/loader/Version.h"
#include "platform/nls/MLang.h"
#include "platform/nls/Normalization.h"
#include "platform/print/WinSpool.h"
#include "platform/registry/Registry.h"
#include "platform/shell/Shell.h"
#include "platform/sync/Process.h"
#include "platform/ui/ObjStream.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace {

// Lets unique_ptr own blocks from the C heap, such as those of calloc, str:: functions and
// realpath, which must not go to delete.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// Asks for the size first, then reads into a buffer of that size. view is added to the access
// rights to pick a registry view. *out is set only on success, and the key is closed on either
// outcome once opened.
LSTATUS ReadRegStrIn(HKEY root, const WCHAR* subkey, const WCHAR* valueName, REGSAM view,
                     WCHAR** out)
{
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(root, subkey, 0, KEY_READ | view, &key);
    if (status != ERROR_SUCCESS) return status;
    DWORD cb = 0;
    status = RegQueryValueExW(key, valueName, nullptr, nullptr, nullptr, &cb);
    if (status == ERROR_SUCCESS) {
        // Room for a value stored without its terminator, zero-filled so it gets one.
        size_t cch = cb / sizeof(WCHAR) + 1;
        // Six stored bytes give four characters. The second query may fill only the first three,
        // so the last stays zero. A value that grew in between fails the query and the buffer is
        // freed.
        auto* buf = static_cast<WCHAR*>(std::calloc(cch, sizeof(WCHAR)));
        if (buf == nullptr) {
            status = ERROR_NOT_ENOUGH_MEMORY;
        } else {
            status = RegQueryValueExW(key, valueName, nullptr, nullptr,
                                      reinterpret_cast<BYTE*>(buf), &cb);
            if (status == ERROR_SUCCESS)
                *out = buf;
            else
                std::free(buf);
        }
    }
    RegCloseKey(key);
    return status;
}

// Tries every position, so the letters may stand anywhere in the port name and in any case.
bool ContainsUsb(const WCHAR* s)
{
    for (; *s != 0; ++s)
        if (str::StartsWithI(s, u"USB")) return true;
    return false;
}

// The argument in quotes as the C run-time's command-line rules read it back unchanged:
// backslashes before a quote or the closing quote doubled, quotes escaped.
void AppendQuotedArg(std::u16string& cmd, const WCHAR* arg)
{
    cmd += u" \"";
    // Backslashes are held back until the next character shows whether they need doubling.
    size_t backslashes = 0;
    for (const WCHAR* p = arg; *p != 0; ++p) {
        if (*p == u'\\') {
            backslashes++;
            continue;
        }
        if (*p == u'"') {
            // Each held backslash is doubled and one more escapes the quote: one backslash and a
            // quote become three backslashes and a quote.
            cmd.append(backslashes * 2 + 1, u'\\');
        } else {
            // Before an ordinary character backslashes are literal, so those inside C:\dir\file
            // stay single.
            cmd.append(backslashes, u'\\');
        }
        backslashes = 0;
        cmd += *p;
    }
    // Without doubling, an argument ending in a backslash would escape the closing quote and
    // swallow the next argument.
    cmd.append(backslashes * 2, u'\\');
    cmd += u'"';
}

} // namespace

WCHAR* ReadRegStr(HKEY root, const WCHAR* subkey, const WCHAR* valueName)
{
    if (subkey == nullptr) return nullptr;
    WCHAR* value = nullptr;
    LSTATUS status = ReadRegStrIn(root, subkey, valueName, 0, &value);
    // A 32-bit process sees a redirected part of the machine hive, so a value not found there is
    // looked up once more in the 64-bit view. Other errors and other roots are not retried.
    if (status == ERROR_FILE_NOT_FOUND && root == HKEY_LOCAL_MACHINE)
        ReadRegStrIn(root, subkey, valueName, KEY_WOW64_64KEY, &value);
    return value;
}

// Removes the key with everything below it. A key that does not exist counts as deleted, so
// repeating the call succeeds.
bool DeleteRegKey(HKEY root, const WCHAR* subkey, bool /*grantAccess*/)
{
    if (subkey == nullptr) return false;
    LSTATUS status = SHDeleteKeyW(root, subkey);
    return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
}

// Handles symbolic links of the file system. Null means the path is not a link, or its target
// cannot be resolved.
WCHAR* ResolveShellLink(const WCHAR* path)
{
    std::unique_ptr<char, FreeDeleter> native(str::ToUtf8(path));
    if (native == nullptr) return nullptr;
    struct stat st {};
    // lstat looks at the link itself, where stat would follow it and never report one.
    if (lstat(native.get(), &st) != 0 || !S_ISLNK(st.st_mode)) return nullptr;
    // Follows the whole chain to an absolute path and fails when the final target does not exist.
    std::unique_ptr<char, FreeDeleter> target(realpath(native.get(), nullptr));
    if (target == nullptr) return nullptr;
    return str::ToWide(target.get(), CP_UTF8);
}

bool LaunchFile(const WCHAR* path, const WCHAR* params, const WCHAR* verb)
{
    if (path == nullptr) return false;
    constexpr int kShowNormal = 1; // SW_SHOWNORMAL
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // Suppresses the system's error box, so a failure shows only in the return value.
    info.fMask = SEE_MASK_FLAG_NO_UI;
    info.lpVerb = verb;
    info.lpFile = path;
    info.lpParameters = params;
    info.nShow = kShowNormal;
    return ShellExecuteExW(&info) != FALSE;
}

WCHAR* GetDefaultPrinterName()
{
    constexpr DWORD kPrinterNameSize = 512;
    WCHAR buf[kPrinterNameSize];
    // Counted in characters, not bytes; the call overwrites it with the length used or needed.
    DWORD cch = kPrinterNameSize;
    if (!GetDefaultPrinterW(buf, &cch)) return nullptr;
    return str::Dup(buf);
}

// Joins the local printers' names with "|", as in "A|B". Null covers no printers, none left after
// filtering, and failure.
WCHAR* GetAllPrinterNames(int flags)
{
    DWORD cbNeeded = 0;
    DWORD count = 0;
    // Succeeding without a buffer means there is no printer.
    if (EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, 2, nullptr, 0, &cbNeeded, &count))
        return nullptr;
    std::unique_ptr<BYTE, FreeDeleter> buf;
    bool ok = false;
    // A printer added between sizing and reading makes the first read fail. That call has updated
    // cbNeeded, so the second round allocates enough.
    for (int attempt = 0; attempt < 2 && !ok; ++attempt) {
        LogLastError();
        buf.reset(static_cast<BYTE*>(std::calloc(cbNeeded > 0 ? cbNeeded : 1, 1)));
        if (buf == nullptr) return nullptr;
        ok = EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, 2, buf.get(), cbNeeded, &cbNeeded,
                           &count) != FALSE;
    }
    if (!ok) return nullptr;
    // The strings these entries point to lie in the same buffer, so it must outlive the loop.
    const auto* printers = reinterpret_cast<const PRINTER_INFO_2W*>(buf.get());
    Vec<WCHAR> names;
    for (DWORD i = 0; i < count; ++i) {
        const PRINTER_INFO_2W& p = printers[i];
        TraceLogF(u"Name:%ws", p.pPrinterName);
        TraceLogF(u"Driver:%ws", p.pDriverName);
        TraceLogF(u"Port:%ws", p.pPortName);
        TraceLogF(u"Status:0x%08x, Attributes:0x%08x\n", p.Status, p.Attributes);
        // With the filter on, a printer stays if its driver reports at least one media type name
        // or its port mentions USB. A failed capability query returns -1 and so does not count.
        bool keep = (flags & EXCLUDE_VIRTUAL_PRINTER) == 0;
        if (!keep) {
            int mediaTypes = DeviceCapabilitiesW(p.pPrinterName, p.pPortName, DC_MEDIATYPENAMES,
                                                 nullptr, p.pDevMode);
            TraceLogF(u"MediaTypeNames count: %d\n", mediaTypes);
            keep = mediaTypes >= 1 || (p.pPortName != nullptr && ContainsUsb(p.pPortName));
        }
        if (!keep) continue;
        names.Append(p.pPrinterName, static_cast<size_t>(-1));
        names.Append(u'|');
    }
    if (names.IsEmpty()) return nullptr;
    // Removes the separator after the last name. The list must not be empty here, which the check
    // above ensures.
    names.RemoveAt(names.Size() - 1);
    return names.StealData();
}

// Returns 0 when there is no guess, so callers need a fallback of their own.
UINT GuessTextCodepage(const char* data, size_t len)
{
    if (data == nullptr || len == 0) return 0;
    // The detector takes a signed length, so longer data is judged by its first INT_MAX bytes.
    INT cb = len > INT_MAX ? INT_MAX : static_cast<INT>(len);
    DetectEncodingInfo info{};
    // Goes in as the room in info, one entry, and comes back as the number of results.
    INT scores = 1;
    HRESULT hr = DetectInputCodepage(MLDETECTCP_NONE, 0, data, &cb, &info, &scores);
    // SUCCEEDED would be too weak here: S_FALSE is a success code too, but is not accepted as a
    // detection.
    if (hr != S_OK || scores != 1) return 0;
    return info.nCodePage;
}

namespace str {

WCHAR* NormalizeNfkc(const WCHAR* s)
{
    using NormalizeStringFn = int (*)(NORM_FORM, LPCWSTR, int, LPWSTR, int);
    if (s == nullptr) return nullptr;
    WCHAR system[MAX_PATH];
    UINT n = GetSystemDirectoryW(system, MAX_PATH);
    // A return of MAX_PATH or more is the size needed, and the buffer then holds no usable path.
    if (n == 0 || n >= MAX_PATH) return nullptr;
    // The full path ties the load to the system directory instead of the library search order.
    std::unique_ptr<WCHAR, FreeDeleter> libPath(path::Join(system, kNormalizationLibrary));
    HMODULE lib = libPath != nullptr ? LoadLibraryW(libPath.get()) : nullptr;
    if (lib == nullptr) return nullptr;
    auto normalize = reinterpret_cast<NormalizeStringFn>(GetProcAddress(lib, "NormalizeString"));
    WCHAR* result = nullptr;
    // A length of -1 includes the terminator, in the estimate and in the result alike.
    int estimate = normalize != nullptr ? normalize(NormalizationKC, s, -1, nullptr, 0) : 0;
    if (estimate > 0) {
        // The first call only estimates, so half as much again is added: 100 becomes 151. If that
        // is still too small, the second call fails and the result is null.
        int cch = estimate + estimate / 2 + 1;
        auto* buf = static_cast<WCHAR*>(std::calloc(static_cast<size_t>(cch), sizeof(WCHAR)));
        if (buf != nullptr && normalize(NormalizationKC, s, -1, buf, cch) > 0)
            result = buf;
        else
            std::free(buf);
    }
    FreeLibrary(lib);
    return result;
}

} // namespace str

// S_FALSE, for a thread already initialized, counts as success and must be balanced by
// CoUninitialize too. The object must therefore be destroyed on the thread that created it.
ScopedCom::ScopedCom() : m_initialized(SUCCEEDED(CoInitialize(nullptr))) {}

ScopedCom::~ScopedCom()
{
    // A failed CoInitialize (another threading model) took nothing to give back.
    if (m_initialized) CoUninitialize();
}

namespace win {

// The function is looked up at run time, so a system without the library or the export simply
// counts as not themed.
bool IsAppThemed()
{
    HMODULE theme = LoadSystemLibrary(u"uxtheme.dll");
    if (theme == nullptr) return false;
    using IsAppThemedFn = BOOL (*)();
    auto isThemed = reinterpret_cast<IsAppThemedFn>(GetProcAddress(theme, "IsAppThemed"));
    bool themed = isThemed != nullptr && isThemed() != FALSE;
    FreeLibrary(theme);
    return themed;
}

} // namespace win

// True only when the stored data is exactly four bytes long. Unlike ReadRegStr, there is no second
// try in the 64-bit view.
bool ReadRegDword(HKEY root, const WCHAR* subkey, const WCHAR* valueName, DWORD* value)
{
    HKEY key = nullptr;
    if (value == nullptr || RegOpenKeyExW(root, subkey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    DWORD cb = sizeof(DWORD);
    DWORD type = 0;
    LSTATUS status =
        RegQueryValueExW(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(value), &cb);
    RegCloseKey(key);
    return status == ERROR_SUCCESS && cb == sizeof(DWORD);
}

// Makes one attempt without reporting the outcome. The ntdll route is taken only when kernel32
// does not offer the function, not when the call itself fails.
void EnableDataExecutionPrevention()
{
    if (HMODULE kernel = LoadSystemLibrary(u"kernel32.dll")) {
        using SetDepFn = BOOL (*)(DWORD);
        auto setDep = reinterpret_cast<SetDepFn>(GetProcAddress(kernel, "SetProcessDEPPolicy"));
        if (setDep != nullptr) {
            setDep(PROCESS_DEP_ENABLE);
            FreeLibrary(kernel);
            return;
        }
        FreeLibrary(kernel);
    }
    HMODULE ntdll = LoadSystemLibrary(u"ntdll.dll");
    if (ntdll == nullptr) return;
    using NtSetInformationProcessFn = LONG (*)(HANDLE, ULONG, PVOID, ULONG);
    auto setInfo = reinterpret_cast<NtSetInformationProcessFn>(
        GetProcAddress(ntdll, "NtSetInformationProcess"));
    constexpr ULONG kProcessExecuteFlags = 34;
    // The pseudo handle of the current process, which needs no closing.
    const auto kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));
    if (setInfo != nullptr) {
        ULONG executeFlags = 5; // execution disabled, permanently
        setInfo(kCurrentProcess, kProcessExecuteFlags, &executeFlags, sizeof executeFlags);
    }
    FreeLibrary(ntdll);
}

// Returns the major number in the high word and the minor in the low one: 3.2 gives 0x00030002. 0
// stands for any failure.
DWORD GetFileVersion(const WCHAR* path)
{
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeW(path, &handle);
    if (size == 0) return 0;
    std::unique_ptr<BYTE, FreeDeleter> data(static_cast<BYTE*>(std::calloc(size, 1)));
    if (data == nullptr || !GetFileVersionInfoW(path, handle, size, data.get())) return 0;
    VS_FIXEDFILEINFO* info = nullptr;
    UINT len = 0;
    if (!VerQueryValueW(data.get(), u"\\", reinterpret_cast<LPVOID*>(&info), &len) ||
        len < sizeof(VS_FIXEDFILEINFO))
        return 0;
    // info points into data, so the value is read out before the buffer is freed on return.
    return info->dwFileVersionMS;
}

// Element 0 is the program and the rest are its arguments, none of which may be null. Each is
// quoted separately, so blanks and empty arguments arrive intact.
bool LaunchArguments(WCHAR* const* argv, size_t argc)
{
    if (argv == nullptr || argc == 0 || argv[0] == nullptr) return false;
    // The program element ends at the next quote: a program path with one cannot be given.
    const std::u16string_view program(argv[0]);
    if (program.find(u'"') != std::u16string_view::npos) return false;
    std::u16string cmd = u"\"" + std::u16string(program) + u"\"";
    for (size_t i = 1; i < argc; i++)
        AppendQuotedArg(cmd, argv[i]);
    HANDLE process = LaunchProcess(cmd.c_str());
    if (process == nullptr) return false;
    // Closing the handle does not end the program; it only gives up the means to wait for it.
    CloseHandle(process);
    return true;
}

// The caller owns the returned process handle and must close it. With no application name passed,
// the system takes the program from the start of the command line, so a path with blanks must be
// quoted.
HANDLE LaunchProcess(const WCHAR* cmdLine, const WCHAR* currDir, DWORD flags)
{
    if (cmdLine == nullptr) return nullptr;
    std::unique_ptr<WCHAR, FreeDeleter> cmd(str::Dup(cmdLine)); // the call may write to it
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, cmd.get(), nullptr, nullptr, FALSE, flags, nullptr, currDir, &si,
                        &pi))
        return nullptr;
    CloseHandle(pi.hThread);
    return pi.hProcess;
}

// Callback for enumerating monitors; data is the RectI that gathers their union. It returns TRUE
// in all cases, so that enumeration goes on to the last monitor.
BOOL MonitorEnumUnionProc(HMONITOR /*hMonitor*/, HDC /*hdc*/, LPRECT rcMonitor, LPARAM data)
{
    auto* acc = reinterpret_cast<RectI*>(data);
    if (acc == nullptr || rcMonitor == nullptr) return TRUE;
    const RectI r = RectI::FromRECT(*rcMonitor).Normalized();
    if (r.dx == 0 || r.dy == 0) return TRUE;
    // An empty accumulator is replaced, not merged, or the union would wrongly take in its origin.
    // Callers start with a zero rectangle.
    if (acc->dx <= 0 || acc->dy <= 0) {
        *acc = r;
        return TRUE;
    }
    // Works on edges, as monitors may lie at negative positions: {0, 0, 1920, 1080} and {-1280, 0,
    // 1280, 1024} give {-1280, 0, 3200, 1080}.
    int left = std::min(acc->x, r.x);
    int top = std::min(acc->y, r.y);
    int right = std::max(acc->x + acc->dx, r.x + r.dx);
    int bottom = std::max(acc->y + acc->dy, r.y + r.dy);
    *acc = RectI{left, top, right - left, bottom - top};
    return TRUE;
}

// Compares screen coordinates only, so a window hidden behind another still counts. The right and
// bottom edges are included.
bool IsCursorOverWindow(HWND hwnd)
{
    POINT pt{};
    RECT rc{};
    if (!GetCursorPos(&pt) || !GetWindowRect(hwnd, &rc)) return false;
    return pt.x >= rc.left && pt.x <= rc.right && pt.y >= rc.top && pt.y <= rc.bottom;
}

bool CopyTextToClipboard(const WCHAR* text, bool appendOnly)
{
    if (text == nullptr) return false;
    // With appendOnly the clipboard is neither opened, emptied nor closed here, so a caller can
    // offer several formats in one session.
    if (!appendOnly) {
        if (!OpenClipboard(nullptr)) return false;
        EmptyClipboard();
    }
    const size_t cb = (str::Len(text) + 1) * sizeof(WCHAR);
    // The clipboard requires movable memory, and the block must be unlocked again before it is
    // handed over.
    HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, cb);
    if (mem != nullptr) {
        if (void* p = GlobalLock(mem)) {
            std::memcpy(p, text, cb);
            GlobalUnlock(mem);
            if (SetClipboardData(CF_UNICODETEXT, const_cast<void*>(mem)) == nullptr)
                GlobalFree(mem); // not taken: still ours
        }
    }
    if (!appendOnly) CloseClipboard();
    return mem != nullptr;
}

// On success with an ordinary bitmap the system owns hbmp, and the caller must no longer delete
// it. With a DIB section the caller keeps ownership.
bool CopyImageToClipboard(HBITMAP hbmp, bool appendOnly)
{
    if (hbmp == nullptr) return false;
    if (!appendOnly) {
        if (!OpenClipboard(nullptr)) return false;
        EmptyClipboard();
    }
    bool ok = false;
    BITMAP bm{};
    GetObjectW(hbmp, sizeof bm, &bm);
    // bmBits is set only for a DIB section, which is how the two kinds are told apart.
    if (bm.bmBits != nullptr) {
        // A DIB section stays its owner's: the clipboard gets a copy of its own.
        HANDLE copy = CopyImage(hbmp, IMAGE_BITMAP, 0, 0, 0);
        ok = copy != nullptr && SetClipboardData(CF_BITMAP, copy) != nullptr;
        if (copy != nullptr && !ok) DeleteObject(static_cast<HGDIOBJ>(copy));
    } else {
        ok = SetClipboardData(CF_BITMAP, hbmp) != nullptr;
    }
    if (!appendOnly) CloseClipboard();
    return ok;
}
