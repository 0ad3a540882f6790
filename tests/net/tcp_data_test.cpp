// TCP data to and from users on real sockets over "lo": transfers in random pieces checked
// against the pattern that was written, peeking, wait-all reads ending at a FIN, the queue
// length hint, urgent data, the pipe error after shutdown, corking with MSG_MORE, the fragment
// limit of a segment, interrupted waits, fast open refused by the namespace, and the TCP
// socket options with the connection information record.  Expected values come from the
// rules of the options and the stream, not from the code.
#include "net/sock_family.h"
#include "net/ip_env.h"
#include "net/netdev_env.h"

#include <uapi/vorel/errqueue.h>
#include <uapi/vorel/in.h>
#include <uapi/vorel/snmp.h>
#include <uapi/vorel/socket.h>
#include <vorel/delay.h>
#include <vorel/errno.h>
#include <vorel/fcntl.h>
#include <vorel/inet_connection_sock.h>
#include <vorel/inet_sock.h>
#include <vorel/netdevice.h>
#include <vorel/netns_ipv4.h>
#include <vorel/rtnetlink.h>
#include <vorel/skbuff.h>
#include <vorel/snmp.h>
#include <vorel/tcp.h>
#include <vorel/tcp_skb.h>
#include <vorel/tcp_uapi.h>
#include <vorel/nlattr.h>
#include <vorel/pipe_fs_i.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/signal_syscalls.h>
#include <vorel/skbuff_zc.h>
#include <vorel/slab.h>
#include <vorel/uio.h>
#include <tests/shared/without_caps.h>
#include <vorel/completion.h>
#include <vorel/kthread.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace vorel;
using namespace sock_test;

// On a little-endian machine this value lies in memory as the bytes 127, 0, 0, 1, which is already
// the wire order of 127.0.0.1.
const u32 LO = u32(127) | u32(1) << 24;

// Only the port is converted to network order. The address has to come in wire order already, as
// LO does, and is stored unchanged.
sockaddr_in sin_of(u32 wire, u16 port)
{
    sockaddr_in s = {};
    s.sin_family = AF_INET;
    s.sin_port = cpu_to_be16(port).raw;
    s.sin_addr = wire;
    return s;
}

// The counter belongs to the whole namespace and not to one socket, so a test takes a value
// beforehand and compares the difference.
unsigned long ext_mib(int field) { return snmp_fold_field(init_net.ipv4.mib.net_statistics, field); }

// The byte at position i of the pattern of a seed.
u8 pattern(u32 seed, size_t i) { return u8((i * 131 + seed * 7 + (i >> 8)) & 0xff); }

// Fixture for the socket tests. It brings lo up, owns the descriptors the tests open and puts the
// changed namespace switches back. The helpers come in two layers: tcp_fd, listener and pair build
// connections, while send_bytes, recv_bytes, tcp_set and tcp_get go through the system calls with
// user memory.
class tcp_data : public net_test::netdev_env {
protected:
    // TearDown closes each descriptor in this list. A test that closes one itself must also take
    // it out with forget, or it would be closed a second time, when the number may already belong
    // to another file.
    std::vector<int> fds;
    // A copy of the whole IPv4 state of the namespace, from which TearDown restores just the fast
    // open and autocorking switches. A test that changes another setting has to restore it itself.
    netns_ipv4 keep;
    void SetUp() override
    {
        netdev_env::SetUp();
        ip_test::ensure_inet();
        keep = init_net.ipv4;
        net_device *lo = init_net.loopback_dev;
        // The flag is tested and the device opened under one hold of the rtnl lock, so its state
        // cannot change in between. After an earlier test lo may be up already, and then nothing
        // is opened.
        rtnl_lock();
        if (!(lo->flags & IFF_UP))
            ASSERT_EQ(dev_open(lo, nullptr), 0);
        rtnl_unlock();
    }
    void TearDown() override
    {
        for (int fd : fds)
            close_now(fd);
        // Gives the closing exchanges over lo time to run before the switches are restored and the
        // base fixture is torn down.
        msleep(10);
        init_net.ipv4.sysctl_tcp_fastopen = keep.sysctl_tcp_fastopen;
        init_net.ipv4.sysctl_tcp_autocorking = keep.sysctl_tcp_autocorking;
        netdev_env::TearDown();
    }
    int tcp_fd()
    {
        // O_NONBLOCK is passed along with the socket type, so a later call with nothing to do
        // answers -EAGAIN instead of hanging the test.
        int fd = __sys_socket(AF_INET, SOCK_STREAM | O_NONBLOCK, IPPROTO_TCP);
        EXPECT_GE(fd, 0);
        fds.push_back(fd);
        return fd;
    }
    // The backlog of 8 is also an expected value: the information record test reads it back from a
    // listener.
    int listener(u16 port)
    {
        int l = tcp_fd();
        EXPECT_EQ(__sys_bind(l, uput(sin_of(LO, port)), int(sizeof(sockaddr_in))), 0);
        EXPECT_EQ(__sys_listen(l, 8), 0);
        return l;
    }
    // A connected pair over lo: the client end and the accepted end (both non-blocking).
    std::pair<int, int> pair(u16 port)
    {
        // The listener stays open until TearDown, so a second pair in the same test needs a port
        // of its own, as with 27010 and 27011 in the urgent data test.
        int l = listener(port);
        int c = tcp_fd();
        int r = __sys_connect(c, uput(sin_of(LO, port)), int(sizeof(sockaddr_in)));
        // A non-blocking connect may report -EINPROGRESS while the handshake runs, or 0 if it has
        // finished within the call.
        EXPECT_TRUE(r == 0 || r == -EINPROGRESS);
        // The accept below does not wait. Without this pause it could run before the handshake
        // ends and return -EAGAIN.
        msleep(5);
        int a = __sys_accept4(l, nullptr, nullptr, O_NONBLOCK);
        EXPECT_GE(a, 0);
        fds.push_back(a);
        return {c, a};
    }
    // The descriptor must be in the list: erasing at the end position, which a failed search
    // returns, is undefined.
    void forget(int fd) { fds.erase(std::find(fds.begin(), fds.end(), fd)); }

    // One user buffer for every transfer (user memory of the tests is not given back).
    void *ubuf = nullptr;
    // The largest single transfer. send_bytes and recv_bytes quietly cut longer requests to this
    // size, so a caller has to go by the result and not by what it asked for.
    static constexpr size_t UBUF = 65536;
    // The buffer is placed on first use and then shared by sends and receives, so each transfer
    // overwrites the one before. recv_bytes copies its bytes out before it returns for that
    // reason.
    void *user_buf()
    {
        if (!ubuf) {
            std::vector<u8> zero(UBUF);
            ubuf = test_user::place(zero.data(), zero.size());
        }
        return ubuf;
    }
    // Returns the number of bytes the socket took, which can be less than the size of data, or a
    // negative error. The caller has to offer the remainder again.
    int send_bytes(int fd, const std::vector<u8> &data, unsigned int flags = 0)
    {
        void *u = user_buf();
        size_t n = std::min(data.size(), UBUF);
        test_user::write(u, data.data(), n);
        return __sys_sendto(fd, u, n, flags, nullptr, 0);
    }
    // A receive of up to n bytes: the result and the bytes.
    std::pair<int, std::vector<u8>> recv_bytes(int fd, size_t n, unsigned int flags = 0)
    {
        void *u = user_buf();
        n = std::min(n, UBUF);
        int r = __sys_recvfrom(fd, u, n, flags, nullptr, nullptr);
        std::vector<u8> got;
        // End of stream (0) and an error (negative) both give an empty vector, so callers tell
        // them apart by the first member of the pair.
        if (r > 0) {
            std::string s = test_user::read(u, size_t(r));
            got.assign(s.begin(), s.end());
        }
        return {r, got};
    }
    // The value is always placed as a full int. A different len only changes the size that is
    // declared to the option, which lets a test offer one that is too short.
    int tcp_set(int fd, int opt, int v, int len = 4)
    {
        return __sys_setsockopt(fd, SOL_TCP, opt, uput(v), len);
    }
    // Collects the return code, the value and the length written back. The length is kept even
    // when the call fails, because some options report the needed size along with an error.
    got<int> tcp_get(int fd, int opt, int len = 4)
    {
        int zero = 0;
        void *uv = uput(zero);
        void *ul = uput(len);
        int ret = __sys_getsockopt(fd, SOL_TCP, opt, uv, static_cast<int *>(ul));
        return {ret, uget<int>(uv), uget<int>(ul)};
    }
};

// ---- transfers --------------------------------------------------------------------------------------

