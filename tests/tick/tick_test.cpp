// Clock-event devices and the periodic tick on test devices: the decrementer is shut down and
// the tick device taken away at the start of each test, so that a test's own devices, which
// record what is programmed into them, are chosen, programmed and ticked by hand the way the
// decrementer's interrupt does.
#include <asm/hardirq.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/time.h>
#include <asm/traps.h>
#include <hosted/clock.h>
#include <tests/shared/kernel_boot.h>
#include <tests/shared/printk_capture.h>
#include <tests/shared/seq_read.h>
#include <tests/shared/warn_capture.h>
#include <string>
#include <vector>
#include <vorel/fs.h>
#include <vorel/seq_file.h>
#include <vorel/sprintf.h>
#include <vorel/timer_list.h>
#include <vorel/uio.h>
#include <vorel/clockchips.h>
#include <vorel/clocksource.h>
#include <vorel/errno.h>
#include <vorel/hardirq.h>
#include <vorel/hrtimer.h>
#include <vorel/interrupt.h>
#include <vorel/irq_work.h>
#include <vorel/irqflags.h>
#include <vorel/jiffies.h>
#include <vorel/kernel_stat.h>
#include <vorel/preempt.h>
#include <vorel/sched.h>
#include <vorel/timekeeping.h>
#include <vorel/timer.h>

using namespace vorel;

