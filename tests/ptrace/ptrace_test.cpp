// ptrace on the booted kernel.  Bodies run as process 1, the tracer; tracees are user tasks
// (programs) whose "user space" is a loop that returns to user space (the return-to-user work
// on their own register block) or makes system calls through the hosted 0xc00 glue.  The
// tracer sees stops through wait4 with a user status word, and hands requests user buffers
// placed in the shared address space.
#include <tests/kthread/kthread_env.h>
#include <tests/shared/test_kthread.h>
#include <tests/shared/user_mm.h>
#include <tests/shared/user_memory.h>
#include <tests/shared/user_return.h>

#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/switch_to.h>
#include <hosted/syscall.h>
#include <vorel/binfmts.h>
#include <vorel/errno.h>
#include <vorel/mm.h>
#include <vorel/exit.h>
#include <vorel/pid.h>
#include <vorel/ptrace.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/task.h>
#include <vorel/thread_info.h>

#include <cstring>
#include <string>

namespace {

using namespace vorel;
using kthread_test::run_as_process1;
using test_user::user_return;

constexpr unsigned long IDLE_MS = 600000;
// The number ucall puts in r0; the entry-stop record must report the same value as the call's
// number.
constexpr unsigned long NR_GETPID = 20;
// The instruction address given to each hosted call. An entry stop must report it as the record's
// nip, which shows that the record is built from the caller's user registers.
constexpr unsigned long SC_NIP = 0x10000104;

// ---- programs ----

// Sleeps and returns to user space whenever woken, until a signal ends it.
int user_loop(void *)
{
    // The loop has no exit of its own: a fatal signal ends the task inside user_return, and trace
    // stops take place there too.
    for (;;) {
        // The state is set before the signal check. A wake that lands between the check and
        // schedule() puts the state back to running, so the sleep ends at once; with the order
        // reversed that wake would be lost.
        set_current_state(TASK_INTERRUPTIBLE);
        if (!signal_pending(current))
            schedule();
        // Needed for the path where a signal was already pending: schedule() was skipped and the
        // task is still marked interruptible.
        __set_current_state(TASK_RUNNING);
        user_return();
    }
}

// A system call from the program's user space: the registers user mode gets back.
pt_regs ucall(unsigned long nr, unsigned long a = 0)
{
    // The tests look at the stopped caller through thread.regs, so it has to point at the task's
    // own register block before the call enters the kernel.
    current->thread.regs = task_pt_regs(current);
    // Registers not set below go in as zero. The arguments r3 to r8 all differ when a is 0x33
    // (0x33, 0x44 ... 0x88), so a shifted or swapped argument shows up in the tracer's record.
    pt_regs u{};
    u.gpr[0] = nr;
    // The user stack pointer; the entry record must give it back as sp.
    u.gpr[1] = 0x7fff0000;
    u.gpr[3] = a;
    u.gpr[4] = 0x44;
    u.gpr[5] = 0x55;
    u.gpr[6] = 0x66;
    u.gpr[7] = 0x77;
    u.gpr[8] = 0x88;
    u.nip = SC_NIP;
    // Marks the frame as coming from user mode.
    u.msr = MSR_USER;
    // The glue updates u in place, so the copy returned holds r3 and the condition register as
    // user mode would see them.
    hosted_syscall(&u);
    return u;
}

// Folds the PowerPC system call convention into one number: the summary-overflow bit of cr0
// (0x10000000) marks an error, and r3 then holds a positive errno. With the bit set and r3 = 38
// the result is -38; with it clear, r3 is returned as it is.
long result(const pt_regs &u) { return (u.ccr & 0x10000000) ? -long(u.gpr[3]) : long(u.gpr[3]); }

// Makes getpid calls (argument 0x33) forever, recording each result.
long last_result;
// last_result is shared with the tracer, hence WRITE_ONCE here and READ_ONCE there. It is stored
// only after ucall returns, so at an exit stop it still holds the previous call's result; the
// tests read it at the next entry stop.
int syscall_loop(void *)
{
    for (;;) {
        WRITE_ONCE(last_result, result(ucall(NR_GETPID, 0x33)));
        // Sleeps a tick so that the tracer gets to run between calls. Being uninterruptible, the
        // sleep is not cut short by an ordinary signal, which is acted on at the next return to
        // user space instead.
        schedule_timeout_uninterruptible(1);
    }
}

// ---- the tracer's side ----

long ptrace(long req, long pid, unsigned long addr = 0, unsigned long data = 0)
{
    // Calls the kernel function directly, so errors come back as plain negative errnos. The peek
    // requests store their word at the user address in data and return 0 on success, so a peeked
    // value cannot be mistaken for an error.
    return sys_ptrace(req, pid, addr, data);
}

// ptrace takes its addr and data as integers; this turns a user buffer's pointer into one.
unsigned long ua(const void *p) { return reinterpret_cast<unsigned long>(p); }

// Waits for the next state change of one child or tracee and returns its user status word. The
// status buffer must lie in the current address space, which is why the test with its own user_mm
// uses wait_here instead.
int wait_for(int pid, u32 options = 0)
{
    int zero = 0;
    void *u = test_user::place(&zero, sizeof zero);
    long r = kernel_wait4(pid, static_cast<int *>(u), options, nullptr);
    // Not fatal: if the wait fails, the caller gets whatever is in the status word, which was
    // placed as 0, and its own comparison then fails as well.
    EXPECT_EQ(r, pid);
    int status;
    std::string s = test_user::read(u, sizeof status);
    memcpy(&status, s.data(), sizeof status);
    return status;
}

// Copies a value out of user memory byte by byte, so T has to be a plain type that memcpy may
// fill.
template <typename T> T read_back(const void *u)
{
    T v;
    std::string s = test_user::read(u, sizeof v);
    memcpy(&v, s.data(), sizeof v);
    return v;
}

// A stopped status word: the reported code above 0x7f.
constexpr int stopped(int code) { return (code << 8) | 0x7f; }

// The caller owns a reference to the task it gets and drops it with put_task_struct once the task
// is reaped. Until then the fields stay readable even after the task has died.
task_struct *spawn(int (*fn)(void *)) { return test_user_task(fn, nullptr, "tracee"); }

// The task of a pid, with a reference.
task_struct *get_task(int pid)
{
    // The RCU read section keeps a task found by pid from being freed before its reference is
    // taken. A pid without a task gives null and no reference.
    rcu_read_lock();
    task_struct *t = find_task_by_vpid(pid);
    if (t)
        get_task_struct(t);
    rcu_read_unlock();
    return t;
}

// Attaches to a looping tracee and waits for its SIGSTOP trace stop.
task_struct *attached_tracee(int (*fn)(void *) = user_loop)
{
    // PTRACE_ATTACH only sends the SIGSTOP; the tracee stops later, at its next return to user
    // space. Waiting here is what makes requests that need a stopped tracee valid for the caller.
    task_struct *t = spawn(fn);
    EXPECT_NE(t, nullptr);
    EXPECT_EQ(ptrace(PTRACE_ATTACH, t->pid), 0);
    EXPECT_EQ(wait_for(t->pid), stopped(SIGSTOP));
    return t;
}

// Ends a task that the caller traces, whether stopped or running, and drops the caller's
// reference. The task may be freed by the last line, so t must not be used afterwards.
void kill_and_reap(task_struct *t)
{
    EXPECT_EQ(ptrace(PTRACE_KILL, t->pid), 0);
    int status = wait_for(t->pid);
    // The low seven bits of a status word are the signal that ended the task; the mask leaves out
    // the core-dump bit, 0x80.
    EXPECT_EQ(status & 0x7f, SIGKILL);
    put_task_struct(t);
}

// Runs the body as process 1. A failed ASSERT returns from the body's lambda only, so the SIGCHLD
// action is still put back and the run ends normally.
template <typename F> void as_tracer(F body)
{
    run_as_process1(
        [&] {
            // While SIGCHLD is ignored, exiting children are discarded without leaving a status.
            // The default action keeps them as zombies for wait_for to reap.
            kernel_sigaction(SIGCHLD, SIG_DFL);
            body();
            kernel_sigaction(SIGCHLD, SIG_IGN);
        },
        IDLE_MS);
}

// Adds nothing to kthread_env; it gives the tests below a suite of their own.
struct ptrace_env : kthread_test::kthread_env {};

} // namespace

// ---- attaching ----

TEST_F(ptrace_env, attach_and_seize_refusals)
{
    as_tracer([] {
        // The caller's own group, a kernel thread, a pid that names nothing.
        EXPECT_EQ(ptrace(PTRACE_ATTACH, current->pid), -EPERM);
        EXPECT_EQ(ptrace(PTRACE_ATTACH, 2147483000), -ESRCH);
        task_struct *t = spawn(user_loop);
        ASSERT_NE(t, nullptr);
        // SEIZE takes its options in data and wants addr to be 0.
        EXPECT_EQ(ptrace(PTRACE_SEIZE, t->pid, 1, 0), -EIO);
        EXPECT_EQ(ptrace(PTRACE_SEIZE, t->pid, 0, 0x100), -EIO);
        // Two kinds of refused option word: SEIZE answers 0x100 with -EIO but 0x200000 with
        // -EINVAL. SETOPTIONS, tested further down, answers -EINVAL for both 0x200000 and 0x400.
        EXPECT_EQ(ptrace(PTRACE_SEIZE, t->pid, 0, 0x200000), -EINVAL);
        // Not traced: every other request is -ESRCH.
        EXPECT_EQ(ptrace(PTRACE_CONT, t->pid), -ESRCH);
        EXPECT_EQ(ptrace(PTRACE_KILL, t->pid), -ESRCH);
        // The refused requests above left nothing behind: the task is still untraced and can be
        // seized next.
        EXPECT_EQ(t->ptrace, 0u);
        EXPECT_EQ(ptrace(PTRACE_SEIZE, t->pid, 0, PTRACE_O_TRACESYSGOOD), 0);
        // The options given to SEIZE take effect together with the attachment, so no separate
        // SETOPTIONS, which would need a stop, is required.
        EXPECT_EQ(t->ptrace, PT_PTRACED | PT_SEIZED | PT_TRACESYSGOOD);
        EXPECT_EQ(t->parent, current);
        // Twice: the target is already traced.
        EXPECT_EQ(ptrace(PTRACE_ATTACH, t->pid), -EPERM);
        // Running, not stopped: requests that need a stop are -ESRCH.
        EXPECT_EQ(ptrace(PTRACE_PEEKUSR, t->pid, 0, 0), -ESRCH);
        // PTRACE_KILL is accepted for a running tracee, unlike the PEEKUSR just above.
        kill_and_reap(t);
    });
}

