// Classic filters: the standard check of a classic program (instruction codes, constants, jump
// targets, scratch words read only after a store on every path, a return at the end), its
// conversion to the internal instruction set (R0 holds A, R7 X, R6 the context, scratch word
// M[k] at R10 - (4k + 4)), and the programs made from a user array for another subsystem.
// Converted programs that load packet bytes run on a socket buffer: R8 caches its data pointer
// and R9 its linear length; loads outside the linear part go through the load helpers.
#include <vorel/bpf.h>
#include <vorel/byteorder.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/filter.h>
#include <vorel/skbuff.h>
#include <vorel/slab.h>
#include <vorel/sock.h>
#include <vorel/sock_reuseport.h>
#include <vorel/net_namespace.h>
#include <vorel/rcupdate_inline.h>
#include <vorel/netdevice.h>
#include <vorel/nlattr.h>
#include <vorel/flow_dissector.h>
#include <vorel/irqflags.h>
#include <vorel/sched.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>

namespace vorel {

namespace {

// Classic codes the check accepts (indexed by code; codes above 0xb1 are refused).
constexpr u16 CLASSIC_LAST_CODE = 0xb1;

// This list decides what can reach the conversion by way of bpf_prepare_filter. Code 0x21, which
// convert_one does accept, is absent, so a program cannot arrive with it; only a caller's extra
// check, which runs after this one, can write it.
bool classic_code_known(u16 code)
{
    switch (code) {
    case 0x00: case 0x20: case 0x28: case 0x30: case 0x40: case 0x48: case 0x50: case 0x60: case 0x80:
    case 0x01: case 0x61: case 0x81: case 0xb1:
    case 0x02: case 0x03:
    case 0x04: case 0x0c: case 0x14: case 0x1c: case 0x24: case 0x2c: case 0x34: case 0x3c:
    case 0x44: case 0x4c: case 0x54: case 0x5c: case 0x64: case 0x6c: case 0x74: case 0x7c:
    case 0x84: case 0x94: case 0x9c: case 0xa4: case 0xac:
    case 0x05: case 0x15: case 0x1d: case 0x25: case 0x2d: case 0x35: case 0x3d: case 0x45: case 0x4d:
    case 0x06: case 0x16: case 0x07: case 0x87:
        return code <= CLASSIC_LAST_CODE;
    default:
        return false;
    }
}

// The unconditional jump is excluded because its distance is in k, while the conditional ones use
// the two short fields jt and jf.
bool classic_is_cond_jump(u16 code) { return (code & 0x07) == BPF_JMP && (code & 0xf0) != BPF_JA; }

// Scratch words may be read only when every path to the read stored them.
int check_load_and_stores(const classic_insn *filter, unsigned len)
{
    // masks[pc] gathers, over the jumps that land on pc, the set of scratch words stored before
    // each jump. The shifts by f.k and the indexes pc + 1 + offset are unchecked here, so the
    // range tests of bpf_check_classic must have passed first.
    auto *masks = static_cast<u16 *>(kmalloc_array(len, sizeof(u16), GFP_KERNEL));
    if (!masks)
        return -ENOMEM;
    // All ones is the neutral value for the AND below: an instruction no jump lands on keeps the
    // set that falls through to it.
    memset(masks, 0xff, len * sizeof(u16));
    u16 memvalid = 0;
    int ret = 0;
    for (unsigned pc = 0; pc < len; pc++) {
        // Jumps only go forward, so each jump to pc has already left its mask and one pass is
        // enough. Example: a conditional jump at 1 with jt 0 and jf 1 and nothing stored yet
        // clears masks[2] and masks[3]; a store of word 0 at 2 gives set 1, but at 3 it becomes 1
        // & 0 = 0, and a read of word 0 there is refused.
        memvalid &= masks[pc];
        const classic_insn &f = filter[pc];
        switch (f.code) {
        case 0x02:
        case 0x03:
            memvalid |= u16(1u << f.k);
            break;
        case 0x60:
        case 0x61:
            if (!(memvalid & (1u << f.k))) {
                ret = -EINVAL;
                goto out;
            }
            break;
        case 0x05:
            masks[pc + 1 + f.k] &= memvalid;
            // Nothing falls through an unconditional jump, so the set restarts at all ones and the
            // next instruction is judged by its incoming jumps alone. The conditional case can do
            // the same because it has already put the fall-through path into a mask.
            memvalid = 0xffff;
            break;
        default:
            if (classic_is_cond_jump(f.code)) {
                masks[pc + 1 + f.jt] &= memvalid;
                masks[pc + 1 + f.jf] &= memvalid;
                memvalid = 0xffff;
            }
            break;
        }
    }
out:
    kfree(masks);
    return ret;
}

// Non-negative offsets are packet positions and those below -4096 are header-relative ones
// resolved at run time. Between them just sixteen multiples of 4 name something: -4096 + 60
// passes, while -4096 + 61 and -4096 + 64 are refused, as emit_ancillary would have no case for
// them.
bool classic_ancillary_ok(u32 k)
{
    s32 off = s32(k);
    if (off >= 0 || off < -4096)
        return true;
    return (off + 4096) % 4 == 0 && (off + 4096) / 4 < 16;
}

} // namespace

// Needs len of at least 1, since the last instruction is read unconditionally; bpf_build_filter
// ensures that. The order matters: constants and jump targets are bounded in the loop before
// check_load_and_stores uses them as shifts and indexes.
int bpf_check_classic(const classic_insn *filter, unsigned len)
{
    for (unsigned pc = 0; pc < len; pc++) {
        const classic_insn &f = filter[pc];
        if (!classic_code_known(f.code))
            return -EINVAL;
        switch (f.code) {
        // Only a constant divisor can be refused here; a divisor in X is tested by instructions
        // that convert_one adds.
        case 0x34:
        case 0x94:
            if (f.k == 0)
                return -EINVAL;
            break;
        // A 32-bit shift by 32 or more has no defined result, so it is refused while the count is
        // still a known constant.
        case 0x64:
        case 0x74:
            if (f.k >= 32)
                return -EINVAL;
            break;
        // The bound keeps the scratch word inside both the 16-bit masks of the path check and the
        // stack room computed by convert_one.
        case 0x60:
        case 0x61:
        case 0x02:
        case 0x03:
            if (f.k >= BPF_MEMWORDS)
                return -EINVAL;
            break;
        case 0x05:
            // k is compared with what remains instead of adding it to pc, because a huge k could
            // wrap the sum. With len 5 at pc 2 the limit is 2, so k may be 0 or 1 and the target 3
            // or 4.
            if (f.k >= u32(len - pc - 1))
                return -EINVAL;
            break;
        case 0x20:
        case 0x28:
        case 0x30:
            if (!classic_ancillary_ok(f.k))
                return -EINVAL;
            break;
        default:
            if (classic_is_cond_jump(f.code) && (pc + f.jt + 1 >= len || pc + f.jf + 1 >= len))
                return -EINVAL;
            break;
        }
    }
    // Since each jump goes forward and stays inside the program, a return in the last place means
    // that no path can run off the end or loop.
    u16 last = filter[len - 1].code;
    if (last != 0x06 && last != 0x16)
        return -EINVAL;
    return check_load_and_stores(filter, len);
}

// ---- Conversion ----

namespace {

// R6 to R9 survive a helper call, so the context, X and the cached packet pointer and length live
// there. R1 to R5 are lost at a call; R2 serves as the scratch register between them. R0 receives
// a helper's result, which puts it straight into A.
constexpr u8 R0 = BPF_REG_0, R1 = BPF_REG_1, R2 = BPF_REG_2, R3 = BPF_REG_3, R4 = BPF_REG_4, R6 = BPF_REG_6,
             R7 = BPF_REG_7, R8 = BPF_REG_8, R9 = BPF_REG_9, R10 = BPF_REG_10;

constexpr bpf_insn insn(u8 code, u8 dst, u8 src, s16 off, s32 imm) { return BPF_RAW_INSN(code, dst, src, off, imm); }
constexpr bpf_insn exit_insn() { return insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0); }

// Where a jump of the sequence being built lands: the internal start of each classic
// instruction (unknown, 0, while only counting).
struct conv_state {
    const u32 *addrs; // nullptr while counting
    int len;          // classic instructions
    // Bytes needed below R10, set by the highest scratch word stored; a load needs no update
    // because the check demands an earlier store.
    u32 stack_depth;
    bool seen_ld;     // a packet-load sequence was built
};

// Room for the longest sequence one classic instruction becomes.
constexpr int CONV_SEQ_MAX = 32;

constexpr s32 SKF_AD_OFF = -4096;
constexpr int SKF_AD_PROTOCOL = 0, SKF_AD_PKTTYPE = 4, SKF_AD_IFINDEX = 8, SKF_AD_NLATTR = 12,
              SKF_AD_NLATTR_NEST = 16, SKF_AD_MARK = 20, SKF_AD_QUEUE = 24, SKF_AD_HATYPE = 28, SKF_AD_RXHASH = 32,
              SKF_AD_CPU = 36, SKF_AD_ALU_XOR_X = 40, SKF_AD_VLAN_TAG = 44, SKF_AD_VLAN_TAG_PRESENT = 48,
              SKF_AD_PAY_OFFSET = 52, SKF_AD_RANDOM = 56, SKF_AD_VLAN_TPID = 60, SKF_AD_MAX = 64;

// The range is half open, -4096 up to but not including -4032. Offsets in it must not reach
// emit_packet_load, which would treat them as header-relative positions.
bool classic_is_ancillary(s32 k) { return k >= SKF_AD_OFF && k < SKF_AD_OFF + SKF_AD_MAX; }

constexpr s16 skb_off(size_t off) { return s16(off); }

// Converts the low bits of a loaded big-endian field to the processor's order: nothing to do
// on the console (the to-big-endian form only truncates); a swap where the processor's order
// is the other one.
bpf_insn be_to_cpu(u8 reg, int bits)
{
    // Both branches give exactly one instruction; the skip distance in emit_packet_load counts on
    // that.
    if (cpu_big_endian)
        return insn(BPF_ALU | BPF_END | BPF_TO_BE, reg, 0, 0, bits);
    return insn(BPF_ALU64 | BPF_END | BPF_TO_LE, reg, 0, 0, bits);
}

// The immediate of a call: the helper's distance from the interpreter's call base.
s32 helper_imm(bpf_helper_t fn)
{
    // The interpreter adds this immediate to the same base to recover the function's address, so
    // both sides must use the same base symbol.
    return s32(reinterpret_cast<uintptr_t>(fn) - reinterpret_cast<uintptr_t>(&__bpf_call_base));
}

// Where the packet-type bits sit in their byte of the record (found from the layout).
void pkttype_bits(u8 *mask, u8 *shift)
{
    // Setting the three-bit field to 7 in a zeroed record leaves exactly its own bits set in the
    // byte. If that byte were 0xe0, the mask would be 0xe0 and the shift 5. This requires the
    // field to lie in the byte at SKB_HEADERS_START, the one emit_ancillary loads.
    skbuff probe;
    memset(&probe, 0, sizeof(probe));
    probe.pkttype = 7;
    u8 m = reinterpret_cast<const u8 *>(&probe)[SKB_HEADERS_START];
    *mask = m;
    *shift = u8(__builtin_ctz(m));
}

int packet_load_size(u16 code)
{
    // The size sits in bits 3 and 4 of the code: 0x28 & 0x18 is 0x08, a half word of 2 bytes, and
    // 0x30 & 0x18 is 0x10, a single byte.
    switch (code & 0x18) {
    case BPF_W:
        return 4;
    case BPF_H:
        return 2;
    default:
        return 1;
    }
}

bpf_helper_t packet_load_helper(int size)
{
    return size == 4 ? bpf_skb_load_helper_32 : size == 2 ? bpf_skb_load_helper_16 : bpf_skb_load_helper_8;
}

// A load of size bytes at k (absolute) or X + k (indirect) into R0; a failed load ends the
// program with 0.
int emit_packet_load(bpf_insn *out, int size, bool indirect, s32 k)
{
    // The sequence has a direct load for data in the linear part, then a helper call for the rest.
    // The skip counts below are hand-counted, so adding or removing an instruction means adjusting
    // them. It needs R8 and R9 set by the prologue, which is why callers set seen_ld.
    int n = 0;
    u8 ldsize = size == 4 ? BPF_W : size == 2 ? BPF_H : BPF_B;
    // The direct path is built only for a fixed non-negative offset. An indirect offset is known
    // only at run time and a negative one needs a header base, so both go to the helper at once.
    if (!indirect && k >= 0) {
        out[n++] = insn(BPF_ALU64 | BPF_MOV | BPF_X, R2, R9, 0, 0);
        if (k)
            out[n++] = insn(BPF_ALU64 | BPF_SUB | BPF_K, R2, 0, 0, k);
        // The distance over the direct load: the load and the final jump, one more for a byte
        // swap, two more when k does not fit the signed 16-bit offset field. For a half word at 12
        // it is 3; for a word at 40000 it is 5.
        s16 m = s16(2 + (size > 1 ? 1 : 0) + (k > 32767 ? 2 : 0));
        // R2 holds the linear length minus k, and the comparison is signed, so an offset past the
        // end gives a negative number and takes the helper path. With 20 linear bytes, a word at
        // 16 leaves 4 and is read directly; at 18 it leaves 2 and is not.
        out[n++] = insn(BPF_JMP | BPF_JSLT | BPF_K, R2, 0, m, size);
        if (k <= 32767) {
            out[n++] = insn(BPF_LDX | BPF_MEM | ldsize, R0, R8, s16(k), 0);
        } else {
            out[n++] = insn(BPF_ALU64 | BPF_MOV | BPF_X, R2, R8, 0, 0);
            out[n++] = insn(BPF_ALU64 | BPF_ADD | BPF_K, R2, 0, 0, k);
            out[n++] = insn(BPF_LDX | BPF_MEM | ldsize, R0, R2, 0, 0);
        }
        if (size > 1)
            out[n++] = be_to_cpu(R0, 8 * size);
        // Jumps over the whole helper path, which for an absolute load is eight instructions: four
        // argument moves, the call, the test, the clearing of R0 and the exit.
        out[n++] = insn(BPF_JMP | BPF_JA, 0, 0, 8, 0);
    }
    out[n++] = insn(BPF_ALU64 | BPF_MOV | BPF_X, R1, R6, 0, 0);
    out[n++] = insn(BPF_ALU64 | BPF_MOV | BPF_X, R2, R8, 0, 0);
    out[n++] = insn(BPF_ALU64 | BPF_MOV | BPF_X, R3, R9, 0, 0);
    if (!indirect) {
        out[n++] = insn(BPF_ALU64 | BPF_MOV | BPF_K, R4, 0, 0, k);
    } else {
        out[n++] = insn(BPF_ALU64 | BPF_MOV | BPF_X, R4, R7, 0, 0);
        if (k)
            out[n++] = insn(BPF_ALU64 | BPF_ADD | BPF_K, R4, 0, 0, k);
    }
    out[n++] = insn(BPF_JMP | BPF_CALL, 0, 0, 0, helper_imm(packet_load_helper(size)));
    // The helper returns a 64-bit value, negative only on failure. A loaded word of 0xffffffff is
    // still positive in 64 bits, so it is not taken for an error.
    out[n++] = insn(BPF_JMP | BPF_JSGE | BPF_K, R0, 0, 2, 0);
    out[n++] = insn(BPF_ALU | BPF_XOR | BPF_X, R0, R0, 0, 0);
    out[n++] = exit_insn();
    return n;
}

// A helper called with the context, A and X.
int emit_ancillary_call(bpf_insn *out, bpf_helper_t fn)
{
    // The result arrives in R0 and so replaces A, while X in R7 is untouched. Helpers that need
    // neither A nor X get them all the same, to keep one sequence for each.
    out[0] = insn(BPF_ALU64 | BPF_MOV | BPF_X, R1, R6, 0, 0);
    out[1] = insn(BPF_ALU64 | BPF_MOV | BPF_X, R2, R0, 0, 0);
    out[2] = insn(BPF_ALU64 | BPF_MOV | BPF_X, R3, R7, 0, 0);
    out[3] = insn(BPF_JMP | BPF_CALL, 0, 0, 0, helper_imm(fn));
    return 4;
}

// A field of the packet's device (none: the program ends with A).
int emit_device_load(bpf_insn *out, u8 size, size_t field)
{
    // R2 is used for the device pointer so that A is still in R0 if the program has to end at the
    // null test.
    out[0] = insn(BPF_LDX | BPF_MEM | BPF_W, R2, R6, skb_off(offsetof(skbuff, dev)), 0);
    out[1] = insn(BPF_JMP | BPF_JNE | BPF_K, R2, 0, 1, 0);
    out[2] = exit_insn();
    out[3] = insn(BPF_LDX | BPF_MEM | size, R0, R2, s16(field), 0);
    return 4;
}

// Reached only for offsets that classic_is_ancillary accepts. These sequences use just the context
// in R6, so a program with no other loads needs no packet prologue.
int emit_ancillary(bpf_insn *out, s32 k)
{
    int n = 0;
    switch (k - SKF_AD_OFF) {
    case SKF_AD_PROTOCOL:
        out[n++] = insn(BPF_LDX | BPF_MEM | BPF_H, R0, R6, skb_off(offsetof(skbuff, protocol)), 0);
        out[n++] = be_to_cpu(R0, 16);
        return n;
    case SKF_AD_PKTTYPE: {
        u8 mask, shift;
        pkttype_bits(&mask, &shift);
        out[n++] = insn(BPF_LDX | BPF_MEM | BPF_B, R0, R6, skb_off(SKB_HEADERS_START), 0);
        out[n++] = insn(BPF_ALU | BPF_AND | BPF_K, R0, 0, 0, mask);
        out[n++] = insn(BPF_ALU | BPF_RSH | BPF_K, R0, 0, 0, shift);
        return n;
    }
    case SKF_AD_IFINDEX:
        return emit_device_load(out, BPF_W, offsetof(net_device, ifindex));
    case SKF_AD_HATYPE:
        return emit_device_load(out, BPF_H, offsetof(net_device, type));
    case SKF_AD_NLATTR:
        return emit_ancillary_call(out, bpf_skb_get_nlattr);
    case SKF_AD_NLATTR_NEST:
        return emit_ancillary_call(out, bpf_skb_get_nlattr_nest);
    case SKF_AD_CPU:
        return emit_ancillary_call(out, bpf_get_raw_cpu_id);
    case SKF_AD_PAY_OFFSET:
        return emit_ancillary_call(out, bpf_skb_get_pay_offset);
    case SKF_AD_RANDOM:
        // The generator is prepared during conversion, before the program can run. The call is
        // repeated on each conversion pass, so it has to tolerate that.
        bpf_user_rnd_init_once();
        return emit_ancillary_call(out, bpf_user_rnd_u32);
    case SKF_AD_MARK:
        out[n++] = insn(BPF_LDX | BPF_MEM | BPF_W, R0, R6, skb_off(offsetof(skbuff, mark)), 0);
        return n;
    case SKF_AD_QUEUE:
        out[n++] = insn(BPF_LDX | BPF_MEM | BPF_H, R0, R6, skb_off(offsetof(skbuff, queue_index)), 0);
        return n;
    case SKF_AD_RXHASH:
        out[n++] = insn(BPF_LDX | BPF_MEM | BPF_W, R0, R6, skb_off(offsetof(skbuff, hash)), 0);
        return n;
    case SKF_AD_ALU_XOR_X:
        out[n++] = insn(BPF_ALU | BPF_XOR | BPF_X, R0, R7, 0, 0);
        return n;
    case SKF_AD_VLAN_TAG:
        out[n++] = insn(BPF_LDX | BPF_MEM | BPF_H, R0, R6, skb_off(offsetof(skbuff, vlan_tci)), 0);
        return n;
    case SKF_AD_VLAN_TAG_PRESENT:
        out[n++] = insn(BPF_LDX | BPF_MEM | BPF_W, R0, R6, skb_off(offsetof(skbuff, vlan_all)), 0);
        // When the word is zero, R0 already holds the answer 0 and the move of 1 is skipped.
        out[n++] = insn(BPF_JMP | BPF_JEQ | BPF_K, R0, 0, 1, 0);
        out[n++] = insn(BPF_ALU | BPF_MOV | BPF_K, R0, 0, 0, 1);
        return n;
    case SKF_AD_VLAN_TPID:
        out[n++] = insn(BPF_LDX | BPF_MEM | BPF_H, R0, R6, skb_off(offsetof(skbuff, vlan_proto)), 0);
        out[n++] = be_to_cpu(R0, 16);
        return n;
    default:
        return -EINVAL;
    }
}

// A jump at position pos of instruction i's sequence to classic target t.
bool jump_off(const conv_state &st, int i, int pos, int t, s16 *off)
{
    // The target is checked even while counting, but the distance can be checked only once addrs
    // is known. The first pass can therefore succeed and the emitting pass still fail.
    if (t < 0 || t >= st.len)
        return false;
    if (!st.addrs) {
        *off = 0;
        return true;
    }
    // Distances count from the instruction after the jump. If sequence i starts at 10, the jump is
    // its second instruction (pos 1) and the target starts at 20, the result is 8: from 12, eight
    // more is 20.
    long v = long(st.addrs[t]) - long(st.addrs[i]) - 1 - pos;
    if (v < -32768 || v > 32767)
        return false;
    *off = s16(v);
    return true;
}

// Builds instruction i's internal sequence into out (room for CONV_SEQ_MAX); its length, or
// -EINVAL.
int convert_one(conv_state &st, const classic_insn *prog, int i, bpf_insn *out)
{
    // Called up to three times for the same instruction: to count, to place and to emit. Its
    // length must therefore depend only on the instruction itself, never on st.addrs.
    const classic_insn &f = prog[i];
    u16 code = f.code;
    s32 k = s32(f.k);
    int n = 0;
    switch (code) {
    case 0x00:
        out[n++] = insn(BPF_ALU | BPF_MOV | BPF_K, R0, 0, 0, k);
        return n;
    case 0x01:
        out[n++] = insn(BPF_ALU | BPF_MOV | BPF_K, R7, 0, 0, k);
        return n;
    case 0x02:
    case 0x03: {
        // Word 3 lies at R10 - 16 and raises the stack depth to 16 bytes.
        s16 off = s16(-(4 * int(f.k) + 4));
        out[n++] = insn(BPF_STX | BPF_MEM | BPF_W, R10, code == 0x02 ? R0 : R7, off, 0);
        if (st.stack_depth < 4 * f.k + 4)
            st.stack_depth = 4 * f.k + 4;
        return n;
    }
    case 0x60:
    case 0x61:
        out[n++] = insn(BPF_LDX | BPF_MEM | BPF_W, code == 0x60 ? R0 : R7, R10, s16(-(4 * int(f.k) + 4)), 0);
        return n;
    case 0x80:
    case 0x81:
        out[n++] = insn(BPF_LDX | BPF_MEM | BPF_W, code == 0x80 ? R0 : R7, R6, s16(offsetof(skbuff, len)), 0);
        return n;
    case 0x21:
        // A word of the context record (the rewrite of a checked absolute load).
        out[n++] = insn(BPF_LDX | BPF_MEM | BPF_W, R0, R6, s16(k), 0);
        return n;
    case 0x07:
        out[n++] = insn(BPF_ALU64 | BPF_MOV | BPF_X, R7, R0, 0, 0);
        return n;
    case 0x87:
        out[n++] = insn(BPF_ALU64 | BPF_MOV | BPF_X, R0, R7, 0, 0);
        return n;
    case 0x06:
        out[n++] = insn(BPF_ALU | BPF_MOV | BPF_K, R0, 0, 0, k);
        out[n++] = exit_insn();
        return n;
    case 0x16:
        out[n++] = exit_insn();
        return n;
    case 0x05: {
        s16 off;
        if (!jump_off(st, i, 0, i + int(f.k) + 1, &off))
            return -EINVAL;
        out[n++] = insn(BPF_JMP | BPF_JA, 0, 0, off, 0);
        return n;
    }
    default:
        break;
    }
    if ((code & 0x07) == BPF_ALU) {
        if (code == 0x3c || code == 0x9c) {
            // Division by a zero X ends the program with 0.
            out[n++] = insn(BPF_ALU | BPF_MOV | BPF_X, R7, R7, 0, 0);
            // The move above clears the upper half of R7, since this test looks at all 64 bits
            // while the division uses only 32. The jump passes over the two instructions that end
            // the program.
            out[n++] = insn(BPF_JMP | BPF_JNE | BPF_K, R7, 0, 2, 0);
            out[n++] = insn(BPF_ALU | BPF_XOR | BPF_X, R0, R0, 0, 0);
            out[n++] = exit_insn();
        }
        // Classic arithmetic codes have the same encoding as the internal 32-bit ones, so the code
        // is passed on as it is. Forms with a constant ignore the source register.
        out[n++] = insn(u8(code), R0, R7, 0, k);
        return n;
    }
    if (classic_is_cond_jump(code)) {
        u8 op = u8(code & 0xf0);
        u8 src_mode = u8(code & BPF_X);
        u8 src_reg = R7;
        // Without this, k = 0xffffffff would be widened to 64 one bits and never equal an A of
        // 0xffffffff, whose upper half is zero.
        if (src_mode == BPF_K && k < 0) {
            // Internal immediates are sign-extended: compare with a zero-extended register.
            out[n++] = insn(BPF_ALU | BPF_MOV | BPF_K, R2, 0, 0, k);
            src_mode = BPF_X;
            src_reg = R2;
        }
        // The jump's position is the current n, so the optional constant load before it is counted
        // in the distance. n advances only when the jump could be built.
        auto cond = [&](u8 o, int target) {
            s16 off;
            if (!jump_off(st, i, n, target, &off))
                return false;
            out[n] = insn(u8(BPF_JMP | o | src_mode), R0, src_mode == BPF_X ? src_reg : 0, off, src_mode == BPF_K ? k : 0);
            n++;
            return true;
        };
        int t_true = i + f.jt + 1, t_false = i + f.jf + 1;
        // With jf 0 the false path is simply the next instruction, so one jump is enough. This
        // also covers both distances being 0.
        if (f.jf == 0)
            return cond(op, t_true) ? n : -EINVAL;
        // With jt 0 the true path falls through and the condition is inverted: equal becomes not
        // equal, greater becomes less or equal, and greater or equal becomes less. The bit test
        // has no inverse code and takes the two-jump form below.
        if (f.jt == 0 && op != BPF_JSET) {
            u8 inv = op == BPF_JEQ ? BPF_JNE : op == BPF_JGT ? BPF_JLE : BPF_JLT;
            return cond(inv, t_false) ? n : -EINVAL;
        }
        // Neither path falls through: a conditional jump to the true target is followed by a plain
        // jump to the false one.
        if (!cond(op, t_true))
            return -EINVAL;
        s16 off;
        if (!jump_off(st, i, n, t_false, &off))
            return -EINVAL;
        out[n++] = insn(BPF_JMP | BPF_JA, 0, 0, off, 0);
        return n;
    }
    switch (code) {
    case 0x20:
    case 0x28:
    case 0x30:
        // Must come before seen_ld is set, so that a program reading only such fields gets the
        // short prologue and may run on a context that is not a packet.
        if (classic_is_ancillary(k))
            return emit_ancillary(out, k);
        st.seen_ld = true;
        return emit_packet_load(out, packet_load_size(code), false, k);
    case 0x40:
    case 0x48:
    case 0x50:
        st.seen_ld = true;
        return emit_packet_load(out, packet_load_size(code), true, k);
    case 0xb1:
        // X = 4 * (byte[k] & 0xf), A kept.
        st.seen_ld = true;
        // A is parked in R7 because that register survives the helper call and X is about to be
        // replaced anyway; R2 would be lost.
        out[n++] = insn(BPF_ALU64 | BPF_MOV | BPF_X, R7, R0, 0, 0);
        n += emit_packet_load(out + n, 1, false, k);
        // For an IPv4 first byte of 0x45 the low four bits are 5, and shifting by 2 gives a header
        // length of 20. R2 then carries A across the exchange, as no call follows.
        out[n++] = insn(BPF_ALU | BPF_AND | BPF_K, R0, 0, 0, 0xf);
        out[n++] = insn(BPF_ALU | BPF_LSH | BPF_K, R0, 0, 0, 2);
        out[n++] = insn(BPF_ALU64 | BPF_MOV | BPF_X, R2, R7, 0, 0);
        out[n++] = insn(BPF_ALU64 | BPF_MOV | BPF_X, R7, R0, 0, 0);
        out[n++] = insn(BPF_ALU64 | BPF_MOV | BPF_X, R0, R2, 0, 0);
        return n;
    default:
        return -EINVAL;
    }
}

// These must match the instructions written at out[0] to out[2] and out[3] to out[6]; the jump
// addresses are computed from them.
constexpr int PROLOGUE_LEN = 3, PROLOGUE_LD_LEN = 4;

} // namespace

