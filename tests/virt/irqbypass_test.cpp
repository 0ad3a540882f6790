// Interrupt bypass manager: connection on either registration order with the hooks' order
// recorded, refusal of a second producer, a failed connect undone, disconnection on either
// side, and misuse (null tokens, missing hooks, double registration).
#include <tests/shared/kernel_boot.h>
#include <tests/shared/warn_capture.h>
#include <vorel/errno.h>
#include <vorel/irqbypass.h>
#include <vorel/kernel.h>

using namespace vorel;

namespace {

// The hooks append "name.event" here in the order they are called, so comparing the whole vector
// checks the order and the absence of extra calls together. Tests clear it between phases.
std::vector<std::string> hooks;

// The manager sees only the embedded record; the hooks get back to the name and the chosen result
// through container_of.
struct test_producer {
    irq_bypass_producer p;
    const char *name;
    int add_result;
};
struct test_consumer {
    irq_bypass_consumer c;
    const char *name;
    int add_result;
};

// Valid only for a record that sits inside a test_producer, as the ones in these tests do,
// including the producer without hooks.
const char *pname(irq_bypass_producer *p) { return container_of(p, test_producer, p)->name; }
const char *cname(irq_bypass_consumer *c) { return container_of(c, test_consumer, c)->name; }
void note(const char *who, const char *what) { hooks.push_back(std::string(who) + "." + what); }

int p_add(irq_bypass_producer *p, irq_bypass_consumer *c)
{
    // The temporary string lives until the end of the whole statement, so the pointer stays good
    // while note() copies it. The call is recorded before the result is returned, so a failing add
    // appears in the list too.
    note(pname(p), (std::string("add:") + cname(c)).c_str());
    return container_of(p, test_producer, p)->add_result;
}
void p_del(irq_bypass_producer *p, irq_bypass_consumer *c) { note(pname(p), (std::string("del:") + cname(c)).c_str()); }
void p_stop(irq_bypass_producer *p) { note(pname(p), "stop"); }
void p_start(irq_bypass_producer *p) { note(pname(p), "start"); }
int c_add(irq_bypass_consumer *c, irq_bypass_producer *p)
{
    note(cname(c), (std::string("add:") + pname(p)).c_str());
    return container_of(c, test_consumer, c)->add_result;
}
void c_del(irq_bypass_consumer *c, irq_bypass_producer *p) { note(cname(c), (std::string("del:") + pname(p)).c_str()); }
void c_stop(irq_bypass_consumer *c) { note(cname(c), "stop"); }
void c_start(irq_bypass_consumer *c) { note(cname(c), "start"); }

test_producer make_producer(const char *name, int add_result = 0)
{
    // Positional initialisation: two null pointers, an interrupt number of 0, then the hooks as
    // add, del, stop, start. The record is built unregistered; once registered it must stay at its
    // address.
    return {{nullptr, nullptr, 0, p_add, p_del, p_stop, p_start}, name, add_result};
}
test_consumer make_consumer(const char *name, int add_result = 0)
{
    return {{nullptr, nullptr, c_add, c_del, c_stop, c_start}, name, add_result};
}

// Tokens are only compared as addresses.
char event_objects[4];
// Gives up to four distinct addresses, for i from 0 to 3; nothing here reads through them.
eventfd_ctx *token(int i) { return reinterpret_cast<eventfd_ctx *>(&event_objects[i]); }

using strings = std::vector<std::string>;
// Both sides are stopped before either add, and restarted in the opposite order, so the producer
// is stopped first and started last. Disconnecting keeps that frame, but the consumer's del comes
// before the producer's.
const strings connect_P_K = {"P.stop", "K.stop", "P.add:K", "K.add:P", "K.start", "P.start"};
const strings disconnect_P_K = {"P.stop", "K.stop", "K.del:P", "P.del:K", "K.start", "P.start"};

class irqbypass : public testing::Test {
protected:
    void SetUp() override
    {
        // Runs before each test, so the list starts empty even if the previous test ended early.
        test_kernel::boot();
        hooks.clear();
    }
};

} // namespace

