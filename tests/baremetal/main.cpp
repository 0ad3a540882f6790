// The bare-metal test program that wiisim's loader boots: it finds the USB Gecko, reports the
// entry state and the device tree, takes a decrementer interrupt and a system call, reads
// console input for a millisecond of virtual time, and then halts, powers off or restarts as
// its command line says ("power-off", "restart", anything else halts).  With the command line
// "irq" it first takes an external interrupt from the GPIO block through the Hollywood and
// Flipper controllers, and counts the reset button's presses and releases for 10 ms.  With
// "htab" it makes two loads with data translation on through one page-table entry it built,
// counting the DSIs taken on the way (wiisim's --stress-htab-miss and --stress-tlb make them).
// With "sd" it drives the SD card (sd.cpp), with "usb", "usb-spin" and "spin" the USB
// controllers and devices (usb.cpp), with "video" the video interface and with "ave" the
// audio/video encoder (video.cpp), with "di" the disc drive (di.cpp), with "si" the serial
// ports (si.cpp).
#include <stddef.h>
#include <stdint.h>

#include "sim/machine/machine_table.h"
#include "tests/baremetal/console.h"

extern "C" {
void bm_mtdec(uint32_t);
uint32_t bm_sc(uint32_t number, uint32_t arg);
extern char bm_sc_insn[];
void bm_main(uint32_t tree, uint32_t r5, uint32_t entry_msr, uint32_t loaded_at);
uint32_t bm_decrementer(uint32_t, uint32_t, uint32_t srr0);
uint32_t bm_external(uint32_t, uint32_t, uint32_t srr0);
uint32_t bm_syscall(uint32_t number, uint32_t arg, uint32_t srr0);
uint32_t bm_dsi(uint32_t, uint32_t, uint32_t srr0);
uint32_t bm_mfdar();
uint32_t bm_mfdsisr();
void bm_mtsdr1(uint32_t);
void bm_mtsrin(uint32_t value, uint32_t ea);
void bm_translated_loads(uint32_t ea, uint32_t *words);
}