// Used in two steps. With new_prog null it only reports the length and whether packet loads occur;
// the caller then makes room for that many instructions and calls again with both values
// unchanged. prog must not overlap new_prog's instructions, because it is read while they are
// written.
int bpf_convert_filter(const classic_insn *prog, int len, bpf_prog *new_prog, int *new_len, bool *seen_ld_abs)
{
    if (len <= 0 || len > int(BPF_MAXINSNS))
        return -EINVAL;
    conv_state st = {nullptr, len, 0, false};
    bpf_insn buf[CONV_SEQ_MAX];
    if (!new_prog) {
        int count = PROLOGUE_LEN;
        for (int i = 0; i < len; i++) {
            int n = convert_one(st, prog, i, buf);
            if (n < 0)
                return n;
            count += n;
        }
        *seen_ld_abs = st.seen_ld;
        *new_len = count + (st.seen_ld ? PROLOGUE_LD_LEN : 0);
        return 0;
    }
    auto *addrs = static_cast<u32 *>(kcalloc(size_t(len), sizeof(u32), GFP_KERNEL));
    if (!addrs)
        return -ENOMEM;
    // Sequence lengths do not depend on jump distances: the starts are known before emitting.
    int prologue = PROLOGUE_LEN + (*seen_ld_abs ? PROLOGUE_LD_LEN : 0);
    int pos = prologue;
    for (int i = 0; i < len; i++) {
        // Records where each classic instruction's sequence begins, so that forward jumps can be
        // resolved before their targets are emitted.
        addrs[i] = u32(pos);
        int n = convert_one(st, prog, i, buf);
        if (n < 0) {
            kfree(addrs);
            return n;
        }
        pos += n;
    }
    // Compares this pass with what the first call reported, before anything is written: a
    // different length would overrun the room the caller made.
    if (pos != *new_len || st.seen_ld != *seen_ld_abs) {
        kfree(addrs);
        return -EINVAL;
    }
    st.addrs = addrs;
    st.stack_depth = 0;
    bpf_insn *out = new_prog->insnsi;
    // A and X start at zero, so a program that reads them before setting them gets 0 and not
    // leftover register contents.
    out[0] = insn(BPF_ALU | BPF_XOR | BPF_X, R0, R0, 0, 0);
    out[1] = insn(BPF_ALU | BPF_XOR | BPF_X, R7, R7, 0, 0);
    out[2] = insn(BPF_ALU64 | BPF_MOV | BPF_X, R6, R1, 0, 0);
    if (*seen_ld_abs) {
        out[3] = insn(BPF_LDX | BPF_MEM | BPF_W, R8, R6, skb_off(offsetof(skbuff, data)), 0);
        out[4] = insn(BPF_LDX | BPF_MEM | BPF_W, R9, R6, skb_off(offsetof(skbuff, len)), 0);
        out[5] = insn(BPF_LDX | BPF_MEM | BPF_W, R2, R6, skb_off(offsetof(skbuff, data_len)), 0);
        // The linear length is the total length minus the part held outside the linear area; 1500
        // bytes with 1400 outside leave 100.
        out[6] = insn(BPF_ALU | BPF_SUB | BPF_X, R9, R2, 0, 0);
    }
    for (int i = 0; i < len; i++) {
        // Built in the scratch buffer first: a sequence never writes past its own room.
        int n = convert_one(st, prog, i, buf);
        // A jump distance beyond 16 bits shows up only here. new_prog is then partly written and
        // the caller must discard it.
        if (n < 0) {
            kfree(addrs);
            return n;
        }
        memcpy(out + addrs[i], buf, size_t(n) * sizeof(bpf_insn));
    }
    new_prog->aux->stack_depth = st.stack_depth;
    kfree(addrs);
    return 0;
}

