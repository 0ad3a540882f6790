// tmpfs, the instance side: the file-system type, mount options with their defaults and limits,
// the super block with its accounting of data pages and inode space, inode creation and
// eviction, statfs, file handles and start-up.  Each mounted instance is its own; one
// kernel-internal instance backs shared anonymous memory and the kernel's unlinked files and
// has no limits.  Every inode costs 1024 bytes of inode space (extended attributes their own
// size); data pages are charged to the instance and to the inode's block count.
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/fs_context.h>
#include <vorel/kobject.h>
#include <vorel/mman.h>
#include <vorel/mmzone.h>
#include <vorel/mnt_idmapping.h>
#include <vorel/mount.h>
#include <vorel/cmdline.h>
#include <vorel/pagemap.h>
#include <vorel/posix_acl.h>
#include <vorel/printk.h>
#include <vorel/random.h>
#include <vorel/sched.h>
#include <vorel/seq_file.h>
#include <vorel/shmem_fs.h>
#include <vorel/slab.h>
#include <vorel/stat.h>
#include <vorel/statfs.h>
#include <vorel/string.h>
#include <vorel/sysfs.h>
#include <vorel/user_namespace.h>
#include <vorel/uuid.h>
#include <vorel/xattr.h>

namespace vorel {

// Turns mount options into a super block and keeps its three running balances: inode space, data
// pages and inode numbers. Options gather in a tmpfs_options, whose seen bits tell an explicit
// value from a default; shmem_fill_super or shmem_reconfigure then copies them into the
// shmem_sb_info that the inodes of the mount share. A limit of 0 means no limit, and nothing is
// counted against it. Each inode pays on creation and is refunded on eviction, while pages are
// paid for in advance and settled by shmem_recalc_inode. shmem_init must build the inode cache
// before the internal mount, which already allocates a root inode.
constinit vfsmount *shm_mnt = nullptr;
// Set by shmem_init and null again if start-up fails; inodes of every instance come from it.
static constinit kmem_cache *shmem_inode_cachep = nullptr;

// Largest values the options take: data pages below 2^31 (so that the limit and its byte
// count fit), inodes below 2^22 (so that their inode space fits 32 bits).
constexpr u64 SHMEM_MAX_BLOCKS = u64(1) << 31;
constexpr u64 SHMEM_MAX_INODES = 4194304;

// Computed afresh at each call: shmem_show_options compares a mount's limit with the present
// value, so a size equal to the default is left out of the options it prints.
static unsigned long shmem_default_max_blocks() { return totalram_pages() / 2; }
static unsigned long shmem_default_max_inodes()
{
    // The cap is one below SHMEM_MAX_INODES so that the inode space still fits 32 bits: 4194303 *
    // 1024 is 4294966272, just under 2^32.
    unsigned long n = totalram_pages() / 2;
    return n < SHMEM_MAX_INODES - 1 ? n : SHMEM_MAX_INODES - 1;
}

// ---- Inode numbers, inode space and data pages ----------------------------------------------

int shmem_reserve_inode(super_block *sb, u64 *inop)
{
    // Charges one inode and, if inop is given, hands out its number. A null inop pays for the
    // space alone. On -ENOSPC neither a number nor any space has been taken.
    shmem_sb_info *sbinfo = SHMEM_SB(sb);
    if (!(sb->s_flags & SBF_KERNMOUNT)) {
        spin_lock(&sbinfo->stat_lock);
        if (sbinfo->inode_limit) {
            if (sbinfo->inode_space_free < BOGO_INODE_SIZE) {
                spin_unlock(&sbinfo->stat_lock);
                return -ENOSPC;
            }
            sbinfo->inode_space_free -= BOGO_INODE_SIZE;
        }
        if (inop) {
            // The counter starts at 0 in the zeroed shmem_sb_info, so the first inode, the root,
            // skips 0 and gets number 1.
            u64 ino = sbinfo->next_inode_number++;
            // Numbers are 32 bits wide: 0 is never handed out, also after a wrap.
            if (unlikely(u32(ino) == 0))
                ino = sbinfo->next_inode_number++;
            *inop = u32(ino);
        }
        spin_unlock(&sbinfo->stat_lock);
    } else if (inop) {
        // The internal instance takes batches of numbers, so that its many kernel files do
        // not contend for the lock.
        u64 ino = *sbinfo->inode_number_batch;
        // A multiple of the batch size means that the batch is used up, or, at 0, that none was
        // taken yet. The first call therefore refills, gets 0, moves on to 1 and stores 2 for the
        // next caller; the lock is needed again only when the stored number reaches the next
        // multiple.
        if (unlikely(ino % SHMEM_INO_BATCH == 0)) {
            spin_lock(&sbinfo->stat_lock);
            ino = sbinfo->next_inode_number;
            sbinfo->next_inode_number += SHMEM_INO_BATCH;
            spin_unlock(&sbinfo->stat_lock);
            if (unlikely(u32(ino) == 0))
                ino++;
        }
        *inop = u32(ino);
        *sbinfo->inode_number_batch = ino + 1;
    }
    return 0;
}

void shmem_free_inode(super_block *sb, size_t freed_ispace)
{
    // Gives back the 1024 bytes of the inode plus freed_ispace, the space of its extended
    // attributes. Without a limit nothing was charged, so nothing is returned.
    shmem_sb_info *sbinfo = SHMEM_SB(sb);
    if (sbinfo->inode_limit) {
        spin_lock(&sbinfo->stat_lock);
        sbinfo->inode_space_free += BOGO_INODE_SIZE + u32(freed_ispace);
        spin_unlock(&sbinfo->stat_lock);
    }
}

int shmem_inode_acct_blocks(inode *inode, long pages)
{
    // Charges pages in three places, in this order: the system's memory commitment (only for
    // SHMEM_F_NORESERVE files, which pay page by page), the instance, then the inode. The other
    // files committed their whole size beforehand, which shmem_evict_inode hands back.
    shmem_inode_info *info = SHMEM_I(inode);
    shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);
    if ((info->flags & SHMEM_F_NORESERVE) &&
        __vm_enough_memory(current->mm, pages, capable(CAP_SYS_ADMIN)))
        return -ENOSPC;
    if (sbinfo->block_limit) {
        bool ok;
        {
            irq_save_guard g;
            // The limit itself may be reached: with 98 of 100 pages used, a charge of 2 passes and
            // a charge of 3 fails without changing the count.
            ok = sbinfo->blocks_used + u64(pages) <= sbinfo->block_limit;
            if (ok)
                sbinfo->blocks_used += u64(pages);
        }
        if (!ok) {
            // The commitment made above has to be undone, as the caller sees a failure and will
            // not uncharge.
            if (info->flags & SHMEM_F_NORESERVE)
                vm_unacct_memory(pages);
            return -ENOSPC;
        }
    }
    spin_lock(&inode->inode_spinlock);
    // i_blocks counts 512-byte units: with 4096-byte pages the shift is 3, so one page adds 8.
    inode->i_blocks += u64(pages) << (PAGE_SHIFT - 9);
    spin_unlock(&inode->inode_spinlock);
    return 0;
}

