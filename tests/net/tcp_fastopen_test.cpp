// TCP Fast Open on real sockets over "lo": a client cookie obtained while the listener had one
// key still opens a connection with data in the SYN after that key became the backup, and the
// SYN-ACK then hands out the primary key's cookie, which the next connection uses.  Expected
// counts come from the rules of the keys, not from the code.
#include "net/sock_family.h"
#include "net/ip_env.h"
#include "net/netdev_env.h"

#include <uapi/vorel/in.h>
#include <uapi/vorel/snmp.h>
#include <uapi/vorel/socket.h>
#include <vorel/delay.h>
#include <vorel/errno.h>
#include <vorel/fcntl.h>
#include <vorel/inet_sock.h>
#include <vorel/mm.h>
#include <vorel/netdevice.h>
#include <vorel/netns_ipv4.h>
#include <vorel/rtnetlink.h>
#include <vorel/snmp.h>
#include <vorel/tcp.h>
#include <vorel/tcp_fastopen.h>
#include <vorel/tcp_metrics.h>
#include <vorel/tcp_uapi.h>

#include <algorithm>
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

class tcp_fastopen : public net_test::netdev_env {
protected:
    std::vector<int> fds;
    int fastopen = 0;
    void SetUp() override
    {
        netdev_env::SetUp();
        ip_test::ensure_inet();
        if (!tcp_metrics_hash)
            ASSERT_EQ(tcp_metrics_hash_alloc(totalram_pages()), 0);
        fastopen = init_net.ipv4.sysctl_tcp_fastopen;
        net_device *lo = init_net.loopback_dev;
        rtnl_lock();
        if (!(lo->flags & IFF_UP))
            ASSERT_EQ(dev_open(lo, nullptr), 0);
        rtnl_unlock();
        tcp_metrics_flush_all(&init_net);
    }
    void TearDown() override
    {
        for (int fd : fds)
            close_now(fd);
        msleep(10);
        tcp_metrics_flush_all(&init_net);
        init_net.ipv4.sysctl_tcp_fastopen = fastopen;
        netdev_env::TearDown();
    }
    int tcp_fd()
    {
        int fd = __sys_socket(AF_INET, SOCK_STREAM | O_NONBLOCK, IPPROTO_TCP);
        EXPECT_GE(fd, 0);
        fds.push_back(fd);
        return fd;
    }
    int accept_one(int l)
    {
        int a = __sys_accept4(l, nullptr, nullptr, O_NONBLOCK);
        EXPECT_GE(a, 0);
        if (a >= 0)
            fds.push_back(a);
        return a;
    }
    // A Fast Open write of text to port: the sendto result.
    int fastopen_send(int fd, u16 port, const std::string &text)
    {
        void *u = test_user::place(text.data(), text.size());
        sockaddr_in to = sin_of(LO, port);
        return __sys_sendto(fd, u, text.size(), MSG_FASTOPEN, uput(to), int(sizeof to));
    }
    std::string recv_text(int fd)
    {
        std::vector<char> zero(256);
        void *u = test_user::place(zero.data(), zero.size());
        int r = __sys_recvfrom(fd, u, zero.size(), 0, nullptr, nullptr);
        return r > 0 ? test_user::read(u, size_t(r)) : std::string();
    }
    int set_keys(int l, const std::vector<u8> &keys)
    {
        return __sys_setsockopt(l, SOL_TCP, TCP_FASTOPEN_KEY, test_user::place(keys.data(), keys.size()),
                                int(keys.size()));
    }
};