// ---- Helpers of converted programs ----

namespace {

// A load offset of a classic program: absolute, network-header or link-header relative.
__always_inline bool load_helper_convert_offset(const skbuff *skb, s32 *offset)
{
    s32 off = *offset;
    if (off >= 0)
        return true;
    // The offset is taken from its base and moved to the network header. If that header starts 14
    // bytes into the data, -0x100000 + 9 becomes 23.
    if (off >= -0x100000) {
        *offset = off + 0x100000 + s32(skb_network_header(skb) - skb->data);
        return true;
    }
    // The link-header form is accepted only if that header's position was recorded; otherwise the
    // load fails and the program ends with 0.
    if (off >= -0x200000 && skb_mac_header_was_set(skb)) {
        *offset = off + 0x200000 + s32(skb_mac_header(skb) - skb->data);
        return true;
    }
    return false;
}

// size must be 1, 2 or 4, as the local buffer holds four bytes. The linear part is tried first,
// then skb_copy_bits gathers bytes that lie elsewhere or straddle the boundary.
__always_inline u64 load_helper(const skbuff *skb, const u8 *data, u32 headlen, s32 offset, int size)
{
    if (!load_helper_convert_offset(skb, &offset))
        return u64(s64(-EFAULT));
    u64 v;
    if (likely(bpf_skb_load_linear(u32(uintptr_t(data)), headlen, offset, unsigned(size), &v)))
        return v;
    u8 bytes[4];
    if (skb_copy_bits(skb, offset, bytes, size) < 0)
        return u64(s64(-EFAULT));
    v = 0;
    // Bytes are joined in network order on either kind of processor: 0x12 then 0x34 gives 0x1234.
    // That is why the generated code swaps only after its direct loads.
    for (int i = 0; i < size; i++)
        v = v << 8 | bytes[i];
    return v;
}

} // namespace

