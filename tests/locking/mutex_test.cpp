// Mutexes: the owner word, the trylock step's cases and the decrement-and-lock helpers on the
// uncontended paths; then tasks sleeping on a mutex: a model of ownership under random lock,
// trylock, unlock, signal and wake-up sequences, the hand-off, the ends of interrupted waits,
// blocked_on and its warnings, and the I/O-wait form.
#include <random>

#include <vorel/atomic.h>
#include <vorel/mutex.h>
#include <vorel/refcount.h>
#include <vorel/sched.h>

#include "lock_env.h"

using namespace vorel;
using namespace lock_test;

namespace {

// Builds the owner word a test expects: the task's address with the flag bits or'ed into its low
// bits, which the alignment of a task leaves zero. A null task gives the flags alone, the form of
// an unlocked mutex that still carries flags.
long word(task_struct *t, unsigned long flags = 0) { return long(reinterpret_cast<uintptr_t>(t) | flags); }

// Another task's address, as the owner word would hold it.
alignas(8) char other_task[8];
// Eight-byte alignment keeps the three low bits clear, so flags can be or'ed into this address and
// masked off again. There is no task_struct behind it, only eight bytes, so nothing may read
// through the pointer.
task_struct *other() { return reinterpret_cast<task_struct *>(other_task); }

} // namespace

TEST(mutex, lock_and_unlock_set_and_clear_the_owner)
{
    DEFINE_MUTEX(m);
    EXPECT_FALSE(mutex_is_locked(&m));
    mutex_lock(&m);
    EXPECT_TRUE(mutex_is_locked(&m));
    EXPECT_EQ(mutex_get_owner(&m), current);
    // Comparing the whole word, not just the owner, also shows that an uncontended lock sets no
    // flag bits.
    EXPECT_EQ(atomic_long_read(&m.owner), word(current));
    mutex_unlock(&m);
    EXPECT_EQ(atomic_long_read(&m.owner), 0);
    EXPECT_EQ(mutex_lock_interruptible(&m), 0);
    mutex_unlock(&m);
    EXPECT_EQ(mutex_lock_killable(&m), 0);
    mutex_unlock(&m);
    {
        mutex_guard g(m);
        EXPECT_TRUE(mutex_is_locked(&m));
    }
    EXPECT_FALSE(mutex_is_locked(&m));

    // Both fields get garbage first, so the checks after mutex_init pass only if it overwrites
    // them rather than relying on zeroed memory.
    mutex n;
    atomic_long_set(&n.owner, 0x1234);
    n.first_waiter = reinterpret_cast<mutex_waiter *>(4);
    mutex_init(&n);
    EXPECT_EQ(atomic_long_read(&n.owner), 0);
    EXPECT_EQ(n.first_waiter, nullptr);
}

// The owner word is nonzero here, yet its task part is null. Locked must therefore be judged with
// the flags masked off, not by comparing the word with 0.
TEST(mutex, flag_bits_alone_are_unlocked)
{
    DEFINE_MUTEX(m);
    atomic_long_set(&m.owner, long(MUTEX_FLAGS));
    EXPECT_FALSE(mutex_is_locked(&m));
    EXPECT_EQ(mutex_get_owner(&m), nullptr);
}

// Each row writes a word directly into a fresh mutex, tries once, and compares both the result and
// the word left behind. A failed try must leave the word as it was. A successful one keeps WAITERS
// and HANDOFF but drops PICKUP: current|PICKUP|WAITERS becomes current|WAITERS. The lock is not
// recursive, so a plain word of the caller's own also fails.
TEST(mutex, the_trylock_step)
{
    struct {
        const char *what;
        long before;
        int taken;
        long after;
    } cases[] = {
        {"free", 0, 1, word(current)},
        {"free with flags kept", long(MUTEX_FLAG_HANDOFF), 1, word(current, MUTEX_FLAG_HANDOFF)},
        {"held by the caller", word(current), 0, word(current)},
        {"held by another", word(other(), MUTEX_FLAG_WAITERS), 0, word(other(), MUTEX_FLAG_WAITERS)},
        {"handed to the caller", word(current, MUTEX_FLAG_PICKUP | MUTEX_FLAG_WAITERS), 1,
         word(current, MUTEX_FLAG_WAITERS)},
        {"handed to another", word(other(), MUTEX_FLAG_PICKUP), 0, word(other(), MUTEX_FLAG_PICKUP)},
    };
    for (auto &c : cases) {
        DEFINE_MUTEX(m);
        atomic_long_set(&m.owner, c.before);
        EXPECT_EQ(mutex_trylock(&m), c.taken) << c.what;
        EXPECT_EQ(atomic_long_read(&m.owner), c.after) << c.what;
    }
}

