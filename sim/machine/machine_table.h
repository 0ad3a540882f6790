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
// restarts it; both end the run with their status.  SIM_CONTROL_POWER_CUT arms the SD cards'
// power cut of `--sd-power-cut N` (machine_config::sd_power_cut): N more written blocks, then
// the power fails and the run ends as a power-off; without the option it is ignored.  Other
// values are ignored.  Reads return SIM_CONTROL_ID.  The console's own ways (GPIO power-off, the control block's and the PI's
// reset registers) work too; this one is a single store, for tests and bare-metal programs
// that do not want to drive those sequences.
//
// Wiring of the models (the machine does it), each line from its window below:
//   Flipper controller ("pi") output      -> the processor's external interrupt
//   Hollywood controller ("hlwd-pic")     -> Flipper input window("hlwd-pic").irq
//   GPIO block ("gpio")                   -> Hollywood input window("gpio").irq
//   EXI controller ("exi")                -> Flipper input window("exi").irq
//   SD host controller ("sdhci")          -> Hollywood input window("sdhci").irq
//   EHCI controller ("ehci")              -> Hollywood input window("ehci").irq
//   OHCI controller ("ohci")              -> Hollywood input window("ohci").irq (the EHCI
//                                            controller's companion on the same USB ports)
//   video interface ("vi")                -> Flipper input window("vi").irq
//   audio/video encoder                   -> GPIO lines ave_scl_line and ave_sda_line (I2C)
//   disc interface ("di")                 -> Flipper input window("di").irq
//   serial interface ("si")               -> Flipper input window("si").irq
//   GPIO line di_eject_gpio               -> the disc interface's eject (a rising level)
//   power and eject buttons               -> GPIO lines power_button_line and eject_button_line
//                                            (low at rest, high while held: --gpio-input)
//   reset button                          -> Flipper line window("pi").irq (never 16, the
//                                            button's state bit)
//   RTC/SRAM chip                         -> EXI channel rtc_exi_channel, chip select rtc_exi_cs
// The IPC link is polled: its line is in its node for the driver and never asserts.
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

// Interrupt controllers, by index in irq_controllers and irq_controller_nodes.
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

// MINI, the Starlet's firmware, owns the top of MEM2; the kernel must not use it.  Its IPC area
// is the last 64 KiB of it: the word at its base is the "infohdr" pointer, which holds the address
// of the 24-byte header at base + 0x20, and the request and reply rings follow the header.
inline constexpr uint32_t mini_base = 0x13f00000;
inline constexpr uint32_t mini_size = 0x00100000;
inline constexpr uint32_t mini_ipc_base = 0x13ff0000;
inline constexpr uint32_t mini_ipc_size = 0x00010000;
static_assert(mini_ipc_base >= mini_base && mini_ipc_base + mini_ipc_size <= mini_base + mini_size);

// Regions of RAM the kernel must not allocate from.  The loader writes each as a child of
// /reserved-memory ("ID@BASE", "reg", "no-map" when set) and lists every one in the root's
// "reserved-ranges"; a no-map region is also kept out of the linear map and out of System RAM
// (its contents are mapped as I/O memory by whoever uses it).  Tests derive the kernel's RAM
// ranges, block translations and the hash table's place from this table.
struct reserved_region {
    const char *id; // node name, and the name properties refer to it by
    uint32_t base;
    uint32_t size;
    bool no_map;
};
// The USB controllers' two regions sit below MINI's area: their coherent memory (a DMA pool of
// its own, not mapped) and the MEM2 bounce pool the drivers reach through the linear map.
inline constexpr uint32_t usb_dma_base = 0x13e00000, usb_dma_size = 512 * 1024;
inline constexpr uint32_t usb_bounce_base = 0x13e80000, usb_bounce_size = 512 * 1024;
static_assert(usb_bounce_base + usb_bounce_size <= mini_base && usb_dma_base + usb_dma_size <= usb_bounce_base);
// The video interface's external framebuffer, where the boot loader leaves the picture: the top
// of MEM1, room for 640 x 574 pixels of 4 bytes (the largest mode at 32 bits per pixel).
inline constexpr uint32_t xfb_base = 0x01698000;
inline constexpr uint32_t xfb_size = 0x00168000;
static_assert(640 * 574 * 4 <= xfb_size && xfb_base + xfb_size == 24 * MiB);

