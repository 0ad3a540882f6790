// ramfs: the simplest real file system.  Files live only in the page cache (their pages are
// unevictable, so nothing is ever lost to reclaim) and directories only in the dentry cache;
// names, links, attributes and the page-cache operations come from the in-memory library.
// ramfs adds inode creation, the one mount option "mode" (the root's permission bits) and its
// tables.  Each mount is an instance of its own, mountable in user namespaces.
#include <asm/layout.h>
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/fs_context.h>
#include <vorel/init.h>
#include <vorel/libfs_dir.h>
#include <vorel/mm.h>
#include <vorel/mnt_idmapping.h>
#include <vorel/sched.h>
#include <vorel/namei.h>
#include <vorel/pagemap.h>
#include <vorel/ramfs.h>
#include <vorel/splice.h>
#include <vorel/seq_file.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

// Implements a file system with no backing store, in which ramfs_get_inode makes every inode, the
// root included, and picks its operation tables by file type. A mount starts in
// ramfs_init_fs_context, which allocates the instance record with this default mode;
// ramfs_parse_param may change it, and ramfs_fill_super then builds the root directory from it.
// The directory methods create an inode and bind it to a dentry, which is the only record of the
// name. The instance record passes from the mount context to the super block, and its holder at
// teardown frees it.
constexpr umode_t RAMFS_DEFAULT_MODE = 0755;

// One per super block (and per mount context until the super block takes it over).
struct ramfs_instance {
    // Permission bits only; ramfs_fill_super adds the directory type.
    umode_t mode;
};

// Declared early because ramfs_get_inode refers to the table while the table's methods call
// ramfs_get_inode.
extern const inode_ops ramfs_dir_inode_operations;

static const inode_ops ramfs_file_inode_operations = {
    .setattr = simple_setattr,
    .getattr = simple_getattr,
};

static unsigned long ramfs_mmu_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
                                                 unsigned long pgoff, unsigned long flags)
{
    return mm_get_unmapped_area(current->mm, file, addr, len, pgoff, flags);
}

static const file_ops ramfs_file_operations = {
    .llseek = generic_file_llseek,
    .read_iter = generic_file_read_iter,
    .write_iter = generic_file_write_iter,
    .fsync = noop_fsync,
    .get_unmapped_area = ramfs_mmu_get_unmapped_area,
    .splice_write = iter_file_splice_write,
    .splice_read = filemap_splice_read,
    .mmap_prepare = generic_file_mmap_prepare,
};

inode *ramfs_get_inode(super_block *sb, const inode *dir, umode_t mode, u32 dev)
{
    // The new inode carries one reference, which the caller must pass to a dentry or drop with
    // iput.
    inode *inode = new_inode(sb);
    if (!inode)
        return nullptr;
    inode->i_ino = get_next_ino();
    // A null dir, as for the root, means there is no parent to inherit from; otherwise a
    // set-group-ID parent passes on its group.
    inode_init_owner(&nop_mnt_idmap, inode, dir, mode);
    inode->i_mapping->aops = &ram_aops;
    inode->i_mapping->alloc_gfp = GFP_HIGHUSER;
    set_bit(AS_UNEVICTABLE, &inode->i_mapping->as_flags);
    simple_inode_init_ts(inode);
    switch (mode & S_IFMT) {
    case S_IFREG:
        inode->i_op = &ramfs_file_inode_operations;
        inode->i_fop = &ramfs_file_operations;
        break;
    case S_IFDIR:
        inode->i_op = &ramfs_dir_inode_operations;
        inode->i_fop = &simple_dir_operations;
        // A directory starts with two links: its name and its own ".".
        inc_nlink(inode);
        break;
    case S_IFLNK:
        inode->i_op = &page_symlink_inode_operations;
        // Undoes the high-memory choice made above for all inodes, because a symlink's target is
        // read through the page's direct kernel address.
        inode_nohighmem(inode);
        break;
    default:
        // Device nodes, FIFOs and sockets land here; this is the only use of dev.
        init_special_inode(inode, mode, dev);
        break;
    }
    return inode;
}

static int ramfs_mknod(mnt_idmap *, inode *dir, dentry *dentry, umode_t mode, u32 dev)
{
    inode *inode = ramfs_get_inode(dir->i_sb, dir, mode, dev);
    if (!inode)
        return -ENOSPC;
    // Pins the dentry. Without the pin the name, and the file with it, would vanish once nobody
    // was using it.
    d_make_persistent(dentry, inode);
    // The inner call returns the time it set, so both directory timestamps are identical.
    inode_set_mtime_to_ts(dir, inode_set_ctime_current(dir));
    return 0;
}

static dentry *ramfs_mkdir(mnt_idmap *idmap, inode *dir, dentry *dentry, umode_t mode)
{
    int ret = ramfs_mknod(idmap, dir, dentry, mode | S_IFDIR, 0);
    // The child's ".." is a link to the parent, so a parent with 2 links has 3 after its first
    // subdirectory. It is counted only once creation has succeeded.
    if (!ret)
        inc_nlink(dir);
    // A result of 0 becomes a null pointer, which tells the caller that the dentry it passed in
    // was the one used.
    return ERR_PTR<struct dentry>(ret);
}

static int ramfs_create(mnt_idmap *idmap, inode *dir, dentry *dentry, umode_t mode, bool)
{
    return ramfs_mknod(idmap, dir, dentry, mode | S_IFREG, 0);
}

