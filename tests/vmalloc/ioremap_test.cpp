// I/O remapping, memremap, the fixmap's early slots and executable memory: the protections,
// the areas and their addresses, the refusals and their messages, and the queries of RAM that
// memremap and ioremap rely on.
#include <cstdio>

#include "support.h"

#include <asm/io.h>
#include <asm/mmu_32.h>
#include <hosted/bus.h>
#include <vorel/early_ioremap.h>
#include <vorel/execmem.h>
#include <vorel/io.h>
#include <vorel/ioport.h>
#include <vorel/memblock.h>
#include <vorel/mmzone.h>
#include <vorel/vsprintf_internal.h>

using namespace vorel;
using namespace vmtest;

namespace {

unsigned long ul(const volatile void *p) { return reinterpret_cast<unsigned long>(p); }

// A register block that answers reads with its offset and records writes.
struct reg_device : sim::device {
    // Starts at a value no write in these tests gives, so an untouched device differs from one
    // written at offset 0.
    uint32_t last_write = 0, last_offset = ~0u;
    const char *name() const override { return "regs"; }
    uint32_t read(uint32_t offset, unsigned) override { return 0xab000000 | offset; }
    void write(uint32_t offset, unsigned, uint32_t value) override
    {
        last_offset = offset;
        last_write = value;
    }
};

// Makes the formatter print raw addresses for as long as the object lives, because the expected
// messages contain them. The old setting comes back in the destructor, also when a failed ASSERT
// leaves the test early.
struct no_hash {
    // The member initializer runs before the constructor's body, so this is the value from before
    // the change.
    u8 raw = no_hash_pointers;
    no_hash() { no_hash_pointers = 1; }
    ~no_hash() { no_hash_pointers = raw; }
};

} // namespace

// Boot memory's RAM regions, registered by their initcall, are the only resources.
TEST_F(vmalloc_env, region_intersects_classifies_ranges_against_ram)
{
    struct region_case {
        phys_addr_t start;
        size_t size;
        unsigned long flags;
        int want;
    };
    const region_case cases[] = {
        {0x00001000, 0x1000, IORESOURCE_SYSTEM_RAM, REGION_INTERSECTS},
        {0x017ff000, 0x1000, IORESOURCE_SYSTEM_RAM, REGION_INTERSECTS},
        {0x017ff000, 0x2000, IORESOURCE_SYSTEM_RAM, REGION_INTERSECTS}, // into the hole: no other resource there
        {0x01800000, 0x1000, IORESOURCE_SYSTEM_RAM, REGION_DISJOINT},
        {0x0d800000, 0x100, IORESOURCE_SYSTEM_RAM, REGION_DISJOINT},
        {0x13fff000, 0x1000, IORESOURCE_SYSTEM_RAM, REGION_INTERSECTS},
        {0x14000000, 0x1000, IORESOURCE_SYSTEM_RAM, REGION_DISJOINT},
        {0x00000000, 0x20000000, IORESOURCE_SYSTEM_RAM, REGION_INTERSECTS}, // both banks
        {0x00001000, 0, IORESOURCE_SYSTEM_RAM, REGION_DISJOINT},
        {0x00001000, 0x1000, IORESOURCE_MEM, REGION_INTERSECTS},
        {0x00001000, 0x1000, 0x100, REGION_DISJOINT}, // I/O ports: nothing
    };
    for (const auto &c : cases)
        EXPECT_EQ(region_intersects(c.start, c.size, c.flags, IORES_DESC_NONE), c.want)
            << std::hex << c.start << "+" << c.size;
    // These take page frame numbers, not addresses. The first bank ends at 0x01800000, which is
    // frame 0x1800, so 0x17ff is its last frame; the second runs from frame 0x10000 up to, but not
    // including, 0x14000.
    EXPECT_TRUE(page_is_ram(0));
    EXPECT_TRUE(page_is_ram(0x17ff));
    EXPECT_FALSE(page_is_ram(0x1800));
    EXPECT_TRUE(page_is_ram(0x10000));
    EXPECT_FALSE(page_is_ram(0x14000));
}

