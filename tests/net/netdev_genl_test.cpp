// The "netdev" generic netlink family on test devices: a queue dump larger than one answer
// resumes inside the device where the last one stopped, and statistics counters go out as
// 4-byte attributes while they fit and as 8-byte ones from 2^32 on, unset counters left out
// and the device scope summing its queues onto the driver's base counters; requests for
// devices, queues and polling contexts that do not exist are refused.
#include "net/genl_env.h"
#include "net/netdev_env.h"

#include <uapi/vorel/netdev.h>
#include <vorel/netdev_rx_queue.h>
#include <vorel/rtnetlink.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace vorel {
int netdev_genl_init();
}

namespace {

using namespace vorel;
using namespace genl_test;

struct netdev_nl : net_test::netdev_env {
    void SetUp() override
    {
        netdev_env::SetUp();
        static bool family;
        ensure_genl();
        if (!family) {
            family = true;
            ASSERT_EQ(netdev_genl_init(), 0);
        }
    }
    net_device *add_up(const char *name, testdev::config &cfg)
    {
        net_device *dev = net_test::add_dev(&init_net, cfg, name);
        EXPECT_NE(dev, nullptr);
        if (dev) {
            rtnl_lock();
            EXPECT_EQ(dev_open(dev, nullptr), 0);
            rtnl_unlock();
        }
        return dev;
    }
};

struct nlsock {
    int fd = genl_socket();
    u16 id = family_id(fd, "netdev");
    ~nlsock() { close_now(fd); }
    // The messages of a dump of cmd with the given attributes, and how many datagrams held them.
    std::vector<std::string> dump(u8 cmd, genl_test::request r, int *datagrams, bool *done)
    {
        EXPECT_EQ(send_to_kernel(fd, r.bytes()), int(r.bytes().size()));
        std::vector<std::string> out;
        *datagrams = 0;
        *done = false;
        for (int round = 0; round < 1000 && !*done; round++) {
            std::string d = recv_one(fd);
            if (d.empty())
                break;
            (*datagrams)++;
            for (auto &m : messages(d)) {
                if (header(m).nlmsg_type == NLMSG_DONE) {
                    *done = true;
                    continue;
                }
                EXPECT_EQ(header(m).nlmsg_type, id);
                EXPECT_EQ(genl_cmd(m), cmd);
                out.push_back(m);
            }
        }
        return out;
    }
};

// The 32-bit value of attribute type (0 when absent).
u32 a32(const attrs &a, u16 type)
{
    auto it = a.find(type);
    return it == a.end() ? 0 : as_u32(it->second);
}

// The payload length of attribute type in a message's attributes (-1 when absent).
int attr_len(const std::string &m, u16 type)
{
    auto a = genl_attrs(m);
    auto it = a.find(type);
    return it == a.end() ? -1 : int(it->second.size());
}
u64 attr_uint(const std::string &m, u16 type)
{
    auto a = genl_attrs(m);
    const std::string &p = a.find(type)->second;
    u64 v = 0;
    if (p.size() == 4) {
        u32 w;
        std::memcpy(&w, p.data(), 4);
        v = w;
    } else {
        std::memcpy(&v, p.data(), 8);
    }
    return v;
}

// Statistics of the test driver: queue k's counters, the base, set by the test.
struct stats_state {
    std::vector<netdev_queue_stats_rx> rx;
    std::vector<netdev_queue_stats_tx> tx;
    netdev_queue_stats_rx base_rx;
    netdev_queue_stats_tx base_tx;
};
stats_state st;

void get_rx(net_device *, int idx, netdev_queue_stats_rx *s) { *s = st.rx[size_t(idx)]; }
void get_tx(net_device *, int idx, netdev_queue_stats_tx *s) { *s = st.tx[size_t(idx)]; }
void get_base(net_device *, netdev_queue_stats_rx *rx, netdev_queue_stats_tx *tx)
{
    *rx = st.base_rx;
    *tx = st.base_tx;
}
constexpr netdev_stat_ops stat_ops = {get_rx, get_tx, get_base};

template <typename T> T unset()
{
    T s;
    std::memset(&s, 0xff, sizeof s);
    return s;
}

TEST_F(netdev_nl, a_queue_dump_larger_than_one_answer_resumes_inside_the_device)
{
    // Four devices of 64 receive and 64 transmit queues: 512 queue records, several answers.
    std::vector<testdev::config> cfgs(4);
    std::vector<net_device *> devs;
    for (size_t i = 0; i < cfgs.size(); i++) {
        cfgs[i].rxqs = cfgs[i].txqs = 64;
        std::string name = "ndq" + std::to_string(i);
        devs.push_back(add_up(name.c_str(), cfgs[i]));
    }
    cred_test::as_process1([&] {
        nlsock s;
        ASSERT_NE(s.id, 0);
        int datagrams;
        bool done;
        genl_test::request rq(s.id, NLM_F_REQUEST | NLM_F_DUMP, NETDEV_CMD_QUEUE_GET);
        auto msgs = s.dump(NETDEV_CMD_QUEUE_GET, rq, &datagrams, &done);
        EXPECT_TRUE(done);
        EXPECT_GT(datagrams, 1);
        std::set<std::tuple<u32, u32, u32>> seen;
        std::vector<std::tuple<u32, u32, u32>> order;
        for (auto &m : msgs) {
            auto a = genl_attrs(m);
            auto key = std::make_tuple(a32(a, NETDEV_A_QUEUE_IFINDEX), a32(a, NETDEV_A_QUEUE_TYPE),
                                       a32(a, NETDEV_A_QUEUE_ID));
            EXPECT_TRUE(seen.insert(key).second) << "a queue listed twice";
            order.push_back(key);
        }
        // Every queue of the four devices once, in the order of devices, then type, then id.
        for (net_device *d : devs)
            for (u32 type : {u32(NETDEV_QUEUE_TYPE_RX), u32(NETDEV_QUEUE_TYPE_TX)})
                for (u32 q = 0; q < 64; q++)
                    EXPECT_TRUE(seen.count(std::make_tuple(u32(d->ifindex), type, q))) << d->name << " " << type << " " << q;
        EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    });
    for (auto it = devs.rbegin(); it != devs.rend(); ++it)
        net_test::remove_dev(*it);
}

TEST_F(netdev_nl, statistics_counters_take_four_bytes_below_two_to_the_32_and_eight_from_there)
{
    testdev::config cfg;
    cfg.rxqs = cfg.txqs = 2;
    net_device *dev = add_up("ndst0", cfg);
    ASSERT_NE(dev, nullptr);
    dev->stat_ops = &stat_ops;
    st.rx.assign(2, unset<netdev_queue_stats_rx>());
    st.tx.assign(2, unset<netdev_queue_stats_tx>());
    st.base_rx = unset<netdev_queue_stats_rx>();
    st.base_tx = unset<netdev_queue_stats_tx>();
    // Receive bytes (counter 0): 2^32 - 1 and 1 on the queues, 0 in the base; receive packets
    // (counter 1): 7 and 2^32 on the queues, 5 in the base.  Transmit bytes: 3 on queue 1 only,
    // unset on queue 0 and in the base.  Everything else unset.
    st.rx[0].counters[0] = 0xffffffffull;
    st.rx[1].counters[0] = 1;
    st.base_rx.counters[0] = 0;
    st.rx[0].counters[1] = 7;
    st.rx[1].counters[1] = 1ull << 32;
    st.base_rx.counters[1] = 5;
    st.tx[1].counters[0] = 3;
    cred_test::as_process1([&] {
        nlsock s;
        ASSERT_NE(s.id, 0);
        int datagrams;
        bool done;
        // Per queue: each counter at its own width, a queue with nothing set not listed.
        genl_test::request rq(s.id, NLM_F_REQUEST | NLM_F_DUMP, NETDEV_CMD_QSTATS_GET);
        rq.u32_attr(NETDEV_A_QSTATS_IFINDEX, u32(dev->ifindex));
        rq.u32_attr(NETDEV_A_QSTATS_SCOPE, NETDEV_QSTATS_SCOPE_QUEUE);
        auto msgs = s.dump(NETDEV_CMD_QSTATS_GET, rq, &datagrams, &done);
        EXPECT_TRUE(done);
        std::map<std::pair<u32, u32>, std::string> by_queue;
        for (auto &m : msgs) {
            auto a = genl_attrs(m);
            EXPECT_EQ(a32(a, NETDEV_A_QSTATS_IFINDEX), u32(dev->ifindex));
            by_queue[{a32(a, NETDEV_A_QSTATS_QUEUE_TYPE), a32(a, NETDEV_A_QSTATS_QUEUE_ID)}] = m;
        }
        ASSERT_EQ(by_queue.size(), 3u) << "rx 0, rx 1 and tx 1";
        const std::string &r0 = by_queue[{NETDEV_QUEUE_TYPE_RX, 0}], &r1 = by_queue[{NETDEV_QUEUE_TYPE_RX, 1}];
        const std::string &t1 = by_queue[{NETDEV_QUEUE_TYPE_TX, 1}];
        EXPECT_EQ(attr_len(r0, NETDEV_A_QSTATS_RX_BYTES), 4);
        EXPECT_EQ(attr_uint(r0, NETDEV_A_QSTATS_RX_BYTES), 0xffffffffull);
        EXPECT_EQ(attr_len(r0, NETDEV_A_QSTATS_RX_PACKETS), 4);
        EXPECT_EQ(attr_len(r1, NETDEV_A_QSTATS_RX_PACKETS), 8);
        EXPECT_EQ(attr_uint(r1, NETDEV_A_QSTATS_RX_PACKETS), 1ull << 32);
        EXPECT_EQ(attr_len(r1, NETDEV_A_QSTATS_TX_BYTES), -1);
        EXPECT_EQ(attr_len(t1, NETDEV_A_QSTATS_TX_BYTES), 4);
        EXPECT_EQ(attr_len(t1, NETDEV_A_QSTATS_RX_BYTES), -1);
        EXPECT_FALSE(by_queue.count({NETDEV_QUEUE_TYPE_TX, 0}));

        // The device: the base plus the queues where both count; 2^32 bytes and 2^32 + 12
        // packets need 8 bytes; transmit bytes are unset in the base, so not sent.
        genl_test::request rd(s.id, NLM_F_REQUEST | NLM_F_DUMP, NETDEV_CMD_QSTATS_GET);
        rd.u32_attr(NETDEV_A_QSTATS_IFINDEX, u32(dev->ifindex));
        msgs = s.dump(NETDEV_CMD_QSTATS_GET, rd, &datagrams, &done);
        EXPECT_TRUE(done);
        ASSERT_EQ(msgs.size(), 1u);
        EXPECT_EQ(attr_len(msgs[0], NETDEV_A_QSTATS_QUEUE_TYPE), -1);
        EXPECT_EQ(attr_len(msgs[0], NETDEV_A_QSTATS_RX_BYTES), 8);
        EXPECT_EQ(attr_uint(msgs[0], NETDEV_A_QSTATS_RX_BYTES), 1ull << 32);
        EXPECT_EQ(attr_len(msgs[0], NETDEV_A_QSTATS_RX_PACKETS), 8);
        EXPECT_EQ(attr_uint(msgs[0], NETDEV_A_QSTATS_RX_PACKETS), (1ull << 32) + 12);
        EXPECT_EQ(attr_len(msgs[0], NETDEV_A_QSTATS_TX_BYTES), -1);
    });
    dev->stat_ops = nullptr;
    net_test::remove_dev(dev);
}

TEST_F(netdev_nl, requests_for_unknown_devices_queues_and_polling_contexts_are_refused)
{
    testdev::config up_cfg, down_cfg;
    up_cfg.rxqs = up_cfg.txqs = 2;
    net_device *up = add_up("ndbad0", up_cfg);
    net_device *down = net_test::add_dev(&init_net, down_cfg, "ndbad1");
    ASSERT_TRUE(up && down);
    cred_test::as_process1([&] {
        nlsock s;
        ASSERT_NE(s.id, 0);
        struct bad_case {
            const char *name;
            u8 cmd;
            std::vector<std::pair<u16, u32>> attrs;
            int error;
        };
        const bad_case cases[] = {
            {"device of an unknown index", NETDEV_CMD_DEV_GET, {{NETDEV_A_DEV_IFINDEX, 9999}}, -ENODEV},
            {"queue of an unknown device", NETDEV_CMD_QUEUE_GET,
             {{NETDEV_A_QUEUE_ID, 0}, {NETDEV_A_QUEUE_TYPE, NETDEV_QUEUE_TYPE_RX}, {NETDEV_A_QUEUE_IFINDEX, 9999}}, -ENODEV},
            {"receive queue past the device's", NETDEV_CMD_QUEUE_GET,
             {{NETDEV_A_QUEUE_ID, 2}, {NETDEV_A_QUEUE_TYPE, NETDEV_QUEUE_TYPE_RX}, {NETDEV_A_QUEUE_IFINDEX, u32(up->ifindex)}},
             -EINVAL},
            {"transmit queue past the device's", NETDEV_CMD_QUEUE_GET,
             {{NETDEV_A_QUEUE_ID, 7}, {NETDEV_A_QUEUE_TYPE, NETDEV_QUEUE_TYPE_TX}, {NETDEV_A_QUEUE_IFINDEX, u32(up->ifindex)}},
             -EINVAL},
            {"queue of a device that is down", NETDEV_CMD_QUEUE_GET,
             {{NETDEV_A_QUEUE_ID, 0}, {NETDEV_A_QUEUE_TYPE, NETDEV_QUEUE_TYPE_RX}, {NETDEV_A_QUEUE_IFINDEX, u32(down->ifindex)}},
             -ENOENT},
            {"queue without its id", NETDEV_CMD_QUEUE_GET,
             {{NETDEV_A_QUEUE_TYPE, NETDEV_QUEUE_TYPE_RX}, {NETDEV_A_QUEUE_IFINDEX, u32(up->ifindex)}}, -EINVAL},
            {"polling context of an unknown id", NETDEV_CMD_NAPI_GET, {{NETDEV_A_NAPI_ID, 123456}}, -ENOENT},
        };
        for (const bad_case &c : cases) {
            genl_test::request r(s.id, NLM_F_REQUEST, c.cmd);
            for (auto &[type, value] : c.attrs)
                r.u32_attr(type, value);
            std::string m = ask(s.fd, r);
            EXPECT_EQ(ack_of(m).error, c.error) << c.name;
        }
    });
    net_test::remove_dev(down);
    net_test::remove_dev(up);
}

} // namespace
