// The schedule loop, the switch and wake-ups with real kernel threads on the booted
// scheduler: blocking and preemption, the finishing step's checks, preempt notifiers, wake
// queues, the fork hooks, interrupt-time preemption and the boot parameters; the plug flushed
// before a sleep, rescheduling under a read-write lock and the wake list.
#include "sched_env.h"
#include "shared/irq_source.h"

#include <vorel/blkdev.h>
#include <vorel/interrupt.h>
#include <vorel/panic.h>
#include <vorel/slab.h>
#include <vorel/smpboot.h>

using namespace vorel;
using namespace sched_test;

namespace {

struct ping {
    task_struct *peer = nullptr;
    int id = 0;
    int turns = 0;
    int limit = 0;
    std::vector<int> *log = nullptr;
    u32 canary[64];
};

int ping_pong(void *arg)
{
    auto *p = static_cast<ping *>(arg);
    u32 local[32]; // lives across every switch
    for (u32 i = 0; i < 32; i++)
        local[i] = u32(p->id) * 1000 + i;
    for (;;) {
        p->log->push_back(p->id);
        for (u32 i = 0; i < 32; i++)
            EXPECT_EQ(local[i], u32(p->id) * 1000 + i) << "the stack survived the switch";
        if (++p->turns >= p->limit) {
            // Done: hand the last turn over and park, which wake_up_process never ends.
            WRITE_ONCE(current->state, TASK_PARKED);
            wake_up_process(p->peer);
            schedule();
        }
        WRITE_ONCE(current->state, TASK_INTERRUPTIBLE);
        wake_up_process(p->peer);
        schedule();
    }
}

} // namespace

TEST_F(sched_env, two_kernel_threads_ping_pong_through_wake_up_and_schedule)
{
    std::vector<int> log;
    ping a, b;
    a.id = 1, b.id = 2;
    a.limit = b.limit = 20;
    a.log = b.log = &log;
    task_struct *ta = make_task(ping_pong, &a, 0, false);
    task_struct *tb = make_task(ping_pong, &b, 0, false);
    a.peer = tb;
    b.peer = ta;
    wake_up_new_task(ta);
    wake_up_new_task(tb);
    u64 switches = nr_context_switches();
    schedule_preempt_disabled(); // the idle task gives way; it runs again once both have blocked for good
    ASSERT_EQ(log.size(), 40u);
    for (size_t i = 1; i < log.size(); i++)
        EXPECT_NE(log[i], log[i - 1]) << "turn " << i << " alternates";
    EXPECT_EQ(current, idle_task(0));
    EXPECT_EQ(nr_running(), 0u);
    EXPECT_EQ(nr_context_switches() - switches, 41u) << "in, 39 hand-overs, out";
    EXPECT_EQ(ta->state, TASK_PARKED);
    EXPECT_GE(ta->voluntary_switches + tb->voluntary_switches, 40u);
}

namespace {

struct blocker {
    bool signal = false;
    bool ran_after = false;
    u32 state_after = 0xffff;
};

int block_once(void *arg)
{
    auto *b = static_cast<blocker *>(arg);
    if (b->signal)
        set_thread_flag(tif_sigpending);
    WRITE_ONCE(current->state, TASK_INTERRUPTIBLE);
    schedule();
    b->state_after = current->state;
    b->ran_after = true;
    clear_thread_flag(tif_sigpending);
    WRITE_ONCE(current->state, TASK_UNINTERRUPTIBLE);
    schedule();
    BUG();
}

} // namespace

TEST_F(sched_env, an_interruptible_sleep_with_a_signal_pending_does_not_block)
{
    blocker b;
    b.signal = true;
    task_struct *t = make_task(block_once, &b);
    schedule_preempt_disabled();
    EXPECT_TRUE(b.ran_after) << "schedule returned at once";
    EXPECT_EQ(b.state_after, TASK_RUNNING);
    EXPECT_EQ(t->voluntary_switches, 1u) << "no other task to switch to: only the final block switched";
    EXPECT_EQ(t->on_rq, 0u);
}

