// The mapping calls from user mode, on the console: a user program's sc of mmap, mmap2, munmap,
// brk and remap_file_pages in an address space of the task's own (laid out top-down below an
// 8 MiB stack limit, without randomisation), each with every register loaded from the probe's
// block; results come back in r3, errors as their positive number with CR0.SO set.  A page
// mapped this way takes a user store and gives the value back to a user load, and an unmapped
// one ends the task with SIGSEGV.  And the calls that make a process from user mode (fork,
// vfork, clone3) in an address space whose code is an area, so that the child runs it.  And
// protection changes, remapping and locking from user mode (mprotect, mremap, mlock, mlock2,
// munlock, mlockall, munlockall): a page made read-only by mprotect ends a user store with
// SIGSEGV and the access-error code, a mapping grown by a move keeps its bytes where it went,
// and locked pages are counted in "nr_mlock" and "nr_unevictable" while they are locked.
#include "image_test.h"
#include "user_space.h"

#include "../shared/signal_queue.h"
#include "../shared/test_kthread.h"
#include <asm/page.h>
#include <asm/reg.h>
#include <asm/pgtable.h>
#include <vorel/err.h>
#include <vorel/errno.h>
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
    image_user_store[], image_user_store_exit[], image_user_mmap_loop[], image_user_mmap_loop_exit[],
    image_user_sc_loop[], image_user_sc_loop_exit[], image_user_fork_loop[], image_user_fork_loop_exit[];
}

