// The console semaphore with two tasks: a second console_lock sleeps until the holder unlocks,
// and a trylock meanwhile fails.
#include <tests/locking/lock_env.h>
#include <vorel/console.h>

using namespace vorel;

namespace {
struct console_sem : lock_test::lock_env {};
} // namespace

TEST_F(console_sem, a_second_console_lock_sleeps_until_the_holder_unlocks)
{
    lock_test::worker &a = spawn(), &b = spawn();
    run(a, [&] { console_lock(); });
    EXPECT_TRUE(is_console_locked());
    run(b, [&] { console_lock(); });
    EXPECT_TRUE(b.busy) << "asleep on the semaphore";
    EXPECT_EQ(b.task->state, TASK_UNINTERRUPTIBLE);
    EXPECT_EQ(console_trylock(), 0);
    run(a, [&] { console_unlock(); });
    EXPECT_FALSE(b.busy);
    EXPECT_TRUE(is_console_locked()) << "now b's";
    EXPECT_EQ(console_trylock(), 0);
    run(b, [&] { console_unlock(); });
    EXPECT_FALSE(is_console_locked());
    EXPECT_EQ(console_trylock(), 1);
    console_unlock();
}