void shmem_inode_unacct_blocks(inode *inode, long pages)
{
    // Undoes shmem_inode_acct_blocks in reverse order. The same flag and the same limit decide
    // what is returned, so a charge and its refund stay in balance.
    shmem_inode_info *info = SHMEM_I(inode);
    shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);
    spin_lock(&inode->inode_spinlock);
    inode->i_blocks -= u64(pages) << (PAGE_SHIFT - 9);
    spin_unlock(&inode->inode_spinlock);
    if (sbinfo->block_limit) {
        irq_save_guard g;
        sbinfo->blocks_used -= u64(pages);
    }
    if (info->flags & SHMEM_F_NORESERVE)
        vm_unacct_memory(pages);
}

bool shmem_recalc_inode(inode *inode, long alloced, long swapped)
{
    // Finds pages that left the mapping without being uncharged, by comparing what was allocated
    // with what is still cached or in swap. With 10 allocated, 2 swapped and 5 cached, 3 are gone:
    // allocated_pages drops to 7 and 3 pages are refunded. Returns true when the swapped count
    // rises from zero.
    shmem_inode_info *info = SHMEM_I(inode);
    bool first_swapped = false;
    long freed;
    spin_lock(&info->info_lock);
    info->allocated_pages += alloced;
    if (swapped > 0 && info->swapped_pages == 0)
        first_swapped = true;
    info->swapped_pages += swapped;
    // Can be negative while a page is counted twice. Swapping out one of 10 cached pages gives 10
    // - 1 - 10 = -1, and the correction below brings it to 0, so that nothing is refunded for a
    // page that still exists.
    freed = long(info->allocated_pages - info->swapped_pages - inode->i_mapping->nr_cached_pages);
    // The caller raised the swapped count before it takes the page out of the mapping.
    if (swapped > 0)
        freed += swapped;
    if (freed > 0)
        info->allocated_pages -= freed;
    spin_unlock(&info->info_lock);
    // Done after info_lock is dropped, so that the inode's own lock is not taken inside it.
    if (freed > 0)
        shmem_inode_unacct_blocks(inode, freed);
    return first_swapped;
}

bool shmem_charge(inode *inode, long pages)
{
    // Charges pages that the caller is about to add to the mapping. False means that nothing was
    // charged.
    if (shmem_inode_acct_blocks(inode, pages))
        return false;
    {
        irq_save_guard g;
        // Must come before the recalculation: with 10 pages allocated and cached, charging one
        // more makes 11 allocated, and a cached count still at 10 would look like a freed page and
        // be refunded at once.
        inode->i_mapping->nr_cached_pages += unsigned(pages);
    }
    shmem_recalc_inode(inode, pages, 0);
    return true;
}

// The page count is ignored: the refund follows from the mapping's own count, which has to be
// lowered before this call.
void shmem_uncharge(inode *inode, long) { shmem_recalc_inode(inode, 0, 0); }

// ---- Inodes ------------------------------------------------------------------------------------

