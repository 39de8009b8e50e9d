// The enrollment plug-in's 17 script methods: each the agent operation of the same name behind
// the prefix "VELM_", as a row of the frame's table-driven handler. Texts are strings, numbers
// are 32-bit (a double is truncated toward zero; one that leaves the range is refused), the
// signing flag is a boolean. A boolean method succeeds only when the agent says VARIANT_TRUE and
// always answers the agent's flag; a string method that fails answers null.
#pragma once

#include "agent/enroll/CryptoAgent.h"
#include "plugins/npapi/ScriptMethods.h"

#include <cstddef>

using EnrollScriptMethod = NPScriptMethod<enroll::CCryptoAgent>;

inline constexpr size_t kEnrollScriptMethodCount = 17;
// In the order in which the names are compared (the agent's slot order).
extern const EnrollScriptMethod kEnrollScriptMethods[kEnrollScriptMethodCount];
