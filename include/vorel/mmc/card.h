// A card on the bus "mmc": the general card record every card protocol fills, the registers
// the core itself reads (CSD timing, CID name, EXT_CSD features, SDIO identity), and the card
// drivers that bind to cards.
#pragma once

#include <vorel/atomic.h>
#include <vorel/device.h>
#include <vorel/mmc/host.h>

namespace vorel {

constexpr u32 MMC_TYPE_MMC = 0, MMC_TYPE_SD = 1, MMC_TYPE_SDIO = 2, MMC_TYPE_SD_COMBO = 3;

// Card state bits.
constexpr u32 MMC_STATE_PRESENT = 0x1, MMC_STATE_READONLY = 0x2, MMC_STATE_BLOCKADDR = 0x4, MMC_CARD_SDXC = 0x8,
              MMC_CARD_REMOVED = 0x10, MMC_STATE_SUSPENDED = 0x20, MMC_CARD_SDUC = 0x40;

// Card quirks the core reads.
constexpr u32 MMC_QUIRK_LONG_READ_TIME = 0x200;
// eMMC quirks of the MMC protocol's table.
constexpr u32 MMC_QUIRK_BROKEN_HPI = 0x2000, MMC_QUIRK_BROKEN_MDT = 0x80000;
// Card quirks of the block driver's list.
constexpr u32 MMC_QUIRK_INAND_CMD38 = 0x40, MMC_QUIRK_BLK_NO_CMD23 = 0x80, MMC_QUIRK_SEC_ERASE_TRIM_BROKEN = 0x400,
              MMC_QUIRK_TRIM_BROKEN = 0x1000, MMC_QUIRK_BROKEN_CACHE_FLUSH = 0x10000,
              MMC_QUIRK_BROKEN_SECURE_ERASE_LIMIT = 0x100000;
// SD card quirks (the SD quirk table).
constexpr u32 MMC_QUIRK_BROKEN_SD_DISCARD = 0x4000, MMC_QUIRK_BROKEN_SD_CACHE = 0x8000,
              MMC_QUIRK_BROKEN_SD_POWEROFF_NOTIFY = 0x20000, MMC_QUIRK_NO_UHS_DDR50_TUNING = 0x40000;

struct mmc_cid {
    u32 manfid;
    char prod_name[8];
    u8 prv;
    u32 serial;
    u16 oemid;
    u16 year;
    u8 hwrev, fwrev, month;
};

struct mmc_csd {
    u8 structure;
    u8 mmca_vsn;
    u16 cmdclass;
    u16 taac_clks;
    u32 taac_ns;
    u32 c_size;
    u32 r2w_factor;
    u32 max_dtr;
    u32 erase_size;
    u32 wp_grp_size;
    u32 read_blkbits, write_blkbits;
    u64 capacity;
    bool read_partial, read_misalign, write_partial, write_misalign, dsr_imp;
};

struct mmc_ext_csd {
    u8 rev;
    u32 generic_cmd6_time; // ms
    u32 out_of_int_time;   // ms
    bool hpi_en;
    bool hpi;
    u32 hpi_cmd;
    bool man_bkops_en;
    u8 raw_bkops_status;
    u8 raw_exception_status;
    u8 sec_feature_support;
    bool cmdq_support;
    bool cmdq_en;
    u8 power_off_notification;
    // Erase geometry and features (block-addressed eMMC).
    u8 erase_group_def;
    u8 feature_support;
    u32 trim_timeout;     // ms per erase group
    u32 hc_erase_timeout; // ms per erase group
    u8 sec_erase_mult, sec_trim_mult;
    u32 sectors;
    u8 raw_boot_mult;
    u32 data_sector_size; // 512 or 4096 bytes
    bool cache_enabled;
    // The rest of an eMMC card's EXT_CSD as its initialisation decodes it.
    u8 structure;
    u8 part_config;
    u8 cache_ctrl;
    u8 rst_n_function;
    u32 part_time;          // ms
    u32 sa_timeout;         // 100 ns units
    u32 power_off_longtime; // ms
    u32 hs_max_dtr, hs200_max_dtr;
    u32 hc_erase_size;      // sectors
    u8 rel_sectors, rel_param;
    bool enhanced_rpmb_supported;
    bool partition_setting_completed;
    u64 enhanced_area_offset;
    u32 enhanced_area_size;
    u32 cache_size;         // KiB
    bool bkops, auto_bkops_en;
    u32 data_tag_unit_size;
    u8 boot_ro_lock;
    bool boot_ro_lockable;
    bool ffu_capable;
    u32 cmdq_depth;
    u8 fwrev[8];
    u8 pre_eol_info, device_life_time_est_typ_a, device_life_time_est_typ_b;
    u8 strobe_support;
    // The EXT_CSD bytes as read at one data line (the wider widths are checked against them).
    u8 raw[512];
};
constexpr u8 EXT_CSD_SEC_ER_EN = 0x1, EXT_CSD_SEC_GB_CL_EN = 0x10;
constexpr u8 MMC_DISCARD_FEATURE = 0x1;

struct sd_scr {
    u8 sda_vsn, sda_spec3, sda_spec4, sda_specx, bus_widths, cmds;
};

// The SD Status fields the core keeps.
struct sd_ssr {
    u32 au;            // allocation unit, sectors
    u32 erase_timeout; // ms
    u32 erase_offset;  // ms
};
// What the card's switch function offers.
struct sd_switch_caps {
    u32 hs_max_dtr;
    u32 uhs_max_dtr;
    u32 sd3_bus_mode;
    u32 sd3_drv_type;
    u32 sd3_curr_limit;
};
// Where one SD function-extension register lies and which of its features the card offers.
struct sd_ext_reg {
    u8 fno;
    u8 page;
    u16 offset;
    u8 rev;
    u8 feature_enabled;
    u8 feature_support;
};
constexpr u8 SD_EXT_POWER_OFF_NOTIFY = 0x1, SD_EXT_POWER_SUSTENANCE = 0x2, SD_EXT_POWER_DOWN_MODE = 0x4;
constexpr u8 SD_EXT_PERF_FX_EVENT = 0x1, SD_EXT_PERF_CARD_MAINT = 0x2, SD_EXT_PERF_HOST_MAINT = 0x4,
             SD_EXT_PERF_CACHE = 0x8, SD_EXT_PERF_CMD_QUEUE = 0x10;
struct sdio_cis {
    u16 vendor;
    u16 device;
    u16 blksize;
    u32 max_dtr;
};
// What an SDIO card's common registers (CCCR) say of it.
struct sdio_cccr {
    unsigned sdio_vsn;
    unsigned sd_vsn;
    bool multi_block, low_speed, wide_bus, high_power, high_speed, disable_cd, enable_async_irq;
};
struct sdio_func;
struct sdio_func_tuple;
constexpr unsigned SDIO_MAX_FUNCS = 7;
// SDIO card quirks.
constexpr u32 MMC_QUIRK_LENIENT_FN0 = 0x1, MMC_QUIRK_BLKSZ_FOR_BYTE_MODE = 0x2, MMC_QUIRK_NONSTD_SDIO = 0x4,
              MMC_QUIRK_NONSTD_FUNC_IF = 0x10, MMC_QUIRK_DISABLE_CD = 0x20, MMC_QUIRK_BROKEN_BYTE_MODE_512 = 0x100,
              MMC_QUIRK_BROKEN_IRQ_POLLING = 0x800;

// One eMMC hardware partition besides the user area: boot, general purpose or RPMB.
struct mmc_part {
    u64 size; // bytes
    u32 part_cfg; // PARTITION_CONFIG access value selecting it
    char name[20];
    bool force_ro;
    u32 area_type;
};
constexpr u32 MMC_NUM_PHY_PARTITION = 7;
// Partition area types.
constexpr u32 MMC_AREA_MAIN = 0x1, MMC_AREA_BOOT = 0x2, MMC_AREA_GP = 0x4, MMC_AREA_RPMB = 0x8;

// A UHS-II card's link: its node id and what its configuration registers report, then the
// values its initialisation wrote back (the *_set fields).
struct sd_uhs2_config {
    u32 node_id;
    u32 n_lanes;
    u32 dadr_len;
    u32 app_type;
    u32 phy_minor_rev, phy_major_rev;
    u32 can_hibernate;
    u32 n_lss_sync, n_lss_dir;
    u32 link_minor_rev, link_major_rev;
    u32 n_fcu;
    u32 dev_type;
    u32 maxblk_len;
    u32 n_data_gap;
    u32 n_lanes_set;
    u32 speed_range_set;
    u32 n_lss_sync_set, n_lss_dir_set;
    u32 maxblk_len_set;
    u32 n_fcu_set;
    u32 n_data_gap_set;
    u32 max_retry_set;
};

struct mmc_card {
    mmc_host *host;
    device dev;
    u32 ocr;
    u32 rca;
    u32 type;
    u32 state;
    u32 quirks;
    unsigned int erase_size, erase_shift, pref_erase, eg_boundary;
    u32 raw_cid[4];
    u32 raw_csd[4];
    u32 raw_scr[2];
    u32 raw_ssr[16];
    mmc_cid cid;
    mmc_csd csd;
    mmc_ext_csd ext_csd;
    sd_scr scr;
    sd_ssr ssr;
    sd_switch_caps sw_caps;
    sd_ext_reg ext_power, ext_perf;
    u8 erased_byte;
    u32 erase_arg;
    u32 drive_strength;
    sdio_cis cis;
    sdio_cccr cccr;
    unsigned sdio_funcs;
    struct sdio_func *sdio_func[SDIO_MAX_FUNCS];
    struct sdio_func *sdio_single_irq;
    atomic_t sdio_funcs_probed;
    u32 quirk_max_rate;
    bool written_flag; // a write was issued since the last cache flush
    struct workqueue *complete_wq; // the block driver's "mmc_complete" workqueue
    u8 sd_bus_speed;
    u8 major_rev, minor_rev;
    unsigned num_info;
    const char **info;
    sdio_func_tuple *tuples; // the common CIS's unparsed tuples
    // eMMC: the timings card and host share (EXT_CSD_CARD_TYPE_* bits), the write-protect
    // group size (sectors), whether command queueing is to be turned on again, and the
    // hardware partitions.
    u32 mmc_avail_type;
    unsigned wp_grp_size;
    bool reenable_cmdq;
    mmc_part part[MMC_NUM_PHY_PARTITION];
    unsigned nr_parts;
    sd_uhs2_config uhs2_config; // UHS-II cards only
};

inline bool mmc_card_mmc(const mmc_card *c) { return c->type == MMC_TYPE_MMC; }
inline bool mmc_card_sd(const mmc_card *c) { return c->type == MMC_TYPE_SD; }
inline bool mmc_card_sdio(const mmc_card *c) { return c->type == MMC_TYPE_SDIO; }
inline bool mmc_card_sd_combo(const mmc_card *c) { return c->type == MMC_TYPE_SD_COMBO; }
inline bool mmc_card_present(const mmc_card *c) { return c->state & MMC_STATE_PRESENT; }
inline bool mmc_card_blockaddr(const mmc_card *c) { return c->state & MMC_STATE_BLOCKADDR; }
inline bool mmc_card_removed(const mmc_card *c) { return c && (c->state & MMC_CARD_REMOVED); }
inline bool mmc_card_suspended(const mmc_card *c) { return c->state & MMC_STATE_SUSPENDED; }
inline bool mmc_card_nonstd_func_interface(const mmc_card *c) { return c->quirks & MMC_QUIRK_NONSTD_FUNC_IF; }
inline bool mmc_card_ult_capacity(const mmc_card *c) { return c->state & MMC_CARD_SDUC; }
inline const char *mmc_card_id(const mmc_card *c) { return dev_name(&c->dev); }
inline mmc_card *mmc_dev_to_card(device *d) { return container_of(d, mmc_card, dev); }
inline const mmc_card *mmc_dev_to_card(const device *d) { return mmc_dev_to_card(const_cast<device *>(d)); }

// Erase, trim and discard (core.cpp).
constexpr u32 MMC_ERASE_ARG = 0x0, MMC_TRIM_ARG = 0x1, MMC_DISCARD_ARG = 0x3, MMC_SECURE_ERASE_ARG = 0x80000000,
              MMC_SECURE_TRIM1_ARG = 0x80000001, MMC_SECURE_TRIM2_ARG = 0x80008000;
constexpr u32 MMC_SECURE_ARGS = 0x80000000, MMC_TRIM_OR_DISCARD_ARGS = 0x8003;
int mmc_card_can_erase(const mmc_card *card);
int mmc_card_can_trim(const mmc_card *card);
int mmc_card_can_discard(const mmc_card *card);
int mmc_card_can_secure_erase_trim(const mmc_card *card);
int mmc_card_can_cmd23(const mmc_card *card);
int mmc_erase(mmc_card *card, u64 from, unsigned nr, unsigned arg);
unsigned mmc_erase_timeout(mmc_card *card, unsigned arg, unsigned qty);
unsigned mmc_calc_max_discard(mmc_card *card);
int mmc_erase_group_aligned(const mmc_card *card, u64 from, unsigned nr);
unsigned mmc_sector_mod(u64 sector, unsigned n);
int mmc_card_is_blockaddr(const mmc_card *card);
int mmc_card_alternative_gpt_sector(mmc_card *card, u64 *gpt_sector);

// Card drivers.
struct mmc_driver {
    device_driver drv;
    int (*probe)(mmc_card *card);
    void (*remove)(mmc_card *card);
    void (*shutdown)(mmc_card *card);
};

int mmc_register_driver(mmc_driver *drv);
void mmc_unregister_driver(mmc_driver *drv);
extern const bus_type mmc_bus_type;

} // namespace vorel
