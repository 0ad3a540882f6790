// MMC and eMMC cards: operating conditions and sector addressing, the MMC forms of CSD and CID,
// the EXT_CSD register and what is decided on it (capacity, erase groups, hardware partitions,
// HPI, cache, command queue, background operations, power-off notification), the choice of
// bus width, timing and power class, the card's sysfs attributes and its bus operations.
#include "core.h"

#include <vorel/device.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fwnode.h>
#include <vorel/kernel.h>
#include <vorel/of.h>
#include <vorel/printk.h>
#include <vorel/random.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/sysfs.h>

namespace vorel {

// These are clock limits in hertz. DDR52 keeps the 52 MHz clock because it gains its speed by
// moving data on both clock edges, and HS400 has no limit of its own here because it runs at the
// HS200 one.
constexpr u32 MMC_HIGH_26_MAX_DTR = 26000000, MMC_HIGH_52_MAX_DTR = 52000000, MMC_HIGH_DDR_MAX_DTR = 52000000,
              MMC_HS200_MAX_DTR = 200000000;
// All four are in milliseconds. The first and third are lower bounds on what the card declares,
// the flush timeout is used as it is, and the last serves until an EXT_CSD of revision 6 or later
// supplies a generic switch time.
constexpr unsigned MMC_MIN_PART_SWITCH_TIME = 300, MMC_CACHE_FLUSH_TIMEOUT_MS = 30000,
                   MMC_CACHE_CTRL_MIN_TIMEOUT_MS = 1600, MMC_DEFAULT_CMD6_TIMEOUT_MS = 500;
// The host's supply as an OCR bit: 1.65-1.95 V, and 2.7-3.6 V.
constexpr u32 MMC_VDD_165_195 = 1u << 7, MMC_VDD_27_36 = 0x00ff8000;
// CSD capacity every high-capacity card reports (its real size is in EXT_CSD).
constexpr u64 MMC_HC_CSD_CAPACITY = 2097152;
// In the request sent by mmc_init_card() this bit says that the host can handle sector addressing.
// In the card's answer it says that the card takes sector numbers, not byte offsets.
constexpr u32 MMC_OCR_SECTOR_MODE = 1u << 30;

// The reason for powering down steers _mmc_suspend(). An undervoltage skips the cache flush, and a
// shutdown allows the power-off notification on any host and picks its long form. For the other
// reasons the notification depends on the host's power-cycle capabilities.
enum mmc_poweroff_type { MMC_POWEROFF_SUSPEND, MMC_POWEROFF_SHUTDOWN, MMC_POWEROFF_UNDERVOLTAGE, MMC_POWEROFF_UNBIND };

// ---- Card quirks -----------------------------------------------------------------------------

static void add_quirk(mmc_card *card, int data) { card->quirks |= u32(data); }
// Unlike add_quirk(), this sets the quirk only when the matched card is of the MMC type.
static void add_quirk_mmc(mmc_card *card, int data)
{
    if (mmc_card_mmc(card))
        card->quirks |= u32(data);
}

// The table is applied from mmc_decode_ext_csd() once the EXT_CSD revision is known, since two
// entries name one exact revision. The empty entry ends the table, so new ones go before it.
static const mmc_fixup mmc_ext_csd_fixups[] = {
    {.name = nullptr, .rev_start = 0, .rev_end = ~0ull, .manfid = 0x90, .oemid = 0x014A, .year = CID_YEAR_ANY,
     .month = CID_MONTH_ANY, .cis_vendor = SDIO_ANY_ID, .cis_device = SDIO_ANY_ID, .ext_csd_rev = 5,
     .vendor_fixup = add_quirk, .data = int(MMC_QUIRK_BROKEN_HPI)},
    {.name = nullptr, .rev_start = 0, .rev_end = ~0ull, .manfid = 0xFE, .oemid = 0x014E, .year = CID_YEAR_ANY,
     .month = CID_MONTH_ANY, .cis_vendor = SDIO_ANY_ID, .cis_device = SDIO_ANY_ID, .ext_csd_rev = 6,
     .vendor_fixup = add_quirk, .data = int(MMC_QUIRK_BROKEN_HPI)},
    {.name = nullptr, .rev_start = 0, .rev_end = ~0ull, .manfid = 0x45, .oemid = CID_OEMID_ANY,
     .year = CID_YEAR_ANY, .month = CID_MONTH_ANY, .cis_vendor = SDIO_ANY_ID, .cis_device = SDIO_ANY_ID,
     .ext_csd_rev = EXT_CSD_REV_ANY, .vendor_fixup = add_quirk_mmc, .data = int(MMC_QUIRK_BROKEN_MDT)},
    {},
};

// ---- CID and CSD -----------------------------------------------------------------------------

static int mmc_decode_mmc_cid(mmc_card *card)
{
    // The layout depends on csd.mmca_vsn, so mmc_decode_mmc_csd() has to run first. Versions 0 and
    // 1 carry a 24-bit manufacturer ID and a seven-character name. Versions 2 to 4 carry an 8-bit
    // manufacturer ID, a 16-bit OEM ID and a six-character name.
    u32 *resp = card->raw_cid;
    add_device_randomness(&card->raw_cid, sizeof(card->raw_cid));
    unsigned n;
    switch (card->csd.mmca_vsn) {
    case 0:
    case 1:
        card->cid.manfid = unstuff_bits(resp, 104, 24);
        // The name is stored with its first character in the highest bits: n = 0 reads the byte at
        // bit 96, and n = 6 the one at bit 48.
        for (n = 0; n < 7; n++)
            card->cid.prod_name[n] = char(unstuff_bits(resp, 96 - 8 * n, 8));
        card->cid.prod_name[7] = 0;
        card->cid.hwrev = u8(unstuff_bits(resp, 44, 4));
        card->cid.fwrev = u8(unstuff_bits(resp, 40, 4));
        card->cid.serial = unstuff_bits(resp, 16, 24);
        break;
    case 2:
    case 3:
    case 4:
        card->cid.manfid = unstuff_bits(resp, 120, 8);
        card->cid.oemid = u16(unstuff_bits(resp, 104, 16));
        for (n = 0; n < 6; n++)
            card->cid.prod_name[n] = char(unstuff_bits(resp, 96 - 8 * n, 8));
        card->cid.prod_name[6] = 0;
        card->cid.prv = u8(unstuff_bits(resp, 48, 8));
        card->cid.serial = unstuff_bits(resp, 16, 32);
        break;
    default:
        pr_err("%s: card has unknown MMCA version %d\n", mmc_hostname(card->host), int(card->csd.mmca_vsn));
        return -EINVAL;
    }
    card->cid.month = u8(unstuff_bits(resp, 12, 4));
    // Four bits counted from 1997 can express only 1997 to 2012; a field of 5 gives 2002.
    // mmc_decode_ext_csd() moves the year forward later, when the EXT_CSD revision tells how the
    // field is to be read.
    card->cid.year = u16(unstuff_bits(resp, 8, 4) + 1997);
    // Strips trailing white space, stopping at the first other character from the end. The signed
    // index matters: an empty name starts at -1 and the loop does not run.
    for (int i = int(strlen(card->cid.prod_name)) - 1; i >= 0; i--) {
        char c = card->cid.prod_name[i];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f')
            break;
        card->cid.prod_name[i] = 0;
    }
    return 0;
}

// Besides the sizes, this supplies mmca_vsn, which the CID decoder needs. Structure version 0 is
// refused before any further field is interpreted.
static int mmc_decode_mmc_csd(mmc_card *card)
{
    mmc_csd *csd = &card->csd;
    u32 *resp = card->raw_csd;
    csd->structure = u8(unstuff_bits(resp, 126, 2));
    if (csd->structure == 0) {
        pr_err("%s: unrecognised CSD structure version %d\n", mmc_hostname(card->host), int(csd->structure));
        return -EINVAL;
    }
    csd->mmca_vsn = u8(unstuff_bits(resp, 122, 4));
    if (int err = mmc_decode_csd_v0_fields(card, resp))
        return err;
    // The erase group is the product of two factors stored minus one, counted in write blocks and
    // scaled to 512-byte sectors. With both factors at 31 and write_blkbits 9 it is 32 * 32 = 1024
    // sectors, or 512 KiB; write_blkbits 10 doubles that. Below 9 the shift count would be
    // negative, so both sizes are left alone.
    if (csd->write_blkbits >= 9) {
        unsigned a = unstuff_bits(resp, 42, 5), b = unstuff_bits(resp, 37, 5);
        csd->erase_size = (a + 1) * (b + 1);
        csd->erase_size <<= csd->write_blkbits - 9;
        // This count is stored minus one as well; mmc_init_card() adds the one when it computes
        // the write-protect group size.
        csd->wp_grp_size = unstuff_bits(resp, 32, 5);
    }
    return 0;
}

// ---- EXT_CSD ---------------------------------------------------------------------------------

static u32 le32_at(const u8 *p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }
// Building the number from single bytes makes the result independent of the host's byte order and
// of the alignment of p.
static u32 le24_at(const u8 *p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16; }

// Appends one hardware partition, with its size in bytes, and drops it silently once the array is
// full. With idx >= 0 the name is a format string, so "boot%d" and 1 give "boot1"; a negative idx
// copies the name as it stands, as for "rpmb".
static void mmc_part_add(mmc_card *card, u64 size, u32 part_cfg, const char *name, int idx, bool ro, u32 area_type)
{
    if (card->nr_parts >= MMC_NUM_PHY_PARTITION)
        return;
    mmc_part *p = &card->part[card->nr_parts++];
    p->size = size;
    p->part_cfg = part_cfg;
    if (idx >= 0)
        snprintf(p->name, sizeof(p->name), name, idx);
    else
        snprintf(p->name, sizeof(p->name), "%s", name);
    p->force_ro = ro;
    p->area_type = area_type;
}

static void mmc_manage_enhanced_area(mmc_card *card, const u8 *ext_csd)
{
    // Without partition setting completed the enhanced area is not in use.
    if ((ext_csd[EXT_CSD_PARTITION_SUPPORT] & 0x2) && (ext_csd[EXT_CSD_PARTITION_ATTRIBUTE] & 0x1)) {
        // The offset is converted to bytes only if the card is already flagged as
        // sector-addressed. mmc_decode_ext_csd() sets that flag from the sector count before it
        // calls this function.
        if (card->ext_csd.partition_setting_completed) {
            u8 hc_erase_grp_sz = ext_csd[EXT_CSD_HC_ERASE_GRP_SIZE];
            u8 hc_wp_grp_sz = ext_csd[EXT_CSD_HC_WP_GRP_SIZE];
            card->ext_csd.enhanced_area_offset = le32_at(&ext_csd[136]);
            if (mmc_card_blockaddr(card))
                card->ext_csd.enhanced_area_offset <<= 9;
            // The result is in KiB: the product counts units of 512 KiB. A multiplier of 1, an
            // erase group size of 1 and a write-protect group size of 16 give 16 << 9 = 8192 KiB,
            // or 8 MiB.
            card->ext_csd.enhanced_area_size = (le24_at(&ext_csd[140]) * hc_erase_grp_sz * hc_wp_grp_sz) << 9;
        } else {
            pr_warn("%s: defines enhanced area without partition setting complete\n", mmc_hostname(card->host));
        }
    }
}

static void mmc_manage_gp_partitions(mmc_card *card, const u8 *ext_csd)
{
    if (!(ext_csd[EXT_CSD_PARTITION_SUPPORT] & 0x1))
        return;
    u8 hc_erase_grp_sz = ext_csd[EXT_CSD_HC_ERASE_GRP_SIZE];
    u8 hc_wp_grp_sz = ext_csd[EXT_CSD_HC_WP_GRP_SIZE];
    for (int idx = 0; idx < 4; idx++) {
        // Each of the four sizes takes three bytes, and zero means that the partition is not
        // defined. A nonzero size on a card whose partitioning was not completed ends the scan,
        // because none of the partitions is in effect then.
        u32 mult = le24_at(&ext_csd[EXT_CSD_GP_SIZE_MULT + idx * 3]);
        if (!mult)
            continue;
        if (!card->ext_csd.partition_setting_completed) {
            pr_warn("%s: has partition size defined without partition complete\n", mmc_hostname(card->host));
            break;
        }
        // The size is in bytes, in units of 512 KiB: 1 * 1 * 16 << 19 is 8 MiB. Widening the first
        // factor to u64 makes the whole expression 64-bit; in 32 bits it would wrap at 4 GiB.
        u64 part_size = u64(mult) * hc_erase_grp_sz * hc_wp_grp_sz << 19;
        // A partition is carved out of the card: one larger than the whole card is not used.
        if (card->ext_csd.sectors && part_size > u64(card->ext_csd.sectors) << 9) {
            pr_warn("%s: general purpose partition %d larger than the card, ignored\n", mmc_hostname(card->host),
                    idx);
            continue;
        }
        // The access values 4 to 7 select gp0 to gp3, so the number follows idx and not the count
        // of partitions added. Skipping an undefined partition does not renumber the ones after
        // it.
        mmc_part_add(card, part_size, 4 + u32(idx), "gp%d", idx, false, MMC_AREA_GP);
    }
}

// Whether the device tree marks the card (function 0 node, compatible "mmc-card") "broken-hpi".
static bool mmc_of_broken_hpi(mmc_host *host)
{
    fwnode_handle *node = mmc_of_find_child_device(host, 0);
    if (!node)
        return false;
    // A firmware node that does not come from a device tree gives a null np, which counts as not
    // broken. The reference taken by the lookup is dropped only after both properties have been
    // read.
    device_node *np = to_of_node(node);
    bool broken = np && of_device_is_compatible(np, "mmc-card") && of_property_read_bool(np, "broken-hpi");
    of_node_put(np);
    return broken;
}

// Translates the register into card->ext_csd, with each block guarded by the revision that
// introduced its fields. It runs only for a new card. That matters because it appends partitions
// and adds 16 to the CID year, and doing either twice would give wrong results.
static int mmc_decode_ext_csd(mmc_card *card, const u8 *ext_csd)
{
    mmc_host *host = card->host;
    mmc_ext_csd *x = &card->ext_csd;
    // The caller frees its buffer after decoding, so this copy is what later steps use for the
    // card type, the power classes, the driver strengths and the comparison after a bus width
    // change.
    memcpy(x->raw, ext_csd, sizeof(x->raw));

    x->structure = ext_csd[EXT_CSD_STRUCTURE];
    // Only CSD structure 3 refers to EXT_CSD for the version, so the value is not checked for
    // other cards.
    if (card->csd.structure == 3 && x->structure > 2) {
        pr_err("%s: unrecognised EXT_CSD structure version %d\n", mmc_hostname(host), int(x->structure));
        return -EINVAL;
    }
    bool broken_hpi = mmc_of_broken_hpi(host);

    x->rev = ext_csd[EXT_CSD_REV];
    // The place of this call matters: the table matches on x->rev, set just above, and the quirks
    // it sets decide below whether HPI is used and how the year is corrected.
    mmc_fixup_device(card, mmc_ext_csd_fixups);

    if (x->rev >= 2) {
        // The limit is (2u << 30) / 512 = 4194304 sectors, and the comparison is strict, so a card
        // of exactly 2 GiB is not flagged here. mmc_init_card() can still flag it from the OCR
        // answer.
        x->sectors = le32_at(&ext_csd[EXT_CSD_SEC_CNT]);
        // Above 2 GiB the card is sector-addressed.
        if (x->sectors > (2u << 30) / 512)
            card->state |= MMC_STATE_BLOCKADDR;
    }
    x->strobe_support = ext_csd[EXT_CSD_STROBE_SUPPORT];
    x->raw_boot_mult = ext_csd[EXT_CSD_BOOT_MULT];
    // Available timings are chosen later from the raw card type.

    if (x->rev >= 3) {
        // The sleep/awake timeout is an exponent in units of 100 ns, accepted from 1 to 0x17. A
        // value of 0x11 gives 131072 units, about 13.1 ms, which mmc_sleep() rounds up to 14 ms.
        u8 sa_shift = ext_csd[EXT_CSD_S_A_TIMEOUT];
        x->part_config = ext_csd[EXT_CSD_PART_CONFIG];
        x->part_time = 10 * u32(ext_csd[EXT_CSD_PART_SWITCH_TIME]);
        if (sa_shift > 0 && sa_shift <= 0x17)
            x->sa_timeout = 1u << sa_shift;
        x->erase_group_def = ext_csd[EXT_CSD_ERASE_GROUP_DEF];
        x->hc_erase_timeout = 300 * u32(ext_csd[EXT_CSD_ERASE_TIMEOUT_MULT]);
        // The card counts in units of 512 KiB and the driver in 512-byte sectors, hence the shift
        // by 10: a value of 1 becomes 1024 sectors.
        x->hc_erase_size = u32(ext_csd[EXT_CSD_HC_ERASE_GRP_SIZE]) << 10;
        x->rel_sectors = ext_csd[EXT_CSD_REL_WR_SEC_C];
        // Boot partitions come in units of 128 KiB, so a multiplier of 32 gives 32 << 17 bytes, or
        // 4 MiB, for each of the two. They get access values 1 and 2 and start out read-only. A
        // host that forbids access to them gets no entries.
        if (ext_csd[EXT_CSD_BOOT_MULT] && !mmc_host_bootpart_noacc(host)) {
            u64 part_size = u64(ext_csd[EXT_CSD_BOOT_MULT]) << 17;
            for (int idx = 0; idx < 2; idx++)
                mmc_part_add(card, part_size, 1 + u32(idx), "boot%d", idx, true, MMC_AREA_BOOT);
        }
    }
    x->sec_feature_support = ext_csd[EXT_CSD_SEC_FEATURE_SUPPORT];

    if (x->rev >= 4) {
        x->partition_setting_completed = ext_csd[EXT_CSD_PARTITION_SETTING_COMPLETED] & 0x1;
        mmc_manage_enhanced_area(card, ext_csd);
        mmc_manage_gp_partitions(card, ext_csd);
        x->sec_trim_mult = ext_csd[EXT_CSD_SEC_TRIM_MULT];
        x->sec_erase_mult = ext_csd[EXT_CSD_SEC_ERASE_MULT];
        x->trim_timeout = 300 * u32(ext_csd[EXT_CSD_TRIM_MULT]);
        x->boot_ro_lock = ext_csd[EXT_CSD_BOOT_WP];
        x->boot_ro_lockable = true;
    }

    if (x->rev >= 5) {
        // From revision 5 on, the four-bit year stands for 2010 to 2025. Decoded years 1997 to
        // 2009 therefore move up by 16, so 2002 becomes 2018, while 2010 to 2012 are already
        // right.
        if (card->cid.year <= 2009)
            card->cid.year = u16(card->cid.year + 16);
        if (ext_csd[EXT_CSD_BKOPS_SUPPORT] & 0x1) {
            x->bkops = true;
            x->man_bkops_en = ext_csd[EXT_CSD_BKOPS_EN] & 0x1;
            x->auto_bkops_en = ext_csd[EXT_CSD_BKOPS_EN] & 0x2;
            x->raw_bkops_status = ext_csd[EXT_CSD_BKOPS_STATUS];
        }
        // HPI needs three things: no objection from the device tree, no quirk from the fixup
        // table, and the card's own support bit. The second feature bit selects which command
        // carries the interrupt request.
        if (!broken_hpi && !(card->quirks & MMC_QUIRK_BROKEN_HPI) && (ext_csd[EXT_CSD_HPI_FEATURES] & 0x1)) {
            x->hpi = true;
            x->hpi_cmd = (ext_csd[EXT_CSD_HPI_FEATURES] & 0x2) ? MMC_STOP_TRANSMISSION : MMC_SEND_STATUS;
            x->out_of_int_time = 10 * u32(ext_csd[EXT_CSD_OUT_OF_INTERRUPT_TIME]);
        }
        x->rel_param = ext_csd[EXT_CSD_WR_REL_PARAM];
        x->rst_n_function = ext_csd[EXT_CSD_RST_N_FUNCTION];
        // RPMB is offered only when the host can use CMD23 (SET_BLOCK_COUNT), because RPMB
        // transfers have to announce their block count first. Its size is in units of 128 KiB,
        // like that of the boot partitions.
        if (ext_csd[EXT_CSD_RPMB_MULT] && mmc_host_can_cmd23(host))
            mmc_part_add(card, u64(ext_csd[EXT_CSD_RPMB_MULT]) << 17, EXT_CSD_PART_CONFIG_ACC_RPMB, "rpmb", -1,
                         false, MMC_AREA_RPMB);
    }

    card->erased_byte = ext_csd[EXT_CSD_ERASED_MEM_CONT] ? 0xFF : 0x0;

    // These two defaults stand for cards below revision 6, which do not declare the values
    // themselves.
    x->generic_cmd6_time = MMC_DEFAULT_CMD6_TIMEOUT_MS;
    x->data_sector_size = 512;
    if (x->rev >= 6) {
        x->feature_support |= MMC_DISCARD_FEATURE;
        x->generic_cmd6_time = 10 * u32(ext_csd[EXT_CSD_GENERIC_CMD6_TIME]);
        x->power_off_longtime = 10 * u32(ext_csd[EXT_CSD_POWER_OFF_LONG_TIME]);
        x->cache_size = le32_at(&ext_csd[EXT_CSD_CACHE_SIZE]);
        x->data_sector_size = ext_csd[EXT_CSD_DATA_SECTOR_SIZE] == 1 ? 4096 : 512;
        // The tag unit is the sector size shifted by an exponent: 512 << 3 is 4096 bytes. Missing
        // support or an exponent above 8 gives 0, meaning no data tagging.
        if ((ext_csd[EXT_CSD_DATA_TAG_SUPPORT] & 0x1) && ext_csd[EXT_CSD_TAG_UNIT_SIZE] <= 8)
            x->data_tag_unit_size = x->data_sector_size << ext_csd[EXT_CSD_TAG_UNIT_SIZE];
        else
            x->data_tag_unit_size = 0;
    }
    // A zero switch time is the generic one; anything below 300 ms is raised to it.
    if (!x->part_time)
        x->part_time = x->generic_cmd6_time;
    if (x->part_time < MMC_MIN_PART_SWITCH_TIME)
        x->part_time = MMC_MIN_PART_SWITCH_TIME;

    if (x->rev >= 7) {
        memcpy(x->fwrev, &ext_csd[EXT_CSD_FIRMWARE_VERSION], 8);
        // Firmware update counts as possible only if the card supports the mode and has not
        // disabled updates through the low bit of its firmware configuration.
        x->ffu_capable = (ext_csd[EXT_CSD_SUPPORTED_MODE] & 0x1) && !(ext_csd[EXT_CSD_FW_CONFIG] & 0x1);
        x->pre_eol_info = ext_csd[EXT_CSD_PRE_EOL_INFO];
        x->device_life_time_est_typ_a = ext_csd[EXT_CSD_DEVICE_LIFE_TIME_EST_TYP_A];
        x->device_life_time_est_typ_b = ext_csd[EXT_CSD_DEVICE_LIFE_TIME_EST_TYP_B];
    }

    if (x->rev >= 8) {
        x->cmdq_support = ext_csd[EXT_CSD_CMDQ_SUPPORT] & 0x1;
        // The depth is stored minus one in five bits, so 0x1f means 32 slots.
        x->cmdq_depth = (ext_csd[EXT_CSD_CMDQ_DEPTH] & 0x1f) + 1;
        // A queue of two or fewer slots is not worth having.
        if (x->cmdq_depth <= 2) {
            x->cmdq_support = false;
            x->cmdq_depth = 0;
        }
        x->enhanced_rpmb_supported = x->rel_param & 0x10;
        // For a card with this quirk, 2010 to 2012 are really 2026 to 2028. The results lie above
        // 2022, so the next correction cannot add another 16 to them.
        if ((card->quirks & MMC_QUIRK_BROKEN_MDT) && card->cid.year >= 2010 && card->cid.year <= 2012)
            card->cid.year = u16(card->cid.year + 16);
    }
    // Above revision 8 the range moves on again: years up to 2022 gain 16, so 2010 becomes 2026,
    // while 2023 to 2025 keep their meaning.
    if (x->rev > 8 && card->cid.year <= 2022)
        card->cid.year = u16(card->cid.year + 16);
    return 0;
}

static int mmc_read_ext_csd(mmc_card *card)
{
    if (!mmc_card_can_ext_csd(card))
        return 0;
    u8 *ext_csd = nullptr;
    int err = mmc_get_ext_csd(card, &ext_csd);
    if (err) {
        // Only these three errors let initialisation go on without the register; any other one
        // ends it.
        if (err != -EINVAL && err != -ENOSYS && err != -EFAULT)
            return err;
        // A high-capacity card gives its real size only in EXT_CSD.
        if (card->csd.capacity == MMC_HC_CSD_CAPACITY) {
            pr_err("%s: unable to read EXT_CSD on a possible high capacity card. Card will be ignored.\n",
                   mmc_hostname(card->host));
            return err;
        }
        pr_warn("%s: unable to read EXT_CSD, performance might suffer\n", mmc_hostname(card->host));
        // Since nothing was decoded, mmc_has_ext_csd() finds no revision, and the bus width,
        // timing and power class steps return early. The card then runs at its CSD speed.
        return 0;
    }
    err = mmc_decode_ext_csd(card, ext_csd);
    // The buffer is released whether decoding succeeded or not; card->ext_csd.raw holds its own
    // copy.
    kfree(ext_csd);
    return err;
}

// ---- Bus width, timing and power class -------------------------------------------------------

static void mmc_select_card_type(mmc_card *card)
{
    // Intersects the card's declared modes with the host's capabilities and leaves the result in
    // mmc_avail_type, on which the later timing decisions rest. The blocks go from slow to fast,
    // so a later match overwrites the clock limit of an earlier one.
    mmc_host *host = card->host;
    u8 card_type = card->ext_csd.raw[EXT_CSD_CARD_TYPE];
    u32 caps = host->caps, caps2 = host->caps2;
    u32 hs_max_dtr = 0, hs200_max_dtr = 0, avail_type = 0;

    if ((caps & MMC_CAP_MMC_HIGHSPEED) && (card_type & EXT_CSD_CARD_TYPE_HS_26)) {
        hs_max_dtr = MMC_HIGH_26_MAX_DTR;
        avail_type |= EXT_CSD_CARD_TYPE_HS_26;
    }
    if ((caps & MMC_CAP_MMC_HIGHSPEED) && (card_type & EXT_CSD_CARD_TYPE_HS_52)) {
        hs_max_dtr = MMC_HIGH_52_MAX_DTR;
        avail_type |= EXT_CSD_CARD_TYPE_HS_52;
    }
    // One card bit covers DDR at both 1.8 V and 3.3 V, so either host capability is enough. That
    // is why mmc_select_hs_ddr() asks for the 1.8 V capability again before it changes the
    // voltage.
    if ((caps & (MMC_CAP_1_8V_DDR | MMC_CAP_3_3V_DDR)) && (card_type & EXT_CSD_CARD_TYPE_DDR_1_8V)) {
        hs_max_dtr = MMC_HIGH_DDR_MAX_DTR;
        avail_type |= EXT_CSD_CARD_TYPE_DDR_1_8V;
    }
    if ((caps & MMC_CAP_1_2V_DDR) && (card_type & EXT_CSD_CARD_TYPE_DDR_1_2V)) {
        hs_max_dtr = MMC_HIGH_DDR_MAX_DTR;
        avail_type |= EXT_CSD_CARD_TYPE_DDR_1_2V;
    }
    if ((caps2 & MMC_CAP2_HS200_1_8V_SDR) && (card_type & EXT_CSD_CARD_TYPE_HS200_1_8V)) {
        hs200_max_dtr = MMC_HS200_MAX_DTR;
        avail_type |= EXT_CSD_CARD_TYPE_HS200_1_8V;
    }
    if ((caps2 & MMC_CAP2_HS200_1_2V_SDR) && (card_type & EXT_CSD_CARD_TYPE_HS200_1_2V)) {
        hs200_max_dtr = MMC_HS200_MAX_DTR;
        avail_type |= EXT_CSD_CARD_TYPE_HS200_1_2V;
    }
    // HS400 is reached through HS200 tuning and runs at the same clock, so it fills in
    // hs200_max_dtr too.
    if ((caps2 & MMC_CAP2_HS400_1_8V) && (card_type & EXT_CSD_CARD_TYPE_HS400_1_8V)) {
        hs200_max_dtr = MMC_HS200_MAX_DTR;
        avail_type |= EXT_CSD_CARD_TYPE_HS400_1_8V;
    }
    if ((caps2 & MMC_CAP2_HS400_1_2V) && (card_type & EXT_CSD_CARD_TYPE_HS400_1_2V)) {
        hs200_max_dtr = MMC_HS200_MAX_DTR;
        avail_type |= EXT_CSD_CARD_TYPE_HS400_1_2V;
    }
    // This tests avail_type and not the card type, so it has to come after the HS400 blocks:
    // enhanced strobe needs an HS400 variant that both sides support.
    if ((caps2 & MMC_CAP2_HS400_ES) && card->ext_csd.strobe_support && (avail_type & EXT_CSD_CARD_TYPE_HS400))
        avail_type |= EXT_CSD_CARD_TYPE_HS400ES;

    card->ext_csd.hs_max_dtr = hs_max_dtr;
    card->ext_csd.hs200_max_dtr = hs200_max_dtr;
    card->mmc_avail_type = avail_type;
}

// A nonzero revision is the sign that EXT_CSD was really read and decoded, not just that this kind
// of card can have one.
static bool mmc_has_ext_csd(mmc_card *card) { return mmc_card_can_ext_csd(card) && card->ext_csd.rev; }

// Selects the power class for the bus width (EXT_CSD bus-width value) at the current clock.
static int __mmc_select_powerclass(mmc_card *card, unsigned bus_width)
{
    mmc_host *host = card->host;
    const u8 *raw = card->ext_csd.raw;
    u32 pwrclass_val = 0;
    u32 clock = host->ios.clock;
    bool ddr = bus_width == EXT_CSD_DDR_BUS_WIDTH_4 || bus_width == EXT_CSD_DDR_BUS_WIDTH_8;

    // ios.vdd is a bit number in the OCR, so shifting 1 by it gives a mask to compare: 7 gives the
    // low-voltage bit, and 15 to 23 fall within 2.7-3.6 V. Above 200 MHz no table applies, and the
    // value stays 0.
    switch (1u << host->ios.vdd) {
    case MMC_VDD_165_195:
        if (clock <= MMC_HIGH_26_MAX_DTR)
            pwrclass_val = raw[EXT_CSD_PWR_CL_26_195];
        else if (clock <= MMC_HIGH_52_MAX_DTR)
            pwrclass_val = ddr ? raw[EXT_CSD_PWR_CL_DDR_52_195] : raw[EXT_CSD_PWR_CL_52_195];
        else if (clock <= MMC_HS200_MAX_DTR)
            pwrclass_val = raw[EXT_CSD_PWR_CL_200_195];
        break;
    default:
        if (!((1u << host->ios.vdd) & MMC_VDD_27_36)) {
            pr_warn("%s: Voltage range not supported for power class\n", mmc_hostname(host));
            return -EINVAL;
        }
        if (clock <= MMC_HIGH_26_MAX_DTR)
            pwrclass_val = raw[EXT_CSD_PWR_CL_26_360];
        else if (clock <= MMC_HIGH_52_MAX_DTR)
            pwrclass_val = ddr ? raw[EXT_CSD_PWR_CL_DDR_52_360] : raw[EXT_CSD_PWR_CL_52_360];
        else if (clock <= MMC_HS200_MAX_DTR)
            pwrclass_val = bus_width == EXT_CSD_DDR_BUS_WIDTH_8 ? raw[EXT_CSD_PWR_CL_DDR_200_360]
                                                                : raw[EXT_CSD_PWR_CL_200_360];
        break;
    }
    // One byte holds two classes: the upper four bits for an 8-bit bus, the lower four for a 4-bit
    // one. A byte of 0x52 gives class 5 at 8 bits and 2 at 4 bits. Class 0 needs no switch
    // command.
    if (bus_width == EXT_CSD_BUS_WIDTH_8 || bus_width == EXT_CSD_DDR_BUS_WIDTH_8)
        pwrclass_val = (pwrclass_val >> 4) & 0xf;
    else
        pwrclass_val &= 0xf;
    if (pwrclass_val)
        return mmc_switch(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_POWER_CLASS, u8(pwrclass_val),
                          card->ext_csd.generic_cmd6_time);
    return 0;
}

static int mmc_select_powerclass(mmc_card *card)
{
    mmc_host *host = card->host;
    if (!mmc_has_ext_csd(card))
        return 0;
    u32 bus_width = host->ios.bus_width;
    // No power class is selected for a one-line bus; the tables distinguish only 4 and 8 lines.
    if (bus_width == MMC_BUS_WIDTH_1)
        return 0;
    bool ddr = card->mmc_avail_type & EXT_CSD_CARD_TYPE_DDR_52;
    u32 ext_csd_bits;
    if (ddr)
        ext_csd_bits = bus_width == MMC_BUS_WIDTH_8 ? EXT_CSD_DDR_BUS_WIDTH_8 : EXT_CSD_DDR_BUS_WIDTH_4;
    else
        ext_csd_bits = bus_width == MMC_BUS_WIDTH_8 ? EXT_CSD_BUS_WIDTH_8 : EXT_CSD_BUS_WIDTH_4;
    int err = __mmc_select_powerclass(card, ext_csd_bits);
    if (err)
        pr_warn("%s: power class selection to bus width %d ddr %d failed\n", mmc_hostname(host),
                1 << bus_width, ddr ? 1 : 0);
    // A failed selection costs only a warning, and the function returns 0 in every case, so the
    // caller has no result to check.
    return 0;
}

// Takes the limit from the host's current timing, so the timing has to be set before the call.
// Timings other than HS200, HS400 and high speed, DDR52 among them, fall back to the CSD rate.
static void mmc_set_bus_speed(mmc_card *card)
{
    mmc_host *host = card->host;
    unsigned max_dtr = UINT32_MAX;
    if (host->ios.timing == MMC_TIMING_MMC_HS200 || host->ios.timing == MMC_TIMING_MMC_HS400)
        max_dtr = card->ext_csd.hs200_max_dtr;
    else if (host->ios.timing == MMC_TIMING_MMC_HS || host->ios.timing == MMC_TIMING_SD_HS)
        max_dtr = card->ext_csd.hs_max_dtr;
    else if (max_dtr > card->csd.max_dtr)
        max_dtr = card->csd.max_dtr;
    mmc_set_clock(host, max_dtr);
}

// The wider bus shows the same EXT_CSD as the one read at one line.
static int mmc_compare_ext_csds(mmc_card *card, unsigned bus_width)
{
    if (bus_width == MMC_BUS_WIDTH_1)
        return 0;
    u8 *bw = nullptr;
    int err = mmc_get_ext_csd(card, &bw);
    if (err)
        return err;
    // The list compares fields that a width change must not alter. Fields that the driver switches
    // itself, such as the erase group definition or the partition configuration, are absent, since
    // they may rightly differ from the stored copy.
    static const u16 same[] = {EXT_CSD_PARTITION_SUPPORT, EXT_CSD_ERASED_MEM_CONT, EXT_CSD_REV, EXT_CSD_STRUCTURE,
                               EXT_CSD_CARD_TYPE, EXT_CSD_S_A_TIMEOUT, EXT_CSD_HC_WP_GRP_SIZE,
                               EXT_CSD_ERASE_TIMEOUT_MULT, EXT_CSD_HC_ERASE_GRP_SIZE, EXT_CSD_SEC_TRIM_MULT,
                               EXT_CSD_SEC_ERASE_MULT, EXT_CSD_SEC_FEATURE_SUPPORT, EXT_CSD_TRIM_MULT, 212, 213, 214,
                               215, 200, 201, 202, 203, 236, 237, 238, 239, 253};
    const u8 *raw = card->ext_csd.raw;
    err = 0;
    for (u16 i : same)
        if (raw[i] != bw[i])
            err = -EINVAL;
    kfree(bw);
    return err;
}

// Tries the widths from widest to narrowest and returns the first one that passes its check.
// Callers treat a positive result as a 4- or 8-bit bus, 0 as nothing to do and a negative value as
// failure.
int mmc_select_bus_width(mmc_card *card)
{
    static const unsigned ext_csd_bits[] = {EXT_CSD_BUS_WIDTH_8, EXT_CSD_BUS_WIDTH_4, EXT_CSD_BUS_WIDTH_1};
    static const unsigned bus_widths[] = {MMC_BUS_WIDTH_8, MMC_BUS_WIDTH_4, MMC_BUS_WIDTH_1};
    mmc_host *host = card->host;
    int err = 0;
    if (!mmc_has_ext_csd(card) || !(host->caps & (MMC_CAP_4_BIT_DATA | MMC_CAP_8_BIT_DATA)))
        return 0;
    // A host without 8-bit support starts at the 4-bit entry. Both arrays share this index and
    // must stay in step.
    unsigned idx = (host->caps & MMC_CAP_8_BIT_DATA) ? 0 : 1;
    for (; idx < 3; idx++) {
        unsigned bus_width = bus_widths[idx];
        err = mmc_switch(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_BUS_WIDTH, u8(ext_csd_bits[idx]),
                         card->ext_csd.generic_cmd6_time);
        if (err)
            continue;
        // The card is switched first and the host follows, so that both use the new width when it
        // is checked. The check is either a bus test or a second read of EXT_CSD at that width.
        mmc_set_bus_width(host, bus_width);
        if (!(host->caps & MMC_CAP_BUS_WIDTH_TEST))
            err = mmc_compare_ext_csds(card, bus_width);
        else
            err = mmc_bus_test(card, u8(bus_width));
        if (!err)
            return int(bus_width);
        pr_warn("%s: switch to bus width %d failed\n", mmc_hostname(host), 1 << bus_width);
    }
    return err;
}

static int mmc_select_hs(mmc_card *card)
{
    int err = __mmc_switch(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_HS_TIMING, EXT_CSD_TIMING_HS,
                           card->ext_csd.generic_cmd6_time, MMC_TIMING_MMC_HS, true, true, 3);
    if (err)
        pr_warn("%s: switch to high-speed failed, err:%d\n", mmc_hostname(card->host), err);
    return err;
}

// Moves a card already in high speed at 4 or 8 bits to DDR52. A missing DDR mode or a one-line bus
// is not an error: the function returns 0 and high speed stays.
static int mmc_select_hs_ddr(mmc_card *card)
{
    mmc_host *host = card->host;
    if (!(card->mmc_avail_type & EXT_CSD_CARD_TYPE_DDR_52))
        return 0;
    u32 bus_width = host->ios.bus_width;
    if (bus_width == MMC_BUS_WIDTH_1)
        return 0;
    u8 ext_csd_bits = bus_width == MMC_BUS_WIDTH_8 ? EXT_CSD_DDR_BUS_WIDTH_8 : EXT_CSD_DDR_BUS_WIDTH_4;
    int err = __mmc_switch(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_BUS_WIDTH, ext_csd_bits,
                           card->ext_csd.generic_cmd6_time, MMC_TIMING_MMC_DDR52, true, true, 3);
    if (err) {
        pr_err("%s: switch to bus width %d ddr failed\n", mmc_hostname(host), 1 << bus_width);
        return err;
    }
    // DDR at 1.2 V or 1.8 V where card and host can; back to 3.3 V when the switch fails.
    err = -EINVAL;
    if (card->mmc_avail_type & EXT_CSD_CARD_TYPE_DDR_1_2V)
        err = mmc_set_signal_voltage(host, MMC_SIGNAL_VOLTAGE_120);
    // The mode bit may have been granted for 3.3 V DDR alone, hence the test of the host
    // capability. On such a host err is still -EINVAL here, and the 3.3 V setting below is the
    // regular outcome.
    if (err && (card->mmc_avail_type & EXT_CSD_CARD_TYPE_DDR_1_8V) && (host->caps & MMC_CAP_1_8V_DDR))
        err = mmc_set_signal_voltage(host, MMC_SIGNAL_VOLTAGE_180);
    if (err)
        err = mmc_set_signal_voltage(host, MMC_SIGNAL_VOLTAGE_330);
    return err;
}

// Chooses the card's output driver strength and keeps it in card->drive_strength. The HS200 and
// HS400 switches put that value into the upper bits of the timing byte, so this has to run before
// them.
static void mmc_select_driver_type(mmc_card *card)
{
    mmc_host *host = card->host;
    int card_drv_type = card->ext_csd.raw[EXT_CSD_DRIVER_STRENGTH] | SD_DRIVER_TYPE_B;
    int fixed_drv_type = host->fixed_drv_type;
    int drive_strength, drv_type = 0;
    if (fixed_drv_type >= 0) {
        // A type fixed by the host is used only if the card lists it. With type 4 fixed and bit 4
        // clear in the card's mask, the choice falls back to type 0, which the OR above marks as
        // supported.
        drive_strength = (card_drv_type & (1 << fixed_drv_type)) ? fixed_drv_type : 0;
        drv_type = drive_strength;
    } else {
        drive_strength = mmc_select_drive_strength(card, card->ext_csd.hs200_max_dtr, card_drv_type, &drv_type);
    }
    card->drive_strength = u32(drive_strength);
    if (drv_type)
        mmc_set_driver_type(host, unsigned(drv_type));
}

// Switches the signalling to 1.2 V or 1.8 V as the card's variants (mask1_2v, mask1_8v) allow.
static int mmc_select_low_voltage(mmc_card *card, u32 mask1_2v, u32 mask1_8v)
{
    // Starting from an error lets the 1.8 V attempt run when the card has no 1.2 V variant, and
    // makes the function fail when neither mask matches.
    int err = -EINVAL;
    if (card->mmc_avail_type & mask1_2v)
        err = mmc_set_signal_voltage(card->host, MMC_SIGNAL_VOLTAGE_120);
    if (err && (card->mmc_avail_type & mask1_8v))
        err = mmc_set_signal_voltage(card->host, MMC_SIGNAL_VOLTAGE_180);
    return err;
}

// Brings the card straight to HS400 with enhanced strobe, where the strobe takes the place of
// HS200 tuning. The order is voltage, 8-bit bus, high speed, DDR with strobe, then HS400, with
// card and host changed in turn.
static int mmc_select_hs400es(mmc_card *card)
{
    mmc_host *host = card->host;
    int err = mmc_select_low_voltage(card, EXT_CSD_CARD_TYPE_HS400_1_2V, EXT_CSD_CARD_TYPE_HS400_1_8V);
    if (err)
        goto out_err;
    err = mmc_select_bus_width(card);
    // HS400 exists only at 8 bits. A narrower but working bus comes back as a positive width,
    // which has to be turned into an error code here.
    if (err != MMC_BUS_WIDTH_8) {
        pr_err("%s: switch to 8bit bus width failed, err:%d\n", mmc_hostname(host), err);
        err = err < 0 ? err : -ENOTSUPP;
        goto out_err;
    }
    err = __mmc_switch(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_HS_TIMING, EXT_CSD_TIMING_HS,
                       card->ext_csd.generic_cmd6_time, 0, false, true, 3);
    if (err) {
        pr_err("%s: switch to hs for hs400es failed, err:%d\n", mmc_hostname(host), err);
        goto out_err;
    }
    // The switch above was told to leave the host's timing and the status check alone, so both are
    // done here. The status is read only after host and clock match the card's new mode.
    mmc_set_timing(host, MMC_TIMING_MMC_HS);
    mmc_set_bus_speed(card);
    err = mmc_switch_status(card, true);
    if (err)
        goto out_err;
    err = mmc_switch(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_BUS_WIDTH,
                     EXT_CSD_DDR_BUS_WIDTH_8 | EXT_CSD_BUS_WIDTH_STROBE, card->ext_csd.generic_cmd6_time);
    if (err) {
        pr_err("%s: switch to bus width for hs400es failed, err:%d\n", mmc_hostname(host), err);
        goto out_err;
    }
    mmc_select_driver_type(card);
    err = __mmc_switch(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_HS_TIMING,
                       u8(EXT_CSD_TIMING_HS400 | card->drive_strength << 4), card->ext_csd.generic_cmd6_time, 0,
                       false, true, 3);
    if (err) {
        pr_err("%s: switch to hs400es failed, err:%d\n", mmc_hostname(host), err);
        goto out_err;
    }
    mmc_set_timing(host, MMC_TIMING_MMC_HS400);
    // The flag goes into ios before the callback, which receives that same structure. The full
    // clock is set later, by mmc_select_timing().
    host->ios.enhanced_strobe = true;
    if (host->ops->hs400_enhanced_strobe)
        host->ops->hs400_enhanced_strobe(host, &host->ios);
    err = mmc_switch_status(card, true);
    if (err)
        goto out_err;
    return 0;
out_err:
    pr_err("%s: %s failed, error %d\n", mmc_hostname(host), "mmc_select_hs400es", err);
    return err;
}

// Voltage, driver strength and bus width come first, since HS200 needs all three. The full HS200
// clock is not set here but by mmc_select_timing() after a successful return.
static int mmc_select_hs200(mmc_card *card)
{
    mmc_host *host = card->host;
    unsigned old_signal_voltage = host->ios.signal_voltage;
    int err = mmc_select_low_voltage(card, EXT_CSD_CARD_TYPE_HS200_1_2V, EXT_CSD_CARD_TYPE_HS200_1_8V);
    if (err)
        return err;
    mmc_select_driver_type(card);
    err = mmc_select_bus_width(card);
    // Only a 4- or 8-bit bus goes on to HS200. With a result of 0 the card keeps its old timing
    // and the function still succeeds.
    if (err > 0) {
        err = __mmc_switch(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_HS_TIMING,
                           u8(EXT_CSD_TIMING_HS200 | card->drive_strength << 4), card->ext_csd.generic_cmd6_time,
                           0, false, true, 3);
        if (err)
            goto err;
        // The old settings are kept because a refusal leaves the card in its former mode.
        // mmc_select_timing() then tries high speed and relies on the host being back where it
        // was.
        unsigned old_timing = host->ios.timing;
        unsigned old_clock = host->ios.clock;
        mmc_set_timing(host, MMC_TIMING_MMC_HS200);
        // The status is read at the slower high-speed clock, because the bus has not been tuned
        // for the full HS200 rate yet.
        mmc_set_clock(host, card->ext_csd.hs_max_dtr);
        err = mmc_switch_status(card, false);
        // The card refused HS200: back to where the host was.
        if (err == -EBADMSG) {
            mmc_set_clock(host, old_clock);
            mmc_set_timing(host, old_timing);
        }
    }
err:
    if (err) {
        // On any error the signal voltage goes back as well. If that fails, -EIO replaces the
        // original error, so that mmc_select_timing() does not take it for a plain refusal and
        // carry on.
        if (mmc_set_signal_voltage(host, old_signal_voltage))
            err = -EIO;
        pr_err("%s: %s failed, error %d\n", mmc_hostname(host), "mmc_select_hs200", err);
    }
    return err;
}

// HS400 cannot be entered from HS200 directly: the card steps down to high speed, changes to an
// 8-bit DDR bus and then goes up. A card without HS400 or a narrower bus stays in HS200, and 0 is
// returned.
int mmc_select_hs400(mmc_card *card)
{
    mmc_host *host = card->host;
    if (!(card->mmc_avail_type & EXT_CSD_CARD_TYPE_HS400) || host->ios.bus_width != MMC_BUS_WIDTH_8)
        return 0;
    int err = __mmc_switch(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_HS_TIMING, EXT_CSD_TIMING_HS,
                           card->ext_csd.generic_cmd6_time, 0, false, true, 3);
    if (err) {
        pr_err("%s: switch to high-speed from hs200 failed, err:%d\n", mmc_hostname(host), err);
        return err;
    }
    // The host is prepared for the lower timing only after the card has accepted it, and the clock
    // drops to the high-speed limit before the status is read.
    if (host->ops->hs400_downgrade)
        host->ops->hs400_downgrade(host);
    mmc_set_timing(host, MMC_TIMING_MMC_HS);
    mmc_set_bus_speed(card);
    err = mmc_switch_status(card, true);
    if (err)
        goto out_err;
    if (host->ops->hs400_prepare_ddr)
        host->ops->hs400_prepare_ddr(host);
    err = mmc_switch(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_BUS_WIDTH, EXT_CSD_DDR_BUS_WIDTH_8,
                     card->ext_csd.generic_cmd6_time);
    if (err) {
        pr_err("%s: switch to bus width for hs400 failed, err:%d\n", mmc_hostname(host), err);
        return err;
    }
    err = __mmc_switch(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_HS_TIMING,
                       u8(EXT_CSD_TIMING_HS400 | card->drive_strength << 4), card->ext_csd.generic_cmd6_time, 0,
                       false, true, 3);
    if (err) {
        pr_err("%s: switch to hs400 failed, err:%d\n", mmc_hostname(host), err);
        return err;
    }
    mmc_set_timing(host, MMC_TIMING_MMC_HS400);
    mmc_set_bus_speed(card);
    if (host->ops->execute_hs400_tuning) {
        // Retuning is held off while the host tunes for HS400, so that a second tuning cannot
        // start in the middle. It is enabled again before the result is looked at, and so on
        // failure too.
        mmc_retune_disable(host);
        err = host->ops->execute_hs400_tuning(host, card);
        mmc_retune_enable(host);
        if (err)
            goto out_err;
    }
    if (host->ops->hs400_complete)
        host->ops->hs400_complete(host);
    err = mmc_switch_status(card, true);
    if (err)
        goto out_err;
    return 0;
out_err:
    pr_err("%s: %s failed, error %d\n", mmc_hostname(host), "mmc_select_hs400", err);
    return err;
}

int mmc_hs200_to_hs400(mmc_card *card) { return mmc_select_hs400(card); }

// Walks back from HS400 to HS200 through DDR52 and high speed. After each switch of the card the
// host timing is changed to match and the status is checked before the next step.
int mmc_hs400_to_hs200(mmc_card *card)
{
    mmc_host *host = card->host;
    unsigned max_dtr = card->ext_csd.hs_max_dtr;
    int err;
    // The clock comes down first, because every intermediate mode is limited to the high-speed
    // rate. Only after HS200 is confirmed does mmc_set_bus_speed() raise it again.
    mmc_set_clock(host, max_dtr);
    err = __mmc_switch(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_HS_TIMING, EXT_CSD_TIMING_HS,
                       card->ext_csd.generic_cmd6_time, 0, false, true, 3);
    if (err)
        goto out_err;
    if (host->ops->hs400_downgrade)
        host->ops->hs400_downgrade(host);
    // The card now has high-speed timing, but its bus is still in 8-bit DDR mode, so the matching
    // host timing is DDR52. The next switch turns the bus back to single data rate.
    mmc_set_timing(host, MMC_TIMING_MMC_DDR52);
    err = mmc_switch_status(card, true);
    if (err)
        goto out_err;
    err = __mmc_switch(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_BUS_WIDTH, EXT_CSD_BUS_WIDTH_8,
                       card->ext_csd.generic_cmd6_time, 0, false, true, 3);
    if (err)
        goto out_err;
    mmc_set_timing(host, MMC_TIMING_MMC_HS);
    err = mmc_switch_status(card, true);
    if (err)
        goto out_err;
    err = __mmc_switch(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_HS_TIMING,
                       u8(EXT_CSD_TIMING_HS200 | card->drive_strength << 4), card->ext_csd.generic_cmd6_time, 0,
                       false, true, 3);
    if (err)
        goto out_err;
    mmc_set_timing(host, MMC_TIMING_MMC_HS200);
    err = mmc_switch_status(card, false);
    if (err)
        goto out_err;
    mmc_set_bus_speed(card);
    if (host->ops->prepare_hs400_tuning)
        host->ops->prepare_hs400_tuning(host, &host->ios);
    return 0;
out_err:
    pr_err("%s: %s failed, error %d\n", mmc_hostname(host), "mmc_hs400_to_hs200", err);
    return err;
}

// Tries the modes from best to plainest: HS400 with enhanced strobe, HS200, then high speed. Plain
// HS400 is not chosen here; mmc_init_card() goes on to it from a tuned HS200.
static int mmc_select_timing(mmc_card *card)
{
    int err = 0;
    if (!mmc_has_ext_csd(card))
        goto bus_speed;
    if (card->mmc_avail_type & EXT_CSD_CARD_TYPE_HS400ES) {
        err = mmc_select_hs400es(card);
        goto out;
    }
    if (card->mmc_avail_type & EXT_CSD_CARD_TYPE_HS200) {
        err = mmc_select_hs200(card);
        // -EBADMSG means that the card refused the switch, so HS200 is struck off and high speed
        // gets its turn. Success or any other error ends the search.
        if (err == -EBADMSG)
            card->mmc_avail_type &= ~EXT_CSD_CARD_TYPE_HS200;
        else
            goto out;
    }
    if (card->mmc_avail_type & EXT_CSD_CARD_TYPE_HS)
        err = mmc_select_hs(card);
out:
    // A refused switch is tolerated, and the card runs at the speed of whatever timing the host
    // now has. Only other errors fail the initialisation.
    if (err && err != -EBADMSG)
        return err;
bus_speed:
    mmc_set_bus_speed(card);
    return 0;
}

static int mmc_hs200_tuning(mmc_card *card)
{
    mmc_host *host = card->host;
    // If HS400 will follow, the host is told before tuning, so that it can tune for the conditions
    // of that mode.
    if ((card->mmc_avail_type & EXT_CSD_CARD_TYPE_HS400) && host->ios.bus_width == MMC_BUS_WIDTH_8 &&
        host->ops->prepare_hs400_tuning)
        host->ops->prepare_hs400_tuning(host, &host->ios);
    return mmc_execute_tuning(card);
}

// ---- Initialisation --------------------------------------------------------------------------

int mmc_init_card(mmc_host *host, u32 ocr, mmc_card *oldcard)
{
    // Serves both a new card and the re-initialisation of a known one after resume or reset, when
    // oldcard is set. A known card keeps its decoded CID, CSD and EXT_CSD, but everything switched
    // on in the card is switched on again, because power loss or reset clears it.
    mmc_card *card;
    int err;
    u32 cid[4];
    u32 rocr;

    WARN_ON(!host->claimed);
    if (!mmc_host_is_spi(host))
        mmc_set_bus_mode(host, MMC_BUSMODE_OPENDRAIN);
    mmc_go_idle(host);

    // Here the chosen voltage range is sent together with the sector-mode bit. The card's answer
    // in rocr is used further down to settle the addressing.
    err = mmc_send_op_cond(host, ocr | MMC_OCR_SECTOR_MODE, &rocr);
    if (err)
        return err;
    if (mmc_host_is_spi(host)) {
        err = mmc_spi_set_crc(host, mmc_core_use_spi_crc);
        if (err)
            return err;
    }
    err = mmc_send_cid(host, cid);
    if (err)
        return err;

    if (oldcard) {
        // A different CID means that another card sits in the slot, so the old object must not be
        // reused. -ENOENT is returned with oldcard untouched.
        if (memcmp(cid, oldcard->raw_cid, sizeof(cid)) != 0)
            return -ENOENT;
        card = oldcard;
    } else {
        card = mmc_alloc_card(host, &mmc_type);
        if (IS_ERR(card))
            return int(PTR_ERR(card));
        card->ocr = ocr;
        card->type = MMC_TYPE_MMC;
        // The host assigns the relative address in MMC. One card per host is assumed, so a fixed 1
        // is enough.
        card->rca = 1;
        memcpy(card->raw_cid, cid, sizeof(card->raw_cid));
    }

    if (host->ops->init_card)
        host->ops->init_card(host, card);

    if (!mmc_host_is_spi(host)) {
        // Identification happens in open-drain mode. Once the card has its address, the bus can
        // change to push-pull, which the faster clocks need.
        err = mmc_set_relative_addr(card);
        if (err)
            goto free_card;
        mmc_set_bus_mode(host, MMC_BUSMODE_PUSHPULL);
    }

    if (!oldcard) {
        err = mmc_send_csd(card, card->raw_csd);
        if (err)
            goto free_card;
        // CSD before CID: the CID layout is chosen by the version field found in the CSD.
        err = mmc_decode_mmc_csd(card);
        if (err)
            goto free_card;
        err = mmc_decode_mmc_cid(card);
        if (err)
            goto free_card;
    }

    // Whether the card has a driver stage register is known only from the CSD, so this cannot come
    // earlier.
    if (card->csd.dsr_imp && host->dsr_req)
        mmc_set_dsr(host);

    if (!mmc_host_is_spi(host)) {
        err = mmc_select_card(card);
        if (err)
            goto free_card;
    }

    if (!oldcard) {
        err = mmc_read_ext_csd(card);
        if (err)
            goto free_card;
        // This catches cards of 2 GiB or less that are sector-addressed all the same, which the
        // sector count test in mmc_decode_ext_csd() leaves unflagged.
        if (rocr & MMC_OCR_SECTOR_MODE)
            card->state |= MMC_STATE_BLOCKADDR;
        // Picks the erase group size that the card has in force at this moment; the switch below
        // may replace it.
        card->erase_size = card->ext_csd.erase_group_def & 1 ? card->ext_csd.hc_erase_size : card->csd.erase_size;
        mmc_init_erase(card);
    }

    // This also runs for a known card, so an HS200 bit that was struck off after a refusal is
    // restored and the mode is tried again.
    mmc_select_card_type(card);

    if (card->ext_csd.rev >= 3) {
        // Asks the card to use its high-capacity erase groups. The setting is lost with power or
        // reset, so it is made at every initialisation.
        err = mmc_switch(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_ERASE_GROUP_DEF, 1, card->ext_csd.generic_cmd6_time);
        if (err && err != -EBADMSG)
            goto free_card;
        if (err) {
            // The card keeps its CSD erase groups; the enhanced area is not usable then.
            card->ext_csd.enhanced_area_offset = u64(-EINVAL);
            // The error code is stored as a marker in an unsigned field: -22 becomes 4294967274,
            // and the offset above becomes 18446744073709551594. Sysfs shows these numbers as they
            // are.
            card->ext_csd.enhanced_area_size = u32(-EINVAL);
        } else {
            // Flag, erase size and the values derived by mmc_init_erase() have to change together,
            // or erases would be aligned to the wrong group size.
            card->ext_csd.erase_group_def = 1;
            card->erase_size = card->ext_csd.hc_erase_size;
            mmc_init_erase(card);
        }
    }

    // The result is in 512-byte sectors, and sysfs shifts it by 9 to show bytes. With a
    // high-capacity erase group of 1024 sectors and a factor of 16 it is 16384 sectors, shown as
    // 8388608.
    if (card->ext_csd.erase_group_def & 1)
        card->wp_grp_size = card->ext_csd.hc_erase_size * card->ext_csd.raw[EXT_CSD_HC_WP_GRP_SIZE];
    else
        card->wp_grp_size = card->csd.erase_size * (card->csd.wp_grp_size + 1);

    // The card may have been left on a boot, RPMB or general purpose partition. Clearing the
    // access bits brings back the main user area, which later requests expect.
    if (card->ext_csd.part_config & EXT_CSD_PART_CONFIG_ACC_MASK) {
        card->ext_csd.part_config &= ~EXT_CSD_PART_CONFIG_ACC_MASK;
        err = mmc_switch(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_PART_CONFIG, card->ext_csd.part_config,
                         card->ext_csd.part_time);
        if (err && err != -EBADMSG)
            goto free_card;
    }

    if (card->ext_csd.rev >= 6) {
        err = mmc_switch(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_POWER_OFF_NOTIFICATION, EXT_CSD_POWER_ON,
                         card->ext_csd.generic_cmd6_time);
        if (err && err != -EBADMSG)
            goto free_card;
        // The field becomes POWER_ON only if the card accepted the switch.
        // mmc_card_can_poweroff_notify() relies on this, so a card that refused gets no
        // notification at power-off.
        if (!err)
            card->ext_csd.power_off_notification = EXT_CSD_POWER_ON;
    }

    // Picks the cheapest operation the card offers: discard, then trim, then a plain erase.
    if (mmc_card_can_discard(card))
        card->erase_arg = MMC_DISCARD_ARG;
    else if (mmc_card_can_trim(card))
        card->erase_arg = MMC_TRIM_ARG;
    else
        card->erase_arg = MMC_ERASE_ARG;

    err = mmc_select_timing(card);
    if (err)
        goto free_card;

    if (host->ios.timing == MMC_TIMING_MMC_HS200) {
        // The flag covers both the tuning and the change to HS400, and is cleared before the error
        // is examined, so a failure cannot leave it set.
        host->doing_init_tune = 1;
        err = mmc_hs200_tuning(card);
        if (!err)
            err = mmc_select_hs400(card);
        host->doing_init_tune = 0;
        if (err)
            goto free_card;
    } else if (host->ios.timing == MMC_TIMING_MMC_HS400) {
        // HS400 timing at this point can only come from the enhanced strobe path, since plain
        // HS400 is entered in the branch above.
        if (host->ops->execute_hs400_tuning) {
            err = host->ops->execute_hs400_tuning(host, card);
            if (err)
                goto free_card;
        }
    } else {
        // In the HS200 and HS400 branches the width is already set; here it is still to be chosen.
        // DDR52 comes last, because it needs both a wider bus and high-speed timing.
        err = mmc_select_bus_width(card);
        if (err > 0 && host->ios.timing == MMC_TIMING_MMC_HS) {
            err = mmc_select_hs_ddr(card);
            if (err)
                goto free_card;
        } else if (err < 0) {
            goto free_card;
        }
    }

    // The class depends on the final clock and bus width, so it is selected only after timing and
    // width are settled.
    mmc_select_powerclass(card);

    if (card->ext_csd.hpi) {
        err = mmc_switch(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_HPI_MGMT, 1, card->ext_csd.generic_cmd6_time);
        // This pattern recurs for the optional features: -EBADMSG means that the card declined,
        // and initialisation goes on without the feature. Any other error is treated as a failing
        // card.
        if (err && err != -EBADMSG)
            goto free_card;
        if (err) {
            pr_warn("%s: Enabling HPI failed\n", mmc_hostname(host));
            card->ext_csd.hpi_en = false;
        } else {
            card->ext_csd.hpi_en = true;
        }
    }

    if (card->ext_csd.cache_size > 0) {
        // The card's generic switch time can be too short for turning the cache on, so at least
        // 1600 ms are allowed: a declared 500 ms becomes 1600, while 2000 stays.
        unsigned timeout_ms = max(card->ext_csd.generic_cmd6_time, unsigned(MMC_CACHE_CTRL_MIN_TIMEOUT_MS));
        err = mmc_switch(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_CACHE_CTRL, 1, timeout_ms);
        if (err && err != -EBADMSG)
            goto free_card;
        if (err) {
            pr_warn("%s: Cache is supported, but failed to turn on (%d)\n", mmc_hostname(host), err);
            // cache_ctrl records whether the cache is really on. _mmc_cache_enabled() tests it as
            // well as the size, so a cache that failed to start is not flushed.
            card->ext_csd.cache_ctrl = 0;
        } else {
            card->ext_csd.cache_ctrl = 1;
        }
    }

    // A reset card starts with its queue off, so the flag is cleared first, even for a known card.
    card->ext_csd.cmdq_en = false;
    if (card->ext_csd.cmdq_support && (host->caps2 & MMC_CAP2_CQE)) {
        err = mmc_cmdq_enable(card);
        if (err && err != -EBADMSG)
            goto free_card;
        if (err) {
            pr_warn("%s: Enabling CMDQ failed\n", mmc_hostname(host));
            card->ext_csd.cmdq_support = false;
            card->ext_csd.cmdq_depth = 0;
        }
    }
    // Remembers the outcome, so that code which has to turn the queue off for a while knows
    // whether to turn it on again.
    card->reenable_cmdq = card->ext_csd.cmdq_en;

    // The host engine is started at most once, guarded by cqe_enabled, and works with or without
    // the card's own queue. A failure here is not fatal: the card is used without the engine.
    if (host->cqe_ops && !host->cqe_enabled && host->cqe_ops->cqe_enable) {
        err = host->cqe_ops->cqe_enable(host, card);
        if (!err) {
            host->cqe_enabled = true;
            if (card->ext_csd.cmdq_en)
                pr_info("%s: Command Queue Engine enabled\n", mmc_hostname(host));
            else
                pr_info("%s: Host Software Queue enabled\n", mmc_hostname(host));
        }
    }

    if (mmc_host_avoids_3_3v(host) && host->ios.signal_voltage == MMC_SIGNAL_VOLTAGE_330) {
        pr_err("%s: Host failed to negotiate down from 3.3V\n", mmc_hostname(host));
        err = -EINVAL;
        goto free_card;
    }

    // A new card is made visible through host->card only when everything has succeeded.
    if (!oldcard)
        host->card = card;
    return 0;

free_card:
    // Only a card allocated in this call is dropped. A known card still belongs to the host and
    // must survive a failed resume or reset.
    if (!oldcard)
        mmc_remove_card(card);
    return err;
}

// ---- Bus operations --------------------------------------------------------------------------

static bool _mmc_cache_enabled(mmc_host *host)
{
    return host->card->ext_csd.cache_size > 0 && (host->card->ext_csd.cache_ctrl & 1);
}

// Returns 0 when there is nothing to flush, so callers need not test for a cache. written_flag is
// cleared only after success, which means that a failed flush is tried again even on cards with
// the quirk.
static int _mmc_flush_cache(mmc_host *host)
{
    mmc_card *card = host->card;
    // Some cards flush only what was written since the last flush.
    if ((card->quirks & MMC_QUIRK_BROKEN_CACHE_FLUSH) && !card->written_flag)
        return 0;
    if (!_mmc_cache_enabled(host))
        return 0;
    int err = mmc_switch(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_FLUSH_CACHE, 1, MMC_CACHE_FLUSH_TIMEOUT_MS);
    if (err)
        pr_err("%s: cache flush error %d\n", mmc_hostname(host), err);
    else
        card->written_flag = false;
    return err;
}

// Polling goes through the host's card_busy callback because a sleeping card does not answer a
// status command. mmc_sleep() passes this function on only when that callback exists.
static int mmc_sleep_busy_cb(void *cb_data, bool *busy)
{
    mmc_host *host = static_cast<mmc_host *>(cb_data);
    *busy = host->ops->card_busy(host);
    return 0;
}

static int mmc_sleep(mmc_host *host)
{
    mmc_command cmd = {};
    mmc_card *card = host->card;
    // sa_timeout counts 100 ns units, 10000 to a millisecond, and is rounded up: 131072 units give
    // 14 ms.
    unsigned timeout_ms = (card->ext_csd.sa_timeout + 9999) / 10000;
    int err;

    // The card has to be deselected before the sleep command, and a deselected card cannot be
    // tuned, so retuning is held until the end. Every exit after this goes through out_release.
    mmc_retune_hold(host);
    err = mmc_deselect_cards(host);
    if (err)
        goto out_release;
    cmd.opcode = MMC_SLEEP_AWAKE;
    // The upper half of the argument addresses the card, and bit 15 asks for sleep rather than
    // awake.
    cmd.arg = card->rca << 16 | 1u << 15;
    {
        // The inner block limits the scope of use_r1b_resp, since C++ does not let the earlier
        // goto jump past an initialised variable into its scope.
        bool use_r1b_resp = mmc_prepare_busy_cmd(host, &cmd, timeout_ms);
        err = mmc_wait_for_cmd(host, &cmd, 0);
        if (err)
            goto out_release;
        // Unless the controller waited for the end of busy, wait for it here.
        if (!use_r1b_resp || !mmc_host_can_done_signal_busy(host)) {
            if (host->ops->card_busy)
                err = __mmc_poll_for_busy(host, 32, timeout_ms, mmc_sleep_busy_cb, host);
            else
                mmc_delay(timeout_ms);
        }
    }
out_release:
    mmc_retune_release(host);
    return err;
}

// POWER_ON is set by mmc_init_card() and cleared by mmc_poweroff_notify(), so the test holds at
// most once per initialisation.
static bool mmc_card_can_poweroff_notify(const mmc_card *card)
{
    return card && mmc_card_mmc(card) && card->ext_csd.power_off_notification == EXT_CSD_POWER_ON;
}

// The notification suits a host that really cuts the power afterwards. That is so with a full
// power cycle, with one limited to suspend if this is a suspend, and in any case at shutdown.
static bool mmc_host_can_poweroff_notify(const mmc_host *host, mmc_poweroff_type pm_type)
{
    if (host->caps2 & MMC_CAP2_FULL_PWR_CYCLE)
        return true;
    if ((host->caps2 & MMC_CAP2_FULL_PWR_CYCLE_IN_SUSPEND) && pm_type == MMC_POWEROFF_SUSPEND)
        return true;
    return pm_type == MMC_POWEROFF_SHUTDOWN;
}

// The long form gets the card's own, separately declared timeout.
static int mmc_poweroff_notify(mmc_card *card, unsigned notify_type)
{
    unsigned timeout = card->ext_csd.generic_cmd6_time;
    if (notify_type == EXT_CSD_POWER_OFF_LONG)
        timeout = card->ext_csd.power_off_longtime;
    int err = __mmc_switch(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_POWER_OFF_NOTIFICATION, u8(notify_type), timeout, 0,
                           false, false, 3);
    if (err)
        pr_err("%s: Power Off Notification timed out, %u\n", mmc_hostname(card->host), timeout);
    // The state is cleared even after a failure, so the same powered session does not send a
    // second notification.
    card->ext_csd.power_off_notification = EXT_CSD_NO_POWER_NOTIFICATION;
    return err;
}

// Shared by suspend, shutdown, undervoltage and unbind. An already suspended card is left alone,
// and a failed cache flush stops the procedure with the card still powered, so cached data is not
// thrown away.
static int _mmc_suspend(mmc_host *host, mmc_poweroff_type pm_type)
{
    int err = 0;
    mmc_claim_host(host);
    if (host->card->state & MMC_STATE_SUSPENDED)
        goto out;
    if (pm_type != MMC_POWEROFF_UNDERVOLTAGE) {
        err = _mmc_flush_cache(host);
        if (err)
            goto out;
    }
    // There are three ways to quiet the card, in order of preference: the notification, sleep from
    // revision 3 on, and plain deselection. An SPI host with an older card needs none of them.
    if (mmc_card_can_poweroff_notify(host->card) && mmc_host_can_poweroff_notify(host, pm_type)) {
        unsigned notify_type = pm_type == MMC_POWEROFF_SHUTDOWN ? EXT_CSD_POWER_OFF_LONG : EXT_CSD_POWER_OFF_SHORT;
        err = mmc_poweroff_notify(host->card, notify_type);
    } else if (host->card->ext_csd.rev >= 3) {
        err = mmc_sleep(host);
    } else if (!mmc_host_is_spi(host)) {
        err = mmc_deselect_cards(host);
    }
    if (!err) {
        mmc_power_off(host);
        // Only after a successful power-off is the card marked suspended; _mmc_resume() acts on
        // this mark alone.
        host->card->state |= MMC_STATE_SUSPENDED;
    }
out:
    mmc_release_host(host);
    return err;
}

// Does nothing unless the card is marked suspended. Otherwise it powers up with the stored OCR and
// initialises the known card again. The mark is cleared even if that fails, since the power is
// back on.
static int _mmc_resume(mmc_host *host)
{
    int err = 0;
    mmc_claim_host(host);
    if (host->card->state & MMC_STATE_SUSPENDED) {
        mmc_power_up(host, host->card->ocr);
        err = mmc_init_card(host, host->card->ocr, host->card);
        host->card->state &= ~MMC_STATE_SUSPENDED;
    }
    mmc_release_host(host);
    return err;
}

static int mmc_shutdown(mmc_host *host)
{
    // A card given up after an undervoltage is not touched again.
    if (mmc_card_removed(host->card))
        return 0;
    // A long notification needs the card awake first when suspend has put it to sleep.
    if (mmc_card_can_poweroff_notify(host->card) && !mmc_host_can_poweroff_notify(host, MMC_POWEROFF_SUSPEND)) {
        // If the card still accepts a notification but the host could not send one in suspend, any
        // earlier suspend used sleep and left the card suspended. _mmc_suspend() would then return
        // at once without notifying, so the card is resumed first. An awake card passes through
        // unchanged.
        int err = _mmc_resume(host);
        if (err)
            return err;
    }
    return _mmc_suspend(host, MMC_POWEROFF_SHUTDOWN);
}

// Powers the card down quickly, without the cache flush, and marks it removed whatever the
// outcome. mmc_shutdown() sees that mark and leaves the card alone.
static int _mmc_handle_undervoltage(mmc_host *host)
{
    mmc_card *card = host->card;
    int err = _mmc_suspend(host, MMC_POWEROFF_UNDERVOLTAGE);
    if (err)
        pr_err("%s: undervoltage suspend failed: %pe\n", mmc_hostname(host), ERR_PTR(err));
    card->state |= MMC_CARD_REMOVED;
    return err;
}

static void mmc_remove(mmc_host *host)
{
    mmc_card *card = host->card;
    // _mmc_suspend() still works through host->card after mmc_remove_card(), so an extra reference
    // keeps the object alive until the power is off. Only then is the pointer cleared.
    get_device(&card->dev);
    mmc_remove_card(card);
    _mmc_suspend(host, MMC_POWEROFF_UNBIND);
    put_device(&card->dev);
    host->card = nullptr;
}

static int mmc_alive(mmc_host *host) { return mmc_send_status(host->card, nullptr); }

static void mmc_detect(mmc_host *host)
{
    mmc_get_card(host->card, nullptr);
    // The check needs the card claimed, but the claim is given up before mmc_remove(), since that
    // claims the host itself.
    int err = _mmc_detect_card_removed(host);
    mmc_put_card(host->card, nullptr);
    if (err) {
        mmc_remove(host);
        // host->card is null by now, so the host is claimed directly and not through the card.
        mmc_claim_host(host);
        mmc_detach_bus(host);
        mmc_power_off(host);
        mmc_release_host(host);
    }
}

// Leaves the card marked as suspended. mmc_resume() does not touch it, and the first runtime
// resume finds the mark and initialises the card again.
static int mmc_suspend(mmc_host *host) { return _mmc_suspend(host, MMC_POWEROFF_SUSPEND); }

// No device power management exists: resuming leaves the card as runtime resume finds it.
static int mmc_resume(mmc_host *host) { return 0; }

// Without the host's aggressive power management this does nothing and reports success, so an idle
// card keeps its power.
static int mmc_runtime_suspend(mmc_host *host)
{
    if (!mmc_host_aggressive_pm(host))
        return 0;
    int err = _mmc_suspend(host, MMC_POWEROFF_SUSPEND);
    if (err)
        pr_err("%s: error %d doing aggressive suspend\n", mmc_hostname(host), err);
    return err;
}

static int mmc_runtime_resume(mmc_host *host)
{
    int err = _mmc_resume(host);
    // A missing medium is an expected outcome and is not logged. Other errors are logged too, but
    // the function returns 0 either way.
    if (err && err != -ENOMEDIUM)
        pr_err("%s: error %d doing runtime resume\n", mmc_hostname(host), err);
    return 0;
}

static int _mmc_hw_reset(mmc_host *host)
{
    mmc_card *card = host->card;
    // A reset loses what the cache holds: flush it first, whatever comes of it.
    _mmc_flush_cache(host);
    // The reset line is used only if the host can drive it and the card has that function enabled;
    // otherwise the card would ignore it. In all other cases the power is cycled instead.
    if ((host->caps & MMC_CAP_HW_RESET) && host->ops->hw_reset &&
        (card->ext_csd.rst_n_function & EXT_CSD_RST_N_EN_MASK) == EXT_CSD_RST_N_ENABLED) {
        mmc_set_clock(host, host->f_init);
        host->ops->hw_reset(host);
        mmc_set_initial_state(host);
    } else {
        mmc_power_cycle(host, card->ocr);
        mmc_pwrseq_reset(host);
    }
    // Either way the card has lost its settings, so the known card goes through the full
    // initialisation. It returns -ENOENT if a different card answers.
    return mmc_init_card(host, card->ocr, card);
}

// The operations that the core calls for a host with an MMC card. Null entries mark operations
// that MMC does not provide here.
const mmc_bus_ops mmc_ops = {
    .remove = mmc_remove,
    .detect = mmc_detect,
    .pre_suspend = nullptr,
    .suspend = mmc_suspend,
    .resume = mmc_resume,
    .runtime_suspend = mmc_runtime_suspend,
    .runtime_resume = mmc_runtime_resume,
    .alive = mmc_alive,
    .shutdown = mmc_shutdown,
    .hw_reset = _mmc_hw_reset,
    .sw_reset = nullptr,
    .cache_enabled = _mmc_cache_enabled,
    .flush_cache = _mmc_flush_cache,
    .handle_undervoltage = _mmc_handle_undervoltage,
};

// ---- Sysfs attributes ------------------------------------------------------------------------

MMC_DEV_ATTR(wp_grp_size, "%u\n", card->wp_grp_size << 9);
MMC_DEV_ATTR(ffu_capable, "%d\n", int(card->ext_csd.ffu_capable));
MMC_DEV_ATTR(prv, "0x%x\n", unsigned(card->cid.prv));
MMC_DEV_ATTR(rev, "0x%x\n", unsigned(card->ext_csd.rev));
MMC_DEV_ATTR(pre_eol_info, "0x%02x\n", unsigned(card->ext_csd.pre_eol_info));
MMC_DEV_ATTR(life_time, "0x%02x 0x%02x\n", unsigned(card->ext_csd.device_life_time_est_typ_a),
             unsigned(card->ext_csd.device_life_time_est_typ_b));
// This is in bytes, while enhanced_area_size below is in KiB. Both show the huge stored error
// value if the card refused the high-capacity erase groups.
MMC_DEV_ATTR(enhanced_area_offset, "%llu\n", (unsigned long long)card->ext_csd.enhanced_area_offset);
MMC_DEV_ATTR(enhanced_area_size, "%u\n", card->ext_csd.enhanced_area_size);
MMC_DEV_ATTR(raw_rpmb_size_mult, "%#x\n", unsigned(card->ext_csd.raw[EXT_CSD_RPMB_MULT]));
MMC_DEV_ATTR(enhanced_rpmb_supported, "%#x\n", unsigned(card->ext_csd.enhanced_rpmb_supported));
MMC_DEV_ATTR(rel_sectors, "%#x\n", unsigned(card->ext_csd.rel_sectors));
MMC_DEV_ATTR(cmdq_en, "%d\n", int(card->ext_csd.cmdq_en));

// Before revision 7 the firmware revision is a small number from the CID. From 7 on it is eight
// bytes from EXT_CSD, printed as one hexadecimal string without separators.
static ssize_t fwrev_show(device *dev, device_attribute *, char *buf)
{
    mmc_card *card = mmc_dev_to_card(dev);
    if (card->ext_csd.rev < 7)
        return sysfs_emit(buf, "0x%x\n", unsigned(card->cid.fwrev));
    return sysfs_emit(buf, "0x%*phN\n", 8, card->ext_csd.fwrev);
}
static DEVICE_ATTR_RO(fwrev);

// The array ends with a null pointer, and an attribute defined above appears in sysfs only if it
// is listed here.
static sysfs_attribute *mmc_std_attrs[] = {
    &dev_attr_wp_grp_size.attr,
    &dev_attr_fwrev.attr,
    &dev_attr_ffu_capable.attr,
    &dev_attr_prv.attr,
    &dev_attr_rev.attr,
    &dev_attr_pre_eol_info.attr,
    &dev_attr_life_time.attr,
    &dev_attr_enhanced_area_offset.attr,
    &dev_attr_enhanced_area_size.attr,
    &dev_attr_raw_rpmb_size_mult.attr,
    &dev_attr_enhanced_rpmb_supported.attr,
    &dev_attr_rel_sectors.attr,
    &dev_attr_cmdq_en.attr,
    nullptr,
};
static const attribute_group mmc_std_group = {.attrs = mmc_std_attrs};
static const attribute_group *mmc_std_groups[] = {&mmc_card_common_group, &mmc_std_group, nullptr};

const device_type mmc_type = {
    .groups = mmc_std_groups,
};

// ---- Attach ----------------------------------------------------------------------------------

int mmc_attach_mmc(mmc_host *host)
{
    // Called with the host claimed. Until the bus operations are attached, an error simply
    // returns, since the card did not answer as MMC; after that, every path goes through
    // mmc_attach_finish().
    int err;
    u32 ocr, rocr;
    WARN_ON(!host->claimed);

    if (!mmc_host_is_spi(host))
        mmc_set_bus_mode(host, MMC_BUSMODE_OPENDRAIN);
    // An argument of 0 only asks for the card's voltage ranges and does not start its
    // initialisation. The real request follows in mmc_init_card().
    err = mmc_send_op_cond(host, 0, &ocr);
    if (err)
        return err;
    mmc_attach_bus(host, &mmc_ops);
    if (host->ocr_avail_mmc)
        host->ocr_avail = host->ocr_avail_mmc;

    if (mmc_host_is_spi(host)) {
        // In SPI mode the supported voltages have to be read with a separate command, which
        // replaces the value from the probe above.
        err = mmc_spi_read_ocr(host, 1, &ocr);
        if (err)
            goto err;
    }

    // Narrows the card's ranges to what the host can supply. No common range gives 0, and the card
    // cannot be used.
    rocr = mmc_select_voltage(host, ocr);
    if (!rocr) {
        err = -EINVAL;
        goto err;
    }

    err = mmc_init_card(host, rocr, nullptr);
err:
    return mmc_attach_finish(host, err, "MMC");
}

} // namespace vorel
