// See support.h.
#include <tests/shared/wq_env.h>
#include "support.h"

#include <map>

#include <asm/setup.h>
#include <vorel/ioport.h>
#include <vorel/mmzone.h>
#include <vorel/seq_file.h>
#include <vorel/vmstat.h>
#include <vorel/vsprintf_internal.h>

namespace vmtest {

using namespace vorel;

void vmalloc_env::SetUp()
{
    test_kernel::boot();
    wq_test::online(); // the deferred frees run on worker threads
    // Boot memory as System RAM, as the initcall registers it: ioremap and memremap ask.
    if (!vorel::iomem_resource.child)
        vorel::add_system_ram_resources();
    // Clears faults that an earlier test may have left set, before this test allocates anything.
    hosted_alloc_faults = {};
    // Created last, after the boot, so that the count starts at zero for the test itself.
    warns = std::make_unique<warn_capture>();
}

void vmalloc_env::TearDown()
{
    // The capture ends here and not in the destructor of the fixture, so nothing that runs later
    // is counted for this test.
    warns.reset();
    hosted_alloc_faults = {};
}

std::string vmallocinfo()
{
    // Static because 1 MiB is too much for a stack. Each call writes over the last, which is why
    // the text is returned as a copy.
    static char buf[1 << 20];
    seq_file m = {};
    m.buf = buf;
    m.size = sizeof(buf);
    // Raw addresses, as a reader with no pointer hashing sees them.
    u8 raw = no_hash_pointers;
    no_hash_pointers = 1;
    vmalloc_info_show(&m, nullptr);
    no_hash_pointers = raw;
    // An overflow would cut the list short, and a comparison of two cut texts could pass by
    // mistake.
    EXPECT_FALSE(seq_has_overflowed(&m));
    // The length comes from the count of bytes written, so no terminating zero is needed.
    return std::string(buf, m.count);
}

std::vector<std::string> vmallocinfo_in(unsigned long lo, unsigned long hi)
{
    std::vector<std::string> out;
    std::string text = vmallocinfo();
    size_t at = 0;
    while (at < text.size()) {
        // Each line has to end in a newline: the next one starts just behind it. The newline stays
        // part of the line, as in the texts the tests compare with.
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl - at + 1);
        at = nl + 1;
        // Parsing stops at the dash, so this is the start of the range. A range that starts below
        // lo is left out even if it reaches into the window.
        unsigned long s = strtoul(line.c_str(), nullptr, 16);
        if (s >= lo && s < hi)
            out.push_back(line);
    }
    return out;
}

namespace {

// Works out the largest range in the subtree from the nodes themselves and counts those whose
// stored maximum differs. It returns the recounted value, not the stored one, so a single wrong
// node does not make its ancestors look wrong.
unsigned long recount(rbtree_node *n, int *bad)
{
    if (!n)
        return 0;
    vmap_area *va = rb_entry(n, &vmap_area::rb_node);
    unsigned long m = va->va_end - va->va_start;
    m = std::max(m, recount(n->left, bad));
    m = std::max(m, recount(n->right, bad));
    if (va->subtree_max_size != m)
        (*bad)++;
    return m;
}

} // namespace

std::vector<range> free_ranges()
{
    std::vector<range> list, tree;
    for (auto *va : list_entries(&free_vmap_area_list, &vmap_area::list))
        list.push_back({va->va_start, va->va_end});
    for (auto *va : rb_entries(&free_vmap_area_root, &vmap_area::rb_node))
        tree.push_back({va->va_start, va->va_end});
    EXPECT_EQ(list, tree) << "the free list and the free tree disagree";
    for (size_t i = 0; i < list.size(); i++) {
        EXPECT_LT(list[i].start, list[i].end) << "an empty free range";
        // Strictly less: two free ranges that touch should have been merged into one.
        if (i)
            EXPECT_LT(list[i - 1].end, list[i].start)
                << std::hex << "free ranges overlap or touch: " << list[i - 1].start << "-" << list[i - 1].end
                << " and " << list[i].start << "-" << list[i].end;
    }
    int bad = 0;
    recount(free_vmap_area_root.node, &bad);
    EXPECT_EQ(bad, 0) << "subtree_max_size differs from the recount at " << bad << " nodes";
    return list;
}

std::vector<range> free_ranges_in(unsigned long lo, unsigned long hi)
{
    std::vector<range> out;
    // Ranges that cross a border are cut to the window: 0x1000-0x9000 seen through [0x4000,
    // 0x6000) gives 0x4000-0x6000.
    for (const range &r : free_ranges())
        if (r.end > lo && r.start < hi)
            out.push_back({std::max(r.start, lo), std::min(r.end, hi)});
    return out;
}

u32 kernel_pte(unsigned long addr)
{
    // The directory entry has to be checked first, since without a page table there is no entry to
    // read.
    u32 *pmd = pmd_off_k(addr);
    return pmd_none(*pmd) ? 0 : *pte_offset_kernel(pmd, addr);
}

long pages_in_use() { return test_kernel::pages_in_use(); }

void purge_all() { vm_unmap_aliases(); }

} // namespace vmtest
