// BPF programs: the instruction encoding the interpreter reads (big-endian 32-bit host), the
// register file, the program record and the program arrays, and the interpreter's entry
// functions.  Programs are classic socket filters converted to the extended instruction set;
// there is no just-in-time compiler, so every program runs on the interpreter.
#pragma once

#include <vorel/types.h>

namespace vorel {

// Instruction classes (code & 0x07).
constexpr u8 BPF_LD = 0x00, BPF_LDX = 0x01, BPF_ST = 0x02, BPF_STX = 0x03, BPF_ALU = 0x04, BPF_JMP = 0x05,
             BPF_JMP32 = 0x06, BPF_ALU64 = 0x07;
// Sizes and modes of loads and stores (code & 0x18, code & 0xe0).
constexpr u8 BPF_W = 0x00, BPF_H = 0x08, BPF_B = 0x10, BPF_DW = 0x18;
constexpr u8 BPF_IMM = 0x00, BPF_ABS = 0x20, BPF_IND = 0x40, BPF_MEM = 0x60, BPF_MEMSX = 0x80, BPF_ATOMIC = 0xc0;
constexpr u8 BPF_PROBE_MEM = 0x20, BPF_PROBE_MEMSX = 0x40; // internal, with BPF_LDX
constexpr u8 BPF_NOSPEC = 0xc0;                            // internal, with BPF_ST
// Source (code & 0x08).
constexpr u8 BPF_K = 0x00, BPF_X = 0x08;
// Arithmetic operations (code & 0xf0).
constexpr u8 BPF_ADD = 0x00, BPF_SUB = 0x10, BPF_MUL = 0x20, BPF_DIV = 0x30, BPF_OR = 0x40, BPF_AND = 0x50,
             BPF_LSH = 0x60, BPF_RSH = 0x70, BPF_NEG = 0x80, BPF_MOD = 0x90, BPF_XOR = 0xa0, BPF_MOV = 0xb0,
             BPF_ARSH = 0xc0, BPF_END = 0xd0;
constexpr u8 BPF_TO_LE = 0x00, BPF_TO_BE = 0x08;
// Jump operations (code & 0xf0).
constexpr u8 BPF_JA = 0x00, BPF_JEQ = 0x10, BPF_JGT = 0x20, BPF_JGE = 0x30, BPF_JSET = 0x40, BPF_JNE = 0x50,
             BPF_JSGT = 0x60, BPF_JSGE = 0x70, BPF_CALL = 0x80, BPF_EXIT = 0x90, BPF_JLT = 0xa0, BPF_JLE = 0xb0,
             BPF_JSLT = 0xc0, BPF_JSLE = 0xd0, BPF_CALL_ARGS = 0xe0, BPF_TAIL_CALL = 0xf0;
// Atomic operations (imm of a BPF_STX | BPF_ATOMIC instruction).
constexpr s32 BPF_FETCH = 0x01, BPF_XCHG = 0xe0 | BPF_FETCH, BPF_CMPXCHG = 0xf0 | BPF_FETCH,
              BPF_LOAD_ACQ = 0x100, BPF_STORE_REL = 0x110;

enum bpf_reg {
    BPF_REG_0,
    BPF_REG_1,
    BPF_REG_2,
    BPF_REG_3,
    BPF_REG_4,
    BPF_REG_5,
    BPF_REG_6,
    BPF_REG_7,
    BPF_REG_8,
    BPF_REG_9,
    BPF_REG_10,
    BPF_REG_AX, // scratch of division and modulo
    MAX_BPF_EXT_REG,
};
constexpr int BPF_REG_FP = BPF_REG_10;

constexpr int MAX_BPF_STACK = 512;
constexpr int MAX_TAIL_CALL_CNT = 33;

// One instruction: the destination register in the high four bits of regs, the source
// register in the low four (the bit-field order of a big-endian compiler).
struct bpf_insn {
    u8 code;
    u8 regs;
    s16 off;
    s32 imm;
    constexpr u8 dst_reg() const { return regs >> 4; }
    constexpr u8 src_reg() const { return regs & 0x0f; }
    constexpr void set_dst_reg(u8 r) { regs = u8((regs & 0x0f) | (r << 4)); }
    constexpr void set_src_reg(u8 r) { regs = u8((regs & 0xf0) | (r & 0x0f)); }
};
static_assert(sizeof(bpf_insn) == 8);

constexpr bpf_insn BPF_RAW_INSN(u8 code, u8 dst, u8 src, s16 off, s32 imm)
{
    return {code, u8((dst << 4) | (src & 0x0f)), off, imm};
}

struct bpf_prog;
struct bpf_prog_aux;
using bpf_func_t = unsigned int (*)(const void *ctx, const bpf_insn *insn);
// A helper callable from a program: R1 to R5 in, R0 out.
using bpf_helper_t = u64 (*)(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);

// Interpreter (kernel/bpf/interpreter.cpp).
u64 ___bpf_prog_run(u64 *regs, const bpf_insn *insn);
bool bpf_opcode_in_insntable(u8 code);
// Helper-call immediates are addresses relative to this function; called, it returns 0.
u64 __bpf_call_base(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
unsigned int __bpf_prog_ret1(const void *ctx, const bpf_insn *insn);
unsigned int __bpf_prog_ret0_warn(const void *ctx, const bpf_insn *insn);

#define BPF_PROG_RUN_DECL(n)                                                                       \
    unsigned int __bpf_prog_run##n(const void *ctx, const bpf_insn *insn);                        \
    u64 __bpf_prog_run_args##n(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5, const bpf_insn *insn);
BPF_PROG_RUN_DECL(32)
BPF_PROG_RUN_DECL(64)
BPF_PROG_RUN_DECL(96)
BPF_PROG_RUN_DECL(128)
BPF_PROG_RUN_DECL(160)
BPF_PROG_RUN_DECL(192)
BPF_PROG_RUN_DECL(224)
BPF_PROG_RUN_DECL(256)
BPF_PROG_RUN_DECL(288)
BPF_PROG_RUN_DECL(320)
BPF_PROG_RUN_DECL(352)
BPF_PROG_RUN_DECL(384)
BPF_PROG_RUN_DECL(416)
BPF_PROG_RUN_DECL(448)
BPF_PROG_RUN_DECL(480)
BPF_PROG_RUN_DECL(512)
#undef BPF_PROG_RUN_DECL

using bpf_args_func_t = u64 (*)(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5, const bpf_insn *insn);
// The sixteen entries by ascending stack size (32, 64, ..., 512 bytes).
extern const bpf_func_t bpf_interpreters[16];
extern const bpf_args_func_t bpf_interpreters_args[16];

// A map: what the tail call needs of it.
struct bpf_map {
    u32 max_entries;
};

// The program record, allocated in whole pages with its instructions following the header.
struct bpf_prog {
    u16 pages;
    u16 flags; // 0x8000 compiled, 0x4000 compiling requested, 0x0400 blinding requested, 0x0001 sleepable
    u32 type;
    u32 expected_attach_type;
    u32 len; // instructions
    u32 jited_len;
    u8 digest[32];
    void *stats;       // per-CPU run statistics
    int *active;       // per-CPU recursion counter
    bpf_func_t bpf_func;
    bpf_prog_aux *aux;
    void *orig_prog; // the classic filter it was built from
    bpf_insn insnsi[];
};
static_assert(sizeof(bpf_prog) == 72);

// A program array map: the table a tail call indexes.
struct bpf_array {
    bpf_map map;
    bpf_prog *ptrs[];
};

} // namespace vorel
