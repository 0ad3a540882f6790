// The out-of-memory killer on the console: user processes, each with an address space of its
// own, store to their anonymous pages until the page allocator cannot go on.  A keeper with
// oom_score_adj -1000 holds the most memory, a sleeper the second most: after touching its
// pages it sleeps uninterruptibly in a hook of this routine, so SIGKILL cannot be delivered to
// it.  A small counter keeps running in user mode, and a grower stores to an area larger than
// the console's memory.  The grower's fault finds no memory: the sleeper is chosen and killed,
// the next scans wait for it, and two seconds later the "oom_reaper" thread unmaps its memory.
// The grower goes on until memory runs out again and is then killed itself (its score is now
// the largest); the counter still counts and the keeper is alive.  The killer is started as
// its initcall starts it, and prints the task table (oom_dump_tasks is 1).
#include "image_test.h"
#include "user_space.h"
#include "wq_online.h"

#include "../shared/test_kthread.h"
#include <asm/cacheflush.h>
#include <asm/page.h>
#include <vorel/err.h>
#include <vorel/gfp.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/oom.h>
#include <vorel/pgtable.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/string.h>
#include <vorel/task.h>
#include <vorel/vmstat.h>

#include "../../mm/internal.h"

extern "C" {
extern const char image_user_code_start[], image_user_code_end[], image_user_store_pages[],
    image_user_store_pages_exit[], image_user_count[], image_user_count_exit[];
}

