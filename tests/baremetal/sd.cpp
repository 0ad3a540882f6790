// The bare-metal SD card test: the SD host controller's registers at the machine table's
// address, driven as the standard's sequences go (32-bit accesses only), in real mode.
#include "tests/baremetal/console.h"

#include "sim/machine/machine_table.h"

namespace {

constexpr uint32_t MSR_EE = 0x8000;
// Registers (by byte offset) and bits.
constexpr uint32_t SDMA = 0x00, BLOCK = 0x04, ARG = 0x08, CMD = 0x0c, RESP0 = 0x10, DATA = 0x20, PRESENT = 0x24,
                   HOST = 0x28, CLOCK = 0x2c, STATUS = 0x30, STATUS_EN = 0x34, SIGNAL_EN = 0x38;
constexpr uint32_t INT_CMD = 0x1, INT_XFER = 0x2, INT_BWR = 0x10, INT_BRD = 0x20, INT_REMOVE = 0x80, INT_ERR = 0x8000;
constexpr uint32_t R1 = 0x1a, R1B = 0x1b, R2 = 0x09, R3 = 0x02, DATA_PRESENT = 0x20;
constexpr uint32_t TM_DMA = 0x1, TM_COUNT = 0x2, TM_READ = 0x10;

volatile uint32_t *regs() { return reinterpret_cast<volatile uint32_t *>(sim::window("sdhci").base); }
uint32_t rd(uint32_t off) { return regs()[off / 4]; }
void wr(uint32_t off, uint32_t v) { regs()[off / 4] = v; }

bool failed;
volatile uint32_t removal_status, removal_present;

// Waits (at most 100 ms of time base) for a status bit; the status.
uint32_t wait(uint32_t bits)
{
    uint32_t start = bm_mftb();
    while (!(rd(STATUS) & bits))
        if (bm_mftb() - start > sim::cpu_table.timebase_frequency / 10) {
            bm_line("baremetal: sd: timed out waiting for", bits);
            failed = true;
            break;
        }
    return rd(STATUS);
}

// One command; false (and a report) on an error.
bool cmd(unsigned index, uint32_t arg, uint32_t flags, uint32_t mode = 0)
{
    wr(ARG, arg);
    wr(CMD, (index << 8 | flags) << 16 | mode);
    uint32_t s = wait(INT_CMD | INT_ERR);
    wr(STATUS, INT_CMD | 0x000f0000);
    if (s & INT_ERR) {
        bm_line("baremetal: sd: command error, CMD", index);
        bm_line("baremetal: sd: status", s);
        failed = true;
        return false;
    }
    return true;
}

uint16_t rca;

bool acmd(unsigned index, uint32_t arg, uint32_t flags, uint32_t mode = 0)
{
    return cmd(55, uint32_t(rca) << 16, R1) && cmd(index, arg, flags, mode);
}

void set_clock(unsigned divider)
{
    wr(CLOCK, divider << 8 | 1);
    while (!(rd(CLOCK) & 2))
        ;
    wr(CLOCK, divider << 8 | 5); // time-out control 0: 2^13 time-out clocks
}

uint32_t checksum(const uint8_t *b, unsigned n)
{
    uint32_t h = 0;
    for (unsigned i = 0; i < n; i++)
        h = h * 31 + b[i];
    return h;
}

uint8_t pio_block[512];
// Aligned to its size, so that it never crosses an SDMA boundary (4 KiB), where the transfer
// would pause for the driver.
uint8_t dma_block[512] __attribute__((aligned(512)));
uint8_t out_block[512];

bool pio_read(uint32_t block)
{
    wr(BLOCK, 1 << 16 | 512);
    if (!cmd(17, block, R1 | DATA_PRESENT, TM_COUNT | TM_READ))
        return false;
    wait(INT_BRD);
    wr(STATUS, INT_BRD);
    for (unsigned i = 0; i < 512; i += 4) {
        uint32_t w = rd(DATA);
        for (unsigned k = 0; k < 4; k++)
            pio_block[i + k] = uint8_t(w >> (8 * k));
    }
    wait(INT_XFER);
    wr(STATUS, INT_XFER);
    return true;
}

} // namespace

void sd_interrupt()
{
    uint32_t s = rd(STATUS) & rd(SIGNAL_EN);
    removal_status = removal_status | s;
    removal_present = rd(PRESENT);
    wr(STATUS, s);
}

