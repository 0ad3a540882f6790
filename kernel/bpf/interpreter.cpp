// The BPF interpreter.  Each instruction's opcode byte indexes a 256-entry table of label
// addresses (a computed jump per instruction); registers live in an array on the caller's
// stack, and the run's stack size is fixed by the entry function chosen for the program.
// Memory is accessed in the processor's own byte order, as the structures a program reads
// are laid out by the kernel itself.
#include <asm/atomic.h>
#include <vorel/atomic64.h>
#include <vorel/bpf.h>
#include <vorel/bug.h>
#include <vorel/byteorder.h>
#include <vorel/compiler.h>
#include <vorel/filter.h>
#include <vorel/printk.h>
#include <vorel/utility.h>

namespace vorel {

// Opcodes a program may contain.
static constexpr u8 bpf_public_opcodes[] = {
    0x04, 0x05, 0x06, 0x07, 0x0c, 0x0d, 0x0f, 0x14, 0x15, 0x16, 0x17, 0x18, 0x1c, 0x1d, 0x1e, 0x1f, 0x20,
    0x24, 0x25, 0x26, 0x27, 0x28, 0x2c, 0x2d, 0x2e, 0x2f, 0x30, 0x34, 0x35, 0x36, 0x37, 0x3c, 0x3d, 0x3e,
    0x3f, 0x40, 0x44, 0x45, 0x46, 0x47, 0x48, 0x4c, 0x4d, 0x4e, 0x4f, 0x50, 0x54, 0x55, 0x56, 0x57, 0x5c,
    0x5d, 0x5e, 0x5f, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x69, 0x6a, 0x6b, 0x6c, 0x6d, 0x6e, 0x6f,
    0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x79, 0x7a, 0x7b, 0x7c, 0x7d, 0x7e, 0x7f, 0x81, 0x84, 0x85,
    0x87, 0x89, 0x91, 0x94, 0x95, 0x97, 0x9c, 0x9f, 0xa4, 0xa5, 0xa6, 0xa7, 0xac, 0xad, 0xae, 0xaf, 0xb4,
    0xb5, 0xb6, 0xb7, 0xbc, 0xbd, 0xbe, 0xbf, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xcb, 0xcc, 0xcd, 0xce, 0xcf,
    0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xdb, 0xdc, 0xdd, 0xde, 0xe5,
};
static_assert(sizeof(bpf_public_opcodes) == 129);

struct bpf_opcode_table {
    bool in[256];
};
static constexpr bpf_opcode_table bpf_insn_table = [] {
    bpf_opcode_table t{};
    for (u8 c : bpf_public_opcodes)
        t.in[c] = true;
    return t;
}();

bool bpf_opcode_in_insntable(u8 code) { return bpf_insn_table.in[code]; }

u64 __bpf_call_base(u64, u64, u64, u64, u64) { return 0; }

unsigned int __bpf_prog_ret1(const void *, const bpf_insn *) { return 1; }

unsigned int __bpf_prog_ret0_warn(const void *, const bpf_insn *)
{
    WARN_ON_ONCE(1);
    return 0;
}

// Accesses at a program's address: the low 32 bits of a register plus the offset.  Programs
// may use any alignment the processor allows, so the access goes through a copy.
static __always_inline void *bpf_addr(u64 base, s16 off) { return reinterpret_cast<void *>(uintptr_t(u32(base) + u32(s32(off)))); }
template <typename T> static __always_inline T bpf_load(u64 base, s16 off)
{
    T v;
    __builtin_memcpy(&v, bpf_addr(base, off), sizeof(v));
    return v;
}
template <typename T> static __always_inline void bpf_store(u64 base, s16 off, T v)
{
    __builtin_memcpy(bpf_addr(base, off), &v, sizeof(v));
}
template <typename T> static __always_inline T bpf_load_acquire(u64 base, s16 off)
{
    T v = *static_cast<volatile T *>(bpf_addr(base, off));
    barrier();
    return v;
}
template <typename T> static __always_inline void bpf_store_release(u64 base, s16 off, T v)
{
    barrier();
    *static_cast<volatile T *>(bpf_addr(base, off)) = v;
}

// Division and modulo.  The quotient of a division by zero is 0 and a modulo by zero leaves
// the dividend; the signed 64-bit forms give the dividend's negation (division) and 0
// (modulo) for a divisor of -1, where the quotient of the most negative value would overflow.
static __always_inline u64 bpf_udiv64(u64 a, u64 b) { return b ? a / b : 0; }
static __always_inline u64 bpf_umod64(u64 a, u64 b) { return b ? a % b : a; }
static __always_inline u64 bpf_sdiv64(u64 a, u64 b)
{
    if (!b)
        return 0;
    if (s64(b) == -1)
        return 0 - a;
    return u64(s64(a) / s64(b));
}
static __always_inline u64 bpf_smod64(u64 a, u64 b)
{
    if (!b)
        return a;
    if (s64(b) == -1)
        return 0;
    return u64(s64(a) % s64(b));
}
static __always_inline u32 bpf_abs32(u32 v) { return s32(v) < 0 ? 0 - v : v; }

// The read-modify-write atomics: words on the processor's reservation loop, double-words on
// the generic 64-bit atomics.
struct bpf_atomic_word {
    using value = u32;
    static value fetch_add(void *p, value v) { return arch_fetch_add_u32(static_cast<volatile u32 *>(p), v); }
    static value fetch_or(void *p, value v) { return arch_fetch_or_u32(static_cast<volatile u32 *>(p), v); }
    static value fetch_and(void *p, value v) { return arch_fetch_and_u32(static_cast<volatile u32 *>(p), v); }
    static value fetch_xor(void *p, value v) { return arch_fetch_xor_u32(static_cast<volatile u32 *>(p), v); }
    static value xchg(void *p, value v) { return arch_xchg_u32(static_cast<volatile u32 *>(p), v); }
    static value cmpxchg(void *p, value old, value v) { return arch_cmpxchg_u32(static_cast<volatile u32 *>(p), old, v); }
};
struct bpf_atomic_dword {
    using value = u64;
    static atomic64_t *at(void *p) { return static_cast<atomic64_t *>(p); }
    static value fetch_add(void *p, value v) { return u64(generic_atomic64_fetch_add(s64(v), at(p))); }
    static value fetch_or(void *p, value v) { return u64(generic_atomic64_fetch_or(s64(v), at(p))); }
    static value fetch_and(void *p, value v) { return u64(generic_atomic64_fetch_and(s64(v), at(p))); }
    static value fetch_xor(void *p, value v) { return u64(generic_atomic64_fetch_xor(s64(v), at(p))); }
    static value xchg(void *p, value v) { return u64(generic_atomic64_xchg(at(p), s64(v))); }
    static value cmpxchg(void *p, value old, value v) { return u64(generic_atomic64_cmpxchg(at(p), s64(old), s64(v))); }
};

// One operation of the immediate at p with src as the operand: with fetch (and for an
// exchange) the old value goes to src, zero-extended; compare-exchange compares with r0 and
// leaves the old value there.  False for an operation that does not exist.
template <typename A> static __always_inline bool bpf_atomic_rmw(s32 imm, void *p, u64 &src, u64 &r0)
{
    using value = typename A::value;
    value v = value(src), old;
    switch (imm) {
    case BPF_ADD:
    case BPF_ADD | BPF_FETCH:
        old = A::fetch_add(p, v);
        break;
    case BPF_OR:
    case BPF_OR | BPF_FETCH:
        old = A::fetch_or(p, v);
        break;
    case BPF_AND:
    case BPF_AND | BPF_FETCH:
        old = A::fetch_and(p, v);
        break;
    case BPF_XOR:
    case BPF_XOR | BPF_FETCH:
        old = A::fetch_xor(p, v);
        break;
    case BPF_XCHG:
        src = A::xchg(p, v);
        return true;
    case BPF_CMPXCHG:
        r0 = A::cmpxchg(p, value(r0), v);
        return true;
    default:
        return false;
    }
    if (imm & BPF_FETCH)
        src = old;
    return true;
}

u64 ___bpf_prog_run(u64 *regs, const bpf_insn *insn)
{
    static const void *const jumptable[256] = {
        &&op_unknown, &&op_unknown, &&op_unknown, &&op_unknown,
        &&op_04, &&op_05, &&op_06, &&op_07,
        &&op_unknown, &&op_unknown, &&op_unknown, &&op_unknown,
        &&op_0c, &&op_unknown, &&op_unknown, &&op_0f,
        &&op_unknown, &&op_unknown, &&op_unknown, &&op_unknown,
        &&op_14, &&op_15, &&op_16, &&op_17,
        &&op_18, &&op_unknown, &&op_unknown, &&op_unknown,
        &&op_1c, &&op_1d, &&op_1e, &&op_1f,
        &&op_unknown, &&op_21, &&op_unknown, &&op_unknown,
        &&op_24, &&op_25, &&op_26, &&op_27,
        &&op_unknown, &&op_29, &&op_unknown, &&op_unknown,
        &&op_2c, &&op_2d, &&op_2e, &&op_2f,
        &&op_unknown, &&op_31, &&op_unknown, &&op_unknown,
        &&op_34, &&op_35, &&op_36, &&op_37,
        &&op_unknown, &&op_39, &&op_unknown, &&op_unknown,
        &&op_3c, &&op_3d, &&op_3e, &&op_3f,
        &&op_unknown, &&op_41, &&op_unknown, &&op_unknown,
        &&op_44, &&op_45, &&op_46, &&op_47,
        &&op_unknown, &&op_49, &&op_unknown, &&op_unknown,
        &&op_4c, &&op_4d, &&op_4e, &&op_4f,
        &&op_unknown, &&op_51, &&op_unknown, &&op_unknown,
        &&op_54, &&op_55, &&op_56, &&op_57,
        &&op_unknown, &&op_unknown, &&op_unknown, &&op_unknown,
        &&op_5c, &&op_5d, &&op_5e, &&op_5f,
        &&op_unknown, &&op_61, &&op_62, &&op_63,
        &&op_64, &&op_65, &&op_66, &&op_67,
        &&op_unknown, &&op_69, &&op_6a, &&op_6b,
        &&op_6c, &&op_6d, &&op_6e, &&op_6f,
        &&op_unknown, &&op_71, &&op_72, &&op_73,
        &&op_74, &&op_75, &&op_76, &&op_77,
        &&op_unknown, &&op_79, &&op_7a, &&op_7b,
        &&op_7c, &&op_7d, &&op_7e, &&op_7f,
        &&op_unknown, &&op_81, &&op_unknown, &&op_unknown,
        &&op_84, &&op_85, &&op_unknown, &&op_87,
        &&op_unknown, &&op_89, &&op_unknown, &&op_unknown,
        &&op_unknown, &&op_unknown, &&op_unknown, &&op_unknown,
        &&op_unknown, &&op_91, &&op_unknown, &&op_unknown,
        &&op_94, &&op_95, &&op_unknown, &&op_97,
        &&op_unknown, &&op_unknown, &&op_unknown, &&op_unknown,
        &&op_9c, &&op_unknown, &&op_unknown, &&op_9f,
        &&op_unknown, &&op_unknown, &&op_unknown, &&op_unknown,
        &&op_a4, &&op_a5, &&op_a6, &&op_a7,
        &&op_unknown, &&op_unknown, &&op_unknown, &&op_unknown,
        &&op_ac, &&op_ad, &&op_ae, &&op_af,
        &&op_unknown, &&op_unknown, &&op_unknown, &&op_unknown,
        &&op_b4, &&op_b5, &&op_b6, &&op_b7,
        &&op_unknown, &&op_unknown, &&op_unknown, &&op_unknown,
        &&op_bc, &&op_bd, &&op_be, &&op_bf,
        &&op_unknown, &&op_unknown, &&op_c2, &&op_c3,
        &&op_c4, &&op_c5, &&op_c6, &&op_c7,
        &&op_unknown, &&op_unknown, &&op_unknown, &&op_cb,
        &&op_cc, &&op_cd, &&op_ce, &&op_cf,
        &&op_unknown, &&op_unknown, &&op_unknown, &&op_d3,
        &&op_d4, &&op_d5, &&op_d6, &&op_d7,
        &&op_unknown, &&op_unknown, &&op_unknown, &&op_db,
        &&op_dc, &&op_dd, &&op_de, &&op_unknown,
        &&op_unknown, &&op_unknown, &&op_unknown, &&op_unknown,
        &&op_unknown, &&op_e5, &&op_unknown, &&op_unknown,
        &&op_unknown, &&op_unknown, &&op_unknown, &&op_unknown,
        &&op_unknown, &&op_unknown, &&op_unknown, &&op_unknown,
        &&op_unknown, &&op_unknown, &&op_unknown, &&op_unknown,
        &&op_unknown, &&op_f5, &&op_unknown, &&op_unknown,
        &&op_unknown, &&op_unknown, &&op_unknown, &&op_unknown,
        &&op_unknown, &&op_unknown, &&op_unknown, &&op_unknown,
    };
    u32 tail_call_cnt = 0;
    u32 divisor32;
    u64 divisor64;

#define DST regs[insn->dst_reg()]
#define SRC regs[insn->src_reg()]
#define AX regs[BPF_REG_AX]
#define IMM insn->imm
#define OFF insn->off
// Each handler ends with its own dispatch (one indirect jump per handler, so that each jump's
// prediction follows its handler's successors).
#define CONT                                                                                       \
    ({                                                                                             \
        insn++;                                                                                    \
        goto *jumptable[insn->code];                                                               \
    })
#define CONT_JMP(cond)                                                                             \
    ({                                                                                             \
        if (cond)                                                                                  \
            insn += OFF;                                                                           \
        CONT;                                                                                      \
    })

select_insn:
    goto *jumptable[insn->code];

    // Arithmetic: 32-bit results are zero-extended; immediates are sign-extended for ALU64.
#define ALU_OP(k32, x32, k64, x64, OP)                                                             \
    op_##k32 : DST = u32(u32(DST) OP u32(IMM));                                                    \
    CONT;                                                                                          \
    op_##x32 : DST = u32(u32(DST) OP u32(SRC));                                                    \
    CONT;                                                                                          \
    op_##k64 : DST = DST OP u64(s64(IMM));                                                         \
    CONT;                                                                                          \
    op_##x64 : DST = DST OP SRC;                                                                   \
    CONT;
    ALU_OP(04, 0c, 07, 0f, +)
    ALU_OP(14, 1c, 17, 1f, -)
    ALU_OP(24, 2c, 27, 2f, *)
    ALU_OP(44, 4c, 47, 4f, |)
    ALU_OP(54, 5c, 57, 5f, &)
    ALU_OP(a4, ac, a7, af, ^)
#undef ALU_OP

    // Shifts: the count is masked to the operand width.
#define SHIFT_OP(k32, x32, k64, x64, T32, T64, OP)                                                 \
    op_##k32 : DST = u32(T32(DST) OP(u32(IMM) & 31));                                              \
    CONT;                                                                                          \
    op_##x32 : DST = u32(T32(DST) OP(u32(SRC) & 31));                                              \
    CONT;                                                                                          \
    op_##k64 : DST = u64(T64(DST) OP(u32(IMM) & 63));                                              \
    CONT;                                                                                          \
    op_##x64 : DST = u64(T64(DST) OP(u32(SRC) & 63));                                              \
    CONT;
    SHIFT_OP(64, 6c, 67, 6f, u32, u64, <<)
    SHIFT_OP(74, 7c, 77, 7f, u32, u64, >>)
    SHIFT_OP(c4, cc, c7, cf, s32, s64, >>)
#undef SHIFT_OP

op_84: // neg
    DST = u32(0 - u32(DST));
    CONT;
op_87:
    DST = 0 - DST;
    CONT;

op_b4: // mov
    DST = u32(IMM);
    CONT;
op_b7:
    DST = u64(s64(IMM));
    CONT;
op_bc:
    // A plain copy is by far the most common move: straight to it.
    if (likely(OFF == 0)) {
        DST = u32(SRC);
        CONT;
    }
    switch (OFF) {
    case 8:
        DST = u32(s32(s8(SRC)));
        break;
    case 16:
        DST = u32(s32(s16(SRC)));
        break;
    }
    CONT;
op_bf:
    if (likely(OFF == 0)) {
        DST = SRC;
        CONT;
    }
    switch (OFF) {
    case 8:
        DST = u64(s64(s8(SRC)));
        break;
    case 16:
        DST = u64(s64(s16(SRC)));
        break;
    case 32:
        DST = u64(s64(s32(SRC)));
        break;
    }
    CONT;

    // Division and modulo: off 0 unsigned, off 1 signed, any other off does nothing.  The
    // 32-bit signed forms divide the absolute values and then apply the sign; the scratch
    // register holds the dividend's absolute value.
#define DIV_OP(k32, x32, k64, x64, L32, L64)                                                       \
    op_##k32 : divisor32 = u32(IMM);                                                               \
    goto L32;                                                                                      \
    op_##x32 : divisor32 = u32(SRC);                                                               \
    goto L32;                                                                                      \
    op_##k64 : divisor64 = u64(s64(IMM));                                                          \
    goto L64;                                                                                      \
    op_##x64 : divisor64 = SRC;                                                                    \
    goto L64;
    DIV_OP(34, 3c, 37, 3f, div32, div64)
    DIV_OP(94, 9c, 97, 9f, mod32, mod64)
#undef DIV_OP
div32:
    if (OFF == 0) {
        DST = divisor32 ? u32(DST) / divisor32 : 0;
    } else if (OFF == 1) {
        AX = bpf_abs32(u32(DST));
        u32 q = divisor32 ? u32(AX) / bpf_abs32(divisor32) : 0;
        if ((s32(DST) < 0) != (s32(divisor32) < 0))
            q = 0 - q;
        DST = q;
    }
    CONT;
mod32:
    if (OFF == 0) {
        DST = divisor32 ? u32(DST) % divisor32 : u32(DST);
    } else if (OFF == 1) {
        AX = bpf_abs32(u32(DST));
        u32 r = divisor32 ? u32(AX) % bpf_abs32(divisor32) : u32(AX);
        if (s32(DST) < 0)
            r = 0 - r;
        DST = r;
    }
    CONT;
div64:
    if (OFF == 0)
        DST = bpf_udiv64(DST, divisor64);
    else if (OFF == 1)
        DST = bpf_sdiv64(DST, divisor64);
    CONT;
mod64:
    if (OFF == 0)
        DST = bpf_umod64(DST, divisor64);
    else if (OFF == 1)
        DST = bpf_smod64(DST, divisor64);
    CONT;

    // Byte order: 0xd4 (to little-endian) and 0xd7 (swap) reverse the low 16, 32 or 64 bits;
    // 0xdc (to big-endian, the processor's own order) only truncates.
op_d4:
op_d7:
    switch (IMM) {
    case 16:
        DST = swab16(u16(DST));
        break;
    case 32:
        DST = swab32(u32(DST));
        break;
    case 64:
        DST = swab64(DST);
        break;
    }
    CONT;
op_dc:
    switch (IMM) {
    case 16:
        DST = u16(DST);
        break;
    case 32:
        DST = u32(DST);
        break;
    }
    CONT;

    // Jumps, relative to the next instruction.
op_05:
    insn += OFF;
    CONT;
op_06:
    insn += IMM;
    CONT;
#define JMP_OP(k64, x64, k32, x32, OP, T64, T32)                                                   \
    op_##k64 : CONT_JMP(T64(DST) OP T64(s64(IMM)));                                                \
    op_##x64 : CONT_JMP(T64(DST) OP T64(SRC));                                                     \
    op_##k32 : CONT_JMP(T32(DST) OP T32(IMM));                                                     \
    op_##x32 : CONT_JMP(T32(DST) OP T32(SRC));
    JMP_OP(15, 1d, 16, 1e, ==, u64, u32)
    JMP_OP(25, 2d, 26, 2e, >, u64, u32)
    JMP_OP(35, 3d, 36, 3e, >=, u64, u32)
    JMP_OP(55, 5d, 56, 5e, !=, u64, u32)
    JMP_OP(65, 6d, 66, 6e, >, s64, s32)
    JMP_OP(75, 7d, 76, 7e, >=, s64, s32)
    JMP_OP(a5, ad, a6, ae, <, u64, u32)
    JMP_OP(b5, bd, b6, be, <=, u64, u32)
    JMP_OP(c5, cd, c6, ce, <, s64, s32)
    JMP_OP(d5, dd, d6, de, <=, s64, s32)
#undef JMP_OP
op_45:
    CONT_JMP(DST & u64(s64(IMM)));
op_4d:
    CONT_JMP(DST & SRC);
op_46:
    CONT_JMP(u32(DST) & u32(IMM));
op_4e:
    CONT_JMP(u32(DST) & u32(SRC));

op_85: { // helper call
    auto fn = reinterpret_cast<bpf_helper_t>(reinterpret_cast<uintptr_t>(&__bpf_call_base) + uintptr_t(s32(IMM)));
    // A converted filter's packet load that lies in the linear part is read here: the helper
    // would return the same value, after the cost of a call with five 64-bit arguments.
    if (fn == bpf_skb_load_helper_8 || fn == bpf_skb_load_helper_16 || fn == bpf_skb_load_helper_32) {
        unsigned int size = fn == bpf_skb_load_helper_8 ? 1 : fn == bpf_skb_load_helper_16 ? 2 : 4;
        if (likely(bpf_skb_load_linear(u32(regs[BPF_REG_2]), u32(regs[BPF_REG_3]), s32(regs[BPF_REG_4]), size,
                                       &regs[BPF_REG_0])))
            CONT;
    }
    regs[BPF_REG_0] = fn(regs[BPF_REG_1], regs[BPF_REG_2], regs[BPF_REG_3], regs[BPF_REG_4], regs[BPF_REG_5]);
    CONT;
}
op_e5: // call into a BPF function: off chooses the entry by stack size
    if (unlikely(u16(OFF) >= ARRAY_SIZE(bpf_interpreters_args)))
        goto op_unknown;
    regs[BPF_REG_0] = bpf_interpreters_args[OFF](regs[BPF_REG_1], regs[BPF_REG_2], regs[BPF_REG_3],
                                                 regs[BPF_REG_4], regs[BPF_REG_5], insn + IMM + 1);
    CONT;
op_f5: { // tail call through the program array in R2, at the index in R3
    auto *array = reinterpret_cast<bpf_array *>(uintptr_t(u32(regs[BPF_REG_2])));
    u32 index = u32(regs[BPF_REG_3]);
    if (unlikely(index >= array->map.max_entries))
        CONT;
    if (unlikely(tail_call_cnt >= MAX_TAIL_CALL_CNT))
        CONT;
    tail_call_cnt++;
    bpf_prog *prog = READ_ONCE(array->ptrs[index]);
    if (!prog)
        CONT;
    insn = prog->insnsi;
    goto select_insn;
}
op_95:
    return regs[BPF_REG_0];

op_18: // 64-bit immediate in two instructions
    DST = u64(u32(insn[0].imm)) | (u64(u32(insn[1].imm)) << 32);
    insn++;
    CONT;

    // Loads and stores.
op_61:
    DST = bpf_load<u32>(SRC, OFF);
    CONT;
op_69:
    DST = bpf_load<u16>(SRC, OFF);
    CONT;
op_71:
    DST = bpf_load<u8>(SRC, OFF);
    CONT;
op_79:
    DST = bpf_load<u64>(SRC, OFF);
    CONT;
op_81:
    DST = u64(s64(bpf_load<s32>(SRC, OFF)));
    CONT;
op_89:
    DST = u64(s64(bpf_load<s16>(SRC, OFF)));
    CONT;
op_91:
    DST = u64(s64(bpf_load<s8>(SRC, OFF)));
    CONT;
// Probing loads need the fault-tolerant kernel read, which this configuration lacks.
op_21:
op_29:
op_31:
op_39:
op_41:
op_49:
op_51:
    DST = 0;
    CONT;
op_62:
    bpf_store<u32>(DST, OFF, u32(IMM));
    CONT;
op_6a:
    bpf_store<u16>(DST, OFF, u16(IMM));
    CONT;
op_72:
    bpf_store<u8>(DST, OFF, u8(IMM));
    CONT;
op_7a:
    bpf_store<u64>(DST, OFF, u64(s64(IMM)));
    CONT;
op_63:
    bpf_store<u32>(DST, OFF, u32(SRC));
    CONT;
op_6b:
    bpf_store<u16>(DST, OFF, u16(SRC));
    CONT;
op_73:
    bpf_store<u8>(DST, OFF, u8(SRC));
    CONT;
op_7b:
    bpf_store<u64>(DST, OFF, SRC);
    CONT;
op_c2: // speculation barrier: nothing to do on this processor
    CONT;

    // Atomics.  Words use the processor's reservation loop, double-words the generic 64-bit
    // atomics; bytes and half-words have only load-acquire and store-release.
op_d3:
    if (IMM == BPF_LOAD_ACQ)
        DST = bpf_load_acquire<u8>(SRC, OFF);
    else if (IMM == BPF_STORE_REL)
        bpf_store_release<u8>(DST, OFF, u8(SRC));
    else
        goto op_unknown;
    CONT;
op_cb:
    if (IMM == BPF_LOAD_ACQ)
        DST = bpf_load_acquire<u16>(SRC, OFF);
    else if (IMM == BPF_STORE_REL)
        bpf_store_release<u16>(DST, OFF, u16(SRC));
    else
        goto op_unknown;
    CONT;
op_c3:
    if (IMM == BPF_LOAD_ACQ)
        DST = bpf_load_acquire<u32>(SRC, OFF);
    else if (IMM == BPF_STORE_REL)
        bpf_store_release<u32>(DST, OFF, u32(SRC));
    else if (!bpf_atomic_rmw<bpf_atomic_word>(IMM, bpf_addr(DST, OFF), SRC, regs[BPF_REG_0]))
        goto op_unknown;
    CONT;
op_db:
    if (!bpf_atomic_rmw<bpf_atomic_dword>(IMM, bpf_addr(DST, OFF), SRC, regs[BPF_REG_0]))
        goto op_unknown;
    CONT;

op_unknown:
    // Programs given to the interpreter hold only handled opcodes: anything else is a
    // builder's fault, and running on would execute garbage.
    WARN(1, "BPF interpreter: unknown opcode %02x (imm: 0x%x)\n", insn->code, u32(insn->imm));
    BUG();
#undef DST
#undef SRC
#undef AX
#undef IMM
#undef OFF
#undef CONT
#undef CONT_JMP
}

// A run's register file: every register 0 but R1 (the context) and R10 (the frame), a store
// per word (for a dozen registers, cheaper than the string instruction the compiler would
// choose to zero the array, and each word stored once).
static __always_inline void bpf_regs_init(u64 *regs, u64 r1, u64 fp)
{
#pragma GCC unroll 16
    for (int i = 0; i < MAX_BPF_EXT_REG; i++)
        regs[i] = i == BPF_REG_1 ? r1 : i == BPF_REG_FP ? fp : 0;
}

// The entries for each stack size: a stack of that size on the caller's kernel stack, with
// R10 just past its end.
#define DEFINE_BPF_PROG_RUN(n)                                                                     \
    unsigned int __bpf_prog_run##n(const void *ctx, const bpf_insn *insn)                         \
    {                                                                                              \
        u64 stack[n / sizeof(u64)];                                                                \
        u64 regs[MAX_BPF_EXT_REG];                                                                 \
        bpf_regs_init(regs, u64(uintptr_t(ctx)), u64(uintptr_t(&stack[ARRAY_SIZE(stack)])));      \
        return unsigned(___bpf_prog_run(regs, insn));                                              \
    }                                                                                              \
    u64 __bpf_prog_run_args##n(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5, const bpf_insn *insn)      \
    {                                                                                              \
        u64 stack[n / sizeof(u64)];                                                                \
        u64 regs[MAX_BPF_EXT_REG];                                                                 \
        regs[BPF_REG_FP] = u64(uintptr_t(&stack[ARRAY_SIZE(stack)]));                              \
        regs[BPF_REG_1] = r1;                                                                      \
        regs[BPF_REG_2] = r2;                                                                      \
        regs[BPF_REG_3] = r3;                                                                      \
        regs[BPF_REG_4] = r4;                                                                      \
        regs[BPF_REG_5] = r5;                                                                      \
        return ___bpf_prog_run(regs, insn);                                                        \
    }
DEFINE_BPF_PROG_RUN(32)
DEFINE_BPF_PROG_RUN(64)
DEFINE_BPF_PROG_RUN(96)
DEFINE_BPF_PROG_RUN(128)
DEFINE_BPF_PROG_RUN(160)
DEFINE_BPF_PROG_RUN(192)
DEFINE_BPF_PROG_RUN(224)
DEFINE_BPF_PROG_RUN(256)
DEFINE_BPF_PROG_RUN(288)
DEFINE_BPF_PROG_RUN(320)
DEFINE_BPF_PROG_RUN(352)
DEFINE_BPF_PROG_RUN(384)
DEFINE_BPF_PROG_RUN(416)
DEFINE_BPF_PROG_RUN(448)
DEFINE_BPF_PROG_RUN(480)
DEFINE_BPF_PROG_RUN(512)
#undef DEFINE_BPF_PROG_RUN

const bpf_func_t bpf_interpreters[16] = {
    __bpf_prog_run32,  __bpf_prog_run64,  __bpf_prog_run96,  __bpf_prog_run128, __bpf_prog_run160, __bpf_prog_run192,
    __bpf_prog_run224, __bpf_prog_run256, __bpf_prog_run288, __bpf_prog_run320, __bpf_prog_run352, __bpf_prog_run384,
    __bpf_prog_run416, __bpf_prog_run448, __bpf_prog_run480, __bpf_prog_run512,
};
const bpf_args_func_t bpf_interpreters_args[16] = {
    __bpf_prog_run_args32,  __bpf_prog_run_args64,  __bpf_prog_run_args96,  __bpf_prog_run_args128,
    __bpf_prog_run_args160, __bpf_prog_run_args192, __bpf_prog_run_args224, __bpf_prog_run_args256,
    __bpf_prog_run_args288, __bpf_prog_run_args320, __bpf_prog_run_args352, __bpf_prog_run_args384,
    __bpf_prog_run_args416, __bpf_prog_run_args448, __bpf_prog_run_args480, __bpf_prog_run_args512,
};

} // namespace vorel
