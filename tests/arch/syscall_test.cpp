// System calls on the host, through the hosted glue that stands for the 0xc00 vector and the
// exit (hosted_syscall) around the kernel's own entry and exit bodies: the result conversion of
// the exit, the bound check and the tracing hooks of the entry, the saved-state checks, the
// table against the ABI's published table, the byte-order switch, the random stack offset and
// its boot option, and arbitrary numbers and arguments from user space.
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/syscalls.h>
#include <asm/test_points.h>
#include <hosted/syscall.h>
#include <tests/shared/signal_queue.h>
#include <vorel/anon_inodes.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/ipc.h>
#include <vorel/preempt.h>
#include <vorel/prandom.h>
#include <vorel/randomize_kstack.h>
#include <vorel/sched.h>
#include <vorel/pipe_fs_i.h>
#include <vorel/syscalls.h>
#include <vorel/thread_info.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <map>
#include <set>

#include "shared/kernel_boot.h"
#include "shared/printk_capture.h"
#include "shared/syscall_abi.h"

using namespace vorel;

namespace {

constexpr unsigned long SO = 0x10000000; // CR0's summary-overflow bit
constexpr unsigned long ENOSYS_RESULT = 38;

// The numbers the dispatch called a handler for, the handler's frame address and the first
// frames its back chain leads to (read while they are live).
std::vector<unsigned long> handler_calls;
std::vector<unsigned long> handler_frames;
std::vector<std::array<unsigned long, 4>> handler_back_chains;

void record_handler(unsigned long nr)
{
    handler_calls.push_back(nr);
    auto *frame = static_cast<unsigned long *>(__builtin_frame_address(0));
    handler_frames.push_back(reinterpret_cast<unsigned long>(frame));
    std::array<unsigned long, 4> chain{};
    unsigned long *f = frame;
    for (unsigned long &c : chain) {
        c = f[0];
        f = reinterpret_cast<unsigned long *>(c);
        if (!f)
            break;
    }
    handler_back_chains.push_back(chain);
}

// The booted kernel; the boot task stands for a user task (its user block is the frame at
// the top of its stack) with no thread flags set.
struct syscall_fixture : testing::Test {
    pt_regs *saved_regs;
    void SetUp() override
    {
        test_kernel::boot();
        saved_regs = current->thread.regs;
        current->thread.regs = task_pt_regs(current);
        current->thread_info.flags = 0;
        preempt_count_set(0);
        mtmsr(MSR_KERNEL | MSR_EE);
        handler_calls.clear();
        handler_frames.clear();
        handler_back_chains.clear();
        hosted_syscall_handler_hook = record_handler;
    }
    void TearDown() override
    {
        hosted_syscall_handler_hook = nullptr;
        current->thread.regs = saved_regs;
        current->thread_info.flags = 0;
        static_branch_disable(&randomize_kstack_offset);
    }
};

// A user program's registers at an sc: a distinct pattern per register.
pt_regs user_state(unsigned long nr, unsigned seed = 0)
{
    pt_regs u{};
    for (unsigned i = 0; i < 32; i++)
        u.gpr[i] = 0x9e3779b9u * (i + 1) ^ (seed << 20);
    u.gpr[0] = nr;
    u.gpr[1] = 0x7fff0000 - 16 * seed;
    u.nip = 0x10000104;
    u.msr = MSR_USER;
    u.link = 0x10000200 + seed;
    u.ccr = 0x2468ace1u ^ seed;
    u.ctr = 0xfedcba98u;
    u.xer = 0xa0000035u;
    return u;
}

// What the fast exit hands back: the registers the ABI keeps, r3 and CR0.SO for the result,
// zero in the registers it leaves undefined.
void expect_fast_return(const pt_regs &before, const pt_regs &after, unsigned long r3, bool error)
{
    for (int i = 0; i < 32; i++) {
        unsigned long want = i == 1 || i == 2 || i >= 13 ? before.gpr[i] : 0;
        if (i == 3)
            want = r3;
        EXPECT_EQ(after.gpr[i], want) << "r" << i;
    }
    EXPECT_EQ(after.link, before.link);
    EXPECT_EQ(after.ccr, (before.ccr & ~SO) | (error ? SO : 0));
    EXPECT_EQ(after.nip, before.nip);
    EXPECT_EQ(after.msr, before.msr);
    EXPECT_EQ(after.ctr, 0u);
    EXPECT_EQ(after.xer, 0u);
}

// The numbers of the calls with a handler of their own, a group per line.
bool has_own_handler(unsigned long nr)
{
    static const std::set<unsigned long> own = {
        // scheduling (policies, attributes, ranges, intervals, affinity, yield, nice), membarrier,
        // personality, the group and capability calls, getcwd
        34, 136, 154, 155, 156, 157, 158, 159, 160, 161, 222, 223, 355, 356, 365, 423, 80, 81, 182, 183, 184,
        232,
        7, 114, 272,          // waitpid, wait4, waitid
        273, 274,             // ioprio_set, ioprio_get
        87, 115,              // swapon, swapoff
        282, 470,             // unshare, listns
        21, 22, 52, 203,      // mount, oldumount, umount, pivot_root
        430, 431, 432, 433,   // fsopen, fsconfig, fsmount, fspick
        428, 429, 442, 467,   // open_tree, move_mount, mount_setattr, open_tree_attr
        457, 458,             // statmount, listmount
        45, 90, 91, 192, 239, // brk, mmap, munmap, mmap2, remap_file_pages
        // mprotect, mremap, mlock, munlock, mlockall, munlockall, mlock2
        125, 163, 150, 151, 152, 153, 378,
        // msync, madvise, mincore, process_vm_readv, process_vm_writev, process_madvise
        144, 205, 206, 351, 352, 440,
        // open, close, creat, dup, dup2, vhangup, openat, dup3, close_range, openat2
        5, 6, 8, 41, 63, 111, 286, 316, 436, 437,
        3, 4, 19, 140, 179, 180, // read, write, lseek, _llseek, pread64, pwrite64
        191, 233, 254, 360, 451, // readahead, fadvise64, fadvise64_64, memfd_create, cachestat
        145, 146, 320, 321, 380, 381, // readv, writev, preadv, pwritev, preadv2, pwritev2
        186, 226, 379,           // sendfile, sendfile64, copy_file_range
        283, 284, 285,           // splice, tee, vmsplice
        359,                     // getrandom
        89, 141, 202,            // old_readdir, getdents, getdents64
        85, 296,                 // readlink, readlinkat
        // stat, fstat, ustat, lstat, statfs, fstatfs, newstat, newlstat, newfstat, stat64,
        // lstat64, fstat64, statfs64, fstatfs64, fstatat64, statx
        18, 28, 62, 84, 99, 100, 106, 107, 108, 195, 196, 197, 252, 253, 291, 383,
        // signals
        0, 29, 37, 48, 67, 68, 69, 72, 73, 119, 126, 172, 173, 174, 175, 176, 177, 178, 185, 208, 249, 250, 256,
        322, 421, 424,
        // process attributes (ids, priorities, limits, groups and sessions, names, times, usage,
        // getcpu, sysinfo, umask)
        20, 23, 24, 43, 46, 47, 49, 50, 57, 59, 64, 65, 66, 70, 71, 74, 75, 76, 77, 96, 97, 109, 116, 121, 122, 132,
        138, 139, 147, 164, 165, 169, 170, 190, 207, 302, 325, 60,
        // nanosleep
        162,
        128, 129, 353, // init_module, delete_module, finit_module
        268,           // kexec_load
        // syslog
        103,
        // link, unlink, mknod, rename, mkdir, rmdir, symlink, mkdirat, mknodat, unlinkat, renameat,
        // linkat, symlinkat, renameat2
        9, 10, 14, 38, 39, 40, 83, 287, 288, 292, 293, 294, 295, 357,
        // extended attributes
        209, 210, 211, 212, 213, 214, 215, 216, 217, 218, 219, 220, 463, 464, 465, 466,
        // the classic time calls, alarm and the interval timers, the POSIX clocks and timers
        13, 25, 78, 79, 124, 27, 104, 105, 240, 241, 242, 243, 244, 245, 246, 247, 248, 347, 403, 404, 405, 406,
        407, 408, 409,
        // ptrace, prctl, rseq
        26, 171, 387,
        // futex_time32, futex, futex_waitv, futex_wake, futex_wait, futex_requeue, get_robust_list,
        // set_robust_list
        221, 422, 449, 454, 455, 456, 299, 300,
        448, // process_mrelease
        102, 326, 327, 328, 329, 330, 331, 332, 333, 334, 335, 336, 337, 338, 339, 340, 341, 342, 343, 344, 349, 417, // sockets
        // System V IPC: ipc, semget, semctl, shmget, shmctl, shmat, shmdt, msgget, msgsnd, msgrcv,
        // msgctl, semtimedop
        117, 393, 394, 395, 396, 397, 398, 399, 400, 401, 402, 420,
        143, // flock
        350, 434, 438, // setns, pidfd_open, pidfd_getfd
        // truncate, ftruncate and their 64-bit forms, fallocate, the access tests, chdir, fchdir,
        // chroot, the chmod and chown families
        92, 93, 193, 194, 309, 33, 298, 439, 12, 133, 61, 15, 94, 297, 452, 181, 16, 95, 289,
        // sync, syncfs, fsync, fdatasync, sync_file_range2; utime, utimes, futimesat and utimensat
        36, 348, 118, 148, 308, 30, 251, 290, 304, 412,
        // pipe, pipe2, fcntl, fcntl64, old_select, select, poll, pselect6_time32, ppoll_time32,
        // pselect6, ppoll
        42, 317, 55, 204, 82, 142, 167, 280, 281, 413, 414,
        // execve, execveat
        11, 362,
        // reboot
        88,
        269, 270, 271, // add_key, request_key, keyctl
        425, 426, 427, // io_uring_setup, io_uring_enter, io_uring_register
        // inotify_init, inotify_add_watch, inotify_rm_watch, inotify_init1
        275, 276, 277, 318,
        // epoll_create, epoll_ctl, epoll_wait, epoll_pwait, epoll_create1, epoll_pwait2, eventfd, eventfd2
        236, 237, 238, 303, 315, 441, 307, 314,
        // ioctl, name_to_handle_at, open_by_handle_at, file_getattr, file_setattr
        54, 345, 346, 468, 469,
        // signalfd, signalfd4, timerfd_create, timerfd_settime32, timerfd_gettime32,
        // timerfd_gettime, timerfd_settime
        305, 313, 306, 311, 312, 410, 411,
        // io_setup, io_destroy, io_getevents_time32, io_submit, io_cancel, io_pgetevents_time32,
        // io_pgetevents
        227, 228, 229, 230, 231, 388, 416};
    return own.count(nr) != 0;
}
// fork, clone, vfork and clone3 make a task, which their own tests check; calls that make a
// task, end the caller (exit, exit_group), sleep until a signal or a time (pause, the
// suspends, the timed waits, nanosleep, clock_nanosleep) or send or return from signals (the
// senders, the returns, swapcontext) are not made at random.
bool creates_or_ends_a_task(unsigned long nr)
{
    static const std::set<unsigned long> skipped = {2,   120, 189, 435, 1,   234, 29,  72,  179, 176, 421, 162, 37,
                                                    208, 250, 177, 322, 424, 119, 172, 249, 256, 248, 407};
    return skipped.count(nr) != 0;
}

} // namespace

