// The cost of the exception paths on the console, in guest instructions: wiisim advances the
// time base by one tick every instructions_per_tick instructions (its machine table), so the
// ticks a loop takes count its instructions.  A loop with the exception and the same loop
// without it give the cost of one exception: a hash-table miss (kernel loads of user pages
// that have no entry yet, against the same loads once they have one) and an external
// interrupt's round trip (a store that raises a device line, whose handler lowers it again,
// against the same stores with the line left low), a system call's round trip from user mode (a
// loop of sc, against the same loop without it), above the table and to an -ENOSYS stub; and the
// lazy FP load (a user loop whose every round gives the FPU up at a stepped trap and then stores
// an FP register, against the same loop with an integer store, less the give-up's own save
// measured alone).  Not a test: make bench prints the figures.
#include "image_test.h"
#include "user_space.h"

#include <asm/layout.h>
#include <asm/page.h>
#include <asm/reg.h>
#include <asm/switch_to.h>
#include <vorel/gfp.h>
#include <vorel/irqflags.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>

#include "sim/machine/machine_table.h"

extern "C" {
extern const char image_user_sc_loop[], image_user_sc_loop_exit[], image_user_nosc_loop[], image_user_nosc_loop_exit[];
extern const char image_user_kill_loop[], image_user_kill_loop_exit[], image_sig_return[];
extern const char image_user_sc2_loop[], image_user_sc2_loop_exit[], image_user_nosc2_loop[], image_user_nosc2_loop_exit[];
extern const char image_user_fp_reload[], image_user_fp_reload_trap[], image_user_fp_reload_exit[];
extern const char image_user_int_reload[], image_user_int_reload_trap[], image_user_int_reload_exit[];
unsigned long image_loads(unsigned long first, unsigned long stride, unsigned long n);
void image_stores(unsigned long addr, unsigned long value, unsigned long n);
}

