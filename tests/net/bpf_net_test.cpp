// Packet programs on network objects, run by the real interpreter: the helpers called from
// program instructions on packets and XDP buffers built here, the redirect record and its
// consumers on test devices, generic XDP in the receive core with programs installed the way
// the generic install does, the attach requests, and the program types' tables (access checks
// per type, context rewrites checked against the records' layouts and run on real packets).
#include "net/sock_family.h"
#include "net/skb_env.h"
#include "net/netdev_env.h"
#include "net/ipv4_env.h"

#include <tests/shared/printk_capture.h>
#include <vorel/bottom_half.h>
#include <vorel/bpf_net.h>
#include <vorel/dst.h>
#include <vorel/errno.h>
#include <vorel/gfp.h>
#include <vorel/gso.h>
#include <vorel/mmzone.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/netlink.h>
#include <vorel/rtnetlink.h>
#include <vorel/skbuff.h>
#include <vorel/sock.h>
#include <vorel/sock_reuseport.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace vorel;
using namespace net_test;

// The arguments follow the instruction's own fields: opcode, destination register, source
// register, signed offset, immediate. Being constexpr, it can build EXIT at compile time as well
// as the run-time instruction lists in the tests.
constexpr bpf_insn insn(u8 code, u8 dst, u8 src, s16 off, s32 imm) { return BPF_RAW_INSN(code, dst, src, off, imm); }
constexpr bpf_insn EXIT = insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
// A call instruction names its helper by a signed 32-bit distance from __bpf_call_base, not by an
// address. The cast keeps just the low 32 bits, so a helper has to lie within 2 GiB of that base
// for the distance to survive.
s32 helper_imm(bpf_helper_t fn) { return s32(uintptr_t(fn) - uintptr_t(&__bpf_call_base)); }

// A helper call as a program makes it: R1-R5 loaded, CALL, EXIT, on the interpreter.
u64 call(bpf_helper_t fn, u64 r1 = 0, u64 r2 = 0, u64 r3 = 0, u64 r4 = 0, u64 r5 = 0)
{
    // 64 words of 8 bytes make 512 bytes of program stack. The array is static, so one stack
    // serves all calls: what a run leaves there is seen by the next one, and two runs through this
    // function must not overlap.
    static u64 stack[64];
    bpf_insn prog[] = {insn(BPF_JMP | BPF_CALL, 0, 0, 0, helper_imm(fn)), EXIT};
    // The array index is the register number, so index 0 (R0) starts at zero and the arguments
    // land in R1 to R5. The frame pointer is then set one past the end of the stack, because
    // programs address their stack at negative offsets from it.
    u64 regs[MAX_BPF_EXT_REG] = {0, r1, r2, r3, r4, r5};
    regs[BPF_REG_FP] = u64(uintptr_t(&stack[64]));
    return ___bpf_prog_run(regs, prog);
}
// Pointers travel to helpers as plain 64-bit register values. P makes that conversion for an
// argument or for a pointer a helper is expected to return.
template <typename T> u64 P(T *p) { return u64(uintptr_t(p)); }
// Helpers hand an error back as a negative number in a 64-bit register. Narrowing it gives the
// plain errno value: 0xffffffffffffffea becomes -22, which compares equal to -EINVAL. Results that
// are counts, verdicts or pointers are compared without it.
int E(u64 v) { return int(s64(v)); }

// A program record of the instructions, ready to run.
bpf_prog *make_prog(const std::vector<bpf_insn> &insns, u32 id = 7)
{
    // The allocation covers the program header and the instructions, so the size is derived from
    // the instruction count. The length is then recorded before the runtime is selected, since
    // that step works on a complete program.
    bpf_prog *fp = bpf_prog_alloc(unsigned(bpf_prog_size(u32(insns.size()))), 0);
    fp->len = u32(insns.size());
    for (size_t i = 0; i < insns.size(); i++)
        fp->insnsi[i] = insns[i];
    int err = 0;
    // The pointer returned here replaces the one passed in, and the id and name are written
    // through the returned one. The default id 7 and the name test_prog are relied on elsewhere:
    // the warning text and the program id query both expect them.
    fp = bpf_prog_select_runtime(fp, &err);
    EXPECT_EQ(err, 0);
    fp->aux->id = id;
    std::strcpy(fp->aux->name, "test_prog");
    return fp;
}

// Returns the verdict v.
bpf_prog *verdict_prog(s32 v) { return make_prog({insn(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, v), EXIT}); }

// One's-complement sum of big-endian 16-bit words (RFC 1071), not inverted: the model the
// checksum results are compared with.
u32 ones_sum(const u8 *p, size_t n, u32 sum = 0)
{
    // Whole 16-bit words are taken with the first byte as the high half, whatever the byte order
    // of the machine. Passing a previous result as sum continues a checksum, provided the earlier
    // block had an even length; otherwise the halves would be swapped.
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += u32(p[i] << 8 | p[i + 1]);
    // An odd last byte counts as the high half of a word padded with zero, so a lone 0x12 adds
    // 0x1200.
    if (n & 1)
        sum += u32(p[n - 1] << 8);
    // One pass may carry again, hence the loop. 0x1ffff folds to 0xffff + 1 = 0x10000, and a
    // second pass gives 1.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return sum;
}
// The sum is taken over a copy whose own checksum field is zero, so the function can be called on
// a header that already carries a checksum, right or stale. The result is a host-order number;
// callers compare it with ip[10] << 8 | ip[11]. It covers 20 bytes, so headers with options do not
// fit it.
u16 ipv4_header_csum(const u8 *h)
{
    u8 copy[20];
    std::memcpy(copy, h, 20);
    copy[10] = copy[11] = 0;
    return u16(~ones_sum(copy, 20));
}

// An Ethernet + IPv4 packet of payload bytes for dev: link header at mac_header, data at the
// link header, network header after it, transport header after the 20-byte IPv4 header.
skbuff *ipv4_packet(net_device *dev, unsigned payload = 32, unsigned headroom = 64)
{
    // Besides the headroom and the frame, 64 spare bytes are allocated behind the payload. With
    // the default payload the frame is 14 + 20 + 32 = 66 bytes, a number that the range checks in
    // the tests below depend on.
    skbuff *skb = alloc_skb(headroom + 14 + 20 + payload + 64, GFP_KERNEL);
    skb_reserve(skb, int(headroom));
    u8 *p = skb_put_zero(skb, 14 + 20 + payload);
    // The destination becomes 02:03:04:05:06:07 and the source 12:13:14:15:16:17. Both first bytes
    // have the lowest bit clear, so neither is a multicast address.
    for (int i = 0; i < 6; i++) {
        p[i] = u8(0x02 + i);
        p[6 + i] = u8(0x12 + i);
    }
    p[12] = 0x08;
    p[13] = 0x00;
    u8 *ip = p + 14;
    // 0x45 is version 4 with a header of five 32-bit words, that is 20 bytes without options.
    // Fields not written here stay zero because the area came from skb_put_zero.
    ip[0] = 0x45;
    ip[1] = 0x02; // ECT(0)
    ip[2] = u8((20 + payload) >> 8);
    ip[3] = u8(20 + payload);
    ip[8] = 64;
    ip[9] = 17;
    ip[12] = 10, ip[15] = 1, ip[16] = 10, ip[19] = 2;
    // The checksum has to be computed after the last header field is written, and is stored high
    // byte first. Tests that alter a header byte by hand must either let a helper correct the
    // checksum or compute it again this way.
    u16 c = ipv4_header_csum(ip);
    ip[10] = u8(c >> 8);
    ip[11] = u8(c);
    // The pattern also fills the place of the UDP header, so the transport header is not a
    // meaningful one. A test that needs a particular UDP field, such as the checksum, writes it
    // itself.
    for (unsigned i = 0; i < payload; i++)
        p[34 + i] = u8(i * 7 + 1);
    skb->dev = dev;
    skb->protocol = cpu_to_be16(0x0800);
    // The header offsets are taken relative to the current data pointer, so they are set while
    // data still points at the link header. Note that data stays there, which means skb->len
    // counts the 14 link header bytes too.
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, 14);
    skb_set_transport_header(skb, 34);
    skb->mac_len = 14;
    return skb;
}

// Base fixture for the packet and XDP tests. Besides the device setup it inherits, it owns one
// network run context, which holds the redirect record. Tests that read or consume redirects wrap
// that part in enter() and leave(); the other tests run without a context.
struct bpf_net_env : netdev_env {
    net_run_context run_ctx;
    net_run_context *ctx = nullptr;
    void SetUp() override
    {
        netdev_env::SetUp();
        // Packets are allocated from these caches, so they must exist before the first alloc_skb
        // in a test body. The inherited setup runs first.
        skb_test::ensure_skb_caches();
    }
    // The network context of a program run for the test's own task.
    void enter() { ctx = bpf_net_ctx_set(&run_ctx); }
    // Clearing takes the value that setting the context returned, so leave() must follow its own
    // enter(). The context object lives in the fixture and may not stay installed after the test
    // ends.
    void leave() { bpf_net_ctx_clear(ctx); }
};

// Creates a device that accepts transmissions and uses Ethernet framing, then brings it up. The
// options are written into cfg before the device is made from it. Tests later read the transmitted
// frames from the same cfg.sent, so cfg has to outlive the device. A null result means creation
// failed, and callers assert on it.
net_device *add_up(net *n, testdev::config &cfg, const char *name)
{
    cfg.xmit = true;
    cfg.ether = true;
    net_device *dev = add_dev(n, cfg, name);
    if (dev)
        EXPECT_EQ(testdev::up(dev), 0);
    return dev;
}

// Counterpart of add_up: the device is taken down first and then removed, so it is no longer
// running when it goes away.
void remove_up(net_device *dev)
{
    testdev::down(dev);
    remove_dev(dev);
}

// ---- packet data access --------------------------------------------------------------------

TEST_F(bpf_net_env, skb_loads_copy_in_range_and_zero_the_buffer_otherwise)
{
    // The packet is 66 bytes long, so offset 60 with 6 bytes ends exactly at its end and offset 61
    // with 6 bytes reaches 67. The last row uses the largest positive 32-bit offset, where adding
    // the length in 32 bits would overflow.
    skbuff *skb = ipv4_packet(nullptr, 32);
    struct row {
        s64 offset;
        u32 len;
        int rc;
    } rows[] = {
        {0, 14, 0},         // the link header
        {60, 6, 0},         // the last bytes
        {-1, 8, -EFAULT},   // negative offsets are refused
        {61, 6, -EFAULT},   // one past the end
        {0x7fffffff, 4, -EFAULT},
    };
    for (const row &r : rows) {
        u8 buf[16];
        // The fill value tells three outcomes apart: packet bytes after a good load, zeros after a
        // refused one, and 0xa5 where nothing may be written. The longest row is 14 bytes, so the
        // check at buf[r.len] stays within the 16-byte buffer.
        std::memset(buf, 0xa5, sizeof(buf));
        EXPECT_EQ(E(call(bpf_skb_load_bytes, P(skb), u64(r.offset), P(buf), r.len)), r.rc) << r.offset;
        for (u32 i = 0; i < r.len; i++)
            EXPECT_EQ(buf[i], r.rc ? 0 : skb->data[r.offset + i]) << r.offset << " byte " << i;
        EXPECT_EQ(buf[r.len], 0xa5) << "nothing written past len";
    }
    kfree_skb(skb);
}

TEST_F(bpf_net_env, relative_loads_count_from_the_link_or_network_header)
{
    // With 8 payload bytes the packet has 42 bytes, of which 28 follow the start of the network
    // header. The last argument picks the base: 1 counts from the network header, 0 from the link
    // header.
    skbuff *skb = ipv4_packet(nullptr, 8);
    u8 buf[4];
    EXPECT_EQ(E(call(bpf_skb_load_bytes_relative, P(skb), 9, P(buf), 1, 1)), 0);
    EXPECT_EQ(buf[0], 17); // the IPv4 protocol byte
    EXPECT_EQ(E(call(bpf_skb_load_bytes_relative, P(skb), 12, P(buf), 2, 0)), 0);
    EXPECT_EQ(buf[0], 0x08);
    struct row {
        // The first bad row names a base that does not exist, the second an offset that does not
        // fit 16 bits. Both must clear the destination, so a program that ignores the error does
        // not read stale bytes.
        u64 offset, start;
        u32 len;
    } bad[] = {{0, 2, 4}, {0x10000, 1, 1}};
    for (const row &r : bad) {
        std::memset(buf, 0xa5, sizeof(buf));
        EXPECT_EQ(E(call(bpf_skb_load_bytes_relative, P(skb), r.offset, P(buf), r.len, r.start)), -EFAULT);
        EXPECT_EQ(buf[0], 0);
    }
    // 100 bytes are asked for where 28 remain after the network header, so the range fails
    // although both offset and base are valid.
    u8 big[100];
    EXPECT_EQ(E(call(bpf_skb_load_bytes_relative, P(skb), 0, P(big), 100, 1)), -EFAULT);
    EXPECT_EQ(big[0], 0);
    // With the link header marked as unset there is no base to count from. The same request would
    // otherwise succeed, because base 0 and offset 0 lie inside the packet.
    skb->mac_header = SKB_HEADER_UNSET;
    std::memset(buf, 0xa5, sizeof(buf));
    EXPECT_EQ(E(call(bpf_skb_load_bytes_relative, P(skb), 0, P(buf), 4, 0)), -EFAULT);
    EXPECT_EQ(buf[0], 0);
    kfree_skb(skb);
}

TEST_F(bpf_net_env, stores_check_flags_and_keep_a_complete_checksum_right)
{
    skbuff *skb = ipv4_packet(nullptr, 32);
    skb->data = skb_mac_header(skb);
    skb->len = 66;
    skb->ip_summed = CHECKSUM_COMPLETE;
    // The stored sum covers the 66 bytes from data on. A store that changes bytes without
    // correcting it would leave the packet with a checksum that no longer matches its content.
    skb->csum = csum_partial(skb->data, int(skb->len), 0);
    skb->hash = 0x1234;
    skb->sw_hash = 1;
    // Three bytes at offset 41 start in the low half of one 16-bit word and fill the next, so the
    // sum of the replaced bytes must be swapped before it is combined with the packet's. An update
    // that ignores the odd offset fails the comparison below.
    const u8 odd[3] = {0x11, 0x22, 0x33};
    EXPECT_EQ(E(call(bpf_skb_store_bytes, P(skb), 0, P(odd), 3, 4)), -EINVAL);
    // Both ends of the range are tried: a negative offset, and offset 65 with 3 bytes, which would
    // end at 68 in a packet of 66. The packet and its checksum must come out of these refusals
    // unchanged, or the later comparison fails.
    EXPECT_EQ(E(call(bpf_skb_store_bytes, P(skb), u64(-1), P(odd), 3, 0)), -EFAULT);
    EXPECT_EQ(E(call(bpf_skb_store_bytes, P(skb), 65, P(odd), 3, 0)), -EFAULT);
    // At an odd offset, with the checksum kept and the hash cleared.
    EXPECT_EQ(E(call(bpf_skb_store_bytes, P(skb), 41, P(odd), 3, BPF_F_RECOMPUTE_CSUM | BPF_F_INVALIDATE_HASH)), 0);
    EXPECT_EQ(std::memcmp(skb->data + 41, odd, 3), 0);
    // The two sums are compared after folding and not as 32-bit values, since different partial
    // sums can stand for the same 16-bit checksum.
    EXPECT_EQ(csum_fold(skb->csum), csum_fold(csum_partial(skb->data, int(skb->len), 0)));
    EXPECT_EQ(skb->hash, 0u);
    EXPECT_EQ(skb->sw_hash, 0);
    kfree_skb(skb);
}

TEST_F(bpf_net_env, pulls_make_bytes_linear_and_private)
{
    skbuff *skb = ipv4_packet(nullptr, 32);
    // The clone shares the packet's bytes. Writing through one of them would change the other,
    // which is why a program has to get a private copy before it stores directly.
    skbuff *clone = skb_clone(skb, GFP_KERNEL);
    ASSERT_TRUE(skb_cloned(skb));
    // A length of 0 adds no bytes to the linear part here, yet it still has to separate the packet
    // from its clone.
    EXPECT_EQ(E(call(bpf_skb_pull_data, P(skb), 0)), 0);
    EXPECT_FALSE(skb_cloned(skb));
    // A pull may move the packet's head, which makes the recorded end pointer stale. The helper
    // therefore has to refresh data_end, the bound that programs compare direct packet accesses
    // with.
    EXPECT_EQ(bpf_skb_cb(skb)->data_end, skb->data + skb_headlen(skb));
    // The packet holds 66 bytes, so 4096 cannot be made linear and the helper has to report an
    // error. The test accepts whichever nonzero code comes back.
    EXPECT_NE(E(call(bpf_skb_pull_data, P(skb), 4096)), 0);
    kfree_skb(clone);
    kfree_skb(skb);
    // 16 bytes is the size of the opaque dynptr object a program reserves. Neither constructor
    // accepts flags, for the writable and for the read-only form alike.
    u8 dp[16];
    struct row {
        u64 flags;
        int rc;
    } rows[] = {{0, 0}, {1, -EINVAL}};
    skb = ipv4_packet(nullptr);
    for (const row &r : rows) {
        EXPECT_EQ(E(call(bpf_dynptr_from_skb, P(skb), r.flags, P(dp))), r.rc);
        EXPECT_EQ(E(call(bpf_dynptr_from_skb_rdonly, P(skb), r.flags, P(dp))), r.rc);
    }
    kfree_skb(skb);
}

