// Netlink attributes, byte queue limits, interrupt moderation, work items and mutexes on the
// console after start-up: a message written with the attribute writers and parsed strictly in
// the console's byte order (and refused where it breaks its policy), a heap copy of a string
// attribute, a queue limit growing on starvation, a moderation walk over a device's copied
// profiles whose new profile is applied by a work item, and the run-once and
// decrement-and-lock helpers on their mutexes.
#include "image_test.h"
#include "wq_online.h"

#include <vorel/dim.h>
#include <vorel/dynamic_queue_limits.h>
#include <vorel/errno.h>
#include <vorel/mutex.h>
#include <vorel/netdevice.h>
#include <vorel/nlattr.h>
#include <vorel/once.h>
#include <vorel/refcount.h>
#include <vorel/slab.h>
#include <vorel/workqueue.h>

namespace vorel {

namespace {

constexpr nla_policy inner[] = {{}, NLA_POLICY(NLA_U32)};
constexpr nla_policy policy[] = {
    {},
    NLA_POLICY(NLA_U16),
    NLA_POLICY_RANGE(NLA_U32, 1, 30000),
    NLA_POLICY_RANGE(NLA_BE16, 1, 1024),
    NLA_POLICY(NLA_STRING, 8),
    NLA_POLICY_NESTED(inner, 1),
};

int applied;
void apply_profile(work_item *w)
{
    applied++;
    container_of(w, dim, work)->state = DIM_START_MEASURE;
}

int once_runs;
void count_once() { once_runs++; }
bool sleepable_site() { return DO_ONCE_SLEEPABLE(count_once); }

} // namespace

IMAGE_TEST(netlink)
{
    alignas(4) static u8 area[128];
    skbuff skb = {.len = 0, .data_len = 0, .tail = area, .end = area + sizeof(area), .head = area, .data = area};
    u16 a = 0x1234;
    u32 b = 20000;
    be16 port = cpu_to_be16(0x0203);
    IMAGE_CHECK(nla_put(&skb, 1, 2, &a) == 0);
    IMAGE_CHECK(nla_put(&skb, 2, 4, &b) == 0);
    IMAGE_CHECK(nla_put(&skb, 3, 2, &port) == 0);
    IMAGE_CHECK(nla_put(&skb, 4, 4, "eth0") == 0);
    nlattr *nest = nla_reserve(&skb, 5 | NLA_F_NESTED, 8);
    IMAGE_CHECK(nest);
    auto *in = static_cast<nlattr *>(nla_data(nest));
    in->attr_len = 8;
    in->attr_type = 1;
    u32 seven = 7;
    memcpy(nla_data(in), &seven, 4);
    // The first header in the console's order: length 6, type 1, most significant byte first,
    // then the value and two bytes of zero padding.
    static const u8 head[] = {0, 6, 0, 1, 0x12, 0x34, 0, 0};
    IMAGE_CHECK(!memcmp(area, head, sizeof(head)));

    nlattr *tb[6];
    netlink_extack ext = {};
    IMAGE_CHECK(__nla_parse(tb, 5, reinterpret_cast<nlattr *>(area), int(skb.len), policy, NL_VALIDATE_STRICT, &ext) == 0);
    IMAGE_CHECK(nla_get_u16(tb[1]) == 0x1234);
    IMAGE_CHECK(nla_get_u32(tb[2]) == 20000);
    IMAGE_CHECK(be16_to_cpu(nla_get_be16(tb[3])) == 0x0203);
    char *name = nla_strdup(tb[4], GFP_KERNEL);
    IMAGE_CHECK(name && !strcmp(name, "eth0"));
    kfree(name);

    // A network-order field out of its range, read by its bytes.
    nlattr *port_attr = tb[3];
    port = cpu_to_be16(0x0500);
    memcpy(nla_data(port_attr), &port, 2);
    IMAGE_CHECK(__nla_parse(tb, 5, reinterpret_cast<nlattr *>(area), int(skb.len), policy, NL_VALIDATE_STRICT, &ext) ==
                -ERANGE);
    IMAGE_CHECK(ext.msg && !strcmp(ext.msg, "integer out of range") && ext.bad_attr == port_attr);
    IMAGE_CHECK(nla_put(&skb, 6, 100, area) == -EMSGSIZE);
    printk(KERN_INFO "image-test: netlink: %u bytes of attributes parsed, a bad one refused with \"%s\"\n", skb.len,
           ext.msg);
    return 0;
}

IMAGE_TEST(queue_limits)
{
    dql q{};
    dql_init(&q, 100);
    dql_queued(&q, 1000);
    dql_completed(&q, 1000);
    IMAGE_CHECK(q.limit == 1000);
    dql_queued(&q, 3000);
    dql_completed(&q, 500);
    dql_queued(&q, 1000);
    dql_completed(&q, 3500);
    IMAGE_CHECK(q.limit == 4000);
    printk(KERN_INFO "image-test: queue_limits: limit %u after starvation\n", q.limit);
    return 0;
}

// Flushes wait for worker threads: the body runs in a kernel thread.
static int moderation_body();
IMAGE_TEST(moderation) { return image_run_with_workqueues(moderation_body); }

static int moderation_body()
{
    static dim d;
    static net_device dev;
    d = {};
    applied = 0;
    // The device's receive profiles, copied for the mode that starts from the completion; the
    // queue's controller takes the device's work function and mode.
    IMAGE_CHECK(net_dim_init_irq_moder(&dev, DIM_PROFILE_RX, 0, DIM_CQ_PERIOD_MODE_START_FROM_CQE, 0, apply_profile,
                                       nullptr) == 0);
    net_dim_setting(&dev, &d, false);
    IMAGE_CHECK(d.work.func == apply_profile && d.mode == DIM_CQ_PERIOD_MODE_START_FROM_CQE);
    // A first measurement (64 events, 1 ms on the time base) leaves parking to the right: the
    // new profile is applied by the work item at the next flush.
    // Preemption stays off from the queueing to the pending check, so no worker can run the
    // item before it is seen queued; the flush then waits for it wherever it is.
    dim_snapshot s = {};
    net_dim(&d, &s);
    IMAGE_CHECK(d.state == DIM_MEASURE_IN_PROGRESS);
    s.time = d.sample_start.time + NSEC_PER_MSEC;
    s.event_ctr = 64;
    s.pkt_ctr = 100;
    s.byte_ctr = 150000;
    preempt_disable();
    net_dim(&d, &s);
    bool queued = work_pending(&d.work);
    preempt_enable();
    IMAGE_CHECK(d.last_stats.bpms == 150000 && d.last_stats.epms == 64);
    IMAGE_CHECK(d.profile_index == 1 && queued);
    flush_work(&d.work);
    IMAGE_CHECK(applied == 1 && d.state == DIM_START_MEASURE);
    dim_profile p = net_dim_get_rx_irq_moder(&dev, &d);
    IMAGE_CHECK(p.usec == 8 && p.pkts == 128 && p.cq_period_mode == DIM_CQ_PERIOD_MODE_START_FROM_CQE);
    net_dim_free_irq_moder(&dev);
    IMAGE_CHECK(!dev.irq_moder);
    rcu_barrier(); // the profiles go after the grace period
    printk(KERN_INFO "image-test: moderation: profile %u, %u us and %u packets\n", d.profile_index, p.usec, p.pkts);
    return 0;
}

IMAGE_TEST(locks)
{
    static DEFINE_MUTEX(m);
    refcount_t r = REFCOUNT_INIT(2);
    IMAGE_CHECK(!refcount_dec_and_mutex_lock(&r, &m) && !mutex_is_locked(&m));
    IMAGE_CHECK(refcount_dec_and_mutex_lock(&r, &m) && mutex_get_owner(&m) == current);
    mutex_unlock(&m);
    once_runs = 0;
    IMAGE_CHECK(sleepable_site() && !sleepable_site() && once_runs == 1);
    return 0;
}

} // namespace vorel
