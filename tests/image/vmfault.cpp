// User faults resolved by the fault path in an address space of the task's own, on the console:
// a user program's store to an anonymous area with no PTE yet gets a fresh page (and reads its
// value back), a load from a fresh page gets the zero page and a store there its own copy, a
// fetch from a special mapping that is only readable runs the code of its pages, and a store to
// a read-only area or a load outside every area ends the task with SIGSEGV and its code.  After
// a range of populated pages is zapped, every next user access faults again (no translation of
// the old pages is left in the hash table or the TLB); a bench routine measures the zap.  The
// area-changing routine merges and splits areas of such an address space under the structure
// check and walks the reverse map of a page a user program faulted in.  The migration routine
// moves the anonymous pages a user program faulted in to new frames through migration entries,
// and user programs read them back through the restored entries.
#include "image_test.h"
#include "user_space.h"

#include "../shared/signal_queue.h"
#include "../shared/test_kthread.h"
#include "../shared/vma_model.h"
#include "mm/vma.h"
#include <asm/cacheflush.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <vorel/completion.h>
#include <vorel/err.h>
#include <vorel/gfp.h>
#include <vorel/irqflags.h>
#include <vorel/maple_tree.h>
#include <vorel/lru.h>
#include <vorel/migrate.h>
#include <vorel/mm.h>
#include <vorel/mmu_gather.h>
#include <vorel/mmzone.h>
#include <vorel/pagemap.h>
#include <vorel/pgtable.h>
#include <vorel/rmap.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/string.h>
#include <vorel/task.h>
#include <vorel/vmstat.h>

extern "C" {
extern const char image_user_code_start[], image_user_load[], image_user_load_exit[], image_user_store[],
    image_user_store_exit[], image_user_mark[], image_user_mark_exit[], image_user_fault_fork[],
    image_user_fault_fork_exit[], image_user_store_pages[], image_user_store_pages_exit[],
    image_user_load_pages[], image_user_load_pages_exit[];
}

