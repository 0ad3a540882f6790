// The tick's work for the running task (its CPU time, the lazy interrupt work, the expired
// timers and the scheduler's tick), and timers in their least form: one unordered list of
// pending timers, looked at on every tick; when one has expired the timer softirq runs every
// expired timer's function, with interrupts off for interrupt-safe timers.  One CPU: a
// callback runs in softirq context, which no task interrupts, so deleting never has to wait.
#include <vorel/interrupt.h>
#include <vorel/irq_work.h>
#include <vorel/irqflags.h>
#include <vorel/jiffies.h>
#include <vorel/kernel_stat.h>
#include <vorel/preempt.h>
#include <vorel/sched.h>
#include <vorel/timer.h>

namespace vorel {

static constinit hlist_head timer_pending_list = {nullptr};

void timer_init_key(timer_list *timer, void (*func)(timer_list *), unsigned int flags, const char *, void *)
{
    INIT_HLIST_NODE(&timer->entry);
    timer->function = func;
    timer->flags = flags;
    timer->expires = 0;
}

static bool timer_detach(timer_list *timer)
{
    if (hlist_unhashed(&timer->entry))
        return false;
    hlist_del_init(&timer->entry);
    return true;
}

int mod_timer(timer_list *timer, unsigned long expires)
{
    irq_save_guard g;
    bool was = timer_detach(timer);
    timer->expires = expires;
    hlist_add_head(&timer->entry, &timer_pending_list);
    return was;
}

void add_timer(timer_list *timer) { mod_timer(timer, timer->expires); }
void add_timer_on(timer_list *timer, int) { add_timer(timer); }
void add_timer_global(timer_list *timer)
{
    timer->flags &= ~TIMER_PINNED;
    add_timer(timer);
}

int timer_delete(timer_list *timer)
{
    irq_save_guard g;
    return timer_detach(timer);
}

int timer_delete_sync(timer_list *timer) { return timer_delete(timer); }

static bool timer_any_expired()
{
    for (auto *t : hlist_entries(&timer_pending_list, &timer_list::entry))
        if (time_after_eq(jiffies, t->expires))
            return true;
    return false;
}

static void run_timer_softirq()
{
    for (;;) {
        local_irq_disable();
        timer_list *due = nullptr;
        for (auto *t : hlist_entries(&timer_pending_list, &timer_list::entry))
            if (time_after_eq(jiffies, t->expires)) {
                due = t;
                break;
            }
        if (!due) {
            local_irq_enable();
            return;
        }
        timer_detach(due);
        if (due->flags & TIMER_IRQSAFE) {
            due->function(due);
            local_irq_enable();
        } else {
            local_irq_enable();
            due->function(due);
        }
    }
}

void timers_init() { open_softirq(TIMER_SOFTIRQ, run_timer_softirq); }

void update_process_times(int user_tick)
{
    account_process_tick(current, user_tick);
    if (in_hardirq())
        irq_work_tick();
    if (timer_any_expired())
        raise_softirq(TIMER_SOFTIRQ);
    sched_tick();
}

} // namespace vorel