inode *__shmem_get_inode(mnt_idmap *idmap, super_block *sb, inode *dir, umode_t mode, u32 dev,
                         unsigned long flags)
{
    // Creates an inode of any type, already charged to the instance. Returns an error pointer,
    // never null; dir is null for the root, which then inherits no attribute flags.
    shmem_sb_info *sbinfo = SHMEM_SB(sb);
    u64 ino;
    if (int err = shmem_reserve_inode(sb, &ino))
        return ERR_PTR<inode>(err);
    inode *inode = new_inode(sb);
    if (!inode) {
        // Returns the space reserved above. The inode number is not reused.
        shmem_free_inode(sb, 0);
        return ERR_PTR<struct inode>(-ENOSPC);
    }
    inode->i_ino = ino;
    inode_init_owner(idmap, inode, dir, mode);
    inode->i_blocks = 0;
    simple_inode_init_ts(inode);
    inode->i_generation = get_random_u32();

    shmem_inode_info *info = SHMEM_I(inode);
    // Clears only the fields in front of the embedded vfs_inode, which new_inode has already set
    // up; going further would wipe it. The clearing is needed because the cache's constructor
    // initialises nothing but vfs_inode, so a recycled object still holds its former values.
    memset(info, 0, offsetof(shmem_inode_info, vfs_inode));
    spin_lock_init(&info->info_lock);
    atomic_set(&info->stop_eviction, 0);
    // F_SEAL_SEAL forbids adding seals, so a file cannot be sealed as long as this bit stays set.
    info->seals = F_SEAL_SEAL;
    info->flags = (flags & VM_NORESERVE) ? SHMEM_F_NORESERVE : 0;
    info->creation_time = inode_get_mtime(inode);
    info->attr_flags = dir ? SHMEM_I(dir)->attr_flags & SHMEM_FL_INHERITED : 0;
    if (info->attr_flags)
        shmem_set_inode_flags(inode, info->attr_flags);
    inode->i_acl = nullptr;
    inode->i_default_acl = nullptr;
    // Keeps the pages of a noswap mount in memory by marking the mapping unevictable.
    if (sbinfo->no_swap)
        set_bit(AS_UNEVICTABLE, &inode->i_mapping->as_flags);

    // Only regular files and links get their list heads set up here. In other inodes they stay
    // zeroed, which list_empty would not take for empty; shmem_evict_inode therefore looks at them
    // only if the mapping uses shmem_aops.
    switch (mode & S_IFMT) {
    case S_IFREG:
        INIT_LIST_HEAD(&info->shrinklist);
        INIT_LIST_HEAD(&info->swap_link);
        inode->i_mapping->aops = &shmem_aops;
        inode->i_op = &shmem_inode_operations;
        inode->i_fop = &shmem_file_operations;
        break;
    case S_IFDIR:
        // A directory starts with two links, its name and its own "." entry.
        inc_nlink(inode);
        inode->i_size = SHMEM_EMPTY_DIR_SIZE;
        inode->i_op = &shmem_dir_inode_operations;
        inode->i_fop = &simple_offset_dir_operations;
        simple_offset_init(&info->dir_offsets);
        break;
    case S_IFLNK:
        // The link's target and its operations are set by the symlink call.
        INIT_LIST_HEAD(&info->shrinklist);
        INIT_LIST_HEAD(&info->swap_link);
        break;
    default:
        inode->i_op = &shmem_special_inode_operations;
        init_special_inode(inode, mode, dev);
        break;
    }
    return inode;
}

static void shmem_init_inode(void *obj)
{
    // Slab constructor: runs when an object is first set up, not at each allocation, so whatever
    // must be fresh for every inode belongs in __shmem_get_inode.
    auto *info = static_cast<shmem_inode_info *>(obj);
    inode_init_once(&info->vfs_inode);
}

static inode *shmem_alloc_inode(super_block *sb)
{
    void *obj = kmem_cache_alloc_lru_noprof(shmem_inode_cachep, &sb->s_inode_lru, GFP_KERNEL);
    if (!obj)
        return nullptr;
    // Hands out the embedded inode; SHMEM_I leads back to the enclosing object, which is what
    // shmem_free_in_core_inode returns to the cache.
    return &static_cast<shmem_inode_info *>(obj)->vfs_inode;
}

static void shmem_destroy_inode(inode *inode)
{
    if (S_ISDIR(inode->i_mode))
        simple_offset_destroy(&SHMEM_I(inode)->dir_offsets);
}

static void shmem_free_in_core_inode(inode *inode)
{
    // The target string of a link lives as long as the inode's memory and goes with it, not
    // earlier in shmem_destroy_inode.
    if (S_ISLNK(inode->i_mode))
        kfree(inode->i_link);
    kmem_cache_free(shmem_inode_cachep, SHMEM_I(inode));
}

