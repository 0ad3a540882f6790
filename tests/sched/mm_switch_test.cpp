// The memory-context and restartable-sequence steps of a context switch: a switch to a task with
// an address space of its own switches the memory context once (the task's directory word and
// the user segments become that address space's), a switch to a kernel thread never does (it
// borrows the one in use), two tasks with address spaces of their own alternate, each reading
// its own page at one user address, and a task with a registered restartable-sequence area is
// marked for a rewrite on its way back to user space.
#include "sched_env.h"

#include <asm/mmu_context.h>
#include <asm/reg.h>
#include <asm/test_points.h>
#include <tests/shared/user_mm.h>
#include <vorel/uaccess.h>

#include <tuple>
#include <vector>

using namespace vorel;
using namespace sched_test;

namespace {

using switch_call = std::tuple<mm_struct *, mm_struct *, task_struct *>;
std::vector<switch_call> switch_calls;
void record_switch(mm_struct *prev, mm_struct *next, task_struct *tsk) { switch_calls.emplace_back(prev, next, tsk); }

// What a task found when it first ran: its directory word and the first user segment.
struct first_run {
    unsigned long pgdir = 0xdeadbeef;
    u32 sr0 = 0;
    bool ran = false;
};

int note_and_park(void *arg)
{
    auto *r = static_cast<first_run *>(arg);
    r->pgdir = current->thread.pgdir;
    r->sr0 = mfsrin(0);
    r->ran = true;
    park_for_good();
}

task_struct *task_in(mm_struct *mm, first_run *r)
{
    task_struct *t = make_task(note_and_park, r, 0, false);
    if (mm) {
        atomic_inc(&mm->mm_users);
        t->mm = t->active_mm = mm;
    }
    return t;
}

} // namespace

TEST_F(sched_env, a_switch_loads_another_address_space_once_and_never_for_a_kernel_thread)
{
    user_mm a, b;
    ASSERT_NE(a.mm.context.id, b.mm.context.id) << "two contexts";
    first_run ra, rk, rb;
    task_struct *ta = task_in(&a.mm, &ra), *tk = task_in(nullptr, &rk), *tb = task_in(&b.mm, &rb);
    unsigned long kernel_pgdir = tk->thread.pgdir;
    switch_calls.clear();
    hosted_switch_mm_hook = record_switch;

    wake_up_new_task(ta);
    schedule_preempt_disabled();
    ASSERT_TRUE(ra.ran);
    ASSERT_EQ(switch_calls.size(), 1u);
    EXPECT_EQ(switch_calls[0], switch_call(&init_mm, &a.mm, ta));
    EXPECT_EQ(ra.pgdir, reinterpret_cast<unsigned long>(a.mm.pgd));
    EXPECT_EQ(ra.sr0, segment_value(u32(a.mm.context.sr0), 0));
    EXPECT_EQ(current->active_mm, &a.mm) << "the idle task borrows it";

    // A kernel thread keeps what is loaded.
    wake_up_new_task(tk);
    schedule_preempt_disabled();
    ASSERT_TRUE(rk.ran);
    EXPECT_EQ(switch_calls.size(), 1u);
    EXPECT_EQ(rk.pgdir, kernel_pgdir);
    EXPECT_EQ(rk.sr0, ra.sr0);

    wake_up_new_task(tb);
    schedule_preempt_disabled();
    ASSERT_TRUE(rb.ran);
    ASSERT_EQ(switch_calls.size(), 2u);
    EXPECT_EQ(switch_calls[1], switch_call(&a.mm, &b.mm, tb));
    EXPECT_EQ(rb.pgdir, reinterpret_cast<unsigned long>(b.mm.pgd));
    EXPECT_EQ(rb.sr0, segment_value(u32(b.mm.context.sr0), 0));
    EXPECT_NE(rb.sr0, ra.sr0);
    hosted_switch_mm_hook = nullptr;
}