namespace vorel {

using namespace image;

namespace {

constexpr unsigned long BENCH_BASE = 0x40000000; // segment 4: nothing else of the routines
constexpr unsigned PAGES = 1024;
constexpr unsigned ROUND_TRIPS = 1000;

// Hundredths of an instruction per event.
unsigned long per_event(u64 ticks_with, u64 ticks_without, unsigned long events)
{
    u64 diff = ticks_with > ticks_without ? ticks_with - ticks_without : 0;
    return static_cast<unsigned long>(diff * sim::cpu_table.instructions_per_tick * 100 / events);
}

void print(const char *what, unsigned long hundredths)
{
    printk(KERN_INFO "bench: %s: %lu.%02lu guest instructions\n", what, hundredths / 100, hundredths % 100);
}

// A signal to a handler and back, in a task of its own (kill needs a process number): kill(self,
// SIGUSR1) with a handler that returns at once (its frame on a user stack page, rt_sigreturn
// through the in-frame trampoline), against kill(self, 0), which only checks.
int bench_signal()
{
    page_directory uas;
    IMAGE_CHECK(as_create(&uas) && map_user_code(&uas));
    constexpr unsigned long SIG_STACK = 0x7fff0000;
    IMAGE_CHECK(map_new_page(uas.pgdir, SIG_STACK - PAGE_SIZE, PTE_DATA));
    void *stack = new_task_stack(false);
    IMAGE_CHECK(stack);
    unsigned long pgdir = current->thread.pgdir;
    as_use(&uas);
    signal_action act = {user_addr(image_sig_return), SA_SIGINFO, 0, 0};
    IMAGE_CHECK(do_sigaction(SIGUSR1, &act, nullptr) == 0);
    auto kill_ticks = [&](int sig) {
        run r = {};
        r.nip = user_addr(image_user_kill_loop);
        r.exit_nip = user_addr(image_user_kill_loop_exit);
        r.msr = MSR_USER;
        r.args[0] = ROUND_TRIPS;
        r.args[1] = static_cast<unsigned long>(task_tgid_nr(current));
        r.args[2] = static_cast<unsigned long>(sig);
        r.user_r1 = SIG_STACK;
        r.stack = stack;
        u64 t = get_tb();
        run_code(&r);
        return get_tb() - t;
    };
    kill_ticks(SIGUSR1); // the stack page's hash entry
    u64 kill_check = kill_ticks(0);
    u64 kill_deliver = kill_ticks(SIGUSR1);
    signal_action dfl = {};
    do_sigaction(SIGUSR1, &dfl, nullptr);
    as_destroy(&uas);
    current->thread.pgdir = pgdir;
    free_pages(reinterpret_cast<unsigned long>(stack), 2);
    print("signal delivered to a handler and rt_sigreturn (kill of SIGUSR1 less kill of 0)",
          per_event(kill_deliver, kill_check, ROUND_TRIPS));
    return 0;
}

} // namespace

IMAGE_TEST(bench_entry)
{
    page_directory as;
    IMAGE_CHECK(as_create(&as));
    unsigned long page = get_zeroed_page(GFP_KERNEL);
    IMAGE_CHECK(page);
    // One physical page behind many user pages: each first load misses in the hash table.
    for (unsigned i = 0; i < PAGES; i++)
        map_phys(as.pgdir, BENCH_BASE + i * PAGE_SIZE, __pa(page), PTE_DATA);
    unsigned long pgdir = current->thread.pgdir;
    as_use(&as);
    u64 t0 = get_tb();
    image_loads(BENCH_BASE, PAGE_SIZE, PAGES);
    u64 t1 = get_tb();
    image_loads(BENCH_BASE, PAGE_SIZE, PAGES);
    u64 t2 = get_tb();
    for (unsigned i = 0; i < PAGES; i++)
        IMAGE_CHECK(htab_find(BENCH_BASE + i * PAGE_SIZE));
    print("hash miss (kernel load of a user page, fast path)", per_event(t1 - t0, t2 - t1, PAGES));
    for (unsigned i = 0; i < PAGES; i++)
        unmap(as.pgdir, BENCH_BASE + i * PAGE_SIZE);
    as_destroy(&as);
    current->thread.pgdir = pgdir;
    free_page(page);

    IMAGE_CHECK(device_line_arm());
    unsigned long mask = gpio_intmask_kernel();
    image_stores(mask, 0, 1); // its hash-table entry is in place
    local_irq_enable();
    u64 s0 = get_tb();
    image_stores(mask, 0, ROUND_TRIPS);
    u64 s1 = get_tb();
    image_stores(mask, DEVICE_GPIO_LINE, ROUND_TRIPS);
    u64 s2 = get_tb();
    local_irq_disable();
    IMAGE_CHECK(device_line.count == ROUND_TRIPS);
    u64 routine = device_routine_ticks(ROUND_TRIPS);
    IMAGE_CHECK(routine);
    device_line_disarm();
    unsigned long round_trip = per_event(s2 - s1, s1 - s0, ROUND_TRIPS);
    unsigned long own = per_event(routine, 0, ROUND_TRIPS);
    print("0x500 round trip (device line raised, handled, lowered)", round_trip);
    print("0x500 test routine's get_irq and flow handler", own);
    printk(KERN_INFO "bench: device interrupt: %lu guest instructions\n",
           round_trip > own ? (round_trip - own + 50) / 100 : 0);

    // System calls from user mode, on a task stack of their own.
    page_directory uas;
    IMAGE_CHECK(as_create(&uas));
    IMAGE_CHECK(map_user_code(&uas));
    void *stack = new_task_stack(false);
    IMAGE_CHECK(stack);
    as_use(&uas);
    auto loop_ticks = [&](const char *prog, const char *exit, unsigned long nr) {
        u64 t = get_tb();
        run_program(stack, prog, exit, true, ROUND_TRIPS, nr, nullptr);
        return get_tb() - t;
    };
    loop_ticks(image_user_sc_loop, image_user_sc_loop_exit, 472); // the code's and the stack's hash entries
    u64 none = loop_ticks(image_user_nosc_loop, image_user_nosc_loop_exit, 472);
    u64 above = loop_ticks(image_user_sc_loop, image_user_sc_loop_exit, 472);
    u64 stub = loop_ticks(image_user_sc_loop, image_user_sc_loop_exit, 471);
    u64 getppid = loop_ticks(image_user_sc_loop, image_user_sc_loop_exit, 64);
    // clock_gettime(CLOCK_MONOTONIC) into a record of the data page, against the same loop
    // without the sc.
    constexpr unsigned long TS_PAGE = 0x7ffe0000;
    IMAGE_CHECK(map_new_page(uas.pgdir, TS_PAGE, PTE_DATA));
    auto call2_ticks = [&](const char *prog, const char *exit, unsigned long nr, unsigned long a, unsigned long b) {
        run r = {};
        r.nip = user_addr(prog);
        r.exit_nip = user_addr(exit);
        r.msr = MSR_USER;
        r.args[0] = ROUND_TRIPS;
        r.args[1] = nr;
        r.args[2] = a;
        r.args[3] = b;
        r.stack = stack;
        u64 t = get_tb();
        run_code(&r);
        return get_tb() - t;
    };
    call2_ticks(image_user_sc2_loop, image_user_sc2_loop_exit, 403, 1, TS_PAGE); // the hash entries
    u64 none2 = call2_ticks(image_user_nosc2_loop, image_user_nosc2_loop_exit, 403, 1, TS_PAGE);
    u64 gettime = call2_ticks(image_user_sc2_loop, image_user_sc2_loop_exit, 403, 1, TS_PAGE);
    as_destroy(&uas);
    current->thread.pgdir = pgdir;
    free_pages(reinterpret_cast<unsigned long>(stack), 2);
    unsigned long entry = per_event(above, none, ROUND_TRIPS);
    print("system call round trip, r0 = 472 (-ENOSYS from the entry)", entry);
    print("system call round trip, r0 = 471 (an -ENOSYS stub)", per_event(stub, none, ROUND_TRIPS));
    printk(KERN_INFO "bench: system call round trip: %lu guest instructions\n", (entry + 50) / 100);
    print("getppid round trip", per_event(getppid, none, ROUND_TRIPS));
    print("clock_gettime(CLOCK_MONOTONIC) round trip", per_event(gettime, none2, ROUND_TRIPS));
    IMAGE_CHECK(run_in_user_task(bench_signal) == 0);
    return 0;
}

namespace {

constexpr unsigned long FP_ROUNDS = 2000;

// At each stepped trap the task gives the FPU up, so the next FP instruction loads it again.
int give_up_fpu(run *, pt_regs *regs)
{
    if (current->thread.regs == regs && (regs->msr & MSR_FP))
        giveup_fpu(current);
    return 0;
}

// Time-base ticks of one user loop of FP_ROUNDS rounds; 0 when the loop did not step each round.
u64 reload_loop(void *stack, const char *prog, const char *trap, const char *exit)
{
    run r = {};
    r.nip = user_addr(prog);
    r.step_nip = user_addr(trap);
    r.exit_nip = user_addr(exit);
    r.msr = MSR_USER;
    r.args[0] = USER_DATA;
    r.args[1] = FP_ROUNDS;
    r.stack = stack;
    r.on_step = give_up_fpu;
    u64 t0 = get_tb();
    run_code(&r);
    u64 t = get_tb() - t0;
    return r.steps == FP_ROUNDS ? t : 0;
}

} // namespace

IMAGE_TEST(bench_fp)
{
    page_directory as;
    IMAGE_CHECK(as_create(&as) && map_user_code(&as) && map_new_page(as.pgdir, USER_DATA, PTE_DATA));
    void *stack = new_task_stack(false);
    IMAGE_CHECK(stack);
    unsigned long pgdir = current->thread.pgdir;
    as_use(&as);
    reload_loop(stack, image_user_int_reload, image_user_int_reload_trap, image_user_int_reload_exit); // warm
    u64 fp = reload_loop(stack, image_user_fp_reload, image_user_fp_reload_trap, image_user_fp_reload_exit);
    u64 plain = reload_loop(stack, image_user_int_reload, image_user_int_reload_trap, image_user_int_reload_exit);
    IMAGE_CHECK(fp && plain);
    current->thread.pgdir = pgdir;
    as_destroy(&as);
    free_pages(reinterpret_cast<unsigned long>(stack), 2);

    msr_check_and_set(MSR_FP);
    u64 s0 = get_tb();
    for (unsigned long i = 0; i < FP_ROUNDS; i++)
        save_fpu(current);
    u64 save = get_tb() - s0;
    __msr_check_and_clear(MSR_FP);
    print("FP state save (save_fpu, with the ps1 halves and GQRs)", per_event(save, 0, FP_ROUNDS));
    print("lazy FP load (0x800 from user, load_up_fpu, return)", per_event(fp, plain + save, FP_ROUNDS));
    return 0;
}

} // namespace vorel