// ---- the exit's result conversion ----

struct conversion_case {
    const char *what;
    long result;         // the handler's value
    unsigned long flags; // thread flags at the exit
    unsigned long r3;    // what the block's r3 holds afterwards
    bool so;             // CR0.SO
    bool full;           // every register reloaded
};

constexpr unsigned long NOERROR = 1ul << tif_noerror;
constexpr unsigned long RESTOREALL = 1ul << tif_restoreall;
constexpr unsigned long R3_BEFORE = 0x5a5a1234;

constexpr conversion_case conversion_cases[] = {
    {"zero", 0, 0, 0, false, false},
    {"one", 1, 0, 1, false, false},
    {"largest positive", 0x7fffffff, 0, 0x7fffffff, false, false},
    {"-4096 is not an error", -4096, 0, 0xfffff000, false, false},
    {"-4095 is the largest error", -4095, 0, 4095, true, false},
    {"-1", -1, 0, 1, true, false},
    {"-ENOSYS", -38, 0, 38, true, false},
    {"no-error hands a negative value on", -5, NOERROR, 0xfffffffb, false, false},
    {"no-error with a success", 7, NOERROR, 7, false, false},
    {"restore-all keeps the block's r3", -5, RESTOREALL, R3_BEFORE, false, true},
    {"restore-all wins over no-error", 3, RESTOREALL | NOERROR, R3_BEFORE, false, true},
};

