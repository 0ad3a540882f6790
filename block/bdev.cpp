// Block devices: each whole disk and each partition lives in an inode of the internal "bdev"
// file system, so its page cache is that inode's mapping and it is found by number through the
// inode cache.  Creation and sizing, lookup by number and by path, opens with exclusive claims
// and the write rules of claimed devices, the driver's open and release, freeze and thaw, block
// sizes, and the flushing and invalidation of the device caches.
#include <asm/page.h>
#include <uapi/vorel/fcntl.h>
#include <vorel/backing-dev.h>
#include <vorel/blkdev.h>
#include <vorel/buffer_head.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/fs_context.h>
#include <vorel/init.h>
#include <vorel/kstrtox.h>
#include <vorel/libfs_dir.h>
#include <vorel/lru.h>
#include <vorel/module.h>
#include <vorel/mount.h>
#include <vorel/namei.h>
#include <vorel/pagemap.h>
#include <vorel/panic.h>
#include <vorel/percpu.h>
#include <vorel/printk.h>
#include <vorel/ratelimit.h>
#include <vorel/slab.h>
#include <vorel/stat.h>
#include <vorel/string.h>
#include <vorel/wait.h>
#include <vorel/writeback.h>

namespace vorel {

// Keeps block devices as inodes of a private pseudo file system and controls who may open, claim,
// write to and freeze them. A device starts in bdev_alloc and can be found once bdev_add hashes it
// under its number. An open by number takes a device reference, then bdev_open prepares a claim,
// calls the driver, counts the opener and finishes the claim; bdev_release undoes these steps. The
// disk's open_mutex covers opener and writer counts, bdev_lock covers claims, and open_mutex is
// the outer one where both are held.
constexpr unsigned long BDEVFS_MAGIC = 0x62646576; // "bdev"

static kmem_cache *bdev_cachep;
static vfsmount *blockdev_mnt;
super_block *blockdev_superblock;
// Guards bd_holder, bd_holders and the whole disk's bd_claiming. It is taken inside open_mutex,
// and bd_holder_lock is taken inside it; reversing either order could deadlock.
static DEFINE_MUTEX(bdev_lock);
static DECLARE_WAIT_QUEUE_HEAD(bdev_claim_wait);
// While this is true, no open or release touches bd_writers. The value has to be settled before
// devices are opened: a writer opened under one setting and released under the other would leave
// the count off by one.
bool bdev_allow_write_mounted = true;

static int setup_bdev_allow_write_mounted(char *str)
{
    if (kstrtobool(str, &bdev_allow_write_mounted))
        pr_warn("Invalid option string for bdev_allow_write_mounted: '%s'\n", str);
    // A __setup handler returns 1 to mark the option as consumed, so a malformed value gets the
    // warning above and is not passed on as an unknown option.
    return 1;
}
__setup("bdev_allow_write_mounted=", setup_bdev_allow_write_mounted);

static bdev_inode *BDEV_I(inode *inode) { return container_of(inode, bdev_inode, vfs_inode); }

// Gives the shift of the smallest power of two that holds size, starting at 512: 512 gives 9, 4096
// gives 12, and 3000 would give 12 too.
static unsigned blksize_bits(unsigned size)
{
    unsigned bits = 9;
    while ((1u << bits) < size)
        bits++;
    return bits;
}

// ---- The "bdev" file system -----------------------------------------------------------------

static inode *bdev_alloc_inode(super_block *)
{
    auto *ei = static_cast<bdev_inode *>(kmem_cache_alloc(bdev_cachep, GFP_KERNEL));
    if (!ei)
        return nullptr;
    // Clears the device part alone. The inode part was prepared by init_once when the slab object
    // was created, and the constructor does not run again when an object is reused.
    memset(&ei->bdev, 0, sizeof(ei->bdev));
    return &ei->vfs_inode;
}

static void bdev_free_inode(inode *inode)
{
    block_device *bdev = I_BDEV(inode);
    free_percpu(bdev->bd_stats);
    kfree(bdev->bd_meta_info);
    // The whole disk's inode owns the gendisk and its bdi reference, so a partition must skip this
    // branch or the disk would be freed under its siblings. After a failed bdev_alloc bd_disk is
    // still null, and the caller's disk stays untouched.
    if (!bdev_is_partition(bdev)) {
        if (bdev->bd_disk && bdev->bd_disk->bdi)
            bdi_put(bdev->bd_disk->bdi);
        kfree(bdev->bd_disk);
    }
    if (MAJOR(bdev->bd_dev) == BLOCK_EXT_MAJOR)
        blk_free_ext_minor(MINOR(bdev->bd_dev));
    kmem_cache_free(bdev_cachep, BDEV_I(inode));
}

static void init_once(void *data) { inode_init_once(&static_cast<bdev_inode *>(data)->vfs_inode); }

static void bdev_evict_inode(inode *inode)
{
    // The cached pages have to go first, because clear_inode expects a mapping that is already
    // empty.
    truncate_inode_pages_final(&inode->i_data);
    clear_inode(inode);
}

static constexpr super_ops bdev_sops = {
    .alloc_inode = bdev_alloc_inode,
    .free_inode = bdev_free_inode,
    .drop_inode = inode_just_drop,
    .evict_inode = bdev_evict_inode,
    .statfs = simple_statfs,
};

static int bd_init_fs_context(fs_context *fc)
{
    pseudo_fs_info *ctx = init_pseudo(fc, BDEVFS_MAGIC);
    if (!ctx)
        return -ENOMEM;
    ctx->ops = &bdev_sops;
    return 0;
}

static constinit fs_type bd_type = {
    .name = "bdev",
    .init_fs_context = bd_init_fs_context,
    .kill_sb = kill_anon_super,
};

// Has to run before the first bdev_alloc, which takes its inodes from the superblock stored here.
// The cache pointer needs no check, since SLABF_PANIC stops the boot when creation fails, just as
// the two panics below do.
void bdev_cache_init()
{
    bdev_cachep = kmem_cache_create("bdev_cache", sizeof(bdev_inode), 0,
                                    SLABF_HWCACHE_ALIGN | SLABF_RECLAIM_ACCOUNT | SLABF_PANIC, init_once);
    int err = register_filesystem(&bd_type);
    if (err)
        panic("Cannot register bdev pseudo-fs");
    blockdev_mnt = kern_mount(&bd_type);
    if (IS_ERR(blockdev_mnt))
        panic("Cannot create bdev pseudo-fs");
    blockdev_superblock = blockdev_mnt->mnt_sb;
}

// ---- Creation and lookup --------------------------------------------------------------------

block_device *bdev_alloc(gendisk *disk, u8 partno)
{
    // The inode is not hashed yet, so a lookup by number cannot return the half-built device;
    // bdev_add makes it visible.
    inode *inode = new_inode(blockdev_superblock);
    if (!inode)
        return nullptr;
    inode->i_mode = S_IFBLK;
    inode->i_rdev = 0;
    inode->i_data.aops = &def_blk_aops;
    inode->i_data.alloc_gfp = GFP_USER;
    block_device *bdev = I_BDEV(inode);
    mutex_init(&bdev->bd_fsfreeze_mutex);
    spin_lock_init(&bdev->bd_size_lock);
    mutex_init(&bdev->bd_holder_lock);
    // Writes the whole flag word, with the partition number as its first value. It must come
    // before any bdev_set_flag call, whose bit it would wipe out.
    atomic_set(&bdev->bd_flags, partno);
    bdev->bd_mapping = &inode->i_data;
    bdev->bd_queue = disk->queue;
    if (partno && bdev_test_flag(disk->part0, BD_HAS_SUBMIT_BIO))
        bdev_set_flag(bdev, BD_HAS_SUBMIT_BIO);
    bdev->bd_stats = static_cast<disk_stats *>(__alloc_percpu_gfp(sizeof(disk_stats), 8, GFP_KERNEL | __GFP_ZERO));
    if (!bdev->bd_stats) {
        // The final iput leads to bdev_free_inode. bd_disk is set only after this point, so the
        // failed device does not take the caller's gendisk with it.
        iput(inode);
        return nullptr;
    }
    bdev->bd_disk = disk;
    return bdev;
}

// Updates the byte size and the sector count under one lock, so that two resizes cannot leave them
// disagreeing. A sector is 512 bytes here: 2048 sectors become an i_size of 1048576.
void bdev_set_nr_sectors(block_device *bdev, u64 sectors)
{
    spin_lock(&bdev->bd_size_lock);
    i_size_write(BD_INODE(bdev), loff_t(sectors) << 9);
    bdev->bd_nr_sectors = sectors;
    spin_unlock(&bdev->bd_size_lock);
}

void bdev_add(block_device *bdev, u32 dev)
{
    inode *inode = BD_INODE(bdev);
    if (bdev_stable_writes(bdev))
        set_bit(AS_STABLE_WRITES, &bdev->bd_mapping->as_flags);
    bdev->bd_dev = dev;
    inode->i_rdev = dev;
    inode->i_ino = dev;
    // Hashing comes last, since from here ilookup can hand the inode to others. The inode number
    // is the device number, which is the key blkdev_get_no_open searches by.
    insert_inode_hash(inode);
}

void bdev_unhash(block_device *bdev) { remove_inode_hash(BD_INODE(bdev)); }

void bdev_drop(block_device *bdev) { iput(BD_INODE(bdev)); }

// Adds up the cached pages of the device inodes. The list lock keeps the list intact, but page
// counts may move during the walk, so the sum is an estimate.
long nr_blockdev_pages()
{
    long ret = 0;
    spin_lock(&blockdev_superblock->s_inode_list_lock);
    for (inode *inode : list_entries(&blockdev_superblock->s_inodes, &inode::i_sb_list))
        ret += inode->i_mapping->nr_cached_pages;
    spin_unlock(&blockdev_superblock->s_inode_list_lock);
    return ret;
}

static DEFINE_RATELIMIT_STATE(autoload_ratelimit, 5 * HZ, 10);

// Returns the device with a reference on its driver-model device, or null; nothing is opened. With
// autoload set, a missing number triggers one module request and one more lookup. The caller gives
// the reference back through blkdev_put_no_open.
block_device *blkdev_get_no_open(u32 dev, bool autoload)
{
    inode *inode = ilookup(blockdev_superblock, dev);
    if (!inode && autoload) {
        blk_request_module(dev);
        inode = ilookup(blockdev_superblock, dev);
        if (inode && __ratelimit(&autoload_ratelimit))
            pr_warn("block device autoloading is deprecated and will be removed.\n");
    }
    if (!inode)
        return nullptr;
    // The device is returned only while its driver-model device can still be referenced.
    block_device *bdev = I_BDEV(inode);
    // A plain get would not do: the inode can still be hashed while the device's last reference
    // has gone, and a count of zero must not be raised again.
    if (!kobject_get_unless_zero(&bdev->bd_device.kobj))
        bdev = nullptr;
    iput(inode);
    return bdev;
}

void blkdev_put_no_open(block_device *bdev) { put_device(&bdev->bd_device); }

// Turns a path into a device number, following symbolic links. A null or empty path gives -EINVAL,
// a file that is no block device -ENOTBLK, and one that may_open_dev refuses -EACCES. The number
// is stored only on success.
int lookup_bdev(const char *pathname, u32 *dev)
{
    if (!pathname || !*pathname)
        return -EINVAL;
    path p;
    int error = kern_path(pathname, LK_FOLLOW, &p);
    if (error)
        return error;
    inode *inode = d_inode(p.dentry);
    error = -ENOTBLK;
    if (!S_ISBLK(inode->i_mode))
        goto out;
    error = -EACCES;
    if (!may_open_dev(&p))
        goto out;
    *dev = inode->i_rdev;
    error = 0;
out:
    path_put(&p);
    return error;
}

// ---- Claims ---------------------------------------------------------------------------------

// Whether holder may claim bdev (bdev_lock held).  The whole disk's holder is the marker
// bd_may_claim while only partitions of it are claimed.
static bool bd_may_claim(block_device *bdev, void *holder, const blk_holder_ops *hops)
{
    block_device *whole = bdev_whole(bdev);
    if (bdev->bd_holder) {
        // The same holder may claim again, with the same operations.
        if (bdev->bd_holder == holder) {
            if (WARN_ON_ONCE(bdev->bd_holder_ops != hops))
                return false;
            return true;
        }
        return false;
    }
    // A real holder of the whole disk shuts out its partitions, while the marker lets different
    // holders claim different partitions. The reverse case is caught above: once a partition is
    // claimed, the whole disk's own bd_holder is the marker, which no ordinary holder equals.
    if (whole != bdev && whole->bd_holder && whole->bd_holder != reinterpret_cast<void *>(bd_may_claim))
        return false;
    return true;
}

// First half of a claim: it reserves the disk so that the slow open can run without bdev_lock.
// After a return of 0 the caller must call bd_finish_claiming or bd_abort_claiming, or later
// claims on the disk will sleep for good.
int bd_prepare_to_claim(block_device *bdev, void *holder, const blk_holder_ops *hops)
{
    block_device *whole = bdev_whole(bdev);
    if (WARN_ON_ONCE(!holder))
        return -EINVAL;
    for (;;) {
        mutex_lock(&bdev_lock);
        if (!bd_may_claim(bdev, holder, hops)) {
            mutex_unlock(&bdev_lock);
            return -EBUSY;
        }
        if (!whole->bd_claiming)
            break;
        // Another claim of the disk is being prepared: wait for it to finish or be aborted.
        DEFINE_WAIT(wait);
        // The task queues itself before bdev_lock is dropped. bd_clear_claiming wakes sleepers
        // under that lock, so a wakeup between the unlock and schedule() is not lost. The loop
        // then tests everything again, because the other claim may have succeeded and now exclude
        // this one.
        prepare_to_wait(&bdev_claim_wait, &wait, TASK_UNINTERRUPTIBLE);
        mutex_unlock(&bdev_lock);
        schedule();
        finish_wait(&bdev_claim_wait, &wait);
    }
    whole->bd_claiming = holder;
    mutex_unlock(&bdev_lock);
    return 0;
}

static void bd_clear_claiming(block_device *whole, void *holder)
{
    WARN_ON_ONCE(whole->bd_claiming != holder);
    whole->bd_claiming = nullptr;
    wake_up_all(&bdev_claim_wait);
}

static void bd_finish_claiming(block_device *bdev, void *holder, const blk_holder_ops *hops)
{
    block_device *whole = bdev_whole(bdev);
    mutex_lock(&bdev_lock);
    // The reservation in bd_claiming has kept other claims out since bd_prepare_to_claim, so its
    // answer must still hold.
    BUG_ON(!bd_may_claim(bdev, holder, hops));
    whole->bd_holders++;
    // The marker goes in before the real holder. When bdev is the whole disk, the assignment below
    // replaces it, and bd_holders rises by two in all; bd_end_claim takes the same two away. For a
    // partition, the disk keeps the marker.
    whole->bd_holder = reinterpret_cast<void *>(bd_may_claim);
    bdev->bd_holders++;
    mutex_lock(&bdev->bd_holder_lock);
    bdev->bd_holder = holder;
    bdev->bd_holder_ops = hops;
    mutex_unlock(&bdev->bd_holder_lock);
    bd_clear_claiming(whole, holder);
    mutex_unlock(&bdev_lock);
}

void bd_abort_claiming(block_device *bdev, void *holder)
{
    mutex_lock(&bdev_lock);
    bd_clear_claiming(bdev_whole(bdev), holder);
    mutex_unlock(&bdev_lock);
}

// Gives up one claim. A holder that claimed the device twice stays its holder until the second
// call, since the fields are cleared when bd_holders reaches 0.
static void bd_end_claim(block_device *bdev, void *holder)
{
    block_device *whole = bdev_whole(bdev);
    bool unblock = false;
    mutex_lock(&bdev_lock);
    WARN_ON_ONCE(bdev->bd_holder != holder);
    WARN_ON_ONCE(--bdev->bd_holders < 0);
    WARN_ON_ONCE(--whole->bd_holders < 0);
    if (!bdev->bd_holders) {
        mutex_lock(&bdev->bd_holder_lock);
        bdev->bd_holder = nullptr;
        bdev->bd_holder_ops = nullptr;
        mutex_unlock(&bdev->bd_holder_lock);
        if (bdev_test_flag(bdev, BD_WRITE_HOLDER))
            unblock = true;
    }
    // The marker stays on the disk while another partition of it is still claimed.
    if (!whole->bd_holders)
        whole->bd_holder = nullptr;
    mutex_unlock(&bdev_lock);
    // An exclusive writer kept the disk's events blocked until now.
    if (unblock) {
        disk_unblock_events(bdev->bd_disk);
        bdev_clear_flag(bdev, BD_WRITE_HOLDER);
    }
}

// ---- Write access of claimed devices --------------------------------------------------------

static bool bdev_writes_blocked(block_device *bdev) { return bdev->bd_writers < 0; }
// bd_writers is one signed count: above zero it is the number of writers, below zero the number of
// opens that forbid writing. Two restricting opens make it -2, and writers are let in again after
// both have closed.
static void bdev_block_writes(block_device *bdev) { bdev->bd_writers--; }
static void bdev_unblock_writes(block_device *bdev) { bdev->bd_writers++; }

static bool bdev_may_open(block_device *bdev, blk_mode_t mode)
{
    if (bdev_allow_write_mounted)
        return true;
    if ((mode & BLK_OPEN_WRITE) && bdev_writes_blocked(bdev))
        return false;
    // Restricting opens that do not write can share a device, as they meet a count of zero or
    // less. One active writer is enough to refuse them.
    if ((mode & BLK_OPEN_RESTRICT_WRITES) && bdev->bd_writers > 0)
        return false;
    return true;
}

static void bdev_claim_write_access(block_device *bdev, blk_mode_t mode)
{
    if (bdev_allow_write_mounted)
        return;
    // An open that both writes and restricts counts on the restricting side alone. Adding it as a
    // writer too would cancel its own block. bdev_yield_write_access tests the two modes in the
    // same order, so the counts balance.
    if (mode & BLK_OPEN_RESTRICT_WRITES)
        bdev_block_writes(bdev);
    else if (mode & BLK_OPEN_WRITE)
        bdev->bd_writers++;
}

// bdev_fput stores the device itself in private_data to say that the claim and the write access
// are already given up. The value doubles as a state, so a holder must not pass the device as its
// own token.
static bool bdev_unclaimed(const struct file *bdev_file)
{
    return bdev_file->private_data == static_cast<const void *>(file_bdev(const_cast<struct file *>(bdev_file)));
}

static void bdev_yield_write_access(struct file *bdev_file)
{
    if (bdev_allow_write_mounted)
        return;
    if (bdev_unclaimed(bdev_file))
        return;
    block_device *bdev = file_bdev(bdev_file);
    if (bdev_file->f_mode & FMODE_WRITE_RESTRICTED)
        bdev_unblock_writes(bdev);
    else if (bdev_file->f_mode & FMODE_WRITE)
        bdev->bd_writers--;
}

// ---- Open and release -----------------------------------------------------------------------

// The initial block size: the logical block size, doubled up to 4096 while the device's size
// has no bit in common with it.
static void set_init_blocksize(block_device *bdev)
{
    unsigned bsize = bdev_logical_block_size(bdev);
    loff_t size = i_size_read(BD_INODE(bdev));
    // With 512-byte logical blocks and 2050 sectors, the size is 1049600 bytes. Bit 512 is clear,
    // so bsize becomes 1024; that bit is set, the loop stops, and i_blkbits is 10. The size is
    // then a whole number of blocks.
    while (bsize < PAGE_SIZE) {
        if (size & bsize)
            break;
        bsize <<= 1;
    }
    BD_INODE(bdev)->i_blkbits = u8(blksize_bits(bsize));
}

static void blkdev_flush_mapping(block_device *bdev)
{
    WARN_ON_ONCE(bdev->bd_holders);
    // Writing back comes before kill_bdev, which discards dirty pages along with clean ones.
    sync_blockdev(bdev);
    kill_bdev(bdev);
    static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
    inode *inode = BD_INODE(bdev);
    // Writing the inode can leave it dirty again, so this repeats until it is clean. An error ends
    // the loop, as a failing device would otherwise keep the close here forever.
    while (inode->i_state & IST_DIRTY) {
        int ret = write_inode_now(inode, true);
        if (ret) {
            if (__ratelimit(&rs))
                pr_warn("VFS: Dirty inode writeback failed for block device %pg (err=%d).\n", bdev, ret);
            break;
        }
    }
}

// Called for the disk's own closes and for its partitions' closes, since blkdev_get_part opens the
// whole disk as well. The cache is flushed before the driver's release, while the driver still has
// the disk open.
static void blkdev_put_whole(block_device *bdev)
{
    if (atomic_dec_and_test(&bdev->bd_openers))
        blkdev_flush_mapping(bdev);
    if (bdev->bd_disk->fops->release)
        bdev->bd_disk->fops->release(bdev->bd_disk);
}

static int blkdev_get_whole(block_device *bdev, blk_mode_t mode)
{
    gendisk *disk = bdev->bd_disk;
    int ret;
    if (disk->fops->open) {
        ret = disk->fops->open(disk, mode);
        if (ret) {
            // The medium went away: drop its stale partitions.
            if (ret == -ENOMEDIUM && test_bit(DISK_STATE_NEED_PART_SCAN, &disk->state))
                bdev_disk_changed(disk, true);
            return ret;
        }
    }
    // Only the first opener picks the block size; doing it again would undo a set_blocksize made
    // by someone who still has the device open.
    if (!atomic_read(&bdev->bd_openers))
        set_init_blocksize(bdev);
    atomic_inc(&bdev->bd_openers);
    if (test_bit(DISK_STATE_NEED_PART_SCAN, &disk->state)) {
        ret = bdev_disk_changed(disk, false);
        if (ret && (mode & BLK_OPEN_STRICT_SCAN)) {
            // A failed partition scan matters only to openers that asked for a strict scan. The
            // put takes back both the opener count and the driver's open.
            blkdev_put_whole(bdev);
            return ret;
        }
    }
    return 0;
}

// Opens the whole disk first, then counts the partition. open_partitions counts partitions with at
// least one opener, not opens: two opens of one partition raise it once. A partition of zero
// sectors gives -ENXIO, and the disk's open is undone.
static int blkdev_get_part(block_device *part, blk_mode_t mode)
{
    gendisk *disk = part->bd_disk;
    int ret = blkdev_get_whole(bdev_whole(part), mode);
    if (ret)
        return ret;
    ret = -ENXIO;
    if (!bdev_nr_sectors(part))
        goto out_blkdev_put;
    if (!atomic_read(&part->bd_openers)) {
        disk->open_partitions++;
        set_init_blocksize(part);
    }
    atomic_inc(&part->bd_openers);
    return 0;
out_blkdev_put:
    blkdev_put_whole(bdev_whole(part));
    return ret;
}

static void blkdev_put_part(block_device *part)
{
    block_device *whole = bdev_whole(part);
    if (atomic_dec_and_test(&part->bd_openers)) {
        blkdev_flush_mapping(part);
        whole->bd_disk->open_partitions--;
    }
    blkdev_put_whole(whole);
}

int bdev_permission(u32, blk_mode_t mode, void *holder)
{
    if ((mode & BLK_OPEN_RESTRICT_WRITES) && !holder)
        return -EINVAL;
    if (WARN_ON_ONCE(IS_ERR(holder)))
        return -EINVAL;
    return 0;
}

// Opens the device for bdev_file. A non-null holder makes the open exclusive. The claim is
// reserved before open_mutex is taken, so waiting for a rival claim does not block other opens of
// the disk. On failure the claim, the module reference and the event block are undone here, but
// the caller keeps its device reference.
int bdev_open(block_device *bdev, blk_mode_t mode, void *holder, const blk_holder_ops *hops, struct file *bdev_file)
{
    bool unblock_events = true;
    gendisk *disk = bdev->bd_disk;
    int ret;
    if (holder) {
        mode |= BLK_OPEN_EXCL;
        ret = bd_prepare_to_claim(bdev, holder, hops);
        if (ret)
            return ret;
    } else {
        if (WARN_ON_ONCE(mode & BLK_OPEN_EXCL))
            return -EIO;
    }
    disk_block_events(disk);
    mutex_lock(&disk->open_mutex);
    // The disk may have been removed after the device was looked up: its removal unhashes the
    // whole disk under this mutex, so the test here sees it.
    ret = -ENXIO;
    if (!disk_live(disk))
        goto abort_claiming;
    if (!try_module_get(disk->fops->owner))
        goto abort_claiming;
    ret = -EBUSY;
    if (!bdev_may_open(bdev, mode))
        goto put_module;
    if (bdev_is_partition(bdev))
        ret = blkdev_get_part(bdev, mode);
    else
        ret = blkdev_get_whole(bdev, mode);
    if (ret)
        goto put_module;
    bdev_claim_write_access(bdev, mode);
    if (holder) {
        // Past this point nothing can fail, so the claim can become final and no path has to take
        // it back.
        bd_finish_claiming(bdev, holder, hops);
        // An exclusive writer blocks event polling for disks that ask for it, until the
        // claim ends.
        if ((mode & BLK_OPEN_WRITE) && !bdev_test_flag(bdev, BD_WRITE_HOLDER) &&
            (disk->event_flags & DISK_EVENT_FLAG_BLOCK_ON_EXCL_WRITE)) {
            // The flag hands the duty to unblock events over to bd_end_claim. A second exclusive
            // open by the same holder finds it set and unblocks its own share below, so the block
            // is released once for each time it was taken.
            bdev_set_flag(bdev, BD_WRITE_HOLDER);
            unblock_events = false;
        }
    }
    mutex_unlock(&disk->open_mutex);
    if (unblock_events)
        disk_unblock_events(disk);

    bdev_file->f_flags |= O_LARGE_FILE;
    bdev_file->f_mode |= FMODE_CAN_ODIRECT;
    if (bdev->bd_queue->limits.features & BLK_FEAT_NOWAIT)
        bdev_file->f_mode |= FMODE_NOWAIT;
    if (mode & BLK_OPEN_RESTRICT_WRITES)
        bdev_file->f_mode |= FMODE_WRITE_RESTRICTED;
    bdev_file->f_mapping = bdev->bd_mapping;
    // Samples the error state now, so that this file later reports writeback errors that happen
    // after its open.
    bdev_file->f_wb_err = errseq_sample(&bdev_file->f_mapping->wb_error);
    bdev_file->private_data = holder;
    return 0;
put_module:
    module_put(disk->fops->owner);
abort_claiming:
    if (holder)
        bd_abort_claiming(bdev, holder);
    mutex_unlock(&disk->open_mutex);
    disk_unblock_events(disk);
    return ret;
}

static unsigned blk_to_file_flags(blk_mode_t mode)
{
    unsigned flags = 0;
    // The order of the tests matters: reading with writing comes first, and the ioctl mode comes
    // before plain writing. O_RDWR | O_WRONLY is Linux's access mode 3, a descriptor for ioctl
    // calls that allows neither read nor write.
    if ((mode & (BLK_OPEN_READ | BLK_OPEN_WRITE)) == (BLK_OPEN_READ | BLK_OPEN_WRITE))
        flags |= O_RDWR;
    else if (mode & BLK_OPEN_WRITE_IOCTL)
        flags |= O_RDWR | O_WRONLY;
    else if (mode & BLK_OPEN_WRITE)
        flags |= O_WRONLY;
    else if (mode & BLK_OPEN_READ)
        flags |= O_RDONLY;
    else
        WARN_ON_ONCE(true);
    if (mode & BLK_OPEN_NDELAY)
        flags |= O_NONBLOCK;
    return flags;
}

struct file *bdev_file_open_by_dev(u32 dev, blk_mode_t mode, void *holder, const blk_holder_ops *hops)
{
    int ret = bdev_permission(dev, mode, holder);
    if (ret)
        return ERR_PTR<struct file>(ret);
    block_device *bdev = blkdev_get_no_open(dev, true);
    if (!bdev)
        return ERR_PTR<struct file>(-ENXIO);
    unsigned flags = blk_to_file_flags(mode);
    struct file *bdev_file =
        alloc_file_pseudo_noaccount(BD_INODE(bdev), blockdev_mnt, "", int(flags) | O_LARGE_FILE, &def_blk_fops);
    if (IS_ERR(bdev_file)) {
        blkdev_put_no_open(bdev);
        return bdev_file;
    }
    // The file takes over one inode reference, and blkdev_get_no_open left the caller none, so one
    // is added here. The device reference is separate and lasts until bdev_release.
    ihold(BD_INODE(bdev));
    ret = bdev_open(bdev, mode, holder, hops, bdev_file);
    if (ret) {
        // The release sees the error and only drops the device reference.
        bdev_file->private_data = ERR_PTR<void>(ret);
        fput(bdev_file);
        return ERR_PTR<struct file>(ret);
    }
    return bdev_file;
}

struct file *bdev_file_open_by_path(const char *path, blk_mode_t mode, void *holder, const blk_holder_ops *hops)
{
    u32 dev;
    int error = lookup_bdev(path, &dev);
    if (error)
        return ERR_PTR<struct file>(error);
    struct file *file = bdev_file_open_by_dev(dev, mode, holder, hops);
    // A read-only device is refused after the open, because its state can be asked only once the
    // device is at hand. fput undoes the whole open, claim included.
    if (!IS_ERR(file) && (mode & BLK_OPEN_WRITE)) {
        if (bdev_read_only(file_bdev(file))) {
            fput(file);
            file = ERR_PTR<struct file>(-EACCES);
        }
    }
    return file;
}

static void *bd_yield_claim(struct file *bdev_file)
{
    block_device *bdev = file_bdev(bdev_file);
    void *holder = bdev_file->private_data;
    if (WARN_ON_ONCE(IS_ERR_OR_NULL(holder)))
        return nullptr;
    if (!bdev_unclaimed(bdev_file))
        bd_end_claim(bdev, holder);
    return holder;
}

void bdev_release(struct file *bdev_file)
{
    block_device *bdev = file_bdev(bdev_file);
    void *holder = bdev_file->private_data;
    gendisk *disk = bdev->bd_disk;
    // A failed open left only the device reference.
    if (IS_ERR(holder))
        goto put_no_open;
    // For the last opener, most of the writeback is done here, before open_mutex is taken, so that
    // other opens of the disk need not wait for it. The count is read without the lock and may
    // change, which does no harm: blkdev_flush_mapping syncs again.
    if (atomic_read(&bdev->bd_openers) == 1)
        sync_blockdev(bdev);
    mutex_lock(&disk->open_mutex);
    // Write access goes before the claim and the opener count, the reverse of bdev_open. The
    // device reference is dropped last, since the steps before it still use bdev and disk.
    bdev_yield_write_access(bdev_file);
    if (holder)
        bd_yield_claim(bdev_file);
    // A medium removed by user command is noticed at the close.
    disk_flush_events(disk, DISK_EVENT_MEDIA_CHANGE);
    if (bdev_is_partition(bdev))
        blkdev_put_part(bdev);
    else
        blkdev_put_whole(bdev);
    mutex_unlock(&disk->open_mutex);
    module_put(disk->fops->owner);
put_no_open:
    blkdev_put_no_open(bdev);
}

// Gives up the claim at once, whereas the release run by fput may come later or wait for other
// references. After this call a new holder can claim the device even if the file lives on. A file
// opened without a holder has nothing to give up and goes straight to fput.
void bdev_fput(struct file *bdev_file)
{
    if (WARN_ON_ONCE(bdev_file->f_op != &def_blk_fops))
        return;
    if (bdev_file->private_data) {
        block_device *bdev = file_bdev(bdev_file);
        gendisk *disk = bdev->bd_disk;
        mutex_lock(&disk->open_mutex);
        bdev_yield_write_access(bdev_file);
        bd_yield_claim(bdev_file);
        // The release that follows finds the claim given up already.
        bdev_file->private_data = bdev;
        mutex_unlock(&disk->open_mutex);
    }
    fput(bdev_file);
}

// ---- Freeze, thaw and removal ---------------------------------------------------------------

int bdev_freeze(block_device *bdev)
{
    int error = 0;
    mutex_lock(&bdev->bd_fsfreeze_mutex);
    // Freezes nest: the first one does the work, and later ones only raise the count and return 0.
    // Each needs its own bdev_thaw.
    if (atomic_inc_return(&bdev->bd_fsfreeze_count) > 1) {
        mutex_unlock(&bdev->bd_fsfreeze_mutex);
        return 0;
    }
    mutex_lock(&bdev->bd_holder_lock);
    if (bdev->bd_holder_ops && bdev->bd_holder_ops->freeze) {
        // The holder's callback releases the holder lock.
        error = bdev->bd_holder_ops->freeze(bdev);
    } else {
        mutex_unlock(&bdev->bd_holder_lock);
        error = sync_blockdev(bdev);
    }
    // A failed freeze must not count, or the next one would return 0 without having frozen
    // anything.
    if (error)
        atomic_dec(&bdev->bd_fsfreeze_count);
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
    return error;
}

int bdev_thaw(block_device *bdev)
{
    int error = 0;
    mutex_lock(&bdev->bd_fsfreeze_mutex);
    // Freezes of other callers may remain: only the last thaw reaches the holder.
    if (atomic_read(&bdev->bd_fsfreeze_count) <= 0) {
        error = -EINVAL;
    } else if (atomic_dec_return(&bdev->bd_fsfreeze_count) == 0) {
        mutex_lock(&bdev->bd_holder_lock);
        if (bdev->bd_holder_ops && bdev->bd_holder_ops->thaw) {
            // As in bdev_freeze, the callback is entered with bd_holder_lock held and has to
            // release it. If it fails, the count goes back to 1, so the device still counts as
            // frozen and the thaw can be tried again.
            error = bdev->bd_holder_ops->thaw(bdev);
        } else {
            mutex_unlock(&bdev->bd_holder_lock);
        }
        if (error)
            atomic_inc(&bdev->bd_fsfreeze_count);
    }
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
    return error;
}

void bdev_mark_dead(block_device *bdev, bool surprise)
{
    mutex_lock(&bdev->bd_holder_lock);
    if (bdev->bd_holder_ops && bdev->bd_holder_ops->mark_dead) {
        // The callback releases bd_holder_lock here too. Without one, the data is written back as
        // far as possible before the clean pages are dropped below.
        bdev->bd_holder_ops->mark_dead(bdev, surprise);
    } else {
        mutex_unlock(&bdev->bd_holder_lock);
        sync_blockdev(bdev);
    }
    invalidate_bdev(bdev);
}

// ---- Block sizes ----------------------------------------------------------------------------

int bdev_validate_blocksize(block_device *bdev, int size)
{
    // The last test passes powers of two alone: 1024 & 1023 is 0, while 3072 & 3071 is 2048 and
    // gives -EINVAL.
    if (size < 512 || size > int(PAGE_SIZE) || (size & (size - 1)))
        return -EINVAL;
    if (unsigned(size) < bdev_logical_block_size(bdev))
        return -EINVAL;
    return 0;
}

int set_blocksize(struct file *file, int size)
{
    block_device *bdev = file_bdev(file);
    int ret = bdev_validate_blocksize(bdev, size);
    if (ret)
        return ret;
    // Only an exclusive opener changes the block size.
    if (!file->private_data)
        return -EINVAL;
    inode *inode = BD_INODE(bdev);
    if (inode->i_blkbits != blksize_bits(unsigned(size))) {
        inode_lock(inode);
        down_write(&bdev->bd_mapping->invalidate_lock);
        // Cached buffers are cut to the old block size. They are written back first, then the size
        // changes, then the cache is emptied, so that the next access builds buffers of the new
        // size. Both locks are held throughout to keep new pages from being filled halfway
        // through.
        sync_blockdev(bdev);
        inode->i_blkbits = u8(blksize_bits(unsigned(size)));
        kill_bdev(bdev);
        up_write(&bdev->bd_mapping->invalidate_lock);
        inode_unlock(inode);
    }
    return 0;
}

// Returns the size on success and 0 on failure, the opposite of set_blocksize. The superblock's
// own fields change only after the device has accepted the size.
int sb_set_blocksize(super_block *sb, int size)
{
    if (size > int(PAGE_SIZE)) {
        pr_warn_ratelimited("%s: block size(%d) > page size(%lu) %s\n", sb->s_type->name, size, (unsigned long)PAGE_SIZE,
                            (sb->s_type->fs_flags & FS_LBS) ? "is only supported with CONFIG_TRANSPARENT_HUGEPAGE"
                                                            : "not supported by filesystem");
        return 0;
    }
    if (set_blocksize(sb->s_bdev_file, size))
        return 0;
    sb->s_blocksize = unsigned(size);
    sb->s_blocksize_bits = u8(blksize_bits(unsigned(size)));
    return size;
}

int sb_min_blocksize(super_block *sb, int size)
{
    int minsize = int(bdev_logical_block_size(sb->s_bdev));
    // A request below the device's logical block size is raised to it: 1024 on a device with
    // 4096-byte blocks becomes 4096.
    if (size < minsize)
        size = minsize;
    return sb_set_blocksize(sb, size);
}

// ---- The device caches ----------------------------------------------------------------------

void kill_bdev(block_device *bdev)
{
    address_space *mapping = bdev->bd_mapping;
    if (mapping_empty(mapping))
        return;
    // The lookup caches' references would keep buffers (and so their folios) alive.
    invalidate_bh_lrus();
    // Dirty pages are thrown away unwritten, so a caller that wants the data kept must sync first.
    truncate_inode_pages(mapping, 0);
}

void invalidate_bdev(block_device *bdev)
{
    address_space *mapping = bdev->bd_mapping;
    if (mapping->nr_cached_pages) {
        invalidate_bh_lrus();
        // Pages waiting in per-CPU batches carry an extra reference, and invalidate_mapping_pages
        // skips pages in use. Draining the batches lets it drop more; dirty pages stay in any
        // case.
        lru_add_drain_all();
        invalidate_mapping_pages(mapping, 0, pgoff_t(-1));
    }
}

int truncate_bdev_range(block_device *bdev, blk_mode_t mode, loff_t lstart, loff_t lend)
{
    // Without an exclusive open, the whole disk is claimed for the truncation; a device held by
    // someone else only has its clean pages of the range invalidated.
    if (!(mode & BLK_OPEN_EXCL)) {
        // The function's own address serves as a holder no one else uses. The claim is only
        // prepared, never finished, so bd_abort_claiming ends it. An exclusive opener already has
        // its claim and skips both steps.
        int err = bd_prepare_to_claim(bdev, reinterpret_cast<void *>(truncate_bdev_range), nullptr);
        if (err)
            return invalidate_inode_pages2_range(bdev->bd_mapping, pgoff_t(lstart >> PAGE_SHIFT),
                                                 pgoff_t(lend >> PAGE_SHIFT));
    }
    truncate_inode_pages_range(bdev->bd_mapping, lstart, lend);
    if (!(mode & BLK_OPEN_EXCL))
        bd_abort_claiming(bdev, reinterpret_cast<void *>(truncate_bdev_range));
    return 0;
}

int sync_blockdev_nowait(block_device *bdev) { return bdev ? filemap_flush(bdev->bd_mapping) : 0; }

int sync_blockdev(block_device *bdev) { return bdev ? filemap_write_and_wait(bdev->bd_mapping) : 0; }

int sync_blockdev_range(block_device *bdev, loff_t lstart, loff_t lend)
{
    return filemap_write_and_wait_range(bdev->bd_mapping, lstart, lend);
}

void sync_bdevs(bool wait)
{
    inode *old_inode = nullptr;
    spin_lock(&blockdev_superblock->s_inode_list_lock);
    for (inode *inode : list_entries(&blockdev_superblock->s_inodes, &inode::i_sb_list)) {
        address_space *mapping = inode->i_mapping;
        spin_lock(&inode->inode_spinlock);
        // Inodes being set up or torn down must not gain a reference, and those without cached
        // pages have nothing to write. The state is tested under the inode's lock, which also
        // covers the __iget.
        if ((inode->i_state & (IST_FREEING | IST_WILL_FREE | IST_NEW)) || mapping->nr_cached_pages == 0) {
            spin_unlock(&inode->inode_spinlock);
            continue;
        }
        __iget(inode);
        spin_unlock(&inode->inode_spinlock);
        spin_unlock(&blockdev_superblock->s_inode_list_lock);
        // The previous inode is dropped only now, with the list lock not held, so that the walk
        // can go on from the inode still referenced.
        if (old_inode)
            iput(old_inode);
        old_inode = inode;
        block_device *bdev = I_BDEV(inode);
        // The mutex and the I/O can sleep, which is why the list lock was dropped above. Holding
        // open_mutex keeps the last close from emptying the cache meanwhile, and a device with no
        // openers is skipped.
        mutex_lock(&bdev->bd_disk->open_mutex);
        if (atomic_read(&bdev->bd_openers)) {
            if (wait)
                filemap_fdatawait_keep_errors(inode->i_mapping);
            else
                filemap_fdatawrite(inode->i_mapping);
        }
        mutex_unlock(&bdev->bd_disk->open_mutex);
        spin_lock(&blockdev_superblock->s_inode_list_lock);
    }
    spin_unlock(&blockdev_superblock->s_inode_list_lock);
    if (old_inode)
        iput(old_inode);
}

bool bdev_can_atomic_write(block_device *bdev)
{
    const queue_limits &lim = bdev->bd_queue->limits;
    if (!(lim.features & BLK_FEAT_ATOMIC_WRITES) || !lim.atomic_write_unit_min)
        return false;
    unsigned unit_min = lim.atomic_write_unit_min;
    // The larger of the two limits, in sectors. With a 4096-byte minimum and no boundary, align is
    // 8: a partition starting at sector 2048 qualifies, while one at 63 leaves 7 and does not. A
    // whole disk starts at 0 and needs no test.
    u64 align = u64(unit_min > lim.atomic_write_hw_boundary ? unit_min : lim.atomic_write_hw_boundary) >> 9;
    return !bdev_is_partition(bdev) || !align || bdev->bd_start_sect % align == 0;
}

void bdev_statx(const path *path, stat_attrs *stat, u32 request_mask)
{
    // The path leads to the device node, whose i_rdev names the device; the node's own inode holds
    // no device limits. A stat must not load modules, so autoload is off, and an absent device
    // leaves stat unchanged.
    block_device *bdev = blkdev_get_no_open(d_inode(path->dentry)->i_rdev, false);
    if (!bdev)
        return;
    const queue_limits &lim = bdev->bd_queue->limits;
    if (request_mask & SX_DIO_ALIGN) {
        // dma_alignment is a mask, so one is added: 511 is reported as 512.
        stat->dio_mem_align = lim.dma_alignment + 1;
        stat->dio_offset_align = lim.logical_block_size;
        stat->result_mask |= SX_DIO_ALIGN;
    }
    if ((request_mask & SX_UNTORN_WRITE) && bdev_can_atomic_write(bdev))
        generic_fill_statx_atomic_writes(stat, lim.atomic_write_unit_min, lim.atomic_write_unit_max, 0);
    stat->blksize = lim.io_min;
    blkdev_put_no_open(bdev);
}

} // namespace vorel
