// Reloading the document of a window in place: the view (page, zoom, rotation, scroll position,
// sidebar) is kept, and an encrypted document is opened again with the key its engine already
// holds, so no password is asked.
#pragma once

class WindowInfo;

// autoRefresh: an automatic reload; its failure keeps the old document and says nothing, and a
// window whose document failed to load is not tried again.
void ReloadDocument(WindowInfo* win, bool autoRefresh);

// The 32-byte key in an engine's key text: the 32 characters after the first 32, two hex digits
// a byte, up to the first pair that is not hex; the rest stays zero. False without a text.
bool ParseDecryptionKey(const char* keyText, unsigned char key[32]);