TEST_F(syscall_fixture, exit_converts_the_result_as_the_abi_and_the_thread_flags_say)
{
    for (auto &c : conversion_cases) {
        current->thread_info.flags = c.flags;
        pt_regs regs = user_state(0);
        regs.gpr[3] = R3_BEFORE;
        regs.ccr = 0x44000000; // SO clear, as the entry leaves it
        mtmsr(MSR_KERNEL);
        unsigned long full = syscall_exit_prepare(static_cast<unsigned long>(c.result), &regs, 0);
        EXPECT_EQ(regs.gpr[3], c.r3) << c.what;
        EXPECT_EQ(regs.ccr, 0x44000000 | (c.so ? SO : 0)) << c.what;
        EXPECT_EQ(regs.result, static_cast<unsigned long>(c.result)) << c.what << ": the raw value is kept";
        EXPECT_EQ(full != 0, c.full) << c.what;
        EXPECT_EQ(current->thread_info.flags, 0ul) << c.what << ": both restore flags are cleared";
        EXPECT_EQ(mfmsr() & (MSR_EE | MSR_RI), 0u) << c.what;
    }
}

TEST_F(syscall_fixture, exit_with_a_work_bit_asks_for_the_full_restore_and_keeps_the_bit)
{
    for (unsigned bit : {tif_syscall_trace, tif_syscall_emu, tif_syscall_audit, tif_seccomp, tif_syscall_tracepoint}) {
        current->thread_info.flags = 1ul << bit;
        pt_regs regs = user_state(0);
        mtmsr(MSR_KERNEL);
        EXPECT_NE(syscall_exit_prepare(0, &regs, 0), 0ul) << bit;
        EXPECT_EQ(regs.gpr[3], 0u) << bit;
        EXPECT_EQ(current->thread_info.flags, 1ul << bit) << bit;
    }
}