inline constexpr reserved_region reserved_regions[] = {
    {"usb-dma", usb_dma_base, usb_dma_size, true},
    {"usb-bounce", usb_bounce_base, usb_bounce_size, false},
    {"mini", mini_base, mini_size, true},
    {"xfb", xfb_base, xfb_size, true},
};

// The window of the Flipper PI holds the Flipper interrupt controller (child node "flipper-pic"
// below), its registers at offset 0; its interrupt is the reset button's line.
inline constexpr device_window device_windows[] = {
    {"pi", "pi", "nintendo,flipper-pi", 0x0c003000, 0x100, IRQ_FLIPPER, 1, false},
    {"hlwd-pic", "interrupt-controller", "nintendo,hollywood-pic", 0x0d000030, 0x10, IRQ_FLIPPER, 14, false},
    {"ipc", "ipc", "nintendo,hollywood-ipc", 0x0d000000, 0x10, IRQ_HOLLYWOOD, 30, false},
    {"srnprot", "srnprot", "nintendo,hollywood-srnprot", 0x0d000060, 0x4, IRQ_NONE, 0, false},
    {"gpio", "gpio", "nintendo,hollywood-gpio", 0x0d0000c0, 0x40, IRQ_HOLLYWOOD, 10, false},
    {"control", "control", "nintendo,hollywood-control", 0x0d000100, 0x98, IRQ_NONE, 0, false},
    {"otp", "otp", "nintendo,hollywood-otp", 0x0d0001ec, 0x8, IRQ_NONE, 0, false},
    {"exi", "exi", "nintendo,flipper-exi", 0x0d006800, 3 * 0x14, IRQ_FLIPPER, 4, false},
    {"sdhci", "sdhci", "nintendo,hollywood-sdhci", 0x0d070000, 0x100, IRQ_HOLLYWOOD, 7, false},
    {"ehci", "usb", "nintendo,hollywood-usb-ehci", 0x0d040000, 0x100, IRQ_HOLLYWOOD, 4, false},
    {"ohci", "usb", "nintendo,hollywood-usb-ohci", 0x0d050000, 0x100, IRQ_HOLLYWOOD, 5, false},
    {"vi", "vi", "nintendo,hollywood-vi", 0x0c002000, 0x100, IRQ_FLIPPER, 8, false},
    {"di", "di", "nintendo,hollywood-di", 0x0d006000, 0x40, IRQ_FLIPPER, 2, false},
    {"si", "si", "nintendo,hollywood-si", 0x0d006400, 0x100, IRQ_FLIPPER, 3, false},
    {"sim_control", "sim-control", "vorel,wiisim-control", 0x0d01ff00, 0x4, IRQ_NONE, 0, true},
};

constexpr bool same_name(const char *a, const char *b)
{
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}

constexpr const device_window &window(const char *id)
{
    for (auto &w : device_windows)
        if (same_name(w.id, id))
            return w;
    return device_windows[0]; // not reached for the names used here
}

// The Flipper controller is the child of the PI node; the Hollywood one has its own window.
inline constexpr const char *irq_controllers[] = {"pi", "hlwd-pic"};

// Nodes without a register window of their own: under the root (parent nullptr), under a device
// window (parent its id) or under another of these nodes (parent its id), written in table
// order after their parent's properties.  `name` is the whole node name, unit address included.
// Root nodes with a compatible string are platform devices of their own.
struct tree_node {
    const char *id;
    const char *parent;
    const char *name;
    const char *compatible; // nullptr: none
};
inline constexpr const char *flipper_pic_compatible = "nintendo,flipper-pic";
inline constexpr const char *mini_compatible = "fail0verflow,mini-ipc";
inline constexpr tree_node tree_nodes[] = {
    {"flipper-pic", "pi", "interrupt-controller", flipper_pic_compatible},
    // MINI's node: its "infohdr" is the firmware's pointer word, given by the machine's MINI.
    {"mini-ipc", nullptr, "mini", mini_compatible},
    // The I2C bus bit-banged on two GPIO lines, and the audio/video encoder on it.
    {"i2c-gpio", nullptr, "i2c-gpio", "i2c-gpio"},
    {"ave", "i2c-gpio", "audio-video-encoder@70", "nintendo,wii-audio-video-encoder"},
    // The console's power and eject buttons on GPIO lines, as one "gpio-keys" device.
    {"gpio-keys", nullptr, "gpio-keys", "gpio-keys"},
    {"power-button", "gpio-keys", "power", nullptr},
    {"eject-button", "gpio-keys", "eject", nullptr},
};

