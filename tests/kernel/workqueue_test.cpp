// Work items: the data word through queueing and execution, one run per queueing, the order
// of runs at a sleepable point and under flushes, queueing from an interrupt handler, cancel,
// and an item that queues itself again from its own function.
#include <algorithm>
#include "shared/irq_source.h"

#include <hosted/irq.h>
#include <vorel/irqflags.h>
#include <vorel/kernel.h>
#include <vorel/preempt.h>
#include <vorel/workqueue.h>

using namespace vorel;

namespace {

std::vector<std::string> runs;

struct named_work {
    work_item work;
    const char *name;
    int requeue = 0; // queue itself again this many times from its function
    bool (*inside)(named_work *) = nullptr;
};

void record(work_item *w)
{
    auto *n = container_of(w, named_work, work);
    runs.push_back(n->name);
    if (n->requeue > 0) {
        n->requeue--;
        EXPECT_TRUE(schedule_work(w)) << "an item may be queued again while it runs";
    }
    if (n->inside)
        n->inside(n);
}

struct item : named_work {
    explicit item(const char *n)
    {
        name = n;
        INIT_WORK(&work, record);
    }
};

u32 data(const work_item &w) { return u32(atomic_long_read(&w.data)); }

struct workqueue_fixture : testing::Test {
    void SetUp() override
    {
        runs.clear();
        local_irq_enable();
    }
    void TearDown() override
    {
        // Leave nothing queued that points into this test's frame.
        flush_workqueue(system_wq);
    }
};

using work_items = workqueue_fixture;

} // namespace

TEST_F(work_items, the_data_word_through_queueing_and_execution)
{
    item a("a");
    EXPECT_EQ(data(a.work), 0xffe00000u) << "no pool, not pending";
    EXPECT_FALSE(work_pending(&a.work));
    EXPECT_TRUE(list_empty(&a.work.entry));

    EXPECT_TRUE(schedule_work(&a.work));
    u32 d = data(a.work);
    EXPECT_EQ(d & 0xff, WORK_PWQ | WORK_PENDING) << "queued layout, colour 0";
    EXPECT_EQ(d & WORK_PWQ_MASK, u32(reinterpret_cast<uintptr_t>(system_wq)));
    EXPECT_FALSE(schedule_work(&a.work)) << "already pending";
    EXPECT_FALSE(queue_work_on(0, nullptr, &a.work));
    EXPECT_TRUE(runs.empty()) << "nothing runs at queueing";

    EXPECT_TRUE(flush_work(&a.work));
    EXPECT_EQ(runs, std::vector<std::string>{"a"}) << "one run for the one queueing";
    EXPECT_EQ(data(a.work), 0u) << "off queue: last pool 0, pending clear";
    EXPECT_FALSE(flush_work(&a.work)) << "nothing left to wait for";
}

TEST_F(work_items, items_run_in_queueing_order_at_the_next_sleepable_point)
{
    item a("a"), b("b"), c("c");
    schedule_work(&b.work);
    schedule_work(&a.work);
    queue_work(system_wq, &c.work);

    // Not in atomic context, nor with interrupts off.
    preempt_disable();
    run_queued_work();
    preempt_enable();
    local_irq_disable();
    run_queued_work();
    local_irq_enable();
    EXPECT_TRUE(runs.empty());

    run_queued_work();
    EXPECT_EQ(runs, (std::vector<std::string>{"b", "a", "c"}));
}

TEST_F(work_items, queued_again_while_running_it_runs_once_more_at_the_next_point)
{
    item a("a");
    a.requeue = 1;
    schedule_work(&a.work);
    run_queued_work();
    EXPECT_EQ(runs, std::vector<std::string>{"a"}) << "the new instance was queued after the run began";
    EXPECT_TRUE(work_pending(&a.work));
    run_queued_work();
    EXPECT_EQ(runs, (std::vector<std::string>{"a", "a"}));
    EXPECT_FALSE(work_pending(&a.work));
}

