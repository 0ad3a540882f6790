// wiisim's command line, virtual times and console input scripts.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sim/machine/run.h"

using namespace sim;

namespace {

// Drives parse_run_options() the way main() would, with wiisim as the program name. args is taken
// by value because the parser wants writable char pointers, and those pointers aim into this copy.
// The result is the parser's own verdict. o and err are passed straight through, so what a caller
// finds in them after a second call is the parser's doing, not this helper's.
bool parse(std::vector<std::string> args, run_options &o, std::string &err)
{
    // The program name takes index 0, so args[i] sits at argv[i + 1]. Expected values that are
    // argv indexes, such as user_arg, have to be counted with that shift.
    std::vector<char *> argv;
    // Static, so these bytes stay valid after the call returns; the strings in args are gone by
    // then.
    static std::string prog = "wiisim";
    argv.push_back(prog.data());
    for (auto &a : args)
        argv.push_back(a.data());
    // Ends the array with a null pointer as C does for main(). The count passed below is
    // args.size() + 1, which covers the program name but leaves this entry out.
    argv.push_back(nullptr);
    return parse_run_options(int(args.size() + 1), argv.data(), o, err);
}

// Writes content to a new, uniquely named file and returns its path. The caller owns the file and
// removes it. Exactly content.size() bytes are written, so zero bytes inside the content survive,
// which the 1024-byte USB image of zeros depends on.
std::string temp_file(const std::string &content)
{
    // Has to be a writable array, because mkstemp() replaces the X characters in place. Afterwards
    // the same array holds the real path, and that is what gets returned.
    char name[] = "/tmp/wiisim-opt-XXXXXX";
    int fd = mkstemp(name);
    FILE *f = fdopen(fd, "w");
    fwrite(content.data(), 1, content.size(), f);
    // Flushes the buffered bytes and closes fd as well. This has to happen before the path is
    // handed out, since the parser opens the file by name and would otherwise find it empty.
    fclose(f);
    return name;
}

} // namespace

TEST(options, every_option_is_understood)
{
    // One script line with two characters, so it should give two input events that share tick 10.
    std::string script = temp_file("10 ab\n");
    run_options o;
    std::string err;
    // Mixes the two ways of giving a value, "--max-time=2ms" and "--max-instructions 1000", with
    // plain switches in between. A switch that swallowed its neighbour as a value would upset the
    // checks that follow.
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
    // Times are kept as time base ticks, not as milliseconds. The multiplication comes before the
    // division so that integer rounding happens once, at the end.
    EXPECT_EQ(o.max_time, uint64_t(cpu_table.timebase_frequency) * 2 / 1000);
    EXPECT_EQ(o.max_instructions, 1000u);
    // "ab" gives exactly two events: the newline that ends a script line is not input. Being an
    // ASSERT, it also guards the index 1 used next.
    ASSERT_EQ(o.input.size(), 2u);
    EXPECT_EQ(o.input[1].when, 10u);
    EXPECT_EQ(o.input[1].byte, 'b');
    // Nothing on this command line asks for the console to be non-interactive by name; the test
    // expects a run with an input script to be so.
    EXPECT_FALSE(o.interactive);
    EXPECT_EQ(o.gecko_channel, 1);
    EXPECT_EQ(o.boot.corrupt, tree_corruption::no_memory_node);
    EXPECT_EQ(o.boot.r5, 7u);
    EXPECT_TRUE(o.stress_tlb);
    EXPECT_EQ(o.stress_htab_miss, 3u);
    EXPECT_EQ(o.profile_path, "p.txt");
    remove(script.c_str());

    // Uses the same o again on purpose. Options set by the first call and not given here must be
    // back at their defaults, which the checks on relocate, stress_tlb, stress_htab_miss and
    // profile_path confirm.
    ASSERT_TRUE(parse({"--kernel", "k", "--gecko-slot", "none", "--corrupt-tree", "no-cpu"}, o, err)) << err;
    // "none" is stored as -1, apart from the real slots 0 and 1.
    EXPECT_EQ(o.gecko_channel, -1);
    EXPECT_EQ(o.boot.corrupt, tree_corruption::no_cpu_node);
    EXPECT_FALSE(o.boot.relocate);
    EXPECT_FALSE(o.stress_tlb);
    EXPECT_EQ(o.stress_htab_miss, 0u);
    EXPECT_EQ(o.profile_path, "");

    ASSERT_TRUE(parse({"--user", "prog", "--dump", "x"}, o, err)) << err;
    EXPECT_TRUE(o.user);
    // argv is wiisim, --user, prog, --dump, x, so the program has index 2. The --dump after it is
    // an argument of prog and must not be read as wiisim's own option.
    EXPECT_EQ(o.user_arg, 2) << "everything from the program on belongs to it";
}

