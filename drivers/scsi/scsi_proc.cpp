// The /proc/scsi tree: "scsi/scsi" listing the attached devices and taking add and remove
// commands, and one directory per host driver that shows information, with a file per host;
// the logging level as a sysctl.
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/kstrtox.h>
#include <vorel/moduleparam.h>
#include <vorel/mutex.h>
#include <vorel/printk.h>
#include <vorel/proc_fs.h>
#include <vorel/seq_file.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/sysctl.h>
#include <vorel/uaccess.h>

#include "scsi_priv.h"

namespace vorel {

// Gives user space a text view of the SCSI layer and a way to add or remove single devices.
// scsi_init_procfs has to run first, because the driver directories are made under the proc_scsi
// it sets. Then scsi_proc_hostdir_add makes or counts a driver's directory and scsi_proc_host_add
// puts a host's file into it; removal runs in the opposite order. One mutex covers the template
// list, its counts and the files made from it. Writes to scsi/scsi are copied in, split into four
// numbers and passed to the scan or removal code.
static int scsi_logging_level;
module_param_named("scsi_mod.", scsi_logging_level, scsi_logging_level, int, 0644);

// The same level as /proc/sys/dev/scsi/logging_level.
static const ctl_table scsi_table[] = {
    {.procname = "logging_level", .data = &scsi_logging_level, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
};

// Parent of the driver directories; null until scsi_init_procfs has made it, and again when that
// function fails later on.
static proc_dir_entry *proc_scsi;

// One directory per host template that has a show_info operation.
struct scsi_proc_entry {
    list_head entry;
    const scsi_host_template *sht;
    proc_dir_entry *proc_dir;
    // Number of scsi_proc_hostdir_add calls not yet matched by a scsi_proc_hostdir_rm; the
    // directory goes when it reaches zero.
    unsigned present;
};

static DEFINE_MUTEX(global_host_template_mutex);
static constinit LIST_HEAD(scsi_templates);

// Compares template addresses, not names. The caller holds global_host_template_mutex and keeps it
// while using the entry, which scsi_proc_hostdir_rm may free.
static scsi_proc_entry *__scsi_lookup_proc_entry(const scsi_host_template *sht)
{
    for (auto *e : list_entries(&scsi_templates, &scsi_proc_entry::entry)) {
        if (e->sht == sht)
            return e;
    }
    return nullptr;
}

static ssize_t proc_scsi_host_write(file *f, const char *buf, size_t count, loff_t *)
{
    scsi_host *shost = static_cast<scsi_host *>(pde_data(f->f_inode));
    // With 4096-byte pages, 3072 bytes are accepted and 3073 are refused.
    if (count > PAGE_SIZE * 3 / 4)
        return -EOVERFLOW;
    if (!shost->hostt->write_info)
        return -EINVAL;
    char *page = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!page)
        return -ENOMEM;
    ssize_t ret = -EFAULT;
    // The driver gets the byte count because no zero byte is appended to the copy. The page is
    // freed as soon as write_info returns, so the driver must not keep the pointer.
    if (!copy_from_user(page, buf, count))
        ret = shost->hostt->write_info(shost, page, int(count));
    kfree(page);
    return ret;
}

static int proc_scsi_show(seq_file *m, void *v)
{
    scsi_host *shost = static_cast<scsi_host *>(m->private_);
    return shost->hostt->show_info(m, shost);
}

static int proc_scsi_host_open(inode *inode, file *f)
{
    // The host stored with the proc entry becomes the seq_file's private pointer, which
    // proc_scsi_show reads. Starting with four pages spares most long outputs a second run in a
    // larger buffer.
    return single_open_size(f, proc_scsi_show, pde_data(inode), 4 * PAGE_SIZE);
}

// single_release belongs to the single_open family: it also frees the operations structure that
// the open allocated.
static const proc_ops proc_scsi_ops = {
    .open = proc_scsi_host_open,
    .read_iter = seq_read_iter,
    .write = proc_scsi_host_write,
    .lseek = seq_lseek,
    .release = single_release,
};

int scsi_proc_hostdir_add(const scsi_host_template *sht)
{
    // A template without show_info gets no directory, and that counts as success; the other three
    // functions skip such templates too.
    if (!sht->show_info)
        return 0;
    int ret = 0;
    mutex_lock(&global_host_template_mutex);
    scsi_proc_entry *e = __scsi_lookup_proc_entry(sht);
    if (e) {
        e->present++;
        goto unlock;
    }
    e = static_cast<scsi_proc_entry *>(kzalloc(sizeof *e, GFP_KERNEL));
    if (!e) {
        ret = -ENOMEM;
        goto unlock;
    }
    e->proc_dir = proc_mkdir(sht->proc_name, proc_scsi);
    if (!e->proc_dir) {
        printk(KERN_ERR "%s: proc_mkdir failed for %s\n", "scsi_proc_hostdir_add", sht->proc_name);
        kfree(e);
        ret = -ENOMEM;
        goto unlock;
    }
    // The entry is filled and linked only after its directory exists, so a lookup cannot find one
    // without proc_dir.
    e->sht = sht;
    e->present = 1;
    list_add_tail(&e->entry, &scsi_templates);
unlock:
    mutex_unlock(&global_host_template_mutex);
    return ret;
}

void scsi_proc_hostdir_rm(const scsi_host_template *sht)
{
    if (!sht->show_info)
        return;
    mutex_lock(&global_host_template_mutex);
    scsi_proc_entry *e = __scsi_lookup_proc_entry(sht);
    // Two adds leave present at 2: the first removal lowers it to 1 and keeps the directory, the
    // second takes the directory away and frees the entry.
    if (e && !--e->present) {
        remove_proc_entry(sht->proc_name, proc_scsi);
        list_del(&e->entry);
        kfree(e);
    }
    mutex_unlock(&global_host_template_mutex);
}

void scsi_proc_host_add(scsi_host *shost)
{
    const scsi_host_template *sht = shost->hostt;
    if (!sht->show_info)
        return;
    mutex_lock(&global_host_template_mutex);
    scsi_proc_entry *e = __scsi_lookup_proc_entry(sht);
    // Remembers which step failed, so that the error is logged after the mutex is released.
    const char *failed = nullptr;
    if (!e) {
        failed = "scsi_proc_hostdir_add()";
    } else {
        char name[10];
        snprintf(name, sizeof name, "%d", shost->host_no);
        // The file holds a plain pointer to the host and no reference is taken here, so
        // scsi_proc_host_rm has to run before the host is freed.
        if (!proc_create_data(name, 0644, e->proc_dir, &proc_scsi_ops, shost))
            failed = "proc_create_data()";
        else
            shost->proc_added = true;
    }
    mutex_unlock(&global_host_template_mutex);
    if (failed)
        dev_err(&shost->shost_gendev, "%s: Failed to register host (%s failed)\n", "scsi_proc_host_add", failed);
}

void scsi_proc_host_rm(scsi_host *shost)
{
    // proc_added is set only when the file was created, so a host whose registration failed, or a
    // second call, removes nothing.
    if (!shost->hostt->show_info || !shost->proc_added)
        return;
    mutex_lock(&global_host_template_mutex);
    // The directory is found through the template entry, so this has to come before the last
    // scsi_proc_hostdir_rm. The name is formatted as in scsi_proc_host_add, or the entry would not
    // match.
    scsi_proc_entry *e = __scsi_lookup_proc_entry(shost->hostt);
    if (e) {
        char name[10];
        snprintf(name, sizeof name, "%d", shost->host_no);
        remove_proc_entry(name, e->proc_dir);
    }
    shost->proc_added = false;
    mutex_unlock(&global_host_template_mutex);
}

// ---- /proc/scsi/scsi ----

static void proc_print_bytes(seq_file *s, const char *p, int n)
{
    // The fields have a fixed width and no closing zero, hence the count. The cast keeps bytes
    // from 0x80 up from turning negative, which would print them as spaces.
    for (int i = 0; i < n; i++)
        seq_putc(s, u8(p[i]) >= 0x20 ? p[i] : ' ');
}

static int proc_print_scsidevice(device *dev, void *data)
{
    seq_file *s = static_cast<seq_file *>(data);
    // Returning 0 for other kinds of device lets the bus walk go on.
    if (!scsi_is_sdev_device(dev))
        return 0;
    scsi_device *sdev = to_scsi_device(dev);
    seq_printf(s, "Host: scsi%d Channel: %02d Id: %02d Lun: %02llu\n  Vendor: ", sdev->host->host_no, sdev->channel,
               sdev->id, (unsigned long long)sdev->lun);
    proc_print_bytes(s, sdev->vendor, 8);
    seq_puts(s, " Model: ");
    proc_print_bytes(s, sdev->model, 16);
    seq_puts(s, " Rev: ");
    proc_print_bytes(s, sdev->rev, 4);
    seq_puts(s, "\n");
    seq_printf(s, "  Type:   %s ", scsi_device_type(sdev->type));
    // Undoes the step scsi_probe_lun adds: a reported 5 is stored as 6 and printed as 05. A stored
    // 2 stands for CCS and prints as 01 CCS.
    seq_printf(s, "               ANSI  SCSI revision: %02x", sdev->scsi_level - (sdev->scsi_level > 1));
    if (sdev->scsi_level == 2)
        seq_puts(s, " CCS\n");
    else
        seq_puts(s, "\n");
    return 0;
}

static int proc_scsi_scsi_show(seq_file *s, void *)
{
    seq_puts(s, "Attached devices:\n");
    bus_for_each_dev(&scsi_bus_type, nullptr, s, proc_print_scsidevice);
    return 0;
}

static int scsi_add_single_device(unsigned host, unsigned channel, unsigned id, u64 lun)
{
    scsi_host *shost = scsi_host_lookup(host);
    if (!shost)
        return -ENXIO;
    // The empty transport has no user scan: the core scans the one LUN as a user's request.
    int error = scsi_scan_host_selected(shost, channel, id, lun, SCSI_SCAN_MANUAL);
    scsi_host_put(shost);
    return error;
}

static int scsi_remove_single_device(unsigned host, unsigned channel, unsigned id, u64 lun)
{
    scsi_host *shost = scsi_host_lookup(host);
    if (!shost)
        return -ENXIO;
    int error = -ENXIO;
    scsi_device *sdev = scsi_device_lookup(shost, channel, id, lun);
    if (sdev) {
        // The reference from the lookup keeps the device valid during the removal and is dropped
        // only afterwards.
        scsi_remove_device(sdev);
        scsi_device_put(sdev);
        error = 0;
    }
    scsi_host_put(shost);
    return error;
}

// Four numbers, each one character after the end of the one before (0 past the end).
static void parse_four(char *p, char *end, unsigned long long v[4])
{
    // p starts on the separator after the command word. " 2 0" gives 2, 0, 0, 0: two numbers are
    // read and the missing ones become 0. Base 0 also accepts hex with a 0x prefix.
    for (int i = 0; i < 4; i++) {
        p++;
        if (p >= end) {
            v[i] = 0;
            continue;
        }
        v[i] = simple_strtoull(p, &p, 0);
    }
}

// *text is set only on success, and the buffer then belongs to the caller; on each failure it is
// freed here.
ssize_t scsi_proc_copy_text(const char *buf, size_t length, char **text)
{
    if (!buf || length > PAGE_SIZE)
        return -EINVAL;
    char *buffer = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!buffer)
        return -ENOMEM;
    ssize_t err = -EFAULT;
    if (copy_from_user(buffer, buf, length))
        goto fail;
    err = -EINVAL;
    // A whole page must end in a zero byte.
    if (length < PAGE_SIZE)
        buffer[length] = '\0';
    else if (buffer[PAGE_SIZE - 1])
        goto fail;
    *text = buffer;
    return 0;
fail:
    kfree(buffer);
    return err;
}

