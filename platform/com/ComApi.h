// The COM runtime: apartments, class lookup and creation, GUID texts, task memory and error
// information. It lives in the platform library, so a program and every control it loads share
// one runtime: a control's CoInitialize sees its host's, a class object or server loaded for one
// module serves all of them.
//
// Classes are found as Windows finds them: the classes registered in the process
// (CoRegisterClassObject), then the key CLSID\{...}\InprocServer32 of the current user's classes
// (HKEY_CURRENT_USER\Software\Classes) and then of HKEY_CLASSES_ROOT, whose default value names
// the shared library; the library is loaded once (LoadLibraryW) and asked with its
// DllGetClassObject.
#pragma once

#include "platform/com/ComInterfaces.h"
#include "platform/core/Guid.h"
#include "platform/core/LocalMemory.h"

// CoInitializeEx models.
inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
inline constexpr DWORD COINIT_DISABLE_OLE1DDE = 0x4;
inline constexpr DWORD COINIT_SPEED_OVER_MEMORY = 0x8;

// Class contexts; only in-process servers exist here.
inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
inline constexpr DWORD CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;
inline constexpr DWORD CLSCTX_ALL =
    CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

// CoRegisterClassObject.
inline constexpr DWORD REGCLS_SINGLEUSE = 0;
inline constexpr DWORD REGCLS_MULTIPLEUSE = 1;

// CoGetApartmentType.
enum APTTYPE : INT {
    APTTYPE_CURRENT = -1,
    APTTYPE_STA = 0,
    APTTYPE_MTA = 1,
    APTTYPE_NA = 2,
    APTTYPE_MAINSTA = 3,
};
enum APTTYPEQUALIFIER : INT {
    APTTYPEQUALIFIER_NONE = 0,
};

// Counted per thread: the first call gives S_OK, later ones with the same model S_FALSE, a call
// with the other model RPC_E_CHANGED_MODE (and changes nothing). Each success needs its
// CoUninitialize.
HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
HRESULT CoInitialize(LPVOID pvReserved);
// Balances one successful CoInitialize(Ex); the last one of the last thread frees the servers
// that answer DllCanUnloadNow with S_OK.
void CoUninitialize();
// CO_E_NOTINITIALIZED on a thread without COM.
HRESULT CoGetApartmentType(APTTYPE* pAptType, APTTYPEQUALIFIER* pAptQualifier);

// CO_E_NOTINITIALIZED on a thread without COM; REGDB_E_CLASSNOTREG for a class nobody
// registered; the library's load error as an HRESULT; CO_E_ERRORINDLL when it exports no
// DllGetClassObject; otherwise what the class object answers.
HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pvReserved, REFIID riid,
                         LPVOID* ppv);
HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                         LPVOID* ppv);
// A class object for the whole process (the layer's own classes, a program's classes); it is
// found before the registry. The cookie revokes it.
HRESULT CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk, DWORD dwClsContext, DWORD flags,
                              LPDWORD lpdwRegister);
HRESULT CoRevokeClassObject(DWORD dwRegister);
// The layer's own classes (what Windows ships registered, such as the XML document): each is
// found after the process's registered classes and before the registry. The function answers
// for its one class, as a server's DllGetClassObject does.
using PFN_BUILTINGETCLASSOBJECT = HRESULT (*)(REFIID riid, LPVOID* ppv);
BOOL CoRegisterBuiltinClass(REFCLSID rclsid, PFN_BUILTINGETCLASSOBJECT pfnGetClassObject);
// Unloads the servers that answer DllCanUnloadNow with S_OK.
void CoFreeUnusedLibraries();

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in either case; CLSIDFromString also takes a ProgID.
// CO_E_CLASSSTRING for any other form.
HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid);
HRESULT IIDFromString(LPCOLESTR lpsz, LPIID lpiid);
// ProgID\CLSID, or for a version-independent ProgID without one, the ProgID its CurVer names.
// CO_E_CLASSSTRING for an unknown ProgID.
HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid);
// The same text in task memory (CoTaskMemFree); E_OUTOFMEMORY when there is none.
HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz);
HRESULT StringFromIID(REFIID rclsid, LPOLESTR* lplpsz);

// Task memory (CoTaskMemAlloc, CoTaskMemFree in platform/core/LocalMemory.h): one allocator for
// the process, so any module frees what another allocated.
LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb);

// The thread's error object: SetErrorInfo replaces it (null clears it); GetErrorInfo hands it
// over and clears it, S_FALSE when there is none.
HRESULT SetErrorInfo(ULONG dwReserved, IErrorInfo* perrinfo);
HRESULT GetErrorInfo(ULONG dwReserved, IErrorInfo** pperrinfo);
HRESULT CreateErrorInfo(ICreateErrorInfo** pperrinfo);

// What a server exports.
using PFN_DLLGETCLASSOBJECT = HRESULT (*)(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
using PFN_DLLCANUNLOADNOW = HRESULT (*)();
