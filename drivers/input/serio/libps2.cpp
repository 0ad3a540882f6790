// The PS/2 command engine.  The command path changes the flags, outcome and reply buffer with
// the port's reception paused (its lock held); the interrupt path changes them under the same
// lock.  The command path sleeps only with reception resumed.
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/jiffies.h>
#include <vorel/libps2.h>
#include <vorel/printk.h>
#include <vorel/string.h>

namespace vorel {

namespace {

constexpr unsigned PS2_CMD_TIMEOUT_MS = 200;
constexpr unsigned PS2_RESET_TIMEOUT_MS = 1000;
constexpr u8 PS2_RET_NOTHING = 1;

// One byte with up to max_attempts tries while the device asks for a resend; called and
// returning with reception paused.
int ps2_do_sendbyte(ps2dev *ps2dev, u8 byte, unsigned int timeout, unsigned int max_attempts)
{
    serio_port *serio = ps2dev->serio;
    int error = 0;
    unsigned attempt = 0;
    do {
        ps2dev->nak = PS2_RET_NOTHING;
        ps2dev->flags |= PS2_FLAG_ACK;
        serio_continue_rx(serio);
        error = serio_write(serio, byte);
        if (!error)
            wait_event_timeout(ps2dev->wait, !(ps2dev->flags & PS2_FLAG_ACK), msecs_to_jiffies(timeout));
        serio_pause_rx(serio);
        if (error)
            break;
    } while (ps2dev->nak == PS2_RET_NAK && ++attempt < max_attempts);
    ps2dev->flags &= ~PS2_FLAG_ACK;
    if (error)
        return error;
    switch (ps2dev->nak) {
    case 0:
        return 0;
    case PS2_RET_NAK:
        return -EAGAIN;
    case PS2_RET_ERR:
        return -EPROTO;
    default:
        return -EIO;
    }
}

mutex *ps2_cmd_lock(ps2dev *ps2dev) { return ps2dev->serio->ps2_cmd_mutex ? ps2dev->serio->ps2_cmd_mutex : &ps2dev->cmd_mutex; }

// What remains of the reply wait once the first byte is in; a zero ends it.
unsigned long ps2_adjust_timeout(ps2dev *ps2dev, unsigned int command, unsigned long timeout)
{
    switch (command) {
    case PS2_CMD_RESET_BAT:
        // The second byte, the device id, is sent at once after the self-test result.
        if (timeout > msecs_to_jiffies(100))
            timeout = msecs_to_jiffies(100);
        break;
    case PS2_CMD_GETID:
        // A device that reset itself says 0xaa: the id will not follow.
        if (ps2dev->cmdbuf[1] == PS2_RET_BAT) {
            serio_pause_rx(ps2dev->serio);
            ps2dev->flags = 0;
            serio_continue_rx(ps2dev->serio);
            timeout = 0;
        }
        // Only keyboards send a second id byte.
        if (!ps2_is_keyboard_id(ps2dev->cmdbuf[1])) {
            serio_pause_rx(ps2dev->serio);
            ps2dev->flags = 0;
            ps2dev->cmdcnt = 0;
            serio_continue_rx(ps2dev->serio);
            timeout = 0;
        }
        break;
    default:
        break;
    }
    return timeout;
}

// A reply byte; called under the port lock.
void ps2_handle_response(ps2dev *ps2dev, u8 data)
{
    if (ps2dev->cmdcnt)
        ps2dev->cmdbuf[--ps2dev->cmdcnt] = data;
    if (ps2dev->flags & PS2_FLAG_CMD1) {
        ps2dev->flags &= ~PS2_FLAG_CMD1;
        if (ps2dev->cmdcnt)
            wake_up(&ps2dev->wait);
    }
    if (!ps2dev->cmdcnt) {
        ps2dev->flags &= ~PS2_FLAG_CMD;
        wake_up(&ps2dev->wait);
    }
}

// A byte while an acknowledgement is awaited; called under the port lock.
void ps2_handle_ack(ps2dev *ps2dev, u8 data)
{
    switch (data) {
    case PS2_RET_ACK:
        ps2dev->nak = 0;
        break;
    case PS2_RET_NAK:
        ps2dev->flags |= PS2_FLAG_NAK;
        ps2dev->nak = PS2_RET_NAK;
        break;
    case PS2_RET_ERR:
        if (ps2dev->flags & PS2_FLAG_NAK) {
            ps2dev->flags &= ~PS2_FLAG_NAK;
            ps2dev->nak = PS2_RET_ERR;
            break;
        }
        fallthrough;
    // Some mice skip the acknowledgement of get id and answer with their id at once.
    case 0x00:
    case 0x03:
    case 0x04:
        if (ps2dev->flags & PS2_FLAG_WAITID) {
            ps2dev->nak = 0;
            break;
        }
        fallthrough;
    default:
        // Not an acknowledgement: the device was still sending.  For commands used during
        // normal operation (LEDs, repeat rate) the byte is ordinary input.
        if (ps2dev->flags & PS2_FLAG_PASS_NOACK)
            ps2dev->receive_handler(ps2dev, data);
        ps2dev->flags &= ~(PS2_FLAG_WAITID | PS2_FLAG_PASS_NOACK);
        return;
    }
    if (ps2dev->nak != PS2_RET_NAK)
        ps2dev->flags &= ~PS2_FLAG_NAK;
    ps2dev->flags &= ~PS2_FLAG_ACK;
    if (!ps2dev->nak && data != PS2_RET_ACK)
        ps2_handle_response(ps2dev, data);
    else
        wake_up(&ps2dev->wait);
}

// A byte the driver judged erroneous ends whatever wait is going on.
void ps2_cleanup(ps2dev *ps2dev)
{
    unsigned long old_flags = ps2dev->flags;
    ps2dev->flags &= PS2_FLAG_NAK;
    if (old_flags & PS2_FLAG_ACK)
        ps2dev->nak = PS2_RET_NOTHING;
    if (old_flags & (PS2_FLAG_ACK | PS2_FLAG_CMD))
        wake_up(&ps2dev->wait);
}

} // namespace

void ps2_begin_command(ps2dev *ps2dev) { mutex_lock(ps2_cmd_lock(ps2dev)); }

void ps2_end_command(ps2dev *ps2dev) { mutex_unlock(ps2_cmd_lock(ps2dev)); }

int ps2_sendbyte(ps2dev *ps2dev, u8 byte, unsigned int timeout)
{
    serio_pause_rx(ps2dev->serio);
    int retval = ps2_do_sendbyte(ps2dev, byte, timeout, 1);
    serio_continue_rx(ps2dev->serio);
    return retval;
}

void ps2_drain(ps2dev *ps2dev, size_t maxbytes, unsigned int timeout)
{
    if (maxbytes > sizeof ps2dev->cmdbuf) {
        WARN_ON(1);
        maxbytes = sizeof ps2dev->cmdbuf;
    }
    ps2_begin_command(ps2dev);
    serio_pause_rx(ps2dev->serio);
    ps2dev->flags = PS2_FLAG_CMD;
    ps2dev->cmdcnt = u8(maxbytes);
    serio_continue_rx(ps2dev->serio);
    wait_event_timeout(ps2dev->wait, !(ps2dev->flags & PS2_FLAG_CMD), msecs_to_jiffies(timeout));
    // Bytes that come after the wait are the device's input again.
    serio_pause_rx(ps2dev->serio);
    ps2dev->flags = 0;
    ps2dev->cmdcnt = 0;
    serio_continue_rx(ps2dev->serio);
    ps2_end_command(ps2dev);
}

bool ps2_is_keyboard_id(u8 id_byte)
{
    static constexpr u8 keyboard_ids[] = {0xab, 0xac, 0x2b, 0x5d, 0x60, 0x47};
    return memchr(keyboard_ids, id_byte, sizeof keyboard_ids) != nullptr;
}

int __ps2_command(ps2dev *ps2dev, u8 *param, unsigned int command)
{
    unsigned int send = (command >> 12) & 0xf;
    unsigned int receive = (command >> 8) & 0xf;
    if (receive > sizeof ps2dev->cmdbuf || (send && !param)) {
        WARN_ON(1);
        return -EINVAL;
    }
    u8 send_param[16];
    memcpy(send_param, param, send);
    serio_port *serio = ps2dev->serio;
    serio_pause_rx(serio);
    ps2dev->cmdcnt = u8(receive);
    switch (command) {
    case PS2_CMD_GETID:
        ps2dev->flags = PS2_FLAG_WAITID;
        break;
    case PS2_CMD_SETLEDS:
    case PS2_CMD_EX_SETLEDS:
    case PS2_CMD_SETREP:
        ps2dev->flags = PS2_FLAG_PASS_NOACK;
        break;
    default:
        ps2dev->flags = 0;
        break;
    }
    if (receive) {
        // The reply fills the buffer from its end; preload what the caller put there.
        ps2dev->flags |= PS2_FLAG_CMD | PS2_FLAG_CMD1;
        for (unsigned i = 0; i < receive; i++)
            ps2dev->cmdbuf[(receive - 1) - i] = param ? param[i] : 0;
    }
    int rc = ps2_do_sendbyte(ps2dev, u8(command), command == PS2_CMD_RESET_BAT ? PS2_RESET_TIMEOUT_MS : PS2_CMD_TIMEOUT_MS, 2);
    if (!rc) {
        for (unsigned i = 0; i < send && !rc; i++)
            rc = ps2_do_sendbyte(ps2dev, send_param[i], PS2_CMD_TIMEOUT_MS, 2);
    }
    if (!rc) {
        serio_continue_rx(serio);
        unsigned long timeout = msecs_to_jiffies(command == PS2_CMD_RESET_BAT ? 4000 : 500);
        timeout = wait_event_timeout(ps2dev->wait, !(ps2dev->flags & PS2_FLAG_CMD1), timeout);
        if (ps2dev->cmdcnt && !(ps2dev->flags & PS2_FLAG_CMD1)) {
            timeout = ps2_adjust_timeout(ps2dev, command, timeout);
            wait_event_timeout(ps2dev->wait, !(ps2dev->flags & PS2_FLAG_CMD), timeout);
        }
        serio_pause_rx(serio);
        if (param)
            for (unsigned i = 0; i < receive; i++)
                param[i] = ps2dev->cmdbuf[(receive - 1) - i];
        // A reset whose id byte did not come is still a good reset.
        if (ps2dev->cmdcnt && (command != PS2_CMD_RESET_BAT || ps2dev->cmdcnt != 1))
            rc = -EPROTO;
    }
    ps2dev->flags = 0;
    serio_continue_rx(serio);
    // A device still asking for a resend after the retries broke the protocol.
    return rc == -EAGAIN ? -EPROTO : rc;
}

int ps2_command(ps2dev *ps2dev, u8 *param, unsigned int command)
{
    ps2_begin_command(ps2dev);
    int rc = __ps2_command(ps2dev, param, command);
    ps2_end_command(ps2dev);
    return rc;
}

int ps2_sliced_command(ps2dev *ps2dev, u8 command)
{
    ps2_begin_command(ps2dev);
    int retval = __ps2_command(ps2dev, nullptr, PS2_CMD_SETSCALE11);
    for (int i = 6; i >= 0 && !retval; i -= 2) {
        u8 d = (command >> i) & 3;
        retval = __ps2_command(ps2dev, &d, PS2_CMD_SETRES);
    }
    ps2_end_command(ps2dev);
    return retval;
}

void ps2_init(ps2dev *ps2dev, serio_port *serio, ps2_pre_receive_handler_t pre_receive_handler,
              ps2_receive_handler_t receive_handler)
{
    ps2dev->pre_receive_handler = pre_receive_handler;
    ps2dev->receive_handler = receive_handler;
    mutex_init(&ps2dev->cmd_mutex);
    init_waitqueue_head(&ps2dev->wait);
    ps2dev->serio = serio;
    serio_set_drvdata(serio, ps2dev);
}

irqreturn_t ps2_interrupt(serio_port *serio, u8 data, unsigned int flags)
{
    auto *ps2dev = static_cast<struct ps2dev *>(serio_get_drvdata(serio));
    switch (ps2dev->pre_receive_handler(ps2dev, data, flags)) {
    case PS2_ERROR:
        ps2_cleanup(ps2dev);
        return IRQ_HANDLED;
    case PS2_IGNORE:
        return IRQ_HANDLED;
    case PS2_PROCESS:
        break;
    }
    if (ps2dev->flags & PS2_FLAG_ACK)
        ps2_handle_ack(ps2dev, data);
    else if (ps2dev->flags & PS2_FLAG_CMD)
        ps2_handle_response(ps2dev, data);
    else
        ps2dev->receive_handler(ps2dev, data);
    return IRQ_HANDLED;
}

} // namespace vorel
