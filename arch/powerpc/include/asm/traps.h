// The handlers the exception vectors call, the oops and the signalling of user faults.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct pt_regs;

// Program-check reasons in SRR1 (the block's msr).
constexpr u32 REASON_FP = 0x00100000;
constexpr u32 REASON_ILLEGAL = 0x00080000;
constexpr u32 REASON_PRIVILEGED = 0x00040000;
constexpr u32 REASON_TRAP = 0x00020000;

// Events of the die notifier chain.
constexpr unsigned long DIE_OOPS = 1;
constexpr unsigned long DIE_IABR_MATCH = 2;
constexpr unsigned long DIE_DABR_MATCH = 3;
constexpr unsigned long DIE_BPT = 4;
constexpr unsigned long DIE_SSTEP = 5;

// Log the user faults that kill a task or that it does not handle.
extern int show_unhandled_signals;

// The debugger hooks: each, when set, sees its event first and claims it by returning
// non-zero (none is set by the kernel itself): every oops, trap instructions, page faults
// that the hash-table fast path could not resolve, and data-breakpoint matches.
using debugger_hook_t = int (*)(pt_regs *regs);
extern debugger_hook_t __debugger;
extern debugger_hook_t __debugger_bpt;
extern debugger_hook_t __debugger_fault_handler;
extern debugger_hook_t __debugger_break_match;
extern debugger_hook_t __debugger_sstep;
extern debugger_hook_t __debugger_iabr_match;

void die(const char *str, pt_regs *regs, long err);
bool die_will_crash();
void panic_flush_kmsg_start();
void panic_flush_kmsg_end();
bool exception_common(int signr, pt_regs *regs, int code, unsigned long addr);
void _exception(int signr, pt_regs *regs, int code, unsigned long addr);
void _exception_pkey(pt_regs *regs, unsigned long addr, int key);
// The single-step trap of a traced system call: SIGTRAP (TRAP_TRACE) at nip.
void user_single_step_report(pt_regs *regs);

void program_check_exception(pt_regs *regs);
void emulation_assist_interrupt(pt_regs *regs);
// The SIGFPE code of an FP enabled exception, from the FPSCR: the first enabled exception
// that occurred, in the order invalid, overflow, underflow, divide by zero, inexact.
int __parse_fpscr(unsigned long fpscr);
// The emulation of a user instruction the processor refused (illegal or privileged): 0 done,
// -EFAULT a fault on user memory, -EINVAL not emulated.
int emulate_instruction(pt_regs *regs);
void alignment_exception(pt_regs *regs);
// 1 when the access was redone, else -EFAULT, -EIO or -EINVAL.
int fix_alignment(pt_regs *regs);
int read_instr_at_nip(pt_regs *regs, u32 *instr);
void machine_check_exception(pt_regs *regs);
void die_mce(const char *str, pt_regs *regs, long err);
void system_reset_exception(pt_regs *regs);
void single_step_exception(pt_regs *regs);
// The single-step report of an instruction done in software, when the task steps.
void emulate_single_step(pt_regs *regs);
void instruction_breakpoint_exception(pt_regs *regs);
// Data breakpoints: what the instruction at nip accesses (type, size, ea; instr 0 when it
// cannot be read), and whether a hit at ea belongs to the breakpoint info.
struct arch_hw_breakpoint;
void wp_get_instr_detail(pt_regs *regs, u32 *instr, int *type, int *size, unsigned long *ea);
bool wp_check_constraints(pt_regs *regs, u32 instr, unsigned long ea, int type, int size,
                          arch_hw_breakpoint *info);
void unknown_exception(pt_regs *regs);
void unknown_async_exception(pt_regs *regs);
void unknown_nmi_exception(pt_regs *regs);
void SMIException(pt_regs *regs);
void RunModeException(pt_regs *regs);
void stack_overflow_exception(pt_regs *regs);
void kernel_fp_unavailable_exception(pt_regs *regs);
void altivec_unavailable_exception(pt_regs *regs);
void vsx_unavailable_exception(pt_regs *regs);
void performance_monitor_exception(pt_regs *regs);
void performance_monitor_exception_async(pt_regs *regs);
[[noreturn]] void unrecoverable_exception(pt_regs *regs);
void kernel_bad_stack(pt_regs *regs);
void handle_hmi_exception(pt_regs *regs);
void interrupt_nmi_enter_prepare(pt_regs *regs);
void interrupt_nmi_exit_prepare(pt_regs *regs);

// Page faults (fault.cpp).
void do_page_fault(pt_regs *regs);
void bad_page_fault(pt_regs *regs, int sig);
struct mm_struct;
// The reports of a fault that cannot be resolved: 0 after signalling the user task (SIGSEGV
// with map error, or with access error after dropping the mmap lock), SIGSEGV in kernel mode.
int bad_area_nosemaphore(pt_regs *regs, unsigned long address);
int bad_access(pt_regs *regs, unsigned long address, mm_struct *mm);

// The external interrupt and the decrementer (irq.cpp, time.cpp).
void do_IRQ(pt_regs *regs);
void __do_IRQ(pt_regs *regs);
void __do_irq(pt_regs *regs);
void timer_interrupt(pt_regs *regs);
// The register block of the interrupt being handled, and its exchange (in line: every tick
// takes both).
extern pt_regs *irq_regs;
inline pt_regs *get_irq_regs() { return irq_regs; }
inline pt_regs *set_irq_regs(pt_regs *regs)
{
    pt_regs *old = irq_regs;
    irq_regs = regs;
    return old;
}

// Fills a register block with the caller's live registers (for crash dumps and stack traces):
// nip is the caller's return address, link the one of its caller, trap 0.
void ppc_save_regs(pt_regs *regs);
// The hypervisor's check of a non-recoverable NMI: nothing to check on this processor.
void hv_nmi_check_nonrecoverable(pt_regs *regs);

// The return preparation of interrupt_return (interrupt.cpp).
unsigned long interrupt_exit_user_prepare(pt_regs *regs);
unsigned long interrupt_exit_user_prepare_main(unsigned long ret, pt_regs *regs);
unsigned long interrupt_exit_kernel_prepare(pt_regs *regs);

// The user instructions around a faulting nip, for the fault log.
void show_user_instructions(pt_regs *regs);
// The mapping an address of the current task lies in, for fault reports.
void print_vma_addr(const char *prefix, unsigned long ip);

} // namespace vorel