namespace {

// A device that records its programming; fail_first makes that many programmings fail.
struct test_dev {
    // The callbacks are handed a pointer to this member and step back from it to the test_dev
    // around it, so a device with these callbacks must be embedded in a test_dev.
    clock_event_device dev{};
    std::vector<unsigned long> programmed;
    std::vector<ktime_t> programmed_at; // through set_next_ktime
    int fail_first = 0;
};

// Owns the devices made by new_dev until TearDown deletes them; a test must not delete one itself.
std::vector<test_dev *> all_devs;

int test_set_next_event(unsigned long delta, clock_event_device *dev)
{
    auto *t = container_of_member(dev, &test_dev::dev);
    // Recorded before the failure is decided, so refused attempts show up in programmed too. With
    // fail_first = 3, three calls record and return -ETIME, and the fourth records and returns 0.
    t->programmed.push_back(delta);
    if (t->fail_first > 0) {
        t->fail_first--;
        return -ETIME;
    }
    return 0;
}

int test_set_next_ktime(ktime_t expires, clock_event_device *dev)
{
    container_of_member(dev, &test_dev::dev)->programmed_at.push_back(expires);
    return 0;
}

int test_shutdown(clock_event_device *) { return 0; }

// Makes a device but does not register it. Registration programs the device at once, so anything a
// test wants to change, such as cpumask or set_next_ktime, has to be set between this call and
// register_dev.
test_dev *new_dev(const char *name, int rating, u32 features = CLOCK_EVT_FEAT_ONESHOT)
{
    auto *t = new test_dev;
    t->dev.name = name;
    t->dev.rating = rating;
    t->dev.features = features;
    t->dev.set_next_event = test_set_next_event;
    t->dev.set_state_shutdown = test_shutdown;
    t->dev.irq = 0;
    all_devs.push_back(t);
    return t;
}

// The limits 2 and 0x7fffffff are in timebase ticks, not nanoseconds. The lower one is what a
// forced programming hands to set_next_event.
void register_dev(test_dev *t) { clockevents_config_and_register(&t->dev, HOSTED_TB_FREQUENCY, 2, 0x7fffffff); }

// One interrupt of the tick device as the decrementer's entry delivers it.
void device_interrupt(clock_event_device *dev, bool user = false)
{
    pt_regs regs{};
    // The tick decides between user and kernel time from this saved MSR, so the flag selects which
    // account is charged.
    regs.msr = user ? MSR_USER : MSR_KERNEL;
    unsigned long flags = arch_local_irq_save();
    irq_enter();
    // The registers live on this stack frame, so the previous pointer must be put back before
    // returning, or later users of the interrupt registers would follow a dead pointer.
    pt_regs *old = set_irq_regs(&regs);
    dev->event_handler(dev);
    set_irq_regs(old);
    // Pending softirqs run here, after the handler is done. Timer wheel callbacks raised by the
    // tick have therefore finished when device_interrupt returns.
    irq_exit();
    arch_local_irq_restore(flags);
}

// Moves the clock only; no interrupt follows, so a test calls device_interrupt itself. The product
// is formed before the division and must fit in 64 bits, and a fraction of a timebase tick is
// dropped.
void advance_ns(u64 ns) { hosted_clock_advance(ns * HOSTED_TB_FREQUENCY / 1000000000ull); }

struct tick_fixture : testing::Test {
    void SetUp() override
    {
        test_kernel::boot();
        // The count and the interrupt state are set outright at the start of each test, and
        // TearDown does not undo them.
        preempt_count_set(1);
        local_irq_disable();
        // The timekeeper on "timebase", so that late ticks can be caught up.
        static bool selected;
        // The flag is static, so the clocksource is selected by the first test in the process and
        // stays selected for the later ones.
        if (!selected) {
            init_jiffies_clocksource();
            clocksource_done_booting();
            selected = true;
        }
        tick_device *td = tick_get_device();
        if (td->evtdev)
            clockevents_shutdown(td->evtdev);
        // The decrementer stays registered but is neither detached nor the tick device, which is
        // the state the unbind test relies on when it expects -EBUSY.
        clockevents_shutdown(&decrementers);
        decrementers.event_handler = nullptr;
        td->evtdev = nullptr;
        // Gives up the jiffies duty as well, so that the next device registered has to claim it;
        // the first test expects the value to become 0.
        tick_do_timer_cpu = -2;
        advance_ns(50 * TICK_NSEC); // times in the past are still positive
        // Drops what booting and the shutdowns logged, so that a test counting warnings sees just
        // its own.
        test_log::clear();
    }
    void TearDown() override
    {
        tick_device *td = tick_get_device();
        for (test_dev *t : all_devs) {
            // The tick device must not keep pointing at memory that is about to be freed.
            if (td->evtdev == &t->dev)
                td->evtdev = nullptr;
            // Detached first, because unbinding refuses a device that is in use. The result of the
            // unbind is ignored, as some tests have already unbound their device and the call then
            // gives -ENODEV.
            clockevents_switch_state(&t->dev, CLOCK_EVT_STATE_DETACHED);
            clockevents_unbind_device(&t->dev, 0);
            delete t;
        }
        all_devs.clear();
    }
};

TEST_F(tick_fixture, the_first_device_becomes_the_tick_device_and_claims_jiffies)
{
    test_dev *a = new_dev("test-a", 100);
    // The clock moves only through advance_ns, so this reading equals the one the registration
    // takes and can be compared exactly.
    ktime_t before = ktime_get();
    register_dev(a);
    EXPECT_EQ(tick_get_device()->evtdev, &a->dev);
    EXPECT_EQ(tick_do_timer_cpu, 0);
    EXPECT_EQ(tick_next_period, before) << "ktime_get() of the registration (time stands still)";
    EXPECT_EQ(a->dev.event_handler, tick_handle_periodic);
    EXPECT_EQ(a->dev.state, CLOCK_EVT_STATE_ONESHOT);
    // The first period was in the past at once (next = now): the next one was programmed.
    EXPECT_EQ(a->dev.next_event, before + ktime_t(TICK_NSEC));
    ASSERT_EQ(a->programmed.size(), 1u);
    // One period is a millisecond, hence a thousandth of the frequency in ticks; the margin of 2
    // allows for rounding in the mult and shift conversion.
    EXPECT_NEAR(double(a->programmed[0]), HOSTED_TB_FREQUENCY / 1000.0, 2);
    EXPECT_FALSE(tick_is_oneshot_available() && (a->dev.features & CLOCK_EVT_FEAT_C3STOP));
    EXPECT_TRUE(tick_is_oneshot_available());
    EXPECT_EQ(tick_broadcast_oneshot_control(), 0);
}

TEST_F(tick_fixture, a_higher_rating_takes_over_and_the_old_device_is_detached)
{
    test_dev *a = new_dev("test-a", 100), *same = new_dev("test-same", 100), *b = new_dev("test-b", 300);
    register_dev(a);
    register_dev(same);
    EXPECT_EQ(tick_get_device()->evtdev, &a->dev) << "an equal rating is not used";
    EXPECT_EQ(same->dev.state, CLOCK_EVT_STATE_DETACHED);
    register_dev(b);
    EXPECT_EQ(tick_get_device()->evtdev, &b->dev);
    EXPECT_EQ(a->dev.state, CLOCK_EVT_STATE_DETACHED);
    // A released device keeps a callable handler, so a late interrupt from it does nothing instead
    // of jumping through a null pointer.
    EXPECT_EQ(a->dev.event_handler, clockevents_handle_noop);
    EXPECT_EQ(b->dev.event_handler, tick_handle_periodic);
    // The released device was offered again and stays registered: unbinding it succeeds.
    EXPECT_EQ(clockevents_unbind_device(&a->dev, 0), 0);
    EXPECT_EQ(clockevents_unbind_device(&a->dev, 0), -ENODEV);
}

TEST_F(tick_fixture, programming_a_past_time_and_converting_tiny_deltas)
{
    test_dev *a = new_dev("test-a", 100);
    register_dev(a);
    ktime_t past = ktime_get() - 5000;
    EXPECT_EQ(clockevents_program_event(&a->dev, past, false), -ETIME);
    // next_event is stored even though the programming is refused, so it tells what was asked for
    // and not what is pending.
    EXPECT_EQ(a->dev.next_event, past);
    EXPECT_EQ(clockevent_delta2ns(1, &a->dev), 1000u) << "below 1 us: 1000 ns";
    EXPECT_EQ(a->dev.min_delta_ns, 1000u);
    EXPECT_EQ(clockevents_program_event(&a->dev, -1, false), -ETIME);
    // A time closer than the minimum delta is programmed with the minimum, once.
    size_t n = a->programmed.size();
    // 10 ns is below the minimum of 1000 ns, so the device gets its minimum of 2 ticks and
    // next_event_forced is set. The second call finds the flag and returns 0 without reaching the
    // device, which leaves one new entry in programmed.
    EXPECT_EQ(clockevents_program_event(&a->dev, ktime_get() + 10, false), 0);
    EXPECT_EQ(a->dev.next_event_forced, 1u);
    EXPECT_EQ(a->programmed.back(), 2u);
    EXPECT_EQ(clockevents_program_event(&a->dev, ktime_get() + 10, false), 0);
    EXPECT_EQ(a->programmed.size(), n + 1) << "already forced: it fires soon anyway";
}

TEST_F(tick_fixture, forced_programming_retries_up_to_ten_times)
{
    test_dev *a = new_dev("test-a", 100);
    register_dev(a);
    struct {
        int fail_first;
        int ret;
        unsigned long retries;
    } cases[] = {{100, -ETIME, 10}, {3, 0, 3}, {1, 0, 1}}; // each attempt after the first counts
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fail_first);
        a->dev.retries = 0;
        // A case that succeeds leaves the flag set, and the next call would then return 0 without
        // trying the device, so it is cleared for each case.
        a->dev.next_event_forced = 0;
        a->fail_first = c.fail_first;
        a->programmed.clear();
        EXPECT_EQ(clockevents_program_event(&a->dev, ktime_get() - 1, true), c.ret);
        EXPECT_EQ(a->dev.retries, c.retries);
        EXPECT_EQ(a->dev.next_event_forced, c.ret == 0 ? 1u : 0u);
        a->fail_first = 0;
    }
}

