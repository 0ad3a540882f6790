// Per-CPU reference counts on the hosted kernel with RCU running: release after the grace
// period of a kill, the once-only misuse warnings, dead starts and re-initialisation, the
// synchronous switch, gets and puts from interrupts around a switch, underflow and exit.
#include "rcu_env.h"
#include <tests/shared/warn_capture.h>

#include <asm/delay.h>
#include <vorel/percpu-refcount.h>
#include <vorel/rcutree.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>

using namespace vorel;
using namespace rcu_test;

namespace {

// Shared by the tests here and bumped from the release callback, so a test that checks it must
// zero it first.
constinit int released = 0;
// The grace-period sequence at the moment of release, kept so that a test can compare it with a
// snapshot taken before the kill.
constinit unsigned long released_at_gp = 0;
void count_release(percpu_ref *)
{
    released++;
    released_at_gp = rcu_get_gp_seq();
}

constinit int confirmed = 0;
void count_confirm(percpu_ref *) { confirmed++; }

// The symbol text of a function as %ps prints it (the hosted kernel has no symbol table).
std::string sym(void (*fn)(percpu_ref *))
{
    char b[64];
    vorel::snprintf(b, sizeof(b), "%ps", reinterpret_cast<void *>(fn));
    return b;
}

// The low bits of the pointer word carry the mode flags, so no other field has to be read to tell
// the mode.
bool atomic_mode(percpu_ref *r) { return r->percpu_count_ptr & __PERCPU_REF_ATOMIC; }
// Reads through data, which percpu_ref_exit sets to null, so call it only before the exit. In
// per-CPU mode the value includes the bias and leaves out what the per-CPU counters hold.
int shared_count(percpu_ref *r) { return atomic_read(&r->data->count); }

// Counts the warnings of the percpu_ref code only, with the once-only rule of the trap path:
// the environment's own scheduler checks may warn meanwhile.
struct ref_warnings : warn_capture {
    // Static because the handler below is a lambda without captures and cannot reach an object;
    // each construction starts it again at 0.
    static inline int n;
    ref_warnings()
    {
        n = 0;
        hosted_trap_handler = [](unsigned long, const bug_entry *bug) {
            if (!bug)
                return true;
            // The first hit marks the bug entry itself and goes on to be counted; later hits on
            // that entry return early. So n counts a once-only site one time, however often it
            // fires.
            if (bug->flags & BUGFLAG_ONCE) {
                if (bug->flags & BUGFLAG_DONE)
                    return true;
                const_cast<bug_entry *>(bug)->flags |= BUGFLAG_DONE;
            }
            // file_disp is an offset from its own address, so the file name is found by adding it
            // to that address.
            const char *file = reinterpret_cast<const char *>(&bug->file_disp) + bug->file_disp;
            if (vorel::strstr(file, "percpu-refcount"))
                n++;
            return true;
        };
    }
};

using percpu_ref_rcu = rcu_env;

} // namespace

// Gets before the kill and puts after it, with the kill dropping the initial reference.
TEST_F(percpu_ref_rcu, the_last_put_after_a_kill_releases_once_after_the_grace_period)
{
    struct gets_puts {
        int gets;
    };
    // With 0 gets the kill itself drops the last reference; with 5 the count goes 1 + 5, less 1
    // for the kill, less 5 puts.
    static constexpr gets_puts cases[] = {{0}, {1}, {2}, {5}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.gets);
        run([&] {
            released = 0;
            percpu_ref ref;
            ASSERT_EQ(percpu_ref_init(&ref, count_release, 0, GFP_KERNEL), 0);
            EXPECT_FALSE(atomic_mode(&ref));
            for (int i = 0; i < c.gets; i++)
                percpu_ref_get(&ref);
            // Taken before the kill: the sequence value that marks the end of a whole grace period
            // starting from now on. An idle 4 gives 8; a 5, with a grace period in progress, gives
            // 12, as the current one does not count.
            unsigned long snap = rcu_seq_snap_val(rcu_get_gp_seq());
            percpu_ref_kill(&ref);
            for (int i = 0; i < c.gets; i++)
                percpu_ref_put(&ref);
            EXPECT_EQ(released, 0) << "never before the grace period";
            // Waits for the RCU callbacks already queued, the one of the mode switch among them,
            // so the release has run when it returns.
            rcu_barrier();
            EXPECT_EQ(released, 1);
            EXPECT_TRUE(rcu_seq_done_val(released_at_gp, snap)) << "after a full grace period";
            EXPECT_TRUE(percpu_ref_is_zero(&ref));
            percpu_ref_exit(&ref);
        });
    }
}