TEST_F(work_items, flush_work_runs_up_to_its_item_and_no_further)
{
    item a("a"), b("b"), c("c");
    EXPECT_FALSE(flush_work(&b.work)) << "neither queued nor running";
    schedule_work(&a.work);
    schedule_work(&b.work);
    schedule_work(&c.work);
    EXPECT_TRUE(flush_work(&b.work));
    EXPECT_EQ(runs, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(work_pending(&c.work));

    // flush_workqueue runs what was queued before it; what those items queue waits.
    item d("d");
    static item *chained;
    chained = &d;
    c.inside = [](named_work *) {
        schedule_work(&chained->work);
        return true;
    };
    flush_workqueue(system_wq);
    EXPECT_EQ(runs, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(work_pending(&d.work));
    run_queued_work();
    EXPECT_EQ(runs, (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST_F(work_items, a_flush_inside_an_item_runs_others_but_never_the_item_itself)
{
    item a("a"), b("b");
    static item *other;
    other = &b;
    a.requeue = 1;
    a.inside = [](named_work *self) {
        if (runs.size() == 1) {
            schedule_work(&other->work); // behind a's second instance
            EXPECT_TRUE(flush_work(&other->work));
            EXPECT_EQ(runs, (std::vector<std::string>{"a", "b"})) << "b ran, a's new instance waits";
            EXPECT_TRUE(work_pending(&self->work));
            run_queued_work(); // a sleepable point inside an item runs nothing
            EXPECT_EQ(runs.size(), 2u);
        }
        return true;
    };
    schedule_work(&a.work);
    run_queued_work();
    EXPECT_EQ(runs, (std::vector<std::string>{"a", "b"}));
    run_queued_work();
    EXPECT_EQ(runs, (std::vector<std::string>{"a", "b", "a"}));
}

TEST_F(work_items, cancel_takes_a_pending_item_back)
{
    item a("a"), b("b");
    EXPECT_FALSE(cancel_work_sync(&a.work));
    EXPECT_EQ(data(a.work), 0xffe00000u) << "an idle item is left as it was";
    schedule_work(&a.work);
    schedule_work(&b.work);
    EXPECT_TRUE(cancel_work_sync(&a.work));
    EXPECT_FALSE(work_pending(&a.work));
    EXPECT_TRUE(list_empty(&a.work.entry));
    EXPECT_EQ(data(a.work), 0u);
    run_queued_work();
    EXPECT_EQ(runs, std::vector<std::string>{"b"});
    EXPECT_TRUE(schedule_work(&a.work)) << "queueable again";

    // An item that queues itself from its function: after the cancel it is neither pending
    // nor running.
    item c("c");
    c.requeue = 5;
    schedule_work(&c.work);
    run_queued_work();
    EXPECT_TRUE(cancel_work_sync(&c.work));
    run_queued_work();
    EXPECT_EQ(std::count(runs.begin(), runs.end(), "c"), 1);
    EXPECT_FALSE(work_pending(&c.work));
}

TEST_F(work_items, an_interrupt_handler_may_queue)
{
    static item *from_irq;
    static std::vector<bool> queued;
    item a("irq");
    from_irq = &a;
    queued.clear();
    test_irq::set_external([](pt_regs *) {
        hosted_set_external_level(false);
        queued.push_back(schedule_work(&from_irq->work));
        queued.push_back(schedule_work(&from_irq->work));
        run_queued_work(); // interrupt context: nothing runs here
        EXPECT_TRUE(runs.empty());
    });
    hosted_set_external_level(true);
    hosted_irq_point();
    test_irq::set_external(nullptr);
    EXPECT_EQ(queued, (std::vector<bool>{true, false}));
    run_queued_work();
    EXPECT_EQ(runs, std::vector<std::string>{"irq"});
}

TEST_F(work_items, a_static_item_is_ready_to_queue)
{
    static DECLARE_WORK(w, [](work_item *) { runs.push_back("static"); });
    EXPECT_EQ(data(w), 0xffe00000u);
    EXPECT_TRUE(schedule_work(&w));
    EXPECT_TRUE(flush_work(&w));
    EXPECT_EQ(runs, std::vector<std::string>{"static"});
}
