// The vDSO in a process's address space: arch_setup_additional_pages places the data area and
// the image at a 64 KiB boundary with the flags and names of their special mappings, the data
// area's faults give each data page or a bus error, and the image area's hooks follow a move
// and a removal of the image.  The address space is a real one of the virtual-memory layer
// (areas in a maple tree, the mmap lock, page tables) made the current task's.
#include <gtest/gtest.h>

#include <asm/layout.h>
#include <asm/page.h>
#include <asm/pgtable.h>

#include <tests/shared/kernel_boot.h>
#include <tests/shared/user_mm.h>
#include <tests/shared/warn_capture.h>
#include <vorel/gfp.h>
#include <vorel/maple_tree.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/sched.h>
#include <vorel/time_namespace.h>
#include <vorel/vdso.h>
#include <vorel/vdso_datapage.h>

using namespace vorel;

namespace {

constexpr unsigned long VVAR_SIZE = 4 * PAGE_SIZE;
constexpr unsigned long VVAR_FLAGS = 0x14004011; // read, may-read, I/O, not dumped, mixed map
constexpr unsigned long VDSO_FLAGS = 0x75;       // read, execute, may-read, may-write, may-execute

class vdso_mm : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        test_kernel::boot();
        if (!vdso_image_pages)
            ASSERT_EQ(vdso_init(), 0);
    }
    void SetUp() override { um.use(); }
    vm_area_struct *area_at(unsigned long addr)
    {
        mmap_read_lock(&mm);
        vm_area_struct *vma = vma_lookup(&mm, addr);
        mmap_read_unlock(&mm);
        return vma;
    }
    // A fault of the data area at a page offset, as the fault path builds it.
    vm_fault_t fault_at(vm_area_struct *vvar, unsigned long pgoff, page **got)
    {
        vm_fault vmf{};
        vmf.vma = vvar;
        vmf.gfp_mask = GFP_KERNEL;
        vmf.pgoff = pgoff;
        vmf.address = vvar->start + pgoff * PAGE_SIZE;
        vmf.real_address = vmf.address;
        vmf.flags = FAULT_REQ_USER;
        vm_fault_t r = vvar_fault(static_cast<const vm_special_mapping *>(vvar->private_data), vvar, &vmf);
        *got = vmf.page;
        return r;
    }

    user_mm um;
    mm_struct &mm = um.mm;
    mm_struct *saved() const { return um.saved_mm; }
};

TEST_F(vdso_mm, setup_maps_the_data_area_and_the_image_at_a_64_kib_boundary)
{
    ASSERT_EQ(arch_setup_additional_pages(nullptr, 0), 0);
    unsigned long base = vdso_base(&mm);
    ASSERT_NE(base, 0u);
    EXPECT_EQ((base - VVAR_SIZE) % 0x10000, 0u);
    vm_area_struct *vvar = area_at(base - VVAR_SIZE), *image = area_at(base);
    ASSERT_TRUE(vvar && image);
    EXPECT_EQ(vvar->start, base - VVAR_SIZE);
    EXPECT_EQ(vvar->end, base);
    EXPECT_EQ(vvar->flags & ~VM_DONTEXPAND, VVAR_FLAGS);
    EXPECT_STREQ(vvar->ops->name(vvar), "[vvar]");
    EXPECT_EQ(image->start, base);
    EXPECT_EQ(image->end, base + vdso_image_size());
    EXPECT_EQ(image->flags & ~VM_DONTEXPAND, VDSO_FLAGS);
    EXPECT_STREQ(image->ops->name(image), "[vdso]");
    EXPECT_EQ(mm.map_count, 2);

    // The image's pages come in through the layer's fault path: the page of each offset.
    for (unsigned long i = 0; i < vdso_image_size() / PAGE_SIZE; i++) {
        EXPECT_EQ(um.fault(base + i * PAGE_SIZE, FAULT_REQ_USER | FAULT_REQ_EXEC), 0u);
        EXPECT_EQ(um.page_of(base + i * PAGE_SIZE), page_address(vdso_image_pages[i])) << i;
    }
    EXPECT_EQ(memcmp(page_address(vdso_image_pages[0]), "\x7f" "ELF", 4), 0);

    // A second exec's mapping is placed apart and recorded instead.
    ASSERT_EQ(arch_setup_additional_pages(nullptr, 0), 0);
    EXPECT_NE(vdso_base(&mm), base);
    EXPECT_EQ(mm.map_count, 4);
}

