// Socket memory and the datagram helpers on socks of the tests' own family: option memory
// strictly below optmem_max, the page fragment refilled in place, send buffers waited for
// (-EAGAIN, -EPIPE, -ERESTARTSYS and -EINTR), the protocol's pressure share, receive queueing
// with its drop count, peeking at an offset, the end of data after a shutdown, copies across
// fragments and chained packets, and the zero-copy fill's fragment limit.
#include "net/sock_family.h"

#include <vorel/filter.h>
#include <vorel/page-flags.h>
#include <vorel/signal.h>

#include <vector>

namespace {

using namespace vorel;
using namespace sock_test;
using skb_test::bytes;
using skb_test::layout;

struct sock_mem : family_env {};

TEST_F(sock_mem, option_memory_stays_strictly_below_optmem_max)
{
    with_families([] {
        int fd = __sys_socket(AF_UNIX, SOCK_DGRAM, 0);
        sock *sk = sock_of(fd);
        int max = init_net.optmem_max;
        EXPECT_EQ(sock_kmalloc(sk, max, GFP_KERNEL), nullptr);
        EXPECT_EQ(sock_kmalloc(sk, -1, GFP_KERNEL), nullptr);
        void *m = sock_kmalloc(sk, max - 1, GFP_KERNEL);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), max - 1);
        EXPECT_EQ(sock_kmalloc(sk, 1, GFP_KERNEL), nullptr);
        sock_kfree_s(sk, m, max - 1);
        EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), 0);
        // Option packets count their true size.
        skbuff *skb = sock_omalloc(sk, 100, GFP_KERNEL);
        ASSERT_NE(skb, nullptr);
        EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), int(skb->truesize));
        kfree_skb(skb);
        EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), 0);
        close_now(fd);
    });
}

TEST_F(sock_mem, the_page_fragment_restarts_at_0_once_nobody_else_holds_its_page)
{
    with_families([] {
        page_frag pf = {};
        ASSERT_TRUE(skb_page_frag_refill(32, &pf, GFP_KERNEL));
        page *first = pf.page;
        EXPECT_EQ(pf.offset, 0u);
        EXPECT_EQ(pf.size, 32768u) << "an order-3 page";
        // A packet holds the page: the rest of it is used as long as the request fits.
        get_page(pf.page);
        pf.offset = 32000;
        ASSERT_TRUE(skb_page_frag_refill(32, &pf, GFP_KERNEL));
        EXPECT_EQ(pf.page, first);
        EXPECT_EQ(pf.offset, 32000u);
        // Once the packet let go the page is reused from the start.
        put_page(first);
        ASSERT_TRUE(skb_page_frag_refill(32, &pf, GFP_KERNEL));
        EXPECT_EQ(pf.page, first);
        EXPECT_EQ(pf.offset, 0u);
        // Still held and full: a new page.
        get_page(first);
        pf.offset = 32760;
        ASSERT_TRUE(skb_page_frag_refill(32, &pf, GFP_KERNEL));
        EXPECT_NE(pf.page, first);
        EXPECT_EQ(pf.offset, 0u);
        EXPECT_EQ(page_ref_count(first), 1);
        put_page(first);
        put_page(pf.page);
    });
}

