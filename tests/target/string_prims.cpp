// The console's processor primitives: setjmp/longjmp (buffer layout and what longjmp restores),
// current_stack_frame, and the I/O string accessors run on ordinary memory.
#include "ttest.h"

#include <asm/io_string.h>
#include <asm/setjmp.h>
#include <asm/stack.h>

using namespace vorel;

// Register images: r13-r31 (19 words), then r2, CR and setjmp's result.
struct regs_image {
    // The assembly fills this struct by fixed byte offsets: stmw puts r13-r31 at 0-75, and r2, CR
    // and ret go to 76, 80 and 84. The field order and the 4-byte long must stay in step with
    // them.
    long gpr[19];
    long r2;
    long cr;
    long ret;
};
// The assembly below names these (external, so the compiler keeps them and their stores).
extern "C" {
jmp_buf tt_jb;
regs_image tt_saved, tt_got;
}
static auto &jb = tt_jb;
static auto &got = tt_got;
// Lives in memory because setjmp returns twice into the same function; the count tells the direct
// return (1) from the one through longjmp (2).
static volatile int rounds;

// Loads r2, r13-r31 and CR fields 2-4 with known values, calls setjmp, and records the registers
// and result each time setjmp returns (directly, or through longjmp); the compiler's own values
// are saved around it.
#define LOAD_KNOWN(base)                                                                           \
    "li 13," #base "+13\n li 14," #base "+14\n li 15," #base "+15\n li 16," #base "+16\n"          \
    "li 17," #base "+17\n li 18," #base "+18\n li 19," #base "+19\n li 20," #base "+20\n"          \
    "li 21," #base "+21\n li 22," #base "+22\n li 23," #base "+23\n li 24," #base "+24\n"          \
    "li 25," #base "+25\n li 26," #base "+26\n li 27," #base "+27\n li 28," #base "+28\n"          \
    "li 29," #base "+29\n li 30," #base "+30\n li 31," #base "+31\n li 2," #base "+2\n"

// r2 and r13-r31 are absent because the first assembly block restores them itself from tt_saved;
// the bl and the called routine may change the rest.
#define CLOBBERS                                                                                   \
    "r0", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12", "lr", "ctr", "cr0",       \
        "cr1", "cr2", "cr3", "cr4", "cr5", "cr6", "cr7", "memory"

static __attribute__((noinline)) void setjmp_with_known_registers()
{
    // longjmp resumes just after bl setjmp, so the recording and restoring half runs twice. It
    // therefore rebuilds its addresses in r12 and reads back the compiler's values that the first
    // half left in tt_saved. r12 lies below the lmw range, so it still points there for the final
    // CR load.
    asm volatile("lis 12, tt_saved@ha\n addi 12, 12, tt_saved@l\n stmw 13, 0(12)\n stw 2, 76(12)\n"
                 "mfcr 0\n stw 0, 80(12)\n" LOAD_KNOWN(1000)
                 "lis 0, 0x0024\n ori 0, 0, 0x6000\n mtcrf 0x38, 0\n" // cr2=2 cr3=4 cr4=6
                 "lis 3, tt_jb@ha\n addi 3, 3, tt_jb@l\n bl setjmp\n"
                 "lis 12, tt_got@ha\n addi 12, 12, tt_got@l\n stmw 13, 0(12)\n stw 2, 76(12)\n"
                 "mfcr 0\n stw 0, 80(12)\n stw 3, 84(12)\n"
                 "lis 12, tt_saved@ha\n addi 12, 12, tt_saved@l\n lmw 13, 0(12)\n lwz 2, 76(12)\n"
                 "lwz 0, 80(12)\n mtcrf 0xff, 0\n" ::: CLOBBERS);
    rounds = rounds + 1;
    if (rounds == 1) {
        // First return: check the buffer, then jump back with other register values.
        TT_EQ(got.ret, 0l);
        // Words 4 to 22 hold r13-r31, so jb[4] must be 1013 and jb[22] 1031.
        for (int i = 0; i < 19; i++)
            TT_EQ(jb[4 + i], 1000l + 13 + i);
        TT_EQ(jb[2], 1002l);
        TT_EQ(jb[3] & 0x00fff000, 0x00246000l);
        // The value must reach r4 first, since the compiler may have put it in a register that
        // LOAD_KNOWN overwrites. The 2000 series shows up a register longjmp does not restore: r13
        // would be recorded as 2013 instead of 1013.
        asm volatile("mr 4, %0\n" LOAD_KNOWN(2000) "lis 0, 0x00ff\n ori 0, 0, 0xf000\n mtcrf 0xff, 0\n"
                     "lis 3, tt_jb@ha\n addi 3, 3, tt_jb@l\n bl longjmp\n" ::"r"(0) : CLOBBERS);
    }
}

