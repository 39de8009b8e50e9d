// Loading the PKCS#11 module a page names, for the agent's seal operations. The module must be
// a plain file name in the PKCS#11 module folder (GetSystemDirectoryW) and pass the code trust
// check before it is loaded. The functions keep no state: the caller owns the module set and
// cleans it up before its operation returns.
#pragma once

#include "platform/core/WinTypes.h"
#include "sdk/access/PKCS11Kernel.h"
#include "sdk/codec/ErrorCode.h"

#include <string>
#include <vector>

using ModuleInfoSet = std::vector<ModuleInfo>;

// Loads the module into the set, which then holds exactly that one. Fails with E_INVALIDARG
// for a null or empty name or one that is not a plain file name, the code of GetModulePath,
// 0xA0071604 when the folder holds no such file, the code of VerifyEmbeddedSignature, or that
// of CkInitialize. After any failure the set is empty.
// With hBesideModule set, the folder is that module's own (a control loads the PKCS#11 module it
// ships beside itself) instead of the PKCS#11 module folder; the checks are the same, and a
// name that does not end in ".so" is refused with E_INVALIDARG before anything is read.
ErrorCode LoadModules(LPCWSTR bstrP11Name, ModuleInfoSet& vtrModuleInfo,
                      HMODULE hBesideModule = nullptr);

// The module folder and the name: E_INVALIDARG unless the name is a plain file name (no '/',
// no '\', no ".."), the converted last error when the folder is unknown, and 0x800700CE when
// the path would not fit MAX_PATH characters with its terminator.
ErrorCode GetModulePath(LPCWSTR bstrP11Name, std::u16string& strModulePath,
                        HMODULE hBesideModule = nullptr);

// 0 when the file is trusted code; otherwise WinVerifyTrust's result as an error code.
ErrorCode VerifyEmbeddedSignature(LPCWSTR lpwszFilePath);

// Closes, finalises and unloads every module of the set and empties it; always 0.
ErrorCode CleanupModuleInfoSet(ModuleInfoSet& vtrModuleInfo);

// The keys a module sees: its slots whose token is initialised.
size_t CountKeys(const KeyContext& stKeyContext);

// Exactly one key must be inserted, a key being a slot whose token is initialised: 0 when so,
// SCARD_E_NO_SMARTCARD for none, 0xA0071601 for more than one.
ErrorCode CheckSingleKey(const KeyContext& stKeyContext);
