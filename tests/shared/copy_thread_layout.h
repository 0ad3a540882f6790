// One check of copy_thread's kernel-thread stack layout, compiled into a host test and into a
// console program, so both builds run the same body over the same shared code.  check(got,
// want, what) reports a mismatch.
#pragma once

#include <asm/ptrace.h>
#include <asm/switch_to.h>
#include <vorel/sched.h>

namespace layout_check {

template <typename Check>
inline void kernel_thread_layout(vorel::task_struct *t, int (*fn)(void *), void *arg, Check &&check)
{
    using namespace vorel;
    t->flags = PF_KTHREAD;
    kargs args{};
    args.thread_fn = fn;
    args.thread_arg = arg;
    check(copy_thread(t, &args), 0, "copy_thread returns 0");
    auto base = reinterpret_cast<unsigned long>(t->stack);
    auto *top = reinterpret_cast<unsigned long *>(base + 0x1ff0);
    auto *sf = reinterpret_cast<unsigned long *>(base + 0x1ff0 - 192);
    auto *sregs = reinterpret_cast<pt_regs *>(reinterpret_cast<char *>(sf) + 16);
    auto routine = reinterpret_cast<unsigned long>(&start_kernel_thread);
    check(top[0], 0ul, "zero back chain at base + 0x1ff0");
    check(top[1], routine, "LR save word = start_kernel_thread");
    check(sf[0], base + 0x1ff0, "switch frame chains to the top frame");
    check(sregs->nip, routine, "switch frame nip = start_kernel_thread");
    check(sregs->gpr[14], reinterpret_cast<unsigned long>(fn), "r14 = the function");
    check(sregs->gpr[15], reinterpret_cast<unsigned long>(arg), "r15 = its argument");
    check(sregs->gpr[13], 0ul, "the rest of the switch frame is zero");
    check(reinterpret_cast<unsigned long>(t->thread.regs), 0ul, "no user registers");
    check(reinterpret_cast<unsigned long>(t->thread.fp_save_area), 0ul, "no FP save area");
}

} // namespace layout_check