TEST_F(tcp_data, random_writes_arrive_in_order_and_end_with_end_of_file)
{
    auto [c, a] = pair(27001);
    // The fixed seed gives the same sequence of random numbers on each run.
    std::mt19937 rng(313);
    const size_t total = 300000;
    std::vector<u8> data(total);
    // The shifted term in pattern keeps blocks of 256 bytes apart. For seed 5, position 0 holds 35
    // and position 256 holds 36, since 256 * 131 adds nothing modulo 256. A lost or doubled block
    // of that size therefore shows up in the comparison.
    for (size_t i = 0; i < total; i++)
        data[i] = pattern(5, i);
    std::vector<u8> got;
    size_t sent = 0;
    int rounds = 0;
    // The round limit ends the loop if the stream stalls. The size check after the loop then
    // fails, where an unbounded loop would hang.
    while ((sent < total || got.size() < total) && rounds++ < 20000) {
        if (sent < total) {
            size_t n = std::min(total - sent, size_t(rng() % 20000 + 1));
            std::vector<u8> piece(data.begin() + long(sent), data.begin() + long(sent + n));
            int r = send_bytes(c, piece);
            // Only the accepted bytes count as sent, and the rest goes into a later piece. A full
            // send buffer is the one error allowed, and the read further down then makes room.
            if (r > 0)
                sent += size_t(r);
            else
                ASSERT_EQ(r, -EAGAIN);
        }
        // Reading in the same loop drains the receiver, without which the sender would stop for
        // good once both buffers were full. A result of 0 fails the assertion too, because c is
        // still open and the stream must not end yet.
        auto [r, bytes] = recv_bytes(a, rng() % 30000 + 1);
        if (r > 0)
            got.insert(got.end(), bytes.begin(), bytes.end());
        else
            ASSERT_EQ(r, -EAGAIN);
        // Sleeps only when nothing was there to read, so that delivery and timers can make
        // progress.
        if (r <= 0)
            msleep(1);
    }
    ASSERT_EQ(got.size(), total);
    EXPECT_TRUE(got == data);
    // All data has been read by now, so the FIN is the only thing left and the next read must
    // report 0.
    ASSERT_EQ(__sys_shutdown(c, 1 /* SHUT_WR */), 0);
    msleep(5);
    EXPECT_EQ(recv_bytes(a, 100).first, 0);
}


// A blocking send through the protocol with a kernel buffer (the test's descriptors are
// non-blocking).
int kernel_send(sock *sk, const void *data, size_t n, unsigned int flags = 0)
{
    kvec v = {const_cast<void *>(data), n};
    msghdr m = {};
    // ITER_SOURCE marks the buffer as one to read from, so nothing is written through the pointer
    // whose const was cast away.
    iov_iter_kvec(&m.msg_iter, ITER_SOURCE, &v, 1, n);
    m.msg_flags = flags;
    return tcp_sendmsg(sk, &m, n);
}

// The receiving counterpart of kernel_send. It goes past the descriptor, so O_NONBLOCK has no
// effect here: unless flags hold MSG_DONTWAIT, the call can wait, for as long as the socket's
// sk_rcvtimeo allows.
int kernel_recv(sock *sk, void *data, size_t n, int flags)
{
    kvec v = {data, n};
    msghdr m = {};
    iov_iter_kvec(&m.msg_iter, ITER_DEST, &v, 1, n);
    int addr_len = 0;
    return tcp_recvmsg(sk, &m, n, flags, &addr_len);
}

// ---- the send path --------------------------------------------------------------------------------

TEST_F(tcp_data, fast_open_write_with_the_namespace_switch_off_is_refused_before_queueing)
{
    // TearDown puts the old value back, so the switch stays off for this test alone.
    init_net.ipv4.sysctl_tcp_fastopen = 0;
    int c = tcp_fd();
    std::vector<u8> d(10, 'a');
    void *u = test_user::place(d.data(), d.size());
    sockaddr_in to = sin_of(LO, 27002);
    EXPECT_EQ(__sys_sendto(c, u, d.size(), MSG_FASTOPEN, uput(to), int(sizeof to)), -EOPNOTSUPP);
    // Together these checks show that the refusal left no trace: no segment was queued, and the
    // socket is still closed, so no connection was begun. That is also why the port needs no
    // listener.
    EXPECT_TRUE(skb_queue_empty(&sock_of(c)->sk_write_queue));
    EXPECT_EQ(sock_of(c)->sk_state, TCP_CLOSE);
}

TEST_F(tcp_data, a_send_after_shutdown_is_epipe_with_the_pipe_signal_unless_suppressed)
{
    auto [c, a] = pair(27003);
    ASSERT_EQ(__sys_shutdown(c, 1), 0);
    sock *csk = sock_of(c);
    cred_test::as_process1([&] {
        signal_action act = {};
        // A handler keeps SIGPIPE pending where the test can see it. An ignored signal would be
        // dropped on sending and never appear in the pending set.
        act.handler = 0x10000;
        do_sigaction(SIGPIPE, &act, nullptr);
        // A signal left over from earlier would make the first check below fail.
        flush_signals(current);
        u8 d[3] = {1, 2, 3};
        // The suppressed send has to come first. After an unsuppressed one SIGPIPE would already
        // be pending, and its absence could no longer be shown.
        EXPECT_EQ(kernel_send(csk, d, 3, MSG_NOSIGNAL), -EPIPE);
        EXPECT_FALSE(sigismember(&current->pending.signal, SIGPIPE));
        EXPECT_EQ(kernel_send(csk, d, 3), -EPIPE);
        EXPECT_TRUE(sigismember(&current->pending.signal, SIGPIPE));
        // The disposition and the pending signal belong to the task and would outlast this test,
        // so both are cleared.
        signal_action dfl = {};
        do_sigaction(SIGPIPE, &dfl, nullptr);
        flush_signals(current);
    });
}

TEST_F(tcp_data, more_to_come_corks_one_call_without_changing_the_stored_mode)
{
    auto [c, a] = pair(27004);
    sock *csk = sock_of(c);
    tcp_sock *tp = tcp_sk(csk);
    // MSG_MORE must hold back this one call without turning into the socket's lasting mode, so the
    // mode is noted here and compared after the send.
    u8 mode = tp->nagle_mode;
    u32 sent = tp->segs_sent;
    EXPECT_EQ(send_bytes(c, std::vector<u8>(100, 'm'), MSG_MORE), 100);
    EXPECT_EQ(tp->segs_sent, sent) << "corked: nothing leaves";
    EXPECT_EQ(tp->nagle_mode, mode);
    // The distance from the next sequence to send to the end of the written data is the number of
    // unsent bytes. Unsigned subtraction keeps it right when the sequence numbers wrap.
    EXPECT_EQ(tp->write_end_seq - tp->snd_nxt, 100u);
    // The next write without the flag pushes both with the stored mode.
    EXPECT_EQ(send_bytes(c, std::vector<u8>(5, 'n')), 5);
    msleep(5);
    // Equal sequences mean nothing is left unsent: the 100 held bytes and the 5 new ones have gone
    // out, and the peer reads 105.
    EXPECT_EQ(tp->write_end_seq, tp->snd_nxt);
    EXPECT_EQ(recv_bytes(a, 200).first, 105);
}

TEST_F(tcp_data, a_segment_with_the_fragment_limit_gets_push_and_the_next_bytes_a_new_one)
{
    auto [c, a] = pair(27005);
    sock *csk = sock_of(c);
    // The cork keeps the short segment in the write queue, so that the single-byte writes gather
    // in one buffer instead of leaving one by one.
    ASSERT_EQ(tcp_set(c, TCP_CORK, 1), 0);
    u8 byte = 'f';
    // Each write lands in a new fragment: the page fragment's offset is moved on between them.
    for (int i = 0; i < int(MAX_SKB_FRAGS); i++) {
        ASSERT_EQ(kernel_send(csk, &byte, 1), 1);
        // A byte placed directly behind the last fragment would simply extend it, and the count of
        // fragments would not grow. The gap of 8 bytes prevents that merge.
        csk->sk_frag.offset += 8;
    }
    ASSERT_EQ(skb_queue_len(&csk->sk_write_queue), 1u);
    skbuff *first = skb_peek(&csk->sk_write_queue);
    EXPECT_EQ(skb_shinfo(first)->nr_frags, MAX_SKB_FRAGS);
    // Taken while the segment is still queued. Once it has left and been acknowledged, first may
    // point to freed memory, so only this number is used afterwards.
    u32 start = TCP_SKB_CB(first)->seq;
    ASSERT_EQ(kernel_send(csk, &byte, 1), 1);
    // The full segment is no longer the corked tail: it leaves, marked PSH; the new byte waits.
    ASSERT_EQ(skb_queue_len(&csk->sk_write_queue), 1u);
    skbuff *tail = skb_peek_tail(&csk->sk_write_queue);
    EXPECT_EQ(tail->len, 1u);
    // Each fragment holds one byte, so the full segment covers MAX_SKB_FRAGS sequence numbers and
    // the new one starts right behind them.
    EXPECT_EQ(TCP_SKB_CB(tail)->seq, start + MAX_SKB_FRAGS);
    msleep(5);
    // Looks at the segment in the peer's queue without taking it out, so the read at the end still
    // finds its bytes.
    skbuff *got = skb_peek(&sock_of(a)->sk_receive_queue);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(TCP_SKB_CB(got)->end_seq - TCP_SKB_CB(got)->seq, MAX_SKB_FRAGS);
    EXPECT_TRUE(TCP_SKB_CB(got)->tcp_flags & TCPHDR_PSH);
    // Removing the cork releases the waiting byte, which makes MAX_SKB_FRAGS + 1 bytes in all at
    // the peer.
    ASSERT_EQ(tcp_set(c, TCP_CORK, 0), 0);
    msleep(5);
    EXPECT_EQ(recv_bytes(a, 100).first, int(MAX_SKB_FRAGS) + 1);
}

