// Bad inodes: a file system that cannot read an inode marks it bad, after which every operation
// on it fails with -EIO and opening it fails with -EIO.
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fs.h>

namespace vorel {

// Stub operations that ignore their arguments and fail at once, collected in two constant tables
// that make_bad_inode installs on an inode. Stubs with an integer result return -EIO directly;
// those returning a pointer wrap it with ERR_PTR, so a caller has to test them with IS_ERR and not
// against null. The address of the inode table doubles as the mark of a bad inode: is_bad_inode
// compares i_op with it, and no separate flag is kept.
static int bad_file_open(inode *, struct file *) { return -EIO; }

static constexpr file_ops bad_file_table = {.open = bad_file_open};

static dentry *bad_inode_lookup(inode *, dentry *, unsigned int) { return static_cast<dentry *>(ERR_PTR(-EIO)); }
static const char *bad_inode_get_link(dentry *, inode *, delayed_call *) { return static_cast<const char *>(ERR_PTR(-EIO)); }
static int bad_inode_permission(mnt_idmap *, inode *, int) { return -EIO; }
static posix_acl *bad_inode_get_acl(inode *, int, bool) { return static_cast<posix_acl *>(ERR_PTR(-EIO)); }
static int bad_inode_readlink(dentry *, char *, int) { return -EIO; }
static int bad_inode_create(mnt_idmap *, inode *, dentry *, umode_t, bool) { return -EIO; }
static int bad_inode_link(dentry *, inode *, dentry *) { return -EIO; }
static int bad_inode_unlink(inode *, dentry *) { return -EIO; }
static int bad_inode_symlink(mnt_idmap *, inode *, dentry *, const char *) { return -EIO; }
static dentry *bad_inode_mkdir(mnt_idmap *, inode *, dentry *, umode_t) { return static_cast<dentry *>(ERR_PTR(-EIO)); }
static int bad_inode_rmdir(inode *, dentry *) { return -EIO; }
static int bad_inode_mknod(mnt_idmap *, inode *, dentry *, umode_t, u32) { return -EIO; }
static int bad_inode_rename2(mnt_idmap *, inode *, dentry *, inode *, dentry *, unsigned int) { return -EIO; }
static int bad_inode_setattr(mnt_idmap *, dentry *, iattr *) { return -EIO; }
static int bad_inode_getattr(mnt_idmap *, const path *, stat_attrs *, u32, unsigned int) { return -EIO; }
static ssize_t bad_inode_listxattr(dentry *, char *, size_t) { return -EIO; }
static int bad_inode_fiemap(inode *, fiemap_extent_info *, u64, u64) { return -EIO; }
static int bad_inode_update_time(inode *, int, int) { return -EIO; }
static int bad_inode_atomic_open(inode *, dentry *, struct file *, unsigned, umode_t) { return -EIO; }
static int bad_inode_tmpfile(mnt_idmap *, inode *, struct file *, umode_t) { return -EIO; }
static int bad_inode_set_acl(mnt_idmap *, dentry *, posix_acl *, int) { return -EIO; }

// There must be one instance of this table, since its address identifies a bad inode. The slots
// set to null have no failing stub, so a caller sees them as operations the inode does not offer.
static constexpr inode_ops bad_inode_table = {
    .lookup = bad_inode_lookup,
    .get_link = bad_inode_get_link,
    .permission = bad_inode_permission,
    .get_acl = bad_inode_get_acl,
    .readlink = bad_inode_readlink,
    .create = bad_inode_create,
    .link = bad_inode_link,
    .unlink = bad_inode_unlink,
    .symlink = bad_inode_symlink,
    .mkdir = bad_inode_mkdir,
    .rmdir = bad_inode_rmdir,
    .mknod = bad_inode_mknod,
    .rename = bad_inode_rename2,
    .setattr = bad_inode_setattr,
    .getattr = bad_inode_getattr,
    .listxattr = bad_inode_listxattr,
    .fiemap = bad_inode_fiemap,
    .update_time = bad_inode_update_time,
    .flush_lazytime = nullptr,
    .atomic_open = bad_inode_atomic_open,
    .tmpfile = bad_inode_tmpfile,
    .get_dentry_acl = nullptr,
    .set_acl = bad_inode_set_acl,
    .fileattr_set = nullptr,
    .fileattr_get = nullptr,
    .get_offset_ctx = nullptr,
};

void make_bad_inode(inode *inode)
{
    // Unhashing comes first, so that a later lookup by inode number does not find this inode while
    // its fields are being replaced.
    remove_inode_hash(inode);
    // A regular file with no permission bits gives the inode a defined type, whatever was read of
    // it before.
    inode->i_mode = S_IFREG;
    simple_inode_init_ts(inode);
    inode->i_op = &bad_inode_table;
    // Clears this one bit and leaves the other operation flags as they were.
    inode->i_opflags &= ~IOPF_XATTR;
    inode->i_fop = &bad_file_table;
}

// True from the moment make_bad_inode has stored i_op.
bool is_bad_inode(inode *inode) { return inode->i_op == &bad_inode_table; }

} // namespace vorel