TEST_F(percpu_ref_rcu, misuse_warns_once_and_changes_no_count)
{
    run([] {
        ref_warnings w;
        released = 0;
        percpu_ref ref;
        ASSERT_EQ(percpu_ref_init(&ref, count_release, PERCPU_REF_ALLOW_REINIT, GFP_KERNEL), 0);
        // This extra reference outlives the kill: 1 + 1 - 1 leaves 1, so the ref is dead but not
        // released while the misuse below goes on.
        percpu_ref_get(&ref);
        // Resurrecting a live ref.
        percpu_ref_resurrect(&ref);
        EXPECT_EQ(ref_warnings::n, 1);
        percpu_ref_resurrect(&ref);
        EXPECT_EQ(ref_warnings::n, 1) << "once";
        percpu_ref_kill(&ref);
        rcu_barrier();
        // Killing twice.
        warn_capture::take();
        percpu_ref_kill(&ref);
        percpu_ref_kill(&ref);
        EXPECT_EQ(ref_warnings::n, 2);
        // The text was emptied just before the two extra kills, so this holds only what was logged
        // since then.
        std::string msg = warn_capture::take();
        EXPECT_NE(msg.find("percpu_ref_kill_and_confirm called more than once on " + sym(count_release) + "!"),
                  std::string::npos)
            << msg;
        EXPECT_EQ(shared_count(&ref), 1) << "the extra kills dropped nothing";
        EXPECT_EQ(released, 0);
        // Re-initialising while counted.
        percpu_ref_reinit(&ref);
        EXPECT_EQ(ref_warnings::n, 3);
        // The reinit warned but still revived the ref with a new reference, 1 + 1 = 2. This put
        // and the kill below take it to 0, which is why one release follows without an underflow.
        percpu_ref_put(&ref);
        EXPECT_EQ(released, 0);
        percpu_ref_kill(&ref);
        rcu_barrier();
        EXPECT_EQ(released, 1);
        EXPECT_EQ(ref_warnings::n, 3) << "no underflow";
        percpu_ref_exit(&ref);
    });
}

TEST_F(percpu_ref_rcu, is_zero_is_false_in_percpu_mode_and_a_dead_start_revives_with_one_reference)
{
    run([] {
        released = 0;
        percpu_ref live;
        ASSERT_EQ(percpu_ref_init(&live, count_release, 0, GFP_KERNEL), 0);
        percpu_ref_put(&live); // no references left, but per-CPU mode cannot tell
        EXPECT_FALSE(percpu_ref_is_zero(&live));
        percpu_ref_get(&live);
        percpu_ref_exit(&live);

        percpu_ref dead;
        ASSERT_EQ(percpu_ref_init(&dead, count_release, PERCPU_REF_INIT_DEAD, GFP_KERNEL), 0);
        EXPECT_TRUE(atomic_mode(&dead));
        EXPECT_TRUE(dead.percpu_count_ptr & __PERCPU_REF_DEAD);
        EXPECT_EQ(shared_count(&dead), 0);
        EXPECT_TRUE(percpu_ref_is_zero(&dead));
        // Counting starts after the dead start, so the check below shows that reviving a ref whose
        // count is 0 is no misuse.
        ref_warnings w;
        percpu_ref_reinit(&dead);
        EXPECT_EQ(ref_warnings::n, 0);
        EXPECT_FALSE(atomic_mode(&dead));
        // atomic_read gives a signed int; the cast makes the comparison with the bias unsigned.
        EXPECT_EQ(u32(shared_count(&dead)), PERCPU_COUNT_BIAS + 1) << "one reference";
        percpu_ref_kill(&dead);
        rcu_barrier();
        EXPECT_EQ(released, 1);
        percpu_ref_exit(&dead);
    });
}

