// The SDIO commands the core itself sends: single-register access (CMD52) and the reset an
// SDIO card gets before each identification attempt.
#include "core.h"

#include <vorel/errno.h>

namespace vorel {

// R5 response flags (bits 15:8 of the response).
constexpr u32 R5_COM_CRC_ERROR = 1u << 15, R5_ILLEGAL_COMMAND = 1u << 14, R5_ERROR = 1u << 11,
              R5_FUNCTION_NUMBER = 1u << 9, R5_OUT_OF_RANGE = 1u << 8;
constexpr u8 SDIO_ABORT_RES = 0x08;

static int mmc_io_rw_direct_host(mmc_host *host, int write, unsigned fn, unsigned addr, u8 in, u8 *out)
{
    if (fn > 7 || (addr & ~0x1ffffu))
        return -EINVAL;
    mmc_command cmd = {};
    cmd.opcode = SD_IO_RW_DIRECT;
    cmd.arg = (write ? 0x80000000u : 0) | (fn << 28) | ((write && out) ? 0x08000000u : 0) | (addr << 9) | in;
    cmd.flags = MMC_RSP_SPI_R5 | MMC_RSP_R5 | MMC_CMD_AC;
    int err = mmc_wait_for_cmd(host, &cmd, 0);
    if (err)
        return err;
    if (!mmc_host_is_spi(host)) {
        if (cmd.resp[0] & R5_ERROR)
            return -EIO;
        if (cmd.resp[0] & R5_FUNCTION_NUMBER)
            return -EINVAL;
        if (cmd.resp[0] & R5_OUT_OF_RANGE)
            return -ERANGE;
        if (cmd.resp[0] & (R5_COM_CRC_ERROR | R5_ILLEGAL_COMMAND))
            return -EILSEQ;
    }
    if (out)
        *out = mmc_host_is_spi(host) ? u8(cmd.resp[0] >> 8) : u8(cmd.resp[0]);
    return 0;
}

int mmc_io_rw_direct(mmc_card *card, int write, unsigned fn, unsigned addr, u8 in, u8 *out)
{
    return mmc_io_rw_direct_host(card->host, write, fn, addr, in, out);
}

int sdio_reset(mmc_host *host)
{
    u8 abort;
    // Reading first keeps the other bits; a card that does not answer still gets the reset.
    int ret = mmc_io_rw_direct_host(host, 0, 0, SDIO_CCCR_ABORT, 0, &abort);
    if (ret)
        abort = SDIO_ABORT_RES;
    else
        abort |= SDIO_ABORT_RES;
    return mmc_io_rw_direct_host(host, 1, 0, SDIO_CCCR_ABORT, abort, nullptr);
}

} // namespace vorel