TEST_F(vdso_mm, data_area_faults_give_each_page_or_a_bus_error)
{
    ASSERT_EQ(arch_setup_additional_pages(nullptr, 0), 0);
    vm_area_struct *vvar = area_at(vdso_base(&mm) - VVAR_SIZE);
    ASSERT_NE(vvar, nullptr);
    // No task is in a time namespace of its own: offset 1 has no page.
    const struct {
        unsigned long pgoff;
        const void *data;
        vm_fault_t result;
    } rows[] = {
        {0, vdso_k_time_data(), 0}, {1, nullptr, VM_FAULT_BUS_ERROR}, {2, vdso_rng_page, 0},
        {3, vdso_arch_page, 0},     {4, nullptr, VM_FAULT_BUS_ERROR}, {100, nullptr, VM_FAULT_BUS_ERROR},
    };
    for (const auto &row : rows) {
        page *want = row.data ? virt_to_page(row.data) : nullptr;
        int refs = want ? page_ref_count(want) : 0;
        page *got = nullptr;
        EXPECT_EQ(fault_at(vvar, row.pgoff, &got), row.result) << row.pgoff;
        EXPECT_EQ(got, want) << row.pgoff;
        if (want) {
            EXPECT_EQ(page_ref_count(want), refs + 1) << row.pgoff;
            atomic_dec(&want->_refcount); // the reference a mapping would hold
        }
    }
    // Through the fault path, the random page lands in the page table; offset 1 is a bus error.
    unsigned long va = vvar->start;
    EXPECT_EQ(um.fault(va + 2 * PAGE_SIZE, FAULT_REQ_USER), 0u);
    EXPECT_EQ(um.fault(va + PAGE_SIZE, FAULT_REQ_USER), VM_FAULT_BUS_ERROR);
    EXPECT_EQ(um.page_of(va + 2 * PAGE_SIZE), static_cast<void *>(vdso_rng_page));
    EXPECT_EQ(um.pte(va + PAGE_SIZE), 0u);
}

TEST_F(vdso_mm, in_a_time_namespace_offset_0_is_the_namespace_page_and_the_real_one_follows)
{
    ASSERT_EQ(arch_setup_additional_pages(nullptr, 0), 0);
    vm_area_struct *vvar = area_at(vdso_base(&mm) - VVAR_SIZE);
    ASSERT_NE(vvar, nullptr);
    // The initial namespace given a data page of its own, as a task in another namespace has.
    page *ns_page = alloc_page(GFP_KERNEL | __GFP_ZERO);
    ASSERT_NE(ns_page, nullptr);
    page *real = virt_to_page(vdso_k_time_data());
    const int real_refs = page_ref_count(real);
    init_time_ns.vvar_page = ns_page;
    page *got = nullptr;
    EXPECT_EQ(fault_at(vvar, 0, &got), 0u);
    EXPECT_EQ(got, ns_page);
    // The real time page was inserted at offset 1, where the namespace page's readers look.
    EXPECT_EQ(um.page_of(vvar->start + PAGE_SIZE), page_address(real));
    EXPECT_EQ(fault_at(vvar, 1, &got), 0u);
    EXPECT_EQ(got, real);
    init_time_ns.vvar_page = nullptr;
    atomic_dec(&real->_refcount);
    atomic_dec(&ns_page->_refcount);
    mmap_write_lock(&mm);
    EXPECT_EQ(do_munmap(&mm, vvar->start, VVAR_SIZE, nullptr), 0);
    mmap_write_unlock(&mm);
    // The inserted mapping's reference went with the area.
    EXPECT_EQ(page_ref_count(real), real_refs);
    __free_page(ns_page);
}

