// Reads of kernel virtual memory into an iterator: I/O, sparse and unfinished areas, holes,
// guard pages and unmapped pages read as zeros, vm_map_ram blocks give only the pages in use,
// and the full count comes back unless the iterator itself stops short.  The expected bytes
// are built from what each case mapped, page by page.
#include <cstring>
#include <vector>

#include <tests/shared/warn_capture.h>
#include <vorel/err.h>
#include <vorel/gfp.h>
#include <vorel/mmzone.h>
#include <vorel/slab.h>
#include <vorel/uio.h>
#include <vorel/vmalloc.h>

#include "../../mm/vmalloc_internal.h"
#include "user_space.h"

using namespace vorel;

namespace {

// Ranges are reserved in a window of their own in the middle of the vmalloc range, where nothing
// else reserves, so that they follow each other in the order they are made.
unsigned long window_start() { return ALIGN(VMALLOC_START + (VMALLOC_END - VMALLOC_START) / 2, 0x400000ul); }
unsigned long window_end() { return window_start() + 0x400000; }

struct vread : testing::Test {
    test_uspace::user_space us; // the booted kernel, and a user side for short iterators
    std::vector<page *> held;
    std::vector<vm_area *> areas;
    std::vector<vmap_area *> bare;
    void TearDown() override
    {
        for (vm_area *vm : areas)
            free_vm_area(vm);
        for (vmap_area *va : bare) {
            vunmap_range(va->va_start, va->va_end);
            free_vmap_area(va);
        }
        for (page *p : held)
            __free_page(p);
    }
    // A page whose every byte is tag.
    page *data_page(u8 tag)
    {
        page *p = alloc_page(GFP_KERNEL);
        std::memset(page_address(p), tag, PAGE_SIZE);
        held.push_back(p);
        return p;
    }
    // An area of npages usable pages with these flags (and a guard page unless VM_NO_GUARD).
    vm_area *area(unsigned npages, unsigned long flags)
    {
        vm_area *vm = __get_vm_area_caller(npages * PAGE_SIZE, flags, window_start(), window_end(), nullptr);
        EXPECT_NE(vm, nullptr);
        areas.push_back(vm);
        return vm;
    }
    // A range of npages pages without an area record, with these range flags.
    vmap_area *range(unsigned npages, unsigned long va_flags)
    {
        vmap_area *va = alloc_vmap_area(npages * PAGE_SIZE, PAGE_SIZE, window_start(), window_end(), -1, GFP_KERNEL,
                                        va_flags, nullptr);
        EXPECT_FALSE(IS_ERR(va));
        bare.push_back(va);
        return va;
    }
    static unsigned long start(const vm_area *vm) { return reinterpret_cast<unsigned long>(vm->addr); }
    // Maps a page of bytes tag at addr.
    void map(unsigned long addr, u8 tag)
    {
        page *p = data_page(tag);
        ASSERT_EQ(vmap_pages_range(addr, addr + PAGE_SIZE, PAGE_KERNEL_PROT, &p, PAGE_SHIFT), 0);
    }
    // Reads [addr, addr + count) through a kernel vector: the bytes produced and what arrived.
    static std::pair<size_t, std::vector<u8>> read(unsigned long addr, size_t count)
    {
        std::vector<u8> out(count, 0xee);
        kvec v{out.data(), count};
        iov_iter it;
        iov_iter_kvec(&it, READ, &v, 1, count);
        size_t n = vread_iter(&it, reinterpret_cast<const char *>(addr), count);
        EXPECT_EQ(it.count, count - n) << "the iterator advanced by the bytes produced";
        return {n, out};
    }
};

// Expected contents: zeros, with whole pages of a tag at the given page indices.
std::vector<u8> expect(size_t count, std::initializer_list<std::pair<size_t, u8>> pages)
{
    std::vector<u8> e(count, 0);
    for (auto [idx, tag] : pages)
        std::memset(e.data() + idx * PAGE_SIZE, tag, PAGE_SIZE);
    return e;
}

} // namespace

