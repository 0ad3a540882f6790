// Classic filters: the standard check as an accept/refuse table (every code of the io_uring
// filter list, bad constants, jumps past the end, scratch words read before a store, a missing
// final return), program creation from user memory with its refusals, and random programs over
// random 40-byte records and over socket buffers of random linear and paged layouts, run
// converted on the interpreter against a classic interpreter written here from the classic
// instruction set's public description; the ancillary loads as a table of packet fields.
#include <random>

#include "net/skb_env.h"

#include <tests/shared/kernel_boot.h>
#include <tests/shared/user_memory.h>
#include <vorel/bpf.h>
#include <vorel/errno.h>
#include <vorel/filter.h>
#include <vorel/netdevice.h>
#include <vorel/nlattr.h>

#include <cstring>
#include <functional>
#include <vector>

namespace vorel {
int io_uring_check_cbpf_filter(classic_insn *filter, unsigned flen);
}

using namespace vorel;

namespace {

using prog = std::vector<classic_insn>;

classic_insn I(u16 code, u32 k = 0, u8 jt = 0, u8 jf = 0) { return {code, jt, jf, k}; }

struct bpf_classic : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

// What the classic machine loads from: its length, and a load of size bytes at an offset
// (false ends the program with 0).
struct classic_input {
    u32 len;
    std::function<bool(s32 off, int size, u32 *v)> load;
};

// A record: its 32-bit words in the machine's own order.
classic_input record_input(const u8 *rec, u32 len)
{
    return {len, [rec](s32 off, int, u32 *v) {
                std::memcpy(v, rec + off, 4);
                return true;
            }};
}

// A packet: big-endian values of its bytes; a load reaching outside them fails.
classic_input packet_input(const std::vector<u8> &b)
{
    return {u32(b.size()), [&b](s32 off, int size, u32 *v) {
                if (off < 0 || size_t(off) + size_t(size) > b.size())
                    return false;
                *v = 0;
                for (int i = 0; i < size; i++)
                    *v = *v << 8 | b[size_t(off) + size_t(i)];
                return true;
            }};
}

// The classic machine: A, X, M[16], loads (absolute, X-indexed, the 4 x low-nibble form),
// unsigned comparisons, division by zero ends with 0.
u32 classic_run(const prog &p, const classic_input &in)
{
    u32 A = 0, X = 0, M[16] = {};
    for (size_t pc = 0; pc < p.size(); pc++) {
        const classic_insn &f = p[pc];
        u32 src = (f.code & 0x08) ? X : f.k;
        int size = (f.code & 0x18) == 0 ? 4 : (f.code & 0x18) == 0x08 ? 2 : 1;
        switch (f.code) {
        case 0x00: A = f.k; continue;
        case 0x01: X = f.k; continue;
        case 0x02: M[f.k] = A; continue;
        case 0x03: M[f.k] = X; continue;
        case 0x60: A = M[f.k]; continue;
        case 0x61: X = M[f.k]; continue;
        case 0x80: A = in.len; continue;
        case 0x81: X = in.len; continue;
        case 0x20: case 0x28: case 0x30:
            if (!in.load(s32(f.k), size, &A))
                return 0;
            continue;
        case 0x40: case 0x48: case 0x50:
            if (!in.load(s32(X + f.k), size, &A))
                return 0;
            continue;
        case 0xb1: {
            u32 v;
            if (!in.load(s32(f.k), 1, &v))
                return 0;
            X = (v & 0xf) << 2;
            continue;
        }
        case 0x07: X = A; continue;
        case 0x87: A = X; continue;
        case 0x06: return f.k;
        case 0x16: return A;
        case 0x05: pc += f.k; continue;
        default: break;
        }
        if ((f.code & 7) == 4) {
            switch (f.code & 0xf0) {
            case 0x00: A += src; break;
            case 0x10: A -= src; break;
            case 0x20: A *= src; break;
            case 0x30: if (!src) return 0; A /= src; break;
            case 0x40: A |= src; break;
            case 0x50: A &= src; break;
            case 0x60: A = src >= 32 ? 0 : A << src; break;
            case 0x70: A = src >= 32 ? 0 : A >> src; break;
            case 0x80: A = u32(-s32(A)); break;
            case 0xa0: A ^= src; break;
            }
            continue;
        }
        bool cond = false;
        switch (f.code & 0xf0) {
        case 0x10: cond = A == src; break;
        case 0x20: cond = A > src; break;
        case 0x30: cond = A >= src; break;
        case 0x40: cond = (A & src) != 0; break;
        }
        pc += cond ? f.jt : f.jf;
    }
    return 0xdeadbeef;
}

// Creates the program from user memory with the io_uring check; its error or 0.
int create(const prog &p, bpf_prog **out, bool io_check = true)
{
    void *ua = test_user::place(p.data(), p.size() * sizeof(classic_insn));
    classic_program fp = {u16(p.size()), static_cast<classic_insn *>(ua)};
    return bpf_prog_create_from_user(out, &fp, io_check ? io_uring_check_cbpf_filter : nullptr, false);
}

} // namespace

