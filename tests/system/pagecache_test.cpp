// The page cache on the console: the test image's pagecache routine adds forty folios to a
// mapping, finds them in two batch lookups, hands a folio's lock to a waiting kernel thread on
// the unlock, and removes them all, with the counters back at the end.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

TEST(pagecache, folios_are_added_found_locked_handed_over_and_removed_on_the_console)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=pagecache"});
    expect_routines_passed(r, {"pagecache"});
    EXPECT_TRUE(lines_in_order(r.out, {
        "pagecache-test: added 40 folios, 40 file pages, 40 on the inactive file list\r\n",
        "pagecache-test: found 31 + 9 folios\r\n",
        "pagecache-test: B locks folio 5\r\n",
        "pagecache-test: B waits: state 2\r\n",
        "pagecache-test: unlocked, the lock went to B: yes\r\n",
        "pagecache-test: B holds folio 5: yes\r\n",
        "pagecache-test: B removed 40 folios\r\n",
        "pagecache-test: file pages and LRU lists back: yes\r\n",
    })) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
}
