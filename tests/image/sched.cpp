// The scheduler on the console: two kernel threads, made after the start-up ran sched_init,
// hand the processor back and forth (wake_up_process, then schedule with preemption still
// off, so each hand-off is exactly one switch), printing each turn
// ("sched_pingpong_quiet" drops the turn lines, for counting instructions).  After
// "sched_pingpong_turns=" round trips (default 10) the second thread prints its task record's
// address and the switch count and halts the machine itself, so the dump's r2 and SPRG3 are
// its record's.  Quiet, the turns are the benchmark's K: after a warm-up of K/8 round trips the
// second thread counts K and then 4K of them between reads of the time base, printing
// "sched-pingpong: counted N round trips: I guest instructions, S switches" for each, and
// halts after the last.
#include "image_test.h"
#include "instruction_count.h"

#include "../shared/test_kthread.h"
#include "sim/machine/machine_table.h"
#include <asm/reg.h>
#include <vorel/clocksource.h>
#include <vorel/init.h>
#include <vorel/jiffies.h>
#include <vorel/kstrtox.h>
#include <vorel/reboot.h>
#include <vorel/sched.h>

namespace vorel {

static constinit unsigned long pingpong_turns = 10;
static constinit bool pingpong_print = true;

static int pingpong_turns_setup(char *str)
{
    if (kstrtoul(str, 0, &pingpong_turns))
        printk(KERN_ERR "image-test: bad sched_pingpong_turns=%s\n", str);
    return 1;
}
__setup("sched_pingpong_turns=", pingpong_turns_setup);

static int pingpong_quiet_setup(char *)
{
    pingpong_print = false;
    return 1;
}
__setup("sched_pingpong_quiet", pingpong_quiet_setup);

namespace {

struct pingpong {
    task_struct *peer;
    const char *name;
    unsigned long turns;
    bool halts;
    // The next turn at which the loop does more than its hand-off (a mark or the halt), so that
    // a counted turn tests one value; ~0 for the thread that never halts.
    unsigned long stop;
};

// The benchmark's marks (quiet runs): the round trips at which the time base and the switch
// count are read, and the readings.
struct pingpong_mark {
    unsigned long turn = 0;
    u32 tb = 0;
    unsigned long long switches = 0;
};
constinit pingpong_mark pingpong_marks[3];

// Quiet: reads the marks as the halting thread reaches them and, at the last, prints the two
// counted spans.  Returns the next turn to stop at.
unsigned long pingpong_count(unsigned long turns)
{
    for (pingpong_mark &m : pingpong_marks)
        if (turns == m.turn) {
            m.tb = mftb();
            m.switches = nr_context_switches();
        }
    for (const pingpong_mark &m : pingpong_marks)
        if (m.turn > turns)
            return m.turn;
    for (int i = 0; i < 2; i++) {
        const pingpong_mark &from = pingpong_marks[i], &to = pingpong_marks[i + 1];
        printk(KERN_INFO "sched-pingpong: counted %lu round trips: %llu guest instructions, %llu switches\n",
               to.turn - from.turn, u64(to.tb - from.tb) * sim::cpu_table.instructions_per_tick,
               to.switches - from.switches);
    }
    return turns;
}

int pingpong_fn(void *arg)
{
    auto *pp = static_cast<pingpong *>(arg);
    const unsigned long warm = pingpong_turns / 8 > 0 ? pingpong_turns / 8 : 1;
    const unsigned long last = pingpong_print ? pingpong_turns : warm + 5 * pingpong_turns;
    pp->stop = ~0UL;
    if (pp->halts) {
        pp->stop = last;
        if (!pingpong_print) {
            pingpong_marks[0].turn = warm;
            pingpong_marks[1].turn = warm + pingpong_turns;
            pingpong_marks[2].turn = last;
            pp->stop = warm;
        }
    }
    for (;;) {
        if (unlikely(pp->turns == pp->stop)) {
            if (!pingpong_print)
                pp->stop = pingpong_count(pp->turns);
            if (pp->turns == last) {
                printk(KERN_INFO "sched-pingpong: %s halts: task %px nr_switches %llu\n", pp->name, current,
                       static_cast<unsigned long long>(nr_context_switches()));
                machine_hang();
            }
        }
        if (pingpong_print)
            printk(KERN_INFO "sched-pingpong: %s turn %lu\n", pp->name, pp->turns);
        pp->turns++;
        // One hand-off is one switch: with preemption off from the wake-up to the sleep, the
        // woken peer cannot preempt this thread before it blocks.
        preempt_disable();
        WRITE_ONCE(current->state, TASK_INTERRUPTIBLE);
        wake_up_process(pp->peer);
        schedule_preempt_disabled();
        preempt_enable();
    }
}

} // namespace

IMAGE_TEST(sched_pingpong)
{
    static pingpong a = {nullptr, "A", 0, false, 0}, b = {nullptr, "B", 0, true, 0};
    task_struct *ta, *tb;
    IMAGE_CHECK((ta = test_kthread(pingpong_fn, &a, false)));
    IMAGE_CHECK((tb = test_kthread(pingpong_fn, &b, false)));
    a.peer = tb;
    b.peer = ta;
    printk(KERN_INFO "sched-pingpong: A is task %px, B is task %px, %lu round trips\n", ta, tb, pingpong_turns);
    wake_up_new_task(ta);
    wake_up_new_task(tb);
    schedule_preempt_disabled(); // the boot task gives way; B ends the run
    IMAGE_CHECK(!"the boot task ran again");
    return 1;
}

} // namespace vorel

