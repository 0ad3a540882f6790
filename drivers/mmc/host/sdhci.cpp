// SD Host Controller Standard driver: register access through the glue, clock, power, bus
// width, speed modes and resets; requests with their DMA (SDMA, ADMA2) or PIO data phase, the
// hard and threaded interrupt handlers and the software time-outs; host set-up from the
// version and capabilities, registration with the MMC core and removal.
#include "sdhci.h"

#include <asm/delay.h>
#include <asm/io.h>

#include <vorel/bitops.h>
#include <vorel/byteorder.h>
#include <vorel/delay.h>
#include <vorel/hrtimer.h>
#include <vorel/sched.h>
#include <vorel/device.h>
#include <vorel/err.h>
#include <vorel/mmc/sdio_func.h>
#include <vorel/errno.h>
#include <vorel/jiffies.h>
#include <vorel/kernel.h>
#include <vorel/mmc/card.h>
#include <vorel/moduleparam.h>
#include <vorel/printk.h>
#include <vorel/fwnode.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

// Runs an MMC host controller from set-up to removal, turning requests from the MMC core into
// register writes and interrupts into completions. A request goes through sdhci_request to
// sdhci_send_command, which programs the data phase and then the command. sdhci_irq feeds the
// command and data handlers, which park a finished request in mrqs_done; the interrupt handler,
// its thread or the work item hands it back to the core. The host lock guards the pointers cmd,
// data_cmd, data and deferred_cmd along this path. sdhci_setup_host must succeed before
// __sdhci_add_host enables interrupts.
unsigned int sdhci_debug_quirks, sdhci_debug_quirks2;
// Mode 0444 makes both parameters read-only at run time. A non-zero value replaces the whole quirk
// word in __sdhci_read_caps rather than adding bits to it, so it must also contain the glue's
// quirks that are still wanted.
module_param_named("sdhci.", debug_quirks, sdhci_debug_quirks, uint, 0444);
module_param_named("sdhci.", debug_quirks2, sdhci_debug_quirks2, uint, 0444);

#define DRIVER_NAME "sdhci"
// The macro uses a variable named host from the place where it is expanded, so it works only in
// functions that have one.
#define SDHCI_DUMP(f, ...) pr_err("%s: " DRIVER_NAME ": " f, mmc_hostname(host->mmc), ##__VA_ARGS__)

static inline sdhci_host *mmc_to_sdhci(mmc_host *mmc) { return static_cast<sdhci_host *>(mmc_priv(mmc)); }

// ---- Register access -------------------------------------------------------------------------

static volatile u8 __iomem *reg_addr(sdhci_host *host, int reg)
{
    return static_cast<volatile u8 __iomem *>(host->ioaddr) + reg;
}

void sdhci_writel(sdhci_host *host, u32 val, int reg)
{
    // A hook replaces the access completely, including barriers and byte order. Without one, the
    // value is swapped here because the standard register file is little-endian while out_be32
    // stores big-endian.
    if (host->ops->write_l)
        return host->ops->write_l(host, val, reg);
    mb();
    out_be32(reinterpret_cast<volatile u32 __iomem *>(reg_addr(host, reg)), swab32(val));
}
void sdhci_writew(sdhci_host *host, u16 val, int reg)
{
    if (host->ops->write_w)
        return host->ops->write_w(host, val, reg);
    mb();
    out_be16(reinterpret_cast<volatile u16 __iomem *>(reg_addr(host, reg)), swab16(val));
}
void sdhci_writeb(sdhci_host *host, u8 val, int reg)
{
    if (host->ops->write_b)
        return host->ops->write_b(host, val, reg);
    mb();
    out_8(reg_addr(host, reg), val);
}
u32 sdhci_readl(sdhci_host *host, int reg)
{
    if (host->ops->read_l)
        return host->ops->read_l(host, reg);
    // The isync after the load keeps later instructions from running before the device has
    // answered, so code that acts on a status bit really acts after the read.
    u32 v = swab32(in_be32(reinterpret_cast<volatile u32 __iomem *>(reg_addr(host, reg))));
    isync();
    return v;
}
u16 sdhci_readw(sdhci_host *host, int reg)
{
    if (host->ops->read_w)
        return host->ops->read_w(host, reg);
    u16 v = swab16(in_be16(reinterpret_cast<volatile u16 __iomem *>(reg_addr(host, reg))));
    isync();
    return v;
}
u8 sdhci_readb(sdhci_host *host, int reg)
{
    if (host->ops->read_b)
        return host->ops->read_b(host, reg);
    u8 v = in_8(reg_addr(host, reg));
    isync();
    return v;
}

// Polls every 10 us until (read() & mask) == want or timeout_us passed; true when it matched.
template <typename F> static bool poll_us(F read, unsigned timeout_us)
{
    // At the limit the condition is read once more, so a bit that was set during the last delay
    // still counts as success. The wait is a busy loop and thus usable under the host lock, but it
    // can hold the processor for the full time-out.
    for (unsigned waited = 0;; waited += 10) {
        if (read())
            return true;
        if (waited >= timeout_us)
            return read();
        udelay(10);
    }
}

// ---- Register dump ---------------------------------------------------------------------------

void sdhci_dumpregs(sdhci_host *host)
{
    SDHCI_DUMP("============ SDHCI REGISTER DUMP ===========\n");
    SDHCI_DUMP("Sys addr:  0x%08x | Version:  0x%08x\n", sdhci_readl(host, SDHCI_DMA_ADDRESS),
               sdhci_readw(host, SDHCI_HOST_VERSION));
    SDHCI_DUMP("Blk size:  0x%08x | Blk cnt:  0x%08x\n", sdhci_readw(host, SDHCI_BLOCK_SIZE),
               sdhci_readw(host, SDHCI_BLOCK_COUNT));
    SDHCI_DUMP("Argument:  0x%08x | Trn mode: 0x%08x\n", sdhci_readl(host, SDHCI_ARGUMENT),
               sdhci_readw(host, SDHCI_TRANSFER_MODE));
    SDHCI_DUMP("Present:   0x%08x | Host ctl: 0x%08x\n", sdhci_readl(host, SDHCI_PRESENT_STATE),
               sdhci_readb(host, SDHCI_HOST_CONTROL));
    SDHCI_DUMP("Power:     0x%08x | Blk gap:  0x%08x\n", sdhci_readb(host, SDHCI_POWER_CONTROL),
               sdhci_readb(host, SDHCI_BLOCK_GAP_CONTROL));
    SDHCI_DUMP("Wake-up:   0x%08x | Clock:    0x%08x\n", sdhci_readb(host, SDHCI_WAKE_UP_CONTROL),
               sdhci_readw(host, SDHCI_CLOCK_CONTROL));
    SDHCI_DUMP("Timeout:   0x%08x | Int stat: 0x%08x\n", sdhci_readb(host, SDHCI_TIMEOUT_CONTROL),
               sdhci_readl(host, SDHCI_INT_STATUS));
    SDHCI_DUMP("Int enab:  0x%08x | Sig enab: 0x%08x\n", sdhci_readl(host, SDHCI_INT_ENABLE),
               sdhci_readl(host, SDHCI_SIGNAL_ENABLE));
    SDHCI_DUMP("ACmd stat: 0x%08x | Slot int: 0x%08x\n", sdhci_readw(host, SDHCI_AUTO_CMD_STATUS),
               sdhci_readw(host, SDHCI_SLOT_INT_STATUS));
    SDHCI_DUMP("Caps:      0x%08x | Caps_1:   0x%08x\n", sdhci_readl(host, SDHCI_CAPABILITIES),
               sdhci_readl(host, SDHCI_CAPABILITIES_1));
    SDHCI_DUMP("Cmd:       0x%08x | Max curr: 0x%08x\n", sdhci_readw(host, SDHCI_COMMAND),
               sdhci_readl(host, SDHCI_MAX_CURRENT));
    SDHCI_DUMP("Resp[0]:   0x%08x | Resp[1]:  0x%08x\n", sdhci_readl(host, SDHCI_RESPONSE),
               sdhci_readl(host, SDHCI_RESPONSE + 4));
    SDHCI_DUMP("Resp[2]:   0x%08x | Resp[3]:  0x%08x\n", sdhci_readl(host, SDHCI_RESPONSE + 8),
               sdhci_readl(host, SDHCI_RESPONSE + 12));
    SDHCI_DUMP("Host ctl2: 0x%08x\n", sdhci_readw(host, SDHCI_HOST_CONTROL2));
    // The ADMA error and pointer registers are printed only when ADMA is in use, and the upper
    // pointer half only with 64-bit addressing.
    if (host->flags & SDHCI_USE_ADMA) {
        if (host->flags & SDHCI_USE_64_BIT_DMA)
            SDHCI_DUMP("ADMA Err:  0x%08x | ADMA Ptr: 0x%08x%08x\n", sdhci_readl(host, SDHCI_ADMA_ERROR),
                       sdhci_readl(host, SDHCI_ADMA_ADDRESS_HI), sdhci_readl(host, SDHCI_ADMA_ADDRESS));
        else
            SDHCI_DUMP("ADMA Err:  0x%08x | ADMA Ptr: 0x%08x\n", sdhci_readl(host, SDHCI_ADMA_ERROR),
                       sdhci_readl(host, SDHCI_ADMA_ADDRESS));
    }
    if (host->ops->dump_uhs2_regs)
        host->ops->dump_uhs2_regs(host);
    if (host->ops->dump_vendor_regs)
        host->ops->dump_vendor_regs(host);
    SDHCI_DUMP("============================================\n");
}

// ---- Interrupt enables and card detection ----------------------------------------------------

static void sdhci_set_ier(sdhci_host *host)
{
    // The first register lets an event show up in the status, the second lets it raise the
    // interrupt line. Both are loaded from host->ier, so a change to ier has no effect on the
    // hardware until this runs.
    sdhci_writel(host, host->ier, SDHCI_INT_ENABLE);
    sdhci_writel(host, host->ier, SDHCI_SIGNAL_ENABLE);
}

// True for commands that occupy the data line: those with a data phase and those whose response is
// followed by busy signalling. The choice decides which inhibit bit is checked, which timer is
// used and whether data_cmd is set.
static bool sdhci_data_line_cmd(const mmc_command *cmd) { return cmd->data || (cmd->flags & MMC_RSP_BUSY); }

static void sdhci_set_card_detection(sdhci_host *host, bool enable)
{
    // The controller's own detection is left alone when it is known not to work, when the card
    // cannot be removed, or when a GPIO does the job.
    if ((host->quirks & SDHCI_QUIRK_BROKEN_CARD_DETECTION) || !mmc_card_is_removable(host->mmc) ||
        mmc_host_can_gpio_cd(host->mmc))
        return;
    if (enable) {
        // Only the event that can happen next is armed: removal while a card is present, insertion
        // while the slot is empty. sdhci_irq flips the pair in the same way after each change.
        u32 present = sdhci_readl(host, SDHCI_PRESENT_STATE) & SDHCI_CARD_PRESENT;
        host->ier |= present ? SDHCI_INT_CARD_REMOVE : SDHCI_INT_CARD_INSERT;
    } else {
        host->ier &= ~(SDHCI_INT_CARD_REMOVE | SDHCI_INT_CARD_INSERT);
    }
    sdhci_set_ier(host);
}

void sdhci_set_data_timeout_irq(sdhci_host *host, bool enable)
{
    // Called when the software timer takes over from the hardware time-out and again when the
    // hardware one returns. The change goes through ier, so it survives later rewrites of the
    // enable registers.
    if (enable)
        host->ier |= SDHCI_INT_DATA_TIMEOUT;
    else
        host->ier &= ~SDHCI_INT_DATA_TIMEOUT;
    sdhci_set_ier(host);
}

// ---- Resets ----------------------------------------------------------------------------------

void sdhci_reset(sdhci_host *host, u8 mask)
{
    // The controller clears the written bits itself when the reset is finished, which is what the
    // poll below waits for, for up to 100 ms.
    sdhci_writeb(host, mask, SDHCI_SOFTWARE_RESET);
    if (mask & SDHCI_RESET_ALL) {
        // A full reset also stops the clock. Zeroing the cached rate makes the next
        // sdhci_set_ios_common see a difference and program the divider again.
        host->clock = 0;
        if (host->quirks2 & SDHCI_QUIRK2_CARD_ON_NEEDS_BUS_ON)
            host->bus_on = false;
    }
    if (!poll_us([&] { return !(sdhci_readb(host, SDHCI_SOFTWARE_RESET) & mask); }, 100000)) {
        pr_err("%s: Reset 0x%x never completed.\n", mmc_hostname(host->mmc), unsigned(mask));
        sdhci_dumpregs(host);
    }
}

static bool sdhci_do_reset(sdhci_host *host, u8 mask)
{
    // With this quirk a reset is skipped while the slot is empty, and false tells the caller that
    // the registers kept their contents.
    if (host->quirks & SDHCI_QUIRK_NO_CARD_NO_RESET) {
        mmc_host *mmc = host->mmc;
        if (!mmc->ops->get_cd(mmc))
            return false;
    }
    host->ops->reset(host, mask);
    return true;
}

bool sdhci_reset_for_all(sdhci_host *host)
{
    if (sdhci_do_reset(host, SDHCI_RESET_ALL)) {
        // A full reset drops the glue's DMA enable and the preset setting, so the first is redone
        // and the cached flag for the second is cleared. When the reset was skipped both are left
        // as they are.
        if ((host->flags & (SDHCI_USE_SDMA | SDHCI_USE_ADMA)) && host->ops->enable_dma)
            host->ops->enable_dma(host);
        host->preset_enabled = false;
        return true;
    }
    return false;
}

static void sdhci_reset_for_reason(sdhci_host *host, sdhci_reset_reason reason)
{
    // Some controllers need both lines reset in a single write; for them the reason no longer
    // matters, and even a data-only request resets the command line as well.
    if (host->quirks2 & SDHCI_QUIRK2_ISSUE_CMD_DAT_RESET_TOGETHER) {
        sdhci_do_reset(host, SDHCI_RESET_CMD | SDHCI_RESET_DATA);
        return;
    }
    switch (reason) {
    case SDHCI_RESET_FOR_INIT:
        sdhci_do_reset(host, SDHCI_RESET_CMD | SDHCI_RESET_DATA);
        break;
    case SDHCI_RESET_FOR_REQUEST_ERROR:
    case SDHCI_RESET_FOR_TUNING_ABORT:
    case SDHCI_RESET_FOR_CARD_REMOVED:
    case SDHCI_RESET_FOR_CQE_RECOVERY:
        // The two lines are reset one after the other, each waiting for completion before the next
        // starts.
        sdhci_do_reset(host, SDHCI_RESET_CMD);
        sdhci_do_reset(host, SDHCI_RESET_DATA);
        break;
    case SDHCI_RESET_FOR_REQUEST_ERROR_DATA_ONLY:
        // The command line is spared because another command may still be in flight on it.
        sdhci_do_reset(host, SDHCI_RESET_DATA);
        break;
    }
}

void sdhci_enable_v4_mode(sdhci_host *host)
{
    // The flag is remembered because a full reset clears the register bit; sdhci_init and
    // __sdhci_read_caps use it to switch the mode on again after their resets.
    host->v4_mode = true;
    u16 ctrl2 = sdhci_readw(host, SDHCI_HOST_CONTROL2);
    if (!(ctrl2 & SDHCI_CTRL_V4_MODE))
        sdhci_writew(host, ctrl2 | SDHCI_CTRL_V4_MODE, SDHCI_HOST_CONTROL2);
}

static void sdhci_do_enable_v4_mode(sdhci_host *host)
{
    if (host->v4_mode)
        sdhci_enable_v4_mode(host);
}

static void sdhci_init(sdhci_host *host, bool soft)
{
    mmc_host *mmc = host->mmc;
    bool done;
    // A soft start resets only the command and data lines, a hard one resets the whole controller.
    // Either way the interrupt mask is rebuilt from the default, so card detection and SDIO
    // interrupts have to be enabled again by whoever needs them.
    if (soft)
        done = (sdhci_reset_for_reason(host, SDHCI_RESET_FOR_INIT), true);
    else
        done = sdhci_reset_for_all(host);
    (void)done;
    sdhci_do_enable_v4_mode(host);
    host->ier = SDHCI_INT_DEFAULT;
    // The re-tuning interrupt is wanted only in modes 1 and 2; mode 0 relies on the period that
    // sdhci_execute_tuning hands to the core.
    if (host->tuning_mode == 1 || host->tuning_mode == 2)
        host->ier |= SDHCI_INT_RETUNE;
    sdhci_set_ier(host);
    host->cqe_on = false;
    if (soft) {
        // With the cached clock at zero and reinit_uhs set, set_ios cannot take its early exit and
        // programs clock, timing and driver strength in full.
        host->clock = 0;
        host->reinit_uhs = true;
        mmc->ops->set_ios(mmc, &mmc->ios);
    }
}

static void sdhci_reinit(sdhci_host *host)
{
    // The armed detection events are saved before sdhci_init rebuilds ier. If the pair armed
    // afterwards differs, for example insertion before and removal now, the card state changed
    // during the reset and the core is told to look after 200 ms.
    u32 cd = host->ier & SDHCI_INT_CD_MASK;
    sdhci_init(host, false);
    sdhci_set_card_detection(host, true);
    // A card that came or went while the controller was reset has no interrupt to tell it.
    if (cd != (host->ier & SDHCI_INT_CD_MASK))
        mmc_detect_change(host->mmc, msecs_to_jiffies(200));
}

// ---- LED -------------------------------------------------------------------------------------

static void sdhci_led(sdhci_host *host, bool on)
{
    if (host->quirks & SDHCI_QUIRK_NO_LED)
        return;
    // The host control register also holds bus width, speed and DMA selection, hence the read and
    // write back of all the other bits.
    u8 ctrl = sdhci_readb(host, SDHCI_HOST_CONTROL);
    sdhci_writeb(host, on ? ctrl | SDHCI_CTRL_LED : ctrl & ~SDHCI_CTRL_LED, SDHCI_HOST_CONTROL);
}

// ---- Clock -----------------------------------------------------------------------------------