static void shmem_evict_inode(inode *inode)
{
    // Gives back everything the inode holds, in an order that matters: the commitment is computed
    // from i_size before that is zeroed, the pages go before the block count is checked, and the
    // attributes go before the inode space is refunded, so that one call returns both. A reserved
    // file of 10000 bytes returns 3 pages of 4096.
    shmem_inode_info *info = SHMEM_I(inode);
    shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);
    size_t freed = 0;
    if (inode->i_mapping->aops == &shmem_aops) {
        // A reserved file gives back what its size committed.
        if (!(info->flags & SHMEM_F_NORESERVE))
            vm_unacct_memory(long((u64(inode->i_size) + PAGE_SIZE - 1) >> PAGE_SHIFT));
        inode->i_size = 0;
        set_bit(AS_EXITING, &inode->i_mapping->as_flags);
        shmem_truncate_range(inode, 0, -1);
        if (!list_empty(&info->shrinklist))
            list_del_init(&info->shrinklist);
        if (!list_empty(&info->swap_link)) {
            // A swapoff scan holds the inode: it is unlinked once the scan lets go of it.
            while (atomic_read(&info->stop_eviction))
                schedule_timeout_uninterruptible(1);
            spin_lock(&shmem_swaplist_lock);
            list_del_init(&info->swap_link);
            spin_unlock(&shmem_swaplist_lock);
        }
    }
    if (info->xattrs) {
        // The freed size is gathered only if inode space is limited; otherwise it stays 0 and is
        // not needed.
        simple_xattrs_free(info->xattrs, sbinfo->inode_limit ? &freed : nullptr);
        kfree(info->xattrs);
        info->xattrs = nullptr;
    }
    shmem_free_inode(inode->i_sb, freed);
    // Truncation should have refunded every page by now; blocks left over mean that the accounting
    // went wrong.
    WARN_ON(inode->i_blocks);
    clear_inode(inode);
}

// ---- File handles ----------------------------------------------------------------------------

static int shmem_match(inode *ino, void *vfh)
{
    // Compares number and generation. The number alone is not enough: numbers are 32 bits wide and
    // come round again, and the generation tells a new inode from an older one with the same
    // number.
    auto *fh = static_cast<u32 *>(vfh);
    u64 inum = (u64(fh[2]) << 32) | fh[1];
    return ino->i_ino == inum && fh[0] == ino->i_generation;
}

static int shmem_encode_fh(inode *inode, u32 *fh, int *len, struct inode *)
{
    // A handle takes three words: generation, then the low and high half of the number. If the
    // buffer is too small, the needed length goes back through len.
    if (*len < 3) {
        *len = 3;
        return FILEID_INVALID;
    }
    if (inode_unhashed(inode)) {
        // Hashed on the first handle, once: the handle's look-up finds it there.
        static constinit spinlock_t lock = {};
        spin_lock(&lock);
        // Tested again under the lock, since another caller may have hashed the inode in the
        // meantime and it must not be inserted twice. The hash value, number plus generation, has
        // to match the one shmem_fh_to_dentry looks up.
        if (inode_unhashed(inode))
            __insert_inode_hash(inode, inode->i_ino + inode->i_generation);
        spin_unlock(&lock);
    }
    fh[0] = inode->i_generation;
    fh[1] = u32(inode->i_ino);
    fh[2] = u32(u64(inode->i_ino) >> 32);
    *len = 3;
    return FILEID_INO32_GEN;
}

static dentry *shmem_fh_to_dentry(super_block *sb, fid *fid, int fh_len, int)
{
    // Turns a handle back into a dentry, or null if the inode is gone or has no dentry.
    if (fh_len < 3)
        return nullptr;
    u32 *fh = fid->raw;
    u64 inum = (u64(fh[2]) << 32) | fh[1];
    inode *inode = ilookup5(sb, inum + fh[0], shmem_match, fh);
    if (!inode)
        return nullptr;
    // The second look-up accepts any alias, for example that of a file which is unlinked but still
    // open.
    dentry *d = d_find_alias(inode);
    if (!d)
        d = d_find_any_alias(inode);
    // Drops the reference taken by ilookup5; the dentry found keeps its own on the inode.
    iput(inode);
    return d;
}

// A parent cannot be found from a directory's inode alone, so such a request fails as stale.
static dentry *shmem_get_parent(dentry *) { return ERR_PTR<dentry>(-ESTALE); }

static constexpr export_ops shmem_export_ops = {
    .encode_fh = shmem_encode_fh,
    .fh_to_dentry = shmem_fh_to_dentry,
    .get_parent = shmem_get_parent,
};

// ---- Options ---------------------------------------------------------------------------------

enum shmem_param {
    Opt_gid,
    Opt_huge,
    Opt_mode,
    Opt_mpol,
    Opt_nr_blocks,
    Opt_nr_inodes,
    Opt_size,
    Opt_uid,
    Opt_inode32,
    Opt_inode64,
    Opt_noswap,
    Opt_casefold_version = 18,
    Opt_casefold = 19,
    Opt_strict_encoding = 20,
};

// All four words are recognised, but shmem_parse_one accepts only "never", the value 0.
static constexpr constant_table shmem_param_enums_huge[] = {
    {"never", 0}, {"always", 1}, {"within_size", 2}, {"advise", 3}, {nullptr, 0},
};

