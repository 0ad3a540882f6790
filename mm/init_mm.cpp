// The kernel's address space; start-up records the image's bounds in it.  The boot task holds
// the first reference and every task that borrows it adds one; its directory is the boot page
// directory, whose kernel half every other directory copies, and its count never reaches 0.
#include <vorel/bug.h>
#include <vorel/cred.h>
#include <vorel/maple_tree.h>
#include <vorel/mm.h>
#include <asm/layout.h>
#include <asm/mmu_32.h>

namespace vorel {

constinit mm_struct init_mm = {
    .mm_mt = MTREE_INIT(init_mm.mm_mt, MM_MT_FLAGS),
    .mmap_base = 0,
    .task_size = user_addr_limit,
    .pgd = swapper_pg_dir,
    .membarrier_state = ATOMIC_INIT(0),
    .mm_users = ATOMIC_INIT(2),
    .mm_count = ATOMIC_INIT(1),
    .map_count = 0,
    .page_table_lock = {},
    .mmap_lock = __RWSEM_INITIALIZER(init_mm.mmap_lock),
    .mmlist = LIST_HEAD_INIT(init_mm.mmlist),
    .hiwater_rss = 0,
    .hiwater_vm = 0,
    .total_vm = 0,
    .locked_vm = 0,
    .pinned_vm = {},
    .data_vm = 0,
    .exec_vm = 0,
    .stack_vm = 0,
    .def_flags = 0,
    .arg_lock = {},
    .start_code = 0,
    .end_code = 0,
    .start_data = 0,
    .end_data = 0,
    .start_brk = 0,
    .brk = 0,
    .start_stack = 0,
    .arg_start = 0,
    .arg_end = 0,
    .env_start = 0,
    .env_end = 0,
    .saved_auxv = {},
    .rss_stat = {},
    .pgtables_bytes = ATOMIC_LONG_INIT(0),
    .context = {.id = 0, .sr0 = 0, .vdso = 0}, // the kernel's context, never handed out
    .flags = 0,
    .cpu_bitmap = 1,
    .exe_file = nullptr,
    .binfmt = nullptr,
    .user_ns = &init_user_ns,
    .notifier_subscriptions = nullptr,
    .futex_hash_lock = __MUTEX_INITIALIZER(init_mm.futex_hash_lock),
    .futex_phash = nullptr,
    .futex_phash_new = nullptr,
    .futex_batches = 0,
    .futex_rcu = {},
    .futex_atomic = ATOMIC_LONG_INIT(0),
    .futex_ref = nullptr,
};

} // namespace vorel
