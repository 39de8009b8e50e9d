/*
 * Holds the shared callback table, empty at start, and installs the default hash-signing handler.
 */
#include "pdf/signing/PluginCallbackTable.h"

#include "pdf/signing/HashSigning.h"

PluginCallbackTable g_PluginCallbackTable = {};

void SetupSigningCallbacks(PluginCallbackTable* pTable)
{
    if (pTable == nullptr) return;
    pTable->pfnSignHashPKCS1 = ReaderDefaultHandler_SignHashPKCS1;
}
