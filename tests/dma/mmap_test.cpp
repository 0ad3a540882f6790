// User mappings of DMA buffers: a coherent buffer of a non-coherent device mapped uncached
// from the area's page offset, the -ENXIO rule when the area reaches past the buffer, page and
// non-contiguous buffers keeping the area's protection, and a buffer of a device's own area
// mapped from that area's frames.
#include "dma_env.h"

#include <tests/shared/user_mm.h>
#include <vorel/scatterlist.h>

using namespace dma_test;

namespace {

struct mmap_calls : fixture {};

constexpr unsigned long SHARED_RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_SHARED | VM_MAYSHARE;
constexpr unsigned long U = 0x10000000;

TEST_F(mmap_calls, a_coherent_buffer_is_mapped_uncached_from_the_area_page_offset)
{
    test_device d;
    dma_addr_t bus;
    void *cpu = dma_alloc_attrs(&d.dev, 3 * PAGE_SIZE, &bus, GFP_KERNEL, 0);
    ASSERT_NE(cpu, nullptr);
    {
        user_mm u;
        vm_area_struct *two = u.add(U, U + 2 * PAGE_SIZE, SHARED_RW);
        vm_area_struct *three = u.add(0x20000000, 0x20000000 + 3 * PAGE_SIZE, SHARED_RW);
        ASSERT_TRUE(two && three);
        u32 prot = two->page_prot;
        mmap_write_lock(&u.mm);
        two->pgoff = 1;
        EXPECT_EQ(dma_mmap_attrs(&d.dev, two, cpu, bus, 3 * PAGE_SIZE, 0), 0);
        for (unsigned i = 0; i < 2; i++) {
            u32 e = u.pte(U + i * PAGE_SIZE);
            EXPECT_EQ(pte_pfn(e), (bus >> PAGE_SHIFT) + 1 + i);
            EXPECT_TRUE(pte_special(e));
            EXPECT_EQ(e & 0x78u, 0x28u) << "cache-inhibited and guarded";
        }
        EXPECT_EQ(two->page_prot, (prot & ~0x78u) | 0x28u);
        EXPECT_TRUE(two->flags & VM_PFNMAP);
        three->pgoff = 1;
        EXPECT_EQ(dma_mmap_attrs(&d.dev, three, cpu, bus, 3 * PAGE_SIZE, 0), -ENXIO);
        three->pgoff = 3;
        EXPECT_EQ(dma_mmap_attrs(&d.dev, three, cpu, bus, 3 * PAGE_SIZE, 0), -ENXIO);
        EXPECT_EQ(u.pte(0x20000000), 0u);
        mmap_write_unlock(&u.mm);
    }
    dma_free_attrs(&d.dev, 3 * PAGE_SIZE, cpu, bus, 0);
}

TEST_F(mmap_calls, page_buffers_keep_the_area_protection)
{
    test_device d;
    pages buf(1);
    {
        user_mm u;
        vm_area_struct *vma = u.add(U, U + 2 * PAGE_SIZE, SHARED_RW);
        vm_area_struct *one = u.add(0x20000000, 0x20001000, SHARED_RW);
        ASSERT_TRUE(vma && one);
        u32 prot = vma->page_prot;
        mmap_write_lock(&u.mm);
        vma->pgoff = one->pgoff = 0; // the buffer from its start
        EXPECT_EQ(dma_mmap_pages(&d.dev, vma, 2 * PAGE_SIZE, buf.pg), 0);
        EXPECT_EQ(u.pte(U + PAGE_SIZE) & ~_PAGE_HASHPTE,
                  ((page_to_pfn(buf.pg) + 1) << PAGE_SHIFT) | prot | _PAGE_SPECIAL);
        EXPECT_EQ(vma->page_prot, prot);
        EXPECT_EQ(dma_mmap_pages(&d.dev, one, PAGE_SIZE / 2, buf.pg), 0) << "part of a page is a page";
        one->pgoff = 1;
        EXPECT_EQ(dma_mmap_pages(&d.dev, one, PAGE_SIZE, buf.pg), -ENXIO);
        mmap_write_unlock(&u.mm);
    }
    sg_table *sgt = dma_alloc_noncontiguous(&d.dev, PAGE_SIZE, DIR_BIDIRECTIONAL, GFP_KERNEL, 0);
    ASSERT_NE(sgt, nullptr);
    {
        user_mm u;
        vm_area_struct *vma = u.add(U, U + PAGE_SIZE, SHARED_RW);
        ASSERT_NE(vma, nullptr);
        mmap_write_lock(&u.mm);
        vma->pgoff = 0;
        EXPECT_EQ(dma_mmap_noncontiguous(&d.dev, vma, PAGE_SIZE, sgt), 0);
        EXPECT_EQ(pte_pfn(u.pte(U)), page_to_pfn(sg_page(sgt->sgl)));
        mmap_write_unlock(&u.mm);
    }
    dma_free_noncontiguous(&d.dev, PAGE_SIZE, sgt, DIR_BIDIRECTIONAL);
}

TEST_F(mmap_calls, a_buffer_of_the_device_area_maps_the_area_frames)
{
    test_device d;
    pages mem(4);
    ASSERT_EQ(dma_declare_coherent_memory(&d.dev, mem.phys(), 0x20000000, 16 * PAGE_SIZE), 0);
    dma_addr_t b0, b1;
    void *p0 = dma_alloc_attrs(&d.dev, PAGE_SIZE, &b0, GFP_KERNEL, 0);
    void *p1 = dma_alloc_attrs(&d.dev, 2 * PAGE_SIZE, &b1, GFP_KERNEL, 0);
    ASSERT_TRUE(p0 && p1);
    {
        user_mm u;
        vm_area_struct *vma = u.add(U, U + 2 * PAGE_SIZE, SHARED_RW);
        ASSERT_NE(vma, nullptr);
        mmap_write_lock(&u.mm);
        vma->pgoff = 0;
        EXPECT_EQ(dma_mmap_attrs(&d.dev, vma, p1, b1, 2 * PAGE_SIZE, 0), 0);
        unsigned long first = (mem.phys() >> PAGE_SHIFT) + ((static_cast<char *>(p1) - static_cast<char *>(p0)) >> PAGE_SHIFT);
        EXPECT_EQ(pte_pfn(u.pte(U)), first);
        EXPECT_EQ(pte_pfn(u.pte(U + PAGE_SIZE)), first + 1);
        vma->pgoff = 1;
        EXPECT_EQ(dma_mmap_attrs(&d.dev, vma, p1, b1, 2 * PAGE_SIZE, 0), -ENXIO);
        mmap_write_unlock(&u.mm);
    }
    dma_free_attrs(&d.dev, PAGE_SIZE, p0, b0, 0);
    dma_free_attrs(&d.dev, 2 * PAGE_SIZE, p1, b1, 0);
    dma_release_coherent_memory(&d.dev);
}

} // namespace