// ---- the requests of a stopped tracee ----

TEST_F(ptrace_env, request_numbers_outside_the_table_give_eio_and_four_give_einval)
{
    // The first list is answered -EINVAL, the second -EIO. The second mixes gaps between request
    // numbers with the extremes, 0x7fffffff and -1. A stopped tracee is used so that none of the
    // answers is the -ESRCH of a running one.
    as_tracer([] {
        task_struct *t = attached_tracee();
        for (long req : {0x420cl, 0x420dl, 0x4210l, 0x4211l})
            EXPECT_EQ(ptrace(req, t->pid, 0, 0), -EINVAL) << std::hex << req;
        for (long req : {10l, 11l, 18l, 19l, 20l, 21l, 22l, 23l, 27l, 28l, 31l, 100l, 134l, 138l, 255l, 257l, 0x41ffl,
                         0x4213l, 0x7fffffffl, -1l})
            EXPECT_EQ(ptrace(req, t->pid, 0, 0), -EIO) << std::hex << req;
        // Still in its stop after all of them.
        EXPECT_TRUE(task_is_traced(t));
        kill_and_reap(t);
    });
}

// Indexes count 32-bit words: 0-43 are the register block, 48-111 the halves of the 32
// floating-point registers, 112 and 113 the halves of fpscr. The request takes a byte offset, four
// times the index.
TEST_F(ptrace_env, user_area_reads_and_writes_follow_the_index_table)
{
    as_tracer([] {
        task_struct *t = attached_tracee();
        pt_regs *regs = t->thread.regs;
        ASSERT_NE(regs, nullptr);
        // The tracee goes on with this same block, so the filler values must be replaced by the
        // real ones before it runs again.
        pt_regs saved = *regs;
        unsigned long *w = reinterpret_cast<unsigned long *>(regs);
        // Each word gets a value naming its own index, so a read from the wrong place is visible.
        // Word 33 is the MSR, which needs a real value and is set below.
        for (unsigned i = 0; i < 44; i++)
            if (i != 33)
                w[i] = 0x1000 + i;
        regs->msr = MSR_USER;
        // A read of the MSR word is expected to have these bits merged in: the loop below wants
        // MSR_USER | 0x900 although regs->msr holds only MSR_USER.
        t->thread.fpexc_mode = 0x900;
        // Any live floating-point state goes to the thread structure first; otherwise a flush made
        // by a later request could overwrite the values stored next.
        flush_fp_to_thread(t);
        // The upper and lower halves carry different marks and the register number, so swapped
        // halves or a neighbouring register are told apart.
        for (unsigned n = 0; n < 32; n++)
            t->thread.fp_state.fpr[n] = (u64(0xa0000000 + n) << 32) | (0xb0000000 + n);
        t->thread.fp_state.fpscr = 0x123456789abcdef0ull;
        void *out = test_user::place(nullptr, 4);

        // Reads: the block, the MSR with the exception mode, -EIO at 44-47 and above 113.
        for (unsigned i = 0; i <= 115; i++) {
            long r = ptrace(PTRACE_PEEKUSR, t->pid, 4 * i, ua(out));
            // The loop runs two indexes past the last valid one, 113, so both the gap and the end
            // of the table are checked.
            if ((i >= 44 && i <= 47) || i > 113) {
                EXPECT_EQ(r, -EIO) << i;
                continue;
            }
            ASSERT_EQ(r, 0) << i;
            // From index 48 on, even distances are upper halves and odd ones lower halves. Index
            // 55 is distance 7: odd, and 7 / 2 = 3, so the lower half of register 3, 0xb0000003.
            u32 want;
            if (i == 33)
                want = MSR_USER | 0x900;
            else if (i < 44)
                want = 0x1000 + i;
            else if (i < 112)
                want = (i - 48) % 2 ? 0xb0000000 + (i - 48) / 2 : 0xa0000000 + (i - 48) / 2;
            else
                want = i == 112 ? 0x12345678 : 0x9abcdef0;
            EXPECT_EQ(read_back<u32>(out), want) << i;
        }
        // An offset that is not a multiple of 4 is refused.
        EXPECT_EQ(ptrace(PTRACE_PEEKUSR, t->pid, 2, ua(out)), -EIO);
        EXPECT_EQ(ptrace(PTRACE_PEEKUSR, t->pid, 0, ua(test_user::unmapped())), -EFAULT);
        // A result address in the kernel's range is a fault, just like an unmapped user page; the
        // word is not stored there.
        EXPECT_EQ(ptrace(PTRACE_PEEKUSR, t->pid, 0, 0xc0000000), -EFAULT);

        // Writes.
        EXPECT_EQ(ptrace(PTRACE_POKEUSR, t->pid, 4 * 5, 0xdead), 0);
        EXPECT_EQ(regs->gpr[5], 0xdeadu);
        EXPECT_EQ(ptrace(PTRACE_POKEUSR, t->pid, 4 * 32, 0x10002000), 0);
        EXPECT_EQ(regs->nip, 0x10002000u);
        // Of the MSR only the single-step and branch-trace bits can be written. All ones set just
        // these two and zero clears just these two, so a tracer cannot change the tracee's
        // privilege or other machine state.
        EXPECT_EQ(ptrace(PTRACE_POKEUSR, t->pid, 4 * 33, 0xffffffff), 0);
        EXPECT_EQ(regs->msr, MSR_USER | MSR_SE | MSR_BE);
        EXPECT_EQ(ptrace(PTRACE_POKEUSR, t->pid, 4 * 33, 0), 0);
        EXPECT_EQ(regs->msr, MSR_USER & ~(MSR_SE | MSR_BE));
        // The low four bits of trap survive a write and the rest comes from the new value: 0xc01
        // written with 0x700 gives 0x700 | 0x1 = 0x701.
        regs->trap = 0xc01;
        EXPECT_EQ(ptrace(PTRACE_POKEUSR, t->pid, 4 * 40, 0x700), 0);
        EXPECT_EQ(regs->trap, 0x701u);
        // Words 41 to 43 can be read, as the loop above shows, but not written. 44 and 47 are the
        // ends of the gap, and 114 is the first index past the table.
        for (unsigned i : {41u, 42u, 43u, 44u, 47u, 114u})
            EXPECT_EQ(ptrace(PTRACE_POKEUSR, t->pid, 4 * i, 1), -EIO) << i;
        EXPECT_EQ(ptrace(PTRACE_POKEUSR, t->pid, 6, 1), -EIO);
        // Index 54 is distance 6 from 48, the upper half of register 3, and index 55 its lower
        // half. Two writes make up the 64-bit value.
        EXPECT_EQ(ptrace(PTRACE_POKEUSR, t->pid, 4 * (48 + 6), 0x11111111), 0);
        EXPECT_EQ(ptrace(PTRACE_POKEUSR, t->pid, 4 * (49 + 6), 0x22222222), 0);
        EXPECT_EQ(t->thread.fp_state.fpr[3], 0x1111111122222222ull);
        // Writing word 112 replaces only the upper half of fpscr; the lower half, 0x9abcdef0,
        // stays.
        EXPECT_EQ(ptrace(PTRACE_POKEUSR, t->pid, 4 * 112, 0x77), 0);
        EXPECT_EQ(t->thread.fp_state.fpscr, 0x000000779abcdef0ull);
        // Writing word 113 sets the whole 64 bits, so the 0x77 just put in the upper half is gone.
        EXPECT_EQ(ptrace(PTRACE_POKEUSR, t->pid, 4 * 113, 0x55), 0);
        EXPECT_EQ(t->thread.fp_state.fpscr, 0x55ull);
        *regs = saved;
        kill_and_reap(t);
    });
}

