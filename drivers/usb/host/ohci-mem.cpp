// OHCI descriptor memory: each ED and TD is a hardware part from a DMA pool (what the controller
// reads and writes) and a software record from a memory cache; TDs are found again from the DMA
// addresses the controller hands back through a small hash table.
#include "ohci.h"

#include <vorel/dmapool.h>
#include <vorel/errno.h>
#include <vorel/printk.h>
#include <vorel/slab.h>

namespace vorel {

// Hardware descriptors outside MEM2 work, but the Hollywood's controllers are meant to see
// only MEM2: say so.
constexpr dma_addr_t MEM2_START = 0x10000000;

int ohci_mem_init(ohci_hcd *ohci)
{
    device *dev = ohci_to_hcd(ohci)->self.sysdev;
    ohci->td_hw_pool = dma_pool_create("ohci_td_hw", dev, sizeof(td_hw), 32, 4096);
    ohci->ed_hw_pool = dma_pool_create("ohci_ed_hw", dev, sizeof(ed_hw), 16, 4096);
    ohci->td_cache = kmem_cache_create("ohci_td", sizeof(td), 16, 0, nullptr);
    ohci->ed_cache = kmem_cache_create("ohci_ed", sizeof(ed), 16, 0, nullptr);
    if (!ohci->td_hw_pool || !ohci->ed_hw_pool || !ohci->td_cache || !ohci->ed_cache) {
        ohci_mem_cleanup(ohci);
        return -ENOMEM;
    }
    return 0;
}

void ohci_mem_cleanup(ohci_hcd *ohci)
{
    dma_pool_destroy(ohci->td_hw_pool);
    ohci->td_hw_pool = nullptr;
    dma_pool_destroy(ohci->ed_hw_pool);
    ohci->ed_hw_pool = nullptr;
    kmem_cache_destroy(ohci->td_cache);
    ohci->td_cache = nullptr;
    kmem_cache_destroy(ohci->ed_cache);
    ohci->ed_cache = nullptr;
}

td *dma_to_td(ohci_hcd *ohci, dma_addr_t td_dma)
{
    td_dma &= TD_MASK;
    td *t = ohci->td_hash[TD_HASH_FUNC(td_dma)];
    while (t && t->td_dma != td_dma)
        t = t->td_hash;
    return t;
}

td *td_alloc(ohci_hcd *ohci, gfp_t mem_flags)
{
    auto *t = static_cast<td *>(kmem_cache_zalloc(ohci->td_cache, mem_flags));
    if (!t)
        return nullptr;
    dma_addr_t dma;
    t->hw = static_cast<td_hw *>(dma_pool_alloc(ohci->td_hw_pool, mem_flags, &dma));
    if (!t->hw) {
        kmem_cache_free(ohci->td_cache, t);
        return nullptr;
    }
    ohci_zero_words(t->hw, sizeof(td_hw));
    t->td_dma = dma;
    ohci->td_count++;
    hc32_set(ohci, &t->hw->hwNextTD, dma);
    INIT_LIST_HEAD(&t->td_list);
    if (dma < MEM2_START)
        dev_warn(ohci_dev(ohci), "td %p %p %pad in MEM1\n", static_cast<void *>(t), static_cast<void *>(t->hw),
                 &t->td_dma);
    return t;
}

void td_free(ohci_hcd *ohci, td *t)
{
    td **prev = &ohci->td_hash[TD_HASH_FUNC(t->td_dma)];
    while (*prev && *prev != t)
        prev = &(*prev)->td_hash;
    if (*prev)
        *prev = t->td_hash;
    else if (hc32_to_cpup(ohci, &t->hw->hwINFO) & TD_DONE)
        dev_dbg(ohci_dev(ohci), "no hash for td %p\n", static_cast<void *>(t));
    dma_pool_free(ohci->td_hw_pool, t->hw, t->td_dma);
    ohci->td_count--;
    kmem_cache_free(ohci->td_cache, t);
}

ed *ed_alloc(ohci_hcd *ohci, gfp_t mem_flags)
{
    auto *e = static_cast<ed *>(kmem_cache_zalloc(ohci->ed_cache, mem_flags));
    if (!e)
        return nullptr;
    e->hw = static_cast<ed_hw *>(dma_pool_alloc(ohci->ed_hw_pool, mem_flags, &e->dma));
    if (!e->hw) {
        kmem_cache_free(ohci->ed_cache, e);
        return nullptr;
    }
    ohci_zero_words(e->hw, sizeof(ed_hw));
    INIT_LIST_HEAD(&e->td_list);
    INIT_LIST_HEAD(&e->in_use_list);
    if (e->dma < MEM2_START)
        dev_warn(ohci_dev(ohci), "ed %p %pad in MEM1\n", static_cast<void *>(e), &e->dma);
    return e;
}

void ed_free(ohci_hcd *ohci, ed *e)
{
    dma_pool_free(ohci->ed_hw_pool, e->hw, e->dma);
    kmem_cache_free(ohci->ed_cache, e);
}

} // namespace vorel
