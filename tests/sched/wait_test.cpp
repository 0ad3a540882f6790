// Wait queues: the wake-up walk over recording callbacks, the queue order of the insertions,
// the priority-exclusive slot, the sleeping steps with and without signals, the poll-free
// check, and real kernel threads sleeping on a queue and woken from it.
#include "sched_env.h"

#include <asm/delay.h>
#include <vorel/wait.h>

using namespace vorel;
using namespace sched_test;

namespace {

// An entry whose callback records its name and returns a fixed result.
struct probe {
    // Embedded rather than pointed to, so that probe_fn and queue_order can get from the queue's
    // entry back to the probe with container_of.
    wait_queue_entry wq;
    char name;
    int ret;
};

// probe_fn writes through this pointer without a check, so a test must aim it at a live string
// before it wakes a queue of probes. The mode and key below hold what the latest callback was
// given.
std::string *walk_log;
unsigned walk_mode;
void *walk_key;

// Stands in for a real wake function: it wakes no task and leaves the entry queued, so one queue
// can be walked repeatedly. The fixed result steers the walk: positive accepts, 0 declines and a
// negative value stops it.
int probe_fn(wait_queue_entry *e, unsigned mode, int, void *key)
{
    auto *p = container_of(e, probe, wq);
    *walk_log += p->name;
    walk_mode = mode;
    walk_key = key;
    return p->ret;
}

void init_probe(probe *p, char name, int ret, unsigned flags)
{
    init_waitqueue_func_entry(&p->wq, probe_fn);
    // Set after the init call, which fills in the entry's fields, so that these flags are the ones
    // that stay.
    p->wq.flags = flags;
    p->name = name;
    p->ret = ret;
}

// The queue's entries front to back, by name.
std::string queue_order(wait_queue_head *q)
{
    // Valid only for queues made up entirely of probes; for any other entry container_of would
    // yield a bogus address.
    std::string s;
    for (auto *e : list_entries(&q->head, &wait_queue_entry::entry))
        s += container_of(e, probe, wq)->name;
    return s;
}

constexpr unsigned X = WQ_FLAG_EXCLUSIVE;

// A queue of two exclusive recording entries, A then B, whose calls are logged.
struct probe_pair {
    // The queue links and walk_log point into this object, so it has to stay where it was
    // constructed and outlive the wake-ups made on it.
    wait_queue_head q;
    probe a, b;
    std::string log;
    probe_pair()
    {
        // The head must be initialised before the two insertions, which link into it.
        init_waitqueue_head(&q);
        init_probe(&a, 'A', 1, X);
        init_probe(&b, 'B', 1, X);
        __add_wait_queue_entry_tail(&q, &a.wq);
        __add_wait_queue_entry_tail(&q, &b.wq);
        walk_log = &log;
    }
};

// nr is the exclusive count passed to the wake-up, called lists the names in the order their
// callbacks should run, and woken is the expected return value.
struct walk_case {
    const char *queue;
    int nr;
    const char *called;
    // Counts exclusive acceptances, not callbacks: "A-1B-1Cx1Dx1" with nr 1 calls three entries
    // but gives 1.
    int woken;
};

// Entries are given as triples: name, kind ('x' exclusive, '-' not), result ('1', '0', '!'=-1).
const walk_case walk_cases[] = {
    {"Ax1Bx1Cx1", 0, "ABC", 3},                 // nr 0 over three exclusive waiters: all of them
    {"A-1B-1Cx1Dx1", 1, "ABC", 1},              // nr 1: the first exclusive one and the others before it
    {"Ax1B-!Cx1", 0, "AB", 1},                  // a negative result stops the walk
    {"Ax0Bx1Cx1", 1, "AB", 1},                  // a 0 result uses up nothing
    {"Ax0B-1Cx0", 1, "ABC", 0},                 // nobody accepted: the whole queue is walked
    {"Ax1B-1Cx1Dx1", 2, "ABC", 2},
    {"A-1B-1", 1, "AB", 0},                     // non-exclusive entries never count
};

} // namespace

// Take "Ax0Bx1Cx1" with nr 1: A declines and leaves the count at 1, B accepts and brings it to 0,
// and the walk ends before C, so the log is "AB" and the result 1. With nr 0 the count never
// arrives at 0 by counting down, so exclusive entries do not end the walk.
TEST_F(sched_env, the_wake_up_walk_counts_exclusive_acceptances_and_stops_as_told)
{
    for (const walk_case &c : walk_cases) {
        SCOPED_TRACE(c.queue);
        DECLARE_WAIT_QUEUE_HEAD(q);
        probe probes[8];
        // Each entry takes three characters, and the longest string in the table has twelve, so
        // four of the eight probes are the most in use.
        size_t n = strlen(c.queue) / 3;
        for (size_t i = 0; i < n; i++) {
            const char *t = c.queue + 3 * i;
            init_probe(&probes[i], t[0], t[2] == '!' ? -1 : t[2] - '0', t[1] == 'x' ? X : 0);
            // Adding at the tail keeps the string's order as the walk order, and this form leaves
            // the exclusive flag as init_probe set it.
            __add_wait_queue_entry_tail(&q, &probes[i].wq);
        }
        std::string log;
        walk_log = &log;
        EXPECT_EQ(__wake_up(&q, TASK_NORMAL, c.nr, nullptr), c.woken);
        EXPECT_EQ(log, c.called);
        // Names are one character long, so the length of the string is the number of entries.
        EXPECT_EQ(queue_order(&q).size(), n) << "recording callbacks unlink nothing";
    }
}

