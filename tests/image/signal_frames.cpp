// Signals delivered to user code and returned from: the program image_user_signals of
// user_code.S installs four handlers with rt_sigaction and an alternate stack, raises SIGUSR1
// with kill (its handler, on the alternate stack, raises SIGUSR2, which nests below it there, and
// loads every FPR with lfs), checks nothing itself: the routine reads what the program stored
// (r13-r30 and both halves of every FPR after the handlers, against the patterns before) and
// what the handlers recorded (their signal, stack pointer, siginfo), then the SIGSEGV of a store
// to an unmapped address (si_addr, the handler stepping over it) and a child's SIGCHLD.  getpid,
// getppid and uname are checked from user mode too.
#include "image_test.h"
#include "user_space.h"

#include <vorel/errno.h>
#include <vorel/exit.h>
#include <vorel/jiffies.h>
#include <vorel/pid.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/string.h>
#include <vorel/sys.h>
#include <vorel/task.h>
#include <vorel/timekeeping.h>
#include <vorel/utsname.h>

extern "C" {
extern const char image_user_signals[], image_user_signals_exit[], image_user_signals_bad_store[];
extern const char image_sig_usr1[], image_sig_usr2[], image_sig_segv[], image_sig_chld[];
}

namespace vorel {

using namespace image;

namespace {

// The program's records in the data page (user_code.S's SIG_* offsets).
constexpr unsigned long ACT = 0x400, SS = 0x480, RES = 0x500, GPR_OUT = 0x600, GPR_PAT = 0x680, FP_PAT = 0x700,
                        PS1_PAT = 0x300, FP_OUT = 0x100, PS1_OUT = 0xb00, FP_JUNK = 0x900;
constexpr unsigned long BAD_ADDR = 0xab0;
constexpr unsigned long WAIT_STATUS = 0xe00, SLEEP_REQ = 0xe10; // wait4's status word, nanosleep's request
constexpr unsigned long STACK_TOP = 0x7fff0000, ALT_BASE = 0x7ffe0000, ALT_SIZE = 0x3000;

u32 word(const u8 *data, unsigned long off)
{
    u32 v;
    memcpy(&v, data + off, 4);
    return v;
}
void put_word(u8 *data, unsigned long off, u32 v) { memcpy(data + off, &v, 4); }
u32 res(const u8 *data, unsigned long idx) { return word(data, RES + idx); }

// The single- and double-precision bits of a small non-zero whole number (the kernel has no FP
// arithmetic).
u32 single_bits(int whole)
{
    u32 sign = whole < 0 ? 0x80000000u : 0;
    u32 m = u32(whole < 0 ? -whole : whole);
    int top = 31 - __builtin_clz(m);
    return sign | u32(127 + top) << 23 | ((m << (23 - top)) & 0x7fffff);
}
u64 double_bits(int whole)
{
    u64 sign = whole < 0 ? u64(1) << 63 : 0;
    u64 m = u64(whole < 0 ? -whole : whole);
    int top = 63 - __builtin_clzll(m);
    return sign | u64(1023 + top) << 52 | ((m << (52 - top)) & ((u64(1) << 52) - 1));
}
u64 dword(const u8 *data, unsigned long off)
{
    u64 v;
    memcpy(&v, data + off, 8);
    return v;
}

int child_exit(void *) { do_exit(7 << 8); }

// One system call from user mode through the sc probe: the result, negative on an error.  A
// restarted call executes the probe's sc again.
long probe_call(user_world *w, u32 nr, u32 a, u32 b = 0, u32 c = 0, u32 e = 0)
{
    auto *pat = reinterpret_cast<reg_block *>(w->data + PAT_OFF);
    auto *out = reinterpret_cast<reg_block *>(w->data + OUT_OFF);
    memset(pat, 0, sizeof(*pat));
    pat->gpr[0] = nr;
    pat->gpr[1] = STACK_TOP; // where a handler's frame goes
    pat->gpr[3] = a;
    pat->gpr[4] = b;
    pat->gpr[5] = c;
    pat->gpr[6] = e;
    memset(out, 0xa5, sizeof(*out));
    run_sc_probe(w);
    return (out->cr & 0x10000000) ? -long(out->gpr[3]) : long(out->gpr[3]);
}

// A child that sends SIGUSR1 to its parent once the parent sleeps (in wait4), then exits with
// code 3 a few ticks later.
task_struct *sleeping_parent;
int child_interrupts_wait(void *)
{
    while (!(READ_ONCE(sleeping_parent->state) & TASK_INTERRUPTIBLE))
        schedule_timeout_uninterruptible(1);
    send_sig(SIGUSR1, sleeping_parent, 0);
    schedule_timeout_uninterruptible(3);
    do_exit(3 << 8);
}

// A child that stops its parent once it sleeps (in nanosleep), continues it 5 ms after it
// stopped, and records the number register the parent's call saved when it sleeps again.
unsigned long resumed_r0;
int child_stops_sleep(void *)
{
    while (!(READ_ONCE(sleeping_parent->state) & TASK_INTERRUPTIBLE))
        schedule_timeout_uninterruptible(1);
    send_sig(SIGSTOP, sleeping_parent, 1);
    while (!task_is_stopped(sleeping_parent))
        schedule_timeout_uninterruptible(1);
    schedule_timeout_uninterruptible(msecs_to_jiffies(5));
    send_sig(SIGCONT, sleeping_parent, 1);
    do
        schedule_timeout_uninterruptible(1);
    while (!(READ_ONCE(sleeping_parent->state) & TASK_INTERRUPTIBLE));
    resumed_r0 = sleeping_parent->thread.regs->gpr[0];
    do_exit(0);
}

} // namespace

static int signal_frames_checks(user_world &w);
static int signal_frames_restarts(user_world &w);

// The routine's body, in a task of its own: kill and the child's exit need a process number.
static int signal_frames_body()
{
    user_world w;
    IMAGE_CHECK(user_world_begin(&w));
    int ret = signal_frames_checks(w);
    if (!ret)
        ret = signal_frames_restarts(w);
    // The actions back to their defaults for the routines after this one.
    const int handled[] = {SIGUSR1, SIGSEGV, SIGUSR2, SIGCHLD};
    for (int sig : handled) {
        signal_action dfl = {};
        do_sigaction(sig, &dfl, nullptr);
    }
    stack_t32 off = {0, s32(vorel::SS_DISABLE), 0};
    do_sigaltstack(&off, nullptr, 0, 2048);
    user_world_end(&w);
    return ret;
}

static int signal_frames_checks(user_world &w)
{
    for (unsigned long a = STACK_TOP - 0x4000; a < STACK_TOP; a += 0x1000)
        IMAGE_CHECK(map_new_page(w.as.pgdir, a, PTE_DATA));
    for (unsigned long a = ALT_BASE; a < ALT_BASE + ALT_SIZE; a += 0x1000)
        IMAGE_CHECK(map_new_page(w.as.pgdir, a, PTE_DATA));
    u8 *d = w.data;

    // The actions: handler, flags, restorer, mask (two words).
    struct {
        const char *handler;
        u32 flags;
    } acts[4] = {{image_sig_usr1, 0x08000004}, {image_sig_segv, 0x00000004}, {image_sig_usr2, 0x08000004},
                 {image_sig_chld, 0x00000004}};
    for (int i = 0; i < 4; i++) {
        put_word(d, ACT + 20 * i, u32(user_addr(acts[i].handler)));
        put_word(d, ACT + 20 * i + 4, acts[i].flags);
    }
    put_word(d, SS, u32(ALT_BASE));
    put_word(d, SS + 4, 0);
    put_word(d, SS + 8, u32(ALT_SIZE));
    for (int i = 0; i < 18; i++)
        put_word(d, GPR_PAT + 4 * i, 0x13130000u + 0x01010101u * u32(i));
    for (int i = 0; i < 32; i++) {
        u64 ps0 = double_bits(1 + i);
        memcpy(d + FP_PAT + 8 * i, &ps0, 8);
        put_word(d, PS1_PAT + 4 * i, single_bits(100 + i));
    }
    put_word(d, FP_JUNK, single_bits(-3));

    run r = {};
    r.nip = user_addr(image_user_signals);
    r.exit_nip = user_addr(image_user_signals_exit);
    r.msr = MSR_USER;
    r.args[0] = USER_DATA;
    r.user_r1 = STACK_TOP;
    r.stack = w.stack;
    run_code(&r);

    for (int i = 0; i < 4; i++)
        IMAGE_CASE_CHECK("rt_sigaction", res(d, 0x40 + 4 * i) == 0);
    IMAGE_CHECK(res(d, 0x50) == 0); // sigaltstack
    IMAGE_CHECK(res(d, 0x54) == 0); // kill
    // SIGUSR1 ran once, on the alternate stack's top: frame at top - 0x600, r1 80 below.
    IMAGE_CHECK(res(d, 0x00) == 1);
    IMAGE_CHECK(res(d, 0x08) == 10);
    IMAGE_CHECK(res(d, 0x0c) == 10 && res(d, 0x10) == 0); // si_signo, si_code SI_USER
    IMAGE_CHECK(res(d, 0x04) == ALT_BASE + ALT_SIZE - 0x600 - 80);
    IMAGE_CHECK(res(d, 0x14) == ALT_BASE + ALT_SIZE - 0x600 + 0x80);
    // SIGUSR2 nested below the first handler's stack pointer on the alternate stack.
    IMAGE_CHECK(res(d, 0x18) == 1 && res(d, 0x20) == 12);
    IMAGE_CHECK(res(d, 0x1c) == ((res(d, 0x04) - 0x600) & ~0xfu) - 80);
    // The interrupted code got its registers and both halves of every FPR back.
    for (int i = 0; i < 18; i++)
        IMAGE_CASE_CHECK("gpr", word(d, GPR_OUT + 4 * i) == word(d, GPR_PAT + 4 * i));
    for (int i = 0; i < 32; i++) {
        IMAGE_CASE_CHECK("ps0", dword(d, FP_OUT + 8 * i) == double_bits(1 + i));
        IMAGE_CASE_CHECK("ps1", dword(d, PS1_OUT + 8 * i) == double_bits(100 + i));
    }
    // SIGSEGV of the bad store: its address, code SEGV_MAPERR, and the program went on.
    printk(KERN_INFO "image-test: signal_frames: SIGSEGV ran %u times: signal %u, address %08x, code %u\n", res(d, 0x24),
           res(d, 0x28), res(d, 0x2c), res(d, 0x30));
    IMAGE_CHECK(res(d, 0x24) == 1 && res(d, 0x28) == 11);
    IMAGE_CHECK(res(d, 0x2c) == BAD_ADDR && res(d, 0x30) == 1);
    IMAGE_CHECK(res(d, 0x58) == BAD_ADDR);
    printk(KERN_INFO "image-test: signal_frames: SIGUSR1 on the alternate stack at r1 %08x, SIGUSR2 nested at %08x, "
                     "SIGSEGV at %08x\n",
           res(d, 0x04), res(d, 0x1c), res(d, 0x2c));

    // A child's exit: SIGCHLD with CLD_EXITED and the status, taken at the next system call.
    int pid = kernel_thread(child_exit, nullptr, "sigchld-child", SIGCHLD);
    IMAGE_CHECK(pid > 0);
    for (int i = 0; i < 1000 && !signal_pending(current); i++)
        schedule_timeout_uninterruptible(1);
    IMAGE_CHECK(probe_call(&w, 20, 0) == task_tgid_nr(current));
    IMAGE_CHECK(res(d, 0x34) == 1);
    IMAGE_CHECK(res(d, 0x38) == 1 && res(d, 0x3c) == 7); // CLD_EXITED, status 7
    int status = 0;
    IMAGE_CHECK(kernel_wait(pid, &status) == pid && status == 0x700);

    // getpid, getppid, uname from user mode.
    IMAGE_CHECK(probe_call(&w, 64, 0) == __task_pid_nr_ns(current->real_parent, PIDKIND_TGID, nullptr));
    IMAGE_CHECK(probe_call(&w, 122, USER_DATA + 0xa00) == 0);
    IMAGE_CHECK(!memcmp(d + 0xa00, "Vorel", 6));
    IMAGE_CHECK(!memcmp(d + 0xa00 + 260, "ppc", 4));
    IMAGE_CHECK(probe_call(&w, 122, 0xafc00000) == -EFAULT);
    printk(KERN_INFO "image-test: signal_frames: SIGCHLD code %u status %u; uname %s %s %s\n", res(d, 0x38),
           res(d, 0x3c), reinterpret_cast<char *>(d + 0xa00), reinterpret_cast<char *>(d + 0xa00 + 130),
           reinterpret_cast<char *>(d + 0xa00 + 260));

    return 0;
}

// Interrupted calls from user mode: a wait4 that a SIGUSR1 handler interrupts fails with EINTR,
// and with SA_RESTART its sc runs again and reaps the child; a nanosleep stopped and continued
// is executed again as restart_syscall and ends at its first expiry.
static int signal_frames_restarts(user_world &w)
{
    u8 *d = w.data;
    signal_action dfl = {};
    do_sigaction(SIGCHLD, &dfl, nullptr); // the children's exits interrupt nothing
    sleeping_parent = current;
    long wait_result[2];
    for (int sa_restart = 0; sa_restart < 2; sa_restart++) {
        put_word(d, ACT, u32(user_addr(image_sig_chld))); // counts its runs at RES + 0x34
        put_word(d, ACT + 4, 0x00000004u | (sa_restart ? 0x10000000u : 0));
        put_word(d, ACT + 8, 0);
        put_word(d, ACT + 12, 0);
        put_word(d, ACT + 16, 0);
        IMAGE_CHECK(probe_call(&w, 173, u32(SIGUSR1), USER_DATA + ACT, 0, 8) == 0);
        put_word(d, RES + 0x34, 0);
        put_word(d, WAIT_STATUS, 0);
        int pid = kernel_thread(child_interrupts_wait, nullptr, "wait-child", SIGCHLD);
        IMAGE_CHECK(pid > 0);
        wait_result[sa_restart] = probe_call(&w, 114, u32(pid), USER_DATA + WAIT_STATUS, 0, 0);
        IMAGE_CASE_CHECK("handler ran once", res(d, 0x34) == 1);
        if (sa_restart) {
            IMAGE_CHECK(wait_result[1] == pid && word(d, WAIT_STATUS) == 0x300);
        } else {
            IMAGE_CHECK(wait_result[0] == -EINTR);
            int status = 0;
            IMAGE_CHECK(kernel_wait(pid, &status) == pid && status == 0x300);
        }
    }
    printk(KERN_INFO "image-test: signal_frames: wait4 interrupted by a handler: %ld; with SA_RESTART: the child's "
                     "status %03x\n",
           wait_result[0], word(d, WAIT_STATUS));

    // 20 ms asleep, stopped for at least 5 of them.
    put_word(d, SLEEP_REQ, 0);
    put_word(d, SLEEP_REQ + 4, 20000000);
    int pid = kernel_thread(child_stops_sleep, nullptr, "stop-child", SIGCHLD);
    IMAGE_CHECK(pid > 0);
    resumed_r0 = ~0ul;
    ktime_t start = ktime_get();
    long slept = probe_call(&w, 162, USER_DATA + SLEEP_REQ, 0);
    ktime_t took = ktime_get() - start;
    int status = 0;
    IMAGE_CHECK(kernel_wait(pid, &status) == pid && status == 0);
    printk(KERN_INFO "image-test: signal_frames: nanosleep of 20 ms stopped and continued: %ld after %lld us, "
                     "resumed by an sc with r0 %lu\n",
           slept, static_cast<long long>(took / 1000), resumed_r0);
    IMAGE_CHECK(slept == 0 && resumed_r0 == 0);
    IMAGE_CHECK(took >= 20000000 && took < 22000000);
    return 0;
}

IMAGE_TEST(signal_frames) { return run_in_user_task(signal_frames_body); }

} // namespace vorel
