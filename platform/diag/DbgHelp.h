// The builtin "dbghelp.dll": stack walks, symbols with source lines, and a crash dump. Callers
// look the functions up by name (LoadLibraryW, GetProcAddress); the declarations are here for
// their types. Stack walks follow the call-frame information of the loaded modules (libdw's
// unwinder); symbols come from the ELF symbol tables and source lines from the DWARF line
// tables, found beside each module, under /usr/lib/debug, or in the folders of the search path.
// Nothing is fetched from the network.
#pragma once

#include "platform/diag/Diag.h"

inline constexpr DWORD IMAGE_FILE_MACHINE_AMD64 = 0x8664;

// Symbol options.
inline constexpr DWORD SYMOPT_UNDNAME = 0x00000002; // names without their parameter lists
inline constexpr DWORD SYMOPT_DEFERRED_LOADS = 0x00000004;
inline constexpr DWORD SYMOPT_LOAD_LINES = 0x00000010;
inline constexpr DWORD SYMOPT_FAIL_CRITICAL_ERRORS = 0x00000200;

enum ADDRESS_MODE { AddrMode1616, AddrMode1632, AddrModeReal, AddrModeFlat };
struct ADDRESS64 {
    DWORD64 Offset;
    WORD Segment;
    ADDRESS_MODE Mode;
};
struct STACKFRAME64 {
    ADDRESS64 AddrPC;
    ADDRESS64 AddrReturn;
    ADDRESS64 AddrFrame;
    ADDRESS64 AddrStack;
    ADDRESS64 AddrBStore;
    PVOID FuncTableEntry;
    DWORD64 Params[4];
    BOOL Far;
    BOOL Virtual;
    // The walk's own position: zero before the first call. This layer's own: after each call
    // Reserved[1] holds how many frames the stack has in all. A walk gives the first 224 and the
    // last 32 of a deeper stack (a runaway recursion), in order.
    DWORD64 Reserved[3];
};
using PREAD_PROCESS_MEMORY_ROUTINE64 = BOOL (*)(HANDLE hProcess, DWORD64 qwBaseAddress,
                                                PVOID lpBuffer, DWORD nSize,
                                                LPDWORD lpNumberOfBytesRead);
using PFUNCTION_TABLE_ACCESS_ROUTINE64 = PVOID (*)(HANDLE ahProcess, DWORD64 AddrBase);
using PGET_MODULE_BASE_ROUTINE64 = DWORD64 (*)(HANDLE hProcess, DWORD64 Address);
using PTRANSLATE_ADDRESS_ROUTINE64 = DWORD64 (*)(HANDLE hProcess, HANDLE hThread,
                                                 ADDRESS64* lpaddr);

struct SYMBOL_INFO {
    ULONG SizeOfStruct;
    ULONG TypeIndex;
    ULONG64 Reserved[2];
    ULONG Index;
    ULONG Size;
    ULONG64 ModBase;
    ULONG Flags;
    ULONG64 Value;
    ULONG64 Address;
    ULONG Register;
    ULONG Scope;
    ULONG Tag;
    ULONG NameLen;
    ULONG MaxNameLen;
    CHAR Name[1];
};
struct IMAGEHLP_LINE64 {
    DWORD SizeOfStruct;
    PVOID Key;
    DWORD LineNumber;
    char* FileName;
    DWORD64 Address;
};

// Dump types; whatever is asked, the dump holds no memory contents (see MiniDumpWriteDump).
using MINIDUMP_TYPE = DWORD;
inline constexpr MINIDUMP_TYPE MiniDumpNormal = 0x0000;
inline constexpr MINIDUMP_TYPE MiniDumpWithDataSegs = 0x0001;
inline constexpr MINIDUMP_TYPE MiniDumpWithHandleData = 0x0004;
inline constexpr MINIDUMP_TYPE MiniDumpScanMemory = 0x0010;
inline constexpr MINIDUMP_TYPE MiniDumpWithIndirectlyReferencedMemory = 0x0040;
inline constexpr MINIDUMP_TYPE MiniDumpWithProcessThreadData = 0x0200;

struct MINIDUMP_EXCEPTION_INFORMATION {
    DWORD ThreadId;
    EXCEPTION_POINTERS* ExceptionPointers;
    BOOL ClientPointers;
};
struct MINIDUMP_USER_STREAM_INFORMATION;

