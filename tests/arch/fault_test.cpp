// The page-fault handler's decisions on built register blocks: the bad-fault DSISR group, user
// accesses of kernel addresses, kernel instruction fetches, kernel data faults, the warning for
// a non-store protection fault, the signal of a user fault nothing can map, and, in an address
// space of the task's own, the access check against the areas' flags, the faults the areas
// resolve, the retry and completion results and the order of the errors.
#include <string>

#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/traps.h>
#include <tests/shared/kernel_boot.h>
#include <tests/shared/printk_capture.h>
#include <tests/shared/user_mm.h>
#include <tests/shared/warn_capture.h>
#include <tests/shared/signal_queue.h>
#include <vorel/mm.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/thread_info.h>
#include <vorel/uaccess.h>

#include <gtest/gtest.h>

using namespace vorel;

namespace {

// Builds register blocks by hand, passes them straight to do_page_fault and reads back what the
// handler left: the queued signal, the log, the page table entry or the text of an oops. User
// faults return to the test, while the kernel oopses run as death tests. The tests share the
// current task, so the signals, thread flags and MSR a fault leaves must be put back before the
// next case. The second fixture adds an address space with one-page areas, one of them served by a
// scripted fault operation whose results and recorded flags live in static arrays.
struct fault_fixture : testing::Test {
    void SetUp() override
    {
        test_kernel::boot();
        clear_queued_signals(current);
        // The faults are a user task's: their signals queue their information.
        was_kthread = current->flags & PF_KTHREAD;
        // Kernel threads carry PF_KTHREAD, so the bit is saved first and then dropped. TearDown
        // sets it again only if it was set, which leaves the shared task as the test found it.
        current->flags &= ~PF_KTHREAD;
    }
    void TearDown() override
    {
        // A signal queued by a fault can leave its pending flag here, and a pending flag changes
        // how a later retry ends, so it must not reach the next test.
        current->thread_info.flags = 0;
        clear_queued_signals(current);
        if (was_kthread)
            current->flags |= PF_KTHREAD;
        mtmsr(MSR_KERNEL);
    }
    bool was_kthread = false;
    static pt_regs block(bool user, unsigned long trap, unsigned long addr, unsigned long dsisr)
    {
        // Registers that are not set below stay zero. The MSR value alone makes the block a user
        // or a kernel fault.
        pt_regs regs{};
        regs.msr = user ? MSR_USER : MSR_KERNEL;
        regs.trap = trap;
        // An instruction fetch (trap 0x400) faults on the address being executed, so nip is the
        // fault address itself. A data fault (0x300) has a separate nip, and any fixed value
        // serves.
        regs.nip = trap == 0x400 ? addr : 0x10000100;
        regs.dar = addr;
        // Fetches carry their status bits in this field too, so one helper builds both kinds of
        // block.
        regs.dsisr = dsisr;
        return regs;
    }
};

TEST_F(fault_fixture, user_faults_end_in_their_signal_and_message)
{
    // No row has an address space to resolve its fault in, so all end in a signal. The status bits
    // combine: 0x42000000 is 0x40000000 with the store bit 0x02000000, and 0x04100000 contains the
    // 0x00100000 of the first row.
    struct user_case {
        const char *what;
        unsigned long trap, addr, dsisr;
        int signo, code;
        const char *line; // expected in the log, or null for no message
    } cases[] = {
        {"bad-fault group: bit 0x00100000", 0x300, 0x10000000, 0x00100000, vorel::SIGBUS, vorel::BUS_OBJERR, nullptr},
        {"bad-fault group: valid bit", 0x300, 0x10000000, 0x80000000, vorel::SIGBUS, vorel::BUS_OBJERR, nullptr},
        {"bad-fault group: eciwx", 0x300, 0x10000000, 0x04100000, vorel::SIGBUS, vorel::BUS_OBJERR, nullptr},
        {"kernel address", 0x300, 0xc0000000, 0x40000000, vorel::SIGSEGV, vorel::SEGV_MAPERR,
         "User access of kernel address (c0000000) - exploit attempt? (uid: 0)\n"},
        {"the top address", 0x300, 0xffffffff, 0x40000000, vorel::SIGSEGV, vorel::SEGV_MAPERR, nullptr},
        {"no address space", 0x300, 0x10000000, 0x42000000, vorel::SIGSEGV, vorel::SEGV_MAPERR,
         "Page fault in user mode with faulthandler_disabled()=0 mm="},
        {"fetch, no address space", 0x400, 0x10000000, 0x40000000, vorel::SIGSEGV, vorel::SEGV_MAPERR,
         "Page fault in user mode with faulthandler_disabled()=0 mm="},
    };
    for (const user_case &c : cases) {
        test_log::clear();
        clear_queued_signals(current);
        pt_regs regs = block(true, c.trap, c.addr, c.dsisr);
        do_page_fault(&regs);
        // The handler may return with a changed MSR. It is set back before the checks so that
        // they, and the next row, run in the same state.
        mtmsr(MSR_KERNEL);
        EXPECT_EQ(queued_signal(current).si_signo, c.signo) << c.what;
        EXPECT_EQ(queued_signal(current).si_code, c.code) << c.what;
        EXPECT_EQ(queued_signal(current).fault.addr, c.addr) << c.what;
        std::string log = test_log::text();
        // A null line still checks something: the kernel-address message must be absent. That
        // matters for 0xffffffff, which lies above 0xc0000000 and gets the same signal but no
        // message.
        if (c.line)
            EXPECT_NE(log.find(c.line), std::string::npos) << c.what << "\n" << log;
        else
            EXPECT_EQ(log.find("User access of kernel address"), std::string::npos) << c.what << "\n" << log;
        clear_queued_signals(current);
        current->thread_info.flags = 0;
    }
}

// Three faults, one warning: 0x08000000 without the store bit warns the first time and stays
// silent the second, and 0x0a000000, which is 0x08000000 with the store bit 0x02000000, adds
// nothing. The count is therefore read only after the last fault. The warning does not replace the
// signal, which is checked on both passes.
TEST_F(fault_fixture, a_non_store_protection_fault_warns_once)
{
    warn_capture w;
    for (int i = 0; i < 2; i++) {
        pt_regs regs = block(true, 0x300, 0x10000000, 0x08000000);
        do_page_fault(&regs);
        mtmsr(MSR_KERNEL);
        EXPECT_EQ(queued_signal(current).si_signo, vorel::SIGSEGV);
    }
    // A store protection fault does not warn.
    pt_regs regs = block(true, 0x300, 0x10000000, 0x0a000000);
    do_page_fault(&regs);
    mtmsr(MSR_KERNEL);
    EXPECT_EQ(warn_capture::traps, 1);
}

TEST_F(fault_fixture, kernel_faults_oops_with_their_lines)
{
    // The expected texts are regular expressions matched against the error output of the dying
    // child, which is why literal parentheses and question marks are escaped.
    struct kernel_case {
        const char *what;
        unsigned long trap, addr, dsisr;
        const char *expect;
    } cases[] = {
        {"fetch of a kernel page", 0x400, 0xd0000000, 0x10000000,
         "kernel tried to execute exec-protected page \\(d0000000\\) - exploit attempt\\? \\(uid: 0\\)"},
        {"fetch of a user page", 0x400, 0x10000000, 0x40000000,
         "kernel tried to execute user page \\(10000000\\) - exploit attempt\\? \\(uid: 0\\)"},
        {"read near null", 0x300, 0x10, 0x40000000, "BUG: Kernel NULL pointer dereference on read at 0x00000010"},
        {"write of a kernel address", 0x300, 0xd0001000, 0x42000000,
         "BUG: Unable to handle kernel data access on write at 0xd0001000"},
        {"bad-fault group", 0x300, 0xd0001000, 0x80000000, "Kernel access of bad area, sig: 7"},
    };
    for (const kernel_case &c : cases) {
        pt_regs regs = block(false, c.trap, c.addr, c.dsisr);
        // A kernel fault that cannot be resolved does not return, so the call runs in a child
        // process and the loop goes on in the parent.
        EXPECT_DEATH(do_page_fault(&regs), c.expect) << c.what;
    }
}

// ---- Faults in an address space --------------------------------------------------------------

constexpr unsigned long R = VM_READ | VM_MAYREAD, RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE,
                        X = VM_EXEC | VM_MAYEXEC, NONE = VM_MAYREAD;
// The bases lie 0x10000000 apart and an area covers just one page, so the space between them is
// unmapped. A_GAP never gets an area.
constexpr unsigned long A_R = 0x10000000, A_RW = 0x20000000, A_X = 0x30000000, A_NONE = 0x40000000,
                        A_GAP = 0x50000000, A_OP = 0x60000000;

// An area whose fault operation gives the results a test asks for, one per call.
struct op_script {
    // Indexed by the call number, as is flags, so at most four calls may be made before calls is
    // set back to 0.
    static inline vm_fault_t results[4];
    static inline unsigned calls;
    static inline unsigned flags[4];
    // Counts from 1, unlike the array indexes: 1 means the first call, whose result is results[0].
    static inline int fatal_at; // call that leaves SIGKILL pending (0: none)
};

// Stands in for an area's fault operation: it records the request flags, takes the next scripted
// result and, if asked, makes SIGKILL pending while the fault is still in progress. That timing
// lets a test show what the handler does about a signal that was not there when the fault began.
vm_fault_t scripted_fault(vm_fault *vmf)
{
    unsigned n = op_script::calls++;
    // The masked bit is left out of the record so that tests can compare the remaining flags with
    // fixed numbers.
    op_script::flags[n] = vmf->flags & ~FAULT_REQ_ORIG_PTE_VALID;
    vm_fault_t r = op_script::results[n];
    if (op_script::fatal_at == int(n + 1)) {
        // Signal n is bit n - 1 of the set, so SIGKILL, 9, is 1 << 8 = 0x100. The thread flag is
        // set along with it, since the bit by itself does not mark the task as having a signal to
        // look at.
        current->pending.signal |= 1ul << (vorel::SIGKILL - 1);
        set_tsk_thread_flag(current, tif_sigpending);
    }
    // With these two results the operation gives up the mmap lock itself and the caller must not
    // release it again. The tests rely on this when they expect a lock count of 0 afterwards.
    if (r & (VM_FAULT_RETRY_LATER | VM_FAULT_FINISHED))
        mmap_read_unlock(vmf->vma->mm);
    return r;
}
constinit const vm_operations_struct scripted_ops = {.fault = scripted_fault};

// Puts the task in an address space of its own, with an area for each set of flags under test. The
// script starts with no calls, no fatal signal and VM_FAULT_NO_PAGE throughout, so a test that
// sets no results gets a fault that succeeds at the first call.
struct space_fixture : fault_fixture {
    user_mm *u = nullptr;
    void SetUp() override
    {
        fault_fixture::SetUp();
        u = new user_mm;
        u->use();
        ASSERT_NE(u->add(A_R, A_R + PAGE_SIZE, R), nullptr);
        ASSERT_NE(u->add(A_RW, A_RW + PAGE_SIZE, RW), nullptr);
        ASSERT_NE(u->add(A_X, A_X + PAGE_SIZE, X), nullptr);
        ASSERT_NE(u->add(A_NONE, A_NONE + PAGE_SIZE, NONE), nullptr);
        ASSERT_NE(u->add(A_OP, A_OP + PAGE_SIZE, RW, &scripted_ops), nullptr);
        op_script::calls = 0;
        op_script::fatal_at = 0;
        for (vm_fault_t &r : op_script::results)
            r = VM_FAULT_NO_PAGE;
    }
    void TearDown() override
    {
        // The task's signals, flags and MSR are put back while the address space still exists, and
        // the space is deleted last. This also runs when an assertion in SetUp fails, with u
        // already set.
        fault_fixture::TearDown();
        delete u;
    }
    // An oops in a death test.  The hosted RAM is shared with the dying child, so what it left
    // in the task (the preempt count its oops raised, signals its fault left pending) is put
    // back for the cases that follow.
    static void expect_oops(pt_regs regs, const char *expect, const char *what)
    {
        // Saved before the child starts, because afterwards the shared memory already holds the
        // child's values.
        s32 pc = preempt_count();
        auto pending = current->pending.signal;
        auto flags = current->thread_info.flags;
        EXPECT_DEATH(do_page_fault(&regs), expect) << what;
        preempt_count_set(pc);
        // Clearing comes before the two assignments, so the saved pending set and flags are what
        // remains.
        clear_queued_signals(current);
        current->pending.signal = pending;
        current->thread_info.flags = flags;
    }
    // A data fault (DSISR 0x40000000 read, 0x42000000 write) or a fetch (SRR1 bits 0x40000000).
    static pt_regs access(bool user, char kind, unsigned long addr, unsigned long dsisr = 0)
    {
        unsigned long trap = kind == 'x' ? 0x400 : 0x300;
        // Zero asks for the usual status of the access kind. A table row that needs another one,
        // such as 0x0a000000 for a store to a protected page, passes it explicitly.
        if (!dsisr)
            dsisr = kind == 'w' ? 0x42000000 : 0x40000000;
        return block(user, trap, addr, dsisr);
    }
};

// User faults: the access against the area's flags, then the fault the area resolves.
TEST_F(space_fixture, user_faults_against_the_areas_flags)
{
    // An address outside the areas gives SEGV_MAPERR, while an area that forbids the access gives
    // SEGV_ACCERR. The areas and their page table entries last for the whole table, so a later row
    // can meet an entry that an earlier row installed.
    struct access_case {
        char kind; // r, w, x
        unsigned long addr, dsisr;
        int signo, code; // 0: resolved
    } cases[] = {
        {'r', A_R, 0, 0, 0},
        {'w', A_R, 0, vorel::SIGSEGV, vorel::SEGV_ACCERR},
        {'w', A_R, 0x0a000000, vorel::SIGSEGV, vorel::SEGV_ACCERR}, // store to a protected page
        {'x', A_R, 0, 0, 0}, // no per-page no-execute: a readable area can be fetched from
        {'r', A_RW, 0, 0, 0},
        {'w', A_RW, 0, 0, 0},
        {'x', A_RW, 0, 0, 0},
        {'r', A_X, 0, vorel::SIGSEGV, vorel::SEGV_ACCERR},
        {'w', A_X, 0, vorel::SIGSEGV, vorel::SEGV_ACCERR},
        {'x', A_X, 0, 0, 0},
        {'r', A_NONE, 0, vorel::SIGSEGV, vorel::SEGV_ACCERR},
        {'w', A_NONE, 0, vorel::SIGSEGV, vorel::SEGV_ACCERR},
        {'x', A_NONE, 0, vorel::SIGSEGV, vorel::SEGV_ACCERR},
        {'r', A_GAP, 0, vorel::SIGSEGV, vorel::SEGV_MAPERR},
        {'w', A_GAP, 0, vorel::SIGSEGV, vorel::SEGV_MAPERR},
        {'x', A_GAP, 0, vorel::SIGSEGV, vorel::SEGV_MAPERR},
        {'r', 0xc0000000, 0, vorel::SIGSEGV, vorel::SEGV_MAPERR},
        {'r', 0x00000ffc, 0, vorel::SIGSEGV, vorel::SEGV_MAPERR}, // below every area
    };
    for (const access_case &c : cases) {
        clear_queued_signals(current);
        // The offset shows that the signal reports the exact address and not the start of the
        // page: a write to A_R must report 0x10000010. The lowest row becomes 0x100c, still far
        // below the first area.
        pt_regs regs = access(true, c.kind, c.addr + 0x10, c.dsisr);
        do_page_fault(&regs);
        mtmsr(MSR_KERNEL);
        std::string what = std::string(1, c.kind) + " at " + std::to_string(c.addr);
        EXPECT_EQ(queued_signal(current).si_signo, c.signo) << what;
        if (c.signo) {
            EXPECT_EQ(queued_signal(current).si_code, c.code) << what;
            EXPECT_EQ(queued_signal(current).fault.addr, c.addr + 0x10) << what;
        } else {
            u32 e = u->pte(c.addr);
            EXPECT_TRUE(pte_present(e)) << what;
            // A present entry is enough for a read or a fetch, but a write is resolved only if the
            // entry allows writing, or the same store would fault again.
            if (c.kind == 'w')
                EXPECT_TRUE(e & _PAGE_RW) << what;
        }
        // The lock is released on every path.
        EXPECT_EQ(atomic_read(&u->mm.mmap_lock.count), 0) << what;
        clear_queued_signals(current);
        current->thread_info.flags = 0;
    }
}

TEST_F(space_fixture, the_fault_flags_by_mode_and_access)
{
    // The values differ by single bits: user mode adds 0x40 to the kernel's 0x214, a write adds
    // 0x1 and a fetch 0x100, so a user fetch is 0x214 + 0x40 + 0x100 = 0x354. There is no kernel
    // fetch row, as a kernel fetch of a user page oopses.
    struct flags_case {
        bool user;
        char kind;
        unsigned flags;
    } cases[] = {
        {true, 'r', 0x254}, {true, 'w', 0x255}, {true, 'x', 0x354}, {false, 'r', 0x214}, {false, 'w', 0x215},
    };
    for (const flags_case &c : cases) {
        // Makes the next call record into flags[0]. The assertion on one call then proves that the
        // entry belongs to this row.
        op_script::calls = 0;
        pt_regs regs = access(c.user, c.kind, A_OP);
        do_page_fault(&regs);
        mtmsr(MSR_KERNEL);
        ASSERT_EQ(op_script::calls, 1u);
        EXPECT_EQ(op_script::flags[0], c.flags) << c.user << c.kind;
    }
}

TEST_F(space_fixture, faults_disabled_end_without_looking_at_the_areas)
{
    test_log::clear();
    pagefault_disable();
    // A_RW would allow this read, so the signal can come only from faults being disabled. The
    // entry that is still 0 at the end confirms that nothing was mapped.
    pt_regs regs = access(true, 'r', A_RW);
    do_page_fault(&regs);
    pagefault_enable();
    mtmsr(MSR_KERNEL);
    EXPECT_EQ(queued_signal(current).si_signo, vorel::SIGSEGV);
    EXPECT_EQ(queued_signal(current).si_code, vorel::SEGV_MAPERR);
    EXPECT_NE(test_log::text().find("Page fault in user mode with faulthandler_disabled()=1 mm="), std::string::npos);
    EXPECT_EQ(u->pte(A_RW), 0u);
}

TEST_F(space_fixture, a_kernel_access_of_user_memory_is_resolved_or_oopses)
{
    // copy_to_user of a writable area: resolved.
    pt_regs regs = access(false, 'w', A_RW);
    do_page_fault(&regs);
    mtmsr(MSR_KERNEL);
    EXPECT_TRUE(u->pte(A_RW) & _PAGE_RW);
    EXPECT_EQ(queued_signal(current).si_signo, 0);
    struct kernel_case {
        const char *what;
        char kind;
        unsigned long addr;
        const char *expect;
    } cases[] = {
        {"write of a read-only area", 'w', A_R, "Unable to handle kernel data access on write at 0x10000000"},
        {"read of a gap", 'r', A_GAP, "Unable to handle kernel data access on read at 0x50000000"},
    };
    for (const kernel_case &c : cases)
        expect_oops(access(false, c.kind, c.addr), c.expect, c.what);
    // Stays in force across the death test because the child inherits it. The area permits the
    // read, so the oops with signal 11 comes from the disabled state.
    pagefault_disable();
    expect_oops(access(false, 'r', A_RW), "Kernel access of bad area, sig: 11", "faults disabled");
    pagefault_enable();
}

// What handle_mm_fault gives back: the errors by priority, the retry and the completion.
TEST_F(space_fixture, fault_results_in_the_order_of_their_handling)
{
    // A row with two error bits fixes their priority: with VM_FAULT_OOM | VM_FAULT_BUS_ERROR only
    // the out-of-memory message appears and no signal is queued. Rows with one result leave the
    // second zero, and the call count shows that it was not used.
    struct result_case {
        const char *what;
        vm_fault_t results[2];
        int fatal_at;
        unsigned calls;
        int signo, code;
        const char *line;
    } cases[] = {
        {"done", {VM_FAULT_NO_PAGE}, 0, 1, 0, 0, nullptr},
        {"out of memory", {VM_FAULT_OOM}, 0, 1, 0, 0, "Huh VM_FAULT_OOM leaked out to the #PF handler"},
        {"out of memory before a bus error", {VM_FAULT_OOM | VM_FAULT_BUS_ERROR}, 0, 1, 0, 0, "Huh VM_FAULT_OOM"},
        {"bus error", {VM_FAULT_BUS_ERROR}, 0, 1, vorel::SIGBUS, vorel::BUS_ADRERR, nullptr},
        {"poisoned page", {VM_FAULT_POISONED}, 0, 1, vorel::SIGBUS, vorel::BUS_ADRERR, nullptr},
        {"bus error before a segmentation error", {VM_FAULT_BUS_ERROR | VM_FAULT_SEGV}, 0, 1, vorel::SIGBUS,
         vorel::BUS_ADRERR, nullptr},
        {"segmentation error", {VM_FAULT_SEGV}, 0, 1, vorel::SIGSEGV, vorel::SEGV_MAPERR, nullptr},
        {"retried, then done", {VM_FAULT_RETRY_LATER, VM_FAULT_NO_PAGE}, 0, 2, 0, 0, nullptr},
        {"retried, then a bus error", {VM_FAULT_RETRY_LATER, VM_FAULT_BUS_ERROR}, 0, 2, vorel::SIGBUS,
         vorel::BUS_ADRERR, nullptr},
        {"a retry with a fatal signal pending ends the fault", {VM_FAULT_RETRY_LATER, VM_FAULT_NO_PAGE}, 1, 1, 0, 0,
         nullptr},
        {"completed by the handler", {VM_FAULT_FINISHED | VM_FAULT_NO_PAGE}, 0, 1, 0, 0, nullptr},
        {"completed with error bits: nothing more", {VM_FAULT_FINISHED | VM_FAULT_SEGV}, 0, 1, 0, 0, nullptr},
    };
    for (const result_case &c : cases) {
        SCOPED_TRACE(c.what);
        test_log::clear();
        clear_queued_signals(current);
        // Cleared so that the 2 expected after a SIGBUS must have been stored by this row's fault.
        current->thread.trap_nr = 0;
        op_script::calls = 0;
        op_script::results[0] = c.results[0];
        op_script::results[1] = c.results[1];
        op_script::fatal_at = c.fatal_at;
        pt_regs regs = access(true, 'r', A_OP + 8);
        do_page_fault(&regs);
        mtmsr(MSR_KERNEL);
        EXPECT_EQ(op_script::calls, c.calls);
        // The second attempt keeps the flags of the first, 0x254 for a user read, and adds
        // FAULT_REQ_RETRIED.
        if (c.calls == 2)
            EXPECT_EQ(op_script::flags[1], 0x254u | FAULT_REQ_RETRIED);
        EXPECT_EQ(queued_signal(current).si_signo, c.signo);
        if (c.signo) {
            EXPECT_EQ(queued_signal(current).si_code, c.code);
            EXPECT_EQ(queued_signal(current).fault.addr, A_OP + 8);
        }
        if (c.signo == vorel::SIGBUS)
            EXPECT_EQ(current->thread.trap_nr, 2u);
        if (c.line)
            EXPECT_NE(test_log::text().find(c.line), std::string::npos) << test_log::text();
        // Holds for both ways of releasing the lock: by scripted_fault on a retry or completion,
        // and by the handler otherwise.
        EXPECT_EQ(atomic_read(&u->mm.mmap_lock.count), 0);
        clear_queued_signals(current);
        current->thread_info.flags = 0;
    }
}

TEST_F(space_fixture, a_retry_with_a_signal_pending_returns_to_deliver_it)
{
    op_script::results[0] = VM_FAULT_RETRY_LATER;
    op_script::results[1] = VM_FAULT_NO_PAGE;
    // Only the thread flag is set, with no SIGKILL in the pending set, so this counts as an
    // ordinary signal. The user fault gives up after one call and queues nothing of its own.
    set_tsk_thread_flag(current, tif_sigpending);
    pt_regs regs = access(true, 'r', A_OP);
    do_page_fault(&regs);
    mtmsr(MSR_KERNEL);
    EXPECT_EQ(op_script::calls, 1u);
    EXPECT_EQ(queued_signal(current).si_signo, 0);
    // In the kernel an ordinary signal does not end the fault: it is retried.
    op_script::calls = 0;
    // The pending flag from above is not cleared, so the kernel access meets the same signal. It
    // still makes the second call, which takes the VM_FAULT_NO_PAGE left in results[1].
    op_script::results[0] = VM_FAULT_RETRY_LATER;
    pt_regs k = access(false, 'r', A_OP);
    do_page_fault(&k);
    mtmsr(MSR_KERNEL);
    EXPECT_EQ(op_script::calls, 2u);
}

TEST_F(space_fixture, kernel_fault_errors_oops_with_their_signal)
{
    // A kernel access has no task to signal, so the error shows as the number in the oops. A
    // pending SIGKILL outranks out of memory and gives 9 in place of 11, but with a retry result
    // the fault ends as 7.
    struct kernel_result {
        const char *what;
        vm_fault_t result;
        int fatal_at;
        const char *expect;
    } cases[] = {
        {"out of memory", VM_FAULT_OOM, 0, "Kernel access of bad area, sig: 11"},
        {"bus error", VM_FAULT_BUS_ERROR, 0, "Kernel access of bad area, sig: 7"},
        {"segmentation error", VM_FAULT_SEGV, 0, "Kernel access of bad area, sig: 11"},
        {"a fatal signal before every error", VM_FAULT_OOM, 1, "Kernel access of bad area, sig: 9"},
        {"a retry with a fatal signal", VM_FAULT_RETRY_LATER, 1, "Kernel access of bad area, sig: 7"},
        {"an error bit that has no handling", VM_FAULT_FALL_BACK, 0, "kernel BUG at arch/powerpc/mm/fault"},
    };
    for (const kernel_result &c : cases) {
        op_script::calls = 0;
        op_script::results[0] = c.result;
        // The SIGKILL is raised inside the child but lands in memory shared with the parent.
        // expect_oops removes it, or the next row would start with a fatal signal pending.
        op_script::fatal_at = c.fatal_at;
        expect_oops(access(false, 'r', A_OP), c.expect, c.what);
    }
}

TEST_F(space_fixture, a_resolved_user_fault_preloads_the_translation)
{
    // Zeroed so that the count covers this fault alone. The write at 0x20000040 must be reported
    // once, as the page start 0x20000000.
    hosted_mmu_cache_updates = {};
    pt_regs regs = access(true, 'w', A_RW + 0x40);
    do_page_fault(&regs);
    mtmsr(MSR_KERNEL);
    EXPECT_EQ(hosted_mmu_cache_updates.calls, 1u);
    EXPECT_EQ(hosted_mmu_cache_updates.address, A_RW);
}

} // namespace
