// The video interface: its register file, a raster that runs on virtual time with the display
// interrupts it raises, and the picture it shows from the external framebuffer (XFB).
//
// Registers (big-endian): the 16-bit ones take 16-bit accesses and 32-bit accesses of an
// aligned pair of them, the 32-bit ones 32-bit accesses; anything else is open bus, reported
// once per offset.  0x2c and 0x2e read the raster's current line and horizontal count, 0x6e
// the cable bit (bit 0); writes to these three are dropped (reported once).  Every other
// register keeps what was written, except the display interrupts' status bit (below).
//
// Raster: a line lasts line_ticks_ntsc time-base ticks when the display configuration's format
// (bits 8-9) is NTSC, MPAL or 3, line_ticks_pal when it is PAL, half that in progressive mode
// (bit 2).  An interlaced frame is two fields of 263 and 262 lines (313 and 312 with PAL), a
// progressive one a single field of 525 lines: 59.94 or 50 fields a second.  The raster runs
// while the display is enabled (bit 0) and not held in reset (bit 1), and starts at the first
// field's first line whenever it starts running or its format or scan mode changes; the
// display configuration's other bits, and every other register, are left as they are.
//
// Display interrupts 0-3 (0x30-0x3c): bit 31 status, bit 28 enable, line L in bits 16-25,
// horizontal count H in bits 0-9.  An enabled one sets its status (L - 1) lines and
// (H - 1) / (2 x half-line width) of a line (rounded up to a half tick) after the start of
// every field that has line L,
// with 1 <= H <= 2 x the half-line width (bits 0-8 of 0x04); otherwise it never fires.  Writing
// bit 31 as 0 clears the status, as 1 leaves it.  The interrupt line is asserted while an
// enabled interrupt's status is set.  Clock events exist only for enabled interrupts whose
// status is clear; the position is computed from virtual time.
//
// Picture (the screenshot): width = picture configuration (0x48) bits 8-15 x 16 pixels,
// height = active lines per field (0x00 bits 4-13) x 2 interlaced, x 1 progressive.  Frame line
// 2k is line k of the field at the top base (0x1c), 2k + 1 line k of the bottom base (0x24); a
// progressive frame is the top field's.  A field's line k starts k x stride (0x48 bits 0-7 x 32
// bytes) after its base.  A base with bit 28 set is bits 0-23 << 5, the top one's bits 24-27
// adding address bits 1-4; else it is bits 0-23.  Each XFB word, Y0 Cb Y1 Cr, gives two pixels
// converted with ITU-R BT.601's studio-range coefficients.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/hw/clock.h"
#include "sim/hw/dma.h"
#include "sim/hw/mmio_block.h"

namespace sim {

class video_interface : public mmio_block {
public:
    static constexpr uint32_t block_size = 0x100;
    static constexpr uint32_t reg_vtr = 0x00, reg_dcr = 0x02, reg_htr0 = 0x04, reg_htr1 = 0x08;
    static constexpr uint32_t reg_vto = 0x0c, reg_vte = 0x10, reg_bboi = 0x14, reg_bbei = 0x18;
    static constexpr uint32_t reg_top_base = 0x1c, reg_top_right = 0x20, reg_bottom_base = 0x24;
    static constexpr uint32_t reg_bottom_right = 0x28, reg_line = 0x2c, reg_count = 0x2e;
    static constexpr uint32_t reg_di0 = 0x30; // display interrupt i at reg_di0 + 4i
    static constexpr uint32_t reg_picture = 0x48, reg_scale = 0x4a, reg_filter = 0x4c;
    static constexpr uint32_t reg_clock = 0x6c, reg_cable = 0x6e;
    static constexpr uint32_t line_ticks_ntsc = 3861, line_ticks_pal = 3888;
    static constexpr uint16_t dcr_enable = 0x1, dcr_reset = 0x2, dcr_progressive = 0x4;
    static constexpr uint32_t di_status = 1u << 31, di_enable = 1u << 28;
    static constexpr uint32_t black_pair = 0x10801080; // Y0 Cb Y1 Cr of two black pixels

    enum class tv_standard : uint8_t { ntsc, pal };
    struct config {
        tv_standard tv = tv_standard::ntsc;
        bool component_cable = false;
        uint32_t xfb_base = 0, xfb_size = 0; // the external framebuffer the boot loader leaves
    };

    // Power-on: the registers as the boot loader leaves them (below) and the XFB, through
    // `dma`, all black.
    video_interface(event_clock &clock, dma_port *dma, const config &cfg);
    ~video_interface() override;

    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;

    // Flipper line.
    irq_line irq;

    // The cable bit (0x6e bit 0): a component cable is plugged in.
    void set_component_cable(bool component);
    // Console reset: the registers as at power-on, the raster restarted (memory is kept).
    void reset();

    // Where the raster is: running, its field (0 first), line (from 1) and horizontal count
    // (from 1, 2 x the half-line width a line).
    struct position {
        bool running;
        unsigned field, line, count;
    };
    position where() const;

    // The picture shown now, 8-bit RGB, row by row.  `notes` says what made it black, whole or
    // in part (display off, no size, memory outside RAM).
    struct picture {
        unsigned width = 0, height = 0;
        std::vector<uint8_t> rgb;
        std::vector<std::string> notes;
    };
    picture shown() const;
    // The picture's size when the registers give none.
    static constexpr unsigned fallback_width = 640, fallback_height = 480;

    // One pixel of luma y and chroma cb, cr as 8-bit R, G, B.
    static void to_rgb(uint8_t y, uint8_t cb, uint8_t cr, uint8_t rgb[3]);
    // The address a field base register points at.
    static uint32_t field_address(uint32_t base_reg, bool top);

private:
    struct raster_timing {
        uint64_t line_half; // a line in half ticks
        unsigned fields;
        unsigned lines[2];
        uint64_t field_half(unsigned f) const { return lines[f] * line_half; }
        uint64_t frame_half() const { return field_half(0) + (fields > 1 ? field_half(1) : 0); }
    };
    struct reg_info;

    static const reg_info *find(uint32_t offset);
    uint16_t half(uint32_t offset) const { return regs_[offset / 2]; }
    uint32_t word(uint32_t offset) const { return uint32_t(regs_[offset / 2]) << 16 | regs_[offset / 2 + 1]; }
    uint16_t read_half(uint32_t offset) const;
    void write_half(uint32_t offset, uint16_t value);
    void write_word(uint32_t offset, uint32_t value);

    raster_timing timing() const;
    bool running() const { return (half(reg_dcr) & (dcr_enable | dcr_reset)) == dcr_enable; }
    void restart_raster();
    uint64_t half_ticks_now() const;
    // The offset of display interrupt i's position in field f, in half ticks; false when it
    // never fires in that field.
    bool di_offset(unsigned i, unsigned f, const raster_timing &t, uint64_t &off) const;
    void arm(unsigned i);
    void fire(unsigned i, uint64_t at_half);
    void update_irq();
    void power_on_registers();

    event_clock &clock_;
    dma_port *dma_;
    config cfg_;
    uint16_t regs_[0x80 / 2] = {};
    uint64_t epoch_ = 0;                 // tick at which the raster last started
    uint64_t last_fire_[4] = {};         // half ticks after the epoch, plus 1 (0: none yet)
    event_clock::event_id event_[4] = {};
    bool armed_[4] = {};
};

} // namespace sim
