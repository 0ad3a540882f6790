// The firmware loader: a driver's request by name is served from the (empty) built-in table
// or read from the search path in the first process's root with the kernel's credentials.
// Concurrent requests for one name share one loading record, so the file is read once; the
// record's data lives until the last image that points to it is released.  A waiter on a
// shared record takes its answer from the record as the reader left it (done with data, or
// aborted) and never aborts the load itself: a killed waiter fails alone.
#include "firmware.h"

#include <vorel/cred.h>
#include <vorel/device.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/kernel_read_file.h>
#include <vorel/module.h>
#include <vorel/moduleparam.h>
#include <vorel/mutex.h>
#include <vorel/namei.h>
#include <vorel/notifier.h>
#include <vorel/printk.h>
#include <vorel/reboot.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/crash_services.h>
#include <vorel/vmalloc.h>
#include <vorel/workqueue.h>

namespace vorel {

constinit firmware_cache fw_cache = {};

// Guards the change to aborted and the hand-over of a loaded record to an image.
static DEFINE_MUTEX(fw_lock);

// "firmware_class.path": a directory searched before the standard ones.
constexpr size_t FW_PATH_PARA_LEN = 256;
static constinit char fw_path_para[FW_PATH_PARA_LEN] = "";
static constinit kparam_string fw_path_kps = {FW_PATH_PARA_LEN, fw_path_para};
module_param_cb("firmware_class.", path, &param_ops_string, &fw_path_kps, 0644);

// ---- Built-in images: none in this kernel --------------------------------------------------------

struct builtin_fw {
    const char *name;
    const void *data;
    size_t size;
};

static constexpr builtin_fw builtin_fws[] = {{nullptr, nullptr, 0}};

static const builtin_fw *builtin_fw_lookup(const char *name)
{
    for (const builtin_fw &b : builtin_fws)
        if (b.name && !strcmp(b.name, name))
            return &b;
    return nullptr;
}

bool firmware_request_builtin(firmware *fw, const char *name)
{
    if (!fw)
        return false;
    const builtin_fw *b = builtin_fw_lookup(name);
    if (!b)
        return false;
    fw->size = b->size;
    fw->data = static_cast<const u8 *>(b->data);
    return true;
}

bool firmware_request_builtin_buf(firmware *fw, const char *name, void *buf, size_t size)
{
    if (!firmware_request_builtin(fw, name))
        return false;
    if (!buf)
        return true;
    if (fw->size > size)
        return false;
    memcpy(buf, fw->data, fw->size);
    fw->data = static_cast<const u8 *>(buf);
    return true;
}

bool firmware_is_builtin(const firmware *fw)
{
    for (const builtin_fw &b : builtin_fws)
        if (b.name && fw->data == b.data)
            return true;
    return false;
}

// ---- Loading records -----------------------------------------------------------------------------

static bool fw_state_is_aborted(const fw_priv *p) { return READ_ONCE(p->fw_st.status) == FW_STATUS_ABORTED; }

static void fw_state_set(fw_priv *p, fw_status status)
{
    WRITE_ONCE(p->fw_st.status, status);
    if (status == FW_STATUS_DONE || status == FW_STATUS_ABORTED)
        complete_all(&p->fw_st.completion);
}

// Waits for the loader of a shared record: 0 when it finished, -ENOENT when it was aborted, or
// the wait's error when the waiter was killed.
static int fw_state_wait(fw_priv *p)
{
    int ret = wait_for_completion_killable(&p->fw_st.completion);
    if (ret)
        return ret;
    return fw_state_is_aborted(p) ? -ENOENT : 0;
}

// A new record (no sleeping: the cache lock is held): null for a partial request without a
// buffer, an offset without the partial flag, or no memory.
static fw_priv *__allocate_fw_priv(const char *fw_name, firmware_cache *fwc, void *dbuf, size_t size, size_t offset,
                                   u32 opt_flags)
{
    if ((opt_flags & FW_OPT_PARTIAL) && !dbuf)
        return nullptr;
    if (!(opt_flags & FW_OPT_PARTIAL) && offset)
        return nullptr;
    auto *p = static_cast<fw_priv *>(kzalloc(sizeof(fw_priv), GFP_ATOMIC));
    if (!p)
        return nullptr;
    p->fw_name = kstrdup_const(fw_name, GFP_ATOMIC);
    if (!p->fw_name) {
        kfree(p);
        return nullptr;
    }
    p->ref = 1;
    p->fwc = fwc;
    p->data = dbuf;
    p->allocated_size = size;
    p->caller_buf = dbuf != nullptr;
    p->offset = offset;
    p->opt_flags = opt_flags;
    init_completion(&p->fw_st.completion);
    p->fw_st.status = FW_STATUS_UNKNOWN;
    INIT_LIST_HEAD(&p->list);
    return p;
}

// The shared record of the name with a new reference (1), or a new record (0), or -ENOMEM.
static int alloc_lookup_fw_priv(const char *fw_name, firmware_cache *fwc, fw_priv **out, void *dbuf, size_t size,
                                size_t offset, u32 opt_flags)
{
    spin_lock(&fwc->lock);
    if (!(opt_flags & (FW_OPT_NOCACHE | FW_OPT_PARTIAL))) {
        for (auto *p : list_entries(&fwc->head, &fw_priv::list)) {
            if (!strcmp(p->fw_name, fw_name)) {
                p->ref++;
                spin_unlock(&fwc->lock);
                *out = p;
                return 1;
            }
        }
    }
    fw_priv *p = __allocate_fw_priv(fw_name, fwc, dbuf, size, offset, opt_flags);
    if (p && !(opt_flags & FW_OPT_NOCACHE))
        list_add(&p->list, &fwc->head);
    spin_unlock(&fwc->lock);
    *out = p;
    return p ? 0 : -ENOMEM;
}

static void free_fw_priv(fw_priv *p)
{
    firmware_cache *fwc = p->fwc;
    spin_lock(&fwc->lock);
    if (--p->ref) {
        spin_unlock(&fwc->lock);
        return;
    }
    list_del_init(&p->list);
    spin_unlock(&fwc->lock);
    // A caller's buffer is the caller's, whatever its size.
    if (!p->allocated_size && !p->caller_buf)
        vfree(p->data);
    kfree_const(p->fw_name);
    kfree(p);
}

// ---- Reading from the file system ----------------------------------------------------------------

// The search path's entries: a directory, and whether the kernel release follows it.
struct fw_path_entry {
    const char *dir;
    bool release;
};

static constexpr fw_path_entry fw_path[] = {
    {fw_path_para, false},
    {"/lib/firmware/updates/", true},
    {"/lib/firmware/updates", false},
    {"/lib/firmware/", true},
    {"/lib/firmware", false},
};

static int fw_get_filesystem_firmware(device *dev, fw_priv *p, const char *suffix)
{
    void *buffer = nullptr;
    size_t msize = 0x7fffffff;
    // Into the caller's buffer, with its size as the limit.
    if (p->data) {
        buffer = p->data;
        msize = p->allocated_size;
    }
    char *path = static_cast<char *>(kmalloc(PATH_MAX, GFP_KERNEL));
    if (!path)
        return -ENOMEM;
    wait_for_initramfs();

    int rc = -ENOENT;
    for (const fw_path_entry &e : fw_path) {
        if (!e.dir[0])
            continue;
        int dirlen = int(strcspn(e.dir, "\n"));
        int len = snprintf(path, PATH_MAX, "%.*s%s/%s%s", dirlen, e.dir, e.release ? kernel_release() : "",
                           p->fw_name, suffix);
        if (len >= PATH_MAX) {
            rc = -ENAMETOOLONG;
            break;
        }
        p->size = 0;
        size_t file_size = 0;
        size_t *file_size_ptr = (p->opt_flags & FW_OPT_PARTIAL) && buffer ? &file_size : nullptr;
        ssize_t r = kernel_read_file_from_path_initns(path, loff_t(p->offset), &buffer, msize, file_size_ptr,
                                                      READING_FIRMWARE);
        if (r < 0) {
            rc = int(r);
            if (!(p->opt_flags & FW_OPT_NO_WARN) && rc != -ENOENT)
                dev_warn(dev, "loading %s failed with error %d\n", path, rc);
            continue;
        }
        rc = 0;
        if (!p->data)
            p->data = buffer;
        p->size = size_t(r);
        fw_state_set(p, FW_STATUS_DONE);
        break;
    }
    kfree(path);
    return rc;
}

// Gives the image the record's data: -ENOENT for a record that holds nothing or was aborted.
static int assign_fw(firmware *fw)
{
    auto *p = static_cast<fw_priv *>(fw->priv);
    mutex_lock(&fw_lock);
    if (!p->size || fw_state_is_aborted(p)) {
        mutex_unlock(&fw_lock);
        return -ENOENT;
    }
    fw->size = p->size;
    fw->data = static_cast<const u8 *>(p->data);
    mutex_unlock(&fw_lock);
    return 0;
}

static void fw_abort(fw_priv *p)
{
    mutex_lock(&fw_lock);
    if (!fw_state_is_aborted(p))
        fw_state_set(p, FW_STATUS_ABORTED);
    mutex_unlock(&fw_lock);
}

// Whether the name has a ".." component.
static bool fw_name_has_dotdot(const char *name)
{
    size_t len = strlen(name);
    return !strcmp(name, "..") || !strncmp(name, "../", 3) || strstr(name, "/../") ||
           (len >= 3 && !strcmp(name + len - 3, "/.."));
}

int _request_firmware(const firmware **firmware_p, const char *name, device *dev, void *buf, size_t size,
                      size_t offset, u32 opt_flags)
{
    firmware *fw = nullptr;
    fw_priv *p = nullptr;
    bool loader = false;
    int ret;
    if (!firmware_p)
        return -EINVAL;
    if (!name || !name[0]) {
        ret = -EINVAL;
        goto out;
    }
    if (fw_name_has_dotdot(name)) {
        dev_warn(dev, "Firmware load for '%s' refused, path contains '..' component\n", name);
        ret = -EINVAL;
        goto out;
    }
    fw = static_cast<firmware *>(kzalloc(sizeof(firmware), GFP_KERNEL));
    if (!fw) {
        pr_err("%s: kmalloc(struct firmware) failed\n", "_request_firmware_prepare");
        ret = -ENOMEM;
        goto out;
    }
    if (firmware_request_builtin_buf(fw, name, buf, size)) {
        ret = 0;
        goto out;
    }
    ret = alloc_lookup_fw_priv(name, &fw_cache, &p, buf, size, offset, opt_flags);
    if (ret < 0)
        goto out;
    fw->priv = p;
    if (ret == 1) {
        // Another request is loading the name: its result, checked as the loader checks it.
        ret = fw_state_wait(p);
        if (!ret)
            ret = assign_fw(fw);
        goto out;
    }
    loader = true;
    {
        const cred *old = override_creds(&init_cred);
        ret = fw_get_filesystem_firmware(dev, p, "");
        if (ret) {
            if (!(opt_flags & FW_OPT_NO_WARN))
                dev_warn(dev, "Direct firmware load for %s failed with error %d\n", name, ret);
        } else {
            ret = assign_fw(fw);
        }
        revert_creds(old);
    }
out:
    if (ret < 0) {
        // Only the loader ends the record for everyone; a waiter drops its own reference.
        if (loader)
            fw_abort(p);
        release_firmware(fw);
        fw = nullptr;
    }
    *firmware_p = fw;
    return ret;
}

int request_firmware(const firmware **fw, const char *name, device *dev)
{
    return _request_firmware(fw, name, dev, nullptr, 0, 0, FW_OPT_UEVENT);
}

int firmware_request_nowarn(const firmware **fw, const char *name, device *dev)
{
    return _request_firmware(fw, name, dev, nullptr, 0, 0, FW_OPT_UEVENT | FW_OPT_NO_WARN);
}

int request_firmware_direct(const firmware **fw, const char *name, device *dev)
{
    return _request_firmware(fw, name, dev, nullptr, 0, 0, FW_OPT_UEVENT | FW_OPT_NO_WARN | FW_OPT_NOFALLBACK_SYSFS);
}

int firmware_request_platform(const firmware **fw, const char *name, device *dev)
{
    return _request_firmware(fw, name, dev, nullptr, 0, 0, FW_OPT_UEVENT | FW_OPT_FALLBACK_PLATFORM);
}

int request_firmware_into_buf(const firmware **fw, const char *name, device *dev, void *buf, size_t size)
{
    return _request_firmware(fw, name, dev, buf, size, 0, FW_OPT_UEVENT | FW_OPT_NOCACHE);
}

int request_partial_firmware_into_buf(const firmware **fw, const char *name, device *dev, void *buf, size_t size,
                                      size_t offset)
{
    return _request_firmware(fw, name, dev, buf, size, offset, FW_OPT_UEVENT | FW_OPT_NOCACHE | FW_OPT_PARTIAL);
}

void release_firmware(const firmware *fw)
{
    if (!fw)
        return;
    if (!firmware_is_builtin(fw)) {
        if (fw->priv)
            free_fw_priv(static_cast<fw_priv *>(fw->priv));
        else
            vfree(fw->data);
    }
    kfree(fw);
}

int firmware_request_cache(device *, const char *)
{
    // No cache across suspend in this kernel: only the lock's ordering is kept.
    mutex_lock(&fw_lock);
    mutex_unlock(&fw_lock);
    return 0;
}

// ---- Asynchronous requests -----------------------------------------------------------------------

namespace {

struct firmware_work {
    work_item work;
    struct module *module;
    const char *name;
    struct device *device;
    void *context;
    void (*cont)(const firmware *fw, void *context);
    u32 opt_flags;
};

} // namespace

static void request_firmware_work_func(work_item *work)
{
    auto *fw_work = container_of(work, firmware_work, work);
    const firmware *fw;
    _request_firmware(&fw, fw_work->name, fw_work->device, nullptr, 0, 0, fw_work->opt_flags);
    fw_work->cont(fw, fw_work->context);
    put_device(fw_work->device);
    module_put(fw_work->module);
    kfree_const(fw_work->name);
    kfree(fw_work);
}

static int _request_firmware_nowait(module *mod, bool uevent, const char *name, device *dev, gfp_t gfp,
                                    void *context, void (*cont)(const firmware *fw, void *context), bool nowarn)
{
    auto *fw_work = static_cast<firmware_work *>(kzalloc(sizeof(firmware_work), gfp));
    if (!fw_work)
        return -ENOMEM;
    fw_work->module = mod;
    fw_work->name = kstrdup_const(name, gfp);
    if (!fw_work->name) {
        kfree(fw_work);
        return -ENOMEM;
    }
    fw_work->device = dev;
    fw_work->context = context;
    fw_work->cont = cont;
    fw_work->opt_flags = FW_OPT_NOWAIT | (uevent ? FW_OPT_UEVENT : FW_OPT_USERHELPER) | (nowarn ? FW_OPT_NO_WARN : 0);
    if (!try_module_get(mod)) {
        kfree_const(fw_work->name);
        kfree(fw_work);
        return -EFAULT;
    }
    get_device(fw_work->device);
    INIT_WORK(&fw_work->work, request_firmware_work_func);
    queue_work(system_percpu_wq, &fw_work->work);
    return 0;
}

int request_firmware_nowait(module *mod, bool uevent, const char *name, device *dev, gfp_t gfp, void *context,
                            void (*cont)(const firmware *fw, void *context))
{
    return _request_firmware_nowait(mod, uevent, name, dev, gfp, context, cont, false);
}

int firmware_request_nowait_nowarn(module *mod, const char *name, device *dev, gfp_t gfp, void *context,
                                   void (*cont)(const firmware *fw, void *context))
{
    return _request_firmware_nowait(mod, true, name, dev, gfp, context, cont, true);
}

// ---- Start-up ------------------------------------------------------------------------------------

// Nothing to stop at shutdown (no fallback loads exist); the notifier's "done" value.
static int fw_shutdown_notify(notifier_block *, unsigned long, void *) { return 0; }

static constinit notifier_block fw_shutdown_nb = {.callback = fw_shutdown_notify};

int firmware_class_init()
{
    spin_lock_init(&fw_cache.lock);
    INIT_LIST_HEAD(&fw_cache.head);
    return register_reboot_notifier(&fw_shutdown_nb);
}
fs_initcall(firmware_class_init);

} // namespace vorel
