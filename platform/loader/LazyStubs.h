// The machinery of lazily bound functions, for any module that calls into a library it should
// map only on first use (LazyImports.cpp for the layer's own libraries, the document engine for
// the ones MuPDF calls).
//
// Each function is defined, hidden inside the module, as a jump through its own slot. The slot
// first leads to the module's shared entry, which saves the argument registers, asks the
// module's resolver for the real function (the resolver loads the library and writes the slot),
// and jumps to it with the registers as they came: a stub needs no prototype, variadic functions
// included, and every later call costs one indirect jump.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// A stub's slot: where its jump goes (first the shared entry's landing for this stub), the
// function's name and its library. The stubs' code reads the first word only.
struct LazyImportSlot {
    std::atomic<void*> target;
    const char* name;
    std::uintptr_t library;
};
static_assert(sizeof(std::atomic<void*>) == sizeof(void*) && offsetof(LazyImportSlot, name) == 8 &&
              offsetof(LazyImportSlot, library) == 16);

#if defined(__x86_64__)

#define ZELVANE_LAZY_TEXT_OF(x) #x
#define ZELVANE_LAZY_NAME(x) ZELVANE_LAZY_TEXT_OF(x)

// The shared entry `entry`, which calls `resolver` (extern "C" void* resolver(LazyImportSlot*),
// hidden) with the slot that r11 holds. Seven pushes after the call's return address leave the
// stack 16-byte aligned for the call; the vector registers carry floating-point arguments and
// al the count of them for a variadic callee.
// clang-format off
#define ZELVANE_LAZY_ENTRY(entry, resolver)                                                        \
    asm(".text\n"                                                                                  \
        ".p2align 4\n"                                                                             \
        ".type " #entry ", @function\n"                                                            \
        #entry ":\n"                                                                               \
        "    .cfi_startproc\n"                                                                     \
        "    pushq %rax\n"                                                                         \
        "    .cfi_adjust_cfa_offset 8\n"                                                           \
        "    pushq %rdi\n"                                                                         \
        "    .cfi_adjust_cfa_offset 8\n"                                                           \
        "    pushq %rsi\n"                                                                         \
        "    .cfi_adjust_cfa_offset 8\n"                                                           \
        "    pushq %rdx\n"                                                                         \
        "    .cfi_adjust_cfa_offset 8\n"                                                           \
        "    pushq %rcx\n"                                                                         \
        "    .cfi_adjust_cfa_offset 8\n"                                                           \
        "    pushq %r8\n"                                                                          \
        "    .cfi_adjust_cfa_offset 8\n"                                                           \
        "    pushq %r9\n"                                                                          \
        "    .cfi_adjust_cfa_offset 8\n"                                                           \
        "    subq $128, %rsp\n"                                                                    \
        "    .cfi_adjust_cfa_offset 128\n"                                                         \
        "    movdqu %xmm0, 0(%rsp)\n"                                                              \
        "    movdqu %xmm1, 16(%rsp)\n"                                                             \
        "    movdqu %xmm2, 32(%rsp)\n"                                                             \
        "    movdqu %xmm3, 48(%rsp)\n"                                                             \
        "    movdqu %xmm4, 64(%rsp)\n"                                                             \
        "    movdqu %xmm5, 80(%rsp)\n"                                                             \
        "    movdqu %xmm6, 96(%rsp)\n"                                                             \
        "    movdqu %xmm7, 112(%rsp)\n"                                                            \
        "    movq %r11, %rdi\n"                                                                    \
        "    call " #resolver "\n"                                                                 \
        "    movq %rax, %r11\n"                                                                    \
        "    movdqu 0(%rsp), %xmm0\n"                                                              \
        "    movdqu 16(%rsp), %xmm1\n"                                                             \
        "    movdqu 32(%rsp), %xmm2\n"                                                             \
        "    movdqu 48(%rsp), %xmm3\n"                                                             \
        "    movdqu 64(%rsp), %xmm4\n"                                                             \
        "    movdqu 80(%rsp), %xmm5\n"                                                             \
        "    movdqu 96(%rsp), %xmm6\n"                                                             \
        "    movdqu 112(%rsp), %xmm7\n"                                                            \
        "    addq $128, %rsp\n"                                                                    \
        "    .cfi_adjust_cfa_offset -128\n"                                                        \
        "    popq %r9\n"                                                                           \
        "    .cfi_adjust_cfa_offset -8\n"                                                          \
        "    popq %r8\n"                                                                           \
        "    .cfi_adjust_cfa_offset -8\n"                                                          \
        "    popq %rcx\n"                                                                          \
        "    .cfi_adjust_cfa_offset -8\n"                                                          \
        "    popq %rdx\n"                                                                          \
        "    .cfi_adjust_cfa_offset -8\n"                                                          \
        "    popq %rsi\n"                                                                          \
        "    .cfi_adjust_cfa_offset -8\n"                                                          \
        "    popq %rdi\n"                                                                          \
        "    .cfi_adjust_cfa_offset -8\n"                                                          \
        "    popq %rax\n"                                                                          \
        "    .cfi_adjust_cfa_offset -8\n"                                                          \
        "    jmp *%r11\n"                                                                          \
        "    .cfi_endproc\n"                                                                       \
        ".size " #entry ", .-" #entry "\n");

// One function of the library numbered `index` (a literal): the stub, its landing (which names
// the slot to the shared entry), the slot and the name.
#define ZELVANE_LAZY_STUB_VIA(entry, index, function)                                              \
    asm(".text\n"                                                                                  \
        ".p2align 4\n"                                                                             \
        ".globl " ZELVANE_LAZY_NAME(function) "\n"                                                 \
        ".hidden " ZELVANE_LAZY_NAME(function) "\n"                                                \
        ".type " ZELVANE_LAZY_NAME(function) ", @function\n"                                       \
        ZELVANE_LAZY_NAME(function) ":\n"                                                          \
        "    jmp *.Lslot_" ZELVANE_LAZY_NAME(function) "(%rip)\n"                                  \
        ".Lland_" ZELVANE_LAZY_NAME(function) ":\n"                                                \
        "    leaq .Lslot_" ZELVANE_LAZY_NAME(function) "(%rip), %r11\n"                            \
        "    jmp " #entry "\n"                                                                     \
        ".size " ZELVANE_LAZY_NAME(function) ", .-" ZELVANE_LAZY_NAME(function) "\n"              \
        ".section .rodata.str1.1,\"aMS\",@progbits,1\n"                                           \
        ".Lname_" ZELVANE_LAZY_NAME(function) ": .asciz \"" ZELVANE_LAZY_NAME(function) "\"\n"    \
        ".data\n"                                                                                  \
        ".p2align 3\n"                                                                             \
        ".Lslot_" ZELVANE_LAZY_NAME(function) ":\n"                                                \
        "    .quad .Lland_" ZELVANE_LAZY_NAME(function) "\n"                                       \
        "    .quad .Lname_" ZELVANE_LAZY_NAME(function) "\n"                                       \
        "    .quad " ZELVANE_LAZY_NAME(index) "\n"                                                 \
        ".text\n");
// clang-format on

#endif
