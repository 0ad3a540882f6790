// wiisim's command line, virtual times and console input scripts.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sim/machine/run.h"

using namespace sim;

namespace {

bool parse(std::vector<std::string> args, run_options &o, std::string &err)
{
    std::vector<char *> argv;
    static std::string prog = "wiisim";
    argv.push_back(prog.data());
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return parse_run_options(int(args.size() + 1), argv.data(), o, err);
}

std::string temp_file(const std::string &content)
{
    char name[] = "/tmp/wiisim-opt-XXXXXX";
    int fd = mkstemp(name);
    FILE *f = fdopen(fd, "w");
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
    return name;
}

} // namespace

TEST(options, every_option_is_understood)
{
    std::string script = temp_file("10 ab\n");
    run_options o;
    std::string err;
    ASSERT_TRUE(parse({"--kernel", "k.elf", "--cmdline", "a b", "--relocate", "0x400000", "--mmu-on-entry", "--dump",
                       "--trace", "--max-time=2ms", "--max-instructions", "1000", "--input-script", script,
                       "--gecko-slot", "1", "--corrupt-tree", "no-memory", "--r5", "7", "--strict-icache",
                       "--stress-tlb", "--stress-htab-miss", "3", "--stats", "--profile", "p.txt"},
                      o, err))
        << err;
    EXPECT_EQ(o.kernel, "k.elf");
    EXPECT_EQ(o.boot.cmdline, "a b");
    EXPECT_TRUE(o.boot.relocate);
    EXPECT_EQ(o.boot.relocate_to, 0x400000u);
    EXPECT_TRUE(o.boot.mmu_on_entry && o.dump && o.trace && o.strict_icache && o.stats);
    EXPECT_TRUE(o.has_max_time);
    EXPECT_EQ(o.max_time, uint64_t(cpu_table.timebase_frequency) * 2 / 1000);
    EXPECT_EQ(o.max_instructions, 1000u);
    ASSERT_EQ(o.input.size(), 2u);
    EXPECT_EQ(o.input[1].when, 10u);
    EXPECT_EQ(o.input[1].byte, 'b');
    EXPECT_FALSE(o.interactive);
    EXPECT_EQ(o.gecko_channel, 1);
    EXPECT_EQ(o.boot.corrupt, tree_corruption::no_memory_node);
    EXPECT_EQ(o.boot.r5, 7u);
    EXPECT_TRUE(o.stress_tlb);
    EXPECT_EQ(o.stress_htab_miss, 3u);
    EXPECT_EQ(o.profile_path, "p.txt");
    remove(script.c_str());

    ASSERT_TRUE(parse({"--kernel", "k", "--gecko-slot", "none", "--corrupt-tree", "no-cpu"}, o, err)) << err;
    EXPECT_EQ(o.gecko_channel, -1);
    EXPECT_EQ(o.boot.corrupt, tree_corruption::no_cpu_node);
    EXPECT_FALSE(o.boot.relocate);
    EXPECT_FALSE(o.stress_tlb);
    EXPECT_EQ(o.stress_htab_miss, 0u);
    EXPECT_EQ(o.profile_path, "");

    ASSERT_TRUE(parse({"--user", "prog", "--dump", "x"}, o, err)) << err;
    EXPECT_TRUE(o.user);
    EXPECT_EQ(o.user_arg, 2) << "everything from the program on belongs to it";
}

TEST(options, platform_options_press_the_button_set_the_clock_and_name_the_otp)
{
    run_options o;
    std::string err;
    ASSERT_TRUE(parse({"--kernel", "k"}, o, err)) << err;
    EXPECT_TRUE(o.reset_presses.empty());
    EXPECT_EQ(o.rtc_time, rtc_default_time);
    EXPECT_TRUE(o.otp_path.empty());

    ASSERT_TRUE(parse({"--kernel", "k", "--reset-button", "2ms", "--reset-button=3s:500us", "--rtc", "1700000000",
                       "--otp", "otp.bin"},
                      o, err))
        << err;
    const uint64_t tps = cpu_table.timebase_frequency;
    ASSERT_EQ(o.reset_presses.size(), 2u);
    EXPECT_EQ(o.reset_presses[0].when, tps * 2 / 1000);
    EXPECT_EQ(o.reset_presses[0].hold, tps / 1000 * reset_button_default_hold_ms);
    EXPECT_EQ(o.reset_presses[1].when, tps * 3);
    EXPECT_EQ(o.reset_presses[1].hold, tps * 500 / 1000000);
    EXPECT_EQ(o.rtc_time, 1700000000u);
    EXPECT_EQ(o.otp_path, "otp.bin");
}

