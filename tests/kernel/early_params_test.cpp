// The early-option pass over a boot-option table of this test's own: every early entry whose
// name matches gets its value, other entries and unknown names are left alone, a failing
// handler is reported, and the pass runs once on a copy of the command line.
#include <algorithm>

#include <tests/shared/printk_capture.h>
#include <vorel/init.h>
#include <vorel/printk.h>

using namespace vorel;

namespace {

std::vector<std::string> calls;

// The table's order is the linker's; the handlers' results do not depend on it.
std::vector<std::string> sorted_calls()
{
    auto c = calls;
    std::sort(c.begin(), c.end());
    return c;
}

int record(const char *who, char *val)
{
    calls.push_back(std::string(who) + "=" + (val ? val : "<null>"));
    return 0;
}
int early_loglevel(char *val) { return record("loglevel", val); }
int early_loglevel_again(char *val) { return record("loglevel#2", val); }
int early_dashes(char *val) { return record("fw_devlink.strict", val); }
int early_quiet(char *val) { return record("quiet", val); }
int early_malformed(char *val) { record("mem", val); return -22; }
int normal_root(char *val) { return record("root=", val); }

early_param("loglevel", early_loglevel);
early_param("loglevel", early_loglevel_again);
early_param("fw_devlink.strict", early_dashes);
early_param("quiet", early_quiet);
early_param("mem", early_malformed);
__setup("root=", normal_root);

TEST(parse_early_options, calls_every_matching_early_entry)
{
    calls.clear();
    test_log::clear();
    char line[] = "root=/dev/sda1 loglevel=7 fw-devlink.strict=1 quiet mem=bad unknown=3 -- loglevel=1";
    parse_early_options(line);
    // What follows "--" belongs to the first process.
    EXPECT_EQ(sorted_calls(), (std::vector<std::string>{"fw_devlink.strict=1", "loglevel#2=7", "loglevel=7",
                                                        "mem=bad", "quiet=<null>"}));
    // Only the malformed option is reported; unknown names are accepted in this pass.
    EXPECT_EQ(test_log::lines(), (std::vector<std::string>{KERN_WARNING "Malformed early option 'mem'\n"}));
}

TEST(parse_early_param, runs_once_on_a_copy_of_the_boot_command_line)
{
    calls.clear();
    strcpy(boot_cmdline, "quiet loglevel=\"3 4\"");
    parse_early_param();
    EXPECT_EQ(sorted_calls(), (std::vector<std::string>{"loglevel#2=3 4", "loglevel=3 4", "quiet=<null>"}));
    EXPECT_STREQ(boot_cmdline, "quiet loglevel=\"3 4\""); // cut up in the copy only
    calls.clear();
    parse_early_param();
    EXPECT_TRUE(calls.empty());
}

} // namespace
