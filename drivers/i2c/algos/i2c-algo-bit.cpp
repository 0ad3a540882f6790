// The bit-banging I2C algorithm: start, repeated start and stop conditions, bytes out with the
// device's acknowledge and bytes in with the master's, 7- and 10-bit addressing with retries,
// the protocol-mangling message flags and SMBus block reads whose length the device sends.
// Timing is busy waits of the half period; a device may stretch the clock (hold SCL low) up to
// the time-out when SCL can be read.  The algorithm keeps no state between calls: everything
// runs under the adapter's bus lock.
#include <asm/delay.h>

#include <vorel/errno.h>
#include <vorel/i2c-algo-bit.h>
#include <vorel/jiffies.h>
#include <vorel/moduleparam.h>
#include <vorel/preempt.h>
#include <vorel/sched.h>

namespace vorel {

int i2c_algo_bit_test;
module_param_named("i2c_algo_bit.", bit_test, i2c_algo_bit_test, int, 0444);

static i2c_bit_ops *bit_ops(i2c_adapter *adap) { return static_cast<i2c_bit_ops *>(adap->algo_data); }

static void setsda(i2c_bit_ops *b, int val) { b->set_sda(b->data, val); }
static void setscl(i2c_bit_ops *b, int val) { b->set_scl(b->data, val); }
static int getsda(i2c_bit_ops *b) { return b->get_sda(b->data); }
static int getscl(i2c_bit_ops *b) { return b->get_scl(b->data); }

// ---- line primitives ---------------------------------------------------------------------------

static void sdalo(i2c_bit_ops *b)
{
    setsda(b, 0);
    udelay(unsigned((b->udelay + 1) / 2));
}

static void sdahi(i2c_bit_ops *b)
{
    setsda(b, 1);
    udelay(unsigned((b->udelay + 1) / 2));
}

static void scllo(i2c_bit_ops *b)
{
    setscl(b, 0);
    udelay(unsigned(b->udelay / 2));
}

// Releases SCL and, when it can be read, waits while a device holds it low.
static int sclhi(i2c_bit_ops *b)
{
    setscl(b, 1);
    if (b->get_scl) {
        unsigned long start = jiffies;
        while (!getscl(b)) {
            if (time_after(jiffies, start + unsigned(b->timeout))) {
                // It may have been released while this task was away.
                if (getscl(b))
                    break;
                return -ETIMEDOUT;
            }
            cpu_relax();
        }
    }
    udelay(unsigned(b->udelay));
    return 0;
}

static void i2c_start(i2c_bit_ops *b)
{
    // SCL and SDA are high: SDA falls.
    setsda(b, 0);
    udelay(unsigned(b->udelay));
    scllo(b);
}

static void i2c_repstart(i2c_bit_ops *b)
{
    // SCL is low: both go high, then SDA falls.
    sdahi(b);
    sclhi(b);
    setsda(b, 0);
    udelay(unsigned(b->udelay));
    scllo(b);
}

static void i2c_stop(i2c_bit_ops *b)
{
    // SCL is low: SDA low, SCL high, then SDA rises.
    sdalo(b);
    sclhi(b);
    setsda(b, 1);
    udelay(unsigned(b->udelay));
}

// Sends a byte: 1 when the device acknowledged it, 0 when not, or -ETIMEDOUT.
static int i2c_outb(i2c_bit_ops *b, u8 c)
{
    for (int i = 7; i >= 0; i--) {
        setsda(b, (c >> i) & 1);
        udelay(unsigned((b->udelay + 1) / 2));
        if (sclhi(b) < 0)
            return -ETIMEDOUT;
        scllo(b);
    }
    sdahi(b);
    if (sclhi(b) < 0)
        return -ETIMEDOUT;
    // The device pulls SDA low to acknowledge; a line that cannot be read counts as acknowledged.
    int ack = b->get_sda ? !getsda(b) : 1;
    scllo(b);
    return ack;
}

// Reads a byte, or -ETIMEDOUT.
static int i2c_inb(i2c_bit_ops *b)
{
    u8 indata = 0;
    sdahi(b);
    for (int i = 0; i < 8; i++) {
        if (sclhi(b) < 0)
            return -ETIMEDOUT;
        indata = u8(indata << 1);
        if (getsda(b))
            indata |= 0x01;
        setscl(b, 0);
        udelay(unsigned(i == 7 ? b->udelay / 2 : b->udelay));
    }
    return indata;
}

// ---- the bus test ------------------------------------------------------------------------------

static int test_bus(i2c_adapter *i2c_adap)
{
    i2c_bit_ops *b = bit_ops(i2c_adap);
    const char *name = i2c_adap->name;
    if (b->pre_transfer && b->pre_transfer(i2c_adap) < 0)
        return -ENODEV;
    if (!b->get_sda)
        pr_info("%s: SDA is write-only, testing not possible\n", name);
    if (!b->get_scl)
        pr_info("%s: SCL is write-only, testing not possible\n", name);

    int sda = b->get_sda ? getsda(b) : 1;
    int scl = b->get_scl ? getscl(b) : 1;
    if (!scl || !sda)
        pr_warn("%s: bus seems to be busy (scl=%d, sda=%d)\n", name, scl, sda);

    sdalo(b);
    if (b->get_sda && getsda(b)) {
        pr_warn("%s: SDA stuck high!\n", name);
        goto bailout;
    }
    if (b->get_scl && !getscl(b)) {
        pr_warn("%s: SCL unexpected low while pulling SDA low!\n", name);
        goto bailout;
    }
    sdahi(b);
    if (b->get_sda && !getsda(b)) {
        pr_warn("%s: SDA stuck low!\n", name);
        goto bailout;
    }
    if (b->get_scl && !getscl(b)) {
        pr_warn("%s: SCL unexpected low while pulling SDA high!\n", name);
        goto bailout;
    }
    scllo(b);
    if (b->get_scl && getscl(b)) {
        pr_warn("%s: SCL stuck high!\n", name);
        goto bailout;
    }
    if (b->get_sda && !getsda(b)) {
        pr_warn("%s: SDA unexpected low while pulling SCL low!\n", name);
        goto bailout;
    }
    sclhi(b);
    if (b->get_scl && !getscl(b)) {
        pr_warn("%s: SCL stuck low!\n", name);
        goto bailout;
    }
    if (b->get_sda && !getsda(b)) {
        pr_warn("%s: SDA unexpected low while pulling SCL high!\n", name);
        goto bailout;
    }
    if (b->post_transfer)
        b->post_transfer(i2c_adap);
    pr_info("%s: Test OK\n", name);
    return 0;

bailout:
    sdahi(b);
    sclhi(b);
    if (b->post_transfer)
        b->post_transfer(i2c_adap);
    return -ENODEV;
}

// ---- transfers ---------------------------------------------------------------------------------

// Sends an address byte, trying again after a stop and a start while it is not acknowledged.
static int try_address(i2c_adapter *i2c_adap, u8 addr, int retries)
{
    i2c_bit_ops *b = bit_ops(i2c_adap);
    int ret = 0;
    for (int i = 0; i <= retries; i++) {
        ret = i2c_outb(b, addr);
        if (ret == 1 || i == retries)
            break;
        i2c_stop(b);
        udelay(unsigned(b->udelay));
        // Atomic transfers (late shutdown, interrupts or preemption off) cannot give way.
        if (preemptible())
            yield();
        i2c_start(b);
    }
    return ret;
}

static int bit_doAddress(i2c_adapter *i2c_adap, const i2c_message *msg)
{
    i2c_bit_ops *b = bit_ops(i2c_adap);
    u16 flags = msg->flags;
    bool nak_ok = flags & I2C_M_IGNORE_NAK;
    int retries = nak_ok ? 0 : i2c_adap->retries;
    int ret;
    if (flags & I2C_M_TEN) {
        // 11110 and the address's two high bits, then its low byte; a read repeats the first
        // byte with the read bit after a repeated start.
        u8 addr = u8(0xf0 | ((msg->addr >> 7) & 0x06));
        ret = try_address(i2c_adap, addr, retries);
        if (ret != 1 && !nak_ok) {
            dev_err(&i2c_adap->dev, "died at extended address code\n");
            return -ENXIO;
        }
        ret = i2c_outb(b, u8(msg->addr & 0xff));
        if (ret != 1 && !nak_ok) {
            dev_err(&i2c_adap->dev, "died at 2nd address code\n");
            return -ENXIO;
        }
        if (flags & I2C_M_RD) {
            i2c_repstart(b);
            addr |= 0x01;
            ret = try_address(i2c_adap, addr, retries);
            if (ret != 1 && !nak_ok) {
                dev_err(&i2c_adap->dev, "died at repeated address code\n");
                return -EIO;
            }
        }
    } else {
        u8 addr = i2c_8bit_addr_from_msg(msg);
        if (flags & I2C_M_REV_DIR_ADDR)
            addr ^= 1;
        ret = try_address(i2c_adap, addr, retries);
        if (ret != 1 && !nak_ok)
            return -ENXIO;
    }
    return 0;
}

static int sendbytes(i2c_adapter *i2c_adap, const i2c_message *msg)
{
    i2c_bit_ops *b = bit_ops(i2c_adap);
    bool nak_ok = msg->flags & I2C_M_IGNORE_NAK;
    int wrcount = 0;
    for (int i = 0; i < msg->len; i++) {
        int retval = i2c_outb(b, msg->buf[i]);
        if (retval > 0 || (nak_ok && retval == 0)) {
            wrcount++;
        } else if (retval == 0) {
            dev_err(&i2c_adap->dev, "sendbytes: NAK bailout.\n");
            return -EIO;
        } else {
            dev_err(&i2c_adap->dev, "sendbytes: error %d\n", retval);
            return retval;
        }
    }
    return wrcount;
}

// The master's acknowledge (is_ack) or not-acknowledge after a byte it read.
static int acknak(i2c_adapter *i2c_adap, bool is_ack)
{
    i2c_bit_ops *b = bit_ops(i2c_adap);
    if (is_ack)
        setsda(b, 0);
    udelay(unsigned((b->udelay + 1) / 2));
    if (sclhi(b) < 0) {
        dev_err(&i2c_adap->dev, "readbytes: ack/nak timeout\n");
        return -ETIMEDOUT;
    }
    scllo(b);
    return 0;
}

static int readbytes(i2c_adapter *i2c_adap, i2c_message *msg)
{
    i2c_bit_ops *b = bit_ops(i2c_adap);
    if (!b->get_sda)
        return -EOPNOTSUPP;
    int rdcount = 0;
    u8 *temp = msg->buf;
    int count = msg->len;
    const u16 flags = msg->flags;
    while (count > 0) {
        int inval = i2c_inb(b);
        if (inval < 0)
            break; // the read timed out: the message ends short
        *temp++ = u8(inval);
        rdcount++;
        count--;
        // An SMBus block read: the first byte is the count that follows.
        if (rdcount == 1 && (flags & I2C_M_RECV_LEN)) {
            if (inval <= 0 || inval > I2C_SMBUS_BLOCK_MAX) {
                if (!(flags & I2C_M_NO_RD_ACK))
                    acknak(i2c_adap, false);
                dev_err(&i2c_adap->dev, "readbytes: invalid block length (%d)\n", inval);
                return -EPROTO;
            }
            count += inval;
            msg->len = u16(msg->len + inval);
        }
        if (!(flags & I2C_M_NO_RD_ACK)) {
            int ret = acknak(i2c_adap, count > 0);
            if (ret < 0)
                return ret;
        }
    }
    return rdcount;
}

int bit_xfer(i2c_adapter *i2c_adap, i2c_message *msgs, int num)
{
    i2c_bit_ops *b = bit_ops(i2c_adap);
    int ret;
    if (b->pre_transfer) {
        ret = b->pre_transfer(i2c_adap);
        if (ret < 0)
            return ret;
    }
    i2c_start(b);
    int i;
    for (i = 0; i < num; i++) {
        i2c_message *pmsg = &msgs[i];
        bool nak_ok = pmsg->flags & I2C_M_IGNORE_NAK;
        if (!(pmsg->flags & I2C_M_NOSTART)) {
            if (i) {
                if (msgs[i - 1].flags & I2C_M_STOP) {
                    i2c_stop(b);
                    i2c_start(b);
                } else {
                    i2c_repstart(b);
                }
            }
            ret = bit_doAddress(i2c_adap, pmsg);
            if (ret != 0 && !nak_ok)
                goto bailout;
        }
        ret = pmsg->flags & I2C_M_RD ? readbytes(i2c_adap, pmsg) : sendbytes(i2c_adap, pmsg);
        if (ret < pmsg->len) {
            if (ret >= 0)
                ret = -EIO;
            goto bailout;
        }
    }
    ret = i;

bailout:
    i2c_stop(b);
    if (b->post_transfer)
        b->post_transfer(i2c_adap);
    return ret;
}

int bit_xfer_atomic(i2c_adapter *i2c_adap, i2c_message *msgs, int num)
{
    if (!bit_ops(i2c_adap)->can_do_atomic)
        dev_warn(&i2c_adap->dev, "not flagged for atomic transfers\n");
    return bit_xfer(i2c_adap, msgs, num);
}

static u32 bit_func(i2c_adapter *)
{
    return I2C_FUNC_I2C | I2C_FUNC_10BIT_ADDR | I2C_FUNC_PROTOCOL_MANGLING | I2C_FUNC_SMBUS_PEC | I2C_FUNC_NOSTART |
           I2C_FUNC_SMBUS_BLOCK_PROC_CALL | I2C_FUNC_SMBUS_QUICK | I2C_FUNC_SMBUS_READ_BYTE |
           I2C_FUNC_SMBUS_WRITE_BYTE | I2C_FUNC_SMBUS_READ_BYTE_DATA | I2C_FUNC_SMBUS_WRITE_BYTE_DATA |
           I2C_FUNC_SMBUS_READ_WORD_DATA | I2C_FUNC_SMBUS_WRITE_WORD_DATA | I2C_FUNC_SMBUS_PROC_CALL |
           I2C_FUNC_SMBUS_READ_BLOCK_DATA | I2C_FUNC_SMBUS_WRITE_BLOCK_DATA | I2C_FUNC_SMBUS_READ_I2C_BLOCK |
           I2C_FUNC_SMBUS_WRITE_I2C_BLOCK;
}

const i2c_algorithm i2c_bit_algo = {
    .xfer = bit_xfer,
    .xfer_atomic = bit_xfer_atomic,
    .functionality = bit_func,
};

static constexpr i2c_quirks i2c_bit_quirk_no_clk_stretch = {.flags = I2C_AQ_NO_CLK_STRETCH};

static int __i2c_bit_add_bus(i2c_adapter *adap, int (*add_adapter)(i2c_adapter *))
{
    i2c_bit_ops *b = bit_ops(adap);
    if (i2c_algo_bit_test) {
        int ret = test_bus(adap);
        if (i2c_algo_bit_test >= 2 && ret < 0)
            return -ENODEV;
    }
    adap->algo = &i2c_bit_algo;
    adap->retries = 3;
    if (!b->get_scl)
        adap->quirks = &i2c_bit_quirk_no_clk_stretch;

    int ret = add_adapter(adap);
    if (ret < 0)
        return ret;

    if (!b->get_sda)
        dev_warn(&adap->dev, "Not I2C compliant: can't read SDA\n");
    if (!b->get_scl)
        dev_warn(&adap->dev, "Not I2C compliant: can't read SCL\n");
    if (!b->get_sda || !b->get_scl)
        dev_warn(&adap->dev, "Bus may be unreliable\n");
    return 0;
}

int i2c_bit_add_bus(i2c_adapter *adap) { return __i2c_bit_add_bus(adap, i2c_add_adapter); }

int i2c_bit_add_numbered_bus(i2c_adapter *adap) { return __i2c_bit_add_bus(adap, i2c_add_numbered_adapter); }

} // namespace vorel
