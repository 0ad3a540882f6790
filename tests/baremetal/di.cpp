// The bare-metal disc test: the disc interface at the machine table's address, driven as the
// disc driver drives it (32-bit accesses, every DI interrupt masked and polled), in real mode.
#include "tests/baremetal/console.h"

#include "sim/machine/machine_table.h"

namespace {

// Registers (by byte offset) and bits.
constexpr uint32_t SR = 0x00, CVR = 0x04, CMD0 = 0x08, CMD1 = 0x0c, CMD2 = 0x10, MAR = 0x14, LENGTH = 0x18,
                   CR = 0x1c, IMM = 0x20;
constexpr uint32_t BRKINT = 0x40, BRKINTMASK = 0x20, TCINT = 0x10, TCINTMASK = 0x08, DEINT = 0x04,
                   DEINTMASK = 0x02, MASKS = BRKINTMASK | TCINTMASK | DEINTMASK, EVENTS = BRKINT | TCINT | DEINT;
constexpr uint32_t CVR_OPEN = 0x01, CVR_MASK = 0x02, CVR_INT = 0x04;
constexpr uint32_t TSTART = 0x01, DMA = 0x02;
constexpr uint32_t RESETS = 0x94, RESET_DI = 0x400;
constexpr uint32_t GPIO_OUT = 0x00, GPIO_DIR = 0x04, GPIO_OWNER = 0x3c;

const uint32_t ms = sim::cpu_table.timebase_frequency / 1000;

volatile uint32_t *regs() { return reinterpret_cast<volatile uint32_t *>(sim::window("di").base); }
uint32_t rd(uint32_t off) { return regs()[off / 4]; }
void wr(uint32_t off, uint32_t v) { regs()[off / 4] = v; }
volatile uint32_t *block(const char *w) { return reinterpret_cast<volatile uint32_t *>(sim::window(w).base); }

alignas(32) uint8_t bounce[32768];

uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

uint32_t checksum(const uint8_t *b, unsigned n)
{
    uint32_t h = 0;
    for (unsigned i = 0; i < n; i++)
        h = h * 31 + b[i];
    return h;
}

bool wait_idle()
{
    uint32_t start = bm_mftb();
    while (rd(CR) & TSTART) {
        if (bm_mftb() - start > 5000 * ms)
            return false;
        bm_sleep(ms / 10);
    }
    return true;
}

// One command; SR's interrupt bits (0xffffffff when it never ends).
uint32_t command(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t len)
{
    if (!wait_idle())
        return 0xffffffff;
    wr(SR, (rd(SR) & MASKS) | EVENTS);
    wr(CMD0, w0);
    wr(CMD1, w1);
    wr(CMD2, w2);
    wr(MAR, len ? uint32_t(reinterpret_cast<uintptr_t>(bounce)) : 0);
    wr(LENGTH, len);
    wr(CR, len ? TSTART | DMA : TSTART);
    if (!wait_idle())
        return 0xffffffff;
    uint32_t first = rd(SR), second = rd(SR);
    wr(SR, (first & EVENTS) | (second & MASKS));
    if (first & TCINT && len && rd(LENGTH))
        bm_line("baremetal: di: DMA residue", rd(LENGTH));
    return first & EVENTS;
}

uint32_t request_error()
{
    wr(IMM, 0);
    return command(0xe0000000, 0, 0, 0) == TCINT ? rd(IMM) : 0xffffffff;
}

// The reset through the control block, then SR written with TCINTMASK until it reads back.
bool reset()
{
    volatile uint32_t *control = block("control");
    control[RESETS / 4] = control[RESETS / 4] & ~RESET_DI;
    bm_sleep(ms);
    control[RESETS / 4] = control[RESETS / 4] | RESET_DI;
    for (uint32_t polls = 0; polls < 1000; polls++) {
        uint32_t sr = rd(SR);
        if (sr & TCINTMASK) {
            wr(SR, sr & ~0x7eu);
            wr(CVR, rd(CVR) & ~(CVR_MASK | CVR_INT));
            wr(SR, EVENTS);
            wr(CVR, CVR_INT);
            bm_line("baremetal: di: reset, TCINTMASK read back after writes:", polls);
            return true;
        }
        wr(SR, (sr & (BRKINTMASK | DEINTMASK | 0x01)) | TCINTMASK);
        bm_sleep(ms);
    }
    bm_puts("baremetal: di: the reset did not take\n");
    return false;
}

// Reads the disc ID until it comes (250 ms apart, at most 1.5 s), reporting each error word.
bool probe()
{
    uint32_t start = bm_mftb();
    for (;;) {
        uint32_t sr = command(0xa8000040, 0, 32, 32);
        if (sr == TCINT) {
            bm_line("baremetal: di: disc ID", be32(bounce));
            bm_line("baremetal: di: disc ID, bytes 4-7", be32(bounce + 4));
            return true;
        }
        bm_line("baremetal: di: disc ID error word", request_error());
        if (bm_mftb() - start > 1500 * ms)
            return false;
        bm_sleep(250 * ms);
    }
}

} // namespace