// ---- checksums -----------------------------------------------------------------------------

TEST_F(bpf_net_env, l3_replacements_match_a_recomputed_header_checksum)
{
    skbuff *skb = ipv4_packet(nullptr);
    u8 *ip = skb_network_header(skb);
    // The helper wants the offset from skb->data, which is 14 + 10 = 24 here. Old and new values
    // are read with memcpy in the packet's byte order, so they are the same words that the
    // checksum covers.
    int csum_off = int(ip - skb->data) + 10;
    // Rewrite the TTL/protocol word (16 bits) and the source address (32 bits).
    u16 old16, new16;
    std::memcpy(&old16, ip + 8, 2);
    ip[8] = 9;
    std::memcpy(&new16, ip + 8, 2);
    // The last argument carries the width of the replaced field, 2 or 4 bytes, in its low bits.
    // The field was already rewritten in the packet: the helper changes the checksum alone, from
    // the two values it is given.
    EXPECT_EQ(E(call(bpf_l3_csum_replace, P(skb), u64(csum_off), old16, new16, 2)), 0);
    EXPECT_EQ(u16(ip[10] << 8 | ip[11]), ipv4_header_csum(ip));
    u32 old32, new32;
    std::memcpy(&old32, ip + 12, 4);
    ip[12] = 192, ip[13] = 168;
    std::memcpy(&new32, ip + 12, 4);
    EXPECT_EQ(E(call(bpf_l3_csum_replace, P(skb), u64(csum_off), old32, new32, 4)), 0);
    EXPECT_EQ(u16(ip[10] << 8 | ip[11]), ipv4_header_csum(ip));
    // By difference: the precomputed difference of another change.
    std::memcpy(&old32, ip + 16, 4);
    ip[16] = 172;
    std::memcpy(&new32, ip + 16, 4);
    u32 diff = u32(call(bpf_csum_diff, P(&old32), 4, P(&new32), 4, 0));
    EXPECT_EQ(E(call(bpf_l3_csum_replace, P(skb), u64(csum_off), 0, diff, 0)), 0);
    EXPECT_EQ(u16(ip[10] << 8 | ip[11]), ipv4_header_csum(ip));
    struct row {
        u64 offset, from, flags;
        int rc;
    } bad[] = {
        {u64(csum_off + 1), 0, 2, -EFAULT}, // odd offset
        {0x10000, 0, 2, -EFAULT},
        {u64(csum_off), 0, 3, -EINVAL},     // size 3
        {u64(csum_off), 0, 0x12, -EINVAL},  // a flag outside the size bits
        {u64(csum_off), 5, 0, -EINVAL},     // by difference with a from value
    };
    // The refused calls run against a checksum that is right at this point. Comparing it
    // afterwards proves that the arguments are checked before anything is stored.
    u16 before = u16(ip[10] << 8 | ip[11]);
    for (const row &r : bad)
        EXPECT_EQ(E(call(bpf_l3_csum_replace, P(skb), r.offset, r.from, 1, r.flags)), r.rc) << r.offset << " " << r.flags;
    EXPECT_EQ(u16(ip[10] << 8 | ip[11]), before);
    kfree_skb(skb);
}

TEST_F(bpf_net_env, l4_replacements_honour_the_zero_checksum_flags)
{
    skbuff *skb = ipv4_packet(nullptr, 16);
    u8 *udp = skb_transport_header(skb);
    // The UDP checksum lies 6 bytes into the transport header, at offset 34 + 6 = 40. In UDP over
    // IPv4 a checksum of zero says that none was computed, so a computed zero has to be sent as
    // 0xffff.
    int off = int(udp - skb->data) + 6;
    udp[6] = udp[7] = 0;
    // A zero checksum means none: left alone.
    EXPECT_EQ(E(call(bpf_l4_csum_replace, P(skb), u64(off), 0x1111, 0x2222, 2 | BPF_F_MARK_MANGLED_0)), 0);
    EXPECT_EQ(udp[6] | udp[7], 0);
    // Forced: updated; a result of zero is stored as 0xffff.
    u16 from = 0, to = 0;
    to = 0xffff; // adding 0xffff to a zero sum folds back to a zero checksum
    // ENFORCE makes the helper update a checksum that is zero. The arithmetic yields zero again,
    // and MARK_MANGLED_0 turns that into 0xffff, so both bytes read 0xff.
    EXPECT_EQ(E(call(bpf_l4_csum_replace, P(skb), u64(off), from, to, 2 | BPF_F_MARK_MANGLED_0 | BPF_F_MARK_ENFORCE)), 0);
    EXPECT_EQ(udp[6], 0xff);
    EXPECT_EQ(udp[7], 0xff);
    EXPECT_EQ(E(call(bpf_l4_csum_replace, P(skb), u64(off), 0, 0, 0x100)), -EINVAL);
    EXPECT_EQ(E(call(bpf_l4_csum_replace, P(skb), u64(off + 1), 0, 0, 2)), -EFAULT);
    kfree_skb(skb);
}

TEST_F(bpf_net_env, checksum_differences_levels_and_updates)
{
    // The rows cover a replacement, bytes added, bytes removed and no change. For the first, a
    // sums to 0x1014 and b to 0x921a, so the model gives 0x921a + 0xefeb = 0x18205, folded to
    // 0x8206, which is the plain difference of the two.
    u8 a[8] = {1, 2, 3, 4, 5, 6, 7, 8}, b[12] = {9, 9, 9, 9, 0x80, 0, 0, 1, 0xff, 0xff, 0, 7};
    struct row {
        const u8 *from;
        u32 from_size;
        const u8 *to;
        u32 to_size;
        u32 seed;
    } rows[] = {{a, 8, b, 12, 0}, {nullptr, 0, b, 12, 0}, {a, 8, nullptr, 0, 0}, {a, 4, a, 4, 0}};
    for (const row &r : rows) {
        // Model: sum(to) + seed - sum(from) in one's complement, folded.
        u32 to_sum = r.to ? ones_sum(r.to, r.to_size) : 0;
        u32 from_sum = r.from ? ones_sum(r.from, r.from_size) : 0;
        // Subtraction in one's complement is the addition of the complement. In the last row the
        // sums are equal, which gives 0xffff rather than 0; the comparison below therefore treats
        // these two forms of zero as one value.
        u32 expect = ones_sum(nullptr, 0, to_sum + (0xffff - from_sum));
        u32 got = u32(call(bpf_csum_diff, P(r.from), r.from_size, P(r.to), r.to_size, r.seed));
        // Sums of big-endian words on every build (0xffff and 0 are the same sum).
        EXPECT_EQ(got == 0xffff ? 0 : got, expect == 0xffff ? 0 : expect) << r.from_size << " " << r.to_size;
        EXPECT_LE(got, 0xffffu);
    }
    // Empty buffers: the seed alone, folded to 16 bits.
    EXPECT_EQ(call(bpf_csum_diff, 0, 0, 0, 0, 0x12345), 0x2346u);
    skbuff *skb = ipv4_packet(nullptr);
    // An update makes sense only for a packet that carries a complete sum. The fresh packet has
    // none, so the call is refused until ip_summed is changed; then 10 + 5 must come back as the
    // new sum.
    EXPECT_EQ(E(call(bpf_csum_update, P(skb), 5)), -ENOTSUPP);
    skb->ip_summed = CHECKSUM_COMPLETE;
    skb->csum = 10;
    EXPECT_EQ(call(bpf_csum_update, P(skb), 5), 15u);
    // Each row gives the state before, the operation and the state after. Raising the level of an
    // unverified packet first makes it verified at level 0, level 3 is the ceiling, and lowering
    // from level 0 drops back to unverified. An unknown operation must leave both fields alone.
    struct lrow {
        u8 ip_summed, level;
        u64 op;
        int rc;
        u8 ip_summed_after, level_after;
    } levels[] = {
        {CHECKSUM_NONE, 0, BPF_CSUM_LEVEL_QUERY, -EACCES, CHECKSUM_NONE, 0},
        {CHECKSUM_UNNECESSARY, 2, BPF_CSUM_LEVEL_QUERY, 2, CHECKSUM_UNNECESSARY, 2},
        {CHECKSUM_NONE, 0, BPF_CSUM_LEVEL_INC, 0, CHECKSUM_UNNECESSARY, 0},
        {CHECKSUM_UNNECESSARY, 1, BPF_CSUM_LEVEL_INC, 0, CHECKSUM_UNNECESSARY, 2},
        {CHECKSUM_UNNECESSARY, 3, BPF_CSUM_LEVEL_INC, 0, CHECKSUM_UNNECESSARY, 3},
        {CHECKSUM_UNNECESSARY, 0, BPF_CSUM_LEVEL_DEC, 0, CHECKSUM_NONE, 0},
        {CHECKSUM_UNNECESSARY, 2, BPF_CSUM_LEVEL_RESET, 0, CHECKSUM_NONE, 0},
        {CHECKSUM_UNNECESSARY, 2, 4, -EINVAL, CHECKSUM_UNNECESSARY, 2},
    };
    for (const lrow &l : levels) {
        // One packet serves the whole table, so both fields are written before each call instead
        // of relying on what the previous row left.
        skb->ip_summed = l.ip_summed;
        skb->csum_level = l.level;
        EXPECT_EQ(E(call(bpf_csum_level, P(skb), l.op)), l.rc) << int(l.op);
        EXPECT_EQ(skb->ip_summed, l.ip_summed_after) << int(l.op);
        EXPECT_EQ(skb->csum_level, l.level_after) << int(l.op);
    }
    kfree_skb(skb);
}

TEST_F(bpf_net_env, ecn_marking_sets_congestion_experienced_on_capable_packets)
{
    // The low two bits of the TOS byte hold the ECN mark: 0 is not capable, 1 and 2 are capable, 3
    // means congestion was experienced. The helper returns 0 just for the first kind, and a packet
    // already marked 3 counts as success without a change.
    struct row {
        u8 tos;
        u64 rc;
        u8 tos_after;
    } rows[] = {{0x00, 0, 0x00}, {0x02, 1, 0x03}, {0x01, 1, 0x03}, {0x03, 1, 0x03}};
    for (const row &r : rows) {
        skbuff *skb = ipv4_packet(nullptr);
        u8 *ip = skb_network_header(skb);
        ip[1] = r.tos;
        // The TOS byte is part of the header checksum. It is corrected for the starting value
        // first, because the helper adjusts the existing checksum, and a stale one would stay
        // wrong after marking.
        u16 c = ipv4_header_csum(ip);
        ip[10] = u8(c >> 8), ip[11] = u8(c);
        EXPECT_EQ(call(bpf_skb_ecn_set_ce, P(skb)), r.rc);
        EXPECT_EQ(ip[1], r.tos_after);
        EXPECT_EQ(u16(ip[10] << 8 | ip[11]), ipv4_header_csum(ip)) << int(r.tos);
        kfree_skb(skb);
    }
}

// ---- layout changes ------------------------------------------------------------------------

TEST_F(bpf_net_env, room_adjustments_check_their_arguments)
{
    skbuff *skb = ipv4_packet(nullptr);
    // The rows are refusals of different kinds: size limits, an unknown mode, an unknown flag, and
    // contradictory flags such as two outer network headers or two tunnel types. In the row with
    // 10 in the top byte, an Ethernet inner header is announced with fewer than its 14 bytes.
    // Removing 40 of the 52 IPv4 bytes would leave 12, less than a header.
    struct row {
        s32 len_diff;
        u64 mode, flags;
        int rc;
    } rows[] = {
        {4096, 0, 0, -EFAULT},
        {-4096, 0, 0, -EFAULT},
        {8, 2, 0, -ENOTSUPP},
        {8, 0, 1ull << 9, -EINVAL},
        {8, 0, BPF_F_ADJ_ROOM_DECAP_L3_IPV4, -EINVAL}, // decapsulation only when shrinking
        {16, 1, BPF_F_ADJ_ROOM_ENCAP_L3_IPV4 | BPF_F_ADJ_ROOM_ENCAP_L3_IPV6, -EINVAL},
        {16, 1, BPF_F_ADJ_ROOM_ENCAP_L3_IPV4 | BPF_F_ADJ_ROOM_ENCAP_L4_GRE | BPF_F_ADJ_ROOM_ENCAP_L4_UDP, -EINVAL},
        {40, 1, BPF_F_ADJ_ROOM_ENCAP_L3_IPV4 | BPF_F_ADJ_ROOM_ENCAP_L2_ETH | (10ull << 56), -EINVAL},
        {8, 1, BPF_F_ADJ_ROOM_ENCAP_L3_IPV4 | (20ull << 56), -EINVAL}, // inner link header longer than the room
        {-40, 0, 0, -ENOTSUPP},                                         // less than a header would stay
    };
    // One packet goes through the whole table. The length is compared at the end, so a refusal
    // that had already moved data would be noticed.
    unsigned len = skb->len;
    for (const row &r : rows)
        EXPECT_EQ(E(call(bpf_skb_adjust_room, P(skb), u64(u32(r.len_diff)), r.mode, r.flags)), r.rc) << r.len_diff;
    EXPECT_EQ(skb->len, len);
    // A packet marked as encapsulated may not be encapsulated a second time. The flag is cleared
    // again before the next check, so that the protocol is what fails there.
    skb->encapsulation = 1;
    EXPECT_EQ(E(call(bpf_skb_adjust_room, P(skb), 20, 1, BPF_F_ADJ_ROOM_ENCAP_L3_IPV4)), -EALREADY);
    skb->encapsulation = 0;
    // 0x0806 is ARP, which has no IP header behind the link header. Room is made for IPv4 and IPv6
    // packets, so even a plain growth of 8 bytes is refused.
    skb->protocol = cpu_to_be16(0x0806);
    EXPECT_EQ(E(call(bpf_skb_adjust_room, P(skb), 8, 0, 0)), -ENOTSUPP);
    kfree_skb(skb);
}

TEST_F(bpf_net_env, room_grows_and_shrinks_after_the_link_or_network_header)
{
    for (u64 mode : {BPF_ADJ_ROOM_MAC, BPF_ADJ_ROOM_NET}) {
        skbuff *skb = ipv4_packet(nullptr);
        skb->data = skb_mac_header(skb);
        skb->len = 14 + 20 + 32;
        // The bytes are copied out beforehand because the helper may move the packet to another
        // buffer, after which old pointers into it are useless.
        std::vector<u8> before(skb->data, skb->data + skb->len);
        // The insertion point is behind the link header (14) or behind the IPv4 header as well (14
        // + 20 = 34). Growing by 8 turns 66 bytes into 74, and the following shrink in the same
        // mode must remove exactly the inserted bytes.
        u32 at = mode == BPF_ADJ_ROOM_MAC ? 14 : 34;
        EXPECT_EQ(E(call(bpf_skb_adjust_room, P(skb), 8, mode, 0)), 0);
        ASSERT_EQ(skb->len, before.size() + 8);
        // Bytes before the insertion point and after it are kept, 8 zero bytes between.
        EXPECT_EQ(std::memcmp(skb->data, before.data(), at), 0);
        for (u32 i = 0; i < 8; i++)
            EXPECT_EQ(skb->data[at + i], 0);
        EXPECT_EQ(std::memcmp(skb->data + at + 8, before.data() + at, before.size() - at), 0);
        EXPECT_EQ(skb_mac_header(skb), skb->data);
        // The packet may have moved or changed length, so the end pointer that programs compare
        // with has to be computed again.
        EXPECT_EQ(bpf_skb_cb(skb)->data_end, skb->data + skb->len);
        // The negative difference is passed in the low 32 bits of the register, the upper half
        // zero, and the helper reads it as a signed 32-bit number.
        EXPECT_EQ(E(call(bpf_skb_adjust_room, P(skb), u64(u32(-8)), mode, 0)), 0);
        ASSERT_EQ(skb->len, before.size());
        EXPECT_EQ(std::memcmp(skb->data, before.data(), before.size()), 0);
        kfree_skb(skb);
    }
}

