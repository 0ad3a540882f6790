// The deadline class on the console: the fair server admitted at the scheduler's late set-up,
// a deadline thread throttled after its runtime and replenished at each period, and the fair
// server running a fair thread starved by a FIFO thread once the deferral has passed.
#include <gtest/gtest.h>

#include <regex>

#include "tests/system/run.h"

using namespace systest;

namespace {

// The tick ranges printed for one thread.
std::vector<std::pair<unsigned long, unsigned long>> ranges_of(const std::string &out, const std::string &who)
{
    std::vector<std::pair<unsigned long, unsigned long>> v;
    std::regex re("sched-dl: " + who + " ran ticks ([0-9]+)-([0-9]+)\r\n");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it)
        v.emplace_back(std::stoul((*it)[1].str()), std::stoul((*it)[2].str()));
    return v;
}

} // namespace

TEST(sched_dl, a_deadline_thread_is_throttled_and_replenished_and_the_fair_server_serves_a_starved_thread)
{
    result r = run_image(VOREL_TEST_ELF, {"--max-instructions", "600000000", "--cmdline", "image_test=sched_dl"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("image-test: sched_dl: ok\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("sched-dl: fair server: runtime 50000000 ns, period 1000000000 ns, bandwidth 52428, "
                         "admitted 52428 of 996147\r\n"),
              std::string::npos)
        << r.out;
    // 52428 + 209715 (10 ms in 50 ms).
    EXPECT_NE(r.out.find("sched-dl: deadline thread: runtime 10 ms, period 50 ms, admitted 262143\r\n"), std::string::npos)
        << r.out;

    auto dl = ranges_of(r.out, "deadline thread");
    ASSERT_EQ(dl.size(), 3u) << r.out;
    for (unsigned i = 0; i < 3; i++) {
        EXPECT_LE(dl[i].first, 50 * i + 2) << "replenished at its period's start";
        EXPECT_GE(dl[i].first, 50 * i);
        unsigned long len = dl[i].second - dl[i].first + 1;
        EXPECT_GE(len, 9u);
        EXPECT_LE(len, 11u) << "throttled after 10 ms";
    }

    auto fair = ranges_of(r.out, "fair thread");
    ASSERT_GE(fair.size(), 2u) << r.out;
    for (unsigned i = 0; i < 2; i++) {
        EXPECT_GE(fair[i].first, 100 * i + 94) << "only after the 95 ms deferral";
        EXPECT_LE(fair[i].first, 100 * i + 97);
        unsigned long len = fair[i].second - fair[i].first + 1;
        EXPECT_GE(len, 4u);
        EXPECT_LE(len, 7u) << "for the server's 5 ms";
    }
}
