// Link statistics messages on test devices: the 200-byte counter record of mask 1, every
// attribute of the filter mask in order (link kind, master kind, offloaded parts, families),
// the filter texts and header checks, the size of the offloaded part, dumps with their checks
// and a dump that stops inside a device's attribute and continues in the next packet, and the
// switch of offloaded layer-3 statistics announced once on group 36.
#include "net/rtnl_msgs.h"
#include "net/netdev_env.h"

#include <uapi/vorel/if_link.h>
#include <vorel/netdevice.h>
#include <vorel/notifier.h>
#include <vorel/rtnetlink.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace vorel;
using namespace rtnl_test;

// Fixture for every test below. The base SetUp has to be called by hand because the override
// replaces it, and it runs before the netlink family is set up.
struct stats_env : net_test::netdev_env {
    void SetUp() override
    {
        netdev_env::SetUp();
        ensure_netlink_family();
    }
};

// Builds the fixed header that starts each request; attributes are appended to the returned
// string. The initialiser is positional: family, pad1, pad2 (0 here), interface index, filter
// mask. A family or pad1 other than 0 is passed only by cases that expect a refusal.
std::string stats_req(u32 index, u32 mask, u8 family = 0, u8 pad1 = 0)
{
    if_stats_msg m = {family, pad1, 0, index, mask};
    return bytes(m);
}

// Wraps per-attribute filter words in the filters attribute. With nested_flag false the same bytes
// go out without NLA_F_NESTED, which the get test expects to be refused.
std::string filters(const std::string &inner, bool nested_flag = true)
{
    return attr(u16(IFLA_STATS_GET_FILTERS | (nested_flag ? NLA_F_NESTED : 0)), inner);
}

// What the test link kinds write: per device, the number and size of their entries.
struct xstats_plan {
    // The default of 0 entries makes a device without a plan write nothing and report size 0.
    int entries = 0;
    // Must be at least 4, because the fill copies a u32 to the start of each payload.
    int entry_size = 4; // payload bytes of each entry
};
// Keyed by device address and read with operator[], so looking up an unknown device inserts an
// empty plan. The sdev destructor erases the entry; otherwise a later device allocated at the same
// address would inherit it.
std::map<const net_device *, xstats_plan> plans;

// Entries k = *prividx.. as attributes of type 1 holding k (then zeros); on a full packet the
// position is where the next packet goes on.
int kind_fill_linkxstats(skbuff *skb, const net_device *dev, int *prividx, int attr_type)
{
    // For the port attribute dev is still the port, not its master, so one plan drives both
    // attributes.
    const xstats_plan &p = plans[dev];
    for (int k = *prividx; k < p.entries; k++) {
        std::string payload(size_t(p.entry_size), '\0');
        // Bit 16 tells the two attributes apart: entry 2 is written as 2 for the device's own kind
        // and as 0x10002 when the master's kind describes its port.
        u32 v = u32(k) | (attr_type == IFLA_STATS_LINK_XSTATS_SLAVE ? 0x10000u : 0);
        std::memcpy(payload.data(), &v, 4);
        // Entry k did not fit, so k itself is saved: the next call begins with it, and no entry is
        // lost or doubled. If the very first entry fails, the saved position is 0, the same as a
        // start from scratch.
        if (nla_put(skb, 1, p.entry_size, payload.data())) {
            *prividx = k;
            return -EMSGSIZE;
        }
    }
    *prividx = 0;
    return 0;
}
// Counts the entries with their 4-byte attribute headers and padding: 3 entries of 4 bytes give 3
// * 8 = 24, and 100 entries of 36 bytes give 100 * 40 = 4000. The enclosing nest's own header is
// not included.
size_t kind_linkxstats_size(const net_device *dev, int)
{
    const xstats_plan &p = plans[dev];
    return size_t(p.entries) * size_t(nla_total_size(p.entry_size));
}

// Built by a lambda so that each callback not named here is null. Devices point at this object,
// hence its static lifetime.
link_kind_ops stats_kind = [] {
    link_kind_ops k = {};
    k.kind = "statskind";
    k.fill_linkxstats = kind_fill_linkxstats;
    k.get_linkxstats_size = kind_linkxstats_size;
    return k;
}();

