// The processor's executable-memory table: module text goes to the 32 MiB below the end of the
// kernel text (reachable by relative branches) and, when that is full, to the rest of the
// module area below the kernel; other executable memory and module data go to the vmalloc
// window.  The module area's page tables (one per 4 MiB) are created up front.
#include <asm/layout.h>
#include <asm/pgtable.h>
#include <vorel/bug.h>
#include <vorel/execmem.h>
#include <vorel/kernel.h>
#include <vorel/pgtable.h>
#include <vorel/sections.h>
#include <vorel/vmalloc.h>

namespace vorel {

namespace {

constexpr u32 PAGE_KERNEL_EXEC_PROT = 0x795;
constexpr u32 PAGE_KERNEL_DATA_PROT = 0x595;
constexpr unsigned long MODULE_TEXT_REACH = 32ul << 20;

constinit execmem_info ppc_execmem_info = {};

} // namespace

execmem_info *execmem_arch_setup()
{
    unsigned long limit = ALIGN(reinterpret_cast<unsigned long>(_etext), PAGE_SIZE) - MODULE_TEXT_REACH;
    unsigned long start = MODULES_VADDR, fallback_start = 0, fallback_end = 0;
    if (limit < MODULES_END) {
        start = limit > MODULES_VADDR ? limit : MODULES_VADDR;
        fallback_start = MODULES_VADDR;
        fallback_end = MODULES_END;
    }
    for (unsigned long addr = MODULES_VADDR; addr < MODULES_END; addr += PGDIR_SIZE) {
        u32 *pmd = pmd_off_k(addr);
        if (pmd_none(*pmd))
            WARN_ON(__pte_alloc_kernel(pmd));
    }

    execmem_range *r = ppc_execmem_info.ranges;
    r[EXECMEM_DEFAULT] = {start, MODULES_END, fallback_start, fallback_end, PAGE_KERNEL_EXEC_PROT, 1, 0};
    r[EXECMEM_KPROBES] = {VMALLOC_START, VMALLOC_END, 0, 0, PAGE_KERNEL_EXEC_PROT, 1, 0};
    r[EXECMEM_MODULE_DATA] = {VMALLOC_START, VMALLOC_END, 0, 0, PAGE_KERNEL_DATA_PROT, 1, 0};
    return &ppc_execmem_info;
}

} // namespace vorel
