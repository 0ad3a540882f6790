// The hash-table fast path on the console: what a user load and store put into the hash table
// and the PTE, that no user access hashes a kernel address, the fetch rules (a user fetch from
// a readable page runs after its one miss; a kernel fetch needs execute), and the replacement
// order when both groups of a hash are full.  The expected entries come from the hash function
// and entry format the hardware defines (user_space.cpp computes them on its own).
#include "image_test.h"
#include "user_space.h"

#include <asm/layout.h>
#include <asm/mmu_32.h>
#include <vorel/sched.h>
#include <vorel/string.h>

extern "C" {
extern const char image_user_load[], image_user_load_exit[], image_user_store[], image_user_store_exit[];
extern const char image_user_mark[], image_user_mark_exit[];
extern vorel::u32 next_slot;
}

namespace vorel {

using namespace image;

namespace {

constexpr u32 PTE_RW_CLEAN = 0x415; // present, read, coherent, write; neither accessed nor dirty
constexpr u32 PTE_READ_ONLY = 0x115; // present, read, coherent, accessed: no execute
constexpr unsigned long USER_PAGE = 0x00200000;
constexpr unsigned long USER_BELOW_LIMIT = user_addr_limit - PAGE_SIZE;

struct hash_state {
    page_directory as;
    void *stack;
};

// One user program of user_code.S with r3 = addr and r4 = value.
run user_run(hash_state &st, const char *prog, const char *exit, unsigned long addr, unsigned long value)
{
    return run_program(st.stack, prog, exit, true, addr, value, skip_fault);
}

u32 rpn(u32 pte) { return pte & PTE_RPN_MASK; }

// A user fetch from a read-only page without execute runs after one miss; the entry is
// read-only.  A kernel fetch from such a page is refused (it needs execute) and ends in the
// fault handler.
int fetch_rules(hash_state &st)
{
    auto *mark = static_cast<u32 *>(map_new_page(st.as.pgdir, USER_PAGE, PTE_DATA));
    IMAGE_CHECK(mark);
    IMAGE_CHECK(!htab_find(user_addr(image_user_mark)));
    run r = user_run(st, image_user_mark, image_user_mark_exit, USER_PAGE, 0x600dc0de);
    IMAGE_CHECK(*mark == 0x600dc0de);
    IMAGE_CHECK(r.faults == 0);
    hpte *e = htab_find(user_addr(image_user_mark));
    IMAGE_CHECK(e);
    IMAGE_CHECK(hpte_pp(e) == 3);
    u32 pte = *pte_of(st.as.pgdir, user_addr(image_user_mark), false);
    IMAGE_CHECK((pte & (_PAGE_ACCESSED | _PAGE_HASHPTE | _PAGE_EXEC)) == (_PAGE_ACCESSED | _PAGE_HASHPTE));

    // The kernel jumps to a kernel page that is readable but not executable.
    unsigned long kpage = kernel_va(PAGE_SIZE, PAGE_SIZE);
    void *k = map_new_page(kernel_dir(), kpage, PTE_READ_ONLY);
    IMAGE_CHECK(k);
    run kr = {};
    kr.nip = kpage;
    kr.msr = MSR_KERNEL;
    kr.user_r1 = reinterpret_cast<unsigned long>(st.stack) + THREAD_SIZE - 256;
    kr.stack = st.stack;
    kr.exit_nip = reinterpret_cast<unsigned long>(image_user_mark_exit);
    kr.on_fault = [](run *rr, pt_regs *regs) {
        regs->nip = rr->exit_nip;
        return 1;
    };
    run_code(&kr);
    IMAGE_CHECK(kr.faults == 1);
    IMAGE_CHECK(kr.fault_regs.trap == 0x400);
    IMAGE_CHECK(kr.fault_regs.nip == kpage);
    IMAGE_CHECK(!htab_find(kpage));
    return 0;
}

// A user load of a clean writable page hashes it read-only (PP 3) with accessed set; the next
// store faults into the fast path again, which sets dirty and rewrites the same entry with
// PP 1.
int load_then_store(hash_state &st)
{
    void *page = map_new_page(st.as.pgdir, USER_PAGE + PAGE_SIZE, PTE_RW_CLEAN);
    IMAGE_CHECK(page);
    u32 *pte = pte_of(st.as.pgdir, USER_PAGE + PAGE_SIZE, false);
    static_cast<u32 *>(page)[1] = 0x1234;
    run r = user_run(st, image_user_load, image_user_load_exit, USER_PAGE + PAGE_SIZE + 4, 0);
    IMAGE_CHECK(r.faults == 0);
    IMAGE_CHECK(r.exit_regs.gpr[4] == 0x1234);
    IMAGE_CHECK((*pte & ~PTE_OWNED) == (rpn(*pte) | PTE_RW_CLEAN | _PAGE_ACCESSED | _PAGE_HASHPTE));
    hpte *e = htab_find(USER_PAGE + PAGE_SIZE);
    IMAGE_CHECK(e);
    hpte *primary = htab_group(vsid_of(USER_PAGE), USER_PAGE + PAGE_SIZE, false);
    IMAGE_CHECK(e >= primary && e < primary + 8); // the primary group had room
    IMAGE_CHECK(e->w0 == hpte_w0(vsid_of(USER_PAGE), USER_PAGE + PAGE_SIZE, false));
    // Word 1: the page, R from accessed, no C, no coherence (the 750CL does not need it), PP 3.
    IMAGE_CHECK(e->w1 == (rpn(*pte) | 0x100 | 3));

    r = user_run(st, image_user_store, image_user_store_exit, USER_PAGE + PAGE_SIZE + 8, 0x5678);
    IMAGE_CHECK(r.faults == 0);
    IMAGE_CHECK(static_cast<u32 *>(page)[2] == 0x5678);
    IMAGE_CHECK(*pte & _PAGE_DIRTY);
    IMAGE_CHECK(htab_find(USER_PAGE + PAGE_SIZE) == e); // rewritten in place
    IMAGE_CHECK(e->w1 == (rpn(*pte) | 0x100 | 0x80 | 1));
    return 0;
}

// No user access hashes an address at or above the user limit, even one the kernel's
// directory maps; just below the limit, the task's own page is hashed.
int kernel_addresses(hash_state &st)
{
    unsigned long kpage = kernel_va(PAGE_SIZE, PAGE_SIZE);
    IMAGE_CHECK(map_new_page(kernel_dir(), kpage, PTE_DATA));
    IMAGE_CHECK(map_new_page(kernel_dir(), user_addr_limit, PTE_DATA));
    IMAGE_CHECK(map_new_page(st.as.pgdir, USER_BELOW_LIMIT, PTE_DATA));
    const unsigned long addrs[] = {kpage, user_addr_limit, PAGE_OFFSET + 0x3000};
    for (unsigned long addr : addrs) {
        u32 *kpte = pte_of(kernel_dir(), addr, false);
        u32 before = kpte ? *kpte : 0;
        run r = user_run(st, image_user_load, image_user_load_exit, addr, 0);
        IMAGE_CHECK(r.faults == 1);
        IMAGE_CHECK(r.fault_regs.dar == addr);
        IMAGE_CHECK(r.fault_regs.msr & MSR_PR);
        IMAGE_CHECK(!htab_find(addr));
        IMAGE_CHECK(!kpte || *kpte == before);
    }
    run r = user_run(st, image_user_load, image_user_load_exit, USER_BELOW_LIMIT, 0);
    IMAGE_CHECK(r.faults == 0);
    IMAGE_CHECK(htab_find(USER_BELOW_LIMIT));
    unmap(kernel_dir(), user_addr_limit);
    return 0;
}

// With every entry of both groups of a hash valid, successive inserts replace the primary
// group's entries 1, 2, ..., 7, 0 in turn.  The pages are found from the hash function: user
// pages of other segments (other VSIDs) whose page index gives the same primary hash.
int replacement_order(hash_state &st)
{
    constexpr unsigned long FIRST = 0x20000000; // segment 2
    u32 vsid0 = vsid_of(FIRST);
    u32 mask = Hash_mask;
    u32 hash = (vsid0 ^ (FIRST >> PAGE_SHIFT)) & 0xffff & mask;
    unsigned long pages[9];
    unsigned n = 0;
    for (unsigned long seg = 2; seg <= 10 && n < 9; seg++) {
        u32 vsid = vsid_of(seg << 28);
        u32 pidx = (hash ^ vsid) & mask;
        unsigned long ea = (seg << 28) | (pidx << PAGE_SHIFT);
        if (pte_of(st.as.pgdir, ea, false) && *pte_of(st.as.pgdir, ea, false))
            continue;
        pages[n++] = ea;
    }
    IMAGE_CHECK(n == 9);
    hpte *primary = htab_group(vsid_of(pages[0]), pages[0], false);
    hpte *secondary = htab_group(vsid_of(pages[0]), pages[0], true);
    for (unsigned i = 1; i < n; i++)
        IMAGE_CHECK(htab_group(vsid_of(pages[i]), pages[i], false) == primary);
    // Entries of VSIDs no segment has.
    for (u32 i = 0; i < 8; i++) {
        primary[i] = {hpte_w0(0xabcde0 + i, 0, false), 0};
        secondary[i] = {hpte_w0(0xabcde8 + i, 0, true), 0};
    }
    __asm__ __volatile__("sync" ::: "memory");
    next_slot = 0;
    for (unsigned i = 0; i < 9; i++) {
        IMAGE_CHECK(map_new_page(st.as.pgdir, pages[i], PTE_DATA));
        (void)*reinterpret_cast<volatile u32 *>(pages[i]); // a kernel load through the task's directory
        unsigned slot = (i + 1) % 8;
        if (primary[slot].w0 != hpte_w0(vsid_of(pages[i]), pages[i], false)) {
            printk(KERN_ERR "image-test: insert %u (%08lx) is not in primary entry %u (next_slot %u)\n", i, pages[i], slot, next_slot);
            for (u32 j = 0; j < 8; j++)
                printk(KERN_ERR "image-test:   %u: %08x %08x  %08x %08x want %08x\n", j, primary[j].w0, primary[j].w1, secondary[j].w0, secondary[j].w1, hpte_w0(vsid_of(pages[i]), pages[i], false));
            return 1;
        }
        IMAGE_CHECK(next_slot == slot * 8);
        for (u32 j = 0; j < 8; j++)
            IMAGE_CHECK(secondary[j].w0 == hpte_w0(0xabcde8 + j, 0, true));
    }
    for (u32 i = 0; i < 8; i++)
        primary[i].w0 = secondary[i].w0 = 0;
    __asm__ __volatile__("sync" ::: "memory");
    for (unsigned i = 0; i < 9; i++)
        unmap(st.as.pgdir, pages[i]);
    return 0;
}

} // namespace

IMAGE_TEST(hash_page)
{
    hash_state st = {};
    IMAGE_CHECK(as_create(&st.as));
    // The user code is readable but not executable: every user program runs by the read rule.
    IMAGE_CHECK(map_user_code(&st.as, PTE_READ_ONLY));
    st.stack = new_task_stack(false);
    IMAGE_CHECK(st.stack);
    unsigned long pgdir = current->thread.pgdir;
    as_use(&st.as);
    int failed = fetch_rules(st) || load_then_store(st) || kernel_addresses(st) || replacement_order(st);
    as_destroy(&st.as);
    current->thread.pgdir = pgdir;
    return failed;
}

} // namespace vorel