namespace {

constexpr uint32_t MSR_EE = 0x8000;

volatile uint32_t *exi_channel;
volatile uint32_t decrementer_hits;
volatile uint32_t syscall_srr0;
volatile uint32_t external_hits, hollywood_causes, gpio_flags, rsw_presses, rsw_releases;
volatile uint32_t dsi_hits, first_dar, first_dsisr, last_dar;

// Registers of the platform's interrupt sources, by word.
volatile uint32_t *regs(const char *window) { return reinterpret_cast<volatile uint32_t *>(sim::window(window).base); }
constexpr uint32_t PIC_CAUSE = 0, PIC_MASK = 1, HLWD_ENABLE = 1;
constexpr uint32_t GPIO_INTLVL = 0x0c / 4, GPIO_INTFLAG = 0x10 / 4, GPIO_INTMASK = 0x14 / 4;
constexpr uint32_t RSW_STATE = 1u << 16;
constexpr uint32_t GPIO_TEST_LINE = 5;

uint32_t gecko_transaction(volatile uint32_t *ch, uint32_t command)
{
    ch[0] = 0xd0;
    ch[4] = command;
    ch[3] = 0x19;
    while (ch[3] & 1)
        ;
    ch[0] = 0;
    return ch[4];
}

void putc(char c)
{
    if (!exi_channel)
        return;
    if (c == '\n')
        putc('\r');
    for (int i = 0; i < 101; i++)
        if (gecko_transaction(exi_channel, 0xc0000000) & 0x04000000) {
            gecko_transaction(exi_channel, 0xb0000000 | uint32_t(uint8_t(c)) << 20);
            return;
        }
}

int getc_poll()
{
    if (!exi_channel || !(gecko_transaction(exi_channel, 0xd0000000) & 0x04000000))
        return -1;
    uint32_t r = gecko_transaction(exi_channel, 0xa0000000);
    return r & 0x08000000 ? int((r >> 16) & 0xff) : -1;
}

void puts(const char *s)
{
    while (*s)
        putc(*s++);
}

void puthex(uint32_t v)
{
    puts("0x");
    for (int i = 28; i >= 0; i -= 4)
        putc("0123456789abcdef"[(v >> i) & 0xf]);
}

void line(const char *a, uint32_t v)
{
    puts(a);
    puthex(v);
    putc('\n');
}

uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

bool starts_with(const char *s, const char *prefix)
{
    while (*prefix)
        if (*s++ != *prefix++)
            return false;
    return true;
}

size_t length(const char *s)
{
    size_t n = 0;
    while (s[n])
        n++;
    return n;
}

bool equal(const char *a, const char *b) { return starts_with(a, b) && a[length(b)] == 0; }

// What the program needs from the flattened tree: its top-level nodes and /chosen/bootargs.
struct tree_facts {
    bool valid = false, cpu = false, memory = false;
    const char *bootargs = "";
};

tree_facts scan_tree(const uint8_t *fdt)
{
    tree_facts f;
    if (be32(fdt) != 0xd00dfeed)
        return f;
    f.valid = true;
    const uint8_t *p = fdt + be32(fdt + 8);
    const char *strings = reinterpret_cast<const char *>(fdt + be32(fdt + 12));
    int depth = 0;
    bool in_chosen = false;
    for (;;) {
        uint32_t token = be32(p);
        p += 4;
        if (token == 1) { // begin node
            const char *name = reinterpret_cast<const char *>(p);
            size_t n = length(name) + 1;
            p += (n + 3) & ~size_t(3);
            depth++;
            if (depth == 2) {
                in_chosen = equal(name, "chosen");
                f.memory |= starts_with(name, "memory@");
            }
            if (depth == 3 && starts_with(name, "cpu@"))
                f.cpu = true;
        } else if (token == 2) { // end node
            depth--;
        } else if (token == 3) { // property
            uint32_t len = be32(p), nameoff = be32(p + 4);
            const char *value = reinterpret_cast<const char *>(p + 8);
            if (in_chosen && depth == 2 && equal(strings + nameoff, "bootargs"))
                f.bootargs = value;
            p += 8 + ((len + 3) & ~3u);
        } else if (token == 4) { // nop
        } else {
            break;
        }
    }
    return f;
}

// An external interrupt from a model: the GPIO test line (pulled up) armed for "high" raises
// the GPIO block's line to the Hollywood controller, whose output is a Flipper line.
void external_interrupts()
{
    volatile uint32_t *pi = regs("pi"), *hw = regs("hlwd-pic"), *gpio = regs("gpio");
    pi[PIC_MASK] = 1u << sim::window("hlwd-pic").irq | 1u << sim::window("pi").irq;
    hw[HLWD_ENABLE] = 1u << sim::window("gpio").irq;
    gpio[GPIO_INTMASK] = 1u << GPIO_TEST_LINE;
    bm_mtmsr(bm_mfmsr() | MSR_EE);
    gpio[GPIO_INTLVL] = 1u << GPIO_TEST_LINE;
    uint32_t start = bm_mftb();
    while (external_hits == 0 && bm_mftb() - start < sim::cpu_table.timebase_frequency / 1000)
        ;
    // No storm: the line stays quiet once the handler acknowledged it.
    while (bm_mftb() - start < sim::cpu_table.timebase_frequency / 100)
        ;
    bm_mtmsr(bm_mfmsr() & ~MSR_EE);
    line("baremetal: external interrupts ", external_hits - rsw_presses - rsw_releases);
    line("baremetal: Hollywood causes ", hollywood_causes);
    line("baremetal: GPIO flags ", gpio_flags);
    line("baremetal: reset button presses ", rsw_presses);
    line("baremetal: reset button releases ", rsw_releases);
    pi[PIC_MASK] = 0;
}

// One page-table entry in a 64 KiB table at 0x00f00000: EA 0x40005000 (VSID 0x123) to the
// physical page 0x00f10000, read-write.  Real mode elsewhere, so nothing else searches.
void htab_loads()
{
    const uint32_t table = 0x00f00000, page = 0x00f10000, ea = 0x40005000, vsid = 0x123;
    uint32_t hash = (vsid ^ ((ea >> 12) & 0xffff)) & 0x7ffff;
    auto *pteg = reinterpret_cast<volatile uint32_t *>(table | (hash & 0x3ff) << 6);
    for (int i = 0; i < 16; i++)
        pteg[i] = 0;
    pteg[0] = 0x80000000 | vsid << 7 | ((ea >> 22) & 0x3f);
    pteg[1] = page | 2;
    auto *data = reinterpret_cast<volatile uint32_t *>(page);
    data[0] = 0x11111111;
    data[1] = 0x22222222;
    bm_mtsdr1(table);
    bm_mtsrin(vsid, ea);
    uint32_t words[2] = {};
    bm_translated_loads(ea, words);
    puts("baremetal: page-table loads ");
    puthex(words[0]);
    putc(' ');
    puthex(words[1]);
    putc('\n');
    line("baremetal: DSIs ", dsi_hits);
    if (dsi_hits) {
        line("baremetal: first DAR ", first_dar);
        line("baremetal: first DSISR ", first_dsisr);
        line("baremetal: last DAR ", last_dar);
    }
}

} // namespace

