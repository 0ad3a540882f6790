// Polling contexts on test devices: the weight message, polls that use their weight, exceed it
// or finish early, a schedule missed while scheduled, the interrupt deferral with its timer,
// id allocation and its wrap, threaded polling with a disable during a poll, and busy polling
// of a context by its id.
#include "net/nl_env.h"
#include "net/netdev_env.h"
#include "net/skb_env.h"

#include <tests/shared/printk_capture.h>
#include <tests/shared/warn_capture.h>
#include <vorel/bottom_half.h>
#include <vorel/busy_poll.h>
#include <vorel/delay.h>
#include <vorel/hrtimer.h>
#include <vorel/netdev_queues.h>
#include <vorel/netdevice.h>
#include <vorel/preempt.h>
#include <vorel/sched.h>
#include <vorel/skbuff.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace vorel;
using namespace net_test;

int delivered;

int rcv_count(skbuff *skb, net_device *, packet_type *, net_device *)
{
    delivered++;
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

skbuff *frame() { return testdev::frame(nullptr, 0x0800); }

std::vector<std::string> polls(testdev::config &cfg)
{
    std::vector<std::string> v;
    for (auto &l : cfg.log)
        if (l.rfind("poll ", 0) == 0)
            v.push_back(l);
    return v;
}

// Runs pending receive work: the softirq, then ksoftirqd and the threads.
void settle_rx()
{
    local_bh_disable();
    local_bh_enable();
    for (int i = 0; i < 50 && !list_empty(&net_queues.rx_poll_list); i++)
        msleep(1);
}

struct napi_env : netdev_env {
    packet_type ip = {};
    void SetUp() override
    {
        netdev_env::SetUp();
        skb_test::ensure_skb_caches();
        delivered = 0;
        ip.type = cpu_to_be16(0x0800);
        ip.rcv = rcv_count;
        dev_add_pack(&ip);
    }
    void TearDown() override
    {
        dev_remove_pack(&ip);
        netdev_env::TearDown();
    }
    net_device *polled_dev(testdev::config &cfg, int weight)
    {
        cfg.napi_weight = weight;
        net_device *dev = add_dev(&init_net, cfg, "np%d");
        EXPECT_NE(dev, nullptr);
        testdev::start(dev);
        return dev;
    }
    void fill(testdev::config &cfg, int n)
    {
        for (int i = 0; i < n; i++)
            cfg.rx_ring.push_back(frame());
    }
    void drop(net_device *dev, testdev::config &cfg)
    {
        napi_struct *napi = testdev::napi_of(dev);
        if (!(napi->state & NAPIF_STATE_NPSVC))
            napi_disable(napi);
        for (skbuff *skb : cfg.rx_ring)
            kfree_skb(skb);
        cfg.rx_ring.clear();
        remove_dev(dev);
    }
};

TEST_F(napi_env, a_weight_above_64_is_reported_once)
{
    struct row {
        int weight;
        bool message;
    } rows[] = {{64, false}, {65, true}, {65, false}};
    warn_guard w; // clears the once-only marks
    for (const row &r : rows) {
        test_log::clear();
        testdev::config cfg;
        net_device *dev = polled_dev(cfg, r.weight);
        // Added before registration: the device is still unnamed.
        std::string want = "(unnamed net_device) (uninitialized): netif_napi_add_weight_locked() called with weight 65\n";
        EXPECT_EQ(test_log::plain().find(want) != std::string::npos, r.message) << r.weight << test_log::plain();
        EXPECT_EQ(testdev::napi_of(dev)->weight, r.weight);
        drop(dev, cfg);
    }
}

TEST_F(napi_env, polls_that_use_their_weight_are_polled_again_until_one_finishes_early)
{
    testdev::config cfg;
    net_device *dev = polled_dev(cfg, 64);
    napi_struct *napi = testdev::napi_of(dev);
    napi_enable(napi);
    EXPECT_TRUE(napi_id_valid(napi->napi_id));
    fill(cfg, 200);
    local_bh_disable();
    EXPECT_TRUE(napi_schedule(napi));
    EXPECT_FALSE(napi_schedule(napi)) << "already scheduled: marked missed";
    local_bh_enable();
    settle_rx();
    // The missed request makes one more poll after the one that finished early.
    EXPECT_EQ(polls(cfg),
              (std::vector<std::string>{"poll 64 64", "poll 64 64", "poll 64 64", "poll 64 8", "poll 64 0"}));
    EXPECT_EQ(delivered, 200);
    EXPECT_EQ(napi->state & (NAPIF_STATE_SCHED | NAPIF_STATE_MISSED), 0u);
    drop(dev, cfg);
}

TEST_F(napi_env, the_receive_softirq_stops_at_its_budget_and_continues_later)
{
    // Six contexts of 64 packets each: one run polls each once until the budget of 300 is
    // spent, here in the fifth poll; the sixth comes first in the next run.
    testdev::config cfg[6];
    net_device *devs[6];
    for (int i = 0; i < 6; i++) {
        devs[i] = polled_dev(cfg[i], 64);
        napi_enable(testdev::napi_of(devs[i]));
        fill(cfg[i], 64);
    }
    u32 squeezes = net_queues.budget_squeezes;
    local_bh_disable();
    for (net_device *d : devs)
        napi_schedule(testdev::napi_of(d));
    net_rx_action();
    EXPECT_EQ(delivered, 320);
    EXPECT_EQ(net_queues.budget_squeezes, squeezes + 1);
    ASSERT_FALSE(list_empty(&net_queues.rx_poll_list));
    EXPECT_EQ(list_first_entry(&net_queues.rx_poll_list, &napi_struct::poll_list), testdev::napi_of(devs[5]));
    local_bh_enable();
    settle_rx();
    EXPECT_EQ(delivered, 384);
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(polls(cfg[i]).size(), 2u) << i << ": 64 packets, then the poll that finds none";
        drop(devs[i], cfg[i]);
    }
}