// The buttons' GPIO lines and the key codes the tree gives them.  Each line rests low (the
// button's pull-down) and is high while the button is held, so the tree's line flags are 0
// (active high).
constexpr unsigned power_button_line = 0;
constexpr unsigned eject_button_line = 6;
constexpr uint32_t power_button_code = 116;
constexpr uint32_t eject_button_code = 161;
constexpr uint32_t gpio_button_lines = 1u << power_button_line | 1u << eject_button_line;

// The audio/video encoder: an I2C slave at 7-bit address ave_i2c_address on the GPIO lines
// ave_scl_line (clock) and ave_sda_line (data).
constexpr unsigned ave_scl_line = 14;
constexpr unsigned ave_sda_line = 15;
constexpr uint32_t ave_i2c_address = 0x70;
// The flags cell of the bus's line references: single-ended (2) and open drain (4), since the
// lines are only ever pulled low or released to their pull-ups.
constexpr uint32_t i2c_gpio_line_flags = 0x2 | 0x4;

// The node that is interrupt controller c's "interrupt-parent" (by index in irq_controllers).
inline constexpr const char *irq_controller_nodes[] = {"flipper-pic", "hlwd-pic"};

// A cell of a property value: a number, or the phandle of the node `ref` (a device window, a
// tree node or a reserved region, by id), which the loader numbers.
struct prop_cell {
    const char *ref;
    uint32_t value;
};
constexpr prop_cell cell(uint32_t v) { return {nullptr, v}; }
constexpr prop_cell phandle_of(const char *id) { return {id, 0}; }

// A property of a node beyond compatible, reg and interrupts: a string (text), a list of cells
// (count of them), or an empty flag (neither).
constexpr unsigned prop_max_cells = 8;
struct node_prop {
    const char *node; // the node's id: a device window, a tree node or a reserved region
    const char *name;
    const char *text;
    unsigned count;
    prop_cell cells[prop_max_cells];
};
constexpr node_prop flag_prop(const char *node, const char *name) { return {node, name, nullptr, 0, {}}; }
constexpr node_prop u32_prop(const char *node, const char *name, uint32_t v)
{
    return {node, name, nullptr, 1, {cell(v)}};
}
constexpr node_prop string_prop(const char *node, const char *name, const char *text)
{
    return {node, name, text, 0, {}};
}
template <typename... C>
constexpr node_prop cells_prop(const char *node, const char *name, C... c)
{
    static_assert(sizeof...(c) > 0 && sizeof...(c) <= prop_max_cells);
    return {node, name, nullptr, sizeof...(c), {c...}};
}

// The disc drive's GPIO lines: its eject line, and the line its node names for spinning.
constexpr uint32_t di_eject_gpio = 9;
constexpr uint32_t di_spin_gpio = 4;

