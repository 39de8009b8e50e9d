/*
 * Keeps the process's COM state and turns a CLSID into a class object, and through it into a new
 * object. Each thread counts its own initialisations, while one process-wide state behind a single
 * recursive lock holds the registered and built-in classes and the loaded servers. A lookup goes
 * through the registered classes, then the built-ins, then the registry's InprocServer32 path,
 * whose library is loaded and asked through DllGetClassObject. A thread must initialise before it
 * looks up a class; when the last initialised thread leaves, servers that agree to it are
 * unloaded. The GUID and ProgID conversions need no initialisation.
 */
#include "platform/com/ComApi.h"
#include "platform/core/LastError.h"
#include "platform/core/WideString.h"
#include "platform/loader/LibLoader.h"
#include "platform/registry/Registry.h"

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

// --- Apartments --------------------------------------------------------------------------

struct ThreadApartment {
    // Successful CoInitializeEx calls not yet balanced by CoUninitialize; model has a meaning only
    // while this is above zero.
    ULONG count = 0;
    DWORD model = COINIT_APARTMENTTHREADED;
};
thread_local ThreadApartment t_apartment;

struct LoadedServer {
    std::u16string path;
    HMODULE hModule = nullptr;
};

// An entry stays for the life of the process, as nothing removes it from the table.
struct BuiltinClass {
    CLSID clsid;
    PFN_BUILTINGETCLASSOBJECT pfnGetClassObject;
};

struct RegisteredClass {
    CLSID clsid;
    // Holds one reference, taken by CoRegisterClassObject and dropped by CoRevokeClassObject.
    IUnknown* pUnk;
    DWORD cookie;
};

// What the process shares across threads: its initialised threads, the servers it loaded and
// the class objects registered in it.
struct ProcessState {
    // Recursive because it is taken again on a thread that already holds it: CoUninitialize calls
    // FreeUnusedServers under it, and a class object's QueryInterface or a library's load code may
    // call back into these functions.
    std::recursive_mutex lock;
    ULONG initialisedThreads = 0;
    std::vector<LoadedServer> servers;
    std::vector<RegisteredClass> classes;
    std::vector<BuiltinClass> builtins;
    DWORD nextCookie = 1;
};

ProcessState& Process()
{
    static auto* state = new ProcessState; // outlives every module's static destructor
    return *state;
}

bool IsInitialised()
{
    return t_apartment.count > 0;
}

// --- GUID texts ----------------------------------------------------------------------------

constexpr int kGuidChars = GUID_STRING_CHARS; // without the NUL