TEST_F(bpf_classic, the_standard_check_accepts_and_refuses)
{
    struct row {
        const char *what;
        prog p;
        int want;
    };
    const row rows[] = {
        {"return k", {I(0x06, 1)}, 0},
        {"return A", {I(0x16)}, 0},
        {"no final return", {I(0x00, 1)}, -EINVAL},
        {"ends in a jump", {I(0x06), I(0x05, 0)}, -EINVAL},
        {"unknown code 0x0d", {I(0x0d), I(0x16)}, -EINVAL},
        {"code above 0xb1", {I(0xb4), I(0x16)}, -EINVAL},
        {"division by constant 0", {I(0x34, 0), I(0x16)}, -EINVAL},
        {"modulo by constant 0", {I(0x94, 0), I(0x16)}, -EINVAL},
        {"shift by 32", {I(0x64, 32), I(0x16)}, -EINVAL},
        {"shift by 31", {I(0x74, 31), I(0x16)}, 0},
        {"scratch index 16", {I(0x02, 16), I(0x16)}, -EINVAL},
        {"scratch load before a store", {I(0x60, 3), I(0x16)}, -EINVAL},
        {"scratch store then load", {I(0x02, 3), I(0x60, 3), I(0x16)}, 0},
        {"stored on one path only", {I(0x15, 0, 0, 1), I(0x02, 2), I(0x60, 2), I(0x16)}, -EINVAL},
        {"stored on both paths", {I(0x15, 0, 1, 0), I(0x02, 2), I(0x02, 2), I(0x60, 2), I(0x16)}, 0},
        {"jump always past the end", {I(0x05, 1), I(0x16)}, -EINVAL},
        {"jump always to the last", {I(0x05, 0), I(0x16)}, 0},
        {"jump always 0xffffffff", {I(0x05, 0xffffffff), I(0x16)}, -EINVAL},
        {"true branch past the end", {I(0x15, 0, 1, 0), I(0x16)}, -EINVAL},
        {"false branch past the end", {I(0x15, 0, 0, 255), I(0x16)}, -EINVAL},
        {"ancillary load 0", {I(0x20, u32(-4096)), I(0x16)}, 0},
        {"ancillary load 60", {I(0x20, u32(-4096 + 60)), I(0x16)}, 0},
        {"ancillary load 64", {I(0x20, u32(-4096 + 64)), I(0x16)}, -EINVAL},
        {"ancillary load 2", {I(0x30, u32(-4096 + 2)), I(0x16)}, -EINVAL},
        {"network-relative load", {I(0x28, u32(-0x100000)), I(0x16)}, 0},
    };
    for (const row &r : rows)
        EXPECT_EQ(bpf_check_classic(r.p.data(), unsigned(r.p.size())), r.want) << r.what;
}