TEST_F(bpf_net_env, type_tail_head_and_timestamp_changes)
{
    skbuff *skb = ipv4_packet(nullptr);
    // Both the requested and the present type must be in the range 0 to 3. This is why a request
    // for type 0 also fails once pkttype has been set to 5 by hand.
    EXPECT_EQ(E(call(bpf_skb_change_type, P(skb), 3)), 0);
    EXPECT_EQ(skb->pkttype, 3);
    EXPECT_EQ(E(call(bpf_skb_change_type, P(skb), 4)), -EINVAL);
    skb->pkttype = 5;
    EXPECT_EQ(E(call(bpf_skb_change_type, P(skb), 0)), -EINVAL);
    skb->pkttype = 0;
    unsigned len = skb->len;
    // A length of 10 would cut through the headers, which take the first 34 bytes, and the second
    // row asks for more than the helper allows. The third length keeps the headers, and it is the
    // flag that gets it refused.
    struct row {
        u64 new_len, flags;
        int rc;
    } tails[] = {{10, 0, -EINVAL}, {0x3f01, 0, -EINVAL}, {40, 1, -EINVAL}};
    for (const row &r : tails)
        EXPECT_EQ(E(call(bpf_skb_change_tail, P(skb), r.new_len, r.flags)), r.rc) << r.new_len;
    EXPECT_EQ(skb->len, len);
    // The packet grows from 66 to 76 bytes, and the last new byte must read zero, not leftover
    // memory. The following call shortens it to 58, below its first length.
    EXPECT_EQ(E(call(bpf_skb_change_tail, P(skb), len + 10)), 0);
    EXPECT_EQ(skb->len, len + 10);
    EXPECT_EQ(skb->data[len + 9], 0);
    EXPECT_EQ(E(call(bpf_skb_change_tail, P(skb), len - 8)), 0);
    EXPECT_EQ(skb->len, len - 8);
    EXPECT_EQ(E(call(bpf_skb_change_head, P(skb), 14, 1)), -EINVAL);
    EXPECT_EQ(E(call(bpf_skb_change_head, P(skb), 0x3f00)), -EINVAL);
    unsigned l2 = skb->len;
    // 14 bytes are put in front, 58 + 14 = 72. The link header position moves to the new start,
    // and the first and last of the new bytes are checked to be zero.
    EXPECT_EQ(E(call(bpf_skb_change_head, P(skb), 14)), 0);
    EXPECT_EQ(skb->len, l2 + 14);
    EXPECT_EQ(skb_mac_header(skb), skb->data);
    EXPECT_EQ(skb->data[0] | skb->data[13], 0);
    // Clock types 1 and 2 refuse a time of 0, and type 3 does not exist. The refused last row must
    // not disturb the timestamp 7 of type 2 that the row before it stored, which the checks after
    // the loop confirm.
    struct trow {
        u64 t, type;
        int rc;
    } ts[] = {{5, 0, 0}, {0, 1, -EINVAL}, {0, 2, -EINVAL}, {7, 2, 0}, {7, 3, -EINVAL}};
    for (const trow &t : ts)
        EXPECT_EQ(E(call(bpf_skb_set_tstamp, P(skb), t.t, t.type)), t.rc) << t.type;
    EXPECT_EQ(skb->timestamp, 7);
    EXPECT_EQ(skb->tstamp_type, 2);
    // With an ARP protocol the timestamp cannot be set, even with arguments that worked before.
    skb->protocol = cpu_to_be16(0x0806);
    EXPECT_EQ(E(call(bpf_skb_set_tstamp, P(skb), 5, 0)), -EOPNOTSUPP);
    kfree_skb(skb);
}

TEST_F(bpf_net_env, protocol_changes_insert_or_remove_twenty_bytes)
{
    skbuff *skb = ipv4_packet(nullptr);
    unsigned len = skb->len;
    // The protocol argument is passed as its raw big-endian value. A flag of 1 and a protocol
    // other than the two IP versions are refused before the packet is touched, as the length check
    // after the good call shows.
    EXPECT_EQ(E(call(bpf_skb_change_proto, P(skb), cpu_to_be16(0x86dd).raw, 1)), -EINVAL);
    EXPECT_EQ(E(call(bpf_skb_change_proto, P(skb), cpu_to_be16(0x0806).raw, 0)), -ENOTSUPP);
    EXPECT_EQ(E(call(bpf_skb_change_proto, P(skb), cpu_to_be16(0x86dd).raw, 0)), 0);
    // An IPv6 header has 40 bytes and an IPv4 header 20, hence the 20 bytes more. The helper makes
    // the room and changes the protocol; the network header must still begin 14 bytes after the
    // link header.
    EXPECT_EQ(skb->len, len + 20);
    EXPECT_EQ(skb->protocol, cpu_to_be16(0x86dd));
    EXPECT_EQ(skb->network_header - skb->mac_header, 14);
    EXPECT_EQ(E(call(bpf_skb_change_proto, P(skb), cpu_to_be16(0x0800).raw, 0)), 0);
    EXPECT_EQ(skb->len, len);
    EXPECT_EQ(skb->protocol, cpu_to_be16(0x0800));
    kfree_skb(skb);
}

TEST_F(bpf_net_env, vlan_tags_take_the_two_tag_protocols)
{
    skbuff *skb = ipv4_packet(nullptr);
    // A tag protocol that is neither 0x8100 nor 0x88a8 is not an error: 0x1234 is replaced by
    // 0x8100. The tag goes into the packet record's fields and not into the data.
    EXPECT_EQ(E(call(bpf_skb_vlan_push, P(skb), cpu_to_be16(0x1234).raw, 5)), 0);
    EXPECT_EQ(skb->vlan_proto, cpu_to_be16(0x8100));
    EXPECT_EQ(skb->vlan_tci, 5);
    EXPECT_EQ(E(call(bpf_skb_vlan_pop, P(skb))), 0);
    // vlan_all covers the protocol and the tag together, so one comparison shows that the pop
    // cleared both.
    EXPECT_EQ(skb->vlan_all, 0u);
    EXPECT_EQ(E(call(bpf_skb_vlan_push, P(skb), cpu_to_be16(0x88a8).raw, 6)), 0);
    EXPECT_EQ(skb->vlan_proto, cpu_to_be16(0x88a8));
    kfree_skb(skb);
}

// ---- metadata and MTU ----------------------------------------------------------------------

TEST_F(bpf_net_env, hashes_and_mtu_checks)
{
    in_net([&](net *n) {
        testdev::config cfg;
        net_device *dev = add_up(n, cfg, "mtu0");
        ASSERT_NE(dev, nullptr);
        // The payload is chosen so that the IPv4 packet is exactly 1500 bytes long, the MTU
        // expected below. The link header adds 14 bytes that do not count against it.
        skbuff *skb = ipv4_packet(dev, 1500 - 20);
        skb->data = skb_mac_header(skb);
        skb->len = 14 + 1500;
        // A hash set by a program is marked both as computed in software and as covering the
        // transport flow. Because of these marks, the next request returns 0xabcd instead of
        // computing a hash from the headers.
        EXPECT_EQ(E(call(bpf_set_hash, P(skb), 0xabcd)), 0);
        EXPECT_EQ(call(bpf_get_hash_recalc, P(skb)), 0xabcdu);
        EXPECT_TRUE(skb->sw_hash && skb->l4_hash);
        call(bpf_set_hash_invalid, P(skb));
        EXPECT_EQ(skb->hash, 0u);
        EXPECT_EQ(call(bpf_get_cgroup_classid, P(skb)), 0u);
        EXPECT_EQ(call(bpf_get_route_realm, P(skb)), 0u);
        // Interface index 0 means the packet's own device, and an mtu_len of 0 means that the
        // packet's length is checked. With a difference of 1 the 1500 bytes become 1501 and no
        // longer fit. The segment check cannot be combined with a length difference.
        struct row {
            u64 ifindex;
            u32 mtu_len;
            s32 len_diff;
            u64 flags;
            int rc;
        } rows[] = {
            {0, 0, 0, 0, BPF_MTU_CHK_RET_SUCCESS},      // MTU + header exactly
            {0, 0, 1, 0, BPF_MTU_CHK_RET_FRAG_NEEDED},  // one byte more
            {0, 1400, 0, 0, BPF_MTU_CHK_RET_SUCCESS},   // a length given instead
            {0, 1501, 0, 0, BPF_MTU_CHK_RET_FRAG_NEEDED},
            {0, 0, 0, 2, -EINVAL},
            {0, 0, 4, BPF_MTU_CHK_SEGS, -EINVAL},
            {9999, 0, 0, 0, -ENODEV},
        };
        for (const row &r : rows) {
            // The length is both input and output, so a copy is passed. Whether the packet fits or
            // not, the device's MTU comes back in it; after an error the test makes no claim about
            // its content.
            u32 mtu_len = r.mtu_len;
            // Device lookups by index are protected by RCU, so the helper runs inside a read-side
            // section as a program would.
            rcu_read_lock();
            EXPECT_EQ(E(call(bpf_skb_check_mtu, P(skb), r.ifindex, P(&mtu_len), u64(u32(r.len_diff)), r.flags)), r.rc)
                << r.mtu_len << " " << r.len_diff;
            rcu_read_unlock();
            if (r.rc >= 0)
                EXPECT_EQ(mtu_len, 1500u);
        }
        kfree_skb(skb);
        remove_up(dev);
    });
}

// ---- tunnel metadata -----------------------------------------------------------------------

TEST_F(bpf_net_env, tunnel_keys_and_options_go_through_the_metadata_route)
{
    skbuff *skb = ipv4_packet(nullptr);
    bpf_tunnel_key key = {};
    u8 opts[256] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Without tunnel metadata.
    std::memset(&key, 0xa5, sizeof(key));
    EXPECT_EQ(E(call(bpf_skb_get_tunnel_key, P(skb), P(&key), sizeof(key), 0)), -EINVAL);
    // The record was filled with 0xa5, so a zero here shows that a failed read clears the caller's
    // memory.
    EXPECT_EQ(key.tunnel_id, 0u);
    EXPECT_EQ(E(call(bpf_skb_set_tunnel_opt, P(skb), P(opts), 8)), -EINVAL);
    EXPECT_EQ(E(call(bpf_skb_get_tunnel_opt, P(skb), P(opts), 8)), -ENOENT);

    bpf_tunnel_key set = {};
    set.tunnel_id = 42;
    set.remote_ipv4 = 0x0a000001;
    set.tunnel_tos = 3;
    set.tunnel_ttl = 9;
    set.local_ipv4 = 0x0a000002;
    // 44 bytes is the full size of the key, so 45 is too long. The other rows have a valid size
    // and fail on one point: an unknown flag, a flow label without the IPv6 flag, or a nonzero
    // extension field.
    struct srow {
        u32 size;
        u64 flags;
        u32 label;
        u16 ext;
        int rc;
    } sets[] = {{45, 0, 0, 0, -EINVAL}, {44, 0x20, 0, 0, -EINVAL}, {44, 0, 5, 0, -EINVAL}, {44, 0, 0, 1, -EINVAL}};
    for (const srow &r : sets) {
        bpf_tunnel_key k = set;
        k.tunnel_label = r.label;
        k.tunnel_ext = r.ext;
        EXPECT_EQ(E(call(bpf_skb_set_tunnel_key, P(skb), P(&k), r.size, r.flags)), r.rc) << r.size;
    }
    // A successful set attaches tunnel metadata to the packet, and the reads below depend on it.
    // Up to this point the packet had none, as the first three calls of the test checked.
    EXPECT_EQ(E(call(bpf_skb_set_tunnel_key, P(skb), P(&set), sizeof(set), 0)), 0);
    EXPECT_EQ(E(call(bpf_skb_get_tunnel_key, P(skb), P(&key), sizeof(key), 0)), 0);
    EXPECT_EQ(key.tunnel_id, 42u);
    EXPECT_EQ(key.remote_ipv4, 0x0a000002u) << "the packet's source is the remote end seen on receive";
    EXPECT_EQ(key.tunnel_ttl, 9);
    // The metadata holds IPv4 addresses, so asking for them as IPv6 is an error and not a
    // conversion.
    EXPECT_EQ(E(call(bpf_skb_get_tunnel_key, P(skb), P(&key), sizeof(key), BPF_F_TUNINFO_IPV6)), -EPROTO);
    // A legacy size gets the prefix.
    u8 small[8];
    EXPECT_EQ(E(call(bpf_skb_get_tunnel_key, P(skb), P(small), 8, 0)), 0);

    // Options must be a multiple of 4 bytes, and 256 is above the limit. The good row comes last,
    // because the reads that follow expect its 8 bytes.
    struct orow {
        u32 size;
        int rc;
    } opt_rows[] = {{6, -EINVAL}, {256, -ENOMEM}, {8, 0}};
    for (const orow &r : opt_rows)
        EXPECT_EQ(E(call(bpf_skb_set_tunnel_opt, P(skb), P(opts), r.size)), r.rc) << r.size;
    u8 got[16];
    // 4 bytes cannot take the 8 stored ones, and the buffer is cleared instead of being filled in
    // part. With 16 bytes the call succeeds and returns the stored length, 8, not the buffer's
    // size.
    EXPECT_EQ(E(call(bpf_skb_get_tunnel_opt, P(skb), P(got), 4)), -ENOMEM);
    EXPECT_EQ(got[0], 0);
    EXPECT_EQ(E(call(bpf_skb_get_tunnel_opt, P(skb), P(got), 16)), 8);
    EXPECT_EQ(std::memcmp(got, opts, 8), 0);
    EXPECT_EQ(E(call(bpf_lwt_in_push_encap, P(skb), 0, P(opts), 8)), -EINVAL);
    kfree_skb(skb);
}

// ---- socks ---------------------------------------------------------------------------------

TEST_F(bpf_net_env, socket_lookups_and_lookup_assignments)
{
    skbuff *skb = ipv4_packet(nullptr);
    // 12 bytes hold an IPv4 address and port pair and 36 an IPv6 one, while 20 fits neither. A
    // wrong size and a lookup without a match look the same to the program: both give a null
    // socket.
    u8 tuple[36] = {};
    for (u32 size : {12u, 20u, 36u})
        EXPECT_EQ(call(bpf_sk_lookup_tcp, P(skb), P(tuple), size, u64(-1), 0), 0u) << size;
    EXPECT_EQ(call(bpf_sk_lookup_udp, P(skb), P(tuple), 12, u64(-1), 1), 0u);
    kfree_skb(skb);

    // Socks as the lookup table would hand them out: the fields the rules read.
    static sock udp_connected, udp_open, tcp_listen, counted;
    // Sets the fields by which the assignment rules judge a socket: family, type, protocol, state
    // and whether it is freed after an RCU grace period. Everything else is zero, so these socks
    // are good for being inspected and not for traffic.
    auto init = [](sock *sk, u16 type, u16 proto, u8 state, bool rcu) {
        std::memset(sk, 0, sizeof(*sk));
        sk->sk_family = AF_INET;
        sk->sk_type = type;
        sk->sk_protocol = proto;
        sk->sk_state = state;
        if (rcu)
            sock_set_flag(sk, SOCK_RCU_FREE);
    };
    init(&udp_connected, SOCK_DGRAM, 17, TCP_ESTABLISHED, true);
    init(&udp_open, SOCK_DGRAM, 17, TCP_CLOSE, true);
    init(&tcp_listen, SOCK_STREAM, 6, TCP_LISTEN, true);
    init(&counted, SOCK_DGRAM, 17, TCP_CLOSE, false);
    bpf_sk_lookup_kern ctx = {};
    ctx.family = AF_INET;
    ctx.protocol = 17;
    // The rows share one context and their order matters. Refusals come first, then a selection
    // succeeds, a second one without the replace flag finds the place taken, replacing works, and
    // a null socket with the replace flag clears the selection.
    struct row {
        sock *sk;
        u64 flags;
        int rc;
    } rows[] = {
        {&udp_open, 4, -EINVAL},
        {&udp_connected, 0, -ESOCKTNOSUPPORT},
        {&counted, 0, -ESOCKTNOSUPPORT},
        {&tcp_listen, 0, -EPROTOTYPE},
        {&udp_open, 0, 0},
        {&udp_open, 0, -EEXIST},
        {&udp_open, BPF_SK_LOOKUP_F_REPLACE | BPF_SK_LOOKUP_F_NO_REUSEPORT, 0},
        {nullptr, BPF_SK_LOOKUP_F_REPLACE, 0},
    };
    for (const row &r : rows)
        EXPECT_EQ(E(call(bpf_sk_lookup_assign, P(&ctx), P(r.sk), r.flags)), r.rc) << r.flags;
    // The last row assigned null, so nothing may remain selected.
    EXPECT_EQ(ctx.selected_sk, nullptr);
    // The null socket is recognised first: it gives -EINVAL, whereas a real one gets as far as
    // -EOPNOTSUPP.
    EXPECT_EQ(E(call(bpf_sk_assign, 0, P(&udp_open), 0)), -EOPNOTSUPP);
    EXPECT_EQ(E(call(bpf_sk_assign, 0, 0, 0)), -EINVAL);
    // The conversions return the socket itself when its kind fits and null when it does not, so a
    // program has to test the result before using it.
    EXPECT_EQ(call(bpf_tcp_sock, P(&tcp_listen)), P(&tcp_listen));
    EXPECT_EQ(call(bpf_tcp_sock, P(&udp_open)), 0u);
    EXPECT_EQ(call(bpf_skc_to_mptcp_sock, P(&tcp_listen)), 0u);
    EXPECT_EQ(call(bpf_get_listener_sock, P(&tcp_listen)), P(&tcp_listen));
    EXPECT_EQ(call(bpf_get_netns_cookie, 0), init_net.cookie);
}

// ---- XDP buffers ---------------------------------------------------------------------------

struct xdp_frame_buf {
    // One page laid out as a driver leaves it: headroom, the packet bytes, then free space with
    // the fragment record at the end. The buffer points into its own page and to its own rxq, so
    // an object must be used in place; a copy would still refer to the original.
    alignas(8) u8 page[XDP_PAGE_SIZE];
    xdp_buff xdp = {};
    xdp_rxq_info rxq = {};
    // A buffer of len bytes at headroom.
    explicit xdp_frame_buf(unsigned headroom = 256, unsigned len = 64)
    {
        std::memset(page, 0, sizeof(page));
        xdp.data_hard_start = page;
        xdp.data = page + headroom;
        // data_meta equal to data means that metadata is supported and empty. A value above data
        // means that it is not supported, which one test sets by hand.
        xdp.data_meta = xdp.data;
        xdp.data_end = page + headroom + len;
        xdp.frame_sz = XDP_PAGE_SIZE;
        xdp.rxq = &rxq;
        // Byte i of the packet holds i, so a byte that was read tells which position it came from.
        for (unsigned i = 0; i < len; i++)
            page[headroom + i] = u8(i);
    }
    u8 *data() { return static_cast<u8 *>(xdp.data); }
};

