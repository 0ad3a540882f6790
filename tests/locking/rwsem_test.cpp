// Read-write semaphores: the count word of the fast paths as a table; the hand-off claimed by a
// writer that waited past its 4 ticks (at once by a real-time one); the reader wake step over
// R1 W R2, at most 256 readers at a time, and after a downgrade; interrupted waits and the
// 252 take-back; the reader-count overflow; a reader that finds the queue empty keeps its bias.
#include <vorel/errno.h>
#include <vorel/jiffies.h>
#include <vorel/rwsem.h>

#include "lock_env.h"

using namespace vorel;
using namespace lock_test;

namespace {

long word(task_struct *t, long flags = 0) { return long(reinterpret_cast<uintptr_t>(t)) | flags; }

struct sem_fixture : rwsem {
    sem_fixture() { init_rwsem(this); }
    int count() const { return atomic_read(&static_cast<const rwsem *>(this)->count); }
    void set_count(int c) { atomic_set(&static_cast<rwsem *>(this)->count, c); }
    long owner_word() const { return atomic_long_read(&owner); }
};

std::vector<task_struct *> queued(const rwsem &s) { return queued_tasks(s.first_waiter); }

} // namespace

TEST_F(lock_env, the_fast_paths_count_readers_in_units_of_256_and_fail_on_the_flags)
{
    enum op { read_try, write_try, read, write, read_up, write_up, downgrade };
    struct {
        const char *what;
        op o;
        u32 before;
        int ret;
        u32 after;
    } cases[] = {
        {"first reader", read_try, 0, 1, 0x100},
        {"second reader", read_try, 0x100, 1, 0x200},
        {"bits 3-7 do not stop a reader", read_try, 0x1f8, 1, 0x2f8},
        {"a writer holds it", read_try, 0x1, 0, 0x1},
        {"waiters queued", read_try, 0x102, 0, 0x102},
        {"a hand-off is claimed", read_try, 0x104, 0, 0x104},
        {"the reader count overflowed", read_try, 0x80000000, 0, 0x80000000},
        {"reader fast path", read, 0x100, 0, 0x200},
        {"writer on a free lock", write_try, 0, 1, 0x1},
        {"writer with a reader in", write_try, 0x100, 0, 0x100},
        {"writer with waiters queued", write_try, 0x2, 0, 0x2},
        {"writer fast path", write, 0, 0, 0x1},
        {"reader leaves", read_up, 0x200, 0, 0x100},
        {"last reader leaves", read_up, 0x100, 0, 0},
        {"last reader leaves, a waiter's flag without a queue", read_up, 0x106, 0, 0x6},
        {"writer leaves", write_up, 0x1, 0, 0},
        {"writer leaves, flags kept", write_up, 0x7, 0, 0x6},
        {"downgrade: one reader instead of the writer", downgrade, 0x1, 0, 0x100},
        {"downgrade keeps the flags", downgrade, 0x5, 0, 0x104},
    };
    for (auto &c : cases) {
        sem_fixture s;
        s.set_count(int(c.before));
        int ret = 0;
        switch (c.o) {
        case read_try: ret = down_read_trylock(&s); break;
        case write_try: ret = down_write_trylock(&s); break;
        case read: down_read(&s); break;
        case write: down_write(&s); break;
        case read_up: up_read(&s); break;
        case write_up: up_write(&s); break;
        case downgrade: downgrade_write(&s); break;
        }
        EXPECT_EQ(ret, c.ret) << c.what;
        EXPECT_EQ(u32(s.count()), c.after) << c.what;
        bool took = ret == 1 || c.o == read || c.o == write || c.o == downgrade;
        long want_owner = !took ? 0 : (c.o == write || c.o == write_try) ? word(current) : word(current, RWSEM_READER_OWNED);
        EXPECT_EQ(s.owner_word(), want_owner) << c.what;
        EXPECT_EQ(s.first_waiter, nullptr) << c.what;
    }
}

