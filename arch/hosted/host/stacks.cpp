// Host stacks for the tasks of a hosted kernel: each is a private mapping with an inaccessible
// guard page below it, registered with the fault diagnostics so that an overflow is reported
// as such.
#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>

#include <asm/page.h>
#include <hosted/stack.h>
#include <hosted/window.h>

namespace vorel {

u32 hosted_host_stack_map(u32 size)
{
    void *p = mmap(nullptr, size + PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        fprintf(stderr, "hosted: cannot map a task stack\n");
        abort();
    }
    u32 guard = u32(uintptr_t(p));
    mprotect(p, PAGE_SIZE, PROT_NONE);
    hosted_guard_register(guard, guard + PAGE_SIZE);
    return guard + PAGE_SIZE;
}

} // namespace vorel
