// Sleeping locks on the console: the test image's mutex routine runs two kernel threads that
// contend for one mutex; the sleeper gets it when the holder unlocks.  The rt_mutex routine
// shows priority inheritance: the owner runs at its real-time waiter's priority until it unlocks.
// A workqueue worker waiting for an rt_mutex lets the next item of its pool run.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

namespace {

// Each line appears in the output after the one before it.
void expect_in_order(const std::string &out, const std::vector<std::string> &steps)
{
    size_t at = 0;
    for (auto &s : steps) {
        size_t found = out.find(s, at);
        ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << s << out;
        at = found + s.size();
    }
}

} // namespace

TEST(locking, the_sleeper_on_a_mutex_gets_it_at_the_unlock)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=mutex_contend"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> steps = {
        "mutex-contend: A holds the mutex\r\n",
        "mutex-contend: B locks\r\n",
        "mutex-contend: B sleeps on it: state 2, blocked on it: yes\r\n",
        "mutex-contend: A unlocks\r\n",
        "mutex-contend: B got the mutex: yes\r\n",
        "image-test: mutex_contend: ok\r\n",
        "image-test: 1 passed, 0 failed\r\n",
    };
    expect_in_order(r.out, steps);
}

TEST(locking, an_rt_mutex_owner_runs_at_its_waiters_priority_until_it_unlocks)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=rt_mutex_boost"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> steps = {
        "rt-mutex-boost: A holds the lock at priority 120\r\n",
        "rt-mutex-boost: B locks at priority 10\r\n",
        "rt-mutex-boost: A runs boosted: priority 10, real-time class: yes\r\n",
        "rt-mutex-boost: B got the lock: yes\r\n",
        "image-test: rt_mutex_boost: ok\r\n",
        "image-test: 1 passed, 0 failed\r\n",
    };
    expect_in_order(r.out, steps);
    EXPECT_NE(r.out.find("rt-mutex-boost: A unlocked: priority 120\r\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << r.out;
}

// A workqueue worker waiting for an rt_mutex on the console leaves its pool's running count,
// so the pool's next item runs on a second worker while the first waits.
TEST(locking, a_worker_waiting_for_an_rt_mutex_lets_the_pools_next_item_run)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=rtmutex_worker"});
    expect_routines_passed(r, {"rtmutex_worker"});
    EXPECT_TRUE(lines_in_order(r.out, {
        "image-test: rtmutex_worker: first item waits for the lock on kworker/0:",
        "image-test: rtmutex_worker: second item ran while the first waited: yes, on kworker/0:",
        "image-test: rtmutex_worker: first item took the lock after the release: yes\r\n",
    }));
}