TEST_F(sched_env, the_wake_forms_pass_their_mode_key_and_count)
{
    probe_pair pp;
    wait_queue_head &q = pp.q;
    std::string &log = pp.log;
    // Never read or written; its address alone serves as a recognisable key.
    int key;
    // The lambdas capture nothing and so convert to plain function pointers, which lets calls with
    // different signatures share one table. The locked forms expect the caller to hold the queue
    // lock, so their lambdas take it for the length of the call.
    struct {
        const char *what;
        void (*wake)(wait_queue_head *q, void *key);
        unsigned mode;
        const char *called;
        bool keyed;
    } forms[] = {
        {"wake_up", [](wait_queue_head *q, void *) { wake_up(q); }, TASK_NORMAL, "A", false},
        {"wake_up_all", [](wait_queue_head *q, void *) { wake_up_all(q); }, TASK_NORMAL, "AB", false},
        {"wake_up_interruptible", [](wait_queue_head *q, void *) { wake_up_interruptible(q); }, TASK_INTERRUPTIBLE, "A", false},
        {"__wake_up_sync_key", [](wait_queue_head *q, void *k) { __wake_up_sync_key(q, TASK_INTERRUPTIBLE, k); }, TASK_INTERRUPTIBLE, "A", true},
        {"__wake_up_on_current_cpu", [](wait_queue_head *q, void *k) { __wake_up_on_current_cpu(q, TASK_NORMAL, k); }, TASK_NORMAL, "A", true},
        {"__wake_up_locked", [](wait_queue_head *q, void *) { spin_lock_irq_guard g(q->lock); __wake_up_locked(q, TASK_NORMAL, 2); }, TASK_NORMAL, "AB", false},
        {"__wake_up_locked_key", [](wait_queue_head *q, void *k) { spin_lock_irq_guard g(q->lock); __wake_up_locked_key(q, TASK_NORMAL, k); }, TASK_NORMAL, "A", true},
        {"__wake_up_locked_sync_key", [](wait_queue_head *q, void *k) { spin_lock_irq_guard g(q->lock); __wake_up_locked_sync_key(q, TASK_NORMAL, k); }, TASK_NORMAL, "A", true},
    };
    for (auto &f : forms) {
        SCOPED_TRACE(f.what);
        // Cleared for each form, so that a call or key recorded for the previous one cannot
        // satisfy the checks. The same two probes serve all forms because their callback leaves
        // them queued.
        log.clear();
        walk_key = nullptr;
        f.wake(&q, &key);
        EXPECT_EQ(log, f.called);
        EXPECT_EQ(walk_mode, f.mode);
        EXPECT_EQ(walk_key, f.keyed ? static_cast<void *>(&key) : nullptr);
    }
    // Nothing is compared here: the calls pass by returning without touching the null queue.
    __wake_up_sync(nullptr, TASK_NORMAL); // a null queue is ignored
    __wake_up_sync_key(nullptr, TASK_NORMAL, &key);
}