TEST(options, platform_options_press_the_button_set_the_clock_and_name_the_otp)
{
    run_options o;
    std::string err;
    // Only the required option is given, to pin down the defaults before the next call changes
    // them.
    ASSERT_TRUE(parse({"--kernel", "k"}, o, err)) << err;
    EXPECT_TRUE(o.reset_presses.empty());
    EXPECT_EQ(o.rtc_time, rtc_default_time);
    EXPECT_TRUE(o.otp_path.empty());

    // --reset-button takes TIME or TIME:HOLD, and --gpio-input takes TIME:LINE:LEVEL. Both may be
    // repeated, and the entries are expected in the order given.
    ASSERT_TRUE(parse({"--kernel", "k", "--reset-button", "2ms", "--reset-button=3s:500us", "--rtc", "1700000000",
                       "--otp", "otp.bin", "--gpio-input", "5ms:6:0", "--gpio-input=0x10:31:1"},
                      o, err))
        << err;
    const uint64_t tps = cpu_table.timebase_frequency;
    ASSERT_EQ(o.reset_presses.size(), 2u);
    EXPECT_EQ(o.reset_presses[0].when, tps * 2 / 1000);
    // The first press names no hold time, so the default applies. Here the division comes first:
    // the expected value is the whole ticks of one millisecond times the number of milliseconds.
    EXPECT_EQ(o.reset_presses[0].hold, tps / 1000 * reset_button_default_hold_ms);
    EXPECT_EQ(o.reset_presses[1].when, tps * 3);
    // The part after the colon takes units of its own: 500us is 500 millionths of a second,
    // whatever unit the press time used.
    EXPECT_EQ(o.reset_presses[1].hold, tps * 500 / 1000000);
    EXPECT_EQ(o.rtc_time, 1700000000u);
    EXPECT_EQ(o.otp_path, "otp.bin");
    ASSERT_EQ(o.gpio_inputs.size(), 2u);
    EXPECT_EQ(o.gpio_inputs[0].when, tps * 5 / 1000);
    EXPECT_EQ(o.gpio_inputs[0].line, 6u);
    EXPECT_FALSE(o.gpio_inputs[0].level);
    // A number without a unit is a raw tick count, and hex is accepted, so 0x10 means 16 ticks.
    EXPECT_EQ(o.gpio_inputs[1].when, 16u);
    // 31 is the highest line accepted. The test of bad command lines has 32 and -1 refused.
    EXPECT_EQ(o.gpio_inputs[1].line, 31u);
    EXPECT_TRUE(o.gpio_inputs[1].level);
}

TEST(options, bad_command_lines_are_refused_with_a_message)
{
    // Each row pairs a command line with a fragment its message must contain, so the rest of the
    // wording may change freely. Several rows sit right at a limit: 0x100000000 is 2^32, one more
    // than 32 bits can hold, and "1ms:0" is a hold time that is a number but not a positive one.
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
        {{"--kernel", "k", "--gpio-input", "1ms:6"}, "not TIME:LINE:LEVEL"},
        {{"--kernel", "k", "--gpio-input", "6:0"}, "not TIME:LINE:LEVEL"},
        {{"--kernel", "k", "--gpio-input", "soon:6:0"}, "not a virtual time"},
        {{"--kernel", "k", "--gpio-input", "1ms:32:0"}, "not a line 0-31"},
        {{"--kernel", "k", "--gpio-input", "1ms:-1:0"}, "not a line 0-31"},
        {{"--kernel", "k", "--gpio-input", "1ms:6:2"}, "not a level 0 or 1"},
        {{"--kernel", "k", "--gpio-input", "1ms:6:"}, "not a level 0 or 1"},
        {{"--kernel", "k", "--rtc", "0x100000000"}, "not a number of seconds"},
        {{"--kernel", "k", "--rtc", "-1"}, "not a number of seconds"},
        {{"--kernel", "k", "--otp"}, "needs a value"},
        {{"--kernel", "k", "--stress-htab-miss", "0"}, "not a positive number"},
        {{"--kernel", "k", "--stress-htab-miss", "often"}, "not a positive number"},
        {{"--kernel", "k", "--stress-htab-miss"}, "needs a value"},
        {{"--kernel", "k", "--profile"}, "needs a value"},
        {{"--kernel", "k", "--profile="}, "not a file name"},
        {{"--kernel", "k", "--stress-tlb=1"}, "takes no value"},
        {{"--kernel", "k", "--events", "a", "--events", "b"}, "--events may be given once"},
    };
    for (auto &c : cases) {
        // Both are made anew for each row, so a message left by an earlier row cannot satisfy the
        // search for this one.
        run_options o;
        std::string err;
        EXPECT_FALSE(parse(c.args, o, err)) << c.says;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
    }
}

TEST(options, virtual_times_take_units_of_the_time_base)
{
    const uint64_t f = cpu_table.timebase_frequency;
    // Expected ticks come from the frequency f: "2.2s" is f * 22 / 10 and "0.25ms" is f / 4000. A
    // fraction needs digits on both sides of the point, a unit and a decimal number, so ".5s",
    // "1.s", "1.5" and "0x1.8s" are all refused. So is "1.0000000001s", with its ten decimals.
    struct {
        const char *text;
        bool ok;
        uint64_t ticks;
    } cases[] = {{"0", true, 0},        {"12345", true, 12345}, {"0x10", true, 16},          {"1s", true, f},
                 {"3ms", true, f * 3 / 1000}, {"7us", true, f * 7 / 1000000}, {"1000ns", true, f / 1000000},
                 {"", false, 0},        {"ms", false, 0},       {"1.5s", true, f * 3 / 2},   {"-1", false, 0},
                 {"1h", false, 0},      {"2.2s", true, f * 22 / 10}, {"0.25ms", true, f / 4000},
                 {"1.5", false, 0},     {".5s", false, 0},      {"1.s", false, 0},           {"1.2.3s", false, 0},
                 {"0x1.8s", false, 0},  {"1.-5s", false, 0},    {"1.0000000001s", false, 0}};
    for (auto &c : cases) {
        // Starts as all ones so that a parser that accepts "0" but forgets to store the result is
        // caught.
        uint64_t t = ~0ull;
        EXPECT_EQ(parse_time(c.text, t), c.ok) << c.text;
        // After a refusal t is not looked at, so the test promises nothing about its value then.
        if (c.ok)
            EXPECT_EQ(t, c.ticks) << c.text;
    }
}

