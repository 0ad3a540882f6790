// The MMC core's own interfaces between its files: card-type operations, detection, power and
// bus settings, the card bus, command operations, slot GPIOs, supplies and power sequences.
#pragma once

#include <vorel/mmc/card.h>
#include <vorel/mmc/core.h>
#include <vorel/mmc/host.h>
#include <vorel/mmc/mmc.h>
#include <vorel/mmc/sdio_func.h>
#include <vorel/scatterlist.h>

namespace vorel {

struct fwnode_handle;
struct device_node;

// One card type's operations (MMC, SD, SDIO, UHS-II), attached to the host by mmc_attach_bus.
struct mmc_bus_ops {
    void (*remove)(mmc_host *host);
    void (*detect)(mmc_host *host);
    int (*pre_suspend)(mmc_host *host);
    int (*suspend)(mmc_host *host);
    int (*resume)(mmc_host *host);
    int (*runtime_suspend)(mmc_host *host);
    int (*runtime_resume)(mmc_host *host);
    int (*alive)(mmc_host *host);
    int (*shutdown)(mmc_host *host);
    int (*hw_reset)(mmc_host *host);
    int (*sw_reset)(mmc_host *host);
    bool (*cache_enabled)(mmc_host *host);
    int (*flush_cache)(mmc_host *host);
    int (*handle_undervoltage)(mmc_host *host);
};

// Start-up: the bus "mmc" and the class "mmc_host" (core.cpp).
int mmc_core_init();

// Detection and bus settings (core.cpp).
void mmc_start_host(mmc_host *host);
void __mmc_stop_host(mmc_host *host);
void mmc_stop_host(mmc_host *host);
void _mmc_detect_change(mmc_host *host, unsigned long delay, bool cd_irq);
void mmc_rescan(work_item *work);
int mmc_detect_card_removed(mmc_host *host);
int _mmc_detect_card_removed(mmc_host *host);
void mmc_attach_bus(mmc_host *host, const mmc_bus_ops *ops);
void mmc_detach_bus(mmc_host *host);
void mmc_power_up(mmc_host *host, u32 ocr);
void mmc_power_off(mmc_host *host);
void mmc_power_cycle(mmc_host *host, u32 ocr);
u32 mmc_select_voltage(mmc_host *host, u32 ocr);
void mmc_delay(unsigned int ms);
void mmc_set_ios(mmc_host *host);
void mmc_set_chip_select(mmc_host *host, int mode);
void mmc_set_clock(mmc_host *host, unsigned int hz);
void mmc_set_bus_mode(mmc_host *host, unsigned int mode);
void mmc_set_bus_width(mmc_host *host, unsigned int width);
void mmc_set_timing(mmc_host *host, unsigned int timing);
void mmc_set_driver_type(mmc_host *host, unsigned int drv_type);
void mmc_set_initial_state(mmc_host *host);
int mmc_set_signal_voltage(mmc_host *host, int signal_voltage);
void mmc_set_initial_signal_voltage(mmc_host *host);
int mmc_host_set_uhs_voltage(mmc_host *host);
int mmc_set_uhs_voltage(mmc_host *host, u32 ocr);
int mmc_select_drive_strength(mmc_card *card, unsigned int max_dtr, int card_drv_type, int *drv_type);
int mmc_handle_undervoltage(mmc_host *host);
int mmc_set_blocklen(mmc_card *card, unsigned int blocklen);
fwnode_handle *mmc_of_find_child_device(mmc_host *host, unsigned int func_num);
// The identification frequencies the rescan tries, in order.
constexpr unsigned mmc_freqs[] = {400000, 300000, 200000, 100000};

// Card protocols (sd.cpp, sdio.cpp, mmc.cpp, sd_uhs2.cpp).
int mmc_attach_sd(mmc_host *host);
int mmc_sd_init_card(mmc_host *host, u32 ocr, mmc_card *oldcard);
int mmc_sd_get_cid(mmc_host *host, u32 ocr, u32 *cid, u32 *rocr);
int mmc_sd_get_csd(mmc_card *card, bool is_sduc);
int mmc_sd_setup_card(mmc_host *host, mmc_card *card, bool reinit);
// Reads the card's SCR and decodes it.
int mmc_sd_read_scr(mmc_card *card);
// Runtime power management of a memory card type: suspend only with aggressive power
// management; resume re-initialises a suspended card with reinit (host claimed) and logs a
// failure.
int mmc_sd_runtime_suspend_with(mmc_host *host, int (*suspend)(mmc_host *host));
int mmc_sd_runtime_resume_with(mmc_host *host, int (*reinit)(mmc_host *host));
// The slot's write-protect switch: 1 read-only, 0 writable, negative when the host cannot tell.
int mmc_sd_get_ro(mmc_host *host);
void mmc_decode_cid(mmc_card *card);
unsigned mmc_sd_get_max_clock(mmc_card *card);
int mmc_sd_switch_hs(mmc_card *card);
// The fastest UHS-I mode host and card share, as sd_bus_speed (sd.cpp; the SDIO card's too).
void sd_update_bus_speed_mode(mmc_card *card);
u32 sd_get_host_max_current(mmc_host *host);
u32 unstuff_bits(const u32 *resp, unsigned start, unsigned size);
// The CSD fields at the places of the SD version-1.0 CSD (times, rate, classes, capacity, block
// sizes and flags), which MMC CSDs share, into the card's record: -EINVAL (with a message) for a
// read block length below 512 bytes, which no capacity in 512-byte sectors can be had from.
int mmc_decode_csd_v0_fields(mmc_card *card, const u32 *resp);
extern const mmc_bus_ops mmc_sd_ops;
extern const device_type sd_type;
// No host of this system asks to avoid 3.3 V signalling or offers aggressive power management.
inline bool mmc_host_avoids_3_3v(const mmc_host *) { return false; }
inline bool mmc_host_aggressive_pm(const mmc_host *) { return false; }
// Nor does any host forbid access to an eMMC card's boot partitions.
inline bool mmc_host_bootpart_noacc(const mmc_host *) { return false; }

// SD function-extension registers, cache and power-off notification (sd_ext.cpp).
int sd_read_ext_reg(mmc_card *card, u8 fno, u8 page, u16 offset, u16 len, u8 *buf);
int sd_write_ext_reg(mmc_card *card, u8 fno, u8 page, u16 offset);
int sd_read_ext_regs(mmc_card *card);
int sd_enable_cache(mmc_card *card);
int sd_flush_cache(mmc_host *host);
bool sd_cache_enabled(mmc_host *host);
bool sd_can_poweroff_notify(const mmc_card *card);
int sd_poweroff_notify(mmc_card *card);

// Card quirk rules: every rule that matches a card calls its fix-up with its data.
constexpr u32 CID_MANFID_ANY = 0xffffffff;
constexpr u16 CID_OEMID_ANY = 0xffff, CID_YEAR_ANY = 0xffff, SDIO_ANY_ID = 0xffff;
constexpr u8 CID_MONTH_ANY = 0xff;
constexpr u32 EXT_CSD_REV_ANY = 0xffffffff;
struct mmc_fixup {
    const char *name;
    u64 rev_start, rev_end;
    u32 manfid;
    u16 oemid;
    u16 year;
    u8 month;
    u16 cis_vendor, cis_device;
    u32 ext_csd_rev;
    const char *of_compatible;
    void (*vendor_fixup)(mmc_card *card, int data);
    int data;
};
void mmc_fixup_device(mmc_card *card, const mmc_fixup *table);
// The SD card quirk table (sd.cpp).
extern const mmc_fixup mmc_sd_fixups[];

// SD register and switch-function values.
constexpr u32 SD_OCR_S18R = 1u << 24, SD_ROCR_S18A = 1u << 24, SD_OCR_2T = 1u << 27, SD_OCR_XPC = 1u << 28;
constexpr u8 SD_SCR_BUS_WIDTH_1 = 0x1, SD_SCR_BUS_WIDTH_4 = 0x4;
constexpr u8 SCR_SPEC_VER_0 = 0, SCR_SPEC_VER_1 = 1, SCR_SPEC_VER_2 = 2;
constexpr u16 CCC_APP_SPEC = 1u << 8, CCC_SWITCH = 1u << 10;
constexpr bool SD_SWITCH_CHECK = false, SD_SWITCH_SET = true;
constexpr u8 SD_MODE_HIGH_SPEED = 0x2, SD_MODE_UHS_SDR12 = 0x1, SD_MODE_UHS_SDR25 = 0x2, SD_MODE_UHS_SDR50 = 0x4,
             SD_MODE_UHS_SDR104 = 0x8, SD_MODE_UHS_DDR50 = 0x10;
constexpr u8 HIGH_SPEED_BUS_SPEED = 1, UHS_SDR12_BUS_SPEED = 0, UHS_SDR25_BUS_SPEED = 1, UHS_SDR50_BUS_SPEED = 2,
             UHS_SDR104_BUS_SPEED = 3, UHS_DDR50_BUS_SPEED = 4;
constexpr u32 HIGH_SPEED_MAX_DTR = 50000000, UHS_SDR12_MAX_DTR = 25000000, UHS_SDR25_MAX_DTR = 50000000,
              UHS_SDR50_MAX_DTR = 100000000, UHS_SDR104_MAX_DTR = 208000000, UHS_DDR50_MAX_DTR = 50000000;
constexpr int SD_SET_CURRENT_LIMIT_400 = 1, SD_SET_CURRENT_LIMIT_600 = 2, SD_SET_CURRENT_LIMIT_800 = 3,
              SD_SET_CURRENT_NO_CHANGE = -1;
constexpr u32 SD_MAX_CURRENT_400 = 0x2, SD_MAX_CURRENT_600 = 0x4, SD_MAX_CURRENT_800 = 0x8;
constexpr u32 SD_ERASE_ARG = 0, SD_DISCARD_ARG = 1;
constexpr u32 SD_READ_EXTR_SINGLE = 48, SD_WRITE_EXTR_SINGLE = 49;

// The "mmc_core.use_spi_crc" parameter.
extern bool mmc_core_use_spi_crc;
// Erase geometry of a card: erase_shift and pref_erase (core.cpp).
void mmc_init_erase(mmc_card *card);
int mmc_attach_sdio(mmc_host *host);
int mmc_attach_mmc(mmc_host *host);
int mmc_attach_sd_uhs2(mmc_host *host);
// Packs the SD command of a request into its UHS-II SD-TRAN packet (sd_uhs2.cpp).
void mmc_uhs2_prepare_cmd(mmc_host *host, mmc_request *mrq);
int mmc_hs400_to_hs200(mmc_card *card);
int mmc_hs200_to_hs400(mmc_card *card);
int mmc_init_card(mmc_host *host, u32 ocr, mmc_card *oldcard);
int mmc_select_bus_width(mmc_card *card);
int mmc_select_hs400(mmc_card *card);
extern const mmc_bus_ops mmc_ops;
extern const device_type mmc_type;
// The attributes every memory card shows (sd.cpp).
extern const attribute_group mmc_card_common_group;
// The end of a card type's attach: with err 0 the initialised card is registered; a failure
// (of the initialisation or the registration) detaches the bus and is logged as "error %d
// whilst initialising <what> card".  Called and returning with the host claimed.
int mmc_attach_finish(mmc_host *host, int err, const char *what);

// A read-only card attribute shown with one format.
#define MMC_DEV_ATTR(name, fmt, ...)                                                               \
    static ssize_t name##_show(device *dev, device_attribute *, char *buf)                       \
    {                                                                                              \
        mmc_card *card = mmc_dev_to_card(dev);                                                     \
        (void)card;                                                                                \
        return sysfs_emit(buf, fmt, __VA_ARGS__);                                                  \
    }                                                                                              \
    static DEVICE_ATTR_RO(name)

// The card bus (bus.cpp).
int mmc_register_bus();
void mmc_unregister_bus();
mmc_card *mmc_alloc_card(mmc_host *host, const device_type *type);
int mmc_add_card(mmc_card *card);
void mmc_remove_card(mmc_card *card);
void mmc_release_card(device *dev);

// Command operations (mmc_ops.cpp, sd_ops.cpp, sdio_ops.cpp).
int __mmc_go_idle(mmc_host *host);
int mmc_go_idle(mmc_host *host);
int mmc_send_op_cond(mmc_host *host, u32 ocr, u32 *rocr);
int mmc_set_relative_addr(mmc_card *card);
int mmc_send_cid(mmc_host *host, u32 *cid);
int mmc_send_csd(mmc_card *card, u32 *csd);
int mmc_send_cxd_native(mmc_host *host, u32 arg, u32 *cxd, int opcode);
int mmc_spi_send_cxd(mmc_host *host, u32 *cxd, u32 opcode);
int mmc_send_adtc_data(mmc_card *card, mmc_host *host, u32 opcode, u32 args, void *buf, unsigned len);
int mmc_set_dsr(mmc_host *host);
int mmc_select_card(mmc_card *card);
int mmc_deselect_cards(mmc_host *host);
int mmc_get_ext_csd(mmc_card *card, u8 **new_ext_csd);
bool mmc_card_can_ext_csd(mmc_card *card);
int __mmc_send_status(mmc_card *card, u32 *status, unsigned int retries);
int mmc_send_status(mmc_card *card, u32 *status);
int mmc_spi_read_ocr(mmc_host *host, int highcap, u32 *ocrp);
int mmc_spi_set_crc(mmc_host *host, int use_crc);
bool mmc_prepare_busy_cmd(mmc_host *host, mmc_command *cmd, unsigned int timeout_ms);
int mmc_switch_status_error(mmc_host *host, u32 status);
int mmc_switch_status(mmc_card *card, bool crc_err_fatal);
int __mmc_poll_for_busy(mmc_host *host, unsigned int period_us, unsigned int timeout_ms,
                        int (*busy_cb)(void *cb_data, bool *busy), void *cb_data);
int mmc_poll_for_busy(mmc_card *card, unsigned int timeout_ms, bool retry_crc_err, mmc_busy_cmd busy_cmd);
int mmc_busy_cb(void *cb_data, bool *busy);
int __mmc_switch(mmc_card *card, u8 set, u8 index, u8 value, unsigned int timeout_ms, unsigned char timing,
                 bool send_status, bool retry_crc_err, unsigned int retries);
int mmc_switch(mmc_card *card, u8 set, u8 index, u8 value, unsigned int timeout_ms);
int mmc_bus_test(mmc_card *card, u8 bus_width);
int mmc_interrupt_hpi(mmc_card *card);
void mmc_run_bkops(mmc_card *card);
int mmc_sanitize(mmc_card *card, unsigned int timeout_ms);
int mmc_cmdq_enable(mmc_card *card);
int mmc_cmdq_disable(mmc_card *card);
bool mmc_card_can_sanitize(mmc_card *card);

// The state of an operating-condition poll (CMD1, ACMD41), and whether an answer still shows
// the card powering up (native: OCR bit 31 clear; SPI: the idle bit).
struct mmc_op_cond_data {
    mmc_host *host;
    u32 ocr;
    mmc_command *cmd;
};
bool mmc_op_cond_busy(mmc_host *host, u32 resp0);

// One command with one data block of len bytes in heap memory: prepared, then its result (the
// command's error, else the data phase's).
struct mmc_block_req {
    mmc_request mrq;
    mmc_command cmd;
    mmc_data data;
    scatterlist sg;
};
void mmc_prep_block_req(mmc_block_req *r, u32 opcode, u32 arg, u32 flags, u32 data_flags, void *buf, unsigned len);
int mmc_block_req_result(const mmc_block_req *r);

int mmc_app_cmd(mmc_host *host, mmc_card *card);
int mmc_wait_for_app_cmd(mmc_host *host, mmc_card *card, mmc_command *cmd);
int mmc_app_set_bus_width(mmc_card *card, int width);
int mmc_send_app_op_cond(mmc_host *host, u32 ocr, u32 *rocr);
int __mmc_send_if_cond(mmc_host *host, u32 ocr, u8 pcie_bits, u32 *resp);
int mmc_send_if_cond(mmc_host *host, u32 ocr);
int mmc_send_if_cond_pcie(mmc_host *host, u32 ocr);
int mmc_send_relative_addr(mmc_host *host, unsigned int *rca);
int mmc_app_send_scr(mmc_card *card);
int mmc_sd_switch(mmc_card *card, bool mode, int group, u8 value, u8 *resp);
int mmc_app_sd_status(mmc_card *card, void *ssr);
int mmc_send_ext_addr(mmc_host *host, u32 addr);

int mmc_send_io_op_cond(mmc_host *host, u32 ocr, u32 *rocr);
int mmc_io_rw_direct(mmc_card *card, int write, unsigned fn, unsigned addr, u8 in, u8 *out);
int mmc_io_rw_direct_host(mmc_host *host, int write, unsigned fn, unsigned addr, u8 in, u8 *out);
int mmc_io_rw_extended(mmc_card *card, int write, unsigned fn, unsigned addr, int incr_addr, u8 *buf,
                       unsigned blocks, unsigned blksz);
int sdio_reset(mmc_host *host);

// SDIO cards, their functions, CIS and interrupts (sdio.cpp, sdio_bus.cpp, sdio_cis.cpp,
// sdio_irq.cpp).
int mmc_sdio_init_card(mmc_host *host, u32 ocr, mmc_card *oldcard);
int mmc_sdio_reinit_card(mmc_host *host);
int sdio_register_bus();
void sdio_unregister_bus();
sdio_func *sdio_alloc_func(mmc_card *card);
int sdio_add_func(sdio_func *func);
void sdio_remove_func(sdio_func *func);
int sdio_read_common_cis(mmc_card *card);
void sdio_free_common_cis(mmc_card *card);
int sdio_read_func_cis(sdio_func *func);
void sdio_free_func_cis(sdio_func *func);
// An "infoN" attribute (num from 1) of a card's or a function's CIS version strings.
ssize_t sdio_info_show(unsigned num_info, const char *const *info, unsigned num, char *buf);
void sdio_irq_work(work_item *work);
int process_sdio_pending_irqs(mmc_host *host);
// The CCCR and FBR registers the core reads and writes.
constexpr unsigned SDIO_CCCR_CCCR = 0x00, SDIO_CCCR_IOEx = 0x02, SDIO_CCCR_IORx = 0x03, SDIO_CCCR_IENx = 0x04,
                   SDIO_CCCR_INTx = 0x05, SDIO_CCCR_IF = 0x07, SDIO_CCCR_CAPS = 0x08, SDIO_CCCR_CIS = 0x09,
                   SDIO_CCCR_POWER = 0x12, SDIO_CCCR_SPEED = 0x13, SDIO_CCCR_UHS = 0x14, SDIO_CCCR_DRIVE_STRENGTH = 0x15,
                   SDIO_CCCR_INTERRUPT_EXT = 0x16;
constexpr unsigned SDIO_FBR_STD_IF = 0x00, SDIO_FBR_STD_IF_EXT = 0x01, SDIO_FBR_CIS = 0x09, SDIO_FBR_BLKSIZE = 0x10;
inline unsigned SDIO_FBR_BASE(unsigned f) { return f * 0x100; }

// Slot GPIOs, supplies and power sequences (slot-gpio.cpp, regulator.cpp, pwrseq.cpp).
struct mmc_pwrseq_ops {
    void (*pre_power_on)(mmc_host *host);
    void (*post_power_on)(mmc_host *host);
    void (*power_off)(mmc_host *host);
    void (*reset)(mmc_host *host);
};

struct mmc_pwrseq {
    const mmc_pwrseq_ops *ops;
    device *dev;
    list_head pwrseq_node;
    module *owner;
};

int mmc_pwrseq_register(mmc_pwrseq *pwrseq);
void mmc_pwrseq_unregister(mmc_pwrseq *pwrseq);
int mmc_pwrseq_alloc(mmc_host *host);
void mmc_pwrseq_pre_power_on(mmc_host *host);
void mmc_pwrseq_post_power_on(mmc_host *host);
void mmc_pwrseq_power_off(mmc_host *host);
void mmc_pwrseq_reset(mmc_host *host);
void mmc_pwrseq_free(mmc_host *host);

} // namespace vorel
