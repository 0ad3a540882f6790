// IPv4 options on received packets and socket records: parsing with its parameter-problem
// pointers as a table, timestamp overflow, the socket record's padding and length checks, the
// reply options of a loose source route (with the hop equal to the sender dropped), the
// blanking of non-copied options for later fragments, and the undoing of a received block.
// Expected bytes are written out from the option layouts of RFC 791.
#include "net/ip_env.h"

#include <vorel/capability.h>
#include <vorel/errno.h>
#include <vorel/ip.h>
#include <vorel/net.h>
#include <vorel/slab.h>

#include <cstring>
#include <vector>

namespace {

using namespace vorel;
using namespace ip_test;

using bytes = std::vector<u8>;

struct ip_options_env : net_test::netns_env {
    void SetUp() override
    {
        netns_env::SetUp();
        ensure_inet();
    }
};

// A received packet with the given option bytes (a multiple of 4) compiled into its control
// block; *info gets the parameter-problem word.
struct compiled {
    skbuff *skb;
    int err;
    u32 info;
};
compiled compile_rx(const bytes &opts, u32 saddr = wire_addr(10, 0, 0, 9))
{
    dgram d;
    d.opts = opts;
    d.saddr = saddr;
    d.payload = bytes(8, 0xab);
    skbuff *skb = rx_packet(dgram_bytes(d), nullptr);
    std::memset(IPCB(skb), 0, sizeof(ip_skb_cb));
    IPCB(skb)->opt.optlen = u8(opts.size());
    u32 info = 0;
    int err = __ip_options_compile(&init_net, &IPCB(skb)->opt, skb, &info);
    return {skb, err, info};
}

bytes opt_bytes(const skbuff *skb)
{
    const u8 *p = skb_network_header(skb) + 20;
    return bytes(p, p + IPCB(skb)->opt.optlen);
}

struct compile_case {
    const char *what;
    bytes opts;
    int err;
    unsigned pointer; // parameter-problem pointer (offset from the IP header) on error
};

const compile_case compile_cases[] = {
    {"record route with room", {7, 7, 4, 0, 0, 0, 0, 0}, 0, 0},
    {"record route pointer 3", {7, 7, 3, 0, 0, 0, 0, 0}, -EINVAL, 22},
    {"record route of length 2", {7, 2, 0, 0}, -EINVAL, 21},
    {"length past the block", {7, 12, 4, 0}, -EINVAL, 20},
    {"length below 2", {7, 1, 4, 0}, -EINVAL, 20},
    {"a second record route", {7, 3, 4, 7, 3, 4, 1, 0}, -EINVAL, 23},
    {"timestamp pointer 4", {68, 8, 4, 0, 0, 0, 0, 0}, -EINVAL, 22},
    {"timestamp of length 3", {68, 3, 5, 0}, -EINVAL, 21},
    {"full timestamp at overflow 15", {68, 8, 9, 0xf0, 1, 2, 3, 4}, -EINVAL, 23},
    {"address-and-time without room for the time", {68, 8, 5, 0x01, 0, 0, 0, 0}, -EINVAL, 22},
    {"loose route pointer 3", {131, 7, 3, 1, 2, 3, 4, 0}, -EINVAL, 22},
    {"loose route of length 2", {131, 2, 0, 0}, -EINVAL, 21},
    {"two source routes", {131, 3, 4, 137, 3, 4, 0, 0}, -EINVAL, 23},
    {"security option shorter than 8", {134, 6, 0, 0, 0, 1, 0, 0}, -EINVAL, 21},
    {"security option with domain 0", {134, 8, 0, 0, 0, 0, 1, 2}, -EINVAL, 22},
    {"security tag running past the option", {134, 10, 0, 0, 0, 1, 1, 6, 0, 0, 0, 0}, -EINVAL, 27},
    {"security tag type as the last byte", {134, 9, 0, 0, 0, 1, 1, 2, 5, 0, 0, 0}, -EINVAL, 28},
    {"security option with one tag", {134, 10, 0, 0, 0, 1, 1, 4, 0, 0, 0, 0}, 0, 0},
    {"router alert of length 3", {148, 3, 0, 0}, -EINVAL, 21},
    {"unknown option with a packet", {0x9e, 4, 0, 0}, 0, 0},
    {"end of list then garbage", {0, 5, 6, 7}, 0, 0},
};

TEST_F(ip_options_env, compile_checks_each_option_and_points_at_the_bad_byte)
{
    for (const compile_case &c : compile_cases) {
        compiled r = compile_rx(c.opts);
        EXPECT_EQ(r.err, c.err) << c.what;
        if (c.err)
            EXPECT_EQ(r.info, u32(c.pointer) << 24) << c.what;
        kfree_skb(r.skb);
    }
}

TEST_F(ip_options_env, compile_records_offsets_flags_and_moves_pointers)
{
    // Record route: the pointer advances by 4 and the slot waits for an address.
    compiled r = compile_rx({1, 7, 7, 4, 0, 0, 0, 0});
    ASSERT_EQ(r.err, 0);
    const ip_opts_record *o = &IPCB(r.skb)->opt;
    EXPECT_EQ(o->rr, 21);
    EXPECT_TRUE(o->flags & IPOPT_F_RR_NEEDADDR);
    EXPECT_EQ(opt_bytes(r.skb), (bytes{1, 7, 7, 8, 0, 0, 0, 0}));
    kfree_skb(r.skb);

    // Times only with room: this host's time at the pointer, which moves by 4; the header
    // must be checksummed again.
    r = compile_rx({68, 12, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_EQ(r.err, 0);
    o = &IPCB(r.skb)->opt;
    EXPECT_EQ(o->ts, 20);
    EXPECT_TRUE(o->flags & IPOPT_F_TS_NEEDTIME);
    EXPECT_TRUE(o->flags & IPOPT_F_CHANGED);
    bytes b = opt_bytes(r.skb);
    EXPECT_EQ(b[2], 9);
    u32 ms = u32(b[4]) << 24 | u32(b[5]) << 16 | u32(b[6]) << 8 | b[7];
    EXPECT_LT(ms, 86400000u) << "milliseconds since midnight";
    kfree_skb(r.skb);

    // A full timestamp counts the hop in its overflow nibble.
    r = compile_rx({68, 8, 9, 0xe1, 1, 2, 3, 4});
    ASSERT_EQ(r.err, 0);
    EXPECT_EQ(opt_bytes(r.skb), (bytes{68, 8, 9, 0xf1, 1, 2, 3, 4}));
    EXPECT_TRUE(IPCB(r.skb)->opt.flags & IPOPT_F_CHANGED);
    kfree_skb(r.skb);

    // Router alert counts only with a zero value; end of list clears what follows.
    r = compile_rx({148, 4, 0, 0});
    ASSERT_EQ(r.err, 0);
    EXPECT_EQ(IPCB(r.skb)->opt.router_alert, 20);
    kfree_skb(r.skb);
    r = compile_rx({148, 4, 0, 1});
    ASSERT_EQ(r.err, 0);
    EXPECT_EQ(IPCB(r.skb)->opt.router_alert, 0);
    kfree_skb(r.skb);
    r = compile_rx({0, 5, 6, 7});
    ASSERT_EQ(r.err, 0);
    EXPECT_EQ(opt_bytes(r.skb), (bytes{0, 0, 0, 0}));
    EXPECT_TRUE(IPCB(r.skb)->opt.flags & IPOPT_F_CHANGED);
    kfree_skb(r.skb);
}

// ---- socket records ------------------------------------------------------------------------------

TEST_F(ip_options_env, socket_records_are_padded_checked_and_take_the_first_hop_out)
{
    ip_opts_rcu *rec = nullptr;
    u8 three[] = {7, 3, 4};
    ASSERT_EQ(ip_options_get(&init_net, &rec, KERNEL_SOCKPTR(three), 3), 0);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->opt.optlen, 4);
    EXPECT_EQ(bytes(ip_opts_data(&rec->opt), ip_opts_data(&rec->opt) + 4), (bytes{7, 3, 4, 0}));
    EXPECT_EQ(rec->opt.rr, 20);

    ip_opts_rcu *before = rec;
    u8 past[] = {7, 12, 4, 0};
    EXPECT_EQ(ip_options_get(&init_net, &rec, KERNEL_SOCKPTR(past), 4), -EINVAL);
    EXPECT_EQ(rec, before) << "a refused record leaves the old one";
    u8 big[44] = {};
    EXPECT_EQ(ip_options_get(&init_net, &rec, KERNEL_SOCKPTR(big), 41), -EINVAL);
    EXPECT_EQ(ip_options_get(&init_net, &rec, USER_SOCKPTR(reinterpret_cast<void *>(0x10)), 4), -EFAULT);
    EXPECT_EQ(rec, before);

    // A loose source route: the first hop is the final destination field, the rest moves up.
    u8 lsrr[] = {131, 11, 4, 10, 0, 0, 1, 10, 0, 0, 2, 1};
    ASSERT_EQ(ip_options_get(&init_net, &rec, KERNEL_SOCKPTR(lsrr), 12), 0);
    EXPECT_EQ(rec->opt.faddr, wire_addr(10, 0, 0, 1));
    EXPECT_EQ(rec->opt.srr, 20);
    EXPECT_FALSE(rec->opt.flags & IPOPT_F_STRICT);
    const u8 *d = ip_opts_data(&rec->opt);
    EXPECT_EQ(bytes(d + 3, d + 7), (bytes{10, 0, 0, 2}));
    // A socket's route must start at pointer 4 and hold whole addresses.
    u8 lsrr_ptr5[] = {131, 7, 5, 10, 0, 0, 1, 1};
    EXPECT_EQ(ip_options_get(&init_net, &rec, KERNEL_SOCKPTR(lsrr_ptr5), 8), -EINVAL);
    u8 lsrr_short[] = {131, 6, 4, 10, 0, 0, 1, 1};
    EXPECT_EQ(ip_options_get(&init_net, &rec, KERNEL_SOCKPTR(lsrr_short), 8), -EINVAL);
    kfree(rec);
}

// ---- reply options ----------------------------------------------------------------------------------

struct echoed {
    ip_opts_record opt;
    u8 data[IP_OPTIONS_MAX];
};

TEST_F(ip_options_env, echo_reverses_a_loose_route_and_drops_a_hop_equal_to_the_sender)
{
    const u32 A = wire_addr(10, 0, 0, 1), B = wire_addr(10, 0, 0, 2), C = wire_addr(10, 0, 0, 3);
    auto route = [&](u32 s) {
        bytes o = {131, 15, 16};
        for (u32 a : {A, B, C}) {
            const u8 *p = reinterpret_cast<const u8 *>(&a);
            o.insert(o.end(), p, p + 4);
        }
        o.push_back(0);
        return compile_rx(o, s);
    };
    struct {
        u32 sender;
        bytes hops; // the reply's route after its type, length and pointer, final slot included
    } cases[] = {
        {wire_addr(10, 0, 0, 9), {10, 0, 0, 2, 10, 0, 0, 1, 0, 0, 0, 0}},
        {A, {10, 0, 0, 2, 0, 0, 0, 0}},
    };
    for (auto &c : cases) {
        compiled r = route(c.sender);
        ASSERT_EQ(r.err, 0);
        echoed e;
        std::memset(&e, 0x55, sizeof e);
        ASSERT_EQ(__ip_options_echo(&init_net, &e.opt, r.skb, &IPCB(r.skb)->opt), 0);
        EXPECT_EQ(e.opt.faddr, C) << "the last hop is the reply's first";
        EXPECT_EQ(e.opt.srr, 20);
        unsigned len = 3 + unsigned(c.hops.size());
        EXPECT_EQ(e.data[0], 131);
        EXPECT_EQ(e.data[1], len);
        EXPECT_EQ(e.data[2], 4);
        // The final slot is filled when the reply is built; only the hops are compared.
        EXPECT_EQ(bytes(e.data + 3, e.data + 3 + c.hops.size() - 4), bytes(c.hops.begin(), c.hops.end() - 4));
        EXPECT_EQ(e.opt.optlen % 4, 0);
        EXPECT_EQ(e.opt.optlen, (len + 3) & ~3u);
        for (unsigned i = len; i < e.opt.optlen; i++)
            EXPECT_EQ(e.data[i], 0) << "padding with end of list";
        kfree_skb(r.skb);
    }

    // Without options the reply has none; record route is copied with room for this host.
    compiled r = compile_rx({});
    echoed e;
    ASSERT_EQ(__ip_options_echo(&init_net, &e.opt, r.skb, &IPCB(r.skb)->opt), 0);
    EXPECT_EQ(e.opt.optlen, 0);
    kfree_skb(r.skb);
    r = compile_rx({7, 11, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_EQ(r.err, 0);
    ASSERT_EQ(__ip_options_echo(&init_net, &e.opt, r.skb, &IPCB(r.skb)->opt), 0);
    EXPECT_EQ(e.opt.rr, 20);
    EXPECT_EQ(e.data[2], 12) << "the received pointer (8) advanced once more";
    EXPECT_TRUE(e.opt.flags & IPOPT_F_RR_NEEDADDR);
    kfree_skb(r.skb);
}

// ---- fragments and undo ---------------------------------------------------------------------------

TEST_F(ip_options_env, later_fragments_keep_only_copied_options)
{
    const bytes sent = {7, 7, 4, 0, 0, 0, 0, 131, 7, 4, 10, 0, 0, 1, 68, 8, 5, 0, 0, 0, 0, 0, 0, 0};
    compiled r = compile_rx(sent);
    ASSERT_EQ(r.err, 0);
    ip_options_fragment(r.skb);
    bytes want = sent;
    for (unsigned i = 0; i < 7; i++)
        want[i] = 1;
    for (unsigned i = 14; i < 22; i++)
        want[i] = 1;
    EXPECT_EQ(opt_bytes(r.skb), want);
    const ip_opts_record *o = &IPCB(r.skb)->opt;
    EXPECT_EQ(o->rr, 0);
    EXPECT_EQ(o->ts, 0);
    EXPECT_EQ(o->srr, 27);
    EXPECT_FALSE(o->flags & (IPOPT_F_RR_NEEDADDR | IPOPT_F_TS_NEEDADDR | IPOPT_F_TS_NEEDTIME));
    kfree_skb(r.skb);

    // A malformed length stops the walk and leaves the record as it was.
    skbuff *skb = rx_packet(dgram_bytes(dgram{.opts = {7, 7, 4, 0, 0, 0, 0, 0}}), nullptr);
    std::memset(IPCB(skb), 0, sizeof(ip_skb_cb));
    IPCB(skb)->opt.optlen = 8;
    IPCB(skb)->opt.rr = 20;
    skb_network_header(skb)[21] = 40;
    ip_options_fragment(skb);
    EXPECT_EQ(IPCB(skb)->opt.rr, 20);
    kfree_skb(skb);
}

TEST_F(ip_options_env, undo_restores_what_the_sender_sent)
{
    const bytes sent = {7, 7, 4, 0, 0, 0, 0, 1, 68, 12, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    compiled r = compile_rx(sent);
    ASSERT_EQ(r.err, 0);
    ASSERT_NE(opt_bytes(r.skb), sent) << "parsing moved the pointers";
    echoed e;
    std::memcpy(&e.opt, &IPCB(r.skb)->opt, sizeof(ip_opts_record));
    std::memcpy(e.data, skb_network_header(r.skb) + 20, sent.size());
    ip_options_undo(&e.opt);
    EXPECT_EQ(bytes(e.data, e.data + sent.size()), sent);
    kfree_skb(r.skb);
}

} // namespace
