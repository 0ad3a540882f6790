// Raw HID access: every connected HID device is a character device "hidraw%d" through which
// programs read whole incoming reports (a 64-report queue per open file), send output and
// feature reports, fetch reports, and ask for the report descriptor and the device's identity.
#include <vorel/cdev.h>
#include <vorel/errno.h>
#include <vorel/fcntl.h>
#include <vorel/fs.h>
#include <vorel/hid.h>
#include <vorel/kdev_t.h>
#include <vorel/mutex.h>
#include <vorel/poll.h>
#include <vorel/printk.h>
#include <vorel/rwsem.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>
#include <vorel/wait.h>

#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/hidraw.h>
#include <uapi/vorel/poll.h>

namespace vorel {

// Hands each incoming report of a HID device to the programs that have its character device open,
// and passes their own reports down to the transport. A node stands for one device and sits in a
// table indexed by minor number; each open file adds its own queue to the node's list.
// hidraw_report_event fills the queues under the node's spinlock and wakes sleepers, and
// hidraw_read drains one queue under that queue's mutex. minors_rwsem guards the table and node
// lifetime: connect, open, release and disconnect hold it for writing, write and ioctl for
// reading. The later of disconnect and last close frees the node.
struct hidraw_node {
    unsigned minor;
    // Cleared by drop_ref at disconnect. Files still open keep the node alive after that, so paths
    // that go on to use hid test this first.
    int exist;
    // Number of open files. The step from 0 to 1 powers and opens the device, and the return to 0
    // closes it if it is still present.
    int open;
    wait_queue_head wait;
    hid_device *hid;
    device *dev;
    // Guards list. The irqsave variants are needed because a transport may deliver reports from a
    // completion handler.
    spinlock_t list_lock;
    list_head list;
};

// Per-open state, stored in file->private_data. The ring is empty when head equals tail, so one
// slot stays unused and 64 slots hold at most 63 reports.
struct hidraw_list {
    struct {
        // A copy owned by this queue: freed by hidraw_read after delivery, or by hidraw_release if
        // it was still waiting.
        u8 *value;
        int len;
    } buffer[HIDRAW_BUFFER_SIZE];
    // Advanced by hidraw_report_event alone, as tail is by hidraw_read alone, so producer and
    // consumer do not write the same index.
    int head;
    int tail;
    fasync_struct *fasync;
    hidraw_node *hidraw;
    list_head node;
    mutex read_mutex;
    // Set through HIDIOCREVOKE and not cleared again. The file stays open, but new reads, writes
    // and ioctls give -ENODEV and no further reports are queued.
    bool revoked;
};

const device_class hidraw_class = {.name = "hidraw"};

namespace {

// Filled in by hidraw_init; its major number is combined with a node's minor to create and destroy
// device nodes.
constinit u32 hidraw_devt;
constinit hidraw_node *hidraw_table[HIDRAW_MAX_DEVICES];
DECLARE_RWSEM(minors_rwsem);
cdev hidraw_cdev;

bool queue_empty(hidraw_list *list) { return list->head == list->tail; }

// Delivers exactly one report per call. A result of 0 keeps the loop going, so the call ends with
// a delivered report or an error.
ssize_t hidraw_read(struct file *file, char *buffer, size_t count, loff_t *)
{
    auto *list = static_cast<hidraw_list *>(file->private_data);
    if (list->revoked)
        return -ENODEV;
    ssize_t ret = 0;
    mutex_lock(&list->read_mutex);
    while (ret == 0) {
        if (queue_empty(list)) {
            DECLARE_WAITQUEUE(wait, current);
            add_wait_queue(&list->hidraw->wait, &wait);
            // The task state is set before the queue is tested again. A report that arrives
            // between the test and schedule() then makes the task runnable, and the wake-up is not
            // lost.
            set_current_state(TASK_INTERRUPTIBLE);
            while (queue_empty(list)) {
                if (signal_pending(current)) {
                    ret = -ERESTARTSYS;
                    break;
                }
                if (!list->hidraw->exist) {
                    ret = -EIO;
                    break;
                }
                if (file->f_flags & O_NONBLOCK) {
                    ret = -EAGAIN;
                    break;
                }
                // The mutex is dropped while sleeping so that another thread reading the same file
                // is not shut out. The queue must be tested again afterwards, since that thread
                // may have taken the report.
                mutex_unlock(&list->read_mutex);
                schedule();
                mutex_lock(&list->read_mutex);
                set_current_state(TASK_INTERRUPTIBLE);
            }
            set_current_state(TASK_RUNNING);
            remove_wait_queue(&list->hidraw->wait, &wait);
        }
        if (ret)
            break;
        // A report longer than the caller's buffer is cut: with a 64-byte report and count 8, 8
        // bytes are returned and the other 56 are freed with the slot.
        int len = list->buffer[list->tail].len;
        size_t n = count < size_t(len) ? count : size_t(len);
        if (list->buffer[list->tail].value) {
            // On a bad user address the loop ends before tail moves, so the report stays queued
            // for the next read.
            if (copy_to_user(buffer, list->buffer[list->tail].value, n)) {
                ret = -EFAULT;
                break;
            }
            ret = ssize_t(n);
        }
        kfree(list->buffer[list->tail].value);
        list->buffer[list->tail].value = nullptr;
        list->tail = (list->tail + 1) & (HIDRAW_BUFFER_SIZE - 1);
    }
    mutex_unlock(&list->read_mutex);
    return ret;
}

// Sends a report from user space; the caller holds minors_rwsem.
ssize_t hidraw_send_report(struct file *file, const char *buffer, size_t count, unsigned char report_type)
{
    // The caller's lock keeps the node's exist flag and hid pointer stable for the whole transfer,
    // because drop_ref needs that lock for writing.
    hidraw_node *node = static_cast<hidraw_list *>(file->private_data)->hidraw;
    if (!node || !node->exist)
        return -ENODEV;
    hid_device *dev = node->hid;
    if (count > HID_MAX_BUFFER_SIZE) {
        hid_warn(dev, "pid %d passed too large report\n", task_pid_nr(current));
        return -EINVAL;
    }
    // Byte 0 is the report number, so anything below two bytes carries no data.
    if (count < 2) {
        hid_warn(dev, "pid %d passed too short report\n", task_pid_nr(current));
        return -EINVAL;
    }
    u8 *buf = static_cast<u8 *>(kmalloc(count, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    ssize_t ret;
    if (copy_from_user(buf, buffer, count)) {
        ret = -EFAULT;
    } else if (report_type == HID_OUTPUT_REPORT && !(dev->quirks & HID_QUIRK_NO_OUTPUT_REPORTS_ON_INTR_EP)) {
        // A transport without an output channel answers -ENOSYS, as usbhid_output_report does when
        // there is no interrupt-out endpoint. The same buffer then goes out as a set-report
        // request. Other errors are returned as they are.
        ret = hid_hw_output_report(dev, buf, count);
        if (ret == -ENOSYS)
            ret = hid_hw_raw_request(dev, buf[0], buf, count, report_type, HID_REQ_SET_REPORT);
    } else {
        ret = hid_hw_raw_request(dev, buf[0], buf, count, report_type, HID_REQ_SET_REPORT);
    }
    kfree(buf);
    return ret;
}

ssize_t hidraw_write(struct file *file, const char *buffer, size_t count, loff_t *)
{
    auto *list = static_cast<hidraw_list *>(file->private_data);
    down_read(&minors_rwsem);
    ssize_t ret = list->revoked ? -ENODEV : hidraw_send_report(file, buffer, count, HID_OUTPUT_REPORT);
    up_read(&minors_rwsem);
    return ret;
}

// Fetches a report into the caller's buffer, byte 0 of which names the report.
ssize_t hidraw_get_report(struct file *file, char *buffer, size_t count, unsigned char report_type)
{
    hidraw_node *node = static_cast<hidraw_list *>(file->private_data)->hidraw;
    if (!node || !node->exist || !node->hid->ll_driver->raw_request)
        return -ENODEV;
    hid_device *dev = node->hid;
    if (count < 2) {
        hid_warn(dev, "pid %d passed too short report\n", task_pid_nr(current));
        return -EINVAL;
    }
    if (count > HID_MAX_BUFFER_SIZE)
        return -EINVAL;
    // Zeroed, so bytes the device did not fill cannot carry old kernel memory to user space.
    u8 *buf = static_cast<u8 *>(kzalloc(count, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    u8 reportnum;
    ssize_t ret;
    if (copy_from_user(&reportnum, buffer, 1)) {
        ret = -EFAULT;
    } else {
        ret = hid_hw_raw_request(dev, reportnum, buf, count, report_type, HID_REQ_GET_REPORT);
        if (ret >= 0) {
            // The transport's count is limited to the buffer size before copying. A reply shorter
            // than count shortens the result: count 64 with 9 bytes received returns 9.
            size_t n = size_t(ret) < count ? size_t(ret) : count;
            ret = copy_to_user(buffer, buf, n) ? -EFAULT : ssize_t(n);
        }
    }
    kfree(buf);
    return ret;
}

// Reports the file as writable at all times, since writes go straight to the transport without a
// queue here. A vanished device or a revoked file adds error and hang-up, while reports still
// queued keep it readable.
unsigned int hidraw_poll(struct file *file, poll_table_struct *wait)
{
    auto *list = static_cast<hidraw_list *>(file->private_data);
    poll_wait(file, &list->hidraw->wait, wait);
    unsigned int mask = POLLOUT | POLLWRNORM;
    if (!queue_empty(list))
        mask |= POLLIN | POLLRDNORM;
    if (!list->hidraw->exist || list->revoked)
        mask |= POLLERR | POLLHUP;
    return mask;
}

int hidraw_open(inode *inode, struct file *file)
{
    unsigned minor = MINOR(inode->i_rdev);
    auto *list = static_cast<hidraw_list *>(kzalloc(sizeof(hidraw_list), GFP_KERNEL));
    if (!list)
        return -ENOMEM;
    mutex_init(&list->read_mutex);
    down_write(&minors_rwsem);
    hidraw_node *dev = minor < HIDRAW_MAX_DEVICES ? hidraw_table[minor] : nullptr;
    int err = 0;
    if (!dev || !dev->exist) {
        err = -ENODEV;
        goto out;
    }
    // Only the first opener touches the hardware. Each failure undoes what came before it,
    // including the count, so that the next open tries again from 0.
    if (!dev->open++) {
        err = hid_hw_power(dev->hid, PM_HINT_FULLON);
        if (err < 0) {
            dev->open--;
            goto out;
        }
        err = hid_hw_open(dev->hid);
        if (err < 0) {
            hid_hw_power(dev->hid, PM_HINT_NORMAL);
            dev->open--;
            goto out;
        }
    }
    list->hidraw = dev;
    file->private_data = list;
    {
        unsigned long flags;
        spin_lock_irqsave(&dev->list_lock, flags);
        // Linking the queue comes last, because hidraw_report_event may write to it from this
        // moment on.
        list_add_tail(&list->node, &dev->list);
        spin_unlock_irqrestore(&dev->list_lock, flags);
    }
out:
    if (err)
        kfree(list);
    up_write(&minors_rwsem);
    return err;
}

int hidraw_fasync(int fd, struct file *file, int on)
{
    auto *list = static_cast<hidraw_list *>(file->private_data);
    return fasync_helper(fd, file, on, &list->fasync);
}

// Drops either the device's hold on the node (exists_bit set) or one open file's. The caller holds
// minors_rwsem for writing, and the node may be freed on return. If the device goes while two
// files are open, exist becomes 0 and open stays 2; the second release brings it to 0 and frees
// the node.
void drop_ref(hidraw_node *hidraw, int exists_bit)
{
    if (exists_bit) {
        hidraw->exist = 0;
        if (hidraw->open) {
            hid_hw_close(hidraw->hid);
            // Sleeping readers wake, find exist cleared and return -EIO.
            wake_up_interruptible(&hidraw->wait);
        }
        device_destroy(&hidraw_class, MKDEV(MAJOR(hidraw_devt), hidraw->minor));
    } else {
        --hidraw->open;
    }
    if (!hidraw->open) {
        if (!hidraw->exist) {
            hidraw_table[hidraw->minor] = nullptr;
            kfree(hidraw);
        } else {
            // The last close of a node whose device is still there.
            hid_hw_close(hidraw->hid);
            hid_hw_power(hidraw->hid, PM_HINT_NORMAL);
        }
    }
}

// The queue leaves the node's list under list_lock before it is freed, so hidraw_report_event
// cannot reach freed memory. All slots are passed to kfree, which ignores the empty ones.
int hidraw_release(inode *, struct file *file)
{
    auto *list = static_cast<hidraw_list *>(file->private_data);
    down_write(&minors_rwsem);
    {
        unsigned long flags;
        spin_lock_irqsave(&list->hidraw->list_lock, flags);
        for (int i = 0; i < HIDRAW_BUFFER_SIZE; i++)
            kfree(list->buffer[i].value);
        list_del(&list->node);
        spin_unlock_irqrestore(&list->hidraw->list_lock, flags);
    }
    fasync_helper(-1, file, 0, &list->fasync);
    drop_ref(list->hidraw, 0);
    kfree(list);
    up_write(&minors_rwsem);
    return 0;
}

int hidraw_revoke(hidraw_list *list)
{
    list->revoked = true;
    return 0;
}

// Copies min(len, strlen(text) + 1) bytes of text to user space; the count or -EFAULT.
long copy_string(void *user, size_t len, const char *text)
{
    size_t n = strlen(text) + 1;
    if (n > len)
        n = len;
    return copy_to_user(user, text, n) ? -EFAULT : long(n);
}

// Runs under the read lock, so disconnect waits until the command is finished. Commands of fixed
// size are matched by their whole number first; those whose length is part of the number are
// matched by direction and sequence number below.
long hidraw_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    auto *list = static_cast<hidraw_list *>(file->private_data);
    void *user_arg = reinterpret_cast<void *>(arg);
    long ret = 0;
    down_read(&minors_rwsem);
    hidraw_node *dev = list->hidraw;
    if (!dev || !dev->exist || list->revoked) {
        ret = -ENODEV;
        goto out;
    }
    if (_IOC_TYPE(cmd) != 'H') {
        ret = -EINVAL;
        goto out;
    }
    if (_IOC_NR(cmd) > 0x0d || _IOC_NR(cmd) == 0) {
        ret = -ENOTTY;
        goto out;
    }
    switch (cmd) {
    case HIDIOCGRDESCSIZE: {
        int size = int(dev->hid->rsize);
        ret = copy_to_user(user_arg, &size, sizeof(size)) ? -EFAULT : 0;
        goto out;
    }
    case HIDIOCGRDESC: {
        u32 len;
        if (copy_from_user(&len, user_arg, sizeof(len))) {
            ret = -EFAULT;
        } else if (len > HID_MAX_DESCRIPTOR_SIZE - 1) {
            ret = -EINVAL;
        } else {
            // The user's structure starts with a 4-byte length, followed by the bytes. Asking for
            // 4000 bytes of a 120-byte descriptor copies 120; the length field itself is not
            // rewritten.
            if (len > dev->hid->rsize)
                len = dev->hid->rsize;
            ret = copy_to_user(static_cast<u8 *>(user_arg) + sizeof(u32), dev->hid->rdesc, len) ? -EFAULT : 0;
        }
        goto out;
    }
    case HIDIOCGRAWINFO: {
        hidraw_devinfo dinfo;
        dinfo.bustype = dev->hid->bus;
        dinfo.vendor = s16(dev->hid->vendor);
        dinfo.product = s16(dev->hid->product);
        ret = copy_to_user(user_arg, &dinfo, sizeof(dinfo)) ? -EFAULT : 0;
        goto out;
    }
    case HIDIOCREVOKE:
        ret = user_arg ? -EINVAL : hidraw_revoke(list);
        goto out;
    }
    {
        // The caller's buffer size is encoded in cmd, so asking for a name with 64 or with 256
        // bytes gives different cmd values with the same nr 0x04.
        size_t len = _IOC_SIZE(cmd);
        unsigned nr = _IOC_NR(cmd), dir = _IOC_DIR(cmd);
        char *ubuf = static_cast<char *>(user_arg);
        if (dir == (_IOC_WRITE | _IOC_READ)) {
            switch (nr) {
            case 0x06:
                ret = hidraw_send_report(file, ubuf, len, HID_FEATURE_REPORT);
                goto out;
            case 0x07:
                ret = hidraw_get_report(file, ubuf, len, HID_FEATURE_REPORT);
                goto out;
            case 0x09:
                ret = hidraw_send_report(file, ubuf, len, HID_INPUT_REPORT);
                goto out;
            case 0x0a:
                ret = hidraw_get_report(file, ubuf, len, HID_INPUT_REPORT);
                goto out;
            case 0x0b:
                ret = hidraw_send_report(file, ubuf, len, HID_OUTPUT_REPORT);
                goto out;
            case 0x0c:
                ret = hidraw_get_report(file, ubuf, len, HID_OUTPUT_REPORT);
                goto out;
            }
        }
        if (dir == _IOC_READ) {
            switch (nr) {
            case 0x04:
                ret = copy_string(ubuf, len, dev->hid->name);
                goto out;
            case 0x05:
                ret = copy_string(ubuf, len, dev->hid->phys);
                goto out;
            case 0x08:
                ret = copy_string(ubuf, len, dev->hid->uniq);
                goto out;
            }
        }
        ret = -EINVAL;
    }
out:
    up_read(&minors_rwsem);
    return ret;
}

const file_ops hidraw_ops = {
    .llseek = noop_llseek,
    .read = hidraw_read,
    .write = hidraw_write,
    .poll = hidraw_poll,
    .ioctl = hidraw_ioctl,
    .open = hidraw_open,
    .release = hidraw_release,
    .fasync = hidraw_fasync,
};

} // namespace

// Gives every listening file its own copy, so a slow reader delays no other. If a copy cannot be
// allocated, the remaining files miss this report, but those already served are still woken.
int hidraw_report_event(hid_device *hid, u8 *data, int len)
{
    hidraw_node *dev = hid->hidraw;
    int ret = 0;
    unsigned long flags;
    spin_lock_irqsave(&dev->list_lock, flags);
    for (hidraw_list *list : list_entries(&dev->list, &hidraw_list::node)) {
        // A full queue drops the new report and keeps the old ones. With 64 slots, head 63 and
        // tail 0 give new_head 0, which means full. The mask needs a power-of-two size.
        int new_head = (list->head + 1) & (HIDRAW_BUFFER_SIZE - 1);
        if (list->revoked || new_head == list->tail)
            continue;
        list->buffer[list->head].value = static_cast<u8 *>(kmemdup(data, size_t(len), GFP_ATOMIC));
        if (!list->buffer[list->head].value) {
            ret = -ENOMEM;
            break;
        }
        list->buffer[list->head].len = len;
        // head moves only after value and len are stored, so the slot is complete when it counts
        // as queued.
        list->head = new_head;
        kill_fasync(&list->fasync, SIGPOLL, POLL_IN);
    }
    spin_unlock_irqrestore(&dev->list_lock, flags);
    wake_up_interruptible(&dev->wait);
    return ret;
}

int hidraw_minor(const hid_device *hid) { return hid->hidraw ? int(hid->hidraw->minor) : -1; }

// Takes the lowest free minor. The slot is claimed before the device node is created and given
// back if that fails.
int hidraw_connect(hid_device *hid)
{
    auto *dev = static_cast<hidraw_node *>(kzalloc(sizeof(hidraw_node), GFP_KERNEL));
    if (!dev)
        return -ENOMEM;
    int result = -EINVAL;
    down_write(&minors_rwsem);
    unsigned minor;
    for (minor = 0; minor < HIDRAW_MAX_DEVICES; minor++) {
        if (hidraw_table[minor])
            continue;
        hidraw_table[minor] = dev;
        result = 0;
        break;
    }
    if (result) {
        up_write(&minors_rwsem);
        kfree(dev);
        return result;
    }
    // The node can become visible to programs here, before the fields below are set. An early open
    // waits on minors_rwsem, which is held until exist is 1.
    dev->dev = device_create(&hidraw_class, &hid->dev, MKDEV(MAJOR(hidraw_devt), minor), nullptr, "%s%d", "hidraw",
                             minor);
    if (IS_ERR(dev->dev)) {
        hidraw_table[minor] = nullptr;
        up_write(&minors_rwsem);
        // The error code is stored in dev->dev, so it is read before dev is freed.
        result = int(PTR_ERR(dev->dev));
        kfree(dev);
        return result;
    }
    init_waitqueue_head(&dev->wait);
    spin_lock_init(&dev->list_lock);
    INIT_LIST_HEAD(&dev->list);
    dev->hid = hid;
    dev->minor = minor;
    dev->exist = 1;
    hid->hidraw = dev;
    up_write(&minors_rwsem);
    return 0;
}

// drop_ref may free the node, so hid->hidraw is cleared without touching the node again.
void hidraw_disconnect(hid_device *hid)
{
    hidraw_node *hidraw = hid->hidraw;
    down_write(&minors_rwsem);
    drop_ref(hidraw, 1);
    hid->hidraw = nullptr;
    up_write(&minors_rwsem);
}

// Sets up numbers, class and character device in that order; the labels undo them in reverse,
// starting from the step before the one that failed.
int hidraw_init()
{
    int result = alloc_chrdev_region(&hidraw_devt, HIDRAW_FIRST_MINOR, HIDRAW_MAX_DEVICES, "hidraw");
    if (result < 0) {
        pr_warn("hid: can't get major number\n");
        return result;
    }
    result = class_register(&hidraw_class);
    if (result)
        goto error_cdev;
    cdev_init(&hidraw_cdev, &hidraw_ops);
    result = cdev_add(&hidraw_cdev, hidraw_devt, HIDRAW_MAX_DEVICES);
    if (result < 0)
        goto error_class;
    pr_info("hidraw: raw HID events driver\n");
    return 0;
error_class:
    class_unregister(&hidraw_class);
error_cdev:
    unregister_chrdev_region(hidraw_devt, HIDRAW_MAX_DEVICES);
    return result;
}

void hidraw_exit()
{
    cdev_del(&hidraw_cdev);
    class_unregister(&hidraw_class);
    unregister_chrdev_region(hidraw_devt, HIDRAW_MAX_DEVICES);
}

} // namespace vorel
