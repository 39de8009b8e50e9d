#include "pdf/signing/PluginCallbackTable.h"

#include "pdf/signing/HashSigning.h"
#include "pdf/signing/SignatureHandlers.h"

PluginCallbackTable g_PluginCallbackTable = {};

void SetupSigningCallbacks(PluginCallbackTable* pTable)
{
    if (pTable == nullptr) return;
    pTable->pfnSignHashPKCS1 = ReaderDefaultHandler_SignHashPKCS1;
    // Slots 8 to 11 and 13: the default placing, clicking and confirming handlers.
    SetupSignatureHandlers(pTable);
}
