// The encoding every call of these tests names.
#pragma once

#include "platform/crypt/WinCrypt.h"

inline constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