// An entry with a null type is a plain flag without a value. "casefold" is listed in both forms so
// that either one reaches its own error message, and the 8 given with "mode" is the number base,
// octal.
static const fs_param_spec shmem_fs_parameters[] = {
    {.name = "gid", .type = fs_param_is_gid, .opt = Opt_gid, .flags = 0, .data = nullptr},
    {.name = "huge", .type = fs_param_is_enum, .opt = Opt_huge, .flags = 0, .data = shmem_param_enums_huge},
    {.name = "mode", .type = fs_param_is_u32, .opt = Opt_mode, .flags = 0, .data = reinterpret_cast<const void *>(8)},
    {.name = "mpol", .type = fs_param_is_string, .opt = Opt_mpol, .flags = 0, .data = nullptr},
    {.name = "nr_blocks", .type = fs_param_is_string, .opt = Opt_nr_blocks, .flags = 0, .data = nullptr},
    {.name = "nr_inodes", .type = fs_param_is_string, .opt = Opt_nr_inodes, .flags = 0, .data = nullptr},
    {.name = "size", .type = fs_param_is_string, .opt = Opt_size, .flags = 0, .data = nullptr},
    {.name = "uid", .type = fs_param_is_uid, .opt = Opt_uid, .flags = 0, .data = nullptr},
    {.name = "inode32", .type = nullptr, .opt = Opt_inode32, .flags = 0, .data = nullptr},
    {.name = "inode64", .type = nullptr, .opt = Opt_inode64, .flags = 0, .data = nullptr},
    {.name = "noswap", .type = nullptr, .opt = Opt_noswap, .flags = 0, .data = nullptr},
    {.name = "casefold", .type = fs_param_is_string, .opt = Opt_casefold_version, .flags = 0, .data = nullptr},
    {.name = "casefold", .type = nullptr, .opt = Opt_casefold, .flags = 0, .data = nullptr},
    {.name = "strict_encoding", .type = nullptr, .opt = Opt_strict_encoding, .flags = 0, .data = nullptr},
    {},
};

// The pages a byte count needs, or -1 when that is 2^31 pages or more.
static s64 shmem_pages_of(u64 bytes)
{
    // Rounds up: with 4096-byte pages, 4097 bytes need 2 pages. Zero bytes give 0 pages, which
    // later means no limit.
    u64 pages = (bytes >> PAGE_SHIFT) + ((bytes & (PAGE_SIZE - 1)) != 0);
    return pages >= SHMEM_MAX_BLOCKS ? -1 : s64(pages);
}

static int shmem_parse_one(fs_context *fc, fs_parameter *param)
{
    // Checks one option and records it in the context; no super block is touched here. The seen
    // bits matter because 0 is a valid value for size, nr_blocks and nr_inodes, so it cannot also
    // stand for "not given".
    auto *ctx = static_cast<tmpfs_options *>(fc->fs_private);
    fs_parse_result result;
    int opt = fs_parse(fc, shmem_fs_parameters, param, &result);
    if (opt < 0)
        return opt;
    char *rest;
    switch (opt) {
    case Opt_size: {
        u64 size = memparse(param->string, &rest);
        if (*rest == '%') {
            // A share of the RAM: size percent of its bytes.
            u64 ram = totalram_pages();
            // Keeps the product in the next step within 64 bits; the inner test avoids a division
            // by zero.
            if (size > (~u64(0) >> PAGE_SHIFT) / (ram ? ram : 1))
                goto bad_value;
            // With 1000 pages of 4096 bytes, 50% gives 50 * 4096 * 1000 / 100 = 2048000 bytes,
            // which is 500 pages.
            size = (size << PAGE_SHIFT) * ram / 100;
            rest++;
        }
        if (*rest)
            goto bad_value;
        s64 pages = shmem_pages_of(size);
        if (pages < 0)
            goto bad_value;
        ctx->blocks = u64(pages);
        ctx->seen |= SHMEM_SEEN_BLOCKS;
        break;
    }
    case Opt_nr_blocks:
        // memparse takes the suffixes k, m and g, so nr_blocks=4k means 4096 pages. Anything left
        // behind the number is an error.
        ctx->blocks = memparse(param->string, &rest);
        if (*rest || ctx->blocks >= SHMEM_MAX_BLOCKS)
            goto bad_value;
        ctx->seen |= SHMEM_SEEN_BLOCKS;
        break;
    case Opt_nr_inodes:
        ctx->inodes = memparse(param->string, &rest);
        if (*rest || ctx->inodes >= SHMEM_MAX_INODES)
            goto bad_value;
        ctx->seen |= SHMEM_SEEN_INODES;
        break;
    case Opt_mode:
        ctx->mode = umode_t(result.uint_32 & 07777);
        break;
    case Opt_uid:
        // The id must exist in the mounter's user namespace, since unprivileged namespaces may
        // mount this file system.
        if (!kuid_has_mapping(fc->user_ns, result.uid))
            goto bad_value;
        ctx->uid = result.uid;
        break;
    case Opt_gid:
        if (!kgid_has_mapping(fc->user_ns, result.gid))
            goto bad_value;
        ctx->gid = result.gid;
        break;
    case Opt_huge:
        if (result.uint_32 != 0)
            goto unsupported_parameter;
        ctx->huge = result.uint_32;
        ctx->seen |= SHMEM_SEEN_HUGE;
        break;
    case Opt_mpol:
        goto unsupported_parameter;
    case Opt_inode32:
        ctx->wide_inode_numbers = false;
        ctx->seen |= SHMEM_SEEN_INUMS;
        break;
    case Opt_inode64:
        return invalf(fc, "Cannot use inode64 with <64bit inums in kernel\n");
    case Opt_noswap:
        // Pages that cannot be swapped pin memory, so this needs the administrator in the initial
        // user namespace.
        if (fc->user_ns != &init_user_ns || !capable(CAP_SYS_ADMIN))
            return invalf(fc, "Turning off swap in unprivileged tmpfs mounts unsupported");
        ctx->no_swap = true;
        break;
    case Opt_casefold_version:
    case Opt_casefold:
    case Opt_strict_encoding:
        return invalf(fc, "tmpfs: Kernel not built with CONFIG_UNICODE\n");
    default:
        break;
    }
    return 0;

unsupported_parameter:
    return invalf(fc, "Unsupported parameter '%s'", param->key);
bad_value:
    return invalf(fc, "Bad value for '%s'", param->key);
}

