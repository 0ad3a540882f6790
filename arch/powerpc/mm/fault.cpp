// Page faults the hash-table fast path could not resolve.  No task has an address space of its
// own yet, so a fault can only end in the fault reports: a user task gets the map-error signal
// and a kernel access resumes at its exception-table fix-up or oopses (bad_page_fault).
#include <asm/layout.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <vorel/bug.h>
#include <vorel/crash_services.h>
#include <vorel/extable.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>
#include <vorel/ratelimit.h>
#include <vorel/sched.h>
#include <vorel/signal.h>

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

// A fault no address space can resolve: the user task gets SIGSEGV (map error); the kernel
// gets SIGSEGV through bad_page_fault.
static int bad_area_nosemaphore(pt_regs *regs, unsigned long address)
{
    if (!user_mode(regs))
        return SIGSEGV;
    _exception(SIGSEGV, regs, SEGV_MAPERR, address);
    return 0;
}

static DEFINE_RATELIMIT_STATE(fault_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

static int __do_page_fault(pt_regs *regs, unsigned long address, unsigned long error_code)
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
    // No task has an address space: nothing can map the page.
    if (is_user && __ratelimit(&fault_rs))
        printk(KERN_ERR "Page fault in user mode with faulthandler_disabled()=%d mm=%p\n", preempt_count() != 0,
               nullptr);
    return bad_area_nosemaphore(regs, address);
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
