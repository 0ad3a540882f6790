// Backing devices: allocation with the default sizes and limits, the writeback context with its
// flusher and bandwidth works, registration (a sysfs device in the class "bdi", a 64-bit id in
// the id tree, a place in the RCU-read device list), the shutdown of the context when a device
// is unregistered, the last reference, and the device's sysfs attributes.
#include <vorel/backing-dev.h>
#include <vorel/blkdev.h>
#include <vorel/device.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/jiffies.h>
#include <vorel/kstrtox.h>
#include <vorel/pfn.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/slab.h>
#include <vorel/sysfs.h>
#include <vorel/writeback.h>

namespace vorel {

workqueue *bdi_wq;

static constinit rbtree_root bdi_tree = RB_ROOT;
constinit LIST_HEAD(bdi_list);
static constinit u64 bdi_id_cursor;

// ---- sysfs attributes -------------------------------------------------------------------------

static backing_dev_info *dev_bdi(device *dev) { return static_cast<backing_dev_info *>(dev_get_drvdata(dev)); }

// A store's text as a number handed to a setter: malformed, out-of-range and overlong text
// are all invalid, and the setter's error is the store's.
template <typename T, typename P, typename S>
static ssize_t store_number(device *dev, const char *buf, size_t count, P parser, S setter)
{
    T v;
    int err = parser(buf, 10, &v) ? -EINVAL : setter(dev_bdi(dev), v);
    return err ? ssize_t(err) : ssize_t(count);
}

static int set_read_ahead_kb(backing_dev_info *bdi, unsigned long kb)
{
    bdi->ra_pages = kb >> (PAGE_SHIFT - 10);
    return 0;
}

static ssize_t read_ahead_kb_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%lld\n", (long long)(dev_bdi(dev)->ra_pages) << (PAGE_SHIFT - 10));
}
static ssize_t read_ahead_kb_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    return store_number<unsigned long>(dev, buf, count, kstrtoul, set_read_ahead_kb);
}

// The ratios in percent and in millionths.
static ssize_t show_ratio(char *buf, unsigned int ratio, unsigned int scale)
{
    return sysfs_emit(buf, "%lld\n", (long long)(ratio / scale));
}
static ssize_t min_ratio_show(device *dev, device_attribute *, char *buf)
{
    return show_ratio(buf, dev_bdi(dev)->min_ratio, 10000);
}
static ssize_t min_ratio_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    return store_number<unsigned int>(dev, buf, count, kstrtouint, bdi_set_min_ratio);
}
static ssize_t min_ratio_fine_show(device *dev, device_attribute *, char *buf)
{
    return show_ratio(buf, dev_bdi(dev)->min_ratio, 1);
}
static ssize_t min_ratio_fine_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    return store_number<unsigned int>(dev, buf, count, kstrtouint, bdi_set_min_ratio_no_scale);
}
static ssize_t max_ratio_show(device *dev, device_attribute *, char *buf)
{
    return show_ratio(buf, dev_bdi(dev)->max_ratio, 10000);
}
static ssize_t max_ratio_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    return store_number<unsigned int>(dev, buf, count, kstrtouint, bdi_set_max_ratio);
}
static ssize_t max_ratio_fine_show(device *dev, device_attribute *, char *buf)
{
    return show_ratio(buf, dev_bdi(dev)->max_ratio, 1);
}
static ssize_t max_ratio_fine_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    return store_number<unsigned int>(dev, buf, count, kstrtouint, bdi_set_max_ratio_no_scale);
}

// The byte forms of the ratios.
static ssize_t min_bytes_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%llu\n", (unsigned long long)bdi_get_min_bytes(dev_bdi(dev)));
}
static ssize_t min_bytes_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    return store_number<unsigned long long>(dev, buf, count, kstrtoull, bdi_set_min_bytes);
}
static ssize_t max_bytes_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%llu\n", (unsigned long long)bdi_get_max_bytes(dev_bdi(dev)));
}
static ssize_t max_bytes_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    return store_number<unsigned long long>(dev, buf, count, kstrtoull, bdi_set_max_bytes);
}

static ssize_t stable_pages_required_show(device *dev, device_attribute *, char *buf)
{
    static bool warned __section("data_once");
    if (!warned) {
        warned = true;
        dev_warn(dev, "the stable_pages_required attribute has been removed. Use the stable_writes queue attribute "
                      "instead.\n");
    }
    return sysfs_emit(buf, "%d\n", 0);
}

static ssize_t strict_limit_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%d\n", (dev_bdi(dev)->capabilities & BDI_CAP_STRICTLIMIT) ? 1 : 0);
}

