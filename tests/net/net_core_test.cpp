// The network core's small services: per-namespace sysctl tables (the global-data guard, the
// administrator's rights, the owner), the "net/core" tables and handlers, the keyed sequence
// numbers against a SipHash-2-4 written here, the address-text parsers, the message rate limit
// and the incremental checksum updates.
#include "net/net_env.h"

#include <tests/shared/printk_capture.h>
#include <vorel/inet.h>
#include <vorel/jiffies.h>
#include <vorel/netdevice.h>
#include <vorel/proc_fs.h>
#include <vorel/secure_seq.h>
#include <vorel/skbuff.h>
#include <vorel/timekeeping.h>

#include <cstring>
#include <string>

namespace {

using namespace vorel;
using namespace cred_test;
using namespace net_test;

// It has static storage, in contrast to the kzalloc memory used for probe_own below; the guard
// tells the two apart by address.
int global_value = 5; // kernel data as the guard sees it

TEST_F(netns_env, a_writable_entry_on_global_data_is_made_read_only_outside_the_initial_namespace)
{
    as_process1([] {
        net *n = new_net();
        ASSERT_FALSE(IS_ERR(n));
        int *own = static_cast<int *>(kzalloc(sizeof(int), GFP_KERNEL));
        // Registration changes the mode in the array it is given, so each registration needs a
        // fresh copy that starts at 0644 again.
        auto table_for = [&] {
            return std::vector<ctl_table>{
                {"probe_global", &global_value, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
                {"probe_ro", &global_value, sizeof(int), 0444, proc_dointvec, nullptr, nullptr, nullptr},
                {"probe_own", own, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
            };
        };
        // The second round shows that the warning and the change of mode come with every
        // registration, not just the first.
        for (int round = 0; round < 2; round++) {
            std::vector<ctl_table> t = table_for();
            test_log::clear();
            ctl_table_header *h = register_net_sysctl_sz(n, "net/probe", t.data(), t.size());
            ASSERT_NE(h, nullptr);
            std::string log = test_log::text();
            EXPECT_NE(log.find("sysctl net/probe/probe_global: data points to kernel global data"), std::string::npos)
                << log;
            // probe_ro points to the same global but has no write bits, and probe_own is writable
            // but points to allocated memory. Only both together set off the guard.
            EXPECT_EQ(log.find("probe_ro"), std::string::npos) << log;
            EXPECT_EQ(log.find("probe_own"), std::string::npos) << log;
            EXPECT_EQ(t[0].mode, 0444);
            EXPECT_EQ(t[2].mode, 0644);
            unregister_net_sysctl_table(h);
        }
        std::vector<ctl_table> t = table_for();
        test_log::clear();
        ctl_table_header *h = register_net_sysctl_sz(&init_net, "net/probe", t.data(), t.size());
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(t[0].mode, 0644) << "the initial namespace keeps it writable";
        EXPECT_EQ(test_log::text().find("data points to"), std::string::npos);
        unregister_net_sysctl_table(h);
        // Freed only after the last table with an entry pointing to it has been unregistered.
        kfree(own);
        put_net(n);
        settle_netns();
    });
}

TEST_F(netns_env, an_administrator_of_a_child_namespace_gets_the_owner_bits_and_root_there_owns_the_entries)
{
    as_process1([] {
        // A user namespace mapping its uid 0 to 100000, owned by user 1000: the caller's
        // rights there are its own capabilities.
        user_namespace *child = make_userns(&init_user_ns, kuid_t(1000), {0, 100000, 65536});
        // The new namespace belongs to child, so rights over its entries are judged in that user
        // namespace and not in the initial one.
        net *n = copy_net_ns(CLONE_NEW_NET_NS, child, &init_net);
        ASSERT_FALSE(IS_ERR(n));
        ASSERT_NE(n->core_hdr, nullptr);
        ctl_table_header *h = n->core_hdr;
        const ctl_table *somaxconn = &h->table[0];
        EXPECT_STREQ(somaxconn->procname, "somaxconn");
        EXPECT_EQ(somaxconn->data, &n->somaxconn) << "the copy points into its namespace";
        // The caller holds CAP_NET_ADMIN over the child user namespace.
        EXPECT_EQ(h->root->permissions(h, somaxconn), 0666);
        // Only the effective capabilities are cleared, and they are restored before the ownership
        // checks that follow.
        commit_changed([](cred *c) { c->cap_effective = 0; });
        EXPECT_EQ(h->root->permissions(h, somaxconn), 0644) << "without CAP_NET_ADMIN the entry's own mode";
        restore_init_creds();
        // Both ids start as global root, so the 100000 expected below can only have been written
        // by set_ownership. It is uid 0 of the child as mapped outside.
        kuid_t uid = GLOBAL_ROOT_UID;
        kgid_t gid = GLOBAL_ROOT_GID;
        h->root->set_ownership(h, &uid, &gid);
        EXPECT_EQ(u32(uid), 100000u);
        EXPECT_EQ(u32(gid), 100000u);
        EXPECT_EQ(u32(n->proc_net->uid), 100000u) << "the /proc/net anchor's owner";
        kuid_t ouid;
        kgid_t ogid;
        net_ns_get_ownership(n, &ouid, &ogid);
        EXPECT_EQ(u32(ouid), 100000u);
        // The global sizes from "wmem_max" on are shown and cannot be written.
        for (int i = 0; i < h->table_size; i++) {
            const ctl_table &e = h->table[i];
            // Entries 0 to 5 keep their write bits; from index 6 on they are global. The name
            // check below fails if the table's order ever changes.
            bool global = i >= 6;
            // 0222 selects the write bits of owner, group and others, so a global entry must have
            // none of the three.
            EXPECT_EQ((e.mode & 0222) == 0, global) << e.procname;
        }
        EXPECT_STREQ(h->table[6].procname, "wmem_max");
        // This pointer still leads to the variable shared by all namespaces, unlike somaxconn,
        // which was moved into n.
        EXPECT_EQ(h->table[6].data, &sysctl_wmem_max);
        // The network namespace goes first, because it refers to the user namespace that is
        // released last.
        put_net(n);
        settle_netns();
        put_user_ns(child);
    });
}

// A handler write of text, then the value read back.
long handler_write(const ctl_table *t, const char *text)
{
    // The text has to fit into 32 bytes. It is copied without its terminator, as the length is
    // passed separately.
    char buf[32];
    size_t len = strlen(text);
    memcpy(buf, text, len);
    loff_t pos = 0;
    return t->proc_handler(t, 1, buf, &len, &pos);
}
// The handler sets len to the number of bytes it produced, and that becomes the length of the
// string. The buffer has room for the 768 bytes of the key text.
std::string handler_read(const ctl_table *t)
{
    static char buf[1024];
    size_t len = sizeof buf;
    loff_t pos = 0;
    if (t->proc_handler(t, 0, buf, &len, &pos))
        return "error";
    return std::string(buf, len);
}

// The handlers work on global variables, so the test puts the weight, the defer limit and the key
// back after use.
TEST_F(netns_env, core_handlers_check_their_ranges_and_keep_the_weights)
{
    as_process1([] {
        ctl_table dev_weight = {"dev_weight", nullptr, sizeof(int), 0644, proc_do_dev_weight, nullptr, SYSCTL_ONE,
                                nullptr};
        dev_weight.data = &dev_weight_base;
        // SYSCTL_ONE is the lower bound. A refused write must leave the old value of 64 untouched.
        EXPECT_EQ(handler_write(&dev_weight, "0\n"), -EINVAL);
        EXPECT_EQ(dev_weight_base, 64);
        EXPECT_EQ(handler_write(&dev_weight, "32\n"), 0);
        // A write to the base also recomputes the receive and transmit weights, each with its own
        // bias.
        EXPECT_EQ(dev_rx_weight, 32 * dev_weight_rx_bias);
        EXPECT_EQ(dev_tx_weight, 32 * dev_weight_tx_bias);
        EXPECT_EQ(handler_write(&dev_weight, "64\n"), 0);

        ctl_table defer = {"skb_defer_max", &sysctl_skb_defer_max, sizeof(int), 0644, proc_do_skb_defer_max, nullptr,
                           SYSCTL_ZERO, nullptr};
        EXPECT_FALSE(skb_defer_disable);
        // Zero is a valid value that also turns the feature off through skb_defer_disable; the
        // next positive value turns it on again.
        EXPECT_EQ(handler_write(&defer, "0\n"), 0);
        EXPECT_TRUE(skb_defer_disable);
        EXPECT_EQ(handler_write(&defer, "-1\n"), -EINVAL);
        EXPECT_EQ(handler_write(&defer, "128\n"), 0);
        EXPECT_FALSE(skb_defer_disable);

        // The key: 256 bytes as two lowercase digits each, with colons between.
        for (size_t i = 0; i < sizeof(netdev_rss_key); i++)
            netdev_rss_key[i] = u8(i * 7 + 0xa0);
        // Three characters for each byte, two digits and a separator, make 256 x 3 = 768.
        ctl_table rss = {"netdev_rss_key", netdev_rss_key, 768, 0444, proc_do_rss_key, nullptr, nullptr, nullptr};
        std::string text = handler_read(&rss);
        ASSERT_EQ(text.size(), 768u) << text; // 767 characters and the newline
        EXPECT_EQ(text.substr(0, 9), "a0:a7:ae:");
        // Byte 254 starts at 254 x 3 = 762, and its value is 254 x 7 + 0xa0 = 0x792, cut to 0x92.
        EXPECT_EQ(text.substr(762), "92:99\n"); // bytes 254 and 255: 0x792 and 0x799
        memset(netdev_rss_key, 0, sizeof netdev_rss_key);
    });
}

// ---- sequence numbers ---------------------------------------------------------------------------

// SipHash-2-4 over bytes, from the algorithm's description.
u64 sip24(const u8 *m, size_t len, const siphash_key_t &key)
{
    // The constants are those of the SipHash definition. The first key half goes into v0 and v2,
    // the second into v1 and v3.
    u64 v0 = 0x736f6d6570736575ULL ^ key.key[0], v1 = 0x646f72616e646f6dULL ^ key.key[1];
    u64 v2 = 0x6c7967656e657261ULL ^ key.key[0], v3 = 0x7465646279746573ULL ^ key.key[1];
    auto rotl = [](u64 x, int b) { return (x << b) | (x >> (64 - b)); };
    // One SipRound; it runs twice for each message word and four times at the end, which gives the
    // algorithm its 2-4.
    auto round = [&] {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    };
    auto word = [&](u64 w) {
        v3 ^= w;
        round();
        round();
        v0 ^= w;
    };
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        u64 w = 0;
        // The word is put together from its highest byte down, which reads it as little-endian on
        // any machine.
        for (int b = 7; b >= 0; b--)
            w = w << 8 | m[i + b];
        word(w);
    }
    // The final word has the length in its top byte and up to seven leftover bytes below. For 12
    // bytes, one full word is followed by four bytes and 12 << 56; with nothing left over, the
    // length stands alone.
    u64 last = u64(len) << 56;
    for (size_t b = 0; i + b < len; b++)
        last |= u64(m[i + b]) << (8 * b);
    word(last);
    // Marks the end of the message before the four closing rounds.
    v2 ^= 0xff;
    for (int r = 0; r < 4; r++)
        round();
    return v0 ^ v1 ^ v2 ^ v3;
}

// Words as the hash takes them: each in the machine's own byte order.
std::vector<u8> bytes_of(std::initializer_list<u32> words)
{
    std::vector<u8> out;
    for (u32 w : words) {
        u8 b[4];
        memcpy(b, &w, 4);
        out.insert(out.end(), b, b + 4);
    }
    return out;
}

TEST(net_secure_seq, sequence_numbers_and_offsets_are_the_keyed_hash_of_the_addresses_and_ports)
{
    // The published key schedule: bytes 0 to 15.
    u8 k[16];
    for (int i = 0; i < 16; i++)
        k[i] = u8(i);
    u8 m15[15];
    for (int i = 0; i < 15; i++)
        m15[i] = u8(i);
    // The key bytes 00 to 0f, read as two little-endian halves.
    siphash_key_t rfc = {{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL}};
    // Everything below is compared with sip24, so the test stops here if that function does not
    // give the known result.
    ASSERT_EQ(sip24(m15, 15, rfc), 0xa129ca6149be45e5ULL) << "the reference gives the published vector";
    (void)k;

    net probe_net{};
    probe_net.ipv4.sysctl_tcp_timestamps = 1;
    const u32 saddr = 0x0a000001, daddr = 0xc0a80102;
    const u16 sport = 0x1234, dport = 0x0050;
    // The sequence number contains the clock, so two readings around the calls give the range it
    // may lie in.
    u64 t0 = ktime_get_real_ns();
    tcp_seq_and_ts_off a = secure_tcp_seq_and_ts_off(&probe_net, saddr, daddr, sport, dport);
    tcp_seq_and_ts_off b = secure_tcp_seq_and_ts_off(&probe_net, saddr, daddr, sport, dport);
    u64 t1 = ktime_get_real_ns();
    // Copied only after the first call, because the secret is drawn on first use; an earlier copy
    // could still be zero.
    const siphash_key_t key = net_secret;
    EXPECT_TRUE(key.key[0] || key.key[1]) << "drawn on first use";
    // Both ports share one word with the source in the upper half, here 0x12340050, so the message
    // is 12 bytes long.
    std::vector<u8> m = bytes_of({saddr, daddr, u32(sport) << 16 | dport});
    u64 h = sip24(m.data(), m.size(), key);
    // One hash serves both results: its low half is the timestamp offset, its high half the base
    // of the sequence number.
    EXPECT_EQ(a.ts_off, u32(h));
    EXPECT_EQ(b.ts_off, u32(h));
    // The high half plus the 64 ns clock: the two differ only by the time between them.
    u32 ca = a.seq - u32(h >> 32), cb = b.seq - u32(h >> 32);
    EXPECT_GE(ca - u32(t0 >> 6), 0u);
    // The extra one allows for a clock unit that begins between the readings: 127 ns and 129 ns
    // lie in units 1 and 2, although their difference of 2 ns gives 0 when shifted.
    EXPECT_LE(ca - u32(t0 >> 6), u32((t1 - t0) >> 6) + 1);
    EXPECT_LE(cb - ca, u32((t1 - t0) >> 6) + 1);
    // Timestamps off (0), or on without random offsets (2): no offset.
    for (u8 setting : {u8(0), u8(2)}) {
        probe_net.ipv4.sysctl_tcp_timestamps = setting;
        EXPECT_EQ(secure_tcp_seq_and_ts_off(&probe_net, saddr, daddr, sport, dport).ts_off, 0u) << int(setting);
    }

    // IPv6: the 36 bytes of addresses and ports.
    const u32 s6[4] = {0x20010db8, 0, 0, 1}, d6[4] = {0x20010db8, 0, 0, 2};
    probe_net.ipv4.sysctl_tcp_timestamps = 1;
    tcp_seq_and_ts_off v6 = secure_tcpv6_seq_and_ts_off(&probe_net, s6, d6, sport, dport);
    // The order is source, destination, source port, destination port: 16 + 16 + 2 + 2 bytes.
    u8 c6[36];
    memcpy(c6, s6, 16);
    memcpy(c6 + 16, d6, 16);
    memcpy(c6 + 32, &sport, 2);
    memcpy(c6 + 34, &dport, 2);
    EXPECT_EQ(v6.ts_off, u32(sip24(c6, 36, key)));

    // Port offsets: the words with the 10-second slot, and the 38 IPv6 bytes.
    u32 slot = u32(jiffies / 10000);
    u64 p4 = secure_ipv4_port_ephemeral(saddr, daddr, dport);
    // The source port is not part of the input. The destination port fills a whole word here, so
    // the message has 16 bytes.
    std::vector<u8> pm = bytes_of({saddr, daddr, dport, slot});
    EXPECT_EQ(p4, sip24(pm.data(), pm.size(), key));
    // For IPv6 the slot comes before the port, the reverse of the IPv4 order, and the port takes
    // only two bytes: 16 + 16 + 4 + 2.
    u8 p6[38];
    memcpy(p6, s6, 16);
    memcpy(p6 + 16, d6, 16);
    memcpy(p6 + 32, &slot, 4);
    memcpy(p6 + 36, &dport, 2);
    EXPECT_EQ(secure_ipv6_port_ephemeral(s6, d6, dport), sip24(p6, 38, key));
}

// ---- address texts ------------------------------------------------------------------------------

TEST(net_utils, in_aton_takes_fields_without_checking)
{
    // The first field lands in the top byte of the result.
    EXPECT_EQ(in_aton("10.0.0.1"), 0x0a000001u);
    // Fields that are absent count as zero on the right, so 1.2 is read as 1.2.0.0.
    EXPECT_EQ(in_aton("1.2"), 0x01020000u);
    EXPECT_EQ(in_aton(""), 0u);
    // A trailing newline simply ends the last field, so text read from a file needs no trimming.
    EXPECT_EQ(in_aton("192.168.1.254\n"), 0xc0a801feu);
}

TEST(net_utils, the_strict_parsers_accept_the_standard_forms_and_refuse_the_rest)
{
    // A len of -1 means up to the terminator, and a delim of -1 sets no extra end character. A
    // colon ends an IPv4 address in any case, so a port may follow; with len 7 the x is never
    // looked at.
    struct {
        const char *text;
        int len;
        int delim;
        int want;
        u8 addr[4];
    } v4[] = {
        {"1.2.3.4", -1, -1, 1, {1, 2, 3, 4}},
        {"001.002.003.004", -1, -1, 1, {1, 2, 3, 4}},
        {"255.255.255.255", -1, '\n', 1, {255, 255, 255, 255}},
        {"1.2.3.4:80", -1, -1, 1, {1, 2, 3, 4}},
        {"1.2.3.4x", 7, '\n', 1, {1, 2, 3, 4}},
        {"1.2.3", -1, -1, 0, {}},
        {"1.2.3.256", -1, -1, 0, {}},
        {"1..3.4", -1, -1, 0, {}},
        {"1.2.3.4.5", -1, -1, 0, {}},
        {"1.2.3.4x", -1, '\n', 0, {}},
        {".1.2.3", -1, -1, 0, {}},
        {"", -1, -1, 0, {}},
        {"99999999999.1.1.1", -1, -1, 0, {}},
    };
    for (auto &c : v4) {
        // The filler differs from the bytes expected, so output that was never written cannot pass
        // for a result.
        u8 out[4] = {0xee, 0xee, 0xee, 0xee};
        const char *end = nullptr;
        EXPECT_EQ(in4_pton(c.text, c.len, out, c.delim, &end), c.want) << c.text;
        if (c.want)
            EXPECT_EQ(memcmp(out, c.addr, 4), 0) << c.text;
        // The end pointer is also set when parsing fails, and it must then lie within the text.
        EXPECT_TRUE(end >= c.text && end <= c.text + strlen(c.text)) << c.text;
    }
    // A dotted tail takes two of the eight groups, so it may follow six groups but not seven. A
    // double colon must stand for at least one group, so it is refused where eight are already
    // written.
    struct {
        const char *text;
        int want;
        u8 addr[16];
    } v6[] = {
        {"::", 1, {}},
        {"::1", 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"::ffff:1.2.3.4", 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}},
        {"2001:db8::8:800:200c:417a", 1, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 8, 8, 0, 0x20, 0x0c, 0x41, 0x7a}},
        {"fe80::", 1, {0xfe, 0x80}},
        {"1:2:3:4:5:6:7:8", 1, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
        {"1:2:3:4:5:6:1.2.3.4", 1, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 1, 2, 3, 4}},
        {"1:2:3:4:5:6:7:8:9", 0, {}},
        {":1", 0, {}},
        {"1:::2", 0, {}},
        {"1::2::3", 0, {}},
        {"12345::", 0, {}},
        {"1:2:3:4:5:6:7", 0, {}},
        {"1:2:3:4:5:6:7::8", 0, {}},
        {"1:", 0, {}},
        {"g::", 0, {}},
        {"::1.2.3", 0, {}},
        {"1:2:3:4:5:6:7:1.2.3.4", 0, {}},
        {"", 0, {}},
    };
    for (auto &c : v6) {
        u8 out[16];
        // The zeros that a double colon stands for have to be written over this filler, or the
        // comparison fails.
        memset(out, 0xee, sizeof out);
        EXPECT_EQ(in6_pton(c.text, -1, out, '\n', nullptr), c.want) << c.text;
        if (c.want)
            EXPECT_EQ(memcmp(out, c.addr, 16), 0) << c.text;
    }
}