// Writes each register set through a user vector, checks the thread's fields, then reads it back.
// The general set has 48 entries of 4 bytes, the floating-point set 33 entries of 8, and a
// vector's length has to be a multiple of the entry size.
TEST_F(ptrace_env, register_sets_round_trip_every_entry_and_cut_the_length)
{
    as_tracer([] {
        task_struct *t = attached_tracee();
        pt_regs *regs = t->thread.regs;
        pt_regs saved = *regs;
        // Known starting values: with the low four bits of trap at 0 nothing is carried into the
        // written trap, and with fpexc_mode at 0 the MSR reads back exactly as stored, which the
        // word-by-word comparison below relies on.
        regs->msr = MSR_USER;
        regs->trap = 0xc00;
        t->thread.fpexc_mode = 0;

        // Set 0 (type 1): 48 words in, the stored ones out again.
        u32 words[48];
        for (unsigned i = 0; i < 48; i++)
            words[i] = 0x5000 + i;
        // The MSR word asks for the single-step bit, one of the few that a write may change.
        words[33] = MSR_USER | MSR_SE;
        void *buf = test_user::place(words, sizeof words);
        // The vector is two 32-bit words in user memory: the buffer's address, then its length in
        // bytes.
        u32 iov[2] = {u32(ua(buf)), sizeof words};
        void *uiov = test_user::place(iov, sizeof iov);
        EXPECT_EQ(ptrace(PTRACE_SETREGSET, t->pid, 1, ua(uiov)), 0);
        for (unsigned i = 0; i < 32; i++)
            EXPECT_EQ(regs->gpr[i], 0x5000u + i) << i;
        EXPECT_EQ(regs->nip, 0x5020u);
        EXPECT_EQ(regs->msr, MSR_USER | MSR_SE);
        // Entry 34 of the set, 0x5000 + 0x22; the entries follow the order of the register block.
        EXPECT_EQ(regs->orig_gpr3, 0x5022u);
        EXPECT_EQ(regs->mq, 0x5027u);
        // Entry 40 is 0x5028; without its low four bits 0x5020 is stored.
        EXPECT_EQ(regs->trap, 0x5028u & ~0xfu);
        EXPECT_EQ(regs->dar, saved.dar); // ignored
        void *out = test_user::place(nullptr, 4 * 48);
        // Offers 400 bytes, more than the set's 48 * 4 = 192. The request still succeeds and
        // writes the length it used back into the vector's second word.
        u32 iov2[2] = {u32(ua(out)), 400};
        void *uiov2 = test_user::place(iov2, sizeof iov2);
        EXPECT_EQ(ptrace(PTRACE_GETREGSET, t->pid, 1, ua(uiov2)), 0);
        EXPECT_EQ(read_back<u32>(static_cast<char *>(uiov2) + 4), 192u); // the cut length
        std::string got = test_user::read(out, 192);
        const u32 *g = reinterpret_cast<const u32 *>(got.data());
        for (unsigned i = 0; i < 44; i++)
            EXPECT_EQ(g[i], reinterpret_cast<const u32 *>(regs)[i]) << i;
        // The block has 44 words but the set 48; the last four read as zero, whatever was written
        // to them.
        for (unsigned i = 44; i < 48; i++)
            EXPECT_EQ(g[i], 0u) << i;
        // A length not a multiple of the entry size; an unknown type; a bad vector.
        u32 bad[2] = {u32(ua(out)), 190};
        void *ubad = test_user::place(bad, sizeof bad);
        EXPECT_EQ(ptrace(PTRACE_GETREGSET, t->pid, 1, ua(ubad)), -EINVAL);
        EXPECT_EQ(ptrace(PTRACE_GETREGSET, t->pid, 3, ua(uiov2)), -EINVAL);
        EXPECT_EQ(ptrace(PTRACE_GETREGSET, t->pid, 1, ua(test_user::unmapped())), -EFAULT);
        // Here the vector itself is readable and only the buffer it names is not, so the fault
        // comes from copying the registers.
        u32 bad_base[2] = {u32(ua(test_user::unmapped())), 192};
        EXPECT_EQ(ptrace(PTRACE_SETREGSET, t->pid, 1, ua(test_user::place(bad_base, sizeof bad_base))), -EFAULT);

        // Set 1 (type 2): 33 doubles.
        u64 fp[33];
        // Entries 0 to 31 are the registers and entry 32 is fpscr.
        for (unsigned i = 0; i < 33; i++)
            fp[i] = 0x4000000000000000ull + i * 0x10001ull;
        void *fbuf = test_user::place(fp, sizeof fp);
        u32 fiov[2] = {u32(ua(fbuf)), sizeof fp};
        EXPECT_EQ(ptrace(PTRACE_SETREGSET, t->pid, 2, ua(test_user::place(fiov, sizeof fiov))), 0);
        EXPECT_EQ(t->thread.fp_state.fpr[31], fp[31]);
        EXPECT_EQ(t->thread.fp_state.fpscr, fp[32]);
        void *fout = test_user::place(nullptr, sizeof fp);
        // The older request returns the same 33 doubles, without a vector, so its output must
        // match the written buffer byte for byte.
        EXPECT_EQ(ptrace(PTRACE_GETFPREGS, t->pid, 0, ua(fout)), 0);
        EXPECT_EQ(test_user::read(fout, sizeof fp), std::string(reinterpret_cast<char *>(fp), sizeof fp));
        // 12 is a multiple of 4 but not of 8, so it tells this set's entry size from the general
        // set's.
        u32 fbad[2] = {u32(ua(fout)), 12};
        EXPECT_EQ(ptrace(PTRACE_GETREGSET, t->pid, 2, ua(test_user::place(fbad, sizeof fbad))), -EINVAL);

        // The block requests: 176 bytes each way.
        void *blk = test_user::place(nullptr, 176);
        EXPECT_EQ(ptrace(PTRACE_GETREGS, t->pid, 0, ua(blk)), 0);
        // Word 7 still holds the value that the set write above gave gpr 7.
        EXPECT_EQ(read_back<u32>(static_cast<char *>(blk) + 4 * 7), 0x5007u);
        EXPECT_EQ(ptrace(PTRACE_GETREGS, t->pid, 0, ua(test_user::unmapped())), -EFAULT);
        EXPECT_EQ(ptrace(PTRACE_SETREGS, t->pid, 0, ua(test_user::unmapped())), -EFAULT);
        EXPECT_EQ(regs->gpr[7], 0x5007u); // a failed write changes nothing
        *regs = saved;
        kill_and_reap(t);
    });
}

// Covers the requests on a stopped tracee's signal data and options. The tracee stays in one stop
// throughout, so signals sent to it remain queued and can be listed.
TEST_F(ptrace_env, memory_signal_state_and_small_requests)
{
    as_tracer([] {
        task_struct *t = attached_tracee();
        void *out = test_user::place(nullptr, 128);

        // The stop's information: SIGSTOP from the tracer's attach.
        EXPECT_EQ(ptrace(PTRACE_GETSIGINFO, t->pid, 0, ua(out)), 0);
        EXPECT_EQ(read_back<int>(out), SIGSTOP);
        EXPECT_EQ(ptrace(PTRACE_GETSIGINFO, t->pid, 0, ua(test_user::unmapped())), -EFAULT);
        kernel_siginfo si = {};
        si.si_signo = SIGUSR2;
        si.si_code = -1; // a user record (SI_QUEUE)
        void *usi = test_user::place(nullptr, 128);
        // Only the leading part of the 128-byte user record is filled, as the kernel's structure
        // is what is copied in.
        test_user::write(usi, &si, sizeof si);
        EXPECT_EQ(ptrace(PTRACE_SETSIGINFO, t->pid, 0, ua(usi)), 0);
        // SETSIGINFO replaces the record of the current stop, which last_siginfo points to.
        EXPECT_EQ(t->last_siginfo->si_signo, SIGUSR2);

        // Queued records: one SIGUSR1 in the thread's set.
        EXPECT_EQ(send_sig(SIGUSR1, t, 1), 0);
        // The request's argument block: how many queued records to skip, which set to list, and
        // how many records to return at most. recs below has room for the four asked for.
        struct {
            u64 off;
            u32 flags;
            s32 nr;
        } args = {0, 0, 4};
        void *uargs = test_user::place(&args, sizeof args);
        void *recs = test_user::place(nullptr, 4 * 128);
        // The return value is the number of records copied, here the single SIGUSR1.
        EXPECT_EQ(ptrace(PTRACE_PEEKSIGINFO, t->pid, ua(uargs), ua(recs)), 1);
        EXPECT_EQ(read_back<int>(recs), SIGUSR1);
        EXPECT_EQ(ptrace(PTRACE_PEEKSIGINFO, t->pid, ua(uargs), ua(test_user::unmapped())), -EFAULT);
        // Only flag 1, the group's set, is accepted; 2 is unknown.
        args.flags = 2;
        test_user::write(uargs, &args, sizeof args);
        EXPECT_EQ(ptrace(PTRACE_PEEKSIGINFO, t->pid, ua(uargs), ua(recs)), -EINVAL);
        // A negative count is an error, not an empty list.
        args = {0, 1, -1};
        test_user::write(uargs, &args, sizeof args);
        EXPECT_EQ(ptrace(PTRACE_PEEKSIGINFO, t->pid, ua(uargs), ua(recs)), -EINVAL);
        // A start position that does not fit in 32 bits finds nothing. Cut to 32 bits it would be
        // 0 and return the SIGUSR1 record again.
        args = {1ull << 32, 0, 4};
        test_user::write(uargs, &args, sizeof args);
        EXPECT_EQ(ptrace(PTRACE_PEEKSIGINFO, t->pid, ua(uargs), ua(recs)), 0);
        args = {0, 1, 4}; // the group's set is empty
        test_user::write(uargs, &args, sizeof args);
        EXPECT_EQ(ptrace(PTRACE_PEEKSIGINFO, t->pid, ua(uargs), ua(recs)), 0);
        EXPECT_EQ(ptrace(PTRACE_PEEKSIGINFO, t->pid, ua(test_user::unmapped()), ua(recs)), -EFAULT);

        // Masks: SIGKILL and SIGSTOP are never blocked.
        u64 mask = ~0ull;
        void *umask = test_user::place(&mask, sizeof mask);
        // The size passed in addr must be exactly 8, the size of the signal set; 4 here and 9
        // below are both refused.
        EXPECT_EQ(ptrace(PTRACE_SETSIGMASK, t->pid, 4, ua(umask)), -EINVAL);
        EXPECT_EQ(ptrace(PTRACE_SETSIGMASK, t->pid, 8, ua(umask)), 0);
        EXPECT_EQ(t->blocked, ~(sigmask(SIGKILL) | sigmask(SIGSTOP)));
        EXPECT_EQ(ptrace(PTRACE_GETSIGMASK, t->pid, 8, ua(out)), 0);
        EXPECT_EQ(read_back<u64>(out), ~(sigmask(SIGKILL) | sigmask(SIGSTOP)));
        EXPECT_EQ(ptrace(PTRACE_GETSIGMASK, t->pid, 9, ua(out)), -EINVAL);
        // Unblocks everything again before the remaining requests.
        mask = 0;
        test_user::write(umask, &mask, sizeof mask);
        EXPECT_EQ(ptrace(PTRACE_SETSIGMASK, t->pid, 8, ua(umask)), 0);

        // Options, the event message, the rseq configuration.
        EXPECT_EQ(ptrace(PTRACE_SETOPTIONS, t->pid, 0, 0x200000), -EINVAL);
        EXPECT_EQ(ptrace(PTRACE_SETOPTIONS, t->pid, 0, 0x400), -EINVAL);
        EXPECT_EQ(ptrace(PTRACE_SETOPTIONS, t->pid, 0, 0x7f), 0);
        // Option bits are kept in the ptrace word shifted left by 3, above the flags for the
        // attachment itself: 0x7f becomes 0x3f8.
        EXPECT_EQ(t->ptrace, PT_PTRACED | (0x7fu << 3));
        EXPECT_EQ(ptrace(PTRACE_SETOPTIONS, t->pid, 0, 0x100000), 0);
        // SETOPTIONS replaces the whole set: the seven options from the call before are gone.
        EXPECT_EQ(t->ptrace, PT_PTRACED | PT_EXITKILL);
        EXPECT_EQ(ptrace(PTRACE_GETEVENTMSG, t->pid, 0, ua(out)), 0);
        // No event has been reported yet, so the message is 0.
        EXPECT_EQ(read_back<u32>(out), 0u);
        EXPECT_EQ(ptrace(PTRACE_GETEVENTMSG, t->pid, 0, ua(test_user::unmapped())), -EFAULT);
        // Registers an area directly in the task, with three different values, so that each field
        // of the returned record can be traced to its source.
        t->rseq = 0x10004000;
        t->rseq_len = 32;
        t->rseq_sig = 0xabcd;
        void *conf = test_user::place(nullptr, 32);
        // The answer is the full record size, 24, whatever buffer size was offered.
        EXPECT_EQ(ptrace(PTRACE_GET_RSEQ_CONFIGURATION, t->pid, 32, ua(conf)), 24);
        std::string c = test_user::read(conf, 24);
        // The record holds the address in 8 bytes, then the length and the signature in 4 bytes
        // each.
        u64 addr;
        u32 len, sig;
        memcpy(&addr, c.data(), 8);
        memcpy(&len, c.data() + 8, 4);
        memcpy(&sig, c.data() + 12, 4);
        EXPECT_EQ(addr, 0x10004000u);
        EXPECT_EQ(len, 32u);
        EXPECT_EQ(sig, 0xabcdu);
        // A size of 0 copies nothing, so the unmapped address is not touched and the call still
        // reports the size needed.
        EXPECT_EQ(ptrace(PTRACE_GET_RSEQ_CONFIGURATION, t->pid, 0, ua(test_user::unmapped())), 24);
        // Takes the made-up registration away before the tracee runs again.
        t->rseq = 0;
        t->rseq_len = 0;
        t->rseq_sig = 0;
        // Resuming with a signal above 64.
        EXPECT_EQ(ptrace(PTRACE_CONT, t->pid, 0, 65), -EIO);
        // A refused detach leaves the tracee attached and stopped, which kill_and_reap then
        // depends on.
        EXPECT_EQ(ptrace(PTRACE_DETACH, t->pid, 0, 65), -EIO);
        kill_and_reap(t);
    });
}

