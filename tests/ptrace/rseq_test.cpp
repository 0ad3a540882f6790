// Restartable sequences from user mode: registration and its refusals, unregistration, the ids
// the return to user space writes, the abort of a critical section the thread was preempted in
// (the scheduler's event raised before a return), a section that ends just before the
// instruction pointer, a section whose abort address lacks the signature, and the stricter
// checks of "rseq_debug=1".  Paths that end in SIGSEGV are run directly, and the signal they
// leave pending is checked and taken off before the test's own task returns.
#include "cred/cred_env.h"

#include <tests/shared/test_kthread.h>
#include <tests/shared/user_memory.h>

#include <vorel/exit.h>
#include <vorel/rseq.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>

#include <cstring>

using namespace vorel;
using namespace cred_test;

namespace {

constexpr unsigned long NR_RSEQ = 387, NR_GETPID = 20;
constexpr u32 SIG = 0x53053053;
constexpr unsigned long SC_NIP = 0x10000104; // the instruction after the test's sc

// A system call at SC_NIP - 4; the registers user mode gets back.
pt_regs ucall(unsigned long nr, unsigned long a = 0, unsigned long b = 0, unsigned long c = 0, unsigned long d = 0)
{
    pt_regs *saved = current->thread.regs;
    current->thread.regs = task_pt_regs(current);
    pt_regs u{};
    u.gpr[0] = nr;
    u.gpr[1] = 0x7fff0000;
    u.gpr[3] = a;
    u.gpr[4] = b;
    u.gpr[5] = c;
    u.gpr[6] = d;
    u.nip = SC_NIP;
    u.msr = MSR_USER;
    hosted_syscall(&u);
    current->thread.regs = saved;
    return u;
}

long result(const pt_regs &u) { return (u.ccr & 0x10000000) ? -long(u.gpr[3]) : long(u.gpr[3]); }

long rseq(unsigned long area, u32 len, int flags, u32 sig) { return result(ucall(NR_RSEQ, area, len, unsigned(flags), sig)); }

struct area_view {
    u32 cpu_id_start, cpu_id;
    u64 rseq_cs;
    u32 flags, node_id, mm_cid;
};

area_view read_area(unsigned long a)
{
    area_view v;
    std::string s = test_user::read(reinterpret_cast<void *>(a), 32);
    memcpy(&v.cpu_id_start, s.data(), 4);
    memcpy(&v.cpu_id, s.data() + 4, 4);
    memcpy(&v.rseq_cs, s.data() + 8, 8);
    memcpy(&v.flags, s.data() + 16, 4);
    memcpy(&v.node_id, s.data() + 20, 4);
    memcpy(&v.mm_cid, s.data() + 24, 4);
    return v;
}

void set_cs(unsigned long area, u64 cs) { test_user::write(reinterpret_cast<void *>(area + 8), &cs, 8); }

struct cs_desc {
    u32 version, flags;
    u64 start_ip, post_commit_offset, abort_ip;
};

// A descriptor in user memory; abort_ip points just after a word holding sig_word.
unsigned long make_cs(u64 start, u64 len, u32 sig_word, u32 version = 0, u64 high = 0)
{
    u32 words[2] = {sig_word, 0};
    u32 *abort_area = static_cast<u32 *>(test_user::place(words, sizeof words));
    cs_desc d = {version, 0, start | high, len, reinterpret_cast<unsigned long>(abort_area) + 4};
    return reinterpret_cast<unsigned long>(test_user::place(&d, sizeof d));
}

void unregister_if_needed()
{
    if (current->rseq)
        EXPECT_EQ(rseq(current->rseq, current->rseq_len, 1, current->rseq_sig), 0);
}

} // namespace

TEST_F(cred_env, registration_checks_flags_alignment_length_and_range)
{
    as_process1([] {
        unsigned long a = reinterpret_cast<unsigned long>(test_user::place(nullptr, 8192));
        struct reg_case {
            const char *what;
            unsigned long addr;
            u32 len;
            int flags;
            long result;
        } cases[] = {
            {"flags 4", a, 32, 4, -EINVAL},
            {"flags 3", a, 32, 3, -EINVAL},
            {"length 31", a, 31, 0, -EINVAL},
            {"32 aligned to 16", a + 16, 32, 0, -EINVAL},
            {"40 aligned to 32 only", a + 32, 40, 0, -EINVAL},
            {"beyond user space", 0xafbfffc0, 128, 0, -EFAULT},
            {"longer than user space", a, 0xafc00040, 0, -EFAULT},
            {"kernel address", 0xc0000000, 32, 0, -EFAULT},
        };
        for (const reg_case &c : cases) {
            EXPECT_EQ(rseq(c.addr, c.len, c.flags, SIG), c.result) << c.what;
            EXPECT_EQ(current->rseq, 0u) << c.what;
        }
        // An unmapped area: the failed write also sends SIGSEGV (the call made directly, and
        // the signal taken off, so that no return of the test's task delivers it).
        EXPECT_EQ(sys_rseq(reinterpret_cast<unsigned long>(test_user::unmapped()), 32, 0, SIG), -EFAULT);
        EXPECT_TRUE(sigismember(&current->pending.signal, SIGSEGV));
        EXPECT_EQ(current->rseq, 0u);
        flush_signals(current);
    });
}

