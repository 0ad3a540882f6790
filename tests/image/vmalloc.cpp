// Kernel virtual memory on the console: the vmalloc window of the console's map, vmalloc'd
// pages written and read through the hash-table fast path and their hash-table entries gone
// after the purge, vm_map_ram blocks, an I/O mapping of a device's registers and one inside the
// boot console's block translation, an early fixmap slot, executable memory in its two windows,
// and /proc/vmallocinfo's text; every page given back at the end.  "vmalloc_bench" prints what
// vmalloc/vfree of 64 KiB and a 4-page vm_map_ram/vm_unmap_ram cost in guest instructions.
#include "image_test.h"
#include "user_space.h"

#include <asm/layout.h>
#include <asm/mmu_32.h>
#include <asm/pgtable.h>
#include <asm/setup.h>
#include <asm/time.h>
#include <vorel/early_ioremap.h>
#include <vorel/execmem.h>
#include <vorel/gfp.h>
#include <vorel/io.h>
#include <vorel/ioport.h>
#include <vorel/mmzone.h>
#include <vorel/sections.h>
#include <vorel/seq_file.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/vmalloc.h>
#include <vorel/vmstat.h>

#include "sim/machine/machine_table.h"

namespace vorel {

using namespace image;

namespace {

unsigned long free_pages_now()
{
    drain_all_pages(nullptr);
    return global_zone_page_state(NR_FREE_PAGES);
}

unsigned long slab_pages()
{
    return global_node_page_state(NR_SLAB_RECLAIMABLE_B) + global_node_page_state(NR_SLAB_UNRECLAIMABLE_B);
}

unsigned long ul(const volatile void *p) { return reinterpret_cast<unsigned long>(p); }

u32 pte_at(unsigned long addr)
{
    u32 *pmd = pmd_off_k(addr);
    return pmd_none(*pmd) ? 0 : *pte_offset_kernel(pmd, addr);
}

// Pages written through the mapping: each got a hash-table entry on its first access, and the
// purge after the free removes every one of them.
int vmalloc_pages_through_the_hash_table()
{
    constexpr unsigned long SIZE = 1u << 20;
    auto *p = static_cast<volatile u32 *>(vmalloc(SIZE));
    IMAGE_CHECK(p && is_vmalloc_addr(const_cast<u32 *>(p)));
    vm_area *area = find_vm_area(const_cast<u32 *>(p));
    IMAGE_CHECK(area && area->nr_pages == SIZE / PAGE_SIZE);
    for (unsigned long i = 0; i < SIZE / 4; i += 256)
        p[i] = u32(i * 2654435761u);
    for (unsigned long i = 0; i < SIZE / 4; i += 256)
        IMAGE_CHECK(p[i] == u32(i * 2654435761u));
    // The same words through the linear map of the pages.
    for (unsigned n = 0; n < area->nr_pages; n += 37) {
        auto *lin = static_cast<u32 *>(page_address(area->pages[n]));
        IMAGE_CHECK(lin[0] == u32(n * 1024 * 2654435761u));
    }
    unsigned long addr = ul(p);
    IMAGE_CHECK(pte_at(addr) & _PAGE_HASHPTE);
    IMAGE_CHECK(htab_find(addr));
    vfree(const_cast<u32 *>(p));
    IMAGE_CHECK(!(pte_at(addr) & _PAGE_PRESENT));
    vm_unmap_aliases();
    for (unsigned long a = addr; a < addr + SIZE; a += PAGE_SIZE)
        IMAGE_CHECK(!htab_find(a) && !(pte_at(a) & _PAGE_HASHPTE));
    printk(KERN_INFO "image-test: vmalloc: 1 MiB at %#lx written, read and flushed\n", addr);
    return 0;
}

int vm_map_ram_blocks()
{
    page *pages[4];
    for (auto &pg : pages) {
        pg = alloc_page(GFP_KERNEL | __GFP_ZERO);
        IMAGE_CHECK(pg);
    }
    auto *three = static_cast<volatile u32 *>(vm_map_ram(pages, 3, -1));
    auto *one = static_cast<volatile u32 *>(vm_map_ram(pages + 3, 1, -1));
    IMAGE_CHECK(three && one);
    IMAGE_CHECK(ul(three) % (4u << 20) == 0);
    IMAGE_CHECK(ul(one) == ul(three) + 4 * PAGE_SIZE); // 3 pages take 4 of the block
    three[2 * PAGE_SIZE / 4 + 1] = 0xc0ffee;
    one[7] = 0xbeef;
    IMAGE_CHECK(static_cast<u32 *>(page_address(pages[2]))[1] == 0xc0ffee);
    IMAGE_CHECK(static_cast<u32 *>(page_address(pages[3]))[7] == 0xbeef);
    vm_unmap_ram(const_cast<u32 *>(three), 3);
    vm_unmap_ram(const_cast<u32 *>(one), 1);
    IMAGE_CHECK(htab_find(ul(one)));  // freed block pages are flushed together, later
    vm_unmap_aliases();
    IMAGE_CHECK(!htab_find(ul(one)) && !htab_find(ul(three) + 2 * PAGE_SIZE));
    for (auto *pg : pages)
        __free_page(pg);
    return 0;
}

int io_mappings()
{
    // The Flipper interrupt controller: page-mapped, uncached and guarded, in the vmalloc window.
    const sim::device_window &pi = sim::window("pi");
    auto *regs = static_cast<volatile u32 *>(ioremap(pi.base, pi.size));
    IMAGE_CHECK(regs && is_vmalloc_addr(const_cast<u32 *>(regs)));
    IMAGE_CHECK((pte_at(ul(regs)) & ~_PAGE_HASHPTE) == ((pi.base & PAGE_MASK) | 0x5ad));
    u32 mask = regs[1];
    regs[1] = mask;
    IMAGE_CHECK(regs[1] == mask);
    iounmap(const_cast<u32 *>(regs));
    IMAGE_CHECK(!find_vm_area(const_cast<u32 *>(regs)));
    // The GPIO block lies in the boot console's block translation: its address is reused.
    const sim::device_window &gpio = sim::window("gpio");
    void *g = ioremap(gpio.base, gpio.size);
    IMAGE_CHECK(g && ul(g) == p_block_mapped(gpio.base));
    IMAGE_CHECK(v_block_mapped(ul(g)) == gpio.base);
    iounmap(g);
    // RAM is refused: boot memory is System RAM once its initcall (which the test image does
    // not run) has registered it.
    if (!iomem_resource.child)
        add_system_ram_resources();
    IMAGE_CHECK(!ioremap(0x00100000, PAGE_SIZE));
    // An early slot in the fixmap: 0x1ff bytes at ...f80 take two pages.
    void *e = early_ioremap(pi.base + 0xf80, 0x1ff);
    IMAGE_CHECK(ul(e) == 0xffbe0f80);
    IMAGE_CHECK((pte_at(0xffbe0000) & ~_PAGE_HASHPTE) == ((pi.base & PAGE_MASK) | FIXMAP_PAGE_IO));
    IMAGE_CHECK((pte_at(0xffbe1000) & ~_PAGE_HASHPTE) == (((pi.base & PAGE_MASK) + PAGE_SIZE) | FIXMAP_PAGE_IO));
    IMAGE_CHECK(static_cast<volatile u32 *>(e)[-0xf80 / 4 + 1] == mask);
    early_iounmap(e, 0x1ff);
    IMAGE_CHECK(!(pte_at(0xffbe0000) & _PAGE_PRESENT));
    IMAGE_CHECK(check_early_ioremap_leak() == 0);
    return 0;
}

// Module text from [text end - 32 MiB, 0xc0000000) first, from the rest of the module area
// once that window is full.
int executable_memory()
{
    unsigned long start = ALIGN(reinterpret_cast<unsigned long>(_etext), PAGE_SIZE) - (32ul << 20);
    IMAGE_CHECK(start > MODULES_VADDR && start < MODULES_END);
    auto *text = static_cast<volatile u32 *>(execmem_alloc(EXECMEM_MODULE_TEXT, 100));
    IMAGE_CHECK(ul(text) == start);
    IMAGE_CHECK((pte_at(start) & 0xfff & ~_PAGE_HASHPTE) == 0x795);
    text[10] = 0x60000000; // a nop, written as data
    IMAGE_CHECK(text[10] == 0x60000000);
    vm_area *hog = __get_vm_area_caller(MODULES_END - start - 4 * PAGE_SIZE, 0, start, MODULES_END, nullptr);
    IMAGE_CHECK(hog);
    auto *more = static_cast<volatile u32 *>(execmem_alloc(EXECMEM_MODULE_TEXT, 2 * PAGE_SIZE));
    IMAGE_CHECK(more && ul(more) == MODULES_VADDR);
    more[PAGE_SIZE / 4] = 1;
    auto *data = static_cast<volatile u32 *>(execmem_alloc(EXECMEM_MODULE_DATA, 100));
    IMAGE_CHECK(data && is_vmalloc_addr(const_cast<u32 *>(data)));
    IMAGE_CHECK((pte_at(ul(data)) & 0xfff & ~_PAGE_HASHPTE) == 0x595);
    execmem_free(const_cast<u32 *>(data));
    execmem_free(const_cast<u32 *>(more));
    free_vm_area(hog);
    execmem_free(const_cast<u32 *>(text));
    printk(KERN_INFO "image-test: vmalloc: module text at %#lx, then %#lx\n", start, static_cast<unsigned long>(MODULES_VADDR));
    return 0;
}

// The text of /proc/vmallocinfo, printed line by line.
int vmallocinfo_text()
{
    void *v = vmalloc(3 * PAGE_SIZE);
    IMAGE_CHECK(v);
    static char buf[4096];
    seq_file m = {};
    m.buf = buf;
    m.size = sizeof(buf) - 1;
    vmalloc_info_show(&m, nullptr);
    IMAGE_CHECK(!seq_has_overflowed(&m));
    buf[m.count] = 0;
    IMAGE_CHECK(strstr(buf, " pages=3 vmalloc\n"));
    for (char *s = buf, *line; (line = strsep(&s, "\n")) && *line;)
        printk(KERN_INFO "image-test: vmallocinfo: %s\n", line);
    vfree(v);
    return 0;
}

} // namespace

IMAGE_TEST(vmalloc)
{
    IMAGE_CHECK(VMALLOC_START == 0xd5000000);
    IMAGE_CHECK(VMALLOC_END == 0xffbdf000);
    unsigned long free0 = free_pages_now(), tables0 = global_node_page_state(NR_PAGETABLE), slabs0 = slab_pages();
    IMAGE_CHECK(vmalloc_pages_through_the_hash_table() == 0);
    IMAGE_CHECK(vm_map_ram_blocks() == 0);
    IMAGE_CHECK(io_mappings() == 0);
    IMAGE_CHECK(executable_memory() == 0);
    IMAGE_CHECK(vmallocinfo_text() == 0);
    vm_unmap_aliases();
    // Page tables made on the way stay, and the slabs the records came from; every other page
    // is back.
    unsigned long tables = global_node_page_state(NR_PAGETABLE) - tables0, slabs = slab_pages() - slabs0;
    unsigned long free1 = free_pages_now();
    printk(KERN_INFO "image-test: vmalloc: %lu pages free before, %lu after, %lu new page tables, %lu new slab pages\n",
           free0, free1, tables, slabs);
    IMAGE_CHECK(free1 + tables + slabs == free0);
    return 0;
}

IMAGE_TEST(vmalloc_bench)
{
    constexpr unsigned long ROUNDS = 200;
    // Warm: page tables and slab objects in place.
    vfree(vmalloc(64u << 10));
    page *pages[4];
    for (auto &pg : pages) {
        pg = alloc_page(GFP_KERNEL);
        IMAGE_CHECK(pg);
    }
    vm_unmap_ram(vm_map_ram(pages, 4, -1), 4);
    vm_unmap_aliases();

    u64 t0 = get_tb();
    for (unsigned long i = 0; i < ROUNDS; i++) {
        void *p = vmalloc(64u << 10);
        IMAGE_CHECK(p);
        vfree(p);
    }
    vm_unmap_aliases(); // the purge is part of the cost
    u64 t1 = get_tb();
    for (unsigned long i = 0; i < ROUNDS; i++) {
        void *p = vm_map_ram(pages, 4, -1);
        IMAGE_CHECK(p);
        vm_unmap_ram(p, 4);
    }
    vm_unmap_aliases();
    u64 t2 = get_tb();
    printk(KERN_INFO "bench: vmalloc/vfree 64 KiB: %lu guest instructions\n", instructions_per_op(t1 - t0, ROUNDS));
    printk(KERN_INFO "bench: vm_map_ram/vm_unmap_ram 4 pages: %lu guest instructions\n",
           instructions_per_op(t2 - t1, ROUNDS));
    for (auto *pg : pages)
        __free_page(pg);
    return 0;
}

} // namespace vorel
