// The interpreter's opcode table as cases of (registers before, instruction, registers and
// memory after), shared by the host test, the PowerPC target program and the console test
// image.  The expected values follow RFC 9669's definitions with the interpreter's
// refinements (32-bit results zero-extended, masked shift counts, signed division and modulo
// truncated toward zero, sign-extending moves, byte swaps on a big-endian processor); they
// were worked out independently of the interpreter.  Memory values are written and read in
// the processor's own order at the access's own size, so one table holds on either byte order.
#pragma once

#include <vorel/bpf.h>
#include <vorel/types.h>

namespace bpf_cases {

using namespace vorel;

enum kind : u8 { ALU_CASE, JMP_CASE, MEM_CASE };

// Stands for the test buffer's address in a register value.
constexpr u64 BUF = 0x4255465f00000000ull;
constexpr s16 MEM_OFF = 8;

struct op_case {
    kind k;
    u8 code;
    s16 off; // ALU: the variant; MEM: the offset from the address register
    s32 imm;
    s32 imm2; // the second half of a 64-bit immediate load
    u64 r0, r1, r2;
    u64 r0_out, r1_out, r2_out;
    u8 mem_size; // 0: no memory
    u64 mem_in, mem_out;
};

// ALU: R1 op= (R2 or imm); R0 and R2 unchanged.
#define ALU(code, off, imm, r1, r2, out) {ALU_CASE, code, off, imm, 0, 0, r1, r2, 0, out, r2, 0, 0, 0}
// Jumps by 2 over "R0 = 1; exit" to "R0 = 2; exit" when taken.
#define JMP(code, imm, r1, r2, taken) {JMP_CASE, code, 2, imm, 0, 0, r1, r2, (taken) ? 2u : 1u, r1, r2, 0, 0, 0}
// Loads into R1 from R2 + 8, the buffer holding mem at that place.
#define LD(code, size, mem, out) {MEM_CASE, code, MEM_OFF, 0, 0, 0, 0x5555, BUF, 0, out, BUF, size, mem, mem}
// Stores at R1 + 8 of the immediate or of R2.
#define ST(code, imm, r2, size, out) {MEM_CASE, code, MEM_OFF, imm, 0, 0, BUF, r2, 0, BUF, r2, size, 0xa5a5a5a5a5a5a5a5ull, out}
// Atomics at R1 + 8 with R2 as the operand and R0 as the compare value.
#define ATOMIC(code, imm, r0, r2, size, mem, r0_out, r2_out, mem_out)                              \
    {MEM_CASE, code, MEM_OFF, imm, 0, r0, BUF, r2, r0_out, BUF, r2_out, size, mem, mem_out}

inline constexpr op_case op_cases[] = {
    ALU(0x04, 0, -3, 0x80000000fffffff9ull, 0x0000000100000002ull, 0x00000000fffffff6ull), // add32 K off 0
    ALU(0x0c, 0, -3, 0x80000000fffffff9ull, 0x0000000100000002ull, 0x00000000fffffffbull), // add32 X off 0
    ALU(0x07, 0, -3, 0x80000000fffffff9ull, 0x0000000100000002ull, 0x80000000fffffff6ull), // add64 K off 0
    ALU(0x0f, 0, -3, 0x80000000fffffff9ull, 0x0000000100000002ull, 0x80000001fffffffbull), // add64 X off 0
    ALU(0x14, 0, -3, 0x80000000fffffff9ull, 0x0000000100000002ull, 0x00000000fffffffcull), // sub32 K off 0
    ALU(0x1c, 0, -3, 0x80000000fffffff9ull, 0x0000000100000002ull, 0x00000000fffffff7ull), // sub32 X off 0
    ALU(0x17, 0, -3, 0x80000000fffffff9ull, 0x0000000100000002ull, 0x80000000fffffffcull), // sub64 K off 0
    ALU(0x1f, 0, -3, 0x80000000fffffff9ull, 0x0000000100000002ull, 0x7ffffffffffffff7ull), // sub64 X off 0
    ALU(0x24, 0, -3, 0x80000000fffffff9ull, 0x0000000100000002ull, 0x0000000000000015ull), // mul32 K off 0
    ALU(0x2c, 0, -3, 0x80000000fffffff9ull, 0x0000000100000002ull, 0x00000000fffffff2ull), // mul32 X off 0
    ALU(0x27, 0, -3, 0x80000000fffffff9ull, 0x0000000100000002ull, 0x7ffffffd00000015ull), // mul64 K off 0
    ALU(0x2f, 0, -3, 0x80000000fffffff9ull, 0x0000000100000002ull, 0xfffffffafffffff2ull), // mul64 X off 0
    ALU(0x44, 0, -3, 0x80000000fffffff9ull, 0x0000000100000002ull, 0x00000000fffffffdull), // or32 K off 0
    ALU(0x4c, 0, -3, 0x80000000fffffff9ull, 0x0000000100000002ull, 0x00000000fffffffbull), // or32 X off 0
    ALU(0x47, 0, -3, 0x80000000fffffff9ull, 0x0000000100000002ull, 0xfffffffffffffffdull), // or64 K off 0
    ALU(0x4f, 0, -3, 0x80000000fffffff9ull, 0x0000000100000002ull, 0x80000001fffffffbull), // or64 X off 0
    ALU(0x54, 0, -3, 0x80000000fffffff9ull, 0x0000000100000002ull, 0x00000000fffffff9ull), // and32 K off 0
    ALU(0x5c, 0, -3, 0x80000000fffffff9ull, 0x0000000100000002ull, 0x0000000000000000ull), // and32 X off 0
    ALU(0x57, 0, -3, 0x80000000fffffff9ull, 0x0000000100000002ull, 0x80000000fffffff9ull), // and64 K off 0
    ALU(0x5f, 0, -3, 0x80000000fffffff9ull, 0x0000000100000002ull, 0x0000000000000000ull), // and64 X off 0
    ALU(0xa4, 0, -3, 0x80000000fffffff9ull, 0x0000000100000002ull, 0x0000000000000004ull), // xor32 K off 0
    ALU(0xac, 0, -3, 0x80000000fffffff9ull, 0x0000000100000002ull, 0x00000000fffffffbull), // xor32 X off 0
    ALU(0xa7, 0, -3, 0x80000000fffffff9ull, 0x0000000100000002ull, 0x7fffffff00000004ull), // xor64 K off 0
    ALU(0xaf, 0, -3, 0x80000000fffffff9ull, 0x0000000100000002ull, 0x80000001fffffffbull), // xor64 X off 0
    ALU(0x64, 0, 4, 0x80000000fffffff9ull, 0x0000000000000021ull, 0x00000000ffffff90ull), // lsh32 K off 0
    ALU(0x6c, 0, 4, 0x80000000fffffff9ull, 0x0000000000000021ull, 0x00000000fffffff2ull), // lsh32 X off 0
    ALU(0x67, 0, 4, 0x80000000fffffff9ull, 0x0000000000000041ull, 0x0000000fffffff90ull), // lsh64 K off 0
    ALU(0x6f, 0, 4, 0x80000000fffffff9ull, 0x0000000000000041ull, 0x00000001fffffff2ull), // lsh64 X off 0
    ALU(0x74, 0, 4, 0x80000000fffffff9ull, 0x0000000000000021ull, 0x000000000fffffffull), // rsh32 K off 0
    ALU(0x7c, 0, 4, 0x80000000fffffff9ull, 0x0000000000000021ull, 0x000000007ffffffcull), // rsh32 X off 0
    ALU(0x77, 0, 4, 0x80000000fffffff9ull, 0x0000000000000041ull, 0x080000000fffffffull), // rsh64 K off 0
    ALU(0x7f, 0, 4, 0x80000000fffffff9ull, 0x0000000000000041ull, 0x400000007ffffffcull), // rsh64 X off 0
    ALU(0xc4, 0, 4, 0x80000000fffffff9ull, 0x0000000000000021ull, 0x00000000ffffffffull), // arsh32 K off 0
    ALU(0xcc, 0, 4, 0x80000000fffffff9ull, 0x0000000000000021ull, 0x00000000fffffffcull), // arsh32 X off 0
    ALU(0xc7, 0, 4, 0x80000000fffffff9ull, 0x0000000000000041ull, 0xf80000000fffffffull), // arsh64 K off 0
    ALU(0xcf, 0, 4, 0x80000000fffffff9ull, 0x0000000000000041ull, 0xc00000007ffffffcull), // arsh64 X off 0
    ALU(0x34, 0, -3, 0x80000000fffffff9ull, 0x0000000100000002ull, 0x0000000000000000ull), // div32 K off 0
    ALU(0x34, 1, -3, 0x80000000fffffff9ull, 0x0000000100000002ull, 0x0000000000000002ull), // div32 K off 1
    ALU(0x34, 2, -3, 0x80000000fffffff9ull, 0x0000000100000002ull, 0x80000000fffffff9ull), // div32 K off 2
    ALU(0x3c, 0, -3, 0x80000000fffffff9ull, 0x0000000100000002ull, 0x000000007ffffffcull), // div32 X off 0
    ALU(0x3c, 1, -3, 0x80000000fffffff9ull, 0x0000000100000002ull, 0x00000000fffffffdull), // div32 X off 1
    ALU(0x3c, 2, -3, 0x80000000fffffff9ull, 0x0000000100000002ull, 0x80000000fffffff9ull), // div32 X off 2
    ALU(0x37, 0, 3, 0x80000000fffffff9ull, 0x0000000100000002ull, 0x2aaaaaaafffffffdull), // div64 K off 0
    ALU(0x37, 1, -3, 0x80000000fffffff9ull, 0x0000000100000002ull, 0x2aaaaaaa55555557ull), // div64 K off 1
    ALU(0x37, 2, -3, 0x80000000fffffff9ull, 0x0000000100000002ull, 0x80000000fffffff9ull), // div64 K off 2
    ALU(0x3f, 0, -3, 0x80000000fffffff9ull, 0x0000000100000002ull, 0x000000007fffffffull), // div64 X off 0
    ALU(0x3f, 1, -3, 0x80000000fffffff9ull, 0x0000000100000002ull, 0xffffffff80000002ull), // div64 X off 1
    ALU(0x3f, 2, -3, 0x80000000fffffff9ull, 0x0000000100000002ull, 0x80000000fffffff9ull), // div64 X off 2
    ALU(0x94, 0, -3, 0x80000000fffffff9ull, 0x0000000100000002ull, 0x00000000fffffff9ull), // mod32 K off 0
    ALU(0x94, 1, -3, 0x80000000fffffff9ull, 0x0000000100000002ull, 0x00000000ffffffffull), // mod32 K off 1
    ALU(0x94, 2, -3, 0x80000000fffffff9ull, 0x0000000100000002ull, 0x80000000fffffff9ull), // mod32 K off 2
    ALU(0x9c, 0, -3, 0x80000000fffffff9ull, 0x0000000100000002ull, 0x0000000000000001ull), // mod32 X off 0
    ALU(0x9c, 1, -3, 0x80000000fffffff9ull, 0x0000000100000002ull, 0x00000000ffffffffull), // mod32 X off 1
    ALU(0x9c, 2, -3, 0x80000000fffffff9ull, 0x0000000100000002ull, 0x80000000fffffff9ull), // mod32 X off 2
    ALU(0x97, 0, 3, 0x80000000fffffff9ull, 0x0000000100000002ull, 0x0000000000000002ull), // mod64 K off 0
    ALU(0x97, 1, -3, 0x80000000fffffff9ull, 0x0000000100000002ull, 0xfffffffffffffffeull), // mod64 K off 1
    ALU(0x97, 2, -3, 0x80000000fffffff9ull, 0x0000000100000002ull, 0x80000000fffffff9ull), // mod64 K off 2
    ALU(0x9f, 0, -3, 0x80000000fffffff9ull, 0x0000000100000002ull, 0x00000000fffffffbull), // mod64 X off 0
    ALU(0x9f, 1, -3, 0x80000000fffffff9ull, 0x0000000100000002ull, 0xfffffffffffffff5ull), // mod64 X off 1
    ALU(0x9f, 2, -3, 0x80000000fffffff9ull, 0x0000000100000002ull, 0x80000000fffffff9ull), // mod64 X off 2
    ALU(0x84, 0, -3, 0x80000000fffffff9ull, 0x0000000100000002ull, 0x0000000000000007ull), // neg32 K off 0
    ALU(0x87, 0, -3, 0x80000000fffffff9ull, 0x0000000100000002ull, 0x7fffffff00000007ull), // neg64 K off 0
    ALU(0xb4, 0, -3, 0x80000000fffffff9ull, 0x0000000100000002ull, 0x00000000fffffffdull), // mov32 K off 0
    ALU(0xbc, 0, -3, 0x80000000fffffff9ull, 0x123456788765ab80ull, 0x000000008765ab80ull), // mov32 X off 0
    ALU(0xbc, 8, -3, 0x80000000fffffff9ull, 0x123456788765ab80ull, 0x00000000ffffff80ull), // mov32 X off 8
    ALU(0xbc, 16, -3, 0x80000000fffffff9ull, 0x123456788765ab80ull, 0x00000000ffffab80ull), // mov32 X off 16
    ALU(0xbc, 7, -3, 0x80000000fffffff9ull, 0x123456788765ab80ull, 0x80000000fffffff9ull), // mov32 X off 7
    ALU(0xb7, 0, -3, 0x80000000fffffff9ull, 0x0000000100000002ull, 0xfffffffffffffffdull), // mov64 K off 0
    ALU(0xbf, 0, -3, 0x80000000fffffff9ull, 0x123456788765ab80ull, 0x123456788765ab80ull), // mov64 X off 0
    ALU(0xbf, 8, -3, 0x80000000fffffff9ull, 0x123456788765ab80ull, 0xffffffffffffff80ull), // mov64 X off 8
    ALU(0xbf, 16, -3, 0x80000000fffffff9ull, 0x123456788765ab80ull, 0xffffffffffffab80ull), // mov64 X off 16
    ALU(0xbf, 32, -3, 0x80000000fffffff9ull, 0x123456788765ab80ull, 0xffffffff8765ab80ull), // mov64 X off 32
    ALU(0xbf, 7, -3, 0x80000000fffffff9ull, 0x123456788765ab80ull, 0x80000000fffffff9ull), // mov64 X off 7
    ALU(0x04, 0, 1, 0x00000000ffffffffull, 0x0000000000000000ull, 0x0000000000000000ull), // 32-bit add wraps to 0
    ALU(0x6c, 0, 0, 0x0000000000000001ull, 0x0000000000000021ull, 0x0000000000000002ull), // 32-bit lsh by 33 is by 1
    ALU(0x3c, 1, 0, 0x0000abcdfffffff9ull, 0x0000000000000002ull, 0x00000000fffffffdull), // signed 32 div -7/2
    ALU(0x9c, 1, 0, 0x00000000fffffff9ull, 0x0000000000000002ull, 0x00000000ffffffffull), // signed 32 mod -7%2
    ALU(0x3c, 1, 0, 0x0000000080000000ull, 0xffffffffffffffffull, 0x0000000080000000ull), // signed 32 div INT_MIN/-1
    ALU(0x3f, 1, 0, 0xfffffffffffffff9ull, 0xfffffffffffffffeull, 0x0000000000000003ull), // signed 64 div -7/-2
    ALU(0x9f, 1, 0, 0xfffffffffffffff9ull, 0xfffffffffffffffeull, 0xffffffffffffffffull), // signed 64 mod -7%-2
    ALU(0x97, 1, 3, 0x0000000000000007ull, 0x0000000000000000ull, 0x0000000000000001ull), // signed 64 mod K
    ALU(0xd4, 0, 16, 0x1122334455667788ull, 0x0000000000000000ull, 0x0000000000008877ull), // end 0xd4 imm 16
    ALU(0xd4, 0, 32, 0x1122334455667788ull, 0x0000000000000000ull, 0x0000000088776655ull), // end 0xd4 imm 32
    ALU(0xd4, 0, 64, 0x1122334455667788ull, 0x0000000000000000ull, 0x8877665544332211ull), // end 0xd4 imm 64
    ALU(0xd4, 0, 8, 0x1122334455667788ull, 0x0000000000000000ull, 0x1122334455667788ull), // end 0xd4 imm 8
    ALU(0xd7, 0, 16, 0x1122334455667788ull, 0x0000000000000000ull, 0x0000000000008877ull), // end 0xd7 imm 16
    ALU(0xd7, 0, 32, 0x1122334455667788ull, 0x0000000000000000ull, 0x0000000088776655ull), // end 0xd7 imm 32
    ALU(0xd7, 0, 64, 0x1122334455667788ull, 0x0000000000000000ull, 0x8877665544332211ull), // end 0xd7 imm 64
    ALU(0xd7, 0, 8, 0x1122334455667788ull, 0x0000000000000000ull, 0x1122334455667788ull), // end 0xd7 imm 8
    ALU(0xdc, 0, 16, 0x1122334455667788ull, 0x0000000000000000ull, 0x0000000000007788ull), // end 0xdc imm 16
    ALU(0xdc, 0, 32, 0x1122334455667788ull, 0x0000000000000000ull, 0x0000000055667788ull), // end 0xdc imm 32
    ALU(0xdc, 0, 64, 0x1122334455667788ull, 0x0000000000000000ull, 0x1122334455667788ull), // end 0xdc imm 64
    ALU(0xdc, 0, 8, 0x1122334455667788ull, 0x0000000000000000ull, 0x1122334455667788ull), // end 0xdc imm 8
    JMP(0x15, 1, 0xfffffffffffffffeull, 0x0000000000000000ull, false), // jeq64 K
    JMP(0x15, 5, 0x0000000000000005ull, 0x0000000000000000ull, true), // jeq64 K
    JMP(0x15, -2, 0x0000000000000001ull, 0x0000000000000000ull, false), // jeq64 K
    JMP(0x1d, 0, 0xfffffffffffffffeull, 0x0000000000000001ull, false), // jeq64 X
    JMP(0x1d, 0, 0x0000000000000005ull, 0x0000000000000005ull, true), // jeq64 X
    JMP(0x1d, 0, 0x0000000000000001ull, 0xfffffffffffffffeull, false), // jeq64 X
    JMP(0x16, 1, 0x00000001fffffffeull, 0x0000000000000000ull, false), // jeq32 K
    JMP(0x16, 5, 0x0000000700000005ull, 0x0000000000000000ull, true), // jeq32 K
    JMP(0x16, -2, 0xffffffff00000001ull, 0x0000000000000000ull, false), // jeq32 K
    JMP(0x1e, 0, 0x00000001fffffffeull, 0xffffffff00000001ull, false), // jeq32 X
    JMP(0x1e, 0, 0x0000000700000005ull, 0x0000000900000005ull, true), // jeq32 X
    JMP(0x1e, 0, 0xffffffff00000001ull, 0x00000000fffffffeull, false), // jeq32 X
    JMP(0x25, 1, 0xfffffffffffffffeull, 0x0000000000000000ull, true), // jgt64 K
    JMP(0x25, 5, 0x0000000000000005ull, 0x0000000000000000ull, false), // jgt64 K
    JMP(0x25, -2, 0x0000000000000001ull, 0x0000000000000000ull, false), // jgt64 K
    JMP(0x2d, 0, 0xfffffffffffffffeull, 0x0000000000000001ull, true), // jgt64 X
    JMP(0x2d, 0, 0x0000000000000005ull, 0x0000000000000005ull, false), // jgt64 X
    JMP(0x2d, 0, 0x0000000000000001ull, 0xfffffffffffffffeull, false), // jgt64 X
    JMP(0x26, 1, 0x00000001fffffffeull, 0x0000000000000000ull, true), // jgt32 K
    JMP(0x26, 5, 0x0000000700000005ull, 0x0000000000000000ull, false), // jgt32 K
    JMP(0x26, -2, 0xffffffff00000001ull, 0x0000000000000000ull, false), // jgt32 K
    JMP(0x2e, 0, 0x00000001fffffffeull, 0xffffffff00000001ull, true), // jgt32 X
    JMP(0x2e, 0, 0x0000000700000005ull, 0x0000000900000005ull, false), // jgt32 X
    JMP(0x2e, 0, 0xffffffff00000001ull, 0x00000000fffffffeull, false), // jgt32 X
    JMP(0x35, 1, 0xfffffffffffffffeull, 0x0000000000000000ull, true), // jge64 K
    JMP(0x35, 5, 0x0000000000000005ull, 0x0000000000000000ull, true), // jge64 K
    JMP(0x35, -2, 0x0000000000000001ull, 0x0000000000000000ull, false), // jge64 K
    JMP(0x3d, 0, 0xfffffffffffffffeull, 0x0000000000000001ull, true), // jge64 X
    JMP(0x3d, 0, 0x0000000000000005ull, 0x0000000000000005ull, true), // jge64 X
    JMP(0x3d, 0, 0x0000000000000001ull, 0xfffffffffffffffeull, false), // jge64 X
    JMP(0x36, 1, 0x00000001fffffffeull, 0x0000000000000000ull, true), // jge32 K
    JMP(0x36, 5, 0x0000000700000005ull, 0x0000000000000000ull, true), // jge32 K
    JMP(0x36, -2, 0xffffffff00000001ull, 0x0000000000000000ull, false), // jge32 K
    JMP(0x3e, 0, 0x00000001fffffffeull, 0xffffffff00000001ull, true), // jge32 X
    JMP(0x3e, 0, 0x0000000700000005ull, 0x0000000900000005ull, true), // jge32 X
    JMP(0x3e, 0, 0xffffffff00000001ull, 0x00000000fffffffeull, false), // jge32 X
    JMP(0x45, 1, 0xfffffffffffffffeull, 0x0000000000000000ull, false), // jset64 K
    JMP(0x45, 5, 0x0000000000000005ull, 0x0000000000000000ull, true), // jset64 K
    JMP(0x45, -2, 0x0000000000000001ull, 0x0000000000000000ull, false), // jset64 K
    JMP(0x4d, 0, 0xfffffffffffffffeull, 0x0000000000000001ull, false), // jset64 X
    JMP(0x4d, 0, 0x0000000000000005ull, 0x0000000000000005ull, true), // jset64 X
    JMP(0x4d, 0, 0x0000000000000001ull, 0xfffffffffffffffeull, false), // jset64 X
    JMP(0x46, 1, 0x00000001fffffffeull, 0x0000000000000000ull, false), // jset32 K
    JMP(0x46, 5, 0x0000000700000005ull, 0x0000000000000000ull, true), // jset32 K
    JMP(0x46, -2, 0xffffffff00000001ull, 0x0000000000000000ull, false), // jset32 K
    JMP(0x4e, 0, 0x00000001fffffffeull, 0xffffffff00000001ull, false), // jset32 X
    JMP(0x4e, 0, 0x0000000700000005ull, 0x0000000900000005ull, true), // jset32 X
    JMP(0x4e, 0, 0xffffffff00000001ull, 0x00000000fffffffeull, false), // jset32 X
    JMP(0x55, 1, 0xfffffffffffffffeull, 0x0000000000000000ull, true), // jne64 K
    JMP(0x55, 5, 0x0000000000000005ull, 0x0000000000000000ull, false), // jne64 K
    JMP(0x55, -2, 0x0000000000000001ull, 0x0000000000000000ull, true), // jne64 K
    JMP(0x5d, 0, 0xfffffffffffffffeull, 0x0000000000000001ull, true), // jne64 X
    JMP(0x5d, 0, 0x0000000000000005ull, 0x0000000000000005ull, false), // jne64 X
    JMP(0x5d, 0, 0x0000000000000001ull, 0xfffffffffffffffeull, true), // jne64 X
    JMP(0x56, 1, 0x00000001fffffffeull, 0x0000000000000000ull, true), // jne32 K
    JMP(0x56, 5, 0x0000000700000005ull, 0x0000000000000000ull, false), // jne32 K
    JMP(0x56, -2, 0xffffffff00000001ull, 0x0000000000000000ull, true), // jne32 K
    JMP(0x5e, 0, 0x00000001fffffffeull, 0xffffffff00000001ull, true), // jne32 X
    JMP(0x5e, 0, 0x0000000700000005ull, 0x0000000900000005ull, false), // jne32 X
    JMP(0x5e, 0, 0xffffffff00000001ull, 0x00000000fffffffeull, true), // jne32 X
    JMP(0x65, 1, 0xfffffffffffffffeull, 0x0000000000000000ull, false), // jsgt64 K
    JMP(0x65, 5, 0x0000000000000005ull, 0x0000000000000000ull, false), // jsgt64 K
    JMP(0x65, -2, 0x0000000000000001ull, 0x0000000000000000ull, true), // jsgt64 K
    JMP(0x6d, 0, 0xfffffffffffffffeull, 0x0000000000000001ull, false), // jsgt64 X
    JMP(0x6d, 0, 0x0000000000000005ull, 0x0000000000000005ull, false), // jsgt64 X
    JMP(0x6d, 0, 0x0000000000000001ull, 0xfffffffffffffffeull, true), // jsgt64 X
    JMP(0x66, 1, 0x00000001fffffffeull, 0x0000000000000000ull, false), // jsgt32 K
    JMP(0x66, 5, 0x0000000700000005ull, 0x0000000000000000ull, false), // jsgt32 K
    JMP(0x66, -2, 0xffffffff00000001ull, 0x0000000000000000ull, true), // jsgt32 K
    JMP(0x6e, 0, 0x00000001fffffffeull, 0xffffffff00000001ull, false), // jsgt32 X
    JMP(0x6e, 0, 0x0000000700000005ull, 0x0000000900000005ull, false), // jsgt32 X
    JMP(0x6e, 0, 0xffffffff00000001ull, 0x00000000fffffffeull, true), // jsgt32 X
    JMP(0x75, 1, 0xfffffffffffffffeull, 0x0000000000000000ull, false), // jsge64 K
    JMP(0x75, 5, 0x0000000000000005ull, 0x0000000000000000ull, true), // jsge64 K
    JMP(0x75, -2, 0x0000000000000001ull, 0x0000000000000000ull, true), // jsge64 K
    JMP(0x7d, 0, 0xfffffffffffffffeull, 0x0000000000000001ull, false), // jsge64 X
    JMP(0x7d, 0, 0x0000000000000005ull, 0x0000000000000005ull, true), // jsge64 X
    JMP(0x7d, 0, 0x0000000000000001ull, 0xfffffffffffffffeull, true), // jsge64 X
    JMP(0x76, 1, 0x00000001fffffffeull, 0x0000000000000000ull, false), // jsge32 K
    JMP(0x76, 5, 0x0000000700000005ull, 0x0000000000000000ull, true), // jsge32 K
    JMP(0x76, -2, 0xffffffff00000001ull, 0x0000000000000000ull, true), // jsge32 K
    JMP(0x7e, 0, 0x00000001fffffffeull, 0xffffffff00000001ull, false), // jsge32 X
    JMP(0x7e, 0, 0x0000000700000005ull, 0x0000000900000005ull, true), // jsge32 X
    JMP(0x7e, 0, 0xffffffff00000001ull, 0x00000000fffffffeull, true), // jsge32 X
    JMP(0xa5, 1, 0xfffffffffffffffeull, 0x0000000000000000ull, false), // jlt64 K
    JMP(0xa5, 5, 0x0000000000000005ull, 0x0000000000000000ull, false), // jlt64 K
    JMP(0xa5, -2, 0x0000000000000001ull, 0x0000000000000000ull, true), // jlt64 K
    JMP(0xad, 0, 0xfffffffffffffffeull, 0x0000000000000001ull, false), // jlt64 X
    JMP(0xad, 0, 0x0000000000000005ull, 0x0000000000000005ull, false), // jlt64 X
    JMP(0xad, 0, 0x0000000000000001ull, 0xfffffffffffffffeull, true), // jlt64 X
    JMP(0xa6, 1, 0x00000001fffffffeull, 0x0000000000000000ull, false), // jlt32 K
    JMP(0xa6, 5, 0x0000000700000005ull, 0x0000000000000000ull, false), // jlt32 K
    JMP(0xa6, -2, 0xffffffff00000001ull, 0x0000000000000000ull, true), // jlt32 K
    JMP(0xae, 0, 0x00000001fffffffeull, 0xffffffff00000001ull, false), // jlt32 X
    JMP(0xae, 0, 0x0000000700000005ull, 0x0000000900000005ull, false), // jlt32 X
    JMP(0xae, 0, 0xffffffff00000001ull, 0x00000000fffffffeull, true), // jlt32 X
    JMP(0xb5, 1, 0xfffffffffffffffeull, 0x0000000000000000ull, false), // jle64 K
    JMP(0xb5, 5, 0x0000000000000005ull, 0x0000000000000000ull, true), // jle64 K
    JMP(0xb5, -2, 0x0000000000000001ull, 0x0000000000000000ull, true), // jle64 K
    JMP(0xbd, 0, 0xfffffffffffffffeull, 0x0000000000000001ull, false), // jle64 X
    JMP(0xbd, 0, 0x0000000000000005ull, 0x0000000000000005ull, true), // jle64 X
    JMP(0xbd, 0, 0x0000000000000001ull, 0xfffffffffffffffeull, true), // jle64 X
    JMP(0xb6, 1, 0x00000001fffffffeull, 0x0000000000000000ull, false), // jle32 K
    JMP(0xb6, 5, 0x0000000700000005ull, 0x0000000000000000ull, true), // jle32 K
    JMP(0xb6, -2, 0xffffffff00000001ull, 0x0000000000000000ull, true), // jle32 K
    JMP(0xbe, 0, 0x00000001fffffffeull, 0xffffffff00000001ull, false), // jle32 X
    JMP(0xbe, 0, 0x0000000700000005ull, 0x0000000900000005ull, true), // jle32 X
    JMP(0xbe, 0, 0xffffffff00000001ull, 0x00000000fffffffeull, true), // jle32 X
    JMP(0xc5, 1, 0xfffffffffffffffeull, 0x0000000000000000ull, true), // jslt64 K
    JMP(0xc5, 5, 0x0000000000000005ull, 0x0000000000000000ull, false), // jslt64 K
    JMP(0xc5, -2, 0x0000000000000001ull, 0x0000000000000000ull, false), // jslt64 K
    JMP(0xcd, 0, 0xfffffffffffffffeull, 0x0000000000000001ull, true), // jslt64 X
    JMP(0xcd, 0, 0x0000000000000005ull, 0x0000000000000005ull, false), // jslt64 X
    JMP(0xcd, 0, 0x0000000000000001ull, 0xfffffffffffffffeull, false), // jslt64 X
    JMP(0xc6, 1, 0x00000001fffffffeull, 0x0000000000000000ull, true), // jslt32 K
    JMP(0xc6, 5, 0x0000000700000005ull, 0x0000000000000000ull, false), // jslt32 K
    JMP(0xc6, -2, 0xffffffff00000001ull, 0x0000000000000000ull, false), // jslt32 K
    JMP(0xce, 0, 0x00000001fffffffeull, 0xffffffff00000001ull, true), // jslt32 X
    JMP(0xce, 0, 0x0000000700000005ull, 0x0000000900000005ull, false), // jslt32 X
    JMP(0xce, 0, 0xffffffff00000001ull, 0x00000000fffffffeull, false), // jslt32 X
    JMP(0xd5, 1, 0xfffffffffffffffeull, 0x0000000000000000ull, true), // jsle64 K
    JMP(0xd5, 5, 0x0000000000000005ull, 0x0000000000000000ull, true), // jsle64 K
    JMP(0xd5, -2, 0x0000000000000001ull, 0x0000000000000000ull, false), // jsle64 K
    JMP(0xdd, 0, 0xfffffffffffffffeull, 0x0000000000000001ull, true), // jsle64 X
    JMP(0xdd, 0, 0x0000000000000005ull, 0x0000000000000005ull, true), // jsle64 X
    JMP(0xdd, 0, 0x0000000000000001ull, 0xfffffffffffffffeull, false), // jsle64 X
    JMP(0xd6, 1, 0x00000001fffffffeull, 0x0000000000000000ull, true), // jsle32 K
    JMP(0xd6, 5, 0x0000000700000005ull, 0x0000000000000000ull, true), // jsle32 K
    JMP(0xd6, -2, 0xffffffff00000001ull, 0x0000000000000000ull, false), // jsle32 K
    JMP(0xde, 0, 0x00000001fffffffeull, 0xffffffff00000001ull, true), // jsle32 X
    JMP(0xde, 0, 0x0000000700000005ull, 0x0000000900000005ull, true), // jsle32 X
    JMP(0xde, 0, 0xffffffff00000001ull, 0x00000000fffffffeull, false), // jsle32 X
    JMP(0x05, 0, 0x0000000000000000ull, 0x0000000000000000ull, true), // ja
    JMP(0x06, 2, 0x0000000000000000ull, 0x0000000000000000ull, true), // ja32 by imm
    // 64-bit immediate in two instructions.
    {ALU_CASE, 0x18, 0, s32(0x89abcdef), 0x01234567, 0, 5, 7, 0, 0x0123456789abcdefull, 7, 0, 0, 0},
    // Loads, zero- and sign-extended.
    LD(0x61, 4, 0x89abcdefull, 0x89abcdefull),
    LD(0x69, 2, 0x89abull, 0x89abull),
    LD(0x71, 1, 0x89ull, 0x89ull),
    LD(0x79, 8, 0x89abcdef01234567ull, 0x89abcdef01234567ull),
    LD(0x81, 4, 0x89abcdefull, 0xffffffff89abcdefull),
    LD(0x81, 4, 0x79abcdefull, 0x79abcdefull),
    LD(0x89, 2, 0x8bcdull, 0xffffffffffff8bcdull),
    LD(0x91, 1, 0x80ull, 0xffffffffffffff80ull),
    LD(0x91, 1, 0x7full, 0x7full),
    // Probing loads give 0 (no fault-tolerant read here).
    LD(0x21, 4, 0x89abcdefull, 0), LD(0x29, 2, 0x89abull, 0), LD(0x31, 1, 0x89ull, 0),
    LD(0x39, 8, 0x89abcdef01234567ull, 0), LD(0x41, 4, 0x89abcdefull, 0), LD(0x49, 2, 0x89abull, 0),
    LD(0x51, 1, 0x89ull, 0),
    // Stores of the immediate (truncated, sign-extended for the double-word) and of R2.
    ST(0x62, -2, 0, 4, 0xfffffffeull),
    ST(0x6a, 0x12345, 0, 2, 0x2345ull),
    ST(0x72, 0x1ff, 0, 1, 0xffull),
    ST(0x7a, -2, 0, 8, 0xfffffffffffffffeull),
    ST(0x7a, 0x7fffffff, 0, 8, 0x7fffffffull),
    ST(0x63, 0, 0x1122334455667788ull, 4, 0x55667788ull),
    ST(0x6b, 0, 0x1122334455667788ull, 2, 0x7788ull),
    ST(0x73, 0, 0x1122334455667788ull, 1, 0x88ull),
    ST(0x7b, 0, 0x1122334455667788ull, 8, 0x1122334455667788ull),
    // Speculation barrier: nothing changes.
    ST(0xc2, 0, 0x99, 8, 0xa5a5a5a5a5a5a5a5ull),
    // Word atomics: the old value (zero-extended) to R2 with fetch, to R0 for compare-exchange.
    ATOMIC(0xc3, 0x00, 0, 0xffffffff0000ff01ull, 4, 0xf0f0000full, 0, 0xffffffff0000ff01ull, 0xf0f0ff10ull),
    ATOMIC(0xc3, 0x01, 0, 0xffffffff0000ff01ull, 4, 0xf0f0000full, 0, 0xf0f0000full, 0xf0f0ff10ull),
    ATOMIC(0xc3, 0x40, 0, 0xffffffff0000ff01ull, 4, 0xf0f0000full, 0, 0xffffffff0000ff01ull, 0xf0f0ff0full),
    ATOMIC(0xc3, 0x41, 0, 0xffffffff0000ff01ull, 4, 0xf0f0000full, 0, 0xf0f0000full, 0xf0f0ff0full),
    ATOMIC(0xc3, 0x50, 0, 0xffffffff0000ff01ull, 4, 0xf0f0000full, 0, 0xffffffff0000ff01ull, 0x00000001ull),
    ATOMIC(0xc3, 0x51, 0, 0xffffffff0000ff01ull, 4, 0xf0f0000full, 0, 0xf0f0000full, 0x00000001ull),
    ATOMIC(0xc3, 0xa0, 0, 0xffffffff0000ff01ull, 4, 0xf0f0000full, 0, 0xffffffff0000ff01ull, 0xf0f0ff0eull),
    ATOMIC(0xc3, 0xa1, 0, 0xffffffff0000ff01ull, 4, 0xf0f0000full, 0, 0xf0f0000full, 0xf0f0ff0eull),
    ATOMIC(0xc3, 0xe1, 0, 0xffffffff0000ff01ull, 4, 0xf0f0000full, 0, 0xf0f0000full, 0x0000ff01ull),
    ATOMIC(0xc3, 0xf1, 0x1f0f0000full, 0xffffffff0000ff01ull, 4, 0xf0f0000full, 0xf0f0000full,
           0xffffffff0000ff01ull, 0x0000ff01ull),
    ATOMIC(0xc3, 0xf1, 5, 0xffffffff0000ff01ull, 4, 0xf0f0000full, 0xf0f0000full, 0xffffffff0000ff01ull,
           0xf0f0000full),
    // Double-word atomics.
    ATOMIC(0xdb, 0x00, 0, 0x0f0000000000ff01ull, 8, 0xf0f0f0f00000000full, 0, 0x0f0000000000ff01ull,
           0xfff0f0f00000ff10ull),
    ATOMIC(0xdb, 0x01, 0, 0x0f0000000000ff01ull, 8, 0xf0f0f0f00000000full, 0, 0xf0f0f0f00000000full,
           0xfff0f0f00000ff10ull),
    ATOMIC(0xdb, 0x40, 0, 0x0f0000000000ff01ull, 8, 0xf0f0f0f00000000full, 0, 0x0f0000000000ff01ull,
           0xfff0f0f00000ff0full),
    ATOMIC(0xdb, 0x41, 0, 0x0f0000000000ff01ull, 8, 0xf0f0f0f00000000full, 0, 0xf0f0f0f00000000full,
           0xfff0f0f00000ff0full),
    ATOMIC(0xdb, 0x50, 0, 0x0f0000000000ff01ull, 8, 0xf0f0f0f00000000full, 0, 0x0f0000000000ff01ull,
           0x0000000000000001ull),
    ATOMIC(0xdb, 0x51, 0, 0x0f0000000000ff01ull, 8, 0xf0f0f0f00000000full, 0, 0xf0f0f0f00000000full,
           0x0000000000000001ull),
    ATOMIC(0xdb, 0xa0, 0, 0x0f0000000000ff01ull, 8, 0xf0f0f0f00000000full, 0, 0x0f0000000000ff01ull,
           0xfff0f0f00000ff0eull),
    ATOMIC(0xdb, 0xa1, 0, 0x0f0000000000ff01ull, 8, 0xf0f0f0f00000000full, 0, 0xf0f0f0f00000000full,
           0xfff0f0f00000ff0eull),
    ATOMIC(0xdb, 0xe1, 0, 0x0f0000000000ff01ull, 8, 0xf0f0f0f00000000full, 0, 0xf0f0f0f00000000full,
           0x0f0000000000ff01ull),
    ATOMIC(0xdb, 0xf1, 0xf0f0f0f00000000full, 0x0f0000000000ff01ull, 8, 0xf0f0f0f00000000full,
           0xf0f0f0f00000000full, 0x0f0000000000ff01ull, 0x0f0000000000ff01ull),
    ATOMIC(0xdb, 0xf1, 0x000000000000000full, 0x0f0000000000ff01ull, 8, 0xf0f0f0f00000000full,
           0xf0f0f0f00000000full, 0x0f0000000000ff01ull, 0xf0f0f0f00000000full),
    // Store-release of bytes, halves and words at R1 + 8.
    ATOMIC(0xd3, 0x110, 0, 0x1122334455667788ull, 1, 0xa5ull, 0, 0x1122334455667788ull, 0x88ull),
    ATOMIC(0xcb, 0x110, 0, 0x1122334455667788ull, 2, 0xa5a5ull, 0, 0x1122334455667788ull, 0x7788ull),
    ATOMIC(0xc3, 0x110, 0, 0x1122334455667788ull, 4, 0xa5a5a5a5ull, 0, 0x1122334455667788ull, 0x55667788ull),
    // Load-acquire into R1 from R2 + 8, zero-extended.
    {MEM_CASE, 0xd3, MEM_OFF, 0x100, 0, 0, 0x5555, BUF, 0, 0x89, BUF, 1, 0x89, 0x89},
    {MEM_CASE, 0xcb, MEM_OFF, 0x100, 0, 0, 0x5555, BUF, 0, 0x89ab, BUF, 2, 0x89ab, 0x89ab},
    {MEM_CASE, 0xc3, MEM_OFF, 0x100, 0, 0, 0x5555, BUF, 0, 0x89abcdef, BUF, 4, 0x89abcdef, 0x89abcdef},
};
#undef ALU
#undef JMP
#undef LD
#undef ST
#undef ATOMIC

// Whether a case needs the generic 64-bit atomics (which lock with interrupts off: not
// available to a user-mode program).
constexpr bool needs_atomic64(const op_case &c) { return c.code == 0xdb; }

// Runs one case; on a mismatch calls report (what differs, got, want) and returns false.
using report_fn = void (*)(const op_case &c, const char *what, u64 got, u64 want);

inline u64 buf_value(const op_case &c, u64 v, u64 buf)
{
    return v == BUF ? buf : v;
}

inline bool run_op_case(const op_case &c, report_fn report)
{
    alignas(8) u8 buf[24];
    for (auto &b : buf)
        b = 0xa5;
    u8 *at = buf + MEM_OFF;
    switch (c.mem_size) {
    case 1: { u8 v = u8(c.mem_in); __builtin_memcpy(at, &v, 1); break; }
    case 2: { u16 v = u16(c.mem_in); __builtin_memcpy(at, &v, 2); break; }
    case 4: { u32 v = u32(c.mem_in); __builtin_memcpy(at, &v, 4); break; }
    case 8: { u64 v = c.mem_in; __builtin_memcpy(at, &v, 8); break; }
    }
    u64 addr = u64(uintptr_t(buf));
    bpf_insn prog[5];
    const u8 r01 = (1 << 4) | 2; // dst R1, src R2
    if (c.k == JMP_CASE) {
        prog[0] = {c.code, r01, c.off, c.imm};
        prog[1] = BPF_RAW_INSN(0xb7, 0, 0, 0, 1); // R0 = 1
        prog[2] = BPF_RAW_INSN(0x95, 0, 0, 0, 0);
        prog[3] = BPF_RAW_INSN(0xb7, 0, 0, 0, 2); // R0 = 2
        prog[4] = BPF_RAW_INSN(0x95, 0, 0, 0, 0);
    } else if (c.code == 0x18) {
        prog[0] = {c.code, r01, 0, c.imm};
        prog[1] = {0, 0, 0, c.imm2};
        prog[2] = BPF_RAW_INSN(0x95, 0, 0, 0, 0);
    } else {
        prog[0] = {c.code, r01, c.off, c.imm};
        prog[1] = BPF_RAW_INSN(0x95, 0, 0, 0, 0);
    }
    u64 regs[MAX_BPF_EXT_REG] = {};
    regs[0] = buf_value(c, c.r0, addr);
    regs[1] = buf_value(c, c.r1, addr);
    regs[2] = buf_value(c, c.r2, addr);
    u64 ret = ___bpf_prog_run(regs, prog);
    bool ok = true;
    auto check = [&](const char *what, u64 got, u64 want) {
        if (got != want) {
            report(c, what, got, want);
            ok = false;
        }
    };
    check("R0", ret, buf_value(c, c.r0_out, addr));
    check("R1", regs[1], buf_value(c, c.r1_out, addr));
    check("R2", regs[2], buf_value(c, c.r2_out, addr));
    u64 mem = 0;
    switch (c.mem_size) {
    case 1: { u8 v; __builtin_memcpy(&v, at, 1); mem = v; break; }
    case 2: { u16 v; __builtin_memcpy(&v, at, 2); mem = v; break; }
    case 4: { u32 v; __builtin_memcpy(&v, at, 4); mem = v; break; }
    case 8: { u64 v; __builtin_memcpy(&v, at, 8); mem = v; break; }
    }
    if (c.mem_size)
        check("memory", mem, c.mem_out);
    for (unsigned i = 0; i < sizeof(buf); i++)
        if ((i < unsigned(MEM_OFF) || i >= unsigned(MEM_OFF) + c.mem_size) && buf[i] != 0xa5)
            check("memory beside the access", buf[i], 0xa5);
    return ok;
}

} // namespace bpf_cases
