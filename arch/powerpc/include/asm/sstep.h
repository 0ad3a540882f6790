// One instruction in software: the decoder that turns an instruction word and a register block
// into an operation record, and the executors that perform the record on the block (the
// alignment fix-up, the data-breakpoint check and single-stepping use them).
#pragma once

#include <vorel/types.h>

namespace vorel {

struct pt_regs;

// Classes (the low five bits of instruction_op::type).
enum instruction_type : u32 {
    COMPUTE = 0,
    LOAD = 1,
    LOAD_MULTI = 2,
    LOAD_FP = 3,
    STORE = 6,
    STORE_MULTI = 7,
    STORE_FP = 8,
    LARX = 11,
    STCX = 12,
    BRANCH = 13,
    MFSPR = 14,
    MTSPR = 15,
    CACHEOP = 16,
    BARRIER = 17,
    SYSCALL = 18,
    MFMSR = 20,
    MTMSR = 21,
    RFI = 22,
    INTERRUPT = 23,
    UNKNOWN = 24,
};
constexpr u32 INSTR_TYPE_MASK = 0x1f;

// Compute flags.
constexpr u32 SETREG = 0x20, SETCC = 0x40, SETXER = 0x80;
// Branch flags.
constexpr u32 SETLK = 0x20, BRTAKEN = 0x40, DECCTR = 0x80;
// Load and store flags.
constexpr u32 SIGNEXT = 0x20, UPDATE = 0x40, BYTEREV = 0x80, FPCONV = 0x100;
// Cache operations.
constexpr u32 DCBST = 0x000, DCBF = 0x100, DCBTST = 0x200, DCBT = 0x300, ICBI = 0x400, DCBZ = 0x500;
// Barriers.
constexpr u32 BARRIER_SYNC = 0x00, BARRIER_ISYNC = 0x20, BARRIER_EIEIO = 0x40;
// An 8-byte (prefixed) instruction: never produced by this decoder.
constexpr u32 PREFIXED = 0x800;
// The program check an instruction would raise: class INTERRUPT with the vector in bits 8-12.
constexpr u32 INTERRUPT_PROGRAM = INTERRUPT | (0x700 >> 8 << 8);

constexpr u32 GETSIZE(u32 type) { return type >> 12; }
constexpr u32 MKOP(u32 cls, u32 flags, u32 size) { return cls | flags | (size << 12); }
constexpr u32 GETTYPE(u32 type) { return type & INSTR_TYPE_MASK; }

struct instruction_op {
    u32 type;
    u32 reg;
    unsigned long val;
    unsigned long ea;
    u32 update_reg;
    u32 spr;
    u32 ccval;
    u32 xerval;
    u8 element_size;
    u8 vsx_flags;
};

int analyse_instr(instruction_op *op, const pt_regs *regs, u32 instr);
void emulate_update_regs(pt_regs *regs, instruction_op *op);
int emulate_loadstore(pt_regs *regs, instruction_op *op);
int emulate_dcbz(unsigned long ea, pt_regs *regs);
int emulate_step(pt_regs *regs, u32 instr);

// The floating-point registers of the live state (the processor layer's): fN's ps0 as a double
// into or out of *p (put_fpr leaves ps1 alone); put_fpr_single sets both halves, as a
// single-precision load does while paired singles are enabled.  Callers disable preemption;
// the routines enable MSR[FP] around the access.
void get_fpr(int n, u64 *p);
void put_fpr(int n, const u64 *p);
void put_fpr_single(int n, const u64 *p);

// Helpers of the executors, shared with the trap handlers' own emulation.
bool address_ok(pt_regs *regs, unsigned long ea, unsigned long nb);
int copy_mem_in(u8 *dest, unsigned long ea, unsigned long nb, pt_regs *regs);
int copy_mem_out(const u8 *src, unsigned long ea, unsigned long nb, pt_regs *regs);
u32 byterev_4(u32 x);
// Single and double bit patterns (IEEE), as lfs and stfs convert them.
void conv_sp_to_dp(const u32 *sp, u64 *dp);
void conv_dp_to_sp(const u64 *dp, u32 *sp);

} // namespace vorel
