// The out-of-memory killer on the booted kernel: the score of a process, the scan's choice and
// its ties, the kill and what a second shortage does while the victim is on its way out, the
// reaper's timer and thread, the panics and process_mrelease.  The processes are user tasks
// (no kernel-thread flag) with address spaces of their own whose anonymous pages were faulted
// in through the fault path; a process's own code runs as a function in its context, and it
// "returns to user space" by running its pending work (tests/shared/user_return.h), where
// SIGKILL ends it as it would a program.  Bodies run as process 1.
#include <tests/kthread/kthread_env.h>
#include <tests/shared/printk_capture.h>
#include <tests/shared/test_kthread.h>
#include <tests/shared/user_return.h>

#include <vorel/errno.h>
#include <vorel/mm.h>
#include <vorel/mmu_notifier.h>
#include <vorel/oom.h>
#include <vorel/pgtable.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/task.h>
#include <vorel/vmstat.h>

#include "mm/internal.h"

#include <functional>
#include <string>

namespace {

using namespace vorel;
using kthread_test::run_as_process1;

constexpr unsigned long IDLE_MS = 600000;
constexpr unsigned long AREA = 0x10000000;
constexpr unsigned long RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
constexpr long SCORE_MIN = -2147483647l - 1;

// Sleeps uninterruptibly until *flag is set (a wake-up follows the store).
void wait_flag(const bool *flag)
{
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (READ_ONCE(*flag))
            break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
}

// A process of the tests: its task, its address space (the test keeps a reference to the
// record only, so the process's exit tears the address space down), and what it runs.  It
// waits for go, runs its action in its own context, waits for released (uninterruptibly: a
// SIGKILL stays pending meanwhile), then returns to user space until a signal ends it.
struct proc {
    task_struct *t = nullptr;
    mm_struct *mm = nullptr;
    std::function<void()> action;
    bool go = true, done = false, released = true;
    void set(bool *flag)
    {
        WRITE_ONCE(*flag, true);
        wake_up_process(t);
    }
};

int proc_main(void *arg)
{
    auto *p = static_cast<proc *>(arg);
    wait_flag(&p->go);
    if (p->action)
        p->action();
    WRITE_ONCE(p->done, true);
    wait_flag(&p->released);
    for (;;) {
        test_user::user_return();
        set_current_state(TASK_INTERRUPTIBLE);
        if (!signal_pending(current))
            schedule();
        __set_current_state(TASK_RUNNING);
    }
}

void settle()
{
    for (int i = 0; i < 20; i++)
        schedule_timeout_uninterruptible(1);
}

// Faults in pages anonymous pages of the area at AREA, as stores of the process would.
void fault_in(mm_struct *mm, unsigned long first, unsigned long pages)
{
    for (unsigned long i = first; i < first + pages; i++) {
        unsigned long addr = AREA + i * PAGE_SIZE;
        mmap_read_lock(mm);
        vm_area_struct *vma = vma_lookup(mm, addr);
        ASSERT_NE(vma, nullptr);
        vm_fault_t r = handle_mm_fault(vma, addr, FAULT_REQ_DEFAULT | FAULT_REQ_USER | FAULT_REQ_WRITE, nullptr);
        if (!(r & (VM_FAULT_RETRY_LATER | VM_FAULT_FINISHED)))
            mmap_read_unlock(mm);
        ASSERT_EQ(r & VM_FAULT_ERROR_MASK, 0u);
    }
}

// A started process holding pages faulted pages of a 64-page area, with the adjustment.
proc *make_proc(unsigned long pages, int adj = 0, const char *name = "prog", bool start = true)
{
    auto *p = new proc;
    p->mm = mm_alloc();
    vm_area_struct *vma = vm_area_alloc(p->mm);
    vma->start = AREA;
    vma->end = AREA + 64 * PAGE_SIZE;
    vma->flags = RW;
    vma_set_anonymous(vma);
    vma_set_page_prot(vma);
    mmap_write_lock(p->mm);
    EXPECT_EQ(insert_vm_struct(p->mm, vma), 0);
    mmap_write_unlock(p->mm);
    vm_stat_account(p->mm, RW, 64);
    fault_in(p->mm, 0, pages);
    p->t = test_kthread(proc_main, p, false, name, true);
    EXPECT_NE(p->t, nullptr);
    p->t->signal->oom_score_adj = s16(adj);
    // The process takes over the only user reference; the test keeps the record.
    p->t->mm = p->mm;
    p->t->active_mm = p->mm;
    mmgrab(p->mm);
    if (start) {
        wake_up_new_task(p->t);
        settle();
    }
    return p;
}

bool ended(const proc *p) { return test_kthread_ended(p->t); }

// Kills the process if it still runs, lets it end, and drops the test's references.
void end_proc(proc *p)
{
    if (!ended(p)) {
        do_send_sig_info(SIGKILL, SEND_SIG_PRIV, p->t, PIDKIND_TGID);
        if (!p->released)
            p->set(&p->released);
        if (!p->go)
            p->set(&p->go);
    }
    for (int i = 0; i < 1000 && !ended(p); i++)
        schedule_timeout_uninterruptible(1);
    EXPECT_TRUE(ended(p));
    put_task_struct(p->t);
    mmdrop(p->mm);
    delete p;
}

long anon_pages(const proc *p) { return long(get_mm_counter(p->mm, MM_ANONPAGES)); }

oom_request real_request()
{
    oom_request oc = {};
    oc.gfp_mask = GFP_KERNEL;
    oc.order = 0;
    return oc;
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
        n++;
    return n;
}

std::string killed(const proc *p) { return "Out of memory: Killed process " + std::to_string(p->t->pid) + " (prog)"; }
std::string reaped(const proc *p) { return "oom_reaper: reaped process " + std::to_string(p->t->pid) + " (prog)"; }

// The killer with its reaper thread started, as its initcall starts them.
void start_killer()
{
    static bool started = false;
    if (!started) {
        ASSERT_EQ(oom_init(), 0);
        started = true;
    }
    ASSERT_NE(oom_reaper_th, nullptr);
}

struct oom_env : kthread_test::kthread_env {
    void TearDown() override
    {
        sysctl_panic_on_oom = 0;
        sysctl_oom_kill_allocating_task = 0;
        sysctl_oom_dump_tasks = 1;
        kthread_test::kthread_env::TearDown();
    }
};

} // namespace