static void setjmp_longjmp()
{
    rounds = 0;
    setjmp_with_known_registers();
    TT_EQ(rounds, 2);
    TT_EQ(got.ret, 1l); // a value of 0 arrives as 1
    for (int i = 0; i < 19; i++)
        TT_EQ(got.gpr[i], 1000l + 13 + i);
    TT_EQ(got.r2, 1002l);
    TT_EQ(got.cr & 0x00fff000, 0x00246000l);

    // The ordinary form, with a value.
    static jmp_buf b;
    // Static and volatile so that the count from before the jump is still there after it; an
    // ordinary local changed between setjmp and longjmp has no dependable value.
    static volatile int pass;
    pass = 0;
    int v = setjmp(b);
    pass = pass + 1;
    if (pass == 1) {
        TT_EQ(v, 0);
        longjmp(b, 42);
    }
    TT_EQ(v, 42);
    TT_EQ(pass, 2);
}

static __attribute__((noinline)) bool frame_is_back_chain()
{
    unsigned long sp;
    asm volatile("mr %0, 1" : "=r"(sp));
    // The word r1 points at is the back chain, so the expected result is the next frame up, not r1
    // itself.
    return current_stack_frame() == *reinterpret_cast<unsigned long *>(sp);
}

static void io_memset_and_copies()
{
    alignas(8) static u8 dst[80], ref[80], src[80];
    int bad = 0;
    // Multiplying by an odd number makes all 80 bytes different, so a copy from the wrong offset
    // shows.
    for (unsigned i = 0; i < sizeof(src); i++)
        src[i] = u8(i * 5 + 3);
    for (unsigned so = 0; so < 4; so++)
        for (unsigned dof = 0; dof < 8; dof++)
            for (unsigned n = 0; n <= 40; n++) {
                for (int kind = 0; kind < 3; kind++) {
                    // Both buffers are compared whole, so a write outside the n bytes shows too.
                    // The furthest byte expected to change is 8 + 7 + 39 = 54, which leaves guard
                    // bytes on both sides.
                    for (unsigned i = 0; i < sizeof(dst); i++)
                        dst[i] = ref[i] = 0xee;
                    for (unsigned i = 0; i < n; i++)
                        ref[8 + dof + i] = kind == 0 ? 0x5a : src[so + i];
                    // Only the low byte of the fill value counts: 0x15a must store 0x5a.
                    if (kind == 0)
                        _memset_io(dst + 8 + dof, 0x15a, n);
                    else if (kind == 1)
                        _memcpy_fromio(dst + 8 + dof, src + so, n);
                    else
                        _memcpy_toio(dst + 8 + dof, src + so, n);
                    bool ok = true;
                    for (unsigned i = 0; i < sizeof(dst); i++)
                        ok = ok && dst[i] == ref[i];
                    if (!ok && bad++ < 5) {
                        tt::puts("io kind/so/dof/n: ");
                        tt::put_dec(kind);
                        tt::puts(" ");
                        tt::put_dec(so);
                        tt::puts(" ");
                        tt::put_dec(dof);
                        tt::puts(" ");
                        tt::put_dec(n);
                        tt::puts("\n");
                    }
                }
            }
    TT_EQ(bad, 0);
}

static void port_strings()
{
    volatile u8 pb = 0xab;
    volatile u16 pw = 0x1234;
    volatile u32 pl = 0xdeadbeef;
    u8 b8[6] = {1, 1, 1, 1, 1, 1};
    u16 b16[4] = {7, 7, 7, 7};
    u32 b32[4] = {9, 9, 9, 9};

    // A zero or negative count must transfer nothing.
    _insb(&pb, b8, 0);
    _insb(&pb, b8, -3);
    _insw(&pw, b16, -1);
    _insl(&pl, b32, 0);
    TT_EQ(b8[0], 1);
    TT_EQ(b16[0], 7);
    TT_EQ(b32[0], 9u);

    // Four bytes from b8 + 1 fill b8[1] to b8[4]; b8[0] and b8[5] are the guards.
    _insb(&pb, b8 + 1, 4);
    TT_EQ(b8[0], 1);
    TT_EQ(b8[1], 0xab);
    TT_EQ(b8[4], 0xab);
    TT_EQ(b8[5], 1);
    _insw(&pw, b16, 3);
    TT_EQ(b16[2], 0x1234); // no byte swapping
    TT_EQ(b16[3], 7);
    _insl(&pl, b32, 2);
    TT_EQ(b32[1], 0xdeadbeefu);
    TT_EQ(b32[2], 9u);

    const u8 o8[3] = {5, 6, 7};
    const u16 o16[2] = {0x1111, 0x2222};
    const u32 o32[2] = {0x33333333, 0x44444444};
    _outsb(&pb, o8, 0);
    _outsw(&pw, o16, -2);
    _outsl(&pl, o32, 0);
    TT_EQ(pb, 0xab);
    TT_EQ(pw, 0x1234);
    TT_EQ(pl, 0xdeadbeefu);
    _outsb(&pb, o8, 3);
    _outsw(&pw, o16, 2);
    _outsl(&pl, o32, 1);
    TT_EQ(pb, 7); // the last element written
    TT_EQ(pw, 0x2222);
    TT_EQ(pl, 0x33333333u);
}

extern "C" int tt_main()
{
    setjmp_longjmp();
    TT_CHECK(frame_is_back_chain());
    io_memset_and_copies();
    port_strings();
    return 0;
}