// The exit's tracing hook runs: a single-stepped traced call gets its SIGTRAP, which the work
// loop delivers at once (ending the boot task, which may not end).
TEST_F(syscall_fixture, exit_runs_the_tracing_hook_which_raises_the_single_step_trap)
{
    current->thread_info.flags = (1ul << tif_syscall_trace) | (1ul << tif_singlestep);
    // The signal work takes the task's own saved block.
    pt_regs &regs = *current->thread.regs;
    regs = user_state(0);
    EXPECT_DEATH(
        {
            mtmsr(MSR_KERNEL);
            syscall_exit_prepare(0, &regs, 0);
        },
        "Attempted to kill the idle task!");
    // Without the work bit the hook is not run: no signal.
    current->thread_info.flags = 1ul << tif_singlestep;
    mtmsr(MSR_KERNEL);
    EXPECT_EQ(syscall_exit_prepare(0, &regs, 0), 0ul);
    EXPECT_EQ(current->pending.signal, 0u);
    EXPECT_EQ(queued_signal(current).si_signo, 0);
}

// ---- the entry's dispatch ----

TEST_F(syscall_fixture, the_last_number_reaches_its_handler_and_registers_come_back)
{
    pt_regs before = user_state(471, 1);
    pt_regs u = before;
    EXPECT_FALSE(hosted_syscall(&u));
    EXPECT_EQ(handler_calls, std::vector<unsigned long>{471});
    expect_fast_return(before, u, ENOSYS_RESULT, true);
    // The block is the frame at the top of the task's stack: trap, the entry's r3, the raw
    // result, the back chain to the caller's stack, and the marker cleared by the exit.
    auto base = reinterpret_cast<unsigned long>(current->stack);
    auto *regs = reinterpret_cast<pt_regs *>(base + 8192 - 192 + 16);
    auto *frame = reinterpret_cast<unsigned long *>(base + 8192 - 192);
    EXPECT_EQ(regs->trap, 0xc00u);
    EXPECT_EQ(regs->orig_gpr3, before.gpr[3]);
    EXPECT_EQ(regs->result, static_cast<unsigned long>(-38));
    EXPECT_EQ(regs->gpr[0], 471u);
    EXPECT_EQ(frame[0], before.gpr[1]);
    EXPECT_EQ(frame[2], 0u);
}

// personality (136): each call returns the caller's word before it; all ones only reads.
TEST_F(syscall_fixture, personality_returns_the_callers_word_and_sets_it_unless_all_ones)
{
    struct {
        unsigned long arg, r3, after;
    } steps[] = {
        {0xffffffff, 0, 0},          // read only
        {0x0040008, 0, 0x0040008},   // set flags and a domain number
        {0xffffffff, 0x0040008, 0x0040008},
        {0, 0x0040008, 0},
    };
    current->personality = 0;
    for (auto &st : steps) {
        SCOPED_TRACE(st.arg);
        pt_regs before = user_state(136, 3);
        before.gpr[3] = st.arg;
        pt_regs u = before;
        EXPECT_FALSE(hosted_syscall(&u));
        EXPECT_EQ(handler_calls.back(), 136u);
        expect_fast_return(before, u, st.r3, false);
        EXPECT_EQ(current->personality, st.after);
    }
}

