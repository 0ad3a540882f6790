// The console's copy and fill routines (memcpy, memmove, memset, fill_linked_records, copy_page)
// against byte-loop
// references over every alignment and a range of lengths, both before the cache-line patch sites
// are patched (plain paths) and after (dcbz paths), with guard bytes around every destination.
#include "ttest.h"
#include "tsys.h"

#include <asm/patch_site.h>
#include <vorel/string.h>

using namespace vorel;

extern "C" void *memcpy(void *, const void *, size_t);
extern "C" void *memmove(void *, const void *, size_t);
extern "C" void *memset(void *, int, size_t);

// What the boot code does once the data cache is on: every site's branch becomes a no-op.  Here
// the program's text is made writable first.
static void patch_dcache_sites()
{
    for (const s32 *site = __start___dcache_patch_sites; site < __stop___dcache_patch_sites; site++) {
        u32 *insn = patch_site_addr(site);
        unsigned long page = reinterpret_cast<unsigned long>(insn) & ~0xfffUL;
        TT_EQ(tt::syscall6(__NR_mprotect, long(page), 0x2000, PROT_READ | PROT_WRITE | PROT_EXEC), 0);
        *insn = PPC_INST_NOP;
        asm volatile("dcbst 0,%0\n\tsync\n\ticbi 0,%0\n\tsync\n\tisync" : : "r"(insn) : "memory");
    }
}

static void sites_name_the_cache_paths()
{
    TT_EQ(__stop___dcache_patch_sites - __start___dcache_patch_sites, 3);
    u32 *mc = patch_site_addr(&patch__memcpy_nocache);
    u32 *ms = patch_site_addr(&patch__memset_nocache);
    u32 *fr = patch_site_addr(&patch__fill_records_nocache);
    TT_CHECK(fr > reinterpret_cast<u32 *>(&fill_linked_records) &&
             fr < reinterpret_cast<u32 *>(&fill_linked_records) + 24);
    TT_EQ(*fr >> 26, 18u);
    TT_EQ(reinterpret_cast<unsigned long>(mc), reinterpret_cast<unsigned long>(&::memcpy));
    TT_CHECK(ms > reinterpret_cast<u32 *>(&::memset) && ms < reinterpret_cast<u32 *>(&::memset) + 16);
    TT_EQ(*mc >> 26, 18u); // unconditional branches until patched
    TT_EQ(*ms >> 26, 18u);
    // The C++ names are the assembly routines themselves.  The addresses pass through volatile
    // variables: the compiler takes two differently named functions to be distinct.
    volatile unsigned long cxx = reinterpret_cast<unsigned long>(
        static_cast<void *(*)(void *, const void *, size_t)>(&vorel::memcpy));
    volatile unsigned long c = reinterpret_cast<unsigned long>(&::memcpy);
    TT_EQ(cxx, c);
    cxx = reinterpret_cast<unsigned long>(static_cast<void *(*)(void *, int, size_t)>(&vorel::memset));
    c = reinterpret_cast<unsigned long>(&::memset);
    TT_EQ(cxx, c);
}

constexpr unsigned GUARD = 64;
constexpr unsigned AREA = 4096 + 3 * GUARD;
alignas(4096) static u8 src_area[AREA];
alignas(4096) static u8 dst_area[AREA];
alignas(4096) static u8 ref_area[AREA];

static void fill_pattern(u8 *p, unsigned n, unsigned seed)
{
    volatile u8 *v = p;
    for (unsigned i = 0; i < n; i++)
        v[i] = u8(i * 7 + seed * 13 + 1);
}

static void ref_copy(u8 *d, const u8 *s, unsigned n)
{
    volatile u8 *vd = d;
    const volatile u8 *vs = s;
    for (unsigned i = 0; i < n; i++)
        vd[i] = vs[i];
}

static bool same(const u8 *a, const u8 *b, unsigned n)
{
    const volatile u8 *va = a, *vb = b;
    for (unsigned i = 0; i < n; i++)
        if (va[i] != vb[i])
            return false;
    return true;
}

// The bytes a case may touch, with a guard on each side.
static unsigned window(unsigned n) { return 2 * GUARD + 32 + n + 8; }

// One failed case: the stage, what was called with which parameters, and their values.
static void report(const char *stage, const char *what, long long a, long long b, long long c)
{
    tt::puts(stage);
    tt::puts(" ");
    tt::puts(what);
    tt::puts(": ");
    tt::put_dec(a);
    tt::puts(" ");
    tt::put_dec(b);
    tt::puts(" ");
    tt::put_dec(c);
    tt::puts("\n");
}

// Lengths that cover every tail and a few whole lines, plus long copies.
static constexpr unsigned lens[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 15, 16, 17, 23, 31, 32, 33,
    35, 39, 40, 47, 48, 63, 64, 65, 66, 67, 95, 96, 97, 100, 127, 128, 129, 159, 160, 161, 255, 256,
    257, 1000, 4096};

static void copy_every_alignment(const char *stage)
{
    int bad = 0;
    for (unsigned so = 0; so < 8; so++)
        for (unsigned dof = 0; dof < 32; dof++)
            for (unsigned n : lens) {
                unsigned w = window(n);
                fill_pattern(src_area, w, 1);
                fill_pattern(dst_area, w, 2);
                fill_pattern(ref_area, w, 2);
                ref_copy(ref_area + GUARD + dof, src_area + GUARD + so, n);
                void *r = ::memcpy(dst_area + GUARD + dof, src_area + GUARD + so, n);
                if (r != dst_area + GUARD + dof || !same(dst_area, ref_area, w)) {
                    if (bad++ < 5) {
                        report(stage, "memcpy so/dof/n", so, dof, n);
                    }
                }
            }
    TT_EQ(bad, 0);
}