static int sdhci_preset_reg(sdhci_host *host)
{
    // Timings that share electrical settings share a preset register, for instance SDR104 and
    // HS200. An unlisted timing is reported and treated as SDR12.
    switch (host->timing) {
    case MMC_TIMING_MMC_HS:
    case MMC_TIMING_SD_HS:
        return SDHCI_PRESET_FOR_HS;
    case MMC_TIMING_UHS_SDR12:
        return SDHCI_PRESET_FOR_SDR12;
    case MMC_TIMING_UHS_SDR25:
        return SDHCI_PRESET_FOR_SDR25;
    case MMC_TIMING_UHS_SDR50:
        return SDHCI_PRESET_FOR_SDR50;
    case MMC_TIMING_UHS_SDR104:
    case MMC_TIMING_MMC_HS200:
        return SDHCI_PRESET_FOR_SDR104;
    case MMC_TIMING_UHS_DDR50:
    case MMC_TIMING_MMC_DDR52:
        return SDHCI_PRESET_FOR_DDR50;
    case MMC_TIMING_MMC_HS400:
    case MMC_TIMING_UHS2_SPEED_A:
    case MMC_TIMING_UHS2_SPEED_A_HD:
    case MMC_TIMING_UHS2_SPEED_B:
    case MMC_TIMING_UHS2_SPEED_B_HD:
        return SDHCI_PRESET_FOR_HS400;
    default:
        pr_warn("%s: Invalid UHS-I mode selected\n", mmc_hostname(host->mmc));
        return SDHCI_PRESET_FOR_SDR12;
    }
}

u16 sdhci_calc_clk(sdhci_host *host, unsigned int clock, unsigned int *actual_clock)
{
    // Returns the divider bits for the clock register and stores the resulting rate in
    // actual_clock. real_div is the true division, div the encoded field. Candidates are tried
    // from the fastest down, so the result is the highest rate not above the request, unless even
    // the largest divider is too fast.
    u32 div = 0, real_div = 0, clk_mul = 1;
    u16 clk = 0;
    bool chosen = false;

    if (host->version >= SDHCI_SPEC_300) {
        if (host->preset_enabled) {
            // The register is read as the base value and the divider bits are ORed in below. This
            // works because sdhci_set_clock has just written 0; old divider bits would otherwise
            // mix with the new ones.
            clk = sdhci_readw(host, SDHCI_CLOCK_CONTROL);
            u16 pre = sdhci_readw(host, sdhci_preset_reg(host));
            // The low ten bits of a preset are the divider field and bit 0x400 selects the
            // programmable clock. In that mode a field of n divides by n + 1; otherwise it divides
            // by 2n, with 0 meaning the undivided base clock.
            div = pre & 0x3ff;
            if (host->clk_mul && (pre & 0x400)) {
                clk = SDHCI_PROG_CLOCK_MODE;
                real_div = div + 1;
                clk_mul = host->clk_mul;
            } else {
                real_div = max(1u, 2 * div);
            }
            chosen = true;
        } else if (host->clk_mul) {
            // The programmable clock multiplies the base clock first, in 64 bits so that the
            // product cannot overflow. When no divider up to 1024 is enough, div ends at 1025, the
            // check after the loop fails and the ordinary divider is used instead.
            for (div = 1; div <= 1024; div++)
                if (u64(host->max_clk) * host->clk_mul / div <= clock)
                    break;
            if (u64(host->max_clk) * host->clk_mul / div <= clock) {
                clk = SDHCI_PROG_CLOCK_MODE;
                real_div = div;
                clk_mul = host->clk_mul;
                // The field stores the divisor minus one, so dividing by 1 is encoded as 0.
                div--;
                chosen = true;
            }
        }
        if (!chosen) {
            // Version 3 dividers are 1 or any even number. With a 200 MHz base and 52 MHz
            // requested, 2 gives 100 MHz and 4 gives 50 MHz, so real_div is 4, the field becomes 2
            // and actual_clock is 50 MHz.
            if (host->max_clk <= clock) {
                div = 1;
            } else {
                for (div = 2; div < SDHCI_MAX_DIV_SPEC_300; div += 2)
                    if (host->max_clk / div <= clock)
                        break;
            }
            real_div = div;
            div >>= 1;
            // Controllers with this quirk cannot take a zero field at a base clock of 25 MHz or
            // less, so the field becomes 1. real_div was taken before this step and is not
            // changed.
            if ((host->quirks2 & SDHCI_QUIRK2_CLOCK_DIV_ZERO_BROKEN) && !div && host->max_clk <= 25000000)
                div = 1;
        }
    } else {
        if (clock >= host->max_clk) {
            div = 1;
        } else {
            // Older versions accept only powers of two. From 50 MHz down to 400 kHz the loop stops
            // at 128, which gives 390625 Hz and the field value 64.
            for (div = 2; div < SDHCI_MAX_DIV_SPEC_200; div *= 2)
                if (host->max_clk / div <= clock)
                    break;
        }
        real_div = div;
        div >>= 1;
    }
    if (real_div)
        *actual_clock = u32(u64(host->max_clk) * clk_mul / real_div);
    // The ten-bit field is split: its low eight bits go to bits 15-8 and its top two to bits 7-6.
    // A field of 300 (0x12c) becomes 0x2c00 | 0x40 = 0x2c40.
    clk |= u16((div & 0xff) << 8);
    clk |= u16(((div & 0x300) >> 8) << 6);
    return clk;
}

void sdhci_enable_clk(sdhci_host *host, u16 clk)
{
    // The clock is started in stages: first the internal oscillator, then, on version 4.10 and
    // later in v4 mode, the PLL, and last the output to the card. A stage that does not become
    // stable ends the sequence, so the card gets no clock.
    clk |= SDHCI_CLOCK_INT_EN;
    sdhci_writew(host, clk, SDHCI_CLOCK_CONTROL);
    // The lambda stores each value it reads in clk, so the stages below add their bits to what the
    // register really holds.
    if (!poll_us([&] { return (clk = sdhci_readw(host, SDHCI_CLOCK_CONTROL)) & SDHCI_CLOCK_INT_STABLE; }, 150000)) {
        pr_err("%s: Internal clock never stabilised.\n", mmc_hostname(host->mmc));
        sdhci_dumpregs(host);
        return;
    }
    if (host->version >= SDHCI_SPEC_410 && host->v4_mode) {
        clk |= SDHCI_CLOCK_PLL_EN;
        // The stable bit is cleared in the local value before the PLL is enabled, so that the
        // following poll waits for a fresh report rather than for the one already seen.
        clk &= ~SDHCI_CLOCK_INT_STABLE;
        sdhci_writew(host, clk, SDHCI_CLOCK_CONTROL);
        if (!poll_us([&] { return (clk = sdhci_readw(host, SDHCI_CLOCK_CONTROL)) & SDHCI_CLOCK_INT_STABLE; },
                     150000)) {
            pr_err("%s: PLL clock never stabilised.\n", mmc_hostname(host->mmc));
            sdhci_dumpregs(host);
            return;
        }
    }
    clk |= SDHCI_CLOCK_CARD_EN;
    sdhci_writew(host, clk, SDHCI_CLOCK_CONTROL);
}

void sdhci_set_clock(sdhci_host *host, unsigned int clock)
{
    // The clock is stopped before the divider changes, so the card does not see a clock whose rate
    // changes while it runs. A request for 0 ends here with the clock off and actual_clock at 0.
    host->mmc->actual_clock = 0;
    sdhci_writew(host, 0, SDHCI_CLOCK_CONTROL);
    if (!clock)
        return;
    u16 clk = sdhci_calc_clk(host, clock, &host->mmc->actual_clock);
    sdhci_enable_clk(host, clk);
}

// ---- Power, bus width, speed modes -----------------------------------------------------------

void sdhci_set_power_noreg(sdhci_host *host, unsigned char mode, unsigned short vdd)
{
    u8 pwr = 0;
    if (mode != MMC_POWER_OFF) {
        // vdd is a bit number in the voltage mask, not a voltage: 7 belongs to mask 0x80, the
        // 1.65-1.95 V range, and 20 and 21 belong to 0x00300000. An unknown number leaves pwr at
        // 0, which switches the supply off.
        switch (vdd) {
        case 7:
        case 8:
            pwr = SDHCI_POWER_180;
            break;
        case 17:
        case 18:
            pwr = SDHCI_POWER_300;
            break;
        case 20:
        case 21:
        case 22:
        case 23:
            pwr = SDHCI_POWER_330;
            break;
        default:
            pr_warn("%s: Invalid vdd %#x\n", mmc_hostname(host->mmc), unsigned(vdd));
            break;
        }
    }
    // The cached value skips the write when nothing changes, so repeated set_ios calls do not
    // interrupt the card's supply. The cache holds the voltage bits without the on bit.
    if (host->pwr == pwr)
        return;
    host->pwr = pwr;
    if (!pwr) {
        sdhci_writeb(host, 0, SDHCI_POWER_CONTROL);
        if (host->quirks2 & SDHCI_QUIRK2_CARD_ON_NEEDS_BUS_ON)
            host->bus_on = false;
        return;
    }
    // Power is normally switched off before a new voltage is applied. One quirk forbids that extra
    // write; the next one needs the voltage to be set in a write of its own before the on bit is
    // added.
    if (!(host->quirks & SDHCI_QUIRK_SINGLE_POWER_WRITE))
        sdhci_writeb(host, 0, SDHCI_POWER_CONTROL);
    if (host->quirks & SDHCI_QUIRK_NO_SIMULT_VDD_AND_POWER)
        sdhci_writeb(host, pwr, SDHCI_POWER_CONTROL);
    pwr |= SDHCI_POWER_ON;
    sdhci_writeb(host, pwr, SDHCI_POWER_CONTROL);
    if (host->quirks2 & SDHCI_QUIRK2_CARD_ON_NEEDS_BUS_ON)
        host->bus_on = true;
    // The delay is 10 ms, done as ten waits of 1 ms because udelay is meant for short times.
    if (host->quirks & SDHCI_QUIRK_DELAY_AFTER_POWER)
        for (int i = 0; i < 10; i++)
            udelay(1000);
}

// No card-supply regulator exists on this machine: the built-in sequence always applies.
void sdhci_set_power(sdhci_host *host, unsigned char mode, unsigned short vdd)
{
    sdhci_set_power_noreg(host, mode, vdd);
}

void sdhci_set_power_and_bus_voltage(sdhci_host *host, unsigned char mode, unsigned short vdd)
{
    sdhci_set_power(host, mode, vdd);
}

void sdhci_set_bus_width(sdhci_host *host, int width)
{
    u8 ctrl = sdhci_readb(host, SDHCI_HOST_CONTROL);
    if (width == MMC_BUS_WIDTH_8) {
        ctrl &= ~SDHCI_CTRL_4BITBUS;
        ctrl |= SDHCI_CTRL_8BITBUS;
    } else {
        // The 8-bit flag is touched only on hosts that declare 8-bit support; elsewhere that
        // register bit is left as it was read. Any width other than 4 or 8 falls back to one data
        // line.
        if (host->mmc->caps & MMC_CAP_8_BIT_DATA)
            ctrl &= ~SDHCI_CTRL_8BITBUS;
        if (width == MMC_BUS_WIDTH_4)
            ctrl |= SDHCI_CTRL_4BITBUS;
        else
            ctrl &= ~SDHCI_CTRL_4BITBUS;
    }
    sdhci_writeb(host, ctrl, SDHCI_HOST_CONTROL);
}

void sdhci_set_uhs_signaling(sdhci_host *host, unsigned timing)
{
    // The old mode is masked out first, so a timing with no entry below, such as legacy speed,
    // ends with a mode field of zero.
    u16 ctrl2 = sdhci_readw(host, SDHCI_HOST_CONTROL2) & ~SDHCI_CTRL_UHS_MASK;
    if (timing == MMC_TIMING_MMC_HS200 || timing == MMC_TIMING_UHS_SDR104)
        ctrl2 |= SDHCI_CTRL_UHS_SDR104;
    else if (timing == MMC_TIMING_UHS_SDR12)
        ctrl2 |= SDHCI_CTRL_UHS_SDR12;
    else if (timing == MMC_TIMING_UHS_SDR25)
        ctrl2 |= SDHCI_CTRL_UHS_SDR25;
    else if (timing == MMC_TIMING_UHS_SDR50)
        ctrl2 |= SDHCI_CTRL_UHS_SDR50;
    else if (timing == MMC_TIMING_UHS_DDR50 || timing == MMC_TIMING_MMC_DDR52)
        ctrl2 |= SDHCI_CTRL_UHS_DDR50;
    else if (timing == MMC_TIMING_MMC_HS400)
        ctrl2 |= SDHCI_CTRL_HS400;
    sdhci_writew(host, ctrl2, SDHCI_HOST_CONTROL2);
}

void sdhci_enable_preset_value(sdhci_host *host, bool enable)
{
    // Presets exist from version 3 on. The cached state avoids a register access when nothing
    // changes, and sdhci_reset_for_all clears it because a full reset also clears the register
    // bit.
    if (host->version < SDHCI_SPEC_300 || host->preset_enabled == enable)
        return;
    u16 ctrl = sdhci_readw(host, SDHCI_HOST_CONTROL2);
    if (enable)
        ctrl |= SDHCI_CTRL_PRESET_VAL_ENABLE;
    else
        ctrl &= ~SDHCI_CTRL_PRESET_VAL_ENABLE;
    sdhci_writew(host, ctrl, SDHCI_HOST_CONTROL2);
    if (enable)
        host->flags |= SDHCI_PV_ENABLED;
    else
        host->flags &= ~SDHCI_PV_ENABLED;
    host->preset_enabled = enable;
}

static bool sdhci_timing_has_preset(unsigned char timing)
{
    // This relies on the order of the timing constants: all values from SDR12 to DDR52 count as
    // having a preset register.
    return timing >= MMC_TIMING_UHS_SDR12 && timing <= MMC_TIMING_MMC_DDR52;
}

static bool sdhci_preset_needed(sdhci_host *host, unsigned char timing)
{
    return !(host->quirks2 & SDHCI_QUIRK2_PRESET_VALUE_BROKEN) && sdhci_timing_has_preset(timing);
}

static bool sdhci_presetable_values_change(sdhci_host *host, mmc_ios *ios)
{
    // Tells sdhci_set_ios that its short cut is not allowed: presets are off and either ought to
    // be switched on for this timing or the driver strength has changed.
    return !host->preset_enabled && (sdhci_preset_needed(host, ios->timing) || host->drv_type != ios->drv_type);
}

void sdhci_set_ios_common(mmc_host *mmc, mmc_ios *ios)
{
    sdhci_host *host = mmc_to_sdhci(mmc);
    if (ios->power_mode == MMC_POWER_OFF) {
        // Signals are masked before the controller is reset, so that powering off does not raise
        // interrupts. sdhci_reinit then resets it, restores the default mask and arms card
        // detection again.
        sdhci_writel(host, 0, SDHCI_SIGNAL_ENABLE);
        sdhci_reinit(host);
    }
    // During power-up the preset values are switched off, so that clock and driver strength come
    // from the explicit settings until a speed mode turns presets on again.
    if (host->version >= SDHCI_SPEC_300 && ios->power_mode == MMC_POWER_UP &&
        !(host->quirks2 & SDHCI_QUIRK2_PRESET_VALUE_BROKEN))
        sdhci_enable_preset_value(host, false);
    // A request for clock 0 is passed on even when the cached value is already 0, so the clock is
    // sure to be stopped.
    if (!ios->clock || ios->clock != host->clock) {
        host->ops->set_clock(host, ios->clock);
        host->clock = ios->clock;
        if ((host->quirks & SDHCI_QUIRK_DATA_TIMEOUT_USES_SDCLK) && host->clock) {
            // On these hosts the data time-out counts card clock cycles, so its limits change with
            // every rate. timeout_clk is in kHz and the result in milliseconds: 1 << 27 cycles at
            // 50000 kHz allow 2684 ms.
            host->timeout_clk = (mmc->actual_clock ? mmc->actual_clock : host->clock) / 1000;
            u32 count = host->ops->get_max_timeout_count ? host->ops->get_max_timeout_count(host) : 1u << 27;
            mmc->max_busy_timeout = count / host->timeout_clk;
        }
    }
}

void sdhci_set_ios(mmc_host *mmc, mmc_ios *ios)
{
    sdhci_host *host = mmc_to_sdhci(mmc);
    // reinit_uhs is a one-shot request for full programming. It is taken and cleared before the
    // early returns, so it does not carry over to a later call.
    bool reinit_uhs = host->reinit_uhs;
    host->reinit_uhs = false;
    if (ios->power_mode == MMC_POWER_UNDEFINED)
        return;
    if (host->flags & SDHCI_DEVICE_DEAD)
        return;
    // This has to be worked out before sdhci_set_ios_common, which overwrites host->clock with the
    // new rate.
    bool turning_on_clk = ios->clock != host->clock && ios->clock && !host->clock;

    sdhci_set_ios_common(mmc, ios);

    if (host->ops->set_power)
        host->ops->set_power(host, ios->power_mode, ios->vdd);
    else
        sdhci_set_power(host, ios->power_mode, ios->vdd);
    if (host->ops->platform_send_init_74_clocks)
        host->ops->platform_send_init_74_clocks(host, ios->power_mode);
    host->ops->set_bus_width(host, ios->bus_width);

    // When the clock is merely switched on again after a pause and timing, presets and driver
    // strength are unchanged, the rest is skipped. That saves the stop and restart of the clock
    // that a mode change needs.
    if (!reinit_uhs && turning_on_clk && host->timing == ios->timing && host->version >= SDHCI_SPEC_300 &&
        !sdhci_presetable_values_change(host, ios))
        return;

    u8 ctrl = sdhci_readb(host, SDHCI_HOST_CONTROL);
    if (!(host->quirks & SDHCI_QUIRK_NO_HISPD_BIT)) {
        switch (ios->timing) {
        case MMC_TIMING_MMC_HS:
        case MMC_TIMING_SD_HS:
        case MMC_TIMING_UHS_SDR25:
        case MMC_TIMING_UHS_SDR50:
        case MMC_TIMING_UHS_SDR104:
        case MMC_TIMING_UHS_DDR50:
        case MMC_TIMING_MMC_DDR52:
        case MMC_TIMING_MMC_HS200:
        case MMC_TIMING_MMC_HS400:
            ctrl |= SDHCI_CTRL_HISPD;
            break;
        default:
            ctrl &= ~SDHCI_CTRL_HISPD;
            break;
        }
    }

    if (host->version >= SDHCI_SPEC_300) {
        // The card clock is gated while the high-speed bit, driver strength and signalling mode
        // change, since a switch under a running clock could send glitches to the card. The
        // set_clock call at the end starts it again.
        u16 clk = sdhci_readw(host, SDHCI_CLOCK_CONTROL);
        if (clk & SDHCI_CLOCK_CARD_EN) {
            clk &= ~SDHCI_CLOCK_CARD_EN;
            sdhci_writew(host, clk, SDHCI_CLOCK_CONTROL);
        }
        sdhci_writeb(host, ctrl, SDHCI_HOST_CONTROL);
        // With presets on, the controller picks the driver strength itself, so the field is
        // written only while they are off.
        if (!host->preset_enabled) {
            u16 ctrl2 = sdhci_readw(host, SDHCI_HOST_CONTROL2) & ~SDHCI_CTRL_DRV_TYPE_MASK;
            switch (ios->drv_type) {
            case MMC_SET_DRIVER_TYPE_A:
                ctrl2 |= SDHCI_CTRL_DRV_TYPE_A;
                break;
            case MMC_SET_DRIVER_TYPE_B:
                ctrl2 |= SDHCI_CTRL_DRV_TYPE_B;
                break;
            case MMC_SET_DRIVER_TYPE_C:
                ctrl2 |= SDHCI_CTRL_DRV_TYPE_C;
                break;
            case MMC_SET_DRIVER_TYPE_D:
                ctrl2 |= SDHCI_CTRL_DRV_TYPE_D;
                break;
            default:
                pr_warn("%s: invalid driver type, default to driver type B\n", mmc_hostname(mmc));
                ctrl2 |= SDHCI_CTRL_DRV_TYPE_B;
                break;
            }
            sdhci_writew(host, ctrl2, SDHCI_HOST_CONTROL2);
            host->drv_type = ios->drv_type;
        }
        host->ops->set_uhs_signaling(host, ios->timing);
        host->timing = ios->timing;
        // Enabling presets makes the hardware use its own strength, which sits in the top two bits
        // of the preset register: 0xc000 gives type 3. It is copied back to ios and the cache so
        // that both match what is in force.
        if (sdhci_preset_needed(host, ios->timing)) {
            sdhci_enable_preset_value(host, true);
            u16 preset = sdhci_readw(host, sdhci_preset_reg(host));
            ios->drv_type = u8(preset >> 14);
            host->drv_type = ios->drv_type;
        }
        // Besides restarting the clock, this call recomputes the divider, because sdhci_calc_clk
        // reads it from the preset register when presets have just been enabled.
        host->ops->set_clock(host, host->clock);
    } else {
        sdhci_writeb(host, ctrl, SDHCI_HOST_CONTROL);
    }
}