TEST_F(tick_fixture, a_late_tick_does_the_missed_work)
{
    // Asserted because the catching up below depends on the clocksource that SetUp selected.
    ASSERT_TRUE(timekeeping_valid_for_hres());
    test_dev *a = new_dev("test-a", 100);
    register_dev(a);
    u64 j0 = get_jiffies_64();
    advance_ns(TICK_NSEC);
    device_interrupt(&a->dev);
    EXPECT_EQ(get_jiffies_64(), j0 + 1);
    // 3.5 periods late: the tick and the three missed ones.
    advance_ns(4 * TICK_NSEC + TICK_NSEC / 2);
    device_interrupt(&a->dev);
    // Counted in periods from the registration, the first tick came at 1 and set the next event to
    // 2. The clock now stands at 5.5, so the periods ending at 2, 3, 4 and 5 are accounted, four
    // more than j0 + 1.
    EXPECT_EQ(get_jiffies_64(), j0 + 5);
    // The next event is at period 6, half a period ahead: the handler has to leave it in the
    // future, but by no more than one period.
    EXPECT_GT(a->dev.next_event, ktime_get());
    EXPECT_LE(a->dev.next_event, ktime_get() + ktime_t(TICK_NSEC));
}

// A one-shot device programmed in absolute times is re-armed by the tick through its ktime
// operation, a period after its last event, and never in ticks.
TEST_F(tick_fixture, a_device_taking_absolute_times_is_rearmed_a_period_on)
{
    test_dev *a = new_dev("test-a", 100, CLOCK_EVT_FEAT_ONESHOT | CLOCK_EVT_FEAT_KTIME);
    // Set before register_dev, since the registration already programs the first event through it.
    a->dev.set_next_ktime = test_set_next_ktime;
    register_dev(a);
    ASSERT_EQ(tick_get_device()->evtdev, &a->dev);
    ASSERT_FALSE(a->programmed_at.empty());
    for (int i = 0; i < 3; i++) {
        // Taken before the interrupt, as the handler overwrites next_event. Measuring from the
        // last event and not from the current time keeps a late tick from shifting the following
        // ones.
        ktime_t last = a->dev.next_event;
        EXPECT_EQ(a->programmed_at.back(), last);
        advance_ns(TICK_NSEC);
        device_interrupt(&a->dev);
        EXPECT_EQ(a->dev.next_event, last + ktime_t(TICK_NSEC)) << i;
        EXPECT_EQ(a->programmed_at.back(), last + ktime_t(TICK_NSEC)) << i;
    }
    // Empty shows that set_next_event was not called at all, neither at the registration nor by
    // the three ticks.
    EXPECT_TRUE(a->programmed.empty());
}

