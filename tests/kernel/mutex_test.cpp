// Mutexes on their uncontended paths: the owner word, the trylock step's cases, the
// decrement-and-lock helpers, and the fatal report of a lock that would have to wait.
#include <vorel/atomic.h>
#include <vorel/mutex.h>
#include <vorel/refcount.h>
#include <vorel/sched.h>

using namespace vorel;

namespace {

// The tests compare the mutex's whole owner word, which combines a task address with flag bits in
// its low end. word() builds such values, both to forge a starting state with atomic_long_set()
// and to state the expected result. Forged words stand in for contention, so everything runs on
// one thread and no lock call has to sleep.
long word(task_struct *t, unsigned long flags = 0) { return long(reinterpret_cast<uintptr_t>(t) | flags); }

// Another task's address, as the owner word would hold it.
alignas(8) char other_task[8];
// The alignment of 8 keeps the low three address bits clear for the flags. Only the address is
// meaningful; there is no task behind it to read.
task_struct *other() { return reinterpret_cast<task_struct *>(other_task); }

} // namespace

TEST(mutex, lock_and_unlock_set_and_clear_the_owner)
{
    DEFINE_MUTEX(m);
    EXPECT_FALSE(mutex_is_locked(&m));
    mutex_lock(&m);
    EXPECT_TRUE(mutex_is_locked(&m));
    EXPECT_EQ(mutex_get_owner(&m), current);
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

    mutex n;
    // Garbage goes in first, so the zero owner and null waiter below must come from mutex_init()
    // and not from construction.
    atomic_long_set(&n.owner, 0x1234);
    n.first_waiter = reinterpret_cast<mutex_waiter *>(4);
    mutex_init(&n);
    EXPECT_EQ(atomic_long_read(&n.owner), 0);
    EXPECT_EQ(n.first_waiter, nullptr);
}

TEST(mutex, flag_bits_alone_are_unlocked)
{
    DEFINE_MUTEX(m);
    atomic_long_set(&m.owner, long(MUTEX_FLAGS));
    EXPECT_FALSE(mutex_is_locked(&m));
    EXPECT_EQ(mutex_get_owner(&m), nullptr);
}

TEST(mutex, the_trylock_step)
{
    struct {
        const char *what;
        long before;
        int taken;
        // The full word is compared, flags included. In the handover case PICKUP disappears as the
        // caller accepts the lock, while WAITERS stays.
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
    // With PICKUP set the word no longer equals the bare task address, so unlocking has to strip
    // the owner separately and leave the flag.
    atomic_long_set(&m.owner, word(current, MUTEX_FLAG_PICKUP));
    mutex_unlock(&m);
    EXPECT_EQ(atomic_long_read(&m.owner), long(MUTEX_FLAG_PICKUP));
    EXPECT_FALSE(mutex_is_locked(&m));
}

TEST(mutex, dec_and_lock_takes_the_lock_only_for_the_last_count)
{
    DEFINE_MUTEX(m);
    atomic_t cnt = ATOMIC_INIT(5);
    EXPECT_EQ(atomic_dec_and_mutex_lock(&cnt, &m), 0);
    EXPECT_EQ(atomic_read(&cnt), 4);
    EXPECT_FALSE(mutex_is_locked(&m));
    atomic_set(&cnt, 1);
    // The count going from 1 to 0 returns with the mutex held, so the caller has to unlock it. The
    // earlier step from 5 to 4 returns without it.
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

TEST(mutex_death, a_lock_that_would_wait_is_a_fatal_bug)
{
    DEFINE_MUTEX(m);
    mutex_lock(&m);
    // The death statement runs in a child process, so in this process the mutex keeps its owner.
    // The word is then overwritten to cover a lock held by another task.
    EXPECT_DEATH(mutex_lock(&m), "kernel BUG at kernel/locking/mutex.cpp");
    atomic_long_set(&m.owner, word(other()));
    EXPECT_DEATH(mutex_lock_interruptible(&m), "kernel BUG at kernel/locking/mutex.cpp");
}
