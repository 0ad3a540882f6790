// Timers on the console: a kernel thread sleeps in msleep and schedule_timeout and is woken by
// the timer wheel, which the decrementer's tick drives; another sleeps on an hrtimer in
// nanosleep; a hard and a soft hrtimer expire in the tick and in the HRTIMER softirq; and the
// boot task itself sleeps in msleep while idle.  Each reports the jiffies or nanoseconds it saw.
// Also the cost of a timer pair with 10,000 timers pending, in guest instructions (wiisim
// advances the time base by one tick every instructions_per_tick instructions): not a test,
// make bench prints the figures.
#include "image_test.h"

#include "../shared/test_kthread.h"
#include <asm/time.h>
#include <vorel/clockchips.h>
#include <vorel/delay.h>
#include <vorel/dump_stack.h>
#include <vorel/hrtimer.h>
#include <vorel/interrupt.h>
#include <vorel/irqflags.h>
#include <vorel/jiffies.h>
#include <vorel/preempt.h>
#include <vorel/stacktrace.h>
#include <vorel/timer.h>
#include <vorel/timer_list.h>
#include <vorel/vmalloc.h>

#include "sim/machine/machine_table.h"

namespace vorel {

namespace {

constinit bool tm_msleep_done = false, tm_nanosleep_done = false;
constinit unsigned long tm_slept_jiffies = 0, tm_timeout_left = 99;
constinit long tm_nanosleep_ret = 99;
constinit ktime_t tm_nanosleep_ns = 0;

[[noreturn]] void park() { do_exit(0); }

int tm_msleeper(void *)
{
    unsigned long j0 = jiffies;
    msleep(20);
    tm_slept_jiffies = jiffies - j0;
    set_current_state(TASK_UNINTERRUPTIBLE);
    tm_timeout_left = static_cast<unsigned long>(schedule_timeout(5));
    printk(KERN_INFO "timers: msleep(20) woke after %lu jiffies, schedule_timeout(5) left %lu\n",
           tm_slept_jiffies, tm_timeout_left);
    tm_msleep_done = true;
    park();
}

int tm_nanosleeper(void *)
{
    ktime_t t0 = ktime_get();
    current->restart_block.nanosleep.type = TT_NONE;
    tm_nanosleep_ret = hrtimer_nanosleep(7'500'000, HRTIMER_MODE_REL, CLOCK_MONOTONIC);
    tm_nanosleep_ns = ktime_get() - t0;
    printk(KERN_INFO "timers: nanosleep of 7500000 ns returned %ld after %s7.5 ms\n", tm_nanosleep_ret,
           tm_nanosleep_ns >= 7'500'000 ? "at least " : "less than ");
    tm_nanosleep_done = true;
    park();
}

struct tm_probe {
    hrtimer timer;
    bool ran, hardirq, softirq;
    ktime_t at;
};
constinit tm_probe tm_hard = {}, tm_soft = {};

hrtimer_restart tm_probe_fn(hrtimer *t)
{
    auto *p = container_of_member(t, &tm_probe::timer);
    p->ran = true;
    p->hardirq = in_hardirq();
    p->softirq = in_serving_softirq();
    p->at = ktime_get();
    return HRTIMER_NORESTART;
}

constinit int tm_wheel_runs = 0;
constinit unsigned long tm_wheel_at = 0;
void tm_wheel_fn(timer_list *)
{
    tm_wheel_runs++;
    tm_wheel_at = jiffies;
}

} // namespace

IMAGE_TEST(timers)
{
    clock_event_device *dev = tick_get_device()->evtdev;
    IMAGE_CHECK(dev == &decrementers);
    printk(KERN_INFO "timers: tick device %s, rating %d, periodic handler %s\n", dev->name, dev->rating,
           dev->event_handler == tick_handle_periodic ? "yes" : "no");
    IMAGE_CHECK(dev->event_handler == tick_handle_periodic && dev->rating == 200);
    local_irq_enable();

    // A wheel timer and two hrtimers, then the sleeping threads.
    timer_list wt;
    timer_setup(&wt, tm_wheel_fn, 0);
    unsigned long armed_at = jiffies;
    mod_timer(&wt, armed_at + 3);
    hrtimer_setup(&tm_hard.timer, tm_probe_fn, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
    hrtimer_setup(&tm_soft.timer, tm_probe_fn, CLOCK_MONOTONIC, HRTIMER_MODE_REL_SOFT);
    ktime_t started = ktime_get();
    hrtimer_start(&tm_hard.timer, 2'000'000, HRTIMER_MODE_REL_HARD);
    hrtimer_start(&tm_soft.timer, 4'000'000, HRTIMER_MODE_REL_SOFT);

    task_struct *a = test_kthread(tm_msleeper, nullptr, true), *b = test_kthread(tm_nanosleeper, nullptr, true);
    IMAGE_CHECK(a && b);
    schedule_preempt_disabled(); // both go to sleep

    // The boot task is the idle task: its own sleep runs the others and waits for the ticks.
    unsigned long j0 = jiffies;
    msleep(40);
    unsigned long boot_slept = jiffies - j0;
    printk(KERN_INFO "timers: the idle task's msleep(40) took %s40 jiffies\n", boot_slept >= 40 ? "at least " : "less than ");
    for (int i = 0; i < 100 && !(tm_msleep_done && tm_nanosleep_done); i++)
        msleep(1);

    printk(KERN_INFO "timers: wheel timer for +3 ran %d time(s) at +%lu\n", tm_wheel_runs, tm_wheel_at - armed_at);
    printk(KERN_INFO "timers: hard hrtimer ran in %s, soft hrtimer ran in %s\n",
           tm_hard.hardirq ? "hardirq" : "other", tm_soft.softirq ? "softirq" : "other");
    printk(KERN_INFO "timers: hard after %s2 ms, soft after %s4 ms\n",
           tm_hard.at - started >= 2'000'000 ? "at least " : "less than ",
           tm_soft.at - started >= 4'000'000 ? "at least " : "less than ");
    IMAGE_CHECK(tm_msleep_done && tm_nanosleep_done);
    IMAGE_CHECK(tm_slept_jiffies == 21 && tm_timeout_left == 0);
    IMAGE_CHECK(tm_nanosleep_ret == 0 && tm_nanosleep_ns >= 7'500'000);
    IMAGE_CHECK(tm_wheel_runs == 1 && tm_wheel_at - armed_at == 4);
    IMAGE_CHECK(tm_hard.ran && tm_hard.hardirq && tm_soft.ran && tm_soft.softirq);
    IMAGE_CHECK(tm_hard.at - started >= 2'000'000 && tm_soft.at - started >= 4'000'000);
    IMAGE_CHECK(boot_slept >= 40);

    sysrq_timer_list_show();
    local_irq_disable();
    return 0;
}

namespace {

constexpr unsigned TB_PENDING = 10000, TB_ROUNDS = 2000;

void tb_timer_nop(timer_list *) {}
hrtimer_restart tb_hrtimer_nop(hrtimer *) { return HRTIMER_NORESTART; }

unsigned long tb_instructions_per_op(u64 ticks, unsigned long ops)
{
    return static_cast<unsigned long>(ticks * sim::cpu_table.instructions_per_tick / ops);
}

} // namespace

IMAGE_TEST(timers_bench)
{
    auto *wheel = static_cast<timer_list *>(vmalloc(TB_PENDING * sizeof(timer_list)));
    auto *hr = static_cast<hrtimer *>(vmalloc(TB_PENDING * sizeof(hrtimer)));
    IMAGE_CHECK(wheel && hr);
    // Interrupts stay off: no tick moves jiffies or runs the queues meanwhile.
    u32 x = 1;
    auto next = [&x] { return x = x * 1103515245u + 12345u; };
    for (unsigned i = 0; i < TB_PENDING; i++) {
        timer_setup(&wheel[i], tb_timer_nop, 0);
        mod_timer(&wheel[i], jiffies + 1 + (next() >> 8) % 100000);
        hrtimer_setup(&hr[i], tb_hrtimer_nop, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
        hrtimer_start(&hr[i], ktime_t(1'000'000'000) + ktime_t((next() >> 4) % 100'000'000) * 1000, HRTIMER_MODE_ABS);
    }
    timer_list t;
    timer_setup(&t, tb_timer_nop, 0);
    hrtimer h;
    hrtimer_setup(&h, tb_hrtimer_nop, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    u64 t0 = get_tb();
    for (unsigned i = 0; i < TB_ROUNDS; i++) {
        mod_timer(&t, jiffies + 1 + (next() >> 16));
        timer_delete(&t);
    }
    u64 t1 = get_tb();
    for (unsigned i = 0; i < TB_ROUNDS; i++) {
        hrtimer_start(&h, ktime_t(1'000'000'000) + ktime_t((next() >> 4) % 100'000'000) * 1000, HRTIMER_MODE_ABS);
        hrtimer_cancel(&h);
    }
    u64 t2 = get_tb();
    printk(KERN_INFO "bench: mod_timer+timer_delete (10000 pending): %lu guest instructions\n",
           tb_instructions_per_op(t1 - t0, TB_ROUNDS));
    printk(KERN_INFO "bench: hrtimer_start+hrtimer_cancel (10000 pending): %lu guest instructions\n",
           tb_instructions_per_op(t2 - t1, TB_ROUNDS));
    for (unsigned i = 0; i < TB_PENDING; i++) {
        timer_delete(&wheel[i]);
        hrtimer_cancel(&hr[i]);
    }
    vfree(wheel);
    vfree(hr);
    return 0;
}

namespace {

constinit volatile bool it_fired = false;
constinit int it_reliable = 1, it_reliable_outside = 1;
unsigned long it_store[64];

hrtimer_restart it_dump_fn(hrtimer *)
{
    // In the decrementer's interrupt: the trace crosses its register frame, which the reliable
    // walk refuses.
    dump_stack();
    it_reliable = stack_trace_save_tsk_reliable(current, it_store, 64);
    it_fired = true;
    return HRTIMER_NORESTART;
}

} // namespace

// A hard hrtimer's callback dumps its stack from the tick's interrupt: the trace shows the
// interrupt's frame, and the reliable walk refuses a stack that crosses one (outside, it takes
// the same task's stack).
IMAGE_TEST(irq_stack_trace)
{
    hrtimer t;
    hrtimer_setup(&t, it_dump_fn, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
    local_irq_enable();
    hrtimer_start(&t, 1'000'000, HRTIMER_MODE_REL_HARD);
    for (int i = 0; i < 100 && !it_fired; i++)
        msleep(1);
    it_reliable_outside = stack_trace_save_tsk_reliable(current, it_store, 64);
    local_irq_disable();
    // The timer lives on this stack: it must not stay armed past the return.
    hrtimer_cancel(&t);
    printk(KERN_INFO "irq-trace: fired %s, reliable walk in the interrupt %d, outside %s\n", it_fired ? "yes" : "no",
           it_reliable, it_reliable_outside > 0 ? "some frames" : "none");
    IMAGE_CHECK(it_fired && it_reliable == -EINVAL && it_reliable_outside > 0);
    return 0;
}

} // namespace vorel