u64 bpf_skb_load_helper_8(u64 skb, u64 data, u64 headlen, u64 offset, u64)
{
    return load_helper(reinterpret_cast<const skbuff *>(uintptr_t(skb)), reinterpret_cast<const u8 *>(uintptr_t(data)),
                       u32(headlen), s32(offset), 1);
}

u64 bpf_skb_load_helper_16(u64 skb, u64 data, u64 headlen, u64 offset, u64)
{
    return load_helper(reinterpret_cast<const skbuff *>(uintptr_t(skb)), reinterpret_cast<const u8 *>(uintptr_t(data)),
                       u32(headlen), s32(offset), 2);
}

u64 bpf_skb_load_helper_32(u64 skb, u64 data, u64 headlen, u64 offset, u64)
{
    return load_helper(reinterpret_cast<const skbuff *>(uintptr_t(skb)), reinterpret_cast<const u8 *>(uintptr_t(data)),
                       u32(headlen), s32(offset), 4);
}

u64 bpf_skb_get_pay_offset(u64 ctx, u64, u64, u64, u64)
{
    return skb_get_poff(reinterpret_cast<const skbuff *>(uintptr_t(ctx)));
}

namespace {

// The attribute stream at data + a (a packet that is linear and holds at least 4 bytes there).
const nlattr *nlattr_start(const skbuff *skb, u64 a)
{
    // The length test comes before the subtraction, which is unsigned and would wrap for a packet
    // shorter than an attribute header.
    if (skb_is_nonlinear(skb) || skb->len < sizeof(nlattr) || a > skb->len - sizeof(nlattr))
        return nullptr;
    return reinterpret_cast<const nlattr *>(skb->data + a);
}

u64 nlattr_offset(const skbuff *skb, const nlattr *nla) { return nla ? u64(reinterpret_cast<const u8 *>(nla) - skb->data) : 0; }

} // namespace

