// Link watch: carrier, dormant and testing reports from drivers (any context, often interrupts)
// become the device's operational state and its consequences (queueing disciplines activated or
// deactivated, the change announced) later, in process context under RTNL.  Reports that are
// not urgent are processed at most once a second, so a flapping link cannot flood the link
// listeners; a link coming up whose queues were deactivated, and stacked or aggregated devices,
// are processed at once.  Each listed device holds one reference while it waits.
#include <vorel/bitops.h>
#include <asm/barrier.h>
#include <vorel/bug.h>
#include <vorel/jiffies.h>
#include <vorel/netdevice.h>
#include <vorel/pkt_sched.h>
#include <vorel/rtnetlink.h>
#include <vorel/spinlock.h>
#include <vorel/workqueue.h>

namespace vorel {

namespace {

// Devices processed per run: full runs and urgent-only runs.
constexpr int LINKWATCH_BUDGET = 100;

// Private flags of aggregation: a bonding master or port, a team port, a team master.
constexpr u32 IFF_BONDING = 0x4, IFF_TEAM_PORT = 0x2000, IFF_TEAM = 0x400000;

// Bit 0 of linkwatch_flags: urgent processing is already scheduled.
constexpr unsigned int LW_URGENT = 0;
constinit unsigned long linkwatch_flags = 0;
// Before this time (jiffies) non-urgent events wait.
constinit unsigned long linkwatch_nextevent = 0;

constinit list_head lweventlist = LIST_HEAD_INIT(lweventlist);
constinit DEFINE_SPINLOCK(lweventlist_lock);

void linkwatch_event(work_item *work);
// The processing work, on "events_unbound".
constinit delayed_work linkwatch_work = {
    .work = WORK_INITIALIZER(linkwatch_work.work, linkwatch_event),
    .timer = {.entry = {.next = nullptr, .prev_link = nullptr}, .expires = 0, .function = delayed_work_timer_fn,
              .flags = TIMER_IRQSAFE},
    .wq = nullptr,
    .cpu = 0,
};

u8 default_operstate(const net_device *dev)
{
    if (netif_testing(dev))
        return IF_OPER_TESTING;
    if (!netif_carrier_ok(dev)) {
        // A device on top of another is down only because of it when that one has no carrier.
        int iflink = dev_get_iflink(dev);
        if (dev->reg_state <= NETREG_REGISTERED && iflink != dev->ifindex) {
            ASSERT_RTNL();
            net_device *peer = __dev_get_by_index(dev_net(dev), iflink);
            if (peer)
                return netif_carrier_ok(peer) ? IF_OPER_DOWN : IF_OPER_LOWERLAYERDOWN;
        }
        return IF_OPER_DOWN;
    }
    return netif_dormant(dev) ? IF_OPER_DORMANT : IF_OPER_UP;
}

void rfc2863_policy(net_device *dev)
{
    u8 operstate = default_operstate(dev);
    if (operstate == READ_ONCE(dev->operstate))
        return;
    if (operstate == IF_OPER_UP) {
        if (dev->link_mode == IF_LINK_MODE_DORMANT)
            operstate = IF_OPER_DORMANT;
        else if (dev->link_mode == IF_LINK_MODE_TESTING)
            operstate = IF_OPER_TESTING;
    }
    WRITE_ONCE(dev->operstate, operstate);
}

// Some transmit queue's active qdisc is not its configured one: the queues were deactivated.
bool qdisc_tx_changing(const net_device *dev)
{
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        const netdev_queue *txq = netdev_get_tx_queue(dev, i);
        if (READ_ONCE(txq->cur_qdisc) != txq->qdisc_sleeping)
            return true;
    }
    return false;
}

bool linkwatch_urgent_event(net_device *dev)
{
    if (!netif_running(dev))
        return false;
    if (dev->ifindex != dev_get_iflink(dev))
        return true;
    u32 pf = dev->private_flags;
    if (((dev->flags & IFF_SLAVE) && (pf & IFF_BONDING)) || (pf & IFF_TEAM_PORT) ||
        ((dev->flags & IFF_MASTER) && (pf & IFF_BONDING)) || (pf & IFF_TEAM))
        return true;
    return netif_carrier_ok(dev) && qdisc_tx_changing(dev);
}

void linkwatch_add_event(net_device *dev)
{
    unsigned long flags;
    spin_lock_irqsave(&lweventlist_lock, flags);
    if (list_empty(&dev->link_watch_list)) {
        list_add_tail(&dev->link_watch_list, &lweventlist);
        dev_hold(dev);
    }
    spin_unlock_irqrestore(&lweventlist_lock, flags);
}

void linkwatch_schedule_work(bool urgent)
{
    unsigned long delay = linkwatch_nextevent - jiffies;
    if (test_bit(LW_URGENT, &linkwatch_flags))
        return;
    if (urgent) {
        if (test_and_set_bit(LW_URGENT, &linkwatch_flags))
            return;
        delay = 0;
    }
    // The next-event time passed (the difference wrapped) or lies implausibly far ahead.
    if (delay > HZ)
        delay = 0;
    if (test_bit(LW_URGENT, &linkwatch_flags))
        mod_delayed_work(system_unbound_wq, &linkwatch_work, 0);
    else
        queue_delayed_work(system_unbound_wq, &linkwatch_work, delay);
}

void linkwatch_do_dev(net_device *dev)
{
    smp_mb();
    clear_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state);
    rfc2863_policy(dev);
    if (dev->flags & IFF_UP) {
        if (netif_carrier_ok(dev))
            dev_activate(dev);
        else
            dev_deactivate(dev, true);
        netif_state_change(dev);
    }
}

