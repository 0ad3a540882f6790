// Ethtool's shared data and checks: the link-mode parameters against the modes' names, link
// media names, the registration check of a driver's operations, string-set counts, link state,
// legacy conversions and flags, RSS table resizing, context allocation and loss, and the channel
// checks against RSS contexts, the default table and classification rules.
#include "net/ethtool_env.h"

#include <tests/shared/printk_capture.h>
#include <vorel/rtnetlink.h>

namespace {

using namespace ethtool_test;

struct ethtool_common : net_test::netdev_env {
    void SetUp() override
    {
        netdev_env::SetUp();
        // The driver state is shared by the operations that full_ops() supplies; replacing it
        // gives each test fresh counters and default answers.
        drv = driver_state();
    }
};

TEST_F(ethtool_common, link_mode_parameters_follow_the_mode_names)
{
    // Expected values read off the names by hand: speed, lanes, duplex, pairs, media.
    constexpr u16 T = 1 << 0, K = 1 << 1, S = 1 << 2, C = 1 << 3, L = 1 << 4, D = 1 << 5, E = 1 << 6, F = 1 << 7,
                  V = 1 << 8, MLD = 1 << 9, NONE = 1 << 10;
    // Bit n of the media mask is the medium that ethtool_str_to_medium numbers n: BaseT is 0 and
    // gives T, BaseL is 4 and gives L, None is 10 and gives NONE. A mode may have several, as
    // LR4_ER4 has L | E.
    struct {
        unsigned mode;
        const char *name;
        s32 speed;
        // Pairs count only for the twisted-pair modes and are 0 elsewhere. 10baseT and 100baseT
        // get by with 2 of 4 pairs, 1000baseT needs all 4, and the T1 modes have exactly 1.
        u8 lanes, duplex, min_pairs, pairs;
        u16 media;
    } cases[] = {
        {0, "10baseT/Half", 10, 1, DUPLEX_HALF, 2, 4, T},
        {3, "100baseT/Full", 100, 1, DUPLEX_FULL, 2, 4, T},
        {5, "1000baseT/Full", 1000, 1, DUPLEX_FULL, 4, 4, T},
        {6, "Autoneg", -1, 0, DUPLEX_UNKNOWN, 0, 0, NONE},
        {12, "10000baseT/Full", 10000, 1, DUPLEX_FULL, 4, 4, T},
        {15, "2500baseX/Full", 2500, 1, DUPLEX_FULL, 0, 0, S | C | L},
        {18, "10000baseKX4/Full", 10000, 4, DUPLEX_FULL, 0, 0, K},
        {20, "10000baseR_FEC", 10000, 1, DUPLEX_FULL, 0, 0, NONE},
        {21, "20000baseMLD2/Full", 20000, 2, DUPLEX_FULL, 0, 0, MLD},
        {31, "25000baseCR/Full", 25000, 1, DUPLEX_FULL, 0, 0, C},
        {39, "100000baseLR4_ER4/Full", 100000, 4, DUPLEX_FULL, 0, 0, L | E},
        {41, "1000baseX/Full", 1000, 1, DUPLEX_FULL, 0, 0, S | C | L},
        {45, "10000baseLRM/Full", 10000, 1, DUPLEX_FULL, 0, 0, L},
        {47, "2500baseT/Full", 2500, 1, DUPLEX_FULL, 4, 4, T},
        {49, "None", -1, 0, DUPLEX_UNKNOWN, 0, 0, NONE},
        {55, "50000baseLR_ER_FR/Full", 50000, 1, DUPLEX_FULL, 0, 0, L | E | F},
        {64, "200000baseLR4_ER4_FR4/Full", 200000, 4, DUPLEX_FULL, 0, 0, L | E | F},
        {67, "100baseT1/Full", 100, 1, DUPLEX_FULL, 1, 1, T},
        {74, "LLRS", -1, 0, DUPLEX_UNKNOWN, 0, 0, NONE},
        {90, "100baseFX/Half", 100, 1, DUPLEX_HALF, 0, 0, F},
        {92, "10baseT1L/Full", 10, 1, DUPLEX_FULL, 1, 1, T},
        {96, "800000baseDR8_2/Full", 800000, 8, DUPLEX_FULL, 0, 0, D},
        {98, "800000baseVR8/Full", 800000, 8, DUPLEX_FULL, 0, 0, V},
        {101, "10baseT1S_P2MP/Half", 10, 1, DUPLEX_HALF, 1, 1, T},
        {102, "10baseT1BRR/Full", 10, 1, DUPLEX_FULL, 1, 1, T},
        {124, "1600000baseDR8_2/Full", 1600000, 8, DUPLEX_FULL, 0, 0, D},
    };
    for (auto &c : cases) {
        const link_mode_info &p = link_mode_params[c.mode];
        // Checking the name at the same index ties the parameters to the mode; an entry inserted
        // or dropped in one table alone would shift the two against each other.
        EXPECT_STREQ(link_mode_names[c.mode], c.name);
        EXPECT_EQ(p.speed, c.speed) << c.name;
        EXPECT_EQ(p.lanes, c.lanes) << c.name;
        EXPECT_EQ(p.duplex, c.duplex) << c.name;
        EXPECT_EQ(p.min_pairs, c.min_pairs) << c.name;
        EXPECT_EQ(p.pairs, c.pairs) << c.name;
        EXPECT_EQ(p.mediums, c.media) << c.name;
    }
    // Every mode whose name has a duplex part has a speed; the others do not.
    int speeds = 0;
    for (unsigned i = 0; i < ETHTOOL_LINK_MODE_COUNT; i++) {
        // A leading digit is taken as the sign of a speed: "10baseT/Half" has one, while
        // "Autoneg", "None" and "LLRS" do not and must hold -1.
        bool named_speed = link_mode_names[i][0] >= '0' && link_mode_names[i][0] <= '9';
        EXPECT_EQ(link_mode_params[i].speed != -1, named_speed) << link_mode_names[i];
        speeds += named_speed;
    }
    // 112 of the 125 modes have a speed. The fixed total makes a changed or added name show up
    // even where name and parameters still agree with each other.
    EXPECT_EQ(speeds, 125 - 13);
    ethtool_link_ksettings ks = {};
    // Mode 39 is 100000baseLR4_ER4/Full, so speed, 4 lanes and full duplex must arrive in the
    // settings as the table has them.
    ethtool_params_from_link_mode(&ks, 39);
    EXPECT_EQ(ks.base.speed, 100000u);
    EXPECT_EQ(ks.lanes, 4u);
    EXPECT_EQ(ks.base.duplex, DUPLEX_FULL);
}

TEST_F(ethtool_common, media_names_map_to_their_numbers)
{
    // These names begin with a capital "Base", unlike the "base" inside the mode names. "BaseX"
    // and an empty string get 10, the same answer as "None", so the result cannot tell an unknown
    // name from a deliberate none.
    EXPECT_EQ(ethtool_str_to_medium("BaseT"), 0u);
    EXPECT_EQ(ethtool_str_to_medium("BaseL"), 4u);
    EXPECT_EQ(ethtool_str_to_medium("BaseMLD"), 9u);
    EXPECT_EQ(ethtool_str_to_medium("None"), 10u);
    EXPECT_EQ(ethtool_str_to_medium("BaseX"), 10u);
    EXPECT_EQ(ethtool_str_to_medium(""), 10u);
}

// The registration check looks at whether the operation is present; this body only gives it an
// address.
int coalesce_op(net_device *, ethtool_coalesce *, kernel_ethtool_coalesce *, netlink_extack *) { return 0; }
int fields_op(net_device *, ethtool_rxfh_fields *) { return 0; }

TEST_F(ethtool_common, registration_refuses_inconsistent_operations)
{
    struct {
        const char *what;
        // Held by value in the table, which outlives the device registered with its address in the
        // loop below.
        ethtool_ops ops;
        int ret;
    } cases[] = {
        {"empty", {}, 0},
        {"coalescing setter without parameters", [] { ethtool_ops o = {}; o.set_coalesce = coalesce_op; return o; }(),
         -EINVAL},
        {"coalescing setter with parameters",
         [] { ethtool_ops o = {}; o.set_coalesce = coalesce_op; o.supported_coalesce_params = 1; return o; }(), 0},
        {"one RSS context", [] { ethtool_ops o = {}; o.rxfh_max_num_contexts = 1; return o; }(), -EINVAL},
        {"two RSS contexts", [] { ethtool_ops o = {}; o.rxfh_max_num_contexts = 2; return o; }(), 0},
        {"input transforms without fields", [] { ethtool_ops o = {}; o.supported_input_xfrm = 1; return o; }(),
         -EINVAL},
        {"input transforms, per-context fields without keys",
         [] {
             ethtool_ops o = {};
             o.supported_input_xfrm = 1;
             o.get_rxfh_fields = fields_op;
             o.cap_flags = ETHTOOL_CAP_RSS_CTX_FIELDS;
             return o;
         }(),
         -EINVAL},
        {"input transforms, both per-context flags",
         [] {
             ethtool_ops o = {};
             o.supported_input_xfrm = 1;
             o.get_rxfh_fields = fields_op;
             // The two per-context cases differ only in the key capability: fields per context are
             // accepted together with input transforms once keys are per context too.
             o.cap_flags = ETHTOOL_CAP_RSS_CTX_FIELDS | ETHTOOL_CAP_RSS_CTX_KEY;
             return o;
         }(),
         0},
    };
    for (auto &c : cases) {
        EXPECT_EQ(ethtool_check_ops(&c.ops), c.ret) << c.what;
        testdev::config cfg;
        cfg.ethtool_ops = &c.ops;
        // 1 is none of the expected results, so a match shows that add_dev really stored one. It
        // must be the same code that the direct call gave, which shows that registration runs this
        // check.
        int err = 1;
        net_device *dev = net_test::add_dev(&init_net, cfg, "etreg0", &err);
        EXPECT_EQ(err, c.ret) << c.what;
        EXPECT_EQ(dev != nullptr, c.ret == 0) << c.what;
        // A refused registration gives no device. An accepted one has to go before the next case,
        // which uses the same name.
        if (dev)
            net_test::remove_dev(dev);
    }
}

TEST_F(ethtool_common, string_set_counts_come_from_the_tables_or_the_driver)
{
    ethtool_ops ops = full_ops();
    testdev::config cfg;
    cfg.ethtool_ops = &ops;
    net_device *dev = net_test::add_dev(&init_net, cfg, "etcnt0");
    ASSERT_NE(dev, nullptr);
    drv.stats_names = {"a", "b"};
    EXPECT_EQ(__ethtool_get_sset_count(dev, ETH_SS_LINK_MODES), 125);
    EXPECT_EQ(__ethtool_get_sset_count(dev, ETH_SS_FEATURES), 64);
    EXPECT_EQ(__ethtool_get_sset_count(dev, ETH_SS_RSS_HASH_FUNCS), 3);
    EXPECT_EQ(__ethtool_get_sset_count(dev, ETH_SS_TUNABLES), 5);
    EXPECT_EQ(__ethtool_get_sset_count(dev, ETH_SS_PHY_TUNABLES), 4);
    // Checked before the statistics sets are asked for, while the counter can only reflect the
    // fixed tables.
    EXPECT_EQ(drv.sset_calls, 0) << "the fixed sets never ask the driver";
    EXPECT_EQ(__ethtool_get_sset_count(dev, ETH_SS_STATS), 2);
    EXPECT_EQ(__ethtool_get_sset_count(dev, ETH_SS_PHY_STATS), 0);
    // Both statistics sets reached the driver, so the 0 for ETH_SS_PHY_STATS is the driver's own
    // answer and not a missing operation, which would be -EOPNOTSUPP as below.
    EXPECT_EQ(drv.sset_calls, 2);
    ethtool_ops bare = {};
    // With no operations the fixed tables still answer, and only the driver's set fails.
    dev->ethtool_ops = &bare;
    EXPECT_EQ(__ethtool_get_sset_count(dev, ETH_SS_STATS), -EOPNOTSUPP);
    EXPECT_EQ(__ethtool_get_sset_count(dev, ETH_SS_LINK_MODES), 125);
    // The device goes back to the operations it was registered with before it is removed.
    dev->ethtool_ops = &ops;
    net_test::remove_dev(dev);
}

TEST_F(ethtool_common, the_link_is_up_only_while_running_and_the_driver_says_so)
{
    ethtool_ops ops = full_ops();
    ethtool_ops generic = {};
    generic.get_link = ethtool_op_get_link;
    testdev::config cfg;
    cfg.ethtool_ops = &ops;
    net_device *dev = net_test::add_dev(&init_net, cfg, "etlnk0");
    ASSERT_NE(dev, nullptr);
    // Held over opening, the link queries and closing, and released before the device is removed.
    rtnl_lock();
    // The driver's link state is not touched between here and the 1 after dev_open, so this 0
    // comes from the device not running.
    EXPECT_EQ(__ethtool_get_link(dev), 0) << "not running";
    ASSERT_EQ(dev_open(dev, nullptr), 0);
    EXPECT_EQ(__ethtool_get_link(dev), 1);
    drv.link = 0;
    EXPECT_EQ(__ethtool_get_link(dev), 0);
    // The generic operation follows the carrier.
    dev->ethtool_ops = &generic;
    // drv.link is still 0 from above, so the 1 after netif_carrier_on can only come from the
    // carrier. Going off first makes the two answers differ.
    netif_carrier_off(dev);
    EXPECT_EQ(__ethtool_get_link(dev), 0);
    netif_carrier_on(dev);
    EXPECT_EQ(__ethtool_get_link(dev), 1);
    ethtool_ops bare = {};
    dev->ethtool_ops = &bare;
    EXPECT_EQ(__ethtool_get_link(dev), -EOPNOTSUPP);
    // Restored before dev_close, so closing and removal run with the registered operations.
    dev->ethtool_ops = &ops;
    dev_close(dev);
    rtnl_unlock();
    net_test::remove_dev(dev);
}

TEST_F(ethtool_common, legacy_records_convert_to_link_settings_and_back)
{
    // The mask has four 32-bit words, and mode n is bit n % 32 of word n / 32. A legacy record
    // holds only modes 0-31, so the conversion returns false as soon as a higher mode is set.
    u32 mask[4] = {0x11, 0, 0, 0};
    u32 legacy = 0;
    EXPECT_TRUE(ethtool_convert_link_mode_to_legacy_u32(&legacy, mask));
    EXPECT_EQ(legacy, 0x11u);
    // Bit 8 of word 1 is mode 32 + 8 = 40, which has no place in the legacy word.
    mask[1] = 1 << 8; // mode 40
    EXPECT_FALSE(ethtool_convert_link_mode_to_legacy_u32(&legacy, mask));
    mask[1] = 0;
    // Bits 29-31 of word 3 are 96 + 29 = 125 up to 127, beyond the last mode, 124, so they do not
    // make the conversion lossy.
    mask[3] = 0xe0000000; // bits 125-127 do not count
    EXPECT_TRUE(ethtool_convert_link_mode_to_legacy_u32(&legacy, mask));
    mask[3] = 1u << 28; // mode 124
    EXPECT_FALSE(ethtool_convert_link_mode_to_legacy_u32(&legacy, mask));
    // The bit left in word 3 must be gone afterwards: the conversion rewrites the whole mask, not
    // only its first word.
    ethtool_convert_legacy_u32_to_link_mode(mask, 0x5);
    EXPECT_EQ(mask[0], 5u);
    EXPECT_EQ(mask[3], 0u);

    ethtool_cmd cmd = {};
    cmd.supported = 0x2f;
    cmd.advertising = 0x20;
    cmd.lp_advertising = 0x8;
    // The legacy record splits the speed into two halves: (0x1 << 16) | 0x2345 = 0x12345.
    cmd.speed = 0x2345;
    cmd.speed_hi = 0x1;
    cmd.duplex = DUPLEX_FULL;
    cmd.port = 3;
    cmd.phy_address = 7;
    cmd.autoneg = 1;
    cmd.eth_tp_mdix_ctrl = 2;
    ethtool_link_ksettings ks;
    // Filled with a pattern so that the zeros expected below, in the second word of supported and
    // in lanes, show that the conversion clears what it does not set.
    std::memset(&ks, 0xee, sizeof(ks));
    EXPECT_TRUE(convert_legacy_settings_to_link_ksettings(&ks, &cmd));
    EXPECT_EQ(ks.base.speed, 0x12345u);
    EXPECT_EQ(ks.link_modes.supported[0], 0x2fu);
    EXPECT_EQ(ks.link_modes.supported[1], 0u);
    EXPECT_EQ(ks.link_modes.lp_advertising[0], 0x8u);
    EXPECT_EQ(ks.base.port, 3);
    EXPECT_EQ(ks.base.phy_address, 7);
    EXPECT_EQ(ks.base.eth_tp_mdix_ctrl, 2);
    EXPECT_EQ(ks.lanes, 0u);
    // A single non-zero maxrxpkt turns the result to false, which tells the caller that the record
    // held something the conversion does not carry over.
    cmd.maxrxpkt = 1;
    EXPECT_FALSE(convert_legacy_settings_to_link_ksettings(&ks, &cmd));

    ethtool_link_ksettings a = {}, b = {};
    a.link_modes.supported[0] = 0xff;
    a.link_modes.advertising[0] = 0x0f;
    a.link_modes.lp_advertising[0] = 0x3;
    b.link_modes.supported[0] = 0x3c;
    b.link_modes.advertising[0] = 0x06;
    // Supported and advertised modes are combined with AND: 0xff & 0x3c = 0x3c and 0x0f & 0x06 =
    // 0x06. The partner's modes stay at 0x3 although b has none, so they are not part of the
    // intersection.
    ethtool_intersect_link_masks(&a, &b);
    EXPECT_EQ(a.link_modes.supported[0], 0x3cu);
    EXPECT_EQ(a.link_modes.advertising[0], 0x06u);
    EXPECT_EQ(a.link_modes.lp_advertising[0], 0x3u);

    // Legacy flags from the features 7, 8, 15, 38 and 39.
    testdev::config cfg;
    // Only allocated and never registered, hence free_netdev at the end and not remove_dev.
    net_device *dev = testdev::alloc(cfg, "etflg0");
    ASSERT_NE(dev, nullptr);
    // Features 7, 8 and 15 keep their bit number in the legacy flags, while 38 and 39 lie past 32
    // bits and move to 27 and 28. Feature 3 has no legacy flag and must not appear.
    dev->features = (1ull << 7) | (1ull << 15) | (1ull << 39) | (1ull << 3);
    EXPECT_EQ(__ethtool_get_flags(dev), (1u << 7) | (1u << 15) | (1u << 28));
    dev->features = (1ull << 8) | (1ull << 38);
    EXPECT_EQ(__ethtool_get_flags(dev), (1u << 8) | (1u << 27));
    free_netdev(dev);

    // One string-set entry per call, cut to 31 characters.
    u8 buf[64];
    // The non-zero fill makes a missing terminator visible in the string comparisons.
    std::memset(buf, 0x55, sizeof(buf));
    u8 *at = buf;
    ethtool_sprintf(&at, "q%d_%s", 3, "rx");
    ethtool_puts(&at, "a-string-that-is-much-longer-than-thirty-two");
    // Each call moves the cursor by a full 32-byte entry whatever the text's length, so two calls
    // end at 64. The second text is cut to 31 characters and a NUL.
    EXPECT_EQ(at, buf + 64);
    EXPECT_STREQ(reinterpret_cast<char *>(buf), "q3_rx");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf + 32)), "a-string-that-is-much-longer-th");
}

