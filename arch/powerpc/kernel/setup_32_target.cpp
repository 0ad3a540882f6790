// The boot path's C++ steps: early_init (translation off, at the image's run address),
// machine_init (translation on, the boot BATs and early hash table), and the generic
// restart, halt and hang paths.
#include <vorel/jump_label.h>
#include <asm/code_patching.h>
#include <asm/cputable.h>
#include <asm/irqflags.h>
#include <asm/layout.h>
#include <asm/mmu_32.h>
#include <asm/prom.h>
#include <asm/reg.h>
#include <asm/udbg.h>
#include <vorel/init.h>
#include <vorel/printk.h>
#include <vorel/cred.h>
#include <vorel/fdtable.h>
#include <vorel/fs_struct.h>
#include <vorel/mm_types.h>
#include <vorel/nsproxy.h>
#include <vorel/pid.h>
#include <vorel/sched_signal.h>
#include <vorel/sched.h>
#include <vorel/string.h>

extern "C" char __bss_start[], _end[];

namespace vorel {

// The initial task and its 8 KiB stack (initialised data: the entry path runs on this stack
// while it clears the zero-initialised data).  Aligned to 16 KiB like every kernel stack: the
// exception entry takes a frame with address bit 0x2000 set for an overflow below the stack.
extern "C" constinit u8 init_thread_union[THREAD_SIZE] __attribute__((aligned(THREAD_ALIGN), section(".data..init_task"))) = {};
extern "C" constinit task_struct init_task = {
    .state = TASK_RUNNING,
    .stack = init_thread_union,
    .usage = ATOMIC_INIT(2),
    .flags = PF_KTHREAD,
    .prio = 120,
    .static_prio = 120,
    .normal_prio = 120,
    .nr_cpus_allowed = 1,
    .cpus_ptr = &init_task.cpus_mask,
    .cpus_mask = {1},
    .rcu_node_entry = LIST_HEAD_INIT(init_task.rcu_node_entry),
    .tasks = LIST_HEAD_INIT(init_task.tasks),
    .active_mm = &init_mm,
    .real_parent = &init_task,
    .parent = &init_task,
    .children = LIST_HEAD_INIT(init_task.children),
    .sibling = LIST_HEAD_INIT(init_task.sibling),
    .group_leader = &init_task,
    .ptraced = LIST_HEAD_INIT(init_task.ptraced),
    .ptrace_entry = LIST_HEAD_INIT(init_task.ptrace_entry),
    .thread_pid = &init_struct_pid,
    .thread_node = LIST_HEAD_INIT(init_task.thread_node),
    .real_cred = &init_cred,
    .cred = &init_cred,
    .comm = "swapper",
    .sysvshm = LIST_HEAD_INIT(init_task.sysvshm),
    .fs = &init_fs,
    .files = &init_files,
    .nsproxy = &init_nsproxy,
    .signal = &init_signals,
    .sighand = &init_sighand,
    .pending = {.list = LIST_HEAD_INIT(init_task.pending.list), .signal = 0},
    .pi_state_list = LIST_HEAD_INIT(init_task.pi_state_list),
    .futex_exit_mutex = __MUTEX_INITIALIZER(init_task.futex_exit_mutex),
    .rseq_cpu_id = -1,
    .nr_dirtied_pause = 32,
    // Every task inherits it: restart_syscall with nothing interrupted fails with -EINTR.
    .restart_block = {.fn = do_no_restart_syscall},
    .rcu_users = ATOMIC_INIT(2),
    .stack_vm_area = nullptr,
    .stack_refcount = ATOMIC_INIT(1),
};
static_assert(__builtin_offsetof(task_struct, thread) == 40);

// Patch the feature sections for the selected processor (translation off: every address is
// taken through the relocation offset).
void apply_feature_fixups()
{
    unsigned long off = reloc_offset();
    cpu_spec *cs = add_reloc_offset(*add_reloc_offset(&cur_cpu_spec, off), off);
    *add_reloc_offset(&saved_cpu_features, off) = cs->cpu_features;
    *add_reloc_offset(&saved_mmu_features, off) = cs->mmu_features;
    do_feature_fixups(cs->cpu_features, add_reloc_offset(__start___ftr_fixup, off),
                      add_reloc_offset(__stop___ftr_fixup, off));
    do_feature_fixups(cs->mmu_features, add_reloc_offset(__start___mmu_ftr_fixup, off),
                      add_reloc_offset(__stop___mmu_ftr_fixup, off));
    do_lwsync_fixups(cs->cpu_features, add_reloc_offset(__start___lwsync_fixup, off),
                     add_reloc_offset(__stop___lwsync_fixup, off));
}

extern "C" unsigned long early_init(unsigned long dt_ptr)
{
    unsigned long offset = reloc_offset();
    if (*add_reloc_offset(&kernel_virt_base, offset) == PAGE_OFFSET)
        memset(add_reloc_offset(__bss_start, offset), 0, size_t(_end - __bss_start));
    identify_cpu(offset, mfspr<SPRN_PVR>());
    apply_feature_fixups();
    return *add_reloc_offset(&kernel_virt_base, offset) + offset;
}

void setup_feature_keys()
{
    jump_label_init();
    cpu_feature_keys_init();
    mmu_feature_keys_init();
    feature_checks_ready = true;
}

// The memcpy and memset cache-line paths may zero-allocate lines once the data cache is on.
static void enable_dcache_patch_sites();

extern "C" void machine_init(u64 dt_ptr)
{
    setup_feature_keys();
    enable_dcache_patch_sites();
    early_ioremap_init();
    udbg_early_init();
    early_init_devtree(reinterpret_cast<void *>(static_cast<unsigned long>(dt_ptr) + PAGE_OFFSET));
    udbg_check_immortal(boot_cmdline);
    // early_init_mmu: nothing to do on this processor family.
}

} // namespace vorel

#include <asm/patch_site.h>

namespace vorel {
static void enable_dcache_patch_sites()
{
    for (const s32 *site = __start___dcache_patch_sites; site < __stop___dcache_patch_sites; site++)
        patch_instruction(patch_site_addr(site), PPC_INST_NOP);
}
} // namespace vorel