TEST_F(syscall_fixture, numbers_above_the_table_return_enosys_without_a_handler)
{
    for (unsigned long nr : {472ul, 473ul, 0x1000ul, 0x7ffffffful, 0x80000000ul, 0xfffffffful}) {
        pt_regs before = user_state(nr, 2);
        before.ccr |= SO; // the caller's SO is not what comes back
        pt_regs u = before;
        EXPECT_FALSE(hosted_syscall(&u)) << nr;
        expect_fast_return(before, u, ENOSYS_RESULT, true);
    }
    EXPECT_TRUE(handler_calls.empty());
    EXPECT_EQ(syscall_table_entry(472), nullptr);
}

struct traced_case {
    const char *what;
    unsigned long flags;
    unsigned long nr;
    unsigned long r3;      // r3 at the sc
    bool handler;          // the table's handler runs
    unsigned long result;  // r3 afterwards
    bool so;
};

constexpr traced_case traced_cases[] = {
    // Emulation skips the call: the result is what gpr 3 holds (the caller's r3 here).
    {"emulated call", 1ul << tif_syscall_emu, 20, 0x1234, false, 0x1234, false},
    {"emulated call above the table", 1ul << tif_syscall_emu, 500, 0x4321, false, 0x4321, false},
    // The hook's number above the table: skipped, with the -ENOSYS the hook put in gpr 3.
    {"traced call above the table", 1ul << tif_syscall_trace, 500, 0x1234, false, 38, true},
    {"traced call", 1ul << tif_syscall_trace, 17, 0x1234, true, 38, true},
    {"audited call", 1ul << tif_syscall_audit, 471, 0, true, 38, true},
};

TEST_F(syscall_fixture, a_work_bit_sends_the_call_through_the_tracing_hooks)
{
    for (auto &c : traced_cases) {
        handler_calls.clear();
        current->thread_info.flags = c.flags;
        pt_regs before = user_state(c.nr, 3);
        before.gpr[3] = c.r3;
        pt_regs u = before;
        EXPECT_TRUE(hosted_syscall(&u)) << c.what << ": the exit reloads every register";
        EXPECT_EQ(handler_calls.size(), c.handler ? 1u : 0u) << c.what;
        EXPECT_EQ(u.gpr[3], c.result) << c.what;
        EXPECT_EQ(u.ccr, (before.ccr & ~SO) | (c.so ? SO : 0)) << c.what;
        for (int i : {1, 2, 13, 20, 31})
            EXPECT_EQ(u.gpr[i], before.gpr[i]) << c.what << ": r" << i;
        EXPECT_EQ(u.nip, before.nip) << c.what;
    }
}

struct bad_state_case {
    unsigned long msr;
    int line;
};

// The Part's lines of the three checks in arch/powerpc/kernel/syscall.cpp.
constexpr bad_state_case bad_state_cases[] = {
    {MSR_USER & ~MSR_RI, 33},
    {MSR_USER & ~MSR_PR, 34},
    {MSR_USER & ~MSR_EE, 35},
};

TEST_F(syscall_fixture, an_sc_with_ri_pr_or_ee_clear_in_the_saved_state_is_a_bug)
{
    for (auto &c : bad_state_cases) {
        pt_regs u = user_state(20);
        u.msr = c.msr;
        std::string msg = "kernel BUG at arch/powerpc/kernel/syscall.cpp:" + std::to_string(c.line) + "!";
        EXPECT_DEATH(hosted_syscall(&u), msg) << std::hex << c.msr;
    }
}