TEST_F(vread, areas_holes_and_guards_read_as_the_kind_of_area_says)
{
    // [I/O: 2 pages + guard][hole: 2][vmalloc: 3 + guard][sparse: 1 + guard][unfinished: 1 + guard]
    // [a range with neither record nor vm_map_ram: 1], then nothing up to the end of the read.
    vm_area *io = area(2, VM_IOREMAP);
    vm_area *gap = area(2, VM_MAP | VM_NO_GUARD);
    vm_area *data = area(3, VM_ALLOC);
    vm_area *sparse = area(1, VM_SPARSE);
    vm_area *unfinished = area(1, VM_ALLOC | VM_UNINITIALIZED);
    vmap_area *plain = range(1, 0);
    ASSERT_EQ(start(io), window_start());
    ASSERT_EQ(start(gap), start(io) + 3 * PAGE_SIZE);
    ASSERT_EQ(plain->va_end, start(data) + 9 * PAGE_SIZE);
    // Pages behind the I/O, sparse, unfinished and plain ranges and in the guard page are
    // mapped too: their zeros come from what the ranges are, not from missing entries.
    map(start(io), 0x11);
    map(start(io) + PAGE_SIZE, 0x12);
    map(start(data), 0x21);
    map(start(data) + 2 * PAGE_SIZE, 0x23); // the page between is not mapped
    map(start(data) + 3 * PAGE_SIZE, 0x24); // the guard page
    map(start(sparse), 0x31);
    map(start(unfinished), 0x41);
    map(plain->va_start, 0x51);
    areas.erase(areas.begin() + 1);
    free_vm_area(gap); // now a hole

    size_t count = 16 * PAGE_SIZE; // two pages past the last range
    auto [n, out] = read(start(io), count);
    EXPECT_EQ(n, count);
    EXPECT_EQ(out, expect(count, {{5, 0x21}, {7, 0x23}}));

    // Unaligned start and length inside the vmalloc area, ending inside its guard page.
    auto [m, part] = read(start(data) + 100, 3 * PAGE_SIZE);
    EXPECT_EQ(m, 3 * PAGE_SIZE);
    std::vector<u8> want(3 * PAGE_SIZE, 0);
    std::memset(want.data(), 0x21, PAGE_SIZE - 100);
    std::memset(want.data() + 2 * PAGE_SIZE - 100, 0x23, PAGE_SIZE);
    EXPECT_EQ(part, want);
    vunmap_range(start(data) + 3 * PAGE_SIZE, start(data) + 4 * PAGE_SIZE);
}

