// prctl from user mode on the booted kernel: the capability options (keep-capabilities, the
// bounding set, securebits with their locks, the ambient set) as a table, then the process and
// thread attributes, the options that are refused outright, the sub-reaper marking of the
// descendants, and the memory-layout changes with their ordering and data-limit checks.
#include "cred/cred_env.h"
#include "files/files_env.h"

#include <tests/shared/user_mm.h>

#include <tests/shared/test_kthread.h>
#include <tests/shared/user_memory.h>

#include <vorel/binfmts.h>
#include <vorel/mm_types.h>
#include <vorel/sched_signal.h>
#include <vorel/task.h>

#include <cstring>

using namespace vorel;
using namespace cred_test;

namespace {

constexpr unsigned long NR_PRCTL = 171;

// Runs one prctl as a user program would: it fills a register frame by hand with the call number
// in gpr[0] and the arguments in gpr[3] to gpr[7], passes it to hosted_syscall and decodes the
// outcome from the same frame. Arguments left out are zero, which matters because many options
// refuse a nonzero argument they do not use.
long prctl(unsigned long opt, unsigned long a2 = 0, unsigned long a3 = 0, unsigned long a4 = 0, unsigned long a5 = 0)
{
    pt_regs *saved = current->thread.regs;
    // The task's register pointer is redirected only for the duration of the call; the caller's
    // value is put back afterwards.
    current->thread.regs = task_pt_regs(current);
    pt_regs u{};
    u.gpr[0] = NR_PRCTL;
    u.gpr[1] = 0x7fff0000;
    u.gpr[3] = opt;
    u.gpr[4] = a2;
    u.gpr[5] = a3;
    u.gpr[6] = a4;
    u.gpr[7] = a5;
    u.nip = 0x10000104;
    u.msr = MSR_USER;
    hosted_syscall(&u);
    current->thread.regs = saved;
    // Failure is flagged by a condition register bit, with the positive error number in gpr[3].
    // With the bit set and 22 in gpr[3] this returns -22, which is -EINVAL, so tests can compare
    // against negative constants.
    return (u.ccr & 0x10000000) ? -long(u.gpr[3]) : long(u.gpr[3]);
}

// Fetches a 32-bit result that an option stored through a user pointer instead of returning it.
u32 read_u32(void *ua)
{
    u32 v;
    std::string s = test_user::read(ua, 4);
    std::memcpy(&v, s.data(), 4);
    return v;
}

// Writes the word straight into the credentials, past the lock and privilege checks of option 28,
// so that a test can start from any combination, locked bits included.
void set_securebits(u32 v)
{
    commit_changed([v](cred *n) { n->securebits = v; });
}

// Clears four capability sets but leaves the bounding set and securebits alone, so a securebits
// value planted earlier is still there when the unprivileged call runs.
void drop_caps()
{
    commit_changed([](cred *n) {
        n->cap_effective = n->cap_permitted = n->cap_inheritable = n->cap_ambient = 0;
    });
}

} // namespace

// ---- the capability options ----

struct cap_case {
    const char *what;
    // When false, drop_caps() runs before the call.
    bool privileged;
    u32 securebits;
    unsigned long opt, a2, a3, a4, a5;
    long result;
    u32 securebits_after; // ~0: unchanged
};

// All bits set works as a marker because no row expects that value as a real securebits word.
constexpr u32 SAME = ~0u;