TEST_F(tcp_data, an_interrupted_memory_wait_after_10_bytes_returns_10)
{
    auto [c, a] = pair(27006);
    sock *csk = sock_of(c);
    ASSERT_EQ(tcp_set(c, TCP_CORK, 1), 0);
    // Receives the number of bytes up to which a segment may be filled. The call that computes it
    // works on socket state and is made under the socket lock.
    int goal;
    lock_sock(csk);
    tcp_send_mss(csk, &goal, 0);
    release_sock(csk);
    ASSERT_GT(goal, 10);
    // A tail with room for exactly 10 more bytes, and no send space for another segment.
    std::vector<u8> fill(size_t(goal - 10), 'x');
    // Fills the corked tail to 10 bytes short of the goal. With a goal of 1000, for example, 990
    // bytes would be queued here.
    ASSERT_EQ(kernel_send(csk, fill.data(), fill.size(), MSG_DONTWAIT), goal - 10);
    // Marks the send buffer size as set by the user, so that automatic tuning does not enlarge it
    // and undo the next assignment.
    csk->sk_userlocks |= SOCK_SNDBUF_LOCK;
    // With the limit equal to what is already queued there is no space for another segment, so a
    // longer write has to wait for memory.
    csk->sk_sndbuf = csk->sk_wmem_queued;
    cred_test::as_process1([&] {
        signal_action act = {};
        act.handler = 0x10000;
        do_sigaction(SIGUSR1, &act, nullptr);
        // The signal is pending before the write begins, so the wait for memory is interrupted at
        // once and needs no second thread.
        send_sig(SIGUSR1, current, 1);
        std::vector<u8> more(1000, 'y');
        // Of the 1000 bytes, 10 fit into the tail and the remaining 990 need a new segment. The
        // interrupted wait must report the 10 bytes already queued, since an error would lead the
        // caller to send them twice.
        EXPECT_EQ(kernel_send(csk, more.data(), more.size()), 10);
        signal_action dfl = {};
        do_sigaction(SIGUSR1, &dfl, nullptr);
        flush_signals(current);
    });
}

TEST_F(tcp_data, bad_user_buffers_fault_only_when_nothing_was_copied)
{
    auto [c, a] = pair(27007);
    EXPECT_EQ(__sys_sendto(c, test_user::unmapped(), 100, 0, nullptr, 0), -EFAULT);
    // A tail whose start and end sequences are equal would carry no data: a segment set up for a
    // copy that then failed. Either the queue is empty or its tail holds bytes.
    EXPECT_TRUE(skb_queue_empty(&sock_of(c)->sk_write_queue) ||
                TCP_SKB_CB(skb_peek_tail(&sock_of(c)->sk_write_queue))->seq !=
                    TCP_SKB_CB(skb_peek_tail(&sock_of(c)->sk_write_queue))->end_seq)
        << "no empty segment is left behind";
    ASSERT_EQ(send_bytes(c, std::vector<u8>(50, 'q')), 50);
    msleep(5);
    // The failed copy must not move the read position, or the 50 bytes would be lost to the next
    // reader.
    EXPECT_EQ(__sys_recvfrom(a, test_user::unmapped(), 50, 0, nullptr, nullptr), -EFAULT);
    // The data is still there for a good buffer.
    EXPECT_EQ(recv_bytes(a, 100).first, 50);
}

// ---- the receive path ------------------------------------------------------------------------------

TEST_F(tcp_data, peek_then_read_give_the_same_bytes_and_wait_all_ends_at_the_fin)
{
    auto [c, a] = pair(27008);
    ASSERT_EQ(send_bytes(c, {'a', 'b', 'c', 'd'}), 4);
    ASSERT_EQ(__sys_shutdown(c, 1), 0);
    msleep(5);
    // The peek must leave the read position alone, so the plain read after it gets the same three
    // bytes, a, b and c.
    auto peek = recv_bytes(a, 3, MSG_PEEK);
    auto read = recv_bytes(a, 3);
    EXPECT_EQ(peek.first, 3);
    EXPECT_EQ(peek.second, read.second);
    // One byte and the FIN are left.
    sock *ask = sock_of(a);
    // The FIN takes up one sequence number, so the byte d and the FIN count as 2.
    EXPECT_EQ(tcp_inq_hint(ask), 2);
    char buf[10];
    // Asks for 10 bytes but stops at the FIN with 1. Reading past the FIN uses up its sequence
    // number as well, and the hint of 1 afterwards tells the caller that an end of stream is still
    // to be read.
    EXPECT_EQ(kernel_recv(ask, buf, 10, MSG_WAITALL), 1);
    EXPECT_EQ(buf[0], 'd');
    EXPECT_EQ(tcp_inq_hint(ask), 1) << "the FIN was received: 1, not 0";
    EXPECT_EQ(kernel_recv(ask, buf, 10, MSG_WAITALL), 0);
}

TEST_F(tcp_data, a_wait_all_read_of_10_returns_the_4_bytes_before_the_fin)
{
    auto [c, a] = pair(27009);
    ASSERT_EQ(send_bytes(c, {1, 2, 3, 4}), 4);
    ASSERT_EQ(__sys_shutdown(c, 1), 0);
    msleep(5);
    char buf[10];
    // kernel_recv can block, and this matters here. Through the non-blocking descriptor the read
    // would stop at 4 bytes with or without a FIN, whereas here the FIN is what ends the wait.
    EXPECT_EQ(kernel_recv(sock_of(a), buf, 10, MSG_WAITALL), 4);
}

TEST_F(tcp_data, urgent_data_out_of_line_and_inline)
{
    auto [c, a] = pair(27010);
    // Only the last byte of a MSG_OOB write is urgent: the exclamation mark here, with x and y as
    // ordinary data.
    ASSERT_EQ(send_bytes(c, {'x', 'y', '!'}, MSG_OOB), 3);
    msleep(5);
    auto oob = recv_bytes(a, 1, MSG_OOB);
    ASSERT_EQ(oob.first, 1);
    EXPECT_EQ(oob.second[0], '!');
    EXPECT_EQ(recv_bytes(a, 1, MSG_OOB).first, -EINVAL) << "already read";
    // The urgent byte is not part of the ordinary stream.
    auto rest = recv_bytes(a, 10);
    EXPECT_EQ(rest.second, (std::vector<u8>{'x', 'y'}));

    auto [c2, a2] = pair(27011);
    ASSERT_EQ(setopt(a2, SO_OOBINLINE, 1), 0);
    // This time v is the urgent byte and stays in the stream, because inline delivery was switched
    // on before it was sent.
    ASSERT_EQ(send_bytes(c2, {'u', 'v'}, MSG_OOB), 2);
    msleep(5);
    EXPECT_EQ(recv_bytes(a2, 1, MSG_OOB).first, -EINVAL) << "inline urgent data is not read out of band";
    // A read stops at the urgent mark; the next one starts with the urgent byte.
    EXPECT_EQ(recv_bytes(a2, 10).second, (std::vector<u8>{'u'}));
    EXPECT_EQ(recv_bytes(a2, 10).second, (std::vector<u8>{'v'}));
}

TEST_F(tcp_data, the_queue_length_message_follows_each_read)
{
    auto [c, a] = pair(27012);
    ASSERT_EQ(tcp_set(a, TCP_INQ, 1), 0);
    EXPECT_EQ(tcp_get(a, TCP_INQ).v, 1);
    // The option takes 0 or 1. The refused value leaves it on, which the message checked below
    // depends on.
    EXPECT_EQ(tcp_set(a, TCP_INQ, 2), -EINVAL);
    ASSERT_EQ(send_bytes(c, std::vector<u8>(10, 'i')), 10);
    msleep(5);
    char data[4];
    // Aligned because the buffer is later read in place as a cmsghdr.
    alignas(8) char control[64] = {};
    kvec v = {data, sizeof data};
    msghdr m = {};
    iov_iter_kvec(&m.msg_iter, ITER_DEST, &v, 1, sizeof data);
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    int addr_len = 0;
    ASSERT_EQ(tcp_recvmsg(sock_of(a), &m, sizeof data, 0, &addr_len), 4);
    cmsghdr *cm = reinterpret_cast<cmsghdr *>(control);
    // After the call msg_controllen holds the space left over, so the difference from the full
    // size is what the message used.
    ASSERT_GE(sizeof control - m.msg_controllen, sizeof(cmsghdr));
    EXPECT_EQ(cm->cmsg_level, SOL_TCP);
    EXPECT_EQ(cm->cmsg_type, TCP_CM_INQ);
    int inq;
    std::memcpy(&inq, CMSG_DATA(cm), sizeof inq);
    // Of the 10 queued bytes 4 were read, and the message reports the 6 that remain.
    EXPECT_EQ(inq, 6);
}

TEST_F(tcp_data, splice_from_a_non_zero_offset_is_espipe)
{
    auto [c, a] = pair(27013);
    loff_t pos = 1;
    socket *s = sock_of(a)->sk_socket;
    // The offset is refused before the pipe is used, so a null pipe is enough here.
    EXPECT_EQ(tcp_splice_read(s, &pos, nullptr, 10, 0), -ESPIPE);
}

// ---- zero-copy receive ------------------------------------------------------------------------------

struct zc_result {
    int ret;
    // The whole record as it stands in user memory after the call, including fields beyond the
    // offered length, which still hold what the caller put in.
    tcp_zerocopy_receive zc;
    // The length the call wrote back.
    int len;
};

// Places the record in a larger zeroed buffer, so a test can offer lengths up to 80 with nothing
// but zeros behind the record. The full record is read back whatever len was, which shows the
// fields the call left alone as well as those it filled.
zc_result zc_get(int fd, const tcp_zerocopy_receive &in, int len)
{
    std::vector<u8> buf(80, 0);
    std::memcpy(buf.data(), &in, sizeof in);
    void *uv = test_user::place(buf.data(), buf.size());
    void *ul = uput(len);
    int r = __sys_getsockopt(fd, SOL_TCP, TCP_ZEROCOPY_RECEIVE, uv, static_cast<int *>(ul));
    zc_result out = {r, {}, uget<int>(ul)};
    std::string back = test_user::read(uv, sizeof(tcp_zerocopy_receive));
    std::memcpy(&out.zc, back.data(), sizeof out.zc);
    return out;
}

