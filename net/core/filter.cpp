// Classic filters: the standard check of a classic program (instruction codes, constants, jump
// targets, scratch words read only after a store on every path, a return at the end), its
// conversion to the internal instruction set (R0 holds A, R7 X, R6 the context, scratch word
// M[k] at R10 - (4k + 4)), and the programs made from a user array for another subsystem.
// Packet and ancillary loads are accepted by the check but have no conversion: the
// conversion refuses them (-EINVAL), so only programs over a context record are built.
#include <vorel/bpf.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/filter.h>
#include <vorel/skbuff.h>
#include <vorel/slab.h>
#include <vorel/sock.h>
#include <vorel/net_namespace.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>

namespace vorel {

namespace {

// Classic codes the check accepts (indexed by code; codes above 0xb1 are refused).
constexpr u16 CLASSIC_LAST_CODE = 0xb1;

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

bool classic_is_cond_jump(u16 code) { return (code & 0x07) == BPF_JMP && (code & 0xf0) != BPF_JA; }

// Scratch words may be read only when every path to the read stored them.
int check_load_and_stores(const classic_insn *filter, unsigned len)
{
    auto *masks = static_cast<u16 *>(kmalloc_array(len, sizeof(u16), GFP_KERNEL));
    if (!masks)
        return -ENOMEM;
    memset(masks, 0xff, len * sizeof(u16));
    u16 memvalid = 0;
    int ret = 0;
    for (unsigned pc = 0; pc < len; pc++) {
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

bool classic_ancillary_ok(u32 k)
{
    s32 off = s32(k);
    if (off >= 0 || off < -4096)
        return true;
    return (off + 4096) % 4 == 0 && (off + 4096) / 4 < 16;
}

} // namespace

int bpf_check_classic(const classic_insn *filter, unsigned len)
{
    for (unsigned pc = 0; pc < len; pc++) {
        const classic_insn &f = filter[pc];
        if (!classic_code_known(f.code))
            return -EINVAL;
        switch (f.code) {
        case 0x34:
        case 0x94:
            if (f.k == 0)
                return -EINVAL;
            break;
        case 0x64:
        case 0x74:
            if (f.k >= 32)
                return -EINVAL;
            break;
        case 0x60:
        case 0x61:
        case 0x02:
        case 0x03:
            if (f.k >= BPF_MEMWORDS)
                return -EINVAL;
            break;
        case 0x05:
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
    u16 last = filter[len - 1].code;
    if (last != 0x06 && last != 0x16)
        return -EINVAL;
    return check_load_and_stores(filter, len);
}

// ---- Conversion ----

namespace {

constexpr u8 R0 = BPF_REG_0, R1 = BPF_REG_1, R2 = BPF_REG_2, R6 = BPF_REG_6, R7 = BPF_REG_7, R10 = BPF_REG_10;

constexpr bpf_insn insn(u8 code, u8 dst, u8 src, s16 off, s32 imm) { return BPF_RAW_INSN(code, dst, src, off, imm); }
constexpr bpf_insn exit_insn() { return insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0); }

// Where a jump of the sequence being built lands: the internal start of each classic
// instruction (unknown, 0, while only counting).
struct conv_state {
    const u32 *addrs; // nullptr while counting
    int len;          // classic instructions
    u32 stack_depth;
};

// A jump at position pos of instruction i's sequence to classic target t.
bool jump_off(const conv_state &st, int i, int pos, int t, s16 *off)
{
    if (t < 0 || t >= st.len)
        return false;
    if (!st.addrs) {
        *off = 0;
        return true;
    }
    long v = long(st.addrs[t]) - long(st.addrs[i]) - 1 - pos;
    if (v < -32768 || v > 32767)
        return false;
    *off = s16(v);
    return true;
}

// Builds instruction i's internal sequence into out (room for 8); its length, or -EINVAL.
int convert_one(conv_state &st, const classic_insn *prog, int i, bpf_insn *out)
{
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
            out[n++] = insn(BPF_JMP | BPF_JNE | BPF_K, R7, 0, 2, 0);
            out[n++] = insn(BPF_ALU | BPF_XOR | BPF_X, R0, R0, 0, 0);
            out[n++] = exit_insn();
        }
        out[n++] = insn(u8(code), R0, R7, 0, k);
        return n;
    }
    if (classic_is_cond_jump(code)) {
        u8 op = u8(code & 0xf0);
        u8 src_mode = u8(code & BPF_X);
        u8 src_reg = R7;
        if (src_mode == BPF_K && k < 0) {
            // Internal immediates are sign-extended: compare with a zero-extended register.
            out[n++] = insn(BPF_ALU | BPF_MOV | BPF_K, R2, 0, 0, k);
            src_mode = BPF_X;
            src_reg = R2;
        }
        auto cond = [&](u8 o, int target) {
            s16 off;
            if (!jump_off(st, i, n, target, &off))
                return false;
            out[n] = insn(u8(BPF_JMP | o | src_mode), R0, src_mode == BPF_X ? src_reg : 0, off, src_mode == BPF_K ? k : 0);
            n++;
            return true;
        };
        int t_true = i + f.jt + 1, t_false = i + f.jf + 1;
        if (f.jf == 0)
            return cond(op, t_true) ? n : -EINVAL;
        if (f.jt == 0 && op != BPF_JSET) {
            u8 inv = op == BPF_JEQ ? BPF_JNE : op == BPF_JGT ? BPF_JLE : BPF_JLT;
            return cond(inv, t_false) ? n : -EINVAL;
        }
        if (!cond(op, t_true))
            return -EINVAL;
        s16 off;
        if (!jump_off(st, i, n, t_false, &off))
            return -EINVAL;
        out[n++] = insn(BPF_JMP | BPF_JA, 0, 0, off, 0);
        return n;
    }
    // Packet and ancillary loads: not converted (see the file's head).
    return -EINVAL;
}

constexpr int PROLOGUE_LEN = 3;

} // namespace

int bpf_convert_filter(const classic_insn *prog, int len, bpf_prog *new_prog, int *new_len, bool *seen_ld_abs)
{
    if (len <= 0 || len > int(BPF_MAXINSNS))
        return -EINVAL;
    *seen_ld_abs = false;
    conv_state st = {nullptr, len, 0};
    bpf_insn buf[8];
    if (!new_prog) {
        int count = PROLOGUE_LEN;
        for (int i = 0; i < len; i++) {
            int n = convert_one(st, prog, i, buf);
            if (n < 0)
                return n;
            count += n;
        }
        *new_len = count;
        return 0;
    }
    auto *addrs = static_cast<u32 *>(kcalloc(size_t(len), sizeof(u32), GFP_KERNEL));
    if (!addrs)
        return -ENOMEM;
    // Sequence lengths do not depend on jump distances: the starts are known before emitting.
    int pos = PROLOGUE_LEN;
    for (int i = 0; i < len; i++) {
        addrs[i] = u32(pos);
        int n = convert_one(st, prog, i, buf);
        if (n < 0) {
            kfree(addrs);
            return n;
        }
        pos += n;
    }
    if (pos != *new_len) {
        kfree(addrs);
        return -EINVAL;
    }
    st.addrs = addrs;
    st.stack_depth = 0;
    bpf_insn *out = new_prog->insnsi;
    out[0] = insn(BPF_ALU | BPF_XOR | BPF_X, R0, R0, 0, 0);
    out[1] = insn(BPF_ALU | BPF_XOR | BPF_X, R7, R7, 0, 0);
    out[2] = insn(BPF_ALU64 | BPF_MOV | BPF_X, R6, R1, 0, 0);
    for (int i = 0; i < len; i++) {
        int n = convert_one(st, prog, i, out + addrs[i]);
        if (n < 0) {
            kfree(addrs);
            return n;
        }
    }
    new_prog->aux->stack_depth = st.stack_depth;
    kfree(addrs);
    return 0;
}

// ---- Programs ----

namespace {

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
    copy->filter = static_cast<classic_insn *>(kmemdup(fp->insnsi, size, GFP_KERNEL | __GFP_NOWARN));
    if (!copy->filter) {
        kfree(copy);
        return -ENOMEM;
    }
    fp->orig_prog = copy;
    return 0;
}

bpf_prog *bpf_migrate_filter(bpf_prog *fp)
{
    u32 len = fp->len;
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

bpf_prog *bpf_prepare_filter(bpf_prog *fp, bpf_aux_classic_check_t trans)
{
    fp->bpf_func = nullptr;
    fp->flags &= u16(~BPF_PROG_JITED);
    auto *classic = reinterpret_cast<classic_insn *>(fp->insnsi);
    int err = bpf_check_classic(classic, fp->len);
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

int bpf_prog_create_from_user(bpf_prog **pfp, const classic_program *fprog, bpf_aux_classic_check_t trans,
                              bool save_orig)
{
    if (!fprog->filter || fprog->len == 0 || fprog->len > BPF_MAXINSNS)
        return -EINVAL;
    size_t fsize = size_t(fprog->len) * sizeof(classic_insn);
    bpf_prog *fp = bpf_prog_alloc(unsigned(bpf_prog_size(fprog->len)), 0);
    if (!fp)
        return -ENOMEM;
    if (copy_from_user(fp->insnsi, fprog->filter, fsize)) {
        __bpf_prog_free(fp);
        return -EFAULT;
    }
    fp->len = fprog->len;
    fp->orig_prog = nullptr;
    if (save_orig) {
        int err = bpf_prog_store_orig_filter(fp, fprog);
        if (err) {
            __bpf_prog_free(fp);
            return err;
        }
    }
    fp = bpf_prepare_filter(fp, trans);
    if (IS_ERR(fp))
        return int(PTR_ERR(fp));
    *pfp = fp;
    return 0;
}

void bpf_prog_destroy(bpf_prog *prog) { __bpf_prog_release(prog); }

u32 bpf_prog_run(const bpf_prog *prog, const void *ctx) { return prog->bpf_func(ctx, prog->insnsi); }

// ---- Filters attached to socks ----------------------------------------------------------------

static void sk_filter_release_rcu(rcu_head *head)
{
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
    atomic_sub(int(bpf_prog_size(fp->prog->len)), &sk->sk_omem_alloc);
    sk_filter_release(fp);
}

bool sk_filter_charge(sock *sk, sk_filter *fp)
{
    if (!refcount_inc_not_zero(&fp->refcnt))
        return false;
    int size = int(bpf_prog_size(fp->prog->len));
    int optmem_max = READ_ONCE(sock_net(sk)->optmem_max);
    if (size <= optmem_max && atomic_read(&sk->sk_omem_alloc) + size < optmem_max) {
        atomic_add(size, &sk->sk_omem_alloc);
        return true;
    }
    sk_filter_release(fp);
    return false;
}

} // namespace vorel
