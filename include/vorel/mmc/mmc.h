// Command numbers and card status bits of the SD, SDIO and eMMC protocols, for the core and
// for host drivers.
#pragma once

#include <vorel/types.h>

namespace vorel {

constexpr u32 MMC_GO_IDLE_STATE = 0, MMC_SEND_OP_COND = 1, MMC_ALL_SEND_CID = 2, MMC_SET_RELATIVE_ADDR = 3,
              MMC_SET_DSR = 4, MMC_SWITCH = 6, MMC_SELECT_CARD = 7, MMC_SEND_EXT_CSD = 8, MMC_SEND_CSD = 9,
              MMC_SEND_CID = 10, MMC_STOP_TRANSMISSION = 12, MMC_SEND_STATUS = 13, MMC_BUS_TEST_R = 14,
              MMC_SET_BLOCKLEN = 16, MMC_READ_SINGLE_BLOCK = 17, MMC_READ_MULTIPLE_BLOCK = 18,
              MMC_BUS_TEST_W = 19, MMC_SEND_TUNING_BLOCK_HS200 = 21, MMC_SET_BLOCK_COUNT = 23,
              MMC_CMDQ_TASK_MGMT = 48, MMC_APP_CMD = 55, MMC_SPI_READ_OCR = 58, MMC_SPI_CRC_ON_OFF = 59;
constexpr u32 SD_SEND_RELATIVE_ADDR = 3, SD_SWITCH_VOLTAGE = 11, SD_SWITCH = 6, SD_SEND_IF_COND = 8,
              MMC_SEND_TUNING_BLOCK = 19, SD_ADDR_EXT = 22, SD_IO_SEND_OP_COND = 5, SD_IO_RW_DIRECT = 52,
              SD_IO_RW_EXTENDED = 53;
constexpr u32 SD_APP_SET_BUS_WIDTH = 6, SD_APP_SD_STATUS = 13, SD_APP_OP_COND = 41, SD_APP_SEND_SCR = 51;

// R1 card status.
constexpr u32 R1_OUT_OF_RANGE = 1u << 31, R1_ADDRESS_ERROR = 1u << 30, R1_SWITCH_ERROR = 1u << 7,
              R1_READY_FOR_DATA = 1u << 8, R1_APP_CMD = 1u << 5, R1_ERROR = 1u << 19;
constexpr u32 R1_ERROR_MASK = 0xfff9a000;
constexpr u32 R1_STATE_IDLE = 0, R1_STATE_READY = 1, R1_STATE_IDENT = 2, R1_STATE_STBY = 3, R1_STATE_TRAN = 4,
              R1_STATE_DATA = 5, R1_STATE_RCV = 6, R1_STATE_PRG = 7, R1_STATE_DIS = 8;
constexpr u32 R1_CURRENT_STATE(u32 status) { return (status >> 9) & 0xf; }
constexpr bool mmc_ready_for_data(u32 status)
{
    return (status & R1_READY_FOR_DATA) && R1_CURRENT_STATE(status) == R1_STATE_TRAN;
}
// SPI R1 bits.
constexpr u32 R1_SPI_IDLE = 1u << 0, R1_SPI_ILLEGAL_COMMAND = 1u << 2;
// The native OCR's power-up-finished bit, and SD's card capacity / host capacity bit.
constexpr u32 MMC_CARD_BUSY = 0x80000000u, SD_OCR_CCS = 1u << 30;
// R6's error bit for the voltage switch (the general error in its status bits).
constexpr u32 R6_ERROR_BIT = 0x80000;

// EXT_CSD fields the core touches.
constexpr u32 EXT_CSD_CMDQ_MODE_EN = 15, EXT_CSD_EXP_EVENTS_STATUS = 54, EXT_CSD_BKOPS_START = 164,
              EXT_CSD_SANITIZE_START = 165, EXT_CSD_BKOPS_STATUS = 246;
constexpr u8 EXT_CSD_CMD_SET_NORMAL = 1;
constexpr u32 MMC_SWITCH_MODE_WRITE_BYTE = 3;
constexpr u8 EXT_CSD_SEC_SANITIZE = 0x40;
constexpr u32 EXT_CSD_BKOPS_LEVEL_2 = 2;

// Busy-wait kinds.
enum mmc_busy_cmd { MMC_BUSY_CMD6 = 0, MMC_BUSY_ERASE, MMC_BUSY_HPI, MMC_BUSY_EXTR_SINGLE, MMC_BUSY_IO };

// SDIO card-common registers the core resets through.
constexpr u32 SDIO_CCCR_ABORT = 6, SDIO_CCCR_SUSPEND = 12;

} // namespace vorel