TEST_F(lock_env, a_writer_that_waited_past_its_timeout_claims_the_hand_off_and_gets_the_lock_when_readers_drain)
{
    sem_fixture s;
    worker &w = spawn(), &r = spawn();
    down_read(&s);
    run(w, [&] { down_write(&s); });
    EXPECT_TRUE(w.busy);
    EXPECT_EQ(s.count(), 0x102);

    jiffies = jiffies + 5; // the writer has waited more than 4 ticks
    up_read(&s);  // wakes the writer; before it runs, this task reads again
    EXPECT_EQ(s.count(), 0x2);
    down_read(&s); // the waiter is a writer, which is left to its own wake-up
    EXPECT_EQ(s.count(), 0x102);
    settle(); // the writer finds readers and claims the hand-off
    EXPECT_TRUE(w.busy);
    EXPECT_EQ(s.count(), 0x106);
    EXPECT_TRUE(s.first_waiter->handoff_set);

    EXPECT_EQ(down_read_trylock(&s), 0) << "no reader passes a claimed hand-off";
    run(r, [&] { down_read(&s); });
    EXPECT_TRUE(r.busy) << "new readers queue behind the writer";
    EXPECT_EQ(queued(s), (std::vector<task_struct *>{w.task, r.task}));
    EXPECT_EQ(s.count(), 0x106);

    up_read(&s); // the readers drain: the writer gets the lock
    settle();
    EXPECT_FALSE(w.busy);
    EXPECT_EQ(s.count(), 0x3) << "written, the hand-off done, the reader still queued";
    EXPECT_EQ(s.owner_word(), word(w.task));
    EXPECT_TRUE(r.busy);
    run(w, [&] { up_write(&s); });
    EXPECT_FALSE(r.busy);
    EXPECT_EQ(s.count(), 0x100);
    EXPECT_EQ(s.owner_word(), word(r.task, RWSEM_READER_OWNED));
    run(r, [&] { up_read(&s); });
    EXPECT_EQ(s.count(), 0);
}

TEST_F(lock_env, a_real_time_writer_claims_the_hand_off_at_its_first_failed_attempt)
{
    for (unsigned rt : {0u, 10u}) {
        SCOPED_TRACE(rt ? "real-time writer" : "normal writer");
        sem_fixture s;
        worker &w = spawn(rt);
        down_read(&s);
        run(w, [&] { down_write(&s); });
        EXPECT_TRUE(w.busy);
        EXPECT_EQ(s.count(), rt ? 0x106 : 0x102);
        EXPECT_EQ(s.first_waiter->handoff_set, rt != 0);
        up_read(&s);
        settle();
        EXPECT_EQ(s.count(), 0x1);
        EXPECT_EQ(s.owner_word(), word(w.task));
        run(w, [&] { up_write(&s); });
        EXPECT_EQ(s.count(), 0);
    }
}

TEST_F(lock_env, waking_readers_passes_over_a_queued_writer)
{
    sem_fixture s;
    worker &r1 = spawn(), &w = spawn(), &r2 = spawn();
    down_write(&s);
    run(r1, [&] { down_read(&s); });
    run(w, [&] { down_write(&s); });
    run(r2, [&] { down_read(&s); });
    EXPECT_EQ(queued(s), (std::vector<task_struct *>{r1.task, w.task, r2.task}));
    EXPECT_EQ(s.count(), 0x3) << "the readers took their biases back when they queued";

    up_write(&s);
    EXPECT_EQ(s.count(), 0x202) << "both readers granted";
    EXPECT_EQ(queued(s), std::vector<task_struct *>{w.task}) << "the writer stays first";
    EXPECT_EQ(s.owner_word(), word(r1.task, RWSEM_READER_OWNED));
    settle();
    EXPECT_FALSE(r1.busy);
    EXPECT_FALSE(r2.busy);
    EXPECT_TRUE(w.busy);
    run(r1, [&] { up_read(&s); });
    EXPECT_TRUE(w.busy);
    run(r2, [&] { up_read(&s); });
    EXPECT_FALSE(w.busy);
    EXPECT_EQ(s.count(), 0x1);
    run(w, [&] { up_write(&s); });
    EXPECT_EQ(s.count(), 0);
}