// The order grows step by step: "n", "Pn", "Pne", "Pmne", "PQmne", "PQmnef". A shared entry goes
// in behind the priority ones but ahead of older shared ones, a priority entry goes behind earlier
// priority ones, and an exclusive entry goes to the back.
TEST_F(sched_env, insertions_keep_priority_then_newest_shared_then_oldest_exclusive)
{
    DECLARE_WAIT_QUEUE_HEAD(q);
    probe p1, p2, n1, n2, e1, e2;
    init_probe(&p1, 'P', 1, 0);
    init_probe(&p2, 'Q', 1, 0);
    init_probe(&n1, 'n', 1, X); // add_wait_queue clears the exclusive bit
    init_probe(&n2, 'm', 1, 0);
    init_probe(&e1, 'e', 1, 0);
    init_probe(&e2, 'f', 1, 0);
    add_wait_queue(&q, &n1.wq);
    add_wait_queue_priority(&q, &p1.wq);
    add_wait_queue_exclusive(&q, &e1.wq);
    add_wait_queue(&q, &n2.wq);
    add_wait_queue_priority(&q, &p2.wq);
    add_wait_queue_exclusive(&q, &e2.wq);
    EXPECT_EQ(queue_order(&q), "PQmnef");
    EXPECT_EQ(n1.wq.flags, 0u);
    EXPECT_EQ(p1.wq.flags, WQ_FLAG_PRIORITY);
    EXPECT_EQ(e1.wq.flags, X);

    // A wake-up of one: the priority entries and the shared ones, then the first exclusive one.
    std::string log;
    walk_log = &log;
    // Five callbacks run, but the result is 1 because only e is exclusive; it uses up the count,
    // and f is not reached.
    EXPECT_EQ(wake_up(&q), 1);
    EXPECT_EQ(log, "PQmne");

    remove_wait_queue(&q, &n2.wq);
    EXPECT_EQ(queue_order(&q), "PQnef");
    // The poison means a removed entry does not look empty to list_empty and must be initialised
    // before it is tested that way. finish_wait differs: it leaves the entry linked to itself.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(n2.wq.entry.next), 0x100u) << "removed with poisoned links";
    EXPECT_EQ(reinterpret_cast<uintptr_t>(n2.wq.entry.prev), 0x122u);
}

// The slot is judged by the first entry of the queue. With the shared n in front, A is admitted
// and placed ahead of it; B then finds a priority entry in front and is refused.
TEST_F(sched_env, only_one_priority_exclusive_waiter_and_it_ends_a_single_wake_up)
{
    DECLARE_WAIT_QUEUE_HEAD(q);
    probe n, a, b;
    init_probe(&n, 'n', 1, 0);
    init_probe(&a, 'A', 1, 0);
    init_probe(&b, 'B', 1, 0);
    add_wait_queue(&q, &n.wq);
    EXPECT_EQ(add_wait_queue_priority_exclusive(&q, &a.wq), 0) << "the first entry is no priority entry";
    EXPECT_EQ(add_wait_queue_priority_exclusive(&q, &b.wq), -EBUSY);
    EXPECT_TRUE(list_empty(&b.wq.entry)) << "refused and left unqueued";
    // The flags are set before the check, so a refused caller gets its entry back changed.
    EXPECT_EQ(b.wq.flags, WQ_FLAG_EXCLUSIVE | WQ_FLAG_PRIORITY) << "its flags already set";
    EXPECT_EQ(queue_order(&q), "An");

    std::string log;
    walk_log = &log;
    // A is both first and exclusive, so its acceptance uses up the count of 1 before n is reached.
    // wake_up_all has no such count to use up and goes on to n.
    EXPECT_EQ(wake_up(&q), 1);
    EXPECT_EQ(log, "A") << "nobody behind the priority-exclusive entry is woken";
    log.clear();
    wake_up_all(&q);
    EXPECT_EQ(log, "An");

    DECLARE_WAIT_QUEUE_HEAD(empty);
    // The refused entry can be offered again as it is, because it was left linked to itself.
    EXPECT_EQ(add_wait_queue_priority_exclusive(&empty, &b.wq), 0);
}

// The test thread plays the waiter but never calls schedule, so the states it sets on itself have
// no effect beyond the checks until finish_wait restores TASK_RUNNING.
TEST_F(sched_env, prepare_steps_queue_once_and_report_the_first_exclusive_waiter)
{
    DECLARE_WAIT_QUEUE_HEAD(q);
    probe pr;
    init_probe(&pr, 'P', 1, 0);
    add_wait_queue_priority(&q, &pr.wq);
    wait_queue_entry a, b, c;
    init_wait_entry(&a, 0);
    init_wait_entry(&b, 0);
    init_wait_entry(&c, 0);
    EXPECT_EQ(a.private_, current);
    EXPECT_EQ(a.func, autoremove_wake_function);

    DECLARE_WAIT_QUEUE_HEAD(e);
    EXPECT_TRUE(prepare_to_wait_exclusive(&e, &a, TASK_INTERRUPTIBLE)) << "first on an empty queue";
    EXPECT_EQ(current->state, TASK_INTERRUPTIBLE);
    // The result tells whether this call put the entry on an empty queue, not whether the entry is
    // first: a is still at the front here, yet the answer is false. The state is updated all the
    // same.
    EXPECT_FALSE(prepare_to_wait_exclusive(&e, &a, TASK_UNINTERRUPTIBLE)) << "already queued";
    EXPECT_EQ(current->state, TASK_UNINTERRUPTIBLE);
    EXPECT_FALSE(prepare_to_wait_exclusive(&e, &b, TASK_INTERRUPTIBLE)) << "not empty";
    EXPECT_EQ(list_count_nodes(&e.head), 2u);
    finish_wait(&e, &a);
    finish_wait(&e, &b);
    EXPECT_EQ(current->state, TASK_RUNNING);
    EXPECT_TRUE(list_empty(&e.head));
    EXPECT_TRUE(list_empty(&a.entry));

    // Non-exclusive preparation goes behind the priority entry; an exclusive event entry at the back.
    prepare_to_wait(&q, &c, TASK_INTERRUPTIBLE);
    // The exclusive preparation above marked a as exclusive; without this reset it would be queued
    // at the back instead of among the shared entries.
    a.flags = 0;
    EXPECT_EQ(prepare_to_wait_event(&q, &a, TASK_INTERRUPTIBLE), 0);
    b.flags = WQ_FLAG_EXCLUSIVE;
    EXPECT_EQ(prepare_to_wait_event(&q, &b, TASK_INTERRUPTIBLE), 0);
    // Entries are collected by address because a, b and c are not inside probes, which rules out
    // queue_order.
    std::vector<wait_queue_entry *> order;
    for (auto *x : list_entries(&q.head, &wait_queue_entry::entry))
        order.push_back(x);
    // c went in behind the priority entry, a then went in between the two, and the exclusive b was
    // added at the tail.
    EXPECT_EQ(order, (std::vector<wait_queue_entry *>{&pr.wq, &a, &c, &b}));
    finish_wait(&q, &a);
    finish_wait(&q, &b);
    finish_wait(&q, &c);
    remove_wait_queue(&q, &pr.wq);
    EXPECT_TRUE(list_empty(&q.head));
}

