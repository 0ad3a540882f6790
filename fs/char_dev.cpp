// Character devices: drivers claim ranges of device numbers in the region registry (shown in
// /proc/devices) and attach a cdev to a range in the device map; opening a character-device
// node finds the cdev covering its number, binds the inode to it and hands the file the
// driver's operations.  A bound inode sits on the device's list of inodes until eviction or the
// device's release detaches it.
#include <vorel/blkdev.h>
#include <vorel/bug.h>
#include <vorel/cdev.h>
#include <vorel/device.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/kobj_map.h>
#include <vorel/module.h>
#include <vorel/mutex.h>
#include <vorel/printk.h>
#include <vorel/seq_file.h>
#include <vorel/slab.h>
#include <vorel/spinlock.h>
#include <vorel/string.h>

namespace vorel {

// ---- The region registry ----------------------------------------------------------------------

constexpr unsigned CHRDEV_MAJOR_HASH_SIZE = 255;

// Records in one hash bucket form a singly linked list, sorted by major and then by baseminor, and
// no two records of a major overlap. The overlap check at registration relies on that order.
struct char_device_struct {
    char_device_struct *next;
    unsigned int major;
    unsigned int baseminor;
    int minorct;
    char name[64];
    struct cdev *cdev; // set only by __register_chrdev
};

// One mutex guards the region table and, given to it at start-up, the device map.
static constinit DEFINE_MUTEX(chrdevs_lock);
static constinit char_device_struct *chrdevs[CHRDEV_MAJOR_HASH_SIZE];

// Majors that differ by 255 share a bucket, for example 5 and 260, so code walking a bucket must
// still compare cd->major.
static unsigned major_to_index(unsigned major) { return major % CHRDEV_MAJOR_HASH_SIZE; }

void chrdev_show(seq_file *f, unsigned int major)
{
    mutex_guard g(chrdevs_lock);
    for (char_device_struct *cd = chrdevs[major_to_index(major)]; cd; cd = cd->next)
        if (cd->major == major)
            seq_printf(f, "%3d %s\n", cd->major, cd->name);
}

// A free dynamic major, or -EBUSY.  Called with the mutex held.
static int find_dynamic_major()
{
    // The first pass takes a major only if its whole bucket is empty, so a bucket occupied by some
    // other major is passed over too. The extended pass below walks the list and needs only that
    // this exact major is absent.
    for (unsigned i = CHRDEV_MAJOR_DYN_END + 20; i >= CHRDEV_MAJOR_DYN_END; i--)
        if (!chrdevs[i])
            return int(i);
    for (unsigned i = CHRDEV_MAJOR_DYN_EXT_START; i >= CHRDEV_MAJOR_DYN_EXT_END; i--) {
        char_device_struct *cd = chrdevs[major_to_index(i)];
        while (cd && cd->major != i)
            cd = cd->next;
        if (!cd)
            return int(i);
    }
    return -EBUSY;
}

// Claims [baseminor, baseminor + minorct) of one major (0: a dynamic one): the record, or an
// error pointer.
static char_device_struct *__register_chrdev_region(unsigned int major, unsigned int baseminor, int minorct,
                                                    const char *name)
{
    if (major >= CHRDEV_MAJOR_MAX) {
        pr_err("CHRDEV \"%s\" major requested (%u) is greater than the maximum (%u)\n", name, major,
               CHRDEV_MAJOR_MAX - 1);
        return ERR_PTR<char_device_struct>(-EINVAL);
    }
    // The cast turns a negative count into a huge one, so it fails here for a baseminor within
    // range. With baseminor equal to MINORMASK, at most one minor still fits.
    if (u32(minorct) > MINORMASK + 1 - baseminor) {
        pr_err("CHRDEV \"%s\" minor range requested (%u-%u) is out of range of maximum range (%u-%u) for a single "
               "major\n",
               name, baseminor, baseminor + unsigned(minorct) - 1, 0u, MINORMASK);
        return ERR_PTR<char_device_struct>(-EINVAL);
    }
    // Allocated before taking the mutex, to keep the locked section short; the failure path has to
    // free it.
    auto *cd = static_cast<char_device_struct *>(kzalloc(sizeof(char_device_struct), GFP_KERNEL));
    if (!cd)
        return ERR_PTR<char_device_struct>(-ENOMEM);

    int ret = -EBUSY;
    mutex_lock(&chrdevs_lock);
    if (major == 0) {
        ret = find_dynamic_major();
        if (ret < 0) {
            pr_err("CHRDEV \"%s\" dynamic allocation region is full\n", name);
            goto out;
        }
        major = unsigned(ret);
    }
    {
        unsigned i = major_to_index(major);
        char_device_struct *curr, *prev = nullptr;
        // Finds the insertion point and any overlap in one walk. With [0, 16) registered, a
        // request at 16 passes since 0 + 16 <= 16, while [8, 12) fails both range tests and is
        // refused. A request for [4, 8) ahead of an existing [8, 16) stops at 8 >= 8 and is linked
        // before it.
        for (curr = chrdevs[i]; curr; prev = curr, curr = curr->next) {
            if (curr->major < major)
                continue;
            if (curr->major > major)
                break;
            if (curr->baseminor + unsigned(curr->minorct) <= baseminor)
                continue;
            if (curr->baseminor >= baseminor + unsigned(minorct))
                break;
            ret = -EBUSY;
            goto out;
        }
        cd->major = major;
        cd->baseminor = baseminor;
        cd->minorct = minorct;
        strscpy(cd->name, name, sizeof(cd->name));
        // A null prev means the new record sorts before everything in the bucket, or the bucket is
        // empty, so it becomes the head.
        if (!prev) {
            cd->next = curr;
            chrdevs[i] = cd;
        } else {
            cd->next = prev->next;
            prev->next = cd;
        }
    }
    mutex_unlock(&chrdevs_lock);
    return cd;
out:
    mutex_unlock(&chrdevs_lock);
    kfree(cd);
    return ERR_PTR<char_device_struct>(ret);
}

// Unlinks the record whose major, baseminor and count all match exactly and hands it to the caller
// to free. A partial or differently split range matches nothing and gives null.
static char_device_struct *__unregister_chrdev_region(unsigned major, unsigned baseminor, int minorct)
{
    char_device_struct *cd = nullptr;
    mutex_guard g(chrdevs_lock);
    // Walking the address of each link lets the head and a later record be unlinked by the same
    // assignment.
    for (char_device_struct **cp = &chrdevs[major_to_index(major)]; *cp; cp = &(*cp)->next) {
        if ((*cp)->major == major && (*cp)->baseminor == baseminor && (*cp)->minorct == minorct) {
            cd = *cp;
            *cp = cd->next;
            break;
        }
    }
    return cd;
}

// A range may cross majors, but a record covers just one, so the range is claimed in pieces.
// Starting at the last minor of major 10 with count 3, it claims one minor of major 10 and then
// minors 0 and 1 of major 11. Either all pieces are claimed or none stay.
int register_chrdev_region(u32 from, unsigned count, const char *name)
{
    u32 to = from + count;
    u32 n, next;
    for (n = from; n < to; n = next) {
        next = MKDEV(MAJOR(n) + 1, 0);
        if (next > to)
            next = to;
        char_device_struct *cd = __register_chrdev_region(MAJOR(n), MINOR(n), int(next - n), name);
        if (IS_ERR(cd)) {
            // Ending the rollback at the failed piece leaves just those already claimed. Each of
            // them ran to the end of its major, so next needs no clamping here.
            to = n;
            for (n = from; n < to; n = next) {
                next = MKDEV(MAJOR(n) + 1, 0);
                kfree(__unregister_chrdev_region(MAJOR(n), MINOR(n), int(next - n)));
            }
            return int(PTR_ERR(cd));
        }
    }
    return 0;
}

// Major 0 requests a dynamic major. *dev is written only on success, and the range must fit within
// one major.
int alloc_chrdev_region(u32 *dev, unsigned baseminor, unsigned count, const char *name)
{
    char_device_struct *cd = __register_chrdev_region(0, baseminor, int(count), name);
    if (IS_ERR(cd))
        return int(PTR_ERR(cd));
    *dev = MKDEV(cd->major, cd->baseminor);
    return 0;
}

void unregister_chrdev_region(u32 from, unsigned count)
{
    u32 to = from + count;
    // The pieces must be cut exactly as in register_chrdev_region, because removal matches on the
    // exact baseminor and count.
    for (u32 n = from, next; n < to; n = next) {
        next = MKDEV(MAJOR(n) + 1, 0);
        if (next > to)
            next = to;
        kfree(__unregister_chrdev_region(MAJOR(n), MINOR(n), int(next - n)));
    }
}

// Claims the range and makes it openable in one call. Returns 0 when the caller chose the major,
// the assigned major when it passed 0, or a negative error.
int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name,
                      const file_ops *fops)
{
    char_device_struct *cd = __register_chrdev_region(major, baseminor, int(count), name);
    if (IS_ERR(cd))
        return int(PTR_ERR(cd));
    int err = -ENOMEM;
    struct cdev *cdev = cdev_alloc();
    if (!cdev)
        goto out2;
    cdev->owner = fops->owner;
    cdev->ops = fops;
    kobject_set_name(&cdev->kobj, "%s", name);
    // Uses cd->major because the major argument may be 0. Opens can reach the driver as soon as
    // this succeeds, so ops and owner are filled in first.
    err = cdev_add(cdev, MKDEV(cd->major, baseminor), count);
    if (err)
        goto out;
    cd->cdev = cdev;
    return major ? 0 : int(cd->major);
out:
    // The cdev came from cdev_alloc, so dropping its only reference frees it through
    // cdev_dynamic_release.
    kobject_put(&cdev->kobj);
out2:
    kfree(__unregister_chrdev_region(cd->major, baseminor, int(count)));
    return err;
}