TEST_F(sched_env, a_running_task_calling_schedule_is_only_preempted)
{
    static int runs;
    runs = 0;
    task_struct *t = make_task(
        [](void *) -> int {
            for (;;) {
                runs++;
                set_thread_flag(tif_need_resched);
                schedule(); // state 0: stays queued
                if (runs == 3) {
                    WRITE_ONCE(current->state, TASK_UNINTERRUPTIBLE);
                    schedule();
                }
            }
        },
        nullptr);
    schedule_preempt_disabled();
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(t->involuntary_switches, 0u) << "nothing else to run: no switch away";
    EXPECT_EQ(t->on_rq, 0u);
}

TEST_F(sched_env, blocking_and_waking_keep_the_queue_counts)
{
    blocker b;
    task_struct *t = make_task(block_once, &b);
    EXPECT_EQ(nr_running(), 1u);
    EXPECT_EQ(t->on_rq, 1u);
    schedule_preempt_disabled();
    EXPECT_FALSE(b.ran_after);
    EXPECT_EQ(t->state, TASK_INTERRUPTIBLE);
    EXPECT_EQ(t->on_rq, 0u) << "dequeued: a sleeping task with no other entity is eligible";
    EXPECT_EQ(nr_running(), 0u);

    // A mask that does not match changes nothing; one matching only the saved state clears it.
    EXPECT_FALSE(wake_up_state(t, TASK_UNINTERRUPTIBLE));
    EXPECT_EQ(t->on_rq, 0u);
    t->saved_state = TASK_UNINTERRUPTIBLE;
    EXPECT_TRUE(wake_up_state(t, TASK_UNINTERRUPTIBLE));
    EXPECT_EQ(t->saved_state, TASK_RUNNING);
    EXPECT_EQ(t->state, TASK_INTERRUPTIBLE) << "still asleep";

    EXPECT_TRUE(wake_up_process(t));
    EXPECT_EQ(t->state, TASK_RUNNING);
    EXPECT_EQ(nr_running(), 1u);
    EXPECT_TRUE(need_resched()) << "a wake-up while the idle task runs preempts it";
    EXPECT_FALSE(wake_up_process(t)) << "already running";
    EXPECT_EQ(nr_running(), 1u);
    schedule_preempt_disabled();
    EXPECT_TRUE(b.ran_after);
    EXPECT_EQ(nr_running(), 0u);
}

TEST_F(sched_env, a_task_that_set_its_state_but_was_not_dequeued_is_woken_in_place)
{
    blocker b;
    task_struct *t = make_task(block_once, &b, 0, true);
    // Queued (on_rq 1) and asleep by its state, as between setting the state and schedule.
    t->state = TASK_INTERRUPTIBLE;
    EXPECT_TRUE(wake_up_process(t));
    EXPECT_EQ(t->state, TASK_RUNNING);
    EXPECT_EQ(nr_running(), 1u) << "not enqueued a second time";
    EXPECT_EQ(runqueue.cfs.h_nr_queued, 1u);
}

TEST_F(sched_env, schedule_idle_with_nothing_runnable_does_not_switch)
{
    u64 switches = nr_context_switches();
    set_thread_flag(tif_need_resched); // the idle task's standing count of 1 holds
    schedule_idle();
    EXPECT_FALSE(need_resched());
    EXPECT_EQ(nr_context_switches(), switches);
    EXPECT_EQ(runqueue.preempt_class, &idle_sched_class);
}

TEST_F(sched_env, yield_to_needs_a_second_runnable_task_of_the_same_class)
{
    blocker b;
    task_struct *t = make_task(block_once, &b);
    EXPECT_EQ(yield_to(t, false), -ESRCH) << "one runnable task";
    // The idle task is not of the fair class.
    task_struct *u = make_task(block_once, &b);
    EXPECT_EQ(yield_to(u, false), 0);
    (void)t;
}

