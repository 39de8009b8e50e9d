// The toolkit's one door to PKCS#11 modules: loading and unloading a module, the process-wide
// list of loaded modules with their slots and sessions, a logged-in session on a module's
// first slot, and the data objects of a token with their attributes.
//
// The modules speak the Cryptoki ABI of this platform (<p11-kit/pkcs11.h>: CK_ULONG is
// 64-bit, structures are not packed); attribute values are read with the sizes the module
// reports. Single-threaded: the resource list has no lock.
#pragma once

#include "platform/core/WinTypes.h"
#include "sdk/codec/ErrorCode.h"

#include <cstddef>
#include <memory>
#include <p11-kit/pkcs11.h>
#include <vector>

// One attribute as read from a token. The value buffer holds ulValueLen bytes and one zero
// byte after them; it is null when the module could not tell the attribute's size, and then
// ulValueLen is what the module reported.
struct CkAttribute {
    CK_ATTRIBUTE_TYPE type = 0;
    std::unique_ptr<BYTE[]> pValue;
    CK_ULONG ulValueLen = 0;
};
using CkAttributeList = std::vector<CkAttribute>;

// One token object: its class and its attributes in the order of the class's template.
struct CkObject {
    CK_OBJECT_CLASS ObjectClass = 0;
    CkAttributeList Attributes;
};
using CkObjectList = std::vector<CkObject>;

// Positions of CKA_VALUE in the templates ReadObjectData reads.
inline constexpr size_t CK_DATA_VALUE_INDEX = 7;
inline constexpr size_t CK_CERTIFICATE_VALUE_INDEX = 11;

// What CkInitialize learns of a module: its information and, per slot with a token present,
// the slot's and the token's information, in slot order.
struct KeyContext {
    CK_ULONG SlotCount = 0;
    CK_INFO CkInfo{};
    std::vector<CK_SLOT_INFO> SlotInfoList;
    std::vector<CK_TOKEN_INFO> TokenInfoList;
};

// One entry of the resource list. Entries are never removed, so a number is never reused.
struct Pkcs11ResourceItem {
    DWORD hModuleHandle = 0; // 1000 or more
    HMODULE hDLLModule = nullptr;
    CK_FUNCTION_LIST_PTR CkFunctionList = nullptr;
    std::vector<CK_SLOT_ID> CkSlotList;           // slots with a token when loaded
    std::vector<CK_SESSION_HANDLE> CkSessionList; // per slot; 0 = no session open
};

inline constexpr DWORD FIRST_MODULE_HANDLE = 1000;
inline constexpr DWORD MODULE_HANDLE_LIMIT = 0x10000;

// One loaded module as a caller keeps it, with the session and objects a caller attaches.
// It owns what it holds: releasing it (or destroying it) closes the session and unloads the
// module; its number stays taken.
struct ModuleInfo {
    DWORD hModuleHandle = 0;
    KeyContext stKeyContext;
    CK_SESSION_HANDLE hSessionHandle = 0;
    CkObjectList vtrObjects;

    ModuleInfo() = default;
    ~ModuleInfo() { Release(); }
    ModuleInfo(ModuleInfo&& other) noexcept;
    ModuleInfo& operator=(ModuleInfo&& other) noexcept;
    ModuleInfo(const ModuleInfo&) = delete;
    ModuleInfo& operator=(const ModuleInfo&) = delete;

    void Release();
};

// Loads the module at the path, initialises it and records it; writes the new number and the
// module's information. Nothing is recorded, and the module is unloaded, on failure.
ErrorCode CkInitialize(DWORD* phModuleHandle, LPCWSTR lpwModulePath, KeyContext* pKeyContext);
// Finalises and unloads the module; its entry stays, without function list, so a later use of
// the number fails with E_POINTER instead of calling into unloaded code.
ErrorCode CkUninitialize(DWORD hModuleHandle);

// Opens a read-write session on the module's first slot and, when a PIN is given, logs the
// user in with it (an empty PIN logs in with length 0). The PIN is neither copied nor traced.
ErrorCode CkConnect(CK_SESSION_HANDLE* phSessionHandle, DWORD hModuleHandle, LPCSTR lpPin);
ErrorCode CkDisconnect(CK_SESSION_HANDLE hSessionHandle);

