// Committed-memory accounting and the overcommit policy.
#pragma once

#include <vorel/atomic64.h>
#include <vorel/mm_types.h>
#include <vorel/sysctl.h>

namespace vorel {

constexpr int OVERCOMMIT_GUESS = 0;
constexpr int OVERCOMMIT_ALWAYS = 1;
constexpr int OVERCOMMIT_NEVER = 2;

extern int sysctl_overcommit_memory, sysctl_overcommit_ratio;
extern unsigned long sysctl_overcommit_kbytes, sysctl_user_reserve_kbytes, sysctl_admin_reserve_kbytes;
extern atomic64_t committed_pages;
extern unsigned long total_swap_pages;
// Swap pages free for new slots (mm/swapfile.cpp).
extern atomic_long_t nr_swap_pages;
inline long get_nr_swap_pages() { return atomic_long_read(&nr_swap_pages); }

// 0 when pages more may be committed, else -ENOMEM (the count is left as it was).
int __vm_enough_memory(mm_struct *mm, long pages, bool cap_sys_admin);
unsigned long vm_commit_limit();
// Gives back pages committed earlier.
void vm_unacct_memory(long pages);
s64 vm_memory_committed();
void sync_overcommit_as();

int overcommit_policy_handler(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int overcommit_ratio_handler(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int overcommit_kbytes_handler(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
extern const ctl_table util_sysctl_table[];
extern const unsigned util_sysctl_table_size;
int init_vm_util_sysctls();

} // namespace vorel
