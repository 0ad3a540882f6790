// The mouse device: mice, touchpads, touchscreens and tablets as byte streams in the PS/2
// mouse protocol.  Each matching input device gets "mouse%d"; the mixed device "mice" (and
// the miscellaneous device "psaux") carries the motion and buttons of all of them.  A reader
// switches its stream into a wheel-mouse dialect by writing the sample-rate sequences real
// wheel mice recognise, and gets the replies a PS/2 mouse gives to its commands.
#include <vorel/bitops.h>
#include <vorel/blkdev.h>
#include <vorel/cdev.h>
#include <vorel/device.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fcntl.h>
#include <vorel/fs.h>
#include <vorel/init.h>
#include <vorel/input.h>
#include <vorel/jiffies.h>
#include <vorel/miscdevice.h>
#include <vorel/moduleparam.h>
#include <vorel/poll.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>
#include <vorel/wait.h>

#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/poll.h>

#include "input-core.h"

namespace vorel {

// The virtual screen absolute devices are mapped onto, and the longest touch that is a tap.
unsigned int mousedev_xres = 1024;
unsigned int mousedev_yres = 768;
unsigned int mousedev_tap_time = 200;
module_param_named("mousedev.", xres, mousedev_xres, uint, 0644);
module_param_named("mousedev.", yres, mousedev_yres, uint, 0644);
module_param_named("mousedev.", tap_time, mousedev_tap_time, uint, 0644);

namespace {

constexpr int MOUSEDEV_MINOR_BASE = 32;
// Minors 32 to 62 are for single devices; 63, the next one, is the mixed device.
constexpr unsigned MOUSEDEV_MINORS = 31;
constexpr int MOUSEDEV_MIX = 63;
constexpr int PSMOUSE_MINOR = 1;
constexpr unsigned PACKET_QUEUE_LEN = 16;
constexpr int FRACTION_DENOM = 128;

constexpr unsigned KEY_TOUCH = 330, KEY_TOOL_FINGER = 325, KEY_JOYSTICK_TRIGGER = 288;
constexpr unsigned ABS_X = 0, ABS_Y = 1;
constexpr unsigned REL_X = 0, REL_Y = 1, REL_WHEEL = 8;

enum mousedev_mode { MOUSEDEV_EMUL_PS2 = 0, MOUSEDEV_EMUL_IMPS = 1, MOUSEDEV_EMUL_EXPS = 2 };

// What the events since the last sync add up to. Motion and abs_event are cleared after each
// report, while buttons is lasting state with one bit per button index.
struct mousedev_hw_data {
    int dx, dy, dz;
    int x, y;
    int abs_event;
    unsigned long buttons;
};

// Used for single devices and for the mixed one, which has no input device behind it. open_device
// and close_device hide that difference from the file operations.
struct mousedev : input_handler_device {
    wait_queue_head wait;
    list_head mixdev_node;
    bool opened_by_mixdev;

    mousedev_hw_data packet;
    unsigned int pkt_count;
    // The last four positions per axis, a ring addressed by pkt_count through fx and fy.
    int old_x[4], old_y[4];
    int frac_dx, frac_dy;
    unsigned long touch;

    int (*open_device)(mousedev *m);
    void (*close_device)(mousedev *m);
};

struct mousedev_motion {
    int dx, dy, dz;
    unsigned long buttons;
};

// One open file. packets is a ring in which the event side adds at head and the reader takes from
// tail, both under packet_lock. ps2 holds the bytes being handed out: bufsiz is their number and
// buffer how many are still unread, so a packet may be fetched in pieces.
struct mousedev_client {
    fasync_struct *fasync;
    mousedev *mousedev_;
    list_head node;

    mousedev_motion packets[PACKET_QUEUE_LEN];
    unsigned int head, tail;
    spinlock_t packet_lock;
    // The pointer on the virtual screen as this reader knows it; absolute positions become motion
    // by comparison with it.
    int pos_x, pos_y;

