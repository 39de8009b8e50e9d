// The default handlers the control puts into the callback table: the toolbar's sign button
// starts placing a signature as the user's appearance setting says, a finished placing raises
// NotifyDragRect or NotifyClickPoint, a click on a signature field shows its state (or, for a
// blank field, raises NotifyClickField), and a confirmed seal preview raises
// NotifyConfirmSigning. Each takes the viewer window first, runs on the window thread and
// reports nothing.
#pragma once

#include "pdf/signing/WindowInfo.h"

struct pdf_obj;
struct PluginCallbackTable;

// The user's placing settings: HKEY_CURRENT_USER kSigningSettingsKey "SigAP", DWORD values
// "Appearance" (3 when missing) and "ShowTips" (1 when missing), each read on its own.
inline constexpr WCHAR kSigAPKey[] = u"SigAP";
DWORD ReadSignatureAppearance();
bool SigningTipsWanted();

// Slot 8: the sign button (command 439) checked starts placing (mode 7) with the appearance
// kind read now; unchecked ends it.
void ReaderDefaultHandler_OnButtonSignDocument(WindowInfo* win);
// Slot 9: placing ends; a dragged area raises slot 1 with the first selected rectangle, a click
// slot 2 with the point under the last mouse position, both in page units.
void PluginDefaultHandler_OnPlaceSignature(WindowInfo* win);
// Slot 10: a signed field shows its status dialog (and, from its button, the properties); a
// blank one goes to slot 11. A field that cannot be verified shows nothing.
void ReaderDefaultHandler_OnClickSignature(WindowInfo* win, PageElement* signature);
// Slot 11: raises slot 3 with the field's /T when it is a non-empty string; ends placing.
void PluginDefaultHandler_OnClickBlankSignature(WindowInfo* win, pdf_obj* widget);
// Slot 13: raises slot 7 with the preview's index in the engine's pending list (-1 when it is
// not there) and its identifier.
void PluginDefaultHandler_OnConfirmSigning(WindowInfo* win, PageElement* preview);

using PFN_OnClickBlankSignature = void (*)(WindowInfo* win, pdf_obj* widget);

// Puts the five handlers into slots 8 to 11 and 13 (the control does, with the event slots).
void SetupSignatureHandlers(PluginCallbackTable* pTable);
