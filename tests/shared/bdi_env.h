// Backing devices on the booted kernel: the driver core's roots, the class "bdi" and the
// "writeback" workqueue brought up once, as start-up does before any file system registers a
// device.  Call it from a sleepable kernel thread with the workqueues online (wq_env.h).
#pragma once

#include <gtest/gtest.h>

#include <vorel/backing-dev.h>
#include <vorel/device.h>
#include <vorel/kobject.h>

namespace bdi_test {

inline bool online_done = false;

inline void online()
{
    using namespace vorel;
    if (!kernel_kobj)
        ksysfs_init();
    if (!devices_kset)
        driver_init();
    if (!online_done) {
        ASSERT_EQ(bdi_class_init(), 0);
        ASSERT_EQ(default_bdi_init(), 0);
        online_done = true;
    }
}

} // namespace bdi_test
