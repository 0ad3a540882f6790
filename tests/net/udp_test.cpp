// UDP over IPv4 on the real IPv4 layer and "lo": port choice (a range of one port, reserved
// ports), the reuse rules of bind, scoring of connected against unconnected socks, the 4-tuple
// entry made at connect and removed at disconnect, the boot-parameter and per-namespace table
// sizes; the send checks (address length and family, the 65535-byte limit, segmentation
// limits, corking across families) and received datagrams built byte by byte (length field,
// checksum 0, wrong checksums found at input or at read); the receive queue (a single oversize
// datagram, peek offsets, FIONREAD over bad checksums) and the options.  Expected values come
// from the UDP header rules (RFC 768 checksum computed here), the error numbers of the socket
// interface and the counters' names.
#include "net/sock_family.h"
#include "net/ip_env.h"
#include "net/netdev_env.h"
#include "cred/cred_env.h"

#include <uapi/vorel/in.h>
#include <uapi/vorel/socket.h>
#include <uapi/vorel/un.h>
#include <vorel/inet_hashtables.h>
#include <vorel/bottom_half.h>
#include <vorel/errno.h>
#include <vorel/inet.h>
#include <vorel/inet_sock.h>
#include <vorel/inetdevice.h>
#include <vorel/netns_ipv4.h>
#include <vorel/rtnetlink.h>
#include <vorel/snmp.h>
#include <vorel/udp.h>
#include <vorel/skbuff_zc.h>
#include <vorel/uio.h>
#include <vorel/gfp.h>
#include <uapi/vorel/errqueue.h>

#include <cstring>
#include <vector>

namespace {

using namespace vorel;
using namespace ip_test;
using namespace sock_test;
using bytes = std::vector<u8>;

// The kernel's big-endian type is a wrapper here, and raw is the plain integer in wire order that
// sockaddr_in stores.
u16 nbo16(u16 v) { return cpu_to_be16(v).raw; }

// The address is given in wire order, as wire_addr builds it, but the port in host order. The
// family can be set apart from the rest so that a test can send a wrong one or AF_UNSPEC.
sockaddr_in sin_of(u32 wire, u16 port = 0, u16 family = AF_INET)
{
    sockaddr_in s = {};
    s.sin_family = family;
    s.sin_port = nbo16(port);
    s.sin_addr = wire;
    return s;
}

const u32 LO = wire_addr(127, 0, 0, 1);

// The counters belong to init_net and keep growing from test to test, so callers take a value
// beforehand and compare the difference.
unsigned long udp_stat(int field) { return net_mib(&init_net)->udp_statistics->mibs[field]; }

// The RFC 768 checksum of a UDP datagram (header with its check field, data) from s to d.
u16 model_udp_csum(u32 s, u32 d, const bytes &udp)
{
    // The pseudo header takes 12 bytes: source in 0 to 3, destination in 4 to 7, a zero byte, the
    // protocol number 17, and the UDP length in 10 and 11. That length is the real size of the
    // bytes, not the header's length field, so the sum only fits datagrams whose field is honest.
    // Test rows with a false field use checksum 0 instead.
    bytes ph(12);
    std::memcpy(&ph[0], &s, 4);
    std::memcpy(&ph[4], &d, 4);
    ph[9] = 17;
    ph[10] = u8(udp.size() >> 8);
    ph[11] = u8(udp.size());
    ph.insert(ph.end(), udp.begin(), udp.end());
    // The sum runs over 16-bit words, so an odd datagram gets a zero byte at its end. The pad is
    // part of the sum only and is not counted in the length above.
    if (ph.size() & 1)
        ph.push_back(0);
    return model_csum(ph.data(), unsigned(ph.size()));
}

// What a test wants in a received datagram. The defaults give a well-formed one from port 40000,
// and a test changes just the field it is about; dport has no useful default and must be set.
struct udp_in {
    u16 sport = 40000, dport = 0;
    int len_field = -1; // -1: the real length
    bytes data;
    enum { right, zero, wrong } csum = right;
};

bytes udp_bytes(const udp_in &u)
{
    // The vector starts zeroed, so the check field at bytes 6 and 7 is 0 while the checksum is
    // computed, as the rule requires, and stays 0 when no checksum is wanted.
    bytes b(8 + u.data.size());
    b[0] = u8(u.sport >> 8);
    b[1] = u8(u.sport);
    b[2] = u8(u.dport >> 8);
    b[3] = u8(u.dport);
    // A field of 0 or more is written as it is, even when it disagrees with the data: 12 bytes of
    // data give 20 by default, while a test may claim 30 or 7.
    unsigned len = u.len_field >= 0 ? unsigned(u.len_field) : unsigned(b.size());
    b[4] = u8(len >> 8);
    b[5] = u8(len);
    std::copy(u.data.begin(), u.data.end(), b.begin() + 8);
    if (u.csum != udp_in::zero) {
        u16 c = model_udp_csum(LO, LO, b);
        // A zero check field means that the sender computed none, so a sum that comes out as 0 is
        // sent as 0xffff, its equal in one's complement arithmetic.
        if (c == 0)
            c = 0xffff;
        if (u.csum == udp_in::wrong)
            c ^= 0x0101;
        b[6] = u8(c >> 8);
        b[7] = u8(c);
    }
    return b;
}

// The tests run in init_net on its own loopback device, so whatever they change there outlives
// them unless it is put back. SetUp opens "lo" when it is down and saves the port range; TearDown
// restores the range and closes the sockets still recorded in fds.
struct udp_env : net_test::netdev_env {
    void SetUp() override
    {
        netdev_env::SetUp();
        ensure_inet();
        net_device *lo = init_net.loopback_dev;
        if (!(lo->flags & IFF_UP)) {
            rtnl_lock();
            ASSERT_EQ(dev_open(lo, nullptr), 0);
            rtnl_unlock();
        }
        // One word holds both ends of the range: the lowest port in the low 16 bits and the
        // highest in the high 16 bits.
        saved_range = init_net.ipv4.ip_local_ports_range;
        // Datagrams injected on "lo" carry loopback addresses as source and destination.
        ipv4_devconf_set_raw(init_net.ipv4.devconf_all, IPV4_DEVCONF_ROUTE_LOCALNET, 1);
        ipv4_devconf_set_raw(init_net.ipv4.devconf_all, IPV4_DEVCONF_ACCEPT_LOCAL, 1);
    }
    void TearDown() override
    {
        init_net.ipv4.ip_local_ports_range = saved_range;
        ipv4_devconf_set_raw(init_net.ipv4.devconf_all, IPV4_DEVCONF_ROUTE_LOCALNET, 0);
        ipv4_devconf_set_raw(init_net.ipv4.devconf_all, IPV4_DEVCONF_ACCEPT_LOCAL, 0);
        // Closes what the test left open, so that its ports do not conflict with those of a later
        // test in the same namespace.
        for (int fd : fds)
            close_now(fd);
        cred_test::restore_init_creds();
        netdev_env::TearDown();
    }
    u32 saved_range = 0;
    std::vector<int> fds;

