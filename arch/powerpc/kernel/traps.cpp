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
#include <asm/pmc.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/sstep.h>
#include <asm/switch_to.h>
#include <asm/traps.h>
#include <vorel/context_tracking.h>
#include <vorel/errno.h>
#include <vorel/extable.h>
#include <vorel/uaccess.h>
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

// ---- the program check ----

// The address of a trap for the bug table: a trap taken with translation off reports its
// kernel virtual address.
static unsigned long trap_bugaddr(const pt_regs *regs)
{
    unsigned long addr = regs->nip;
    if (!(regs->msr & MSR_IR) && addr < user_addr_limit)
        addr += PAGE_OFFSET;
    return addr;
}

// FPSCR exception bits and their enables.
constexpr u32 FPSCR_VX = 0x20000000, FPSCR_OX = 0x10000000, FPSCR_UX = 0x08000000, FPSCR_ZX = 0x04000000,
              FPSCR_XX = 0x02000000;
constexpr u32 FPSCR_VE = 0x80, FPSCR_OE = 0x40, FPSCR_UE = 0x20, FPSCR_ZE = 0x10, FPSCR_XE = 0x08;

int __parse_fpscr(unsigned long fpscr)
{
    if ((fpscr & FPSCR_VX) && (fpscr & FPSCR_VE))
        return FPE_FLTINV;
    if ((fpscr & FPSCR_OX) && (fpscr & FPSCR_OE))
        return FPE_FLTOVF;
    if ((fpscr & FPSCR_UX) && (fpscr & FPSCR_UE))
        return FPE_FLTUND;
    if ((fpscr & FPSCR_ZX) && (fpscr & FPSCR_ZE))
        return FPE_FLTDIV;
    if ((fpscr & FPSCR_XX) && (fpscr & FPSCR_XE))
        return FPE_FLTRES;
    return FPE_FLTUNK;
}

// The string loads and stores, byte by byte through user memory (never at or above the user
// limit): registers fill from rT upwards, four bytes each in big-endian order, wrapping after
// r31.
static int emulate_string_inst(pt_regs *regs, u32 instr)
{
    u32 rt = (instr >> 21) & 31, ra = (instr >> 16) & 31, nb_rb = (instr >> 11) & 31;
    unsigned long ea = ra ? regs->gpr[ra] : 0;
    u32 num, form = instr & 0xfc0007fe;
    switch (form) {
    case 0x7c0004aa: // lswi
    case 0x7c0005aa: // stswi
        num = nb_rb ? nb_rb : 32;
        break;
    case 0x7c00042a: // lswx
    case 0x7c00052a: // stswx
        ea += regs->gpr[nb_rb];
        num = regs->xer & 0x7f;
        if (form == 0x7c00042a && (rt == ra || rt == nb_rb))
            return -EINVAL;
        break;
    default:
        return -EINVAL;
    }
    ea &= 0xffffffffu;
    if (!access_ok(reinterpret_cast<const void *>(ea), num))
        return -EFAULT;
    bool load = form == 0x7c0004aa || form == 0x7c00042a;
    u32 pos = 0;
    for (u32 i = 0; i < num; i++, ea++) {
        u32 shift = 24 - 8 * pos;
        if (load) {
            u32 v;
            if (__get_user_word(&v, reinterpret_cast<const void *>(ea), 1))
                return -EFAULT;
            if (pos == 0)
                regs->gpr[rt] = 0;
            regs->gpr[rt] |= (v & 0xff) << shift;
        } else if (__put_user_word((regs->gpr[rt] >> shift) & 0xff, reinterpret_cast<void *>(ea), 1)) {
            return -EFAULT;
        }
        if (++pos == 4) {
            pos = 0;
            rt = (rt + 1) & 31;
        }
    }
    return 0;
}

static u32 gqr_read(u32 n)
{
    switch (n) {
    case 0: return mfspr<SPRN_GQR0 + 0>();
    case 1: return mfspr<SPRN_GQR0 + 1>();
    case 2: return mfspr<SPRN_GQR0 + 2>();
    case 3: return mfspr<SPRN_GQR0 + 3>();
    case 4: return mfspr<SPRN_GQR0 + 4>();
    case 5: return mfspr<SPRN_GQR0 + 5>();
    case 6: return mfspr<SPRN_GQR0 + 6>();
    default: return mfspr<SPRN_GQR0 + 7>();
    }
}