TEST(mutex, unlock_keeps_the_flags_when_the_fast_path_cannot)
{
    DEFINE_MUTEX(m);
    // With PICKUP set the word is not equal to the bare task address, so an exchange expecting
    // exactly that address fails. The unlock then has to remove the task bits and leave the flag,
    // which still reads as unlocked.
    atomic_long_set(&m.owner, word(current, MUTEX_FLAG_PICKUP));
    mutex_unlock(&m);
    EXPECT_EQ(atomic_long_read(&m.owner), long(MUTEX_FLAG_PICKUP));
    EXPECT_FALSE(mutex_is_locked(&m));
}

// A count above 1 is just decremented, 5 to 4, and the mutex stays free. Going from 1 to 0 happens
// with the mutex taken, and the nonzero result tells the caller that it now has to unlock. The
// refcount_t form follows the same contract.
TEST(mutex, dec_and_lock_takes_the_lock_only_for_the_last_count)
{
    DEFINE_MUTEX(m);
    atomic_t cnt = ATOMIC_INIT(5);
    EXPECT_EQ(atomic_dec_and_mutex_lock(&cnt, &m), 0);
    EXPECT_EQ(atomic_read(&cnt), 4);
    EXPECT_FALSE(mutex_is_locked(&m));
    atomic_set(&cnt, 1);
    EXPECT_EQ(atomic_dec_and_mutex_lock(&cnt, &m), 1);
    EXPECT_EQ(atomic_read(&cnt), 0);
    EXPECT_EQ(mutex_get_owner(&m), current);
    mutex_unlock(&m);

    refcount_t r = REFCOUNT_INIT(5);
    EXPECT_FALSE(refcount_dec_and_mutex_lock(&r, &m));
    EXPECT_EQ(refcount_read(&r), 4u);
    EXPECT_FALSE(mutex_is_locked(&m));
    refcount_set(&r, 1);
    EXPECT_TRUE(refcount_dec_and_mutex_lock(&r, &m));
    EXPECT_EQ(refcount_read(&r), 0u);
    EXPECT_EQ(mutex_get_owner(&m), current);
    mutex_unlock(&m);
}


// ---- tasks sleeping on a mutex ----------------------------------------------------------------

namespace {

enum class wait_kind { plain, interruptible, killable };

// The task state in which a waiter of each kind must be found asleep. The checks compare it for
// equality, so a killable sleeper has to show the full TASK_KILLABLE combination.
constexpr u32 state_of(wait_kind k)
{
    return k == wait_kind::plain ? TASK_UNINTERRUPTIBLE : k == wait_kind::interruptible ? TASK_INTERRUPTIBLE : TASK_KILLABLE;
}

const char *name_of(wait_kind k)
{
    return k == wait_kind::plain ? "lock" : k == wait_kind::interruptible ? "lock_interruptible" : "lock_killable";
}

// Gives the three lock calls one result convention so that a worker can store it in ret: 0 with
// the mutex held, or the error of an interrupted wait. The plain form returns nothing itself,
// hence its explicit 0.
int lock_as(mutex *m, wait_kind k)
{
    switch (k) {
    case wait_kind::plain:
        mutex_lock(m);
        return 0;
    case wait_kind::interruptible:
        return mutex_lock_interruptible(m);
    case wait_kind::killable:
        return mutex_lock_killable(m);
    }
    // Differs from both 0 and -EINTR, so a kind not handled above could not pass for a real
    // outcome.
    return 1;
}

// The waiting tasks in queue order.
std::vector<task_struct *> queued(const mutex &m) { return queued_tasks(m.first_waiter); }

// Who holds the mutex, who waits in which order and whether the first waiter asked for a
// hand-off, as they must be whenever every task sleeps.  Workers are numbered from 0.
struct ownership_model {
    // Both are negative so that owner >= 0 is enough to tell that a worker holds the lock and that
    // owner may index the worker arrays.
    static constexpr int none = -1, driver = -2;
    int owner = none;
    std::deque<int> queue;
    bool handoff = false;

