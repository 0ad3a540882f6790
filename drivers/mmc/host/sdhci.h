// SD Host Controller Standard driver: the register map, the host record behind the mmc_host, the
// platform hooks a glue driver fills, and the generic platform helpers (sdhci-pltfm).
#pragma once

#include <vorel/dma-mapping.h>
#include <vorel/interrupt.h>
#include <vorel/mmc/core.h>
#include <vorel/mmc/host.h>
#include <vorel/scatterlist.h>
#include <vorel/spinlock.h>
#include <vorel/timer.h>
#include <vorel/wait.h>
#include <vorel/workqueue.h>

namespace vorel {

struct platform_device;

// ---- Registers -------------------------------------------------------------------------------
constexpr int SDHCI_DMA_ADDRESS = 0x00, SDHCI_ARGUMENT2 = 0x00, SDHCI_32BIT_BLK_CNT = 0x00;
// Block size and block count are neighbouring 16-bit registers, so a 32-bit write at 0x04 sets
// both: the size in the low half and the count in the high half.
constexpr int SDHCI_BLOCK_SIZE = 0x04, SDHCI_BLOCK_COUNT = 0x06, SDHCI_ARGUMENT = 0x08;
// Transfer mode and command fill one 32-bit word at 0x0c. Writing the command register issues the
// command, so the argument, block settings and transfer mode must be in place first. The response
// takes four 32-bit words, 0x10 to 0x1c.
constexpr int SDHCI_TRANSFER_MODE = 0x0c, SDHCI_COMMAND = 0x0e, SDHCI_RESPONSE = 0x10;
// From 0x28 to 0x2b there are four byte-wide registers in one word. A wider write at
// SDHCI_HOST_CONTROL would also change power, block gap and wake-up control.
constexpr int SDHCI_BUFFER = 0x20, SDHCI_PRESENT_STATE = 0x24, SDHCI_HOST_CONTROL = 0x28;
constexpr int SDHCI_POWER_CONTROL = 0x29, SDHCI_BLOCK_GAP_CONTROL = 0x2a, SDHCI_WAKE_UP_CONTROL = 0x2b;
// A 16-bit clock register comes first, then two single bytes. A 32-bit write here could start a
// reset through the top byte.
constexpr int SDHCI_CLOCK_CONTROL = 0x2c, SDHCI_TIMEOUT_CONTROL = 0x2e, SDHCI_SOFTWARE_RESET = 0x2f;
// Status bits are cleared by writing ones back to them. The enable register decides which events
// are latched in the status, and the signal register decides which latched ones raise the
// interrupt line, so an event needs its bit in both to interrupt the CPU.
constexpr int SDHCI_INT_STATUS = 0x30, SDHCI_INT_ENABLE = 0x34, SDHCI_SIGNAL_ENABLE = 0x38;
constexpr int SDHCI_AUTO_CMD_STATUS = 0x3c, SDHCI_HOST_CONTROL2 = 0x3e, SDHCI_CAPABILITIES = 0x40;
constexpr int SDHCI_CAPABILITIES_1 = 0x44, SDHCI_MAX_CURRENT = 0x48, SDHCI_ADMA_ERROR = 0x54;
// A 64-bit descriptor table address is split over the two ADMA words: 0x1_2345_6780 puts
// 0x23456780 at 0x58 and 0x1 at 0x5c.
constexpr int SDHCI_ADMA_ADDRESS = 0x58, SDHCI_ADMA_ADDRESS_HI = 0x5c, SDHCI_PRESET_FOR_HS = 0x64;
constexpr int SDHCI_PRESET_FOR_SDR12 = 0x66, SDHCI_PRESET_FOR_SDR25 = 0x68, SDHCI_PRESET_FOR_SDR50 = 0x6a;
constexpr int SDHCI_PRESET_FOR_SDR104 = 0x6c, SDHCI_PRESET_FOR_DDR50 = 0x6e, SDHCI_PRESET_FOR_HS400 = 0x74;
// The version register is 16 bits wide and only its low byte is the specification code, so the
// high byte has to be masked off before comparing with SDHCI_SPEC_ values.
constexpr int SDHCI_SLOT_INT_STATUS = 0xfc, SDHCI_HOST_VERSION = 0xfe;

// Transfer mode and command.
constexpr u16 SDHCI_TRNS_DMA = 0x01, SDHCI_TRNS_BLK_CNT_EN = 0x02, SDHCI_TRNS_AUTO_CMD12 = 0x04,
              SDHCI_TRNS_AUTO_CMD23 = 0x08, SDHCI_TRNS_AUTO_SEL = 0x0c, SDHCI_TRNS_READ = 0x10,
              SDHCI_TRNS_MULTI = 0x20;
// The low two bits are a response type, not separate flags, so exactly one RESP value goes in and
// the check and data bits are ORed on. A short response with CRC and index checks and data is 2 |
// 0x08 | 0x10 | 0x20 = 0x3a.
constexpr u16 SDHCI_CMD_RESP_NONE = 0, SDHCI_CMD_RESP_LONG = 1, SDHCI_CMD_RESP_SHORT = 2,
              SDHCI_CMD_RESP_SHORT_BUSY = 3, SDHCI_CMD_CRC = 0x08, SDHCI_CMD_INDEX = 0x10, SDHCI_CMD_DATA = 0x20;
// Packs the command index into the high byte and the flags into the low one. Index 17 with flags
// 0x3a gives 0x1100 | 0x3a = 0x113a. Both inputs are masked, so an oversized flag value cannot
// spill into the index.
constexpr u16 sdhci_make_cmd(u32 c, u32 f) { return u16((c & 0xff) << 8 | (f & 0xff)); }
// Puts the SDMA boundary code in bits 12 to 14 above a 12-bit block size: code 7 with 512-byte
// blocks gives 0x7000 | 0x200 = 0x7200. A block size of 4096 does not fit the 12 bits and is
// masked to 0.
constexpr u16 sdhci_make_blksz(u32 dma, u32 blksz) { return u16((dma & 7) << 12 | (blksz & 0xfff)); }

// Present state.
constexpr u32 SDHCI_CMD_INHIBIT = 0x1, SDHCI_DATA_INHIBIT = 0x2, SDHCI_SPACE_AVAILABLE = 0x400,
              SDHCI_DATA_AVAILABLE = 0x800, SDHCI_CARD_PRESENT = 0x10000, SDHCI_WRITE_PROTECT = 0x80000,
              SDHCI_DATA_0_LVL_MASK = 0x100000;

// Host control 1 and 2, power, clock, reset.
constexpr u8 SDHCI_CTRL_LED = 0x01, SDHCI_CTRL_4BITBUS = 0x02, SDHCI_CTRL_HISPD = 0x04,
             SDHCI_CTRL_DMA_MASK = 0x18, SDHCI_CTRL_SDMA = 0x00, SDHCI_CTRL_ADMA32 = 0x10,
             SDHCI_CTRL_ADMA64 = 0x18, SDHCI_CTRL_8BITBUS = 0x20;
// UHS mode and driver type are multi-bit fields, so the old value must be cleared with its mask
// before a new one is ORed in. ORing SDR50 (2) over a leftover SDR25 (1) would select SDR104 (3).
constexpr u16 SDHCI_CTRL_UHS_MASK = 0x7, SDHCI_CTRL_UHS_SDR12 = 0, SDHCI_CTRL_UHS_SDR25 = 1,
              SDHCI_CTRL_UHS_SDR50 = 2, SDHCI_CTRL_UHS_SDR104 = 3, SDHCI_CTRL_UHS_DDR50 = 4,
              SDHCI_CTRL_HS400 = 5, SDHCI_CTRL_VDD_180 = 0x8, SDHCI_CTRL_DRV_TYPE_MASK = 0x30,
              SDHCI_CTRL_DRV_TYPE_B = 0, SDHCI_CTRL_DRV_TYPE_A = 0x10, SDHCI_CTRL_DRV_TYPE_C = 0x20,
              SDHCI_CTRL_DRV_TYPE_D = 0x30, SDHCI_CTRL_EXEC_TUNING = 0x40, SDHCI_CTRL_TUNED_CLK = 0x80,
              SDHCI_CMD23_ENABLE = 0x800, SDHCI_CTRL_V4_MODE = 0x1000, SDHCI_CTRL_64BIT_ADDR = 0x2000,
              SDHCI_CTRL_PRESET_VAL_ENABLE = 0x8000;
// The voltage values leave bit 0 clear, and SDHCI_POWER_ON has to be added to switch the supply
// on: 3.3 V powered is 0x0e | 0x01 = 0x0f.
constexpr u8 SDHCI_POWER_ON = 0x01, SDHCI_POWER_180 = 0x0a, SDHCI_POWER_300 = 0x0c, SDHCI_POWER_330 = 0x0e;
// Order matters when starting the clock: enable the internal clock, wait until the stable bit
// reads back as set, and only then let the clock out to the card.
constexpr u16 SDHCI_CLOCK_INT_EN = 0x1, SDHCI_CLOCK_INT_STABLE = 0x2, SDHCI_CLOCK_CARD_EN = 0x4,
              SDHCI_CLOCK_PLL_EN = 0x8, SDHCI_PROG_CLOCK_MODE = 0x20;
// These bits may be combined, for example command and data as 0x2 | 0x4 = 0x6. The controller
// clears each bit when that reset is finished, so completion is seen by polling for zero.
constexpr u8 SDHCI_RESET_ALL = 0x1, SDHCI_RESET_CMD = 0x2, SDHCI_RESET_DATA = 0x4;

// Interrupt bits.
constexpr u32 SDHCI_INT_RESPONSE = 0x1, SDHCI_INT_DATA_END = 0x2, SDHCI_INT_BLK_GAP = 0x4,
              SDHCI_INT_DMA_END = 0x8, SDHCI_INT_SPACE_AVAIL = 0x10, SDHCI_INT_DATA_AVAIL = 0x20,
              SDHCI_INT_CARD_INSERT = 0x40, SDHCI_INT_CARD_REMOVE = 0x80, SDHCI_INT_CARD_INT = 0x100,
              SDHCI_INT_RETUNE = 0x1000, SDHCI_INT_ERROR = 0x8000, SDHCI_INT_TIMEOUT = 0x10000,
              SDHCI_INT_CRC = 0x20000, SDHCI_INT_END_BIT = 0x40000, SDHCI_INT_INDEX = 0x80000,
              SDHCI_INT_DATA_TIMEOUT = 0x100000, SDHCI_INT_DATA_CRC = 0x200000,
              SDHCI_INT_DATA_END_BIT = 0x400000, SDHCI_INT_BUS_POWER = 0x800000,
              SDHCI_INT_AUTO_CMD_ERR = 0x1000000, SDHCI_INT_ADMA_ERROR = 0x2000000,
              SDHCI_INT_TUNING_ERROR = 0x4000000;
// The two masks share no bit, so each status bit goes to one side at most. The command mask is
// response, the four command errors 0xf0000 and the auto-command error. The data mask is 0x3e for
// progress events, 0x700000 for timeout, CRC and end bit, and 0x6000000 for the ADMA and tuning
// errors.
constexpr u32 SDHCI_INT_CMD_MASK = 0x10f0001, SDHCI_INT_DATA_MASK = 0x670003e;
// Card insert 0x40 plus card remove 0x80.
constexpr u32 SDHCI_INT_CD_MASK = 0xc0, SDHCI_INT_ALL_MASK = 0xffffffff;
// Made up of response 0x1, data end 0x2, command errors 0xf0000, data errors 0x700000 and bus
// power 0x800000. DMA end, buffer ready, card detect, ADMA and auto-command errors are not in it
// and must be added where needed.
constexpr u32 SDHCI_INT_DEFAULT = 0xff0003;
// Belongs to the 16-bit SDHCI_AUTO_CMD_STATUS register. Tested against the interrupt status, the
// same value would mean SDHCI_INT_DATA_END.
constexpr u16 SDHCI_AUTO_CMD_TIMEOUT = 0x2;

// Capabilities.
constexpr u32 SDHCI_CAN_DO_ADMA2 = 1u << 19, SDHCI_CAN_DO_HISPD = 1u << 21, SDHCI_CAN_DO_SDMA = 1u << 22,
              SDHCI_CAN_VDD_330 = 1u << 24, SDHCI_CAN_VDD_300 = 1u << 25, SDHCI_CAN_VDD_180 = 1u << 26,
              SDHCI_CAN_64BIT_V4 = 1u << 27, SDHCI_CAN_64BIT = 1u << 28;
// These bits are for the second capabilities word, caps1 in the host record. The first word gives
// the same positions other meanings, so the two must not be mixed.
constexpr u32 SDHCI_SUPPORT_SDR50 = 0x1, SDHCI_SUPPORT_SDR104 = 0x2, SDHCI_SUPPORT_DDR50 = 0x4,
              SDHCI_DRIVER_TYPE_A = 0x10, SDHCI_DRIVER_TYPE_C = 0x20, SDHCI_DRIVER_TYPE_D = 0x40,
              SDHCI_USE_SDR50_TUNING = 0x2000, SDHCI_SUPPORT_HS400 = 0x80000000;

// Specification versions (low byte of the version register).
constexpr u32 SDHCI_SPEC_100 = 0, SDHCI_SPEC_200 = 1, SDHCI_SPEC_300 = 2, SDHCI_SPEC_400 = 3,
              SDHCI_SPEC_410 = 4, SDHCI_SPEC_420 = 5;

// The largest divisor sets the slowest card clock a base clock can reach: 200 MHz / 2046 is about
// 97.8 kHz, while 200 MHz / 256 is 781 kHz, too fast for the 400 kHz identification phase.
constexpr u32 SDHCI_MAX_DIV_SPEC_200 = 256, SDHCI_MAX_DIV_SPEC_300 = 2046;
// A register code, not a byte count: the boundary is 4 KiB shifted left by the code, so 7 means
// 512 KiB.
constexpr u32 SDHCI_DEFAULT_BOUNDARY_ARG = 7;
constexpr unsigned SDHCI_MAX_SEGS = 128;
// The mask is the alignment minus one and yields the misaligned part of an address: 0x1002 & 3 =
// 2, which leaves 2 bytes up to the next aligned address.
constexpr unsigned SDHCI_ADMA2_ALIGN = 4, SDHCI_ADMA2_MASK = 3;
// Each descriptor has 2 bytes of attributes and 2 of length, followed by a 4-byte address (8 in
// all) or an 8-byte one (12). The version 4 layout pads the latter to 16.
constexpr unsigned SDHCI_ADMA2_32_DESC_SZ = 8, SDHCI_ADMA2_64_DESC_SZ = 12, SDHCI_ADMA2_64_V4_DESC_SZ = 16;
// Attribute bit 0 is valid, bit 1 is end and 0x20 marks a data transfer. Marking the last transfer
// descriptor as the end gives 0x21 | 0x2 = 0x23.
constexpr u16 ADMA2_TRAN_VALID = 0x21, ADMA2_NOP_END_VALID = 0x3, ADMA2_END = 0x2;

// ---- Quirks ----------------------------------------------------------------------------------
constexpr u32 SDHCI_QUIRK_CLOCK_BEFORE_RESET = 0x1, SDHCI_QUIRK_FORCE_DMA = 0x2,
              SDHCI_QUIRK_NO_CARD_NO_RESET = 0x4, SDHCI_QUIRK_SINGLE_POWER_WRITE = 0x8,
              SDHCI_QUIRK_BROKEN_DMA = 0x20, SDHCI_QUIRK_BROKEN_ADMA = 0x40,
              SDHCI_QUIRK_32BIT_DMA_ADDR = 0x80, SDHCI_QUIRK_32BIT_DMA_SIZE = 0x100,
              SDHCI_QUIRK_32BIT_ADMA_SIZE = 0x200, SDHCI_QUIRK_RESET_AFTER_REQUEST = 0x400,
              SDHCI_QUIRK_NO_SIMULT_VDD_AND_POWER = 0x800, SDHCI_QUIRK_BROKEN_TIMEOUT_VAL = 0x1000,
              SDHCI_QUIRK_BROKEN_SMALL_PIO = 0x2000, SDHCI_QUIRK_NO_BUSY_IRQ = 0x4000,
              SDHCI_QUIRK_BROKEN_CARD_DETECTION = 0x8000, SDHCI_QUIRK_INVERTED_WRITE_PROTECT = 0x10000,
              SDHCI_QUIRK_BROKEN_CQE = 0x20000, SDHCI_QUIRK_PIO_NEEDS_DELAY = 0x40000,
              SDHCI_QUIRK_NO_LED = 0x80000, SDHCI_QUIRK_FORCE_BLK_SZ_2048 = 0x100000,
              SDHCI_QUIRK_NO_MULTIBLOCK = 0x200000, SDHCI_QUIRK_FORCE_1_BIT_DATA = 0x400000,
              SDHCI_QUIRK_DELAY_AFTER_POWER = 0x800000, SDHCI_QUIRK_DATA_TIMEOUT_USES_SDCLK = 0x1000000,
              SDHCI_QUIRK_CAP_CLOCK_BASE_BROKEN = 0x2000000, SDHCI_QUIRK_NO_ENDATTR_IN_NOPDESC = 0x4000000,
              SDHCI_QUIRK_MULTIBLOCK_READ_ACMD12 = 0x10000000, SDHCI_QUIRK_NO_HISPD_BIT = 0x20000000,
              SDHCI_QUIRK_BROKEN_ADMA_ZEROLEN_DESC = 0x40000000;
// A second word of quirks whose values overlap the first: 0x4 is SDHCI_QUIRK2_NO_1_8_V here but
// SDHCI_QUIRK_NO_CARD_NO_RESET there. Test these against quirks2 only.
constexpr u32 SDHCI_QUIRK2_HOST_NO_CMD23 = 0x2, SDHCI_QUIRK2_NO_1_8_V = 0x4,
              SDHCI_QUIRK2_PRESET_VALUE_BROKEN = 0x8, SDHCI_QUIRK2_CARD_ON_NEEDS_BUS_ON = 0x10,
              SDHCI_QUIRK2_BROKEN_HS200 = 0x40, SDHCI_QUIRK2_BROKEN_DDR50 = 0x80,
              SDHCI_QUIRK2_STOP_WITH_TC = 0x100, SDHCI_QUIRK2_BROKEN_64_BIT_DMA = 0x200,
              SDHCI_QUIRK2_CLEAR_TRANSFERMODE_REG_BEFORE_CMD = 0x400, SDHCI_QUIRK2_CAPS_BIT63_FOR_HS400 = 0x800,
              SDHCI_QUIRK2_TUNING_WORK_AROUND = 0x1000, SDHCI_QUIRK2_SUPPORT_SINGLE = 0x2000,
              SDHCI_QUIRK2_ACMD23_BROKEN = 0x4000, SDHCI_QUIRK2_CLOCK_DIV_ZERO_BROKEN = 0x8000,
              SDHCI_QUIRK2_RSP_136_HAS_CRC = 0x10000, SDHCI_QUIRK2_DISABLE_HW_TIMEOUT = 0x20000,
              SDHCI_QUIRK2_USE_32BIT_BLK_CNT = 0x40000, SDHCI_QUIRK2_ISSUE_CMD_DAT_RESET_TOGETHER = 0x80000,
              SDHCI_QUIRK2_BROKEN_BOUNCE_BUFFER = 0x100000;

// Host flags.
constexpr u32 SDHCI_USE_SDMA = 0x1, SDHCI_USE_ADMA = 0x2, SDHCI_REQ_USE_DMA = 0x4, SDHCI_DEVICE_DEAD = 0x8,
              SDHCI_SDR50_NEEDS_TUNING = 0x10, SDHCI_AUTO_CMD12 = 0x40, SDHCI_AUTO_CMD23 = 0x80,
              SDHCI_PV_ENABLED = 0x100, SDHCI_USE_64_BIT_DMA = 0x1000, SDHCI_HS400_TUNING = 0x2000,
              SDHCI_SIGNALING_330 = 0x4000, SDHCI_SIGNALING_180 = 0x8000, SDHCI_SIGNALING_120 = 0x10000;

// Why a reset is done.
enum sdhci_reset_reason { SDHCI_RESET_FOR_INIT, SDHCI_RESET_FOR_REQUEST_ERROR,
                          // Reasons are not reset masks, though they convert to integers without a
                          // warning from the type. This one has the value 2, which as a mask would
                          // be SDHCI_RESET_CMD.
                          SDHCI_RESET_FOR_REQUEST_ERROR_DATA_ONLY, SDHCI_RESET_FOR_TUNING_ABORT,
                          SDHCI_RESET_FOR_CARD_REMOVED, SDHCI_RESET_FOR_CQE_RECOVERY };

// Data mapping state (mmc_data::host_cookie).
constexpr int COOKIE_UNMAPPED = 0, COOKIE_PRE_MAPPED = 1, COOKIE_MAPPED = 2;

constexpr unsigned SDHCI_MAX_MRQS = 2;

struct sdhci_host;

// Platform hooks; a glue fills one table and the driver tests the optional slots.
struct sdhci_ops {
    u32 (*read_l)(sdhci_host *host, int reg);
    u16 (*read_w)(sdhci_host *host, int reg);
    u8 (*read_b)(sdhci_host *host, int reg);
    void (*write_l)(sdhci_host *host, u32 val, int reg);
    void (*write_w)(sdhci_host *host, u16 val, int reg);
    void (*write_b)(sdhci_host *host, u8 val, int reg);
    // Has the same signature as the generic sdhci_set_clock, so a glue can fill the slot with that
    // function or with a wrapper around it. The same holds for set_power, set_bus_width, reset and
    // set_uhs_signaling.
    void (*set_clock)(sdhci_host *host, unsigned int clock);
    void (*set_power)(sdhci_host *host, unsigned char mode, unsigned short vdd);
    // A mask goes in and a mask comes back, which gives a glue a way to take out bits it has dealt
    // with itself.
    u32 (*irq)(sdhci_host *host, u32 intmask);
    int (*set_dma_mask)(sdhci_host *host);
    int (*enable_dma)(sdhci_host *host);
    unsigned int (*get_max_clock)(sdhci_host *host);
    unsigned int (*get_min_clock)(sdhci_host *host);
    unsigned int (*get_timeout_clock)(sdhci_host *host);
    unsigned int (*get_max_timeout_count)(sdhci_host *host);
    void (*set_timeout)(sdhci_host *host, mmc_command *cmd);
    void (*set_bus_width)(sdhci_host *host, int width);
    void (*platform_send_init_74_clocks)(sdhci_host *host, u8 power_mode);
    unsigned int (*get_ro)(sdhci_host *host);
    void (*reset)(sdhci_host *host, u8 mask);
    int (*platform_execute_tuning)(sdhci_host *host, u32 opcode);
    void (*set_uhs_signaling)(sdhci_host *host, unsigned int uhs);
    void (*hw_reset)(sdhci_host *host);
    void (*adma_workaround)(sdhci_host *host, u32 intmask);
    void (*card_event)(sdhci_host *host);
    void (*voltage_switch)(sdhci_host *host);
    // The table position is passed by address, so the hook can move it past what it wrote,
    // including several descriptors when it splits one piece of data.
    void (*adma_write_desc)(sdhci_host *host, void **desc, dma_addr_t addr, int len, unsigned cmd);
    void (*copy_to_bounce_buffer)(sdhci_host *host, mmc_data *data, unsigned int length);
    void (*request_done)(sdhci_host *host, mmc_request *mrq);
    void (*dump_vendor_regs)(sdhci_host *host);
    void (*dump_uhs2_regs)(sdhci_host *host);
};

// The driver's host record: the private area of the mmc_host, the glue's area behind it.
struct sdhci_host {
    const char *hw_name;
    u32 quirks, quirks2;
    int irq;
    void *ioaddr;
    char *bounce_buffer;
    // The address the controller uses for the bounce buffer, while bounce_buffer is the CPU's
    // pointer to the same memory. The two must not be exchanged.
    dma_addr_t bounce_addr;
    u32 bounce_buffer_size;
    // Points to a constant table that several hosts can share, so state belonging to one host goes
    // into its private area.
    const sdhci_ops *ops;
    mmc_host *mmc;
    ::vorel::mmc_host_ops mmc_host_ops;
    u64 dma_mask;
    spinlock_t lock;
    // Holds the SDHCI_USE_ style host flags, not register bits: SDHCI_AUTO_CMD12 is 0x40 here,
    // while the transfer mode bit SDHCI_TRNS_AUTO_CMD12 is 0x04.
    u32 flags;
    // A specification code rather than a version number: 3.00 is stored as 2, so compare with the
    // SDHCI_SPEC_ constants.
    u32 version;
    u32 max_clk;
    u32 timeout_clk;
    u8 max_timeout_count;
    u32 clk_mul;
    u32 clock;
    u8 pwr;
    u8 drv_type;
    bool reinit_uhs, runtime_suspended, bus_on, preset_enabled, pending_reset, v4_mode;
    bool use_external_dma, always_defer_done;
    mmc_request *mrqs_done[SDHCI_MAX_MRQS];
    mmc_command *cmd, *data_cmd, *deferred_cmd;
    mmc_data *data;
    bool data_early;
    sg_mapping_iter sg_miter;
    u32 blocks;
    int sg_count;
    int max_adma;
    void *adma_table;
    void *align_buffer;
    size_t adma_table_sz, align_buffer_sz;
    // Device-side addresses of adma_table and align_buffer; the CPU works through the pointers
    // above.
    dma_addr_t adma_addr, align_addr;
    u32 desc_sz, alloc_desc_sz;
    workqueue *complete_wq;
    work_item complete_work;
    timer_list timer, data_timer;
    void (*complete_work_fn)(work_item *work);
    irqreturn_t (*thread_irq_fn)(int irq, void *dev_id);
    u32 caps, caps1;
    bool read_caps;
    bool sdhci_core_to_disable_vqmmc;
    u32 ocr_avail_sdio, ocr_avail_sd, ocr_avail_mmc, ocr_mask;
    u32 timing;
    u32 thread_isr;
    u32 ier;
    bool cqe_on;
    u32 cqe_ier, cqe_err_ier;
    wait_queue_head buf_ready_int;
    u32 tuning_done;
    u32 tuning_count;
    u32 tuning_mode;
    int tuning_err;
    int tuning_delay;
    u32 tuning_loop_count;
    u32 sdma_boundary;
    u32 adma_table_cnt;
    u64 data_timeout;
    // A flexible array that adds no storage of its own and must stay the last member. Its bytes
    // exist only if the allocation was made larger, and the alignment of 8 lets 64-bit fields be
    // placed there.
    alignas(8) unsigned long private_area[];
};

// Just computes the address behind the record. It cannot tell whether enough space was reserved,
// so the caller's type must fit the priv_size the host was allocated with.
inline void *sdhci_priv(sdhci_host *host) { return host->private_area; }

// ---- Register access -------------------------------------------------------------------------
void sdhci_writel(sdhci_host *host, u32 val, int reg);
void sdhci_writew(sdhci_host *host, u16 val, int reg);
void sdhci_writeb(sdhci_host *host, u8 val, int reg);
u32 sdhci_readl(sdhci_host *host, int reg);
u16 sdhci_readw(sdhci_host *host, int reg);
u8 sdhci_readb(sdhci_host *host, int reg);

// ---- Bus settings and resets -----------------------------------------------------------------
u16 sdhci_calc_clk(sdhci_host *host, unsigned int clock, unsigned int *actual_clock);
// Takes a clock register value like the one sdhci_calc_clk returns, not a rate in Hz.
void sdhci_enable_clk(sdhci_host *host, u16 clk);
void sdhci_set_clock(sdhci_host *host, unsigned int clock);
void sdhci_set_power(sdhci_host *host, unsigned char mode, unsigned short vdd);
void sdhci_set_power_noreg(sdhci_host *host, unsigned char mode, unsigned short vdd);
void sdhci_set_power_and_bus_voltage(sdhci_host *host, unsigned char mode, unsigned short vdd);
void sdhci_set_bus_width(sdhci_host *host, int width);
void sdhci_set_uhs_signaling(sdhci_host *host, unsigned timing);
void sdhci_enable_preset_value(sdhci_host *host, bool enable);
void sdhci_set_ios(mmc_host *mmc, mmc_ios *ios);
void sdhci_set_ios_common(mmc_host *mmc, mmc_ios *ios);
int sdhci_start_signal_voltage_switch(mmc_host *mmc, mmc_ios *ios);
int sdhci_card_busy(mmc_host *mmc);
int sdhci_get_cd(mmc_host *mmc);
int sdhci_get_cd_nogpio(mmc_host *mmc);
int sdhci_get_ro(mmc_host *mmc);
void sdhci_hw_reset(mmc_host *mmc);
void sdhci_reset(sdhci_host *host, u8 mask);
bool sdhci_reset_for_all(sdhci_host *host);
void sdhci_enable_v4_mode(sdhci_host *host);
void sdhci_dumpregs(sdhci_host *host);

// ---- Requests and interrupts -----------------------------------------------------------------
void sdhci_request(mmc_host *mmc, mmc_request *mrq);
// Returns a status where sdhci_request returns nothing, so the caller has to look at the result.
int sdhci_request_atomic(mmc_host *mmc, mmc_request *mrq);
bool sdhci_send_command(sdhci_host *host, mmc_command *cmd);
// The extra argument carries saved interrupt flags, which a function needs if it is to release an
// interrupt-saving lock and take it again.
bool sdhci_send_command_retry(sdhci_host *host, mmc_command *cmd, unsigned long flags);
void sdhci_pre_req(mmc_host *mmc, mmc_request *mrq);
void sdhci_post_req(mmc_host *mmc, mmc_request *mrq, int err);
irqreturn_t sdhci_irq(int irq, void *dev_id);
irqreturn_t sdhci_thread_irq(int irq, void *dev_id);
bool sdhci_request_done(sdhci_host *host);
void sdhci_complete_work(work_item *work);
void sdhci_timeout_timer(timer_list *t);
void sdhci_timeout_data_timer(timer_list *t);
void sdhci_card_event(mmc_host *mmc);
void sdhci_enable_sdio_irq(mmc_host *mmc, int enable);
void sdhci_ack_sdio_irq(mmc_host *mmc);
void sdhci_set_data_timeout_irq(sdhci_host *host, bool enable);
void __sdhci_set_timeout(sdhci_host *host, mmc_command *cmd);

// ---- Set-up, registration, tuning ------------------------------------------------------------
sdhci_host *sdhci_alloc_host(device *dev, size_t priv_size);
void __sdhci_read_caps(sdhci_host *host, const u16 *ver, const u32 *caps, const u32 *caps1);
int sdhci_setup_host(sdhci_host *host);
void sdhci_cleanup_host(sdhci_host *host);
int __sdhci_add_host(sdhci_host *host);
int sdhci_add_host(sdhci_host *host);
void sdhci_remove_host(sdhci_host *host, int dead);
int sdhci_execute_tuning(mmc_host *mmc, u32 opcode);
int sdhci_prepare_hs400_tuning(mmc_host *mmc, mmc_ios *ios);
void sdhci_switch_external_dma(sdhci_host *host, bool en);
// The "sdhci.debug_quirks" and "sdhci.debug_quirks2" parameters.
extern unsigned int sdhci_debug_quirks, sdhci_debug_quirks2;

// ---- Platform helpers (sdhci-pltfm) ----------------------------------------------------------
struct sdhci_pltfm_data {
    // The type matches sdhci_host::ops, so the table has to stay valid for as long as a host
    // points to it.
    const sdhci_ops *ops;
    u32 quirks;
    u32 quirks2;
};

// Sits at the start of the sdhci_host private area and has a private area of its own behind it.
// For a host laid out this way, sdhci_priv returns this record and not the glue's data, which is
// reached through private_area here.
struct sdhci_pltfm_host {
    void *clk;
    unsigned int clock;
    // Gives a place to keep the transfer mode until the command is known, so both can go out in
    // one 32-bit write: mode 0x0011 and command 0x113a make 0x113a0011.
    u16 xfer_mode_shadow;
    alignas(8) unsigned long private_area[];
};

// The cast is unchecked and holds only for hosts whose private area begins with an
// sdhci_pltfm_host. On another host it would read unrelated data.
inline sdhci_pltfm_host *sdhci_priv_pltfm(sdhci_host *host) { return static_cast<sdhci_pltfm_host *>(sdhci_priv(host)); }
inline mmc_host *sdhci_mmc(sdhci_host *host) { return host->mmc; }

sdhci_host *sdhci_pltfm_init(platform_device *pdev, const sdhci_pltfm_data *pdata, size_t priv_size);
int sdhci_pltfm_init_and_add_host(platform_device *pdev, const sdhci_pltfm_data *pdata, size_t priv_size);
void sdhci_pltfm_remove(platform_device *pdev);
void sdhci_get_property(platform_device *pdev);
unsigned int sdhci_pltfm_clk_get_max_clock(sdhci_host *host);

// The Hollywood glue's accessors.
u32 sdhci_be32bs_readl(sdhci_host *host, int reg);
u16 sdhci_be32bs_readw(sdhci_host *host, int reg);
u8 sdhci_be32bs_readb(sdhci_host *host, int reg);
void sdhci_hlwd_writel(sdhci_host *host, u32 val, int reg);
void sdhci_hlwd_writew(sdhci_host *host, u16 val, int reg);
void sdhci_hlwd_writeb(sdhci_host *host, u8 val, int reg);
// Without extern, a const object at namespace scope is local to its source file in C++. The
// defining file needs this declaration in view, or its own extern, for the name to link.
extern const sdhci_pltfm_data sdhci_hlwd_pdata;
// An incomplete type is enough to declare the object below; code that uses its members needs the
// full definition.
struct platform_driver;
extern platform_driver sdhci_hlwd_driver;

} // namespace vorel