TEST(net_utils, addresses_with_ports_and_scopes_fill_socket_addresses)
{
    // A null port means none was given. The scope is kept for the link-local fe80::1, in decimal
    // or hex (0x20 gives 32), while for 2001:db8::1 it is accepted but stays 0.
    struct {
        u16 af;
        const char *text, *port;
        int want;
        u16 family;
        u32 scope;
    } cases[] = {
        {AF_INET, "10.1.2.3", "8080", 0, AF_INET, 0},
        {AF_UNSPEC, "10.1.2.3", nullptr, 0, AF_INET, 0},
        {AF_UNSPEC, "fe80::1%5", "0x10", 0, AF_INET6, 5},
        {AF_INET6, "fe80::1%0x20", nullptr, 0, AF_INET6, 32},
        {AF_INET6, "2001:db8::1%5", nullptr, 0, AF_INET6, 0},
        {AF_INET6, "fe80::1%eth0", nullptr, -EINVAL, 0, 0},
        {AF_INET6, "fe80::1%", nullptr, -EINVAL, 0, 0},
        {AF_INET, "10.1.2.3", "65536", -EINVAL, 0, 0},
        {AF_INET, "10.1.2.3", "port", -EINVAL, 0, 0},
        {AF_INET, "1.2.3", nullptr, -EINVAL, 0, 0},
        {AF_INET, "001.002.003.004.5", nullptr, -EINVAL, 0, 0},
        {AF_INET6, "1:2:3:4:5:6:7:8:9", nullptr, -EINVAL, 0, 0},
        {AF_INET6, "0000:0000:0000:0000:0000:0000:0000:0000:0000:00001", nullptr, -EINVAL, 0, 0},
        {AF_UNSPEC, "not an address", nullptr, -EINVAL, 0, 0},
        {7, "10.1.2.3", nullptr, -EINVAL, 0, 0},
    };
    // AF_UNSPEC takes either form of address and reports the family it found; a refused text has
    // no result to look at.
    for (auto &c : cases) {
        sockaddr_storage ss{};
        EXPECT_EQ(inet_pton_with_scope(&init_net, c.af, c.text, c.port, &ss), c.want) << c.text;
        if (c.want)
            continue;
        EXPECT_EQ(ss.ss_family, c.family) << c.text;
        if (c.family == AF_INET6)
            EXPECT_EQ(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_scope_id, c.scope) << c.text;
    }
    sockaddr_storage ss{};
    ASSERT_EQ(inet_pton_with_scope(&init_net, AF_INET, "10.1.2.3", "8080", &ss), 0);
    auto *in = reinterpret_cast<sockaddr_in *>(&ss);
    const u8 *port = reinterpret_cast<const u8 *>(&in->sin_port);
    // 8080 is 0x1f90. Looking at single bytes makes the check independent of the machine's own
    // byte order.
    EXPECT_EQ(port[0], 0x1f);
    EXPECT_EQ(port[1], 0x90) << "the port in network order";
    EXPECT_FALSE(inet_addr_is_any(&ss));
    ASSERT_EQ(inet_pton_with_scope(&init_net, AF_UNSPEC, "::", nullptr, &ss), 0);
    EXPECT_TRUE(inet_addr_is_any(&ss));
    ASSERT_EQ(inet_pton_with_scope(&init_net, AF_INET, "0.0.0.0", nullptr, &ss), 0);
    EXPECT_TRUE(inet_addr_is_any(&ss));
}