// More readers queue here than the hosted layer has task stacks, so the queue is built by hand
// as the reader slow path leaves it, with two real tasks behind all its records.
TEST_F(lock_env, one_wake_step_grants_at_most_256_readers)
{
    constexpr int N = 258;
    sem_fixture s;
    worker &a = spawn(), &b = spawn();
    std::vector<rwsem_waiter> readers(N);
    down_write(&s);
    for (int i = 0; i < N; i++) {
        rwsem_waiter &r = readers[size_t(i)];
        r.task = i % 2 ? a.task : b.task;
        r.type = RWSEM_WAITING_FOR_READ;
        r.timeout = jiffies + 4;
        r.handoff_set = 0;
        if (i == 0) {
            INIT_LIST_HEAD(&r.list);
            s.first_waiter = &r;
        } else {
            list_add_tail(&r.list, &s.first_waiter->list);
        }
    }
    s.set_count(0x3);
    int usage = atomic_read(&a.task->usage);

    up_write(&s);
    EXPECT_EQ(s.count(), 256 * 0x100 + 0x2);
    for (int i = 0; i < N; i++)
        EXPECT_EQ(readers[size_t(i)].task == nullptr, i < 256) << "reader " << i;
    EXPECT_EQ(queued(s), (std::vector<task_struct *>{b.task, a.task})) << "the last two stay queued";
    EXPECT_EQ(s.first_waiter, &readers[256]);
    EXPECT_EQ(atomic_read(&a.task->usage), usage) << "the references taken for the grants are dropped";
    settle();

    // The last granted reader to leave wakes the rest.
    s.set_count(0x102);
    up_read(&s);
    EXPECT_EQ(readers[256].task, nullptr);
    EXPECT_EQ(readers[257].task, nullptr);
    EXPECT_EQ(s.count(), 0x200);
    EXPECT_EQ(s.first_waiter, nullptr);
    settle();
}

TEST_F(lock_env, downgrading_a_write_lock_lets_the_queued_readers_in)
{
    sem_fixture s;
    worker &r1 = spawn(), &r2 = spawn(), &w = spawn(), &r3 = spawn();
    down_write(&s);
    run(r1, [&] { down_read(&s); });
    run(r2, [&] { down_read(&s); });
    run(w, [&] { down_write(&s); });
    run(r3, [&] { down_read(&s); });
    downgrade_write(&s);
    EXPECT_EQ(s.count(), 0x402) << "this task and three readers; the writer still queued";
    EXPECT_EQ(s.owner_word(), word(current, RWSEM_READER_OWNED));
    EXPECT_EQ(queued(s), std::vector<task_struct *>{w.task});
    settle();
    EXPECT_FALSE(r1.busy);
    EXPECT_FALSE(r2.busy);
    EXPECT_FALSE(r3.busy);
    for (worker *r : {&r1, &r2, &r3})
        run(*r, [&] { up_read(&s); });
    EXPECT_TRUE(w.busy);
    up_read(&s);
    settle();
    EXPECT_FALSE(w.busy);
    EXPECT_EQ(s.count(), 0x1);
    run(w, [&] { up_write(&s); });

    // A writer at the head of the queue keeps the readers behind it waiting.
    down_write(&s);
    run(w, [&] { down_write(&s); });
    run(r1, [&] { down_read(&s); });
    downgrade_write(&s);
    EXPECT_EQ(s.count(), 0x102);
    settle();
    EXPECT_TRUE(r1.busy);
    up_read(&s);
    settle();
    EXPECT_FALSE(w.busy);
    run(w, [&] { up_write(&s); });
    EXPECT_FALSE(r1.busy);
    run(r1, [&] { up_read(&s); });
    EXPECT_EQ(s.count(), 0);
}

