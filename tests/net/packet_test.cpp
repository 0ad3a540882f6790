// Packet sockets on test devices, through the socket system calls: fanout in load-balance and
// rollover modes and the join rules, the filter's snap length with the length before trimming
// in the auxiliary data, ring requests and their checks, the version 2 copy threshold, the
// version 3 retire timeout and frozen blocks, statistics, the option table, memberships,
// device events and the send checks.  Expected figures come from the packet socket formats:
// a version 2 frame's mac offset for a raw socket is the 52-byte header record raised with a
// 16-byte link allowance to 80, less the 14-byte Ethernet header (66); version 3 uses 68
// bytes and so 82.
#include "net/sock_family.h"
#include "net/netdev_env.h"
#include "net/skb_env.h"

#include "net/packet/internal.h"

#include <uapi/vorel/if_packet.h>
#include <vorel/bottom_half.h>
#include <vorel/ethtool.h>
#include <vorel/filter.h>
#include <vorel/netdevice.h>
#include <vorel/rtnetlink.h>
#include <vorel/scm.h>
#include <vorel/skbuff_zc.h>

#include <cstring>
#include <vector>

namespace {

using namespace vorel;
using namespace net_test;
using namespace sock_test;

// The sockets under test are bound to this type and deliver() stamps it on its frames, so a socket
// sees just the frames its test made. It is kept in host order; nbo() turns it round where an
// address or a socket call wants network order.
constexpr u16 ETH_P_TEST = 0x88b5;

// Packet sockets take the protocol in network byte order, both in the third argument of socket()
// and in sll_protocol. Converting here lets the tests pass host-order numbers throughout.
u16 nbo(u16 v) { return cpu_to_be16(v).raw; }

// Gives each test a network environment with a registered packet family. SetUp stacks the socket
// layer and the buffer caches on the device environment before the family comes up; TearDown
// undoes the family first and the environment last.
struct packet_sockets : netdev_env {
    void SetUp() override
    {
        netdev_env::SetUp();
        ensure_socket_layer();
        skb_test::ensure_skb_caches();
        // Start-up runs once per program; the family is registered only while a test runs, so
        // that other tests of the program find family 17 free.
        static bool started;
        // The flag is set before the assertion, so a failed packet_init() is not run a second time
        // by the next test; later tests take the other branch, which only puts the family back
        // after TearDown removed it.
        if (!started) {
            started = true;
            ASSERT_EQ(packet_init(), 0);
        } else {
            ASSERT_EQ(sock_register(&packet_family_ops), 0);
        }
    }
    void TearDown() override
    {
        // The family goes before the devices, the reverse of SetUp, and leaves its number free for
        // the next SetUp, which registers it again.
        sock_unregister(PF_PACKET);
        netdev_env::TearDown();
    }
};

// Returns a descriptor or a negative error number, as the system call does. With proto 0 the
// socket hears no frames until a bind names a protocol, which the tests use for sockets that only
// send.
int pk_socket(int type, u16 proto) { return __sys_socket(PF_PACKET, type, nbo(proto)); }

// Binds to one device and one protocol, both in host order. The address starts zeroed, so the
// fields not set here reach the kernel as 0.
int pk_bind(int fd, u16 proto, int ifindex)
{
    sockaddr_ll a = {};
    a.sll_family = AF_PACKET;
    a.sll_protocol = nbo(proto);
    a.sll_ifindex = ifindex;
    return __sys_bind(fd, uput(a), sizeof(a));
}

// The length defaults to the size of T, which is why callers write int(TPACKET_V2): the cast fixes
// the request at 4 bytes. An explicit len changes the claimed length but not the copy, which still
// holds a T, so a len above sizeof(T) is passed only in cases that must be refused with -EINVAL.
template <typename T> int setopt(int fd, int name, const T &v, int len = sizeof(T))
{
    return __sys_setsockopt(fd, SOL_PACKET, name, uput(v), len);
}

// Both pointers go in and out. The caller's value is copied to user memory first because
// PACKET_HDRLEN reads its argument from there, and the length because the kernel replaces it with
// the size it returned. Both are read back even when the call fails, so v and len must be
// initialised before the call.
template <typename T> int getopt(int fd, int name, T *v, int *len)
{
    void *uv = test_user::place(v, sizeof(T));
    void *ul = uput(*len);
    int r = __sys_getsockopt(fd, SOL_PACKET, name, uv, static_cast<int *>(ul));
    *v = uget<T>(uv);
    *len = uget<int>(ul);
    return r;
}

// Packs mode and flags into the upper 16 bits and the group id into the lower 16: hash mode with
// the defragment flag and id 7 gives 0x80000007. The maximum is a second word that the kernel sees
// only if the caller passes len 8; with the default of 4 a nonzero max would go unread.
int fanout(int fd, u16 type_flags, u16 id, u32 max = 0, int len = 4)
{
    u32 args[2] = {u32(type_flags) << 16 | id, max};
    return __sys_setsockopt(fd, SOL_PACKET, PACKET_FANOUT, test_user::place(args, sizeof(args)), len);
}

// A received frame of len bytes after its Ethernet header, through the receive core.
void deliver(net_device *dev, u16 type, unsigned int len = 46)
{
    // The default of 46 bytes makes a frame of 14 + 46 = 60 bytes, the size the tests below count
    // with. Once passed to the receive core the buffer belongs to it, so nothing is freed here.
    skbuff *skb = testdev::frame(dev, type, len);
    // The receive core expects to run with bottom halves off, as it does when a driver's poll
    // calls it. Delivery happens within the call, so a test can look at queues and rings as soon
    // as deliver() returns.
    local_bh_disable();
    netif_receive_skb(skb);
    local_bh_enable();
}

// Reads the queue length from the socket itself, without taking a frame off. Frames stored in a
// mapped ring do not show up here, except those also queued whole because of PACKET_COPY_THRESH.
u32 queued(int fd) { return skb_queue_len(&sock_of(fd)->sk_receive_queue); }

// Adds an Ethernet device and starts it for receiving. The device keeps using the caller's cfg, so
// cfg must outlive it: declare it before the call and remove the device before it goes out of
// scope. The result is null if the device could not be added, which callers assert against.
net_device *ether_dev(testdev::config &cfg, const char *name)
{
    cfg.ether = true;
    net_device *dev = add_dev(&init_net, cfg, name);
    if (dev)
        testdev::start(dev);
    return dev;
}

// Each frame goes to one member, chosen by a running count modulo the number of members. The count
// is raised before it is used, so with three members the frames go to 1 % 3, 2 % 3, 3 % 3 and 4 %
// 3, that is 1, 2, 0, 1.
TEST_F(packet_sockets, load_balance_fanout_takes_members_1_2_0_1)
{
    cred_test::as_process1([] {
        testdev::config cfg;
        net_device *dev = ether_dev(cfg, "pk%d");
        ASSERT_NE(dev, nullptr);
        int fds[3];
        for (int &fd : fds) {
            fd = pk_socket(SOCK_RAW, ETH_P_TEST);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(pk_bind(fd, ETH_P_TEST, dev->ifindex), 0);
            // The first socket creates group 5 and the next two join it. The bind has to come
            // first, since a join needs a bound protocol and the same device as the group.
            ASSERT_EQ(fanout(fd, PACKET_FANOUT_LB, 5), 0);
        }
        std::vector<int> got;
        for (int i = 0; i < 4; i++) {
            // The queue lengths before and after a delivery show who received it. A frame that
            // reached two members would add two entries to got, and a lost one none, so the
            // comparison also proves that each frame was delivered exactly once.
            u32 before[3] = {queued(fds[0]), queued(fds[1]), queued(fds[2])};
            deliver(dev, ETH_P_TEST);
            for (int m = 0; m < 3; m++)
                if (queued(fds[m]) != before[m])
                    got.push_back(m);
        }
        EXPECT_EQ(got, (std::vector<int>{1, 2, 0, 1}));
        int v = 0, len = 4;
        EXPECT_EQ(getopt(fds[0], PACKET_FANOUT, &v, &len), 0);
        EXPECT_EQ(v, 5 + (PACKET_FANOUT_LB << 16));
        for (int fd : fds)
            close_now(fd);
        remove_dev(dev);
    });
}

// Covers the two kinds of refusal: requests wrong in themselves, tried on a socket without a
// group, and requests that do not match an existing group. It ends with the size limit of a group.
TEST_F(packet_sockets, fanout_joins_are_checked)
{
    cred_test::as_process1([] {
        testdev::config cfg;
        net_device *dev = ether_dev(cfg, "pk%d");
        ASSERT_NE(dev, nullptr);
        // The lambda returns a value, so it has to use EXPECT: the ASSERT macros return without a
        // value and would not compile here.
        auto bound = [&] {
            int fd = pk_socket(SOCK_RAW, ETH_P_TEST);
            EXPECT_EQ(pk_bind(fd, ETH_P_TEST, dev->ifindex), 0);
            return fd;
        };
        int a = bound();
        struct bad {
            const char *what;
            u16 type_flags, id;
            u32 max;
            int len;
            int err;
        };
        // The length is part of each case because the maximum is read only from an 8-byte request,
        // so 65537 needs len 8 to be seen; 6 is neither of the two accepted sizes.
        const bad cases[] = {
            {"mode 8", 8, 1, 0, 4, -EINVAL},
            {"rollover mode with the rollover flag", PACKET_FANOUT_ROLLOVER | PACKET_FANOUT_FLAG_ROLLOVER, 1, 0, 4,
             -EINVAL},
            {"unique id with an id", PACKET_FANOUT_HASH | PACKET_FANOUT_FLAG_UNIQUEID, 3, 0, 4, -EINVAL},
            {"a maximum above 65536", PACKET_FANOUT_HASH, 1, 65537, 8, -EINVAL},
            {"length 6", PACKET_FANOUT_HASH, 1, 0, 6, -EINVAL},
        };
        // One socket serves all the cases, so a refused join must leave it without a group. If one
        // had stuck, the next case would report -EALREADY and the good join after the loop would
        // fail.
        for (auto &c : cases)
            EXPECT_EQ(fanout(a, c.type_flags, c.id, c.max, c.len), c.err) << c.what;

        // Hash mode with the defragment flag, id 7, read back.
        ASSERT_EQ(fanout(a, PACKET_FANOUT_HASH | PACKET_FANOUT_FLAG_DEFRAG, 7), 0);
        int v = 0, len = 4;
        EXPECT_EQ(getopt(a, PACKET_FANOUT, &v, &len), 0);
        // Compared as unsigned because the defragment flag lands in the top bit: 0x80 * 16777216 =
        // 0x80000000, which makes the int negative. Hash mode adds nothing, and the low half is id
        // 7.
        EXPECT_EQ(u32(v), 7u + 0x80u * 16777216u);
        EXPECT_EQ(fanout(a, PACKET_FANOUT_HASH, 8), -EALREADY);
        EXPECT_EQ(pk_bind(a, ETH_P_TEST, dev->ifindex), -EINVAL) << "a member cannot rebind";
        EXPECT_EQ(setopt(a, PACKET_FANOUT_DATA, 0), -EINVAL) << "program data for a hash group";

        // The joins with b differ from group 7 in one property at a time: flags, then mode, then
        // maximum. The group was made without a maximum and so holds the default 256, which the
        // 300 contradicts.
        int b = bound();
        EXPECT_EQ(fanout(b, PACKET_FANOUT_HASH, 7), -EINVAL) << "flags differ from the group's";
        EXPECT_EQ(fanout(b, PACKET_FANOUT_LB | PACKET_FANOUT_FLAG_DEFRAG, 7), -EINVAL) << "mode differs";
        EXPECT_EQ(fanout(b, PACKET_FANOUT_HASH | PACKET_FANOUT_FLAG_DEFRAG, 7, 300, 8), -EINVAL)
            << "maximum differs";
        int unbound = pk_socket(SOCK_RAW, 0);
        EXPECT_EQ(fanout(unbound, PACKET_FANOUT_HASH | PACKET_FANOUT_FLAG_DEFRAG, 7), -EINVAL)
            << "no protocol bound";
        // This socket has a protocol from socket() but was not bound to a device, so only the
        // device differs from the group's.
        int other = pk_socket(SOCK_RAW, ETH_P_TEST);
        EXPECT_EQ(fanout(other, PACKET_FANOUT_HASH | PACKET_FANOUT_FLAG_DEFRAG, 7), -EINVAL)
            << "bound to all devices, the group to one";
        close_now(unbound);
        close_now(other);

        // A group made with maximum 0 holds 256 members: the 257th is refused.
        // (One user copy of the address and of the request serves every member.)
        sockaddr_ll addr = {};
        addr.sll_family = AF_PACKET;
        addr.sll_protocol = nbo(ETH_P_TEST);
        addr.sll_ifindex = dev->ifindex;
        void *uaddr = uput(addr);
        u32 lb = u32(PACKET_FANOUT_LB) << 16 | 9;
        void *ulb = uput(lb);
        std::vector<int> members;
        int err = 0;
        // The loop stops at the first error, so the member count afterwards tells which join
        // failed. The descriptor is stored before the join, so the refused socket is closed with
        // the others.
        for (int i = 0; i < 257 && !err; i++) {
            int fd = pk_socket(SOCK_RAW, ETH_P_TEST);
            ASSERT_GE(fd, 0);
            members.push_back(fd);
            ASSERT_EQ(__sys_bind(fd, uaddr, sizeof(addr)), 0);
            err = __sys_setsockopt(fd, SOL_PACKET, PACKET_FANOUT, ulb, 4);
            if (i < 256)
                EXPECT_EQ(err, 0) << i;
        }
        EXPECT_EQ(err, -ENOSPC);
        EXPECT_EQ(members.size(), 257u);
        for (int fd : members)
            close_now(fd);
        close_now(a);
        close_now(b);
        remove_dev(dev);
    });
}

// In rollover mode the search starts at the first member and stays there while it has room. With
// a's buffer cut to nothing, the same search passes over a and settles on b.
TEST_F(packet_sockets, rollover_moves_on_from_a_member_without_room)
{
    cred_test::as_process1([] {
        testdev::config cfg;
        net_device *dev = ether_dev(cfg, "pk%d");
        ASSERT_NE(dev, nullptr);
        int a = pk_socket(SOCK_RAW, ETH_P_TEST), b = pk_socket(SOCK_RAW, ETH_P_TEST);
        ASSERT_EQ(pk_bind(a, ETH_P_TEST, dev->ifindex), 0);
        ASSERT_EQ(pk_bind(b, ETH_P_TEST, dev->ifindex), 0);
        ASSERT_EQ(fanout(a, PACKET_FANOUT_ROLLOVER, 11), 0);
        ASSERT_EQ(fanout(b, PACKET_FANOUT_ROLLOVER, 11), 0);
        deliver(dev, ETH_P_TEST);
        EXPECT_EQ(queued(a), 1u) << "the search starts at the first member";
        EXPECT_EQ(queued(b), 0u);
        // Now the first member's buffer is full: frames go to the second.
        int rcvbuf = sock_of(a)->sk_rcvbuf;
        // The frame already queued takes up far more than 1 byte, so the first member counts as
        // having no room. The socket field is changed directly because the socket option would not
        // accept a limit this small as it stands.
        sock_of(a)->sk_rcvbuf = 1;
        deliver(dev, ETH_P_TEST);
        deliver(dev, ETH_P_TEST);
        EXPECT_EQ(queued(a), 1u);
        EXPECT_EQ(queued(b), 2u);
        rollover_stats st = {};
        int len = sizeof(st);
        // The counts are read from a although b took two of the three frames: a search is charged
        // to the member it starts from. The first frame, which stayed with a, is counted as well.
        EXPECT_EQ(getopt(a, PACKET_ROLLOVER_STATS, &st, &len), 0);
        EXPECT_EQ(len, 24);
        EXPECT_EQ(st.tp_all, 3u) << "every successful search counts";
        EXPECT_EQ(st.tp_failed, 0u);
        sock_of(a)->sk_rcvbuf = rcvbuf;
        // Without a group there is no rollover record.
        int c = pk_socket(SOCK_RAW, ETH_P_TEST);
        len = sizeof(st);
        EXPECT_EQ(getopt(c, PACKET_ROLLOVER_STATS, &st, &len), -EINVAL);
        close_now(a);
        close_now(b);
        close_now(c);
        remove_dev(dev);
    });
}

// A socket filter's return value is the number of bytes to keep. The frame is 14 + 100 = 114 bytes
// and the filter returns 60, so the reader gets 60 bytes, and the auxiliary record is the place
// where 114 can still be learnt.
TEST_F(packet_sockets, a_filter_of_60_trims_and_the_auxiliary_data_keeps_the_length)
{
    cred_test::as_process1([] {
        testdev::config cfg;
        net_device *dev = ether_dev(cfg, "pk%d");
        ASSERT_NE(dev, nullptr);
        int fd = pk_socket(SOCK_RAW, ETH_P_TEST);
        ASSERT_EQ(pk_bind(fd, ETH_P_TEST, dev->ifindex), 0);
        // A single instruction that returns the constant 60 for every frame.
        classic_insn ret60 = {0x06, 0, 0, 60};
        // The program structure holds a pointer to its instructions, so they must be in user
        // memory before the structure that names them is copied there.
        classic_program fp = {1, static_cast<classic_insn *>(test_user::place(&ret60, sizeof(ret60)))};
        ASSERT_EQ(__sys_setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, uput(fp), sizeof(fp)), 0);
        ASSERT_EQ(setopt(fd, PACKET_AUXDATA, 1), 0);
        deliver(dev, ETH_P_TEST, 100);

        int err;
        // The lookup takes a reference on the file, which the matching fput() drops. The receive
        // goes through the kernel-side call so that the data and control buffers can be plain
        // local arrays.
        socket *s = sockfd_lookup(fd, &err);
        ASSERT_NE(s, nullptr);
        char data[200];
        // The control buffer is read back as a cmsghdr, whose first field is a length of pointer
        // size, hence the alignment.
        alignas(8) char ctl[64] = {};
        kvec v = {data, sizeof(data)};
        msghdr m = {};
        m.msg_control = ctl;
        m.msg_controllen = sizeof(ctl);
        EXPECT_EQ(kernel_recvmsg(s, &m, &v, 1, sizeof(data), MSG_DONTWAIT | MSG_TRUNC), 60)
            << "even MSG_TRUNC reports the trimmed length";
        // The record is read from the start of ctl and not through m.msg_control, because the
        // receive call moves that pointer on as it writes control data.
        auto *c = reinterpret_cast<cmsghdr *>(ctl);
        EXPECT_EQ(c->cmsg_level, SOL_PACKET);
        EXPECT_EQ(c->cmsg_type, PACKET_AUXDATA);
        aux_data aux;
        std::memcpy(&aux, ctl + sizeof(cmsghdr), sizeof(aux));
        EXPECT_EQ(aux.tp_len, 114u) << "the frame's length before trimming";
        EXPECT_EQ(aux.tp_snaplen, 60u);
        EXPECT_EQ(aux.tp_status, TP_STATUS_USER);
        // The network header starts 14 bytes into the frame, right after the Ethernet header.
        EXPECT_EQ(aux.tp_net, 14u);
        fput(s->file);

        // recvmsg flags outside the four it knows.
        s = sockfd_lookup(fd, &err);
        msghdr m2 = {};
        // The single frame has been read, so the queue is empty at this point. Getting -EINVAL and
        // not -EAGAIN shows that the flags are checked before the queue is looked at.
        EXPECT_EQ(kernel_recvmsg(s, &m2, &v, 1, sizeof(data), MSG_OOB | MSG_DONTWAIT), -EINVAL);
        fput(s->file);
        close_now(fd);
        remove_dev(dev);
    });
}