TEST(options, input_scripts_give_bytes_their_times)
{
    std::vector<input_event> ev;
    // The doubled backslashes reach the parser as single ones. The line for tick 100 holds the
    // letters l and s and the escape \n, followed by the real newline that ends it. The 1ms line
    // holds \x41, an escaped backslash and \t, then a carriage return that must be dropped. The
    // comment, the empty line and the bare "200" give no events. An empty string returned means
    // success.
    ASSERT_EQ(parse_input_script("# login\n\n100 ls\\n\n1ms \\x41\\\\\\t\r\n200\n", ev), "");
    // All bytes of one script line carry the time of that line; they are not spread out here.
    std::vector<input_event> want = {{100, 'l'}, {100, 's'}, {100, '\n'}, {cpu_table.timebase_frequency / 1000, 'A'},
                                     {cpu_table.timebase_frequency / 1000, '\\'}, {cpu_table.timebase_frequency / 1000, '\t'}};
    // Stops the test on a wrong count, because the loop indexes want by the size of ev.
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

TEST(options, sd_card_options_and_their_mistakes)
{
    run_options o;
    std::string err;
    ASSERT_TRUE(parse({"--kernel", "k"}, o, err)) << err;
    EXPECT_TRUE(o.sd_path.empty());
    EXPECT_FALSE(o.sd_write_protect);
    // Without --sd-caps the value is the one sdhci itself defines, so this check follows along if
    // that constant changes.
    EXPECT_EQ(o.sd_caps, sdhci::default_caps);
    ASSERT_TRUE(parse({"--kernel", "k", "--sd", "card.img", "--sd-write-protect", "--sd-caps", "0x016830b0"}, o, err))
        << err;
    EXPECT_EQ(o.sd_path, "card.img");
    EXPECT_TRUE(o.sd_write_protect);
    EXPECT_EQ(o.sd_caps, 0x016830b0u);
    // --sd alone does not switch sdio on.
    EXPECT_FALSE(o.sdio);
    // --sdio and --sd may be given together, in contrast to --sdio with --mmc, which the last row
    // of the table below has refused.
    ASSERT_TRUE(parse({"--kernel", "k", "--sdio", "--sd", "card.img"}, o, err)) << err;
    EXPECT_TRUE(o.sdio);
    EXPECT_EQ(o.sd_path, "card.img");
    // -1 stands for no power cut at all. It cannot be 0, because "--sd-power-cut 0" is a valid
    // request, as the next call shows.
    EXPECT_EQ(o.sd_power_cut, -1);
    ASSERT_TRUE(parse({"--kernel", "k", "--sd", "card.img", "--sd-power-cut", "0"}, o, err)) << err;
    EXPECT_EQ(o.sd_power_cut, 0);
    // A card given with --exi-sd also satisfies the rule that --sd-power-cut needs an SD card;
    // --mmc does not, as the table below shows. Hex works here too: 0x20 is 32.
    ASSERT_TRUE(parse({"--kernel", "k", "--exi-sd", "B:card.img", "--sd-power-cut=0x20"}, o, err)) << err;
    EXPECT_EQ(o.sd_power_cut, 32);
    // Besides malformed values, these rows cover options that depend on others: the write-protect
    // switch without --sd, a power cut without an SD card, and two devices wanting one slot.
    // 0x8000000000000000 is 2^63, one past the largest signed 64-bit number, and must be refused
    // rather than wrap to a negative count.
    struct {
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {{"--kernel", "k", "--sd-caps", "lots"}, "--sd-caps: not a 32-bit value: \"lots\""},
        {{"--kernel", "k", "--sd-caps", "0x100000000"}, "not a 32-bit value"},
        {{"--kernel", "k", "--sd"}, "needs a value"},
        {{"--kernel", "k", "--sd", ""}, "not a file"},
        {{"--kernel", "k", "--sd-write-protect"}, "--sd-write-protect needs --sd FILE"},
        {{"--kernel", "k", "--sd", "x", "--sd-write-protect=1"}, "takes no value"},
        {{"--kernel", "k", "--sdio=1"}, "takes no value"},
        {{"--kernel", "k", "--sd-power-cut", "5"}, "--sd-power-cut needs an SD card"},
        {{"--kernel", "k", "--mmc", "e.img", "--sd-power-cut", "5"}, "--sd-power-cut needs an SD card"},
        {{"--kernel", "k", "--sd", "x", "--sd-power-cut", "-1"}, "--sd-power-cut: not a number of blocks"},
        {{"--kernel", "k", "--sd", "x", "--sd-power-cut", "0x8000000000000000"}, "not a number of blocks"},
        {{"--kernel", "k", "--sd", "x", "--sd-power-cut"}, "needs a value"},
        {{"--kernel", "k", "--sdio", "--mmc", "e.img"}, "--mmc and --sdio both want the SD slot: give one"},
    };
    for (auto &c : cases) {
        EXPECT_FALSE(parse(c.args, o, err)) << c.says;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
    }
}

TEST(options, usb_devices_and_their_mistakes)
{
    run_options o;
    std::string err;
    // Covers the parts of PORT:KIND[@SPEED][,ro][:FILE] in several combinations. In the last one
    // the file name starts after the colon that ends the kind and its settings, so "a:b.img" keeps
    // its own colon.
    ASSERT_TRUE(parse({"--kernel", "k", "--usb", "1:storage:disk.img", "--usb", "2:keyboard", "--usb=3:mouse@full",
                       "--usb", "4:storage@full,ro:a:b.img", "--usb-strict"},
                      o, err))
        << err;
    ASSERT_EQ(o.usb.size(), 4u);
    // The first two rows give no @SPEED and so show the defaults: high for storage and low for a
    // keyboard. The other two have the speed set to full. Devices without a file are expected to
    // have an empty name.
    struct want {
        unsigned port;
        usb_attachment::kind kind;
        usb_speed speed;
        const char *file;
        bool read_only;
    } w[] = {{1, usb_attachment::kind::storage, usb_speed::high, "disk.img", false},
             {2, usb_attachment::kind::keyboard, usb_speed::low, "", false},
             {3, usb_attachment::kind::mouse, usb_speed::full, "", false},
             {4, usb_attachment::kind::storage, usb_speed::full, "a:b.img", true}};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(o.usb[i].port, w[i].port) << i;
        EXPECT_EQ(o.usb[i].device.what, w[i].kind) << i;
        EXPECT_EQ(o.usb[i].device.speed, w[i].speed) << i;
        EXPECT_EQ(o.usb[i].device.file, w[i].file) << i;
        EXPECT_EQ(o.usb[i].device.read_only, w[i].read_only) << i;
    }
    run_options ro;
    // The ro flag without a speed must leave the default speed alone; the earlier case had both.
    ASSERT_TRUE(parse({"--kernel", "k", "--usb", "2:storage,ro:d.img"}, ro, err)) << err;
    ASSERT_EQ(ro.usb.size(), 1u);
    EXPECT_TRUE(ro.usb[0].device.read_only);
    EXPECT_EQ(ro.usb[0].device.speed, usb_speed::high);
    EXPECT_EQ(ro.usb[0].device.file, "d.img");
    EXPECT_TRUE(o.usb_strict);
    // Neither the keyboard nor the others asked for :stall-leds, so it must be off throughout.
    for (auto &u : o.usb)
        EXPECT_FALSE(u.device.stall_leds);
    // A UAS disk is storage with the UAS setting; --usb-uas-order picks the answering order.
    run_options uas;
    ASSERT_TRUE(parse({"--kernel", "k", "--usb", "1:uas:d.img", "--usb", "2:storage:e.img", "--usb-uas-order", "reverse"},
                      uas, err))
        << err;
    // Both entries are storage; the uas flag is what tells them apart, so code that looks at the
    // kind alone treats them the same.
    ASSERT_EQ(uas.usb.size(), 2u);
    EXPECT_EQ(uas.usb[0].device.what, usb_attachment::kind::storage);
    EXPECT_TRUE(uas.usb[0].device.uas);
    EXPECT_EQ(uas.usb[0].device.file, "d.img");
    EXPECT_FALSE(uas.usb[1].device.uas);
    EXPECT_TRUE(uas.usb_uas_reverse);
    // o was parsed without --usb-uas-order, so it shows the default, which is not reversed.
    EXPECT_FALSE(o.usb_uas_reverse);
    EXPECT_FALSE(parse({"--kernel", "k", "--usb-uas-order", "newest"}, uas, err));
    EXPECT_NE(err.find("not oldest or reverse"), std::string::npos) << err;
    // The message speaks of storage although the argument says uas, because uas shares the storage
    // kind and its need for a file.
    EXPECT_FALSE(parse({"--kernel", "k", "--usb", "1:uas"}, uas, err));
    EXPECT_NE(err.find("storage needs :FILE"), std::string::npos) << err;
    run_options stalled;
    // For a keyboard the text after the second colon is a setting and not a file name. The table
    // below has any other text there refused.
    ASSERT_TRUE(parse({"--kernel", "k", "--usb", "1:keyboard@full:stall-leds"}, stalled, err)) << err;
    ASSERT_EQ(stalled.usb.size(), 1u);
    EXPECT_TRUE(stalled.usb[0].device.stall_leds);
    EXPECT_EQ(stalled.usb[0].device.speed, usb_speed::full);
    // The full rows show how a message is built: option name, reason, then the offending text in
    // quotes. Everything between the first comma and the colon is read as one flag, which is why
    // "ro,ro" is reported whole and an empty flag as "". Kinds also limit the settings: storage
    // cannot be low speed, and keyboards and mice cannot be read-only.
    struct {
        const char *arg;
        const char *says;
    } cases[] = {
        {"5:keyboard", "--usb: not PORT:KIND[@SPEED][,ro][:FILE] with a port from 1 to 4: \"5:keyboard\""},
        {"0:mouse", "with a port from 1 to 4"},
        {"keyboard", "with a port from 1 to 4"},
        {"1:joystick", "--usb: not storage, uas, keyboard or mouse: \"joystick\": \"1:joystick\""},
        {"1:mouse@fast", "not a speed (high, full or low): \"fast\""},
        {"1:storage", "storage needs :FILE"},
        {"1:storage@low:d.img", "storage cannot run at low speed"},
        {"1:keyboard:k.img", "a keyboard takes no file (only :stall-leds)"},
        {"1:mouse:stall-leds", "a mouse takes no file"},
        {"1:storage,rw:d.img", "not a flag (ro): \"rw\""},
        {"1:storage,:d.img", "not a flag (ro): \"\""},
        {"1:storage@full,ro,ro:d.img", "not a flag (ro): \"ro,ro\""},
        {"1:storage,ro", "storage needs :FILE"},
        {"1:keyboard,ro", "a keyboard cannot be read-only"},
        {"1:mouse@full,ro", "a mouse cannot be read-only"},
    };
    for (auto &c : cases) {
        EXPECT_FALSE(parse({"--kernel", "k", "--usb", c.arg}, o, err)) << c.arg;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
    }
    // The clash is about the port, so two different kinds on port 2 are refused as well.
    EXPECT_FALSE(parse({"--kernel", "k", "--usb", "2:mouse", "--usb", "2:keyboard"}, o, err));
    EXPECT_NE(err.find("the port is given twice"), std::string::npos) << err;
    EXPECT_FALSE(parse({"--kernel", "k", "--usb-strict=yes"}, o, err));
    EXPECT_NE(err.find("takes no value"), std::string::npos) << err;
    // Keeps the help text in step with the options: each of these strings has to appear in it word
    // for word.
    for (const char *opt : {"--usb PORT:KIND[@SPEED][,ro][:FILE]", "storage,ro:FILE", "--usb-strict", "uas:FILE",
                            "--usb-uas-order oldest|reverse"})
        EXPECT_NE(wiisim_help().find(opt), std::string::npos) << opt;
}