int sdhci_start_signal_voltage_switch(mmc_host *mmc, mmc_ios *ios)
{
    sdhci_host *host = mmc_to_sdhci(mmc);
    // Before version 3 there is no voltage control bit to switch, so the call succeeds without
    // doing anything.
    if (host->version < SDHCI_SPEC_300)
        return 0;
    u16 ctrl = sdhci_readw(host, SDHCI_HOST_CONTROL2);
    switch (ios->signal_voltage) {
    case MMC_SIGNAL_VOLTAGE_330:
        if (!(host->flags & SDHCI_SIGNALING_330))
            return -EINVAL;
        ctrl &= ~SDHCI_CTRL_VDD_180;
        sdhci_writew(host, ctrl, SDHCI_HOST_CONTROL2);
        // The supply gets 5 ms to settle before the bit is read back. A bit that did not stay as
        // written means the switch failed, and -EAGAIN lets the caller tell this from -EINVAL, a
        // voltage the host does not offer.
        fsleep(5000);
        if (!(sdhci_readw(host, SDHCI_HOST_CONTROL2) & SDHCI_CTRL_VDD_180))
            return 0;
        pr_warn("%s: 3.3V regulator output did not become stable\n", mmc_hostname(mmc));
        return -EAGAIN;
    case MMC_SIGNAL_VOLTAGE_180:
        if (!(host->flags & SDHCI_SIGNALING_180))
            return -EINVAL;
        ctrl |= SDHCI_CTRL_VDD_180;
        sdhci_writew(host, ctrl, SDHCI_HOST_CONTROL2);
        // The glue hook runs between setting the bit and checking it, so extra board steps can
        // take part in the switch.
        if (host->ops->voltage_switch)
            host->ops->voltage_switch(host);
        if (sdhci_readw(host, SDHCI_HOST_CONTROL2) & SDHCI_CTRL_VDD_180)
            return 0;
        pr_warn("%s: 1.8V regulator output did not become stable\n", mmc_hostname(mmc));
        return -EAGAIN;
    case MMC_SIGNAL_VOLTAGE_120:
        if (!(host->flags & SDHCI_SIGNALING_120))
            return -EINVAL;
        return 0;
    default:
        return 0;
    }
}

int sdhci_card_busy(mmc_host *mmc)
{
    sdhci_host *host = mmc_to_sdhci(mmc);
    return !(sdhci_readl(host, SDHCI_PRESENT_STATE) & SDHCI_DATA_0_LVL_MASK);
}

int sdhci_get_cd(mmc_host *mmc)
{
    sdhci_host *host = mmc_to_sdhci(mmc);
    // The sources are asked in order of trust: a dead host has no card, a fixed card is present,
    // then the GPIO, and with broken detection a card is assumed. The controller's own bit comes
    // last.
    if (host->flags & SDHCI_DEVICE_DEAD)
        return 0;
    if (!mmc_card_is_removable(mmc))
        return 1;
    if (mmc_host_can_gpio_cd(mmc))
        return !!mmc_gpio_get_cd(mmc);
    if (host->quirks & SDHCI_QUIRK_BROKEN_CARD_DETECTION)
        return 1;
    return !!(sdhci_readl(host, SDHCI_PRESENT_STATE) & SDHCI_CARD_PRESENT);
}

int sdhci_get_cd_nogpio(mmc_host *mmc)
{
    sdhci_host *host = mmc_to_sdhci(mmc);
    unsigned long flags;
    int ret = 0;
    // This variant takes the host lock itself, so it must not be called with the lock held. It
    // ignores GPIOs and the detection quirk and trusts the controller's bit alone.
    spin_lock_irqsave(&host->lock, flags);
    if (!(host->flags & SDHCI_DEVICE_DEAD))
        ret = !!(sdhci_readl(host, SDHCI_PRESENT_STATE) & SDHCI_CARD_PRESENT);
    spin_unlock_irqrestore(&host->lock, flags);
    return ret;
}

int sdhci_get_ro(mmc_host *mmc)
{
    sdhci_host *host = mmc_to_sdhci(mmc);
    int ret;
    if (host->flags & SDHCI_DEVICE_DEAD)
        return 0;
    // A glue hook gives the final answer; the inversion quirk is not applied to it.
    if (host->ops->get_ro)
        return int(host->ops->get_ro(host));
    if (mmc_host_can_gpio_ro(mmc)) {
        ret = mmc_gpio_get_ro(mmc);
        // Negative errors are passed on unchanged, since inverting them would turn a failure into
        // "writable". A GPIO marked active high also skips the inversion.
        if (ret < 0 || (mmc->caps2 & MMC_CAP2_RO_ACTIVE_HIGH))
            return ret;
    } else {
        // The register bit shows the switch level and is set when writing is allowed, hence the
        // negation.
        ret = !(sdhci_readl(host, SDHCI_PRESENT_STATE) & SDHCI_WRITE_PROTECT);
    }
    if (host->quirks & SDHCI_QUIRK_INVERTED_WRITE_PROTECT)
        ret = !ret;
    return ret;
}

void sdhci_hw_reset(mmc_host *mmc)
{
    sdhci_host *host = mmc_to_sdhci(mmc);
    if (host->ops->hw_reset)
        host->ops->hw_reset(host);
}

// ---- Requests: DMA mapping -------------------------------------------------------------------

static dma_direction mmc_get_dma_dir(const mmc_data *data)
{
    return (data->flags & MMC_DATA_WRITE) ? DIR_TO_DEVICE : DIR_FROM_DEVICE;
}

static int sdhci_pre_dma_transfer(sdhci_host *host, mmc_data *data, int cookie)
{
    // A request that sdhci_pre_req has mapped is not mapped again; its stored segment count is
    // reused. Otherwise the new cookie records who unmaps later: COOKIE_MAPPED leaves it to
    // sdhci_request_done_dma, COOKIE_PRE_MAPPED to sdhci_post_req.
    if (data->host_cookie == COOKIE_PRE_MAPPED)
        return data->sg_count;
    int sg_count;
    if (host->bounce_buffer) {
        // With a bounce buffer the scattered data is gathered into one piece, so the controller
        // sees a single segment. Data for the card is copied in before the buffer is handed to the
        // device; data from the card is copied out on completion.
        unsigned length = data->blksz * data->blocks;
        if (length > host->bounce_buffer_size) {
            pr_err("%s: asked for transfer of %u bytes exceeds bounce buffer %u bytes\n",
                   mmc_hostname(host->mmc), length, host->bounce_buffer_size);
            return -EIO;
        }
        if (mmc_get_dma_dir(data) == DIR_TO_DEVICE) {
            if (host->ops->copy_to_bounce_buffer)
                host->ops->copy_to_bounce_buffer(host, data, length);
            else
                sg_copy_to_buffer(data->sg, data->sg_len, host->bounce_buffer, length);
        }
        __dma_sync_single_for_device(mmc_dev(host->mmc), host->bounce_addr, host->bounce_buffer_size,
                                     mmc_get_dma_dir(data));
        sg_count = 1;
    } else {
        sg_count = int(dma_map_sg_attrs(mmc_dev(host->mmc), data->sg, int(data->sg_len), mmc_get_dma_dir(data), 0));
    }
    // A mapping count of 0 means failure and becomes -ENOSPC. The cookie is then still unmapped,
    // so nothing tries to undo the mapping later.
    if (sg_count == 0)
        return -ENOSPC;
    data->sg_count = sg_count;
    data->host_cookie = cookie;
    return sg_count;
}

void sdhci_pre_req(mmc_host *mmc, mmc_request *mrq)
{
    sdhci_host *host = mmc_to_sdhci(mmc);
    // The cookie is reset first so that a stale value from an earlier use of the same data cannot
    // pass for a valid mapping.
    mrq->data->host_cookie = COOKIE_UNMAPPED;
    // Mapping ahead is possible only without a bounce buffer, which is filled when the request starts.
    if ((host->flags & SDHCI_REQ_USE_DMA) && !host->bounce_buffer)
        sdhci_pre_dma_transfer(host, mrq->data, COOKIE_PRE_MAPPED);
}

void sdhci_post_req(mmc_host *mmc, mmc_request *mrq, int err)
{
    mmc_data *data = mrq->data;
    // Only requests that still own a mapping are unmapped; those finished through
    // sdhci_request_done_dma already carry COOKIE_UNMAPPED.
    if (data->host_cookie != COOKIE_UNMAPPED)
        dma_unmap_sg_attrs(mmc_dev(mmc), data->sg, int(data->sg_len), mmc_get_dma_dir(data), 0);
    data->host_cookie = COOKIE_UNMAPPED;
}

static dma_addr_t sdhci_sdma_address(sdhci_host *host)
{
    return host->bounce_buffer ? host->bounce_addr : sg_dma_address(host->data->sg);
}

static void sdhci_set_sdma_addr(sdhci_host *host, dma_addr_t addr)
{
    // In v4 mode the SDMA address moves to the ADMA address registers. The upper half is written
    // as 0, since the address is cut to 32 bits here.
    if (host->v4_mode) {
        sdhci_writel(host, u32(addr), SDHCI_ADMA_ADDRESS);
        if (host->flags & SDHCI_USE_64_BIT_DMA)
            sdhci_writel(host, 0, SDHCI_ADMA_ADDRESS_HI);
    } else {
        sdhci_writel(host, u32(addr), SDHCI_DMA_ADDRESS);
    }
}

static void sdhci_adma_write_desc(sdhci_host *host, void **desc, dma_addr_t addr, int len, unsigned cmd)
{
    if (host->ops->adma_write_desc) {
        host->ops->adma_write_desc(host, desc, addr, len, cmd);
        return;
    }
    // The descriptor is written byte by byte in little-endian order, whatever the processor uses:
    // two bytes of attributes, two of length, four of address. Longer formats get zeros in the
    // rest, including the upper address half.
    u8 *d = static_cast<u8 *>(*desc);
    // The length field has 16 bits, so 65536 is stored as 0, which ADMA2 reads as 65536. Hosts
    // that cannot take this get a smaller max_adma in sdhci_setup_host.
    u16 attr = u16(cmd), l = u16(len);
    d[0] = u8(attr), d[1] = u8(attr >> 8);
    d[2] = u8(l), d[3] = u8(l >> 8);
    u32 a = u32(addr);
    for (int i = 0; i < 4; i++)
        d[4 + i] = u8(a >> (8 * i));
    for (unsigned i = 8; i < host->desc_sz; i++)
        d[i] = 0;
    *desc = d + host->desc_sz;
}

static void sdhci_adma_table_pre(sdhci_host *host, mmc_data *data, int sg_count)
{
    host->sg_count = sg_count;
    u8 *desc = static_cast<u8 *>(host->adma_table);
    u8 *align = static_cast<u8 *>(host->align_buffer);
    dma_addr_t align_addr = host->align_addr;
    void *d = desc;
    scatterlist *sg;
    int i;
    for_each_sg(data->sg, sg, sg_count, i) {
        dma_addr_t addr = sg_dma_address(sg);
        unsigned len = sg_dma_len(sg);
        // ADMA2 needs aligned addresses, so a misaligned head is carried by a slot in the align
        // buffer. With 4-byte alignment, a segment at 0x1002 has offset 2: one descriptor moves 2
        // bytes through the slot and the next starts at 0x1004.
        unsigned offset = (SDHCI_ADMA2_ALIGN - (addr & SDHCI_ADMA2_MASK)) & SDHCI_ADMA2_MASK;
        if (offset && len) {
            // A segment shorter than its misaligned head goes through the slot completely, and no
            // second descriptor is needed.
            if (offset > len)
                offset = len;
            if (data->flags & MMC_DATA_WRITE) {
                // The head bytes come from the first page of the segment.
                u8 *src = static_cast<u8 *>(sg_virt(sg));
                memcpy(align, src, offset);
            }
            // Slots are used up only by misaligned segments, in list order. sdhci_adma_table_post
            // walks the list in the same way to find the bytes again, so the two must stay in
            // step.
            sdhci_adma_write_desc(host, &d, align_addr, int(offset), ADMA2_TRAN_VALID);
            align += SDHCI_ADMA2_ALIGN;
            align_addr += SDHCI_ADMA2_ALIGN;
            addr += offset;
            len -= offset;
        }
        // Segments above the limit are cut into 32 KiB pieces. With max_adma 65532, a segment of
        // 65535 bytes becomes descriptors of 32768 and 32767 bytes.
        while (len > unsigned(host->max_adma)) {
            int n = 32 * 1024;
            sdhci_adma_write_desc(host, &d, addr, n, ADMA2_TRAN_VALID);
            addr += n;
            len -= n;
        }
        if (len)
            sdhci_adma_write_desc(host, &d, addr, int(len), ADMA2_TRAN_VALID);
        // The table is sized for two descriptors per segment and one at the end; going past that
        // means the segment limits given to the core do not fit the table.
        WARN_ON(static_cast<u8 *>(d) - desc > ptrdiff_t(host->adma_table_sz));
    }
    // The table needs an end mark: either the last data descriptor is flagged, or an extra empty
    // descriptor carries the flag.
    if (host->quirks & SDHCI_QUIRK_NO_ENDATTR_IN_NOPDESC) {
        if (d != desc) {
            u8 *last = static_cast<u8 *>(d) - host->desc_sz;
            last[0] |= ADMA2_END;
        }
    } else {
        sdhci_adma_write_desc(host, &d, 0, 0, ADMA2_NOP_END_VALID);
    }
}

static void sdhci_adma_table_post(sdhci_host *host, mmc_data *data)
{
    // Writes were copied into the slots before the transfer. For reads, the head bytes of
    // misaligned segments have landed in the slots and must be moved to where they belong.
    if (!(data->flags & MMC_DATA_READ))
        return;
    u8 *align = static_cast<u8 *>(host->align_buffer);
    scatterlist *sg;
    int i;
    bool any = false;
    for_each_sg(data->sg, sg, host->sg_count, i)
        if (sg_dma_address(sg) & SDHCI_ADMA2_MASK)
            any = true;
    // With every segment aligned the slots were not used, so the cache sync and the second walk
    // are skipped.
    if (!any)
        return;
    __dma_sync_single_for_cpu(mmc_dev(host->mmc), host->align_addr, host->align_buffer_sz, DIR_FROM_DEVICE);
    for_each_sg(data->sg, sg, host->sg_count, i) {
        if (!(sg_dma_address(sg) & SDHCI_ADMA2_MASK))
            continue;
        unsigned size = SDHCI_ADMA2_ALIGN - (sg_dma_address(sg) & SDHCI_ADMA2_MASK);
        if (size > sg_dma_len(sg))
            size = sg_dma_len(sg);
        // A slot holds at most the bytes up to the next aligned address, or the whole segment if
        // that is shorter, matching the offset used when the table was built.
        memcpy(sg_virt(sg), align, size);
        align += SDHCI_ADMA2_ALIGN;
    }
}

static void sdhci_set_adma_addr(sdhci_host *host, dma_addr_t addr)
{
    sdhci_writel(host, u32(addr), SDHCI_ADMA_ADDRESS);
    if (host->flags & SDHCI_USE_64_BIT_DMA)
        sdhci_writel(host, 0, SDHCI_ADMA_ADDRESS_HI);
}

static void sdhci_config_dma(sdhci_host *host)
{
    // The DMA selection field exists from version 2 on. Zero in that field means SDMA, which is
    // why only the ADMA cases set bits below.
    if (host->version < SDHCI_SPEC_200)
        return;
    u8 ctrl = sdhci_readb(host, SDHCI_HOST_CONTROL) & ~SDHCI_CTRL_DMA_MASK;
    if (host->flags & SDHCI_REQ_USE_DMA) {
        if (host->flags & SDHCI_USE_ADMA)
            ctrl |= SDHCI_CTRL_ADMA32;
        if ((host->flags & SDHCI_USE_64_BIT_DMA) && (host->flags & SDHCI_USE_ADMA)) {
            // In v4 mode 64-bit addressing is switched on in host control 2; older modes choose it
            // through the DMA selection field.
            if (host->v4_mode) {
                u16 ctrl2 = sdhci_readw(host, SDHCI_HOST_CONTROL2);
                sdhci_writew(host, ctrl2 | SDHCI_CTRL_64BIT_ADDR, SDHCI_HOST_CONTROL2);
            } else {
                ctrl |= SDHCI_CTRL_ADMA64;
            }
        }
    }
    sdhci_writeb(host, ctrl, SDHCI_HOST_CONTROL);
}

static void sdhci_set_transfer_irqs(sdhci_host *host)
{
    u32 pio_irqs = SDHCI_INT_DATA_AVAIL | SDHCI_INT_SPACE_AVAIL;
    u32 dma_irqs = SDHCI_INT_DMA_END | SDHCI_INT_ADMA_ERROR;
    // PIO works on buffer-ready events, DMA on boundary and error events. The unused pair is
    // masked, since buffer-ready interrupts during DMA would send the handler into the PIO path.
    if (host->flags & SDHCI_REQ_USE_DMA)
        host->ier = (host->ier & ~pio_irqs) | dma_irqs;
    else
        host->ier = (host->ier & ~dma_irqs) | pio_irqs;
    // Errors of the automatic command are reported only on hosts that use one of the two automatic
    // commands.
    if (host->flags & (SDHCI_AUTO_CMD23 | SDHCI_AUTO_CMD12))
        host->ier |= SDHCI_INT_AUTO_CMD_ERR;
    else
        host->ier &= ~SDHCI_INT_AUTO_CMD_ERR;
    sdhci_set_ier(host);
}