static void gqr_write(u32 n, u32 v)
{
    switch (n) {
    case 0: mtspr<SPRN_GQR0 + 0>(v); break;
    case 1: mtspr<SPRN_GQR0 + 1>(v); break;
    case 2: mtspr<SPRN_GQR0 + 2>(v); break;
    case 3: mtspr<SPRN_GQR0 + 3>(v); break;
    case 4: mtspr<SPRN_GQR0 + 4>(v); break;
    case 5: mtspr<SPRN_GQR0 + 5>(v); break;
    case 6: mtspr<SPRN_GQR0 + 6>(v); break;
    default: mtspr<SPRN_GQR0 + 7>(v); break;
    }
}

int emulate_instruction(pt_regs *regs)
{
    u32 instr;
    if (!user_mode(regs))
        return -EINVAL;
    if (read_instr_at_nip(regs, &instr))
        return -EFAULT;
    u32 rd = (instr >> 21) & 31, ra = (instr >> 16) & 31, rb = (instr >> 11) & 31;

    if ((instr & 0xfc1ffffe) == 0x7c1f42a6) { // mfspr rD, PVR
        regs->gpr[rd] = mfspr<SPRN_PVR>();
        return 0;
    }
    if ((instr & 0xfc0007fe) == 0x7c0005ec) // dcba
        return 0;
    if ((instr & 0xfc0007fe) == 0x7c000400) { // mcrxr
        u32 shift = (7 - ((instr >> 23) & 7)) * 4;
        regs->ccr = (regs->ccr & ~(0xfu << shift)) | (((regs->xer >> 28) & 0xf) << shift);
        regs->xer &= ~0xf0000000ul;
        return 0;
    }
    if ((instr & 0xfc00067e) == 0x7c00042a)
        return emulate_string_inst(regs, instr);
    if ((instr & 0xfc0007fe) == 0x7c0000f4) { // popcntb
        u32 s = regs->gpr[rd], v = 0;
        for (int i = 0; i < 32; i += 8) {
            u32 b = (s >> i) & 0xff;
            v |= u32(__builtin_popcount(b)) << i;
        }
        regs->gpr[ra] = v;
        return 0;
    }
    if ((instr & 0xfc00003e) == 0x7c00001e) { // isel
        u32 bc = (instr >> 6) & 31;
        bool bit = (regs->ccr >> (31 - bc)) & 1;
        regs->gpr[rd] = bit ? (ra ? regs->gpr[ra] : 0) : regs->gpr[rb];
        return 0;
    }
    if ((instr & 0xfc0007fe) == 0x7c0004ac) { // sync, lwsync
        mb();
        return 0;
    }
    if (cur_cpu_spec && cpu_has_feature(CPU_FTR_PPCAS_ARCH_V2)) {
        bool mf = (instr & 0xfc18ffff) == 0x7c10e2a6, mt = (instr & 0xfc18ffff) == 0x7c10e3a6;
        if (mf || mt) {
            u32 n = (instr >> 16) & 7;
            // While the task owns the FPU its GQRs are the registers; otherwise the saved words.
            preempt_disable();
            bool live = regs->msr & MSR_FP;
            if (mf)
                regs->gpr[rd] = live ? gqr_read(n) : current->thread.gqr[n];
            else if (live)
                gqr_write(n, u32(regs->gpr[rd]));
            else
                current->thread.gqr[n] = u32(regs->gpr[rd]);
            preempt_enable();
            return 0;
        }
    }
    return -EINVAL;
}

static void do_program_check(pt_regs *regs)
{
    unsigned long reason = regs->msr;
    if (reason & REASON_FP) {
        flush_fp_to_thread(current);
        _exception(SIGFPE, regs, __parse_fpscr(u32(current->thread.fp_state.fpscr)), regs->nip);
        return;
    }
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
    if (user_mode(regs) && (regs->msr & MSR_EE))
        local_irq_enable();
    if (user_mode(regs) && (reason & (REASON_ILLEGAL | REASON_PRIVILEGED))) {
        switch (emulate_instruction(regs)) {
        case 0:
            regs->nip += 4;
            emulate_single_step(regs);
            return;
        case -EFAULT:
            _exception(SIGSEGV, regs, SEGV_MAPERR, regs->nip);
            return;
        }
    }
    if (reason & REASON_PRIVILEGED)
        _exception(SIGILL, regs, ILL_PRVOPC, regs->nip);
    else
        _exception(SIGILL, regs, ILL_ILLOPC, regs->nip);
}

