// Host stacks for the tasks of a hosted kernel: each is a private mapping with an inaccessible
// guard page below it, registered with the fault diagnostics so that an overflow is reported
// as such.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <sys/mman.h>

#include <asm/page.h>
#include <hosted/stack.h>
#include <hosted/window.h>

namespace vorel {

namespace {
unsigned slots_used;
}

u32 hosted_host_stack_map(u32 size)
{
    if (slots_used == HOSTED_STACK_SLOTS || size + PAGE_SIZE > HOSTED_STACK_SLOT_SIZE) {
        fprintf(stderr, "hosted: too many task stacks (at most %u)\n", HOSTED_STACK_SLOTS);
        abort();
    }
    u32 guard = hosted_stack_area_lo() + slots_used++ * HOSTED_STACK_SLOT_SIZE;
    void *p = mmap(reinterpret_cast<void *>(uintptr_t(guard + PAGE_SIZE)), size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (p == MAP_FAILED) {
        fprintf(stderr, "hosted: cannot map a task stack\n");
        abort();
    }
    hosted_guard_register(guard, guard + PAGE_SIZE);
    return guard + PAGE_SIZE;
}

void hosted_find_main_stack()
{
    FILE *f = fopen("/proc/self/maps", "r");
    unsigned long start, end;
    char line[512];
    while (f && fgets(line, sizeof(line), f))
        if (strstr(line, "[stack]") && sscanf(line, "%lx-%lx", &start, &end) == 2) {
            struct rlimit rl;
            u32 limit = 8u << 20;
            if (getrlimit(RLIMIT_STACK, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < end)
                limit = u32(rl.rlim_cur);
            hosted_main_stack_hi = u32(end);
            hosted_main_stack_lo = u32(end) - limit;
        }
    if (f)
        fclose(f);
}

} // namespace vorel