static void sdhci_prepare_data(sdhci_host *host, mmc_command *cmd)
{
    mmc_data *data = cmd->data;
    host->data = data;
    host->data_early = false;
    data->bytes_xfered = 0;

    // The per-request DMA flag starts from the host's ability each time, so a request that had to
    // use PIO does not force the next one to do so.
    if (host->flags & (SDHCI_USE_SDMA | SDHCI_USE_ADMA))
        host->flags |= SDHCI_REQ_USE_DMA;
    if (host->flags & SDHCI_REQ_USE_DMA) {
        u32 len_mask = 0, off_mask = 0;
        if (host->flags & SDHCI_USE_ADMA) {
            if (host->quirks & SDHCI_QUIRK_32BIT_ADMA_SIZE)
                len_mask = off_mask = 3;
        } else {
            if (host->quirks & SDHCI_QUIRK_32BIT_DMA_SIZE)
                len_mask = 3;
            if (host->quirks & SDHCI_QUIRK_32BIT_DMA_ADDR)
                off_mask = 3;
        }
        // One unsuitable segment sends the whole request to PIO. With a length mask of 3, a
        // segment of 510 bytes leaves 2 and fails the test, while 512 passes.
        if (len_mask || off_mask) {
            scatterlist *sg;
            int i;
            for_each_sg(data->sg, sg, int(data->sg_len), i)
                if ((sg->length & len_mask) || (sg->pg_offset & off_mask)) {
                    host->flags &= ~SDHCI_REQ_USE_DMA;
                    break;
                }
        }
    }
    sdhci_config_dma(host);

    if (host->flags & SDHCI_REQ_USE_DMA) {
        int sg_cnt = sdhci_pre_dma_transfer(host, data, COOKIE_MAPPED);
        // A failed mapping is not an error for the request: the flag is dropped, the DMA selection
        // is written again and the PIO set-up below takes over.
        if (sg_cnt <= 0) {
            WARN_ON(1);
            host->flags &= ~SDHCI_REQ_USE_DMA;
            sdhci_config_dma(host);
        } else if (host->flags & SDHCI_USE_ADMA) {
            sdhci_adma_table_pre(host, data, sg_cnt);
            // The table lies directly behind the align buffer, so one sync covers both. It must
            // follow the building of the table and come before the address is given to the
            // controller.
            __dma_sync_single_for_device(mmc_dev(host->mmc), host->align_addr,
                                         host->align_buffer_sz + host->adma_table_sz, DIR_TO_DEVICE);
            sdhci_set_adma_addr(host, host->adma_addr);
        } else {
            // SDMA follows one address through contiguous memory, so it can serve just one
            // segment. max_segs of 1 or the bounce buffer guarantees that.
            WARN_ON(sg_cnt != 1);
            sdhci_set_sdma_addr(host, sdhci_sdma_address(host));
        }
    }
    if (!(host->flags & SDHCI_REQ_USE_DMA)) {
        // The iterator is atomic because sdhci_transfer_pio runs it inside the interrupt handler.
        // host->blocks counts the blocks still to be moved.
        unsigned flags = SG_MITER_ATOMIC | ((data->flags & MMC_DATA_READ) ? SG_MITER_TO_SG : SG_MITER_FROM_SG);
        sg_miter_start(&host->sg_miter, data->sg, data->sg_len, flags);
        host->blocks = data->blocks;
    }
    sdhci_set_transfer_irqs(host);

    // The register holds the SDMA boundary along with the block size, so both are written
    // together.
    sdhci_writew(host, sdhci_make_blksz(host->sdma_boundary, data->blksz), SDHCI_BLOCK_SIZE);
    if (host->version >= SDHCI_SPEC_410 && host->v4_mode && (host->quirks2 & SDHCI_QUIRK2_USE_32BIT_BLK_CNT)) {
        // The 32-bit count takes effect only while the old 16-bit count is zero, so a leftover
        // value is cleared first.
        if (sdhci_readw(host, SDHCI_BLOCK_COUNT))
            sdhci_writew(host, 0, SDHCI_BLOCK_COUNT);
        sdhci_writew(host, u16(data->blocks), SDHCI_32BIT_BLK_CNT);
    } else {
        sdhci_writew(host, u16(data->blocks), SDHCI_BLOCK_COUNT);
    }
}

// ---- Requests: time-outs and commands --------------------------------------------------------

static u8 sdhci_calc_timeout(sdhci_host *host, mmc_command *cmd, bool *too_big)
{
    *too_big = false;
    mmc_data *data = cmd->data;
    // Hosts whose time-out value cannot be relied on get the longest setting, and so do commands
    // that give no limit of their own.
    if (host->quirks & SDHCI_QUIRK_BROKEN_TIMEOUT_VAL)
        return host->max_timeout_count;
    if (!data && !cmd->busy_timeout)
        return host->max_timeout_count;
    u64 target_timeout;
    if (!data) {
        target_timeout = u64(cmd->busy_timeout) * 1000;
    } else {
        // All limits are in microseconds and rounded up, so the hardware does not give up earlier
        // than asked. The part given in clock cycles is converted at the cached clock rate.
        target_timeout = DIV_ROUND_UP(u64(data->timeout_ns), u64(1000));
        if (host->clock && data->timeout_clks)
            target_timeout += DIV_ROUND_UP(u64(data->timeout_clks) * 1000000, u64(host->clock));
    }
    // Count 0 stands for 2^13 cycles of the time-out clock, and each step doubles it. At 50000 kHz
    // that is 163 us; a limit of 100 ms needs ten doublings (166912 us), so the result is 10.
    u64 current_timeout = host->timeout_clk ? (1u << 13) * 1000 / host->timeout_clk : 0;
    u8 count = 0;
    while (current_timeout < target_timeout) {
        count++;
        current_timeout <<= 1;
        if (count > host->max_timeout_count || !current_timeout)
            break;
    }
    // When the largest count is still too short, it is used anyway and too_big is reported. At
    // 50000 kHz count 14 reaches about 2.67 s, so a limit of 3 s is too big.
    if (count > host->max_timeout_count) {
        *too_big = true;
        count = host->max_timeout_count;
    }
    return count;
}

static void sdhci_calc_sw_timeout(sdhci_host *host, mmc_command *cmd)
{
    mmc_data *data = cmd->data;
    mmc_host *mmc = host->mmc;
    u64 target_timeout;
    if (data) {
        target_timeout = DIV_ROUND_UP(u64(data->timeout_ns), u64(1000));
        if (host->clock && data->timeout_clks)
            target_timeout += DIV_ROUND_UP(u64(data->timeout_clks) * 1000000, u64(host->clock));
        // The rate really in force is preferred to the requested one, since the time on the wire
        // depends on it.
        u32 clock = mmc->actual_clock ? mmc->actual_clock : host->clock;
        u32 width = mmc->ios.bus_width == MMC_BUS_WIDTH_8 ? 8 : mmc->ios.bus_width == MMC_BUS_WIDTH_4 ? 4 : 1;
        // This is the wire time of one block in nanoseconds. 512 bytes over 4 lines at 50 MHz take
        // 512 * 10^9 * 2 / 50000000 = 20480 ns.
        u64 transfer_time = clock ? u64(data->blksz) * 1000000000ull * (8 / width) / clock : 0;
        host->data_timeout = u64(data->blocks) * target_timeout * 1000 + 2 * transfer_time;
    } else {
        host->data_timeout = u64(cmd->busy_timeout) * 1000 * 1000;
    }
    // Ten milliseconds are added for latency. A zero stays zero, because sdhci_send_command takes
    // it to mean that no software limit was worked out.
    if (host->data_timeout)
        host->data_timeout += 10000000;
}

void __sdhci_set_timeout(sdhci_host *host, mmc_command *cmd)
{
    bool too_big;
    u8 count = sdhci_calc_timeout(host, cmd, &too_big);
    // A limit beyond the hardware's range would end the request too early. Where the quirk allows
    // it, the time-out interrupt is switched off and the data timer covers the computed time
    // instead; the next request within range switches the interrupt on again.
    if (too_big && (host->quirks2 & SDHCI_QUIRK2_DISABLE_HW_TIMEOUT)) {
        sdhci_calc_sw_timeout(host, cmd);
        sdhci_set_data_timeout_irq(host, false);
    } else if (!(host->ier & SDHCI_INT_DATA_TIMEOUT)) {
        sdhci_set_data_timeout_irq(host, true);
    }
    sdhci_writeb(host, count, SDHCI_TIMEOUT_CONTROL);
}

static void sdhci_set_timeout(sdhci_host *host, mmc_command *cmd)
{
    if (host->ops->set_timeout)
        host->ops->set_timeout(host, cmd);
    else
        __sdhci_set_timeout(host, cmd);
}

static bool sdhci_auto_cmd12(sdhci_host *host, mmc_request *mrq)
{
    // The automatic stop is used for requests without a preceding block-count command. It is left
    // out when other commands may be sent during the transfer, because then the stop is not the
    // controller's to send.
    return !mrq->sbc && (host->flags & SDHCI_AUTO_CMD12) && !mrq->cap_cmd_during_tfr;
}
static bool sdhci_auto_cmd23(sdhci_host *host, mmc_request *mrq)
{
    return mrq->sbc && (host->flags & SDHCI_AUTO_CMD23);
}
static bool sdhci_manual_cmd23(sdhci_host *host, mmc_request *mrq)
{
    // The block-count command has to be sent as a command of its own when the controller cannot do
    // it; sdhci_finish_command then sends the main command after it.
    return mrq->sbc && !(host->flags & SDHCI_AUTO_CMD23);
}

static void sdhci_auto_cmd_select(sdhci_host *host, mmc_command *cmd, u16 *mode)
{
    bool use_cmd12 = sdhci_auto_cmd12(host, cmd->mrq) && cmd->opcode != 53;
    bool use_cmd23 = sdhci_auto_cmd23(host, cmd->mrq);
    // From version 4.10 in v4 mode the controller chooses between the two automatic commands
    // itself, guided by one enable bit in host control 2.
    if (host->version >= SDHCI_SPEC_410 && host->v4_mode && (use_cmd12 || use_cmd23)) {
        *mode |= SDHCI_TRNS_AUTO_SEL;
        u16 ctrl2 = sdhci_readw(host, SDHCI_HOST_CONTROL2);
        ctrl2 = use_cmd23 ? ctrl2 | SDHCI_CMD23_ENABLE : ctrl2 & ~SDHCI_CMD23_ENABLE;
        sdhci_writew(host, ctrl2, SDHCI_HOST_CONTROL2);
        return;
    }
    if (use_cmd12) {
        *mode |= SDHCI_TRNS_AUTO_CMD12;
    } else if (use_cmd23) {
        *mode |= SDHCI_TRNS_AUTO_CMD23;
        // The controller takes the argument of the automatic block-count command from this second
        // argument register, so it must be set before the command is issued.
        sdhci_writel(host, cmd->mrq->sbc->arg, SDHCI_ARGUMENT2);
    }
}

static void sdhci_set_transfer_mode(sdhci_host *host, mmc_command *cmd)
{
    mmc_data *data = cmd->data;
    // Without data the mode register is either cleared or stripped of its automatic-command bits,
    // so that settings of an earlier transfer do not act on this command. Opcodes 19 and 21 are
    // spared the clearing, because sdhci_send_tuning has prepared the register for them.
    if (!data) {
        if (host->quirks2 & SDHCI_QUIRK2_CLEAR_TRANSFERMODE_REG_BEFORE_CMD) {
            if (cmd->opcode != 19 && cmd->opcode != 21)
                sdhci_writew(host, 0, SDHCI_TRANSFER_MODE);
        } else {
            u16 mode = sdhci_readw(host, SDHCI_TRANSFER_MODE);
            sdhci_writew(host, mode & ~(SDHCI_TRNS_AUTO_CMD12 | SDHCI_TRNS_AUTO_CMD23), SDHCI_TRANSFER_MODE);
        }
        return;
    }
    u16 mode = 0;
    if (!(host->quirks2 & SDHCI_QUIRK2_SUPPORT_SINGLE))
        mode = SDHCI_TRNS_BLK_CNT_EN;
    // Opcodes 18 and 25 count as multi-block even with a single block, since they are open-ended
    // without a count or stop.
    if (cmd->opcode == 18 || cmd->opcode == 25 || data->blocks > 1) {
        mode = SDHCI_TRNS_BLK_CNT_EN | SDHCI_TRNS_MULTI;
        sdhci_auto_cmd_select(host, cmd, &mode);
    }
    if (data->flags & MMC_DATA_READ)
        mode |= SDHCI_TRNS_READ;
    if (host->flags & SDHCI_REQ_USE_DMA)
        mode |= SDHCI_TRNS_DMA;
    sdhci_writew(host, mode, SDHCI_TRANSFER_MODE);
}

static void sdhci_mod_timer(sdhci_host *host, mmc_request *mrq, unsigned long timeout)
{
    // Two timers are kept because a command without data may run while a transfer is still going
    // on; each then has its own deadline.
    if (sdhci_data_line_cmd(mrq->cmd))
        mod_timer(&host->data_timer, timeout);
    else
        mod_timer(&host->timer, timeout);
}

static void sdhci_del_timer(sdhci_host *host, mmc_request *mrq)
{
    // This must pick the same timer as sdhci_mod_timer, so the command's data and busy flag must
    // still give the same answer as when the timer was started.
    if (sdhci_data_line_cmd(mrq->cmd))
        timer_delete(&host->data_timer);
    else
        timer_delete(&host->timer);
}

bool sdhci_send_command(sdhci_host *host, mmc_command *cmd)
{
    // Issues one command with the host lock held. False means that the controller was still busy
    // and neither the request pointers nor the registers were touched, so the caller can simply
    // try again or defer the command.
    WARN_ON(host->cmd);
    cmd->error = 0;
    // On these hosts the stop command ends with a transfer-complete interrupt, so it is handled as
    // a command with busy signalling.
    if ((host->quirks2 & SDHCI_QUIRK2_STOP_WITH_TC) && cmd->opcode == 12)
        cmd->flags |= MMC_RSP_BUSY;

    u32 mask = SDHCI_CMD_INHIBIT;
    if (sdhci_data_line_cmd(cmd))
        mask |= SDHCI_DATA_INHIBIT;
    // The stop of the request's own data phase may be sent while the data line is busy.
    if (cmd->mrq->data && cmd == cmd->mrq->data->stop)
        mask &= ~SDHCI_DATA_INHIBIT;
    if (sdhci_readl(host, SDHCI_PRESENT_STATE) & mask)
        return false;

    // From here the interrupt handler regards this command as the one in flight. data_timeout is
    // cleared so that a value from an earlier request cannot set the timer below.
    host->cmd = cmd;
    host->data_timeout = 0;
    if (sdhci_data_line_cmd(cmd)) {
        WARN_ON(host->data_cmd);
        host->data_cmd = cmd;
        // The time-out comes before the data set-up because it may change ier, which
        // sdhci_prepare_data then extends and writes out.
        sdhci_set_timeout(host, cmd);
    }
    if (cmd->data)
        sdhci_prepare_data(host, cmd);

    sdhci_writel(host, cmd->arg, SDHCI_ARGUMENT);
    sdhci_set_transfer_mode(host, cmd);

    // The controller has no response type that is both long and busy; the busy part is dropped and
    // the command ends with its response.
    if ((cmd->flags & MMC_RSP_136) && (cmd->flags & MMC_RSP_BUSY)) {
        pr_warn_once("Unsupported response type!\n");
        cmd->flags &= ~MMC_RSP_BUSY;
    }
    u16 flags;
    if (!(cmd->flags & MMC_RSP_PRESENT))
        flags = SDHCI_CMD_RESP_NONE;
    else if (cmd->flags & MMC_RSP_136)
        flags = SDHCI_CMD_RESP_LONG;
    else if (cmd->flags & MMC_RSP_BUSY)
        flags = SDHCI_CMD_RESP_SHORT_BUSY;
    else
        flags = SDHCI_CMD_RESP_SHORT;
    if (cmd->flags & MMC_RSP_CRC)
        flags |= SDHCI_CMD_CRC;
    if (cmd->flags & MMC_RSP_OPCODE)
        flags |= SDHCI_CMD_INDEX;
    // Opcodes 19 and 21 move a block without an mmc_data, so the data flag is set for them by
    // number.
    if (cmd->data || cmd->opcode == 19 || cmd->opcode == 21)
        flags |= SDHCI_CMD_DATA;

    // The limit is the computed software time-out if there is one, else the busy time rounded up
    // to seconds plus one, else 10 s. A busy time of 12000 ms gives 13 s.
    unsigned long timeout = jiffies;
    if (host->data_timeout)
        timeout += nsecs_to_jiffies(host->data_timeout);
    else if (!cmd->data && cmd->busy_timeout > 9000)
        timeout += DIV_ROUND_UP(cmd->busy_timeout, 1000u) * HZ + HZ;
    else
        timeout += 10 * HZ;
    sdhci_mod_timer(host, cmd->mrq, timeout);

    // Writing the command register starts the command, so argument, mode, data set-up and timer
    // must all be in place. The Hollywood glue also depends on this order, since it holds the mode
    // back and writes it together with the command.
    sdhci_writew(host, sdhci_make_cmd(cmd->opcode, flags), SDHCI_COMMAND);
    return true;
}

static bool sdhci_present_error(sdhci_host *host, mmc_command *cmd, bool present)
{
    // Sets the error on the command and returns true when there is no card or the host is dead;
    // finishing the request is left to the caller.
    if (!present || (host->flags & SDHCI_DEVICE_DEAD)) {
        cmd->error = -ENOMEDIUM;
        return true;
    }
    return false;
}

static void sdhci_finish_mrq(sdhci_host *host, mmc_request *mrq);

