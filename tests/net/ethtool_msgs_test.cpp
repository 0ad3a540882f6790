// The ethtool message types beyond link settings over protocol-16 sockets on test devices:
// pause with its statistics sources, EEE sets, time-stamping information and its dump, cable
// tests and their results, tunnel tables, FEC, module EEPROM windows, statistics groups, MAC
// merge with its verification state machine, module power, PSE, PLCA, time-stamping
// configuration and MSE.
#include "net/ethtool_env.h"

#include <uapi/vorel/ethtool_netlink_more.h>
#include <vorel/delay.h>
#include <vorel/ethtool_msgs.h>
#include <vorel/jiffies.h>
#include <vorel/mutex.h>
#include <vorel/phy.h>
#include <vorel/rtnetlink.h>

#include <deque>

namespace {

using namespace ethtool_test;

// What the drivers of these tests answer and what they were asked.
struct msgs_state {
    ethtool_pauseparam pause = {};
    std::vector<ethtool_pauseparam> pause_sets;
    // ETHTOOL_STAT_NOT_SET is the marker for a counter the driver does not keep, and the reply
    // leaves such a counter out. Zero would not do as the default here, since zero is a real count
    // and would be sent.
    u64 pause_tx_frames = ETHTOOL_STAT_NOT_SET;
    ethtool_keee eee = {};
    int eee_sets = 0;
    // With this default d_get_mm fails and the device counts as one without a MAC merge layer, so
    // requests for a per-MAC statistics source are refused. A test that wants the layer sets it to
    // 0.
    int mm_result = -EOPNOTSUPP;
    ethtool_mm_state mm = {};
    std::vector<ethtool_mm_cfg> mm_sets;
    kernel_ethtool_ts_info ts = {};
    ethtool_ts_stats ts_stats = {ETHTOOL_STAT_NOT_SET, ETHTOOL_STAT_NOT_SET, ETHTOOL_STAT_NOT_SET, ETHTOOL_STAT_NOT_SET};
    ethtool_fecparam fec = {};
    std::vector<u32> fec_sets;
    ethtool_fec_stats fec_stats = {};
    // A borrowed table: d_fec_stats hands out this pointer itself, so the table must stay alive
    // for as long as requests are made. Entry i of the table describes fec_bins[i].
    const ethtool_fec_hist_range *fec_ranges = nullptr;
    ethtool_fec_hist_value fec_bins[3] = {};
    std::vector<u8> module; // linear module memory (legacy) or page memory (256 bytes per page)
    // One line per read that reached a driver callback, in order. An empty log therefore proves
    // that the core refused a request before it asked the driver.
    std::vector<std::string> eeprom_log;
    u32 module_type = ETH_MODULE_SFF_8079;
    u64 mac0 = ETHTOOL_STAT_NOT_SET, mac21 = ETHTOOL_STAT_NOT_SET;
    // Borrowed like fec_ranges. Bucket i of this table goes with hist[i] that d_rmon fills in, and
    // a pair of zeros ends it.
    const ethtool_rmon_hist_range *rmon_ranges = nullptr;
    u64 rmon_hist0 = ETHTOOL_STAT_NOT_SET, rmon_hist1 = ETHTOOL_STAT_NOT_SET, rmon_undersize = ETHTOOL_STAT_NOT_SET;
    ethtool_module_power_mode_params power = {};
    std::vector<u32> power_sets;
};
// The callbacks below get no context but the device, so they share this one object. It serves
// whichever devices the running test has added, and SetUp resets it so that no answer or log entry
// carries over from the test before.
msgs_state st;

void d_get_pause(net_device *, ethtool_pauseparam *p) { *p = st.pause; }
int d_set_pause(net_device *, ethtool_pauseparam *p)
{
    // The log takes the request before it becomes the new answer. Its length tells how often the
    // core really called the driver, and because the settings are applied, a repeated set can be
    // recognised as no change.
    st.pause_sets.push_back(*p);
    st.pause = *p;
    return 0;
}
// Writes a single counter and leaves the others as the caller prepared them. The pause test relies
// on this when it expects exactly one counter in the statistics nest.
void d_pause_stats(net_device *, ethtool_pause_stats *s) { s->tx_pause_frames = st.pause_tx_frames; }
int d_get_eee(net_device *, ethtool_keee *e)
{
    *e = st.eee;
    return 0;
}
int d_set_eee(net_device *, ethtool_keee *e)
{
    // Counts the calls and applies the settings, so the notification built after the set reads the
    // new values back through d_get_eee.
    st.eee_sets++;
    st.eee = *e;
    return 0;
}
int d_get_mm(net_device *, ethtool_mm_state *s)
{
    *s = st.mm;
    // The state is filled in whatever the result is. Tests switch support on and off with
    // mm_result alone and need not touch mm.
    return st.mm_result;
}
int d_set_mm(net_device *, ethtool_mm_cfg *c, netlink_extack *)
{
    // Unlike the pause and EEE setters this one logs the request without applying it to st.mm, so
    // d_get_mm goes on answering what the test configured.
    st.mm_sets.push_back(*c);
    return 0;
}
int d_ts_info(net_device *, kernel_ethtool_ts_info *i)
{
    // The qualifier is the caller's input: it says which kind of clock is being asked about.
    // Copying st.ts over the whole structure would replace it with the test's value, so it is
    // saved before the copy and put back after.
    u32 q = i->phc_qualifier;
    *i = st.ts;
    i->phc_qualifier = q;
    return 0;
}
void d_ts_stats(net_device *, ethtool_ts_stats *s) { *s = st.ts_stats; }
int d_get_fec(net_device *, ethtool_fecparam *f)
{
    *f = st.fec;
    return 0;
}
int d_set_fec(net_device *, ethtool_fecparam *f)
{
    // Logs the mode mask and nothing else. st.fec stays as it was, so a later request is still
    // judged against the modes the test configured.
    st.fec_sets.push_back(f->fec);
    return 0;
}
void d_fec_stats(net_device *, ethtool_fec_stats *s, ethtool_fec_hist *h)
{
    *s = st.fec_stats;
    // The ranges go out by pointer while the bins are copied by value. The three bins match the
    // size of st.fec_bins, the terminating entry's bin included.
    h->ranges = st.fec_ranges;
    for (unsigned i = 0; i < 3; i++)
        h->values[i] = st.fec_bins[i];
}
int d_eeprom_page(net_device *, const ethtool_module_eeprom *p, netlink_extack *)
{
    // The address is written in decimal, so a read of page 1, offset 200, 56 bytes, bank 2 at
    // address 0x50 is logged as "page 1 200 56 bank 2 i2c 80".
    st.eeprom_log.push_back("page " + std::to_string(p->page) + " " + std::to_string(p->offset) + " " +
                            std::to_string(p->length) + " bank " + std::to_string(p->bank) + " i2c " +
                            std::to_string(p->i2c_address));
    // Pages lie one after the other, 256 bytes apart, so page 1 at offset 200 starts at byte 456
    // of st.module. The remainder wraps a page beyond the end back into the vector. st.module must
    // not be empty here, as its size is the divisor.
    for (u32 i = 0; i < p->length; i++)
        p->data[i] = st.module[(size_t(p->page) * 256 + p->offset + i) % st.module.size()];
    // The by-page callback answers with the number of bytes read, where d_module_eeprom answers 0
    // for success.
    return int(p->length);
}
int d_modinfo(net_device *, ethtool_modinfo *m)
{
    m->type = st.module_type;
    // The length the core learns is the real size of the vector, and it is the limit that
    // d_module_eeprom depends on.
    m->eeprom_len = u32(st.module.size());
    return 0;
}
int d_module_eeprom(net_device *, ethtool_eeprom *ee, u8 *data)
{
    // The offset logged is the one in linear memory, after the core has turned an I2C address and
    // page into it. That makes the translation itself visible to the test.
    st.eeprom_log.push_back("linear " + std::to_string(ee->offset) + " " + std::to_string(ee->len));
    // There is no wrapping here, so offset plus length must stay within st.module. The caller has
    // to keep to the length that d_modinfo reported.
    for (u32 i = 0; i < ee->len; i++)
        data[i] = st.module[ee->offset + i];
    return 0;
}
void d_mac_stats(net_device *, ethtool_eth_mac_stats *s)
{
    // The counters are addressed by plain index because the reply uses the index as the attribute
    // type. 0 and 21 lie far apart, which would show a shifted numbering.
    s->stats[0] = st.mac0;
    s->stats[21] = st.mac21;
}
void d_rmon(net_device *, ethtool_rmon_stats *s, const ethtool_rmon_hist_range **ranges)
{
    // Fills the receive histogram and one plain counter. The transmit histogram is left as the
    // caller prepared it, and the test expects it to be missing from the reply.
    s->hist[0] = st.rmon_hist0;
    s->hist[1] = st.rmon_hist1;
    s->stats[0] = st.rmon_undersize;
    *ranges = st.rmon_ranges;
}
int d_get_power(net_device *, ethtool_module_power_mode_params *p, netlink_extack *)
{
    *p = st.power;
    return 0;
}
int d_set_power(net_device *, const ethtool_module_power_mode_params *p, netlink_extack *)
{
    // The policy is logged and then applied, so the next d_get_power reports it. The mode itself
    // does not follow the policy here.
    st.power_sets.push_back(p->policy);
    st.power.policy = p->policy;
    return 0;
}

ethtool_ops msgs_ops()
{
    // Starts from a table of null pointers, and an operation that is not assigned counts as
    // unsupported. The linear EEPROM callbacks are left out on purpose of this table, so reads go
    // through d_eeprom_page; the legacy test builds a table with the linear ones alone.
    ethtool_ops o = {};
    o.get_pauseparam = d_get_pause;
    o.set_pauseparam = d_set_pause;
    o.get_pause_stats = d_pause_stats;
    o.get_eee = d_get_eee;
    o.set_eee = d_set_eee;
    o.get_ts_info = d_ts_info;
    o.get_ts_stats = d_ts_stats;
    o.get_fecparam = d_get_fec;
    o.set_fecparam = d_set_fec;
    o.get_fec_stats = d_fec_stats;
    o.get_module_eeprom_by_page = d_eeprom_page;
    o.get_eth_mac_stats = d_mac_stats;
    o.get_rmon_stats = d_rmon;
    o.get_module_power_mode = d_get_power;
    o.set_module_power_mode = d_set_power;
    o.get_mm = d_get_mm;
    o.set_mm = d_set_mm;
    return o;
}

// The fixture owns the devices and the configurations they point to. Tests add devices through
// add() and leave the removal to TearDown; what they attach by hand, such as a PHY or a tunnel
// table, they detach themselves before they return.
struct ethtool_msgs : net_test::netdev_env {
    // Devices keep the address of this table, so it is a member that lives until TearDown has
    // removed them. A test that needs other operations passes a table of its own to add().
    ethtool_ops ops = msgs_ops();
    // The devices of the test and their configurations (copies of the test's, which the
    // devices' operations refer to until they are gone): removed when the test ends, so that
    // no later test of the program meets them in a dump of the initial namespace.
    std::deque<testdev::config> cfgs;
    // Kept in the order of creation, so that TearDown can remove the newest device first.
    std::vector<net_device *> devs;
    void SetUp() override
    {
        // The base environment comes up first, as the steps after it build on it. The shared
        // driver state is reset last, and a test body then starts from the defaults of msgs_state.
        netdev_env::SetUp();
        ensure_ethnl();
        st = msgs_state();
    }
    // An empty operations table that outlives the test body. TearDown puts it in place of tables
    // that were locals of the test.
    ethtool_ops gone_ops = {};
    void TearDown() override
    {
        // The locals of the test body are already destroyed at this point. A device that was added
        // with a local table still points to it, so the pointer is replaced before the removal can
        // look at it.
        for (auto it = devs.rbegin(); it != devs.rend(); ++it) {
            // A table of the test body's own is gone with it (no test leaves contexts that the
            // removal would hand back through it).
            if ((*it)->ethtool_ops != &ops)
                (*it)->ethtool_ops = &gone_ops;
            net_test::remove_dev(*it);
        }
        // The pointers are stale once the devices are removed, and the base environment is taken
        // down after that.
        devs.clear();
        netdev_env::TearDown();
    }
    net_device *add(const char *name, const ethtool_ops *o, const testdev::config &cfg)
    {
        // The device refers to its configuration by address. A deque does not move its elements
        // when another is appended at the end, so the references of devices added earlier stay
        // valid; a vector could relocate them. The caller's cfg is just a template and may go out
        // of scope.
        testdev::config &c = cfgs.emplace_back(cfg);
        c.ethtool_ops = o;
        net_device *dev = net_test::add_dev(&init_net, c, name);
        // A failed creation is reported here but does not stop the test, and a null pointer is not
        // recorded, so TearDown meets real devices only.
        EXPECT_NE(dev, nullptr);
        if (dev)
            devs.push_back(dev);
        return dev;
    }
};

// String attributes carry their terminating zero byte. Going through c_str() cuts the text there;
// otherwise the comparison with a literal would fail on the extra byte.
std::string msg_of(const ack &a) { return first(a.tlvs, NLMSGERR_ATTR_MSG).c_str(); }
u64 as_u64(const std::string &p)
{
    // Accepts values shorter than 8 bytes, because a counter that fits in 32 bits may be sent as
    // 4. The zero start value supplies the missing high bytes on a little-endian machine: the
    // bytes 05 00 00 00 read as 5.
    u64 v = 0;
    std::memcpy(&v, p.data(), p.size() < 8 ? p.size() : 8);
    return v;
}
// The value word of a compact bit set.
u32 compact_value(const std::string &bitset) { return as_u32(first(parse(bitset), ETHTOOL_A_BITSET_VALUE)); }
// A bit set in list form naming these bits, without a mask (every other bit cleared).
std::string bit_list(u16 type, const std::vector<std::string> &names)
{
    // The names {"RS", "BASER"} give the no-mask flag followed by a list of two bit nests, each
    // with a name. An empty vector gives an empty list, which together with the flag asks for all
    // bits to be cleared; tests use that to request nothing.
    std::string bits;
    for (auto &n : names)
        bits += nest(ETHTOOL_A_BITSET_BITS_BIT, tlv_str(ETHTOOL_A_BITSET_BIT_NAME, n.c_str()));
    return nest(type, tlv_flag(ETHTOOL_A_BITSET_NOMASK) + nest(ETHTOOL_A_BITSET_BITS, bits));
}
int join_monitor()
{
    int mon = genl_socket();
    // A generic netlink family numbers its groups from 0, while the socket option wants the number
    // within the whole protocol. The family's offset turns the one into the other.
    int group = ETHNL_MCGRP_MONITOR + int(ethtool_genl_family.mcgrp_offset);
    EXPECT_EQ(__sys_setsockopt(mon, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, scratch(3, &group, 4), 4), 0);
    // The caller owns the socket and closes it with close_now. It receives what is sent after the
    // join, so a test joins before the request whose notification it waits for.
    return mon;
}
// The messages of a dump of cmd with these attributes, up to the end; the final result in *done.
std::vector<std::string> dump_all(ethsock &s, u8 cmd, const std::string &attrs, int *done)
{
    s.send(cmd, attrs, NLM_F_REQUEST | NLM_F_DUMP);
    std::vector<std::string> out;
    *done = 1;
    // The value 1 means that no end has been seen, as real results are 0 or negative. The loop
    // ends at the first result, at an empty read or after 64 reads, so a dump that does not finish
    // leaves 1 in *done and fails the caller's comparison instead of hanging.
    for (int rounds = 0; rounds < 64 && *done == 1; rounds++) {
        std::string d = recv_one(s.fd);
        if (d.empty())
            break;
        // One datagram can hold several messages, and the end marker may share it with the last of
        // the data. The messages are therefore sorted one by one: the end marker carries the
        // result right after its 16-byte header, an error carries it in the acknowledgement, and
        // anything else is data.
        for (auto &m : messages(d)) {
            if (header(m).nlmsg_type == NLMSG_DONE) {
                *done = int(as_u32(m.substr(16, 4)));
            } else if (header(m).nlmsg_type == NLMSG_ERROR) {
                *done = ack_of(m).error;
            } else {
                out.push_back(m);
            }
        }
    }
    return out;
}
std::string dev_of(const std::string &m, u16 hdr_attr)
{
    // The attribute type of the request header is the caller's to give, because it is defined
    // separately for each message. Three levels are unpacked: the message's attributes, the header
    // nest and the name inside it.
    return first(parse(first(genl_attrs(m), hdr_attr)), ETHTOOL_A_HEADER_DEV_NAME).c_str();
}

// ---- pause ------------------------------------------------------------------------------------

TEST_F(ethtool_msgs, pause_sources_unset_counters_and_boolean_sets)
{
    testdev::config cfg;
    add("etpa0", &ops, cfg);
    // After the command word the members are autonegotiation, receive and transmit, so the driver
    // reports autonegotiation on, receive off and transmit on.
    st.pause = {0, 1, 0, 1};
    st.pause_tx_frames = 7;
    cred_test::as_process1([&] {
        ethsock s;
        // The per-MAC sources need a MAC merge layer, and the statistics flag.
        ack a = ack_of(s.ask(ETHTOOL_MSG_PAUSE_GET, header_name("etpa0", ETHTOOL_FLAG_STATS) +
                                                        tlv_u32(ETHTOOL_A_PAUSE_STATS_SRC, 1)));
        EXPECT_EQ(a.error, -EOPNOTSUPP);
        EXPECT_EQ(msg_of(a), "ethtool_nl: Device does not support MAC merge layer");
        // Source 0 is refused as well. It is the presence of the attribute without the statistics
        // flag that counts, not its value.
        a = ack_of(s.ask(ETHTOOL_MSG_PAUSE_GET, header_name("etpa0") + tlv_u32(ETHTOOL_A_PAUSE_STATS_SRC, 0)));
        EXPECT_EQ(a.error, -EINVAL);
        EXPECT_EQ(msg_of(a), "ethtool_nl: ETHTOOL_FLAG_STATS must be set when requesting a source of stats");
        a = ack_of(s.ask(ETHTOOL_MSG_PAUSE_GET, header_name("etpa0", ETHTOOL_FLAG_STATS) +
                                                     tlv_u32(ETHTOOL_A_PAUSE_STATS_SRC, 3)));
        EXPECT_EQ(a.error, -ERANGE) << "the source is at most 2";

        // Source 0: the settings and only the counter the driver set.
        std::string m = s.ask(ETHTOOL_MSG_PAUSE_GET, header_name("etpa0", ETHTOOL_FLAG_STATS));
        EXPECT_EQ(genl_cmd(m), ETHTOOL_MSG_PAUSE_GET_REPLY);
        auto top = genl_attrs(m);
        EXPECT_EQ(first(top, ETHTOOL_A_PAUSE_AUTONEG), std::string(1, '\1'));
        EXPECT_EQ(first(top, ETHTOOL_A_PAUSE_RX), std::string(1, '\0'));
        EXPECT_EQ(first(top, ETHTOOL_A_PAUSE_TX), std::string(1, '\1'));
        EXPECT_EQ(as_u32(first(top, ETHTOOL_A_PAUSE_STATS_SRC)), 0u);
        auto stats = parse(first(top, ETHTOOL_A_PAUSE_STATS));
        // The driver wrote one counter, and the ones it left at the marker do not appear, not even
        // as zeros.
        EXPECT_EQ(stats.size(), 1u);
        EXPECT_EQ(as_u64(first(stats, ETHTOOL_A_PAUSE_STAT_TX_FRAMES)), 7u);
        // Without the flag: no statistics at all.
        EXPECT_EQ(genl_attrs(s.ask(ETHTOOL_MSG_PAUSE_GET, header_name("etpa0"))).count(ETHTOOL_A_PAUSE_STATS), 0u);

        // Receive pause 5 reads as on; setting it again changes nothing.
        EXPECT_EQ(ack_of(s.ask_ack(ETHTOOL_MSG_PAUSE_SET, header_name("etpa0") + tlv_u8(ETHTOOL_A_PAUSE_RX, 5))).error, 0);
        // The driver was called once, because receive pause went from 0 to 1. The 5 has become a
        // plain 1, and transmit, which the request does not mention, keeps the value read from the
        // driver beforehand.
        ASSERT_EQ(st.pause_sets.size(), 1u);
        EXPECT_EQ(st.pause_sets[0].rx_pause, 1u);
        EXPECT_EQ(st.pause_sets[0].tx_pause, 1u);
        EXPECT_EQ(ack_of(s.ask_ack(ETHTOOL_MSG_PAUSE_SET, header_name("etpa0") + tlv_u8(ETHTOOL_A_PAUSE_RX, 1))).error, 0);
        // d_set_pause stored receive pause as 1, so asking for 1 equals the current state. The
        // request succeeds without a second call to the driver.
        EXPECT_EQ(st.pause_sets.size(), 1u);
        // The set policy refuses the statistics source.
        EXPECT_EQ(ack_of(s.ask_ack(ETHTOOL_MSG_PAUSE_SET,
                                   header_name("etpa0") + tlv_u32(ETHTOOL_A_PAUSE_STATS_SRC, 0))).error, -EINVAL);

        // With a MAC merge layer the preemptible MAC's counters may be asked for.
        st.mm_result = 0;
        // With mm_result at 0 the support check passes, and the reply names the source that was
        // asked for.
        m = s.ask(ETHTOOL_MSG_PAUSE_GET, header_name("etpa0", ETHTOOL_FLAG_STATS) + tlv_u32(ETHTOOL_A_PAUSE_STATS_SRC, 2));
        EXPECT_EQ(as_u32(first(genl_attrs(m), ETHTOOL_A_PAUSE_STATS_SRC)), 2u);
    });
}

TEST_F(ethtool_msgs, eee_repeats_send_no_notification)
{
    testdev::config cfg;
    add("etee0", &ops, cfg);
    // The state the driver reports before any request. The first set below repeats it exactly, and
    // that is what makes it a set without a change.
    st.eee.eee_enabled = true;
    st.eee.tx_lpi_timer = 50;
    // Mode 5 is both supported and advertised, so the compact bit set in the notification has the
    // value 1 << 5, which is 32.
    set_bit(st.eee.supported, 5);
    set_bit(st.eee.advertised, 5);
    cred_test::as_process1([&] {
        ethsock s;
        int mon = join_monitor();
        EXPECT_EQ(ack_of(s.ask_ack(ETHTOOL_MSG_EEE_SET, header_name("etee0") + tlv_u8(ETHTOOL_A_EEE_ENABLED, 1) +
                                                            tlv_u32(ETHTOOL_A_EEE_TX_LPI_TIMER, 50))).error, 0);
        // Enabled and a timer of 50 are what d_get_eee already answers. The request is
        // acknowledged, but the driver is not called and the monitor socket stays silent.
        EXPECT_EQ(st.eee_sets, 0);
        EXPECT_TRUE(recv_one(mon).empty());
        EXPECT_EQ(ack_of(s.ask_ack(ETHTOOL_MSG_EEE_SET, header_name("etee0") + tlv_u32(ETHTOOL_A_EEE_TX_LPI_TIMER, 60))).error,
                  0);
        // Moving the timer from 50 to 60 is a real change. It reaches the driver once and then
        // produces the notification, which carries the state as read back after the set.
        EXPECT_EQ(st.eee_sets, 1);
        std::string n = recv_one(mon);
        ASSERT_FALSE(n.empty());
        EXPECT_EQ(genl_cmd(n), ETHTOOL_MSG_EEE_NTF);
        auto a = genl_attrs(n);
        EXPECT_EQ(as_u32(first(a, ETHTOOL_A_EEE_TX_LPI_TIMER)), 60u);
        EXPECT_EQ(compact_value(first(a, ETHTOOL_A_EEE_MODES_OURS)), 1u << 5) << "notifications are compact";
        close_now(mon);
    });
}

// ---- time stamping ------------------------------------------------------------------------------

int phy_ts_info(mii_timestamper *, kernel_ethtool_ts_info *info)
{
    // Clock 7 differs from the 3 that the tests give the device itself, so a reply shows which of
    // the two stampers filled it in.
    info->phc_index = 7;
    info->so_timestamping = 0x1;
    return 0;
}
mii_timestamper phy_stamper = {nullptr, phy_ts_info};

TEST_F(ethtool_msgs, tsinfo_reports_clock_provider_counters_and_refuses_bad_providers)
{
    testdev::config cfg;
    add("etts0", &ops, cfg);
    st.ts.phc_index = 3;
    // Leaves bits 3 and 4 clear, so that the test can see them being added: 0x45 | 0x18 is 0x5d.
    st.ts.so_timestamping = 0x45;
    st.ts.tx_types = 0x3;
    st.ts.rx_filters = 0x1;
    st.ts_stats.pkts = 5;
    // This is 2 to the power of 32, the smallest count that does not fit in 32 bits. It forces the
    // 8-byte form of the attribute, while the count of 5 takes the 4-byte form.
    st.ts_stats.lost = 0x100000000ull;
    cred_test::as_process1([&] {
        ethsock s;
        std::string m = s.ask(ETHTOOL_MSG_TSINFO_GET,
                              header_name("etts0", ETHTOOL_FLAG_STATS | ETHTOOL_FLAG_COMPACT_BITSETS));
        ASSERT_EQ(genl_cmd(m), ETHTOOL_MSG_TSINFO_GET_REPLY) << ack_of(m).error;
        auto a = genl_attrs(m);
        // The software receive and software clock bits are always added.
        EXPECT_EQ(compact_value(first(a, ETHTOOL_A_TSINFO_TIMESTAMPING)), 0x45u | 0x18u);
        EXPECT_EQ(compact_value(first(a, ETHTOOL_A_TSINFO_TX_TYPES)), 0x3u);
        EXPECT_EQ(compact_value(first(a, ETHTOOL_A_TSINFO_RX_FILTERS)), 0x1u);
        EXPECT_EQ(as_u32(first(a, ETHTOOL_A_TSINFO_PHC_INDEX)), 3u);
        auto prov = parse(first(a, ETHTOOL_A_TSINFO_HWTSTAMP_PROVIDER));
        EXPECT_EQ(as_u32(first(prov, ETHTOOL_A_TS_HWTSTAMP_PROVIDER_INDEX)), 3u);
        EXPECT_EQ(as_u32(first(prov, ETHTOOL_A_TS_HWTSTAMP_PROVIDER_QUALIFIER)), 0u);
        // Source 1 stands for the device's own clock. There is no PHY index with it, as that is
        // reported for a stamping PHY.
        EXPECT_EQ(as_u32(first(a, ETHTOOL_A_TSINFO_HWTSTAMP_SOURCE)), 1u);
        EXPECT_EQ(a.count(ETHTOOL_A_TSINFO_HWTSTAMP_PHYINDEX), 0u);
        auto stats = parse(first(a, ETHTOOL_A_TSINFO_STATS));
        EXPECT_EQ(first(stats, ETHTOOL_A_TS_STAT_TX_PKTS).size(), 4u) << "a value that fits is a u32";
        EXPECT_EQ(as_u32(first(stats, ETHTOOL_A_TS_STAT_TX_PKTS)), 5u);
        EXPECT_EQ(first(stats, ETHTOOL_A_TS_STAT_TX_LOST).size(), 8u);
        EXPECT_EQ(as_u64(first(stats, ETHTOOL_A_TS_STAT_TX_LOST)), 0x100000000ull);
        // The two counters left at the marker are absent from the nest.
        EXPECT_EQ(stats.count(ETHTOOL_A_TS_STAT_TX_ERR), 0u);
        EXPECT_EQ(stats.count(ETHTOOL_A_TS_STAT_TX_ONESTEP_PKTS_UNCONFIRMED), 0u);

        // A provider: both members required, no statistics with it, and found by its clock.
        ack e = ack_of(s.ask(ETHTOOL_MSG_TSINFO_GET,
                             header_name("etts0") +
                                 nest(ETHTOOL_A_TSINFO_HWTSTAMP_PROVIDER, tlv_u32(ETHTOOL_A_TS_HWTSTAMP_PROVIDER_INDEX, 3))));
        EXPECT_EQ(e.error, -EINVAL);
        // The error names the member that is missing, and the nest in which it was expected comes
        // along as well.
        EXPECT_EQ(as_u32(first(e.tlvs, NLMSGERR_ATTR_MISS_TYPE)), u32(ETHTOOL_A_TS_HWTSTAMP_PROVIDER_QUALIFIER));
        EXPECT_TRUE(e.tlvs.count(NLMSGERR_ATTR_MISS_NEST));
        std::string provider = nest(ETHTOOL_A_TSINFO_HWTSTAMP_PROVIDER,
                                    tlv_u32(ETHTOOL_A_TS_HWTSTAMP_PROVIDER_INDEX, 3) +
                                        tlv_u32(ETHTOOL_A_TS_HWTSTAMP_PROVIDER_QUALIFIER, 0));
        e = ack_of(s.ask(ETHTOOL_MSG_TSINFO_GET, header_name("etts0", ETHTOOL_FLAG_STATS) + provider));
        EXPECT_EQ(e.error, -EOPNOTSUPP);
        EXPECT_EQ(msg_of(e), "can't query statistics for a provider");
        m = s.ask(ETHTOOL_MSG_TSINFO_GET, header_name("etts0") + provider);
        // The index 3 is the clock that d_ts_info reports, so the provider resolves to the device
        // itself.
        EXPECT_EQ(as_u32(first(genl_attrs(m), ETHTOOL_A_TSINFO_HWTSTAMP_SOURCE)), 1u);
        std::string other = nest(ETHTOOL_A_TSINFO_HWTSTAMP_PROVIDER,
                                 tlv_u32(ETHTOOL_A_TS_HWTSTAMP_PROVIDER_INDEX, 9) +
                                     tlv_u32(ETHTOOL_A_TS_HWTSTAMP_PROVIDER_QUALIFIER, 0));
        // No stamper of the device has clock 9, so the lookup ends without a match.
        EXPECT_EQ(ack_of(s.ask(ETHTOOL_MSG_TSINFO_GET, header_name("etts0") + other)).error, -ENODEV);
    });
}

TEST_F(ethtool_msgs, tsinfo_dump_lists_the_device_and_its_stamping_phy)
{
    testdev::config cfg, cfg2;
    net_device *dev = add("etts1", &ops, cfg);
    // This table dies with the test body while etts2 lives on until TearDown, which is the case
    // gone_ops is there for.
    ethtool_ops no_ts = {};
    add("etts2", &no_ts, cfg2);
    st.ts.phc_index = 3;
    // The PHY is a local object that the device points to, so the pointer has to be cleared before
    // the test returns. It gets a stamper and index 4 so that the dump has a second source to
    // report for the same device.
    phy_device phy = {};
    phy.mii_ts = &phy_stamper;
    phy.phyindex = 4;
    dev->phydev = &phy;
    cred_test::as_process1([&] {
        ethsock s;
        int done = 0;
        auto msgs = dump_all(s, ETHTOOL_MSG_TSINFO_GET, "", &done);
        EXPECT_EQ(done, 0);
        // The dump walks the whole namespace and may meet devices that are not part of this test.
        // The messages are filtered by name instead of being counted as they come.
        std::vector<std::string> mine;
        for (auto &m : msgs) {
            std::string name = dev_of(m, ETHTOOL_A_TSINFO_HEADER);
            EXPECT_NE(name, "etts2") << "a driver without time-stamping information is skipped";
            if (name == "etts1")
                mine.push_back(m);
        }
        // Two messages for one device: first its own clock 3 with source 1, then the PHY's clock 7
        // with source 2 and the PHY index. The order is part of what is checked.
        ASSERT_EQ(mine.size(), 2u);
        auto a0 = genl_attrs(mine[0]);
        EXPECT_EQ(as_u32(first(a0, ETHTOOL_A_TSINFO_HWTSTAMP_SOURCE)), 1u);
        EXPECT_EQ(as_u32(first(a0, ETHTOOL_A_TSINFO_PHC_INDEX)), 3u);
        auto a1 = genl_attrs(mine[1]);
        EXPECT_EQ(as_u32(first(a1, ETHTOOL_A_TSINFO_HWTSTAMP_SOURCE)), 2u);
        EXPECT_EQ(as_u32(first(a1, ETHTOOL_A_TSINFO_HWTSTAMP_PHYINDEX)), 4u);
        EXPECT_EQ(as_u32(first(a1, ETHTOOL_A_TSINFO_PHC_INDEX)), 7u);

        // Naming a device keeps the dump to it; statistics are refused at the start.
        msgs = dump_all(s, ETHTOOL_MSG_TSINFO_GET, header_name("etts1"), &done);
        EXPECT_EQ(done, 0);
        // The same two messages as before: the device and its PHY both belong to the named device.
        EXPECT_EQ(msgs.size(), 2u);
        msgs = dump_all(s, ETHTOOL_MSG_TSINFO_GET, header_name("etts1", ETHTOOL_FLAG_STATS), &done);
        // The refusal arrives as the result of the dump and not as a message, so the list is
        // empty.
        EXPECT_EQ(done, -EOPNOTSUPP);
        EXPECT_TRUE(msgs.empty());
    });
    // Detached before the local PHY goes out of scope and before TearDown removes the device.
    dev->phydev = nullptr;
}

// ---- cable tests ----------------------------------------------------------------------------------

struct cable_state {
    // Parameters of each TDR start in order, as the core passed them on after its checks and after
    // filling in the defaults.
    std::vector<phy_tdr_config> tdr;
    int cable = 0;
    // What both start callbacks return; 0 lets the test begin.
    int result = 0;
} cable;
int phy_start_cable(phy_device *, netlink_extack *)
{
    cable.cable++;
    return cable.result;
}
int phy_start_tdr(phy_device *, netlink_extack *, const phy_tdr_config *c)
{
    // Copies the configuration, because the pointer is only known to be good during the call.
    cable.tdr.push_back(*c);
    return cable.result;
}
// The entries are positional: the fourth and fifth are the cable test and the TDR start, and the
// remaining ones stay null.
ethtool_phy_ops cable_phy_ops = {nullptr, nullptr, nullptr, phy_start_cable, phy_start_tdr, nullptr, nullptr, nullptr};

void set_phy_ops(const ethtool_phy_ops *o)
{
    // The table registered here is shared by the whole program, and it is exchanged under the rtnl
    // lock. Tests pass null at their end, because others begin by checking that requests fail
    // without it.
    rtnl_lock();
    ethtool_set_ethtool_phy_ops(o);
    rtnl_unlock();
}

TEST_F(ethtool_msgs, tdr_parameters_are_checked_in_order_with_their_texts)
{
    testdev::config cfg;
    net_device *dev = add("etct0", &ops, cfg);
    // A minimal PHY with links in both directions: the device finds it through phydev, and it
    // finds the device through attached_dev, which the notifications need for the device's name.
    phy_device phy = {};
    phy.attached_dev = dev;
    dev->phydev = &phy;
    // This state is separate from st and SetUp does not reset it, so the test does so itself.
    cable = cable_state();
    cred_test::as_process1([&] {
        ethsock s;
        // Without the PHY library nothing can be tested.
        EXPECT_EQ(ack_of(s.ask(ETHTOOL_MSG_CABLE_TEST_ACT, header_name("etct0"))).error, -EOPNOTSUPP);
        set_phy_ops(&cable_phy_ops);
        // The value ~0u, or a negative pair, leaves the attribute out of the nest. That lets a row
        // test one parameter while the others take their defaults.
        auto cfg_of = [](u32 first_cm, u32 last_cm, u32 step, int pair) {
            std::string in;
            if (first_cm != ~0u)
                in += tlv_u32(ETHTOOL_A_CABLE_TEST_TDR_CFG_FIRST, first_cm);
            if (last_cm != ~0u)
                in += tlv_u32(ETHTOOL_A_CABLE_TEST_TDR_CFG_LAST, last_cm);
            if (step != ~0u)
                in += tlv_u32(ETHTOOL_A_CABLE_TEST_TDR_CFG_STEP, step);
            if (pair >= 0)
                in += tlv_u8(ETHTOOL_A_CABLE_TEST_TDR_CFG_PAIR, u8(pair));
            return nest(ETHTOOL_A_CABLE_TEST_TDR_CFG, in);
        };
        // Rows with one wrong value show the limits: 200 lies after 100, a step of 1001 exceeds
        // the span from 0 to 1000, pairs end at 3 and distances at 15000. The last row is wrong in
        // all four values and still gets the pair's text, so it pins down which check comes first.
        // names_attr tells whether the error also points at an attribute, which it does not for a
        // wrong combination of first and last.
        struct {
            std::string cfg;
            const char *msg;
            bool names_attr;
        } bad[] = {
            {cfg_of(200, 100, ~0u, -1), "invalid first/last parameter", false},
            {cfg_of(~0u, ~0u, 0, -1), "invalid step parameter", true},
            {cfg_of(0, 1000, 1001, -1), "step parameter too big", true},
            {cfg_of(~0u, ~0u, ~0u, 4), "invalid pair parameter", true},
            {cfg_of(15001, ~0u, ~0u, -1), "invalid first parameter", true},
            {cfg_of(~0u, 15001, ~0u, -1), "invalid last parameter", true},
            {cfg_of(15001, 15001, 0, 4), "invalid pair parameter", true},
        };
        for (auto &c : bad) {
            ack a = ack_of(s.ask(ETHTOOL_MSG_CABLE_TEST_TDR_ACT, header_name("etct0") + c.cfg));
            EXPECT_EQ(a.error, -EINVAL) << c.msg;
            EXPECT_EQ(msg_of(a), c.msg);
            EXPECT_EQ(a.tlvs.count(NLMSGERR_ATTR_OFFS), c.names_attr ? 1u : 0u) << c.msg;
        }
        // None of the refused requests reached the PHY.
        EXPECT_TRUE(cable.tdr.empty());

        // Joined after the refused requests and before the accepted one, so that the first message
        // read is the start notification.
        int mon = join_monitor();
        // Pair 255 reads as -1, all pairs; the defaults fill the rest.
        EXPECT_EQ(ack_of(s.ask_ack(ETHTOOL_MSG_CABLE_TEST_TDR_ACT, header_name("etct0") + cfg_of(~0u, ~0u, ~0u, 255))).error,
                  0);
        ASSERT_EQ(cable.tdr.size(), 1u);
        // The pair is sent as an unsigned byte and read as a signed one, so 255 arrives as -1. The
        // other three values are the defaults, as the request left them out.
        EXPECT_EQ(cable.tdr[0].pair, -1);
        EXPECT_EQ(cable.tdr[0].first, 100u);
        EXPECT_EQ(cable.tdr[0].last, 15000u);
        EXPECT_EQ(cable.tdr[0].step, 100u);
        std::string n = recv_one(mon);
        ASSERT_FALSE(n.empty());
        EXPECT_EQ(genl_cmd(n), ETHTOOL_MSG_CABLE_TEST_TDR_NTF);
        // Status 1 announces that the test has started. The results come later in a message of the
        // same kind with status 2.
        EXPECT_EQ(first(genl_attrs(n), ETHTOOL_A_CABLE_TEST_NTF_STATUS), std::string(1, '\1'));

        // A cable test, then the PHY library's results.
        EXPECT_EQ(ack_of(s.ask_ack(ETHTOOL_MSG_CABLE_TEST_ACT, header_name("etct0"))).error, 0);
        EXPECT_EQ(cable.cable, 1);
        n = recv_one(mon);
        EXPECT_EQ(genl_cmd(n), ETHTOOL_MSG_CABLE_TEST_NTF);
        // Reports results in the way a PHY driver would, with the rtnl lock held: allocate the
        // message, add the results, then finish, which completes and sends it. The results go into
        // the message that the allocation attached to this PHY, so the order is fixed.
        rtnl_lock();
        ASSERT_EQ(ethnl_cable_test_alloc(&phy, ETHTOOL_MSG_CABLE_TEST_NTF), 0);
        // The arguments are the pair, the result code and the source, and the reply is compared
        // with them below. The fault length is given in centimetres with source 2, which is not
        // left out as source 0 is.
        EXPECT_EQ(ethnl_cable_test_result_with_src(&phy, 1, 3, 0), 0);
        EXPECT_EQ(ethnl_cable_test_fault_length_with_src(&phy, 1, 250, 2), 0);
        ethnl_cable_test_finished(&phy);
        rtnl_unlock();
        n = recv_one(mon);
        ASSERT_FALSE(n.empty());
        auto a = genl_attrs(n);
        EXPECT_EQ(dev_of(n, ETHTOOL_A_CABLE_TEST_NTF_HEADER), "etct0");
        EXPECT_EQ(first(a, ETHTOOL_A_CABLE_TEST_NTF_STATUS), std::string(1, '\2'));
        auto results = parse(first(a, ETHTOOL_A_CABLE_TEST_NTF_NEST));
        auto r = parse(first(results, ETHTOOL_A_CABLE_NEST_RESULT));
        EXPECT_EQ(first(r, ETHTOOL_A_CABLE_RESULT_PAIR), std::string(1, '\1'));
        EXPECT_EQ(first(r, ETHTOOL_A_CABLE_RESULT_CODE), std::string(1, '\3'));
        EXPECT_EQ(r.count(ETHTOOL_A_CABLE_RESULT_SRC), 0u) << "source 0 is left out";
        auto f = parse(first(results, ETHTOOL_A_CABLE_NEST_FAULT_LENGTH));
        EXPECT_EQ(as_u32(first(f, ETHTOOL_A_CABLE_FAULT_LENGTH_CM)), 250u);
        EXPECT_EQ(as_u32(first(f, ETHTOOL_A_CABLE_FAULT_LENGTH_SRC)), 2u);
        close_now(mon);
        // The table is taken back before the test ends, as it would otherwise remain registered
        // for the tests that follow.
        set_phy_ops(nullptr);
    });
    dev->phydev = nullptr;
}

// ---- tunnels ----------------------------------------------------------------------------------------

TEST_F(ethtool_msgs, tunnel_info_has_the_static_vxlan_port_and_dumps_skip_devices_without_tables)
{
    testdev::config cfg, cfg2;
    net_device *dev = add("ettu0", &ops, cfg);
    add("ettu1", &ops, cfg2);
    // The flag alone is set and no table is described, so the single table in the reply comes
    // entirely from the flag. The object is a local and has to be detached at the end.
    udp_tunnel_nic_info info = {};
    info.flags = UDP_TUNNEL_NIC_INFO_STATIC_IANA_VXLAN;
    dev->udp_tunnel_nic_info = &info;
    cred_test::as_process1([&] {
        ethsock s;
        std::string m = s.ask(ETHTOOL_MSG_TUNNEL_INFO_GET, header_name("ettu0"));
        ASSERT_EQ(genl_cmd(m), ETHTOOL_MSG_TUNNEL_INFO_GET_REPLY) << ack_of(m).error;
        auto ports = parse(first(genl_attrs(m), ETHTOOL_A_TUNNEL_INFO_UDP_PORTS));
        ASSERT_EQ(ports.count(ETHTOOL_A_TUNNEL_UDP_TABLE), 1u);
        auto table = parse(first(ports, ETHTOOL_A_TUNNEL_UDP_TABLE));
        // The fixed port is presented as a table of one entry, so that a reader finds it where
        // offloaded ports are listed.
        EXPECT_EQ(as_u32(first(table, ETHTOOL_A_TUNNEL_UDP_TABLE_SIZE)), 1u);
        auto entry = parse(first(table, ETHTOOL_A_TUNNEL_UDP_TABLE_ENTRY));
        std::string port = first(entry, ETHTOOL_A_TUNNEL_UDP_ENTRY_PORT);
        ASSERT_EQ(port.size(), 2u);
        // The high byte comes first: 0x12 and 0xb5 make 18 * 256 + 181, which is 4789.
        EXPECT_EQ(u8(port[0]) * 256 + u8(port[1]), 4789) << "network byte order";
        EXPECT_EQ(as_u32(first(entry, ETHTOOL_A_TUNNEL_UDP_ENTRY_TYPE)), 0u);
        ack a = ack_of(s.ask(ETHTOOL_MSG_TUNNEL_INFO_GET, header_name("ettu1")));
        EXPECT_EQ(a.error, -EOPNOTSUPP);
        // A direct request for a device without tunnel information is an error with a text,
        // whereas the dump passes over the same device silently.
        EXPECT_EQ(msg_of(a), "device does not report tunnel offload info");
        int done = 0;
        std::vector<std::string> names;
        for (auto &d : dump_all(s, ETHTOOL_MSG_TUNNEL_INFO_GET, "", &done))
            names.push_back(dev_of(d, ETHTOOL_A_TUNNEL_INFO_HEADER));
        EXPECT_EQ(done, 0);
        // The comparison is with the exact list, so a device with tunnel tables left behind by
        // another test would break it. TearDown removes the devices for that reason.
        EXPECT_EQ(names, std::vector<std::string>{"ettu0"});
    });
    dev->udp_tunnel_nic_info = nullptr;
}

// ---- FEC ------------------------------------------------------------------------------------------------

void fec_stat_unset(ethtool_fec_stat *s)
{
    // Zero is a valid count, so clearing the structure is not enough: the total and all lanes must
    // hold the marker before a test sets the few it wants reported.
    s->total = ETHTOOL_STAT_NOT_SET;
    for (u64 &l : s->lanes)
        l = ETHTOOL_STAT_NOT_SET;
}
std::vector<u64> u64s(const std::string &p)
{
    // Reads an array of 64-bit counters out of an attribute. Bytes beyond the last full group of 8
    // are dropped, and an empty attribute gives an empty vector.
    std::vector<u64> v(p.size() / 8);
    std::memcpy(v.data(), p.data(), v.size() * 8);
    return v;
}

TEST_F(ethtool_msgs, fec_lane_sums_histogram_and_mode_sets)
{
    testdev::config cfg;
    add("etfe0", &ops, cfg);
    // The active mode is RS, while the configured ones are automatic and BASER. The reply splits
    // them: BASER goes into the mode bit set, automatic becomes its own flag, and RS is reported
    // as the active mode.
    st.fec = {0, ETHTOOL_FEC_RS, ETHTOOL_FEC_AUTO | ETHTOOL_FEC_BASER, 0};
    fec_stat_unset(&st.fec_stats.corrected_blocks);
    fec_stat_unset(&st.fec_stats.uncorrectable_blocks);
    fec_stat_unset(&st.fec_stats.corrected_bits);
    st.fec_stats.corrected_blocks.total = 100; // the lanes win
    st.fec_stats.corrected_blocks.lanes[0] = 1;
    st.fec_stats.corrected_blocks.lanes[1] = 2;
    st.fec_stats.corrected_blocks.lanes[2] = 3;
    // Here the total stands without lanes, so the attribute holds the single value 9. For the
    // corrected blocks it holds the lanes' sum and then the lanes: 1 + 2 + 3 gives 6, 1, 2, 3.
    st.fec_stats.uncorrectable_blocks.total = 9;
    // A pair of zeros is a real range when it comes first, the bin for zero errors, and marks the
    // end in any later place. The table therefore has two bins, followed by the terminator.
    static const ethtool_fec_hist_range ranges[] = {{0, 0}, {1, 3}, {0, 0}};
    st.fec_ranges = ranges;
    // All bits set is the marker for an unset value, so filling with 0xff marks the sums and the
    // lanes of the three bins in one step. The next lines then set what the bins report: a bare
    // sum of 10 in the first, and the lanes 4 and 5 without a sum in the second.
    std::memset(st.fec_bins, 0xff, sizeof(st.fec_bins));
    st.fec_bins[0].sum = 10;
    st.fec_bins[1].per_lane[0] = 4;
    st.fec_bins[1].per_lane[1] = 5;
    cred_test::as_process1([&] {
        ethsock s;
        std::string m = s.ask(ETHTOOL_MSG_FEC_GET, header_name("etfe0", ETHTOOL_FLAG_STATS | ETHTOOL_FLAG_COMPACT_BITSETS));
        ASSERT_EQ(genl_cmd(m), ETHTOOL_MSG_FEC_GET_REPLY) << ack_of(m).error;
        auto a = genl_attrs(m);
        // The modes are link mode bits, and BASER is bit 51. It lies in the second 32-bit word of
        // the value as bit 19, which is why the test takes the four bytes from position 4.
        std::string modes = first(parse(first(a, ETHTOOL_A_FEC_MODES)), ETHTOOL_A_BITSET_VALUE);
        ASSERT_GE(modes.size(), 8u);
        EXPECT_EQ(as_u32(modes.substr(4, 4)), 1u << (51 - 32)) << "BASER";
        EXPECT_EQ(first(a, ETHTOOL_A_FEC_AUTO), std::string(1, '\1'));
        EXPECT_EQ(as_u32(first(a, ETHTOOL_A_FEC_ACTIVE)), 50u) << "RS";
        auto stats = parse(first(a, ETHTOOL_A_FEC_STATS));
        EXPECT_EQ(u64s(first(stats, ETHTOOL_A_FEC_STAT_CORRECTED)), (std::vector<u64>{6, 1, 2, 3}));
        EXPECT_EQ(u64s(first(stats, ETHTOOL_A_FEC_STAT_UNCORR)), (std::vector<u64>{9}));
        // A counter with neither total nor lanes is still present, as an empty attribute, unlike
        // the unset counters of other messages, which are left out.
        EXPECT_TRUE(stats.count(ETHTOOL_A_FEC_STAT_CORR_BITS));
        EXPECT_TRUE(first(stats, ETHTOOL_A_FEC_STAT_CORR_BITS).empty());
        std::vector<std::string> bins;
        // A repeated attribute is kept as several entries under the same key, and the range
        // between the two bounds yields them in the order of the message. Taking the first one
        // would show a single bin.
        for (auto it = stats.lower_bound(ETHTOOL_A_FEC_STAT_HIST); it != stats.upper_bound(ETHTOOL_A_FEC_STAT_HIST); ++it)
            bins.push_back(it->second);
        ASSERT_EQ(bins.size(), 2u) << "the second pair of zeros ends the table";
        auto b0 = parse(bins[0]);
        EXPECT_EQ(as_u32(first(b0, ETHTOOL_A_FEC_HIST_BIN_VAL)), 10u);
        EXPECT_EQ(b0.count(ETHTOOL_A_FEC_HIST_BIN_VAL_PER_LANE), 0u);
        auto b1 = parse(bins[1]);
        EXPECT_EQ(as_u32(first(b1, ETHTOOL_A_FEC_HIST_BIN_LOW)), 1u);
        EXPECT_EQ(as_u32(first(b1, ETHTOOL_A_FEC_HIST_BIN_HIGH)), 3u);
        EXPECT_EQ(as_u32(first(b1, ETHTOOL_A_FEC_HIST_BIN_VAL)), 9u) << "the lanes' sum";
        EXPECT_EQ(u64s(first(b1, ETHTOOL_A_FEC_HIST_BIN_VAL_PER_LANE)), (std::vector<u64>{4, 5}));

        // Sets: RS and BASER with automatic off; a link mode that is no FEC mode; nothing.
        EXPECT_EQ(ack_of(s.ask_ack(ETHTOOL_MSG_FEC_SET, header_name("etfe0") +
                                                          bit_list(ETHTOOL_A_FEC_MODES, {"RS", "BASER"}) +
                                                          tlv_u8(ETHTOOL_A_FEC_AUTO, 0))).error, 0);
        // The names are turned back into the driver's own bits: RS is 0x8 and BASER 0x10, together
        // 0x18.
        EXPECT_EQ(st.fec_sets, std::vector<u32>{0x18});
        // The second name is a valid link mode, so the bit set itself parses; the refusal comes
        // from the step that maps modes to FEC bits.
        ack e = ack_of(s.ask_ack(ETHTOOL_MSG_FEC_SET, header_name("etfe0") +
                                                      bit_list(ETHTOOL_A_FEC_MODES, {"RS", "10baseT/Half"})));
        EXPECT_EQ(e.error, -EINVAL);
        EXPECT_EQ(msg_of(e), "invalid FEC modes requested");
        // An empty list clears the modes and automatic is switched off too, which leaves nothing
        // to hand to the driver.
        e = ack_of(s.ask_ack(ETHTOOL_MSG_FEC_SET,
                             header_name("etfe0") + bit_list(ETHTOOL_A_FEC_MODES, {}) + tlv_u8(ETHTOOL_A_FEC_AUTO, 0)));
        EXPECT_EQ(e.error, -EINVAL);
        EXPECT_EQ(msg_of(e), "no FEC modes set");
        EXPECT_EQ(st.fec_sets.size(), 1u);
    });
}

// ---- module EEPROM ---------------------------------------------------------------------------------

std::string eeprom_req(u32 offset, u32 length, u8 page, u8 addr, int bank = -1)
{
    // The first four attributes are required by the request and always present here. The bank is
    // optional, and a negative value leaves it out.
    std::string s = tlv_u32(ETHTOOL_A_MODULE_EEPROM_OFFSET, offset) + tlv_u32(ETHTOOL_A_MODULE_EEPROM_LENGTH, length) +
                    tlv_u8(ETHTOOL_A_MODULE_EEPROM_PAGE, page) + tlv_u8(ETHTOOL_A_MODULE_EEPROM_I2C_ADDRESS, addr);
    if (bank >= 0)
        s += tlv_u8(ETHTOOL_A_MODULE_EEPROM_BANK, u8(bank));
    return s;
}

TEST_F(ethtool_msgs, eeprom_windows_follow_the_page_rules)
{
    testdev::config cfg;
    add("etem0", &ops, cfg);
    // Four pages of 256 bytes, the size that d_eeprom_page calculates with. Neighbouring bytes
    // differ, starting with 1, 8 and 15, so data shifted by a byte does not pass the comparison.
    st.module.resize(256 * 4);
    for (size_t i = 0; i < st.module.size(); i++)
        st.module[i] = u8(i * 7 + 1);
    cred_test::as_process1([&] {
        ethsock s;
        // A page has two halves of 128 bytes. 120 + 16 is 136 and crosses the middle, 200 + 60 is
        // 260 and 250 + 8 is 258, both past 256, and offset 100 of page 1 lies in the lower half,
        // which exists for page 0 only. The rows with -ERANGE break the limits of a single
        // attribute, and no text is compared for them.
        struct {
            u32 offset, length;
            u8 page, addr;
            int error;
            const char *msg;
        } cases[] = {
            {120, 16, 0, 0x50, -EINVAL, "reading cross half page boundary is illegal"},
            {200, 60, 0, 0x50, -EINVAL, "reading cross page boundary is illegal"},
            {100, 8, 1, 0x50, -EINVAL, "reading from lower half page is allowed for page 0 only"},
            {250, 8, 1, 0x50, -EINVAL, "reading cross page boundary is illegal"},
            {0, 129, 0, 0x50, -ERANGE, nullptr},  // the length is 1 to 128
            {256, 1, 0, 0x50, -ERANGE, nullptr},  // the offset at most 255
            {0, 1, 0, 0x80, -ERANGE, nullptr},    // I2C addresses are 7 bits
            {0, 0, 0, 0x50, -ERANGE, nullptr},
        };
        for (auto &c : cases) {
            ack a = ack_of(s.ask(ETHTOOL_MSG_MODULE_EEPROM_GET,
                                 header_name("etem0") + eeprom_req(c.offset, c.length, c.page, c.addr)));
            EXPECT_EQ(a.error, c.error) << c.offset << " " << c.length << " page " << int(c.page);
            if (c.msg)
                EXPECT_EQ(msg_of(a), c.msg);
        }
        EXPECT_TRUE(st.eeprom_log.empty());
        // A missing page is named.
        ack a = ack_of(s.ask(ETHTOOL_MSG_MODULE_EEPROM_GET,
                             header_name("etem0") + tlv_u32(ETHTOOL_A_MODULE_EEPROM_OFFSET, 0) +
                                 tlv_u32(ETHTOOL_A_MODULE_EEPROM_LENGTH, 1) +
                                 tlv_u8(ETHTOOL_A_MODULE_EEPROM_I2C_ADDRESS, 0x50)));
        EXPECT_EQ(a.error, -EINVAL);
        EXPECT_EQ(as_u32(first(a.tlvs, NLMSGERR_ATTR_MISS_TYPE)), u32(ETHTOOL_A_MODULE_EEPROM_PAGE));

        // 200 + 56 is exactly 256, so this window touches the end of the page without crossing it
        // and is the longest allowed from that offset.
        std::string m = s.ask(ETHTOOL_MSG_MODULE_EEPROM_GET, header_name("etem0") + eeprom_req(200, 56, 1, 0x50, 2));
        ASSERT_EQ(genl_cmd(m), ETHTOOL_MSG_MODULE_EEPROM_GET_REPLY) << ack_of(m).error;
        std::string data = first(genl_attrs(m), ETHTOOL_A_MODULE_EEPROM_DATA);
        ASSERT_EQ(data.size(), 56u);
        for (size_t i = 0; i < 56; i++)
            EXPECT_EQ(u8(data[i]), st.module[256 + 200 + i]) << i;
        // The log shows the request as the driver received it, with the page and bank kept apart;
        // 80 is the address 0x50.
        EXPECT_EQ(st.eeprom_log, std::vector<std::string>{"page 1 200 56 bank 2 i2c 80"});
    });
}

TEST_F(ethtool_msgs, eeprom_without_pages_reads_the_linear_memory_with_the_diagnostics_after_256)
{
    // Has the two linear callbacks and no by-page one, which makes the core fall back to them. The
    // table is a local of the test, and TearDown replaces the device's pointer to it.
    ethtool_ops legacy = {};
    legacy.get_module_info = d_modinfo;
    legacy.get_module_eeprom = d_module_eeprom;
    testdev::config cfg;
    net_device *dev = add("etem1", &legacy, cfg);
    st.module.resize(512);
    for (size_t i = 0; i < st.module.size(); i++)
        st.module[i] = u8(i ^ 0x5a);
    // This module type has a second memory of 256 bytes at address 0x51, and the 512 bytes hold
    // both one after the other.
    st.module_type = ETH_MODULE_SFF_8472;
    cred_test::as_process1([&] {
        ethsock s;
        std::string m = s.ask(ETHTOOL_MSG_MODULE_EEPROM_GET, header_name("etem1") + eeprom_req(0, 8, 0, 0x51));
        ASSERT_EQ(genl_cmd(m), ETHTOOL_MSG_MODULE_EEPROM_GET_REPLY) << ack_of(m).error;
        // Offset 0 at address 0x51 became offset 256 of the linear memory, behind the 256 bytes
        // that belong to address 0x50.
        EXPECT_EQ(st.eeprom_log, std::vector<std::string>{"linear 256 8"});
        std::string data = first(genl_attrs(m), ETHTOOL_A_MODULE_EEPROM_DATA);
        ASSERT_EQ(data.size(), 8u);
        EXPECT_EQ(u8(data[0]), u8(256 ^ 0x5a));
        // Past the memory's end.
        EXPECT_EQ(ack_of(s.ask(ETHTOOL_MSG_MODULE_EEPROM_GET, header_name("etem1") + eeprom_req(128, 8, 3, 0x50))).error,
                  -EINVAL);
        // While a flash runs the memory stays closed.
        dev->ethtool.module_fw_flash_in_progress = true;
        // The same kind of request that succeeded above is now refused with a text, so the flag is
        // the sole cause. It is cleared again afterwards.
        ack a = ack_of(s.ask(ETHTOOL_MSG_MODULE_EEPROM_GET, header_name("etem1") + eeprom_req(0, 8, 0, 0x50)));
        EXPECT_EQ(a.error, -EBUSY);
        EXPECT_EQ(msg_of(a), "Module firmware flashing is in progress");
        dev->ethtool.module_fw_flash_in_progress = false;
    });
}

// ---- statistics ------------------------------------------------------------------------------------------

TEST_F(ethtool_msgs, stats_groups_counters_by_index_and_rmon_buckets)
{
    testdev::config cfg;
    add("etst0", &ops, cfg);
    st.mac0 = 11;
    st.mac21 = 22;
    // Three buckets and a terminator. Just the first has a count, as rmon_hist1 stays at the
    // marker, so the reply is expected to hold the bucket from 0 to 64 and no other.
    static const ethtool_rmon_hist_range ranges[] = {{0, 64}, {65, 127}, {128, 255}, {0, 0}};
    st.rmon_ranges = ranges;
    st.rmon_hist0 = 5;
    st.rmon_undersize = 3;
    cred_test::as_process1([&] {
        ethsock s;
        ack a = ack_of(s.ask(ETHTOOL_MSG_STATS_GET, nest(ETHTOOL_A_STATS_HEADER, tlv_str(ETHTOOL_A_HEADER_DEV_NAME, "etst0")) +
                                                        bit_list(ETHTOOL_A_STATS_GROUPS, {})));
        EXPECT_EQ(a.error, -EINVAL);
        EXPECT_EQ(msg_of(a), "no stats requested");
        // The header is nested by hand so that it goes under ETHTOOL_A_STATS_HEADER.
        std::string hdr = nest(ETHTOOL_A_STATS_HEADER, tlv_str(ETHTOOL_A_HEADER_DEV_NAME, "etst0"));
        a = ack_of(s.ask(ETHTOOL_MSG_STATS_GET, hdr + bit_list(ETHTOOL_A_STATS_GROUPS, {"eth-mac"}) +
                                                     tlv_u32(ETHTOOL_A_STATS_SRC, 1)));
        EXPECT_EQ(a.error, -EOPNOTSUPP);
        // Source 1 is one of the per-MAC sources and st.mm_result is still the default error, so
        // the same check as for pause statistics refuses it.
        EXPECT_EQ(msg_of(a), "ethtool_nl: Device does not support MAC merge layer");

        std::string m = s.ask(ETHTOOL_MSG_STATS_GET, hdr + bit_list(ETHTOOL_A_STATS_GROUPS, {"eth-mac", "rmon"}));
        ASSERT_EQ(genl_cmd(m), ETHTOOL_MSG_STATS_GET_REPLY) << ack_of(m).error;
        auto top = genl_attrs(m);
        EXPECT_EQ(as_u32(first(top, ETHTOOL_A_STATS_SRC)), 0u);
        std::vector<attrs> groups;
        // The groups come as repeated attributes, one nest per group requested, in ascending order
        // of their ids: 1 for eth-mac and 3 for rmon. Each also names the string set in which its
        // counters' names are found.
        for (auto it = top.lower_bound(ETHTOOL_A_STATS_GRP); it != top.upper_bound(ETHTOOL_A_STATS_GRP); ++it)
            groups.push_back(parse(it->second));
        ASSERT_EQ(groups.size(), 2u);
        EXPECT_EQ(as_u32(first(groups[0], ETHTOOL_A_STATS_GRP_ID)), 1u);
        EXPECT_EQ(as_u32(first(groups[0], ETHTOOL_A_STATS_GRP_SS_ID)), 18u);
        // Each statistics nest holds a counter whose attribute type is its index in the group, so
        // the map rebuilds index to value. Comparing the whole map also proves that no unset
        // counter was sent.
        std::map<u16, u64> mac;
        for (auto it = groups[0].lower_bound(ETHTOOL_A_STATS_GRP_STAT);
             it != groups[0].upper_bound(ETHTOOL_A_STATS_GRP_STAT); ++it)
            for (auto &[t, v] : parse(it->second))
                mac[t] = as_u64(v);
        EXPECT_EQ(mac, (std::map<u16, u64>{{0, 11}, {21, 22}}));
        EXPECT_EQ(as_u32(first(groups[1], ETHTOOL_A_STATS_GRP_ID)), 3u);
        EXPECT_EQ(as_u32(first(groups[1], ETHTOOL_A_STATS_GRP_SS_ID)), 20u);
        // Receive buckets whose value is set; the transmit histogram is empty.
        EXPECT_EQ(groups[1].count(ETHTOOL_A_STATS_GRP_HIST_RX), 1u);
        EXPECT_EQ(groups[1].count(ETHTOOL_A_STATS_GRP_HIST_TX), 0u);
        auto bucket = parse(first(groups[1], ETHTOOL_A_STATS_GRP_HIST_RX));
        EXPECT_EQ(as_u32(first(bucket, ETHTOOL_A_STATS_GRP_HIST_BKT_LOW)), 0u);
        EXPECT_EQ(as_u32(first(bucket, ETHTOOL_A_STATS_GRP_HIST_BKT_HI)), 64u);
        EXPECT_EQ(as_u64(first(bucket, ETHTOOL_A_STATS_GRP_HIST_VAL)), 5u);
        // The single plain counter of this group is rmon_undersize, the one d_rmon takes from the
        // test.
        EXPECT_EQ(groups[1].count(ETHTOOL_A_STATS_GRP_STAT), 1u);

        // A range table that starts with a pair of zeros has no buckets.
        static const ethtool_rmon_hist_range none[] = {{0, 0}};
        st.rmon_ranges = none;
        // st.rmon_hist0 still holds 5, but without a range there is no bucket to report it in.
        // Unlike in the FEC table, a leading pair of zeros already ends this one.
        m = s.ask(ETHTOOL_MSG_STATS_GET, hdr + bit_list(ETHTOOL_A_STATS_GROUPS, {"rmon"}));
        auto g = parse(first(genl_attrs(m), ETHTOOL_A_STATS_GRP));
        EXPECT_EQ(g.count(ETHTOOL_A_STATS_GRP_HIST_RX), 0u);
    });
}

// Per source: the express MAC counts 2 frames at index 0 and nothing at 5, the preemptible MAC 3 at
// index 0 and 4 at 5; neither counts index 7.
void d_mac_by_src(net_device *, ethtool_eth_mac_stats *s)
{
    // The source in the structure is input from the caller and selects which MAC's counts to give.
    // Indexes that are not written keep the caller's marker, which is how a MAC says that it does
    // not count something.
    bool pmac = s->src == ETHTOOL_MAC_STATS_SRC_PMAC;
    s->stats[0] = pmac ? 3 : 2;
    if (pmac)
        s->stats[5] = 4;
}
void d_pause_by_src(net_device *, ethtool_pause_stats *s)
{
    s->rx_pause_frames = s->src == ETHTOOL_MAC_STATS_SRC_PMAC ? 10 : 1;
}

TEST_F(ethtool_msgs, aggregation_sums_both_macs_keeps_the_one_set_and_leaves_the_rest_unset)
{
    ethtool_ops o = {};
    o.get_eth_mac_stats = d_mac_by_src;
    o.get_pause_stats = d_pause_by_src;
    testdev::config cfg;
    net_device *dev = add("etag0", &o, cfg);
    ethtool_eth_mac_stats mac;
    // The structure goes in cleared, yet index 7 is expected to come out unset and not as 0. The
    // aggregation must therefore write the marker itself where neither MAC has a count.
    std::memset(&mac, 0, sizeof(mac));
    ethtool_aggregate_mac_stats(dev, &mac);
    // 2 from the express MAC and 3 from the preemptible one. At index 5 one side is unset, and the
    // result is the other's 4: the marker must not take part in the addition.
    EXPECT_EQ(mac.stats[0], 5u);
    EXPECT_EQ(mac.stats[5], 4u);
    EXPECT_EQ(mac.stats[7], ETHTOOL_STAT_NOT_SET);
    ethtool_pause_stats pause = {};
    ethtool_aggregate_pause_stats(dev, &pause);
    // The same rule for pause: 1 + 10 for received frames, and the marker where neither source
    // wrote a value.
    EXPECT_EQ(pause.rx_pause_frames, 11u);
    EXPECT_EQ(pause.tx_pause_frames, ETHTOOL_STAT_NOT_SET);
    EXPECT_EQ(pause.tx_pause_storm_events, ETHTOOL_STAT_NOT_SET);
}

// ---- MAC merge ------------------------------------------------------------------------------------------

TEST_F(ethtool_msgs, mm_sets_are_checked_with_their_texts)
{
    testdev::config cfg;
    add("etmm0", &ops, cfg);
    st.mm_result = 0;
    // The device's own limit of 100 is set below the 128 that the attribute allows, so that the
    // two checks can be told apart.
    st.mm.max_verify_time = 100;
    st.mm.verify_time = 10;
    st.mm.tx_min_frag_size = 60;
    cred_test::as_process1([&] {
        ethsock s;
        // The first two rows break the dependencies: transmission needs the preemptible MAC, and
        // verification needs transmission. A verify time of 110 is within the attribute's range
        // but above the device's 100 and gets a text; 129 and a fragment size of 59 are outside
        // the attributes' ranges, and no text is compared.
        struct {
            std::string attrs;
            int error;
            const char *msg;
        } cases[] = {
            {tlv_u8(ETHTOOL_A_MM_TX_ENABLED, 1), -EINVAL, "TX enabled requires pMAC enabled"},
            {tlv_u8(ETHTOOL_A_MM_VERIFY_ENABLED, 1) + tlv_u8(ETHTOOL_A_MM_PMAC_ENABLED, 1), -EINVAL,
             "Verification requires TX enabled"},
            {tlv_u32(ETHTOOL_A_MM_VERIFY_TIME, 110), -ERANGE, "verifyTime exceeds device maximum"},
            {tlv_u32(ETHTOOL_A_MM_VERIFY_TIME, 129), -ERANGE, nullptr},
            {tlv_u32(ETHTOOL_A_MM_TX_MIN_FRAG_SIZE, 59), -ERANGE, nullptr},
        };
        for (auto &c : cases) {
            ack a = ack_of(s.ask_ack(ETHTOOL_MSG_MM_SET, header_name("etmm0") + c.attrs));
            EXPECT_EQ(a.error, c.error) << (c.msg ? c.msg : "");
            if (c.msg)
                EXPECT_EQ(msg_of(a), c.msg);
        }
        EXPECT_TRUE(st.mm_sets.empty());
        EXPECT_EQ(ack_of(s.ask_ack(ETHTOOL_MSG_MM_SET, header_name("etmm0") + tlv_u8(ETHTOOL_A_MM_PMAC_ENABLED, 1) +
                                                         tlv_u8(ETHTOOL_A_MM_TX_ENABLED, 1) +
                                                         tlv_u32(ETHTOOL_A_MM_VERIFY_TIME, 100))).error, 0);
        ASSERT_EQ(st.mm_sets.size(), 1u);
        EXPECT_TRUE(st.mm_sets[0].pmac_enabled);
        EXPECT_TRUE(st.mm_sets[0].tx_enabled);
        // 100 equals the device's maximum and is accepted. The fragment size was not in the
        // request, so 60 comes from the state that d_get_mm reported.
        EXPECT_EQ(st.mm_sets[0].verify_time, 100u);
        EXPECT_EQ(st.mm_sets[0].tx_min_frag_size, 60u);
    });
    // The lookup by name and the support check are called directly here, without a request that
    // would take the lock for them, so the test holds rtnl itself.
    rtnl_lock();
    net_device *dev = __dev_get_by_name(&init_net, "etmm0");
    EXPECT_TRUE(__ethtool_dev_mm_supported(dev));
    st.mm_result = -EIO;
    // Support is judged by whether the driver's callback succeeds: an I/O error counts as no
    // support, just like the default result.
    EXPECT_FALSE(__ethtool_dev_mm_supported(dev));
    rtnl_unlock();
}

struct mmsv_log {
    // The time in jiffies at which each verify frame was sent, from which the test derives both
    // their number and their spacing.
    std::vector<unsigned long> verify_at;
    int responses = 0;
    // The switches of transmission and of the preemptible MAC in the order they were made. The
    // exact sequence is compared, so a redundant call would show up.
    std::vector<std::string> calls;
};
mmsv_log mlog;
void mmsv_tx(ethtool_mmsv *, bool on) { mlog.calls.push_back(on ? "tx on" : "tx off"); }
void mmsv_pmac(ethtool_mmsv *, bool on) { mlog.calls.push_back(on ? "pmac on" : "pmac off"); }
void mmsv_send(ethtool_mmsv *, ethtool_mpacket type)
{
    // Verify frames are recorded with their time, and the other kind, the answers to the link
    // partner, are merely counted. Nothing is really sent, so the test plays the partner by
    // passing events in.
    if (type == ETHTOOL_MPACKET_VERIFY)
        mlog.verify_at.push_back((unsigned long)jiffies);
    else
        mlog.responses++;
}
constexpr ethtool_mmsv_ops mmsv_ops = {mmsv_tx, mmsv_pmac, mmsv_send};

TEST_F(ethtool_msgs, mmsv_sends_three_verify_frames_one_verify_time_apart_then_fails)
{
    testdev::config cfg;
    net_device *dev = add("etmv0", &ops, cfg);
    testdev::start(dev);
    mlog = mmsv_log();
    cred_test::as_process1([&] {
        ethtool_mmsv mmsv;
        ethtool_mmsv_init(&mmsv, dev, &mmsv_ops);
        ethtool_mm_state state = {};
        ethtool_mmsv_get_mm(&mmsv, &state);
        // Before any configuration verification is off, and the maximum verify time of 128 comes
        // from the state machine itself, not from a driver.
        EXPECT_EQ(state.verify_status, u32(ETHTOOL_MM_VERIFY_STATUS_DISABLED));
        EXPECT_EQ(state.max_verify_time, 128u);
        // Without verification transmission is active as soon as it is enabled.
        ethtool_mm_cfg c = {10, false, true, true, 60};
        ethtool_mmsv_set_mm(&mmsv, &c);
        ethtool_mmsv_get_mm(&mmsv, &state);
        EXPECT_TRUE(state.tx_active);
        // The preemptible MAC is switched on before transmission, and the order is part of the
        // expectation.
        EXPECT_EQ(mlog.calls, (std::vector<std::string>{"pmac on", "tx on"}));

        // With verification and no answer: three frames, then failed.
        mlog = mmsv_log();
        c.verify_enabled = true;
        ethtool_mmsv_set_mm(&mmsv, &c);
        ethtool_mmsv_get_mm(&mmsv, &state);
        EXPECT_FALSE(state.tx_active);
        // Long enough for the three frames 10 ms apart and the expiry after the last one, which
        // turns the state into failed.
        msleep(100);
        ASSERT_EQ(mlog.verify_at.size(), 3u);
        // Each frame one verify time after the one before (the timer wheel may add its tick).
        for (int i = 1; i < 3; i++) {
            EXPECT_GE(mlog.verify_at[i] - mlog.verify_at[i - 1], msecs_to_jiffies(10)) << i;
            EXPECT_LE(mlog.verify_at[i] - mlog.verify_at[i - 1], msecs_to_jiffies(10) + 1) << i;
        }
        ethtool_mmsv_get_mm(&mmsv, &state);
        EXPECT_EQ(state.verify_status, u32(ETHTOOL_MM_VERIFY_STATUS_FAILED));
        EXPECT_FALSE(state.tx_active);

        // A response before the driver's "sent" event is ignored; after it, verification succeeds
        // and the next expiry turns transmission on.
        mlog = mmsv_log();
        // Setting the same configuration again starts verification anew after the failure.
        ethtool_mmsv_set_mm(&mmsv, &c);
        ethtool_mmsv_event_handle(&mmsv, ETHTOOL_MMSV_LP_SENT_RESPONSE_MPACKET);
        ethtool_mmsv_get_mm(&mmsv, &state);
        // The response arrived before the driver had reported its verify frame as sent, so the
        // state is still the initial one.
        EXPECT_EQ(state.verify_status, u32(ETHTOOL_MM_VERIFY_STATUS_INITIAL));
        // The order matters: the frame is reported as sent, then the partner's response to it ends
        // the verification. The partner's own verify frame is a separate matter and makes this
        // side send the one response that is counted.
        ethtool_mmsv_event_handle(&mmsv, ETHTOOL_MMSV_LD_SENT_VERIFY_MPACKET);
        ethtool_mmsv_event_handle(&mmsv, ETHTOOL_MMSV_LP_SENT_RESPONSE_MPACKET);
        ethtool_mmsv_event_handle(&mmsv, ETHTOOL_MMSV_LP_SENT_VERIFY_MPACKET);
        EXPECT_EQ(mlog.responses, 1);
        // Transmission is enabled by the timer and not by the response event itself, so the test
        // waits for longer than one verify time of 10 ms.
        msleep(30);
        ethtool_mmsv_get_mm(&mmsv, &state);
        EXPECT_EQ(state.verify_status, u32(ETHTOOL_MM_VERIFY_STATUS_SUCCEEDED));
        EXPECT_TRUE(state.tx_active);
        // The preemptible MAC was already on since the first configuration and is not switched
        // again.
        EXPECT_EQ(mlog.calls, std::vector<std::string>{"tx on"});
        // Link down: back to initial with both off.
        mlog = mmsv_log();
        ethtool_mmsv_link_state_handle(&mmsv, false);
        ethtool_mmsv_get_mm(&mmsv, &state);
        EXPECT_EQ(state.verify_status, u32(ETHTOOL_MM_VERIFY_STATUS_INITIAL));
        EXPECT_EQ(mlog.calls, (std::vector<std::string>{"pmac off", "tx off"}));
        // mmsv is a local object with a timer of its own, which has to be stopped before the
        // object goes away.
        ethtool_mmsv_stop(&mmsv);
    });
}

// ---- module power -----------------------------------------------------------------------------------------

TEST_F(ethtool_msgs, module_power_policy_sets_and_the_flashing_refusal)
{
    testdev::config cfg;
    net_device *dev = add("etmo0", &ops, cfg);
    st.power = {ETHTOOL_MODULE_POWER_MODE_POLICY_HIGH, ETHTOOL_MODULE_POWER_MODE_HIGH};
    cred_test::as_process1([&] {
        ethsock s;
        auto a = genl_attrs(s.ask(ETHTOOL_MSG_MODULE_GET, header_name("etmo0")));
        // The values in the reply are the constants' numbers: 1 for the policy and 2 for the mode,
        // both meaning high. The two are numbered separately.
        EXPECT_EQ(first(a, ETHTOOL_A_MODULE_POWER_MODE_POLICY), std::string(1, '\1'));
        EXPECT_EQ(first(a, ETHTOOL_A_MODULE_POWER_MODE), std::string(1, '\2'));
        EXPECT_EQ(ack_of(s.ask_ack(ETHTOOL_MSG_MODULE_SET, header_name("etmo0") +
                                                             tlv_u8(ETHTOOL_A_MODULE_POWER_MODE_POLICY, 1))).error, 0);
        EXPECT_TRUE(st.power_sets.empty()) << "an unchanged policy";
        EXPECT_EQ(ack_of(s.ask_ack(ETHTOOL_MSG_MODULE_SET, header_name("etmo0") +
                                                             tlv_u8(ETHTOOL_A_MODULE_POWER_MODE_POLICY, 2))).error, 0);
        // Policy 2 differs from the current 1 and reaches the driver. It stays the only entry,
        // since the repeated policy before it did not and 3 is out of range.
        EXPECT_EQ(st.power_sets, std::vector<u32>{2});
        EXPECT_EQ(ack_of(s.ask_ack(ETHTOOL_MSG_MODULE_SET, header_name("etmo0") +
                                                             tlv_u8(ETHTOOL_A_MODULE_POWER_MODE_POLICY, 3))).error, -ERANGE);
        // While the flag is set both reading and setting are refused, although the same requests
        // worked just before.
        dev->ethtool.module_fw_flash_in_progress = true;
        ack e = ack_of(s.ask(ETHTOOL_MSG_MODULE_GET, header_name("etmo0")));
        EXPECT_EQ(e.error, -EBUSY);
        EXPECT_EQ(msg_of(e), "Module firmware flashing is in progress");
        e = ack_of(s.ask_ack(ETHTOOL_MSG_MODULE_SET, header_name("etmo0") + tlv_u8(ETHTOOL_A_MODULE_POWER_MODE_POLICY, 1)));
        EXPECT_EQ(e.error, -EBUSY);
        dev->ethtool.module_fw_flash_in_progress = false;
    });
    // A second device without any operations, to show that the set is refused for the missing
    // callback. The table is a local, which TearDown takes care of.
    ethtool_ops none = {};
    testdev::config cfg2;
    add("etmo1", &none, cfg2);
    cred_test::as_process1([&] {
        ethsock s;
        ack e = ack_of(s.ask_ack(ETHTOOL_MSG_MODULE_SET, header_name("etmo1") + tlv_u8(ETHTOOL_A_MODULE_POWER_MODE_POLICY, 1)));
        EXPECT_EQ(e.error, -EOPNOTSUPP);
        EXPECT_EQ(msg_of(e), "Setting power mode policy is not supported by this device");
    });
}

// ---- PSE, PLCA, time-stamping configuration and MSE ---------------------------------------------------------

struct plca_state {
    // In order: version 1, enabled, node id 3, node count 8, a timer of 32, burst count 0 and
    // burst timer 128. The burst count is overridden in plca_get.
    phy_plca_cfg cfg = {1, 1, 3, 8, 32, 0, 128};
    std::vector<phy_plca_cfg> sets;
} plca;
int plca_get(phy_device *, phy_plca_cfg *c)
{
    *c = plca.cfg;
    c->burst_cnt = -1; // not reported
    return 0;
}
int plca_set(phy_device *, const phy_plca_cfg *c, netlink_extack *)
{
    // Logs the request without changing plca.cfg. A member the request did not mention arrives as
    // -1, and the test checks this on the log.
    plca.sets.push_back(*c);
    return 0;
}
int plca_status(phy_device *, phy_plca_status *s)
{
    // The status is expected as the single byte 1 in the reply.
    s->pst = 1;
    return 0;
}
// The last three entries are the PLCA callbacks, in the order get, set and status.
ethtool_phy_ops plca_phy_ops = {nullptr, nullptr, nullptr, nullptr, nullptr, plca_get, plca_set, plca_status};

TEST_F(ethtool_msgs, pse_and_plca_answers_and_texts)
{
    testdev::config cfg, cfg2;
    net_device *dev = add("etpl0", &ops, cfg);
    add("etpl1", &ops, cfg2);
    phy_device phy = {};
    phy.attached_dev = dev;
    dev->phydev = &phy;
    // Kept apart from st, so the test resets it itself, as the cable test does with its state.
    plca = plca_state();
    cred_test::as_process1([&] {
        ethsock s;
        ack a = ack_of(s.ask(ETHTOOL_MSG_PSE_GET, header_name("etpl0")));
        EXPECT_EQ(a.error, -EOPNOTSUPP);
        // etpl0 has a PHY without a PSE, and etpl1 has no PHY at all. The two cases share the
        // error code and differ in the text, and for etpl1 the text also depends on whether the
        // request reads or sets.
        EXPECT_EQ(msg_of(a), "No PSE is attached");
        a = ack_of(s.ask(ETHTOOL_MSG_PSE_GET, header_name("etpl1")));
        EXPECT_EQ(a.error, -EOPNOTSUPP);
        EXPECT_EQ(msg_of(a), "No PHY found");
        a = ack_of(s.ask_ack(ETHTOOL_MSG_PSE_SET, header_name("etpl1") + tlv_u32(ETHTOOL_A_PODL_PSE_ADMIN_CONTROL, 2)));
        EXPECT_EQ(msg_of(a), "No PHY is attached");
        a = ack_of(s.ask_ack(ETHTOOL_MSG_PSE_SET, header_name("etpl0") + tlv_u32(ETHTOOL_A_PODL_PSE_ADMIN_CONTROL, 4)));
        EXPECT_EQ(a.error, -ERANGE) << "PoDL control is 2 or 3";
        // A PHY index names a PHY of a link topology, which devices here do not have.
        a = ack_of(s.ask(ETHTOOL_MSG_PSE_GET, nest(1, tlv_str(ETHTOOL_A_HEADER_DEV_NAME, "etpl0") +
                                                       tlv_u32(ETHTOOL_A_HEADER_PHY_INDEX, 1))));
        EXPECT_EQ(a.error, -ENODEV);
        EXPECT_EQ(msg_of(a), "no phy matching phyindex");

        // PLCA needs the PHY library.
        EXPECT_EQ(ack_of(s.ask(ETHTOOL_MSG_PLCA_GET_CFG, header_name("etpl0"))).error, -EOPNOTSUPP);
        set_phy_ops(&plca_phy_ops);
        auto c = genl_attrs(s.ask(ETHTOOL_MSG_PLCA_GET_CFG, header_name("etpl0")));
        EXPECT_EQ(as_u16(first(c, ETHTOOL_A_PLCA_VERSION)), 1u);
        EXPECT_EQ(first(c, ETHTOOL_A_PLCA_ENABLED), std::string(1, '\1'));
        EXPECT_EQ(as_u32(first(c, ETHTOOL_A_PLCA_NODE_ID)), 3u);
        EXPECT_EQ(as_u32(first(c, ETHTOOL_A_PLCA_NODE_CNT)), 8u);
        // The value -1 from the driver means not reported and leaves the attribute out. A burst
        // count of 0 would be a real value.
        EXPECT_EQ(c.count(ETHTOOL_A_PLCA_BURST_CNT), 0u);
        EXPECT_EQ(as_u32(first(c, ETHTOOL_A_PLCA_BURST_TMR)), 128u);
        EXPECT_EQ(first(genl_attrs(s.ask(ETHTOOL_MSG_PLCA_GET_STATUS, header_name("etpl0"))), ETHTOOL_A_PLCA_STATUS),
                  std::string(1, '\1'));
        int mon = join_monitor();
        // Repeating the node id still counts as a change.
        EXPECT_EQ(ack_of(s.ask_ack(ETHTOOL_MSG_PLCA_SET_CFG, header_name("etpl0") + tlv_u32(ETHTOOL_A_PLCA_NODE_ID, 3))).error,
                  0);
        // The node id is 3 already, yet the driver is called and a notification follows: for PLCA
        // the presence of an attribute counts, without a comparison with the current value as for
        // pause or EEE.
        ASSERT_EQ(plca.sets.size(), 1u);
        EXPECT_EQ(plca.sets[0].node_id, 3);
        EXPECT_EQ(plca.sets[0].node_cnt, -1);
        std::string n = recv_one(mon);
        ASSERT_FALSE(n.empty());
        EXPECT_EQ(genl_cmd(n), ETHTOOL_MSG_PLCA_NTF);
        EXPECT_EQ(ack_of(s.ask_ack(ETHTOOL_MSG_PLCA_SET_CFG, header_name("etpl0") + tlv_u32(ETHTOOL_A_PLCA_NODE_CNT, 0))).error,
                  -ERANGE);
        close_now(mon);
        set_phy_ops(nullptr);
    });
    dev->phydev = nullptr;
}

TEST_F(ethtool_msgs, tsconfig_sets_one_type_and_switching_provider_clears_the_old_one)
{
    testdev::config cfg;
    cfg.hwtstamp_ops = true;
    net_device *dev = add("ettc0", &ops, cfg);
    st.ts.phc_index = 2;
    // add() copied cfg, so changes to the local one would no longer reach the device. The
    // configuration in use has to be fetched from the device.
    testdev::config &c = testdev::config_of(dev);
    // Type 1 and filter 1 are reported as bit sets with bit 1 set, so the expected value is 1 <<
    // 1, which is 2.
    c.hwtstamp.tx_type = 1;
    c.hwtstamp.rx_filter = 1;
    cred_test::as_process1([&] {
        ethsock s;
        std::string m = s.ask(ETHTOOL_MSG_TSCONFIG_GET, header_name("ettc0", ETHTOOL_FLAG_COMPACT_BITSETS));
        ASSERT_EQ(genl_cmd(m), ETHTOOL_MSG_TSCONFIG_GET_REPLY) << ack_of(m).error;
        auto a = genl_attrs(m);
        EXPECT_EQ(compact_value(first(a, ETHTOOL_A_TSCONFIG_TX_TYPES)), 1u << 1);
        EXPECT_EQ(compact_value(first(a, ETHTOOL_A_TSCONFIG_RX_FILTERS)), 1u << 1);
        // No flags are configured, and the attribute is then left out instead of being sent as
        // zero.
        EXPECT_EQ(a.count(ETHTOOL_A_TSCONFIG_HWTSTAMP_FLAGS), 0u);
        auto prov = parse(first(a, ETHTOOL_A_TSCONFIG_HWTSTAMP_PROVIDER));
        EXPECT_EQ(as_u32(first(prov, ETHTOOL_A_TS_HWTSTAMP_PROVIDER_INDEX)), 2u);

        // Two transmit types, and none.
        EXPECT_EQ(ack_of(s.ask_ack(ETHTOOL_MSG_TSCONFIG_SET,
                                   header_name("ettc0") + bit_list(ETHTOOL_A_TSCONFIG_TX_TYPES, {"on", "onestep-sync"}))).error,
                  -EINVAL);
        EXPECT_EQ(ack_of(s.ask_ack(ETHTOOL_MSG_TSCONFIG_SET, header_name("ettc0") + bit_list(ETHTOOL_A_TSCONFIG_TX_TYPES, {})))
                      .error,
                  -ERANGE);
        // The provider alone: the old stamper gets an all-zero configuration, then the answer.
        c.log.clear();
        // Sent by hand because two messages come back, the reply with the resulting configuration
        // and then the acknowledgement. drain() collects both, and their order is checked.
        s.send(ETHTOOL_MSG_TSCONFIG_SET,
               header_name("ettc0") + nest(ETHTOOL_A_TSCONFIG_HWTSTAMP_PROVIDER,
                                           tlv_u32(ETHTOOL_A_TS_HWTSTAMP_PROVIDER_INDEX, 2) +
                                               tlv_u32(ETHTOOL_A_TS_HWTSTAMP_PROVIDER_QUALIFIER, 0)),
               NLM_F_REQUEST | NLM_F_ACK);
        auto answers = s.drain();
        ASSERT_EQ(answers.size(), 2u);
        EXPECT_EQ(genl_cmd(answers[0]), ETHTOOL_MSG_TSCONFIG_SET_REPLY);
        auto r = genl_attrs(answers[0]);
        EXPECT_EQ(as_u32(first(parse(first(r, ETHTOOL_A_TSCONFIG_HWTSTAMP_PROVIDER)), ETHTOOL_A_TS_HWTSTAMP_PROVIDER_INDEX)),
                  2u);
        EXPECT_EQ(ack_of(answers[1]).error, 0);
        // Looks for the line anywhere in the log, since the switch may cause other entries too.
        // The three zeros are the cleared configuration that the previous stamper was given.
        bool zeroed = false;
        for (auto &l : c.log)
            zeroed |= l == "hwtstamp_set ettc0 0 0 0";
        EXPECT_TRUE(zeroed);
        // A successful choice of a provider leaves an object attached to the device, which the end
        // of the test takes off again.
        ASSERT_NE(dev->hwprov, nullptr);
        EXPECT_EQ(dev->hwprov->source, HWTSTAMP_SOURCE_NETDEV);
        // A clock the device does not have.
        ack e = ack_of(s.ask_ack(ETHTOOL_MSG_TSCONFIG_SET,
                                 header_name("ettc0") + nest(ETHTOOL_A_TSCONFIG_HWTSTAMP_PROVIDER,
                                                             tlv_u32(ETHTOOL_A_TS_HWTSTAMP_PROVIDER_INDEX, 5) +
                                                                 tlv_u32(ETHTOOL_A_TS_HWTSTAMP_PROVIDER_QUALIFIER, 0))));
        EXPECT_EQ(e.error, -ENODEV);
        EXPECT_EQ(msg_of(e), "phc not in this net device topology");
    });
    // Takes the provider object off the device and frees it. The pointer is cleared under rtnl,
    // then synchronize_rcu() waits for readers that may still hold the old pointer, and after that
    // the memory can be released. Freeing it before the wait could pull it away from under such a
    // reader.
    rtnl_lock();
    hwtstamp_provider *old = dev->hwprov;
    dev->hwprov = nullptr;
    rtnl_unlock();
    synchronize_rcu();
    kfree(old);
}

struct mse_state {
    phy_mse_capability cap = {};
    // The channels whose snapshots were requested, in order, which shows what the core did not ask
    // for as well as what it did.
    std::vector<u32> asked;
} mse;
int mse_cap(phy_device *, phy_mse_capability *c)
{
    *c = mse.cap;
    return 0;
}
int mse_snap(phy_device *, phy_mse_channel ch, phy_mse_snapshot *s)
{
    // The average depends on the channel, so a reply reveals which snapshot it was made from. The
    // peak is 2 to the power of 32 and needs the 8-byte form.
    mse.asked.push_back(ch);
    s->average_mse = 40 + ch;
    s->peak_mse = 0x100000000ull;
    s->worst_peak_mse = 1;
    return 0;
}
const phy_driver mse_drv = {"mse-phy", mse_cap, mse_snap};

TEST_F(ethtool_msgs, mse_takes_the_link_wide_snapshot_only_when_nothing_narrower_is_supported)
{
    testdev::config cfg;
    net_device *dev = add("etms0", &ops, cfg);
    phy_device phy = {};
    phy.drv = &mse_drv;
    dev->phydev = &phy;
    mse = mse_state();
    // The peak maximum of 200 is filled in although the capability for peaks is missing from the
    // flags. It must then stay out of the reply, so the flags decide and not the values.
    mse.cap = {100, 200, 1000, 64, PHY_MSE_CAP_LINK | PHY_MSE_CAP_AVG};
    cred_test::as_process1([&] {
        ethsock s;
        // The PHY starts without a link, and the measurement is refused until phy.link is set.
        EXPECT_EQ(ack_of(s.ask(ETHTOOL_MSG_MSE_GET, header_name("etms0"))).error, -ENETDOWN);
        phy.link = true;
        std::string m = s.ask(ETHTOOL_MSG_MSE_GET, header_name("etms0"));
        ASSERT_EQ(genl_cmd(m), ETHTOOL_MSG_MSE_GET_REPLY) << ack_of(m).error;
        auto a = genl_attrs(m);
        auto cap = parse(first(a, ETHTOOL_A_MSE_CAPABILITIES));
        EXPECT_EQ(as_u32(first(cap, ETHTOOL_A_MSE_CAPABILITIES_MAX_AVERAGE_MSE)), 100u);
        EXPECT_EQ(cap.count(ETHTOOL_A_MSE_CAPABILITIES_MAX_PEAK_MSE), 0u);
        EXPECT_EQ(as_u32(first(cap, ETHTOOL_A_MSE_CAPABILITIES_NUM_SYMBOLS)), 64u);
        EXPECT_EQ(a.count(ETHTOOL_A_MSE_LINK), 1u);
        EXPECT_EQ(a.count(ETHTOOL_A_MSE_CHANNEL_A) + a.count(ETHTOOL_A_MSE_WORST_CHANNEL), 0u);
        // 40 plus the channel number gives 45, so the snapshot was taken for the link-wide
        // channel, which has number 5.
        EXPECT_EQ(as_u32(first(parse(first(a, ETHTOOL_A_MSE_LINK)), ETHTOOL_A_MSE_SNAPSHOT_AVERAGE_MSE)), 45u);
        // Channels A and C with peaks: their two nests; the wider ones are not asked.
        mse.asked.clear();
        mse.cap.supported_caps = PHY_MSE_CAP_CHANNEL_A | PHY_MSE_CAP_CHANNEL_C | PHY_MSE_CAP_LINK | PHY_MSE_CAP_PEAK;
        a = genl_attrs(s.ask(ETHTOOL_MSG_MSE_GET, header_name("etms0")));
        // Channels 0 and 2 are A and C. The link-wide capability is set too, but it is not used
        // once a single channel can be measured.
        EXPECT_EQ(mse.asked, (std::vector<u32>{0, 2}));
        EXPECT_EQ(a.count(ETHTOOL_A_MSE_CHANNEL_A), 1u);
        EXPECT_EQ(a.count(ETHTOOL_A_MSE_CHANNEL_C), 1u);
        EXPECT_EQ(a.count(ETHTOOL_A_MSE_LINK), 0u);
        auto snap = parse(first(a, ETHTOOL_A_MSE_CHANNEL_C));
        EXPECT_EQ(first(snap, ETHTOOL_A_MSE_SNAPSHOT_PEAK_MSE).size(), 8u);
        // The driver filled in an average, but the capabilities now list peaks alone, so it is
        // left out.
        EXPECT_EQ(snap.count(ETHTOOL_A_MSE_SNAPSHOT_AVERAGE_MSE), 0u);
        // Without a PHY: not supported.
        dev->phydev = nullptr;
        EXPECT_EQ(ack_of(s.ask(ETHTOOL_MSG_MSE_GET, header_name("etms0"))).error, -EOPNOTSUPP);
    });
    // Cleared again outside the request block, so the device does not keep a pointer to the local
    // PHY even if the block ended early.
    dev->phydev = nullptr;
}

TEST_F(ethtool_msgs, phc_vclocks_of_a_device_without_clocks_is_only_the_header)
{
    testdev::config cfg;
    add("etvc0", &ops, cfg);
    // An index of -1 means that the device has no hardware clock, so there can be no virtual
    // clocks on top of one.
    st.ts.phc_index = -1;
    cred_test::as_process1([&] {
        ethsock s;
        std::string m = s.ask(ETHTOOL_MSG_PHC_VCLOCKS_GET, header_name("etvc0"));
        ASSERT_EQ(genl_cmd(m), ETHTOOL_MSG_PHC_VCLOCKS_GET_REPLY) << ack_of(m).error;
        auto a = genl_attrs(m);
        // The request succeeds and the reply has the header as its one attribute: no count of zero
        // and no empty list.
        EXPECT_EQ(a.size(), 1u);
        EXPECT_EQ(a.count(ETHTOOL_A_PHC_VCLOCKS_HEADER), 1u);
    });
}

} // namespace
