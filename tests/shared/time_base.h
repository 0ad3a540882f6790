// The time base for tests that read the clocks but run no tasks: time_init over a device tree
// whose one processor node gives the rates (or none), with the tick stopped again, since a
// tick outside a kernel run would schedule with no current task.
#pragma once

#include <libfdt.h>
#include <asm/time.h>
#include <vorel/of_fdt.h>

namespace test_time {

// A device tree with one "cpu" node; a zero rate leaves its property out.
inline void *cpu_fdt(unsigned tb_hz, unsigned cpu_hz)
{
    static char blob[1024];
    fdt_create_empty_tree(blob, sizeof(blob));
    int cpu = fdt_add_subnode(blob, fdt_add_subnode(blob, 0, "cpus"), "cpu@0");
    fdt_setprop_string(blob, cpu, "device_type", "cpu");
    if (tb_hz)
        fdt_setprop_u32(blob, cpu, "timebase-frequency", tb_hz);
    if (cpu_hz)
        fdt_setprop_u32(blob, cpu, "clock-frequency", cpu_hz);
    return blob;
}

inline void start_time_base(void *fdt)
{
    vorel::boot_fdt = fdt;
    vorel::time_init();
    vorel::boot_fdt = nullptr;
    vorel::clockevents_shutdown(&vorel::decrementers);
    vorel::decrementers.event_handler = nullptr;
}

} // namespace test_time