// Reads and writes single words and longer runs of the tracee's memory. It checks the results
// through access_remote_vm, a path that does not depend on the requests under test.
TEST_F(ptrace_env, peek_and_poke_words_of_the_tracee_address_space)
{
    as_tracer([] {
        // Tracer and tracee share an address space with one anonymous area, whose first pages
        // (faulted in through the page walker) also hold the tracer's buffers.
        user_mm um;
        um.use();
        // The access checks of ptrace look at whether the address space is dumpable, so this one
        // is marked as an ordinary user's.
        set_dumpable(&um.mm, SUID_DUMP_USER);
        constexpr unsigned long AREA = 0x20000000;
        ASSERT_NE(um.add(AREA, AREA + 0x4000, VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE), nullptr);
        // Static, to keep 12 KiB off the task's stack.
        static char zero[0x3000];
        // Writing zeros faults in the first 0x3000 bytes. The last 0x1000 of the area stays
        // untouched until the long write below reaches it.
        ASSERT_EQ(access_remote_vm(&um.mm, AREA, zero, sizeof zero, GUP_WRITE), int(sizeof zero));
        // Four separate places above AREA + 0x2000. src holds 300 bytes, up to 0x232c, and so ends
        // before dst at 0x2400.
        const unsigned long status = AREA + 0x2000, out = AREA + 0x2100, src = AREA + 0x2200, dst = AREA + 0x2400;
        // The counterpart of wait_for for this address space: the status word lives in the area
        // and is read back through the page walker.
        auto wait_here = [&](int pid) {
            EXPECT_EQ(kernel_wait4(pid, reinterpret_cast<int *>(status), 0, nullptr), pid);
            int st = 0;
            EXPECT_EQ(access_remote_vm(&um.mm, status, &st, 4, 0), 4);
            return st;
        };
        auto word_at = [&](unsigned long a) {
            u32 v = 0;
            EXPECT_EQ(access_remote_vm(&um.mm, a, &v, 4, 0), 4);
            return v;
        };
        task_struct *t = spawn(user_loop);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(ptrace(PTRACE_ATTACH, t->pid), 0);
        EXPECT_EQ(wait_here(t->pid), stopped(SIGSTOP));

        EXPECT_EQ(ptrace(PTRACE_PEEKDATA, t->pid, AREA + 0x100, out), 0);
        EXPECT_EQ(word_at(out), 0u);
        EXPECT_EQ(ptrace(PTRACE_POKETEXT, t->pid, AREA + 0x100, 0xcafef00d), 0);
        EXPECT_EQ(word_at(AREA + 0x100), 0xcafef00du);
        EXPECT_EQ(ptrace(PTRACE_PEEKTEXT, t->pid, AREA + 0x100, out), 0);
        EXPECT_EQ(word_at(out), 0xcafef00du);
        // Outside the area, in the kernel, or a result word that faults.
        EXPECT_EQ(ptrace(PTRACE_PEEKTEXT, t->pid, AREA + 0x5000, out), -EIO);
        EXPECT_EQ(ptrace(PTRACE_POKEDATA, t->pid, AREA + 0x5000, 1), -EIO);
        EXPECT_EQ(ptrace(PTRACE_POKEDATA, t->pid, 0xc0000000, 1), -EIO);
        // The error tells which side failed: a bad address in the tracee gives -EIO, a bad result
        // address in the tracer gives -EFAULT.
        EXPECT_EQ(ptrace(PTRACE_PEEKDATA, t->pid, AREA + 0x100, AREA + 0x5000), -EFAULT);
        // The longer transfers, in chunks, up to the end of the area.
        char buf[300];
        // The factor 7 is odd, so the pattern repeats only after 256 bytes and a chunk put at the
        // wrong offset does not match.
        for (unsigned i = 0; i < sizeof buf; i++)
            buf[i] = char(i * 7);
        ASSERT_EQ(access_remote_vm(&um.mm, src, buf, sizeof buf, GUP_WRITE), int(sizeof buf));
        // Starts 0x100 bytes before the end of the area at 0x4000, so only 256 of the 300 bytes
        // fit. The partial count is returned, not an error.
        EXPECT_EQ(ptrace_writedata(t, reinterpret_cast<const char *>(src), AREA + 0x3f00, sizeof buf), 256);
        EXPECT_EQ(ptrace_readdata(t, AREA + 0x3f00, reinterpret_cast<char *>(dst), sizeof buf), 256);
        char back[256];
        EXPECT_EQ(access_remote_vm(&um.mm, dst, back, sizeof back, 0), 256);
        EXPECT_EQ(memcmp(back, buf, 256), 0);
        // When not even the first byte can be read the answer is -EIO, not a count of 0.
        EXPECT_EQ(ptrace_readdata(t, AREA + 0x5000, reinterpret_cast<char *>(dst), 4), -EIO);

        // Ends the tracee by hand, because kill_and_reap would wait through wait_for's buffer.
        EXPECT_EQ(ptrace(PTRACE_KILL, t->pid), 0);
        EXPECT_EQ(wait_here(t->pid) & 0x7f, SIGKILL);
        put_task_struct(t);
    });
}