// Takes the real major, so after a dynamic registration pass the returned number, with the same
// baseminor and count. If no record matches, nothing is torn down.
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *)
{
    char_device_struct *cd = __unregister_chrdev_region(major, baseminor, int(count));
    if (cd && cd->cdev)
        cdev_del(cd->cdev);
    kfree(cd);
}

// ---- Opening ----------------------------------------------------------------------------------

// Guards the devices' inode lists and the inodes' device pointers.
static constinit DEFINE_SPINLOCK(cdev_lock);
// Created by chrdev_init, which has to run before any cdev is added or opened.
static struct kobj_map *cdev_map;

// Pins the owner, then takes a reference unless the device is already going: the device or NULL.
static cdev *cdev_get(cdev *p)
{
    module *owner = p->owner;
    if (owner && !try_module_get(owner))
        return nullptr;
    kobject *kobj = kobject_get_unless_zero(&p->kobj);
    if (!kobj) {
        module_put(owner);
        return nullptr;
    }
    return p;
}

void cdev_put(cdev *p)
{
    if (p) {
        // Read the owner first, since the put may free p. The module goes last so that its code
        // outlives the release.
        module *owner = p->owner;
        kobject_put(&p->kobj);
        module_put(owner);
    }
}

// On success the file keeps a reference on the cdev and a separate one on the module owning its
// operations. Later opens of a bound inode take the short path through i_cdev and skip the device
// map.
int chrdev_open(inode *inode, struct file *filp)
{
    cdev *p, *new_ = nullptr;
    int ret = 0;

    spin_lock(&cdev_lock);
    p = inode->i_cdev;
    if (!p) {
        // The lookup can sleep, as the map uses a mutex and its base probe may load a module, so
        // the spinlock cannot be held across it.
        spin_unlock(&cdev_lock);
        int idx;
        kobject *kobj = kobj_lookup(cdev_map, inode->i_rdev, &idx);
        if (!kobj)
            return -ENXIO;
        new_ = container_of(kobj, cdev, kobj);
        spin_lock(&cdev_lock);
        // Another opener may have bound the inode meanwhile.
        p = inode->i_cdev;
        if (!p) {
            // The reference gained by the lookup passes to this open, and clearing new_ keeps the
            // put below from dropping it. The inode's pointer holds no reference of its own.
            inode->i_cdev = p = new_;
            list_add(&inode->i_devices, &p->list);
            new_ = nullptr;
        } else if (!cdev_get(p)) {
            ret = -ENXIO;
        }
    } else if (!cdev_get(p)) {
        ret = -ENXIO;
    }
    spin_unlock(&cdev_lock);
    // Drops the lookup's reference if another opener won the race. It must follow the unlock,
    // because a final put runs cdev_purge, which takes cdev_lock itself.
    cdev_put(new_);
    if (ret)
        return ret;

    ret = -ENXIO;
    const file_ops *fops = p->ops;
    if (!fops || !try_module_get(fops->owner))
        goto out_cdev_put;
    // The old operations' module is released only once the new one is pinned, so a failure above
    // leaves filp->f_op untouched.
    module_put(filp->f_op ? filp->f_op->owner : nullptr);
    filp->f_op = fops;
    if (filp->f_op->open) {
        ret = filp->f_op->open(inode, filp);
        if (ret)
            goto out_cdev_put;
    }
    return 0;

out_cdev_put:
    // Only the cdev reference is dropped. If the driver's open failed, filp->f_op still points at
    // the driver's operations and keeps their module reference.
    cdev_put(p);
    return ret;
}