static ssize_t proc_scsi_write(file *, const char *buf, size_t length, loff_t *)
{
    char *buffer;
    ssize_t err = scsi_proc_copy_text(buf, length, &buffer);
    if (err)
        return err;
    err = -EINVAL;
    // Measured to the first zero byte, not by length, so parsing stops where the string does.
    char *end = buffer + strlen(buffer);
    unsigned long long v[4];
    // A host, channel or id too large for its field names none: it is never cut to another.
    if (!strncmp("scsi add-single-device", buffer, 22)) {
        parse_four(buffer + 22, end, v);
        // A host number that is too large gives -ENXIO, as an absent host does; a channel or id
        // that is too large leaves -EINVAL. The remove command answers -ENXIO for all three.
        if (v[0] > UINT32_MAX)
            err = -ENXIO;
        else if (v[1] <= UINT32_MAX && v[2] <= UINT32_MAX)
            err = scsi_add_single_device(unsigned(v[0]), unsigned(v[1]), unsigned(v[2]), v[3]);
    } else if (!strncmp("scsi remove-single-device", buffer, 25)) {
        parse_four(buffer + 25, end, v);
        err = -ENXIO;
        if (v[0] <= UINT32_MAX && v[1] <= UINT32_MAX && v[2] <= UINT32_MAX)
            err = scsi_remove_single_device(unsigned(v[0]), unsigned(v[1]), unsigned(v[2]), v[3]);
    }
    // Reports the whole text as consumed, so the writer does not send the rest again.
    if (err == 0)
        err = ssize_t(length);
    kfree(buffer);
    return err;
}

static int proc_scsi_open(inode *inode, file *f) { return single_open(f, proc_scsi_scsi_show, nullptr); }

static const proc_ops scsi_scsi_proc_ops = {
    .open = proc_scsi_open,
    .read_iter = seq_read_iter,
    .write = proc_scsi_write,
    .lseek = seq_lseek,
    .release = single_release,
};

// Registers the sysctl, the directory and the scsi/scsi file in that order; a failure undoes the
// earlier steps, last one first, and returns -ENOMEM.
int scsi_init_procfs()
{
    ctl_table_header *sysctl = register_sysctl("dev/scsi", scsi_table);
    if (!sysctl)
        return -ENOMEM;
    proc_scsi = proc_mkdir("scsi", nullptr);
    if (!proc_scsi) {
        unregister_sysctl_table(sysctl);
        return -ENOMEM;
    }
    if (!proc_create("scsi/scsi", 0444, nullptr, &scsi_scsi_proc_ops)) {
        remove_proc_entry("scsi", nullptr);
        // Cleared so that no later call uses the directory just removed.
        proc_scsi = nullptr;
        unregister_sysctl_table(sysctl);
        return -ENOMEM;
    }
    return 0;
}

} // namespace vorel