int HexValue(OLECHAR c)
{
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// Writes guid only once the whole text has matched, so a failed parse leaves the caller's value as
// it was. Each character is checked before the next one is read, so a short text ends the parse at
// its NUL.
bool ParseGuid(LPCOLESTR text, GUID& guid)
{
    // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}: hex digit positions between the dashes.
    if (text == nullptr || text[0] != u'{') return false;
    BYTE bytes[16];
    int pos = 1;
    for (int k = 0; k < 16; ++k) {
        // The brace is at 0, so eight digits fill 1 to 8 and the first dash is at 9; groups of
        // four put the others at 14, 19 and 24. The last twelve digits end at 36, which leaves the
        // closing brace at 37.
        if (pos == 9 || pos == 14 || pos == 19 || pos == 24) {
            if (text[pos] != u'-') return false;
            ++pos;
        }
        const int hi = HexValue(text[pos]);
        // The second digit is read only after a valid first one, otherwise a text ending at pos
        // would be read past its NUL.
        const int lo = hi < 0 ? -1 : HexValue(text[pos + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes[k] = static_cast<BYTE>(hi << 4 | lo);
        pos += 2;
    }
    if (text[pos] != u'}' || text[pos + 1] != 0) return false;
    // The text gives each field's highest byte first, so the fields are built by shifting,
    // independent of the machine's byte order.
    guid.Data1 =
        static_cast<std::uint32_t>(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
    guid.Data2 = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
    guid.Data3 = static_cast<std::uint16_t>(bytes[6] << 8 | bytes[7]);
    for (int k = 0; k < 8; ++k)
        guid.Data4[k] = bytes[8 + k];
    return true;
}

// --- Registry --------------------------------------------------------------------------------

// The per-user classes first, then the machine's, as HKEY_CLASSES_ROOT merges them on Windows.
bool ReadClassesString(const std::u16string& subKey, LPCWSTR valueName, std::u16string& value)
{
    const std::u16string userPath = u"Software\\Classes\\" + subKey;
    const struct {
        HKEY root;
        const std::u16string& path;
    } places[] = {{HKEY_CURRENT_USER, userPath}, {HKEY_CLASSES_ROOT, subKey}};
    for (const auto& place : places) {
        HKEY hKey = nullptr;
        if (RegOpenKeyExW(place.root, place.path.c_str(), 0, KEY_QUERY_VALUE, &hKey) !=
            ERROR_SUCCESS)
            continue;
        DWORD type = 0;
        DWORD cb = 0;
        // With no buffer this call only reports the type and the size in bytes, which decide
        // whether the data is read at all.
        LSTATUS status = RegQueryValueExW(hKey, valueName, nullptr, &type, nullptr, &cb);
        std::u16string data;
        if (status == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ) &&
            cb <= MAX_PATH * 16 * sizeof(WCHAR)) {
            // Rounds an odd byte count up so that the buffer can hold it: 5 bytes get 3
            // characters. The resize after the read rounds down, dropping the half character and
            // leaving 2.
            data.resize((cb + 1) / sizeof(WCHAR));
            status = RegQueryValueExW(hKey, valueName, nullptr, &type,
                                      reinterpret_cast<LPBYTE>(data.data()), &cb);
            data.resize(cb / sizeof(WCHAR));
        } else {
            // The query itself may have succeeded with another type or too large a value; this
            // makes the place count as having no value, so the next one is tried.
            status = ERROR_FILE_NOT_FOUND;
        }
        RegCloseKey(hKey);
        // The stored size may include terminating NULs, which would otherwise end up inside paths
        // and key names built from the value.
        while (!data.empty() && data.back() == 0)
            data.pop_back();
        // An empty string counts as missing, so an empty per-user value does not hide the
        // machine's, and callers never receive an empty result.
        if (status == ERROR_SUCCESS && !data.empty()) {
            value = data;
            return true;
        }
    }
    return false;
}

std::u16string GuidText(REFGUID guid)
{
    OLECHAR buf[kGuidChars + 1];
    StringFromGUID2(guid, buf, kGuidChars + 1);
    return buf;
}

// The server's module, loaded once for the process.
HRESULT LoadServer(const std::u16string& path, HMODULE& hModule)
{
    ProcessState& process = Process();
    // Held across the load as well, so two threads asking for the same path cannot both load it
    // and add it twice. Paths match by exact text.
    std::lock_guard guard(process.lock);
    for (const LoadedServer& server : process.servers) {
        if (server.path == path) {
            hModule = server.hModule;
            return S_OK;
        }
    }
    hModule = LoadLibraryW(path.c_str());
    if (hModule == nullptr) return HRESULT_FROM_WIN32(GetLastError());
    process.servers.push_back({path, hModule});
    return S_OK;
}

void FreeUnusedServers()
{
    ProcessState& process = Process();
    std::lock_guard guard(process.lock);
    for (auto it = process.servers.begin(); it != process.servers.end();) {
        auto canUnload =
            reinterpret_cast<PFN_DLLCANUNLOADNOW>(GetProcAddress(it->hModule, "DllCanUnloadNow"));
        // A server that does not export DllCanUnloadNow cannot be asked, so it stays loaded.
        if (canUnload != nullptr && canUnload() == S_OK) {
            FreeLibrary(it->hModule);
            it = process.servers.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace

// Only the first call on a thread sets its model. Later calls with the same model return S_FALSE
// and still need their own CoUninitialize; one with the other model fails and is not counted.
HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit)
{
    if (pvReserved != nullptr) return E_INVALIDARG;
    constexpr DWORD known =
        COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE | COINIT_SPEED_OVER_MEMORY;
    if ((dwCoInit & ~known) != 0) return E_INVALIDARG;
    const DWORD model = dwCoInit & COINIT_APARTMENTTHREADED;
    ThreadApartment& apartment = t_apartment;
    if (apartment.count > 0) {
        if (apartment.model != model) return RPC_E_CHANGED_MODE;
        ++apartment.count;
        return S_FALSE;
    }
    apartment.model = model;
    apartment.count = 1;
    ProcessState& process = Process();
    std::lock_guard guard(process.lock);
    // Counts threads, not calls, since nested calls have returned before this point.
    ++process.initialisedThreads;
    return S_OK;
}

HRESULT CoInitialize(LPVOID pvReserved)
{
    return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED);
}

void CoUninitialize()
{
    ThreadApartment& apartment = t_apartment;
    // A call without a matching initialisation is ignored; decrementing here would wrap the
    // unsigned count.
    if (apartment.count == 0) return;
    if (--apartment.count > 0) return;
    ProcessState& process = Process();
    std::lock_guard guard(process.lock);
    if (--process.initialisedThreads == 0) FreeUnusedServers();
}

HRESULT CoGetApartmentType(APTTYPE* pAptType, APTTYPEQUALIFIER* pAptQualifier)
{
    if (pAptType == nullptr || pAptQualifier == nullptr) return E_INVALIDARG;
    *pAptQualifier = APTTYPEQUALIFIER_NONE;
    if (!IsInitialised()) {
        *pAptType = APTTYPE_CURRENT;
        return CO_E_NOTINITIALIZED;
    }
    *pAptType = t_apartment.model == COINIT_APARTMENTTHREADED ? APTTYPE_STA : APTTYPE_MTA;
    return S_OK;
}

// The first table entry with the CLSID decides, even when its answer is a failure; the later
// sources are then not tried.
HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID /*pvReserved*/, REFIID riid,
                         LPVOID* ppv)
{
    if (ppv == nullptr) return E_INVALIDARG;
    *ppv = nullptr;
    if (!IsInitialised()) return CO_E_NOTINITIALIZED;
    {
        ProcessState& process = Process();
        // Keeps another thread from revoking the class and dropping its reference during
        // QueryInterface. The block ends before the registry is read, so a server's
        // DllGetClassObject runs without this lock.
        std::lock_guard guard(process.lock);
        for (const RegisteredClass& c : process.classes)
            if (c.clsid == rclsid) return c.pUnk->QueryInterface(riid, ppv);
        for (const BuiltinClass& c : process.builtins)
            if (c.clsid == rclsid) return c.pfnGetClassObject(riid, ppv);
    }
    // The context matters only from here on: registered and built-in classes are found whatever it
    // says.
    if ((dwClsContext & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
    std::u16string path;
    if (!ReadClassesString(u"CLSID\\" + GuidText(rclsid) + u"\\InprocServer32", nullptr, path))
        return REGDB_E_CLASSNOTREG;
    HMODULE hModule = nullptr;
    HRESULT hr = LoadServer(path, hModule);
    if (FAILED(hr)) return hr;
    auto getClassObject =
        reinterpret_cast<PFN_DLLGETCLASSOBJECT>(GetProcAddress(hModule, "DllGetClassObject"));
    if (getClassObject == nullptr) return CO_E_ERRORINDLL;
    return getClassObject(rclsid, riid, ppv);
}

HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                         LPVOID* ppv)
{
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    IClassFactory* pFactory = nullptr;
    HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory,
                                  reinterpret_cast<LPVOID*>(&pFactory));
    if (FAILED(hr)) return hr;
    hr = pFactory->CreateInstance(pUnkOuter, riid, ppv);
    // The factory is needed only for the call, so its reference is dropped whether or not an
    // object was made.
    pFactory->Release();
    return hr;
}

HRESULT CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk, DWORD /*dwClsContext*/,
                              DWORD /*flags*/, LPDWORD lpdwRegister)
{
    if (pUnk == nullptr || lpdwRegister == nullptr) return E_INVALIDARG;
    ProcessState& process = Process();
    std::lock_guard guard(process.lock);
    pUnk->AddRef();
    *lpdwRegister = process.nextCookie++;
    // A CLSID may be registered more than once: each registration has its own cookie, and the
    // earliest one still present answers lookups.
    process.classes.push_back({rclsid, pUnk, *lpdwRegister});
    return S_OK;
}

BOOL CoRegisterBuiltinClass(REFCLSID rclsid, PFN_BUILTINGETCLASSOBJECT pfnGetClassObject)
{
    if (pfnGetClassObject == nullptr) return FALSE;
    ProcessState& process = Process();
    std::lock_guard guard(process.lock);
    process.builtins.push_back({rclsid, pfnGetClassObject});
    return TRUE;
}

HRESULT CoRevokeClassObject(DWORD dwRegister)
{
    IUnknown* pUnk = nullptr;
    {
        ProcessState& process = Process();
        std::lock_guard guard(process.lock);
        for (auto it = process.classes.begin(); it != process.classes.end(); ++it) {
            if (it->cookie == dwRegister) {
                pUnk = it->pUnk;
                process.classes.erase(it);
                break;
            }
        }
    }
    // An unknown cookie ends here, as does one that was already revoked.
    if (pUnk == nullptr) return E_INVALIDARG;
    pUnk->Release(); // outside the lock: the object's destructor may call back into COM
    return S_OK;
}

void CoFreeUnusedLibraries()
{
    FreeUnusedServers();
}

HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid)
{
    if (pclsid == nullptr) return E_INVALIDARG;
    if (lpsz == nullptr) {
        *pclsid = CLSID_NULL;
        return S_OK;
    }
    if (ParseGuid(lpsz, *pclsid)) return S_OK;
    // Text that starts with a brace is only ever a GUID; anything else gets a second chance as a
    // ProgID.
    if (lpsz[0] != u'{' && SUCCEEDED(CLSIDFromProgID(lpsz, pclsid))) return S_OK;
    *pclsid = CLSID_NULL;
    return CO_E_CLASSSTRING;
}

HRESULT IIDFromString(LPCOLESTR lpsz, LPIID lpiid)
{
    if (lpiid == nullptr) return E_INVALIDARG;
    if (lpsz == nullptr) {
        *lpiid = IID_NULL;
        return S_OK;
    }
    if (ParseGuid(lpsz, *lpiid)) return S_OK;
    *lpiid = IID_NULL;
    return CO_E_CLASSSTRING;
}

HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid)
{
    if (lpszProgID == nullptr || lpclsid == nullptr) return E_INVALIDARG;
    *lpclsid = CLSID_NULL;
    // A ProgID is a key name: one element of at most REG_MAX_KEY_NAME characters.
    const std::u16string progId = lpszProgID;
    // A backslash would make the name reach into a deeper key instead of naming one element.
    if (progId.empty() || progId.size() > REG_MAX_KEY_NAME ||
        progId.find(u'\\') != std::u16string::npos)
        return CO_E_CLASSSTRING;
    std::u16string text;
    if (!ReadClassesString(progId + u"\\CLSID", nullptr, text)) {
        std::u16string current;
        // Without a CLSID of its own, the ProgID may name its current version, as Thing may point
        // to Thing.2. That name comes from the registry and must meet the same limits; it is
        // followed once, so names pointing at each other cannot loop.
        if (!ReadClassesString(progId + u"\\CurVer", nullptr, current) ||
            current.size() > REG_MAX_KEY_NAME || current.find(u'\\') != std::u16string::npos ||
            !ReadClassesString(current + u"\\CLSID", nullptr, text))
            return CO_E_CLASSSTRING;
    }
    // When the registered text is no GUID, the CLSID_NULL set above remains in the result.
    return ParseGuid(text.c_str(), *lpclsid) ? S_OK : CO_E_CLASSSTRING;
}

// On success the caller owns the text and frees it with CoTaskMemFree.
HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz)
{
    if (lplpsz == nullptr) return E_INVALIDARG;
    *lplpsz = static_cast<LPOLESTR>(CoTaskMemAlloc((kGuidChars + 1) * sizeof(OLECHAR)));
    if (*lplpsz == nullptr) return E_OUTOFMEMORY;
    StringFromGUID2(rclsid, *lplpsz, kGuidChars + 1);
    return S_OK;
}

HRESULT StringFromIID(REFIID rclsid, LPOLESTR* lplpsz)
{
    return StringFromCLSID(rclsid, lplpsz);
}

LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb)
{
    // A size of zero asks for one byte, because realloc with zero may free the block. A null pv
    // allocates a new block, and on failure the old block stays valid and owned by the caller.
    return std::realloc(pv, cb != 0 ? cb : 1);
}
