// The console's user-access routines under qemu-ppc: the raw copy, clear and word accesses of
// arch/powerpc/lib/uaccess.S and the shared checked routines over them.  A SIGSEGV handler does
// what the kernel's fault path does for an access it cannot resolve: it looks the faulting
// instruction up in the exception table and resumes at its fix-up.  Faults come from pages the
// program maps without access (or read-only, for store faults) right after its buffers.  Each
// return is checked against the model in tests/shared/uaccess_model.h, and every readable
// byte before a load fault must have been copied.
#include "ttest.h"
#include "tsys.h"

#include <tests/shared/uaccess_model.h>
#include <uapi/vorel/signal.h>
#include <vorel/errno.h>
#include <vorel/extable.h>
#include <vorel/sched.h>
#include <vorel/uaccess.h>

using namespace vorel;
using namespace uaccess_model;

namespace {

task_struct fake_task; // the current task (r2) of the shared routines

// ---- the fault path ----

constexpr long SA_SIGINFO_FLAG = 0x4;
constexpr unsigned UC_REGS = 0x30; // ucontext: the mcontext a return from the handler loads
constexpr unsigned GREG_NIP = 32;

unsigned faults_fixed;

void segv(int, void *, void *uc)
{
    auto *gregs = *reinterpret_cast<unsigned long **>(static_cast<char *>(uc) + UC_REGS);
    const exception_table_entry *e = search_exception_tables(gregs[GREG_NIP]);
    if (!e) {
        tt::puts("unexpected fault at ");
        tt::put_hex(gregs[GREG_NIP]);
        tt::puts("\n");
        tt::syscall6(__NR_exit, 99);
    }
    gregs[GREG_NIP] = ex_to_fixup(e);
    faults_fixed++;
}

struct user_sigaction {
    void (*handler)(int, void *, void *);
    unsigned long flags;
    void (*restorer)();
    u32 mask[2];
};

bool install_fault_path()
{
    sort_extable(__start___ex_table, __stop___ex_table);
    user_sigaction sa = {segv, SA_SIGINFO_FLAG, nullptr, {0, 0}};
    return tt::syscall6(__NR_rt_sigaction, SIGSEGV, long(&sa), 0, 8) == 0;
}

// ---- memory ----

// The program's "user" pages below the user limit and a "kernel" page above it; each area is a
// mapped page followed by one without access (or read-only).
constexpr unsigned long SRC_AREA = 0x30000000;   // readable page, then no access
constexpr unsigned long DST_AREA = 0x30010000;   // writable page, then read-only
constexpr unsigned long STR_AREA = 0x30020000;   // strings, then no access
constexpr unsigned long KERNEL_AREA = 0xb0000000; // above the limit: stands for kernel memory

bool map(unsigned long addr, long prot)
{
    long p = tt::syscall6(__NR_mmap, long(addr), 0x1000, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    return p == long(addr);
}

bool map_areas()
{
    return map(SRC_AREA, PROT_READ | PROT_WRITE) && map(SRC_AREA + 0x1000, PROT_NONE) &&
           map(DST_AREA, PROT_READ | PROT_WRITE) && map(DST_AREA + 0x1000, PROT_READ) &&
           map(STR_AREA, PROT_READ | PROT_WRITE) && map(STR_AREA + 0x1000, PROT_NONE) &&
           map(KERNEL_AREA, PROT_READ | PROT_WRITE) && map(KERNEL_AREA + 0x1000, PROT_NONE);
}

u8 *at(unsigned long a) { return reinterpret_cast<u8 *>(a); }
u8 pattern(unsigned long a) { return u8(a * 7 + (a >> 8) * 13 + 1); }

// Kernel-side buffers.
alignas(4096) u8 kbuf[2048];

// ---- the copy ----

constexpr u32 MAX_LEN = 300;
constexpr u32 DST_OFFSETS[] = {0, 1, 2, 3, 4, 8, 16, 28, 29, 31};
// Copies long enough to move their lines in pairs (20 lines and more), odd and even counts.
constexpr u32 LONG_LENS[] = {640, 672, 703, 1000, 1500, 1887};

// Copies on both sides of 512 bytes, from where the copy prefetches its source lines.
constexpr u32 PREFETCH_EDGE_LENS[] = {447, 480, 500, 511, 512, 513, 543};

// Every length up to MAX_LEN, then the longer ones.
template <typename F> void copy_lengths(F f)
{
    for (u32 n = 0; n <= MAX_LEN; n++)
        f(n);
    for (u32 n : PREFETCH_EDGE_LENS)
        f(n);
    for (u32 n : LONG_LENS)
        f(n);
}

// Loads that fault: the source ends f bytes in, at the no-access page; every byte before it
// is copied and the copy returns n - f.
void copy_load_faults()
{
    for (unsigned long a = SRC_AREA; a < SRC_AREA + 0x1000; a++)
        *at(a) = pattern(a);
    lcg rng{1};
    unsigned long boundary = SRC_AREA + 0x1000;
    copy_lengths([&](u32 n) {
        for (u32 d : DST_OFFSETS)
            fault_positions(n, rng, [&](u32 f) {
                // f == n: no fault; the source then ends 0-3 bytes before the boundary.
                unsigned long src = boundary - f - (f == n ? rng.below(4) : 0);
                u8 *dst = kbuf + 64 + d;
                for (u32 i = 0; i < n + 64; i++)
                    dst[i] = 0xee;
                unsigned long left = __copy_tofrom_user(dst, at(src), n);
                TT_EQ(left, n - f);
                bool same = true;
                for (u32 i = 0; i < f; i++)
                    same &= dst[i] == pattern(src + i);
                TT_CHECK(same);
                bool guard = true;
                for (u32 i = n; i < n + 64; i++)
                    guard &= dst[i] == 0xee;
                TT_CHECK(guard);
            });
    });
}

// Stores that fault: the destination ends f bytes in, at the read-only page; the return is
// the model's (what is left from the faulting unit), and the bytes before that unit are copied.
void copy_store_faults()
{
    for (u32 i = 0; i < sizeof(kbuf); i++)
        kbuf[i] = u8(i * 5 + 3);
    lcg rng{2};
    unsigned long boundary = DST_AREA + 0x1000;
    copy_lengths([&](u32 n) {
        for (u32 s : DST_OFFSETS)
            fault_positions(n, rng, [&](u32 f) {
                unsigned long dst = boundary - f - (f == n ? rng.below(32) : 0);
                const u8 *src = kbuf + 64 + s;
                for (unsigned long a = dst - 64; a < boundary; a++)
                    *at(a) = 0xee;
                unsigned long left = __copy_tofrom_user(at(dst), src, n);
                u32 want = f == n ? 0 : copy_store_fault_left(u32(dst), n, f);
                TT_EQ(left, want);
                bool same = true;
                for (u32 i = 0; i < n - want; i++)
                    same &= at(dst)[i] == src[i];
                TT_CHECK(same);
                bool guard = true;
                for (unsigned long a = dst - 64; a < dst; a++)
                    guard &= *at(a) == 0xee;
                TT_CHECK(guard);
            });
    });
}

// ---- copies in pieces ----

// Pieces of one call, the source or the destination of one of them ending f bytes in at the
// no-access (or read-only) page: the pieces before it are whole, the faulting piece keeps its
// bytes before the page (loads: every readable one; stores: its units end at the page), and
// the return counts the rest of it and every later piece, which stay untouched.
void copy_pieces()
{
    for (unsigned long a = SRC_AREA; a < SRC_AREA + 0x1000; a++)
        *at(a) = pattern(a);
    for (u32 i = 0; i < sizeof(kbuf); i++)
        kbuf[i] = u8(i * 5 + 3);
    // The lengths of the signal frame's pieces and others, none to several units.
    constexpr u32 SETS[][4] = {{20, 176, 264, 256}, {176, 264, 256, 0}, {0, 64, 1, 127}, {63, 65, 128, 300}};
    lcg rng{4};
    for (const auto &set : SETS) {
        for (u32 k = 0; k < 4; k++) {
            for (int dir = 0; dir < 2; dir++) {
                bool load = dir == 0;
                u32 f = rng.below(set[k] + 1); // the faulting piece's bytes before the page
                u32 before = 0, total = 0;
                for (u32 i = 0; i < 4; i++) {
                    if (i < k)
                        before += set[i];
                    total += set[i];
                }
                user_copy_piece p[4];
                u8 *kd = kbuf + 1024; // loads: kernel destinations, placed one after another
                unsigned long src = SRC_AREA + 0x1000 - f - before; // the user side, joined
                unsigned long dst = DST_AREA + 0x1000 - f - before;
                for (u32 i = 0, off = 0; i < 4; off += set[i], i++)
                    p[i] = load ? user_copy_piece{kd + off + i, at(src + off), set[i]}
                                : user_copy_piece{at(dst + off), kbuf + off + 3 * i, set[i]};
                for (u32 i = 0; i < 1024; i++)
                    kd[i] = 0xee;
                for (unsigned long a = DST_AREA; a < DST_AREA + 0x1000; a++)
                    *at(a) = 0xee;
                unsigned long left = __copy_user_pieces(p, 4);
                TT_EQ(left, set[k] - f + (total - before - set[k]));
                bool same = true;
                for (u32 i = 0; i < 4; i++) {
                    u32 done = i < k ? set[i] : i == k ? f : 0;
                    const u8 *to = static_cast<const u8 *>(p[i].to), *from = static_cast<const u8 *>(p[i].from);
                    for (u32 j = 0; j < set[i]; j++) {
                        bool stored = load || uintptr_t(to + j) < DST_AREA + 0x1000;
                        if (j < done)
                            same &= to[j] == from[j];
                        else if (stored)
                            same &= to[j] == 0xee;
                    }
                }
                TT_CHECK(same);
            }
        }
        // No fault: every piece whole.
        user_copy_piece p[4];
        for (u32 i = 0, off = 0; i < 4; off += set[i], i++)
            p[i] = {at(DST_AREA + off + 7 * i), kbuf + off, set[i]};
        TT_EQ(__copy_user_pieces(p, 4), 0ul);
        bool same = true;
        for (u32 i = 0; i < 4; i++)
            for (u32 j = 0; j < set[i]; j++)
                same &= static_cast<const u8 *>(p[i].to)[j] == static_cast<const u8 *>(p[i].from)[j];
        TT_CHECK(same);
    }
}

// ---- the clear ----

void clears()
{
    lcg rng{3};
    unsigned long boundary = DST_AREA + 0x1000;
    for (u32 n = 0; n <= MAX_LEN; n++)
        for (u32 k = 0; k < 8; k++)
            fault_positions(n, rng, [&](u32 f) {
                unsigned long addr = boundary - f - (f == n ? k * 5 : 0);
                for (unsigned long a = addr - 64; a < boundary; a++)
                    *at(a) = 0xee;
                unsigned long left = __arch_clear_user(at(addr), n);
                u32 want = f == n ? 0 : clear_store_fault_left(u32(addr), n, f);
                TT_EQ(left, want);
                bool zero = true;
                for (u32 i = 0; i < n - want; i++)
                    zero &= at(addr)[i] == 0;
                TT_CHECK(zero);
                bool guard = true;
                for (unsigned long a = addr - 64; a < addr; a++)
                    guard &= *at(a) == 0xee;
                for (unsigned long a = addr + n; a < boundary; a++)
                    guard &= *at(a) == 0xee;
                TT_CHECK(guard);
            });
}

// ---- words, strings, zero checks ----

void words()
{
    u32 v = 0;
    *reinterpret_cast<u32 *>(SRC_AREA) = 0x11223344;
    TT_EQ(__get_user_word(&v, at(SRC_AREA), 4), 0);
    TT_EQ(v, 0x11223344u);
    TT_EQ(__get_user_word(&v, at(SRC_AREA + 2), 2), 0);
    TT_EQ(v, 0x3344u);
    TT_EQ(__get_user_word(&v, at(SRC_AREA + 1), 1), 0);
    TT_EQ(v, 0x22u);
    TT_EQ(__get_user_word(&v, at(SRC_AREA + 0x1000), 4), -EFAULT);
    TT_EQ(__get_user_word(&v, at(SRC_AREA + 0x1000), 1), -EFAULT);
    TT_EQ(__put_user_word(0xabcd, at(DST_AREA + 0xffe), 2), 0);
    TT_EQ(*reinterpret_cast<u16 *>(DST_AREA + 0xffe), 0xabcd);
    TT_EQ(__put_user_word(1, at(DST_AREA + 0x1000), 4), -EFAULT);
    TT_EQ(__put_user_word(1, at(DST_AREA + 0x1000), 1), -EFAULT);
}

// Places s so that its terminator (when with_nul) or its last character is the byte end_gap
// bytes before the no-access page.
const char *place_string(const char *s, unsigned end_gap, bool with_nul = true)
{
    unsigned len = 0;
    while (s[len])
        len++;
    unsigned total = len + (with_nul ? 1 : 0);
    unsigned long a = STR_AREA + 0x1000 - end_gap - total;
    for (unsigned i = 0; i < total; i++)
        *at(a + i) = u8(s[i]);
    return reinterpret_cast<const char *>(a);
}

void strings()
{
    char dst[32];
    const char *abc = place_string("abc", 100);
    for (auto &c : dst)
        c = 'x';
    TT_EQ(strncpy_from_user(dst, abc, 3), 3);
    TT_EQ(dst[3], 'x'); // not terminated
    TT_EQ(strncpy_from_user(dst, abc, 4), 3);
    TT_EQ(dst[3], '\0');
    TT_EQ(strncpy_from_user(dst, abc, 0), 0);
    TT_EQ(strnlen_user(abc, 100), 4);
    TT_CHECK(strnlen_user(abc, 2) > 2);
    TT_EQ(strnlen_user(reinterpret_cast<const char *>(SRC_AREA + 0x1000), 10), 0);
    TT_EQ(strncpy_from_user(dst, reinterpret_cast<const char *>(SRC_AREA + 0x1000), 10), -EFAULT);
    // Strings ending 0-5 bytes before the no-access page, at every alignment: the word reads
    // that would cross into it fall back to bytes.
    for (unsigned gap = 0; gap < 6; gap++)
        for (unsigned len = 0; len < 11; len++) {
            char text[16];
            for (unsigned i = 0; i < len; i++)
                text[i] = char('a' + i);
            text[len] = 0;
            const char *u = place_string(text, gap);
            TT_EQ(strncpy_from_user(dst, u, 20), long(len));
            bool same = dst[len] == 0;
            for (unsigned i = 0; i < len; i++)
                same &= dst[i] == text[i];
            TT_CHECK(same);
            TT_EQ(strnlen_user(u, 20), long(len + 1));
        }
    // No terminator before the page: the copy faults, the length finds nothing.
    const char *open = place_string("abcdefg", 0, false);
    TT_EQ(strncpy_from_user(dst, open, 20), -EFAULT);
    TT_EQ(strncpy_from_user(dst, open, 7), 7);
    TT_EQ(strnlen_user(open, 20), 0);
    TT_EQ(strnlen_user(open, 7), 8);

    // check_zeroed_user.
    unsigned long z = SRC_AREA + 0x800;
    for (unsigned long a = z; a < z + 64; a++)
        *at(a) = 0;
    TT_EQ(check_zeroed_user(at(z), 0), 1);
    TT_EQ(check_zeroed_user(at(z + 1), 37), 1);
    *at(z + 37) = 1; // the last byte of an unaligned range
    TT_EQ(check_zeroed_user(at(z + 1), 37), 0);
    TT_EQ(check_zeroed_user(at(z + 1), 36), 1);
    TT_EQ(check_zeroed_user(at(z + 38), 3), 1); // the non-zero byte lies before the range
    for (unsigned long a = SRC_AREA + 0xff8; a < SRC_AREA + 0x1000; a++)
        *at(a) = 0;
    TT_EQ(check_zeroed_user(at(SRC_AREA + 0xff9), 7), 1);
    TT_EQ(check_zeroed_user(at(SRC_AREA + 0xff9), 8), -EFAULT); // reads on into the no-access page
    TT_EQ(check_zeroed_user(at(0xafbffffe), 4), -EFAULT);
}

// ---- the checked routines and the nofault forms at the limit and above it ----

void limits_and_nofault()
{
    u8 dst[16];
    for (unsigned i = 0; i < 16; i++)
        at(KERNEL_AREA)[i] = u8(0xa0 + i);
    // A source at the limit or above reads nothing (the clamped pointer faults), zero-fills and
    // returns n; kernel memory is never read.
    static constexpr unsigned long above[] = {0xafc00000, KERNEL_AREA, 0xfffffff0};
    for (unsigned long src : above) {
        for (auto &c : dst)
            c = 0x55;
        TT_EQ(copy_from_user(dst, at(src), 16), 16ul);
        bool zero = true;
        for (auto c : dst)
            zero &= c == 0;
        TT_CHECK(zero);
    }
    // Writes and clears aimed at or across the limit change nothing.
    for (auto &c : dst)
        c = 1;
    TT_EQ(copy_to_user(at(0xafbffff8), dst, 16), 16ul);
    TT_EQ(copy_to_user(at(KERNEL_AREA), dst, 16), 16ul);
    TT_EQ(clear_user(at(KERNEL_AREA), 16), 16ul);
    TT_EQ(clear_user(at(0xafbffff8), 16), 16ul);
    TT_EQ(clear_user(at(0xfffffff0), 0x20), 0x20ul);
    bool canary = true;
    for (unsigned i = 0; i < 16; i++)
        canary &= at(KERNEL_AREA)[i] == u8(0xa0 + i);
    TT_CHECK(canary);

    // Fault-tolerant kernel reads and writes.
    u8 k[8];
    TT_EQ(copy_from_kernel_nofault(k, at(KERNEL_AREA), 8), 0);
    TT_EQ(k[7], 0xa7);
    TT_EQ(copy_from_kernel_nofault(k, at(KERNEL_AREA + 0xffd), 8), -EFAULT);
    TT_EQ(copy_from_kernel_nofault(k, at(SRC_AREA), 4), -ERANGE);
    TT_EQ(copy_from_kernel_nofault(k, at(KERNEL_AREA + 0x1000), 1), -EFAULT);
    TT_EQ(copy_to_kernel_nofault(at(KERNEL_AREA + 0x100), "0123456789abcde", 15), 0);
    TT_EQ(at(KERNEL_AREA + 0x100)[14], 'e');
    TT_EQ(copy_to_kernel_nofault(at(KERNEL_AREA + 0xffe), "ab", 3), -EFAULT);
    TT_EQ(fake_task.pagefault_disabled, 0);

    const char *six = "abcdef";
    for (unsigned i = 0; i < 7; i++)
        at(KERNEL_AREA + 0x200)[i] = u8(six[i]);
    char s[16];
    TT_EQ(strncpy_from_kernel_nofault(s, at(KERNEL_AREA + 0x200), 4), 4);
    TT_CHECK(s[0] == 'a' && s[2] == 'c' && s[3] == 0);
    TT_EQ(strncpy_from_kernel_nofault(s, at(KERNEL_AREA + 0x200), 10), 7);
    TT_EQ(strncpy_from_kernel_nofault(s, at(KERNEL_AREA + 0x200), 0), 0);
    TT_EQ(strncpy_from_kernel_nofault(s, at(SRC_AREA), 4), -ERANGE);
    at(KERNEL_AREA + 0xffe)[0] = 'x';
    at(KERNEL_AREA + 0xfff)[0] = 'y';
    TT_EQ(strncpy_from_kernel_nofault(s, at(KERNEL_AREA + 0xffe), 8), -EFAULT);
    TT_CHECK(s[0] == 'x' && s[1] == 'y' && s[2] == 0);

    const char *abc = place_string("abc", 10);
    TT_EQ(strncpy_from_user_nofault(s, abc, 16), 4);
    TT_EQ(strncpy_from_user_nofault(s, abc, 3), 3);
    TT_CHECK(s[0] == 'a' && s[1] == 'b' && s[2] == 0);
    TT_EQ(strnlen_user_nofault(abc, 16), 4);
    TT_EQ(copy_from_user_nofault(k, at(SRC_AREA + 0xffc), 8), -EFAULT);
    TT_EQ(copy_from_user_nofault(k, at(KERNEL_AREA), 4), -EFAULT);
    TT_EQ(copy_to_user_nofault(at(DST_AREA + 0xffc), k, 8), -EFAULT);
    TT_EQ(copy_to_user_nofault(at(DST_AREA), k, 8), 0);
    TT_EQ(fake_task.pagefault_disabled, 0);
}

} // namespace

extern "C" int tt_main()
{
    __asm__ __volatile__("mr 2,%0" ::"r"(&fake_task));
    TT_CHECK(install_fault_path());
    TT_CHECK(map_areas());
    if (tt::failures)
        return 0;
    copy_load_faults();
    copy_store_faults();
    copy_pieces();
    clears();
    words();
    strings();
    limits_and_nofault();
    TT_CHECK(faults_fixed > 1000);
    return 0;
}