// Looks at the socket's page vector after each request, so that a refusal is shown to leave no
// ring behind as well as to return the right error. The second half covers what an existing ring
// locks, and the version 3 request.
TEST_F(packet_sockets, ring_requests_are_checked_and_hold_no_memory_when_refused)
{
    cred_test::as_process1([] {
        int fd = pk_socket(SOCK_RAW, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(setopt(fd, PACKET_VERSION, int(TPACKET_V2)), 0);
        struct req_case {
            const char *what;
            ring_request r;
            int len;
            int err;
        };
        // A request reads block size, block count, frame size, frame count, and the count must be
        // frames per block times blocks: 4096 / 2048 * 4 = 8, so 9 fails. Several cases keep that
        // count right so that another rule decides: 6144 / 2048 * 4 = 12 is no page multiple, 4096
        // / 48 * 4 = 340 has frames below the 52-byte header record, and 2040 is no multiple of
        // 16. In the overflow case 64 frames per block times 0x4000001 blocks is 0x100000040,
        // beyond 32 bits.
        const req_case cases[] = {
            {"frame_nr 9", {4096, 4, 2048, 9}, 16, -EINVAL},
            {"frame_size 2040", {4096, 4, 2040, 8}, 16, -EINVAL},
            {"block_size 0", {0, 4, 2048, 8}, 16, -EINVAL},
            {"block_size not a page multiple", {6144, 4, 2048, 12}, 16, -EINVAL},
            {"frame smaller than its header", {4096, 4, 48, 340}, 16, -EINVAL},
            {"frame larger than a block", {4096, 4, 8192, 0}, 16, -EINVAL},
            {"a product that overflows", {4096, 0x4000001, 64, 0}, 16, -EINVAL},
            {"no blocks but frames", {4096, 0, 2048, 2}, 16, -EINVAL},
            {"a short request", {4096, 4, 2048, 8}, 15, -EINVAL},
        };
        packet_sock *po = pkt_sk(sock_of(fd));
        for (auto &c : cases) {
            EXPECT_EQ(setopt(fd, PACKET_RX_RING, c.r, c.len), c.err) << c.what;
            EXPECT_EQ(po->rx_ring.pg_vec, nullptr) << c.what;
        }
        ring_request good = {4096, 4, 2048, 8};
        EXPECT_EQ(setopt(fd, PACKET_RX_RING, good), 0);
        EXPECT_NE(po->rx_ring.pg_vec, nullptr);
        EXPECT_EQ(setopt(fd, PACKET_RX_RING, good), -EBUSY) << "a second receive ring";
        // Version and reserve decide where headers and data lie within a slot, so they are fixed
        // while a ring exists.
        EXPECT_EQ(setopt(fd, PACKET_VERSION, int(TPACKET_V3)), -EBUSY);
        EXPECT_EQ(setopt(fd, PACKET_RESERVE, 4), -EBUSY);
        EXPECT_EQ(setopt(fd, PACKET_TX_RING, good), 0) << "the transmit ring is separate";
        // A request of zeros releases the ring. Both rings have to go before the version can
        // change, which the successful switch to version 3 below confirms.
        ring_request none = {};
        EXPECT_EQ(setopt(fd, PACKET_RX_RING, none), 0);
        EXPECT_EQ(po->rx_ring.pg_vec, nullptr);
        EXPECT_EQ(setopt(fd, PACKET_TX_RING, none), 0);
        EXPECT_EQ(setopt(fd, PACKET_VERSION, int(TPACKET_V3)), 0);

        // Version 3: a private area that leaves no room for a frame, and the longer request.
        ring_request_v3 v3 = {4096, 1, 2048, 2, 0, 4096, 0};
        EXPECT_EQ(setopt(fd, PACKET_RX_RING, v3), -EINVAL);
        EXPECT_EQ(setopt(fd, PACKET_RX_RING, v3, 16), -EINVAL) << "version 3 reads 28 bytes";
        // Two frames of 2048 fit the one block and there is no private area, so the timeout of 5
        // is the one thing wrong with this request.
        ring_request_v3 tx3 = {4096, 1, 2048, 2, 5, 0, 0};
        EXPECT_EQ(setopt(fd, PACKET_TX_RING, tx3), -EINVAL) << "a transmit ring has no retire timeout";
        EXPECT_EQ(po->tx_ring.pg_vec, nullptr);
        close_now(fd);
    });
}

// The frame is 3014 bytes and starts at offset 66 of its slot, so it cannot fit in 2048. The ring
// gets the part that fits, and with the threshold set the whole frame also goes to the receive
// queue, which TP_STATUS_COPY announces in the slot.
TEST_F(packet_sockets, a_3000_byte_frame_in_a_2048_byte_slot_is_also_queued_whole_with_copy_thresh)
{
    cred_test::as_process1([] {
        testdev::config cfg;
        net_device *dev = ether_dev(cfg, "pk%d");
        ASSERT_NE(dev, nullptr);
        int fd = pk_socket(SOCK_RAW, ETH_P_TEST);
        ASSERT_EQ(pk_bind(fd, ETH_P_TEST, dev->ifindex), 0);
        ASSERT_EQ(setopt(fd, PACKET_VERSION, int(TPACKET_V2)), 0);
        ASSERT_EQ(setopt(fd, PACKET_COPY_THRESH, 1), 0);
        ASSERT_EQ(setopt(fd, PACKET_RX_RING, ring_request{4096, 4, 2048, 8}), 0);
        deliver(dev, ETH_P_TEST, 3000);
        packet_sock *po = pkt_sk(sock_of(fd));
        auto *h = reinterpret_cast<frame_header_v2 *>(po->rx_ring.pg_vec[0]);
        // The software timestamp bit may be set along with the others, so it is masked out before
        // comparing.
        EXPECT_EQ(h->status & ~TP_STATUS_TS_SOFTWARE, TP_STATUS_USER | TP_STATUS_COPY);
        EXPECT_EQ(h->len, 3014u);
        EXPECT_EQ(h->mac, 66u);
        EXPECT_EQ(h->net, 80u);
        EXPECT_EQ(h->snaplen, 2048u - 66u) << "cut at the slot's end";
        // The link address follows the frame header directly, at the header's size of 32 bytes.
        auto *sll = reinterpret_cast<sockaddr_ll *>(po->rx_ring.pg_vec[0] + 32);
        EXPECT_EQ(sll->sll_family, AF_PACKET);
        EXPECT_EQ(sll->sll_protocol, nbo(ETH_P_TEST));
        EXPECT_EQ(sll->sll_ifindex, dev->ifindex);
        ASSERT_EQ(queued(fd), 1u);
        // The peek leaves the whole copy on the queue. The check after the second frame relies on
        // that: a count still at 1 means nothing was added.
        EXPECT_EQ(skb_peek(&sock_of(fd)->sk_receive_queue)->len, 3014u);
        // Without the threshold a long frame is only cut.
        ASSERT_EQ(setopt(fd, PACKET_COPY_THRESH, 0), 0);
        deliver(dev, ETH_P_TEST, 3000);
        // Slot 0 still belongs to user space, so the second frame goes to the next one, 2048 bytes
        // further in the same block.
        auto *h1 = reinterpret_cast<frame_header_v2 *>(po->rx_ring.pg_vec[0] + 2048);
        EXPECT_EQ(h1->status & ~TP_STATUS_TS_SOFTWARE, TP_STATUS_USER);
        EXPECT_EQ(queued(fd), 1u);
        close_now(fd);
        remove_dev(dev);
    });
}

// A driver that reports its link speed.
u32 link_speed;
// Both devices with this operation report the same shared speed, so a test sets link_speed before
// the step that asks for it.
int speed_get_link_ksettings(net_device *, ethtool_link_ksettings *ks)
{
    ks->base.speed = link_speed;
    return 0;
}
constexpr ethtool_ops speed_ethtool_ops = {.get_link_ksettings = speed_get_link_ksettings};

// A version 3 ring asked for with a timeout of 0 gets one worked out from the block size and the
// link speed: about the time in milliseconds to fill a block, plus 1. Without a known speed, or
// below 1000 Mbit/s, it is 8 ms.
TEST_F(packet_sockets, the_block_retire_timeout_follows_the_link_speed)
{
    cred_test::as_process1([] {
        testdev::config plain_cfg, fast_cfg, slow_cfg;
        net_device *plain = ether_dev(plain_cfg, "pk%d");
        net_device *fast = ether_dev(fast_cfg, "pk%d");
        net_device *slow = ether_dev(slow_cfg, "pk%d");
        ASSERT_TRUE(plain && fast && slow);
        fast->ethtool_ops = &speed_ethtool_ops;
        slow->ethtool_ops = &speed_ethtool_ops;
        struct tmo_case {
            net_device *dev;
            u32 speed;
            u32 block;
            unsigned tov;
        };
        // The divisions drop remainders. A 1 MiB block holds 8 units of 1 Mibit: at 1000 Mbit/s
        // that is 8 / 1 + 1 = 9, at 10000 it is 8 / 10 + 1 = 1. A 64 KiB block holds less than one
        // unit, so 0 / 1 + 1 = 1.
        const tmo_case cases[] = {
            {plain, 0, 65536, 8},   // no link settings
            {fast, 1000, 65536, 1}, // (64 KiB * 8 / 1 MiB) / 1 + 1
            {fast, 1000, 1 << 20, 9},
            {fast, 10000, 1 << 20, 1},
            {slow, 100, 65536, 8}, // below 1000 Mbit/s
        };
        for (auto &c : cases) {
            // Set before the ring is requested, since the timeout is worked out then and kept in
            // the ring.
            link_speed = c.speed;
            int fd = pk_socket(SOCK_RAW, ETH_P_TEST);
            ASSERT_EQ(pk_bind(fd, ETH_P_TEST, c.dev->ifindex), 0);
            ASSERT_EQ(setopt(fd, PACKET_VERSION, int(TPACKET_V3)), 0);
            // One block whose frame count follows from its size, 65536 / 2048 = 32 or 1048576 /
            // 2048 = 512, so the geometry check passes for both block sizes.
            ring_request_v3 r = {c.block, 1, 2048, c.block / 2048, 0, 0, 0};
            ASSERT_EQ(setopt(fd, PACKET_RX_RING, r), 0);
            packet_sock *po = pkt_sk(sock_of(fd));
            EXPECT_EQ(po->rx_ring.prb_bdqc.retire_blk_tov, c.tov) << c.speed << " " << c.block;
            // The timer interval is the same timeout in nanoseconds: 8 ms is 8000000.
            EXPECT_EQ(po->rx_ring.prb_bdqc.interval_ktime, s64(c.tov) * 1000000);
            close_now(fd);
        }
        remove_dev(plain);
        remove_dev(fast);
        remove_dev(slow);
    });
}

// Follows two blocks round the ring: filling a block hands it to user space, a full ring freezes
// the queue, and returning a block restarts it. The test writes and reads the mapped blocks
// directly, in the place of user space.
TEST_F(packet_sockets, version_3_blocks_freeze_once_and_thaw_when_given_back)
{
    cred_test::as_process1([] {
        testdev::config cfg;
        net_device *dev = ether_dev(cfg, "pk%d");
        ASSERT_NE(dev, nullptr);
        int fd = pk_socket(SOCK_RAW, ETH_P_TEST);
        ASSERT_EQ(pk_bind(fd, ETH_P_TEST, dev->ifindex), 0);
        ASSERT_EQ(setopt(fd, PACKET_VERSION, int(TPACKET_V3)), 0);
        // Two blocks, a timer too slow to matter.
        ASSERT_EQ(setopt(fd, PACKET_RX_RING, ring_request_v3{4096, 2, 2048, 4, 60000, 0, 0}), 0);
        packet_sock *po = pkt_sk(sock_of(fd));
        auto *b0 = reinterpret_cast<block_descriptor *>(po->rx_ring.pg_vec[0]);
        auto *b1 = reinterpret_cast<block_descriptor *>(po->rx_ring.pg_vec[1]);
        EXPECT_EQ(b0->seq_num, 1u);
        // Frames begin after the 48-byte block descriptor, as the request set no private area.
        EXPECT_EQ(b0->offset_to_first_pkt, 48u);
        // A 60-byte frame takes 82 + 60 = 142 bytes, 144 aligned; a block of 4096 takes 28
        // (48 + 28 * 144 = 4080; a 29th would end at 4224).
        for (int i = 0; i < 28; i++)
            deliver(dev, ETH_P_TEST);
        EXPECT_EQ(b0->num_pkts, 28u);
        EXPECT_EQ(b0->block_status, 0u) << "still the kernel's";
        auto *f0 = reinterpret_cast<frame_header_v3 *>(po->rx_ring.pg_vec[0] + 48);
        EXPECT_EQ(f0->next_offset, 144u);
        EXPECT_EQ(f0->mac, 82u);
        EXPECT_EQ(f0->len, 60u);
        // The 29th frame does not fit, so it closes block 0 and becomes the first frame of block
        // 1.
        deliver(dev, ETH_P_TEST);
        EXPECT_EQ(b0->block_status, TP_STATUS_USER);
        EXPECT_EQ(b0->blk_len, 48u + 28u * 144u);
        EXPECT_EQ(b1->num_pkts, 1u);
        EXPECT_EQ(b1->seq_num, 2u);
        // With the frame that opened block 1 this makes 28, a full block that is still open:
        // closing waits for a frame that does not fit.
        for (int i = 0; i < 27; i++)
            deliver(dev, ETH_P_TEST);
        EXPECT_EQ(b1->num_pkts, 28u);
        // The next frame closes block 1 and finds block 0 still with user space: frozen, dropped;
        // one more is dropped without another freeze.
        deliver(dev, ETH_P_TEST);
        deliver(dev, ETH_P_TEST);
        EXPECT_EQ(b1->block_status, TP_STATUS_USER);
        EXPECT_EQ(po->stats.tp_freeze_q_cnt, 1u);
        // Given back, block 0 takes the next frame.
        b0->block_status = TP_STATUS_KERNEL;
        deliver(dev, ETH_P_TEST);
        EXPECT_EQ(b0->num_pkts, 1u);
        EXPECT_EQ(b0->seq_num, 3u);
        packet_stats_v3 st = {};
        int len = sizeof(st);
        EXPECT_EQ(getopt(fd, PACKET_STATISTICS, &st, &len), 0);
        EXPECT_EQ(len, 12);
        // Dropped frames count as packets too: 28 + 1 + 27 stored, 2 dropped and 1 after the thaw
        // make 59.
        EXPECT_EQ(st.tp_packets, 59u);
        EXPECT_EQ(st.tp_drops, 2u);
        EXPECT_EQ(st.tp_freeze_q_cnt, 1u);
        close_now(fd);
        remove_dev(dev);
    });
}

// Ten frames are queued and three refused. The packet count covers both groups, and reading the
// statistics sets them back to zero.
TEST_F(packet_sockets, statistics_count_every_frame_and_restart_after_a_read)
{
    cred_test::as_process1([] {
        testdev::config cfg;
        net_device *dev = ether_dev(cfg, "pk%d");
        ASSERT_NE(dev, nullptr);
        int fd = pk_socket(SOCK_DGRAM, ETH_P_TEST);
        ASSERT_EQ(pk_bind(fd, ETH_P_TEST, dev->ifindex), 0);
        for (int i = 0; i < 10; i++)
            deliver(dev, ETH_P_TEST);
        sock *sk = sock_of(fd);
        int rcvbuf = sk->sk_rcvbuf;
        // With a limit of 0 the socket has no room whatever is queued, so the next three frames
        // are dropped. The old limit is put back afterwards.
        sk->sk_rcvbuf = 0;
        for (int i = 0; i < 3; i++)
            deliver(dev, ETH_P_TEST);
        sk->sk_rcvbuf = rcvbuf;
        EXPECT_EQ(queued(fd), 10u);
        packet_stats st = {};
        int len = sizeof(st);
        EXPECT_EQ(getopt(fd, PACKET_STATISTICS, &st, &len), 0);
        EXPECT_EQ(len, 8);
        EXPECT_EQ(st.tp_packets, 13u);
        EXPECT_EQ(st.tp_drops, 3u);
        len = sizeof(st);
        EXPECT_EQ(getopt(fd, PACKET_STATISTICS, &st, &len), 0);
        EXPECT_EQ(st.tp_packets, 0u);
        EXPECT_EQ(st.tp_drops, 0u);
        // A caller's buffer shorter than the structure is no error: the result is cut and the
        // length reports the 4 bytes returned.
        len = 4;
        EXPECT_EQ(getopt(fd, PACKET_STATISTICS, &st, &len), 0);
        EXPECT_EQ(len, 4) << "cut to the caller's length";
        close_now(fd);
        remove_dev(dev);
    });
}

// The two tables belong together: the settings accepted at the end of the first are what the
// second reads back from the same socket.
TEST_F(packet_sockets, the_option_table_checks_values_and_lengths)
{
    cred_test::as_process1([] {
        int raw = pk_socket(SOCK_RAW, 0), dgram = pk_socket(SOCK_DGRAM, 0);
        ASSERT_GE(raw, 0);
        ASSERT_GE(dgram, 0);
        struct set_case {
            const char *what;
            int fd, name, value, len, err;
        };
        // Refused values come first and must leave no trace. Versions are numbered from 0, so 3 is
        // one past version 3's own number, and a reserve of -1 is read as unsigned 4294967295. The
        // last four rows succeed and set up the reads below.
        const set_case sets[] = {
            {"version 3", raw, PACKET_VERSION, 3, 4, -EINVAL},
            {"version of 8 bytes", raw, PACKET_VERSION, 1, 8, -EINVAL},
            {"vnet_hdr on a cooked socket", dgram, PACKET_VNET_HDR, 1, 4, -EINVAL},
            {"vnet_hdr_sz 11", raw, PACKET_VNET_HDR_SZ, 11, 4, -EINVAL},
            {"copy_thresh of 2 bytes", raw, PACKET_COPY_THRESH, 1, 2, -EINVAL},
            {"ignore_outgoing 2", raw, PACKET_IGNORE_OUTGOING, 2, 4, -EINVAL},
            {"reserve above 2^31 - 1", raw, PACKET_RESERVE, -1, 4, -EINVAL},
            {"statistics", raw, PACKET_STATISTICS, 0, 4, -ENOPROTOOPT},
            {"number 16", raw, 16, 0, 4, -ENOPROTOOPT},
            {"number 99", raw, 99, 0, 4, -ENOPROTOOPT},
            {"fanout_data without a group", raw, PACKET_FANOUT_DATA, 0, 4, -EINVAL},
            {"add_membership of 15 bytes", raw, PACKET_ADD_MEMBERSHIP, 0, 15, -EINVAL},
            {"vnet_hdr_sz 12", raw, PACKET_VNET_HDR_SZ, 12, 4, 0},
            {"auxdata", raw, PACKET_AUXDATA, 5, 4, 0},
            {"reserve 100", raw, PACKET_RESERVE, 100, 4, 0},
            {"ring timestamps", raw, PACKET_TIMESTAMP, 0x40, 4, 0},
        };
        for (auto &c : sets)
            EXPECT_EQ(setopt(c.fd, c.name, c.value, c.len), c.err) << c.what;
        // Another level with a valid packet option number: the level is checked as well as the
        // number.
        EXPECT_EQ(__sys_setsockopt(raw, 0, PACKET_VERSION, uput(1), 4), -ENOPROTOOPT) << "another level";

        struct get_case {
            const char *what;
            int name, in, out, err;
        };
        // The input matters only for PACKET_HDRLEN, where it is the version number asked about.
        // Switches read back as 0 or 1, so auxdata set to 5 gives 1, and the 12-byte virtio header
        // size makes PACKET_VNET_HDR read as 1.
        const get_case gets[] = {
            {"vnet_hdr_sz", PACKET_VNET_HDR_SZ, 0, 12, 0},
            {"vnet_hdr", PACKET_VNET_HDR, 0, 1, 0},
            {"auxdata", PACKET_AUXDATA, 0, 1, 0},
            {"reserve", PACKET_RESERVE, 0, 100, 0},
            {"ring timestamps", PACKET_TIMESTAMP, 0, 0x40, 0},
            {"hdrlen of version 1", PACKET_HDRLEN, 0, 24, 0},
            {"hdrlen of version 2", PACKET_HDRLEN, 1, 32, 0},
            {"hdrlen of version 3", PACKET_HDRLEN, 2, 48, 0},
            {"hdrlen of 5", PACKET_HDRLEN, 5, 5, -EINVAL},
            {"fanout without a group", PACKET_FANOUT, 0, 0, 0},
            {"add_membership", PACKET_ADD_MEMBERSHIP, 0, 0, -ENOPROTOOPT},
        };
        for (auto &c : gets) {
            int v = c.in, len = 4;
            EXPECT_EQ(getopt(raw, c.name, &v, &len), c.err) << c.what;
            // After an error the value is left unchecked, so the expected output in those rows has
            // no meaning.
            if (!c.err)
                EXPECT_EQ(v, c.out) << c.what;
        }
        int v = 0, len = -1;
        EXPECT_EQ(getopt(raw, PACKET_VERSION, &v, &len), -EINVAL) << "negative length";
        EXPECT_EQ(__sys_socket(PF_PACKET, SOCK_STREAM, 0), -ESOCKTNOSUPPORT);
        close_now(raw);
        close_now(dgram);
    });
}

// A socket keeps one entry per distinct request, with a count. The device is touched when the
// first request arrives and when the last one is dropped, so its own counters move by one however
// often the request is repeated.
TEST_F(packet_sockets, memberships_are_counted_and_undone_on_the_device)
{
    cred_test::as_process1([] {
        testdev::config cfg;
        net_device *dev = ether_dev(cfg, "pk%d");
        ASSERT_NE(dev, nullptr);
        int fd = pk_socket(SOCK_RAW, 0);
        membership_request promisc = {dev->ifindex, PACKET_MR_PROMISC, 0, {}};
        EXPECT_EQ(setopt(fd, PACKET_ADD_MEMBERSHIP, promisc), 0);
        EXPECT_EQ(setopt(fd, PACKET_ADD_MEMBERSHIP, promisc), 0);
        EXPECT_EQ(dev->promiscuity, 1u) << "the same request twice is one membership";
        EXPECT_EQ(setopt(fd, PACKET_DROP_MEMBERSHIP, promisc), 0);
        EXPECT_EQ(dev->promiscuity, 1u);
        EXPECT_EQ(setopt(fd, PACKET_DROP_MEMBERSHIP, promisc), 0);
        EXPECT_EQ(dev->promiscuity, 0u);
        EXPECT_EQ(setopt(fd, PACKET_DROP_MEMBERSHIP, promisc), 0) << "nothing to drop";

        membership_request mc = {dev->ifindex, PACKET_MR_MULTICAST, 6, {0x01, 0x00, 0x5e, 0x00, 0x00, 0x07}};
        // The device may already hold multicast addresses, so the test compares against the count
        // it starts from.
        int before = dev->mc.count;
        EXPECT_EQ(setopt(fd, PACKET_ADD_MEMBERSHIP, mc), 0);
        EXPECT_EQ(setopt(fd, PACKET_ADD_MEMBERSHIP, mc), 0);
        EXPECT_EQ(dev->mc.count, before + 1);
        EXPECT_EQ(setopt(fd, PACKET_DROP_MEMBERSHIP, mc), 0);
        EXPECT_EQ(dev->mc.count, before + 1) << "one request still holds it";
        EXPECT_EQ(setopt(fd, PACKET_DROP_MEMBERSHIP, mc), 0);
        EXPECT_EQ(dev->mc.count, before);

        // Each bad request starts again from the good one and changes a single field, so one rule
        // explains each error. An Ethernet address has 6 bytes: 9 is too long for the device, and
        // 4 is acceptable in length but incomplete for a multicast entry.
        membership_request bad = mc;
        bad.mr_alen = 9;
        EXPECT_EQ(setopt(fd, PACKET_ADD_MEMBERSHIP, bad), -EINVAL) << "longer than the device's address";
        bad = mc;
        bad.mr_alen = 4;
        EXPECT_EQ(setopt(fd, PACKET_ADD_MEMBERSHIP, bad), -EINVAL) << "multicast needs the full length";
        bad = mc;
        bad.mr_ifindex = 999;
        EXPECT_EQ(setopt(fd, PACKET_ADD_MEMBERSHIP, bad), -ENODEV);

        // A membership goes with the socket.
        EXPECT_EQ(setopt(fd, PACKET_ADD_MEMBERSHIP, promisc), 0);
        EXPECT_EQ(dev->promiscuity, 1u);
        close_now(fd);
        EXPECT_EQ(dev->promiscuity, 0u);
        remove_dev(dev);
    });
}

// Follows one binding through device down, up, down and removal. The socket is bound once: going
// up attaches it again without a new bind, while removal ends the binding.
TEST_F(packet_sockets, device_events_stop_and_restart_delivery)
{
    cred_test::as_process1([] {
        testdev::config cfg;
        cfg.ether = true;
        cfg.xmit = true;
        // Added directly and not through ether_dev(), because the device has to be down when the
        // socket is bound.
        net_device *dev = add_dev(&init_net, cfg, "pk%d");
        ASSERT_NE(dev, nullptr);
        int fd = pk_socket(SOCK_RAW, 0);
        EXPECT_EQ(pk_bind(fd, ETH_P_TEST, dev->ifindex), 0) << "binding to a device that is down succeeds";
        char buf[100];
        // The bind succeeded but left a pending error on the socket, and the next receive reports
        // it. Reporting clears it, so the receive after the device closes shows a new error.
        EXPECT_EQ(__sys_recvfrom(fd, test_user::place(nullptr, 100), 100, MSG_DONTWAIT, nullptr, nullptr), -ENETDOWN);
        // Opening and closing a device requires the rtnl lock, so the tests take it around each
        // such call.
        rtnl_lock();
        EXPECT_EQ(dev_open(dev, nullptr), 0);
        rtnl_unlock();
        deliver(dev, ETH_P_TEST);
        EXPECT_EQ(queued(fd), 1u) << "up: the hook is back";
        rtnl_lock();
        dev_close(dev);
        rtnl_unlock();
        // The frame delivered while the device was up is still queued, yet the error comes back: a
        // pending error is reported before data.
        EXPECT_EQ(__sys_recvfrom(fd, test_user::place(nullptr, 100), 100, MSG_DONTWAIT, nullptr, nullptr), -ENETDOWN);
        (void)buf;

        membership_request promisc = {dev->ifindex, PACKET_MR_PROMISC, 0, {}};
        EXPECT_EQ(setopt(fd, PACKET_ADD_MEMBERSHIP, promisc), 0);
        EXPECT_NE(pkt_sk(sock_of(fd))->mclist, nullptr);
        remove_dev(dev);
        // The socket outlives the device here, so it must keep no pointer to it: the hook's device
        // is cleared, the membership list emptied, and the index set to -1, which matches no
        // device. The close below then runs without the device.
        packet_sock *po = pkt_sk(sock_of(fd));
        EXPECT_EQ(po->ifindex, -1);
        EXPECT_EQ(po->mclist, nullptr) << "the memberships on the device went with it";
        EXPECT_EQ(po->prot_hook.dev, nullptr);
        close_now(fd);
    });
}

// Walks the length limits on both sides. With an MTU of 1500 a plain frame may have 1500 + 14 =
// 1514 bytes, and one carrying a VLAN tag 4 more, 1518.
TEST_F(packet_sockets, sends_are_checked_against_the_device)
{
    cred_test::as_process1([] {
        testdev::config cfg;
        cfg.ether = true;
        cfg.xmit = true;
        net_device *dev = add_dev(&init_net, cfg, "pk%d");
        ASSERT_NE(dev, nullptr);
        rtnl_lock();
        ASSERT_EQ(dev_open(dev, nullptr), 0);
        rtnl_unlock();
        int fd = pk_socket(SOCK_RAW, 0);
        std::vector<u8> frame(1519, 0);
        // Sends the first len bytes of the shared buffer after writing the type at bytes 12 and
        // 13, high byte first. The kernel reads the type from there, which is how 0x8100 earns the
        // extra 4 bytes.
        auto send = [&](unsigned len, u16 type) {
            frame[12] = u8(type >> 8);
            frame[13] = u8(type);
            return __sys_sendto(fd, test_user::place(frame.data(), len), len, 0, nullptr, 0);
        };
        EXPECT_EQ(send(60, 0x0800), -ENXIO) << "unbound, no address";
        // Protocol 0 gives the socket a device to send on without making it receive.
        ASSERT_EQ(pk_bind(fd, 0, dev->ifindex), 0);
        size_t sent = cfg.sent.size();
        EXPECT_EQ(send(60, 0x0800), 60);
        EXPECT_EQ(cfg.sent.size(), sent + 1);
        EXPECT_EQ(send(10, 0x0800), -EINVAL) << "shorter than the link header";
        EXPECT_EQ(send(1514, 0x0800), 1514);
        EXPECT_EQ(send(1518, 0x8100), 1518) << "one VLAN header beyond the MTU";
        EXPECT_EQ(send(1518, 0x0800), -EMSGSIZE);
        EXPECT_EQ(send(1519, 0x8100), -EMSGSIZE) << "more than one VLAN header beyond";
        rtnl_lock();
        dev_close(dev);
        rtnl_unlock();
        EXPECT_EQ(send(60, 0x0800), -ENETDOWN);
        close_now(fd);
        remove_dev(dev);
    });
}

// One looped frame is seen twice, going out and coming back. The raw socket gets 60 bytes both
// times and the cooked one 46, although the data starts at a different header in the two
// directions.
TEST_F(packet_sockets, cooked_taps_lose_the_link_header_of_both_directions)
{
    cred_test::as_process1([] {
        testdev::config cfg;
        cfg.ether = true;
        cfg.xmit = true;
        // The device feeds what it sends back into its own receive path, which supplies the
        // incoming copy.
        cfg.loop = true;
        net_device *dev = add_dev(&init_net, cfg, "pk%d");
        ASSERT_NE(dev, nullptr);
        rtnl_lock();
        ASSERT_EQ(dev_open(dev, nullptr), 0);
        rtnl_unlock();
        // The two sockets bound with protocol 3 get the frame on its way out as well as on its way
        // in. The sender is bound with 0 and gets neither.
        int tx = pk_socket(SOCK_RAW, 0), raw = pk_socket(SOCK_RAW, 3), cooked = pk_socket(SOCK_DGRAM, 3);
        ASSERT_EQ(pk_bind(tx, 0, dev->ifindex), 0);
        ASSERT_EQ(pk_bind(raw, 3, dev->ifindex), 0);
        ASSERT_EQ(pk_bind(cooked, 3, dev->ifindex), 0);
        std::vector<u8> frame(60, 0x5a);
        frame[12] = u8(ETH_P_TEST >> 8);
        frame[13] = u8(ETH_P_TEST);
        EXPECT_EQ(__sys_sendto(tx, test_user::place(frame.data(), 60), 60, 0, nullptr, 0), 60);
        // Turning bottom halves back on runs pending network work, which is what delivers the
        // looped frame. The limit of 1000 rounds turns a lost frame into a failed check instead of
        // a hang.
        for (int i = 0; i < 1000 && queued(cooked) < 2; i++) {
            local_bh_disable();
            local_bh_enable();
        }
        struct seen {
            int len;
            u8 pkttype;
        };
        // Takes one frame and returns its length, or the negative error, with the packet type from
        // the sender address. On an empty queue the type is that of the zeroed address and says
        // nothing.
        auto take = [](int fd) {
            sockaddr_ll from = {};
            void *ufrom = uput(from);
            void *ulen = uput(int(sizeof(from)));
            int n = __sys_recvfrom(fd, test_user::place(nullptr, 200), 200, MSG_DONTWAIT, ufrom,
                                   static_cast<int *>(ulen));
            return seen{n, uget<sockaddr_ll>(ufrom).sll_pkttype};
        };
        // Declarations in one statement are initialised from left to right, so r1 is the first
        // frame of the raw queue and r2 the second.
        seen r1 = take(raw), r2 = take(raw), c1 = take(cooked), c2 = take(cooked);
        EXPECT_EQ(r1.len, 60);
        EXPECT_EQ(r1.pkttype, PACKET_OUTGOING);
        EXPECT_EQ(r2.len, 60);
        EXPECT_EQ(r2.pkttype, PACKET_HOST);
        EXPECT_EQ(c1.len, 46) << "outgoing: the link header removed";
        EXPECT_EQ(c1.pkttype, PACKET_OUTGOING);
        EXPECT_EQ(c2.len, 46) << "incoming: the data starts at the network header";
        EXPECT_EQ(c2.pkttype, PACKET_HOST);
        EXPECT_EQ(take(tx).len, -EAGAIN) << "bound to no protocol, the sender hears nothing";
        close_now(tx);
        close_now(raw);
        close_now(cooked);
        rtnl_lock();
        dev_close(dev);
        rtnl_unlock();
        remove_dev(dev);
    });
}

// The ring holds one good frame and one that is too long. PACKET_LOSS decides what the bad one
// does: unset, it ends the send with an error and stays marked; set, it is passed over and its
// slot freed.
TEST_F(packet_sockets, ring_transmit_sends_requested_frames_and_marks_bad_ones)
{
    cred_test::as_process1([] {
        testdev::config cfg;
        cfg.ether = true;
        cfg.xmit = true;
        net_device *dev = add_dev(&init_net, cfg, "pk%d");
        ASSERT_NE(dev, nullptr);
        rtnl_lock();
        ASSERT_EQ(dev_open(dev, nullptr), 0);
        rtnl_unlock();
        for (bool loss : {false, true}) {
            int fd = pk_socket(SOCK_RAW, 0);
            ASSERT_EQ(pk_bind(fd, 0, dev->ifindex), 0);
            ASSERT_EQ(setopt(fd, PACKET_VERSION, int(TPACKET_V2)), 0);
            // Has to come before the ring, as the setting is locked once a ring exists.
            ASSERT_EQ(setopt(fd, PACKET_LOSS, int(loss)), 0);
            ASSERT_EQ(setopt(fd, PACKET_TX_RING, ring_request{4096, 1, 2048, 2}), 0);
            EXPECT_EQ(setopt(fd, PACKET_LOSS, 0), -EBUSY);
            packet_sock *po = pkt_sk(sock_of(fd));
            // size_max = 2048 - (52 - 20) = 2016, and at most MTU + link header + 4 = 1518.
            const u32 lens[2] = {100, 1519};
            for (int i = 0; i < 2; i++) {
                // Frame data starts right after the 32-byte header, the 52-byte record less its
                // 20-byte address. The long frame ends at 32 + 1519 = 1551, still inside its slot,
                // so its length is what gets it refused.
                auto *h = reinterpret_cast<frame_header_v2 *>(po->tx_ring.pg_vec[0] + i * 2048);
                h->len = lens[i];
                u8 *data = reinterpret_cast<u8 *>(h) + 32;
                std::memset(data, 0x11, lens[i]);
                data[12] = 0x08;
                data[13] = 0x00;
                // Written last, since this status hands the slot to the kernel: length and data
                // must be complete before it.
                h->status = TP_STATUS_SEND_REQUEST;
            }
            size_t sent = cfg.sent.size();
            // There is no buffer and no length, because the call only tells the kernel to go
            // through the ring.
            int r = __sys_sendto(fd, nullptr, 0, MSG_DONTWAIT, nullptr, 0);
            auto *h0 = reinterpret_cast<frame_header_v2 *>(po->tx_ring.pg_vec[0]);
            auto *h1 = reinterpret_cast<frame_header_v2 *>(po->tx_ring.pg_vec[0] + 2048);
            EXPECT_EQ(cfg.sent.size(), sent + 1) << loss;
            EXPECT_EQ(cfg.sent.back().len, 100u);
            // Only the low bits are compared, as timestamp flags may be set in the upper ones.
            EXPECT_EQ(h0->status & 0xff, TP_STATUS_AVAILABLE) << "completed";
            if (loss) {
                EXPECT_EQ(r, 100) << "the bad frame is skipped";
                EXPECT_EQ(h1->status, TP_STATUS_AVAILABLE);
            } else {
                // The error is returned although the first frame has gone out, so a caller has to
                // look at the slots to learn what was sent.
                EXPECT_EQ(r, -EMSGSIZE);
                EXPECT_EQ(h1->status, TP_STATUS_WRONG_FORMAT);
            }
            close_now(fd);
        }
        rtnl_lock();
        dev_close(dev);
        rtnl_unlock();
        remove_dev(dev);
    });
}

// With PACKET_VNET_HDR set, a 10-byte header precedes the frame in both directions and counts in
// the lengths: 10 + 60 = 70.
TEST_F(packet_sockets, the_virtio_header_comes_before_received_data_and_is_checked_on_send)
{
    cred_test::as_process1([] {
        testdev::config cfg;
        cfg.ether = true;
        cfg.xmit = true;
        net_device *dev = add_dev(&init_net, cfg, "pk%d");
        ASSERT_NE(dev, nullptr);
        rtnl_lock();
        ASSERT_EQ(dev_open(dev, nullptr), 0);
        rtnl_unlock();
        int fd = pk_socket(SOCK_RAW, ETH_P_TEST);
        ASSERT_EQ(pk_bind(fd, ETH_P_TEST, dev->ifindex), 0);
        ASSERT_EQ(setopt(fd, PACKET_VNET_HDR, 1), 0);
        deliver(dev, ETH_P_TEST);
        // Filled with 0xff, so the ten zero bytes found later must have been written by the
        // receive call.
        std::vector<u8> buf(200, 0xff);
        void *ubuf = test_user::place(buf.data(), buf.size());
        EXPECT_EQ(__sys_recvfrom(fd, ubuf, 200, MSG_DONTWAIT, nullptr, nullptr), 10 + 60);
        std::string got = test_user::read(ubuf, 12);
        EXPECT_EQ(got.substr(0, 10), std::string(10, '\0')) << "no offload, no checksum state";
        EXPECT_EQ(u8(got[10]), 0xaa) << "the frame follows";
        // The same short buffer gives two errors: on an empty queue -EAGAIN, and with a frame
        // waiting -EINVAL. So the header length is checked once there is a frame to deliver.
        EXPECT_EQ(__sys_recvfrom(fd, ubuf, 8, MSG_DONTWAIT, nullptr, nullptr), -EAGAIN);
        deliver(dev, ETH_P_TEST);
        EXPECT_EQ(__sys_recvfrom(fd, ubuf, 8, MSG_DONTWAIT, nullptr, nullptr), -EINVAL) << "shorter than the header";

        // Sending: a header of an unknown segmentation type, and one with a size of 0.
        std::vector<u8> msg(10 + 60, 0);
        msg[10 + 12] = 0x08;
        struct vcase {
            u8 gso_type;
            u16 gso_size;
            int result;
        };
        const vcase vcases[] = {{9, 0, -EINVAL}, {1, 0, -EINVAL}, {0, 0, 70}};
        // The segmentation type is byte 1 of the header and the segment size bytes 4 and 5. Type 1
        // is known but needs a nonzero size, while type 0 asks for no segmentation and so may have
        // size 0.
        for (auto &c : vcases) {
            msg[1] = c.gso_type;
            std::memcpy(&msg[4], &c.gso_size, 2);
            EXPECT_EQ(__sys_sendto(fd, test_user::place(msg.data(), msg.size()), msg.size(), 0, nullptr, 0), c.result)
                << int(c.gso_type);
        }
        close_now(fd);
        rtnl_lock();
        dev_close(dev);
        rtnl_unlock();
        remove_dev(dev);
    });
}

// The flag adds rollover to load balancing: a member with low room still takes a frame unless the
// flow is huge, and one without room passes it on.
TEST_F(packet_sockets, with_the_rollover_flag_a_member_with_low_room_keeps_a_flow_that_is_not_huge)
{
    cred_test::as_process1([] {
        testdev::config cfg;
        net_device *dev = ether_dev(cfg, "pk%d");
        ASSERT_NE(dev, nullptr);
        int a = pk_socket(SOCK_RAW, ETH_P_TEST), b = pk_socket(SOCK_RAW, ETH_P_TEST);
        ASSERT_EQ(pk_bind(a, ETH_P_TEST, dev->ifindex), 0);
        ASSERT_EQ(pk_bind(b, ETH_P_TEST, dev->ifindex), 0);
        ASSERT_EQ(fanout(a, PACKET_FANOUT_LB | PACKET_FANOUT_FLAG_ROLLOVER, 12), 0);
        ASSERT_EQ(fanout(b, PACKET_FANOUT_LB | PACKET_FANOUT_FLAG_ROLLOVER, 12), 0);
        // The room check counts a buffer's full memory cost, not the frame length, so a sample
        // frame is built to learn that cost and then freed.
        skbuff *probe = testdev::frame(dev, ETH_P_TEST);
        int t = int(probe->truesize);
        kfree_skb(probe);
        // The second member has room for one frame and then less than a quarter of its buffer
        // (low room); after it, none.
        int rcvbuf = sock_of(b)->sk_rcvbuf;
        // For a cost of 800 the limit is 900: the first frame leaves 100, below a quarter of the
        // limit (225) but above zero, which is low room. A second frame would need 1600, so there
        // is none left.
        sock_of(b)->sk_rcvbuf = t + t / 8;
        std::vector<int> got;
        for (int i = 0; i < 3; i++) {
            u32 qa = queued(a), qb = queued(b);
            deliver(dev, ETH_P_TEST);
            // Records 0 for the first member, 1 for the second and -1 if neither queue grew, so a
            // lost frame shows up in the comparison.
            got.push_back(queued(a) != qa ? 0 : queued(b) != qb ? 1 : -1);
        }
        EXPECT_EQ(got, (std::vector<int>{1, 0, 0})) << "load balance picks 1, 0, 1; the full member rolls over";
        rollover_stats st = {};
        int len = sizeof(st);
        EXPECT_EQ(getopt(b, PACKET_ROLLOVER_STATS, &st, &len), 0);
        // Only the third frame was moved on. The first one, taken with low room, does not count as
        // a rollover.
        EXPECT_EQ(st.tp_all, 1u);
        EXPECT_EQ(st.tp_huge, 0u);
        sock_of(b)->sk_rcvbuf = rcvbuf;
        close_now(a);
        close_now(b);
        remove_dev(dev);
    });
}

// A frame must end before the block's end, not on it. The space for a 23rd frame is exactly there,
// yet the block closes with 22.
TEST_F(packet_sockets, a_version_3_frame_ending_exactly_at_the_block_end_goes_to_the_next_block)
{
    cred_test::as_process1([] {
        testdev::config cfg;
        net_device *dev = ether_dev(cfg, "pk%d");
        ASSERT_NE(dev, nullptr);
        int fd = pk_socket(SOCK_RAW, ETH_P_TEST);
        ASSERT_EQ(pk_bind(fd, ETH_P_TEST, dev->ifindex), 0);
        ASSERT_EQ(setopt(fd, PACKET_VERSION, int(TPACKET_V3)), 0);
        ASSERT_EQ(setopt(fd, PACKET_RX_RING, ring_request_v3{4096, 2, 2048, 4, 60000, 0, 0}), 0);
        packet_sock *po = pkt_sk(sock_of(fd));
        auto *b0 = reinterpret_cast<block_descriptor *>(po->rx_ring.pg_vec[0]);
        auto *b1 = reinterpret_cast<block_descriptor *>(po->rx_ring.pg_vec[1]);
        // 82 + 14 + 80 = 176 bytes, a multiple of 8: 48 + 23 * 176 = 4096, so the 23rd frame would
        // end exactly at the block's end.
        for (int i = 0; i < 23; i++)
            deliver(dev, ETH_P_TEST, 80);
        EXPECT_EQ(b0->num_pkts, 22u);
        EXPECT_EQ(b0->block_status, TP_STATUS_USER);
        EXPECT_EQ(b1->num_pkts, 1u);
        // The 22nd frame starts at 48 + 21 * 176 = 3744 and ends at 3920, leaving 176 bytes of the
        // block unused.
        auto *last = reinterpret_cast<frame_header_v3 *>(po->rx_ring.pg_vec[0] + 48 + 21 * 176);
        // In an open block this field holds the distance to the next frame. Closing the block sets
        // it to 0 in the last one, which tells a reader walking the frames where to stop.
        EXPECT_EQ(last->next_offset, 0u) << "the last frame of a closed block";
        EXPECT_EQ(last->snaplen, 94u);
        close_now(fd);
        remove_dev(dev);
    });
}

} // namespace