void __linkwatch_run_queue(bool urgent_only)
{
    int budget = LINKWATCH_BUDGET;
    if (urgent_only)
        budget += LINKWATCH_BUDGET;
    // A full run holds the next one back for a second; an urgent-only run never pushes the
    // next-event time further than that.
    if (!urgent_only)
        linkwatch_nextevent = jiffies + HZ;
    else if (time_after(linkwatch_nextevent, jiffies + HZ))
        linkwatch_nextevent = jiffies;
    clear_bit(LW_URGENT, &linkwatch_flags);

    LIST_HEAD(wrk);
    spin_lock_irq(&lweventlist_lock);
    list_splice_init(&lweventlist, &wrk);
    while (!list_empty(&wrk) && budget > 0) {
        net_device *dev = list_first_entry(&wrk, &net_device::link_watch_list);
        list_del_init(&dev->link_watch_list);
        if (!netif_device_present(dev) || (urgent_only && !linkwatch_urgent_event(dev))) {
            list_add_tail(&dev->link_watch_list, &lweventlist);
            continue;
        }
        // The list lock is never held while qdiscs and notifiers run.
        spin_unlock_irq(&lweventlist_lock);
        netdev_lock_ops(dev);
        linkwatch_do_dev(dev);
        netdev_unlock_ops(dev);
        netdev_put(dev);
        budget--;
        spin_lock_irq(&lweventlist_lock);
    }
    // What the budget left goes back in front.
    list_splice_init(&wrk, &lweventlist);
    if (!list_empty(&lweventlist))
        linkwatch_schedule_work(false);
    spin_unlock_irq(&lweventlist_lock);
}

void linkwatch_event(work_item *)
{
    rtnl_lock();
    // Before the next-event time only urgent events are processed.
    __linkwatch_run_queue(time_after(linkwatch_nextevent, jiffies));
    rtnl_unlock();
}

// Takes the device off the event list: true when it was listed (the caller owns its reference).
bool linkwatch_clean_dev(net_device *dev)
{
    bool clean = false;
    unsigned long flags;
    spin_lock_irqsave(&lweventlist_lock, flags);
    if (!list_empty(&dev->link_watch_list)) {
        list_del_init(&dev->link_watch_list);
        clean = true;
    }
    spin_unlock_irqrestore(&lweventlist_lock, flags);
    return clean;
}

} // namespace

void linkwatch_init_dev(net_device *dev)
{
    // A device with carrier that is neither dormant nor testing keeps the state it was given.
    if (!netif_carrier_ok(dev) || netif_dormant(dev) || netif_testing(dev))
        rfc2863_policy(dev);
}

void linkwatch_fire_event(net_device *dev)
{
    bool urgent = linkwatch_urgent_event(dev);
    if (!test_and_set_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state))
        linkwatch_add_event(dev);
    else if (!urgent)
        return;
    linkwatch_schedule_work(urgent);
}

void __linkwatch_sync_dev(net_device *dev)
{
    netdev_ops_assert_locked(dev);
    if (linkwatch_clean_dev(dev)) {
        linkwatch_do_dev(dev);
        netdev_put(dev);
    }
}

void linkwatch_sync_dev(net_device *dev)
{
    if (linkwatch_clean_dev(dev)) {
        netdev_lock_ops(dev);
        linkwatch_do_dev(dev);
        netdev_unlock_ops(dev);
        netdev_put(dev);
    }
}

void linkwatch_run_queue() { __linkwatch_run_queue(false); }

// ---- dormant and testing -------------------------------------------------------------------------

void netif_dormant_on(net_device *dev)
{
    if (!test_and_set_bit(__LINK_STATE_DORMANT, &dev->state))
        linkwatch_fire_event(dev);
}

void netif_dormant_off(net_device *dev)
{
    if (test_and_clear_bit(__LINK_STATE_DORMANT, &dev->state))
        linkwatch_fire_event(dev);
}

void netif_testing_on(net_device *dev)
{
    if (!test_and_set_bit(__LINK_STATE_TESTING, &dev->state))
        linkwatch_fire_event(dev);
}

void netif_testing_off(net_device *dev)
{
    if (test_and_clear_bit(__LINK_STATE_TESTING, &dev->state))
        linkwatch_fire_event(dev);
}

} // namespace vorel
