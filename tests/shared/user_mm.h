// A user address space for host tests of the virtual-memory layer and the fault path: a real
// descriptor from mm_alloc (its own area tree, a page directory with the kernel half, an MMU
// context), the top-down layout below mmap_base, and helpers to add plain anonymous areas and
// read the entries.  It can be made the current task's address space; the destructor unmaps
// every area (freeing their pages), frees the page tables, gives the task its old address space
// back and drops the descriptor.
#pragma once

#include <asm/page.h>
#include <asm/pgtable.h>
#include <vorel/gfp.h>
#include <vorel/maple_tree.h>
#include <vorel/mm.h>
#include <vorel/pgtable.h>
#include <vorel/sched.h>
#include <vorel/task.h>

#include <gtest/gtest.h>

struct user_mm {
    vorel::mm_struct *mmp;
    vorel::mm_struct &mm;
    vorel::mm_struct *saved_mm = nullptr;
    bool current_set = false;

    explicit user_mm(unsigned long mmap_base = 0x80000000, bool topdown = true) : mmp(vorel::mm_alloc()), mm(*mmp)
    {
        mm.mmap_base = mmap_base;
        if (topdown)
            mm.flags |= vorel::MMF_TOPDOWN;
        else
            mm.flags &= ~vorel::MMF_TOPDOWN;
    }
    user_mm(const user_mm &) = delete;
    ~user_mm()
    {
        vorel::mmap_write_lock(&mm);
        EXPECT_EQ(vorel::do_munmap(&mm, 0, vorel::user_addr_limit, nullptr), 0);
        vorel::mmap_write_unlock(&mm);
        EXPECT_EQ(mm.map_count, 0);
        // The tables the faults installed (freed at exit by the unmapping of the address space).
        for (unsigned i = 0; i < vorel::user_addr_limit >> vorel::PGDIR_SHIFT; i++)
            if (mm.pgd[i]) {
                vorel::pte_fragment_free(static_cast<vorel::u32 *>(vorel::__va(mm.pgd[i])), 0);
                vorel::mm_dec_nr_ptes(&mm);
                mm.pgd[i] = 0;
            }
        vorel::mtree_destroy(&mm.mm_mt);
        if (current_set)
            current->mm = saved_mm;
        vorel::mmdrop(&mm);
    }
    void use()
    {
        saved_mm = current->mm;
        current->mm = &mm;
        current_set = true;
    }

    // A plain area [start, end) with the flags (their protection from the map).
    vorel::vm_area_struct *add(unsigned long start, unsigned long end, unsigned long flags,
                               const vorel::vm_operations_struct *ops = nullptr)
    {
        vorel::vm_area_struct *vma = vorel::vm_area_alloc(&mm);
        vma->start = start;
        vma->end = end;
        vma->flags = flags;
        vma->ops = ops;
        vorel::vma_set_page_prot(vma);
        vorel::mmap_write_lock(&mm);
        int err = vorel::insert_vm_struct(&mm, vma);
        vorel::mmap_write_unlock(&mm);
        if (err) {
            vorel::vm_area_free(vma);
            return nullptr;
        }
        vorel::vm_stat_account(&mm, flags, long(vorel::vma_pages(vma)));
        return vma;
    }

    // The entry of addr (0 when it has no table).
    vorel::u32 pte(unsigned long addr) const
    {
        vorel::u32 pmd = mm.pgd[addr >> vorel::PGDIR_SHIFT];
        return pmd ? *vorel::pte_offset_kernel(&pmd, addr) : 0;
    }
    // The page an entry maps (kernel address), or null.
    void *page_of(unsigned long addr) const
    {
        vorel::u32 e = pte(addr);
        return vorel::pte_present(e) ? vorel::__va(e & vorel::PTE_RPN_MASK) : nullptr;
    }

    // handle_mm_fault under the read lock as the fault path takes it.
    vorel::vm_fault_t fault(unsigned long addr, unsigned flags)
    {
        vorel::mmap_read_lock(&mm);
        vorel::vm_area_struct *vma = vorel::vma_lookup(&mm, addr);
        EXPECT_NE(vma, nullptr);
        vorel::vm_fault_t r = vma ? vorel::handle_mm_fault(vma, addr, flags, nullptr) : 0;
        if (!(r & (vorel::VM_FAULT_RETRY_LATER | vorel::VM_FAULT_FINISHED)))
            vorel::mmap_read_unlock(&mm);
        return r;
    }
};