u64 bpf_skb_get_nlattr(u64 ctx, u64 a, u64 x, u64, u64)
{
    const auto *skb = reinterpret_cast<const skbuff *>(uintptr_t(ctx));
    const nlattr *head = nlattr_start(skb, u32(a));
    if (!head)
        return 0;
    // The search is limited to the bytes from A to the end of the packet. X is the attribute type,
    // and the result is an offset from the packet's start, 0 when nothing is found.
    return nlattr_offset(skb, nla_find(head, int(skb->len - u32(a)), int(u32(x))));
}

u64 bpf_skb_get_nlattr_nest(u64 ctx, u64 a, u64 x, u64, u64)
{
    const auto *skb = reinterpret_cast<const skbuff *>(uintptr_t(ctx));
    const nlattr *nla = nlattr_start(skb, u32(a));
    if (!nla)
        return 0;
    // A can be any offset, so the attribute may not be aligned for a plain 16-bit read.
    u16 nla_len = get_unaligned(&nla->attr_len);
    // The outer attribute's own length comes from the packet, so it must cover at least its header
    // and not reach past the end before it bounds the inner search.
    if (nla_len < sizeof(nlattr) || nla_len > skb->len - u32(a))
        return 0;
    return nlattr_offset(skb, nla_find(reinterpret_cast<const nlattr *>(reinterpret_cast<const u8 *>(nla) + NLA_HDRLEN),
                                       nla_len - int(NLA_HDRLEN), int(u32(x))));
}

