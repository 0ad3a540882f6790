// The Wii platform drivers on the console: the tree's devices are populated with the Hollywood
// bus table, then the MINI IPC driver and its character device register and the link probes
// and runs its self-test against wiisim's firmware model; the reset switch's driver registers
// and the routine waits for the button (wiisim's --reset-button), whose press restarts the
// console through the Ctrl-Alt-Del work.
#include "image_test.h"
#include "wq_online.h"

#include <arch/powerpc/platforms/embedded6xx/gcn-rsw.h>
#include <arch/powerpc/platforms/embedded6xx/hlwd-ipc.h>
#include <vorel/delay.h>
#include <vorel/device.h>
#include <vorel/of_platform.h>

namespace vorel {

namespace {

const of_device_id hollywood_bus[] = {{.compatible = "nintendo,hollywood"}, {}};

int populate()
{
    if (!devices_kset)
        driver_init();
    return of_platform_populate(nullptr, hollywood_bus, nullptr, nullptr);
}

int ipc_body()
{
    IMAGE_CHECK(populate() == 0);
    IMAGE_CHECK(ipc_init_module() == 0);
    IMAGE_CHECK(ipc_mini_dev_init() == 0);
    IMAGE_CHECK(ipc_get_state() && ipc_get_flavor() == IPC_FLAVOR_MINI);
    // One more exchange after the self-test: the tag counter has moved past its three.
    ipc_mini_message msg;
    IMAGE_CHECK(ipc_exchange_mini(&msg, IPC_MINI_CODE_GETVERS, 3, 1, 0) == 0);
    printk(KERN_INFO "wii-test: ipc: getvers tag %u version 0x%08x\n", msg.tag, msg.args[0]);
    return 0;
}

int rsw_body()
{
    IMAGE_CHECK(populate() == 0);
    IMAGE_CHECK(rsw_init_module() == 0);
    printk(KERN_INFO "wii-test: rsw: waiting for the reset button\n");
    // Ten seconds of the console's time; the press restarts the console before that.
    for (int i = 0; i < 1000; i++)
        msleep(10);
    printk(KERN_INFO "wii-test: rsw: no restart\n");
    return 1;
}

} // namespace

IMAGE_TEST(wii_ipc) { return image_run_with_workqueues(ipc_body); }
IMAGE_TEST(wii_reset_switch) { return image_run_with_workqueues(rsw_body); }

} // namespace vorel