TEST_F(vmalloc_env, ioremap_maps_registers_in_the_vmalloc_window_with_their_protections)
{
    reg_device dev;
    ASSERT_TRUE(hosted_attach_device(0x0d806000, 0x2000, &dev));
    struct prot_case {
        void *(*fn)(phys_addr_t, unsigned long);
        // The low 12 bits expected in the page table entry; the frame address is added to them in
        // the comparison.
        u32 pte_bits;
    };
    // The fifth case in numbers: 0x1062d loses the bits above the low 12 and becomes 0x62d, loses
    // execute (0x200) and becomes 0x42d, and gains dirty (0x80), which gives 0x4ad.
    const prot_case cases[] = {
        {ioremap, 0x5ad}, {ioremap_wc, 0x5a5}, {ioremap_coherent, 0x595}, {ioremap_wt, 0x5d5},
        // Writable: dirty added; execute and the bits above the low 12 dropped.
        {[](phys_addr_t a, unsigned long n) { return ioremap_prot(a, n, 0x1062d); }, 0x4ad},
        {[](phys_addr_t a, unsigned long n) { return ioremap_prot(a, n, 0x12d); }, 0x12d}, // read-only: clean
    };
    for (const auto &c : cases) {
        // The range is neither aligned nor a whole number of pages: 0x0d806010 + 0x1100 ends at
        // 0x0d807110, so the pages at 0x0d806000 and 0x0d807000 both have to be mapped.
        auto *regs = static_cast<volatile u32 *>(c.fn(0x0d806010, 0x1100));
        ASSERT_NE(regs, nullptr);
        EXPECT_TRUE(is_vmalloc_addr(const_cast<u32 *>(regs)));
        EXPECT_EQ(ul(regs) & 0xfff, 0x010u) << "the offset in the page is kept";
        unsigned long base = ul(regs) & PAGE_MASK;
        EXPECT_EQ(kernel_pte(base), 0x0d806000 | c.pte_bits);
        EXPECT_EQ(kernel_pte(base + PAGE_SIZE), 0x0d807000 | c.pte_bits);
        // The lookup is given the address with its offset of 0x10, not the start of the area.
        vm_area *area = find_vm_area(const_cast<u32 *>(regs));
        ASSERT_NE(area, nullptr);
        EXPECT_EQ(area->flags, VM_IOREMAP);
        // The area records the page's address, without the offset of the request.
        EXPECT_EQ(area->phys_addr, 0x0d806000u);
        // This size leaves the guard page out; two pages are what the request covers.
        EXPECT_EQ(get_vm_area_size(area), 2 * PAGE_SIZE);
        EXPECT_EQ(base % (2 * PAGE_SIZE), 0u) << "aligned to its size";
        // The pointer counts 32-bit words, so one step is four bytes: 0x10 + 4 = 0x14 is the
        // offset that the device answers with.
        EXPECT_EQ(in_be32(regs + 1), 0xab000014u) << "the accessors reach the device through the mapping";
        // 0x400 words are 0x1000 bytes, so this write goes through the second page and shows that
        // its entry leads to the following device page.
        out_be32(regs + 0x400, 0x5a5a);
        EXPECT_EQ(dev.last_offset, 0x1010u);
        EXPECT_EQ(dev.last_write, 0x5a5au);
        // The pointer goes back as ioremap gave it, offset included; iounmap has to find the area
        // from that.
        iounmap(regs);
        EXPECT_EQ(find_vm_area(const_cast<u32 *>(regs)), nullptr);
    }
    hosted_detach_devices();
    EXPECT_EQ(traps(), 0);
}

TEST_F(vmalloc_env, ioremap_refuses_ram_empty_and_wrapping_ranges)
{
    // Taken before the refused calls and compared afterwards, so a refusal that left an area
    // behind would show as an extra line.
    std::string info = vmallocinfo();
    test_log::clear();
    EXPECT_EQ(ioremap(0x00100000, PAGE_SIZE), nullptr);
    // The match ends at the word before the caller, so it does not depend on where the call was
    // made from.
    EXPECT_NE(test_log::text().find(KERN_WARNING "__ioremap_caller(): phys addr 0x100000 is RAM lr "), std::string::npos)
        << test_log::text();
    EXPECT_EQ(ioremap(0x10000000, PAGE_SIZE), nullptr) << "MEM2 is RAM too";
    EXPECT_EQ(ioremap(0x0d800000, 0), nullptr);
    // The end, 0xfffff000 + 0x2000, lies beyond the 32-bit address space and would wrap round to
    // 0x1000.
    EXPECT_EQ(ioremap(0xfffff000, 0x2000), nullptr);
    // The generic function is called directly as well, so its own checks of size and wrapping are
    // covered apart from those of ioremap.
    EXPECT_EQ(generic_ioremap_prot(0xfffff000, 0x2000, 0x5ad), nullptr);
    EXPECT_EQ(generic_ioremap_prot(0x0d800000, 0, 0x5ad), nullptr);
    EXPECT_EQ(vmallocinfo(), info);
    // iounmap of what no ioremap gave: nothing happens.
    iounmap(reinterpret_cast<void *>(0xc0001000));
    iounmap(reinterpret_cast<void *>(TEST_AREA_LO));
    EXPECT_EQ(vmallocinfo(), info);
    EXPECT_EQ(traps(), 0);
}