    bool waiting(int w) const { return std::find(queue.begin(), queue.end(), w) != queue.end(); }
    // The owner lets go: the first waiter gets the lock, by hand-off or by its wake-up.
    void release()
    {
        // No state with waiters and no owner is modelled, because by the time all tasks sleep the
        // first waiter has the lock. The hand-off request ends with its grant; the next waiter has
        // not asked yet. With queue {2, 0}, the result is owner 2, queue {0}, handoff false.
        owner = queue.empty() ? none : queue.front();
        if (!queue.empty())
            queue.pop_front();
        handoff = false;
    }
    // A waiter gives up without the lock. w must be in the queue, since erasing end() is
    // undefined. The hand-off request belongs to the mutex, not to the waiter, so it survives
    // while others wait and is cleared only with the last one.
    void leave(int w)
    {
        queue.erase(std::find(queue.begin(), queue.end(), w));
        if (queue.empty())
            handoff = false;
    }
};

} // namespace

// Each step applies one operation to the real mutex and the same operation to the model, then
// compares the two once every task sleeps. The fixed seeds give the same choices on each run, so
// the seed and step in a failure's trace lead back to it.
TEST_F(lock_env, mutexes_follow_a_model_of_ownership_under_random_operations)
{
    constexpr int K = 4;
    mutex m;
    mutex_init(&m);
    worker *w[K];
    for (auto &p : w)
        p = &spawn();
    ownership_model md;
    wait_kind kind[K] = {};
    int want_ret[K] = {};
    // Count how often the rarer paths are taken, so that the end of the test can insist that the
    // random choices reached them.
    u64 seen_handoff = 0, seen_signal_end = 0, seen_pickup = 0;

    auto task_of = [&](int who) {
        return who == ownership_model::none ? nullptr : who == ownership_model::driver ? current : w[who]->task;
    };
    // An ASSERT in a lambda leaves only the lambda, so callers must look at HasFatalFailure
    // themselves after each call.
    auto check = [&] {
        // WAITERS must be set exactly when somebody is queued. PICKUP is never expected here: it
        // lasts only until the receiver has run, and by now everything has settled. With the
        // driver as owner, worker 2 queued and a hand-off asked for, the word is
        // current|WAITERS|HANDOFF.
        unsigned long flags = (md.queue.empty() ? 0 : MUTEX_FLAG_WAITERS) | (md.handoff ? MUTEX_FLAG_HANDOFF : 0);
        ASSERT_EQ(atomic_long_read(&m.owner), word(task_of(md.owner), flags));
        std::vector<task_struct *> want;
        for (int i : md.queue)
            want.push_back(w[i]->task);
        ASSERT_EQ(queued(m), want) << "waiters in arrival order";
        for (int i = 0; i < K; i++) {
            task_struct *t = w[i]->task;
            if (md.waiting(i)) {
                ASSERT_TRUE(w[i]->busy);
                ASSERT_EQ(t->state, state_of(kind[i])) << "worker " << i;
                ASSERT_EQ(get_task_blocked_on(t), &m) << "worker " << i;
            } else {
                ASSERT_FALSE(w[i]->busy) << "worker " << i;
                // Reads the raw field, because get_task_blocked_on also returns null for the
                // waking mark and would hide one left behind.
                ASSERT_EQ(t->blocked_on, nullptr) << "worker " << i;
                ASSERT_EQ(w[i]->ret, want_ret[i]) << "worker " << i;
            }
        }
    };
    // The waiter that becomes owner returns from its lock call with 0, so its expected result
    // changes now, not when it began to wait. The worker that unlocked keeps its old result, as
    // the unlock command stores none.
    auto release = [&] {
        md.release();
        if (md.owner >= 0)
            want_ret[md.owner] = 0;
    };

    for (unsigned seed : {1u, 2u, 3u}) {
        std::mt19937 rng(seed);
        for (int step = 0; step < 500; step++) {
            // One list per worker and a last one, at index K, for the driver. Every list gets at
            // least one entry in each state, which the modulo by its size below depends on.
            std::vector<std::vector<std::pair<std::string, std::function<void()>>>> by_actor(K + 1);
            for (int i = 0; i < K; i++) {
                auto &ops = by_actor[i];
                std::string who = "worker " + std::to_string(i) + " ";
                if (md.owner == i) {
                    ops.push_back({who + "unlock", [&, i] {
                                       run(*w[i], [&] { mutex_unlock(&m); });
                                       release();
                                   }});
                } else if (md.waiting(i)) {
                    for (int sig : {sig_usr1, sig_kill})
                        ops.push_back({who + "gets signal " + std::to_string(sig), [&, i, sig] {
                                           send_signal(w[i]->task, sig);
                                           settle();
                                           // Other pairs of kind and signal leave the model alone,
                                           // and check() then proves that the waiter still sleeps
                                           // in its place in the queue.
                                           if (kind[i] == wait_kind::interruptible ||
                                               (kind[i] == wait_kind::killable && sig == sig_kill)) {
                                               // Woken, a first waiter retries (asking for the
                                               // hand-off) before it sees the signal.
                                               if (md.queue.front() == i)
                                                   md.handoff = true;
                                               // Must follow the setting of handoff, so that leave
                                               // can drop the request again with the last waiter.
                                               // If queue {1, 2} loses 1, it becomes {2} with
                                               // handoff still true; if {1} loses 1, it is empty
                                               // and handoff is false.
                                               md.leave(i);
                                               want_ret[i] = -EINTR;
                                               seen_signal_end++;
                                           }
                                       }});
                    ops.push_back({who + "is woken for nothing", [&, i] {
                                       wake_up_process(w[i]->task);
                                       settle();
                                       // Any woken waiter finds the lock still held and goes back
                                       // to sleep, but only the first in the queue asks for a
                                       // hand-off on the way. A wake-up further back changes
                                       // nothing.
                                       if (md.queue.front() == i)
                                           md.handoff = true;
                                   }});
                } else {
                    for (wait_kind k : {wait_kind::plain, wait_kind::interruptible, wait_kind::killable})
                        ops.push_back({who + name_of(k), [&, i, k] {
                                           kind[i] = k;
                                           // i and k are copied because a contended lock call
                                           // outlives this step: the worker stores its result in
                                           // some later step, when this closure's own frame is
                                           // gone. w and m may be references, being locals of the
                                           // test.
                                           run(*w[i], [&, i, k] { w[i]->ret = lock_as(&m, k); });
                                           if (md.owner == ownership_model::none) {
                                               md.owner = i;
                                               want_ret[i] = 0;
                                           } else {
                                               md.queue.push_back(i);
                                           }
                                       }});
                    ops.push_back({who + "trylock", [&, i] {
                                       run(*w[i], [&, i] { w[i]->ret = mutex_trylock(&m); });
                                       // A failed trylock returns 0 and never queues, so the model
                                       // changes only if the mutex was free.
                                       want_ret[i] = md.owner == ownership_model::none;
                                       if (want_ret[i])
                                           md.owner = i;
                                   }});
                }
            }
            auto &ops = by_actor[K];
            if (md.owner == ownership_model::driver) {
                ops.push_back({"driver unlock", [&] {
                                   mutex_unlock(&m);
                                   settle();
                                   release();
                               }});
                if (!md.queue.empty())
                    ops.push_back({"driver unlocks and at once tries again", [&] {
                                       // No settle between the unlock and the trylock: the first
                                       // waiter has been woken but cannot have run, which opens
                                       // the window in which a newcomer competes with it.
                                       mutex_unlock(&m);
                                       int got = mutex_trylock(&m);
                                       // Without a request the driver wins the lock back, and the
                                       // waiter's failed retry sets one. Choosing the operation
                                       // again would then take this first branch: with queue {3,
                                       // 0}, worker 3 becomes owner and {0} remains.
                                       if (md.handoff) {
                                           // Handed to the first waiter, which has not run yet.
                                           EXPECT_EQ(atomic_long_read(&m.owner),
                                                     word(w[md.queue.front()]->task, MUTEX_FLAG_WAITERS | MUTEX_FLAG_PICKUP));
                                           EXPECT_EQ(got, 0);
                                           seen_pickup++;
                                           settle();
                                           release();
                                       } else {
                                           EXPECT_EQ(got, 1) << "the woken waiter competes with newcomers";
                                           settle();
                                           md.handoff = true; // the woken first waiter failed and asked
                                           seen_handoff++;
                                       }
                                   }});
            } else {
                // The driver is the idle task and must not sleep, so trylock is its only way to
                // take the mutex.
                ops.push_back({"driver trylock", [&] {
                                   int want = md.owner == ownership_model::none;
                                   EXPECT_EQ(mutex_trylock(&m), want);
                                   if (want)
                                       md.owner = ownership_model::driver;
                               }});
            }
            // An actor at random (each worker, the driver), then one of its operations.
            auto &choice = by_actor[rng() % by_actor.size()];
            auto &op = choice[rng() % choice.size()];
            SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step) + ": " + op.first);
            op.second();
            check();
            // Once the model and the mutex disagree, later comparisons mean nothing, so the first
            // mismatch ends the test.
            if (HasFatalFailure())
                return;
        }
        // Everything released before the next seed.
        while (md.owner != ownership_model::none) {
            // Each pass makes the next waiter the owner, so the loop ends after one pass more than
            // the queue is long. The mutex and the model carry over to the next seed, and no
            // worker may remain blocked on m when the test returns.
            if (md.owner == ownership_model::driver) {
                mutex_unlock(&m);
                settle();
            } else {
                run(*w[md.owner], [&] { mutex_unlock(&m); });
            }
            release();
            check();
            if (HasFatalFailure())
                return;
        }
        EXPECT_EQ(atomic_long_read(&m.owner), 0);
    }
    // Without these a change in the operations or their odds could leave the contended paths
    // untested while the test still passed.
    EXPECT_GT(seen_handoff, 0u);
    EXPECT_GT(seen_pickup, 0u);
    EXPECT_GT(seen_signal_end, 0u);
}