TEST_F(bpf_net_env, xdp_adjustments_keep_the_frame_header_and_link_header_room)
{
    // The object contains a whole page, so it is created on the heap. The tests that do this
    // delete it at their end.
    auto *f = new xdp_frame_buf();
    // Metadata: 6 bytes is not a multiple of 4.
    struct mrow {
        // With 256 bytes of headroom, -260 would begin before the page and 4 would place the
        // metadata behind the start of the packet. Only the last row changes the buffer, leaving 8
        // bytes of metadata.
        s32 offset;
        int rc;
    } meta[] = {{-6, -EACCES}, {-260, -EINVAL}, {4, -EINVAL}, {-8, 0}};
    for (const mrow &m : meta)
        EXPECT_EQ(E(call(bpf_xdp_adjust_meta, P(&f->xdp), u64(u32(m.offset)))), m.rc) << m.offset;
    EXPECT_EQ(static_cast<u8 *>(f->xdp.data) - static_cast<u8 *>(f->xdp.data_meta), 8);
    // This marks the first metadata byte. The head is later moved by 16 in both directions, and
    // finding the mark in the same place relative to data shows that the metadata was carried
    // along.
    f->data()[-8] = 0x5a;
    // The head moves with its metadata; at least 32 bytes stay for the frame header.
    struct hrow {
        // The first offset is -217: data would move from 256 to 39 and its 8 bytes of metadata to
        // 31, one less than the 32 reserved. Moving the start by 51 would leave 64 - 51 = 13
        // bytes, less than a link header. The last two rows cancel each other.
        s32 offset;
        int rc;
    } head[] = {{-256 + 32 + 8 - 1, -EINVAL}, {51, -EINVAL}, {-16, 0}, {16, 0}};
    for (const hrow &h : head)
        EXPECT_EQ(E(call(bpf_xdp_adjust_head, P(&f->xdp), u64(u32(h.offset)))), h.rc) << h.offset;
    EXPECT_EQ(f->data()[-8], 0x5a);
    EXPECT_EQ(f->data()[0], 0);
    struct trow {
        // Cutting 51 bytes again leaves 13 of 64 and is refused, and growing by a whole page runs
        // past the frame. The other two rows cancel out, so the length is 64 again afterwards.
        s32 offset;
        int rc;
    } tail[] = {{-51, -EINVAL}, {int(XDP_PAGE_SIZE), -EINVAL}, {10, 0}, {-10, 0}};
    for (const trow &t : tail)
        EXPECT_EQ(E(call(bpf_xdp_adjust_tail, P(&f->xdp), u64(u32(t.offset)))), t.rc) << t.offset;
    EXPECT_EQ(call(bpf_xdp_get_buff_len, P(&f->xdp)), 64u);
    // No metadata support.
    f->xdp.data_meta = f->data() + 1;
    EXPECT_EQ(E(call(bpf_xdp_adjust_meta, P(&f->xdp), u64(u32(-4)))), -ENOTSUPP);
    delete f;
}

TEST_F(bpf_net_env, xdp_loads_and_stores_stay_inside_the_buffer)
{
    auto *f = new xdp_frame_buf(256, 64);
    u8 buf[8];
    // The last 4 bytes, 60 to 63, are still inside the 64-byte packet. Starting one byte later
    // fails and clears the buffer.
    EXPECT_EQ(E(call(bpf_xdp_load_bytes, P(&f->xdp), 60, P(buf), 4)), 0);
    EXPECT_EQ(buf[3], 63);
    std::memset(buf, 0xa5, sizeof(buf));
    EXPECT_EQ(E(call(bpf_xdp_load_bytes, P(&f->xdp), 61, P(buf), 4)), -EINVAL);
    EXPECT_EQ(buf[0], 0);
    // An offset above 16 bits is refused with a different code from a range that merely runs past
    // the end.
    EXPECT_EQ(E(call(bpf_xdp_load_bytes, P(&f->xdp), 0x10000, P(buf), 4)), -EFAULT);
    const u8 w[2] = {0xde, 0xad};
    EXPECT_EQ(E(call(bpf_xdp_store_bytes, P(&f->xdp), 10, P(w), 2)), 0);
    EXPECT_EQ(f->data()[10], 0xde);
    // The second byte of this store would fall on offset 64, one past the packet, so the whole
    // store is refused.
    EXPECT_EQ(E(call(bpf_xdp_store_bytes, P(&f->xdp), 63, P(w), 2)), -EINVAL);
    delete f;
}

// A fragment page of len bytes at off, each byte first + its index.
page *xdp_frag(xdp_buff *xdp, unsigned off, unsigned len, u8 first)
{
    // Appends a page as the next fragment. The record's counters must be initialised before the
    // first call, since they are read and increased here, and there is no check for a full table.
    // The page belongs to the buffer from then on, though a test that leaves fragments behind has
    // to release it.
    page *pg = alloc_page(GFP_KERNEL);
    auto *p = static_cast<u8 *>(page_address(pg));
    for (unsigned i = 0; i < len; i++)
        p[off + i] = u8(first + i);
    skbuff_shared_info *sinfo = xdp_get_shared_info_from_buff(xdp);
    skb_frag_fill_page_desc(&sinfo->frags[sinfo->nr_frags++], pg, off, len);
    sinfo->xdp_frags_size += len;
    // Without this flag the buffer counts as purely linear, and the fragment record behind it
    // would not be looked at.
    xdp->flags |= XDP_FLAGS_HAS_FRAGS;
    return pg;
}

TEST_F(bpf_net_env, xdp_pulls_move_fragment_bytes_into_the_linear_part)
{
    auto *f = new xdp_frame_buf(256, 64);
    // The memory type tells how a page is given back when a fragment has been emptied. The pages
    // come from alloc_page, hence the plain page type.
    f->rxq.mem.type = MEM_TYPE_PAGE_ORDER0;
    xdp_get_shared_info_from_buff(&f->xdp)->nr_frags = 0;
    xdp_get_shared_info_from_buff(&f->xdp)->xdp_frags_size = 0;
    // The frame has 64 linear bytes and fragments of 30 and 50, 144 in total. The first fragment
    // starts at offset 100 of its page, so a pull that ignored the fragment's offset would copy
    // wrong bytes.
    xdp_frag(&f->xdp, 100, 30, 100);
    xdp_frag(&f->xdp, 0, 50, 150);
    skbuff_shared_info *sinfo = xdp_get_shared_info_from_buff(&f->xdp);
    // The frame's bytes in order: 0..63 linear, then 100..129, then 150..199.
    auto expect_bytes = [&](unsigned n) {
        // The three ranges of the frame start at positions 0, 64 and 94 (64 + 30). The check
        // covers the first n bytes of the linear part, so it may be asked for as many as have been
        // pulled.
        for (unsigned i = 0; i < n; i++) {
            u8 want = i < 64 ? u8(i) : i < 94 ? u8(100 + i - 64) : u8(150 + i - 94);
            ASSERT_EQ(f->data()[i], want) << i;
        }
    };
    EXPECT_EQ(E(call(bpf_xdp_pull_data, P(&f->xdp), 145)), -EINVAL); // more than the frame holds
    EXPECT_EQ(E(call(bpf_xdp_pull_data, P(&f->xdp), 64)), 0);        // already linear
    EXPECT_EQ(static_cast<u8 *>(f->xdp.data_end) - f->data(), 64);
    EXPECT_EQ(sinfo->nr_frags, 2);
    // Part of the first fragment.
    EXPECT_EQ(E(call(bpf_xdp_pull_data, P(&f->xdp), 80)), 0);
    EXPECT_EQ(static_cast<u8 *>(f->xdp.data_end) - f->data(), 80);
    expect_bytes(80);
    EXPECT_EQ(sinfo->nr_frags, 2);
    // 16 bytes moved out of the first fragment, 80 - 64, so 14 of its 30 remain. The fragments
    // together now hold 14 + 50 = 64, and the frame's total stays at 144.
    EXPECT_EQ(sinfo->frags[0].len, 14u);
    EXPECT_EQ(sinfo->xdp_frags_size, 64u);
    EXPECT_EQ(call(bpf_xdp_get_buff_len, P(&f->xdp)), 144u);
    // The rest of the first and part of the second: the emptied fragment goes.
    EXPECT_EQ(E(call(bpf_xdp_pull_data, P(&f->xdp), 100)), 0);
    expect_bytes(100);
    EXPECT_EQ(sinfo->nr_frags, 1);
    // Going from 80 to 100 takes the remaining 14 bytes of the first fragment and 6 of the second,
    // which leaves 44. The second fragment has moved up to index 0, so it is no longer found at
    // its old place.
    EXPECT_EQ(sinfo->frags[0].len, 44u);
    // Everything: no fragment remains.
    EXPECT_EQ(E(call(bpf_xdp_pull_data, P(&f->xdp), 144)), 0);
    expect_bytes(144);
    EXPECT_EQ(sinfo->nr_frags, 0);
    // With the last fragment gone the flag must be cleared as well, or later code would still
    // treat the buffer as fragmented.
    EXPECT_FALSE(xdp_buff_has_frags(&f->xdp));
    EXPECT_EQ(call(bpf_xdp_get_buff_len, P(&f->xdp)), 144u);
    delete f;

    // Too little room behind the linear part: 10 bytes before the fragment record.
    auto *g = new xdp_frame_buf(XDP_PAGE_SIZE - XDP_SHINFO_ROOM - 64 - 10, 64);
    g->rxq.mem.type = MEM_TYPE_PAGE_ORDER0;
    xdp_get_shared_info_from_buff(&g->xdp)->nr_frags = 0;
    xdp_get_shared_info_from_buff(&g->xdp)->xdp_frags_size = 0;
    // The linear part has 10 free bytes behind it, so at most 64 + 10 = 74 can be pulled, although
    // the frame holds 84. Asking for 75 is refused without moving anything, and after 74 the
    // fragment keeps 10 of its 20 bytes.
    page *pg = xdp_frag(&g->xdp, 0, 20, 1);
    EXPECT_EQ(E(call(bpf_xdp_pull_data, P(&g->xdp), 75)), -EINVAL);
    EXPECT_EQ(E(call(bpf_xdp_pull_data, P(&g->xdp), 74)), 0);
    EXPECT_EQ(xdp_get_shared_info_from_buff(&g->xdp)->frags[0].len, 10u);
    // The fragment still holds bytes, so its page was not released by the pull and has to be
    // released here.
    put_page(pg);
    delete g;
}

// ---- route lookups --------------------------------------------------------------------------

TEST_F(bpf_net_env, route_lookups_check_their_arguments_and_need_forwarding)
{
    in_net([&](net *n) {
        testdev::config cfg;
        net_device *dev = add_up(n, cfg, "fib0");
        ASSERT_NE(dev, nullptr);
        skbuff *skb = ipv4_packet(dev);
        auto *f = new xdp_frame_buf();
        f->rxq.dev = dev;
        // The record layout programs fill: 64 bytes, the addresses at 16 and 32.
        static_assert(sizeof(bpf_fib_lookup) == 64);
        // Programs fill this record by fixed offsets, so a field that moves would break them
        // without any compile error on their side. The checks turn such a change into a build
        // failure.
        static_assert(offsetof(bpf_fib_lookup, ifindex) == 8 && offsetof(bpf_fib_lookup, ipv4_src) == 16 &&
                      offsetof(bpf_fib_lookup, ipv4_dst) == 32 && offsetof(bpf_fib_lookup, tbid) == 48 &&
                      offsetof(bpf_fib_lookup, smac) == 52 && offsetof(bpf_fib_lookup, dmac) == 58);
        // The rows follow the order of the checks: record length and flags, then the address
        // family, then the device, then whether it forwards. The fifth row, family 0 with valid
        // flags, shows that the family is judged after the flags.
        struct row {
            u8 family;
            u32 ifindex;
            u64 plen;
            u64 flags;
            int rc;
        } rows[] = {
            {2, u32(dev->ifindex), 63, 0, -EINVAL},       // record too short
            {2, u32(dev->ifindex), 64, 0x40, -EINVAL},    // a flag outside the six
            {2, u32(dev->ifindex), 64, ~0ull, -EINVAL},
            {1, u32(dev->ifindex), 64, 0, -EAFNOSUPPORT}, // neither IPv4 nor IPv6
            {0, u32(dev->ifindex), 64, 0x3f, -EAFNOSUPPORT},
            {2, 9999, 64, 0, -ENODEV},
            {10, 9999, 64, 0, -ENODEV},
            // The device exists but nothing in the namespace forwards.
            {2, u32(dev->ifindex), 64, 0, BPF_FIB_LKUP_RET_FWD_DISABLED},
            {2, u32(dev->ifindex), 64, 0x3f, BPF_FIB_LKUP_RET_FWD_DISABLED},
            {2, u32(dev->ifindex), 128, BPF_FIB_LOOKUP_DIRECT | BPF_FIB_LOOKUP_OUTPUT, BPF_FIB_LKUP_RET_FWD_DISABLED},
            {10, u32(dev->ifindex), 64, BPF_FIB_LOOKUP_SRC, BPF_FIB_LKUP_RET_FWD_DISABLED},
        };
        for (const row &r : rows) {
            // The XDP and packet variants are given the same requests and must agree. The XDP one
            // finds its namespace through the receive queue's device, the other through the
            // packet.
            for (bool xdp : {true, false}) {
                // 128 bytes are reserved because one row announces a record longer than 64 bytes,
                // which is allowed. The 0x5a fill makes a write to an answer field visible.
                alignas(8) u8 raw[128];
                std::memset(raw, 0x5a, sizeof(raw));
                auto *params = reinterpret_cast<bpf_fib_lookup *>(raw);
                params->family = r.family;
                params->ifindex = r.ifindex;
                params->tot_len = 0;
                params->ipv4_dst = 0x0200000a; // a value the lookup must leave alone
                rcu_read_lock();
                int rc = xdp ? E(call(bpf_xdp_fib_lookup, P(&f->xdp), P(raw), r.plen, r.flags))
                             : E(call(bpf_skb_fib_lookup, P(skb), P(raw), r.plen, r.flags));
                rcu_read_unlock();
                EXPECT_EQ(rc, r.rc) << int(r.family) << " " << r.plen << " " << r.flags << " xdp " << xdp;
                // Nothing of the answer is written when no route was looked up.
                EXPECT_EQ(params->ifindex, r.ifindex);
                EXPECT_EQ(params->ipv4_dst, 0x0200000au);
                EXPECT_EQ(params->smac[0], 0x5a);
            }
        }
        // An XDP buffer from no device has no namespace to look in.
        f->rxq.dev = nullptr;
        // The family is valid and the length is right, so the missing device is what decides the
        // result.
        alignas(8) u8 raw[64] = {};
        raw[0] = 2;
        EXPECT_EQ(E(call(bpf_xdp_fib_lookup, P(&f->xdp), P(raw), 64, 0)), -ENODEV);
        delete f;
        kfree_skb(skb);
        remove_up(dev);
    });
}

// A route through dev of type to dst/plen (via gw when non-zero) in the main table.
int add_route(net *n, u32 dst, u8 plen, u8 type, net_device *dev, u32 gw = 0)
{
    // Builds the request that the routing table's insert takes. Fields left out stay zero.
    fib_config c = {};
    c.fc_dst = dst;
    c.fc_dst_len = plen;
    c.fc_type = type;
    // A unicast route without a gateway reaches its destination directly on the link, hence link
    // scope. Routes with a gateway and the refusing types (unreachable, blackhole, prohibit) get
    // universe scope.
    c.fc_scope = type == RTN_UNICAST && !gw ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    // The refusing types have no output device, so dev is ignored for them.
    c.fc_oif = type == RTN_UNICAST ? dev->ifindex : 0;
    c.fc_gw4 = gw;
    c.fc_gw_family = gw ? 2 : 0;
    c.fc_protocol = RTPROT_STATIC;
    c.fc_table = RT_TABLE_MAIN;
    // With these flags the route is created if it is new and refused if it already exists, so
    // adding the same route twice gives an error instead of a silent replacement.
    c.fc_nlflags = NLM_F_CREATE | NLM_F_EXCL;
    c.fc_nlinfo.nl_net = n;
    // The table is changed under the RTNL lock. It is taken here, so callers must not hold it
    // already.
    rtnl_lock();
    int err = fib_table_insert(n, fib_get_table(n, RT_TABLE_MAIN), &c, nullptr);
    rtnl_unlock();
    return err;
}

