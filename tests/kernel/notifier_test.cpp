// Notifier chains of every kind: order, stopping, robust calls with roll-back, double and
// unique-priority registration, removal, and the lock shortcuts.
#include <tests/shared/kernel_boot.h>
#include <tests/shared/printk_capture.h>
#include <vorel/errno.h>
#include <vorel/kernel.h>
#include <vorel/notifier.h>
#include <vorel/system_state.h>

using namespace vorel;

namespace {

// Callbacks append their id and event to the global calls vector and return a result chosen by the
// test, so call order, early stops and roll-back can be read off afterwards. The chains table puts
// the four chain kinds behind common function pointers, and most shared rules are checked by
// looping over it. The fixture boots the test kernel, empties the log and the chain heads before
// each test and releases the SRCU state after it. Later tests use heads of their own for what is
// particular to one kind.
struct recorded_block {
    notifier_block nb;
    int id;
    int result;
};

std::vector<std::pair<int, unsigned long>> calls;

// The block is recovered from its embedded nb member, so this callback may only be registered
// through a recorded_block; a bare notifier_block would make it read past the object.
int record_call(notifier_block *nb, unsigned long event, void *)
{
    auto *r = container_of(nb, recorded_block, nb);
    calls.push_back({r->id, event});
    return r->result;
}

// The block is returned by value and linked later by address, so it must be registered from its
// final place and stay there while linked.
recorded_block make_block(int id, int priority, int result = notifier_ok)
{
    return {{record_call, nullptr, priority}, id, result};
}

// One chain of each kind behind the same three operations.
struct chain {
    const char *kind;
    // The operations receive the chain itself, and each kind's functions pick the one head they
    // use; the other heads in that entry stay idle.
    int (*reg)(chain *c, notifier_block *nb);
    int (*reg_unique)(chain *c, notifier_block *nb); // null: the kind has no unique form
    int (*unreg)(chain *c, notifier_block *nb);
    int (*call)(chain *c, unsigned long event);
    // up goes out first; if a callback vetoes it, down goes to the callbacks that had already
    // accepted.
    int (*robust)(chain *c, unsigned long up, unsigned long down); // null: none
    atomic_notifier_head atomic_head;
    blocking_notifier_head blocking_head;
    raw_notifier_head raw_head;
    srcu_notifier_head srcu_head;
};

// The lambdas capture nothing, which is what lets them convert to plain function pointers. Tests
// must check reg_unique and robust for null before calling them, as raw and srcu lack the first
// and atomic and srcu the second.
chain chains[] = {
    {"atomic",
     [](chain *c, notifier_block *nb) { return atomic_notifier_chain_register(&c->atomic_head, nb); },
     [](chain *c, notifier_block *nb) { return atomic_notifier_chain_register_unique_prio(&c->atomic_head, nb); },
     [](chain *c, notifier_block *nb) { return atomic_notifier_chain_unregister(&c->atomic_head, nb); },
     [](chain *c, unsigned long e) { return atomic_notifier_call_chain(&c->atomic_head, e, nullptr); },
     nullptr},
    {"blocking",
     [](chain *c, notifier_block *nb) { return blocking_notifier_chain_register(&c->blocking_head, nb); },
     [](chain *c, notifier_block *nb) { return blocking_notifier_chain_register_unique_prio(&c->blocking_head, nb); },
     [](chain *c, notifier_block *nb) { return blocking_notifier_chain_unregister(&c->blocking_head, nb); },
     [](chain *c, unsigned long e) { return blocking_notifier_call_chain(&c->blocking_head, e, nullptr); },
     [](chain *c, unsigned long u, unsigned long d) {
         return blocking_notifier_call_chain_robust(&c->blocking_head, u, d, nullptr);
     }},
    {"raw", [](chain *c, notifier_block *nb) { return raw_notifier_chain_register(&c->raw_head, nb); }, nullptr,
     [](chain *c, notifier_block *nb) { return raw_notifier_chain_unregister(&c->raw_head, nb); },
     [](chain *c, unsigned long e) { return raw_notifier_call_chain(&c->raw_head, e, nullptr); },
     [](chain *c, unsigned long u, unsigned long d) {
         return raw_notifier_call_chain_robust(&c->raw_head, u, d, nullptr);
     }},
    {"srcu", [](chain *c, notifier_block *nb) { return srcu_notifier_chain_register(&c->srcu_head, nb); }, nullptr,
     [](chain *c, notifier_block *nb) { return srcu_notifier_chain_unregister(&c->srcu_head, nb); },
     [](chain *c, unsigned long e) { return srcu_notifier_call_chain(&c->srcu_head, e, nullptr); }, nullptr},
};

class notifier : public testing::Test {
protected:
    void SetUp() override
    {
        test_kernel::boot(); // the sleepable chains' domains are allocated
        calls.clear();
        test_log::clear();
        // Registration skips the locks of the sleepable chains while the system is booting, so the
        // running state makes the tests go through the locked paths.
        system_state = SYSTEM_RUNNING;
        for (auto &c : chains) {
            // Tests link blocks that live on their own stack and often leave them linked. Emptying
            // the heads here keeps a later test from walking into those dead frames.
            c.atomic_head = {};
            c.blocking_head = {};
            c.raw_head = {};
            srcu_init_notifier_head(&c.srcu_head);
        }
    }
    void TearDown() override
    {
        system_state = SYSTEM_BOOTING;
        // Each entry's SRCU head was initialised in SetUp(), whatever its kind, so each one is
        // cleaned up to match.
        for (auto &c : chains)
            cleanup_srcu_struct(&c.srcu_head.srcu);
    }
};

std::vector<int> ids()
{
    std::vector<int> v;
    for (auto &c : calls)
        v.push_back(c.first);
    return v;
}

} // namespace