    // Each descriptor is recorded for TearDown, so a test need not close it. One that must go
    // earlier has to be closed through close_fd.
    int udp_socket()
    {
        int fd = __sys_socket(AF_INET, SOCK_DGRAM, 0);
        EXPECT_GE(fd, 0);
        if (fd >= 0)
            fds.push_back(fd);
        return fd;
    }
    // Takes the descriptor off the list before closing it. Otherwise TearDown would close the
    // number a second time, when it may already stand for another file.
    void close_fd(int fd)
    {
        for (size_t i = 0; i < fds.size(); i++)
            if (fds[i] == fd) {
                fds.erase(fds.begin() + long(i));
                break;
            }
        close_now(fd);
    }
};

// The result is the system call's own: 0 or a negative error number, with no errno in between.
int do_bind(int fd, const sockaddr_in &a) { return __sys_bind(fd, uput(a), int(sizeof(a))); }

// The port in host order, or 0 while the socket has none.
int port_of(int fd) { return inet_num(sock_of(fd)); }

// One user buffer for the data of every send and read (user memory is not given back).
void *user_buffer()
{
    static const char buf_key = 0; // one placement per test and task
    // 70000 bytes leave room for the largest send tried here, 65536 bytes. Sends and reads share
    // the buffer, so a read overwrites what the last send placed in it.
    void *buf = test_user::place_once(&buf_key, 70000);
    return buf;
}

// The address is placed in full whatever namelen says; namelen is only what the call is told,
// which lets a test claim 15 bytes. A null address passes length 0 and relies on a connected or
// corked socket to supply the destination.
int sendto_len(int fd, const bytes &data, const sockaddr_in *to, unsigned flags = 0, int namelen = 16)
{
    void *u = user_buffer();
    if (!data.empty())
        test_user::write(u, data.data(), data.size());
    return __sys_sendto(fd, u, data.size(), flags, to ? uput(*to) : nullptr, to ? namelen : 0);
}

// Runs the loopback's receive work.
void run_rx()
{
    // Leaving the outermost disabled section runs the pending softirqs, among them the receive
    // work that a send over "lo" raised. Without this step a read straight after a send could find
    // the queue still empty.
    local_bh_disable();
    local_bh_enable();
}

// A read of up to len bytes: the result and the bytes.
struct read_result {
    // The call's own result, which can be larger than data: with MSG_TRUNC it is the datagram's
    // full length, not the number of bytes copied.
    int ret;
    bytes data;
    sockaddr_in from;
};
// Reads do not block by default, so an empty queue shows as -EAGAIN instead of hanging the test. A
// caller that passes its own flags replaces the default and has to include MSG_DONTWAIT again.
read_result read_dgram(int fd, size_t len, unsigned flags = MSG_DONTWAIT)
{
    void *buf = user_buffer();
    sockaddr_in zero = {};
    void *from = uput(zero);
    void *flen = uput(int(sizeof(sockaddr_in)));
    int n = __sys_recvfrom(fd, buf, len, flags, from, static_cast<int *>(flen));
    read_result r = {n, {}, {}};
    // The address was placed as zeros, so from stays zero when the call wrote none.
    std::memcpy(&r.from, test_user::read(from, sizeof(sockaddr_in)).data(), sizeof(sockaddr_in));
    if (n > 0) {
        // Only bytes that were really copied are taken: a 3-byte datagram read into 2 bytes with
        // MSG_TRUNC returns 3, and 2 bytes are kept.
        auto t = test_user::read(buf, size_t(n) < len ? size_t(n) : len);
        r.data.assign(t.begin(), t.end());
    }
    return r;
}

// A received IPv4 datagram carrying udp bytes from 127.0.0.1 to 127.0.0.1, handed to IPv4
// input on "lo" as the device's receive path does.
void inject(const bytes &udp)
{
    dgram d;
    d.proto = 17;
    d.payload = udp;
    skbuff *skb = rx_packet(dgram_bytes(d), init_net.loopback_dev);
    // ip_rcv expects the surroundings of the receive softirq: bottom halves off and an RCU read
    // section. It is called directly here, so the datagram is queued, counted or dropped when
    // inject returns, and no run_rx is needed before the read.
    local_bh_disable();
    rcu_read_lock();
    ip_rcv(skb, init_net.loopback_dev, &ip_packet_type, init_net.loopback_dev);
    rcu_read_unlock();
    local_bh_enable();
}

// The value is placed as a whole int and len is only the size claimed, so a length of 2 tests the
// size check and not a bad pointer.
int udp_setopt(int fd, int opt, int v, int len = 4) { return __sys_setsockopt(fd, SOL_UDP, opt, uput(v), len); }

// ---- ports ------------------------------------------------------------------------------------------

TEST_F(udp_env, a_range_of_one_port_gives_that_port_then_EADDRINUSE_and_reserved_ports_are_only_bound_by_name)
{
    // Both halves of the word are 45000, so an automatic bind has a single candidate. The second
    // one then has to fail, since neither socket allows reuse.
    init_net.ipv4.ip_local_ports_range = 45000u | 45000u << 16;
    int a = udp_socket(), b = udp_socket();
    EXPECT_EQ(setopt(a, SO_REUSEADDR, 0), 0);
    EXPECT_EQ(setopt(b, SO_REUSEADDR, 0), 0);
    EXPECT_EQ(do_bind(a, sin_of(0, 0)), 0);
    EXPECT_EQ(port_of(a), 45000);
    EXPECT_EQ(do_bind(b, sin_of(0, 0)), -EADDRINUSE);

    // Two ports, the lower reserved: automatic binds take only the other.
    init_net.ipv4.ip_local_ports_range = 45010u | 45011u << 16;
    // The reserved ports are a bitmap indexed by port number. With 45010 marked, the range 45010
    // to 45011 leaves one port for automatic binds.
    set_bit(45010, init_net.ipv4.sysctl_local_reserved_ports);
    int c = udp_socket(), d = udp_socket(), e = udp_socket();
    EXPECT_EQ(do_bind(c, sin_of(0, 0)), 0);
    EXPECT_EQ(port_of(c), 45011);
    // The holder's flag counts in the conflict check as well as the newcomer's, so reuse is
    // switched off on both before d looks for a port.
    EXPECT_EQ(setopt(c, SO_REUSEADDR, 0), 0);
    EXPECT_EQ(setopt(d, SO_REUSEADDR, 0), 0);
    EXPECT_EQ(do_bind(d, sin_of(0, 0)), -EADDRINUSE);
    EXPECT_EQ(do_bind(e, sin_of(0, 45010)), 0) << "a reserved port bound by name";
    // The bitmap belongs to init_net and TearDown does not restore it.
    clear_bit(45010, init_net.ipv4.sysctl_local_reserved_ports);
}

TEST_F(udp_env, bind_conflicts_follow_reuse_reuseport_owners_and_wildcards)
{
    // Each row describes two binds of the same port: the first always succeeds, and err is the
    // result of the second. Reuse has to be set on both sockets to help, and reuseport needs the
    // same owner as well.
    struct row {
        const char *what;
        u32 addr1, addr2;
        int reuse1, reuse2;
        int reuseport1, reuseport2;
        u32 uid2;
        int err;
    } rows[] = {
        {"plain twins", LO, LO, 0, 0, 0, 0, 0, -EADDRINUSE},
        {"reuseport, same owner", LO, LO, 0, 0, 1, 1, 0, 0},
        {"reuseport, other owner", LO, LO, 0, 0, 1, 1, 1000, -EADDRINUSE},
        {"reuse on one side", LO, LO, 1, 0, 0, 0, 0, -EADDRINUSE},
        {"reuse on both", LO, LO, 1, 1, 0, 0, 0, 0},
        {"specific and wildcard", LO, 0, 0, 0, 0, 0, 0, -EADDRINUSE},
        {"specific and wildcard, both reuse", LO, 0, 1, 1, 0, 0, 0, 0},
        {"specific and wildcard, reuseport", LO, 0, 0, 0, 1, 1, 0, 0},
        {"two specific addresses", LO, wire_addr(127, 0, 0, 9), 0, 0, 0, 0, 0, 0},
    };
    u16 port = 46000;
    for (const row &r : rows) {
        // Every row has a port of its own, from 46001 on, so a socket of one row cannot conflict
        // with those of the next.
        port++;
        int a = udp_socket();
        EXPECT_EQ(setopt(a, SO_REUSEADDR, r.reuse1), 0);
        EXPECT_EQ(setopt(a, SO_REUSEPORT, r.reuseport1), 0);
        EXPECT_EQ(do_bind(a, sin_of(r.addr1, port)), 0) << r.what;
        int b = udp_socket();
        EXPECT_EQ(setopt(b, SO_REUSEADDR, r.reuse2), 0);
        EXPECT_EQ(setopt(b, SO_REUSEPORT, r.reuseport2), 0);
        // The owner is written into the sock directly, before the bind that compares it. This
        // makes the second socket look like another user's while the task's credentials stay as
        // they are.
        sock_of(b)->sk_uid = r.uid2;
        EXPECT_EQ(do_bind(b, sin_of(r.addr2, port)), r.err) << r.what;
        close_fd(b);
        close_fd(a);
    }
}

// ---- lookup -------------------------------------------------------------------------------------------

TEST_F(udp_env, a_connected_socket_gets_its_peers_datagrams_ahead_of_an_unconnected_one)
{
    int wild = udp_socket(), conn = udp_socket(), peer = udp_socket(), other = udp_socket();
    EXPECT_EQ(setopt(wild, SO_REUSEADDR, 1), 0);
    EXPECT_EQ(setopt(conn, SO_REUSEADDR, 1), 0);
    ASSERT_EQ(do_bind(wild, sin_of(LO, 47000)), 0);
    ASSERT_EQ(do_bind(conn, sin_of(LO, 47000)), 0);
    ASSERT_EQ(do_bind(peer, sin_of(LO, 47001)), 0);
    ASSERT_EQ(__sys_connect(conn, uput(sin_of(LO, 47001)), 16), 0);
    sockaddr_in to = sin_of(LO, 47000);
    // The lengths tell the senders apart: 3 bytes come from port 47001, which is conn's peer, and
    // 2 bytes from other, which gets an automatic port at this send.
    EXPECT_EQ(sendto_len(peer, bytes{1, 2, 3}, &to), 3);
    EXPECT_EQ(sendto_len(other, bytes{4, 5}, &to), 2);
    run_rx();
    read_result c = read_dgram(conn, 64), w = read_dgram(wild, 64);
    EXPECT_EQ(c.ret, 3) << "the connected socket takes its peer's";
    EXPECT_EQ(w.ret, 2) << "the unconnected one every other sender's";
    // Nothing else may be queued here, which shows that the other sender's datagram was not
    // delivered to both sockets.
    EXPECT_EQ(read_dgram(conn, 64).ret, -EAGAIN);
}

TEST_F(udp_env, early_demultiplexing_attaches_only_an_exactly_matching_connected_socket)
{
    // A connected socket on 127.0.0.1:47050 whose peer is 127.0.0.1:40000 (the injected source).
    int conn = udp_socket(), plain = udp_socket();
    EXPECT_EQ(setopt(conn, SO_REUSEADDR, 1), 0);
    EXPECT_EQ(setopt(plain, SO_REUSEADDR, 1), 0);
    ASSERT_EQ(do_bind(plain, sin_of(LO, 47050)), 0);
    ASSERT_EQ(do_bind(conn, sin_of(LO, 47050)), 0);
    ASSERT_EQ(__sys_connect(conn, uput(sin_of(LO, 40000)), 16), 0);
    udp_in u;
    u.dport = 47050;
    u.data = bytes(20, 0x61);
    inject(udp_bytes(u));
    EXPECT_EQ(read_dgram(conn, 64).ret, 20);
    EXPECT_NE(udp_sk(sock_of(conn))->rx_dst, nullptr) << "the early demultiplexer attached it";
    // The pointer is kept to compare after a second datagram. An unchanged value means that the
    // route was not replaced in between.
    dst_entry *cached = udp_sk(sock_of(conn))->rx_dst;
    inject(udp_bytes(u));
    EXPECT_EQ(read_dgram(conn, 64).ret, 20);
    EXPECT_EQ(udp_sk(sock_of(conn))->rx_dst, cached) << "the cached input route served again";
    // Another source port: no exact match, the scored lookup delivers to the unconnected socket.
    u.sport = 40001;
    inject(udp_bytes(u));
    EXPECT_EQ(read_dgram(plain, 64).ret, 20);
    // The scored lookup delivers without caching a route on the socket, so a null rx_dst tells the
    // two paths apart.
    EXPECT_EQ(udp_sk(sock_of(plain))->rx_dst, nullptr);
    // With "udp_early_demux" off a fresh connected socket is found by lookup only.
    init_net.ipv4.sysctl_udp_early_demux = 0;
    // A new socket is needed because conn already has a cached route from before the switch, and
    // its rx_dst would prove nothing.
    int late = udp_socket();
    ASSERT_EQ(do_bind(late, sin_of(LO, 47051)), 0);
    ASSERT_EQ(__sys_connect(late, uput(sin_of(LO, 40000)), 16), 0);
    u.sport = 40000;
    u.dport = 47051;
    inject(udp_bytes(u));
    EXPECT_EQ(read_dgram(late, 64).ret, 20);
    EXPECT_EQ(udp_sk(sock_of(late))->rx_dst, nullptr);
    // The switch is init_net's and would otherwise stay off for the tests that follow.
    init_net.ipv4.sysctl_udp_early_demux = 1;
}

TEST_F(udp_env, connect_gives_a_wildcard_socket_its_address_and_tuple_entry_and_disconnect_removes_both)
{
    int s = udp_socket();
    ASSERT_EQ(do_bind(s, sin_of(0, 47100)), 0);
    sock *sk = sock_of(s);
    udp_table *t = init_net.ipv4.udp_table;
    EXPECT_FALSE(udp_hashed4(sk));
    // A slot is the hash of address and port cut down by the table's mask. The socket is filed
    // under address 0 first and has to move when connect gives it an address, or lookups by that
    // address would miss it.
    u32 slot_any = ipv4_portaddr_hash(&init_net, 0, 47100) & t->mask;
    EXPECT_EQ(udp_portaddr_hash(sk) & t->mask, slot_any);
    ASSERT_EQ(__sys_connect(s, uput(sin_of(LO, 47101)), 16), 0);
    EXPECT_EQ(inet_rcv_saddr(sk), LO) << "the route's source";
    EXPECT_TRUE(udp_hashed4(sk));
    u32 slot_lo = ipv4_portaddr_hash(&init_net, LO, 47100) & t->mask;
    EXPECT_EQ(udp_portaddr_hash(sk) & t->mask, slot_lo) << "moved to its address's slot";
    // The address slot counts the sockets on it that also have a 4-tuple entry. The count goes to
    // 1 with the connect and must return to 0, checked after the disconnect below.
    EXPECT_EQ(t->hash2[slot_lo].hash4_cnt, 1u);
    // Disconnect: family 0 on connect.
    sockaddr_in unspec = sin_of(0, 0, AF_UNSPEC);
    EXPECT_EQ(__sys_connect(s, uput(unspec), 16), 0);
    EXPECT_FALSE(udp_hashed4(sk));
    EXPECT_EQ(inet_rcv_saddr(sk), 0u);
    EXPECT_EQ(inet_num(sk), 47100) << "the port was given by name";
    EXPECT_EQ(t->hash2[slot_lo].hash4_cnt, 0u);

    // A socket bound by its first connect: disconnect unhashes it, the tuple entry with it.
    int a = udp_socket();
    // No bind comes first, so connect picks the port itself. Because the user never asked for that
    // port, the disconnect gives it up and inet_num returns to 0, unlike 47100 above.
    ASSERT_EQ(__sys_connect(a, uput(sin_of(LO, 47101)), 16), 0);
    sock *ask = sock_of(a);
    ASSERT_NE(inet_num(ask), 0);
    EXPECT_TRUE(udp_hashed4(ask));
    EXPECT_TRUE(udp_sk_hashed(ask));
    EXPECT_EQ(__sys_connect(a, uput(unspec), 16), 0);
    EXPECT_FALSE(udp_hashed4(ask));
    EXPECT_FALSE(udp_sk_hashed(ask));
    EXPECT_EQ(inet_num(ask), 0);
}

TEST_F(udp_env, uhash_entries_below_256_are_raised_and_child_namespaces_get_their_own_tables)
{
    unsigned long saved = uhash_entries;
    char v100[] = "100", v0[] = "0", v4096[] = "4096";
    // The handler answers 1 for a value it has taken. 100 is raised to 256 and 4096 is kept, while
    // 0 stays 0 and is not raised to the minimum.
    EXPECT_EQ(set_uhash_entries(v100), 1);
    EXPECT_EQ(uhash_entries, 256ul);
    EXPECT_EQ(set_uhash_entries(v4096), 1);
    EXPECT_EQ(uhash_entries, 4096ul);
    EXPECT_EQ(set_uhash_entries(v0), 1);
    EXPECT_EQ(uhash_entries, 0ul);
    // The variable is global, so the value found at the start is put back. The table itself was
    // sized earlier and is not changed by these calls.
    uhash_entries = saved;
    EXPECT_GE(udp_global_table.mask + 1, 256u);

    unsigned int saved_child = init_net.ipv4.sysctl_udp_child_hash_entries;
    // The setting takes effect when a namespace is created. 1000 becomes 1024 because the slot
    // count has to be a power of two for mask, the count less one, to select a slot.
    init_net.ipv4.sysctl_udp_child_hash_entries = 1000;
    net *n = net_test::new_net();
    ASSERT_FALSE(IS_ERR(n));
    EXPECT_NE(n->ipv4.udp_table, &udp_global_table);
    EXPECT_EQ(n->ipv4.udp_table->mask + 1, 1024u);
    put_net(n);
    init_net.ipv4.sysctl_udp_child_hash_entries = 0;
    n = net_test::new_net();
    ASSERT_FALSE(IS_ERR(n));
    EXPECT_EQ(n->ipv4.udp_table, &udp_global_table) << "0 shares the global table";
    put_net(n);
    init_net.ipv4.sysctl_udp_child_hash_entries = saved_child;
    net_test::settle_netns();
}

// ---- sending ------------------------------------------------------------------------------------------

TEST_F(udp_env, sends_check_the_address_the_length_and_the_segmentation_limits)
{
    int s = udp_socket(), rx = udp_socket();
    ASSERT_EQ(do_bind(rx, sin_of(LO, 47200)), 0);
    sockaddr_in to = sin_of(LO, 47200);
    sockaddr_in v6 = sin_of(LO, 47200, AF_INET6);
    sockaddr_in port0 = sin_of(LO, 0);
    // The address itself is good and only its stated length is one byte short, so the length check
    // alone can refuse the send.
    EXPECT_EQ(sendto_len(s, bytes(4), &to, 0, 15), -EINVAL) << "15-byte address";
    EXPECT_EQ(sendto_len(s, bytes(4), &v6), -EAFNOSUPPORT);
    EXPECT_EQ(sendto_len(s, bytes(4), &port0), -EINVAL) << "port 0";
    EXPECT_EQ(sendto_len(s, bytes(4), nullptr), -EDESTADDRREQ);
    EXPECT_EQ(sendto_len(s, bytes(4), &to, MSG_OOB), -EOPNOTSUPP);
    EXPECT_EQ(sendto_len(s, bytes(65536), &to), -EMSGSIZE);

    // 65535 bytes pass the UDP check; the IPv4 limit then reports the error to the socket.
    EXPECT_EQ(__sys_setsockopt(s, SOL_IP, IP_RECVERR, uput(1), 4), 0);
    EXPECT_EQ(sendto_len(s, bytes(65536), &to), -EMSGSIZE);
    EXPECT_TRUE(skb_queue_empty(&sock_of(s)->sk_error_queue)) << "refused before the IPv4 layer";
    // 65535 bytes of data fit UDP's own check, but the 8-byte UDP header and the 20-byte IPv4
    // header take the packet over the 65535 bytes that IPv4 can express.
    EXPECT_EQ(sendto_len(s, bytes(65535), &to), -EMSGSIZE);
    EXPECT_FALSE(skb_queue_empty(&sock_of(s)->sk_error_queue)) << "refused by the IPv4 layer";

    // Segment sizes: out of range, too many segments, no checksum.
    EXPECT_EQ(udp_setopt(s, UDP_SEGMENT, -1), -EINVAL);
    EXPECT_EQ(udp_setopt(s, UDP_SEGMENT, 65536), -EINVAL);
    // At 400 bytes a segment, 60000 bytes would need 150 segments, more than one send may have.
    EXPECT_EQ(udp_setopt(s, UDP_SEGMENT, 400), 0);
    EXPECT_EQ(sendto_len(s, bytes(60000), &to), -EINVAL) << "150 segments";
    EXPECT_EQ(setopt(s, SO_NO_CHECK, 1), 0);
    EXPECT_EQ(sendto_len(s, bytes(1000), &to), -EINVAL) << "segmented without checksum";
    EXPECT_EQ(sendto_len(s, bytes(300), &to), -EINVAL) << "any send on a segmenting socket without checksum";
    // Checksums go back on and the segment size back to 0, which turns segmentation off, so the
    // socket ends with its ordinary settings.
    EXPECT_EQ(setopt(s, SO_NO_CHECK, 0), 0);
    EXPECT_EQ(udp_setopt(s, UDP_SEGMENT, 0), 0);
    run_rx();
}

TEST_F(udp_env, a_corked_datagram_collects_sends_and_another_familys_pending_datagram_refuses)
{
    int s = udp_socket(), rx = udp_socket();
    ASSERT_EQ(do_bind(rx, sin_of(LO, 47300)), 0);
    sockaddr_in to = sin_of(LO, 47300);
    EXPECT_EQ(udp_setopt(s, UDP_CORK, 1), 0);
    EXPECT_EQ(sendto_len(s, bytes(10, 'a'), &to), 10);
    // The destination comes from the datagram the first send left pending. The socket is not
    // connected, so without that datagram this call would return -EDESTADDRREQ.
    EXPECT_EQ(sendto_len(s, bytes(5, 'b'), nullptr), 5) << "appends without an address";
    // Receive work runs before the read, so -EAGAIN means that nothing was sent and not merely
    // that nothing was processed yet.
    run_rx();
    EXPECT_EQ(read_dgram(rx, 64).ret, -EAGAIN);
    EXPECT_EQ(udp_setopt(s, UDP_CORK, 0), 0) << "uncorking sends it";
    run_rx();
    read_result r = read_dgram(rx, 64);
    EXPECT_EQ(r.ret, 15);
    bytes want(10, 'a');
    want.insert(want.end(), 5, 'b');
    EXPECT_EQ(r.data, want);

    // A pending datagram of the other family.
    udp_sk(sock_of(s))->pending = AF_INET6;
    EXPECT_EQ(sendto_len(s, bytes(4), &to), -EINVAL);
    udp_sk(sock_of(s))->pending = 0;
}

// ---- receiving ----------------------------------------------------------------------------------------

TEST_F(udp_env, received_length_fields_and_checksums)
{
    int rx = udp_socket();
    ASSERT_EQ(do_bind(rx, sin_of(LO, 47400)), 0);
    // The result expected for each datagram: whether it can be read, and by how much the two error
    // counters rise. A wrong checksum counts in both, a bad length in the input errors only.
    struct row {
        const char *what;
        int len_field;
        int csum;
        size_t data;
        bool read;
        int in_errors, csum_errors;
    } rows[] = {
        {"right", -1, udp_in::right, 12, true, 0, 0},
        {"checksum 0", -1, udp_in::zero, 12, true, 0, 0},
        {"length above the packet", 30, udp_in::zero, 12, false, 1, 0},
        {"length below 8", 7, udp_in::zero, 12, false, 1, 0},
        {"short datagram, wrong checksum", -1, udp_in::wrong, 12, false, 1, 1},
        {"trimmed to the length field", 12, udp_in::zero, 12, true, 0, 0},
    };
    for (const row &r : rows) {
        udp_in u;
        u.dport = 47400;
        u.len_field = r.len_field;
        // The enumeration has no name, so its type is taken from the member itself.
        u.csum = decltype(u.csum)(r.csum);
        u.data = bytes(r.data, 0x42);
        unsigned long e0 = udp_stat(UDP_MIB_INERRORS), c0 = udp_stat(UDP_MIB_CSUMERRORS);
        inject(udp_bytes(u));
        read_result got = read_dgram(rx, 64);
        // The length field decides how much is delivered: a field of 12 covers the 8-byte header
        // and 4 of the 12 data bytes, and the rest is cut off. A field of 7 cannot cover the
        // header, and such a datagram is never read.
        size_t want = r.len_field >= 8 ? size_t(r.len_field) - 8 : r.data;
        EXPECT_EQ(got.ret, r.read ? int(want) : -EAGAIN) << r.what;
        EXPECT_EQ(udp_stat(UDP_MIB_INERRORS) - e0, unsigned(r.in_errors)) << r.what;
        EXPECT_EQ(udp_stat(UDP_MIB_CSUMERRORS) - c0, unsigned(r.csum_errors)) << r.what;
    }
    // Fewer bytes than a header.
    unsigned long e0 = udp_stat(UDP_MIB_INERRORS);
    // Three bytes end inside the destination port, so the header check has to refuse the datagram
    // before any field is used.
    inject(bytes{0x9c, 0x40, 0xb9});
    EXPECT_EQ(udp_stat(UDP_MIB_INERRORS) - e0, 1u);
    EXPECT_EQ(read_dgram(rx, 64).ret, -EAGAIN);
}

TEST_F(udp_env, long_datagrams_with_wrong_checksums_are_found_at_read_and_fionread_skips_them)
{
    int rx = udp_socket();
    ASSERT_EQ(do_bind(rx, sin_of(LO, 47500)), 0);
    udp_in bad;
    bad.dport = 47500;
    bad.data = bytes(200, 0x11);
    bad.csum = udp_in::wrong;
    // The copy takes over the port; the data and the checksum are replaced. The different lengths,
    // 200 and 150, show which datagram a result refers to.
    udp_in good = bad;
    good.data = bytes(150, 0x22);
    good.csum = udp_in::right;

    unsigned long c0 = udp_stat(UDP_MIB_CSUMERRORS);
    inject(udp_bytes(bad));
    EXPECT_EQ(udp_stat(UDP_MIB_CSUMERRORS), c0) << "above 76 bytes: not checked at input";
    // The read finds the bad sum, discards the datagram and looks for another. With none left the
    // caller sees an empty queue and not a checksum error.
    EXPECT_EQ(read_dgram(rx, 512).ret, -EAGAIN);
    EXPECT_EQ(udp_stat(UDP_MIB_CSUMERRORS), c0 + 1) << "checked at read";

    // FIONREAD drops leading bad datagrams and reports the first good one; none: 0.
    inject(udp_bytes(bad));
    inject(udp_bytes(bad));
    // Starting from -1 shows that the call really writes the 0. The counter stands at c0 + 1 after
    // the read above, and the two bad datagrams dropped here take it to c0 + 3.
    int v = -1;
    EXPECT_EQ(udp_ioctl(sock_of(rx), SIOCINQ, &v), 0);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(udp_stat(UDP_MIB_CSUMERRORS), c0 + 3);
    inject(udp_bytes(bad));
    inject(udp_bytes(good));
    EXPECT_EQ(udp_ioctl(sock_of(rx), SIOCINQ, &v), 0);
    EXPECT_EQ(v, 150);
    EXPECT_EQ(udp_stat(UDP_MIB_CSUMERRORS), c0 + 4);
    // FIONREAD only looked at the good datagram, so it is still there to be read.
    EXPECT_EQ(read_dgram(rx, 512).ret, 150);
    EXPECT_EQ(udp_ioctl(sock_of(rx), 0x1234, &v), -ENOIOCTLCMD);
}

TEST_F(udp_env, a_peeked_datagram_with_a_wrong_checksum_is_dropped_once)
{
    int rx = udp_socket();
    ASSERT_EQ(do_bind(rx, sin_of(LO, 47550)), 0);
    udp_in bad;
    bad.dport = 47550;
    // With its 8-byte header this makes 108 bytes, above the size up to which input checks the
    // sum, so the bad datagram does reach the queue.
    bad.data = bytes(100, 0x33);
    bad.csum = udp_in::wrong;
    inject(udp_bytes(bad));
    sock *sk = sock_of(rx);
    // Another reader is peeking at the same datagram (it holds a reference).
    int off = 0, err = 0;
    // A peek leaves the datagram queued and returns it with a reference of its own, which keeps
    // the buffer alive when the other reader removes it.
    skbuff *other = __skb_recv_udp(sk, MSG_PEEK | MSG_DONTWAIT, &off, &err);
    ASSERT_NE(other, nullptr);
    unsigned long c0 = udp_stat(UDP_MIB_CSUMERRORS), e0 = udp_stat(UDP_MIB_INERRORS);
    // This reader's peek finds the bad sum, drops the datagram and counts it.
    EXPECT_EQ(read_dgram(rx, 512, MSG_PEEK | MSG_DONTWAIT).ret, -EAGAIN);
    EXPECT_EQ(udp_stat(UDP_MIB_CSUMERRORS), c0 + 1);
    EXPECT_EQ(udp_stat(UDP_MIB_INERRORS), e0 + 1);
    // The other reader's drop finds it gone: nothing more is counted.
    EXPECT_EQ(__sk_queue_drop_skb(sk, &udp_sk(sk)->reader_queue, other, MSG_PEEK, udp_skb_destructor), -ENOENT);
    // Gives back the reference from the first peek; the failed drop did not release it.
    kfree_skb(other);
    EXPECT_EQ(udp_stat(UDP_MIB_CSUMERRORS), c0 + 1);
    EXPECT_EQ(read_dgram(rx, 512).ret, -EAGAIN);
    EXPECT_EQ(sk_rmem_alloc_get(sk), 0) << "its memory returned once";
}

TEST_F(udp_env, an_empty_queue_takes_one_oversize_datagram_and_then_counts_rcvbuf_errors)
{
    int rx = udp_socket(), tx = udp_socket();
    ASSERT_EQ(do_bind(rx, sin_of(LO, 47600)), 0);
    EXPECT_EQ(setopt(rx, SO_RCVBUF, 1), 0); // the smallest buffer
    sock *sk = sock_of(rx);
    // A request for 1 byte is raised to the kernel's minimum. The bound only makes sure that the
    // 6000-byte datagram, with its overhead, is large beside that minimum.
    ASSERT_LT(sk->sk_rcvbuf, 8000);
    EXPECT_EQ(udp_sk(sk)->forward_threshold, sk->sk_rcvbuf / 4);
    sockaddr_in to = sin_of(LO, 47600);
    unsigned long r0 = udp_stat(UDP_MIB_RCVBUFERRORS);
    // The first datagram is taken because the queue is empty. The second finds the buffer already
    // over its limit and is dropped, small as it is, which adds one to the counter. Both sends
    // still succeed, since the loss happens at the receiver.
    EXPECT_EQ(sendto_len(tx, bytes(6000, 1), &to), 6000);
    EXPECT_EQ(sendto_len(tx, bytes(100, 2), &to), 100);
    run_rx();
    EXPECT_EQ(udp_stat(UDP_MIB_RCVBUFERRORS), r0 + 1);
    EXPECT_EQ(read_dgram(rx, 8000).ret, 6000);
    EXPECT_EQ(read_dgram(rx, 8000).ret, -EAGAIN);
    // All charged memory has to be returned by the read, or the socket would stay full and refuse
    // the datagram sent next.
    EXPECT_EQ(sk_rmem_alloc_get(sk), 0);
    EXPECT_EQ(sendto_len(tx, bytes(100, 3), &to), 100);
    run_rx();
    EXPECT_EQ(read_dgram(rx, 8000).ret, 100) << "room again once read";
}

TEST_F(udp_env, peeks_at_an_offset_walk_the_queue_and_a_read_moves_the_offset_back)
{
    int rx = udp_socket(), tx = udp_socket();
    ASSERT_EQ(do_bind(rx, sin_of(LO, 47700)), 0);
    sockaddr_in to = sin_of(LO, 47700);
    EXPECT_EQ(sendto_len(tx, bytes{'a', 'b', 'c', 'd', 'e', 'f'}, &to), 6);
    EXPECT_EQ(sendto_len(tx, bytes{'X', 'Y', 'Z'}, &to), 3);
    run_rx();
    // From here on each peek starts where the last one ended: the offset goes from 0 to 4, then 6,
    // then 9. A peek does not cross into the next datagram, so the second returns 2 bytes although
    // 4 were asked for.
    EXPECT_EQ(setopt(rx, SO_PEEK_OFF, 0), 0);
    read_result p = read_dgram(rx, 4, MSG_PEEK | MSG_DONTWAIT);
    EXPECT_EQ(p.data, (bytes{'a', 'b', 'c', 'd'}));
    p = read_dgram(rx, 4, MSG_PEEK | MSG_DONTWAIT);
    EXPECT_EQ(p.data, (bytes{'e', 'f'})) << "the rest of the first datagram";
    p = read_dgram(rx, 4, MSG_PEEK | MSG_DONTWAIT);
    EXPECT_EQ(p.data, (bytes{'X', 'Y', 'Z'}));
    EXPECT_EQ(sock_of(rx)->sk_peek_off, 9);
    // A real read removes the first datagram's 6 bytes from the front of the queue, so the offset
    // moves from 9 to 3 and still points at the same place in the data.
    read_result r = read_dgram(rx, 64);
    EXPECT_EQ(r.ret, 6);
    EXPECT_EQ(sock_of(rx)->sk_peek_off, 3) << "back by the bytes read";
    // Truncation: 2 of 3 bytes, MSG_TRUNC in the call flags gives the length.
    EXPECT_EQ(setopt(rx, SO_PEEK_OFF, -1), 0);
    EXPECT_EQ(read_dgram(rx, 2, MSG_PEEK | MSG_DONTWAIT).ret, 2);
    EXPECT_EQ(read_dgram(rx, 2, MSG_TRUNC | MSG_DONTWAIT).ret, 3);
}

TEST_F(udp_env, a_broadcast_to_an_empty_port_counts_ignoredmulti_and_draws_no_error)
{
    int s = udp_socket();
    sockaddr_in bc = sin_of(wire_addr(127, 255, 255, 255), 47800);
    EXPECT_EQ(sendto_len(s, bytes(8), &bc), -EACCES) << "no SO_BROADCAST";
    EXPECT_EQ(setopt(s, SO_BROADCAST, 1), 0);
    // Both counters are needed: a broadcast without a receiver is counted as ignored, and must not
    // count as a closed port the way a unicast datagram does.
    unsigned long i0 = udp_stat(UDP_MIB_IGNOREDMULTI), n0 = udp_stat(UDP_MIB_NOPORTS);
    EXPECT_EQ(sendto_len(s, bytes(8), &bc), 8);
    run_rx();
    EXPECT_EQ(udp_stat(UDP_MIB_IGNOREDMULTI), i0 + 1);
    EXPECT_EQ(udp_stat(UDP_MIB_NOPORTS), n0);
    EXPECT_EQ(sock_of(s)->sk_err, 0);
    // Two wildcard sockets on the port each get a copy.
    int a = udp_socket(), b = udp_socket();
    // Both sockets need reuse to share the wildcard address and the port.
    EXPECT_EQ(setopt(a, SO_REUSEADDR, 1), 0);
    EXPECT_EQ(setopt(b, SO_REUSEADDR, 1), 0);
    ASSERT_EQ(do_bind(a, sin_of(0, 47800)), 0);
    ASSERT_EQ(do_bind(b, sin_of(0, 47800)), 0);
    EXPECT_EQ(sendto_len(s, bytes(8, 7), &bc), 8);
    run_rx();
    EXPECT_EQ(read_dgram(a, 64).ret, 8);
    EXPECT_EQ(read_dgram(b, 64).ret, 8);

    // Above ten sockets on the port the address-port slots are walked: every one still gets a copy,
    // and a plain bind of the port finds the wildcard holders there.
    std::vector<int> many;
    // Twelve sockets are enough to go past the limit of ten. They use another port, so a and b are
    // not among them.
    for (int i = 0; i < 12; i++) {
        int m = udp_socket();
        EXPECT_EQ(setopt(m, SO_REUSEADDR, 1), 0);
        ASSERT_EQ(do_bind(m, sin_of(0, 47810)), 0);
        many.push_back(m);
    }
    sockaddr_in bc2 = sin_of(wire_addr(127, 255, 255, 255), 47810);
    // Nine bytes instead of eight, so these reads cannot be satisfied by the earlier broadcast.
    EXPECT_EQ(sendto_len(s, bytes(9, 1), &bc2), 9);
    run_rx();
    for (int m : many)
        EXPECT_EQ(read_dgram(m, 64).ret, 9);
    int lone = udp_socket();
    EXPECT_EQ(setopt(lone, SO_REUSEADDR, 0), 0);
    EXPECT_EQ(do_bind(lone, sin_of(LO, 47810)), -EADDRINUSE);
    int shared = udp_socket();
    EXPECT_EQ(setopt(shared, SO_REUSEADDR, 1), 0);
    EXPECT_EQ(do_bind(shared, sin_of(LO, 47810)), 0);
}

TEST_F(udp_env, a_closed_port_answers_port_unreachable_and_a_connected_sender_reads_econnrefused)
{
    int s = udp_socket();
    ASSERT_EQ(__sys_connect(s, uput(sin_of(LO, 47900)), 16), 0);
    unsigned long n0 = udp_stat(UDP_MIB_NOPORTS);
    EXPECT_EQ(sendto_len(s, bytes(8), nullptr), 8);
    run_rx();
    EXPECT_EQ(udp_stat(UDP_MIB_NOPORTS), n0 + 1);
    // The ICMP answer to the first datagram left an error on the connected socket. This send
    // reports and clears it without sending anything, so the next one goes out again.
    EXPECT_EQ(sendto_len(s, bytes(8), nullptr), -ECONNREFUSED);
    EXPECT_EQ(sendto_len(s, bytes(8), nullptr), 8) << "the error is read once";
    // The last datagram met the closed port too, and its answer is processed here instead of
    // during a later test.
    run_rx();
}

// ---- options ------------------------------------------------------------------------------------------------

TEST_F(udp_env, options_set_and_read_back_and_bad_ones_are_refused)
{
    int s = udp_socket();
    // Each row sets a value and gives what reading it returns. UDP_CORK is a flag, so 5 reads back
    // as 1, while a segment size comes back unchanged.
    struct row {
        int opt, val, get, err;
    } rows[] = {
        {UDP_CORK, 5, 1, 0},        {UDP_CORK, 0, 0, 0},        {UDP_NO_CHECK6_TX, 1, 1, 0},
        {UDP_NO_CHECK6_RX, 1, 1, 0}, {UDP_SEGMENT, 1400, 1400, 0}, {UDP_GRO, 1, 1, 0},
        {UDP_GRO, 0, 0, 0},         {UDP_ENCAP, 3, 3, 0},
    };
    for (const row &r : rows) {
        EXPECT_EQ(udp_setopt(s, r.opt, r.val), r.err) << r.opt;
        int zero = 0;
        void *uv = uput(zero);
        // The length is both input and output of getsockopt, so every call gets a fresh one.
        void *ul = uput(4);
        EXPECT_EQ(__sys_getsockopt(s, SOL_UDP, r.opt, uv, static_cast<int *>(ul)), 0) << r.opt;
        EXPECT_EQ(uget<int>(uv), r.get) << r.opt;
    }
    EXPECT_EQ(udp_setopt(s, UDP_ENCAP, 2), -ENOPROTOOPT);
    EXPECT_EQ(udp_setopt(s, 99, 1), -ENOPROTOOPT);
    EXPECT_EQ(udp_setopt(s, UDP_CORK, 1, 2), -EINVAL) << "a short value";
    void *uv = uput(0);
    // A negative length is refused as such, before the option is looked at for its value.
    void *ul = uput(-1);
    EXPECT_EQ(__sys_getsockopt(s, SOL_UDP, UDP_CORK, uv, static_cast<int *>(ul)), -EINVAL);
    ul = uput(4);
    EXPECT_EQ(__sys_getsockopt(s, SOL_UDP, 99, uv, static_cast<int *>(ul)), -ENOPROTOOPT);
    // UDP_ENCAP 0 is taken and switches the encapsulation paths on for the socket.
    int t = udp_socket();
    EXPECT_EQ(udp_setopt(t, UDP_ENCAP, 0), 0);
    EXPECT_TRUE(udp_test_bit(udp_sk(sock_of(t)), UDP_FLAGS_ENCAP_ENABLED));
    EXPECT_TRUE(udp_encap_needed());
}

// ---- zero-copy and spliced sends ------------------------------------------------------------------------

// The pending datagram's first buffer of a corked socket.
skbuff *pending_head(int fd) { return skb_peek(&sock_of(fd)->sk_write_queue); }

// A kernel send of len bytes of one page (user memory cannot be pinned in this test build; the
// pages of a page iterator are taken the same way), with the given flags.
int page_send(sock *sk, page *pg, unsigned len, const sockaddr_in *to, unsigned flags)
{
    // The send describes the first len bytes of the page, from offset 0, so len must not exceed
    // the page size.
    biovec bv = {pg, len, 0};
    msghdr msg = {};
    iov_iter_bvec(&msg.msg_iter, WRITE, &bv, 1, len);
    // The copy lives on this function's stack, which is enough because the address is only needed
    // during the call.
    sockaddr_in a = to ? *to : sockaddr_in{};
    msg.msg_name = to ? &a : nullptr;
    msg.msg_namelen = to ? int(sizeof(a)) : 0;
    msg.msg_flags = flags;
    // The protocol's send is called directly, past the socket layer that would give an unbound
    // socket a port. Callers therefore run inet_autobind first.
    return udp_sendmsg(sk, &msg, len);
}

TEST_F(udp_env, a_zero_copy_send_takes_the_senders_pages_only_when_the_device_completes_the_checksum)
{
    int s = udp_socket(), rx = udp_socket();
    ASSERT_EQ(do_bind(rx, sin_of(LO, 48000)), 0);
    sockaddr_in to = sin_of(LO, 48000);
    EXPECT_EQ(setopt(s, SO_ZEROCOPY, 1), 0);
    sock *sk = sock_of(s);
    ASSERT_EQ(inet_autobind(sk), 0);
    page *pg = alloc_page(GFP_KERNEL);
    ASSERT_NE(pg, nullptr);
    u8 *p = static_cast<u8 *>(page_address(pg));
    // The pattern changes from byte to byte, so lost or shifted data shows in the comparison with
    // what the receiver read.
    for (unsigned i = 0; i < 3000; i++)
        p[i] = u8(i * 7);

    // Corked with a segment size the device's checksum may serve: the page is taken.
    EXPECT_EQ(udp_setopt(s, UDP_CORK, 1), 0);
    // Corking keeps the datagram on the write queue, where its buffer can be examined before
    // anything is sent.
    EXPECT_EQ(udp_setopt(s, UDP_SEGMENT, 1000), 0);
    EXPECT_EQ(page_send(sk, pg, 3000, &to, MSG_ZEROCOPY), 3000);
    skbuff *head = pending_head(s);
    ASSERT_NE(head, nullptr);
    zc_completion *rec = skb_zcopy(head);
    ASSERT_NE(rec, nullptr) << "the record rides on the buffer";
    EXPECT_TRUE(uarg_to_msgzc(rec)->zerocopy);
    ASSERT_GT(skb_shinfo(head)->nr_frags, 0);
    EXPECT_EQ(skb_frag_page(&skb_shinfo(head)->frags[0]), pg) << "the sender's own page";
    // The length counts the 20-byte IPv4 header, the 8-byte UDP header and the data, 3028 bytes in
    // all. With 3000 of them in fragments, just the 28 header bytes are linear.
    EXPECT_EQ(head->len, 20u + 8u + 3000u);
    EXPECT_EQ(head->data_len, 3000u) << "all data in the fragments behind the headers";
    // Drops the pending datagram unsent. The socket stays corked, so the next case starts a new
    // datagram under the same conditions.
    udp_flush_pending_frames(sk);

    // Corked without a segment size the checksum is computed here: copied, the record only reports.
    EXPECT_EQ(udp_setopt(s, UDP_SEGMENT, 0), 0);
    EXPECT_EQ(page_send(sk, pg, 3000, &to, MSG_ZEROCOPY), 3000);
    head = pending_head(s);
    ASSERT_NE(head, nullptr);
    rec = skb_zcopy(head);
    ASSERT_NE(rec, nullptr);
    EXPECT_FALSE(uarg_to_msgzc(rec)->zerocopy);
    for (unsigned i = 0; i < skb_shinfo(head)->nr_frags; i++)
        EXPECT_NE(skb_frag_page(&skb_shinfo(head)->frags[i]), pg);
    udp_flush_pending_frames(sk);
    EXPECT_EQ(udp_setopt(s, UDP_CORK, 0), 0);
    // The two flushed sends may have left completions on the error queue. They are removed so that
    // the one dequeued further down belongs to the send made next.
    while (skbuff *old = sock_dequeue_err_skb(sk))
        kfree_skb(old);

    // Sent whole: the receiver gets the bytes and the sender a completion for the next send.
    u32 key = sk->sk_zckey;
    EXPECT_EQ(page_send(sk, pg, 3000, &to, MSG_ZEROCOPY), 3000);
    run_rx();
    read_result r = read_dgram(rx, 4000);
    EXPECT_EQ(r.ret, 3000);
    EXPECT_EQ(r.data, bytes(p, p + 3000));
    skbuff *note = sock_dequeue_err_skb(sk);
    ASSERT_NE(note, nullptr);
    sock_exterr_skb *serr = SKB_EXT_ERR(note);
    EXPECT_EQ(serr->ee.ee_origin, SO_EE_ORIGIN_ZEROCOPY);
    EXPECT_EQ(serr->ee.ee_info, key);
    EXPECT_EQ(serr->ee.ee_data, key);
    kfree_skb(note);

    // Without SO_ZEROCOPY the flag only copies: no completion.
    int plain = udp_socket();
    sock *psk = sock_of(plain);
    ASSERT_EQ(inet_autobind(psk), 0);
    EXPECT_EQ(page_send(psk, pg, 3000, &to, MSG_ZEROCOPY), 3000);
    run_rx();
    EXPECT_EQ(read_dgram(rx, 4000).ret, 3000);
    EXPECT_TRUE(skb_queue_empty(&psk->sk_error_queue));
    // Returns the test's own reference to the page.
    __free_page(pg);
}

TEST_F(udp_env, spliced_pages_are_taken_by_reference_and_a_header_including_socket_refuses_them)
{
    int s = udp_socket(), rx = udp_socket();
    ASSERT_EQ(do_bind(rx, sin_of(LO, 48100)), 0);
    sockaddr_in to = sin_of(LO, 48100);
    page *pg = alloc_page(GFP_KERNEL);
    ASSERT_NE(pg, nullptr);
    u8 *p = static_cast<u8 *>(page_address(pg));
    for (unsigned i = 0; i < 1200; i++)
        p[i] = u8(i ^ 0x5a);
    sock *sk = sock_of(s);
    // Needed because page_send does not pass through the layer that would choose a source port.
    ASSERT_EQ(inet_autobind(sk), 0);

    EXPECT_EQ(udp_setopt(s, UDP_CORK, 1), 0);
    // The datagram is held by the cork, so its fragment can be compared with pg; the uncorking
    // below then sends it, and the receiver's bytes are checked as well.
    EXPECT_EQ(page_send(sk, pg, 1200, &to, MSG_SPLICE_PAGES), 1200);
    skbuff *head = pending_head(s);
    ASSERT_NE(head, nullptr);
    ASSERT_GT(skb_shinfo(head)->nr_frags, 0);
    EXPECT_EQ(skb_frag_page(&skb_shinfo(head)->frags[0]), pg) << "the page itself, not a copy";
    EXPECT_EQ(head->data_len, 1200u);
    EXPECT_EQ(udp_setopt(s, UDP_CORK, 0), 0) << "uncorking sends it";
    run_rx();
    read_result r = read_dgram(rx, 2000);
    EXPECT_EQ(r.ret, 1200);
    EXPECT_EQ(r.data, bytes(p, p + 1200));

    // The flag is set directly on the sock and cleared right after the refused send, so the close
    // finds the socket as it was.
    inet_set_bit(inet_sk(sk), INET_FLAGS_HDRINCL);
    EXPECT_EQ(page_send(sk, pg, 100, &to, MSG_SPLICE_PAGES), -EPERM);
    inet_clear_bit(inet_sk(sk), INET_FLAGS_HDRINCL);
    __free_page(pg);
}

} // namespace