TEST(options, usb_events_check_their_ports_devices_and_arguments)
{
    // The image has to exist, because a usb-attach event opens its file while the command line is
    // parsed. A row below names a missing file and expects the system's "No such file" at that
    // point.
    std::string image = temp_file(std::string(1024, 0));
    // Shows the freedom the verbs allow: a key usage in hex or decimal, negative mouse motion, and
    // a mouse event with or without the closing button number.
    std::string file = temp_file("1ms usb-attach 2 storage:" + image + "\n2ms key 1 0x04 down\n3ms key 1 4 up\n" +
                                 "4ms mouse 3 -300 20\n5ms mouse 3 0 0 5\n6ms usb-detach 2\n7ms usb-attach 4 mouse@high\n");
    run_options o;
    std::string err;
    ASSERT_TRUE(parse({"--kernel", "k", "--events", file}, o, err)) << err;
    ASSERT_EQ(o.events.size(), 7u);
    EXPECT_STREQ(o.events[0].verb->name, "usb-attach");
    EXPECT_STREQ(o.events[3].verb->name, "mouse");
    // args leaves out the time and the verb, and the words stay as text even though they were
    // checked as numbers.
    EXPECT_EQ(o.events[3].args, (std::vector<std::string>{"3", "-300", "20"}));
    remove(file.c_str());
    // 0x104 is past the one-byte limit of 0xff, and 8 is past the largest button value, 7.
    struct {
        std::string text;
        const char *says;
    } bad[] = {
        {"1 usb-attach 5 keyboard\n", ":1: usb-attach needs a USB port from 1 to 4, not \"5\""},
        {"1 usb-attach 1 printer\n", ":1: usb-attach not storage, uas, keyboard or mouse: \"printer\""},
        {"1 usb-attach 1 storage:/nonexistent/d.img\n", ":1: usb-attach /nonexistent/d.img: No such file"},
        {"1 usb-attach 1\n", ":1: usb-attach takes arguments PORT SPEC"},
        {"1 usb-detach x\n", ":1: usb-detach needs a USB port from 1 to 4, not \"x\""},
        {"1 key 1 0x104 down\n", ":1: key needs a key usage from 0 to 0xff, not \"0x104\""},
        {"1 key 1 4 pressed\n", ":1: key needs down or up, not \"pressed\""},
        {"1 mouse 1 left 3\n", ":1: mouse needs whole numbers of motion, not \"left\""},
        {"1 mouse 1 2 3 8\n", ":1: mouse needs buttons from 0 to 7, not \"8\""},
    };
    for (auto &b : bad) {
        std::string f = temp_file(b.text);
        EXPECT_FALSE(parse({"--kernel", "k", "--events", f}, o, err)) << b.text;
        // Position 0 means the message must begin with the file's path, followed directly by the
        // line number, not merely contain them.
        EXPECT_EQ(err.find(f + b.says), 0u) << err;
        remove(f.c_str());
    }
    remove(image.c_str());
}