// The order of the per-tick work, seen from a hard hrtimer (step 2) and a lazy irq_work (step 5).
u64 cpustat_total()
{
    // Sums all the accounts, so the order check does not depend on which of them the tick charges.
    u64 t = 0;
    for (u64 v : kcpustat_this_cpu().cpustat)
        t += v;
    return t;
}

// Filled by the callbacks, which run inside the interrupt and have no other way to report. The
// softirq flags start as the opposite of what the test expects, so a callback that never ran
// cannot pass for a right order.
struct order_probe {
    u64 charged_at_hrtimer, charged_before;
    bool timer_softirq_at_hrtimer = true, timer_softirq_at_irq_work = false;
    bool hrtimer_ran = false, irq_work_ran = false;
} order;

hrtimer_restart order_hrtimer(hrtimer *)
{
    order.hrtimer_ran = true;
    order.charged_at_hrtimer = cpustat_total();
    // Softirqs run only at the interrupt's exit, so a raised bit is still pending here and tells
    // whether the wheel's step has already come.
    order.timer_softirq_at_hrtimer = local_softirq_pending() & (1u << TIMER_SOFTIRQ);
    return HRTIMER_NORESTART;
}

void order_irq_work(irq_work *)
{
    order.irq_work_ran = true;
    order.timer_softirq_at_irq_work = local_softirq_pending() & (1u << TIMER_SOFTIRQ);
}

void wheel_fn(timer_list *) {}

