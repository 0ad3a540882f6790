// The joystick device: one character device "js%d" per joystick-like input device, from which
// each open file reads 8-byte joystick records (a burst describing the initial state first),
// with per-axis correction, remappable axes and buttons, the older 12-byte state read and the
// joystick ioctls.
#include <vorel/bitops.h>
#include <vorel/blkdev.h>
#include <vorel/cdev.h>
#include <vorel/device.h>
#include <vorel/errno.h>
#include <vorel/fcntl.h>
#include <vorel/fs.h>
#include <vorel/init.h>
#include <vorel/input.h>
#include <vorel/jiffies.h>
#include <vorel/poll.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>
#include <vorel/wait.h>

#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/joystick.h>
#include <uapi/vorel/poll.h>

#include "input-core.h"

namespace vorel {

namespace {

constexpr int JOYDEV_MINOR_BASE = 0;
// Passed to input_get_new_minor with JOYDEV_MINOR_BASE, so the pair describes the minors 0 to 15.
constexpr unsigned JOYDEV_MINORS = 16;
// The ring indices wrap with a mask of this size minus one, so it must stay a power of two. One
// slot is always left free, because head equal to tail means empty, so a ring holds at most 63
// records.
constexpr unsigned JOYDEV_BUFFER_SIZE = 64;
constexpr unsigned JOYDEV_FIRST_BUTTON = 256;     // key codes 256 to 767 can be buttons
constexpr unsigned JOYDEV_JOYSTICK_BUTTON = 288;  // the first key of a joystick proper
constexpr unsigned JOYDEV_TOUCH = 330, JOYDEV_PEN = 320;
constexpr unsigned JOYDEV_PROP_ACCELEROMETER = 6;

struct joydev_reader;

// State of one joystick, shared by every open file on it: a map or correction set through one file
// changes what all the others read. The two counts are fixed in joydev_connect, and the sum nabs +
// nkey is the length of the initial burst.
struct joydev : input_handler_device {
    wait_queue_head wait;
    joystick_correction corr[JOYSTICK_MAX_AXES];
    // The settings of the older interface; joydev_0x_read takes its x and y shifts from glue.corr.
    joystick_legacy_settings glue;
    int nabs;
    int nkey;
    // Key code minus 256 to button number, used when an event arrives. keypam is the opposite
    // direction, button number to key code, used when state is read out; whoever changes one must
    // bring the other into line.
    u16 keymap[JOYSTICK_MAX_BUTTONS];
    u16 keypam[JOYSTICK_MAX_BUTTONS];
    // Axis code to joystick axis number, with abspam as the way back. A device with axis codes 0,
    // 1 and 5 has absmap[5] = 2 and abspam[2] = 5.
    u8 absmap[JOYSTICK_MAX_AXES];
    u8 abspam[JOYSTICK_MAX_AXES];
    // Last corrected value by joystick axis number, not by axis code. It suppresses unchanged
    // events and supplies both the initial burst and the older state read.
    s16 abs[JOYSTICK_MAX_AXES];
};

// State of one open file. joydev_event fills the ring through joydev_pass_event and joydev_read
// empties it. While startup is below nabs + nkey the ring is empty, so a reader has either burst
// records or queued records to take, never both.
struct joydev_reader {
    joystick_event_record buffer[JOYDEV_BUFFER_SIZE];
    int head;
    int tail;
    // Position in the initial burst: the number of its records already handed out. Setting it back
    // to 0 makes the reader receive the whole state again.
    int startup;
    // Guards head, tail, startup and the ring. Where the input device's event_lock is needed as
    // well, that one is taken first, as in joydev_0x_read.
    spinlock_t buffer_lock;
    fasync_struct *fasync;
    joydev *joydev_;
    list_head node;
};

// The range is symmetric, so -32768 never comes out; the older state read relies on this to keep
// its positions within 1 to 255.
s16 joydev_clamp(int v) { return s16(v < -32767 ? -32767 : v > 32767 ? 32767 : v); }

// The corrected value of raw value v.
int joydev_correct(int value, const joystick_correction *corr)
{
    switch (corr->type) {
    case JOYSTICK_CORR_NONE:
        break;
    case JOYSTICK_CORR_BROKEN: {
        // 32-bit products, as the coefficients were made for.
        s32 c0 = corr->coef[0], c1 = corr->coef[1];
        // Values strictly between the two inner coefficients are the dead zone. With c0 = 90, c1 =
        // 110 and slopes of 6710886, raw 100 gives 0, raw 150 gives 40 * 6710886 >> 14 = 16383,
        // and raw 200 gives 36863, which the clamp cuts to 32767. The product is formed unsigned
        // so that overflow wraps in a defined way, and is made signed again before the shift so
        // that the lower side stays negative.
        if (value > c0 && value < c1)
            value = 0;
        else if (value <= c0)
            value = s32(u32(corr->coef[2]) * u32(value - c0)) >> 14;
        else
            value = s32(u32(corr->coef[3]) * u32(value - c1)) >> 14;
        break;
    }
    // Other kinds yield a centred axis; joydev_connect and joydev_set_corrections store only the
    // two kinds handled above.
    default:
        return 0;
    }
    return joydev_clamp(value);
}

// The count is 32 bits wide and wraps, so only the difference between two time stamps has a
// meaning.
u32 joydev_now_ms() { return jiffies_to_msecs(jiffies); }

// Queues one record for one reader. The functions on the reading side hold the same lock with
// interrupts off, since an event delivered by an interrupt on the same CPU would otherwise spin on
// it for ever.
void joydev_pass_event(joydev_reader *client, const joystick_event_record *event)
{
    joydev *jd = client->joydev_;
    spin_lock(&client->buffer_lock);
    // The slot at head is always free, so it can be written before the check. If the burst is
    // unfinished, head stays put and the record is dropped; the rest of the burst reads the state
    // as it is by then.
    client->buffer[client->head] = *event;
    // Records are only queued past the initial burst; a full ring starts a fresh burst.
    if (client->startup == jd->nabs + jd->nkey) {
        client->head = (client->head + 1) & (JOYDEV_BUFFER_SIZE - 1);
        // Reaching tail would make a full ring look empty, so the queued records are given up and
        // the reader is resynchronised: with tail at 0 and head at 63, one more record moves head
        // to 0 and restarts the burst.
        if (client->tail == client->head)
            client->startup = 0;
    }
    spin_unlock(&client->buffer_lock);
    kill_fasync(&client->fasync, SIGPOLL, POLL_IN);
}

// Turns one input event into a joystick record and hands it to every open file. Buttons are
// renumbered through keymap, axes are renumbered through absmap and then corrected; other event
// types are ignored.
void joydev_event(input_handle *handle, unsigned type, unsigned code, int value)
{
    auto *jd = static_cast<joydev *>(handle->private_);
    joystick_event_record event;
    switch (type) {
    case INPUT_TYPE_KEY:
        // Value 2 is the input layer's autorepeat, which is no change of the button. The range
        // check also keeps the index into keymap within its table.
        if (code < JOYDEV_FIRST_BUTTON || code > INPUT_KEY_MAX || value == 2)
            return;
        event.type = JOYSTICK_EVENT_BUTTON;
        event.number = u8(jd->keymap[code - JOYDEV_FIRST_BUTTON]);
        event.value = s16(value);
        break;
    case INPUT_TYPE_ABS: {
        if (code > INPUT_ABS_MAX)
            return;
        u8 number = jd->absmap[code];
        s16 v = s16(joydev_correct(value, &jd->corr[number]));
        // The comparison uses corrected values, so movement inside the dead zone makes no records:
        // with a zone from 90 to 110, going from 95 to 105 is 0 both times.
        if (v == jd->abs[number])
            return;
        jd->abs[number] = v;
        event.type = JOYSTICK_EVENT_AXIS;
        event.number = number;
        event.value = v;
        break;
    }
    default:
        return;
    }
    event.time = joydev_now_ms();
    {
        // The RCU section allows the reader list to be walked without client_lock while files are
        // opened and closed; each ring is protected by its reader's own lock.
        rcu_read_guard rcu;
        for (joydev_reader *c : list_entries_rcu(&jd->client_list, &joydev_reader::node))
            joydev_pass_event(c, &event);
    }
    // Sleepers are woken once, after all rings are filled, because every reader of the device
    // waits on the same queue.
    wake_up_interruptible(&jd->wait);
}

int joydev_fasync(int fd, struct file *file, int on)
{
    auto *client = static_cast<joydev_reader *>(file->private_data);
    return fasync_helper(fd, file, on, &client->fasync);
}

// Release function given to input_handler_device_add. The input device's reference is dropped
// first, as the pointer to it lives inside the memory freed next.
void joydev_free(device *dev)
{
    auto *jd = static_cast<joydev *>(to_input_handler_device(dev));
    put_device(&jd->handle.dev->dev);
    kfree(jd);
}

// Every joystick axis's last value from the device's current value through its correction.
void joydev_refresh_state(joydev *jd)
{
    input_dev *dev = jd->handle.dev;
    for (int i = 0; i < jd->nabs; i++)
        jd->abs[i] = s16(joydev_correct(dev->absinfo[jd->abspam[i]].value, &jd->corr[i]));
}

// Wakes every reader with hang-up.
void joydev_hangup(joydev *jd)
{
    // The lock keeps readers from joining or leaving the list during the walk. Sleepers in read
    // and poll are on jd->wait and are woken separately below.
    spin_lock(&jd->client_lock);
    for (joydev_reader *client : list_entries(&jd->client_list, &joydev_reader::node))
        kill_fasync(&client->fasync, SIGPOLL, POLL_HUP);
    spin_unlock(&jd->client_lock);
    wake_up_interruptible(&jd->wait);
}

int joydev_release(inode *, struct file *file)
{
    auto *client = static_cast<joydev_reader *>(file->private_data);
    joydev *jd = client->joydev_;
    // The reader leaves the list before its memory is freed, because joydev_event and
    // joydev_hangup reach it through that list.
    input_handler_device_detach_client(jd, &client->node);
    kfree(client);
    input_handler_device_close(jd);
    return 0;
}

int joydev_open(inode *inode, struct file *file)
{
    auto *jd = static_cast<joydev *>(to_input_handler_device(inode->i_cdev));
    // Zeroed memory is what starts the reader correctly: startup 0 asks for a full burst, and head
    // equal to tail means an empty ring.
    auto *client = static_cast<joydev_reader *>(kzalloc(sizeof(joydev_reader), GFP_KERNEL));
    if (!client)
        return -ENOMEM;
    spin_lock_init(&client->buffer_lock);
    client->joydev_ = jd;
    // The reader is on the list before the device is opened, so it must be taken off again if
    // opening fails.
    input_handler_device_attach_client(jd, &client->node);
    // The first opener's axes start from the device's current values.
    int error = input_handler_device_open(jd, [](input_handler_device *hd) {
        joydev_refresh_state(static_cast<joydev *>(hd));
    });
    if (error) {
        input_handler_device_detach_client(jd, &client->node);
        kfree(client);
        return error;
    }
    file->private_data = client;
    stream_open(inode, file);
    return 0;
}

// The next record of the initial burst: the buttons' states, then the axes' values.
bool joydev_generate_startup_event(joydev_reader *client, input_dev *input, joystick_event_record *event)
{
    joydev *jd = client->joydev_;
    unsigned long flags;
    spin_lock_irqsave(&client->buffer_lock, flags);
    bool have_event = client->startup < jd->nabs + jd->nkey;
    if (have_event) {
        event->time = joydev_now_ms();
        if (client->startup < jd->nkey) {
            event->type = JOYSTICK_EVENT_BUTTON | JOYSTICK_EVENT_INIT;
            event->number = u8(client->startup);
            // Buttons are looked up in the input device's live key bits, whereas axes come from
            // jd->abs, where the correction has already been applied.
            event->value = s16(!!test_bit(jd->keypam[event->number], input->key));
        } else {
            event->type = JOYSTICK_EVENT_AXIS | JOYSTICK_EVENT_INIT;
            event->number = u8(client->startup - jd->nkey);
            event->value = jd->abs[event->number];
        }
        client->startup++;
    }
    spin_unlock_irqrestore(&client->buffer_lock, flags);
    return have_event;
}

// Takes the oldest queued record, or returns false on an empty ring. Emptiness is tested under the
// lock, so a stale answer from joydev_data_pending does no harm here.
bool joydev_fetch_next_event(joydev_reader *client, joystick_event_record *event)
{
    unsigned long flags;
    spin_lock_irqsave(&client->buffer_lock, flags);
    bool have_event = client->head != client->tail;
    if (have_event) {
        *event = client->buffer[client->tail++];
        client->tail &= JOYDEV_BUFFER_SIZE - 1;
    }
    spin_unlock_irqrestore(&client->buffer_lock, flags);
    return have_event;
}

// A position of the older state read shifted by the caller's calibration: shifts below 0
// count as 0 and shifts past 31 as 31, so that any calibration gives a defined value.
s32 joydev_shift(s32 v, s32 shift) { return v >> (shift < 0 ? 0 : shift > 31 ? 31 : shift); }

// The older 12-byte state read; it discards what the reader had queued.
ssize_t joydev_0x_read(joydev_reader *client, input_dev *input, char *buf)
{
    joydev *jd = client->joydev_;
    joystick_legacy_state data;
    // Holding event_lock keeps the key bits and axis values from changing midway, so the snapshot
    // is of one moment. Both locks are released before copy_to_user, which may sleep on a page
    // fault.
    spin_lock_irq(&input->event_lock);
    data.buttons = 0;
    // The record has 32 button bits, so later buttons are not reported. The bit is shifted as
    // unsigned because button 31 would overflow a signed int.
    for (int i = 0; i < jd->nkey && i < 32; i++)
        data.buttons |= test_bit(jd->keypam[i], input->key) ? s32(1u << i) : 0;
    // Scales -32767..32767 to 1..255 with 128 as the centre: 32767 / 256 + 128 = 255 and -32767 /
    // 256 + 128 = 1. The calibration is then a right shift, so 1 halves the position.
    data.x = joydev_shift(jd->abs[0] / 256 + 128, jd->glue.corr.x);
    data.y = joydev_shift(jd->abs[1] / 256 + 128, jd->glue.corr.y);
    spin_lock(&client->buffer_lock);
    // The next read of 8-byte records begins with a full burst again, which makes up for the
    // records thrown away here.
    client->startup = 0;
    client->tail = client->head;
    spin_unlock(&client->buffer_lock);
    spin_unlock_irq(&input->event_lock);
    if (copy_to_user(buf, &data, sizeof(data)))
        return -EFAULT;
    return sizeof(data);
}

// A check without the lock, cheap enough for a wait condition and for poll. It is only a hint; the
// functions that take records test again under buffer_lock.
bool joydev_data_pending(joydev_reader *client)
{
    joydev *jd = client->joydev_;
    return READ_ONCE(client->startup) < jd->nabs + jd->nkey || READ_ONCE(client->head) != READ_ONCE(client->tail);
}

ssize_t joydev_read(struct file *file, char *buf, size_t count, loff_t *)
{
    auto *client = static_cast<joydev_reader *>(file->private_data);
    joydev *jd = client->joydev_;
    input_dev *input = jd->handle.dev;
    if (!jd->exist)
        return -ENODEV;
    if (count < sizeof(joystick_event_record))
        return -EINVAL;
    // The size of the request selects the format: exactly 12 bytes means the older state, which
    // never waits. Other sizes are filled with whole 8-byte records, so 20 bytes returns at most
    // 16.
    if (count == sizeof(joystick_legacy_state))
        return joydev_0x_read(client, input, buf);
    if (!joydev_data_pending(client)) {
        if (file->f_flags & O_NONBLOCK)
            return -EAGAIN;
        // Disconnecting also ends the wait, hence the second look at exist below. A signal ends it
        // with an error before anything is consumed.
        int error = wait_event_interruptible(jd->wait, !jd->exist || joydev_data_pending(client));
        if (error)
            return error;
        if (!jd->exist)
            return -ENODEV;
    }
    size_t retval = 0;
    joystick_event_record event;
    // The burst comes before the ring, because queued records are changes on top of the state it
    // describes. Each record is taken under the lock but copied outside it, since copy_to_user may
    // sleep.
    while (retval + sizeof(event) <= count && joydev_generate_startup_event(client, input, &event)) {
        if (copy_to_user(buf + retval, &event, sizeof(event)))
            return -EFAULT;
        retval += sizeof(event);
    }
    while (retval + sizeof(event) <= count && joydev_fetch_next_event(client, &event)) {
        if (copy_to_user(buf + retval, &event, sizeof(event)))
            return -EFAULT;
        retval += sizeof(event);
    }
    return ssize_t(retval);
}

unsigned int joydev_poll(struct file *file, poll_table_struct *wait)
{
    auto *client = static_cast<joydev_reader *>(file->private_data);
    joydev *jd = client->joydev_;
    // Registering on the queue comes before the test, so that an event arriving between the two
    // still wakes the caller.
    poll_wait(file, &jd->wait, wait);
    unsigned mask = joydev_data_pending(client) ? POLLIN | POLLRDNORM : 0;
    if (!jd->exist)
        mask |= POLLHUP | POLLERR;
    return mask;
}

// The axis map from the caller: every entry of the device's axes names an axis code.
int joydev_handle_JSIOCSAXMAP(joydev *jd, const void *argp, size_t len)
{
    u8 abspam[JOYSTICK_MAX_AXES];
    // Longer requests are cut to the table size and shorter ones replace only the first entries,
    // the rest coming from the current map copied below.
    len = len < sizeof(abspam) ? len : sizeof(abspam);
    memcpy(abspam, jd->abspam, sizeof(abspam));
    if (copy_from_user(abspam, argp, len))
        return -EFAULT;
    // Checked on the local copy so that a bad entry leaves the device's map as it was. The check
    // is also what keeps the write into absmap inside its table.
    for (int i = 0; i < jd->nabs; i++)
        if (abspam[i] > INPUT_ABS_MAX)
            return -EINVAL;
    memcpy(jd->abspam, abspam, sizeof(abspam));
    for (int i = 0; i < jd->nabs; i++)
        jd->absmap[jd->abspam[i]] = u8(i);
    return 0;
}

// The button map from the caller: every entry of the device's buttons names a key 256-767.
int joydev_handle_JSIOCSBTNMAP(joydev *jd, const void *argp, size_t len)
{
    if (len % sizeof(u16))
        return -EINVAL;
    len = len < sizeof(jd->keypam) ? len : sizeof(jd->keypam);
    auto *keypam = static_cast<u16 *>(kmalloc(sizeof(jd->keypam), GFP_KERNEL));
    if (!keypam)
        return -ENOMEM;
    // Starting from the current map lets a short request change just the first buttons. The work
    // is done on this copy, which every path from here on frees at out.
    memcpy(keypam, jd->keypam, sizeof(jd->keypam));
    int retval = 0;
    if (copy_from_user(keypam, argp, len)) {
        retval = -EFAULT;
        goto out;
    }
    // Only the first nkey entries are used, so only they are checked. The lower bound matters as
    // much as the upper: the index into keymap is the code minus 256.
    for (int i = 0; i < jd->nkey; i++)
        if (keypam[i] > INPUT_KEY_MAX || keypam[i] < JOYDEV_FIRST_BUTTON) {
            retval = -EINVAL;
            goto out;
        }
    memcpy(jd->keypam, keypam, sizeof(jd->keypam));
    for (int i = 0; i < jd->nkey; i++)
        jd->keymap[jd->keypam[i] - JOYDEV_FIRST_BUTTON] = u16(i);
out:
    kfree(keypam);
    return retval;
}

// The corrections of the device's axes from the caller: kinds other than none and broken
// line are refused, and nothing changes then.
int joydev_set_corrections(joydev *jd, const void *argp)
{
    // The caller must supply one correction for each axis of the device; the request number does
    // not carry this length.
    size_t len = size_t(jd->nabs) * sizeof(joystick_correction);
    if (!len)
        return 0;
    auto *corr = static_cast<joystick_correction *>(kmalloc(len, GFP_KERNEL));
    if (!corr)
        return -ENOMEM;
    int retval = 0;
    if (copy_from_user(corr, argp, len)) {
        retval = -EFAULT;
    } else {
        for (int i = 0; i < jd->nabs; i++)
            if (corr[i].type > JOYSTICK_CORR_BROKEN)
                retval = -EINVAL;
    }
    if (!retval) {
        memcpy(jd->corr, corr, len);
        // The stored values were made with the former corrections. They are recomputed so that
        // joydev_event compares like with like and the next burst shows the new scale.
        joydev_refresh_state(jd);
    }
    kfree(corr);
    return retval;
}

// Runs with the device mutex held by joydev_ioctl. Requests of fixed size are matched whole and
// return 0 on success; the maps and the name return the number of bytes copied.
long joydev_ioctl_common(joydev *jd, unsigned cmd, void *argp)
{
    input_dev *dev = jd->handle.dev;
    auto copy_in = [](void *to, const void *from, size_t n) -> long { return copy_from_user(to, from, n) ? -EFAULT : 0; };
    auto copy_out = [](void *to, const void *from, size_t n) -> long { return copy_to_user(to, from, n) ? -EFAULT : 0; };
    switch (cmd) {
    case JOYSTICK_LEGACY_SET_CAL: return copy_in(&jd->glue.corr, argp, sizeof(jd->glue.corr));
    case JOYSTICK_LEGACY_GET_CAL: return copy_out(argp, &jd->glue.corr, sizeof(jd->glue.corr));
    case JOYSTICK_LEGACY_SET_TIMEOUT: return copy_in(&jd->glue.timeout, argp, sizeof(jd->glue.timeout));
    case JOYSTICK_LEGACY_GET_TIMEOUT: return copy_out(argp, &jd->glue.timeout, sizeof(jd->glue.timeout));
    case JOYSTICK_LEGACY_SET_TIMELIMIT: return copy_in(&jd->glue.timelimit, argp, sizeof(jd->glue.timelimit));
    case JOYSTICK_LEGACY_GET_TIMELIMIT: return copy_out(argp, &jd->glue.timelimit, sizeof(jd->glue.timelimit));
    case JOYSTICK_LEGACY_GET_ALL: return copy_out(argp, &jd->glue, sizeof(jd->glue));
    case JOYSTICK_LEGACY_SET_ALL: return copy_in(&jd->glue, argp, sizeof(jd->glue));
    case JOYSTICK_GET_VERSION: {
        u32 version = JOYSTICK_VERSION;
        return copy_out(argp, &version, sizeof(version));
    }
    case JOYSTICK_GET_AXES: {
        u8 n = u8(jd->nabs);
        return copy_out(argp, &n, sizeof(n));
    }
    case JOYSTICK_GET_BUTTONS: {
        u8 n = u8(jd->nkey);
        return copy_out(argp, &n, sizeof(n));
    }
    case JOYSTICK_SET_CORR: return joydev_set_corrections(jd, argp);
    case JOYSTICK_GET_CORR: return copy_out(argp, jd->corr, size_t(jd->nabs) * sizeof(joystick_correction));
    }
    // The variable-length requests, with the caller's buffer size in the number.
    size_t len = _IOC_SIZE(cmd);
    // With the size bits masked out, one case serves any buffer length, which is why the labels
    // are built with length 0.
    switch (cmd & ~(_IOC_SIZEMASK << _IOC_SIZESHIFT)) {
    case JOYSTICK_SET_AXMAP(0): return joydev_handle_JSIOCSAXMAP(jd, argp, len);
    case JOYSTICK_GET_AXMAP(0): {
        len = len < sizeof(jd->abspam) ? len : sizeof(jd->abspam);
        return copy_to_user(argp, jd->abspam, len) ? -EFAULT : long(len);
    }
    case JOYSTICK_SET_BTNMAP(0): return joydev_handle_JSIOCSBTNMAP(jd, argp, len);
    case JOYSTICK_GET_BTNMAP(0): {
        len = len < sizeof(jd->keypam) ? len : sizeof(jd->keypam);
        return copy_to_user(argp, jd->keypam, len) ? -EFAULT : long(len);
    }
    case JOYSTICK_GET_NAME(0): {
        if (!dev->name)
            return 0;
        // The length counts the terminating zero, which is copied only if it fits: the name "Pad"
        // returns 4 for a 128-byte buffer and 2 for a 2-byte one.
        size_t name_len = strlen(dev->name) + 1;
        len = len < name_len ? len : name_len;
        return copy_to_user(argp, dev->name, len) ? -EFAULT : long(len);
    }
    }
    return -EINVAL;
}

long joydev_ioctl(struct file *file, unsigned cmd, unsigned long arg)
{
    auto *client = static_cast<joydev_reader *>(file->private_data);
    joydev *jd = client->joydev_;
    // One mutex per device, because requests from different open files change the same maps and
    // corrections. exist is tested after taking it, as the device may go away during the wait.
    int retval = mutex_lock_interruptible(&jd->mutex_);
    if (retval)
        return retval;
    long ret = jd->exist ? joydev_ioctl_common(jd, cmd, reinterpret_cast<void *>(arg)) : -ENODEV;
    mutex_unlock(&jd->mutex_);
    return ret;
}

constexpr file_ops joydev_fops = {
    .owner = nullptr,
    .fop_flags = 0,
    .llseek = nullptr,
    .read = joydev_read,
    .write = nullptr,
    .read_iter = nullptr,
    .write_iter = nullptr,
    .iopoll = nullptr,
    .iterate = nullptr,
    .poll = joydev_poll,
    .ioctl = joydev_ioctl,
    .compat_ioctl = joydev_ioctl,
    .mmap = nullptr,
    .open = joydev_open,
    .flush = nullptr,
    .release = joydev_release,
    .fsync = nullptr,
    .fasync = joydev_fasync,
};

// Disconnect or a failed connect: no reader may go on, and the device is closed for them.
void joydev_cleanup(input_handler_device *hd)
{
    auto *jd = static_cast<joydev *>(hd);
    // Marking the device dead must come before the wake-up: a woken reader tests exist, and if it
    // still found the device present with no data it would go back to sleep.
    input_handler_device_mark_dead(jd);
    joydev_hangup(jd);
    if (jd->open)
        input_close_device(&jd->handle);
}

// Whether exactly the n codes of want are set among the first nbits of bits.
bool bits_exactly(const unsigned long *bits, unsigned nbits, const unsigned *want, unsigned n)
{
    for (unsigned i = 0; i < nbits; i++) {
        bool wanted = false;
        for (unsigned w = 0; w < n; w++)
            wanted |= want[w] == i;
        if (wanted != test_bit(i, bits))
            return false;
    }
    return true;
}
// Takes the length from the array itself, so a list and its count cannot disagree.
template <unsigned N>
bool bits_exactly(const unsigned long *bits, unsigned nbits, const unsigned (&want)[N])
{
    return bits_exactly(bits, nbits, want, N);
}

// A mouse or tablet reporting absolute positions, which joysticks' id rows would take.
bool joydev_dev_is_absolute_mouse(input_dev *dev)
{
    static constexpr unsigned types_a[] = {INPUT_TYPE_SYNC, INPUT_TYPE_KEY, INPUT_TYPE_ABS};
    static constexpr unsigned types_b[] = {INPUT_TYPE_SYNC, INPUT_TYPE_KEY, INPUT_TYPE_ABS, INPUT_TYPE_MISC};
    static constexpr unsigned types_c[] = {INPUT_TYPE_SYNC, INPUT_TYPE_KEY, INPUT_TYPE_REL, INPUT_TYPE_ABS,
                                           INPUT_TYPE_MISC};
    static constexpr unsigned axes[] = {0, 1};
    static constexpr unsigned buttons[] = {272, 273, 274};
    if (!bits_exactly(dev->evbit, INPUT_EV_CNT, types_a) && !bits_exactly(dev->evbit, INPUT_EV_CNT, types_b) &&
        !bits_exactly(dev->evbit, INPUT_EV_CNT, types_c))
        return false;
    if (!bits_exactly(dev->absbit, INPUT_ABS_CNT, axes) || !bits_exactly(dev->keybit, INPUT_KEY_CNT, buttons))
        return false;
    // A device on bus type 0x16 is not treated as a mouse even if all its bitmaps fit, so
    // joydev_match lets it through.
    return dev->id.bustype != 0x16;
}

// Controllers whose motion sensors are separate devices with joystick-like axes.
struct vendor_product {
    u16 vendor, product;
};
constexpr vendor_product joydev_accelerometers[] = {
    {0x054c, 0x0268}, {0x054c, 0x05c4}, {0x054c, 0x09cc}, {0x054c, 0x0ba0}, {0x20d6, 0xcb17},
    {0x057e, 0x2009}, {0x057e, 0x200e}, {0x057e, 0x2006}, {0x057e, 0x2007},
};

// Refuses devices that the broad rows of joydev_ids would let in: those with the touch or pen key,
// the listed motion sensors and absolute mice.
bool joydev_match(input_handler *, input_dev *dev)
{
    if (test_bit(INPUT_TYPE_KEY, dev->evbit) && test_bit(JOYDEV_TOUCH, dev->keybit))
        return false;
    if (test_bit(INPUT_TYPE_KEY, dev->evbit) && test_bit(JOYDEV_PEN, dev->keybit))
        return false;
    // The listed ids belong to whole controllers, so the accelerometer property is required too;
    // without that test the controller's stick and button device would be refused with its
    // sensors.
    if (test_bit(JOYDEV_PROP_ACCELEROMETER, dev->propbit))
        for (const vendor_product &vp : joydev_accelerometers)
            if (dev->id.vendor == vp.vendor && dev->id.product == vp.product)
                return false;
    return !joydev_dev_is_absolute_mouse(dev);
}

int joydev_connect(input_handler *handler, input_dev *dev, const input_id_entry *)
{
    int minor = input_get_new_minor(JOYDEV_MINOR_BASE, JOYDEV_MINORS, true);
    if (minor < 0) {
        pr_err("joydev: failed to reserve new minor: %d\n", minor);
        return minor;
    }
    // The zeroed counts are the starting point for the numbering loops, and a zeroed jd->abs is a
    // centred stick.
    auto *jd = static_cast<joydev *>(kzalloc(sizeof(joydev), GFP_KERNEL));
    if (!jd) {
        input_free_minor(unsigned(minor));
        return -ENOMEM;
    }
    input_handler_device_init(jd);
    init_waitqueue_head(&jd->wait);
    dev_set_name(&jd->dev, "js%d", minor);

    // Every axis in code order is the next joystick axis; the joystick keys from 288 up are the
    // first buttons, then the keys from 256 to 287.
    for (unsigned i = 0; i < INPUT_ABS_CNT; i++)
        if (test_bit(i, dev->absbit)) {
            jd->absmap[i] = u8(jd->nabs);
            jd->abspam[jd->nabs] = u8(i);
            jd->nabs++;
        }
    // A device with keys 272, 288 and 304 gets 288 as button 0, 304 as button 1 and 272 as button
    // 2. The lower range follows in a second loop, so its keys do not shift the numbers of the
    // joystick keys.
    for (unsigned i = JOYDEV_JOYSTICK_BUTTON; i < INPUT_KEY_CNT; i++)
        if (test_bit(i, dev->keybit)) {
            jd->keymap[i - JOYDEV_FIRST_BUTTON] = u16(jd->nkey);
            jd->keypam[jd->nkey] = u16(i);
            jd->nkey++;
        }
    for (unsigned i = JOYDEV_FIRST_BUTTON; i < JOYDEV_JOYSTICK_BUTTON; i++)
        if (test_bit(i, dev->keybit)) {
            jd->keymap[i - JOYDEV_FIRST_BUTTON] = u16(jd->nkey);
            jd->keypam[jd->nkey] = u16(i);
            jd->nkey++;
        }

    // A broken line through the middle of each axis's range, flat around the centre.
    for (int i = 0; i < jd->nabs; i++) {
        const axis_info &ai = dev->absinfo[jd->abspam[i]];
        joystick_correction &c = jd->corr[i];
        // An axis without a range has no slope to compute, so its raw value is passed on with only
        // the clamp.
        if (ai.maximum == ai.minimum) {
            c.type = JOYSTICK_CORR_NONE;
            continue;
        }
        c.type = JOYSTICK_CORR_BROKEN;
        c.prec = s16(ai.fuzz);
        int t = (ai.maximum + ai.minimum) / 2;
        // For a range of 0 to 200 with flat 10, the centre is 100 and the dead zone runs from 90
        // to 110.
        c.coef[0] = t - ai.flat;
        c.coef[1] = t + ai.flat;
        // The slope spans half the range less twice the flat zone: 100 - 20 = 80, giving (1 << 29)
        // / 80 = 6710886. Since the dead zone ends only one flat width from the centre, full
        // deflection comes at 190, one flat width before the end of the range.
        t = (ai.maximum - ai.minimum) / 2 - 2 * ai.flat;
        // Guards the division; with nothing left outside the flat zones the slopes stay 0 and the
        // axis reads 0.
        if (t) {
            c.coef[2] = (1 << 29) / t;
            c.coef[3] = (1 << 29) / t;
        }
    }

    return input_handler_device_add(jd, dev, handler, unsigned(minor), jd, joydev_free, &joydev_fops,
                                    joydev_cleanup);
}

// Uses the same cleanup that was passed to input_handler_device_add. The memory itself goes later,
// through joydev_free.
void joydev_disconnect(input_handle *handle)
{
    auto *jd = static_cast<joydev *>(handle->private_);
    input_handler_device_del(jd, joydev_cleanup);
}

// A row asks for the event type together with the axis, as an axis bit means nothing on a device
// that does not report absolute events.
constexpr input_id_entry joydev_abs_row(unsigned axis)
{
    input_id_entry e = {};
    e.flags = INPUT_MATCH_EVBIT | INPUT_MATCH_ABSBIT;
    e.evbit[0] = 1ul << INPUT_TYPE_ABS;
    e.absbit[axis / 32] = 1ul << (axis % 32);
    return e;
}
constexpr input_id_entry joydev_key_row(unsigned key)
{
    input_id_entry e = {};
    e.flags = INPUT_MATCH_EVBIT | INPUT_MATCH_KEYBIT;
    e.evbit[0] = 1ul << INPUT_TYPE_KEY;
    e.keybit[key / 32] = 1ul << (key % 32);
    return e;
}

// Devices with an X, Z, wheel or throttle axis, a joystick trigger, a gamepad's first button
// or the first extra trigger button.
constexpr input_id_entry joydev_ids[] = {
    joydev_abs_row(0x00), joydev_abs_row(0x02), joydev_abs_row(0x08), joydev_abs_row(0x06),
    joydev_key_row(288),  joydev_key_row(304),  joydev_key_row(704),  {},
};

// The id table picks candidates, joydev_match turns some away, and joydev_connect builds the
// device for the rest; from then on joydev_event receives its input until joydev_disconnect.
input_handler joydev_handler = {
    .event = joydev_event,
    .match = joydev_match,
    .connect = joydev_connect,
    .disconnect = joydev_disconnect,
    .legacy_minors = true,
    .minor = JOYDEV_MINOR_BASE,
    .name = "joydev",
    .id_table = joydev_ids,
};

} // namespace

int joydev_init() { return input_register_handler(&joydev_handler); }
device_initcall(joydev_init);

} // namespace vorel