TEST_F(tcp_data, zero_copy_record_lengths_fill_only_their_fields)
{
    auto [c, a] = pair(27014);
    ASSERT_EQ(send_bytes(c, std::vector<u8>(100, 'z')), 100);
    msleep(5);
    tcp_zerocopy_receive in = {};
    in.length = 8192;
    // Values the call would not produce for 100 queued bytes. A field that still holds its value
    // afterwards was not written.
    in.inq = 0x5a5a5a5a;
    in.err = 0x1234;
    in.recv_skip_hint = 0x7777;
    // Less than a page queued: nothing is mapped and the skip hint says how much to copy.
    zc_result r12 = zc_get(a, in, 12);
    EXPECT_EQ(r12.ret, 0);
    EXPECT_EQ(r12.zc.length, 0u);
    EXPECT_EQ(r12.zc.recv_skip_hint, 0x7777u) << "12 bytes: only the length is written back";
    EXPECT_EQ(r12.zc.inq, 0x5a5a5a5au);
    // The address ends at byte 8, the length at 12, the skip hint at 16, inq at 20 and err at 24.
    // A length of 20 therefore takes in inq but not err.
    zc_result r20 = zc_get(a, in, 20);
    EXPECT_EQ(r20.zc.recv_skip_hint, 100u);
    EXPECT_EQ(r20.zc.inq, 100u);
    EXPECT_EQ(r20.zc.err, 0x1234) << "20 bytes: err untouched";
    // At 24 bytes err is included, and its marker is replaced by 0 for no error.
    zc_result r24 = zc_get(a, in, 24);
    EXPECT_EQ(r24.zc.inq, 100u);
    EXPECT_EQ(r24.zc.err, 0);
    // Lengths between field ends fill nothing more: inq keeps the caller's own value.
    zc_result r22 = zc_get(a, in, 22);
    EXPECT_EQ(r22.ret, 0);
    EXPECT_EQ(r22.zc.recv_skip_hint, 100u);
    EXPECT_EQ(r22.zc.inq, 0x5a5a5a5au) << "inq not filled";
    // 28 lies beyond the end of err but is not itself the end of a field, so the trailing fields
    // are not filled, just as with 22.
    zc_result r28 = zc_get(a, in, 28);
    EXPECT_EQ(r28.zc.err, 0x1234) << "28 bytes: err untouched";
    // Lengths below 12, flags other than the timestamp one, reserved bits: refused.
    EXPECT_EQ(zc_get(a, in, 8).ret, -EINVAL);
    tcp_zerocopy_receive bad = in;
    bad.reserved = 1;
    EXPECT_EQ(zc_get(a, bad, 64).ret, -EINVAL);
    bad = in;
    bad.msg_flags = 0x4;
    EXPECT_EQ(zc_get(a, bad, 64).ret, -EINVAL);
    // A longer record is cut to 64 when the extra bytes are zero.
    zc_result r80 = zc_get(a, in, 72);
    EXPECT_EQ(r80.ret, 0);
    // The 72 offered bytes hold the record and 8 zero bytes, and the length written back tells the
    // caller how much was understood.
    EXPECT_EQ(r80.len, 64);
}

TEST_F(tcp_data, zero_copy_needs_an_aligned_address_in_a_tcp_mapping)
{
    auto [c, a] = pair(27015);
    tcp_zerocopy_receive in = {};
    // One byte past a page boundary. This is refused although nothing is queued yet, so the
    // address is checked regardless of data.
    in.address = 0x1001;
    in.length = 4096;
    EXPECT_EQ(zc_get(a, in, 64).ret, -EINVAL);
    // More than one page of 4096 bytes, so there is enough data for a mapping and the address
    // alone decides the result.
    ASSERT_EQ(send_bytes(c, std::vector<u8>(6000, 'p')), 6000);
    msleep(5);
    // A page is queued, but the address is not in a mapping made by tcp_mmap.
    in.address = 0x10000000;
    in.length = 4096;
    EXPECT_EQ(zc_get(a, in, 64).ret, -EINVAL);
    // With a copy buffer at least as large as what is queued, everything is copied.
    std::vector<u8> zero(8192);
    void *cb = test_user::place(zero.data(), zero.size());
    in.copybuf_address = u64(reinterpret_cast<unsigned long>(cb));
    in.copybuf_len = 8192;
    zc_result r = zc_get(a, in, 64);
    EXPECT_EQ(r.ret, 0);
    // The 6000 queued bytes fit into the 8192 of the buffer, so nothing needs mapping. That is why
    // the length is 0 and the address that was refused a moment ago does no harm now.
    EXPECT_EQ(r.zc.copybuf_len, 6000);
    EXPECT_EQ(r.zc.length, 0u);
    EXPECT_EQ(test_user::read(cb, 6000), std::string(6000, 'p'));
}

// ---- socket options ----------------------------------------------------------------------------------

TEST_F(tcp_data, integer_options_check_their_ranges)
{
    auto [c, a] = pair(27016);
    // The accepted sizes end at 32767, and 87 is just too small. Zero lies outside the range but
    // is accepted as well, because it clears the user's limit.
    EXPECT_EQ(tcp_set(c, TCP_MAXSEG, 87), -EINVAL);
    EXPECT_EQ(tcp_set(c, TCP_MAXSEG, 32768), -EINVAL);
    EXPECT_EQ(tcp_set(c, TCP_MAXSEG, 32767), 0);
    EXPECT_EQ(tcp_sk(sock_of(c))->rx_opts.user_mss, 32767);
    EXPECT_EQ(tcp_set(c, TCP_MAXSEG, 0), 0);
    EXPECT_EQ(tcp_sk(sock_of(c))->rx_opts.user_mss, 0);

    // Seconds above the maximum are cut to 120, and any negative number is stored as -1, so
    // neither call reports an error.
    EXPECT_EQ(tcp_set(c, TCP_LINGER2, 200), 0);
    EXPECT_EQ(tcp_get(c, TCP_LINGER2).v, 120);
    EXPECT_EQ(tcp_set(c, TCP_LINGER2, -5), 0);
    EXPECT_EQ(tcp_get(c, TCP_LINGER2).v, -1);

    // 3 s of deferral: two SYN-ACK timeouts (1 s + 2 s).
    EXPECT_EQ(tcp_set(c, TCP_DEFER_ACCEPT, 3), 0);
    EXPECT_EQ(inet_csk(sock_of(c))->icsk_accept_queue.rskq_defer_accept, 2);
    EXPECT_EQ(tcp_get(c, TCP_DEFER_ACCEPT).v, 3);
    // Timeouts double from 1 s, so two of them cover 1 + 2 = 3 s. Four seconds need a third, and 1
    // + 2 + 4 makes the 7 that is read back.
    EXPECT_EQ(tcp_set(c, TCP_DEFER_ACCEPT, 4), 0);
    EXPECT_EQ(tcp_get(c, TCP_DEFER_ACCEPT).v, 7) << "rounded up to whole timeouts";
    EXPECT_EQ(tcp_set(c, TCP_DEFER_ACCEPT, 0), 0);
    EXPECT_EQ(tcp_get(c, TCP_DEFER_ACCEPT).v, 0);

    // Each row is an option, a value and the wanted result, mostly at the edges of a range:
    // TCP_RTO_MAX_MS, for instance, is refused at 999 and at 120001. The repair rows expect -EPERM
    // because the socket is connected and not in repair mode.
    struct {
        int opt, v, want;
    } table[] = {
        {TCP_KEEPIDLE, 0, -EINVAL},       {TCP_KEEPIDLE, 32768, -EINVAL}, {TCP_KEEPIDLE, 7200, 0},
        {TCP_KEEPINTVL, 0, -EINVAL},      {TCP_KEEPINTVL, 75, 0},         {TCP_KEEPCNT, 128, -EINVAL},
        {TCP_KEEPCNT, 9, 0},              {TCP_SYNCNT, 0, -EINVAL},       {TCP_SYNCNT, 127, 0},
        {TCP_USER_TIMEOUT, -1, -EINVAL},  {TCP_USER_TIMEOUT, 5000, 0},    {TCP_TX_DELAY, 1 << 28, -EINVAL},
        {TCP_TX_DELAY, (1 << 28) - 1, 0}, {TCP_TX_DELAY, 0, 0},           {TCP_RTO_MIN_US, 1000, -EINVAL},
        {TCP_RTO_MIN_US, 2000, 0},        {TCP_RTO_MAX_MS, 999, -EINVAL}, {TCP_RTO_MAX_MS, 120001, -EINVAL},
        {TCP_RTO_MAX_MS, 60000, 0},       {TCP_DELACK_MAX_US, 1000, -EINVAL}, {TCP_DELACK_MAX_US, 200000, 0},
        {TCP_SAVE_SYN, 3, -EINVAL},       {TCP_THIN_DUPACK, 2, -EINVAL},  {TCP_THIN_DUPACK, 1, 0},
        {TCP_REPAIR_QUEUE, 1, -EPERM},    {TCP_TIMESTAMP, 5, -EPERM},     {TCP_QUEUE_SEQ, 5, -EPERM},
        {TCP_INFO, 0, -ENOPROTOOPT},      {TCP_MD5SIG, 0, -ENOPROTOOPT},  {TCP_AO_INFO, 0, -ENOPROTOOPT},
        {99, 0, -ENOPROTOOPT},
    };
    // The rows run in order on one socket, so what was accepted stays set and is read back after
    // the loop. The message names the failing row.
    for (auto &t : table)
        EXPECT_EQ(tcp_set(c, t.opt, t.v), t.want) << "option " << t.opt << " value " << t.v;
    EXPECT_EQ(tcp_get(c, TCP_KEEPIDLE).v, 7200);
    EXPECT_EQ(tcp_get(c, TCP_KEEPINTVL).v, 75);
    EXPECT_EQ(tcp_get(c, TCP_KEEPCNT).v, 9);
    EXPECT_EQ(tcp_get(c, TCP_SYNCNT).v, 127);
    EXPECT_EQ(tcp_get(c, TCP_USER_TIMEOUT).v, 5000);
    EXPECT_EQ(tcp_get(c, TCP_RTO_MIN_US).v, 2000);
    EXPECT_EQ(tcp_get(c, TCP_RTO_MAX_MS).v, 60000);
    EXPECT_EQ(tcp_get(c, TCP_DELACK_MAX_US).v, 200000);
    EXPECT_EQ(tcp_get(c, TCP_THIN_DUPACK).v, 0) << "accepted without effect";
    EXPECT_EQ(tcp_get(c, TCP_IS_MPTCP).v, 0);
    // Reading the repair queue is an error as long as the socket is not in repair mode.
    EXPECT_EQ(tcp_get(c, TCP_REPAIR_QUEUE).ret, -EINVAL);
    EXPECT_EQ(tcp_get(c, TCP_SAVED_SYN + 100).ret, -ENOPROTOOPT);
}