TEST_F(ethtool_common, indirection_tables_resize_only_when_their_pattern_survives)
{
    // The first table repeats every 4 entries, so its first half can stand for the whole. The
    // second holds the same queues, but its halves differ, and halving it would change the spread.
    const u32 periodic[8] = {0, 1, 2, 3, 0, 1, 2, 3};
    const u32 mirrored[8] = {0, 1, 2, 3, 3, 2, 1, 0};
    struct {
        const u32 *table;
        // user_size is the size the user configured, and 0 means that none was, so even the
        // mirrored table may shrink. Otherwise the new size may not be below it: 8 to 4 fails for
        // user size 8. Growing needs a whole multiple of the old size, so 4 to 8 works and 4 to 6
        // does not.
        u32 old_size, new_size, user_size;
        bool ok;
    } cases[] = {
        {periodic, 8, 4, 4, true},  {mirrored, 8, 4, 4, false}, {mirrored, 8, 4, 0, true},
        {mirrored, 8, 8, 8, true},  {periodic, 4, 8, 4, true},  {periodic, 4, 6, 4, false},
        {periodic, 8, 2, 4, false}, {periodic, 8, 3, 2, false}, {periodic, 8, 4, 8, false},
    };
    for (auto &c : cases)
        EXPECT_EQ(ethtool_rxfh_can_resize(c.table, c.old_size, c.new_size, c.user_size), c.ok)
            << c.old_size << "->" << c.new_size << " user " << c.user_size << " " << (c.table == periodic);

    struct {
        // Accepted values have bits 4 and 5 both set or both clear, likewise bits 6 and 7, and
        // nothing else. 0x10 has half of the first pair, 0x70 half of the second, and 0x1f0 adds
        // bit 8 to two full pairs.
        u64 fields;
        bool sym;
    } sym[] = {{0, true}, {0x30, true}, {0xc0, true}, {0xf0, true}, {0x10, false}, {0x70, false}, {0x1f0, false},
               {0x02, false}};
    for (auto &c : sym)
        EXPECT_EQ(ethtool_rxfh_config_is_sym(c.fields), c.sym) << std::hex << c.fields;
}

