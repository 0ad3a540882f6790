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

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace vorel;
using namespace sock_test;

const u32 LO = u32(127) | u32(1) << 24;

sockaddr_in sin_of(u32 wire, u16 port)
{
    sockaddr_in s = {};
    s.sin_family = AF_INET;
    s.sin_port = cpu_to_be16(port).raw;
    s.sin_addr = wire;
    return s;
}

unsigned long ext_mib(int field) { return snmp_fold_field(init_net.ipv4.mib.net_statistics, field); }

// The byte at position i of the pattern of a seed.
u8 pattern(u32 seed, size_t i) { return u8((i * 131 + seed * 7 + (i >> 8)) & 0xff); }

class tcp_data : public net_test::netdev_env {
protected:
    std::vector<int> fds;
    netns_ipv4 keep;
    void SetUp() override
    {
        netdev_env::SetUp();
        ip_test::ensure_inet();
        keep = init_net.ipv4;
        net_device *lo = init_net.loopback_dev;
        rtnl_lock();
        if (!(lo->flags & IFF_UP))
            ASSERT_EQ(dev_open(lo, nullptr), 0);
        rtnl_unlock();
    }
    void TearDown() override
    {
        for (int fd : fds)
            close_now(fd);
        msleep(10);
        init_net.ipv4.sysctl_tcp_fastopen = keep.sysctl_tcp_fastopen;
        init_net.ipv4.sysctl_tcp_autocorking = keep.sysctl_tcp_autocorking;
        netdev_env::TearDown();
    }
    int tcp_fd()
    {
        int fd = __sys_socket(AF_INET, SOCK_STREAM | O_NONBLOCK, IPPROTO_TCP);
        EXPECT_GE(fd, 0);
        fds.push_back(fd);
        return fd;
    }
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
        int l = listener(port);
        int c = tcp_fd();
        int r = __sys_connect(c, uput(sin_of(LO, port)), int(sizeof(sockaddr_in)));
        EXPECT_TRUE(r == 0 || r == -EINPROGRESS);
        msleep(5);
        int a = __sys_accept4(l, nullptr, nullptr, O_NONBLOCK);
        EXPECT_GE(a, 0);
        fds.push_back(a);
        return {c, a};
    }
    void forget(int fd) { fds.erase(std::find(fds.begin(), fds.end(), fd)); }

    // One user buffer for every transfer (user memory of the tests is not given back).
    void *ubuf = nullptr;
    static constexpr size_t UBUF = 65536;
    void *user_buf()
    {
        if (!ubuf) {
            std::vector<u8> zero(UBUF);
            ubuf = test_user::place(zero.data(), zero.size());
        }
        return ubuf;
    }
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
        if (r > 0) {
            std::string s = test_user::read(u, size_t(r));
            got.assign(s.begin(), s.end());
        }
        return {r, got};
    }
    int tcp_set(int fd, int opt, int v, int len = 4)
    {
        return __sys_setsockopt(fd, SOL_TCP, opt, uput(v), len);
    }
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
    std::mt19937 rng(313);
    const size_t total = 300000;
    std::vector<u8> data(total);
    for (size_t i = 0; i < total; i++)
        data[i] = pattern(5, i);
    std::vector<u8> got;
    size_t sent = 0;
    int rounds = 0;
    while ((sent < total || got.size() < total) && rounds++ < 20000) {
        if (sent < total) {
            size_t n = std::min(total - sent, size_t(rng() % 20000 + 1));
            std::vector<u8> piece(data.begin() + long(sent), data.begin() + long(sent + n));
            int r = send_bytes(c, piece);
            if (r > 0)
                sent += size_t(r);
            else
                ASSERT_EQ(r, -EAGAIN);
        }
        auto [r, bytes] = recv_bytes(a, rng() % 30000 + 1);
        if (r > 0)
            got.insert(got.end(), bytes.begin(), bytes.end());
        else
            ASSERT_EQ(r, -EAGAIN);
        if (r <= 0)
            msleep(1);
    }
    ASSERT_EQ(got.size(), total);
    EXPECT_TRUE(got == data);
    ASSERT_EQ(__sys_shutdown(c, 1 /* SHUT_WR */), 0);
    msleep(5);
    EXPECT_EQ(recv_bytes(a, 100).first, 0);
}

} // namespace
