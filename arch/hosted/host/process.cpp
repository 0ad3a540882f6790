// Process set-up of a hosted kernel program: the kernel window at the console's addresses,
// RAM, fault diagnostics, the virtual clock and the light-mode kernel context.
//
// The window [0xc0000000, ...) must be free when the program starts.  A normal i386 process
// has its libraries and stack near the top of the address space; then the program re-executes
// itself once through "setarch i686 -L -R" (legacy layout: libraries load low, no
// randomisation), which leaves the window free up to the main stack.  The variable
// VOREL_HOSTED_REEXEC marks the second start, so a failure there is reported, not repeated.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

#include <asm/page.h>
#include <hosted/bus.h>
#include <hosted/clock.h>
#include <hosted/cpu.h>
#include <hosted/harness.h>
#include <hosted/irq.h>
#include <hosted/memory.h>
#include <hosted/mmio.h>
#include <hosted/process.h>
#include <hosted/stack.h>
#include <hosted/task.h>
#include <hosted/uaccess.h>
#include <hosted/window.h>

namespace vorel {

namespace {

// The window must be free from the module area at least this far for RAM banks up to 768 MiB
// and the start of the vmalloc area; above that it is reserved as far as the host allows, up
// to the I/O-remap top.
constexpr u32 WINDOW_REQUIRED_TOP = 0xf0000000;
constexpr u32 MAIN_STACK_GAP = 0x100000;

// The lowest start of a host mapping at or above lo, or 0 (the end of the address space).
u64 first_mapping_above(u32 lo)
{
    FILE *f = fopen("/proc/self/maps", "r");
    if (!f)
        return 0;
    u64 lowest = 0x100000000ull;
    unsigned long start, end;
    char line[512];
    while (fgets(line, sizeof(line), f)) {
        if (sscanf(line, "%lx-%lx", &start, &end) != 2)
            continue;
        if (end > lo && start < lowest)
            lowest = start < lo ? lo : start;
    }
    fclose(f);
    return lowest;
}

void reexec(char **argv)
{
    if (getenv("VOREL_HOSTED_REEXEC")) {
        fprintf(stderr, "hosted: the kernel window at 0xc0000000 is not free even under "
                        "setarch i686 -L -R; the host's address layout does not allow a hosted kernel\n");
        exit(2);
    }
    setenv("VOREL_HOSTED_REEXEC", "1", 1);
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) {
        fprintf(stderr, "hosted: cannot find the program to re-execute\n");
        exit(2);
    }
    self[n] = 0;
    std::vector<char *> args = {const_cast<char *>("setarch"), const_cast<char *>("i686"),
                                const_cast<char *>("-L"), const_cast<char *>("-R"), self};
    for (int i = 1; argv[i]; i++)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("setarch", args.data());
    fprintf(stderr, "hosted: cannot re-execute through setarch i686 -L -R: %s\n", strerror(errno));
    exit(2);
}

} // namespace

void hosted_process_start(int, char **argv)
{
    if (first_mapping_above(MODULES_VADDR) < WINDOW_REQUIRED_TOP)
        reexec(argv);
    // The window ends below the first host mapping, the I/O-remap top, and the room the main
    // stack may still grow into (with the kernel's guard gap below it).
    hosted_find_main_stack();
    u64 top = first_mapping_above(PAGE_OFFSET);
    if (top > IOREMAP_TOP)
        top = IOREMAP_TOP;
    if (hosted_main_stack_lo && top > hosted_main_stack_lo - MAIN_STACK_GAP)
        top = hosted_main_stack_lo - MAIN_STACK_GAP;
    hosted_memory_init(u32(top) & PAGE_MASK);
    hosted_fault_diagnostics_init();
    hosted_test_reset();
}

void hosted_test_reset()
{
    // Once the kernel has started, the machine holds its state (RAM, the time base and
    // decrementer, the processor's registers, the mapped blocks, the tick's event handler and
    // the interrupt source): later tests of the same process go on with the running kernel.
    if (!hosted_kernel_is_started()) {
        hosted_clock_reset();
        hosted_cpu_reset();
        hosted_memory_reset();
        hosted_block_reset();
        hosted_entry_reset();
    }
    hosted_detach_devices();
    hosted_set_external_level(false);
    hosted_irq_point_hook = nullptr;
    hosted_io_access_hook = nullptr;
    hosted_page_fault_handler = nullptr;
    hosted_user_return = nullptr;
    hosted_irq_count = {};
    hosted_record_restarts(false);
    hosted_light_init();
}

} // namespace vorel