// Reports one more than its weight once, then polls normally.
void over_budget_once(net_device *dev)
{
    testdev::config &cfg = testdev::config_of(dev);
    if (polls(cfg).size() == 1)
        cfg.poll_result = -1;
}

TEST_F(napi_env, a_poll_over_its_weight_is_reported_once_and_polled_again)
{
    warn_guard w;
    testdev::config cfg;
    cfg.poll_result = 65;
    cfg.poll_hook = over_budget_once;
    net_device *dev = polled_dev(cfg, 64);
    napi_struct *napi = testdev::napi_of(dev);
    napi_enable(napi);
    test_log::clear();
    local_bh_disable();
    napi_schedule(napi);
    local_bh_enable();
    settle_rx();
    EXPECT_EQ(polls(cfg), (std::vector<std::string>{"poll 64 0", "poll 64 0"}));
    std::string log = test_log::plain();
    EXPECT_NE(log.find("returned 65, exceeding its budget of 64.\n"), std::string::npos) << log;
    EXPECT_NE(log.find(std::string(dev->name) + ": NAPI poll function "), std::string::npos) << log;
    EXPECT_EQ(napi->state & NAPIF_STATE_SCHED, 0u);
    drop(dev, cfg);
}

TEST_F(napi_env, a_schedule_while_scheduled_is_missed_and_polls_once_more)
{
    testdev::config cfg;
    net_device *dev = polled_dev(cfg, 64);
    napi_struct *napi = testdev::napi_of(dev);
    napi_enable(napi);
    local_bh_disable();
    ASSERT_TRUE(napi_schedule_prep(napi));
    EXPECT_FALSE(napi_schedule_prep(napi));
    EXPECT_TRUE(napi->state & NAPIF_STATE_MISSED);
    // The owner completes: the missed request schedules it again.
    EXPECT_FALSE(napi_complete_done(napi, 0));
    EXPECT_TRUE(napi->state & NAPIF_STATE_SCHED);
    EXPECT_FALSE(napi->state & NAPIF_STATE_MISSED);
    EXPECT_FALSE(list_empty(&napi->poll_list));
    local_bh_enable();
    settle_rx();
    EXPECT_EQ(polls(cfg), (std::vector<std::string>{"poll 64 0"}));
    EXPECT_EQ(napi->state & NAPIF_STATE_SCHED, 0u);
    drop(dev, cfg);
}