TEST_F(bpf_net_env, route_lookups_on_a_forwarding_device_answer_routes_gateways_and_sources)
{
    using ipv4_test::ip;
    ipv4_test::ensure_ipv4();
    in_net([&](net *n) {
        testdev::config cfg_in, cfg_out;
        net_device *in = add_up(n, cfg_in, "fib0");
        net_device *out = add_up(n, cfg_out, "fib1");
        ASSERT_NE(in, nullptr);
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(ipv4_test::add_addr(in, ip(10, 0, 0, 1), 24), 0);
        ASSERT_EQ(ipv4_test::add_addr(out, ip(10, 1, 0, 1), 24), 0);
        rtnl_lock();
        // Forwarding is switched on for the receiving device alone. The last row arrives on the
        // other device and must be refused for that reason.
        IN_DEV_CONF_SET(__in_dev_get_rtnl(in), IPV4_DEVCONF_FORWARDING, 1);
        rtnl_unlock();
        ASSERT_EQ(add_route(n, ip(172, 16, 0, 0), 16, RTN_UNICAST, out, ip(10, 1, 0, 254)), 0);
        ASSERT_EQ(add_route(n, ip(203, 0, 113, 0), 24, RTN_UNREACHABLE, out), 0);
        ASSERT_EQ(add_route(n, ip(198, 51, 100, 0), 24, RTN_BLACKHOLE, out), 0);
        ASSERT_EQ(add_route(n, ip(192, 0, 2, 0), 24, RTN_PROHIBIT, out), 0);
        auto *f = new xdp_frame_buf();
        f->rxq.dev = in;
        skbuff *skb = ipv4_packet(in);
        // This is the 0x5a fill read as a 32-bit word. A source address equal to it was not
        // written by the lookup.
        const u32 untouched = 0x5a5a5a5a;
        struct row {
            const char *what;
            u32 ifindex;
            u32 dst;
            u64 flags;
            u16 tot_len;
            int rc;
            // These are the record's values after the call. On success the index becomes the
            // output device and the destination becomes the next hop, which is the gateway or, on
            // a connected subnet, the destination itself. When no route is given out, both keep
            // what the caller put in. The source changes only when it was asked for.
            u32 out_ifindex, out_dst, out_src;
            u16 mtu;
        } rows[] = {
            {"through a gateway, source wanted", u32(in->ifindex), ip(172, 16, 1, 1),
             BPF_FIB_LOOKUP_SKIP_NEIGH | BPF_FIB_LOOKUP_SRC, 0, BPF_FIB_LKUP_RET_SUCCESS, u32(out->ifindex),
             ip(10, 1, 0, 254), ip(10, 1, 0, 1), 0},
            {"on the output subnet: the destination stays", u32(in->ifindex), ip(10, 1, 0, 9),
             BPF_FIB_LOOKUP_SKIP_NEIGH, 0, BPF_FIB_LKUP_RET_SUCCESS, u32(out->ifindex), ip(10, 1, 0, 9), untouched,
             0},
            {"one table, no rules", u32(in->ifindex), ip(172, 16, 1, 1),
             BPF_FIB_LOOKUP_DIRECT | BPF_FIB_LOOKUP_SKIP_NEIGH, 0, BPF_FIB_LKUP_RET_SUCCESS, u32(out->ifindex),
             ip(10, 1, 0, 254), untouched, 0},
            {"no neighbour entry for the gateway", u32(in->ifindex), ip(172, 16, 1, 1), 0, 0,
             BPF_FIB_LKUP_RET_NO_NEIGH, u32(out->ifindex), ip(10, 1, 0, 254), untouched, 0},
            {"longer than the output MTU", u32(in->ifindex), ip(172, 16, 1, 1), BPF_FIB_LOOKUP_SKIP_NEIGH, 1501,
             BPF_FIB_LKUP_RET_FRAG_NEEDED, u32(in->ifindex), ip(172, 16, 1, 1), untouched, 1500},
            {"unreachable", u32(in->ifindex), ip(203, 0, 113, 5), 0, 0, BPF_FIB_LKUP_RET_UNREACHABLE,
             u32(in->ifindex), ip(203, 0, 113, 5), untouched, 0},
            {"blackhole", u32(in->ifindex), ip(198, 51, 100, 1), 0, 0, BPF_FIB_LKUP_RET_BLACKHOLE, u32(in->ifindex),
             ip(198, 51, 100, 1), untouched, 0},
            {"prohibit", u32(in->ifindex), ip(192, 0, 2, 1), 0, 0, BPF_FIB_LKUP_RET_PROHIBIT, u32(in->ifindex),
             ip(192, 0, 2, 1), untouched, 0},
            {"a local destination is not forwarded", u32(in->ifindex), ip(10, 1, 0, 1), 0, 0,
             BPF_FIB_LKUP_RET_NOT_FWDED, u32(in->ifindex), ip(10, 1, 0, 1), untouched, 0},
            {"no route", u32(in->ifindex), ip(8, 8, 8, 8), 0, 0, BPF_FIB_LKUP_RET_NOT_FWDED, u32(in->ifindex),
             ip(8, 8, 8, 8), untouched, 0},
            {"the other device does not forward", u32(out->ifindex), ip(172, 16, 1, 1), 0, 0,
             BPF_FIB_LKUP_RET_FWD_DISABLED, u32(out->ifindex), ip(172, 16, 1, 1), untouched, 0},
        };
        for (const row &r : rows) {
            // The record is rebuilt for each row because it is also the output: a successful
            // lookup overwrites the index and the destination that the next row would need.
            alignas(8) u8 raw[64];
            std::memset(raw, 0x5a, sizeof(raw));
            auto *params = reinterpret_cast<bpf_fib_lookup *>(raw);
            params->family = 2;
            params->l4_protocol = 17;
            params->tos = 0;
            params->ifindex = r.ifindex;
            // A total length of 0 leaves the MTU out of the decision. 1501 is one more than the
            // output device allows; the answer is then 1500 in mtu_result, with the index and
            // destination unchanged.
            params->tot_len = r.tot_len;
            params->ipv4_dst = r.dst;
            rcu_read_lock();
            int rc = E(call(bpf_xdp_fib_lookup, P(&f->xdp), P(raw), 64, r.flags));
            rcu_read_unlock();
            EXPECT_EQ(rc, r.rc) << r.what;
            // A missing neighbour entry still reports the output device and the gateway, so a
            // program can act on the route. Here the two differ from the input, which the refusals
            // do not show.
            EXPECT_EQ(params->ifindex, r.out_ifindex) << r.what;
            EXPECT_EQ(ipv4_test::dotted(params->ipv4_dst), ipv4_test::dotted(r.out_dst)) << r.what;
            EXPECT_EQ(params->ipv4_src, r.out_src) << r.what;
            if (r.mtu)
                EXPECT_EQ(params->mtu_result, r.mtu) << r.what;
        }
        delete f;
        kfree_skb(skb);
        remove_up(out);
        remove_up(in);
    });
}

// ---- reuseport programs --------------------------------------------------------------------

// Passes (1) when the context's word at off equals want, else refuses (0).
bpf_prog *ctx_word_prog(s16 off, s32 want)
{
    // R2 gets the 32-bit context word and R0 the refusal 0. If R2 differs from want, the jump
    // skips one instruction and the program exits with 0; otherwise R0 becomes 1. The comparison
    // is 64 bits wide with the immediate sign-extended, so want must not be negative.
    bpf_prog *fp = make_prog({
        insn(BPF_LDX | BPF_MEM | BPF_W, 2, 1, off, 0),
        insn(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 0),
        insn(BPF_JMP | BPF_JNE | BPF_K, 2, 0, 1, want),
        insn(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 1),
        EXIT,
    });
    fp->type = 1; // an extended program: not the classic kind
    return fp;
}

// The reuseport tests need sockets rather than devices, so they build on the socket fixture and
// add the packet caches themselves.
struct bpf_reuseport_env : sock_test::family_env {
    void SetUp() override
    {
        sock_test::family_env::SetUp();
        skb_test::ensure_skb_caches();
    }
};

TEST_F(bpf_reuseport_env, reuseport_programs_see_the_group_and_select_only_its_members)
{
    cred_test::as_process1([&] {
        // Three sockets are made, but just the first two join the group. The third stays outside,
        // so a choice can be checked against the members.
        std::vector<sock *> s;
        for (int i = 0; i < 3; i++) {
            sock *sk = sk_alloc(&init_net, sock_test::OTHER_FAMILY, GFP_KERNEL, &sock_test::family_proto(), 0);
            ASSERT_NE(sk, nullptr);
            sock_init_data(nullptr, sk);
            s.push_back(sk);
        }
        ASSERT_EQ(reuseport_alloc(s[0], true), 0);
        ASSERT_EQ(reuseport_add_sock(s[1], s[0], true), 0);
        reuseport_group *g = sk_reuseport_group(s[0]);
        ASSERT_NE(g, nullptr);
        skbuff *skb = alloc_skb(128, GFP_KERNEL);
        skb_put_zero(skb, 40);

        // The context carries the group's id, its any-address flag and the flow hash.
        struct row {
            s16 off;
            s32 want;
            bool pass;
        } rows[] = {
            {s16(offsetof(sk_reuseport_kern, reuseport_id)), s32(g->group_id), true},
            {s16(offsetof(sk_reuseport_kern, reuseport_id)), s32(g->group_id + 1), false},
            {s16(offsetof(sk_reuseport_kern, hash)), 0x1234, true},
            {s16(offsetof(sk_reuseport_kern, hash)), 0x1235, false},
        };
        // The context word is compared once with the right value and once with a value one higher.
        // The failing rows prove that the program really read the field, since a program that
        // passed regardless would return null there too.
        for (const row &r : rows) {
            bpf_prog *prog = ctx_word_prog(r.off, r.want);
            rcu_read_lock();
            // Three results are possible here: a socket, null when the program passed without
            // choosing one, and an error pointer when it refused. Null leaves the choice to the
            // caller.
            sock *sel = bpf_run_sk_reuseport(g, s[0], prog, skb, nullptr, 0x1234);
            rcu_read_unlock();
            if (r.pass)
                EXPECT_EQ(sel, nullptr) << r.off; // passed with nothing selected
            else
                EXPECT_EQ(PTR_ERR(sel), -ECONNREFUSED) << r.off;
            bpf_prog_free(prog);
        }

        // The selection helper: no socket map can hold a sock here.
        sk_reuseport_kern ctx{};
        ctx.sk = s[0];
        ctx.reuseport_id = g->group_id;
        // The helper is given no map to take a socket from. It must report the missing entry and
        // leave the context without a selection.
        EXPECT_EQ(E(call(sk_select_reuseport, P(&ctx), 0, 0, 0)), -ENOENT);
        EXPECT_EQ(ctx.selected_sk, nullptr);

        // Attached to the group, a refusing program leaves the choice to the flow hash, which
        // still picks a member.
        bpf_prog *refuse = ctx_word_prog(s16(offsetof(sk_reuseport_kern, hash)), 0x7777);
        // The program waits for hash 0x7777 while the selection runs with 0x1234, so it refuses.
        // Unlike the direct run above, selecting through the group must still yield one of the two
        // members.
        ASSERT_EQ(reuseport_attach_prog(s[0], refuse), 0);
        g = sk_reuseport_group(s[0]);
        sock *pick = reuseport_select_sock(s[0], 0x1234, skb, 0);
        EXPECT_TRUE(pick == s[0] || pick == s[1]);
        EXPECT_EQ(reuseport_detach_prog(s[0]), 0);
        // A selection running elsewhere may still use the detached program. The wait lets such
        // readers finish before the memory is freed.
        synchronize_rcu();
        // The group's release hands back classic filters only: the extended one is ours.
        bpf_prog_free(refuse);

        kfree_skb(skb);
        for (sock *sk : s)
            reuseport_detach_sock(sk);
        for (sock *sk : s) {
            // The sockets have no owner, so they are marked dead before the last reference is
            // dropped. The barrier then waits for the callbacks still outstanding, so nothing is
            // released after the test has ended.
            sock_set_flag(sk, SOCK_DEAD);
            sock_put(sk);
        }
        rcu_barrier();
    });
}

// The group's release frees classic programs only: an extended program stays its holder's,
// also when the group itself goes with the last member's detach, since no descriptor can hand
// one to a group (the attach by descriptor is refused) and the in-kernel holder frees it.
TEST_F(bpf_reuseport_env, a_group_going_away_leaves_an_extended_program_to_its_holder)
{
    cred_test::as_process1([&] {
        sock *s[2];
        for (sock *&sk : s) {
            sk = sk_alloc(&init_net, sock_test::OTHER_FAMILY, GFP_KERNEL, &sock_test::family_proto(), 0);
            ASSERT_NE(sk, nullptr);
            sock_init_data(nullptr, sk);
        }
        EXPECT_EQ(sk_reuseport_attach_bpf(3, s[0]), -EOPNOTSUPP);
        ASSERT_EQ(reuseport_alloc(s[0], true), 0);
        ASSERT_EQ(reuseport_add_sock(s[1], s[0], true), 0);
        bpf_prog *prog = ctx_word_prog(s16(offsetof(sk_reuseport_kern, hash)), 0x1234);
        ASSERT_EQ(reuseport_attach_prog(s[0], prog), 0);
        // Both members leave, and with the second one the group itself goes away. Its release runs
        // after a grace period, so the barrier must come before the program is used, or the check
        // would pass without testing anything.
        for (sock *sk : s)
            reuseport_detach_sock(sk);
        rcu_barrier();
        // Still whole (a use after a free would be reported here): it runs and is freed once.
        sk_reuseport_kern ctx{};
        ctx.hash = 0x1234;
        EXPECT_EQ(prog->type, 1u);
        // The context's hash equals the value the program waits for, so it returns 1. Freed or
        // overwritten instructions would hardly give that result.
        EXPECT_EQ(bpf_prog_run(prog, &ctx), 1u);
        bpf_prog_free(prog);
        for (sock *sk : s) {
            sock_set_flag(sk, SOCK_DEAD);
            sock_put(sk);
        }
        rcu_barrier();
    });
}

// ---- the redirect record -------------------------------------------------------------------

TEST_F(bpf_net_env, redirect_helpers_fill_the_record_or_refuse)
{
    cred_test::as_process1([&] {
        enter();
        redirect_info *ri = bpf_net_ctx_get_ri();
        ASSERT_NE(ri, nullptr);
        // Flag 2 is not accepted. The program receives the drop verdict and the record stays
        // empty, so a refused redirect cannot be carried out by accident later.
        EXPECT_EQ(call(bpf_redirect, 5, 2), TC_ACT_SHOT);
        EXPECT_EQ(ri->target_index, 0u);
        EXPECT_EQ(ri->flags, 0u);
        // The helper does not send anything. It notes target and flags in the record and returns
        // the verdict that tells the caller to look there.
        EXPECT_EQ(call(bpf_redirect, 5, BPF_F_INGRESS), TC_ACT_REDIRECT);
        EXPECT_EQ(ri->target_index, 5u);
        EXPECT_EQ(ri->flags, BPF_F_INGRESS);
        // A peer redirect takes no flags from the program, and the flag seen in the record is
        // added by the helper.
        EXPECT_EQ(call(bpf_redirect_peer, 6, 1), TC_ACT_SHOT);
        EXPECT_EQ(call(bpf_redirect_peer, 6, 0), TC_ACT_REDIRECT);
        EXPECT_EQ(ri->flags, BPF_F_PEER);
        bpf_nh_params nh = {};
        nh.nh_family = 2;
        nh.ipv4_nh = 0x01020304;
        // The next hop comes with its size, and 10 is too short for the record while 20 is
        // accepted. A null pointer with size 0 is valid and means that the next hop is taken from
        // the route.
        EXPECT_EQ(call(bpf_redirect_neigh, 7, P(&nh), 10, 0), TC_ACT_SHOT);
        EXPECT_EQ(call(bpf_redirect_neigh, 7, 0, 0, 0), TC_ACT_REDIRECT);
        EXPECT_EQ(ri->flags, BPF_F_NEIGH);
        EXPECT_EQ(ri->target_index, 7u);
        EXPECT_EQ(call(bpf_redirect_neigh, 8, P(&nh), 20, 0), TC_ACT_REDIRECT);
        // The next hop flag is set only when parameters were given, and tells the consumer that
        // ri->nh is filled. The call before left it clear.
        EXPECT_EQ(ri->flags, BPF_F_NEIGH | BPF_F_NEXTHOP);
        EXPECT_EQ(ri->nh.ipv4_nh, 0x01020304u);
        EXPECT_EQ(call(bpf_redirect_neigh, 8, P(&nh), 20, 1), TC_ACT_SHOT);
        // The XDP form has its own verdicts: aborted for an unsupported flag, redirect otherwise.
        // A target given by interface index is recorded with a reserved map id and map type 0,
        // which distinguishes it from a redirect through a map.
        EXPECT_EQ(call(bpf_xdp_redirect, 9, 1), XDP_ABORTED);
        EXPECT_EQ(call(bpf_xdp_redirect, 9, 0), XDP_REDIRECT);
        EXPECT_EQ(ri->map_id, BPF_MAP_ID_BY_INDEX);
        EXPECT_EQ(ri->map_type, 0u);
        leave();
        // Outside a program's context nothing is recorded.
        EXPECT_EQ(call(bpf_redirect, 5, 0), TC_ACT_SHOT);
    });
}