enum MINIDUMP_CALLBACK_TYPE : ULONG {
    ModuleCallback = 0,
    ThreadCallback = 1,
    ThreadExCallback = 2,
    IncludeThreadCallback = 3,
    IncludeModuleCallback = 4,
    ReadMemoryFailureCallback = 14,
};
inline constexpr ULONG ModuleWriteModule = 0x0001;
inline constexpr ULONG ModuleReferencedByMemory = 0x0010;
inline constexpr ULONG ThreadWriteThread = 0x0001;
inline constexpr ULONG ThreadWriteContext = 0x0004;
struct MINIDUMP_THREAD_CALLBACK {
    ULONG ThreadId;
    HANDLE ThreadHandle;
    CONTEXT Context;
};
struct MINIDUMP_MODULE_CALLBACK {
    const char* FullPath;
    ULONG64 BaseOfImage;
    ULONG SizeOfImage;
};
struct MINIDUMP_INCLUDE_THREAD_CALLBACK {
    ULONG ThreadId;
};
struct MINIDUMP_INCLUDE_MODULE_CALLBACK {
    ULONG64 BaseOfImage;
};
struct MINIDUMP_CALLBACK_INPUT {
    ULONG ProcessId;
    HANDLE ProcessHandle;
    ULONG CallbackType;
    union {
        HRESULT Status;
        MINIDUMP_THREAD_CALLBACK Thread;
        MINIDUMP_MODULE_CALLBACK Module;
        MINIDUMP_INCLUDE_THREAD_CALLBACK IncludeThread;
        MINIDUMP_INCLUDE_MODULE_CALLBACK IncludeModule;
    };
};
struct MINIDUMP_CALLBACK_OUTPUT {
    union {
        ULONG ModuleWriteFlags;
        ULONG ThreadWriteFlags;
        HRESULT Status;
    };
};
using MINIDUMP_CALLBACK_ROUTINE = BOOL (*)(PVOID CallbackParam,
                                           MINIDUMP_CALLBACK_INPUT* CallbackInput,
                                           MINIDUMP_CALLBACK_OUTPUT* CallbackOutput);
struct MINIDUMP_CALLBACK_INFORMATION {
    MINIDUMP_CALLBACK_ROUTINE CallbackRoutine;
    PVOID CallbackParam;
};

// Function types of the fourteen entry points.
using PFN_MiniDumpWriteDump = BOOL (*)(HANDLE hProcess, DWORD ProcessId, HANDLE hFile,
                                       MINIDUMP_TYPE DumpType,
                                       MINIDUMP_EXCEPTION_INFORMATION* ExceptionParam,
                                       MINIDUMP_USER_STREAM_INFORMATION* UserStreamParam,
                                       MINIDUMP_CALLBACK_INFORMATION* CallbackParam);
using PFN_SymInitializeW = BOOL (*)(HANDLE hProcess, LPCWSTR UserSearchPath, BOOL fInvadeProcess);
using PFN_SymInitialize = BOOL (*)(HANDLE hProcess, LPCSTR UserSearchPath, BOOL fInvadeProcess);
using PFN_SymCleanup = BOOL (*)(HANDLE hProcess);
using PFN_SymGetOptions = DWORD (*)();
using PFN_SymSetOptions = DWORD (*)(DWORD SymOptions);
using PFN_SymSetSearchPathW = BOOL (*)(HANDLE hProcess, LPCWSTR SearchPath);
using PFN_SymSetSearchPath = BOOL (*)(HANDLE hProcess, LPCSTR SearchPath);
using PFN_StackWalk64 = BOOL (*)(DWORD MachineType, HANDLE hProcess, HANDLE hThread,
                                 STACKFRAME64* StackFrame, PVOID ContextRecord,
                                 PREAD_PROCESS_MEMORY_ROUTINE64 ReadMemoryRoutine,
                                 PFUNCTION_TABLE_ACCESS_ROUTINE64 FunctionTableAccessRoutine,
                                 PGET_MODULE_BASE_ROUTINE64 GetModuleBaseRoutine,
                                 PTRANSLATE_ADDRESS_ROUTINE64 TranslateAddress);
using PFN_SymFunctionTableAccess64 = PVOID (*)(HANDLE hProcess, DWORD64 AddrBase);
using PFN_SymGetModuleBase64 = DWORD64 (*)(HANDLE hProcess, DWORD64 qwAddr);
using PFN_SymFromAddr = BOOL (*)(HANDLE hProcess, DWORD64 Address, DWORD64* Displacement,
                                 SYMBOL_INFO* Symbol);
using PFN_SymRefreshModuleList = BOOL (*)(HANDLE hProcess);
using PFN_SymGetLineFromAddr64 = BOOL (*)(HANDLE hProcess, DWORD64 qwAddr, DWORD* pdwDisplacement,
                                          IMAGEHLP_LINE64* Line64);