TEST_F(bpf_classic, the_io_uring_check_takes_its_list_and_rewrites_loads)
{
    const u16 accepted[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x0c, 0x14, 0x15, 0x16, 0x1c,
                            0x1d, 0x24, 0x25, 0x2c, 0x2d, 0x34, 0x35, 0x3c, 0x3d, 0x44, 0x45, 0x4c, 0x4d,
                            0x54, 0x5c, 0x60, 0x61, 0x64, 0x6c, 0x74, 0x7c, 0x84, 0x87, 0xa4, 0xac};
    for (int code = 0; code < 0x100; code++) {
        classic_insn f = I(u16(code), 4);
        bool listed = std::find(std::begin(accepted), std::end(accepted), code) != std::end(accepted);
        bool special = code == 0x20 || code == 0x80 || code == 0x81;
        int want = listed || special ? 0 : -EINVAL;
        EXPECT_EQ(io_uring_check_cbpf_filter(&f, 1), want) << "code " << code;
    }
    classic_insn ld[3] = {I(0x20, 36), I(0x80, 7), I(0x81, 7)};
    ASSERT_EQ(io_uring_check_cbpf_filter(ld, 3), 0);
    EXPECT_EQ(ld[0].code, 0x21);
    EXPECT_EQ(ld[1].code, 0x00);
    EXPECT_EQ(ld[1].k, 40u);
    EXPECT_EQ(ld[2].code, 0x01);
    EXPECT_EQ(ld[2].k, 40u);
    for (u32 k : {40u, 38u, 0xfffffffcu}) {
        classic_insn f = I(0x20, k);
        EXPECT_EQ(io_uring_check_cbpf_filter(&f, 1), -EINVAL) << k;
    }
}

TEST_F(bpf_classic, creation_refuses_bad_arrays_before_anything_is_made)
{
    bpf_prog *p = nullptr;
    classic_program none = {1, nullptr};
    EXPECT_EQ(bpf_prog_create_from_user(&p, &none, nullptr, false), -EINVAL);
    prog one = {I(0x06, 1)};
    void *ua = test_user::place(one.data(), sizeof(classic_insn));
    classic_program zero = {0, static_cast<classic_insn *>(ua)};
    EXPECT_EQ(bpf_prog_create_from_user(&p, &zero, nullptr, false), -EINVAL);
    classic_program unmapped = {1, static_cast<classic_insn *>(test_user::unmapped())};
    EXPECT_EQ(bpf_prog_create_from_user(&p, &unmapped, nullptr, false), -EFAULT);
    // Two instructions where only one is mapped.
    void *edge = test_user::place(one.data(), sizeof(classic_insn), true);
    classic_program past = {2, static_cast<classic_insn *>(edge)};
    EXPECT_EQ(bpf_prog_create_from_user(&p, &past, nullptr, false), -EFAULT);
    EXPECT_EQ(create({I(0x94, 3), I(0x16)}, &p), -EINVAL);
    EXPECT_EQ(create({I(0x20, 40), I(0x16)}, &p), -EINVAL);
    EXPECT_EQ(p, nullptr);
    ASSERT_EQ(create({I(0x20, 36), I(0x16)}, &p), 0);
    u8 rec[40] = {};
    u32 word = 0x12345678;
    std::memcpy(rec + 36, &word, 4);
    EXPECT_EQ(bpf_prog_run(p, rec), 0x12345678u);
    bpf_prog_destroy(p);
}