// The next option of a legacy string: pieces end at commas, except where a digit follows the
// comma (the node lists of a memory policy stay whole).
static char *shmem_next_opt(char **s)
{
    // Cuts the string in place and moves *s on, to null after the last piece.
    // "size=1g,mpol=bind:0,2,mode=755" yields "size=1g", "mpol=bind:0,2" and "mode=755".
    char *start = *s;
    if (!start)
        return nullptr;
    for (char *p = start; *p; p++) {
        if (*p == ',' && !(p[1] >= '0' && p[1] <= '9')) {
            *p = 0;
            *s = p + 1;
            return start;
        }
    }
    *s = nullptr;
    return start;
}

static int shmem_parse_monolithic(fs_context *fc, void *data)
{
    return vfs_parse_monolithic_sep(fc, data, shmem_next_opt);
}

static int shmem_reconfigure(fs_context *fc)
{
    // Applies a remount. All checks come before the first write, under one hold of the lock, so a
    // refused remount leaves the old settings whole. The mode, uid and gid options are not applied
    // here, and leaving out noswap does not turn swap back on.
    auto *ctx = static_cast<tmpfs_options *>(fc->fs_private);
    shmem_sb_info *sbinfo = SHMEM_SB(fc->root->d_sb);
    const char *err;
    spin_lock(&sbinfo->stat_lock);
    // Inode space in use, derived from the limit and what is free. With a limit of 100 and 99328
    // bytes free, 102400 - 99328 = 3072 bytes are used; lowering the limit to 50 then leaves 51200
    // - 3072 = 48128 free.
    u64 used_isp = u64(sbinfo->inode_limit) * BOGO_INODE_SIZE - sbinfo->inode_space_free;
    if ((ctx->seen & SHMEM_SEEN_BLOCKS) && ctx->blocks) {
        // Usage is not counted while there is no limit, so there is nothing to check a new one
        // against. The way back, from a limit to 0, is allowed.
        if (!sbinfo->block_limit) {
            err = "Cannot retroactively limit size";
            goto out;
        }
        if (sbinfo->blocks_used > ctx->blocks) {
            err = "Too small a size for current use";
            goto out;
        }
    }
    if ((ctx->seen & SHMEM_SEEN_INODES) && ctx->inodes) {
        if (!sbinfo->inode_limit) {
            err = "Cannot retroactively limit inodes";
            goto out;
        }
        if (ctx->inodes * BOGO_INODE_SIZE < used_isp) {
            err = "Too few inodes for current use";
            goto out;
        }
    }
    if (ctx->no_swap && !sbinfo->no_swap) {
        err = "Cannot disable swap on remount";
        goto out;
    }
    if (ctx->seen & SHMEM_SEEN_HUGE)
        sbinfo->huge_policy = u8(ctx->huge);
    if (ctx->seen & SHMEM_SEEN_INUMS)
        sbinfo->wide_inode_numbers = ctx->wide_inode_numbers;
    if (ctx->seen & SHMEM_SEEN_BLOCKS)
        sbinfo->block_limit = u32(ctx->blocks);
    if (ctx->seen & SHMEM_SEEN_INODES) {
        sbinfo->inode_limit = u32(ctx->inodes);
        sbinfo->inode_space_free = ctx->inodes ? u32(ctx->inodes * BOGO_INODE_SIZE - used_isp) : 0;
    }
    spin_unlock(&sbinfo->stat_lock);
    return 0;
out:
    spin_unlock(&sbinfo->stat_lock);
    // The message is formatted only after the lock is released.
    return invalf(fc, "%s", err);
}

static int shmem_show_options(seq_file *seq, dentry *root)
{
    // Prints only what differs from the defaults. The size is in KiB: with 4096-byte pages, 25600
    // pages show as size=102400k, and an unlimited mount shows size=0k.
    shmem_sb_info *sbinfo = SHMEM_SB(root->d_sb);
    if (sbinfo->block_limit != shmem_default_max_blocks())
        seq_printf(seq, ",size=%lluk", static_cast<unsigned long long>(u64(sbinfo->block_limit) << (PAGE_SHIFT - 10)));
    if (sbinfo->inode_limit != shmem_default_max_inodes())
        seq_printf(seq, ",nr_inodes=%lu", static_cast<unsigned long>(sbinfo->inode_limit));
    if (sbinfo->root_mode != 01777)
        seq_printf(seq, ",mode=%03o", unsigned(sbinfo->root_mode));
    if (sbinfo->root_uid != GLOBAL_ROOT_UID)
        seq_printf(seq, ",uid=%u", from_kuid_munged(&init_user_ns, sbinfo->root_uid));
    if (sbinfo->root_gid != GLOBAL_ROOT_GID)
        seq_printf(seq, ",gid=%u", from_kgid_munged(&init_user_ns, sbinfo->root_gid));
    if (sbinfo->no_swap)
        seq_puts(seq, ",noswap");
    return 0;
}