TEST_F(vdso_mm, a_fault_in_another_address_space_warns_and_reads_the_real_page)
{
    ASSERT_EQ(arch_setup_additional_pages(nullptr, 0), 0);
    vm_area_struct *vvar = area_at(vdso_base(&mm) - VVAR_SIZE);
    ASSERT_NE(vvar, nullptr);
    warn_capture w;
    current->mm = saved();
    page *got = nullptr;
    EXPECT_EQ(fault_at(vvar, 0, &got), 0u);
    current->mm = &mm;
    EXPECT_EQ(got, virt_to_page(vdso_k_time_data()));
    atomic_dec(&got->_refcount);
    EXPECT_EQ(w.traps, 1);
    EXPECT_NE(w.take().find("vvar_page accessed remotely"), std::string::npos);
}

TEST_F(vdso_mm, a_move_of_the_image_is_followed_only_at_its_own_size)
{
    ASSERT_EQ(arch_setup_additional_pages(nullptr, 0), 0);
    unsigned long base = vdso_base(&mm);
    vm_area_struct *image = area_at(base);
    ASSERT_NE(image, nullptr);
    // The area as a move would leave it, elsewhere and of another size, then of the same size.
    vm_area_struct moved = *image;
    moved.start = 0x60000000;
    moved.end = moved.start + vdso_image_size() - PAGE_SIZE;
    EXPECT_EQ(image->ops->mremap(&moved), -EINVAL);
    EXPECT_EQ(vdso_base(&mm), base);
    moved.end = moved.start + vdso_image_size() + PAGE_SIZE;
    EXPECT_EQ(vdso32_mremap(nullptr, &moved), -EINVAL);
    EXPECT_EQ(vdso_base(&mm), base);
    moved.end = moved.start + vdso_image_size();
    EXPECT_EQ(image->ops->mremap(&moved), 0);
    EXPECT_EQ(vdso_base(&mm), 0x60000000u);
    // The old area's removal is not the image's any more: the record stays.
    mmap_write_lock(&mm);
    EXPECT_EQ(do_munmap(&mm, base, vdso_image_size(), nullptr), 0);
    mmap_write_unlock(&mm);
    EXPECT_EQ(vdso_base(&mm), 0x60000000u);
}

TEST_F(vdso_mm, removing_the_image_clears_the_record)
{
    ASSERT_EQ(arch_setup_additional_pages(nullptr, 0), 0);
    unsigned long base = vdso_base(&mm);
    // The data area's removal leaves it; the image's clears it.
    mmap_write_lock(&mm);
    EXPECT_EQ(do_munmap(&mm, base - VVAR_SIZE, VVAR_SIZE, nullptr), 0);
    mmap_write_unlock(&mm);
    EXPECT_EQ(vdso_base(&mm), base);
    mmap_write_lock(&mm);
    EXPECT_EQ(do_munmap(&mm, base, vdso_image_size(), nullptr), 0);
    mmap_write_unlock(&mm);
    EXPECT_EQ(vdso_base(&mm), 0u);
    EXPECT_EQ(area_at(base), nullptr);
}

TEST_F(vdso_mm, no_room_is_the_search_error_and_maps_nothing)
{
    // One area over the whole user range leaves no free stretch.
    ASSERT_NE(um.add(PAGE_SIZE, user_addr_limit, VM_READ), nullptr);
    EXPECT_EQ(arch_setup_additional_pages(nullptr, 0), -ENOMEM);
    EXPECT_EQ(vdso_base(&mm), 0u);
    EXPECT_EQ(mm.map_count, 1);
}

} // namespace
