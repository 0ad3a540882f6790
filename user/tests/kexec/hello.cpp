// The kexec test's freestanding program: says it runs through the USB Gecko, checks the data
// segment the loader gave it (a pattern, then zeros to the segment's end), and powers the
// console off through wiisim's control register.  Runs in real mode: the addresses are
// physical.
#include <stdint.h>

namespace {

constexpr uint32_t EXI_BASE = 0x0d006800, EXI_CHANNEL_BYTES = 0x14;
constexpr uint32_t SIM_CONTROL = 0x0d01ff00, SIM_CONTROL_POWER_OFF = 1;
// The data segment: PATTERN_BYTES of the pattern, then zeros up to DATA_BYTES.
constexpr uint32_t DATA_ADDR = 0x00810000, PATTERN_BYTES = 256, DATA_BYTES = 0x3000;

volatile uint32_t *gecko;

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
    if (c == '\n')
        putc('\r');
    for (;;)
        if (gecko_transaction(gecko, 0xc0000000) & 0x04000000) {
            gecko_transaction(gecko, 0xb0000000 | uint32_t(uint8_t(c)) << 20);
            return;
        }
}

void puts(const char *s)
{
    while (*s)
        putc(*s++);
}

void putnum(uint32_t v)
{
    char buf[12];
    int n = 0;
    do {
        buf[n++] = char('0' + v % 10);
        v /= 10;
    } while (v);
    while (n)
        putc(buf[--n]);
}

} // namespace

extern "C" {
__attribute__((aligned(16))) char hello_stack[4096];

[[noreturn]] void hello_main()
{
    for (uint32_t ch = 0; ch < 2 && !gecko; ch++) {
        auto *regs = reinterpret_cast<volatile uint32_t *>(EXI_BASE + ch * EXI_CHANNEL_BYTES);
        if (gecko_transaction(regs, 0x90000000) == 0x04700000)
            gecko = regs;
    }
    if (gecko) {
        puts("kexec-hello: the loaded image runs\n");
        const volatile uint8_t *data = reinterpret_cast<const volatile uint8_t *>(DATA_ADDR);
        uint32_t pattern = 0, zeros = 0;
        while (pattern < PATTERN_BYTES && data[pattern] == uint8_t(0xa5 ^ pattern))
            pattern++;
        while (pattern + zeros < DATA_BYTES && data[pattern + zeros] == 0)
            zeros++;
        puts("kexec-hello: data segment: ");
        putnum(pattern);
        puts(" bytes of the pattern, then ");
        putnum(zeros);
        puts(" zero bytes\n");
    }
    *reinterpret_cast<volatile uint32_t *>(SIM_CONTROL) = SIM_CONTROL_POWER_OFF;
    for (;;)
        ;
}
}

__asm__(".globl hello_stack_top\n.set hello_stack_top, hello_stack + 4096\n");