TEST_F(vmalloc_env, ioremap_page_range_needs_the_whole_ioremap_area)
{
    // Two pages long, so that the one-page request below covers just a part of it. The second area
    // has the right size but not the I/O flag, so each refusal has a single cause.
    vm_area *io = __get_vm_area_caller(2 * PAGE_SIZE, VM_IOREMAP, VMALLOC_START, VMALLOC_END, nullptr);
    vm_area *plain = get_vm_area(PAGE_SIZE, VM_ALLOC);
    unsigned long a = ul(io->addr), p = ul(plain->addr);
    no_hash nh;
    // The message gives the area's end without the guard page, which is why the second range stops
    // at two pages and not three.
    char mismatch[96], unmarked[64];
    ::snprintf(mismatch, sizeof(mismatch), "ioremap request [%lx,%lx) doesn't match vm_area [%lx, %lx)\n", a,
               a + PAGE_SIZE, a, a + 2 * PAGE_SIZE);
    ::snprintf(unmarked, sizeof(unmarked), "vm_area at addr %lx is not marked as VM_IOREMAP\n", p);
    EXPECT_EQ(ioremap_page_range(a, a + PAGE_SIZE, 0x0d800000, 0x5ad), -ERANGE);
    // Taking the text also empties it, so the next comparison sees the second warning alone.
    EXPECT_EQ(warn_capture::take(), mismatch);
    EXPECT_EQ(ioremap_page_range(p, p + PAGE_SIZE, 0x0d800000, 0x5ad), -EINVAL);
    EXPECT_EQ(warn_capture::take(), unmarked);
    // Both entries are still empty: the checks come before the first page table write.
    EXPECT_EQ(kernel_pte(a), 0u);
    EXPECT_EQ(kernel_pte(p), 0u);
    free_vm_area(io);
    free_vm_area(plain);
}

// memremap: RAM through the direct map when write-back is acceptable; never a second mapping
// of RAM with another caching mode; flags 0 give nothing, without a word.
TEST_F(vmalloc_env, memremap_uses_the_direct_map_for_ram_and_refuses_other_modes_on_it)
{
    // With several modes allowed, write-back wins for RAM, and the result is the address the page
    // already has in the direct map. No area is made.
    EXPECT_EQ(memremap(0x00200000, 0x3000, MEMREMAP_WB | MEMREMAP_WC), __va(0x00200000));
    EXPECT_EQ(memremap(0x10000100, 0x100, MEMREMAP_WB), __va(0x10000100));
    EXPECT_EQ(traps(), 0);
    EXPECT_EQ(memremap(0x00200000, 0x3000, 0), nullptr);
    EXPECT_EQ(memremap(0x0d800000, 0x3000, 0), nullptr);
    EXPECT_EQ(traps(), 0) << "flags 0: silently nothing";

    no_hash nh;
    // Write-combining alone leaves no mode that agrees with the direct map's, so the request is
    // refused rather than mapped a second time.
    EXPECT_EQ(memremap(0x00200000, 0x3000, MEMREMAP_WC), nullptr);
    EXPECT_EQ(warn_capture::take(), "memremap attempted on ram 0x00200000 size: 0x3000\n");
    EXPECT_EQ(memremap(0x00200000, 0x1000, MEMREMAP_WT), nullptr);
    // The write-through request was refused as well, but the warning's mark was already used by
    // the write-combining one, so the count stays at one.
    EXPECT_EQ(traps(), 1) << "the warning is given once";

    // Not RAM: write-through, then write-combining.
    void *wt = memremap(0x0d800000, 0x100, MEMREMAP_WT | MEMREMAP_WC);
    ASSERT_NE(wt, nullptr);
    // Both modes were allowed, and the entry shows that write-through is tried before
    // write-combining.
    EXPECT_EQ(kernel_pte(ul(wt)), 0x0d800000u | PAGE_IOREMAP_WT);
    void *wc = memremap(0x0d801000, 0x100, MEMREMAP_WC);
    ASSERT_NE(wc, nullptr);
    EXPECT_EQ(kernel_pte(ul(wc)), 0x0d801000u | PAGE_IOREMAP_WC);
    void *wb = memremap(0x0d802000, 0x100, MEMREMAP_WB);
    ASSERT_NE(wb, nullptr);
    EXPECT_EQ(kernel_pte(ul(wb)), 0x0d802000u | 0x595u) << "write-back outside RAM: a normal cached mapping";
    // All three mappings exist together until here, so each is looked up and removed while others
    // are still present.
    for (void *m : {wt, wc, wb}) {
        memunmap(m);
        EXPECT_EQ(find_vm_area(m), nullptr);
    }
    memunmap(__va(0x00200000)); // the direct map needs nothing
}

