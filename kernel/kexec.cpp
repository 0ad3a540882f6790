// The kexec_load system call, its permission and its limits, and the kexec sysctls.
#include <vorel/capability.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/kexec.h>
#include <vorel/mutex.h>
#include <vorel/ptrace.h>
#include <vorel/slab.h>
#include <vorel/sysctl.h>
#include <vorel/uaccess.h>
#include <asm/ptrace.h>

namespace vorel {

constinit int kexec_load_disabled = 0;

// How many more loads of one kind may happen: -1 without a limit.
struct kexec_load_limit {
    mutex lock;
    int limit;
};
static constinit kexec_load_limit load_limit_reboot = {__MUTEX_INITIALIZER(load_limit_reboot.lock), -1};
static constinit kexec_load_limit load_limit_panic = {__MUTEX_INITIALIZER(load_limit_panic.lock), -1};

bool kexec_load_permitted(bool on_crash)
{
    if (!capable(CAP_SYS_BOOT) || READ_ONCE(kexec_load_disabled))
        return false;
    kexec_load_limit *limit = on_crash ? &load_limit_panic : &load_limit_reboot;
    mutex_lock(&limit->lock);
    bool ok = limit->limit != 0;
    if (limit->limit > 0)
        limit->limit--;
    mutex_unlock(&limit->lock);
    return ok;
}

// The image in the slot replaced by image (the kexec lock is held).
static kimage *swap_image(kimage **slot, kimage *image)
{
    kimage *old = *slot;
    WRITE_ONCE(*slot, image);
    return old;
}

// The loading itself, under the kexec lock.
static int do_kexec_load(unsigned long entry, unsigned long nr_segments, const kexec_segment *segments,
                         unsigned long flags)
{
    const bool on_crash = flags & KEXEC_ON_CRASH;
    if (!kexec_trylock())
        return -EBUSY;
    int ret = 0;
    kimage *image = nullptr;
    if (nr_segments == 0) {
        // Unloading.
        kimage_free(swap_image(&kexec_image, nullptr));
        goto out_unlock;
    }
    if (on_crash)
        kimage_free(swap_image(&kexec_crash_image, nullptr));

    ret = kimage_alloc_init(&image, entry, nr_segments, segments, flags);
    if (ret)
        goto out_unlock;
    ret = machine_kexec_prepare(image);
    if (ret)
        goto out;
    for (unsigned long i = 0; i < nr_segments; i++) {
        ret = kimage_load_segment(image, i);
        if (ret)
            goto out;
    }
    kimage_terminate(image);
    // The new image takes the slot; the one it replaces goes.
    image = swap_image(on_crash ? &kexec_crash_image : &kexec_image, image);
out:
    kimage_free(image);
out_unlock:
    kexec_unlock();
    return ret;
}

long ksys_kexec_load(unsigned long entry, unsigned long nr_segments, const kexec_segment *segments,
                     unsigned long flags)
{
    if (!kexec_load_permitted(flags & KEXEC_ON_CRASH))
        return -EPERM;
    if ((flags & KEXEC_FLAGS) != (flags & ~KEXEC_ARCH_MASK))
        return -EINVAL;
    if (nr_segments > KEXEC_SEGMENT_MAX)
        return -EINVAL;
    if ((flags & KEXEC_ARCH_MASK) != KEXEC_ARCH_PPC && (flags & KEXEC_ARCH_MASK) != KEXEC_ARCH_DEFAULT)
        return -EINVAL;
    kexec_segment ksegments[KEXEC_SEGMENT_MAX];
    if (nr_segments && copy_from_user(ksegments, segments, nr_segments * sizeof(kexec_segment)))
        return -EFAULT;
    return do_kexec_load(entry, nr_segments, ksegments, flags);
}

long sys_kexec_load(const pt_regs *regs)
{
    return ksys_kexec_load(regs->gpr[3], regs->gpr[4], reinterpret_cast<const kexec_segment *>(regs->gpr[5]),
                           regs->gpr[6]);
}

// ---- sysctls ----

// Reads the limit; a write may only lower it (from unlimited to anything).
static int kexec_limit_handler(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    auto *limit = static_cast<kexec_load_limit *>(table->data);
    int val;
    ctl_table tmp = *table;
    tmp.data = &val;
    tmp.maxlen = sizeof(val);
    if (!write) {
        mutex_lock(&limit->lock);
        val = limit->limit;
        mutex_unlock(&limit->lock);
        return proc_dointvec(&tmp, write, buffer, lenp, ppos);
    }
    int ret = proc_dointvec(&tmp, write, buffer, lenp, ppos);
    if (ret)
        return ret;
    if (val < 0)
        return -EINVAL;
    mutex_lock(&limit->lock);
    if (limit->limit != -1 && val >= limit->limit)
        ret = -EINVAL;
    else
        limit->limit = val;
    mutex_unlock(&limit->lock);
    return ret;
}

static const ctl_table kexec_core_sysctls[] = {
    {"kexec_load_disabled", &kexec_load_disabled, sizeof(int), 0644, proc_dointvec_minmax, nullptr, SYSCTL_ONE,
     SYSCTL_ONE},
    {"kexec_load_limit_panic", &load_limit_panic, sizeof(load_limit_panic), 0644, kexec_limit_handler, nullptr,
     nullptr, nullptr},
    {"kexec_load_limit_reboot", &load_limit_reboot, sizeof(load_limit_reboot), 0644, kexec_limit_handler, nullptr,
     nullptr, nullptr},
};

static int kexec_core_sysctl_init()
{
    register_sysctl_init("kernel", kexec_core_sysctls);
    return 0;
}
late_initcall(kexec_core_sysctl_init);

} // namespace vorel
