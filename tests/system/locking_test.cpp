// Sleeping locks on the console: the test image's mutex routine runs two kernel threads that
// contend for one mutex; the sleeper gets it when the holder unlocks.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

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
    size_t at = 0;
    for (auto &s : steps) {
        size_t found = r.out.find(s, at);
        ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << s << r.out;
        at = found + s.size();
    }
}
