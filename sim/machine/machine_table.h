// The console as wiisim models it: every memory bank, register block, device window and
// interrupt line, in one table.  The machine routes accesses from it and the boot loader
// generates the device tree from it; tests compute their expected figures from it too.
//
// Routing: an access to a bank reaches RAM; an access inside a register block reaches the
// model whose window contains it, and an address of the block that no model decodes is open
// bus (reads all ones, writes are dropped, each offset is logged once); an access outside
// every bank and block is a bus error, which the processor turns into a machine check.
//
// wiisim-only control register (window `sim_control` below, not part of the console): a 32-bit
// write of SIM_CONTROL_POWER_OFF to offset 0 powers the console off, SIM_CONTROL_RESTART
// restarts it; both end the run with their status.  Other values are ignored.  Reads return
// SIM_CONTROL_ID.  It stands in for the Hollywood GPIO and control models until they exist.
#pragma once

#include <stdint.h> // also included by freestanding programs

namespace sim {

struct mem_bank {
    const char *name;
    uint32_t base;
    uint32_t size;
};

struct reg_block {
    const char *name;
    uint32_t base;
    uint32_t size;
};

// Interrupt controllers, by index in irq_controllers.
enum irq_ctrl : int8_t { IRQ_NONE = -1, IRQ_FLIPPER = 0, IRQ_HOLLYWOOD = 1 };

// A device window.  node/compatible name its device-tree node; the node sits under the
// Hollywood bus node unless `root` is set.  `irq` is the line number on controller `irq_ctrl`.
struct device_window {
    const char *id;         // the machine's own name for it
    const char *node;       // node name (unit address appended)
    const char *compatible;
    uint32_t base;
    uint32_t size;
    irq_ctrl irq_parent;
    uint32_t irq;
    bool root;
};

constexpr uint32_t MiB = 1u << 20;

inline constexpr mem_bank mem_banks[] = {
    {"MEM1", 0x00000000, 24 * MiB},
    {"MEM2", 0x10000000, 64 * MiB},
};
constexpr int MEM1 = 0, MEM2 = 1;

inline constexpr reg_block reg_blocks[] = {
    {"processor interface", 0x0c000000, 0x00010000},
    {"Hollywood", 0x0d000000, 0x00100000},
};

// MINI, the Starlet's firmware, owns the top of MEM2; the kernel must not use it.  The word
// at mini_infohdr_ptr holds the physical address of MINI's IPC information header.
inline constexpr uint32_t mini_base = 0x13f00000;
inline constexpr uint32_t mini_size = 0x00100000;
inline constexpr uint32_t mini_infohdr_ptr = 0x13fffffc;

// The window of the Flipper PI holds the Flipper interrupt controller (child node).
inline constexpr device_window device_windows[] = {
    {"pi", "pi", "nintendo,flipper-pi", 0x0c003000, 0x100, IRQ_FLIPPER, 1, false},
    {"hlwd-pic", "interrupt-controller", "nintendo,hollywood-pic", 0x0d000030, 0x10, IRQ_FLIPPER, 14, false},
    {"ipc", "ipc", "nintendo,hollywood-ipc", 0x0d000000, 0x10, IRQ_HOLLYWOOD, 30, false},
    {"gpio", "gpio", "nintendo,hollywood-gpio", 0x0d0000c0, 0x40, IRQ_NONE, 0, false},
    {"control", "control", "nintendo,hollywood-control", 0x0d000100, 0x100, IRQ_NONE, 0, false},
    {"exi", "exi", "nintendo,flipper-exi", 0x0d006800, 3 * 0x14, IRQ_FLIPPER, 4, false},
    {"sim_control", "sim-control", "vorel,wiisim-control", 0x0d01ff00, 0x4, IRQ_NONE, 0, true},
};

constexpr const device_window &window(const char *id)
{
    for (auto &w : device_windows) {
        const char *a = w.id, *b = id;
        while (*a && *a == *b)
            a++, b++;
        if (*a == *b)
            return w;
    }
    return device_windows[0]; // not reached for the names used here
}

// The Flipper controller is the child of the PI node; the Hollywood one has its own window.
inline constexpr const char *irq_controllers[] = {"pi", "hlwd-pic"};

constexpr uint32_t SIM_CONTROL_ID = 0x57494953; // "WIIS"
constexpr uint32_t SIM_CONTROL_POWER_OFF = 1;
constexpr uint32_t SIM_CONTROL_RESTART = 2;

// The EXI channel of the USB Gecko (memory-card slot A is channel 0, slot B channel 1), and
// its device number on the channel.
constexpr unsigned gecko_default_channel = 0;
constexpr unsigned gecko_device = 0;

// Processor and clocks: 729 MHz core, 243 MHz bus, time base at a quarter of the bus clock.
struct cpu_figures {
    uint32_t pvr;
    uint32_t clock_frequency;
    uint32_t timebase_frequency;
    uint32_t instructions_per_tick; // one instruction per core cycle
    uint32_t l1_size, l1_line, l1_sets;
    uint32_t l2_size, l2_line, l2_sets;
};
inline constexpr cpu_figures cpu_table = {
    .pvr = 0x00087102,
    .clock_frequency = 729000000,
    .timebase_frequency = 60750000,
    .instructions_per_tick = 12,
    .l1_size = 32 * 1024,
    .l1_line = 32,
    .l1_sets = 128,
    .l2_size = 256 * 1024,
    .l2_line = 64,
    .l2_sets = 2048,
};
static_assert(cpu_table.clock_frequency == cpu_table.timebase_frequency * cpu_table.instructions_per_tick);

// Boot loader limits: the device tree must be reachable under the kernel's 256 MiB boot BAT.
constexpr uint32_t tree_limit = 0x10000000;
constexpr uint32_t tree_max_size = 64 * 1024;
constexpr unsigned bootargs_max = 2047;

} // namespace sim
