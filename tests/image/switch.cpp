// The register switch on the console: two kernel threads load distinct patterns into r13-r31
// and CR and hand the processor to each other many times through wake_up_process and
// schedule; after every switch back each finds its own registers (image_switch_keep), r13
// unchanged, and SPRG3 holding the physical address of its own processor record.
#include "image_test.h"

#include "../shared/test_kthread.h"
#include <asm/page.h>
#include <asm/reg.h>
#include <vorel/irqflags.h>
#include <vorel/sched.h>

extern "C" unsigned long image_switch_keep(const vorel::u32 *pattern, unsigned long rounds, void (*yield)());

namespace vorel {

namespace {

constexpr unsigned long KEEP_ROUNDS = 500;

struct keeper {
    task_struct *task, *peer;
    u32 pattern[19]; // r14-r31, CR
    unsigned long r13;
    unsigned long bad_round; // from image_switch_keep
    unsigned long bad_sprg3, bad_r13;
    unsigned long rounds;
};
constinit keeper keepers[2] = {};
constinit task_struct *keep_waiter = nullptr;
constinit int keep_done = 0;

keeper *keeper_of(task_struct *t) { return keepers[0].task == t ? &keepers[0] : &keepers[1]; }

unsigned long read_r13()
{
    unsigned long v;
    asm volatile("mr %0, 13" : "=r"(v));
    return v;
}

// One turn: check SPRG3 and r13, then give the processor to the peer until it gives it back.
extern "C" void keep_yield()
{
    keeper *k = keeper_of(current);
    if (mfspr<SPRN_SPRG3>() != __pa(reinterpret_cast<unsigned long>(&current->thread)))
        k->bad_sprg3++;
    if (read_r13() != k->r13)
        k->bad_r13++;
    k->rounds++;
    WRITE_ONCE(current->state, TASK_INTERRUPTIBLE);
    wake_up_process(k->peer);
    schedule();
}

int keep_fn(void *arg)
{
    auto *k = static_cast<keeper *>(arg);
    // r13 is reserved (the small-data base, unused by the kernel): it must survive as it is.
    asm volatile("mr 13, %0" : : "r"(k->r13));
    k->bad_round = image_switch_keep(k->pattern, KEEP_ROUNDS, keep_yield);
    kthread_finish(&keep_done, k->peer, keep_waiter); // the peer waits for its last turn
}

} // namespace

IMAGE_TEST(switch_keep)
{
    for (int i = 0; i < 2; i++) {
        keeper &k = keepers[i];
        for (int r = 0; r < 18; r++)
            k.pattern[r] = 0x1e000000u * u32(i + 1) + 0x010101u * u32(r + 14);
        k.pattern[18] = i ? 0x5a5a5a5au : 0xa5c3963cu;
        k.r13 = i ? 0x13131313u : 0x31313131u;
        k.task = test_kthread(keep_fn, &k, false);
        IMAGE_CHECK(k.task);
    }
    keepers[0].peer = keepers[1].task;
    keepers[1].peer = keepers[0].task;
    keep_waiter = current;
    u64 switches = nr_context_switches();
    for (keeper &k : keepers)
        wake_up_new_task(k.task);
    local_irq_enable();
    while (READ_ONCE(keep_done) < 2)
        schedule_preempt_disabled();
    local_irq_disable();
    switches = nr_context_switches() - switches;
    printk(KERN_INFO "image-test: switch_keep: %llu switches\n", static_cast<unsigned long long>(switches));
    for (auto &k : keepers) {
        printk(KERN_INFO "image-test: switch_keep: %lu rounds, bad round %lu, bad SPRG3 %lu, bad r13 %lu\n", k.rounds,
               k.bad_round, k.bad_sprg3, k.bad_r13);
        IMAGE_CHECK(k.bad_round == 0 && k.bad_sprg3 == 0 && k.bad_r13 == 0);
        IMAGE_CHECK(k.rounds == KEEP_ROUNDS);
    }
    IMAGE_CHECK(switches >= 2 * KEEP_ROUNDS);
    return 0;
}

} // namespace vorel
