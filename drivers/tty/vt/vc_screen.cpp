// The screen devices: the contents of each virtual console as files on major 7.  Minor bits
// 0-5 are the console number + 1 (0: the foreground console), bit 6 the Unicode form ("vcsu",
// 4-byte code points), bit 7 the attribute form ("vcsa", a 4-byte header {rows, columns, cursor
// column, cursor row} and 2-byte cells in the machine's byte order); neither bit: "vcs", the
// glyph bytes.
#include <vorel/cdev.h>
#include <vorel/console.h>
#include <vorel/device.h>
#include <vorel/errno.h>
#include <vorel/fcntl.h>
#include <vorel/fs.h>
#include <vorel/kernel.h>
#include <vorel/notifier.h>
#include <vorel/panic.h>
#include <vorel/poll.h>
#include <vorel/printk.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>
#include <vorel/vt.h>

#include "vt_internal.h"

namespace vorel {

// Turns file operations on the screen devices into accesses to a console's cells. The read and
// write loops work in rounds: cells are touched under the console lock, user memory with it
// dropped, through a kernel buffer of CON_BUF_SIZE bytes. A console can be released, resized or
// switched away in between, so it is looked up again afterwards. Beside this, the first poll or
// notification request hangs a vcs_poll_data on the file's private_data; console events fill it
// in, vcs_poll reports it and a read clears it. vcs_init must run before consoles get device
// nodes.
constexpr unsigned CON_BUF_SIZE = 4096;
constexpr unsigned HEADER_SIZE = 4;
// Flag bits above the six console bits, so they can be tested with & and also added to a console
// number: vcsa3 is minor 128 + 3 = 131.
constexpr unsigned VCS_UNICODE = 64, VCS_ATTR = 128;

static const device_class vc_class = {
    .name = "vc",
    .class_groups = nullptr,
    .dev_groups = nullptr,
    .dev_uevent = nullptr,
    .devnode = nullptr,
};
// Set once vcs_init has registered the class. Until then vcs_make_sysfs returns at once, and the
// loop in vcs_init creates the nodes for consoles that already exist.
static constinit bool vc_class_ready = false;

static unsigned console_minor(const struct file *f) { return MINOR(f->f_inode->i_rdev); }
static bool use_unicode(const struct file *f) { return console_minor(f) & VCS_UNICODE; }
static bool use_attributes(const struct file *f) { return console_minor(f) & VCS_ATTR; }

// The console a file shows, or null when it is gone (console lock held).
static vc_data *vcs_vc(const struct file *f, bool *viewed)
{
    unsigned n = console_minor(f) & 63;
    // Console bits of 0 follow whatever console is in front at the moment of the call, so two
    // reads of one open file can show different consoles. viewed then selects the visible origin,
    // which may be scrolled back; a fixed console is addressed from its live origin.
    if (n == 0) {
        n = foreground_console;
        if (viewed)
            *viewed = true;
    } else {
        n--;
        if (viewed)
            *viewed = false;
    }
    return vc_cons_allocated(n) ? vc_cons[n].d : nullptr;
}

// The file's size in bytes, or a negative error, which is why it is signed. With 25 rows of 80
// columns: 2000 for the glyph form, 2000 * 4 = 8000 for Unicode, 2000 * 2 + 4 = 4004 with
// attributes.
static int vcs_size(const vc_data *vc, bool attr, bool unicode)
{
    if (attr && unicode)
        return -EOPNOTSUPP;
    int size = int(vc->rows * vc->cols);
    if (unicode)
        return size * 4;
    if (attr)
        return size * 2 + int(HEADER_SIZE);
    return size;
}

// A file's poll record, made on its first poll or asynchronous-notification request: a listener
// on the console events that records the last update or deallocation of the file's console,
// wakes pollers and signals the asynchronous-notification subscribers.
struct vcs_poll_data {
    // Embedded in the record so that vcs_notifier can get back to it with container_of.
    notifier_block notifier;
    unsigned cons_num; // as in the minor: console number + 1, or 0 for the foreground console
    // The last VTN_ code noted, or 0 once a read has taken it. vcs_poll loads it without the
    // console lock, hence the atomic accesses.
    unsigned long event;
    wait_queue_head waitq;
    fasync_struct *fasync;
};

static loff_t vcs_lseek(struct file *f, loff_t offset, int orig)
{
    console_lock();
    vc_data *vc = vcs_vc(f, nullptr);
    // The size holds for this moment only. If the console shrinks later and leaves the position
    // past the end, a read returns 0 and a write -EINVAL.
    int size = vc ? vcs_size(vc, use_attributes(f), use_unicode(f)) : -ENXIO;
    console_unlock();
    if (size < 0)
        return size;
    return fixed_size_llseek(f, offset, orig, size);
}

// Keeps the low byte of each cell and drops the attribute. pos counts cells, which are also bytes
// in this form; the caller must have kept pos + count within the size.
static void vcs_read_buf_noattr(const vc_data *vc, u8 *buf, unsigned pos, unsigned count, bool viewed)
{
    u16 *org = screen_pos(vc, pos, viewed);
    unsigned col = pos % vc->cols;
    unsigned maxcol = vc->cols - col;
    while (count-- > 0) {
        *buf++ = u8(vcs_scr_readw(vc, org++));
        // At the end of a row the address is worked out afresh for the next cell. With 80 columns
        // and pos 79, pos + 1 is 80, column 0, so org becomes the start of row 1.
        if (--maxcol == 0) {
            org = screen_pos(vc, pos + 1, viewed) - (pos + 1) % vc->cols;
            maxcol = vc->cols;
        }
        pos++;
    }
}

// Attribute form: the header (bytes from pos on) and whole cells; returns the bytes produced.
static unsigned vcs_read_buf(const vc_data *vc, u8 *buf, unsigned pos, unsigned count, bool viewed)
{
    unsigned filled = 0;
    if (pos < HEADER_SIZE) {
        // A size over 255 does not fit its byte and reads as 255; getconsxy caps the cursor
        // position the same way.
        u8 header[HEADER_SIZE] = {u8(min(vc->rows, 255u)), u8(min(vc->cols, 255u)), 0, 0};
        getconsxy(vc, header + 2);
        // A read may begin and end inside the header: pos 1 with count 2 gives the columns and the
        // cursor column and returns 2.
        while (pos < HEADER_SIZE && count) {
            buf[filled++] = header[pos++];
            count--;
        }
        if (!count)
            return filled;
    }
    // From here pos counts bytes of the cell area: file position 9 becomes 5, the second byte of
    // cell 2. count is at least 1, as the header step returns when it uses up the request.
    pos -= HEADER_SIZE;
    unsigned cell = pos / 2;
    if (pos & 1) {
        // An odd position: the second byte of the cell.
        u16 w = vcs_scr_readw(vc, screen_pos(vc, cell, viewed));
        u8 bytes[2];
        memcpy(bytes, &w, 2);
        buf[filled++] = bytes[1];
        count--;
        cell++;
    }
    // Whole cells from here on; a trailing half cell is left out, so the result can be one less
    // than count.
    while (count >= 2) {
        u16 w = vcs_scr_readw(vc, screen_pos(vc, cell, viewed));
        memcpy(buf + filled, &w, 2);
        filled += 2;
        count -= 2;
        cell++;
    }
    return filled;
}

// An error met after some bytes were delivered is held back and the byte count is returned
// instead; the error shows when nothing was read.
static ssize_t vcs_read(struct file *f, char *ubuf, size_t count, loff_t *ppos)
{
    bool attr = use_attributes(f), uni = use_unicode(f), viewed = false;
    auto *con_buf = static_cast<u8 *>(kmalloc(CON_BUF_SIZE, GFP_KERNEL));
    if (!con_buf)
        return -ENOMEM;
    loff_t pos = *ppos;
    ssize_t read = 0, ret = 0;
    console_lock();
    if (pos < 0) {
        ret = -EINVAL;
        goto unlock;
    }
    // Code points are not split. With both numbers multiples of 4, the divisions by 4 below are
    // exact.
    if (uni && ((pos & 3) || (count & 3))) {
        ret = -EINVAL;
        goto unlock;
    }
    // A read takes the pending update or deallocation event.
    if (count)
        if (auto *poll = static_cast<vcs_poll_data *>(f->private_data))
            __atomic_store_n(&poll->event, 0ul, __ATOMIC_RELAXED);
    while (count) {
        vc_data *vc = vcs_vc(f, &viewed);
        if (!vc) {
            ret = -ENXIO;
            break;
        }
        // Measured again in each round, so a resize while the lock was dropped shortens the read
        // instead of letting it run past the cells.
        int size = vcs_size(vc, attr, uni);
        if (size < 0) {
            ret = size;
            break;
        }
        if (pos >= size)
            break;
        size_t this_round = min(count, size_t(size - pos));
        this_round = min(this_round, size_t(CON_BUF_SIZE));
        unsigned p = unsigned(pos), produced;
        if (uni) {
            // Builds the shadow screen if there is none yet; vc_uniscr_copy_line copies nothing
            // without it. A console outside UTF-8 mode fails here with -ENODATA.
            int err = vc_uniscr_check(vc);
            if (err) {
                ret = err;
                break;
            }
            unsigned n = p / 4, nr = unsigned(this_round) / 4;
            auto *out = reinterpret_cast<u32 *>(con_buf);
            produced = 0;
            // Copied row by row, since the shadow rows are separate pointers that scrolling
            // reorders. With 80 columns, n = 70 and nr = 100, the pieces are 10 from row 0, 80
            // from row 1 and 10 from row 2.
            while (nr) {
                unsigned row = n / vc->cols, col = n % vc->cols;
                unsigned take = min(nr, vc->cols - col);
                vc_uniscr_copy_line(vc, out, viewed, row, col, take);
                out += take;
                n += take;
                nr -= take;
                produced += take * 4;
            }
        } else if (attr) {
            produced = vcs_read_buf(vc, con_buf, p, unsigned(this_round), viewed);
            if (!produced)
                break; // only a half cell was left
        } else {
            vcs_read_buf_noattr(vc, con_buf, p, unsigned(this_round), viewed);
            produced = unsigned(this_round);
        }
        // The user copy can fault and sleep, so it runs without the console lock. con_buf belongs
        // to this call and keeps its contents meanwhile.
        console_unlock();
        unsigned long left = copy_to_user(ubuf + read, con_buf, produced);
        console_lock();
        if (left) {
            // copy_to_user returns the bytes it did not copy: 4096 produced with 96 left adds
            // 4000.
            read += ssize_t(produced - left);
            ret = -EFAULT;
            break;
        }
        read += produced;
        pos += produced;
        count -= produced;
    }
    *ppos += read;
    if (read)
        ret = read;
unlock:
    console_unlock();
    kfree(con_buf);
    return ret;
}

static ssize_t vcs_write(struct file *f, const char *ubuf, size_t count, loff_t *ppos)
{
    bool attr = use_attributes(f), viewed = false;
    if (use_unicode(f))
        return -EOPNOTSUPP;
    auto *con_buf = static_cast<u8 *>(kmalloc(CON_BUF_SIZE, GFP_KERNEL));
    if (!con_buf)
        return -ENOMEM;
    loff_t pos = *ppos;
    ssize_t written = 0, ret = 0;
    console_lock();
    vc_data *vc = vcs_vc(f, &viewed);
    int size;
    if (!vc) {
        ret = -ENXIO;
        goto unlock;
    }
    size = vcs_size(vc, attr, false);
    if (size < 0) {
        ret = size;
        goto unlock;
    }
    if (pos < 0 || pos > size) {
        ret = -EINVAL;
        goto unlock;
    }
    // A write is cut at the end of the screen. At a position equal to the size nothing is left and
    // the result is 0.
    if (count > size_t(size - pos))
        count = size_t(size - pos);
    while (count) {
        size_t this_round = min(count, size_t(CON_BUF_SIZE));
        // Once the lock is dropped, vc, viewed and size are stale; they are fetched again after it
        // is retaken.
        console_unlock();
        unsigned long left = copy_from_user(con_buf, ubuf + written, this_round);
        console_lock();
        if (left) {
            // The part that arrived is still put on the screen. The next round then copies nothing
            // and ends the loop, and -EFAULT is returned if no byte was written before.
            this_round -= left;
            if (!this_round) {
                if (!written)
                    ret = -EFAULT;
                break;
            }
        }
        vc = vcs_vc(f, &viewed);
        if (!vc)
            break;
        size = vcs_size(vc, attr, false);
        if (size < 0 || pos >= size)
            break;
        this_round = min(this_round, size_t(size - pos));
        unsigned p = unsigned(pos);
        const u8 *src = con_buf;
        size_t n = this_round;
        // first and last bracket the changed cells, so that one update_region after the loop
        // redraws them together.
        u16 *first = nullptr, *last = nullptr;
        if (!attr) {
            while (n--) {
                u16 *org = screen_pos(vc, p++, viewed);
                // Replaces the glyph and keeps the attribute. Both accessors see through the soft
                // cursor, whose altered colours would otherwise be taken for the cell's own.
                vcs_scr_writew(vc, u16((vcs_scr_readw(vc, org) & 0xff00) | *src++), org);
                if (!first)
                    first = org;
                last = org;
            }
        } else {
            if (p < HEADER_SIZE) {
                // Starts from the present position, so that writing just one of the two cursor
                // bytes keeps the other. Bytes 0 and 1, the screen size, are skipped.
                u8 xy[2];
                getconsxy(vc, xy);
                while (p < HEADER_SIZE && n) {
                    if (p >= 2)
                        xy[p - 2] = *src;
                    src++;
                    p++;
                    n--;
                }
                // Through the foreground device viewed is true, and the cursor bytes are consumed
                // without moving the cursor.
                if (!viewed)
                    putconsxy(vc, xy);
            }
            p -= HEADER_SIZE;
            while (n) {
                u16 *org = screen_pos(vc, p / 2, viewed);
                u16 w = vcs_scr_readw(vc, org);
                u8 bytes[2];
                memcpy(bytes, &w, 2);
                // A half cell keeps its other byte from w. With p = 5 and n = 4 the steps set the
                // second byte of cell 2, the whole of cell 3 and the first byte of cell 4.
                if ((p & 1) == 0 && n >= 2) {
                    bytes[0] = src[0];
                    bytes[1] = src[1];
                    src += 2;
                    p += 2;
                    n -= 2;
                } else if (p & 1) {
                    bytes[1] = *src++;
                    p++;
                    n--;
                } else {
                    bytes[0] = *src++;
                    p++;
                    n--;
                }
                memcpy(&w, bytes, 2);
                vcs_scr_writew(vc, w, org);
                if (!first)
                    first = org;
                last = org;
            }
        }
        if (first)
            update_region(vc, first, unsigned(last - first) + 1);
        written += this_round;
        pos += this_round;
        count -= this_round;
    }
    *ppos += written;
    if (written) {
        vcs_scr_updated(vc ? vc : vcs_vc(f, nullptr));
        ret = written;
    }
unlock:
    console_unlock();
    kfree(con_buf);
    return ret;
}

static int vcs_notifier(notifier_block *nb, unsigned long code, void *data)
{
    auto *param = static_cast<vt_notifier_param *>(data);
    auto *poll = container_of(nb, vcs_poll_data, notifier);
    int band;
    switch (code) {
    case VTN_UPDATE:
        band = POLL_PRI;
        break;
    case VTN_DEALLOCATE:
        band = POLL_HUP;
        break;
    default:
        return notifier_done;
    }
    // Worked out at the time of the event, so a record with cons_num 0 follows the foreground.
    // cons_num 3 stands for console 2.
    unsigned currcons = poll->cons_num ? poll->cons_num - 1 : foreground_console;
    if (currcons != param->vc->num)
        return notifier_done;
    // Stored before the wake-up, so that a woken poller finds the event.
    __atomic_store_n(&poll->event, code, __ATOMIC_RELAXED);
    wake_up_interruptible(&poll->waitq);
    kill_fasync(&poll->fasync, SIGPOLL, band); // SIGIO
    return notifier_ok;
}

static void vcs_poll_data_free(vcs_poll_data *poll)
{
    // Taken off the chain before it is freed, or a later event would call into freed memory.
    unregister_vt_notifier(&poll->notifier);
    kfree(poll);
}

static vcs_poll_data *vcs_poll_data_get(struct file *file)
{
    // Pairs with the release store below: a caller that sees the pointer also sees the record
    // filled in.
    auto *poll = static_cast<vcs_poll_data *>(__atomic_load_n(&file->private_data, __ATOMIC_ACQUIRE));
    if (poll)
        return poll;
    poll = static_cast<vcs_poll_data *>(kzalloc(sizeof(vcs_poll_data), GFP_KERNEL));
    if (!poll)
        return nullptr;
    poll->cons_num = console_minor(file) & 63;
    init_waitqueue_head(&poll->waitq);
    poll->notifier.callback = vcs_notifier;
    // A first poll asking for the priority band reports an update at once.
    poll->event = VTN_UPDATE;
    // The callback can run as soon as it is registered, so the fields it uses are set before this.
    if (register_vt_notifier(&poll->notifier)) {
        kfree(poll);
        return nullptr;
    }
    // Two callers may have made a record at once: the first one stored is kept.
    spin_lock(&file_f_lock);
    vcs_poll_data *kept = static_cast<vcs_poll_data *>(file->private_data);
    if (!kept)
        __atomic_store_n(&file->private_data, poll, __ATOMIC_RELEASE);
    spin_unlock(&file_f_lock);
    if (kept) {
        // The surplus record is already on the event chain, so a plain kfree would not do.
        vcs_poll_data_free(poll);
        poll = kept;
    }
    return poll;
}

static unsigned vcs_poll(struct file *file, poll_table_struct *wait)
{
    vcs_poll_data *poll = vcs_poll_data_get(file);
    unsigned ret = POLL_DEFAULT_MASK;
    if (!poll)
        return ret | POLLERR;
    // Joins the wait queue before looking at the event; in the other order an event arriving in
    // between could be missed.
    poll_wait(file, &poll->waitq, wait);
    switch (__atomic_load_n(&poll->event, __ATOMIC_RELAXED)) {
    case VTN_UPDATE:
        ret |= POLLPRI;
        break;
    case VTN_DEALLOCATE:
        ret |= POLLHUP | POLLERR;
        break;
    }
    return ret;
}

static int vcs_fasync(int fd, struct file *file, int on)
{
    auto *poll = static_cast<vcs_poll_data *>(file->private_data);
    if (!poll) {
        // Nothing to remove from a file that never subscribed.
        if (!on)
            return 0;
        poll = vcs_poll_data_get(file);
        if (!poll)
            return -ENOMEM;
    }
    int ret = fasync_helper(fd, file, on, &poll->fasync);
    // A positive result from fasync_helper is no error and is reported as 0.
    return ret < 0 ? ret : 0;
}

static int vcs_open(inode *ino, struct file *)
{
    unsigned minor = MINOR(ino->i_rdev);
    unsigned currcons = minor & 63;
    if ((minor & VCS_UNICODE) && (minor & VCS_ATTR))
        return -EOPNOTSUPP;
    int ret = 0;
    console_lock();
    // A fixed console must exist at open. It can still go away later, so the read, write and seek
    // paths check again.
    if (currcons && !vc_cons_allocated(currcons - 1))
        ret = -ENXIO;
    console_unlock();
    return ret;
}

static int vcs_release(inode *, struct file *file)
{
    if (auto *poll = static_cast<vcs_poll_data *>(file->private_data))
        vcs_poll_data_free(poll);
    return 0;
}

static const file_ops vcs_fops = {
    .owner = nullptr,
    .fop_flags = 0,
    .llseek = vcs_lseek,
    .read = vcs_read,
    .write = vcs_write,
    .read_iter = nullptr,
    .write_iter = nullptr,
    .iopoll = nullptr,
    .iterate = nullptr,
    .poll = vcs_poll,
    .ioctl = nullptr,
    .compat_ioctl = nullptr,
    .mmap = nullptr,
    .open = vcs_open,
    .flush = nullptr,
    .release = vcs_release,
    .fsync = nullptr,
    .fasync = vcs_fasync,
};

// index counts from 0 and the names from 1: index 2 makes vcs3, vcsu3 and vcsa3 with minors 3, 67
// and 131.
void vcs_make_sysfs(int index)
{
    if (!vc_class_ready)
        return;
    unsigned n = unsigned(index) + 1;
    device_create(&vc_class, nullptr, MKDEV(VCS_MAJOR, n), nullptr, "vcs%u", n);
    device_create(&vc_class, nullptr, MKDEV(VCS_MAJOR, n + VCS_UNICODE), nullptr, "vcsu%u", n);
    device_create(&vc_class, nullptr, MKDEV(VCS_MAJOR, n + VCS_ATTR), nullptr, "vcsa%u", n);
}

void vcs_remove_sysfs(int index)
{
    if (!vc_class_ready)
        return;
    unsigned n = unsigned(index) + 1;
    device_destroy(&vc_class, MKDEV(VCS_MAJOR, n));
    device_destroy(&vc_class, MKDEV(VCS_MAJOR, n + VCS_UNICODE));
    device_destroy(&vc_class, MKDEV(VCS_MAJOR, n + VCS_ATTR));
}

int vcs_init()
{
    if (__register_chrdev(VCS_MAJOR, 0, 256, "vcs", &vcs_fops) < 0)
        panic("unable to get major %d for vcs device", VCS_MAJOR);
    if (class_register(&vc_class))
        panic("unable to create vc_class");
    // Set before the loop below, because vcs_make_sysfs does nothing while it is false.
    vc_class_ready = true;
    device_create(&vc_class, nullptr, MKDEV(VCS_MAJOR, 0), nullptr, "vcs");
    device_create(&vc_class, nullptr, MKDEV(VCS_MAJOR, VCS_UNICODE), nullptr, "vcsu");
    device_create(&vc_class, nullptr, MKDEV(VCS_MAJOR, VCS_ATTR), nullptr, "vcsa");
    console_lock();
    for (unsigned i = 0; i < MAX_CONSOLES; i++)
        if (vc_cons_allocated(i))
            vcs_make_sysfs(int(i));
    console_unlock();
    return 0;
}

} // namespace vorel