// ---- the score ----

TEST_F(oom_env, the_score_is_resident_swap_and_table_pages_plus_adj_thousandths_of_the_memory)
{
    run_as_process1([] {
        proc *p = make_proc(40, 500);
        // Resident file and shared-memory pages and swap entries count as anonymous pages do.
        add_mm_counter(p->mm, MM_FILEPAGES, 3);
        add_mm_counter(p->mm, MM_SHMEMPAGES, 5);
        add_mm_counter(p->mm, MM_SWAPENTS, 7);
        long tables = long(mm_pgtables_bytes(p->mm)) / 4096;
        EXPECT_GE(tables, 1);
        struct score_case {
            int adj;
            unsigned long totalpages;
            long extra;
        } cases[] = {
            {500, 100000, 50000},   // 500 thousandths of 100000 pages
            {500, 100999, 50000},   // the memory is divided by 1000 first
            {0, 100000, 0},
            {-500, 100000, -50000}, // a negative adjustment can take the score below 0
            {1000, 999, 0},         // less than 1000 pages: no adjustment at all
        };
        for (const score_case &c : cases) {
            p->t->signal->oom_score_adj = s16(c.adj);
            EXPECT_EQ(oom_badness(p->t, c.totalpages), 40 + 3 + 5 + 7 + tables + c.extra) << c.adj << " " << c.totalpages;
        }
        add_mm_counter(p->mm, MM_FILEPAGES, -3);
        add_mm_counter(p->mm, MM_SHMEMPAGES, -5);
        add_mm_counter(p->mm, MM_SWAPENTS, -7);
        end_proc(p);
    }, IDLE_MS);
}