// Drives the single data breakpoint through both interfaces, the debug register and the structured
// request. The checks on arguments come first, so their errors are expected with or without
// breakpoint hardware.
TEST_F(ptrace_env, breakpoint_requests)
{
    as_tracer([] {
        task_struct *t = attached_tracee();
        void *out = test_user::place(nullptr, 32);
        // The only debug register is number 0; any other is refused for both setting and getting.
        EXPECT_EQ(ptrace(PTRACE_SET_DEBUGREG, t->pid, 4, 0x10000006), -EINVAL);
        EXPECT_EQ(ptrace(PTRACE_SET_DEBUGREG, t->pid, 0, 0x10000002), -EIO);  // no translation bit
        EXPECT_EQ(ptrace(PTRACE_SET_DEBUGREG, t->pid, 0, 0xafc00006), -EIO);  // beyond user space
        EXPECT_EQ(ptrace(PTRACE_GET_DEBUGREG, t->pid, 4, ua(out)), -EINVAL);
        // Breakpoints are named by slot. Slot 1 exists but is empty, so deleting it finds nothing;
        // slot 2 is not a valid slot.
        EXPECT_EQ(ptrace(PTRACE_DELHWDEBUG, t->pid, 0, 1), -ENOENT);
        EXPECT_EQ(ptrace(PTRACE_DELHWDEBUG, t->pid, 0, 2), -EINVAL);

        EXPECT_EQ(ptrace(PTRACE_GETHWDBGINFO, t->pid, 0, ua(out)), 0);
        std::string info = test_user::read(out, 32);
        u32 f[6];
        memcpy(f, info.data(), sizeof f);
        // Depends on the processor the kernel booted on, so the later expectations are split into
        // two branches.
        bool have = ppc_breakpoint_available() != 0;
        EXPECT_EQ(f[0], 1u);
        EXPECT_EQ(f[1], 0u);
        // The number of data breakpoints; the word before it counts instruction breakpoints, and
        // f[4] is the alignment for data breakpoints.
        EXPECT_EQ(f[2], have ? 1u : 0u);
        EXPECT_EQ(f[4], 4u);
        EXPECT_EQ(ptrace(PTRACE_GETHWDBGINFO, t->pid, 0, ua(test_user::unmapped())), -EFAULT);

        // A valid request, used as the base for the refused ones: version 1, a write trigger, one
        // exact address and no condition.
        struct {
            u32 version, trigger, addr_mode, cond_mode;
            u64 addr, addr2, cond;
        } bp = {1, 0x4, 0, 0, 0x10008000, 0, 0};
        auto set_hw = [&](auto rec) {
            void *u = test_user::place(&rec, sizeof rec);
            return ptrace(PTRACE_SETHWDEBUG, t->pid, 0, ua(u));
        };
        // Changes one field in a copy of the valid record, so each refusal below has exactly one
        // cause.
        auto with = [&](auto edit) {
            auto r = bp;
            edit(r);
            return set_hw(r);
        };
        EXPECT_EQ(with([](auto &r) { r.version = 2; }), -ENOTSUPP);
        EXPECT_EQ(with([](auto &r) { r.trigger = 0; }), -EINVAL);
        EXPECT_EQ(with([](auto &r) { r.trigger = 0x1; }), -EINVAL);
        EXPECT_EQ(with([](auto &r) { r.cond_mode = 1; }), -EINVAL);
        EXPECT_EQ(with([](auto &r) { r.addr = 0xafc00000; }), -EIO);
        EXPECT_EQ(with([](auto &r) { r.addr_mode = 1; }), -EINVAL);
        EXPECT_EQ(ptrace(PTRACE_SETHWDEBUG, t->pid, 0, ua(test_user::unmapped())), -EFAULT);
        if (have) {
            EXPECT_EQ(ptrace(PTRACE_SET_DEBUGREG, t->pid, 0, 0x10008006), 0);
            EXPECT_EQ(ptrace(PTRACE_GET_DEBUGREG, t->pid, 0, ua(out)), 0);
            EXPECT_EQ(read_back<u32>(out), 0x10008006u);
            // The debug-register value 0x10008006 and the structured request for a write trigger
            // at 0x10008000 end up with the same type, as the second check below shows.
            EXPECT_EQ(t->thread.hw_brk.type, 0x3eu);
            // Slot 1 is shared by both interfaces: this removes what SET_DEBUGREG put there and
            // frees the slot for the next request.
            EXPECT_EQ(ptrace(PTRACE_DELHWDEBUG, t->pid, 0, 1), 0);
            // On success the slot number is returned, and it is the value to pass to
            // PTRACE_DELHWDEBUG.
            EXPECT_EQ(set_hw(bp), 1);
            EXPECT_EQ(t->thread.hw_brk.address, 0x10008000u);
            EXPECT_EQ(t->thread.hw_brk.type, 0x3eu);
            // There is one slot, so even an identical second request finds no space.
            EXPECT_EQ(set_hw(bp), -ENOSPC);
            EXPECT_EQ(ptrace(PTRACE_DELHWDEBUG, t->pid, 0, 1), 0);
            EXPECT_EQ(t->thread.hw_brk.address, 0u);
            EXPECT_EQ(ptrace(PTRACE_DELHWDEBUG, t->pid, 0, 1), -ENOENT);
        } else {
            // A well-formed request on a processor without the hardware gets past the argument
            // checks and fails with -ENODEV.
            EXPECT_EQ(ptrace(PTRACE_SET_DEBUGREG, t->pid, 0, 0x10008006), -ENODEV);
            EXPECT_EQ(set_hw(bp), -ENODEV);
        }
        EXPECT_EQ(ptrace(PTRACE_GET_DEBUGREG, t->pid, 0, ua(test_user::unmapped())), -EFAULT);
        kill_and_reap(t);
    });
}

// ---- system calls ----

TEST_F(ptrace_env, system_call_stops_report_their_record_and_may_skip_the_call)
{
    as_tracer([] {
        // The tracee is attached while it loops over getpid, and its first stop is the SIGSTOP on
        // the way back to user space, not a system-call stop.
        task_struct *t = attached_tracee(syscall_loop);
        int pid = t->pid;
        void *info = test_user::place(nullptr, 96);
        // The buffer size goes in addr and the full record length comes back, so the return value
        // alone tells the stop's kind: 24 for none, 80 for an entry, 33 for an exit.
        auto get_info = [&](unsigned long size = 96) { return ptrace(PTRACE_GET_SYSCALL_INFO, pid, size, ua(info)); };
        // Outside a system-call stop: the short record.
        EXPECT_EQ(get_info(), 24);
        EXPECT_EQ(read_back<u8>(info), 0);
        // The architecture word: 20 is the ELF machine number of 32-bit PowerPC.
        EXPECT_EQ(read_back<u32>(static_cast<char *>(info) + 4), 20u);

        EXPECT_EQ(ptrace(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACESYSGOOD), 0);
        EXPECT_EQ(ptrace(PTRACE_SYSCALL, pid, 0, 0), 0);
        // The option marks system-call stops by adding 0x80 to SIGTRAP, so they cannot be taken
        // for a real trap signal.
        EXPECT_EQ(wait_for(pid), stopped(SIGTRAP | 0x80));
        EXPECT_EQ(get_info(), 80);
        std::string e = test_user::read(info, 80);
        // Layout of the entry record: kind at 0, architecture at 4, instruction address at 8,
        // stack pointer at 16, call number at 24, then six 8-byte arguments from 32 to 80.
        u64 nip, sp, nr, args[6];
        memcpy(&nip, e.data() + 8, 8);
        memcpy(&sp, e.data() + 16, 8);
        memcpy(&nr, e.data() + 24, 8);
        memcpy(args, e.data() + 32, 48);
        EXPECT_EQ(u8(e[0]), 1);
        EXPECT_EQ(nip, SC_NIP);
        EXPECT_EQ(sp, 0x7fff0000u);
        EXPECT_EQ(nr, NR_GETPID);
        EXPECT_EQ(args[0], 0x33u);
        EXPECT_EQ(args[1], 0x44u);
        EXPECT_EQ(args[5], 0x88u);
        // Only min(size, 80) bytes are written.
        std::string before = test_user::read(info, 96);
        // Marks the word at offset 8. A request for 8 bytes has to stop just before it, yet still
        // return 80.
        u32 marker = 0xeeeeeeee;
        test_user::write(static_cast<char *>(info) + 8, &marker, 4);
        EXPECT_EQ(get_info(8), 80);
        EXPECT_EQ(read_back<u32>(static_cast<char *>(info) + 8), 0xeeeeeeeeu);
        // The exit's operation may not be set at entry; reserved bytes must be 0.
        u8 rec[88] = {};
        rec[0] = 2;
        void *urec = test_user::place(rec, sizeof rec);
        EXPECT_EQ(ptrace(PTRACE_SET_SYSCALL_INFO, pid, 88, ua(urec)), -EINVAL);
        EXPECT_EQ(ptrace(PTRACE_SET_SYSCALL_INFO, pid, 87, ua(urec)), -EINVAL);
        // Starts again from the record the kernel gave out, which is valid, and spoils one
        // reserved byte.
        memcpy(rec, e.data(), 80);
        rec[1] = 1;
        test_user::write(urec, rec, sizeof rec);
        EXPECT_EQ(ptrace(PTRACE_SET_SYSCALL_INFO, pid, 88, ua(urec)), -EINVAL);
        rec[1] = 0;
        // The first argument becomes 2 to the power 32, which a 32-bit register cannot hold. It is
        // refused instead of being cut to 0.
        u64 big = 1ull << 32;
        memcpy(rec + 32, &big, 8);
        test_user::write(urec, rec, sizeof rec);
        EXPECT_EQ(ptrace(PTRACE_SET_SYSCALL_INFO, pid, 88, ua(urec)), -ERANGE);
        EXPECT_EQ(t->thread.regs->gpr[3], 0x33u); // nothing changed
        // Number -1: the call is skipped (-ENOSYS), and the exit stop still comes.
        u64 skip = u64(-1);
        // Offset 24 is the call number, and the next line puts the first argument back to 0x33, so
        // only the number differs from the original call.
        memcpy(rec + 24, &skip, 8);
        memcpy(rec + 32, args, 8);
        test_user::write(urec, rec, sizeof rec);
        EXPECT_EQ(ptrace(PTRACE_SET_SYSCALL_INFO, pid, 88, ua(urec)), 0);
        EXPECT_EQ(ptrace(PTRACE_SYSCALL, pid, 0, 0), 0);
        EXPECT_EQ(wait_for(pid), stopped(SIGTRAP | 0x80));
        // An exit record is the 24-byte header, an 8-byte return value and one error byte: 33.
        EXPECT_EQ(get_info(), 33);
        std::string x = test_user::read(info, 33);
        s64 rval;
        memcpy(&rval, x.data() + 24, 8);
        EXPECT_EQ(u8(x[0]), 2);
        EXPECT_EQ(rval, -ENOSYS);
        EXPECT_EQ(u8(x[32]), 1);
        // Setting an entry record at the exit stop fails; a 33-bit value is -ERANGE.
        u8 xr[88] = {};
        xr[0] = 1;
        void *uxr = test_user::place(xr, sizeof xr);
        EXPECT_EQ(ptrace(PTRACE_SET_SYSCALL_INFO, pid, 88, ua(uxr)), -EINVAL);
        xr[0] = 2;
        // Offset 24 of an exit record is the return value; this one does not fit a 32-bit
        // register.
        s64 far = s64(1) << 33;
        memcpy(xr + 24, &far, 8);
        test_user::write(uxr, xr, sizeof xr);
        EXPECT_EQ(ptrace(PTRACE_SET_SYSCALL_INFO, pid, 88, ua(uxr)), -ERANGE);
        // The result rewritten to 7, no error.
        s64 seven = 7;
        // The error byte at offset 32 is still 0 from the initialisation, so 7 is delivered as a
        // success.
        memcpy(xr + 24, &seven, 8);
        test_user::write(uxr, xr, sizeof xr);
        EXPECT_EQ(ptrace(PTRACE_SET_SYSCALL_INFO, pid, 88, ua(uxr)), 0);
        EXPECT_EQ(ptrace(PTRACE_SYSCALL, pid, 0, 0), 0);
        EXPECT_EQ(wait_for(pid), stopped(SIGTRAP | 0x80)); // the next call's entry
        // The program stored the rewritten result before making this next call, so at the entry
        // stop it can be read without a race.
        EXPECT_EQ(READ_ONCE(last_result), 7);
        // A plain run: entry then exit with getpid's value.
        EXPECT_EQ(ptrace(PTRACE_SYSCALL, pid, 0, 0), 0);
        EXPECT_EQ(wait_for(pid), stopped(SIGTRAP | 0x80));
        EXPECT_EQ(get_info(), 33);
        x = test_user::read(info, 33);
        memcpy(&rval, x.data() + 24, 8);
        // getpid ran this time, and its value is the tracee's own pid.
        EXPECT_EQ(rval, pid);
        EXPECT_EQ(u8(x[32]), 0);

        // Emulation: every call stops at its entry and is skipped.
        EXPECT_EQ(ptrace(PTRACE_SYSEMU, pid, 0, 0), 0);
        EXPECT_EQ(wait_for(pid), stopped(SIGTRAP | 0x80));
        EXPECT_EQ(get_info(), 80);
        EXPECT_EQ(ptrace(PTRACE_SYSEMU, pid, 0, 0), 0);
        EXPECT_EQ(wait_for(pid), stopped(SIGTRAP | 0x80));
        EXPECT_EQ(get_info(), 80); // an entry again: the call in between was skipped
        // With no call run and no error set, r3 still holds the argument 0x33, and result() passes
        // it through as a success.
        EXPECT_EQ(READ_ONCE(last_result), 0x33); // its r3 came back unchanged
        kill_and_reap(t);
    });
}

