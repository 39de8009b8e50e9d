// The installed cryptographic service providers.
#pragma once

#include "platform/core/WinTypes.h"
#include "sdk/codec/ErrorCode.h"

// The names of all providers in enumeration order, joined by "||", as a new[] wide text (empty
// when there are none).
ErrorCode GetAllCSPName(LPWSTR* ppwszAllCSPName);