TEST_F(sched_env, a_switch_marks_a_registered_restartable_sequence)
{
    first_run with, without;
    task_struct *tw = task_in(nullptr, &with), *to = task_in(nullptr, &without);
    tw->rseq = 0x10000040;
    wake_up_new_task(tw);
    wake_up_new_task(to);
    schedule_preempt_disabled();
    ASSERT_TRUE(with.ran && without.ran);
    EXPECT_EQ(tw->rseq_event[0], 1u);
    EXPECT_EQ(tw->rseq_event[1], 1u);
    EXPECT_EQ(tw->rseq_event[2], 0u);
    EXPECT_NE(tw->thread_info.flags & (1ul << 13), 0u) << "notify-resume";
    for (u8 e : to->rseq_event)
        EXPECT_EQ(e, 0u);
    EXPECT_EQ(to->thread_info.flags & (1ul << 13), 0u);
}

namespace {

// A task of its own address space: a write fault gives it a page of its own at one user
// address, where it puts its value; then it reads the address back through its page tables once
// per turn, giving the processor up between turns.
constexpr unsigned long WORD = 0x30000008;
constexpr int TURNS = 50;
struct reader {
    user_mm *space;
    u32 value;
    int good = 0, bad = 0;
    bool stored = false;
};

int read_own_word(void *arg)
{
    auto *r = static_cast<reader *>(arg);
    r->stored = r->space->fault(WORD, FAULT_REQ_DEFAULT | FAULT_REQ_USER | FAULT_REQ_WRITE) == 0;
    if (auto *page = static_cast<u8 *>(r->space->page_of(WORD)))
        *reinterpret_cast<u32 *>(page + (WORD & ~PAGE_MASK)) = r->value;
    for (int i = 0; i < TURNS; i++) {
        u32 v = 0;
        if (__get_user_word(&v, reinterpret_cast<const void *>(WORD), 4) == 0 && v == r->value)
            r->good++;
        else
            r->bad++;
        yield();
    }
    park_for_good();
}

} // namespace

TEST_F(sched_env, two_tasks_of_their_own_address_spaces_alternate_each_reading_its_own_page)
{
    user_mm a, b;
    ASSERT_NE(a.add(0x30000000, 0x30001000, VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE), nullptr);
    ASSERT_NE(b.add(0x30000000, 0x30001000, VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE), nullptr);
    reader ra{&a, 0x5151a0a0}, rb{&b, 0x6262b0b0};
    switch_calls.clear();
    hosted_switch_mm_hook = record_switch;
    task_struct *ta = make_task(read_own_word, &ra, 0, false), *tb = make_task(read_own_word, &rb, 0, false);
    for (auto [t, mm] : {std::pair{ta, &a.mm}, std::pair{tb, &b.mm}}) {
        atomic_inc(&mm->mm_users);
        t->mm = t->active_mm = mm;
    }
    wake_up_new_task(ta);
    wake_up_new_task(tb);
    for (int i = 0; i < 10 * TURNS && !(task_ended(ta) && task_ended(tb)); i++)
        schedule_preempt_disabled();
    hosted_switch_mm_hook = nullptr;
    ASSERT_TRUE(task_ended(ta) && task_ended(tb));
    for (reader *r : {&ra, &rb}) {
        EXPECT_TRUE(r->stored);
        EXPECT_EQ(r->good, TURNS) << std::hex << r->value;
        EXPECT_EQ(r->bad, 0) << std::hex << r->value;
    }
    ASSERT_NE(a.page_of(WORD), nullptr);
    EXPECT_NE(a.page_of(WORD), b.page_of(WORD)) << "a page of its own in each";
    // The two alternated: far more switches between them than the two first ones.
    int between = 0;
    for (auto &[prev, next, t] : switch_calls)
        if ((prev == &a.mm && next == &b.mm) || (prev == &b.mm && next == &a.mm))
            between++;
    EXPECT_GE(between, TURNS);
    put_task_struct(ta);
    put_task_struct(tb);
}
