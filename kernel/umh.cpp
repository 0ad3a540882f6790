// The user-mode helper: whether the kernel may start user-mode programs (not before the initial
// root file system is being unpacked: a program would find nothing to run), and the helper
// requests.  No helper starts: every request fails as a missing program would, and closing the
// gate has no helper to wait for.
#include <vorel/errno.h>
#include <vorel/slab.h>
#include <vorel/umh.h>
#include <vorel/wait.h>

namespace vorel {

constinit int usermodehelper_disabled = 1;
static constinit DECLARE_WAIT_QUEUE_HEAD(usermodehelper_disabled_waitq);

int __usermodehelper_set_disable_depth(int depth)
{
    WRITE_ONCE(usermodehelper_disabled, depth);
    wake_up_all(&usermodehelper_disabled_waitq);
    return 0;
}

int call_usermodehelper(const char *, char **, char **, int) { return -ENOENT; }

subprocess_info *call_usermodehelper_setup(const char *path, char **argv, char **envp, gfp_t gfp_mask,
                                           int (*init)(subprocess_info *info, cred *new_cred),
                                           void (*cleanup)(subprocess_info *info), void *data)
{
    auto *info = static_cast<subprocess_info *>(kzalloc(sizeof(subprocess_info), gfp_mask));
    if (!info)
        return nullptr;
    info->path = path;
    info->argv = argv;
    info->envp = envp;
    info->init = init;
    info->cleanup = cleanup;
    info->data = data;
    return info;
}

// No program starts: the record is released as after a failed start.
int call_usermodehelper_exec(subprocess_info *info, int wait)
{
    if (!info)
        return -EINVAL;
    info->wait = wait;
    if (info->cleanup)
        info->cleanup(info);
    kfree(info);
    return -ENOENT;
}

// Closes the gate; no helper runs, so there is none to wait for.
int usermodehelper_disable() { return __usermodehelper_set_disable_depth(1); }

} // namespace vorel
