// Loads and stores (every width, sign-extending, byte-reversed, indexed and update forms),
// multiple and string transfers, lwarx/stwcx., dcbz, and conditional branches with the
// count register and link forms.
#include "diff.h"

using namespace diff;
using vorel::u32;
using vorel::u8;

namespace {

// The alignment matches the 32-byte cache block of the 750, so the block cleared by dcbz starts
// exactly at a multiple of 32 within this buffer.
alignas(32) u8 mem[256];

// Prints mem[0] to mem[63], which is base - 32 to base + 31 for the base used in tt_main. It also
// ends the line, so callers add no newline of their own.
void dump_mem()
{
    for (unsigned i = 0; i < 64; i++)
        hex(mem[i], 2);
    nl();
}

// As 37 is odd, the 256 bytes are all different, and a load from a wrong address gives a wrong
// value. At base + 3 the index is 35, and 35 * 37 + 0x81 is 0x90 in the low byte, which is what
// lbz returns.
void fill()
{
    for (unsigned i = 0; i < sizeof mem; i++)
        mem[i] = u8(i * 37 + 0x81);
}

// The address reaches the asm as a plain number in a register, so without "memory" the compiler
// could reorder or drop the accesses to mem around it.
#define CLOBBERS "memory", "xer", "cr0", "cr1", "cr2", "cr3", "cr4", "cr5", "cr6", "cr7"

// v is the value loaded or stored; ea is the base register afterwards, which differs from the
// input only for the update forms.
struct two {
    u32 v, ea;
};

// The base is copied into %[e] first, so an update form changes the copy that is reported and not
// the input register. The "b" constraint keeps it out of r0, which would read as zero here, and
// the early clobbers keep %[v] and %[e] apart, as an update load requires.
#define LD(fn, insn, off)                                                                          \
    two fn(u32 base)                                                                               \
    {                                                                                              \
        two o;                                                                                     \
        asm volatile("mr %[e],%[b]\n\t" insn " %[v]," #off "(%[e])" : [v] "=&r"(o.v), [e] "=&b"(o.ea) : [b] "r"(base) : CLOBBERS); \
        return o;                                                                                  \
    }
// The offset travels in a register, as the indexed forms take no displacement.
#define LDX(fn, insn, off)                                                                         \
    two fn(u32 base)                                                                               \
    {                                                                                              \
        two o;                                                                                     \
        u32 x = off;                                                                               \
        asm volatile("mr %[e],%[b]\n\t" insn " %[v],%[e],%[x]" : [v] "=&r"(o.v), [e] "=&b"(o.ea) : [b] "r"(base), [x] "r"(x) : CLOBBERS); \
        return o;                                                                                  \
    }
// The bytes of the stored pattern all differ, so the stored part is recognisable: stb writes bb
// and sth writes aa bb.
#define ST(fn, insn, off)                                                                          \
    two fn(u32 base)                                                                               \
    {                                                                                              \
        two o{0x8899aabb, 0};                                                                      \
        asm volatile("mr %[e],%[b]\n\t" insn " %[v]," #off "(%[e])" : [e] "=&b"(o.ea) : [b] "r"(base), [v] "r"(o.v) : CLOBBERS); \
        return o;                                                                                  \
    }
// Uses another pattern than ST. The byte-reversed forms write it backwards: sthbrx stores ff ee
// and stwbrx stores ff ee dd cc.
#define STX(fn, insn, off)                                                                         \
    two fn(u32 base)                                                                               \
    {                                                                                              \
        two o{0xccddeeff, 0};                                                                      \
        u32 x = off;                                                                               \
        asm volatile("mr %[e],%[b]\n\t" insn " %[v],%[e],%[x]" : [e] "=&b"(o.ea) : [b] "r"(base), [x] "r"(x), [v] "r"(o.v) : CLOBBERS); \
        return o;                                                                                  \
    }

// Many offsets are odd, so halfword and word accesses are also tried unaligned. For lhau 10 the
// bytes are 93 b8, which sign-extend to 0xffff93b8; for lhbrx 25 they are be e3, which load as
// 0xe3be.
LD(lbz, "lbz", 3) LD(lbzu, "lbzu", 5) LD(lhz, "lhz", 7) LD(lhzu, "lhzu", -2) LD(lha, "lha", 9)
LD(lhau, "lhau", 10) LD(lwz, "lwz", 13) LD(lwzu, "lwzu", 4)
LDX(lbzx, "lbzx", 17) LDX(lbzux, "lbzux", 1) LDX(lhzx, "lhzx", 19) LDX(lhzux, "lhzux", 20)
LDX(lhax, "lhax", 21) LDX(lhaux, "lhaux", 22) LDX(lwzx, "lwzx", 23) LDX(lwzux, "lwzux", 24)
LDX(lhbrx, "lhbrx", 25) LDX(lwbrx, "lwbrx", 27)
ST(stb, "stb", 1) ST(stbu, "stbu", 2) ST(sth, "sth", 3) ST(sthu, "sthu", 5) ST(stw, "stw", 7)
ST(stwu, "stwu", 12)
STX(stbx, "stbx", 30) STX(stbux, "stbux", 31) STX(sthx, "sthx", 33) STX(sthux, "sthux", 35)
STX(stwx, "stwx", 37) STX(stwux, "stwux", 41) STX(sthbrx, "sthbrx", 45) STX(stwbrx, "stwbrx", 49)

struct op {
    const char *name;
    two (*f)(u32);
};
const op ops[] = {
    {"lbz", lbz}, {"lbzu", lbzu}, {"lhz", lhz}, {"lhzu", lhzu}, {"lha", lha}, {"lhau", lhau},
    {"lwz", lwz}, {"lwzu", lwzu}, {"lbzx", lbzx}, {"lbzux", lbzux}, {"lhzx", lhzx},
    {"lhzux", lhzux}, {"lhax", lhax}, {"lhaux", lhaux}, {"lwzx", lwzx}, {"lwzux", lwzux},
    {"lhbrx", lhbrx}, {"lwbrx", lwbrx}, {"stb", stb}, {"stbu", stbu}, {"sth", sth},
    {"sthu", sthu}, {"stw", stw}, {"stwu", stwu}, {"stbx", stbx}, {"stbux", stbux},
    {"sthx", sthx}, {"sthux", sthux}, {"stwx", stwx}, {"stwux", stwux}, {"sthbrx", sthbrx},
    {"stwbrx", stwbrx},
};

// Multiple and string transfers through r20..r31 (saved by the compiler as clobbers).
#define REGS "r20", "r21", "r22", "r23", "r24", "r25", "r26", "r27", "r28", "r29", "r30", "r31"
// Loads twelve words from base + 4 into r20 to r31 and stores them to out. Listing those registers
// as clobbers also keeps the base out of them, since lmw must not load over its own base register.
void multiple(u32 base, u32 out[12])
{
    // The cast to an array of twelve words tells the compiler that the whole of out is written,
    // not just its first element.
    asm volatile("lmw 20,4(%[b])\n\tstmw 20,%[o]" : [o] "=m"(*(u32(*)[12])out) : [b] "b"(base) : "memory", REGS);
}
// Registers r20 to r25 are cleared first, so those the string loads do not reach print as zero.
// lswi fills r20 and three bytes of r21; lswx then loads n bytes from r21 on. Keep n at 20 or
// less: a longer string runs into r26, which is reused as an address, and then into the base in
// r27.
void strings(u32 base, u32 n, u32 out[12])
{
    // lswx and stswx take their length from the low seven bits of XER, not from an operand.
    u32 xer = n;
    asm volatile("li 20,0\n\tli 21,0\n\tli 22,0\n\tli 23,0\n\tli 24,0\n\tli 25,0\n\t"
                 "lswi 20,%[b],7\n\taddi 26,%[b],100\n\tstswi 20,26,7\n\t"
                 // lswx 21,27,28 and stswx 21,26,28, which LLVM cannot assemble.
                 "mr 27,%[b]\n\tmr 28,%[x]\n\tmtxer 28\n\t.long 0x7ebbe42a\n\taddi 26,27,120\n\t.long 0x7ebae52a\n\t"
                 "stw 20,0(%[o])\n\tstw 21,4(%[o])\n\tstw 22,8(%[o])\n\tstw 23,12(%[o])\n\tstw 24,16(%[o])\n\t"
                 "stw 25,20(%[o])"
                 :
                 : [b] "b"(base), [x] "b"(xer), [o] "b"(out)
                 : "memory", "xer", REGS);
}

// Tries stwcx. twice after one lwarx. The first consumes the reservation, so the second must fail.
// A store to the same address by the same processor in between does not cancel the reservation.
u32 reserve(u32 addr, u32 v, bool intervening)
{
    u32 cr, old;
    if (intervening)
        asm volatile("lwarx %[o],0,%[a]\n\tstw %[v],0(%[a])\n\tstwcx. %[v],0,%[a]\n\tmfcr %[c]\n\tstwcx. %[v],0,%[a]\n\tmfcr %[o]"
                     : [c] "=&r"(cr), [o] "=&r"(old) : [a] "b"(addr), [v] "r"(v) : CLOBBERS);
    else
        asm volatile("lwarx %[o],0,%[a]\n\tstwcx. %[v],0,%[a]\n\tmfcr %[c]\n\tstwcx. %[v],0,%[a]\n\tmfcr %[o]"
                     : [c] "=&r"(cr), [o] "=&r"(old) : [a] "b"(addr), [v] "r"(v) : CLOBBERS);
    // The top digit is CR0 after the first stwcx. and the next digit is CR0 after the second.
    // Success sets EQ, so with SO clear success followed by failure gives 0x20000000.
    return (cr & 0xf0000000) | (old >> 28 << 24);
}

// Branches: bdnz loop counts, the condition with decrement forms, link registers.
u32 branches(u32 n, u32 cond)
{
    // Each loop counts in its own part of count: bdnz in the low byte, bc 0,2 from bit 8 and bc
    // 8,2 from bit 16. n must not be zero, since CTR is decremented before the test and would wrap
    // to 0xffffffff. It must also stay below 0x80, so that the second count does not reach the
    // 0x8000 flag.
    u32 count = 0, lr1, lr2, res;
    asm volatile("mtctr %[n]\n\tli %[k],0\n"
                 "1:\taddi %[k],%[k],1\n\tbdnz 1b\n\t"
                 "cmpwi %[c],0\n\tmtctr %[n]\n"
                 "2:\taddi %[k],%[k],0x100\n\tbc 0,2,2b\n\t"
                 "mtctr %[n]\n"
                 "3:\taddis %[k],%[k],1\n\tbc 8,2,3b\n"
                 "4:\tbl 5f\n"
                 "5:\tmflr %[l1]\n\tsubf %[l1],%[l1],%[l1]\n\t"
                 "lis %[r],6f@ha\n\taddi %[r],%[r],6f@l\n\tmtctr %[r]\n\tbctrl\n"
                 "6:\tmflr %[l2]\n\tsubf %[l2],%[r],%[l2]\n\t"
                 "lis %[r],7f@ha\n\taddi %[r],%[r],7f@l\n\tmtlr %[r]\n\tcmpwi %[c],1\n\tbeqlr\n\tori %[k],%[k],0x8000\n"
                 "7:\tli %[r],0"
                 : [k] "=&b"(count), [l1] "=&r"(lr1), [l2] "=&r"(lr2), [r] "=&b"(res)
                 : [n] "r"(n), [c] "r"(cond)
                 : "ctr", "lr", CLOBBERS);
    // lr2 is zero when bctrl left LR at label 6, and res is cleared at the end, so the XOR then
    // leaves count as it is. For n = 5, cond = 0 gives 0x00058105 (bc 0,2 runs once, beqlr falls
    // through to the ori) and cond = 1 gives 0x00010505.
    return count ^ lr1 ^ lr2 ^ res;
}

} // namespace

extern "C" int tt_main()
{
    // Starting 32 bytes in leaves room for the negative displacement of lhzu.
    u32 base = u32(reinterpret_cast<unsigned long>(mem)) + 32;
    for (const op &o : ops) {
        // Refilled before each instruction, so an earlier store cannot influence a later result.
        fill();
        two r = o.f(base);
        put(o.name);
        put(" -> ");
        hex(r.v);
        sp();
        // Printed relative to base, so the text does not depend on where mem is linked: 0 without
        // update, fffffffe for lhzu with -2.
        hex(r.ea - base);
        sp();
        dump_mem();
    }
    u32 out[12];
    fill();
    multiple(base, out);
    put("lmw/stmw ");
    for (u32 w : out)
        hex(w), sp();
    dump_mem();
    // Lengths below, at and just past a word boundary; 17 needs five registers, r21 to r25, with
    // one byte in the last.
    static const u32 counts[] = {0, 1, 3, 4, 5, 9, 17};
    for (u32 n : counts) {
        fill();
        // base - 32 is the start of mem, so the offsets 100 and 120 inside strings are also
        // indices into mem.
        strings(base - 32, n, out);
        put("strings ");
        hex(n, 2);
        sp();
        for (int i = 0; i < 6; i++)
            hex(out[i]), sp();
        // This window covers both string stores: seven bytes from index 100 and up to 17 from
        // index 120.
        for (unsigned i = 100; i < 150; i++)
            hex(mem[i], 2);
        nl();
    }
    for (int b = 0; b < 2; b++) {
        fill();
        put("reserve ");
        hex(reserve(base, 0x01020304, b));
        sp();
        dump_mem();
    }
    static const u32 loops[] = {1, 2, 5};
    for (u32 n : loops)
        for (u32 c = 0; c < 2; c++) {
            put("branches ");
            hex(n);
            sp();
            hex(c);
            sp();
            hex(branches(n, c));
            nl();
        }
    fill();
    // The address is deliberately inside a block: dcbz rounds base + 5 down to base and clears
    // mem[32] to mem[63], so the first half of the dump must still show the fill pattern.
    asm volatile("dcbz 0,%0" : : "b"(base + 5) : "memory");
    put("dcbz ");
    dump_mem();
    flush();
    return 0;
}