TEST_F(percpu_ref_rcu, the_sync_switch_returns_after_the_confirm_step_and_back_to_percpu)
{
    run([] {
        confirmed = 0;
        percpu_ref ref;
        ASSERT_EQ(percpu_ref_init(&ref, count_release, PERCPU_REF_ALLOW_REINIT, GFP_KERNEL), 0);
        percpu_ref_get(&ref);
        percpu_ref_switch_to_atomic(&ref, count_confirm);
        EXPECT_EQ(confirmed, 0) << "after a grace period";
        // A pending switch keeps its confirm callback here until it has run; the null seen after
        // the sync call marks the switch as finished.
        EXPECT_NE(ref.data->confirm_switch, nullptr);
        percpu_ref_switch_to_atomic_sync(&ref);
        EXPECT_EQ(confirmed, 1);
        EXPECT_EQ(ref.data->confirm_switch, nullptr);
        EXPECT_EQ(shared_count(&ref), 2) << "the per-CPU references folded in, the bias removed";
        // Already atomic: a confirm runs at once.
        percpu_ref_switch_to_atomic(&ref, count_confirm);
        EXPECT_EQ(confirmed, 2);
        percpu_ref_switch_to_percpu(&ref);
        EXPECT_FALSE(atomic_mode(&ref));
        // The two references stay in the shared count and the bias is added back on top.
        EXPECT_EQ(u32(shared_count(&ref)), PERCPU_COUNT_BIAS + 2);
        // In per-CPU mode the flag bits are clear, so the word can be used as the counter's
        // address. It must restart at 0, or references already in the shared count would be
        // counted twice at the next fold.
        EXPECT_EQ(*reinterpret_cast<unsigned long *>(ref.percpu_count_ptr), 0u);
        percpu_ref_put(&ref);
        percpu_ref_kill(&ref);
        rcu_barrier();
        EXPECT_TRUE(percpu_ref_is_zero(&ref));
        percpu_ref_exit(&ref);
    });
}

namespace {

constinit percpu_ref *irq_ref = nullptr;
constinit long irq_gets = 0;
constinit long irq_puts = 0;
// Runs the normal tick first, so that time and grace periods still advance. The gets lead the puts
// by 0 or 1, so the interrupt side never drops a reference it does not hold.
void tick_with_refs(pt_regs *regs)
{
    tick(regs);
    if (percpu_ref *r = READ_ONCE(irq_ref)) {
        // Every other tick takes a reference, the next one drops it.
        if (irq_gets == irq_puts) {
            percpu_ref_get(r);
            irq_gets++;
        } else {
            percpu_ref_put(r);
            irq_puts++;
        }
    }
}

} // namespace