// ---- Programs ----

namespace {

// Frees the copied instructions and their record; a program built without save_orig has none.
void bpf_release_orig_filter(bpf_prog *fp)
{
    if (auto *fprog = static_cast<classic_program *>(fp->orig_prog)) {
        kfree(fprog->filter);
        kfree(fprog);
        fp->orig_prog = nullptr;
    }
}

void __bpf_prog_release(bpf_prog *fp)
{
    bpf_release_orig_filter(fp);
    bpf_prog_free(fp);
}

int bpf_prog_store_orig_filter(bpf_prog *fp, const classic_program *fprog)
{
    auto *copy = static_cast<classic_program *>(kmalloc(sizeof(classic_program), GFP_KERNEL));
    if (!copy)
        return -ENOMEM;
    size_t size = size_t(fprog->len) * sizeof(classic_insn);
    copy->len = fprog->len;
    // Copied from the program's own instructions and not from fprog->filter, which may be user
    // memory that has changed since. It has to happen before the extra check or the conversion
    // alters them.
    copy->filter = static_cast<classic_insn *>(kmemdup(fp->insnsi, size, GFP_KERNEL | __GFP_NOWARN));
    if (!copy->filter) {
        kfree(copy);
        return -ENOMEM;
    }
    fp->orig_prog = copy;
    return 0;
}

// Takes over fp: on success the returned program replaces it, as growing may move it, and on any
// failure it is released and an error pointer returned.
bpf_prog *bpf_migrate_filter(bpf_prog *fp)
{
    u32 len = fp->len;
    // The internal program is written over the same storage the classic one occupies, so the
    // conversion reads from this copy.
    auto *old_prog = static_cast<classic_insn *>(kmemdup(fp->insnsi, len * sizeof(classic_insn), GFP_KERNEL | __GFP_NOWARN));
    if (!old_prog) {
        __bpf_prog_release(fp);
        return static_cast<bpf_prog *>(ERR_PTR(-ENOMEM));
    }
    int new_len = 0;
    bool seen_ld_abs;
    int err = bpf_convert_filter(old_prog, int(len), nullptr, &new_len, &seen_ld_abs);
    if (err)
        goto out_err_free;
    {
        bpf_prog *grown = bpf_prog_realloc(fp, unsigned(bpf_prog_size(u32(new_len))), 0);
        if (!grown) {
            err = -ENOMEM;
            goto out_err_free;
        }
        fp = grown;
    }
    // From here on fp->len counts internal instructions; the local len keeps the classic count for
    // the second conversion.
    fp->len = u32(new_len);
    err = bpf_convert_filter(old_prog, int(len), fp, &new_len, &seen_ld_abs);
    if (err)
        goto out_err_free;
    fp = bpf_prog_select_runtime(fp, &err);
    if (err)
        goto out_err_free;
    kfree(old_prog);
    return fp;
out_err_free:
    kfree(old_prog);
    __bpf_prog_release(fp);
    return static_cast<bpf_prog *>(ERR_PTR(err));
}

// Also takes over fp. The classic instructions sit in the storage meant for internal ones, and are
// converted only if the classic compiler did not produce native code.
bpf_prog *bpf_prepare_filter(bpf_prog *fp, bpf_aux_classic_check_t trans)
{
    fp->bpf_func = nullptr;
    fp->flags &= u16(~BPF_PROG_JITED);
    auto *classic = reinterpret_cast<classic_insn *>(fp->insnsi);
    int err = bpf_check_classic(classic, fp->len);
    // The extra check sees a program that is already valid, and may rewrite instructions, which
    // are not checked again afterwards.
    if (!err && trans)
        err = trans(classic, fp->len);
    if (err) {
        __bpf_prog_release(fp);
        return static_cast<bpf_prog *>(ERR_PTR(err));
    }
    bpf_jit_compile(fp);
    if (!(fp->flags & BPF_PROG_JITED))
        fp = bpf_migrate_filter(fp);
    return fp;
}

} // namespace