TEST_F(tick_fixture, update_process_times_runs_its_steps_in_order_and_charges_by_the_pr_bit)
{
    test_dev *a = new_dev("test-a", 100);
    register_dev(a);
    // Restores the defaults and zeroes the two charge values, which have no initializer of their
    // own.
    order = {};
    order.charged_before = cpustat_total();
    hrtimer h;
    hrtimer_setup(&h, order_hrtimer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    // Due after 10 ns, long before the tick a full period later, so the tick finds it expired.
    hrtimer_start(&h, 10, HRTIMER_MODE_REL);
    timer_list w;
    timer_setup(&w, wheel_fn, 0);
    mod_timer(&w, jiffies); // due at the next jiffy
    irq_work iw = IRQ_WORK_INIT_LAZY(order_irq_work);
    // Lazy work waits for the tick, which is what places it among the tick's steps.
    irq_work_queue(&iw);
    advance_ns(TICK_NSEC);
    device_interrupt(&a->dev);
    EXPECT_TRUE(order.hrtimer_ran);
    EXPECT_TRUE(order.irq_work_ran);
    EXPECT_EQ(order.charged_at_hrtimer, order.charged_before + TICK_NSEC) << "the tick was charged first";
    EXPECT_FALSE(order.timer_softirq_at_hrtimer) << "the wheel's softirq comes after the hrtimers";
    EXPECT_TRUE(order.timer_softirq_at_irq_work) << "and before the interrupt work";
    EXPECT_FALSE(timer_pending(&w)) << "the softirq ran the wheel at the interrupt's exit";
    // A tick in user mode charges user time; one in kernel mode (of the idle task, which the
    // test runs as) idle time.
    u64 u0 = current->utime, idle0 = kcpustat_this_cpu().cpustat[CPUTIME_IDLE];
    advance_ns(TICK_NSEC);
    device_interrupt(&a->dev, true);
    // The user tick adds one period to utime and leaves the idle account alone; the kernel tick
    // after it does the reverse.
    EXPECT_EQ(current->utime, u0 + TICK_NSEC);
    EXPECT_EQ(kcpustat_this_cpu().cpustat[CPUTIME_IDLE], idle0);
    advance_ns(TICK_NSEC);
    device_interrupt(&a->dev, false);
    EXPECT_EQ(current->utime, u0 + TICK_NSEC);
    EXPECT_EQ(kcpustat_this_cpu().cpustat[CPUTIME_IDLE], idle0 + TICK_NSEC);
    // Both timers are on this stack frame and must be off their queues before the test returns.
    hrtimer_cancel(&h);
    timer_delete_sync(&w);
}

TEST_F(tick_fixture, unbind_device_refuses_unknown_long_and_irreplaceable_names)
{
    test_dev *a = new_dev("test-a", 100), *b = new_dev("test-b", 300);
    register_dev(a);
    register_dev(b);
    char buf[4096];
    // The return value is the length of the text with its newline: "test-b" and "\n" make 7.
    EXPECT_EQ(current_device_show(buf), 7);
    EXPECT_STREQ(buf, "test-b\n");
    struct {
        const char *text;
        vorel::ssize_t ret;
    } refused[] = {
        {"no-such-device\n", -ENODEV},
        {"0123456789012345678901234567890123456789", -EINVAL},
        {"decrementer", -EBUSY}, // shut down, neither detached nor the tick device
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(unbind_device_store(c.text, strlen(c.text)), c.ret);
        EXPECT_EQ(tick_get_device()->evtdev, &b->dev);
    }
    // The tick device with a detached replacement: a takes over.
    EXPECT_EQ(unbind_device_store("test-b\n", 7), 7);
    EXPECT_EQ(tick_get_device()->evtdev, &a->dev);
    EXPECT_EQ(a->dev.event_handler, tick_handle_periodic);
    EXPECT_EQ(unbind_device_store("test-b", 6), -ENODEV) << "it left the list";
    // No replacement left.
    EXPECT_EQ(unbind_device_store("test-a", 6), -EBUSY);
    EXPECT_EQ(tick_get_device()->evtdev, &a->dev);
    current_device_show(buf);
    EXPECT_STREQ(buf, "test-a\n");
}

TEST_F(tick_fixture, a_thousand_ticks_make_a_second_of_jiffies_and_wall_time)
{
    test_dev *a = new_dev("test-a", 100);
    register_dev(a);
    u64 j0 = get_jiffies_64();
    ktime_t real0 = ktime_get_real();
    for (int i = 0; i < 1000; i++) {
        advance_ns(TICK_NSEC);
        device_interrupt(&a->dev);
    }
    EXPECT_EQ(get_jiffies_64(), j0 + 1000);
    EXPECT_NEAR(double(ktime_get_real() - real0), 1e9, 1e5);
    // The coarse clock moves only when a tick folds the time in, so it may lag by a tick; hence
    // the margin of two periods, against a tenth of one for the exact clock above.
    EXPECT_NEAR(double(ktime_get_coarse_real() - real0), 1e9, 2e6) << "the wall time was folded by the ticks";
}

TEST_F(tick_fixture, suspend_and_resume_of_the_tick_device)
{
    test_dev *a = new_dev("test-a", 100);
    register_dev(a);
    tick_suspend();
    EXPECT_EQ(a->dev.state, CLOCK_EVT_STATE_SHUTDOWN);
    // KTIME_MAX means that no event is pending while suspended.
    EXPECT_EQ(a->dev.next_event, KTIME_MAX);
    tick_resume();
    EXPECT_EQ(a->dev.state, CLOCK_EVT_STATE_ONESHOT);
    EXPECT_EQ(a->dev.event_handler, tick_handle_periodic);
}

TEST_F(tick_fixture, an_all_cpus_mask_warns_and_a_frequency_update_reprograms_the_event)
{
    warn_capture w;
    test_dev *a = new_dev("test-a", 100);
    // Must be set before the registration, which is where the mask is replaced and the warning
    // printed.
    a->dev.cpumask = cpu_all_mask;
    register_dev(a);
    EXPECT_EQ(a->dev.cpumask, cpu_possible_mask);
    auto msgs = test_log::warnings();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0], "test-a cpumask == cpu_all_mask, using cpu_possible_mask instead\n");
    // Twice the rate: twice the ticks per nanosecond, and the pending event programmed again.
    u32 mult = a->dev.mult, shift = a->dev.shift;
    size_t n = a->programmed.size();
    EXPECT_EQ(clockevents_update_freq(&a->dev, 2 * HOSTED_TB_FREQUENCY), 0);
    // Compares mult / 2^shift, the ticks per nanosecond, because a new frequency may come with a
    // different shift and mult alone would then say nothing.
    EXPECT_NEAR(double(a->dev.mult) / double(1ull << a->dev.shift), 2.0 * mult / double(1ull << shift), 1e-6);
    ASSERT_EQ(a->programmed.size(), n + 1);
    // The clock has not moved, so the same time remains until the event and takes twice the ticks.
    // Entry n - 1 is the last programming before the update.
    EXPECT_NEAR(double(a->programmed.back()), 2.0 * a->programmed[n - 1], 4);
}

