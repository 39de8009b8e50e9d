// Type-library registration from a description compiled into the module, in the keys Windows
// writes for a library and its interfaces:
//
//   TypeLib\{LIBID}\<major>.<minor>            = the library's help string (else its name)
//       FLAGS = "0", HELPDIR = the help folder
//       <lcid in hex>\win64                     = the module's path
//   Interface\{IID}                             = the interface's name
//       ProxyStubClsid, ProxyStubClsid32        = the automation marshaler (dual interfaces)
//       TypeLib = {LIBID}, value Version = "<major>.<minor>"
//
// RegisterTypeLib writes under HKEY_CLASSES_ROOT (so it follows RegOverridePredefKey), the
// ForUser forms under HKEY_CURRENT_USER\Software\Classes. Unregistering removes the library's
// version key (and the library key once no version is left) and each listed interface key that
// still names this library. Failures are HRESULT_FROM_WIN32 of the registry's code.
#pragma once

#include "platform/core/Guid.h"
#include "platform/core/WinError.h"
#include "platform/oleaut/OleAuto.h"

inline constexpr HRESULT TYPE_E_REGISTRYACCESS = ZELVANE_HR(0x8002801C);

enum SYSKIND : INT { SYS_WIN16 = 0, SYS_WIN32 = 1, SYS_MAC = 2, SYS_WIN64 = 3 };

struct TYPELIB_INTERFACE {
    const IID* piid;
    LPCOLESTR szName;
};

struct TYPELIB_DESCRIPTION {
    const GUID* plibid;
    LPCOLESTR szName;
    LPCOLESTR szHelpString; // null: the name stands for it
    WORD wMajorVerNum;
    WORD wMinorVerNum;
    LCID lcid;
    WORD wLibFlags;
    const TYPELIB_INTERFACE* pInterfaces;
    UINT cInterfaces;
};

// szHelpDir null: the folder of szFullPath.
HRESULT RegisterTypeLib(const TYPELIB_DESCRIPTION* ptlib, LPCOLESTR szFullPath,
                        LPCOLESTR szHelpDir);
HRESULT RegisterTypeLibForUser(const TYPELIB_DESCRIPTION* ptlib, LPCOLESTR szFullPath,
                               LPCOLESTR szHelpDir);
HRESULT UnRegisterTypeLib(const TYPELIB_DESCRIPTION* ptlib, SYSKIND syskind);
HRESULT UnRegisterTypeLibForUser(const TYPELIB_DESCRIPTION* ptlib, SYSKIND syskind);