TEST_F(bpf_classic, converted_random_programs_agree_with_a_classic_interpreter)
{
    std::mt19937 rng(20261230);
    const u16 alu_k[] = {0x04, 0x14, 0x24, 0x34, 0x44, 0x54, 0x64, 0x74, 0xa4};
    const u16 alu_x[] = {0x0c, 0x1c, 0x2c, 0x3c, 0x4c, 0x5c, 0x6c, 0x7c, 0xac};
    const u16 jumps[] = {0x15, 0x1d, 0x25, 0x2d, 0x35, 0x3d, 0x45, 0x4d};
    for (int n = 0; n < 40; n++) {
        prog p;
        int len = 8 + int(rng() % 40);
        // Every scratch word is stored first, so any later load is valid on every path.
        for (u32 m = 0; m < 16; m++) {
            p.push_back(I(0x00, rng()));
            p.push_back(I(0x02, m));
        }
        for (int i = 0; i < len; i++) {
            int left = len - i; // instructions after this one before the final return
            switch (rng() % 9) {
            case 0: p.push_back(I(0x20, 4 * (rng() % 10))); break;
            case 1: {
                u16 code = alu_k[rng() % 9];
                u32 k = (rng() % 2) ? rng() % 32 + 1 : rng();
                if (code == 0x64 || code == 0x74)
                    k &= 31;
                if (code == 0x34 && !k)
                    k = 7;
                p.push_back(I(code, k));
                break;
            }
            case 2: p.push_back(I(alu_x[rng() % 9])); break;
            case 3: p.push_back(I(u16((rng() % 2) ? 0x07 : 0x87))); break;
            case 4: p.push_back(I(u16((rng() % 2) ? 0x60 : 0x61), rng() % 16)); break;
            case 5: p.push_back(I(u16((rng() % 2) ? 0x02 : 0x03), rng() % 16)); break;
            case 6: p.push_back(I(0x05, rng() % u32(left))); break;
            case 7: p.push_back(I(0x84)); break;
            default: {
                u32 k = (rng() % 3) ? rng() % 64 : rng(); // some with the top bit set
                p.push_back(I(jumps[rng() % 8], k, u8(rng() % u32(left)), u8(rng() % u32(left))));
                break;
            }
            }
        }
        p.push_back(I(u16((rng() % 2) ? 0x16 : 0x06), rng()));
        // Shifts by X may be 32 or more: the classic machine's result is then 0, which the
        // internal form does not promise; keep X below 32 before each shift by X.
        for (size_t i = 0; i < p.size(); i++)
            if (p[i].code == 0x6c || p[i].code == 0x7c)
                p[i].code = p[i].code == 0x6c ? 0x64 : 0x74, p[i].k &= 31;

        bpf_prog *bp = nullptr;
        int err = create(p, &bp);
        ASSERT_EQ(err, 0) << "program " << n;
        for (int r = 0; r < 8; r++) {
            u8 rec[40];
            for (u8 &b : rec)
                b = u8(rng());
            EXPECT_EQ(bpf_prog_run(bp, rec), classic_run(p, record_input(rec, 40))) << "program " << n << " record " << r;
        }
        bpf_prog_destroy(bp);
    }
}

namespace {

// Creates a program from user memory with the standard check only.
bpf_prog *packet_prog(const prog &p)
{
    bpf_prog *bp = nullptr;
    EXPECT_EQ(create(p, &bp, false), 0);
    return bp;
}

u32 run_on(const prog &p, skbuff *skb)
{
    bpf_prog *bp = packet_prog(p);
    if (!bp)
        return 0xdeadbeef;
    u32 r = bpf_prog_run(bp, skb);
    bpf_prog_destroy(bp);
    return r;
}

} // namespace