// A process whose group leader has let its address space go scores by another thread's.
TEST_F(oom_env, tasks_that_must_not_be_chosen_score_the_minimum)
{
    run_as_process1([] {
        proc *p = make_proc(10);
        EXPECT_GT(oom_badness(p->t, 100000), 0);
        // Kernel threads, process 1 and a process without an address space.
        EXPECT_EQ(oom_badness(kthreadd_task, 100000), SCORE_MIN);
        EXPECT_EQ(oom_badness(current, 100000), SCORE_MIN);
        static proc bare_proc;
        task_struct *bare = test_user_task(proc_main, &bare_proc, "bare");
        ASSERT_NE(bare, nullptr);
        EXPECT_EQ(bare->mm, nullptr);
        EXPECT_EQ(oom_badness(bare, 100000), SCORE_MIN);
        do_send_sig_info(SIGKILL, SEND_SIG_PRIV, bare, PIDKIND_TGID);
        // oom_score_adj -1000, and an address space marked out-of-memory-skip.
        p->t->signal->oom_score_adj = OOM_SCORE_ADJ_MIN;
        EXPECT_EQ(oom_badness(p->t, 100000), SCORE_MIN);
        p->t->signal->oom_score_adj = 0;
        set_bit(MMF_OOM_SKIP_BIT, &p->mm->flags);
        EXPECT_EQ(oom_badness(p->t, 100000), SCORE_MIN);
        clear_bit(MMF_OOM_SKIP_BIT, &p->mm->flags);
        settle();
        EXPECT_TRUE(test_kthread_ended(bare));
        put_task_struct(bare);
        end_proc(p);
    }, IDLE_MS);
}

// A vfork child shares its waiting parent's address space: killing it would free nothing.
TEST_F(oom_env, a_vfork_child_scores_the_minimum_while_its_parent_waits)
{
    static task_struct *child;
    static bool child_go;
    child = nullptr;
    child_go = false;
    run_as_process1([] {
        proc *p = make_proc(10, 0, "prog", false);
        p->go = false;
        p->action = [] {
            user_mode_thread(
                [](void *) -> int {
                    WRITE_ONCE(child, current);
                    wait_flag(&child_go);
                    do_exit(0);
                },
                nullptr, CLONE_WAIT_VFORK | SIGCHLD);
        };
        wake_up_new_task(p->t);
        p->set(&p->go);
        settle();
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(child->mm, p->mm);
        EXPECT_EQ(oom_badness(child, 100000), SCORE_MIN);
        EXPECT_GT(oom_badness(p->t, 100000), 0);
        WRITE_ONCE(child_go, true);
        wake_up_process(child);
        settle();
        EXPECT_TRUE(p->done);
        end_proc(p);
    }, IDLE_MS);
}

// ---- the choice and the kill ----

