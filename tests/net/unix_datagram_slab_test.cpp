// Datagrams of random sizes sent and received over a local socket pair on the real slab: every
// packet header taken from "skbuff_head_cache" for them goes back to it.
#include "net/skb_env.h"
#include "net/unix_env.h"

#include <vorel/bottom_half.h>
#include <vorel/slab_fast.h>

#include <random>

namespace {

using namespace vorel;
using namespace unix_test;

TEST_F(unix_family, a_thousand_datagrams_leave_the_packet_header_cache_where_it_was)
{
    ASSERT_STREQ(skbuff_cache->name, "skbuff_head_cache");
    auto [a, b] = pair(SOCK_DGRAM);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    skb_test::cache_counter count({skbuff_cache});
    std::mt19937 rng(1000);
    // One user buffer each way, rewritten for every datagram.
    void *out = test_user::place(nullptr, 1500), *in = test_user::place(nullptr, 2000);
    for (int i = 0; i < 1000; i++) {
        size_t n = 1 + rng() % 1500;
        std::string msg(n, '\0');
        for (auto &c : msg)
            c = char(rng());
        test_user::write(out, msg.data(), n);
        ASSERT_EQ(__sys_sendto(a, out, n, MSG_DONTWAIT, nullptr, 0), int(n)) << i;
        ASSERT_EQ(__sys_recvfrom(b, in, 2000, MSG_DONTWAIT, nullptr, nullptr), int(n)) << i;
        ASSERT_EQ(test_user::read(in, n), msg) << i;
    }
    settle();
    EXPECT_EQ(count.live(0), 0) << "headers still in use after every datagram was received";
    close_now(a);
    close_now(b);
    settle();
}

} // namespace
