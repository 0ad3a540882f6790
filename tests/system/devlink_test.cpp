// Device links and the device lifecycle run by the console test image in wiisim: the
// fw_devlink settings taken from the command line, a managed link between two devices of a
// test bus with its link device and symlinks, its states as drivers bind, sync_state only
// after the late resume, the consumer unbound before its supplier, a faux device under
// /sys/devices/faux, a renamed and moved class device, the shutdown order, and the link gone
// with its consumer.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

TEST(test_image, device_links_faux_devices_and_lifecycle_run_on_the_console)
{
    result r = run_image(VOREL_TEST_ELF,
                         {"--cmdline", "image_test=devlink printk.time=0 fw_devlink=on fw_devlink.sync_state=timeout"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_routines_passed(r, {"devlink"});
    for (const char *want : {
             "image-test: devlink: fw_devlink 0x120 strict 0 sync_state timeout\r\n",
             "image-test: devlink: link tb:a--tb:b dormant, supplier a consumer b, a/consumer:tb:b tb:a--tb:b, "
             "b/supplier:tb:a tb:a--tb:b\r\n",
             "image-test: devlink: consumer driver alone: dormant, b unbound\r\n",
             "image-test: devlink: supplier bound: active, order probe a,probe b, sync_state 0 before the resume\r\n",
             "image-test: devlink: after the resume: sync_state a\r\n",
             "image-test: devlink: supplier unbind: remove b,remove a, then dormant\r\n",
             "image-test: devlink: faux device /sys/devices/faux/imgfaux, driver faux_driver\r\n",
             "image-test: devlink: renamed and moved: /sys/devices/b/mvclass/cd2, class link cd2, old glue gone\r\n",
             "image-test: devlink: shutdown order shutdown b,shutdown a\r\n",
             "image-test: devlink: consumer deleted: link gone\r\n",
         })
        EXPECT_TRUE(has(r.out, want)) << want << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}
