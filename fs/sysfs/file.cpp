// sysfs attribute files: the kernfs operation variants chosen by the attribute's mode and
// the presence of show and store (or of a binary attribute's read, write and mmap), the
// read and write paths into them, and the file calls of kobjects.
#include "sysfs.h"

#include <vorel/bug.h>
#include <vorel/dump_stack.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/kernel.h>
#include <vorel/printk.h>
#include <vorel/seq_file.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>

namespace vorel {

// The kobject of an attribute file: its parent directory's.
static kobject *sysfs_file_kobj(kernfs_node *kn)
{
    // The read lock covers loading the parent pointer and reading its priv. No reference is taken
    // on the kobject returned.
    rcu_read_lock();
    auto *kobj = static_cast<kobject *>(rcu_dereference(kn->parent)->priv);
    rcu_read_unlock();
    return kobj;
}

static const sysfs_ops *sysfs_file_ops(kernfs_node *kn)
{
    kobject *kobj = sysfs_file_kobj(kn);
    return kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
}

// Reads of a normal attribute: show fills one zeroed page of the seq_file's buffer.
static int sysfs_kf_seq_show(seq_file *sf, void *)
{
    auto *of = static_cast<kernfs_open_file *>(sf->private_);
    kobject *kobj = sysfs_file_kobj(of->kn);
    const sysfs_ops *ops = sysfs_file_ops(of->kn);
    char *buf;

    if (WARN_ON_ONCE(!ops->show))
        return -EINVAL;

    // Less than a page left: overflow, and the engine retries with a larger buffer.
    size_t room = seq_get_buf(sf, &buf);
    if (room < SYSFS_PAGE) {
        seq_commit(sf, -1);
        return 0;
    }
    // A show that reports more bytes than it wrote then yields zeros, not old buffer contents.
    memset(buf, 0, SYSFS_PAGE);

    ssize_t count = ops->show(kobj, static_cast<sysfs_attribute *>(of->kn->priv), buf);
    if (count < 0)
        return int(count);

    // The page must keep its terminating NUL.
    if (count >= ssize_t(SYSFS_PAGE)) {
        printk("fill_read_buffer: %pS returned bad count\n", reinterpret_cast<void *>(ops->show));
        count = SYSFS_PAGE - 1;
    }
    seq_commit(sf, int(count));
    return 0;
}

// A node size of 0 sets no limit, and pos and count pass through as given. Otherwise the request
// is cut at the end: with size 100, pos 90 and count 20, the callback gets count 10, and pos 100
// returns 0 as end of file.
static ssize_t sysfs_kf_bin_read(kernfs_open_file *of, char *buf, size_t count, loff_t pos)
{
    auto *battr = static_cast<const sysfs_bin_attribute *>(of->kn->priv);
    kobject *kobj = sysfs_file_kobj(of->kn);
    loff_t size = of->kn->attr.size;

    if (!count)
        return 0;
    if (size) {
        if (pos >= size)
            return 0;
        if (pos + loff_t(count) > size)
            count = size_t(size - pos);
    }
    if (!battr->read)
        return -EIO;
    return battr->read(of->file, kobj, battr, buf, pos, count);
}

// Reads of a preallocated attribute: show fills the open file's own buffer.
static ssize_t sysfs_kf_read(kernfs_open_file *of, char *buf, size_t count, loff_t pos)
{
    const sysfs_ops *ops = sysfs_file_ops(of->kn);
    kobject *kobj = sysfs_file_kobj(of->kn);

    // show is told no length, so it must get the open file's own buffer and not one sized for this
    // request.
    if (WARN_ON_ONCE(buf != of->prealloc_buf))
        return 0;
    ssize_t len = ops->show(kobj, static_cast<sysfs_attribute *>(of->kn->priv), buf);
    if (len < 0)
        return len;
    // show produces the whole value at each read, so the first pos bytes are dropped by sliding
    // the rest down. With len 10 and pos 4, 6 bytes move to the front, and a count of 4 then
    // returns 4. The ranges can overlap, hence memmove.
    if (pos) {
        if (len <= pos)
            return 0;
        len -= ssize_t(pos);
        memmove(buf, buf + pos, size_t(len));
    }
    return ssize_t(min(count, size_t(len)));
}

// Calls store unchecked, because the tables with this handler are chosen only for kinds that have
// one. The offset is ignored, so a write at any position is taken as a value from its start.
static ssize_t sysfs_kf_write(kernfs_open_file *of, char *buf, size_t count, loff_t)
{
    const sysfs_ops *ops = sysfs_file_ops(of->kn);
    kobject *kobj = sysfs_file_kobj(of->kn);
    if (!count)
        return 0;
    return ops->store(kobj, static_cast<sysfs_attribute *>(of->kn->priv), buf, count);
}

static ssize_t sysfs_kf_bin_write(kernfs_open_file *of, char *buf, size_t count, loff_t pos)
{
    auto *battr = static_cast<const sysfs_bin_attribute *>(of->kn->priv);
    kobject *kobj = sysfs_file_kobj(of->kn);
    loff_t size = of->kn->attr.size;

    // Unlike a read, a write that starts at or past a known end fails, with -EFBIG. One that
    // crosses the end is shortened: size 100, pos 90 and count 20 give the callback 10 bytes. Size
    // 0 sets no limit.
    if (size) {
        if (size <= pos)
            return -EFBIG;
        count = min(count, size_t(size - pos));
    }
    if (!count)
        return 0;
    if (!battr->write)
        return -EIO;
    return battr->write(of->file, kobj, battr, buf, pos, count);
}

static int sysfs_kf_bin_mmap(kernfs_open_file *of, vm_area_struct *vma)
{
    auto *battr = static_cast<const sysfs_bin_attribute *>(of->kn->priv);
    return battr->mmap(of->file, sysfs_file_kobj(of->kn), battr, vma);
}

static loff_t sysfs_kf_bin_llseek(kernfs_open_file *of, loff_t offset, int whence)
{
    auto *battr = static_cast<const sysfs_bin_attribute *>(of->kn->priv);
    if (battr->llseek)
        return battr->llseek(of->file, sysfs_file_kobj(of->kn), battr, offset, whence);
    // The generic seek.
    if (whence == SEEK_CUR)
        offset += of->file->f_pos;
    else if (whence != SEEK_SET)
        return -EINVAL;
    // SEEK_END has been refused above. A position beyond the size is accepted here and left for
    // the read and write handlers to deal with.
    if (offset < 0)
        return -EINVAL;
    of->file->f_pos = offset;
    return offset;
}

// When the attribute supplies f_mapping, the open file is switched to the address space it
// returns, so later mappings are tied to that one instead of the sysfs inode's own.
static int sysfs_kf_bin_open(kernfs_open_file *of)
{
    auto *battr = static_cast<const sysfs_bin_attribute *>(of->kn->priv);
    if (battr->f_mapping)
        of->file->f_mapping = battr->f_mapping();
    return 0;
}

static const kernfs_ops sysfs_file_kfops_empty = {};

static const kernfs_ops sysfs_file_kfops_ro = {
    .seq_show = sysfs_kf_seq_show,
};

static const kernfs_ops sysfs_file_kfops_wo = {
    .write = sysfs_kf_write,
};

static const kernfs_ops sysfs_file_kfops_rw = {
    .seq_show = sysfs_kf_seq_show,
    .write = sysfs_kf_write,
};

static const kernfs_ops sysfs_prealloc_kfops_ro = {
    .read = sysfs_kf_read,
    .prealloc = true,
};

static const kernfs_ops sysfs_prealloc_kfops_wo = {
    .prealloc = true,
    .write = sysfs_kf_write,
};

static const kernfs_ops sysfs_prealloc_kfops_rw = {
    .read = sysfs_kf_read,
    .prealloc = true,
    .write = sysfs_kf_write,
};

static const kernfs_ops sysfs_bin_kfops_ro = {
    .read = sysfs_kf_bin_read,
};

static const kernfs_ops sysfs_bin_kfops_wo = {
    .write = sysfs_kf_bin_write,
};

static const kernfs_ops sysfs_bin_kfops_rw = {
    .read = sysfs_kf_bin_read,
    .write = sysfs_kf_bin_write,
};

// read and write are installed whether or not the attribute has them, which is why those two
// handlers test for a null callback and return -EIO.
static const kernfs_ops sysfs_bin_kfops_mmap = {
    .open = sysfs_kf_bin_open,
    .read = sysfs_kf_bin_read,
    .write = sysfs_kf_bin_write,
    .mmap = sysfs_kf_bin_mmap,
    .llseek = sysfs_kf_bin_llseek,
};

void sysfs_warn_dup(kernfs_node *parent, const char *name)
{
    // A failed allocation only loses the path: the warning still comes out, and kfree accepts
    // null.
    auto *buf = static_cast<char *>(kzalloc(SYSFS_PATH_MAX, GFP_KERNEL));
    if (buf)
        kernfs_path(parent, buf, SYSFS_PATH_MAX);
    pr_warn("sysfs: cannot create duplicate filename '%s/%s'\n", buf ? buf : "", name);
    dump_stack();
    kfree(buf);
}

int sysfs_add_file_mode_ns(kernfs_node *parent, const sysfs_attribute *attr, umode_t mode, kuid_t uid, kgid_t gid,
                           const namespace_common *ns)
{
    // The kobject comes from the directory's priv, so a group directory passed by
    // sysfs_add_file_to_group must carry its kobject there, just as the kobject's own directory
    // does.
    auto *kobj = static_cast<kobject *>(parent->priv);
    const sysfs_ops *sysfs_ops = kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
    const kernfs_ops *ops;

    // Every kobject with attributes needs a kind with sysfs operations.
    if (WARN(!sysfs_ops, KERN_ERR "missing sysfs attribute operations for kobject: %s\n", kobject_name(kobj)))
        return -EINVAL;

    // The table follows what the kind's sysfs_ops offers, not the permission bits, so a 0444
    // attribute of a kind with both callbacks still gets a read-write table.
    if (mode & SYSFS_PREALLOC) {
        if (sysfs_ops->show && sysfs_ops->store)
            ops = &sysfs_prealloc_kfops_rw;
        else if (sysfs_ops->show)
            ops = &sysfs_prealloc_kfops_ro;
        else if (sysfs_ops->store)
            ops = &sysfs_prealloc_kfops_wo;
        else
            ops = &sysfs_file_kfops_empty;
    } else {
        if (sysfs_ops->show && sysfs_ops->store)
            ops = &sysfs_file_kfops_rw;
        else if (sysfs_ops->show)
            ops = &sysfs_file_kfops_ro;
        else if (sysfs_ops->store)
            ops = &sysfs_file_kfops_wo;
        else
            ops = &sysfs_file_kfops_empty;
    }

    // The mask keeps just the permission bits. attr itself becomes the node's priv, which the read
    // and write handlers cast back, so it must live as long as the file. SYSFS_PAGE is the size
    // reported, not the length of the value.
    kernfs_node *kn = __kernfs_create_file(parent, attr->name, mode & 0777, uid, gid, SYSFS_PAGE, ops,
                                           const_cast<sysfs_attribute *>(attr), ns);
    if (IS_ERR(kn)) {
        if (PTR_ERR(kn) == -EEXIST)
            sysfs_warn_dup(parent, attr->name);
        return int(PTR_ERR(kn));
    }
    return 0;
}

int sysfs_add_bin_file_mode_ns(kernfs_node *parent, const sysfs_bin_attribute *battr, umode_t mode, size_t size,
                               kuid_t uid, kgid_t gid, const namespace_common *ns)
{
    const sysfs_attribute *attr = &battr->attr;
    const kernfs_ops *ops;

    // mmap is tested first because its table also carries read, write and seek. The other tables
    // have no seek handler, so an attribute's llseek takes effect only together with mmap.
    if (battr->mmap)
        ops = &sysfs_bin_kfops_mmap;
    else if (battr->read && battr->write)
        ops = &sysfs_bin_kfops_rw;
    else if (battr->read)
        ops = &sysfs_bin_kfops_ro;
    else if (battr->write)
        ops = &sysfs_bin_kfops_wo;
    else
        ops = &sysfs_file_kfops_empty;

    kernfs_node *kn = __kernfs_create_file(parent, attr->name, mode & 0777, uid, gid, loff_t(size), ops,
                                           const_cast<sysfs_bin_attribute *>(battr), ns);
    if (IS_ERR(kn)) {
        if (PTR_ERR(kn) == -EEXIST)
            sysfs_warn_dup(parent, attr->name);
        return int(PTR_ERR(kn));
    }
    return 0;
}

int sysfs_create_file_ns(kobject *kobj, const sysfs_attribute *attr, const namespace_common *ns)
{
    if (WARN_ON(!kobj || !kobj->dir || !attr))
        return -EINVAL;
    kuid_t uid;
    kgid_t gid;
    kobject_get_ownership(kobj, &uid, &gid);
    return sysfs_add_file_mode_ns(kobj->dir, attr, attr->mode, uid, gid, ns);
}

int sysfs_create_files(kobject *kobj, const sysfs_attribute *const *ptr)
{
    int err = 0;
    int i;
    for (i = 0; ptr[i] && !err; i++)
        err = sysfs_create_file(kobj, ptr[i]);
    if (err)
        while (--i >= 0)
            sysfs_remove_file(kobj, ptr[i]);
    return err;
}

// The named group's directory or the kobject's own, with a reference.
static kernfs_node *sysfs_group_dir(kobject *kobj, const char *group)
{
    // Both ways return a node with a reference added, so callers drop it with kernfs_put without
    // asking which was taken. A missing group gives null.
    if (group)
        return kernfs_find_and_get(kobj->dir, group);
    kernfs_get(kobj->dir);
    return kobj->dir;
}

int sysfs_add_file_to_group(kobject *kobj, const sysfs_attribute *attr, const char *group)
{
    kernfs_node *parent = sysfs_group_dir(kobj, group);
    if (!parent)
        return -ENOENT;
    kuid_t uid;
    kgid_t gid;
    kobject_get_ownership(kobj, &uid, &gid);
    int error = sysfs_add_file_mode_ns(parent, attr, attr->mode, uid, gid, nullptr);
    kernfs_put(parent);
    return error;
}

int sysfs_chmod_file(kobject *kobj, const sysfs_attribute *attr, umode_t mode)
{
    kernfs_node *kn = kernfs_find_and_get(kobj->dir, attr->name);
    if (!kn)
        return -ENOENT;
    iattr newattrs = {};
    // Permission bits come from the caller, type bits from the node: mode 0600 on a regular file
    // of 0100644 gives 0100600, so the file type cannot change.
    newattrs.ia_mode = umode_t((mode & S_IALLUGO) | (kn->mode & ~S_IALLUGO));
    newattrs.ia_valid = IA_MODE;
    int rc = kernfs_setattr(kn, &newattrs);
    kernfs_put(kn);
    return rc;
}

// Lets an attribute's callback do what would otherwise wait for that callback to finish, such as
// removing its own file. On success the caller holds references on the kobject and the node, and
// must give both back through sysfs_unbreak_active_protection. If the file is not found, the
// kobject reference is dropped and null is returned.
kernfs_node *sysfs_break_active_protection(kobject *kobj, const sysfs_attribute *attr)
{
    kobject_get(kobj);
    kernfs_node *kn = kernfs_find_and_get(kobj->dir, attr->name);
    if (kn)
        kernfs_break_active_protection(kn);
    else
        kobject_put(kobj);
    return kn;
}

void sysfs_unbreak_active_protection(kernfs_node *kn)
{
    // The kobject must be fetched before kernfs_put, which may free the node that leads to it.
    auto *kobj = static_cast<kobject *>(kn->parent->priv);
    kernfs_unbreak_active_protection(kn);
    kernfs_put(kn);
    kobject_put(kobj);
}

// dir and attr each narrow the target: with both null the kobject's directory node is notified,
// with attr alone a file in it, with both a file in a subdirectory. A name that is not found makes
// the call do nothing.
void sysfs_notify(kobject *kobj, const char *dir, const char *attr)
{
    kernfs_node *kn = kobj->dir;
    if (!kn)
        return;
    if (dir)
        kn = kernfs_find_and_get(kn, dir);
    else
        kernfs_get(kn);
    if (kn && attr) {
        kernfs_node *file = kernfs_find_and_get(kn, attr);
        kernfs_put(kn);
        kn = file;
    }
    if (kn) {
        kernfs_notify(kn);
        kernfs_put(kn);
    }
}

void sysfs_remove_file_ns(kobject *kobj, const sysfs_attribute *attr, const namespace_common *ns)
{
    kernfs_remove_by_name_ns(kobj->dir, attr->name, ns);
}

// For a callback that removes its own file. An ordinary removal waits for running callbacks, and
// so would wait for its own caller; kernfs_remove_self avoids that. When several callers race,
// true goes to the one that did the removal.
bool sysfs_remove_file_self(kobject *kobj, const sysfs_attribute *attr)
{
    kernfs_node *kn = kernfs_find_and_get(kobj->dir, attr->name);
    if (WARN_ON_ONCE(!kn))
        return false;
    bool ret = kernfs_remove_self(kn);
    kernfs_put(kn);
    return ret;
}

void sysfs_remove_files(kobject *kobj, const sysfs_attribute *const *ptr)
{
    for (int i = 0; ptr[i]; i++)
        sysfs_remove_file(kobj, ptr[i]);
}

void sysfs_remove_file_from_group(kobject *kobj, const sysfs_attribute *attr, const char *group)
{
    kernfs_node *parent = sysfs_group_dir(kobj, group);
    if (parent) {
        kernfs_remove_by_name(parent, attr->name);
        kernfs_put(parent);
    }
}

int sysfs_create_bin_file(kobject *kobj, const sysfs_bin_attribute *attr)
{
    if (WARN_ON(!kobj || !kobj->dir || !attr))
        return -EINVAL;
    kuid_t uid;
    kgid_t gid;
    kobject_get_ownership(kobj, &uid, &gid);
    return sysfs_add_bin_file_mode_ns(kobj->dir, attr, attr->attr.mode, attr->size, uid, gid, nullptr);
}

void sysfs_remove_bin_file(kobject *kobj, const sysfs_bin_attribute *attr)
{
    kernfs_remove_by_name(kobj->dir, attr->attr.name);
}

int sysfs_kn_change_owner(kernfs_node *kn, kuid_t kuid, kgid_t kgid)
{
    iattr newattrs = {};
    newattrs.ia_valid = IA_UID | IA_GID;
    newattrs.ia_uid = kuid;
    newattrs.ia_gid = kgid;
    return kernfs_setattr(kn, &newattrs);
}

int sysfs_file_change_owner(kobject *kobj, const char *name, kuid_t kuid, kgid_t kgid)
{
    if (!name)
        return -EINVAL;
    if (!kobj->in_sysfs)
        return -EINVAL;
    kernfs_node *kn = kernfs_find_and_get(kobj->dir, name);
    if (!kn)
        return -ENOENT;
    int error = sysfs_kn_change_owner(kn, kuid, kgid);
    kernfs_put(kn);
    return error;
}

int sysfs_change_owner(kobject *kobj, kuid_t kuid, kgid_t kgid)
{
    if (!kobj->in_sysfs)
        return -EINVAL;
    // The kobject's directory first.
    int error = sysfs_kn_change_owner(kobj->dir, kuid, kgid);
    if (error)
        return error;
    const kobj_type *ktype = kobj->ktype;
    if (ktype) {
        // The owner of the kind's default groups too.
        error = sysfs_groups_change_owner(kobj, ktype->default_groups, kuid, kgid);
        // Changes already made stay in place on failure, the directory's included.
        if (error)
            return error;
    }
    return 0;
}

// buf must be the start of a page, which the low-bits test checks; to write further in, use
// sysfs_emit_at. vscnprintf returns the characters stored, not those wanted, so the result is at
// most SYSFS_PAGE - 1 and passes the check in sysfs_kf_seq_show.
int sysfs_emit(char *buf, const char *fmt, ...)
{
    if (WARN(!buf || (reinterpret_cast<uintptr_t>(buf) & (SYSFS_PAGE - 1)), "invalid sysfs_emit: buf:%p\n", buf))
        return 0;
    va_list args;
    va_start(args, fmt);
    int len = vscnprintf(buf, SYSFS_PAGE, fmt, args);
    va_end(args);
    return len;
}

// buf is still the page start, and at is the offset to write at. The result counts only the
// characters added here, so a show method has to sum them. With at equal to SYSFS_PAGE - 10 there
// is room for 9 characters and the NUL.
int sysfs_emit_at(char *buf, int at, const char *fmt, ...)
{
    if (WARN(!buf || (reinterpret_cast<uintptr_t>(buf) & (SYSFS_PAGE - 1)) || at < 0 || at >= int(SYSFS_PAGE),
             "invalid sysfs_emit_at: buf:%p at:%d\n", buf, at))
        return 0;
    va_list args;
    va_start(args, fmt);
    int len = vscnprintf(buf + at, SYSFS_PAGE - size_t(at), fmt, args);
    va_end(args);
    return len;
}

// Does no range check of its own: it relies on sysfs_kf_bin_read having cut count to the file's
// size, so the attribute needs a nonzero size no larger than the memory at private_.
ssize_t sysfs_bin_attr_simple_read(struct file *, kobject *, const sysfs_bin_attribute *attr, char *buf, loff_t off,
                                   size_t count)
{
    memcpy(buf, static_cast<const char *>(attr->private_) + off, count);
    return ssize_t(count);
}

} // namespace vorel