bool sdhci_send_command_retry(sdhci_host *host, mmc_command *cmd, unsigned long flags)
{
    // The deferred command is noted at the start, so that the loop can tell after each sleep
    // whether cmd was the deferred one and has been taken by someone else.
    mmc_command *deferred_cmd = host->deferred_cmd;
    int timeout = 10;
    bool present;
    while (!sdhci_send_command(host, cmd)) {
        // Ten waits of at least 1 ms are allowed, which makes eleven attempts. After that the
        // command fails with -EIO.
        if (!timeout--) {
            pr_err("%s: Controller never released inhibit bit(s).\n", mmc_hostname(host->mmc));
            sdhci_dumpregs(host);
            cmd->error = -EIO;
            return false;
        }
        // The lock is dropped for the sleep, so callers must be in a context that may sleep and
        // must not assume that the host state is unchanged afterwards. The card check is also made
        // without the lock, because a get_cd such as sdhci_get_cd_nogpio takes it.
        spin_unlock_irqrestore(&host->lock, flags);
        usleep_range_state(1000, 1250, TASK_UNINTERRUPTIBLE);
        present = host->mmc->ops->get_cd(host->mmc);
        spin_lock_irqsave(&host->lock, flags);
        // A deferred command may have been sent by the thread meanwhile.
        if (cmd == deferred_cmd && cmd != host->deferred_cmd)
            return true;
        if (sdhci_present_error(host, cmd, present))
            return false;
    }
    // The command is under way and no longer waits to be sent; leaving the pointer set would make
    // the interrupt thread send it twice.
    if (cmd == host->deferred_cmd)
        host->deferred_cmd = nullptr;
    return true;
}

void sdhci_request(mmc_host *mmc, mmc_request *mrq)
{
    sdhci_host *host = mmc_to_sdhci(mmc);
    // Presence is checked before the lock is taken, since the check may take the lock itself.
    bool present = mmc->ops->get_cd(mmc);
    unsigned long flags;
    spin_lock_irqsave(&host->lock, flags);
    sdhci_led(host, true);
    if (sdhci_present_error(host, mrq->cmd, present)) {
        sdhci_finish_mrq(host, mrq);
        spin_unlock_irqrestore(&host->lock, flags);
        return;
    }
    // With a manual block count that command goes first, and sdhci_finish_command sends the main
    // command when it has succeeded.
    mmc_command *cmd = sdhci_manual_cmd23(host, mrq) ? mrq->sbc : mrq->cmd;
    if (!sdhci_send_command_retry(host, cmd, flags))
        sdhci_finish_mrq(host, cmd->mrq);
    spin_unlock_irqrestore(&host->lock, flags);
}

int sdhci_request_atomic(mmc_host *mmc, mmc_request *mrq)
{
    sdhci_host *host = mmc_to_sdhci(mmc);
    unsigned long flags;
    int ret = 0;
    spin_lock_irqsave(&host->lock, flags);
    // This path may not sleep, so the card is taken to be present and only a dead host is refused.
    // A refused request is finished with its error set and 0 is returned; -EBUSY means that it was
    // not started and can be submitted again.
    if (sdhci_present_error(host, mrq->cmd, true)) {
        sdhci_finish_mrq(host, mrq);
        goto out;
    }
    {
        mmc_command *cmd = sdhci_manual_cmd23(host, mrq) ? mrq->sbc : mrq->cmd;
        if (!sdhci_send_command(host, cmd))
            ret = -EBUSY;
        else
            sdhci_led(host, true);
    }
out:
    spin_unlock_irqrestore(&host->lock, flags);
    return ret;
}

// ---- Completion ------------------------------------------------------------------------------

static bool sdhci_has_requests(sdhci_host *host) { return host->cmd || host->data_cmd; }

static void sdhci_error_out_mrqs(sdhci_host *host, int err);

static bool sdhci_needs_reset(sdhci_host *host, mmc_request *mrq)
{
    // A reset follows errors of the command, the block-count command or the stop. Data errors are
    // not listed because __sdhci_finish_data has dealt with them. A dead host is left alone.
    return !(host->flags & SDHCI_DEVICE_DEAD) &&
           ((mrq->cmd && mrq->cmd->error) || (mrq->sbc && mrq->sbc->error) ||
            (mrq->data && mrq->data->stop && mrq->data->stop->error) ||
            (host->quirks & SDHCI_QUIRK_RESET_AFTER_REQUEST));
}

static void sdhci_set_mrq_done(sdhci_host *host, mmc_request *mrq)
{
    // A request already waiting in the table is reported and not added again, since completing it
    // twice would hand the same request back to the core twice.
    for (unsigned i = 0; i < SDHCI_MAX_MRQS; i++)
        if (host->mrqs_done[i] == mrq) {
            WARN_ON(1);
            return;
        }
    for (unsigned i = 0; i < SDHCI_MAX_MRQS; i++)
        if (!host->mrqs_done[i]) {
            host->mrqs_done[i] = mrq;
            return;
        }
    WARN_ON(1);
}

static void __sdhci_finish_mrq(sdhci_host *host, mmc_request *mrq)
{
    // Each pointer is cleared only if it belongs to this request, as another request may be on the
    // other line at the same time.
    if (host->cmd && host->cmd->mrq == mrq)
        host->cmd = nullptr;
    if (host->data_cmd && host->data_cmd->mrq == mrq)
        host->data_cmd = nullptr;
    if (host->deferred_cmd && host->deferred_cmd->mrq == mrq)
        host->deferred_cmd = nullptr;
    if (host->data && host->data->mrq == mrq)
        host->data = nullptr;
    if (sdhci_needs_reset(host, mrq))
        host->pending_reset = true;
    // Parking the request completes nothing by itself. The interrupt handler picks it up at its
    // end; other callers use sdhci_finish_mrq, which also queues the work item.
    sdhci_set_mrq_done(host, mrq);
    sdhci_del_timer(host, mrq);
    if (!sdhci_has_requests(host))
        sdhci_led(host, false);
}

static void sdhci_finish_mrq(sdhci_host *host, mmc_request *mrq)
{
    __sdhci_finish_mrq(host, mrq);
    queue_work(host->complete_wq, &host->complete_work);
}

static void __sdhci_finish_data(sdhci_host *host, bool sw_data_timeout)
{
    mmc_command *data_cmd = host->data_cmd;
    mmc_data *data = host->data;
    // Both pointers are cleared before anything else, so that the stop command below can be sent
    // as a new data-line command.
    host->data = nullptr;
    host->data_cmd = nullptr;

    if (data->error) {
        // After a software time-out the reset is left to sdhci_request_done, and pending_reset
        // silences stray interrupts until then. Otherwise the lines are reset now, sparing the
        // command line if a different command is using it.
        if (sw_data_timeout)
            host->pending_reset = true;
        else if (!host->cmd || host->cmd == data_cmd)
            sdhci_reset_for_reason(host, SDHCI_RESET_FOR_REQUEST_ERROR);
        else
            sdhci_reset_for_reason(host, SDHCI_RESET_FOR_REQUEST_ERROR_DATA_ONLY);
    }
    if ((host->flags & (SDHCI_REQ_USE_DMA | SDHCI_USE_ADMA)) == (SDHCI_REQ_USE_DMA | SDHCI_USE_ADMA))
        sdhci_adma_table_post(host, data);
    if (!(host->flags & SDHCI_REQ_USE_DMA))
        sg_miter_stop(&host->sg_miter);

    // The count is all or nothing: an error reports 0 bytes. During SDMA the field served as a
    // progress counter, and that value is replaced here.
    data->bytes_xfered = data->error ? 0 : data->blksz * data->blocks;

    // A separate stop is needed when neither a block count nor the automatic stop has ended the
    // transfer, and also after an error. If the submitter may send commands during the transfer,
    // the stop is left to it.
    if (data->stop && ((!data->mrq->sbc && !sdhci_auto_cmd12(host, data->mrq)) || data->error)) {
        if (data->mrq->cap_cmd_during_tfr) {
            __sdhci_finish_mrq(host, data->mrq);
        } else {
            host->cmd = nullptr;
            // If the line is still busy, the stop is deferred to the interrupt thread, which can
            // wait. After a software time-out it is failed at once with -EIO instead.
            if (!sdhci_send_command(host, data->stop)) {
                if (sw_data_timeout) {
                    data->stop->error = -EIO;
                    __sdhci_finish_mrq(host, data->mrq);
                } else {
                    WARN_ON(host->deferred_cmd);
                    host->deferred_cmd = data->stop;
                }
            }
        }
    } else {
        __sdhci_finish_mrq(host, data->mrq);
    }
}

static void sdhci_finish_data(sdhci_host *host) { __sdhci_finish_data(host, false); }

static void sdhci_read_rsp_136(sdhci_host *host, mmc_command *cmd)
{
    // The registers are stored in reverse, so resp[0] receives the most significant word.
    for (int i = 0; i < 4; i++) {
        int reg = SDHCI_RESPONSE + (3 - i) * 4;
        cmd->resp[i] = sdhci_readl(host, reg);
    }
    if (host->quirks2 & SDHCI_QUIRK2_RSP_136_HAS_CRC)
        return;
    // The controller leaves out the last byte of the response, the checksum, so all words sit 8
    // bits too low. Words 0x00112233 and 0x44556677 give 0x11223344 for the first. Going upwards
    // works because resp[i + 1] is still unshifted when it is read.
    for (int i = 0; i < 4; i++) {
        cmd->resp[i] <<= 8;
        if (i != 3)
            cmd->resp[i] |= cmd->resp[i + 1] >> 24;
    }
}

static void sdhci_finish_command(sdhci_host *host)
{
    mmc_command *cmd = host->cmd;
    host->cmd = nullptr;
    if (cmd->flags & MMC_RSP_PRESENT) {
        if (cmd->flags & MMC_RSP_136)
            sdhci_read_rsp_136(host, cmd);
        else
            cmd->resp[0] = sdhci_readl(host, SDHCI_RESPONSE);
    }
    // For requests that allow commands during the transfer, the core is told now that the response
    // is in, long before the data ends.
    if (cmd->mrq->cap_cmd_during_tfr && cmd == cmd->mrq->cmd)
        mmc_command_done(host->mmc, cmd->mrq);

    // A busy command without data waits for transfer complete (the end of busy).
    if (cmd->flags & MMC_RSP_BUSY) {
        // If data_cmd still points to this command, the end of busy is yet to come and
        // sdhci_data_irq will finish the request. If that event came first, data_cmd is already
        // null and the request is finished below.
        if (cmd->data) {
            // Data commands complete on their data phase.
        } else if (!(host->quirks & SDHCI_QUIRK_NO_BUSY_IRQ) && cmd == host->data_cmd) {
            return;
        }
    }
    if (cmd == cmd->mrq->sbc) {
        // This can run in the interrupt handler, so a busy controller is not waited for; the main
        // command is left for the thread.
        if (!sdhci_send_command(host, cmd->mrq->cmd)) {
            WARN_ON(host->deferred_cmd);
            host->deferred_cmd = cmd->mrq->cmd;
        }
    } else {
        // The transfer ended before its response was read. sdhci_data_irq noted that in
        // data_early, and the data phase is finished now.
        if (host->data && host->data_early)
            sdhci_finish_data(host);
        if (!cmd->data)
            __sdhci_finish_mrq(host, cmd->mrq);
    }
}

static bool sdhci_request_done_dma(sdhci_host *host, mmc_request *mrq)
{
    mmc_data *data = mrq->data;
    if (data && data->host_cookie == COOKIE_MAPPED) {
        if (host->bounce_buffer) {
            if (mmc_get_dma_dir(data) == DIR_FROM_DEVICE) {
                // After an error bytes_xfered is 0, so nothing is copied to the caller's pages.
                // The buffer is synced for the processor before the copy, otherwise stale cache
                // lines could be read.
                unsigned length = data->bytes_xfered;
                if (length > host->bounce_buffer_size) {
                    pr_err("%s: bounce buffer is %u bytes but DMA claims to have transferred %u bytes\n",
                           mmc_hostname(host->mmc), host->bounce_buffer_size, data->bytes_xfered);
                    length = host->bounce_buffer_size;
                }
                __dma_sync_single_for_cpu(mmc_dev(host->mmc), host->bounce_addr, host->bounce_buffer_size,
                                          DIR_FROM_DEVICE);
                sg_copy_from_buffer(data->sg, data->sg_len, host->bounce_buffer, length);
            } else {
                __dma_sync_single_for_cpu(mmc_dev(host->mmc), host->bounce_addr, host->bounce_buffer_size,
                                          DIR_TO_DEVICE);
            }
        } else {
            dma_unmap_sg_attrs(mmc_dev(host->mmc), data->sg, int(data->sg_len), mmc_get_dma_dir(data), 0);
        }
        data->host_cookie = COOKIE_UNMAPPED;
    }
    return false;
}

bool sdhci_request_done(sdhci_host *host)
{
    unsigned long flags;
    mmc_request *mrq = nullptr;
    unsigned i;
    spin_lock_irqsave(&host->lock, flags);
    // Handles one waiting request per call and returns true when there is none or none can be
    // completed yet, which ends the callers' loops.
    for (i = 0; i < SDHCI_MAX_MRQS; i++) {
        mrq = host->mrqs_done[i];
        if (mrq)
            break;
    }
    if (!mrq) {
        spin_unlock_irqrestore(&host->lock, flags);
        return true;
    }
    if (sdhci_needs_reset(host, mrq)) {
        // Leave the reset until nothing is left on the lines.
        if (host->cmd || host->data_cmd) {
            spin_unlock_irqrestore(&host->lock, flags);
            return true;
        }
        // Some controllers need a running clock to carry out the reset, so the current rate is
        // programmed again first.
        if (host->quirks & SDHCI_QUIRK_CLOCK_BEFORE_RESET)
            host->ops->set_clock(host, host->clock);
        sdhci_reset_for_reason(host, SDHCI_RESET_FOR_REQUEST_ERROR);
        host->pending_reset = false;
    }
    // Buffers are released after the reset, when the controller has stopped working on a failed
    // transfer and can no longer write to them.
    if (host->flags & SDHCI_REQ_USE_DMA)
        sdhci_request_done_dma(host, mrq);
    // The slot is freed and the lock dropped before the core is called, because completion may
    // submit the next request at once and that path takes the lock.
    host->mrqs_done[i] = nullptr;
    spin_unlock_irqrestore(&host->lock, flags);
    if (host->ops->request_done)
        host->ops->request_done(host, mrq);
    else
        mmc_request_done(host->mmc, mrq);
    return false;
}

void sdhci_complete_work(work_item *work)
{
    sdhci_host *host = container_of(work, sdhci_host, complete_work);
    while (!sdhci_request_done(host)) {
    }
}

void sdhci_timeout_timer(timer_list *t)
{
    sdhci_host *host = container_of(t, sdhci_host, timer);
    unsigned long flags;
    spin_lock_irqsave(&host->lock, flags);
    // The condition is checked again under the lock, since the command may have completed while
    // the timer was firing. Data-line commands belong to the other timer.
    if (host->cmd && !sdhci_data_line_cmd(host->cmd)) {
        pr_err("%s: Timeout waiting for hardware cmd interrupt.\n", mmc_hostname(host->mmc));
        sdhci_dumpregs(host);
        host->cmd->error = -ETIMEDOUT;
        sdhci_finish_mrq(host, host->cmd->mrq);
    }
    spin_unlock_irqrestore(&host->lock, flags);
}

void sdhci_timeout_data_timer(timer_list *t)
{
    sdhci_host *host = container_of(t, sdhci_host, data_timer);
    unsigned long flags;
    spin_lock_irqsave(&host->lock, flags);
    // Three stages can hang here: the data phase, the busy wait after a response, and the response
    // of a data-line command. Each puts the error where the completion path looks for it.
    if (host->data || host->data_cmd || (host->cmd && sdhci_data_line_cmd(host->cmd))) {
        pr_err("%s: Timeout waiting for hardware interrupt.\n", mmc_hostname(host->mmc));
        sdhci_dumpregs(host);
        if (host->data) {
            host->data->error = -ETIMEDOUT;
            // This variant only parks the request or sends a stop, so the work item is queued here
            // by hand.
            __sdhci_finish_data(host, true);
            queue_work(host->complete_wq, &host->complete_work);
        } else if (host->data_cmd) {
            host->data_cmd->error = -ETIMEDOUT;
            sdhci_finish_mrq(host, host->data_cmd->mrq);
        } else {
            host->cmd->error = -ETIMEDOUT;
            sdhci_finish_mrq(host, host->cmd->mrq);
        }
    }
    spin_unlock_irqrestore(&host->lock, flags);
}

// ---- Interrupts ------------------------------------------------------------------------------

static void sdhci_transfer_pio(sdhci_host *host)
{
    // Moves as many blocks as the controller's buffer allows right now and returns; the next
    // buffer-ready interrupt continues where the iterator stopped. With no blocks left a late
    // interrupt is ignored.
    if (host->blocks == 0)
        return;
    bool read = host->data->flags & MMC_DATA_READ;
    u32 mask = read ? SDHCI_DATA_AVAILABLE : SDHCI_SPACE_AVAILABLE;
    // On hosts with this quirk the ready bit is not dependable for a single block, so any set bit
    // in the present state lets the transfer go on.
    if ((host->quirks & SDHCI_QUIRK_BROKEN_SMALL_PIO) && host->data->blocks == 1)
        mask = ~0u;
    while (sdhci_readl(host, SDHCI_PRESENT_STATE) & mask) {
        if (host->quirks & SDHCI_QUIRK_PIO_NEEDS_DELAY)
            udelay(100);
        unsigned blksize = host->data->blksz;
        // word and chunk live outside the segment loop, so a 32-bit word may be split between two
        // segments of the same block.
        u32 word = 0;
        unsigned chunk = 0;
        while (blksize) {
            if (!sg_miter_next(&host->sg_miter))
                break;
            size_t len = min<size_t>(host->sg_miter.length, blksize);
            blksize -= unsigned(len);
            // Telling the iterator how much was used lets the next block start in the middle of a
            // page.
            host->sg_miter.used = len;
            u8 *buf = static_cast<u8 *>(host->sg_miter.addr);
            for (size_t k = 0; k < len; k++) {
                if (read) {
                    // The buffer is read a word at a time, lowest byte first: 0x44332211 is stored
                    // as 11, 22, 33, 44. At the end of a block unused bytes of the last word are
                    // dropped.
                    if (chunk == 0) {
                        word = sdhci_readl(host, SDHCI_BUFFER);
                        chunk = 4;
                    }
                    buf[k] = u8(word);
                    word >>= 8;
                    chunk--;
                } else {
                    word |= u32(buf[k]) << (chunk * 8);
                    chunk++;
                    // A word is written when it is full or when the last byte of the block has
                    // been added. A block of 6 bytes gives two words, the second with two data
                    // bytes and zeros above them.
                    if (chunk == 4 || (k + 1 == len && !blksize)) {
                        sdhci_writel(host, word, SDHCI_BUFFER);
                        chunk = 0;
                        word = 0;
                    }
                }
            }
        }
        // Stopping after each block ends the atomic mapping but keeps the position for the next
        // block.
        sg_miter_stop(&host->sg_miter);
        if (--host->blocks == 0)
            break;
    }
}

