// The scheduler on the console: the test image's ping-pong routine runs two kernel threads
// that alternate through wake-ups and schedule; the second ends the run in its own context.
// Real-time threads take slices and preempt fair ones; a bound real-time thread injects idle
// periods of the lengths it asks for.
#include <gtest/gtest.h>

#include <regex>

#include "tests/system/run.h"

using namespace systest;

TEST(sched, two_kernel_threads_ping_pong_and_the_second_one_halts)
{
    constexpr int K = 5;
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=sched_pingpong sched_pingpong_turns=5"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("image-test: sched_pingpong: start\r\n"), std::string::npos) << r.out;

    // A and B alternate, A first: A0 B0 A1 B1 ... A(K-1) B(K-1) AK, then B halts.
    std::vector<std::string> turns;
    std::regex turn("sched-pingpong: ([AB]) turn ([0-9]+)\r\n");
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), turn), end; it != end; ++it)
        turns.push_back((*it)[1].str() + (*it)[2].str());
    std::vector<std::string> want;
    for (int i = 0; i < K; i++) {
        want.push_back("A" + std::to_string(i));
        want.push_back("B" + std::to_string(i));
    }
    want.push_back("A" + std::to_string(K));
    EXPECT_EQ(turns, want) << r.out;

    std::smatch m;
    std::regex created("A is task ([0-9a-f]{8}), B is task ([0-9a-f]{8}), 5 round trips\r\n");
    ASSERT_TRUE(std::regex_search(r.out, m, created)) << r.out;
    uint32_t b_task = uint32_t(std::stoul(m[2].str(), nullptr, 16));
    std::regex halts("sched-pingpong: B halts: task ([0-9a-f]{8}) nr_switches ([0-9]+)\r\n");
    ASSERT_TRUE(std::regex_search(r.out, m, halts)) << r.out;
    EXPECT_EQ(uint32_t(std::stoul(m[1].str(), nullptr, 16)), b_task);
    // The boot task to A, A to B and back K times, then A to B once more, and the start-up's
    // own few switches: each hand-off is one switch, since the woken peer cannot preempt a
    // waker that has preemption off (a preempted waker would add two).
    unsigned long switches = std::stoul(m[2].str());
    EXPECT_GE(switches, 2u * K + 2);
    EXPECT_LE(switches, 2u * K + 4);

    // The halt came from B's context: r2 is its task record, SPRG3 its processor record's
    // physical address (40 bytes into the record).
    ASSERT_EQ(r.dump["r2"].size(), 1u) << r.err;
    EXPECT_EQ(r.dump["r2"][0], b_task);
    ASSERT_EQ(r.dump["sprg"].size(), 4u) << r.err;
    EXPECT_EQ(r.dump["sprg"][3], b_task + 40 - 0xc0000000u);
}

// The real-time class on the console: the domains are built for the one CPU (the verbose
// lines with "sched_verbose" and "debug"), two round-robin threads alternate in 10 ms slices,
// and a FIFO thread woken by a fair one preempts it at once and runs until it is done.
TEST(sched, real_time_threads_take_slices_and_preempt_fair_ones)
{
    result r = run_image(VOREL_TEST_ELF, {"--max-instructions", "200000000", "--cmdline", "image_test=sched_rt sched_verbose debug"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("image-test: sched_rt: ok\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("CPU0 attaching NULL sched-domain.\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("root domain span: 0\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("sched-rt: domains built: run queue domain none, root domain span 0\r\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("sched-rt: round-robin slice 10 ticks\r\n"), std::string::npos) << r.out;

    // The round-robin turns: 1 2 1 2 1 2, each of 10 ticks (the first may start a tick late).
    size_t at = r.out.find("sched-rt: two round-robin threads\r\n");
    ASSERT_NE(at, std::string::npos) << r.out;
    std::string rr = r.out.substr(at, r.out.find("sched-rt: a fair thread wakes", at) - at);
    std::regex turn("sched-rt: turn ([0-9]+): task ([0-9]+) for ([0-9]+) ticks\r\n");
    std::vector<std::pair<int, int>> turns;
    for (std::sregex_iterator it(rr.begin(), rr.end(), turn), end; it != end; ++it)
        turns.push_back({std::stoi((*it)[2].str()), std::stoi((*it)[3].str())});
    ASSERT_EQ(turns.size(), 6u) << rr;
    for (size_t i = 0; i < turns.size(); i++) {
        EXPECT_EQ(turns[i].first, int(i % 2) + 1) << rr;
        if (i + 1 < turns.size()) {
            EXPECT_GE(turns[i].second, 9) << rr;
            EXPECT_LE(turns[i].second, 11) << rr;
        }
    }

    // FIFO over fair: thread 3 (fair) runs 20 ticks, 4 (FIFO) takes over for its 15, and 5
    // (fair, woken by 4) runs only after 4.
    at = r.out.find("sched-rt: a fair thread wakes a FIFO thread\r\n");
    ASSERT_NE(at, std::string::npos) << r.out;
    std::string fifo = r.out.substr(at);
    turns.clear();
    for (std::sregex_iterator it(fifo.begin(), fifo.end(), turn), end; it != end; ++it)
        turns.push_back({std::stoi((*it)[2].str()), std::stoi((*it)[3].str())});
    ASSERT_GE(turns.size(), 3u) << fifo;
    EXPECT_EQ(turns[0].first, 3) << fifo;
    EXPECT_GE(turns[0].second, 20) << fifo;
    EXPECT_LE(turns[0].second, 21) << fifo;
    EXPECT_EQ(turns[1].first, 4) << fifo;
    EXPECT_GE(turns[1].second, 15) << fifo;
    EXPECT_LE(turns[1].second, 16) << fifo;
    for (size_t i = 2; i < turns.size(); i++)
        EXPECT_NE(turns[i].first, 4) << fifo;
}

// Forced idle on the console: a bound real-time thread idles for 5 ms and then 2 ms through
// play_idle_precise; each period lasts at least what was asked and at most one tick more (the
// timer ending it fires at the first tick after its time), and the thread counts as an idle
// task during it only.
TEST(sched, an_injected_idle_period_lasts_the_time_asked)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=idle_inject"});
    expect_routines_passed(r, {"idle_inject"});
    std::regex line("image-test: idle_inject: asked ([0-9]+) ns, took ([0-9]+) ns, idle task meanwhile (yes|no), "
                    "after (yes|no)\r\n");
    std::vector<std::pair<long long, long long>> periods;
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), line), end; it != end; ++it) {
        periods.push_back({std::stoll((*it)[1]), std::stoll((*it)[2])});
        EXPECT_EQ((*it)[3], "yes") << it->str();
        EXPECT_EQ((*it)[4], "no") << it->str();
    }
    ASSERT_EQ(periods.size(), 2u) << r.out;
    EXPECT_EQ(periods[0].first, 5000000);
    EXPECT_EQ(periods[1].first, 2000000);
    for (auto &[asked, took] : periods) {
        EXPECT_GE(took, asked);
        EXPECT_LE(took, asked + 1000000) << "within the tick after the time asked";
    }
}