// Without PTRACE_O_TRACESYSGOOD the stop looks like an ordinary SIGTRAP, and GET_SYSCALL_INFO
// gives only the 24-byte record of a stop outside a system call.
TEST_F(ptrace_env, system_call_stops_without_marking_report_plain_sigtrap)
{
    as_tracer([] {
        task_struct *t = attached_tracee(syscall_loop);
        EXPECT_EQ(ptrace(PTRACE_SYSCALL, t->pid, 0, 0), 0);
        EXPECT_EQ(wait_for(t->pid), stopped(SIGTRAP));
        void *info = test_user::place(nullptr, 96);
        EXPECT_EQ(ptrace(PTRACE_GET_SYSCALL_INFO, t->pid, 96, ua(info)), 24);
        kill_and_reap(t);
    });
}

// ---- signals, seize, interrupt, listen, events ----

TEST_F(ptrace_env, tracee_signals_stop_and_the_reply_decides_what_is_delivered)
{
    as_tracer([] {
        task_struct *t = attached_tracee();
        // Continue, suppressing the SIGSTOP.
        EXPECT_EQ(ptrace(PTRACE_CONT, t->pid, 0, 0), 0);
        EXPECT_EQ(send_sig(SIGUSR1, t, 1), 0);
        // The same as stopped(SIGUSR1): signal 10 above 0x7f.
        EXPECT_EQ(wait_for(t->pid), 0x0a7f);
        // Replace SIGUSR1 by SIGTERM: it is delivered (and kills) instead.
        EXPECT_EQ(ptrace(PTRACE_CONT, t->pid, 0, SIGTERM), 0);
        int status = wait_for(t->pid);
        EXPECT_EQ(status & 0x7f, SIGTERM);
        put_task_struct(t);
    });
}

// First shows that an attached tracee refuses both requests, then takes a seized one through
// interrupt, listen, interrupt again and a group stop. The order matters, as LISTEN needs the stop
// event made by the first interrupt.
TEST_F(ptrace_env, interrupt_and_listen_need_a_seized_tracee)
{
    as_tracer([] {
        task_struct *t = attached_tracee();
        EXPECT_EQ(ptrace(PTRACE_INTERRUPT, t->pid), -EIO);
        EXPECT_EQ(ptrace(PTRACE_LISTEN, t->pid), -EIO);
        kill_and_reap(t);

        t = spawn(user_loop);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(ptrace(PTRACE_SEIZE, t->pid, 0, 0), 0);
        EXPECT_EQ(ptrace(PTRACE_INTERRUPT, t->pid), 0);
        // The interrupt's trap: SIGTRAP with the stop event.
        EXPECT_EQ(wait_for(t->pid), stopped(SIGTRAP | (PTRACE_EVENT_STOP << 8)));
        EXPECT_EQ(ptrace(PTRACE_LISTEN, t->pid), 0);
        EXPECT_TRUE(t->jobctl & JOB_LISTENING);
        // A listening tracee takes no other requests.
        EXPECT_EQ(ptrace(PTRACE_PEEKUSR, t->pid, 0, 0), -ESRCH);
        // INTERRUPT is the way out of listening: the tracee traps again, and after that wait it
        // takes ordinary requests once more.
        EXPECT_EQ(ptrace(PTRACE_INTERRUPT, t->pid), 0);
        // The event sits above the signal in the stop code. With event 128 and SIGTRAP, 5, the
        // code is 0x8005 and the status word 0x80057f.
        EXPECT_EQ(wait_for(t->pid), stopped(SIGTRAP | (PTRACE_EVENT_STOP << 8)));
        // A group stop of a seized tracee reports the stop event with its signal.
        EXPECT_EQ(ptrace(PTRACE_CONT, t->pid, 0, 0), 0);
        EXPECT_EQ(send_sig(SIGSTOP, t, 1), 0);
        // Two stops follow one SIGSTOP. This first one shows the signal before delivery, with no
        // event; only when the tracer passes it on does the group stop begin and report the stop
        // event.
        EXPECT_EQ(wait_for(t->pid), stopped(SIGSTOP));
        EXPECT_EQ(ptrace(PTRACE_CONT, t->pid, 0, SIGSTOP), 0);
        EXPECT_EQ(wait_for(t->pid), stopped(SIGSTOP | (PTRACE_EVENT_STOP << 8)));
        kill_and_reap(t);
    });
}

namespace {

// Waits until the exit option shows in its ptrace word, as ending earlier would leave nothing for
// the tracer to seize. The option is the bit numbered by its event, moved up by PT_OPT_FLAG_SHIFT.
int exit_with_five(void *)
{
    // Wait for the tracer's options before ending.
    while (!(current->ptrace & (1u << (PT_OPT_FLAG_SHIFT + PTRACE_EVENT_EXIT))))
        schedule_timeout_uninterruptible(1);
    // do_exit takes the status-word form, with the exit status in the second byte, so the parent
    // reads 5 << 8.
    do_exit(5 << 8);
}

// Passed through a global because spawn gives its programs a null argument; it has to be set
// before the tracer program is spawned.
task_struct *victim;
// A tracer of its own that seizes the victim with kill-on-exit and ends.
int exitkill_tracer(void *)
{
    long r = sys_ptrace(PTRACE_SEIZE, victim->pid, 0, PTRACE_O_EXITKILL);
    // Reports a failed seize as exit status 1, so the test knows from a wait status of 0 that the
    // victim really was traced.
    do_exit(r ? 1 << 8 : 0);
}

} // namespace

TEST_F(ptrace_env, exit_event_carries_the_exit_code_and_kill_on_exit_kills_tracees)
{
    as_tracer([] {
        task_struct *t = spawn(exit_with_five);
        ASSERT_NE(t, nullptr);
        // 0x40 is the bit for the exit event, the one exit_with_five waits for.
        EXPECT_EQ(ptrace(PTRACE_SEIZE, t->pid, 0, 0x40), 0);
        EXPECT_EQ(wait_for(t->pid), stopped(SIGTRAP | (PTRACE_EVENT_EXIT << 8)));
        void *msg = test_user::place(nullptr, 4);
        EXPECT_EQ(ptrace(PTRACE_GETEVENTMSG, t->pid, 0, ua(msg)), 0);
        // At the exit event the message is the whole status word to come, before the task is gone;
        // the final wait below returns the same value.
        EXPECT_EQ(read_back<u32>(msg), 5u << 8);
        EXPECT_EQ(ptrace(PTRACE_CONT, t->pid, 0, 0), 0);
        EXPECT_EQ(wait_for(t->pid), 5 << 8);
        put_task_struct(t);

        victim = spawn(user_loop);
        ASSERT_NE(victim, nullptr);
        task_struct *tracer = spawn(exitkill_tracer);
        ASSERT_NE(tracer, nullptr);
        EXPECT_EQ(wait_for(tracer->pid), 0);
        // The victim is a child of process 1, so once its tracer has ended, process 1 can reap it.
        // Nobody sent it a signal directly: SIGKILL comes from the tracer's exit.
        int status = wait_for(victim->pid);
        EXPECT_EQ(status & 0x7f, SIGKILL);
        put_task_struct(tracer);
        put_task_struct(victim);
    });
}

namespace {

// One way of creating a child, with the option the tracer must set for it and the event that
// should then be reported.
struct fork_plan {
    const char *what;
    u64 flags;
    int exit_signal;
    unsigned long option;
    int event;
};
// The plan for the next forker and the pid it got back. Both are set by the test before spawning,
// because the program reads the plan as soon as it runs.
const fork_plan *forker_plan;
int new_child_pid;

// Waits for its tracer's option, then creates a child as the plan says and loops.
int forker(void *)
{
    const fork_plan *p = forker_plan;
    // The option appears in the ptrace word when the tracer seizes this task; creating the child
    // earlier would raise no event. For option 0x2 the bit is 0x2 << 3 = 0x10.
    while (!(current->ptrace & (u32(p->option) << PT_OPT_FLAG_SHIFT)))
        schedule_timeout_uninterruptible(1);
    kargs a{};
    a.flags = p->flags;
    a.exit_signal = p->exit_signal;
    a.name = "new-child";
    a.thread_fn = user_loop;
    // Stays 0 while the creator sits in its event stop, since kernel_clone has not returned yet.
    // The tests use this to tell whether the call has finished.
    WRITE_ONCE(new_child_pid, kernel_clone(&a));
    // Goes on as an ordinary looping task, so that kill_and_reap can end it.
    return user_loop(nullptr);
}

// Both share the address space and differ in the exit signal: SIGCHLD makes it a fork event, any
// other value a clone event. Each option is the bit numbered by its event.
const fork_plan fork_plans[] = {
    {"fork", CLONE_SHARE_VM, SIGCHLD, 0x2, PTRACE_EVENT_FORK},
    {"clone", CLONE_SHARE_VM, 0, 0x8, PTRACE_EVENT_CLONE},
};

} // namespace