static void sdhci_cmd_irq(sdhci_host *host, u32 intmask, u32 *intmask_p)
{
    // An auto-CMD12 error is the data phase's error.
    if ((intmask & SDHCI_INT_AUTO_CMD_ERR) && host->data_cmd) {
        // Without a block-count command the failed automatic command was the stop. Its error is
        // added to the caller's mask as a data error, so the data handler that runs next reports
        // it.
        mmc_request *mrq = host->data_cmd->mrq;
        u16 auto_cmd_status = sdhci_readw(host, SDHCI_AUTO_CMD_STATUS);
        u32 data_err_bit = (auto_cmd_status & SDHCI_AUTO_CMD_TIMEOUT) ? SDHCI_INT_DATA_TIMEOUT : SDHCI_INT_DATA_CRC;
        if (!mrq->sbc && (host->flags & SDHCI_AUTO_CMD12)) {
            *intmask_p |= data_err_bit;
            return;
        }
    }
    if (!host->cmd) {
        // While a reset is pending, late interrupts from the abandoned command are expected and
        // pass without a message.
        if (host->pending_reset)
            return;
        pr_err("%s: Got command interrupt 0x%08x even though no command operation was in progress.\n",
               mmc_hostname(host->mmc), unsigned(intmask));
        sdhci_dumpregs(host);
        return;
    }
    if (intmask & (SDHCI_INT_TIMEOUT | SDHCI_INT_CRC | SDHCI_INT_END_BIT | SDHCI_INT_INDEX)) {
        host->cmd->error = (intmask & SDHCI_INT_TIMEOUT) ? -ETIMEDOUT : -EILSEQ;
        // A CRC error on a data command's response is reported by its data phase.
        if (host->cmd->data && (intmask & (SDHCI_INT_CRC | SDHCI_INT_TIMEOUT)) == SDHCI_INT_CRC) {
            // The command is detached but the request stays open. The CRC bit put into the
            // caller's mask makes the data handler fail the transfer and clean up both lines.
            host->cmd = nullptr;
            *intmask_p |= SDHCI_INT_DATA_CRC;
            return;
        }
        __sdhci_finish_mrq(host, host->cmd->mrq);
        return;
    }
    // Here the automatic block-count command failed, so the error goes to sbc, and
    // sdhci_needs_reset sees it there.
    if ((intmask & SDHCI_INT_AUTO_CMD_ERR) && host->cmd->mrq->sbc && (host->flags & SDHCI_AUTO_CMD23)) {
        mmc_request *mrq = host->cmd->mrq;
        u16 auto_cmd_status = sdhci_readw(host, SDHCI_AUTO_CMD_STATUS);
        mrq->sbc->error = (auto_cmd_status & SDHCI_AUTO_CMD_TIMEOUT) ? -ETIMEDOUT : -EILSEQ;
        __sdhci_finish_mrq(host, mrq);
        return;
    }
    if (intmask & SDHCI_INT_RESPONSE)
        sdhci_finish_command(host);
}

static void sdhci_adma_show_error(sdhci_host *host)
{
    u8 *desc = static_cast<u8 *>(host->adma_table);
    dma_addr_t dma = host->adma_addr;
    sdhci_dumpregs(host);
    for (;;) {
        // The fields are put together from bytes, mirroring how sdhci_adma_write_desc stores them.
        u16 attr = u16(desc[0] | desc[1] << 8), len = u16(desc[2] | desc[3] << 8);
        u32 addr = u32(desc[4]) | u32(desc[5]) << 8 | u32(desc[6]) << 16 | u32(desc[7]) << 24;
        if (host->flags & SDHCI_USE_64_BIT_DMA) {
            u32 hi = u32(desc[8]) | u32(desc[9]) << 8 | u32(desc[10]) << 16 | u32(desc[11]) << 24;
            pr_err("%s: sdhci: %08llx: DMA 0x%08x%08x, LEN 0x%04x, Attr=0x%02x\n", mmc_hostname(host->mmc),
                   (unsigned long long)dma, hi, addr, len, attr);
        } else {
            pr_err("%s: sdhci: %08llx: DMA 0x%08x, LEN 0x%04x, Attr=0x%02x\n", mmc_hostname(host->mmc),
                   (unsigned long long)dma, addr, len, attr);
        }
        desc += host->desc_sz;
        dma += host->desc_sz;
        // The walk stops at the end flag, and also at the end of the table in case a damaged table
        // has no flag.
        if ((attr & ADMA2_END) || desc >= static_cast<u8 *>(host->adma_table) + host->adma_table_sz)
            break;
    }
}

static void sdhci_data_irq(sdhci_host *host, u32 intmask)
{
    u32 command;
    if (!host->data) {
        if (intmask & SDHCI_INT_DATA_AVAIL) {
            // The opcode sits in bits 13-8 of the command register: 0x133a gives 0x13, that is 19.
            // For tuning opcodes a ready buffer is the whole result, so the waiter in
            // sdhci_send_tuning is woken.
            command = (sdhci_readw(host, SDHCI_COMMAND) >> 8) & 0x3f;
            if (command == 19 || command == 21) {
                host->tuning_done = 1;
                wake_up(&host->buf_ready_int);
                return;
            }
        }
        mmc_command *data_cmd = host->data_cmd;
        // For a busy command without data, the data interrupts tell how the busy phase ended.
        if (data_cmd && (data_cmd->flags & MMC_RSP_BUSY)) {
            if (intmask & SDHCI_INT_DATA_TIMEOUT) {
                host->data_cmd = nullptr;
                data_cmd->error = -ETIMEDOUT;
                __sdhci_finish_mrq(host, data_cmd->mrq);
                return;
            }
            if (intmask & SDHCI_INT_DATA_END) {
                // Clearing data_cmd while the response is still outstanding tells
                // sdhci_finish_command that busy is already over, so it finishes the request
                // itself.
                host->data_cmd = nullptr;
                // Finish now unless the command itself is still waiting for its response.
                if (host->cmd == data_cmd)
                    return;
                __sdhci_finish_mrq(host, data_cmd->mrq);
                return;
            }
        }
        if (host->pending_reset)
            return;
        pr_err("%s: Got data interrupt 0x%08x even though no data operation was in progress.\n",
               mmc_hostname(host->mmc), unsigned(intmask));
        sdhci_dumpregs(host);
        return;
    }

    // Only the first matching error is kept, with a time-out ahead of the others. CRC and tuning
    // errors are ignored for opcode 14.
    if (intmask & SDHCI_INT_DATA_TIMEOUT) {
        host->data->error = -ETIMEDOUT;
    } else if (intmask & SDHCI_INT_DATA_END_BIT) {
        host->data->error = -EILSEQ;
    } else if ((intmask & (SDHCI_INT_DATA_CRC | SDHCI_INT_TUNING_ERROR)) &&
               ((sdhci_readw(host, SDHCI_COMMAND) >> 8) & 0x3f) != 14) {
        host->data->error = -EILSEQ;
        if (intmask & SDHCI_INT_TUNING_ERROR) {
            u16 ctrl2 = sdhci_readw(host, SDHCI_HOST_CONTROL2);
            // A tuning error means that the sampling point no longer fits, so the tuned clock is
            // given up.
            sdhci_writew(host, ctrl2 & ~SDHCI_CTRL_TUNED_CLK, SDHCI_HOST_CONTROL2);
        }
    } else if (intmask & SDHCI_INT_ADMA_ERROR) {
        pr_err("%s: ADMA error: 0x%08x\n", mmc_hostname(host->mmc), unsigned(intmask));
        sdhci_adma_show_error(host);
        host->data->error = -EIO;
        if (host->ops->adma_workaround)
            host->ops->adma_workaround(host, intmask);
    }

    if (host->data->error) {
        sdhci_finish_data(host);
        return;
    }
    if (intmask & (SDHCI_INT_DATA_AVAIL | SDHCI_INT_SPACE_AVAIL))
        sdhci_transfer_pio(host);

    // An SDMA boundary: carry on from the next boundary address.
    if (intmask & SDHCI_INT_DMA_END) {
        // SDMA pauses at each boundary until a new address is written. With boundary argument 7
        // (512 KiB) and a start at 0x10003000, the first stop is at 0x10080000, and bytes_xfered
        // becomes 0x7d000. The next address is derived from that count and not read from the
        // controller.
        dma_addr_t dmastart = sdhci_sdma_address(host);
        dma_addr_t dmanow = dmastart + host->data->bytes_xfered;
        u32 boundary = 1u << (12 + host->sdma_boundary);
        dmanow = (dmanow & ~dma_addr_t(boundary - 1)) + boundary;
        host->data->bytes_xfered = u32(dmanow - dmastart);
        sdhci_set_sdma_addr(host, dmanow);
    }
    if (intmask & SDHCI_INT_DATA_END) {
        // The response has not been read yet: finish the data after it.
        if (host->cmd == host->data_cmd)
            host->data_early = true;
        else
            sdhci_finish_data(host);
    }
}

static bool sdhci_defer_done(sdhci_host *host, mmc_request *mrq)
{
    mmc_data *data = mrq->data;
    // Resetting and unmapping are too slow for the hard interrupt handler, so requests that need
    // either go to the thread.
    return host->pending_reset || host->always_defer_done ||
           ((host->flags & SDHCI_REQ_USE_DMA) && data && data->host_cookie == COOKIE_MAPPED);
}

irqreturn_t sdhci_irq(int irq, void *dev_id)
{
    mmc_request *mrqs_done[SDHCI_MAX_MRQS] = {};
    sdhci_host *host = static_cast<sdhci_host *>(dev_id);
    u32 intmask, mask, unexpected = 0;
    // At most 16 passes are made, so a status that keeps coming back cannot hold the processor
    // here for ever.
    int max_loops = 16;
    irqreturn_t result = IRQ_NONE;

    spin_lock(&host->lock);
    if (host->runtime_suspended) {
        spin_unlock(&host->lock);
        return IRQ_NONE;
    }
    intmask = sdhci_readl(host, SDHCI_INT_STATUS);
    // Zero means that a device sharing the line raised the interrupt; all ones means that the
    // registers no longer answer.
    if (!intmask || intmask == 0xffffffff)
        goto out;
    do {
        if (host->ops->irq) {
            intmask = host->ops->irq(host, intmask);
            if (!intmask)
                goto cont;
        }
        mask = intmask & (SDHCI_INT_CMD_MASK | SDHCI_INT_DATA_MASK | SDHCI_INT_BUS_POWER);
        // The events are acknowledged before they are handled. One that arrives during handling
        // sets its bit again and is seen by the read at the end of the loop.
        sdhci_writel(host, mask, SDHCI_INT_STATUS);

        if (intmask & SDHCI_INT_CD_MASK) {
            u32 present = sdhci_readl(host, SDHCI_PRESENT_STATE) & SDHCI_CARD_PRESENT;
            // The armed event is swapped before the status is cleared. Leaving the old one armed
            // could raise it again at once while the card stays where it is.
            host->ier &= ~SDHCI_INT_CD_MASK;
            host->ier |= present ? SDHCI_INT_CARD_REMOVE : SDHCI_INT_CARD_INSERT;
            sdhci_set_ier(host);
            sdhci_writel(host, intmask & SDHCI_INT_CD_MASK, SDHCI_INT_STATUS);
            host->thread_isr |= intmask & SDHCI_INT_CD_MASK;
            result = IRQ_WAKE_THREAD;
        }
        // The command handler comes first and gets a pointer to intmask, because it can add data
        // error bits that the test after it must see.
        if (intmask & SDHCI_INT_CMD_MASK)
            sdhci_cmd_irq(host, intmask & SDHCI_INT_CMD_MASK, &intmask);
        if (intmask & SDHCI_INT_DATA_MASK)
            sdhci_data_irq(host, intmask & SDHCI_INT_DATA_MASK);
        if (intmask & SDHCI_INT_BUS_POWER)
            pr_err("%s: Card is consuming too much power!\n", mmc_hostname(host->mmc));
        if (intmask & SDHCI_INT_RETUNE)
            mmc_retune_needed(host->mmc);
        if ((intmask & SDHCI_INT_CARD_INT) && (host->ier & SDHCI_INT_CARD_INT)) {
            // The card holds this interrupt until its function driver has served it, so it is
            // masked here and enabled again by sdhci_ack_sdio_irq.
            host->ier &= ~SDHCI_INT_CARD_INT;
            sdhci_set_ier(host);
            sdio_signal_irq(host->mmc);
        }
        intmask &= ~(SDHCI_INT_CARD_INSERT | SDHCI_INT_CARD_REMOVE | SDHCI_INT_CMD_MASK | SDHCI_INT_DATA_MASK |
                     SDHCI_INT_ERROR | SDHCI_INT_BUS_POWER | SDHCI_INT_RETUNE | SDHCI_INT_CARD_INT);
        // Bits that no branch above covers are cleared in the hardware and collected for a message
        // once the lock is released.
        if (intmask) {
            unexpected |= intmask;
            sdhci_writel(host, intmask, SDHCI_INT_STATUS);
        }
    cont:
        if (result == IRQ_NONE)
            result = IRQ_HANDLED;
        intmask = sdhci_readl(host, SDHCI_INT_STATUS);
    } while (intmask && --max_loops);

    for (unsigned i = 0; i < SDHCI_MAX_MRQS; i++) {
        mmc_request *mrq = host->mrqs_done[i];
        if (!mrq)
            continue;
        // Requests that need no slow work are moved to a local array under the lock and completed
        // after it is dropped, since completion may start the next request.
        if (sdhci_defer_done(host, mrq)) {
            result = IRQ_WAKE_THREAD;
        } else {
            mrqs_done[i] = mrq;
            host->mrqs_done[i] = nullptr;
        }
    }
out:
    // A command that could not be sent in interrupt context also needs the thread, even when
    // nothing was completed.
    if (host->deferred_cmd)
        result = IRQ_WAKE_THREAD;
    spin_unlock(&host->lock);

    for (unsigned i = 0; i < SDHCI_MAX_MRQS; i++) {
        if (!mrqs_done[i])
            continue;
        if (host->ops->request_done)
            host->ops->request_done(host, mrqs_done[i]);
        else
            mmc_request_done(host->mmc, mrqs_done[i]);
    }
    if (unexpected) {
        pr_err("%s: Unexpected interrupt 0x%08x.\n", mmc_hostname(host->mmc), unsigned(unexpected));
        sdhci_dumpregs(host);
    }
    return result;
}

irqreturn_t sdhci_thread_irq(int irq, void *dev_id)
{
    sdhci_host *host = static_cast<sdhci_host *>(dev_id);
    unsigned long flags;
    // Finished requests go first, which may include a line reset; only then is a deferred command
    // tried.
    while (!sdhci_request_done(host)) {
    }
    spin_lock_irqsave(&host->lock, flags);
    // The card events are taken and cleared under the lock, so one that arrives later is kept for
    // the next run of the thread.
    u32 isr = host->thread_isr;
    host->thread_isr = 0;
    mmc_command *cmd = host->deferred_cmd;
    if (cmd && !sdhci_send_command_retry(host, cmd, flags))
        sdhci_finish_mrq(host, cmd->mrq);
    spin_unlock_irqrestore(&host->lock, flags);
    if (isr & (SDHCI_INT_CARD_INSERT | SDHCI_INT_CARD_REMOVE)) {
        mmc_host *mmc = host->mmc;
        mmc->ops->card_event(mmc);
        // The 200 ms delay lets the contacts settle before the core probes the slot.
        mmc_detect_change(mmc, msecs_to_jiffies(200));
    }
    return IRQ_HANDLED;
}

static void sdhci_error_out_mrqs(sdhci_host *host, int err)
{
    if (host->data_cmd) {
        host->data_cmd->error = err;
        // Finishing the request clears host->cmd too if that belongs to the same request, so the
        // second test does not complete it twice.
        sdhci_finish_mrq(host, host->data_cmd->mrq);
    }
    if (host->cmd) {
        host->cmd->error = err;
        sdhci_finish_mrq(host, host->cmd->mrq);
    }
}

void sdhci_card_event(mmc_host *mmc)
{
    sdhci_host *host = mmc_to_sdhci(mmc);
    unsigned long flags;
    if (host->ops->card_event)
        host->ops->card_event(host);
    // Presence is read before taking the lock. The requests are failed only if a card is really
    // gone, not on insertion.
    int present = mmc->ops->get_cd(mmc);
    spin_lock_irqsave(&host->lock, flags);
    if (sdhci_has_requests(host) && !present) {
        pr_err("%s: Card removed during transfer!\n", mmc_hostname(mmc));
        pr_err("%s: Resetting controller.\n", mmc_hostname(mmc));
        // The lines are reset before the requests are failed, so the controller has stopped using
        // their buffers.
        sdhci_reset_for_reason(host, SDHCI_RESET_FOR_CARD_REMOVED);
        sdhci_error_out_mrqs(host, -ENOMEDIUM);
    }
    spin_unlock_irqrestore(&host->lock, flags);
}

static void sdhci_enable_sdio_irq_nolock(sdhci_host *host, int enable)
{
    // A dead host's registers are not touched. Otherwise the change goes through ier, so it
    // survives later mask updates.
    if (host->flags & SDHCI_DEVICE_DEAD)
        return;
    if (enable)
        host->ier |= SDHCI_INT_CARD_INT;
    else
        host->ier &= ~SDHCI_INT_CARD_INT;
    sdhci_set_ier(host);
}

void sdhci_enable_sdio_irq(mmc_host *mmc, int enable)
{
    sdhci_host *host = mmc_to_sdhci(mmc);
    unsigned long flags;
    spin_lock_irqsave(&host->lock, flags);
    sdhci_enable_sdio_irq_nolock(host, enable);
    spin_unlock_irqrestore(&host->lock, flags);
}

void sdhci_ack_sdio_irq(mmc_host *mmc)
{
    sdhci_host *host = mmc_to_sdhci(mmc);
    unsigned long flags;
    spin_lock_irqsave(&host->lock, flags);
    sdhci_enable_sdio_irq_nolock(host, true);
    spin_unlock_irqrestore(&host->lock, flags);
}

// ---- Tuning ----------------------------------------------------------------------------------

static void sdhci_start_tuning(sdhci_host *host)
{
    // Tuning runs on its own interrupt mask: only the buffer-ready event is let through. host->ier
    // is left unchanged, so sdhci_end_tuning can restore the normal mask from it.
    u16 ctrl = sdhci_readw(host, SDHCI_HOST_CONTROL2) | SDHCI_CTRL_EXEC_TUNING;
    if (host->quirks2 & SDHCI_QUIRK2_TUNING_WORK_AROUND)
        ctrl |= SDHCI_CTRL_TUNED_CLK;
    sdhci_writew(host, ctrl, SDHCI_HOST_CONTROL2);
    sdhci_writel(host, SDHCI_INT_DATA_AVAIL, SDHCI_INT_ENABLE);
    sdhci_writel(host, SDHCI_INT_DATA_AVAIL, SDHCI_SIGNAL_ENABLE);
}