TEST_F(lock_env, a_first_waiter_that_finds_the_lock_taken_again_gets_it_handed_over)
{
    mutex m;
    mutex_init(&m);
    worker &a = spawn();
    mutex_lock(&m);
    run(a, [&] { mutex_lock(&m); });
    // Going to sleep for the first time sets WAITERS only; the hand-off is asked for after a
    // wake-up that fails to get the lock.
    EXPECT_EQ(atomic_long_read(&m.owner), word(current, MUTEX_FLAG_WAITERS));
    EXPECT_EQ(a.task->blocked_on, &m);

    // Released with a waiter: a's wake-up is pending, and meanwhile this task takes it back.
    mutex_unlock(&m);
    EXPECT_EQ(atomic_long_read(&m.owner), long(MUTEX_FLAG_WAITERS));
    // a has not run since the unlock, so it was the unlocking side that cleared the field.
    EXPECT_EQ(a.task->blocked_on, nullptr) << "being woken";
    EXPECT_EQ(mutex_trylock(&m), 1);
    settle(); // a, the first waiter, fails once more and asks for the lock to be handed over
    EXPECT_TRUE(a.busy);
    EXPECT_EQ(atomic_long_read(&m.owner), word(current, MUTEX_FLAG_WAITERS | MUTEX_FLAG_HANDOFF));

    mutex_unlock(&m);
    // The unlock never lets the word pass as free: current|WAITERS|HANDOFF turns into
    // a|WAITERS|PICKUP, and only a may complete it.
    EXPECT_EQ(atomic_long_read(&m.owner), word(a.task, MUTEX_FLAG_WAITERS | MUTEX_FLAG_PICKUP));
    EXPECT_TRUE(mutex_is_locked(&m));
    EXPECT_EQ(mutex_trylock(&m), 0) << "no other task can take it before the receiver runs";
    EXPECT_EQ(mutex_get_owner(&m), a.task);
    settle();
    EXPECT_FALSE(a.busy);
    EXPECT_EQ(atomic_long_read(&m.owner), word(a.task)) << "picked up; the last waiter left";
    EXPECT_EQ(m.first_waiter, nullptr);
    run(a, [&] { mutex_unlock(&m); });
    EXPECT_EQ(atomic_long_read(&m.owner), 0);
}

