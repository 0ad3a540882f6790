// kexec images on the real page allocator: segments whose destinations are the very pages the
// allocator hands out next, so that loading collides with them.  The entry list is walked and
// checked against a model of the relocation (each source page copied to its destination in
// list order, from a snapshot of every page involved): every source page is its own
// destination or nobody's, and each destination ends with its segment's bytes, zero-filled
// past the buffer.  Freeing the image returns every page; a faulting buffer leaves none; a
// loaded segment maps contiguously.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <asm/page.h>
#include <tests/shared/kernel_boot.h>
#include <tests/shared/printk_capture.h>
#include <tests/shared/user_memory.h>
#include <vorel/errno.h>
#include <vorel/gfp.h>
#include <vorel/init.h>
#include <vorel/kexec.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/pfn.h>
#include <vorel/vmstat.h>

using namespace vorel;

namespace {

unsigned long free_pages_now() { return global_zone_page_state(NR_FREE_PAGES); }
unsigned long phys_of(page *p) { return page_to_pfn(p) << PAGE_SHIFT; }
std::vector<u8> page_bytes(unsigned long phys)
{
    const u8 *p = static_cast<const u8 *>(page_address(pfn_to_page(phys >> PAGE_SHIFT)));
    return std::vector<u8>(p, p + PAGE_SIZE);
}

struct kexec_image : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

// The physical addresses of the next n pages the allocator would hand out.
std::vector<unsigned long> next_pages(unsigned n)
{
    std::vector<page *> pages;
    for (unsigned i = 0; i < n; i++)
        pages.push_back(alloc_page(GFP_KERNEL));
    std::vector<unsigned long> addrs;
    for (page *p : pages)
        addrs.push_back(phys_of(p));
    // Freed in reverse, so that they come back in the same order.
    for (auto it = pages.rbegin(); it != pages.rend(); ++it)
        __free_page(*it);
    return addrs;
}

TEST_F(kexec_image, colliding_destinations_keep_the_swap_rule_and_relocate_right)
{
    const unsigned long free_before = free_pages_now();
    // Eight one-page segments on the pages about to be allocated, in an order in which most
    // segments' source pages are other segments' destinations; each buffer is shorter than its
    // page so the tail must be zero.
    std::vector<unsigned long> dest = next_pages(8);
    std::reverse(dest.begin(), dest.end());
    kexec_segment segs[8];
    std::vector<std::vector<u8>> data(8);
    for (unsigned i = 0; i < 8; i++) {
        data[i].assign(PAGE_SIZE - 100 * i - 1, u8(0x30 + i));
        segs[i] = {test_user::place(data[i].data(), data[i].size()), u32(data[i].size()), u32(dest[i]), PAGE_SIZE};
    }
    kimage *image = nullptr;
    ASSERT_EQ(kimage_alloc_init(&image, dest[0], 8, segs, 0), 0);
    for (unsigned i = 0; i < 8; i++)
        ASSERT_EQ(kimage_load_segment(image, i), 0) << i;
    kimage_terminate(image);

    // The walk: destinations, sources and list pages, ending with done.
    std::set<unsigned long> dest_set(dest.begin(), dest.end());
    std::vector<std::pair<unsigned long, unsigned long>> copies; // source, destination
    std::map<unsigned long, std::vector<u8>> memory;             // the pages as the copy finds them
    unsigned long d = 0;
    unsigned in_place = 0;
    bool done = false;
    for (kimage_entry_t *ptr = &image->head; !done;) {
        kimage_entry_t e = *ptr;
        ASSERT_NE(e, 0u) << "the list ends without done";
        unsigned long addr = e & PAGE_MASK;
        switch (e & ~PAGE_MASK) {
        case IND_DESTINATION:
            d = addr;
            ptr++;
            break;
        case IND_SOURCE:
            // Its own destination or nobody's.
            EXPECT_TRUE(addr == d || !dest_set.count(addr)) << std::hex << addr << " -> " << d;
            EXPECT_TRUE(PageReserved(pfn_to_page(addr >> PAGE_SHIFT)));
            in_place += addr == d;
            copies.push_back({addr, d});
            memory[addr] = page_bytes(addr);
            d += PAGE_SIZE;
            ptr++;
            break;
        case IND_INDIRECTION:
            ptr = static_cast<kimage_entry_t *>(page_address(pfn_to_page(addr >> PAGE_SHIFT)));
            break;
        case IND_DONE:
            done = true;
            break;
        default:
            FAIL() << "entry of no kind " << std::hex << e;
        }
    }
    ASSERT_EQ(copies.size(), 8u);
    // The allocator did hand out destination pages: some segments were loaded in place.
    EXPECT_GT(in_place, 0u);
    for (unsigned long a : dest)
        if (!memory.count(a))
            memory[a] = page_bytes(a);
    for (auto &c : copies)
        memory[c.second] = memory[c.first];
    for (unsigned i = 0; i < 8; i++) {
        std::vector<u8> want = data[i];
        want.resize(PAGE_SIZE, 0);
        EXPECT_EQ(memory[dest[i]], want) << i;
    }
    // The control and swap pages are nobody's destination.
    EXPECT_FALSE(dest_set.count(phys_of(image->control_code_page)));
    EXPECT_FALSE(dest_set.count(phys_of(image->swap_page)));

    kimage_free(image);
    EXPECT_EQ(free_pages_now(), free_before);
}

TEST_F(kexec_image, a_long_segment_takes_list_pages_and_all_come_back)
{
    const unsigned long free_before = free_pages_now();
    // 1100 pages need more than one list page (1023 entries each).
    const unsigned n = 1100;
    kexec_segment seg = {test_user::place(nullptr, 4096), 4096, 0x01000000, n * PAGE_SIZE};
    kimage *image = nullptr;
    ASSERT_EQ(kimage_alloc_init(&image, 0x01000000, 1, &seg, 0), 0);
    ASSERT_EQ(kimage_load_segment(image, 0), 0);
    kimage_terminate(image);
    unsigned sources = 0, lists = 0;
    for (kimage_entry_t *ptr = &image->head; *ptr && !(*ptr & IND_DONE);) {
        kimage_entry_t e = *ptr;
        if (e & IND_INDIRECTION) {
            lists++;
            ptr = static_cast<kimage_entry_t *>(page_address(pfn_to_page(e >> PAGE_SHIFT)));
            continue;
        }
        sources += (e & IND_SOURCE) != 0;
        ptr++;
    }
    EXPECT_EQ(sources, n);
    EXPECT_EQ(lists, 2u);
    kimage_free(image);
    EXPECT_EQ(free_pages_now(), free_before);
}

TEST_F(kexec_image, a_loaded_segment_maps_contiguously)
{
    std::vector<u8> bytes(2 * PAGE_SIZE + 300);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = u8(i * 7 + 1);
    kexec_segment segs[2] = {{test_user::place(bytes.data(), 16), 16, 0x01000000, PAGE_SIZE},
                             {test_user::place(bytes.data(), bytes.size()), u32(bytes.size()), 0x01100000,
                              3 * PAGE_SIZE}};
    kimage *image = nullptr;
    ASSERT_EQ(kimage_alloc_init(&image, 0x01000000, 2, segs, 0), 0);
    ASSERT_EQ(kimage_load_segment(image, 0), 0);
    ASSERT_EQ(kimage_load_segment(image, 1), 0);
    kimage_terminate(image);
    auto *map = static_cast<const u8 *>(kimage_map_segment(image, 1));
    ASSERT_NE(map, nullptr);
    std::vector<u8> want = bytes;
    want.resize(3 * PAGE_SIZE, 0);
    EXPECT_EQ(std::vector<u8>(map, map + 3 * PAGE_SIZE), want);
    kimage_unmap_segment(const_cast<u8 *>(map));
    kimage_free(image);
}

TEST_F(kexec_image, bad_segment_lists_are_refused_with_nothing_held)
{
    const unsigned long free_before = free_pages_now();
    void *buf = test_user::place(nullptr, 2 * PAGE_SIZE);
    struct {
        unsigned n;
        kexec_segment segs[2];
        int want;
    } cases[] = {
        {1, {{buf, 16, 0x1000, 0x1800}}, -EADDRNOTAVAIL},
        {1, {{buf, 16, 0xfffff000, 0x2000}}, -EADDRNOTAVAIL},
        {2, {{buf, 16, 0x10000, 0x2000}, {buf, 16, 0x11000, 0x1000}}, -EINVAL},
        {1, {{buf, 0x2000, 0x10000, 0x1000}}, -EINVAL},
        {1, {{buf, 16, 0x10000, u32(totalram_pages() / 2 + 1) * PAGE_SIZE}}, -EINVAL},
        {2, {{buf, 16, 0x10000, u32(totalram_pages() / 4 + 1) * PAGE_SIZE},
             {buf, 16, 0x10000000, u32(totalram_pages() / 4 + 1) * PAGE_SIZE}}, -EINVAL},
    };
    for (auto &c : cases) {
        kimage *image = nullptr;
        EXPECT_EQ(kimage_alloc_init(&image, 0, c.n, c.segs, 0), c.want);
    }
    // A buffer that faults: the pages loaded so far go with the image.
    kexec_segment segs[2] = {{buf, 2 * PAGE_SIZE, 0x01000000, 8 * PAGE_SIZE},
                             {test_user::unmapped(), 16, 0x02000000, PAGE_SIZE}};
    kimage *image = nullptr;
    ASSERT_EQ(kimage_alloc_init(&image, 0, 2, segs, 0), 0);
    EXPECT_EQ(kimage_load_segment(image, 0), 0);
    EXPECT_EQ(kimage_load_segment(image, 1), -EFAULT);
    kimage_free(image);
    EXPECT_EQ(free_pages_now(), free_before);
}

// "elfcorehdr=": an address, or a size and "@" and the address, with memory-size suffixes; an
// empty value is malformed and leaves both unset.
TEST(kexec_elfcorehdr, the_option_gives_the_address_and_size)
{
    struct {
        const char *line;
        unsigned long long addr, size;
        bool malformed;
    } cases[] = {
        {"elfcorehdr=0x1000", 0x1000, ~0ull, false},
        {"elfcorehdr=16M@0x2000000", 0x2000000, 16ull << 20, false},
        {"elfcorehdr=4K", 0x1000, ~0ull, false},
        {"elfcorehdr=", ~0ull, ~0ull, true},
        {"elfcorehdr=x", 0, ~0ull, true},
    };
    for (auto &c : cases) {
        elfcorehdr_addr = elfcorehdr_size = ~0ull;
        test_log::clear();
        std::string line = c.line;
        parse_early_options(line.data());
        EXPECT_EQ(elfcorehdr_addr, c.addr) << c.line;
        EXPECT_EQ(elfcorehdr_size, c.size) << c.line;
        EXPECT_EQ(test_log::plain().find("Malformed early option 'elfcorehdr'") != std::string::npos, c.malformed)
            << c.line << test_log::plain();
    }
    elfcorehdr_addr = elfcorehdr_size = ~0ull;
}

} // namespace