static void sdhci_end_tuning(sdhci_host *host) { sdhci_set_ier(host); }

static void sdhci_reset_tuning(sdhci_host *host)
{
    u16 ctrl = sdhci_readw(host, SDHCI_HOST_CONTROL2);
    ctrl &= ~(SDHCI_CTRL_TUNED_CLK | SDHCI_CTRL_EXEC_TUNING);
    sdhci_writew(host, ctrl, SDHCI_HOST_CONTROL2);
}

static void sdhci_abort_tuning(sdhci_host *host, u32 opcode)
{
    // The sampling clock and the lines are put back in order before normal interrupts return, and
    // the card is then told to stop sending tuning blocks.
    sdhci_reset_tuning(host);
    sdhci_reset_for_reason(host, SDHCI_RESET_FOR_TUNING_ABORT);
    sdhci_end_tuning(host);
    mmc_send_abort_tuning(host->mmc, opcode);
}

static void sdhci_send_tuning(sdhci_host *host, u32 opcode)
{
    mmc_host *mmc = host->mmc;
    mmc_command cmd = {};
    mmc_request mrq = {};
    unsigned long flags;
    u32 b = host->sdma_boundary;
    spin_lock_irqsave(&host->lock, flags);
    cmd.opcode = opcode;
    cmd.flags = MMC_RSP_R1 | MMC_CMD_ADTC;
    cmd.mrq = &mrq;
    mrq.cmd = &cmd;
    // The tuning block is 128 bytes for opcode 21 on an 8-bit bus and 64 bytes otherwise.
    if (opcode == 21 && mmc->ios.bus_width == MMC_BUS_WIDTH_8)
        sdhci_writew(host, sdhci_make_blksz(b, 128), SDHCI_BLOCK_SIZE);
    else
        sdhci_writew(host, sdhci_make_blksz(b, 64), SDHCI_BLOCK_SIZE);
    sdhci_writew(host, SDHCI_TRNS_READ, SDHCI_TRANSFER_MODE);
    if (!sdhci_send_command_retry(host, &cmd, flags)) {
        spin_unlock_irqrestore(&host->lock, flags);
        host->tuning_done = 0;
        return;
    }
    // The command and request live on this stack and have no normal completion, so they are
    // detached before the lock is released. The interrupt handler takes the same lock and thus
    // cannot see them afterwards.
    host->cmd = nullptr;
    sdhci_del_timer(host, &mrq);
    // The flag is cleared before the lock is released, since the handler may set it straight
    // afterwards. If it is not set within 50 ms, the caller treats the round as failed.
    host->tuning_done = 0;
    spin_unlock_irqrestore(&host->lock, flags);
    wait_event_timeout(host->buf_ready_int, host->tuning_done == 1, msecs_to_jiffies(50));
}

static int __sdhci_execute_tuning(sdhci_host *host, u32 opcode)
{
    for (u32 i = 0; i < host->tuning_loop_count; i++) {
        sdhci_send_tuning(host, opcode);
        if (!host->tuning_done) {
            sdhci_abort_tuning(host, opcode);
            return -ETIMEDOUT;
        }
        if (host->tuning_delay > 0)
            msleep(unsigned(host->tuning_delay));
        u16 ctrl = sdhci_readw(host, SDHCI_HOST_CONTROL2);
        // The controller clears the execute bit when it has finished. The tuned-clock bit then
        // tells whether a sampling point was found; while the execute bit stays set, another block
        // is sent.
        if (!(ctrl & SDHCI_CTRL_EXEC_TUNING)) {
            if (ctrl & SDHCI_CTRL_TUNED_CLK)
                return 0;
            break;
        }
    }
    pr_info("%s: Tuning failed, falling back to fixed sampling clock\n", mmc_hostname(host->mmc));
    sdhci_reset_tuning(host);
    return -EAGAIN;
}

int sdhci_execute_tuning(mmc_host *mmc, u32 opcode)
{
    sdhci_host *host = mmc_to_sdhci(mmc);
    bool hs400_tuning = host->flags & SDHCI_HS400_TUNING;
    // A period is handed to the core only in mode 0, where re-tuning is driven by a timer.
    unsigned tuning_count = host->tuning_mode == 0 ? host->tuning_count : 0;
    int err = 0;
    switch (host->timing) {
    case MMC_TIMING_MMC_HS400:
        err = -EINVAL;
        goto out;
    case MMC_TIMING_MMC_HS200:
        // Tuning in HS200 as preparation for HS400 sets no period, so the core does not start
        // periodic re-tuning from it.
        if (hs400_tuning)
            tuning_count = 0;
        break;
    case MMC_TIMING_UHS_SDR104:
    case MMC_TIMING_UHS_DDR50:
        break;
    case MMC_TIMING_UHS_SDR50:
        if (host->flags & SDHCI_SDR50_NEEDS_TUNING)
            break;
        fallthrough;
    default:
        goto out;
    }
    if (host->ops->platform_execute_tuning) {
        err = host->ops->platform_execute_tuning(host, opcode);
        goto out;
    }
    mmc->retune_period = tuning_count;
    // A negative delay means that none was chosen. The first tuning fixes it at 1 ms for opcode 19
    // and 0 for others, and later runs keep that value.
    if (host->tuning_delay < 0)
        host->tuning_delay = opcode == 19;
    sdhci_start_tuning(host);
    // The outcome goes to tuning_err, while err stays 0, so a failed search leaves the fixed
    // sampling clock in use and does not fail the call.
    host->tuning_err = __sdhci_execute_tuning(host, opcode);
    sdhci_end_tuning(host);
out:
    host->flags &= ~SDHCI_HS400_TUNING;
    return err;
}

int sdhci_prepare_hs400_tuning(mmc_host *mmc, mmc_ios *ios)
{
    sdhci_host *host = mmc_to_sdhci(mmc);
    unsigned long flags;
    spin_lock_irqsave(&host->lock, flags);
    // The flag is used up by the next sdhci_execute_tuning, which clears it on every exit.
    host->flags |= SDHCI_HS400_TUNING;
    spin_unlock_irqrestore(&host->lock, flags);
    return 0;
}

// ---- Allocation and set-up -------------------------------------------------------------------

sdhci_host *sdhci_alloc_host(device *dev, size_t priv_size)
{
    WARN_ON(!dev);
    if (!dev)
        return static_cast<sdhci_host *>(ERR_PTR(-EINVAL));
    // The host and the glue's private bytes live inside the mmc_host allocation. It is
    // device-managed, so it goes away with the device and has no matching free here.
    mmc_host *mmc = devm_mmc_alloc_host(dev, int(sizeof(sdhci_host) + priv_size));
    if (!mmc)
        return static_cast<sdhci_host *>(ERR_PTR(-ENOMEM));
    sdhci_host *host = mmc_to_sdhci(mmc);
    host->mmc = mmc;
    host->mmc_host_ops = {};
    host->mmc_host_ops.post_req = sdhci_post_req;
    host->mmc_host_ops.pre_req = sdhci_pre_req;
    host->mmc_host_ops.request = sdhci_request;
    host->mmc_host_ops.set_ios = sdhci_set_ios;
    host->mmc_host_ops.get_ro = sdhci_get_ro;
    host->mmc_host_ops.get_cd = sdhci_get_cd;
    host->mmc_host_ops.enable_sdio_irq = sdhci_enable_sdio_irq;
    host->mmc_host_ops.ack_sdio_irq = sdhci_ack_sdio_irq;
    host->mmc_host_ops.start_signal_voltage_switch = sdhci_start_signal_voltage_switch;
    host->mmc_host_ops.card_busy = sdhci_card_busy;
    host->mmc_host_ops.execute_tuning = sdhci_execute_tuning;
    host->mmc_host_ops.prepare_hs400_tuning = sdhci_prepare_hs400_tuning;
    host->mmc_host_ops.hw_reset = sdhci_hw_reset;
    host->mmc_host_ops.card_event = sdhci_card_event;
    // The operations are stored per host rather than in one shared table, so a glue can replace
    // single entries without affecting other hosts.
    mmc->ops = &host->mmc_host_ops;
    host->flags = SDHCI_SIGNALING_330;
    host->cqe_ier = 0x2ff4000;
    host->cqe_err_ier = 0x2ff0000;
    host->tuning_delay = -1;
    host->tuning_loop_count = 40;
    host->sdma_boundary = SDHCI_DEFAULT_BOUNDARY_ARG;
    // Each segment needs at most an alignment descriptor and a data descriptor, and one more
    // closes the table.
    host->adma_table_cnt = SDHCI_MAX_SEGS * 2 + 1;
    host->max_adma = 65536;
    host->max_timeout_count = 0xe;
    host->complete_work_fn = sdhci_complete_work;
    host->thread_irq_fn = sdhci_thread_irq;
    spin_lock_init(&host->lock);
    init_waitqueue_head(&host->buf_ready_int);
    return host;
}

void __sdhci_read_caps(sdhci_host *host, const u16 *ver, const u32 *caps, const u32 *caps1)
{
    // The capabilities are read once. A glue can call this early with its own values, and the
    // later call from sdhci_setup_host then changes nothing.
    if (host->read_caps)
        return;
    host->read_caps = true;
    // The override comes before the reset, because quirks decide how and whether the reset is
    // done.
    if (sdhci_debug_quirks)
        host->quirks = sdhci_debug_quirks;
    if (sdhci_debug_quirks2)
        host->quirks2 = sdhci_debug_quirks2;
    sdhci_reset_for_all(host);
    if (host->v4_mode)
        sdhci_do_enable_v4_mode(host);

    u64 dt_caps_mask = 0, dt_caps = 0;
    device *dev = mmc_dev(host->mmc);
    device_property_read_u64_array(dev, "sdhci-caps-mask", &dt_caps_mask, 1);
    device_property_read_u64_array(dev, "sdhci-caps", &dt_caps, 1);

    u16 v = ver ? *ver : sdhci_readw(host, SDHCI_HOST_VERSION);
    host->version = v & 0xff;
    if (caps) {
        host->caps = *caps;
    } else {
        host->caps = sdhci_readl(host, SDHCI_CAPABILITIES);
        // The device tree can correct the hardware's values: bits in the mask are cleared, then
        // bits in the second property are set. The low half applies here and the high half to
        // caps1. Values passed by the caller are taken as they are.
        host->caps &= ~u32(dt_caps_mask);
        host->caps |= u32(dt_caps);
    }
    // The second capability word is defined from version 3 on; for older hosts caps1 is not filled
    // in here.
    if (host->version < SDHCI_SPEC_300)
        return;
    if (caps1) {
        host->caps1 = *caps1;
    } else {
        host->caps1 = sdhci_readl(host, SDHCI_CAPABILITIES_1);
        host->caps1 &= ~u32(dt_caps_mask >> 32);
        host->caps1 |= u32(dt_caps >> 32);
    }
}

static void sdhci_allocate_bounce_buffer(sdhci_host *host)
{
    mmc_host *mmc = host->mmc;
    unsigned bounce_size = min(65536u, mmc->max_req_size);
    if (mmc->max_req_size < 65536)
        bounce_size = mmc->max_req_size;
    // SDMA handles one segment per request. Gathering up to 64 KiB in one buffer allows 65536 /
    // 512 = 128 small segments instead.
    unsigned max_blocks = bounce_size / 512;
    if (!host->bounce_buffer) {
        host->bounce_buffer = static_cast<char *>(devm_kmalloc(mmc_dev(mmc), bounce_size, GFP_KERNEL));
        if (!host->bounce_buffer) {
            pr_err("%s: failed to allocate %u bytes for bounce buffer, falling back to single segments\n",
                   mmc_hostname(mmc), bounce_size);
            return;
        }
    }
    // The mapping is made once and kept in both directions; each request then needs just a cache
    // sync and a copy.
    host->bounce_addr = dma_map_phys(mmc_dev(mmc), __pa(reinterpret_cast<unsigned long>(host->bounce_buffer)), bounce_size,
                                     DIR_BIDIRECTIONAL, 0);
    if (dma_mapping_error(mmc_dev(mmc), host->bounce_addr)) {
        devm_kfree(mmc_dev(mmc), host->bounce_buffer);
        host->bounce_buffer = nullptr;
        return;
    }
    host->bounce_buffer_size = bounce_size;
    // The limits are raised only after both allocation and mapping have worked. An early return
    // leaves the single-segment limits, and the host still works.
    mmc->max_segs = u16(max_blocks);
    mmc->max_seg_size = bounce_size;
    mmc->max_req_size = bounce_size;
    pr_info("%s bounce up to %u segments into one, max segment size %u bytes\n", mmc_hostname(mmc), max_blocks,
            bounce_size);
}

static void sdhci_free_adma(sdhci_host *host)
{
    // One allocation holds the align buffer and the table, so it is freed through its start
    // address. Clearing the pointers makes a second call harmless.
    if (host->align_buffer)
        dma_free_coherent(mmc_dev(host->mmc), host->align_buffer_sz + host->adma_table_sz, host->align_buffer,
                          host->align_addr);
    host->adma_table = nullptr;
    host->align_buffer = nullptr;
}

