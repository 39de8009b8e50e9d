// File transactions as ktmw32 and the transacted kernel32 file calls offer them, for replacing
// a file atomically. A file written inside a transaction is a new file beside its target,
// created exclusively, never through a symbolic link, readable by its owner only. Committing
// flushes it, renames it over the target and flushes the folder; closing a transaction that was
// not committed removes what it wrote. Both libraries are builtins: LoadLibraryW("ktmw32.dll")
// and LoadLibraryW("kernel32.dll") find these functions (the latter also SetProcessDEPPolicy of
// platform/sync/Process.h).
#pragma once

#include "platform/core/WinFile.h"
#include "platform/core/WinTypes.h"

// INVALID_HANDLE_VALUE on failure. Options, isolation, timeout and description are not used.
HANDLE CreateTransaction(SECURITY_ATTRIBUTES* lpTransactionAttributes, GUID* UOW,
                         DWORD CreateOptions, DWORD IsolationLevel, DWORD IsolationFlags,
                         DWORD Timeout, LPWSTR Description);
// Every file of the transaction replaces its target, then every deletion happens. A failure
// part-way leaves the targets done so far replaced and the rest as they were.
BOOL CommitTransaction(HANDLE TransactionHandle);
// Discards what the transaction wrote; it may be used again afterwards.
BOOL RollbackTransaction(HANDLE TransactionHandle);

// Writing with CREATE_ALWAYS or CREATE_NEW; a read-only open is a plain CreateFileW. Other
// dispositions for writing fail with ERROR_NOT_SUPPORTED, as on a volume without transactions.
HANDLE CreateFileTransactedW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                             SECURITY_ATTRIBUTES* lpSecurityAttributes, DWORD dwCreationDisposition,
                             DWORD dwFlagsAndAttributes, HANDLE hTemplateFile, HANDLE hTransaction,
                             USHORT* pusMiniVersion, PVOID lpExtendedParameter);
// The file is removed when the transaction commits.
BOOL DeleteFileTransactedW(LPCWSTR lpFileName, HANDLE hTransaction);
