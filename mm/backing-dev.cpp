// Backing devices: allocation with the default sizes and limits, registration under a name and
// a 64-bit id (the first id is 1) in the list of registered devices, the last reference, and
// the device of an inode.
#include <vorel/backing-dev.h>
#include <vorel/fs.h>
#include <vorel/rcupdate.h>
#include <vorel/slab.h>
#include <vorel/spinlock.h>

namespace vorel {

constinit backing_dev_info noop_backing_dev_info = {
    .id = 0, .bdi_list = LIST_HEAD_INIT(noop_backing_dev_info.bdi_list), .ra_pages = 0, .io_pages = 0,
    .refcnt = ATOMIC_INIT(1), .capabilities = 0, .min_ratio = 0, .max_ratio = 1000000, .max_prop_frac = 1024,
    .dev_name = "noop", .owner = nullptr,
};

static constinit LIST_HEAD(bdi_list);
static constinit DEFINE_SPINLOCK(bdi_lock);
static constinit u64 bdi_id_cursor = 0;

backing_dev_info *bdi_alloc(int)
{
    auto *bdi = static_cast<backing_dev_info *>(kzalloc(sizeof(backing_dev_info), GFP_KERNEL));
    if (!bdi)
        return nullptr;
    INIT_LIST_HEAD(&bdi->bdi_list);
    atomic_set(&bdi->refcnt, 1);
    bdi->capabilities = BDI_CAP_WRITEBACK;
    bdi->ra_pages = 32;
    bdi->io_pages = 32;
    bdi->min_ratio = 0;
    bdi->max_ratio = 1000000;
    bdi->max_prop_frac = 1024;
    return bdi;
}

int bdi_register_va(backing_dev_info *bdi, const char *fmt, va_list args)
{
    vsnprintf(bdi->dev_name, sizeof(bdi->dev_name), fmt, args);
    spin_lock_bh(&bdi_lock);
    bdi->id = ++bdi_id_cursor;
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

void bdi_unregister(backing_dev_info *bdi)
{
    spin_lock_bh(&bdi_lock);
    if (!list_empty(&bdi->bdi_list))
        list_del_rcu(&bdi->bdi_list);
    spin_unlock_bh(&bdi_lock);
    synchronize_rcu();
    INIT_LIST_HEAD(&bdi->bdi_list);
}

backing_dev_info *inode_to_bdi(inode *inode)
{
    if (!inode || !inode->i_sb || !inode->i_sb->s_bdi)
        return &noop_backing_dev_info;
    return inode->i_sb->s_bdi;
}

bool mapping_can_writeback(address_space *mapping)
{
    return inode_to_bdi(mapping->host)->capabilities & BDI_CAP_WRITEBACK;
}

void bdi_put(backing_dev_info *bdi)
{
    if (!atomic_dec_and_test(&bdi->refcnt))
        return;
    if (!list_empty(&bdi->bdi_list))
        bdi_unregister(bdi);
    kfree(bdi);
}

} // namespace vorel
