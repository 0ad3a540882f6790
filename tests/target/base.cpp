// The shared base on the console's processor: load-reserve/store-conditional atomics, bit
// operations, big-endian byte order, the layout of 64-bit members, error numbers and ioctls.
#include "ttest.h"

#include <tests/shared/layout_probe.h>
#include <uapi/vorel/ioctl.h>
#include <vorel/atomic.h>
#include <vorel/bitops.h>
#include <vorel/byteorder.h>
#include <vorel/err.h>

using namespace vorel;

static void atomics()
{
    // Each step works on the value the one before it left, so their order matters. The fetch forms
    // return the value before the change, atomic_sub_return the one after it: 8 - 10 = -2.
    atomic_t a = ATOMIC_INIT(5);
    TT_EQ(atomic_fetch_add(3, &a), 5);
    TT_EQ(atomic_read(&a), 8);
    TT_EQ(atomic_sub_return(10, &a), -2);
    // -2 is 0xfffffffe; clearing its low three bits leaves 0xfffffff8, which is -8.
    TT_EQ(atomic_fetch_andnot(0x7, &a), -2);
    TT_EQ(atomic_read(&a), -8);
    TT_EQ(atomic_cmpxchg(&a, 1, 2), -8); // no swap
    TT_EQ(atomic_read(&a), -8);
    TT_EQ(atomic_cmpxchg(&a, -8, 2), -8);
    TT_EQ(atomic_read(&a), 2);
    TT_EQ(atomic_xchg(&a, 0x12345678), 2);
    atomic_set(&a, 0);
    // At 0 the increment is refused, but 0 differs from 5, so the add that follows goes through.
    TT_CHECK(!atomic_inc_not_zero(&a));
    TT_CHECK(atomic_add_unless(&a, 1, 5));
    TT_EQ(atomic_read(&a), 1);
    TT_CHECK(atomic_dec_and_test(&a));
    u32 w = 0xffffffff;
    TT_EQ(cmpxchg(&w, 0xffffffffu, 1u), 0xffffffffu);
    TT_EQ(w, 1u);
}

static void bits()
{
    unsigned long map[3] = {};
    // A long has 32 bits here, so bit 33 is bit 1 of map[1] and bit 95 the top bit of map[2].
    set_bit(0, map);
    set_bit(33, map);
    set_bit(95, map);
    TT_EQ(map[0], 1ul);
    TT_EQ(map[1], 2ul);
    TT_EQ(map[2], 0x80000000ul);
    TT_CHECK(test_and_clear_bit(33, map));
    TT_CHECK(!test_and_clear_bit(33, map));
    TT_CHECK(!test_and_set_bit(64, map));
    TT_EQ(map[2], 0x80000001ul);
    // fls counts bits from 1, the other three from 0.
    TT_EQ(fls(0x80000000u), 32);
    TT_EQ(__ffs(0x100ul), 8ul);
    TT_EQ(ffz(0xfful), 8ul);
    TT_EQ(ilog2(0x100000000ull), 32);
}

static void endian()
{
    TT_CHECK(cpu_big_endian);
    be32 b = cpu_to_be32(0x11223344);
    TT_EQ(b.raw, 0x11223344u);
    le32 l = cpu_to_le32(0x11223344);
    TT_EQ(l.raw, 0x44332211u);
    u8 bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    TT_EQ(get_unaligned_be32(bytes + 1), 0x02030405u);
    TT_EQ(get_unaligned_le16(bytes + 3), 0x0504u);
    TT_EQ(read_word_at_a_time_be(bytes + 4), 0x05060708u);
}

static void layout_and_numbers()
{
    layout_probe::probe p{};
    TT_EQ((unsigned long)((char *)&p.swide - (char *)&p), 24ul);
    TT_EQ(EDEADLOCK, 58);
    TT_EQ(ERECALLCONFLICT, 530);
    // The top three bits give the direction (2 read, 4 write, 1 none), then come the size, the
    // type letter and the number: 2 << 29 | 4 << 16 | 0x54 << 8 | 0x13.
    TT_EQ(_IOR('T', 0x13, int), 0x40045413u);
    TT_EQ(_IOW('T', 0x14, int), 0x80045414u);
    TT_EQ(_IO('T', 0x15), 0x20005415u);
    TT_CHECK(IS_ERR(ERR_PTR(-ENOMEM)));
    TT_EQ(PTR_ERR(ERR_PTR(-ENOMEM)), -12l);
}

extern "C" int tt_main()
{
    atomics();
    bits();
    endian();
    layout_and_numbers();
    return 0;
}
