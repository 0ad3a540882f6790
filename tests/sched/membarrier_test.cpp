// membarrier: the commands as a table on a fresh address space, registrations and what they report,
// the flags rule, the exec and address-space hooks, and the restartable-sequence request of the
// per-CPU function.
#include "sched_env.h"

#include <vorel/membarrier.h>
#include <vorel/mm_types.h>

using namespace vorel;
using namespace sched_test;

namespace {

// The test runs as the boot task with a user address space of its own for the calls.
struct membarrier_env : sched_env {
    mm_struct mm{};
    mm_struct *saved_mm = nullptr;
    void SetUp() override
    {
        sched_env::SetUp();
        saved_mm = current->mm;
        current->mm = &mm;
    }
    void TearDown() override
    {
        current->mm = saved_mm;
        runqueue.membarrier_state = 0;
    }
    u32 state() { return u32(atomic_read(&mm.membarrier_state)); }
};

} // namespace

TEST_F(membarrier_env, the_commands_answer_as_their_table_says)
{
    struct call {
        int cmd;
        unsigned flags;
        long want;
        u32 state_after; // the address space's word after the call
    };
    const call calls[] = {
        {0, 0, 0x3FF, 0},
        {1, 0, 0, 0},
        {2, 0, 0, 0},
        {8, 0, -EPERM, 0},
        {32, 0, -EPERM, 0},
        {128, 0, -EPERM, 0},
        {128, 1, -EPERM, 0},
        {128, 2, -EINVAL, 0},
        {512, 0, 0, 0},
        {16, 0, 0, 0x03},
        {8, 0, 0, 0x03},
        {16, 0, 0, 0x03},
        {512, 0, 0x10, 0x03},
        {64, 0, 0, 0x33},
        {512, 0, 0x50, 0x33},
        {32, 0, 0, 0x33},
        {256, 0, 0, 0xF3},
        {128, 0, 0, 0xF3},
        {128, 1, 0, 0xF3},
        {4, 0, 0, 0xFF},
        {512, 0, 0x154, 0xFF},
        // Flags are refused with every other command, and so is every other number.
        {0, 1, -EINVAL, 0xFF},
        {16, 1, -EINVAL, 0xFF},
        {512, 4, -EINVAL, 0xFF},
        {3, 0, -EINVAL, 0xFF},
        {5, 0, -EINVAL, 0xFF},
        {6, 0, -EINVAL, 0xFF},
        {7, 0, -EINVAL, 0xFF},
        {9, 0, -EINVAL, 0xFF},
        {12, 0, -EINVAL, 0xFF},
        {15, 0, -EINVAL, 0xFF},
        {1024, 0, -EINVAL, 0xFF},
        {-1, 0, -EINVAL, 0xFF},
        {0x40000000, 0, -EINVAL, 0xFF},
    };
    for (const call &c : calls) {
        EXPECT_EQ(sys_membarrier(c.cmd, c.flags, -1), c.want) << c.cmd << " flags " << c.flags;
        EXPECT_EQ(state(), c.state_after) << c.cmd;
        EXPECT_EQ(runqueue.membarrier_state & 0xAAu, c.state_after & 0xAAu)
            << "the run queue's copy follows the state bits";
    }
}

TEST_F(membarrier_env, registrations_report_their_commands_and_the_queue_copy_follows)
{
    struct reg_case {
        int cmd;
        u32 state;
        long registrations;
    };
    const reg_case cases[] = {
        {4, 0x0C, 4},
        {16, 0x03, 16},
        {64, 0x32, 0x50}, // sync-core also sets the private-expedited state bit
        {256, 0x82, 0x110},
    };
    for (const reg_case &c : cases) {
        atomic_set(&mm.membarrier_state, 0);
        runqueue.membarrier_state = 0;
        EXPECT_EQ(sys_membarrier(c.cmd, 0, 0), 0);
        EXPECT_EQ(state() & c.state, c.state) << c.cmd;
        EXPECT_EQ(sys_membarrier(512, 0, 0), c.registrations) << c.cmd;
        // The copy is taken between the state bits and the ready bit.
        EXPECT_EQ(runqueue.membarrier_state & ~0x55u, state() & ~0x55u) << c.cmd;
    }
    // A kernel thread has no address space to register.
    current->mm = nullptr;
    EXPECT_EQ(sys_membarrier(0, 0, 0), 0x3FF);
    EXPECT_EQ(sys_membarrier(16, 0, 0), -EINVAL);
    current->mm = &mm;
}

TEST_F(membarrier_env, exec_clears_the_registration_and_a_changed_space_updates_the_copy)
{
    ASSERT_EQ(sys_membarrier(16, 0, 0), 0);
    ASSERT_EQ(sys_membarrier(8, 0, 0), 0);
    membarrier_exec_mmap(&mm);
    EXPECT_EQ(state(), 0u);
    EXPECT_EQ(runqueue.membarrier_state, 0u);
    EXPECT_EQ(sys_membarrier(8, 0, 0), -EPERM) << "the registration went with the old program";

    mm_struct other{};
    atomic_set(&other.membarrier_state, 0x33);
    membarrier_update_current_mm(&other);
    EXPECT_EQ(runqueue.membarrier_state, 0x33u);
    membarrier_update_current_mm(nullptr);
    EXPECT_EQ(runqueue.membarrier_state, 0u);
}

TEST_F(membarrier_env, the_rseq_request_marks_only_a_task_with_a_registered_area)
{
    task_struct *self = current;
    struct rseq_case {
        unsigned long area;
        bool marked;
    };
    const rseq_case cases[] = {{0, false}, {0x10000040, true}};
    for (const rseq_case &c : cases) {
        self->rseq = c.area;
        memset(self->rseq_event, 0, sizeof(self->rseq_event));
        clear_tsk_thread_flag(self, tif_notify_resume);
        ipi_rseq(nullptr);
        u16 event;
        memcpy(&event, self->rseq_event, sizeof(event));
        EXPECT_EQ(event, c.marked ? 0x0101 : 0) << c.area;
        EXPECT_EQ(self->rseq_event[2], 0);
        EXPECT_EQ(test_tsk_thread_flag(self, tif_notify_resume), c.marked) << c.area;
        EXPECT_EQ(self->thread_info.flags & (1ul << 13), c.marked ? 1ul << 13 : 0ul);
    }
    self->rseq = 0;
    memset(self->rseq_event, 0, sizeof(self->rseq_event));
    clear_tsk_thread_flag(self, tif_notify_resume);
}