TEST_F(irqbypass, consumer_then_producer_connects_in_the_hook_order)
{
    auto P = make_producer("P");
    auto K = make_consumer("K");
    ASSERT_EQ(irq_bypass_register_consumer(&K.c, token(0)), 0);
    // A consumer with no partner simply waits; the hooks run when the second side arrives.
    EXPECT_TRUE(hooks.empty());
    ASSERT_EQ(irq_bypass_register_producer(&P.p, token(0), 42), 0);
    EXPECT_EQ(hooks, connect_P_K);
    EXPECT_EQ(P.p.irq, 42);
    EXPECT_EQ(P.p.token, token(0));
    EXPECT_EQ(P.p.consumer, &K.c);
    EXPECT_EQ(K.c.producer, &P.p);

    hooks.clear();
    irq_bypass_unregister_producer(&P.p);
    EXPECT_EQ(hooks, disconnect_P_K);
    EXPECT_EQ(P.p.token, nullptr);
    EXPECT_EQ(P.p.consumer, nullptr);
    EXPECT_EQ(K.c.producer, nullptr);
    // Losing its partner does not unregister the consumer: it keeps its token and can be paired
    // again.
    EXPECT_EQ(K.c.token, token(0));

    // The token is free for a producer again, and the consumer reconnects.
    hooks.clear();
    ASSERT_EQ(irq_bypass_register_producer(&P.p, token(0), 43), 0);
    EXPECT_EQ(hooks, connect_P_K);
    hooks.clear();
    irq_bypass_unregister_consumer(&K.c);
    EXPECT_EQ(hooks, disconnect_P_K);
    EXPECT_EQ(K.c.token, nullptr);
    // The consumer has gone, so no disconnect is left to do, but P is a local and must be out of
    // the manager before it leaves scope.
    irq_bypass_unregister_producer(&P.p);
}

TEST_F(irqbypass, producer_then_consumer_connects_during_the_consumer_registration)
{
    auto P = make_producer("P");
    auto K = make_consumer("K");
    auto other = make_consumer("X");
    ASSERT_EQ(irq_bypass_register_producer(&P.p, token(1), 7), 0);
    ASSERT_EQ(irq_bypass_register_consumer(&other.c, token(2)), 0);
    EXPECT_TRUE(hooks.empty()); // a different token does not pair
    ASSERT_EQ(irq_bypass_register_consumer(&K.c, token(1)), 0);
    EXPECT_EQ(hooks, connect_P_K);
    irq_bypass_unregister_consumer(&K.c);
    irq_bypass_unregister_consumer(&other.c);
    irq_bypass_unregister_producer(&P.p);
}

TEST_F(irqbypass, a_second_producer_or_consumer_for_a_token_is_busy)
{
    auto P = make_producer("P");
    auto P2 = make_producer("Q");
    auto K = make_consumer("K");
    auto K2 = make_consumer("L");
    ASSERT_EQ(irq_bypass_register_consumer(&K.c, token(0)), 0);
    ASSERT_EQ(irq_bypass_register_producer(&P.p, token(0), 1), 0);
    hooks.clear();
    EXPECT_EQ(irq_bypass_register_producer(&P2.p, token(0), 2), -EBUSY);
    EXPECT_EQ(irq_bypass_register_consumer(&K2.c, token(0)), -EBUSY);
    // The refusal comes before any hook, so the connected pair is not even stopped.
    EXPECT_TRUE(hooks.empty());
    EXPECT_EQ(P2.p.token, nullptr);
    EXPECT_EQ(K2.c.token, nullptr);
    EXPECT_EQ(P.p.consumer, &K.c);
    EXPECT_EQ(K.c.producer, &P.p);
    // Unregistering the refused records touches nothing.
    irq_bypass_unregister_producer(&P2.p);
    // The refused record's token is null, so it counts as unregistered, although the token it
    // asked for is in use by another.
    irq_bypass_unregister_consumer(&K2.c);
    EXPECT_TRUE(hooks.empty());
    irq_bypass_unregister_producer(&P.p);
    irq_bypass_unregister_consumer(&K.c);
}

TEST_F(irqbypass, a_failed_connect_is_undone)
{
    struct failing_case {
        const char *name;
        int producer_add, consumer_add;
        bool producer_registers_last;
        strings order;
    };
    // Only what succeeded is undone. When the consumer's add fails, the producer's add had worked,
    // so P.del follows but K.del does not. When the producer's add fails, the consumer's is not
    // called and no del is needed. Both sides are restarted either way.
    const failing_case cases[] = {
        {"consumer add fails, producer last", 0, -ENOSPC, true,
         {"P.stop", "K.stop", "P.add:K", "K.add:P", "P.del:K", "K.start", "P.start"}},
        {"consumer add fails, consumer last", 0, -ENOSPC, false,
         {"P.stop", "K.stop", "P.add:K", "K.add:P", "P.del:K", "K.start", "P.start"}},
        {"producer add fails", -ENOSPC, 0, true, {"P.stop", "K.stop", "P.add:K", "K.start", "P.start"}},
    };
    for (auto &t : cases) {
        SCOPED_TRACE(t.name);
        hooks.clear();
        auto P = make_producer("P", t.producer_add);
        auto K = make_consumer("K", t.consumer_add);
        if (t.producer_registers_last) {
            ASSERT_EQ(irq_bypass_register_consumer(&K.c, token(3)), 0);
            // The error goes to the side that registered last; the first one stays registered,
            // without a partner.
            EXPECT_EQ(irq_bypass_register_producer(&P.p, token(3), 9), -ENOSPC);
            EXPECT_EQ(P.p.token, nullptr);
        } else {
            ASSERT_EQ(irq_bypass_register_producer(&P.p, token(3), 9), 0);
            EXPECT_EQ(irq_bypass_register_consumer(&K.c, token(3)), -ENOSPC);
            EXPECT_EQ(K.c.token, nullptr);
        }
        EXPECT_EQ(hooks, t.order);
        EXPECT_EQ(P.p.consumer, nullptr);
        EXPECT_EQ(K.c.producer, nullptr);
        // The failed side was removed from its array: a working record takes the token.
        hooks.clear();
        if (t.producer_registers_last) {
            auto good = make_producer("P");
            // K is still registered and still returns its own result. In the first case that is
            // -ENOSPC again, not -EBUSY, which shows that the slot had been emptied; in the third
            // it is 0 and the pair connects.
            EXPECT_EQ(irq_bypass_register_producer(&good.p, token(3), 9), t.consumer_add);
            irq_bypass_unregister_producer(&good.p);
            irq_bypass_unregister_consumer(&K.c);
        } else {
            auto good = make_consumer("K");
            // P's add works, and this consumer's does too, so the connection that failed before
            // now succeeds.
            EXPECT_EQ(irq_bypass_register_consumer(&good.c, token(3)), 0);
            irq_bypass_unregister_consumer(&good.c);
            irq_bypass_unregister_producer(&P.p);
        }
    }
}