TEST_F(sock_mem, a_full_send_buffer_waits_and_a_signal_ends_the_wait_by_the_time_out_rule)
{
    with_families([] {
        int fd = __sys_socket(AF_UNIX, SOCK_DGRAM, 0);
        sock *sk = sock_of(fd);
        sk->sk_sndbuf = 4480;
        int err = 0;
        skbuff *held = sock_alloc_send_pskb(sk, 4000, 0, 1, &err, 0);
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(held->destructor, sock_wfree);
        EXPECT_EQ(sk_wmem_alloc_get(sk), int(held->truesize));
        EXPECT_GE(sk_wmem_alloc_get(sk), 4480) << "the buffer is now full";
        EXPECT_EQ(sock_alloc_send_pskb(sk, 100, 0, 1, &err, 0), nullptr);
        EXPECT_EQ(err, -EAGAIN);
        EXPECT_TRUE(test_bit(SOCK_NOSPACE, &sk->sk_socket->flags));
        set_thread_flag(tif_sigpending);
        sk->sk_sndtimeo = MAX_SCHEDULE_TIMEOUT_SOCK;
        EXPECT_EQ(sock_alloc_send_pskb(sk, 100, 0, 0, &err, 0), nullptr);
        EXPECT_EQ(err, -ERESTARTSYS) << "no time-out set: the call restarts";
        sk->sk_sndtimeo = 1000;
        EXPECT_EQ(sock_alloc_send_pskb(sk, 100, 0, 0, &err, 0), nullptr);
        EXPECT_EQ(err, -EINTR);
        clear_thread_flag(tif_sigpending);
        sk->sk_err = ECONNRESET;
        EXPECT_EQ(sock_alloc_send_pskb(sk, 100, 0, 1, &err, 0), nullptr);
        EXPECT_EQ(err, -ECONNRESET);
        EXPECT_EQ(sk->sk_err, 0);
        sk->sk_shutdown = SEND_SHUTDOWN;
        EXPECT_EQ(sock_alloc_send_pskb(sk, 100, 0, 1, &err, 0), nullptr);
        EXPECT_EQ(err, -EPIPE);
        sk->sk_shutdown = 0;
        kfree_skb(held);
        EXPECT_EQ(sk_wmem_alloc_get(sk), 0);
        skbuff *skb = sock_alloc_send_pskb(sk, 100, 3000, 1, &err, 0);
        ASSERT_NE(skb, nullptr);
        EXPECT_EQ(skb->data_len, 3000u);
        kfree_skb(skb);
        close_now(fd);
    });
}

// A protocol that accounts pages: limits 10, 20 and 30 pages, four socks, no minimum buffers.
struct accounting {
    atomic_long_t allocated = {};
    int per_cpu = 0;
    atomic_t sockets = {};
    unsigned long pressure = 0;
    long mem[3] = {10, 20, 30};
    int wmem[3] = {0, 0, 0};
    int rmem[3] = {0, 0, 0};
};

TEST_F(sock_mem, under_pressure_a_sock_below_its_average_share_still_gets_memory)
{
    with_families([] {
        int fd = __sys_socket(AF_UNIX, SOCK_DGRAM, 0);
        sock *sk = sock_of(fd);
        accounting a;
        proto p = *sk->sk_prot;
        p.memory_allocated = &a.allocated;
        p.per_cpu_fw_alloc = &a.per_cpu;
        p.sockets_allocated = &a.sockets;
        p.memory_pressure = &a.pressure;
        p.sysctl_mem = a.mem;
        p.sysctl_wmem = a.wmem;
        p.sysctl_rmem = a.rmem;
        proto *saved = sk->sk_prot;
        sk->sk_prot = &p;
        atomic_set(&a.sockets, 4);
        atomic_long_set(&a.allocated, 24);
        a.pressure = 1;
        WRITE_ONCE(sysctl_mem_pcpu_rsv, 1); // every charge reaches the global count
        // Using 5 pages after the charge: 4 socks x 6 pages = 24, below the hard limit of 30.
        sk->sk_forward_alloc = 4 * 4096;
        EXPECT_EQ(__sk_mem_schedule(sk, 4096, SK_MEM_RECV), 1);
        EXPECT_EQ(sk->sk_forward_alloc, 5 * 4096);
        EXPECT_EQ(atomic_long_read(&a.allocated), 25);
        // Using 8 pages: 4 x 8 = 32 is more than the share; refused and given back.
        sk->sk_forward_alloc = 7 * 4096;
        EXPECT_EQ(__sk_mem_schedule(sk, 4096, SK_MEM_RECV), 0);
        EXPECT_EQ(sk->sk_forward_alloc, 7 * 4096);
        EXPECT_EQ(atomic_long_read(&a.allocated), 25);
        // A stream send that reached its send buffer goes through (the writer then waits).
        sk->sk_type = SOCK_STREAM;
        sk->sk_userlocks |= SOCK_SNDBUF_LOCK;
        sk->sk_sndbuf = 8192;
        sk->sk_wmem_queued = 8192;
        EXPECT_EQ(__sk_mem_schedule(sk, 4096, SK_MEM_SEND), 1);
        sk->sk_wmem_queued = 0;
        sk->sk_type = SOCK_DGRAM;
        // Below the minimum the pressure is left.
        atomic_long_set(&a.allocated, 2);
        sk->sk_forward_alloc = 0;
        EXPECT_EQ(__sk_mem_schedule(sk, 100, SK_MEM_RECV), 1);
        EXPECT_EQ(a.pressure, 0u);
        __sk_mem_reclaim(sk, sk->sk_forward_alloc);
        EXPECT_EQ(sk->sk_forward_alloc, 0);
        EXPECT_EQ(atomic_long_read(&a.allocated), 2);
        WRITE_ONCE(sysctl_mem_pcpu_rsv, SK_MEMORY_PCPU_RESERVE);
        sk->sk_prot = saved;
        close_now(fd);
    });
}