// The driver's offloaded counters of traffic the hardware handed up.
bool has_cpu_hit(const net_device *, int attr_id) { return attr_id == IFLA_OFFLOAD_XSTATS_CPU_HIT; }
// Sets just two of the counters, so the rest of the record is whatever the caller put in the
// buffer. That is why the zeroing is checked here: stale memory would otherwise end up in the
// answer. The values 5 and 777 are looked for later at counters 0 and 3.
int get_cpu_hit(int attr_id, const net_device *, void *data)
{
    auto *s = static_cast<rtnl_link_stats64 *>(data);
    EXPECT_EQ(s->rx_packets, 0u) << "zeroed before the driver fills it";
    s->rx_packets = 5;
    s->tx_bytes = 777;
    return 0;
}

// The size callback has to match this fill: one u32 attribute takes 4 bytes of header plus 4 of
// payload, 8 in all.
int af_fill_42(skbuff *skb, const net_device *) { return nla_put_u32(skb, 1, 42); }
size_t af_size_42(const net_device *) { return size_t(nla_total_size(4)); }
// -ENODATA makes the caller drop this family's nest; it does not fail the whole answer.
int af_fill_nodata(skbuff *, const net_device *) { return -ENODATA; }

// Owns one registered test device for the length of a scope. Construction can fail, which leaves
// dev null, so tests assert dev before using anything else, index() included.
struct sdev {
    testdev::config cfg;
    net_device *dev = nullptr;
    sdev(const char *name, bool kind = false, bool cpu_hit = false)
    {
        // The driver callbacks go into cfg before alloc, which receives cfg, and the link kind is
        // set before registration, so the device is complete when it becomes visible.
        if (cpu_hit) {
            cfg.more_ops.ndo_has_offload_stats = has_cpu_hit;
            cfg.more_ops.ndo_get_offload_stats = get_cpu_hit;
        }
        dev = testdev::alloc(cfg, name);
        if (!dev)
            return;
        if (kind)
            dev->rtnl_link_ops = &stats_kind;
        // A device that failed to register is freed directly, and the null pointer keeps the
        // destructor from removing it a second time.
        if (testdev::register_locked(dev)) {
            free_netdev(dev);
            dev = nullptr;
        }
    }
    ~sdev()
    {
        if (!dev)
            return;
        plans.erase(dev);
        // Layer-3 statistics may still be on when a test ends. They are switched off under the
        // rtnl lock, which is released again before the device is removed.
        rtnl_lock();
        if (netdev_offload_xstats_enabled(dev, NETDEV_OFFLOAD_XSTATS_TYPE_L3))
            netdev_offload_xstats_disable(dev, NETDEV_OFFLOAD_XSTATS_TYPE_L3);
        rtnl_unlock();
        net_test::remove_dev(dev);
    }
    u32 index() const { return u32(dev->ifindex); }
};

using stats_msg = msg<if_stats_msg>;

// A get: the answer, or the error with its text.
struct get_result {
    // Error 0 means m holds the parsed answer; a negative error comes with its text and leaves m
    // empty.
    ack a;
    stats_msg m;
};
// Sends one request without asking for an acknowledgement, so exactly one message must come back:
// the statistics or an error. If nothing arrives, the failure is recorded and the result is
// returned as constructed, which keeps got[0] from being read on an empty list.
get_result stats_get(int fd, const std::string &body, u32 seq = 3)
{
    get_result r;
    EXPECT_GT(nl_send(fd, message(RTM_GETSTATS, NLM_F_REQUEST, seq, body)), 0);
    std::vector<std::string> got = drain(fd);
    EXPECT_EQ(got.size(), 1u);
    if (got.empty())
        return r;
    if (header_of(got[0]).nlmsg_type == NLMSG_ERROR) {
        r.a = ack_of(got[0]);
        return r;
    }
    r.a.error = 0;
    r.m = parse_msg<if_stats_msg>(got[0]);
    return r;
}

// Reads the counter at a position counted in 8-byte steps. The copy avoids an unaligned read, and
// nothing is bounds-checked, so callers assert the payload size first.
u64 u64_at(const std::string &p, size_t index)
{
    u64 v = 0;
    std::memcpy(&v, p.data() + index * 8, 8);
    return v;
}