TEST_F(napi_env, interrupt_deferral_arms_the_flush_timer_for_its_count_of_completions)
{
    testdev::config cfg;
    net_device *dev = polled_dev(cfg, 64);
    napi_struct *napi = testdev::napi_of(dev);
    napi_enable(napi);
    napi->defer_hard_irqs = 2;
    napi->gro_flush_timeout = 20000;
    struct step {
        int work;
        bool result;
        u32 countdown;
        bool armed;
    } steps[] = {{5, false, 1, true}, {0, false, 0, true}, {0, true, 0, false}};
    for (const step &s : steps) {
        local_bh_disable();
        ASSERT_TRUE(napi_schedule_prep(napi));
        EXPECT_EQ(napi_complete_done(napi, s.work), s.result) << s.work;
        EXPECT_EQ(napi->defer_hard_irqs_count, s.countdown);
        EXPECT_EQ(hrtimer_cancel(&napi->timer) == 1, s.armed);
        EXPECT_EQ(napi->state & NAPIF_STATE_SCHED, 0u);
        local_bh_enable();
    }
    // An armed timer schedules the context itself.
    local_bh_disable();
    ASSERT_TRUE(napi_schedule_prep(napi));
    EXPECT_FALSE(napi_complete_done(napi, 1));
    local_bh_enable();
    fill(cfg, 1);
    // The poll's own completions with the countdown reloaded: two more timer polls, then the
    // interrupt would be on again.
    for (int i = 0; i < 50 && (polls(cfg).size() < 3 || hrtimer_active(&napi->timer)); i++)
        msleep(1);
    EXPECT_EQ(delivered, 1) << "the watchdog scheduled a poll";
    EXPECT_EQ(polls(cfg), (std::vector<std::string>{"poll 64 1", "poll 64 0", "poll 64 0"}));
    EXPECT_FALSE(hrtimer_active(&napi->timer));
    drop(dev, cfg);
}

TEST_F(napi_env, ids_wrap_to_the_first_valid_one_skipping_ids_in_use)
{
    testdev::config ca, cb, cc;
    net_device *a = polled_dev(ca, 64), *b = polled_dev(cb, 64), *c = polled_dev(cc, 64);
    // The first id not in use from want on (ids below 2 are never handed out).
    auto free_from = [](unsigned int want) {
        while (napi_by_id(want))
            want++;
        return want;
    };
    unsigned int saved = napi_gen_id;
    napi_gen_id = 1;
    unsigned int want_c = free_from(2);
    napi_enable(testdev::napi_of(c));
    EXPECT_EQ(testdev::napi_of(c)->napi_id, want_c);
    napi_gen_id = ~0u - 1;
    napi_enable(testdev::napi_of(a));
    EXPECT_EQ(testdev::napi_of(a)->napi_id, ~0u);
    unsigned int want_b = free_from(2);
    EXPECT_GT(want_b, want_c) << "the id c took is skipped";
    napi_enable(testdev::napi_of(b));
    EXPECT_EQ(testdev::napi_of(b)->napi_id, want_b) << "wrapped to the first free id from 2";
    for (net_device *d : {a, b, c}) {
        EXPECT_EQ(napi_by_id(testdev::napi_of(d)->napi_id), testdev::napi_of(d));
        EXPECT_EQ(dev_get_by_napi_id(testdev::napi_of(d)->napi_id), d);
    }
    EXPECT_EQ(dev_get_by_napi_id(1), nullptr);
    napi_struct *locked = netdev_napi_by_id_lock(&init_net, want_b);
    EXPECT_EQ(locked, testdev::napi_of(b));
    EXPECT_TRUE(mutex_is_locked(&b->lock));
    if (locked)
        netdev_unlock(b);
    // Disabled contexts leave the hash.
    unsigned int id = testdev::napi_of(a)->napi_id;
    drop(a, ca);
    EXPECT_EQ(napi_by_id(id), nullptr);
    drop(b, cb);
    drop(c, cc);
    napi_gen_id = saved;
}

// Whether the thread's poll ran while a disable was pending.
int polls_during_disable;
void note_disable(net_device *dev)
{
    if (napi_disable_pending(testdev::napi_of(dev)))
        polls_during_disable++;
}

