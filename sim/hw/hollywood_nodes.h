// Description records of the platform models, from which the machine table generates the
// device-tree nodes the kernel's drivers read, and the wiring between the models.
//
// Wiring (the machine does it):
//   flipper_pic.cpu_int            -> the processor's external interrupt
//   hollywood_pic.out              -> flipper_pic input flipper_line_hollywood
//   hollywood_gpio.irq             -> hollywood_pic input hollywood_line_gpio
//   rtc_sram                       -> EXI channel exi_rtc_channel, chip select exi_rtc_cs
//   mini_firmware(hollywood_ipc, bus, clock, {reserved range, timebase})
// The reset button's line is flipper_line_rsw (given to the flipper_pic's constructor).  The
// IPC link is polled: its line is in the node for the driver's message and never asserts.
//
// Bases are the machine's choice (only the EXI block's is fixed); the ones here lie in the
// 0x0d000000 window the boot translation covers, so ioremap can give its alias.  The records
// marked on_hollywood_bus are children of a "nintendo,hollywood" bus node with an identity
// "ranges".
#pragma once

#include "sim/hw/control.h"
#include "sim/hw/gpio.h"
#include "sim/hw/ipc.h"
#include "sim/hw/otp.h"
#include "sim/hw/pic.h"
#include "sim/hw/rtc.h"

#include <cstdint>

namespace sim::hollywood_nodes {

// Interrupt lines (cause bits).
inline constexpr unsigned flipper_line_rsw = 1;
inline constexpr unsigned flipper_line_hollywood = 14;
inline constexpr unsigned hollywood_line_gpio = 10;
inline constexpr unsigned hollywood_line_ipc = 30;

// Memory for the MINI firmware's header and rings, at the top of MEM2; the machine keeps it
// out of the kernel's memory (reservation) and gives it to mini_firmware.
inline constexpr uint32_t mini_reserved_base = 0x13ff0000;
inline constexpr uint32_t mini_reserved_size = 0x10000;

inline constexpr unsigned exi_rtc_channel = 0;
inline constexpr unsigned exi_rtc_cs = 1;

inline constexpr const char *hollywood_bus_compatible = "nintendo,hollywood";

enum class prop_kind {
    empty,       // a flag property without value
    u32,         // one cell: value
    infohdr,     // one cell: mini_firmware::infohdr_address(), known when the machine is built
};

struct prop {
    const char *name;
    prop_kind kind;
    uint32_t value;
};

enum class irq_parent { none, flipper, hollywood };

struct node_desc {
    const char *name;            // node name; the unit address is the base
    const char *compatible;      // one string
    uint32_t base;               // 0: no "reg"
    uint32_t reg_size;
    irq_parent parent;           // interrupt-parent of "interrupts"
    int irq;                     // the one cell of "interrupts", -1 for none
    bool interrupt_controller;   // "interrupt-controller" and "#interrupt-cells" = 1
    bool on_hollywood_bus;
    const prop *props;
    unsigned nprops;
};

inline constexpr prop gpio_props[] = {
    {"ngpios", prop_kind::u32, 32},
    {"gpio-controller", prop_kind::empty, 0},
    {"#gpio-cells", prop_kind::u32, 2},
    {"interrupt-controller", prop_kind::empty, 0},
    {"#interrupt-cells", prop_kind::u32, 2},
};
inline constexpr prop mini_props[] = {
    {"infohdr", prop_kind::infohdr, 0},
};

// The processor interface; its child "nintendo,flipper-pic" (no reg) is the controller that
// interrupt-parent flipper names.
inline constexpr node_desc flipper_pi = {
    "pi", "nintendo,flipper-pi", 0x0c003000, flipper_pic::block_size,
    irq_parent::flipper, (int)flipper_line_rsw, false, false, nullptr, 0};
inline constexpr node_desc flipper_pic_node = {
    "interrupt-controller", "nintendo,flipper-pic", 0, 0,
    irq_parent::none, -1, true, false, nullptr, 0};
inline constexpr node_desc hollywood_pic_node = {
    "interrupt-controller", "nintendo,hollywood-pic", 0x0d000030, hollywood_pic::block_size,
    irq_parent::flipper, (int)flipper_line_hollywood, true, true, nullptr, 0};
inline constexpr node_desc ipc_node = {
    "ipc", "nintendo,hollywood-ipc", 0x0d000000, hollywood_ipc::block_size,
    irq_parent::hollywood, (int)hollywood_line_ipc, false, true, nullptr, 0};
inline constexpr node_desc mini_node = {
    "mini", "fail0verflow,mini-ipc", 0, 0,
    irq_parent::none, -1, false, false, mini_props, 1};
inline constexpr node_desc srnprot_node = {
    "srnprot", "nintendo,hollywood-srnprot", 0x0d000060, hollywood_srnprot::block_size,
    irq_parent::none, -1, false, true, nullptr, 0};
inline constexpr node_desc gpio_node = {
    "gpio", "nintendo,hollywood-gpio", 0x0d0000c0, hollywood_gpio::block_size,
    irq_parent::hollywood, (int)hollywood_line_gpio, false, true, gpio_props, 5};
inline constexpr node_desc control_node = {
    "control", "nintendo,hollywood-control", 0x0d000100, hollywood_control::block_size,
    irq_parent::none, -1, false, true, nullptr, 0};
inline constexpr node_desc otp_node = {
    "otp", "nintendo,hollywood-otp", 0x0d0001ec, hollywood_otp::block_size,
    irq_parent::none, -1, false, true, nullptr, 0};

inline constexpr const node_desc *all[] = {
    &flipper_pi, &flipper_pic_node, &hollywood_pic_node, &ipc_node, &mini_node,
    &srnprot_node, &gpio_node, &control_node, &otp_node,
};

} // namespace sim::hollywood_nodes
