// The managed form of workqueue creation: the workqueue is destroyed when the device's
// driver unbinds.
#include <vorel/device.h>
#include <vorel/sprintf.h>
#include <vorel/workqueue.h>

namespace vorel {

static void devm_workqueue_release(void *res) { destroy_workqueue(static_cast<workqueue *>(res)); }

workqueue *devm_alloc_workqueue_noprof(device *dev, const char *fmt, unsigned flags, int max_active, ...)
{
    va_list args;
    va_start(args, max_active);
    char name[WQ_NAME_LEN];
    vsnprintf(name, sizeof(name), fmt, args);
    va_end(args);
    workqueue *wq = alloc_workqueue_noprof("%s", flags, max_active, name);
    if (!wq)
        return nullptr;
    if (__devm_add_action_or_reset(dev, devm_workqueue_release, wq, "devm_workqueue_release"))
        return nullptr;
    return wq;
}

} // namespace vorel
