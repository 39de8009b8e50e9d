// libdw's functions as the builtin "dbghelp.dll" calls them, with libdw itself loaded when a
// caller asks "dbghelp.dll" for a function (LoadLibdw). libdw maps libelf and the decompressors
// of every format a debug section may be packed in; linked, they were mapped at the start-up of
// every program that links the layer, although only a stack walk needs them.
//
// The library is opened by the full name of the build's own (ZELVANE_LIBDW_PATH), never looked
// for along a search path that the environment could point elsewhere, and never closed. It is
// opened in ordinary context, before any crash: a crash handler resolves its functions when it
// installs itself, and no function here ever opens it, so nothing is loaded while a thread of
// the process is stopped in a signal handler holding the loader's or the allocator's lock. Until
// it is open, or when it cannot be opened, every call fails as libdw fails a call it cannot serve.
//
// The definitions stay inside the layer: exported, they would stand in for libdw's own functions
// in any other library of the process that uses libdw.
#include "platform/diag/DiagInternal.h"

#include <atomic>
#include <dlfcn.h>
#include <utility>

#pragma GCC visibility push(hidden)
#include <elfutils/libdwfl.h>
#pragma GCC visibility pop

#ifndef ZELVANE_LIBDW_PATH
#error "ZELVANE_LIBDW_PATH names the shared libdw to load"
#endif

namespace {

#define ZELVANE_LIBDW_FUNCTIONS(X)                                                                 \
    X(dwfl_begin)                                                                                  \
    X(dwfl_end)                                                                                    \
    X(dwfl_report_begin)                                                                           \
    X(dwfl_report_end)                                                                             \
    X(dwfl_linux_proc_report)                                                                      \
    X(dwfl_linux_proc_find_elf)                                                                    \
    X(dwfl_offline_section_address)                                                                \
    X(dwfl_attach_state)                                                                           \
    X(dwfl_thread_state_registers)                                                                 \
    X(dwfl_thread_state_register_pc)                                                               \
    X(dwfl_getthread_frames)                                                                       \
    X(dwfl_frame_pc)                                                                               \
    X(dwfl_frame_reg)                                                                              \
    X(dwfl_addrmodule)                                                                             \
    X(dwfl_module_info)                                                                            \
    X(dwfl_module_build_id)                                                                        \
    X(dwfl_module_addrinfo)                                                                        \
    X(dwfl_module_getsrc)                                                                          \
    X(dwfl_lineinfo)

struct Functions {
#define ZELVANE_LIBDW_MEMBER(name) decltype(&::name) name = nullptr;
    ZELVANE_LIBDW_FUNCTIONS(ZELVANE_LIBDW_MEMBER)
#undef ZELVANE_LIBDW_MEMBER
};

// Set once, by LoadLibdw, when the library and every function were found. Reading it takes no
// lock, so the calls below are as safe as libdw's own wherever they are made.
std::atomic<const Functions*> g_libdw{nullptr};

// libdw's function through the table, or the failure when libdw is not loaded.
template <auto Function, typename Failure, typename... Args>
auto Call(Failure failure, Args... args) -> decltype((std::declval<Functions>().*Function)(args...))
{
    const Functions* f = g_libdw.load(std::memory_order_acquire);
    return f != nullptr ? (f->*Function)(args...) : failure;
}

template <auto Function, typename... Args> void CallVoid(Args... args)
{
    if (const Functions* f = g_libdw.load(std::memory_order_acquire)) (f->*Function)(args...);
}

} // namespace

namespace zelvane::diag {

bool LoadLibdw()
{
    static const bool loaded = [] {
        void* handle = dlopen(ZELVANE_LIBDW_PATH, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return false;
        static Functions functions;
        bool all = true;
#define ZELVANE_LIBDW_FIND(name)                                                                   \
    functions.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));                    \
    all = all && functions.name != nullptr;
        ZELVANE_LIBDW_FUNCTIONS(ZELVANE_LIBDW_FIND)
#undef ZELVANE_LIBDW_FIND
        if (all) g_libdw.store(&functions, std::memory_order_release);
        return all;
    }();
    return loaded;
}

bool LibdwLoaded()
{
    return g_libdw.load(std::memory_order_acquire) != nullptr;
}

} // namespace zelvane::diag

