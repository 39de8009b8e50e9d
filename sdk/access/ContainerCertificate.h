// Certificates that live only in the key containers of CSPs (as SM2 device providers keep
// them): the record that remembers where the key is.
#pragma once

#include "platform/crypt/WinCrypt.h"

inline constexpr size_t UNREGISTERED_NAME_SIZE = 260;

struct UNREGISTERED_CERT_CONTEXT {
    WCHAR wszProviderName[UNREGISTERED_NAME_SIZE];
    WCHAR wszContainerName[UNREGISTERED_NAME_SIZE];
    DWORD dwKeySpec; // AT_KEYEXCHANGE or AT_SIGNATURE
    PCCERT_CONTEXT pCertContext;
};
using PUNREGISTERED_CERT_CONTEXT = UNREGISTERED_CERT_CONTEXT*;
