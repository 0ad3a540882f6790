// Lazy floating point on the console: three kernel threads each run a user program in a shared
// address space while the tick switches between them.  Two of them use the FPU on every round
// and start from distinct patterns in both halves of f0-f31, FPSCR and GQR0-GQR7, each with its
// own FP exception mode; the third never touches the FPU.  At the end every FP state must be
// the one it started with, the third task's must still be zero without the FPU ever loaded for
// it, and the MSR of each FP task's code must carry the FE0/FE1 of its mode.  Meanwhile the
// decrementer's tick must have advanced jiffies once a millisecond.  The rounds come
// from "fpswitch_rounds=" (default 12000000).
#include "image_test.h"
#include "user_space.h"

#include "../shared/test_kthread.h"
#include <asm/switch_to.h>
#include <uapi/vorel/prctl.h>
#include <vorel/init.h>
#include <vorel/irqflags.h>
#include <vorel/jiffies.h>
#include <vorel/sched_clock.h>
#include <vorel/kstrtox.h>
#include <vorel/sched.h>
#include <vorel/string.h>

extern "C" {
extern const char image_user_fp_spin[], image_user_fp_spin_exit[], image_user_spin[], image_user_spin_exit[];
}

namespace vorel {

using namespace image;

static constinit unsigned long fpswitch_rounds = 12000000;

static int fpswitch_rounds_setup(char *str)
{
    if (kstrtoul(str, 0, &fpswitch_rounds))
        printk(KERN_ERR "image-test: bad fpswitch_rounds=%s\n", str);
    return 1;
}
__setup("fpswitch_rounds=", fpswitch_rounds_setup);

namespace {

struct fp_task {
    const char *name;
    u32 seed;          // 0: the task never uses the FPU
    unsigned fpexc;    // its prctl FP exception mode
    task_struct *task;
    int result;        // 0 when every check held
    unsigned long fe;  // FE0/FE1 of the code's MSR at its end
};

constinit page_directory fp_as = {};
constinit task_struct *fp_waiter = nullptr;
constinit int fp_done = 0;

// Normal doubles, distinct per task, register and half.
u64 fpr_pattern(u32 seed, int i, int half)
{
    return (u64(0x3ff00000u + (seed << 12) + (u32(half) << 8) + u32(i)) << 32) | (seed * 0x9e3779b9u ^ u32(i * 0x01010101));
}
u32 fpscr_pattern(u32 seed) { return seed == 1 ? 0x02000001u : 0x00000006u; } // XX with RN 1, or NI with RN 2
u32 gqr_pattern(u32 seed, int i) { return (seed << 24) | (u32(i) << 16) | (seed << 8) | u32(i); }

// The checks of one task at its end.
int fp_check(fp_task *ft, const run &r)
{
    arch_thread &t = current->thread;
    IMAGE_CHECK(r.exit_frame);
    if (!ft->seed) {
        IMAGE_CHECK(!t.load_fp);
        IMAGE_CHECK(!(r.exit_regs.msr & MSR_FP));
        static const thread_fp_state zero = {};
        IMAGE_CHECK(!memcmp(&t.fp_state, &zero, sizeof(zero)));
        for (int i = 0; i < 32; i++)
            IMAGE_CHECK(t.fp_ps1[i] == 0);
        return 0;
    }
    IMAGE_CHECK(t.load_fp);
    IMAGE_CHECK(!(t.regs && (t.regs->msr & MSR_FP)));
    for (int i = 0; i < 32; i++) {
        if (t.fp_state.fpr[i] != fpr_pattern(ft->seed, i, 0) || t.fp_ps1[i] != fpr_pattern(ft->seed, i, 1)) {
            printk(KERN_ERR "image-test: fpswitch: task %s f%d is %016llx/%016llx\n", ft->name, i,
                   static_cast<unsigned long long>(t.fp_state.fpr[i]), static_cast<unsigned long long>(t.fp_ps1[i]));
            return 1;
        }
    }
    IMAGE_CHECK(u32(t.fp_state.fpscr) == fpscr_pattern(ft->seed));
    for (int i = 0; i < 8; i++)
        IMAGE_CHECK(t.gqr[i] == gqr_pattern(ft->seed, i));
    return 0;
}

int fp_task_fn(void *arg)
{
    auto *ft = static_cast<fp_task *>(arg);
    as_use(&fp_as);
    arch_thread &t = current->thread;
    if (ft->seed) {
        for (int i = 0; i < 32; i++) {
            t.fp_state.fpr[i] = fpr_pattern(ft->seed, i, 0);
            t.fp_ps1[i] = fpr_pattern(ft->seed, i, 1);
        }
        t.fp_state.fpscr = fpscr_pattern(ft->seed);
        for (int i = 0; i < 8; i++)
            t.gqr[i] = gqr_pattern(ft->seed, i);
        ft->result = set_fpexc_mode(current, ft->fpexc);
    }
    void *stack = new_task_stack(false);
    if (!stack) {
        ft->result = 1;
    } else if (!ft->result) {
        unsigned long word = USER_DATA + 8 * ft->seed;
        run r = ft->seed ? run_program(stack, image_user_fp_spin, image_user_fp_spin_exit, true, word, fpswitch_rounds, nullptr)
                         : run_program(stack, image_user_spin, image_user_spin_exit, true, word, fpswitch_rounds, nullptr);
        ft->fe = r.exit_regs.msr & (MSR_FE0 | MSR_FE1);
        ft->result = fp_check(ft, r);
    }
    kthread_finish(&fp_done, nullptr, fp_waiter);
}

} // namespace

IMAGE_TEST(fpswitch)
{
    static fp_task tasks[] = {
        {"A", 1, PR_FP_EXC_PRECISE, nullptr, 0, 0},
        {"B", 2, PR_FP_EXC_NONRECOV, nullptr, 0, 0},
        {"C", 0, PR_FP_EXC_DISABLED, nullptr, 0, 0},
    };
    constexpr int N = sizeof(tasks) / sizeof(tasks[0]);
    IMAGE_CHECK(as_create(&fp_as) && map_user_code(&fp_as));
    IMAGE_CHECK(map_new_page(fp_as.pgdir, USER_DATA, PTE_DATA));
    fp_waiter = current;
    u64 switches = nr_context_switches();
    unsigned long j0 = jiffies;
    u64 t0 = sched_clock();
    for (int i = 0; i < N; i++) {
        IMAGE_CHECK((tasks[i].task = test_kthread(fp_task_fn, &tasks[i], true)));
    }
    local_irq_enable(); // the tick switches the tasks
    while (READ_ONCE(fp_done) < N)
        schedule_preempt_disabled(); // the boot task gives way until the three are done
    local_irq_disable();
    switches = nr_context_switches() - switches;
    // The decrementer drives the tick: one jiffy a millisecond of the time base.
    unsigned long ticks = jiffies - j0;
    u64 ms = (sched_clock() - t0) / 1000000;
    printk(KERN_INFO "image-test: fpswitch: %lu ticks in %llu ms\n", ticks, static_cast<unsigned long long>(ms));
    IMAGE_CHECK(ticks + 1 >= ms && ticks <= ms + 1);
    printk(KERN_INFO "image-test: fpswitch: %llu switches over %lu rounds\n", static_cast<unsigned long long>(switches),
           fpswitch_rounds);
    for (auto &ft : tasks) {
        printk(KERN_INFO "image-test: fpswitch: task %s: %s, FE %03lx\n", ft.name, ft.result ? "FAILED" : "kept", ft.fe);
        IMAGE_CHECK(!ft.result);
    }
    IMAGE_CHECK(tasks[0].fe == (MSR_FE0 | MSR_FE1));
    IMAGE_CHECK(tasks[1].fe == MSR_FE1);
    IMAGE_CHECK(switches >= 60);
    return 0;
}

} // namespace vorel
