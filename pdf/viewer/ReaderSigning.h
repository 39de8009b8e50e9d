// Signing in the viewer on its own: the reader's handlers of the signature slots, where the
// control would raise page events instead. Sign File places a signature with the appearance of
// the settings and signs it with a certificate chosen in the selection dialog, or, for a seal
// image, with the seal and its certificate chosen in the key's seal dialog at the point clicked;
// a click on a signature shows its status.
#pragma once

struct PluginCallbackTable;
struct WindowInfo;

// Fills the table's placing, clicking and hash-signing slots for the viewer on its own.
void SetupReaderSigning(PluginCallbackTable* pTable);

// Slot 9 of the viewer on its own: the placed signature, signed at once.
void ReaderHandler_OnPlaceSignature(WindowInfo* win);