TEST_F(oom_env, of_equal_scores_the_later_process_is_killed_and_the_report_has_the_task_table)
{
    run_as_process1([] {
        start_killer();
        proc *a = make_proc(12), *b = make_proc(12), *small = make_proc(3);
        unsigned long kills0 = vm_event_states.event[OOM_KILL];
        test_log::clear();
        oom_request oc = real_request();
        EXPECT_TRUE(out_of_memory(&oc));
        std::string log = test_log::plain();
        EXPECT_NE(log.find(" invoked oom-killer: gfp_mask=0xcc0(GFP_KERNEL), order=0, oom_score_adj=0\n"),
                  std::string::npos) << log;
        EXPECT_NE(log.find("Tasks state (memory values in pages):\n"), std::string::npos) << log;
        for (proc *p : {a, b, small}) {
            char row[160];
            snprintf(row, sizeof row, "[%7d] %5d %5d %8lu %8lu %8lu %8lu %9lu %8ld %8lu         %5hd %s\n", p->t->pid, 0,
                     p->t->tgid, 64ul, (unsigned long)anon_pages(p), (unsigned long)anon_pages(p), 0ul, 0ul,
                     long(mm_pgtables_bytes(p->mm)), 0ul, short(0), "prog");
            EXPECT_NE(log.find(row), std::string::npos) << row << log;
        }
        EXPECT_NE(log.find("oom-kill:constraint=CONSTRAINT_NONE,nodemask=(null),task=prog,pid=" +
                           std::to_string(b->t->pid) + ",uid=0\n"),
                  std::string::npos) << log;
        EXPECT_NE(log.find(killed(b) + " total-vm:256kB, anon-rss:48kB, file-rss:0kB, shmem-rss:0kB, UID:0 pgtables:" +
                           std::to_string(mm_pgtables_bytes(b->mm) >> 10) + "kB oom_score_adj:0\n"),
                  std::string::npos) << log;
        EXPECT_EQ(log.find(killed(a)), std::string::npos) << log;
        EXPECT_EQ(vm_event_states.event[OOM_KILL], kills0 + 1);
        // The victim: SIGKILL for its group, the memory-die flag, its address space recorded.
        EXPECT_TRUE(__fatal_signal_pending(b->t));
        EXPECT_TRUE(test_tsk_thread_flag(b->t, tif_memdie));
        EXPECT_EQ(b->t->signal->oom_mm, b->mm);
        EXPECT_TRUE(test_bit(MMF_OOM_REAP_QUEUED_BIT, &b->mm->flags));
        EXPECT_FALSE(__fatal_signal_pending(a->t));
        EXPECT_EQ(atomic_read(&oom_victims), 1);
        settle();
        EXPECT_TRUE(ended(b));
        EXPECT_EQ(atomic_read(&oom_victims), 0);
        for (proc *p : {a, b, small})
            end_proc(p);
    }, IDLE_MS);
}

// The report is rate limited (10 in 5 seconds), the kills are not; oom_dump_tasks 0 leaves the
// task table out of the report.
TEST_F(oom_env, the_report_is_rate_limited_and_its_task_table_follows_oom_dump_tasks)
{
    run_as_process1([] {
        start_killer();
        // Past any report of an earlier test.
        schedule_timeout_uninterruptible(6000);
        proc *procs[12];
        for (proc *&p : procs)
            p = make_proc(4);
        sysctl_oom_dump_tasks = 0;
        test_log::clear();
        for (int i = 0; i < 12; i++) {
            oom_request oc = real_request();
            EXPECT_TRUE(out_of_memory(&oc));
            settle();
        }
        std::string log = test_log::plain();
        EXPECT_EQ(count_of(log, " invoked oom-killer: "), 10u) << log;
        EXPECT_EQ(count_of(log, "oom-kill:constraint="), 10u) << log;
        EXPECT_EQ(count_of(log, "Out of memory: Killed process "), 12u) << log;
        EXPECT_EQ(log.find("Tasks state"), std::string::npos) << log;
        for (proc *p : procs) {
            EXPECT_TRUE(ended(p));
            end_proc(p);
        }
    }, IDLE_MS);
}