TEST_F(sched_env, yield_hands_the_processor_to_the_other_runnable_task)
{
    static std::vector<int> order;
    order.clear();
    auto yielder = [](void *arg) -> int {
        int id = int(reinterpret_cast<uintptr_t>(arg));
        for (int i = 0; i < 3; i++) {
            order.push_back(id);
            yield();
        }
        WRITE_ONCE(current->state, TASK_PARKED);
        schedule();
        BUG();
    };
    make_task(yielder, reinterpret_cast<void *>(1));
    make_task(yielder, reinterpret_cast<void *>(2));
    schedule_preempt_disabled();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 1, 2, 1, 2}));
}

TEST_F(sched_env, wake_queues_wake_each_task_once_and_balance_references)
{
    blocker b;
    task_struct *t = make_task(block_once, &b);
    schedule_preempt_disabled();
    ASSERT_EQ(t->on_rq, 0u);
    int refs = atomic_read(&t->usage);
    DEFINE_WAKE_Q(q1);
    DEFINE_WAKE_Q(q2);
    wake_q_add(&q1, t);
    wake_q_add(&q2, t); // already on a queue: nothing
    wake_q_add(&q1, t);
    EXPECT_EQ(atomic_read(&t->usage), refs + 1);
    EXPECT_TRUE(wake_q_empty(&q2));
    wake_up_q(&q2);
    EXPECT_EQ(t->on_rq, 0u);
    wake_up_q(&q1);
    EXPECT_EQ(t->on_rq, 1u);
    EXPECT_EQ(t->state, TASK_RUNNING);
    EXPECT_EQ(atomic_read(&t->usage), refs);
    EXPECT_EQ(t->wake_q.next, nullptr) << "free to be queued again";
    get_task_struct(t);
    wake_q_add_safe(&q2, t); // hands its reference to the queue
    EXPECT_EQ(atomic_read(&t->usage), refs + 1);
    wake_up_q(&q2);
    EXPECT_EQ(atomic_read(&t->usage), refs);
}

TEST_F(sched_env, scheduling_while_atomic_is_reported_tainted_and_repaired)
{
    warn_capture w;
    test_log::expect_report("BUG: scheduling while atomic: swapper/0/0/0x00000002");
    schedule(); // the count is 1: the loop's own level makes it 2
    EXPECT_NE(test_log::text().find("BUG: scheduling while atomic: swapper/0/0/0x00000002\n"), std::string::npos)
        << test_log::text();
    EXPECT_TRUE(test_taint(TAINT_WARN));
    EXPECT_EQ(preempt_count(), 0) << "forced to one level, which schedule then dropped";
}

TEST_F(sched_env, a_corrupted_count_after_a_switch_is_warned_once_and_forced_to_two)
{
    warn_capture w;
    test_log::expect_report("corrupted preempt_count: ");
    static s32 seen;
    static task_struct *self;
    task_struct *t = make_task(
        [](void *) -> int {
            seen = preempt_count();
            for (;;) {
                // Each run starts corrupted: the count it switches back in with is 3.
                WRITE_ONCE(current->state, TASK_INTERRUPTIBLE);
                preempt_count_add(1);
                preempt_count_sub(1);
                schedule();
            }
        },
        nullptr, 0, false);
    self = t;
    t->thread_info.preempt_count = 3;
    wake_up_new_task(t);
    schedule_preempt_disabled();
    EXPECT_EQ(seen, 0) << "forced to 2, then the finishing step's releases";
    auto warnings = test_log::warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "corrupted preempt_count: test-thread/" + std::to_string(t->pid) + "/0x3\n");
}

namespace {

std::vector<std::string> notes;

void note_in(preempt_notifier *, int cpu) { notes.push_back("in" + std::to_string(cpu)); }
void note_out(preempt_notifier *, task_struct *next) { notes.push_back(std::string("out:") + next->comm); }
constexpr preempt_ops note_ops = {note_in, note_out};

} // namespace