void sd_test()
{
    // Reset, power at 3.3 V, 375 kHz; every event latches, only the removal signals.
    wr(CLOCK, 1u << 24);
    while (rd(CLOCK) & (1u << 24))
        ;
    wr(HOST, 0x0e << 8);
    wr(HOST, 0x0f << 8);
    set_clock(0x40);
    wr(STATUS_EN, 0x03ff00ff);
    wr(SIGNAL_EN, 0);
    // Identification.
    cmd(0, 0, 0);
    cmd(8, 0x1aa, R1);
    bm_line("baremetal: sd: CMD8", rd(RESP0));
    uint32_t ocr = 0;
    for (int i = 0; i < 100 && !(ocr & 0x80000000); i++) {
        acmd(41, 0x40ff8000, R3);
        ocr = rd(RESP0);
    }
    bm_line("baremetal: sd: OCR", ocr);
    cmd(2, 0, R2);
    cmd(3, 0, R1);
    rca = uint16_t(rd(RESP0) >> 16);
    cmd(9, uint32_t(rca) << 16, R2);
    // Response word 1 holds card bits 71:40: C_SIZE (CSD bits 69:48) is its bits 29:8.
    uint32_t c_size = (rd(RESP0 + 4) >> 8) & 0x3fffff;
    bm_line("baremetal: sd: C_SIZE", c_size);
    cmd(7, uint32_t(rca) << 16, R1B);
    wait(INT_XFER);
    wr(STATUS, INT_XFER);
    // Four data lines at 24 MHz.
    acmd(6, 2, R1);
    wr(HOST, rd(HOST) | 0x2);
    set_clock(1);

    // Block 0 by PIO, then by SDMA.
    if (pio_read(0)) {
        bm_line("baremetal: sd: PIO block 0 signature", uint32_t(pio_block[510]) << 8 | pio_block[511]);
        bm_line("baremetal: sd: PIO block 0 checksum", checksum(pio_block, 512));
    }
    wr(SDMA, uint32_t(reinterpret_cast<uintptr_t>(dma_block)));
    wr(BLOCK, 1 << 16 | 512);
    if (cmd(17, 0, R1 | DATA_PRESENT, TM_DMA | TM_COUNT | TM_READ)) {
        wait(INT_XFER);
        wr(STATUS, INT_XFER);
        bool same = true;
        for (unsigned i = 0; i < 512; i++)
            same &= dma_block[i] == pio_block[i];
        bm_puts(same ? "baremetal: sd: SDMA block 0 matches PIO\n" : "baremetal: sd: SDMA block 0 differs\n");
    }

    // The card's last block, by PIO.
    uint32_t last = (c_size + 1) * 1024 - 1;
    const char text[] = "written by the bare-metal program ";
    for (unsigned i = 0; i < 512; i++)
        out_block[i] = uint8_t(text[i % (sizeof text - 1)]);
    wr(BLOCK, 1 << 16 | 512);
    if (cmd(24, last, R1 | DATA_PRESENT, TM_COUNT)) {
        wait(INT_BWR);
        wr(STATUS, INT_BWR);
        for (unsigned i = 0; i < 512; i += 4)
            wr(DATA, uint32_t(out_block[i]) | out_block[i + 1] << 8 | out_block[i + 2] << 16 |
                         uint32_t(out_block[i + 3]) << 24);
        wait(INT_XFER | INT_ERR);
        wr(STATUS, INT_XFER);
        cmd(13, uint32_t(rca) << 16, R1);
        bm_line("baremetal: sd: wrote block", last);
        bm_line("baremetal: sd: status after the write", rd(RESP0));
    }
    if (!failed)
        bm_puts("baremetal: sd: card done\n");

    // The removal, through the Hollywood and Flipper controllers.
    volatile uint32_t *pi = reinterpret_cast<volatile uint32_t *>(sim::window("pi").base);
    volatile uint32_t *hw = reinterpret_cast<volatile uint32_t *>(sim::window("hlwd-pic").base);
    wr(SIGNAL_EN, INT_REMOVE);
    hw[1] = 1u << sim::window("sdhci").irq;
    pi[1] = 1u << sim::window("hlwd-pic").irq;
    bm_mtmsr(bm_mfmsr() | MSR_EE);
    uint32_t start = bm_mftb();
    while (!removal_status && bm_mftb() - start < sim::cpu_table.timebase_frequency / 10)
        ;
    bm_mtmsr(bm_mfmsr() & ~MSR_EE);
    pi[1] = 0;
    hw[1] = 0;
    bm_line("baremetal: sd: removal interrupt status", removal_status);
    if (removal_status)
        bm_line("baremetal: sd: present state then", removal_present);
}