// Random programs of absolute, X-indexed and nibble loads (in the linear part, across the
// fragments, past the end) over packets of random linear and paged layouts.
TEST_F(bpf_classic, converted_packet_loads_agree_with_a_classic_interpreter_on_any_layout)
{
    skb_test::ensure_skb_caches();
    std::mt19937 rng(20261231);
    const u16 loads[] = {0x20, 0x28, 0x30, 0x40, 0x48, 0x50, 0xb1};
    const u16 alu[] = {0x04, 0x14, 0x44, 0x54, 0xa4, 0x0c, 0x1c, 0x4c, 0x5c, 0xac};
    const u16 jumps[] = {0x15, 0x25, 0x35, 0x45, 0x1d, 0x2d, 0x3d, 0x4d};
    for (int n = 0; n < 40; n++) {
        prog p;
        int len = 6 + int(rng() % 30);
        for (int i = 0; i < len; i++) {
            int left = len - i;
            switch (rng() % 6) {
            case 0:
            case 1:
            case 2: {
                u16 code = loads[rng() % 7];
                u32 k = rng() % 90;
                if (rng() % 16 == 0)
                    k = 32768 + rng() % 100; // beyond any packet here: the program ends with 0
                p.push_back(I(code, k));
                break;
            }
            case 3: p.push_back(I(0x01, rng() % 70)); break;
            case 4: p.push_back(I(alu[rng() % 10], rng())); break;
            default: p.push_back(I(jumps[rng() % 8], rng() % 256, u8(rng() % u32(left)), u8(rng() % u32(left)))); break;
            }
        }
        p.push_back(I(0x16));
        bpf_prog *bp = packet_prog(p);
        ASSERT_NE(bp, nullptr) << "program " << n;
        for (int r = 0; r < 6; r++) {
            skb_test::layout l = {16, 1 + unsigned(rng() % 60), {}, {}};
            for (unsigned f = rng() % 3; f; f--)
                l.frags.push_back({unsigned(rng() % 4000), 1 + unsigned(rng() % 40)});
            skb_test::bytes data = skb_test::pattern(skb_test::layout_len(l), unsigned(rng()));
            skbuff *skb = skb_test::build_packet(l, data);
            EXPECT_EQ(bpf_prog_run(bp, skb), classic_run(p, packet_input(data))) << "program " << n << " packet " << r;
            kfree_skb(skb);
        }
        bpf_prog_destroy(bp);
    }
}

TEST_F(bpf_classic, negative_offsets_load_from_the_network_and_link_headers)
{
    skb_test::ensure_skb_caches();
    skb_test::bytes frame = skb_test::pattern(60, 4);
    skbuff *skb = alloc_skb(128, GFP_KERNEL);
    skb_reserve(skb, 32);
    std::memcpy(skb_put(skb, 60), frame.data(), 60);
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, 14);
    skb_pull(skb, 14); // the link header consumed, as on receive
    auto be = [&](size_t at, int n) {
        u32 v = 0;
        for (int i = 0; i < n; i++)
            v = v << 8 | frame[at + size_t(i)];
        return v;
    };
    EXPECT_EQ(run_on({I(0x28, u32(-0x100000 + 2)), I(0x16)}, skb), be(14 + 2, 2));
    EXPECT_EQ(run_on({I(0x20, u32(-0x200000 + 6)), I(0x16)}, skb), be(6, 4));
    EXPECT_EQ(run_on({I(0x30, u32(-0x200000)), I(0x16)}, skb), be(0, 1));
    EXPECT_EQ(run_on({I(0x01, u32(-0x100000)), I(0x50, 9), I(0x16)}, skb), be(14 + 9, 1)) << "X-indexed";
    EXPECT_EQ(run_on({I(0x20, u32(-0x200001)), I(0x16)}, skb), 0u) << "below both ranges";
    skb->mac_header = SKB_HEADER_UNSET;
    EXPECT_EQ(run_on({I(0x00, 5), I(0x20, u32(-0x200000)), I(0x16)}, skb), 0u) << "no link header";
    kfree_skb(skb);
}