TEST_F(cred_env, registered_area_gets_ids_and_refuses_a_second_registration)
{
    as_process1([] {
        unsigned long a = reinterpret_cast<unsigned long>(test_user::place(nullptr, 8192)) + 32;
        // Garbage the registration overwrites.
        std::string junk(32, '\x5a');
        test_user::write(reinterpret_cast<void *>(a), junk.data(), 32);
        ASSERT_EQ(rseq(a, 32, 0, SIG), 0);
        // The forced update ran on that call's return.
        area_view v = read_area(a);
        EXPECT_EQ(v.cpu_id_start, 0u);
        EXPECT_EQ(v.cpu_id, 0u);
        EXPECT_EQ(v.rseq_cs, 0u);
        EXPECT_EQ(v.flags, 0u);
        EXPECT_EQ(v.node_id, 0u);
        EXPECT_EQ(v.mm_cid, 0u);
        EXPECT_EQ(current->rseq_cpu_id, 0);

        EXPECT_EQ(rseq(a, 32, 0, SIG), -EBUSY);
        EXPECT_EQ(rseq(a, 32, 0, SIG + 1), -EPERM);
        EXPECT_EQ(rseq(a + 64, 32, 0, SIG), -EINVAL);
        EXPECT_EQ(rseq(a, 64, 0, SIG), -EINVAL);
        // Unregistration's refusals leave it in place.
        EXPECT_EQ(rseq(a, 32, 1, SIG + 1), -EPERM);
        EXPECT_EQ(rseq(a, 32, 3, SIG), -EINVAL);
        EXPECT_EQ(rseq(a + 64, 32, 1, SIG), -EINVAL);
        EXPECT_EQ(rseq(a, 64, 1, SIG), -EINVAL);
        EXPECT_EQ(current->rseq, a);

        EXPECT_EQ(rseq(a, 32, 1, SIG), 0);
        v = read_area(a);
        EXPECT_EQ(v.cpu_id_start, 0u);
        EXPECT_EQ(v.cpu_id, 0xffffffffu);
        EXPECT_EQ(current->rseq, 0u);
        EXPECT_EQ(current->rseq_cpu_id, -1);
        EXPECT_EQ(rseq(a, 32, 1, SIG), -EINVAL);
        // A longer area aligned to 64.
        EXPECT_EQ(rseq(a + 32, 40, 2, SIG), 0);
        unregister_if_needed();
    });
}

TEST_F(cred_env, preempted_section_resumes_at_abort_and_one_just_after_resumes_in_place)
{
    as_process1([] {
        unsigned long a = reinterpret_cast<unsigned long>(test_user::place(nullptr, 4096));
        ASSERT_EQ(rseq(a, 32, 0, SIG), 0);
        struct sec_case {
            const char *what;
            u64 start, len;
            bool aborted;
        } cases[] = {
            {"inside", SC_NIP - 4, 16, true},
            {"at the start", SC_NIP, 16, true},
            {"just after", SC_NIP - 8, 8, false},
            {"before", SC_NIP + 4, 16, false},
        };
        for (const sec_case &c : cases) {
            unsigned long cs = make_cs(c.start, c.len, SIG);
            set_cs(a, cs);
            // The scheduler's event, as when the tick preempts the thread.
            rseq_sched_switch_event(current);
            pt_regs u = ucall(NR_GETPID);
            const cs_desc *d = nullptr;
            cs_desc desc;
            std::string s = test_user::read(reinterpret_cast<void *>(cs), sizeof desc);
            memcpy(&desc, s.data(), sizeof desc);
            d = &desc;
            EXPECT_EQ(u.nip, c.aborted ? unsigned(d->abort_ip) : SC_NIP) << c.what;
            EXPECT_EQ(read_area(a).rseq_cs, 0u) << c.what;
        }
        // Without the event nothing is rewritten: the section stays announced.
        unsigned long cs = make_cs(SC_NIP - 4, 16, SIG);
        set_cs(a, cs);
        current->rseq_event[0] = 0;
        pt_regs u = ucall(NR_GETPID);
        EXPECT_EQ(u.nip, SC_NIP);
        EXPECT_EQ(read_area(a).rseq_cs, cs);
        set_cs(a, 0);
        unregister_if_needed();
    });
}

// The return to user space of a thread whose registers are regs (nip at SC_NIP) after the
// scheduler's event, run directly: whether it left SIGSEGV pending (taken off again, so that
// no return of the test's own task delivers it) and where the thread resumes.
bool slowpath_faults(unsigned long area, u64 cs, unsigned long *nip = nullptr)
{
    set_cs(area, cs);
    pt_regs regs{};
    regs.nip = SC_NIP;
    rseq_sched_switch_event(current);
    __rseq_handle_slowpath(&regs);
    bool segv = sigismember(&current->pending.signal, SIGSEGV);
    flush_signals(current);
    if (nip)
        *nip = regs.nip;
    set_cs(area, 0);
    return segv;
}

