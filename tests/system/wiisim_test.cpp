// wiisim as a program: it boots the bare-metal test program of the console build, which
// prints through the USB Gecko, takes a decrementer interrupt and a system call, reads console
// input and ends; the tests check the guest's output (stdout), wiisim's messages and register
// dump (stderr) and the exit status, and that bad input gives a message and an error status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "sim/machine/run.h"
#include "tests/sim/machine/elf_builder.h"

using namespace sim;

namespace {

// What one finished run leaves behind for the checks. wiisim() fills it after the child has ended,
// so both texts are complete.
struct result {
    int status = -1; // exit code; -1 when killed by a signal
    std::string out, err;
};

// Returns the file's bytes unchanged, so the guest's "\r\n" line ends survive for exact
// comparison. A path that cannot be opened yields an empty string, not a failure of its own.
std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Writes content to a new uniquely named file and returns its path; mkstemp replaces the X's in
// name. Nothing here removes the file, so whoever calls this must unlink it.
std::string temp_file(const std::string &content)
{
    char name[] = "/tmp/wiisim-sys-XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
    close(fd);
    return name;
}

// Runs the simulator in a child process and waits for it. Its two output streams go to temporary
// files instead of pipes, so a long --trace cannot fill a pipe and block the child while the
// parent sits in waitpid. args is taken by value because execv wants mutable char pointers into
// it.
result wiisim(std::vector<std::string> args)
{
    std::string out = temp_file(""), err = temp_file("");
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_TRUNC), e = open(err.c_str(), O_WRONLY | O_TRUNC);
        // An empty standard input keeps a run from depending on the terminal or pipe the tests
        // were started with.
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        // The pointers lead into args, which must not change between here and execv. The path
        // comes first as argv[0], and execv needs the closing null pointer.
        std::vector<char *> argv = {const_cast<char *>(WIISIM_PATH)};
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(WIISIM_PATH, argv.data());
        // Reached only when execv fails. _exit ends the child without running the exit handlers or
        // flushing the stdio buffers copied from the test process; status 127 then shows up in the
        // caller's exit code check.
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    result r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    unlink(out.c_str());
    unlink(err.c_str());
    return r;
}

// Runs the bare-metal program with args placed after --kernel. Tests that supply their own
// --kernel, or none, call wiisim() directly.
result boot(std::vector<std::string> args)
{
    EXPECT_EQ(access(BAREMETAL_ELF, R_OK), 0) << BAREMETAL_ELF << ": build the wii preset first";
    args.insert(args.begin(), {"--kernel", BAREMETAL_ELF});
    return wiisim(args);
}

