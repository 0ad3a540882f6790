// The register block every exception entry builds (44 words; the word indices are an external
// format: ptrace offsets, core dumps and signal frames use them) and the 192-byte exception
// frame that holds it on the kernel stack.
#pragma once

#include <asm/reg_defs.h>
#include <vorel/compiler.h>
#include <vorel/types.h>

namespace vorel {

struct pt_regs {
    unsigned long gpr[32];
    unsigned long nip;
    unsigned long msr;
    unsigned long orig_gpr3;
    unsigned long ctr;
    unsigned long link;
    unsigned long xer;
    unsigned long ccr;
    unsigned long mq;
    unsigned long trap;
    unsigned long dar;
    unsigned long dsisr;
    unsigned long result;
};
static_assert(sizeof(pt_regs) == 44 * 4);
static_assert(__builtin_offsetof(pt_regs, nip) == 128);
static_assert(__builtin_offsetof(pt_regs, trap) == 160);
static_assert(__builtin_offsetof(pt_regs, result) == 172);

// Exception frame: back chain, LR save word, marker, spare word, then pt_regs.
constexpr u32 INT_FRAME_SIZE = 192;
constexpr u32 STACK_FRAME_REGS_MARKER = 0x52454753; // "REGS"
constexpr u32 STACK_INT_FRAME_REGS = 16;            // offset of pt_regs in the frame
constexpr u32 STACK_INT_FRAME_MARKER = 8;

constexpr u32 TRAP_SYSCALL = 0xc00;

__always_inline bool user_mode(const pt_regs *regs) { return regs->msr & MSR_PR; }
__always_inline unsigned long instruction_pointer(const pt_regs *regs) { return regs->nip; }
__always_inline unsigned long user_stack_pointer(const pt_regs *regs) { return regs->gpr[1]; }
__always_inline unsigned long TRAP(const pt_regs *regs) { return regs->trap & ~0xfUL; }
// A system call's argument register n (3 to 8) as a user pointer.
template <typename T> __always_inline T *uarg(const pt_regs *regs, int n)
{
    return reinterpret_cast<T *>(regs->gpr[n]);
}

} // namespace vorel
