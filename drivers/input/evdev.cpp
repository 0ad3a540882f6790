// The event device: one character device "event%d" per input device, from which each open
// file (a reader with its own ring of 16-byte records) reads the device's reports, to which it
// writes records injected into the device, and on which its ioctls query and change the
// device's description, state, keymap, autorepeat, axes, grab, clock and event masks.
#include <vorel/bitmap.h>
#include <vorel/bitops.h>
#include <vorel/blkdev.h>
#include <vorel/cdev.h>
#include <vorel/device.h>
#include <vorel/errno.h>
#include <vorel/fcntl.h>
#include <vorel/fs.h>
#include <vorel/init.h>
#include <vorel/input.h>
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

namespace {

constexpr int EVDEV_MINOR_BASE = 64;
constexpr unsigned EVDEV_MINORS = 32;
constexpr unsigned EVDEV_MIN_BUFFER_SIZE = 64;
constexpr unsigned EVDEV_BUF_PACKETS = 8;
constexpr size_t EVDEV_WRITE_MAX = 4096;
constexpr unsigned EVDEV_MASKS = 32;

struct evdev_reader;

struct evdev : input_handler_device {
    evdev_reader *grab; // under RCU
};

struct evdev_reader {
    unsigned head;
    unsigned tail;
    unsigned packet_head;
    spinlock_t buffer_lock;
    wait_queue_head wait;
    fasync_struct *fasync;
    evdev *evdev_;
    list_head node;
    input_clock_type clk_type;
    bool revoked;
    unsigned long *evmasks[EVDEV_MASKS];
    unsigned bufsize;
    input_event_record buffer[];
};

// The bits of each type's event mask; 0: the type has none.
unsigned evdev_get_mask_cnt(unsigned type)
{
    switch (type) {
    case INPUT_TYPE_SYNC: return INPUT_EV_CNT; // the type mask
    case INPUT_TYPE_KEY: return INPUT_KEY_CNT;
    case INPUT_TYPE_REL: return INPUT_REL_CNT;
    case INPUT_TYPE_ABS: return INPUT_ABS_CNT;
    case INPUT_TYPE_MISC: return INPUT_MSC_CNT;
    case INPUT_TYPE_SWITCH: return INPUT_SW_CNT;
    case INPUT_TYPE_LED: return INPUT_LED_CNT;
    case INPUT_TYPE_SOUND: return INPUT_SND_CNT;
    case INPUT_TYPE_FF: return INPUT_FF_CNT;
    default: return 0;
    }
}

bool __evdev_is_filtered(evdev_reader *client, unsigned type, unsigned code)
{
    // End of report and types past the masks are never masked.
    if (type == INPUT_TYPE_SYNC || type >= EVDEV_MASKS)
        return false;
    unsigned long *mask = client->evmasks[0];
    if (mask && !test_bit(type, mask))
        return true;
    unsigned cnt = evdev_get_mask_cnt(type);
    if (!cnt || code >= cnt)
        return false;
    mask = client->evmasks[type];
    return mask && !test_bit(code, mask);
}

input_event_record evdev_record(ktime_t time, unsigned type, unsigned code, int value)
{
    timespec64 ts = ktime_to_timespec64(time);
    return {u32(ts.tv_sec), u32(ts.tv_nsec / 1000), u16(type), u16(code), value};
}

// Queues the dropped-events record at the head; when the head meets the tail only it is kept.
// The caller holds the buffer lock.
void __evdev_queue_syn_dropped(evdev_reader *client)
{
    ktime_t *ev_time = input_get_timestamp(client->evdev_->handle.dev);
    client->buffer[client->head++] = evdev_record(ev_time[client->clk_type], INPUT_TYPE_SYNC, INPUT_SYNC_DROPPED, 0);
    client->head &= client->bufsize - 1;
    if (client->tail == client->head) {
        client->tail = (client->head - 1) & (client->bufsize - 1);
        client->packet_head = client->tail;
    }
}

void evdev_queue_syn_dropped(evdev_reader *client)
{
    unsigned long flags;
    spin_lock_irqsave(&client->buffer_lock, flags);
    __evdev_queue_syn_dropped(client);
    spin_unlock_irqrestore(&client->buffer_lock, flags);
}

void __pass_event(evdev_reader *client, const input_event_record *event)
{
    client->buffer[client->head++] = *event;
    client->head &= client->bufsize - 1;
    if (client->head == client->tail) {
        // Overflow: the oldest records go, a dropped-events record stands before the newest.
        client->tail = (client->head - 2) & (client->bufsize - 1);
        client->buffer[client->tail] = {event->sec, event->usec, INPUT_TYPE_SYNC, INPUT_SYNC_DROPPED, 0};
        client->packet_head = client->tail;
    }
    if (event->type == INPUT_TYPE_SYNC && event->code == INPUT_SYNC_REPORT) {
        client->packet_head = client->head;
        kill_fasync(&client->fasync, SIGPOLL, POLL_IN);
    }
}

void evdev_pass_values(evdev_reader *client, const input_value_record *vals, unsigned count, ktime_t *ev_time)
{
    if (client->revoked)
        return;
    input_event_record event = evdev_record(ev_time[client->clk_type], 0, 0, 0);
    bool wakeup = false;
    spin_lock(&client->buffer_lock);
    for (const input_value_record *v = vals; v != vals + count; v++) {
        if (__evdev_is_filtered(client, v->type, v->code))
            continue;
        if (v->type == INPUT_TYPE_SYNC && v->code == INPUT_SYNC_REPORT) {
            // An end of report with nothing before it is not queued.
            if (client->packet_head == client->head)
                continue;
            wakeup = true;
        }
        event.type = v->type;
        event.code = v->code;
        event.value = v->value;
        __pass_event(client, &event);
    }
    spin_unlock(&client->buffer_lock);
    if (wakeup)
        __wake_up(&client->wait, TASK_INTERRUPTIBLE, 0, poll_to_key(POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM));
}

// The batch of one report: to the grabbing reader only, or to every reader.
unsigned evdev_events(input_handle *handle, input_value_record *vals, unsigned count)
{
    auto *ev = static_cast<evdev *>(handle->private_);
    ktime_t *ev_time = input_get_timestamp(handle->dev);
    rcu_read_guard rcu;
    evdev_reader *client = rcu_dereference(ev->grab);
    if (client) {
        evdev_pass_values(client, vals, count, ev_time);
    } else {
        for (evdev_reader *c : list_entries_rcu(&ev->client_list, &evdev_reader::node))
            evdev_pass_values(c, vals, count, ev_time);
    }
    return count;
}

int evdev_fasync(int fd, struct file *file, int on)
{
    auto *client = static_cast<evdev_reader *>(file->private_data);
    return fasync_helper(fd, file, on, &client->fasync);
}

void evdev_free(device *dev)
{
    auto *ev = static_cast<evdev *>(to_input_handler_device(dev));
    put_device(&ev->handle.dev->dev);
    kfree(ev);
}

int evdev_grab(evdev *ev, evdev_reader *client)
{
    if (ev->grab)
        return -EBUSY;
    int error = input_grab_device(&ev->handle);
    if (error)
        return error;
    rcu_assign_pointer(ev->grab, client);
    return 0;
}

int evdev_ungrab(evdev *ev, evdev_reader *client)
{
    if (rcu_dereference(ev->grab) != client)
        return -EINVAL;
    rcu_assign_pointer(ev->grab, static_cast<evdev_reader *>(nullptr));
    synchronize_rcu();
    input_release_device(&ev->handle);
    return 0;
}

// Wakes every reader with hang-up and error.
void evdev_hangup(evdev *ev)
{
    spin_lock(&ev->client_lock);
    for (evdev_reader *client : list_entries(&ev->client_list, &evdev_reader::node)) {
        kill_fasync(&client->fasync, SIGPOLL, POLL_HUP);
        __wake_up(&client->wait, TASK_INTERRUPTIBLE, 0, poll_to_key(POLLHUP | POLLERR));
    }
    spin_unlock(&ev->client_lock);
}

int evdev_release(inode *, struct file *file)
{
    auto *client = static_cast<evdev_reader *>(file->private_data);
    evdev *ev = client->evdev_;
    mutex_lock(&ev->mutex_);
    if (ev->exist && !client->revoked)
        input_flush_device(&ev->handle, file);
    evdev_ungrab(ev, client);
    mutex_unlock(&ev->mutex_);
    input_handler_device_detach_client(ev, &client->node);
    for (unsigned i = 0; i < EVDEV_MASKS; i++)
        kfree(client->evmasks[i]);
    kvfree(client);
    input_handler_device_close(ev);
    return 0;
}

unsigned evdev_compute_buffer_size(input_dev *dev)
{
    unsigned n_events = dev->hint_events_per_packet * EVDEV_BUF_PACKETS;
    if (n_events < EVDEV_MIN_BUFFER_SIZE)
        n_events = EVDEV_MIN_BUFFER_SIZE;
    unsigned size = 1;
    while (size < n_events)
        size <<= 1;
    return size;
}

int evdev_open(inode *inode, struct file *file)
{
    auto *ev = static_cast<evdev *>(to_input_handler_device(inode->i_cdev));
    unsigned bufsize = evdev_compute_buffer_size(ev->handle.dev);
    size_t size = sizeof(evdev_reader) + bufsize * sizeof(input_event_record);
    auto *client = static_cast<evdev_reader *>(kvmalloc(size, GFP_KERNEL | __GFP_ZERO));
    if (!client)
        return -ENOMEM;
    init_waitqueue_head(&client->wait);
    client->bufsize = bufsize;
    spin_lock_init(&client->buffer_lock);
    client->evdev_ = ev;
    client->clk_type = INPUT_CLK_REAL;
    input_handler_device_attach_client(ev, &client->node);
    int error = input_handler_device_open(ev, nullptr);
    if (error) {
        input_handler_device_detach_client(ev, &client->node);
        kvfree(client);
        return error;
    }
    file->private_data = client;
    stream_open(inode, file);
    return 0;
}

ssize_t evdev_write(struct file *file, const char *buffer, size_t count, loff_t *)
{
    auto *client = static_cast<evdev_reader *>(file->private_data);
    evdev *ev = client->evdev_;
    if (count > EVDEV_WRITE_MAX)
        count = EVDEV_WRITE_MAX;
    if (count != 0 && count < sizeof(input_event_record))
        return -EINVAL;
    int retval = mutex_lock_interruptible(&ev->mutex_);
    if (retval)
        return retval;
    size_t done = 0;
    if (!ev->exist || client->revoked) {
        retval = -ENODEV;
    } else {
        while (done + sizeof(input_event_record) <= count) {
            input_event_record event;
            if (input_event_from_user(buffer + done, &event)) {
                retval = -EFAULT;
                break;
            }
            done += sizeof(input_event_record);
            input_inject_event(&ev->handle, event.type, event.code, event.value);
        }
    }
    mutex_unlock(&ev->mutex_);
    return retval ? retval : ssize_t(done);
}

bool evdev_fetch_next_event(evdev_reader *client, input_event_record *event)
{
    unsigned long flags;
    spin_lock_irqsave(&client->buffer_lock, flags);
    bool have_event = client->packet_head != client->tail;
    if (have_event) {
        *event = client->buffer[client->tail++];
        client->tail &= client->bufsize - 1;
    }
    spin_unlock_irqrestore(&client->buffer_lock, flags);
    return have_event;
}

ssize_t evdev_read(struct file *file, char *buffer, size_t count, loff_t *)
{
    auto *client = static_cast<evdev_reader *>(file->private_data);
    evdev *ev = client->evdev_;
    if (count != 0 && count < sizeof(input_event_record))
        return -EINVAL;
    for (;;) {
        if (!ev->exist || client->revoked)
            return -ENODEV;
        if (client->packet_head == client->tail && (file->f_flags & O_NONBLOCK))
            return -EAGAIN;
        // A read of nothing returns at once, past the checks above.
        if (count == 0)
            break;
        size_t read = 0;
        input_event_record event;
        while (read + sizeof(input_event_record) <= count && evdev_fetch_next_event(client, &event)) {
            if (input_event_to_user(buffer + read, &event))
                return -EFAULT;
            read += sizeof(input_event_record);
        }
        if (read)
            return ssize_t(read);
        if (!(file->f_flags & O_NONBLOCK)) {
            int error = wait_event_interruptible(
                client->wait, READ_ONCE(client->packet_head) != READ_ONCE(client->tail) || !ev->exist || client->revoked);
            if (error)
                return error;
        }
    }
    return 0;
}

unsigned int evdev_poll(struct file *file, poll_table_struct *wait)
{
    auto *client = static_cast<evdev_reader *>(file->private_data);
    evdev *ev = client->evdev_;
    poll_wait(file, &client->wait, wait);
    unsigned mask = ev->exist && !client->revoked ? POLLOUT | POLLWRNORM : POLLHUP | POLLERR;
    if (client->packet_head != client->tail)
        mask |= POLLIN | POLLRDNORM;
    return mask;
}

// Ioctl helpers.

int bits_to_user(const unsigned long *bits, unsigned maxbit, unsigned maxlen, void *p)
{
    unsigned len = input_words(maxbit + 1) * 4;
    if (len > maxlen)
        len = maxlen;
    return copy_to_user(p, bits, len) ? -EFAULT : int(len);
}

int str_to_user(const char *str, unsigned maxlen, void *p)
{
    if (!str)
        return -ENOENT;
    unsigned len = unsigned(strlen(str)) + 1;
    if (len > maxlen)
        len = maxlen;
    return copy_to_user(p, str, len) ? -EFAULT : int(len);
}

int handle_eviocgbit(input_dev *dev, unsigned type, unsigned size, void *p)
{
    const unsigned long *bits;
    unsigned len;
    switch (type) {
    case 0: bits = dev->evbit; len = INPUT_TYPE_MAX; break;
    case INPUT_TYPE_KEY: bits = dev->keybit; len = INPUT_KEY_MAX; break;
    case INPUT_TYPE_REL: bits = dev->relbit; len = INPUT_REL_MAX; break;
    case INPUT_TYPE_ABS: bits = dev->absbit; len = INPUT_ABS_MAX; break;
    case INPUT_TYPE_MISC: bits = dev->mscbit; len = INPUT_MISC_MAX; break;
    case INPUT_TYPE_LED: bits = dev->ledbit; len = INPUT_LED_MAX; break;
    case INPUT_TYPE_SOUND: bits = dev->sndbit; len = INPUT_SOUND_MAX; break;
    case INPUT_TYPE_FF: bits = dev->ffbit; len = INPUT_FF_MAX; break;
    case INPUT_TYPE_SWITCH: bits = dev->swbit; len = INPUT_SWITCH_MAX; break;
    default: return -EINVAL;
    }
    return bits_to_user(bits, len, size, p);
}

int evdev_handle_get_keycode(input_dev *dev, void *p)
{
    keymap_entry ke = {};
    ke.len = sizeof(unsigned);
    ke.flags = 0;
    unsigned codes[2];
    if (copy_from_user(codes, p, sizeof codes))
        return -EFAULT;
    memcpy(ke.scancode, &codes[0], sizeof(unsigned));
    int error = input_get_keycode(dev, &ke);
    if (error)
        return error;
    return copy_to_user(static_cast<char *>(p) + sizeof(unsigned), &ke.keycode, sizeof(unsigned)) ? -EFAULT : 0;
}

int evdev_handle_get_keycode_v2(input_dev *dev, void *p)
{
    keymap_entry ke;
    if (copy_from_user(&ke, p, sizeof ke))
        return -EFAULT;
    int error = input_get_keycode(dev, &ke);
    if (error)
        return error;
    return copy_to_user(p, &ke, sizeof ke) ? -EFAULT : 0;
}

int evdev_handle_set_keycode(input_dev *dev, void *p)
{
    keymap_entry ke = {};
    ke.len = sizeof(unsigned);
    unsigned codes[2];
    if (copy_from_user(codes, p, sizeof codes))
        return -EFAULT;
    memcpy(ke.scancode, &codes[0], sizeof(unsigned));
    ke.keycode = codes[1];
    return input_set_keycode(dev, &ke);
}

int evdev_handle_set_keycode_v2(input_dev *dev, void *p)
{
    keymap_entry ke;
    if (copy_from_user(&ke, p, sizeof ke))
        return -EFAULT;
    if (ke.len > sizeof(ke.scancode))
        return -EINVAL;
    return input_set_keycode(dev, &ke);
}

// Removes every queued record of the type, keeping report boundaries whole.  The caller holds
// the buffer lock.
void __evdev_flush_queue(evdev_reader *client, unsigned type)
{
    unsigned mask = client->bufsize - 1;
    unsigned head = client->tail;
    client->packet_head = client->tail;
    bool is_report;
    for (unsigned i = client->tail; i != client->head; i = (i + 1) & mask) {
        input_event_record *ev = &client->buffer[i];
        is_report = ev->type == INPUT_TYPE_SYNC && ev->code == INPUT_SYNC_REPORT;
        if (ev->type == type) {
            // drop it
        } else if (is_report && head != client->tail && client->packet_head == head) {
            // an end of report closing an empty report: drop it
        } else {
            if (head != i)
                client->buffer[head] = *ev;
            head = (head + 1) & mask;
            if (is_report)
                client->packet_head = head;
        }
    }
    client->head = head;
}

int evdev_handle_get_val(evdev_reader *client, input_dev *dev, unsigned type, const unsigned long *bits,
                         unsigned maxbit, unsigned maxlen, void *p)
{
    unsigned words = input_words(maxbit + 1);
    unsigned long *mem = static_cast<unsigned long *>(kmalloc_array(words, sizeof(unsigned long), GFP_KERNEL));
    if (!mem)
        return -ENOMEM;
    spin_lock_irq(&dev->event_lock);
    spin_lock(&client->buffer_lock);
    memcpy(mem, bits, words * sizeof(unsigned long));
    spin_unlock(&dev->event_lock);
    __evdev_flush_queue(client, type);
    spin_unlock_irq(&client->buffer_lock);
    int ret = bits_to_user(mem, maxbit, maxlen, p);
    if (ret < 0)
        evdev_queue_syn_dropped(client);
    kfree(mem);
    return ret;
}

int evdev_handle_mt_request(input_dev *dev, unsigned size, int *ip)
{
    const input_mt *mt = dev->mt;
    unsigned code;
    if (!mt)
        return -EINVAL;
    if (copy_from_user(&code, ip, sizeof code))
        return -EFAULT;
    if (code < INPUT_ABS_MT_FIRST || code > INPUT_ABS_MT_LAST)
        return -EINVAL;
    int max_slots = size < sizeof(unsigned) ? 0 : int((size - sizeof(unsigned)) / sizeof(int));
    for (int i = 0; i < mt->num_slots && i < max_slots; i++) {
        int value = input_mt_get_value(&mt->slots[i], code);
        if (copy_to_user(&ip[1 + i], &value, sizeof value))
            return -EFAULT;
    }
    return 0;
}

int evdev_revoke(evdev *ev, evdev_reader *client, struct file *file)
{
    client->revoked = true;
    evdev_ungrab(ev, client);
    input_flush_device(&ev->handle, file);
    __wake_up(&client->wait, TASK_INTERRUPTIBLE, 0, poll_to_key(POLLHUP | POLLERR));
    return 0;
}

int evdev_set_mask(evdev_reader *client, unsigned type, const void *codes, u32 codes_size)
{
    unsigned cnt = evdev_get_mask_cnt(type);
    if (!cnt)
        return 0; // a type without a mask is accepted and ignored
    if (codes_size % 4)
        return -EINVAL;
    unsigned words = input_words(cnt);
    auto *mask = static_cast<unsigned long *>(kcalloc(words, sizeof(unsigned long), GFP_KERNEL));
    if (!mask)
        return -ENOMEM;
    size_t len = words * 4;
    if (codes_size < len)
        len = codes_size;
    if (copy_from_user(mask, codes, len)) {
        kfree(mask);
        return -EFAULT;
    }
    unsigned long flags;
    spin_lock_irqsave(&client->buffer_lock, flags);
    unsigned long *oldmask = client->evmasks[type];
    client->evmasks[type] = mask;
    spin_unlock_irqrestore(&client->buffer_lock, flags);
    kfree(oldmask);
    return 0;
}

int evdev_get_mask(evdev_reader *client, unsigned type, void *codes, u32 codes_size)
{
    unsigned cnt = evdev_get_mask_cnt(type);
    size_t xfer = 0;
    if (cnt) {
        size_t len = input_words(cnt) * 4;
        xfer = codes_size < len ? codes_size : len;
        const unsigned long *mask = type < EVDEV_MASKS ? client->evmasks[type] : nullptr;
        if (mask) {
            if (copy_to_user(codes, mask, xfer))
                return -EFAULT;
        } else {
            // No mask: every code passes.
            u8 ones[INPUT_KEY_CNT / 8];
            memset(ones, 0xff, sizeof ones);
            if (copy_to_user(codes, ones, xfer))
                return -EFAULT;
        }
    }
    if (xfer < codes_size && clear_user(static_cast<char *>(codes) + xfer, codes_size - xfer))
        return -EFAULT;
    return 0;
}

int evdev_set_clk_type(evdev_reader *client, int clkid)
{
    input_clock_type clk_type;
    switch (clkid) {
    case EVDEV_CLOCK_REALTIME: clk_type = INPUT_CLK_REAL; break;
    case EVDEV_CLOCK_MONOTONIC: clk_type = INPUT_CLK_MONO; break;
    case EVDEV_CLOCK_BOOTTIME: clk_type = INPUT_CLK_BOOT; break;
    default: return -EINVAL;
    }
    if (client->clk_type != clk_type) {
        client->clk_type = clk_type;
        // Records stamped in the old clock go; one dropped-events record says so.
        unsigned long flags;
        spin_lock_irqsave(&client->buffer_lock, flags);
        if (client->head != client->tail) {
            client->packet_head = client->head = client->tail;
            __evdev_queue_syn_dropped(client);
        }
        spin_unlock_irqrestore(&client->buffer_lock, flags);
    }
    return 0;
}

long evdev_do_ioctl(struct file *file, unsigned cmd, void *p, unsigned long arg)
{
    auto *client = static_cast<evdev_reader *>(file->private_data);
    evdev *ev = client->evdev_;
    input_dev *dev = ev->handle.dev;

    switch (cmd) {
    case EVDEV_GET_VERSION: {
        int version = EVDEV_VERSION;
        return copy_to_user(p, &version, sizeof version) ? -EFAULT : 0;
    }
    case EVDEV_GET_REPEAT: {
        if (!test_bit(INPUT_TYPE_REPEAT, dev->evbit))
            return -ENOSYS;
        s32 rep[2] = {dev->rep[INPUT_REPEAT_DELAY], dev->rep[INPUT_REPEAT_PERIOD]};
        return copy_to_user(p, rep, sizeof rep) ? -EFAULT : 0;
    }
    case EVDEV_SET_REPEAT: {
        if (!test_bit(INPUT_TYPE_REPEAT, dev->evbit))
            return -ENOSYS;
        s32 rep[2];
        if (copy_from_user(rep, p, sizeof rep))
            return -EFAULT;
        input_inject_event(&ev->handle, INPUT_TYPE_REPEAT, INPUT_REPEAT_DELAY, rep[0]);
        input_inject_event(&ev->handle, INPUT_TYPE_REPEAT, INPUT_REPEAT_PERIOD, rep[1]);
        return 0;
    }
    case EVDEV_FF_ERASE:
        return input_ff_erase(dev, int(arg), file);
    case EVDEV_FF_EFFECTS: {
        int i = test_bit(INPUT_TYPE_FF, dev->evbit) && dev->ff ? dev->ff->max_effects : 0;
        return copy_to_user(p, &i, sizeof i) ? -EFAULT : 0;
    }
    case EVDEV_GRAB:
        return arg ? evdev_grab(ev, client) : evdev_ungrab(ev, client);
    case EVDEV_REVOKE:
        if (arg)
            return -EINVAL;
        return evdev_revoke(ev, client, file);
    case EVDEV_GET_MASK:
    case EVDEV_SET_MASK: {
        input_mask_record mask;
        if (copy_from_user(&mask, p, sizeof mask))
            return -EFAULT;
        void *codes = reinterpret_cast<void *>(uintptr_t(u32(mask.codes_ptr)));
        return cmd == EVDEV_GET_MASK ? evdev_get_mask(client, mask.type, codes, mask.codes_size)
                                     : evdev_set_mask(client, mask.type, codes, mask.codes_size);
    }
    case EVDEV_SET_CLOCK: {
        int i;
        if (copy_from_user(&i, p, sizeof i))
            return -EFAULT;
        return evdev_set_clk_type(client, i);
    }
    case EVDEV_GET_ID: {
        input_id_record id = {dev->id.bustype, dev->id.vendor, dev->id.product, dev->id.version};
        return copy_to_user(p, &id, sizeof id) ? -EFAULT : 0;
    }
    case EVDEV_GET_KEYCODE:
        return evdev_handle_get_keycode(dev, p);
    case EVDEV_SET_KEYCODE:
        return evdev_handle_set_keycode(dev, p);
    case EVDEV_GET_KEYCODE_ENTRY:
        return evdev_handle_get_keycode_v2(dev, p);
    case EVDEV_SET_KEYCODE_ENTRY:
        return evdev_handle_set_keycode_v2(dev, p);
    }

    unsigned size = _IOC_SIZE(cmd);
    // The variable-length reads.
#define EVIOC_MASK_SIZE(nr) ((nr) & ~(_IOC_SIZEMASK << _IOC_SIZESHIFT))
    switch (EVIOC_MASK_SIZE(cmd)) {
    case EVDEV_GET_PROPS(0):
        return bits_to_user(dev->propbit, INPUT_PROP_MAX, size, p);
    case EVDEV_GET_MT_SLOTS(0):
        return evdev_handle_mt_request(dev, size, static_cast<int *>(p));
    case EVDEV_GET_KEY_STATE(0):
        return evdev_handle_get_val(client, dev, INPUT_TYPE_KEY, dev->key, INPUT_KEY_MAX, size, p);
    case EVDEV_GET_LED_STATE(0):
        return evdev_handle_get_val(client, dev, INPUT_TYPE_LED, dev->led, INPUT_LED_MAX, size, p);
    case EVDEV_GET_SOUND_STATE(0):
        return evdev_handle_get_val(client, dev, INPUT_TYPE_SOUND, dev->snd, INPUT_SOUND_MAX, size, p);
    case EVDEV_GET_SWITCH_STATE(0):
        return evdev_handle_get_val(client, dev, INPUT_TYPE_SWITCH, dev->sw, INPUT_SWITCH_MAX, size, p);
    case EVDEV_GET_NAME(0):
        return str_to_user(dev->name, size, p);
    case EVDEV_GET_PHYS(0):
        return str_to_user(dev->phys, size, p);
    case EVDEV_GET_UNIQ(0):
        return str_to_user(dev->uniq, size, p);
    case EVIOC_MASK_SIZE(EVDEV_FF_UPLOAD): {
        ff_effect effect;
        if (input_ff_effect_from_user(static_cast<const char *>(p), size, &effect))
            return -EFAULT;
        int error = input_ff_upload(dev, &effect, file);
        // The id assigned goes back into the caller's record.
        if (copy_to_user(static_cast<char *>(p) + offsetof(ff_effect, id), &effect.id, sizeof effect.id))
            return -EFAULT;
        return error;
    }
    }
#undef EVIOC_MASK_SIZE

    if (_IOC_TYPE(cmd) != 'E')
        return -EINVAL;
    if (_IOC_DIR(cmd) == _IOC_READ) {
        if ((_IOC_NR(cmd) & ~INPUT_TYPE_MAX) == _IOC_NR(EVDEV_GET_BITS(0, 0)))
            return handle_eviocgbit(dev, _IOC_NR(cmd) & INPUT_TYPE_MAX, size, p);
        if ((_IOC_NR(cmd) & ~INPUT_ABS_MAX) == _IOC_NR(EVDEV_GET_ABS(0))) {
            if (!dev->absinfo)
                return -EINVAL;
            unsigned t = _IOC_NR(cmd) & INPUT_ABS_MAX;
            axis_info abs = dev->absinfo[t];
            if (size > sizeof abs)
                size = sizeof abs;
            return copy_to_user(p, &abs, size) ? -EFAULT : 0;
        }
    }
    if (_IOC_DIR(cmd) == _IOC_WRITE) {
        if ((_IOC_NR(cmd) & ~INPUT_ABS_MAX) == _IOC_NR(EVDEV_SET_ABS(0))) {
            if (!dev->absinfo)
                return -EINVAL;
            unsigned t = _IOC_NR(cmd) & INPUT_ABS_MAX;
            if (t == INPUT_ABS_MT_SLOT)
                return -EINVAL;
            axis_info abs;
            if (size > sizeof abs)
                size = sizeof abs;
            if (copy_from_user(&abs, p, size))
                return -EFAULT;
            if (size < sizeof abs)
                abs.resolution = 0;
            spin_lock_irq(&dev->event_lock);
            dev->absinfo[t] = abs;
            spin_unlock_irq(&dev->event_lock);
            return 0;
        }
    }
    return -EINVAL;
}

long evdev_ioctl(struct file *file, unsigned cmd, unsigned long arg)
{
    auto *client = static_cast<evdev_reader *>(file->private_data);
    evdev *ev = client->evdev_;
    int retval = mutex_lock_interruptible(&ev->mutex_);
    if (retval)
        return retval;
    long ret;
    if (!ev->exist || client->revoked)
        ret = -ENODEV;
    else
        ret = evdev_do_ioctl(file, cmd, reinterpret_cast<void *>(arg), arg);
    mutex_unlock(&ev->mutex_);
    return ret;
}

constexpr file_ops evdev_fops = {
    .owner = nullptr,
    .fop_flags = 0,
    .llseek = nullptr,
    .read = evdev_read,
    .write = evdev_write,
    .read_iter = nullptr,
    .write_iter = nullptr,
    .iopoll = nullptr,
    .iterate = nullptr,
    .poll = evdev_poll,
    .ioctl = evdev_ioctl,
    .compat_ioctl = evdev_ioctl,
    .mmap = nullptr,
    .open = evdev_open,
    .flush = nullptr,
    .release = evdev_release,
    .fsync = nullptr,
    .fasync = evdev_fasync,
};

// Disconnect or a failed connect: no reader may go on, and the device is closed for them.
void evdev_cleanup(input_handler_device *hd)
{
    auto *ev = static_cast<evdev *>(hd);
    input_handle *handle = &ev->handle;
    input_handler_device_mark_dead(ev);
    evdev_hangup(ev);
    if (ev->open) {
        input_flush_device(handle, nullptr);
        input_close_device(handle);
    }
}

int evdev_connect(input_handler *handler, input_dev *dev, const input_id_entry *)
{
    int minor = input_get_new_minor(EVDEV_MINOR_BASE, EVDEV_MINORS, true);
    if (minor < 0) {
        pr_err("evdev: failed to reserve new minor: %d\n", minor);
        return minor;
    }
    auto *ev = static_cast<evdev *>(kzalloc(sizeof(evdev), GFP_KERNEL));
    if (!ev) {
        input_free_minor(unsigned(minor));
        return -ENOMEM;
    }
    input_handler_device_init(ev);

    int dev_no = minor;
    // Numbers of the legacy minors start at 0.
    if (dev_no < EVDEV_MINOR_BASE + int(EVDEV_MINORS))
        dev_no -= EVDEV_MINOR_BASE;
    dev_set_name(&ev->dev, "event%d", dev_no);
    return input_handler_device_add(ev, dev, handler, unsigned(minor), ev, evdev_free, &evdev_fops,
                                    evdev_cleanup);
}

void evdev_disconnect(input_handle *handle)
{
    auto *ev = static_cast<evdev *>(handle->private_);
    input_handler_device_del(ev, evdev_cleanup);
}

// Every device: each has event type 0.
constexpr input_id_entry evdev_ids[] = {
    {.flags = INPUT_MATCH_EVBIT, .evbit = {1ul << INPUT_TYPE_SYNC}},
    {},
};

input_handler evdev_handler = {
    .events = evdev_events,
    .connect = evdev_connect,
    .disconnect = evdev_disconnect,
    .legacy_minors = true,
    .minor = EVDEV_MINOR_BASE,
    .name = "evdev",
    .id_table = evdev_ids,
};

} // namespace

int evdev_init() { return input_register_handler(&evdev_handler); }
device_initcall(evdev_init);

} // namespace vorel