void bm_puts(const char *s) { puts(s); }

void bm_sleep(uint32_t ticks)
{
    constexpr uint32_t HID0_DOZE = 0x00800000, MSR_POW = 0x00040000;
    uint32_t hid0;
    asm volatile("mfspr %0,1008" : "=r"(hid0));
    asm volatile("mtspr 1008,%0" : : "r"(hid0 | HID0_DOZE));
    uint32_t hits = decrementer_hits;
    bm_mtdec(ticks);
    while (decrementer_hits == hits)
        bm_mtmsr(bm_mfmsr() | MSR_EE | MSR_POW);
    bm_mtmsr(bm_mfmsr() & ~MSR_EE);
    asm volatile("mtspr 1008,%0" : : "r"(hid0));
}
void bm_line(const char *text, uint32_t value)
{
    puts(text);
    putc(' ');
    puthex(value);
    putc('\n');
}

namespace {

void write_control(uint32_t value)
{
    *reinterpret_cast<volatile uint32_t *>(sim::window("sim_control").base) = value;
}

} // namespace

uint32_t bm_decrementer(uint32_t, uint32_t, uint32_t srr0)
{
    decrementer_hits = decrementer_hits + 1;
    return 0;
}

// The cascade as a kernel handles it: the Flipper cause, then the Hollywood cause behind its
// line, then the GPIO flags behind that; each source is quietened before its cause is
// acknowledged, so the line drops once the handler returns.
uint32_t bm_external(uint32_t, uint32_t, uint32_t)
{
    volatile uint32_t *pi = regs("pi"), *hw = regs("hlwd-pic"), *gpio = regs("gpio");
    const uint32_t cascade = 1u << sim::window("hlwd-pic").irq, rsw = 1u << sim::window("pi").irq;
    external_hits = external_hits + 1;
    uint32_t cause = pi[PIC_CAUSE] & pi[PIC_MASK];
    if (cause & cascade) {
        uint32_t hc = hw[PIC_CAUSE] & hw[HLWD_ENABLE];
        hollywood_causes = hollywood_causes | hc;
        if (hc & (1u << sim::window("sdhci").irq))
            sd_interrupt();
        if (hc & (1u << sim::window("gpio").irq)) {
            uint32_t f = gpio[GPIO_INTFLAG] & gpio[GPIO_INTMASK];
            gpio_flags = gpio_flags | f;
            gpio[GPIO_INTLVL] = gpio[GPIO_INTLVL] & ~f; // arm for the other level: the condition ends
            gpio[GPIO_INTFLAG] = f;
        }
        hw[PIC_CAUSE] = hc;
        pi[PIC_CAUSE] = cascade;
    }
    const uint32_t vi = 1u << sim::window("vi").irq;
    if (cause & vi) {
        video_interrupt();
        pi[PIC_CAUSE] = vi;
    }
    if (cause & rsw) {
        pi[PIC_CAUSE] = rsw;
        if (pi[PIC_CAUSE] & RSW_STATE)
            rsw_releases = rsw_releases + 1;
        else
            rsw_presses = rsw_presses + 1;
    }
    return 0;
}

// A DSI: noted, then the access is retried (the entry is in the table).
uint32_t bm_dsi(uint32_t, uint32_t, uint32_t)
{
    if (dsi_hits == 0) {
        first_dar = bm_mfdar();
        first_dsisr = bm_mfdsisr();
    }
    last_dar = bm_mfdar();
    dsi_hits = dsi_hits + 1;
    return 0;
}

