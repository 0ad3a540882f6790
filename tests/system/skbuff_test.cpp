// The socket buffer caches on the product image: with initcall_debug the boot shows the socket
// layer's start-up (sock_init, which makes the caches) and the flow dissectors' set-up
// returning 0 at the core level, and user/tests/skbslab.cpp as /init reads the object sizes
// /sys/kernel/slab shows for the three caches: a 176-byte header record, a 360-byte pair of
// them with its count, and the 576-byte small heads (the sizes the host test
// net.skbuff_core.the_records_have_the_sizes_the_caches_show prints from sizeof).  The boot
// turns cache merging off: a cache of another record whose rounded size matches would
// otherwise share the pair's cache and raise its object size to its own.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

TEST(skbuff_image, the_socket_layer_start_up_makes_the_three_socket_buffer_caches)
{
    result r = boot({"--max-instructions", "1500000000", "--initrd",
                     std::string(VOREL_WII_BUILD) + "/user/tests/skbslab.cpio", "--cmdline", "initcall_debug slab_nomerge panic=-1"});
    EXPECT_EQ(traced(r.out, "sock_init"), "core 0") << r.out;
    EXPECT_EQ(traced(r.out, "init_default_flow_dissectors"), "core 0") << r.out;
    EXPECT_TRUE(lines_in_order(r.out, {"skbslab: skbuff_head_cache object_size 176\r\n",
                                       "skbslab: skbuff_fclone_cache object_size 360\r\n",
                                       "skbslab: skbuff_small_head object_size 576\r\n", " passed, 0 failed\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}