TEST_F(lock_env, a_signal_ends_interruptible_and_killable_waits_and_the_waiter_leaves)
{
    struct {
        const char *what;
        int (*op)(rwsem *);
        int sig;
        bool ends;
    } cases[] = {
        {"down_read_interruptible, a signal", down_read_interruptible, sig_usr1, true},
        {"down_read_killable, a signal", down_read_killable, sig_usr1, false},
        {"down_read_killable, SIGKILL", down_read_killable, sig_kill, true},
        {"down_write_killable, a signal", down_write_killable, sig_usr1, false},
        {"down_write_killable, SIGKILL", down_write_killable, sig_kill, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        sem_fixture s;
        worker &x = spawn();
        down_write(&s);
        run(x, [&] { x.ret = c.op(&s); });
        EXPECT_TRUE(x.busy);
        EXPECT_EQ(s.count(), 0x3);
        send_signal(x.task, c.sig);
        settle();
        if (c.ends) {
            EXPECT_FALSE(x.busy);
            EXPECT_EQ(x.ret, -EINTR);
            EXPECT_EQ(s.count(), 0x1) << "the last waiter took its flag along";
            EXPECT_EQ(s.first_waiter, nullptr);
            up_write(&s);
        } else {
            EXPECT_TRUE(x.busy);
            up_write(&s);
            settle();
            EXPECT_EQ(x.ret, 0);
            run(x, [&] {
                if (c.op == down_write_killable)
                    up_write(&s);
                else
                    up_read(&s);
            });
        }
        EXPECT_EQ(s.count(), 0);
    }

    // A writer that claimed the hand-off takes the claim along when it is the last to leave.
    sem_fixture s;
    worker &w = spawn(10);
    down_read(&s);
    run(w, [&] { w.ret = down_write_killable(&s); });
    EXPECT_EQ(s.count(), 0x106);
    send_signal(w.task, sig_kill);
    settle();
    EXPECT_EQ(w.ret, -EINTR);
    EXPECT_EQ(s.count(), 0x100);
    up_read(&s);
}

TEST_F(lock_env, an_interrupted_first_waiter_passes_the_wake_up_on_and_a_late_reader_keeps_a_hand_off_claim)
{
    for (bool late : {false, true}) {
        SCOPED_TRACE(late ? "the next reader waited past its timeout" : "the next reader has just queued");
        sem_fixture s;
        worker &k = spawn(), &r = spawn();
        down_write(&s);
        run(k, [&] { k.ret = down_read_killable(&s); });
        run(r, [&] { down_read(&s); });
        if (late)
            jiffies = jiffies + 5;
        send_signal(k.task, sig_kill);
        settle();
        EXPECT_EQ(k.ret, -EINTR);
        EXPECT_EQ(queued(s), std::vector<task_struct *>{r.task});
        // The reader, now first, was considered: the writer still holds the lock, so the
        // provisional bias is taken back, all of it or all but the 4 of a hand-off claim.
        EXPECT_EQ(s.count(), late ? 0x7 : 0x3);
        EXPECT_EQ(s.first_waiter->handoff_set, late);
        EXPECT_TRUE(r.busy);
        up_write(&s);
        settle();
        EXPECT_FALSE(r.busy);
        EXPECT_EQ(s.count(), 0x100) << "granted, the queue's flags gone";
        run(r, [&] { up_read(&s); });
        EXPECT_EQ(s.count(), 0);
    }
}

TEST_F(lock_env, a_reader_count_overflow_warns_once_and_readers_queue)
{
    warn_capture wc;
    sem_fixture s;
    worker &r1 = spawn(), &r2 = spawn(), &r3 = spawn();
    down_read(&s);
    s.set_count(0x7fffff00); // as many readers as the count holds
    run(r1, [&] { down_read(&s); });
    EXPECT_EQ(wc.traps, 1);
    EXPECT_EQ(s.owner_word(), word(r1.task, RWSEM_READER_OWNED | RWSEM_NONSPINNABLE));
    EXPECT_EQ(s.count(), int(0x80000000u)) << "no writer or hand-off: it read anyway";

    // Held by a writer, overflowing readers queue, and none is woken while the count is over.
    s.set_count(0x7fffff01);
    atomic_long_set(&s.owner, word(current));
    run(r2, [&] { down_read(&s); });
    run(r3, [&] { down_read(&s); });
    EXPECT_EQ(wc.traps, 1) << "warned once";
    EXPECT_EQ(queued(s), (std::vector<task_struct *>{r2.task, r3.task}));
    EXPECT_EQ(s.count(), 0x7fffff03);
    s.set_count(int(0x80000003u));
    up_write(&s);
    EXPECT_EQ(s.count(), int(0x80000002u));
    EXPECT_EQ(queued(s).size(), 2u) << "no reader woken while the count is over";

    // Back in range with one reader in: its leaving grants both.
    s.set_count(0x102);
    up_read(&s);
    EXPECT_EQ(s.count(), 0x200);
    settle();
    EXPECT_FALSE(r2.busy);
    EXPECT_FALSE(r3.busy);
}

TEST_F(lock_env, a_reader_whose_slow_path_finds_no_queue_and_no_writer_keeps_its_bias)
{
    sem_fixture s;
    worker &r = spawn();
    down_read(&s);
    s.set_count(0x102); // the waiters' flag of a queue that has just emptied
    ASSERT_EQ(s.first_waiter, nullptr);
    run(r, [&] { down_read(&s); });
    EXPECT_FALSE(r.busy) << "it holds the lock";
    EXPECT_EQ(s.count(), 0x202);
    EXPECT_EQ(s.owner_word(), word(r.task, RWSEM_READER_OWNED));
    run(r, [&] { up_read(&s); });
    up_read(&s);
    EXPECT_EQ(s.count(), 0x2);
}