TEST_F(sched_env, the_signal_predicates_read_the_thread_flags_and_the_private_set)
{
    // Signal n occupies bit n - 1 of the set, so SIGKILL, number 9, is bit 8.
    constexpr u64 KILL = u64(1) << 8, USR1 = u64(1) << 9;
    // The flags and the set are separate inputs. fatal needs the sigpending flag as well as
    // SIGKILL in the set, while the killable column needs SIGKILL plus either flag; the row with
    // notify and KILL shows the two disagree. With neither flag set, even SIGKILL in the set goes
    // unseen.
    struct {
        bool sigpending, notify;
        u64 set;
        bool task_sigpending, fatal, pending, interruptible, killable, uninterruptible;
    } cases[] = {
        {false, false, 0, false, false, false, false, false, false},
        {true, false, USR1, true, false, true, true, false, false},
        {true, false, KILL, true, true, true, true, true, false},
        {true, false, KILL | USR1, true, true, true, true, true, false},
        {false, true, 0, false, false, true, true, false, false},   // notify-signal: interruptible waits only
        {false, true, KILL, false, false, true, true, true, false}, // SIGKILL counts once a signal is noticed
        {false, false, KILL, false, false, false, false, false, false},
    };
    // Never run as a task; it only carries the flags and the signal set that the predicates read.
    static task_struct t;
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.sigpending << c.notify << " " << c.set);
        // Both inputs are overwritten in full, so nothing carries over from the row before.
        t.thread_info.flags = (c.sigpending ? tif_mask(tif_sigpending) : 0) | (c.notify ? tif_mask(tif_notify_signal) : 0);
        t.pending.signal = c.set;
        EXPECT_EQ(task_sigpending(&t), c.task_sigpending);
        EXPECT_EQ(fatal_signal_pending(&t), c.fatal);
        EXPECT_EQ(signal_pending(&t), c.pending);
        EXPECT_EQ(signal_pending_state(TASK_INTERRUPTIBLE, &t), c.interruptible);
        EXPECT_EQ(signal_pending_state(TASK_KILLABLE, &t), c.killable);
        EXPECT_EQ(signal_pending_state(TASK_UNINTERRUPTIBLE, &t), c.uninterruptible);
        EXPECT_EQ(signal_pending_state(TASK_IDLE, &t), false);
        EXPECT_EQ(signal_pending_state(TASK_RUNNING, &t), false);
    }
}