TEST_F(tcp_data, option_values_need_four_bytes_and_reads_take_at_most_four)
{
    auto [c, a] = pair(27017);
    EXPECT_EQ(tcp_set(c, TCP_NODELAY, 1, 3), -EINVAL);
    EXPECT_EQ(tcp_set(c, TCP_NODELAY, 1, 4), 0);
    // Offers 8 bytes for a 4-byte option: the value fits, and the length written back drops to 4.
    got<int> g = tcp_get(c, TCP_NODELAY, 8);
    EXPECT_EQ(g.v, 1);
    EXPECT_EQ(g.len, 4);
    EXPECT_EQ(tcp_get(c, TCP_NODELAY, -1).ret, -EINVAL);
    // The record option reads the length on its own behalf, so a negative one is tried here as
    // well as on an integer option.
    EXPECT_EQ(tcp_get(c, TCP_INFO, -1).ret, -EINVAL);
    // A 1-byte read of a big-endian build holds the most significant byte.
    int zero = 0;
    void *uv = uput(zero);
    int one = 1;
    void *ul = uput(one);
    ASSERT_EQ(__sys_getsockopt(c, SOL_TCP, TCP_MAXSEG, uv, static_cast<int *>(ul)), 0);
    // Only the length is compared, because the content of a single byte depends on the byte order
    // of the machine.
    EXPECT_EQ(uget<int>(ul), 1);
    // A congestion control name needs at least one character, so a length of 0 is refused before
    // any lookup.
    EXPECT_EQ(__sys_setsockopt(c, SOL_TCP, TCP_CONGESTION, uput(zero), 0), -EINVAL);
}

TEST_F(tcp_data, the_information_record_is_280_bytes_cut_to_the_callers_length)
{
    auto [c, a] = pair(27018);
    auto info_of = [&](int len) {
        // The fill value 0xee makes each byte the call did not write recognizable. The buffer is
        // 20 bytes longer than the record, so a write past its end would show.
        std::vector<u8> zero(300, 0xee);
        void *uv = test_user::place(zero.data(), zero.size());
        void *ul = uput(len);
        int r = __sys_getsockopt(c, SOL_TCP, TCP_INFO, uv, static_cast<int *>(ul));
        std::string b = test_user::read(uv, 300);
        return std::make_tuple(r, uget<int>(ul), std::vector<u8>(b.begin(), b.end()));
    };
    auto [r300, l300, b300] = info_of(300);
    EXPECT_EQ(r300, 0);
    EXPECT_EQ(l300, 280);
    EXPECT_EQ(b300[0], TCP_ESTABLISHED);
    EXPECT_EQ(b300[280], 0xee) << "nothing past the record";
    auto [r100, l100, b100] = info_of(100);
    EXPECT_EQ(l100, 100);
    // Index 100 is the first byte beyond the offered length and must keep its fill.
    EXPECT_EQ(b100[100], 0xee);
    tcp_info info;
    tcp_get_info(sock_of(c), &info);
    EXPECT_EQ(info.tcpi_snd_cwnd, tcp_sk(sock_of(c))->cwnd);
    EXPECT_EQ(info.tcpi_snd_mss, tcp_sk(sock_of(c))->cur_mss);
    // The stored timeout counts 1000 ticks to the second and the record reports microseconds, so
    // 200 ticks become 200000.
    EXPECT_EQ(info.tcpi_rto, 1000000u * tcp_sk(sock_of(c))->inet_conn.icsk_rto / 1000);
    // A listener reports its backlog in the unacknowledged and SACKed fields.
    int l = listener(27019);
    tcp_get_info(sock_of(l), &info);
    EXPECT_EQ(info.tcpi_state, TCP_LISTEN);
    // 8 is the backlog that listener passes to listen. The other field counts connections waiting
    // to be accepted, and there are none.
    EXPECT_EQ(info.tcpi_sacked, 8u);
    EXPECT_EQ(info.tcpi_unacked, 0u);
}

TEST_F(tcp_data, repair_rules_and_the_saved_syn_read_once)
{
    int l = listener(27020);
    // Refused because of the socket's state: the same call with the same privileges succeeds on
    // the connected socket further down.
    EXPECT_EQ(tcp_set(l, TCP_REPAIR, 1), -EPERM) << "never on a listener";
    auto [c, a] = pair(27021);
    test_creds::without_caps([&] { EXPECT_EQ(tcp_set(c, TCP_REPAIR, 1), -EPERM); });
    EXPECT_EQ(tcp_set(c, TCP_REPAIR, 2), -EINVAL);
    ASSERT_EQ(tcp_set(c, TCP_REPAIR, 1), 0);
    EXPECT_EQ(tcp_get(c, TCP_REPAIR).v, 1);
    EXPECT_EQ(tcp_set(c, TCP_REPAIR_QUEUE, 3), -EINVAL);
    EXPECT_EQ(tcp_set(c, TCP_REPAIR_QUEUE, TCP_SEND_QUEUE), 0);
    EXPECT_EQ(tcp_set(c, TCP_QUEUE_SEQ, 5), -EPERM) << "only closed socks take a sequence";
    EXPECT_EQ(tcp_get(c, TCP_QUEUE_SEQ).v, int(tcp_sk(sock_of(c))->write_end_seq));
    // The repair window record: 20 bytes exactly.
    std::vector<u8> w(20, 0);
    // 16 bytes is below the required size of the record, so it is refused although repair mode is
    // on.
    EXPECT_EQ(__sys_setsockopt(c, SOL_TCP, TCP_REPAIR_WINDOW, test_user::place(w.data(), 16), 16), -EINVAL);
    // The value -1 also ends repair mode, and the option reads back as 0 afterwards.
    ASSERT_EQ(tcp_set(c, TCP_REPAIR, -1), 0);
    EXPECT_EQ(tcp_get(c, TCP_REPAIR).v, 0);

    // A saved SYN is read once.
    sock *ask = sock_of(a);
    // The record is planted by hand, because the listener made by pair does not save SYNs. The 40
    // data bytes stand for a 20-byte network header and a 20-byte TCP header. From the assignment
    // to stored_syn on, the socket owns the memory, so the test does not free it.
    saved_syn *syn = static_cast<saved_syn *>(kmalloc(sizeof(saved_syn) + 40, GFP_KERNEL));
    syn->mac_hdrlen = 0;
    syn->network_hdrlen = 20;
    syn->tcp_hdrlen = 20;
    std::memset(syn->data, 0x45, 40);
    tcp_sk(ask)->stored_syn = syn;
    EXPECT_EQ(tcp_get(a, TCP_SAVED_SYN, 10).ret, -EINVAL);
    // A buffer that is too small must not use up the record. This second short read still finds it
    // and reports the same 40 bytes.
    EXPECT_EQ(tcp_get(a, TCP_SAVED_SYN, 10).len, 40) << "the needed length";
    std::vector<u8> zero(64, 0);
    void *uv = test_user::place(zero.data(), zero.size());
    int len = 64;
    void *ul = uput(len);
    ASSERT_EQ(__sys_getsockopt(a, SOL_TCP, TCP_SAVED_SYN, uv, static_cast<int *>(ul)), 0);
    EXPECT_EQ(uget<int>(ul), 40);
    EXPECT_EQ(test_user::read(uv, 40), std::string(40, '\x45'));
    // A good read releases the record, so a later one succeeds with length 0 and is not an error.
    EXPECT_EQ(tcp_get(a, TCP_SAVED_SYN, 64).len, 0) << "gone after the first read";
}

