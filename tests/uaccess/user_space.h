// A user address space for the tests of user access and I/O iterators: the page directory of a
// real address space (mm_alloc's) made the current task's, whose pages come from the page
// allocator of the booted kernel, mapped at chosen user addresses with chosen protections, as
// the hosted layer's walker and the user-page calls read them.  The address space has areas
// only where a test adds them (for the calls that look areas up).
#pragma once

#include <gtest/gtest.h>

#include <asm/layout.h>
#include <asm/page.h>
#include <tests/shared/kernel_boot.h>
#include <vorel/gfp.h>
#include <vorel/sched.h>
#include <vorel/mm.h>
#include <vorel/mm_types.h>
#include <vorel/task.h>
#include <vorel/string.h>

namespace test_uspace {

using vorel::u32;
using vorel::u8;

constexpr u32 USER_RW = 0x595; // present, read, write, accessed, dirty, coherent
constexpr u32 USER_RO = 0x115; // present, read, accessed, coherent

struct user_space {
    u32 *dir = nullptr;
    vorel::mm_struct *mm = nullptr, *saved_mm = nullptr;
    unsigned long saved_pgdir = 0;

    user_space()
    {
        test_kernel::boot();
        mm = vorel::mm_alloc();
        dir = mm->pgd;
        saved_mm = current->mm;
        saved_pgdir = current->thread.pgdir;
        current->mm = mm;
        current->thread.pgdir = reinterpret_cast<unsigned long>(dir);
    }
    user_space(const user_space &) = delete;
    // The task gets its own address space back; the tables and pages stay (the descriptor too,
    // which would otherwise free tables it does not own).
    ~user_space()
    {
        current->mm = saved_mm;
        current->thread.pgdir = saved_pgdir;
    }

    u32 *pte(u32 ua)
    {
        u32 &pde = dir[ua >> vorel::PGDIR_SHIFT];
        if (!pde)
            pde = u32(vorel::__pa(reinterpret_cast<void *>(vorel::get_zeroed_page(vorel::GFP_KERNEL))));
        return static_cast<u32 *>(vorel::__va(pde & vorel::PTE_RPN_MASK)) + ((ua >> vorel::PAGE_SHIFT) & 0x3ff);
    }
    // Maps a new zeroed page at ua; its kernel address.
    u8 *map(u32 ua, u32 prot = USER_RW)
    {
        void *page = reinterpret_cast<void *>(vorel::get_zeroed_page(vorel::GFP_KERNEL));
        *pte(ua) = u32(vorel::__pa(page)) | prot;
        return static_cast<u8 *>(page);
    }
    // Maps the pages of [ua, ua + len).
    void map_range(u32 ua, u32 len, u32 prot = USER_RW)
    {
        for (u32 a = ua & vorel::PAGE_MASK; a < ua + len; a += vorel::PAGE_SIZE)
            map(a, prot);
    }
    // An anonymous area over [start, end) with the flags, for the calls that need one.
    void area(u32 start, u32 end, unsigned long flags)
    {
        vorel::vm_area_struct *vma = vorel::vm_area_alloc(mm);
        vma->start = start;
        vma->end = end;
        vma->flags = flags;
        vorel::vma_set_page_prot(vma);
        vorel::mmap_write_lock(mm);
        EXPECT_EQ(vorel::insert_vm_struct(mm, vma), 0);
        vorel::mmap_write_unlock(mm);
    }
    void protect(u32 ua, u32 prot) { *pte(ua) = (*pte(ua) & vorel::PTE_RPN_MASK) | prot; }
    void unmap(u32 ua) { *pte(ua) = 0; }
    // The kernel's view of a mapped user byte.
    u8 &at(u32 ua)
    {
        u32 e = *pte(ua);
        return static_cast<u8 *>(vorel::__va(e & vorel::PTE_RPN_MASK))[ua & ~vorel::PAGE_MASK];
    }
    void fill(u32 ua, const void *data, u32 len)
    {
        for (u32 i = 0; i < len; i++)
            at(ua + i) = static_cast<const u8 *>(data)[i];
    }
    static void *ptr(u32 ua) { return reinterpret_cast<void *>(uintptr_t(ua)); }
};

} // namespace test_uspace
