// The metadata block cache's object cache on the console: the product image boots with a RAM
// disk whose /init mounts sysfs and reads /sys/kernel/slab/mb_cache_entry
// (user/tests/mbcache.cpp).  The cache made at boot holds 40-byte records, 8-byte aligned and
// reclaimable: rounded up to the slab's smallest alignment (32 bytes) that is a 64-byte slot,
// so the slab serves it from its reclaimable 64-byte cache (kind letter "a", slot ":a-0000064",
// shared with kmalloc-rcl-64), and the name is a link to that cache.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(mbcache, the_boot_object_cache_is_listed_in_sysfs)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/mbcache.cpio", "--cmdline", "panic=-1"});
    EXPECT_TRUE(lines_in_order(r.out, {"Run /init as init process", "mbcache: mount sysfs: 0\r\n",
                                       "mbcache: /sys/kernel/slab/mb_cache_entry -> :a-0000064\r\n",
                                       "mbcache: object_size: 64 (0)\r\n", "mbcache: slab_size: 64 (0)\r\n",
                                       "mbcache: align: ", "mbcache: reclaim_account: 1 (0)\r\n",
                                       "mbcache: aliases: ", "mbcache: 6 passed, 0 failed\r\n",
                                       "reboot: Power down\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "Oops")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
}