// A listener with TCP_SAVE_SYN keeps each SYN's network and TCP headers for the accepted
// socket (mode 2 adds the link-layer header); TCP_SAVED_SYN hands them over once.
TEST_F(tcp_data, a_listener_saving_syns_hands_the_headers_of_the_real_syn_to_the_accepted_socket)
{
    for (int mode : {1, 2}) {
        u16 port = u16(27040 + mode);
        int l = tcp_fd();
        ASSERT_EQ(__sys_bind(l, uput(sin_of(LO, port)), int(sizeof(sockaddr_in))), 0);
        // Set before listen, so no SYN can arrive while saving is still off. The listener helper
        // leaves no room for this step.
        ASSERT_EQ(tcp_set(l, TCP_SAVE_SYN, mode), 0);
        ASSERT_EQ(__sys_listen(l, 8), 0);
        int c = tcp_fd();
        int r = __sys_connect(c, uput(sin_of(LO, port)), int(sizeof(sockaddr_in)));
        ASSERT_TRUE(r == 0 || r == -EINPROGRESS);
        msleep(5);
        int a = __sys_accept4(l, nullptr, nullptr, O_NONBLOCK);
        ASSERT_GE(a, 0);
        fds.push_back(a);
        std::vector<u8> zero(256, 0);
        void *uv = test_user::place(zero.data(), zero.size());
        int len = 256;
        void *ul = uput(len);
        ASSERT_EQ(__sys_getsockopt(a, SOL_TCP, TCP_SAVED_SYN, uv, static_cast<int *>(ul)), 0);
        int got = uget<int>(ul);
        std::string b = test_user::read(uv, size_t(got));
        // The link-layer header of lo is 14 bytes (two zero addresses and type 0x0800).
        size_t ip = mode == 2 ? 14 : 0;
        // An IPv4 header and a bare TCP header take 20 bytes each. The comparison is strict
        // because the SYN also carries TCP options.
        ASSERT_GT(got, int(ip + 40));
        if (mode == 2)
            EXPECT_EQ(b.substr(12, 2), std::string("\x08\x00", 2));
        EXPECT_EQ(u8(b[ip]), 0x45) << "an IPv4 header without options";
        // Byte 9 of an IPv4 header is the protocol.
        EXPECT_EQ(u8(b[ip + 9]), IPPROTO_TCP);
        // The TCP header follows directly after 20 bytes, which the check for 0x45 above has
        // established.
        const u8 *th = reinterpret_cast<const u8 *>(b.data()) + ip + 20;
        EXPECT_EQ((th[2] << 8) | th[3], port) << "destination port";
        // 0x12 selects the SYN bit 0x02 and the ACK bit 0x10, and only SYN may be set.
        EXPECT_EQ(th[13] & 0x12, 0x02) << "a SYN, not a SYN-ACK";
        // The upper half of byte 12 gives the TCP header length in 4-byte words. A value of 10,
        // for example, means 40 bytes, and then 14 + 20 + 40 = 74 are expected in mode 2.
        EXPECT_EQ(got, int(ip + 20 + (th[12] >> 4) * 4)) << "headers only: the SYN carries no data";
        EXPECT_EQ(tcp_get(a, TCP_SAVED_SYN, 256).len, 0) << "gone after the first read";
    }
}

// IP_MINTTL on a listener: a SYN arriving with a smaller TTL (lo's packets carry 64) is dropped
// and counted, and no connection is made.
TEST_F(tcp_data, a_listener_with_a_minimum_ttl_above_the_syns_drops_it)
{
    int l = listener(27045);
    int minttl = 255;
    ASSERT_EQ(__sys_setsockopt(l, SOL_IP, IP_MINTTL, uput(minttl), int(sizeof(int))), 0);
    // Read before the connect, because the counter is shared by the namespace and may already be
    // above zero.
    unsigned long before = ext_mib(EXT_MIB_TCPMINTTLDROP);
    int c = tcp_fd();
    int r = __sys_connect(c, uput(sin_of(LO, 27045)), int(sizeof(sockaddr_in)));
    EXPECT_TRUE(r == 0 || r == -EINPROGRESS);
    msleep(5);
    EXPECT_EQ(__sys_accept4(l, nullptr, nullptr, O_NONBLOCK), -EAGAIN);
    // At least one more, not exactly one, since a repeated SYN would be dropped and counted again.
    EXPECT_GE(ext_mib(EXT_MIB_TCPMINTTLDROP), before + 1);
    // The drop is silent: no reset came back, so the client is still waiting for an answer.
    EXPECT_EQ(sock_of(c)->sk_state, TCP_SYN_SENT);
}

TEST_F(tcp_data, congestion_control_names_need_privilege_when_not_allowed)
{
    auto [c, a] = pair(27022);
    std::string name = "reno";
    // The name is placed without a terminating zero, so its length comes from the option length
    // alone.
    void *u = test_user::place(name.data(), name.size());
    EXPECT_EQ(__sys_setsockopt(c, SOL_TCP, TCP_CONGESTION, u, int(name.size())), 0);
    std::string none = "nosuchalgo";
    EXPECT_EQ(__sys_setsockopt(c, SOL_TCP, TCP_CONGESTION, test_user::place(none.data(), none.size()),
                               int(none.size())),
              -ENOENT);
    std::vector<u8> zero(16, 0);
    void *uv = test_user::place(zero.data(), zero.size());
    int len = 16;
    void *ul = uput(len);
    ASSERT_EQ(__sys_getsockopt(c, SOL_TCP, TCP_CONGESTION, uv, static_cast<int *>(ul)), 0);
    // Still reno, so the unknown name tried in between did not disturb the choice made before.
    EXPECT_EQ(test_user::read(uv, 4), "reno");
    // Without an upper-layer protocol the name has length 0.
    len = 16;
    ul = uput(len);
    ASSERT_EQ(__sys_getsockopt(c, SOL_TCP, TCP_ULP, uv, static_cast<int *>(ul)), 0);
    EXPECT_EQ(uget<int>(ul), 0);
}

// ---- transmit timestamps ----------------------------------------------------------------------------

constexpr u32 TS_ACK_FLAGS = SOF_TIMESTAMPING_TX_ACK | SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_ID |
                             SOF_TIMESTAMPING_OPT_TSONLY;

// The acknowledgment stamps on the error queue (sock level), in order.
std::vector<skbuff *> ack_stamps(sock *sk)
{
    std::vector<skbuff *> out;
    // The queue is a ring that ends at its own head, which the cast makes comparable with a
    // buffer. An empty queue gives a null start. The buffers collected here remain in the queue
    // and belong to it, so callers must not free them.
    for (skbuff *s = skb_peek(&sk->sk_error_queue); s && s != reinterpret_cast<skbuff *>(&sk->sk_error_queue);
         s = s->next)
        if (SKB_EXT_ERR(s)->ee.ee_origin == SO_EE_ORIGIN_TIMESTAMPING && SKB_EXT_ERR(s)->ee.ee_info == SCM_TSTAMP_ACK)
            out.push_back(s);
    return out;
}

TEST_F(tcp_data, timestamp_keys_start_at_the_sequence_of_a_connected_sock)
{
    int idle = tcp_fd();
    EXPECT_EQ(setopt(idle, SO_TIMESTAMPING_OLD, int(SOF_TIMESTAMPING_OPT_ID)), -EINVAL) << "not connected";
    auto [c, a] = pair(27023);
    sock *csk = sock_of(c);
    tcp_sock *tp = tcp_sk(csk);
    // Unsent data makes the write sequence and the first unacknowledged byte differ.
    ASSERT_EQ(tcp_set(c, TCP_CORK, 1), 0);
    ASSERT_EQ(send_bytes(c, std::vector<u8>(30, 'k')), 30);
    ASSERT_NE(tp->write_end_seq, tp->snd_una);
    // Without the extra flag the key starts at the first unacknowledged byte. With it the key
    // starts at the end of the written data, which is 30 higher here because of the corked bytes.
    ASSERT_EQ(setopt(c, SO_TIMESTAMPING_OLD, int(SOF_TIMESTAMPING_OPT_ID)), 0);
    EXPECT_EQ(csk->sk_tskey, tp->snd_una);
    // Switched off so that the next call turns the option on anew and takes a fresh starting key.
    ASSERT_EQ(setopt(c, SO_TIMESTAMPING_OLD, 0), 0);
    ASSERT_EQ(setopt(c, SO_TIMESTAMPING_OLD, int(SOF_TIMESTAMPING_OPT_ID | SOF_TIMESTAMPING_OPT_ID_TCP)), 0);
    EXPECT_EQ(csk->sk_tskey, tp->write_end_seq);
}

TEST_F(tcp_data, an_acknowledgment_stamp_arrives_once_the_last_byte_is_acknowledged)
{
    auto [c, a] = pair(27024);
    sock *csk = sock_of(c);
    // Enabled before the first write, so the keys count from this stream's first byte: 100 bytes
    // have the keys 0 to 99.
    ASSERT_EQ(setopt(c, SO_TIMESTAMPING_OLD, int(TS_ACK_FLAGS)), 0);
    ASSERT_EQ(send_bytes(c, std::vector<u8>(100, 's')), 100);
    msleep(10);
    std::vector<skbuff *> st = ack_stamps(csk);
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(SKB_EXT_ERR(st[0])->ee.ee_data, 99u) << "the key of the last byte";
    EXPECT_EQ(SKB_EXT_ERR(st[0])->ee.ee_errno, u32(ENOMSG));
    EXPECT_EQ(st[0]->len, 0u) << "stamp only";
    EXPECT_FALSE(SKB_EXT_ERR(st[0])->opt_stats);
    // A second send: its own stamp, keyed by its last byte.
    ASSERT_EQ(send_bytes(c, std::vector<u8>(50, 't')), 50);
    msleep(10);
    // ack_stamps only looks at the queue, so the first stamp is still there and the new one is
    // second. Its key is 100 + 50 - 1 = 149.
    st = ack_stamps(csk);
    ASSERT_EQ(st.size(), 2u);
    EXPECT_EQ(SKB_EXT_ERR(st[1])->ee.ee_data, 149u);
}