TEST_F(sched_env, preempt_notifiers_run_around_each_switch_of_their_task)
{
    notes.clear();
    warn_capture w;
    preempt_notifier n;
    preempt_notifier_init(&n, &note_ops);
    preempt_notifier_register(&n);
    EXPECT_EQ(test_log::warnings().size(), 1u) << "registering while the facility is off warns";
    preempt_notifier_unregister(&n);

    preempt_notifier_inc();
    preempt_notifier_register(&n);
    blocker b;
    task_struct *t = make_task(block_once, &b);
    schedule_preempt_disabled(); // out to t, back in when it blocks
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0], std::string("out:") + t->comm);
    EXPECT_EQ(notes[1], "in0");
    preempt_notifier_unregister(&n);
    preempt_notifier_dec();
}

namespace {

task_struct *irq_wakee;
std::vector<std::string> events;

int record_and_sleep(void *)
{
    for (;;) {
        events.push_back("wakee ran");
        sleep_interruptible();
    }
}

// The interrupt's body (in hard-interrupt context); the return to kernel code that follows it
// preempts only when the interrupted context had interrupts enabled, a reschedule is due and
// the count is 0.
void waking_interrupt(pt_regs *)
{
    wake_up_process(irq_wakee);
    hosted_set_external_level(false);
    events.push_back("handler returns");
}

} // namespace

TEST_F(sched_env, an_interrupt_waking_a_task_preempts_only_where_the_exit_rule_allows)
{
    events.clear();
    irq_wakee = make_task(record_and_sleep, nullptr);
    schedule_preempt_disabled(); // it runs and sleeps
    events.clear();
    test_irq::set_external(waking_interrupt);
    preempt_count_set(0);

    // Interrupts on, count 0: the return from the interrupt switches to the wakee.
    hosted_set_external_level(true);
    hosted_irq_point();
    EXPECT_EQ(events, (std::vector<std::string>{"handler returns", "wakee ran"}));

    // Count 1: the switch waits for the enable that brings it to 0.
    events.clear();
    preempt_disable();
    hosted_set_external_level(true);
    hosted_irq_point();
    EXPECT_EQ(events, (std::vector<std::string>{"handler returns"}));
    preempt_enable();
    EXPECT_EQ(events, (std::vector<std::string>{"handler returns", "wakee ran"}));

    // Interrupted with interrupts off (EE clear in the saved state): no switch on return.
    events.clear();
    pt_regs regs{};
    regs.msr = MSR_KERNEL;
    local_irq_disable();
    waking_interrupt(&regs);
    interrupt_exit_kernel_prepare(&regs);
    mtmsr(MSR_KERNEL);
    local_irq_enable();
    EXPECT_EQ(events, (std::vector<std::string>{"handler returns"}));
    preempt_disable();
    preempt_enable();
    EXPECT_EQ(events, (std::vector<std::string>{"handler returns", "wakee ran"}));
}

TEST_F(sched_env, a_spin_unlock_with_interrupts_takes_the_interrupt_before_the_preemption_point)
{
    DEFINE_SPINLOCK(lock);
    events.clear();
    irq_wakee = make_task(record_and_sleep, nullptr);
    schedule_preempt_disabled();
    events.clear();
    test_irq::set_external(waking_interrupt);
    preempt_count_set(0);
    spin_lock_irq(&lock);
    hosted_set_external_level(true);
    spin_unlock_irq(&lock);
    EXPECT_EQ(events, (std::vector<std::string>{"handler returns", "wakee ran"}))
        << "the interrupt came in with the lock's count, the switch at the count's drop";
}

TEST_F(sched_env, preemption_points_fire_only_at_zero_with_need_resched)
{
    u64 before = nr_context_switches();
    preempt_count_set(0);
    preempt_disable();
    preempt_disable();
    set_thread_flag(tif_need_resched);
    preempt_enable();
    EXPECT_TRUE(need_resched()) << "count still 1";
    preempt_enable();
    EXPECT_FALSE(need_resched()) << "the schedule loop ran";
    set_thread_flag(tif_need_resched_lazy);
    preempt_disable();
    preempt_enable();
    EXPECT_TRUE(test_thread_flag(tif_need_resched_lazy)) << "the lazy bit waits for the return to user space";
    clear_thread_flag(tif_need_resched_lazy);
    EXPECT_EQ(nr_context_switches(), before) << "the idle task had nothing to switch to";
}