void program_check_exception(pt_regs *regs) { do_program_check(regs); }

void emulation_assist_interrupt(pt_regs *regs)
{
    regs->msr |= REASON_ILLEGAL;
    do_program_check(regs);
}

// ---- single step and breakpoints ----

constinit debugger_hook_t __debugger_sstep = nullptr;
constinit debugger_hook_t __debugger_iabr_match = nullptr;

static void __single_step_exception(pt_regs *regs)
{
    regs->msr &= ~(MSR_SE | MSR_BE);
    if (notify_die(DIE_SSTEP, "single_step", regs, 5, 5, SIGTRAP) == notifier_stop)
        return;
    if (__debugger_sstep && __debugger_sstep(regs))
        return;
    _exception(SIGTRAP, regs, TRAP_TRACE, regs->nip);
}

void single_step_exception(pt_regs *regs) { __single_step_exception(regs); }

void emulate_single_step(pt_regs *regs)
{
    if (regs->msr & MSR_SE)
        __single_step_exception(regs);
}

void instruction_breakpoint_exception(pt_regs *regs)
{
    if (notify_die(DIE_IABR_MATCH, "iabr_match", regs, 5, 5, SIGTRAP) == notifier_stop)
        return;
    if (__debugger_iabr_match && __debugger_iabr_match(regs))
        return;
    _exception(SIGTRAP, regs, TRAP_BRKPT, regs->nip);
}

// ---- data-breakpoint constraints ----

void wp_get_instr_detail(pt_regs *regs, u32 *instr, int *type, int *size, unsigned long *ea)
{
    pagefault_disable();
    int err = read_instr_at_nip(regs, instr);
    pagefault_enable();
    if (err) {
        *instr = 0;
        return;
    }
    instruction_op op;
    analyse_instr(&op, regs, *instr);
    *type = int(GETTYPE(op.type));
    *size = int(GETSIZE(op.type));
    *ea = op.ea;
    if (*type == CACHEOP) {
        *size = 32;
        *ea &= ~31ul;
    }
}

static bool wp_check_type(pt_regs *regs, int type, const arch_hw_breakpoint *info)
{
    switch (type) {
    case LOAD:
    case LOAD_MULTI:
    case LOAD_FP:
    case LARX:
        if (!(info->type & HW_BRK_TYPE_READ))
            return false;
        break;
    case STORE:
    case STORE_MULTI:
    case STORE_FP:
    case STCX:
    case CACHEOP:
        if (!(info->type & HW_BRK_TYPE_WRITE))
            return false;
        break;
    }
    if (!user_mode(regs) && !(info->type & HW_BRK_TYPE_KERNEL))
        return false;
    if (user_mode(regs) && !(info->type & HW_BRK_TYPE_USER))
        return false;
    return true;
}

static bool ranges_overlap(unsigned long a, unsigned long alen, unsigned long b, unsigned long blen)
{
    return a < b + blen && b < a + alen;
}

bool wp_check_constraints(pt_regs *regs, u32 instr, unsigned long ea, int type, int size,
                          arch_hw_breakpoint *info)
{
    if (!instr)
        return true;
    if (!wp_check_type(regs, type, info))
        return false;
    if (type == UNKNOWN)
        return true;
    if (ranges_overlap(ea, unsigned(size), info->address, info->len))
        return true;
    // The hardware matches aligned granules: a hit next to the range is extraneous.
    unsigned long gran = size == 16 ? 16 : 8;
    unsigned long start = info->address & ~(gran - 1);
    unsigned long end = (info->address + info->len + gran - 1) & ~(gran - 1);
    if (ranges_overlap(ea, unsigned(size), start, end - start))
        info->type |= HW_BRK_TYPE_EXTRANEOUS_IRQ;
    return false;
}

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