// In the securebits word a setting and its lock are neighbours: 0x1 is locked by 0x2, and 0x10 by
// 0x20. Starting from 0x3, asking for 0x2 would clear the locked 0x1 and gives -EPERM; starting
// from 0x2, asking for 0 would drop the lock itself and fails too. Without privilege, going from 0
// to 0x100 is accepted, while 0 to 0x10 and 0x100 to 0x100 are refused. Capability 40 is the last
// valid number.
const cap_case cap_cases[] = {
    {"7 reads keep-caps clear", true, 0, 7, 0, 0, 0, 0, 0, SAME},
    {"7 reads keep-caps set", true, 0x10, 7, 0, 0, 0, 0, 1, SAME},
    {"8 sets keep-caps", false, 0, 8, 1, 0, 0, 0, 0, 0x10},
    {"8 clears keep-caps", false, 0x10, 8, 0, 0, 0, 0, 0, 0},
    {"8 above 1", true, 0, 8, 2, 0, 0, 0, -EINVAL, SAME},
    {"8 with its lock", true, 0x20, 8, 1, 0, 0, 0, -EPERM, SAME},
    {"23 of 40", true, 0, 23, 40, 0, 0, 0, 1, SAME},
    {"23 of 41", true, 0, 23, 41, 0, 0, 0, -EINVAL, SAME},
    {"24 without capability 8", false, 0, 24, 5, 0, 0, 0, -EPERM, SAME},
    {"24 of 41", true, 0, 24, 41, 0, 0, 0, -EINVAL, SAME},
    {"27 reads the word", true, 0x155, 27, 0, 0, 0, 0, 0x155, SAME},
    {"28 changes a locked bit", true, 0x3, 28, 0x2, 0, 0, 0, -EPERM, SAME},
    {"28 removes a lock", true, 0x2, 28, 0x0, 0, 0, 0, -EPERM, SAME},
    {"28 bits above 0xfff", true, 0, 28, 0x1000, 0, 0, 0, -EPERM, SAME},
    {"28 privileged", true, 0, 28, 0x15, 0, 0, 0, 0, 0x15},
    {"28 same value unprivileged", false, 0x100, 28, 0x100, 0, 0, 0, -EPERM, SAME},
    {"28 only 0x100 unprivileged", false, 0, 28, 0x100, 0, 0, 0, 0, 0x100},
    {"28 other bit unprivileged", false, 0, 28, 0x10, 0, 0, 0, -EPERM, SAME},
    {"47 clear all with arg3", true, 0, 47, 4, 1, 0, 0, -EINVAL, SAME},
    {"47 invalid capability", true, 0, 47, 1, 41, 0, 0, -EINVAL, SAME},
    {"47 arg4 set", true, 0, 47, 1, 3, 1, 0, -EINVAL, SAME},
    {"47 unknown sub-command", true, 0, 47, 9, 3, 0, 0, -EINVAL, SAME},
    {"47 raise without inheritable", true, 0, 47, 2, 3, 0, 0, -EPERM, SAME},
    {"47 is-set of a clear bit", true, 0, 47, 1, 3, 0, 0, 0, SAME},
};

TEST_F(cred_env, capability_options_follow_their_table)
{
    as_process1([] {
        for (const cap_case &c : cap_cases) {
            // Rows change securebits and drop capabilities, so each one starts from fresh
            // credentials. Otherwise the first unprivileged row would make later privileged ones
            // fail with -EPERM.
            restore_init_creds();
            set_securebits(c.securebits);
            if (!c.privileged)
                drop_caps();
            EXPECT_EQ(prctl(c.opt, c.a2, c.a3, c.a4, c.a5), c.result) << c.what;
            // A row marked SAME must leave its starting word intact, even when the call fails: the
            // row starting at 0x20 and refused with -EPERM still has to read 0x20.
            u32 want = c.securebits_after == SAME ? c.securebits : c.securebits_after;
            EXPECT_EQ(current_cred()->securebits, want) << c.what;
            // The direct entry agrees, and answers -ENOSYS for what it does not own.
        }
        restore_init_creds();
        // Options 1 and 38 do work through the full system call, as a later test shows, so -ENOSYS
        // here means that the capability code leaves them to the general handler.
        EXPECT_EQ(cap_task_prctl(1, 0, 0, 0, 0), -ENOSYS);
        EXPECT_EQ(cap_task_prctl(38, 1, 0, 0, 0), -ENOSYS);
    });
}

TEST_F(cred_env, bounding_drop_and_ambient_set_change_only_their_bit)
{
    as_process1([] {
        kernel_cap_t bset = current_cred()->cap_bset;
        EXPECT_EQ(prctl(24, 12), 0);
        // The whole set is compared, so a drop that also touched a neighbouring capability would
        // be caught.
        EXPECT_EQ(current_cred()->cap_bset, bset & ~(kernel_cap_t(1) << 12));
        EXPECT_EQ(prctl(23, 12), 0);
        // Raise needs the bit in permitted and inheritable, and no no-raise securebit.
        commit_changed([](cred *n) { n->cap_inheritable |= kernel_cap_t(1) << 3; });
        // Under option 47 the second argument picks the action: 2 raises a capability, 1 asks
        // whether it is set, 3 lowers it and 4 clears the whole ambient set.
        EXPECT_EQ(prctl(47, 2, 3), 0);
        EXPECT_EQ(current_cred()->cap_ambient, kernel_cap_t(1) << 3);
        EXPECT_EQ(prctl(47, 1, 3), 1);
        EXPECT_EQ(prctl(47, 3, 3), 0);
        EXPECT_EQ(current_cred()->cap_ambient, 0u);
        // Raised again so that the clear-all that follows has a bit to remove.
        EXPECT_EQ(prctl(47, 2, 3), 0);
        EXPECT_EQ(prctl(47, 4), 0);
        EXPECT_EQ(current_cred()->cap_ambient, 0u);
        // Capability 3 is still permitted and inheritable, as the successful raise above proved,
        // so the refusal can only come from this securebit.
        set_securebits(0x40);
        EXPECT_EQ(prctl(47, 2, 3), -EPERM);
    });
}