// Detaches one inode from its device. No cdev reference is dropped, since the binding never held
// one, and i_mapping returns to the inode's own i_data in case it was pointed elsewhere.
void cd_forget(inode *inode)
{
    spin_lock(&cdev_lock);
    list_del_init(&inode->i_devices);
    inode->i_cdev = nullptr;
    inode->i_mapping = &inode->i_data;
    spin_unlock(&cdev_lock);
}

// Unbinds every inode still bound to the device.
static void cdev_purge(cdev *cdev)
{
    // Runs from the release callbacks, when the count is already zero. Until an inode is unbound
    // here, an open that finds the old pointer fails in cdev_get; afterwards it goes back to the
    // device map.
    spin_lock(&cdev_lock);
    while (!list_empty(&cdev->list)) {
        inode *inode = container_of(cdev->list.next, struct inode, i_devices);
        list_del_init(&inode->i_devices);
        inode->i_cdev = nullptr;
    }
    spin_unlock(&cdev_lock);
}

// Initial operations of a character node: chrdev_open replaces them with the driver's, so reads,
// writes and ioctls never need an entry here.
const file_ops def_chr_fops = {
    .owner = nullptr,
    .fop_flags = 0,
    .llseek = noop_llseek,
    .read = nullptr,
    .write = nullptr,
    .read_iter = nullptr,
    .write_iter = nullptr,
    .iopoll = nullptr,
    .iterate = nullptr,
    .poll = nullptr,
    .ioctl = nullptr,
    .compat_ioctl = nullptr,
    .mmap = nullptr,
    .open = chrdev_open,
};

