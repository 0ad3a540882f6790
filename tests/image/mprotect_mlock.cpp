// Protection changes, remapping and memory locking from user mode, on the console: a user
// program's sc of mmap2, mprotect, mremap, mlock, mlock2, munlock, mlockall and munlockall in
// an address space of the task's own (top-down below an 8 MiB stack limit, no randomisation).
// A page made read-only by mprotect ends a user store with SIGSEGV and the access-error code;
// a mapping grown by a move keeps its bytes where it went; locked pages are counted in
// "nr_mlock" and "nr_unevictable" while they are locked, and leave both at munlock.
#include "image_test.h"
#include "user_space.h"

#include "../shared/signal_queue.h"
#include "../shared/test_kthread.h"
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/reg.h>
#include <vorel/irqflags.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/pgtable.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/task.h>
#include <vorel/vmstat.h>

extern "C" {
extern const char image_probe_sc[], image_probe_sc_exit[], image_user_load[], image_user_load_exit[],
    image_user_store[], image_user_store_exit[];
}

namespace vorel {

using namespace image;

namespace {

constexpr u32 CR0_SO = 0x10000000;
constexpr unsigned long SC_MPROTECT = 125, SC_MLOCK = 150, SC_MUNLOCK = 151, SC_MLOCKALL = 152,
                        SC_MUNLOCKALL = 153, SC_MREMAP = 163, SC_MMAP2 = 192, SC_MLOCK2 = 378;
constexpr unsigned long PROT_R = 0x1, PRW = 0x3, ANON_FIXED = 0x32;
constexpr unsigned long AREA = 0x30000000, LOCKED = 0x31000000;

constinit mm_struct *pm_mm = nullptr;
constinit u8 *pm_data = nullptr;

struct user_run {
    const char *prog, *exit;
    unsigned long a, b;
    run r;
    bool returned;
};
constinit user_run *run_current = nullptr;
// The first signal queued on the run's task.
constinit queued_signal_capture run_signal = {};

int count_fault(run *, pt_regs *) { return 0; }

int child(void *)
{
    user_run *c = run_current;
    capture_queued_signal(&run_signal);
    run r = {};
    r.nip = user_addr(c->prog);
    r.exit_nip = user_addr(c->exit);
    r.msr = MSR_USER;
    r.args[0] = c->a;
    r.args[1] = c->b;
    r.on_fault = count_fault;
    r.stack = new_task_stack(false);
    if (r.stack)
        run_code(&r);
    c->r = r;
    c->returned = true;
    do_exit(0);
}

// Runs the program in a task of its own in pm_mm; true when it ran to its end.
bool run_child(user_run *c)
{
    run_current = c;
    c->returned = false;
    task_struct *t = test_kthread(child, nullptr, false, "test-thread", true);
    if (!t)
        return false;
    mm_task_attach(t, pm_mm);
    wake_up_new_task(t);
    local_irq_enable();
    while (!test_kthread_ended(t))
        schedule_preempt_disabled();
    local_irq_disable();
    run_abandon(t);
    return c->returned && c->r.exit_frame;
}

struct call_case {
    const char *what;
    unsigned long nr, args[5];
    u32 r3;   // the value in r3 after the call
    bool err; // r3 is an error number: CR0.SO set
};

int run_call(const call_case &c, unsigned index)
{
    auto *pat = reinterpret_cast<reg_block *>(pm_data + PAT_OFF);
    auto *out = reinterpret_cast<reg_block *>(pm_data + OUT_OFF);
    for (u32 i = 0; i < 32; i++)
        pat->gpr[i] = (0x9e3779b9u * (i + 1)) ^ (index << 24);
    pat->gpr[0] = u32(c.nr);
    pat->gpr[1] = 0x7fff0000;
    for (int i = 0; i < 5; i++)
        pat->gpr[3 + i] = u32(c.args[i]);
    pat->cr = 0;
    user_run r = {image_probe_sc, image_probe_sc_exit, 0, 0, {}, false};
    IMAGE_CASE_CHECK(c.what, run_child(&r));
    IMAGE_CASE_CHECK(c.what, out->gpr[3] == c.r3);
    IMAGE_CASE_CHECK(c.what, ((out->cr & CR0_SO) != 0) == c.err);
    printk(KERN_INFO "image-test: mprotect_mlock: %s: r3 %#x%s\n", c.what, out->gpr[3], c.err ? ", CR0.SO set" : "");
    return 0;
}

int run_calls(const call_case *cases, unsigned n, unsigned *index)
{
    for (unsigned i = 0; i < n; i++)
        if (run_call(cases[i], (*index)++))
            return 1;
    return 0;
}

bool user_store(unsigned long at, unsigned long value)
{
    user_run store = {image_user_store, image_user_store_exit, at, value, {}, false};
    return run_child(&store);
}

// The word a user load reads at the address, or ~0 when the load ended the task.
unsigned long user_load(unsigned long at)
{
    user_run load = {image_user_load, image_user_load_exit, at, 0, {}, false};
    return run_child(&load) ? load.r.exit_regs.gpr[4] : ~0ul;
}

unsigned long mlocked() { return global_zone_page_state(NR_MLOCK); }
unsigned long unevictable() { return global_node_page_state(NR_UNEVICTABLE); }

} // namespace

IMAGE_TEST(mprotect_mlock)
{
    pm_mm = mm_space_create();
    IMAGE_CHECK(pm_mm);
    pm_data = static_cast<u8 *>(map_new_page(pm_mm->pgd, USER_DATA, PTE_DATA));
    IMAGE_CHECK(pm_data);
    rlimit stack = {8 << 20, RLIM_INFINITY};
    current->flags &= ~PF_RANDOMIZE;
    arch_pick_mmap_layout(pm_mm, &stack);
    IMAGE_CHECK(pm_mm->mmap_base == 0xa7c00000);
    unsigned index = 0;

    // mprotect: a store to the page made read-only ends the task with SIGSEGV, code 2.
    const call_case protect[] = {
        {"mmap2 of two pages at 0x30000000", SC_MMAP2, {AREA, 0x2000, PRW, ANON_FIXED, ~0ul}, u32(AREA), false},
        {"mprotect with prot 0x10", SC_MPROTECT, {AREA, 0x1000, 0x10}, EINVAL, true},
        {"mprotect of an unaligned start", SC_MPROTECT, {AREA + 1, 0x1000, PROT_R}, EINVAL, true},
        {"mprotect of a kernel address", SC_MPROTECT, {0xc0000000, 0x1000, PROT_R}, ENOMEM, true},
        {"mprotect of the first page read-only", SC_MPROTECT, {AREA, 1, PROT_R}, 0, false},
    };
    IMAGE_CHECK(!run_calls(protect, 1, &index));
    IMAGE_CHECK(user_store(AREA + 0x10, 0x600d0010));
    IMAGE_CHECK(!run_calls(protect + 1, sizeof(protect) / sizeof(protect[0]) - 1, &index));
    IMAGE_CHECK(user_load(AREA + 0x10) == 0x600d0010);
    IMAGE_CHECK(!user_store(AREA + 0x20, 1));
    const kernel_siginfo &info = run_signal.info;
    IMAGE_CHECK(info.si_signo == SIGSEGV && info.si_code == SEGV_ACCERR && info.fault.addr == AREA + 0x20);
    printk(KERN_INFO "image-test: mprotect_mlock: store to the read-only page: signal %d code %d at %08lx\n",
           info.si_signo, info.si_code, static_cast<unsigned long>(info.fault.addr));
    IMAGE_CHECK(user_store(AREA + 0x1010, 0x600d1010));
    IMAGE_CHECK(user_load(AREA + 0x10) == 0x600d0010);

    // mremap: the writable page grows past a neighbour by moving, its bytes with it.
    const call_case remap[] = {
        {"mmap2 of a neighbour", SC_MMAP2, {AREA + 0x2000, 0x1000, PROT_R, ANON_FIXED, ~0ul}, u32(AREA + 0x2000), false},
        {"mremap with flags 0x8", SC_MREMAP, {AREA + 0x1000, 0x1000, 0x3000, 0x8, 0}, EINVAL, true},
        {"mremap of an old length rounding past 2^32", SC_MREMAP, {AREA + 0x1000, 0xfffff001, 0x3000, 1, 0}, EINVAL,
         true},
        {"mremap against the neighbour", SC_MREMAP, {AREA + 0x1000, 0x1000, 0x3000, 0, 0}, ENOMEM, true},
        {"mremap that may move", SC_MREMAP, {AREA + 0x1000, 0x1000, 0x3000, 1, 0}, 0xa7bfd000, false},
    };
    IMAGE_CHECK(!run_calls(remap, sizeof(remap) / sizeof(remap[0]), &index));
    IMAGE_CHECK(user_load(0xa7bfd010) == 0x600d1010);
    IMAGE_CHECK(user_store(0xa7bff010, 0x600d2010) && user_load(0xa7bff010) == 0x600d2010);
    IMAGE_CHECK(user_load(AREA + 0x1010) == ~0ul && run_signal.info.si_code == SEGV_MAPERR);
    printk(KERN_INFO "image-test: mprotect_mlock: the moved mapping kept its bytes at 0xa7bfd000\n");

    // mlock: four pages locked are counted while they are, and no longer after munlock.
    const unsigned long m0 = mlocked(), u0 = unevictable();
    const call_case lock[] = {
        {"mmap2 of four pages at 0x31000000", SC_MMAP2, {LOCKED, 0x4000, PRW, ANON_FIXED, ~0ul}, u32(LOCKED), false},
        {"mlock2 with flag 0x2", SC_MLOCK2, {LOCKED, 0x4000, 0x2}, EINVAL, true},
        {"mlock of a length rounding past 2^32", SC_MLOCK, {LOCKED, 0xfffff001}, ENOMEM, true},
        {"mlockall with MLOCKALL_LAZY alone", SC_MLOCKALL, {0x8000}, EINVAL, true},
        {"mlock of four pages", SC_MLOCK, {LOCKED, 0x4000}, 0, false},
    };
    IMAGE_CHECK(!run_calls(lock, sizeof(lock) / sizeof(lock[0]), &index));
    const unsigned long m1 = mlocked(), u1 = unevictable();
    IMAGE_CHECK(m1 == m0 + 4 && u1 == u0 + 4 && pm_mm->locked_vm == 4);
    printk(KERN_INFO "image-test: mprotect_mlock: locked: nr_mlock +%lu, nr_unevictable +%lu\n", m1 - m0, u1 - u0);
    const call_case unlock[] = {
        {"munlock of four pages", SC_MUNLOCK, {LOCKED, 0x4000}, 0, false},
    };
    IMAGE_CHECK(!run_calls(unlock, 1, &index));
    IMAGE_CHECK(mlocked() == m0 && unevictable() == u0 && pm_mm->locked_vm == 0);
    printk(KERN_INFO "image-test: mprotect_mlock: unlocked: nr_mlock +%lu, nr_unevictable +%lu\n", mlocked() - m0,
           unevictable() - u0);
    // Every area, then none.
    const call_case all[] = {
        {"mlockall of the current areas", SC_MLOCKALL, {0x2000}, 0, false},
        {"munlockall", SC_MUNLOCKALL, {}, 0, false},
    };
    IMAGE_CHECK(!run_calls(all, 1, &index));
    IMAGE_CHECK(pm_mm->locked_vm == pm_mm->total_vm && mlocked() > m0);
    IMAGE_CHECK(!run_calls(all + 1, 1, &index));
    IMAGE_CHECK(pm_mm->locked_vm == 0 && mlocked() == m0 && unevictable() == u0);
    mm_space_destroy(pm_mm);
    pm_mm = nullptr;
    return 0;
}

} // namespace vorel
