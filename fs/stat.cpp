// File attributes: the byte accounting of inodes, the conversions between mode bits, file-type
// codes and directory-entry types, and readlink.
#include <asm/ptrace.h>
#include <uapi/vorel/dirent.h>
#include <uapi/vorel/fcntl.h>
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/namei.h>
#include <vorel/spinlock.h>
#include <vorel/stat.h>

namespace vorel {

// ---- Inode bytes ------------------------------------------------------------------------------

void __inode_add_bytes(inode *inode, loff_t bytes)
{
    inode->i_blocks += u64(bytes >> 9);
    inode->i_bytes = u16(inode->i_bytes + (bytes & 511));
    if (inode->i_bytes >= 512) {
        inode->i_blocks++;
        inode->i_bytes = u16(inode->i_bytes - 512);
    }
}

void __inode_sub_bytes(inode *inode, loff_t bytes)
{
    inode->i_blocks -= u64(bytes >> 9);
    unsigned rem = unsigned(bytes & 511);
    if (inode->i_bytes < rem) {
        inode->i_blocks--;
        inode->i_bytes = u16(inode->i_bytes + 512);
    }
    inode->i_bytes = u16(inode->i_bytes - rem);
}

void inode_add_bytes(inode *inode, loff_t bytes)
{
    spin_lock(&inode->inode_spinlock);
    __inode_add_bytes(inode, bytes);
    spin_unlock(&inode->inode_spinlock);
}

void inode_sub_bytes(inode *inode, loff_t bytes)
{
    spin_lock(&inode->inode_spinlock);
    __inode_sub_bytes(inode, bytes);
    spin_unlock(&inode->inode_spinlock);
}

loff_t __inode_get_bytes(const inode *inode) { return loff_t(inode->i_blocks << 9) + inode->i_bytes; }

loff_t inode_get_bytes(inode *inode)
{
    spin_lock(&inode->inode_spinlock);
    loff_t ret = __inode_get_bytes(inode);
    spin_unlock(&inode->inode_spinlock);
    return ret;
}

void inode_set_bytes(inode *inode, loff_t bytes)
{
    inode->i_blocks = u64(bytes >> 9);
    inode->i_bytes = u16(bytes & 511);
}

// ---- File types -------------------------------------------------------------------------------

// By mode type (mode >> 12).
static constexpr unsigned char ftype_by_mode[16] = {
    FT_UNKNOWN, FT_FIFO, FT_CHRDEV, FT_UNKNOWN, FT_DIR,  FT_UNKNOWN, FT_BLKDEV, FT_UNKNOWN,
    FT_REG_FILE, FT_UNKNOWN, FT_SYMLINK, FT_UNKNOWN, FT_SOCK, FT_UNKNOWN, FT_UNKNOWN, FT_UNKNOWN,
};
static constexpr unsigned char dtype_by_ftype[FT_MAX] = {DT_UNKNOWN, DT_REG,  DT_DIR,  DT_CHR,
                                                         DT_BLK,     DT_FIFO, DT_SOCK, DT_LNK};

unsigned char fs_umode_to_ftype(umode_t mode) { return ftype_by_mode[(mode & S_IFMT) >> 12]; }

unsigned char fs_ftype_to_dtype(unsigned int filetype)
{
    return filetype < FT_MAX ? dtype_by_ftype[filetype] : DT_UNKNOWN;
}

unsigned char fs_umode_to_dtype(umode_t mode) { return fs_ftype_to_dtype(fs_umode_to_ftype(mode)); }

// ---- readlink ---------------------------------------------------------------------------------

long do_readlinkat(int dfd, const char *pathname, char *buf, int bufsiz)
{
    if (bufsiz <= 0)
        return -EINVAL;
    filename *name = getname_flags(pathname, int(LK_EMPTY));
    if (IS_ERR(name))
        return PTR_ERR(name);
    path p;
    long error = filename_lookup(dfd, name, LK_EMPTY, &p, nullptr);
    if (!error) {
        inode *inode = d_inode(p.dentry);
        // An empty name names the directory descriptor itself, never a link.
        error = name->name[0] ? -EINVAL : -ENOENT;
        if (d_is_symlink(p.dentry) || (inode->i_op && inode->i_op->readlink)) {
            touch_atime(&p);
            error = vfs_readlink(p.dentry, buf, bufsiz);
        }
        path_put(&p);
    }
    putname(name);
    return error;
}

long sys_readlink(const pt_regs *regs)
{
    return do_readlinkat(AT_FDCWD, reinterpret_cast<const char *>(regs->gpr[3]), reinterpret_cast<char *>(regs->gpr[4]),
                         int(regs->gpr[5]));
}

long sys_readlinkat(const pt_regs *regs)
{
    return do_readlinkat(int(regs->gpr[3]), reinterpret_cast<const char *>(regs->gpr[4]),
                         reinterpret_cast<char *>(regs->gpr[5]), int(regs->gpr[6]));
}

} // namespace vorel
