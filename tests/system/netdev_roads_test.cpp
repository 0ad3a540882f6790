// Both packet roads run by the console test image in wiisim: 100 packets sent through
// pfifo_fast to a device that loops them to netif_rx all reach their handler
// (tests/image/netdev_roads.cpp).
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

TEST(netdev_roads_image, packets_looped_through_pfifo_fast_reach_their_handler)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=netdev_roads"});
    expect_routines_passed(r, {"netdev_roads"});
    EXPECT_TRUE(has(r.out, "image-test: netdev_roads: 100 sent, 100 received\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}
