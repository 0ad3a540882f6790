// The ethtool ioctl interface on test devices: command records in user memory handed to
// dev_ethtool, a driver of the tests' own answering and logging; the link-settings handshake,
// string counts, wake-on-LAN, features, per-queue coalescing rights, RSS contexts, channels,
// the notifications that follow, pause, energy-efficient Ethernet and FEC records, and records
// that are short, unmapped or out of range.
#include "net/ethtool_env.h"

#include <tests/shared/printk_capture.h>
#include <tests/shared/without_caps.h>
#include <uapi/vorel/ethtool_netlink_more.h>
#include <vorel/ethtool_msgs.h>
#include <uapi/vorel/if.h>
#include <vorel/flow_offload.h>
#include <vorel/uts_release.h>

namespace {

using namespace ethtool_test;

// What the driver holds and how often it was asked.
struct io_driver {
    // Holds the supported modes, the enabled ones and the password that io_get_wol reports and
    // io_set_wol changes.
    ethtool_wolinfo wol = {};
    int set_wol_calls = 0;
    ethtool_channels ch = {};
    int set_channels_calls = 0;
    // The operations copy indir_size entries in and out of this table, so indir_size must not
    // exceed 128.
    u32 indir[128] = {};
    u32 indir_size = 128;
    u8 key[40] = {};
    int rings = 8;
    std::vector<std::string> log;
    // Only the number of elements matters: it sets the string count, and the names are made from
    // the index.
    std::vector<u32> stats;
    u32 coalesce_usecs[4] = {};
};
// Replaced in SetUp, so no test sees calls or settings of another.
io_driver io;

void io_get_wol(net_device *, ethtool_wolinfo *w)
{
    // Filled field by field, which leaves the command word of the caller's record as it was.
    w->supported = io.wol.supported;
    w->wolopts = io.wol.wolopts;
    std::memcpy(w->sopass, io.wol.sopass, sizeof(w->sopass));
}
int io_set_wol(net_device *, ethtool_wolinfo *w)
{
    io.set_wol_calls++;
    // The supported modes are not taken over, so a write cannot widen what the driver claims to
    // support.
    io.wol.wolopts = w->wolopts;
    std::memcpy(io.wol.sopass, w->sopass, sizeof(w->sopass));
    return 0;
}
void io_get_channels(net_device *, ethtool_channels *c)
{
    // The assignment below overwrites the whole record, including the command, which is 0 in
    // io.ch. It is saved here and put back.
    u32 cmd = c->cmd;
    *c = io.ch;
    c->cmd = cmd;
}
int io_set_channels(net_device *, ethtool_channels *c)
{
    io.set_channels_calls++;
    // Only the four counts are stored; the maxima in io.ch stay as the test set them.
    io.ch.rx_count = c->rx_count;
    io.ch.tx_count = c->tx_count;
    io.ch.other_count = c->other_count;
    io.ch.combined_count = c->combined_count;
    return 0;
}
int io_sset_count(net_device *, int sset)
{
    // Matches the two results io_self_test writes, so the result buffer has room for both.
    if (sset == ETH_SS_TEST)
        return 2;
    return sset == ETH_SS_STATS ? int(io.stats.size()) : -EOPNOTSUPP;
}
bool io_testing_seen;
void io_self_test(net_device *dev, vorel::ethtool_test *test, u64 *data)
{
    // Samples the testing mark from inside the operation, the one moment at which the test can see
    // it set.
    io_testing_seen = netif_testing(dev);
    test->flags |= 4;
    data[0] = 7;
    data[1] = 8;
}
void io_strings(net_device *, u32 sset, u8 *data)
{
    // ethtool_sprintf moves data on by one 32-byte slot per call, so name i lies at i * 32. For
    // any other string set the condition fails at once and nothing is written.
    for (size_t i = 0; sset == ETH_SS_STATS && i < io.stats.size(); i++)
        ethtool_sprintf(&data, "stat%u", unsigned(i));
}
int io_rings(net_device *) { return io.rings; }
u32 io_indir_size(net_device *) { return io.indir_size; }
u32 io_key_size(net_device *) { return sizeof(io.key); }
int io_get_rxfh(net_device *, ethtool_rxfh_param *p)
{
    // Table and key are optional: a null pointer means that part was not asked for.
    if (p->indir)
        std::memcpy(p->indir, io.indir, io.indir_size * 4);
    if (p->key)
        std::memcpy(p->key, io.key, sizeof(io.key));
    p->hfunc = 1;
    p->input_xfrm = 0;
    return 0;
}
int io_set_rxfh(net_device *, ethtool_rxfh_param *p, netlink_extack *)
{
    // Logged before anything is stored, so an empty log proves that a refused request did not get
    // here.
    io.log.push_back("set_rxfh");
    if (p->indir)
        std::memcpy(io.indir, p->indir, io.indir_size * 4);
    if (p->key)
        std::memcpy(io.key, p->key, sizeof(io.key));
    return 0;
}
// The three context operations just log the id and keep no table. What a later read of a context
// returns can therefore not come from this driver's state.
int io_create_ctx(net_device *, ethtool_rxfh_context *ctx, const ethtool_rxfh_param *p, netlink_extack *)
{
    io.log.push_back("create " + std::to_string(p->rss_context));
    return 0;
}
int io_modify_ctx(net_device *, ethtool_rxfh_context *, const ethtool_rxfh_param *p, netlink_extack *)
{
    io.log.push_back("modify " + std::to_string(p->rss_context));
    return 0;
}
int io_remove_ctx(net_device *, ethtool_rxfh_context *, u32 id, netlink_extack *)
{
    io.log.push_back("remove " + std::to_string(id));
    return 0;
}
int io_get_pq(net_device *, u32 queue, ethtool_coalesce *ec)
{
    // Four queues, matching the size of coalesce_usecs; the check comes before the index is used.
    if (queue >= 4)
        return -EINVAL;
    ec->params[0] = io.coalesce_usecs[queue];
    return 0;
}
int io_set_pq(net_device *, u32 queue, ethtool_coalesce *ec)
{
    if (queue >= 4)
        return -EINVAL;
    // Queue 2 refuses a delay above 100.
    if (queue == 2 && ec->params[0] > 100)
        return -ERANGE;
    // Reached only for accepted values, so a refused write leaves the queue unchanged.
    io.coalesce_usecs[queue] = ec->params[0];
    return 0;
}

int io_eeprom_len(net_device *) { return 10000; }
// Not part of io_driver, so SetUp does not reset it; a test that sets it has to put -1 back.
int io_eeprom_zero_at = -1; // a read at this offset answers no bytes
int io_get_eeprom(net_device *, ethtool_eeprom *ee, u8 *data)
{
    // The log shows how a request was cut into reads, as offset+length, for example "eeprom
    // 4196+904".
    io.log.push_back("eeprom " + std::to_string(ee->offset) + "+" + std::to_string(ee->len));
    if (int(ee->offset) == io_eeprom_zero_at) {
        ee->len = 0;
        return 0;
    }
    // Each byte is the low part of its own EEPROM offset, so data from the wrong place is noticed.
    for (u32 i = 0; i < ee->len; i++)
        data[i] = u8(ee->offset + i);
    return 0;
}
void io_drvinfo(net_device *, ethtool_drvinfo *info) { std::strcpy(info->driver, "tdrv"); }
int io_regs_len(net_device *) { return 6; }
void io_regs(net_device *, ethtool_regs *regs, void *buf)
{
    regs->version = 3;
    // Exactly the six bytes io_regs_len announces, with no terminating NUL.
    std::memcpy(buf, "REGS!!", 6);
}

ethtool_ops io_ops()
{
    // Link state and link settings still come from full_ops() and the drv state; the string count
    // and names are replaced by this file's versions.
    ethtool_ops o = full_ops();
    o.get_wol = io_get_wol;
    o.set_wol = io_set_wol;
    o.get_channels = io_get_channels;
    o.set_channels = io_set_channels;
    o.get_sset_count = io_sset_count;
    o.get_strings = io_strings;
    o.get_rx_ring_count = io_rings;
    o.get_rxfh_indir_size = io_indir_size;
    o.get_rxfh_key_size = io_key_size;
    o.get_rxfh = io_get_rxfh;
    o.set_rxfh = io_set_rxfh;
    o.create_rxfh_context = io_create_ctx;
    o.modify_rxfh_context = io_modify_ctx;
    o.remove_rxfh_context = io_remove_ctx;
    o.get_per_queue_coalesce = io_get_pq;
    o.set_per_queue_coalesce = io_set_pq;
    // Only the receive delay may be set; a write with another parameter is refused before the
    // driver sees it.
    o.supported_coalesce_params = 1u << ETHTOOL_COALESCE_RX_USECS_IDX;
    o.cap_flags = ETHTOOL_CAP_RSS_CTX_KEY;
    o.rxfh_max_num_contexts = 4;
    o.get_eeprom_len = io_eeprom_len;
    o.get_eeprom = io_get_eeprom;
    o.get_drvinfo = io_drvinfo;
    o.get_regs_len = io_regs_len;
    o.get_regs = io_regs;
    o.self_test = io_self_test;
    return o;
}

struct ethtool_ioctl : net_test::netdev_env {
    // A copy per fixture: a test may drop or replace operations, and the next test starts from the
    // full table again.
    ethtool_ops ops = io_ops();
    testdev::config cfg;
    net_device *dev = nullptr;
    void SetUp() override
    {
        netdev_env::SetUp();
        ensure_ethnl();
        // Both states are reset because the operation table mixes functions that use drv with
        // functions that use io.
        drv = driver_state();
        io = io_driver();
        cfg.ethtool_ops = &ops;
        // Feature 0 is changeable and on, feature 11 is changeable and off. The feature tests
        // count on exactly this split.
        cfg.hw_features = netdev_feature(0) | netdev_feature(11);
        cfg.features = netdev_feature(0);
        dev = net_test::add_dev(&init_net, cfg, "etio0");
        ASSERT_NE(dev, nullptr);
    }
    void TearDown() override
    {
        if (dev)
            net_test::remove_dev(dev);
        netdev_env::TearDown();
    }
    // The command record placed in user memory, the request run, the record read back.
    int run(std::string &rec, bool end_at_page = false)
    {
        // With end_at_page the record ends at the edge of the mapped memory, so reading one byte
        // more faults.
        void *u = test_user::place(rec.data(), rec.size(), end_at_page);
        int rc = call(u);
        // Read back whatever the result was, with the length unchanged. A record used for a second
        // run holds the answer of the first.
        rec = test_user::read(u, rec.size());
        return rc;
    }
    // Takes the user pointer as it is, which lets a test pass an address that is not mapped.
    int call(void *u)
    {
        ifreq ifr = {};
        std::strcpy(ifr.ifr_name, "etio0");
        return dev_ethtool(&init_net, &ifr, u);
    }
};

// Lays the values out as consecutive 32-bit words in the machine's byte order, the form in which
// the records lie in memory.
std::string words(std::initializer_list<u32> w)
{
    std::string s;
    for (u32 v : w)
        s.append(reinterpret_cast<const char *>(&v), 4);
    return s;
}
// Word i starts at byte 4 * i. The copy avoids an unaligned read, and the caller has to make sure
// that the record is long enough.
u32 word(const std::string &s, size_t i)
{
    u32 v;
    std::memcpy(&v, s.data() + 4 * i, 4);
    return v;
}

TEST_F(ethtool_ioctl, link_settings_answer_the_word_count_handshake_and_then_the_masks)
{
    drv.ks.base.speed = 1000;
    drv.ks.base.duplex = DUPLEX_FULL;
    drv.ks.base.master_slave_cfg = 2;
    drv.ks.link_modes.supported[0] = 0x3f;
    // Word 3 covers bits 96 to 127. Dropping bits 125 to 127 leaves 0x1fffffff, the value checked
    // further down.
    drv.ks.link_modes.supported[3] = 0xffffffff; // bits 125-127 never reach the user
    cred_test::as_process1([&] {
        // A caller that does not know the count: everything zero but the command and -4.
        // The word count is the byte at offset 15.
        std::string rec(48 + 48, '\x55');
        std::memcpy(rec.data(), words({0x4c}).data(), 4);
        // The fill pattern would otherwise be taken as a word count of 0x55.
        rec[15] = 0;
        EXPECT_EQ(run(rec), 0);
        EXPECT_EQ(word(rec, 0), 0x4cu);
        // The negative value tells the caller how many words to pass: four words of 32 bits per
        // mask.
        EXPECT_EQ(s8(rec[15]), -4);
        EXPECT_EQ(word(rec, 1), 0u);
        // Bytes 4 to 14, up to the count at 15; the check after it goes on at 16. Together they
        // cover the 48 bytes ahead of the masks except the command and the count.
        EXPECT_EQ(rec.substr(4, 11), std::string(11, '\0'));
        EXPECT_EQ(rec.substr(16, 32), std::string(32, '\0'));
        EXPECT_EQ(rec.substr(48), std::string(48, '\x55')) << "no masks are written";
        // With 4 words: the settings, master/slave cleared, the reserved mode bits dropped.
        rec.assign(96, '\0');
        std::memcpy(rec.data(), words({0x4c}).data(), 4);
        // Three masks of four words take 48 bytes, which with the 48 bytes of settings makes the
        // record of 96.
        rec[15] = 4;
        EXPECT_EQ(run(rec), 0);
        EXPECT_EQ(word(rec, 1), 1000u);
        EXPECT_EQ(u8(rec[8]), DUPLEX_FULL);
        EXPECT_EQ(u8(rec[17]), 0) << "master/slave configuration is not passed on";
        // Word 12 is byte 48, the first word of the supported mask; word 15 is its fourth.
        EXPECT_EQ(word(rec, 12), 0x3fu);
        EXPECT_EQ(word(rec, 15), 0x1fffffffu);
        // A write with another word count is refused without the driver.
        drv.log.clear();
        rec[15] = 3;
        // The record still holds the answer of the read; just its command and word count are
        // changed.
        EXPECT_EQ(run(rec.replace(0, 4, words({0x4d}))), -EINVAL);
        // Only the set call is looked for, so other entries in the log do not matter.
        EXPECT_TRUE(std::find(drv.log.begin(), drv.log.end(), "set_link_ksettings") == drv.log.end());
    });
}

TEST_F(ethtool_ioctl, strings_with_a_stale_count_come_back_empty)
{
    // Three elements give the device three statistics strings, stat0 to stat2.
    io.stats = {1, 2, 3};
    cred_test::as_process1([&] {
        struct {
            u32 len;
            const char *what;
            u32 want_len;
        } cases[] = {{5, "a count that differs", 0}, {0, "no count: the device's", 3}, {3, "the same count", 3}};
        for (auto &c : cases) {
            // A header of three words, then room for three names. The 'z' bytes show whether
            // anything was written there.
            std::string rec = words({0x1b, ETH_SS_STATS, c.len}) + std::string(3 * 32, 'z');
            EXPECT_EQ(run(rec), 0) << c.what;
            EXPECT_EQ(word(rec, 2), c.want_len) << c.what;
            // The third name starts at 12 + 2 * 32.
            if (c.want_len)
                EXPECT_STREQ(rec.c_str() + 12 + 64, "stat2") << c.what;
            else
                EXPECT_EQ(rec.substr(12), std::string(3 * 32, 'z')) << c.what;
        }
        // The features set comes from the kernel's table.
        std::string f = words({0x1b, ETH_SS_FEATURES, 0}) + std::string(64 * 32, '\0');
        EXPECT_EQ(run(f), 0);
        // The request passed 0 and gets the size of the table back.
        EXPECT_EQ(word(f, 2), 64u);
        // Name 10 starts 10 * 32 bytes after the 12-byte header.
        EXPECT_STREQ(f.c_str() + 12 + 32 * 10, netdev_features_strings[10]);
    });
}

TEST_F(ethtool_ioctl, wake_on_lan_writes_reach_the_driver_only_when_something_changes)
{
    io.wol.supported = 0x41; // phy and magicsecure
    io.wol.wolopts = 0x1;
    std::memcpy(io.wol.sopass, "abcdef", 6);
    cred_test::as_process1([&] {
        // Listens on the family's monitor group, where the changes made through the ioctl are
        // announced.
        int mon = genl_socket();
        // Group numbers are handed out per family, so the index within the family is added to the
        // family's offset.
        int group = ETHNL_MCGRP_MONITOR + int(ethtool_genl_family.mcgrp_offset);
        ASSERT_EQ(__sys_setsockopt(mon, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, scratch(3, &group, 4), 4), 0);
        // The record is 20 bytes: command, supported, options, a six-byte password and two bytes
        // of padding. Options and password equal what the driver already has.
        std::string same = words({6, 0, 0x1}) + "abcdef" + std::string(2, '\0');
        EXPECT_EQ(run(same), 0);
        EXPECT_EQ(io.set_wol_calls, 0);
        EXPECT_TRUE(recv_one(mon).empty()) << "nothing changed, nothing announced";
        // Bit 0x2 is not among the supported 0x41, so the request fails before the driver is
        // called.
        std::string unsupported = words({6, 0, 0x2}) + "abcdef" + std::string(2, '\0');
        EXPECT_EQ(run(unsupported), -EINVAL);
        EXPECT_EQ(io.set_wol_calls, 0);
        // Mode 0x40 is added and the password changes; both are within the supported modes.
        std::string change = words({6, 0, 0x41}) + "ghijkl" + std::string(2, '\0');
        EXPECT_EQ(run(change), 0);
        EXPECT_EQ(io.set_wol_calls, 1);
        EXPECT_EQ(io.wol.wolopts, 0x41u);
        EXPECT_TRUE(dev->ethtool.wol_enabled);
        std::string n = recv_one(mon);
        ASSERT_FALSE(n.empty());
        EXPECT_EQ(genl_cmd(n), ETHTOOL_MSG_WOL_NTF);
        // Reading needs administration as well.
        test_creds::without_caps([&] {
            std::string rd = words({5, 0, 0, 0, 0});
            EXPECT_EQ(run(rd), -EPERM);
        });
        close_now(mon);
    });
}

TEST_F(ethtool_ioctl, features_writes_refuse_the_fixed_feature_and_report_unchangeable_ones)
{
    cred_test::as_process1([&] {
        // After the block count each block has two words, the bits to change and their new values.
        // This one tries to switch bit 10 off.
        std::string fixed = words({0x3b, 2, 1u << 10, 0, 0, 0});
        netdev_features_t wanted = dev->wanted_features;
        EXPECT_EQ(run(fixed), -EINVAL);
        EXPECT_EQ(dev->wanted_features, wanted);
        // Feature 11 can change, feature 1 cannot: the answer's bit 0 says so.
        std::string mixed = words({0x3b, 2, (1u << 11) | (1u << 1), (1u << 11) | (1u << 1), 0, 0});
        // A positive result rather than an error: the changeable part was applied and the rest
        // ignored.
        EXPECT_EQ(run(mixed), 1);
        EXPECT_TRUE(dev->wanted_features & netdev_feature(11));
        EXPECT_FALSE(dev->wanted_features & netdev_feature(1));
        // A block count other than 2 is refused; the read copies at most the blocks asked for.
        std::string three = words({0x3b, 3, 0, 0, 0, 0, 0, 0});
        // Three blocks of two words are all present, so it is the count that is refused and not a
        // short record.
        EXPECT_EQ(run(three), -EINVAL);
        std::string one = words({0x3a, 1}) + std::string(32, 'q');
        EXPECT_EQ(run(one), 0);
        // The answer names the device's number of blocks, 2, although only one was asked for and
        // copied.
        EXPECT_EQ(word(one, 1), 2u);
        EXPECT_EQ(word(one, 2), u32(dev->hw_features));
        // A block in the answer has four words, here words 2 to 5. The last one marks features
        // that can never be changed, and bit 10 is among them.
        EXPECT_EQ(word(one, 5), 1u << 10);
        // The copied block ends at 8 + 16 = 24; the rest of the record keeps its fill.
        EXPECT_EQ(one.substr(24), std::string(16, 'q')) << "only one block was asked for";
        // The feature-group commands: scatter-gather (0 and 6) as one value.
        std::string sg = words({0x18, 7});
        EXPECT_EQ(run(sg), 0);
        // Feature 0 is on from the fixture, which is enough for a 1. The 7 in the request is
        // overwritten.
        EXPECT_EQ(word(sg, 1), 1u);
        std::string tso = words({0x1f, 1});
        EXPECT_EQ(run(tso), -EOPNOTSUPP) << "no segmentation feature is changeable";
    });
}

TEST_F(ethtool_ioctl, per_queue_reads_need_no_rights_and_writes_roll_back_on_failure)
{
    io.coalesce_usecs[0] = 10;
    io.coalesce_usecs[2] = 30;
    cred_test::as_process1([&] {
        // The head is 130 words: command, sub-command and 128 words of queue mask. One coalesce
        // record follows per mask bit that is set, in queue order.
        auto per_queue = [](u32 sub, u32 mask, std::initializer_list<u32> usecs) {
            std::string rec = words({0x4b, sub, mask}) + std::string(520 - 12, '\0');
            for (u32 u : usecs) {
                ethtool_coalesce c = {};
                c.cmd = 0x0f;
                c.params[0] = u;
                rec.append(reinterpret_cast<const char *>(&c), sizeof(c));
            }
            return rec;
        };
        test_creds::without_caps([&] {
            // Mask 0x5 selects queues 0 and 2, so two records are needed and queue 1 has none.
            std::string rd = per_queue(0x0e, 0x5, {0, 0});
            EXPECT_EQ(run(rd), 0);
            // The first record starts at word 130, and its word 1 is the receive delay.
            EXPECT_EQ(word(rd, 130 + 1), 10u);
            // A coalesce record is 23 words long, so the second one, for queue 2, starts at word
            // 153.
            EXPECT_EQ(word(rd, 130 + 23 + 1), 30u);
            std::string wr = per_queue(0x0f, 0x1, {5});
            EXPECT_EQ(run(wr), -EPERM);
        });
        // Queue 0 takes 50, queue 2 refuses 500: queue 0 gets its 10 back.
        std::string wr = per_queue(0x0f, 0x5, {50, 500});
        // The error is the one the driver gave for queue 2, not one from the restoring.
        EXPECT_EQ(run(wr), -ERANGE);
        EXPECT_EQ(io.coalesce_usecs[0], 10u);
        EXPECT_EQ(io.coalesce_usecs[2], 30u);
        // 60 is below the limit of 100 for queue 2, so both writes stay.
        std::string ok = per_queue(0x0f, 0x5, {50, 60});
        EXPECT_EQ(run(ok), 0);
        EXPECT_EQ(io.coalesce_usecs[0], 50u);
        EXPECT_EQ(io.coalesce_usecs[2], 60u);
        // A parameter the driver does not support.
        std::string rec = words({0x4b, 0x0f, 0x1}) + std::string(520 - 12, '\0');
        ethtool_coalesce c = {};
        // Parameter 3 is outside supported_coalesce_params; a non-zero value in it is enough for
        // the refusal.
        c.params[3] = 1;
        rec.append(reinterpret_cast<const char *>(&c), sizeof(c));
        EXPECT_EQ(run(rec), -EOPNOTSUPP);
    });
}

TEST_F(ethtool_ioctl, rss_contexts_are_created_changed_and_deleted_with_their_notifications)
{
    // The table starts out spreading the 128 entries over the eight rings.
    for (u32 i = 0; i < 128; i++)
        io.indir[i] = i % 8;
    cred_test::as_process1([&] {
        int mon = genl_socket();
        int group = ETHNL_MCGRP_MONITOR + int(ethtool_genl_family.mcgrp_offset);
        ASSERT_EQ(__sys_setsockopt(mon, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, scratch(3, &group, 4), 4), 0);
        // The header is 24 bytes, six words: command, context, two sizes, then two single bytes
        // and six zero bytes. A table that follows starts at word 6.
        auto rssh = [](u32 cmd, u32 ctx, u32 indir_size, u32 key_size, u8 hfunc, u8 xfrm) {
            std::string r = words({cmd, ctx, indir_size, key_size});
            r += char(hfunc);
            r += char(xfrm);
            r += std::string(6, '\0');
            return r;
        };
        // A new context with an explicit table.
        std::string create = rssh(0x47, 0xffffffff, 128, 0, 0, 0xff);
        for (u32 i = 0; i < 128; i++)
            create += words({i % 2});
        // The context 0xffffffff in the request asks for a new one; run() then brings back the
        // record with the assigned id in word 1.
        EXPECT_EQ(run(create), 0);
        u32 id = word(create, 1);
        EXPECT_EQ(id, 1u);
        // The driver was called once and was given the same id the caller receives.
        EXPECT_EQ(io.log, std::vector<std::string>{"create 1"});
        std::string n = recv_one(mon);
        ASSERT_FALSE(n.empty());
        EXPECT_EQ(genl_cmd(n), ETHTOOL_MSG_RSS_CREATE_NTF);
        // The context reads back its table.
        std::string get = rssh(0x46, id, 128, 0, 0, 0) + std::string(128 * 4, '\0');
        EXPECT_EQ(run(get), 0);
        // Entries 3 and 4 are 3 % 2 = 1 and 4 % 2 = 0. The default table would give 3 and 4 here,
        // so the answer belongs to the new context.
        EXPECT_EQ(word(get, 6 + 3), 1u);
        EXPECT_EQ(word(get, 6 + 4), 0u);
        // A request that changes nothing is refused.
        std::string nothing = rssh(0x47, id, 0xffffffff, 0, 0, 0xff);
        // A table size of 0xffffffff and the transform 0xff both mean "leave as it is", and
        // neither a key nor a hash function is given.
        EXPECT_EQ(run(nothing), -EINVAL);
        // Out-of-range queues and a key of the wrong size are refused.
        std::string bad_queue = rssh(0x47, 0, 128, 0, 0, 0xff);
        // Entry 77 alone names queue 8, one past the last of the eight rings, so each entry has to
        // be looked at.
        for (u32 i = 0; i < 128; i++)
            bad_queue += words({i == 77 ? 8u : 0u});
        EXPECT_EQ(run(bad_queue), -EINVAL);
        // The device's key is 40 bytes, so one of 16 does not fit.
        std::string bad_key = rssh(0x47, 0, 0xffffffff, 16, 0, 0xff) + std::string(16, 'k');
        EXPECT_EQ(run(bad_key), -EINVAL);
        EXPECT_EQ(io.log.size(), 1u) << "refused requests never reach the driver";
        // Size 0 on the context deletes it, and says so.
        std::string del = rssh(0x47, id, 0, 0, 0, 0xff);
        EXPECT_EQ(run(del), 0);
        EXPECT_EQ(io.log.back(), "remove 1");
        // The context is gone from the device's own table as well, not just from the driver.
        EXPECT_EQ(xa_load(&dev->ethtool.rss_ctx, id), nullptr);
        n = recv_one(mon);
        ASSERT_FALSE(n.empty());
        EXPECT_EQ(genl_cmd(n), ETHTOOL_MSG_RSS_DELETE_NTF);
        // Attribute 2 of the notification carries the id of the deleted context.
        EXPECT_EQ(as_u32(first(genl_attrs(n), 2)), id);
        std::string again = rssh(0x46, id, 0, 0, 0, 0);
        // The context that could be read above is now unknown.
        EXPECT_EQ(run(again), -ENOENT);
        // Size 0 on the default context rebuilds the default table.
        io.indir[5] = 0;
        std::string reset = rssh(0x47, 0, 0, 0, 0, 0xff);
        EXPECT_EQ(run(reset), 0);
        // Entry 5 was set to 0 just before; the rebuilt table gives it 5 % 8 = 5 again.
        EXPECT_EQ(io.indir[5], 5u);
        // A size of 0 records that the table is the default one and not a user's choice.
        EXPECT_EQ(dev->ethtool.rss_indir_user_size, 0u);
        close_now(mon);
    });
}

TEST_F(ethtool_ioctl, channels_unchanged_skip_the_driver_and_bad_counts_are_refused)
{
    // In order: command, the maxima for receive, transmit, other and combined (4, 4, 0, 8), then
    // the current counts (2, 2, 0, 0).
    io.ch = {0, 4, 4, 0, 8, 2, 2, 0, 0};
    cred_test::as_process1([&] {
        struct {
            std::initializer_list<u32> counts; // rx, tx, other, combined
            int rc;
            // How many driver calls this case adds, not the running total.
            int calls;
            const char *what;
        } cases[] = {
            {{2, 2, 0, 0}, 0, 0, "the same counts"},
            {{5, 2, 0, 0}, -EINVAL, 0, "above the receive maximum"},
            {{0, 2, 0, 0}, -EINVAL, 0, "no receive channel and no combined one"},
            {{3, 2, 0, 1}, 0, 1, "within the maxima"},
        };
        for (auto &c : cases) {
            // Command and maxima come first, and the loop appends the four counts, which makes
            // nine words.
            std::string rec = words({0x3d, 4, 4, 0, 8});
            for (u32 v : c.counts)
                rec += words({v});
            // The counter is not reset between the cases, so the difference is compared. The case
            // that changes the counts comes last, since the first relies on the initial 2 and 2.
            int before = io.set_channels_calls;
            EXPECT_EQ(run(rec), c.rc) << c.what;
            EXPECT_EQ(io.set_channels_calls - before, c.calls) << c.what;
        }
        EXPECT_EQ(io.ch.rx_count, 3u);
    });
}

TEST_F(ethtool_ioctl, short_unmapped_and_unknown_records_fail_cleanly)
{
    io.ch = {0, 4, 4, 0, 8, 2, 2, 0, 0};
    cred_test::as_process1([&] {
        EXPECT_EQ(call(test_user::unmapped()), -EFAULT);
        // A channel record cut short: the end of the record faults, nothing changes.
        std::string cut = words({0x3d, 4, 4, 0, 8, 3, 3, 0});
        // Eight of the nine words are placed; the combined count would lie past the mapped memory.
        EXPECT_EQ(run(cut, true), -EFAULT);
        EXPECT_EQ(io.set_channels_calls, 0);
        EXPECT_EQ(io.ch.rx_count, 2u);
        // A features write whose blocks are cut off.
        std::string feat = words({0x3b, 2, 1u << 11, 1u << 11});
        netdev_features_t wanted = dev->wanted_features;
        // The header promises two blocks, four words, but only the first block is there. The
        // request fails as a whole, though that block alone would be valid.
        EXPECT_EQ(run(feat, true), -EFAULT);
        EXPECT_EQ(dev->wanted_features, wanted);
        std::string unknown = words({0xff, 0});
        // With administration rights an unknown command gets as far as being looked up.
        EXPECT_EQ(run(unknown), -EOPNOTSUPP);
        test_creds::without_caps([&] {
            std::string u2 = words({0xff, 0});
            EXPECT_EQ(run(u2), -EPERM) << "unknown commands need administration first";
            std::string link = words({0x0a, 7});
            // Reading the link state needs no rights.
            EXPECT_EQ(run(link), 0);
            // The driver would answer 1, the default of its state, but a device that has not been
            // opened reports no link.
            EXPECT_EQ(word(link, 1), 0u) << "the device is not running";
        });
        ifreq ifr = {};
        std::strcpy(ifr.ifr_name, "nonesuch");
        std::string rec = words({0x0a, 0});
        // The record itself is valid; only the device name fails to match.
        EXPECT_EQ(dev_ethtool(&init_net, &ifr, test_user::place(rec.data(), rec.size())), -ENODEV);
    });
}

using ethtool_rx_flow_rule_test = net_test::netdev_env;

TEST_F(ethtool_rx_flow_rule_test, classification_specs_become_matches_and_one_action)
{
    ethtool_rx_flow_spec fs = {};
    fs.flow_type = 1 | FLOW_RSS; // TCP over IPv4, naming a context
    be32 src = cpu_to_be32(0x0a000001), msk = cpu_to_be32(0xffffff00);
    be16 dport = cpu_to_be16(80), pmask = cpu_to_be16(0xffff);
    // The address and port positions are the same in the value and the mask: the source address at
    // byte 0, the destination port at byte 10. Fields whose mask stays 0 are not to be matched.
    std::memcpy(fs.h_u, &src, 4);
    std::memcpy(fs.m_u, &msk, 4);
    std::memcpy(fs.h_u + 10, &dport, 2);
    std::memcpy(fs.m_u + 10, &pmask, 2);
    fs.ring_cookie = 3;
    // The 7 is the context id. It counts because FLOW_RSS is set in the flow type, and it turns up
    // in the queue action below.
    ethtool_rx_flow_spec_input in = {&fs, 7};
    ethtool_rx_flow_rule *flow = ethtool_rx_flow_rule_create(&in);
    ASSERT_FALSE(IS_ERR(flow));
    flow_rule *rule = flow->rule;
    flow_match_basic basic;
    flow_rule_match_basic(rule, &basic);
    // Protocol type and number follow from the flow type alone; the specification has no bytes for
    // them here.
    EXPECT_EQ(be16_to_cpu(basic.key->n_proto), 0x0800);
    EXPECT_EQ(basic.key->ip_proto, 6);
    ASSERT_TRUE(flow_rule_match_key(rule, FLOW_DISSECTOR_KEY_IPV4_ADDRS));
    flow_match_ipv4_addrs a;
    flow_rule_match_ipv4_addrs(rule, &a);
    EXPECT_EQ(a.key->src, src);
    EXPECT_EQ(a.mask->src, msk);
    // The destination shares a key with the source. It is present but has an empty mask, so it
    // matches everything.
    EXPECT_EQ(a.mask->dst, cpu_to_be32(0));
    flow_match_ports p;
    flow_rule_match_ports(rule, &p);
    EXPECT_EQ(p.key->dst, dport);
    // Likewise for the source port, which was not given.
    EXPECT_EQ(p.mask->src, cpu_to_be16(0));
    EXPECT_FALSE(flow_rule_match_key(rule, FLOW_DISSECTOR_KEY_IP)) << "no type of service was masked";
    ASSERT_EQ(rule->action.num_entries, 1u);
    EXPECT_EQ(rule->action.entries[0].id, FLOW_ACTION_QUEUE);
    // A ring cookie of 3 is a plain queue number.
    EXPECT_EQ(rule->action.entries[0].queue.index, 3u);
    EXPECT_EQ(rule->action.entries[0].queue.ctx, 7u);
    // Frees the rule as well, so nothing taken from it may be used after this line.
    ethtool_rx_flow_rule_destroy(flow);

    struct {
        u32 flow_type;
        u64 cookie;
        // 0 when a rule is expected, otherwise the error carried in the returned pointer.
        long err;
        flow_action_id id;
    } cases[] = {
        {2, RX_CLS_FLOW_DISC, 0, FLOW_ACTION_DROP},
        {18, RX_CLS_FLOW_WAKE, 0, FLOW_ACTION_WAKE},
        {3, 0, -EINVAL, FLOW_ACTION_INVALID}, // SCTP over IPv4 is not converted
    };
    for (auto &c : cases) {
        ethtool_rx_flow_spec s = {};
        s.flow_type = c.flow_type;
        s.ring_cookie = c.cookie;
        ethtool_rx_flow_spec_input i = {&s, 0};
        ethtool_rx_flow_rule *f = ethtool_rx_flow_rule_create(&i);
        if (c.err) {
            // An error pointer owns nothing, so the loop goes on without destroying it.
            EXPECT_EQ(PTR_ERR(f), c.err);
            continue;
        }
        ASSERT_FALSE(IS_ERR(f));
        EXPECT_EQ(f->rule->action.entries[0].id, c.id);
        ethtool_rx_flow_rule_destroy(f);
    }
}

TEST_F(ethtool_ioctl, eeprom_windows_are_checked_and_read_in_chunks)
{
    io_eeprom_zero_at = -1;
    cred_test::as_process1([&] {
        // The four header words are command, magic, offset and length, and the data starts at byte
        // 16.
        std::string rec = words({0x0b, 0, 100, 5000}) + std::string(5000, '\0');
        EXPECT_EQ(run(rec), 0);
        // Reads are limited to 4096 bytes: 100 + 4096 = 4196, and 5000 - 4096 = 904 remain.
        EXPECT_EQ(io.log, (std::vector<std::string>{"eeprom 100+4096", "eeprom 4196+904"}));
        EXPECT_EQ(word(rec, 2), 100u);
        EXPECT_EQ(word(rec, 3), 5000u);
        // The expected value wraps with the byte: at i = 156 the offset is 256 and the byte is 0.
        for (u32 i = 0; i < 5000; i++)
            ASSERT_EQ(u8(rec[16 + i]), u8(100 + i)) << i;
        struct {
            // 0xffffff00 + 0x200 wraps to 0x100, which would look like a valid end. 9000 + 1001 is
            // one byte more than the 10000 the device has.
            u32 offset, len;
            const char *what;
        } bad[] = {{0xffffff00, 0x200, "a window that wraps"},
                   {0, 0, "an empty window"},
                   {9000, 1001, "a window past the end"}};
        // Removes the entries of the good read, so that an empty log afterwards proves that no bad
        // window reached the driver.
        io.log.clear();
        for (auto &b : bad) {
            std::string r = words({0x0b, 0, b.offset, b.len}) + std::string(16, '\0');
            EXPECT_EQ(run(r), -EINVAL) << b.what;
        }
        EXPECT_TRUE(io.log.empty());
        // A reader that answers nothing for the second chunk: what came is reported.
        io_eeprom_zero_at = 4096;
        rec = words({0x0b, 0, 0, 5000}) + std::string(5000, '\0');
        // The first read covers 0 to 4095. The second starts at 4096, where the driver answers a
        // length of 0, and this becomes an error.
        EXPECT_EQ(run(rec), -EIO);
        EXPECT_EQ(word(rec, 2), 0u);
        // The length in the record is lowered to what was read, even though the call failed.
        EXPECT_EQ(word(rec, 3), 4096u);
        io_eeprom_zero_at = -1;
    });
}

TEST_F(ethtool_ioctl, driver_information_and_registers_carry_the_counts_and_lengths)
{
    io.stats = {1, 2};
    cred_test::as_process1([&] {
        // The record is 196 bytes, 49 words. The last five begin at byte 176, word 44, and the
        // counts checked below lie among them.
        std::string rec = words({0x03}) + std::string(196 - 4, 'x');
        EXPECT_EQ(run(rec), 0);
        EXPECT_EQ(word(rec, 0), 3u);
        // The driver's name is at byte 4 and the version text at byte 36. The driver fills in just
        // the name.
        EXPECT_STREQ(rec.c_str() + 4, "tdrv");
        EXPECT_STREQ(rec.c_str() + 36, VOREL_RELEASE);
        EXPECT_EQ(word(rec, (196 - 20) / 4 + 1), 2u) << "statistics count";
        EXPECT_EQ(word(rec, (196 - 20) / 4 + 3), 10000u) << "EEPROM length";
        EXPECT_EQ(word(rec, (196 - 20) / 4 + 4), 6u) << "register dump length";
        // The dump: the caller's length is lowered to the device's.
        std::string regs = words({0x04, 0, 100}) + std::string(100, '-');
        EXPECT_EQ(run(regs), 0);
        EXPECT_EQ(word(regs, 1), 3u);
        // The request offered 100 bytes, the device has 6.
        EXPECT_EQ(word(regs, 2), 6u);
        // Six bytes were copied; the two after them still hold the caller's fill.
        EXPECT_EQ(regs.substr(12, 8), "REGS!!--");
        test_creds::without_caps([&] {
            std::string r2 = words({0x04, 0, 6}) + std::string(6, '\0');
            // The length is right and the buffer is large enough, so the missing right is the
            // reason.
            EXPECT_EQ(run(r2), -EPERM);
        });
        // Flashing without a driver operation is refused, not pretended.
        std::string flash = words({0x33, 0}) + std::string(128, 'f');
        EXPECT_EQ(run(flash), -EOPNOTSUPP);
    });
}

TEST_F(ethtool_ioctl, a_self_test_marks_the_device_as_testing_while_it_runs)
{
    cred_test::as_process1([&] {
        // Cleared first, since the variable is outside the state that SetUp resets.
        io_testing_seen = false;
        // Command, flags, a reserved word and the length, followed by room for two 64-bit results.
        // The 99 is wrong on purpose.
        std::string rec = words({0x1a, 1, 0, 99}) + std::string(16, '\0');
        EXPECT_EQ(run(rec), 0);
        EXPECT_TRUE(io_testing_seen);
        EXPECT_FALSE(netif_testing(dev)) << "the mark is cleared afterwards";
        // The caller's flag 1 is kept and the driver adds 4.
        EXPECT_EQ(word(rec, 1), 5u);
        EXPECT_EQ(word(rec, 3), 2u) << "the count is the driver's";
        u64 r[2];
        std::memcpy(r, rec.data() + 16, 16);
        EXPECT_EQ(r[0], 7u);
        EXPECT_EQ(r[1], 8u);
    });
}

// The pause, energy-efficient Ethernet and FEC state of the driver and what it was handed.
struct link_params_driver {
    ethtool_pauseparam pause = {};
    ethtool_keee eee = {};
    ethtool_fecparam fec = {};
    // When non-zero, the set operations return it after logging the call and before storing
    // anything.
    int set_result = 0;
    // One entry per set call, refused or not, so a test can count how often the driver was
    // reached.
    std::vector<std::string> sets;
};
link_params_driver lp;

void lp_get_pause(net_device *, ethtool_pauseparam *p)
{
    // The command word is not touched, so the answer keeps the one that was filled in before the
    // call.
    p->autoneg = lp.pause.autoneg;
    p->rx_pause = lp.pause.rx_pause;
    p->tx_pause = lp.pause.tx_pause;
}
int lp_set_pause(net_device *, ethtool_pauseparam *p)
{
    lp.sets.push_back("pause");
    if (lp.set_result)
        return lp.set_result;
    // The record is stored whole, which lets a test check each word the driver was given.
    lp.pause = *p;
    return 0;
}
int lp_get_eee(net_device *, ethtool_keee *e)
{
    *e = lp.eee;
    return 0;
}
int lp_set_eee(net_device *, ethtool_keee *e)
{
    lp.sets.push_back("eee");
    if (lp.set_result)
        return lp.set_result;
    lp.eee = *e;
    return 0;
}
int lp_get_fec(net_device *, ethtool_fecparam *f)
{
    f->active_fec = lp.fec.active_fec;
    f->fec = lp.fec.fec;
    // Passed on deliberately, so that a test can see it being removed on the way to the user.
    f->reserved = lp.fec.reserved;
    return 0;
}
int lp_set_fec(net_device *, ethtool_fecparam *f)
{
    lp.sets.push_back("fec");
    if (lp.set_result)
        return lp.set_result;
    lp.fec = *f;
    return 0;
}

struct ethtool_ioctl_link_params : ethtool_ioctl {
    void SetUp() override
    {
        // The base adds the device first. The operations filled in below still take effect because
        // the device refers to this same table.
        ethtool_ioctl::SetUp();
        lp = link_params_driver();
        ops.get_pauseparam = lp_get_pause;
        ops.set_pauseparam = lp_set_pause;
        ops.get_eee = lp_get_eee;
        ops.set_eee = lp_set_eee;
        ops.get_fecparam = lp_get_fec;
        ops.set_fecparam = lp_set_fec;
    }
    // The notification types waiting on the monitor socket.
    std::vector<u8> notifications(int mon)
    {
        std::vector<u8> out;
        // Reads until the socket is empty, so each call returns just what was announced since the
        // last one.
        for (std::string n = recv_one(mon); !n.empty(); n = recv_one(mon))
            out.push_back(genl_cmd(n));
        return out;
    }
    int monitor()
    {
        int mon = genl_socket();
        int group = ETHNL_MCGRP_MONITOR + int(ethtool_genl_family.mcgrp_offset);
        // The caller owns the socket and closes it. A failed subscription is reported but the
        // socket is still returned.
        EXPECT_EQ(__sys_setsockopt(mon, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, scratch(3, &group, 4), 4), 0);
        return mon;
    }
};

TEST_F(ethtool_ioctl_link_params, reads_answer_the_driver_in_the_user_records)
{
    // In order: command, autonegotiation, receive pause, transmit pause.
    lp.pause = {0, 1, 1, 0};
    lp.eee.supported[0] = 0x28;
    lp.eee.advertised[0] = 0x08;
    lp.eee.lp_advertised[0] = 0x20;
    lp.eee.eee_active = true;
    lp.eee.eee_enabled = true;
    lp.eee.tx_lpi_enabled = false;
    lp.eee.tx_lpi_timer = 17;
    // In order: command, active mode, configured modes, reserved word.
    lp.fec = {0, ETHTOOL_FEC_RS, ETHTOOL_FEC_AUTO | ETHTOOL_FEC_RS, 0};
    cred_test::as_process1([&] {
        // Records filled with a pattern: every word of the answer is written.
        struct {
            u32 cmd;
            size_t len;
            // The expected answer word by word, starting with the command word.
            std::vector<u32> want;
        } cases[] = {
            {0x12, 16, {0x12, 1, 1, 0}},
            // The energy-efficient Ethernet answer leaves the command word 0.
            {0x44, 40, {0, 0x28, 0x08, 0x20, 1, 1, 0, 17, 0, 0}},
            {0x50, 16, {0x50, ETHTOOL_FEC_RS, ETHTOOL_FEC_AUTO | ETHTOOL_FEC_RS, 0}},
        };
        for (auto &c : cases) {
            // The pattern would remain visible in any word the answer left out.
            std::string rec = words({c.cmd}) + std::string(c.len - 4, '\x55');
            EXPECT_EQ(run(rec), 0) << c.cmd;
            for (size_t i = 0; i < c.want.size(); i++)
                EXPECT_EQ(word(rec, i), c.want[i]) << c.cmd << " word " << i;
            // Reading needs no administration.
            test_creds::without_caps([&] {
                std::string again = words({c.cmd}) + std::string(c.len - 4, '\0');
                EXPECT_EQ(run(again), 0) << c.cmd;
                EXPECT_EQ(word(again, 1), c.want[1]) << c.cmd;
            });
        }
        // Modes past the first mask word cannot travel: the first word is answered, with a warning.
        lp.eee.supported[1] = 0x4;
        // Drops earlier messages so that the warning found below belongs to this read.
        test_log::clear();
        std::string eee = words({0x44}) + std::string(36, '\0');
        EXPECT_EQ(run(eee), 0);
        EXPECT_EQ(word(eee, 1), 0x28u);
        EXPECT_NE(test_log::plain().find("Ethtool ioctl interface doesn't support passing EEE linkmodes beyond bit 32"),
                  std::string::npos)
            << test_log::plain();
        // A driver's reserved FEC word never reaches the user.
        lp.fec.reserved = 0x77;
        std::string fec = words({0x50, 9, 9, 9});
        EXPECT_EQ(run(fec), 0);
        // Both the driver's 0x77 and the caller's 9 are gone.
        EXPECT_EQ(word(fec, 3), 0u);
        EXPECT_EQ(word(fec, 1), u32(ETHTOOL_FEC_RS));
    });
}

TEST_F(ethtool_ioctl_link_params, writes_reach_the_driver_and_announce_pause_and_eee)
{
    cred_test::as_process1([&] {
        int mon = monitor();
        // Pause: the record as given; the pause notification follows.
        std::string pause = words({0x13, 1, 0, 1});
        EXPECT_EQ(run(pause), 0);
        EXPECT_EQ(lp.pause.autoneg, 1u);
        EXPECT_EQ(lp.pause.rx_pause, 0u);
        EXPECT_EQ(lp.pause.tx_pause, 1u);
        // Exactly one notification; reading it here also empties the socket for the next step.
        EXPECT_EQ(notifications(mon), std::vector<u8>{ETHTOOL_MSG_PAUSE_NTF});

        // Energy-efficient Ethernet: enabled, low-power idle (as booleans), its timer and the
        // advertised word go to the driver in an otherwise empty record.
        std::string eee = words({0x45, 0xffff, 0x8, 0x99, 1, 5, 2, 33, 0, 0});
        // The words after the command are supported, advertised, partner's modes, active, enabled,
        // low-power idle and timer. The 5 and the 2 arrive as plain true values.
        EXPECT_EQ(run(eee), 0);
        EXPECT_TRUE(lp.eee.eee_enabled);
        EXPECT_TRUE(lp.eee.tx_lpi_enabled);
        EXPECT_EQ(lp.eee.tx_lpi_timer, 33u);
        EXPECT_EQ(lp.eee.advertised[0], 0x8u);
        EXPECT_EQ(lp.eee.supported[0], 0u) << "the supported modes are the driver's";
        EXPECT_EQ(lp.eee.lp_advertised[0], 0u);
        // The caller wrote 1 here, but whether it is active is for the driver to say.
        EXPECT_FALSE(lp.eee.eee_active);
        EXPECT_EQ(notifications(mon), std::vector<u8>{ETHTOOL_MSG_EEE_NTF});
        std::string off = words({0x45, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        EXPECT_EQ(run(off), 0);
        EXPECT_FALSE(lp.eee.eee_enabled);
        EXPECT_FALSE(lp.eee.tx_lpi_enabled);
        EXPECT_EQ(notifications(mon), std::vector<u8>{ETHTOOL_MSG_EEE_NTF});

        // FEC: active and reserved words are cleared before the driver; no notification.
        std::string fec = words({0x51, 0x3f, ETHTOOL_FEC_RS | ETHTOOL_FEC_AUTO, 9});
        EXPECT_EQ(run(fec), 0);
        // The active word 0x3f and the reserved 9 of the request are dropped; the modes pass
        // unchanged.
        EXPECT_EQ(lp.fec.fec, u32(ETHTOOL_FEC_RS | ETHTOOL_FEC_AUTO));
        EXPECT_EQ(lp.fec.active_fec, 0u);
        EXPECT_EQ(lp.fec.reserved, 0u);
        EXPECT_TRUE(notifications(mon).empty());

        // A driver's refusal is the answer, and nothing is announced.
        lp.set_result = -ERANGE;
        struct {
            u32 cmd;
            size_t len;
        } sets[] = {{0x13, 16}, {0x45, 40}, {0x51, 16}};
        for (auto &c : sets) {
            // The mode word has to be acceptable for FEC, or that request would fail with -EINVAL
            // before reaching the driver.
            std::string rec = words({c.cmd, 0, ETHTOOL_FEC_OFF}) + std::string(c.len - 12, '\0');
            EXPECT_EQ(run(rec), -ERANGE) << c.cmd;
        }
        // Four accepted writes (pause, two of EEE, FEC) and three refused ones, which are logged
        // as well.
        EXPECT_EQ(lp.sets.size(), 7u);
        EXPECT_TRUE(notifications(mon).empty());
        close_now(mon);
    });
}

TEST_F(ethtool_ioctl_link_params, bad_records_missing_operations_and_rights_are_refused)
{
    cred_test::as_process1([&] {
        int mon = monitor();
        // FEC: no configured mode, or "no FEC" among them.
        for (u32 modes : {0u, u32(ETHTOOL_FEC_NONE), u32(ETHTOOL_FEC_NONE | ETHTOOL_FEC_RS)}) {
            std::string rec = words({0x51, 0, modes, 0});
            // A valid mode next to "no FEC" does not help; the combination is refused too.
            EXPECT_EQ(run(rec), -EINVAL) << modes;
        }
        // Records that end before their size: the part past the page faults.
        struct {
            u32 cmd;
            size_t len; // bytes placed, short of the record
        } cut[] = {{0x13, 12}, {0x45, 36}, {0x51, 12}, {0x12, 4}, {0x44, 32}, {0x50, 8}};
        // Four of the records stop one word short or two (36 of 40, 12 of 16, 32 of 40, 8 of 16),
        // and 0x12 brings its command alone.
        for (auto &c : cut) {
            std::string rec = words({c.cmd, 1, ETHTOOL_FEC_RS}) + std::string(32, '\0');
            // The record is built longer than any case needs and cut to size, so the same three
            // leading words serve them all.
            rec.resize(c.len);
            EXPECT_EQ(run(rec, true), -EFAULT) << c.cmd;
        }
        // Without administration the writes are refused before the driver.
        test_creds::without_caps([&] {
            for (u32 cmd : {0x13u, 0x45u, 0x51u}) {
                // 40 bytes, the size of the longest of the three records, so no request fails for
                // being short.
                std::string rec = words({cmd, 1, ETHTOOL_FEC_RS}) + std::string(28, '\0');
                EXPECT_EQ(run(rec), -EPERM) << cmd;
            }
        });
        EXPECT_TRUE(lp.sets.empty());
        EXPECT_TRUE(notifications(mon).empty());
        // A driver without the operation.
        struct {
            u32 cmd;
            void (*drop)(ethtool_ops &);
        } missing[] = {
            {0x12, [](ethtool_ops &o) { o.get_pauseparam = nullptr; }},
            {0x13, [](ethtool_ops &o) { o.set_pauseparam = nullptr; }},
            {0x44, [](ethtool_ops &o) { o.get_eee = nullptr; }},
            {0x45, [](ethtool_ops &o) { o.set_eee = nullptr; }},
            {0x50, [](ethtool_ops &o) { o.get_fecparam = nullptr; }},
            {0x51, [](ethtool_ops &o) { o.set_fecparam = nullptr; }},
        };
        for (auto &m : missing) {
            // The whole table is saved and restored, so each case lacks one operation and no more.
            ethtool_ops saved = ops;
            m.drop(ops);
            // The contents would be accepted otherwise, which leaves the missing operation as the
            // reason for the refusal.
            std::string rec = words({m.cmd, 1, ETHTOOL_FEC_RS}) + std::string(28, '\0');
            EXPECT_EQ(run(rec), -EOPNOTSUPP) << m.cmd;
            ops = saved;
        }
        EXPECT_TRUE(lp.sets.empty());
        close_now(mon);
    });
}

TEST(ethtool_virtdev, only_speed_and_duplex_may_be_set)
{
    struct {
        u32 speed;
        u8 duplex, port, autoneg;
        int rc;
    } cases[] = {
        {1000, DUPLEX_FULL, 0xff, 0, 0},
        {u32(-1), DUPLEX_UNKNOWN, 0xff, 0, 0},
        {1000, 2, 0xff, 0, -EINVAL},
        {u32(-2), DUPLEX_FULL, 0xff, 0, -EINVAL},
        {1000, DUPLEX_FULL, 0, 0, -EINVAL},
        {1000, DUPLEX_FULL, 0xff, 1, -EINVAL},
    };
    for (auto &c : cases) {
        // Everything not set below stays 0, so the request differs from an acceptable one only in
        // the fields of the case.
        ethtool_link_ksettings ks = {};
        ks.base.speed = c.speed;
        ks.base.duplex = c.duplex;
        ks.base.port = c.port;
        ks.base.autoneg = c.autoneg;
        // The starting values 7 and 9 occur in none of the cases, so a result that was not written
        // would be noticed.
        u32 speed = 7;
        u8 duplex = 9;
        EXPECT_EQ(ethtool_virtdev_set_link_ksettings(nullptr, &ks, &speed, &duplex), c.rc) << c.speed;
        // The outputs are compared for accepted requests only; after a refusal nothing is expected
        // of them.
        if (!c.rc) {
            EXPECT_EQ(speed, c.speed);
            EXPECT_EQ(duplex, c.duplex);
        }
    }
}

} // namespace
