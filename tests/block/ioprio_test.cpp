// The I/O-priority calls on the test's own task: every class and level through the check, the
// target kinds, absent processes and users, the capability rule of the real-time class, no
// change on a refusal, and the effective priority a task without one has from its nice value
// and scheduling policy.
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/fs.h>
#include <vorel/iocontext.h>
#include <vorel/ioprio.h>
#include <vorel/pid.h>
#include <vorel/sched.h>
#include <vorel/task.h>

#include "block_env.h"

using namespace vorel;

namespace {

int raw_prio()
{
    return current->io_context ? current->io_context->ioprio : 0;
}

} // namespace

TEST(ioprio_calls, every_class_and_level_passes_or_fails_the_check_and_refusals_change_nothing)
{
    block_test::run([] {
        int self = task_pid_vnr(current);
        ASSERT_EQ(sys_ioprio_set(IOPRIO_WHO_PROCESS, 0, (2 << 13) | 4), 0);
        for (unsigned cls = 0; cls < 8; cls++)
            for (unsigned level : {0u, 1u, 3u, 7u})
                for (unsigned hint : {0u, 5u}) {
                    int value = int(cls << 13 | hint << 3 | level);
                    long want = cls >= 4 ? -EINVAL : (cls == 0 && level) ? -EINVAL : 0;
                    ASSERT_EQ(ioprio_check_cap(value), want) << std::hex << value;
                    long got = sys_ioprio_set(IOPRIO_WHO_PROCESS, self, value);
                    ASSERT_EQ(got, want) << std::hex << value;
                    if (!got)
                        EXPECT_EQ(sys_ioprio_get(IOPRIO_WHO_PROCESS, 0), value);
                    // Put a known value back, so that every refusal is seen to keep it.
                    ASSERT_EQ(sys_ioprio_set(IOPRIO_WHO_PROCESS, 0, (2 << 13) | 4), 0);
                    EXPECT_EQ(raw_prio(), (2 << 13) | 4);
                }

        struct row {
            const char *name;
            int which, who, value;
            long want;
        } rows[] = {
            {"which 0", 0, 0, 2 << 13, -EINVAL},
            {"which 4", 4, 0, 2 << 13, -EINVAL},
            {"which -1", -1, 0, 2 << 13, -EINVAL},
            {"absent pid", IOPRIO_WHO_PROCESS, 99999, 2 << 13, -ESRCH},
            {"negative pid", IOPRIO_WHO_PROCESS, -5, 2 << 13, -ESRCH},
            {"absent group", IOPRIO_WHO_PGRP, 99999, 2 << 13, -ESRCH},
            {"absent user", IOPRIO_WHO_USER, 54321, 2 << 13, -ESRCH},
            {"invalid user", IOPRIO_WHO_USER, -1, 2 << 13, -ESRCH},
            {"bad value before a bad target", 4, 0, 5 << 13, -EINVAL},
            {"value bits above 16", IOPRIO_WHO_PROCESS, 0, 0x10000 | 3, -EINVAL},
        };
        for (const row &r : rows) {
            EXPECT_EQ(sys_ioprio_set(r.which, r.who, r.value), r.want) << r.name;
            EXPECT_EQ(raw_prio(), (2 << 13) | 4) << r.name;
        }
        EXPECT_EQ(sys_ioprio_get(4, 0), -EINVAL);
        EXPECT_EQ(sys_ioprio_get(IOPRIO_WHO_PROCESS, 99999), -ESRCH);
        EXPECT_EQ(sys_ioprio_get(IOPRIO_WHO_USER, 54321), -ESRCH);

        // Real time needs CAP_SYS_ADMIN or CAP_SYS_NICE.
        for (kernel_cap_t caps : {kernel_cap_t(0), kernel_cap_t(1) << CAP_SYS_NICE, kernel_cap_t(1) << CAP_SYS_ADMIN}) {
            cred *n = prepare_creds();
            n->cap_effective = caps;
            const cred *old = override_creds(n);
            long got = sys_ioprio_set(IOPRIO_WHO_PROCESS, 0, 1 << 13);
            revert_creds(old);
            put_cred(n);
            EXPECT_EQ(got, caps ? 0 : -EPERM) << caps;
            EXPECT_EQ(raw_prio(), caps ? 1 << 13 : (2 << 13) | 4) << caps;
            ASSERT_EQ(sys_ioprio_set(IOPRIO_WHO_PROCESS, 0, (2 << 13) | 4), 0);
        }
    });
}

TEST(ioprio_calls, a_task_without_a_class_reports_one_from_its_nice_value_and_policy)
{
    block_test::run([] {
        // The process target reports the raw value (none), the task its effective one.
        ASSERT_EQ(sys_ioprio_set(IOPRIO_WHO_PROCESS, 0, 0), 0);
        long nice0 = task_nice(current);
        struct row {
            long nice;
            int want;
        } rows[] = {{0, (2 << 13) | 4}, {-20, 2 << 13}, {-1, (2 << 13) | 3}, {19, (2 << 13) | 7}, {5, (2 << 13) | 5}};
        for (const row &r : rows) {
            set_user_nice(current, r.nice);
            EXPECT_EQ(get_task_ioprio(current), r.want) << r.nice;
            EXPECT_EQ(sys_ioprio_get(IOPRIO_WHO_PROCESS, 0), 0) << r.nice;
        }
        set_user_nice(current, 0);
        vorel::sched_param p = {};
        ASSERT_EQ(sched_setscheduler_nocheck(current, SCHED_IDLE, &p), 0);
        EXPECT_EQ(get_task_ioprio(current), (3 << 13) | 4);
        p.sched_priority = 10;
        ASSERT_EQ(sched_setscheduler_nocheck(current, SCHED_FIFO, &p), 0);
        EXPECT_EQ(get_task_ioprio(current) >> 13, 1);
        p.sched_priority = 0;
        ASSERT_EQ(sched_setscheduler_nocheck(current, SCHED_NORMAL, &p), 0);
        // A class of its own wins over the computed one.
        ASSERT_EQ(sys_ioprio_set(IOPRIO_WHO_PROCESS, 0, (3 << 13) | 2), 0);
        EXPECT_EQ(get_task_ioprio(current), (3 << 13) | 2);
        // Reads and writes the task starts carry it.
        EXPECT_EQ(get_current_ioprio(), (3 << 13) | 2);
        ASSERT_EQ(sys_ioprio_set(IOPRIO_WHO_PROCESS, 0, 0), 0);
        EXPECT_EQ(get_current_ioprio(), (2 << 13) | 4);
        set_user_nice(current, nice0);
    });
}
