// The text a page reads for a control's error code: the string-table text of an own code (the
// customer bit set) followed by "\n\n(0x%08x)", else the system's text followed by
// "\n(0x%08x)"; at most 511 characters. A code without text gets the suffix alone.
#pragma once

#include "platform/oleaut/OleAuto.h"
#include "sdk/codec/ErrorCode.h"

// hModule holds the string tables (the control's module). Null only when out of memory.
BSTR DescribeControlError(HMODULE hModule, ErrorCode nCode);
