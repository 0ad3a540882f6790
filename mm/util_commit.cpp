// Committed-memory accounting: every address-space grant adds its pages to committed_pages,
// and the overcommit policy decides whether the grant may be made (0 heuristic, 1 always,
// 2 strict limit).  The strict limit is computed in signed 64-bit arithmetic, so reserves
// larger than a small limit make it negative and refuse the request instead of wrapping.
#include <asm/page.h>
#include <vorel/atomic64.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/irqflags.h>
#include <vorel/kernel.h>
#include <vorel/mman.h>
#include <vorel/mmzone.h>
#include <vorel/printk.h>
#include <vorel/ratelimit.h>
#include <vorel/sched.h>
#include <vorel/sysctl.h>

namespace vorel {

// Requests are charged first and judged afterwards: __vm_enough_memory adds the pages to
// committed_pages, tests them under the policy in force and takes them off again if it refuses. A
// granted charge stays until vm_unacct_memory gives it back. Under the strict policy the running
// total is held against vm_commit_limit, less a reserve for callers without cap_sys_admin. The
// sysctl handlers change the globals these checks read, so a new policy or limit governs later
// requests and leaves charges already made alone.
constinit int sysctl_overcommit_memory = OVERCOMMIT_GUESS;
constinit int sysctl_overcommit_ratio = 50;
// In KiB; while nonzero it replaces the ratio in vm_commit_limit.
constinit unsigned long sysctl_overcommit_kbytes;
constinit unsigned long sysctl_user_reserve_kbytes = 131072;
constinit unsigned long sysctl_admin_reserve_kbytes = 8192;
constinit atomic64_t committed_pages{};
// There is no swap in this kernel.
constinit unsigned long total_swap_pages;

s64 vm_memory_committed() { return atomic64_read(&committed_pages); }

// The caller must give back exactly the count it was charged, since the counter is not checked
// against zero.
void vm_unacct_memory(long pages) { atomic64_sub(pages, &committed_pages); }

// Nothing is cached per CPU on a uniprocessor.
void sync_overcommit_as() {}

// The result is in pages. The percentage is taken in 64 bits so that the product cannot wrap:
// 262144 pages at 50 percent allow 131072.
unsigned long vm_commit_limit()
{
    unsigned long allowed;
    if (sysctl_overcommit_kbytes)
        allowed = sysctl_overcommit_kbytes >> (PAGE_SHIFT - 10);
    else
        allowed = u32(u64(totalram_pages()) * unsigned(sysctl_overcommit_ratio) / 100);
    return allowed + total_swap_pages;
}

// Returns 0 with the pages charged, or -ENOMEM with this request's charge withdrawn.
int __vm_enough_memory(mm_struct *mm, long pages, bool cap_sys_admin)
{
    static DEFINE_RATELIMIT_STATE(vem_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
    {
        unsigned long flags;
        local_irq_save(flags);
        atomic64_add(pages, &committed_pages);
        local_irq_restore(flags);
    }
    if (sysctl_overcommit_memory == OVERCOMMIT_ALWAYS)
        return 0;
    if (sysctl_overcommit_memory == OVERCOMMIT_GUESS) {
        // The heuristic weighs this request alone, whatever is already committed, and refuses it
        // just when it exceeds RAM and swap together.
        if (pages <= long(totalram_pages() + total_swap_pages))
            return 0;
        goto error;
    }
    {
        s64 allowed = s64(vm_commit_limit());
        // With 4 KiB pages the default 8192 KiB keeps 2048 pages out of reach of ordinary callers.
        if (!cap_sys_admin)
            allowed -= s64(sysctl_admin_reserve_kbytes >> (PAGE_SHIFT - 10));
        if (mm) {
            // Address spaces here record no mapped pages: the process's share is 0.
            s64 mapped = 0;
            s64 reserve = s64(sysctl_user_reserve_kbytes >> (PAGE_SHIFT - 10));
            allowed -= min(mapped / 32, reserve);
        }
        // The total already includes this request, and reaching the limit is a refusal: with 1000
        // allowed and 990 committed before, 9 pages pass (999) and 10 fail (1000).
        if (atomic64_read(&committed_pages) < allowed)
            return 0;
    }
error:
    // The rate limit covers the message alone; the charge is withdrawn on every refusal.
    if (__ratelimit(&vem_rs))
        pr_warn("%s: pid: %d, comm: %s, bytes: %lu not enough memory for the allocation\n", "__vm_enough_memory",
                current->pid, current->comm, (unsigned long)pages << PAGE_SHIFT);
    {
        unsigned long flags;
        local_irq_save(flags);
        atomic64_sub(pages, &committed_pages);
        local_irq_restore(flags);
    }
    return -ENOMEM;
}

int overcommit_policy_handler(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    if (!write)
        return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    // Parsed into a copy, so that a bad write changes nothing.
    int new_policy = -1;
    // The copy keeps the table's bounds, so the 0 to 2 range check still applies.
    ctl_table t = *table;
    t.data = &new_policy;
    int ret = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
    // A value of -1 is outside the permitted range, so finding it here means nothing was parsed
    // and the policy stays.
    if (ret || new_policy == -1)
        return ret;
    if (new_policy == OVERCOMMIT_NEVER)
        sync_overcommit_as();
    sysctl_overcommit_memory = new_policy;
    return 0;
}

int overcommit_ratio_handler(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    int ret = proc_dointvec(table, write, buffer, lenp, ppos);
    // Without this, a nonzero KiB limit would go on overriding the ratio just written.
    if (ret == 0 && write)
        sysctl_overcommit_kbytes = 0;
    return ret;
}

int overcommit_kbytes_handler(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
    // Writing 0 here leaves both settings at zero, and the limit is then total_swap_pages alone.
    if (ret == 0 && write)
        sysctl_overcommit_ratio = 0;
    return ret;
}

const ctl_table util_sysctl_table[] = {
    {.procname = "overcommit_memory", .data = &sysctl_overcommit_memory, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = overcommit_policy_handler, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_TWO},
    {.procname = "overcommit_ratio", .data = &sysctl_overcommit_ratio, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = overcommit_ratio_handler},
    {.procname = "overcommit_kbytes", .data = &sysctl_overcommit_kbytes, .maxlen = sizeof(unsigned long),
     .mode = 0644, .proc_handler = overcommit_kbytes_handler},
    {.procname = "user_reserve_kbytes", .data = &sysctl_user_reserve_kbytes, .maxlen = sizeof(unsigned long),
     .mode = 0644, .proc_handler = proc_doulongvec_minmax},
    {.procname = "admin_reserve_kbytes", .data = &sysctl_admin_reserve_kbytes, .maxlen = sizeof(unsigned long),
     .mode = 0644, .proc_handler = proc_doulongvec_minmax},
};
const unsigned util_sysctl_table_size = ARRAY_SIZE(util_sysctl_table);

// The counter starts at zero.
int init_vm_util_sysctls()
{
    atomic64_set(&committed_pages, 0);
    register_sysctl_init("vm", util_sysctl_table);
    return 0;
}
subsys_initcall(init_vm_util_sysctls);

} // namespace vorel