// Each of the six pairs runs with x as the sole waiter and with y queued behind it. y waits in the
// plain form, so it shows what x leaves behind without being open to signals itself.
TEST_F(lock_env, signals_end_interruptible_and_killable_waits_as_their_kinds_say)
{
    struct {
        wait_kind kind;
        int sig;
        bool ends;
    } cases[] = {
        {wait_kind::plain, sig_usr1, false},        {wait_kind::plain, sig_kill, false},
        {wait_kind::interruptible, sig_usr1, true}, {wait_kind::interruptible, sig_kill, true},
        {wait_kind::killable, sig_usr1, false},     {wait_kind::killable, sig_kill, true},
    };
    for (auto &c : cases) {
        for (bool alone : {true, false}) {
            SCOPED_TRACE(std::string(name_of(c.kind)) + " signal " + std::to_string(c.sig) + (alone ? " alone" : " first of two"));
            mutex m;
            mutex_init(&m);
            // Two new workers each pass; references to earlier ones stay valid because a deque
            // does not move its elements when it grows at the end. When x is alone, y simply stays
            // idle.
            worker &x = spawn(), &y = spawn();
            mutex_lock(&m);
            run(x, [&] { x.ret = lock_as(&m, c.kind); });
            if (!alone)
                run(y, [&] { y.ret = lock_as(&m, wait_kind::plain); });
            send_signal(x.task, c.sig);
            settle();
            if (c.ends) {
                EXPECT_FALSE(x.busy);
                EXPECT_EQ(x.ret, -EINTR);
                EXPECT_EQ(x.task->blocked_on, nullptr);
                EXPECT_EQ(x.task->state, TASK_UNINTERRUPTIBLE) << "back at its command wait";
                if (alone) {
                    EXPECT_EQ(atomic_long_read(&m.owner), word(current)) << "the last waiter clears the flags";
                    EXPECT_EQ(m.first_waiter, nullptr);
                } else {
                    // Woken as the first waiter, x retried once (asking for the hand-off) before
                    // it saw the signal; the request stays for the next first waiter.
                    EXPECT_EQ(atomic_long_read(&m.owner), word(current, MUTEX_FLAG_WAITERS | MUTEX_FLAG_HANDOFF));
                    EXPECT_EQ(queued(m), std::vector<task_struct *>{y.task});
                }
            } else {
                EXPECT_TRUE(x.busy) << "still asleep";
                EXPECT_EQ(x.task->state, state_of(c.kind));
                EXPECT_EQ(x.task->blocked_on, &m);
                EXPECT_EQ(queued(m).front(), x.task);
            }
            // Goes to x if it is still queued, and otherwise to y if there is one. Where x kept
            // waiting, its own unlock below passes the mutex on to y, so the order of the two
            // blocks matters.
            mutex_unlock(&m);
            settle();
            if (!c.ends) {
                // A signal that does not end the wait must not show up in the result either,
                // although it stays pending until the command finishes.
                EXPECT_EQ(x.ret, 0);
                EXPECT_EQ(mutex_get_owner(&m), x.task);
                run(x, [&] { mutex_unlock(&m); });
            }
            if (!alone) {
                EXPECT_EQ(mutex_get_owner(&m), y.task);
                run(y, [&] { mutex_unlock(&m); });
            }
            EXPECT_EQ(atomic_long_read(&m.owner), 0);
        }
    }
}