TEST_F(vread, vm_map_ram_blocks_give_only_the_pages_in_use)
{
    page *two[2] = {data_page(0x61), data_page(0x62)};
    page *one = data_page(0x63), *gone = data_page(0x64), *three[3] = {data_page(0x65), data_page(0x66), data_page(0x67)};
    auto *a = static_cast<u8 *>(vm_map_ram(two, 2, -1));  // pages 0-1
    auto *b = static_cast<u8 *>(vm_map_ram(&gone, 1, -1)); // page 2, freed below
    auto *c = static_cast<u8 *>(vm_map_ram(&one, 1, -1));  // page 3
    auto *d = static_cast<u8 *>(vm_map_ram(three, 3, -1)); // pages 4-7, the last one unmapped
    ASSERT_TRUE(a && b && c && d);
    ASSERT_EQ(b, a + 2 * PAGE_SIZE);
    ASSERT_EQ(c, a + 3 * PAGE_SIZE);
    ASSERT_EQ(d, a + 4 * PAGE_SIZE) << "three pages take a run of four";
    vm_unmap_ram(b, 1);
    auto base = reinterpret_cast<unsigned long>(a);
    // A page mapped in the block but never handed out reads as zeros all the same.
    page *stray = data_page(0x68);
    ASSERT_EQ(vmap_pages_range(base + 8 * PAGE_SIZE, base + 9 * PAGE_SIZE, PAGE_KERNEL_PROT, &stray, PAGE_SHIFT), 0);

    size_t count = 10 * PAGE_SIZE;
    auto [n, out] = read(base, count);
    EXPECT_EQ(n, count);
    EXPECT_EQ(out, expect(count, {{0, 0x61}, {1, 0x62}, {3, 0x63}, {4, 0x65}, {5, 0x66}, {6, 0x67}}));
    // From inside the freed page, across the next run in use.
    auto [m, tail] = read(base + 2 * PAGE_SIZE + 10, PAGE_SIZE);
    EXPECT_EQ(m, PAGE_SIZE);
    std::vector<u8> want(PAGE_SIZE, 0);
    std::memset(want.data() + PAGE_SIZE - 10, 0x63, 10);
    EXPECT_EQ(tail, want);

    vunmap_range(base + 8 * PAGE_SIZE, base + 9 * PAGE_SIZE);
    vm_unmap_ram(a, 2);
    vm_unmap_ram(c, 1);
    vm_unmap_ram(d, 3);

    // More than 32 pages take a range of their own and read page by page.
    std::vector<page *> many;
    for (unsigned i = 0; i < 33; i++)
        many.push_back(data_page(u8(0x80 + i)));
    auto *big = static_cast<u8 *>(vm_map_ram(many.data(), 33, -1));
    ASSERT_NE(big, nullptr);
    auto [k, got] = read(reinterpret_cast<unsigned long>(big) + 31 * PAGE_SIZE, 3 * PAGE_SIZE);
    EXPECT_EQ(k, 3 * PAGE_SIZE);
    EXPECT_EQ(got, expect(3 * PAGE_SIZE, {{0, 0x80 + 31}, {1, 0x80 + 32}}));
    vm_unmap_ram(big, 33);
}

TEST_F(vread, counts_wraps_short_iterators_and_block_only_ranges)
{
    // A count past the end of the address space is cut at its end.
    auto [n, out] = read(0xfffff000, 2 * PAGE_SIZE);
    EXPECT_EQ(n, PAGE_SIZE);
    EXPECT_EQ(std::vector<u8>(out.begin(), out.begin() + PAGE_SIZE), std::vector<u8>(PAGE_SIZE, 0));
    EXPECT_EQ(read(0x1000, 0).first, 0u);

    // A range flagged as a block but not as vm_map_ram memory is warned about and skipped.
    vmap_area *odd = range(1, VMAP_BLOCK);
    map(odd->va_start, 0x71);
    {
        warn_capture w;
        auto [m, z] = read(odd->va_start, PAGE_SIZE);
        EXPECT_EQ(m, PAGE_SIZE);
        EXPECT_EQ(z, std::vector<u8>(PAGE_SIZE, 0));
        EXPECT_EQ(w.traps, 1);
    }

    // An iterator that stops short ends the read with what was produced: a user buffer whose
    // second page is missing takes the first page of data, then nothing more.
    constexpr u32 UA = 0x26000000;
    us.map_range(UA, PAGE_SIZE);
    vm_area *data = area(2, VM_ALLOC);
    map(start(data), 0x72);
    map(start(data) + PAGE_SIZE, 0x73);
    iov_iter it;
    iov_iter_ubuf(&it, READ, test_uspace::user_space::ptr(UA), 2 * PAGE_SIZE);
    EXPECT_EQ(vread_iter(&it, static_cast<const char *>(data->addr), 2 * PAGE_SIZE), PAGE_SIZE);
    EXPECT_EQ(it.count, PAGE_SIZE);
    EXPECT_EQ(us.at(UA), 0x72);
    EXPECT_EQ(us.at(UA + PAGE_SIZE - 1), 0x72);
    // Zeros stop short the same way.
    iov_iter_ubuf(&it, READ, test_uspace::user_space::ptr(UA), 2 * PAGE_SIZE);
    EXPECT_EQ(vread_iter(&it, static_cast<const char *>(data->addr) + 2 * PAGE_SIZE, 2 * PAGE_SIZE), PAGE_SIZE);
    EXPECT_EQ(us.at(UA), 0);
}