namespace vorel {

using namespace image;

namespace {

constexpr unsigned long ANON = 0x30000000, RO = 0x30010000, GAP = 0x30020000, SPECIAL = 0x30030000;

// The address space of the runs: mm_alloc's, with the user code.
constinit mm_struct *vm_mm = nullptr;

// One user run in a task of its own whose address space is vm_mm.
struct child_case {
    const char *prog, *exit;
    unsigned long nip, exit_nip; // 0: the program's copy at USER_CODE
    unsigned long a, b;
    run r;
    bool returned;
};
constinit child_case *child_current = nullptr;

// Counts the faults that reach the fault path and leaves them to it.
int count_fault(run *, pt_regs *) { return 0; }

// The first signal queued on the child, as its delivery found it.
constinit queued_signal_capture child_capture = {};

int child(void *)
{
    child_case *c = child_current;
    capture_queued_signal(&child_capture);
    run r = {};
    r.nip = c->nip ? c->nip : user_addr(c->prog);
    r.exit_nip = c->exit_nip ? c->exit_nip : user_addr(c->exit);
    r.msr = MSR_USER;
    r.args[0] = c->a;
    r.args[1] = c->b;
    r.on_fault = count_fault;
    r.stack = new_task_stack(false);
    if (r.stack)
        run_code(&r);
    c->r = r;
    // Not ended by a signal.
    c->returned = true;
    do_exit(0);
}

// Runs the case; true when it ran to its end (false: a signal ended the task).
bool run_child(child_case *c)
{
    child_current = c;
    c->returned = false;
    task_struct *t = test_kthread(child, nullptr, false, "test-thread", true);
    if (!t)
        return false;
    mm_task_attach(t, vm_mm);
    wake_up_new_task(t);
    local_irq_enable();
    while (!test_kthread_ended(t))
        schedule_preempt_disabled();
    local_irq_disable();
    run_abandon(t);
    return c->returned && c->r.exit_frame;
}

u32 pte_at(unsigned long va)
{
    u32 *pte = pte_of(vm_mm->pgd, va, false);
    return pte ? *pte : 0;
}

bool vm_space()
{
    vm_mm = mm_space_create();
    if (!vm_mm)
        return false;
    vm_mm->mmap_base = 0x40000000;
    vm_mm->flags |= MMF_TOPDOWN;
    return true;
}

vm_area_struct *add_area(unsigned long start, unsigned long len, unsigned long flags)
{
    return new_anon_area(vm_mm, start, len, flags);
}

} // namespace

IMAGE_TEST(vmfault)
{
    IMAGE_CHECK(vm_space());
    constexpr unsigned long RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
    IMAGE_CHECK(add_area(ANON, 4 * PAGE_SIZE, RW));
    IMAGE_CHECK(add_area(RO, PAGE_SIZE, VM_READ | VM_MAYREAD));

    // A store to a page with no PTE: the fault gives the area a fresh page, and a second
    // program reads the value back.
    child_case store = {image_user_store, image_user_store_exit, 0, 0, ANON + 0x1008, 0x5eed1234, {}, false};
    IMAGE_CHECK(pte_at(ANON + 0x1000) == 0);
    IMAGE_CHECK(run_child(&store));
    IMAGE_CHECK(child_capture.info.si_signo == 0);
    u32 e = pte_at(ANON + 0x1000);
    IMAGE_CHECK(pte_present(e) && (e & _PAGE_RW) && (e & _PAGE_DIRTY) && pte_pfn(e) != zero_pfn);
    IMAGE_CHECK(static_cast<u32 *>(__va(e & PTE_RPN_MASK))[2] == 0x5eed1234);
    // The page's translation is in the hash table, the one the store used (changed bit 0x80).
    hpte *he = htab_find(ANON + 0x1000);
    IMAGE_CHECK((e & _PAGE_HASHPTE) && he);
    IMAGE_CHECK((he->w1 & PTE_RPN_MASK) == (e & PTE_RPN_MASK) && (he->w1 & 0x80));
    child_case load = {image_user_load, image_user_load_exit, 0, 0, ANON + 0x1008, 0, {}, false};
    IMAGE_CHECK(run_child(&load));
    IMAGE_CHECK(load.r.exit_regs.gpr[4] == 0x5eed1234);
    // One fault for the store; the load found the page mapped.
    IMAGE_CHECK(store.r.faults == 1 && load.r.faults == 0);
    printk(KERN_INFO "image-test: vmfault: store to %#lx with no PTE filled it in %u fault, read back %#lx\n",
           ANON + 0x1008, store.r.faults, load.r.exit_regs.gpr[4]);

    // A load from a fresh page maps the zero page read-only; the store after it gets a copy.
    child_case zload = {image_user_load, image_user_load_exit, 0, 0, ANON + 0x2010, 0xffff, {}, false};
    IMAGE_CHECK(run_child(&zload));
    IMAGE_CHECK(zload.r.exit_regs.gpr[4] == 0);
    e = pte_at(ANON + 0x2000);
    IMAGE_CHECK(pte_pfn(e) == zero_pfn && !(e & _PAGE_RW) && (e & _PAGE_SPECIAL));
    child_case cow = {image_user_store, image_user_store_exit, 0, 0, ANON + 0x2010, 0xc0ffee, {}, false};
    IMAGE_CHECK(run_child(&cow));
    e = pte_at(ANON + 0x2000);
    IMAGE_CHECK(pte_pfn(e) != zero_pfn && (e & _PAGE_RW));
    IMAGE_CHECK(static_cast<u32 *>(__va(e & PTE_RPN_MASK))[4] == 0xc0ffee);
    IMAGE_CHECK(*static_cast<u32 *>(zero_page_address()) == 0);
    printk(KERN_INFO "image-test: vmfault: load from %#lx got the zero page, the store after it a copy\n",
           ANON + 0x2010);

    // A special mapping of the user code's pages, readable only: the fetch from it is
    // accepted (no per-page no-execute here) and the code runs.
    u32 *code_pte = pte_of(vm_mm->pgd, USER_CODE, false);
    IMAGE_CHECK(code_pte && pte_present(code_pte[0]) && pte_present(code_pte[1]));
    page *code_pages[3] = {pfn_to_page(pte_pfn(code_pte[0])), pfn_to_page(pte_pfn(code_pte[1])), nullptr};
    static vm_special_mapping code_map = {"[code]", nullptr, nullptr, nullptr, nullptr};
    code_map.pages = code_pages;
    mmap_write_lock(vm_mm);
    vm_area_struct *sv = _install_special_mapping(vm_mm, SPECIAL, 2 * PAGE_SIZE, VM_READ | VM_MAYREAD, &code_map);
    mmap_write_unlock(vm_mm);
    IMAGE_CHECK(!IS_ERR(sv) && vma_is_special_mapping(sv, &code_map));
    unsigned long mark_off = user_addr(image_user_mark) - USER_CODE;
    unsigned long exit_off = user_addr(image_user_mark_exit) - USER_CODE;
    child_case fetch = {nullptr, nullptr, SPECIAL + mark_off, SPECIAL + exit_off, ANON + 0x3000, 0x600d, {}, false};
    IMAGE_CHECK(run_child(&fetch));
    IMAGE_CHECK(pte_pfn(pte_at(SPECIAL + (mark_off & PAGE_MASK))) == page_to_pfn(code_pages[mark_off >> PAGE_SHIFT]));
    IMAGE_CHECK(static_cast<u32 *>(__va(pte_at(ANON + 0x3000) & PTE_RPN_MASK))[0] == 0x600d);
    printk(KERN_INFO "image-test: vmfault: fetch from a read-only special mapping at %#lx ran its code\n",
           SPECIAL + mark_off);

    // Refused accesses end the task with SIGSEGV: access error in the read-only area, map error
    // outside every area.
    struct sig_case {
        const char *name;
        child_case c;
        int code;
    } sigs[] = {
        {"store to a read-only area", {image_user_store, image_user_store_exit, 0, 0, RO + 0x20, 1, {}, false},
         SEGV_ACCERR},
        {"load outside every area", {image_user_load, image_user_load_exit, 0, 0, GAP + 0x40, 0, {}, false},
         SEGV_MAPERR},
    };
    for (auto &s : sigs) {
        IMAGE_CASE_CHECK(s.name, !run_child(&s.c));
        IMAGE_CASE_CHECK(s.name, !s.c.returned);
        const kernel_siginfo &info = child_capture.info;
        IMAGE_CASE_CHECK(s.name, info.si_signo == SIGSEGV && info.si_code == s.code);
        IMAGE_CASE_CHECK(s.name, info.fault.addr == s.c.a);
        IMAGE_CASE_CHECK(s.name, atomic_read(&vm_mm->mmap_lock.count) == 0);
        printk(KERN_INFO "image-test: vmfault: %s: signal %d code %d at %08lx\n", s.name, info.si_signo,
               info.si_code, static_cast<unsigned long>(info.fault.addr));
    }
    IMAGE_CHECK(pte_at(RO) == 0);

    // Unmapping gives the pages back and drops their translations.
    mmap_write_lock(vm_mm);
    IMAGE_CHECK(do_munmap(vm_mm, ANON, 0x40000, nullptr) == 0);
    mmap_write_unlock(vm_mm);
    IMAGE_CHECK(vm_mm->map_count == 0);
    IMAGE_CHECK(!htab_find(ANON + 0x1000) && !pte_present(pte_at(ANON + 0x1000)));
    IMAGE_CHECK(page_mapcount_raw(code_pages[0]) == -1);
    // The faults counted their pages and their table: both are gone with the areas.
    IMAGE_CHECK(get_mm_rss(vm_mm) == 0 && mm_pgtables_bytes(vm_mm) == 0);
    mm_space_destroy(vm_mm);
    vm_mm = nullptr;
    return 0;
}

namespace {

constexpr unsigned long CODE = 0x31000000;

// The user code in an anonymous area of the address space (its pages filled through the fault
// path), so that a fork copies it with the rest; its programs run from there.
bool code_area()
{
    unsigned long size = (static_cast<unsigned long>(image_user_code_end - image_user_code_start) + PAGE_SIZE - 1) & PAGE_MASK;
    vm_area_struct *vma = add_area(CODE, size, VM_READ | VM_WRITE | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC);
    if (!vma)
        return false;
    for (unsigned long off = 0; off < size; off += PAGE_SIZE) {
        mmap_read_lock(vm_mm);
        vm_fault_t ret = handle_mm_fault(vma, CODE + off, FAULT_REQ_WRITE, nullptr);
        mmap_read_unlock(vm_mm);
        u32 e = pte_at(CODE + off);
        if ((ret & VM_FAULT_ERROR_MASK) || !pte_present(e))
            return false;
        void *kaddr = __va(e & PTE_RPN_MASK);
        memcpy(kaddr, image_user_code_start + off, PAGE_SIZE);
        flush_icache_range(reinterpret_cast<unsigned long>(kaddr), reinterpret_cast<unsigned long>(kaddr) + PAGE_SIZE);
    }
    return true;
}

unsigned long code_addr(const char *sym) { return CODE + static_cast<unsigned long>(sym - image_user_code_start); }

child_case code_case(const char *prog, const char *exit, unsigned long a, unsigned long b)
{
    return {nullptr, nullptr, code_addr(prog), code_addr(exit), a, b, {}, false};
}

} // namespace

// Anonymous faults, copy-on-write after fork and stack growth, all from user mode: a program
// writes fresh pages and reads them back, forks, and parent and child each write and read
// their own values; stores below a stack grow it, or get SIGSEGV where another mapping sits
// within the guard gap.
IMAGE_TEST(fault_fork)
{
    IMAGE_CHECK(vm_space());
    constexpr unsigned long RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
    constexpr unsigned long PAGES = 0x32000000, STACK = 0x33100000, BELOW = 0x33000000, FREE_STACK = 0x34100000;
    constexpr unsigned N = 256;
    IMAGE_CHECK(code_area());
    IMAGE_CHECK(add_area(PAGES, (N + 1) * PAGE_SIZE, RW));
    child_case ff = code_case(image_user_fault_fork, image_user_fault_fork_exit, PAGES, N);
    IMAGE_CHECK(run_child(&ff));
    const pt_regs &out = ff.r.exit_regs;
    long pid = static_cast<long>(out.gpr[28]);
    u32 status = static_cast<u32 *>(__va(pte_at(PAGES + N * PAGE_SIZE) & PTE_RPN_MASK))[0];
    if (out.gpr[29] || pid <= 0 || out.gpr[26] != out.gpr[28] || status)
        printk(KERN_ERR "image-test: fault_fork: parent differed in %lu pages, fork gave %ld, wait4 %ld, status %#x\n",
               out.gpr[29], pid, static_cast<long>(out.gpr[26]), status);
    IMAGE_CHECK(out.gpr[29] == 0 && pid > 0 && out.gpr[26] == out.gpr[28] && status == 0);
    // The parent's pages hold its own values, each a page of its alone now that the child is
    // gone.
    for (unsigned i = 0; i < N; i++) {
        u32 e = pte_at(PAGES + i * PAGE_SIZE);
        IMAGE_CHECK(pte_present(e) && (e & _PAGE_RW));
        IMAGE_CHECK(static_cast<u32 *>(__va(e & PTE_RPN_MASK))[0] == 0x20000 + i);
        IMAGE_CHECK(page_mapcount_raw(pfn_to_page(pte_pfn(e))) == 0);
    }
    printk(KERN_INFO "image-test: fault_fork: %u fresh pages written and read back; after fork the parent read its "
                     "own values and the child exited with %u differing\n",
           N, status >> 8);

    // Below a stack: the store grows it where the guard gap is free, and gets SIGSEGV (map
    // error) where another mapping ends within the gap.
    IMAGE_CHECK(add_area(STACK, 0x10000, RW | VM_GROWSDOWN));
    IMAGE_CHECK(add_area(BELOW, 0x80000, RW));
    vm_area_struct *free_stack = add_area(FREE_STACK, 0x10000, RW | VM_GROWSDOWN);
    IMAGE_CHECK(free_stack);
    child_case grow = code_case(image_user_store, image_user_store_exit, FREE_STACK - 0x10, 0x57ac);
    IMAGE_CHECK(run_child(&grow));
    IMAGE_CHECK(free_stack->start == FREE_STACK - PAGE_SIZE);
    IMAGE_CHECK(static_cast<u32 *>(__va(pte_at(FREE_STACK - PAGE_SIZE) & PTE_RPN_MASK))[1020] == 0x57ac);
    printk(KERN_INFO "image-test: fault_fork: a store below a stack with a free guard gap grew it to %#lx\n",
           free_stack->start);
    child_case guard = code_case(image_user_store, image_user_store_exit, STACK - 4, 1);
    IMAGE_CHECK(!run_child(&guard) && !guard.returned);
    const kernel_siginfo &info = child_capture.info;
    IMAGE_CHECK(info.si_signo == SIGSEGV && info.si_code == SEGV_MAPERR && info.fault.addr == STACK - 4);
    IMAGE_CHECK(atomic_read(&vm_mm->mmap_lock.count) == 0);
    mmap_read_lock(vm_mm);
    unsigned long stack_start = find_vma(vm_mm, STACK)->start;
    mmap_read_unlock(vm_mm);
    IMAGE_CHECK(stack_start == STACK);
    printk(KERN_INFO "image-test: fault_fork: a store below a stack with a mapping in its guard gap: signal %d code "
                     "%d at %08lx\n",
           info.si_signo, info.si_code, static_cast<unsigned long>(info.fault.addr));
    mm_space_destroy(vm_mm);
    vm_mm = nullptr;
    return 0;
}

// The cost of user faults on the console: a store to a fresh anonymous page, a load from one
// (the zero page), and a store to a page shared with a forked address space (copy-on-write).
IMAGE_TEST(fault_bench)
{
    IMAGE_CHECK(vm_space());
    constexpr unsigned long RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
    constexpr unsigned long AREA = 0x30400000;
    constexpr unsigned N = 256;
    IMAGE_CHECK(code_area());
    IMAGE_CHECK(add_area(AREA, 3 * N * PAGE_SIZE, RW));
    const unsigned long anon = AREA, zero = AREA + N * PAGE_SIZE, cow = AREA + 2 * N * PAGE_SIZE;
    struct measure {
        const char *what;
        unsigned long base;
        const char *prog, *exit;
        u64 fresh, again;
    } m[] = {
        {"anonymous page fault", anon, image_user_store_pages, image_user_store_pages_exit, 0, 0},
        {"zero-page read fault", zero, image_user_load_pages, image_user_load_pages_exit, 0, 0},
        {"copy-on-write fault", cow, image_user_store_pages, image_user_store_pages_exit, 0, 0},
    };
    // The copy-on-write pages: written, then shared with a forked address space.
    child_case fill = code_case(image_user_store_pages, image_user_store_pages_exit, cow, N);
    IMAGE_CHECK(run_child(&fill));
    mm_struct *forked = mm_alloc();
    IMAGE_CHECK(forked && dup_mmap(forked, vm_mm) == 0);
    for (measure &x : m) {
        child_case c = code_case(x.prog, x.exit, x.base, N);
        u64 t0 = get_tb();
        IMAGE_CHECK(run_child(&c));
        u64 t1 = get_tb();
        child_case again = code_case(x.prog, x.exit, x.base, N);
        u64 t2 = get_tb();
        IMAGE_CHECK(run_child(&again));
        u64 t3 = get_tb();
        x.fresh = t1 - t0;
        x.again = t3 - t2;
        IMAGE_CHECK(c.r.faults == N && again.r.faults == 0);
    }
    mmput(forked);
    for (const measure &x : m)
        printk(KERN_INFO "bench: %s: %lu guest instructions\n", x.what,
               x.fresh > x.again ? instructions_per_op(x.fresh - x.again, N) : 0ul);
    mm_space_destroy(vm_mm);
    vm_mm = nullptr;
    return 0;
}

// Populated pages, read by user programs (their translations in the hash table and the TLB),
// then zapped: each next user load faults and finds a fresh zero page, not the old data.
IMAGE_TEST(zap)
{
    IMAGE_CHECK(vm_space());
    constexpr unsigned long RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
    constexpr unsigned long ZAP = 0x30100000;
    constexpr unsigned N = 8;
    vm_area_struct *vma = add_area(ZAP, N * PAGE_SIZE, RW);
    IMAGE_CHECK(vma);
    for (unsigned i = 0; i < N; i++) {
        child_case store = {image_user_store, image_user_store_exit, 0, 0, ZAP + i * PAGE_SIZE + 8, 0xa000 + i, {}, false};
        IMAGE_CHECK(run_child(&store));
    }
    for (unsigned i = 0; i < N; i++) {
        child_case load = {image_user_load, image_user_load_exit, 0, 0, ZAP + i * PAGE_SIZE + 8, 0, {}, false};
        IMAGE_CHECK(run_child(&load));
        IMAGE_CHECK(load.r.exit_regs.gpr[4] == 0xa000 + i && load.r.faults == 0);
        IMAGE_CHECK(htab_find(ZAP + i * PAGE_SIZE));
    }
    IMAGE_CHECK(get_mm_counter(vm_mm, MM_ANONPAGES) == N);
    mmap_read_lock(vm_mm);
    zap_vma_range(vma, ZAP, N * PAGE_SIZE);
    mmap_read_unlock(vm_mm);
    IMAGE_CHECK(get_mm_counter(vm_mm, MM_ANONPAGES) == 0);
    for (unsigned i = 0; i < N; i++)
        IMAGE_CHECK(pte_none(pte_at(ZAP + i * PAGE_SIZE)) && !htab_find(ZAP + i * PAGE_SIZE));
    unsigned faults = 0;
    for (unsigned i = 0; i < N; i++) {
        child_case load = {image_user_load, image_user_load_exit, 0, 0, ZAP + i * PAGE_SIZE + 8, 0xffff, {}, false};
        IMAGE_CHECK(run_child(&load));
        IMAGE_CHECK(load.r.exit_regs.gpr[4] == 0 && load.r.faults == 1);
        IMAGE_CHECK(pte_pfn(pte_at(ZAP + i * PAGE_SIZE)) == zero_pfn);
        faults += load.r.faults;
    }
    printk(KERN_INFO "image-test: zap: %u populated pages zapped; the next user loads took %u faults and read zeroes\n",
           N, faults);
    // Unmapping the area frees its page table too.
    unsigned long tables = mm_pgtables_bytes(vm_mm);
    mmap_write_lock(vm_mm);
    IMAGE_CHECK(do_munmap(vm_mm, ZAP, N * PAGE_SIZE, nullptr) == 0);
    mmap_write_unlock(vm_mm);
    IMAGE_CHECK(mm_pgtables_bytes(vm_mm) == tables - PAGE_SIZE);
    printk(KERN_INFO "image-test: zap: munmap of the area freed its page table\n");
    mm_space_destroy(vm_mm);
    vm_mm = nullptr;
    return 0;
}

// The cost of zapping populated anonymous pages (one page table's worth), per page.
IMAGE_TEST(zap_bench)
{
    IMAGE_CHECK(vm_space());
    constexpr unsigned long RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
    constexpr unsigned long AREA = 0x30400000;
    constexpr unsigned N = 1024;
    vm_area_struct *vma = add_area(AREA, N * PAGE_SIZE, RW);
    IMAGE_CHECK(vma);
    mmap_read_lock(vm_mm);
    for (unsigned i = 0; i < N; i++)
        IMAGE_CHECK(!(handle_mm_fault(vma, AREA + i * PAGE_SIZE, FAULT_REQ_WRITE, nullptr) &
                      VM_FAULT_ERROR_MASK));
    mmap_read_unlock(vm_mm);
    IMAGE_CHECK(get_mm_counter(vm_mm, MM_ANONPAGES) == N);
    mmap_read_lock(vm_mm);
    u64 t0 = get_tb();
    zap_vma_range(vma, AREA, N * PAGE_SIZE);
    u64 t1 = get_tb();
    mmap_read_unlock(vm_mm);
    IMAGE_CHECK(get_mm_counter(vm_mm, MM_ANONPAGES) == 0);
    printk(KERN_INFO "bench: zap of %u populated anonymous pages: %lu guest instructions per page\n", N,
           instructions_per_op(t1 - t0, N));
    mm_space_destroy(vm_mm);
    vm_mm = nullptr;
    return 0;
}

namespace {

bool modify_flags(unsigned long start, unsigned long end, unsigned long flags)
{
    mmap_write_lock(vm_mm);
    vm_area_struct *prev = nullptr;
    vm_area_struct *vma = find_vma_prev(vm_mm, start, &prev);
    if (vma->start < start)
        prev = vma;
    VMA_ITERATOR(vmi, vm_mm, start);
    vm_area_struct *r = vma_modify_flags(&vmi, prev, vma, start, end, &flags);
    if (!IS_ERR(r))
        r->flags = flags;
    mmap_write_unlock(vm_mm);
    return !IS_ERR(r);
}

bool count_mapping(folio *, vm_area_struct *vma, unsigned long address, void *arg)
{
    auto *seen = static_cast<unsigned long *>(arg);
    if (vma->mm == vm_mm) {
        seen[0]++;
        seen[1] = address;
    }
    return true;
}

} // namespace

IMAGE_TEST(vma_rmap)
{
    IMAGE_CHECK(vm_space());
    constexpr unsigned long RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
    constexpr unsigned long RO = VM_READ | VM_MAYREAD | VM_MAYWRITE;
    constexpr unsigned long PG = ANON >> PAGE_SHIFT;
    IMAGE_CHECK(add_area(ANON, 2 * PAGE_SIZE, RW));
    IMAGE_CHECK(add_area(ANON + 2 * PAGE_SIZE, 2 * PAGE_SIZE, RO));
    IMAGE_CHECK(add_area(ANON + 4 * PAGE_SIZE, 2 * PAGE_SIZE, RW));
    using vma_model::row;
    const row three[] = {{ANON, ANON + 0x2000, RW, PG, nullptr, 0},
                         {ANON + 0x2000, ANON + 0x4000, RO, PG + 2, nullptr, 0},
                         {ANON + 0x4000, ANON + 0x6000, RW, PG + 4, nullptr, 0}};
    IMAGE_CHECK(!vma_model::check(vm_mm, three, 3));
    // The middle area to its neighbours' flags: one area.
    IMAGE_CHECK(modify_flags(ANON + 0x2000, ANON + 0x4000, RW));
    const row one[] = {{ANON, ANON + 0x6000, RW, PG, nullptr, 0}};
    IMAGE_CHECK(!vma_model::check(vm_mm, one, 1));
    printk(KERN_INFO "image-test: vma_rmap: three areas merged into %d at %#lx-%#lx\n", vm_mm->map_count, ANON,
           ANON + 0x6000);
    // A user store faults a page in; the area gets its anon_vma.
    child_case store = {image_user_store, image_user_store_exit, 0, 0, ANON + 0x3008, 0xfeed, {}, false};
    IMAGE_CHECK(run_child(&store));
    u32 e = pte_at(ANON + 0x3000);
    IMAGE_CHECK(pte_present(e) && pte_pfn(e) != zero_pfn);
    folio *f = page_folio(pfn_to_page(pte_pfn(e)));
    IMAGE_CHECK(folio_test_anon(f) && folio_mapcount(f) == 1);
    const row faulted[] = {{ANON, ANON + 0x6000, RW, PG, nullptr, 'A'}};
    IMAGE_CHECK(!vma_model::check(vm_mm, faulted, 1));
    // Its middle page back to read-only: the area splits in three, all in one anon_vma.
    IMAGE_CHECK(modify_flags(ANON + 0x3000, ANON + 0x4000, RO));
    const row split[] = {{ANON, ANON + 0x3000, RW, PG, nullptr, 'A'},
                         {ANON + 0x3000, ANON + 0x4000, RO, PG + 3, nullptr, 'A'},
                         {ANON + 0x4000, ANON + 0x6000, RW, PG + 4, nullptr, 'A'}};
    IMAGE_CHECK(!vma_model::check(vm_mm, split, 3));
    // The reverse walk finds the page in the middle area at its address.
    unsigned long seen[2] = {};
    rmap_walk_control rwc = {};
    rwc.arg = seen;
    rwc.rmap_one = count_mapping;
    folio_lock(f);
    mmap_read_lock(vm_mm);
    rmap_walk(f, &rwc);
    unsigned long in_area = page_address_in_vma(f, &f->p, find_vma(vm_mm, ANON + 0x3000));
    mmap_read_unlock(vm_mm);
    folio_unlock(f);
    IMAGE_CHECK(seen[0] == 1 && seen[1] == ANON + 0x3000 && in_area == ANON + 0x3000);
    printk(KERN_INFO "image-test: vma_rmap: the walk of the page stored at %#lx found %lu mapping at %#lx\n",
           ANON + 0x3008, seen[0], seen[1]);
    mmap_write_lock(vm_mm);
    IMAGE_CHECK(do_munmap(vm_mm, ANON, 0x6000, nullptr) == 0);
    mmap_write_unlock(vm_mm);
    IMAGE_CHECK(vm_mm->map_count == 0);
    mm_space_destroy(vm_mm);
    vm_mm = nullptr;
    return 0;
}

IMAGE_TEST(migrate_mapped)
{
    constexpr unsigned NR = 8;
    constexpr unsigned long RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
    IMAGE_CHECK(vm_space());
    IMAGE_CHECK(add_area(ANON, NR * PAGE_SIZE, RW));
    child_case store = {image_user_store_pages, image_user_store_pages_exit, 0, 0, ANON, NR, {}, false};
    IMAGE_CHECK(run_child(&store));
    // Each page gets a word of its own beside the one the program stored.
    unsigned long old_pfn[NR];
    for (unsigned i = 0; i < NR; i++) {
        u32 e = pte_at(ANON + i * PAGE_SIZE);
        IMAGE_CHECK(pte_present(e) && pte_pfn(e) != zero_pfn);
        old_pfn[i] = pte_pfn(e);
        static_cast<u32 *>(__va(e & PTE_RPN_MASK))[1] = 0xa5000000u | i;
    }
    lru_add_drain();
    LIST_HEAD(sources);
    for (unsigned i = 0; i < NR; i++)
        IMAGE_CHECK(isolate_folio_to_list(page_folio(pfn_to_page(old_pfn[i])), &sources));
    long anon0 = long(node_page_state(NODE_DATA(0), NR_ANON_MAPPED));
    migration_target mtc = {};
    mtc.nid = -1;
    mtc.gfp = GFP_HIGHUSER_MOVABLE;
    unsigned moved = 0;
    int ret = migrate_pages(&sources, alloc_migration_target, nullptr, reinterpret_cast<unsigned long>(&mtc), MIG_SYNC,
                            MR_COMPACTION, &moved);
    IMAGE_CHECK(ret == 0 && moved == NR && list_empty(&sources));
    IMAGE_CHECK(long(node_page_state(NODE_DATA(0), NR_ANON_MAPPED)) == anon0);
    unsigned new_frames = 0;
    for (unsigned i = 0; i < NR; i++) {
        u32 e = pte_at(ANON + i * PAGE_SIZE);
        IMAGE_CHECK(pte_present(e) && (e & _PAGE_RW));
        if (pte_pfn(e) != old_pfn[i])
            new_frames++;
        const u32 *w = static_cast<const u32 *>(__va(e & PTE_RPN_MASK));
        IMAGE_CHECK(w[0] == NR && w[1] == (0xa5000000u | i));
    }
    IMAGE_CHECK(new_frames == NR);
    printk(KERN_INFO "migrate-test: %u of %u user pages moved to new frames\n", moved, NR);

    // The user program reads every page back through the restored entries, then stores again.
    unsigned same = 0;
    for (unsigned i = 0; i < NR; i++) {
        child_case load = {image_user_load, image_user_load_exit, 0, 0, ANON + i * PAGE_SIZE + 4, 0, {}, false};
        IMAGE_CHECK(run_child(&load));
        if (load.r.exit_regs.gpr[4] == (0xa5000000u | i))
            same++;
    }
    child_case again = {image_user_store, image_user_store_exit, 0, 0, ANON + 0x3008, 0x600d, {}, false};
    IMAGE_CHECK(run_child(&again));
    u32 e = pte_at(ANON + 0x3000);
    IMAGE_CHECK(static_cast<u32 *>(__va(e & PTE_RPN_MASK))[2] == 0x600d);
    printk(KERN_INFO "migrate-test: the user program read %u of %u pages back unchanged\n", same, NR);
    IMAGE_CHECK(same == NR);
    mmap_write_lock(vm_mm);
    IMAGE_CHECK(do_munmap(vm_mm, ANON, NR * PAGE_SIZE, nullptr) == 0);
    mmap_write_unlock(vm_mm);
    mm_space_destroy(vm_mm);
    vm_mm = nullptr;
    return 0;
}

} // namespace vorel