// ---- The device objects -----------------------------------------------------------------------

static kobject *exact_match(u32, int *, void *data)
{
    auto *p = static_cast<cdev *>(data);
    return &p->kobj;
}

// Takes the reference that chrdev_open later owns; a device already being released is reported as
// -1 instead of being revived.
static int exact_lock(u32, void *data)
{
    auto *p = static_cast<cdev *>(data);
    return cdev_get(p) ? 0 : -1;
}

// The device can be opened before this returns, so it must be fully set up beforehand. The number
// and count are stored for cdev_del to unmap the same range. The region registry is not consulted.
int cdev_add(cdev *p, u32 dev, unsigned count)
{
    p->dev = dev;
    p->count = count;
    if (WARN_ON(dev == 0))
        return -EBUSY;
    int error = kobj_map(cdev_map, dev, count, nullptr, exact_match, exact_lock, p);
    if (error) {
        kfree_const(p->kobj.name);
        // Cleared so that a later kobject_put on this cdev does not free the name again.
        p->kobj.name = nullptr;
        return error;
    }
    // Keeps the parent alive as long as the cdev; the release callbacks drop this reference.
    kobject_get(p->kobj.parent);
    return 0;
}

// Call before cdev_add, which takes the reference on whatever parent is set at that time.
void cdev_set_parent(cdev *p, kobject *kobj)
{
    WARN_ON(!kobj->initialized);
    p->kobj.parent = kobj;
}