TEST_F(lock_env, an_io_wait_on_a_mutex_counts_as_io_wait)
{
    mutex m;
    mutex_init(&m);
    worker &a = spawn();
    mutex_lock(&m);
    run(a, [&] { mutex_lock_io(&m); });
    EXPECT_EQ(a.task->in_iowait, 1u);
    EXPECT_EQ(nr_iowait(), 1u);
    mutex_unlock(&m);
    settle();
    // The accounting covers the sleep, not the time the lock is held: it is back to 0 while a
    // still owns the mutex.
    EXPECT_EQ(a.task->in_iowait, 0u);
    EXPECT_EQ(nr_iowait(), 0u);
    EXPECT_EQ(mutex_get_owner(&m), a.task);
    run(a, [&] { mutex_unlock(&m); });
}

// Each check warns only the first time it fails, so the order of the rows matters: a repeated row
// expects 0 warnings where its first run expected 1. The store happens in both cases.
TEST(mutex, blocked_on_checks_warn_once_each_and_store_anyway)
{
    warn_capture wc;
    DEFINE_MUTEX(a);
    DEFINE_MUTEX(b);
    task_struct *p = current;
    task_struct other_record{};
    struct {
        const char *what;
        void (*op)(task_struct *, mutex *);
        task_struct *task;
        mutex *before, *arg, *after;
        int warnings;
    } steps[] = {
        {"set to no mutex", __set_task_blocked_on, p, nullptr, nullptr, nullptr, 1},
        {"set to no mutex again: warned already", __set_task_blocked_on, p, nullptr, nullptr, nullptr, 0},
        {"set", __set_task_blocked_on, p, nullptr, &a, &a, 0},
        {"set to the same", __set_task_blocked_on, p, &a, &a, &a, 0},
        {"set over another", __set_task_blocked_on, p, &a, &b, &b, 1},
        {"set over the waking mark", __set_task_blocked_on, p, blocked_on_waking(), &a, &a, 0},
        {"set for another task", __set_task_blocked_on, &other_record, nullptr, &a, &a, 1},
        {"clear naming another", __clear_task_blocked_on, p, &b, &a, nullptr, 1},
        {"clear naming another again", __clear_task_blocked_on, p, &b, &a, nullptr, 0},
        {"clear naming none", __clear_task_blocked_on, p, &b, nullptr, nullptr, 0},
        {"clear the waking mark", __clear_task_blocked_on, p, blocked_on_waking(), &a, nullptr, 0},
    };
    for (auto &s : steps) {
        // Written directly, so that setting up a row cannot itself trigger a check.
        s.task->blocked_on = s.before;
        // traps keeps counting across rows, so each row is judged by the difference.
        int before = wc.traps;
        s.op(s.task, s.arg);
        EXPECT_EQ(wc.traps - before, s.warnings) << s.what;
        EXPECT_EQ(s.task->blocked_on, s.after) << s.what;
    }
    p->blocked_on = blocked_on_waking();
    EXPECT_EQ(get_task_blocked_on(p), nullptr) << "the waking mark reads as no mutex";
    p->blocked_on = &a;
    EXPECT_EQ(get_task_blocked_on(p), &a);
    clear_task_blocked_on(p, &a);
    EXPECT_EQ(p->blocked_on, nullptr);
}