inline constexpr node_prop node_props[] = {
    flag_prop("flipper-pic", "interrupt-controller"),
    u32_prop("flipper-pic", "#interrupt-cells", 1),
    flag_prop("hlwd-pic", "interrupt-controller"),
    u32_prop("hlwd-pic", "#interrupt-cells", 1),
    u32_prop("gpio", "ngpios", 32),
    flag_prop("gpio", "gpio-controller"),
    u32_prop("gpio", "#gpio-cells", 2),
    flag_prop("gpio", "interrupt-controller"),
    u32_prop("gpio", "#interrupt-cells", 2),
    // Both USB controllers: registers in big-endian order, the coherent region and the bounce
    // region (entries 0 and 1 of "memory-region").
    flag_prop("ehci", "big-endian-regs"),
    cells_prop("ehci", "memory-region", phandle_of("usb-dma"), phandle_of("usb-bounce")),
    flag_prop("ohci", "big-endian-regs"),
    cells_prop("ohci", "memory-region", phandle_of("usb-dma"), phandle_of("usb-bounce")),
    string_prop("usb-dma", "compatible", "shared-dma-pool"),
    u32_prop("vi", "xfb-start", xfb_base),
    u32_prop("vi", "xfb-size", xfb_size),
    cells_prop("i2c-gpio", "sda-gpios", phandle_of("gpio"), cell(ave_sda_line), cell(i2c_gpio_line_flags)),
    cells_prop("i2c-gpio", "scl-gpios", phandle_of("gpio"), cell(ave_scl_line), cell(i2c_gpio_line_flags)),
    u32_prop("i2c-gpio", "#address-cells", 1),
    u32_prop("i2c-gpio", "#size-cells", 0),
    u32_prop("ave", "reg", ave_i2c_address),
    cells_prop("di", "eject-gpios", phandle_of("gpio"), cell(di_eject_gpio), cell(0)),
    cells_prop("di", "di-spin-gpios", phandle_of("gpio"), cell(di_spin_gpio), cell(0)),
    u32_prop("power-button", "vorel,code", power_button_code),
    cells_prop("power-button", "gpios", phandle_of("gpio"), cell(power_button_line), cell(0)),
    u32_prop("eject-button", "vorel,code", eject_button_code),
    cells_prop("eject-button", "gpios", phandle_of("gpio"), cell(eject_button_line), cell(0)),
};

inline constexpr const char *hollywood_bus_compatible = "nintendo,hollywood";

// Whether `id` names a device window, a tree node or a reserved region.
constexpr bool is_node_id(const char *id)
{
    for (auto &w : device_windows)
        if (same_name(w.id, id))
            return true;
    for (auto &n : tree_nodes)
        if (same_name(n.id, id))
            return true;
    for (auto &r : reserved_regions)
        if (same_name(r.id, id))
            return true;
    return false;
}

// The table's own consistency: ids name one node each, parents and references exist.
constexpr bool node_table_consistent()
{
    unsigned ids = 0;
    const char *all[sizeof device_windows / sizeof device_windows[0] + sizeof tree_nodes / sizeof tree_nodes[0] +
                    sizeof reserved_regions / sizeof reserved_regions[0]] = {};
    for (auto &w : device_windows)
        all[ids++] = w.id;
    for (auto &n : tree_nodes)
        all[ids++] = n.id;
    for (auto &r : reserved_regions)
        all[ids++] = r.id;
    for (unsigned i = 0; i < ids; i++)
        for (unsigned j = i + 1; j < ids; j++)
            if (same_name(all[i], all[j]))
                return false;
    for (auto &n : tree_nodes)
        if (n.parent && !is_node_id(n.parent))
            return false;
    for (auto &p : node_props) {
        if (!is_node_id(p.node) || p.count > prop_max_cells || (p.text && p.count))
            return false;
        for (unsigned i = 0; i < p.count; i++)
            if (p.cells[i].ref && !is_node_id(p.cells[i].ref))
                return false;
    }
    for (const char *c : irq_controller_nodes)
        if (!is_node_id(c))
            return false;
    return true;
}
static_assert(node_table_consistent());

constexpr uint32_t SIM_CONTROL_ID = 0x57494953; // "WIIS"
constexpr uint32_t SIM_CONTROL_POWER_OFF = 1;
constexpr uint32_t SIM_CONTROL_RESTART = 2;
constexpr uint32_t SIM_CONTROL_POWER_CUT = 3;

// The EXI channel of the USB Gecko (memory-card slot A is channel 0, slot B channel 1), and
// its device number on the channel.
constexpr unsigned gecko_default_channel = 0;
constexpr unsigned gecko_device = 0;

// The RTC/SRAM chip: EXI channel 0, chip select 1.  Its time at power-on, in seconds since
// 1970 (the SRAM bias starts at 0, so this is the counter), unless --rtc says otherwise:
// 2000-01-01 00:00:00 UTC.  The host clock is never read.
constexpr unsigned rtc_exi_channel = 0;
constexpr unsigned rtc_exi_cs = 1;
constexpr uint32_t rtc_default_time = 946684800;

// The USB ports shared by the EHCI and OHCI controllers, numbered from 1.
constexpr unsigned usb_port_count = 4;

// The OTP memory: one bank of 128 bytes.
constexpr unsigned otp_banks = 1;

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
