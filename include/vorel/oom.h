// The out-of-memory killer's interfaces for the rest of the kernel.
#pragma once

#include <vorel/notifier.h>
#include <vorel/sysctl.h>

namespace vorel {

// Callbacks get a pointer to a count of freed pages to add to.
int register_oom_notifier(notifier_block *nb);
int unregister_oom_notifier(notifier_block *nb);
// Turns the killer off once no victim is left (false on timeout or interruption), and on again.
bool oom_killer_disable(long timeout);
void oom_killer_enable();
extern bool oom_killer_disabled;
// A page fault that ended out of memory: it is retried.
void pagefault_out_of_memory();

extern int sysctl_panic_on_oom, sysctl_oom_kill_allocating_task, sysctl_oom_dump_tasks;

struct mutex;
struct task_struct;
// Serialises the copies and writes of a process's out-of-memory score.
extern mutex oom_adjust_lock;

// The range of a process's bias (signal record's oom_score_adj); the lowest means never.
constexpr int OOM_SCORE_ADJ_MIN = -1000;
constexpr int OOM_SCORE_ADJ_MAX = 1000;
// The score of a task for victim choice out of totalpages of memory: its resident, swapped
// and page-table pages plus its bias in thousandths of totalpages; OOM_BADNESS_MIN (the smallest
// 32-bit value) for a task that must not be chosen.
constexpr long OOM_BADNESS_MIN = -2147483647L - 1;
long oom_badness(task_struct *p, unsigned long totalpages);
extern const ctl_table vm_oom_kill_table[];
extern const unsigned vm_oom_kill_table_size;

} // namespace vorel