static int shmem_statfs(dentry *dentry, kstatfs *buf)
{
    super_block *sb = dentry->d_sb;
    shmem_sb_info *sbinfo = SHMEM_SB(sb);
    buf->f_type = u32(TMPFS_MAGIC);
    buf->f_bsize = s32(PAGE_SIZE);
    buf->f_namelen = 255;
    spin_lock(&sbinfo->stat_lock);
    // Without a limit the block fields are left as the caller passed them, and likewise the inode
    // fields below.
    if (sbinfo->block_limit) {
        buf->f_blocks = sbinfo->block_limit;
        buf->f_bavail = buf->f_bfree = sbinfo->block_limit - sbinfo->blocks_used;
    }
    if (sbinfo->inode_limit) {
        buf->f_files = sbinfo->inode_limit;
        // Extended attributes draw on the same space, so this is the number of whole inodes that
        // still fit: 3996 free bytes count as 3.
        buf->f_ffree = sbinfo->inode_space_free / BOGO_INODE_SIZE;
    }
    spin_unlock(&sbinfo->stat_lock);
    // The id: the UUID's words, read little-endian, folded into two.
    u32 w[4];
    for (int i = 0; i < 4; i++) {
        const u8 *b = sb->s_uuid + 4 * i;
        w[i] = u32(b[0]) | u32(b[1]) << 8 | u32(b[2]) << 16 | u32(b[3]) << 24;
    }
    buf->f_fsid.val[0] = w[0] ^ w[2];
    buf->f_fsid.val[1] = w[1] ^ w[3];
    return 0;
}

static void shmem_put_super(super_block *sb)
{
    // Also called directly when shmem_fill_super fails. Clearing s_fs_info makes a later call
    // return early instead of freeing twice. User mounts have no number batch, and kfree ignores
    // the null.
    shmem_sb_info *sbinfo = SHMEM_SB(sb);
    if (!sbinfo)
        return;
    kfree(sbinfo->inode_number_batch);
    kfree(sbinfo);
    sb->s_fs_info = nullptr;
}

static constexpr super_ops shmem_ops = {
    .alloc_inode = shmem_alloc_inode,
    .destroy_inode = shmem_destroy_inode,
    .free_inode = shmem_free_in_core_inode,
    .drop_inode = inode_just_drop,
    .evict_inode = shmem_evict_inode,
    .put_super = shmem_put_super,
    .statfs = shmem_statfs,
    .show_options = shmem_show_options,
};

// ---- Instances -------------------------------------------------------------------------------

static int shmem_fill_super(super_block *sb, fs_context *fc)
{
    // Sets up a new instance. Limits, operations and the number batch must be in place before the
    // root inode is created, as that goes through the ordinary path: it is allocated by shmem_ops,
    // charged and numbered like any other inode.
    auto *ctx = static_cast<tmpfs_options *>(fc->fs_private);
    auto *sbinfo = static_cast<shmem_sb_info *>(kzalloc(sizeof(shmem_sb_info), GFP_KERNEL));
    if (!sbinfo)
        return -ENOMEM;
    sb->s_fs_info = sbinfo;
    spin_lock_init(&sbinfo->stat_lock);
    spin_lock_init(&sbinfo->shrinklist_lock);
    INIT_LIST_HEAD(&sbinfo->shrinklist);

    if (sb->s_flags & SBF_KERNMOUNT) {
        // The internal instance: no user access and no limits.
        sb->s_flags |= SBF_NOUSER;
    } else {
        if (!(ctx->seen & SHMEM_SEEN_BLOCKS))
            ctx->blocks = shmem_default_max_blocks();
        if (!(ctx->seen & SHMEM_SEEN_INODES))
            ctx->inodes = shmem_default_max_inodes();
        if (!(ctx->seen & SHMEM_SEEN_INUMS))
            ctx->wide_inode_numbers = false;
        sbinfo->no_swap = ctx->no_swap;
    }
    sb->s_export_op = &shmem_export_ops;
    sb->s_flags |= SBF_NOSEC | SBF_POSIXACL;
    sb->s_d_flags |= DF_NO_CACHE;
    sb->s_maxbytes = MAX_LFS_FILESIZE;
    sb->s_blocksize = PAGE_SIZE;
    sb->s_blocksize_bits = PAGE_SHIFT;
    sb->s_magic = TMPFS_MAGIC;
    sb->s_op = &shmem_ops;
    sb->s_time_gran = 1;
    sb->s_xattr = shmem_xattr_handlers;
    uuid_t uuid;
    uuid_gen(&uuid);
    memcpy(sb->s_uuid, &uuid, sizeof(sb->s_uuid));
    sb->s_uuid_len = sizeof(sb->s_uuid);

    // For the internal instance the context's zeroes arrive here unchanged, which makes it
    // unlimited.
    sbinfo->block_limit = u32(ctx->blocks);
    sbinfo->inode_limit = u32(ctx->inodes);
    sbinfo->inode_space_free = u32(ctx->inodes * BOGO_INODE_SIZE);
    if (sb->s_flags & SBF_KERNMOUNT) {
        sbinfo->inode_number_batch = static_cast<u64 *>(kzalloc(sizeof(u64), GFP_KERNEL));
        if (!sbinfo->inode_number_batch)
            goto failed;
    }
    sbinfo->wide_inode_numbers = ctx->wide_inode_numbers;
    sbinfo->root_uid = ctx->uid;
    sbinfo->root_gid = ctx->gid;
    sbinfo->root_mode = ctx->mode;
    sbinfo->memory_policy = nullptr;
    sbinfo->blocks_used = 0;
    {
        inode *root = __shmem_get_inode(&nop_mnt_idmap, sb, nullptr, umode_t(S_IFDIR | sbinfo->root_mode), 0,
                                        VM_NORESERVE);
        if (IS_ERR(root))
            goto failed;
        // The owner comes from the options, replacing the one that inode_init_owner chose.
        root->i_uid = sbinfo->root_uid;
        root->i_gid = sbinfo->root_gid;
        sb->s_root = d_make_root(root);
        if (!sb->s_root)
            goto failed;
    }
    return 0;
failed:
    shmem_put_super(sb);
    return -ENOMEM;
}

