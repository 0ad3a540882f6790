// The kernel's address space; start-up records the image's bounds in it.  The boot task holds
// the first reference and every task that borrows it adds one; it is the only address space
// there is until processes get their own, so its count never reaches 0.
#include <vorel/bug.h>
#include <vorel/maple_tree.h>
#include <vorel/mm.h>
#include <asm/mmu_32.h>

namespace vorel {

static constinit maple_tree init_mm_mt = MTREE_INIT(init_mm_mt, MM_MT_FLAGS);

constinit mm_struct init_mm = {
    .mm_users = ATOMIC_INIT(2),
    .mm_count = ATOMIC_INIT(1),
    .membarrier_state = ATOMIC_INIT(0),
    .start_code = 0,
    .end_code = 0,
    .end_data = 0,
    .brk = 0,
    .pgd = swapper_pg_dir,
    .context = {.id = 0, .sr0 = 0}, // the kernel's context, never handed out
    .cpu_bitmap = 1,
    .mm_mt = &init_mm_mt,
};

// The last reference to an address space is gone.  Only the kernel's own exists, and it is
// never given up: getting here is a reference-count bug.
void __mmdrop(mm_struct *mm)
{
    BUG_ON(mm == &init_mm);
    BUG();
}

} // namespace vorel
