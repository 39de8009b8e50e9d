// Class registration of in-process servers: registrar scripts and the module-level register and
// unregister steps every control's DllRegisterServer and DllUnregisterServer take.
//
// A script (a resource of type "REGISTRY", UTF-8 text) names registry roots and, below each, a
// tree of keys:
//
//   HKCR
//   {
//       NoRemove CLSID
//       {
//           ForceRemove {GUID} = s 'Thing Class'
//           {
//               InprocServer32 = s '%MODULE%'
//               {
//                   val ThreadingModel = s 'Apartment'
//               }
//           }
//       }
//   }
//
// Roots: HKCR, HKCU, HKLM (or their long names). A key is a bare word or a quoted text; "= s
// 'text'" sets its default value, "val NAME = s 'text'" (or "d 'n'" for a number, decimal or
// 0x hex, or "b 'hex'" for bytes) a named one. Quoted texts double a quote to hold one.
// Keywords, in any case: ForceRemove (registering removes the key's old tree first;
// unregistering removes the whole tree), NoRemove (unregistering keeps the key and only walks
// its block), Delete (registering deletes the key). Unregistering removes a key once its block
// is walked and no subkey remains. %NAME% in any name or text is the caller's replacement (%%
// is a percent sign); a replacement is never read as script text, so a path holding quotes or
// braces stays one value.
//
// The whole script is read before anything is written: a malformed script, or one that names
// a replacement the caller did not give, fails with DISP_E_EXCEPTION and changes nothing.
// Registry failures are HRESULT_FROM_WIN32 of the registry's code.
#pragma once

#include "platform/com/ComApi.h"
#include "platform/oleaut/TypeLibRegistration.h"

struct REGISTRAR_REPLACEMENT {
    LPCOLESTR szKey;
    LPCOLESTR szValue;
};

HRESULT RegistrarRunScript(LPCOLESTR szScript, const REGISTRAR_REPLACEMENT* pReplacements,
                           UINT cReplacements, BOOL bRegister);
// The module's "REGISTRY" resource uID (UTF-8 text), run as RegistrarRunScript runs it.
HRESULT RegistrarRunResource(HMODULE hModule, UINT uID, const REGISTRAR_REPLACEMENT* pReplacements,
                             UINT cReplacements, BOOL bRegister);

// What a server module registers: its scripts in order and its type library.
struct COM_SERVER_REGISTRATION {
    HMODULE hModule;
    const UINT* pScriptIds;
    UINT cScripts;
    // Replacements besides MODULE, which is always the module file's full path.
    const REGISTRAR_REPLACEMENT* pReplacements;
    UINT cReplacements;
    const TYPELIB_DESCRIPTION* pTypeLib; // null: none
};

// Registering runs each script in order (the first failure ends the step) and then registers
// the type library with the module file as its path. Unregistering runs each script in removal
// mode (the first failure is returned at once), then unregisters the type library. Per user,
// HKEY_CLASSES_ROOT stands for HKEY_CURRENT_USER\Software\Classes while the scripts run and the
// type library goes to the user's classes; the process's mapping is restored afterwards.
HRESULT ComRegisterServer(const COM_SERVER_REGISTRATION* pServer, BOOL bPerUser);
HRESULT ComUnregisterServer(const COM_SERVER_REGISTRATION* pServer, BOOL bPerUser);
