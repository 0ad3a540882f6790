// The CRC routines and their tables.  Entry i of a table is the CRC register after the byte i
// has been shifted through eight steps of the polynomial in the routine's bit order; the
// tables are computed by the compiler from that definition.
#include <vorel/crc.h>

#include <vorel/byteorder.h>

namespace vorel {

namespace {

template <typename T, unsigned N> struct crc_table {
    T v[N];
};

// Least significant bit first: the register shifts right and the reflected polynomial enters
// at the top.
template <typename T> constexpr crc_table<T, 256> reflected_table(T poly)
{
    crc_table<T, 256> t{};
    for (unsigned i = 0; i < 256; i++) {
        T crc = T(i);
        for (int k = 0; k < 8; k++)
            crc = T((crc & 1) ? (crc >> 1) ^ poly : crc >> 1);
        t.v[i] = crc;
    }
    return t;
}

// Most significant bit first for a register of Bits bits: the byte enters at the top.
template <typename T, unsigned Bits> constexpr crc_table<T, 256> forward_table(T poly)
{
    constexpr T top = T(T(1) << (Bits - 1));
    crc_table<T, 256> t{};
    for (unsigned i = 0; i < 256; i++) {
        T crc = T(T(i) << (Bits - 8));
        for (int k = 0; k < 8; k++)
            crc = T((crc & top) ? T(crc << 1) ^ poly : T(crc << 1));
        t.v[i] = crc;
    }
    return t;
}

constexpr auto crc7_tab = forward_table<u8, 8>(0x12);
constexpr auto crc16_tab = reflected_table<u16>(0xa001);
constexpr auto crc_itu_t_tab = forward_table<u16, 16>(0x1021);
constexpr auto crc32_le_tab = reflected_table<u32>(0xedb88320);
constexpr auto crc32_be_tab = forward_table<u32, 32>(0x04c11db7);
constexpr auto crc32c_tab = reflected_table<u32>(0x82f63b78);

// Eight tables for eight bytes a step: row k, entry i is the register after the byte i was
// followed by k zero bytes, so eight bytes fold into the register with eight independent
// lookups instead of a chain of eight dependent ones.
struct crc_slices {
    u32 v[8][256];
};
constexpr crc_slices slice_tables(const crc_table<u32, 256> &base)
{
    crc_slices t{};
    for (unsigned i = 0; i < 256; i++)
        t.v[0][i] = base.v[i];
    for (unsigned k = 1; k < 8; k++)
        for (unsigned i = 0; i < 256; i++)
            t.v[k][i] = (t.v[k - 1][i] >> 8) ^ base.v[t.v[k - 1][i] & 0xff];
    return t;
}
constexpr crc_slices crc32c_slices = slice_tables(crc32c_tab);

static_assert(crc32_le_tab.v[1] == 0x77073096 && crc32_be_tab.v[1] == 0x04c11db7);
static_assert(crc7_tab.v[1] == 0x12 && crc16_tab.v[0x80] == 0xa001);

} // namespace

u8 crc7_be(u8 crc, const u8 *p, size_t len)
{
    while (len--)
        crc = crc7_tab.v[crc ^ *p++];
    return crc;
}

u16 crc16(u16 crc, const u8 *p, size_t len)
{
    while (len--)
        crc = u16((crc >> 8) ^ crc16_tab.v[(crc ^ *p++) & 0xff]);
    return crc;
}

u16 crc_itu_t(u16 crc, const u8 *p, size_t len)
{
    while (len--)
        crc = u16((crc << 8) ^ crc_itu_t_tab.v[((crc >> 8) ^ *p++) & 0xff]);
    return crc;
}

u32 crc32_le(u32 crc, const u8 *p, size_t len)
{
    while (len--)
        crc = (crc >> 8) ^ crc32_le_tab.v[(crc ^ *p++) & 0xff];
    return crc;
}

u32 crc32_be(u32 crc, const u8 *p, size_t len)
{
    while (len--)
        crc = (crc << 8) ^ crc32_be_tab.v[(crc >> 24) ^ *p++];
    return crc;
}

// A row of the slice tables held in a register of its own: the compiler would otherwise keep
// one base for all eight rows and spend an add on every lookup to reach the row, where with
// the row's own base a lookup is one indexed load.
static __always_inline const u32 *crc_row(const u32 *row)
{
    __asm__("" : "+r"(row));
    return row;
}

// Eight bytes a step, `steps` steps, read as two little-endian words (any alignment: the copies
// become plain or byte-reversed word loads): the register takes the first word.  Apart from
// crc32c so that the registers of the eight rows are saved only for calls long enough to use
// them.
static noinline u32 crc32c_steps(u32 crc, const u8 *p, size_t steps)
{
    const auto &t = crc32c_slices.v;
    const u32 *t0 = crc_row(t[0]), *t1 = crc_row(t[1]), *t2 = crc_row(t[2]), *t3 = crc_row(t[3]);
    const u32 *t4 = crc_row(t[4]), *t5 = crc_row(t[5]), *t6 = crc_row(t[6]), *t7 = crc_row(t[7]);
    do {
        le32 w[2];
        __builtin_memcpy(w, p, sizeof(w));
        u32 lo = crc ^ le32_to_cpu(w[0]);
        u32 hi = le32_to_cpu(w[1]);
        crc = t7[lo & 0xff] ^ t6[(lo >> 8) & 0xff] ^ t5[(lo >> 16) & 0xff] ^ t4[lo >> 24] ^
              t3[hi & 0xff] ^ t2[(hi >> 8) & 0xff] ^ t1[(hi >> 16) & 0xff] ^ t0[hi >> 24];
        p += 8;
    } while (--steps);
    return crc;
}

u32 crc32c(u32 crc, const u8 *p, size_t len)
{
    if (len >= 8) {
        size_t whole = len & ~size_t(7);
        crc = crc32c_steps(crc, p, whole / 8);
        p += whole;
        len -= whole;
    }
    const auto &t0 = crc32c_slices.v[0];
    while (len--)
        crc = (crc >> 8) ^ t0[(crc ^ *p++) & 0xff];
    return crc;
}

} // namespace vorel
