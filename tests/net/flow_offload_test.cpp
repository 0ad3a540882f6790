// Flow offload: rule and action-list allocation, callback blocks bound and unbound through the
// simple setup, indirect registration with its reference counts and the replay of remembered
// bind requests, and action cookies.
#include "net/netdev_env.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/flow_offload.h>
#include <vorel/slab.h>

namespace {

using namespace vorel;

// The kernel set up (its allocators) for each case.
using flow_offload = net_test::netdev_env;

// Each allocator must set the defaults in every entry it makes room for. Entries lie in the same
// allocation as their header, so a single kfree of the rule or of the offload action releases
// both.
TEST_F(flow_offload, rules_and_action_lists_have_room_for_their_actions)
{
    flow_rule *rule = flow_rule_alloc(3);
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(rule->action.num_entries, 3u);
    for (unsigned i = 0; i < 3; i++) {
        EXPECT_EQ(rule->action.entries[i].hw_stats, FLOW_ACTION_HW_STATS_DONT_CARE);
        EXPECT_EQ(rule->action.entries[i].id, FLOW_ACTION_ACCEPT);
    }
    // Neighbouring entries are 120 bytes apart, and the refused count below follows from that: 120
    // x 35791395 = 4294967400, which is 104 more than 2^32. One entry fewer gives 4294967280 and
    // still fits in 32 bits.
    EXPECT_EQ(reinterpret_cast<u8 *>(&rule->action.entries[1]) - reinterpret_cast<u8 *>(&rule->action.entries[0]), 120);
    kfree(rule);
    // 120 x n past 32 bits: no allocation is attempted.
    EXPECT_EQ(flow_rule_alloc(35791395), nullptr);
    // The other allocator must refuse too, here at the largest count its argument can hold.
    EXPECT_EQ(offload_action_alloc(0xffffffffu), nullptr);
    flow_offload_action *a = offload_action_alloc(2);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->action.num_entries, 2u);
    EXPECT_EQ(a->action.entries[1].hw_stats, FLOW_ACTION_HW_STATS_DONT_CARE);
    kfree(a);
}

// The callbacks do nothing; they exist to have two addresses. A block is found by callback and
// ident together, so cb_b with the ident of a bound cb_a counts as not bound.
int cb_a(u32, void *, void *) { return 0; }
int cb_b(u32, void *, void *) { return 0; }
// The release function receives just the private pointer, so its calls are counted in a global.
// The indirect case releases through it as well, hence the reset to 0 right before counting.
int released;
void release_priv(void *) { released++; }

// One driver list and one block serve every request here, so each result depends on what the
// earlier requests left on those lists.
TEST_F(flow_offload, simple_setup_binds_once_and_unbinds_what_was_bound)
{
    LIST_HEAD(driver_list);
    flow_block block;
    flow_block_init(&block);
    int ident = 0;
    auto request = [&](flow_block_command cmd, flow_block_binder_type type) {
        flow_block_offload f = {};
        f.command = cmd;
        f.binder_type = type;
        f.block = &block;
        INIT_LIST_HEAD(&f.cb_list);
        return f;
    };
    flow_block_offload bind = request(FLOW_BLOCK_BIND, FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS);
    ASSERT_EQ(flow_block_cb_setup_simple(&bind, &driver_list, cb_a, &ident, nullptr, true), 0);
    // The setup leaves the driver's list in the request, and the new block waits on the request's
    // own cb_list until the caller takes it over.
    EXPECT_EQ(bind.driver_block_list, &driver_list);
    ASSERT_FALSE(list_empty(&bind.cb_list));
    // The classifier moves the new blocks onto its block.
    list_splice_init(&bind.cb_list, &block.cb_list);
    // The lookup searches the block's list, which the splice has just filled; the busy check
    // searches the driver's list, which the setup itself filled.
    EXPECT_NE(flow_block_cb_lookup(&block, cb_a, &ident), nullptr);
    EXPECT_TRUE(flow_block_cb_is_busy(cb_a, &ident, &driver_list));

    flow_block_offload again = request(FLOW_BLOCK_BIND, FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS);
    EXPECT_EQ(flow_block_cb_setup_simple(&again, &driver_list, cb_a, &ident, nullptr, true), -EBUSY);
    // cb_b is not bound, so this refusal cannot come from a clash: the final argument, true,
    // limits the setup to ingress and the binder type decides.
    flow_block_offload egress = request(FLOW_BLOCK_BIND, FLOW_BLOCK_BINDER_TYPE_CLSACT_EGRESS);
    EXPECT_EQ(flow_block_cb_setup_simple(&egress, &driver_list, cb_b, &ident, nullptr, true), -EOPNOTSUPP);
    flow_block_offload never = request(FLOW_BLOCK_UNBIND, FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS);
    EXPECT_EQ(flow_block_cb_setup_simple(&never, &driver_list, cb_b, &ident, nullptr, true), -ENOENT);

    // Unbinding takes the block off the driver's list and moves it from the classifier's block to
    // the request's cb_list, which leaves the caller to free it.
    flow_block_offload unbind = request(FLOW_BLOCK_UNBIND, FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS);
    ASSERT_EQ(flow_block_cb_setup_simple(&unbind, &driver_list, cb_a, &ident, nullptr, true), 0);
    EXPECT_TRUE(list_empty(&driver_list));
    EXPECT_EQ(flow_block_cb_lookup(&block, cb_a, &ident), nullptr);
    // On an empty list, next is the head itself and container_of would yield a pointer to no
    // block, so the case stops here in that event.
    ASSERT_FALSE(list_empty(&unbind.cb_list));
    auto *bcb = container_of(unbind.cb_list.next, flow_block_cb, list);
    list_del(&bcb->list);
    flow_block_cb_free(bcb);

    // Reference counts and the release function.
    released = 0;
    flow_block_cb *b = flow_block_cb_alloc(cb_b, &ident, &ident, release_priv);
    ASSERT_FALSE(IS_ERR(b));
    EXPECT_EQ(flow_block_cb_priv(b), &ident);
    flow_block_cb_incref(b);
    flow_block_cb_incref(b);
    // The count starts at 0: two increments and one decrement leave 1. The free that follows runs
    // the release function all the same; it does not wait for the count to reach 0.
    EXPECT_EQ(flow_block_cb_decref(b), 1u);
    flow_block_cb_free(b);
    EXPECT_EQ(released, 1);
}

