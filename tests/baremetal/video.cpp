// The bare-metal video tests, in real mode.  "video": programs the video interface for NTSC 480i
// at 640 x 448 as the framebuffer driver does, draws colour bars and interlace stripes into the
// external framebuffer, counts the retrace and field-start interrupts through the Flipper
// controller and times six fields, then shows the picture until 250 ms of time base have passed.
// "ave": reads the audio/video encoder's register 0x01 with a bit-banged I2C master on the GPIO
// lines, with the software master's timing (a half period of 5 us).
#include "tests/baremetal/console.h"

#include "sim/machine/machine_table.h"

namespace {

constexpr uint32_t MSR_EE = 0x8000;

// Video interface registers.
volatile uint16_t *vi16(uint32_t off) { return reinterpret_cast<volatile uint16_t *>(sim::window("vi").base + off); }
volatile uint32_t *vi32(uint32_t off) { return reinterpret_cast<volatile uint32_t *>(sim::window("vi").base + off); }
constexpr uint32_t DCR = 0x02, DI0 = 0x30, DI1 = 0x34, DI_STATUS = 0x80000000;

// NTSC 480i at 640 x 448: the driver's register values, in its order.
const struct {
    uint16_t offset;
    uint8_t width;
    uint32_t value;
} ntsc_480i[] = {
    {0x02, 2, 0x0001},     {0x00, 2, 0x0e06},     {0x04, 4, 0x476901ad}, {0x08, 4, 0x02e850c0},
    {0x0c, 4, 0x00130028}, {0x10, 4, 0x00120029}, {0x14, 4, 0x410c410c}, {0x18, 4, 0x40ed40ed},
    {0x20, 4, 0},          {0x28, 4, 0},          {0x48, 2, 0x2850},     {0x4a, 2, 0x0100},
    {0x4c, 4, 0x1ae771f0}, {0x50, 4, 0x0db4a574}, {0x54, 4, 0x00c1188e}, {0x58, 4, 0xc4c0cbe2},
    {0x5c, 4, 0xfcecdecf}, {0x60, 4, 0x13130f08}, {0x64, 4, 0x00080c0f}, {0x68, 4, 0x00ff0000},
    {0x6c, 2, 0},          {0x72, 2, 0},          {0x74, 2, 0},          {0x76, 2, 0xff},
    {0x78, 4, 0x00ff00ff}, {0x7c, 4, 0x00ff00ff},
};
constexpr unsigned width = 640, height = 448, frame_line = width * 2;
constexpr unsigned bar_rows = 400; // then stripes: even frame lines white, odd ones black
// White, red, green, blue and black pairs (Y0 Cb Y1 Cr), a bar of 128 pixels each.
constexpr uint32_t bars[] = {0xeb80eb80, 0x5c545cf0, 0xa52ba515, 0x2df02d6b, 0x10801080};

volatile uint32_t retraces, field_starts, first_retrace_tb, last_retrace_tb;
constexpr uint32_t retraces_timed = 7;

void draw()
{
    volatile uint32_t *xfb = reinterpret_cast<volatile uint32_t *>(sim::xfb_base);
    for (unsigned y = 0; y < height; y++)
        for (unsigned x = 0; x < width; x += 2) {
            uint32_t w = y < bar_rows ? bars[x / 128] : y % 2 ? bars[4] : bars[0];
            xfb[(y * frame_line + x * 2) / 4] = w;
        }
}

} // namespace

// Display interrupt 0 (a field starts) or 1 (the retrace), as the framebuffer's handler takes
// them: each acknowledged by writing it back with bit 31 clear.
void video_interrupt()
{
    uint32_t di0 = *vi32(DI0);
    if (di0 & DI_STATUS) {
        *vi32(DI0) = di0 & ~DI_STATUS;
        field_starts = field_starts + 1;
        return;
    }
    uint32_t di1 = *vi32(DI1);
    if (!(di1 & DI_STATUS))
        return;
    uint32_t now = bm_mftb();
    if (retraces == 0)
        first_retrace_tb = now;
    retraces = retraces + 1;
    if (retraces == retraces_timed)
        last_retrace_tb = now;
    *vi32(DI1) = di1 & ~DI_STATUS;
}