// ---- the process and thread attributes ----

TEST_F(cred_env, refused_and_unsupported_options)
{
    as_process1([] {
        // Every argument is zero, so none of these refusals can be blamed on a stray nonzero
        // argument.
        for (unsigned long opt : {0ul, 9ul, 10ul, 17ul, 18ul, 21ul, 22ul, 25ul, 26ul, 31ul, 32ul, 40ul, 43ul, 46ul, 48ul,
                                  51ul, 52ul, 53ul, 54ul, 56ul, 59ul, 64ul, 67ul, 73ul, 74ul, 75ul, 76ul, 80ul, 81ul,
                                  82ul, 0x41555855ul, 0xfffffffful})
            EXPECT_EQ(prctl(opt, 0, 0, 0, 0), -EINVAL) << opt;
        // Argument checks come before the unsupported answer: a nonzero fourth or fifth argument
        // turns -ENOTSUPP into -EINVAL.
        EXPECT_EQ(prctl(79, 0, 0, 0, 0), -ENOTSUPP);
        EXPECT_EQ(prctl(79, 0, 0, 1, 0), -EINVAL);
        EXPECT_EQ(prctl(79, 0, 0, 0, 1), -EINVAL);
        // Option 13 reports 0, and option 14 accepts that same value but refuses 1.
        EXPECT_EQ(prctl(13), 0);
        EXPECT_EQ(prctl(14, 0), 0);
        EXPECT_EQ(prctl(14, 1), -EINVAL);
    });
}

TEST_F(cred_env, parent_death_signal_name_and_no_new_privileges)
{
    as_process1([] {
        // The test changes attributes of the running task itself, so each one is saved first and
        // written back afterwards.
        int saved_pdeath = current->pdeath_signal;
        // Signal 64 is the highest accepted, so 65 is the first number out of range.
        EXPECT_EQ(prctl(1, 65), -EINVAL);
        EXPECT_EQ(prctl(1, 64), 0);
        void *u = test_user::place(nullptr, 4);
        EXPECT_EQ(prctl(2, uaddr(u)), 0);
        EXPECT_EQ(read_u32(u), 64u);
        EXPECT_EQ(prctl(2, uaddr(test_user::unmapped())), -EFAULT);
        current->pdeath_signal = saved_pdeath;

        char saved_comm[TASK_COMM_LEN];
        std::memcpy(saved_comm, current->comm, TASK_COMM_LEN);
        // The 20 letters exceed the name field. The call still succeeds and keeps the first 15, a
        // to o, followed by a null.
        void *name = test_user::place(std::string("abcdefghijklmnopqrst") + '\0');
        EXPECT_EQ(prctl(15, uaddr(name)), 0);
        EXPECT_STREQ(current->comm, "abcdefghijklmno");
        void *out = test_user::place(nullptr, 16);
        EXPECT_EQ(prctl(16, uaddr(out)), 0);
        EXPECT_EQ(test_user::read(out, 16), std::string("abcdefghijklmno") + '\0');
        EXPECT_EQ(prctl(15, uaddr(test_user::unmapped())), -EFAULT);
        std::memcpy(current->comm, saved_comm, TASK_COMM_LEN);

        // The test uses no prctl call to take the no-new-privileges mark back, so the flags word
        // is saved here and restored directly. Without that the task would keep the mark after the
        // test.
        unsigned long saved_flags = current->atomic_flags;
        EXPECT_EQ(prctl(38, 1, 1, 0, 0), -EINVAL);
        EXPECT_EQ(prctl(38, 2, 0, 0, 0), -EINVAL);
        EXPECT_EQ(prctl(39, 0, 0, 0, 0), 0);
        EXPECT_EQ(prctl(38, 1, 0, 0, 0), 0);
        EXPECT_EQ(prctl(39, 0, 0, 0, 0), 1);
        EXPECT_EQ(prctl(39, 1, 0, 0, 0), -EINVAL);
        current->atomic_flags = saved_flags;
    });
}