// Each ancillary load on a packet with its fields set; A and X preset where the load uses them.
TEST_F(bpf_classic, ancillary_loads_read_the_packet_fields)
{
    skb_test::ensure_skb_caches();
    // IPv4 (20 bytes) + TCP with a data offset of 8 (32 bytes), then payload.
    skb_test::bytes f(80, 0);
    f[0] = 0x45, f[2] = 0, f[3] = 80, f[8] = 64, f[9] = 6;
    f[12] = 1, f[13] = 2, f[14] = 3, f[15] = 4, f[16] = 4, f[17] = 3, f[18] = 2, f[19] = 1;
    f[20 + 12] = 8 << 4;
    skbuff *skb = alloc_skb(128, GFP_KERNEL);
    skb_reserve(skb, 32);
    std::memcpy(skb_put(skb, 80), f.data(), 80);
    skb_reset_network_header(skb);
    skb->protocol = cpu_to_be16(0x0800);
    skb->pkttype = 3;
    skb->mark = 0xabcd1234;
    skb->queue_index = 5;
    skb->hash = 0x9e3779b9;
    skb->vlan_proto = cpu_to_be16(0x88a8);
    skb->vlan_tci = 0x0123;
    net_device dev = {};
    dev.ifindex = 7;
    dev.type = 772;
    skb->dev = &dev;
    struct anc_case {
        const char *what;
        int off;
        u32 a, x;
        u32 want;
    };
    const anc_case cases[] = {
        {"protocol", 0, 0, 0, 0x0800},       {"packet type", 4, 0, 0, 3},
        {"interface index", 8, 0, 0, 7},      {"mark", 20, 0, 0, 0xabcd1234},
        {"queue", 24, 0, 0, 5},               {"hardware type", 28, 0, 0, 772},
        {"hash", 32, 0, 0, 0x9e3779b9},       {"processor", 36, 0, 0, 0},
        {"A xor X", 40, 0x0f0f, 0x00ff, 0x0ff0}, {"VLAN tag", 44, 0, 0, 0x0123},
        {"VLAN present", 48, 0, 0, 1},        {"payload offset", 52, 0, 0, 20 + 32},
        {"VLAN protocol", 60, 0, 0, 0x88a8},
    };
    for (const anc_case &c : cases)
        EXPECT_EQ(run_on({I(0x01, c.x), I(0x00, c.a), I(0x20, u32(-4096 + c.off)), I(0x16)}, skb), c.want) << c.what;
    skb->vlan_all = 0;
    EXPECT_EQ(run_on({I(0x20, u32(-4096 + 48)), I(0x16)}, skb), 0u) << "no VLAN tag";
    // Without a device the program ends with A as it was.
    skb->dev = nullptr;
    EXPECT_EQ(run_on({I(0x00, 77), I(0x20, u32(-4096 + 8)), I(0x06, 1)}, skb), 77u);
    EXPECT_EQ(run_on({I(0x00, 78), I(0x28, u32(-4096 + 28)), I(0x06, 1)}, skb), 78u);
    // The random number: the program runs and returns.
    run_on({I(0x20, u32(-4096 + 56)), I(0x16)}, skb);
    kfree_skb(skb);

    // Attribute searches over a linear packet: [8: type 1][20: type 5, nested [8: type 1][8: type 3]].
    skb_test::bytes attrs(28, 0);
    auto put_attr = [&](size_t at, u16 len, u16 type) {
        nlattr a = {len, type};
        std::memcpy(&attrs[at], &a, sizeof(a));
    };
    put_attr(0, 8, 1);
    put_attr(8, 20, 5);
    put_attr(12, 8, 1);
    put_attr(20, 8, 3);
    skb = alloc_skb(64, GFP_KERNEL);
    std::memcpy(skb_put(skb, 28), attrs.data(), 28);
    EXPECT_EQ(run_on({I(0x01, 5), I(0x00, 0), I(0x20, u32(-4096 + 12)), I(0x16)}, skb), 8u);
    EXPECT_EQ(run_on({I(0x01, 9), I(0x00, 0), I(0x20, u32(-4096 + 12)), I(0x16)}, skb), 0u) << "no such type";
    EXPECT_EQ(run_on({I(0x01, 3), I(0x00, 8), I(0x20, u32(-4096 + 16)), I(0x16)}, skb), 20u);
    EXPECT_EQ(run_on({I(0x01, 3), I(0x00, 25), I(0x20, u32(-4096 + 16)), I(0x16)}, skb), 0u) << "past len - 4";
    nlattr too_long = {40, 5};
    std::memcpy(skb->data + 8, &too_long, sizeof(too_long));
    EXPECT_EQ(run_on({I(0x01, 3), I(0x00, 8), I(0x20, u32(-4096 + 16)), I(0x16)}, skb), 0u) << "nest past the end";
    kfree_skb(skb);
}
