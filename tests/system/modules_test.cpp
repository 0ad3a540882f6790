// Loadable modules on the console: the product image boots with a RAM disk whose /init loads
// the two test modules of the archive through finit_module (the second's init calls the
// first's export), reads their /proc/modules lines, /sys/module directories and /proc/kallsyms
// symbols, is refused the removal of the first while the second uses it, removes both (the
// second's exit warns from its own code and reads unmapped memory through its own
// exception-table entry) and loads the first again, then is refused malformed files by both
// loading calls with the boot going on (user/tests/modules.cpp, user/tests/kmod/).
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

#include "tests/system/run.h"

using namespace systest;

namespace {

// The number of the first line of the source file that holds text.
int line_of(const std::string &path, const std::string &text)
{
    std::ifstream f(path);
    std::string l;
    for (int n = 1; std::getline(f, l); n++)
        if (l.find(text) != std::string::npos)
            return n;
    return 0;
}

} // namespace

TEST(modules, two_modules_load_link_and_unload)
{
    const int warn_line = line_of(std::string(VOREL_SOURCE_ROOT) + "/user/tests/kmod/kmod_b.cpp", "WARN_ON(");
    ASSERT_GT(warn_line, 0);
    // Reading the whole of /proc/kallsyms takes the run past the default budget.
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/modules.cpio", "--cmdline", "panic=-1",
                     "--max-instructions", "400000000"});
    EXPECT_TRUE(lines_in_order(r.out, {"Run /init as init process", "kmod_a: init\r\n", "modules: load kmod_a: 0\r\n",
                                       "kmod_b: init: kmod_a_scale(20) is 41\r\n", "modules: load kmod_b: 0\r\n", "modules: load kmod_a again: -17\r\n",
                                       "modules: /sys/module/kmod_a/refcnt 1, initstate live\r\n",
                                       "modules: /sys/module/kmod_a/holders/kmod_b -> ../../kmod_b\r\n",
                                       " T kmod_a_scale\t[kmod_a]\r\n",
                                       "modules: remove kmod_a while kmod_b uses it: -11\r\n",
                                       "kmod_b: exit\r\n", "------------[ cut here ]------------",
                                       "WARNING: user/tests/kmod/kmod_b.cpp:" + std::to_string(warn_line) + " at kmod_b_probe+0x",
                                       "/0x", " [kmod_b], CPU#0: init/1\r\n", "Modules linked in: kmod_b(-) kmod_a\r\n",
                                       "---[ end trace",
                                       "kmod_b: read of an unmapped word through the exception table: -14\r\n",
                                       "modules: remove kmod_b: 0\r\n",
                                       "kmod_a: exit after 1 calls\r\n", "modules: remove kmod_a: 0\r\n",
                                       "modules: both removed from /proc/modules and /sys/module\r\n",
                                       "modules: load kmod_a once more: 0\r\n",
                                       "kmod_b: Unknown symbol kmod_a_scale (err -2)",
                                       "modules: load kmod_b without kmod_a: -2\r\n", "modules: bad input refused\r\n",
                                       "section name table (section 1 type 8) is not a string table",
                                       "modules: init_module of a no-bits name table: -8\r\n",
                                       "modules: finit_module of a no-bits name table: -8\r\n",
                                       "symbol string table (section 4 type 8) is not a string table",
                                       "modules: init_module of a no-bits symbol string table: -8\r\n",
                                       "modules: ", " passed, 0 failed\r\n", "reboot: Power down\r\n"}))
        << r.out;
    // The lines in /proc/modules: name, size in whole pages, use count, users, state and the
    // text address (in the module area, 0xbc000000 up to the kernel).
    const std::regex lines[] = {
        std::regex("modules: /proc/modules: kmod_a ([0-9]+) 1 kmod_b, Live 0xb[c-f][0-9a-f]{6}\r\n"),
        std::regex("modules: /proc/modules: kmod_b ([0-9]+) 0 - Live 0xb[c-f][0-9a-f]{6}\r\n"),
    };
    for (const std::regex &line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.out, m, line)) << r.out;
        unsigned long size = std::stoul(m[1]);
        // At least the text and the data with the record; whole pages.
        EXPECT_GE(size, 8192u);
        EXPECT_EQ(size % 4096, 0u);
    }
    // The warning's source line is the WARN_ON in kmod_b_probe, and the trace names the module's
    // functions; the one warning is the only one and no oops follows the faulting read.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("kmod_b_probe\\+0x[0-9a-f]+/0x[0-9a-f]+ \\[kmod_b\\]"))) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("_ZL11kmod_b_exitv\\+0x[0-9a-f]+/0x[0-9a-f]+ \\[kmod_b\\]"))) << r.out;
    EXPECT_EQ(r.out.find("WARNING"), r.out.rfind("WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "Oops")) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
}