TEST_F(tcp_data, statistics_ride_on_stamp_only_reports_when_asked)
{
    auto [c, a] = pair(27025);
    sock *csk = sock_of(c);
    ASSERT_EQ(setopt(c, SO_TIMESTAMPING_OLD, int(TS_ACK_FLAGS | SOF_TIMESTAMPING_OPT_STATS)), 0);
    ASSERT_EQ(send_bytes(c, std::vector<u8>(100, 's')), 100);
    msleep(10);
    std::vector<skbuff *> st = ack_stamps(csk);
    ASSERT_EQ(st.size(), 1u);
    skbuff *s = st[0];
    EXPECT_TRUE(SKB_EXT_ERR(s)->opt_stats);
    ASSERT_GT(s->len, 0u);
    // The payload is a plain run of netlink attributes without a message header, so the search
    // starts at the first data byte.
    const nlattr *head = reinterpret_cast<const nlattr *>(s->data);
    const nlattr *cwnd = nla_find(head, int(s->len), TCP_NLA_SND_CWND);
    ASSERT_NE(cwnd, nullptr);
    // Nothing has been sent or acknowledged since the stamp was made, so the live window still
    // equals the reported one.
    EXPECT_EQ(nla_get_u32(cwnd), tcp_sk(csk)->cwnd);
    const nlattr *sent = nla_find(head, int(s->len), TCP_NLA_BYTES_SENT);
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(nla_get_u64(sent), 100u);
    const nlattr *ttl = nla_find(head, int(s->len), TCP_NLA_TTL);
    ASSERT_NE(ttl, nullptr) << "an ACK triggered the stamp";
    EXPECT_EQ(nla_get_u8(ttl), 64);
    const nlattr *unsent = nla_find(head, int(s->len), TCP_NLA_BYTES_NOTSENT);
    ASSERT_NE(unsent, nullptr);
    EXPECT_EQ(nla_get_u32(unsent), 0u);
    const nlattr *busy = nla_find(head, int(s->len), TCP_NLA_BUSY);
    ASSERT_NE(busy, nullptr);
    EXPECT_EQ(nla_len(busy), 8);
    // A stamp-only report without the statistics flag stays empty (checked above); one
    // with it is a plain buffer the reader copies as the statistics message.
    EXPECT_FALSE(skb_is_nonlinear(s));
}


TEST_F(tcp_data, fast_open_options_keys_queue_and_connect_on_first_write)
{
    int l = listener(27026);
    // Keys: 16 bytes, or 32 for a primary and a backup; they read back as given.
    std::vector<u8> keys(32);
    for (size_t i = 0; i < keys.size(); i++)
        keys[i] = u8(i * 3 + 1);
    // 20 bytes are neither one key nor two. The refusal precedes the good keys, so it cannot be
    // hidden by them.
    EXPECT_EQ(__sys_setsockopt(l, SOL_TCP, TCP_FASTOPEN_KEY, test_user::place(keys.data(), 20), 20), -EINVAL);
    ASSERT_EQ(__sys_setsockopt(l, SOL_TCP, TCP_FASTOPEN_KEY, test_user::place(keys.data(), 32), 32), 0);
    std::vector<u8> zero(40, 0);
    void *uv = test_user::place(zero.data(), zero.size());
    int len = 40;
    void *ul = uput(len);
    ASSERT_EQ(__sys_getsockopt(l, SOL_TCP, TCP_FASTOPEN_KEY, uv, static_cast<int *>(ul)), 0);
    EXPECT_EQ(uget<int>(ul), 32);
    EXPECT_EQ(test_user::read(uv, 32), std::string(keys.begin(), keys.end()));
    // A single key replaces the earlier pair including the backup, so the length read back falls
    // from 32 to 16.
    ASSERT_EQ(__sys_setsockopt(l, SOL_TCP, TCP_FASTOPEN_KEY, test_user::place(keys.data(), 16), 16), 0);
    len = 40;
    ul = uput(len);
    ASSERT_EQ(__sys_getsockopt(l, SOL_TCP, TCP_FASTOPEN_KEY, uv, static_cast<int *>(ul)), 0);
    EXPECT_EQ(uget<int>(ul), 16);

    // The queue limit: listeners and closed sockets only, at most "somaxconn".
    EXPECT_EQ(tcp_set(l, TCP_FASTOPEN, 5), 0);
    EXPECT_EQ(tcp_get(l, TCP_FASTOPEN).v, 5);
    // A limit that is too large is accepted and lowered, not refused, so the effect shows only in
    // the value read back.
    EXPECT_EQ(tcp_set(l, TCP_FASTOPEN, 1 << 20), 0);
    EXPECT_EQ(tcp_get(l, TCP_FASTOPEN).v, init_net.somaxconn);
    EXPECT_EQ(tcp_set(l, TCP_FASTOPEN, -1), -EINVAL);
    auto [c, a] = pair(27027);
    EXPECT_EQ(tcp_set(c, TCP_FASTOPEN, 5), -EINVAL);
    EXPECT_EQ(tcp_set(c, TCP_FASTOPEN_NO_COOKIE, 1), -EINVAL) << "established";
    EXPECT_EQ(tcp_set(l, TCP_FASTOPEN_NO_COOKIE, 1), 0);
    EXPECT_EQ(tcp_get(l, TCP_FASTOPEN_NO_COOKIE).v, 1);
    EXPECT_EQ(tcp_set(l, TCP_FASTOPEN_NO_COOKIE, 2), -EINVAL);

    // Connect on the first write: only with the namespace's client bit, only while closed.
    EXPECT_EQ(tcp_set(c, TCP_FASTOPEN_CONNECT, 1), -EINVAL);
    // The connected socket is refused because of its state, so the namespace bits have to be tried
    // on one that is still closed.
    int fresh = tcp_fd();
    // Bit 0x1 allows the client side. With only 0x2 set the namespace does not permit it, and the
    // call is refused.
    init_net.ipv4.sysctl_tcp_fastopen = 0x2;
    EXPECT_EQ(tcp_set(fresh, TCP_FASTOPEN_CONNECT, 1), -EOPNOTSUPP);
    init_net.ipv4.sysctl_tcp_fastopen = 0x1;
    EXPECT_EQ(tcp_set(fresh, TCP_FASTOPEN_CONNECT, 2), -EINVAL);
    EXPECT_EQ(tcp_set(fresh, TCP_FASTOPEN_CONNECT, 1), 0);
    EXPECT_EQ(tcp_get(fresh, TCP_FASTOPEN_CONNECT).v, 1);
}

TEST_F(tcp_data, a_fast_open_write_connects_and_its_data_arrives)
{
    // Only the client bit is set, so the namespace allows the write to open the connection.
    init_net.ipv4.sysctl_tcp_fastopen = 0x1;
    int l = listener(27028);
    int c = tcp_fd();
    std::vector<u8> d = {'f', 'a', 's', 't'};
    void *u = test_user::place(d.data(), d.size());
    sockaddr_in to = sin_of(LO, 27028);
    int r = __sys_sendto(c, u, d.size(), MSG_FASTOPEN, uput(to), int(sizeof to));
    // Without a cookie the SYN carries no data: the connect is under way, nothing was sent yet.
    EXPECT_TRUE(r == -EINPROGRESS || r == int(d.size())) << r;
    msleep(10);
    EXPECT_EQ(sock_of(c)->sk_state, TCP_ESTABLISHED);
    EXPECT_EQ(tcp_sk(sock_of(c))->client_fastopen, nullptr) << "the request is freed after the connect";
    // Then an ordinary write on the connected socket.
    EXPECT_EQ(send_bytes(c, d), 4);
    int a = __sys_accept4(l, nullptr, nullptr, O_NONBLOCK);
    ASSERT_GE(a, 0);
    fds.push_back(a);
    msleep(5);
    auto got = recv_bytes(a, 16);
    // The total depends on the first write. If it took its 4 bytes, the second write makes 8; if
    // it returned -EINPROGRESS, only the second write's 4 arrive.
    EXPECT_EQ(got.first, r == int(d.size()) ? 8 : 4);
}


// This and the next two functions pass straight on to the Reno versions. They give the test
// algorithm the callbacks it registers with, while sending behaves as usual.
u32 test_ssthresh(sock *sk) { return tcp_reno_ssthresh(sk); }
u32 test_undo(sock *sk) { return tcp_reno_undo_cwnd(sk); }
void test_avoid(sock *sk, u32 ack, u32 acked) { tcp_reno_cong_avoid(sk, ack, acked); }

TEST_F(tcp_data, an_algorithm_outside_the_allowed_list_needs_privilege_and_a_refusal_changes_nothing)
{
    // The structure lives on the stack while it is registered, so it has to be unregistered, and
    // no socket may use it any more, before the test returns.
    tcp_congestion_ops ca = {};
    std::strncpy(ca.name, "tst_priv", sizeof(ca.name) - 1);
    ca.ssthresh = test_ssthresh;
    ca.undo_cwnd = test_undo;
    ca.cong_avoid = test_avoid;
    ASSERT_EQ(tcp_register_congestion_control(&ca), 0);
    auto [c, a] = pair(27029);
    const tcp_congestion_ops *before = inet_csk(sock_of(c))->icsk_ca_ops;
    std::string name = "tst_priv";
    test_creds::without_caps([&] {
        EXPECT_EQ(__sys_setsockopt(c, SOL_TCP, TCP_CONGESTION, test_user::place(name.data(), name.size()),
                                   int(name.size())),
                  -EPERM);
    });
    // Compares the pointer itself, so even a switch to another algorithm and back to a different
    // record would be noticed.
    EXPECT_EQ(inet_csk(sock_of(c))->icsk_ca_ops, before) << "unchanged";
    EXPECT_EQ(__sys_setsockopt(c, SOL_TCP, TCP_CONGESTION, test_user::place(name.data(), name.size()),
                               int(name.size())),
              0);
    EXPECT_EQ(inet_csk(sock_of(c))->icsk_ca_ops, &ca);
    // The client socket points to ca, so it has to go before the algorithm is unregistered. Each
    // descriptor is also taken out of the list, so that TearDown does not close it again, and the
    // pause lets the close finish.
    close_now(c);
    forget(c);
    close_now(a);
    forget(a);
    msleep(10);
    tcp_unregister_congestion_control(&ca);
}

