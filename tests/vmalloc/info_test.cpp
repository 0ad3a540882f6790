// /proc/vmallocinfo byte for byte: one line per visible area in address order with its size,
// caller, pages, physical address and kinds, the vm_map_ram ranges and blocks, then the lazily
// freed ranges; areas still being populated are hidden.  And the one-line object report.
#include <cstdio>

#include "support.h"

#include <vorel/io.h>
#include <vorel/memblock.h>
#include <vorel/mmzone.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/vsprintf_internal.h>

using namespace vorel;
using namespace vmtest;

namespace {

// No caller: the " %pS" part is left out.
void *vmalloc_nocaller(unsigned long size, unsigned long vm_flags)
{
    return __vmalloc_node_range_noprof(size, 1, VMALLOC_START, VMALLOC_END, GFP_KERNEL, PAGE_KERNEL_PROT, vm_flags,
                                       NUMA_NO_NODE, nullptr);
}

std::string line(unsigned long start, unsigned long end, const char *rest)
{
    char b[160];
    ::snprintf(b, sizeof(b), "0x%08lx-0x%08lx %7ld%s\n", start, end, long(end - start), rest);
    return b;
}

unsigned long ul(const void *p) { return reinterpret_cast<unsigned long>(p); }

} // namespace

TEST_F(vmalloc_env, vmallocinfo_lists_each_kind_of_area_byte_for_byte)
{
    // What start-up reserved (the interrupt stacks) stays listed among the new areas.
    std::vector<std::string> want = vmallocinfo_in(VMALLOC_START, VMALLOC_END);

    void *two = vmalloc_nocaller(2 * PAGE_SIZE, 0);
    want.push_back(line(ul(two), ul(two) + 3 * PAGE_SIZE, " pages=2 vmalloc"));
    void *user = vmalloc_nocaller(PAGE_SIZE, VM_USERMAP);
    want.push_back(line(ul(user), ul(user) + 2 * PAGE_SIZE, " pages=1 vmalloc user"));

    // An I/O area of the Hollywood registers, and one of coherent DMA memory and a sparse one.
    vm_area *io = __get_vm_area_caller(PAGE_SIZE, VM_IOREMAP, VMALLOC_START, VMALLOC_END, nullptr);
    ASSERT_NE(io, nullptr);
    io->phys_addr = 0x0d800000;
    ASSERT_EQ(ioremap_page_range(ul(io->addr), ul(io->addr) + PAGE_SIZE, 0x0d800000, PAGE_IOREMAP_PROT), 0);
    want.push_back(line(ul(io->addr), ul(io->addr) + 2 * PAGE_SIZE, " phys=0x0d800000 ioremap"));
    vm_area *dma = __get_vm_area_caller(PAGE_SIZE, VM_DMA_COHERENT | VM_NO_GUARD, VMALLOC_START, VMALLOC_END, nullptr);
    want.push_back(line(ul(dma->addr), ul(dma->addr) + PAGE_SIZE, " dma-coherent"));
    vm_area *sparse = __get_vm_area_caller(4 * PAGE_SIZE, VM_SPARSE, VMALLOC_START, VMALLOC_END, nullptr);
    want.push_back(line(ul(sparse->addr), ul(sparse->addr) + 5 * PAGE_SIZE, " sparse"));

    // One still being populated: not shown.
    vm_area *uninit = __get_vm_area_node(PAGE_SIZE, 1, PAGE_SHIFT, VM_ALLOC | VM_UNINITIALIZED, VMALLOC_START,
                                         VMALLOC_END, NUMA_NO_NODE, GFP_KERNEL, nullptr);
    ASSERT_NE(uninit, nullptr);

    // 5 MiB of pages needs a 5 KiB page array, which comes from vmalloc itself.
    void *big = vmalloc_nocaller(5u << 20, 0);
    ASSERT_NE(big, nullptr);
    vm_area *big_area = find_vm_area(big);
    EXPECT_TRUE(is_vmalloc_addr(big_area->pages));
    want.push_back(line(ul(big), ul(big) + (5u << 20) + PAGE_SIZE, " pages=1280 vmalloc vpages"));
    want.push_back(line(ul(big_area->pages), ul(big_area->pages) + 3 * PAGE_SIZE, " pages=2 vmalloc"));

    // vm_map_ram: a range of its own for 33 pages, a 4 MiB block for 2.
    page *pages[33];
    for (auto &pg : pages)
        pg = alloc_page(GFP_KERNEL);
    void *ram = vm_map_ram(pages, 33, NUMA_NO_NODE);
    want.push_back(line(ul(ram), ul(ram) + 33 * PAGE_SIZE, " vm_map_ram"));
    void *small = vm_map_ram(pages, 2, NUMA_NO_NODE);
    unsigned long block = ul(small) & ~(VMAP_BLOCK_SIZE - 1);
    EXPECT_EQ(ul(small), block);
    want.push_back(line(block, block + VMAP_BLOCK_SIZE, " vm_map_ram"));

    // vmap records its caller, which prints as the formatter shows a %pS.
    void *mapped = vmap(pages, 2, VM_MAP, PAGE_KERNEL_PROT);
    ASSERT_NE(mapped, nullptr);
    u8 raw = no_hash_pointers;
    no_hash_pointers = 1;
    char caller[40];
    vorel::snprintf(caller, sizeof(caller), " %pS vmap", find_vm_area(mapped)->caller);
    no_hash_pointers = raw;
    want.push_back(line(ul(mapped), ul(mapped) + 3 * PAGE_SIZE, caller));

    // A freed area is unpurged until the next purge.
    void *gone = vmalloc_nocaller(PAGE_SIZE, 0);
    vfree(gone);
    std::string unpurged = line(ul(gone), ul(gone) + 2 * PAGE_SIZE, " unpurged vm_area");

    std::sort(want.begin(), want.end(), [](const std::string &a, const std::string &b) {
        return strtoul(a.c_str(), nullptr, 16) < strtoul(b.c_str(), nullptr, 16);
    });
    want.push_back(unpurged);
    EXPECT_EQ(vmallocinfo_in(VMALLOC_START, VMALLOC_END), want);

    // Once populated the hidden area shows; the purge takes the unpurged line away.
    uninit->flags &= ~VM_UNINITIALIZED;
    EXPECT_EQ(vmallocinfo_in(ul(uninit->addr), ul(uninit->addr) + 1),
              (std::vector<std::string>{line(ul(uninit->addr), ul(uninit->addr) + 2 * PAGE_SIZE, " vmalloc")}));
    purge_all();
    EXPECT_EQ(vmallocinfo_in(ul(gone), ul(gone) + 1), std::vector<std::string>{});
    EXPECT_EQ(traps(), 0);
}

TEST_F(vmalloc_env, vmalloc_dump_obj_reports_the_area_of_an_object)
{
    void *p = vmalloc(2 * PAGE_SIZE);
    vm_area *area = find_vm_area(p);
    u8 raw = no_hash_pointers;
    no_hash_pointers = 1;
    char want[128];
    vorel::snprintf(want, sizeof(want), " 2-page vmalloc region starting at %#lx allocated at %pS\n", ul(p),
                    area->caller);
    test_log::clear();
    printk(KERN_INFO "object:");
    EXPECT_TRUE(vmalloc_dump_obj(static_cast<char *>(p) + 5000));
    no_hash_pointers = raw;
    EXPECT_EQ(test_log::plain(), std::string("object:") + want);
    EXPECT_FALSE(vmalloc_dump_obj(reinterpret_cast<void *>(TEST_AREA_LO)));
    vfree(p);
}