TEST_F(tcp_fastopen, a_cookie_of_the_backup_key_opens_a_child_and_is_replaced_by_the_primary_keys)
{
    constexpr u16 PORT = 27101;
    init_net.ipv4.sysctl_tcp_fastopen = TFO_CLIENT_ENABLE | TFO_SERVER_ENABLE;
    std::vector<u8> old_key(16), new_key(16);
    for (size_t i = 0; i < 16; i++) {
        old_key[i] = u8(0xa0 + i);
        new_key[i] = u8(0x11 * (i + 1));
    }
    int l = tcp_fd();
    ASSERT_EQ(__sys_bind(l, uput(sin_of(LO, PORT)), int(sizeof(sockaddr_in))), 0);
    ASSERT_EQ(__sys_listen(l, 8), 0);
    int qlen = 8;
    ASSERT_EQ(__sys_setsockopt(l, SOL_TCP, TCP_FASTOPEN, uput(qlen), 4), 0);
    ASSERT_EQ(set_keys(l, old_key), 0);

    // The first write asks for a cookie: the SYN carries no data, the cookie of the old key
    // comes back with the SYN-ACK and the data follows the handshake.
    int c1 = tcp_fd();
    int r = fastopen_send(c1, PORT, "one");
    EXPECT_TRUE(r == -EINPROGRESS || r == 3) << r;
    msleep(10);
    ASSERT_EQ(sock_of(c1)->sk_state, TCP_ESTABLISHED);
    if (r != 3) {
        void *u = test_user::place("one", 3);
        EXPECT_EQ(__sys_sendto(c1, u, 3, 0, nullptr, 0), 3);
        msleep(5);
    }
    int a1 = accept_one(l);
    ASSERT_GE(a1, 0);
    EXPECT_EQ(recv_text(a1), "one");

    // The old key becomes the backup of a new primary one.
    std::vector<u8> both = new_key;
    both.insert(both.end(), old_key.begin(), old_key.end());
    ASSERT_EQ(set_keys(l, both), 0);
    unsigned long passive = ext_mib(EXT_MIB_TCPFASTOPENPASSIVE), alt = ext_mib(EXT_MIB_TCPFASTOPENPASSIVEALTKEY),
                  active = ext_mib(EXT_MIB_TCPFASTOPENACTIVE), fail = ext_mib(EXT_MIB_TCPFASTOPENPASSIVEFAIL);

    // The cached cookie (of the backup key) carries data in the SYN: a child takes it at once.
    int c2 = tcp_fd();
    EXPECT_EQ(fastopen_send(c2, PORT, "two!"), 4);
    msleep(10);
    EXPECT_EQ(ext_mib(EXT_MIB_TCPFASTOPENACTIVE) - active, 1u);
    EXPECT_EQ(ext_mib(EXT_MIB_TCPFASTOPENPASSIVE) - passive, 1u);
    EXPECT_EQ(ext_mib(EXT_MIB_TCPFASTOPENPASSIVEALTKEY) - alt, 1u);
    EXPECT_EQ(ext_mib(EXT_MIB_TCPFASTOPENPASSIVEFAIL), fail);
    int a2 = accept_one(l);
    ASSERT_GE(a2, 0);
    EXPECT_EQ(recv_text(a2), "two!");

    // That SYN-ACK carried the primary key's cookie: the next connection opens without the backup.
    int c3 = tcp_fd();
    EXPECT_EQ(fastopen_send(c3, PORT, "three"), 5);
    msleep(10);
    EXPECT_EQ(ext_mib(EXT_MIB_TCPFASTOPENPASSIVE) - passive, 2u);
    EXPECT_EQ(ext_mib(EXT_MIB_TCPFASTOPENPASSIVEALTKEY) - alt, 1u);
    int a3 = accept_one(l);
    ASSERT_GE(a3, 0);
    EXPECT_EQ(recv_text(a3), "three");

    // With the old key gone altogether its cookie no longer opens anything; the data waits for
    // the handshake.  (The client now holds the new key's cookie, so drop the new key instead.)
    ASSERT_EQ(set_keys(l, old_key), 0);
    fail = ext_mib(EXT_MIB_TCPFASTOPENPASSIVEFAIL);
    passive = ext_mib(EXT_MIB_TCPFASTOPENPASSIVE);
    int c4 = tcp_fd();
    fastopen_send(c4, PORT, "four");
    msleep(10);
    EXPECT_EQ(ext_mib(EXT_MIB_TCPFASTOPENPASSIVEFAIL) - fail, 1u);
    EXPECT_EQ(ext_mib(EXT_MIB_TCPFASTOPENPASSIVE), passive);
    int a4 = accept_one(l);
    ASSERT_GE(a4, 0);
    msleep(5);
    EXPECT_EQ(recv_text(a4), "four") << "the SYN's data is acknowledged only after the handshake and sent again";
}

} // namespace
