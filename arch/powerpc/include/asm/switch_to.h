// Task switching and processor-facility ownership (the processor side of a task).
#pragma once

#include <asm/processor.h>
#include <vorel/types.h>

namespace vorel {

struct task_struct;
struct kargs;

// The register and stack switch: saves the callee-saved state of the running task, resumes
// next_thread's task and returns, in that task's context, the task that ran before it.
task_struct *_switch(arch_thread *prev_thread, arch_thread *next_thread);
// Switches from the current task to next with interrupts hard-disabled; returns, in next's
// context, the task that ran before it.
task_struct *__switch_to(task_struct *prev, task_struct *next);

int copy_thread(task_struct *p, const kargs *args);

// MSR facility bits: set or clear them, writing the MSR only when it changes.
extern u8 strict_msr_control;
unsigned long msr_check_and_set(unsigned long bits);
void __msr_check_and_clear(unsigned long bits);
void msr_check_and_clear(unsigned long bits);

// Floating-point state: the live registers into or out of a state block, and a task's whole
// state (FPRs, FPSCR and the GQRs) into its save areas.  Called with MSR[FP] set.
void store_fp_state(thread_fp_state *fp);
void load_fp_state(const thread_fp_state *fp);
void save_fpu(task_struct *task);

// The first code of a new task (copy_thread stores one as its return routine).
extern "C" void ret_from_fork();
extern "C" void ret_from_kernel_user_thread();
extern "C" void start_kernel_thread();

} // namespace vorel
