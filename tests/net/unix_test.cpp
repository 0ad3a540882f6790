// The local (Unix-domain) family on the real socket layer, slab and workqueues: abstract and
// automatic names, the address checks, stream pairs with end of file, reset and broken pipe,
// out-of-band data and the family's option, listen and accept with the backlog, datagram queue
// limits and disconnection, seqpacket truncation, descriptor passing (an io_uring descriptor
// refused) and the collector on graphs built here, checked against a reachability model.
#include "net/unix_env.h"

#include <uapi/vorel/io_uring.h>
#include <uapi/vorel/un.h>
#include <vorel/af_unix.h>
#include <vorel/anon_inodes.h>
#include <vorel/capability.h>
#include <vorel/io_uring.h>
#include <vorel/sched_signal.h>
#include <vorel/ioctl.h>
#include <vorel/poll.h>
#include <vorel/scm.h>
#include <vorel/signal.h>

#include "../../io_uring/io_uring.h"

#include <random>
#include <set>
#include <vector>

namespace {

using namespace vorel;
using namespace sock_test;
using namespace unix_test;
using unix_test::sock; // the helper, not the record (which is named struct sock here)

TEST_F(unix_family, automatic_and_abstract_names_and_the_address_checks)
{
    cred_test::as_process1([] {
        int s = sock(SOCK_STREAM);
        uaddr autob = un_addr("");
        EXPECT_EQ(__sys_bind(s, autob.u, 2), 0);
        int len = 0;
        std::string first = name_of(s, &len);
        ASSERT_EQ(len, 8);
        EXPECT_EQ(first[2], '\0');
        for (int i = 3; i < 8; i++)
            EXPECT_TRUE(isxdigit(first[size_t(i)]) && !isupper(first[size_t(i)])) << first;
        EXPECT_EQ(__sys_bind(s, autob.u, 2), 0) << "a second automatic bind keeps the name";
        EXPECT_EQ(name_of(s, &len), first);

        struct bad {
            const char *what;
            uaddr a;
            int len;
        } cases[] = {
            {"length 1", un_addr("x"), 1},
            {"length 111", un_addr("x"), 111},
            {"family 2 with length 2", un_addr("", 2), 2},
            {"family 2 with a name", un_addr("\0q", 2), 4},
        };
        for (auto &c : cases) {
            int t = sock(SOCK_DGRAM);
            EXPECT_EQ(__sys_bind(t, c.a.u, c.len), -EINVAL) << c.what;
            EXPECT_EQ(__sys_connect(t, c.a.u, c.len), -EINVAL) << c.what;
            close_now(t);
        }

        // NUL a b c and NUL a b c NUL are different names; the same name twice is taken.
        int a = sock(SOCK_DGRAM), b = sock(SOCK_DGRAM), c = sock(SOCK_DGRAM);
        uaddr abc = un_addr(std::string("\0abc", 4)), abc0 = un_addr(std::string("\0abc\0", 5));
        EXPECT_EQ(__sys_bind(a, abc.u, abc.len), 0);
        EXPECT_EQ(__sys_bind(b, abc0.u, abc0.len), 0);
        EXPECT_EQ(__sys_bind(c, abc.u, abc.len), -EADDRINUSE);
        EXPECT_EQ(__sys_bind(a, abc0.u, abc0.len), -EINVAL) << "bound already";
        EXPECT_EQ(send(c, "to abc", MSG_DONTWAIT, &abc), 6);
        EXPECT_EQ(recv(a, 16).second, "to abc");
        EXPECT_EQ(recv(b, 16).first, -EAGAIN);
        for (int fd : {s, a, b, c})
            close_now(fd);
    });
}

TEST_F(unix_family, a_stream_pair_ends_with_eof_reset_or_broken_pipe)
{
    cred_test::as_process1([] {
        auto [a, b] = pair(SOCK_STREAM);
        EXPECT_EQ(send(a, "hello"), 5);
        EXPECT_EQ(recv(b, 3, MSG_DONTWAIT | MSG_PEEK).second, "hel");
        EXPECT_EQ(recv(b, 16).second, "hello");
        EXPECT_EQ(recv(b, 16).first, -EAGAIN);
        close_now(a);
        EXPECT_EQ(recv(b, 16).first, 0) << "end of file after an empty close";
        {
            // A handler, so that the first process does not ignore the signal.
            signal_action act = {};
            act.handler = 0x10000;
            do_sigaction(SIGPIPE, &act, nullptr);
            EXPECT_EQ(send(b, "x"), -EPIPE);
            EXPECT_FALSE(sigismember(&current->pending.signal, SIGPIPE));
            EXPECT_EQ(send(b, "x", MSG_DONTWAIT), -EPIPE);
            EXPECT_TRUE(sigismember(&current->pending.signal, SIGPIPE)) << "no MSG_NOSIGNAL: SIGPIPE";
            signal_action dfl = {};
            do_sigaction(SIGPIPE, &dfl, nullptr);
            flush_signals(current);
        }
        close_now(b);

        auto [c, d] = pair(SOCK_STREAM);
        EXPECT_EQ(send(d, "unread"), 6);
        close_now(c);
        EXPECT_EQ(recv(d, 16).first, -ECONNRESET) << "closed with unread data";
        close_now(d);
    });
}

TEST_F(unix_family, out_of_band_byte_mark_and_the_inq_option)
{
    cred_test::as_process1([] {
        auto [a, b] = pair(SOCK_STREAM);
        std::string data(100, 'd');
        data[99] = '!';
        EXPECT_EQ(send(a, data, MSG_OOB | MSG_NOSIGNAL), 100);
        EXPECT_EQ(recv(b, 200).first, 99) << "the read stops at the mark";
        void *um = test_user::place(nullptr, 4);
        pt_regs ir{};
        ir.gpr[3] = unsigned(b);
        ir.gpr[4] = SIOCATMARK;
        ir.gpr[5] = reinterpret_cast<unsigned long>(um);
        EXPECT_EQ(sys_ioctl(&ir), 0);
        EXPECT_EQ(uget<int>(um), 1);
        auto oob = recv(b, 4, MSG_OOB | MSG_DONTWAIT);
        EXPECT_EQ(oob.first, 1);
        EXPECT_EQ(oob.second, "!");
        EXPECT_EQ(recv(b, 4, MSG_OOB | MSG_DONTWAIT).first, -EINVAL) << "no second out-of-band byte";
        EXPECT_EQ(send(a, "", MSG_OOB | MSG_NOSIGNAL), -EOPNOTSUPP);

        int one = 1, two = 2;
        long long eight = 1;
        EXPECT_EQ(__sys_setsockopt(b, SOL_SOCKET, SO_INQ, uput(eight), 8), -EINVAL);
        EXPECT_EQ(__sys_setsockopt(b, SOL_SOCKET, SO_INQ, uput(two), 4), -EINVAL);
        EXPECT_EQ(__sys_setsockopt(b, SOL_SOCKET, SO_INQ, uput(one), 4), 0);
        close_now(a);
        close_now(b);
    });
}

TEST_F(unix_family, a_listener_with_backlog_0_takes_one_connection_until_accept)
{
    cred_test::as_process1([] {
        int l = sock(SOCK_STREAM);
        uaddr name = un_addr(std::string("\0listen", 7));
        EXPECT_EQ(__sys_listen(l, 0), -EINVAL) << "unbound";
        ASSERT_EQ(__sys_bind(l, name.u, name.len), 0);
        ASSERT_EQ(__sys_listen(l, 0), 0);
        int c1 = __sys_socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        int c2 = __sys_socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        EXPECT_EQ(__sys_connect(c1, name.u, name.len), 0);
        EXPECT_EQ(__sys_connect(c2, name.u, name.len), -EAGAIN);
        EXPECT_EQ(__sys_listen(c1, 3), -EINVAL) << "connected";
        int acc = __sys_accept4(l, nullptr, nullptr, 0);
        ASSERT_GE(acc, 0);
        EXPECT_EQ(__sys_connect(c2, name.u, name.len), 0) << "room again after accept";
        int acc2 = __sys_accept4(l, nullptr, nullptr, 0);
        ASSERT_GE(acc2, 0);
        EXPECT_EQ(__sys_connect(c1, name.u, name.len), -EISCONN);
        EXPECT_EQ(send(c1, "ab"), 2);
        EXPECT_EQ(recv(acc, 8).second, "ab");
        int len = 0;
        EXPECT_EQ(name_of(acc, &len).substr(2), std::string("\0listen", 7)) << "the accepted socket shares the name";
        int d = sock(SOCK_DGRAM);
        uaddr dname = un_addr(std::string("\0dg", 3));
        ASSERT_EQ(__sys_bind(d, dname.u, dname.len), 0);
        EXPECT_EQ(__sys_listen(d, 1), -EOPNOTSUPP);
        // An abstract name is found by its type: a stream connect does not see the datagram one.
        int c3 = __sys_socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        EXPECT_EQ(__sys_connect(c3, dname.u, dname.len), -ECONNREFUSED);
        // Closing the listener resets a connection it has not handed out.
        EXPECT_EQ(__sys_connect(c3, name.u, name.len), 0);
        close_now(l);
        EXPECT_EQ(recv(c3, 8).first, -ECONNRESET);
        for (int fd : {c1, c2, c3, acc, acc2, d})
            close_now(fd);
    });
}

TEST_F(unix_family, datagram_queue_limit_size_limit_and_disconnection)
{
    cred_test::as_process1([] {
        int r = sock(SOCK_DGRAM), s = sock(SOCK_DGRAM);
        uaddr rn = un_addr(std::string("\0rcv", 4));
        ASSERT_EQ(__sys_bind(r, rn.u, rn.len), 0);
        int sent = 0;
        for (int i = 0; i < 11; i++)
            sent += send(s, "m", MSG_DONTWAIT, &rn) == 1;
        EXPECT_EQ(sent, 11) << "max_dgram_qlen 10 lets 11 in";
        EXPECT_EQ(send(s, "m", MSG_DONTWAIT, &rn), -EAGAIN);
        EXPECT_EQ(recv(r, 4).first, 1);
        EXPECT_EQ(send(s, "m", MSG_DONTWAIT, &rn), 1);
        int sndbuf = getint(s, SO_SNDBUF);
        EXPECT_EQ(send(s, std::string(size_t(sndbuf - 32 + 1), 'x'), MSG_DONTWAIT, &rn), -EMSGSIZE);
        EXPECT_EQ(send(s, "m", MSG_DONTWAIT | MSG_OOB, &rn), -EOPNOTSUPP);

        // Connected to a receiver that goes away: refused once, then not connected.
        int t = sock(SOCK_DGRAM), u = sock(SOCK_DGRAM);
        uaddr tn = un_addr(std::string("\0t", 2));
        ASSERT_EQ(__sys_bind(t, tn.u, tn.len), 0);
        ASSERT_EQ(__sys_connect(u, tn.u, tn.len), 0);
        EXPECT_EQ(send(u, "1"), 1);
        int third = sock(SOCK_DGRAM);
        ASSERT_EQ(__sys_connect(t, rn.u, rn.len), 0);
        EXPECT_EQ(__sys_connect(third, tn.u, tn.len), -EPERM) << "t is connected to another socket";
        close_now(t);
        EXPECT_EQ(send(u, "2"), -ECONNREFUSED);
        EXPECT_EQ(send(u, "3"), -ENOTCONN);

        // Seqpacket: a short buffer truncates the message and drops the rest.
        auto [p, q] = pair(SOCK_SEQPACKET);
        EXPECT_EQ(send(p, "abcdef"), 6);
        EXPECT_EQ(send(p, "gh"), 2);
        EXPECT_EQ(recv(q, 3, MSG_DONTWAIT | MSG_TRUNC).first, 6);
        EXPECT_EQ(recv(q, 8).second, "gh");
        close_now(p);
        EXPECT_EQ(recv(q, 8).first, 0) << "end of file once the peer closed";
        for (int fd : {r, s, u, third, q})
            close_now(fd);
    });
}

// poll of the socket behind a descriptor, as a caller with no wait table sees it.
unsigned poll_of(int fd)
{
    struct file *f = fget(unsigned(fd));
    socket *s = sock_from_file(f);
    unsigned mask = s->ops->poll(f, s, nullptr);
    fput(f);
    return mask;
}

int ioctl_int(int fd, unsigned cmd)
{
    void *u = test_user::place(nullptr, 4);
    pt_regs r{};
    r.gpr[3] = unsigned(fd);
    r.gpr[4] = cmd;
    r.gpr[5] = reinterpret_cast<unsigned long>(u);
    long ret = sys_ioctl(&r);
    return ret ? int(ret) : uget<int>(u);
}

TEST_F(unix_family, a_datagram_socket_connected_to_a_full_receiver_polls_writable_once_it_reads)
{
    cred_test::as_process1([] {
        int r = sock(SOCK_DGRAM), s = sock(SOCK_DGRAM);
        uaddr rn = un_addr(std::string("\0full", 5));
        ASSERT_EQ(__sys_bind(r, rn.u, rn.len), 0);
        ASSERT_EQ(__sys_connect(s, rn.u, rn.len), 0);
        EXPECT_TRUE(poll_of(s) & POLLOUT);
        for (int i = 0; i < 11; i++)
            ASSERT_EQ(send(s, "abc"), 3);
        EXPECT_EQ(send(s, "abc"), -EAGAIN);
        EXPECT_FALSE(poll_of(s) & POLLOUT) << "the receiver's queue is full";
        EXPECT_EQ(ioctl_int(r, SIOCINQ), 3) << "the first message's length";
        EXPECT_EQ(recv(r, 8).first, 3);
        EXPECT_TRUE(poll_of(s) & POLLOUT) << "room again";
        EXPECT_TRUE(poll_of(r) & POLLIN);
        EXPECT_EQ(send(s, "abc"), 3);

        auto [a, b] = pair(SOCK_STREAM);
        EXPECT_EQ(send(a, "12345"), 5);
        EXPECT_EQ(ioctl_int(b, SIOCINQ), 5);
        EXPECT_GT(ioctl_int(a, SIOCOUTQ), 0) << "sent and not yet read";
        EXPECT_EQ(recv(b, 8).first, 5);
        EXPECT_EQ(ioctl_int(a, SIOCOUTQ), 0);
        EXPECT_EQ(__sys_shutdown(a, 1), 0);
        EXPECT_TRUE(poll_of(b) & POLLRDHUP) << "the peer's send side is shut";
        EXPECT_EQ(recv(b, 8).first, 0);
        EXPECT_EQ(__sys_shutdown(a, 3), -EINVAL);
        for (int fd : {r, s, a, b})
            close_now(fd);
    });
}

TEST_F(unix_family, an_io_uring_descriptor_is_refused_as_a_passed_descriptor)
{
    cred_test::as_process1([] {
        static bool rings;
        if (!rings) {
            rings = true;
            ASSERT_EQ(anon_inode_init(), 0);
            ASSERT_EQ(io_uring_init(), 0);
        }
        ring_params p = {};
        pt_regs regs{};
        regs.gpr[3] = 4;
        regs.gpr[4] = reinterpret_cast<unsigned long>(uput(p));
        long ring = sys_io_uring_setup(&regs);
        ASSERT_GE(ring, 0);
        auto [a, b] = pair(SOCK_DGRAM);
        EXPECT_EQ(send_fds(a, {int(ring)}), -EINVAL);
        EXPECT_EQ(recv(b, 4).first, -EAGAIN) << "nothing was queued";
        EXPECT_EQ(send_fds(a, {b}), 1) << "a socket passes";
        close_now(a);
        close_now(b);
        close_now(ring);
        settle();
    });
}

TEST_F(unix_family, a_sender_over_its_in_flight_limit_without_the_resource_capability_is_refused)
{
    cred_test::as_process1([] {
        auto [a, b] = pair(SOCK_DGRAM);
        int x = sock(SOCK_DGRAM);
        unsigned long saved = current->signal->rlim[RLIMIT_NOFILE].rlim_cur;
        current->signal->rlim[RLIMIT_NOFILE].rlim_cur = 3;
        EXPECT_EQ(send_fds(a, {x, x, x, x}), 1) << "nothing in flight yet";
        EXPECT_EQ(send_fds(a, {x}), 1) << "4 in flight, over 3, but the sender may exceed it";
        cred_test::commit_changed([](cred *n) {
            n->cap_effective &= ~((kernel_cap_t(1) << CAP_SYS_RESOURCE) | (kernel_cap_t(1) << CAP_SYS_ADMIN));
        });
        EXPECT_EQ(send_fds(a, {x}), -ETOOMANYREFS);
        EXPECT_EQ(atomic_read(&current_cred()->user->unix_inflight), 5);
        cred_test::restore_init_creds();
        current->signal->rlim[RLIMIT_NOFILE].rlim_cur = saved;
        close_now(b);
        EXPECT_EQ(atomic_read(&current_cred()->user->unix_inflight), 0) << "the receiver's queue is gone";
        close_now(a);
        close_now(x);
        settle();
    });
}

// The collector: sockets only queued messages hold are freed, reachable ones stay.
TEST_F(unix_family, the_collector_frees_cycles_nobody_holds)
{
    cred_test::as_process1([] {
        settle();
        long base = atomic_long_read(&unix_nr_socks);
        // A socket on its own queue.
        {
            auto [a, b] = pair(SOCK_DGRAM);
            ASSERT_EQ(send_fds(b, {a}), 1);
            close_now(a);
            close_now(b);
            settle();
            EXPECT_EQ(atomic_long_read(&unix_nr_socks), base) << "self-loop";
        }
        // Two sockets carrying each other: with one still open neither goes.
        {
            auto [a, b] = pair(SOCK_DGRAM);
            auto [c, d] = pair(SOCK_DGRAM);
            ASSERT_EQ(send_fds(b, {c}), 1); // c on a's queue
            ASSERT_EQ(send_fds(d, {a}), 1); // a on c's queue
            close_now(b);
            close_now(d);
            close_now(a);
            settle();
            EXPECT_EQ(atomic_long_read(&unix_nr_socks), base + 4) << "c is open: a and c stay, holding b and d";
            close_now(c);
            // The collector runs when some local socket is released.
            close_now(sock(SOCK_DGRAM));
            settle();
            EXPECT_EQ(atomic_long_read(&unix_nr_socks), base);
        }
        // A listener whose pending connection carries the listener's descriptor.
        {
            int l = sock(SOCK_STREAM);
            uaddr n = un_addr(std::string("\0gcl", 4));
            ASSERT_EQ(__sys_bind(l, n.u, n.len), 0);
            ASSERT_EQ(__sys_listen(l, 2), 0);
            int c = sock(SOCK_STREAM);
            ASSERT_EQ(__sys_connect(c, n.u, n.len), 0);
            ASSERT_EQ(send_fds(c, {l}), 1);
            close_now(c);
            close_now(l);
            settle();
            EXPECT_EQ(atomic_long_read(&unix_nr_socks), base) << "listener, embryo and client";
        }
        EXPECT_EQ(atomic_read(&current_cred()->user->unix_inflight), 0);
    });
}

// A random sequence of sends of descriptors and closes, then everything nobody can reach from
// an open descriptor is freed, and nothing reachable is.
TEST_F(unix_family, after_random_passing_exactly_the_unreachable_sockets_are_freed)
{
    cred_test::as_process1([] {
        settle();
        long base = atomic_long_read(&unix_nr_socks);
        std::mt19937 rng(1234);
        constexpr int N = 12;
        std::vector<int> fd(N), peer(N);
        std::vector<bool> open(N, true);
        // Sockets in pairs; a message sent on i lands on peer(i)'s queue.
        for (int i = 0; i < N; i += 2) {
            auto [a, b] = pair(SOCK_DGRAM);
            fd[size_t(i)] = a;
            fd[size_t(i + 1)] = b;
            peer[size_t(i)] = i + 1;
            peer[size_t(i + 1)] = i;
        }
        // The model: which sockets each socket's queue holds.
        std::vector<std::multiset<int>> queued(N);
        for (int step = 0; step < 60; step++) {
            int i = int(rng() % N), j = int(rng() % N);
            // Sends go between open sockets whose partner is open too (a send to a partner
            // that is gone would drop the sender's own queue).
            if (!open[size_t(i)] || !open[size_t(j)] || !open[size_t(peer[size_t(i)])])
                continue;
            if (rng() % 4 == 0) {
                close_now(fd[size_t(i)]);
                open[size_t(i)] = false;
                continue;
            }
            if (send_fds(fd[size_t(i)], {fd[size_t(j)]}) == 1)
                queued[size_t(peer[size_t(i)])].insert(j);
        }
        // A file lives while a descriptor is open or a copy sits on the queue of a socket
        // whose file lives; a socket lives while its file or its pair partner's file does
        // (the partner holds it as its peer).
        std::vector<bool> file_live(open.begin(), open.end());
        for (bool grew = true; grew;) {
            grew = false;
            for (int i = 0; i < N; i++) {
                if (!file_live[size_t(i)])
                    continue;
                for (int k : queued[size_t(i)])
                    if (!file_live[size_t(k)])
                        file_live[size_t(k)] = grew = true;
            }
        }
        std::vector<bool> live(N);
        for (int i = 0; i < N; i++)
            live[size_t(i)] = file_live[size_t(i)] || file_live[size_t(peer[size_t(i)])];
        settle();
        long alive = 0;
        for (bool l : live)
            alive += l;
        EXPECT_EQ(atomic_long_read(&unix_nr_socks) - base, alive);
        for (int i = 0; i < N; i++)
            if (open[size_t(i)])
                close_now(fd[size_t(i)]);
        settle();
        EXPECT_EQ(atomic_long_read(&unix_nr_socks), base) << "all freed once closed";
        EXPECT_EQ(atomic_read(&current_cred()->user->unix_inflight), 0);
    });
}

} // namespace