TEST_F(irqbypass, optional_hooks_may_be_missing)
{
    test_producer P = {{nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr}, "P", 0};
    // The consumer keeps add and del, which registration insists on; its stop and start, and all
    // four producer hooks, are left out and must be skipped.
    test_consumer K = {{nullptr, nullptr, c_add, c_del, nullptr, nullptr}, "K", 0};
    ASSERT_EQ(irq_bypass_register_producer(&P.p, token(0), 1), 0);
    ASSERT_EQ(irq_bypass_register_consumer(&K.c, token(0)), 0);
    EXPECT_EQ(hooks, (strings{"K.add:P"}));
    hooks.clear();
    irq_bypass_unregister_consumer(&K.c);
    EXPECT_EQ(hooks, (strings{"K.del:P"}));
    irq_bypass_unregister_producer(&P.p);
}

TEST_F(irqbypass, misuse_is_refused)
{
    auto P = make_producer("P");
    auto K = make_consumer("K");
    // A null token would be stored at index 0 while the record still reads as unregistered.
    EXPECT_EQ(irq_bypass_register_producer(&P.p, nullptr, 1), -EINVAL);
    EXPECT_EQ(irq_bypass_register_consumer(&K.c, nullptr), -EINVAL);
    auto P2 = make_producer("Q");
    auto K2 = make_consumer("L");
    // Both sides succeed on a valid token after the null ones were refused, so the refusals left
    // nothing behind.
    EXPECT_EQ(irq_bypass_register_producer(&P2.p, token(0), 1), 0); // index 0 was left empty
    EXPECT_EQ(irq_bypass_register_consumer(&K2.c, token(0)), 0);
    irq_bypass_unregister_consumer(&K2.c);
    irq_bypass_unregister_producer(&P2.p);
    hooks.clear();

    test_consumer no_add = {{nullptr, nullptr, nullptr, c_del, nullptr, nullptr}, "A", 0};
    test_consumer no_del = {{nullptr, nullptr, c_add, nullptr, nullptr, nullptr}, "D", 0};
    EXPECT_EQ(irq_bypass_register_consumer(&no_add.c, token(1)), -EINVAL);
    EXPECT_EQ(irq_bypass_register_consumer(&no_del.c, token(1)), -EINVAL);

    // P and K are put under different tokens so that they do not pair, which leaves a slot free on
    // the other side of each.
    ASSERT_EQ(irq_bypass_register_producer(&P.p, token(1), 1), 0);
    ASSERT_EQ(irq_bypass_register_consumer(&K.c, token(2)), 0);
    {
        warn_capture w;
        // Token 2 has no producer yet, so the refusal is due to P being registered already, not to
        // a busy slot. Each of the two attempts also raises a warning, hence the count of 2.
        EXPECT_EQ(irq_bypass_register_producer(&P.p, token(2), 1), -EINVAL);
        EXPECT_EQ(irq_bypass_register_consumer(&K.c, token(1)), -EINVAL);
        EXPECT_EQ(w.traps, 2);
    }
    // Had either repeated registration gone through, P and K would have met under one token and
    // their hooks would be listed here.
    EXPECT_TRUE(hooks.empty());
    EXPECT_EQ(P.p.token, token(1));
    EXPECT_EQ(K.c.token, token(2));
    irq_bypass_unregister_producer(&P.p);
    irq_bypass_unregister_consumer(&K.c);
    // A never-registered record unregisters to nothing.
    auto never = make_producer("N");
    irq_bypass_unregister_producer(&never.p);
    EXPECT_TRUE(hooks.empty());
}
