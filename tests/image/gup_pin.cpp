// User pages taken by the kernel on the console: a user buffer pinned (its page faulted in by
// the slow path), written through its page and unpinned dirty, then read back by a user
// program; a coherent DMA buffer mapped into the same address space by dma_mmap_attrs and read
// by a user program through its uncached mapping; and the benchmark of the fast path.
#include "image_test.h"
#include "wq_online.h"
#include "user_space.h"

#include <asm/page.h>
#include <asm/reg.h>
#include "../shared/test_kthread.h"
#include <vorel/device.h>
#include <vorel/dma-mapping.h>
#include <vorel/irqflags.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/pgtable.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/task.h>

extern "C" {
extern const char image_user_load[], image_user_load_exit[];
}

namespace vorel {

using namespace image;

namespace {

constexpr unsigned long BUF = 0x30000000;  // an anonymous buffer, two pages
constexpr unsigned long DMA = 0x30100000;  // the DMA buffer's mapping
constexpr unsigned long BENCH = 0x30400000; // the benchmark's pages
constexpr unsigned BENCH_PAGES = 16, BENCH_ROUNDS = 64;
constexpr u32 KERNEL_WORD = 0x6e70a11f, DMA_WORD = 0xd3a0beef;

constinit mm_struct *gp_mm = nullptr;

vm_area_struct *gp_area(unsigned long start, unsigned long len, unsigned long flags)
{
    return new_anon_area(gp_mm, start, len, flags);
}

// What the child, a task of gp_mm, did.
struct gp_result {
    int pinned;
    page *pg;
    int refs_pinned, refs_after;
    bool dirty;
    unsigned long buf_word, dma_word;
    bool ran;
    u64 bench_ticks;
};
constinit gp_result gp = {};
constinit bool gp_bench = false;

// One user load of the word at addr: its value, or ~0 when the run did not end at its trap.
unsigned long user_load(unsigned long addr)
{
    run r = {};
    r.nip = user_addr(image_user_load);
    r.exit_nip = user_addr(image_user_load_exit);
    r.msr = MSR_USER;
    r.args[0] = addr;
    r.stack = new_task_stack(false);
    if (!r.stack)
        return ~0ul;
    run_code(&r);
    return r.exit_frame ? r.exit_regs.gpr[4] : ~0ul;
}

int gp_child(void *)
{
    if (gp_bench) {
        // The pages are present (written once); each round takes and releases 16 references.
        page *pages[BENCH_PAGES];
        u64 ticks = 0;
        bool ok = get_user_pages_fast(BENCH, BENCH_PAGES, GUP_WRITE, pages) == int(BENCH_PAGES);
        for (unsigned k = 0; ok && k < BENCH_PAGES; k++)
            put_page(pages[k]);
        for (unsigned n = 0; ok && n < BENCH_ROUNDS; n++) {
            u64 t0 = get_tb();
            int got = get_user_pages_fast(BENCH, BENCH_PAGES, GUP_WRITE, pages);
            ticks += get_tb() - t0;
            ok = got == int(BENCH_PAGES);
            for (int k = 0; k < got; k++)
                put_page(pages[k]);
        }
        gp.bench_ticks = ok ? ticks : 0;
        gp.ran = ok;
        do_exit(0);
    }
    // The kernel pins the user buffer (nothing is mapped yet: the slow path faults the page in),
    // writes through the page and gives it back dirty.
    page *pages[1] = {};
    gp.pinned = pin_user_pages_fast(BUF + PAGE_SIZE, 1, GUP_WRITE, pages);
    if (gp.pinned == 1) {
        gp.pg = pages[0];
        gp.refs_pinned = page_ref_count(pages[0]);
        static_cast<u32 *>(page_address(pages[0]))[2] = KERNEL_WORD;
        unpin_user_pages_dirty_lock(pages, 1, true);
        gp.refs_after = page_ref_count(gp.pg);
        gp.dirty = folio_test_dirty(page_folio(gp.pg));
    }
    // User mode reads what the kernel wrote, and the device's buffer.
    gp.buf_word = user_load(BUF + PAGE_SIZE + 8);
    gp.dma_word = user_load(DMA + 0x10);
    gp.ran = true;
    do_exit(0);
}

bool gp_run_child()
{
    gp.ran = false;
    task_struct *t = test_kthread(gp_child, nullptr, false, "test-thread", true);
    if (!t)
        return false;
    mm_task_attach(t, gp_mm);
    wake_up_new_task(t);
    local_irq_enable();
    while (!test_kthread_ended(t))
        schedule_preempt_disabled();
    local_irq_disable();
    run_abandon(t);
    return gp.ran;
}

void gp_dev_release(device *dev) { kfree(dev); }

} // namespace

IMAGE_TEST(gup_pin)
{
    constexpr unsigned long RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
    gp_mm = mm_space_create();
    IMAGE_CHECK(gp_mm);
    gp_mm->mmap_base = 0x40000000;
    IMAGE_CHECK(gp_area(BUF, 2 * PAGE_SIZE, RW));

    // A coherent buffer of a non-coherent device, mapped uncached into the address space.
    image_driver_init();
    auto *dev = static_cast<device *>(kzalloc(sizeof(device), GFP_KERNEL));
    IMAGE_CHECK(dev);
    device_initialize(dev);
    dev->release = gp_dev_release;
    dev->coherent_mask = 0xffffffff;
    dev->stream_mask = &dev->coherent_mask;
    dma_addr_t bus;
    auto *cpu = static_cast<u32 *>(dma_alloc_attrs(dev, PAGE_SIZE, &bus, GFP_KERNEL, 0));
    IMAGE_CHECK(cpu);
    cpu[4] = DMA_WORD;
    vm_area_struct *dv = gp_area(DMA, PAGE_SIZE, VM_READ | VM_MAYREAD | VM_SHARED | VM_MAYSHARE);
    IMAGE_CHECK(dv);
    mmap_write_lock(gp_mm);
    dv->pgoff = 0; // the buffer from its start
    int err = dma_mmap_attrs(dev, dv, cpu, bus, PAGE_SIZE, 0);
    mmap_write_unlock(gp_mm);
    IMAGE_CHECK(err == 0);
    IMAGE_CHECK((dv->flags & (VM_IO | VM_PFNMAP)) == (VM_IO | VM_PFNMAP));
    u32 *dpte = pte_of(gp_mm->pgd, DMA, false);
    IMAGE_CHECK(dpte && pte_pfn(*dpte) == bus >> PAGE_SHIFT && (*dpte & _PAGE_NO_CACHE) && pte_special(*dpte));

    IMAGE_CHECK(gp_run_child());
    IMAGE_CHECK(gp.pinned == 1);
    // A pin is 1024 references, and its release gives them all back.
    IMAGE_CHECK(gp.refs_pinned >= 1025 && gp.refs_after == gp.refs_pinned - 1024 && gp.dirty);
    u32 *bpte = pte_of(gp_mm->pgd, BUF + PAGE_SIZE, false);
    IMAGE_CHECK(bpte && pfn_to_page(pte_pfn(*bpte)) == gp.pg && (*bpte & _PAGE_RW));
    IMAGE_CHECK(gp.buf_word == KERNEL_WORD);
    printk(KERN_INFO "image-test: gup_pin: a user page pinned by the kernel, written and unpinned dirty reads "
                     "back %#lx in user mode\n",
           gp.buf_word);
    IMAGE_CHECK(gp.dma_word == DMA_WORD);
    printk(KERN_INFO "image-test: gup_pin: a coherent DMA buffer mapped by dma_mmap_attrs reads back %#lx in "
                     "user mode\n",
           gp.dma_word);

    mm_space_destroy(gp_mm);
    gp_mm = nullptr;
    // The buffer's kernel mapping is unmapped with interrupts on.
    local_irq_enable();
    dma_free_attrs(dev, PAGE_SIZE, cpu, bus, 0);
    local_irq_disable();
    put_device(dev);
    return 0;
}

// Guest instructions per page of a 16-page get_user_pages_fast of present pages.
IMAGE_TEST(gup_bench)
{
    constexpr unsigned long RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
    gp_mm = mm_space_create();
    IMAGE_CHECK(gp_mm);
    gp_mm->mmap_base = 0x40000000;
    IMAGE_CHECK(gp_area(BENCH, BENCH_PAGES * PAGE_SIZE, RW));
    // The pages filled in first, as a user program's writes would.
    mmap_read_lock(gp_mm);
    vm_area_struct *vma = vma_lookup(gp_mm, BENCH);
    long filled = vma ? populate_vma_page_range(vma, BENCH, BENCH + BENCH_PAGES * PAGE_SIZE, nullptr) : -1;
    mmap_read_unlock(gp_mm);
    IMAGE_CHECK(filled == long(BENCH_PAGES));
    gp_bench = true;
    bool ran = gp_run_child();
    gp_bench = false;
    IMAGE_CHECK(ran && gp.bench_ticks);
    printk(KERN_INFO "bench: get_user_pages_fast, 16 pages: %lu guest instructions per page\n",
           instructions_per_op(gp.bench_ticks, BENCH_ROUNDS * BENCH_PAGES));
    mm_space_destroy(gp_mm);
    gp_mm = nullptr;
    return 0;
}

} // namespace vorel