TEST_F(sock_mem, a_full_receive_buffer_drops_and_the_next_packet_carries_the_drop_count)
{
    with_families([] {
        int fd = __sys_socket(AF_UNIX, SOCK_DGRAM, 0);
        sock *sk = sock_of(fd);
        EXPECT_EQ(setopt(fd, SO_RXQ_OVFL, 1), 0);
        skbuff *a = alloc_skb(100, GFP_KERNEL);
        sk->sk_rcvbuf = int(a->truesize);
        EXPECT_EQ(sock_queue_rcv_skb_reason(sk, a), 0u);
        EXPECT_EQ(sk_rmem_alloc_get(sk), int(a->truesize));
        skbuff *b = alloc_skb(100, GFP_KERNEL);
        EXPECT_EQ(sock_queue_rcv_skb_reason(sk, b), SKB_DROP_REASON_SOCKET_RCVBUFF);
        kfree_skb(b);
        EXPECT_EQ(atomic_read(&sk->sk_drops), 1);
        int err = 0;
        skbuff *got = skb_recv_datagram(sk, MSG_DONTWAIT, &err);
        ASSERT_EQ(got, a);
        kfree_skb(got);
        EXPECT_EQ(sk_rmem_alloc_get(sk), 0);
        skbuff *c = alloc_skb(100, GFP_KERNEL);
        EXPECT_EQ(sock_queue_rcv_skb_reason(sk, c), 0u);
        EXPECT_EQ(SOCK_SKB_CB(c)->dropcount, 1u);
        // A filter's drop comes before queueing.
        classic_insn ret0 = {0x06, 0, 0, 0};
        classic_program fp = {1, static_cast<classic_insn *>(uput(ret0))};
        ASSERT_EQ(setopt(fd, SO_ATTACH_FILTER, fp), 0);
        skbuff *d = alloc_skb(100, GFP_KERNEL);
        EXPECT_EQ(sock_queue_rcv_skb_reason(sk, d), SKB_DROP_REASON_SOCKET_FILTER);
        kfree_skb(d);
        close_now(fd);
    });
}

// Queues packets of the given lengths on the sock.
void queue_packets(sock *sk, std::initializer_list<unsigned int> lens)
{
    for (unsigned int len : lens) {
        skbuff *skb = alloc_skb(len, GFP_KERNEL);
        u8 *p = skb_put(skb, len);
        for (unsigned int i = 0; i < len; i++)
            p[i] = u8(len + i);
        skb_queue_tail(&sk->sk_receive_queue, skb);
    }
}