extern "C" {

Dwfl* dwfl_begin(const Dwfl_Callbacks* callbacks)
{
    return Call<&Functions::dwfl_begin>(static_cast<Dwfl*>(nullptr), callbacks);
}

void dwfl_end(Dwfl* dwfl)
{
    CallVoid<&Functions::dwfl_end>(dwfl);
}

void dwfl_report_begin(Dwfl* dwfl)
{
    CallVoid<&Functions::dwfl_report_begin>(dwfl);
}

int dwfl_report_end(Dwfl* dwfl, int (*removed)(Dwfl_Module*, void*, const char*, Dwarf_Addr, void*),
                    void* arg)
{
    return Call<&Functions::dwfl_report_end>(-1, dwfl, removed, arg);
}

int dwfl_linux_proc_report(Dwfl* dwfl, pid_t pid)
{
    return Call<&Functions::dwfl_linux_proc_report>(-1, dwfl, pid);
}

int dwfl_linux_proc_find_elf(Dwfl_Module* mod, void** userdata, const char* module_name,
                             Dwarf_Addr base, char** file_name, Elf** elfp)
{
    return Call<&Functions::dwfl_linux_proc_find_elf>(-1, mod, userdata, module_name, base,
                                                      file_name, elfp);
}

int dwfl_offline_section_address(Dwfl_Module* mod, void** userdata, const char* modname,
                                 Dwarf_Addr base, const char* secname, GElf_Word shndx,
                                 const GElf_Shdr* shdr, Dwarf_Addr* addr)
{
    return Call<&Functions::dwfl_offline_section_address>(-1, mod, userdata, modname, base, secname,
                                                          shndx, shdr, addr);
}

bool dwfl_attach_state(Dwfl* dwfl, Elf* elf, pid_t pid,
                       const Dwfl_Thread_Callbacks* thread_callbacks, void* dwfl_arg)
{
    return Call<&Functions::dwfl_attach_state>(false, dwfl, elf, pid, thread_callbacks, dwfl_arg);
}

bool dwfl_thread_state_registers(Dwfl_Thread* thread, int firstreg, unsigned nregs,
                                 const Dwarf_Word* regs)
{
    return Call<&Functions::dwfl_thread_state_registers>(false, thread, firstreg, nregs, regs);
}

void dwfl_thread_state_register_pc(Dwfl_Thread* thread, Dwarf_Word pc)
{
    CallVoid<&Functions::dwfl_thread_state_register_pc>(thread, pc);
}

int dwfl_getthread_frames(Dwfl* dwfl, pid_t tid, int (*callback)(Dwfl_Frame* state, void* arg),
                          void* arg)
{
    return Call<&Functions::dwfl_getthread_frames>(-1, dwfl, tid, callback, arg);
}

bool dwfl_frame_pc(Dwfl_Frame* state, Dwarf_Addr* pc, bool* isactivation)
{
    return Call<&Functions::dwfl_frame_pc>(false, state, pc, isactivation);
}

int dwfl_frame_reg(Dwfl_Frame* state, unsigned regno, Dwarf_Word* val)
{
    return Call<&Functions::dwfl_frame_reg>(-1, state, regno, val);
}

Dwfl_Module* dwfl_addrmodule(Dwfl* dwfl, Dwarf_Addr address)
{
    return Call<&Functions::dwfl_addrmodule>(static_cast<Dwfl_Module*>(nullptr), dwfl, address);
}

const char* dwfl_module_info(Dwfl_Module* mod, void*** userdata, Dwarf_Addr* start, Dwarf_Addr* end,
                             Dwarf_Addr* dwbias, Dwarf_Addr* symbias, const char** mainfile,
                             const char** debugfile)
{
    return Call<&Functions::dwfl_module_info>(static_cast<const char*>(nullptr), mod, userdata,
                                              start, end, dwbias, symbias, mainfile, debugfile);
}

int dwfl_module_build_id(Dwfl_Module* mod, const unsigned char** bits, GElf_Addr* vaddr)
{
    return Call<&Functions::dwfl_module_build_id>(-1, mod, bits, vaddr);
}

const char* dwfl_module_addrinfo(Dwfl_Module* mod, GElf_Addr address, GElf_Off* offset,
                                 GElf_Sym* sym, GElf_Word* shndxp, Elf** elfp, Dwarf_Addr* bias)
{
    return Call<&Functions::dwfl_module_addrinfo>(static_cast<const char*>(nullptr), mod, address,
                                                  offset, sym, shndxp, elfp, bias);
}

Dwfl_Line* dwfl_module_getsrc(Dwfl_Module* mod, Dwarf_Addr addr)
{
    return Call<&Functions::dwfl_module_getsrc>(static_cast<Dwfl_Line*>(nullptr), mod, addr);
}

const char* dwfl_lineinfo(Dwfl_Line* line, Dwarf_Addr* addr, int* linep, int* colp,
                          Dwarf_Word* mtime, Dwarf_Word* length)
{
    return Call<&Functions::dwfl_lineinfo>(static_cast<const char*>(nullptr), line, addr, linep,
                                           colp, mtime, length);
}

} // extern "C"