// Any number and any arguments: -ENOSYS, or for the calls with a handler their own result, nothing
// of the kernel's state changes (the boot task, which stands for the caller, is the idle task:
// its policy, priorities and class stay), and the registers the ABI keeps come back.
TEST_F(syscall_fixture, arbitrary_numbers_and_arguments_change_no_kernel_state)
{
    rnd_state rnd;
    const u32 seeds[4] = {0x5eed0001, 0x5eed0002, 0x5eed0003, 0x5eed0004};
    prandom_seed_words(&rnd, seeds);
    size_t in_table = 0;
    const u32 boot_policy = current->policy;
    const int boot_prio = current->prio;
    const void *boot_class = current->sched_class;
    // pipe and pipe2 make their files on pipefs, and inotify_init its instances as anonymous
    // inode files, which the start-up mounts; the System V calls look in the identifier sets
    // that IPC's initcall makes; the socket calls make theirs on sockfs.
    static bool pipefs_mounted = false;
    if (!pipefs_mounted) {
        ASSERT_EQ(init_pipe_fs(), 0);
        ASSERT_EQ(anon_inode_init(), 0);
        ASSERT_EQ(ipc_init(), 0);
        ASSERT_EQ(sock_fs_init(), 0);
        pipefs_mounted = true;
    }
    for (int i = 0; i < 2000; i++) {
        unsigned long nr = i < 472 ? static_cast<unsigned long>(i) : prandom_u32_state(&rnd);
        if (i % 3 == 0 && i >= 472)
            nr %= 600;
        if (creates_or_ends_a_task(nr))
            continue;
        in_table += nr < 472;
        pt_regs before = user_state(nr, unsigned(i));
        for (int a = 3; a <= 8; a++)
            before.gpr[a] = prandom_u32_state(&rnd);
        pt_regs u = before;
        EXPECT_FALSE(hosted_syscall(&u)) << "step " << i << " nr " << nr;
        if (has_own_handler(nr)) {
            expect_fast_return(before, u, u.gpr[3], u.ccr & SO);
            current->personality = 0; // the caller's own setting, which personality changes
            current->clear_child_tid = nullptr; // and the one set_tid_address changes
        } else {
            expect_fast_return(before, u, ENOSYS_RESULT, true);
        }
        ASSERT_EQ(current->policy, boot_policy) << "step " << i;
        ASSERT_EQ(current->prio, boot_prio) << "step " << i;
        ASSERT_EQ(current->sched_class, boot_class) << "step " << i;
        ASSERT_EQ(current->thread_info.flags, 0ul) << "step " << i;
        ASSERT_EQ(preempt_count(), 0) << "step " << i;
        ASSERT_EQ(mfmsr(), MSR_KERNEL | MSR_EE) << "step " << i;
    }
    EXPECT_EQ(handler_calls.size(), in_table) << "a handler only for the table's numbers";
}

// ---- the table ----

namespace {

// The program's own symbols (nm -C), by address: the table's entries are named independently
// of the code that built them.
std::map<unsigned long, std::string> text_symbols()
{
    std::map<unsigned long, std::string> out;
    char exe[4096];
    long n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return out;
    exe[n] = 0;
    FILE *p = popen((std::string("nm -C '") + exe + "'").c_str(), "r");
    if (!p)
        return out;
    char line[4096];
    while (fgets(line, sizeof line, p)) {
        unsigned long addr;
        char type;
        int used = 0;
        if (sscanf(line, "%lx %c %n", &addr, &type, &used) == 2 && (type == 'T' || type == 't')) {
            std::string name = line + used;
            if (!name.empty() && name.back() == '\n')
                name.pop_back();
            out.emplace(addr, name);
        }
    }
    pclose(p);
    return out;
}

std::string handler_name(const std::string &call) { return "vorel::sys_" + call + "(vorel::pt_regs const*)"; }

} // namespace

TEST_F(syscall_fixture, table_holds_the_abi_table_number_by_number)
{
    auto abi = syscall_abi::parse_abi_table();
    ASSERT_EQ(abi.size(), 472u);
    auto syms = text_symbols();
    ASSERT_FALSE(syms.empty());
    std::set<std::string> defined;
    for (auto &[addr, name] : syms)
        defined.insert(name);
    const std::string ni = handler_name("ni_syscall");
    unsigned stubs = 0;
    for (auto &e : abi) {
        auto entry = reinterpret_cast<unsigned long>(syscall_table_entry(unsigned(e.number)));
        ASSERT_TRUE(syms.count(entry)) << "number " << e.number << ": not a function";
        const std::string &got = syms[entry];
        if (e.token == "-") {
            EXPECT_EQ(got, ni) << "number " << e.number;
        } else if (e.token.back() == '*') {
            EXPECT_EQ(got, handler_name(e.token.substr(0, e.token.size() - 1))) << "number " << e.number;
            stubs++;
        } else {
            // A built handler has its name; a call not built yet is sys_ni_syscall.
            std::string own = handler_name(e.token);
            EXPECT_EQ(got, defined.count(own) ? own : ni) << "number " << e.number;
        }
    }
    EXPECT_EQ(stubs, 45u);
}