// Every data object the session sees, or only those whose CKA_LABEL is the label's bytes.
// The list is written only on success.
ErrorCode CkEnumerateDataObjects(LPCSTR lpLabel, CK_SESSION_HANDLE hSessionHandle,
                                 CkObjectList* pObjects);

// The objects matching a template (any number of attributes, none for all), one at a time,
// each read with ReadObjectData; the entries are appended to the list only on success.
ErrorCode CkFindObjects(CK_FUNCTION_LIST_PTR CkFunctionList, CK_SESSION_HANDLE hSessionHandle,
                        CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CkObjectList* pObjects);

// Every object the session sees (private ones too after a login), appended to the list in the
// token's order. A failure leaves the list as it was.
ErrorCode CkEnumerateAllObjects(CK_SESSION_HANDLE hSessionHandle, CkObjectList* pObjects);

// Destroys every object matching the template's first two attributes. The matches are all
// collected and the search ended before the first is destroyed, as a module need not cope with
// objects vanishing under an active search. No match is success; E_HANDLE without template or
// session.
ErrorCode CkDeleteObject(CK_ATTRIBUTE* pTemplate, CK_SESSION_HANDLE hSessionHandle);

// Creates an object from the six attributes unless one matching the first five exists
// (0x80070050 then). E_INVALIDARG without template or session.
ErrorCode CkCreateObject(CK_ATTRIBUTE* pTemplate, CK_SESSION_HANDLE hSessionHandle);

// The parts the two above are made of, for a caller that has to order them itself: the handles
// of the objects matching a template (the search is ended before returning), the destruction of
// such handles (stopping at the first failure), and a creation without the search.
ErrorCode CkFindObjectHandles(CK_SESSION_HANDLE hSessionHandle, CK_ATTRIBUTE* pTemplate,
                              CK_ULONG ulCount, std::vector<CK_OBJECT_HANDLE>* pHandles);
ErrorCode CkDestroyObjects(CK_SESSION_HANDLE hSessionHandle,
                           const std::vector<CK_OBJECT_HANDLE>& handles);
ErrorCode CkCreateObjectUnchecked(CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                  CK_SESSION_HANDLE hSessionHandle);

// The module function list behind a session: E_HANDLE for session 0, E_POINTER when no
// module holds the session or the module has been unloaded.
ErrorCode CkResolveSession(CK_SESSION_HANDLE hSessionHandle, CK_FUNCTION_LIST_PTR* pFunctionList);

// Class and attributes of one object; the attributes of its class's template, in order.
ErrorCode ReadObjectData(CK_OBJECT_CLASS* pObjectClass, CkAttributeList* pAttributes,
                         CK_FUNCTION_LIST_PTR CkFunctionList, CK_SESSION_HANDLE hSessionHandle,
                         CK_OBJECT_HANDLE hObjectHandle);
ErrorCode GetObjectClass(CK_FUNCTION_LIST_PTR CkFunctionList, CK_SESSION_HANDLE hSessionHandle,
                         CK_OBJECT_HANDLE hObjectHandle, CK_OBJECT_CLASS* pObjectClass);
// The slots with a token present.
ErrorCode GetSlotListEx(CK_ULONG* pulSlotCount, CK_FUNCTION_LIST_PTR CkFunctionList,
                        std::vector<CK_SLOT_ID>* pSlotList);

void CkCleanupAttributes(CkAttributeList* pAttributes);
void CkCleanupObjects(CkObjectList* pObjects);

// Appends an entry under the next free number. Fails with ERROR_TOO_MANY_OPEN_FILES (as an
// error code) once the numbers up to 65535 are used up, and with E_OUTOFMEMORY.
ErrorCode InsertNewResource(HMODULE hDLLModule, CK_FUNCTION_LIST_PTR CkFunctionList,
                            std::vector<CK_SLOT_ID> CkSlotList,
                            std::vector<CK_SESSION_HANDLE> CkSessionList, DWORD* phModuleHandle);
// Entries stay where they are for the life of the process, so these pointers stay valid.
Pkcs11ResourceItem* GetItemFromModuleHandle(DWORD hModuleHandle);
Pkcs11ResourceItem* GetItemFromSessionHandle(CK_SESSION_HANDLE hSessionHandle,
                                             size_t* pnSlotIndex = nullptr);
