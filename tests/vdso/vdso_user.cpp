// The vDSO's entry points run as PowerPC code under `wiisim --user`: the kernel's image is
// copied 0x4000 above four data pages that this program fills by hand, and each entry point is
// called through its dynamic symbol.  The expected values are worked out here from the pages:
// the high-resolution clocks as ((tb - cycle_last) * mult + base) >> shift with the seconds
// carried, between the results for the time base read just before and just after the call.
// Calls the pages cannot serve must end in the system call of their form (the harness answers
// every call but write and exit with ENOSYS and leaves r0 alone, so r0 names the call).
#include <asm/reg.h>
#include <vorel/string.h>
#include <vorel/vdso.h>
#include <vorel/vdso_datapage.h>

#include "ttest.h"

extern "C" void vdso_call(unsigned long fn, unsigned long a, unsigned long b, unsigned long c, unsigned long d,
                          unsigned long e, vorel::u32 out[4]);

namespace {

using namespace vorel;

constexpr u64 NSEC = 1000000000;
constexpr u32 CR0_SO = 0x10000000;
constexpr u32 ENOSYS_NR = 38;
constexpr u32 EFAULT_NR = 14;
constexpr unsigned long PAGE = 4096;
constexpr unsigned CLOCK_MODE_ARCH = 1;

// The four data pages, then the image.
alignas(4096) u8 area[4 * PAGE + 0x4000];
u8 *const image = area + 4 * PAGE;
vdso_time_data *const time_page = reinterpret_cast<vdso_time_data *>(area);
vdso_time_data *const real_page = reinterpret_cast<vdso_time_data *>(area + PAGE);
vdso_rng_data *const rng_page = reinterpret_cast<vdso_rng_data *>(area + 2 * PAGE);
vdso_arch_data *const arch_page = reinterpret_cast<vdso_arch_data *>(area + 3 * PAGE);

// Results and states the calls write, with room to see stores past them.
alignas(4096) u8 buf[2 * PAGE];

struct result {
    u32 r3, r4, r0;
    bool so;
};

result call(unsigned long fn, unsigned long a = 0, unsigned long b = 0, unsigned long c = 0, unsigned long d = 0,
            unsigned long e = 0)
{
    u32 out[4];
    vdso_call(fn, a, b, c, d, e, out);
    return {out[0], out[1], out[2], (out[3] & CR0_SO) != 0};
}

u16 be16(const u8 *p) { return u16(p[0] << 8 | p[1]); }
u32 be32(const u8 *p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }

// The address of a dynamic symbol of the copied image (0 if it has none of that name).
unsigned long sym(const char *name)
{
    u32 shoff = be32(image + 32);
    unsigned shnum = be16(image + 48);
    const u8 *dynsym = nullptr, *dynstr = nullptr;
    u32 symsize = 0;
    for (unsigned i = 0; i < shnum; i++) {
        const u8 *sh = image + shoff + 40 * i;
        if (be32(sh + 4) == 11) { // SHT_DYNSYM
            dynsym = image + be32(sh + 16);
            symsize = be32(sh + 20);
            dynstr = image + be32(image + shoff + 40 * be32(sh + 24) + 16);
        }
    }
    for (u32 off = 0; dynsym && off + 16 <= symsize; off += 16)
        if (!strcmp(reinterpret_cast<const char *>(dynstr + be32(dynsym + off)), name))
            return reinterpret_cast<unsigned long>(image) + be32(dynsym + off + 4);
    return 0;
}

void normalise(u64 &sec, u64 &ns)
{
    while (ns >= NSEC) {
        ns -= NSEC;
        sec++;
    }
}

// A clock's value from its record for a given time base, in nanoseconds.
u64 hres_value(const vdso_clock &c, unsigned clk, u64 tb)
{
    u64 sec = c.basetime[clk].sec;
    u64 ns = ((tb - c.cycle_last) * c.mult + c.basetime[clk].nsec) >> c.shift;
    normalise(sec, ns);
    return sec * NSEC + ns;
}

void clear_pages()
{
    memset(area, 0, 4 * PAGE);
}

// The records as the kernel leaves them between updates: even counts, a readable counter.
void fill_record(vdso_clock &c, u32 mult, u32 shift)
{
    c.seq = 2;
    c.clock_mode = CLOCK_MODE_ARCH;
    c.mask = ~0ull;
    c.mult = mult;
    c.shift = shift;
}

struct got_time {
    result r;
    u64 sec, ns;
};

// clock_gettime (32-bit or 64-bit result) into buf, which is first filled with 0xa5: the
// bytes after the result must stay so.
got_time gettime(bool wide, unsigned long clk)
{
    memset(buf, 0xa5, 32);
    got_time g;
    g.r = call(sym(wide ? "__kernel_clock_gettime64" : "__kernel_clock_gettime"), clk, reinterpret_cast<unsigned long>(buf));
    if (wide) {
        g.sec = *reinterpret_cast<u64 *>(buf);
        g.ns = *reinterpret_cast<u64 *>(buf + 8);
        TT_EQ(buf[16], 0xa5);
    } else {
        g.sec = *reinterpret_cast<u32 *>(buf);
        g.ns = *reinterpret_cast<u32 *>(buf + 4);
        TT_EQ(buf[8], 0xa5);
    }
    return g;
}

// Both forms of clock_gettime give exactly (sec, ns).
struct exact_row {
    unsigned clk;
    u64 sec, ns;
};
void expect_exact(const exact_row &row)
{
    for (int wide = 0; wide < 2; wide++) {
        got_time g = gettime(wide, row.clk);
        TT_CHECK(g.r.r3 == 0 && !g.r.so);
        TT_EQ(g.sec, row.sec);
        TT_EQ(g.ns, row.ns);
    }
}

// High-resolution clocks from the time base: each row puts cycle_last `back` ticks before now
// (seconds of carry for the large ones) under its own base time.
void hres_clocks()
{
    clear_pages();
    fill_record(time_page->clock_data[CS_HRES_COARSE], 276168165, 24); // 16.46 ns a tick
    fill_record(time_page->clock_data[CS_RAW], 17260510, 20);
    const struct {
        unsigned clk;
        u64 sec, ns;  // base time (ns before the shift)
        u64 back;     // ticks from cycle_last to now
    } rows[] = {
        {0, 1700000000, 999990000, 1000},         // 16460 ns: into the next second
        {1, 12345, 5, 3 * 60750000 + 7},          // three seconds carried
        {4, 777, 400000000, 60750000 / 2},        // the raw record's own mult and shift
        {7, 12400, 0, 0},
        {11, 1700000037, 123456789, 123456789},
    };
    for (const auto &row : rows) {
        for (int wide = 0; wide < 2; wide++) {
            vdso_clock &c = time_page->clock_data[row.clk == 4 ? CS_RAW : CS_HRES_COARSE];
            c.basetime[row.clk].sec = row.sec;
            c.basetime[row.clk].nsec = row.ns << c.shift;
            c.cycle_last = get_tb() - row.back;
            u64 before = get_tb();
            got_time g = gettime(wide, row.clk);
            u64 after = get_tb();
            TT_CHECK(g.r.r3 == 0 && !g.r.so);
            TT_CHECK(g.ns < NSEC);
            u64 v = g.sec * NSEC + g.ns;
            TT_CHECK(hres_value(c, row.clk, before) <= v && v <= hres_value(c, row.clk, after));
        }
    }
    // With mult 0 the value is the base alone, worked out by hand: 1700000000 s + 1.7 s.
    vdso_clock &c = time_page->clock_data[CS_HRES_COARSE];
    c.mult = 0;
    c.basetime[0] = {1700000000, 1700000000ull << 24};
    expect_exact({0, 1700000001, 700000000});
    // The coarse clocks take the base times as they stand (no time base, no shift).
    c.basetime[5] = {1700000000, 999999999};
    c.basetime[6] = {41, 2500000000ull};
    expect_exact({5, 1700000000, 999999999});
    expect_exact({6, 43, 500000000});
    // No counter user space can read: the high-resolution clocks go to the kernel, the
    // coarse ones are still served.
    c.clock_mode = 0;
    got_time g = gettime(false, 0);
    TT_CHECK(g.r.so && g.r.r3 == ENOSYS_NR && g.r.r0 == 246 && buf[0] == 0xa5);
    g = gettime(false, 5);
    TT_CHECK(!g.r.so && g.sec == 1700000000);
    tt::puts("vdso: clocks 0 1 4 5 6 7 11 from hand-filled pages\n");
}

// Clock ids the page does not serve make the system call of the entry point's form, with the
// caller's arguments, and store nothing.
void fallbacks()
{
    clear_pages();
    fill_record(time_page->clock_data[CS_HRES_COARSE], 1, 0);
    fill_record(time_page->clock_data[CS_RAW], 1, 0);
    // getres serves ids 16-23 (1 ns), gettime does not (the page has no auxiliary clocks).
    const unsigned long time_ids[] = {2, 3, 8, 10, 12, 15, 16, 23, 24, 0x80000000ul, ~0ul};
    const unsigned long res_ids[] = {2, 3, 8, 12, 15, 24, 0x80000000ul, ~0ul};
    constexpr unsigned n_time = sizeof(time_ids) / sizeof(time_ids[0]), n_res = sizeof(res_ids) / sizeof(res_ids[0]);
    const struct {
        const char *fn;
        u32 nr;
        const unsigned long *ids;
        unsigned n;
    } forms[] = {{"__kernel_clock_gettime", 246, time_ids, n_time},
                 {"__kernel_clock_gettime64", 403, time_ids, n_time},
                 {"__kernel_clock_getres", 247, res_ids, n_res},
                 {"__kernel_clock_getres_time64", 406, res_ids, n_res}};
    for (const auto &f : forms)
        for (unsigned i = 0; i < f.n; i++) {
            memset(buf, 0xa5, 16);
            result r = call(sym(f.fn), f.ids[i], reinterpret_cast<unsigned long>(buf));
            TT_CHECK(r.so && r.r3 == ENOSYS_NR);
            TT_EQ(r.r0, f.nr);
            TT_CHECK(buf[0] == 0xa5 && buf[15] == 0xa5);
        }
    tt::puts("vdso: other clocks make system calls 246 403 247 406\n");
}

void resolutions()
{
    clear_pages();
    fill_record(time_page->clock_data[CS_HRES_COARSE], 1, 0);
    time_page->hrtimer_res = 4000;
    const struct {
        unsigned clk;
        u32 ns;
    } rows[] = {{0, 4000}, {1, 4000}, {4, 4000}, {7, 4000}, {11, 4000}, {5, 1000000}, {6, 1000000},
                {16, 1}, {19, 1}, {23, 1}};
    for (const auto &row : rows)
        for (int wide = 0; wide < 2; wide++) {
            memset(buf, 0xa5, 32);
            result r = call(sym(wide ? "__kernel_clock_getres_time64" : "__kernel_clock_getres"), row.clk,
                            reinterpret_cast<unsigned long>(buf));
            TT_CHECK(r.r3 == 0 && !r.so);
            if (wide) {
                TT_EQ(*reinterpret_cast<u64 *>(buf), 0u);
                TT_EQ(*reinterpret_cast<u64 *>(buf + 8), row.ns);
                TT_EQ(buf[16], 0xa5);
            } else {
                TT_EQ(*reinterpret_cast<u32 *>(buf), 0u);
                TT_EQ(*reinterpret_cast<u32 *>(buf + 4), row.ns);
                TT_EQ(buf[8], 0xa5);
            }
        }
    // A null result: the call succeeds and stores nothing.
    const unsigned null_ids[] = {1, 5, 16};
    const char *const res_fns[] = {"__kernel_clock_getres", "__kernel_clock_getres_time64"};
    for (unsigned id : null_ids)
        for (const char *fn : res_fns) {
            result r = call(sym(fn), id, 0);
            TT_CHECK(r.r3 == 0 && !r.so);
        }
    tt::puts("vdso: resolutions 1000000 coarse, 1 for 16-23, the page's for the others\n");
}

// A time namespace's page in the time slot (odd count, mode 0x7fffffff, the offsets in its
// base times): the values come from the real page at +0x1000, plus the offsets.
void time_namespace()
{
    clear_pages();
    for (vdso_clock &c : time_page->clock_data) {
        c.seq = 1;
        c.clock_mode = VDSO_CLOCKMODE_TIMENS;
    }
    time_page->clock_data[CS_HRES_COARSE].basetime[1] = {100, 250000000};
    time_page->clock_data[CS_HRES_COARSE].basetime[7] = {200, 0};
    time_page->clock_data[CS_HRES_COARSE].basetime[6] = {100, 250000000};
    time_page->clock_data[CS_RAW].basetime[4] = {300, 999999999};
    time_page->hrtimer_res = 7;
    time_page->tz_minuteswest = 99;
    vdso_clock &c = real_page->clock_data[CS_HRES_COARSE];
    fill_record(c, 0, 4);
    fill_record(real_page->clock_data[CS_RAW], 0, 4);
    c.basetime[0] = {1700000000, 5ull << 4};
    c.basetime[1] = {50, 800000000ull << 4};
    c.basetime[7] = {60, 1ull << 4};
    c.basetime[6] = {50, 800000000};
    real_page->clock_data[CS_RAW].basetime[4] = {70, 2ull << 4};
    real_page->hrtimer_res = 1;
    real_page->tz_minuteswest = -60;
    real_page->tz_dsttime = 1;
    const exact_row rows[] = {{0, 1700000000, 5}, {1, 151, 50000000}, {7, 260, 1}, {6, 151, 50000000}, {4, 371, 1}};
    for (const auto &row : rows)
        expect_exact(row);
    // The time base still counts on the real page.
    c.mult = 1u << 4;
    c.cycle_last = get_tb() - 1000;
    u64 before = get_tb();
    got_time g = gettime(true, 1);
    u64 after = get_tb();
    u64 v = g.sec * NSEC + g.ns, off = 100 * NSEC + 250000000;
    TT_CHECK(hres_value(c, 1, before) + off <= v && v <= hres_value(c, 1, after) + off);
    // The resolution, the time of day's zone and time() come from the real page.
    result r = call(sym("__kernel_clock_getres"), 0, reinterpret_cast<unsigned long>(buf));
    TT_CHECK(r.r3 == 0 && *reinterpret_cast<u32 *>(buf + 4) == 1);
    r = call(sym("__kernel_gettimeofday"), reinterpret_cast<unsigned long>(buf), reinterpret_cast<unsigned long>(buf + 8));
    TT_CHECK(r.r3 == 0 && !r.so);
    TT_CHECK(*reinterpret_cast<s32 *>(buf + 8) == -60 && *reinterpret_cast<s32 *>(buf + 12) == 1);
    r = call(sym("__kernel_time"), 0);
    TT_EQ(r.r3, 1700000000u);
    // A namespace page behind a namespace page is not followed: the kernel answers.
    real_page->clock_data[CS_HRES_COARSE].clock_mode = VDSO_CLOCKMODE_TIMENS;
    g = gettime(false, 1);
    TT_CHECK(g.r.so && g.r.r3 == ENOSYS_NR && g.r.r0 == 246);
    tt::puts("vdso: a namespace page reads the real page and adds its offsets\n");
}

void time_of_day()
{
    clear_pages();
    vdso_clock &c = time_page->clock_data[CS_HRES_COARSE];
    fill_record(c, 0, 8);
    c.basetime[0] = {1700000000, 1999999ull << 8};
    time_page->tz_minuteswest = 120;
    time_page->tz_dsttime = 0;
    memset(buf, 0xa5, 32);
    result r = call(sym("__kernel_gettimeofday"), reinterpret_cast<unsigned long>(buf),
                    reinterpret_cast<unsigned long>(buf + 8));
    TT_CHECK(r.r3 == 0 && !r.so);
    TT_EQ(*reinterpret_cast<u32 *>(buf), 1700000000u);
    TT_EQ(*reinterpret_cast<u32 *>(buf + 4), 1999u);
    TT_EQ(*reinterpret_cast<s32 *>(buf + 8), 120);
    TT_EQ(*reinterpret_cast<s32 *>(buf + 12), 0);
    TT_EQ(buf[16], 0xa5);
    r = call(sym("__kernel_gettimeofday"), 0, 0);
    TT_CHECK(r.r3 == 0 && !r.so);
    memset(buf, 0xa5, 8);
    r = call(sym("__kernel_time"), reinterpret_cast<unsigned long>(buf));
    TT_EQ(r.r3, 1700000000u);
    TT_EQ(*reinterpret_cast<u32 *>(buf), 1700000000u);
    TT_EQ(buf[4], 0xa5);
}

void arch_page_calls()
{
    clear_pages();
    arch_page->tb_ticks_per_sec = 60750000;
    result r = call(sym("__kernel_get_tbfreq"));
    TT_CHECK(r.r3 == 0 && r.r4 == 60750000 && !r.so);
    arch_page->tb_ticks_per_sec = 0x123456789ull;
    r = call(sym("__kernel_get_tbfreq"));
    TT_CHECK(r.r3 == 1 && r.r4 == 0x23456789);

    const unsigned long map = reinterpret_cast<unsigned long>(arch_page) + 8;
    memset(buf, 0xa5, 8);
    r = call(sym("__kernel_get_syscall_map"), 0);
    TT_CHECK(r.r3 == map && !r.so);
    r = call(sym("__kernel_get_syscall_map"), reinterpret_cast<unsigned long>(buf));
    TT_CHECK(r.r3 == map && !r.so);
    TT_EQ(*reinterpret_cast<u32 *>(buf), 472u);
    TT_EQ(buf[4], 0xa5);

    const unsigned long cpu = reinterpret_cast<unsigned long>(buf), node = cpu + 4;
    const struct {
        unsigned long a, b;
        u32 want_a, want_b;
    } rows[] = {{cpu, node, 0, 0}, {0, node, 0xa5a5a5a5, 0}, {cpu, 0, 0, 0xa5a5a5a5}, {0, 0, 0xa5a5a5a5, 0xa5a5a5a5}};
    for (const auto &row : rows) {
        memset(buf, 0xa5, 12);
        r = call(sym("__kernel_getcpu"), row.a, row.b);
        TT_CHECK(r.r3 == 0 && !r.so);
        TT_EQ(*reinterpret_cast<u32 *>(buf), row.want_a);
        TT_EQ(*reinterpret_cast<u32 *>(buf + 4), row.want_b);
        TT_EQ(buf[8], 0xa5);
    }
    tt::puts("vdso: tbfreq 60750000, system-call map of 472, cpu 0\n");
}

// ChaCha20 with the all-zero key and nonce, blocks 0 and 1 (RFC 8439, appendix A.1, test
// vectors 1 and 2).
const u8 zero_key_stream[128] = {
    0x76, 0xb8, 0xe0, 0xad, 0xa0, 0xf1, 0x3d, 0x90, 0x40, 0x5d, 0x6a, 0xe5, 0x53, 0x86, 0xbd, 0x28,
    0xbd, 0xd2, 0x19, 0xb8, 0xa0, 0x8d, 0xed, 0x1a, 0xa8, 0x36, 0xef, 0xcc, 0x8b, 0x77, 0x0d, 0xc7,
    0xda, 0x41, 0x59, 0x7c, 0x51, 0x57, 0x48, 0x8d, 0x77, 0x24, 0xe0, 0x3f, 0xb8, 0xd8, 0x4a, 0x37,
    0x6a, 0x43, 0xb8, 0xf4, 0x15, 0x18, 0xa1, 0x1c, 0xc3, 0x87, 0xb6, 0x69, 0xb2, 0xee, 0x65, 0x86,
    0x9f, 0x07, 0xe7, 0xbe, 0x55, 0x51, 0x38, 0x7a, 0x98, 0xba, 0x97, 0x7c, 0x73, 0x2d, 0x08, 0x0d,
    0xcb, 0x0f, 0x29, 0xa0, 0x48, 0xe3, 0x65, 0x69, 0x12, 0xc6, 0x53, 0x3e, 0x32, 0xee, 0x7a, 0xed,
    0x29, 0xb7, 0x21, 0x76, 0x9c, 0xe6, 0x4e, 0x43, 0xd5, 0x71, 0x33, 0xb0, 0x74, 0xd8, 0x39, 0xd5,
    0x31, 0xed, 0x1f, 0x28, 0x51, 0x0a, 0xfb, 0x45, 0xac, 0xe1, 0x0a, 0x1f, 0x4b, 0x79, 0x4d, 0x6f,
};

// getrandom over a hand-written random page and state: the state's key makes the batch (its
// first 32 bytes the next key, the rest the output), and a new generation on the page sends
// the vDSO to the kernel for a new key (system call 359, which the harness does not serve: the
// call falls back and the state keeps its key and generation).
void random_state()
{
    clear_pages();
    rng_page->generation = 5;
    rng_page->is_ready = 1;
    const unsigned long fn = sym("__kernel_getrandom");
    u8 *out = buf, *state_mem = buf + PAGE;
    auto *state = reinterpret_cast<vgetrandom_state *>(state_mem);
    const unsigned long o = reinterpret_cast<unsigned long>(out), s = reinterpret_cast<unsigned long>(state);
    memset(state_mem, 0, sizeof(*state));
    state->generation = 5;
    state->pos = sizeof(state->batch); // empty: the first call refills
    memset(out, 0xa5, 128);
    result r = call(fn, o, 96, 0, s, sizeof(*state));
    TT_CHECK(r.r3 == 96 && !r.so);
    TT_CHECK(memcmp(out, zero_key_stream + 32, 96) == 0);
    TT_EQ(out[96], 0xa5);
    for (int i = 0; i < 8; i++) {
        const u8 *k = zero_key_stream + 4 * i;
        TT_EQ(state->key[i], u32(k[0]) | u32(k[1]) << 8 | u32(k[2]) << 16 | u32(k[3]) << 24);
    }
    bool wiped = true;
    for (u8 b : state->batch)
        wiped = wiped && b == 0;
    TT_CHECK(wiped && state->pos == 96 && state->in_use == 0 && state->generation == 5);

    u32 key[8];
    memcpy(key, state->key, sizeof(key));
    rng_page->generation = 6;
    memset(out, 0xa5, 16);
    r = call(fn, o, 16, 0, s, sizeof(*state));
    TT_CHECK(r.so && r.r3 == ENOSYS_NR && r.r0 == 359);
    TT_CHECK(memcmp(state->key, key, sizeof(key)) == 0 && state->generation == 5 && state->in_use == 0);
    TT_EQ(out[0], 0xa5);

    // The fallbacks and errors, with the generation matching again.
    rng_page->generation = 5;
    const struct {
        unsigned long len, flags, state, state_len;
        bool ready, in_use;
        u32 r3;
        bool so;
        u32 r0;
    } rows[] = {
        {16, 8, s, 144, true, false, ENOSYS_NR, true, 359},                // a flag above the three
        {16, 0, s, 143, true, false, ENOSYS_NR, true, 359},                // a state of another size
        {16, 0, 0, 144, true, false, ENOSYS_NR, true, 359},                // no state
        {16, 0, s, 144, false, false, ENOSYS_NR, true, 359},               // the generator not ready
        {16, 0, s, 144, true, true, ENOSYS_NR, true, 359},                 // the state in use
        {16, 0, reinterpret_cast<unsigned long>(buf) + PAGE - 64, 144, true, false, EFAULT_NR, true, 0},
        {0, 0, s, 144, true, false, 0, false, 0},                          // nothing asked
    };
    for (const auto &row : rows) {
        rng_page->is_ready = row.ready;
        state->in_use = row.in_use;
        memset(out, 0xa5, 16);
        r = call(fn, o, row.len, row.flags, row.state, row.state_len);
        TT_EQ(r.r3, row.r3);
        TT_EQ(r.so, row.so);
        if (row.r0)
            TT_EQ(r.r0, row.r0);
        TT_EQ(out[0], 0xa5);
    }
    state->in_use = 0;
    rng_page->is_ready = 1;

    // The query: the states' size and how to map them, then 13 zero words.
    memset(out, 0xa5, 80);
    r = call(fn, 0, 0, 0, o, ~0ul);
    TT_CHECK(r.r3 == 0 && !r.so);
    const u32 *p = reinterpret_cast<const u32 *>(out);
    TT_CHECK(p[0] == 144 && p[1] == 3 && p[2] == 0x28);
    for (int i = 3; i < 16; i++)
        TT_EQ(p[i], 0u);
    TT_EQ(out[64], 0xa5);
    tt::puts("vdso: getrandom from the state's key, a new generation goes to the kernel\n");
}

} // namespace

extern "C" int tt_main()
{
    memcpy(image, vdso32_start, static_cast<unsigned long>(vdso32_end - vdso32_start));
    TT_CHECK(sym("__kernel_clock_gettime") && sym("__kernel_getrandom"));
    hres_clocks();
    fallbacks();
    resolutions();
    time_namespace();
    time_of_day();
    arch_page_calls();
    random_state();
    return 0;
}