// The -ENOSYS handlers of the calls this kernel does not build, the two that no number uses
// among them: distinct functions under the calls' names, each returning -ENOSYS.
TEST_F(syscall_fixture, enosys_handlers_exist_by_name_and_refuse)
{
    const char *const names[] = {
        "ni_syscall", "io_getevents", "quotactl", "quotactl_fd", "acct", "mq_open", "mq_unlink", "mq_timedsend",
        "mq_timedsend_time32", "mq_timedreceive", "mq_timedreceive_time32", "mq_notify", "mq_getsetattr",
        "landlock_create_ruleset", "landlock_add_rule", "landlock_restrict_self", "lsm_get_self_attr",
        "lsm_set_self_attr", "lsm_list_modules", "mbind", "get_mempolicy", "set_mempolicy", "migrate_pages",
        "move_pages", "set_mempolicy_home_node", "mseal", "perf_event_open", "fanotify_init", "fanotify_mark",
        "kcmp", "seccomp", "bpf", "userfaultfd", "pkey_mprotect", "pkey_alloc", "pkey_free", "memfd_secret",
        "pciconfig_read", "pciconfig_write", "pciconfig_iobase", "kexec_file_load", "rtas", "spu_run",
        "spu_create", "subpage_prot", "uselib", "sysfs", "rseq_slice_yield",
    };
    auto syms = text_symbols();
    std::map<std::string, unsigned long> by_name;
    for (auto &[addr, name] : syms)
        by_name.emplace(name, addr);
    std::set<unsigned long> seen;
    pt_regs regs = user_state(0);
    for (const char *n : names) {
        auto it = by_name.find(handler_name(n));
        ASSERT_NE(it, by_name.end()) << n;
        EXPECT_TRUE(seen.insert(it->second).second) << n << " shares an address";
        auto fn = reinterpret_cast<syscall_fn>(it->second);
        EXPECT_EQ(fn(&regs), -38) << n;
    }
}

// ---- the byte-order switch ----

TEST_F(syscall_fixture, switch_endian_flips_le_and_returns_every_register_as_it_was)
{
    pt_regs *regs = current->thread.regs;
    *regs = user_state(0, 4);
    regs->gpr[3] = 0xabcd0123;
    regs->ccr = 0x80000000;
    for (unsigned long want_le : {static_cast<unsigned long>(MSR_LE), 0ul}) {
        EXPECT_EQ(sys_switch_endian(regs), 0);
        EXPECT_EQ(regs->msr, MSR_USER | want_le);
        EXPECT_TRUE(test_thread_flag(tif_restoreall));
        mtmsr(MSR_KERNEL);
        EXPECT_NE(syscall_exit_prepare(0, regs, 0), 0ul) << "a full restore";
        EXPECT_EQ(regs->gpr[3], 0xabcd0123u) << "r3 is the caller's, not the result";
        EXPECT_EQ(regs->ccr, 0x80000000u);
        EXPECT_FALSE(test_thread_flag(tif_restoreall));
    }
}

// ---- the random stack offset ----

namespace {

// What a variable-sized allocation of n bytes takes from the stack beyond n, in a function
// shaped as the offset macro's caller: compilers may round it up (the i386 host's reserves 16
// bytes more), which the handler's depth includes on top of the offset.
__attribute__((noipa)) unsigned long probe_frame() { return reinterpret_cast<unsigned long>(__builtin_frame_address(0)); }
__attribute__((noipa)) __nocheck_address unsigned long probe_lowered(bool on, unsigned long n)
{
    if (on) {
        void *pad = __builtin_alloca(n);
        __asm__ __volatile__("" ::"r"(pad) : "memory");
    }
    return probe_frame();
}
unsigned long alloca_extra() { return probe_lowered(false, 16) - probe_lowered(true, 16) - 16; }

} // namespace