TEST_F(cred_env, timer_slack_machine_check_and_io_flusher)
{
    as_process1([] {
        u64 saved = current->timer_slack_ns;
        EXPECT_EQ(prctl(29, 5000), 0);
        EXPECT_EQ(prctl(30), 5000);
        // Zero does not mean no slack: it brings back the task's default, which the next read
        // confirms.
        EXPECT_EQ(prctl(29, 0), 0);
        EXPECT_EQ(u64(prctl(30)), current->default_timer_slack_ns);
        // The slack is a 64-bit field but the result is a 32-bit long. 0x100000000 does not fit,
        // so the reader returns all ones, seen here as -1, instead of a truncated 0.
        current->timer_slack_ns = 0x100000000ull;
        EXPECT_EQ(prctl(30), -1);
        // A real-time thread keeps its slack.
        u32 policy = current->policy;
        // The policy field is set directly to imitate a real-time thread. Slack is planted as 0 so
        // that a wrongly stored 5000 would show; the call reports success although it changes
        // nothing.
        current->policy = SCHED_FIFO;
        current->timer_slack_ns = 0;
        EXPECT_EQ(prctl(29, 5000), 0);
        EXPECT_EQ(current->timer_slack_ns, 0u);
        current->policy = policy;
        current->timer_slack_ns = saved;

        // One saved copy of the flags word covers both the machine-check policy and the I/O
        // flusher bits, which live in the same field.
        u32 flags = current->flags;
        // Option 34 reads back what option 33 last set: 2 for the default, 1 and 0 for the two
        // explicit policies.
        EXPECT_EQ(prctl(34), 2);
        EXPECT_EQ(prctl(33, 1, 1), 0);
        EXPECT_EQ(prctl(34), 1);
        EXPECT_EQ(prctl(33, 1, 0), 0);
        EXPECT_EQ(prctl(34), 0);
        EXPECT_EQ(prctl(33, 1, 2), 0);
        EXPECT_EQ(prctl(34), 2);
        // Another arg3: the policy flag stays set and the call fails.
        EXPECT_EQ(prctl(33, 1, 7), -EINVAL);
        EXPECT_NE(current->flags & PF_MCE_PROCESS, 0u);
        // With a second argument of 0, which clears the policy, the remaining arguments must be
        // zero.
        EXPECT_EQ(prctl(33, 0, 1), -EINVAL);
        EXPECT_EQ(prctl(33, 0, 0, 1), -EINVAL);
        EXPECT_EQ(prctl(33, 0), 0);
        EXPECT_EQ(prctl(34, 1), -EINVAL);

        EXPECT_EQ(prctl(58), 0);
        EXPECT_EQ(prctl(57, 1), 0);
        EXPECT_EQ(prctl(58), 1);
        // Marking the task as an I/O flusher sets two flag bits together, 0x80000 and 0x100000.
        EXPECT_EQ(current->flags & 0x180000u, 0x180000u);
        EXPECT_EQ(prctl(57, 2), -EINVAL);
        EXPECT_EQ(prctl(57, 0), 0);
        EXPECT_EQ(prctl(58), 0);
        // Without capabilities even reading the flusher state is refused, not just changing it.
        drop_caps();
        EXPECT_EQ(prctl(57, 1), -EPERM);
        EXPECT_EQ(prctl(58), -EPERM);
        current->flags = flags;
    });
}

TEST_F(cred_env, address_space_bits_dumpability_huge_pages_and_write_execute)
{
    as_process1([] {
        // The options below act on current->mm, so the test first switches to an address space of
        // its own.
        user_mm um;
        um.use();
        mm_struct *mm = current->mm;
        ASSERT_NE(mm, nullptr);
        unsigned long flags = mm->flags;
        // Only 0 and 1 are accepted from the caller as dumpability; 2 is refused.
        EXPECT_EQ(prctl(4, 2), -EINVAL);
        EXPECT_EQ(prctl(4, 0), 0);
        EXPECT_EQ(prctl(3), 0);
        EXPECT_EQ(prctl(4, 1), 0);
        EXPECT_EQ(prctl(3), 1);

        // The third argument carries flags and must be 0 when the second is 0. With the second at
        // 1, flag value 1 is refused and 2 is accepted.
        EXPECT_EQ(prctl(41, 0, 1), -EINVAL);
        EXPECT_EQ(prctl(41, 1, 1), -EINVAL);
        EXPECT_EQ(prctl(41, 1, 0, 1), -EINVAL);
        EXPECT_EQ(prctl(41, 1, 0), 0);
        EXPECT_EQ(prctl(42), 1);
        EXPECT_EQ(mm->flags & (1ul << 24), 1ul << 24);
        EXPECT_EQ(prctl(41, 1, 2), 0);
        EXPECT_EQ(prctl(42), 3);
        // The mask covers bits 23 and 24, so this shows that the second call moved the setting
        // from bit 24 to bit 23 and did not leave both set. The reader reports 1 for the first
        // form and 3 for the second.
        EXPECT_EQ(mm->flags & (3ul << 23), 1ul << 23);
        EXPECT_EQ(prctl(41, 0), 0);
        EXPECT_EQ(prctl(42), 0);
        EXPECT_EQ(prctl(42, 1), -EINVAL);

        // Value 2 is valid only together with 1, which makes 3 acceptable, and 4 is an unknown
        // bit.
        EXPECT_EQ(prctl(65, 2), -EINVAL);
        EXPECT_EQ(prctl(65, 4), -EINVAL);
        EXPECT_EQ(prctl(65, 1, 1), -EINVAL);
        EXPECT_EQ(prctl(66), 0);
        EXPECT_EQ(prctl(65, 1), 0);
        EXPECT_EQ(prctl(66), 1);
        // Once set, the value can only be repeated: asking for 3 adds a bit and asking for 0
        // removes one, and both give -EPERM.
        EXPECT_EQ(prctl(65, 1), 0);
        EXPECT_EQ(prctl(65, 3), -EPERM);
        EXPECT_EQ(prctl(65, 0), -EPERM);
        EXPECT_EQ(mm->flags & 0x30000000ul, 0x10000000ul);
        // The system call refuses to go from 1 to 3, so the flags are reset by hand before 3 is
        // tried from a clean start.
        mm->flags = flags;
        EXPECT_EQ(prctl(65, 3), 0);
        EXPECT_EQ(prctl(66), 3);
        mm->flags = flags;
    });
}