TEST_F(bpf_net_env, generic_redirects_check_the_target)
{
    in_net([&](net *n) {
        testdev::config rx_cfg, tx_cfg;
        net_device *rx = add_up(n, rx_cfg, "xrx0");
        net_device *tx = add_up(n, tx_cfg, "xtx0");
        ASSERT_TRUE(rx && tx);
        enter();
        // The largest frame accepted is the MTU of 1500 plus 14 for the link header and 4 for a
        // VLAN tag, 1518 bytes. One byte more is refused. The third row would pass if the tag's 4
        // bytes were counted as more.
        struct row {
            int ifindex;
            bool down;
            unsigned len;
            int rc;
        } rows[] = {
            {9999, false, 60, -EINVAL},
            {tx->ifindex, true, 60, -ENETDOWN},
            {tx->ifindex, false, 1500 + 14 + 5, -EMSGSIZE},
            {tx->ifindex, false, 1500 + 14 + 4, 0},
        };
        for (const row &r : rows) {
            skbuff *skb = ipv4_packet(rx, r.len - 34);
            skb->data = skb_mac_header(skb);
            skb->len = r.len;
            EXPECT_EQ(call(bpf_xdp_redirect, u64(r.ifindex), 0), XDP_REDIRECT);
            // The device is made to look down by its flag alone, without running the real
            // shutdown, and the flag is restored right after the call so that the following rows
            // find it up.
            if (r.down)
                tx->flags &= ~IFF_UP;
            xdp_buff xdp = {};
            rcu_read_lock();
            int rc = xdp_do_generic_redirect(rx, skb, &xdp, nullptr);
            rcu_read_unlock();
            tx->flags |= IFF_UP;
            EXPECT_EQ(rc, r.rc) << r.ifindex << " " << r.len;
            // On success the packet has been handed on for transmission. After a failure it still
            // belongs to the caller, who must free it.
            if (rc)
                kfree_skb(skb);
            // The record is consumed.
            EXPECT_EQ(bpf_net_ctx_get_ri()->map_id, 0u);
        }
        // Of the four rows just one may reach the target device, and it must be the longest
        // permitted frame.
        ASSERT_EQ(tx_cfg.sent.size(), 1u);
        EXPECT_EQ(tx_cfg.sent[0].len, 1500u + 14 + 4);
        // No redirect recorded: not a known map type.
        skbuff *skb = ipv4_packet(rx);
        xdp_buff xdp = {};
        // The record was consumed by the last row, so this call finds neither a map nor an index
        // in it.
        EXPECT_EQ(xdp_do_generic_redirect(rx, skb, &xdp, nullptr), -EBADRQC);
        kfree_skb(skb);
        leave();
        remove_up(tx);
        remove_up(rx);
    });
}

TEST_F(bpf_net_env, driver_redirects_need_room_for_the_frame_header)
{
    in_net([&](net *n) {
        testdev::config rx_cfg, tx_cfg;
        net_device *rx = add_up(n, rx_cfg, "drx0");
        net_device *tx = add_up(n, tx_cfg, "dtx0");
        ASSERT_TRUE(rx && tx);
        enter();
        // The frame's own header is stored in the headroom and needs 32 bytes, so 31 is too
        // little. In the second row the room suffices and the unknown interface fails the call.
        struct row {
            unsigned headroom;
            int ifindex;
            int rc;
        } rows[] = {{31, tx->ifindex, -EOVERFLOW}, {32, 9999, -EINVAL}, {256, tx->ifindex, 0}};
        for (const row &r : rows) {
            // Each row gets a page of its own because a successful redirect gives the page away
            // with the frame. After a failure the page is still the caller's and is freed in the
            // loop.
            page *pg = alloc_page(GFP_KERNEL);
            auto *buf = static_cast<u8 *>(page_address(pg));
            std::memset(buf, 0, XDP_PAGE_SIZE);
            xdp_rxq_info rxq = {};
            rxq.dev = rx;
            rxq.mem.type = MEM_TYPE_PAGE_ORDER0;
            xdp_buff xdp = {};
            xdp.data_hard_start = buf;
            xdp.data = buf + r.headroom;
            xdp.data_meta = xdp.data;
            xdp.data_end = buf + r.headroom + 60;
            xdp.frame_sz = XDP_PAGE_SIZE;
            xdp.rxq = &rxq;
            EXPECT_EQ(call(bpf_xdp_redirect, u64(r.ifindex), 0), XDP_REDIRECT);
            rcu_read_lock();
            int rc = xdp_do_redirect(rx, &xdp, nullptr);
            rcu_read_unlock();
            EXPECT_EQ(rc, r.rc) << r.headroom;
            if (rc)
                __free_page(pg);
        }
        // Redirected frames are collected and handed to the target device by the flush, so the
        // transmitted frames are counted after it.
        xdp_do_flush();
        ASSERT_EQ(tx_cfg.sent.size(), 1u);
        EXPECT_EQ(tx_cfg.sent[0].len, 60u);
        leave();
        remove_up(tx);
        remove_up(rx);
    });
}