int sdhci_setup_host(sdhci_host *host)
{
    WARN_ON(!host);
    mmc_host *mmc = host->mmc;
    int ret = 0;

    // No supplies exist on this machine: the look-up leaves both absent.
    ret = mmc_regulator_get_supply(mmc);
    if (ret)
        return ret;
    // Version and capabilities decide nearly everything below, so they must be read first.
    __sdhci_read_caps(host, nullptr, nullptr, nullptr);
    // No external DMA engine exists on this machine.
    host->use_external_dma = false;
    bool override_timeout_clk = host->timeout_clk;

    if (host->version > SDHCI_SPEC_420)
        pr_err("%s: Unknown controller version (%d). You may experience problems.\n", mmc_hostname(mmc),
               int(host->version));

    if (host->quirks & SDHCI_QUIRK_FORCE_DMA)
        host->flags |= SDHCI_USE_SDMA;
    else if (!(host->caps & SDHCI_CAN_DO_SDMA))
        ;
    else
        host->flags |= SDHCI_USE_SDMA;
    if ((host->quirks & SDHCI_QUIRK_BROKEN_DMA) && (host->flags & SDHCI_USE_SDMA))
        host->flags &= ~SDHCI_USE_SDMA;
    if (host->version >= SDHCI_SPEC_200 && (host->caps & SDHCI_CAN_DO_ADMA2))
        host->flags |= SDHCI_USE_ADMA;
    if ((host->quirks & SDHCI_QUIRK_BROKEN_ADMA) && (host->flags & SDHCI_USE_ADMA))
        host->flags &= ~SDHCI_USE_ADMA;
    if (host->v4_mode && host->version >= SDHCI_SPEC_410 ? (host->caps & SDHCI_CAN_64BIT_V4)
                                                          : (host->caps & SDHCI_CAN_64BIT))
        host->flags |= SDHCI_USE_64_BIT_DMA;

    if (host->flags & (SDHCI_USE_SDMA | SDHCI_USE_ADMA)) {
        if (host->ops->set_dma_mask) {
            ret = host->ops->set_dma_mask(host);
        } else {
            // The 64-bit mask is tried first and the 32-bit one after it. If neither is accepted,
            // or the glue refuses DMA, both DMA modes are dropped and the host goes on with PIO;
            // this is not an error.
            if (host->quirks2 & SDHCI_QUIRK2_BROKEN_64_BIT_DMA)
                host->flags &= ~SDHCI_USE_64_BIT_DMA;
            ret = 0;
            if (host->flags & SDHCI_USE_64_BIT_DMA) {
                ret = dma_set_mask(mmc_dev(mmc), DMA_BIT_MASK(64));
                if (ret) {
                    pr_warn("%s: Failed to set 64-bit DMA mask.\n", mmc_hostname(mmc));
                    host->flags &= ~SDHCI_USE_64_BIT_DMA;
                }
            }
            if (!(host->flags & SDHCI_USE_64_BIT_DMA)) {
                ret = dma_set_mask(mmc_dev(mmc), DMA_BIT_MASK(32));
                if (ret)
                    pr_warn("%s: Failed to set 32-bit DMA mask.\n", mmc_hostname(mmc));
            }
        }
        if (!ret && host->ops->enable_dma)
            ret = host->ops->enable_dma(host);
        if (ret) {
            pr_warn("%s: No suitable DMA available - falling back to PIO\n", mmc_hostname(mmc));
            host->flags &= ~(SDHCI_USE_SDMA | SDHCI_USE_ADMA);
            ret = 0;
        }
    }
    // Outside v4 mode the SDMA address register has 32 bits and cannot reach all memory that a
    // 64-bit mask allows.
    if ((host->flags & SDHCI_USE_64_BIT_DMA) && !host->v4_mode)
        host->flags &= ~SDHCI_USE_SDMA;

    if (host->flags & SDHCI_USE_ADMA) {
        if (!host->alloc_desc_sz)
            host->alloc_desc_sz = !(host->flags & SDHCI_USE_64_BIT_DMA) ? SDHCI_ADMA2_32_DESC_SZ
                                  : host->v4_mode                        ? SDHCI_ADMA2_64_V4_DESC_SZ
                                                                         : SDHCI_ADMA2_64_DESC_SZ;
        host->desc_sz = host->alloc_desc_sz;
        host->adma_table_sz = host->adma_table_cnt * host->desc_sz;
        // One alignment slot is reserved for each possible segment. The table follows directly
        // behind, in the same allocation.
        host->align_buffer_sz = SDHCI_MAX_SEGS * SDHCI_ADMA2_ALIGN;
        dma_addr_t dma;
        void *buf = dma_alloc_coherent(mmc_dev(mmc), host->align_buffer_sz + host->adma_table_sz, &dma,
                                       GFP_KERNEL);
        if (!buf) {
            pr_warn("%s: Unable to allocate ADMA buffers - falling back to standard DMA\n", mmc_hostname(mmc));
            host->flags &= ~SDHCI_USE_ADMA;
        } else if ((dma + host->align_buffer_sz) & 7) {
            pr_warn("%s: unable to allocate aligned ADMA descriptor\n", mmc_hostname(mmc));
            host->flags &= ~SDHCI_USE_ADMA;
            dma_free_coherent(mmc_dev(mmc), host->align_buffer_sz + host->adma_table_sz, buf, dma);
        } else {
            host->align_buffer = buf;
            host->align_addr = dma;
            host->adma_table = static_cast<u8 *>(buf) + host->align_buffer_sz;
            host->adma_addr = dma + host->align_buffer_sz;
        }
    }
    // Without DMA the processor moves the data, so pages anywhere in memory are acceptable and the
    // mask is opened fully.
    if (!(host->flags & (SDHCI_USE_SDMA | SDHCI_USE_ADMA))) {
        host->dma_mask = DMA_BIT_MASK(64);
        mmc_dev(mmc)->stream_mask = &host->dma_mask;
    }

    // The base clock is given in MHz, in eight bits from version 3 on and in six before. A field
    // of 0xc8 gives 200 MHz. Zero means unknown, and then the glue has to supply the rate.
    host->max_clk = host->version >= SDHCI_SPEC_300 ? ((host->caps >> 8) & 0xff) : ((host->caps >> 8) & 0x3f);
    host->max_clk *= 1000000;
    if (host->max_clk == 0 || (host->quirks & SDHCI_QUIRK_CAP_CLOCK_BASE_BROKEN)) {
        if (!host->ops->get_max_clock) {
            pr_err("%s: Hardware doesn't specify base clock frequency.\n", mmc_hostname(mmc));
            ret = -ENODEV;
            goto undma;
        }
        host->max_clk = host->ops->get_max_clock(host);
    }

    // Zero in this field means that there is no programmable clock; any other value n stands for a
    // multiplier of n + 1.
    host->clk_mul = (host->caps1 >> 16) & 0xff;
    if (host->clk_mul)
        host->clk_mul += 1;

    {
        u32 max_clk = host->max_clk;
        if (host->ops->get_min_clock) {
            mmc->f_min = host->ops->get_min_clock(host);
        } else if (host->version >= SDHCI_SPEC_300) {
            if (host->clk_mul)
                max_clk = host->max_clk * host->clk_mul;
            mmc->f_min = host->max_clk / SDHCI_MAX_DIV_SPEC_300;
        } else {
            mmc->f_min = host->max_clk / SDHCI_MAX_DIV_SPEC_200;
        }
        // A maximum set earlier by the glue or board is kept if the controller can reach it. With
        // a programmable clock the multiplied base is the upper limit.
        if (!mmc->f_max || mmc->f_max > max_clk)
            mmc->f_max = max_clk;
    }

    if (!(host->quirks & SDHCI_QUIRK_DATA_TIMEOUT_USES_SDCLK)) {
        // timeout_clk is kept in kHz. Bit 0x80 says that the field is in MHz: 50 with that bit
        // becomes 50000, which allows a busy time of (1 << 27) / 50000 = 2684 ms.
        host->timeout_clk = host->caps & 0x3f;
        if (host->caps & 0x80)
            host->timeout_clk *= 1000;
        if (host->timeout_clk == 0) {
            if (!host->ops->get_timeout_clock) {
                pr_err("%s: Hardware doesn't specify timeout clock frequency.\n", mmc_hostname(mmc));
                ret = -ENODEV;
                goto undma;
            }
            host->timeout_clk = DIV_ROUND_UP(host->ops->get_timeout_clock(host), 1000u);
        }
        (void)override_timeout_clk;
        u32 count = host->ops->get_max_timeout_count ? host->ops->get_max_timeout_count(host) : 1u << 27;
        mmc->max_busy_timeout = count / host->timeout_clk;
    }
    // Zero tells the core that there is no limit, which holds because the software timer takes
    // over beyond the hardware's range.
    if ((host->quirks2 & SDHCI_QUIRK2_DISABLE_HW_TIMEOUT) && !host->ops->get_max_timeout_count)
        mmc->max_busy_timeout = 0;

    mmc->caps |= MMC_CAP_SDIO_IRQ | MMC_CAP_CMD23;
    mmc->caps2 |= MMC_CAP2_SDIO_IRQ_NOTHREAD;
    if (host->quirks & SDHCI_QUIRK_MULTIBLOCK_READ_ACMD12)
        host->flags |= SDHCI_AUTO_CMD12;
    // The argument of the automatic block-count command shares its register with the SDMA address.
    // The feature is therefore offered with ADMA, with PIO, or in v4 mode, where the SDMA address
    // lives elsewhere.
    if (host->version >= SDHCI_SPEC_300 &&
        ((host->flags & SDHCI_USE_ADMA) || !(host->flags & SDHCI_USE_SDMA) || host->v4_mode) &&
        !(host->quirks2 & SDHCI_QUIRK2_ACMD23_BROKEN))
        host->flags |= SDHCI_AUTO_CMD23;
    // With one data line the fast modes are impossible, so they are removed from the capabilities
    // before those are turned into core flags below.
    if (host->quirks & SDHCI_QUIRK_FORCE_1_BIT_DATA) {
        host->caps1 &= ~(SDHCI_SUPPORT_SDR104 | SDHCI_SUPPORT_SDR50 | SDHCI_SUPPORT_DDR50);
        if (host->quirks2 & SDHCI_QUIRK2_CAPS_BIT63_FOR_HS400)
            host->caps1 &= ~SDHCI_SUPPORT_HS400;
        mmc->caps2 &= ~(MMC_CAP2_HS200_1_8V_SDR | MMC_CAP2_HS200_1_2V_SDR | MMC_CAP2_HS400 | MMC_CAP2_HS400_ES);
        mmc->caps &= ~(MMC_CAP_1_8V_DDR | MMC_CAP_1_2V_DDR | MMC_CAP_3_3V_DDR | MMC_CAP_UHS);
    } else {
        mmc->caps |= MMC_CAP_4_BIT_DATA;
    }
    if (host->quirks2 & SDHCI_QUIRK2_HOST_NO_CMD23)
        mmc->caps &= ~MMC_CAP_CMD23;
    if (host->caps & SDHCI_CAN_DO_HISPD)
        mmc->caps |= MMC_CAP_SD_HIGHSPEED | MMC_CAP_MMC_HIGHSPEED;
    // Without working detection, interrupts or a GPIO, the core has to poll for cards.
    if ((host->quirks & SDHCI_QUIRK_BROKEN_CARD_DETECTION) && mmc_card_is_removable(mmc) &&
        !mmc_host_can_gpio_cd(mmc))
        mmc->caps |= MMC_CAP_NEEDS_POLL;

    if (host->quirks2 & SDHCI_QUIRK2_NO_1_8_V) {
        host->caps1 &= ~(SDHCI_SUPPORT_SDR104 | SDHCI_SUPPORT_SDR50 | SDHCI_SUPPORT_DDR50);
        mmc->caps2 &= ~(MMC_CAP2_HS200_1_8V_SDR | MMC_CAP2_HS400_1_8V | MMC_CAP2_HS400_ES);
        mmc->caps &= ~(MMC_CAP_1_8V_DDR | MMC_CAP_UHS);
    }
    if (host->caps1 & (SDHCI_SUPPORT_SDR104 | SDHCI_SUPPORT_SDR50 | SDHCI_SUPPORT_DDR50))
        mmc->caps |= MMC_CAP_UHS_SDR12 | MMC_CAP_UHS_SDR25;
    // A host that can do SDR104 can also do SDR50, so both are announced. HS200 uses the same
    // signalling and is tied to the same bit.
    if (host->caps1 & SDHCI_SUPPORT_SDR104) {
        mmc->caps |= MMC_CAP_UHS_SDR104 | MMC_CAP_UHS_SDR50;
        if (!(host->quirks2 & SDHCI_QUIRK2_BROKEN_HS200))
            mmc->caps2 |= MMC_CAP2_HS200_1_8V_SDR | MMC_CAP2_HS200_1_2V_SDR;
    } else if (host->caps1 & SDHCI_SUPPORT_SDR50) {
        mmc->caps |= MMC_CAP_UHS_SDR50;
    }
    if ((host->quirks2 & SDHCI_QUIRK2_CAPS_BIT63_FOR_HS400) && (host->caps1 & SDHCI_SUPPORT_HS400))
        mmc->caps2 |= MMC_CAP2_HS400;
    // The 1.2 V modes need a signalling regulator, which this machine lacks.
    mmc->caps2 &= ~(MMC_CAP2_HS200_1_2V_SDR | MMC_CAP2_HS400_1_2V);
    if ((host->caps1 & SDHCI_SUPPORT_DDR50) && !(host->quirks2 & SDHCI_QUIRK2_BROKEN_DDR50))
        mmc->caps |= MMC_CAP_UHS_DDR50;
    if (host->caps1 & SDHCI_USE_SDR50_TUNING)
        host->flags |= SDHCI_SDR50_NEEDS_TUNING;
    if (host->caps1 & SDHCI_DRIVER_TYPE_A)
        mmc->caps |= MMC_CAP_DRIVER_TYPE_A;
    if (host->caps1 & SDHCI_DRIVER_TYPE_C)
        mmc->caps |= MMC_CAP_DRIVER_TYPE_C;
    if (host->caps1 & SDHCI_DRIVER_TYPE_D)
        mmc->caps |= MMC_CAP_DRIVER_TYPE_D;
    {
        u32 count = (host->caps1 >> 8) & 0xf;
        // The field codes a power of two: 4 gives 1 << 3 = 8, and 0 means no timed re-tuning.
        host->tuning_count = count ? 1u << (count - 1) : 0;
        host->tuning_mode = (host->caps1 >> 14) & 0x3;
    }

    // 1.8 V signalling is allowed when at least one mode that needs it has survived the checks
    // above; sdhci_start_signal_voltage_switch refuses the voltage otherwise.
    if ((mmc->caps & (MMC_CAP_UHS_SDR12 | MMC_CAP_UHS_SDR25 | MMC_CAP_UHS_SDR50 | MMC_CAP_UHS_SDR104 |
                      MMC_CAP_UHS_DDR50 | MMC_CAP_1_8V_DDR)) ||
        (mmc->caps2 & (MMC_CAP2_HS200_1_8V_SDR | MMC_CAP2_HS400_1_8V)))
        host->flags |= SDHCI_SIGNALING_180;
    if (mmc->caps2 & (MMC_CAP2_HS200_1_2V_SDR | MMC_CAP2_HS400_1_2V))
        host->flags |= SDHCI_SIGNALING_120;

    {
        u32 ocr_avail = 0;
        u32 max_current_caps = sdhci_readl(host, SDHCI_MAX_CURRENT);
        if (host->caps & SDHCI_CAN_VDD_330) {
            ocr_avail |= 0x00300000; // 3.2-3.4 V
            // The current fields count in steps of 4 mA, so 0x32 stands for 200 mA.
            mmc->max_current_330 = (max_current_caps & 0xff) * 4;
        }
        if (host->caps & SDHCI_CAN_VDD_300) {
            ocr_avail |= 0x00060000; // 2.9-3.1 V
            mmc->max_current_300 = ((max_current_caps >> 8) & 0xff) * 4;
        }
        if (host->caps & SDHCI_CAN_VDD_180) {
            ocr_avail |= 0x00000080; // 1.65-1.95 V
            mmc->max_current_180 = ((max_current_caps >> 16) & 0xff) * 4;
        }
        // Later sources win: the controller's capabilities are replaced by the glue's mask, and
        // that by a mask already present in the core's host.
        if (host->ocr_mask)
            ocr_avail = host->ocr_mask;
        if (mmc->ocr_avail)
            ocr_avail = mmc->ocr_avail;
        mmc->ocr_avail = ocr_avail;
        mmc->ocr_avail_sdio = ocr_avail;
        if (host->ocr_avail_sdio)
            mmc->ocr_avail_sdio &= host->ocr_avail_sdio;
        mmc->ocr_avail_sd = ocr_avail;
        if (host->ocr_avail_sd)
            mmc->ocr_avail_sd &= host->ocr_avail_sd;
        else
            mmc->ocr_avail_sd &= ~0x80u;
        mmc->ocr_avail_mmc = ocr_avail;
        if (host->ocr_avail_mmc)
            mmc->ocr_avail_mmc &= host->ocr_avail_mmc;
        // A host that offers no voltage at all cannot power a card, so set-up fails here.
        if (mmc->ocr_avail == 0) {
            pr_err("%s: Hardware doesn't report any support voltages.\n", mmc_hostname(mmc));
            ret = -ENODEV;
            goto undma;
        }
    }

    // The request limit of 512 KiB holds in every mode; the segment limits below depend on who
    // moves the data.
    mmc->max_req_size = 524288;
    if (host->flags & SDHCI_USE_ADMA) {
        mmc->max_segs = SDHCI_MAX_SEGS;
        if (host->quirks & SDHCI_QUIRK_BROKEN_ADMA_ZEROLEN_DESC) {
            // On these hosts a length field of 0 does not work as 65536. Segments stay below that
            // size, and larger pieces than 65532 are split when the table is built.
            host->max_adma = 65532;
            mmc->max_seg_size = 65535;
        } else {
            mmc->max_seg_size = 65536;
        }
    } else if (host->flags & SDHCI_USE_SDMA) {
        mmc->max_segs = 1;
        mmc->max_req_size = u32(min<size_t>(mmc->max_req_size, dma_max_mapping_size(mmc_dev(mmc))));
        mmc->max_seg_size = mmc->max_req_size;
    } else {
        mmc->max_segs = SDHCI_MAX_SEGS;
        mmc->max_seg_size = mmc->max_req_size;
    }

    if (host->quirks & SDHCI_QUIRK_FORCE_BLK_SZ_2048) {
        mmc->max_blk_size = 2;
    } else {
        // The field codes 512 << n bytes, so 2 means 2048. The value 3 is not defined and is
        // replaced by 512 bytes.
        mmc->max_blk_size = (host->caps >> 16) & 0x3;
        if (mmc->max_blk_size >= 3) {
            pr_warn("%s: Invalid maximum block size, assuming 512 bytes\n", mmc_hostname(mmc));
            mmc->max_blk_size = 0;
        }
    }
    mmc->max_blk_size = 512u << mmc->max_blk_size;
    mmc->max_blk_count = (host->quirks & SDHCI_QUIRK_NO_MULTIBLOCK) ? 1 : 65535;

    // The bounce buffer is set up last, because it starts from the limits chosen above and
    // replaces them.
    if (mmc->max_segs == 1 && !(host->quirks2 & SDHCI_QUIRK2_BROKEN_BOUNCE_BUFFER))
        sdhci_allocate_bounce_buffer(host);
    return 0;

undma:
    sdhci_free_adma(host);
    return ret;
}

void sdhci_cleanup_host(sdhci_host *host) { sdhci_free_adma(host); }

static const char *sdhci_dma_mode(sdhci_host *host)
{
    if (host->use_external_dma)
        return "External DMA";
    if (host->flags & SDHCI_USE_ADMA)
        return (host->flags & SDHCI_USE_64_BIT_DMA) ? "ADMA 64-bit" : "ADMA";
    if (host->flags & SDHCI_USE_SDMA)
        return "DMA";
    return "PIO";
}

int __sdhci_add_host(sdhci_host *host)
{
    mmc_host *mmc = host->mmc;
    int ret;
    // A command queue engine that is known not to work is hidden before the host is registered.
    if ((mmc->caps2 & MMC_CAP2_CQE) && (host->quirks & SDHCI_QUIRK_BROKEN_CQE)) {
        mmc->caps2 &= ~MMC_CAP2_CQE;
        mmc->cqe_ops = nullptr;
    }
    host->complete_wq = alloc_workqueue("sdhci", WQ_UNBOUND | WQ_MEM_RECLAIM | WQ_HIGHPRI, 0);
    if (!host->complete_wq)
        return -ENOMEM;
    INIT_WORK(&host->complete_work, host->complete_work_fn);
    timer_setup(&host->timer, sdhci_timeout_timer, 0);
    timer_setup(&host->data_timer, sdhci_timeout_data_timer, 0);
    init_waitqueue_head(&host->buf_ready_int);

    // The controller is reset and its mask loaded before the handler is installed, since on a
    // shared line the handler can be called as soon as it is registered.
    sdhci_init(host, false);

    ret = request_threaded_irq(unsigned(host->irq), sdhci_irq, host->thread_irq_fn, IRQF_SHARED, mmc_hostname(mmc),
                               host);
    if (ret) {
        pr_err("%s: Failed to request IRQ %d: %d\n", mmc_hostname(mmc), host->irq, ret);
        goto unwq;
    }
    ret = mmc_add_host(mmc);
    if (ret)
        goto unirq;
    pr_info("%s: SDHCI controller on %s [%s] using %s\n", mmc_hostname(mmc), host->hw_name,
            dev_name(mmc_dev(mmc)), sdhci_dma_mode(host));
    // Card detection is armed after registration, so that an insertion is reported to a host the
    // core already knows.
    sdhci_set_card_detection(host, true);
    return 0;

unirq:
    // After a failed registration the controller is reset and masked before its handler goes away,
    // otherwise it could raise a line that nobody serves.
    sdhci_reset_for_all(host);
    sdhci_writel(host, 0, SDHCI_INT_ENABLE);
    sdhci_writel(host, 0, SDHCI_SIGNAL_ENABLE);
    free_irq(unsigned(host->irq), host);
unwq:
    destroy_workqueue(host->complete_wq);
    host->complete_wq = nullptr;
    return ret;
}

int sdhci_add_host(sdhci_host *host)
{
    int ret = sdhci_setup_host(host);
    if (ret)
        return ret;
    ret = __sdhci_add_host(host);
    if (ret) {
        // The ADMA memory belongs to sdhci_setup_host, so it is released here and not in the error
        // path of __sdhci_add_host.
        sdhci_cleanup_host(host);
        return ret;
    }
    return 0;
}

void sdhci_remove_host(sdhci_host *host, int dead)
{
    mmc_host *mmc = host->mmc;
    unsigned long flags;
    if (dead) {
        spin_lock_irqsave(&host->lock, flags);
        // With this flag set new requests fail at once and resets for failed ones are skipped.
        // Requests in flight are ended with -ENOMEDIUM, as no interrupt will come for them.
        host->flags |= SDHCI_DEVICE_DEAD;
        if (sdhci_has_requests(host)) {
            pr_err("%s: Controller removed during  transfer!\n", mmc_hostname(mmc));
            sdhci_error_out_mrqs(host, -ENOMEDIUM);
        }
        spin_unlock_irqrestore(&host->lock, flags);
    }
    sdhci_set_card_detection(host, false);
    // The core lets go of the host first, so no new request can arrive while interrupts, timers
    // and the queue are taken down.
    mmc_remove_host(mmc);
    if (!dead)
        sdhci_reset_for_all(host);
    sdhci_writel(host, 0, SDHCI_INT_ENABLE);
    sdhci_writel(host, 0, SDHCI_SIGNAL_ENABLE);
    free_irq(unsigned(host->irq), host);
    // Both timer handlers queue work on complete_wq, so they must have ended for good before the
    // queue is destroyed.
    timer_delete_sync(&host->timer);
    timer_delete_sync(&host->data_timer);
    destroy_workqueue(host->complete_wq);
    host->complete_wq = nullptr;
    sdhci_free_adma(host);
}

void sdhci_switch_external_dma(sdhci_host *host, bool en) { host->use_external_dma = en; }

} // namespace vorel
