// The vDSO on the console: the kernel's own image (its pages mapped into a user address space,
// as a process sees them, 0x4000 above the four data pages) runs in user mode over the live
// data pages.  Its clock reads must fall between two reads of the kernel's clocks around the
// call; the calls it cannot serve make the system call; the frequency, system-call map, cache
// flush (after the boot's fix-up) and processor number come from the pages and the image.
#include "image_test.h"
#include "user_space.h"
#include "wq_online.h"

#include <asm/cputable.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/reg.h>
#include <vorel/clocksource.h>
#include <vorel/gfp.h>
#include <vorel/hrtimer.h>
#include <vorel/irqflags.h>
#include <vorel/maple_tree.h>
#include <vorel/mm.h>
#include <vorel/sched.h>
#include <vorel/string.h>
#include <vorel/time64.h>
#include <vorel/timekeeping.h>
#include <vorel/vdso.h>
#include <vorel/vdso_datapage.h>

extern "C" {
extern const char image_user_vdso_call[], image_user_vdso_call_exit[];
extern const char image_user_call_loop[], image_user_call_loop_exit[], image_user_return[];
extern const char image_user_sc_loop[], image_user_sc_loop_exit[], image_user_nosc_loop[], image_user_nosc_loop_exit[];
}

namespace vorel {

using namespace image;

namespace {

constexpr unsigned long VDSO_BASE = 0x20000000;         // the data pages; the image at +0x4000
constexpr unsigned long VDSO_IMAGE = VDSO_BASE + 0x4000;
constexpr unsigned long USER_BUF = 0x30000000;          // the results the calls store
constexpr unsigned long USER_STACK = 0x7ffe0000;
constexpr u32 PTE_USER_RO = 0x115;                      // present, read, accessed, coherent
constexpr u32 CR0_SO = 0x10000000;

struct vdso_env {
    page_directory as;
    void *stack;
    u8 *buf;     // kernel address of the page at USER_BUF
    u8 *image;   // kernel address of the image
};

// The user address of an entry point, from the image's dynamic symbols.
unsigned long entry(const vdso_env &e, const char *name)
{
    u8 *start, *end, *strs, *strs_end;
    if (!vdso_find_section(".dynsym", &start, &end) || !vdso_find_section(".dynstr", &strs, &strs_end))
        return 0;
    for (u8 *p = start; p + 16 <= end; p += 16) {
        u32 n = *reinterpret_cast<u32 *>(p), value = *reinterpret_cast<u32 *>(p + 4);
        if (strs + n < strs_end && !strcmp(reinterpret_cast<char *>(strs + n), name))
            return VDSO_IMAGE + value;
    }
    return 0;
}

struct call_result {
    u32 r3, r4;
    bool so;
    unsigned faults;
};

// A user-mode run of a program of user_code.S with r3-r5 = a, b, c and r10 = fn, on the
// environment's stacks; its faults go to on_fault first (skip_fault: each is stepped over; a
// hook that returns 0 leaves them to the kernel's fault path).
run user_run(vdso_env &e, const char *prog, const char *exit, fault_fn on_fault, unsigned long a, unsigned long b,
             unsigned long c, unsigned long fn)
{
    run r = {};
    r.nip = user_addr(prog);
    r.exit_nip = user_addr(exit);
    r.msr = MSR_USER;
    r.args[0] = a;
    r.args[1] = b;
    r.args[2] = c;
    r.args[7] = fn;
    r.user_r1 = USER_STACK + PAGE_SIZE - 64;
    r.stack = e.stack;
    r.on_fault = on_fault;
    return r;
}

// A call of an entry point.
call_result call_in(vdso_env &e, fault_fn on_fault, unsigned long fn, unsigned long a, unsigned long b,
                    unsigned long c)
{
    run r = user_run(e, image_user_vdso_call, image_user_vdso_call_exit, on_fault, a, b, c, fn);
    run_code(&r);
    return {u32(r.exit_regs.gpr[3]), u32(r.exit_regs.gpr[4]), (r.exit_regs.ccr & CR0_SO) != 0, r.faults};
}

call_result call(vdso_env &e, unsigned long fn, unsigned long a = 0, unsigned long b = 0, unsigned long c = 0)
{
    return call_in(e, skip_fault, fn, a, b, c);
}

// The user code, stack and result page; with the data and image pages mapped at VDSO_BASE
// when direct (else a routine maps the vDSO itself).
bool setup(vdso_env &e, bool direct)
{
    if (!as_create(&e.as) || !map_user_code(&e.as))
        return false;
    if (direct) {
    map_phys(e.as.pgdir, VDSO_BASE, __pa(vdso_k_time_data()), PTE_USER_RO);
    map_phys(e.as.pgdir, VDSO_BASE + 0x2000, __pa(vdso_rng_page), PTE_USER_RO);
    map_phys(e.as.pgdir, VDSO_BASE + 0x3000, __pa(vdso_arch_page), PTE_USER_RO);
    for (unsigned long off = 0; off < vdso_image_size(); off += PAGE_SIZE)
        map_phys(e.as.pgdir, VDSO_IMAGE + off, __pa(vdso32_start + off), PTE_CODE);
    }
    e.buf = static_cast<u8 *>(map_new_page(e.as.pgdir, USER_BUF, PTE_DATA));
    e.stack = new_task_stack(false);
    e.image = reinterpret_cast<u8 *>(const_cast<char *>(vdso32_start));
    return e.buf && e.stack && map_new_page(e.as.pgdir, USER_STACK, PTE_DATA);
}

s64 ns_of(const timespec64 &t) { return t.tv_sec * NSEC_PER_SEC + t.tv_nsec; }

struct clock_case {
    unsigned id;
    const char *name;
    void (*read)(timespec64 *);
};

void read_tai(timespec64 *ts) { *ts = ktime_to_timespec64(ktime_get_clocktai()); }

const clock_case clocks[] = {
    {0, "realtime", ktime_get_real_ts64},        {1, "monotonic", ktime_get_ts64},
    {4, "monotonic-raw", ktime_get_raw_ts64},    {5, "realtime-coarse", ktime_get_coarse_real_ts64},
    {6, "monotonic-coarse", ktime_get_coarse_ts64}, {7, "boottime", ktime_get_boottime_ts64},
    {11, "tai", read_tai},
};

int clock_reads(vdso_env &e)
{
    unsigned long gettime = entry(e, "__kernel_clock_gettime"), gettime64 = entry(e, "__kernel_clock_gettime64");
    IMAGE_CHECK(gettime && gettime64);
    for (const clock_case &c : clocks) {
        for (int wide = 0; wide < 2; wide++) {
            timespec64 before, after;
            memset(e.buf, 0xa5, 32);
            c.read(&before);
            call_result r = call(e, wide ? gettime64 : gettime, c.id, USER_BUF);
            c.read(&after);
            IMAGE_CASE_CHECK(c.name, r.r3 == 0 && !r.so && r.faults == 0);
            timespec64 got;
            if (wide) {
                got.tv_sec = *reinterpret_cast<s64 *>(e.buf);
                got.tv_nsec = long(*reinterpret_cast<s64 *>(e.buf + 8));
                IMAGE_CASE_CHECK(c.name, e.buf[16] == 0xa5);
            } else {
                got.tv_sec = *reinterpret_cast<s32 *>(e.buf);
                got.tv_nsec = *reinterpret_cast<s32 *>(e.buf + 4);
                IMAGE_CASE_CHECK(c.name, e.buf[8] == 0xa5);
            }
            IMAGE_CASE_CHECK(c.name, got.tv_nsec >= 0 && got.tv_nsec < NSEC_PER_SEC);
            IMAGE_CASE_CHECK(c.name, ns_of(before) <= ns_of(got) && ns_of(got) <= ns_of(after));
        }
    }
    // The clocks the page does not serve make system call 246 (clock_gettime32): the kernel
    // reads the process CPU-time clock (2) into the 8-byte record, and refuses ids above 23 and a
    // CPU-clock id that names no process with its EINVAL (22), never one of the vDSO's own,
    // leaving the buffer alone.
    memset(e.buf, 0xa5, 12);
    call_result cpu = call(e, gettime, 2, USER_BUF);
    IMAGE_CHECK(!cpu.so && cpu.r3 == 0 && e.buf[8] == 0xa5);
    s32 cpu_nsec = *reinterpret_cast<s32 *>(e.buf + 4);
    IMAGE_CHECK(*reinterpret_cast<s32 *>(e.buf) >= 0 && cpu_nsec >= 0 && cpu_nsec < s32(NSEC_PER_SEC));
    const unsigned long refused_ids[] = {24, 0x80000000};
    for (unsigned long id : refused_ids) {
        memset(e.buf, 0xa5, 8);
        call_result r = call(e, gettime, id, USER_BUF);
        IMAGE_CHECK(r.so && r.r3 == 22 && e.buf[0] == 0xa5);
    }
    printk(KERN_INFO "image-test: vdso: clocks 0 1 4 5 6 7 11 read in user mode agree with the kernel\n");
    return 0;
}

int resolutions(vdso_env &e)
{
    unsigned long getres = entry(e, "__kernel_clock_getres");
    IMAGE_CHECK(getres);
    const struct {
        unsigned id;
        u32 ns;
    } cases[] = {{0, 1000000}, {1, 1000000}, {4, 1000000}, {5, 1000000}, {6, 1000000}, {7, 1000000},
                 {11, 1000000}, {16, 1}, {23, 1}};
    for (const auto &c : cases) {
        call_result r = call(e, getres, c.id, USER_BUF);
        IMAGE_CHECK(r.r3 == 0 && !r.so);
        IMAGE_CHECK(*reinterpret_cast<u32 *>(e.buf) == 0 && *reinterpret_cast<u32 *>(e.buf + 4) == c.ns);
    }
    call_result r = call(e, getres, 1, 0);
    IMAGE_CHECK(r.r3 == 0 && !r.so);
    return 0;
}

int page_reads(vdso_env &e)
{
    call_result r = call(e, entry(e, "__kernel_get_tbfreq"));
    u64 freq = (u64(r.r3) << 32) | r.r4;
    IMAGE_CHECK(!r.so && freq == 60750000);
    memset(e.buf, 0, 8);
    r = call(e, entry(e, "__kernel_get_syscall_map"), 0);
    IMAGE_CHECK(r.r3 == VDSO_BASE + 0x3008);
    r = call(e, entry(e, "__kernel_get_syscall_map"), USER_BUF);
    u32 count = *reinterpret_cast<u32 *>(e.buf);
    IMAGE_CHECK(r.r3 == VDSO_BASE + 0x3008 && count == 472);
    // 51 (acct) has a handler of its own in the table, 90 (mmap) and 179 (pread64) too, and the
    // stat and statfs calls (18 stat, 62 ustat, 106 newstat, 195 stat64, 252 statfs64, 383
    // statx); 187 (unassigned) has none.
    static constexpr unsigned with_handlers[] = {51, 90, 179, 18, 62, 106, 195, 252, 383};
    for (unsigned nr : with_handlers)
        IMAGE_CHECK(vdso_arch_page->syscall_map[nr / 32] & (0x80000000u >> (nr % 32)));
    IMAGE_CHECK(!(vdso_arch_page->syscall_map[187 / 32] & (0x80000000u >> (187 % 32))));
    memset(e.buf, 0xff, 8);
    r = call(e, entry(e, "__kernel_getcpu"), USER_BUF, USER_BUF + 4);
    IMAGE_CHECK(r.r3 == 0 && *reinterpret_cast<u32 *>(e.buf) == 0 && *reinterpret_cast<u32 *>(e.buf + 4) == 0);
    r = call(e, entry(e, "__kernel_time"), USER_BUF);
    timespec64 now;
    ktime_get_real_ts64(&now);
    IMAGE_CHECK(r.r3 == *reinterpret_cast<u32 *>(e.buf) && s64(r.r3) <= now.tv_sec && s64(r.r3) + 1 >= now.tv_sec);
    printk(KERN_INFO "image-test: vdso: time-base frequency %u, map of %u system calls\n", u32(freq), count);
    return 0;
}

// gettimeofday: real time in microseconds within the kernel's, the time zone from the page.
// getrandom: the query fills the state parameters; a state across a page boundary is a fault;
// with the generator not seeded (nothing here waits for it) a request falls back to system
// call 359, which refuses an unknown flag and, without blocking, an unready generator.
int timeofday_and_random(vdso_env &e)
{
    unsigned long tod = entry(e, "__kernel_gettimeofday"), rnd = entry(e, "__kernel_getrandom");
    IMAGE_CHECK(tod && rnd);
    timespec64 before, after;
    ktime_get_real_ts64(&before);
    call_result r = call(e, tod, USER_BUF, USER_BUF + 8);
    ktime_get_real_ts64(&after);
    IMAGE_CHECK(r.r3 == 0 && !r.so && r.faults == 0);
    s64 us = s64(*reinterpret_cast<s32 *>(e.buf)) * 1000000 + *reinterpret_cast<s32 *>(e.buf + 4);
    IMAGE_CHECK(ns_of(before) / 1000 <= us && us <= ns_of(after) / 1000);
    IMAGE_CHECK(*reinterpret_cast<s32 *>(e.buf + 8) == vdso_k_time_data()->tz_minuteswest);
    IMAGE_CHECK(*reinterpret_cast<s32 *>(e.buf + 12) == vdso_k_time_data()->tz_dsttime);

    memset(e.buf, 0xa5, 80);
    run q = user_run(e, image_user_vdso_call, image_user_vdso_call_exit, skip_fault, 0, 0, 0, rnd);
    q.args[3] = USER_BUF;   // the state
    q.args[4] = ~0ul;       // its length: the query
    run_code(&q);
    IMAGE_CHECK(q.exit_regs.gpr[3] == 0 && !(q.exit_regs.ccr & CR0_SO));
    const u32 *p = reinterpret_cast<const u32 *>(e.buf);
    IMAGE_CHECK(p[0] == 144 && p[1] == 3 && p[2] == 0x28);
    for (int i = 3; i < 16; i++)
        IMAGE_CHECK(p[i] == 0);
    IMAGE_CHECK(e.buf[64] == 0xa5);
    // A 144-byte state from 64 bytes below the end of the page crosses into the next.
    q.args[0] = USER_BUF;
    q.args[1] = 16;
    q.args[3] = USER_BUF + PAGE_SIZE - 64;
    q.args[4] = 144;
    run_code(&q);
    IMAGE_CHECK(q.exit_regs.gpr[3] == 14 && (q.exit_regs.ccr & CR0_SO));
    q.args[3] = USER_BUF + 256;
    q.args[2] = 8;   // a flag above the three getrandom flags
    run_code(&q);
    IMAGE_CHECK(q.exit_regs.gpr[3] == 22 && (q.exit_regs.ccr & CR0_SO));
    q.args[2] = 1;   // not blocking, and the generator is not ready
    run_code(&q);
    IMAGE_CHECK(q.exit_regs.gpr[3] == 11 && (q.exit_regs.ccr & CR0_SO));
    printk(KERN_INFO "image-test: vdso: gettimeofday and the getrandom query, fault and fallbacks\n");
    return 0;
}

// The 750CL's instruction cache does not snoop: the boot turned the short path's branch at
// the start of __kernel_sync_dicache into a no-op, and the line loop makes a code store
// visible to instruction fetch.
int sync_dicache(vdso_env &e)
{
    IMAGE_CHECK(!cpu_has_feature(CPU_FTR_COHERENT_ICACHE));
    unsigned long fn = entry(e, "__kernel_sync_dicache");
    IMAGE_CHECK(fn);
    IMAGE_CHECK(*reinterpret_cast<u32 *>(e.image + (fn - VDSO_IMAGE)) == 0x60000000);
    call_result r = call(e, fn, USER_BUF, USER_BUF + 256);
    IMAGE_CHECK(r.r3 == 0 && !r.so);
    r = call(e, fn, USER_BUF + 64, USER_BUF);
    IMAGE_CHECK(r.r3 == 0 && !r.so);
    printk(KERN_INFO "image-test: vdso: sync_dicache runs its line loop\n");
    return 0;
}

// A read that meets an update: a second set of pages (filled here, the image mapped again above
// them) whose clock record is in mid-update, with an odd count.  The entry point waits in user
// mode until the writer, an hrtimer 2 ms on, stores the new base time and makes the count even,
// and returns the new value, never the one it found first.
constexpr unsigned long RETRY_BASE = 0x21000000;

struct retry_writer {
    hrtimer timer;
    vdso_time_data *page;
    unsigned runs;
};
retry_writer writer;

hrtimer_restart retry_write(hrtimer *)
{
    retry_writer *w = &writer;
    vdso_clock &c = w->page->clock_data[CS_HRES_COARSE];
    c.basetime[5] = {222, 333};
    __asm__ __volatile__("sync" ::: "memory");
    c.seq = 4;
    w->runs++;
    return HRTIMER_NORESTART;
}

int sequence_retry(vdso_env &e)
{
    auto *page = static_cast<vdso_time_data *>(map_new_page(e.as.pgdir, RETRY_BASE, PTE_USER_RO));
    IMAGE_CHECK(page);
    for (unsigned long off = 0; off < vdso_image_size(); off += PAGE_SIZE)
        map_phys(e.as.pgdir, RETRY_BASE + 0x4000 + off, __pa(vdso32_start + off), PTE_CODE);
    vdso_clock &c = page->clock_data[CS_HRES_COARSE];
    c.seq = 3;
    c.clock_mode = VDSO_CLOCKMODE_ARCHTIMER;
    c.basetime[5] = {111, 0};
    writer.page = page;
    writer.runs = 0;
    hrtimer_setup(&writer.timer, retry_write, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
    hrtimer_start(&writer.timer, 2'000'000, HRTIMER_MODE_REL_HARD);
    memset(e.buf, 0xa5, 16);
    call_result r = call(e, entry(e, "__kernel_clock_gettime") - VDSO_IMAGE + RETRY_BASE + 0x4000, 5, USER_BUF);
    hrtimer_cancel(&writer.timer);
    for (unsigned long off = 0; off < vdso_image_size(); off += PAGE_SIZE)
        if (u32 *pte = pte_of(e.as.pgdir, RETRY_BASE + 0x4000 + off, false)) {
            *pte = 0;
            htab_flush(RETRY_BASE + 0x4000 + off);
        }
    IMAGE_CHECK(r.r3 == 0 && !r.so && writer.runs == 1);
    IMAGE_CHECK(*reinterpret_cast<s32 *>(e.buf) == 222 && *reinterpret_cast<s32 *>(e.buf + 4) == 333);
    printk(KERN_INFO "image-test: vdso: a read in mid-update waits for the writer\n");
    return 0;
}

// Runs body in a user address space holding the kernel's image over the live data pages.
int with_vdso_env(const char *name, int (*body)(vdso_env &), bool direct = true)
{
    // The test image ends its start-up before the initcalls: run the two the vDSO needs, its
    // own (map, fix-ups, page list) and the one that lets timekeeping take the time base.
    if (!vdso_image_pages) {
        IMAGE_CHECK(vdso_init() == 0);
        clocksource_done_booting();
    }
    IMAGE_CHECK(vdso_image_pages && vdso_image_pages[vdso_image_size() / PAGE_SIZE] == nullptr);
    IMAGE_CHECK(vdso_k_time_data()->clock_data[0].clock_mode == VDSO_CLOCKMODE_ARCHTIMER);
    vdso_env e = {};
    unsigned long pgdir = current->thread.pgdir;
    int failed = 1;
    if (setup(e, direct)) {
        as_use(&e.as);
        failed = body(e);
    } else {
        printk(KERN_ERR "image-test: %s: no memory for the address space\n", name);
    }
    // The data and image pages are the kernel's: only their PTEs go.
    for (unsigned long off = 0; off < 0x4000 + vdso_image_size(); off += PAGE_SIZE)
        if (u32 *pte = pte_of(e.as.pgdir, VDSO_BASE + off, false))
            if (*pte) {
                *pte = 0;
                htab_flush(VDSO_BASE + off);
            }
    as_destroy(&e.as);
    current->thread.pgdir = pgdir;
    if (e.stack)
        free_pages(reinterpret_cast<unsigned long>(e.stack), 2);
    return failed;
}

int all_cases(vdso_env &e)
{
    return clock_reads(e) || resolutions(e) || page_reads(e) || timeofday_and_random(e) || sync_dicache(e) ||
           sequence_retry(e);
}

// Guest instructions of the vDSO's clock read against the system call's round trip: loops of
// BENCH_CALLS calls of __kernel_clock_gettime, of a routine that returns at once, of system
// call 246 (clock_gettime32 of clock 0 into a null record: EFAULT) and of the same loop without
// the sc.
constexpr unsigned long BENCH_CALLS = 10000;

u64 loop_ticks(vdso_env &e, const char *prog, const char *exit, unsigned long a, unsigned long b, unsigned long c,
               unsigned long fn)
{
    run r = user_run(e, prog, exit, skip_fault, a, b, c, fn);
    u64 t = get_tb();
    run_code(&r);
    return get_tb() - t;
}

void print_per_call(const char *what, u64 with, u64 without)
{
    unsigned long h = instructions_per_op((with > without ? with - without : 0) * 100, BENCH_CALLS);
    printk(KERN_INFO "bench: %s: %lu.%02lu guest instructions\n", what, h / 100, h % 100);
}

int bench(vdso_env &e)
{
    const unsigned long gettime = entry(e, "__kernel_clock_gettime"), ret = user_addr(image_user_return);
    IMAGE_CHECK(gettime);
    auto calls = [&](unsigned long fn, unsigned long clk) {
        return loop_ticks(e, image_user_call_loop, image_user_call_loop_exit, BENCH_CALLS, clk, USER_BUF, fn);
    };
    auto scs = [&](const char *prog, const char *exit) {
        return loop_ticks(e, prog, exit, BENCH_CALLS, 246, 0, 0);
    };
    calls(gettime, 1); // the hash-table entries of the code, pages and stack
    u64 empty = calls(ret, 1);
    u64 mono = calls(gettime, 1), coarse = calls(gettime, 6), cputime = calls(gettime, 2);
    scs(image_user_sc_loop, image_user_sc_loop_exit);
    u64 nosc = scs(image_user_nosc_loop, image_user_nosc_loop_exit), sc = scs(image_user_sc_loop, image_user_sc_loop_exit);
    print_per_call("vdso clock_gettime(CLOCK_MONOTONIC)", mono, empty);
    print_per_call("vdso clock_gettime(CLOCK_MONOTONIC_COARSE)", coarse, empty);
    print_per_call("vdso clock_gettime(CLOCK_PROCESS_CPUTIME_ID), the system-call fallback", cputime, empty);
    print_per_call("system call round trip, r0 = 246", sc, nosc);
    return 0;
}

// The vDSO as exec gives it to a process: an address space of the virtual-memory layer over
// the run's page directory, made the current task's; arch_setup_additional_pages maps the data
// area and the image, and user code calls __kernel_clock_gettime through the mapped image, whose
// page and the time page come in through the kernel's fault path (vvar_fault for the data).
constexpr unsigned long EXEC_MMAP_BASE = 0x48000000; // a directory stretch of its own

int pass_fault(run *, pt_regs *) { return 0; }

int exec_calls(vdso_env &e, mm_struct &mm)
{
    IMAGE_CHECK(arch_setup_additional_pages(nullptr, 0) == 0);
    const unsigned long base = vdso_base(&mm), data = base - 0x4000;
    IMAGE_CHECK(base && data % 0x10000 == 0 && data >= EXEC_MMAP_BASE);
    mmap_read_lock(&mm);
    vm_area_struct *vvar = vma_lookup(&mm, data), *image = vma_lookup(&mm, base);
    mmap_read_unlock(&mm);
    IMAGE_CHECK(vvar && image && vvar->end == base && image->end == base + vdso_image_size());
    IMAGE_CHECK(!strcmp(vvar->ops->name(vvar), "[vvar]") && !strcmp(image->ops->name(image), "[vdso]"));
    const unsigned long gettime = entry(e, "__kernel_clock_gettime") - VDSO_IMAGE + base;
    for (int round = 0; round < 2; round++) {
        timespec64 before, after;
        memset(e.buf, 0xa5, 16);
        ktime_get_ts64(&before);
        call_result r = call_in(e, pass_fault, gettime, 1, USER_BUF, 0);
        ktime_get_ts64(&after);
        IMAGE_CHECK(r.r3 == 0 && !r.so);
        // The first call faults the image's page and the time page in; the second none.
        IMAGE_CHECK(round ? r.faults == 0 : r.faults >= 2);
        timespec64 got = {*reinterpret_cast<s32 *>(e.buf), *reinterpret_cast<s32 *>(e.buf + 4)};
        IMAGE_CHECK(ns_of(before) <= ns_of(got) && ns_of(got) <= ns_of(after) && e.buf[8] == 0xa5);
    }
    u32 *time_pte = pte_of(mm.pgd, data, false), *ns_pte = pte_of(mm.pgd, data + PAGE_SIZE, false);
    IMAGE_CHECK(time_pte && (*time_pte & PTE_RPN_MASK) == __pa(vdso_k_time_data()));
    IMAGE_CHECK(ns_pte && *ns_pte == 0);
    call_result r = call_in(e, pass_fault, entry(e, "__kernel_get_tbfreq") - VDSO_IMAGE + base, 0, 0, 0);
    IMAGE_CHECK(r.r3 == 0 && r.r4 == 60750000 && r.faults == 1);
    u32 *arch_pte = pte_of(mm.pgd, data + 3 * PAGE_SIZE, false);
    IMAGE_CHECK(arch_pte && (*arch_pte & PTE_RPN_MASK) == __pa(vdso_arch_page));
    printk(KERN_INFO "image-test: vdso_exec: [vvar] at %08lx, [vdso] at %08lx; clock_gettime and "
                     "get_tbfreq run through the faulted-in pages\n", data, base);
    return 0;
}

int exec_mapping(vdso_env &e)
{
    mm_struct mm = {};
    mt_init_flags(&mm.mm_mt, MM_MT_FLAGS);
    mm.pgd = e.as.pgdir;
    mm.mmap_base = EXEC_MMAP_BASE;
    mm.context = (current->active_mm ? current->active_mm : &init_mm)->context; // the segments in use
    atomic_set(&mm.mm_users, 1);
    atomic_set(&mm.mm_count, 1);
    mm_struct *saved = current->mm;
    current->mm = &mm;
    int failed = exec_calls(e, mm);
    // Unmapping both areas drops their pages and clears the recorded address.
    mmap_write_lock(&mm);
    int unmapped = do_munmap(&mm, EXEC_MMAP_BASE, 0x20000, nullptr);
    mmap_write_unlock(&mm);
    current->mm = saved;
    for (unsigned long i = EXEC_MMAP_BASE >> PGDIR_SHIFT; i <= (EXEC_MMAP_BASE + 0x1ffff) >> PGDIR_SHIFT; i++)
        if (mm.pgd[i]) {
            pte_fragment_free(static_cast<u32 *>(__va(mm.pgd[i] & PTE_RPN_MASK)), 0);
            mm.pgd[i] = 0;
        }
    mtree_destroy(&mm.mm_mt);
    IMAGE_CHECK(unmapped == 0 && vdso_base(&mm) == 0 && mm.map_count == 0);
    if (!failed)
        printk(KERN_INFO "image-test: vdso_exec: unmapping the image cleared the process's vDSO address\n");
    return failed;
}

} // namespace

int exec_body() { return with_vdso_env("vdso_exec", exec_mapping, false); }

IMAGE_TEST(vdso_exec)
{
    // In a thread of its own: the boot task's faults count as atomic ones, never resolved.
    return image_run_as_process1(exec_body, "vdso-exec", false);
}

IMAGE_TEST(vdso)
{
    int failed = with_vdso_env("vdso", all_cases);
    if (!failed)
        printk(KERN_INFO "image-test: vdso: image runs over the live data pages\n");
    return failed;
}

// Not a test: make bench prints the figures.
IMAGE_TEST(vdso_bench)
{
    return with_vdso_env("vdso_bench", bench);
}

} // namespace vorel