TEST(options, events_files_give_verbs_their_times_in_file_order)
{
    // Also covers what the reader must skip: a comment line, an empty line, one of spaces only, a
    // carriage return at a line's end, and a comment after an event.
    std::string file = temp_file("# the card goes\n\n2ms sd-remove\n  \n1ms sd-insert\r\n2ms sd-insert\n100 sd-remove # out\n");
    run_options o;
    std::string err;
    // --sd is needed for this file to pass, since sd-remove is refused without a card.
    ASSERT_TRUE(parse({"--kernel", "k", "--sd", "card.img", "--events", file}, o, err)) << err;
    // Doubling this rounded value equals the frequency * 2 / 1000 expected for 2ms elsewhere,
    // provided the frequency divided by 1000 leaves a remainder below 500.
    const uint64_t ms = cpu_table.timebase_frequency / 1000;
    // The order is that of the file and not of time: 2ms comes before 1ms, and tick 100 is last.
    // Whoever uses events cannot take them to be sorted.
    struct {
        uint64_t when;
        const char *verb;
    } want[] = {{2 * ms, "sd-remove"}, {ms, "sd-insert"}, {2 * ms, "sd-insert"}, {100, "sd-remove"}};
    ASSERT_EQ(o.events.size(), std::size(want));
    for (size_t i = 0; i < o.events.size(); i++) {
        EXPECT_EQ(o.events[i].when, want[i].when) << i;
        EXPECT_STREQ(o.events[i].verb->name, want[i].verb) << i;
    }
    remove(file.c_str());

    // A bad line: its file and line number, and why.
    struct {
        const char *text;
        // Tells the loop whether to add --sd. The last row leaves it out to reach the "needs --sd"
        // message; the others give it so that their own mistake is what gets reported.
        bool sd;
        const char *says;
    } bad[] = {
        {"1ms sd-remove\nsoon sd-insert\n", true, ":2: bad time \"soon\""},
        {"5 sd-eject\n", true, ":1: unknown event \"sd-eject\""},
        {"# x\n5\n", true, ":2: no event after the time"},
        {"5 sd-remove now\n", true, ":1: sd-remove takes no arguments"},
        {"5 sd-remove\n", false, ":1: sd-remove needs --sd"},
    };
    for (auto &b : bad) {
        std::string f = temp_file(b.text);
        std::vector<std::string> args = {"--kernel", "k", "--events", f};
        if (b.sd)
            args.insert(args.end(), {"--sd", "card.img"});
        EXPECT_FALSE(parse(args, o, err)) << b.text;
        EXPECT_EQ(err.find(f + b.says), 0u) << err;
        remove(f.c_str());
    }
    // When the file itself cannot be opened there is no line to name, so the message has another
    // form.
    EXPECT_FALSE(parse({"--kernel", "k", "--events", "/nonexistent/events"}, o, err));
    EXPECT_NE(err.find("cannot open /nonexistent/events"), std::string::npos) << err;
    // The verbs are in --help.
    for (size_t i = 0; i < event_verb_count; i++)
        EXPECT_NE(wiisim_help().find(event_verbs[i].name), std::string::npos) << event_verbs[i].name;
    for (const char *opt : {"--sd FILE", "--sd-write-protect", "--sdio", "--sd-caps VALUE", "--sd-power-cut N",
                            "--events FILE"})
        EXPECT_NE(wiisim_help().find(opt), std::string::npos) << opt;
}

