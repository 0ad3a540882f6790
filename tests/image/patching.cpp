// Code patching on the console.  "static_call": the external-interrupt dispatch's static call
// is a direct call of its trampoline, whose first word static_call_update rewrites; the
// trampoline is printed from memory before and after each update, and calls through it reach
// the new target, or return 0 without a call.  "patch_fault": raw_patch_instruction on a
// read-only kernel page takes the store's fault through its exception-table entry and returns
// -1, leaving the page as it was.  "ro_after_init": the site tables lie in the image's
// read-only-after-init area, and sealing the area's static keys drops their site pointers,
// keeping their initial value, while keys elsewhere keep theirs.
#include "image_test.h"

#include <asm/code_patching.h>
#include <asm/hardirq.h>
#include <asm/mmu_32.h>
#include <vorel/gfp.h>
#include <vorel/jump_label.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/sections.h>
#include <vorel/static_call.h>
#include <vorel/string.h>
#include <vorel/vmalloc.h>

namespace vorel {

namespace {

constexpr u32 PAGE_KERNEL_RO = 0x115; // present, read, coherent, accessed: no write

// A target of the interrupt dispatch for the test, never reached by an interrupt: the routine
// runs with interrupts off.
unsigned int image_get_irq_for_test() { return 0x5a5a; }

void print_trampoline(const char *when)
{
    const u32 *w = static_cast<const u32 *>(STATIC_CALL_TRAMP_ADDR(ppc_get_irq));
    printk(KERN_INFO "image-test: static_call: %s: __SCT__ppc_get_irq %08x %08x %08x %08x %08x %08x %08x %08x\n", when,
           w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]);
    if ((w[0] & 0xfc000003) == 0x48000000)
        printk(KERN_INFO "image-test: static_call: %s: word 0 branches to %pS\n", when,
               reinterpret_cast<void *>(branch_target(w)));
}

bool is_branch_to(const u32 *at, const void *target)
{
    return (*at & 0xfc000003) == 0x48000000 && branch_target(at) == reinterpret_cast<unsigned long>(target);
}

// A key that start-up alone may change, and an ordinary one, each with a test site.
__ro_after_init constinit DEFINE_STATIC_KEY_TRUE(image_ro_key);
constinit DEFINE_STATIC_KEY_FALSE(image_rw_key);
noinline bool image_ro_site() { return static_branch_likely(&image_ro_key); }
noinline bool image_rw_site() { return static_branch_unlikely(&image_rw_key); }

} // namespace

IMAGE_TEST(static_call)
{
    auto *tramp = static_cast<u32 *>(STATIC_CALL_TRAMP_ADDR(ppc_get_irq));
    STATIC_CALL_TYPE(ppc_get_irq) *saved = static_call_query(ppc_get_irq);
    IMAGE_CHECK(saved && saved != ppc_no_irq); // the machine's controller since init_IRQ
    IMAGE_CHECK(is_branch_to(tramp, reinterpret_cast<const void *>(saved)));
    print_trampoline("before");

    static_call_update(ppc_get_irq, image_get_irq_for_test);
    print_trampoline("after update");
    IMAGE_CHECK(is_branch_to(tramp, reinterpret_cast<const void *>(image_get_irq_for_test)));
    IMAGE_CHECK(static_call(ppc_get_irq)() == 0x5a5a);

    // The return-0 target: word 0 goes to word 5 (li r3,0; blr), no function is called.
    __static_call_update(&STATIC_CALL_KEY(ppc_get_irq), STATIC_CALL_TRAMP_ADDR(ppc_get_irq),
                         reinterpret_cast<void *>(__static_call_return0));
    print_trampoline("return 0");
    IMAGE_CHECK(is_branch_to(tramp, tramp + 5));
    IMAGE_CHECK(static_call(ppc_get_irq)() == 0);

    static_call_update(ppc_get_irq, saved);
    IMAGE_CHECK(is_branch_to(tramp, reinterpret_cast<const void *>(saved)));
    // The far-call words never change.
    IMAGE_CHECK(tramp[1] >> 16 == 0x3d80 && tramp[2] >> 16 == 0x818c && tramp[3] == 0x7d8903a6 &&
                tramp[4] == 0x4e800420 && tramp[5] == 0x38600000 && tramp[6] == 0x4e800020);
    print_trampoline("restored");
    return 0;
}

IMAGE_TEST(patch_fault)
{
    page *pg = alloc_page(GFP_KERNEL);
    IMAGE_CHECK(pg);
    u32 *lin = static_cast<u32 *>(page_address(pg));
    for (int i = 0; i < 1024; i++)
        lin[i] = PPC_INST_NOP;
    // The read-only alias is stored to before anything reads it, so that the store meets the
    // page table's missing write permission, not a hash-table entry made by a load.
    u32 *ro = static_cast<u32 *>(vmap(&pg, 1, VM_MAP, PAGE_KERNEL_RO));
    IMAGE_CHECK(ro);
    int ret = raw_patch_instruction(ro + 3, PPC_INST_BLR);
    printk(KERN_INFO "image-test: patch_fault: raw_patch_instruction on a read-only page returned %d\n", ret);
    IMAGE_CHECK(ret == -1);
    IMAGE_CHECK(ro[3] == PPC_INST_NOP && lin[3] == PPC_INST_NOP);
    // Through a writable mapping the same patch lands.
    IMAGE_CHECK(raw_patch_instruction(lin + 3, PPC_INST_BLR) == 0);
    IMAGE_CHECK(ro[3] == PPC_INST_BLR);
    vunmap(ro);
    __free_page(pg);
    return 0;
}

} // namespace vorel

namespace vorel {

IMAGE_TEST(ro_after_init)
{
    IMAGE_CHECK(is_kernel_ro_after_init(reinterpret_cast<unsigned long>(&image_ro_key)));
    IMAGE_CHECK(!is_kernel_ro_after_init(reinterpret_cast<unsigned long>(&image_rw_key)));
    IMAGE_CHECK(is_kernel_ro_after_init(reinterpret_cast<unsigned long>(__start___jump_table)));
    IMAGE_CHECK(+__start_ro_after_init < +__end_ro_after_init);
    // Both keys point at their first site entry.
    IMAGE_CHECK((image_ro_key.key.type & ~JUMP_TYPE_MASK) && (image_rw_key.key.type & ~JUMP_TYPE_MASK));
    IMAGE_CHECK(image_ro_site() && !image_rw_site());
    unsigned long rw_type = image_rw_key.key.type;
    jump_label_init_ro();
    IMAGE_CHECK(image_ro_key.key.type == (JUMP_TYPE_LINKED | JUMP_TYPE_TRUE));
    IMAGE_CHECK(image_rw_key.key.type == rw_type);
    // A second pass leaves the sealed key as it is.
    jump_label_init_ro();
    IMAGE_CHECK(image_ro_key.key.type == (JUMP_TYPE_LINKED | JUMP_TYPE_TRUE));
    IMAGE_CHECK(image_ro_site() && !image_rw_site());
    printk(KERN_INFO "image-test: ro_after_init: area %px-%px, sealed key type %lx, other key kept\n",
           __start_ro_after_init, __end_ro_after_init, image_ro_key.key.type);
    return 0;
}

} // namespace vorel
