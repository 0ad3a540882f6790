// Static calls on the console.  Each key has a trampoline of eight words in the text, named
// __SCT__<name>; a call site is a direct branch-and-link to it, and its first word branches on
// to the current target (rewritten by arch_static_call_transform):
//   0     b func (a near target), b to word 5 (return 0), blr (no target), or a no-op (far)
//   1-4   lis r12 / lwz r12 from word 7 / mtctr r12 / bctr: the far call
//   5-6   li r3, 0 / blr
//   7     the far target's address
// The trampoline starts as a branch to the key's initial function.
#pragma once

#include <vorel/compiler.h>

#define ARCH_DECLARE_STATIC_CALL_TRAMP(name) extern "C" STATIC_CALL_TYPE(name) STATIC_CALL_TRAMP(name)

// The trampoline is assembled from inside a function that is never called (so that the
// initial target's address can be an operand); only the trampoline's own section is linked.
#define ARCH_DEFINE_STATIC_CALL_TRAMP(name, func)                                                  \
    [[gnu::used]] static void __SCT_emit__##name()                                                 \
    {                                                                                              \
        asm(".pushsection .text.__SCT__" #name ",\"ax\"\n\t"                                       \
            ".balign 4\n\t"                                                                        \
            ".globl __SCT__" #name "\n\t"                                                          \
            ".type __SCT__" #name ", @function\n"                                                  \
            "__SCT__" #name ":\n\t"                                                                \
            "b %0\n\t"                                                                             \
            "lis 12, 1f@ha\n\t"                                                                    \
            "lwz 12, 1f@l(12)\n\t"                                                                 \
            "mtctr 12\n\t"                                                                         \
            "bctr\n\t"                                                                             \
            "li 3, 0\n\t"                                                                          \
            "blr\n"                                                                                \
            "1:\t.long %0\n\t"                                                                     \
            ".size __SCT__" #name ", . - __SCT__" #name "\n\t"                                     \
            ".popsection" ::"i"(&func));                                                           \
    }

#define STATIC_CALL_TRAMP_ADDR(name) (reinterpret_cast<void *>(&STATIC_CALL_TRAMP(name)))

#define static_call(name) (STATIC_CALL_TRAMP(name))