TEST_F(notifier, calls_by_descending_priority_and_registration_order)
{
    for (auto &c : chains) {
        SCOPED_TRACE(c.kind);
        calls.clear();
        recorded_block a = make_block(1, 0), b = make_block(2, 10), d = make_block(3, 0), e = make_block(4, -5);
        for (auto *r : {&a, &b, &d, &e})
            ASSERT_EQ(c.reg(&c, &r->nb), 0);
        EXPECT_EQ(c.call(&c, 7), notifier_ok);
        // Priorities are 0, 10, 0 and -5 for ids 1 to 4. Id 2 comes first and 4 last, and 1
        // precedes 3 because equal priorities keep registration order.
        EXPECT_EQ(ids(), (std::vector<int>{2, 1, 3, 4}));
        EXPECT_EQ(calls[0].second, 7u);
    }
}

TEST_F(notifier, a_stopping_callback_ends_the_walk)
{
    for (auto &c : chains) {
        SCOPED_TRACE(c.kind);
        calls.clear();
        recorded_block a = make_block(1, 3), b = make_block(2, 2, notifier_stop), d = make_block(3, 1);
        for (auto *r : {&a, &b, &d})
            c.reg(&c, &r->nb);
        // The stopping callback's own result becomes the result of the call, and id 3 is not
        // reached.
        EXPECT_EQ(c.call(&c, 0), notifier_stop);
        EXPECT_EQ(ids(), (std::vector<int>{1, 2}));
    }
}

TEST_F(notifier, registering_twice_warns_and_keeps_one_entry)
{
    for (auto &c : chains) {
        SCOPED_TRACE(c.kind);
        calls.clear();
        test_log::clear();
        recorded_block a = make_block(1, 0);
        EXPECT_EQ(c.reg(&c, &a.nb), 0);
        EXPECT_EQ(c.reg(&c, &a.nb), -EEXIST);
        EXPECT_NE(test_log::plain().find("already registered"), std::string::npos);
        c.call(&c, 0);
        // A single recorded call shows that the refused registration left the list as it was.
        EXPECT_EQ(ids(), std::vector<int>{1});
    }
}

TEST_F(notifier, unique_priority_refuses_an_equal_priority)
{
    for (auto &c : chains) {
        if (!c.reg_unique)
            continue;
        SCOPED_TRACE(c.kind);
        recorded_block a = make_block(1, 5), b = make_block(2, 5), d = make_block(3, 4);
        EXPECT_EQ(c.reg_unique(&c, &a.nb), 0);
        EXPECT_EQ(c.reg_unique(&c, &b.nb), -EBUSY);
        EXPECT_EQ(c.reg_unique(&c, &d.nb), 0);
        // This also shows that the earlier refusal did not link b: a block already on the list
        // would give -EEXIST here.
        EXPECT_EQ(c.reg(&c, &b.nb), 0); // the plain form accepts it
    }
}

