// The processor accessors that user mode may run: the 750's own mftb encoding (the time base
// moves forward and the 64-bit read is consistent), the big-endian I/O accessors with their
// barriers on ordinary memory, and dcbz clearing one 32-byte line.
#include "ttest.h"

#include <asm/io.h>
#include <asm/reg.h>

using namespace vorel;

extern "C" int tt_main()
{
    u64 a = get_tb();
    u32 lo = mftb();
    for (volatile int i = 0; i < 100000; i = i + 1) {
    }
    u64 b = get_tb();
    TT_CHECK(b > a);
    TT_CHECK(u32(b) != lo);
    TT_CHECK(mftbu() >= u32(a >> 32));

    alignas(4) u8 mem[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    TT_EQ(in_be32(reinterpret_cast<u32 *>(mem)), 0x11223344u);
    TT_EQ(in_be16(reinterpret_cast<u16 *>(mem + 4)), 0x5566u);
    TT_EQ(in_8(mem + 7), 0x88u);
    out_be32(reinterpret_cast<u32 *>(mem + 4), 0xa1b2c3d4);
    out_be16(reinterpret_cast<u16 *>(mem), 0xbeef);
    out_8(mem + 2, 0x5a);
    TT_EQ(mem[0], 0xbeu);
    TT_EQ(mem[1], 0xefu);
    TT_EQ(mem[2], 0x5au);
    TT_EQ(mem[3], 0x44u);
    TT_EQ(mem[4], 0xa1u);
    TT_EQ(mem[7], 0xd4u);

    alignas(32) u8 line[96];
    for (auto &c : line)
        c = 0xaa;
    dcbz(line + 40);
    int wrong = 0;
    for (int i = 0; i < 96; i++)
        wrong += line[i] != ((i >= 32 && i < 64) ? 0 : 0xaa);
    TT_EQ(wrong, 0);
    return 0;
}