TEST_F(bpf_net_env, the_invalid_action_warning_is_printed_once)
{
    bpf_prog *prog = verdict_prog(0);
    test_log::clear();
    // 5 lies outside the known actions, so the text says illegal. The second call uses a known
    // action, which would produce the other wording, but nothing may be printed any more. Without
    // a device the message shows N/A.
    bpf_warn_invalid_xdp_action(nullptr, prog, 5);
    bpf_warn_invalid_xdp_action(nullptr, prog, 3);
    std::string log = test_log::plain();
    EXPECT_NE(log.find("Illegal XDP return value 5 on prog test_prog (id 7) dev N/A, expect packet loss!"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Driver unsupported"), std::string::npos) << log;
    bpf_prog_free(prog);
}

// A master that picks the slave stored in its test data.
net_device *picked_slave;
// Stands in for a bonding driver's choice. Neither argument is looked at, so a test sets
// picked_slave before each redirect.
net_device *pick_slave(net_device *, xdp_buff *) { return picked_slave; }

TEST_F(bpf_net_env, the_bonding_master_picks_the_transmitting_slave)
{
    in_net([&](net *n) {
        testdev::config master_cfg, a_cfg, b_cfg;
        // The operation must be in the configuration before the device is created from it.
        master_cfg.more_ops.ndo_xdp_get_xmit_slave = pick_slave;
        net_device *master = add_up(n, master_cfg, "bond0");
        net_device *a = add_up(n, a_cfg, "slave0");
        net_device *b = add_up(n, b_cfg, "slave1");
        ASSERT_TRUE(master && a && b);
        rtnl_lock();
        // The first slave is linked under the master, because the redirect starts from the
        // receiving device and looks for the master above it. The link is changed under the RTNL
        // lock, and is undone before the devices are removed.
        ASSERT_EQ(netdev_master_upper_dev_link(a, master, nullptr, nullptr, nullptr), 0);
        rtnl_unlock();
        enter();
        xdp_rxq_info rxq = {};
        rxq.dev = a;
        xdp_buff xdp = {};
        xdp.rxq = &rxq;
        rcu_read_lock();
        // If the chosen slave is the one the frame came in on, the plain transmit verdict is
        // enough. A different one needs a redirect, so its index is written to the record as the
        // redirect helper would do. A master that is down yields aborted.
        picked_slave = a;
        EXPECT_EQ(xdp_master_redirect(&xdp), XDP_TX);
        picked_slave = b;
        EXPECT_EQ(xdp_master_redirect(&xdp), XDP_REDIRECT);
        EXPECT_EQ(bpf_net_ctx_get_ri()->target_index, u64(b->ifindex));
        EXPECT_EQ(bpf_net_ctx_get_ri()->map_id, BPF_MAP_ID_BY_INDEX);
        master->flags &= ~IFF_UP;
        EXPECT_EQ(xdp_master_redirect(&xdp), XDP_ABORTED);
        master->flags |= IFF_UP;
        rcu_read_unlock();
        leave();
        rtnl_lock();
        netdev_upper_dev_unlink(a, master);
        rtnl_unlock();
        remove_up(b);
        remove_up(a);
        remove_up(master);
    });
}

TEST_F(bpf_net_env, the_ninth_nested_redirect_transmit_is_dropped)
{
    in_net([&](net *n) {
        // A device without a queue, so that each transmission nests in the driver's.
        testdev::config cfg;
        cfg.lltx = true;
        cfg.xmit = true;
        std::vector<int> nested_rc;
        // Each transmission sends a clone of its packet from inside the driver's transmit, so the
        // calls nest until the limit stops them. A result is stored when its inner call returns,
        // which puts the innermost one, the refused one, at the front of the vector.
        cfg.on_xmit = [&](net_device *d, skbuff *skb) { nested_rc.push_back(__bpf_tx_skb(d, skb_clone(skb, GFP_ATOMIC))); };
        net_device *dev = add_dev(n, cfg, "loop0");
        ASSERT_NE(dev, nullptr);
        ASSERT_EQ(testdev::up(dev), 0);
        test_log::clear();
        skbuff *skb = ipv4_packet(dev);
        EXPECT_EQ(__bpf_tx_skb(dev, skb), 0);
        // The first transmission and eight nested ones reach the driver; the ninth nested is dropped.
        EXPECT_EQ(cfg.sent.size(), 9u);
        ASSERT_EQ(nested_rc.size(), 9u);
        EXPECT_EQ(nested_rc.front(), -ENETDOWN);
        EXPECT_NE(test_log::plain().find("bpf: recursion limit reached on datapath, buggy bpf program?"),
                  std::string::npos);
        remove_up(dev);
    });
}

TEST_F(bpf_net_env, clone_redirects_send_a_copy_and_keep_the_original)
{
    in_net([&](net *n) {
        testdev::config a_cfg, b_cfg;
        net_device *a = add_up(n, a_cfg, "cra0");
        net_device *b = add_up(n, b_cfg, "crb0");
        ASSERT_TRUE(a && b);
        skbuff *skb = ipv4_packet(a);
        rcu_read_lock();
        // The refusals are an unknown flag, an unknown interface and a segmentation size on a
        // packet too short for it. None of them may send anything: one frame is counted after the
        // good call.
        EXPECT_EQ(E(call(bpf_clone_redirect, P(skb), u64(b->ifindex), 2)), -EINVAL);
        EXPECT_EQ(E(call(bpf_clone_redirect, P(skb), 9999, 0)), -EINVAL);
        skb_shinfo(skb)->gso_size = 100;
        EXPECT_EQ(E(call(bpf_clone_redirect, P(skb), u64(b->ifindex), 0)), -EBADMSG);
        skb_shinfo(skb)->gso_size = 0;
        EXPECT_EQ(E(call(bpf_clone_redirect, P(skb), u64(b->ifindex), 0)), 0);
        rcu_read_unlock();
        ASSERT_EQ(b_cfg.sent.size(), 1u);
        // The copy has the full length, link header included. The original must be usable as
        // before and share its data with nothing, since the program may go on writing to it.
        EXPECT_EQ(b_cfg.sent[0].len, skb->len);
        EXPECT_FALSE(skb_cloned(skb));
        kfree_skb(skb);
        // A traffic-control redirect to a peer is not supported.
        enter();
        EXPECT_EQ(call(bpf_redirect_peer, u64(b->ifindex), 0), TC_ACT_REDIRECT);
        skb = ipv4_packet(a);
        rcu_read_lock();
        // The redirect takes the packet over even when it fails, so it is not freed here and a new
        // one is built for the next attempt.
        EXPECT_EQ(skb_do_redirect(skb), -EINVAL);
        EXPECT_EQ(call(bpf_redirect, u64(b->ifindex), 0), TC_ACT_REDIRECT);
        skb = ipv4_packet(a);
        EXPECT_EQ(skb_do_redirect(skb), 0);
        rcu_read_unlock();
        // One frame came from the clone redirect and one from the traffic-control redirect; the
        // refused peer redirect added none.
        EXPECT_EQ(b_cfg.sent.size(), 2u);
        leave();
        remove_up(b);
        remove_up(a);
    });
}

// ---- attachment and generic XDP ------------------------------------------------------------

// A native-mode operation that records its commands.
std::vector<std::pair<int, bpf_prog *>> bpf_commands;
// Reports success for whatever command it is given and keeps command and program, so a test can
// see what the core asked of the driver. The list is global and has to be cleared before a test
// counts entries.
int record_bpf(net_device *, netdev_bpf *bpf)
{
    bpf_commands.push_back({bpf->command, bpf->prog});
    return 0;
}

TEST_F(bpf_net_env, attach_requests_follow_the_mode_rules)
{
    in_net([&](net *n) {
        testdev::config cfg, drv_cfg;
        // With this operation the second device counts as having native mode, while the first one
        // can run programs in generic mode only.
        drv_cfg.more_ops.ndo_bpf = record_bpf;
        net_device *dev = add_up(n, cfg, "att0");
        net_device *drv = add_up(n, drv_cfg, "att1");
        ASSERT_TRUE(dev && drv);
        bpf_prog *prog = verdict_prog(XDP_PASS);
        rtnl_lock();
        netlink_extack ext = {};
        // A descriptor of -1 means no program, so these requests detach. A real descriptor cannot
        // be resolved, and the first row shows that this is noticed before its conflicting mode
        // flags. Replacing with an expected -1 on a device without a program is a match and
        // succeeds.
        struct row {
            net_device *d;
            int fd, expected;
            u32 flags;
            int rc;
            const char *msg;
        } rows[] = {
            {dev, 3, -1, XDP_FLAGS_SKB_MODE | XDP_FLAGS_DRV_MODE, -EOPNOTSUPP, nullptr},
            {dev, -1, 4, 0, -EOPNOTSUPP, nullptr},
            {dev, -1, -1, XDP_FLAGS_SKB_MODE | XDP_FLAGS_DRV_MODE, -EINVAL, "Only one XDP mode flag can be set"},
            {dev, -1, -1, XDP_FLAGS_REPLACE, 0, nullptr},
            {drv, -1, -1, 0, 0, nullptr},
        };
        for (const row &r : rows) {
            ext = {};
            EXPECT_EQ(dev_change_xdp_fd(r.d, &ext, r.fd, r.expected, r.flags), r.rc) << r.fd << " " << r.flags;
            if (r.msg)
                EXPECT_STREQ(ext.msg, r.msg);
        }
        // A program in generic mode (as the install path leaves it): replace refuses, a
        // plain detach removes it and turns the switch off.
        netdev_bpf cmd = {XDP_SETUP_PROG, 0, prog, nullptr};
        // The generic install sets the device's program and the global switch. The table of
        // programs per mode is the caller's part, so the test fills it in by hand on the next
        // line.
        EXPECT_EQ(generic_xdp_install(dev, &cmd), 0);
        dev->xdp_state[XDP_MODE_SKB].prog = prog;
        EXPECT_TRUE(static_branch_unlikely(&generic_xdp_needed_key));
        EXPECT_EQ(dev_xdp_prog_id(dev, XDP_MODE_SKB), 7u);
        EXPECT_EQ(dev_xdp_prog_count(dev), 1);
        EXPECT_EQ(dev_xdp_sb_prog_count(dev), 1);
        ext = {};
        // With the replace flag, an expected descriptor of -1 claims that nothing is attached. A
        // program is, so the request is refused and the program stays.
        EXPECT_EQ(dev_change_xdp_fd(dev, &ext, -1, -1, XDP_FLAGS_SKB_MODE | XDP_FLAGS_REPLACE), -EEXIST);
        EXPECT_STREQ(ext.msg, "Active program does not match expected");
        // Two modes attached: a request without a mode is ambiguous.
        dev->xdp_state[XDP_MODE_DRV].prog = prog;
        ext = {};
        EXPECT_EQ(dev_change_xdp_fd(dev, &ext, -1, -1, 0), -EINVAL);
        EXPECT_STREQ(ext.msg, "More than one program loaded, unset mode is ambiguous");
        ext = {};
        // Naming the mode removes the ambiguity, but this device has no native operation to call.
        // The entry was only put into the table, so the test takes it out again before the real
        // detach.
        EXPECT_EQ(dev_change_xdp_fd(dev, &ext, -1, -1, XDP_FLAGS_DRV_MODE), -EOPNOTSUPP);
        EXPECT_STREQ(ext.msg, "Underlying driver does not support XDP in native mode");
        dev->xdp_state[XDP_MODE_DRV].prog = nullptr;
        EXPECT_EQ(dev_change_xdp_fd(dev, &ext, -1, -1, XDP_FLAGS_SKB_MODE), 0);
        EXPECT_EQ(dev->xdp_prog, nullptr);
        // The switch is on while some device has a generic program. With the last one detached it
        // must be off again, so that receiving packets skips the check.
        EXPECT_FALSE(static_branch_unlikely(&generic_xdp_needed_key));
        EXPECT_EQ(dev_xdp_prog_count(dev), 0);
        // A driver program goes through the driver's own operation.
        drv->xdp_state[XDP_MODE_DRV].prog = prog;
        bpf_commands.clear();
        // No mode is named, and since the driver mode holds the program, the request goes there. A
        // null program in the recorded command means removal.
        EXPECT_EQ(dev_change_xdp_fd(drv, &ext, -1, -1, 0), 0);
        ASSERT_EQ(bpf_commands.size(), 1u);
        EXPECT_EQ(bpf_commands[0].first, XDP_SETUP_PROG);
        EXPECT_EQ(bpf_commands[0].second, nullptr);
        // A busy link.
        bpf_xdp_link link = {prog, dev, 0};
        // A program held by a link cannot be removed by a plain request. The link is a local
        // variable, so the pointer to it must be cleared before the device is used further or
        // removed.
        dev->xdp_state[XDP_MODE_SKB].link = &link;
        EXPECT_EQ(dev_change_xdp_fd(dev, &ext, -1, -1, XDP_FLAGS_SKB_MODE), -EBUSY);
        EXPECT_STREQ(ext.msg, "Can't replace active BPF XDP link");
        dev->xdp_state[XDP_MODE_SKB].link = nullptr;
        // Header-data split refuses a program without multi-buffer support.
        dev->hds_config = 2;
        ext = {};
        // With split headers a packet's data lies in fragments, which a program without
        // multi-buffer support cannot see. The refusal comes before the install operation changes
        // anything.
        EXPECT_EQ(dev_xdp_install(dev, XDP_MODE_SKB, generic_xdp_install, &ext, 0, prog), -EBUSY);
        EXPECT_STREQ(ext.msg, "unable to install XDP to device using tcp-data-split");
        dev->hds_config = 0;
        // Generic mode does not know the hardware command, and propagating needs a driver
        // operation that this device does not have, hence two different errors.
        cmd.command = XDP_SETUP_PROG_HW;
        EXPECT_EQ(generic_xdp_install(dev, &cmd), -EINVAL);
        EXPECT_EQ(netif_xdp_propagate(dev, &cmd), -EOPNOTSUPP);
        rtnl_unlock();
        bpf_link_create_attr attr = {9999, 0};
        EXPECT_EQ(bpf_xdp_link_attach(&attr, prog), -EINVAL);
        attr.target_ifindex = 1; // the loopback device of the caller's namespace
        EXPECT_EQ(bpf_xdp_link_attach(&attr, prog), -EOPNOTSUPP);
        bpf_prog_free(prog);
        remove_up(drv);
        remove_up(dev);
    });
}

TEST_F(bpf_net_env, the_link_fill_reports_the_attached_modes)
{
    in_net([&](net *n) {
        testdev::config cfg;
        net_device *dev = add_up(n, cfg, "fill0");
        ASSERT_NE(dev, nullptr);
        bpf_prog *prog = verdict_prog(XDP_PASS);
        // One generic program gives its mode and a common id. With two programs the reported value
        // says that several modes are in use, and there is no common id, just those per mode.
        struct row {
            bool skb_mode, drv_mode;
            u8 attached;
            bool prog_id;
        } rows[] = {{false, false, 0, false}, {true, false, 2, true}, {true, true, 4, false}};
        for (const row &r : rows) {
            dev->xdp_state[XDP_MODE_SKB].prog = r.skb_mode ? prog : nullptr;
            dev->xdp_state[XDP_MODE_DRV].prog = r.drv_mode ? prog : nullptr;
            skbuff *skb = alloc_skb(256, GFP_KERNEL);
            ASSERT_EQ(rtnl_xdp_fill(skb, dev), 0);
            // Walk the nest: attribute type -> payload.
            const u8 *p = skb->data;
            // The length at the start covers the nest's own 4-byte header, so the first inner
            // attribute begins at 4 and nest_len is the end of the walk. An attribute is a 2-byte
            // length, a 2-byte type and then the payload.
            u16 nest_len;
            std::memcpy(&nest_len, p, 2);
            int attached = -1;
            bool has_prog_id = false, has_skb_id = false;
            for (unsigned at = 4; at + 4 <= nest_len;) {
                u16 alen, type;
                std::memcpy(&alen, p + at, 2);
                std::memcpy(&type, p + at + 2, 2);
                if (type == IFLA_XDP_ATTACHED)
                    attached = p[at + 4];
                if (type == IFLA_XDP_PROG_ID)
                    has_prog_id = true;
                if (type == IFLA_XDP_SKB_PROG_ID)
                    has_skb_id = true;
                // Lengths are stored without padding, while attributes start on multiples of 4.
                // The one-byte mode attribute has length 5 and takes up 8 bytes.
                at += (alen + 3u) & ~3u;
            }
            EXPECT_EQ(attached, r.attached);
            EXPECT_EQ(has_prog_id, r.prog_id);
            EXPECT_EQ(has_skb_id, r.skb_mode);
            kfree_skb(skb);
        }
        // The programs were put into the table by hand. The entries are cleared before the program
        // is freed, so that removing the device does not find a dangling pointer.
        dev->xdp_state[XDP_MODE_SKB].prog = nullptr;
        dev->xdp_state[XDP_MODE_DRV].prog = nullptr;
        bpf_prog_free(prog);
        remove_up(dev);
    });
}

// Installs prog in generic mode as the attach path would, or removes it (null).
void generic_install(net_device *dev, bpf_prog *prog)
{
    // The install and the table entry are changed under one hold of the RTNL lock, so the two do
    // not disagree. The caller keeps the program and has to pass null here before freeing it.
    rtnl_lock();
    netdev_bpf cmd = {XDP_SETUP_PROG, 0, prog, nullptr};
    EXPECT_EQ(generic_xdp_install(dev, &cmd), 0);
    dev->xdp_state[XDP_MODE_SKB].prog = prog;
    rtnl_unlock();
}

// Receives a frame on dev through the receive core; the packets delivered to the test type.
int delivered;
unsigned delivered_len;
// A packet handler owns the packet it is given, so it frees it. The length is read beforehand.
int count_rcv(skbuff *skb, net_device *, packet_type *, net_device *)
{
    delivered++;
    delivered_len = skb->len;
    kfree_skb(skb);
    return 0;
}

TEST_F(bpf_net_env, generic_xdp_verdicts_in_the_receive_core)
{
    // The passed frames reach the IPv4 receive path too, which reads the header in place.
    ipv4_test::ensure_ipv4();
    in_net([&](net *n) {
        testdev::config cfg, out_cfg;
        net_device *dev = add_up(n, cfg, "gx0");
        net_device *out = add_up(n, out_cfg, "gx1");
        ASSERT_TRUE(dev && out);
        // The handler is registered for IPv4 and not for a device. It lives on the stack of this
        // test, so it must be removed again, with a wait for running receivers, before the test
        // returns.
        packet_type pt = {};
        pt.type = cpu_to_be16(0x0800);
        pt.rcv = count_rcv;
        dev_add_pack(&pt);
        // Redirect to out: R1 = out's index, R2 = 0, call the XDP redirect helper.
        bpf_prog *redirect = make_prog({insn(BPF_ALU64 | BPF_MOV | BPF_K, 1, 0, 0, out->ifindex),
                                        insn(BPF_ALU64 | BPF_MOV | BPF_K, 2, 0, 0, 0),
                                        insn(BPF_JMP | BPF_CALL, 0, 0, 0, helper_imm(bpf_xdp_redirect)), EXIT});
        // Moves the start 14 bytes on (a pull of the link header) and passes.
        bpf_prog *adjust = make_prog({insn(BPF_ALU64 | BPF_MOV | BPF_K, 2, 0, 0, 14),
                                      insn(BPF_JMP | BPF_CALL, 0, 0, 0, helper_imm(bpf_xdp_adjust_head)),
                                      insn(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, XDP_PASS), EXIT});
        // A frame ends in one of four ways: delivered, sent back out of its own device, sent from
        // the other device, or dropped. The table counts the first three, and a drop is the row in
        // which they are all zero. The unknown verdict 9 counts as a drop too.
        struct row {
            bpf_prog *prog;
            int delivered, sent_back, redirected;
            const char *warning;
        } rows[] = {
            {verdict_prog(XDP_PASS), 1, 0, 0, nullptr},
            {verdict_prog(XDP_DROP), 0, 0, 0, nullptr},
            {verdict_prog(XDP_ABORTED), 0, 0, 0, nullptr},
            {verdict_prog(XDP_TX), 0, 1, 0, nullptr},
            {redirect, 0, 0, 1, nullptr},
            {verdict_prog(9), 0, 0, 0, nullptr},
        };
        for (const row &r : rows) {
            generic_install(dev, r.prog);
            delivered = 0;
            cfg.sent.clear();
            out_cfg.sent.clear();
            skbuff *skb = testdev::frame(dev, 0x0800, 46);
            skb_reset_network_header(skb);
            // The receive core normally runs in softirq context, so bottom halves are disabled
            // around the call to give it the same conditions.
            local_bh_disable();
            netif_receive_skb(skb);
            local_bh_enable();
            EXPECT_EQ(delivered, r.delivered);
            EXPECT_EQ(int(cfg.sent.size()), r.sent_back);
            EXPECT_EQ(int(out_cfg.sent.size()), r.redirected);
            // The frame was received with data behind the link header. Sending it back must
            // restore those 14 bytes, so 14 + 46 = 60 are expected.
            if (r.sent_back)
                EXPECT_EQ(cfg.sent[0].len, 60u) << "sent from its link header";
            // The program is taken off the device before it is freed; the next row installs its
            // own.
            generic_install(dev, nullptr);
            bpf_prog_free(r.prog);
        }
        EXPECT_FALSE(static_branch_unlikely(&generic_xdp_needed_key));
        // A moved start: the packet the stack sees starts 14 bytes later.  The frame lies 2 bytes
        // lower than a driver's, so that the network header the stack then reads is 4-byte
        // aligned as a driver leaves it.
        generic_install(dev, adjust);
        skbuff *skb = alloc_skb(128, GFP_KERNEL);
        ASSERT_NE(skb, nullptr);
        skb_reserve(skb, int(NET_SKB_PAD));
        ::memset(skb_put(skb, 12), 0xaa, 12);
        put_unaligned_be16(0x0800, skb_put(skb, 2));
        skb_put_zero(skb, 46);
        // The link header position is noted before the pull moves data behind it. The generic path
        // needs it to show the program the whole frame, starting at the link header.
        skb_reset_mac_header(skb);
        skb_pull(skb, 14);
        skb->protocol = cpu_to_be16(0x0800);
        skb->dev = dev;
        // What becomes the link header's type once the start moved on.
        skb->data[12] = 0x08;
        skb->data[13] = 0x00;
        unsigned len = skb->len;
        delivered = 0;
        local_bh_disable();
        netif_receive_skb(skb);
        local_bh_enable();
        EXPECT_EQ(delivered, 1);
        // 46 bytes lay behind the old link header. 14 of them became the new one, so the handler
        // sees 32.
        EXPECT_EQ(delivered_len, len - 14);
        generic_install(dev, nullptr);
        bpf_prog_free(adjust);
        dev_remove_pack(&pt);
        synchronize_net();
        remove_up(out);
        remove_up(dev);
    });
}

TEST_F(bpf_net_env, generic_xdp_makes_shared_or_short_headroom_packets_private)
{
    in_net([&](net *n) {
        testdev::config cfg;
        net_device *dev = add_up(n, cfg, "gxh0");
        ASSERT_NE(dev, nullptr);
        bpf_prog *pass = verdict_prog(XDP_PASS);
        skbuff *skb = testdev::frame(dev, 0x0800, 46);
        // This is a precondition of the test: with enough headroom already there, the check after
        // the run would prove nothing about the reallocation.
        ASSERT_LT(skb_headroom(skb), XDP_PACKET_HEADROOM);
        skbuff *clone = skb_clone(skb, GFP_KERNEL);
        // The packet is passed by the address of its pointer because it may be replaced by a
        // private copy with more headroom. The caller has to go on with the pointer it gets back;
        // the old one is gone.
        EXPECT_EQ(do_xdp_generic(pass, &clone), XDP_PASS);
        ASSERT_NE(clone, nullptr);
        EXPECT_GE(skb_headroom(clone), XDP_PACKET_HEADROOM);
        EXPECT_FALSE(skb_cloned(clone));
        // The original is no longer shared either, which shows that the clone's reference to the
        // common data was dropped when it got its own.
        EXPECT_FALSE(skb_cloned(skb));
        EXPECT_EQ(clone->len, skb->len);
        EXPECT_EQ(std::memcmp(skb_mac_header(clone), skb_mac_header(skb), 14), 0);
        EXPECT_EQ(do_xdp_generic(nullptr, &clone), XDP_PASS);
        kfree_skb(clone);
        kfree_skb(skb);
        // Already redirected: passed untouched.
        skb = testdev::frame(dev, 0x0800, 46);
        // The dropping program would give a different verdict if it ran. Getting pass instead
        // shows that a packet already redirected once skips the program.
        skb->redirected = 1;
        bpf_prog *drop = verdict_prog(XDP_DROP);
        EXPECT_EQ(do_xdp_generic(drop, &skb), XDP_PASS);
        kfree_skb(skb);
        bpf_prog_free(drop);
        bpf_prog_free(pass);
        remove_up(dev);
    });
}

// ---- program types -------------------------------------------------------------------------

TEST_F(bpf_net_env, prototype_lookups_per_type)
{
    // Helpers are looked up by number, and one number can mean different functions for different
    // program types: 69 is the route lookup for packets in one type and for XDP buffers in
    // another. A null answer means that the type may not call the helper.
    struct row {
        const bpf_verifier_ops *ops;
        int id;
        bpf_helper_t expect; // null: not offered
    } rows[] = {
        {&sk_filter_verifier_ops, 26, bpf_skb_load_bytes},
        {&sk_filter_verifier_ops, 9, nullptr},
        {&tc_cls_act_verifier_ops, 9, bpf_skb_store_bytes},
        {&tc_cls_act_verifier_ops, 23, bpf_redirect},
        {&tc_cls_act_verifier_ops, 152, bpf_redirect_neigh},
        {&tc_cls_act_verifier_ops, 69, bpf_skb_fib_lookup},
        {&xdp_verifier_ops, 69, bpf_xdp_fib_lookup},
        {&sk_filter_verifier_ops, 69, nullptr},
        {&lwt_out_verifier_ops, 69, nullptr},
        {&cg_skb_verifier_ops, 26, bpf_skb_load_bytes},
        {&cg_skb_verifier_ops, 97, bpf_skb_ecn_set_ce},
        {&cg_skb_verifier_ops, 9, nullptr},
        {&xdp_verifier_ops, 23, bpf_xdp_redirect},
        {&xdp_verifier_ops, 44, bpf_xdp_adjust_head},
        {&xdp_verifier_ops, 26, nullptr},
        {&sk_skb_verifier_ops, 39, sk_skb_pull_data},
        {&sk_skb_verifier_ops, 50, sk_skb_adjust_room},
        {&flow_dissector_verifier_ops, 26, bpf_flow_dissector_load_bytes},
        {&lwt_in_verifier_ops, 73, bpf_lwt_in_push_encap},
        {&lwt_xmit_verifier_ops, 73, bpf_lwt_xmit_push_encap},
        {&lwt_out_verifier_ops, 9, nullptr},
        {&lwt_seg6local_verifier_ops, 26, bpf_skb_load_bytes},
        {&sk_lookup_verifier_ops, 124, bpf_sk_lookup_assign},
    };
    for (const row &r : rows) {
        const bpf_func_proto *p = r.ops->get_func_proto(r.id, nullptr);
        if (!r.expect)
            EXPECT_EQ(p, nullptr) << r.id;
        else {
            ASSERT_NE(p, nullptr) << r.id;
            EXPECT_EQ(p->func, r.expect) << r.id;
        }
    }
    // These helpers may move or resize the packet, so pointers a program obtained earlier are no
    // longer valid after calling them. A helper wrongly missing from the list would let a program
    // keep using old pointers.
    for (int id : {9, 10, 11, 12, 13, 18, 19, 31, 38, 39, 43, 44, 50, 54, 63, 65, 73, 74, 75, 76, 90, 91, 143})
        EXPECT_TRUE(bpf_helper_changes_pkt_data(id)) << id;
    for (int id : {1, 8, 14, 23, 26, 51, 142, 144})
        EXPECT_FALSE(bpf_helper_changes_pkt_data(id)) << id;
    // Test runs are not available.
    EXPECT_EQ(tc_cls_act_prog_ops.test_run(nullptr, nullptr, nullptr), -ENOTSUPP);
    EXPECT_EQ(xdp_prog_ops.test_run(nullptr, nullptr, nullptr), -ENOTSUPP);
    EXPECT_EQ(sk_lookup_prog_ops.test_run(nullptr, nullptr, nullptr), -ENOTSUPP);
    EXPECT_EQ(tc_cls_act_verifier_ops.btf_struct_access(nullptr, nullptr, 0, 4), -EACCES);
}

TEST_F(bpf_net_env, context_access_checks_per_type)
{
    // Offsets count within the context as programs see it, not within the kernel's records. The
    // five scratch words take bytes 48 to 67, so a read of 8 bytes at 64 crosses their end. The
    // same offset may be allowed in one type and refused in another.
    struct row {
        const bpf_verifier_ops *ops;
        int off, size;
        bpf_access_type type;
        bool ok;
    } rows[] = {
        // The base rule through sk_filter.
        {&sk_filter_verifier_ops, 0, 4, BPF_READ, true},
        {&sk_filter_verifier_ops, 0, 1, BPF_READ, true},   // narrow read
        {&sk_filter_verifier_ops, 2, 4, BPF_READ, false},  // misaligned
        {&sk_filter_verifier_ops, 192, 4, BPF_READ, false},
        {&sk_filter_verifier_ops, 8, 4, BPF_WRITE, false}, // mark is read-only here
        {&sk_filter_verifier_ops, 48, 4, BPF_WRITE, true}, // the scratch words
        {&sk_filter_verifier_ops, 64, 8, BPF_READ, false}, // past the scratch words
        {&sk_filter_verifier_ops, 76, 4, BPF_READ, false}, // data
        {&sk_filter_verifier_ops, 152, 8, BPF_READ, false},
        {&sk_filter_verifier_ops, 168, 8, BPF_READ, true}, // the sock pointer
        {&sk_filter_verifier_ops, 168, 4, BPF_READ, false},
        {&sk_filter_verifier_ops, 180, 1, BPF_READ, false},
        // tc_cls_act.
        {&tc_cls_act_verifier_ops, 8, 4, BPF_WRITE, true},
        {&tc_cls_act_verifier_ops, 0, 4, BPF_WRITE, false},
        {&tc_cls_act_verifier_ops, 76, 4, BPF_READ, true},
        {&tc_cls_act_verifier_ops, 76, 2, BPF_READ, false},
        {&tc_cls_act_verifier_ops, 88, 4, BPF_READ, false},
        {&tc_cls_act_verifier_ops, 152, 8, BPF_WRITE, true},
        {&tc_cls_act_verifier_ops, 180, 1, BPF_READ, true},
        {&tc_cls_act_verifier_ops, 180, 4, BPF_READ, false},
        {&tc_cls_act_verifier_ops, 184, 8, BPF_WRITE, false},
        {&tc_cls_act_verifier_ops, 12, 4, BPF_WRITE, true},
        // lwt.
        {&lwt_xmit_verifier_ops, 32, 4, BPF_WRITE, true},
        {&lwt_xmit_verifier_ops, 12, 4, BPF_WRITE, false},
        {&lwt_in_verifier_ops, 140, 4, BPF_READ, false},
        {&lwt_out_verifier_ops, 76, 4, BPF_READ, true},
        // sk_skb.
        {&sk_skb_verifier_ops, 8, 4, BPF_READ, false},
        {&sk_skb_verifier_ops, 32, 4, BPF_WRITE, true},
        {&sk_skb_verifier_ops, 88, 4, BPF_READ, true},
        {&sk_skb_verifier_ops, 140, 4, BPF_READ, false},
        // flow dissector.
        {&flow_dissector_verifier_ops, 144, 8, BPF_READ, true},
        {&flow_dissector_verifier_ops, 0, 4, BPF_READ, false},
        // XDP.
        {&xdp_verifier_ops, 0, 4, BPF_READ, true},
        {&xdp_verifier_ops, 16, 4, BPF_READ, true},
        {&xdp_verifier_ops, 16, 2, BPF_READ, false},
        {&xdp_verifier_ops, 20, 4, BPF_READ, false},
        {&xdp_verifier_ops, 0, 4, BPF_WRITE, false},
        {&xdp_verifier_ops, 24, 4, BPF_READ, false},
        // Other contexts.
        {&sock_filter_verifier_ops, 16, 4, BPF_WRITE, true},
        {&sock_filter_verifier_ops, 4, 4, BPF_WRITE, false},
        {&sock_filter_verifier_ops, 48, 2, BPF_READ, true},
        {&sock_ops_verifier_ops, 4, 4, BPF_WRITE, true},
        {&sock_ops_verifier_ops, 8, 4, BPF_WRITE, false},
        {&sk_msg_verifier_ops, 0, 8, BPF_READ, true},
        {&sk_msg_verifier_ops, 0, 4, BPF_READ, false},
        {&sk_msg_verifier_ops, 16, 4, BPF_WRITE, false},
        {&sk_reuseport_verifier_ops, 20, 2, BPF_READ, true},
        {&sk_reuseport_verifier_ops, 16, 2, BPF_READ, false},
        {&sk_lookup_verifier_ops, 36, 2, BPF_READ, true},
        {&sk_lookup_verifier_ops, 0, 8, BPF_READ, true},
        {&sock_addr_verifier_ops, 64, 8, BPF_READ, true},
    };
    for (const row &r : rows) {
        // The check also writes its findings into this record, so each row starts with an empty
        // one.
        bpf_insn_access_aux info = {};
        EXPECT_EQ(r.ops->is_valid_access(r.off, r.size, r.type, nullptr, &info), r.ok)
            << "off " << r.off << " size " << r.size << " type " << r.type;
    }
    bpf_insn_access_aux info = {};
    // A 4-byte read of the packet end is not an ordinary number. The check names the kind of
    // pointer the register will hold, and later direct accesses are judged by that.
    ASSERT_TRUE(tc_cls_act_verifier_ops.is_valid_access(80, 4, BPF_READ, nullptr, &info));
    EXPECT_EQ(info.reg_type, PTR_TO_PACKET_END);
    ASSERT_TRUE(sk_filter_verifier_ops.is_valid_access(168, 8, BPF_READ, nullptr, &info));
    EXPECT_EQ(info.reg_type, PTR_TO_SOCK_COMMON_OR_NULL);
}

// Rewrites a 4-byte context load of off and runs it on skb: the value, and the first
// rewritten instruction's offset through *first_off.
u64 run_rewritten(const bpf_verifier_ops &ops, int off, u8 size, const void *ctx, s16 *first_off, bpf_prog *owner)
{
    // size is the opcode's width code, such as BPF_W, and not a number of bytes. The instruction
    // loads R0 from R1 + off, and R1 is the context when a program starts.
    bpf_insn src = insn(u8(BPF_LDX | BPF_MEM | size), 0, 1, s16(off), 0);
    bpf_insn buf[16];
    u32 target = 0;
    // One context load can become several instructions, and the return value says how many were
    // written. Zero means that the offset was not handled; ~0 is then returned so that the
    // caller's comparison fails as well.
    u32 n = ops.convert_ctx_access(BPF_READ, &src, buf, owner, &target);
    EXPECT_GT(n, 0u) << off;
    if (!n)
        return ~0ull;
    *first_off = buf[0].off;
    // The rewritten load leaves its value in R0, so an EXIT behind it is enough to return it. The
    // instructions run directly against the kernel record, which is why a wrong offset in a
    // rewrite shows up as a wrong value.
    std::vector<bpf_insn> prog(buf, buf + n);
    prog.push_back(EXIT);
    bpf_prog *fp = make_prog(prog);
    u64 v = bpf_prog_run(fp, ctx);
    bpf_prog_free(fp);
    return v;
}

TEST_F(bpf_net_env, skb_context_rewrites_read_the_packet_record)
{
    in_net([&](net *n) {
        testdev::config cfg;
        net_device *dev = add_up(n, cfg, "ctx0");
        ASSERT_NE(dev, nullptr);
        skbuff *skb = ipv4_packet(dev);
        skb->mark = 0x11223344;
        skb->priority = 6;
        skb->hash = 0xcafe;
        skb->iif = 42;
        skb->queue_index = 3;
        skb->vlan_proto = cpu_to_be16(0x8100);
        skb->vlan_tci = 0x123;
        skb->napi_id = 1;
        skb->pkttype = 3;
        // This stores the packet's end in its control buffer, where the rewrite for offset 80
        // reads it. It has to follow the last change to the packet's layout.
        bpf_compute_data_pointers(skb);
        struct row {
            // The first load's offset is compared with the record's real layout, which catches a
            // rewrite that happens to read the right value from a wrong field. The tag presence
            // reads as 1 for a nonzero vlan_all, and a napi_id of 1 is too small to be a real one
            // and reads as 0.
            int off;
            size_t kernel_off; // SIZE_MAX: not a single load of the record
            u64 value;
        } rows[] = {
            {0, offsetof(skbuff, len), skb->len},
            {4, SIZE_MAX, 3},
            {8, offsetof(skbuff, mark), 0x11223344},
            {12, offsetof(skbuff, queue_index), 3},
            {16, offsetof(skbuff, protocol), cpu_to_be16(0x0800).raw},
            {20, offsetof(skbuff, vlan_all), 1},
            {24, offsetof(skbuff, vlan_tci), 0x123},
            {28, offsetof(skbuff, vlan_proto), cpu_to_be16(0x8100).raw},
            {32, offsetof(skbuff, priority), 6},
            {36, offsetof(skbuff, iif), 42},
            {40, offsetof(skbuff, dev), u64(dev->ifindex)},
            {44, SIZE_MAX, 0},
            {68, offsetof(skbuff, hash), 0xcafe},
            {76, offsetof(skbuff, data), P(skb->data)},
            {80, offsetof(skbuff, cb) + offsetof(bpf_skb_data_end, data_end), P(skb->data + skb_headlen(skb))},
            {84, offsetof(skbuff, napi_id), 0},
        };
        for (const row &r : rows) {
            s16 first = -1;
            u64 v = run_rewritten(tc_cls_act_verifier_ops, r.off, BPF_W, skb, &first, nullptr);
            // Context fields are 32 bits wide, while the rewritten loads of data and data_end
            // return whole pointers. Comparing the low halves serves both.
            EXPECT_EQ(u32(v), u32(r.value)) << "context offset " << r.off;
            if (r.kernel_off != SIZE_MAX)
                EXPECT_EQ(size_t(first), r.kernel_off) << "context offset " << r.off;
        }
        // A narrow read of the mark: its own byte of the record's field.
        s16 first = -1;
        // A narrow load must give the byte found at the same place in memory as in the full field,
        // so the expectation is taken from the field's first byte and not from a shift.
        u64 b = run_rewritten(tc_cls_act_verifier_ops, 8, BPF_B, skb, &first, nullptr);
        EXPECT_EQ(u8(b), reinterpret_cast<const u8 *>(&skb->mark)[0]);
        // Scratch words: the program's area of the control buffer, and the program is marked.
        bpf_prog *owner = verdict_prog(0);
        // The scratch words begin at context offset 48, so word 2 is at 48 + 2 * 4 = 56. In the
        // record it lies 8 bytes into the control buffer, which the check on the first offset
        // expects.
        bpf_skb_cb(skb)->qdisc_cb[2] = 77;
        EXPECT_EQ(run_rewritten(sk_filter_verifier_ops, 56, BPF_W, skb, &first, owner), 77u);
        EXPECT_EQ(size_t(first), offsetof(skbuff, cb) + 8);
        // Using the scratch words leaves a mark on the owning program, by which the core can tell
        // that the area matters to it. This is why a real owner is passed in this call and null in
        // the others.
        EXPECT_TRUE(owner->aux->cb_access);
        bpf_prog_free(owner);
        // Without a device the interface index reads 0.
        skb->dev = nullptr;
        // The interface index is reached through the device pointer. The rewrite has to test that
        // pointer for null and return 0 instead of following it.
        EXPECT_EQ(run_rewritten(tc_cls_act_verifier_ops, 40, BPF_W, skb, &first, nullptr), 0u);
        kfree_skb(skb);
        remove_up(dev);
    });
}

TEST_F(bpf_net_env, queue_stores_of_0xffff_and_above_do_nothing)
{
    skbuff *skb = ipv4_packet(nullptr);
    skb->queue_index = 2;
    // The rows build on each other: after a store that is ignored, the previous value must still
    // be there. Without the check, 0x10000 would be cut to 16 bits and stored as 0.
    struct row {
        bool reg;
        s32 value;
        u16 after;
    } rows[] = {{false, 5, 5}, {false, 0xffff, 5}, {true, 7, 7}, {true, 0x10000, 7}, {true, 0xffff, 7}};
    for (const row &r : rows) {
        // Both store forms are covered: from register R2 and as an immediate. In each, R1 holds
        // the context and 12 is the context offset of the queue number.
        bpf_insn src = r.reg ? insn(BPF_STX | BPF_MEM | BPF_W, 1, 2, 12, 0) : insn(BPF_ST | BPF_MEM | BPF_W, 1, 0, 12, r.value);
        bpf_insn buf[8];
        u32 target = 0;
        u32 n = tc_cls_act_verifier_ops.convert_ctx_access(BPF_WRITE, &src, buf, nullptr, &target);
        ASSERT_GT(n, 0u);
        std::vector<bpf_insn> prog;
        // R2 is loaded for the immediate form as well, where it is simply not used. R0 is set
        // after the store so that the program has a defined return value.
        prog.push_back(insn(BPF_ALU64 | BPF_MOV | BPF_K, 2, 0, 0, r.value));
        prog.insert(prog.end(), buf, buf + n);
        prog.push_back(insn(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 0));
        prog.push_back(EXIT);
        bpf_prog *fp = make_prog(prog);
        bpf_prog_run(fp, skb);
        bpf_prog_free(fp);
        EXPECT_EQ(skb->queue_index, r.after) << r.reg << " " << r.value;
    }
    kfree_skb(skb);
}

TEST_F(bpf_net_env, xdp_context_rewrites_read_the_buffer)
{
    in_net([&](net *n) {
        testdev::config cfg;
        net_device *dev = add_up(n, cfg, "xctx0");
        ASSERT_NE(dev, nullptr);
        auto *f = new xdp_frame_buf();
        f->rxq.dev = dev;
        f->rxq.queue_index = 2;
        // The interface index and the queue number both start with a load of the rxq pointer, so
        // these two rows share the first offset and differ only in the value reached behind it.
        struct row {
            int off;
            size_t kernel_off;
            u64 value;
        } rows[] = {
            {0, offsetof(xdp_buff, data), P(f->xdp.data)},
            {4, offsetof(xdp_buff, data_end), P(f->xdp.data_end)},
            {8, offsetof(xdp_buff, data_meta), P(f->xdp.data_meta)},
            {12, offsetof(xdp_buff, rxq), u64(dev->ifindex)},
            {16, offsetof(xdp_buff, rxq), 2},
        };
        for (const row &r : rows) {
            s16 first = -1;
            EXPECT_EQ(u32(run_rewritten(xdp_verifier_ops, r.off, BPF_W, &f->xdp, &first, nullptr)), u32(r.value)) << r.off;
            EXPECT_EQ(size_t(first), r.kernel_off) << r.off;
        }
        delete f;
        remove_up(dev);
    });
}

TEST_F(bpf_net_env, the_unclone_prologue_pulls_cloned_packets_and_legacy_loads_call_the_packet_helpers)
{
    bpf_prog *body = verdict_prog(XDP_PASS);
    bpf_insn buf[16];
    // The flag tells whether the program writes to packet data directly. Without such writes no
    // prologue is needed and the count is 0. XDP programs get none in either case.
    EXPECT_EQ(tc_cls_act_verifier_ops.gen_prologue(buf, false, body), 0);
    int n = tc_cls_act_verifier_ops.gen_prologue(buf, true, body);
    ASSERT_EQ(n, 11);
    // The last prologue instruction repeats the program's own first one, because the prologue
    // takes its place. The program put together below therefore continues from the second
    // instruction of the body; using the first again would run it twice.
    EXPECT_EQ(buf[10].code, body->insnsi[0].code);
    EXPECT_EQ(xdp_verifier_ops.gen_prologue(buf, true, body), 0);
    // Run it: the prologue then the rest of the program.
    std::vector<bpf_insn> prog(buf, buf + n);
    prog.insert(prog.end(), body->insnsi + 1, body->insnsi + body->len);
    bpf_prog *fp = make_prog(prog);
    skbuff *skb = ipv4_packet(nullptr);
    skbuff *clone = skb_clone(skb, GFP_KERNEL);
    EXPECT_TRUE(skb_cloned(skb));
    EXPECT_EQ(bpf_prog_run(fp, skb), u32(XDP_PASS));
    // The verdict shows that the body still ran, and the packet is private now, so the body's
    // writes would not reach the clone.
    EXPECT_FALSE(skb_cloned(skb));
    kfree_skb(clone);
    bpf_prog_free(fp);
    bpf_prog_free(body);

    // Absolute 2-byte load of the IPv4 total length (bytes 16-17 from the link header).
    bpf_insn ld = insn(BPF_LD | BPF_ABS | BPF_H, 0, 0, 0, 16);
    int m = sk_filter_verifier_ops.gen_ld_abs(&ld, buf);
    ASSERT_GT(m, 0);
    // The generated load expects the context in R6, while a program receives it in R1, so it is
    // copied first.
    std::vector<bpf_insn> p2 = {insn(BPF_ALU64 | BPF_MOV | BPF_X, 6, 1, 0, 0)};
    p2.insert(p2.end(), buf, buf + m);
    p2.push_back(EXIT);
    fp = make_prog(p2);
    // Bytes 16 and 17 hold the total length 20 + 32 = 52. The load returns it in host order, so it
    // equals the value put together from the two bytes.
    EXPECT_EQ(bpf_prog_run(fp, skb), u32(skb->data[16] << 8 | skb->data[17]));
    bpf_prog_free(fp);
    // Out of the packet: the program ends with 0.
    ld.imm = 4000;
    m = sk_filter_verifier_ops.gen_ld_abs(&ld, buf);
    p2 = {insn(BPF_ALU64 | BPF_MOV | BPF_X, 6, 1, 0, 0)};
    p2.insert(p2.end(), buf, buf + m);
    // This instruction sets a different result, 99, and must not be reached: offset 4000 lies
    // outside the 66-byte packet, and the failed load ends the program itself with 0.
    p2.push_back(insn(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 99));
    p2.push_back(EXIT);
    fp = make_prog(p2);
    EXPECT_EQ(bpf_prog_run(fp, skb), 0u);
    bpf_prog_free(fp);
    kfree_skb(skb);
}

} // namespace