TEST_F(sched_env, fork_takes_the_normal_priority_and_resets_on_request)
{
    struct fork_case {
        int parent_prio, parent_normal_prio;
        int static_prio;
        bool reset;
        int want_ret, want_prio, want_static;
    };
    const fork_case cases[] = {
        {90, 120, 120, false, 0, 120, 120},   // a boosted parent's child takes normal_prio
        {120, 115, 115, true, 0, 120, 120},   // reset-on-fork: nice -5 becomes 0
        {120, 125, 125, true, 0, 125, 125},   // a positive nice stays
        {120, -1, 120, false, -EAGAIN, -1, 120}, // a deadline priority cannot fork
    };
    task_struct *self = current;
    int saved_prio = self->prio, saved_normal = self->normal_prio;
    for (auto &c : cases) {
        self->prio = c.parent_prio;
        self->normal_prio = c.parent_normal_prio;
        task_struct *p = hosted_alloc_task(PF_KTHREAD);
        p->static_prio = c.static_prio;
        p->policy = SCHED_NORMAL;
        p->sched_reset_on_fork = c.reset;
        p->cpus_mask.bits = 1;
        p->cpus_ptr = &p->cpus_mask;
        p->nr_cpus_allowed = 1;
        set_load_weight(p, false);
        EXPECT_EQ(sched_fork(0, p), c.want_ret) << c.parent_normal_prio;
        EXPECT_EQ(p->prio, c.want_prio);
        EXPECT_EQ(p->static_prio, c.want_static);
        EXPECT_EQ(p->sched_reset_on_fork, 0u);
        if (c.want_ret == 0) {
            EXPECT_EQ(p->state, TASK_NEW);
            EXPECT_EQ(p->thread_info.preempt_count, 2);
            EXPECT_EQ(p->sched_class, &fair_sched_class);
            EXPECT_EQ(p->se.load.weight, u32(sched_prio_to_weight[c.want_static - 100]));
        }
    }
    self->prio = saved_prio;
    self->normal_prio = saved_normal;
}

TEST_F(sched_env, the_tick_never_raises_the_balancing_softirq_without_a_domain)
{
    ASSERT_EQ(runqueue.sd, nullptr);
    EXPECT_EQ(softirq_vec[SCHED_SOFTIRQ].action, &sched_balance_softirq) << "registered at boot";
    for (int i = 0; i < 3000; i++) {
        jiffies = jiffies + 1;
        advance_ns(1000000);
        tick();
    }
    EXPECT_FALSE(local_softirq_pending() & (1u << SCHED_SOFTIRQ));
    EXPECT_EQ(runqueue.idle_balance, 1) << "the CPU was idle at the tick";
}

TEST_F(sched_env, boot_parameters_log_their_texts_and_keep_their_defaults)
{
    const boot_option_entry *rl = find_boot_option("resched_latency_warn_ms=");
    ASSERT_NE(rl, nullptr);
    char bad[] = "12ms";
    EXPECT_EQ(rl->setup_func(bad), 1);
    EXPECT_EQ(test_log::lines().back(), KERN_WARNING "Unable to set resched_latency_warn_ms\n");
    size_t logged = test_log::lines().size();
    char good[] = "250";
    EXPECT_EQ(rl->setup_func(good), 1);
    EXPECT_EQ(test_log::lines().size(), logged) << "a number is taken without a word";

    struct {
        const char *name, *text;
    } const ignored[] = {
        {"sched_thermal_decay_shift=", KERN_WARNING "Ignoring the deprecated sched_thermal_decay_shift= option\n"},
        {"sched_proxy_exec", KERN_WARNING "CONFIG_SCHED_PROXY_EXEC=n, so it cannot be enabled or disabled at boot time\n"},
    };
    for (auto &o : ignored) {
        const boot_option_entry *e = find_boot_option(o.name);
        ASSERT_NE(e, nullptr) << o.name;
        char val[] = "1";
        EXPECT_EQ(e->setup_func(val), 1);
        EXPECT_EQ(test_log::lines().back(), o.text);
    }
}

