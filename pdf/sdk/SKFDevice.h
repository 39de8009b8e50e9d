// The records through which the PDF control reaches a smart key over the SKF interface, and the
// device, application and container handling of its SKF signing path. The records are made by
// whoever loads an SKF library and connects a device; this code only uses and releases them.
// Records are allocated with new, their texts and buffers with new[].
//
// Results: 0; 87 (ERROR_INVALID_PARAMETER, a plain number) for a missing record; a failed SKF
// call's code rv as ConvertSKFError(rv); VELM_E_SKF_FUNCTION_MISSING when the library lacks a
// needed function; -1 when memory runs out. PINs are never traced.
#pragma once

#include "platform/core/WinTypes.h"
#include "sdk/codec/ErrorCode.h"
#include "skf/include/SKFTypes.h"

#include <cstddef>

// The SKF library lacks a function that the operation needs.
inline constexpr ErrorCode VELM_E_SKF_FUNCTION_MISSING = ZELVANE_HR(0xA0074003);

// A failed SKF call's return value as the control reports it.
constexpr ErrorCode ConvertSKFError(ULONG rv)
{
    return static_cast<ErrorCode>((rv & 0x0F0000FF) | 0xA0000000);
}

// The SKF library's entry points, one pointer-sized member per function; null where the library
// lacks the function. The members this code calls stand at fixed places.
struct SKFEntryPoints {
    PFN_SKF_Function SKF_EnumDev;
    PFN_SKF_Function SKF_ConnectDev;
    PFN_SKF_Function SKF_GetDevState;
    PFN_SKF_Function SKF_GetDevInfo;
    PFN_SKF_DisConnectDev SKF_DisConnectDev; // 4
    PFN_SKF_Function SKF_ChangePIN;
    PFN_SKF_Function SKF_GetPINInfo;
    PFN_SKF_VerifyPIN SKF_VerifyPIN; // 7
    PFN_SKF_Function SKF_UnblockPIN;
    PFN_SKF_ClearSecureState SKF_ClearSecureState; // 9
    PFN_SKF_Function SKF_CreateApplication;
    PFN_SKF_Function SKF_EnumApplication;
    PFN_SKF_OpenApplication SKF_OpenApplication;   // 12
    PFN_SKF_CloseApplication SKF_CloseApplication; // 13
    PFN_SKF_Function SKF_DeleteApplication;
    PFN_SKF_Function SKF_CreateFile;
    PFN_SKF_Function SKF_DeleteFile;
    PFN_SKF_Function SKF_EnumFiles;
    PFN_SKF_Function SKF_GetFileInfo;
    PFN_SKF_Function SKF_ReadFile;
    PFN_SKF_Function SKF_WriteFile;
    PFN_SKF_Function SKF_CreateContainer;
    PFN_SKF_OpenContainer SKF_OpenContainer;   // 22
    PFN_SKF_CloseContainer SKF_CloseContainer; // 23
    PFN_SKF_Function SKF_DeleteContainer;
    PFN_SKF_Function SKF_EnumContainer;
    PFN_SKF_Function SKF_GetContainerType;
    PFN_SKF_Function SKF_ExportCertificate;
    PFN_SKF_RSASignData SKF_RSASignData; // 28
    PFN_SKF_ECCSignData SKF_ECCSignData; // 29
    PFN_SKF_Function SKF_WaitForDevEvent;
    PFN_SKF_Function SKF_CancelWaitForDevEvent;
    PFN_SKF_Function SKF_SetLabel;
    PFN_SKF_Function SKF_LockDev;
    PFN_SKF_Function SKF_UnlockDev;
    PFN_SKF_Function SKF_Transmit;
    PFN_SKF_Function SKF_ChangeDevAuthKey;
    PFN_SKF_Function SKF_DevAuth;
    PFN_SKF_Function SKF_ImportCertificate;
    PFN_SKF_Function SKF_GenRandom;
    PFN_SKF_Function SKF_GenExtRSAKey;
    PFN_SKF_Function SKF_GenRSAKeyPair;
    PFN_SKF_Function SKF_ImportRSAKeyPair;
    PFN_SKF_Function SKF_RSAVerify;
    PFN_SKF_Function SKF_RSAExportSessionKey;
    PFN_SKF_Function SKF_ExtRSAPubKeyOperation;
    PFN_SKF_Function SKF_ExtRSAPriKeyOperation;
    PFN_SKF_Function SKF_GenECCKeyPair;
    PFN_SKF_Function SKF_ImportECCKeyPair;
    PFN_SKF_Function SKF_ECCVerify;
    PFN_SKF_Function SKF_ECCExportSessionKey;
    PFN_SKF_Function SKF_ExtECCEncrypt;
    PFN_SKF_Function SKF_ExtECCDecrypt;
    PFN_SKF_Function SKF_ExtECCSign;
    PFN_SKF_Function SKF_ExtECCVerify;
    PFN_SKF_Function SKF_GenerateAgreementDataWithECC;
    PFN_SKF_Function SKF_GenerateAgreementDataAndKeyWithECC;
    PFN_SKF_Function SKF_GenerateKeyWithECC;
    PFN_SKF_Function SKF_ExportPublicKey;
    PFN_SKF_Function SKF_ImportSessionKey;
    PFN_SKF_Function SKF_SetSymmKey;
    PFN_SKF_Function SKF_EncryptInit;
    PFN_SKF_Function SKF_Encrypt;
    PFN_SKF_Function SKF_EncryptUpdate;
    PFN_SKF_Function SKF_EncryptFinal;
    PFN_SKF_Function SKF_DecryptInit;
    PFN_SKF_Function SKF_Decrypt;
    PFN_SKF_Function SKF_DecryptUpdate;
    PFN_SKF_Function SKF_DecryptFinal;
    PFN_SKF_Function SKF_DigestInit;
    PFN_SKF_Function SKF_Digest;
    PFN_SKF_Function SKF_DigestUpdate;
    PFN_SKF_Function SKF_DigestFinal;
    PFN_SKF_Function SKF_MacInit;
    PFN_SKF_Function SKF_Mac;
    PFN_SKF_Function SKF_MacUpdate;
    PFN_SKF_Function SKF_MacFinal;
    PFN_SKF_Function SKF_CloseHandle;
};

