// The viewer's policy word: what it may do beyond showing a document, read from the
// restrictions file beside the host program and narrowed by plug-in mode and by the control.
#pragma once

#include "pdf/base/Vec.h"
#include "platform/core/WinTypes.h"

#include <cstdint>

enum PolicyBits : uint32_t {
    Perm_InternetAccess = 0x1,
    Perm_DiskAccess = 0x2,
    Perm_SavePreferences = 0x4,
    Perm_RegistryAccess = 0x8,
    Perm_PrinterAccess = 0x10,
    Perm_CopySelection = 0x20,
    Perm_FullscreenAccess = 0x40,
    // Set by the host only: the remove-signature menu entries.
    Perm_RemoveSignature = 0x80,
    Perm_All = 0x00FFFFFF,
    // The word came from a restrictions file, or plug-in mode is on. Nothing tests it.
    Perm_RestrictedUse = 0x01000000,
};

inline constexpr const WCHAR* kRestrictionsFileName = u"PalisorPDF_Restrict.ini";

extern uint32_t gPolicyRestrictions;
// The viewer is hosted inside another window (always so inside the control).
extern bool gPluginMode;
// Lower-case URL schemes links may open outside plug-in mode, and perceived file types of local
// files links may open.
extern WStrList gAllowedLinkProtocols;
extern WStrList gAllowedFileTypes;

// Reads the restrictions file beside the host executable and refills both lists; returns the
// policy word (the caller stores it). Without a file: 0xFFFFFF and the default lists, or only
// the restricted-use bit when restricted use is requested.
uint32_t GetPolicies(bool restrictedUse);
inline uint32_t ReadRestrictions(bool restrictedUse)
{
    return GetPolicies(restrictedUse);
}
// Frees both lists (viewer shutdown).
void FreePolicyLists();

// Plug-in set-up: plug-in mode on, no full screen, restricted use.
void SetupPluginMode();
// True when every bit of perms is granted.
bool HasPermission(uint32_t perms);
// The control's two switches: copying content (0x20) and the remove-signature entries (0x80).
void SetCopySelectionAllowed(bool allowed);
void SetRemoveSignatureAllowed(bool allowed);

// Whether a "file" link may open this local file outside plug-in mode: an existing regular file
// without execute permission whose type is no program, script or desktop entry. False in
// plug-in mode and without DiskAccess.
bool IsSafeFileLink(const WCHAR* path);