// get_tree_nodev makes a new super block for each mount, so instances share no accounting.
static int shmem_get_tree(fs_context *fc) { return get_tree_nodev(fc, shmem_fill_super); }

static void shmem_free_fc(fs_context *fc)
{
    kfree(fc->fs_private);
    fc->fs_private = nullptr;
}

static constexpr fs_context_ops shmem_fs_context_ops = {
    .free = shmem_free_fc,
    .parse_param = shmem_parse_one,
    .parse_monolithic = shmem_parse_monolithic,
    .get_tree = shmem_get_tree,
    .reconfigure = shmem_reconfigure,
};

int shmem_init_fs_context(fs_context *fc)
{
    // The zeroed context means no option seen and no limits. The rest starts with the mounting
    // task's ids and mode 01777, world-writable with the sticky bit.
    auto *ctx = static_cast<tmpfs_options *>(kzalloc(sizeof(tmpfs_options), GFP_KERNEL));
    if (!ctx)
        return -ENOMEM;
    ctx->mode = 01777;
    ctx->uid = current_fsuid();
    ctx->gid = current_fsgid();
    fc->fs_private = ctx;
    fc->ops = &shmem_fs_context_ops;
    fc->sb_flags |= SBF_I_VERSION;
    return 0;
}

constinit fs_type shmem_fs_type = {
    .name = "tmpfs",
    .fs_flags = FS_USERNS_MOUNT | FS_ALLOW_IDMAP | FS_MGTIME,
    .init_fs_context = shmem_init_fs_context,
    .parameters = shmem_fs_parameters,
    .kill_sb = kill_anon_super,
};

// ---- Start-up --------------------------------------------------------------------------------

static constinit sysfs_attribute *tmpfs_feature_attrs[] = {nullptr};
// The list holds nothing but its terminator, so the group amounts to an empty "features"
// directory.
static constinit attribute_group tmpfs_feature_group = {
    .name = "features",
    .attrs = tmpfs_feature_attrs,
};

static int tmpfs_sysfs_init()
{
    kobject *tmpfs_kobj = kobject_create_and_add("tmpfs", fs_kobj);
    if (!tmpfs_kobj)
        return -ENOMEM;
    int ret = sysfs_create_group(tmpfs_kobj, &tmpfs_feature_group);
    // Dropping the only reference removes the "tmpfs" directory again.
    if (ret)
        kobject_put(tmpfs_kobj);
    return ret;
}

void shmem_init()
{
    // SLABF_PANIC stops the boot if the cache cannot be made, so the result needs no check.
    shmem_inode_cachep = kmem_cache_create("shmem_inode_cache", sizeof(shmem_inode_info), 0,
                                           SLABF_PANIC, shmem_init_inode);
    int error = register_filesystem(&shmem_fs_type);
    if (error) {
        pr_err("Could not register tmpfs\n");
        goto out2;
    }
    shm_mnt = kern_mount(&shmem_fs_type);
    if (IS_ERR(shm_mnt)) {
        error = int(PTR_ERR(shm_mnt));
        pr_err("Could not kern_mount tmpfs\n");
        goto out1;
    }
    error = tmpfs_sysfs_init();
    if (error) {
        pr_err("Could not init tmpfs sysfs\n");
        kern_unmount(shm_mnt);
        goto out1;
    }
    return;
// The labels undo the steps in reverse, each falling through to the next. shm_mnt ends up as an
// error pointer, not null, so its users have to test it with IS_ERR.
out1:
    unregister_filesystem(&shmem_fs_type);
out2:
    kmem_cache_destroy(shmem_inode_cachep);
    shmem_inode_cachep = nullptr;
    shm_mnt = ERR_PTR<vfsmount>(error);
}

} // namespace vorel