TEST_F(notifier, removal_unlinks_and_reports_a_missing_block)
{
    for (auto &c : chains) {
        SCOPED_TRACE(c.kind);
        calls.clear();
        recorded_block a = make_block(1, 2), b = make_block(2, 1), d = make_block(3, 0);
        for (auto *r : {&a, &b, &d})
            c.reg(&c, &r->nb);
        EXPECT_EQ(c.unreg(&c, &b.nb), 0);
        // Removing the same block again finds nothing to unlink and reports that without
        // disturbing the two remaining entries.
        EXPECT_EQ(c.unreg(&c, &b.nb), -ENOENT);
        c.call(&c, 0);
        EXPECT_EQ(ids(), (std::vector<int>{1, 3}));
        EXPECT_EQ(c.unreg(&c, &a.nb), 0);
        EXPECT_EQ(c.unreg(&c, &d.nb), 0);
        // With no callback left to run, the call yields its starting value, notifier_done.
        EXPECT_EQ(c.call(&c, 0), notifier_done);
    }
}

TEST_F(notifier, robust_call_rolls_back_the_callbacks_before_the_veto)
{
    for (auto &c : chains) {
        if (!c.robust)
            continue;
        SCOPED_TRACE(c.kind);
        calls.clear();
        recorded_block r[5] = {make_block(1, 5), make_block(2, 4), make_block(3, 3, notifier_bad), make_block(4, 2),
                               make_block(5, 1)};
        for (auto &b : r)
            c.reg(&c, &b.nb);
        EXPECT_EQ(c.robust(&c, 10, 20), notifier_bad);
        // Event 10 reaches ids 1, 2 and 3, where 3 vetoes. Event 20 then goes to 1 and 2, in
        // forward order and not in reverse. The vetoing callback gets no roll-back, and 4 and 5
        // see neither event.
        std::vector<std::pair<int, unsigned long>> want = {{1, 10}, {2, 10}, {3, 10}, {1, 20}, {2, 20}};
        EXPECT_EQ(calls, want);
    }
}

TEST_F(notifier, the_list_primitives_count_and_limit_calls)
{
    notifier_block *head = nullptr;
    recorded_block r[3] = {make_block(1, 3), make_block(2, 2), make_block(3, 1)};
    for (auto &b : r)
        notifier_chain_register(&head, &b.nb, false);
    int nr = 0;
    // The limit of 2 ends the walk before the third block, and nr reports the calls actually made.
    // A limit of 0 makes none and gives notifier_done.
    EXPECT_EQ(notifier_call_chain(&head, 0, nullptr, 2, &nr), notifier_ok);
    EXPECT_EQ(nr, 2);
    EXPECT_EQ(ids(), (std::vector<int>{1, 2}));
    EXPECT_EQ(notifier_call_chain(&head, 0, nullptr, 0, &nr), notifier_done);
}

namespace {
notifier_block *self_head;
// Unlinks the block whose callback is running, so self_head must be the slot of the list being
// walked. It records a fixed pair because its block is not embedded in a recorded_block.
int unlink_self(notifier_block *nb, unsigned long, void *)
{
    notifier_chain_unregister(&self_head, nb);
    calls.push_back({0, 0});
    return notifier_ok;
}
} // namespace

TEST_F(notifier, a_raw_callback_may_unlink_itself)
{
    raw_notifier_head h = {};
    notifier_block self = {unlink_self, nullptr, 1};
    recorded_block after = make_block(9, 0);
    raw_notifier_chain_register(&h, &self);
    raw_notifier_chain_register(&h, &after.nb);
    // This copies the head pointer into a second slot. The callback's unlink changes self_head and
    // not h.head, which is why the result is checked on self_head.
    self_head = h.head;
    // The primitives work on the slot; point the helper at the head's slot.
    notifier_call_chain(&self_head, 0, nullptr, -1, nullptr);
    EXPECT_EQ(ids(), (std::vector<int>{0, 9}));
    EXPECT_EQ(self_head, &after.nb);
}

TEST_F(notifier, empty_blocking_calls_do_not_touch_the_semaphore)
{
    blocking_notifier_head h = {};
    down_write(&h.rwsem); // held for writing: a reader would add its bias and wait
    EXPECT_EQ(blocking_notifier_call_chain(&h, 1, nullptr), notifier_done);
    EXPECT_EQ(blocking_notifier_call_chain_robust(&h, 1, 2, nullptr), notifier_done);
    // An unchanged count shows that neither call, plain or robust, went through the semaphore for
    // an empty chain.
    EXPECT_EQ(atomic_read(&h.rwsem.count), RWSEM_WRITER_LOCKED);
    up_write(&h.rwsem);
    EXPECT_EQ(test_log::plain(), "");
}

