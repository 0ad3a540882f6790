// The registry of file-system types: a singly linked list through each type's next field, in
// registration order, under a reader-writer lock (readers: lookups and the /proc listing;
// writers: register and unregister); a lookup takes a module reference on the type's owner
// inside the lock, so a found type stays valid after it.  A missing type is asked of user space
// as the module "fs-NAME".
#include <vorel/bug.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/init.h>
#include <vorel/module.h>
#include <vorel/printk.h>
#include <vorel/proc_fs.h>
#include <vorel/rcupdate.h>
#include <vorel/seq_file.h>
#include <vorel/spinlock.h>
#include <vorel/string.h>

namespace vorel {

static constinit fs_type *file_systems = nullptr;
static constinit rwlock_t file_systems_lock;

fs_type *get_filesystem(fs_type *fs)
{
    __module_get(fs->owner);
    return fs;
}

void put_filesystem(fs_type *fs) { module_put(fs->owner); }

// The link that holds the type whose name is exactly the len characters, or the final empty
// link when there is none.
static fs_type **find_filesystem(const char *name, size_t len)
{
    fs_type **p;
    for (p = &file_systems; *p; p = &(*p)->next)
        if (strncmp((*p)->name, name, len) == 0 && !(*p)->name[len])
            break;
    return p;
}

int register_filesystem(fs_type *fs)
{
    BUG_ON(strchr(fs->name, '.'));
    if (fs->next)
        return -EBUSY;
    int res = 0;
    write_lock(&file_systems_lock);
    fs_type **p = find_filesystem(fs->name, strlen(fs->name));
    if (*p)
        res = -EBUSY;
    else
        *p = fs;
    write_unlock(&file_systems_lock);
    return res;
}

int unregister_filesystem(fs_type *fs)
{
    write_lock(&file_systems_lock);
    for (fs_type **tmp = &file_systems; *tmp; tmp = &(*tmp)->next) {
        if (*tmp == fs) {
            *tmp = fs->next;
            fs->next = nullptr;
            write_unlock(&file_systems_lock);
            // Lookups that walked the list without its lock are done.
            synchronize_rcu();
            return 0;
        }
    }
    write_unlock(&file_systems_lock);
    return -EINVAL;
}

static fs_type *__get_fs_type(const char *name, size_t len)
{
    read_lock(&file_systems_lock);
    fs_type *fs = *find_filesystem(name, len);
    if (fs && !try_module_get(fs->owner))
        fs = nullptr;
    read_unlock(&file_systems_lock);
    return fs;
}

fs_type *get_fs_type(const char *name)
{
    const char *dot = strchr(name, '.');
    int len = dot ? int(dot - name) : int(strlen(name));
    fs_type *fs = __get_fs_type(name, size_t(len));
    if (!fs && request_module("fs-%.*s", len, name) == 0) {
        fs = __get_fs_type(name, size_t(len));
        if (!fs)
            pr_warn_once("request_module fs-%.*s succeeded, but still no fs?\n", len, name);
    }
    if (dot && fs && !(fs->fs_flags & FS_HAS_SUBTYPE)) {
        put_filesystem(fs);
        fs = nullptr;
    }
    return fs;
}

int filesystems_proc_show(seq_file *m, void *)
{
    read_lock(&file_systems_lock);
    for (fs_type *tmp = file_systems; tmp; tmp = tmp->next)
        seq_printf(m, "%s\t%s\n", (tmp->fs_flags & FS_REQUIRES_DEV) ? "" : "nodev", tmp->name);
    read_unlock(&file_systems_lock);
    return 0;
}

// The names of the registered types that need a block device, each with its terminating NUL,
// one after another: the types the root mount tries in turn.  The listing stops at the first
// name that does not fit.
int list_bdev_fs_names(char *buf, size_t size)
{
    int count = 0;
    read_lock(&file_systems_lock);
    for (fs_type *p = file_systems; p; p = p->next) {
        if (!(p->fs_flags & FS_REQUIRES_DEV))
            continue;
        size_t len = strlen(p->name) + 1;
        if (len > size) {
            pr_warn("%s: truncating file system list\n", __func__);
            break;
        }
        memcpy(buf, p->name, len);
        buf += len;
        size -= len;
        count++;
    }
    read_unlock(&file_systems_lock);
    return count;
}

// /proc/filesystems, readable by all.
int proc_filesystems_init()
{
    proc_create_single("filesystems", 0, nullptr, filesystems_proc_show);
    return 0;
}
device_initcall(proc_filesystems_init);

} // namespace vorel
