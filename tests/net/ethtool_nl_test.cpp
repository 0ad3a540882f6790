// The "ethtool" family over protocol-16 user sockets on test devices: the family and its group
// through the controller, string sets with and without a device, the request header's device
// lookup and its errors, link state, link information and link modes with their sets, dumps,
// notifications on "monitor", the rights of set requests and the device events.
#include "net/ethtool_env.h"

#include <tests/shared/printk_capture.h>
#include <uapi/vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/rtnetlink.h>

#include <set>

namespace {

using namespace ethtool_test;

// Fixture for the tests here. The order of use is: the driver state is reset in SetUp, a test adds
// its devices, talks to the family from inside as_process1, and removes the devices before the
// operations tables and configs they were built from go out of scope.
struct ethtool_nl : net_test::netdev_env {
    ethtool_ops ops = full_ops();
    void SetUp() override
    {
        // The base environment comes up before the family. Assigning a fresh driver_state then
        // drops whatever an earlier test left in drv: the call log, link settings, forced error
        // results and statistics names would otherwise leak into the next expectations.
        netdev_env::SetUp();
        ensure_ethnl();
        drv = driver_state();
    }
    // Takes the config by reference and writes the operations pointer into it, so the caller keeps
    // both the config and the table alive for as long as the device exists. That is why tests
    // declare them as locals of the test body, outside the process lambda.
    net_device *add(const char *name, const ethtool_ops *o, testdev::config &cfg)
    {
        cfg.ethtool_ops = o;
        net_device *dev = net_test::add_dev(&init_net, cfg, name);
        // A fatal ASSERT needs a function returning void, so the check here is the non-fatal kind
        // and the pointer goes back to the caller in either case.
        EXPECT_NE(dev, nullptr);
        return dev;
    }
};

// The sets of a string-set reply: id to {count, strings}.
struct strset_entry {
    // count is the number the reply states, strings the texts it carries. They are kept apart
    // because a counts-only reply has a count and no strings, which has_strings tells from a
    // strings attribute that is present but empty.
    u32 count = 0;
    bool has_strings = false;
    std::vector<std::string> strings;
};
// Unpacks three levels of nesting: the list of sets, the set with its id and count, and the
// strings with index and value. It checks the form on the way, so callers need to compare just
// ids, counts and texts.
std::map<u32, strset_entry> strsets_of(const std::string &m)
{
    std::map<u32, strset_entry> out;
    auto top = genl_attrs(m);
    for (auto &[t, sets] : parse(first(top, ETHTOOL_A_STRSET_STRINGSETS))) {
        EXPECT_EQ(t, ETHTOOL_A_STRINGSETS_STRINGSET);
        auto set = parse(sets);
        strset_entry e;
        // The attribute after the id is the count: id is 1, count is 2, and the strings nest
        // follows as 3.
        e.count = as_u32(first(set, ETHTOOL_A_STRINGSET_ID + 1));
        u32 id = as_u32(first(set, ETHTOOL_A_STRINGSET_ID));
        if (set.count(ETHTOOL_A_STRINGSET_STRINGS)) {
            e.has_strings = true;
            for (auto &[st, s] : parse(first(set, ETHTOOL_A_STRINGSET_STRINGS))) {
                auto one = parse(s);
                // The index has to equal the number of strings already collected, so indexes must
                // start at 0 and run without a gap. The third string, for instance, is read while
                // the vector holds two and must carry index 2.
                EXPECT_EQ(as_u32(first(one, ETHTOOL_A_STRING_INDEX)), e.strings.size());
                std::string v = first(one, ETHTOOL_A_STRING_VALUE);
                // A string travels with its terminating NUL, so even an empty text is one byte
                // long. Entry 2 of set 4 is such a case: its value is a single NUL, and c_str()
                // below turns it into "".
                EXPECT_FALSE(v.empty());
                EXPECT_EQ(v.back(), '\0');
                e.strings.push_back(v.c_str());
            }
        }
        out[id] = e;
    }
    return out;
}

// Builds one entry of a request's set list: a nest holding just the id. Several of them are joined
// by adding the strings, and the caller wraps the result in the outer list attribute.
std::string stringset_entry(u32 id) { return nest(ETHTOOL_A_STRINGSETS_STRINGSET, tlv_u32(ETHTOOL_A_STRINGSET_ID, id)); }

TEST_F(ethtool_nl, the_family_resolves_with_its_monitor_group)
{
    // The body runs as a lambda inside the process helper. A failing ASSERT in it returns from the
    // lambda and not from the test function.
    cred_test::as_process1([] {
        int fd = genl_socket();
        genl_test::request r(GENL_ID_CTRL, NLM_F_REQUEST, CTRL_CMD_GETFAMILY);
        r.str(CTRL_ATTR_FAMILY_NAME, "ethtool");
        std::string m = ask(fd, r);
        auto a = genl_attrs(m);
        ASSERT_TRUE(a.count(CTRL_ATTR_FAMILY_ID));
        // The length 8 is the seven letters plus the terminating NUL, which is part of the
        // attribute's payload. Comparing with a plain "ethtool" would fail by one byte.
        EXPECT_EQ(first(a, CTRL_ATTR_FAMILY_NAME), std::string("ethtool", 8));
        EXPECT_EQ(as_u32(first(a, CTRL_ATTR_VERSION)), 1u);
        std::vector<std::string> groups;
        for (auto &[t, g] : parse(first(a, CTRL_ATTR_MCAST_GROUPS)))
            groups.push_back(first(parse(g), CTRL_ATTR_MCAST_GRP_NAME).c_str());
        // Comparing the whole vector also pins the number of groups: a second group would fail
        // here just as a missing "monitor" would.
        EXPECT_EQ(groups, std::vector<std::string>{"monitor"});
        close_now(fd);
    });
}

TEST_F(ethtool_nl, string_sets_without_a_device_are_the_fixed_tables)
{
    cred_test::as_process1([] {
        ethsock s;
        // Attribute 1 is the request header. An empty nest is a header that names no device, which
        // this request accepts; leaving the attribute out altogether is an error, as the refusal
        // cases of the next test show.
        std::string m = s.ask(ETHTOOL_MSG_STRSET_GET, nest(1, ""));
        ASSERT_EQ(header(m).nlmsg_type, s.id);
        EXPECT_EQ(genl_cmd(m), ETHTOOL_MSG_STRSET_GET_REPLY);
        EXPECT_EQ(genl_attrs(m).count(ETHTOOL_A_STRSET_HEADER), 0u) << "no device, no reply header";
        auto sets = strsets_of(m);
        std::set<u32> ids;
        for (auto &[id, e] : sets)
            ids.insert(id);
        // Of the ids 0 to 22, five are absent, leaving 18. Set 3 has no strings at all, and 0, 1,
        // 2 and 7 depend on a device, so a request without one skips them silently instead of
        // failing.
        EXPECT_EQ(ids, (std::set<u32>{4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22}));
        // Counts and texts from the tables.
        const std::map<u32, std::pair<u32, std::vector<std::string>>> expect = {
            {4, {64, {"tx-scatter-gather", "tx-checksum-ipv4", "", "tx-checksum-ip-generic"}}},
            {5, {3, {"toeplitz", "xor", "crc32"}}},
            {6, {5, {"Unspec", "rx-copybreak", "tx-copybreak", "pfc-prevention-tout", "tx-copybreak-buf-size"}}},
            {8, {4, {"Unspec", "phy-downshift", "phy-fast-link-down", "phy-energy-detect-power-down"}}},
            {9, {125, {"10baseT/Half", "10baseT/Full", "100baseT/Half"}}},
            {10, {15, {"drv", "probe", "link"}}},
            {11, {8, {"phy", "ucast"}}},
            {12, {19, {"hardware-transmit"}}},
            {13, {4, {"off", "on", "onestep-sync", "onestep-p2p"}}},
            {14, {16, {"none", "all", "some"}}},
            {15, {3, {"vxlan", "geneve", "vxlan-gpe"}}},
            {16, {5, {"eth-phy", "eth-mac", "eth-ctrl", "rmon", "phydev"}}},
            {17, {1, {"SymbolErrorDuringCarrier"}}},
            {18, {22, {"FramesTransmittedOK"}}},
            {19, {3, {"MACControlFramesTransmitted", "MACControlFramesReceived", "UnsupportedOpcodesReceived"}}},
            {20, {4, {"etherStatsUndersizePkts"}}},
            {21, {6, {"RxFrames", "RxOctets", "RxErrors", "TxFrames", "TxOctets", "TxErrors"}}},
            {22, {1, {"bonded-phc-index"}}},
        };
        // The table gives the full count of a set but just its leading texts. For set 9 the count
        // must be 125 while three names are compared here. A set missing from the reply is created
        // empty by operator[] and fails on the count 0.
        for (auto &[id, want] : expect) {
            const strset_entry &e = sets[id];
            EXPECT_EQ(e.count, want.first) << id;
            // The size check is fatal because the lines after it index the vector directly. It
            // also covers the fixed indexes after the loop: 124 is the last of 125 names in set 9,
            // 63 the last of 64 in set 4, 21 the last of 22 in set 18.
            ASSERT_EQ(e.strings.size(), want.first) << id;
            for (size_t i = 0; i < want.second.size(); i++)
                EXPECT_EQ(e.strings[i], want.second[i]) << id << " " << i;
        }
        EXPECT_EQ(sets[9].strings[124], "1600000baseDR8_2/Full");
        // An entry from the middle of the link mode table. Together with the first three and the
        // last it would reveal a name dropped or inserted in between, since the total alone cannot
        // say where a shift began.
        EXPECT_EQ(sets[9].strings[49], "None");
        EXPECT_EQ(sets[4].strings[63], "hsr-dup-offload");
        EXPECT_EQ(sets[18].strings[21], "FrameTooLongErrors");
        EXPECT_EQ(sets[12].strings[18], "tx-completion");
        EXPECT_EQ(sets[14].strings[15], "ntp-all");

        // Counts only: the same entries without strings.
        m = s.ask(ETHTOOL_MSG_STRSET_GET,
                  nest(1, "") + nest(ETHTOOL_A_STRSET_STRINGSETS, stringset_entry(9) + stringset_entry(5)) +
                      tlv_flag(ETHTOOL_A_STRSET_COUNTS_ONLY));
        auto counted = strsets_of(m);
        // Naming sets in the request limits the reply to them: two entries asked for, two
        // returned, where the request without a list returned 18.
        ASSERT_EQ(counted.size(), 2u);
        EXPECT_EQ(counted[9].count, 125u);
        EXPECT_FALSE(counted[9].has_strings);
        EXPECT_EQ(counted[5].count, 3u);
        EXPECT_FALSE(counted[5].has_strings);
    });
}

TEST_F(ethtool_nl, string_set_requests_are_refused_with_their_reasons)
{
    cred_test::as_process1([] {
        ethsock s;
        // The attributes are written with raw numbers to allow malformed shapes: outer 1 is the
        // header, outer 2 the list of sets, and within the list 1 is the entry type. A null msg
        // means that the text is not checked. In the case without the nested flag, the payload is
        // a well-formed 8 bytes, a 4-byte attribute header and a 4-byte id, so the flag is the
        // sole difference.
        struct {
            const char *what;
            std::string attrs;
            int error;
            const char *msg;
        } cases[] = {
            {"no header", "", -EINVAL, nullptr},
            {"set 3 has no strings", nest(1, "") + nest(2, stringset_entry(3)), -EOPNOTSUPP, nullptr},
            {"per-device set without a device", nest(1, "") + nest(2, stringset_entry(1)), -EINVAL,
             "requested per device strings without dev"},
            {"unknown id", nest(1, "") + nest(2, stringset_entry(23)), -EOPNOTSUPP, "unknown string set id"},
            {"entry without the nested flag", nest(1, "") + nest(2, tlv(1, tlv_u32(1, 4).data(), 8)), -EINVAL,
             "NLA_F_NESTED is missing"},
            {"entry without an id", nest(1, "") + nest(2, nest(1, "")), -EINVAL, nullptr},
            {"wrong entry type", nest(1, "") + nest(2, nest(2, tlv_u32(1, 4))), -EINVAL, nullptr},
        };
        for (auto &c : cases) {
            std::string m = s.ask(ETHTOOL_MSG_STRSET_GET, c.attrs);
            // The request does not ask for an acknowledgement, but netlink reports an error
            // regardless, so a plain ask is enough for requests that are expected to fail.
            ack a = ack_of(m);
            EXPECT_EQ(a.error, c.error) << c.what;
            if (c.msg)
                EXPECT_EQ(first(a.tlvs, NLMSGERR_ATTR_MSG).c_str(), std::string(c.msg)) << c.what;
        }
        // The missing header is reported as missing top-level attribute 1; a missing id as
        // attribute 1 of its entry.
        ack a = ack_of(s.ask(ETHTOOL_MSG_STRSET_GET, ""));
        EXPECT_EQ(as_u32(first(a.tlvs, NLMSGERR_ATTR_MISS_TYPE)), 1u);
        a = ack_of(s.ask(ETHTOOL_MSG_STRSET_GET, nest(1, "") + nest(2, nest(1, ""))));
        EXPECT_EQ(as_u32(first(a.tlvs, NLMSGERR_ATTR_MISS_TYPE)), 1u);
        // Both missing attributes have type 1, so the type alone cannot tell the header from the
        // entry's id. The nest attribute does: it is sent when the missing attribute belongs
        // inside another one.
        EXPECT_TRUE(a.tlvs.count(NLMSGERR_ATTR_MISS_NEST));
    });
}

TEST_F(ethtool_nl, string_sets_of_a_device_are_its_own_nonempty_sets)
{
    testdev::config cfg;
    net_device *dev = add("etss0", &ops, cfg);
    // The last name has 31 characters, which with its NUL fills the 32 bytes of a driver string
    // slot exactly. It would show a copy that cuts one character too early or runs into the next
    // slot.
    drv.stats_names = {"rx_ok", "tx_ok", "a-name-of-exactly-thirty-two-ch"};
    cred_test::as_process1([&] {
        ethsock s;
        std::string m = s.ask(ETHTOOL_MSG_STRSET_GET, header_name("etss0"));
        auto hdr = parse(first(genl_attrs(m), ETHTOOL_A_STRSET_HEADER));
        EXPECT_EQ(as_u32(first(hdr, ETHTOOL_A_HEADER_DEV_INDEX)), u32(dev->ifindex));
        // Five letters and the NUL make the 6 bytes of the name attribute.
        EXPECT_EQ(first(hdr, ETHTOOL_A_HEADER_DEV_NAME), std::string("etss0", 6));
        auto sets = strsets_of(m);
        ASSERT_EQ(sets.size(), 1u) << "sets 0, 2 and 7 have no strings on this device";
        EXPECT_EQ(sets[1].strings, drv.stats_names);
        // The log is compared whole, so the driver is bracketed by one begin and one complete for
        // the entire request. The check comes before the next request because the log keeps
        // growing until it is cleared.
        EXPECT_EQ(drv.log, (std::vector<std::string>{"begin", "complete"}));
        // A fixed set asked for with a device comes from the table.
        m = s.ask(ETHTOOL_MSG_STRSET_GET, header_name("etss0") + nest(2, stringset_entry(5)));
        sets = strsets_of(m);
        EXPECT_EQ(sets[5].strings, (std::vector<std::string>{"toeplitz", "xor", "crc32"}));
    });
    net_test::remove_dev(dev);
}

TEST_F(ethtool_nl, the_request_header_finds_its_device_or_says_why_not)
{
    testdev::config cfg;
    net_device *dev = add("ethdr0", &ops, cfg);
    cred_test::as_process1([&] {
        // The second namespace holds a device whose name is valid there but must not be found from
        // a socket in the first one. It gets the same error and text as a name that does not exist
        // anywhere.
        net *other = net_test::new_net();
        ASSERT_FALSE(IS_ERR(other));
        testdev::config ocfg;
        ocfg.ethtool_ops = &ops;
        net_device *odev = net_test::add_dev(other, ocfg, "ethdro0");
        ASSERT_NE(odev, nullptr);

        ethsock s;
        // The index attribute is prepared once, because several cases combine it with something
        // else that is wrong: a missing nested flag, a different name, a flag that is not allowed.
        std::string idx = tlv_u32(ETHTOOL_A_HEADER_DEV_INDEX, u32(dev->ifindex));
        struct {
            const char *what;
            std::string attrs;
            int error;
            const char *msg;
        } cases[] = {
            {"no header", "", -EINVAL, nullptr},
            {"header without the nested flag", tlv(1, idx.data(), idx.size()), -EINVAL, "NLA_F_NESTED is missing"},
            {"no such index", nest(1, tlv_u32(ETHTOOL_A_HEADER_DEV_INDEX, 99999)), -ENODEV, "no device matches ifindex"},
            {"no such name", nest(1, tlv_str(ETHTOOL_A_HEADER_DEV_NAME, "nosuch0")), -ENODEV, "no device matches name"},
            {"index and name differ", nest(1, idx + tlv_str(ETHTOOL_A_HEADER_DEV_NAME, "lo")), -ENODEV,
             "ifindex and name do not match"},
            {"neither", nest(1, tlv_u32(ETHTOOL_A_HEADER_FLAGS, 0)), -EINVAL, "neither ifindex nor name specified"},
            {"another namespace's device", header_name("ethdro0"), -ENODEV, "no device matches name"},
            {"flags outside the mask", nest(1, idx + tlv_u32(ETHTOOL_A_HEADER_FLAGS, 4)), -EINVAL, nullptr},
        };
        for (auto &c : cases) {
            // The command number works out as 6 - 4 = 2, which is the link information request.
            // The choice matters for the flags case: 4 is the statistics flag, which link
            // information refuses.
            ack a = ack_of(s.ask(ETHTOOL_MSG_LINKSTATE_GET - 4, c.attrs)); // link information get
            EXPECT_EQ(a.error, c.error) << c.what;
            if (c.msg)
                EXPECT_EQ(first(a.tlvs, NLMSGERR_ATTR_MSG).c_str(), std::string(c.msg)) << c.what;
        }
        ack a = ack_of(s.ask(ETHTOOL_MSG_LINKINFO_GET, ""));
        EXPECT_EQ(as_u32(first(a.tlvs, NLMSGERR_ATTR_MISS_TYPE)), u32(ETHTOOL_A_LINKINFO_HEADER));
        // Index and matching name together are fine; so is the statistics flag on link state.
        std::string m = s.ask(ETHTOOL_MSG_LINKINFO_GET, nest(1, idx + tlv_str(ETHTOOL_A_HEADER_DEV_NAME, "ethdr0")));
        EXPECT_EQ(genl_cmd(m), ETHTOOL_MSG_LINKINFO_GET_REPLY);
        // The same flag value 4 that was refused for link information passes here, so the
        // permitted flags depend on the command and not on the header alone.
        m = s.ask(ETHTOOL_MSG_LINKSTATE_GET, nest(1, idx + tlv_u32(ETHTOOL_A_HEADER_FLAGS, ETHTOOL_FLAG_STATS)));
        EXPECT_EQ(genl_cmd(m), ETHTOOL_MSG_LINKSTATE_GET_REPLY);

        // The device is removed while its namespace still exists, and the reference to the
        // namespace is dropped after that.
        net_test::remove_dev(odev);
        put_net(other);
        net_test::settle_netns();
    });
    net_test::remove_dev(dev);
}

TEST_F(ethtool_nl, link_state_follows_running_get_link_and_the_extended_state)
{
    testdev::config cfg;
    net_device *dev = add("etls0", &ops, cfg);
    // An operations table without a single callback. It gives a device for which the generic code
    // has to cope with missing operations, to contrast with the full table of the first device.
    ethtool_ops bare = {};
    testdev::config cfg2;
    net_device *nolink = add("etls1", &bare, cfg2);
    cred_test::as_process1([&] {
        ethsock s;
        // Asks for the link state by name and returns the parsed attributes, so that each step
        // below can change the driver state and look at the effect. Header flags default to none.
        auto state = [&](const char *name, u32 flags = 0) {
            return genl_attrs(s.ask(ETHTOOL_MSG_LINKSTATE_GET, header_name(name, flags)));
        };
        auto a = state("etls0");
        // The expected value is a string of one NUL byte, so a one-byte 0 passes and an empty
        // payload does not. The same form is used for the other one-byte attributes.
        EXPECT_EQ(first(a, ETHTOOL_A_LINKSTATE_LINK), std::string(1, '\0')) << "not running: link 0";
        EXPECT_FALSE(a.count(ETHTOOL_A_LINKSTATE_EXT_STATE)) << "the extended state is asked only when up";
        EXPECT_FALSE(a.count(ETHTOOL_A_LINKSTATE_SQI));
        EXPECT_FALSE(a.count(ETHTOOL_A_LINKSTATE_EXT_DOWN_CNT));

        // dev_open and dev_close are called with the rtnl lock held. It is released again before
        // the next request is sent.
        rtnl_lock();
        ASSERT_EQ(dev_open(dev, nullptr), 0);
        rtnl_unlock();
        drv.ext_state_result = 0;
        drv.ext_state = {3, 0};
        // The counter is wider than the attribute. 0x100000007 has bit 32 set, so the reply must
        // carry 7, its low 32 bits, and a clamped value would be noticed.
        drv.link_down_events = 0x100000007ull;
        a = state("etls0");
        EXPECT_EQ(first(a, ETHTOOL_A_LINKSTATE_LINK), std::string(1, '\1'));
        EXPECT_EQ(first(a, ETHTOOL_A_LINKSTATE_EXT_STATE), std::string(1, '\3'));
        EXPECT_FALSE(a.count(ETHTOOL_A_LINKSTATE_EXT_SUBSTATE)) << "substate 0 is left out";
        EXPECT_FALSE(a.count(ETHTOOL_A_LINKSTATE_EXT_DOWN_CNT)) << "statistics only on request";
        drv.ext_state = {3, 2};
        // The device stays up here and just the driver's own answer changes. The 0 read next
        // therefore comes from get_link, unlike the first 0 of this test, which came from the
        // device not running.
        drv.link = 0;
        a = state("etls0", ETHTOOL_FLAG_STATS);
        EXPECT_EQ(first(a, ETHTOOL_A_LINKSTATE_LINK), std::string(1, '\0'));
        EXPECT_EQ(first(a, ETHTOOL_A_LINKSTATE_EXT_SUBSTATE), std::string(1, '\2'));
        EXPECT_EQ(as_u32(first(a, ETHTOOL_A_LINKSTATE_EXT_DOWN_CNT)), 7u) << "the low 32 bits";
        // A driver error other than "not supported" or "no data" fails the request.
        drv.ext_state_result = -EIO;
        EXPECT_EQ(ack_of(s.ask(ETHTOOL_MSG_LINKSTATE_GET, header_name("etls0"))).error, -EIO);
        drv.ext_state_result = -ENODATA;
        EXPECT_EQ(genl_cmd(s.ask(ETHTOOL_MSG_LINKSTATE_GET, header_name("etls0"))), ETHTOOL_MSG_LINKSTATE_GET_REPLY);

        // Without get_link the link cannot be told: no attribute.
        a = state("etls1");
        EXPECT_FALSE(a.count(ETHTOOL_A_LINKSTATE_LINK));
        EXPECT_TRUE(a.count(ETHTOOL_A_LINKSTATE_HEADER));
        rtnl_lock();
        dev_close(dev);
        rtnl_unlock();
    });
    net_test::remove_dev(nolink);
    net_test::remove_dev(dev);
}

TEST_F(ethtool_nl, link_information_is_read_and_set_through_the_link_settings)
{
    testdev::config cfg;
    net_device *dev = add("etli0", &ops, cfg);
    ethtool_ops bare = {};
    // This device can report its link but has no link settings operations, so link information
    // must be refused for it although it is not entirely bare.
    bare.get_link = drv_get_link;
    testdev::config cfg2;
    net_device *plain = add("etli1", &bare, cfg2);
    // The five values 0, 5, 2, 3 and 1 all differ, so two attributes filled from each other's
    // fields would fail the comparison.
    drv.ks.base.port = 0;
    drv.ks.base.phy_address = 5;
    drv.ks.base.eth_tp_mdix = 2;
    drv.ks.base.eth_tp_mdix_ctrl = 3;
    drv.ks.base.transceiver = 1;
    cred_test::as_process1([&] {
        ethsock s;
        auto a = genl_attrs(s.ask(ETHTOOL_MSG_LINKINFO_GET, header_name("etli0")));
        EXPECT_EQ(first(a, ETHTOOL_A_LINKINFO_PORT), std::string(1, '\0'));
        EXPECT_EQ(first(a, ETHTOOL_A_LINKINFO_PHYADDR), std::string(1, '\5'));
        EXPECT_EQ(first(a, ETHTOOL_A_LINKINFO_TP_MDIX), std::string(1, '\2'));
        EXPECT_EQ(first(a, ETHTOOL_A_LINKINFO_TP_MDIX_CTRL), std::string(1, '\3'));
        EXPECT_EQ(first(a, ETHTOOL_A_LINKINFO_TRANSCEIVER), std::string(1, '\1'));
        EXPECT_EQ(ack_of(s.ask(ETHTOOL_MSG_LINKINFO_GET, header_name("etli1"))).error, -EOPNOTSUPP);

        // A second socket listens on the group, apart from the one that sends requests, so that
        // notifications and replies are not mixed in one queue.
        int mon = genl_socket();
        // Joining takes the system-wide group number. The family's groups occupy a range that
        // starts at mcgrp_offset, and the monitor index is added to it.
        int group = ETHNL_MCGRP_MONITOR + int(ethtool_genl_family.mcgrp_offset);
        ASSERT_EQ(__sys_setsockopt(mon, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, scratch(3, &group, 4), 4), 0);

        // A set that changes nothing does not reach the driver and sends nothing.
        drv.log.clear();
        // The address is already 5, so the request asks for the present state. The driver is still
        // opened and closed around the read, which is why begin and complete appear in the log
        // while no set call does.
        ack r = ack_of(s.ask_ack(ETHTOOL_MSG_LINKINFO_SET, header_name("etli0") + tlv_u8(ETHTOOL_A_LINKINFO_PHYADDR, 5)));
        EXPECT_EQ(r.error, 0);
        EXPECT_EQ(drv.log, (std::vector<std::string>{"begin", "complete"}));
        EXPECT_TRUE(recv_one(mon).empty());

        // Two fields change in one request. One notification is taken from the queue below, and
        // the queue is still empty after the later failing requests, so the pair was announced
        // once and not field by field.
        r = ack_of(s.ask_ack(ETHTOOL_MSG_LINKINFO_SET, header_name("etli0") + tlv_u8(ETHTOOL_A_LINKINFO_PHYADDR, 9) +
                                                          tlv_u8(ETHTOOL_A_LINKINFO_TP_MDIX_CTRL, 1)));
        EXPECT_EQ(r.error, 0);
        EXPECT_EQ(drv.ks.base.phy_address, 9);
        EXPECT_EQ(drv.ks.base.eth_tp_mdix_ctrl, 1);
        std::string n = recv_one(mon);
        ASSERT_FALSE(n.empty());
        EXPECT_EQ(genl_cmd(n), ETHTOOL_MSG_LINKINFO_NTF);
        // Port id 0 marks the message as coming from the kernel itself and not as a reply to some
        // socket's request.
        EXPECT_EQ(header(n).nlmsg_pid, 0u);
        EXPECT_EQ(first(genl_attrs(n), ETHTOOL_A_LINKINFO_PHYADDR), std::string(1, '\x09'));

        // A set without a header names the missing attribute.
        r = ack_of(s.ask_ack(ETHTOOL_MSG_LINKINFO_SET, tlv_u8(ETHTOOL_A_LINKINFO_PORT, 3)));
        EXPECT_EQ(r.error, -EINVAL);
        EXPECT_EQ(as_u32(first(r.tlvs, NLMSGERR_ATTR_MISS_TYPE)), u32(ETHTOOL_A_LINKINFO_HEADER));
        EXPECT_EQ(ack_of(s.ask_ack(ETHTOOL_MSG_LINKINFO_SET, nest(1, "") + tlv_u8(ETHTOOL_A_LINKINFO_PORT, 3))).error,
                  -EINVAL)
            << "a set needs a device";
        // The MDI-X state cannot be set; a failing driver reports its error with a message.
        EXPECT_LT(ack_of(s.ask_ack(ETHTOOL_MSG_LINKINFO_SET, header_name("etli0") + tlv_u8(ETHTOOL_A_LINKINFO_TP_MDIX, 1)))
                      .error,
                  0);
        // The port asked for next is 3 while the driver holds 0. The difference is needed: an
        // unchanged value would succeed without reaching the driver, and the forced error would
        // not show.
        drv.set_result = -EIO;
        r = ack_of(s.ask_ack(ETHTOOL_MSG_LINKINFO_SET, header_name("etli0") + tlv_u8(ETHTOOL_A_LINKINFO_PORT, 3)));
        EXPECT_EQ(r.error, -EIO);
        EXPECT_EQ(first(r.tlvs, NLMSGERR_ATTR_MSG).c_str(), std::string("link settings update failed"));
        EXPECT_TRUE(recv_one(mon).empty());
        EXPECT_EQ(ack_of(s.ask_ack(ETHTOOL_MSG_LINKINFO_SET, header_name("etli1") + tlv_u8(ETHTOOL_A_LINKINFO_PORT, 3)))
                      .error,
                  -EOPNOTSUPP);

        // Without network administration the request is refused before the driver.
        drv.set_result = 0;
        drv.log.clear();
        // This comes after the other sets because they need the capability. The log was emptied
        // and the forced error removed first, so an empty log at the end proves that not even
        // begin was called, and -EPERM cannot stem from the driver.
        cred_test::commit_changed([](cred *c) { c->cap_effective &= ~(1ull << CAP_NET_ADMIN); });
        EXPECT_EQ(ack_of(s.ask_ack(ETHTOOL_MSG_LINKINFO_SET, header_name("etli0") + tlv_u8(ETHTOOL_A_LINKINFO_PORT, 3)))
                      .error,
                  -EPERM);
        EXPECT_EQ(ack_of(s.ask_ack(ETHTOOL_MSG_LINKMODES_SET, header_name("etli0") + tlv_u32(ETHTOOL_A_LINKMODES_SPEED, 10)))
                      .error,
                  -EPERM);
        EXPECT_TRUE(drv.log.empty());
        EXPECT_EQ(genl_cmd(s.ask(ETHTOOL_MSG_LINKINFO_GET, header_name("etli0"))), ETHTOOL_MSG_LINKINFO_GET_REPLY)
            << "gets need no rights";
        close_now(mon);
    });
    net_test::remove_dev(plain);
    net_test::remove_dev(dev);
}

// The bits of a received bit set (compact or verbose) into a mask of 4 words.
struct bits_of {
    // mask holds the bits the set speaks about and value those that are on. Four words give 128
    // bits, enough for the 125 link modes. names keeps the order in which the bits arrived and
    // stays empty for the compact form.
    u32 value[4] = {}, mask[4] = {};
    bool compact = false, list = false;
    std::vector<std::string> names;
    // Picks the form by what is present: a value attribute means compact, otherwise the bits are
    // listed one by one. Both end up in the same two arrays, so tests can compare them with the
    // driver's masks without caring how the reply was encoded.
    explicit bits_of(const std::string &payload)
    {
        auto a = parse(payload);
        list = a.count(ETHTOOL_A_BITSET_NOMASK);
        if (a.count(ETHTOOL_A_BITSET_VALUE)) {
            compact = true;
            std::string v = first(a, ETHTOOL_A_BITSET_VALUE);
            // The copy is limited to the smaller of payload and array. A shorter payload leaves
            // the remaining words at zero, and a longer one cannot write past the array.
            std::memcpy(value, v.data(), std::min(v.size(), sizeof(value)));
            std::string m = first(a, ETHTOOL_A_BITSET_MASK);
            std::memcpy(mask, m.data(), std::min(m.size(), sizeof(mask)));
            return;
        }
        for (auto &[t, b] : parse(first(a, ETHTOOL_A_BITSET_BITS))) {
            auto bit = parse(b);
            u32 idx = as_u32(first(bit, ETHTOOL_A_BITSET_BIT_INDEX));
            names.push_back(first(bit, ETHTOOL_A_BITSET_BIT_NAME).c_str());
            // A listed bit is part of the mask in either case. It is on if the set is a plain
            // list, where being named is enough, or if it carries the value flag. A mode that is
            // supported but not advertised is thus in mask and not in value.
            set_bit(mask, idx);
            if (list || bit.count(ETHTOOL_A_BITSET_BIT_VALUE))
                set_bit(value, idx);
        }
    }
};

TEST_F(ethtool_nl, link_modes_are_read_and_chosen_from_speed_and_duplex)
{
    // A copy of the full table with the lanes capability added. The fixture's own table is left
    // without it, and the following test relies on that.
    ethtool_ops lanes_ops = full_ops();
    lanes_ops.cap_flags = ETHTOOL_CAP_LINK_LANES;
    testdev::config cfg;
    net_device *dev = add("etlm0", &lanes_ops, cfg);
    // A reference to the settings the driver itself works on, so the effect of a set request can
    // be read here directly after its acknowledgement.
    ethtool_link_ksettings &ks = drv.ks;
    // The speed modes here are 0 and 1 for 10 Mb/s, 2 and 3 for 100, 5, 17 and 41 for 1000 and 12
    // for 10000, half or full duplex. 6, 7 and 13 are not speeds. 7 is supported but not
    // advertised below, which later shows that such bits are kept rather than switched on.
    for (unsigned b : {0u, 1u, 2u, 3u, 5u, 6u, 7u, 13u, 17u, 41u, 12u})
        set_bit(ks.link_modes.supported, b);
    for (unsigned b : {1u, 3u, 6u, 13u})
        set_bit(ks.link_modes.advertising, b);
    set_bit(ks.link_modes.lp_advertising, 3);
    ks.base.autoneg = AUTONEG_ENABLE;
    ks.base.speed = 100;
    ks.base.duplex = DUPLEX_FULL;
    ks.lanes = 1;
    cred_test::as_process1([&] {
        ethsock s;
        auto a = genl_attrs(s.ask(ETHTOOL_MSG_LINKMODES_GET, header_name("etlm0")));
        EXPECT_EQ(first(a, ETHTOOL_A_LINKMODES_AUTONEG), std::string(1, '\1'));
        EXPECT_EQ(as_u32(first(a, ETHTOOL_A_LINKMODES_SPEED)), 100u);
        EXPECT_EQ(first(a, ETHTOOL_A_LINKMODES_DUPLEX), std::string(1, '\1'));
        EXPECT_EQ(as_u32(first(a, ETHTOOL_A_LINKMODES_LANES)), 1u);
        EXPECT_FALSE(a.count(ETHTOOL_A_LINKMODES_MASTER_SLAVE_CFG));
        EXPECT_TRUE(a.count(ETHTOOL_A_LINKMODES_RATE_MATCHING));
        bits_of ours(first(a, ETHTOOL_A_LINKMODES_OURS));
        EXPECT_FALSE(ours.compact);
        // The mask of the reply must be the supported modes and the value the advertised ones. 16
        // bytes are the four 32-bit words of a mode mask.
        EXPECT_EQ(std::memcmp(ours.mask, ks.link_modes.supported, 16), 0);
        EXPECT_EQ(std::memcmp(ours.value, ks.link_modes.advertising, 16), 0);
        // Bits are sent in ascending order, whatever order they were set in: the first name
        // belongs to bit 0 and the last to bit 41.
        EXPECT_EQ(ours.names.front(), "10baseT/Half");
        EXPECT_EQ(ours.names.back(), "1000baseX/Full");
        bits_of peer(first(a, ETHTOOL_A_LINKMODES_PEER));
        // The partner's modes come as a plain list, since there is no supported mask to set them
        // against. One bit, number 3, was set, so exactly one name is expected.
        EXPECT_TRUE(peer.list);
        EXPECT_EQ(peer.names, std::vector<std::string>{"100baseT/Full"});
        // The compact form on request; an empty partner set is left out.
        std::memset(ks.link_modes.lp_advertising, 0, 16);
        a = genl_attrs(s.ask(ETHTOOL_MSG_LINKMODES_GET, header_name("etlm0", ETHTOOL_FLAG_COMPACT_BITSETS)));
        bits_of compact(first(a, ETHTOOL_A_LINKMODES_OURS));
        EXPECT_TRUE(compact.compact);
        EXPECT_EQ(std::memcmp(compact.mask, ks.link_modes.supported, 16), 0);
        EXPECT_FALSE(a.count(ETHTOOL_A_LINKMODES_PEER));

        int mon = genl_socket();
        int group = ETHNL_MCGRP_MONITOR + int(ethtool_genl_family.mcgrp_offset);
        ASSERT_EQ(__sys_setsockopt(mon, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, scratch(3, &group, 4), 4), 0);

        // Speed 1000, full duplex: exactly the supported 1000 Mb/s full-duplex modes (5, 17, 41),
        // the modes that are not speeds (Autoneg, TP, Pause) as they were.
        ack r = ack_of(s.ask_ack(ETHTOOL_MSG_LINKMODES_SET, header_name("etlm0") +
                                                            tlv_u32(ETHTOOL_A_LINKMODES_SPEED, 1000) +
                                                            tlv_u8(ETHTOOL_A_LINKMODES_DUPLEX, DUPLEX_FULL)));
        EXPECT_EQ(r.error, 0);
        // From the speed come 5, 17 and 41; from before, 6 and 13. The old speed modes 1 and 3
        // must go, 12 has the wrong speed, and 7 stays off because it was off.
        u32 want[4] = {};
        for (unsigned b : {5u, 6u, 13u, 17u, 41u})
            set_bit(want, b);
        EXPECT_EQ(std::memcmp(ks.link_modes.advertising, want, 16), 0)
            << std::hex << ks.link_modes.advertising[0] << " " << ks.link_modes.advertising[1];
        EXPECT_EQ(ks.base.speed, 1000u);
        std::string n = recv_one(mon);
        ASSERT_FALSE(n.empty());
        EXPECT_EQ(genl_cmd(n), ETHTOOL_MSG_LINKMODES_NTF);
        bits_of nbits(first(genl_attrs(n), ETHTOOL_A_LINKMODES_OURS));
        EXPECT_TRUE(nbits.compact) << "notifications carry compact bit sets";
        EXPECT_EQ(std::memcmp(nbits.value, want, 16), 0);

        // The same request again changes nothing: no notification.
        r = ack_of(s.ask_ack(ETHTOOL_MSG_LINKMODES_SET, header_name("etlm0") + tlv_u32(ETHTOOL_A_LINKMODES_SPEED, 1000) +
                                                        tlv_u8(ETHTOOL_A_LINKMODES_DUPLEX, DUPLEX_FULL)));
        EXPECT_EQ(r.error, 0);
        EXPECT_TRUE(recv_one(mon).empty());

        // With a bit set given, only the bit set applies (verbose, by name: clear 1000baseX).
        std::string bit = nest(ETHTOOL_A_BITSET_BITS_BIT, tlv_str(ETHTOOL_A_BITSET_BIT_NAME, "1000baseX/Full"));
        // The bit is named without a value flag and the set without the list flag, which means:
        // change this one bit, to off, and leave the others alone.
        std::string set = nest(ETHTOOL_A_LINKMODES_OURS, nest(ETHTOOL_A_BITSET_BITS, bit));
        r = ack_of(s.ask_ack(ETHTOOL_MSG_LINKMODES_SET, header_name("etlm0") + set + tlv_u32(ETHTOOL_A_LINKMODES_SPEED, 100)));
        EXPECT_EQ(r.error, 0);
        // The speed of 100 in the same request is stored but does not touch the modes. Had they
        // been rebuilt from it, bit 3 would now be on and bit 5 off; instead 5 survives, 3 stays
        // clear and just 41 is gone.
        EXPECT_FALSE(test_bit(ks.link_modes.advertising, 41));
        EXPECT_TRUE(test_bit(ks.link_modes.advertising, 5)) << "not rebuilt from the speed";
        EXPECT_FALSE(test_bit(ks.link_modes.advertising, 3));
        EXPECT_EQ(ks.base.speed, 100u);
        // Takes this set's notification off the queue without looking at it.
        recv_one(mon);

        // Lanes and master/slave checks.
        struct {
            // The cases come in pairs that fail at different checks. Three lanes is not a power of
            // two; 16 is one, but beyond the accepted range, hence the other error code. Both
            // master/slave values yield -EOPNOTSUPP, so there the text alone separates an invalid
            // value from one the device cannot do.
            std::string attrs;
            int error;
            const char *msg;
        } bad[] = {
            {tlv_u32(ETHTOOL_A_LINKMODES_LANES, 3), -EINVAL, "lanes value is invalid"},
            {tlv_u32(ETHTOOL_A_LINKMODES_LANES, 16), -ERANGE, nullptr},
            {tlv_u8(ETHTOOL_A_LINKMODES_MASTER_SLAVE_CFG, 1), -EOPNOTSUPP, "master/slave value is invalid"},
            {tlv_u8(ETHTOOL_A_LINKMODES_MASTER_SLAVE_CFG, 2), -EOPNOTSUPP,
             "master/slave configuration not supported by device"},
        };
        drv.log.clear();
        for (auto &c : bad) {
            r = ack_of(s.ask_ack(ETHTOOL_MSG_LINKMODES_SET, header_name("etlm0") + c.attrs));
            EXPECT_EQ(r.error, c.error);
            if (c.msg)
                EXPECT_EQ(first(r.tlvs, NLMSGERR_ATTR_MSG).c_str(), std::string(c.msg));
        }
        // Counts the set calls instead of expecting an empty log, because a request refused at a
        // later check may already have opened the driver.
        EXPECT_EQ(std::count(drv.log.begin(), drv.log.end(), "set_link_ksettings"), 0);
        // Autonegotiation off: lanes need the capability, else a set lane count returns to 0.
        r = ack_of(s.ask_ack(ETHTOOL_MSG_LINKMODES_SET,
                         header_name("etlm0") + tlv_u8(ETHTOOL_A_LINKMODES_AUTONEG, 0) + tlv_u32(ETHTOOL_A_LINKMODES_LANES, 2)));
        EXPECT_EQ(r.error, 0);
        EXPECT_EQ(ks.lanes, 2u);
        // Depends on the request before it: autonegotiation is still off and the lane count is 2.
        // Naming a speed without lanes then resets the count, from 2 to 0, rather than carrying
        // the old one over to the new speed.
        r = ack_of(s.ask_ack(ETHTOOL_MSG_LINKMODES_SET, header_name("etlm0") + tlv_u32(ETHTOOL_A_LINKMODES_SPEED, 10)));
        EXPECT_EQ(r.error, 0);
        EXPECT_EQ(ks.lanes, 0u);
        close_now(mon);
    });
    net_test::remove_dev(dev);
}

TEST_F(ethtool_nl, lanes_without_the_capability_are_refused_with_autonegotiation_off)
{
    testdev::config cfg;
    net_device *dev = add("etlm1", &ops, cfg);
    // The state is put straight into the driver, so autonegotiation is already off when the
    // request arrives and the request itself names lanes alone.
    drv.ks.base.autoneg = AUTONEG_DISABLE;
    // A count other than zero makes the last check meaningful: the attribute is missing from the
    // reply because of the capability and not because there was nothing to report.
    drv.ks.lanes = 4;
    cred_test::as_process1([&] {
        ethsock s;
        ack r = ack_of(s.ask_ack(ETHTOOL_MSG_LINKMODES_SET, header_name("etlm1") + tlv_u32(ETHTOOL_A_LINKMODES_LANES, 2)));
        EXPECT_EQ(r.error, -EOPNOTSUPP);
        EXPECT_EQ(first(r.tlvs, NLMSGERR_ATTR_MSG).c_str(), std::string("lanes configuration not supported by device"));
        // Without the capability the lane count is not reported.
        auto a = genl_attrs(s.ask(ETHTOOL_MSG_LINKMODES_GET, header_name("etlm1")));
        EXPECT_FALSE(a.count(ETHTOOL_A_LINKMODES_LANES));
    });
    net_test::remove_dev(dev);
}

TEST_F(ethtool_nl, dumps_cover_every_device_that_answers)
{
    testdev::config c1, c2, c3;
    net_device *a = add("etdm0", &ops, c1);
    ethtool_ops bare = {};
    // The device without operations is created between the two that answer. Finding the third one
    // in the dump shows that a skipped device does not end it.
    net_device *b = add("etdm1", &bare, c2);
    net_device *c = add("etdm2", &ops, c3);
    cred_test::as_process1([&] {
        ethsock s;
        // Sends a dump request, reads the replies to the end and returns the device names in the
        // order received. The closing message carries no device, so it is noted and left out; the
        // others must be marked as parts of a multi-part reply.
        auto dump = [&](u8 cmd, const std::string &attrs) {
            s.send(cmd, attrs, NLM_F_REQUEST | NLM_F_DUMP);
            std::vector<std::string> names;
            bool done = false;
            for (auto &m : s.drain()) {
                if (header(m).nlmsg_type == NLMSG_DONE) {
                    done = true;
                    continue;
                }
                EXPECT_TRUE(header(m).nlmsg_flags & NLM_F_MULTI);
                auto hdr = parse(first(genl_attrs(m), 1));
                names.push_back(first(hdr, ETHTOOL_A_HEADER_DEV_NAME).c_str());
            }
            EXPECT_TRUE(done);
            return names;
        };
        // Link information: the device without link settings is skipped.
        auto names = dump(ETHTOOL_MSG_LINKINFO_GET, "");
        // Names are counted instead of comparing the full list, since the namespace can hold
        // devices that this test did not add. A count of 1 excludes both a lost and a repeated
        // device.
        EXPECT_EQ(std::count(names.begin(), names.end(), "etdm0"), 1);
        EXPECT_EQ(std::count(names.begin(), names.end(), "etdm1"), 0);
        EXPECT_EQ(std::count(names.begin(), names.end(), "etdm2"), 1);
        // Link state of every device, even when the header names one.
        names = dump(ETHTOOL_MSG_LINKSTATE_GET, header_name("etdm0"));
        for (const char *n : {"etdm0", "etdm1", "etdm2"})
            EXPECT_EQ(std::count(names.begin(), names.end(), n), 1) << n;
        // Turns the names back into interface indexes to check that the dump runs in ascending
        // index order. The lookup needs the devices to exist still, so it is done before they are
        // removed.
        std::vector<int> order;
        for (auto &n : names)
            order.push_back(__dev_get_by_name(&init_net, n.c_str())->ifindex);
        EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    });
    net_test::remove_dev(c);
    net_test::remove_dev(b);
    net_test::remove_dev(a);
}

TEST_F(ethtool_nl, a_dump_larger_than_one_buffer_resumes_at_the_device_that_did_not_fit)
{
    // Verbose link modes with every mode supported: several kilobytes per device, so the dump
    // takes several passes.
    for (unsigned b = 0; b < ETHTOOL_LINK_MODE_COUNT; b++)
        set_bit(drv.ks.link_modes.supported, b);
    std::vector<net_device *> devs;
    // Created at its full size because add keeps working with references to its elements. Growing
    // the vector step by step could move the configs while devices are in use.
    std::vector<testdev::config> cfgs(12);
    for (int i = 0; i < 12; i++) {
        std::string name = "etbig" + std::to_string(i);
        // The twelve devices answer from the one shared driver state, so the modes set above make
        // the reply of each of them equally large.
        devs.push_back(add(name.c_str(), &ops, cfgs[size_t(i)]));
    }
    cred_test::as_process1([&] {
        ethsock s;
        s.send(ETHTOOL_MSG_LINKMODES_GET, "", NLM_F_REQUEST | NLM_F_DUMP);
        std::map<std::string, int> seen;
        int datagrams = 0;
        bool done = false;
        // Reads one datagram at a time so that they can be counted. The loop ends at the closing
        // message, at an empty read, or after 100 rounds, so a dump that never finishes fails the
        // test instead of hanging it.
        for (int round = 0; round < 100 && !done; round++) {
            std::string d = recv_one(s.fd);
            if (d.empty())
                break;
            datagrams++;
            for (auto &m : messages(d)) {
                if (header(m).nlmsg_type == NLMSG_DONE) {
                    done = true;
                    continue;
                }
                ASSERT_EQ(header(m).nlmsg_type, s.id);
                auto a = genl_attrs(m);
                bits_of ours(first(a, ETHTOOL_A_LINKMODES_OURS));
                // The full number of names must be there for each device, so a message cut short
                // at the end of a buffer would be caught.
                EXPECT_EQ(ours.names.size(), size_t(ETHTOOL_LINK_MODE_COUNT));
                seen[first(parse(first(a, 1)), ETHTOOL_A_HEADER_DEV_NAME).c_str()]++;
            }
        }
        EXPECT_TRUE(done);
        // More than two datagrams means that the dump was interrupted and taken up again at least
        // twice.
        EXPECT_GT(datagrams, 2);
        for (int i = 0; i < 12; i++)
            EXPECT_EQ(seen["etbig" + std::to_string(i)], 1) << i;
    });
    for (auto it = devs.rbegin(); it != devs.rend(); ++it)
        net_test::remove_dev(*it);
}

TEST_F(ethtool_nl, notifications_without_a_sender_log_once_and_device_events_are_handled)
{
    testdev::config cfg;
    net_device *dev = add("etnt0", &ops, cfg);
    cred_test::as_process1([&] {
        // The log is emptied first so that the search below sees just what these two calls print.
        test_log::clear();
        rtnl_lock();
        ethtool_notify(dev, 7);
        ethtool_notify(dev, 7);
        rtnl_unlock();
        std::string log = test_log::plain();
        EXPECT_NE(log.find("notification 7 not implemented (dev=etnt0)"), std::string::npos) << log;
        // Looks for a second occurrence, starting one character after the first. If there was no
        // first one, npos + 1 wraps to 0 and the search covers the whole log again, finding
        // nothing.
        size_t first_at = log.find("not implemented");
        EXPECT_EQ(log.find("not implemented", first_at + 1), std::string::npos) << "logged once";
        // Every notification that has a sender also has a message type to build it: none of
        // them falls through to the one-time "unexpected notification type" warning.
        const unsigned sent[] = {3, 5, 8, 10, 13, 15, 17, 19, 21, 23, 25, 31, 36, 41, 43, 50, 52};
        test_log::clear();
        rtnl_lock();
        // The device's own lock is taken inside the rtnl lock and released before it. The loop
        // runs with both held, where the two calls above had the rtnl lock alone.
        netdev_lock_ops(dev);
        for (unsigned n : sent)
            ethtool_notify(dev, n);
        netdev_unlock_ops(dev);
        rtnl_unlock();
        log = test_log::plain();
        EXPECT_EQ(log.find("unexpected notification type"), std::string::npos) << log;
        // The log was cleared after the calls with number 7, so a hit here would mean that one of
        // the listed numbers has no sender.
        EXPECT_EQ(log.find("not implemented"), std::string::npos) << log;

        // Bringing the device up is refused while its module firmware is being flashed.
        dev->ethtool.module_fw_flash_in_progress = true;
        netlink_extack extack = {};
        rtnl_lock();
        EXPECT_LT(dev_open(dev, &extack), 0);
        rtnl_unlock();
        // The message pointer is checked with a fatal ASSERT before it is compared as a string,
        // because the refusal could also come without a text.
        ASSERT_NE(extack.msg, nullptr);
        EXPECT_STREQ(extack.msg, "Can't set port up while flashing module firmware");
        // The refusal must take effect before the device is marked up, leaving it as it was.
        EXPECT_FALSE(dev->flags & IFF_UP);
        // With the flag cleared the same device opens normally, which ties the refusal to the flag
        // and not to something else about the device. It is closed again before it is removed.
        dev->ethtool.module_fw_flash_in_progress = false;
        rtnl_lock();
        EXPECT_EQ(dev_open(dev, nullptr), 0);
        dev_close(dev);
        rtnl_unlock();
    });
    net_test::remove_dev(dev);
}

} // namespace
