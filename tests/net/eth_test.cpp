// The Ethernet layer: a device's defaults, the receive classes and protocols of frames (802.3
// lengths, raw and LLC frames, bytes in page fragments, frames too short for a header), header
// building, parsing and caching, address changes on running devices, header lengths through the
// flow dissector, the address text, and the MAC address sources on device trees built here and a
// non-volatile memory cell.
#include "net/skb_env.h"
#include "tests/nvmem/nvmem_env.h"
#include "net/netdev_env.h"

#include <vorel/errno.h>
#include <vorel/etherdevice.h>
#include <vorel/neighbour.h>
#include <vorel/netdevice.h>
#include <vorel/of.h>
#include <vorel/rtnetlink.h>
#include <vorel/skbuff.h>
#include <uapi/vorel/socket.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace vorel;
using skb_test::bytes;

std::string hex(const u8 *a)
{
    char b[18];
    std::snprintf(b, sizeof(b), "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    return b;
}

constexpr u8 OWN[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// An unregistered Ethernet device with address OWN.
net_device *ether_dev()
{
    net_device *dev = alloc_etherdev(0);
    if (dev)
        eth_hw_addr_set(dev, OWN);
    return dev;
}

bytes frame(const char *dest, u16 type, bytes payload = bytes(46, 0))
{
    bytes f(14);
    unsigned v[6];
    std::sscanf(dest, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
    for (int i = 0; i < 6; i++) {
        f[i] = u8(v[i]);
        f[6 + i] = u8(0xa0 + i);
    }
    f[12] = u8(type >> 8);
    f[13] = u8(type);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

using skb_env = skb_test::skb_env;

} // namespace

TEST_F(skb_env, ethernet_frames_get_their_class_and_protocol)
{
    net_device *dev = ether_dev();
    ASSERT_NE(dev, nullptr);
    constexpr u8 KEEP = 4; // a class the classification must not touch
    struct row {
        const char *dest;
        u16 type;
        bytes payload;
        u8 pkttype;
        u16 protocol;
    } rows[] = {
        {"ff:ff:ff:ff:ff:ff", 0x0800, bytes(46), PACKET_BROADCAST, 0x0800},
        {"01:00:5e:00:00:01", 0x86dd, bytes(46), PACKET_MULTICAST, 0x86dd},
        {"33:33:00:00:00:01", 0x0806, bytes(46), PACKET_MULTICAST, 0x0806},
        {"02:99:99:99:99:99", 0x0800, bytes(46), PACKET_OTHERHOST, 0x0800},
        {"02:11:22:33:44:55", 0x0800, bytes(46), KEEP, 0x0800},
        {"02:11:22:33:44:55", 0x0600, bytes(46), KEEP, 0x0600},        // the first ethertype
        {"02:11:22:33:44:55", 0x05dc, bytes{0xff, 0xff, 0, 0}, KEEP, 0x0001}, // raw 802.3
        {"02:11:22:33:44:55", 0x05dc, bytes{0xaa, 0xaa, 3, 0}, KEEP, 0x0004}, // 802.2 LLC
        {"02:11:22:33:44:55", 0x05ff, bytes{0xff, 0xfe}, KEEP, 0x0004},
        {"02:11:22:33:44:55", 0x05dc, bytes{0xff}, KEEP, 0x0004},       // one byte: no read
        {"02:11:22:33:44:55", 0x05dc, bytes{}, KEEP, 0x0004},           // nothing after the header
    };
    for (auto &r : rows) {
        bytes f = frame(r.dest, r.type, r.payload);
        skbuff *skb = skb_test::build_packet({16, unsigned(f.size()), {}, {}}, f);
        ASSERT_NE(skb, nullptr);
        skb->pkttype = KEEP;
        u8 *start = skb->data;
        be16 proto = eth_type_trans(skb, dev);
        EXPECT_EQ(be16_to_cpu(proto), r.protocol) << r.dest << " " << r.type;
        EXPECT_EQ(skb->pkttype, r.pkttype) << r.dest << " " << r.type;
        EXPECT_EQ(skb->dev, dev);
        EXPECT_EQ(skb_mac_header(skb), start) << "the header stays addressable";
        EXPECT_EQ(skb->data, start + 14);
        EXPECT_EQ(skb->len, f.size() - 14);
        kfree_skb(skb);
    }
    // Another broadcast address makes all-ones an ordinary multicast address.
    dev->broadcast[5] = 0xfe;
    bytes f = frame("ff:ff:ff:ff:ff:ff", 0x0800);
    skbuff *skb = skb_test::build_packet({16, unsigned(f.size()), {}, {}}, f);
    eth_type_trans(skb, dev);
    EXPECT_EQ(skb->pkttype, PACKET_MULTICAST);
    kfree_skb(skb);
    free_netdev(dev);
}

TEST_F(skb_env, the_llc_check_reads_page_fragments_and_short_frames_are_left_alone)
{
    net_device *dev = ether_dev();
    ASSERT_NE(dev, nullptr);
    // The two bytes after the header in a page fragment, at an odd offset.
    bytes f = frame("02:11:22:33:44:55", 0x05dc, bytes{0xff, 0xff, 1, 2, 3});
    skbuff *skb = skb_test::build_packet({16, 14, {{4093, 5}}, {}}, f);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(be16_to_cpu(eth_type_trans(skb, dev)), 0x0001);
    EXPECT_EQ(skb->len, 5u);
    kfree_skb(skb);
    // The whole header in a fragment: pulled into the linear part first.
    f = frame("ff:ff:ff:ff:ff:ff", 0x0800, bytes(10, 7));
    skb = skb_test::build_packet({16, 0, {{100, unsigned(f.size())}}, {}}, f);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(be16_to_cpu(eth_type_trans(skb, dev)), 0x0800);
    EXPECT_EQ(skb->pkttype, PACKET_BROADCAST);
    EXPECT_EQ(skb->len, 10u);
    EXPECT_EQ(skb_test::packet_bytes(skb), bytes(10, 7));
    kfree_skb(skb);
    // Shorter than a header: nothing pulled, nothing classified, nothing read past the end.
    for (unsigned len : {0u, 1u, 6u, 13u}) {
        skb = skb_test::build_packet({16, len, {}, {}}, f); // the first len bytes
        ASSERT_NE(skb, nullptr);
        skb->pkttype = PACKET_HOST;
        u8 *start = skb->data;
        EXPECT_EQ(be16_to_cpu(eth_type_trans(skb, dev)), 0x0004) << len;
        EXPECT_EQ(skb->len, len);
        EXPECT_EQ(skb->data, start);
        EXPECT_EQ(skb_mac_header(skb), start);
        EXPECT_EQ(skb->pkttype, PACKET_HOST);
        EXPECT_EQ(skb->dev, dev);
        kfree_skb(skb);
    }
    free_netdev(dev);
}

TEST_F(skb_env, headers_are_built_parsed_and_cached)
{
    net_device *dev = ether_dev();
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(eth_header_ops.create, eth_header);
    EXPECT_EQ(eth_header_ops.parse, eth_header_parse);
    EXPECT_EQ(eth_header_ops.cache, eth_header_cache);
    EXPECT_EQ(eth_header_ops.cache_update, eth_header_cache_update);
    EXPECT_EQ(eth_header_ops.validate, nullptr);
    EXPECT_EQ(eth_header_ops.parse_protocol, eth_header_parse_protocol);
    const u8 dst[6] = {0x02, 0xde, 0xad, 0xbe, 0xef, 0x01}, src[6] = {0x02, 0, 0, 0, 0, 9};
    struct row {
        u32 dev_flags;
        u16 type;
        const u8 *daddr, *saddr;
        int ret;
        std::string dest, source;
        u16 field;
    } rows[] = {
        {0, 0x0800, dst, nullptr, 14, "02:de:ad:be:ef:01", "02:11:22:33:44:55", 0x0800},
        {0, 0x86dd, dst, src, 14, "02:de:ad:be:ef:01", "02:00:00:00:00:09", 0x86dd},
        {0, 0x0001, dst, nullptr, 14, "02:de:ad:be:ef:01", "02:11:22:33:44:55", 100}, // the length
        {0, 0x0004, dst, nullptr, 14, "02:de:ad:be:ef:01", "02:11:22:33:44:55", 100},
        {0, 0x0800, nullptr, nullptr, -14, "ee:ee:ee:ee:ee:ee", "02:11:22:33:44:55", 0x0800},
        {IFF_LOOPBACK, 0x0800, nullptr, nullptr, 14, "00:00:00:00:00:00", "02:11:22:33:44:55", 0x0800},
        {IFF_NOARP, 0x0806, nullptr, nullptr, 14, "00:00:00:00:00:00", "02:11:22:33:44:55", 0x0806},
    };
    for (auto &r : rows) {
        dev->flags = IFF_BROADCAST | IFF_MULTICAST | r.dev_flags;
        skbuff *skb = alloc_skb(128, GFP_KERNEL);
        ASSERT_NE(skb, nullptr);
        skb_reserve(skb, 64);
        std::memset(skb_put(skb, 20), 0, 20);
        std::memset(skb->data - 14, 0xee, 14);
        EXPECT_EQ(eth_header(skb, dev, r.type, r.daddr, r.saddr, 100), r.ret);
        EXPECT_EQ(skb->len, 34u);
        EXPECT_EQ(hex(skb->data), r.dest);
        EXPECT_EQ(hex(skb->data + 6), r.source);
        EXPECT_EQ(get_unaligned_be16(skb->data + 12), r.field);
        skb_reset_mac_header(skb);
        u8 got[6];
        EXPECT_EQ(eth_header_parse(skb, got), 6);
        EXPECT_EQ(hex(got), r.source);
        EXPECT_EQ(be16_to_cpu(eth_header_parse_protocol(skb)), r.field);
        kfree_skb(skb);
    }

    neighbour n = {};
    std::memcpy(n.ha, dst, 6);
    n.dev = dev;
    hh_cache hh = {};
    std::memset(hh.hh_data, 0x5a, sizeof(hh.hh_data));
    EXPECT_EQ(eth_header_cache(&n, &hh, cpu_to_be16(ETH_P_802_3)), -1);
    EXPECT_EQ(hh.hh_len, 0u);
    EXPECT_EQ(eth_header_cache(&n, &hh, cpu_to_be16(ETH_P_IP)), 0);
    EXPECT_EQ(hh.hh_len, 14u);
    EXPECT_EQ(hh.hh_data[0], 0x5a);
    EXPECT_EQ(hh.hh_data[1], 0x5a) << "the header ends at the 16-byte boundary";
    EXPECT_EQ(hex(hh.hh_data + 2), "02:de:ad:be:ef:01");
    EXPECT_EQ(hex(hh.hh_data + 8), "02:11:22:33:44:55");
    EXPECT_EQ(get_unaligned_be16(hh.hh_data + 14), 0x0800);
    EXPECT_EQ(hh.hh_data[16], 0x5a);
    eth_header_cache_update(&hh, dev, src);
    EXPECT_EQ(hex(hh.hh_data + 2), "02:00:00:00:00:09");
    EXPECT_EQ(hex(hh.hh_data + 8), "02:11:22:33:44:55");
    free_netdev(dev);
}

TEST_F(skb_env, header_lengths_come_from_the_flow_dissector)
{
    net_device *dev = ether_dev();
    ASSERT_NE(dev, nullptr);
    dev->net = &init_net;
    auto ipv4 = [](u8 proto, unsigned l4len, unsigned payload, u16 frag = 0) {
        bytes f = frame("02:11:22:33:44:55", 0x0800, {});
        bytes ip = {0x45, 0, 0, 0, 0, 0, u8(frag >> 8), u8(frag), 64, proto, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
        u16 tot = u16(20 + l4len + payload);
        ip[2] = u8(tot >> 8);
        ip[3] = u8(tot);
        f.insert(f.end(), ip.begin(), ip.end());
        bytes l4(l4len, 0);
        if (proto == 6 && l4len >= 13)
            l4[12] = u8((l4len / 4) << 4); // the TCP data offset
        f.insert(f.end(), l4.begin(), l4.end());
        f.insert(f.end(), payload, 0x77);
        return f;
    };
    struct row {
        bytes f;
        u32 len; // 0: the whole frame
        u32 want;
    } rows[] = {
        {ipv4(6, 20, 100), 0, 14 + 20 + 20},
        {ipv4(6, 32, 100), 0, 14 + 20 + 32}, // TCP options
        {ipv4(17, 8, 100), 0, 14 + 20 + 8},
        {ipv4(6, 20, 0), 0, 54},
        {ipv4(6, 20, 100), 40, 34},         // the TCP header cut: its offset
        {ipv4(6, 20, 100), 24, 14},         // the IP header cut: dissection fails, at least 14
        {ipv4(6, 20, 100), 10, 10},         // below the Ethernet header: as is
        {frame("02:11:22:33:44:55", 0x1234, bytes(30)), 0, 14}, // an unknown protocol
    };
    for (auto &r : rows) {
        u32 len = r.len ? r.len : u32(r.f.size());
        // A buffer of exactly len bytes, so that the sanitizer sees any read past it.
        std::vector<u8> buf(r.f.begin(), r.f.begin() + len);
        EXPECT_EQ(eth_get_headlen(dev, buf.data(), len), r.want) << r.f.size() << " " << len;
    }
    free_netdev(dev);
}

TEST_F(skb_env, address_changes_need_a_valid_address_and_a_stopped_or_live_changing_device)
{
    net_device *dev = ether_dev();
    ASSERT_NE(dev, nullptr);
    auto sa = [](const char *a) {
        sockaddr s = {};
        unsigned v[6];
        std::sscanf(a, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
        for (int i = 0; i < 6; i++)
            s.sa_data[i] = char(v[i]);
        return s;
    };
    EXPECT_EQ(eth_validate_addr(dev), 0);
    sockaddr s = sa("02:00:00:00:00:42");
    dev->state |= 1ul << __LINK_STATE_START; // running
    EXPECT_EQ(eth_prepare_mac_addr_change(dev, &s), -EBUSY);
    EXPECT_EQ(eth_mac_addr(dev, &s), -EBUSY);
    EXPECT_EQ(hex(dev->dev_addr), "02:11:22:33:44:55") << "unchanged";
    dev->private_flags |= IFF_LIVE_ADDR_CHANGE;
    EXPECT_EQ(eth_mac_addr(dev, &s), 0);
    EXPECT_EQ(hex(dev->dev_addr), "02:00:00:00:00:42");
    dev->private_flags &= ~IFF_LIVE_ADDR_CHANGE;
    dev->state &= ~(1ul << __LINK_STATE_START);
    for (const char *bad : {"01:00:5e:00:00:01", "ff:ff:ff:ff:ff:ff", "00:00:00:00:00:00", "03:00:00:00:00:01"}) {
        s = sa(bad);
        EXPECT_EQ(eth_mac_addr(dev, &s), -EADDRNOTAVAIL) << bad;
        EXPECT_EQ(hex(dev->dev_addr), "02:00:00:00:00:42") << bad;
    }
    s = sa("00:00:00:00:00:01");
    EXPECT_EQ(eth_mac_addr(dev, &s), 0) << "not running";
    u8 zero[6] = {};
    eth_hw_addr_set(dev, zero);
    EXPECT_EQ(eth_validate_addr(dev), -EADDRNOTAVAIL);
    u8 group[6] = {0x01, 0, 0, 0, 0, 1};
    eth_hw_addr_set(dev, group);
    EXPECT_EQ(eth_validate_addr(dev), -EADDRNOTAVAIL);

    char text[64];
    EXPECT_EQ(sysfs_format_mac(text, OWN, 6), 18);
    EXPECT_STREQ(text, "02:11:22:33:44:55\n");
    EXPECT_EQ(sysfs_format_mac(text, OWN, 2), 6);
    EXPECT_STREQ(text, "02:11\n");
    free_netdev(dev);
}

using netdev_env = net_test::netdev_env;

TEST_F(netdev_env, an_ethernet_device_has_the_ethernet_defaults)
{
    cred_test::as_process1([] {
        net *n = net_test::new_net();
        ASSERT_FALSE(IS_ERR(n));
        net_device *dev = alloc_etherdev_mqs(64, 2, 3);
        ASSERT_NE(dev, nullptr);
        EXPECT_STREQ(dev->name, "eth%d");
        EXPECT_EQ(dev->name_assign_type, 1);
        EXPECT_EQ(dev->num_tx_queues, 2u);
        EXPECT_EQ(dev->num_rx_queues, 3u);
        EXPECT_EQ(dev->header_ops, &eth_header_ops);
        EXPECT_EQ(dev->type, 1);
        EXPECT_EQ(dev->hard_header_len, 14);
        EXPECT_EQ(dev->min_header_len, 14);
        EXPECT_EQ(dev->mtu, 1500u);
        EXPECT_EQ(dev->min_mtu, 68u);
        EXPECT_EQ(dev->max_mtu, 1500u);
        EXPECT_EQ(dev->addr_len, 6);
        EXPECT_EQ(dev->tx_queue_len, 1000u);
        EXPECT_EQ(dev->flags, 0x1002u);
        EXPECT_EQ(dev->private_flags, 0x20u | 0x20000u | 0x800u) << "no queueing flag: the length was set";
        EXPECT_EQ(hex(dev->broadcast), "ff:ff:ff:ff:ff:ff");
        dev->net = n;
        ASSERT_EQ(testdev::register_locked(dev), 0);
        EXPECT_STREQ(dev->name, "eth0");
        EXPECT_EQ(hex(dev->perm_addr), "00:00:00:00:00:00");
        testdev::unregister_locked(dev);
        free_netdev(dev);
        put_net(n);
        net_test::settle_netns();
    });
}

namespace {

using nvmem_test::array_provider;
using nvmem_test::blob_writer;
using nvmem_test::parent_device;
using nvmem_test::swapped_tree;

void raw6(blob_writer &w, const char *name, std::initializer_list<u8> b)
{
    std::vector<u8> v(b);
    w.raw(name, v.data(), int(v.size()));
}

// Nodes with address properties in the shapes the rules are about, and a provider with three
// cells: a valid address, a 5-byte one and a group address.
std::vector<char> mac_tree()
{
    blob_writer w;
    w.begin("");
    w.begin("prov");
    w.begin("mac@8");
    w.cells("reg", {8, 6});
    w.u32("phandle", 1);
    w.end();
    w.begin("short@10");
    w.cells("reg", {0x10, 5});
    w.u32("phandle", 2);
    w.end();
    w.begin("group@20");
    w.cells("reg", {0x20, 6});
    w.u32("phandle", 3);
    w.end();
    w.end();
    w.begin("a"); // a group address skipped for the local one
    raw6(w, "mac-address", {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01});
    raw6(w, "local-mac-address", {0x02, 0xaa, 0, 0, 0, 1});
    raw6(w, "address", {0x02, 0xbb, 0, 0, 0, 1});
    w.str("phy-mode", "RGMII-ID");
    w.end();
    w.begin("b"); // wrong lengths and a zero address skipped for "address"
    raw6(w, "mac-address", {0x02, 0xcc, 0, 0, 0});
    raw6(w, "local-mac-address", {0, 0, 0, 0, 0, 0});
    raw6(w, "address", {0x02, 0xbb, 0, 0, 0, 2});
    w.str("phy-connection-type", "sgmii");
    w.end();
    w.begin("c"); // nothing usable, no cell
    raw6(w, "mac-address", {0x02, 0xcc, 0, 0, 0, 1, 2});
    w.str("phy-mode", "bogus");
    w.end();
    w.begin("eth");
    w.cells("nvmem-cells", {1});
    w.strs("nvmem-cell-names", {"mac-address"});
    w.str("phy-mode", "mii-lite");
    w.end();
    w.begin("eth5");
    w.cells("nvmem-cells", {2});
    w.strs("nvmem-cell-names", {"mac-address"});
    w.end();
    w.begin("ethg");
    w.cells("nvmem-cells", {3});
    w.strs("nvmem-cell-names", {"mac-address"});
    w.end();
    w.end();
    return w.finish();
}

} // namespace

TEST(eth_mac_sources, device_tree_properties_and_nvmem_cells_give_valid_addresses_only)
{
    nvmem_test::nvmem_run([] {
        swapped_tree t(mac_tree());
        array_provider p(64);
        const u8 cell[6] = {0x02, 0x01, 0x02, 0x03, 0x04, 0x05}, grp[6] = {0x03, 1, 2, 3, 4, 5};
        std::memcpy(p.mem.data() + 8, cell, 6);
        std::memcpy(p.mem.data() + 0x20, grp, 6);
        parent_device parent("macprov0", t.node("/prov"));
        nvmem_config c = p.config(parent.dev, "macnv");
        c.add_legacy_fixed_of_cells = true;
        nvmem_device *nv = nvmem_register(&c);
        ASSERT_FALSE(IS_ERR(nv)) << PTR_ERR(nv);

        struct row {
            const char *node;
            int err;
            const char *mac; // what lands in the buffer ("--" untouched)
        } rows[] = {
            {"/a", 0, "02:aa:00:00:00:01"},
            {"/b", 0, "02:bb:00:00:00:02"},
            {"/eth", 0, "02:01:02:03:04:05"},
            {"/eth5", -EINVAL, "--"},
            {"/ethg", -EINVAL, "--"},
        };
        for (auto &r : rows) {
            u8 out[6];
            std::memset(out, 0xee, 6);
            EXPECT_EQ(of_get_mac_address(t.node(r.node), out), r.err) << r.node;
            EXPECT_EQ(hex(out), std::string(r.mac) == "--" ? "ee:ee:ee:ee:ee:ee" : r.mac) << r.node;
        }
        u8 out[6];
        std::memset(out, 0xee, 6);
        EXPECT_LT(of_get_mac_address(t.node("/c"), out), 0) << "no property and no cell";
        EXPECT_EQ(hex(out), "ee:ee:ee:ee:ee:ee");
        EXPECT_EQ(of_get_mac_address(nullptr, out), -ENODEV);

        // The firmware-property form reads the same names, but not the memory cell.
        EXPECT_EQ(fwnode_get_mac_address(of_fwnode_handle(t.node("/a")), out), 0);
        EXPECT_EQ(hex(out), "02:aa:00:00:00:01");
        EXPECT_EQ(fwnode_get_mac_address(of_fwnode_handle(t.node("/b")), out), 0);
        EXPECT_EQ(hex(out), "02:bb:00:00:00:02");
        std::memset(out, 0xee, 6);
        EXPECT_EQ(fwnode_get_mac_address(of_fwnode_handle(t.node("/eth")), out), -ENOENT);
        EXPECT_EQ(hex(out), "ee:ee:ee:ee:ee:ee");

        // The device forms: firmware properties first, then the device's own cell.
        net_device *nd = alloc_etherdev(0);
        ASSERT_NE(nd, nullptr);
        device *d = dcore_test::new_device("macdev0", nullptr);
        d->of_node = t.node("/eth");
        d->fwnode = of_fwnode_handle(d->of_node);
        EXPECT_EQ(device_get_mac_address(d, out), 0);
        EXPECT_EQ(hex(out), "02:01:02:03:04:05");
        EXPECT_EQ(device_get_ethdev_address(d, nd), 0);
        EXPECT_EQ(hex(nd->dev_addr), "02:01:02:03:04:05");
        EXPECT_EQ(nvmem_get_mac_address(d, out), 0);
        d->of_node = t.node("/a");
        d->fwnode = of_fwnode_handle(d->of_node);
        EXPECT_EQ(platform_get_ethdev_address(d, nd), 0);
        EXPECT_EQ(hex(nd->dev_addr), "02:aa:00:00:00:01");
        EXPECT_EQ(of_get_ethdev_address(t.node("/b"), nd), 0);
        EXPECT_EQ(hex(nd->dev_addr), "02:bb:00:00:00:02");
        d->of_node = t.node("/eth5");
        d->fwnode = of_fwnode_handle(d->of_node);
        EXPECT_EQ(device_get_ethdev_address(d, nd), -EINVAL);
        EXPECT_EQ(of_get_ethdev_address(t.node("/ethg"), nd), -EINVAL);
        EXPECT_EQ(hex(nd->dev_addr), "02:bb:00:00:00:02") << "a failed lookup leaves the address";
        d->of_node = t.node("/c");
        d->fwnode = of_fwnode_handle(d->of_node);
        EXPECT_LT(eth_platform_get_mac_address(d, out), 0);
        d->of_node = nullptr;
        d->fwnode = nullptr;
        EXPECT_EQ(eth_platform_get_mac_address(d, out), -ENODEV) << "no platform address here";
        EXPECT_EQ(arch_get_platform_mac_address(), nullptr);
        put_device(d);
        free_netdev(nd);

        // PHY modes, case-insensitively, from either property.
        struct mode_row {
            const char *node;
            int err, mode;
        } modes[] = {{"/a", 0, 10}, {"/b", 0, 4}, {"/eth", 0, 37}, {"/c", -ENODEV, 0}};
        for (auto &m : modes) {
            int mode = -1;
            EXPECT_EQ(of_get_phy_mode(t.node(m.node), &mode), m.err) << m.node;
            EXPECT_EQ(mode, m.mode) << m.node;
        }
        int mode = -1;
        EXPECT_LT(of_get_phy_mode(t.node("/eth5"), &mode), 0);
        EXPECT_EQ(mode, 0);
        nvmem_unregister(nv);
    });
}