TEST_F(oom_env, a_second_shortage_while_the_victim_exits_kills_no_one_and_reports_progress)
{
    run_as_process1([] {
        start_killer();
        proc *a = make_proc(8), *b = make_proc(20);
        oom_request oc = real_request();
        EXPECT_TRUE(out_of_memory(&oc));
        EXPECT_TRUE(__fatal_signal_pending(b->t));
        // b has not run since: it is still on its way out.
        test_log::clear();
        oom_request again = real_request();
        EXPECT_TRUE(out_of_memory(&again));
        EXPECT_EQ(again.chosen, oom_victim_pending());
        EXPECT_EQ(test_log::plain().find("Killed process"), std::string::npos) << test_log::plain();
        EXPECT_EQ(test_log::plain().find("invoked oom-killer"), std::string::npos) << test_log::plain();
        EXPECT_FALSE(__fatal_signal_pending(a->t));
        EXPECT_EQ(atomic_read(&oom_victims), 1);
        // Once it has exited, its address space is out-of-memory-skip and the next shortage
        // takes the next process.
        settle();
        EXPECT_TRUE(ended(b));
        EXPECT_TRUE(test_bit(MMF_OOM_SKIP_BIT, &b->mm->flags));
        test_log::clear();
        oom_request third = real_request();
        EXPECT_TRUE(out_of_memory(&third));
        EXPECT_NE(test_log::plain().find(killed(a)), std::string::npos) << test_log::plain();
        for (proc *p : {a, b})
            end_proc(p);
    }, IDLE_MS);
}

TEST_F(oom_env, a_victim_that_exits_before_the_timer_is_never_reaped)
{
    run_as_process1([] {
        start_killer();
        proc *a = make_proc(20);
        test_log::clear();
        oom_request oc = real_request();
        EXPECT_TRUE(out_of_memory(&oc));
        EXPECT_TRUE(timer_pending(&a->t->oom_reaper_timer));
        settle();
        EXPECT_TRUE(ended(a));
        // The timer fires after 2000 ticks, finds the address space torn down, and drops the
        // task: the reaper never sees it.
        schedule_timeout_uninterruptible(2100);
        EXPECT_FALSE(timer_pending(&a->t->oom_reaper_timer));
        EXPECT_EQ(test_log::plain().find("oom_reaper:"), std::string::npos) << test_log::plain();
        EXPECT_TRUE(test_bit(MMF_OOM_SKIP_BIT, &a->mm->flags));
        end_proc(a);
    }, IDLE_MS);
}

TEST_F(oom_env, a_victim_that_cannot_exit_is_reaped_after_two_seconds_and_then_passed_by)
{
    run_as_process1([] {
        start_killer();
        proc *other = make_proc(5), *stuck = make_proc(30, 0, "prog", false);
        stuck->released = false;
        wake_up_new_task(stuck->t);
        settle();
        ASSERT_TRUE(stuck->done);
        test_log::clear();
        oom_request oc = real_request();
        EXPECT_TRUE(out_of_memory(&oc));
        EXPECT_NE(test_log::plain().find(killed(stuck)), std::string::npos) << test_log::plain();
        // SIGKILL cannot reach it: before the delay its memory is still there.
        schedule_timeout_uninterruptible(1900);
        EXPECT_FALSE(ended(stuck));
        EXPECT_EQ(anon_pages(stuck), 30);
        EXPECT_EQ(test_log::plain().find("oom_reaper:"), std::string::npos) << test_log::plain();
        schedule_timeout_uninterruptible(300);
        EXPECT_NE(test_log::plain().find(reaped(stuck) + ", now anon-rss:0kB, file-rss:0kB, shmem-rss:0kB\n"),
                  std::string::npos) << test_log::plain();
        EXPECT_EQ(anon_pages(stuck), 0);
        EXPECT_TRUE(test_bit(MMF_OOM_SKIP_BIT, &stuck->mm->flags));
        // The area stays; only its pages went.
        EXPECT_EQ(stuck->mm->map_count, 1);
        // Reaped, it no longer holds the next scan up: the other process is killed.
        test_log::clear();
        oom_request next = real_request();
        EXPECT_TRUE(out_of_memory(&next));
        EXPECT_NE(test_log::plain().find(killed(other)), std::string::npos) << test_log::plain();
        for (proc *p : {other, stuck})
            end_proc(p);
        EXPECT_EQ(atomic_read(&oom_victims), 0);
    }, IDLE_MS);
}

