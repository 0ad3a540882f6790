// Executable memory: vmalloc'd pages for module text and data in the window each type was given
// at boot (with a second window when the first is full), mapped with the type's protection.
// The table is written once by execmem_init and only read afterwards.
#include <asm/layout.h>
#include <vorel/bug.h>
#include <vorel/execmem.h>
#include <vorel/gfp.h>
#include <vorel/kernel.h>
#include <vorel/memblock.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>
#include <vorel/ratelimit.h>
#include <vorel/vmalloc.h>

namespace vorel {

namespace {

// Serves executable-memory requests from a table of address ranges indexed by type. At boot,
// execmem_init takes the architecture's table or builds a default, validates it, fills the gaps
// and only then publishes the pointer that allocation, address reservation and queries test first.
// Allocation tries a type's main window and then its fallback, and freeing goes straight to vfree.
constexpr u32 PAGE_KERNEL_EXEC_PROT = 0x795;
constexpr u32 PAGE_KERNEL_DATA_PROT = 0x595;

// Starts zeroed, so the types other than the default have no start address and are filled in by
// execmem_init_missing.
constinit execmem_info default_execmem_info = {};
// Stays null until execmem_init succeeds; until then execmem_alloc and execmem_vmap return null.
constinit execmem_info *execmem_info_p = nullptr;

void *execmem_vmalloc(const execmem_range *range, size_t size, u32 pgprot, unsigned long vm_flags)
{
    gfp_t gfp_flags = GFP_KERNEL | __GFP_NOWARN;
    void *p = __vmalloc_node_range_noprof(size, range->alignment, range->start, range->end, gfp_flags, pgprot,
                                          vm_flags, NUMA_NO_NODE, __builtin_return_address(0));
    // A zero fallback_start means there is no second window. __GFP_NOWARN keeps the allocator
    // quiet, so the only message is the rate-limited one below, after every window has failed.
    if (!p && range->fallback_start)
        p = __vmalloc_node_range_noprof(size, range->alignment, range->fallback_start, range->fallback_end,
                                        gfp_flags, pgprot, vm_flags, NUMA_NO_NODE, __builtin_return_address(0));
    if (!p) {
        pr_warn_ratelimited("execmem: unable to allocate memory\n");
        return nullptr;
    }
    return p;
}

// Only the default range must be complete, because the others borrow from it. On false,
// execmem_init leaves the table unpublished.
bool execmem_validate(execmem_info *info)
{
    execmem_range *r = &info->ranges[EXECMEM_DEFAULT];
    if (!r->alignment || !r->start || !r->end || !r->pgprot) {
        pr_crit("execmem: Invalid parameters for execmem allocator, module loading will fail");
        return false;
    }
    // An unsupported cache request is not fatal: the flag is cleared, and as this runs before the
    // gaps are filled, no copied range inherits it.
    for (auto &range : info->ranges)
        if (range.flags & EXECMEM_ROX_CACHE) {
            WARN_ONCE(1, "execmem: ROX cache is not supported\n");
            range.flags &= ~EXECMEM_ROX_CACHE;
        }
    return true;
}

// Types without a window of their own take type 0's; module data keeps normal protection.
void execmem_init_missing(execmem_info *info)
{
    const execmem_range *def = &info->ranges[EXECMEM_DEFAULT];
    for (int i = EXECMEM_DEFAULT + 1; i < EXECMEM_TYPE_MAX; i++) {
        execmem_range *r = &info->ranges[i];
        // A nonzero start marks a window of the type's own, whose other fields are then kept
        // exactly as supplied.
        if (r->start)
            continue;
        r->pgprot = i == EXECMEM_MODULE_DATA ? PAGE_KERNEL_DATA_PROT : def->pgprot;
        r->alignment = def->alignment;
        r->start = def->start;
        r->end = def->end;
        r->flags = def->flags;
        r->fallback_start = def->fallback_start;
        r->fallback_end = def->fallback_end;
    }
}

} // namespace

void execmem_init()
{
    execmem_info *info = execmem_arch_setup();
    if (!info) {
        info = &default_execmem_info;
        // Without an architecture table, the default type gets the whole vmalloc area and no
        // fallback. All four fields set here must be nonzero to pass validation.
        info->ranges[EXECMEM_DEFAULT].start = VMALLOC_START;
        info->ranges[EXECMEM_DEFAULT].end = VMALLOC_END;
        info->ranges[EXECMEM_DEFAULT].pgprot = PAGE_KERNEL_EXEC_PROT;
        info->ranges[EXECMEM_DEFAULT].alignment = 1;
    }
    if (!execmem_validate(info))
        return;
    execmem_init_missing(info);
    // Published last, so users of the pointer find a validated and completed table.
    execmem_info_p = info;
}

// The type indexes the table directly, so it must be below EXECMEM_TYPE_MAX.
void *execmem_alloc(execmem_type type, size_t size)
{
    if (!execmem_info_p)
        return nullptr;
    const execmem_range *range = &execmem_info_p->ranges[type];
    if (range->flags & EXECMEM_ROX_CACHE)
        return nullptr;
    // The size is rounded up to whole pages: with 4096-byte pages, 5000 becomes 8192.
    // VM_FLUSH_RESET_PERMS makes vfree reset the pages' permissions and flush stale mappings.
    return execmem_vmalloc(range, ALIGN(size, PAGE_SIZE), range->pgprot, VM_FLUSH_RESET_PERMS);
}

// The same as execmem_alloc: the memory carries the type's own protection, and no separate
// writable mapping is made.
void *execmem_alloc_rw(execmem_type type, size_t size) { return execmem_alloc(type, size); }

// A call from interrupt context is reported but still passed on to vfree. A null pointer is
// accepted, as vfree ignores it.
void execmem_free(void *ptr)
{
    WARN_ON(in_interrupt());
    vfree(ptr);
}

// Reserves address space in the module data window, or its fallback, without allocating or mapping
// pages. The result is null before initialisation or when neither window has room.
vm_area *execmem_vmap(size_t size)
{
    if (!execmem_info_p)
        return nullptr;
    const execmem_range *range = &execmem_info_p->ranges[EXECMEM_MODULE_DATA];
    vm_area *area = __get_vm_area_node(size, range->alignment, PAGE_SHIFT, VM_ALLOC, range->start, range->end,
                                       NUMA_NO_NODE, GFP_KERNEL, __builtin_return_address(0));
    if (!area && range->fallback_start)
        area = __get_vm_area_node(size, range->alignment, PAGE_SHIFT, VM_ALLOC, range->fallback_start,
                                  range->fallback_end, NUMA_NO_NODE, GFP_KERNEL, __builtin_return_address(0));
    return area;
}

// False before initialisation, and also with the table as execmem_init leaves it, since validation
// clears the flag in every range.
bool execmem_is_rox(execmem_type type)
{
    return execmem_info_p && (execmem_info_p->ranges[type].flags & EXECMEM_ROX_CACHE);
}

} // namespace vorel
