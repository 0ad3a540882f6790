// The USB Gecko adapter in a memory-card slot as the udbg back-end: EXI immediate transfers of
// one 32-bit command word each, polled.  Early on, the EXI controller is reached through the
// boot BAT of the Hollywood block at 0xfffe0000.
#include <asm/io.h>
#include <asm/mmu_32.h>
#include <asm/udbg.h>
#include <vorel/io.h>
#include <vorel/of.h>
#include <vorel/of_address.h>

namespace vorel {

constexpr unsigned EXI_CSR = 0, EXI_CR = 3, EXI_DATA = 4; // word indexes in a channel block
constexpr unsigned EXI_CHANNEL_WORDS = 0x14 / 4;
constexpr u32 EXI_CSR_SELECT = 0xd0;
constexpr u32 EXI_CR_RW32 = 0x19;
constexpr u32 EXI_CR_TSTART = 0x1;
constexpr u32 UG_IDENTIFY = 0x90000000, UG_ID = 0x04700000;
constexpr u32 UG_TX_STATUS = 0xc0000000, UG_TX = 0xb0000000;
constexpr u32 UG_RX_STATUS = 0xd0000000, UG_RX = 0xa0000000;
constexpr u32 UG_READY = 0x04000000, UG_VALID = 0x08000000;
constexpr unsigned long ug_early_exi_base = 0xfffe6800;

constinit volatile u32 *ug_io_base = nullptr;

// A transaction in two halves: the start puts the command on the wire, the finish waits for the
// transfer to complete, deselects and reads the reply.
static __always_inline void ug_transaction_start(volatile u32 *ch, u32 command)
{
    out_be32(ch + EXI_CSR, EXI_CSR_SELECT);
    out_be32(ch + EXI_DATA, command);
    out_be32(ch + EXI_CR, EXI_CR_RW32);
}

static __always_inline u32 ug_transaction_finish(volatile u32 *ch)
{
    while (in_be32(ch + EXI_CR) & EXI_CR_TSTART)
        ;
    out_be32(ch + EXI_CSR, 0);
    return in_be32(ch + EXI_DATA);
}

static __always_inline u32 ug_transaction_on(volatile u32 *ch, u32 command)
{
    ug_transaction_start(ch, command);
    return ug_transaction_finish(ch);
}

u32 ug_io_transaction(u32 command) { return ug_transaction_on(ug_io_base, command); }

// The EXI channel (memory-card slot) the adapter was found on, -1 when none.
static constinit int ug_channel = -1;

volatile u32 *ug_udbg_probe(volatile u32 *exi_base)
{
    ug_io_base = nullptr;
    ug_channel = -1;
    for (unsigned ch = 0; ch < 2; ch++) {
        volatile u32 *b = exi_base + ch * EXI_CHANNEL_WORDS;
        if (ug_transaction_on(b, UG_IDENTIFY) == UG_ID) {
            ug_io_base = b;
            ug_channel = int(ch);
            break;
        }
    }
    return ug_io_base;
}

int ug_udbg_channel() { return ug_channel; }

// A byte's output is one function, with its transactions in line: the console writes every
// byte through it.
static __always_inline void ug_raw_putc(char c)
{
    volatile u32 *ch = ug_io_base;
    for (int i = 0; i < 101; i++) {
        if (ug_transaction_on(ch, UG_TX_STATUS) & UG_READY) {
            ug_transaction_on(ch, UG_TX | (u32(u8(c)) << 20));
            return;
        }
    }
}

static __always_inline void __ug_putc(char c)
{
    if (!ug_io_base)
        return;
    if (c == '\n')
        ug_raw_putc('\r');
    ug_raw_putc(c);
}

void ug_putc(char c) { __ug_putc(c); }

static int ug_getc()
{
    for (int i = 0; i < 100; i++)
        if (ug_io_transaction(UG_RX_STATUS) & UG_READY)
            break;
    u32 v = ug_io_transaction(UG_RX);
    return (v & UG_VALID) ? int((v >> 16) & 0xff) : -1;
}

void ug_udbg_putc(char c) { __ug_putc(c); }

// udbg_write's loop for the adapter: the bytes up to n or a NUL, each sent as ug_putc sends it
// (a carriage return before a line feed).  While a byte is on the wire the next one is fetched
// and looked at, so the loop's own work overlaps the transfer instead of following it.
int ug_udbg_write(const char *s, int n)
{
    volatile u32 *ch = ug_io_base;
    if (n <= 0 || !s[0])
        return 0;
    int done = 0;
    char c = s[0];
    bool cr = c == '\n'; // the carriage return of a line feed goes first
    for (;;) {
        char out = cr ? '\r' : c;
        bool ready = false;
        if (ch) {
            for (int i = 0; i < 101; i++) {
                if (ug_transaction_on(ch, UG_TX_STATUS) & UG_READY) {
                    ready = true;
                    break;
                }
            }
            if (ready)
                ug_transaction_start(ch, UG_TX | (u32(u8(out)) << 20));
        }
        bool last = false;
        if (cr) {
            cr = false;
        } else {
            done++;
            if (done >= n || !(c = s[done]))
                last = true;
            else
                cr = c == '\n';
        }
        // The next byte is known before the wait below begins.
        asm volatile("" : "+r"(c), "+r"(cr), "+r"(last), "+r"(done));
        if (ready)
            ug_transaction_finish(ch);
        if (last)
            return done;
    }
}

int ug_udbg_getc()
{
    int c;
    while ((c = ug_getc()) < 0)
        ;
    return c;
}

int ug_udbg_getc_poll()
{
    if (!ug_io_base || !(ug_io_transaction(UG_RX_STATUS) & UG_READY))
        return -1;
    return ug_getc();
}

void udbg_init_usbgecko()
{
    if (!ug_udbg_probe(reinterpret_cast<volatile u32 *>(ug_early_exi_base)))
        return;
    udbg_putc_hook = ug_udbg_putc;
    udbg_write_hook = ug_udbg_write;
    udbg_getc_hook = ug_udbg_getc;
    udbg_getc_poll_hook = ug_udbg_getc_poll;
    // Keep the window in the kernel's BAT table so that it survives the final BAT load.
    setbat(1, 0xfffe0000, 0x0d000000, 128 * 1024, 0x5ad);
}

// Once the device tree is unflattened: the adapter found again through the EXI node's own
// mapping, replacing the early window.
void ug_udbg_init()
{
    if (ug_io_base)
        udbg_printf("%s: early -> final\n", __func__);
    device_node *np = of_find_compatible_node(nullptr, nullptr, "nintendo,flipper-exi");
    if (!np) {
        udbg_printf("%s: EXI node not found\n", __func__);
        return;
    }
    auto *exi_io_base = static_cast<volatile u32 *>(of_iomap(np, 0));
    of_node_put(np);
    if (!exi_io_base) {
        udbg_printf("%s: failed to setup EXI io base\n", __func__);
        return;
    }
    if (!ug_udbg_probe(exi_io_base)) {
        udbg_printf("usbgecko_udbg: not found\n");
        iounmap(exi_io_base);
        return;
    }
    udbg_putc_hook = ug_udbg_putc;
    udbg_write_hook = ug_udbg_write;
    udbg_getc_hook = ug_udbg_getc;
    udbg_getc_poll_hook = ug_udbg_getc_poll;
    udbg_printf("usbgecko_udbg: ready\n");
}

} // namespace vorel