TEST_F(oom_env, a_victim_whose_mmap_lock_stays_taken_is_given_up_after_ten_tries)
{
    run_as_process1([] {
        start_killer();
        proc *stuck = make_proc(30, 0, "prog", false);
        stuck->released = false;
        wake_up_new_task(stuck->t);
        settle();
        oom_request oc = real_request();
        EXPECT_TRUE(out_of_memory(&oc));
        test_log::clear();
        // The reaper tries from 2000 ticks on, every 100 ticks, ten times.
        mmap_write_lock(stuck->mm);
        schedule_timeout_uninterruptible(2000 + 10 * 100 + 200);
        mmap_write_unlock(stuck->mm);
        std::string log = test_log::plain();
        EXPECT_NE(log.find("oom_reaper: unable to reap pid:" + std::to_string(stuck->t->pid) + " (prog)\n"),
                  std::string::npos) << log;
        EXPECT_EQ(log.find("oom_reaper: reaped"), std::string::npos) << log;
        // Given up: hidden from later scans, its memory untouched.
        EXPECT_TRUE(test_bit(MMF_OOM_SKIP_BIT, &stuck->mm->flags));
        EXPECT_EQ(anon_pages(stuck), 30);
        end_proc(stuck);
    }, IDLE_MS);
}

// Every process using the victim's address space is killed with it; process 1 using it keeps
// it, and then it is not reaped.
TEST_F(oom_env, the_other_users_of_the_address_space_are_killed_unless_process_1_pins_it)
{
    run_as_process1([] {
        start_killer();
        proc *a = make_proc(20);
        static proc sharer_proc;
        task_struct *sharer = test_kthread(proc_main, &sharer_proc, false, "sharer", true);
        ASSERT_NE(sharer, nullptr);
        atomic_inc(&a->mm->mm_users);
        sharer->mm = sharer->active_mm = a->mm;
        wake_up_new_task(sharer);
        proc *bystander = make_proc(2);
        settle();
        oom_request oc = real_request();
        EXPECT_TRUE(out_of_memory(&oc));
        EXPECT_TRUE(__fatal_signal_pending(a->t));
        EXPECT_TRUE(__fatal_signal_pending(sharer));
        EXPECT_FALSE(__fatal_signal_pending(bystander->t));
        EXPECT_TRUE(test_bit(MMF_OOM_REAP_QUEUED_BIT, &a->mm->flags));
        settle();
        EXPECT_TRUE(test_kthread_ended(sharer));
        put_task_struct(sharer);

        proc *b = make_proc(20);
        atomic_inc(&b->mm->mm_users);
        current->mm = b->mm;
        test_log::clear();
        oom_request again = real_request();
        EXPECT_TRUE(out_of_memory(&again));
        current->mm = nullptr;
        atomic_dec(&b->mm->mm_users);
        std::string log = test_log::plain();
        EXPECT_NE(log.find(killed(b)), std::string::npos) << log;
        EXPECT_NE(log.find("oom killer " + std::to_string(b->t->pid) + " (prog) has mm pinned by " +
                           std::to_string(current->pid) + " (" + current->comm + ")\n"),
                  std::string::npos) << log;
        EXPECT_TRUE(test_bit(MMF_OOM_SKIP_BIT, &b->mm->flags));
        EXPECT_FALSE(test_bit(MMF_OOM_REAP_QUEUED_BIT, &b->mm->flags));
        EXPECT_FALSE(timer_pending(&b->t->oom_reaper_timer));
        for (proc *p : {a, b, bystander})
            end_proc(p);
    }, IDLE_MS);
}