// Each case prepares twice: first without a signal so that w is really queued, then with one, so
// that the second call has something to unlink.
TEST_F(sched_env, a_pending_signal_ends_preparation_unlinked_with_the_state_unchanged)
{
    struct {
        unsigned state;
        bool sigkill;
        long ret;
    } cases[] = {
        {TASK_INTERRUPTIBLE, false, -ERESTARTSYS},
        {TASK_KILLABLE, false, 0}, // killable: only SIGKILL ends it
        {TASK_KILLABLE, true, -ERESTARTSYS},
        {TASK_UNINTERRUPTIBLE, true, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.state);
        DECLARE_WAIT_QUEUE_HEAD(q);
        wait_queue_entry other, w;
        init_wait_entry(&other, 0);
        init_wait_entry(&w, 0);
        // A neighbour on the queue lets the checks below show that unlinking w joined the links
        // around it correctly.
        add_wait_queue(&q, &other);
        ASSERT_EQ(prepare_to_wait_event(&q, &w, int(c.state)), 0) << "no signal yet";
        // Puts the state at a value the second call would change. Afterwards TASK_RUNNING means it
        // was left alone, and c.state means the preparation went through.
        WRITE_ONCE(current->state, TASK_RUNNING);
        make_signal_pending(current, c.sigkill ? TEST_SIGKILL : TEST_SIGUSR1, false);
        EXPECT_EQ(prepare_to_wait_event(&q, &w, int(c.state)), c.ret);
        if (c.ret) {
            EXPECT_EQ(current->state, TASK_RUNNING) << "state unchanged";
            EXPECT_TRUE(list_empty(&w.entry)) << "unlinked and empty";
            EXPECT_EQ(q.head.next, &other.entry) << "the queue is intact";
            EXPECT_EQ(other.entry.next, &q.head);
        } else {
            EXPECT_EQ(current->state, c.state);
        }
        // The signal was raised on the test's own thread, so it would otherwise still be pending
        // in the next case, whose first preparation expects none.
        clear_signals(current);
        // Also fine after the signal case, where w is already off the queue. It has to come before
        // q and w go out of scope, because in the other cases w is still linked.
        finish_wait(&q, &w);
        remove_wait_queue(&q, &other);
    }
    // NOTIFY_SIGNAL counts as a signal for interruptible waits.
    DECLARE_WAIT_QUEUE_HEAD(q);
    wait_queue_entry w;
    init_wait_entry(&w, 0);
    set_thread_flag(tif_notify_signal);
    // Here w was never queued, so the signal path must also cope with an entry that is linked only
    // to itself. Nothing is left to finish afterwards.
    EXPECT_EQ(prepare_to_wait_event(&q, &w, TASK_INTERRUPTIBLE), -ERESTARTSYS);
    clear_thread_flag(tif_notify_signal);
    EXPECT_EQ(current->state, TASK_RUNNING);
}

TEST_F(sched_env, pollfree_wakes_with_its_key_and_warns_once_about_entries_left)
{
    // Set up before the wake-up so that the warning is counted here.
    warn_capture w;
    probe_pair pp;
    wait_queue_head &q = pp.q;
    std::string &log = pp.log;
    __wake_up_pollfree(&q);
    EXPECT_EQ(log, "AB") << "everyone, exclusive or not";
    EXPECT_EQ(walk_mode, TASK_NORMAL);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(walk_key), 0x4010u);
    EXPECT_EQ(warn_capture::traps, 1) << "the probes stayed queued";
    // The probes are still queued, so the condition for the warning holds again; the count stays
    // at 1 because it has already fired.
    __wake_up_pollfree(&q);
    EXPECT_EQ(warn_capture::traps, 1) << "once only";
}

// ---- real sleepers --------------------------------------------------------------------------

namespace {

// ret stays 1 until the loop ends, and wakeups counts returns from schedule(), which shows a task
// that woke and went back to sleep.
struct sleeper {
    wait_queue_head *q;
    bool flag = false;
    unsigned state = TASK_INTERRUPTIBLE;
    bool exclusive = false;
    long ret = 1;
    int wakeups = 0;
};

// The caller's loop of the Part: prepare, test, schedule, finish.
int loop_until_flag(void *arg)
{
    auto *s = static_cast<sleeper *>(arg);
    wait_queue_entry w;
    init_wait_entry(&w, s->exclusive ? int(WQ_FLAG_EXCLUSIVE) : 0);
    for (;;) {
        // The result is kept, not acted on at once: the flag is tested first, so a waiter whose
        // condition holds reports 0 even with a signal pending.
        long r = prepare_to_wait_event(s->q, &w, int(s->state));
        if (READ_ONCE(s->flag))
            break;
        // On an error the preparation has already unlinked the entry and left the state alone, so
        // finish_wait is skipped.
        if (r) {
            s->ret = r;
            goto out;
        }
        schedule();
        s->wakeups++;
    }
    finish_wait(s->q, &w);
    s->ret = 0;
out:
    park_for_good();
}

} // namespace

