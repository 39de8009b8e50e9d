// Types, constants and function types of the GM/T 0016 smart-key interface (SKF), as far as the
// toolkit uses them; the SKF library grows this header as it implements more of the interface.
// The standard's integer types keep their widths here: ULONG and DWORD are 32-bit, as on the
// standard's Windows targets, never the 64-bit `unsigned long` of Linux.
#pragma once

#include "platform/core/WinTypes.h"

#include <cstdint>

static_assert(sizeof(ULONG) == 4, "GM/T 0016 ULONG is 32 bits");

using DEVHANDLE = HANDLE;
using HAPPLICATION = HANDLE;
using HCONTAINER = HANDLE;

// Return codes (SAR_*).
inline constexpr ULONG SAR_OK = 0x00000000;
inline constexpr ULONG SAR_FAIL = 0x0A000001;
inline constexpr ULONG SAR_NOTSUPPORTYETERR = 0x0A000003;
inline constexpr ULONG SAR_INVALIDPARAMERR = 0x0A000006;
inline constexpr ULONG SAR_BUFFER_TOO_SMALL = 0x0A000020;
inline constexpr ULONG SAR_PIN_INCORRECT = 0x0A000024;
inline constexpr ULONG SAR_PIN_LOCKED = 0x0A000025;
inline constexpr ULONG SAR_USER_NOT_LOGGED_IN = 0x0A00002D;

// PIN types of SKF_VerifyPIN.
inline constexpr ULONG ADMIN_TYPE = 0;
inline constexpr ULONG USER_TYPE = 1;

inline constexpr ULONG ECC_MAX_XCOORDINATE_BITS_LEN = 512;
inline constexpr ULONG ECC_MAX_YCOORDINATE_BITS_LEN = 512;

// An SM2 signature: r and s right-aligned in 64-byte fields.
struct ECCSIGNATUREBLOB {
    BYTE r[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE s[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
};
using PECCSIGNATUREBLOB = ECCSIGNATUREBLOB*;
static_assert(sizeof(ECCSIGNATUREBLOB) == 128, "GM/T 0016 layout");

// The functions under their standard names and signatures.
using PFN_SKF_WaitForDevEvent = ULONG (*)(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent);
using PFN_SKF_CancelWaitForDevEvent = ULONG (*)();
using PFN_SKF_DisConnectDev = ULONG (*)(DEVHANDLE hDev);
using PFN_SKF_VerifyPIN = ULONG (*)(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN,
                                    ULONG* pulRetryCount);
using PFN_SKF_ClearSecureState = ULONG (*)(HAPPLICATION hApplication);
using PFN_SKF_OpenApplication = ULONG (*)(DEVHANDLE hDev, LPSTR szAppName,
                                          HAPPLICATION* phApplication);
using PFN_SKF_CloseApplication = ULONG (*)(HAPPLICATION hApplication);
using PFN_SKF_OpenContainer = ULONG (*)(HAPPLICATION hApplication, LPSTR szContainerName,
                                        HCONTAINER* phContainer);
using PFN_SKF_CloseContainer = ULONG (*)(HCONTAINER hContainer);
using PFN_SKF_RSASignData = ULONG (*)(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                                      BYTE* pbSignature, ULONG* pulSignLen);
using PFN_SKF_ECCSignData = ULONG (*)(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                                      PECCSIGNATUREBLOB pSignature);
// An entry this code does not call, kept at its place in a table.
using PFN_SKF_Function = void (*)();