void di_test()
{
    if (!reset())
        return;
    // Readiness: the request error until it succeeds.
    uint32_t word = request_error();
    bm_line("baremetal: di: ready, error word", word);
    if (command(0x12000000, 0, 32, 32) == TCINT)
        bm_line("baremetal: di: drive date", be32(bounce + 4));
    bm_line("baremetal: di: cover", rd(CVR));
    if (!probe())
        return;
    // The first 32 KiB by standard reads, sixteen sectors from sector 100 by DVD reads.
    if (command(0xa8000000, 0, 32768, 32768) == TCINT)
        bm_line("baremetal: di: bytes 0-32767 checksum", checksum(bounce, 32768));
    if (command(0xd0000000, 100, 16, 32768) == TCINT)
        bm_line("baremetal: di: sectors 100-115 checksum", checksum(bounce, 32768));
    if (command(0xad000000, 0, 0, 2048) == TCINT) {
        bm_line("baremetal: di: first PSN", be32(bounce + 4));
        bm_line("baremetal: di: last PSN", be32(bounce + 8));
    }
    // A read past the end (the physical format's last sector and the one after it), and an
    // unknown command.
    uint32_t last = be32(bounce + 8) - be32(bounce + 4);
    bm_line("baremetal: di: read past the end, SR", command(0xd0000000, last, 2, 4096));
    bm_line("baremetal: di: its error word", request_error());
    bm_line("baremetal: di: unknown command, SR", command(0xab000000, 0, 0, 0));
    bm_line("baremetal: di: its error word", request_error());
    bm_line("baremetal: di: then", request_error());

    // Eject: the eject line an output of this processor's bank, low, then a 100 ms pulse.
    volatile uint32_t *gpio = block("gpio");
    const uint32_t eject = 1u << sim::di_eject_gpio;
    gpio[GPIO_OWNER / 4] = gpio[GPIO_OWNER / 4] | eject;
    gpio[GPIO_OUT / 4] = gpio[GPIO_OUT / 4] & ~eject;
    gpio[GPIO_DIR / 4] = gpio[GPIO_DIR / 4] | eject;
    gpio[GPIO_OUT / 4] = gpio[GPIO_OUT / 4] | eject;
    bm_sleep(100 * ms);
    gpio[GPIO_OUT / 4] = gpio[GPIO_OUT / 4] & ~eject;
    bm_line("baremetal: di: after the eject, cover", rd(CVR));
    bm_line("baremetal: di: error word", request_error());
    wr(CVR, CVR_INT);

    // The cover polled every 200 ms (at most 2 s) until a disc goes in.
    uint32_t start = bm_mftb();
    while (rd(CVR) & CVR_OPEN) {
        if (bm_mftb() - start > 2000 * ms) {
            bm_puts("baremetal: di: no disc went in\n");
            return;
        }
        bm_sleep(200 * ms);
    }
    bm_line("baremetal: di: a disc went in, cover", rd(CVR));
    wr(CVR, CVR_INT);
    if (reset() && probe())
        bm_puts("baremetal: di: disc done\n");
}