// The threads first run in the order they were made, which leaves a in front as the shared entry,
// then b, then c. The wake-up of one therefore reaches a and b; its result is 1 because a shared
// waiter is not counted.
TEST_F(sched_env, sleepers_wake_on_their_condition_and_exclusive_ones_one_at_a_time)
{
    DECLARE_WAIT_QUEUE_HEAD(q);
    sleeper a, b, c;
    a.q = b.q = c.q = &q;
    b.exclusive = c.exclusive = true;
    task_struct *ta = make_task(loop_until_flag, &a);
    task_struct *tb = make_task(loop_until_flag, &b);
    task_struct *tc = make_task(loop_until_flag, &c);
    schedule_preempt_disabled();
    EXPECT_EQ(ta->state, TASK_INTERRUPTIBLE);
    EXPECT_EQ(list_count_nodes(&q.head), 3u);

    // The flag is still clear: a woken task prepares again and sleeps on.
    EXPECT_EQ(wake_up(&q), 1);
    EXPECT_EQ(list_count_nodes(&q.head), 1u) << "autoremove took the two woken entries off";
    schedule_preempt_disabled();
    EXPECT_EQ(a.wakeups, 1);
    EXPECT_EQ(b.wakeups, 1);
    EXPECT_EQ(c.wakeups, 0) << "only the first exclusive waiter";
    // a and b have queued themselves again, b now at the back behind c.
    EXPECT_EQ(list_count_nodes(&q.head), 3u);

    a.flag = b.flag = c.flag = true;
    // All three tasks wake, but the result counts just the two exclusive ones.
    EXPECT_EQ(wake_up_all(&q), 2);
    schedule_preempt_disabled();
    EXPECT_EQ(a.ret, 0);
    EXPECT_EQ(b.ret, 0);
    EXPECT_EQ(c.ret, 0);
    EXPECT_TRUE(list_empty(&q.head));
    EXPECT_EQ(tc->state, TASK_DEAD) << "ended";
    (void)tb;
}

// The three sleepers run the same loop and differ only in their sleep state, which decides whether
// a signal may end the preparation.
TEST_F(sched_env, a_signal_ends_interruptible_sleeps_and_only_sigkill_killable_ones)
{
    DECLARE_WAIT_QUEUE_HEAD(q);
    sleeper i, k, u;
    i.q = k.q = u.q = &q;
    k.state = TASK_KILLABLE;
    u.state = TASK_UNINTERRUPTIBLE;
    task_struct *ti = make_task(loop_until_flag, &i);
    task_struct *tk = make_task(loop_until_flag, &k);
    task_struct *tu = make_task(loop_until_flag, &u);
    schedule_preempt_disabled();

    // SIGUSR1 to all three.
    for (task_struct *t : {ti, tk, tu})
        make_signal_pending(t, TEST_SIGUSR1, true);
    schedule_preempt_disabled();
    EXPECT_EQ(i.ret, -ERESTARTSYS);
    EXPECT_EQ(ti->state, TASK_DEAD) << "ended";
    EXPECT_EQ(k.ret, 1) << "still asleep";
    EXPECT_EQ(tk->state, TASK_KILLABLE);
    EXPECT_EQ(tu->state, TASK_UNINTERRUPTIBLE) << "not even woken";
    EXPECT_EQ(list_count_nodes(&q.head), 2u) << "the ended sleeper left; the others stay queued";

    make_signal_pending(tk, TEST_SIGKILL, true);
    schedule_preempt_disabled();
    EXPECT_EQ(k.ret, -ERESTARTSYS);
    EXPECT_EQ(list_count_nodes(&q.head), 1u);

    // SIGUSR1 is still pending for u at this point, and its result is 0 all the same.
    u.flag = true;
    wake_up(&q);
    schedule_preempt_disabled();
    EXPECT_EQ(u.ret, 0) << "the uninterruptible sleeper ends only on its condition";
    EXPECT_TRUE(list_empty(&q.head));
}

namespace {

// The queue's own lock also covers the waiter's test of flag; irq selects the variant that
// disables interrupts as well.
struct intr_waiter {
    wait_queue_head q;
    bool flag = false;
    bool irq = false;
    int ret = 1;
    s32 count_after = -1; // the preemption count on return, lock still held
};

int wait_intr_fn(void *arg)
{
    auto *w = static_cast<intr_waiter *>(arg);
    DEFINE_WAIT(entry);
    if (w->irq)
        spin_lock_irq(&w->q.lock);
    else
        spin_lock(&w->q.lock);
    int ret = 0;
    // The flag is tested with the lock held. The helper drops the lock to sleep and takes it again
    // before it returns 0 for another round, or returns an error that ends the loop. If the flag
    // is already set, the helper is not called and ret keeps its 0.
    while (!w->flag && !(ret = (w->irq ? do_wait_intr_irq(&w->q, &entry) : do_wait_intr(&w->q, &entry))))
        ;
    // Read before the unlock below: the one spinlock still held accounts for the expected count of
    // 1.
    w->count_after = preempt_count();
    // A wake-up through the queue has already taken the entry off, but a signal need not have. The
    // entry is on this stack, so it must be unlinked, under the lock, before the function is done
    // with it.
    if (!list_empty(&entry.entry))
        list_del_init(&entry.entry);
    if (w->irq)
        spin_unlock_irq(&w->q.lock);
    else
        spin_unlock(&w->q.lock);
    w->ret = ret;
    park_for_good();
}

} // namespace

