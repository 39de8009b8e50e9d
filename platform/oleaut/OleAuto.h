// Automation strings. A BSTR points at UTF-16 text that is preceded by its 32-bit length in
// bytes and followed by a NUL character, so it may hold embedded NULs and still be read as a
// plain wide string. BSTRs come only from the SysAlloc* functions and go back to SysFreeString.
#pragma once

#include "platform/core/WinTypes.h"

using OLECHAR = WCHAR;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;

// A copy of the NUL-terminated text; null for a null text or when memory runs out.
BSTR SysAllocString(const OLECHAR* psz);
// ui characters copied from strIn, or zero-filled when strIn is null.
BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui);
// len bytes copied from psz without conversion (zero-filled when psz is null); the byte length
// may be odd.
BSTR SysAllocStringByteLen(LPCSTR psz, UINT len);
// Replace *pbstr with a new copy; psz may point into the old string. TRUE on success; on
// failure *pbstr is unchanged.
INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz);
INT SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len);
// Null is allowed. The text is wiped first: BSTRs carry keys and plaintexts across the agent
// boundary.
void SysFreeString(BSTR bstrString);
// Length in characters (the byte length halved) and in bytes; 0 for null.
UINT SysStringLen(BSTR pbstr);
UINT SysStringByteLen(BSTR bstr);
