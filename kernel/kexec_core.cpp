// Starting a loaded kernel image from the reboot call.  Nothing loads an image into this
// kernel, so there is never one to start.
#include <vorel/errno.h>
#include <vorel/kexec.h>
#include <vorel/mutex.h>

namespace vorel {

static DEFINE_MUTEX(kexec_lock);

int kernel_kexec()
{
    if (!mutex_trylock(&kexec_lock))
        return -EBUSY;
    mutex_unlock(&kexec_lock);
    return -EINVAL;
}

} // namespace vorel
