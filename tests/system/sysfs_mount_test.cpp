// sysfs mounted on /sys on the console: the test image's sysfs_mount routine mounts "sysfs"
// from user mode with mount(2), reads a slab cache's and a platform device's files with open,
// read and close, polls an attribute around a read and a change notification, and meets the
// refusals of sysfs as error numbers; this test checks what the console printed.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

TEST(sysfs_mount, user_mode_mounts_sysfs_on_sys_and_reads_its_files)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=sysfs_mount"});
    expect_routines_passed(r, {"sysfs_mount"});
    const char *want[] = {
        "image-test: sysfs_mount mount(sysfs on /sys): 0\r\n",
        "image-test: sysfs_mount read /sys/kernel/slab/kmalloc-64/object_size: 3 bytes \"64\\n\", close 0\r\n",
        "image-test: sysfs_mount poll uevent: 0x14f, read ",
        ", 0x145, notified 0x14f\r\n",
        "image-test: sysfs_mount open(drivers_probe, read): -13\r\n",
        "image-test: sysfs_mount mkdir(/sys/kernel/x): -1\r\n",
        "image-test: sysfs_mount rmdir(/sys/kernel/slab): -1\r\n",
        "image-test: sysfs_mount rename(/sys/kernel/slab, /sys/kernel/s2): -1\r\n",
        "image-test: sysfs_mount setxattr(object_size, user.a): -95\r\n",
        "image-test: sysfs_mount tree unchanged: yes\r\n",
        "image-test: sysfs_mount umount(/sys): 0\r\n",
    };
    for (const char *w : want)
        EXPECT_TRUE(has(r.out, w)) << w << "\n" << r.out;
    // The device's uevent text names its driver or its modalias.
    EXPECT_TRUE(has(r.out, "image-test: sysfs_mount read uevent: ")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}