    u8 ps2[6];
    bool ready;
    unsigned char buffer, bufsiz;
    unsigned char imexseq, impsseq;
    mousedev_mode mode;
    // The buttons in the last packet that emptied the ring; a difference from them is news even
    // without motion.
    unsigned long last_buttons;
};

// The sample-rate sequences that switch a reader to the five-button and the wheel dialect.
constexpr u8 mousedev_imex_seq[] = {0xf3, 200, 0xf3, 200, 0xf3, 80};
constexpr u8 mousedev_imps_seq[] = {0xf3, 200, 0xf3, 100, 0xf3, 80};

mousedev *mousedev_mix;
// Added to, removed from and walked under the mixed device's mutex_; a listed member holds a
// reference to its device.
list_head mousedev_mix_list = LIST_HEAD_INIT(mousedev_mix_list);

// The position i packets back. The mask makes the index wrap: at pkt_count 5, i = 0 is slot 1 and
// i = 2 is slot 3.
int &fx(mousedev *m, unsigned i) { return m->old_x[(m->pkt_count - i) & 3]; }
int &fy(mousedev *m, unsigned i) { return m->old_y[(m->pkt_count - i) & 3]; }

int clamp_int(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }
// The parameters can be written at run time, so the value is loaded once per call.
int xres() { return int(READ_ONCE(mousedev_xres)); }
int yres() { return int(READ_ONCE(mousedev_yres)); }

// A touchpad's position: the motion since two packets back, in 1/128 units kept between
// packets, scaled to 256 per axis range.
void mousedev_touchpad_event(input_dev *dev, mousedev *m, unsigned code, int value)
{
    const axis_info &ax = dev->absinfo[ABS_X];
    s64 size = s64(ax.maximum) - ax.minimum;
    if (size == 0)
        size = 256 * 2;
    switch (code) {
    case ABS_X: {
        fx(m, 0) = value;
        // The first two packets of a touch just fill the history. Without that wait, a finger set
        // down elsewhere would make the pointer jump by the distance from the old place.
        if (m->touch && m->pkt_count >= 2) {
            // The remainder is carried over so that slow motion isn't lost. On an axis range of
            // 1024, a difference of 3 gives 3 * 256 * 128 / 1024 = 96, so dx is 0 and 96 is kept;
            // the next 3 makes 192, so dx is 1 and 64 is kept.
            s64 tmp = ((s64(value) - fx(m, 2)) * 256 * FRACTION_DENOM) / size + m->frac_dx;
            m->packet.dx = int(tmp / FRACTION_DENOM);
            m->frac_dx = int(tmp - s64(m->packet.dx) * FRACTION_DENOM);
        }
        break;
    }
    case ABS_Y: {
        fy(m, 0) = value;
        if (m->touch && m->pkt_count >= 2) {
            // The Y range scales as the X range does, so that both axes move alike.
            s64 tmp = -((s64(value) - fy(m, 2)) * 256 * FRACTION_DENOM) / size + m->frac_dy;
            m->packet.dy = int(tmp / FRACTION_DENOM);
            m->frac_dy = int(tmp - s64(m->packet.dy) * FRACTION_DENOM);
        }
        break;
    }
    }
}

// An absolute device's position on the virtual screen (Y grows downwards on the screen).
void mousedev_abs_event(input_dev *dev, mousedev *m, unsigned code, int value)
{
    if (code != ABS_X && code != ABS_Y)
        return;
    const axis_info &ax = dev->absinfo[code];
    int res = code == ABS_X ? xres() : yres();
    s64 size = s64(ax.maximum) - ax.minimum;
    if (size == 0)
        size = res ? res : 1;
    value = clamp_int(value, ax.minimum, ax.maximum);
    // With an axis of 0 to 4095 and a width of 1024, the value 2048 maps to 512. For Y with a
    // height of 768, the value 1024 maps to 192 and is stored as 768 - 192 = 576, so that upwards
    // counts as positive.
    int pos = int((s64(value) - ax.minimum) * res / size);
    if (code == ABS_X)
        m->packet.x = pos;
    else
        m->packet.y = res - pos;
    m->packet.abs_event = 1;
}

void mousedev_rel_event(mousedev *m, unsigned code, int value)
{
    // Values add up, as an axis may report more than once before the sync. Y changes sign because
    // input devices count downwards and PS/2 counts upwards.
    switch (code) {
    case REL_X: m->packet.dx += value; break;
    case REL_Y: m->packet.dy -= value; break;
    case REL_WHEEL: m->packet.dz -= value; break;
    }
}

// Several key codes share a bit, and a code outside the table is ignored. The bit is changed in
// the mixed device too, since its readers take their buttons from there and not from the packet
// they are sent.
void mousedev_key_event(mousedev *m, unsigned code, int value)
{
    int index;
    switch (code) {
    case 256: case 272: case 330: index = 0; break;
    case 257: case 273: case 331: index = 1; break;
    case 258: case 274: case 277: case 332: index = 2; break;
    case 259: case 275: case 278: index = 3; break;
    case 260: case 276: index = 4; break;
    default: return;
    }
    if (value) {
        __set_bit(unsigned(index), &m->packet.buttons);
        __set_bit(unsigned(index), &mousedev_mix->packet.buttons);
    } else {
        __clear_bit(unsigned(index), &m->packet.buttons);
        __clear_bit(unsigned(index), &mousedev_mix->packet.buttons);
    }
}

// Tells every reader of m about a packet: motion accumulates in the record at the head, a
// change of buttons starts a new record while the ring has room.
void mousedev_notify_readers(mousedev *m, const mousedev_hw_data *packet)
{
    bool wake_readers = false;
    {
        rcu_read_guard rcu;
        for (mousedev_client *client : list_entries_rcu(&m->client_list, &mousedev_client::node)) {
            spin_lock(&client->packet_lock);
            mousedev_motion *p = &client->packets[client->head];
            // A separate record keeps a click apart from the motion after it. While the reader
            // isn't ready, the head record is already used up and can be taken again. With a full
            // ring the change goes into the head record, so an intermediate button state can be
            // lost but no motion is.
            if (client->ready && p->buttons != m->packet.buttons) {
                unsigned new_head = (client->head + 1) % PACKET_QUEUE_LEN;
                if (new_head != client->tail) {
                    client->head = new_head;
                    p = &client->packets[new_head];
                    memset(p, 0, sizeof(*p));
                }
            }
            // The first absolute position counts from the centre of the screen, where
            // mousedev_open puts the reader; later ones count from the position before.
            if (packet->abs_event) {
                p->dx += packet->x - client->pos_x;
                p->dy += packet->y - client->pos_y;
                client->pos_x = packet->x;
                client->pos_y = packet->y;
            }
            client->pos_x = clamp_int(client->pos_x + packet->dx, 0, xres());
            client->pos_y = clamp_int(client->pos_y + packet->dy, 0, yres());
            p->dx += packet->dx;
            p->dy += packet->dy;
            p->dz += packet->dz;
            p->buttons = m->packet.buttons;
            // A press or release without motion also makes the reader ready, and so does motion
            // without a change of buttons.
            if (p->dx || p->dy || p->dz || p->buttons != client->last_buttons)
                client->ready = true;
            spin_unlock(&client->packet_lock);
            if (client->ready) {
                kill_fasync(&client->fasync, SIGPOLL, POLL_IN);
                wake_readers = true;
            }
        }
    }
    if (wake_readers)
        wake_up_interruptible(&m->wait);
}

// The touch of a touchpad: a short one is a click of the left button.
void mousedev_touchpad_touch(mousedev *m, int value)
{
    if (!value) {
        if (m->touch && time_before(jiffies, m->touch + msecs_to_jiffies(READ_ONCE(mousedev_tap_time)))) {
            // The click goes out with the mixed device's packet, which carries no motion; the
            // release follows with the end of this report.
            __set_bit(0, &m->packet.buttons);
            __set_bit(0, &mousedev_mix->packet.buttons);
            mousedev_notify_readers(m, &mousedev_mix->packet);
            mousedev_notify_readers(mousedev_mix, &mousedev_mix->packet);
            __clear_bit(0, &m->packet.buttons);
            __clear_bit(0, &mousedev_mix->packet.buttons);
        }
        // With pkt_count back at 0 the next touch gathers its own history, and no fraction of this
        // motion leaks into it.
        m->touch = m->pkt_count = 0;
        m->frac_dx = m->frac_dy = 0;
    } else if (!m->touch) {
        // 0 means no touch: a touch that begins at tick 0 counts from tick 1.
        m->touch = jiffies ? jiffies : 1;
    }
}

void mousedev_event(input_handle *handle, unsigned type, unsigned code, int value)
{
    auto *m = static_cast<mousedev *>(handle->private_);
    input_dev *dev = handle->dev;
    switch (type) {
    case INPUT_TYPE_ABS:
        // Joysticks' axes are no pointer's.
        if (test_bit(KEY_JOYSTICK_TRIGGER, dev->keybit) || code > INPUT_ABS_MAX)
            return;
        if (test_bit(KEY_TOOL_FINGER, dev->keybit))
            mousedev_touchpad_event(dev, m, code, value);
        else
            mousedev_abs_event(dev, m, code, value);
        break;
    case INPUT_TYPE_REL:
        mousedev_rel_event(m, code, value);
        break;
    case INPUT_TYPE_KEY:
        // 2 is autorepeat, which changes no button.
        if (value == 2)
            break;
        if (code == KEY_TOUCH && test_bit(KEY_TOOL_FINGER, dev->keybit))
            mousedev_touchpad_touch(m, value);
        else
            mousedev_key_event(m, code, value);
        break;
    case INPUT_TYPE_SYNC:
        if (code != INPUT_SYNC_REPORT)
            break;
        if (m->touch) {
            // Equal values repeated by the device still average correctly.
            m->pkt_count++;
            // An axis that did not change sends no event, so its last position is copied into the
            // new slot. Otherwise the slot would still hold the value from four packets ago.
            fx(m, 0) = fx(m, 1);
            fy(m, 0) = fy(m, 1);
        }
        mousedev_notify_readers(m, &m->packet);
        mousedev_notify_readers(mousedev_mix, &m->packet);
        // Motion has been handed to the readers and must not be counted twice. The buttons stay,
        // as they hold until their release event.
        m->packet.dx = m->packet.dy = m->packet.dz = 0;
        m->packet.abs_event = 0;
        break;
    }
}

int mousedev_fasync(int fd, struct file *file, int on)
{
    auto *client = static_cast<mousedev_client *>(file->private_data);
    return fasync_helper(fd, file, on, &client->fasync);
}

// Runs when the last reference to the device goes. The mixed device has no input device whose
// reference could be dropped.
void mousedev_free(device *dev)
{
    auto *m = static_cast<mousedev *>(to_input_handler_device(dev));
    if (m->handle.dev)
        put_device(&m->handle.dev->dev);
    kfree(m);
}

int mousedev_open_device(mousedev *m) { return input_handler_device_open(m, nullptr); }
void mousedev_close_device(mousedev *m) { input_handler_device_close(m); }

// The mixed device's first opener opens every member not yet opened on its behalf; members
// that fail are left out.
int mixdev_open_devices(mousedev *mixdev)
{
    int error = mutex_lock_interruptible(&mixdev->mutex_);
    if (error)
        return error;
    // Later openers just raise the count. A member that fails to open keeps opened_by_mixdev
    // false, so the closing side leaves it alone and the open counts stay balanced.
    if (!mixdev->open++) {
        for (mousedev *m : list_entries(&mousedev_mix_list, &mousedev::mixdev_node)) {
            if (m->opened_by_mixdev)
                continue;
            if (mousedev_open_device(m))
                continue;
            m->opened_by_mixdev = true;
        }
    }
    mutex_unlock(&mixdev->mutex_);
    return 0;
}

void mixdev_close_devices(mousedev *mixdev)
{
    mutex_lock(&mixdev->mutex_);
    if (!--mixdev->open) {
        for (mousedev *m : list_entries(&mousedev_mix_list, &mousedev::mixdev_node)) {
            if (m->opened_by_mixdev) {
                m->opened_by_mixdev = false;
                mousedev_close_device(m);
            }
        }
    }
    mutex_unlock(&mixdev->mutex_);
}

int mousedev_release(inode *, struct file *file)
{
    auto *client = static_cast<mousedev_client *>(file->private_data);
    // Fetched first, as client is freed before the device is closed. Detaching comes before the
    // free so that the event side no longer finds the reader on the list.
    mousedev *m = client->mousedev_;
    input_handler_device_detach_client(m, &client->node);
    kfree(client);
    m->close_device(m);
    return 0;
}

int mousedev_open(inode *inode, struct file *file)
{
    // The psaux device (a miscellaneous device, major 10) is the mixed device.
    mousedev *m = MAJOR(inode->i_rdev) == unsigned(MISC_MAJOR) ? mousedev_mix
                                                               : static_cast<mousedev *>(to_input_handler_device(inode->i_cdev));
    auto *client = static_cast<mousedev_client *>(kzalloc(sizeof(mousedev_client), GFP_KERNEL));
    if (!client)
        return -ENOMEM;
    spin_lock_init(&client->packet_lock);
    client->pos_x = xres() / 2;
    client->pos_y = yres() / 2;
    client->mousedev_ = m;
    // Attached before the device is opened, so that no event is missed once it starts to report. A
    // failed open undoes the attachment.
    input_handler_device_attach_client(m, &client->node);
    int error = m->open_device(m);
    if (error) {
        input_handler_device_detach_client(m, &client->node);
        kfree(client);
        return error;
    }
    file->private_data = client;
    stream_open(inode, file);
    return 0;
}

// The next PS/2 packet from the record at the tail, in the reader's dialect, into ps2_data;
// returns its length.  The caller holds the reader's lock.
unsigned char mousedev_packet(mousedev_client *client, u8 *ps2_data)
{
    mousedev_motion *p = &client->packets[client->tail];
    // A packet carries at most 127 counts per axis and the rest stays in the record: a dx of 300
    // goes out as 127, 127 and 46.
    int dx = clamp_int(p->dx, -127, 127);
    p->dx -= dx;
    int dy = clamp_int(p->dy, -127, 127);
    p->dy -= dy;
    // Bits 4 and 5 are the signs of dx and dy, bits 0 to 2 the first three buttons. With dx = -5,
    // dy = 3 and the first button held, the bytes are 0x19, 0xfb and 0x03.
    ps2_data[0] = u8(0x08 | ((dx >> 31) & 1) << 4 | ((dy >> 31) & 1) << 5 | (p->buttons & 0x07));
    ps2_data[1] = u8(dx);
    ps2_data[2] = u8(dy);
    unsigned char size;
    switch (client->mode) {
    case MOUSEDEV_EMUL_EXPS: {
        int dz = clamp_int(p->dz, -7, 7);
        p->dz -= dz;
        // The wheel is a signed number in the low four bits, hence the limit of 7, and button bits
        // 3 and 4 move to bits 4 and 5. dz = -1 with button bit 3 set gives 0x1f.
        ps2_data[3] = u8((dz & 0x0f) | ((p->buttons & 0x18) << 1));
        size = 4;
        break;
    }
    case MOUSEDEV_EMUL_IMPS: {
        int dz = clamp_int(p->dz, -127, 127);
        p->dz -= dz;
        // This dialect has no place for the two extra buttons, so they are folded onto others:
        // 0x08 sets bit 2 and 0x10 sets bit 1.
        ps2_data[0] |= u8(((p->buttons & 0x10) >> 3) | ((p->buttons & 0x08) >> 1));
        ps2_data[3] = u8(dz);
        size = 4;
        break;
    }
    case MOUSEDEV_EMUL_PS2:
    default:
        // There is no wheel byte, so wheel motion is dropped; left in place, it would keep the
        // record from ever counting as used up below.
        p->dz = 0;
        ps2_data[0] |= u8(((p->buttons & 0x10) >> 3) | ((p->buttons & 0x08) >> 1));
        size = 3;
        break;
    }
    // A record is done once its motion is gone. If it is the newest, it stays as the place to
    // accumulate and ready goes false, so readers wait; otherwise the tail moves on, perhaps to a
    // record that holds nothing but a button change.
    if (!p->dx && !p->dy && !p->dz) {
        if (client->tail == client->head) {
            client->ready = false;
            client->last_buttons = p->buttons;
        } else {
            client->tail = (client->tail + 1) % PACKET_QUEUE_LEN;
        }
    }
    return size;
}

// The reply of a PS/2 mouse to one command byte: an acknowledge and what the command asks.
void mousedev_generate_response(mousedev_client *client, u8 command)
{
    client->ps2[0] = 0xfa;
    switch (command) {
    case 0xeb: // read data
        // One byte is added for the acknowledge, which makes at most 5 of the 6 bytes in ps2. The
        // packet is taken from the ring just as a read would take it.
        client->bufsiz = u8(mousedev_packet(client, &client->ps2[1]) + 1);
        break;
    case 0xf2: // get identity
        client->ps2[1] = client->mode == MOUSEDEV_EMUL_IMPS ? 3 : client->mode == MOUSEDEV_EMUL_EXPS ? 4 : 0;
        client->bufsiz = 2;
        break;
    case 0xe9: // status
        client->ps2[1] = 0x60;
        client->ps2[2] = 3;
        client->ps2[3] = 200;
        client->bufsiz = 4;
        break;
    case 0xff: // reset
        client->impsseq = client->imexseq = 0;
        client->mode = MOUSEDEV_EMUL_PS2;
        client->ps2[1] = 0xaa;
        client->ps2[2] = 0x00;
        client->bufsiz = 3;
        break;
    default:
        client->bufsiz = 1;
        break;
    }
    // The reply replaces bytes of ps2 still unread, so after a write of several bytes the reply to
    // the last one is what remains.
    client->buffer = client->bufsiz;
}

ssize_t mousedev_write(struct file *file, const char *buffer, size_t count, loff_t *)
{
    auto *client = static_cast<mousedev_client *>(file->private_data);
    for (size_t i = 0; i < count; i++) {
        u8 c;
        // Copying from user space may sleep, so it is done before the spinlock is taken.
        if (copy_from_user(&c, buffer + i, 1))
            return -EFAULT;
        spin_lock_irq(&client->packet_lock);
        // Both sequences are followed side by side because their first three bytes are equal. At
        // the fourth, 200 or 100, one count goes on and the other falls back to 0, so a complete
        // sequence selects one dialect. The counts last between writes, which lets the bytes
        // arrive one at a time.
        if (c == mousedev_imex_seq[client->imexseq]) {
            if (++client->imexseq == sizeof(mousedev_imex_seq)) {
                client->imexseq = 0;
                client->mode = MOUSEDEV_EMUL_EXPS;
            }
        } else {
            client->imexseq = 0;
        }
        if (c == mousedev_imps_seq[client->impsseq]) {
            if (++client->impsseq == sizeof(mousedev_imps_seq)) {
                client->impsseq = 0;
                client->mode = MOUSEDEV_EMUL_IMPS;
            }
        } else {
            client->impsseq = 0;
        }
        mousedev_generate_response(client, c);
        spin_unlock_irq(&client->packet_lock);
    }
    kill_fasync(&client->fasync, SIGPOLL, POLL_IN);
    wake_up_interruptible(&client->mousedev_->wait);
    return ssize_t(count);
}

ssize_t mousedev_read(struct file *file, char *buffer, size_t count, loff_t *)
{
    auto *client = static_cast<mousedev_client *>(file->private_data);
    mousedev *m = client->mousedev_;
    if (!READ_ONCE(client->ready) && !READ_ONCE(client->buffer)) {
        if (!m->exist)
            return -ENODEV;
        if (file->f_flags & O_NONBLOCK)
            return -EAGAIN;
        // Woken by a new packet, by a command's reply or by the hang-up, so the device's presence
        // is tested again afterwards.
        int retval = wait_event_interruptible(m->wait, !m->exist || client->ready || client->buffer);
        if (retval)
            return retval;
        if (!m->exist)
            return -ENODEV;
    }
    u8 data[sizeof(client->ps2)];
    spin_lock_irq(&client->packet_lock);
    // Unread bytes go first; a new packet is built once ps2 has been emptied, so packets are not
    // mixed.
    if (!client->buffer && client->ready) {
        client->bufsiz = mousedev_packet(client, client->ps2);
        client->buffer = client->bufsiz;
    }
    if (count > client->buffer)
        count = client->buffer;
    // Continues where the last read stopped: of a 3-byte packet read 2 bytes at a time, the first
    // read starts at 3 - 3 = 0 and the second at 3 - 1 = 2. The copy in data lets copy_to_user,
    // which may sleep, run after the unlock.
    memcpy(data, client->ps2 + client->bufsiz - client->buffer, count);
    client->buffer = u8(client->buffer - count);
    spin_unlock_irq(&client->packet_lock);
    if (copy_to_user(buffer, data, count))
        return -EFAULT;
    return ssize_t(count);
}

unsigned int mousedev_poll(struct file *file, poll_table_struct *wait)
{
    auto *client = static_cast<mousedev_client *>(file->private_data);
    mousedev *m = client->mousedev_;
    // Queued before the state is tested, so a packet that arrives in between still wakes the
    // poller.
    poll_wait(file, &m->wait, wait);
    unsigned mask = m->exist ? POLLOUT | POLLWRNORM : POLLHUP | POLLERR;
    if (client->ready || client->buffer)
        mask |= POLLIN | POLLRDNORM;
    return mask;
}

loff_t mousedev_llseek(struct file *, loff_t, int) { return 0; }

constexpr file_ops mousedev_fops = {
    .owner = nullptr,
    .fop_flags = 0,
    .llseek = mousedev_llseek,
    .read = mousedev_read,
    .write = mousedev_write,
    .read_iter = nullptr,
    .write_iter = nullptr,
    .iopoll = nullptr,
    .iterate = nullptr,
    .poll = mousedev_poll,
    .ioctl = nullptr,
    .compat_ioctl = nullptr,
    .mmap = nullptr,
    .open = mousedev_open,
    .flush = nullptr,
    .release = mousedev_release,
    .fsync = nullptr,
    .fasync = mousedev_fasync,
};

// Wakes every reader with hang-up.
void mousedev_hangup(mousedev *m)
{
    spin_lock(&m->client_lock);
    for (mousedev_client *client : list_entries(&m->client_list, &mousedev_client::node))
        kill_fasync(&client->fasync, SIGPOLL, POLL_HUP);
    spin_unlock(&m->client_lock);
    wake_up_interruptible(&m->wait);
}

void mousedev_cleanup(input_handler_device *hd)
{
    auto *m = static_cast<mousedev *>(hd);
    // Marked gone before the wake-up, because woken readers test exist and would go back to sleep
    // if it were still set.
    input_handler_device_mark_dead(m);
    mousedev_hangup(m);
    // Nobody else touches the open count once the device is marked gone.
    if (m->open && m->handle.dev)
        input_close_device(&m->handle);
}

// A device for an input device, or the mixed device when dev is none.
mousedev *mousedev_create(input_dev *dev, input_handler *handler, bool mixdev)
{
    int minor;
    if (mixdev) {
        minor = input_get_new_minor(MOUSEDEV_MIX, 1, false);
        if (minor < 0)
            pr_err("mousedev: failed to reserve mixdev minor: %d\n", minor);
    } else {
        minor = input_get_new_minor(MOUSEDEV_MINOR_BASE, MOUSEDEV_MINORS, true);
        if (minor < 0)
            pr_err("mousedev: failed to reserve new minor: %d\n", minor);
    }
    if (minor < 0)
        return static_cast<mousedev *>(ERR_PTR(minor));

    auto *m = static_cast<mousedev *>(kzalloc(sizeof(mousedev), GFP_KERNEL));
    if (!m) {
        input_free_minor(unsigned(minor));
        return static_cast<mousedev *>(ERR_PTR(-ENOMEM));
    }
    input_handler_device_init(m);
    INIT_LIST_HEAD(&m->mixdev_node);
    init_waitqueue_head(&m->wait);
    if (mixdev) {
        dev_set_name(&m->dev, "mice");
        m->open_device = mixdev_open_devices;
        m->close_device = mixdev_close_devices;
    } else {
        int dev_no = minor;
        // Numbers of the legacy minors start at 0.
        if (dev_no < MOUSEDEV_MIX)
            dev_no -= MOUSEDEV_MINOR_BASE;
        // Minor 33 becomes mouse1, while a number above 63 is used unchanged, as in mouse256.
        dev_set_name(&m->dev, "mouse%d", dev_no);
        m->open_device = mousedev_open_device;
        m->close_device = mousedev_close_device;
    }

    int error = input_handler_device_add(m, dev, handler, unsigned(minor), m, mousedev_free, &mousedev_fops,
                                         mousedev_cleanup);
    return error ? static_cast<mousedev *>(ERR_PTR(error)) : m;
}

void mousedev_destroy(mousedev *m)
{
    input_handler_device_del(m, mousedev_cleanup);
}

// A new member joins the mixed device, opened on its behalf when the mixed device is open.
int mixdev_add_device(mousedev *m)
{
    int retval = mutex_lock_interruptible(&mousedev_mix->mutex_);
    if (retval)
        return retval;
    // Unlike at the mixed device's first open, a failure here is returned, and mousedev_connect
    // then gives the new device up. The flag notes that the mixed device owes one close.
    if (mousedev_mix->open) {
        retval = mousedev_open_device(m);
        if (retval)
            goto out;
        m->opened_by_mixdev = true;
    }
    get_device(&m->dev);
    list_add_tail(&m->mixdev_node, &mousedev_mix_list);
out:
    mutex_unlock(&mousedev_mix->mutex_);
    return retval;
}

void mixdev_remove_device(mousedev *m)
{
    mutex_lock(&mousedev_mix->mutex_);
    // Closes just the open made for the mixed device; files opened on the member itself keep
    // theirs until the device is destroyed.
    if (m->opened_by_mixdev) {
        m->opened_by_mixdev = false;
        mousedev_close_device(m);
    }
    list_del_init(&m->mixdev_node);
    mutex_unlock(&mousedev_mix->mutex_);
    put_device(&m->dev);
}

int mousedev_connect(input_handler *handler, input_dev *dev, const input_id_entry *)
{
    mousedev *m = mousedev_create(dev, handler, false);
    if (IS_ERR(m))
        return int(PTR_ERR(m));
    int error = mixdev_add_device(m);
    if (error) {
        mousedev_destroy(m);
        return error;
    }
    return 0;
}

void mousedev_disconnect(input_handle *handle)
{
    auto *m = static_cast<mousedev *>(handle->private_);
    // Leaves the mixed device first, so that its list and open state no longer involve a device
    // being taken down.
    mixdev_remove_device(m);
    mousedev_destroy(m);
}

constexpr input_id_entry mousedev_id(unsigned type, unsigned key, const unsigned *axes, unsigned naxes)
{
    input_id_entry e = {};
    e.flags = INPUT_MATCH_EVBIT | (key ? INPUT_MATCH_KEYBIT : 0) |
              (type == INPUT_TYPE_REL ? INPUT_MATCH_RELBIT : INPUT_MATCH_ABSBIT);
    e.evbit[0] = 1ul << INPUT_TYPE_KEY | 1ul << type;
    if (key)
        e.keybit[key / 32] = 1ul << (key % 32);
    for (unsigned i = 0; i < naxes; i++) {
        if (type == INPUT_TYPE_REL)
            e.relbit[axes[i] / 32] |= 1ul << (axes[i] % 32);
        else
            e.absbit[axes[i] / 32] |= 1ul << (axes[i] % 32);
    }
    return e;
}
constexpr unsigned mouse_rel_xy[] = {REL_X, REL_Y};
constexpr unsigned mouse_rel_wheel[] = {REL_WHEEL};
constexpr unsigned mouse_abs_xy[] = {ABS_X, ABS_Y};
constexpr unsigned mouse_touchpad_axes[] = {ABS_X, ABS_Y, 24, 28};

// Mice, wheels, touchscreens, touchpads and tablets.
constexpr input_id_entry mousedev_ids[] = {
    mousedev_id(INPUT_TYPE_REL, 272, mouse_rel_xy, 2),
    mousedev_id(INPUT_TYPE_REL, 0, mouse_rel_wheel, 1),
    mousedev_id(INPUT_TYPE_ABS, KEY_TOUCH, mouse_abs_xy, 2),
    mousedev_id(INPUT_TYPE_ABS, KEY_TOOL_FINGER, mouse_touchpad_axes, 4),
    mousedev_id(INPUT_TYPE_ABS, 272, mouse_abs_xy, 2),
    {},
};

input_handler mousedev_handler = {
    .event = mousedev_event,
    .connect = mousedev_connect,
    .disconnect = mousedev_disconnect,
    .legacy_minors = true,
    .minor = MOUSEDEV_MINOR_BASE,
    .name = "mousedev",
    .id_table = mousedev_ids,
};

miscdevice psaux_mouse = {
    .minor = PSMOUSE_MINOR,
    .name = "psaux",
    .fops = &mousedev_fops,
};

} // namespace

int mousedev_init()
{
    mousedev *mix = mousedev_create(nullptr, &mousedev_handler, true);
    if (IS_ERR(mix))
        return int(PTR_ERR(mix));
    // Set before the handler is registered, because registration may connect devices already
    // present, and connecting takes the mixed device's mutex.
    mousedev_mix = mix;
    int error = input_register_handler(&mousedev_handler);
    if (error) {
        mousedev_destroy(mix);
        mousedev_mix = nullptr;
        return error;
    }
    // A failure is just logged, as the mixed device can still be reached as mice.
    error = misc_register(&psaux_mouse);
    if (error)
        pr_warn("mousedev: could not register psaux device, error: %d\n", error);
    pr_info("mousedev: PS/2 mouse device common for all mice\n");
    return 0;
}
device_initcall(mousedev_init);

} // namespace vorel