TEST_F(notifier, registration_while_booting_skips_the_locks)
{
    blocking_notifier_head b = {};
    srcu_notifier_head s;
    srcu_init_notifier_head(&s);
    // Held: taking either again would wait for ever.
    down_write(&b.rwsem);
    mutex_lock(&s.mutex);
    recorded_block x = make_block(1, 0), y = make_block(2, 0);
    // Switched only after both locks are held, so the four calls below can finish only by leaving
    // the locks alone.
    system_state = SYSTEM_BOOTING;
    EXPECT_EQ(blocking_notifier_chain_register(&b, &x.nb), 0);
    EXPECT_EQ(srcu_notifier_chain_register(&s, &y.nb), 0);
    EXPECT_EQ(blocking_notifier_chain_unregister(&b, &x.nb), 0);
    EXPECT_EQ(srcu_notifier_chain_unregister(&s, &y.nb), 0);
    // The semaphore count and the mutex owner are as the test left them, so registration and
    // removal neither took nor released either lock.
    EXPECT_EQ(atomic_read(&b.rwsem.count), RWSEM_WRITER_LOCKED);
    EXPECT_EQ(mutex_get_owner(&s.mutex), current);
    up_write(&b.rwsem);
    mutex_unlock(&s.mutex);
    // This head is local and not in the chains table, so TearDown() does not clean it up.
    cleanup_srcu_struct(&s.srcu);
    EXPECT_EQ(test_log::plain(), "");
}

TEST_F(notifier, atomic_emptiness_follows_the_list)
{
    atomic_notifier_head h = {};
    EXPECT_TRUE(atomic_notifier_call_chain_is_empty(&h));
    recorded_block a = make_block(1, 0);
    atomic_notifier_chain_register(&h, &a.nb);
    EXPECT_FALSE(atomic_notifier_call_chain_is_empty(&h));
    atomic_notifier_chain_unregister(&h, &a.nb);
    EXPECT_TRUE(atomic_notifier_call_chain_is_empty(&h));
}

TEST_F(notifier, error_numbers_travel_in_the_result_word)
{
    // The error is stored as a positive number plus one under the stop bit: with EINVAL as 22 the
    // word is 0x8000 | 23 = 0x8017.
    EXPECT_EQ(notifier_from_errno(-EINVAL), 0x8000 | (1 + EINVAL));
    EXPECT_EQ(notifier_to_errno(notifier_from_errno(-ENOMEM)), -ENOMEM);
    EXPECT_EQ(notifier_from_errno(0), notifier_ok);
    // Plain results carry no error number and decode to 0, even notifier_stop with its stop bit
    // set.
    for (int r : {notifier_done, notifier_ok, notifier_stop})
        EXPECT_EQ(notifier_to_errno(r), 0);
}

namespace {
die_record seen_die;
int die_watcher(notifier_block *, unsigned long event, void *data)
{
    // The record is copied whole, so the test can inspect its fields after notify_die() has
    // returned without depending on how long the passed record lives.
    seen_die = *static_cast<die_record *>(data);
    return event == 5 ? notifier_stop : notifier_done;
}
} // namespace

TEST_F(notifier, the_die_chain_hands_over_the_trap_record)
{
    // A local block on a chain that outlives the test, so it has to be unregistered before the
    // function returns.
    notifier_block nb = {die_watcher, nullptr, 0};
    ASSERT_EQ(register_die_notifier(&nb), 0);
    // An invented address that is only compared; nothing in the test or its callback reads through
    // it.
    pt_regs *regs = reinterpret_cast<pt_regs *>(0x1234);
    EXPECT_EQ(notify_die(5, "oops", regs, 42, 0x700, 5), notifier_stop);
    EXPECT_EQ(seen_die.regs, regs);
    EXPECT_STREQ(seen_die.str, "oops");
    EXPECT_EQ(seen_die.err, 42);
    EXPECT_EQ(seen_die.trapnr, 0x700);
    EXPECT_EQ(seen_die.signr, 5);
    EXPECT_EQ(notify_die(1, "x", regs, 0, 0, 0), notifier_done);
    EXPECT_EQ(unregister_die_notifier(&nb), 0);
    // Event 5 would make the watcher return notifier_stop, so notifier_done proves that it is no
    // longer on the chain.
    EXPECT_EQ(notify_die(5, "oops", regs, 0, 0, 0), notifier_done);
}