TEST_F(cred_env, auxiliary_vector_copies_at_most_320_bytes)
{
    as_process1([] {
        user_mm um;
        um.use();
        mm_struct *mm = current->mm;
        ASSERT_NE(mm, nullptr);
        unsigned long saved[AT_VECTOR_SIZE];
        std::memcpy(saved, mm->saved_auxv, sizeof saved);
        // Every entry gets a different value, so a copy that is shifted or out of order cannot
        // compare equal.
        for (unsigned i = 0; i < AT_VECTOR_SIZE; i++)
            mm->saved_auxv[i] = 0x1000 + i;
        void *buf = test_user::place(nullptr, 400);
        // The request exceeds the vector, so the result is the vector's own size: 80 entries of 4
        // bytes, 320 in all. The last 80 bytes of the buffer must stay zero.
        EXPECT_EQ(prctl(0x41555856, uaddr(buf), 400, 0, 0), 320);
        std::string got = test_user::read(buf, 400);
        EXPECT_EQ(std::memcmp(got.data(), mm->saved_auxv, 320), 0);
        EXPECT_EQ(got.substr(320), std::string(80, '\0'));
        EXPECT_EQ(prctl(0x41555856, uaddr(buf), 8, 1, 0), -EINVAL);
        EXPECT_EQ(prctl(0x41555856, uaddr(test_user::unmapped()), 8, 0, 0), -EFAULT);

        // Setting it (option 35, sub-option 12): the last pair is always null.
        unsigned long v[AT_VECTOR_SIZE];
        for (unsigned i = 0; i < AT_VECTOR_SIZE; i++)
            v[i] = 0x2000 + i;
        void *src = test_user::place(v, sizeof v);
        // 324 bytes is one entry more than the vector holds and is refused, not cut short.
        EXPECT_EQ(prctl(35, 12, uaddr(src), 324), -EINVAL);
        EXPECT_EQ(prctl(35, 12, uaddr(src), 320), 0);
        EXPECT_EQ(mm->saved_auxv[0], 0x2000u);
        // Entry 77 is the last taken from the source. Entries 78 and 79 held 0x204e and 0x204f
        // there, yet are stored as 0.
        EXPECT_EQ(mm->saved_auxv[77], 0x2000u + 77);
        EXPECT_EQ(mm->saved_auxv[78], 0u);
        EXPECT_EQ(mm->saved_auxv[79], 0u);
        // 16 bytes is an acceptable length, so this failure comes from the copy itself.
        EXPECT_EQ(prctl(35, 12, uaddr(test_user::unmapped()), 16), -EFAULT);
        std::memcpy(mm->saved_auxv, saved, sizeof saved);
    });
}