static ssize_t strict_limit_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    return store_number<unsigned int>(dev, buf, count, kstrtouint, bdi_set_strict_limit);
}

static DEVICE_ATTR_RW(read_ahead_kb);
static DEVICE_ATTR_RW(min_ratio);
static DEVICE_ATTR_RW(min_ratio_fine);
static DEVICE_ATTR_RW(max_ratio);
static DEVICE_ATTR_RW(max_ratio_fine);
static DEVICE_ATTR_RW(min_bytes);
static DEVICE_ATTR_RW(max_bytes);
static DEVICE_ATTR_RO(stable_pages_required);
static DEVICE_ATTR_RW(strict_limit);

static sysfs_attribute *bdi_dev_attrs[] = {
    &dev_attr_read_ahead_kb.attr,  &dev_attr_min_ratio.attr, &dev_attr_min_ratio_fine.attr,
    &dev_attr_max_ratio.attr,      &dev_attr_max_ratio_fine.attr, &dev_attr_min_bytes.attr,
    &dev_attr_max_bytes.attr,      &dev_attr_stable_pages_required.attr, &dev_attr_strict_limit.attr,
    nullptr,
};
static const attribute_group bdi_dev_group = {.attrs = bdi_dev_attrs};
static const attribute_group *bdi_dev_groups[] = {&bdi_dev_group, nullptr};

static const device_class bdi_class = {.name = "bdi", .dev_groups = bdi_dev_groups};

int bdi_class_init() { return class_register(&bdi_class); }
postcore_initcall(bdi_class_init);

int default_bdi_init()
{
    bdi_wq = alloc_workqueue("writeback", WQ_MEM_RECLAIM | WQ_UNBOUND | WQ_SYSFS, 0);
    return bdi_wq ? 0 : -ENOMEM;
}
subsys_initcall(default_bdi_init);

// ---- the writeback context --------------------------------------------------------------------

static void wb_update_bandwidth_workfn(work_item *work)
{
    wb_update_bandwidth(container_of(to_delayed_work(work), bdi_writeback, bw_dwork));
}

static int wb_init(bdi_writeback *wb, backing_dev_info *bdi)
{
    *wb = {};
    wb->bdi = bdi;
    wb->last_old_flush = jiffies;
    spin_lock_init(&wb->list_lock);
    INIT_LIST_HEAD(&wb->dirty);
    INIT_LIST_HEAD(&wb->io);
    INIT_LIST_HEAD(&wb->more_io);
    INIT_LIST_HEAD(&wb->dirty_time);
    wb->bw_time_stamp = jiffies;
    wb->write_bw = INIT_BW;
    wb->avg_write_bw = INIT_BW;
    wb->ratelimit = INIT_BW;
    wb->balanced_ratelimit = INIT_BW;
    spin_lock_init(&wb->work_lock);
    INIT_LIST_HEAD(&wb->work_list);
    INIT_DELAYED_WORK(&wb->dwork, wb_workfn);
    INIT_DELAYED_WORK(&wb->bw_dwork, wb_update_bandwidth_workfn);
    INIT_LIST_HEAD(&wb->bdi_node);
    int err = fprop_local_init_percpu(&wb->completions, GFP_KERNEL);
    if (err)
        return err;
    return 0;
}

// Stops queueing work on the context, then runs its flusher once more and waits for it and for
// the bandwidth work.
static void wb_shutdown(bdi_writeback *wb)
{
    unsigned long flags;
    spin_lock_irqsave(&wb->work_lock, flags);
    bool was_registered = test_and_clear_bit(WB_registered, &wb->state);
    spin_unlock_irqrestore(&wb->work_lock, flags);
    if (!was_registered)
        return;
    list_del_init(&wb->bdi_node);
    mod_delayed_work(bdi_wq, &wb->dwork, 0);
    flush_delayed_work(&wb->dwork);
    WARN_ON(!list_empty(&wb->work_list));
    flush_delayed_work(&wb->bw_dwork);
}

// ---- devices ----------------------------------------------------------------------------------

int bdi_init(backing_dev_info *bdi)
{
    bdi->dev = nullptr;
    atomic_set(&bdi->refcnt, 1);
    bdi->min_ratio = 0;
    bdi->max_ratio = 1000000;
    bdi->max_prop_frac = FPROP_FRAC_BASE;
    INIT_LIST_HEAD(&bdi->bdi_list);
    INIT_LIST_HEAD(&bdi->wb_list);
    init_waitqueue_head(&bdi->wb_waitq);
    return wb_init(&bdi->wb, bdi);
}

