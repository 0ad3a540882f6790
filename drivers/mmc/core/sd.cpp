// SD memory cards: identification, the CID, CSD, SCR and SD Status decoding, bus speed and
// width selection, the card's sysfs attributes and quirk table, and the SD bus operations.
#include "core.h"

#include <vorel/device.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/kernel.h>
#include <vorel/moduleparam.h>
#include <vorel/of.h>
#include <vorel/printk.h>
#include <vorel/random.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/sysfs.h>

namespace vorel {

// The code brings a card from power-up to a working bus mode and hands it to the core through a
// table of bus operations. mmc_attach_sd probes the bus and calls mmc_sd_init_card, which
// identifies the card, decodes its registers into the mmc_card, applies quirks, then negotiates
// either a UHS mode or plain high speed. Later steps read what earlier ones decoded, so SCR, SD
// Status and switch capabilities must be read in that order. Runtime resume and hardware reset run
// the same initialisation with the existing card, which skips the registers already decoded. The
// host must be claimed throughout initialisation.
static const unsigned int taac_exp[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};
static const unsigned int taac_mant[] = {0, 10, 12, 13, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 70, 80};
// The rate unit is already divided by ten because tran_mant holds ten times the real multiplier.
// Exponent code 2 and mantissa code 6 give 1000000 * 25 = 25000000 Hz. The reserved exponent codes
// 4 to 7 yield a rate of 0.
static const unsigned int tran_exp[] = {10000, 100000, 1000000, 10000000, 0, 0, 0, 0};
static const unsigned int tran_mant[] = {0, 10, 12, 13, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 70, 80};
// Allocation unit sizes in 512-byte sectors, indexed by the four-bit code in SD Status. Code 1 is
// 32 sectors (16 KiB) and code 9 is 8192 sectors (4 MiB). Code 0 means the card gives no size.
static const unsigned int sd_au_size[] = {0,    32,    64,    128,   256,   512,   1024,  2048,
                                          4096, 8192, 16384, 24576, 32768, 49152, 65536, 131072};

// The size-bit field of a four-word register (word 0 holding bits 127..96) starting at bit start.
u32 unstuff_bits(const u32 *resp, unsigned start, unsigned size)
{
    // A 32-bit field cannot use 1u << 32, which is undefined, so that size takes 0 - 1, which
    // wraps to all ones.
    const u32 mask = (size < 32 ? 1u << size : 0u) - 1;
    const int off = 3 - int(start / 32);
    const int shft = int(start & 31);
    u32 res = resp[off] >> shft;
    // The field crosses into the next higher word. Start 62 and size 12 give word 2 and shift 30:
    // two bits come from word 2, and the other ten from word 1 shifted left by 2. The shift is
    // nonzero whenever this branch runs with a size of at most 32.
    if (size + unsigned(shft) > 32)
        res |= resp[off - 1] << ((32 - shft) % 32);
    return res & mask;
}

// ---- Card quirks -----------------------------------------------------------------------------

static void add_quirk_sd(mmc_card *card, int data)
{
    // Quirk bits are only ever added, so running the table again on a re-initialised card leaves
    // the same result.
    if (mmc_card_sd(card))
        card->quirks |= u32(data);
}

// Each entry must match on all of its fields before its hook runs. A null name skips the product
// name check, and rev_start 0 with rev_end ~0ull admits any revision. The empty last entry ends
// the walk through its null vendor_fixup, so it has to stay last.
const mmc_fixup mmc_sd_fixups[] = {
    {.name = "SD64G", .rev_start = 0, .rev_end = ~0ull, .manfid = 0x9f, .oemid = 0x5449, .year = 2019, .month = 11,
     .cis_vendor = 0xffff, .cis_device = 0xffff, .ext_csd_rev = 0xffffffff, .vendor_fixup = add_quirk_sd,
     .data = int(MMC_QUIRK_BROKEN_SD_CACHE)},
    {.name = "ASTC", .rev_start = 0, .rev_end = ~0ull, .manfid = 0x12, .oemid = 0x3456, .year = 2022, .month = 2,
     .cis_vendor = 0xffff, .cis_device = 0xffff, .ext_csd_rev = 0xffffffff, .vendor_fixup = add_quirk_sd,
     .data = int(MMC_QUIRK_BROKEN_SD_CACHE | MMC_QUIRK_BROKEN_SD_POWEROFF_NOTIFY)},
    {.name = "0016G", .rev_start = 0, .rev_end = ~0ull, .manfid = 0x5d, .oemid = 0x5342, .year = 2019, .month = 1,
     .cis_vendor = 0xffff, .cis_device = 0xffff, .ext_csd_rev = 0xffffffff, .vendor_fixup = add_quirk_sd,
     .data = int(MMC_QUIRK_NO_UHS_DDR50_TUNING)},
    {.name = nullptr, .rev_start = 0, .rev_end = ~0ull, .manfid = 0x03, .oemid = 0x5344, .year = 0xffff,
     .month = 0xff, .cis_vendor = 0xffff, .cis_device = 0xffff, .ext_csd_rev = 0xffffffff,
     .vendor_fixup = add_quirk_sd, .data = int(MMC_QUIRK_BROKEN_SD_DISCARD)},
    {},
};

// Looks for the compatible string among the direct children of the host device's firmware node. A
// host without a device or without a node matches nothing.
static bool mmc_fixup_of_compatible_match(mmc_card *card, const char *compatible)
{
    device_node *np = mmc_dev(card->host) ? mmc_dev(card->host)->of_node : nullptr;
    if (!np)
        return false;
    // of_get_next_child drops the reference on the child passed in and takes one on the child it
    // returns, so the loop holds one reference at a time.
    for (device_node *child = of_get_next_child(np, nullptr); child; child = of_get_next_child(np, child))
        if (of_device_is_compatible(child, compatible)) {
            // Leaving the loop early means no further of_get_next_child call releases this child,
            // so its reference is dropped here.
            of_node_put(child);
            return true;
        }
    return false;
}

// Packs hardware revision, firmware revision, year and month from high bits to low, so that a
// plain integer comparison orders cards by those fields in that sequence. A higher hwrev outweighs
// any fwrev or date.
static u64 mmc_card_rev(const mmc_card *card)
{
    return u64(card->cid.hwrev) << 40 | u64(card->cid.fwrev) << 32 | u64(card->cid.year) << 16 | card->cid.month;
}

// Runs the hook of each matching entry rather than stopping at the first, so several entries can
// add quirks to one card. The CID must be decoded beforehand, since most of the checks compare its
// fields.
void mmc_fixup_device(mmc_card *card, const mmc_fixup *table)
{
    u64 rev = mmc_card_rev(card);
    for (const mmc_fixup *f = table; f->vendor_fixup; f++) {
        if (f->manfid != CID_MANFID_ANY && f->manfid != card->cid.manfid)
            continue;
        if (f->oemid != CID_OEMID_ANY && f->oemid != card->cid.oemid)
            continue;
        // The bound is the whole array, so names must be equal and not merely share a prefix. The
        // terminator and trimming done by mmc_decode_cid make this work for names shorter than
        // five characters.
        if (f->name && strncmp(f->name, card->cid.prod_name, sizeof(card->cid.prod_name)))
            continue;
        if (f->cis_vendor != SDIO_ANY_ID && f->cis_vendor != card->cis.vendor)
            continue;
        if (f->cis_device != SDIO_ANY_ID && f->cis_device != card->cis.device)
            continue;
        if (f->ext_csd_rev != EXT_CSD_REV_ANY && f->ext_csd_rev != card->ext_csd.rev)
            continue;
        // Both ends of the revision range are inclusive.
        if (rev < f->rev_start || rev > f->rev_end)
            continue;
        if (f->of_compatible && !mmc_fixup_of_compatible_match(card, f->of_compatible))
            continue;
        if (f->year != CID_YEAR_ANY && f->year != card->cid.year)
            continue;
        if (f->month != CID_MONTH_ANY && f->month != card->cid.month)
            continue;
        f->vendor_fixup(card, f->data);
    }
}

// ---- Register decoding -----------------------------------------------------------------------

void mmc_decode_cid(mmc_card *card)
{
    // raw_cid must already hold the four response words, with word 0 carrying bits 127 to 96 as
    // unstuff_bits expects.
    u32 *resp = card->raw_cid;
    // The CID is unique per card: a little entropy for the pool.
    add_device_randomness(&card->raw_cid, sizeof(card->raw_cid));
    card->cid.manfid = unstuff_bits(resp, 120, 8);
    card->cid.oemid = u16(unstuff_bits(resp, 104, 16));
    card->cid.prod_name[0] = char(unstuff_bits(resp, 96, 8));
    card->cid.prod_name[1] = char(unstuff_bits(resp, 88, 8));
    card->cid.prod_name[2] = char(unstuff_bits(resp, 80, 8));
    card->cid.prod_name[3] = char(unstuff_bits(resp, 72, 8));
    card->cid.prod_name[4] = char(unstuff_bits(resp, 64, 8));
    // The name has five characters; the sixth byte terminates it for the string comparison in the
    // quirk walk and for the sysfs attribute.
    card->cid.prod_name[5] = 0;
    card->cid.hwrev = u8(unstuff_bits(resp, 60, 4));
    card->cid.fwrev = u8(unstuff_bits(resp, 56, 4));
    card->cid.serial = unstuff_bits(resp, 24, 32);
    // The register counts years from 2000, so a field value of 19 becomes 2019, the form the quirk
    // table uses.
    card->cid.year = u16(unstuff_bits(resp, 12, 8) + 2000);
    card->cid.month = u8(unstuff_bits(resp, 8, 4));
    // Trailing white space of the product name is not part of it.
    for (int i = 4; i >= 0; i--) {
        // The walk goes from the last character backwards and stops at the first one that is
        // neither blank nor zero. Zero bytes are passed over, so "AB", a space and two zeros
        // becomes "AB", while a blank inside the name stays.
        char c = card->cid.prod_name[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')
            card->cid.prod_name[i] = 0;
        else if (c)
            break;
    }
}

int mmc_decode_csd_v0_fields(mmc_card *card, const u32 *resp)
{
    // Decodes the version 0 layout, used by standard capacity cards. The fields are stored before
    // the block length is checked, so on an error csd is already partly filled.
    mmc_csd *csd = &card->csd;
    unsigned m = unstuff_bits(resp, 115, 4), e = unstuff_bits(resp, 112, 3);
    // The mantissa is ten times the real value, and adding 9 rounds the division up so the access
    // time is never understated. Exponent code 0 with mantissa code 2 gives (1 * 12 + 9) / 10 = 2
    // ns for a real 1.2 ns.
    csd->taac_ns = (taac_exp[e] * taac_mant[m] + 9) / 10;
    // The register counts in units of 100 clock cycles.
    csd->taac_clks = u16(unstuff_bits(resp, 104, 8) * 100);
    m = unstuff_bits(resp, 99, 4);
    e = unstuff_bits(resp, 96, 3);
    csd->max_dtr = tran_exp[e] * tran_mant[m];
    csd->cmdclass = u16(unstuff_bits(resp, 84, 12));
    e = unstuff_bits(resp, 47, 3);
    m = unstuff_bits(resp, 62, 12);
    // Capacity is counted in read blocks of 1 << read_blkbits bytes, not in sectors. With m = 4095
    // and e = 7 it is 4096 << 9 = 2097152 blocks, which at a block length of 1024 bytes is 2 GiB.
    csd->capacity = u64(1 + m) << (e + 2);
    csd->read_blkbits = unstuff_bits(resp, 80, 4);
    csd->read_partial = unstuff_bits(resp, 79, 1);
    csd->write_misalign = unstuff_bits(resp, 78, 1);
    csd->read_misalign = unstuff_bits(resp, 77, 1);
    csd->dsr_imp = unstuff_bits(resp, 76, 1);
    csd->r2w_factor = unstuff_bits(resp, 26, 3);
    csd->write_blkbits = unstuff_bits(resp, 22, 4);
    csd->write_partial = unstuff_bits(resp, 21, 1);
    // A block shorter than 512 bytes cannot be expressed in whole sectors, so such a card is
    // refused.
    if (csd->read_blkbits < 9) {
        pr_err("%s: unsupported read block length %u in CSD\n", mmc_hostname(card->host), 1u << csd->read_blkbits);
        return -EINVAL;
    }
    return 0;
}

// Chooses the layout by the structure version in the top two bits and fills card->csd. The erase
// size ends up in 512-byte sectors in both layouts.
static int mmc_decode_csd(mmc_card *card, bool is_sduc)
{
    mmc_csd *csd = &card->csd;
    u32 *resp = card->raw_csd;
    unsigned csd_struct = unstuff_bits(resp, 126, 2);
    unsigned e, m;
    switch (csd_struct) {
    case 0:
        if (int err = mmc_decode_csd_v0_fields(card, resp))
            return err;
        // With this bit set the card can erase single sectors. Otherwise the erase unit is a count
        // of write blocks, scaled to sectors: a field of 127 with write_blkbits 10 gives 128 << 1
        // = 256 sectors.
        if (unstuff_bits(resp, 46, 1)) {
            csd->erase_size = 1;
        } else if (csd->write_blkbits >= 9) {
            csd->erase_size = unstuff_bits(resp, 39, 7) + 1;
            csd->erase_size <<= csd->write_blkbits - 9;
        }
        break;
    case 1:
    case 2:
        // Cards with these layouts take sector numbers as command addresses instead of byte
        // offsets.
        card->state |= MMC_STATE_BLOCKADDR;
        csd->taac_ns = 0;
        csd->taac_clks = 0;
        m = unstuff_bits(resp, 99, 4);
        e = unstuff_bits(resp, 96, 3);
        csd->max_dtr = tran_exp[e] * tran_mant[m];
        csd->cmdclass = u16(unstuff_bits(resp, 84, 12));
        // The size field is 22 bits wide in structure version 1 and 28 bits in version 2, both
        // starting at bit 48.
        csd->c_size = csd_struct == 1 ? unstuff_bits(resp, 48, 22) : unstuff_bits(resp, 48, 28);
        // Ultra capacity needs both the size and the card's answer during identification, passed
        // in as is_sduc. The larger threshold is tested first because such a size also satisfies
        // the one for extended capacity.
        if (csd->c_size >= 0x400000 && is_sduc)
            card->state |= MMC_CARD_SDUC;
        else if (csd->c_size >= 0xFFFF)
            card->state |= MMC_CARD_SDXC;
        // The size field counts units of 512 KiB, which is 1024 sectors. A c_size of 0xFFFF gives
        // 65536 << 10 = 67108864 sectors, or 32 GiB. The widening to u64 comes before the addition
        // and shift so that large cards do not overflow.
        csd->capacity = (u64(csd->c_size) + 1) << 10;
        csd->read_blkbits = 9;
        csd->read_partial = false;
        csd->write_misalign = false;
        csd->read_misalign = false;
        csd->r2w_factor = 4;
        csd->write_blkbits = 9;
        csd->write_partial = false;
        csd->dsr_imp = false;
        csd->erase_size = 1;
        break;
    default:
        pr_err("%s: unrecognised CSD structure version %d\n", mmc_hostname(card->host), int(csd_struct));
        return -EINVAL;
    }
    card->erase_size = csd->erase_size;
    return 0;
}

int mmc_sd_get_csd(mmc_card *card, bool is_sduc)
{
    // The raw words stay in the card after decoding, because the write protection test below and
    // the csd attribute read them directly.
    int err = mmc_send_csd(card, card->raw_csd);
    if (err)
        return err;
    err = mmc_decode_csd(card, is_sduc);
    if (err)
        return err;
    // Permanent write protection.
    if (unstuff_bits(card->raw_csd, 13, 1))
        card->state |= MMC_STATE_READONLY;
    return 0;
}

static int mmc_decode_scr(mmc_card *card)
{
    // Places the 64-bit SCR in the low two words of a 128-bit register, so unstuff_bits can be
    // given the bit numbers of the SCR itself.
    sd_scr *scr = &card->scr;
    u32 resp[4];
    resp[3] = card->raw_scr[1];
    resp[2] = card->raw_scr[0];
    resp[1] = resp[0] = 0;
    unsigned scr_struct = unstuff_bits(resp, 60, 4);
    if (scr_struct != 0) {
        pr_err("%s: unrecognised SCR structure version %d\n", mmc_hostname(card->host), int(scr_struct));
        return -EINVAL;
    }
    *scr = {};
    scr->sda_vsn = u8(unstuff_bits(resp, 56, 4));
    scr->bus_widths = u8(unstuff_bits(resp, 48, 4));
    // Each later specification flag counts only if the one before it is set: version 2 opens
    // sda_spec3, which opens sda_spec4 and sda_specx. The structure was cleared above, so flags
    // that are not read stay zero.
    if (scr->sda_vsn == 2)
        scr->sda_spec3 = u8(unstuff_bits(resp, 47, 1));
    if (scr->sda_spec3) {
        scr->sda_spec4 = u8(unstuff_bits(resp, 42, 1));
        scr->sda_specx = u8(unstuff_bits(resp, 38, 4));
    }
    // The card states whether erased data reads back as ones or zeros.
    card->erased_byte = unstuff_bits(resp, 55, 1) ? 0xFF : 0x0;
    // The command support field is four bits wide for cards with sda_spec4 and two bits wide for
    // those with only sda_spec3. Older cards keep zero.
    if (scr->sda_spec4)
        scr->cmds = u8(unstuff_bits(resp, 32, 4));
    else if (scr->sda_spec3)
        scr->cmds = u8(unstuff_bits(resp, 32, 2));
    // Both the 1-bit and the 4-bit bus width are mandatory for a memory card, so a register
    // lacking either is rejected.
    if (!(scr->bus_widths & SD_SCR_BUS_WIDTH_1) || !(scr->bus_widths & SD_SCR_BUS_WIDTH_4)) {
        pr_err("%s: invalid bus width\n", mmc_hostname(card->host));
        return -EINVAL;
    }
    return 0;
}

// Reads the 64-byte SD Status for the allocation unit, erase timing and discard support. A card
// that lacks the function or fails the read is still used, after a warning; only a failed
// allocation stops initialisation. The SCR must be decoded first, since its flags decide how the
// fields are read.
static int mmc_read_ssr(mmc_card *card)
{
    if (!(card->csd.cmdclass & CCC_APP_SPEC)) {
        pr_warn("%s: card lacks mandatory SD Status function\n", mmc_hostname(card->host));
        return 0;
    }
    // The buffer comes from the heap rather than the stack because the host may transfer into it
    // by DMA.
    auto *raw = static_cast<u8 *>(kmalloc(64, GFP_KERNEL));
    if (!raw)
        return -ENOMEM;
    if (mmc_app_sd_status(card, raw)) {
        pr_warn("%s: problem reading SD Status register\n", mmc_hostname(card->host));
        kfree(raw);
        return 0;
    }
    // The card sends the register most significant byte first, so the words are assembled by hand
    // and come out the same on any byte order. raw_ssr[0] holds bits 511 to 480.
    for (int i = 0; i < 16; i++)
        card->raw_ssr[i] = u32(raw[4 * i]) << 24 | u32(raw[4 * i + 1]) << 16 | u32(raw[4 * i + 2]) << 8 | raw[4 * i + 3];
    kfree(raw);

    // SD Status bit n is bit n - 384 of the window holding words 0..3.
    unsigned au = unstuff_bits(card->raw_ssr, 428 - 384, 4);
    if (au) {
        // Allocation unit codes 10 to 15 are accepted only from cards with sda_spec3; codes 1 to 9
        // are valid for older cards as well.
        if (au <= 9 || card->scr.sda_spec3) {
            card->ssr.au = sd_au_size[au];
            unsigned es = unstuff_bits(card->raw_ssr, 408 - 384, 16);
            unsigned et = unstuff_bits(card->raw_ssr, 402 - 384, 6);
            // Both values must be nonzero: es is the divisor below, and a zero in either means the
            // card gives no erase timing.
            if (es && et) {
                unsigned eo = unstuff_bits(card->raw_ssr, 400 - 384, 2);
                // et is the time in seconds to erase es allocation units, so the result is
                // milliseconds per unit. With et = 2 and es = 8 it is 2000 / 8 = 250 ms. The
                // offset is likewise turned from seconds into milliseconds.
                card->ssr.erase_timeout = (et * 1000) / es;
                card->ssr.erase_offset = eo * 1000;
            }
        } else {
            pr_warn("%s: SD Status: Invalid Allocation Unit size\n", mmc_hostname(card->host));
        }
    }
    // DISCARD_SUPPORT is SD Status bit 313: word 6 holds bits 319..288.
    u32 discard_support = (card->raw_ssr[6] >> (313 - 288)) & 1;
    // Discard is chosen only when the SCR reports a nonzero sda_specx and the status bit is set;
    // other cards get an ordinary erase.
    if (card->scr.sda_specx && discard_support)
        card->erase_arg = SD_DISCARD_ARG;
    else
        card->erase_arg = SD_ERASE_ARG;
    return 0;
}

// Asks the card which functions it offers, without changing any. Cards older than SCR_SPEC_VER_1
// or without the switch class return success with their capabilities untouched, and the zero
// hs_max_dtr of a new card then keeps mmc_sd_switch_hs from trying.
static int mmc_read_switch(mmc_card *card)
{
    if (card->scr.sda_vsn < SCR_SPEC_VER_1)
        return 0;
    if (!(card->csd.cmdclass & CCC_SWITCH)) {
        pr_warn("%s: card lacks mandatory switch function, performance might suffer\n", mmc_hostname(card->host));
        return 0;
    }
    auto *status = static_cast<u8 *>(kmalloc(64, GFP_KERNEL));
    if (!status)
        return -ENOMEM;
    int err = mmc_sd_switch(card, SD_SWITCH_CHECK, 0, 0, status);
    if (err) {
        // A card may not answer the check in this speed mode: carry on without the caps.
        if (err != -EINVAL && err != -ENOSYS && err != -EFAULT)
            goto out;
        pr_warn("%s: problem reading Bus Speed modes\n", mmc_hostname(card->host));
        err = 0;
        goto out;
    }
    // Byte 13 is the low byte of the support mask for function group 1, the bus speeds. A limit
    // set by the host replaces the standard high-speed rate.
    if (status[13] & SD_MODE_HIGH_SPEED)
        card->sw_caps.hs_max_dtr = card->host->max_sd_hs_hz ? card->host->max_sd_hs_hz : HIGH_SPEED_MAX_DTR;
    // Byte 9 is the low byte of the mask for group 3, driver strength, and bytes 6 and 7 are the
    // mask for group 4, current limit, high byte first.
    if (card->scr.sda_spec3) {
        card->sw_caps.sd3_bus_mode = status[13];
        card->sw_caps.sd3_drv_type = status[9];
        card->sw_caps.sd3_curr_limit = u32(status[6]) << 8 | status[7];
    }
out:
    kfree(status);
    return err;
}

// ---- Speed modes -----------------------------------------------------------------------------

int mmc_sd_switch_hs(mmc_card *card)
{
    // The result has three cases: 1 when the card switched, 0 when high speed is unavailable or
    // was not taken, and a negative error. The caller changes the host timing only on 1, so card
    // and host stay in step.
    if (card->scr.sda_vsn < SCR_SPEC_VER_1)
        return 0;
    if (!(card->csd.cmdclass & CCC_SWITCH))
        return 0;
    if (!(card->host->caps & MMC_CAP_SD_HIGHSPEED))
        return 0;
    if (card->sw_caps.hs_max_dtr == 0)
        return 0;
    auto *status = static_cast<u8 *>(kmalloc(64, GFP_KERNEL));
    if (!status)
        return -ENOMEM;
    int err = mmc_sd_switch(card, SD_SWITCH_SET, 0, HIGH_SPEED_BUS_SPEED, status);
    if (err)
        goto out;
    // The low four bits of byte 16 report the function now selected in group 1. A command that
    // succeeds can still leave the card in its old mode, so the answer is checked.
    if ((status[16] & 0xF) != HIGH_SPEED_BUS_SPEED) {
        pr_warn("%s: Problem switching card into high-speed mode!\n", mmc_hostname(card->host));
        err = 0;
    } else {
        err = 1;
    }
out:
    kfree(status);
    return err;
}

static int sd_select_driver_type(mmc_card *card, u8 *status)
{
    int card_drv_type, drive_strength, drv_type;
    card->drive_strength = 0;
    // Type B is the default strength every UHS card has, so it is added even if the card's mask
    // does not show it.
    card_drv_type = int(card->sw_caps.sd3_drv_type) | SD_DRIVER_TYPE_B;
    drive_strength = mmc_select_drive_strength(card, card->sw_caps.uhs_max_dtr, card_drv_type, &drv_type);
    if (drive_strength) {
        int err = mmc_sd_switch(card, SD_SWITCH_SET, 2, u8(drive_strength), status);
        if (err)
            return err;
        // Group 3 reports its selection in the low half of byte 15. If the card did not take the
        // strength, the function returns success before the host's driver type is changed.
        if ((status[15] & 0xF) != drive_strength) {
            pr_warn("%s: Problem setting drive strength!\n", mmc_hostname(card->host));
            return 0;
        }
        card->drive_strength = u32(drive_strength);
    }
    if (drv_type)
        mmc_set_driver_type(card->host, unsigned(drv_type));
    return 0;
}

// Picks the fastest mode both sides support and records it in sd_bus_speed; nothing is sent to the
// card here. The caller then uses the choice for the current limit and the actual switch.
void sd_update_bus_speed_mode(mmc_card *card)
{
    mmc_host *host = card->host;
    u32 mode = card->sw_caps.sd3_bus_mode;
    if (!(host->caps & (MMC_CAP_UHS_SDR12 | MMC_CAP_UHS_SDR25 | MMC_CAP_UHS_SDR50 | MMC_CAP_UHS_SDR104 |
                        MMC_CAP_UHS_DDR50))) {
        card->sd_bus_speed = 0;
        return;
    }
    // A host able to run a faster SDR mode is taken to run the slower ones too. A host with only
    // the SDR104 capability and a card offering SDR50 and SDR25 settles on SDR50. DDR50 needs its
    // own host capability.
    if ((host->caps & MMC_CAP_UHS_SDR104) && (mode & SD_MODE_UHS_SDR104))
        card->sd_bus_speed = UHS_SDR104_BUS_SPEED;
    else if ((host->caps & MMC_CAP_UHS_DDR50) && (mode & SD_MODE_UHS_DDR50))
        card->sd_bus_speed = UHS_DDR50_BUS_SPEED;
    else if ((host->caps & (MMC_CAP_UHS_SDR104 | MMC_CAP_UHS_SDR50)) && (mode & SD_MODE_UHS_SDR50))
        card->sd_bus_speed = UHS_SDR50_BUS_SPEED;
    else if ((host->caps & (MMC_CAP_UHS_SDR104 | MMC_CAP_UHS_SDR50 | MMC_CAP_UHS_SDR25)) &&
             (mode & SD_MODE_UHS_SDR25))
        card->sd_bus_speed = UHS_SDR25_BUS_SPEED;
    else if ((host->caps & (MMC_CAP_UHS_SDR104 | MMC_CAP_UHS_SDR50 | MMC_CAP_UHS_SDR25 | MMC_CAP_UHS_SDR12)) &&
             (mode & SD_MODE_UHS_SDR12))
        card->sd_bus_speed = UHS_SDR12_BUS_SPEED;
}

static int sd_set_bus_speed_mode(mmc_card *card, u8 *status)
{
    unsigned timing;
    switch (card->sd_bus_speed) {
    case UHS_SDR104_BUS_SPEED:
        timing = MMC_TIMING_UHS_SDR104;
        card->sw_caps.uhs_max_dtr = UHS_SDR104_MAX_DTR;
        break;
    case UHS_DDR50_BUS_SPEED:
        timing = MMC_TIMING_UHS_DDR50;
        card->sw_caps.uhs_max_dtr = UHS_DDR50_MAX_DTR;
        break;
    case UHS_SDR50_BUS_SPEED:
        timing = MMC_TIMING_UHS_SDR50;
        card->sw_caps.uhs_max_dtr = UHS_SDR50_MAX_DTR;
        break;
    case UHS_SDR25_BUS_SPEED:
        timing = MMC_TIMING_UHS_SDR25;
        card->sw_caps.uhs_max_dtr = UHS_SDR25_MAX_DTR;
        break;
    case UHS_SDR12_BUS_SPEED:
        timing = MMC_TIMING_UHS_SDR12;
        card->sw_caps.uhs_max_dtr = UHS_SDR12_MAX_DTR;
        break;
    // No UHS mode was selected, so neither card nor host is touched.
    default:
        return 0;
    }
    int err = mmc_sd_switch(card, SD_SWITCH_SET, 0, card->sd_bus_speed, status);
    if (err)
        return err;
    // The host's timing and clock change only after the card confirms the mode. On a mismatch the
    // bus keeps its former settings and initialisation goes on without an error.
    if ((status[16] & 0xF) != card->sd_bus_speed) {
        pr_warn("%s: Problem setting bus speed mode!\n", mmc_hostname(card->host));
    } else {
        mmc_set_timing(card->host, timing);
        mmc_set_clock(card->host, card->sw_caps.uhs_max_dtr);
    }
    return 0;
}

u32 sd_get_host_max_current(mmc_host *host)
{
    // ios.vdd is a bit number in the OCR voltage mask, so vdd 21 gives 1 << 21 and selects the 3.3
    // V limit. Voltages outside the listed ranges give 0, which makes the callers request no extra
    // current.
    u32 voltage = 1u << host->ios.vdd;
    switch (voltage) {
    case 1u << 7:
        return host->max_current_180;
    case 1u << 17:
    case 1u << 18:
        return host->max_current_300;
    case 1u << 20:
    case 1u << 21:
        return host->max_current_330;
    default:
        return 0;
    }
}

static int sd_set_current_limit(mmc_card *card, u8 *status)
{
    int current_limit = SD_SET_CURRENT_NO_CHANGE;
    // Current limits apply only to the modes above 25 MB/s.
    if (card->sd_bus_speed != UHS_SDR50_BUS_SPEED && card->sd_bus_speed != UHS_SDR104_BUS_SPEED &&
        card->sd_bus_speed != UHS_DDR50_BUS_SPEED)
        return 0;
    u32 max_current = sd_get_host_max_current(card->host);
    // Takes the highest limit that both the host can supply and the card offers. With a 600 mA
    // host and a card offering 800 and 400, the result is 400.
    if (max_current >= 800 && (card->sw_caps.sd3_curr_limit & SD_MAX_CURRENT_800))
        current_limit = SD_SET_CURRENT_LIMIT_800;
    else if (max_current >= 600 && (card->sw_caps.sd3_curr_limit & SD_MAX_CURRENT_600))
        current_limit = SD_SET_CURRENT_LIMIT_600;
    else if (max_current >= 400 && (card->sw_caps.sd3_curr_limit & SD_MAX_CURRENT_400))
        current_limit = SD_SET_CURRENT_LIMIT_400;
    if (current_limit != SD_SET_CURRENT_NO_CHANGE) {
        int err = mmc_sd_switch(card, SD_SWITCH_SET, 3, u8(current_limit), status);
        if (err)
            return err;
        // Group 4 reports its selection in the high half of byte 15. A refused limit only logs a
        // warning, as the card still works with its present one.
        if (((status[15] >> 4) & 0x0F) != current_limit)
            pr_warn("%s: Problem setting current limit!\n", mmc_hostname(card->host));
    }
    return 0;
}

// Runs the UHS sequence: bus width, mode choice, driver strength, current limit, bus speed, then
// tuning. Strength and current are settled before the clock is raised, and tuning comes last
// because it samples at the final timing.
static int mmc_sd_init_uhs_card(mmc_card *card)
{
    if (!(card->csd.cmdclass & CCC_SWITCH))
        return 0;
    auto *status = static_cast<u8 *>(kmalloc(64, GFP_KERNEL));
    if (!status)
        return -ENOMEM;
    int err = mmc_app_set_bus_width(card, MMC_BUS_WIDTH_4);
    if (err)
        goto out;
    // The card is switched to four lines before the host, and the host follows only if the command
    // succeeded. The UHS transfers that follow rely on this width.
    mmc_set_bus_width(card->host, MMC_BUS_WIDTH_4);
    sd_update_bus_speed_mode(card);
    err = sd_select_driver_type(card, status);
    if (err)
        goto out;
    err = sd_set_current_limit(card, status);
    if (err)
        goto out;
    err = sd_set_bus_speed_mode(card, status);
    if (err)
        goto out;
    if (!mmc_host_is_spi(card->host) &&
        (card->host->ios.timing == MMC_TIMING_UHS_SDR50 || card->host->ios.timing == MMC_TIMING_UHS_DDR50 ||
         card->host->ios.timing == MMC_TIMING_UHS_SDR104)) {
        // Cards marked with this quirk run DDR50 without tuning; err is still 0 here, so this
        // counts as success.
        if (card->host->ios.timing == MMC_TIMING_UHS_DDR50 && (card->quirks & MMC_QUIRK_NO_UHS_DDR50_TUNING))
            goto out;
        err = mmc_execute_tuning(card);
        // A DDR50 tuning failure is tolerated with a warning, while a failure in SDR50 or SDR104
        // is returned to the caller.
        if (err && card->host->ios.timing == MMC_TIMING_UHS_DDR50) {
            pr_warn("%s: ddr50 tuning failed\n", mmc_hostname(card->host));
            err = 0;
        }
    }
out:
    kfree(status);
    return err;
}

// ---- Sysfs attributes ------------------------------------------------------------------------

MMC_DEV_ATTR(cid, "%08x%08x%08x%08x\n", card->raw_cid[0], card->raw_cid[1], card->raw_cid[2], card->raw_cid[3]);
MMC_DEV_ATTR(csd, "%08x%08x%08x%08x\n", card->raw_csd[0], card->raw_csd[1], card->raw_csd[2], card->raw_csd[3]);
MMC_DEV_ATTR(scr, "%08x%08x\n", card->raw_scr[0], card->raw_scr[1]);
MMC_DEV_ATTR(date, "%02d/%04d\n", int(card->cid.month), int(card->cid.year));
// Stored in sectors and shown in bytes: 8192 sectors print as 4194304.
MMC_DEV_ATTR(erase_size, "%u\n", card->erase_size << 9);
MMC_DEV_ATTR(preferred_erase_size, "%u\n", card->pref_erase << 9);
MMC_DEV_ATTR(fwrev, "0x%x\n", unsigned(card->cid.fwrev));
MMC_DEV_ATTR(hwrev, "0x%x\n", unsigned(card->cid.hwrev));
MMC_DEV_ATTR(manfid, "0x%06x\n", card->cid.manfid);
MMC_DEV_ATTR(name, "%s\n", card->cid.prod_name);
MMC_DEV_ATTR(oemid, "0x%04x\n", unsigned(card->cid.oemid));
MMC_DEV_ATTR(serial, "0x%08x\n", card->cid.serial);
MMC_DEV_ATTR(ocr, "0x%08x\n", card->ocr);
MMC_DEV_ATTR(rca, "0x%04x\n", card->rca);
MMC_DEV_ATTR(vendor, "0x%04x\n", unsigned(card->cis.vendor));
MMC_DEV_ATTR(device, "0x%04x\n", unsigned(card->cis.device));
MMC_DEV_ATTR(revision, "%u.%u\n", unsigned(card->major_rev), unsigned(card->minor_rev));

// Prints the 16 words as one run of 128 hex digits and a newline, each piece appended at the
// length reached so far.
static ssize_t ssr_show(device *dev, device_attribute *, char *buf)
{
    mmc_card *card = mmc_dev_to_card(dev);
    ssize_t len = 0;
    for (int i = 0; i < 16; i++)
        len += sysfs_emit_at(buf, int(len), "%08x", card->raw_ssr[i]);
    len += sysfs_emit_at(buf, int(len), "\n");
    return len;
}
static DEVICE_ATTR_RO(ssr);

static ssize_t dsr_show(device *dev, device_attribute *, char *buf)
{
    mmc_card *card = mmc_dev_to_card(dev);
    mmc_host *host = card->host;
    // The programmed value is shown only if the card implements the register and the host asked
    // for it, the same condition under which mmc_sd_init_card writes it.
    if (card->csd.dsr_imp && host->dsr_req)
        return sysfs_emit(buf, "0x%x\n", host->dsr);
    // The default DSR value.
    return sysfs_emit(buf, "0x%x\n", 0x404);
}
static DEVICE_ATTR_RO(dsr);

// Serves the four numbered attributes, whose strings are counted from 1.
static ssize_t sd_info_show(device *dev, unsigned num, char *buf)
{
    mmc_card *card = mmc_dev_to_card(dev);
    return sdio_info_show(card->num_info, card->info, num, buf);
}
static ssize_t info1_show(device *dev, device_attribute *, char *buf) { return sd_info_show(dev, 1, buf); }
static ssize_t info2_show(device *dev, device_attribute *, char *buf) { return sd_info_show(dev, 2, buf); }
static ssize_t info3_show(device *dev, device_attribute *, char *buf) { return sd_info_show(dev, 3, buf); }
static ssize_t info4_show(device *dev, device_attribute *, char *buf) { return sd_info_show(dev, 4, buf); }
static DEVICE_ATTR_RO(info1);
static DEVICE_ATTR_RO(info2);
static DEVICE_ATTR_RO(info3);
static DEVICE_ATTR_RO(info4);

// The registers and identity every memory card shows, SD and MMC alike.
static sysfs_attribute *mmc_card_common_attrs[] = {
    &dev_attr_cid.attr,    &dev_attr_csd.attr,    &dev_attr_date.attr,  &dev_attr_erase_size.attr,
    &dev_attr_preferred_erase_size.attr, &dev_attr_hwrev.attr, &dev_attr_manfid.attr, &dev_attr_name.attr,
    &dev_attr_oemid.attr,  &dev_attr_serial.attr, &dev_attr_ocr.attr,   &dev_attr_rca.attr,
    &dev_attr_dsr.attr,    nullptr,
};
const attribute_group mmc_card_common_group = {.attrs = mmc_card_common_attrs};

static sysfs_attribute *sd_std_attrs[] = {
    &dev_attr_vendor.attr, &dev_attr_device.attr, &dev_attr_revision.attr, &dev_attr_info1.attr,
    &dev_attr_info2.attr,  &dev_attr_info3.attr,  &dev_attr_info4.attr,    &dev_attr_scr.attr,
    &dev_attr_ssr.attr,    &dev_attr_fwrev.attr,  nullptr,
};

// The common-CIS attributes are those of combo cards only.
static umode_t sd_std_is_visible(kobject *kobj, sysfs_attribute *attr, int index)
{
    device *dev = kobj_to_dev(kobj);
    mmc_card *card = mmc_dev_to_card(dev);
    if ((attr == &dev_attr_vendor.attr || attr == &dev_attr_device.attr || attr == &dev_attr_revision.attr ||
         attr == &dev_attr_info1.attr || attr == &dev_attr_info2.attr || attr == &dev_attr_info3.attr ||
         attr == &dev_attr_info4.attr) &&
        !mmc_card_sd_combo(card))
        return 0;
    return attr->mode;
}

static const attribute_group sd_std_group = {
    .is_visible = sd_std_is_visible,
    .attrs = sd_std_attrs,
};
static const attribute_group *sd_groups[] = {&mmc_card_common_group, &sd_std_group, nullptr};

const device_type sd_type = {
    .groups = sd_groups,
};

// ---- Identification and initialisation -------------------------------------------------------

int mmc_sd_get_cid(mmc_host *host, u32 ocr, u32 *cid, u32 *rocr)
{
    int err;
    // Negotiates operating conditions and reads the CID. The loop runs again from idle whenever
    // the change to 1.8 V fails, and gives up on 1.8 V once retries reaches 0.
    u32 max_current;
    int retries = 10;
    // Keeps the voltage mask as it was passed in, because ocr gathers request flags below that are
    // not voltages.
    u32 pocr = ocr;

try_again:
    if (!retries) {
        // The flag may remain from an earlier pass, so it must be cleared. With retries at 0 it is
        // not set again below, which rules out another voltage switch and so ends the loop.
        ocr &= ~SD_OCR_S18R;
        pr_warn("%s: Skipping voltage switch\n", mmc_hostname(host));
    }
    mmc_go_idle(host);
    // Only a card that answers CMD8 (version 2.00 and later) may be high or ultra capacity.
    err = mmc_send_if_cond(host, ocr);
    if (!err)
        ocr |= SD_OCR_CCS | SD_OCR_2T;
    if (retries && (host->caps & (MMC_CAP_UHS_SDR12 | MMC_CAP_UHS_SDR25 | MMC_CAP_UHS_SDR50 | MMC_CAP_UHS_SDR104 |
                                  MMC_CAP_UHS_DDR50)))
        ocr |= SD_OCR_S18R;
    // Above 150 mA the host tells the card that it may draw the higher power level.
    max_current = sd_get_host_max_current(host);
    if (max_current > 150)
        ocr |= SD_OCR_XPC;

    err = mmc_send_app_op_cond(host, ocr, rocr);
    if (err)
        return err;

    // The voltage switch needs both sides: the host asked with S18R and the card accepted with
    // S18A. Callers may pass a null rocr, which skips the switch.
    if (!mmc_host_is_spi(host) && (ocr & SD_OCR_S18R) && rocr && (*rocr & SD_ROCR_S18A)) {
        err = mmc_set_uhs_voltage(host, pocr);
        // -EAGAIN uses up one of the ten attempts, while any other error drops straight to the
        // final attempt without 1.8 V.
        if (err == -EAGAIN) {
            retries--;
            goto try_again;
        } else if (err) {
            retries = 0;
            goto try_again;
        }
    }
    return mmc_send_cid(host, cid);
}

// Returns 0 for writable, a positive value for write-protected and a negative one when the state
// is unknown, which the caller treats as writable.
int mmc_sd_get_ro(mmc_host *host)
{
    if (host->caps2 & MMC_CAP2_NO_WRITE_PROTECT)
        return 0;
    if (!host->ops->get_ro)
        return -1;
    return host->ops->get_ro(host);
}

int mmc_sd_read_scr(mmc_card *card)
{
    int err = mmc_app_send_scr(card);
    if (err)
        return err;
    return mmc_decode_scr(card);
}

// Reads the registers that shape later steps. On reinit the SCR, SD Status and write protection
// are kept from the first pass, while the switch capabilities are read again.
int mmc_sd_setup_card(mmc_host *host, mmc_card *card, bool reinit)
{
    int err;
    if (!reinit) {
        // The SCR comes first because mmc_read_ssr and mmc_read_switch test its version flags, and
        // the erase setup follows the SD Status that supplies its sizes.
        err = mmc_sd_read_scr(card);
        if (err)
            return err;
        err = mmc_read_ssr(card);
        if (err)
            return err;
        mmc_init_erase(card);
    }
    err = mmc_read_switch(card);
    if (err)
        return err;
    if (mmc_host_is_spi(host)) {
        err = mmc_spi_set_crc(host, mmc_core_use_spi_crc);
        if (err)
            return err;
    }
    if (!reinit) {
        int ro = mmc_sd_get_ro(host);
        if (ro < 0)
            pr_warn("%s: host does not support reading read-only switch, assuming write-enable\n",
                    mmc_hostname(host));
        else if (ro > 0)
            card->state |= MMC_STATE_READONLY;
    }
    return 0;
}

// The limit depends on the timing now set on the host, so mmc_sd_init_card sets the high-speed
// timing before asking. Otherwise the CSD rate applies.
unsigned mmc_sd_get_max_clock(mmc_card *card)
{
    unsigned max_dtr = UINT32_MAX;
    if (card->host->ios.timing == MMC_TIMING_SD_HS || card->host->ios.timing == MMC_TIMING_MMC_HS) {
        if (max_dtr > card->sw_caps.hs_max_dtr)
            max_dtr = card->sw_caps.hs_max_dtr;
    } else if (max_dtr > card->csd.max_dtr) {
        max_dtr = card->csd.max_dtr;
    }
    return max_dtr;
}

// A UHS mode also needs a 4-bit bus, since mmc_sd_init_uhs_card always switches to that width.
static bool mmc_host_uhs(mmc_host *host)
{
    return (host->caps & (MMC_CAP_UHS_SDR12 | MMC_CAP_UHS_SDR25 | MMC_CAP_UHS_SDR50 | MMC_CAP_UHS_SDR104 |
                          MMC_CAP_UHS_DDR50)) &&
           (host->caps & MMC_CAP_4_BIT_DATA);
}

static bool mmc_sd_card_using_v18(mmc_card *card)
{
    // The card cannot say whether it is still at 1.8 V: its UHS modes imply it.
    return card->sw_caps.sd3_bus_mode & (SD_MODE_UHS_SDR50 | SD_MODE_UHS_SDR104 | SD_MODE_UHS_DDR50);
}

// With oldcard null a new card is allocated, and removed again on failure. With oldcard given, the
// card must prove to be the same one, and it stays in place even if initialisation fails.
int mmc_sd_init_card(mmc_host *host, u32 ocr, mmc_card *oldcard)
{
    mmc_card *card;
    int err;
    u32 cid[4];
    u32 rocr = 0;
    bool v18_fixup_failed = false;

    WARN_ON(!host->claimed);
retry:
    err = mmc_sd_get_cid(host, ocr, cid, &rocr);
    if (err)
        return err;

    if (oldcard) {
        // A different CID means the card was exchanged, so the old object must not be reused.
        if (memcmp(cid, oldcard->raw_cid, sizeof(cid)) != 0)
            return -ENOENT;
        card = oldcard;
    } else {
        card = mmc_alloc_card(host, &sd_type);
        if (IS_ERR(card))
            return int(PTR_ERR(card));
        card->ocr = ocr;
        card->type = MMC_TYPE_SD;
        memcpy(card->raw_cid, cid, sizeof(card->raw_cid));
    }

    if (host->ops->init_card)
        host->ops->init_card(host, card);

    // A card on the native bus is addressed by the relative address it publishes here, which the
    // CSD read and card selection below depend on. SPI selects its card by a wire, so both steps
    // are skipped.
    if (!mmc_host_is_spi(host)) {
        unsigned rca = 0;
        err = mmc_send_relative_addr(host, &rca);
        if (err)
            goto free_card;
        card->rca = rca;
    }

    if (!oldcard) {
        u32 sduc_arg = SD_OCR_CCS | SD_OCR_2T;
        // Both bits have to be present in the card's answer; CCS alone marks a high or extended
        // capacity card.
        bool is_sduc = (rocr & sduc_arg) == sduc_arg;
        err = mmc_sd_get_csd(card, is_sduc);
        if (err)
            goto free_card;
        mmc_decode_cid(card);
    }

    if (card->csd.dsr_imp && host->dsr_req)
        mmc_set_dsr(host);

    if (!mmc_host_is_spi(host)) {
        // The CSD is read before this point because the card answers that command only while it is
        // not selected. The SCR, status and switch commands below need it selected.
        err = mmc_select_card(card);
        if (err)
            goto free_card;
    }

    // Quirks go in after the CID is decoded and before setup, so the later steps can see them,
    // such as the tuning exception for DDR50.
    mmc_fixup_device(card, mmc_sd_fixups);

    err = mmc_sd_setup_card(host, card, oldcard != nullptr);
    if (err)
        goto free_card;

    // A card left at 1.8 V by a warm reset answers without S18A: try its UHS modes once.
    if (!v18_fixup_failed && !mmc_host_is_spi(host) && mmc_host_uhs(host) && mmc_sd_card_using_v18(card) &&
        host->ios.signal_voltage != MMC_SIGNAL_VOLTAGE_180) {
        if (mmc_host_set_uhs_voltage(host) || mmc_sd_init_uhs_card(card)) {
            // The flag allows this attempt once. After the power cycle the card starts afresh, a
            // newly allocated object is dropped because the retry makes another, and the second
            // pass takes the ordinary path.
            v18_fixup_failed = true;
            mmc_power_cycle(host, ocr);
            if (!oldcard)
                mmc_remove_card(card);
            goto retry;
        }
        // The card already runs in its UHS mode, so the normal speed selection is skipped.
        goto cont;
    }

    // S18A in the final answer means the signalling is already at 1.8 V. Other cards take the
    // high-speed path, at up to four data lines.
    if ((rocr & SD_ROCR_S18A) && mmc_host_uhs(host)) {
        err = mmc_sd_init_uhs_card(card);
        if (err)
            goto free_card;
    } else {
        err = mmc_sd_switch_hs(card);
        if (err > 0)
            mmc_set_timing(card->host, MMC_TIMING_SD_HS);
        else if (err)
            goto free_card;

        // The clock is raised only after the timing has been settled, because the limit is looked
        // up by timing.
        mmc_set_clock(host, mmc_sd_get_max_clock(card));

        if (host->ios.timing == MMC_TIMING_SD_HS && host->ops->prepare_sd_hs_tuning) {
            err = host->ops->prepare_sd_hs_tuning(host, card);
            if (err)
                goto free_card;
        }
        if ((host->caps & MMC_CAP_4_BIT_DATA) && (card->scr.bus_widths & SD_SCR_BUS_WIDTH_4)) {
            err = mmc_app_set_bus_width(card, MMC_BUS_WIDTH_4);
            if (err)
                goto free_card;
            mmc_set_bus_width(host, MMC_BUS_WIDTH_4);
        }
        if (host->ios.timing == MMC_TIMING_SD_HS && host->ops->execute_sd_hs_tuning) {
            err = host->ops->execute_sd_hs_tuning(host, card);
            if (err)
                goto free_card;
        }
    }
cont:
    if (!oldcard) {
        err = sd_read_ext_regs(card);
        if (err)
            goto free_card;
    }

    // The feature flags come from the first initialisation, and the cache is enabled on each pass
    // since a power cycle turns it off.
    if (card->ext_perf.feature_support & SD_EXT_PERF_CACHE) {
        err = sd_enable_cache(card);
        if (err)
            goto free_card;
    }

    // A failure to enable the command queue is not fatal: the card is used without it and the
    // function still returns 0.
    if (!mmc_card_ult_capacity(card) && host->cqe_ops && !host->cqe_enabled && host->cqe_ops->cqe_enable) {
        err = host->cqe_ops->cqe_enable(host, card);
        if (!err) {
            host->cqe_enabled = true;
            pr_info("%s: Host Software Queue enabled\n", mmc_hostname(host));
        }
    }

    // Checked at the end, when the signal voltage is final. A host that must avoid 3.3 V refuses
    // the card rather than run it there.
    if (mmc_host_avoids_3_3v(host) && host->ios.signal_voltage == MMC_SIGNAL_VOLTAGE_330) {
        pr_err("%s: Host failed to negotiate down from 3.3V\n", mmc_hostname(host));
        err = -EINVAL;
        goto free_card;
    }

    // A new card is attached to the host only now, so a failed initialisation leaves no pointer to
    // a removed card.
    host->card = card;
    return 0;

free_card:
    if (!oldcard)
        mmc_remove_card(card);
    return err;
}

// ---- Bus operations --------------------------------------------------------------------------

static int mmc_sd_alive(mmc_host *host) { return mmc_send_status(host->card, nullptr); }

// Powers the card down once; a second call finds MMC_STATE_SUSPENDED and returns 0. If the
// notification or deselection fails, power stays on and the flag stays clear.
static int _mmc_sd_suspend(mmc_host *host)
{
    mmc_card *card = host->card;
    int err = 0;
    mmc_claim_host(host);
    if (card->state & MMC_STATE_SUSPENDED)
        goto out;
    if (sd_can_poweroff_notify(card))
        err = sd_poweroff_notify(card);
    else if (!mmc_host_is_spi(host))
        err = mmc_deselect_cards(host);
    if (!err) {
        mmc_power_off(host);
        card->state |= MMC_STATE_SUSPENDED;
    }
out:
    mmc_release_host(host);
    return err;
}

static void mmc_sd_remove(mmc_host *host)
{
    mmc_card *card = host->card;
    // The extra reference keeps the card alive past mmc_remove_card, because the suspend step
    // still reads and writes its state through host->card.
    get_device(&card->dev);
    mmc_remove_card(card);
    _mmc_sd_suspend(host);
    put_device(&card->dev);
    host->card = nullptr;
}

static void mmc_sd_detect(mmc_host *host)
{
    mmc_get_card(host->card, nullptr);
    int err = _mmc_detect_card_removed(host);
    mmc_put_card(host->card, nullptr);
    if (err) {
        mmc_remove_card(host->card);
        // The pointer is cleared before the bus is detached and the power removed, both of which
        // are done with the host claimed.
        host->card = nullptr;
        mmc_claim_host(host);
        mmc_detach_bus(host);
        mmc_power_off(host);
        mmc_release_host(host);
    }
}

static int mmc_sd_suspend(mmc_host *host) { return _mmc_sd_suspend(host); }

// No device power management exists: resuming leaves the card as runtime resume finds it.
static int mmc_sd_resume(mmc_host *host) { return 0; }

// Does nothing unless the host asks for aggressive power management. The suspend step is a
// parameter, so the gate and the error message can be shared.
int mmc_sd_runtime_suspend_with(mmc_host *host, int (*suspend)(mmc_host *host))
{
    if (!mmc_host_aggressive_pm(host))
        return 0;
    int err = suspend(host);
    if (err)
        pr_err("%s: error %d doing aggressive suspend\n", mmc_hostname(host), err);
    return err;
}

int mmc_sd_runtime_resume_with(mmc_host *host, int (*reinit)(mmc_host *host))
{
    int err = 0;
    mmc_claim_host(host);
    if (host->card->state & MMC_STATE_SUSPENDED) {
        err = reinit(host);
        // The flag is cleared even if re-initialisation failed, so the next resume does not repeat
        // it. A missing card (-ENOMEDIUM) is returned without a log message.
        host->card->state &= ~MMC_STATE_SUSPENDED;
    }
    mmc_release_host(host);
    if (err && err != -ENOMEDIUM)
        pr_err("%s: error %d doing runtime resume\n", mmc_hostname(host), err);
    return err;
}

static int mmc_sd_runtime_suspend(mmc_host *host) { return mmc_sd_runtime_suspend_with(host, _mmc_sd_suspend); }

// Power must be up before any command is sent. The voltage mask saved at first initialisation is
// used for both steps.
static int mmc_sd_reinit(mmc_host *host)
{
    mmc_power_up(host, host->card->ocr);
    return mmc_sd_init_card(host, host->card->ocr, host->card);
}

// The error has been logged; the card stays as the re-initialisation left it.
static int mmc_sd_runtime_resume(mmc_host *host)
{
    mmc_sd_runtime_resume_with(host, mmc_sd_reinit);
    return 0;
}

static int mmc_sd_hw_reset(mmc_host *host)
{
    mmc_power_cycle(host, host->card->ocr);
    return mmc_sd_init_card(host, host->card->ocr, host->card);
}

// Shutdown shares the suspend path, so the card is notified or deselected before its power goes.
const mmc_bus_ops mmc_sd_ops = {
    .remove = mmc_sd_remove,
    .detect = mmc_sd_detect,
    .pre_suspend = nullptr,
    .suspend = mmc_sd_suspend,
    .resume = mmc_sd_resume,
    .runtime_suspend = mmc_sd_runtime_suspend,
    .runtime_resume = mmc_sd_runtime_resume,
    .alive = mmc_sd_alive,
    .shutdown = mmc_sd_suspend,
    .hw_reset = mmc_sd_hw_reset,
    .sw_reset = nullptr,
    .cache_enabled = sd_cache_enabled,
    .flush_cache = sd_flush_cache,
    .handle_undervoltage = nullptr,
};

int mmc_attach_sd(mmc_host *host)
{
    int err;
    u32 ocr, rocr;
    WARN_ON(!host->claimed);

    // An argument of 0 only asks for the card's voltage range and starts nothing. A card that does
    // not answer is not an SD card, and the return comes before the bus is attached, so there is
    // nothing to undo.
    err = mmc_send_app_op_cond(host, 0, &ocr);
    if (err)
        return err;
    mmc_attach_bus(host, &mmc_sd_ops);
    // A voltage mask given for SD replaces the general one, and must do so before a voltage is
    // selected below.
    if (host->ocr_avail_sd)
        host->ocr_avail = host->ocr_avail_sd;

    if (mmc_host_is_spi(host)) {
        mmc_go_idle(host);
        err = mmc_spi_read_ocr(host, 0, &ocr);
        if (err)
            goto err;
    }

    // Bits 0..14 are reserved.
    ocr &= ~0x7FFFu;
    rocr = mmc_select_voltage(host, ocr);
    // Card and host share no voltage.
    if (!rocr) {
        err = -EINVAL;
        goto err;
    }

    err = mmc_sd_init_card(host, rocr, nullptr);
err:
    // Success and failure both end here, since the bus is already attached and the outcome decides
    // what becomes of it.
    return mmc_attach_finish(host, err, "SD");
}

} // namespace vorel