static int ramfs_symlink(mnt_idmap *, inode *dir, dentry *dentry, const char *symname)
{
    inode *inode = ramfs_get_inode(dir->i_sb, dir, S_IFLNK | 0777, 0);
    if (!inode)
        return -ENOSPC;
    // The length includes the terminator: "abc" is stored as 4 bytes.
    int error = page_symlink(inode, symname, int(strlen(symname)) + 1);
    if (error) {
        // No dentry owns the inode yet, so dropping this reference frees it along with any page
        // already attached.
        iput(inode);
        return error;
    }
    d_make_persistent(dentry, inode);
    inode_set_mtime_to_ts(dir, inode_set_ctime_current(dir));
    return 0;
}

static int ramfs_tmpfile(mnt_idmap *, inode *dir, struct file *file, umode_t mode)
{
    inode *inode = ramfs_get_inode(dir->i_sb, dir, mode, 0);
    if (!inode)
        return -ENOSPC;
    // The inode gets no name, so the directory's timestamps stay as they are and the file goes
    // away after its last close unless it is linked in first.
    d_tmpfile(file, inode);
    return finish_open(file, file->f_path.dentry, nullptr);
}

const inode_ops ramfs_dir_inode_operations = {
    .lookup = simple_lookup,
    .create = ramfs_create,
    .link = simple_link,
    .unlink = simple_unlink,
    .symlink = ramfs_symlink,
    .mkdir = ramfs_mkdir,
    .rmdir = simple_rmdir,
    .mknod = ramfs_mknod,
    .rename = simple_rename,
    .tmpfile = ramfs_tmpfile,
};

static int ramfs_show_options(seq_file *m, dentry *root)
{
    auto *fsi = static_cast<ramfs_instance *>(root->d_sb->s_fs_info);
    // The default is left out; a root mode of 0700 shows as ",mode=700", the comma joining it to
    // the options before it.
    if (fsi->mode != RAMFS_DEFAULT_MODE)
        seq_printf(m, ",mode=%o", unsigned(fsi->mode));
    return 0;
}

static const super_ops ramfs_ops = {
    .drop_inode = inode_just_drop,
    .statfs = simple_statfs,
    .show_options = ramfs_show_options,
};

enum ramfs_param { Opt_mode };

// The mode is octal: the entry's data is the number base.
static const fs_param_spec ramfs_fs_parameters[] = {
    {.name = "mode", .type = fs_param_is_u32, .opt = Opt_mode, .flags = 0, .data = reinterpret_cast<const void *>(8)},
    {},
};

static int ramfs_parse_param(fs_context *fc, fs_parameter *param)
{
    auto *fsi = static_cast<ramfs_instance *>(fc->s_fs_info);
    fs_parse_result result;
    int opt = fs_parse(fc, ramfs_fs_parameters, param, &result);
    if (opt == -ENOPARAM) {
        // A key missing from the table may still be the mount source, which this helper takes.
        opt = vfs_parse_fs_param_source(fc, param);
        // Options ramfs does not know never fail a mount.
        if (opt == -ENOPARAM)
            return 0;
        return opt;
    }
    if (opt < 0)
        return opt;
    if (opt == Opt_mode)
        fsi->mode = umode_t(result.uint_32 & S_IALLUGO);
    return 0;
}

static int ramfs_fill_super(super_block *sb, fs_context *fc)
{
    auto *fsi = static_cast<ramfs_instance *>(sb->s_fs_info);
    sb->s_maxbytes = MAX_LFS_FILESIZE;
    sb->s_blocksize = PAGE_SIZE;
    sb->s_blocksize_bits = PAGE_SHIFT;
    sb->s_magic = RAMFS_MAGIC;
    sb->s_op = &ramfs_ops;
    sb->s_d_flags = DF_NO_CACHE;
    sb->s_time_gran = 1;
    inode *inode = ramfs_get_inode(sb, nullptr, S_IFDIR | fsi->mode, 0);
    // One check covers two failures: d_make_root returns null for a null inode, and it releases
    // the inode itself if the dentry cannot be allocated.
    sb->s_root = d_make_root(inode);
    if (!sb->s_root)
        return -ENOMEM;
    return 0;
}

static int ramfs_get_tree(fs_context *fc) { return get_tree_nodev(fc, ramfs_fill_super); }

// Once a super block has taken the record, the context's pointer is null and kfree does nothing;
// otherwise the mount never got that far and the record is freed here.
static void ramfs_free_fc(fs_context *fc) { kfree(fc->s_fs_info); }

static constexpr fs_context_ops ramfs_context_ops = {
    .free = ramfs_free_fc,
    .parse_param = ramfs_parse_param,
    .get_tree = ramfs_get_tree,
};

static int ramfs_init_fs_context(fs_context *fc)
{
    auto *fsi = static_cast<ramfs_instance *>(kzalloc(sizeof(ramfs_instance), GFP_KERNEL));
    if (!fsi)
        return -ENOMEM;
    fsi->mode = RAMFS_DEFAULT_MODE;
    fc->s_fs_info = fsi;
    fc->ops = &ramfs_context_ops;
    return 0;
}

static void ramfs_kill_sb(super_block *sb)
{
    // Frees the record the super block took over from the mount context.
    kfree(sb->s_fs_info);
    kill_anon_super(sb);
}

constinit fs_type ramfs_fs_type = {
    .name = "ramfs",
    .fs_flags = FS_USERNS_MOUNT,
    .init_fs_context = ramfs_init_fs_context,
    .parameters = ramfs_fs_parameters,
    .kill_sb = ramfs_kill_sb,
};

int init_ramfs_fs() { return register_filesystem(&ramfs_fs_type); }
fs_initcall(init_ramfs_fs);

} // namespace vorel
