// The fixmap and the early I/O mappings (see vorel/early_ioremap.h).  Early mappings are made
// during single-threaded boot and take no lock; misuse (no free slot, an empty or wrapping or
// too large range, an unmapping that does not match a mapping) is reported and refused, and
// mappings still in use once boot is over are reported by a late check.
#include <asm/layout.h>
#include <asm/mmu_32.h>
#include <vorel/bug.h>
#include <vorel/dump_stack.h>
#include <vorel/early_ioremap.h>
#include <vorel/init.h>
#include <vorel/kernel.h>
#include <vorel/printk.h>
#include <vorel/system_state.h>

namespace vorel {

constinit bool early_ioremap_debug = false;

namespace {

constinit bool after_paging_init = false;
constinit void *prev_map[FIX_BTMAPS_SLOTS] = {};
constinit unsigned long prev_size[FIX_BTMAPS_SLOTS] = {};
constinit unsigned long slot_virt[FIX_BTMAPS_SLOTS] = {};

int early_ioremap_debug_setup(char *)
{
    early_ioremap_debug = true;
    return 0;
}
early_param("early_ioremap_debug", early_ioremap_debug_setup);

// Before early_ioremap_reset the fixmap is written directly; after it no early mapping may be
// made (this processor keeps no separate late path).
void early_set_fixmap(unsigned int idx, phys_addr_t phys, u32 prot)
{
    BUG_ON(after_paging_init);
    __set_fixmap(idx, phys, prot);
}

void *__early_ioremap(phys_addr_t phys_addr, unsigned long size, u32 prot)
{
    WARN_ON(system_state >= SYSTEM_RUNNING);
    int slot = -1;
    for (unsigned i = 0; i < FIX_BTMAPS_SLOTS; i++)
        if (!prev_map[i]) {
            slot = int(i);
            break;
        }
    if (WARN(slot < 0, "%s(%pa, %08lx) not found slot\n", __func__, &phys_addr, size))
        return nullptr;
    phys_addr_t last_addr = phys_addr + size - 1;
    if (WARN_ON(!size || last_addr < phys_addr))
        return nullptr;
    prev_size[slot] = size;
    unsigned long offset = phys_addr & ~PAGE_MASK;
    phys_addr &= PAGE_MASK;
    size = (u64(last_addr) + 1 + PAGE_SIZE - 1) / PAGE_SIZE * PAGE_SIZE - phys_addr;
    unsigned long nrpages = size >> PAGE_SHIFT;
    if (WARN_ON(nrpages > NR_FIX_BTMAPS))
        return nullptr;
    if (early_ioremap_debug) {
        pr_warn("%s(%pa, %08lx) [%d] => %08lx + %08lx\n", __func__, &phys_addr, size, slot, offset,
                slot_virt[slot]);
        dump_stack();
    }
    unsigned int idx = FIX_BTMAP_BEGIN - NR_FIX_BTMAPS * unsigned(slot);
    for (; nrpages; nrpages--, idx--, phys_addr += PAGE_SIZE)
        early_set_fixmap(idx, phys_addr, prot);
    prev_map[slot] = reinterpret_cast<void *>(offset + slot_virt[slot]);
    return prev_map[slot];
}

} // namespace

void __set_fixmap(unsigned int idx, phys_addr_t phys, u32 prot)
{
    if (WARN_ON(idx >= __end_of_fixed_addresses))
        return;
    unsigned long va = __fix_to_virt(idx);
    if (prot)
        map_kernel_page(va, phys, prot);
    else
        unmap_kernel_page(va);
}

void early_ioremap_setup()
{
    for (unsigned i = 0; i < FIX_BTMAPS_SLOTS; i++)
        if (WARN_ON_ONCE(prev_map[i]))
            break;
    for (unsigned i = 0; i < FIX_BTMAPS_SLOTS; i++)
        slot_virt[i] = __fix_to_virt(FIX_BTMAP_BEGIN - NR_FIX_BTMAPS * i);
}

void early_ioremap_reset() { after_paging_init = true; }

u32 early_memremap_pgprot_adjust(phys_addr_t, unsigned long, u32 prot) { return prot; }

void *early_ioremap(phys_addr_t phys_addr, unsigned long size)
{
    return __early_ioremap(phys_addr, size, FIXMAP_PAGE_IO);
}

void *early_memremap(phys_addr_t phys_addr, unsigned long size)
{
    return __early_ioremap(phys_addr, size, early_memremap_pgprot_adjust(phys_addr, size, FIXMAP_PAGE_NORMAL));
}

void *early_memremap_ro(phys_addr_t phys_addr, unsigned long size)
{
    return __early_ioremap(phys_addr, size, early_memremap_pgprot_adjust(phys_addr, size, FIXMAP_PAGE_RO));
}

void early_iounmap(void *addr, unsigned long size)
{
    int slot = -1;
    for (unsigned i = 0; i < FIX_BTMAPS_SLOTS; i++)
        if (prev_map[i] == addr) {
            slot = int(i);
            break;
        }
    if (WARN(slot < 0, "%s(%p, %08lx) not found slot\n", __func__, addr, size))
        return;
    // A size other than the one mapped is a caller's mistake: the slot stays as it is.
    if (WARN(prev_size[slot] != size, "%s(%p, %08lx) [%d] size not consistent %08lx\n", __func__, addr, size, slot,
             prev_size[slot]))
        return;
    if (early_ioremap_debug) {
        pr_warn("%s(%p, %08lx) [%d]\n", __func__, addr, size, slot);
        dump_stack();
    }
    auto virt_addr = reinterpret_cast<unsigned long>(addr);
    if (WARN_ON(virt_addr < __fix_to_virt(FIX_BTMAP_BEGIN)))
        return;
    unsigned long offset = virt_addr & ~PAGE_MASK;
    unsigned long nrpages = ALIGN(offset + size, PAGE_SIZE) >> PAGE_SHIFT;
    unsigned int idx = FIX_BTMAP_BEGIN - NR_FIX_BTMAPS * unsigned(slot);
    for (; nrpages; nrpages--, idx--)
        early_set_fixmap(idx, 0, 0);
    prev_map[slot] = nullptr;
}

int check_early_ioremap_leak()
{
    int count = 0;
    for (void *m : prev_map)
        if (m)
            count++;
    if (WARN(count, KERN_WARNING "Debug warning: early ioremap leak of %d areas detected.\n"
                                 "please boot with early_ioremap_debug and report the dmesg.\n",
             count))
        return 1;
    return 0;
}
late_initcall(check_early_ioremap_leak);

} // namespace vorel
