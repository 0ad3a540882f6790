// The console's serial interface (SI) with its four controller ports: each port's device is
// identified, standard controllers and the ASCII keyboard get an input device, the SI hardware
// polls the ports by itself and a timer reads the latest results every 10 ms while the input
// device is open, and every port is scanned again each second for devices plugged or pulled.
#include "gcn-si.h"

#include <vorel/bitops.h>
#include <vorel/device.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/input.h>
#include <vorel/io.h>
#include <vorel/ioport.h>
#include <vorel/hrtimer.h>
#include <vorel/jiffies.h>
#include <vorel/sched.h>
#include <vorel/kstrtox.h>
#include <vorel/of.h>
#include <vorel/platform_device.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/timer.h>
#include <vorel/workqueue.h>

#include <asm/delay.h>
#include <asm/io.h>

namespace vorel {

namespace {

constexpr const char *DRV_DESCRIPTION = "Nintendo GameCube/Wii Serial Interface (SI) driver";
constexpr const char *DRV_VERSION = "1.1t";

constexpr unsigned SI_NUM_PORTS = 4;

// Registers.
constexpr unsigned SI_OUTBUF(unsigned n) { return 0x00 + 12 * n; }
// Each port owns three consecutive words, 12 bytes apart from the next port's. Port index 3 has
// its output word at 0x24 and its input words at 0x28 and 0x2c, right below SI_POLL at 0x30.
constexpr unsigned SI_INBUF_HI(unsigned n) { return 0x04 + 12 * n; }
constexpr unsigned SI_INBUF_LO(unsigned n) { return 0x08 + 12 * n; }
constexpr unsigned SI_POLL = 0x30;
constexpr unsigned SI_COMCSR = 0x34;
constexpr unsigned SI_SR = 0x38;
constexpr unsigned SI_EXILK = 0x3c;
constexpr unsigned SI_IOBUF = 0x80;
constexpr unsigned SI_IOBUF_WORDS = 32;

constexpr u32 SI_POLL_TIMING = 0x00070100; // X = 7, Y = 1
// Port index 0 is bit 7 and index 3 is bit 4, so the bits run opposite to the port numbers.
constexpr u32 SI_POLL_ENABLE(unsigned n) { return 1u << (7 - n); }
constexpr u32 SI_COMCSR_TCINT = 1u << 31;
constexpr u32 SI_COMCSR_COMERR = 1u << 29;
// These are acknowledged by writing ones. The start bit (bit 0) is zero in this value, so writing
// it begins no transfer.
constexpr u32 SI_COMCSR_CLEAR_INTS = 0x90000000; // transfer complete and the second flag
constexpr u32 SI_COMCSR_IDENTIFY = 0x10301;      // 1 byte out, 3 bytes in, start
constexpr u32 SI_SR_WR = 1u << 31;
constexpr u32 SI_SR_ALL_ERRORS = 0x0f0f0f0f;
// The status register holds one byte per port with port index 0 on top: index 0 shifts by 24,
// index 3 by 0. The four error bits below are the low half of that byte after the shift.
constexpr unsigned SI_SR_SHIFT(unsigned n) { return (3 - n) * 8; }
constexpr u32 SI_SR_UNDERRUN = 0x1, SI_SR_OVERRUN = 0x2, SI_SR_COLLISION = 0x4, SI_SR_NORESPONSE = 0x8;

// Poll commands: a controller in analog mode 3 (the rumble bit 0 off), the keyboard's poll.
constexpr u32 SI_CMD_POLL_PAD = 0x00400300;
constexpr u32 SI_CMD_POLL_KEYBOARD = 0x00540000;

constexpr unsigned SI_POLL_MS = 10;
constexpr unsigned SI_HOTPLUG_MS = 1000;
constexpr unsigned SI_WAIT_MS = 100;
constexpr unsigned SI_WAIT_SPIN_STEPS = 10; // 100 us of busy waiting in 10-us steps
constexpr unsigned SI_WAIT_SLEEP_US = 100;

// The values index si_kind_names, so a new kind needs a name at the same position there.
enum si_kind {
    SI_NOT_PRESENT = 0,
    SI_PAD = 1,
    SI_KEYBOARD = 2,
    SI_GBA = 3,
    SI_N64_PAD = 4,
    SI_N64_KEYBOARD = 5,
    SI_N64_MOUSE = 6,
    SI_N64_MIC = 7,
    SI_UNKNOWN = 8,
};

constexpr const char *si_kind_names[] = {
    "not present",       "GameCube controller", "GameCube ASCII keyboard", "Game Boy Advance", "N64 controller",
    "N64 keyboard",      "N64 mouse",           "N64 microphone",          "unknown",
};

struct si_drvdata;

// State of one port across rescans. The id and kind are what the last successful identification
// found, and a difference from them is what makes a scan replace the input device. idev is null
// while the port has no usable input device.
struct si_port {
    unsigned index;
    si_drvdata *drvdata;
    u16 id;
    si_kind kind;
    // Gates the poll timer: si_timer returns without rearming itself while this is false.
    bool registered;
    input_dev *idev;
    timer_list timer;
    // The input device's name points into this buffer, so the text may change only after the old
    // device is unregistered. si_scan_ports keeps that order.
    char name[32];
    // Scan bytes from the previous keyboard poll, compared with the new ones to find released
    // keys.
    u8 old_keys[3];
};

// A bit number for set_bit and test_bit, not a mask.
constexpr unsigned long SI_SHUTTING_DOWN = 0;

// One zeroed allocation per SI block. The ports, their timers and the rescan work are embedded in
// it, so all of them must be stopped before it is freed.
struct si_drvdata {
    unsigned long flags;
    si_port ports[SI_NUM_PORTS];
    delayed_work hotplug_work;
    void __iomem *io_base;
    device *dev;
};

// The keyboard's scan bytes to key codes.
struct scan_key {
    u8 scan;
    u8 code;
};
constexpr scan_key si_keyboard_pairs[] = {
    {0x06, 102}, {0x07, 107}, {0x08, 104}, {0x09, 109}, {0x0a, 70}, {0x10, 30}, {0x11, 48}, {0x12, 46},
    {0x13, 32}, {0x14, 18}, {0x15, 33}, {0x16, 34}, {0x17, 35}, {0x18, 23}, {0x19, 36}, {0x1a, 37},
    {0x1b, 38}, {0x1c, 50}, {0x1d, 49}, {0x1e, 24}, {0x1f, 25}, {0x20, 16}, {0x21, 19}, {0x22, 31},
    {0x23, 20}, {0x24, 22}, {0x25, 47}, {0x26, 17}, {0x27, 45}, {0x28, 21}, {0x29, 44}, {0x2a, 2}, {0x2b, 3},
    {0x2c, 4}, {0x2d, 5}, {0x2e, 6}, {0x2f, 7}, {0x30, 8}, {0x31, 9}, {0x32, 10}, {0x33, 11}, {0x34, 12},
    {0x35, 13}, {0x37, 55}, {0x38, 26}, {0x39, 39}, {0x3a, 40}, {0x3b, 27}, {0x3c, 51}, {0x3d, 52},
    {0x3e, 53}, {0x3f, 43}, {0x40, 59}, {0x41, 60}, {0x42, 61}, {0x43, 62}, {0x44, 63}, {0x45, 64},
    {0x46, 65}, {0x47, 66}, {0x48, 67}, {0x49, 68}, {0x4a, 87}, {0x4b, 88}, {0x4c, 1}, {0x4d, 110},
    {0x4e, 111}, {0x4f, 41}, {0x50, 14}, {0x51, 15}, {0x53, 58}, {0x54, 42}, {0x55, 54}, {0x56, 29},
    {0x57, 56}, {0x59, 57}, {0x5c, 105}, {0x5d, 108}, {0x5e, 103}, {0x5f, 106}, {0x61, 28}, {0x64, 39},
    {0x65, 78},
};
struct key_table {
    u8 code[256];
};
// Turns the pair list into a direct lookup at compile time. The table has 256 entries, so a scan
// byte can index it without a range check, and 0 marks a byte that has no key.
constexpr key_table make_keyboard_table()
{
    key_table t = {};
    for (const scan_key &k : si_keyboard_pairs)
        t.code[k.scan] = k.code;
    return t;
}
constexpr key_table si_keyboard_table = make_keyboard_table();
constexpr const u8 *si_keyboard_keys = si_keyboard_table.code;

// The controller's buttons: key code and its bit in the input buffer's high word.
struct pad_button {
    // Position in the word read from SI_INBUF_HI, counted from the least significant bit.
    unsigned code;
    unsigned bit;
};
constexpr pad_button si_pad_buttons[] = {
    {304, 24}, {305, 25}, {307, 26}, {308, 27}, {309, 20}, {310, 22},
    {311, 21}, {315, 28}, {256, 19}, {257, 17}, {258, 18}, {259, 16},
};

// The port "force_keyboard_port=" names (0-3), or -1.
int si_force_keyboard_port = -1;

} // namespace

// Users count ports from 1, the driver from 0: "3" stores 2. Text that is not a number, or a
// number outside 1 to 4, stores -1, which matches no port. Returning 1 tells the boot code that
// the option was handled.
int si_force_keyboard_setup(char *str)
{
    int port;
    if (kstrtoint(str, 10, &port) || port < 1 || port > int(SI_NUM_PORTS))
        si_force_keyboard_port = -1;
    else
        si_force_keyboard_port = port - 1;
    return 1;
}
__setup("force_keyboard_port=", si_force_keyboard_setup);

namespace {

u32 si_read(si_drvdata *d, unsigned reg)
{
    // The offset is in bytes, hence the cast to u8 before the addition. The access itself is a
    // 32-bit big-endian one.
    return in_be32(reinterpret_cast<volatile u32 __iomem *>(static_cast<u8 __iomem *>(d->io_base) + reg));
}

void si_write(si_drvdata *d, unsigned reg, u32 value)
{
    out_be32(reinterpret_cast<volatile u32 __iomem *>(static_cast<u8 __iomem *>(d->io_base) + reg), value);
}

// Waits until the register's bit is as wanted, up to 100 ms.  The callers run in process
// context (the probe and the rescan work): the first 100 us are polled every 10 us, and a
// transfer still running after that is polled between sleeps instead of spinning.
bool si_wait(si_drvdata *d, unsigned reg, u32 bit, bool set)
{
    for (unsigned i = 0; i < SI_WAIT_SPIN_STEPS; i++) {
        if (!!(si_read(d, reg) & bit) == set)
            return true;
        udelay(10);
    }
    unsigned long deadline = jiffies + msecs_to_jiffies(SI_WAIT_MS);
    while (!(!!(si_read(d, reg) & bit) == set)) {
        // The sleep may run well past the deadline, so the register is read once more before the
        // wait is declared failed; a transfer that finished during the sleep still counts.
        if (time_after(jiffies, deadline))
            return !!(si_read(d, reg) & bit) == set;
        usleep_range_state(SI_WAIT_SLEEP_US, 2 * SI_WAIT_SLEEP_US, TASK_UNINTERRUPTIBLE);
    }
    return true;
}

// The values are thrown away; the reads are there to take old poll results out of the input
// buffers.
void si_drain_inbufs(si_drvdata *d)
{
    for (unsigned n = 0; n < SI_NUM_PORTS; n++) {
        si_read(d, SI_INBUF_HI(n));
        si_read(d, SI_INBUF_LO(n));
    }
}

void si_clear_iobuf(si_drvdata *d)
{
    for (unsigned i = 0; i < SI_IOBUF_WORDS; i++)
        si_write(d, SI_IOBUF + 4 * i, 0);
}

// Brings the block to a quiet state: no commands, polling off, pending interrupts and port errors
// acknowledged, buffers emptied. Probe uses it before the first scan, and remove and shutdown use
// it once the timers and the rescan work are stopped.
void si_reset_all(si_drvdata *d)
{
    for (unsigned n = 0; n < SI_NUM_PORTS; n++)
        si_write(d, SI_OUTBUF(n), 0);
    si_write(d, SI_POLL, 0);
    si_write(d, SI_COMCSR, SI_COMCSR_CLEAR_INTS);
    si_write(d, SI_SR, SI_SR_ALL_ERRORS);
    si_clear_iobuf(d);
    si_drain_inbufs(d);
    si_write(d, SI_EXILK, 0);
}

// Setting SI_SR_WR makes the hardware take over the command words written to SI_OUTBUF, and the
// bit drops when that is done. Since the wait can sleep, this must not be called from the poll
// timer.
int si_flush_poll_buffers(si_drvdata *d)
{
    si_write(d, SI_SR, SI_SR_WR);
    if (!si_wait(d, SI_SR, SI_SR_WR, false)) {
        dev_err(d->dev, "SI buffer flush timed out\n");
        return -ETIMEDOUT;
    }
    return 0;
}

// Maps the 16-bit identification to a kind. The forced keyboard port is looked at last, so it
// affects ids missing from the switch and leaves recognised devices and empty ports (0x0000,
// 0xffff) alone.
si_kind si_kind_of(si_drvdata *d, unsigned index, u16 *id)
{
    switch (*id) {
    case 0x0900: case 0xa800: case 0xe960: case 0xe9a0: case 0xebb0: return SI_PAD;
    case 0x0820: return SI_KEYBOARD;
    case 0x0004: case 0x0800: return SI_GBA;
    case 0x0500: return SI_N64_PAD;
    case 0x0002: return SI_N64_KEYBOARD;
    case 0x0200: return SI_N64_MOUSE;
    case 0x0001: return SI_N64_MIC;
    case 0x0000: case 0xffff: return SI_NOT_PRESENT;
    }
    if (int(index) == si_force_keyboard_port) {
        dev_warn(d->dev, "port %u forced to keyboard mode\n", index + 1);
        *id = 0x0820;
        return SI_KEYBOARD;
    }
    return SI_UNKNOWN;
}

// The poll timer: the latest poll results become events.
void si_timer(timer_list *t)
{
    si_port *port = container_of(t, si_port, timer);
    input_dev *idev = port->idev;
    si_drvdata *d = port->drvdata;
    // Returning here also ends the polling, because the timer is rearmed at the bottom of the
    // function. si_unregister_port relies on this.
    if (!port->registered || !idev)
        return;
    u32 hi = si_read(d, SI_INBUF_HI(port->index));
    u32 lo = si_read(d, SI_INBUF_LO(port->index));
    if (port->kind == SI_PAD) {
        for (const pad_button &b : si_pad_buttons)
            input_report_key(idev, b.code, hi & (1u << b.bit));
        input_report_abs(idev, 0x00, int((hi >> 8) & 0xff));
        // The vertical axis is turned over: a raw 0 is reported as 255 and a raw 255 as 0.
        input_report_abs(idev, 0x01, 255 - int(hi & 0xff));
        // Two direction bits become one hat axis with -1, 0 or 1. If both bits are set, the one
        // giving 1 wins.
        input_report_abs(idev, 0x10, (hi & (1u << 17)) ? 1 : (hi & (1u << 16)) ? -1 : 0);
        input_report_abs(idev, 0x11, (hi & (1u << 18)) ? 1 : (hi & (1u << 19)) ? -1 : 0);
        // The low word carries four analog bytes. With lo = 0x80402010, axis 0x03 gets 0x80, 0x04
        // gets 0x40, 0x0a gets 0x20 and 0x09 gets 0x10.
        input_report_abs(idev, 0x03, int(lo >> 24));
        input_report_abs(idev, 0x04, int((lo >> 16) & 0xff));
        input_report_abs(idev, 0x0a, int((lo >> 8) & 0xff));
        input_report_abs(idev, 0x09, int(lo & 0xff));
    } else {
        // The keyboard reports up to three held keys as scan bytes in the upper three bytes of the
        // low word; 0 is an empty slot.
        u8 keys[3] = {u8(lo >> 24), u8(lo >> 16), u8(lo >> 8)};
        // A key is released when its byte is in none of the new slots, so moving to another slot
        // is no release. From {0x10, 0x11, 0} to {0x11, 0x12, 0}, code 30 is released, then 48 is
        // reported as pressed again and 46 as newly pressed.
        for (u8 old : port->old_keys) {
            if (old != keys[0] && old != keys[1] && old != keys[2] && si_keyboard_keys[old])
                input_report_key(idev, si_keyboard_keys[old], 0);
        }
        for (u8 key : keys)
            if (key && si_keyboard_keys[key])
                input_report_key(idev, si_keyboard_keys[key], 1);
        memcpy(port->old_keys, keys, sizeof keys);
    }
    input_sync(idev);
    // The timer is one-shot, so each run arms the next. Once shutdown has begun it must not, or
    // the block would be read after it was reset.
    if (!test_bit(SI_SHUTTING_DOWN, &d->flags))
        mod_timer(&port->timer, jiffies + msecs_to_jiffies(SI_POLL_MS));
}

int si_open(input_dev *idev)
{
    auto *port = static_cast<si_port *>(dev_get_drvdata(&idev->dev));
    // The first results are read one interval after opening; from then on si_timer keeps itself
    // going.
    mod_timer(&port->timer, jiffies + msecs_to_jiffies(SI_POLL_MS));
    return 0;
}

void si_close(input_dev *idev)
{
    auto *port = static_cast<si_port *>(dev_get_drvdata(&idev->dev));
    timer_delete(&port->timer);
}

void si_set_rumble(si_port *port, bool on)
{
    // Bit 0 of the poll command drives the motor: 0x00400301 runs it, 0x00400300 stops it. The
    // buffer copy is started but not waited for, unlike in si_flush_poll_buffers, whose wait can
    // sleep.
    si_drvdata *d = port->drvdata;
    si_write(d, SI_OUTBUF(port->index), SI_CMD_POLL_PAD | (on ? 1u : 0u));
    si_write(d, SI_SR, SI_SR_WR);
}

// Rumble: the pad's poll command with the rumble bit.  The command keeps poll mode 3 so that
// the polls that follow still report in the layout the poll timer decodes.
int si_event(input_dev *idev, unsigned type, unsigned code, int value)
{
    auto *port = static_cast<si_port *>(dev_get_drvdata(&idev->dev));
    if (type != INPUT_TYPE_FF)
        return value;
    // The rumble code itself, or the pad's uploaded rumble effect played by its id.
    ff_state *ff = idev->ff;
    // Accepts an effect id only if it lies within the device's effect slots and the slot has an
    // owner. The pad is created with a single slot, so that id can only be 0.
    bool effect = ff && int(code) < ff->max_effects && ff->effect_owners[code];
    if (code != INPUT_FF_RUMBLE && !effect)
        return value;
    // The motor is either on or off, so any nonzero value runs it and strength is ignored.
    si_set_rumble(port, value != 0);
    return value;
}

// An erased effect (its file closed, or an erase request) leaves no motor running.
int si_ff_erase(input_dev *idev, int)
{
    // The effect id is not needed, since the pad has one effect slot and one motor.
    si_set_rumble(static_cast<si_port *>(dev_get_drvdata(&idev->dev)), false);
    return 0;
}

// Declares the buttons, axes and rumble that si_timer and si_event deal with. An axis or button
// added to the timer must be declared here too.
int si_setup_pad(input_dev *idev)
{
    __set_bit(INPUT_TYPE_KEY, idev->evbit);
    __set_bit(INPUT_TYPE_ABS, idev->evbit);
    for (const pad_button &b : si_pad_buttons)
        __set_bit(b.code, idev->keybit);
    input_set_abs_params(idev, 0x00, 0, 255, 8, 8);
    input_set_abs_params(idev, 0x01, 0, 255, 8, 8);
    input_set_abs_params(idev, 0x10, -1, 1, 0, 0);
    input_set_abs_params(idev, 0x11, -1, 1, 0, 0);
    input_set_abs_params(idev, 0x03, 0, 255, 8, 8);
    input_set_abs_params(idev, 0x04, 0, 255, 8, 8);
    input_set_abs_params(idev, 0x09, -255, 255, 16, 16);
    input_set_abs_params(idev, 0x0a, -255, 255, 16, 16);
    __set_bit(INPUT_FF_RUMBLE, idev->ffbit);
    int error = input_ff_create(idev, 1);
    if (error)
        return error;
    idev->event = si_event;
    // idev->ff exists only after input_ff_create has succeeded, so the erase hook cannot be set
    // earlier.
    idev->ff->erase = si_ff_erase;
    return 0;
}

void si_setup_keyboard(input_dev *idev)
{
    __set_bit(INPUT_TYPE_KEY, idev->evbit);
    __set_bit(INPUT_TYPE_REPEAT, idev->evbit);
    // Declares the key codes the scan table can produce; entries of 0 are unused scan bytes.
    for (unsigned i = 0; i < 255; i++)
        if (si_keyboard_keys[i])
            __set_bit(si_keyboard_keys[i], idev->keybit);
}

// Builds and registers the input device for a pad or keyboard. On failure port->idev stays null
// while the port keeps its kind, and that combination makes the next scan try again.
void si_register_port(si_port *port)
{
    si_drvdata *d = port->drvdata;
    input_dev *idev = input_allocate_device();
    if (!idev) {
        dev_err(d->dev, "failed to allocate input_dev\n");
        return;
    }
    idev->name = port->name;
    idev->dev.parent = d->dev;
    idev->open = si_open;
    idev->close = si_close;
    // The open, close, event and erase callbacks find their port through this pointer, so it must
    // be set before registration.
    dev_set_drvdata(&idev->dev, port);
    int error = 0;
    if (port->kind == SI_PAD)
        error = si_setup_pad(idev);
    else
        si_setup_keyboard(idev);
    // input_set_abs_params gives no result that is checked in si_setup_pad, so a missing absinfo
    // array is detected here.
    if (error || (test_bit(INPUT_TYPE_ABS, idev->evbit) && !idev->absinfo)) {
        input_free_device(idev);
        return;
    }
    // Set before registration because the timer, which can be armed by an open, reports through
    // port->idev.
    port->idev = idev;
    error = input_register_device(idev);
    if (error) {
        dev_err(d->dev, "input device registration failed (%d) for port %u\n", error, port->index + 1);
        port->idev = nullptr;
        input_free_device(idev);
        return;
    }
    port->registered = true;
}

// Does nothing for a port without an input device. Otherwise it clears the gate first, so that the
// timer stops rearming, then waits for a running handler, and only then lets the device go, as the
// handler uses it.
void si_unregister_port(si_port *port)
{
    if (!port->idev)
        return;
    port->registered = false;
    timer_delete_sync(&port->timer);
    input_unregister_device(port->idev);
    port->idev = nullptr;
    port->id = 0;
    // A keyboard plugged in later must start with no held keys, or its first poll would release
    // keys it never reported.
    memset(port->old_keys, 0, sizeof port->old_keys);
}

// Identifies the ports one after another with hardware polling off, updates their input devices,
// then programs polling for what was found. It waits and registers devices, so it needs process
// context. Probe runs it once before queueing the rescan work, so two scans never overlap.
void si_scan_ports(si_drvdata *d)
{
    si_write(d, SI_POLL, 0);
    // If the flush times out, the scan ends with polling still off and the ports unchanged; the
    // next rescan starts over.
    if (si_flush_poll_buffers(d))
        return;
    si_drain_inbufs(d);

    for (unsigned n = 0; n < SI_NUM_PORTS; n++) {
        si_port *port = &d->ports[n];
        // A completion flag left from the previous port would end the wait below at once, so it is
        // cleared before the transfer starts.
        si_write(d, SI_COMCSR, SI_COMCSR_CLEAR_INTS);
        si_drain_inbufs(d);
        si_clear_iobuf(d);
        // The port index goes in above the start bit: for n = 2 the value is 0x10305. The byte
        // sent is 0, the identify command, because the I/O buffer was just cleared.
        si_write(d, SI_COMCSR, (n << 1) | SI_COMCSR_IDENTIFY);
        if (!si_wait(d, SI_COMCSR, SI_COMCSR_TCINT, true)) {
            // The port keeps what it had.
            dev_err(d->dev, "port %u serial transfer timed out\n", n + 1);
            continue;
        }
        // Read before the acknowledgement so that the error bit belongs to this transfer.
        u32 csr = si_read(d, SI_COMCSR);
        si_write(d, SI_COMCSR, SI_COMCSR_TCINT);

        u16 id;
        si_kind kind;
        if (csr & SI_COMCSR_COMERR) {
            u32 sr = si_read(d, SI_SR) >> SI_SR_SHIFT(n);
            // Clears the four error bits of this port and leaves those of the others.
            si_write(d, SI_SR, 0xfu << SI_SR_SHIFT(n));
            // No response alone is what an empty port gives on each scan, so it is not logged.
            if (sr & (SI_SR_UNDERRUN | SI_SR_OVERRUN | SI_SR_COLLISION))
                dev_warn(d->dev, "port %u transfer error: no response=%u collision=%u overrun=%u underrun=%u\n", n + 1,
                         !!(sr & SI_SR_NORESPONSE), !!(sr & SI_SR_COLLISION), !!(sr & SI_SR_OVERRUN),
                         !!(sr & SI_SR_UNDERRUN));
            id = 0xffff;
            kind = SI_NOT_PRESENT;
        } else {
            // The reply is three bytes, and the first two form the id: a first word of 0x09000000
            // gives 0x0900, a pad.
            id = u16(si_read(d, SI_IOBUF) >> 16);
            kind = si_kind_of(d, n, &id);
        }

        // A new id counts as a new device even if the kind is the same, for example a pad going
        // from 0x0900 to 0xe960.
        if (kind != port->kind || id != port->id) {
            si_unregister_port(port);
            port->id = id;
            port->kind = kind;
            strscpy(port->name, si_kind_names[kind], sizeof port->name);
            if (kind == SI_UNKNOWN)
                dev_info(d->dev, "port %u: unknown device 0x%04x\n", n + 1, id);
            else if (kind == SI_NOT_PRESENT)
                dev_info(d->dev, "port %u: disconnected\n", n + 1);
            else
                dev_info(d->dev, "port %u: %s (0x%04x)%s\n", n + 1, port->name, id,
                         kind == SI_PAD || kind == SI_KEYBOARD ? "" : " unsupported");
            if (kind == SI_PAD || kind == SI_KEYBOARD)
                si_register_port(port);
        } else if ((kind == SI_PAD || kind == SI_KEYBOARD) && !port->idev) {
            // The device is unchanged but has no input device because an earlier registration
            // failed, so it is tried again.
            si_register_port(port);
        }
    }

    // The mask is built from the stored kinds, so a port whose identification timed out continues
    // to be polled as before.
    u32 poll = 0;
    for (unsigned n = 0; n < SI_NUM_PORTS; n++) {
        si_port *port = &d->ports[n];
        if (port->kind == SI_PAD) {
            si_write(d, SI_OUTBUF(n), SI_CMD_POLL_PAD);
            poll |= SI_POLL_ENABLE(n);
        } else if (port->kind == SI_KEYBOARD) {
            si_write(d, SI_OUTBUF(n), SI_CMD_POLL_KEYBOARD);
            poll |= SI_POLL_ENABLE(n);
        }
    }
    // With devices on port indexes 0 and 1 the enable bits are 0xc0 and the register gets
    // 0x000701c0.
    si_write(d, SI_POLL, poll | SI_POLL_TIMING);
    si_flush_poll_buffers(d);
    si_write(d, SI_COMCSR, SI_COMCSR_CLEAR_INTS);
}

void si_hotplug_work(work_item *work)
{
    si_drvdata *d = container_of(to_delayed_work(work), si_drvdata, hotplug_work);
    if (test_bit(SI_SHUTTING_DOWN, &d->flags))
        return;
    si_scan_ports(d);
    // The flag is tested again because the scan can take long enough for remove or shutdown to
    // begin meanwhile.
    if (!test_bit(SI_SHUTTING_DOWN, &d->flags))
        queue_delayed_work(system_wq, &d->hotplug_work, msecs_to_jiffies(SI_HOTPLUG_MS));
}

// Maps the registers, resets the block, prepares the ports and runs the first scan at once, so
// devices already plugged in do not wait for the first rescan. The zeroed allocation supplies the
// null idev pointers and the clear shutdown flag.
int si_of_probe(platform_device *pdev)
{
    device *dev = &pdev->dev;
    resource *res = platform_get_resource(pdev, IORESOURCE_MEM, 0);
    if (!res) {
        dev_err(dev, "no io memory range found\n");
        return -ENODEV;
    }
    auto *d = static_cast<si_drvdata *>(kzalloc(sizeof(si_drvdata), GFP_KERNEL));
    if (!d) {
        dev_err(dev, "failed to allocate si_drvdata\n");
        return -ENOMEM;
    }
    d->io_base = ioremap(res->start, (unsigned long)resource_size(res));
    if (!d->io_base) {
        kfree(d);
        return -ENOMEM;
    }
    d->dev = dev;
    platform_set_drvdata(pdev, d);
    INIT_DELAYED_WORK(&d->hotplug_work, si_hotplug_work);
    si_reset_all(d);
    for (unsigned n = 0; n < SI_NUM_PORTS; n++) {
        si_port *port = &d->ports[n];
        port->index = n;
        port->drvdata = d;
        port->kind = SI_NOT_PRESENT;
        // Timers must be set up before the scan, since a registered device can be opened and its
        // open arms the timer.
        timer_setup(&port->timer, si_timer, 0);
        strscpy(port->name, si_kind_names[SI_NOT_PRESENT], sizeof port->name);
    }
    si_scan_ports(d);
    queue_delayed_work(system_wq, &d->hotplug_work, msecs_to_jiffies(SI_HOTPLUG_MS));
    return 0;
}

// The order matters: the flag stops rearming, the cancel waits for a running scan, and with no
// scan left to register devices the ports are taken down. Only then are the registers reset and
// unmapped and the memory freed.
void si_of_remove(platform_device *pdev)
{
    auto *d = static_cast<si_drvdata *>(platform_get_drvdata(pdev));
    set_bit(SI_SHUTTING_DOWN, &d->flags);
    cancel_delayed_work_sync(&d->hotplug_work);
    for (si_port &port : d->ports)
        si_unregister_port(&port);
    si_reset_all(d);
    iounmap(d->io_base);
    kfree(d);
}

// Stops the rescan work and the timers and quiets the hardware, but keeps the input devices, the
// mapping and the memory, unlike remove.
void si_of_shutdown(platform_device *pdev)
{
    auto *d = static_cast<si_drvdata *>(platform_get_drvdata(pdev));
    set_bit(SI_SHUTTING_DOWN, &d->flags);
    cancel_delayed_work_sync(&d->hotplug_work);
    for (si_port &port : d->ports)
        timer_delete_sync(&port.timer);
    si_reset_all(d);
}

// The empty last entry ends the table for the matching code.
constexpr of_device_id si_of_match[] = {
    {.compatible = "nintendo,flipper-si"},
    {.compatible = "nintendo,hollywood-si"},
    {},
};

} // namespace

platform_driver si_of_driver = {
    .probe = si_of_probe,
    .remove = si_of_remove,
    .shutdown = si_of_shutdown,
    .driver = {.name = "gcn-si", .of_match_table = si_of_match},
};

namespace {

int si_init_module()
{
    pr_info("%s - version %s\n", DRV_DESCRIPTION, DRV_VERSION);
    return platform_driver_register(&si_of_driver);
}
device_initcall(si_init_module);

} // namespace

} // namespace vorel