TEST_F(napi_env, threaded_polling_and_a_disable_that_waits_for_the_threads_poll)
{
    // Threads need kthreadd: the body runs as process 1.
    cred_test::as_process1([this] {
        testdev::config cfg;
        net_device *dev = polled_dev(cfg, 64);
        napi_struct *napi = testdev::napi_of(dev);
        napi_enable(napi);
        netdev_lock(dev);
        ASSERT_EQ(netif_set_threaded(dev, NETDEV_NAPI_THREADED_ENABLED), 0);
        netdev_unlock(dev);
        ASSERT_NE(napi->thread, nullptr);
        EXPECT_EQ(std::string(napi->thread->comm), std::string("napi/") + dev->name + "-" + std::to_string(napi->napi_id));
        EXPECT_TRUE(napi->state & NAPIF_STATE_THREADED);

        fill(cfg, 3);
        napi_schedule(napi);
        for (int i = 0; i < 50 && delivered < 3; i++)
            msleep(1);
        EXPECT_EQ(delivered, 3) << "the thread polled";
        EXPECT_TRUE(list_empty(&net_queues.rx_poll_list)) << "the softirq was not asked";

        // The thread is woken but has not polled yet when the disable starts: the disable waits
        // while the thread polls, and takes the context once the poll gave it back.
        polls_during_disable = 0;
        cfg.poll_hook = note_disable;
        fill(cfg, 1);
        preempt_disable();
        napi_schedule(napi);
        EXPECT_TRUE(napi->state & NAPIF_STATE_SCHED_THREADED);
        preempt_enable_no_resched();
        napi_disable(napi);
        EXPECT_EQ(polls_during_disable, 1) << "the disable waited for the thread's poll";
        EXPECT_EQ(delivered, 4);
        EXPECT_TRUE(napi->state & NAPIF_STATE_SCHED);
        EXPECT_FALSE(napi->state & NAPIF_STATE_SCHED_THREADED);
        EXPECT_FALSE(napi->state & NAPIF_STATE_THREADED);
        cfg.poll_hook = nullptr;
        drop(dev, cfg);
    });
}

bool until_delivered(void *arg, unsigned long) { return delivered >= *static_cast<int *>(arg); }

TEST_F(napi_env, a_busy_poller_polls_the_context_of_its_id_and_gives_it_back)
{
    testdev::config cfg;
    net_device *dev = polled_dev(cfg, 64);
    napi_struct *napi = testdev::napi_of(dev);
    napi_enable(napi);
    fill(cfg, 3);
    int want = 3;
    napi_busy_loop(napi->napi_id, until_delivered, &want, false, 8);
    EXPECT_EQ(delivered, 3);
    EXPECT_EQ(napi->state & (NAPIF_STATE_SCHED | NAPIF_STATE_IN_BUSY_POLL), 0u) << "given back";
    // A context the softirq owns is not taken; prefer-busy-poll is left for it.
    local_bh_disable();
    ASSERT_TRUE(napi_schedule_prep(napi));
    napi_busy_loop(napi->napi_id, nullptr, nullptr, true, 8);
    EXPECT_TRUE(napi->state & NAPIF_STATE_PREFER_BUSY_POLL);
    __napi_schedule(napi);
    local_bh_enable();
    settle_rx();
    EXPECT_EQ(napi->state & (NAPIF_STATE_SCHED | NAPIF_STATE_PREFER_BUSY_POLL), 0u);
    // Resuming interrupts schedules only with a suspension time-out.
    size_t before = polls(cfg).size();
    napi_resume_irqs(napi->napi_id);
    settle_rx();
    EXPECT_EQ(polls(cfg).size(), before);
    napi->irq_suspend_timeout = 1000000;
    napi_suspend_irqs(napi->napi_id);
    EXPECT_TRUE(hrtimer_is_queued(&napi->timer));
    napi_resume_irqs(napi->napi_id);
    settle_rx();
    EXPECT_EQ(polls(cfg).size(), before + 1);
    hrtimer_cancel(&napi->timer);
    napi_busy_loop(12345, nullptr, nullptr, false, 8); // an unknown id polls nothing
    drop(dev, cfg);
}

TEST_F(napi_env, the_backlog_is_a_context_without_an_id_polled_by_the_softirq)
{
    napi_struct *b = &net_queues.backlog_napi;
    EXPECT_EQ(b->poll, process_backlog);
    EXPECT_EQ(b->napi_id, 0u);
    testdev::config cfg;
    net_device *dev = add_dev(&init_net, cfg, "bk%d");
    testdev::start(dev);
    skbuff *skb = frame();
    skb->dev = dev;
    EXPECT_EQ(testdev::loop_rx(skb), NET_RX_SUCCESS);
    EXPECT_EQ(delivered, 1) << "bottom halves on: delivered when netif_rx returns";
    EXPECT_EQ(cfg.log.back(), std::string("loop ") + dev->name);
    remove_dev(dev);
}

} // namespace
