// The bare-metal serial-port test: the serial interface at the machine table's address, driven
// as the SI driver drives it (32-bit accesses, polled), in real mode.
#include "tests/baremetal/console.h"

#include "sim/machine/machine_table.h"

namespace {

constexpr uint32_t POLL = 0x30, CONTROL = 0x34, STATUS = 0x38, WORD = 0x3c, BUFFER = 0x80;
constexpr uint32_t TCINT = 1u << 31, COMERR = 1u << 29, COPY = 1u << 31, RDST = 0x20;
constexpr uint32_t PAD_POLL = 0x00400300, KEYBOARD_POLL = 0x00540000;

const uint32_t ms = sim::cpu_table.timebase_frequency / 1000;

volatile uint32_t *regs() { return reinterpret_cast<volatile uint32_t *>(sim::window("si").base); }
uint32_t rd(uint32_t off) { return regs()[off / 4]; }
void wr(uint32_t off, uint32_t v) { regs()[off / 4] = v; }
uint32_t out(unsigned n) { return 12 * n; }
uint32_t in_high(unsigned n) { return 12 * n + 4; }
uint32_t in_low(unsigned n) { return 12 * n + 8; }
unsigned shift(unsigned n) { return (3 - n) * 8; }

uint16_t ids[4];

// "baremetal: si: port N WHAT 0xVALUE".
void port_line(unsigned n, const char *what, uint32_t v)
{
    char text[64];
    unsigned at = 0;
    for (const char *p = "baremetal: si: port "; *p; p++)
        text[at++] = *p;
    text[at++] = char('1' + n);
    text[at++] = ' ';
    while (*what && at < sizeof text - 1)
        text[at++] = *what++;
    text[at] = 0;
    bm_line(text, v);
}

void drain()
{
    for (unsigned n = 0; n < 4; n++)
        rd(in_high(n)), rd(in_low(n));
}

void zero_buffer()
{
    for (uint32_t i = 0; i < 128; i += 4)
        wr(BUFFER + i, 0);
}

// Status bit 31 and a wait (at most 100 ms) until it clears.
bool flush()
{
    wr(STATUS, COPY);
    uint32_t start = bm_mftb();
    while (rd(STATUS) & COPY)
        if (bm_mftb() - start > 100 * ms) {
            bm_puts("baremetal: si: buffer flush timed out\n");
            return false;
        }
    return true;
}

void reset_all()
{
    for (unsigned n = 0; n < 4; n++)
        wr(out(n), 0);
    wr(POLL, 0);
    wr(CONTROL, 0x90000000);
    wr(STATUS, 0x0f0f0f0f);
    zero_buffer();
    drain();
    wr(WORD, 0);
}

// Identify every port, then poll the controllers and keyboards found.
void scan()
{
    wr(POLL, 0);
    if (!flush())
        return;
    drain();
    uint32_t enables = 0;
    for (unsigned n = 0; n < 4; n++) {
        wr(CONTROL, 0x90000000);
        drain();
        zero_buffer();
        wr(CONTROL, n << 1 | 0x10301);
        uint32_t start = bm_mftb();
        while (!(rd(CONTROL) & TCINT))
            if (bm_mftb() - start > 100 * ms)
                break;
        uint32_t c = rd(CONTROL);
        wr(CONTROL, 0x80000000);
        if (c & COMERR) {
            uint32_t s = rd(STATUS) >> shift(n) & 0xf;
            wr(STATUS, 0xfu << shift(n));
            port_line(n, "transfer error, status", s);
            ids[n] = 0xffff;
            continue;
        }
        ids[n] = uint16_t(rd(BUFFER) >> 16);
        port_line(n, "id", ids[n]);
        if (ids[n] == 0x0900 || ids[n] == 0x0820) {
            wr(out(n), ids[n] == 0x0900 ? PAD_POLL : KEYBOARD_POLL);
            enables |= 0x80u >> n;
        }
    }
    wr(POLL, enables | 0x00070100);
    flush();
    wr(CONTROL, 0x90000000);
}

void report(unsigned n)
{
    uint32_t h = rd(in_high(n)), l = rd(in_low(n));
    port_line(n, "H", h);
    port_line(n, "L", l);
}

} // namespace

void si_test()
{
    reset_all();
    scan();
    // The polled ports as they are now, then each change of a port's data within 50 ms.
    for (unsigned n = 0; n < 4; n++)
        if (ids[n] == 0x0900 || ids[n] == 0x0820)
            report(n);
    uint32_t start = bm_mftb();
    while (bm_mftb() - start < 50 * ms) {
        uint32_t s = rd(STATUS);
        for (unsigned n = 0; n < 4; n++)
            if (s & RDST << shift(n))
                report(n);
        bm_sleep(ms);
    }
    // Rumble on port 1 through the output buffer and the copy, for 10 ms.
    wr(out(0), PAD_POLL | 1);
    flush();
    bm_sleep(10 * ms);
    wr(out(0), PAD_POLL);
    flush();
    // A rescan finds what was plugged in meanwhile.
    scan();
    bm_puts("baremetal: si: ports done\n");
}
