// Traps on the console: user instructions the processor refuses and the kernel emulates (the
// processor version, GQR moves, dcba, popcntb, isel), misaligned FP loads redone by the
// alignment handler, a kernel block zero of cache-inhibited memory, the kernel's own stack push
// finished by the exception exit, and the signals of what is not emulated (and of a traced
// instruction), each in a kernel thread of its own that the signal ends.  Machine checks: an I/O read outside every bank and
// register block resumes at its exception-table fix-up; without one it is an oops.
#include "image_test.h"
#include "user_space.h"

#include "../shared/signal_queue.h"
#include "../shared/test_kthread.h"
#include "sim/machine/machine_table.h"
#include <asm/layout.h>
#include <asm/page.h>
#include <asm/reg.h>
#include <asm/sstep.h>
#include <asm/switch_to.h>
#include <asm/thread_info.h>
#include <uapi/vorel/prctl.h>
#include <vorel/atomic.h>
#include <vorel/completion.h>
#include <vorel/gfp.h>
#include <vorel/irqflags.h>
#include <vorel/panic.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/string.h>
#include <vorel/thread_info.h>

extern "C" {
extern const char image_user_emulate[], image_user_emulate_exit[], image_user_pvr[], image_user_pvr_exit[];
extern const char image_user_gqr[], image_user_gqr_exit[], image_user_align[], image_user_align_exit[];
extern const char image_user_mfmsr[], image_user_mfmsr_exit[], image_user_illegal[], image_user_illegal_exit[];
extern const char image_user_lwarx[], image_user_lwarx_exit[], image_user_fdiv0[], image_user_fdiv0_exit[];
extern const char image_user_mark[], image_user_mark_exit[];
extern const char image_kernel_stack_store[], image_kernel_stack_store_step[], image_kernel_stack_store_exit[];
extern const char image_user_bench_pvr[], image_user_bench_pvr_exit[], image_user_bench_lfd_misaligned[],
    image_user_bench_lfd_misaligned_exit[], image_user_bench_lfd[], image_user_bench_lfd_exit[], image_user_bench_nop[],
    image_user_bench_nop_exit[];
unsigned long image_bad_port_read(unsigned long addr);
unsigned long image_bad_port_read_unprotected(unsigned long addr);
void image_dcbz(unsigned long addr);
}