TEST_F(syscall_fixture, random_offset_lowers_the_handlers_stack_by_16_to_1040_bytes)
{
    auto calls = [](unsigned n) {
        handler_frames.clear();
        handler_back_chains.clear();
        for (unsigned i = 0; i < n; i++) {
            pt_regs u = user_state(471, i);
            hosted_syscall(&u);
        }
    };
    calls(64);
    std::set<unsigned long> off(handler_frames.begin(), handler_frames.end());
    ASSERT_EQ(off.size(), 1u) << "with the key off, the same stack every call";
    unsigned long frame = *off.begin();
    unsigned long chain = handler_back_chains[0][0];

    random_kstack_init();
    static_branch_enable(&randomize_kstack_offset);
    calls(64);
    std::set<unsigned long> depths;
    const unsigned long extra = alloca_extra();
    EXPECT_EQ(extra % 16, 0u);
    // With the key on the call runs in a function of its own below the entry body, so the depth
    // is the offset plus that function's fixed frame: the depths differ by multiples of 16 over
    // at most the 1024 bytes between the smallest and the largest offset (the offsets' own
    // values are the generator's, tested below).
    for (unsigned i = 0; i < 64; i++) {
        unsigned long below = frame - handler_frames[i] - extra;
        EXPECT_GE(below, 16u) << i;
        depths.insert(below);
        // The lowered stack still chains back to the entry body's frame.
        const auto &c = handler_back_chains[i];
        EXPECT_NE(std::find(c.begin(), c.end(), chain), c.end()) << i;
    }
    EXPECT_GE(depths.size(), 16u) << "the offsets vary";
    EXPECT_LE(*depths.rbegin() - *depths.begin(), 1024u);
    for (unsigned long d : depths)
        EXPECT_EQ((d - *depths.begin()) % 16, 0u) << d;
    static_branch_disable(&randomize_kstack_offset);
    calls(4);
    EXPECT_EQ(std::set<unsigned long>(handler_frames.begin(), handler_frames.end()), off);
}

TEST(randomize_kstack_offset, offsets_follow_the_generator_value)
{
    // ((r & 0x3fc) + 23) rounded down to 16, over every value of the masked bits.
    std::set<unsigned long> all;
    for (u32 r = 0; r <= 0x3ff; r++) {
        unsigned long want = ((r & 0x3fc) + 23) / 16 * 16;
        all.insert(want);
        EXPECT_GE(want, 16u);
        EXPECT_LE(want, 1040u);
    }
    EXPECT_EQ(*all.begin(), 16u);
    EXPECT_EQ(*all.rbegin(), 1040u);
    // The kernel's offsets are values of that set.
    test_kernel::boot();
    random_kstack_init();
    for (int i = 0; i < 256; i++)
        EXPECT_TRUE(all.count(random_kstack_offset_next()));
}

namespace {

int (*early_option_handler(const char *name))(char *)
{
    for (const boot_option_entry *p = __start_boot_options; p < __stop_boot_options; p++)
        if (p->early && !std::strcmp(p->str, name))
            return p->setup_func;
    return nullptr;
}

} // namespace

TEST(randomize_kstack_offset, boot_option_sets_the_key_and_refuses_what_kstrtobool_refuses)
{
    test_kernel::boot();
    auto handler = early_option_handler("randomize_kstack_offset");
    ASSERT_NE(handler, nullptr);
    struct {
        const char *value;
        int ret;
        bool on; // the key afterwards, starting from the previous case's
    } cases[] = {
        // kstrtobool reads the first character only: "foo" is an 'f', a false.
        {"on", 0, true}, {"bogus", -EINVAL, true}, {"foo", 0, false}, {"", -EINVAL, false}, {"y", 0, true},
        {"off", 0, false}, {"1", 0, true}, {"maybe", -EINVAL, true}, {"o", -EINVAL, true}, {"n", 0, false},
    };
    for (auto &c : cases) {
        std::string v = c.value;
        EXPECT_EQ(handler(v.data()), c.ret) << c.value;
        EXPECT_EQ(static_key_enabled(&randomize_kstack_offset), c.on) << c.value;
    }
    EXPECT_EQ(handler(nullptr), -EINVAL) << "the option without a value";
    EXPECT_FALSE(static_key_enabled(&randomize_kstack_offset));
    // Through the early pass: a bad value is reported, a good one taken.
    test_log::clear();
    char bad[] = "randomize_kstack_offset=bogus";
    parse_early_options(bad);
    EXPECT_NE(test_log::text().find("Malformed early option 'randomize_kstack_offset'"), std::string::npos);
    EXPECT_FALSE(static_key_enabled(&randomize_kstack_offset));
    char good[] = "randomize_kstack_offset=on";
    parse_early_options(good);
    EXPECT_TRUE(static_key_enabled(&randomize_kstack_offset));
    static_branch_disable(&randomize_kstack_offset);
}
