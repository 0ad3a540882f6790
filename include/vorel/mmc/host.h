// The SD/MMC host object: what a controller driver allocates (mmc_alloc_host), describes
// (limits, capabilities, mmc_of_parse) and registers (mmc_add_host), and the operations table
// through which the core drives the controller.  The driver's private area follows the host
// record (mmc_priv).
#pragma once

#include <vorel/device.h>
#include <vorel/interrupt.h>
#include <vorel/mmc/core.h>
#include <vorel/spinlock.h>
#include <vorel/timer.h>
#include <vorel/wait.h>
#include <vorel/workqueue.h>

namespace vorel {

struct mmc_bus_ops;
struct mmc_pwrseq;
struct mmc_gpio;
struct led_trigger;
struct notifier_block;
struct regulator;
struct task_struct;

// Bus settings.
constexpr u8 MMC_BUSMODE_OPENDRAIN = 1, MMC_BUSMODE_PUSHPULL = 2;
constexpr u8 MMC_CS_DONTCARE = 0, MMC_CS_HIGH = 1, MMC_CS_LOW = 2;
constexpr u8 MMC_POWER_OFF = 0, MMC_POWER_UP = 1, MMC_POWER_ON = 2, MMC_POWER_UNDEFINED = 3;
constexpr u8 MMC_BUS_WIDTH_1 = 0, MMC_BUS_WIDTH_4 = 2, MMC_BUS_WIDTH_8 = 3;
constexpr u8 MMC_TIMING_LEGACY = 0, MMC_TIMING_MMC_HS = 1, MMC_TIMING_SD_HS = 2, MMC_TIMING_UHS_SDR12 = 3,
             MMC_TIMING_UHS_SDR25 = 4, MMC_TIMING_UHS_SDR50 = 5, MMC_TIMING_UHS_SDR104 = 6,
             MMC_TIMING_UHS_DDR50 = 7, MMC_TIMING_MMC_DDR52 = 8, MMC_TIMING_MMC_HS200 = 9,
             MMC_TIMING_MMC_HS400 = 10, MMC_TIMING_SD_EXP = 11, MMC_TIMING_SD_EXP_1_2V = 12,
             MMC_TIMING_UHS2_SPEED_A = 13, MMC_TIMING_UHS2_SPEED_A_HD = 14, MMC_TIMING_UHS2_SPEED_B = 15,
             MMC_TIMING_UHS2_SPEED_B_HD = 16;
constexpr u8 MMC_SIGNAL_VOLTAGE_330 = 0, MMC_SIGNAL_VOLTAGE_180 = 1, MMC_SIGNAL_VOLTAGE_120 = 2;
constexpr u8 MMC_SET_DRIVER_TYPE_B = 0, MMC_SET_DRIVER_TYPE_A = 1, MMC_SET_DRIVER_TYPE_C = 2,
             MMC_SET_DRIVER_TYPE_D = 3;

// Host driver types a card may be driven with (bit per type).
constexpr int SD_DRIVER_TYPE_B = 0x1, SD_DRIVER_TYPE_A = 0x2, SD_DRIVER_TYPE_C = 0x4, SD_DRIVER_TYPE_D = 0x8;

struct mmc_ios {
    u32 clock;
    u16 vdd;
    u32 power_delay_ms;
    u8 bus_mode;
    u8 chip_select;
    u8 power_mode;
    u8 bus_width;
    u8 timing;
    u8 signal_voltage;
    u8 drv_type;
    bool enhanced_strobe;
};

// Capabilities (caps).
constexpr u32 MMC_CAP_4_BIT_DATA = 0x1, MMC_CAP_MMC_HIGHSPEED = 0x2, MMC_CAP_SD_HIGHSPEED = 0x4,
              MMC_CAP_SDIO_IRQ = 0x8, MMC_CAP_SPI = 0x10, MMC_CAP_NEEDS_POLL = 0x20, MMC_CAP_8_BIT_DATA = 0x40,
              MMC_CAP_NONREMOVABLE = 0x100, MMC_CAP_WAIT_WHILE_BUSY = 0x200, MMC_CAP_3_3V_DDR = 0x800,
              MMC_CAP_1_8V_DDR = 0x1000, MMC_CAP_1_2V_DDR = 0x2000, MMC_CAP_POWER_OFF_CARD = 0x4000,
              MMC_CAP_BUS_WIDTH_TEST = 0x8000, // verify an eMMC bus width with CMD19/CMD14 (no host here sets it)
              MMC_CAP_UHS_SDR12 = 0x10000, MMC_CAP_UHS_SDR25 = 0x20000, MMC_CAP_UHS_SDR50 = 0x40000,
              MMC_CAP_UHS_SDR104 = 0x80000, MMC_CAP_UHS_DDR50 = 0x100000, MMC_CAP_DRIVER_TYPE_A = 0x800000,
              MMC_CAP_DRIVER_TYPE_C = 0x1000000, MMC_CAP_DRIVER_TYPE_D = 0x2000000,
              MMC_CAP_CD_WAKE = 0x10000000, MMC_CAP_CMD23 = 0x40000000, MMC_CAP_HW_RESET = 0x80000000;
constexpr u32 MMC_CAP_UHS = 0x1f0000;
// Capabilities (caps2).
constexpr u32 MMC_CAP2_FULL_PWR_CYCLE = 0x4, MMC_CAP2_FULL_PWR_CYCLE_IN_SUSPEND = 0x8,
              MMC_CAP2_HS200_1_8V_SDR = 0x20, MMC_CAP2_HS200_1_2V_SDR = 0x40, MMC_CAP2_SD_UHS2 = 0x200,
              MMC_CAP2_CD_ACTIVE_HIGH = 0x400, MMC_CAP2_RO_ACTIVE_HIGH = 0x800, MMC_CAP2_NO_PRESCAN_POWERUP = 0x4000,
              MMC_CAP2_HS400_1_8V = 0x8000, MMC_CAP2_HS400_1_2V = 0x10000, MMC_CAP2_SDIO_IRQ_NOTHREAD = 0x20000,
              MMC_CAP2_NO_WRITE_PROTECT = 0x40000, MMC_CAP2_NO_SDIO = 0x80000, MMC_CAP2_HS400_ES = 0x100000,
              MMC_CAP2_NO_SD = 0x200000, MMC_CAP2_NO_MMC = 0x400000, MMC_CAP2_CQE = 0x800000,
              MMC_CAP2_ALT_GPT_TEGRA = 0x10000000;
constexpr u32 MMC_CAP2_HS400 = 0x118000;
// Power-management capabilities (pm_caps).
constexpr u32 MMC_PM_KEEP_POWER = 0x1, MMC_PM_WAKE_SDIO_IRQ = 0x2;

// What a UHS-II host offers on its link, and the values the card initialisation chose (the
// *_set fields), which the host applies at its set-configuration control.
struct sd_uhs2_caps {
    u32 dap;         // device allocated power
    u32 gap;         // group allocated power
    u32 group_desc;  // group descriptor
    u32 maxblk_len;  // maximum block length, bytes
    u32 n_fcu;       // flow-control units
    u8 n_lanes;      // lane modes (bit 0: two-lane half duplex)
    u8 speed_range;  // 0 range A, 1 range B
    u8 n_lss_sync;   // LSS counts for synchronisation
    u8 n_lss_dir;    // and for direct requests
    // Chosen values.
    u8 n_lanes_set;
    u8 speed_range_set;
    u8 n_lss_sync_set;
    u8 n_lss_dir_set;
    u8 n_data_gap_set;
    u8 max_retry_set;
    u32 maxblk_len_set;
    u32 n_fcu_set;
};
constexpr u8 UHS2_SPEED_RANGE_A = 0, UHS2_SPEED_RANGE_B = 1;

// The operations of a UHS-II host's uhs2_control.
enum sd_uhs2_operation {
    UHS2_PHY_INIT = 0,
    UHS2_SET_CONFIG = 1,
    UHS2_ENABLE_INT = 2,
    UHS2_DISABLE_INT = 3,
    UHS2_ENABLE_CLK = 4,
    UHS2_DISABLE_CLK = 5,
    UHS2_CHECK_DORMANT = 6,
    UHS2_SET_IOS = 7,
};

struct mmc_host_ops {
    void (*post_req)(mmc_host *host, mmc_request *req, int err);
    void (*pre_req)(mmc_host *host, mmc_request *req);
    void (*request)(mmc_host *host, mmc_request *req);
    int (*request_atomic)(mmc_host *host, mmc_request *req);
    void (*set_ios)(mmc_host *host, mmc_ios *ios);
    int (*get_ro)(mmc_host *host);
    int (*get_cd)(mmc_host *host);
    void (*enable_sdio_irq)(mmc_host *host, int enable);
    void (*ack_sdio_irq)(mmc_host *host);
    void (*init_card)(mmc_host *host, mmc_card *card);
    int (*start_signal_voltage_switch)(mmc_host *host, mmc_ios *ios);
    int (*card_busy)(mmc_host *host);
    int (*execute_tuning)(mmc_host *host, u32 opcode);
    int (*prepare_hs400_tuning)(mmc_host *host, mmc_ios *ios);
    int (*execute_hs400_tuning)(mmc_host *host, mmc_card *card);
    int (*prepare_sd_hs_tuning)(mmc_host *host, mmc_card *card);
    int (*execute_sd_hs_tuning)(mmc_host *host, mmc_card *card);
    int (*hs400_prepare_ddr)(mmc_host *host);
    void (*hs400_downgrade)(mmc_host *host);
    void (*hs400_complete)(mmc_host *host);
    void (*hs400_enhanced_strobe)(mmc_host *host, mmc_ios *ios);
    int (*select_drive_strength)(mmc_card *card, unsigned int max_dtr, int host_drv, int card_drv, int *drv_type);
    void (*hw_reset)(mmc_host *host);
    void (*card_event)(mmc_host *host);
    int (*multi_io_quirk)(mmc_card *card, unsigned int direction, int blk_size);
    int (*init_sd_express)(mmc_host *host, mmc_ios *ios);
    int (*uhs2_control)(mmc_host *host, int op);
};

// Command-queue engine hooks (no host of this system has one).
struct mmc_cqe_ops {
    int (*cqe_enable)(mmc_host *host, mmc_card *card);
    void (*cqe_disable)(mmc_host *host);
    int (*cqe_request)(mmc_host *host, mmc_request *mrq);
    void (*cqe_post_req)(mmc_host *host, mmc_request *mrq);
    void (*cqe_off)(mmc_host *host);
    int (*cqe_wait_for_idle)(mmc_host *host);
    bool (*cqe_timeout)(mmc_host *host, mmc_request *mrq, bool *recovery_needed);
    void (*cqe_recovery_start)(mmc_host *host);
    void (*cqe_recovery_finish)(mmc_host *host);
};

// Who holds a claim: a caller's context, or a task through the host's default context.
struct mmc_ctx {
    task_struct *task;
};

// The host's supplies: the handles are error values on this system (no regulator framework).
struct mmc_supply {
    regulator *vmmc;
    regulator *vqmmc;
    regulator *vqmmc2;
};

// The clock phases a host's firmware gives per timing.
struct mmc_clk_phase {
    bool valid;
    u16 in_deg;
    u16 out_deg;
};
constexpr unsigned MMC_NUM_CLK_PHASES = MMC_TIMING_MMC_HS400 + 1;
struct mmc_clk_phase_map {
    mmc_clk_phase phase[MMC_NUM_CLK_PHASES];
};

struct mmc_host {
    device *parent;
    device class_dev;
    int index;
    const mmc_host_ops *ops;
    u32 f_min, f_max, f_init;
    u32 ocr_avail, ocr_avail_sdio, ocr_avail_sd, ocr_avail_mmc;
    u32 max_current_330, max_current_300, max_current_180;
    u32 caps, caps2;
    bool uhs2_transfer;
    sd_uhs2_caps uhs2_caps;
    int fixed_drv_type;
    u32 pm_caps;
    u32 max_seg_size;
    u16 max_segs;
    u32 max_req_size;
    u32 max_blk_size;
    u32 max_blk_count;
    u32 max_busy_timeout;
    mmc_ios ios;
    bool claimed;
    bool retune_crc_disable;
    bool doing_retune;
    bool doing_init_tune; // the first tuning of an eMMC card in HS200
    int rescan_disable;
    int rescan_entered;
    bool can_retune, retune_now, retune_paused;
    int need_retune;
    int hold_retune;
    u32 retune_period;
    timer_list retune_timer;
    bool trigger_card_event;
    mmc_card *card;
    wait_queue_head wq;
    mmc_ctx *claimer;
    int claim_cnt;
    mmc_ctx default_ctx;
    delayed_work detect;
    int detect_change;
    // The card-detect slot: its interrupt (negative when none), wake-up state, GPIO record.
    struct {
        int cd_irq;
        bool cd_wake_enabled;
        mmc_gpio *handler_priv;
    } slot;
    const mmc_bus_ops *bus_ops;
    delayed_work sdio_irq_work;
    // SDIO interrupts: claimed handlers, the polling thread (hosts without their own signal),
    // the thread's abort flag for its host claim, and a signal not yet processed.
    unsigned sdio_irqs;
    task_struct *sdio_irq_thread;
    atomic_t sdio_irq_thread_abort;
    bool sdio_irq_pending;
    u32 pm_flags;
    led_trigger *led;
    mmc_supply supply;
    bool vqmmc_enabled;
    bool undervoltage;
    work_item supply_uv_work;
    notifier_block *uv_notifier;
    mmc_request *ongoing_mrq;
    u32 actual_clock;
    bool dsr_req;
    u32 dsr;
    const mmc_cqe_ops *cqe_ops;
    bool cqe_on;
    bool cqe_enabled;
    u32 max_sd_hs_hz;
    bool use_spi_crc;
    bool uhs2_app_cmd;
    spinlock_t lock;
    mmc_pwrseq *pwrseq;
    bool index_from_alias;
    bool devm_allocated;
    alignas(8) unsigned long private_area[];
};

inline void *mmc_priv(mmc_host *host) { return host->private_area; }
inline mmc_host *mmc_from_priv(void *priv) { return container_of(static_cast<unsigned long *>(priv), mmc_host, private_area[0]); }
inline const char *mmc_hostname(const mmc_host *host) { return dev_name(&host->class_dev); }
inline device *mmc_dev(mmc_host *host) { return host->parent; }
inline bool mmc_host_is_spi(const mmc_host *host) { return host->caps & MMC_CAP_SPI; }
inline bool mmc_card_is_removable(const mmc_host *host) { return !(host->caps & MMC_CAP_NONREMOVABLE); }
inline bool mmc_host_uhs2_timing(u8 timing) { return timing >= MMC_TIMING_UHS2_SPEED_A && timing <= MMC_TIMING_UHS2_SPEED_B_HD; }
inline bool mmc_uhs2_half_duplex_timing(u8 timing)
{
    return timing == MMC_TIMING_UHS2_SPEED_A_HD || timing == MMC_TIMING_UHS2_SPEED_B_HD;
}
inline bool mmc_host_can_uhs2(const mmc_host *host) { return host->caps2 & MMC_CAP2_SD_UHS2; }
inline bool mmc_card_hs400(const mmc_host *host) { return host->ios.timing == MMC_TIMING_MMC_HS400; }
inline bool mmc_host_can_cmd23(const mmc_host *host) { return host->caps & MMC_CAP_CMD23; }
inline bool mmc_host_can_done_signal_busy(const mmc_host *host) { return host->caps & MMC_CAP_WAIT_WHILE_BUSY; }

// Host life cycle.
mmc_host *mmc_alloc_host(int extra, device *dev);
mmc_host *devm_mmc_alloc_host(device *dev, int extra);
int mmc_add_host(mmc_host *host);
void mmc_remove_host(mmc_host *host);
void mmc_free_host(mmc_host *host);
int mmc_of_parse(mmc_host *host);
int mmc_of_parse_voltage(mmc_host *host, u32 *mask);
void mmc_of_parse_clk_phase(device *dev, mmc_clk_phase_map *map);
u32 mmc_vddrange_to_ocrmask(int vdd_min, int vdd_max);
int mmc_register_host_class();
void mmc_unregister_host_class();
extern const device_class mmc_host_class;

// Re-tuning.
void mmc_retune_enable(mmc_host *host);
void mmc_retune_disable(mmc_host *host);
void mmc_retune_hold(mmc_host *host);
void mmc_retune_release(mmc_host *host);
void mmc_retune_pause(mmc_host *host);
void mmc_retune_unpause(mmc_host *host);
void mmc_retune_timer_stop(mmc_host *host);
int mmc_retune(mmc_host *host);
int mmc_execute_tuning(mmc_card *card);
inline void mmc_retune_needed(mmc_host *host)
{
    if (host->can_retune)
        host->need_retune = 1;
}
inline void mmc_retune_recheck(mmc_host *host)
{
    if (host->hold_retune <= 1)
        host->retune_now = true;
}

// Tuning exchanges used by host drivers' execute_tuning.
int mmc_send_tuning(mmc_host *host, u32 opcode, int *cmd_error);
int mmc_send_abort_tuning(mmc_host *host, u32 opcode);
int mmc_read_tuning(mmc_host *host, unsigned int blksz, unsigned int blocks);

// Card detection and the host's own card events.
void mmc_detect_change(mmc_host *host, unsigned long delay);
void mmc_request_done(mmc_host *host, mmc_request *mrq);
void mmc_command_done(mmc_host *host, mmc_request *mrq);
int mmc_card_busy_none(mmc_host *host);

// Slot GPIOs.
int mmc_gpio_alloc(mmc_host *host);
int mmc_gpio_get_ro(mmc_host *host);
int mmc_gpio_get_cd(mmc_host *host);
int mmc_gpiod_request_cd(mmc_host *host, const char *con_id, unsigned int idx, bool override_active_level,
                         unsigned int debounce);
int mmc_gpiod_request_ro(mmc_host *host, const char *con_id, unsigned int idx, unsigned int debounce);
void mmc_gpio_set_cd_irq(mmc_host *host, int irq);
int mmc_gpio_set_cd_wake(mmc_host *host, bool on);
void mmc_gpiod_request_cd_irq(mmc_host *host);
int mmc_gpiod_set_cd_config(mmc_host *host, unsigned long config);
bool mmc_host_can_gpio_cd(mmc_host *host);
bool mmc_host_can_gpio_ro(mmc_host *host);
irqreturn_t mmc_gpio_cd_irqt(int irq, void *dev_id);

// Supplies.
int mmc_regulator_get_supply(mmc_host *host);
int mmc_regulator_enable_vqmmc(mmc_host *host);
void mmc_regulator_disable_vqmmc(mmc_host *host);
int mmc_regulator_register_undervoltage_notifier(mmc_host *host);
void mmc_regulator_unregister_undervoltage_notifier(mmc_host *host);
int mmc_handle_regulator_event(mmc_host *host, unsigned long event);
void mmc_undervoltage_workfn(work_item *work);
constexpr unsigned long REGULATOR_EVENT_UNDER_VOLTAGE = 1;

} // namespace vorel
