// A module that is SoftHSM2 in every call but C_CreateObject, which fails as a full token
// does: for seeing what a refused creation leaves on a real token. Built with
// FAIL_SLOT_LIST, C_GetSlotList fails instead, with a code no string table has a text for.
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

namespace {

CK_FUNCTION_LIST g_functions;

CK_RV FailCreateObject(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR)
{
    return CKR_DEVICE_MEMORY;
}

CK_RV FailGetSlotList(CK_BBOOL, CK_SLOT_ID_PTR, CK_ULONG_PTR)
{
    return CKR_FUNCTION_FAILED;
}

} // namespace

extern "C" __attribute__((visibility("default"))) CK_RV
C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList)
{
    // Kept loaded for the life of the process, like any module SoftHSM2 is loaded by.
    static void* hSoftHsm = dlopen(SOFTHSM_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (hSoftHsm == nullptr || ppFunctionList == nullptr) return CKR_GENERAL_ERROR;
    auto pGet = reinterpret_cast<CK_C_GetFunctionList>(dlsym(hSoftHsm, "C_GetFunctionList"));
    CK_FUNCTION_LIST_PTR pReal = nullptr;
    if (pGet == nullptr || pGet(&pReal) != CKR_OK || pReal == nullptr) return CKR_GENERAL_ERROR;
    g_functions = *pReal;
#ifdef FAIL_SLOT_LIST
    g_functions.C_GetSlotList = FailGetSlotList;
#else
    g_functions.C_CreateObject = FailCreateObject;
#endif
    *ppFunctionList = &g_functions;
    return CKR_OK;
}
