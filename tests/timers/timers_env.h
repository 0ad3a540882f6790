// The hosted kernel for the timer tests: booted, the timekeeper on the time base, the test
// going on as the boot task with interrupts on, so that the decrementer's tick (and the softirqs it raises) runs at each
// millisecond of virtual time the test lets pass.
#pragma once

#include <asm/delay.h>
#include <hosted/clock.h>
#include <tests/shared/kernel_boot.h>
#include <tests/shared/printk_capture.h>
#include <tests/shared/warn_capture.h>
#include <vorel/clocksource.h>
#include <vorel/irqflags.h>
#include <vorel/jiffies.h>
#include <vorel/preempt.h>
#include <vorel/sched.h>

namespace timers_env {

struct booted : testing::Test {
    void SetUp() override
    {
        test_kernel::boot();
        // The timekeeper on "timebase", so that the clocks follow the virtual time exactly.
        vorel::init_jiffies_clocksource();
        vorel::clocksource_done_booting();
        vorel::preempt_count_set(1); // the boot task's standing count after start-up
        vorel::local_irq_enable();
        test_log::clear();
    }
};

// Lets n milliseconds of virtual time pass, one tick at a time.
inline void ticks(unsigned n)
{
    for (unsigned i = 0; i < n; i++)
        vorel::udelay(1000);
}

// Lets time pass until jiffies reaches j.
inline void until_jiffies(unsigned long j)
{
    while (vorel::time_before(vorel::jiffies, j))
        vorel::udelay(1000);
}

} // namespace timers_env