void video_test()
{
    // The probe's reset pulse, then the mode, then both fields in the XFB: the top one at its
    // start, the bottom one a frame line in.
    *vi16(DCR) = uint16_t(*vi16(DCR) | 2);
    *vi16(DCR) = uint16_t(*vi16(DCR) & ~2);
    for (auto &r : ntsc_480i) {
        if (r.width == 2)
            *vi16(r.offset) = uint16_t(r.value);
        else
            *vi32(r.offset) = r.value;
    }
    *vi32(0x1c) = 0x10000000 | sim::xfb_base >> 5;
    *vi32(0x24) = 0x10000000 | (sim::xfb_base + frame_line) >> 5;
    draw();
    bm_line("baremetal: video: display configuration", *vi16(DCR));
    bm_line("baremetal: video: vertical timing", *vi16(0x00));

    // The retrace at line 233, count 430, and the start of each field.
    volatile uint32_t *pi = reinterpret_cast<volatile uint32_t *>(sim::window("pi").base);
    *vi32(DI1) = 0x90e901ae;
    *vi32(DI0) = 0x90010001;
    pi[1] = 1u << sim::window("vi").irq;
    bm_mtmsr(bm_mfmsr() | MSR_EE);
    uint32_t start = bm_mftb();
    while (retraces < retraces_timed && bm_mftb() - start < sim::cpu_table.timebase_frequency / 2)
        ;
    bm_mtmsr(bm_mfmsr() & ~MSR_EE);
    *vi32(DI1) = 0;
    *vi32(DI0) = 0;
    pi[1] = 0;
    bm_line("baremetal: video: retrace interrupts", retraces);
    bm_line("baremetal: video: field-start interrupts", field_starts);
    bm_line("baremetal: video: six fields in time-base ticks", last_retrace_tb - first_retrace_tb);
    // The picture stays for a screenshot.
    while (bm_mftb() < sim::cpu_table.timebase_frequency / 4)
        ;
    bm_puts("baremetal: video: done\n");
}

namespace {

// The I2C master on GPIO lines, open drain: a direction bit of 1 drives the line low (its
// output bit is 0), 0 releases it to the pull-up.
volatile uint32_t *gpio(uint32_t off) { return reinterpret_cast<volatile uint32_t *>(sim::window("gpio").base + off); }
constexpr uint32_t GPIO_OUT = 0x00, GPIO_DIR = 0x04, GPIO_IN = 0x08, GPIO_OWNER = 0x3c;
constexpr uint32_t SDA = 1u << sim::ave_sda_line, SCL = 1u << sim::ave_scl_line;
constexpr unsigned half_period_us = 5;

void wait_us(unsigned us)
{
    uint32_t start = bm_mftb(), ticks = uint32_t(uint64_t(us) * sim::cpu_table.timebase_frequency / 1000000);
    while (bm_mftb() - start < ticks)
        ;
}
void set_line(uint32_t bit, bool level) { *gpio(GPIO_DIR) = level ? *gpio(GPIO_DIR) & ~bit : *gpio(GPIO_DIR) | bit; }
bool sda() { return *gpio(GPIO_IN) & SDA; }
void scl_hi()
{
    set_line(SCL, true);
    while (!(*gpio(GPIO_IN) & SCL))
        ;
    wait_us(half_period_us);
}
void scl_lo()
{
    set_line(SCL, false);
    wait_us(half_period_us / 2);
}
void sda_hi()
{
    set_line(SDA, true);
    wait_us((half_period_us + 1) / 2);
}
void start()
{
    set_line(SDA, false);
    wait_us(half_period_us);
    scl_lo();
}
void repeated_start()
{
    sda_hi();
    scl_hi();
    start();
}
void stop()
{
    set_line(SDA, false);
    wait_us((half_period_us + 1) / 2);
    scl_hi();
    set_line(SDA, true);
    wait_us(half_period_us);
}
bool out_byte(uint8_t b)
{
    for (int i = 7; i >= 0; i--) {
        set_line(SDA, (b >> i) & 1);
        wait_us((half_period_us + 1) / 2);
        scl_hi();
        scl_lo();
    }
    sda_hi();
    scl_hi();
    bool ack = !sda();
    scl_lo();
    return ack;
}
uint8_t in_byte_last()
{
    uint8_t v = 0;
    sda_hi();
    for (int i = 0; i < 8; i++) {
        scl_hi();
        v = uint8_t(v << 1 | (sda() ? 1 : 0));
        set_line(SCL, false);
        wait_us(i == 7 ? half_period_us / 2 : half_period_us);
    }
    // Not acknowledged: the last byte.
    wait_us((half_period_us + 1) / 2);
    scl_hi();
    scl_lo();
    return v;
}

} // namespace

void ave_test()
{
    *gpio(GPIO_OWNER) = 0xffffffff;
    *gpio(GPIO_OUT) = *gpio(GPIO_OUT) & ~(SDA | SCL);
    *gpio(GPIO_DIR) = *gpio(GPIO_DIR) & ~(SDA | SCL);
    bm_line("baremetal: ave: lines", *gpio(GPIO_IN) & (SDA | SCL));
    const uint8_t addr = uint8_t(sim::ave_i2c_address);
    start();
    bool ok = out_byte(uint8_t(addr << 1)) && out_byte(0x01);
    uint8_t value = 0;
    if (ok) {
        repeated_start();
        ok = out_byte(uint8_t(addr << 1 | 1));
        if (ok)
            value = in_byte_last();
    }
    stop();
    if (ok)
        bm_line("baremetal: ave: register 0x01", value);
    else
        bm_puts("baremetal: ave: no acknowledge\n");
}