namespace {

// A program from len instructions at fprog->filter (user memory unless from_kernel), checked,
// given the caller's extra check and converted; with save_orig a copy of the classic
// instructions is kept for reading back.
bpf_prog *bpf_build_filter(const classic_program *fprog, bool from_kernel, bpf_aux_classic_check_t trans,
                           bool save_orig)
{
    // The upper limit keeps the size computation small, and the lower one is what lets the checks
    // read the last instruction.
    if (!fprog->filter || fprog->len == 0 || fprog->len > BPF_MAXINSNS)
        return static_cast<bpf_prog *>(ERR_PTR(-EINVAL));
    size_t fsize = size_t(fprog->len) * sizeof(classic_insn);
    bpf_prog *fp = bpf_prog_alloc(unsigned(bpf_prog_size(fprog->len)), 0);
    if (!fp)
        return static_cast<bpf_prog *>(ERR_PTR(-ENOMEM));
    if (from_kernel) {
        memcpy(fp->insnsi, fprog->filter, fsize);
    } else if (copy_from_user(fp->insnsi, fprog->filter, fsize)) {
        __bpf_prog_free(fp);
        return static_cast<bpf_prog *>(ERR_PTR(-EFAULT));
    }
    fp->len = fprog->len;
    // Cleared before the first step that can fail into __bpf_prog_release, which would otherwise
    // free whatever this pointer held.
    fp->orig_prog = nullptr;
    if (save_orig) {
        int err = bpf_prog_store_orig_filter(fp, fprog);
        if (err) {
            __bpf_prog_free(fp);
            return static_cast<bpf_prog *>(ERR_PTR(err));
        }
    }
    return bpf_prepare_filter(fp, trans);
}

int bpf_store_built(bpf_prog **pfp, bpf_prog *fp)
{
    // On an error the caller's pointer is left as it was.
    if (IS_ERR(fp))
        return int(PTR_ERR(fp));
    *pfp = fp;
    return 0;
}

} // namespace

int bpf_prog_create_from_user(bpf_prog **pfp, const classic_program *fprog, bpf_aux_classic_check_t trans,
                              bool save_orig)
{
    return bpf_store_built(pfp, bpf_build_filter(fprog, false, trans, save_orig));
}

// The instructions are copied from kernel memory and no classic copy is kept, so the caller may
// free its array afterwards and the program cannot be read back.
int bpf_prog_create(bpf_prog **pfp, const classic_program *fprog)
{
    return bpf_store_built(pfp, bpf_build_filter(fprog, true, nullptr, false));
}

void bpf_prog_destroy(bpf_prog *prog) { __bpf_prog_release(prog); }

u32 bpf_prog_run(const bpf_prog *prog, const void *ctx) { return prog->bpf_func(ctx, prog->insnsi); }

// ---- Filters attached to socks ----------------------------------------------------------------

static void sk_filter_release_rcu(rcu_head *head)
{
    // Runs after the grace period, when no receive path can still be executing the program.
    sk_filter *fp = container_of(head, sk_filter, rcu);
    if (fp->prog)
        bpf_prog_destroy(fp->prog);
    kfree(fp);
}

void sk_filter_release(sk_filter *fp)
{
    if (refcount_dec_and_test(&fp->refcnt))
        call_rcu(&fp->rcu, sk_filter_release_rcu);
}

void sk_filter_uncharge(sock *sk, sk_filter *fp)
{
    // The size is read before the reference is dropped, since fp may be freed after that. It must
    // equal what was charged, so prog->len may not change while a filter is attached.
    atomic_sub(int(bpf_prog_size(fp->prog->len)), &sk->sk_omem_alloc);
    sk_filter_release(fp);
}

namespace {

// Charges the program's record to sk's option memory, which stays below optmem_max.
bool __sk_filter_charge(sock *sk, sk_filter *fp)
{
    int size = int(bpf_prog_size(fp->prog->len));
    int optmem_max = READ_ONCE(sock_net(sk)->optmem_max);
    // The total must stay strictly below the limit: with a limit of 1000 and 600 in use, 399 is
    // accepted and 400 refused. Testing size alone first keeps the sum from overflowing.
    if (size <= optmem_max && atomic_read(&sk->sk_omem_alloc) + size < optmem_max) {
        atomic_add(size, &sk->sk_omem_alloc);
        return true;
    }
    return false;
}

int __sk_attach_prog(bpf_prog *prog, sock *sk)
{
    auto *fp = static_cast<sk_filter *>(kmalloc(sizeof(sk_filter), GFP_KERNEL));
    if (!fp)
        return -ENOMEM;
    fp->prog = prog;
    // The new filter is charged while the old one still counts, so a replacement can fail for
    // memory although it would fit alone. On failure prog stays with the caller, who must release
    // it.
    if (!__sk_filter_charge(sk, fp)) {
        kfree(fp);
        return -ENOMEM;
    }
    refcount_set(&fp->refcnt, 1);
    sk_filter *old_fp = sk->sk_attached_filter;
    // The new filter is published before the old one is given up, so a packet arriving meanwhile
    // meets one or the other, never none.
    rcu_assign_pointer(sk->sk_attached_filter, fp);
    if (old_fp)
        sk_filter_uncharge(sk, old_fp);
    return 0;
}

} // namespace