namespace vorel {

using namespace image;

namespace {

constexpr u32 PVR_750CL = 0x00087102;
constexpr unsigned long DATA = USER_DATA + 0x400; // an 8-byte aligned block of the data page

void put_be(u8 *p, u64 v, int n)
{
    for (int i = 0; i < n; i++)
        p[i] = u8(v >> (8 * (n - 1 - i)));
}
u64 get_be(const u8 *p, int n)
{
    u64 v = 0;
    for (int i = 0; i < n; i++)
        v = (v << 8) | p[i];
    return v;
}

constinit page_directory traps_as = {};
constinit u8 *traps_data = nullptr; // kernel address of the user data page

bool traps_space()
{
    if (traps_as.pgdir)
        return true;
    if (!as_create(&traps_as) || !map_user_code(&traps_as))
        return false;
    traps_data = static_cast<u8 *>(map_new_page(traps_as.pgdir, USER_DATA, PTE_DATA));
    return traps_data != nullptr;
}

} // namespace

IMAGE_TEST(traps_emulation)
{
    IMAGE_CHECK(traps_space());
    unsigned long pgdir = current->thread.pgdir;
    as_use(&traps_as);
    void *stack = new_task_stack(false);
    IMAGE_CHECK(stack);

    // The processor version and the other instructions the processor lacks.
    run r = run_program(stack, image_user_emulate, image_user_emulate_exit, true, DATA, 0, nullptr);
    IMAGE_CHECK(r.exit_frame);
    IMAGE_CHECK(r.exit_regs.gpr[5] == PVR_750CL);
    IMAGE_CHECK(r.exit_regs.gpr[8] == 0x04010203); // popcntb of 0xf0010307
    IMAGE_CHECK(r.exit_regs.gpr[9] == PVR_750CL);  // isel took rA: CR0.EQ was set
    printk(KERN_INFO "image-test: traps: user PVR %08lx, popcntb %08lx, isel %08lx\n", r.exit_regs.gpr[5],
           r.exit_regs.gpr[8], r.exit_regs.gpr[9]);
    r = run_program(stack, image_user_pvr, image_user_pvr_exit, true, 0, 0, nullptr);
    IMAGE_CHECK(r.exit_regs.gpr[3] == PVR_750CL && r.exit_regs.nip == user_addr(image_user_pvr_exit));

    // GQRs: the saved word before the task owns the FPU, the register after.
    arch_thread &t = current->thread;
    for (int i = 0; i < 8; i++)
        t.gqr[i] = 0x01000100u * u32(i + 1);
    r = run_program(stack, image_user_gqr, image_user_gqr_exit, true, DATA, 0x00070006, nullptr);
    IMAGE_CHECK(r.exit_frame);
    IMAGE_CHECK(r.exit_regs.gpr[5] == 0x04000400);
    IMAGE_CHECK(r.exit_regs.gpr[6] == 0x00070006);
    IMAGE_CHECK(r.exit_regs.gpr[7] == 0x04000400);
    IMAGE_CHECK(t.gqr[6] == 0x00070006); // saved from the register when the run gave up the FPU
    IMAGE_CHECK(t.gqr[5] == 0x06000600);
    printk(KERN_INFO "image-test: traps: GQR3 %08lx saved, %08lx live; GQR6 %08lx\n", r.exit_regs.gpr[5],
           r.exit_regs.gpr[7], r.exit_regs.gpr[6]);

    // Misaligned FP loads: redone, and the single fills ps1 too.
    u8 *d = traps_data + (DATA - USER_DATA);
    memset(d, 0, 64);
    put_be(d + 2, 0x400921fb54442d18ull, 8); // pi
    put_be(d + 10, 0x3fc00000, 4);           // 1.5f
    r = run_program(stack, image_user_align, image_user_align_exit, true, DATA, 0, nullptr);
    IMAGE_CHECK(r.exit_frame);
    IMAGE_CHECK(get_be(d + 16, 8) == 0x400921fb54442d18ull);
    IMAGE_CHECK(get_be(d + 24, 8) == 0x3ff8000000000000ull);
    printk(KERN_INFO "image-test: traps: misaligned lfd %016llx, lfs ps1 %016llx\n",
           static_cast<unsigned long long>(get_be(d + 16, 8)), static_cast<unsigned long long>(get_be(d + 24, 8)));
    current->thread.pgdir = pgdir;

    // A kernel dcbz of cache-inhibited memory: a warning, once, and the line zeroed.
    unsigned long page = get_zeroed_page(GFP_KERNEL);
    IMAGE_CHECK(page);
    memset(reinterpret_cast<void *>(page), 0xa5, PAGE_SIZE);
    unsigned long ci = kernel_va(PAGE_SIZE, PAGE_SIZE);
    map_phys(kernel_dir(), ci, __pa(page), PTE_DEVICE);
    int warns = atomic_read(&warn_count);
    image_dcbz(ci + 0x45);
    image_dcbz(ci + 0x85);
    IMAGE_CHECK(atomic_read(&warn_count) == warns + 1);
    auto *w = reinterpret_cast<const u32 *>(page);
    for (int i = 0; i < 8; i++)
        IMAGE_CHECK(w[0x40 / 4 + i] == 0 && w[0x80 / 4 + i] == 0);
    IMAGE_CHECK(w[0x3c / 4] == 0xa5a5a5a5 && w[0x60 / 4] == 0xa5a5a5a5);
    unmap(kernel_dir(), ci);
    printk(KERN_INFO "image-test: traps: kernel dcbz of cache-inhibited memory done\n");

    // The kernel's stack push: emulated at a breakpoint, stored by the exit.
    static u32 seen[2];
    run k = {};
    k.nip = reinterpret_cast<unsigned long>(image_kernel_stack_store);
    k.msr = MSR_KERNEL;
    k.exit_nip = reinterpret_cast<unsigned long>(image_kernel_stack_store_exit);
    k.step_nip = reinterpret_cast<unsigned long>(image_kernel_stack_store_step);
    k.args[0] = reinterpret_cast<unsigned long>(seen);
    k.user_r1 = reinterpret_cast<unsigned long>(stack) + THREAD_SIZE - 256;
    k.stack = stack;
    k.on_step = [](run *, pt_regs *regs) {
        instruction_op op;
        analyse_instr(&op, regs, 0x9421ffe0); // stwu r1,-32(r1)
        return emulate_loadstore(regs, &op);
    };
    run_code(&k);
    IMAGE_CHECK(k.steps == 1 && k.exit_frame);
    unsigned long old_r1 = k.step_regs.gpr[1];
    IMAGE_CHECK(seen[0] == old_r1 - 32);
    IMAGE_CHECK(seen[1] == old_r1);
    IMAGE_CHECK(!test_thread_flag(tif_emulate_stack_store));
    printk(KERN_INFO "image-test: traps: kernel stwu r1,-32(r1): r1 %08x holds %08x\n", seen[0], seen[1]);
    free_pages(reinterpret_cast<unsigned long>(stack), 2);
    return 0;
}

// ---- signals, each ending a kernel thread of its own ----

namespace {

struct sig_case {
    const char *name;
    const char *prog, *exit;
    unsigned long a;
    unsigned long msr_extra;
    unsigned align_ctl, fpexc;
    int sig, code;
    bool at_data;  // the signal's address: off from r3, else from the program's start
    unsigned long off;
};

constinit sig_case *sig_current = nullptr;
constinit bool sig_returned = false;
constinit queued_signal_capture sig_capture = {};

int sig_child(void *)
{
    sig_case *c = sig_current;
    capture_queued_signal(&sig_capture);
    as_use(&traps_as);
    current->thread.align_ctl = c->align_ctl;
    if (c->fpexc)
        set_fpexc_mode(current, c->fpexc);
    run r = {};
    r.nip = user_addr(c->prog);
    r.exit_nip = user_addr(c->exit);
    r.msr = MSR_USER | c->msr_extra;
    r.args[0] = c->a;
    r.stack = new_task_stack(false);
    if (r.stack)
        run_code(&r);
    // Not ended by a signal: the case fails.
    sig_returned = true;
    do_exit(0);
}

} // namespace

IMAGE_TEST(traps_signals)
{
    IMAGE_CHECK(traps_space());
    u8 *d = traps_data + (DATA - USER_DATA);
    put_be(d, 0x3ff0000000000000ull, 8); // 1.0
    sig_case cases[] = {
        {"privileged", image_user_mfmsr, image_user_mfmsr_exit, 0, 0, 0, 0, SIGILL, ILL_PRVOPC, false, 0},
        {"illegal", image_user_illegal, image_user_illegal_exit, 0, 0, 0, 0, SIGILL, ILL_ILLOPC, false, 0},
        {"emulated under single step", image_user_pvr, image_user_pvr_exit, 0, MSR_SE, 0, 0, SIGTRAP, TRAP_TRACE,
         false, 4},
        {"misaligned lwarx", image_user_lwarx, image_user_lwarx_exit, DATA + 2, 0, 0, 0, SIGBUS, BUS_ADRALN, true, 0},
        {"unaligned control signal", image_user_align, image_user_align_exit, DATA, 0, PR_UNALIGN_SIGBUS, 0, SIGBUS,
         BUS_ADRALN, true, 2},
        {"divide by zero", image_user_fdiv0, image_user_fdiv0_exit, DATA, 0, 0, PR_FP_EXC_PRECISE, SIGFPE, FPE_FLTDIV,
         false, 12},
        {"single step", image_user_mark, image_user_mark_exit, DATA + 32, MSR_SE, 0, 0, SIGTRAP, TRAP_TRACE, false, 4},
    };
    for (auto &c : cases) {
        sig_current = &c;
        sig_returned = false;
        task_struct *t;
        IMAGE_CHECK((t = test_kthread(sig_child, nullptr, true, "test-thread", true)));
        local_irq_enable();
        while (!test_kthread_ended(t))
            schedule_preempt_disabled();
        local_irq_disable();
        run_abandon(t);
        IMAGE_CASE_CHECK(c.name, !sig_returned);
        // The fault's information, as the task's delivery found it queued.
        const kernel_siginfo &info = sig_capture.info;
        IMAGE_CASE_CHECK(c.name, sig_capture.task == t);
        IMAGE_CASE_CHECK(c.name, info.si_signo == c.sig);
        IMAGE_CASE_CHECK(c.name, info.si_code == c.code);
        unsigned long addr = (c.at_data ? c.a : user_addr(c.prog)) + c.off;
        IMAGE_CASE_CHECK(c.name, info.fault.addr == addr);
        printk(KERN_INFO "image-test: traps: %s: signal %d code %d at %08lx\n", c.name, info.si_signo, info.si_code,
               static_cast<unsigned long>(info.fault.addr));
    }
    return 0;
}

// ---- costs ----

// Guest instructions per emulated instruction: the time of a loop of it less that of the bare
// loop (and of an aligned lfd for the misaligned one), in hundredths.
IMAGE_TEST(bench_traps)
{
    constexpr unsigned long ROUNDS = 1000;
    IMAGE_CHECK(traps_space());
    unsigned long pgdir = current->thread.pgdir;
    as_use(&traps_as);
    void *stack = new_task_stack(false);
    IMAGE_CHECK(stack);
    auto ticks = [&](const char *prog, const char *exit) {
        run_program(stack, prog, exit, true, DATA, 1, nullptr); // the code's and data's hash entries
        u64 t = get_tb();
        run r = run_program(stack, prog, exit, true, DATA, ROUNDS, nullptr);
        u64 d = get_tb() - t;
        return r.exit_frame ? d : 0;
    };
    auto print = [](const char *what, u64 with, u64 without) {
        u64 diff = with > without ? with - without : 0;
        auto h = static_cast<unsigned long>(diff * sim::cpu_table.instructions_per_tick * 100 / ROUNDS);
        printk(KERN_INFO "bench: %s: %lu.%02lu guest instructions\n", what, h / 100, h % 100);
    };
    u64 nop = ticks(image_user_bench_nop, image_user_bench_nop_exit);
    u64 pvr = ticks(image_user_bench_pvr, image_user_bench_pvr_exit);
    u64 lfd = ticks(image_user_bench_lfd, image_user_bench_lfd_exit);
    u64 mis = ticks(image_user_bench_lfd_misaligned, image_user_bench_lfd_misaligned_exit);
    IMAGE_CHECK(nop && pvr && lfd && mis);
    print("emulated mfspr of the PVR from user mode", pvr, nop);
    print("misaligned user lfd, redone by the alignment handler", mis, lfd);
    current->thread.pgdir = pgdir;
    free_pages(reinterpret_cast<unsigned long>(stack), 2);
    return 0;
}

// ---- machine checks ----

// Nothing answers at this physical address: no memory bank, no register block.
constexpr unsigned long NO_DEVICE = 0x0e000000;

IMAGE_TEST(bad_port)
{
    unsigned long va = kernel_va(PAGE_SIZE, PAGE_SIZE);
    map_phys(kernel_dir(), va, NO_DEVICE, PTE_DEVICE);
    unsigned long taint = get_taint();
    unsigned long v = image_bad_port_read(va + 0x10);
    IMAGE_CHECK(v == ~0ul);
    IMAGE_CHECK(get_taint() & (1ul << TAINT_MACHINE_CHECK));
    IMAGE_CHECK(!((get_taint() & ~taint) & (1ul << TAINT_DIE)));
    IMAGE_CHECK(!in_nmi() && !in_interrupt());
    printk(KERN_INFO "image-test: traps: bad port read resumed at its fix-up\n");
    unmap(kernel_dir(), va);
    return 0;
}

// Ends the boot task with the machine-check oops.
IMAGE_TEST(machine_check)
{
    unsigned long va = kernel_va(PAGE_SIZE, PAGE_SIZE);
    map_phys(kernel_dir(), va, NO_DEVICE, PTE_DEVICE);
    image_bad_port_read_unprotected(va);
    return 1;
}

} // namespace vorel