// The event is reported in the middle of the creator's kernel_clone. So the order is: the
// creator's stop, the new pid from its message, the child's first stop, and only then resuming the
// creator so that the call returns.
TEST_F(ptrace_env, creation_events_report_the_new_pid_and_the_new_child_starts_stopped)
{
    as_tracer([] {
        for (const fork_plan &p : fork_plans) {
            forker_plan = &p;
            new_child_pid = 0;
            task_struct *t = spawn(forker);
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(ptrace(PTRACE_SEIZE, t->pid, 0, p.option), 0) << p.what;
            EXPECT_EQ(wait_for(t->pid), stopped(SIGTRAP | (p.event << 8))) << p.what;
            void *msg = test_user::place(nullptr, 4);
            EXPECT_EQ(ptrace(PTRACE_GETEVENTMSG, t->pid, 0, ua(msg)), 0) << p.what;
            int child = int(read_back<u32>(msg));
            EXPECT_GT(child, 0) << p.what;
            // The new task is traced by the same tracer and stops at once (a seized tracee's trap).
            EXPECT_EQ(wait_for(child), stopped(SIGTRAP | (PTRACE_EVENT_STOP << 8))) << p.what;
            // Takes a reference of its own, which kill_and_reap drops at the end.
            task_struct *c = get_task(child);
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(c->parent, current) << p.what;
            // The child takes over the creator's whole ptrace word, with the seized flag and the
            // options.
            EXPECT_EQ(c->ptrace, t->ptrace) << p.what;
            EXPECT_EQ(ptrace(PTRACE_CONT, t->pid, 0, 0), 0);
            // Polls for at most 50 ticks, so a creator that never returns fails the next check
            // instead of hanging the test.
            for (int i = 0; i < 50 && !READ_ONCE(new_child_pid); i++)
                schedule_timeout_uninterruptible(1);
            EXPECT_EQ(READ_ONCE(new_child_pid), child) << p.what;
            kill_and_reap(c);
            kill_and_reap(t);
        }
    });
}

namespace {

// A vfork: the caller sleeps until the child leaves the shared address space.
const fork_plan vfork_plan = {"vfork", CLONE_WAIT_VFORK | CLONE_SHARE_VM, SIGCHLD, 0x4 | 0x20,
                              PTRACE_EVENT_VFORK};

} // namespace

// Two events belong to one call here: vfork when the child exists, and vfork-done once it has left
// the address space. The caller's kernel_clone returns only after the second.
TEST_F(ptrace_env, vfork_and_vfork_done_events_report_the_child_pid)
{
    as_tracer([] {
        forker_plan = &vfork_plan;
        new_child_pid = 0;
        task_struct *t = spawn(forker);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(ptrace(PTRACE_SEIZE, t->pid, 0, 0x4 | 0x20), 0);
        EXPECT_EQ(wait_for(t->pid), stopped(SIGTRAP | (PTRACE_EVENT_VFORK << 8)));
        void *msg = test_user::place(nullptr, 4);
        EXPECT_EQ(ptrace(PTRACE_GETEVENTMSG, t->pid, 0, ua(msg)), 0);
        int child = int(read_back<u32>(msg));
        EXPECT_GT(child, 0);
        EXPECT_EQ(wait_for(child), stopped(SIGTRAP | (PTRACE_EVENT_STOP << 8)));
        task_struct *c = get_task(child);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->parent, current);
        // Resumed, the caller still waits for its child: no vfork-done stop, no return yet.
        EXPECT_EQ(ptrace(PTRACE_CONT, t->pid, 0, 0), 0);
        // Gives the resumed caller a few ticks in which it could wrongly run on, before the checks
        // that it is still waiting.
        schedule_timeout_uninterruptible(5);
        EXPECT_EQ(READ_ONCE(new_child_pid), 0);
        EXPECT_FALSE(task_is_traced(t));
        // With WNOHANG, 0 means that the child exists but has nothing to report.
        EXPECT_EQ(kernel_wait4(t->pid, nullptr, WNOHANG, nullptr), 0);
        // The child's exit releases the caller, which reports vfork-done with the same pid.
        kill_and_reap(c);
        EXPECT_EQ(wait_for(t->pid), stopped(SIGTRAP | (PTRACE_EVENT_VFORK_DONE << 8)));
        // Clears the buffer, which still holds the same pid from the first event, so that the
        // check below proves the second request stored it.
        u32 marker = 0;
        test_user::write(msg, &marker, 4);
        EXPECT_EQ(ptrace(PTRACE_GETEVENTMSG, t->pid, 0, ua(msg)), 0);
        EXPECT_EQ(int(read_back<u32>(msg)), child);
        EXPECT_EQ(ptrace(PTRACE_CONT, t->pid, 0, 0), 0);
        for (int i = 0; i < 50 && !READ_ONCE(new_child_pid); i++)
            schedule_timeout_uninterruptible(1);
        EXPECT_EQ(READ_ONCE(new_child_pid), child);
        kill_and_reap(t);
    });
}

namespace {

// The call is used for its lasting effect: it sets pdeath_signal in the task, which the tracer can
// read directly to learn whether the call ran.
constexpr unsigned long NR_PRCTL = 171;

// Sets its parent-death signal to SIGUSR1 through the system call, forever.
int pdeath_loop(void *)
{
    for (;;) {
        current->thread.regs = task_pt_regs(current);
        pt_regs u{};
        u.gpr[0] = NR_PRCTL;
        u.gpr[1] = 0x7fff0000;
        u.gpr[3] = 1; // set the parent-death signal
        u.gpr[4] = SIGUSR1;
        u.nip = SC_NIP;
        u.msr = MSR_USER;
        hosted_syscall(&u);
        schedule_timeout_uninterruptible(1);
    }
}

} // namespace

// Clears pdeath_signal before a call and looks at it afterwards. The first round lets the call
// run, the second kills the tracee at the entry stop.
TEST_F(ptrace_env, a_fatal_signal_pending_at_system_call_entry_skips_the_call)
{
    as_tracer([] {
        task_struct *t = attached_tracee(pdeath_loop);
        int pid = t->pid;
        EXPECT_EQ(ptrace(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACESYSGOOD), 0);
        // Without a fatal signal the call runs between its entry and exit stops.
        EXPECT_EQ(ptrace(PTRACE_SYSCALL, pid, 0, 0), 0);
        EXPECT_EQ(wait_for(pid), stopped(SIGTRAP | 0x80));
        t->pdeath_signal = 0; // the calls made before the attach set it already
        // Goes on to the exit stop; by then the call itself has been carried out.
        EXPECT_EQ(ptrace(PTRACE_SYSCALL, pid, 0, 0), 0);
        EXPECT_EQ(wait_for(pid), stopped(SIGTRAP | 0x80));
        EXPECT_EQ(t->pdeath_signal, SIGUSR1);
        // The next call's entry: killed there, the call is skipped and nothing more stops.
        t->pdeath_signal = 0;
        EXPECT_EQ(ptrace(PTRACE_SYSCALL, pid, 0, 0), 0);
        EXPECT_EQ(wait_for(pid), stopped(SIGTRAP | 0x80));
        void *info = test_user::place(nullptr, 96);
        EXPECT_EQ(ptrace(PTRACE_GET_SYSCALL_INFO, pid, 96, ua(info)), 80);
        // Kind 1 confirms that the tracee is at an entry, so the kill arrives before the call has
        // run.
        EXPECT_EQ(read_back<u8>(info), 1);
        EXPECT_EQ(send_sig(SIGKILL, t, 1), 0);
        // The very next report is the death; an exit stop in between would show up here as 0x7f.
        EXPECT_EQ(wait_for(pid) & 0x7f, SIGKILL);
        // Still readable after the reaping because the test holds a reference.
        EXPECT_EQ(t->pdeath_signal, 0);
        put_task_struct(t);
    });
}

namespace {

// The handshake with foreign_tracer: 0 not ready, 1 seized, -1 seize failed, 2 set by the test to
// let it go on.
int tracer_step;
long tracer_wait_result;
// Seizes the victim, then on step 2 either waits for it (reaping it as its tracer) or ends,
// letting it go by its exit.
int foreign_tracer(void *how)
{
    long r = sys_ptrace(PTRACE_SEIZE, victim->pid, 0, 0);
    WRITE_ONCE(tracer_step, r ? -1 : 1);
    while (READ_ONCE(tracer_step) != 2)
        schedule_timeout_uninterruptible(1);
    // The argument is only a yes or no: non-null means reap the victim by waiting for it; null
    // leaves that out, so that the exit below releases it.
    if (how)
        WRITE_ONCE(tracer_wait_result, kernel_wait4(victim->pid, nullptr, 0, nullptr));
    do_exit(0);
}

} // namespace