TEST_F(percpu_ref_rcu, gets_and_puts_from_interrupts_around_a_switch_lose_nothing)
{
    run([] {
        percpu_ref ref;
        ASSERT_EQ(percpu_ref_init(&ref, count_release, PERCPU_REF_ALLOW_REINIT, GFP_KERNEL), 0);
        irq_gets = irq_puts = 0;
        test_irq::set_tick(tick_with_refs);
        // Published only once the ref is initialised and the counters are zeroed; until then the
        // handler sees null and leaves references alone.
        WRITE_ONCE(irq_ref, &ref);
        long held = 1;
        for (int round = 0; round < 3; round++) {
            for (int i = 0; i < 50; i++) {
                percpu_ref_get(&ref);
                held++;
                // 50 delays of 300 us are 15 ms, or about 15 ticks, so interrupts land between
                // these gets.
                udelay(300);
            }
            // Does not wait for the grace period, so the puts that follow can run while the switch
            // is still pending.
            percpu_ref_switch_to_atomic(&ref, nullptr);
            for (int i = 0; i < 20; i++) {
                percpu_ref_put(&ref);
                held--;
                udelay(300);
            }
            percpu_ref_switch_to_atomic_sync(&ref);
            // Each round keeps 50 - 20 = 30 references, so held is 1 + 3 * 30 = 91 after the loop.
            percpu_ref_switch_to_percpu(&ref);
        }
        percpu_ref_switch_to_atomic_sync(&ref);
        // The ref is a local, so the handler must stop using it before the exit and the return.
        // The plain tick goes back in because run still needs time to pass.
        WRITE_ONCE(irq_ref, nullptr);
        test_irq::set_tick(tick);
        EXPECT_GT(irq_gets, 10) << "the interrupts ran meanwhile";
        // The shared count is exact here because the last sync switch has folded everything in:
        // 91, or 92 if the interrupt side still holds its reference.
        EXPECT_EQ(shared_count(&ref), held + irq_gets - irq_puts);
        percpu_ref_exit(&ref);
    });
}

TEST_F(percpu_ref_rcu, an_underflow_warns_once_and_reports_the_first_three)
{
    run([] {
        ref_warnings w;
        // One pass more than the three reports expected, to show that the fourth underflow is not
        // reported.
        for (int i = 0; i < 4; i++) {
            percpu_ref ref;
            ASSERT_EQ(percpu_ref_init(&ref, count_release, PERCPU_REF_ALLOW_REINIT, GFP_KERNEL), 0);
            percpu_ref_put(&ref);
            percpu_ref_put(&ref); // one too many, unseen in per-CPU mode
            // The fold adds up 1 initial reference, 1 held by the switch and -2 from the puts,
            // which gives the 0 in the message.
            percpu_ref_switch_to_atomic_sync(&ref);
            percpu_ref_exit(&ref);
        }
        EXPECT_EQ(ref_warnings::n, 1);
        std::string log = test_log::plain();
        // The fold finds 0: the switch's own reference is still held then.
        EXPECT_NE(log.find("percpu ref (" + sym(count_release) + ") <= 0 (0) after switching to atomic"),
                  std::string::npos)
            << log;
        size_t n = 0;
        // Stepping one past the start of each match keeps find from returning the same one again.
        for (size_t at = 0; (at = log.find("percpu_ref_switch_to_atomic_rcu: percpu_ref_switch_to_atomic_rcu(): percpu_ref underflow", at)) != std::string::npos; at++)
            n++;
        EXPECT_EQ(n, 3u) << log;
    });
}

TEST_F(percpu_ref_rcu, exit_folds_the_count_into_the_pointer_word)
{
    run([] {
        percpu_ref ref;
        ASSERT_EQ(percpu_ref_init(&ref, count_release, PERCPU_REF_INIT_ATOMIC, GFP_KERNEL), 0);
        percpu_ref_get(&ref);
        percpu_ref_get(&ref);
        EXPECT_EQ(shared_count(&ref), 3);
        percpu_ref_exit(&ref);
        EXPECT_EQ(ref.data, nullptr);
        // The count sits above the two flag bits, 3 << 2 = 12, so it can still be read after data
        // is gone; the zero check below relies on that.
        EXPECT_EQ(ref.percpu_count_ptr, (3ul << 2) | __PERCPU_REF_ATOMIC_DEAD);
        EXPECT_FALSE(percpu_ref_is_zero(&ref));
        // A ref whose init failed is safe to exit.
        percpu_ref none = {};
        // With data null there is no count to fold, and the word stays 0 without gaining flags.
        percpu_ref_exit(&none);
        EXPECT_EQ(none.percpu_count_ptr, 0u);
    });
}
