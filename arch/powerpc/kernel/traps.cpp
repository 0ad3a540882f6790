// The oops (die), the signalling of user faults, and the handlers of the vectors that only
// report: unknown vectors, unavailable facilities, the stack overflow, unrecoverable states,
// and the trap step of the program check.
#include <asm/asm_offsets.h>
#include <asm/cputable.h>
#include <asm/feature_fixups.h>
#include <asm/hardirq.h>
#include <asm/irqflags.h>
#include <asm/layout.h>
#include <asm/machdep.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/traps.h>
#include <vorel/bug.h>
#include <vorel/console.h>
#include <vorel/dump_stack.h>
#include <vorel/crash_services.h>
#include <asm/delay.h>
#include <vorel/hardirq.h>
#include <vorel/kmsg_dump.h>
#include <vorel/notifier.h>
#include <vorel/panic.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>
#include <vorel/ratelimit.h>
#include <vorel/sched.h>
#include <vorel/signal.h>

namespace vorel {

constinit int show_unhandled_signals = 1;
static constinit int die_counter = 0;
static constinit int die_nest_count = 0;

constinit debugger_hook_t __debugger = nullptr;
constinit debugger_hook_t __debugger_bpt = nullptr;
constinit debugger_hook_t __debugger_fault_handler = nullptr;
constinit debugger_hook_t __debugger_break_match = nullptr;

static void die_delay()
{
    for (int i = 0; i < 1000; i++)
        udelay(1000);
}

bool die_will_crash()
{
    return in_interrupt() || panic_on_oops || task_pid_nr(current) == 0 || task_pid_nr(current) == 1;
}

static unsigned long oops_begin(pt_regs *)
{
    oops_enter();
    unsigned long flags;
    local_irq_save(flags);
    die_nest_count++;
    console_verbose();
    bust_spinlocks(1);
    WARN_ON(!machine_id);
    return flags;
}

static void oops_end(unsigned long flags, pt_regs *regs, int signr)
{
    bust_spinlocks(0);
    add_taint(TAINT_DIE, LOCKDEP_NOW_UNRELIABLE);
    die_nest_count--;
    oops_exit();
    printk("\n");
    local_irq_restore(flags);
    if (TRAP(regs) == 0x100 || !signr)
        return;
    if (die_will_crash())
        die_delay();
    if (panic_on_oops)
        panic("Fatal exception");
    make_task_dead(signr);
}

static int __die(const char *str, pt_regs *regs, long err)
{
    printk(KERN_EMERG "Oops: %s, sig: %ld [#%d]\n", str, err, ++die_counter);
    printk(KERN_EMERG "%s PAGE_SIZE=%luK%s %s%s%s%s %s\n", "BE", 4ul,
           cur_cpu_spec && mmu_has_feature(MMU_FTR_HPTE_TABLE) ? " MMU=Hash" : "", "", "", "", "", ppc_md.name ? ppc_md.name : "");
    if (notify_die(DIE_OOPS, str, regs, err, 255, SIGSEGV) == notifier_stop)
        return 1;
    print_modules();
    show_regs(regs);
    return 0;
}

void die(const char *str, pt_regs *regs, long err)
{
    if (TRAP(regs) != 0x100 && __debugger && __debugger(regs))
        return;
    unsigned long flags = oops_begin(regs);
    if (__die(str, regs, err))
        err = 0;
    oops_end(flags, regs, int(err));
}

void panic_flush_kmsg_start()
{
    console_verbose();
    bust_spinlocks(1);
}

void panic_flush_kmsg_end()
{
    kmsg_dump(KMSG_DUMP_PANIC);
    bust_spinlocks(0);
    debug_locks_off();
    console_flush_on_panic(CONSOLE_FLUSH_PENDING);
}

static const char *signame(int signr)
{
    switch (signr) {
    case SIGBUS:
        return "bus error";
    case SIGFPE:
        return "floating point exception";
    case SIGILL:
        return "illegal instruction";
    case SIGSEGV:
        return "segfault";
    case SIGTRAP:
        return "unhandled trap";
    }
    return "unknown signal";
}

static DEFINE_RATELIMIT_STATE(exception_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

bool exception_common(int signr, pt_regs *regs, int code, unsigned long addr)
{
    if (!user_mode(regs)) {
        die("Exception in kernel mode", regs, signr);
        return false;
    }
    if (show_unhandled_signals && unhandled_signal(current, signr) && __ratelimit(&exception_rs)) {
        printk(KERN_INFO "%s[%d]: %s (%d) at %lx nip %lx lr %lx code %x", task_comm(current),
               task_pid_nr(current), signame(signr), signr, addr, regs->nip, regs->link, code);
        print_vma_addr(KERN_CONT " in ", regs->nip);
        pr_cont("\n");
        show_user_instructions(regs);
    }
    current->thread.trap_nr = code;
    return true;
}

void _exception(int signr, pt_regs *regs, int code, unsigned long addr)
{
    if (!exception_common(signr, regs, code, addr))
        return;
    force_sig_fault(signr, code, addr);
}

void _exception_pkey(pt_regs *regs, unsigned long addr, int key)
{
    if (!exception_common(SIGSEGV, regs, SEGV_PKUERR, addr))
        return;
    force_sig_pkuerr(addr, u32(key));
}

void user_single_step_report(pt_regs *regs) { force_sig_fault(SIGTRAP, TRAP_TRACE, regs->nip); }

// ---- the program check: the trap step ----

// The address of a trap for the bug table: a trap taken with translation off reports its
// kernel virtual address.
static unsigned long trap_bugaddr(const pt_regs *regs)
{
    unsigned long addr = regs->nip;
    if (!(regs->msr & MSR_IR) && addr < user_addr_limit)
        addr += PAGE_OFFSET;
    return addr;
}

static void do_program_check(pt_regs *regs)
{
    unsigned long reason = regs->msr;
    if (reason & REASON_TRAP) {
        if (__debugger_bpt && __debugger_bpt(regs))
            return;
        if (notify_die(DIE_BPT, "breakpoint", regs, 5, 5, SIGTRAP) == notifier_stop)
            return;
        if (!user_mode(regs) && report_bug(trap_bugaddr(regs), regs) == BUG_TRAP_TYPE_WARN) {
            regs->nip += 4;
            return;
        }
        _exception(SIGTRAP, regs, TRAP_BRKPT, regs->nip);
        return;
    }
    // Floating-point enabled exceptions, illegal and privileged instructions have no handler
    // of their own in this kernel yet.
    unknown_exception(regs);
}

void program_check_exception(pt_regs *regs) { do_program_check(regs); }

// ---- the reporting handlers ----

void unknown_exception(pt_regs *regs)
{
    printk(KERN_ERR "Bad trap at PC: %lx, SR: %lx, vector=%lx\n", regs->nip, regs->msr, regs->trap);
    _exception(SIGTRAP, regs, TRAP_UNK, 0);
}

void unknown_async_exception(pt_regs *regs)
{
    irq_enter();
    unknown_exception(regs);
    irq_exit();
}

void unknown_nmi_exception(pt_regs *regs)
{
    interrupt_nmi_enter_prepare(regs);
    unknown_exception(regs);
    interrupt_nmi_exit_prepare(regs);
}

void SMIException(pt_regs *regs) { die("System Management Interrupt", regs, SIGABRT); }

void RunModeException(pt_regs *regs) { _exception(SIGTRAP, regs, TRAP_UNK, 0); }

void stack_overflow_exception(pt_regs *regs) { die("Kernel stack overflow", regs, SIGSEGV); }

// A facility this processor lacks, used by the kernel: the report is what (the oops text) with
// the trap and nip.
static void unrecoverable_unavailable(pt_regs *regs, const char *what)
{
    printk(KERN_EMERG "%s %lx at %lx\n", what, regs->trap, regs->nip);
    die(what, regs, SIGABRT);
}

void kernel_fp_unavailable_exception(pt_regs *regs)
{
    unrecoverable_unavailable(regs, "Unrecoverable FP Unavailable Exception");
}

// From user mode an illegal instruction; from the kernel unrecoverable.
static void vector_unavailable(pt_regs *regs, const char *what)
{
    if (user_mode(regs))
        _exception(SIGILL, regs, ILL_ILLOPC, regs->nip);
    else
        unrecoverable_unavailable(regs, what);
}

void altivec_unavailable_exception(pt_regs *regs)
{
    vector_unavailable(regs, "Unrecoverable VMX/Altivec Unavailable Exception");
}

void vsx_unavailable_exception(pt_regs *regs) { vector_unavailable(regs, "Unrecoverable VSX Unavailable Exception"); }

static void dummy_perf(pt_regs *) {}
using perf_irq_t = void (*)(pt_regs *regs);
constinit perf_irq_t perf_irq = dummy_perf;

void performance_monitor_exception_async(pt_regs *regs)
{
    irq_enter();
    irq_stat.pmu_irqs++;
    perf_irq(regs);
    irq_exit();
}

void performance_monitor_exception(pt_regs *regs)
{
    mtmsr(mfmsr() | MSR_RI);
    performance_monitor_exception_async(regs);
}

[[noreturn]] void unrecoverable_exception(pt_regs *regs)
{
    printk(KERN_EMERG "Unrecoverable exception %lx at %lx (msr=%lx)\n", regs->trap, regs->nip, regs->msr);
    die("Unrecoverable exception", regs, SIGABRT);
    // die returns for a trap the notifiers claimed: the state still cannot be returned to.
    for (;;)
        cpu_relax();
}

void kernel_bad_stack(pt_regs *regs)
{
    printk(KERN_EMERG "Bad kernel stack pointer %lx at %lx\n", regs->gpr[1], regs->nip);
    die("Bad kernel stack pointer", regs, SIGABRT);
}

void handle_hmi_exception(pt_regs *regs)
{
    irq_enter();
    pt_regs *old = set_irq_regs(regs);
    if (ppc_md.hmi_exception_early)
        ppc_md.hmi_exception_early(regs);
    set_irq_regs(old);
    irq_exit();
}

// ---- NMI accounting ----

void interrupt_nmi_enter_prepare(pt_regs *)
{
    BUG_ON((preempt_count() & NMI_MASK) == NMI_MASK);
    preempt_count_add(NMI_OFFSET + HARDIRQ_OFFSET);
}

void interrupt_nmi_exit_prepare(pt_regs *)
{
    BUG_ON(!in_nmi());
    preempt_count_sub(NMI_OFFSET + HARDIRQ_OFFSET);
}

// The generic machine-check report: the cause as SRR1's reason bits give it.
int machine_check_generic(pt_regs *regs)
{
    unsigned long reason = regs->msr;
    printk(KERN_ERR "Machine check in kernel mode.\n");
    printk(KERN_ERR "Caused by (from SRR1=%lx): ", reason);
    switch (reason & 0x601f0000) {
    case 0x00100000:
        pr_cont("L2 data cache parity error\n");
        break;
    case 0x00080000:
        pr_cont("Machine check signal\n");
        break;
    case 0x00040000:
    case 0x00140000:
        pr_cont("Transfer error ack signal\n");
        break;
    case 0x00020000:
        pr_cont("Data parity error signal\n");
        break;
    case 0x00010000:
        pr_cont("Address parity error signal\n");
        break;
    case 0x20000000:
        pr_cont("L1 Data Cache error\n");
        break;
    case 0x40000000:
        pr_cont("L1 Instruction Cache error\n");
        break;
    default:
        pr_cont("Unknown values in msr\n");
    }
    return 0;
}

} // namespace vorel
