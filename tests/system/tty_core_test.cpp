// The terminal core on the console: the product's start-up registers the class "tty" and the
// nodes /dev/tty and /dev/console without stopping ("Couldn't register ..."); the test image's
// tty_core routine writes through /dev/console to a test driver behind a console and sees
// n_tty's output processing, reads a typed line edited by n_tty with its echo, and the line
// released at the last close.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

TEST(tty_core_image, the_product_registers_the_terminal_nodes)
{
    result r = boot({"--cmdline", "initcall_debug panic=-1"});
    for (const char *fn : {"tty_class_init", "n_tty_init", "chr_dev_init", "n_null_init"}) {
        size_t at = r.out.find(std::string("initcall ") + fn + "+");
        ASSERT_NE(at, std::string::npos) << fn << "\n" << r.out;
        std::string line = r.out.substr(at, r.out.find('\n', at) - at);
        EXPECT_NE(line.find(" returned 0 after "), std::string::npos) << line;
    }
    EXPECT_FALSE(has(r.out, "Couldn't register")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}

TEST(tty_core_image, a_console_write_reaches_the_driver_through_n_tty)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=tty_core"});
    expect_routines_passed(r, {"tty_core"});
    EXPECT_TRUE(lines_in_order(r.out, {
        "tty: core up\r\n",
        "tty: registered driver ttyI at 240:0\r\n",
        "tty: opened /dev/console: ttyI0\r\n",
        "tty: wrote 11 bytes\r\n",
        "tty: driver received 12 bytes: \"tty: hello\\r\\n\"\r\n",
        "tty: read 4 bytes: \"abd\\n\"\r\n",
        "tty: echoed 9 bytes: \"abc\\b \\bd\\r\\n\"\r\n",
        "tty: closed, line released\r\n",
    })) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}