TEST(options, video_and_encoder_options_and_their_mistakes)
{
    run_options o;
    std::string err;
    ASSERT_TRUE(parse({"--kernel", "k"}, o, err)) << err;
    EXPECT_EQ(o.tv, video_interface::tv_standard::ntsc);
    EXPECT_FALSE(o.component_cable || o.trace_ave);
    // Having no fault is a value of its own; the option accepts just the names of real faults, nak
    // and sda-low.
    EXPECT_EQ(o.ave_fault, av_encoder::fault::none);
    EXPECT_TRUE(o.screenshots.empty());
    // Both spellings of the cable that the event accepts, while --component-cable sets the state
    // given on the command line.
    std::string ev = temp_file("1ms video-cable component\n2ms video-cable composite\n");
    ASSERT_TRUE(parse({"--kernel", "k", "--tv", "pal", "--component-cable", "--trace-ave", "--ave-fault", "sda-low",
                       "--screenshot", "2s:/tmp/a.png", "--screenshot=100:b:c.png", "--events", ev},
                      o, err))
        << err;
    remove(ev.c_str());
    EXPECT_EQ(o.tv, video_interface::tv_standard::pal);
    EXPECT_TRUE(o.component_cable && o.trace_ave);
    EXPECT_EQ(o.ave_fault, av_encoder::fault::sda_low);
    ASSERT_EQ(o.screenshots.size(), 2u);
    EXPECT_EQ(o.screenshots[0].when, 2ull * cpu_table.timebase_frequency);
    EXPECT_EQ(o.screenshots[0].path, "/tmp/a.png");
    // The time before the first colon follows the usual rules, so a bare 100 is 100 ticks.
    EXPECT_EQ(o.screenshots[1].when, 100u);
    EXPECT_EQ(o.screenshots[1].path, "b:c.png") << "the file name runs from the first colon";
    ASSERT_EQ(o.events.size(), 2u);
    EXPECT_STREQ(o.events[1].verb->name, "video-cable");
    ASSERT_TRUE(parse({"--kernel", "k", "--tv", "ntsc", "--ave-fault", "nak"}, o, err)) << err;
    EXPECT_EQ(o.tv, video_interface::tv_standard::ntsc);
    EXPECT_EQ(o.ave_fault, av_encoder::fault::nak);

    // "PAL" is refused because the names are matched with their case. For --screenshot, "1ms"
    // lacks the colon and "1ms:" lacks the file, so both fail as a form, whereas ":a.png" has the
    // right form and fails on its empty time.
    struct {
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {{"--kernel", "k", "--tv", "secam"}, "option --tv: not ntsc or pal: \"secam\""},
        {{"--kernel", "k", "--tv", "PAL"}, "not ntsc or pal"},
        {{"--kernel", "k", "--tv"}, "needs a value"},
        {{"--kernel", "k", "--screenshot", "1ms"}, "option --screenshot: not TIME:FILE: \"1ms\""},
        {{"--kernel", "k", "--screenshot", "1ms:"}, "not TIME:FILE"},
        {{"--kernel", "k", "--screenshot", "soon:a.png"}, "option --screenshot: not a virtual time: \"soon:a.png\""},
        {{"--kernel", "k", "--screenshot", ":a.png"}, "not a virtual time"},
        {{"--kernel", "k", "--ave-fault", "slow"}, "option --ave-fault: not nak or sda-low: \"slow\""},
        {{"--kernel", "k", "--component-cable=1"}, "takes no value"},
        {{"--kernel", "k", "--trace-ave=yes"}, "takes no value"},
    };
    for (auto &c : cases) {
        EXPECT_FALSE(parse(c.args, o, err)) << c.says;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
    }
    // video-cable takes exactly one argument: none and two both bring up the usage text, while one
    // unknown word gets a message that quotes it.
    const struct {
        const char *text, *says;
    } bad_events[] = {
        {"1ms video-cable\n", ":1: video-cable takes arguments component|composite"},
        {"1ms video-cable scart\n", ":1: video-cable takes component or composite, not \"scart\""},
        {"1ms video-cable component now\n", ":1: video-cable takes arguments component|composite"},
    };
    for (auto &b : bad_events) {
        std::string f = temp_file(b.text);
        EXPECT_FALSE(parse({"--kernel", "k", "--events", f}, o, err)) << b.text;
        EXPECT_EQ(err.find(f + b.says), 0u) << err;
        remove(f.c_str());
    }
    for (const char *opt : {"--tv ntsc|pal", "--component-cable", "--screenshot T:FILE", "--trace-ave",
                            "--ave-fault nak|sda-low", "video-cable component|composite"})
        EXPECT_NE(wiisim_help().find(opt), std::string::npos) << opt;
}