// A device without a number gets no cdev and is simply added. Otherwise the cdev goes live first,
// so the number already works when the device appears, and a failed device_add takes it down
// again.
int cdev_device_add(cdev *cdev, device *dev)
{
    int rc = 0;
    if (dev->devt) {
        cdev_set_parent(cdev, &dev->kobj);
        rc = cdev_add(cdev, dev->devt, 1);
        if (rc)
            return rc;
    }
    rc = device_add(dev);
    if (rc && dev->devt)
        cdev_del(cdev);
    return rc;
}

// Reads dev->devt after device_del, so the caller must still hold a reference on dev.
void cdev_device_del(cdev *cdev, device *dev)
{
    device_del(dev);
    if (dev->devt)
        cdev_del(cdev);
}

static void cdev_unmap(u32 dev, unsigned count) { kobj_unmap(cdev_map, dev, count); }

// Stops new lookups but does not end existing use. Open files keep the cdev and its operations
// alive, and an inode already bound can still be opened while references remain.
void cdev_del(cdev *p)
{
    cdev_unmap(p->dev, p->count);
    kobject_put(&p->kobj);
}

static void cdev_default_release(kobject *kobj)
{
    cdev *p = container_of(kobj, cdev, kobj);
    kobject *parent = kobj->parent;
    cdev_purge(p);
    // Comes last because the parent may be the object that embeds this cdev, and dropping it can
    // free both. The parent pointer was saved earlier for the same reason.
    kobject_put(parent);
}

static void cdev_dynamic_release(kobject *kobj)
{
    cdev *p = container_of(kobj, cdev, kobj);
    kobject *parent = kobj->parent;
    cdev_purge(p);
    // Only after the purge, since bound inodes are linked through p->list.
    kfree(p);
    kobject_put(parent);
}

static const kobj_type ktype_cdev_default = {.release = cdev_default_release};
static const kobj_type ktype_cdev_dynamic = {.release = cdev_dynamic_release};

// The caller fills in ops and owner before cdev_add and disposes of the result with kobject_put or
// cdev_del, not kfree. Returns null when out of memory.
cdev *cdev_alloc()
{
    auto *p = static_cast<cdev *>(kzalloc(sizeof(cdev), GFP_KERNEL));
    if (p) {
        INIT_LIST_HEAD(&p->list);
        kobject_init(&p->kobj, &ktype_cdev_dynamic);
    }
    return p;
}

// For a cdev in storage the caller owns, which its release does not free. Everything is zeroed, so
// set owner and parent after this call, and never run it on a cdev in use.
void cdev_init(cdev *cdev, const file_ops *fops)
{
    memset(cdev, 0, sizeof *cdev);
    INIT_LIST_HEAD(&cdev->list);
    kobject_init(&cdev->kobj, &ktype_cdev_default);
    cdev->ops = fops;
}

// The probe of numbers no driver maps: ask for the module by major and minor, then by major.
static kobject *base_probe(u32 dev, int *, void *)
{
    if (request_module("char-major-%d-%d", MAJOR(dev), MINOR(dev)) != 0)
        request_module("char-major-%d", MAJOR(dev));
    return nullptr;
}

// Sharing chrdevs_lock means code holding it must not call into the map.
void chrdev_init() { cdev_map = kobj_map_init(base_probe, &chrdevs_lock); }

} // namespace vorel
