// Page faults the hash-table fast path could not resolve: after the checks that no paging can
// mend (the bad-fault DSISR bits, user accesses of kernel addresses, kernel fetches), the fault
// is resolved in the task's address space under its mmap lock (the area's access rights, then
// handle_mm_fault, retried while it asks to), and what cannot be resolved ends in the user
// task's signal or, for the kernel, the exception-table fix-up or the oops (bad_page_fault).
#include <asm/cputable.h>
#include <asm/layout.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <vorel/bug.h>
#include <vorel/crash_services.h>
#include <vorel/cred.h>
#include <vorel/extable.h>
#include <vorel/irqflags.h>
#include <vorel/mm.h>
#include <vorel/oom.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>
#include <vorel/ratelimit.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/uaccess.h>

namespace vorel {

constexpr u32 DSISR_BAD_FAULT_32S = 0x84100000;
constexpr u32 DSISR_ISSTORE = 0x02000000;
constexpr u32 DSISR_PROTFAULT = 0x08000000;

void bad_page_fault(pt_regs *regs, int sig)
{
    if (const exception_table_entry *e = search_exception_tables(regs->nip)) {
        regs->nip = ex_to_fixup(e);
        return;
    }
    switch (TRAP(regs)) {
    case 0x300:
    case 0xe00:
        printk(KERN_ALERT "BUG: %s on %s at 0x%08lx\n",
               regs->dar < PAGE_SIZE ? "Kernel NULL pointer dereference" : "Unable to handle kernel data access",
               (regs->dsisr & DSISR_ISSTORE) ? "write" : "read", regs->dar);
        break;
    case 0x380:
        printk(KERN_ALERT "BUG: %s at 0x%08lx\n",
               regs->dar < PAGE_SIZE ? "Kernel NULL pointer dereference" : "Unable to handle kernel data access",
               regs->dar);
        break;
    case 0x400:
    case 0x480:
        printk(KERN_ALERT "BUG: Unable to handle kernel instruction fetch%s",
               regs->nip < PAGE_SIZE ? " (NULL pointer?)\n" : "\n");
        break;
    case 0x600:
        printk(KERN_ALERT "BUG: Unable to handle kernel unaligned access at 0x%08lx\n", regs->dar);
        break;
    default:
        printk(KERN_ALERT "BUG: Unable to handle unknown paging fault at 0x%08lx\n", regs->dar);
        break;
    }
    printk(KERN_ALERT "Faulting instruction address: 0x%08lx\n", regs->nip);
    if (current->stack && *static_cast<u32 *>(current->stack) != STACK_END_MAGIC)
        printk(KERN_ALERT "Thread overran stack, or stack corrupted\n");
    die("Kernel access of bad area", regs, sig);
}

// A fault no area covers: the user task gets SIGSEGV (map error); the kernel gets SIGSEGV
// through bad_page_fault.
int bad_area_nosemaphore(pt_regs *regs, unsigned long address)
{
    if (!user_mode(regs))
        return SIGSEGV;
    _exception(SIGSEGV, regs, SEGV_MAPERR, address);
    return 0;
}

// An access the area does not allow: the mmap lock is dropped, then the user task gets SIGSEGV
// (access error); the kernel gets SIGSEGV through bad_page_fault.
int bad_access(pt_regs *regs, unsigned long address, mm_struct *mm)
{
    mmap_read_unlock(mm);
    if (!user_mode(regs))
        return SIGSEGV;
    _exception(SIGSEGV, regs, SEGV_ACCERR, address);
    return 0;
}

// The area's flags refuse the access.  Without per-page no-execute (the 750CL) every readable
// or writable page can be fetched from, so a fetch only needs one of the three rights.
static bool access_error(bool is_write, bool is_exec, const vm_area_struct *vma)
{
    unsigned long flags = vma->flags;
    if (is_exec)
        return !(flags & VM_EXEC) && (cpu_has_feature(CPU_FTR_NOEXECUTE) || !(flags & (VM_READ | VM_WRITE)));
    if (is_write)
        return !(flags & VM_WRITE);
    return !(flags & (VM_READ | VM_WRITE));
}

// What handle_mm_fault could not do, in order: the kernel killed meanwhile, memory, bus
// errors, segmentation errors.
static noinline int mm_fault_error(pt_regs *regs, unsigned long address, vm_fault_t fault)
{
    bool is_user = user_mode(regs);
    if (fatal_signal_pending(current) && !is_user)
        return SIGKILL;
    if (fault & VM_FAULT_OOM) {
        if (!is_user)
            return SIGSEGV;
        pagefault_out_of_memory();
        return 0;
    }
    if (fault & (VM_FAULT_BUS_ERROR | VM_FAULT_POISONED | VM_FAULT_POISONED_LARGE)) {
        if (!is_user)
            return SIGBUS;
        current->thread.trap_nr = BUS_ADRERR;
        _exception(SIGBUS, regs, BUS_ADRERR, address);
        return 0;
    }
    if (fault & VM_FAULT_SEGV)
        return bad_area_nosemaphore(regs, address);
    BUG();
}

static DEFINE_RATELIMIT_STATE(fault_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

// The checks before the address space is looked at, in order: a fault no paging can mend,
// a user access of a kernel address (reported), a read reported as a protection fault
// (warned), a kernel fetch or a kernel access of a kernel address, and a fault where faults
// are not handled.  The signal for bad_page_fault, 0 when the fault is done, or -1 to go on
// with the address space.  Out of line: the usual fault meets none of them.
static noinline int fault_entry_checks(pt_regs *regs, unsigned long address, unsigned long error_code)
{
    bool is_user = user_mode(regs);
    bool is_exec = TRAP(regs) == 0x400;
    if (error_code & DSISR_BAD_FAULT_32S) {
        if (is_user) {
            _exception(SIGBUS, regs, BUS_OBJERR, address);
            return 0;
        }
        return SIGBUS;
    }
    if (is_user && address >= user_addr_limit) {
        if (address != 0xffffffff && __ratelimit(&fault_rs))
            printk(KERN_CRIT "%s[%d]: User access of kernel address (%lx) - exploit attempt? (uid: %d)\n",
                   task_comm(current), task_pid_nr(current), address, task_euid(current));
    }
    else if (!(error_code & DSISR_ISSTORE) && (error_code & DSISR_PROTFAULT))
        WARN_ON_ONCE(1);
    if (!is_user) {
        if (is_exec) {
            if (__ratelimit(&fault_rs))
                printk(KERN_CRIT "kernel tried to execute %s page (%lx) - exploit attempt? (uid: %d)\n",
                       address >= user_addr_limit ? "exec-protected" : "user", address, task_euid(current));
            return SIGSEGV;
        }
        if (address >= user_addr_limit)
            return SIGSEGV;
    }
    mm_struct *mm = current->mm;
    if (faulthandler_disabled() || !mm) {
        if (is_user && __ratelimit(&fault_rs))
            printk(KERN_ERR "Page fault in user mode with faulthandler_disabled()=%d mm=%p\n",
                   faulthandler_disabled(), mm);
        return bad_area_nosemaphore(regs, address);
    }
    return -1;
}

// handle_mm_fault released the mmap lock (fault, its result, says how): a signal ends the
// fault (the access restarts after it is delivered), a fatal one in the kernel as a bus
// error; a finished fault is done; otherwise the fault is made again, as a retry, until it
// completes.  Out of line, so that the usual fault keeps no loop.
static noinline int fault_retry(pt_regs *regs, unsigned long address, unsigned flags, mm_struct *mm, vm_fault_t fault)
{
    while (true) {
        if ((fault & VM_FAULT_RETRY_LATER) && fatal_signal_pending(current))
            return (flags & FAULT_REQ_USER) ? 0 : SIGBUS;
        if ((fault & VM_FAULT_RETRY_LATER) && (flags & FAULT_REQ_USER) && signal_pending(current))
            return 0;
        if (fault & VM_FAULT_FINISHED)
            return 0;
        flags |= FAULT_REQ_RETRIED;
        vm_area_struct *vma = lock_mm_and_find_vma(mm, address, regs);
        if (!vma)
            return bad_area_nosemaphore(regs, address);
        if (access_error(flags & FAULT_REQ_WRITE, flags & FAULT_REQ_EXEC, vma))
            return bad_access(regs, address, mm);
        fault = handle_mm_fault(vma, address, flags, regs);
        if (!(fault & (VM_FAULT_RETRY_LATER | VM_FAULT_FINISHED)))
            break;
    }
    mmap_read_unlock(mm);
    if (!(fault & VM_FAULT_ERROR_MASK))
        return 0;
    return mm_fault_error(regs, address, fault);
}

static __always_inline int __do_page_fault(pt_regs *regs, unsigned long address, unsigned long error_code)
{
    // What fault_entry_checks looks for, tested at once: any of it sends the fault there.
    mm_struct *mm = current->mm;
    if (unlikely((error_code & (DSISR_BAD_FAULT_32S | DSISR_PROTFAULT)) || address >= user_addr_limit ||
                 (!user_mode(regs) && TRAP(regs) == 0x400) || faulthandler_disabled() || !mm)) {
        int ret = fault_entry_checks(regs, address, error_code);
        if (ret >= 0)
            return ret;
    }
    bool is_user = user_mode(regs);
    bool is_exec = TRAP(regs) == 0x400;
    bool is_write = error_code & DSISR_ISSTORE;
    if (regs->msr & MSR_EE)
        local_irq_enable();
    // From here on the access is told by the flags alone: one word stays live across the
    // calls instead of three conditions.
    unsigned flags = FAULT_REQ_DEFAULT;
    if (is_user)
        flags |= FAULT_REQ_USER;
    if (is_write)
        flags |= FAULT_REQ_WRITE;
    if (is_exec)
        flags |= FAULT_REQ_EXEC;
    vm_area_struct *vma = lock_mm_and_find_vma_inline(mm, address, regs);
    if (!vma)
        return bad_area_nosemaphore(regs, address);
    if (access_error(flags & FAULT_REQ_WRITE, flags & FAULT_REQ_EXEC, vma))
        return bad_access(regs, address, mm);
    vm_fault_t fault = handle_mm_fault(vma, address, flags, regs);
    if (unlikely(fault & (VM_FAULT_RETRY_LATER | VM_FAULT_FINISHED)))
        return fault_retry(regs, address, flags, mm, fault);
    mmap_read_unlock_inline(mm);
    if (!(fault & VM_FAULT_ERROR_MASK))
        return 0;
    return mm_fault_error(regs, address, fault);
}

void do_page_fault(pt_regs *regs)
{
    if (__debugger_fault_handler && __debugger_fault_handler(regs))
        return;
    int sig = __do_page_fault(regs, regs->dar, regs->dsisr);
    if (sig)
        bad_page_fault(regs, sig);
}

} // namespace vorel