bool sk_filter_charge(sock *sk, sk_filter *fp)
{
    // Shares an existing filter with another sock. A count already at zero means it is being freed
    // and cannot be revived; if the charge fails, the reference just taken is returned.
    if (!refcount_inc_not_zero(&fp->refcnt))
        return false;
    if (__sk_filter_charge(sk, fp))
        return true;
    sk_filter_release(fp);
    return false;
}

int copy_bpf_fprog_from_user(classic_program *dst, sockptr_t src, int len)
{
    if (len != int(sizeof(classic_program)))
        return -EINVAL;
    if (copy_from_sockptr(dst, src, sizeof(classic_program)))
        return -EFAULT;
    return 0;
}

int sk_attach_filter(const classic_program *fprog, sock *sk)
{
    if (sock_flag(sk, SOCK_FILTER_LOCKED))
        return -EPERM;
    // The classic copy is kept so that sk_get_filter can give the program back.
    bpf_prog *prog = bpf_build_filter(fprog, false, nullptr, true);
    if (IS_ERR(prog))
        return int(PTR_ERR(prog));
    int err = __sk_attach_prog(prog, sk);
    if (err)
        __bpf_prog_release(prog);
    return err;
}

int sk_detach_filter(sock *sk)
{
    if (sock_flag(sk, SOCK_FILTER_LOCKED))
        return -EPERM;
    sk_filter *filter = sk->sk_attached_filter;
    if (!filter)
        return -ENOENT;
    // Unpublished first, then released: a reader that already fetched the pointer is covered by
    // the deferred free.
    rcu_assign_pointer(sk->sk_attached_filter, static_cast<sk_filter *>(nullptr));
    sk_filter_uncharge(sk, filter);
    return 0;
}

// Lengths are in instructions, not bytes. A len of 0 only asks for the count, a shorter one than
// the program is refused, and a sock with no filter gives 0.
int sk_get_filter(sock *sk, sockptr_t optval, unsigned int len)
{
    sockopt_lock_sock(sk);
    int ret = 0;
    sk_filter *filter = sk->sk_attached_filter;
    if (filter) {
        auto *fprog = static_cast<const classic_program *>(filter->prog->orig_prog);
        // A program kept without its classic form cannot be shown in that form, so the request is
        // denied.
        if (!fprog) {
            ret = -EACCES;
        } else {
            ret = fprog->len;
            if (len) {
                if (len < fprog->len)
                    ret = -EINVAL;
                else if (copy_to_sockptr(optval, fprog->filter, size_t(fprog->len) * sizeof(classic_insn)))
                    ret = -EFAULT;
            }
        }
    }
    sockopt_release_sock(sk);
    return ret;
}

int sk_attach_bpf(u32, sock *sk) { return sock_flag(sk, SOCK_FILTER_LOCKED) ? -EPERM : -EOPNOTSUPP; }

int sk_reuseport_attach_bpf(u32, sock *sk) { return sock_flag(sk, SOCK_FILTER_LOCKED) ? -EPERM : -EOPNOTSUPP; }

int sk_reuseport_attach_filter(const classic_program *fprog, sock *sk)
{
    if (sock_flag(sk, SOCK_FILTER_LOCKED))
        return -EPERM;
    bpf_prog *prog = bpf_build_filter(fprog, false, nullptr, true);
    if (IS_ERR(prog))
        return int(PTR_ERR(prog));
    int err;
    // The program's size is only compared with the limit here and not added to sk's option memory,
    // unlike in __sk_attach_prog.
    if (bpf_prog_size(prog->len) > size_t(READ_ONCE(sock_net(sk)->optmem_max)))
        err = -ENOMEM;
    else
        err = reuseport_attach_prog(sk, prog);
    if (err)
        __bpf_prog_release(prog);
    return err;
}

namespace {

// Carries a program through the grace period, as the release needs both the callback head and the
// pointer.
struct reuseport_prog_release {
    rcu_head rcu;
    bpf_prog *prog;
};

void reuseport_prog_free_rcu(rcu_head *head)
{
    auto *r = container_of(head, reuseport_prog_release, rcu);
    __bpf_prog_release(r->prog);
    kfree(r);
}

} // namespace

void sk_reuseport_prog_free(bpf_prog *prog)
{
    // Only classic programs exist here; a reader may still be running one.
    if (!prog || prog->type != 0)
        return;
    auto *r = static_cast<reuseport_prog_release *>(kmalloc(sizeof(reuseport_prog_release), GFP_ATOMIC | __GFP_NOFAIL));
    r->prog = prog;
    call_rcu(&r->rcu, reuseport_prog_free_rcu);
}

drop_reason sk_filter_trim_cap(sock *sk, skbuff *skb, unsigned int cap)
{
    // A packet taken from the emergency memory reserve may go only to socks marked as helping to
    // free memory; for others it is dropped to give the memory back.
    if (skb->pfmemalloc && !sock_flag(sk, SOCK_MEMALLOC)) {
        unsigned long flags;
        // The counter's increment is a plain read and write, so interrupts are kept off to stop a
        // handler on this processor from losing a count.
        local_irq_save(flags);
        sock_net(sk)->pfmemalloc_drops++;
        local_irq_restore(flags);
        return SKB_DROP_REASON_PFMEMALLOC;
    }
    drop_reason reason = 0;
    // Every received packet passes here: the read side in line.
    task_struct *t = current;
    rcu_read_lock_inline(t);
    sk_filter *filter = rcu_dereference(sk->sk_attached_filter);
    if (filter) {
        // The program must see the sock being filtered for, which need not be the packet's own.
        // The field is put back before the result is acted on.
        sock *save = skb->sk;
        skb->sk = sk;
        migrate_disable();
        u32 pkt_len = bpf_prog_run(filter->prog, skb);
        migrate_enable();
        skb->sk = save;
        if (!pkt_len) {
            reason = SKB_DROP_REASON_SOCKET_FILTER;
        } else {
            // The program's result is the number of bytes to keep, 0 meaning drop, but never less
            // than cap. With cap 40, a result of 10 keeps 40 bytes, and a result above the
            // packet's length trims nothing.
            unsigned int keep = pkt_len > cap ? pkt_len : cap;
            if (keep < skb->len) {
                if (skb_is_nonlinear(skb)) {
                    // Trimming a packet with data outside the linear part can fail, and the packet
                    // is then reported as dropped by the filter.
                    if (___pskb_trim(skb, keep))
                        reason = SKB_DROP_REASON_SOCKET_FILTER;
                } else {
                    // A linear packet needs only its length and end moved; both must change
                    // together to stay consistent.
                    skb->len = keep;
                    skb->tail = skb->data + keep;
                }
            }
        }
    }
    rcu_read_unlock_inline(t);
    return reason;
}

} // namespace vorel