TEST_F(sock_mem, a_peek_at_an_offset_finds_the_packet_holding_that_byte)
{
    with_families([] {
        int fd = __sys_socket(AF_UNIX, SOCK_DGRAM, 0);
        sock *sk = sock_of(fd);
        queue_packets(sk, {60, 80});
        int err = 0, off = 100;
        skbuff *skb = __skb_recv_datagram(sk, &sk->sk_receive_queue, MSG_PEEK | MSG_DONTWAIT, &off, &err);
        ASSERT_NE(skb, nullptr);
        EXPECT_EQ(skb->len, 80u);
        EXPECT_EQ(off, 40);
        EXPECT_EQ(sk->sk_receive_queue.qlen, 2u) << "peeking leaves it queued";
        kfree_skb(skb);
        off = 200;
        EXPECT_EQ(__skb_recv_datagram(sk, &sk->sk_receive_queue, MSG_PEEK | MSG_DONTWAIT, &off, &err), nullptr);
        EXPECT_EQ(err, -EAGAIN);
        off = -1;
        skb = __skb_recv_datagram(sk, &sk->sk_receive_queue, MSG_PEEK | MSG_DONTWAIT, &off, &err);
        ASSERT_NE(skb, nullptr);
        EXPECT_EQ(skb->len, 60u) << "no offset: the head";
        // Killing the peeked packet takes it off the queue and counts a drop.
        EXPECT_EQ(skb_kill_datagram(sk, skb, MSG_PEEK), 0);
        EXPECT_EQ(sk->sk_receive_queue.qlen, 1u);
        EXPECT_EQ(atomic_read(&sk->sk_drops), 1);
        close_now(fd);
    });
}

TEST_F(sock_mem, a_blocking_receive_after_shutdown_of_reading_ends_at_once)
{
    with_families([] {
        int fd = __sys_socket(AF_UNIX, SOCK_DGRAM, 0);
        sock *sk = sock_of(fd);
        sk->sk_rcvtimeo = MAX_SCHEDULE_TIMEOUT_SOCK;
        sk->sk_shutdown = RCV_SHUTDOWN;
        int err = -1;
        EXPECT_EQ(skb_recv_datagram(sk, 0, &err), nullptr);
        EXPECT_EQ(err, 0) << "the end of data, no error";
        sk->sk_shutdown = 0;
        sk->sk_err = EIO;
        EXPECT_EQ(skb_recv_datagram(sk, 0, &err), nullptr);
        EXPECT_EQ(err, -EIO);
        // A stream sock that is not connected.
        sk->sk_type = SOCK_STREAM;
        EXPECT_EQ(skb_recv_datagram(sk, 0, &err), nullptr);
        EXPECT_EQ(err, -ENOTCONN);
        sk->sk_type = SOCK_DGRAM;
        set_thread_flag(tif_sigpending);
        EXPECT_EQ(skb_recv_datagram(sk, 0, &err), nullptr);
        EXPECT_EQ(err, -ERESTARTSYS);
        clear_thread_flag(tif_sigpending);
        close_now(fd);
    });
}

TEST_F(sock_mem, datagram_copies_walk_linear_bytes_fragments_and_chained_packets)
{
    with_families([] {
        layout l = {16, 30, {{100, 50}, {4090, 20}}, {25, 7}};
        unsigned int total = skb_test::layout_len(l);
        bytes data = skb_test::pattern(total, 7);
        skbuff *skb = skb_test::build_packet(l, data);
        for (unsigned int off : {0u, 29u, 31u, 95u, 120u}) {
            unsigned int len = total - off;
            void *ub = test_user::place(nullptr, total);
            iov_iter it;
            iov_iter_ubuf(&it, ITER_DEST, ub, len);
            EXPECT_EQ(skb_copy_datagram_iter(skb, int(off), &it, int(len)), 0) << off;
            EXPECT_EQ(iov_iter_count(&it), 0u);
            std::string got = test_user::read(ub, len);
            EXPECT_EQ(memcmp(got.data(), data.data() + off, len), 0) << off;
        }
        // A reader's full buffer is not a fault; more than the packet holds is.
        void *ub = test_user::place(nullptr, 10);
        iov_iter it;
        iov_iter_ubuf(&it, ITER_DEST, ub, 10);
        EXPECT_EQ(skb_copy_datagram_iter(skb, 0, &it, int(total)), 0);
        iov_iter_ubuf(&it, ITER_DEST, ub, 10);
        EXPECT_EQ(skb_copy_datagram_iter(skb, 0, &it, int(total) + 1), -EFAULT);
        // A fault in the middle moves the iterator back to where it started.
        void *edge = test_user::place(nullptr, 40, true);
        iov_iter_ubuf(&it, ITER_DEST, edge, 60);
        EXPECT_EQ(skb_copy_datagram_iter(skb, 0, &it, 60), -EFAULT);
        EXPECT_EQ(iov_iter_count(&it), 60u);
        // The other direction.
        bytes in = skb_test::pattern(total, 9);
        void *src = test_user::place(in.data(), total);
        iov_iter_ubuf(&it, ITER_SOURCE, src, total);
        EXPECT_EQ(skb_copy_datagram_from_iter(skb, 0, &it, int(total)), 0);
        EXPECT_EQ(skb_test::packet_bytes(skb), in);
        iov_iter_ubuf(&it, ITER_SOURCE, src, 10);
        EXPECT_EQ(skb_copy_datagram_from_iter_full(skb, 0, &it, 20), -EFAULT);
        EXPECT_EQ(iov_iter_count(&it), 10u) << "restored";
        kfree_skb(skb);
    });
}