// Overlapping and disjoint moves in both directions; also memcpy on overlapping ranges with
// dest below src, which the overlap check hands to the plain forward copy.
static void move_overlapping(const char *stage)
{
    int bad = 0;
    u8 *base = dst_area + 2 * GUARD;
    for (int delta = -40; delta <= 40; delta++)
        for (unsigned so = 0; so < 4; so++)
            for (unsigned n : lens) {
                if (n > 1000)
                    continue;
                unsigned w = window(n) + 2 * GUARD;
                fill_pattern(dst_area, w, 3);
                fill_pattern(ref_area, w, 3);
                u8 *s = base + so, *d = base + so + delta;
                u8 tmp[1000];
                ref_copy(tmp, ref_area + (s - dst_area), n);
                ref_copy(ref_area + (d - dst_area), tmp, n);
                void *r = ::memmove(d, s, n);
                bool ok = r == d && same(dst_area, ref_area, w);
                if (delta < 0) {
                    fill_pattern(dst_area, w, 3);
                    ok = ok && ::memcpy(d, s, n) == d && same(dst_area, ref_area, w);
                }
                if (!ok && bad++ < 5) {
                    report(stage, "memmove delta/so/n", delta, so, n);
                }
            }
    TT_EQ(bad, 0);
    // One byte up: each byte must be read before it is overwritten.
    u8 b[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    vorel::memmove(b + 1, b, 10);
    const u8 want[12] = {1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12};
    TT_CHECK(same(b, want, 12));
}

static void fill_every_alignment(const char *stage)
{
    static constexpr int values[] = {0, 0xa5, 0x1ff, -1};
    int bad = 0;
    for (int c : values)
        for (unsigned dof = 0; dof < 32; dof++)
            for (unsigned n : lens) {
                unsigned w = window(n);
                fill_pattern(dst_area, w, 4);
                fill_pattern(ref_area, w, 4);
                volatile u8 *v = ref_area + GUARD + dof;
                for (unsigned i = 0; i < n; i++)
                    v[i] = u8(c);
                void *r = ::memset(dst_area + GUARD + dof, c, n);
                if ((r != dst_area + GUARD + dof || !same(dst_area, ref_area, w)) && bad++ < 5) {
                    report(stage, "memset c/dof/n", c, dof, n);
                }
            }
    TT_EQ(bad, 0);
}

// Record fills of every count up to a few groups of four, from line-aligned and word-aligned
// starts: each record is the template with words 1 and 2 naming its own word 1; the words around
// the run keep their bytes.
static void fill_records(const char *stage)
{
    static constexpr u32 tmpl[8] = {0x40000400, 0x11111111, 0x22222222, 0, 0x5a5a5a5a, 7, 0xffffffff, 1};
    static constexpr unsigned offsets[] = {0, 4, 8, 28};
    int bad = 0;
    for (unsigned off : offsets)
        for (unsigned n = 0; n <= 13; n++) {
            unsigned w = 2 * GUARD + 32 * n + 32;
            fill_pattern(dst_area, w, 7);
            fill_pattern(ref_area, w, 7);
            volatile u32 *ref = reinterpret_cast<u32 *>(ref_area + GUARD + off);
            u32 *dst = reinterpret_cast<u32 *>(dst_area + GUARD + off);
            for (unsigned r = 0; r < n; r++)
                for (unsigned i = 0; i < 8; i++)
                    ref[8 * r + i] = i == 1 || i == 2 ? u32(reinterpret_cast<uintptr>(&dst[8 * r + 1])) : tmpl[i];
            fill_linked_records(dst, tmpl, n);
            if (!same(dst_area, ref_area, w) && bad++ < 5) {
                unsigned at = 0;
                while (dst_area[at] == ref_area[at])
                    at++;
                report(stage, "fill_linked_records off/n/first bad byte", off, n, at);
            }
        }
    TT_EQ(bad, 0);
}

static void page_copy()
{
    static constexpr unsigned src_offsets[] = {0, 4, 1, 31};
    for (unsigned so : src_offsets) {
        fill_pattern(src_area, AREA, 5 + so);
        fill_pattern(dst_area, AREA, 6);
        fill_pattern(ref_area, AREA, 6);
        ref_copy(ref_area + GUARD, src_area + so, 4096);
        copy_page(dst_area + GUARD, src_area + so);
        TT_CHECK(same(dst_area, ref_area, AREA));
    }
}

extern "C" int tt_main()
{
    sites_name_the_cache_paths();
    copy_every_alignment("plain");
    move_overlapping("plain");
    fill_every_alignment("plain");
    fill_records("plain");
    patch_dcache_sites();
    TT_EQ(*patch_site_addr(&patch__memcpy_nocache), PPC_INST_NOP);
    TT_EQ(*patch_site_addr(&patch__memset_nocache), PPC_INST_NOP);
    TT_EQ(*patch_site_addr(&patch__fill_records_nocache), PPC_INST_NOP);
    copy_every_alignment("dcbz");
    move_overlapping("dcbz");
    fill_every_alignment("dcbz");
    fill_records("dcbz");
    page_copy();
    return 0;
}
