// The random kernel-stack offset of system calls.  While the static key is on (off by default;
// the early option "randomize_kstack_offset" turns it on or off), every system call lowers its
// stack by 16 to 1040 bytes, a multiple of 16 drawn from a pseudo-random generator, before the
// handler runs, so that the handler's frames lie at a different depth on each call.
#pragma once

#include <vorel/jump_label.h>
#include <vorel/types.h>

namespace vorel {

extern static_key_false randomize_kstack_offset;

// The next offset: ((r & 0x3fc) + 23) rounded down to a multiple of 16 for the generator's next
// value r, drawn with preemption disabled.
unsigned long random_kstack_offset_next();

// Seeds the generator from the kernel's random pool (an initcall of the start-up).
int random_kstack_init();

} // namespace vorel

// Lowers the stack of the calling function by the next offset when the key is on: the space
// stays allocated until the function returns, so every call it makes afterwards runs deeper.
// The compiler keeps the back chain of the lowered stack.
#define add_random_kstack_offset()                                                                 \
    do {                                                                                           \
        if (static_branch_unlikely(&::vorel::randomize_kstack_offset)) {                           \
            void *__kstack_pad = __builtin_alloca(::vorel::random_kstack_offset_next());           \
            __asm__ __volatile__("" ::"r"(__kstack_pad) : "memory");                               \
        }                                                                                          \
    } while (0)