// ---- /proc/timer_list ----------------------------------------------------------------------

struct timer_list_reader {
    file f{};
    timer_list_reader()
    {
        f.f_mode = FMODE_READ;
        EXPECT_EQ(timer_list_open(&f), 0);
    }
    // Frees the iterator state that timer_list_open attached to the file.
    ~timer_list_reader() { seq_release_private(nullptr, &f); }
    std::string pread(size_t len, loff_t *pos) { return test_seq::pread(&f, len, pos); }
    std::string read_all(size_t chunk, bool advance_between = false)
    {
        std::string all;
        loff_t pos = 0;
        // Bounds the loop, so a read that never reports the end fails the comparison instead of
        // hanging the test.
        for (int guard = 0; guard < 100000; guard++) {
            std::string s = pread(chunk, &pos);
            if (s.empty())
                break;
            all += s;
            // A show function that read the clock again for each piece would now print different
            // times, and the joined text would not match.
            if (advance_between)
                advance_ns(777777);
        }
        return all;
    }
};

// Formats with the kernel's own vsnprintf, since %ps and the form of %p are its extensions and the
// C library would print them differently. Lines are cut at 255 characters.
std::string kfmt(const char *fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vorel::vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    return buf;
}

hrtimer_restart listed_fn(hrtimer *) { return HRTIMER_NORESTART; }