// An indirect callback that binds one block per bind request.
std::vector<void *> indr_calls;
// The classifier's cleanup: the block leaves its list and is freed.
void indr_cleanup(flow_block_cb *block_cb)
{
    list_del(&block_cb->list);
    flow_block_cb_free(block_cb);
}
// The data pointer is recorded before the request is looked at, so refused calls show up in
// indr_calls too.
int indr_cb(net_device *dev, qdisc *sch, void *cb_priv, u32 type, void *type_data, void *data,
            void (*cleanup)(flow_block_cb *))
{
    indr_calls.push_back(data);
    auto *bo = static_cast<flow_block_offload *>(type_data);
    if (!bo || bo->command != FLOW_BLOCK_BIND)
        return -EOPNOTSUPP;
    // cb_priv is passed as ident, as private data and as the indirect owner. The test later
    // unregisters with this same pointer and the same release function, which is how these blocks
    // are found again.
    flow_block_cb *b = flow_indr_block_cb_alloc(cb_a, cb_priv, cb_priv, release_priv, bo, dev, sch, data, cb_priv,
                                                cleanup);
    if (IS_ERR(b))
        return int(PTR_ERR(b));
    flow_block_cb_add(b, bo);
    return 0;
}

TEST_F(flow_offload, indirect_callbacks_count_references_and_replay_remembered_binds)
{
    indr_calls.clear();
    int data = 0, priv = 0;
    LIST_HEAD(classifier_list);
    flow_block_offload bo = {};
    bo.command = FLOW_BLOCK_BIND;
    bo.binder_type = FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS;
    INIT_LIST_HEAD(&bo.cb_list);
    // A replayed bind has no caller waiting to splice its cb_list, so the request itself says
    // which list the new blocks must end up on.
    bo.cb_list_head = &classifier_list;
    EXPECT_FALSE(flow_indr_dev_exists());
    EXPECT_EQ(flow_indr_dev_setup_offload(nullptr, nullptr, 0, &data, &bo, indr_cleanup), -EOPNOTSUPP)
        << "nobody offloads: the request is remembered only";

    // Registering replays the remembered bind into the classifier's list.
    ASSERT_EQ(flow_indr_dev_register(indr_cb, &priv), 0);
    EXPECT_TRUE(flow_indr_dev_exists());
    EXPECT_EQ(indr_calls, std::vector<void *>{&data});
    EXPECT_FALSE(list_empty(&classifier_list));
    ASSERT_EQ(flow_indr_dev_register(indr_cb, &priv), 0);
    EXPECT_EQ(indr_calls.size(), 1u) << "a second registration only counts";

    // A new bind reaches the callback now.
    flow_block_offload bo2 = bo;
    // Copying bo also copied list pointers that refer to bo's own head, so the copy needs a fresh,
    // empty list before blocks are added to it.
    INIT_LIST_HEAD(&bo2.cb_list);
    int data2 = 0;
    // The result is the number of callbacks that accepted the request: one is registered and it
    // returned 0.
    EXPECT_EQ(flow_indr_dev_setup_offload(nullptr, nullptr, 0, &data2, &bo2, indr_cleanup), 1);
    list_splice_init(&bo2.cb_list, &classifier_list);

    flow_indr_dev_unregister(indr_cb, &priv, release_priv);
    EXPECT_TRUE(flow_indr_dev_exists()) << "one reference is left";
    // This drops the last reference, so indr_cleanup now runs for both blocks, the replayed one
    // and the one spliced in by hand, and empties classifier_list.
    flow_indr_dev_unregister(indr_cb, &priv, release_priv);
    EXPECT_FALSE(flow_indr_dev_exists());
    EXPECT_TRUE(list_empty(&classifier_list)) << "the blocks were cleaned up";

    // Forget the remembered binds.
    bo.command = FLOW_BLOCK_UNBIND;
    flow_indr_dev_setup_offload(nullptr, nullptr, 0, &data, nullptr, indr_cleanup);
    flow_block_offload un = bo;
    INIT_LIST_HEAD(&un.cb_list);
    flow_indr_dev_setup_offload(nullptr, nullptr, 0, &data, &un, indr_cleanup);
    un.cb_list_head = &classifier_list;
    flow_block_offload un2 = un;
    INIT_LIST_HEAD(&un2.cb_list);
    // Remembered binds outlive the registration and hold the addresses of this case's locals, so
    // there is one unbind for data and one for data2. A bind left behind would be replayed to the
    // next callback registered.
    flow_indr_dev_setup_offload(nullptr, nullptr, 0, &data2, &un2, indr_cleanup);
}

// The length is given and stored explicitly, so the bytes are compared with memcmp and no
// terminator is relied on.
TEST_F(flow_offload, action_cookies_keep_their_bytes)
{
    flow_action_cookie *c = flow_action_cookie_create("abcd", 4, GFP_KERNEL);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->cookie_len, 4u);
    EXPECT_EQ(std::memcmp(c->cookie, "abcd", 4), 0);
    flow_action_cookie_destroy(c);
}

} // namespace