TEST_F(sched_env, boot_makes_the_boot_task_the_idle_task)
{
    task_struct *idle = idle_task(0);
    EXPECT_EQ(idle, current);
    EXPECT_STREQ(idle->comm, "swapper/0");
    EXPECT_EQ(idle->sched_class, &idle_sched_class);
    EXPECT_EQ(idle->on_rq, 1u);
    EXPECT_EQ(idle->on_cpu, 1u);
    EXPECT_TRUE(idle->flags & PF_KTHREAD);
    EXPECT_TRUE(idle->flags & PF_NO_SETAFFINITY);
    EXPECT_TRUE(kthread_is_per_cpu(idle));
    EXPECT_EQ(idle_thread_get(0), idle);
    EXPECT_EQ(runqueue.cpu_capacity, 1024u);
    // Twice the migration cost, then one switch away from the idle task averaged in: the
    // start-up has run process 1 once, with no virtual time spent idle (an eighth off).
    EXPECT_EQ(runqueue.avg_idle, 1000000u - 1000000u / 8);
    EXPECT_EQ(runqueue.max_idle_balance_cost, 500000u);
    EXPECT_EQ(runqueue.rd, &def_root_domain);
    EXPECT_EQ(runqueue.online, 1u) << "CPU 0 is active";
    EXPECT_EQ(atomic_read(&def_root_domain.refcount), 2);
    EXPECT_EQ(runqueue.cfs.zero_vruntime, u64(0) - (u64(1) << 20));
    EXPECT_TRUE(idle_cpu(0));
    EXPECT_EQ(calc_load_update, jiffies + 5001);
}

namespace {

std::vector<int> plug_log; // the from-schedule argument of each plug callback
void plug_cb(blk_plug_cb *cb, bool from_schedule)
{
    plug_log.push_back(from_schedule);
    kfree(cb);
}
blk_plug plug, inner_plug;
bool plug_done;

int plugging_task(void *)
{
    blk_start_plug(&plug);
    blk_start_plug(&inner_plug); // nested: the outer plug stays
    EXPECT_EQ(current->plug, &plug);
    blk_plug_cb *cb = blk_check_plugged(plug_cb, nullptr, sizeof(blk_plug_cb));
    EXPECT_NE(cb, nullptr);
    EXPECT_EQ(blk_check_plugged(plug_cb, nullptr, sizeof(blk_plug_cb)), cb) << "one record per function and data";
    set_thread_flag(tif_need_resched);
    schedule(); // running: only preempted, the plug is kept
    EXPECT_TRUE(plug_log.empty());
    WRITE_ONCE(current->state, TASK_INTERRUPTIBLE);
    schedule(); // going to sleep: the plug is flushed first
    blk_check_plugged(plug_cb, nullptr, sizeof(blk_plug_cb));
    io_schedule_finish(io_schedule_prepare());
    blk_check_plugged(plug_cb, nullptr, sizeof(blk_plug_cb));
    blk_finish_plug(&inner_plug); // not the installed one: nothing
    EXPECT_EQ(current->plug, &plug);
    blk_finish_plug(&plug);
    EXPECT_EQ(current->plug, nullptr);
    EXPECT_EQ(blk_check_plugged(plug_cb, nullptr, sizeof(blk_plug_cb)), nullptr) << "no plug";
    plug_done = true;
    park_for_good();
}

} // namespace

TEST_F(sched_env, a_task_about_to_sleep_or_wait_for_io_flushes_its_plug)
{
    plug_log.clear();
    plug_done = false;
    task_struct *t = make_task(plugging_task, nullptr);
    schedule_preempt_disabled();
    EXPECT_EQ(plug_log, (std::vector<int>{1})) << "flushed by the sleep";
    wake_up_process(t);
    schedule_preempt_disabled();
    EXPECT_TRUE(plug_done);
    EXPECT_EQ(plug_log, (std::vector<int>{1, 1, 0})) << "then by the I/O wait and at the plug's end";
}