// The handler is the reserved owner's, or dummy_perf while the hardware is free (pmc.cpp).
void performance_monitor_exception_async(pt_regs *regs)
{
    irq_enter();
    irq_stat.pmu_irqs++;
    perf_irq_handler(regs);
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

// ---- NMI accounting, machine checks and the system reset ----

void interrupt_nmi_enter_prepare(pt_regs *)
{
    BUG_ON((preempt_count() & NMI_MASK) == NMI_MASK);
    preempt_count_add(NMI_OFFSET + HARDIRQ_OFFSET);
    ct_nmi_enter();
}

void interrupt_nmi_exit_prepare(pt_regs *)
{
    ct_nmi_exit();
    BUG_ON(!in_nmi());
    preempt_count_sub(NMI_OFFSET + HARDIRQ_OFFSET);
}

// A killing oops from an NMI handler: the task can only be ended outside the NMI.
void die_mce(const char *str, pt_regs *regs, long err)
{
    BUG_ON(!in_nmi());
    interrupt_nmi_exit_prepare(regs);
    die(str, regs, err);
}

// A machine check on an I/O accessor's access: each ends with a sync or a twi (and isync) and
// has an exception-table entry, whose fix-up the access resumes at.
static bool check_io_access(pt_regs *regs)
{
    unsigned long reason = regs->msr;
    if (!((reason & 0xffff0000) == 0 || (reason & 0x000c0000)))
        return false;
    const exception_table_entry *entry = search_exception_tables(regs->nip);
    if (!entry)
        return false;
    unsigned long at = regs->nip;
    u32 word;
    if (__get_kernel_nofault(&word, reinterpret_cast<const void *>(at), 4))
        return false;
    if (word == 0x60000000) // nop
        at -= 8;
    else if (word == 0x4c00012c) // isync
        at -= 4;
    if (__get_kernel_nofault(&word, reinterpret_cast<const void *>(at), 4))
        return false;
    if (word != 0x7c0004ac && (word >> 26) != 3) // sync or twi
        return false;
    u32 access;
    if (__get_kernel_nofault(&access, reinterpret_cast<const void *>(at - 4), 4))
        return false;
    printk(KERN_DEBUG "%s bad port %lx at %p\n", (access & 0x100) ? "OUT to" : "IN from",
           regs->gpr[(access >> 11) & 0x1f], reinterpret_cast<void *>(at - 4));
    regs->msr |= MSR_RI;
    regs->nip = ex_to_fixup(entry);
    return true;
}

void machine_check_exception(pt_regs *regs)
{
    interrupt_nmi_enter_prepare(regs);
    irq_stat.mce_exceptions++;
    add_taint(TAINT_MACHINE_CHECK, LOCKDEP_NOW_UNRELIABLE);
    int recovered = 0;
    if (ppc_md.machine_check_exception)
        recovered = ppc_md.machine_check_exception(regs);
    else if (cur_cpu_spec && cur_cpu_spec->machine_check)
        recovered = cur_cpu_spec->machine_check(regs);
    if (recovered <= 0 && !(__debugger_fault_handler && __debugger_fault_handler(regs)) && !check_io_access(regs)) {
        // die returns only when a notifier claimed the oops; the NMI state is left already.
        die_mce("Machine check", regs, SIGBUS);
        return;
    }
    if (!(regs->msr & MSR_RI)) {
        die_mce("Unrecoverable Machine check", regs, SIGBUS);
        return;
    }
    interrupt_nmi_exit_prepare(regs);
}

void system_reset_exception(pt_regs *regs)
{
    interrupt_nmi_enter_prepare(regs);
    irq_stat.sreset_irqs++;
    bool claimed = (ppc_md.system_reset_exception && ppc_md.system_reset_exception(regs)) ||
                   (__debugger && __debugger(regs));
    if (!claimed) {
        kmsg_dump_desc(KMSG_DUMP_OOPS, "System Reset");
        die("System Reset", regs, SIGABRT);
        for (int i = 0; i < 2000; i++)
            udelay(1000);
        add_taint(TAINT_DIE, LOCKDEP_NOW_UNRELIABLE);
        nmi_panic(regs, "System Reset");
    }
    if (!(regs->msr & MSR_RI)) {
        BUG_ON(!in_nmi());
        interrupt_nmi_exit_prepare(regs);
        die("Unrecoverable System Reset", regs, SIGABRT);
        return;
    }
    interrupt_nmi_exit_prepare(regs);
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