// The text for the current state, built line for line from the format.
std::string expected_text(ktime_t now, hrtimer *queued, int queued_base, test_dev *dev)
{
    std::string t = "Timer List Version: v0.10\nHRTIMER_MAX_CLOCK_BASES: 8\n";
    t += kfmt("now at %Ld nsecs\n\n", (long long)now);
    t += "cpu: 0\n";
    for (int i = 0; i < 8; i++) {
        // Takes the address from the live base, so pointers and offsets match those the kernel
        // prints.
        hrtimer_clock_base *base = &hrtimer_bases.clock_base[i];
        t += kfmt(" clock %d:\n", i);
        t += kfmt("  .base:       %p\n", static_cast<void *>(base));
        t += kfmt("  .index:      %d\n", i);
        t += "  .resolution: 1000000 nsecs\n";
        t += "active timers:\n";
        // A queued_base of -1 matches no index and describes a list with all bases empty.
        if (i == queued_base) {
            // Expiry times are on the base's own clock, so now is moved there by the base's
            // offset. For a timer 5 s ahead with 50000 ns of slack the line ends in [in 5000000000
            // to 5000050000 nsecs].
            ktime_t bnow = now + base->offset;
            t += kfmt(" #0: <%p>, %ps, S:01\n", static_cast<void *>(queued), reinterpret_cast<void *>(listed_fn));
            t += kfmt(" # expires at %Lu-%Lu nsecs [in %Ld to %Ld nsecs]\n", (unsigned long long)queued->softexpires,
                      (unsigned long long)queued->node.expires, (long long)(queued->softexpires - bnow),
                      (long long)(queued->node.expires - bnow));
        }
    }
    t += "\n";
    t += "Tick Device: mode:     0\nPer CPU device: 0\nClock Event Device: test-a\n";
    t += kfmt(" max_delta_ns:   %llu\n", (unsigned long long)dev->dev.max_delta_ns);
    t += kfmt(" min_delta_ns:   %llu\n", (unsigned long long)dev->dev.min_delta_ns);
    t += kfmt(" mult:           %u\n", dev->dev.mult);
    t += kfmt(" shift:          %u\n", dev->dev.shift);
    t += " mode:           3\n";
    t += kfmt(" next_event:     %Ld nsecs\n", (long long)dev->dev.next_event);
    t += kfmt(" set_next_event: %ps\n", reinterpret_cast<void *>(test_set_next_event));
    t += kfmt(" shutdown:       %ps\n", reinterpret_cast<void *>(test_shutdown));
    t += kfmt(" event_handler:  %ps\n", reinterpret_cast<void *>(tick_handle_periodic));
    // The count is fixed text, so this fits only a device whose programming has needed no retry.
    t += "\n retries:        0\n\n";
    return t;
}

TEST_F(tick_fixture, timer_list_shows_the_bases_and_the_tick_device_line_for_line)
{
    test_dev *a = new_dev("test-a", 100);
    register_dev(a);
    hrtimer h;
    hrtimer_setup(&h, listed_fn, CLOCK_REALTIME, HRTIMER_MODE_ABS_SOFT);
    hrtimer_start_range_ns(&h, ktime_get_real() + 5'000'000'000, 50'000, HRTIMER_MODE_ABS_SOFT);
    timer_list_reader r;
    // Equal to the time the reader prints, because the clock stands still until the second reader
    // moves it.
    ktime_t now = ktime_get();
    std::string want = expected_text(now, &h, HRTIMER_BASE_REALTIME_SOFT, a);
    EXPECT_EQ(r.read_all(65536), want);
    // In small pieces with time passing between them: the first read's now holds throughout.
    timer_list_reader r2;
    // The clock advances between the pieces but no interrupt is delivered, so the timer stays
    // queued and next_event stays as it was.
    EXPECT_EQ(r2.read_all(37, true), want);
    hrtimer_cancel(&h);
    // The same text in the kernel log.
    test_log::clear();
    sysrq_timer_list_show();
    std::string logged = test_log::plain();
    // The expected text is built anew: the second reader has moved the clock on, and the cancelled
    // timer is gone from its base.
    EXPECT_EQ(logged, expected_text(ktime_get(), nullptr, -1, a));
}

TEST_F(tick_fixture, timer_list_without_a_tick_device_prints_null)
{
    // No device is registered here, and SetUp has taken the tick device away, so the list has none
    // to show.
    timer_list_reader r;
    std::string text = r.read_all(4096);
    EXPECT_NE(text.find("Tick Device: mode:     0\nPer CPU device: 0\nClock Event Device: <NULL>\n"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 7), "<NULL>\n") << "nothing after the missing device";
    // Every base empty: "active timers:" and nothing else.
    size_t at = 0;
    int bases = 0;
    while ((at = text.find("active timers:\n", at)) != std::string::npos) {
        // Steps over the 15 characters of the heading to the start of the next line, which also
        // keeps find from matching the same heading again.
        at += 15;
        bases++;
        // An empty base is followed directly by the next " clock " line, or by the blank line
        // after the last base; a listed timer would begin with " #0".
        EXPECT_TRUE(text.compare(at, 7, " clock ") == 0 || text.compare(at, 1, "\n") == 0);
    }
    EXPECT_EQ(bases, 8);
}

} // namespace
