// The registry of miscellaneous devices on major 10: registration with fixed or allocated
// minors, the open that finds the device (asking for its module when a fixed minor has no
// driver yet), the class "misc" whose devices become the nodes, and /proc/misc.
#include <vorel/cdev.h>
#include <vorel/device.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/idr.h>
#include <vorel/init.h>
#include <vorel/miscdevice.h>
#include <vorel/module.h>
#include <vorel/mutex.h>
#include <vorel/printk.h>
#include <vorel/proc_fs.h>
#include <vorel/seq_file.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/blkdev.h>

namespace vorel {

namespace {

LIST_HEAD(misc_list);
DEFINE_MUTEX(misc_mtx);
DEFINE_IDA(misc_minors_ida);

constexpr int MISC_DYNAMIC_MINOR_MAX = 0xfffff;

// A dynamic request takes the lowest free minor from 256 up; a fixed one exactly its number.
int misc_minor_alloc(int minor)
{
    if (minor == MISC_DYNAMIC_MINOR)
        return ida_alloc_range(&misc_minors_ida, MISC_DYNAMIC_MINOR + 1, MISC_DYNAMIC_MINOR_MAX, GFP_KERNEL);
    return ida_alloc_range(&misc_minors_ida, unsigned(minor), unsigned(minor), GFP_KERNEL);
}

void misc_minor_free(int minor) { ida_free(&misc_minors_ida, unsigned(minor)); }

void *misc_seq_start(seq_file *, loff_t *pos)
{
    mutex_lock(&misc_mtx);
    return seq_list_start(&misc_list, *pos);
}

void *misc_seq_next(seq_file *, void *v, loff_t *pos) { return seq_list_next(v, &misc_list, pos); }

void misc_seq_stop(seq_file *, void *) { mutex_unlock(&misc_mtx); }

int misc_seq_show(seq_file *seq, void *v)
{
    const miscdevice *p = container_of(static_cast<list_head *>(v), miscdevice, list);
    seq_printf(seq, "%3i %s\n", p->minor, p->name ? p->name : "");
    return 0;
}

constinit const seq_operations misc_seq_ops = {
    .start = misc_seq_start,
    .stop = misc_seq_stop,
    .next = misc_seq_next,
    .show = misc_seq_show,
};

miscdevice *misc_find(int minor)
{
    for (list_head *l = misc_list.next; l != &misc_list; l = l->next) {
        miscdevice *c = container_of(l, miscdevice, list);
        if (c->minor == minor)
            return c;
    }
    return nullptr;
}

int misc_open(inode *ino, struct file *file)
{
    int minor = int(MINOR(ino->i_rdev));
    const file_ops *new_fops = nullptr;
    miscdevice *c;
    mutex_lock(&misc_mtx);
    c = misc_find(minor);
    if (c && try_module_get(c->fops->owner))
        new_fops = c->fops;
    if (!new_fops && minor < MISC_DYNAMIC_MINOR) {
        mutex_unlock(&misc_mtx);
        request_module("char-major-%d-%d", MISC_MAJOR, minor);
        mutex_lock(&misc_mtx);
        c = misc_find(minor);
        if (c && try_module_get(c->fops->owner))
            new_fops = c->fops;
    }
    int err = -ENODEV;
    if (new_fops) {
        // The device's own open sees its record in the file's private data.
        file->private_data = c;
        module_put(file->f_op ? file->f_op->owner : nullptr);
        file->f_op = new_fops;
        err = 0;
        if (file->f_op->open)
            err = file->f_op->open(ino, file);
    }
    mutex_unlock(&misc_mtx);
    return err;
}

char *misc_devnode(const device *dev, umode_t *mode)
{
    const miscdevice *c = static_cast<const miscdevice *>(dev_get_drvdata(dev));
    if (mode && c->mode)
        *mode = c->mode;
    if (c->nodename)
        return kstrdup(c->nodename, GFP_KERNEL);
    return nullptr;
}

constinit const device_class misc_class = {
    .name = "misc",
    .devnode = misc_devnode,
};

constinit const file_ops misc_fops = {
    .llseek = noop_llseek,
    .open = misc_open,
};

} // namespace

int misc_register(miscdevice *misc)
{
    bool is_dynamic = misc->minor == MISC_DYNAMIC_MINOR;
    if (misc->minor > MISC_DYNAMIC_MINOR) {
        pr_err("Invalid fixed minor %d for miscdevice '%s'\n", misc->minor, misc->name);
        return -EINVAL;
    }
    INIT_LIST_HEAD(&misc->list);
    mutex_lock(&misc_mtx);
    int err = 0;
    if (is_dynamic) {
        int i = misc_minor_alloc(misc->minor);
        if (i < 0) {
            err = -EBUSY;
            goto out;
        }
        misc->minor = i;
    } else {
        if (misc_find(misc->minor) || misc_minor_alloc(misc->minor) < 0) {
            err = -EBUSY;
            goto out;
        }
    }
    {
        u32 dev = MKDEV(unsigned(MISC_MAJOR), unsigned(misc->minor));
        misc->this_device =
            device_create_with_groups(&misc_class, misc->parent, dev, misc, misc->groups, "%s", misc->name);
        if (IS_ERR(misc->this_device)) {
            misc_minor_free(misc->minor);
            if (is_dynamic)
                misc->minor = MISC_DYNAMIC_MINOR;
            err = int(PTR_ERR(misc->this_device));
            goto out;
        }
    }
    list_add(&misc->list, &misc_list);
out:
    mutex_unlock(&misc_mtx);
    return err;
}

void misc_deregister(miscdevice *misc)
{
    mutex_lock(&misc_mtx);
    list_del_init(&misc->list);
    device_destroy(&misc_class, MKDEV(unsigned(MISC_MAJOR), unsigned(misc->minor)));
    misc_minor_free(misc->minor);
    if (misc->minor > MISC_DYNAMIC_MINOR)
        misc->minor = MISC_DYNAMIC_MINOR;
    mutex_unlock(&misc_mtx);
}

int misc_init()
{
    proc_dir_entry *misc_proc_file = proc_create_seq("misc", 0, nullptr, &misc_seq_ops);
    int err = class_register(&misc_class);
    if (err)
        goto fail_remove;
    // Every minor: the dynamic ones lie above 255.
    err = __register_chrdev(MISC_MAJOR, 0, MISC_DYNAMIC_MINOR_MAX + 1, "misc", &misc_fops);
    if (err < 0) {
        pr_err("unable to get major %d for misc devices\n", MISC_MAJOR);
        class_unregister(&misc_class);
        goto fail_remove;
    }
    return 0;
fail_remove:
    if (misc_proc_file)
        remove_proc_entry("misc", nullptr);
    return err;
}
subsys_initcall(misc_init);

} // namespace vorel