// A driver with RSS contexts and classification rules the tests set.
struct rss_state {
    u32 rings = 8;
    u32 indir[8] = {};
    std::vector<std::pair<u64, u32>> rules; // action, flow type (RSS context in rss_ctx)
    // Runs parallel to rules: entry i is the context of rule i. The two must be filled and cleared
    // together, because the rule lookup uses one index for both.
    std::vector<u32> rule_ctx;
    std::vector<u32> removed;
};
// Global because the callbacks below get no pointer to it; the test resets it before use.
rss_state rss;

int rss_get_rxnfc(net_device *, ethtool_rxnfc *info, u32 *locs)
{
    switch (info->cmd) {
    case ETHTOOL_GRXCLSRLCNT:
        info->rule_cnt = u32(rss.rules.size());
        return 0;
    case ETHTOOL_GRXCLSRLALL:
        // Bounded by the caller's rule_cnt, the room in locs, as well as by the rules that exist.
        // Locations start at 10, so code that confuses a location with a position fails.
        for (u32 i = 0; i < info->rule_cnt && i < rss.rules.size(); i++)
            locs[i] = 10 + i;
        return 0;
    case ETHTOOL_GRXCLSRULE: {
        // The subtraction is unsigned: a location below 10 wraps to a huge number, for example 9
        // to 0xffffffff, and is refused by the range check below.
        u32 i = info->fs.location - 10;
        if (i >= rss.rules.size())
            return -EINVAL;
        info->fs.ring_cookie = rss.rules[i].first;
        info->fs.flow_type = rss.rules[i].second;
        info->rss_context = rss.rule_ctx[i];
        return 0;
    }
    }
    return -EOPNOTSUPP;
}
// Has to match the 8 entries of rss.indir, which rss_get_rxfh copies in full.
u32 rss_indir_size(net_device *) { return 8; }
int rss_get_rxfh(net_device *, ethtool_rxfh_param *p)
{
    // The table is copied only when the caller supplies room for one.
    if (p->indir)
        std::memcpy(p->indir, rss.indir, sizeof(rss.indir));
    return 0;
}
int rss_remove(net_device *, ethtool_rxfh_context *, u32 id, netlink_extack *)
{
    // Records the ids so that the test can tell which contexts were removed through the driver.
    rss.removed.push_back(id);
    return 0;
}

