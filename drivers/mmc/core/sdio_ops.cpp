// The SDIO commands: the I/O operating condition (CMD5), single-register access (CMD52),
// block and byte transfers (CMD53), and the reset an SDIO card gets before each identification
// attempt.
#include "core.h"

#include <vorel/bug.h>
#include <vorel/hrtimer.h>
#include <vorel/sched.h>
#include <vorel/errno.h>
#include <vorel/printk.h>
#include <vorel/slab.h>

namespace vorel {

// R5 response flags (bits 15:8 of the response).
constexpr u32 R5_COM_CRC_ERROR = 1u << 15, R5_ILLEGAL_COMMAND = 1u << 14, R5_ERROR = 1u << 11,
              R5_FUNCTION_NUMBER = 1u << 9, R5_OUT_OF_RANGE = 1u << 8;
constexpr u8 SDIO_ABORT_RES = 0x08;
constexpr unsigned SDIO_OP_COND_ATTEMPTS = 100;

// A card that stays busy is asked 100 times with 10 to 12.5 ms between tries, so -ETIMEDOUT comes
// after a second or more. rocr is filled from the response words even when an error is returned.
int mmc_send_io_op_cond(mmc_host *host, u32 ocr, u32 *rocr)
{
    mmc_command cmd = {};
    cmd.opcode = SD_IO_SEND_OP_COND;
    cmd.arg = ocr;
    cmd.flags = MMC_RSP_SPI_R4 | MMC_RSP_R4 | MMC_CMD_BCR;
    int err = 0;
    for (unsigned i = 0; i < SDIO_OP_COND_ATTEMPTS; i++) {
        err = mmc_wait_for_cmd(host, &cmd, 3);
        if (err)
            break;
        // A probe (no voltage) asks once; otherwise the card is ready once it says so.
        if (ocr == 0)
            break;
        u32 word = mmc_host_is_spi(host) ? cmd.resp[1] : cmd.resp[0];
        if (word & MMC_CARD_BUSY)
            break;
        // Stands as the result if this was the last try; another pass overwrites it.
        err = -ETIMEDOUT;
        usleep_range_state(10000, 12500, TASK_UNINTERRUPTIBLE);
    }
    if (rocr)
        *rocr = mmc_host_is_spi(host) ? cmd.resp[1] : cmd.resp[0];
    return err;
}

// The R5 flags of a native host's response, as an error.
static int sdio_r5_error(const mmc_host *host, u32 resp)
{
    // On SPI, bits 15:8 of the response carry the data byte, so testing them as flags would take
    // register values for errors.
    if (mmc_host_is_spi(host))
        return 0;
    // The first match decides when several flags are set, so a general error hides a bad function
    // number or address.
    if (resp & R5_ERROR)
        return -EIO;
    if (resp & R5_FUNCTION_NUMBER)
        return -EINVAL;
    if (resp & R5_OUT_OF_RANGE)
        return -ERANGE;
    if (resp & (R5_COM_CRC_ERROR | R5_ILLEGAL_COMMAND))
        return -EILSEQ;
    return 0;
}

int mmc_io_rw_direct_host(mmc_host *host, int write, unsigned fn, unsigned addr, u8 in, u8 *out)
{
    // Register addresses have 17 bits, so 0x1ffff is the highest one accepted.
    if (fn > 7 || (addr & ~0x1ffffu))
        return -EINVAL;
    mmc_command cmd = {};
    cmd.opcode = SD_IO_RW_DIRECT;
    // Bit 31 means write, bits 30:28 hold the function, bit 27 asks for the register to be read
    // back after a write, bits 25:9 hold the address and bits 7:0 the data. Writing 0x08 to
    // address 6 of function 0 gives 0x80000c08.
    cmd.arg = (write ? 0x80000000u : 0) | (fn << 28) | ((write && out) ? 0x08000000u : 0) | (addr << 9) | in;
    cmd.flags = MMC_RSP_SPI_R5 | MMC_RSP_R5 | MMC_CMD_AC;
    int err = mmc_wait_for_cmd(host, &cmd, 0);
    if (err)
        return err;
    err = sdio_r5_error(host, cmd.resp[0]);
    if (err)
        return err;
    if (out)
        *out = mmc_host_is_spi(host) ? u8(cmd.resp[0] >> 8) : u8(cmd.resp[0]);
    return 0;
}

int mmc_io_rw_direct(mmc_card *card, int write, unsigned fn, unsigned addr, u8 in, u8 *out)
{
    return mmc_io_rw_direct_host(card->host, write, fn, addr, in, out);
}

// With blocks 0 the transfer is in byte mode and blksz is the byte count; otherwise that many
// blocks of blksz bytes are moved. The call waits for the request to finish, which is why the
// request, command and data can live on the stack.
int mmc_io_rw_extended(mmc_card *card, int write, unsigned fn, unsigned addr, int incr_addr, u8 *buf,
                       unsigned blocks, unsigned blksz)
{
    mmc_host *host = card->host;
    WARN_ON(blksz == 0);
    if (fn > 7 || (addr & ~0x1ffffu))
        return -EINVAL;

    mmc_request mrq = {};
    mmc_command cmd = {};
    mmc_data data = {};
    mrq.cmd = &cmd;
    mrq.data = &data;
    cmd.opcode = SD_IO_RW_EXTENDED;
    cmd.arg = (write ? 0x80000000u : 0) | (fn << 28) | (incr_addr ? 0x04000000u : 0) | (addr << 9);
    if (blocks == 0) // byte mode: 512 goes as 0
        cmd.arg |= blksz == 512 ? 0 : blksz;
    else
        cmd.arg |= 0x08000000u | blocks;
    cmd.flags = MMC_RSP_SPI_R5 | MMC_RSP_R5 | MMC_CMD_ADTC;
    data.blksz = blksz;
    data.blocks = blocks ? blocks : 1;
    data.flags = write ? MMC_DATA_WRITE : MMC_DATA_READ;

    unsigned left = data.blksz * data.blocks;
    unsigned seg = host->max_seg_size ? host->max_seg_size : left;
    scatterlist one;
    scatterlist *table = &one;
    // Rounded up so that no entry exceeds the host's segment limit: 10000 bytes with a limit of
    // 4096 make three entries of 4096, 4096 and 1808. A single entry uses the one on the stack and
    // needs no allocation.
    unsigned nents = (left + seg - 1) / seg;
    if (nents > 1) {
        table = static_cast<scatterlist *>(kcalloc(nents, sizeof(scatterlist), GFP_KERNEL));
        if (!table)
            return -ENOMEM;
    }
    sg_init_table(table, nents);
    for (unsigned i = 0; i < nents; i++) {
        unsigned n = left < seg ? left : seg;
        sg_set_buf(&table[i], buf + i * seg, n);
        left -= n;
    }
    data.sg = table;
    data.sg_len = nents;

    mmc_set_data_timeout(&data, card);
    if (host->ops->pre_req)
        host->ops->pre_req(host, &mrq);
    mmc_wait_for_req(host, &mrq);
    if (host->ops->post_req)
        host->ops->post_req(host, &mrq, 0);
    if (table != &one)
        kfree(table);

    // The host's errors come before the card's flags, since the response means little if the
    // command or its data did not get through.
    if (cmd.error)
        return cmd.error;
    if (data.error)
        return data.error;
    return sdio_r5_error(host, cmd.resp[0]);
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
