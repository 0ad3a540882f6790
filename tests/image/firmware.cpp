// The firmware loader on the console: "firmware_load" unpacks the RAM disk wiisim's --initrd
// placed (it holds /lib/firmware/test.bin), makes a faux device "fw-test" and requests
// "test.bin" for it synchronously and with the nowait form, printing "firmware: sync|nowait
// SIZE HASH" (the FNV-1a hash of the image); then "missing.bin", which fails with -ENOENT and
// the loader's own warning.
#include "image_test.h"
#include "wq_online.h"

#include <vorel/completion.h>
#include <vorel/device.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/faux.h>
#include <vorel/firmware.h>
#include <vorel/init.h>
#include <vorel/initramfs.h>
#include <vorel/printk.h>

#include "drivers/base/firmware_loader/firmware.h"

namespace vorel {

namespace {

u32 fw_hash(const firmware *fw)
{
    u32 h = 2166136261u;
    for (size_t i = 0; i < fw->size; i++)
        h = (h ^ fw->data[i]) * 16777619u;
    return h;
}

struct nowait_result {
    completion done;
    size_t size;
    u32 hash;
    bool got;
};

void nowait_cont(const firmware *fw, void *context)
{
    auto *r = static_cast<nowait_result *>(context);
    r->got = fw != nullptr;
    if (fw) {
        r->size = fw->size;
        r->hash = fw_hash(fw);
    }
    release_firmware(fw);
    complete(&r->done);
}

int firmware_load_body()
{
    IMAGE_CHECK(devices_kset || (driver_init(), devices_kset));
    IMAGE_CHECK(firmware_class_init() == 0);
    populate_rootfs();
    wait_for_initramfs();
    faux_device *fdev = faux_device_create("fw-test", nullptr, nullptr);
    IMAGE_CHECK(fdev);
    device *dev = &fdev->dev;

    const firmware *fw = nullptr;
    IMAGE_CHECK(request_firmware(&fw, "test.bin", dev) == 0);
    IMAGE_CHECK(fw && fw->data && fw->priv);
    printk(KERN_INFO "firmware: sync %zu %08x\n", fw->size, fw_hash(fw));
    release_firmware(fw);

    nowait_result r = {};
    init_completion(&r.done);
    IMAGE_CHECK(request_firmware_nowait(nullptr, true, "test.bin", dev, GFP_KERNEL, &r, nowait_cont) == 0);
    wait_for_completion(&r.done);
    IMAGE_CHECK(r.got);
    printk(KERN_INFO "firmware: nowait %zu %08x\n", r.size, r.hash);

    const firmware *missing = reinterpret_cast<const firmware *>(1);
    IMAGE_CHECK(request_firmware(&missing, "missing.bin", dev) == -ENOENT);
    IMAGE_CHECK(missing == nullptr);
    // No record stays behind after the requests are released.
    IMAGE_CHECK(list_empty(&fw_cache.head));
    faux_device_destroy(fdev);
    return 0;
}

} // namespace

IMAGE_TEST(firmware_load) { return image_run_with_workqueues(firmware_load_body); }

} // namespace vorel