// The limit is shared by all callers of net_ratelimit, so the count of ten holds only if nothing
// else has used up part of this window.
TEST(net_utils, the_eleventh_message_in_a_window_is_suppressed)
{
    int allowed = 0;
    for (int i = 0; i < 11; i++)
        allowed += net_ratelimit() ? 1 : 0;
    EXPECT_EQ(allowed, 10);
}

// ---- checksum updates ---------------------------------------------------------------------------

// The one's-complement checksum of 16-bit words, computed from scratch.
u16 full_csum(const std::vector<u16> &w)
{
    // 32 bits hold the sum of up to 65537 words, far more than the tests add.
    u32 s = 0;
    for (u16 x : w)
        s += x;
    // Folding can itself produce a carry, hence the loop: 0x1ffff becomes 0x10000 and only then 1.
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return u16(~s);
}

TEST(net_utils, incremental_checksum_updates_match_a_recomputation)
{
    // A header of words holding an address at words 2-3; the checksum covers them all.
    std::vector<u16> words = {0x4500, 0x0054, 0x0a00, 0x0001, 0x1234, 0xabcd};
    const u32 from = 0x0a000001, to = 0xc0a80102;
    skbuff skb{};
    u16 field = full_csum(words);
    // The update knows only the old checksum and the two addresses; the comparison shows that this
    // gives the same as summing all words again.
    inet_proto_csum_replace4(&field, &skb, from, to, false);
    std::vector<u16> changed = words;
    changed[2] = 0xc0a8;
    changed[3] = 0x0102;
    EXPECT_EQ(field, full_csum(changed));

    // Complete mode with the pseudo flag keeps the running sum too.
    skb.ip_summed = CHECKSUM_COMPLETE;
    skb.csum = 0x12345678;
    // The previous call has already changed field, so it starts again from the original words.
    field = full_csum(words);
    inet_proto_csum_replace4(&field, &skb, from, to, true);
    EXPECT_EQ(field, full_csum(changed));
    // The expected sum is built with 32-bit one's-complement arithmetic: undo the complement,
    // subtract from by adding its complement, add to, fold the carries back in and complement
    // again.
    u64 run = u64(~0x12345678u) + u64(~from) + to;
    while (run >> 32)
        run = (run & 0xffffffff) + (run >> 32);
    EXPECT_EQ(skb.csum, ~u32(run));

    // Partial: the field holds the uncomplemented pseudo-header sum, and only pseudo changes it.
    skb.ip_summed = CHECKSUM_PARTIAL;
    u16 partial = u16(~full_csum(words));
    u16 before = partial;
    inet_proto_csum_replace4(&partial, &skb, from, to, false);
    // Without the pseudo flag the address is not part of the sum held in the field, so there is
    // nothing to adjust.
    EXPECT_EQ(partial, before);
    inet_proto_csum_replace4(&partial, &skb, from, to, true);
    EXPECT_EQ(partial, u16(~full_csum(changed)));

    // 16 bytes and a difference.
    std::vector<u16> six = {0x2001, 0x0db8, 0, 0, 0, 0, 0, 1, 0x0006};
    // The addresses differ only in their last word, which is element 7 of the 16-bit list, going
    // from 1 to 2.
    const u32 a6[4] = {0x20010db8, 0, 0, 1}, b6[4] = {0x20010db8, 0, 0, 2};
    skb.ip_summed = CHECKSUM_NONE;
    field = full_csum(six);
    inet_proto_csum_replace16(&field, &skb, a6, b6, true);
    std::vector<u16> six2 = six;
    six2[7] = 2;
    EXPECT_EQ(field, full_csum(six2));
    field = full_csum(six);
    // Adding a difference of 1 has the same effect as replacing the whole address, so the same
    // recomputed value is expected.
    inet_proto_csum_replace_by_diff(&field, &skb, 1, false, true); // one more in the low word
    EXPECT_EQ(field, full_csum(six2));
}

} // namespace
