// SMBus: the one transaction entry, which uses the adapter's native SMBus operation when it has
// one and otherwise builds each transaction from one or two I2C messages, with the packet error
// code (a CRC-8 over the address bytes and data) added and checked when the client asks for it;
// and the typed accessors drivers use.  Small transactions use stack buffers; block ones get a
// DMA-safe buffer of their own, freed before the call returns.
#include "i2c-core.h"

#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/jiffies.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

// The packet error code: CRC-8, polynomial x^8 + x^2 + x + 1, most significant bit first.
u8 i2c_smbus_pec(u8 crc, const u8 *p, size_t count)
{
    // A byte is XORed into the top of the remainder and then shifted out bit by bit. From a crc of
    // 0, the byte 0x01 shifts up to 0x80 in seven steps, and the eighth drops the top bit and
    // folds in 0x07, giving 0x07. A count of 0 returns crc unchanged, so calls can be chained.
    for (size_t i = 0; i < count; i++) {
        crc ^= p[i];
        for (int bit = 0; bit < 8; bit++)
            crc = u8(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

// Continues from pec, so passing the result for a write message as the seed for the read that
// follows covers both address bytes and both buffers in wire order.
u8 i2c_smbus_msg_pec(u8 pec, const i2c_message *msg)
{
    u8 addr = i2c_8bit_addr_from_msg(msg);
    pec = i2c_smbus_pec(pec, &addr, 1);
    return i2c_smbus_pec(pec, msg->buf, msg->len);
}

// Appends the code of a single written message.
static void i2c_smbus_add_pec(i2c_message *msg)
{
    // The code is computed while len still counts just the payload, then stored behind it. A
    // two-byte message gets its code in buf[2] and goes out with len 3, so the buffer needs one
    // spare byte.
    msg->buf[msg->len] = i2c_smbus_msg_pec(0, msg);
    msg->len++;
}

// Takes the received code off a read message and checks it, continuing from the write part's.
static int i2c_smbus_check_pec(u8 cpec, i2c_message *msg)
{
    // Shortening len first keeps the received code out of the CRC computed next. For a word read,
    // len goes from 3 to 2 and the code is taken from buf[2].
    u8 rpec = msg->buf[--msg->len];
    cpec = i2c_smbus_msg_pec(cpec, msg);
    return rpec == cpec ? 0 : -EBADMSG;
}

// Swaps the message's buffer for a zeroed heap one. On allocation failure, buf and flags stay as
// they were, which is why the emulation can ignore the result and carry on with its stack buffers.
// I2C_M_RD must already be set for a read, since it selects the size.
u8 *i2c_smbus_try_get_dmabuf(i2c_message *msg, u8 init_val)
{
    bool is_read = msg->flags & I2C_M_RD;
    auto *dma_buf = static_cast<u8 *>(kzalloc(I2C_SMBUS_BLOCK_MAX + (is_read ? 2 : 3), GFP_KERNEL));
    if (!dma_buf)
        return nullptr;
    msg->buf = dma_buf;
    // This flag also marks ownership: the emulation's cleanup frees the buffers of messages that
    // carry it.
    msg->flags |= I2C_M_DMA_SAFE;
    // A zero init_val needs no store because the allocation is already zeroed, so command 0 is
    // still sent correctly.
    if (init_val)
        msg->buf[0] = init_val;
    return dma_buf;
}

// Runs in four stages: shape the messages for the transaction, add the packet error code,
// transfer, then check the code and copy results into data. Returns 0 or a negative error.
static int i2c_smbus_xfer_emulated(i2c_adapter *adapter, u16 addr, u16 flags, char read_write, u8 command,
                                   int size, smbus_payload *data)
{
    // The write buffer has room for the command, a count, a whole block and the code; the read
    // buffer for a count, a block and the code.
    u8 msgbuf0[I2C_SMBUS_BLOCK_MAX + 3];
    u8 msgbuf1[I2C_SMBUS_BLOCK_MAX + 2];
    // A read normally takes two messages, the command written first and the data read after it.
    // The cases below change this where it does not hold.
    int nmsgs = read_write == I2C_SMBUS_READ ? 2 : 1;
    u8 partial_pec = 0;
    i2c_message msg[2] = {
        {.addr = addr, .flags = flags, .len = 1, .buf = msgbuf0},
        {.addr = addr, .flags = u16(flags | I2C_M_RD), .len = 0, .buf = msgbuf1},
    };
    bool wants_pec = (flags & I2C_CLIENT_PEC) && size != I2C_SMBUS_QUICK && size != I2C_SMBUS_I2C_BLOCK_DATA;
    msgbuf0[0] = command;
    msgbuf1[0] = 0;

    switch (size) {
    case I2C_SMBUS_QUICK:
        // No bytes are transferred, so the direction bit in the address byte is the whole content.
        msg[0].len = 0;
        msg[0].flags = u16(flags | (read_write == I2C_SMBUS_READ ? I2C_M_RD : 0));
        nmsgs = 1;
        break;
    case I2C_SMBUS_BYTE:
        // A read sends no command; a write's command byte is the value.
        if (read_write == I2C_SMBUS_READ)
            msg[0].flags = u16(I2C_M_RD | flags);
        nmsgs = 1;
        break;
    case I2C_SMBUS_BYTE_DATA:
        if (read_write == I2C_SMBUS_READ) {
            msg[1].len = 1;
        } else {
            msg[0].len = 2;
            msgbuf0[1] = data->byte;
        }
        break;
    case I2C_SMBUS_WORD_DATA:
        if (read_write == I2C_SMBUS_READ) {
            msg[1].len = 2;
        } else {
            msg[0].len = 3;
            // Words go low byte first: 0x1234 is sent as 0x34, then 0x12.
            msgbuf0[1] = u8(data->word & 0xff);
            msgbuf0[2] = u8(data->word >> 8);
        }
        break;
    case I2C_SMBUS_PROC_CALL:
        nmsgs = 2;
        // The reply has to be copied back whatever direction the caller passed, and the copy at
        // the end depends on this value.
        read_write = I2C_SMBUS_READ;
        msg[0].len = 3;
        msg[1].len = 2;
        msgbuf0[1] = u8(data->word & 0xff);
        msgbuf0[2] = u8(data->word >> 8);
        break;
    case I2C_SMBUS_BLOCK_DATA:
        if (read_write == I2C_SMBUS_READ) {
            // The device chooses the length, so the message starts with room for the count byte
            // alone and the adapter extends len once it has that count. The code check later
            // relies on the extended len.
            msg[1].flags |= I2C_M_RECV_LEN;
            msg[1].len = 1;
            i2c_smbus_try_get_dmabuf(&msg[1], 0);
        } else {
            // The two extra bytes are the command and the count. A block of 4 gives len 6, and the
            // copy below moves 5 bytes, the count and its data, in behind the command.
            msg[0].len = u16(data->block[0] + 2);
            i2c_smbus_try_get_dmabuf(&msg[0], command);
            memcpy(msg[0].buf + 1, data->block, size_t(msg[0].len - 1));
        }
        break;
    case I2C_SMBUS_BLOCK_PROC_CALL:
        nmsgs = 2;
        read_write = I2C_SMBUS_READ;
        msg[0].len = u16(data->block[0] + 2);
        msg[1].flags |= I2C_M_RECV_LEN;
        msg[1].len = 1;
        i2c_smbus_try_get_dmabuf(&msg[0], command);
        i2c_smbus_try_get_dmabuf(&msg[1], 0);
        memcpy(msg[0].buf + 1, data->block, size_t(msg[0].len - 1));
        break;
    case I2C_SMBUS_I2C_BLOCK_DATA:
        if (read_write == I2C_SMBUS_READ) {
            // No count travels on the wire here; the caller states in block[0] how many bytes to
            // read.
            msg[1].len = data->block[0];
            i2c_smbus_try_get_dmabuf(&msg[1], 0);
        } else {
            // The command is the one extra byte and the copy skips block[0], so a block of 4 gives
            // len 5.
            msg[0].len = u16(data->block[0] + 1);
            i2c_smbus_try_get_dmabuf(&msg[0], command);
            memcpy(msg[0].buf + 1, data->block + 1, data->block[0]);
        }
        break;
    default:
        dev_err(&adapter->dev, "Unsupported transaction %d\n", size);
        // Returning past the cleanup leaks nothing, because no buffer has been allocated on this
        // path.
        return -EOPNOTSUPP;
    }

    // A lone write carries its own code. A write followed by a read sends none; its CRC becomes
    // the seed for checking the read's code. A lone read starts from 0.
    if (wants_pec) {
        if (!(msg[0].flags & I2C_M_RD)) {
            if (nmsgs == 1)
                i2c_smbus_add_pec(&msg[0]);
            else
                partial_pec = i2c_smbus_msg_pec(0, &msg[0]);
        }
        // The device's code follows the data read.
        if (msg[nmsgs - 1].flags & I2C_M_RD)
            msg[nmsgs - 1].len++;
    }

    int status = __i2c_transfer(adapter, msg, nmsgs);
    if (status < 0)
        goto cleanup;
    // Fewer completed messages than requested counts as an I/O error, and a full count is turned
    // into 0 for the caller.
    if (status != nmsgs) {
        status = -EIO;
        goto cleanup;
    }
    status = 0;

    // Checked before anything is copied out, so a mismatch leaves the caller's data untouched.
    if (wants_pec && (msg[nmsgs - 1].flags & I2C_M_RD)) {
        status = i2c_smbus_check_pec(partial_pec, &msg[nmsgs - 1]);
        if (status < 0)
            goto cleanup;
    }

    if (read_write == I2C_SMBUS_READ) {
        switch (size) {
        // The single read message was message 0, so its byte landed in msgbuf0 and not in msgbuf1.
        case I2C_SMBUS_BYTE:
            data->byte = msgbuf0[0];
            break;
        case I2C_SMBUS_BYTE_DATA:
            data->byte = msgbuf1[0];
            break;
        case I2C_SMBUS_WORD_DATA:
        case I2C_SMBUS_PROC_CALL:
            data->word = u16(msgbuf1[0] | (msgbuf1[1] << 8));
            break;
        case I2C_SMBUS_I2C_BLOCK_DATA:
            memcpy(data->block + 1, msg[1].buf, data->block[0]);
            break;
        case I2C_SMBUS_BLOCK_DATA:
        case I2C_SMBUS_BLOCK_PROC_CALL:
            // The count comes from the device and sets the size of the copy below, so it is
            // bounded first. A count of 0 passes and copies just the count byte.
            if (msg[1].buf[0] > I2C_SMBUS_BLOCK_MAX) {
                dev_err(&adapter->dev, "Invalid block size returned: %d\n", msg[1].buf[0]);
                status = -EPROTO;
                goto cleanup;
            }
            memcpy(data->block, msg[1].buf, size_t(msg[1].buf[0] + 1));
            break;
        default:
            break;
        }
    }

// Success and failure both arrive here. Stack buffers lack the flag and are not passed to kfree.
cleanup:
    if (msg[0].flags & I2C_M_DMA_SAFE)
        kfree(msg[0].buf);
    if (msg[1].flags & I2C_M_DMA_SAFE)
        kfree(msg[1].buf);
    return status;
}

// Whether the transaction reads or writes through the data record.
static bool i2c_smbus_needs_data(char read_write, int protocol)
{
    // A byte write carries its value in the command, so it needs no record. Unknown protocols pass
    // this test and are refused with -EOPNOTSUPP if they reach the emulation.
    switch (protocol) {
    case I2C_SMBUS_QUICK: return false;
    case I2C_SMBUS_BYTE: return read_write == I2C_SMBUS_READ;
    case I2C_SMBUS_BYTE_DATA:
    case I2C_SMBUS_WORD_DATA:
    case I2C_SMBUS_PROC_CALL:
    case I2C_SMBUS_BLOCK_DATA:
    case I2C_SMBUS_BLOCK_PROC_CALL:
    case I2C_SMBUS_I2C_BLOCK_DATA: return true;
    default: return false;
    }
}

// Takes no lock itself, so the caller must already hold the bus, as i2c_smbus_xfer does.
int __i2c_smbus_xfer(i2c_adapter *adapter, u16 addr, u16 flags, char read_write, u8 command, int protocol,
                     smbus_payload *data)
{
    int res = __i2c_check_suspended(adapter);
    if (res)
        return res;

    // A transaction that needs data and has none would read or write through a null pointer.
    if (!data && i2c_smbus_needs_data(read_write, protocol))
        return -EINVAL;
    // These transactions take their count from the caller; a plain block read gets it from the
    // device and is exempt. The upper bound keeps the emulation inside its buffers: a full block
    // makes I2C_SMBUS_BLOCK_MAX + 2 bytes, and the code fills the last one.
    if (data && (protocol == I2C_SMBUS_BLOCK_PROC_CALL || protocol == I2C_SMBUS_I2C_BLOCK_DATA ||
                 (protocol == I2C_SMBUS_BLOCK_DATA && read_write == I2C_SMBUS_WRITE))) {
        if (data->block[0] < 1 || data->block[0] > I2C_SMBUS_BLOCK_MAX)
            return -EINVAL;
    }

    // Dropping the other client flags keeps them from being taken for message flags, such as the
    // direction or the DMA-safe mark that cleanup acts on.
    flags &= I2C_M_TEN | I2C_CLIENT_PEC | I2C_CLIENT_SCCB;

    auto xfer_func = adapter->algo->smbus_xfer;
    // In atomic mode the native atomic operation comes first. Failing that, an atomic message
    // transfer is preferred by clearing xfer_func, which leads to the emulation. With neither, the
    // ordinary operation stays.
    if (i2c_in_atomic_xfer_mode()) {
        if (adapter->algo->smbus_xfer_atomic)
            xfer_func = adapter->algo->smbus_xfer_atomic;
        else if (adapter->algo->xfer_atomic)
            xfer_func = nullptr;
    }

    if (xfer_func) {
        unsigned long orig_jiffies = jiffies;
        res = 0;
        // The first try is not a retry, so retries of 3 allows up to four calls. Only -EAGAIN
        // repeats, and not once the timeout has passed.
        for (int attempt = 0; attempt <= adapter->retries; attempt++) {
            res = xfer_func(adapter, addr, flags, read_write, command, protocol, data);
            if (res != -EAGAIN)
                break;
            if (time_after(jiffies, orig_jiffies + unsigned(adapter->timeout)))
                break;
        }
        // A transaction the controller cannot do natively is emulated when it can do messages.
        if (res != -EOPNOTSUPP || !adapter->algo->xfer)
            return res;
    }
    return i2c_smbus_xfer_emulated(adapter, addr, flags, read_write, command, protocol, data);
}

// Holds the bus segment across the whole transaction, retries and emulation included. If locking
// fails, nothing is held and nothing is unlocked.
int i2c_smbus_xfer(i2c_adapter *adapter, u16 addr, u16 flags, char read_write, u8 command, int protocol,
                   smbus_payload *data)
{
    int res = __i2c_lock_bus_helper(adapter);
    if (res)
        return res;
    res = __i2c_smbus_xfer(adapter, addr, flags, read_write, command, protocol, data);
    i2c_unlock_bus(adapter, I2C_LOCK_SEGMENT);
    return res;
}

// ---- accessors ---------------------------------------------------------------------------------

static int smbus_on(const i2c_client *client, char read_write, u8 command, int protocol, smbus_payload *data)
{
    return i2c_smbus_xfer(client->adapter, client->addr, client->flags, read_write, command, protocol, data);
}

// Like the other byte and word reads, returns the value as a non-negative int or a negative error;
// data is looked at only on success.
int i2c_smbus_read_byte(const i2c_client *client)
{
    smbus_payload data;
    int status = smbus_on(client, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, &data);
    return status < 0 ? status : data.byte;
}

int i2c_smbus_write_byte(const i2c_client *client, u8 value)
{
    return smbus_on(client, I2C_SMBUS_WRITE, value, I2C_SMBUS_BYTE, nullptr);
}

int i2c_smbus_read_byte_data(const i2c_client *client, u8 command)
{
    smbus_payload data;
    int status = smbus_on(client, I2C_SMBUS_READ, command, I2C_SMBUS_BYTE_DATA, &data);
    return status < 0 ? status : data.byte;
}

int i2c_smbus_write_byte_data(const i2c_client *client, u8 command, u8 value)
{
    smbus_payload data;
    data.byte = value;
    return smbus_on(client, I2C_SMBUS_WRITE, command, I2C_SMBUS_BYTE_DATA, &data);
}

int i2c_smbus_read_word_data(const i2c_client *client, u8 command)
{
    smbus_payload data;
    int status = smbus_on(client, I2C_SMBUS_READ, command, I2C_SMBUS_WORD_DATA, &data);
    return status < 0 ? status : data.word;
}

int i2c_smbus_write_word_data(const i2c_client *client, u8 command, u16 value)
{
    smbus_payload data;
    data.word = value;
    return smbus_on(client, I2C_SMBUS_WRITE, command, I2C_SMBUS_WORD_DATA, &data);
}

// The device picks the length, so values must have room for I2C_SMBUS_BLOCK_MAX bytes. Returns the
// number of bytes stored.
int i2c_smbus_read_block_data(const i2c_client *client, u8 command, u8 *values)
{
    smbus_payload data;
    int status = smbus_on(client, I2C_SMBUS_READ, command, I2C_SMBUS_BLOCK_DATA, &data);
    if (status)
        return status;
    memcpy(values, &data.block[1], data.block[0]);
    return data.block[0];
}

// A longer length is cut to I2C_SMBUS_BLOCK_MAX without telling the caller, and a length of 0 is
// refused with -EINVAL by the transfer's range check.
int i2c_smbus_write_block_data(const i2c_client *client, u8 command, u8 length, const u8 *values)
{
    smbus_payload data;
    if (length > I2C_SMBUS_BLOCK_MAX)
        length = I2C_SMBUS_BLOCK_MAX;
    data.block[0] = length;
    memcpy(&data.block[1], values, length);
    return smbus_on(client, I2C_SMBUS_WRITE, command, I2C_SMBUS_BLOCK_DATA, &data);
}

int i2c_smbus_read_i2c_block_data(const i2c_client *client, u8 command, u8 length, u8 *values)
{
    smbus_payload data;
    if (length > I2C_SMBUS_BLOCK_MAX)
        length = I2C_SMBUS_BLOCK_MAX;
    // Passes the requested length down; the same field gives the size of the copy and the return
    // value afterwards.
    data.block[0] = length;
    int status = smbus_on(client, I2C_SMBUS_READ, command, I2C_SMBUS_I2C_BLOCK_DATA, &data);
    if (status < 0)
        return status;
    memcpy(values, &data.block[1], data.block[0]);
    return data.block[0];
}

int i2c_smbus_write_i2c_block_data(const i2c_client *client, u8 command, u8 length, const u8 *values)
{
    smbus_payload data;
    if (length > I2C_SMBUS_BLOCK_MAX)
        length = I2C_SMBUS_BLOCK_MAX;
    data.block[0] = length;
    memcpy(data.block + 1, values, length);
    return smbus_on(client, I2C_SMBUS_WRITE, command, I2C_SMBUS_I2C_BLOCK_DATA, &data);
}

// Falls back from a block read to words and then bytes, treating command + i as the register of
// byte i. The fallback is a series of separate transactions with the bus released in between, so
// the bytes are not one snapshot, and an error can leave values partly filled.
int i2c_smbus_read_i2c_block_data_or_emulated(const i2c_client *client, u8 command, u8 length, u8 *values)
{
    i2c_adapter *adap = client->adapter;
    if (length > I2C_SMBUS_BLOCK_MAX)
        length = I2C_SMBUS_BLOCK_MAX;
    if (i2c_check_functionality(adap, I2C_FUNC_SMBUS_READ_I2C_BLOCK))
        return i2c_smbus_read_i2c_block_data(client, command, length, values);
    if (!i2c_check_functionality(adap, I2C_FUNC_SMBUS_READ_BYTE_DATA))
        return -EOPNOTSUPP;

    u8 i = 0;
    if (i2c_check_functionality(adap, I2C_FUNC_SMBUS_READ_WORD_DATA)) {
        // Reads pairs while two bytes remain. For a length of 5, words are read at offsets 0 and
        // 2, and the loop below fetches offset 4 as a byte.
        while (i + 2 <= length) {
            int status = i2c_smbus_read_word_data(client, u8(command + i));
            if (status < 0)
                return status;
            // The low byte is the one received first, so it belongs to the lower offset.
            values[i] = u8(status & 0xff);
            values[i + 1] = u8(status >> 8);
            i += 2;
        }
    }
    // Picks up the odd last byte after word reads, or the whole range when the adapter has no word
    // reads.
    while (i < length) {
        int status = i2c_smbus_read_byte_data(client, u8(command + i));
        if (status < 0)
            return status;
        values[i] = u8(status);
        i++;
    }
    return i;
}

} // namespace vorel
