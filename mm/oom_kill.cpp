// The out-of-memory killer: the report, the panic settings and the path where nothing can be
// killed.  The victim scan walks the process list, which the process code provides; until it
// exists there is no process to choose.
#include <vorel/kernel.h>

#include "internal.h"

namespace vorel {

constinit int sysctl_panic_on_oom{};
constinit int sysctl_oom_kill_allocating_task{};
constinit int sysctl_oom_dump_tasks = 1;
constinit bool oom_killer_disabled{};

namespace {

bool is_sysrq_oom(const oom_control *oc) { return oc->order == -1; }

void dump_header(oom_control *oc)
{
    _printk("\001" "4" "%s invoked oom-killer: gfp_mask=%#x(%pGg), order=%d, oom_score_adj=%d\n", current_comm(),
            oc->gfp_mask, &oc->gfp_mask, oc->order, 0);
    dump_stack();
    __show_mem(SHOW_MEM_FILTER_NODES, oc->nodemask, gfp_zone(oc->gfp_mask));
    if (sysctl_oom_dump_tasks) {
        _printk("\001" "6" "Tasks state (memory values in pages):\n");
        _printk("\001" "6" "[  pid  ]   uid  tgid total_vm      rss rss_anon rss_file rss_shmem pgtables_bytes "
                "swapents oom_score_adj name\n");
    }
}

} // namespace

constinit DEFINE_MUTEX(oom_mutex);

bool out_of_memory(oom_control *oc)
{
    if (oom_killer_disabled)
        return false;
    // Requests that were not allowed file-system reclaim do not kill.
    if (!(oc->gfp_mask & __GFP_FS))
        return true;
    oc->constraint = 0; // CONSTRAINT_NONE
    oc->totalpages = totalram_pages();
    if (sysctl_panic_on_oom == 2 || sysctl_panic_on_oom == 1) {
        if (!is_sysrq_oom(oc)) {
            dump_header(oc);
            panic("Out of memory: %s panic_on_oom is enabled\n", sysctl_panic_on_oom == 2 ? "compulsory" : "system-wide");
        }
    }
    oc->chosen = nullptr;
    oc->chosen_points = long(int(0x80000000u));
    if (!oc->chosen) {
        dump_header(oc);
        _printk("\001" "4" "Out of memory and no killable processes...\n");
        if (!is_sysrq_oom(oc))
            panic("System is deadlocked on memory\n");
    }
    return oc->chosen != nullptr;
}

} // namespace vorel
