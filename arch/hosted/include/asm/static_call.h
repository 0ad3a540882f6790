// Static calls in the hosted build.  Kernel text is not rewritten here: the trampoline is a
// data word holding the current target, and each site is "movl $word, %reg" (the operand, at
// the site's second byte, is the site's own data word) followed by a call through the word,
// or through the trampoline while the word is still 0.  The transform writes the words.
#pragma once

#include <vorel/compiler.h>

namespace vorel {

// The opcode of "movl $imm32, %reg" before the register bits.
constexpr unsigned char HOSTED_STATIC_CALL_SITE_OP = 0xb8;

inline void *hosted_static_call_target(void *const *site_word, void *const *tramp)
{
    void *f = READ_ONCE(*site_word);
    return f ? f : READ_ONCE(*tramp);
}

} // namespace vorel

#define ARCH_DECLARE_STATIC_CALL_TRAMP(name) extern void *STATIC_CALL_TRAMP(name)
#define ARCH_DEFINE_STATIC_CALL_TRAMP(name, func) void *STATIC_CALL_TRAMP(name) = reinterpret_cast<void *>(&func)
#define STATIC_CALL_TRAMP_ADDR(name) (static_cast<void *>(&STATIC_CALL_TRAMP(name)))

#define static_call(name)                                                                          \
    (*reinterpret_cast<STATIC_CALL_TYPE(name) *>(::vorel::hosted_static_call_target(               \
        ({                                                                                         \
            void **__site_word;                                                                    \
            __asm__("1: movl $2f, %0\n\t"                                                          \
                    ".pushsection .data.hosted_static_call_sites,\"aw\"\n\t"                       \
                    ".balign 4\n"                                                                  \
                    "2: .long 0\n\t"                                                               \
                    ".popsection\n\t"                                                              \
                    ".pushsection static_call_sites,\"aw\"\n\t"                                    \
                    ".balign 4\n\t"                                                                \
                    ".long 1b - ., %c1 - .\n\t"                                                    \
                    ".popsection\n"                                                                \
                    : "=r"(__site_word)                                                            \
                    : "i"(&STATIC_CALL_KEY(name)));                                                \
            __site_word;                                                                           \
        }),                                                                                        \
        &STATIC_CALL_TRAMP(name))))