TEST(options, disc_and_serial_port_options_and_their_mistakes)
{
    run_options o;
    std::string err;
    ASSERT_TRUE(parse({"--kernel", "k"}, o, err)) << err;
    EXPECT_TRUE(o.disc_path.empty());
    EXPECT_FALSE(o.disc_dvdr || o.trace_si);
    for (si_kind k : o.si_ports)
        EXPECT_EQ(k, si_kind::none);
    // The serial ports are given out of order, as 1, 4 and 2, to show that each lands by its
    // number.
    ASSERT_TRUE(parse({"--kernel", "k", "--disc", "game.iso", "--disc-dvdr", "--si", "1:controller", "--si=4:keyboard",
                       "--si", "2:controller", "--trace-si"},
                      o, err))
        << err;
    EXPECT_EQ(o.disc_path, "game.iso");
    EXPECT_TRUE(o.disc_dvdr && o.trace_si);
    // Ports count from 1 and the array from 0, so port 4 is si_ports[3]. Port 3 was not given and
    // stays none.
    EXPECT_EQ(o.si_ports[0], si_kind::controller);
    EXPECT_EQ(o.si_ports[1], si_kind::controller);
    EXPECT_EQ(o.si_ports[2], si_kind::none);
    EXPECT_EQ(o.si_ports[3], si_kind::keyboard);
    // Rows hold just the part under test; the loop puts "--kernel k" in front, so that a missing
    // kernel is not the mistake reported. "1:none" is refused here, although the si-attach event
    // accepts none to empty a port.
    struct {
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {{"--si", "5:controller"}, "option --si: not PORT:KIND with a port 1-4: \"5:controller\""},
        {{"--si", "0:keyboard"}, "not PORT:KIND with a port 1-4"},
        {{"--si", "controller"}, "not PORT:KIND with a port 1-4"},
        {{"--si", "1:mouse"}, "option --si: not a controller or keyboard: \"1:mouse\""},
        {{"--si", "1:none"}, "not a controller or keyboard"},
        {{"--si", "1:controller", "--si", "1:keyboard"}, "option --si: port 1 given twice"},
        {{"--disc"}, "needs a value"},
        {{"--disc", ""}, "option --disc: not a file"},
        {{"--disc-dvdr"}, "--disc-dvdr needs --disc FILE"},
        {{"--disc", "x", "--disc-dvdr=1"}, "takes no value"},
        {{"--trace-si=yes"}, "takes no value"},
    };
    for (auto &c : cases) {
        std::vector<std::string> args = {"--kernel", "k"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_FALSE(parse(args, o, err)) << c.says;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
    }
    for (const char *opt : {"--disc FILE", "--disc-dvdr", "--si PORT:controller|keyboard", "--trace-si"})
        EXPECT_NE(wiisim_help().find(opt), std::string::npos) << opt;
}

TEST(options, disc_and_serial_port_events_check_their_arguments)
{
    char name[] = "/tmp/wiisim-opt-disc-XXXXXX";
    int fd = mkstemp(name);
    // Gives the file a size without writing data. 4096 bytes are two blocks of 2048, and
    // disc-insert insists on a multiple of 2048.
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    close(fd);
    // odd is 10 bytes long, which is the size quoted in the message expected below.
    std::string disc = name, odd = temp_file("not a disc");
    // disc-insert without a file puts the --disc image back in, and with one it names another. For
    // pad, "-" means no buttons and the six values may be decimal or hex. si-keys reads its keys
    // as hex, with or without 0x.
    std::string good = temp_file("1ms disc-eject\n2ms disc-insert\n3ms disc-eject\n4ms disc-insert " + disc +
                                 "\n5ms pad 1 a+b+start 0 255 0x80 128 0 0xff\n5ms pad 2 - 1 2 3 4 5 6\n"
                                 "6ms si-keys 4 10 0x11 0\n7ms si-attach 3 keyboard\n8ms si-attach 1 none\n");
    run_options o;
    std::string err;
    // --disc has to be there for the bare disc-insert on the second line; the first row below has
    // the same event refused without it.
    ASSERT_TRUE(parse({"--kernel", "k", "--disc", disc, "--events", good}, o, err)) << err;
    std::vector<std::string> verbs;
    for (auto &e : o.events)
        verbs.push_back(e.verb->name);
    EXPECT_EQ(verbs, (std::vector<std::string>{"disc-eject", "disc-insert", "disc-eject", "disc-insert", "pad", "pad",
                                                 "si-keys", "si-attach", "si-attach"}));
    // says is a std::string here because one expected message contains the path of a temporary
    // file. Limits tried include 256 and -1 for a pad value, ports 0, 5 and 9, and "100", which
    // has three digits and so is too large for a hex byte.
    struct {
        std::string text;
        bool with_disc;
        std::string says;
    } bad[] = {
        {"1 disc-insert\n", false, ":1: disc-insert needs a FILE (there is no --disc to put in again)"},
        {"1 disc-insert /nonexistent/d.iso\n", true, ":1: disc-insert /nonexistent/d.iso: No such file or directory"},
        {"1 disc-insert " + odd + "\n", true, ":1: disc-insert " + odd + ": size 10 is not a multiple of 2048 bytes"},
        {"1 disc-insert a b\n", true, ":1: disc-insert takes arguments [FILE]"},
        {"1 disc-eject now\n", true, ":1: disc-eject takes no arguments"},
        {"1 pad 1 a 0 0 0 0 0\n", false, ":1: pad takes arguments PORT BUTTONS X Y CX CY L R"},
        {"1 pad 5 a 0 0 0 0 0 0\n", false, ":1: pad \"5\" is not a port 1-4"},
        {"1 pad 1 a+q 0 0 0 0 0 0\n", false, ":1: pad \"a+q\" is not buttons"},
        {"1 pad 1 a 0 0 0 0 0 256\n", false, ":1: pad \"256\" is not a value 0-255"},
        {"1 pad 1 a 0 -1 0 0 0 0\n", false, ":1: pad \"-1\" is not a value 0-255"},
        {"1 si-keys 1 10 11\n", false, ":1: si-keys takes arguments PORT K1 K2 K3"},
        {"1 si-keys 1 10 11 100\n", false, ":1: si-keys \"100\" is not a hex byte"},
        {"1 si-keys 1 g0 11 00\n", false, ":1: si-keys \"g0\" is not a hex byte"},
        {"1 si-keys 0 10 11 00\n", false, ":1: si-keys \"0\" is not a port 1-4"},
        {"1 si-attach 2 mouse\n", false, ":1: si-attach \"mouse\" is not controller, keyboard or none"},
        {"1 si-attach 9 none\n", false, ":1: si-attach \"9\" is not a port 1-4"},
    };
    for (auto &b : bad) {
        std::string f = temp_file(b.text);
        std::vector<std::string> args = {"--kernel", "k", "--events", f};
        // Leaves --disc out for the rows that do not need it, and for the one whose point is that
        // it is missing.
        if (b.with_disc)
            args.insert(args.end(), {"--disc", disc});
        EXPECT_FALSE(parse(args, o, err)) << b.text;
        EXPECT_EQ(err.find(f + b.says), 0u) << err;
        remove(f.c_str());
    }
    for (auto &f : {disc, odd, good})
        remove(f.c_str());
}

TEST(options, sysrq_reset_sequence_option_and_its_mistakes)
{
    run_options o;
    std::string err;
    ASSERT_TRUE(parse({"--kernel", "k"}, o, err)) << err;
    EXPECT_FALSE(o.boot.sysrq_reset_seq);
    ASSERT_TRUE(parse({"--kernel", "k", "--sysrq-reset-seq", "30,48,46:0"}, o, err)) << err;
    EXPECT_TRUE(o.boot.sysrq_reset_seq);
    EXPECT_EQ(o.boot.sysrq_reset_keys, (std::vector<uint32_t>{30, 48, 46}));
    // The flag is needed because a time-out of 0 is a valid request: the number alone could not
    // tell ":0" from no time-out at all.
    EXPECT_TRUE(o.boot.sysrq_reset_has_timeout);
    EXPECT_EQ(o.boot.sysrq_reset_timeout_ms, 0u);
    // Codes the kernel stops at (0, above 767) are passed on as given; no :MS, no time-out.
    run_options p;
    // A fresh object, and the form with the equals sign. The list is checked for being numbers,
    // not for being usable keys.
    ASSERT_TRUE(parse({"--kernel", "k", "--sysrq-reset-seq=1,0,800"}, p, err)) << err;
    EXPECT_EQ(p.boot.sysrq_reset_keys, (std::vector<uint32_t>{1, 0, 800}));
    EXPECT_FALSE(p.boot.sysrq_reset_has_timeout);
    // The list may have no empty places, so a doubled or trailing comma fails, and a colon must be
    // followed by a number. 4294967296 is 2^32, one more than 32 bits hold. The last row lists 33
    // codes, one over the limit of 32.
    struct {
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {{"--sysrq-reset-seq"}, "needs a value"},
        {{"--sysrq-reset-seq", ""}, "option --sysrq-reset-seq: not key codes joined by commas"},
        {{"--sysrq-reset-seq", "30,,48"}, "not key codes joined by commas"},
        {{"--sysrq-reset-seq", "30,48,"}, "not key codes joined by commas"},
        {{"--sysrq-reset-seq", "a"}, "not key codes joined by commas"},
        {{"--sysrq-reset-seq", "30:"}, "not key codes joined by commas"},
        {{"--sysrq-reset-seq", "30:ms"}, "not key codes joined by commas"},
        {{"--sysrq-reset-seq", "-1"}, "not key codes joined by commas"},
        {{"--sysrq-reset-seq", "4294967296"}, "not key codes joined by commas"},
        {{"--sysrq-reset-seq", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,33"},
         "more than 32 key codes"},
    };
    for (auto &c : cases) {
        std::vector<std::string> args = {"--kernel", "k"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_FALSE(parse(args, o, err)) << c.says;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
    }
    EXPECT_NE(wiisim_help().find("--sysrq-reset-seq CODES[:MS]"), std::string::npos);
}

TEST(options, each_run_gets_a_fresh_rng_seed_unless_one_or_none_is_given)
{
    run_options a, b;
    std::string err;
    // a and b are parsed from the same arguments, so a difference between their seeds can come
    // only from the parser.
    ASSERT_TRUE(parse({"--kernel", "k"}, a, err)) << err;
    ASSERT_TRUE(parse({"--kernel", "k"}, b, err)) << err;
    EXPECT_EQ(a.boot.rng_seed.size(), 32u);
    EXPECT_EQ(b.boot.rng_seed.size(), 32u);
    EXPECT_NE(a.boot.rng_seed, b.boot.rng_seed) << "two runs, two seeds";
    ASSERT_TRUE(parse({"--kernel", "k", "--rng-seed", "00A1ff"}, a, err)) << err;
    // Two hex digits make one byte, in either case, and the leading zero byte is kept: "00A1ff" is
    // three bytes.
    EXPECT_EQ(a.boot.rng_seed, (std::vector<uint8_t>{0x00, 0xa1, 0xff}));
    ASSERT_TRUE(parse({"--kernel", "k", "--rng-seed=none"}, a, err)) << err;
    // "none" is stored as an empty seed, so an empty vector means that no seed was wanted, not
    // that making one failed.
    EXPECT_TRUE(a.boot.rng_seed.empty());
    // Asking for random by name does the same as leaving the option out. It also has to replace
    // the empty seed that the previous call left in a.
    ASSERT_TRUE(parse({"--kernel", "k", "--rng-seed", "random"}, a, err)) << err;
    EXPECT_EQ(a.boot.rng_seed.size(), 32u);
    EXPECT_NE(a.boot.rng_seed, b.boot.rng_seed);
    // "abc" has an odd number of digits, and a 0x prefix is not part of the format. 514 digits are
    // 257 bytes, one more than allowed.
    struct {
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {{"--rng-seed"}, "needs a value"},
        {{"--rng-seed", ""}, "option --rng-seed: not random, none or 1 to 256 bytes in hex"},
        {{"--rng-seed", "abc"}, "not random, none or 1 to 256 bytes in hex"},
        {{"--rng-seed", "0g"}, "not random, none or 1 to 256 bytes in hex"},
        {{"--rng-seed", "0x12"}, "not random, none or 1 to 256 bytes in hex"},
        {{"--rng-seed", std::string(514, 'a')}, "not random, none or 1 to 256 bytes in hex"},
    };
    for (auto &c : cases) {
        std::vector<std::string> args = {"--kernel", "k"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_FALSE(parse(args, a, err)) << c.says;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
    }
    // The other side of that limit: 512 digits make exactly 256 bytes, the longest seed accepted.
    ASSERT_TRUE(parse({"--kernel", "k", "--rng-seed", std::string(512, 'a')}, a, err)) << err;
    EXPECT_EQ(a.boot.rng_seed.size(), 256u);
    EXPECT_NE(wiisim_help().find("--rng-seed HEX|none|random"), std::string::npos);
}
