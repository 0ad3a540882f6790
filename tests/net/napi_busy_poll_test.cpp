// Busy polling from epoll: a sock that received through a test device's polling context keeps
// the context's id, and an epoll waiter on its socket polls that context itself (its interrupt
// never scheduled it) until the packet it waits for arrives.
#include "net/sock_family.h"
#include "net/netdev_env.h"

#include <vorel/anon_inodes.h>
#include <vorel/bottom_half.h>
#include <vorel/busy_poll.h>
#include <vorel/eventpoll.h>
#include <vorel/netdev_queues.h>
#include <vorel/netdevice.h>
#include <vorel/skbuff.h>
#include <vorel/timekeeping.h>
#include <uapi/vorel/eventpoll.h>
#include <uapi/vorel/poll.h>

#include <string>

namespace {

using namespace vorel;
using namespace net_test;
using namespace sock_test;

sock *target;

// Queues every packet on the target sock, which learns the context it came through.
int rcv_to_sock(skbuff *skb, net_device *, packet_type *, net_device *)
{
    sk_mark_napi_id(target, skb);
    if (__sock_queue_rcv_skb(target, skb)) {
        kfree_skb(skb);
        return NET_RX_DROP;
    }
    return NET_RX_SUCCESS;
}

skbuff *frame() { return testdev::frame(nullptr, 0x0801); }

struct busy_poll_env : family_env {
    void SetUp() override
    {
        family_env::SetUp();
        ASSERT_EQ(net_dev_init(), 0);
        static bool epoll_ready;
        if (!epoll_ready) {
            epoll_ready = true;
            ASSERT_EQ(anon_inode_init(), 0);
            ASSERT_EQ(eventpoll_init(), 0);
        }
    }
};

TEST_F(busy_poll_env, an_epoll_waiter_busy_polls_the_context_its_socket_received_through)
{
    with_families([] {
        packet_type pt = {};
        pt.type = cpu_to_be16(0x0801);
        pt.rcv = rcv_to_sock;
        dev_add_pack(&pt);
        testdev::config cfg;
        cfg.napi_weight = 64;
        net_device *dev = add_dev(&init_net, cfg, "bp%d");
        ASSERT_NE(dev, nullptr);
        testdev::start(dev);
        napi_struct *napi = testdev::napi_of(dev);
        napi_enable(napi);

        int fd = __sys_socket(OTHER_FAMILY, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        target = sock_of(fd);
        // A first packet through the interrupt's schedule tells the sock its context.
        cfg.rx_ring.push_back(frame());
        local_bh_disable();
        napi_schedule(napi);
        local_bh_enable();
        EXPECT_EQ(READ_ONCE(target->sk_napi_id), napi->napi_id);
        struct file *f = fget(unsigned(fd));
        EXPECT_EQ(sock_file_napi_id(f), napi->napi_id);
        fput(f);
        skbuff *first = skb_dequeue(&target->sk_receive_queue);
        ASSERT_NE(first, nullptr);
        kfree_skb(first);

        unsigned int saved = sysctl_net_busy_poll;
        sysctl_net_busy_poll = 50; // µs
        int epfd = do_epoll_create(0);
        ASSERT_GE(epfd, 0);
        epoll_event_record ev = {POLLIN, 0, 7};
        ASSERT_EQ(do_epoll_ctl(epfd, EP_CTL_ADD, fd, &ev, false), 0);

        // The next packet waits in the device; nothing schedules the context.
        cfg.rx_ring.push_back(frame());
        size_t polls_before = cfg.log.size();
        void *events = test_user::place(nullptr, sizeof(epoll_event_record));
        timespec64 end;
        ktime_get_ts64(&end);
        end.tv_sec += 1;
        EXPECT_EQ(do_epoll_wait(epfd, static_cast<epoll_event_record *>(events), 1, &end), 1);
        epoll_event_record out = uget<epoll_event_record>(events);
        EXPECT_EQ(out.data, 7u);
        EXPECT_TRUE(out.events & POLLIN);
        EXPECT_TRUE(cfg.rx_ring.empty()) << "the waiter polled the device";
        ASSERT_GT(cfg.log.size(), polls_before);
        EXPECT_EQ(cfg.log[polls_before], "poll 8 1") << "one busy-poll round of the default budget";
        EXPECT_EQ(napi->state & (NAPIF_STATE_SCHED | NAPIF_STATE_IN_BUSY_POLL), 0u) << "given back";
        EXPECT_EQ(skb_queue_len(&target->sk_receive_queue), 1u);

        sysctl_net_busy_poll = saved;
        close_now(epfd);
        close_now(fd);
        napi_disable(napi);
        remove_dev(dev);
        dev_remove_pack(&pt);
    });
}

} // namespace