TEST_F(oom_env, kill_allocating_task_kills_the_caller)
{
    run_as_process1([] {
        start_killer();
        proc *big = make_proc(30), *caller = make_proc(2, 0, "prog", false);
        caller->go = false;
        static bool result;
        caller->action = [] {
            sysctl_oom_kill_allocating_task = 1;
            oom_request oc = real_request();
            result = out_of_memory(&oc);
        };
        wake_up_new_task(caller->t);
        caller->set(&caller->go);
        settle();
        EXPECT_TRUE(result);
        std::string log = test_log::plain();
        EXPECT_NE(log.find("Out of memory (oom_kill_allocating_task): Killed process " + std::to_string(caller->t->pid)),
                  std::string::npos) << log;
        EXPECT_FALSE(__fatal_signal_pending(big->t));
        for (proc *p : {big, caller})
            end_proc(p);
    }, IDLE_MS);
}

// ---- panics ----

// The hosted RAM is shared with a forked child: each death test runs in a fresh program, so that
// what its statement does to the kernel stays out of this one's.

// Asks for memory with the only process at oom_score_adj -1000 and "panic_on_oom" as given: the
// result of out_of_memory when it returns.
bool shortage_with_only_an_unkillable_process(int panic_on_oom, int order)
{
    static bool progress;
    static int p_on_oom, ord;
    p_on_oom = panic_on_oom;
    ord = order;
    progress = true;
    run_as_process1([] {
        proc *only = make_proc(20, OOM_SCORE_ADJ_MIN);
        sysctl_panic_on_oom = p_on_oom;
        oom_request oc = real_request();
        oc.order = ord;
        progress = out_of_memory(&oc);
        sysctl_panic_on_oom = 0;
        EXPECT_FALSE(__fatal_signal_pending(only->t));
        end_proc(only);
    }, IDLE_MS);
    return progress;
}

TEST_F(oom_env, panic_on_oom_2_panics_after_the_report)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(shortage_with_only_an_unkillable_process(2, 0), "Out of memory: compulsory panic_on_oom is enabled");
}

TEST_F(oom_env, panic_on_oom_1_panics_for_a_shortage_of_the_whole_system)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(shortage_with_only_an_unkillable_process(1, 0), "Out of memory: system-wide panic_on_oom is enabled");
}

// oom_score_adj -1000 is never chosen, even as the only candidate: nothing can be killed.
TEST_F(oom_env, a_real_shortage_with_no_killable_process_panics)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(shortage_with_only_an_unkillable_process(0, 0), "System is deadlocked on memory");
}