TEST_F(sock_mem, a_checksumming_copy_refuses_a_bad_sum_and_leaves_the_iterator)
{
    with_families([] {
        // An 8-byte header and payload whose sum, with the header's check field, folds to 0.
        bytes pkt = skb_test::pattern(64, 3);
        pkt[6] = pkt[7] = 0;
        u16 sum = u16(~skb_test::rfc1071_sum(pkt.data(), pkt.size()));
        pkt[6] = u8(sum >> 8);
        pkt[7] = u8(sum);
        for (bool corrupt : {false, true}) {
            layout l = {0, 20, {{10, 44}}, {}};
            bytes b = pkt;
            if (corrupt)
                b[40] ^= 0x10;
            skbuff *skb = skb_test::build_packet(l, b);
            skb->csum = 0;
            skb->ip_summed = CHECKSUM_NONE;
            msghdr m = {};
            void *ub = test_user::place(nullptr, 100);
            iov_iter_ubuf(&m.msg_iter, ITER_DEST, ub, 100);
            EXPECT_EQ(skb_copy_and_csum_datagram_msg(skb, 8, &m), corrupt ? -EINVAL : 0);
            EXPECT_EQ(iov_iter_count(&m.msg_iter), corrupt ? 100u : 44u);
            kfree_skb(skb);
        }
    });
}

TEST_F(sock_mem, a_zero_copy_fill_needing_an_18th_fragment_fails)
{
    with_families([] {
        // The writer's data: 100 bytes in a page of its own (the pages are referenced, not copied).
        page *data = alloc_page(GFP_KERNEL);
        biovec bv = {data, 100, 0};
        iov_iter it;
        skbuff *skb = alloc_skb(0, GFP_KERNEL);
        for (unsigned int i = 0; i < MAX_SKB_FRAGS; i++)
            skb_add_rx_frag(skb, i, alloc_page(GFP_KERNEL), 0, 10, 4096);
        iov_iter_bvec(&it, ITER_SOURCE, &bv, 1, 100);
        EXPECT_EQ(zerocopy_fill_skb_from_iter(skb, &it, 100), -EMSGSIZE);
        kfree_skb(skb);
        // With room, the page becomes a fragment and the length grows.
        skb = alloc_skb(0, GFP_KERNEL);
        u32 truesize = skb->truesize;
        iov_iter_bvec(&it, ITER_SOURCE, &bv, 1, 100);
        EXPECT_EQ(zerocopy_fill_skb_from_iter(skb, &it, 100), 0);
        EXPECT_EQ(skb->len, 100u);
        EXPECT_EQ(skb->data_len, 100u);
        EXPECT_EQ(skb->truesize, truesize + 4096);
        ASSERT_EQ(skb_shinfo(skb)->nr_frags, 1u);
        EXPECT_EQ(skb_frag_page(&skb_shinfo(skb)->frags[0]), data);
        EXPECT_EQ(page_ref_count(data), 2);
        kfree_skb(skb);
        EXPECT_EQ(page_ref_count(data), 1);
        put_page(data);
    });
}

} // namespace