namespace vorel {

using namespace image;

namespace {

constexpr unsigned long AREA = 0x30000000;
constexpr unsigned long RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
constexpr unsigned CODE_PAGES = 2;

// The user code, shared by every process as a special mapping of the same pages.
constinit page *code_pages[CODE_PAGES + 1] = {};
constinit vm_special_mapping code_map = {"[oom-test-code]", code_pages, nullptr, nullptr, nullptr};

enum class after_touch { count, sleep_hard, sleep_killable };

// One process of the routine.
struct oom_proc {
    const char *name;
    unsigned long area_pages;  // its anonymous area
    unsigned long touch_pages; // the pages its first run stores to
    after_touch then;
    int adj;
    mm_struct *mm;
    task_struct *task;
    bool touched;  // the first run reached its end
    bool released; // the sleeper may go on
};

unsigned long user_code(const char *sym) { return USER_CODE + (sym - image_user_code_start); }

void run_user(unsigned long nip, unsigned long exit_nip, unsigned long a, unsigned long b)
{
    run r = {};
    r.nip = nip;
    r.exit_nip = exit_nip;
    r.msr = MSR_USER;
    r.args[0] = a;
    r.args[1] = b;
    r.stack = new_task_stack(false);
    if (r.stack)
        run_code(&r);
}

int proc_fn(void *arg)
{
    auto *p = static_cast<oom_proc *>(arg);
    run_user(user_code(image_user_store_pages), user_code(image_user_store_pages_exit), AREA, p->touch_pages);
    WRITE_ONCE(p->touched, true);
    switch (p->then) {
    case after_touch::sleep_hard:
        // The hook that keeps SIGKILL from being delivered: an uninterruptible sleep.
        for (;;) {
            set_current_state(TASK_UNINTERRUPTIBLE);
            if (READ_ONCE(p->released))
                break;
            schedule();
        }
        __set_current_state(TASK_RUNNING);
        fallthrough;
    case after_touch::count:
        // Counts in the area's first word until a signal ends the process.
        run_user(user_code(image_user_count), user_code(image_user_count_exit), AREA, 0);
        break;
    case after_touch::sleep_killable:
        while (!fatal_signal_pending(current))
            schedule_timeout_killable(100);
        break;
    }
    do_exit(0);
}

bool code_pages_make()
{
    unsigned long size = image_user_code_end - image_user_code_start;
    if (size > CODE_PAGES * PAGE_SIZE)
        return false;
    for (unsigned i = 0; i < CODE_PAGES; i++) {
        code_pages[i] = alloc_page(GFP_KERNEL | __GFP_ZERO);
        if (!code_pages[i])
            return false;
        unsigned long off = i * PAGE_SIZE, n = size > off ? (size - off < PAGE_SIZE ? size - off : PAGE_SIZE) : 0;
        void *va = page_address(code_pages[i]);
        memcpy(va, image_user_code_start + off, n);
        flush_icache_range(reinterpret_cast<unsigned long>(va), reinterpret_cast<unsigned long>(va) + PAGE_SIZE);
    }
    return true;
}

// The process's address space: the code and its anonymous area, torn down by its own exit (the
// routine keeps only a reference to the record).
bool proc_start(oom_proc *p)
{
    mm_struct *mm = mm_alloc();
    if (!mm)
        return false;
    mmap_write_lock(mm);
    vm_area_struct *code = _install_special_mapping(mm, USER_CODE, CODE_PAGES * PAGE_SIZE,
                                                    VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYEXEC, &code_map);
    mmap_write_unlock(mm);
    if (IS_ERR(code) || !new_anon_area(mm, AREA, p->area_pages * PAGE_SIZE, RW)) {
        mmput(mm);
        return false;
    }
    vm_stat_account(mm, RW, long(p->area_pages));
    task_struct *t = test_kthread(proc_fn, p, false, p->name, true);
    if (!t) {
        mmput(mm);
        return false;
    }
    t->signal->oom_score_adj = s16(p->adj);
    mm_task_attach(t, mm);
    mmgrab(mm);
    mmput(mm);
    p->mm = mm;
    p->task = t;
    wake_up_new_task(t);
    printk(KERN_INFO "oom-test: %s runs as pid %d, oom_score_adj %d, %lu pages\n", p->name, t->pid, p->adj,
           p->touch_pages);
    return true;
}

bool ended(oom_proc *p) { return test_kthread_ended(p->task); }
bool touched(oom_proc *p) { return READ_ONCE(p->touched); }

u32 counter_of(oom_proc *p)
{
    u8 *b = mm_user_byte(p->mm, AREA);
    return b ? *reinterpret_cast<volatile u32 *>(b) : 0;
}

// The counter's value the next wait compares with.
constinit u32 counter_seen = 0;
bool counter_moved(oom_proc *p) { return counter_of(p) != counter_seen; }

// Waits up to ticks for cond(p); false on the time-out.
bool wait_for(bool (*cond)(oom_proc *), oom_proc *p, long ticks)
{
    for (long i = 0; i < ticks && !cond(p); i += 10)
        schedule_timeout_uninterruptible(10);
    return cond(p);
}

void proc_end(oom_proc *p)
{
    run_abandon(p->task);
    put_task_struct(p->task);
    mmdrop(p->mm);
}

int oom_body()
{
    gfp_allow_all();
    kernel_sigaction(SIGCHLD, SIG_IGN);
    IMAGE_CHECK(init_per_zone_wmark_min() == 0);
    IMAGE_CHECK(oom_init() == 0);
    IMAGE_CHECK(oom_reaper_th && !strcmp(oom_reaper_th->comm, "oom_reaper"));
    printk(KERN_INFO "oom-test: %s runs as pid %d\n", oom_reaper_th->comm, oom_reaper_th->pid);
    IMAGE_CHECK(sysctl_oom_dump_tasks == 1 && sysctl_panic_on_oom == 0);
    IMAGE_CHECK(code_pages_make());

    unsigned long free = global_zone_page_state(NR_FREE_PAGES), ram = totalram_pages();
    unsigned long big = free * 34 / 100;
    static oom_proc keeper = {"oom-keeper", big + 64, big + 64, after_touch::sleep_killable, OOM_SCORE_ADJ_MIN};
    static oom_proc sleeper = {"oom-sleeper", big, big, after_touch::sleep_hard, 0};
    static oom_proc counter = {"oom-counter", 64, 64, after_touch::count, 0};
    static oom_proc grower = {"oom-grower", 2 * ram, 2 * ram, after_touch::count, 0};
    unsigned long kills0 = vm_event_states.event[OOM_KILL];

    oom_proc *first[] = {&keeper, &sleeper, &counter};
    for (oom_proc *p : first) {
        IMAGE_CHECK(proc_start(p));
        IMAGE_CHECK(wait_for(touched, p, 60000));
    }
    counter_seen = 0;
    IMAGE_CHECK(wait_for(counter_moved, &counter, 1000));
    IMAGE_CHECK(vm_event_states.event[OOM_KILL] == kills0);

    // The grower runs the allocator out of memory twice: the sleeper goes first (reaped, as it
    // cannot exit), then the grower itself.
    IMAGE_CHECK(proc_start(&grower));
    IMAGE_CHECK(wait_for(ended, &grower, 120000));
    IMAGE_CHECK(!grower.touched);
    unsigned long kills = vm_event_states.event[OOM_KILL] - kills0;
    printk(KERN_INFO "oom-test: the grower ended; %lu processes killed\n", kills);
    IMAGE_CHECK(kills == 2);

    // The sleeper is still asleep, with SIGKILL pending and its memory reaped.
    IMAGE_CHECK(!ended(&sleeper) && READ_ONCE(sleeper.task->state) == TASK_UNINTERRUPTIBLE);
    IMAGE_CHECK(__fatal_signal_pending(sleeper.task) && sleeper.task->signal->oom_mm == sleeper.mm);
    IMAGE_CHECK(test_bit(MMF_OOM_SKIP_BIT, &sleeper.mm->flags));
    IMAGE_CHECK(get_mm_counter(sleeper.mm, MM_ANONPAGES) == 0);
    printk(KERN_INFO "oom-test: the sleeper (pid %d) sleeps with SIGKILL pending, %lld anonymous pages left\n",
           sleeper.task->pid, get_mm_counter(sleeper.mm, MM_ANONPAGES));

    // The others were never signalled: the counter counts on, the keeper keeps its memory.
    u32 c0 = counter_seen = counter_of(&counter);
    IMAGE_CHECK(wait_for(counter_moved, &counter, 1000));
    IMAGE_CHECK(!ended(&counter) && !__fatal_signal_pending(counter.task) && !counter.task->signal->oom_mm);
    IMAGE_CHECK(!ended(&keeper) && !__fatal_signal_pending(keeper.task) && !keeper.task->signal->oom_mm);
    IMAGE_CHECK((unsigned long)get_mm_counter(keeper.mm, MM_ANONPAGES) >= keeper.touch_pages);
    printk(KERN_INFO "oom-test: the counter counts on (%u, then %u); the keeper keeps its %lld pages\n", c0,
           counter_of(&counter), get_mm_counter(keeper.mm, MM_ANONPAGES));

    // Woken, the sleeper dies of its SIGKILL on its way back to user space.
    WRITE_ONCE(sleeper.released, true);
    wake_up_process(sleeper.task);
    IMAGE_CHECK(wait_for(ended, &sleeper, 10000));
    oom_proc *rest[] = {&counter, &keeper};
    for (oom_proc *p : rest) {
        do_send_sig_info(SIGKILL, SEND_SIG_PRIV, p->task, PIDKIND_TGID);
        IMAGE_CHECK(wait_for(ended, p, 10000));
    }
    IMAGE_CHECK(atomic_read(&oom_victims) == 0);
    oom_proc *all[] = {&keeper, &sleeper, &counter, &grower};
    for (oom_proc *p : all)
        proc_end(p);
    for (page *pg : code_pages)
        if (pg)
            __free_page(pg);
    printk(KERN_INFO "oom-test: every process ended, no victim left\n");
    return 0;
}

} // namespace

IMAGE_TEST(oom)
{
    int rc = image_run_as_process1(oom_body, "oom-test", false);
    printk(KERN_INFO "oom-test: process 1 finished with %d\n", rc);
    return rc;
}

} // namespace vorel