// A loaded SKF library, shared by its devices through the reference count.
struct SKFModule {
    char* pszLibraryPath;
    LONG lRefCount;
    HMODULE hModule;
    SKFEntryPoints* pstEntryPoints;
};

// A connected device; the count is the number of users of the connection.
struct SKFDevice {
    SKFModule* pstSKFModule;
    char* pszDeviceName;
    DEVHANDLE hDevice;
    BYTE* pbyReserved;
    LONG lRefCount;
};

// A signing certificate on a device: where its key lives and the certificate's DER.
struct SKFCert {
    SKFDevice* pstDevice;
    char* pszAppName;
    char* pszContainerName;
    BYTE* pbyCertData;
    ULONG ulCertDataSize;
};

// An open container (with its application) on a device.
struct SKFContainer {
    SKFDevice* pstDevice;
    char* pszAppName;
    char* pszContainer;
    HAPPLICATION hApplication;
    HCONTAINER hContainer;
};

// Opens the application, presents the user PIN when one is given, and counts one more user of
// the device. On failure nothing stays open.
ErrorCode SkOpenApplication(SKFDevice* pstDevice, const char* pszAppName, const char* pszPIN,
                            HAPPLICATION* phApplication);
// Clears the security state, closes the application and releases the device once; the handle
// becomes null. A failed close leaves the handle and the count as they were.
ErrorCode SkCloseApplication(SKFDevice* pstDevice, HAPPLICATION* phApplication);
// Opens the application (with the PIN) and the container in it, as one new record.
ErrorCode SkOpenContainer(SKFDevice* pstDevice, const char* pszAppName,
                          const char* pszContainerName, const char* pszPIN,
                          SKFContainer** ppstContainer);
// Closes the container and its application and frees the record; the pointer becomes null.
void SkCloseContainer(SKFContainer** ppstContainer);
// Releases the device held through *ppstDevice (the first field of its holder): one user less,
// or, for the last one, the connection closed, the module released, the record freed and
// *ppstDevice null. A failed disconnect changes nothing.
ErrorCode SkDisconnectDevice(SKFDevice** ppstDevice);
// Releases the device's module once: the last release unloads the library and frees the record.
void SkReleaseModule(SKFDevice* pstDevice);
// Frees a certificate record and releases its device; the pointer becomes null.
void FreeSKFCert(SKFCert** ppstCert);