TEST(options, bad_command_lines_are_refused_with_a_message)
{
    struct {
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {{"--kernel", "k", "--frobnicate"}, "unknown option \"--frobnicate\""},
        {{"--kernel"}, "needs a value"},
        {{}, "no --kernel"},
        {{"--kernel", "k", "--gecko-slot", "2"}, "not 0, 1 or none"},
        {{"--kernel", "k", "--corrupt-tree", "bad"}, "not header"},
        {{"--kernel", "k", "--relocate", "0x1zz"}, "not an address"},
        {{"--kernel", "k", "--relocate", "0x100000000"}, "not an address"},
        {{"--kernel", "k", "--max-time", "5 parsecs"}, "not a virtual time"},
        {{"--kernel", "k", "--max-instructions", "-5"}, "not a positive number"},
        {{"--kernel", "k", "--max-instructions", "0"}, "not a positive number"},
        {{"--kernel", "k", "--r5", ""}, "not a 32-bit value"},
        {{"--kernel", "k", "--dump=yes"}, "takes no value"},
        {{"--kernel", "k", "--initrd", "/nonexistent/initrd"}, "cannot open"},
        {{"--kernel", "k", "--input", "/nonexistent/input"}, "cannot open"},
        {{"--user"}, "needs a program"},
        {{"--kernel", "k", "--reset-button", "soon"}, "not a virtual time"},
        {{"--kernel", "k", "--reset-button", "1ms:"}, "not a positive hold time"},
        {{"--kernel", "k", "--reset-button", "1ms:0"}, "not a positive hold time"},
        {{"--kernel", "k", "--rtc", "0x100000000"}, "not a number of seconds"},
        {{"--kernel", "k", "--rtc", "-1"}, "not a number of seconds"},
        {{"--kernel", "k", "--otp"}, "needs a value"},
        {{"--kernel", "k", "--stress-htab-miss", "0"}, "not a positive number"},
        {{"--kernel", "k", "--stress-htab-miss", "often"}, "not a positive number"},
        {{"--kernel", "k", "--stress-htab-miss"}, "needs a value"},
        {{"--kernel", "k", "--profile"}, "needs a value"},
        {{"--kernel", "k", "--profile="}, "not a file name"},
        {{"--kernel", "k", "--stress-tlb=1"}, "takes no value"},
    };
    for (auto &c : cases) {
        run_options o;
        std::string err;
        EXPECT_FALSE(parse(c.args, o, err)) << c.says;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
    }
}

TEST(options, virtual_times_take_units_of_the_time_base)
{
    const uint64_t f = cpu_table.timebase_frequency;
    struct {
        const char *text;
        bool ok;
        uint64_t ticks;
    } cases[] = {{"0", true, 0},        {"12345", true, 12345}, {"0x10", true, 16},          {"1s", true, f},
                 {"3ms", true, f * 3 / 1000}, {"7us", true, f * 7 / 1000000}, {"1000ns", true, f / 1000000},
                 {"", false, 0},        {"ms", false, 0},       {"1.5s", false, 0},          {"-1", false, 0},
                 {"1h", false, 0}};
    for (auto &c : cases) {
        uint64_t t = ~0ull;
        EXPECT_EQ(parse_time(c.text, t), c.ok) << c.text;
        if (c.ok)
            EXPECT_EQ(t, c.ticks) << c.text;
    }
}

TEST(options, input_scripts_give_bytes_their_times)
{
    std::vector<input_event> ev;
    ASSERT_EQ(parse_input_script("# login\n\n100 ls\\n\n1ms \\x41\\\\\\t\r\n200\n", ev), "");
    std::vector<input_event> want = {{100, 'l'}, {100, 's'}, {100, '\n'}, {cpu_table.timebase_frequency / 1000, 'A'},
                                     {cpu_table.timebase_frequency / 1000, '\\'}, {cpu_table.timebase_frequency / 1000, '\t'}};
    ASSERT_EQ(ev.size(), want.size());
    for (size_t i = 0; i < ev.size(); i++) {
        EXPECT_EQ(ev[i].when, want[i].when) << i;
        EXPECT_EQ(ev[i].byte, want[i].byte) << i;
    }
    struct {
        const char *script;
        const char *says;
    } bad[] = {{"x hello\n", "line 1: bad time"}, {"1 ok\n2 \\q\n", "line 2: unknown escape"},
               {"1 \\x4\n", "two hex digits"}, {"1 end\\", "at the end of the line"}};
    for (auto &b : bad) {
        std::vector<input_event> e;
        std::string err = parse_input_script(b.script, e);
        EXPECT_NE(err.find(b.says), std::string::npos) << b.script << " -> " << err;
    }
}
