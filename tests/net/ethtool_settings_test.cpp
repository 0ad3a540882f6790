// The settings message types of the "ethtool" family on test devices: private flags past 32,
// wake-on-LAN passwords, features writes and their replies, ring limits, channel refusals,
// coalescing profiles and the two update passes, and RSS tables that repeat to fill the device's.
#include "net/ethtool_env.h"
#include "../../net/ethtool/settings.h"

#include <vorel/dim.h>

namespace {

using namespace ethtool_test;

// All callbacks below read and write the single instance sd. Tests seed its fields directly, send
// a netlink request, then read the fields back to see what the driver was given.
struct settings_driver {
    // 40 is deliberately more than the 32 bits of priv, so the default device has flags that the
    // word cannot express.
    unsigned n_priv = 40;
    u32 priv = 0;
    ethtool_wolinfo wol = {};
    // Only the set, create and remove callbacks append here. An empty log after a request
    // therefore means that no setter ran, and the entry count shows how many driver calls a
    // request cost.
    std::vector<std::string> log;
    ethtool_ringparam ring = {};
    ethtool_channels ch = {};
    ethtool_coalesce coal = {};
    u32 indir[128] = {};
    u32 user_indir_size_seen = 0;
};
settings_driver sd;

int sd_sset_count(net_device *, int sset) { return sset == ETH_SS_PRIV_FLAGS ? int(sd.n_priv) : -EOPNOTSUPP; }
void sd_strings(net_device *, u32 sset, u8 *data)
{
    // The set is tested in the loop condition, so any other string set writes nothing.
    // ethtool_sprintf moves data on by one fixed-size string slot per call, so the names must
    // number exactly what sd_sset_count reports.
    for (unsigned i = 0; sset == ETH_SS_PRIV_FLAGS && i < sd.n_priv; i++)
        ethtool_sprintf(&data, "flag-%u", i);
}
u32 sd_get_priv(net_device *) { return sd.priv; }
int sd_set_priv(net_device *, u32 f)
{
    sd.log.push_back("set_priv_flags");
    sd.priv = f;
    return 0;
}
// Copies field by field instead of assigning the struct, so the caller's cmd stays as it was.
void sd_get_wol(net_device *, ethtool_wolinfo *w)
{
    w->supported = sd.wol.supported;
    w->wolopts = sd.wol.wolopts;
    std::memcpy(w->sopass, sd.wol.sopass, 6);
}
// Leaves sd.wol.supported alone: what the device can do is set by the test, not by a request.
int sd_set_wol(net_device *, ethtool_wolinfo *w)
{
    sd.log.push_back("set_wol");
    sd.wol.wolopts = w->wolopts;
    std::memcpy(sd.wol.sopass, w->sopass, 6);
    return 0;
}
void sd_get_ring(net_device *, ethtool_ringparam *r, kernel_ethtool_ringparam *, netlink_extack *)
{
    // The struct assignment below overwrites the whole argument, cmd included, so the caller's
    // value is saved first and put back afterwards.
    u32 cmd = r->cmd;
    *r = sd.ring;
    r->cmd = cmd;
}
int sd_set_ring(net_device *, ethtool_ringparam *r, kernel_ethtool_ringparam *, netlink_extack *)
{
    sd.log.push_back("set_ringparam");
    sd.ring = *r;
    return 0;
}
void sd_get_channels(net_device *, ethtool_channels *c) { *c = sd.ch; }
int sd_set_channels(net_device *, ethtool_channels *c)
{
    sd.log.push_back("set_channels");
    sd.ch = *c;
    return 0;
}
int sd_get_coal(net_device *, ethtool_coalesce *c, kernel_ethtool_coalesce *, netlink_extack *)
{
    *c = sd.coal;
    return 0;
}
// What is stored can differ from what was asked: a delay of 50 with adaptive mode on is kept as
// delay 0 with adaptive mode on. A later sd_get_coal then reports 0, which the two-pass test
// depends on.
int sd_set_coal(net_device *, ethtool_coalesce *c, kernel_ethtool_coalesce *, netlink_extack *)
{
    sd.log.push_back("set_coalesce");
    sd.coal = *c;
    // The driver applies the delay only in adaptive mode's absence: what it keeps differs.
    if (c->params[ETHTOOL_COALESCE_USE_ADAPTIVE_RX_IDX])
        sd.coal.params[ETHTOOL_COALESCE_RX_USECS_IDX] = 0;
    return 0;
}
// Valid queues are 0 to 15. The RSS test relies on this both for the refused entry 16 and for the
// default table, which wraps at 16.
int sd_rings(net_device *) { return 16; }
// Must equal the length of sd.indir: the rxfh callbacks copy sizeof(sd.indir), 512 bytes, to or
// from the caller's table whatever its real size.
u32 sd_indir_size(net_device *) { return 128; }
// Fills in the table only, and only if the caller passed room for it. No key is written, as these
// ops declare no key size.
int sd_get_rxfh(net_device *, ethtool_rxfh_param *p)
{
    if (p->indir)
        std::memcpy(p->indir, sd.indir, sizeof(sd.indir));
    return 0;
}
// A null table leaves sd.indir unchanged. The callback takes a full 128-entry table, so a short
// one from user space has to be expanded before it gets here.
int sd_set_rxfh(net_device *dev, ethtool_rxfh_param *p, netlink_extack *)
{
    sd.log.push_back("set_rxfh");
    if (p->indir)
        std::memcpy(sd.indir, p->indir, sizeof(sd.indir));
    return 0;
}

// One classification rule (location 5) steering into RSS context sd_rule_ctx (0: none).
u32 sd_rule_ctx = 0;
// Answers the three queries needed to walk the rules: how many there are, where they are, and what
// one contains. With sd_rule_ctx at 0 the count is 0 and no location is written; otherwise
// location 5 is listed and its rule names that context.
int sd_get_rxnfc(net_device *, ethtool_rxnfc *info, u32 *locs)
{
    switch (info->cmd) {
    case ETHTOOL_GRXCLSRLCNT:
        info->rule_cnt = sd_rule_ctx ? 1 : 0;
        return 0;
    case ETHTOOL_GRXCLSRLALL:
        // On entry rule_cnt is the room in locs, so nothing is written if the caller has no space.
        if (locs && info->rule_cnt)
            locs[0] = 5;
        return 0;
    case ETHTOOL_GRXCLSRULE:
        // FLOW_RSS is what makes rss_context meaningful in a rule; without the flag the rule would
        // not count as using the context.
        info->fs.flow_type = 1 | FLOW_RSS;
        info->rss_context = sd_rule_ctx;
        return 0;
    default:
        return -EOPNOTSUPP;
    }
}
// Only logs the id. The requested table is not stored in sd.indir, so the table that the context
// test reads back cannot have come from there.
int sd_create_ctx(net_device *, ethtool_rxfh_context *, const ethtool_rxfh_param *p, netlink_extack *)
{
    sd.log.push_back("create " + std::to_string(p->rss_context));
    return 0;
}
int sd_remove_ctx(net_device *, ethtool_rxfh_context *, u32 id, netlink_extack *)
{
    sd.log.push_back("remove " + std::to_string(id));
    return 0;
}

// Builds the ops for the default device. The callbacks for RSS contexts and the ring capability
// bits are left out on purpose by tests that expect -EOPNOTSUPP, so adding them here would change
// those results.
ethtool_ops settings_ops()
{
    ethtool_ops o = {};
    o.get_sset_count = sd_sset_count;
    o.get_strings = sd_strings;
    o.get_priv_flags = sd_get_priv;
    o.set_priv_flags = sd_set_priv;
    o.get_wol = sd_get_wol;
    o.set_wol = sd_set_wol;
    o.get_ringparam = sd_get_ring;
    o.set_ringparam = sd_set_ring;
    o.get_channels = sd_get_channels;
    o.set_channels = sd_set_channels;
    o.get_coalesce = sd_get_coal;
    o.set_coalesce = sd_set_coal;
    // One bit per parameter index: the receive delay and the adaptive receive mode. The coalescing
    // test uses the transmit delay as its unsupported parameter, so that bit must stay clear.
    o.supported_coalesce_params = (1u << ETHTOOL_COALESCE_RX_USECS_IDX) | (1u << ETHTOOL_COALESCE_USE_ADAPTIVE_RX_IDX);
    o.get_rx_ring_count = sd_rings;
    o.get_rxfh_indir_size = sd_indir_size;
    o.get_rxfh = sd_get_rxfh;
    o.set_rxfh = sd_set_rxfh;
    return o;
}

// Adds context support to the basic ops. The rule query belongs with it, because deleting a
// context has to find out whether a rule still steers into it.
ethtool_ops context_ops()
{
    ethtool_ops o = settings_ops();
    o.get_rxnfc = sd_get_rxnfc;
    o.create_rxfh_context = sd_create_ctx;
    o.remove_rxfh_context = sd_remove_ctx;
    return o;
}

// Registers etst0 afresh for each test. ops and cfg are members because the device is set up with
// a pointer to ops, which must stay valid until TearDown removes the device.
struct ethtool_settings : net_test::netdev_env {
    ethtool_ops ops = settings_ops();
    testdev::config cfg;
    net_device *dev = nullptr;
    void SetUp() override
    {
        netdev_env::SetUp();
        ensure_ethnl();
        // Clears values and log left by the previous test. sd_rule_ctx lies outside this struct
        // and is not reset here, so a test that uses it must set it itself.
        sd = settings_driver();
        cfg.ethtool_ops = &ops;
        // Features 0 and 11 can be changed and only 0 starts enabled. Feature 1 is in neither set,
        // which the features test needs.
        cfg.hw_features = netdev_feature(0) | netdev_feature(11);
        cfg.features = netdev_feature(0);
        dev = net_test::add_dev(&init_net, cfg, "etst0");
        ASSERT_NE(dev, nullptr);
    }
    void TearDown() override
    {
        // TearDown also runs when the assertion in SetUp fails, and dev is null then.
        if (dev) {
            // The moderation profiles hang off the device, so they must go while dev still exists.
            // Only the coalescing test attaches any, but this runs after each test.
            net_dim_free_irq_moder(dev);
            net_test::remove_dev(dev);
        }
        netdev_env::TearDown();
    }
};

// A compact bit set of nbits with value and mask words.
std::string compact_bitset(u16 type, u32 nbits, const std::vector<u32> &value, const std::vector<u32> &mask)
{
    // The number of words has to suit nbits: 8 bits take one word and 64 bits take two. An empty
    // mask sends the NOMASK flag, which makes the value the complete new set rather than a change
    // to selected bits.
    std::string in = tlv_u32(ETHTOOL_A_BITSET_SIZE, nbits) + tlv(ETHTOOL_A_BITSET_VALUE, value.data(), 4 * value.size());
    if (!mask.empty())
        in += tlv(ETHTOOL_A_BITSET_MASK, mask.data(), 4 * mask.size());
    else
        in += tlv_flag(ETHTOOL_A_BITSET_NOMASK);
    return nest(type, in);
}
std::vector<u32> words_of(const std::string &p)
{
    // Whole words only: a payload of 6 bytes gives one word and the last 2 bytes are dropped,
    // which also keeps the copy within both buffers.
    std::vector<u32> w(p.size() / 4);
    std::memcpy(w.data(), p.data(), 4 * w.size());
    return w;
}

// The error's offending attribute as an offset into the request.
u32 bad_offset(const ack &a) { return as_u32(first(a.tlvs, NLMSGERR_ATTR_OFFS)); }
// Where an attribute lies in a request whose attributes are before + it + ...
u32 offset_after(const std::string &before) { return u32(16 + 4 + before.size()); }

TEST_F(ethtool_settings, private_flags_beyond_32_are_cut_to_32)
{
    // Sets the lowest and the highest of the 32 bits, so losing either end of the word would show.
    sd.priv = 0x80000001;
    cred_test::as_process1([&] {
        ethsock s;
        auto a = genl_attrs(s.ask(ETHTOOL_MSG_PRIVFLAGS_GET, header_name("etst0", ETHTOOL_FLAG_COMPACT_BITSETS)));
        auto set = parse(first(a, ETHTOOL_A_PRIVFLAGS_FLAGS));
        EXPECT_EQ(as_u32(first(set, ETHTOOL_A_BITSET_SIZE)), 32u);
        EXPECT_EQ(words_of(first(set, ETHTOOL_A_BITSET_VALUE)), std::vector<u32>{0x80000001});
        EXPECT_EQ(words_of(first(set, ETHTOOL_A_BITSET_MASK)), std::vector<u32>{0xffffffff});
        // A driver with 3 flags: the mask is the low 3 bits; a set by name reaches the driver.
        sd.n_priv = 3;
        sd.priv = 0;
        a = genl_attrs(s.ask(ETHTOOL_MSG_PRIVFLAGS_GET, header_name("etst0", ETHTOOL_FLAG_COMPACT_BITSETS)));
        set = parse(first(a, ETHTOOL_A_PRIVFLAGS_FLAGS));
        EXPECT_EQ(words_of(first(set, ETHTOOL_A_BITSET_MASK)), std::vector<u32>{0x7});
        // The bit is given by name, with no index. flag-2 is the third name, so it stands for 1 <<
        // 2, the 0x4 expected in sd.priv.
        std::string bit = nest(ETHTOOL_A_BITSET_BITS_BIT, tlv_str(ETHTOOL_A_BITSET_BIT_NAME, "flag-2") +
                                                             tlv_flag(ETHTOOL_A_BITSET_BIT_VALUE));
        std::string flags = nest(ETHTOOL_A_PRIVFLAGS_FLAGS, nest(ETHTOOL_A_BITSET_BITS, bit));
        EXPECT_EQ(ack_of(s.ask_ack(ETHTOOL_MSG_PRIVFLAGS_SET, header_name("etst0") + flags)).error, 0);
        EXPECT_EQ(sd.priv, 0x4u);
        EXPECT_EQ(sd.log, std::vector<std::string>{"set_priv_flags"});
    });
}

TEST_F(ethtool_settings, the_password_needs_magicsecure_and_never_goes_out_in_notifications)
{
    // Bit 0x40, the magicsecure mode, is missing here. Below, 0x41 adds it to the same device and
    // the password is accepted.
    sd.wol.supported = 0x1;
    cred_test::as_process1([&] {
        ethsock s;
        std::string pass = tlv(ETHTOOL_A_WOL_SOPASS, "secret", 6);
        ack r = ack_of(s.ask_ack(ETHTOOL_MSG_WOL_SET, header_name("etst0") + pass));
        EXPECT_EQ(r.error, -EINVAL);
        // The message attribute includes its terminating NUL. Going through c_str() stops the
        // comparison there, whereas comparing the two strings directly would fail on the extra
        // byte.
        EXPECT_EQ(first(r.tlvs, NLMSGERR_ATTR_MSG).c_str(), std::string("magicsecure not supported, cannot set password"));
        EXPECT_TRUE(sd.log.empty());

        sd.wol.supported = 0x41;
        // The monitor must join the group before the successful set, or the notification would be
        // sent with nobody listening. The family's groups start at mcgrp_offset, so that is added
        // to the index within the family.
        int mon = genl_socket();
        int group = ETHNL_MCGRP_MONITOR + int(ethtool_genl_family.mcgrp_offset);
        ASSERT_EQ(__sys_setsockopt(mon, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, scratch(3, &group, 4), 4), 0);
        r = ack_of(s.ask_ack(ETHTOOL_MSG_WOL_SET,
                             header_name("etst0") + compact_bitset(ETHTOOL_A_WOL_MODES, 8, {0x40}, {0x40}) + pass));
        EXPECT_EQ(r.error, 0);
        // sopass is six raw bytes with no terminator, so the length has to be given.
        EXPECT_EQ(std::string(reinterpret_cast<char *>(sd.wol.sopass), 6), "secret");
        std::string n = recv_one(mon);
        ASSERT_FALSE(n.empty());
        EXPECT_EQ(genl_cmd(n), ETHTOOL_MSG_WOL_NTF);
        EXPECT_EQ(genl_attrs(n).count(ETHTOOL_A_WOL_SOPASS), 0u) << "a notification never carries the password";
        auto a = genl_attrs(s.ask(ETHTOOL_MSG_WOL_GET, header_name("etst0")));
        EXPECT_EQ(first(a, ETHTOOL_A_WOL_SOPASS), "secret");
        // Enabling a mode the device lacks.
        r = ack_of(s.ask_ack(ETHTOOL_MSG_WOL_SET, header_name("etst0") + compact_bitset(ETHTOOL_A_WOL_MODES, 8, {2}, {2})));
        // The request turns on 0x2, which is not within the supported 0x41.
        EXPECT_EQ(r.error, -EINVAL);
        EXPECT_EQ(first(r.tlvs, NLMSGERR_ATTR_MSG).c_str(), std::string("cannot enable unsupported WoL mode"));
        close_now(mon);
    });
}

TEST_F(ethtool_settings, features_writes_reply_with_what_was_not_applied)
{
    cred_test::as_process1([&] {
        ethsock s;
        // Both are cut to the low 32 bits, so each request supplies 0 as its second word. They are
        // read once before the loop, which holds because neither case changes the wanted features.
        u32 wanted = u32(dev->wanted_features), hw = u32(dev->hw_features);
        // The expected masks show the two halves of the reply: wanted_mask has the bits whose
        // outcome differs from the request, active_mask those whose active state changed. Asking
        // for feature 1 (bit value 2) leaves it off, giving 2 and 0.
        struct {
            std::vector<u32> value, mask;
            u32 wanted_mask, active_mask;
            const char *what;
        } cases[] = {
            {{wanted, 0}, {hw, 0}, 0, 0, "the current wanted values"},
            {{wanted | 2, 0}, {hw | 2, 0}, 2, 0, "feature 1, which the hardware cannot change"},
        };
        for (auto &c : cases) {
            std::string m = s.ask(ETHTOOL_MSG_FEATURES_SET, header_name("etst0", ETHTOOL_FLAG_COMPACT_BITSETS) +
                                                                compact_bitset(ETHTOOL_A_FEATURES_WANTED, 64, c.value, c.mask));
            ASSERT_EQ(genl_cmd(m), ETHTOOL_MSG_FEATURES_SET_REPLY) << c.what;
            auto a = genl_attrs(m);
            auto w = parse(first(a, ETHTOOL_A_FEATURES_WANTED));
            auto act = parse(first(a, ETHTOOL_A_FEATURES_ACTIVE));
            EXPECT_EQ(words_of(first(w, ETHTOOL_A_BITSET_MASK))[0], c.wanted_mask) << c.what;
            EXPECT_EQ(words_of(first(act, ETHTOOL_A_BITSET_MASK))[0], c.active_mask) << c.what;
        }
        EXPECT_FALSE(dev->wanted_features & netdev_feature(1));
        // Bit 10 is zero in the value and set in the mask, a request to turn it off. Naming it in
        // the mask is enough for an error, while feature 1 above was only reported back in a
        // normal reply.
        ack r = ack_of(s.ask_ack(ETHTOOL_MSG_FEATURES_SET,
                                 header_name("etst0") + compact_bitset(ETHTOOL_A_FEATURES_WANTED, 64, {0, 0}, {1u << 10, 0})));
        EXPECT_EQ(r.error, -EINVAL);
        EXPECT_EQ(first(r.tlvs, NLMSGERR_ATTR_MSG).c_str(), std::string("attempt to change non-ethtool features"));
    });
}

TEST_F(ethtool_settings, rings_refuse_sizes_above_their_maxima_and_skip_unchanged_sets)
{
    // In field order after cmd: receive maximum 512, mini and jumbo 0, transmit maximum 256, then
    // the current sizes, receive 128 and transmit 64.
    sd.ring = {0, 512, 0, 0, 256, 128, 0, 0, 64};
    cred_test::as_process1([&] {
        ethsock s;
        std::string h = header_name("etst0");
        EXPECT_EQ(ack_of(s.ask_ack(ETHTOOL_MSG_RINGS_SET, h + tlv_u32(ETHTOOL_A_RINGS_RX, 128))).error, 0);
        EXPECT_TRUE(sd.log.empty()) << "the same size does not reach the driver";
        // 513 is the first value above the maximum of 512.
        ack r = ack_of(s.ask_ack(ETHTOOL_MSG_RINGS_SET, h + tlv_u32(ETHTOOL_A_RINGS_RX, 513)));
        EXPECT_EQ(r.error, -EINVAL);
        EXPECT_EQ(first(r.tlvs, NLMSGERR_ATTR_MSG).c_str(), std::string("requested ring size exceeds maximum"));
        // The ring attribute follows the header attribute, so its offset is the 16-byte netlink
        // header, the 4-byte generic netlink header and the length of h.
        EXPECT_EQ(bad_offset(r), offset_after(h));
        // A capability the driver lacks.
        r = ack_of(s.ask_ack(ETHTOOL_MSG_RINGS_SET, h + tlv_u32(ETHTOOL_A_RINGS_RX_BUF_LEN, 2048)));
        EXPECT_EQ(r.error, -EOPNOTSUPP);
        EXPECT_EQ(first(r.tlvs, NLMSGERR_ATTR_MSG).c_str(), std::string("setting rx buf len not supported"));
        EXPECT_EQ(ack_of(s.ask_ack(ETHTOOL_MSG_RINGS_SET, h + tlv_u32(ETHTOOL_A_RINGS_TX, 200))).error, 0);
        EXPECT_EQ(sd.ring.tx_pending, 200u);
        auto a = genl_attrs(s.ask(ETHTOOL_MSG_RINGS_GET, h));
        EXPECT_EQ(as_u32(first(a, ETHTOOL_A_RINGS_RX_MAX)), 512u);
        EXPECT_EQ(as_u32(first(a, ETHTOOL_A_RINGS_TX)), 200u);
        EXPECT_EQ(a.count(ETHTOOL_A_RINGS_RX_MINI_MAX), 0u) << "a zero maximum is not reported";
    });
}

TEST_F(ethtool_settings, channel_counts_without_receive_or_transmit_are_refused_against_the_right_attribute)
{
    cred_test::as_process1([&] {
        ethsock s;
        std::string h = header_name("etst0");
        // In field order after cmd: maxima of 4 receive, 4 transmit, 0 other and 4 combined, then
        // the current counts. separate has 2 receive and 2 transmit channels; combined has no
        // receive, 2 transmit and 2 combined.
        const ethtool_channels separate = {0, 4, 4, 0, 4, 2, 2, 0, 0}, combined = {0, 4, 4, 0, 4, 0, 2, 0, 2};
        struct {
            ethtool_channels before;
            std::string attrs;
            // In the second case this is 8, since the first attribute takes 4 bytes of header and
            // 4 of value. Receive was already 0 there, so dropping combined from 2 to 0 is what
            // removes reception, and that attribute gets the blame.
            size_t bad_at; // offset of the offending attribute within attrs
            const char *msg;
        } cases[] = {
            {separate, tlv_u32(ETHTOOL_A_CHANNELS_RX_COUNT, 0), 0,
             "requested channel counts would result in no RX or TX channel being configured"},
            {combined, tlv_u32(ETHTOOL_A_CHANNELS_RX_COUNT, 0) + tlv_u32(ETHTOOL_A_CHANNELS_COMBINED_COUNT, 0), 8,
             "requested channel counts would result in no RX or TX channel being configured"},
            {separate, tlv_u32(ETHTOOL_A_CHANNELS_TX_COUNT, 5), 0, "requested channel count exceeds maximum"},
        };
        for (auto &c : cases) {
            // Each case starts from its own counts, as the same request can be valid or not
            // depending on what the other counts already are.
            sd.ch = c.before;
            ack r = ack_of(s.ask_ack(ETHTOOL_MSG_CHANNELS_SET, h + c.attrs));
            EXPECT_EQ(r.error, -EINVAL) << c.msg;
            EXPECT_EQ(first(r.tlvs, NLMSGERR_ATTR_MSG).c_str(), std::string(c.msg));
            EXPECT_EQ(bad_offset(r), offset_after(h) + c.bad_at) << c.attrs.size();
        }
        sd.ch = separate;
        EXPECT_EQ(ack_of(s.ask_ack(ETHTOOL_MSG_CHANNELS_SET, h + tlv_u32(ETHTOOL_A_CHANNELS_RX_COUNT, 2))).error, 0);
        // The log has not been cleared since the test began, so this also proves that none of the
        // refused cases above called the driver.
        EXPECT_TRUE(sd.log.empty()) << "unchanged counts do not reach the driver";
        EXPECT_EQ(ack_of(s.ask_ack(ETHTOOL_MSG_CHANNELS_SET, h + tlv_u32(ETHTOOL_A_CHANNELS_RX_COUNT, 3))).error, 0);
        EXPECT_EQ(sd.ch.rx_count, 3u);
    });
}

TEST_F(ethtool_settings, coalescing_profiles_are_checked_and_mode_changes_run_two_passes)
{
    // Gives the device a receive profile, which it otherwise lacks. The 0x1 allows the delay
    // alone, which is why the packet entry further down is refused.
    ASSERT_EQ(net_dim_init_irq_moder(dev, DIM_PROFILE_RX, 0x1, 0, 0, nullptr, nullptr), 0);
    cred_test::as_process1([&] {
        ethsock s;
        std::string h = header_name("etst0");
        // With nested false the same bytes go out through tlv() instead of nest(), so the missing
        // nested flag is the only difference.
        auto entry = [](u32 usec, bool nested = true) {
            std::string in = tlv_u32(ETHTOOL_A_IRQ_MODERATION_USEC, usec);
            if (nested)
                return nest(ETHTOOL_A_PROFILE_IRQ_MODERATION, in);
            return tlv(ETHTOOL_A_PROFILE_IRQ_MODERATION, in.data(), in.size());
        };
        std::string six;
        for (int i = 0; i < 6; i++)
            six += entry(u32(10 + i));
        // A copy of the entry, not a pointer to it, so the comparison after the refused request is
        // against the old value.
        dim_profile before = dev->irq_moder->rx_profile[0];
        ack r = ack_of(s.ask_ack(ETHTOOL_MSG_COALESCE_SET, h + nest(ETHTOOL_A_COALESCE_RX_PROFILE, six)));
        EXPECT_EQ(r.error, -E2BIG);
        EXPECT_EQ(dev->irq_moder->rx_profile[0].usec, before.usec) << "a refused profile leaves the old one";
        r = ack_of(s.ask_ack(ETHTOOL_MSG_COALESCE_SET, h + nest(ETHTOOL_A_COALESCE_RX_PROFILE, entry(10, false))));
        EXPECT_EQ(r.error, -EINVAL);
        EXPECT_EQ(first(r.tlvs, NLMSGERR_ATTR_MSG).c_str(), std::string("NLA_F_NESTED is missing"));
        // Packets are not among the device's coalescing kinds.
        std::string pkts = nest(ETHTOOL_A_PROFILE_IRQ_MODERATION, tlv_u32(ETHTOOL_A_IRQ_MODERATION_PKTS, 3));
        EXPECT_EQ(ack_of(s.ask_ack(ETHTOOL_MSG_COALESCE_SET, h + nest(ETHTOOL_A_COALESCE_RX_PROFILE, pkts))).error,
                  -EOPNOTSUPP);
        r = ack_of(s.ask_ack(ETHTOOL_MSG_COALESCE_SET, h + nest(ETHTOOL_A_COALESCE_RX_PROFILE, entry(77) + entry(88))));
        EXPECT_EQ(r.error, 0);
        EXPECT_EQ(dev->irq_moder->rx_profile[0].usec, 77);
        EXPECT_EQ(dev->irq_moder->rx_profile[1].usec, 88);
        // An unsupported parameter.
        r = ack_of(s.ask_ack(ETHTOOL_MSG_COALESCE_SET, h + tlv_u32(ETHTOOL_A_COALESCE_TX_USECS, 5)));
        EXPECT_EQ(r.error, -EINVAL);
        EXPECT_EQ(first(r.tlvs, NLMSGERR_ATTR_MSG).c_str(), std::string("cannot modify an unsupported parameter"));
        // A mode and a parameter together: the driver drops the delay the first time, so the
        // second pass gives it again.
        sd.log.clear();
        // Starting from delay 0 and adaptive off, the first pass asks for 50 with adaptive on and
        // the driver keeps 0. The second pass reads that 0, sees it differs from 50 and calls the
        // driver again, hence two log entries.
        r = ack_of(s.ask_ack(ETHTOOL_MSG_COALESCE_SET, h + tlv_u32(ETHTOOL_A_COALESCE_RX_USECS, 50) +
                                                           tlv_u8(ETHTOOL_A_COALESCE_USE_ADAPTIVE_RX, 1)));
        EXPECT_EQ(r.error, 0);
        EXPECT_EQ(sd.log, (std::vector<std::string>{"set_coalesce", "set_coalesce"}));
        // A repeat of the current values changes nothing.
        sd.log.clear();
        // Set by hand because the driver kept 0 in both passes; without this, asking for 50 would
        // be a real change and reach the driver.
        sd.coal.params[ETHTOOL_COALESCE_RX_USECS_IDX] = 50;
        r = ack_of(s.ask_ack(ETHTOOL_MSG_COALESCE_SET, h + tlv_u32(ETHTOOL_A_COALESCE_RX_USECS, 50)));
        EXPECT_EQ(r.error, 0);
        EXPECT_TRUE(sd.log.empty());
        auto a = genl_attrs(s.ask(ETHTOOL_MSG_COALESCE_GET, h));
        EXPECT_EQ(as_u32(first(a, ETHTOOL_A_COALESCE_RX_USECS)), 50u);
        EXPECT_EQ(a.count(ETHTOOL_A_COALESCE_TX_USECS), 0u) << "unsupported and zero: not reported";
        EXPECT_EQ(a.count(ETHTOOL_A_COALESCE_RX_PROFILE), 1u);
    });
}

TEST_F(ethtool_settings, a_short_rss_table_repeats_to_fill_the_device_table)
{
    cred_test::as_process1([&] {
        ethsock s;
        std::string h = header_name("etst0");
        // 128 is a multiple of 4, so the table repeats 32 times: entry 5 gets four[1], which is 1.
        u32 four[4] = {3, 1, 4, 1};
        EXPECT_EQ(ack_of(s.ask_ack(ETHTOOL_MSG_RSS_SET, h + tlv(ETHTOOL_A_RSS_INDIR, four, sizeof(four)))).error, 0);
        for (u32 i = 0; i < 128; i++)
            ASSERT_EQ(sd.indir[i], four[i % 4]) << i;
        // The device remembers the size the user gave, not the 128 entries it was expanded to.
        EXPECT_EQ(dev->ethtool.rss_indir_user_size, 4u);
        // Sizes that do not divide the device's, queues past the rings, odd lengths.
        u32 three[3] = {0, 1, 2};
        ack r = ack_of(s.ask_ack(ETHTOOL_MSG_RSS_SET, h + tlv(ETHTOOL_A_RSS_INDIR, three, sizeof(three))));
        EXPECT_EQ(r.error, -EINVAL);
        EXPECT_EQ(first(r.tlvs, NLMSGERR_ATTR_MSG).c_str(), std::string("size (3) mismatch with device indir table (128)"));
        // 16 is one past the last queue. It is placed second so that the index in the message is
        // seen to be the entry's own.
        u32 far[2] = {0, 16};
        r = ack_of(s.ask_ack(ETHTOOL_MSG_RSS_SET, h + tlv(ETHTOOL_A_RSS_INDIR, far, sizeof(far))));
        EXPECT_EQ(r.error, -EINVAL);
        EXPECT_EQ(first(r.tlvs, NLMSGERR_ATTR_MSG).c_str(), std::string("entry 1: queue out of range (16)"));
        // 6 bytes is one and a half entries, so the length is refused before any queue number
        // matters.
        EXPECT_EQ(ack_of(s.ask_ack(ETHTOOL_MSG_RSS_SET, h + tlv(ETHTOOL_A_RSS_INDIR, far, 6))).error, -EINVAL);
        // An empty table: the default one, the user size cleared.
        EXPECT_EQ(ack_of(s.ask_ack(ETHTOOL_MSG_RSS_SET, h + tlv(ETHTOOL_A_RSS_INDIR, nullptr, 0))).error, 0);
        // The default spreads entries over the 16 rings in turn: entry 17 goes to queue 1.
        for (u32 i = 0; i < 128; i++)
            ASSERT_EQ(sd.indir[i], i % 16) << i;
        EXPECT_EQ(dev->ethtool.rss_indir_user_size, 0u);
        // A context that does not exist.
        EXPECT_EQ(ack_of(s.ask(ETHTOOL_MSG_RSS_GET, h + tlv_u32(ETHTOOL_A_RSS_CONTEXT, 3))).error, -EOPNOTSUPP)
            << "the driver has no contexts";
    });
}

TEST_F(ethtool_settings, rss_contexts_are_created_with_an_id_and_deleted_unless_a_rule_uses_them)
{
    // A local, so cdev must be removed before this function returns. A failed assertion inside the
    // lambda leaves only the lambda, and the removal at the end still runs.
    ethtool_ops cops = context_ops();
    testdev::config ccfg;
    ccfg.ethtool_ops = &cops;
    net_device *cdev = net_test::add_dev(&init_net, ccfg, "etst1");
    ASSERT_NE(cdev, nullptr);
    sd_rule_ctx = 0;
    cred_test::as_process1([&] {
        ethsock s;
        std::string h = header_name("etst1");
        int mon = genl_socket();
        int group = ETHNL_MCGRP_MONITOR + int(ethtool_genl_family.mcgrp_offset);
        ASSERT_EQ(__sys_setsockopt(mon, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, scratch(3, &group, 4), 4), 0);
        // No id asked for: the first free one comes back in the reply and the notification.
        u32 two[2] = {1, 2};
        std::string m = s.ask(ETHTOOL_MSG_RSS_CREATE_ACT, h + tlv(ETHTOOL_A_RSS_INDIR, two, sizeof(two)));
        ASSERT_EQ(genl_cmd(m), ETHTOOL_MSG_RSS_CREATE_ACT_REPLY);
        u32 id = as_u32(first(genl_attrs(m), ETHTOOL_A_RSS_CONTEXT));
        // Context 0 is the device's default table, so the first id that can be handed out is 1.
        EXPECT_EQ(id, 1u);
        EXPECT_EQ(sd.log, std::vector<std::string>{"create 1"});
        std::string n = recv_one(mon);
        ASSERT_FALSE(n.empty());
        EXPECT_EQ(genl_cmd(n), ETHTOOL_MSG_RSS_CREATE_NTF);
        // Port id 0 marks the message as sent by the kernel itself rather than as an answer to a
        // socket.
        EXPECT_EQ(header(n).nlmsg_pid, 0u);
        EXPECT_EQ(as_u32(first(genl_attrs(n), ETHTOOL_A_RSS_CONTEXT)), id);
        // The context reads back its repeated table.
        auto a = genl_attrs(s.ask(ETHTOOL_MSG_RSS_GET, h + tlv_u32(ETHTOOL_A_RSS_CONTEXT, id)));
        std::vector<u32> indir = words_of(first(a, ETHTOOL_A_RSS_INDIR));
        ASSERT_EQ(indir.size(), 128u);
        // With the two entries repeated, even positions hold 1 and odd positions hold 2, right up
        // to the last pair.
        EXPECT_EQ(indir[126], 1u);
        EXPECT_EQ(indir[127], 2u);
        // This driver supports contexts, so an unknown id is -ENOENT, not the -EOPNOTSUPP that
        // etst0 gives.
        EXPECT_EQ(ack_of(s.ask(ETHTOOL_MSG_RSS_GET, h + tlv_u32(ETHTOOL_A_RSS_CONTEXT, 9))).error, -ENOENT);
        // A rule steering into the context keeps it.
        sd_rule_ctx = id;
        ack r = ack_of(s.ask_ack(ETHTOOL_MSG_RSS_DELETE_ACT, h + tlv_u32(ETHTOOL_A_RSS_CONTEXT, id)));
        EXPECT_EQ(r.error, -EBUSY);
        // With the rule gone, the same delete request succeeds, which shows that the rule alone
        // held the context.
        sd_rule_ctx = 0;
        r = ack_of(s.ask_ack(ETHTOOL_MSG_RSS_DELETE_ACT, h + tlv_u32(ETHTOOL_A_RSS_CONTEXT, id)));
        EXPECT_EQ(r.error, 0);
        EXPECT_EQ(sd.log.back(), "remove 1");
        // The next message in the queue is the delete notification, so the refused delete before
        // it announced nothing.
        n = recv_one(mon);
        ASSERT_FALSE(n.empty());
        EXPECT_EQ(genl_cmd(n), ETHTOOL_MSG_RSS_DELETE_NTF);
        EXPECT_EQ(as_u32(first(genl_attrs(n), ETHTOOL_A_RSS_CONTEXT)), id);
        EXPECT_EQ(ack_of(s.ask_ack(ETHTOOL_MSG_RSS_DELETE_ACT, h + tlv_u32(ETHTOOL_A_RSS_CONTEXT, id))).error, -ENOENT);
        // With no context attribute there is nothing to point an offset at, so the error names the
        // type of the missing attribute instead.
        r = ack_of(s.ask_ack(ETHTOOL_MSG_RSS_DELETE_ACT, h));
        EXPECT_EQ(r.error, -EINVAL);
        EXPECT_EQ(as_u32(first(r.tlvs, NLMSGERR_ATTR_MISS_TYPE)), u32(ETHTOOL_A_RSS_CONTEXT));
        // A key of the wrong size (the device has none) is refused.
        EXPECT_EQ(ack_of(s.ask_ack(ETHTOOL_MSG_RSS_SET, h + tlv(ETHTOOL_A_RSS_HKEY, "0123", 4))).error, -EINVAL);
        close_now(mon);
    });
    net_test::remove_dev(cdev);
}

} // namespace