// A system request never panics: it reports that nothing could be killed and returns.
TEST_F(oom_env, a_system_request_with_nothing_to_kill_reports_and_returns)
{
    EXPECT_FALSE(shortage_with_only_an_unkillable_process(1, -1));
    std::string log = test_log::plain();
    EXPECT_NE(log.find("Out of memory and no killable processes...\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" -1000 prog\n"), std::string::npos) << log;
}

// ---- process_mrelease ----

// A refusing notifier: unmapping without waiting fails while it is registered.
int refuse_start(mmu_notifier *, const mmu_notifier_range *) { return -EAGAIN; }
constexpr mmu_notifier_ops refusing_ops = {.invalidate_range_start = refuse_start};

TEST_F(oom_env, process_mrelease_checks_its_arguments_and_reaps_only_an_exiting_process)
{
    run_as_process1([] {
        EXPECT_EQ(sys_process_mrelease(PIDFD_SELF_THREAD_GROUP, 1), -EINVAL);
        EXPECT_EQ(sys_process_mrelease(12345, 0), -EBADF);
        EXPECT_EQ(sys_process_mrelease(-1, 0), -EBADF);
        // Process 1 has no address space of its own.
        EXPECT_EQ(sys_process_mrelease(PIDFD_SELF_THREAD_GROUP, 0), -ESRCH);

        enum setup { none, killed_first, skip_marked, write_locked, refusing };
        struct mrelease_case {
            const char *what;
            setup how;
            int pidfd;
            long ret;
            long anon_after; // -1: as before
        } cases[] = {
            {"not exiting", none, PIDFD_SELF_THREAD_GROUP, -EINVAL, -1},
            {"not exiting, already reaped", skip_marked, PIDFD_SELF_THREAD, 0, -1},
            {"exiting: its private pages go", killed_first, PIDFD_SELF_THREAD_GROUP, 0, 0},
            {"exiting, the mmap lock held and a fatal signal pending", write_locked, PIDFD_SELF_THREAD, -EINTR, -1},
            {"exiting, an area that cannot be unmapped now", refusing, PIDFD_SELF_THREAD_GROUP, -EAGAIN, -1},
        };
        for (const mrelease_case &c : cases) {
            proc *p = make_proc(6, 0, "prog", false);
            static long ret;
            static int pidfd;
            ret = 1;
            pidfd = c.pidfd;
            p->go = false;
            p->released = false;
            p->action = [] { ret = sys_process_mrelease(pidfd, 0); };
            wake_up_new_task(p->t);
            settle();
            mmu_notifier sub = {};
            sub.ops = &refusing_ops;
            if (c.how == killed_first || c.how == write_locked || c.how == refusing)
                do_send_sig_info(SIGKILL, SEND_SIG_PRIV, p->t, PIDKIND_TGID);
            if (c.how == skip_marked)
                set_bit(MMF_OOM_SKIP_BIT, &p->mm->flags);
            if (c.how == write_locked)
                mmap_write_lock(p->mm);
            if (c.how == refusing)
                ASSERT_EQ(mmu_notifier_register(&sub, p->mm), 0);
            p->set(&p->go);
            settle();
            EXPECT_TRUE(p->done) << c.what;
            EXPECT_EQ(ret, c.ret) << c.what;
            EXPECT_EQ(anon_pages(p), c.anon_after < 0 ? 6 : c.anon_after) << c.what;
            if (c.how == write_locked)
                mmap_write_unlock(p->mm);
            if (c.how == refusing)
                mmu_notifier_unregister(&sub, p->mm);
            end_proc(p);
        }
    }, IDLE_MS);
}

// Raw page frames are not the reaper's: an area of them keeps its entries while the private
// anonymous pages go.
TEST_F(oom_env, reaping_leaves_an_area_of_raw_page_frames_mapped)
{
    run_as_process1([] {
        constexpr unsigned long RAW = 0x20000000;
        page *frame = alloc_page(GFP_KERNEL | __GFP_ZERO);
        ASSERT_NE(frame, nullptr);
        proc *p = make_proc(6, 0, "prog", false);
        vm_area_struct *vma = vm_area_alloc(p->mm);
        vma->start = RAW;
        vma->end = RAW + PAGE_SIZE;
        vma->flags = RW | VM_SHARED | VM_MAYSHARE;
        vma_set_anonymous(vma);
        vma_set_page_prot(vma);
        mmap_write_lock(p->mm);
        ASSERT_EQ(insert_vm_struct(p->mm, vma), 0);
        ASSERT_EQ(remap_pfn_range(vma, RAW, page_to_pfn(frame), PAGE_SIZE, vma->page_prot), 0);
        mmap_write_unlock(p->mm);
        ASSERT_TRUE(vma->flags & VM_PFNMAP);
        static long ret;
        ret = 1;
        p->go = false;
        p->released = false;
        p->action = [] { ret = sys_process_mrelease(PIDFD_SELF_THREAD_GROUP, 0); };
        wake_up_new_task(p->t);
        settle();
        do_send_sig_info(SIGKILL, SEND_SIG_PRIV, p->t, PIDKIND_TGID);
        p->set(&p->go);
        settle();
        EXPECT_EQ(ret, 0);
        EXPECT_EQ(anon_pages(p), 0);
        u32 pmd = p->mm->pgd[RAW >> PGDIR_SHIFT];
        ASSERT_NE(pmd, 0u);
        u32 e = *pte_offset_kernel(&pmd, RAW);
        EXPECT_TRUE(pte_present(e));
        EXPECT_EQ(pte_pfn(e), page_to_pfn(frame));
        end_proc(p);
        __free_page(frame);
    }, IDLE_MS);
}
