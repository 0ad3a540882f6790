// Lock-less lists and the light-weight queue: order, single-consumer removals, and the queue's
// lock-free emptiness test.
#include <vector>

#include <hosted/task.h>
#include <vorel/kernel.h>
#include <vorel/lwq.h>

using namespace vorel;

namespace {

struct item {
    int v;
    llist_node node;
    lwq_node qnode;
};

std::vector<int> values(llist_node *n, bool queue = false)
{
    std::vector<int> r;
    for (; n; n = n->next)
        r.push_back(queue ? container_of(reinterpret_cast<lwq_node *>(n), item, qnode)->v
                          : container_of(n, item, node)->v);
    return r;
}

} // namespace

TEST(llist, push_drain_reverse_and_single_consumer_removals)
{
    item it[4] = {{1, {}, {}}, {2, {}, {}}, {3, {}, {}}, {4, {}, {}}};
    llist_head h = LLIST_HEAD_INIT(h);
    EXPECT_TRUE(llist_empty(&h));
    EXPECT_EQ(llist_del_first(&h), nullptr);
    EXPECT_TRUE(llist_add(&it[0].node, &h)) << "was empty";
    EXPECT_FALSE(llist_add(&it[1].node, &h));
    it[2].node.next = &it[3].node;
    EXPECT_FALSE(llist_add_batch(&it[2].node, &it[3].node, &h));
    EXPECT_EQ(values(h.first), (std::vector<int>{3, 4, 2, 1}));
    EXPECT_FALSE(llist_del_first_this(&h, &it[1].node));
    EXPECT_TRUE(llist_del_first_this(&h, &it[2].node));
    EXPECT_EQ(llist_del_first(&h), &it[3].node);
    EXPECT_EQ(values(h.first), (std::vector<int>{2, 1}));
    llist_node *all = llist_del_all(&h);
    EXPECT_TRUE(llist_empty(&h));
    EXPECT_EQ(values(llist_reverse_order(all)), (std::vector<int>{1, 2}));
    EXPECT_EQ(llist_reverse_order(nullptr), nullptr);
    EXPECT_FALSE(llist_del_first_this(&h, &it[0].node));
}

TEST(lwq, first_in_first_out_across_ready_and_new)
{
    lwq q;
    lwq_init(&q);
    item it[6];
    for (int i = 0; i < 6; i++)
        it[i].v = i;
    // An empty queue answers without the lock: no preemption point even with one due (the
    // schedule loop would have cleared the flag).
    set_thread_flag(tif_need_resched);
    EXPECT_EQ(__lwq_dequeue(&q), nullptr);
    EXPECT_EQ(lwq_dequeue_all(&q), nullptr);
    EXPECT_TRUE(need_resched());
    clear_thread_flag(tif_need_resched);

    EXPECT_TRUE(lwq_enqueue(&it[0].qnode, &q));
    EXPECT_FALSE(lwq_enqueue(&it[1].qnode, &q));
    EXPECT_FALSE(lwq_enqueue(&it[2].qnode, &q));
    EXPECT_FALSE(lwq_empty(&q));
    // The first dequeue moves new into ready; a later enqueue lands in new behind them.
    EXPECT_EQ(__lwq_dequeue(&q), &it[0].qnode.node);
    EXPECT_FALSE(lwq_enqueue(&it[3].qnode, &q)) << "ready still holds nodes";
    EXPECT_EQ(__lwq_dequeue(&q), &it[1].qnode.node);
    EXPECT_EQ(__lwq_dequeue(&q), &it[2].qnode.node);
    EXPECT_EQ(__lwq_dequeue(&q), &it[3].qnode.node);
    EXPECT_EQ(__lwq_dequeue(&q), nullptr);
    EXPECT_TRUE(lwq_empty(&q));

    // Two nodes in ready and two in new: all four in arrival order.
    for (int i = 0; i < 3; i++)
        lwq_enqueue(&it[i].qnode, &q);
    EXPECT_EQ(__lwq_dequeue(&q), &it[0].qnode.node);
    EXPECT_EQ(q.ready, &it[1].qnode.node);
    lwq_enqueue(&it[3].qnode, &q);
    lwq_enqueue(&it[4].qnode, &q);
    EXPECT_EQ(values(lwq_dequeue_all(&q), true), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_TRUE(lwq_empty(&q));
    // Only new, and only ready.
    lwq_enqueue(&it[5].qnode, &q);
    lwq_enqueue(&it[0].qnode, &q);
    EXPECT_EQ(values(lwq_dequeue_all(&q), true), (std::vector<int>{5, 0}));
    EXPECT_EQ(preempt_count(), 0);
}