TEST_F(sched_env, the_locked_sleeps_release_the_lock_around_schedule_and_keep_it_on_a_signal)
{
    for (bool irq : {false, true}) {
        SCOPED_TRACE(irq);
        intr_waiter w;
        init_waitqueue_head(&w.q);
        w.irq = irq;
        task_struct *t = make_task(wait_intr_fn, &w);
        schedule_preempt_disabled();
        EXPECT_EQ(t->state, TASK_INTERRUPTIBLE);
        EXPECT_EQ(list_count_nodes(&w.q.head), 1u);
        w.flag = true;
        // The wake-up takes the queue's lock itself, so it can get through only because the
        // sleeper let go of it around schedule().
        wake_up(&w.q);
        schedule_preempt_disabled();
        EXPECT_EQ(w.ret, 0);
        EXPECT_EQ(w.count_after, 1) << "the lock is held again on return";

        intr_waiter s;
        init_waitqueue_head(&s.q);
        s.irq = irq;
        task_struct *u = make_task(wait_intr_fn, &s);
        schedule_preempt_disabled();
        // A signal wakes the task directly, not through the queue, so here the waiter has to clear
        // its own entry away.
        make_signal_pending(u, TEST_SIGUSR1, true);
        schedule_preempt_disabled();
        EXPECT_EQ(s.ret, -ERESTARTSYS);
        EXPECT_EQ(s.count_after, 1) << "returned with the lock still held";
        EXPECT_TRUE(list_empty(&s.q.head));
    }
}