backing_dev_info *bdi_alloc(int)
{
    auto *bdi = static_cast<backing_dev_info *>(kzalloc(sizeof(backing_dev_info), GFP_KERNEL));
    if (!bdi)
        return nullptr;
    if (bdi_init(bdi)) {
        kfree(bdi);
        return nullptr;
    }
    bdi->capabilities = BDI_CAP_WRITEBACK;
    bdi->ra_pages = 32;
    bdi->io_pages = 32;
    return bdi;
}

static void bdi_tree_insert(backing_dev_info *bdi)
{
    rbtree_node **link = &bdi_tree.node, *parent = nullptr;
    while (*link) {
        parent = *link;
        link = bdi->id < rb_entry(parent, &backing_dev_info::rb_node)->id ? &parent->left : &parent->right;
    }
    rb_link_node(&bdi->rb_node, parent, link);
    rb_insert_color(&bdi->rb_node, &bdi_tree);
}

int bdi_register_va(backing_dev_info *bdi, const char *fmt, va_list args)
{
    // Drivers may register a device they reuse: the first registration stands.
    if (bdi->dev)
        return 0;
    vsnprintf(bdi->dev_name, sizeof(bdi->dev_name), fmt, args);
    device *dev = device_create(&bdi_class, nullptr, 0, bdi, "%s", bdi->dev_name);
    if (IS_ERR(dev))
        return int(PTR_ERR(dev));
    list_add_tail(&bdi->wb.bdi_node, &bdi->wb_list);
    bdi->dev = dev;
    set_bit(WB_registered, &bdi->wb.state);
    spin_lock_bh(&bdi_lock);
    bdi->id = ++bdi_id_cursor;
    bdi_tree_insert(bdi);
    list_add_tail_rcu(&bdi->bdi_list, &bdi_list);
    spin_unlock_bh(&bdi_lock);
    return 0;
}

int bdi_register(backing_dev_info *bdi, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int ret = bdi_register_va(bdi, fmt, args);
    va_end(args);
    return ret;
}

void bdi_set_owner(backing_dev_info *bdi, device *owner)
{
    WARN_ON_ONCE(bdi->owner);
    bdi->owner = owner;
    get_device(owner);
}

void bdi_unregister(backing_dev_info *bdi)
{
    spin_lock_bh(&bdi_lock);
    if (!list_empty(&bdi->bdi_list)) {
        rb_erase(&bdi->rb_node, &bdi_tree);
        list_del_rcu(&bdi->bdi_list);
    }
    spin_unlock_bh(&bdi_lock);
    // Readers of the list may still see it until the grace period ends.
    synchronize_rcu_expedited();
    INIT_LIST_HEAD(&bdi->bdi_list);
    wb_shutdown(&bdi->wb);
    if (bdi->min_ratio)
        bdi_set_min_ratio(bdi, 0);
    if (bdi->dev) {
        device_unregister(bdi->dev);
        bdi->dev = nullptr;
    }
    if (bdi->owner) {
        put_device(bdi->owner);
        bdi->owner = nullptr;
    }
}

void bdi_put(backing_dev_info *bdi)
{
    if (!atomic_dec_and_test(&bdi->refcnt))
        return;
    bool registered = test_bit(WB_registered, &bdi->wb.state);
    WARN_ON_ONCE(registered);
    WARN_ON_ONCE(bdi->dev);
    // Freed while still registered: take it out of the tree, the list and sysfs first, so
    // that no lookup finds freed memory.
    if (registered || bdi->dev || !list_empty(&bdi->bdi_list))
        bdi_unregister(bdi);
    WARN_ON(delayed_work_pending(&bdi->wb.dwork));
    fprop_local_destroy_percpu(&bdi->wb.completions);
    kfree(bdi);
}

backing_dev_info *bdi_get_by_id(u64 id)
{
    backing_dev_info *found = nullptr;
    spin_lock_bh(&bdi_lock);
    for (rbtree_node *n = bdi_tree.node; n;) {
        backing_dev_info *bdi = rb_entry(n, &backing_dev_info::rb_node);
        if (id < bdi->id) {
            n = n->left;
        } else if (id > bdi->id) {
            n = n->right;
        } else {
            found = bdi_get(bdi);
            break;
        }
    }
    spin_unlock_bh(&bdi_lock);
    return found;
}

const char *bdi_dev_name(const backing_dev_info *bdi)
{
    if (!bdi || !bdi->dev)
        return "(unknown)";
    return bdi->dev_name;
}

} // namespace vorel