TEST_F(vmalloc_env, early_slots_map_pages_of_the_fixmap)
{
    // 0x1ff bytes at ...f80 cross into a second page.
    void *m = early_ioremap(0x0d800f80, 0x1ff);
    ASSERT_NE(m, nullptr);
    // The first slot begins at 0xffbe0000, and the offset of the request within its page is added
    // to that.
    EXPECT_EQ(ul(m), 0xffbe0000ul + 0xf80);
    // Fixmap indexes fall as addresses rise, so the page after the first has the index one lower.
    // The entry at BEGIN - 2 has to stay empty because the request spans two pages.
    EXPECT_EQ(kernel_pte(__fix_to_virt(FIX_BTMAP_BEGIN)), 0x0d800000u | FIXMAP_PAGE_IO);
    EXPECT_EQ(kernel_pte(__fix_to_virt(FIX_BTMAP_BEGIN - 1)), 0x0d801000u | FIXMAP_PAGE_IO);
    EXPECT_EQ(kernel_pte(__fix_to_virt(FIX_BTMAP_BEGIN - 2)), 0u);
    // The next slots, with their protections.
    void *n = early_memremap(0x00300000, PAGE_SIZE);
    void *r = early_memremap_ro(0x00301234, 16);
    // A slot is 64 pages, or 0x40000 bytes, whatever the size of the request. After 0xffbe0000 the
    // next ones therefore start at 0xffc20000 and 0xffc60000, and the third result keeps its
    // offset of 0x234.
    EXPECT_EQ(ul(n), 0xffc20000ul);
    EXPECT_EQ(ul(r), 0xffc60234ul);
    EXPECT_EQ(kernel_pte(0xffc20000), 0x00300000u | FIXMAP_PAGE_NORMAL);
    EXPECT_EQ(kernel_pte(0xffc60000), 0x00301000u | FIXMAP_PAGE_RO);
    // All three mappings are still held at this point, and the check reports them by its result as
    // well as by a warning.
    EXPECT_EQ(check_early_ioremap_leak(), 1);
    EXPECT_NE(warn_capture::take().find("Debug warning: early ioremap leak of 3 areas detected.\n"
                                        "please boot with early_ioremap_debug and report the dmesg.\n"),
              std::string::npos);

    // Each call repeats the address and the size of the mapping; the slot is found by the one and
    // checked against the other.
    early_iounmap(m, 0x1ff);
    early_iounmap(n, PAGE_SIZE);
    early_iounmap(r, 16);
    // The hash-table bit may stay behind in a cleared entry, so it is masked out before the
    // comparison.
    EXPECT_EQ(kernel_pte(0xffbe0000) & ~_PAGE_HASHPTE, 0u);
    EXPECT_EQ(kernel_pte(0xffbe1000) & ~_PAGE_HASHPTE, 0u);
    // The leak check above has added to the count. Starting again from zero, with the once-only
    // marks cleared, lets the last check prove that it finds nothing and stays silent.
    recount_warnings();
    EXPECT_EQ(check_early_ioremap_leak(), 0);
    EXPECT_EQ(traps(), 0);
    EXPECT_EQ(early_ioremap(0x0d800000, 0x10), reinterpret_cast<void *>(0xffbe0000)) << "the first slot is free again";
}