namespace {

std::string resched_log;
rwlock_t resched_lock;
task_struct *resched_peer;

// Calls the read or write form with the lock held at count 1 (a kernel thread's own level).
int cond_resched_with(bool write)
{
    return write ? __cond_resched_rwlock_write(&resched_lock) : __cond_resched_rwlock_read(&resched_lock);
}

int resched_under_lock(void *)
{
    for (bool write : {false, true}) {
        write ? write_lock(&resched_lock) : read_lock(&resched_lock);
        resched_log += char('0' + cond_resched_with(write)); // nothing due: 0
        wake_up_process(resched_peer);
        set_thread_flag(tif_need_resched);
        preempt_disable();
        resched_log += char('0' + cond_resched_with(write)); // a second level: 0
        preempt_enable_no_resched();
        resched_log += char('0' + cond_resched_with(write)); // dropped, the peer ran: 1
        EXPECT_EQ(preempt_count(), 1) << "held again";
        write ? write_unlock(&resched_lock) : read_unlock(&resched_lock);
        resched_log += ';';
    }
    park_for_good();
}

} // namespace

TEST_F(sched_env, cond_resched_under_a_rwlock_drops_it_only_at_the_locks_own_level)
{
    resched_log.clear();
    resched_peer = make_task(
        [](void *) -> int {
            for (;;) {
                resched_log += 'p';
                sleep_interruptible();
            }
        },
        nullptr);
    sched_set_fifo(resched_peer); // it takes the processor whenever it may
    schedule_preempt_disabled(); // the peer runs once and sleeps
    resched_log.clear();
    make_task(resched_under_lock, nullptr);
    schedule_preempt_disabled();
    EXPECT_EQ(resched_log, "00p1;00p1;");
}

TEST_F(sched_env, the_wake_list_activates_its_tasks_and_counts_a_remote_one_as_migrated)
{
    for (bool remote : {false, true}) {
        SCOPED_TRACE(remote);
        blocker b;
        task_struct *t = make_task(block_once, &b);
        schedule_preempt_disabled();
        ASSERT_EQ(t->on_rq, 0u);
        // As a remote waker leaves it: waking, on the list, counted in I/O wait until activated.
        t->state = TASK_WAKING;
        t->in_iowait = 1;
        t->sched_remote_wakeup = remote;
        atomic_set(&runqueue.nr_iowait, 1);
        t->wake_entry.next = nullptr;
        runqueue.wake_list_pending = 1;
        unsigned running = nr_running();
        sched_ttwu_pending(&t->wake_entry);
        EXPECT_EQ(t->on_rq, 1u);
        EXPECT_EQ(t->state, TASK_RUNNING);
        EXPECT_EQ(nr_running(), running + 1);
        EXPECT_EQ(runqueue.wake_list_pending, 0u);
        // A migrated task's I/O wait was already taken off its old queue.
        EXPECT_EQ(atomic_read(&runqueue.nr_iowait), remote ? 1 : 0);
        t->in_iowait = 0;
        t->sched_remote_wakeup = 0;
        atomic_set(&runqueue.nr_iowait, 0);
        schedule_preempt_disabled(); // it blocks for good
    }
}

// The sleep's dequeue flags and load contribution, from every combination of the low sixteen
// state bits (with the high ones clear and set), against their plain definitions.
TEST_F(sched_env, the_sleep_flags_and_load_contribution_follow_the_state_bits)
{
    static task_struct t;
    for (u32 high : {0u, 0x10000u, 0x80000000u, 0xffff0000u}) {
        for (u32 low = 0; low < 0x10000; low++) {
            u32 state = high | low;
            bool load = (state & (TASK_UNINTERRUPTIBLE | TASK_NOLOAD | TASK_FROZEN)) == TASK_UNINTERRUPTIBLE;
            int want = BLOCK_TASK_FLAGS | ((state & TASK_SPECIAL_MASK) ? DEQUEUE_SPECIAL : 0);
            t.sched_contributes_to_load = !load;
            ASSERT_EQ(block_task_flags(&t, state), want) << "state " << state;
            ASSERT_EQ(bool(t.sched_contributes_to_load), load) << "state " << state;
        }
    }
}