namespace vorel {

using namespace image;

namespace {

constexpr u32 CR0_SO = 0x10000000;
constexpr unsigned long NR_BRK = 45, NR_MMAP = 90, NR_MUNMAP = 91, NR_MMAP2 = 192, NR_REMAP = 239;
constexpr unsigned long PRW = 0x3, ANON = 0x22, FIXED = 0x10, SHARED_ANON = 0x21;
constexpr unsigned long HEAP = 0x20000000, FIXED_AT = 0x30000000;

constinit mm_struct *calls_mm = nullptr;
constinit u8 *calls_data = nullptr;

struct call_run {
    const char *prog, *exit;
    unsigned long a, b;
    run r;
    bool returned;
    u64 ticks;                   // time base ticks of the run in user mode, from its entry to its exit
    unsigned long more[3] = {};  // r5-r7 at the start
    unsigned long code = USER_CODE; // where the run finds the code of user_code.S
    bool user_task = false;         // a user task, whose signals reach get_signal (run_signal)
};
constinit call_run *run_current = nullptr;
// The first signal queued on the run's task.
constinit queued_signal_capture run_signal = {};

int count_fault(run *, pt_regs *) { return 0; }

int child(void *)
{
    call_run *c = run_current;
    capture_queued_signal(&run_signal);
    run r = {};
    r.nip = c->code + (user_addr(c->prog) - USER_CODE);
    r.exit_nip = c->code + (user_addr(c->exit) - USER_CODE);
    r.msr = MSR_USER;
    r.args[0] = c->a;
    r.args[1] = c->b;
    for (int i = 0; i < 3; i++)
        r.args[2 + i] = c->more[i];
    r.on_fault = count_fault;
    r.stack = new_task_stack(false);
    // Children the program makes stay until its wait reaps them.
    kernel_sigaction(SIGCHLD, SIG_DFL);
    u64 t0 = get_tb();
    if (r.stack)
        run_code(&r);
    c->ticks = get_tb() - t0;
    c->r = r;
    c->returned = true;
    do_exit(0);
}

// Runs the program in a task of its own whose address space is calls_mm; true when it ran to
// its end (false: a signal ended the task).
bool run_child(call_run *c)
{
    run_current = c;
    c->returned = false;
    task_struct *t = test_kthread(child, nullptr, false, "test-thread", c->user_task);
    if (!t)
        return false;
    mm_task_attach(t, calls_mm);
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
    unsigned long nr, args[6];
    u32 r3;   // the value in r3 after the call
    bool err; // r3 is an error number: CR0.SO set
};

// One system call from user mode with the case's number and arguments; the routine's name
// heads its line.
int run_call(const call_case &c, unsigned index, const char *routine = "mmap_calls")
{
    auto *pat = reinterpret_cast<reg_block *>(calls_data + PAT_OFF);
    auto *out = reinterpret_cast<reg_block *>(calls_data + OUT_OFF);
    for (u32 i = 0; i < 32; i++)
        pat->gpr[i] = (0x9e3779b9u * (i + 1)) ^ (index << 24);
    pat->gpr[0] = u32(c.nr);
    pat->gpr[1] = 0x7fff0000;
    for (int i = 0; i < 6; i++)
        pat->gpr[3 + i] = u32(c.args[i]);
    pat->cr = 0;
    call_run cr = {image_probe_sc, image_probe_sc_exit, 0, 0, {}, false, 0};
    IMAGE_CASE_CHECK(c.what, run_child(&cr));
    IMAGE_CASE_CHECK(c.what, out->gpr[3] == c.r3);
    IMAGE_CASE_CHECK(c.what, ((out->cr & CR0_SO) != 0) == c.err);
    printk(KERN_INFO "image-test: %s: %s: r3 %#x%s\n", routine, c.what, out->gpr[3], c.err ? ", CR0.SO set" : "");
    return 0;
}

int run_calls(const call_case *cases, unsigned n, unsigned *index, const char *routine)
{
    for (unsigned i = 0; i < n; i++)
        if (run_call(cases[i], (*index)++, routine))
            return 1;
    return 0;
}

u32 pte_at(unsigned long va)
{
    u32 *pte = pte_of(calls_mm->pgd, va, false);
    return pte ? *pte : 0;
}

// A user store (a user task's, with user_task) of the value at the address: true when it ran
// to its end.
bool user_store(unsigned long at, unsigned long value, bool user_task = false)
{
    call_run store = {image_user_store, image_user_store_exit, at, value, {}, false, 0};
    store.user_task = user_task;
    return run_child(&store);
}

// The word a user load reads at the address, or ~0 when the load ended the task.
unsigned long user_load(unsigned long at, bool user_task = false)
{
    call_run load = {image_user_load, image_user_load_exit, at, 0, {}, false, 0};
    load.user_task = user_task;
    return run_child(&load) ? load.r.exit_regs.gpr[4] : ~0ul;
}

// A user store at the address and a user load of it give the value back.
bool store_reads_back(unsigned long at)
{
    unsigned long value = 0x600d0000 + (at & 0xff);
    return user_store(at, value) && user_load(at) == value;
}

// ---- A process's address space for fork ---------------------------------------------------

// The user code's pages as an area of the address space (a special mapping at CODE_AREA), so
// that a forked child, whose copy holds only the areas, runs the same code; and seven
// anonymous areas with 16 pages touched from user mode: 8 areas in all.
constexpr unsigned long CODE_AREA = 0x0f000000, DATA_AREAS = 0x30000000;
constexpr unsigned long NR_FORK = 2, NR_VFORK = 189, NR_CLONE3 = 435;
constexpr unsigned long STATUS_AT = USER_DATA + 0x300, ARGS_AT = USER_DATA + 0x380;
constinit page *code_pages[3];
constinit vm_special_mapping code_map = {"[code]", nullptr, nullptr, nullptr, nullptr};

bool make_process_areas()
{
    u32 *code_pte = pte_of(calls_mm->pgd, USER_CODE, false);
    if (!code_pte || !pte_present(code_pte[0]) || !pte_present(code_pte[1]))
        return false;
    code_pages[0] = pfn_to_page(pte_pfn(code_pte[0]));
    code_pages[1] = pfn_to_page(pte_pfn(code_pte[1]));
    code_map.pages = code_pages;
    mmap_write_lock(calls_mm);
    vm_area_struct *code = _install_special_mapping(calls_mm, CODE_AREA, 2 * PAGE_SIZE,
                                                    VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYEXEC, &code_map);
    mmap_write_unlock(calls_mm);
    if (IS_ERR(code))
        return false;
    const unsigned long pages[7] = {2, 2, 2, 2, 2, 2, 4};
    for (unsigned i = 0; i < 7; i++) {
        unsigned long a = DATA_AREAS + i * 0x10000, len = pages[i] * PAGE_SIZE;
        mmap_write_lock(calls_mm);
        mm_struct *saved = current->mm;
        current->mm = calls_mm;
        unsigned long populate;
        unsigned long r = do_mmap(nullptr, a, len, 0x3, 0x32, 0, 0, &populate, nullptr);
        current->mm = saved;
        mmap_write_unlock(calls_mm);
        if (r != a)
            return false;
        for (unsigned long p = a; p < a + len; p += PAGE_SIZE) {
            call_run store = {image_user_store, image_user_store_exit, p, p, {}, false, 0};
            if (!run_child(&store))
                return false;
        }
    }
    return calls_mm->map_count == 8 && get_mm_counter(calls_mm, MM_ANONPAGES) == 16;
}

// Rounds of a child made by the call from user mode, run from the code area; the run's
// registers at its end (r3 the last result, r26 the rounds completed).
bool fork_rounds(call_run *c, unsigned long nr, unsigned long rounds, unsigned long a = 0, unsigned long b = 0)
{
    *reinterpret_cast<u32 *>(calls_data + (STATUS_AT - USER_DATA)) = 0;
    *c = {image_user_fork_loop, image_user_fork_loop_exit, rounds, nr, {}, false, 0, {a, b, STATUS_AT}, CODE_AREA};
    return run_child(c);
}

// The routines' address space: the user code and the data page, laid out top-down below an
// 8 MiB stack limit without randomisation.
bool calls_space_create()
{
    calls_mm = mm_space_create();
    if (!calls_mm)
        return false;
    calls_data = static_cast<u8 *>(map_new_page(calls_mm->pgd, USER_DATA, PTE_DATA));
    rlimit stack = {8 << 20, RLIM_INFINITY};
    current->flags &= ~PF_RANDOMIZE;
    arch_pick_mmap_layout(calls_mm, &stack);
    return calls_data && calls_mm->mmap_base == 0xa7c00000;
}

} // namespace

IMAGE_TEST(mmap_calls)
{
    IMAGE_CHECK(calls_space_create());
    calls_mm->start_data = calls_mm->end_data = HEAP - 0x1000;
    calls_mm->start_brk = calls_mm->brk = HEAP;

    const call_case cases[] = {
        {"mmap2 of one anonymous page", NR_MMAP2, {0, 0x1000, PRW, ANON, ~0ul, 0}, 0xa7bff000, false},
        {"mmap of two read-only pages", NR_MMAP, {0, 0x2000, 0x1, ANON, ~0ul, 0}, 0xa7bfd000, false},
        {"mmap of length 0", NR_MMAP, {0, 0, PRW, ANON, ~0ul, 0}, EINVAL, true},
        {"mmap of length 0xfffff001", NR_MMAP, {0, 0xfffff001, PRW, ANON, ~0ul, 0}, ENOMEM, true},
        {"mmap at byte offset 4097", NR_MMAP, {0, 0x1000, PRW, ANON, ~0ul, 4097}, EINVAL, true},
        {"mmap2 with protection 0x10", NR_MMAP2, {0, 0x1000, 0x10, ANON, ~0ul, 0}, EINVAL, true},
        {"mmap2 of a descriptor", NR_MMAP2, {0, 0x1000, PRW, 0x2, 3, 0}, EBADF, true},
        {"mmap2 of shared anonymous memory", NR_MMAP2, {0, 0x1000, PRW, SHARED_ANON, ~0ul, 0}, 0xa7bfc000, false},
        {"mmap2 with MAP_HUGEPAGES", NR_MMAP2, {0, 0x1000, PRW, ANON | 0x40000, ~0ul, 0}, EINVAL, true},
        {"mmap2 MAP_FIXED", NR_MMAP2, {FIXED_AT, 0x1000, PRW, ANON | FIXED, ~0ul, 0}, u32(FIXED_AT), false},
        {"mmap2 MAP_FIXED_EXCL over it", NR_MMAP2, {FIXED_AT, 0x1000, PRW, ANON | 0x100000, ~0ul, 0}, EEXIST, true},
        {"munmap of an unaligned start", NR_MUNMAP, {0xa7bff001, 0x1000}, EINVAL, true},
        {"munmap of length 0", NR_MUNMAP, {0xa7bff000, 0}, EINVAL, true},
        {"munmap of the first page", NR_MUNMAP, {0xa7bff000, 0x1000}, 0, false},
        {"munmap of an unmapped range", NR_MUNMAP, {0xa7bff000, 0x1000}, 0, false},
        {"brk(0) reads the break", NR_BRK, {0}, u32(HEAP), false},
        {"brk grows by three pages", NR_BRK, {HEAP + 0x3000}, u32(HEAP + 0x3000), false},
        {"brk below the data segment", NR_BRK, {HEAP - 0x2000}, u32(HEAP + 0x3000), false},
        {"brk shrinks by two pages", NR_BRK, {HEAP + 0x1000}, u32(HEAP + 0x1000), false},
        {"remap_file_pages with a protection", NR_REMAP, {0xa7bfd000, 0x1000, 1, 0, 0}, EINVAL, true},
        {"remap_file_pages of a private area", NR_REMAP, {0xa7bfd000, 0x1000, 0, 0, 0}, EINVAL, true},
    };
    unsigned index = 0;
    for (const call_case &c : cases)
        if (run_call(c, index++))
            return 1;

    // The mapped pages work from user mode: a store to the MAP_FIXED page and to the break's
    // page, read back by a load.
    const unsigned long stores[] = {FIXED_AT + 0x10, HEAP + 0x20};
    for (unsigned long at : stores)
        IMAGE_CHECK(store_reads_back(at) && pte_present(pte_at(at)));
    printk(KERN_INFO "image-test: mmap_calls: user stores to the MAP_FIXED page and the break read back\n");
    // The break's page beyond the new break is gone: a load there ends the task.
    call_run gone = {image_user_load, image_user_load_exit, HEAP + 0x2000, 0, {}, false, 0};
    IMAGE_CHECK(!run_child(&gone));
    IMAGE_CHECK(calls_mm->map_count == 4);
    printk(KERN_INFO "image-test: mmap_calls: a load from the released break page ends the task\n");
    mm_space_destroy(calls_mm);
    calls_mm = nullptr;
    printk(KERN_INFO "image-test: mmap_calls: ok\n");
    return 0;
}

// Children made from user mode by fork, vfork and clone3 in a process of 8 areas: each child
// runs the parent's code from its copy of the address space, exits with 0x2a, and the parent's
// wait4 reaps it with that status; the parent's pages, write-protected by the copy, take its
// stores again; a clone3 record of 63 bytes is refused with EINVAL before anything is made.
IMAGE_TEST(user_fork)
{
    IMAGE_CHECK(calls_space_create());
    IMAGE_CHECK(make_process_areas());
    // clone3's record: no flags, exit signal SIGCHLD, no stack (big-endian 64-bit fields).
    auto *args = reinterpret_cast<u64 *>(calls_data + (ARGS_AT - USER_DATA));
    for (int i = 0; i < 8; i++)
        args[i] = 0;
    args[4] = SIGCHLD;
    const auto *status = reinterpret_cast<const u32 *>(calls_data + (STATUS_AT - USER_DATA));
    struct fork_case {
        const char *what;
        unsigned long nr, a, b, rounds;
    } cases[] = {
        {"fork", NR_FORK, 0, 0, 3},
        {"vfork", NR_VFORK, 0, 0, 2},
        {"clone3 with a 64-byte record", NR_CLONE3, ARGS_AT, 64, 2},
    };
    for (const fork_case &c : cases) {
        call_run r;
        IMAGE_CASE_CHECK(c.what, fork_rounds(&r, c.nr, c.rounds, c.a, c.b));
        IMAGE_CASE_CHECK(c.what, r.r.exit_regs.gpr[26] == c.rounds);
        IMAGE_CASE_CHECK(c.what, !(r.r.exit_regs.ccr & CR0_SO));
        IMAGE_CASE_CHECK(c.what, *status == 0x2a00);
        printk(KERN_INFO "image-test: user_fork: %s: %lu children made, exited with 0x2a and reaped\n", c.what,
               c.rounds);
    }
    call_run bad;
    IMAGE_CHECK(fork_rounds(&bad, NR_CLONE3, 1, ARGS_AT, 63));
    IMAGE_CHECK(bad.r.exit_regs.gpr[26] == 0 && bad.r.exit_regs.gpr[3] == EINVAL &&
                (bad.r.exit_regs.ccr & CR0_SO));
    printk(KERN_INFO "image-test: user_fork: clone3 with a 63-byte record: r3 %#lx, CR0.SO set\n",
           bad.r.exit_regs.gpr[3]);
    // The parent's anonymous pages are its own again after a store.
    const unsigned long stores[] = {DATA_AREAS + 0x10, DATA_AREAS + 0x60000 + 0x3010};
    for (unsigned long at : stores)
        IMAGE_CHECK(store_reads_back(at) && (pte_at(at) & _PAGE_RW));
    IMAGE_CHECK(calls_mm->map_count == 8 && get_mm_counter(calls_mm, MM_ANONPAGES) == 16);
    mm_space_destroy(calls_mm);
    calls_mm = nullptr;
    return 0;
}

// The costs, in guest instructions: an mmap2 and munmap pair of one anonymous page from user
// mode (a loop of pairs against the same loop of empty system calls, so the entry's share is
// shown apart); the address-space part of a fork and exit of a process with 8 areas and 16
// touched pages (dup_mmap into a new address space and its teardown by mmput), and the whole
// fork, exit and wait round of that process from user mode.  Not a test: make bench prints the
// figures.
IMAGE_TEST(mmap_bench)
{
    constexpr unsigned long PAIRS = 256, ROUNDS = 32;
    IMAGE_CHECK(calls_space_create());
    call_run pairs = {image_user_mmap_loop, image_user_mmap_loop_exit, PAIRS, 0, {}, false, 0};
    IMAGE_CHECK(run_child(&pairs));
    IMAGE_CHECK(calls_mm->map_count == 0);
    call_run empty = {image_user_sc_loop, image_user_sc_loop_exit, 2 * PAIRS, 0x3ff, {}, false, 0};
    IMAGE_CHECK(run_child(&empty));
    printk(KERN_INFO "bench: mmap2 and munmap of one anonymous page from user mode: %lu guest instructions "
                     "per pair (two empty system calls: %lu)\n",
           instructions_per_op(pairs.ticks, PAIRS), instructions_per_op(empty.ticks, PAIRS));
    // 8 areas (the code's and 7 anonymous ones), 16 pages touched.
    IMAGE_CHECK(make_process_areas());
    IMAGE_CHECK(calls_mm->map_count == 8 && get_mm_counter(calls_mm, MM_ANONPAGES) == 16);
    u64 copy = 0, teardown = 0;
    for (unsigned long i = 0; i < ROUNDS; i++) {
        mm_struct *child = mm_alloc();
        IMAGE_CHECK(child);
        u64 t0 = get_tb();
        int err = dup_mmap(child, calls_mm);
        u64 t1 = get_tb();
        mmput(child);
        u64 t2 = get_tb();
        IMAGE_CHECK(!err);
        copy += t1 - t0;
        teardown += t2 - t1;
    }
    printk(KERN_INFO "bench: fork's copy of 8 areas and 16 touched pages (dup_mmap): %lu guest instructions, "
                     "their teardown (exit_mmap): %lu\n",
           instructions_per_op(copy, ROUNDS), instructions_per_op(teardown, ROUNDS));
    // The whole round from user mode: fork, the child's exit, the parent's wait4.  A run of one
    // round is taken from a run of ROUNDS + 1, so that the run's own start drops out.
    call_run one, many;
    IMAGE_CHECK(fork_rounds(&one, NR_FORK, 1) && one.r.exit_regs.gpr[26] == 1);
    IMAGE_CHECK(fork_rounds(&many, NR_FORK, ROUNDS + 1) && many.r.exit_regs.gpr[26] == ROUNDS + 1);
    printk(KERN_INFO "bench: fork, exit and wait4 from user mode, a process of 8 areas and 16 touched pages: "
                     "%lu guest instructions per round (goal at most 150000)\n",
           instructions_per_op(many.ticks - one.ticks, ROUNDS));
    mm_space_destroy(calls_mm);
    calls_mm = nullptr;
    return 0;
}

IMAGE_TEST(mprotect_mlock)
{
    constexpr unsigned long SC_MPROTECT = 125, SC_MLOCK = 150, SC_MUNLOCK = 151, SC_MLOCKALL = 152,
                            SC_MUNLOCKALL = 153, SC_MREMAP = 163, SC_MLOCK2 = 378;
    constexpr unsigned long PROT_R = 0x1, ANON_FIXED = 0x32;
    constexpr unsigned long AREA = 0x30000000, LOCKED = 0x31000000;
    const char *const name = "mprotect_mlock";
    auto mlocked = [] { return global_zone_page_state(NR_MLOCK); };
    auto unevictable = [] { return global_node_page_state(NR_UNEVICTABLE); };
    IMAGE_CHECK(calls_space_create());
    unsigned index = 0;

    // mprotect: a store to the page made read-only ends the task with SIGSEGV, code 2.
    const call_case protect[] = {
        {"mmap2 of two pages at 0x30000000", NR_MMAP2, {AREA, 0x2000, PRW, ANON_FIXED, ~0ul}, u32(AREA), false},
        {"mprotect with prot 0x10", SC_MPROTECT, {AREA, 0x1000, 0x10}, EINVAL, true},
        {"mprotect of an unaligned start", SC_MPROTECT, {AREA + 1, 0x1000, PROT_R}, EINVAL, true},
        {"mprotect of a kernel address", SC_MPROTECT, {0xc0000000, 0x1000, PROT_R}, ENOMEM, true},
        {"mprotect of the first page read-only", SC_MPROTECT, {AREA, 1, PROT_R}, 0, false},
    };
    IMAGE_CHECK(!run_calls(protect, 1, &index, name));
    IMAGE_CHECK(user_store(AREA + 0x10, 0x600d0010));
    IMAGE_CHECK(!run_calls(protect + 1, sizeof(protect) / sizeof(protect[0]) - 1, &index, name));
    IMAGE_CHECK(user_load(AREA + 0x10) == 0x600d0010);
    IMAGE_CHECK(!user_store(AREA + 0x20, 1, true));
    const kernel_siginfo &info = run_signal.info;
    IMAGE_CHECK(info.si_signo == SIGSEGV && info.si_code == SEGV_ACCERR && info.fault.addr == AREA + 0x20);
    printk(KERN_INFO "image-test: mprotect_mlock: store to the read-only page: signal %d code %d at %08lx\n",
           info.si_signo, info.si_code, static_cast<unsigned long>(info.fault.addr));
    IMAGE_CHECK(user_store(AREA + 0x1010, 0x600d1010));
    IMAGE_CHECK(user_load(AREA + 0x10) == 0x600d0010);
    // The change split the mapping in two areas; the first page back to read-write merges them
    // again, and read-only once more splits them as before.
    auto area_at = [](unsigned long addr, unsigned long *end) {
        mmap_read_lock(calls_mm);
        vm_area_struct *v = find_vma(calls_mm, addr);
        unsigned long start = v ? v->start : 0;
        *end = v ? v->end : 0;
        mmap_read_unlock(calls_mm);
        return start;
    };
    unsigned long end1, end2, end3;
    IMAGE_CHECK(area_at(AREA, &end1) == AREA && end1 == AREA + 0x1000);
    const call_case remerge[] = {
        {"mprotect of the first page back to read-write", SC_MPROTECT, {AREA, 0x1000, PRW}, 0, false},
        {"mprotect of the first page read-only again", SC_MPROTECT, {AREA, 0x1000, PROT_R}, 0, false},
    };
    IMAGE_CHECK(!run_calls(remerge, 1, &index, name));
    IMAGE_CHECK(area_at(AREA, &end2) == AREA && end2 == AREA + 0x2000);
    IMAGE_CHECK(!run_calls(remerge + 1, 1, &index, name));
    IMAGE_CHECK(area_at(AREA, &end3) == AREA && end3 == AREA + 0x1000);
    printk(KERN_INFO "image-test: mprotect_mlock: the area at %08lx ends at %08lx split, %08lx merged, %08lx split again\n",
           AREA, end1, end2, end3);

    // mremap: the writable page grows past a neighbour by moving, its bytes with it.
    const call_case remap[] = {
        {"mmap2 of a neighbour", NR_MMAP2, {AREA + 0x2000, 0x1000, PROT_R, ANON_FIXED, ~0ul}, u32(AREA + 0x2000), false},
        {"mremap with flags 0x8", SC_MREMAP, {AREA + 0x1000, 0x1000, 0x3000, 0x8, 0}, EINVAL, true},
        {"mremap of an old length rounding past 2^32", SC_MREMAP, {AREA + 0x1000, 0xfffff001, 0x3000, 1, 0}, EINVAL,
         true},
        {"mremap against the neighbour", SC_MREMAP, {AREA + 0x1000, 0x1000, 0x3000, 0, 0}, ENOMEM, true},
        {"mremap that may move", SC_MREMAP, {AREA + 0x1000, 0x1000, 0x3000, 1, 0}, 0xa7bfd000, false},
    };
    IMAGE_CHECK(!run_calls(remap, sizeof(remap) / sizeof(remap[0]), &index, name));
    IMAGE_CHECK(user_load(0xa7bfd010) == 0x600d1010);
    IMAGE_CHECK(user_store(0xa7bff010, 0x600d2010) && user_load(0xa7bff010) == 0x600d2010);
    IMAGE_CHECK(user_load(AREA + 0x1010, true) == ~0ul && run_signal.info.si_code == SEGV_MAPERR);
    printk(KERN_INFO "image-test: mprotect_mlock: the moved mapping kept its bytes at 0xa7bfd000\n");

    // mlock: four pages locked are counted while they are, and no longer after munlock.
    const unsigned long m0 = mlocked(), u0 = unevictable();
    const call_case lock[] = {
        {"mmap2 of four pages at 0x31000000", NR_MMAP2, {LOCKED, 0x4000, PRW, ANON_FIXED, ~0ul}, u32(LOCKED), false},
        {"mlock2 with flag 0x2", SC_MLOCK2, {LOCKED, 0x4000, 0x2}, EINVAL, true},
        {"mlock of a length rounding past 2^32", SC_MLOCK, {LOCKED, 0xfffff001}, ENOMEM, true},
        {"mlockall with MLOCKALL_LAZY alone", SC_MLOCKALL, {0x8000}, EINVAL, true},
        {"mlock of four pages", SC_MLOCK, {LOCKED, 0x4000}, 0, false},
    };
    IMAGE_CHECK(!run_calls(lock, sizeof(lock) / sizeof(lock[0]), &index, name));
    const unsigned long m1 = mlocked(), u1 = unevictable();
    IMAGE_CHECK(m1 == m0 + 4 && u1 == u0 + 4 && calls_mm->locked_vm == 4);
    printk(KERN_INFO "image-test: mprotect_mlock: locked: nr_mlock +%lu, nr_unevictable +%lu\n", m1 - m0, u1 - u0);
    const call_case unlock[] = {
        {"munlock of four pages", SC_MUNLOCK, {LOCKED, 0x4000}, 0, false},
    };
    IMAGE_CHECK(!run_calls(unlock, 1, &index, name));
    IMAGE_CHECK(mlocked() == m0 && unevictable() == u0 && calls_mm->locked_vm == 0);
    printk(KERN_INFO "image-test: mprotect_mlock: unlocked: nr_mlock +%lu, nr_unevictable +%lu\n", mlocked() - m0,
           unevictable() - u0);
    // Every area, then none.
    const call_case all[] = {
        {"mlockall of the current areas", SC_MLOCKALL, {0x2000}, 0, false},
        {"munlockall", SC_MUNLOCKALL, {}, 0, false},
    };
    IMAGE_CHECK(!run_calls(all, 1, &index, name));
    IMAGE_CHECK(calls_mm->locked_vm == calls_mm->total_vm && mlocked() > m0);
    IMAGE_CHECK(!run_calls(all + 1, 1, &index, name));
    IMAGE_CHECK(calls_mm->locked_vm == 0 && mlocked() == m0 && unevictable() == u0);
    mm_space_destroy(calls_mm);
    calls_mm = nullptr;
    return 0;
}

} // namespace vorel