// Runs both ways a tracer can let go of a dead tracee, by waiting for it and by exiting. In both,
// the real parent has to get the status after the tracer, and not before.
TEST_F(ptrace_env, a_zombie_held_by_a_foreign_tracer_reaches_its_parent_after_the_tracer_lets_go)
{
    as_tracer([] {
        for (bool by_wait : {true, false}) {
            victim = spawn(user_loop);
            ASSERT_NE(victim, nullptr);
            // Reset before the tracer is spawned, as it writes both variables.
            tracer_step = 0;
            tracer_wait_result = 0;
            task_struct *tracer =
                test_user_task(foreign_tracer, by_wait ? reinterpret_cast<void *>(1) : nullptr, "tracer");
            ASSERT_NE(tracer, nullptr);
            for (int i = 0; i < 100 && !READ_ONCE(tracer_step); i++)
                schedule_timeout_uninterruptible(1);
            ASSERT_EQ(READ_ONCE(tracer_step), 1) << by_wait;
            // Tracing moves parent to the tracer and leaves real_parent alone; the two differ here
            // because the tracer did not create the victim.
            EXPECT_EQ(victim->parent, tracer);
            EXPECT_EQ(victim->real_parent, current);
            EXPECT_EQ(send_sig(SIGKILL, victim, 1), 0);
            for (int i = 0; i < 100 && victim->exit_state != EXIT_ZOMBIE; i++)
                schedule_timeout_uninterruptible(1);
            EXPECT_EQ(victim->exit_state, EXIT_ZOMBIE) << by_wait;
            // Held by its tracer: the real parent's wait sees nothing yet.
            schedule_timeout_uninterruptible(5);
            // 0 instead of an error: the child still counts as one to wait for, though its death
            // is not reported yet.
            EXPECT_EQ(kernel_wait4(victim->pid, nullptr, WNOHANG, nullptr), 0) << by_wait;
            WRITE_ONCE(tracer_step, 2);
            // Reaping the tracer first ensures that its wait or its exit is over before the victim
            // is looked at.
            EXPECT_EQ(wait_for(tracer->pid), 0) << by_wait;
            if (by_wait)
                EXPECT_EQ(READ_ONCE(tracer_wait_result), victim->pid);
            // Let go: the real parent reaps it with its killing signal.
            EXPECT_EQ(wait_for(victim->pid) & 0x7f, SIGKILL) << by_wait;
            put_task_struct(tracer);
            put_task_struct(victim);
        }
    });
}

namespace {

// The clone flags for the next keep_trace_forker, and the go-ahead it waits for. The test sets the
// go-ahead only when tracing is in place, so the child is created by a task already traced.
u64 keep_trace_flags;
int keep_trace_go;
// Once told to, creates a child with the given flags (no event option is set) and loops.
int keep_trace_forker(void *)
{
    while (!READ_ONCE(keep_trace_go)) {
        schedule_timeout_uninterruptible(1);
        user_return(); // where an attach's SIGSTOP stops it
    }
    // The same creation for each case except for the flags, so the presence of CLONE_KEEP_TRACE
    // decides whether the child is traced.
    kargs a{};
    a.flags = keep_trace_flags;
    a.exit_signal = SIGCHLD;
    a.name = "new-child";
    a.thread_fn = user_loop;
    WRITE_ONCE(new_child_pid, kernel_clone(&a));
    return user_loop(nullptr);
}

// One case: how the creator is traced, the clone flags, and the first stop expected from the
// child.
struct keep_trace_case {
    const char *what;
    bool seize;
    u64 flags;
    int child_stop; // 0: the child is not traced
};
// The child's first stop follows the way the creator is traced: a SIGSTOP for an attached creator,
// a trap with the stop event for a seized one. The last case leaves the flag out as a control.
const keep_trace_case keep_trace_cases[] = {
    {"attached, keep-trace", false, CLONE_SHARE_VM | CLONE_KEEP_TRACE, stopped(SIGSTOP)},
    {"seized, keep-trace", true, CLONE_SHARE_VM | CLONE_KEEP_TRACE,
     stopped(SIGTRAP | (PTRACE_EVENT_STOP << 8))},
    {"attached, plain", false, CLONE_SHARE_VM, 0},
};

} // namespace

TEST_F(ptrace_env, the_keep_trace_clone_flag_alone_traces_the_new_child_stopped)
{
    as_tracer([] {
        for (const keep_trace_case &k : keep_trace_cases) {
            keep_trace_flags = k.flags;
            keep_trace_go = 0;
            new_child_pid = 0;
            task_struct *t = spawn(keep_trace_forker);
            ASSERT_NE(t, nullptr);
            // Seizing does not stop the creator. Attaching does, so that stop has to be waited for
            // and continued before the go-ahead can have any effect.
            if (k.seize) {
                EXPECT_EQ(ptrace(PTRACE_SEIZE, t->pid, 0, 0), 0) << k.what;
            } else {
                EXPECT_EQ(ptrace(PTRACE_ATTACH, t->pid), 0) << k.what;
                EXPECT_EQ(wait_for(t->pid), stopped(SIGSTOP)) << k.what;
                EXPECT_EQ(ptrace(PTRACE_CONT, t->pid, 0, 0), 0) << k.what;
            }
            WRITE_ONCE(keep_trace_go, 1);
            // No event was asked for: the caller runs on and returns the new pid.
            for (int i = 0; i < 100 && !READ_ONCE(new_child_pid); i++)
                schedule_timeout_uninterruptible(1);
            int child = READ_ONCE(new_child_pid);
            ASSERT_GT(child, 0) << k.what;
            EXPECT_FALSE(task_is_traced(t)) << k.what;
            task_struct *c = get_task(child);
            ASSERT_NE(c, nullptr);
            if (k.child_stop) {
                EXPECT_EQ(wait_for(child), k.child_stop) << k.what;
                EXPECT_EQ(c->parent, current) << k.what;
                // The tracing state is inherited as it stands, with or without the seized flag.
                EXPECT_EQ(c->ptrace, t->ptrace) << k.what;
                kill_and_reap(c);
                kill_and_reap(t);
            } else {
                EXPECT_EQ(c->parent, t) << k.what;
                EXPECT_EQ(c->ptrace, 0u) << k.what;
                EXPECT_FALSE(task_is_stopped_or_traced(c)) << k.what;
                // The child is not traced here, so it cannot be ended with kill_and_reap. Its
                // creator goes first, which makes the child an orphan of process 1.
                kill_and_reap(t);
                // The orphan comes to process 1, which reaps it.
                EXPECT_EQ(send_sig(SIGKILL, c, 1), 0);
                EXPECT_EQ(wait_for(child) & 0x7f, SIGKILL) << k.what;
                put_task_struct(c);
            }
        }
    });
}

// Detaching with signal 0 clears the ptrace word, gives the parent link back to the real parent
// and lets the task run. The last part shows that signals then act without a trace stop: the first
// report is the death.
TEST_F(ptrace_env, detach_hands_the_tracee_back_running)
{
    as_tracer([] {
        task_struct *t = attached_tracee();
        EXPECT_EQ(ptrace(PTRACE_DETACH, t->pid, 0, 0), 0);
        EXPECT_EQ(t->ptrace, 0u);
        EXPECT_EQ(t->parent, t->real_parent);
        EXPECT_EQ(ptrace(PTRACE_CONT, t->pid), -ESRCH);
        // Running again: a signal reaches it as before.
        EXPECT_EQ(send_sig(SIGKILL, t, 1), 0);
        EXPECT_EQ(wait_for(t->pid) & 0x7f, SIGKILL);
        put_task_struct(t);
    });
}

// Takes the tracee into a group stop while traced, then detaches. The stop belongs to the whole
// group and outlasts the tracing, so the task has to end up stopped but no longer traced.
TEST_F(ptrace_env, detach_resumes_a_pending_group_stop)
{
    as_tracer([] {
        task_struct *t = attached_tracee();
        EXPECT_EQ(ptrace(PTRACE_CONT, t->pid, 0, 0), 0);
        EXPECT_EQ(send_sig(SIGSTOP, t, 1), 0);
        EXPECT_EQ(wait_for(t->pid), stopped(SIGSTOP)); // the signal shown to the tracer
        EXPECT_EQ(ptrace(PTRACE_CONT, t->pid, 0, SIGSTOP), 0);
        EXPECT_EQ(wait_for(t->pid), stopped(SIGSTOP)); // the group stop, as a trace stop
        // Tells the two equal status words apart: the flag is set now because the group as a whole
        // has stopped.
        EXPECT_TRUE(t->signal->flags & SIGREC_STOP_STOPPED);
        EXPECT_EQ(ptrace(PTRACE_DETACH, t->pid, 0, 0), 0);
        // Back with its real parent, it stops in the group stop instead of running on.
        for (int i = 0; i < 50 && !task_is_stopped(t); i++)
            schedule_timeout_uninterruptible(1);
        EXPECT_TRUE(task_is_stopped(t));
        EXPECT_FALSE(task_is_traced(t));
        // SIGCONT ends the group stop; the polling loop below allows the task some ticks to wake.
        EXPECT_EQ(send_sig(SIGCONT, t, 1), 0);
        for (int i = 0; i < 50 && task_is_stopped(t); i++)
            schedule_timeout_uninterruptible(1);
        EXPECT_FALSE(task_is_stopped(t));
        EXPECT_EQ(send_sig(SIGKILL, t, 1), 0);
        EXPECT_EQ(wait_for(t->pid) & 0x7f, SIGKILL);
        put_task_struct(t);
    });
}

// Plain table lookups, so they run without a tracer. An offset is four times the word's index:
// gpr17 is at 17 * 4 = 68, nip at 32 * 4 = 128 and dsisr at 42 * 4 = 168. General registers are
// found as gprN and as rN.
TEST_F(ptrace_env, register_names_of_the_probes)
{
    EXPECT_EQ(regs_query_register_offset("gpr0"), 0);
    EXPECT_EQ(regs_query_register_offset("r31"), 124);
    EXPECT_EQ(regs_query_register_offset("gpr17"), 68);
    EXPECT_EQ(regs_query_register_offset("nip"), 128);
    EXPECT_EQ(regs_query_register_offset("dsisr"), 168);
    EXPECT_EQ(regs_query_register_offset("r32"), -EINVAL);
    EXPECT_EQ(regs_query_register_offset("pc"), -EINVAL);
    // The reverse lookup gives the gprN form, not rN.
    EXPECT_STREQ(regs_query_register_name(68), "gpr17");
    EXPECT_STREQ(regs_query_register_name(152), "ccr");
    // dsisr at 168 is the last entry with a name, so 172 finds none; neither does 2, which falls
    // inside the first register.
    EXPECT_EQ(regs_query_register_name(172), nullptr);
    EXPECT_EQ(regs_query_register_name(2), nullptr);
}