uint32_t bm_syscall(uint32_t number, uint32_t arg, uint32_t srr0)
{
    syscall_srr0 = srr0;
    return number == 0x77 ? arg + 1 : 0xffffffff;
}

void bm_main(uint32_t tree, uint32_t r5, uint32_t entry_msr, uint32_t loaded_at)
{
    // The adapter: slot A first, then slot B.
    const uint32_t exi = sim::window("exi").base;
    for (unsigned ch = 0; ch < 2 && !exi_channel; ch++) {
        auto *regs = reinterpret_cast<volatile uint32_t *>(exi + ch * 0x14);
        if (gecko_transaction(regs, 0x90000000) == 0x04700000)
            exi_channel = regs;
    }
    puts("baremetal: hello through the USB Gecko on channel ");
    putc(char('0' + (reinterpret_cast<uintptr_t>(exi_channel) - exi) / 0x14));
    putc('\n');
    line("baremetal: entry MSR ", entry_msr);
    line("baremetal: r5 ", r5);
    line("baremetal: loaded at ", loaded_at);
    line("baremetal: device tree at ", tree);
    tree_facts t = scan_tree(reinterpret_cast<const uint8_t *>(uintptr_t(tree)));
    if (!t.valid) {
        puts("baremetal: bad device tree\n");
    } else {
        puts(t.cpu ? "baremetal: cpu node\n" : "baremetal: no cpu node\n");
        puts(t.memory ? "baremetal: memory node\n" : "baremetal: no memory node\n");
        puts("baremetal: command line \"");
        puts(t.bootargs);
        puts("\"\n");
    }

    // A decrementer interrupt: fires once interrupts are on, while the time base runs.
    uint32_t tb0 = bm_mftb();
    bm_mtdec(1000);
    bm_mtmsr(bm_mfmsr() | MSR_EE);
    while (decrementer_hits == 0)
        ;
    bm_mtmsr(bm_mfmsr() & ~MSR_EE);
    uint32_t tb1 = bm_mftb();
    line("baremetal: decrementer interrupts ", decrementer_hits);
    if (tb1 - tb0 >= 1000)
        puts("baremetal: the time base ran past the decrementer period\n");

    // A system call returns its result in r3 to the instruction after the sc.
    uint32_t r = bm_sc(0x77, 41);
    line("baremetal: system call 0x77(41) = ", r);
    if (syscall_srr0 == reinterpret_cast<uintptr_t>(bm_sc_insn) + 4)
        puts("baremetal: system call returned after the sc\n");

    // Console input that arrives within a millisecond of virtual time.
    puts("baremetal: input \"");
    uint32_t start = bm_mftb();
    while (bm_mftb() - start < sim::cpu_table.timebase_frequency / 1000) {
        int c = getc_poll();
        if (c == '\n')
            puts("\\n");
        else if (c >= 0)
            putc(char(c));
    }
    puts("\"\n");

    if (t.valid && equal(t.bootargs, "irq"))
        external_interrupts();
    if (t.valid && equal(t.bootargs, "htab"))
        htab_loads();
    if (t.valid && equal(t.bootargs, "sd"))
        sd_test();
    if (t.valid && equal(t.bootargs, "usb"))
        usb_test();
    if (t.valid && (equal(t.bootargs, "usb-spin") || equal(t.bootargs, "spin")))
        usb_spin_test(equal(t.bootargs, "usb-spin"));
    if (t.valid && equal(t.bootargs, "video"))
        video_test();
    if (t.valid && equal(t.bootargs, "ave"))
        ave_test();
    if (t.valid && equal(t.bootargs, "di"))
        di_test();
    if (t.valid && equal(t.bootargs, "si"))
        si_test();

    if (t.valid && equal(t.bootargs, "power-off")) {
        puts("baremetal: powering off\n");
        write_control(sim::SIM_CONTROL_POWER_OFF);
    } else if (t.valid && equal(t.bootargs, "restart")) {
        puts("baremetal: restarting\n");
        write_control(sim::SIM_CONTROL_RESTART);
    }
    puts("baremetal: halting\n");
}