namespace {

// The fields start at values opposite to those expected, so a step that was never reached cannot
// pass for a good result.
struct woken_waiter {
    wait_queue_head q;
    bool park = false;
    long r1 = 0, r2 = 0;
    bool cleared = false, slept2 = true, done = false;
};

int wait_woken_fn(void *arg)
{
    auto *w = static_cast<woken_waiter *>(arg);
    DEFINE_WAIT_FUNC(entry, woken_wake_function);
    // Queued once for both waits: this wake function leaves the entry in place and records the
    // wake-up in its flags instead.
    add_wait_queue(&w->q, &entry);
    // The thread asks itself to park before its first wait. The kthread structure has to be
    // attached first, because to_kthread is used to reach the flag.
    if (w->park) {
        set_kthread_struct(current);
        set_bit(KTHREAD_SHOULD_PARK, &to_kthread(current)->flags);
    }
    // Sleeps until a wake-up (or not at all when asked to park).
    w->r1 = wait_woken(&entry, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
    w->cleared = !(entry.flags & WQ_FLAG_WOKEN);
    // A wake-up between the condition test and the sleep: no sleep, the time left unchanged.
    wake_up(&w->q);
    // Sampled after the self-made wake-up and just before the wait, so an unchanged count proves
    // that no voluntary switch happened in between.
    unsigned long switches = current->voluntary_switches;
    w->r2 = wait_woken(&entry, TASK_INTERRUPTIBLE, 5);
    w->slept2 = current->voluntary_switches != switches;
    remove_wait_queue(&w->q, &entry);
    w->done = true;
    park_for_good();
}

} // namespace

TEST_F(sched_env, wait_woken_skips_the_sleep_after_an_early_wake_up_or_a_park_request)
{
    woken_waiter w;
    init_waitqueue_head(&w.q);
    task_struct *t = make_task(wait_woken_fn, &w);
    schedule_preempt_disabled();
    EXPECT_FALSE(w.done);
    EXPECT_EQ(t->state, TASK_INTERRUPTIBLE);
    wake_up(&w.q);
    EXPECT_EQ(list_count_nodes(&w.q.head), 1u) << "woken_wake_function unlinks nothing";
    schedule_preempt_disabled();
    ASSERT_TRUE(w.done);
    EXPECT_EQ(w.r1, MAX_SCHEDULE_TIMEOUT);
    EXPECT_TRUE(w.cleared) << "the woken flag is cleared on the way out";
    EXPECT_EQ(w.r2, 5);
    EXPECT_FALSE(w.slept2);

    // Nobody wakes this queue from outside before done is checked, so the thread can get past its
    // first wait only if the park request stops it from sleeping.
    woken_waiter p;
    init_waitqueue_head(&p.q);
    p.park = true;
    make_task(wait_woken_fn, &p);
    schedule_preempt_disabled();
    EXPECT_TRUE(p.done) << "a kernel thread asked to park never slept";
}

namespace {

// ret starts at 12345 rather than 1, because a timed wait can really return 1.
struct cond_waiter {
    wait_queue_head *q;
    int kind; // 0 wait_event, 1 interruptible, 2 killable, 3 timeout, 4 interruptible_timeout
    bool *cond;
    long timeout = 0;
    long ret = 12345;
};

int wait_event_fn(void *arg)
{
    auto *w = static_cast<cond_waiter *>(arg);
    switch (w->kind) {
    // The plain form yields no value, so ret is set by hand to show that the wait ended.
    case 0: wait_event(*w->q, READ_ONCE(*w->cond)); w->ret = 0; break;
    case 1: w->ret = wait_event_interruptible(*w->q, READ_ONCE(*w->cond)); break;
    case 2: w->ret = wait_event_killable(*w->q, READ_ONCE(*w->cond)); break;
    case 3: w->ret = wait_event_timeout(*w->q, READ_ONCE(*w->cond), w->timeout); break;
    default: w->ret = wait_event_interruptible_timeout(*w->q, READ_ONCE(*w->cond), w->timeout); break;
    }
    park_for_good();
}

} // namespace

TEST_F(sched_env, the_wait_event_loops_end_on_their_condition_a_signal_or_the_time)
{
    DECLARE_WAIT_QUEUE_HEAD(q);
    bool cond = false;
    cond_waiter plain{&q, 0, &cond}, intr{&q, 1, &cond}, kill{&q, 2, &cond}, timed{&q, 3, &cond, 50};
    task_struct *tp = make_task(wait_event_fn, &plain);
    task_struct *ti = make_task(wait_event_fn, &intr);
    task_struct *tk = make_task(wait_event_fn, &kill);
    make_task(wait_event_fn, &timed);
    schedule_preempt_disabled();
    // The timed waiter sleeps on its timer while the time passes.
    for (int i = 0; i < 200 && timed.ret == 12345; i++) {
        udelay(1000);
        schedule_preempt_disabled();
    }
    EXPECT_EQ(list_count_nodes(&q.head), 3u) << "the timed waiter gave up when its time was up";
    EXPECT_EQ(timed.ret, 0) << "the condition never held: time-out";

    // SIGUSR1: only the interruptible waiter gives up.
    for (task_struct *t : {tp, ti, tk})
        make_signal_pending(t, TEST_SIGUSR1, true);
    schedule_preempt_disabled();
    EXPECT_EQ(intr.ret, -ERESTARTSYS);
    EXPECT_EQ(kill.ret, 12345);
    EXPECT_EQ(plain.ret, 12345);
    EXPECT_EQ(list_count_nodes(&q.head), 2u);

    // plain and kill still have SIGUSR1 pending, yet both end with 0 once the condition holds.
    cond = true;
    wake_up_all(&q);
    schedule_preempt_disabled();
    EXPECT_EQ(plain.ret, 0);
    EXPECT_EQ(kill.ret, 0);
    EXPECT_TRUE(list_empty(&q.head));

    // A condition that already holds: 0 for the untimed forms, the whole time (at least 1) for
    // the timed ones; a time of 0 still reports 1.
    cond_waiter now_i{&q, 1, &cond}, now_t{&q, 4, &cond, 7}, now_z{&q, 3, &cond, 0};
    make_task(wait_event_fn, &now_i);
    make_task(wait_event_fn, &now_t);
    make_task(wait_event_fn, &now_z);
    schedule_preempt_disabled();
    EXPECT_EQ(now_i.ret, 0);
    EXPECT_EQ(now_t.ret, 7);
    // Reporting 1 keeps a condition that was met apart from a time-out, which gives 0.
    EXPECT_EQ(now_z.ret, 1);
}

// The callback is called directly, since that allows arbitrary wake flags to be passed. It wakes
// the task without unlinking the entry, so e stays valid from case to case.
TEST_F(sched_env, the_default_wake_callback_warns_once_about_other_wake_flags_and_still_wakes)
{
    DECLARE_WAIT_QUEUE_HEAD(q);
    sleeper a;
    a.q = &q;
    task_struct *t = make_task(loop_until_flag, &a);
    schedule_preempt_disabled();
    wait_queue_entry *e = list_first_entry(&q.head, &wait_queue_entry::entry);
    ASSERT_EQ(e->private_, t);
    warn_capture w;
    struct {
        int wake_flags;
        // The count is cumulative over the cases: WF_FORK raises it to 1, and WF_MIGRATED leaves
        // it there.
        int warnings; // once only: the first unexpected flag warns, later ones do not
    } cases[] = {{WF_SYNC | WF_CURRENT_CPU, 0}, {WF_FORK, 1}, {WF_MIGRATED | WF_SYNC, 1}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.wake_flags);
        EXPECT_EQ(default_wake_function(e, TASK_NORMAL, c.wake_flags, nullptr), 1);
        EXPECT_EQ(t->state, TASK_RUNNING);
        EXPECT_EQ(warn_capture::traps, c.warnings);
        schedule_preempt_disabled(); // prepares again and sleeps on
        ASSERT_EQ(t->state, TASK_INTERRUPTIBLE);
    }
    // Lets the sleeper end its loop and leave the queue, which like the sleeper itself lives on
    // this stack.
    a.flag = true;
    wake_up(&q);
    schedule_preempt_disabled();
    EXPECT_EQ(a.ret, 0);
}
