// The network device core: the receive-side scaling key, busy polling and the any-context
// packet free.  No network device
// is registered, so no sock carries a NAPI id: busy polling never has a queue to poll, and its
// calls stay at their least forms until network devices are built.
#include <vorel/bug.h>
#include <vorel/busy_poll.h>
#include <vorel/dump_stack.h>
#include <vorel/errno.h>
#include <vorel/net.h>
#include <vorel/netdevice.h>
#include <vorel/once.h>
#include <vorel/printk.h>
#include <vorel/random.h>
#include <vorel/rtnetlink.h>
#include <vorel/sched_clock.h>
#include <vorel/skbuff.h>
#include <vorel/string.h>

namespace vorel {

// The system's default is no busy polling ("net/core/busy_poll").
constinit unsigned int sysctl_net_busy_poll = 0;

constinit u8 netdev_rss_key[256] = {};

static void rss_key_draw(u8 *key) { get_random_bytes(key, sizeof(netdev_rss_key)); }

void netdev_rss_key_fill(void *buffer, size_t len)
{
    BUG_ON(len > sizeof(netdev_rss_key));
    DO_ONCE(rss_key_draw, netdev_rss_key);
    memcpy(buffer, netdev_rss_key, len);
}

constinit list_head net_todo_list = LIST_HEAD_INIT(net_todo_list);

void netdev_run_todo()
{
    // The list is taken while RTNL is still held; no device registration exists yet to queue
    // an unregistration on it.
    LIST_HEAD(list);
    list_splice_init(&net_todo_list, &list);
    __rtnl_unlock();
    WARN_ON(!list_empty(&list));
}

unsigned long busy_loop_current_time() { return static_cast<unsigned long>(local_clock() >> 10); }

// No device queue exists to poll.
void napi_busy_loop(unsigned int, bool (*)(void *, unsigned long), void *, bool, u16) {}

// No device queue has interrupts to hold off or give back.
void napi_suspend_irqs(unsigned int) {}
void napi_resume_irqs(unsigned int) {}

// The interface requests: no network device exists to take one, so every command is unknown.
int dev_ioctl(net *, unsigned int, void *, void *, bool *need_copyout)
{
    *need_copyout = false;
    return -ENOTTY;
}

// Slab and page frees may run in any context on this system, so a packet freed from an
// interrupt handler is freed at once rather than queued for the transmit-completion softirq.
void dev_kfree_skb_any_reason(skbuff *skb, u32 reason) { sk_skb_reason_drop(nullptr, skb, reason); }

void netdev_rx_csum_fault(net_device *dev, skbuff *skb)
{
    static bool reported;
    if (reported)
        return;
    reported = true;
    pr_err("%s: hw csum failure\n", dev ? dev->name : "");
    pr_err("skb len=%u headroom=%u headlen=%u ip_summed=%u csum=%#x\n", skb->len, skb_headroom(skb), skb_headlen(skb),
           unsigned(skb->ip_summed), skb->csum);
    dump_stack();
}

} // namespace vorel
