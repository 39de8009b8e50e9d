// The entry point of zelvane_sm.so, the provider as a module the stock openssl command loads
// (-provider-path DIR -provider zelvane_sm).
#include "sdk/codec/sm/SMProvider.h"

#include <openssl/core.h>

extern "C" __attribute__((visibility("default"))) int
OSSL_provider_init(const OSSL_CORE_HANDLE* handle, const OSSL_DISPATCH* in,
                   const OSSL_DISPATCH** out, void** provctx)
{
    return ZelvaneSM_ModuleProviderInit(handle, in, out, provctx);
}