TEST_F(vmalloc_env, early_slot_misuse_is_reported_and_refused)
{
    no_hash nh;
    // 65 pages do not fit a slot; size 0 and wrapping ranges are refused.
    EXPECT_EQ(early_ioremap(0x0d800000, 65 * PAGE_SIZE), nullptr);
    // The offset in the page counts towards the length: one byte plus 0x40000 reaches into a 65th
    // page, one more than a slot has.
    EXPECT_EQ(early_ioremap(0x0d800001, 64 * PAGE_SIZE), nullptr) << "64 pages and a byte";
    EXPECT_EQ(early_ioremap(0x0d800000, 0), nullptr);
    EXPECT_EQ(early_ioremap(0xfffff000, 0x2000), nullptr);
    // Each of the four refusals gave its own warning.
    EXPECT_EQ(traps(), 4);
    EXPECT_EQ(kernel_pte(0xffbe0000), 0u);
    // The largest request a slot can take, 64 pages or 0x40000 bytes. It stays mapped through the
    // misuse below, so that there is something to damage.
    void *full = early_ioremap(0x0d800000, 64 * PAGE_SIZE);
    ASSERT_NE(full, nullptr);

    // A wrong size warns and leaves the slot in use.
    warn_capture::take();
    // The size has to be the one that was mapped; here it is one page against 64. The message
    // gives the slot in brackets and the recorded size at its end.
    early_iounmap(full, PAGE_SIZE);
    EXPECT_EQ(warn_capture::take(), "early_iounmap(ffbe0000, 00001000) [0] size not consistent 00040000\n");
    EXPECT_EQ(kernel_pte(0xffbe0000), 0x0d800000u | FIXMAP_PAGE_IO) << "still mapped";
    // This is the second page of a live mapping. Slots are found by the address that was handed
    // out, so an address inside one matches nothing.
    early_iounmap(reinterpret_cast<void *>(0xffbe1000), PAGE_SIZE);
    EXPECT_EQ(warn_capture::take(), "early_iounmap(ffbe1000, 00001000) not found slot\n");

    // All 16 slots taken: the next request finds none.
    void *slots[15];
    for (auto &s : slots)
        ASSERT_NE(s = early_ioremap(0x0d800000, 16), nullptr);
    // Drops whatever was recorded so far, so that the next comparison sees the message about the
    // missing slot alone.
    warn_capture::take();
    EXPECT_EQ(early_ioremap(0x0d900000, 16), nullptr);
    EXPECT_EQ(warn_capture::take(), "__early_ioremap(0x0d900000, 00000010) not found slot\n");
    for (auto *s : slots)
        early_iounmap(s, 16);
    // With the right size the same mapping can now be released, which also shows that the refused
    // attempt left its slot usable.
    early_iounmap(full, 64 * PAGE_SIZE);
    EXPECT_EQ(kernel_pte(0xffbe0000) & ~_PAGE_HASHPTE, 0u);
    // The last page of the slot: 0xffbe0000 plus 63 pages is 0xffc1f000.
    EXPECT_EQ(kernel_pte(0xffc1f000) & ~_PAGE_HASHPTE, 0u) << "all 64 pages cleared";

    // The fixmap itself refuses indexes beyond its 1056 slots.
    __set_fixmap(1056, 0x0d800000, FIXMAP_PAGE_IO);
    // Index 1055 has the lowest address, so index 1056 would fall on the page below it. That entry
    // must stay empty.
    EXPECT_EQ(kernel_pte(__fix_to_virt(1055) - PAGE_SIZE), 0u);
}

TEST_F(vmalloc_env, the_debug_option_reports_each_early_mapping)
{
    no_hash nh;
    // A global switch, turned off again before the first comparison so that it covers just this
    // one pair of calls.
    early_ioremap_debug = true;
    test_log::clear();
    void *m = early_memremap(0x00300f80, 0x1ff);
    early_iounmap(m, 0x1ff);
    early_ioremap_debug = false;
    std::string log = test_log::text();
    // 0x00300f80 + 0x1ff ends at 0x0030117f, in the next page. The message therefore shows the
    // request rounded to 0x00300000 and two pages, then the offset and the slot's base apart.
    EXPECT_NE(log.find(KERN_WARNING "__early_ioremap(0x00300000, 00002000) [0] => 00000f80 + ffbe0000\n"),
              std::string::npos)
        << log;
    // The unmapping is logged with the caller's own address and size, not the rounded ones.
    EXPECT_NE(log.find(KERN_WARNING "early_iounmap(ffbe0f80, 000001ff) [0]\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Call Trace:"), std::string::npos) << "with a stack dump";
    EXPECT_EQ(traps(), 0);
}

