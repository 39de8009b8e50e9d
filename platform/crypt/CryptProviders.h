// The providers of this system. Four software RSA providers carry the Microsoft names the
// modules look for and share one set of key containers, as those providers do; a vendor-style
// RSA provider and an SM2 provider stand in for the providers of key devices, each with its
// own containers. The two vendor names are settings: ZELVANE_RSA_CSP_NAME and
// ZELVANE_SM2_CSP_NAME in the environment.
#pragma once

#include "platform/crypt/WinCrypt.h"

#include <string>

inline constexpr LPCWSTR ZELVANE_RSA_CSP_DEFAULT_NAME = u"ZELVANE RSA CSP v1.0";
inline constexpr LPCWSTR ZELVANE_SM2_CSP_DEFAULT_NAME = u"ZELVANE SM2 CSP v1.0";

std::u16string GetVendorRsaProviderName();
std::u16string GetSm2ProviderName();