// Plain substring search, so a string built by guest() from several lines matches only if those
// lines are adjacent and in that order.
bool has(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

// The guest ends lines with a carriage return and a newline.
std::string guest(const std::vector<std::string> &lines)
{
    std::string s;
    for (auto &l : lines)
        s += "baremetal: " + l + "\r\n";
    return s;
}

// Same form as the numbers in the guest's output: 42 becomes "0x0000002a".
std::string hex(uint32_t v)
{
    char b[16];
    snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

// The tree's address as wiisim reports it.
uint32_t tree_address(const std::string &err)
{
    // "device tree at " is 15 characters long, so at + 15 points to the "0x", which strtoul
    // accepts in base 16. Zero stands for "not reported".
    size_t at = err.find("device tree at 0x");
    return at == std::string::npos ? 0 : uint32_t(strtoul(err.c_str() + at + 15, nullptr, 16));
}

} // namespace

TEST(wiisim_boot, prints_takes_a_decrementer_interrupt_and_a_system_call_and_halts)
{
    // The doubled backslash puts the two characters \n in the script, an escape for a typed
    // newline; the real newline after it only ends the script line. The guest prints the typed
    // newline escaped again, as "hi\n".
    std::string script = temp_file("100us hi\\n\n");
    result r = boot({"--dump", "--cmdline", "hello world", "--input-script", script});
    unlink(script.c_str());
    EXPECT_EQ(r.status, end_info(end_status::halted).exit_code) << r.err;
    // The address is taken from wiisim's own message and then expected in the guest's output, so
    // the two reports of it must agree.
    uint32_t tree = tree_address(r.err);
    EXPECT_NE(tree, 0u) << r.err;
    // Compares the whole of stdout, so an extra, lost or reordered line fails too. The system call
    // line shows 41 going in and 42, 0x2a, coming back.
    EXPECT_EQ(r.out, guest({"hello through the USB Gecko on channel 0", "entry MSR " + hex(ENTRY_MSR_ME), "r5 0x00000000",
                            "loaded at 0x00000000", "device tree at " + hex(tree), "cpu node", "memory node",
                            "command line \"hello world\"", "decrementer interrupts 0x00000001",
                            "the time base ran past the decrementer period", "system call 0x77(41) = 0x0000002a",
                            "system call returned after the sc", "input \"hi\\n\"", "halting"}));
    EXPECT_TRUE(has(r.err, "wiisim: halted after ")) << r.err;
    // The dump: the halt loop's marker register, real mode, and the registers' names.
    EXPECT_TRUE(has(r.err, "r30 600dc0de")) << r.err;
    char msr[16];
    snprintf(msr, sizeof msr, "msr %08x", ENTRY_MSR_ME);
    EXPECT_TRUE(has(r.err, msr)) << r.err;
    for (const char *name : {"srr0 ", "srr1 ", "dar ", "dsisr ", "sdr1 ", "hid0 ", "hid2 ", "hid4 ", "ibat0 ", "dbat7 ",
                             "sr15 "})
        EXPECT_TRUE(has(r.err, name)) << name;
    EXPECT_FALSE(has(r.out, "wiisim")) << "only the guest writes to stdout";
}

// Covers repeatability twice: whole runs with scripted input and a register dump, then instruction
// traces cut off at a fixed count.
TEST(wiisim_boot, the_same_inputs_give_the_same_run)
{
    // Three entries at different virtual times must arrive joined as "abc". Both runs read the
    // same script file, so their command lines are identical.
    std::string script = temp_file("0 a\n20us b\n300us c\n");
    result a = boot({"--dump", "--input-script", script});
    result b = boot({"--dump", "--input-script", script});
    unlink(script.c_str());
    EXPECT_EQ(a.status, 0);
    EXPECT_TRUE(has(a.out, "input \"abc\"")) << a.out;
    EXPECT_EQ(a.out, b.out);
    EXPECT_EQ(a.err, b.err) << "instruction counts, times and registers match";
    // Instruction for instruction, Gecko polling loops included.
    result ta = boot({"--trace", "--max-instructions", "200000"});
    result tb = boot({"--trace", "--max-instructions", "200000"});
    EXPECT_TRUE(has(ta.err, "trace: ")) << ta.err.substr(0, 500);
    // EXPECT_TRUE on a comparison keeps a failure short; EXPECT_EQ would print both traces, up to
    // 200000 instructions each.
    EXPECT_TRUE(ta.err == tb.err) << "traces differ";
    EXPECT_EQ(ta.out, tb.out);
}

// --stats adds one line: the run's instruction count (the one the end line gives) and speed.
TEST(wiisim_boot, stats_give_the_runs_instruction_count_and_speed)
{
    // The count is read from a run without --stats and looked for in one with it, so this also
    // relies on runs being repeatable and on --stats leaving the guest's execution alone.
    result plain = boot({}), r = boot({"--stats"});
    EXPECT_EQ(r.status, 0);
    size_t at = plain.err.find("halted after ");
    ASSERT_NE(at, std::string::npos) << plain.err;
    // "halted after " is 13 characters long, so the count starts at at + 13 and ends before the
    // next space: "halted after 1234 instructions" gives "1234".
    std::string count = plain.err.substr(at + 13, plain.err.find(' ', at + 13) - at - 13);
    EXPECT_TRUE(has(r.err, "wiisim: stats: " + count + " instructions in ")) << r.err;
    EXPECT_TRUE(has(r.err, " million instructions/s), start-up ")) << r.err;
    EXPECT_EQ(r.out, plain.out);
}

// Virtual time decides what the guest reads: text due at 1us is there when it looks, text due at
// 50ms comes too late and the input stays empty.
TEST(wiisim_boot, console_input_becomes_visible_at_its_virtual_time)
{
    // In a script the newline ends the entry and is not typed, so "1us ab" gives "ab". The file
    // for --input is passed on as it is, so its newline does reach the guest.
    std::string early = temp_file("1us ab\n"), late = temp_file("50ms late\n"), file = temp_file("x\n");
    struct {
        std::vector<std::string> args;
        const char *seen;
    } cases[] = {{{"--input-script", early}, "input \"ab\""},
                 {{"--input-script", late}, "input \"\""},
                 {{"--input", file}, "input \"x\\n\""},
                 {{}, "input \"\""}};
    for (auto &c : cases) {
        result r = boot(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(has(r.out, c.seen)) << c.seen << "\n" << r.out;
    }
    for (auto &f : {early, late, file})
        unlink(f.c_str());
}

// Two ends are asked for by the guest through its command line and two are forced by limits on the
// run. says is null for the limits, where no guest message is checked.
TEST(wiisim_boot, every_end_has_its_status_and_exit_code)
{
    struct {
        std::vector<std::string> args;
        end_status status;
        const char *says;
    } cases[] = {
        {{"--cmdline", "power-off"}, end_status::power_off, "powering off"},
        {{"--cmdline", "restart"}, end_status::restarted, "restarting"},
        {{"--max-time", "10us"}, end_status::time_out, nullptr},
        {{"--max-instructions", "1000"}, end_status::instruction_limit, nullptr},
    };
    for (auto &c : cases) {
        result r = boot(c.args);
        const end_status_info &e = end_info(c.status);
        EXPECT_EQ(r.status, e.exit_code) << e.name << "\n" << r.err;
        // The end's name comes from the same table entry as its exit code, so message and status
        // are checked as a pair.
        EXPECT_TRUE(has(r.err, std::string("wiisim: ") + e.name + " after ")) << r.err;
        if (c.says) {
            EXPECT_TRUE(has(r.out, c.says)) << r.out;
            EXPECT_FALSE(has(r.out, "halting")) << "the run ends at the register write";
        }
    }
    // The limit is exact: the run stops after 1000 instructions, not at some later checking point.
    EXPECT_TRUE(has(boot({"--max-instructions", "1000"}).err, "after 1000 instructions"));
    uint64_t ticks;
    // The expected tick count comes from the simulator's own parse_time, so the test need not
    // repeat the time-base rate or its rounding.
    ASSERT_TRUE(parse_time("10us", ticks));
    EXPECT_TRUE(has(boot({"--max-time", "10us"}).err, " " + std::to_string(ticks) + " time-base ticks"));
    // Distinct statuses have distinct exit codes.
    for (auto &a : end_statuses)
        for (auto &b : end_statuses)
            if (&a != &b)
                EXPECT_NE(a.exit_code, b.exit_code) << a.name << " " << b.name;
}

// Each option's effect is checked through what the guest prints about itself. Even with a
// corrupted tree the program must report the problem, go on to "halting" and exit with 0.
TEST(wiisim_boot, loader_variants_reach_the_program)
{
    // Declared before the table because the cases keep its c_str() pointer; the string has to
    // outlive the loop.
    const std::string mmu_msr = "entry MSR " + hex(ENTRY_MSR_ME | ENTRY_MSR_IR | ENTRY_MSR_DR);
    struct {
        std::vector<std::string> args;
        std::vector<const char *> says;
    } cases[] = {
        {{"--relocate", "0x400000"}, {"loaded at 0x00400000", "cpu node", "command line \"\""}},
        {{"--relocate", "0x10100000", "--cmdline", "moved"}, {"loaded at 0x10100000", "command line \"moved\""}},
        {{"--mmu-on-entry"}, {mmu_msr.c_str(), "system call returned after the sc"}},
        {{"--mmu-on-entry", "--relocate", "0x200000"}, {mmu_msr.c_str(), "loaded at 0x00200000"}},
        {{"--r5", "5"}, {"r5 0x00000005"}},
        {{"--corrupt-tree", "header"}, {"bad device tree"}},
        {{"--corrupt-tree", "no-cpu"}, {"no cpu node", "memory node"}},
        {{"--corrupt-tree", "no-memory"}, {"cpu node", "no memory node"}},
        {{"--gecko-slot", "1"}, {"on channel 1"}},
        {{"--strict-icache"}, {"system call returned after the sc"}},
    };
    for (auto &c : cases) {
        result r = boot(c.args);
        EXPECT_EQ(r.status, 0) << c.args[0] << "\n" << r.err;
        for (const char *s : c.says)
            EXPECT_TRUE(has(r.out, s)) << c.args[0] << ": " << s << "\n" << r.out;
        EXPECT_TRUE(has(r.out, "halting")) << c.args[0];
    }
    // Kept out of the table, whose loop demands "halting" on stdout: without an adapter the guest
    // still ends normally but nothing it prints can arrive.
    result none = boot({"--gecko-slot", "none"});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "") << "no adapter, no output";
}

TEST(wiisim_boot, trace_lists_each_instruction_on_stderr)
{
    // With a limit of three, the trace must hold addresses 0, 4 and 8 and stop before 0xc. The
    // guest has printed nothing by then.
    result r = boot({"--trace", "--max-instructions", "3"});
    EXPECT_EQ(r.status, end_info(end_status::instruction_limit).exit_code);
    // The entry's first instructions: mfmsr r20, mr r21,r3, mr r22,r5.
    EXPECT_TRUE(has(r.err, "trace: 00000000: 7e8000a6\ntrace: 00000004: 7c751b78\ntrace: 00000008: 7cb62b78\n"))
        << r.err;
    EXPECT_FALSE(has(r.err, "trace: 0000000c"));
    EXPECT_EQ(r.out, "");
}

// The program arms a GPIO line, which interrupts through the Hollywood and Flipper controllers
// to the processor's external interrupt; its handler acknowledges all three and the line stays
// quiet.  The reset button, pressed by the option, interrupts on the Flipper line alone.
TEST(wiisim_platform, external_interrupt_from_a_model_through_both_controllers)
{
    // Builds the closing lines as one block, so one search checks their content and order. The
    // Hollywood cause is a mask with the bit of the GPIO block's line from the machine table.
    auto lines = [](uint32_t presses, uint32_t releases) {
        return guest({"external interrupts 0x00000001", "Hollywood causes " + hex(1u << window("gpio").irq),
                      "GPIO flags 0x00000020", "reset button presses " + hex(presses),
                      "reset button releases " + hex(releases), "halting"});
    };
    result quiet = boot({"--cmdline", "irq"});
    EXPECT_EQ(quiet.status, end_info(end_status::halted).exit_code) << quiet.err;
    EXPECT_TRUE(has(quiet.out, "input \"\"\r\n" + lines(0, 0))) << quiet.out;

    // Pressed at 3ms and held for 2ms, so press and release both fall within the program's watch,
    // and each must be counted once.
    result pressed = boot({"--cmdline", "irq", "--reset-button", "3ms:2ms"});
    EXPECT_EQ(pressed.status, end_info(end_status::halted).exit_code) << pressed.err;
    EXPECT_TRUE(has(pressed.out, lines(1, 1))) << pressed.out;

    // Held past the program's watch: the press is seen, the release is not.
    result held = boot({"--cmdline", "irq", "--reset-button", "3ms:1s"});
    EXPECT_TRUE(has(held.out, lines(1, 0))) << held.out;
}

// The program builds one page-table entry and loads two words through it with data translation
// on; its DSI handler counts the misses the stress modes make and returns to retry.
TEST(wiisim_stress, page_table_misses_are_retried_and_each_mode_shows)
{
    // lines holds what follows the two loaded words and summary the end of wiisim's message, null
    // when no mode is on. A missed translation sets DSISR to 0x40000000. With both modes each load
    // misses once: two DSIs, the last at 0x40005004, one word after the first.
    struct {
        std::vector<std::string> args;
        std::vector<std::string> lines;
        const char *summary;
    } cases[] = {
        {{}, {"DSIs 0x00000000"}, nullptr},
        {{"--stress-tlb"}, {"DSIs 0x00000000"}, "stress modes --stress-tlb\n"},
        {{"--stress-htab-miss", "1"},
         {"DSIs 0x00000001", "first DAR 0x40005000", "first DSISR 0x40000000", "last DAR 0x40005000"},
         "stress modes --stress-htab-miss 1\n"},
        {{"--stress-htab-miss=1", "--stress-tlb"},
         {"DSIs 0x00000002", "first DAR 0x40005000", "first DSISR 0x40000000", "last DAR 0x40005004"},
         "stress modes --stress-tlb --stress-htab-miss 1\n"},
    };
    for (auto &c : cases) {
        std::vector<std::string> args = {"--cmdline", "htab"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        result r = boot(args);
        EXPECT_EQ(r.status, 0) << r.err;
        // The same two words are expected in every case: a miss may add DSIs but must not change
        // what the retried loads return.
        std::vector<std::string> want = {"page-table loads 0x11111111 0x22222222"};
        want.insert(want.end(), c.lines.begin(), c.lines.end());
        want.push_back("halting");
        EXPECT_TRUE(has(r.out, "input \"\"\r\n" + guest(want))) << r.out;
        // Checks both directions: a run without stress options must not mention stress modes at
        // all.
        EXPECT_EQ(has(r.err, "stress modes"), c.summary != nullptr) << r.err;
        if (c.summary)
            EXPECT_TRUE(has(r.err, c.summary)) << r.err;
    }
}

// A crash would give status -1 and a failed exec 127, so the comparison with the error exit code
// tells a clean refusal from either.
TEST(wiisim_bad_input, gives_a_message_and_the_error_status_never_a_crash)
{
    std::string garbage = temp_file("this is not an ELF file at all, not even close........................");
    // The segment carries 16 bytes but asks for 0x2000000, 32 MiB, which triggers the "does not
    // fit" message while the file itself stays small.
    std::vector<uint8_t> huge = simtest::make_elf(0xc0000000, {{0xc0000000, std::vector<uint8_t>(16, 0x60), 0x2000000}});
    std::string big = temp_file(std::string(huge.begin(), huge.end()));
    std::vector<uint8_t> cut = simtest::make_elf(0xc0000000, {{0xc0000000, std::vector<uint8_t>(64, 0x60), 0}});
    // Dropping the last 32 bytes leaves the headers promising more than the file holds.
    cut.resize(cut.size() - 32);
    std::string truncated = temp_file(std::string(cut.begin(), cut.end()));
    // garbage serves twice, as a kernel that is not ELF and as OTP contents of the wrong length.
    // The long command line is one character over bootargs_max, the smallest length to be refused.
    struct {
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {{"--kernel", BAREMETAL_ELF, "--bogus"}, "unknown option \"--bogus\""},
        {{"--kernel", garbage}, "not an ELF file"},
        {{"--kernel", truncated}, "lies outside the file"},
        {{"--kernel", big}, "does not fit"},
        {{"--kernel", "/nonexistent/vorel.elf"}, "cannot open"},
        {{"--kernel", BAREMETAL_ELF, "--relocate", "0x1000"}, "overlaps"},
        {{"--kernel", BAREMETAL_ELF, "--cmdline", std::string(bootargs_max + 1, 'x')}, "command line too long"},
        {{"--kernel", BAREMETAL_ELF, "--otp", "/nonexistent/otp.bin"}, "--otp: /nonexistent/otp.bin"},
        {{"--kernel", BAREMETAL_ELF, "--otp", garbage}, "OTP contents must be exactly 128 bytes"},
        {{"--kernel", BAREMETAL_ELF, "--stress-htab-miss", "0"}, "--stress-htab-miss: not a positive number: \"0\""},
        {{"--kernel", BAREMETAL_ELF, "--stress-htab-miss", "3rd"}, "not a positive number"},
        {{"--user", "--hid2"}, "option --hid2 needs a value"},
        {{"--user", "--hid2", "on", BAREMETAL_ELF}, "option --hid2: not a 32-bit value"},
        {{}, "no --kernel"},
    };
    for (auto &c : cases) {
        result r = wiisim(c.args);
        EXPECT_EQ(r.status, end_info(end_status::error).exit_code) << c.says << "\n" << r.err;
        EXPECT_TRUE(has(r.err, c.says)) << r.err;
        // Stdout belongs to the guest, so it must stay empty when the input is refused before the
        // guest prints.
        EXPECT_EQ(r.out, "");
    }
    for (auto &f : {garbage, big, truncated})
        unlink(f.c_str());
}