// Without a text end below the module area (the hosted image has none), module text takes the
// module area; other executable memory and module data take the vmalloc window.
TEST_F(vmalloc_env, execmem_places_module_text_and_data_in_their_windows)
{
    // One directory entry covers 4 MiB, so this step visits each entry of the area once.
    for (unsigned long a = MODULES_VADDR; a < MODULES_END; a += 4u << 20)
        EXPECT_NE(*pmd_off_k(a), 0u) << std::hex << a << ": the module area's page tables exist";
    struct type_case {
        execmem_type type;
        unsigned long lo, hi;
        u32 prot;
    };
    const type_case cases[] = {
        {EXECMEM_MODULE_TEXT, MODULES_VADDR, MODULES_END, 0x795},
        {EXECMEM_KPROBES, VMALLOC_START, VMALLOC_END, 0x795},
        {EXECMEM_FTRACE, MODULES_VADDR, MODULES_END, 0x795},
        {EXECMEM_BPF, MODULES_VADDR, MODULES_END, 0x795},
        {EXECMEM_MODULE_DATA, VMALLOC_START, VMALLOC_END, 0x595},
    };
    for (const auto &c : cases) {
        // 5000 bytes take two pages, which the page count below confirms.
        auto *p = static_cast<volatile u8 *>(execmem_alloc(c.type, 5000));
        ASSERT_NE(p, nullptr) << c.type;
        EXPECT_GE(ul(p), c.lo) << c.type;
        EXPECT_LT(ul(p), c.hi) << c.type;
        // The low 12 bits hold the protection; the rest is the frame, which can be any. Text and
        // data differ in 0x200, the execute bit.
        EXPECT_EQ(kernel_pte(ul(p)) & 0xfff, c.prot) << c.type;
        vm_area *area = find_vm_area(const_cast<u8 *>(p));
        EXPECT_EQ(area->nr_pages, 2u);
        EXPECT_EQ(area->flags, VM_ALLOC | VM_FLUSH_RESET_PERMS);
        // The last byte asked for lies in the second page, so the write shows that this page is
        // mapped and writable too.
        p[4999] = 9;
        EXPECT_FALSE(execmem_is_rox(c.type));
        execmem_free(const_cast<u8 *>(p));
    }
    void *rw = execmem_alloc_rw(EXECMEM_MODULE_TEXT, 1);
    EXPECT_NE(rw, nullptr);
    execmem_free(rw);
    // This reserves addresses without mapping anything, so it is given back with free_vm_area
    // rather than execmem_free.
    vm_area *area = execmem_vmap(3 * PAGE_SIZE);
    ASSERT_NE(area, nullptr);
    EXPECT_TRUE(is_vmalloc_addr(area->addr));
    EXPECT_EQ(area->flags, VM_ALLOC);
    EXPECT_EQ(area->nr_pages, 0u) << "an area without pages";
    free_vm_area(area);

    // A full module area: the allocation fails with its rate-limited report.
    vm_area *hog = __get_vm_area_caller(MODULES_END - MODULES_VADDR - 2 * PAGE_SIZE, 0, MODULES_VADDR, MODULES_END,
                                        nullptr);
    // The hog takes the window less two pages, and its own guard page takes one of those. A single
    // page is left, while two pages of text with their guard need three.
    ASSERT_NE(hog, nullptr);
    test_log::clear();
    EXPECT_EQ(execmem_alloc(EXECMEM_MODULE_TEXT, 2 * PAGE_SIZE), nullptr);
    // The whole log is compared, so the failed area allocation underneath must not add a message
    // of its own.
    EXPECT_EQ(test_log::text(), KERN_WARNING "execmem: unable to allocate memory\n");
    free_vm_area(hog);
    EXPECT_EQ(traps(), 0);
}