TEST_F(cred_env, memory_layout_changes_check_order_ranges_and_the_data_limit)
{
    as_process1([] {
        user_mm um;
        um.use();
        mm_struct *mm = current->mm;
        ASSERT_NE(mm, nullptr);
        // All layout fields are saved because the checks overwrite them with addresses inside a
        // small test area.
        struct {
            unsigned long sc, ec, sd, ed, ss, sb, b, as, ae, es, ee;
        } saved = {mm->start_code, mm->end_code, mm->start_data, mm->end_data, mm->start_stack, mm->start_brk,
                   mm->brk,        mm->arg_start, mm->arg_end,   mm->env_start, mm->env_end};
        // One area of the address space; the one after it is left unmapped.
        unsigned long a = 0x20000000;
        ASSERT_NE(um.add(a, a + 0x2000, VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE), nullptr);
        // A consistent layout in ascending order, so each refusal below comes from the one value
        // being changed. The data segment spans 0x100 bytes and the heap starts empty at a +
        // 0x400.
        mm->start_code = a;
        mm->end_code = a + 0x100;
        mm->start_data = a + 0x200;
        mm->end_data = a + 0x300;
        mm->start_brk = mm->brk = a + 0x400;
        mm->start_stack = mm->arg_start = mm->arg_end = mm->env_start = mm->env_end = a + 0x800;

        EXPECT_EQ(prctl(35, 7, a + 0x500, 0, 1), -EINVAL);     // arg5
        EXPECT_EQ(prctl(35, 7, a + 0x500, 1, 0), -EINVAL);     // arg4 with sub-option 7
        EXPECT_EQ(prctl(35, 16, a + 0x500), -EINVAL);          // unknown sub-option
        EXPECT_EQ(prctl(35, 14, a + 0x500), -EINVAL);
        EXPECT_EQ(prctl(35, 7, 0xafc00000), -EINVAL);          // beyond user space
        EXPECT_EQ(prctl(35, 2, a), -EINVAL);                   // end of code at its start
        EXPECT_EQ(prctl(35, 6, a + 0x500), -EINVAL);           // heap start above the break
        EXPECT_EQ(prctl(35, 7, a + 0x600), 0);
        EXPECT_EQ(mm->brk, a + 0x600);
        // Sub-options 5 and 8-11 need an area holding the value.
        EXPECT_EQ(prctl(35, 9, a + 0x3000), -EFAULT);
        EXPECT_EQ(mm->arg_end, a + 0x800);
        EXPECT_EQ(prctl(35, 11, a + 0x900), 0);
        EXPECT_EQ(mm->env_end, a + 0x900);

        // The heap and the data segment together within RLIMIT_DATA.
        rlimit lim = current->signal->rlim[RLIMIT_DATA];
        // The heap is measured from its start at a + 0x400. A break at a + 0x700 gives 0x300 plus
        // 0x100 of data, 0x400 in total, and fails; a + 0x600 gives exactly 0x300, and reaching
        // the limit is allowed.
        current->signal->rlim[RLIMIT_DATA].rlim_cur = 0x300;
        EXPECT_EQ(prctl(35, 7, a + 0x700), -EINVAL); // 0x300 + 0x100 > 0x300
        EXPECT_EQ(prctl(35, 7, a + 0x600), 0);       // 0x200 + 0x100
        EXPECT_EQ(mm->brk, a + 0x600);
        current->signal->rlim[RLIMIT_DATA] = lim;

        // The executable file: a descriptor that is not open.
        EXPECT_EQ(prctl(35, 13, 1000), -EBADF);

        drop_caps();
        // This break would be valid by order and limit, so only the missing capability can explain
        // the refusal.
        EXPECT_EQ(prctl(35, 7, a + 0x500), -EPERM);
        mm->start_code = saved.sc;
        mm->end_code = saved.ec;
        mm->start_data = saved.sd;
        mm->end_data = saved.ed;
        mm->start_stack = saved.ss;
        mm->start_brk = saved.sb;
        mm->brk = saved.b;
        mm->arg_start = saved.as;
        mm->arg_end = saved.ae;
        mm->env_start = saved.es;
        mm->env_end = saved.ee;
    });
}