TEST_F(stats_env, mask_1_answers_exactly_the_200_byte_counter_record)
{
    sdev d("stat0");
    ASSERT_TRUE(d.dev);
    d.dev->stats.rx_packets = 11;
    d.dev->stats.tx_bytes = 2222;
    d.dev->stats.multicast = 3;
    int fd = route_socket();
    get_result r = stats_get(fd, stats_req(d.index(), IFLA_STATS_FILTER_BIT(IFLA_STATS_LINK_64)), 17);
    ASSERT_EQ(r.a.error, 0) << r.a.msg;
    EXPECT_EQ(r.m.h.nlmsg_type, RTM_NEWSTATS);
    EXPECT_EQ(r.m.h.nlmsg_flags, 0);
    // Sequence number and port must be those of the request, since user space pairs answers with
    // requests by them.
    EXPECT_EQ(r.m.h.nlmsg_seq, 17u);
    EXPECT_EQ(r.m.h.nlmsg_pid, nl_port(fd));
    EXPECT_EQ(r.m.fixed.family, 0);
    EXPECT_EQ(r.m.fixed.pad1, 0);
    EXPECT_EQ(r.m.fixed.pad2, 0);
    EXPECT_EQ(r.m.fixed.ifindex, d.index());
    EXPECT_EQ(r.m.fixed.filter_mask, 1u);
    ASSERT_EQ(kinds(r.m.attrs), (std::vector<u16>{IFLA_STATS_LINK_64}));
    const std::string &rec = r.m.attrs[0].payload;
    ASSERT_EQ(rec.size(), 200u);
    // rx_packets, tx_packets, rx_bytes, tx_bytes, ... multicast is the ninth counter.
    EXPECT_EQ(u64_at(rec, 0), 11u);
    EXPECT_EQ(u64_at(rec, 3), 2222u);
    EXPECT_EQ(u64_at(rec, 8), 3u);
    // The last of the 25 counters: index 24 covers bytes 192 to 199, the end of the record.
    EXPECT_EQ(u64_at(rec, 24), 0u);

    // A liberal request's mask bits above 16 are not refused: they ask for nothing.
    r = stats_get(fd, stats_req(d.index(), 0x21));
    ASSERT_EQ(r.a.error, 0) << r.a.msg;
    // 0x21 is bit 0 plus bit 5 (32). Bit 0 yields the counter record and bit 5 yields nothing,
    // whereas the next test sees mask 32 refused on a strict socket.
    EXPECT_EQ(kinds(r.m.attrs), (std::vector<u16>{IFLA_STATS_LINK_64}));
    close_now(fd);
}

TEST_F(stats_env, get_requests_are_checked_with_the_filter_texts)
{
    sdev d("stat1");
    ASSERT_TRUE(d.dev);
    // Two sockets, because strict checking is a per-socket option: fd stays liberal and sfd
    // refuses stray header values.
    int fd = route_socket(), sfd = route_socket();
    ASSERT_EQ(setopt(sfd, NETLINK_GET_STRICT_CHK, 1), 0);
    // Attribute n has mask bit 1 << (n - 1), so attribute 4 gives 8.
    const u32 off_bit = IFLA_STATS_FILTER_BIT(IFLA_STATS_LINK_OFFLOAD_XSTATS);
    // One refused request per row. The text is compared exactly, so an empty msg demands an error
    // without text. The wording "for stats dump" on a short header is expected for gets, dumps and
    // sets alike.
    struct refusal {
        const char *name;
        int sock;
        std::string body;
        int error;
        const char *msg;
    } cases[] = {
        {"short header", fd, stats_req(d.index(), 1).substr(0, 8), -EINVAL, "Invalid header for stats dump"},
        {"index 0", fd, stats_req(0, 1), -EINVAL, ""},
        {"unknown index", fd, stats_req(99999, 1), -ENODEV, ""},
        {"mask 0", fd, stats_req(d.index(), 0), -EINVAL, "Filter mask must be set for stats get"},
        {"filters without the nested flag", fd,
         stats_req(d.index(), off_bit) + filters(attr_u32(IFLA_STATS_LINK_OFFLOAD_XSTATS, 1), false), -EINVAL,
         "NLA_F_NESTED is missing"},
        {"filter of a masked-out attribute", fd,
         stats_req(d.index(), 1) + filters(attr_u32(IFLA_STATS_LINK_OFFLOAD_XSTATS, 1)), -EINVAL,
         "Filtered attribute not enabled in filter_mask"},
        {"filter word outside 0xF", fd,
         stats_req(d.index(), off_bit) + filters(attr_u32(IFLA_STATS_LINK_OFFLOAD_XSTATS, 0x10)), -EINVAL,
         "reserved bit set"},
        {"strict pad", sfd, stats_req(d.index(), 1, 0, 1), -EINVAL, "Invalid values in header for stats dump request"},
        {"strict mask 32", sfd, stats_req(d.index(), 32), -EINVAL, "Invalid stats requested through filter mask"},
    };
    for (const auto &c : cases) {
        get_result r = stats_get(c.sock, c.body);
        EXPECT_EQ(r.a.error, c.error) << c.name;
        EXPECT_EQ(r.a.msg, c.msg) << c.name;
    }
    close_now(sfd);
    close_now(fd);
}