// An in-kernel reader's actor: takes at most take bytes per call into the descriptor's string.
int collect_actor(read_descriptor_t *desc, skbuff *skb, unsigned int offset, size_t len)
{
    std::string *out = static_cast<std::string *>(desc->data);
    // The limit is what ends the read early: with 3 left in the count and 8 bytes queued, 3 are
    // taken and the other 5 stay in the stream.
    size_t n = std::min(len, desc->count);
    std::vector<char> buf(n);
    if (skb_copy_bits(skb, int(offset), buf.data(), int(n)))
        return -EFAULT;
    out->append(buf.begin(), buf.end());
    desc->count -= n;
    return int(n);
}

// The actor is handed the buffer itself and has to free it. The length is saved first, because the
// buffer may be gone after the free.
int whole_segment_actor(sock *, skbuff *skb)
{
    int n = int(skb->len);
    kfree_skb(skb);
    return n;
}

TEST_F(tcp_data, in_kernel_readers_consume_what_they_use)
{
    auto [c, a] = pair(27030);
    ASSERT_EQ(send_bytes(c, {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}), 8);
    msleep(5);
    sock *ask = sock_of(a);
    tcp_sock *tp = tcp_sk(ask);
    u32 start = tp->read_seq;
    std::string got;
    read_descriptor_t desc = {};
    desc.data = &got;
    desc.count = 3;
    // The in-kernel readers work directly on the receive queue and the read position, so the
    // caller holds the socket lock around them.
    lock_sock(ask);
    EXPECT_EQ(tcp_read_sock(ask, &desc, collect_actor), 3);
    release_sock(ask);
    EXPECT_EQ(got, "abc");
    EXPECT_EQ(tp->read_seq, start + 3);
    // The reader that was handed data elsewhere marks it consumed.
    lock_sock(ask);
    // Moves the read position past d and e without copying them, so the ordinary read that follows
    // starts at f.
    tcp_read_done(ask, 2);
    release_sock(ask);
    EXPECT_EQ(tp->read_seq, start + 5);
    EXPECT_EQ(recv_bytes(a, 10).second, (std::vector<u8>{'f', 'g', 'h'}));
    // Whole segments: a listener has none.
    ASSERT_EQ(send_bytes(c, {'x', 'y'}), 2);
    msleep(5);
    lock_sock(ask);
    EXPECT_EQ(tcp_read_skb(ask, whole_segment_actor), 2);
    release_sock(ask);
    EXPECT_TRUE(skb_queue_empty(&ask->sk_receive_queue));
    int l = listener(27031);
    EXPECT_EQ(tcp_read_skb(sock_of(l), whole_segment_actor), -ENOTCONN);
    read_descriptor_t d2 = {};
    d2.data = &got;
    d2.count = 1;
    EXPECT_EQ(tcp_read_sock(sock_of(l), &d2, collect_actor), -ENOTCONN);
}

TEST_F(tcp_data, the_receive_low_water_mark_is_capped_and_grows_the_buffer)
{
    auto [c, a] = pair(27032);
    sock *ask = sock_of(a);
    // The third entry of the receive memory setting is the maximum buffer size, and half of it is
    // the highest mark allowed.
    int rmem2 = init_net.ipv4.sysctl_tcp_rmem[2];
    ASSERT_EQ(setopt(a, SO_RCVLOWAT, 1 << 30), 0);
    EXPECT_EQ(ask->sk_rcvlowat, rmem2 / 2);
    EXPECT_GE(ask->sk_rcvbuf, rmem2 / 2) << "room for the mark";
    ASSERT_EQ(setopt(a, SO_RCVLOWAT, 5), 0);
    EXPECT_EQ(ask->sk_rcvlowat, 5);
    // Below the mark a non-blocking read still returns what is there.
    ASSERT_EQ(send_bytes(c, {1, 2, 3}), 3);
    msleep(5);
    EXPECT_EQ(recv_bytes(a, 10).first, 3);
    ASSERT_EQ(setopt(a, SO_RCVLOWAT, 0), 0);
    EXPECT_EQ(ask->sk_rcvlowat, 1) << "at least 1";
}


TEST_F(tcp_data, a_scheduler_stamp_comes_from_the_device_queue_with_the_same_key)
{
    auto [c, a] = pair(27033);
    sock *csk = sock_of(c);
    // Asks for two stamps for one write, so the error queue should hold one report of each kind.
    ASSERT_EQ(setopt(c, SO_TIMESTAMPING_OLD, int(TS_ACK_FLAGS | SOF_TIMESTAMPING_TX_SCHED)), 0);
    ASSERT_EQ(send_bytes(c, std::vector<u8>(100, 'd')), 100);
    msleep(10);
    int sched = 0, ack = 0;
    for (skbuff *s = skb_peek(&csk->sk_error_queue); s && s != reinterpret_cast<skbuff *>(&csk->sk_error_queue);
         s = s->next) {
        sock_exterr_skb *e = SKB_EXT_ERR(s);
        ASSERT_EQ(e->ee.ee_origin, SO_EE_ORIGIN_TIMESTAMPING);
        // Both reports carry the key of the last of the 100 bytes, which is how a reader matches
        // them to the same write.
        EXPECT_EQ(e->ee.ee_data, 99u);
        // Each comparison adds 0 or 1, so the sums count the reports of each kind.
        sched += e->ee.ee_info == SCM_TSTAMP_SCHED;
        ack += e->ee.ee_info == SCM_TSTAMP_ACK;
    }
    EXPECT_EQ(sched, 1);
    EXPECT_EQ(ack, 1);
}


// The other reader of the racing peek: once the peeker waits, it reads 2 bytes and the peer
// sends 4 more.
struct racer {
    // reader is the same socket on which the test is peeking, and peer is the other end of the
    // connection, used to send the late bytes.
    sock *reader, *peer;
    // Written by the thread before it completes done, and read by the test only after waiting for
    // it.
    int read;
    completion done;
};

// The order carries the test. The pause lets the peek take ABCD and go to sleep, the read then
// moves the read position behind it, and only after that does the send wake the peek with new
// data. complete comes last, because the record is on the stack of the waiting test.
int racing_reader(void *arg)
{
    racer *r = static_cast<racer *>(arg);
    msleep(5);
    char two[2];
    r->read = kernel_recv(r->reader, two, 2, 0);
    kernel_send(r->peer, "EFGH", 4);
    complete(&r->done);
    return 0;
}

TEST_F(tcp_data, a_peek_that_raced_with_a_read_restarts_at_the_read_position)
{
    auto [c, a] = pair(27034);
    ASSERT_EQ(send_bytes(c, {'A', 'B', 'C', 'D'}), 4);
    msleep(5);
    sock *ask = sock_of(a);
    ask->sk_rcvtimeo = 500; // a peek that did not restart would wait for bytes that never come
    racer r = {ask, sock_of(c), 0, {}};
    init_completion(&r.done);
    cred_test::as_process1([&] {
        task_struct *t = kthread_create(racing_reader, &r, "tcp-racer");
        ASSERT_FALSE(IS_ERR_OR_NULL(t));
        wake_up_process(t);
        char buf[10] = {};
        // The first pass gives 4 bytes and leaves 6 to fill. After the restart at C the stream
        // holds exactly those 6, namely CD and EFGH, so the result of 10 needs both passes.
        int n = kernel_recv(ask, buf, 10, MSG_PEEK | MSG_WAITALL);
        // The thread still uses r and the socket, so the test must not go on or leave before it is
        // done.
        wait_for_completion(&r.done);
        EXPECT_EQ(r.read, 2);
        ASSERT_EQ(n, 10);
        // ABCD peeked, then the read took AB: the peek goes on from C, the new read position.
        EXPECT_EQ(std::string(buf, 10), "ABCDCDEFGH");
    });
    // The peek consumed nothing. Only A and B are missing, and those went to the other reader.
    EXPECT_EQ(recv_bytes(a, 10).second, (std::vector<u8>{'C', 'D', 'E', 'F', 'G', 'H'}));
}


TEST_F(tcp_data, current_connections_count_each_end_once_through_an_orderly_close)
{
    // Converted to a signed number, so that a fall below the starting value would show as a
    // negative difference and not wrap around.
    auto count = [] { return long(snmp_fold_field(init_net.ipv4.mib.tcp_statistics, TCP_MIB_CURRESTAB)); };
    long before = count();
    auto [c, a] = pair(27035);
    // Both ends live in this namespace, so one connection counts twice.
    EXPECT_EQ(count() - before, 2);
    // The client closes first: the server end in CLOSE-WAIT is still a current connection.
    ASSERT_EQ(__sys_shutdown(c, 1), 0);
    msleep(5);
    ASSERT_EQ(sock_of(a)->sk_state, TCP_CLOSE_WAIT);
    // The client that closed first has left the count, and only the server end is still in it.
    EXPECT_EQ(count() - before, 1);
    ASSERT_EQ(__sys_shutdown(a, 1), 0);
    msleep(5);
    // Once the server end has sent its own FIN it leaves the count too, which must return to its
    // starting value without going below it.
    EXPECT_EQ(count() - before, 0);
}

} // namespace