bool syscall_return_faults(unsigned long area, u64 cs)
{
    set_cs(area, cs);
    pt_regs regs{};
    regs.nip = SC_NIP;
    __rseq_debug_syscall_return(&regs);
    bool segv = sigismember(&current->pending.signal, SIGSEGV);
    flush_signals(current);
    set_cs(area, 0);
    return segv;
}

TEST_F(cred_env, section_without_signature_or_with_a_bad_descriptor_ends_in_sigsegv)
{
    as_process1([] {
        unsigned long a = reinterpret_cast<unsigned long>(test_user::place(nullptr, 4096));
        ASSERT_EQ(rseq(a, 32, 0, SIG), 0);
        unsigned long nip;
        EXPECT_TRUE(slowpath_faults(a, make_cs(SC_NIP - 4, 16, SIG + 1), &nip));
        EXPECT_EQ(nip, SC_NIP);
        EXPECT_EQ(current->rseq_flags[2], 0); // the error byte is cleared with the signal
        EXPECT_FALSE(slowpath_faults(a, make_cs(SC_NIP - 4, 16, SIG), &nip));
        EXPECT_NE(nip, SC_NIP);
        // A descriptor beyond user space, or unmapped.
        EXPECT_TRUE(slowpath_faults(a, 0xafc00000));
        EXPECT_TRUE(slowpath_faults(a, reinterpret_cast<unsigned long>(test_user::unmapped())));
        // Only the low word names the descriptor.
        EXPECT_FALSE(slowpath_faults(a, (7ull << 32) | make_cs(SC_NIP - 4, 16, SIG), &nip));
        EXPECT_NE(nip, SC_NIP);
        // Outside the section a high word in the descriptor does not matter.
        EXPECT_FALSE(slowpath_faults(a, make_cs(SC_NIP + 64, 16, SIG, 0, 1ull << 32)));
        unregister_if_needed();
    });
}

TEST_F(cred_env, debug_mode_refuses_high_words_and_malformed_sections)
{
    as_process1([] {
        unsigned long a = reinterpret_cast<unsigned long>(test_user::place(nullptr, 4096));
        ASSERT_EQ(rseq(a, 32, 0, SIG), 0);
        bool saved = static_key_enabled(&rseq_debug_enabled);
        static_branch_enable(&rseq_debug_enabled);
        // A section whose descriptor has a non-zero high word.
        EXPECT_TRUE(slowpath_faults(a, make_cs(SC_NIP + 64, 16, SIG, 0, 1ull << 32)));
        // A version other than 0.
        EXPECT_TRUE(slowpath_faults(a, make_cs(SC_NIP + 64, 16, SIG, 1)));
        // The area's ids changed behind the kernel's back.
        u32 bad = 5;
        test_user::write(reinterpret_cast<void *>(a + 4), &bad, 4);
        EXPECT_TRUE(slowpath_faults(a, 0));
        rseq_sched_switch_event(current);
        __rseq_handle_slowpath(nullptr); // null registers: nothing
        EXPECT_EQ(current->rseq_event[0], 1);
        current->rseq_event[0] = current->rseq_event[1] = 0;
        u32 zero = 0;
        test_user::write(reinterpret_cast<void *>(a + 4), &zero, 4);
        EXPECT_FALSE(slowpath_faults(a, 0));
        // At system-call return: none, a good section, a high word in rseq_cs, a bad signature.
        EXPECT_FALSE(syscall_return_faults(a, 0));
        EXPECT_FALSE(syscall_return_faults(a, make_cs(SC_NIP - 4, 16, SIG)));
        EXPECT_TRUE(syscall_return_faults(a, (1ull << 32) | make_cs(SC_NIP - 4, 16, SIG)));
        EXPECT_TRUE(syscall_return_faults(a, make_cs(SC_NIP - 4, 16, SIG + 1)));
        if (!saved)
            static_branch_disable(&rseq_debug_enabled);
        unregister_if_needed();
    });
}

TEST_F(cred_env, signal_delivery_aborts_the_section_before_the_frame)
{
    as_process1([] {
        unsigned long a = reinterpret_cast<unsigned long>(test_user::place(nullptr, 4096));
        ASSERT_EQ(rseq(a, 32, 0, SIG), 0);
        unsigned long cs = make_cs(SC_NIP - 4, 16, SIG);
        set_cs(a, cs);
        pt_regs regs{};
        regs.nip = SC_NIP;
        __rseq_signal_deliver(SIGUSR1, &regs);
        cs_desc d;
        std::string s = test_user::read(reinterpret_cast<void *>(cs), sizeof d);
        memcpy(&d, s.data(), sizeof d);
        EXPECT_EQ(regs.nip, unsigned(d.abort_ip));
        EXPECT_EQ(read_area(a).rseq_cs, 0u);
        // And it raised the update for the return after the handler's frame.
        EXPECT_EQ(current->rseq_event[0], 1);
        ucall(NR_GETPID);
        unregister_if_needed();
    });
}
