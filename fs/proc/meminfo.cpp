// /proc/meminfo: the memory core's counters, one labelled line each in kB.  Every label is
// padded to 16 columns and every value right-aligned in 8, followed by " kB".
#include <vorel/init.h>
#include <vorel/mm.h>
#include <vorel/mman.h>
#include <vorel/mmzone.h>
#include <vorel/percpu.h>
#include <vorel/proc_fs.h>
#include <vorel/seq_file.h>
#include <vorel/swap.h>
#include <vorel/sys.h>
#include <vorel/vmalloc.h>
#include <vorel/vmstat.h>

namespace vorel {

// Takes one snapshot of the memory counters per read and prints it line by line. meminfo_proc_show
// gathers the values, derives sums and differences from them, and hands page counts to
// show_val_kb, which scales them to kB. Values that are already in kB or in bytes bypass that
// helper and go through seq_printf with the same column layout.
static void show_val_kb(seq_file *m, const char *s, unsigned long num)
{
    seq_puts(m, s);
    // With 4096-byte pages the shift is 2, so 25 pages print as 100. Widening to 64 bits first
    // keeps large page counts from overflowing a 32-bit long.
    seq_put_decimal_ull_width(m, "", u64(num) << (PAGE_SHIFT - 10), 8);
    seq_write(m, " kB\n", 4);
}

static int meminfo_proc_show(seq_file *m, void *)
{
    sysinfo_mem i;
    si_meminfo(&i);
    long available = si_mem_available();
    unsigned long sreclaimable = global_node_page_state(NR_SLAB_RECLAIMABLE_B);
    unsigned long sunreclaim = global_node_page_state(NR_SLAB_UNRECLAIMABLE_B);
    unsigned long swapcache = global_node_page_state(NR_SWAPCACHE);

    // File pages include swap cache and buffers, which have lines of their own. The counters are
    // read at different moments, so the difference can dip below zero; signed arithmetic lets the
    // next test catch that instead of printing a huge number.
    long cached = long(global_node_page_state(NR_FILE_PAGES)) - long(swapcache) - long(i.bufferram);
    if (cached < 0)
        cached = 0;

    // Relies on the node counters from NR_INACTIVE_ANON onward being in the same order as the LRU
    // list indexes.
    unsigned long pages[NR_LRU_LISTS];
    for (unsigned lru = 0; lru < NR_LRU_LISTS; lru++)
        pages[lru] = global_node_page_state(node_stat_item(NR_INACTIVE_ANON + lru));

    show_val_kb(m, "MemTotal:       ", i.totalram);
    show_val_kb(m, "MemFree:        ", i.freeram);
    // The estimate is signed, and a negative one prints as 0.
    show_val_kb(m, "MemAvailable:   ", available < 0 ? 0 : (unsigned long)(available));
    show_val_kb(m, "Buffers:        ", i.bufferram);
    show_val_kb(m, "Cached:         ", (unsigned long)(cached));
    show_val_kb(m, "SwapCached:     ", swapcache);
    show_val_kb(m, "Active:         ", pages[LRU_ACTIVE_ANON] + pages[LRU_ACTIVE_FILE]);
    show_val_kb(m, "Inactive:       ", pages[LRU_INACTIVE_ANON] + pages[LRU_INACTIVE_FILE]);
    show_val_kb(m, "Active(anon):   ", pages[LRU_ACTIVE_ANON]);
    show_val_kb(m, "Inactive(anon): ", pages[LRU_INACTIVE_ANON]);
    show_val_kb(m, "Active(file):   ", pages[LRU_ACTIVE_FILE]);
    show_val_kb(m, "Inactive(file): ", pages[LRU_INACTIVE_FILE]);
    show_val_kb(m, "Unevictable:    ", pages[LRU_UNEVICTABLE]);
    show_val_kb(m, "Mlocked:        ", global_zone_page_state(NR_MLOCK));
    // Pages of an area being taken out count as both free and total until it is gone.
    sysinfo_rec swap = {};
    si_swapinfo(&swap);
    show_val_kb(m, "SwapTotal:      ", swap.totalswap);
    show_val_kb(m, "SwapFree:       ", swap.freeswap);
    show_val_kb(m, "Dirty:          ", global_node_page_state(NR_FILE_DIRTY));
    show_val_kb(m, "Writeback:      ", global_node_page_state(NR_WRITEBACK));
    show_val_kb(m, "AnonPages:      ", global_node_page_state(NR_ANON_MAPPED));
    show_val_kb(m, "Mapped:         ", global_node_page_state(NR_FILE_MAPPED));
    show_val_kb(m, "Shmem:          ", i.sharedram);
    show_val_kb(m, "KReclaimable:   ", sreclaimable + global_node_page_state(NR_KERNEL_MISC_RECLAIMABLE));
    // Built from the same two samples as the next two lines, so the three always add up.
    show_val_kb(m, "Slab:           ", sreclaimable + sunreclaim);
    show_val_kb(m, "SReclaimable:   ", sreclaimable);
    show_val_kb(m, "SUnreclaim:     ", sunreclaim);
    // This counter is already in kB; show_val_kb would scale it a second time.
    seq_printf(m, "KernelStack:    %8lu kB\n", global_node_page_state(NR_KERNEL_STACK_KB));
    show_val_kb(m, "PageTables:     ", global_node_page_state(NR_PAGETABLE));
    show_val_kb(m, "SecPageTables:  ", global_node_page_state(NR_SECONDARY_PAGETABLE));
    show_val_kb(m, "NFS_Unstable:   ", 0);
    show_val_kb(m, "Bounce:         ", 0);
    show_val_kb(m, "WritebackTmp:   ", 0);
    show_val_kb(m, "CommitLimit:    ", vm_commit_limit());
    // The total is signed and may be briefly negative, so it is clamped before the conversion to
    // unsigned.
    s64 committed = vm_memory_committed();
    show_val_kb(m, "Committed_AS:   ", committed < 0 ? 0 : (unsigned long)(committed));
    // An address range in bytes, hence the shift by 10 rather than a page conversion.
    seq_printf(m, "VmallocTotal:   %8lu kB\n", (VMALLOC_END - VMALLOC_START) >> 10);
    show_val_kb(m, "VmallocUsed:    ", global_node_page_state(NR_VMALLOC));
    show_val_kb(m, "VmallocChunk:   ", 0);
    show_val_kb(m, "Percpu:         ", pcpu_nr_pages());
    show_val_kb(m, "Balloon:        ", global_node_page_state(NR_BALLOON_PAGES));
    show_val_kb(m, "GPUActive:      ", global_node_page_state(NR_GPU_ACTIVE));
    show_val_kb(m, "GPUReclaim:     ", global_node_page_state(NR_GPU_RECLAIM));
    return 0;
}

int proc_meminfo_init()
{
    proc_dir_entry *pde = proc_create_single("meminfo", 0, nullptr, meminfo_proc_show);
    // Creation may fail, in which case there is no entry to mark and init still succeeds.
    if (pde)
        pde->flags |= PDE_PERMANENT;
    return 0;
}
fs_initcall(proc_meminfo_init);

} // namespace vorel
