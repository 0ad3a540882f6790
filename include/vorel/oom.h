// The out-of-memory killer's interfaces for the rest of the kernel: the notifiers, the switch
// used around suspend, the victims' marks and the exit path's end of them, the fault path's
// report, the reaper and the process memory-release call.
#pragma once

#include <vorel/atomic.h>
#include <vorel/notifier.h>
#include <vorel/sysctl.h>
#include <vorel/types.h>

namespace vorel {

struct task_struct;
struct mm_struct;
struct pt_regs;
struct timer_list;
struct zonelist;
struct mutex;

// Out-of-memory killer (oom_kill.cpp): the caller fills the zone list, node mask, flags and
// order (-1: a system-request call, never an allocation failure); the killer fills the rest.
// chosen is the task picked (with a reference), null, or oom_victim_pending() when a victim
// chosen earlier is still on its way out.
enum oom_constraint { CONSTRAINT_NONE, CONSTRAINT_CPUSET, CONSTRAINT_MEMORY_POLICY, CONSTRAINT_MEMCG };
struct oom_request {
    struct zonelist *zonelist;
    const void *nodemask;
    void *memcg;
    gfp_t gfp_mask;
    int order;
    unsigned long totalpages;
    task_struct *chosen;
    long chosen_points;
    oom_constraint constraint;
};
inline task_struct *oom_victim_pending() { return reinterpret_cast<task_struct *>(-1l); }
// True when progress can be expected: a victim was chosen, or one is already dying.
bool out_of_memory(oom_request *oc);
// Kills oc->chosen (whose reference it takes over) and the other users of its address space.
void oom_kill_process(oom_request *oc, const char *message);
extern mutex oom_mutex; // one out-of-memory decision at a time

// oom_score_adj bounds: -1000 means never kill.
constexpr int OOM_SCORE_ADJ_MIN = -1000;
constexpr int OOM_SCORE_ADJ_MAX = 1000;

// Callbacks get a pointer to a count of freed pages to add to.
int register_oom_notifier(notifier_block *nb);
int unregister_oom_notifier(notifier_block *nb);
// Turns the killer off once no victim is left (false on timeout or interruption), and on again.
bool oom_killer_disable(long timeout);
void oom_killer_enable();
extern bool oom_killer_disabled;
// A page fault that ended out of memory: it is retried.
void pagefault_out_of_memory();

// Victims: the memory-die flag, the address space recorded in the signal record and the victim
// count.  exit_oom_victim is called by the exit path once the victim let its address space go.
void mark_oom_victim(task_struct *tsk);
extern atomic_t oom_victims;
void exit_oom_victim();
// Whether the process is a victim already (its signal record holds an address space).
bool tsk_is_oom_victim(task_struct *tsk);
// Whether the task's exit frees its address space anyway (no one else keeps it alive).
bool task_will_free_mem(task_struct *task);
bool __task_will_free_mem(task_struct *task);
// Whether a thread of the process uses mm (the first thread with an address space decides).
bool process_shares_mm(task_struct *p, mm_struct *mm);
// The first thread of the group that still has an address space, returned with its task lock
// held; null when every thread has let its address space go.
task_struct *find_lock_task_mm(task_struct *p);
// Process 1 and kernel threads are never killed.
bool oom_unkillable_task(task_struct *p);
// The score of a task for the victim choice: its resident, swap and page-table pages plus
// oom_score_adj thousandths of totalpages; the smallest 32-bit value for a task that must not
// be chosen.
long oom_badness(task_struct *p, unsigned long totalpages);

// The reaper: the victim is handed to the "oom_reaper" thread 2 seconds after the kill unless
// it exited meanwhile.
constexpr unsigned long OOM_REAPER_DELAY = 2000; // ticks
constexpr int MAX_OOM_REAP_RETRIES = 10;
void queue_oom_reaper(task_struct *tsk);
// Unmaps the private memory of a victim's address space (the caller holds its mmap lock for
// reading): true when every area went.
bool __oom_reap_task_mm(mm_struct *mm);
void wake_oom_reaper(timer_list *timer);
int oom_reaper(void *unused);
extern task_struct *oom_reaper_th;

// process_mrelease(pidfd, flags): reaps the private memory of a process that is on its way out.
long sys_process_mrelease(int pidfd, unsigned int flags);
long sys_process_mrelease(const pt_regs *regs);

// Starts the reaper thread and registers "vm_oom_kill_table" (subsystem level).
int oom_init();

extern int sysctl_panic_on_oom, sysctl_oom_kill_allocating_task, sysctl_oom_dump_tasks;

struct mutex;
struct task_struct;
// Serialises the copies and writes of a process's out-of-memory score.
extern mutex oom_adjust_lock;

// The score oom_badness gives a task that must not be chosen: the smallest 32-bit value.
constexpr long OOM_BADNESS_MIN = -2147483647L - 1;
extern const ctl_table vm_oom_kill_table[];
extern const unsigned vm_oom_kill_table_size;

} // namespace vorel
