// The USB device files (/dev/bus/usb/BBB/DDD, major 189): a process reads a device's
// descriptors, claims its interfaces, runs synchronous control and bulk transfers, submits
// asynchronous requests and reaps them, and is told when the device goes away.
#include "usb.h"

#include <vorel/capability.h>
#include <vorel/cdev.h>
#include <vorel/cred.h>
#include <vorel/delay.h>
#include <vorel/dma-mapping.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/jiffies.h>
#include <vorel/kdev_t.h>
#include <vorel/kernel.h>
#include <vorel/mm.h>
#include <vorel/moduleparam.h>
#include <vorel/mutex.h>
#include <vorel/pid.h>
#include <vorel/poll.h>
#include <vorel/printk.h>
#include <vorel/scatterlist.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>
#include <vorel/usb/hcd.h>
#include <vorel/wait.h>

#include <uapi/vorel/ioctl.h>
#include <uapi/vorel/poll.h>
#include <uapi/vorel/usbdevice_fs.h>

#include <asm/page.h>

namespace vorel {

// Serves each open of a USB device file from one usb_dev_state, on which read, poll, mmap and the
// ioctl dispatcher work. An asynchronous request travels as an async record: proc_do_submiturb
// checks it, copies it in and queues it on async_pending, async_completed moves it to the
// completed list, and a reaping ioctl copies the results out and frees it. Read and ioctl hold the
// device lock, dropped during long waits, while ps->lock guards what completions touch. Interfaces
// are bound to usbfs_driver before use, and memory is charged to one global total. Removal kills
// the pending requests, wakes sleepers and unlinks the state, which release later frees.
constexpr unsigned USB_DEVICE_MAJOR = 189;
constexpr unsigned USB_DEVICE_MAX = 8192;
// Piece size of scattered bulk buffers. Submission, reaping and snooping all cut by it, so they
// must agree: 40000 bytes become pieces of 16384, 16384 and 7232.
constexpr unsigned USB_SG_SIZE = 16384;
// The largest user buffer: INT_MAX less a margin for the records charged with it.
constexpr unsigned MAX_USBFS_BUFFER_SIZE = 0x7FFFFFFFu - 1000000u;
// Bounds a synchronous bulk length so that it still fits a signed int together with the urb
// charged beside it.
constexpr unsigned USBFS_XFER_MAX = 0x7FFFFFFFu;

static bool usbfs_snoop;
module_param_named("usbcore.", usbfs_snoop, usbfs_snoop, bool, 0644);
// Largest number of bytes logged from one buffer; longer data is cut.
static unsigned usbfs_snoop_max = 65536;
module_param_named("usbcore.", usbfs_snoop_max, usbfs_snoop_max, uint, 0644);
// Limit in MiB on the memory of all opens together; 0 switches the limit off.
static unsigned usbfs_memory_mb = 16;
module_param_named("usbcore.", usbfs_memory_mb, usbfs_memory_mb, uint, 0644);

// Guards the linking of states into a device's file_list, in open, release and removal.
static DEFINE_MUTEX(usbfs_mutex);
static constinit spinlock_t usbfs_memory_usage_lock = {};
// Bytes charged at present, changed only under usbfs_memory_usage_lock.
static u64 usbfs_memory_usage;

// Per-open state.
struct usb_dev_state {
    // Link in the device's file_list. Removal leaves it empty, and connected() reads an empty link
    // as a device that is gone.
    list_head list;
    usb_device *dev;
    struct file *file;
    // Guards the request lists, the mapped regions with their use counts, and disabled_bulk_eps.
    // The completion handler takes it too, hence the irqsave form throughout.
    spinlock_t lock;
    list_head async_pending;
    list_head async_completed;
    list_head memory_list;
    wait_queue_head wait;
    wait_queue_head wait_for_resume;
    // Signal to send when the device goes away; 0 asks for none.
    unsigned discsignr;
    // The opener's identity, recorded at open, because the disconnect signal is sent from the
    // removal path and not from the process itself.
    struct pid *disc_pid;
    const struct cred *cred;
    void *disccontext;
    // One bit per interface number, which limits claimable numbers to the bits in an unsigned
    // long.
    unsigned long ifclaimed;
    // One bit per bulk endpoint whose continuations are refused after a failure: bits 0 to 15 for
    // OUT endpoints, 16 to 31 for IN.
    u32 disabled_bulk_eps;
    // Interfaces that may still be claimed once privileges_dropped is set; it has no effect before
    // that.
    unsigned long interface_allowed_mask;
    // Set to 1 when suspend is allowed; proc_wait_for_resume sleeps until it is 0.
    int not_yet_resumed;
    bool suspend_allowed;
    bool privileges_dropped;
};

// A buffer of controller memory mapped into the opener's address space: requests whose
// buffers lie inside it move their data there directly.  It lives while an area maps it or a
// request uses it.
struct usb_memory {
    list_head memlist;
    // Both counts change under ps->lock, and the region is freed when both have reached 0.
    int vma_use_count;
    int urb_use_count;
    u32 size;
    void *mem;
    dma_addr_t dma_handle;
    // User address of the region's first byte, used to turn a request's buffer pointer into an
    // offset in mem.
    unsigned long vm_start;
    usb_dev_state *ps;
};

// One submitted asynchronous request.
struct async {
    list_head asynclist;
    usb_dev_state *ps;
    struct pid *pid;
    const struct cred *cred;
    unsigned signr;
    // Interface of the endpoint. A control request on endpoint 0 stores -1 here, which as unsigned
    // matches no interface, so releasing an interface leaves it running.
    unsigned ifnum;
    // Where IN data goes at reap time. Null for OUT requests, empty ones and buffers in a mapped
    // region, where nothing is copied back.
    void *userbuffer;
    // User address of the caller's request structure. It identifies the request for discarding,
    // and reaping hands it back.
    void *userurb;
    void *userurb_sigval;
    urb *u;
    usb_memory *usbm;
    // The exact amount charged, so that free_async gives back the same; 0 until the charge
    // succeeds.
    unsigned mem_usage;
    int status;
    // Endpoint number plus 16 for IN. Zero means no bulk endpoint, which is free for that use
    // because endpoint 0 is a control endpoint.
    u8 bulk_addr;
    u8 bulk_status;
};

// Values of bulk_status: a continuation of an earlier bulk transfer, and one chosen for unlinking.
// Zero is neither.
constexpr u8 AS_CONTINUATION = 1, AS_UNLINK = 2;

// ---- Snooping --------------------------------------------------------------------------------

#define snoop(dev, ...)                                                                            \
    do {                                                                                           \
        if (usbfs_snoop)                                                                           \
            dev_info(dev, __VA_ARGS__);                                                            \
    } while (0)

// Indexed by the pipe's type number, so the order must follow the PIPE_ values.
static const char *const types[] = {"isoc", "int", "ctrl", "bulk"};
static const char *const dirs[] = {"out", "in"};

static void snoop_data(usb_device *udev, const u8 *data, unsigned len)
{
    len = min(len, usbfs_snoop_max);
    // Room for one full line: the 6-character prefix, 32 bytes as hex with spaces, 2 spaces, 32
    // characters and the terminator. The unchecked writes of the text column below rely on n being
    // at most 32.
    char line[6 + 32 * 3 + 2 + 32 + 1];
    for (unsigned at = 0; at < len; at += 32) {
        unsigned n = min(32u, len - at), p = 0;
        p += unsigned(scnprintf(line + p, sizeof line - p, "data: "));
        for (unsigned i = 0; i < n; i++)
            p += unsigned(scnprintf(line + p, sizeof line - p, i ? " %02x" : "%02x", data[at + i]));
        p += unsigned(scnprintf(line + p, sizeof line - p, "  "));
        for (unsigned i = 0; i < n; i++)
            line[p++] = data[at + i] >= 0x20 && data[at + i] < 0x7f ? char(data[at + i]) : '.';
        line[p] = 0;
        dev_dbg(&udev->dev, "%s\n", line);
    }
}

static void snoop_urb_data(urb *u, unsigned len)
{
    if (!usbfs_snoop || !len)
        return;
    // A scattered request has its data in sg pieces and not in transfer_buffer, so it is dumped
    // piece by piece.
    if (!u->num_sgs) {
        snoop_data(u->dev, static_cast<const u8 *>(u->transfer_buffer), len);
        return;
    }
    for (int i = 0; i < u->num_sgs && len; i++) {
        unsigned size = min(len, USB_SG_SIZE);
        snoop_data(u->dev, static_cast<const u8 *>(sg_virt(&u->sg[i])), size);
        len -= size;
    }
}

// Also decides how snoop_urb reads timeout_or_status: a timeout on SUBMIT, a result on COMPLETE.
enum snoop_when { SUBMIT, COMPLETE };

static void snoop_urb(usb_device *udev, void *userurb, unsigned pipe, unsigned length, int timeout_or_status,
                      snoop_when when, const u8 *data, unsigned datalen)
{
    if (!usbfs_snoop)
        return;
    int ep = int(usb_pipeendpoint(pipe));
    const char *t = types[usb_pipetype(pipe)], *d = dirs[!!usb_pipein(pipe)];
    // Asynchronous requests are logged with the user's request address; the synchronous calls pass
    // null and get the shorter form.
    if (userurb) {
        if (when == SUBMIT)
            dev_info(&udev->dev, "userurb %px, ep%d %s-%s, length %u\n", userurb, ep, t, d, length);
        else
            dev_info(&udev->dev, "userurb %px, ep%d %s-%s, actual_length %u status %d\n", userurb, ep, t, d, length,
                     timeout_or_status);
    } else {
        if (when == SUBMIT)
            dev_info(&udev->dev, "ep%d %s-%s, length %u, timeout %d\n", ep, t, d, length, timeout_or_status);
        else
            dev_info(&udev->dev, "ep%d %s-%s, actual_length %u, status %d\n", ep, t, d, length, timeout_or_status);
    }
    if (data && datalen)
        snoop_data(udev, data, datalen);
}

// ---- Memory accounting -----------------------------------------------------------------------

static int usbfs_increase_memory_usage(u64 amount)
{
    // Widened before the shift so that a large setting cannot overflow 32 bits: 16 becomes
    // 16777216 bytes. The parameter can be rewritten at run time, so it is read once.
    u64 lim = u64(READ_ONCE(usbfs_memory_mb)) << 20;
    unsigned long flags;
    int ret = 0;
    spin_lock_irqsave(&usbfs_memory_usage_lock, flags);
    // Test and addition share one lock hold, so two callers cannot both take the last room.
    // Reaching the limit exactly is allowed, and a refused amount is not added.
    if (lim > 0 && usbfs_memory_usage + amount > lim)
        ret = -ENOMEM;
    else
        usbfs_memory_usage += amount;
    spin_unlock_irqrestore(&usbfs_memory_usage_lock, flags);
    return ret;
}

static void usbfs_decrease_memory_usage(u64 amount)
{
    unsigned long flags;
    spin_lock_irqsave(&usbfs_memory_usage_lock, flags);
    // Stops at 0 instead of wrapping to a huge total that would refuse every later charge.
    usbfs_memory_usage = amount > usbfs_memory_usage ? 0 : usbfs_memory_usage - amount;
    spin_unlock_irqrestore(&usbfs_memory_usage_lock, flags);
}

u64 usbfs_memory_in_use()
{
    unsigned long flags;
    spin_lock_irqsave(&usbfs_memory_usage_lock, flags);
    // Read under the lock because a 64-bit load may be split in two on a 32-bit processor.
    u64 v = usbfs_memory_usage;
    spin_unlock_irqrestore(&usbfs_memory_usage_lock, flags);
    return v;
}

// One value from or to user memory; true on a fault.
static bool fetch_user(unsigned &v, const void *p) { return copy_from_user(&v, p, sizeof(v)) != 0; }
static bool fetch_user(int &v, const void *p) { return copy_from_user(&v, p, sizeof(v)) != 0; }
static bool fetch_user(unsigned char &v, const void *p) { return copy_from_user(&v, p, sizeof(v)) != 0; }
static bool store_user(int v, void *p) { return copy_to_user(p, &v, sizeof(v)) != 0; }
static bool store_user(unsigned v, void *p) { return copy_to_user(p, &v, sizeof(v)) != 0; }
static bool store_user(void *v, void *p) { return copy_to_user(p, &v, sizeof(v)) != 0; }

// ---- State helpers ---------------------------------------------------------------------------

static bool connected(const usb_dev_state *ps)
{
    // Either sign is enough: removal has unlinked this state, or the device is already marked as
    // detached while the unlinking is still to come.
    return !list_empty(&ps->list) && ps->dev->state != USB_STATE_NOTATTACHED;
}

static void touch_modified(struct file *file)
{
    inode *ino = file->f_inode;
    inode_set_mtime_to_ts(ino, current_time(ino));
    inode_set_ctime_current(ino);
}

// ---- Reading the descriptors -----------------------------------------------------------------

// A little-endian descriptor field rewritten in place in the processor's order.
static void to_cpu_order(void *field)
{
    le16 raw;
    // Copied bytewise, since the field may be unaligned in a packed descriptor.
    memcpy(&raw, field, sizeof(raw));
    u16 v = le16_to_cpu(raw);
    memcpy(field, &v, sizeof(v));
}

// Presents the file as the device descriptor followed by each configuration at its declared
// length. A read may start anywhere and span several of them; nbytes shrinks and *ppos grows as
// each part is delivered.
static ssize_t usbdev_read(struct file *file, char *buf, size_t nbytes, loff_t *ppos)
{
    auto *ps = static_cast<usb_dev_state *>(file->private_data);
    usb_device *dev = ps->dev;
    ssize_t ret = 0;
    loff_t pos = *ppos;

    usb_lock_device(dev);
    if (!connected(ps)) {
        ret = -ENODEV;
        goto err;
    }
    if (pos < 0) {
        ret = -EINVAL;
        goto err;
    }
    if (pos < loff_t(sizeof(usb_device_descriptor))) {
        // The multi-byte fields in the processor's order.
        usb_device_descriptor temp_desc = dev->descriptor;
        to_cpu_order(reinterpret_cast<u8 *>(&temp_desc) + __builtin_offsetof(usb_device_descriptor, bcdUSB));
        to_cpu_order(reinterpret_cast<u8 *>(&temp_desc) + __builtin_offsetof(usb_device_descriptor, idVendor));
        to_cpu_order(reinterpret_cast<u8 *>(&temp_desc) + __builtin_offsetof(usb_device_descriptor, idProduct));
        to_cpu_order(reinterpret_cast<u8 *>(&temp_desc) + __builtin_offsetof(usb_device_descriptor, bcdDevice));
        size_t len = sizeof(usb_device_descriptor) - size_t(pos);
        if (len > nbytes)
            len = nbytes;
        // A copy is converted and sent, so the device's own descriptor keeps its little-endian
        // fields.
        if (copy_to_user(buf, reinterpret_cast<char *>(&temp_desc) + pos, len)) {
            ret = -EFAULT;
            goto err;
        }
        *ppos += loff_t(len);
        buf += len;
        nbytes -= len;
        ret += ssize_t(len);
    }
    {
        // File offset at which the current configuration starts. It begins just past the device
        // descriptor and grows by each declared length.
        loff_t pos0 = sizeof(usb_device_descriptor);
        for (unsigned i = 0; nbytes && i < dev->descriptor.bNumConfigurations; i++) {
            auto *config = reinterpret_cast<usb_config_descriptor *>(dev->raw_descriptors[i]);
            unsigned length = le16_to_cpu(config->wTotalLength);
            if (*ppos < pos0 + loff_t(length)) {
                // The part of the configuration that was actually stored.
                unsigned alloclen = le16_to_cpu(dev->config[i].desc.wTotalLength);
                // With a 32-byte configuration starting at 18 and the position at 20, 30 bytes
                // remain and reading begins at offset 2.
                size_t len = size_t(pos0 + loff_t(length) - *ppos);
                if (len > nbytes)
                    len = nbytes;
                loff_t off = *ppos - pos0;
                // Only stored bytes are copied. The position still moves by the declared length,
                // so the next configuration keeps its offset; the user's buffer is not written for
                // the rest.
                if (off < loff_t(alloclen)) {
                    size_t avail = min(size_t(alloclen - unsigned(off)), len);
                    if (copy_to_user(buf, dev->raw_descriptors[i] + off, avail)) {
                        ret = -EFAULT;
                        goto err;
                    }
                }
                *ppos += loff_t(len);
                buf += len;
                nbytes -= len;
                ret += ssize_t(len);
            }
            pos0 += length;
        }
    }
err:
    usb_unlock_device(dev);
    return ret;
}

// ---- Mapped buffers --------------------------------------------------------------------------

// Drops one use (of an area or of a request); the last one frees the region.
static void dec_usb_memory_use_count(usb_memory *usbm, int *count)
{
    usb_dev_state *ps = usbm->ps;
    usb_hcd *hcd = bus_to_hcd(ps->dev->bus);
    unsigned long flags;
    spin_lock_irqsave(&ps->lock, flags);
    // count must be one of this region's two counters. Decrement and test share one lock hold, so
    // just one caller sees both at 0 and frees.
    --*count;
    if (usbm->urb_use_count || usbm->vma_use_count) {
        spin_unlock_irqrestore(&ps->lock, flags);
        return;
    }
    // Also works for a region that was never listed, because usbdev_mmap initialises the link
    // first.
    list_del_init(&usbm->memlist);
    spin_unlock_irqrestore(&ps->lock, flags);
    // The pages are freed after the lock is dropped; the region has left the list by then, so no
    // request can find it.
    hcd_buffer_free_pages(hcd, usbm->size, usbm->mem, usbm->dma_handle);
    usbfs_decrease_memory_usage(u64(usbm->size) + sizeof(usb_memory));
    kfree(usbm);
}

// Runs when an existing area is duplicated or split, as on fork. The first area is counted by
// usbdev_mmap itself.
static void usbdev_vm_open(vm_area_struct *vma)
{
    auto *usbm = static_cast<usb_memory *>(vma->private_data);
    unsigned long flags;
    spin_lock_irqsave(&usbm->ps->lock, flags);
    ++usbm->vma_use_count;
    spin_unlock_irqrestore(&usbm->ps->lock, flags);
}

// Unmapping while a request still uses the region only drops the area's use; the last free_async
// then frees the memory.
static void usbdev_vm_close(vm_area_struct *vma)
{
    auto *usbm = static_cast<usb_memory *>(vma->private_data);
    dec_usb_memory_use_count(usbm, &usbm->vma_use_count);
}

static const vm_operations_struct usbdev_vm_ops = {
    .open = usbdev_vm_open,
    .close = usbdev_vm_close,
};

static int usbdev_mmap(struct file *file, vm_area_struct *vma)
{
    auto *ps = static_cast<usb_dev_state *>(file->private_data);
    usb_hcd *hcd = bus_to_hcd(ps->dev->bus);
    size_t size = vma->end - vma->start;
    dma_addr_t dma_handle = DMA_ADDR_INVALID;
    unsigned long flags;

    if (!(file->f_mode & FMODE_WRITE))
        return -EPERM;
    // The device lock is not taken here (the ioctls hold it while they touch user memory):
    // a file whose device went away just gets no more buffers.
    if (!connected(ps))
        return -ENODEV;
    // Charged before anything is allocated; the failure paths below give the charge back.
    int ret = usbfs_increase_memory_usage(u64(size) + sizeof(usb_memory));
    if (ret)
        return ret;
    auto *usbm = static_cast<usb_memory *>(kzalloc(sizeof(usb_memory), GFP_KERNEL));
    if (!usbm) {
        usbfs_decrease_memory_usage(u64(size) + sizeof(usb_memory));
        return -ENOMEM;
    }
    void *mem = hcd_buffer_alloc_pages(hcd, size, GFP_USER | __GFP_NOWARN, &dma_handle);
    if (!mem) {
        kfree(usbm);
        usbfs_decrease_memory_usage(u64(size) + sizeof(usb_memory));
        return -ENOMEM;
    }
    // Clears old memory contents before the process can see the pages.
    memset(mem, 0, size);
    usbm->mem = mem;
    usbm->dma_handle = dma_handle;
    usbm->size = u32(size);
    usbm->ps = ps;
    usbm->vm_start = vma->start;
    // This first use stands for the area being created, and usbdev_vm_close drops it.
    usbm->vma_use_count = 1;
    // Needed before the mapping is tried: on failure the region is released through list_del_init
    // without having been listed.
    INIT_LIST_HEAD(&usbm->memlist);

    // Plain pages (also the cached, by-hand synchronised buffers of a controller without
    // coherent memory) are mapped frame by frame; coherent DMA memory the device's way.
    if (hcd->localmem_pool || !hcd_uses_dma(hcd) || (hcd->driver->flags & HCD_NO_COHERENT_MEM))
        ret = remap_pfn_range(vma, vma->start, static_cast<unsigned long>(__pa(mem) >> PAGE_SHIFT), size,
                              vma->page_prot);
    else
        ret = dma_mmap_attrs(hcd->self.sysdev, vma, mem, dma_handle, size, 0);
    // Dropping the only use frees the pages, the charge and the record together. Whatever the
    // cause, the caller gets -EAGAIN.
    if (ret < 0) {
        dec_usb_memory_use_count(usbm, &usbm->vma_use_count);
        return -EAGAIN;
    }
    // Keeps the area from growing past the buffer by mremap and leaves it out of core dumps.
    vma->flags |= VM_IO | VM_DONTEXPAND | VM_DONTDUMP;
    vma->ops = &usbdev_vm_ops;
    vma->private_data = usbm;
    // Listed last, so find_memory_area meets only regions that are filled in and mapped.
    spin_lock_irqsave(&ps->lock, flags);
    list_add_tail(&usbm->memlist, &ps->memory_list);
    spin_unlock_irqrestore(&ps->lock, flags);
    return 0;
}

// The mapped region holding a request's buffer (its request use counted), null when the
// buffer starts in none, -EINVAL when it starts in one and runs past its end.
static usb_memory *find_memory_area(usb_dev_state *ps, const usbdevfs_urb *uurb)
{
    auto start = reinterpret_cast<unsigned long>(uurb->buffer);
    usb_memory *usbm = nullptr;
    unsigned long flags;
    spin_lock_irqsave(&ps->lock, flags);
    for (usb_memory *iter : list_entries(&ps->memory_list, &usb_memory::memlist)) {
        // Written as a difference, because vm_start + size could wrap at the top of the address
        // space.
        if (start >= iter->vm_start && start - iter->vm_start < iter->size) {
            // In a region of 8192 bytes, a buffer at offset 4096 has 4096 bytes left, so a length
            // of 5000 gives -EINVAL.
            if (unsigned(uurb->buffer_length) > iter->size - (start - iter->vm_start)) {
                usbm = ERR_PTR<usb_memory>(-EINVAL);
            } else {
                usbm = iter;
                // Counted under the lock that found it, so a concurrent unmap cannot free the
                // region first. free_async gives this use back through the record's usbm.
                usbm->urb_use_count++;
            }
            break;
        }
    }
    spin_unlock_irqrestore(&ps->lock, flags);
    return usbm;
}

// ---- Asynchronous records --------------------------------------------------------------------

static async *alloc_async(unsigned numisoframes)
{
    // Zeroed, so free_async can take a record at any stage of being built. The urb is there from
    // the start, since free_async reads it unconditionally.
    auto *as = static_cast<async *>(kzalloc(sizeof(async), GFP_KERNEL));
    if (!as)
        return nullptr;
    as->u = usb_alloc_urb(int(numisoframes), GFP_KERNEL);
    if (!as->u) {
        kfree(as);
        return nullptr;
    }
    return as;
}

// Takes records that are complete or half built. The record must be off the lists and its urb no
// longer in flight.
static void free_async(async *as)
{
    put_pid(as->pid);
    if (as->cred)
        put_cred(as->cred);
    // num_sgs must count only pieces that were really allocated; the submit path lowers it when it
    // fails midway.
    for (int i = 0; i < as->u->num_sgs; i++)
        kfree(sg_virt(&as->u->sg[i]));
    kfree(as->u->sg);
    // A mapped request's transfer_buffer points inside the region, so it must not be passed to
    // kfree; only the use is dropped.
    if (as->usbm)
        dec_usb_memory_use_count(as->usbm, &as->usbm->urb_use_count);
    else
        kfree(as->u->transfer_buffer);
    kfree(as->u->setup_packet);
    usb_free_urb(as->u);
    usbfs_decrease_memory_usage(as->mem_usage);
    kfree(as);
}

// Must run before the urb is submitted, because the completion handler moves the record from
// whatever list it is on.
static void async_newpending(async *as)
{
    usb_dev_state *ps = as->ps;
    unsigned long flags;
    spin_lock_irqsave(&ps->lock, flags);
    list_add_tail(&as->asynclist, &ps->async_pending);
    spin_unlock_irqrestore(&ps->lock, flags);
}

// Undoes async_newpending when the submission itself failed and no completion will come.
static void async_removepending(async *as)
{
    usb_dev_state *ps = as->ps;
    unsigned long flags;
    spin_lock_irqsave(&ps->lock, flags);
    list_del_init(&as->asynclist);
    spin_unlock_irqrestore(&ps->lock, flags);
}

// Hands out the oldest completed record, or null when there is none. Once it is unlinked the
// caller owns it and must call free_async.
static async *async_getcompleted(usb_dev_state *ps)
{
    unsigned long flags;
    async *as = nullptr;
    spin_lock_irqsave(&ps->lock, flags);
    if (!list_empty(&ps->async_completed)) {
        as = list_first_entry(&ps->async_completed, &async::asynclist);
        list_del_init(&as->asynclist);
    }
    spin_unlock_irqrestore(&ps->lock, flags);
    return as;
}

// The caller holds ps->lock. The record is unlinked but stays self-linked, so its later completion
// can still move it to the completed list.
static async *async_getpending(usb_dev_state *ps, void *userurb)
{
    for (async *as : list_entries(&ps->async_pending, &async::asynclist))
        if (as->userurb == userurb) {
            list_del_init(&as->asynclist);
            return as;
        }
    return nullptr;
}

// Unlinks the marked continuations of a failed bulk transfer, from the tail; the state's lock
// is held on entry and exit and dropped around each unlink.
static void cancel_bulk_urbs(usb_dev_state *ps, unsigned bulk_addr, unsigned long *flags)
{
    // Oldest first: this endpoint's continuations are marked until a request that starts a new
    // transfer is met. That request and those behind it do not belong to the failed transfer.
    for (async *as : list_entries(&ps->async_pending, &async::asynclist)) {
        if (as->bulk_addr == bulk_addr) {
            if (as->bulk_status != AS_CONTINUATION)
                goto rescan;
            as->bulk_status = AS_UNLINK;
            // Cleared so that this request's own completion does not start another round of
            // cancelling.
            as->bulk_addr = 0;
        }
    }
    // Reached only when no new transfer is queued on the endpoint. Continuations submitted later
    // are then refused until a request without the continuation flag clears the bit.
    ps->disabled_bulk_eps |= 1u << bulk_addr;
rescan:
    for (;;) {
        async *found = nullptr;
        // Each round starts again at the tail, since the list may have changed while the lock was
        // dropped. Working backwards keeps a later continuation from running once an earlier one
        // is gone.
        list_head *pos = ps->async_pending.prev;
        for (; pos != &ps->async_pending; pos = pos->prev) {
            async *as = container_of(pos, async, asynclist);
            if (as->bulk_status == AS_UNLINK) {
                found = as;
                break;
            }
        }
        if (!found)
            break;
        // The mark goes before the lock does, so no request is picked twice.
        found->bulk_status = 0;
        // The extra reference keeps the urb alive if it completes and is reaped while the lock is
        // dropped.
        urb *u = usb_get_urb(found->u);
        spin_unlock_irqrestore(&ps->lock, *flags);
        usb_unlink_urb(u);
        usb_free_urb(u);
        spin_lock_irqsave(&ps->lock, *flags);
    }
}

// Completion handler of each asynchronous request. It does not free the record; that is left to
// reaping or release.
static void async_completed(urb *u)
{
    auto *as = static_cast<async *>(u->context);
    usb_dev_state *ps = as->ps;
    struct pid *pid = nullptr;
    const cred *cr = nullptr;
    unsigned signr;
    void *addr = nullptr;
    int errno_ = 0;
    unsigned long flags;

    spin_lock_irqsave(&ps->lock, flags);
    // Works wherever the link is: on the pending list, on a hit list in
    // destroy_async_on_interface, or linked to itself after a discard.
    list_move_tail(&as->asynclist, &ps->async_completed);
    as->status = u->status;
    signr = as->signr;
    // The signal's details are copied, with their own references, under the lock. Once it is
    // dropped another thread may reap and free the record.
    if (signr) {
        errno_ = as->status;
        addr = as->userurb_sigval;
        pid = get_pid(as->pid);
        cr = get_cred(as->cred);
    }
    snoop(&u->dev->dev, "urb complete\n");
    snoop_urb(u->dev, as->userurb, u->pipe, u->actual_length, as->status, COMPLETE, nullptr, 0);
    if (usb_urb_dir_in(u))
        snoop_urb_data(u, u->actual_length);

    // -ECONNRESET and -ENOENT are the results of a deliberate unlink or kill, so they do not stop
    // the endpoint. The call drops the lock on its way, so the record is not used after it.
    if (as->status < 0 && as->bulk_addr && as->status != -ECONNRESET && as->status != -ENOENT)
        cancel_bulk_urbs(ps, as->bulk_addr, &flags);

    wake_up(&ps->wait);
    spin_unlock_irqrestore(&ps->lock, flags);

    // Sent after unlocking, from the local copies only.
    if (signr) {
        kill_pid_usb_asyncio(int(signr), errno_, u32(uintptr_t(addr)), pid, cr);
        put_pid(pid);
        put_cred(cr);
    }
}

// Kills every request of the list, which the caller has taken off the state's lists or which
// is the pending list itself; each completion moves its record to the completed list.
static void destroy_async(usb_dev_state *ps, list_head *list)
{
    unsigned long flags;
    spin_lock_irqsave(&ps->lock, flags);
    while (!list_empty(list)) {
        // Newest first, so a queued request does not get its turn just because the one before it
        // was killed.
        async *as = list_last_entry(list, &async::asynclist);
        // Unlinking here makes the loop advance, as the completion adds the record to the
        // completed list and not back to this one.
        list_del_init(&as->asynclist);
        urb *u = usb_get_urb(as->u);
        spin_unlock_irqrestore(&ps->lock, flags);
        // usb_kill_urb sleeps until the completion handler has finished, so the spinlock cannot be
        // held across it.
        usb_kill_urb(u);
        usb_free_urb(u);
        spin_lock_irqsave(&ps->lock, flags);
    }
    spin_unlock_irqrestore(&ps->lock, flags);
}

// Gathers the interface's pending requests on a private list under one lock hold, then kills them.
// On return they are on the completed list and can still be reaped.
static void destroy_async_on_interface(usb_dev_state *ps, unsigned ifnum)
{
    LIST_HEAD(hitlist);
    unsigned long flags;
    spin_lock_irqsave(&ps->lock, flags);
    list_head *p, *q;
    for (p = ps->async_pending.next; p != &ps->async_pending; p = q) {
        // Saved first, because moving the entry rewrites its next pointer.
        q = p->next;
        if (container_of(p, async, asynclist)->ifnum == ifnum)
            list_move_tail(p, &hitlist);
    }
    spin_unlock_irqrestore(&ps->lock, flags);
    destroy_async(ps, &hitlist);
}

static void destroy_all_async(usb_dev_state *ps) { destroy_async(ps, &ps->async_pending); }

// ---- The interface driver "usbfs" ------------------------------------------------------------

static int driver_probe(usb_interface *, const usb_device_id *) { return -ENODEV; }

// Called when an interface is taken away from usbfs. The driver data is the state that claimed it,
// as passed to usb_driver_claim_interface.
static void driver_disconnect(usb_interface *intf)
{
    auto *ps = static_cast<usb_dev_state *>(dev_get_drvdata(&intf->dev));
    if (!ps)
        return;
    unsigned ifnum = intf->altsetting->desc.bInterfaceNumber;
    // Clearing the claim bit first means the state no longer counts as the owner while its
    // requests are being killed.
    if (ifnum < 8 * sizeof(ps->ifclaimed))
        clear_bit(ifnum, &ps->ifclaimed);
    else
        dev_warn(&intf->dev, "interface number %u out of range\n", ifnum);
    dev_set_drvdata(&intf->dev, nullptr);
    destroy_async_on_interface(ps, ifnum);
}

// Reports success without doing anything, so a claimed interface does not by itself hold up a
// suspend.
static int driver_suspend(usb_interface *, int) { return 0; }
static int driver_resume(usb_interface *) { return 0; }

// Its probe refuses each device, so normal driver matching does not bind it; claimintf binds it
// explicitly.
usb_driver usbfs_driver = {
    .name = "usbfs",
    .probe = driver_probe,
    .disconnect = driver_disconnect,
    .suspend = driver_suspend,
    .resume = driver_resume,
};

// Claiming twice is harmless: a set bit returns 0 at once. The device lock must be held.
static int claimintf(usb_dev_state *ps, unsigned ifnum)
{
    usb_device *dev = ps->dev;
    // Keeps the number within the bitmap; the bit operations below do no range check of their own.
    if (ifnum >= 8 * sizeof(ps->ifclaimed))
        return -EINVAL;
    if (test_bit(ifnum, &ps->ifclaimed))
        return 0;
    if (ps->privileges_dropped && !test_bit(ifnum, &ps->interface_allowed_mask))
        return -EACCES;
    usb_interface *intf = usb_ifnum_to_if(dev, ifnum);
    if (!intf)
        return -ENOENT;
    // Events are held back around the binding, so user space is not notified of each claim and
    // release.
    dev_set_uevent_suppress(&intf->dev, true);
    int err = usb_driver_claim_interface(&usbfs_driver, intf, ps);
    dev_set_uevent_suppress(&intf->dev, false);
    // Set only after the driver core accepted the claim; an interface held by another driver
    // leaves the bit clear.
    if (err == 0)
        set_bit(ifnum, &ps->ifclaimed);
    return err;
}

static int releaseintf(usb_dev_state *ps, unsigned ifnum)
{
    if (ifnum >= 8 * sizeof(ps->ifclaimed))
        return -EINVAL;
    usb_interface *intf = usb_ifnum_to_if(ps->dev, ifnum);
    if (!intf)
        return -ENOENT;
    // Test and clear in one step; a state that does not hold the interface gets -EINVAL and cannot
    // unbind another owner.
    if (!test_and_clear_bit(ifnum, &ps->ifclaimed))
        return -EINVAL;
    dev_set_uevent_suppress(&intf->dev, true);
    usb_driver_release_interface(&usbfs_driver, intf);
    dev_set_uevent_suppress(&intf->dev, false);
    return 0;
}

static int checkintf(usb_dev_state *ps, unsigned ifnum)
{
    if (ps->dev->state != USB_STATE_CONFIGURED)
        return -EHOSTUNREACH;
    if (ifnum >= 8 * sizeof(ps->ifclaimed))
        return -EINVAL;
    // An unclaimed interface is claimed on the spot, with a warning, so a program that skipped the
    // claim still works unless claimintf refuses.
    if (test_bit(ifnum, &ps->ifclaimed))
        return 0;
    dev_warn(&ps->dev->dev, "usbfs: process %d (%s) did not claim interface %u before use\n",
             task_pid_nr(current), current->comm, ifnum);
    return claimintf(ps, ifnum);
}

static int findintfep(usb_device *dev, unsigned ep)
{
    // Only the direction bit and the four number bits may be set: 0x85 passes, 0x95 gives -EINVAL.
    if (ep & ~(USB_DIR_IN | 0xfu))
        return -EINVAL;
    if (!dev->active_config)
        return -ESRCH;
    for (unsigned i = 0; i < dev->active_config->desc.bNumInterfaces && i < unsigned(USB_MAXINTERFACES); i++) {
        usb_interface *iface = dev->active_config->interface[i];
        if (!iface)
            continue;
        // Looks through all alternate settings, not just the current one, so finding an interface
        // does not mean the endpoint is active now.
        for (unsigned j = 0; j < iface->num_altsetting; j++) {
            usb_host_interface *alts = &iface->altsetting[j];
            for (unsigned e = 0; e < alts->desc.bNumEndpoints; e++)
                if (alts->endpoint[e].desc.bEndpointAddress == ep)
                    return alts->desc.bInterfaceNumber;
        }
    }
    return -ENOENT;
}

// Decides whether a control request needs an interface claim. Vendor requests and those aimed at
// the device need none; endpoint and interface recipients go through checkintf.
static int check_ctrlrecip(usb_dev_state *ps, unsigned requesttype, unsigned request, unsigned index)
{
    usb_device *dev = ps->dev;
    if (dev->state != USB_STATE_UNAUTHENTICATED && dev->state != USB_STATE_ADDRESS &&
        dev->state != USB_STATE_CONFIGURED)
        return -EHOSTUNREACH;
    if ((requesttype & USB_TYPE_MASK) == USB_TYPE_VENDOR)
        return 0;

    // A printer-class interface's GET_DEVICE_ID names the interface and setting in wIndex.
    if (requesttype == 0xA1 && request == 0) {
        // The high byte is the interface and the low byte the setting: 0x0102 means interface 1,
        // setting 2.
        usb_host_interface *alt = usb_find_alt_setting(dev->active_config, index >> 8, index & 0xff);
        if (alt && alt->desc.bInterfaceClass == USB_CLASS_PRINTER)
            return 0;
    }

    index &= 0xff;
    int ret = 0;
    switch (requesttype & USB_RECIP_MASK) {
    case USB_RECIP_ENDPOINT:
        // Endpoint 0 belongs to no interface; both 0x00 and 0x80 pass.
        if ((index & ~USB_DIR_IN) == 0)
            return 0;
        ret = findintfep(dev, index);
        if (ret < 0) {
            // Some programs get the direction bit wrong.
            int ret2 = findintfep(dev, index ^ 0x80);
            if (ret2 >= 0)
                dev_info(&dev->dev, "%s: process %i (%s) requesting ep %02x but needs %02x\n", "check_ctrlrecip",
                         task_pid_nr(current), current->comm, index, index ^ 0x80);
            ret = ret2;
        }
        // ret is an interface number here, and becomes the result of the claim check.
        if (ret >= 0)
            ret = checkintf(ps, unsigned(ret));
        break;
    case USB_RECIP_INTERFACE:
        ret = checkintf(ps, index);
        break;
    }
    return ret;
}

static usb_host_endpoint *ep_to_host_endpoint(usb_device *dev, unsigned char ep)
{
    unsigned char epnum = ep & USB_ENDPOINT_NUMBER_MASK;
    // The entry is null when the endpoint is not enabled, so callers must test the result.
    return ep & USB_DIR_IN ? dev->ep_in[epnum] : dev->ep_out[epnum];
}

static void check_reset_of_active_ep(usb_device *udev, unsigned epnum, const char *ioctl_name)
{
    usb_host_endpoint **eps = (epnum & USB_DIR_IN) ? udev->ep_in : udev->ep_out;
    usb_host_endpoint *ep = eps[epnum & 0x0f];
    // Only warns: resetting an endpoint with requests still queued is reported and then goes
    // ahead.
    if (ep && !list_empty(&ep->urb_list))
        dev_warn(&udev->dev, "Process %d (%s) called USBDEVFS_%s for active endpoint 0x%02x\n",
                 task_pid_nr(current), current->comm, ioctl_name, epnum);
}

// ---- Open and release ------------------------------------------------------------------------

static int match_devt(device *dev, const void *data)
{
    // The bus also carries interfaces, so the type is checked before the device number.
    return is_usb_device(dev) && dev->devt == *static_cast<const u32 *>(data);
}

static int usbdev_open(inode *ino, struct file *file)
{
    auto *ps = static_cast<usb_dev_state *>(kzalloc(sizeof(usb_dev_state), GFP_KERNEL));
    if (!ps)
        return -ENOMEM;
    int ret = -ENODEV;
    usb_device *dev = nullptr;
    if (MAJOR(ino->i_rdev) == USB_DEVICE_MAJOR) {
        u32 devt = ino->i_rdev;
        // The search returns the device with a reference held. It is dropped by usbdev_release, or
        // below when the open fails.
        device *d = bus_find_device(&usb_bus_type, nullptr, &devt, match_devt);
        if (d)
            dev = to_usb_device(d);
    }
    if (!dev) {
        kfree(ps);
        return ret;
    }
    usb_lock_device(dev);
    // Checked again under the lock, since the device may have been unplugged after it was found.
    if (dev->state == USB_STATE_NOTATTACHED)
        goto out_unlock_device;

    ps->dev = dev;
    ps->file = file;
    ps->interface_allowed_mask = 0xFFFFFFFF;
    spin_lock_init(&ps->lock);
    INIT_LIST_HEAD(&ps->list);
    INIT_LIST_HEAD(&ps->async_pending);
    INIT_LIST_HEAD(&ps->async_completed);
    INIT_LIST_HEAD(&ps->memory_list);
    init_waitqueue_head(&ps->wait);
    init_waitqueue_head(&ps->wait_for_resume);
    ps->disc_pid = get_pid(task_pid(current));
    ps->cred = get_cred(current_cred());
    // Linking into file_list makes the state count as connected and lets usbdev_remove find it, so
    // it comes after the fields are set up.
    mutex_lock(&usbfs_mutex);
    list_add_tail(&ps->list, &dev->file_list);
    mutex_unlock(&usbfs_mutex);
    file->private_data = ps;
    usb_unlock_device(dev);
    snoop(&dev->dev, "opened by process %d: %s\n", task_pid_nr(current), current->comm);
    return 0;

out_unlock_device:
    usb_unlock_device(dev);
    usb_put_dev(dev);
    kfree(ps);
    return ret;
}

// The order matters: leave file_list, release the interfaces, kill what is still pending, then
// drain the completed list, and free the state last.
static int usbdev_release(inode *, struct file *file)
{
    auto *ps = static_cast<usb_dev_state *>(file->private_data);
    usb_device *dev = ps->dev;

    usb_lock_device(dev);
    // Hub ports claimed through this file are given back under the same owner pointer.
    usb_hub_release_all_ports(dev, ps);
    mutex_lock(&usbfs_mutex);
    list_del_init(&ps->list);
    mutex_unlock(&usbfs_mutex);
    for (unsigned ifnum = 0; ps->ifclaimed && ifnum < 8 * sizeof(ps->ifclaimed); ifnum++)
        if (test_bit(ifnum, &ps->ifclaimed))
            releaseintf(ps, ifnum);
    // Catches requests tied to no interface, such as control requests on endpoint 0. Each kill
    // waits for its completion handler, which moves the record to the completed list drained
    // below.
    destroy_all_async(ps);
    usb_unlock_device(dev);
    usb_put_dev(dev);
    put_pid(ps->disc_pid);
    put_cred(ps->cred);
    for (async *as = async_getcompleted(ps); as; as = async_getcompleted(ps))
        free_async(as);
    kfree(ps);
    return 0;
}

static unsigned int usbdev_poll(struct file *file, poll_table_struct *wait)
{
    auto *ps = static_cast<usb_dev_state *>(file->private_data);
    unsigned int mask = 0;
    poll_wait(file, &ps->wait, wait);
    // "Writable" here means that a completed request can be reaped without waiting; it is shown
    // only to files opened for writing.
    if ((file->f_mode & FMODE_WRITE) && !list_empty(&ps->async_completed))
        mask |= POLLOUT | POLLWRNORM;
    if (!connected(ps))
        mask |= POLLHUP;
    // A detached device gives POLLHUP; POLLERR joins it once removal has unlinked this state.
    if (list_empty(&ps->list))
        mask |= POLLERR;
    return mask;
}

// ---- Synchronous transfers -------------------------------------------------------------------

static void usbfs_blocking_completion(urb *u) { complete(static_cast<completion *>(u->context)); }

static int usbfs_start_wait_urb(urb *u, unsigned timeout, unsigned *actlen)
{
    // Lives on this stack, so the function must not return while the urb is in flight; that is why
    // a failed wait kills the urb first.
    completion ctx;
    init_completion(&ctx);
    u->context = &ctx;
    u->complete = usbfs_blocking_completion;
    *actlen = 0;
    int rc = usb_submit_urb(u, GFP_KERNEL);
    if (rc)
        return rc;
    long t;
    // The timeout is in milliseconds, and 0 waits without limit. Both forms yield a positive value
    // when done and a negative one on a fatal signal; 0 is a timeout.
    if (timeout)
        t = wait_for_completion_killable_timeout(&ctx, msecs_to_jiffies(timeout));
    else
        t = wait_for_completion_killable(&ctx) ? -ERESTARTSYS : 1;
    if (t <= 0) {
        usb_kill_urb(u);
        *actlen = u->actual_length;
        // -ENOENT shows that the kill ended the request. Any other status means it finished by
        // itself just before, and that result stands.
        if (u->status == -ENOENT)
            return t == 0 ? -ETIMEDOUT : -EINTR;
        return u->status;
    }
    *actlen = u->actual_length;
    return u->status;
}

static int do_proc_control(usb_dev_state *ps, usbdevfs_ctrltransfer *ctrl)
{
    usb_device *dev = ps->dev;
    int ret = check_ctrlrecip(ps, ctrl->bRequestType, ctrl->bRequest, ctrl->wIndex);
    if (ret)
        return ret;
    unsigned wLength = ctrl->wLength;
    // The buffer is one page whatever the length, so anything larger is refused.
    if (wLength > PAGE_SIZE)
        return -EINVAL;
    u64 total_len = PAGE_SIZE + sizeof(urb) + sizeof(usb_ctrlrequest);
    ret = usbfs_increase_memory_usage(total_len);
    if (ret)
        return ret;
    // Covers the three allocations below; the clean-up at done accepts the ones that are null.
    ret = -ENOMEM;
    auto *tbuf = static_cast<u8 *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    urb *u = usb_alloc_urb(0, GFP_NOIO);
    auto *dr = static_cast<usb_ctrlrequest *>(kmalloc(sizeof(usb_ctrlrequest), GFP_NOIO));
    unsigned pipe, actlen = 0;
    int i;
    if (!tbuf || !u || !dr)
        goto done;
    dr->bRequestType = ctrl->bRequestType;
    dr->bRequest = ctrl->bRequest;
    dr->wValue = cpu_to_le16(ctrl->wValue);
    dr->wIndex = cpu_to_le16(ctrl->wIndex);
    dr->wLength = cpu_to_le16(ctrl->wLength);
    snoop(&dev->dev, "control urb: bRequestType=%02x bRequest=%02x wValue=%04x wIndex=%04x wLength=%04x\n",
          ctrl->bRequestType, ctrl->bRequest, ctrl->wValue, ctrl->wIndex, ctrl->wLength);

    // An IN request with no data takes the other branch, where a zero length skips the copy.
    if ((ctrl->bRequestType & USB_DIR_IN) && wLength) {
        pipe = usb_rcvctrlpipe(dev, 0);
        usb_fill_control_urb(u, dev, pipe, reinterpret_cast<unsigned char *>(dr), tbuf, int(wLength), nullptr,
                             nullptr);
        snoop_urb(dev, nullptr, pipe, wLength, int(ctrl->timeout), SUBMIT, nullptr, 0);
        // Other users of the device can work during the transfer. Nothing the transfer needs
        // depends on the lock: the setup packet and the data are kernel copies.
        usb_unlock_device(dev);
        i = usbfs_start_wait_urb(u, ctrl->timeout, &actlen);
        // Such a device needs a pause after a control message; it is taken before the lock is
        // regained.
        if (dev->quirks & USB_QUIRK_DELAY_CTRL_MSG)
            msleep(200);
        usb_lock_device(dev);
        snoop_urb(dev, nullptr, pipe, actlen, i, COMPLETE, tbuf, actlen);
        if (!i && actlen) {
            if (copy_to_user(ctrl->data, tbuf, actlen)) {
                ret = -EFAULT;
                goto done;
            }
        }
    } else {
        if (wLength && copy_from_user(tbuf, ctrl->data, wLength)) {
            ret = -EFAULT;
            goto done;
        }
        pipe = usb_sndctrlpipe(dev, 0);
        usb_fill_control_urb(u, dev, pipe, reinterpret_cast<unsigned char *>(dr), tbuf, int(wLength), nullptr,
                             nullptr);
        snoop_urb(dev, nullptr, pipe, wLength, int(ctrl->timeout), SUBMIT, tbuf, wLength);
        usb_unlock_device(dev);
        i = usbfs_start_wait_urb(u, ctrl->timeout, &actlen);
        if (dev->quirks & USB_QUIRK_DELAY_CTRL_MSG)
            msleep(200);
        usb_lock_device(dev);
        snoop_urb(dev, nullptr, pipe, actlen, i, COMPLETE, nullptr, 0);
    }
    // -EPIPE is a stall, the usual answer of a device to a request it does not support, so it is
    // not logged.
    if (i < 0 && i != -EPIPE)
        dev_printk(KERN_DEBUG, &dev->dev, "usbfs: USBDEVFS_CONTROL failed cmd %s rqt %u rq %u len %u ret %d\n",
                   current->comm, ctrl->bRequestType, ctrl->bRequest, ctrl->wLength, i);
    // Success returns the number of bytes transferred, which can be less than wLength.
    ret = i < 0 ? i : int(actlen);
done:
    kfree(dr);
    usb_free_urb(u);
    kfree(tbuf);
    usbfs_decrease_memory_usage(total_len);
    return ret;
}

static int proc_control(usb_dev_state *ps, void *arg)
{
    usbdevfs_ctrltransfer ctrl;
    if (copy_from_user(&ctrl, arg, sizeof(ctrl)))
        return -EFAULT;
    return do_proc_control(ps, &ctrl);
}

// Serves bulk and interrupt endpoints alike; the interface behind the endpoint must be claimed or
// claimable.
static int do_proc_bulk(usb_dev_state *ps, usbdevfs_bulktransfer *bulk)
{
    usb_device *dev = ps->dev;
    int ret = findintfep(dev, bulk->ep);
    if (ret < 0)
        return ret;
    ret = checkintf(ps, unsigned(ret));
    if (ret)
        return ret;
    unsigned len1 = bulk->len;
    if (len1 >= USBFS_XFER_MAX - sizeof(urb))
        return -EINVAL;
    unsigned pipe = (bulk->ep & USB_DIR_IN) ? usb_rcvbulkpipe(dev, bulk->ep & 0x7f)
                                           : usb_sndbulkpipe(dev, bulk->ep & 0x7f);
    usb_host_endpoint *ep = usb_pipe_endpoint(dev, pipe);
    // A missing endpoint, or one with a packet size of 0, could not carry the transfer.
    if (!ep || !usb_endpoint_maxp(&ep->desc))
        return -EINVAL;
    u64 total_len = u64(len1) + sizeof(urb);
    ret = usbfs_increase_memory_usage(total_len);
    if (ret)
        return ret;
    ret = -ENOMEM;
    // A zero-length transfer is allowed and runs without a buffer, so a null here is an error only
    // when len1 is not 0.
    void *tbuf = len1 ? kmalloc(len1, GFP_KERNEL) : nullptr;
    urb *u = usb_alloc_urb(0, GFP_KERNEL);
    unsigned actlen = 0;
    int i;
    if ((len1 && !tbuf) || !u)
        goto done;
    if (usb_endpoint_xfer_int(&ep->desc)) {
        // The pipe type sits in the top two bits: the bulk type is cleared out and the interrupt
        // type put in.
        pipe = (pipe & ~(3u << 30)) | (PIPE_INTERRUPT << 30);
        usb_fill_int_urb(u, dev, pipe, tbuf, int(len1), nullptr, nullptr, ep->desc.bInterval);
    } else {
        usb_fill_bulk_urb(u, dev, pipe, tbuf, int(len1), nullptr, nullptr);
    }
    if (bulk->ep & USB_DIR_IN) {
        snoop_urb(dev, nullptr, pipe, len1, int(bulk->timeout), SUBMIT, nullptr, 0);
        usb_unlock_device(dev);
        i = usbfs_start_wait_urb(u, bulk->timeout, &actlen);
        usb_lock_device(dev);
        snoop_urb(dev, nullptr, pipe, actlen, i, COMPLETE, static_cast<u8 *>(tbuf), actlen);
        // Data goes out only after full success; after a timeout the bytes already received are
        // not copied.
        if (!i && actlen && copy_to_user(bulk->data, tbuf, actlen)) {
            ret = -EFAULT;
            goto done;
        }
    } else {
        if (len1 && copy_from_user(tbuf, bulk->data, len1)) {
            ret = -EFAULT;
            goto done;
        }
        snoop_urb(dev, nullptr, pipe, len1, int(bulk->timeout), SUBMIT, static_cast<u8 *>(tbuf), len1);
        usb_unlock_device(dev);
        i = usbfs_start_wait_urb(u, bulk->timeout, &actlen);
        usb_lock_device(dev);
        snoop_urb(dev, nullptr, pipe, actlen, i, COMPLETE, nullptr, 0);
    }
    ret = i < 0 ? i : int(actlen);
done:
    usb_free_urb(u);
    kfree(tbuf);
    usbfs_decrease_memory_usage(total_len);
    return ret;
}

static int proc_bulk(usb_dev_state *ps, void *arg)
{
    usbdevfs_bulktransfer bulk;
    if (copy_from_user(&bulk, arg, sizeof(bulk)))
        return -EFAULT;
    return do_proc_bulk(ps, &bulk);
}

static int proc_resetep(usb_dev_state *ps, void *arg, bool clear_halt)
{
    unsigned ep;
    if (fetch_user(ep, static_cast<unsigned *>(arg)))
        return -EFAULT;
    // The lookup also rejects addresses with stray bits, so ep is a plain endpoint address from
    // here on.
    int ret = findintfep(ps->dev, ep);
    if (ret < 0)
        return ret;
    ret = checkintf(ps, unsigned(ret));
    if (ret)
        return ret;
    check_reset_of_active_ep(ps->dev, ep, clear_halt ? "CLEAR_HALT" : "RESETEP");
    // RESETEP resets only the host's view of the endpoint, whereas CLEAR_HALT also sends the
    // device a request to clear the halt.
    if (!clear_halt) {
        usb_reset_endpoint(ps->dev, ep);
        return 0;
    }
    unsigned pipe = (ep & USB_DIR_IN) ? usb_rcvbulkpipe(ps->dev, ep & 0x7f) : usb_sndbulkpipe(ps->dev, ep & 0x7f);
    return usb_clear_halt(ps->dev, pipe);
}

static int proc_getdriver(usb_dev_state *ps, void *arg)
{
    usbdevfs_getdriver gd;
    if (copy_from_user(&gd, arg, sizeof(gd)))
        return -EFAULT;
    usb_interface *intf = usb_ifnum_to_if(ps->dev, gd.interface);
    if (!intf || !intf->dev.driver)
        return -ENODATA;
    // Cuts a long name to the field and terminates it.
    strscpy(gd.driver, intf->dev.driver->name, sizeof(gd.driver));
    return copy_to_user(arg, &gd, sizeof(gd)) ? -EFAULT : 0;
}

static int proc_connectinfo(usb_dev_state *ps, void *arg)
{
    usbdevfs_connectinfo ci;
    // Cleared as a whole so that padding bytes do not carry stack contents to the user.
    memset(&ci, 0, sizeof(ci));
    ci.devnum = unsigned(ps->dev->devnum);
    ci.slow = ps->dev->speed == USB_SPEED_LOW;
    return copy_to_user(arg, &ci, sizeof(ci)) ? -EFAULT : 0;
}

static int proc_conninfo_ex(usb_dev_state *ps, void *arg, size_t size)
{
    // The caller must have room at least for the leading 32-bit size field.
    if (size < sizeof(u32))
        return -EINVAL;
    usbdevfs_conninfo_ex ci;
    memset(&ci, 0, sizeof(ci));
    usb_device *udev = ps->dev;
    ci.size = sizeof(ci);
    ci.busnum = unsigned(udev->bus->busnum);
    ci.devnum = unsigned(udev->devnum);
    ci.speed = unsigned(udev->speed);
    // Climbs from the device to the root hub, whose port number is 0, storing ports from the
    // array's end. num_ports keeps counting past the array, so a caller can tell that the path was
    // cut.
    while (udev && udev->portnum != 0) {
        if (++ci.num_ports <= ARRAY_SIZE(ci.ports))
            ci.ports[ARRAY_SIZE(ci.ports) - ci.num_ports] = udev->portnum;
        udev = udev->parent;
    }
    // Moves a short path to the front. For port 2 of a hub on root port 1, the last two slots hold
    // 1 and 2 and become ports[0] and ports[1].
    if (ci.num_ports < ARRAY_SIZE(ci.ports))
        memmove(&ci.ports[0], &ci.ports[ARRAY_SIZE(ci.ports) - ci.num_ports], ci.num_ports);
    // Copies no more than the caller asked for, while ci.size tells it the full size of the
    // structure.
    return copy_to_user(arg, &ci, min(sizeof(ci), size)) ? -EFAULT : 0;
}

static int proc_resetdevice(usb_dev_state *ps)
{
    usb_host_config *actconfig = ps->dev->active_config;
    // After privileges are dropped, a reset is allowed only if each interface with a driver is
    // claimed by this file, since a reset disturbs those drivers as well.
    if (ps->privileges_dropped && actconfig) {
        for (unsigned i = 0; i < actconfig->desc.bNumInterfaces && i < unsigned(USB_MAXINTERFACES); i++) {
            usb_interface *interface = actconfig->interface[i];
            if (!interface)
                continue;
            unsigned number = interface->cur_altsetting->desc.bInterfaceNumber;
            if (interface->dev.driver && !test_bit(number, &ps->ifclaimed)) {
                dev_warn(&ps->dev->dev, "usbfs: interface %d claimed by %s while '%s' resets device\n", number,
                         interface->dev.driver->name, current->comm);
                return -EACCES;
            }
        }
    }
    return usb_reset_device(ps->dev);
}

static int proc_setintf(usb_dev_state *ps, void *arg)
{
    usbdevfs_setinterface setintf;
    if (copy_from_user(&setintf, arg, sizeof(setintf)))
        return -EFAULT;
    int ret = checkintf(ps, setintf.interface);
    if (ret)
        return ret;
    // Requests on the old setting's endpoints are killed before the switch, as those endpoints may
    // not exist afterwards.
    destroy_async_on_interface(ps, setintf.interface);
    return usb_set_interface(ps->dev, int(setintf.interface), int(setintf.altsetting));
}

static int proc_setconfig(usb_dev_state *ps, void *arg)
{
    int u;
    if (fetch_user(u, static_cast<int *>(arg)))
        return -EFAULT;
    usb_host_config *actconfig = ps->dev->active_config;
    if (actconfig) {
        for (unsigned i = 0; i < actconfig->desc.bNumInterfaces && i < unsigned(USB_MAXINTERFACES); i++) {
            usb_interface *intf = actconfig->interface[i];
            // Any bound driver blocks the change, including usbfs itself through a claim made by
            // this same file.
            if (intf && intf->dev.driver) {
                dev_warn(&ps->dev->dev, "usbfs: interface %d claimed by %s while '%s' sets config #%d\n",
                         intf->cur_altsetting->desc.bInterfaceNumber, intf->dev.driver->name, current->comm, u);
                return -EBUSY;
            }
        }
    }
    // Setting the active configuration again resets it: toggles and alternate settings.
    if (actconfig && actconfig->desc.bConfigurationValue == u)
        return usb_reset_configuration(ps->dev);
    return usb_set_configuration(ps->dev, u);
}

// ---- Asynchronous submission -----------------------------------------------------------------

static int proc_do_submiturb(usb_dev_state *ps, usbdevfs_urb *uurb, usbdevfs_iso_packet_desc *iso_frame_desc,
                             void *arg, void *userurb_sigval)
{
    usb_device *dev = ps->dev;
    usb_host_endpoint *ep;
    async *as = nullptr;
    usb_ctrlrequest *dr = nullptr;
    usbdevfs_iso_packet_desc *isopkt = nullptr; // the kernel's copy of the packets
    // u adds up the memory to be charged; totlen serves first as the packet total, then as the
    // bytes left to place, and last as a running offset.
    unsigned u = 0, totlen = 0, isofrmlen = 0;
    int ret, ifnum = -1;
    int number_of_packets = 0;
    unsigned stream_id = 0;
    bool is_in, allow_short = false, allow_zero = false;
    unsigned num_sgs = 0;
    unsigned long mask = USBDEVFS_URB_SHORT_NOT_OK | USBDEVFS_URB_BULK_CONTINUATION | USBDEVFS_URB_NO_FSBR |
                         USBDEVFS_URB_ZERO_PACKET | USBDEVFS_URB_NO_INTERRUPT;
    unsigned long flags;

    if (uurb->type == USBDEVFS_URB_TYPE_ISO)
        mask |= USBDEVFS_URB_ISO_ASAP;
    // Unknown flags are refused, and ISO_ASAP is known only for isochronous requests.
    if (uurb->flags & ~mask)
        return -EINVAL;
    if (unsigned(uurb->buffer_length) >= MAX_USBFS_BUFFER_SIZE)
        return -EINVAL;
    if (uurb->buffer_length > 0 && !uurb->buffer)
        return -EINVAL;
    // Control requests on endpoint 0 skip this check, as the setup packet decides what they touch;
    // check_ctrlrecip looks at that below.
    if (!(uurb->type == USBDEVFS_URB_TYPE_CONTROL && (uurb->endpoint & ~USB_ENDPOINT_DIR_MASK) == 0)) {
        ifnum = findintfep(dev, uurb->endpoint);
        if (ifnum < 0)
            return ifnum;
        ret = checkintf(ps, unsigned(ifnum));
        if (ret)
            return ret;
    }
    ep = ep_to_host_endpoint(dev, uurb->endpoint);
    if (!ep)
        return -ENOENT;
    is_in = (uurb->endpoint & USB_ENDPOINT_DIR_MASK) != 0;

    switch (uurb->type) {
    case USBDEVFS_URB_TYPE_CONTROL:
        if (!usb_endpoint_xfer_control(&ep->desc))
            return -EINVAL;
        // The setup packet leads the buffer.
        if (uurb->buffer_length < 8)
            return -EINVAL;
        dr = static_cast<usb_ctrlrequest *>(kmalloc(sizeof(usb_ctrlrequest), GFP_KERNEL));
        if (!dr)
            return -ENOMEM;
        if (copy_from_user(dr, uurb->buffer, 8)) {
            ret = -EFAULT;
            goto error;
        }
        // The buffer must hold the 8 setup bytes and the announced data: a wLength of 64 needs at
        // least 72.
        if (uurb->buffer_length < int(le16_to_cpu(dr->wLength)) + 8) {
            ret = -EINVAL;
            goto error;
        }
        ret = check_ctrlrecip(ps, dr->bRequestType, dr->bRequest, le16_to_cpu(dr->wIndex));
        if (ret)
            goto error;
        // From here on the request describes only the data stage; the setup packet lives on in dr.
        uurb->buffer_length = le16_to_cpu(dr->wLength);
        uurb->buffer = static_cast<char *>(uurb->buffer) + 8;
        // The setup packet, not the endpoint address given, decides the direction. A request
        // without data counts as OUT.
        if ((dr->bRequestType & USB_DIR_IN) && uurb->buffer_length) {
            is_in = true;
            uurb->endpoint |= USB_DIR_IN;
        } else {
            is_in = false;
            uurb->endpoint &= ~USB_DIR_IN;
        }
        if (is_in)
            allow_short = true;
        snoop(&dev->dev, "control urb: bRequestType=%02x bRequest=%02x wValue=%04x wIndex=%04x wLength=%04x\n",
              dr->bRequestType, dr->bRequest, le16_to_cpu(dr->wValue), le16_to_cpu(dr->wIndex),
              le16_to_cpu(dr->wLength));
        u = sizeof(usb_ctrlrequest);
        break;

    case USBDEVFS_URB_TYPE_BULK:
        if (!is_in)
            allow_zero = true;
        else
            allow_short = true;
        switch (usb_endpoint_type(&ep->desc)) {
        case USB_ENDPOINT_XFER_CONTROL:
        case USB_ENDPOINT_XFER_ISOC:
            return -EINVAL;
        case USB_ENDPOINT_XFER_INT:
            // The endpoint decides: an interrupt endpoint gets an interrupt request.
            uurb->type = USBDEVFS_URB_TYPE_INTERRUPT;
            // Joins the interrupt case after its type check, which this endpoint has just passed.
            goto interrupt_urb;
        }
        // 40000 bytes need 3 pieces. A single piece gains nothing, and more than the controller's
        // table takes is not possible; both fall back to one contiguous buffer.
        num_sgs = DIV_ROUND_UP(unsigned(uurb->buffer_length), USB_SG_SIZE);
        if (num_sgs == 1 || num_sgs > dev->bus->sg_tablesize)
            num_sgs = 0;
        if (ep->streams)
            stream_id = uurb->stream_id;
        break;

    case USBDEVFS_URB_TYPE_INTERRUPT:
        if (!usb_endpoint_xfer_int(&ep->desc))
            return -EINVAL;
    interrupt_urb:
        if (!is_in)
            allow_zero = true;
        else
            allow_short = true;
        break;

    case USBDEVFS_URB_TYPE_ISO:
        if (uurb->number_of_packets < 1 || uurb->number_of_packets > 128)
            return -EINVAL;
        if (!usb_endpoint_xfer_isoc(&ep->desc))
            return -EINVAL;
        number_of_packets = uurb->number_of_packets;
        isofrmlen = sizeof(usbdevfs_iso_packet_desc) * unsigned(number_of_packets);
        // Works from a kernel copy, so the lengths checked here are the ones used later, even if
        // the process rewrites its own.
        isopkt = static_cast<usbdevfs_iso_packet_desc *>(memdup_user(iso_frame_desc, isofrmlen));
        if (IS_ERR(isopkt))
            return int(PTR_ERR(isopkt));
        for (int k = 0; k < number_of_packets; k++) {
            // A high-bandwidth high-speed packet is at most 3 x 1024 bytes, a SuperSpeed one 96 x 1024.
            if (isopkt[k].length > 98304) {
                ret = -EINVAL;
                goto error;
            }
            // At most 128 packets of 98304 bytes add up to 12582912, so the sum cannot overflow.
            totlen += isopkt[k].length;
        }
        // The caller's own length is replaced by the sum of its packets.
        uurb->buffer_length = int(totlen);
        u = unsigned(number_of_packets) * sizeof(usb_iso_packet_descriptor);
        break;

    default:
        return -EINVAL;
    }

    // Tests the address range early. For IN requests the copy happens at reap time, and an
    // unusable address is refused before any transfer.
    if (uurb->buffer_length > 0 && !access_ok(uurb->buffer, unsigned(uurb->buffer_length))) {
        ret = -EFAULT;
        goto error;
    }
    as = alloc_async(unsigned(number_of_packets));
    if (!as) {
        ret = -ENOMEM;
        goto error;
    }

    // A buffer in a mapped region is used where it is: no copy, no pieces, no data charge.
    {
        usb_memory *usbm = find_memory_area(ps, uurb);
        if (IS_ERR(usbm)) {
            ret = int(PTR_ERR(usbm));
            goto error;
        }
        as->usbm = usbm;
        if (usbm)
            num_sgs = 0;
    }

    // Data in a mapped region is left out because mmap has charged it already.
    u += sizeof(async) + sizeof(urb) + unsigned(number_of_packets) * sizeof(usb_iso_packet_descriptor) +
         (as->usbm ? 0 : unsigned(uurb->buffer_length)) + num_sgs * sizeof(scatterlist);
    ret = usbfs_increase_memory_usage(u);
    if (ret)
        goto error;
    // Set only after the charge went through, so free_async after an earlier error gives back
    // nothing.
    as->mem_usage = u;

    if (num_sgs) {
        as->u->sg = static_cast<scatterlist *>(kmalloc_array(num_sgs, sizeof(scatterlist), GFP_KERNEL));
        if (!as->u->sg) {
            ret = -ENOMEM;
            goto error;
        }
        as->u->num_sgs = int(num_sgs);
        sg_init_table(as->u->sg, num_sgs);
        totlen = unsigned(uurb->buffer_length);
        for (unsigned k = 0; k < num_sgs; k++) {
            unsigned piece = min(totlen, USB_SG_SIZE);
            void *buf = kmalloc(piece, GFP_KERNEL);
            if (!buf) {
                // Piece k does not exist, so only the k pieces before it may be freed.
                as->u->num_sgs = int(k);
                ret = -ENOMEM;
                goto error;
            }
            sg_set_buf(&as->u->sg[k], buf, piece);
            // Piece k takes its data from user offset k * 16384. IN pieces are left as allocated
            // and filled by the device.
            if (!is_in && copy_from_user(buf, static_cast<char *>(uurb->buffer) + k * USB_SG_SIZE, piece)) {
                // This piece is already in the table, so it is counted for freeing.
                as->u->num_sgs = int(k + 1);
                ret = -EFAULT;
                goto error;
            }
            totlen -= piece;
        }
    } else if (as->usbm) {
        // The same offset applies to the processor's address and to the DMA address.
        unsigned long off = reinterpret_cast<unsigned long>(uurb->buffer) - as->usbm->vm_start;
        as->u->transfer_buffer = static_cast<char *>(as->usbm->mem) + off;
        as->u->transfer_dma = as->usbm->dma_handle + off;
    } else if (uurb->buffer_length > 0) {
        as->u->transfer_buffer = kmalloc(unsigned(uurb->buffer_length), GFP_KERNEL);
        if (!as->u->transfer_buffer) {
            ret = -ENOMEM;
            goto error;
        }
        if (!is_in) {
            if (copy_from_user(as->u->transfer_buffer, uurb->buffer, unsigned(uurb->buffer_length))) {
                ret = -EFAULT;
                goto error;
            }
        } else if (uurb->type == USBDEVFS_URB_TYPE_ISO) {
            // Isochronous IN data is copied back whole: what did not arrive reads as zeros.
            memset(as->u->transfer_buffer, 0, unsigned(uurb->buffer_length));
        }
    }
    as->u->dev = dev;
    // Puts the request type in the top two bits, which relies on the usbdevfs type numbers being
    // the same as the pipe types.
    as->u->pipe = (unsigned(uurb->type) << 30) | __create_pipe(dev, uurb->endpoint & 0xf) |
                  (uurb->endpoint & USB_DIR_IN);

    {
        u32 uf = 0;
        if (is_in)
            uf |= URB_DIR_IN;
        if (uurb->flags & USBDEVFS_URB_ISO_ASAP)
            uf |= URB_ISO_ASAP;
        if (uurb->flags & USBDEVFS_URB_SHORT_NOT_OK) {
            // A flag that makes no sense for the direction is dropped with a warning, and the
            // request still goes ahead.
            if (allow_short)
                uf |= URB_SHORT_NOT_OK;
            else
                dev_warn(&dev->dev, "Requested nonsensical USBDEVFS_URB_SHORT_NOT_OK.\n");
        }
        if (uurb->flags & USBDEVFS_URB_ZERO_PACKET) {
            if (allow_zero)
                uf |= URB_ZERO_PACKET;
            else
                dev_warn(&dev->dev, "Requested nonsensical USBDEVFS_URB_ZERO_PACKET.\n");
        }
        if (uurb->flags & USBDEVFS_URB_NO_INTERRUPT)
            uf |= URB_NO_INTERRUPT;
        // The region has its DMA address already, so the core must not map the buffer again.
        if (as->usbm)
            uf |= URB_NO_TRANSFER_DMA_MAP;
        as->u->transfer_flags = uf;
    }
    as->u->transfer_buffer_length = unsigned(uurb->buffer_length);
    // The urb owns the setup packet from here. Clearing dr keeps the error path from freeing it
    // twice.
    as->u->setup_packet = reinterpret_cast<unsigned char *>(dr);
    dr = nullptr;
    as->u->start_frame = uurb->start_frame;
    as->u->number_of_packets = number_of_packets;
    as->u->stream_id = stream_id;
    if (ep->desc.bInterval) {
        // These endpoints give the interval as an exponent: 4 means 1 << 3 = 8 units, capped at 1
        // << 15. Other endpoints state it directly.
        if (uurb->type == USBDEVFS_URB_TYPE_ISO || dev->speed == USB_SPEED_HIGH || dev->speed >= USB_SPEED_SUPER)
            as->u->interval = 1 << min(15, ep->desc.bInterval - 1);
        else
            as->u->interval = ep->desc.bInterval;
    }
    as->u->context = as;
    as->u->complete = async_completed;
    totlen = 0;
    for (int k = 0; k < number_of_packets; k++) {
        // Packets lie back to back: lengths 100, 200 and 50 get offsets 0, 100 and 300.
        as->u->iso_frame_desc[k].offset = totlen;
        as->u->iso_frame_desc[k].length = isopkt[k].length;
        totlen += isopkt[k].length;
    }
    kfree(isopkt);
    isopkt = nullptr;
    as->ps = ps;
    as->userurb = arg;
    as->userurb_sigval = userurb_sigval;
    if (is_in && uurb->buffer_length > 0 && !as->usbm)
        as->userbuffer = uurb->buffer;
    as->signr = uurb->signr;
    as->ifnum = unsigned(ifnum);
    // The submitter, who may differ from the opener, receives the completion signal.
    as->pid = get_pid(task_pid(current));
    as->cred = get_cred(current_cred());
    snoop_urb(dev, as->userurb, as->u->pipe, as->u->transfer_buffer_length, 0, SUBMIT, nullptr, 0);
    if (!is_in)
        snoop_urb_data(as->u, as->u->transfer_buffer_length);
    // Queued before submission because the urb may complete before usb_submit_urb returns.
    async_newpending(as);

    if (usb_endpoint_xfer_bulk(&ep->desc)) {
        // Held across the check and the submission, so a failing transfer cannot disable the
        // endpoint between the two. The spinlock is why the allocation must be GFP_ATOMIC.
        spin_lock_irqsave(&ps->lock, flags);
        // A failed transfer stops its endpoint's queued continuations; a new transfer starts it.
        as->bulk_addr = u8(usb_endpoint_num(&ep->desc) | ((ep->desc.bEndpointAddress & USB_ENDPOINT_DIR_MASK) >> 3));
        if (uurb->flags & USBDEVFS_URB_BULK_CONTINUATION)
            as->bulk_status = AS_CONTINUATION;
        else
            ps->disabled_bulk_eps &= ~(1u << as->bulk_addr);
        // The transfer this continuation belongs to has failed; it is refused without reaching the
        // device.
        if (ps->disabled_bulk_eps & (1u << as->bulk_addr))
            ret = -EREMOTEIO;
        else
            ret = usb_submit_urb(as->u, GFP_ATOMIC);
        spin_unlock_irqrestore(&ps->lock, flags);
    } else {
        ret = usb_submit_urb(as->u, GFP_KERNEL);
    }

    if (ret) {
        dev_printk(KERN_DEBUG, &dev->dev, "usbfs: usb_submit_urb returned %d\n", ret);
        snoop_urb(dev, as->userurb, as->u->pipe, 0, ret, COMPLETE, nullptr, 0);
        // No completion will come, so the record leaves the pending list before it is freed.
        async_removepending(as);
        goto error;
    }
    return 0;

error:
    kfree(isopkt);
    kfree(dr);
    if (as)
        free_async(as);
    return ret;
}

static int proc_submiturb(usb_dev_state *ps, void *arg)
{
    usbdevfs_urb uurb;
    if (copy_from_user(&uurb, arg, sizeof(uurb)))
        return -EFAULT;
    // Passes the address of the packet array in user memory, which is read later with memdup_user.
    // arg itself becomes the request's identity.
    return proc_do_submiturb(ps, &uurb, static_cast<usbdevfs_urb *>(arg)->iso_frame_desc, arg, uurb.usercontext);
}

static int proc_unlinkurb(usb_dev_state *ps, void *arg)
{
    unsigned long flags;
    spin_lock_irqsave(&ps->lock, flags);
    async *as = async_getpending(ps, arg);
    if (!as) {
        spin_unlock_irqrestore(&ps->lock, flags);
        return -EINVAL;
    }
    // Keeps the urb alive after unlocking, when the request may complete by itself and be reaped.
    urb *u = usb_get_urb(as->u);
    spin_unlock_irqrestore(&ps->lock, flags);
    // The killed request still lands on the completed list, so the process must reap it like any
    // other.
    usb_kill_urb(u);
    usb_free_urb(u);
    return 0;
}

static int processcompl(async *as, void **arg)
{
    urb *u = as->u;
    auto *userurb = static_cast<usbdevfs_urb *>(as->userurb);
    unsigned actual = u->actual_length;
    // For isochronous requests the bytes received are the sum over the packets.
    if (usb_pipeisoc(u->pipe)) {
        actual = 0;
        for (int i = 0; i < u->number_of_packets; i++)
            actual += u->iso_frame_desc[i].actual_length;
    }
    if (as->userbuffer && actual) {
        // Isochronous packets keep their offsets, with gaps after short ones, so the whole buffer
        // is copied. Other transfers copy only what arrived.
        unsigned len = usb_pipeisoc(u->pipe) ? u->transfer_buffer_length : actual;
        if (u->num_sgs) {
            char *to = static_cast<char *>(as->userbuffer);
            for (int i = 0; i < u->num_sgs && len; i++) {
                unsigned size = min(len, USB_SG_SIZE);
                if (copy_to_user(to, sg_virt(&u->sg[i]), size))
                    return -EFAULT;
                to += size;
                len -= size;
            }
        } else if (copy_to_user(as->userbuffer, u->transfer_buffer, len)) {
            return -EFAULT;
        }
    }
    // Results go into the caller's own request structure at the address it submitted from, which
    // must still be writable.
    if (store_user(as->status, &userurb->status) || store_user(int(actual), &userurb->actual_length) ||
        store_user(u->error_count, &userurb->error_count))
        return -EFAULT;
    if (usb_pipeisoc(u->pipe))
        for (int i = 0; i < u->number_of_packets; i++)
            if (store_user(u->iso_frame_desc[i].actual_length, &userurb->iso_frame_desc[i].actual_length) ||
                store_user(unsigned(u->iso_frame_desc[i].status), &userurb->iso_frame_desc[i].status))
                return -EFAULT;
    // Tells the process which of its requests finished.
    if (store_user(as->userurb, arg))
        return -EFAULT;
    return 0;
}

static async *reap_as(usb_dev_state *ps)
{
    DECLARE_WAITQUEUE(wait, current);
    async *as = nullptr;
    usb_device *dev = ps->dev;
    add_wait_queue(&ps->wait, &wait);
    for (;;) {
        // Set before the list is checked: a completion that arrives between the check and
        // schedule() then makes the task runnable again, and its wake-up is not lost.
        __set_current_state(TASK_INTERRUPTIBLE);
        as = async_getcompleted(ps);
        // The list is read before the connection is tested, so requests finished by removal are
        // handed out before the caller hears that the device is gone.
        if (as || !connected(ps))
            break;
        if (signal_pending(current))
            break;
        // Not held while sleeping, since other threads need it to submit or discard requests.
        usb_unlock_device(dev);
        schedule();
        usb_lock_device(dev);
    }
    remove_wait_queue(&ps->wait, &wait);
    set_current_state(TASK_RUNNING);
    return as;
}

static int proc_reapurb(usb_dev_state *ps, void *arg)
{
    async *as = reap_as(ps);
    if (as) {
        snoop(&ps->dev->dev, "reap %px\n", as->userurb);
        int retval = processcompl(as, static_cast<void **>(arg));
        // Freed whatever processcompl returned, so a request whose results could not be written is
        // not offered again.
        free_async(as);
        return retval;
    }
    // No record came back, so either a signal or the loss of the device ended the wait.
    if (signal_pending(current))
        return -EINTR;
    return -ENODEV;
}

static int proc_reapurbnonblock(usb_dev_state *ps, void *arg)
{
    async *as = async_getcompleted(ps);
    if (as) {
        snoop(&ps->dev->dev, "reap %px\n", as->userurb);
        int retval = processcompl(as, static_cast<void **>(arg));
        free_async(as);
        return retval;
    }
    // "Nothing yet" and "nothing more to come" get different errors, so a polling program knows
    // when to stop.
    return connected(ps) ? -EAGAIN : -ENODEV;
}

// ---- Other commands --------------------------------------------------------------------------

static int proc_disconnectsignal(usb_dev_state *ps, void *arg)
{
    usbdevfs_disconnectsignal ds;
    if (copy_from_user(&ds, arg, sizeof(ds)))
        return -EFAULT;
    // A signal number of 0 turns the notification off; the context is delivered with the signal.
    ps->discsignr = ds.signr;
    ps->disccontext = ds.context;
    return 0;
}

static int proc_claiminterface(usb_dev_state *ps, void *arg)
{
    unsigned ifnum;
    if (fetch_user(ifnum, static_cast<unsigned *>(arg)))
        return -EFAULT;
    return claimintf(ps, ifnum);
}

static int proc_releaseinterface(usb_dev_state *ps, void *arg)
{
    unsigned ifnum;
    if (fetch_user(ifnum, static_cast<unsigned *>(arg)))
        return -EFAULT;
    int ret = releaseintf(ps, ifnum);
    if (ret < 0)
        return ret;
    // Stops what is still queued on the interface after it has been given up.
    destroy_async_on_interface(ps, ifnum);
    return 0;
}

static int proc_ioctl(usb_dev_state *ps, usbdevfs_ioctl *ctl)
{
    // Driver commands can unbind or reach other drivers, so they are closed once privileges are
    // dropped.
    if (ps->privileges_dropped)
        return -EACCES;
    if (!connected(ps))
        return -ENODEV;
    int retval = 0;
    // The length of the argument is encoded in the command number itself.
    unsigned size = _IOC_SIZE(unsigned(ctl->ioctl_code));
    void *buf = nullptr;
    if (size > 0) {
        buf = kmalloc(size, GFP_KERNEL);
        if (!buf)
            return -ENOMEM;
        if (unsigned(ctl->ioctl_code) & 0x80000000u) {
            if (copy_from_user(buf, ctl->data, size)) {
                kfree(buf);
                return -EFAULT;
            }
        } else {
            memset(buf, 0, size);
        }
    }
    usb_interface *intf = nullptr;
    if (ps->dev->state != USB_STATE_CONFIGURED)
        retval = -EHOSTUNREACH;
    else if (!(intf = usb_ifnum_to_if(ps->dev, unsigned(ctl->ifno))))
        retval = -EINVAL;
    else
        switch (unsigned(ctl->ioctl_code)) {
        case USBDEVFS_DISCONNECT:
            if (intf->dev.driver) {
                dev_dbg(&intf->dev, "disconnect by usbfs\n");
                // Releases whatever driver is bound, whether or not this file had claimed the
                // interface.
                usb_driver_release_interface(to_usb_driver(intf->dev.driver), intf);
            } else {
                retval = -ENODATA;
            }
            break;
        case USBDEVFS_CONNECT:
            // Only an unbound interface is offered to the drivers; a bound one gives -EBUSY.
            if (!intf->dev.driver)
                retval = device_attach(&intf->dev);
            else
                retval = -EBUSY;
            break;
        default: {
            usb_driver *driver = intf->dev.driver ? to_usb_driver(intf->dev.driver) : nullptr;
            if (!driver || !driver->unlocked_ioctl)
                retval = -ENOTTY;
            else {
                retval = driver->unlocked_ioctl(intf, unsigned(ctl->ioctl_code), buf);
                // The driver's internal "not my command" code is turned into the one user space
                // expects.
                if (retval == -ENOIOCTLCMD)
                    retval = -ENOTTY;
            }
        }
        }
    if (retval >= 0 && (unsigned(ctl->ioctl_code) & 0x40000000u) && size > 0 && copy_to_user(ctl->data, buf, size))
        retval = -EFAULT;
    kfree(buf);
    return retval;
}

static int proc_ioctl_default(usb_dev_state *ps, void *arg)
{
    usbdevfs_ioctl ctrl;
    if (copy_from_user(&ctrl, arg, sizeof(ctrl)))
        return -EFAULT;
    return proc_ioctl(ps, &ctrl);
}

static int proc_claim_port(usb_dev_state *ps, void *arg)
{
    unsigned portnum;
    if (fetch_user(portnum, static_cast<unsigned *>(arg)))
        return -EFAULT;
    // ps is recorded as the owner, so only this file can release the port, and closing the file
    // releases it too.
    int rc = usb_hub_claim_port(ps->dev, portnum, ps);
    if (rc == 0)
        snoop(&ps->dev->dev, "port %d claimed by process %d: %s\n", portnum, task_pid_nr(current), current->comm);
    return rc;
}

static int proc_release_port(usb_dev_state *ps, void *arg)
{
    unsigned portnum;
    if (fetch_user(portnum, static_cast<unsigned *>(arg)))
        return -EFAULT;
    return usb_hub_release_port(ps->dev, portnum, ps);
}

static int proc_get_capabilities(usb_dev_state *ps, void *arg)
{
    u32 caps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT |
               USBDEVFS_CAP_MMAP | USBDEVFS_CAP_DROP_PRIVILEGES | USBDEVFS_CAP_CONNINFO_EX;
    // Continuations depend on the controller stopping a queue at a short packet, so they are not
    // offered where it does not.
    if (!ps->dev->bus->no_stop_on_short)
        caps |= USBDEVFS_CAP_BULK_CONTINUATION;
    if (ps->dev->bus->sg_tablesize)
        caps |= USBDEVFS_CAP_BULK_SCATTER_GATHER;
    return store_user(caps, static_cast<u32 *>(arg)) ? -EFAULT : 0;
}

static int proc_disconnect_claim(usb_dev_state *ps, void *arg)
{
    usbdevfs_disconnect_claim dc;
    if (copy_from_user(&dc, arg, sizeof(dc)))
        return -EFAULT;
    usb_interface *intf = usb_ifnum_to_if(ps->dev, dc.interface);
    if (!intf)
        return -EINVAL;
    if (intf->dev.driver) {
        usb_driver *driver = to_usb_driver(intf->dev.driver);
        // With privileges dropped no driver may be evicted; an unbound interface can still be
        // claimed if the mask allows it.
        if (ps->privileges_dropped)
            return -EACCES;
        // The two flags are opposites: the first evicts only the named driver, the second evicts
        // any driver but the named one.
        if ((dc.flags & USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER) &&
            strncmp(dc.driver, intf->dev.driver->name, sizeof(dc.driver)) != 0)
            return -EBUSY;
        if ((dc.flags & USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER) &&
            strncmp(dc.driver, intf->dev.driver->name, sizeof(dc.driver)) == 0)
            return -EBUSY;
        dev_dbg(&intf->dev, "disconnect by usbfs\n");
        usb_driver_release_interface(driver, intf);
    }
    // Runs under the same device lock as the eviction, with the claim rules still applied.
    return claimintf(ps, dc.interface);
}

static int parse_usbdevfs_streams(usb_dev_state *ps, usbdevfs_streams *streams, unsigned *num_streams_ret,
                                  unsigned *num_eps_ret, usb_host_endpoint ***eps_ret, usb_interface **intf_ret)
{
    unsigned num_streams, num_eps;
    if (fetch_user(num_streams, &streams->num_streams) || fetch_user(num_eps, &streams->num_eps))
        return -EFAULT;
    if (num_eps < 1 || num_eps > USB_MAXENDPOINTS)
        return -EINVAL;
    // A null num_streams_ret means streams are being freed, and then the count is not checked.
    if (num_streams_ret && (num_streams < 2 || num_streams > 65536))
        return -EINVAL;
    auto **eps = static_cast<usb_host_endpoint **>(kmalloc_array(num_eps, sizeof(usb_host_endpoint *), GFP_KERNEL));
    if (!eps)
        return -ENOMEM;
    int ret = 0, ifnum = -1;
    usb_interface *intf = nullptr;
    for (unsigned i = 0; i < num_eps; i++) {
        unsigned char ep;
        if (fetch_user(ep, &streams->eps[i])) {
            ret = -EFAULT;
            goto error;
        }
        eps[i] = ep_to_host_endpoint(ps->dev, ep);
        if (!eps[i]) {
            ret = -EINVAL;
            goto error;
        }
        int intfnum = findintfep(ps->dev, ep);
        if (intfnum < 0) {
            ret = intfnum;
            goto error;
        }
        // The first endpoint fixes the interface and is checked for the claim; each later endpoint
        // must belong to the same one.
        if (i == 0) {
            ifnum = intfnum;
            ret = checkintf(ps, unsigned(ifnum));
            if (ret < 0)
                goto error;
            intf = usb_ifnum_to_if(ps->dev, unsigned(ifnum));
        } else if (ifnum != intfnum) {
            ret = -EINVAL;
            goto error;
        }
    }
    if (num_streams_ret)
        *num_streams_ret = num_streams;
    *num_eps_ret = num_eps;
    *eps_ret = eps;
    *intf_ret = intf;
    return 0;
error:
    kfree(eps);
    return ret;
}

static int proc_streams(usb_dev_state *ps, void *arg, bool alloc)
{
    unsigned num_streams = 0, num_eps;
    usb_host_endpoint **eps;
    usb_interface *intf;
    int r = parse_usbdevfs_streams(ps, static_cast<usbdevfs_streams *>(arg), alloc ? &num_streams : nullptr,
                                   &num_eps, &eps, &intf);
    if (r)
        return r;
    // Pending requests on the interface are killed before its stream set-up changes under them.
    destroy_async_on_interface(ps, intf->altsetting[0].desc.bInterfaceNumber);
    if (alloc)
        r = usb_alloc_streams(intf, eps, num_eps, num_streams, GFP_KERNEL);
    else
        r = usb_free_streams(intf, eps, num_eps, GFP_KERNEL);
    kfree(eps);
    return r;
}

static int proc_drop_privileges(usb_dev_state *ps, void *arg)
{
    u32 data;
    if (copy_from_user(&data, arg, sizeof(data)))
        return -EFAULT;
    // Only the mask shrinks: a process cannot win back interfaces it gave up.
    ps->interface_allowed_mask &= data;
    // Claims already held stay in force. With a mask of 5 only interfaces 0 and 2 can still be
    // newly claimed, and a later mask of 6 leaves just interface 2.
    ps->privileges_dropped = true;
    return 0;
}

static int proc_forbid_suspend(usb_dev_state *ps)
{
    ps->suspend_allowed = false;
    return 0;
}

static int proc_allow_suspend(usb_dev_state *ps)
{
    if (!connected(ps))
        return -ENODEV;
    // Armed before suspend is allowed, so a following wait has something to wait for.
    WRITE_ONCE(ps->not_yet_resumed, 1);
    ps->suspend_allowed = true;
    return 0;
}

static int proc_wait_for_resume(usb_dev_state *ps)
{
    // The wait may be long, and holding the device lock through it would block other users of the
    // device.
    usb_unlock_device(ps->dev);
    // Returns at once if the flag is already 0. Removal clears it as well, so a waiter is not left
    // asleep when the device goes.
    long ret = wait_event_interruptible(ps->wait_for_resume, READ_ONCE(ps->not_yet_resumed) == 0);
    usb_lock_device(ps->dev);
    if (ret != 0)
        return -EINTR;
    // A process that has been woken has suspend forbidden again, and must allow it anew for the
    // next round.
    return proc_forbid_suspend(ps);
}

// ---- The dispatcher --------------------------------------------------------------------------

static long usbdev_do_ioctl(struct file *file, unsigned cmd, void *p)
{
    auto *ps = static_cast<usb_dev_state *>(file->private_data);
    inode *ino = file->f_inode;
    usb_device *dev = ps->dev;
    // Stays in place for a command that no case recognises.
    int ret = -ENOTTY;

    // A file opened only for reading can fetch descriptors but issue no command, not even a query.
    if (!(file->f_mode & FMODE_WRITE))
        return -EPERM;

    // Held for the whole command, so handlers can rely on the configuration staying put; the ones
    // that wait drop and retake it.
    usb_lock_device(dev);

    // Reaping works after the device is gone: what completed can still be collected.
    switch (cmd) {
    case USBDEVFS_REAPURB:
        snoop(&dev->dev, "%s: REAPURB\n", "usbdev_do_ioctl");
        ret = proc_reapurb(ps, p);
        goto done;
    case USBDEVFS_REAPURBNDELAY:
        snoop(&dev->dev, "%s: REAPURBNDELAY\n", "usbdev_do_ioctl");
        ret = proc_reapurbnonblock(ps, p);
        goto done;
    }

    // Tested once for the commands below, under the lock. Handlers that drop the lock must expect
    // this to have changed.
    if (!connected(ps)) {
        usb_unlock_device(dev);
        return -ENODEV;
    }

    switch (cmd) {
    case USBDEVFS_CONTROL:
        snoop(&dev->dev, "%s: CONTROL\n", "usbdev_do_ioctl");
        ret = proc_control(ps, p);
        if (ret >= 0)
            touch_modified(file);
        break;
    case USBDEVFS_BULK:
        snoop(&dev->dev, "%s: BULK\n", "usbdev_do_ioctl");
        ret = proc_bulk(ps, p);
        if (ret >= 0)
            touch_modified(file);
        break;
    case USBDEVFS_RESETEP:
        snoop(&dev->dev, "%s: RESETEP\n", "usbdev_do_ioctl");
        ret = proc_resetep(ps, p, false);
        if (ret >= 0)
            touch_modified(file);
        break;
    case USBDEVFS_RESET:
        snoop(&dev->dev, "%s: RESET\n", "usbdev_do_ioctl");
        ret = proc_resetdevice(ps);
        break;
    case USBDEVFS_CLEAR_HALT:
        snoop(&dev->dev, "%s: CLEAR_HALT\n", "usbdev_do_ioctl");
        ret = proc_resetep(ps, p, true);
        if (ret >= 0)
            touch_modified(file);
        break;
    case USBDEVFS_GETDRIVER:
        snoop(&dev->dev, "%s: GETDRIVER\n", "usbdev_do_ioctl");
        ret = proc_getdriver(ps, p);
        break;
    case USBDEVFS_CONNECTINFO:
        snoop(&dev->dev, "%s: CONNECTINFO\n", "usbdev_do_ioctl");
        ret = proc_connectinfo(ps, p);
        break;
    case USBDEVFS_SETINTERFACE:
        snoop(&dev->dev, "%s: SETINTERFACE\n", "usbdev_do_ioctl");
        ret = proc_setintf(ps, p);
        break;
    case USBDEVFS_SETCONFIGURATION:
        snoop(&dev->dev, "%s: SETCONFIGURATION\n", "usbdev_do_ioctl");
        ret = proc_setconfig(ps, p);
        break;
    case USBDEVFS_SUBMITURB:
        snoop(&dev->dev, "%s: SUBMITURB\n", "usbdev_do_ioctl");
        ret = proc_submiturb(ps, p);
        if (ret >= 0)
            touch_modified(file);
        break;
    case USBDEVFS_DISCARDURB:
        snoop(&dev->dev, "%s: DISCARDURB %px\n", "usbdev_do_ioctl", p);
        ret = proc_unlinkurb(ps, p);
        break;
    case USBDEVFS_DISCSIGNAL:
        snoop(&dev->dev, "%s: DISCSIGNAL\n", "usbdev_do_ioctl");
        ret = proc_disconnectsignal(ps, p);
        break;
    case USBDEVFS_CLAIMINTERFACE:
        snoop(&dev->dev, "%s: CLAIMINTERFACE\n", "usbdev_do_ioctl");
        ret = proc_claiminterface(ps, p);
        break;
    case USBDEVFS_RELEASEINTERFACE:
        snoop(&dev->dev, "%s: RELEASEINTERFACE\n", "usbdev_do_ioctl");
        ret = proc_releaseinterface(ps, p);
        break;
    case USBDEVFS_IOCTL:
        snoop(&dev->dev, "%s: IOCTL\n", "usbdev_do_ioctl");
        ret = proc_ioctl_default(ps, p);
        break;
    case USBDEVFS_CLAIM_PORT:
        snoop(&dev->dev, "%s: CLAIM_PORT\n", "usbdev_do_ioctl");
        ret = proc_claim_port(ps, p);
        break;
    case USBDEVFS_RELEASE_PORT:
        snoop(&dev->dev, "%s: RELEASE_PORT\n", "usbdev_do_ioctl");
        ret = proc_release_port(ps, p);
        break;
    case USBDEVFS_GET_CAPABILITIES:
        ret = proc_get_capabilities(ps, p);
        break;
    case USBDEVFS_DISCONNECT_CLAIM:
        ret = proc_disconnect_claim(ps, p);
        break;
    case USBDEVFS_ALLOC_STREAMS:
        ret = proc_streams(ps, p, true);
        break;
    case USBDEVFS_FREE_STREAMS:
        ret = proc_streams(ps, p, false);
        break;
    case USBDEVFS_DROP_PRIVILEGES:
        ret = proc_drop_privileges(ps, p);
        break;
    case USBDEVFS_GET_SPEED:
        // The speed is the return value itself; arg is not used.
        ret = int(ps->dev->speed);
        break;
    case USBDEVFS_FORBID_SUSPEND:
        ret = proc_forbid_suspend(ps);
        break;
    case USBDEVFS_ALLOW_SUSPEND:
        ret = proc_allow_suspend(ps);
        break;
    case USBDEVFS_WAIT_FOR_RESUME:
        ret = proc_wait_for_resume(ps);
        break;
    default:
        // The extended connection information comes in the size the caller knows.
        if ((cmd & ~(_IOC_SIZEMASK << _IOC_SIZESHIFT)) == USBDEVFS_CONNINFO_EX(0))
            ret = proc_conninfo_ex(ps, p, _IOC_SIZE(cmd));
        break;
    }

done:
    usb_unlock_device(dev);
    // Counts as an access on success only; transfers and submissions have updated the modification
    // time as well.
    if (ret >= 0)
        inode_set_atime_to_ts(ino, current_time(ino));
    return ret;
}

static long usbdev_ioctl(struct file *file, unsigned cmd, unsigned long arg)
{
    return usbdev_do_ioctl(file, cmd, reinterpret_cast<void *>(arg));
}

const file_ops usbdev_file_operations = {
    .llseek = no_seek_end_llseek,
    .read = usbdev_read,
    .poll = usbdev_poll,
    .ioctl = usbdev_ioctl,
    .mmap = usbdev_mmap,
    .open = usbdev_open,
    .release = usbdev_release,
};

// ---- Removal and start-up --------------------------------------------------------------------

static void usbdev_remove(usb_device *udev)
{
    // Keeps open and release from changing file_list while the states are taken off it one by one.
    mutex_lock(&usbfs_mutex);
    while (!list_empty(&udev->file_list)) {
        usb_dev_state *ps = list_first_entry(&udev->file_list, &usb_dev_state::list);
        // Requests are killed before the wake-up, so a sleeping reaper finds them on the completed
        // list.
        destroy_all_async(ps);
        wake_up_all(&ps->wait);
        // Cleared before the wake-up, because the waiter tests it again before it returns.
        WRITE_ONCE(ps->not_yet_resumed, 0);
        wake_up_all(&ps->wait_for_resume);
        // From here connected() is false for this state, and the loop moves on to the next one.
        // The state itself lives until the file is closed.
        list_del_init(&ps->list);
        if (ps->discsignr)
            kill_pid_usb_asyncio(int(ps->discsignr), EPIPE, u32(uintptr_t(ps->disccontext)), ps->disc_pid,
                                 ps->cred);
    }
    mutex_unlock(&usbfs_mutex);
}

static int usbdev_notify(notifier_block *, unsigned long action, void *dev)
{
    // Other bus events, such as a device being added, need nothing here.
    if (action == USB_DEVICE_REMOVE)
        usbdev_remove(static_cast<usb_device *>(dev));
    return notifier_ok;
}

static notifier_block usbdev_nb = {.callback = usbdev_notify};

static cdev usb_device_cdev;

int usb_devio_init()
{
    u32 devt = MKDEV(USB_DEVICE_MAJOR, 0);
    // Reserves the numbers first; if adding the character device fails, they are given back below.
    int retval = register_chrdev_region(devt, USB_DEVICE_MAX, "usb_device");
    if (retval) {
        printk(KERN_ERR "Unable to register minors for usb_device\n");
        return retval;
    }
    cdev_init(&usb_device_cdev, &usbdev_file_operations);
    retval = cdev_add(&usb_device_cdev, devt, USB_DEVICE_MAX);
    if (retval) {
        printk(KERN_ERR "Unable to get usb_device major %d\n", USB_DEVICE_MAJOR);
        unregister_chrdev_region(devt, USB_DEVICE_MAX);
        return retval;
    }
    // Registered last, so an earlier failure has no notifier to undo.
    usb_register_notify(&usbdev_nb);
    return 0;
}

void usb_devio_cleanup()
{
    // Takes down in the reverse order of usb_devio_init.
    usb_unregister_notify(&usbdev_nb);
    cdev_del(&usb_device_cdev);
    unregister_chrdev_region(MKDEV(USB_DEVICE_MAJOR, 0), USB_DEVICE_MAX);
}

} // namespace vorel
