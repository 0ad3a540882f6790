// The video interface (see vi.h).
#include "sim/hw/vi.h"

#include <algorithm>
#include <cstdio>

namespace sim {

// A register of the block: its offset, width in bytes, and whether writes are dropped.
struct video_interface::reg_info {
    uint16_t offset;
    uint8_t width;
    bool read_only;
};

namespace {

constexpr uint32_t filter_words = 8;

// The registers as the boot loader leaves them for NTSC 480i at 640 x 448 and PAL 576i at
// 640 x 574 (the field bases, which depend on the XFB's place, are set apart): vertical timing,
// display configuration, horizontal timings, the fields' vertical timings, burst blanking,
// picture configuration, scaling, the filter coefficients, clock select and the fixed values.
struct boot_value {
    // A byte offset, halved to index the register file; width is 2 or 4, and for 2 just the low 16
    // bits of ntsc or pal are stored.
    uint32_t offset;
    unsigned width;
    uint32_t ntsc, pal;
};
// A register absent here starts at 0 unless power_on_registers sets it itself. The sizes follow
// from the values: NTSC 0x0e06 has 0x0e0 = 224 active lines per field, 448 in two fields; 0x2850
// gives 0x28 x 16 = 640 pixels and a stride of 0x50 x 32 = 2560 bytes, two frame lines.
constexpr boot_value boot_values[] = {
    {video_interface::reg_vtr, 2, 0x0e06, 0x11f5},
    {video_interface::reg_dcr, 2, 0x0001, 0x0101},
    {video_interface::reg_htr0, 4, 0x476901ad, 0x4b6901b0},
    {video_interface::reg_htr1, 4, 0x02e850c0, 0x02f655c0},
    {video_interface::reg_vto, 4, 0x00130028, 0x00010023},
    {video_interface::reg_vte, 4, 0x00120029, 0x00000024},
    {video_interface::reg_bboi, 4, 0x410c410c, 0x4d8a4d4c},
    {video_interface::reg_bbei, 4, 0x40ed40ed, 0x4d6dfeeb},
    {video_interface::reg_picture, 2, 0x2850, 0x2850},
    {video_interface::reg_scale, 2, 0x0100, 0x0100},
    {0x4c, 4, 0x1ae771f0, 0x1ae771f0},
    {0x50, 4, 0x0db4a574, 0x0db4a574},
    {0x54, 4, 0x00c1188e, 0x00c1188e},
    {0x58, 4, 0xc4c0cbe2, 0xc4c0cbe2},
    {0x5c, 4, 0xfcecdecf, 0xfcecdecf},
    {0x60, 4, 0x13130f08, 0x13130f08},
    {0x64, 4, 0x00080c0f, 0x00080c0f},
    {0x68, 4, 0x00ff0000, 0x00ff0000},
    {0x76, 2, 0x00ff, 0x00ff},
    {0x78, 4, 0x00ff00ff, 0x00ff00ff},
    {0x7c, 4, 0x00ff00ff, 0x00ff00ff},
};
// Both modes put 640 pixels of 2 bytes on a frame line: the bottom field starts one line in.
constexpr uint32_t boot_frame_line = 640 * 2;

} // namespace

// Matches the exact offset at which a register starts. The second half of a 32-bit register, or a
// gap, gives null, which read and write turn into open bus.
const video_interface::reg_info *video_interface::find(uint32_t offset)
{
    static const reg_info regs[] = {
        {reg_vtr, 2, false},          {reg_dcr, 2, false},         {reg_htr0, 4, false},
        {reg_htr1, 4, false},         {reg_vto, 4, false},         {reg_vte, 4, false},
        {reg_bboi, 4, false},         {reg_bbei, 4, false},        {reg_top_base, 4, false},
        {reg_top_right, 4, false},    {reg_bottom_base, 4, false}, {reg_bottom_right, 4, false},
        {reg_line, 2, true},          {reg_count, 2, true},        {reg_di0, 4, false},
        {reg_di0 + 4, 4, false},      {reg_di0 + 8, 4, false},     {reg_di0 + 12, 4, false},
        {reg_picture, 2, false},      {reg_scale, 2, false},       {0x4c, 4, false},
        {0x50, 4, false},             {0x54, 4, false},            {0x58, 4, false},
        {0x5c, 4, false},             {0x60, 4, false},            {0x64, 4, false},
        {0x68, 4, false},             {reg_clock, 2, false},       {reg_cable, 2, true},
        {0x72, 2, false},             {0x74, 2, false},            {0x76, 2, false},
        {0x78, 4, false},             {0x7c, 4, false},
    };
    // Ties the literal offsets in the table to the filter's size: eight words from 0x4c end with
    // the one at 0x68.
    static_assert(0x4c + 4 * (filter_words - 1) == 0x68);
    for (const reg_info &r : regs)
        if (r.offset == offset)
            return &r;
    return nullptr;
}

video_interface::video_interface(event_clock &clock, dma_port *dma, const config &cfg)
    : mmio_block("vi"), clock_(clock), dma_(dma), cfg_(cfg)
{
    // The registers must be filled before the raster starts, because arming the interrupts reads
    // the timing and enable bits from them.
    power_on_registers();
    restart_raster();
    // The boot loader's picture: black, written a page of pixel pairs at a time.
    uint8_t black[4096];
    for (size_t i = 0; i < sizeof black; i += 4) {
        black[i] = uint8_t(black_pair >> 24);
        black[i + 1] = uint8_t(black_pair >> 16);
        black[i + 2] = uint8_t(black_pair >> 8);
        black[i + 3] = uint8_t(black_pair);
    }
    // Rounded down to whole 4-byte pixel pairs. The last write may be shorter than a page: 10000
    // bytes go out as 4096, 4096 and 1808. Without a DMA port nothing is written, and the first
    // refused write ends the fill.
    uint32_t size = cfg_.xfb_size & ~3u;
    for (uint32_t at = 0; dma_ && at < size; at += sizeof black)
        if (!dma_->dma_write(cfg_.xfb_base + at, black, std::min<uint32_t>(size - at, sizeof black)))
            break;
}

video_interface::~video_interface()
{
    // Scheduled events hold a pointer to this object, so none may outlive it.
    for (unsigned i = 0; i < 4; i++)
        if (armed_[i])
            clock_.cancel(event_[i]);
}

void video_interface::power_on_registers()
{
    std::fill(std::begin(regs_), std::end(regs_), 0);
    bool pal = cfg_.tv == tv_standard::pal;
    for (const boot_value &b : boot_values) {
        uint32_t v = pal ? b.pal : b.ntsc;
        if (b.width == 2) {
            regs_[b.offset / 2] = uint16_t(v);
        } else {
            regs_[b.offset / 2] = uint16_t(v >> 16);
            regs_[b.offset / 2 + 1] = uint16_t(v);
        }
    }
    // Both fields in the XFB, the top one at its start: bases in 32-byte units.
    uint32_t top = 0x10000000 | ((cfg_.xfb_base << 23) & 0x0f000000) | cfg_.xfb_base >> 5;
    // The shift binds tighter than the OR, so bit 28 marks an address in 32-byte units. With the
    // XFB at 0x01000000 this is 0x10000000 | 0x01000500 >> 5 = 0x10080028, which field_address
    // turns back into 0x01000500.
    uint32_t bottom = 0x10000000 | (cfg_.xfb_base + boot_frame_line) >> 5;
    for (auto [off, v] : {std::pair{reg_top_base, top}, std::pair{reg_bottom_base, bottom}}) {
        regs_[off / 2] = uint16_t(v >> 16);
        regs_[off / 2 + 1] = uint16_t(v);
    }
    regs_[reg_cable / 2] = cfg_.component_cable ? 1 : 0;
}

void video_interface::reset()
{
    // Clearing the registers first drops the interrupts' enable bits, so restart_raster cancels
    // their pending events and schedules no new ones.
    power_on_registers();
    restart_raster();
}

void video_interface::set_component_cable(bool component)
{
    // Kept in the configuration too, since reset rebuilds the register from there. The register is
    // set directly because the write path drops writes to it.
    cfg_.component_cable = component;
    regs_[reg_cable / 2] = component ? 1 : 0;
}

// Everything is in half ticks, so that a progressive line, half of 3861 ticks, stays a whole
// number: 3861 half ticks against 7722 for an interlaced NTSC line.
video_interface::raster_timing video_interface::timing() const
{
    uint16_t dcr = half(reg_dcr);
    bool pal = ((dcr >> 8) & 3) == 1;
    uint64_t line = pal ? line_ticks_pal : line_ticks_ntsc;
    if (dcr & dcr_progressive)
        return {line, 1, {525, 0}};
    return {2 * line, 2, {pal ? 313u : 263u, pal ? 312u : 262u}};
}

uint64_t video_interface::half_ticks_now() const { return 2 * (clock_.now() - epoch_); }

void video_interface::restart_raster()
{
    // The new epoch comes first, as arm schedules relative to it. The last firings were measured
    // from the old epoch and must go as well, or they would hold back interrupts in the restarted
    // raster.
    epoch_ = clock_.now();
    for (unsigned i = 0; i < 4; i++) {
        last_fire_[i] = 0;
        arm(i);
    }
}

video_interface::position video_interface::where() const
{
    if (!running())
        return {false, 0, 0, 0};
    raster_timing t = timing();
    uint64_t p = half_ticks_now() % t.frame_half();
    unsigned field = 0;
    if (t.fields > 1 && p >= t.field_half(0)) {
        p -= t.field_half(0);
        field = 1;
    }
    uint64_t hlw = word(reg_htr0) & 0x1ff;
    uint64_t in_line = p % t.line_half;
    return {true, field, unsigned(p / t.line_half + 1), unsigned(1 + in_line * 2 * hlw / t.line_half)};
}

bool video_interface::di_offset(unsigned i, unsigned f, const raster_timing &t, uint64_t &off) const
{
    uint32_t di = word(reg_di0 + 4 * i);
    uint64_t line = (di >> 16) & 0x3ff, count = di & 0x3ff, hlw = word(reg_htr0) & 0x1ff;
    if (line < 1 || line > t.lines[f] || count < 1 || count > 2 * hlw)
        return false;
    // Rounded up: the count reads at least H once the interrupt fires.
    off = (line - 1) * t.line_half + ((count - 1) * t.line_half + 2 * hlw - 1) / (2 * hlw);
    return true;
}

// Replaces interrupt i's event with one for its next firing, so it has to run again whenever the
// interrupt's register, the half-line width or the raster's timing changes. A set status leaves it
// without an event until a write clears that bit.
void video_interface::arm(unsigned i)
{
    if (armed_[i]) {
        clock_.cancel(event_[i]);
        armed_[i] = false;
    }
    uint32_t di = word(reg_di0 + 4 * i);
    if (!running() || !(di & di_enable) || (di & di_status))
        return;
    raster_timing t = timing();
    // An event may run in the very tick of its position; if the status is cleared within that
    // tick, the time alone would find the same position again and fire twice.
    uint64_t from = std::max(half_ticks_now(), last_fire_[i]); // strictly after the last firing
    uint64_t frame = t.frame_half(), best = UINT64_MAX;
    // Looks through the current frame and the next one, since this frame's positions may have
    // passed already. A position valid in some field is found within these two.
    for (uint64_t base = from / frame * frame; base <= from / frame * frame + frame; base += frame) {
        uint64_t start = base;
        for (unsigned f = 0; f < t.fields; f++) {
            uint64_t off;
            if (di_offset(i, f, t, off) && start + off >= from)
                best = std::min(best, start + off);
            start += t.field_half(f);
        }
    }
    if (best == UINT64_MAX)
        return;
    // The clock counts whole ticks, so an odd half tick is rounded up: 7731 becomes tick 3866,
    // when the raster has reached the position. The exact half tick goes along for fire to record.
    event_[i] = clock_.schedule_at(epoch_ + (best + 1) / 2, [this, i, best] { fire(i, best); });
    armed_[i] = true;
}

void video_interface::fire(unsigned i, uint64_t at_half)
{
    // The event has run, so it must no longer be cancelled. Nothing is armed here: the status set
    // below blocks that until write_word clears it and arms again.
    armed_[i] = false;
    last_fire_[i] = at_half + 1;
    regs_[(reg_di0 + 4 * i) / 2] |= uint16_t(di_status >> 16);
    update_irq();
}

void video_interface::update_irq()
{
    bool level = false;
    // The four interrupts share one line, so clearing one status leaves it asserted while another
    // enabled interrupt's status is set.
    for (unsigned i = 0; i < 4; i++) {
        uint32_t di = word(reg_di0 + 4 * i);
        level |= (di & di_status) && (di & di_enable);
    }
    irq.set(level);
}

uint16_t video_interface::read_half(uint32_t offset) const
{
    // These two are computed from the clock, as the register file holds no live value for them;
    // both read 0 while the raster is stopped.
    if (offset == reg_line || offset == reg_count) {
        position p = where();
        return uint16_t(offset == reg_line ? p.line : p.count);
    }
    return half(offset);
}

uint32_t video_interface::read(uint32_t offset, unsigned width)
{
    const reg_info *r = find(offset);
    if (width == 2 && r && r->width == 2)
        return read_half(offset);
    if (width == 4 && r && r->width == 4)
        return word(offset);
    // A 32-bit read of two 16-bit registers puts the lower offset in the high half: at 0x2c the
    // line is in bits 16-31 and the count in bits 0-15.
    if (width == 4 && r && r->width == 2 && (offset & 3) == 0) {
        const reg_info *low = find(offset + 2);
        if (low && low->width == 2)
            return uint32_t(read_half(offset)) << 16 | read_half(offset + 2);
    }
    return open_bus(offset, width, false);
}

void video_interface::write_half(uint32_t offset, uint16_t value)
{
    // Callers have already matched the offset to a 16-bit register, so the result is not checked
    // for null.
    const reg_info *r = find(offset);
    if (r->read_only) {
        open_bus(offset, 2, true);
        return;
    }
    uint16_t old = regs_[offset / 2];
    regs_[offset / 2] = value;
    if (offset == reg_dcr) {
        // The format and scan mode set the raster's timing; enable and reset start and stop it.
        constexpr uint16_t raster_bits = dcr_enable | dcr_reset | dcr_progressive | 0x0300;
        // Compares old and new bits, so rewriting the same configuration does not send the raster
        // back to its first line.
        if ((old ^ value) & raster_bits)
            restart_raster();
    }
}

void video_interface::write_word(uint32_t offset, uint32_t value)
{
    if (offset >= reg_di0 && offset < reg_di0 + 16) {
        // The status stays set only where the write keeps bit 31.
        uint32_t old = word(offset);
        // Software can clear the status or keep it but not raise it: bit 31 survives only if set
        // in both the old and the new value.
        value = (value & ~di_status) | (old & value & di_status);
    }
    regs_[offset / 2] = uint16_t(value >> 16);
    regs_[offset / 2 + 1] = uint16_t(value);
    if (offset >= reg_di0 && offset < reg_di0 + 16) {
        // Must follow the store, since arm reads the new line, count, enable and status from the
        // register file.
        arm((offset - reg_di0) / 4);
        update_irq();
    } else if (offset == reg_htr0) {
        // The half-line width scales every interrupt's horizontal position, so all four firing
        // times are recomputed.
        for (unsigned i = 0; i < 4; i++)
            arm(i);
    }
}

void video_interface::write(uint32_t offset, unsigned width, uint32_t value)
{
    const reg_info *r = find(offset);
    if (width == 2 && r && r->width == 2) {
        write_half(offset, uint16_t(value));
        return;
    }
    if (width == 4 && r && r->width == 4) {
        write_word(offset, value);
        return;
    }
    if (width == 4 && r && r->width == 2 && (offset & 3) == 0) {
        // Both halves are looked up before either is written, so a refused access changes no
        // register.
        const reg_info *low = find(offset + 2);
        if (low && low->width == 2) {
            write_half(offset, uint16_t(value >> 16));
            write_half(offset + 2, uint16_t(value));
            return;
        }
    }
    open_bus(offset, width, true);
}

uint32_t video_interface::field_address(uint32_t base_reg, bool top)
{
    if (!(base_reg & 0x10000000))
        return base_reg & 0x00ffffff;
    // The top base's bits 24-27 supply address bits 1-4, below the 32-byte unit: 0x12080000 gives
    // 0x01000000 + 4.
    uint32_t addr = (base_reg & 0x00ffffff) << 5;
    if (top)
        addr |= ((base_reg >> 24) & 0xf) << 1;
    return addr;
}

void video_interface::to_rgb(uint8_t y, uint8_t cb, uint8_t cr, uint8_t rgb[3])
{
    // Fixed point with 8 fraction bits; adding 128 rounds. Luma 16 with neutral chroma 128 gives
    // 0, and 235 gives (298 x 219 + 128) >> 8 = 255. Values beyond studio range are clamped.
    int c = 298 * (int(y) - 16), d = int(cb) - 128, e = int(cr) - 128;
    int v[3] = {(c + 409 * e + 128) >> 8, (c - 100 * d - 208 * e + 128) >> 8, (c + 516 * d + 128) >> 8};
    for (int k = 0; k < 3; k++)
        rgb[k] = uint8_t(std::clamp(v[k], 0, 255));
}

video_interface::picture video_interface::shown() const
{
    picture p;
    bool progressive = half(reg_dcr) & dcr_progressive;
    uint16_t conf = half(reg_picture);
    p.width = ((conf >> 8) & 0xff) * 16u;
    p.height = ((half(reg_vtr) >> 4) & 0x3ff) * (progressive ? 1u : 2u);
    char note[128];
    if (!p.width || !p.height) {
        snprintf(note, sizeof note, "the picture has no size (%ux%u): black %ux%u", p.width, p.height, fallback_width,
                 fallback_height);
        p.notes.push_back(note);
        p.width = fallback_width;
        p.height = fallback_height;
    }
    p.rgb.assign(size_t(p.width) * p.height * 3, 0);
    if (!p.notes.empty())
        return p;
    if (!running()) {
        p.notes.push_back(half(reg_dcr) & dcr_enable ? "the display is held in reset: black"
                                                     : "the display is off: black");
        return p;
    }
    uint64_t stride = (conf & 0xff) * 32u;
    uint64_t top = field_address(word(reg_top_base), true), bottom = field_address(word(reg_bottom_base), false);
    std::vector<uint8_t> line(size_t(p.width) * 2);
    bool noted = false;
    for (unsigned y = 0; y < p.height; y++) {
        bool bottom_field = !progressive && (y & 1);
        uint64_t at = (bottom_field ? bottom : top) + (progressive ? y : y / 2) * stride;
        uint8_t *out = &p.rgb[size_t(y) * p.width * 3];
        // The 64-bit address keeps a row past 4 GiB from wrapping round to low memory. An
        // unreadable row stays black from the initial fill and later rows are still tried; just
        // the first failure is noted.
        if (at + line.size() > 0x100000000ull || !dma_ || !dma_->dma_read(uint32_t(at), line.data(), uint32_t(line.size()))) {
            if (!noted) {
                snprintf(note, sizeof note, "frame line %u at 0x%llx is outside RAM: black", y, (unsigned long long)at);
                p.notes.push_back(note);
                noted = true;
            }
            continue;
        }
        // The width is a multiple of 16, so pixels always come in whole pairs; the two share Cb
        // and Cr.
        for (unsigned x = 0; x < p.width; x += 2) {
            const uint8_t *w = &line[size_t(x) * 2];
            to_rgb(w[0], w[1], w[3], out + x * 3);
            to_rgb(w[2], w[1], w[3], out + (x + 1) * 3);
        }
    }
    return p;
}

} // namespace sim