// Adds a context of size entries whose table is entries i % mod + base.
u32 add_context(net_device *dev, u32 size, u32 base, u32 mod)
{
    ethtool_rxfh_context *ctx = ethtool_rxfh_ctx_alloc(dev->ethtool_ops, size, 40);
    EXPECT_NE(ctx, nullptr);
    for (u32 i = 0; i < size; i++)
        ethtool_rxfh_context_indir(ctx)[i] = base + i % mod;
    // Marks the whole table as chosen by the user, which the resize checks take into account.
    ctx->indir_user_size = size;
    // Static, so an id is not handed out twice even when a context has been removed in between.
    static u32 next_id = 1;
    u32 id = next_id++;
    // xa_store returns the previous entry, so null means the id was free. From here on the context
    // belongs to the device's array and the test does not free it.
    EXPECT_EQ(xa_store(&dev->ethtool.rss_ctx, id, ctx, GFP_KERNEL), nullptr);
    return id;
}

TEST_F(ethtool_common, channel_counts_may_not_cut_queues_that_rss_or_rules_use)
{
    rss = rss_state();
    ethtool_ops ops = {};
    // Room for 16 entries per context, twice the size in use; this is what later lets the contexts
    // grow to 16 and refuses 32.
    ops.rxfh_indir_space = 16;
    ops.rxfh_key_space = 40;
    ops.rxfh_priv_size = 6;
    ops.rxfh_max_num_contexts = 8;
    ops.get_rxnfc = rss_get_rxnfc;
    ops.get_rxfh_indir_size = rss_indir_size;
    ops.get_rxfh = rss_get_rxfh;
    ops.remove_rxfh_context = rss_remove;
    testdev::config cfg;
    cfg.ethtool_ops = &ops;
    net_device *dev = net_test::add_dev(&init_net, cfg, "etchn0");
    ASSERT_NE(dev, nullptr);

    // The context's layout: private bytes rounded to 8, room for the larger table and key.
    ethtool_rxfh_context *probe = ethtool_rxfh_ctx_alloc(&ops, 4, 16);
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(probe->indir_size, 4u);
    EXPECT_EQ(probe->key_size, 16u);
    EXPECT_EQ(probe->priv_size, 6u);
    // The key comes after room for 16 entries, at 8 + 64 = 72, although this context uses only 4.
    // A table can then grow up to the full space without running into the key.
    EXPECT_EQ(probe->key_off, 8u + 16 * 4);
    EXPECT_EQ(reinterpret_cast<u8 *>(ethtool_rxfh_context_indir(probe)), probe->data + 8);
    // Never stored in the device's array, so it has to be freed by hand.
    kfree(probe);

    rtnl_lock();
    u32 id = add_context(dev, 8, 0, 3); // queues 0-2
    ethtool_channels ch = {};
    netlink_extack extack = {};
    genl_request req = {};
    req.extack = &extack;
    // Two channels are queues 0 and 1, but the table 0,1,2,0,1,2,0,1 also uses queue 2. The
    // message names that highest queue, and three channels are enough.
    ch.combined_count = 2;
    EXPECT_EQ(ethtool_check_max_channel(dev, ch, &req), -EINVAL);
    EXPECT_STREQ(extack.msg, "requested channel counts are too low for existing indirection table (2)");
    ch.combined_count = 3;
    EXPECT_EQ(ethtool_check_max_channel(dev, ch, &req), 0);
    ch.combined_count = 1;
    ch.rx_count = 2;
    // One combined and two receive channels make three queues. The request is null here, so the
    // check must also work with nowhere to put a message.
    EXPECT_EQ(ethtool_check_max_channel(dev, ch, nullptr), 0) << "combined plus receive";

    // Rules: drop and wake rules and those of a virtual function do not count; a rule into an
    // RSS context adds its largest queue.
    rss.rules = {{RX_CLS_FLOW_DISC, 1}, {RX_CLS_FLOW_WAKE, 1}, {(1ull << 32) | 9, 1}, {4, 1}};
    rss.rule_ctx = {0, 0, 0, 0};
    u64 max = 0;
    EXPECT_EQ(ethtool_get_max_rxnfc_channel(dev, &max), 0);
    // The virtual function's rule has a 1 above bit 31 and ring 9 below it; had it counted, the
    // result would be 9.
    EXPECT_EQ(max, 4u);
    ch = {};
    // Four channels cover the context's queue 2 but not the rule's queue 4, so the refusal comes
    // from the rules and has their message.
    ch.combined_count = 4;
    extack = {};
    EXPECT_EQ(ethtool_check_max_channel(dev, ch, &req), -EINVAL);
    EXPECT_STREQ(extack.msg, "requested channel counts are too low for existing ntuple filter settings");
    rss.rules.push_back({3, FLOW_RSS | 1});
    // Pushed along with the rule to keep the two vectors in step. The rule's ring 3 is an offset
    // added to the context's queues, 0-2, and so reaches queue 5.
    rss.rule_ctx.push_back(id);
    EXPECT_EQ(ethtool_get_max_rxnfc_channel(dev, &max), 0);
    EXPECT_EQ(max, 5u) << "queue 3 plus the context's queue 2";
    EXPECT_EQ(ethtool_check_rss_ctx_busy(dev, id), -EBUSY);
    EXPECT_EQ(ethtool_check_rss_ctx_busy(dev, id + 1), 0);
    rss.rules.clear();
    rss.rule_ctx.clear();
    // Having no rules is an error for this query, yet ethtool_check_max_channel still succeeds
    // below with the rules empty, so it does not pass the error on.
    EXPECT_EQ(ethtool_get_max_rxnfc_channel(dev, &max), -EINVAL) << "no rules";
    EXPECT_EQ(ethtool_check_rss_ctx_busy(dev, id), 0);

    // A user-set default table counts too.
    for (u32 i = 0; i < 8; i++)
        rss.indir[i] = i == 5 ? 6 : 0;
    // A non-zero size marks the default table as set by the user. Its entry 5 points at queue 6,
    // so five channels are too few and seven are enough.
    dev->ethtool.rss_indir_user_size = 8;
    ch = {};
    ch.combined_count = 5;
    extack = {};
    EXPECT_EQ(ethtool_check_max_channel(dev, ch, &req), -EINVAL);
    EXPECT_STREQ(extack.msg, "requested channel counts are too low for existing indirection table (6)");
    ch.combined_count = 7;
    EXPECT_EQ(ethtool_check_max_channel(dev, ch, &req), 0);

    // Resizing the contexts: 8 entries of period 3 do not shrink to 4; growing to 16 repeats.
    EXPECT_EQ(ethtool_rxfh_ctxs_can_resize(dev, 4), -EINVAL);
    EXPECT_EQ(ethtool_rxfh_ctxs_can_resize(dev, 32), -EINVAL) << "beyond the table space";
    EXPECT_EQ(ethtool_rxfh_ctxs_can_resize(dev, 16), 0);
    // Done only after ethtool_rxfh_ctxs_can_resize has agreed to the same size.
    ethtool_rxfh_ctxs_resize(dev, 16);
    auto *ctx = static_cast<ethtool_rxfh_context *>(xa_load(&dev->ethtool.rss_ctx, id));
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->indir_size, 16u);
    // The first 8 entries are copied, not the period of 3 continued: entry 8 repeats entry 0 and
    // is 0, where continuing would give 8 % 3 = 2.
    for (u32 i = 8; i < 16; i++)
        EXPECT_EQ(ethtool_rxfh_context_indir(ctx)[i], (i % 8) % 3) << i;

    // A lost context is removed; the lost default table forgets its user size.
    u32 other = add_context(dev, 8, 0, 1);
    // Cleared so that the messages searched for below come from the two losses.
    test_log::clear();
    ethtool_rxfh_context_lost(dev, other);
    // The entry disappears without a call to the driver's remove operation, as the list of removed
    // ids at the end shows.
    EXPECT_EQ(xa_load(&dev->ethtool.rss_ctx, other), nullptr);
    ethtool_rxfh_indir_lost(dev);
    EXPECT_FALSE(netif_is_rxfh_configured(dev));
    std::string log = test_log::plain();
    EXPECT_NE(log.find("etchn0: device error, RSS context " + std::to_string(other) + " lost"), std::string::npos)
        << log;
    EXPECT_NE(log.find("etchn0: device error, RSS indirection table lost"), std::string::npos) << log;
    rtnl_unlock();

    // Unregistration removes the remaining contexts through the driver.
    net_test::remove_dev(dev);
    // Holds only the first context; the lost one was already out of the array and must not be
    // removed a second time.
    EXPECT_EQ(rss.removed, std::vector<u32>{id});
}