TEST_F(stats_env, every_part_of_the_mask_in_order)
{
    sdev master("statm0", true), d("stat2", true, true), plain("stat3");
    ASSERT_TRUE(master.dev && d.dev && plain.dev);
    // Three entries of 4 bytes, used for the device's own attribute and again for the one its
    // master's kind writes.
    plans[d.dev] = {3, 4};
    rtnl_lock();
    ASSERT_EQ(netdev_master_upper_dev_link(d.dev, master.dev, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(netdev_offload_xstats_enable(d.dev, NETDEV_OFFLOAD_XSTATS_TYPE_L3, nullptr), 0);
    rtnl_hw_stats64 delta = {};
    // One counter is enough to follow the delta: rx_bytes is counter 2 of the layer-3 record,
    // where 999 is expected below.
    delta.rx_bytes = 999;
    netdev_offload_xstats_push_delta(d.dev, NETDEV_OFFLOAD_XSTATS_TYPE_L3, &delta);
    rtnl_unlock();
    rtnl_af_ops af = {}, af_nodata = {};
    af.family = 2;
    af.fill_stats_af = af_fill_42;
    af.get_stats_af_size = af_size_42;
    // This family has a fill but no size callback. Together with the other family it shows that
    // one with no data leaves its neighbour's nest in place.
    af_nodata.family = 10;
    af_nodata.fill_stats_af = af_fill_nodata;
    ASSERT_EQ(rtnl_af_register(&af), 0);
    ASSERT_EQ(rtnl_af_register(&af_nodata), 0);

    int fd = route_socket();
    // 31 is 1 + 2 + 4 + 8 + 16, the bits of attributes 1 to 5.
    get_result r = stats_get(fd, stats_req(d.index(), 31));
    ASSERT_EQ(r.a.error, 0) << r.a.msg;
    EXPECT_EQ(kinds(r.m.attrs), (std::vector<u16>{1, 2, 3, 4, 5}));
    // Starts at index 1 because entry 0 is the plain counter record and no nest.
    for (u16 i = 1; i < 5; i++)
        EXPECT_EQ(r.m.attrs[i].type & NLA_F_NESTED, 0) << "top-level nests carry no flag: " << i;
    // The device's kind, then the master's kind about the device.
    std::vector<u32> own, as_port;
    for (auto &e : parse_attrs(r.m.attrs[1].payload))
        own.push_back(e.u32v());
    for (auto &e : parse_attrs(r.m.attrs[2].payload))
        as_port.push_back(e.u32v());
    EXPECT_EQ(own, (std::vector<u32>{0, 1, 2}));
    EXPECT_EQ(as_port, (std::vector<u32>{0x10000, 0x10001, 0x10002}));
    // The offloaded parts: the driver's record, the state, the layer-3 record.
    std::vector<attribute> off = parse_attrs(r.m.attrs[3].payload);
    ASSERT_EQ(kinds(off), (std::vector<u16>{IFLA_OFFLOAD_XSTATS_CPU_HIT, IFLA_OFFLOAD_XSTATS_HW_S_INFO,
                                            IFLA_OFFLOAD_XSTATS_L3_STATS}));
    ASSERT_EQ(off[0].payload.size(), 200u);
    EXPECT_EQ(u64_at(off[0].payload, 0), 5u);
    EXPECT_EQ(u64_at(off[0].payload, 3), 777u);
    // Unlike the top-level nests, the nests inside the offloaded part do carry the flag.
    EXPECT_NE(off[1].type & NLA_F_NESTED, 0);
    std::vector<attribute> info = parse_attrs(off[1].payload);
    ASSERT_EQ(kinds(info), (std::vector<u16>{IFLA_OFFLOAD_XSTATS_L3_STATS}));
    EXPECT_NE(info[0].type & NLA_F_NESTED, 0);
    std::vector<attribute> l3 = parse_attrs(info[0].payload);
    ASSERT_EQ(kinds(l3), (std::vector<u16>{IFLA_OFFLOAD_XSTATS_HW_S_INFO_REQUEST, IFLA_OFFLOAD_XSTATS_HW_S_INFO_USED}));
    // Requested is 1 because the statistics were enabled above. Used is 0 because no driver
    // reports using them: the notifier that does so is registered in the last test alone.
    EXPECT_EQ(l3[0].u8v(), 1);
    EXPECT_EQ(l3[1].u8v(), 0);
    // 72 bytes are nine counters, a shorter record than the 200-byte one, so its positions must
    // not be mixed up with that layout beyond the first few.
    ASSERT_EQ(off[2].payload.size(), 72u);
    EXPECT_EQ(u64_at(off[2].payload, 2), 999u);
    // One nest per family with a statistics fill; a family with nothing to say is left out.
    std::vector<attribute> fam = parse_attrs(r.m.attrs[4].payload);
    ASSERT_EQ(kinds(fam), (std::vector<u16>{2}));
    EXPECT_EQ(parse_attrs(fam[0].payload)[0].u32v(), 42u);

    // The filter word picks the offloaded parts; a device with none of them gets no nest.
    const u32 off_bit = IFLA_STATS_FILTER_BIT(IFLA_STATS_LINK_OFFLOAD_XSTATS);
    // The device has data for all three parts, so getting a single one back proves that the filter
    // word was applied.
    r = stats_get(fd, stats_req(d.index(), off_bit) +
                          filters(attr_u32(IFLA_STATS_LINK_OFFLOAD_XSTATS,
                                           IFLA_STATS_FILTER_BIT(IFLA_OFFLOAD_XSTATS_HW_S_INFO))));
    ASSERT_EQ(r.a.error, 0) << r.a.msg;
    ASSERT_EQ(kinds(r.m.attrs), (std::vector<u16>{4}));
    EXPECT_EQ(kinds(parse_attrs(r.m.attrs[0].payload)), (std::vector<u16>{IFLA_OFFLOAD_XSTATS_HW_S_INFO}));
    // Neither part exists on this device: its driver offers no offloaded counters and layer-3
    // statistics are off. Bit 0 is added so that the answer still holds an attribute while the
    // empty nest is missing.
    r = stats_get(fd, stats_req(plain.index(), off_bit | 1) +
                          filters(attr_u32(IFLA_STATS_LINK_OFFLOAD_XSTATS,
                                           IFLA_STATS_FILTER_BIT(IFLA_OFFLOAD_XSTATS_CPU_HIT) |
                                               IFLA_STATS_FILTER_BIT(IFLA_OFFLOAD_XSTATS_L3_STATS))));
    ASSERT_EQ(r.a.error, 0) << r.a.msg;
    EXPECT_EQ(kinds(r.m.attrs), (std::vector<u16>{1}));
    // Kinds and masters are optional: a plain device answers masks 2 and 4 with no attribute.
    r = stats_get(fd, stats_req(plain.index(), 6));
    ASSERT_EQ(r.a.error, 0) << r.a.msg;
    EXPECT_TRUE(r.m.attrs.empty());

    rtnl_af_unregister(&af_nodata);
    rtnl_af_unregister(&af);
    rtnl_lock();
    netdev_upper_dev_unlink(d.dev, master.dev);
    rtnl_unlock();
    close_now(fd);
}

// Each requested part costs a 4-byte header even when its payload is empty, and a non-zero sum
// gets 4 more for the outer nest. Driver counters: 200 + 4 + 4 = 208, or 4 + 4 = 8 without driver
// support. State: 24 + 4 = 28. Layer-3 record: 72 + 4 + 4 = 80 when on, 8 when off. All three: 204
// + 24 + 76 + 4 = 308. An empty filter gives 0.
TEST_F(stats_env, offloaded_part_size_follows_the_rule)
{
    sdev with("stat4", false, true), without("stat5");
    ASSERT_TRUE(with.dev && without.dev);
    const u32 hit = IFLA_STATS_FILTER_BIT(IFLA_OFFLOAD_XSTATS_CPU_HIT), info = IFLA_STATS_FILTER_BIT(
                                                                            IFLA_OFFLOAD_XSTATS_HW_S_INFO),
              l3 = IFLA_STATS_FILTER_BIT(IFLA_OFFLOAD_XSTATS_L3_STATS);
    struct row {
        const sdev *d;
        u32 filter;
        bool l3_on;
        size_t size;
    } rows[] = {
        {&without, 0, false, 0},           {&without, hit, false, 8},       {&with, hit, false, 208},
        {&with, info, false, 28},          {&with, l3, false, 8},           {&with, l3, true, 80},
        {&with, hit | info | l3, true, 308}, {&without, hit | info, false, 32},
    };
    rtnl_lock();
    for (const auto &r : rows) {
        bool on = netdev_offload_xstats_enabled(r.d->dev, NETDEV_OFFLOAD_XSTATS_TYPE_L3);
        // The switch is touched only when the row wants the other state, so every call made is a
        // real change and must return 0. The state carries over from row to row, which makes their
        // order matter.
        if (on != r.l3_on)
            EXPECT_EQ(r.l3_on ? netdev_offload_xstats_enable(r.d->dev, NETDEV_OFFLOAD_XSTATS_TYPE_L3, nullptr)
                              : netdev_offload_xstats_disable(r.d->dev, NETDEV_OFFLOAD_XSTATS_TYPE_L3),
                      0);
        EXPECT_EQ(rtnl_offload_xstats_get_size(r.d->dev, r.filter), r.size) << r.filter << " " << r.l3_on;
    }
    rtnl_unlock();
}

// The device indexes of a dump's messages.
std::vector<u32> dump_indexes(const dump_result &r)
{
    std::vector<u32> out;
    for (auto &m : r.msgs) {
        auto s = parse_msg<if_stats_msg>(m);
        EXPECT_EQ(s.h.nlmsg_type, RTM_NEWSTATS);
        EXPECT_EQ(s.h.nlmsg_flags & NLM_F_MULTI, NLM_F_MULTI);
        // Duplicates are kept on purpose: a device whose message was split would show up twice,
        // and the caller's counts would catch it.
        out.push_back(s.fixed.ifindex);
    }
    return out;
}

TEST_F(stats_env, dump_lists_every_device_by_index_with_its_checks)
{
    sdev a("stat6"), b("stat7");
    ASSERT_TRUE(a.dev && b.dev);
    int fd = route_socket();
    dump_result r = dump(fd, RTM_GETSTATS, stats_req(0, 1));
    EXPECT_EQ(r.end.error, 0);
    std::vector<u32> idx = dump_indexes(r);
    EXPECT_TRUE(std::is_sorted(idx.begin(), idx.end()));
    // Other devices may exist in the environment, so the test counts its own two and does not
    // compare the whole list.
    EXPECT_EQ(std::count(idx.begin(), idx.end(), a.index()), 1);
    EXPECT_EQ(std::count(idx.begin(), idx.end(), b.index()), 1);
    for (auto &m : r.msgs)
        EXPECT_EQ(kinds(parse_msg<if_stats_msg>(m).attrs), (std::vector<u16>{1}));

    int sfd = route_socket();
    ASSERT_EQ(setopt(sfd, NETLINK_GET_STRICT_CHK, 1), 0);
    // The dump's refusals all carry -EINVAL, so rows differ by text. A strict socket refuses a
    // non-zero index, which a liberal one accepts.
    struct {
        int sock;
        std::string body;
        const char *msg;
    } cases[] = {
        {fd, stats_req(0, 0), "Filter mask must be set for stats dump"},
        {fd, stats_req(0, 1).substr(0, 4), "Invalid header for stats dump"},
        {sfd, stats_req(a.index(), 1), "Invalid values in header for stats dump request"},
        {sfd, stats_req(0, 64), "Invalid stats requested through filter mask"},
        {fd, stats_req(0, 1) + filters(attr_u32(IFLA_STATS_LINK_OFFLOAD_XSTATS, 1)),
         "Filtered attribute not enabled in filter_mask"},
    };
    for (const auto &c : cases) {
        dump_result e = dump(c.sock, RTM_GETSTATS, c.body);
        EXPECT_EQ(e.end.error, -EINVAL) << c.msg;
        EXPECT_EQ(e.end.msg, c.msg);
        // A refused dump must not have sent any device before its error.
        EXPECT_TRUE(e.msgs.empty());
    }
    // A liberal dump ignores the index.
    r = dump(fd, RTM_GETSTATS, stats_req(a.index(), 1));
    // Both test devices are still listed although the request named one of them.
    EXPECT_GE(r.msgs.size(), 2u);
    close_now(sfd);
    close_now(fd);
}

// The whole dump read in 4 KiB packets.
dump_result dump_small(int fd, const std::string &body)
{
    dump_result r;
    EXPECT_GT(nl_send(fd, message(RTM_GETSTATS, NLM_F_REQUEST | NLM_F_DUMP, 12, body)), 0);
    // The limit turns a dump that never finishes into a failed test where it would otherwise loop
    // forever.
    while (r.datagrams < 100) {
        int err = 0;
        std::string d = nl_recv(fd, 4096, &err);
        if (d.empty()) {
            ADD_FAILURE() << err;
            break;
        }
        r.datagrams++;
        for (auto &m : split(d)) {
            // The closing message carries the dump's result code, and nothing after it is read.
            if (header_of(m).nlmsg_type == NLMSG_DONE) {
                r.end.error = error_of(m);
                return r;
            }
            r.msgs.push_back(m);
        }
    }
    return r;
}

TEST_F(stats_env, dump_stops_inside_a_device_and_continues_in_the_next_packet)
{
    sdev before("stat8"), big("stat9", true), after("stat10");
    ASSERT_TRUE(before.dev && big.dev && after.dev);
    // 100 entries of 40 bytes: more than one packet holds.
    plans[big.dev] = {100, 36};
    int fd = route_socket();
    // Mask 3 asks for the counter record and the link kind's entries. For the big device that is
    // 204 + 4000 bytes before any message header, already more than 4096, so its message has to be
    // split.
    dump_result r = dump_small(fd, stats_req(0, 3));
    EXPECT_EQ(r.end.error, 0);
    EXPECT_GE(r.datagrams, 2);
    // Gathered across all messages of the device in the order received, so the list shows whether
    // the pieces join up.
    std::vector<u32> entries;
    int big_msgs = 0, counters_of_big = 0, before_seen = 0, after_seen = 0;
    for (auto &m : r.msgs) {
        auto s = parse_msg<if_stats_msg>(m);
        if (s.fixed.ifindex == before.index())
            before_seen++;
        if (s.fixed.ifindex == after.index())
            after_seen++;
        if (s.fixed.ifindex != big.index())
            continue;
        big_msgs++;
        for (auto &a : s.attrs) {
            if (a.kind() == IFLA_STATS_LINK_64)
                counters_of_big++;
            if (a.kind() == IFLA_STATS_LINK_XSTATS)
                for (auto &e : parse_attrs(a.payload))
                    entries.push_back(e.u32v());
        }
    }
    // The neighbours on both sides of the split must come exactly once, so resuming neither
    // repeats the earlier device nor skips the later one.
    EXPECT_EQ(before_seen, 1);
    EXPECT_EQ(after_seen, 1);
    EXPECT_GE(big_msgs, 2) << "the device's message was split";
    EXPECT_EQ(counters_of_big, 1) << "the continuation starts inside attribute 2";
    ASSERT_EQ(entries.size(), 100u);
    // Comparing values as well as the count catches an entry repeated or dropped where the packets
    // meet.
    for (u32 k = 0; k < 100; k++)
        EXPECT_EQ(entries[k], k);
}

TEST_F(stats_env, dump_message_taken_back_whole_starts_again_with_its_first_attribute)
{
    sdev small("stat11", true), big("stat12", true);
    ASSERT_TRUE(small.dev && big.dev);
    // The second device's single entry does not fit after the first device's message: its
    // message is taken back with nothing kept and must come whole in the next packet.
    plans[small.dev] = {1, 1500};
    // Sizes chosen around 4096: the first message takes about 1740 bytes and this one about 3240.
    // Each fits a packet alone, but together they need about 4980.
    plans[big.dev] = {1, 3000};
    int fd = route_socket();
    dump_result r = dump_small(fd, stats_req(0, 3));
    EXPECT_EQ(r.end.error, 0);
    int seen = 0;
    for (auto &m : r.msgs) {
        auto s = parse_msg<if_stats_msg>(m);
        if (s.fixed.ifindex != big.index())
            continue;
        seen++;
        // Both attributes in one message: the saved position is 0 since no entry was written, so
        // the dump must not treat attribute 1 as already delivered.
        EXPECT_EQ(kinds(s.attrs), (std::vector<u16>{IFLA_STATS_LINK_64, IFLA_STATS_LINK_XSTATS}));
    }
    EXPECT_EQ(seen, 1);
}

// A hardware driver that uses the layer-3 statistics of the devices it offloads.
int report_used(notifier_block *, unsigned long event, void *ptr)
{
    // What ptr points to depends on the event, so it is cast only after the event is known.
    if (event == NETDEV_OFFLOAD_XSTATS_REPORT_USED) {
        auto *info = static_cast<netdev_notifier_offload_xstats_info *>(ptr);
        // Limited to one device by name, which leaves all others reported as unused.
        if (!std::strcmp(info->info.dev->name, "stat13"))
            netdev_offload_xstats_report_used(info->report_used);
    }
    return notifier_done;
}
notifier_block report_used_nb = {.callback = report_used, .next = nullptr, .priority = 0};

TEST_F(stats_env, set_switches_layer_3_statistics_and_announces_each_change_once)
{
    sdev d("stat13");
    ASSERT_TRUE(d.dev);
    ASSERT_EQ(register_netdevice_notifier(&report_used_nb), 0);
    int fd = route_socket();
    // Joined before the first request, so that an announcement caused by any of the refused ones
    // would be noticed.
    int listener = group_listener(RTNLGRP_STATS);
    const std::string on = attr_u8(IFLA_STATS_SET_OFFLOAD_XSTATS_L3_STATS, 1),
                      off = attr_u8(IFLA_STATS_SET_OFFLOAD_XSTATS_L3_STATS, 0);
    // A set wants the opposite of a get: its mask must be 0, and the switch is an attribute whose
    // value may be 0 or 1. The value 2 is out of range.
    struct refusal {
        const char *name;
        std::string body;
        int error;
        const char *msg;
    } cases[] = {
        {"family 2", stats_req(d.index(), 0, 2) + on, -EINVAL, "Address family should be AF_UNSPEC"},
        {"index 0", stats_req(0, 0) + on, -EINVAL, ""},
        {"unknown index", stats_req(99999, 0) + on, -ENODEV, ""},
        {"mask", stats_req(d.index(), 1) + on, -EINVAL, "Filter mask must be 0 for stats set"},
        {"value 2", stats_req(d.index(), 0) + attr_u8(IFLA_STATS_SET_OFFLOAD_XSTATS_L3_STATS, 2), -ERANGE,
         "integer out of range"},
        {"short header", stats_req(d.index(), 0).substr(0, 8), -EINVAL, "Invalid header for stats dump"},
    };
    for (const auto &c : cases) {
        ack a = rtnl_request(fd, RTM_SETSTATS, 0, c.body);
        EXPECT_EQ(a.error, c.error) << c.name;
        EXPECT_EQ(a.msg, c.msg) << c.name;
    }
    EXPECT_EQ(rtnl_request(fd, RTM_SETSTATS, 0, stats_req(d.index(), 0)).error, 0) << "nothing asked, nothing done";
    // Covers the refused requests above as well as the empty one, because the listener has not
    // been drained until now.
    EXPECT_TRUE(drain(listener).empty());

    // Each state is requested twice. The repeat also succeeds, but as nothing changes it must not
    // be announced: 1, 0, 1, 0 events.
    struct step {
        const std::string *body;
        bool enabled_after;
        int events;
    } steps[] = {{&on, true, 1}, {&on, true, 0}, {&off, false, 1}, {&off, false, 0}};
    for (const auto &s : steps) {
        EXPECT_EQ(rtnl_request(fd, RTM_SETSTATS, 0, stats_req(d.index(), 0) + *s.body).error, 0);
        rtnl_lock();
        EXPECT_EQ(netdev_offload_xstats_enabled(d.dev, NETDEV_OFFLOAD_XSTATS_TYPE_L3), s.enabled_after);
        rtnl_unlock();
        // Drained after every step, so an event is counted for the step that caused it.
        std::vector<std::string> ev = drain(listener);
        ASSERT_EQ(int(ev.size()), s.events);
        if (!s.events)
            continue;
        auto m = parse_msg<if_stats_msg>(ev[0]);
        EXPECT_EQ(m.h.nlmsg_type, RTM_NEWSTATS);
        // Port 0 marks a message from the kernel itself; the requester's port is not used.
        EXPECT_EQ(m.h.nlmsg_pid, 0u);
        EXPECT_EQ(m.fixed.ifindex, d.index());
        EXPECT_EQ(m.fixed.filter_mask, IFLA_STATS_FILTER_BIT(IFLA_STATS_LINK_OFFLOAD_XSTATS));
        ASSERT_EQ(kinds(m.attrs), (std::vector<u16>{IFLA_STATS_LINK_OFFLOAD_XSTATS}));
        std::vector<attribute> off_parts = parse_attrs(m.attrs[0].payload);
        // The announcement carries the state part alone, without any counters.
        ASSERT_EQ(kinds(off_parts), (std::vector<u16>{IFLA_OFFLOAD_XSTATS_HW_S_INFO}));
        std::vector<attribute> l3 = parse_attrs(parse_attrs(off_parts[0].payload).at(0).payload);
        ASSERT_EQ(l3.size(), 2u);
        EXPECT_EQ(l3[0].u8v(), s.enabled_after ? 1 : 0);
        // Stays 1 in the "off" announcement too, since report_used answers for this device
        // whatever the switch says.
        EXPECT_EQ(l3[1].u8v(), 1) << "the driver uses them";
    }
    EXPECT_EQ(unregister_netdevice_notifier(&report_used_nb), 0);
    close_now(listener);
    close_now(fd);
}

} // namespace
