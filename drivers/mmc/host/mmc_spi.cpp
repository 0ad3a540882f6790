// The "mmc_spi" host: an SD or MMC card on an SPI bus.  Each command is one full-duplex transfer
// holding the 0xff ready byte, the six command bytes (CRC7 included) and room for the response,
// which may arrive a few bits late; data blocks travel between start tokens and CRC16s, written
// blocks are answered by data-response tokens, and busy cards drive 0x00 until they are ready.
// The SPI bus stays locked for a whole request so that nothing else disturbs the chip select.
#include <vorel/spi/mmc_spi.h>

#include <vorel/byteorder.h>
#include <vorel/crc.h>
#include <vorel/delay.h>
#include <vorel/device.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/jiffies.h>
#include <vorel/mmc/core.h>
#include <vorel/mmc/host.h>
#include <vorel/mmc/mmc.h>
#include <vorel/of.h>
#include <vorel/printk.h>
#include <vorel/scatterlist.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/spi.h>
#include <vorel/string.h>

namespace vorel {

namespace {

// Carries out each request as a series of SPI messages under mmc_spi_request, which locks the bus,
// sends the command, moves the blocks, ends the transfer and reports completion. Commands, polling
// and write status share one scratch buffer, so a step must use what it received before the next
// exchange overwrites it. Messages end with cs_change set to keep the card selected in between,
// and mmc_cs_off ends that. mmc_spi_probe prepares the buffers and the read-back message before it
// adds the host, and mmc_spi_set_ios follows changes of power and clock.
constexpr u8 SPI_TOKEN_SINGLE = 0xfe, SPI_TOKEN_MULTI_WRITE = 0xfc, SPI_TOKEN_STOP_TRAN = 0xfd;
// These are the five low bits of a data-response token, a 0, three status bits and a closing 1, in
// the form mmc_spi_writeblock extracts.
constexpr u32 SPI_RESPONSE_ACCEPTED = 0x05, SPI_RESPONSE_CRC_ERR = 0x0b, SPI_RESPONSE_WRITE_ERR = 0x0d;
constexpr u32 R1_SPI_ERASE_RESET = 0x02, R1_SPI_COM_CRC = 0x08, R1_SPI_ERASE_SEQ = 0x10, R1_SPI_ADDRESS = 0x20,
              R1_SPI_PARAMETER = 0x40;
constexpr unsigned MMC_SPI_BLOCKSIZE = 512;
constexpr unsigned MMC_SPI_R1B_TIMEOUT_MS = 3000;
constexpr unsigned MMC_SPI_INIT_TIMEOUT_MS = 3000;
constexpr unsigned CRC_RETRIES = 5;
constexpr u32 MMC_SPI_MIN_CLOCK = 400000;
constexpr u32 SPI_MODE_0 = 0, SPI_MODE_3 = SPI_CPOL | SPI_CPHA;

// Bytes exchanged for commands, read-backs and busy polling.
struct scratch {
    // The size is the limit for mmc_spi_readbytes; an R1b command transfers the whole array, so
    // that a short busy phase may end within the same exchange.
    u8 status[29];
    u8 data_token;
    be16 crc_val;
};

struct mmc_spi_host {
    mmc_host *mmc;
    spi_device *spi;
    u8 power_mode;
    // In milliseconds; used when the platform data can switch the supply.
    u16 powerup_msecs;
    // May be null, when the device has neither platform data nor a device-tree node that could be
    // parsed.
    mmc_spi_platform_data *pdata;
    // The read-back message: all-ones out, the scratch status bytes in, chip select kept.
    spi_transfer status;
    // Linked once in the probe; afterwards mmc_spi_readbytes changes nothing but the transfer's
    // length.
    spi_message readback;
    // The request's message: token, block, CRC and the write's early status.
    spi_message m;
    spi_transfer token, t, crc, early_status;
    scratch *data;
    // Sent whenever the card is meant to talk, because a low data-in line could look like the
    // start of a command.
    u8 *ones; // MMC_SPI_BLOCKSIZE bytes of 0xff
};

// The record mmc_spi_get_pdata builds for a device-tree device.
struct of_mmc_spi {
    // The device's platform_data points at this member, and to_of_mmc_spi goes back from it to the
    // whole record.
    mmc_spi_platform_data pdata;
    int detect_irq;
};

// Valid only for platform data that mmc_spi_get_pdata built, since it assumes the surrounding
// record exists.
of_mmc_spi *to_of_mmc_spi(device *dev)
{
    return container_of(static_cast<mmc_spi_platform_data *>(dev->platform_data), of_mmc_spi, pdata);
}

// Setting the device up again leaves its chip select inactive, which ends a run of messages that
// held it.
int mmc_cs_off(mmc_spi_host *host) { return spi_setup(host->spi); }

// The bytes land at the start of the scratch status array and replace what an earlier exchange
// left there. A length above 29 is refused with -EIO.
int mmc_spi_readbytes(mmc_spi_host *host, unsigned len)
{
    if (len > sizeof(host->data->status))
        return -EIO;
    host->status.len = len;
    return spi_sync_locked(host->spi, &host->readback);
}

// Reads n bytes at a time until one differs from `byte`: that byte, or -ETIMEDOUT once the
// time-out (jiffies) has passed.
int mmc_spi_skip(mmc_spi_host *host, unsigned long timeout, unsigned n, u8 byte)
{
    u8 *cp = host->data->status;
    unsigned long start = jiffies;
    for (;;) {
        int status = mmc_spi_readbytes(host, n);
        if (status < 0)
            return status;
        for (unsigned i = 0; i < n; i++)
            if (cp[i] != byte)
                return cp[i];
        // Tested after an exchange, so the card is read at least once even with a time-out of 0.
        if (time_is_before_jiffies(start + timeout))
            break;
        // Long waits give the processor away between polls.
        if (time_after(jiffies, start + 1))
            cond_resched();
    }
    return -ETIMEDOUT;
}

// A busy card holds the line at 0, so the first non-zero byte ends the wait, whatever its value.
int mmc_spi_wait_unbusy(mmc_spi_host *host, unsigned long timeout)
{
    int r = mmc_spi_skip(host, timeout, sizeof(host->data->status), 0);
    return r < 0 ? r : 0;
}

// Reads a single byte at a time, so that what follows the token is still to come when the block's
// own transfer starts.
int mmc_spi_readtoken(mmc_spi_host *host, unsigned long timeout)
{
    return mmc_spi_skip(host, timeout, 1, 0xff);
}

enum class spi_resp { r1, r1b, r2, r3, bad };

// The mask keeps the four SPI response bits, so native response flags in the same word do not
// matter. Any combination not listed ends as -EINVAL in mmc_spi_response_get.
spi_resp mmc_spi_resp_type(const mmc_command *cmd)
{
    switch (cmd->flags & (MMC_RSP_SPI_S1 | MMC_RSP_SPI_S2 | MMC_RSP_SPI_B4 | MMC_RSP_SPI_BUSY)) {
    case MMC_RSP_SPI_R1: return spi_resp::r1;
    case MMC_RSP_SPI_R1B: return spi_resp::r1b;
    case MMC_RSP_SPI_R2: return spi_resp::r2;
    case MMC_RSP_SPI_R3: return spi_resp::r3;
    default: return spi_resp::bad;
    }
}

// The response in the bytes the command's transfer received (`len` of them), read on from the
// card when they run out.
int mmc_spi_response_get(mmc_spi_host *host, mmc_command *cmd, unsigned len, bool cs_on)
{
    u8 *cp = host->data->status;
    u8 *end = cp + len;
    int value = 0;
    unsigned bitshift = 0;
    u8 leftover = 0;
    u16 rotator;
    // The card's next byte, read when the buffer is used up.
    auto next = [&]() -> int {
        if (cp != end)
            return 0;
        int r = mmc_spi_readbytes(host, 1);
        if (r < 0)
            return r;
        cp = host->data->status;
        end = cp + 1;
        return 0;
    };

    // The ready byte, the command and the first byte of response time never hold it.
    cp += 8;
    while (cp < end && *cp == 0xff)
        cp++;
    // A read's command transfer stops after one response byte, so a slower card gets here. Its
    // status is then polled byte by byte, 14 times at most.
    if (cp == end) {
        cp = host->data->status;
        end = cp + 1;
        bool found = false;
        for (unsigned i = 0; i < 14; i++) {
            value = mmc_spi_readbytes(host, 1);
            if (value < 0)
                goto done;
            if (*cp != 0xff) {
                found = true;
                break;
            }
        }
        if (!found) {
            value = -ETIMEDOUT;
            goto done;
        }
    }

    // A response that arrives late has its leading 1 bits shifted in front of it.
    if (*cp & 0x80) {
        // Example: 0xf0 and 0x1f make 0xf01f, and four shifts drop the leading ones to leave
        // 0x01f0. The response is 0x01, bitshift is 4, and leftover 0xf0 holds the first four bits
        // of whatever follows.
        rotator = u16(*cp++ << 8);
        value = next();
        if (value < 0)
            goto done;
        rotator |= *cp++;
        while (rotator & 0x8000) {
            bitshift++;
            rotator = u16(rotator << 1);
        }
        cmd->resp[0] = rotator >> 8;
        leftover = u8(rotator);
    } else {
        cmd->resp[0] = *cp++;
    }
    cmd->error = 0;

    if (cmd->resp[0] != 0) {
        // The first match decides, so a bad address or parameter outranks an illegal command, and
        // that outranks a CRC error.
        if ((R1_SPI_PARAMETER | R1_SPI_ADDRESS) & cmd->resp[0])
            value = -EFAULT;
        else if (R1_SPI_ILLEGAL_COMMAND & cmd->resp[0])
            value = -ENOSYS;
        else if (R1_SPI_COM_CRC & cmd->resp[0])
            value = -EILSEQ;
        else if ((R1_SPI_ERASE_SEQ | R1_SPI_ERASE_RESET) & cmd->resp[0])
            value = -EIO;
        // The idle bit alone is no error.
    }

    switch (mmc_spi_resp_type(cmd)) {
    case spi_resp::r1b: {
        // Busy: the card drives 0x00 until it is ready.
        while (cp < end && *cp == 0)
            cp++;
        // Still busy at the end of the received bytes: the wait goes on for the command's own busy
        // time, or 3000 ms if it has none. A time-out here does not replace an error found in the
        // status.
        if (cp == end) {
            unsigned ms = cmd->busy_timeout ? cmd->busy_timeout : MMC_SPI_R1B_TIMEOUT_MS;
            int r = mmc_spi_wait_unbusy(host, msecs_to_jiffies(ms));
            if (r < 0 && !value)
                value = r;
        }
        break;
    }
    // The second byte goes to bits 15:8 of resp[0], where mmc_io_rw_direct_host picks up a
    // register's value on SPI.
    case spi_resp::r2: {
        int r = next();
        if (r < 0) {
            value = r;
            break;
        }
        if (bitshift) {
            // The leftover bits are the top of this byte and the next received one supplies the
            // rest: 0xf0 and 0xab with bitshift 4 make 0xfab0, so 0xfa is stored.
            rotator = u16(leftover << 8);
            rotator |= u16(*cp << bitshift);
            cmd->resp[0] |= rotator & 0xff00;
        } else {
            cmd->resp[0] |= u32(*cp) << 8;
        }
        break;
    }
    case spi_resp::r3: {
        u32 word = 0;
        // Four bytes follow, highest first. For a late response rot carries the unused bits from
        // one byte to the next: once 0xfab0 has given 0xfa, rot is 0xb000 and waits for the next
        // byte.
        u32 rot = u32(leftover) << 8;
        for (unsigned i = 0; i < 4; i++) {
            word <<= 8;
            int r = next();
            if (r < 0) {
                value = r;
                break;
            }
            if (bitshift) {
                rot |= u32(*cp++) << bitshift;
                word |= (rot >> 8) & 0xff;
                rot = (rot << 8) & 0xff00;
            } else {
                word |= *cp++;
            }
        }
        cmd->resp[1] = word;
        break;
    }
    case spi_resp::r1: break;
    default: value = -EINVAL; break;
    }

done:
    if (value < 0)
        cmd->error = value;
    // The card stays selected only after a good command with a data phase to come.
    if (value < 0 || !cs_on)
        mmc_cs_off(host);
    return value;
}

// Returns 0 with the response in cmd->resp, or a negative error that is also stored in cmd->error.
// cs_on tells that a data phase follows and the card must stay selected.
int mmc_spi_command_send(mmc_spi_host *host, mmc_request *mrq, mmc_command *cmd, bool cs_on)
{
    scratch *data = host->data;
    u8 *cp = data->status;
    memset(cp, 0xff, sizeof(data->status));
    // Byte 0 stays 0xff: the card sees a ready byte before the command.
    cp[1] = u8(0x40 | cmd->opcode);
    cp[2] = u8(cmd->arg >> 24);
    cp[3] = u8(cmd->arg >> 16);
    cp[4] = u8(cmd->arg >> 8);
    cp[5] = u8(cmd->arg);
    // crc7_be leaves the CRC in the upper seven bits, and the 1 added below it is the end bit.
    // Command 0 with argument 0 goes out as 40 00 00 00 00 95.
    cp[6] = u8(crc7_be(0, cp + 1, 5) | 0x01);

    // The response comes within eight bytes of the command; a read's first data byte is left
    // for the data phase.
    unsigned len;
    if (cs_on && mrq->data && (mrq->data->flags & MMC_DATA_READ)) {
        // Nine bytes: the ready byte, six command bytes, one byte of response time and one that
        // may hold the status. A longer transfer could swallow the start of the block.
        len = 1 + 6 + 1 + 1;
    } else {
        // Seven bytes sent and ten for the delay, the status and a gap. An R2 response makes this
        // 18 and an R3 response 21, both within the 29 bytes of the array.
        len = 17;
        switch (mmc_spi_resp_type(cmd)) {
        case spi_resp::r2: len += 1; break;
        case spi_resp::r3: len += 4; break;
        case spi_resp::r1b: len = sizeof(data->status); break;
        default: break;
        }
    }

    spi_transfer t;
    spi_transfer_init(&t, cp, cp, len);
    t.cs_change = true; // the chip select stays asserted after the exchange
    spi_message m;
    spi_message_init(&m);
    spi_message_add_tail(&t, &m);
    int status = spi_sync_locked(host->spi, &m);
    if (status < 0) {
        cmd->error = status;
        return status;
    }
    return mmc_spi_response_get(host, cmd, len, cs_on);
}

// The data phase's message: for writes the start token, then the block, its CRC and for writes
// the bytes that carry the data response.
void mmc_spi_setup_data_message(mmc_spi_host *host, bool multiple, bool write)
{
    scratch *data = host->data;
    spi_message_init(&host->m);
    if (write) {
        // Blocks of a multiple write have their own token, because the card must tell the next
        // block from the stop token.
        data->data_token = multiple ? SPI_TOKEN_MULTI_WRITE : SPI_TOKEN_SINGLE;
        spi_transfer_init(&host->token, &data->data_token, nullptr, 1);
        spi_message_add_tail(&host->token, &host->m);
    }
    // The block goes one way only, so a controller may move it by DMA; while it receives the
    // EXI controller drives the line high, which is what the card expects.
    spi_transfer_init(&host->t, nullptr, nullptr, 0);
    spi_message_add_tail(&host->t, &host->m);
    if (write)
        spi_transfer_init(&host->crc, &data->crc_val, nullptr, 2);
    else
        spi_transfer_init(&host->crc, host->ones, &data->crc_val, 2);
    spi_message_add_tail(&host->crc, &host->m);
    if (write) {
        // The 29 bytes after the CRC take in the data response and often the end of the busy phase
        // too, which saves a separate poll.
        spi_transfer_init(&host->early_status, host->ones, data->status, sizeof(data->status));
        spi_message_add_tail(&host->early_status, &host->m);
        // On the message's last transfer cs_change keeps the card selected afterwards; the last
        // transfer is this one for a write and the CRC for a read.
        host->early_status.cs_change = true;
    } else {
        host->crc.cs_change = true;
    }
}

// Sends one block and returns 0 once the card has accepted it and is ready again. On success
// t->tx_buf moves past the block, so the caller sets just the next length.
int mmc_spi_writeblock(mmc_spi_host *host, spi_transfer *t, unsigned long timeout)
{
    scratch *data = host->data;
    // Filled in before the message goes out, as the CRC transfer points at crc_val; the sum covers
    // the block without its token.
    if (host->mmc->use_spi_crc)
        data->crc_val = cpu_to_be16(crc_itu_t(0, static_cast<const u8 *>(t->tx_buf), t->len));
    int status = spi_sync_locked(host->spi, &host->m);
    if (status != 0)
        return status;

    // The data response: the first 0 bit after the leading ones starts its five bits.
    u32 pattern = get_unaligned_be32(data->status);
    // The first three bits are undefined and are forced to 1. Example: 0xe5ffffff shifts three
    // times to 0x2ffffff8, whose top five bits are 0x05, accepted. Without an answer, all ones
    // shift out until 0 is left, which gives -EPROTO.
    pattern |= 0xe0000000;
    while (pattern & 0x80000000)
        pattern <<= 1;
    pattern >>= 27;
    switch (pattern) {
    case SPI_RESPONSE_ACCEPTED: status = 0; break;
    case SPI_RESPONSE_CRC_ERR: status = -EILSEQ; break;
    case SPI_RESPONSE_WRITE_ERR: status = -EIO; break;
    default: status = -EPROTO; break;
    }
    if (status)
        return status;

    t->tx_buf = static_cast<const u8 *>(t->tx_buf) + t->len;
    // Ready already when a 1 bit follows the response.
    for (unsigned i = 4; i < sizeof(data->status); i++)
        if (data->status[i] & 0x01)
            return 0;
    return mmc_spi_wait_unbusy(host, timeout);
}

// Waits for the start token, receives the block with its CRC and lines the bits up in place. On
// success t->rx_buf moves past the block; after an error it still points at the block's start.
int mmc_spi_readblock(mmc_spi_host *host, spi_transfer *t, unsigned long timeout)
{
    scratch *data = host->data;
    int status = mmc_spi_readbytes(host, 1);
    if (status < 0)
        return status;
    status = data->status[0];
    // Neither 0xff nor 0 can be a start token, so both are skipped and the search goes on.
    if (status == 0xff || status == 0)
        status = mmc_spi_readtoken(host, timeout);
    if (status < 0)
        return status;

    // The token's leading ones tell how late the card's bits are.
    unsigned bitshift = 7;
    while (status & 0x80) {
        status <<= 1;
        bitshift--;
    }
    // The bits behind the token's 0 already belong to the data. A punctual 0xfe has seven leading
    // ones, so bitshift ends at 0 with nothing left over; 0xfa has five, so bitshift is 2 and
    // leftover is 0x80, the data's first two bits.
    u8 leftover = u8(status << 1);

    status = spi_sync_locked(host->spi, &host->m);
    if (status < 0)
        return status;

    // Continuing with 0xfa, a received 0x3c becomes 0x80 | 0x0f = 0x8f, and its two low bits go to
    // the top of the next byte. The CRC is treated after the block because it continues the same
    // stream of bits.
    if (bitshift) {
        unsigned bitright = 8 - bitshift;
        u8 *cp = static_cast<u8 *>(t->rx_buf);
        for (unsigned len = t->len; len; len--) {
            u8 temp = *cp;
            *cp++ = u8(leftover | (temp >> bitshift));
            leftover = u8(temp << bitright);
        }
        cp = reinterpret_cast<u8 *>(&data->crc_val);
        u8 temp = *cp;
        *cp++ = u8(leftover | (temp >> bitshift));
        leftover = u8(temp << bitright);
        temp = *cp;
        *cp = u8(leftover | (temp >> bitshift));
    }

    // Compared after the shift, since the card computed its CRC over the aligned bytes. A mismatch
    // gives -EILSEQ, on which mmc_spi_request repeats the request.
    if (host->mmc->use_spi_crc) {
        u16 crc = crc_itu_t(0, static_cast<const u8 *>(t->rx_buf), t->len);
        if (crc != data->crc_val.to_cpu()) {
            dev_dbg(&host->spi->dev, "read - crc error: crc_val=0x%04x, computed=0x%04x len=%d\n",
                    unsigned(data->crc_val.to_cpu()), unsigned(crc), int(t->len));
            return -EILSEQ;
        }
    }
    t->rx_buf = static_cast<u8 *>(t->rx_buf) + t->len;
    return 0;
}

// Builds one message and sends it again for each block with the block transfer pointed at the next
// piece. An error ends the loop and goes to data->error, while bytes_xfered counts the blocks that
// went through.
void mmc_spi_data_do(mmc_spi_host *host, mmc_command *cmd, mmc_data *data, unsigned blk_size)
{
    bool write = data->flags & MMC_DATA_WRITE;
    bool multiple = data->blocks > 1;
    mmc_spi_setup_data_message(host, multiple, write);
    spi_transfer *t = &host->t;
    u32 clock_rate = t->speed_hz ? t->speed_hz : host->spi->max_speed_hz;
    if (!clock_rate)
        clock_rate = MMC_SPI_MIN_CLOCK;
    // The limit is a fixed time plus a number of card clocks: 100000000 ns and 1000 clocks at 400
    // kHz make 100000 + 2500 microseconds. The extra jiffy makes up for starting in the middle of
    // a tick.
    unsigned long us = data->timeout_ns / 1000 + u64(data->timeout_clks) * 1000000 / clock_rate;
    unsigned long timeout = usecs_to_jiffies(unsigned(us)) + 1;

    scatterlist *sg;
    unsigned n;
    int status = 0;
    for_each_sg(data->sg, sg, data->sg_len, n) {
        u8 *buf = static_cast<u8 *>(sg_virt(sg));
        unsigned length = sg->length;
        if (write)
            t->tx_buf = buf;
        else
            t->rx_buf = buf;
        while (length) {
            t->len = min(length, blk_size);
            status = write ? mmc_spi_writeblock(host, t, timeout) : mmc_spi_readblock(host, t, timeout);
            if (status < 0)
                break;
            data->bytes_xfered += t->len;
            length -= t->len;
            if (!multiple)
                break;
        }
        if (status < 0) {
            data->error = status;
            dev_dbg(&host->spi->dev, "%s status %d\n", write ? "write" : "read", status);
            break;
        }
    }

    // A multiple-block write ends with the stop token; the card then programs the last block.
    if (write && multiple) {
        scratch *s = host->data;
        memset(s->status, 0xff, sizeof(s->status));
        // Sent after a failed block as well, because the card would otherwise go on waiting for
        // the next token.
        s->status[0] = SPI_TOKEN_STOP_TRAN;
        spi_message_init(&host->m);
        spi_transfer_init(&host->early_status, s->status, s->status, sizeof(s->status));
        host->early_status.cs_change = true;
        spi_message_add_tail(&host->early_status, &host->m);
        int tmp = spi_sync_locked(host->spi, &host->m);
        if (tmp < 0) {
            // The first error is kept, as it is the one that tells why the transfer went wrong.
            if (!data->error)
                data->error = tmp;
            return;
        }
        // The bytes at index 0 and 1 belong to the token and the gap behind it, so the busy test
        // starts at 2. A non-zero byte from there on means the card is ready.
        for (unsigned i = 2; i < sizeof(s->status); i++)
            if (s->status[i] != 0)
                return;
        tmp = mmc_spi_wait_unbusy(host, timeout);
        if (tmp < 0 && !data->error)
            data->error = tmp;
    }
}

// Repeats the request after CRC errors, five times at most, and completes it once whatever the
// outcome; errors are left in the command and data structures.
void mmc_spi_request(mmc_host *mmc, mmc_request *mrq)
{
    auto *host = static_cast<mmc_spi_host *>(mmc_priv(mmc));
    unsigned crc_retry = CRC_RETRIES;
    spi_bus_lock(host->spi->controller);
    for (;;) {
        int status = mmc_spi_command_send(host, mrq, mrq->cmd, mrq->data != nullptr);
        if (status != 0 || !mrq->data)
            break;
        mmc_spi_data_do(host, mrq->cmd, mrq->data, mrq->data->blksz);
        // A block the card took with a bad CRC: the whole request again, after a stop.
        if (mrq->data->error == -EILSEQ && crc_retry) {
            mmc_command stop = {};
            stop.opcode = MMC_STOP_TRANSMISSION;
            stop.arg = 0;
            stop.flags = MMC_RSP_SPI_R1B | MMC_RSP_R1B | MMC_CMD_AC;
            // The card may still be in the middle of the transfer, so it is stopped before the
            // command is sent again. The result is ignored, since the repeated command shows
            // whether the card recovered.
            mmc_spi_command_send(host, mrq, &stop, false);
            crc_retry--;
            mrq->data->error = 0;
            // Counting starts over because the repeat moves the blocks again from the beginning.
            mrq->data->bytes_xfered = 0;
            continue;
        }
        // A stop command deselects the card when its response has been read, as cs_on is false;
        // without one it is done here.
        if (mrq->stop)
            mmc_spi_command_send(host, mrq, mrq->stop, false);
        else
            mmc_cs_off(host);
        break;
    }
    // Unlocked before completion is reported, so that a request started from there finds the bus
    // free.
    spi_bus_unlock(host->spi->controller);
    mmc_request_done(host->mmc, mrq);
}

// After power-up the card needs clocks: first with its chip select asserted while it may still
// be busy, then 144 with it inactive (the polarity flipped for one read-back).
void mmc_spi_initsequence(mmc_spi_host *host)
{
    mmc_spi_wait_unbusy(host, msecs_to_jiffies(MMC_SPI_INIT_TIMEOUT_MS));
    mmc_spi_readbytes(host, 10);
    // With the polarity flipped, the level the controller uses for selecting is the card's
    // inactive one. The 18 bytes then give 144 clocks, more than the 74 a card needs after
    // power-up.
    host->spi->mode ^= SPI_CS_HIGH;
    if (spi_setup(host->spi) != 0) {
        dev_warn(&host->spi->dev, "can't change chip-select polarity\n");
        // The new polarity was not accepted, so the mode word is put back to match it.
        host->spi->mode ^= SPI_CS_HIGH;
        return;
    }
    mmc_spi_readbytes(host, 18);
    host->spi->mode ^= SPI_CS_HIGH;
    if (spi_setup(host->spi) != 0)
        dev_err(&host->spi->dev, "can't restore chip-select polarity\n");
}

// A power step is taken once per change of mode, since the last one is remembered in power_mode;
// the clock is compared separately on each call.
void mmc_spi_set_ios(mmc_host *mmc, mmc_ios *ios)
{
    auto *host = static_cast<mmc_spi_host *>(mmc_priv(mmc));
    if (host->power_mode != ios->power_mode) {
        bool canpower = host->pdata && host->pdata->setpower;
        if (canpower && (ios->power_mode == MMC_POWER_OFF || ios->power_mode == MMC_POWER_UP)) {
            // 0 switches the supply off, while powering up passes the chosen voltage and then
            // waits for the supply to settle.
            host->pdata->setpower(&host->spi->dev, ios->power_mode == MMC_POWER_OFF ? 0 : ios->vdd);
            if (ios->power_mode == MMC_POWER_UP)
                msleep(host->powerup_msecs);
        }
        if (ios->power_mode == MMC_POWER_ON)
            mmc_spi_initsequence(host);
        // With the supply off the data-out line is driven low, not left to the card.
        if (canpower && ios->power_mode == MMC_POWER_OFF) {
            u32 mode = host->spi->mode;
            // Mode 0 lets the clock idle low as well, so the card without supply is not fed
            // through that line. The saved mode is put back if this switch succeeded.
            host->spi->mode &= ~(SPI_CPOL | SPI_CPHA);
            int mres = spi_setup(host->spi);
            static constexpr u8 zero = 0;
            spi_write_then_read(host->spi, &zero, 1, nullptr, 0);
            msleep(10);
            if (mres == 0) {
                host->spi->mode = mode;
                if (spi_setup(host->spi))
                    dev_dbg(&host->spi->dev, "switch back to SPI mode 3 failed\n");
            }
        }
        host->power_mode = ios->power_mode;
    }
    // A clock of 0 is skipped, so max_speed_hz keeps its last rate for later transfers and for the
    // time-out in mmc_spi_data_do.
    if (host->spi->max_speed_hz != ios->clock && ios->clock != 0) {
        host->spi->max_speed_hz = ios->clock;
        spi_setup(host->spi);
    }
}

constexpr mmc_host_ops mmc_spi_ops = {
    .request = mmc_spi_request,
    .set_ios = mmc_spi_set_ios,
    .get_ro = mmc_gpio_get_ro,
    .get_cd = mmc_gpio_get_cd,
};

irqreturn_t mmc_spi_detect_irq(int, void *mmc)
{
    auto *m = static_cast<mmc_host *>(mmc);
    auto *host = static_cast<mmc_spi_host *>(mmc_priv(m));
    u16 delay_msec = host->pdata ? host->pdata->detect_delay : 0;
    // The rescan waits at least 100 ms for the contacts to settle, even without platform data; a
    // delay of 250 in the platform data is used as 250.
    mmc_detect_change(m, msecs_to_jiffies(max<unsigned>(delay_msec, 100)));
    return IRQ_HANDLED;
}

// mmc is the interrupt's cookie, and of_mmc_spi_exit has to pass the same pointer to free it.
int of_mmc_spi_init(device *dev, irq_handler_t irqhandler, void *mmc)
{
    of_mmc_spi *oms = to_of_mmc_spi(dev);
    return request_threaded_irq(unsigned(oms->detect_irq), nullptr, irqhandler, IRQF_ONESHOT, dev_name(dev), mmc);
}

void of_mmc_spi_exit(device *dev, void *mmc)
{
    of_mmc_spi *oms = to_of_mmc_spi(dev);
    free_irq(unsigned(oms->detect_irq), mmc);
}

} // namespace

// Platform data already present is returned as it is. Otherwise the mmc_host must already be the
// device's driver data, because the voltage parser works on it, so the probe sets that before this
// call.
mmc_spi_platform_data *mmc_spi_get_pdata(spi_device *spi)
{
    device *dev = &spi->dev;
    if (dev->platform_data || !dev->of_node)
        return static_cast<mmc_spi_platform_data *>(dev->platform_data);
    auto *oms = static_cast<of_mmc_spi *>(kzalloc(sizeof(of_mmc_spi), GFP_KERNEL));
    if (!oms)
        return nullptr;
    auto *mmc = static_cast<mmc_host *>(dev_get_drvdata(dev));
    if (!mmc || mmc_of_parse_voltage(mmc, &oms->pdata.ocr_mask) < 0) {
        kfree(oms);
        return nullptr;
    }
    oms->detect_irq = spi->irq;
    // With an interrupt, the probe and the removal reach it through init and exit; without one the
    // slot is marked for polling.
    if (oms->detect_irq > 0) {
        oms->pdata.init = of_mmc_spi_init;
        oms->pdata.exit = of_mmc_spi_exit;
    } else {
        oms->pdata.caps |= MMC_CAP_NEEDS_POLL;
    }
    if (of_property_read_bool(dev->of_node, "cap-sd-highspeed"))
        oms->pdata.caps |= MMC_CAP_SD_HIGHSPEED;
    if (of_property_read_bool(dev->of_node, "cap-mmc-highspeed"))
        oms->pdata.caps |= MMC_CAP_MMC_HIGHSPEED;
    dev->platform_data = &oms->pdata;
    return &oms->pdata;
}

void mmc_spi_put_pdata(spi_device *spi)
{
    device *dev = &spi->dev;
    if (!dev->platform_data || !dev->of_node)
        return;
    kfree(to_of_mmc_spi(dev));
    // Cleared so that a later probe builds a new record instead of using freed memory.
    dev->platform_data = nullptr;
}

// The buffers, the platform data and the read-back message have to be ready before mmc_add_host,
// since requests may arrive from then on. The GPIO lines come after it, and a missing one does not
// fail the probe unless it has to be deferred.
int mmc_spi_probe(spi_device *spi)
{
    // Commands need both directions at once, as the reply arrives in the same transfer that sends
    // them.
    if (spi->controller->flags & SPI_CONTROLLER_HALF_DUPLEX)
        return -EINVAL;
    // Mode 0 unless the device asks for mode 3; eight-bit words.
    if ((spi->mode & (SPI_CPOL | SPI_CPHA)) != SPI_MODE_3)
        spi->mode = (spi->mode & ~(SPI_CPOL | SPI_CPHA)) | SPI_MODE_0;
    spi->bits_per_word = 8;
    int status = spi_setup(spi);
    if (status < 0) {
        dev_dbg(&spi->dev, "needs SPI mode %02x, %d KHz; %d\n", unsigned(spi->mode), int(spi->max_speed_hz / 1000),
                status);
        return status;
    }

    auto *ones = static_cast<u8 *>(kmalloc(MMC_SPI_BLOCKSIZE, GFP_KERNEL));
    if (!ones)
        return -ENOMEM;
    memset(ones, 0xff, MMC_SPI_BLOCKSIZE);

    // The host is device-managed, but the ones and scratch buffers are not, so the error paths
    // free those by hand.
    mmc_host *mmc = devm_mmc_alloc_host(&spi->dev, sizeof(mmc_spi_host));
    if (!mmc) {
        kfree(ones);
        return -ENOMEM;
    }
    mmc->ops = &mmc_spi_ops;
    mmc->max_blk_size = MMC_SPI_BLOCKSIZE;
    mmc->max_segs = 128;
    // Matches the block limits: 128 blocks of 512 bytes.
    mmc->max_req_size = 65536;
    mmc->max_blk_count = 128;
    mmc->caps = MMC_CAP_SPI;
    mmc->f_min = max(spi->controller->min_speed_hz, MMC_SPI_MIN_CLOCK);
    if (spi->controller->min_speed_hz > MMC_SPI_MIN_CLOCK)
        dev_warn(&spi->dev, "Controller unable to reduce bus clock to 400 KHz\n");
    mmc->f_max = spi->max_speed_hz;

    auto *host = static_cast<mmc_spi_host *>(mmc_priv(mmc));
    host->mmc = mmc;
    host->spi = spi;
    host->ones = ones;
    // Differs from the modes mmc_spi_set_ios acts on, so the first real power mode counts as a
    // change.
    host->power_mode = MMC_POWER_UNDEFINED;
    dev_set_drvdata(&spi->dev, mmc);

    host->pdata = mmc_spi_get_pdata(spi);
    if (host->pdata)
        mmc->ocr_avail = host->pdata->ocr_mask;
    if (!mmc->ocr_avail) {
        dev_warn(&spi->dev, "ASSUMING 3.2-3.4 V slot power\n");
        mmc->ocr_avail = MMC_SPI_OCR_3V3;
    }
    if (host->pdata && host->pdata->setpower) {
        host->powerup_msecs = host->pdata->powerup_msecs;
        // A missing delay and one above 250 ms both become 250 ms.
        if (!host->powerup_msecs || host->powerup_msecs > 250)
            host->powerup_msecs = 250;
    }

    host->data = static_cast<scratch *>(kmalloc(sizeof(scratch), GFP_KERNEL));
    if (!host->data) {
        status = -ENOMEM;
        goto fail_nobuf;
    }
    spi_message_init(&host->readback);
    // The length is 0 here because mmc_spi_readbytes sets it for each read.
    spi_transfer_init(&host->status, ones, host->data->status, 0);
    host->status.cs_change = true;
    spi_message_add_tail(&host->status, &host->readback);

    if (host->pdata && host->pdata->init) {
        status = host->pdata->init(&spi->dev, mmc_spi_detect_irq, mmc);
        if (status != 0)
            goto fail_glue_init;
    }
    if (host->pdata) {
        // Added after init and before the host is registered, so that the core sees the polling
        // flag from the start.
        mmc->caps |= host->pdata->caps;
        mmc->caps2 |= host->pdata->caps2;
    }

    status = mmc_add_host(mmc);
    if (status != 0)
        goto fail_glue_init;
    {
        bool has_ro = false;
        // Index 0 is the card-detect line and index 1 the write-protect line. If the line cannot
        // debounce for 1000 microseconds itself, the rescan delay becomes 1 ms.
        status = mmc_gpiod_request_cd(mmc, nullptr, 0, false, 1000);
        if (status == -EPROBE_DEFER)
            goto fail_gpiod_request;
        if (!status) {
            // A card-detect line: no polling.
            mmc->caps &= ~MMC_CAP_NEEDS_POLL;
            mmc_gpiod_request_cd_irq(mmc);
        }
        // Asks for a scan at once, because a card already in the slot causes no edge.
        mmc_detect_change(mmc, 0);

        status = mmc_gpiod_request_ro(mmc, nullptr, 1, 0);
        if (status == -EPROBE_DEFER)
            goto fail_gpiod_request;
        if (!status)
            has_ro = true;

        dev_info(&spi->dev, "SD/MMC host %s%s%s%s\n", dev_name(&mmc->class_dev), has_ro ? "" : ", no WP",
                 (host->pdata && host->pdata->setpower) ? "" : ", no poweroff",
                 (mmc->caps & MMC_CAP_NEEDS_POLL) ? ", cd polling" : "");
    }
    return 0;

// The labels fall through, so a later failure enters higher up and undoes more.
fail_gpiod_request:
    mmc_remove_host(mmc);
fail_glue_init:
    kfree(host->data);
    host->data = nullptr;
fail_nobuf:
    mmc_spi_put_pdata(spi);
    kfree(ones);
    dev_set_drvdata(&spi->dev, nullptr);
    return status;
}

void mmc_spi_remove(spi_device *spi)
{
    auto *mmc = static_cast<mmc_host *>(dev_get_drvdata(&spi->dev));
    auto *host = static_cast<mmc_spi_host *>(mmc_priv(mmc));
    // Goes first, so that the detect interrupt can no longer ask for a rescan of a host that is
    // being removed.
    if (host->pdata && host->pdata->exit)
        host->pdata->exit(&spi->dev, mmc);
    mmc_remove_host(mmc);
    kfree(host->data);
    kfree(host->ones);
    // mmc_spi_set_ios overwrote this with the card's clock; putting the original limit back lets a
    // later probe start from it.
    spi->max_speed_hz = mmc->f_max;
    mmc_spi_put_pdata(spi);
}

static constexpr of_device_id mmc_spi_of_match_table[] = {
    {.compatible = "mmc-spi-slot"},
    {},
};

static const spi_device_id mmc_spi_dev_ids[] = {
    {"mmc-spi-slot", 0},
    {},
};

constinit spi_device_driver mmc_spi_driver = {
    .id_table = mmc_spi_dev_ids,
    .probe = mmc_spi_probe,
    .remove = mmc_spi_remove,
    .driver = {.name = "mmc_spi", .of_match_table = mmc_spi_of_match_table},
};

int mmc_spi_init() { return spi_register_driver(&mmc_spi_driver); }
device_initcall(mmc_spi_init);

} // namespace vorel