namespace {

struct tree_task {
    task_struct *t;
};

// Idles until a signal is pending and then exits, which lets the tests end it with SIGKILL. It
// never returns to its caller.
int sleeper(void *) 
{
    for (;;) {
        // The state is set before the signal test. In the opposite order a signal arriving between
        // the two would be missed and schedule() could sleep through it.
        set_current_state(TASK_INTERRUPTIBLE);
        if (signal_pending(current))
            break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
    do_exit(0);
}

// A child that starts a grandchild, then sleeps.
int parent_of_one(void *arg)
{
    // The argument points at a variable in the test's own frame, which the test polls to learn
    // when the grandchild exists.
    auto *out = static_cast<task_struct **>(arg);
    *out = test_user_task(sleeper, nullptr, "grandchild");
    // The child has to stay alive: if it exited, the grandchild would be given another parent and
    // no longer sit below it in the tree.
    return sleeper(nullptr);
}

} // namespace

TEST_F(cred_env, subreaper_marks_descendants_but_stops_at_marked_groups)
{
    as_process1([] {
        // With SIGCHLD ignored, ended children are reaped automatically and the test needs no wait
        // call.
        kernel_sigaction(SIGCHLD, SIG_IGN);
        task_struct *grandchild = nullptr;
        task_struct *child = test_user_task(parent_of_one, &grandchild, "child");
        ASSERT_NE(child, nullptr);
        // The grandchild is created by the child in its own time, so the test polls for it, at
        // most 50 rounds of one tick.
        for (int i = 0; i < 50 && !READ_ONCE(grandchild); i++)
            schedule_timeout_uninterruptible(1);
        ASSERT_NE(grandchild, nullptr);
        u32 saved = current->signal->reaper_bits;
        // A child already marked keeps its descendants unmarked.
        child->signal->reaper_bits |= SIGREC_HAS_CHILD_SUBREAPER;
        // Cleared beforehand, so that finding it still clear after the call shows the walk did not
        // go below the marked child.
        grandchild->signal->reaper_bits &= ~SIGREC_HAS_CHILD_SUBREAPER;
        EXPECT_EQ(prctl(36, 1), 0);
        EXPECT_NE(current->signal->reaper_bits & SIGREC_IS_CHILD_SUBREAPER, 0u);
        EXPECT_EQ(grandchild->signal->reaper_bits & SIGREC_HAS_CHILD_SUBREAPER, 0u);
        void *u = test_user::place(nullptr, 4);
        EXPECT_EQ(prctl(37, uaddr(u)), 0);
        EXPECT_EQ(read_u32(u), 1u);
        // Unmarked: the walk marks both.
        child->signal->reaper_bits &= ~SIGREC_HAS_CHILD_SUBREAPER;
        // The caller is already a sub-reaper, yet a repeated call walks the descendants again and
        // marks those it skipped before.
        EXPECT_EQ(prctl(36, 1), 0);
        EXPECT_NE(child->signal->reaper_bits & SIGREC_HAS_CHILD_SUBREAPER, 0u);
        EXPECT_NE(grandchild->signal->reaper_bits & SIGREC_HAS_CHILD_SUBREAPER, 0u);
        EXPECT_EQ(prctl(36, 0), 0);
        EXPECT_EQ(prctl(37, uaddr(u)), 0);
        EXPECT_EQ(read_u32(u), 0u);
        current->signal->reaper_bits = saved;
        send_sig(SIGKILL, grandchild, 1);
        send_sig(SIGKILL, child, 1);
        // The references are held until both tasks have ended, or the wait runs out, because the
        // check reads the task structures.
        for (int i = 0; i < 100 && !(test_kthread_ended(child) && test_kthread_ended(grandchild)); i++)
            schedule_timeout_uninterruptible(1);
        put_task_struct(grandchild);
        put_task_struct(child);
    });
}

TEST_F(cred_env, subreaper_marking_stops_at_a_namespace_init)
{
    as_process1([] {
        kernel_sigaction(SIGCHLD, SIG_IGN);
        // The child is the init of a new pid namespace; its own child is number 2 there.
        task_struct *grandchild = nullptr;
        kargs args{};
        // copy_process is called directly because the child needs its own pid namespace. It shares
        // the address space, so parent_of_one can still store through the test's pointer.
        args.flags = CLONE_SHARE_VM | CLONE_NEW_PID_NS;
        args.exit_signal = SIGCHLD;
        args.name = "ns-init";
        args.thread_fn = parent_of_one;
        args.thread_arg = &grandchild;
        task_struct *child = copy_process(nullptr, 0, -1, &args);
        ASSERT_FALSE(IS_ERR(child)) << PTR_ERR(child);
        // The reference is taken before the child is first woken; once running it could exit and
        // be reaped, leaving the pointer dangling. It is dropped at the end of the test.
        get_task_struct(child);
        wake_up_new_task(child);
        for (int i = 0; i < 50 && !READ_ONCE(grandchild); i++)
            schedule_timeout_uninterruptible(1);
        ASSERT_NE(grandchild, nullptr);
        // Confirms the setup before the real check: each task is numbered in its own active
        // namespace, the init as 1 and its child as 2.
        EXPECT_EQ(__task_pid_nr_ns(child, PIDKIND_PID, task_active_pid_ns(child)), 1);
        EXPECT_EQ(__task_pid_nr_ns(grandchild, PIDKIND_PID, task_active_pid_ns(grandchild)), 2);
        u32 saved = current->signal->reaper_bits;
        // All three groups start unmarked, so a mark seen afterwards must come from this call, and
        // a missing one means the walk did not get there.
        current->signal->reaper_bits &= ~SIGREC_IS_CHILD_SUBREAPER;
        child->signal->reaper_bits &= ~SIGREC_HAS_CHILD_SUBREAPER;
        grandchild->signal->reaper_bits &= ~SIGREC_HAS_CHILD_SUBREAPER;
        EXPECT_EQ(prctl(36, 1), 0);
        EXPECT_NE(current->signal->reaper_bits & SIGREC_IS_CHILD_SUBREAPER, 0u);
        // Neither the namespace's init nor anything below it is marked.
        EXPECT_EQ(child->signal->reaper_bits & SIGREC_HAS_CHILD_SUBREAPER, 0u);
        EXPECT_EQ(grandchild->signal->reaper_bits & SIGREC_HAS_CHILD_SUBREAPER, 0u);
        EXPECT_EQ(prctl(36, 0), 0);
        current->signal->reaper_bits = saved;
        send_sig(SIGKILL, grandchild, 1);
        send_sig(SIGKILL, child, 1);
        for (int i = 0; i < 100 && !(test_kthread_ended(child) && test_kthread_ended(grandchild)); i++)
            schedule_timeout_uninterruptible(1);
        EXPECT_TRUE(test_kthread_ended(child));
        EXPECT_TRUE(test_kthread_ended(grandchild));
        put_task_struct(grandchild);
        put_task_struct(child);
    });
}

// Option 35's executable file: a regular file on a mount that allows execution, executable by
// the caller, and the old one no longer mapped.
TEST_F(cred_env, memory_layout_executable_file_checks)
{
    as_process1([] {
        files_test::tree s;
        // x and y are both acceptable, y serving later as the replacement; nx lacks the execute
        // bits and d is a directory.
        s.add(s.R, "x", S_IFREG | 0755);
        s.add(s.R, "y", S_IFREG | 0755);
        s.add(s.R, "nx", S_IFREG | 0644);
        s.add(s.R, "d", S_IFDIR | 0755);
        long x = ksys_open(files_test::upath("x"), O_RDONLY, 0);
        long y = ksys_open(files_test::upath("y"), O_RDONLY, 0);
        long nx = ksys_open(files_test::upath("nx"), O_RDONLY, 0);
        long d = ksys_open(files_test::upath("d"), O_RDONLY | O_DIRECTORY, 0);
        ASSERT_GE(x, 0);
        ASSERT_GE(y, 0);
        ASSERT_GE(nx, 0);
        ASSERT_GE(d, 0);
        {
            // The inner scope ends the address space before the descriptors are closed and the
            // tree goes away.
            user_mm um;
            um.use();
            mm_struct *mm = current->mm;
            // There is no previous executable yet, so the first refusals depend only on the file
            // being offered.
            ASSERT_EQ(mm->exe_file, nullptr);
            EXPECT_EQ(prctl(35, 13, unsigned(d)), -EACCES);  // not a regular file
            EXPECT_EQ(prctl(35, 13, unsigned(nx)), -EACCES); // no execute bit, even for the privileged
            // The flag is set on the mount and then removed, after which the same descriptor is
            // accepted, so the flag alone caused the refusal.
            s.root->mnt.mnt_flags |= MNT_NOEXEC;
            EXPECT_EQ(prctl(35, 13, unsigned(x)), -EACCES); // a mount without execution
            s.root->mnt.mnt_flags &= ~MNT_NOEXEC;
            EXPECT_EQ(mm->exe_file, nullptr);
            EXPECT_EQ(prctl(35, 13, unsigned(x)), 0);
            // Takes a separate reference for the path comparisons, released by the fput further
            // down.
            struct file *xf = fget(unsigned(x));
            ASSERT_NE(xf, nullptr);
            ASSERT_NE(mm->exe_file, nullptr);
            EXPECT_TRUE(path_equal(&mm->exe_file->f_path, &xf->f_path));
            // While the old executable is still mapped it cannot be replaced.
            vm_area_struct *vma = um.add(0x20000000, 0x20001000, VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYEXEC);
            ASSERT_NE(vma, nullptr);
            // The area borrows xf without taking a reference, so the pointer is cleared again
            // before the area is torn down.
            vma->file = xf;
            EXPECT_EQ(prctl(35, 13, unsigned(y)), -EBUSY);
            EXPECT_TRUE(path_equal(&mm->exe_file->f_path, &xf->f_path));
            vma->file = nullptr;
            // The same call that returned -EBUSY succeeds once no area maps the old file.
            EXPECT_EQ(prctl(35, 13, unsigned(y)), 0);
            EXPECT_FALSE(path_equal(&mm->exe_file->f_path, &xf->f_path));
            fput(xf);
            // Takes the executable off the address space while it is still in use, since the test
            // began with none.
            set_mm_exe_file(mm, nullptr);
        }
        for (long fd : {x, y, nx, d})
            ksys_close(unsigned(fd));
        // The tree goes out of scope right after this, so releases still pending from the closes
        // have to finish first.
        files_test::settle_fput();
    });
}
