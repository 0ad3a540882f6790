// Task switching, processor-facility ownership and the per-task processor state (the processor
// side of a task, arch/powerpc/kernel/process.cpp and the FP moves).
#pragma once

#include <asm/processor.h>
#include <vorel/types.h>

namespace vorel {

struct task_struct;
struct kargs;
struct ksignal;
struct pt_regs;

// The register and stack switch: saves the callee-saved state of the running task, resumes
// next_thread's task and returns, in that task's context, the task that ran before it.
task_struct *_switch(arch_thread *prev_thread, arch_thread *next_thread);
// Switches from the current task to next with interrupts hard-disabled; returns, in next's
// context, the task that ran before it.
task_struct *__switch_to(task_struct *prev, task_struct *next);

int copy_thread(task_struct *p, const kargs *args);
// Flushes src's FP state to memory and copies the whole task record.
int arch_dup_task_struct(task_struct *dst, task_struct *src);
// Resets the user registers for a new program at start with stack sp; its FP state (and the
// paired-single halves) start at zero.
void start_thread(pt_regs *regs, unsigned long start, unsigned long sp);
// Clears the current task's breakpoint at exec.
void flush_thread();
// Gives a kernel thread that execs a user register block at its stack top.
void arch_setup_new_exec();
// Turns single-stepping and branch tracing off in the task's saved user state.
void user_disable_single_step(task_struct *task);

// MSR facility bits: set or clear them, writing the MSR only when it changes.
extern u8 strict_msr_control;
extern unsigned long msr_all_available;
int init_msr_all_available();
unsigned long msr_check_and_set(unsigned long bits);
void __msr_check_and_clear(unsigned long bits);
void msr_check_and_clear(unsigned long bits);

// Floating-point state: the live registers into or out of a state block (f0-f31 and FPSCR),
// and a task's whole state (with the paired-single halves and the GQRs) into its save areas.
// Called with MSR[FP] set.
void store_fp_state(thread_fp_state *fp);
void load_fp_state(const thread_fp_state *fp);
void save_fpu(task_struct *task);

// FPU ownership: save a task's state and clear its MSR[FP], FE0 and FE1 (__giveup_fpu with
// MSR[FP] already on in the kernel); every facility a task owns; the state of a task that has
// user registers into memory (only the current task may own the FPU); the FPU for the kernel's
// own use, with preemption disabled.
void __giveup_fpu(task_struct *tsk);
void giveup_fpu(task_struct *tsk);
void giveup_all(task_struct *tsk);
void flush_fp_to_thread(task_struct *tsk);
// flush_fp_to_thread's step for a task with a user block whose MSR[FP] was seen set: the test
// again, with preemption disabled, and the flush.
void flush_live_fp_to_thread(task_struct *tsk);
void flush_all_to_thread(task_struct *tsk);
void enable_kernel_fp();

// The data breakpoint.  current_brk is what DABR holds; it follows the running task.
extern arch_hw_breakpoint current_brk;
int set_dabr(const arch_hw_breakpoint *brk);
void __set_breakpoint(int nr, const arch_hw_breakpoint *brk);
void suspend_breakpoints();
void restore_breakpoints();
int ppc_breakpoint_available();
// A data access matched DABR (0x300 with DSISR 0x00400000).
void do_break(pt_regs *regs);

// The prctl back ends: 0 or a negative error; the get forms store one word at the user
// address adr.
int set_fpexc_mode(task_struct *tsk, unsigned int val);
int get_fpexc_mode(task_struct *tsk, unsigned long adr);
int set_endian(task_struct *tsk, unsigned int val);
int get_endian(task_struct *tsk, unsigned long adr);
int set_unalign_ctl(task_struct *tsk, unsigned int val);
int get_unalign_ctl(task_struct *tsk, unsigned long adr);

// A randomised, 16-byte aligned stack top for a new program.
unsigned long arch_align_stack(unsigned long sp);
// Where a signal frame of frame_size bytes goes: below the user stack pointer, or at the top of
// the alternate stack when the handler asks for it; 16-byte aligned.
void *get_sigframe(ksignal *ksig, task_struct *tsk, size_t frame_size);
unsigned long get_min_sigframe_size();
void tm_reclaim_current(u8 cause);

// The first code of a new task (copy_thread stores one as its return routine).
extern "C" void ret_from_fork();
extern "C" void ret_from_kernel_user_thread();
extern "C" void start_kernel_thread();

} // namespace vorel