// The periodic tick on an idle console: the boot task sleeps while only the idle task runs,
// for a warm-up of K/8 ticks ("idle_tick_jiffies=" K, default 100) and then K and 4K ticks,
// each sleep counted by the performance monitor (instruction_count.h: the dozing between ticks
// is not counted) and scaled to the ticks asked for, printing "idle-tick: counted idle N rounds, F failed, I guest instructions" for
// the two (the wake from the low-power state, the timer interrupt, its softirq and the return
// to doze, with the sleep's own start and wake-up once a run), then halts the machine.  The
// routine first makes the start-up's late switch to the time-base clock source, which the
// product image has made by then.
namespace vorel {

static constinit unsigned long idle_tick_jiffies = 100;

static int idle_tick_jiffies_setup(char *str)
{
    if (kstrtoul(str, 0, &idle_tick_jiffies))
        printk(KERN_ERR "image-test: bad idle_tick_jiffies=%s\n", str);
    return 1;
}
__setup("idle_tick_jiffies=", idle_tick_jiffies_setup);

IMAGE_TEST(idle_tick)
{
    clocksource_done_booting(); // timekeeping on the time base, as in the product image
    local_irq_enable();
    IMAGE_CHECK(image::instruction_count_begin());
    schedule_timeout_uninterruptible(long(idle_tick_jiffies / 8 + 1)); // a warm-up, ending on a tick
    const unsigned long runs[2] = {idle_tick_jiffies, 4 * idle_tick_jiffies};
    for (unsigned long n : runs) {
        unsigned long start = jiffies;
        u32 at = image::instruction_count();
        schedule_timeout_uninterruptible(long(n));
        u32 done = image::instruction_count() - at;
        unsigned long ticks = jiffies - start;
        // The timer wheel rounds a long timeout up to its level's granularity, so the sleep
        // lasts a few ticks more than asked: the count is scaled to n of the ticks that passed.
        printk(KERN_INFO "idle-tick: counted idle %lu rounds, %d failed, %llu guest instructions\n", n, ticks < n,
               ticks ? u64(done) * n / ticks : 0);
    }
    image::instruction_count_end();
    machine_hang();
}

} // namespace vorel