TEST_F(ethtool_common, time_stamping_information_adds_the_software_stamps)
{
    ethtool_ops ops = {};
    ops.get_ts_info = ethtool_op_get_ts_info;
    testdev::config cfg;
    cfg.ethtool_ops = &ops;
    net_device *dev = net_test::add_dev(&init_net, cfg, "etts0");
    ASSERT_NE(dev, nullptr);
    kernel_ethtool_ts_info info;
    // The fill makes sure that the expected fields, the zero phc_source among them, are written by
    // the call and not left over.
    std::memset(&info, 0x77, sizeof(info));
    EXPECT_EQ(__ethtool_get_ts_info(dev, &info), 0);
    EXPECT_EQ(info.cmd, ETHTOOL_GET_TS_INFO);
    EXPECT_EQ(info.so_timestamping, 0x1au);
    // -1 stands for no hardware clock, which is why asking for clock 3 below finds no device.
    EXPECT_EQ(info.phc_index, -1);
    EXPECT_EQ(info.phc_source, 0u);
    EXPECT_TRUE(net_support_hwtstamp_qualifier(dev, 0));
    EXPECT_FALSE(net_support_hwtstamp_qualifier(dev, 1));
    // Asked for a hardware clock the device does not have: no device answers.
    EXPECT_EQ(ethtool_get_ts_info_by_phc(dev, &info, 3, 0), -ENODEV);
    net_test::remove_dev(dev);
}

} // namespace
