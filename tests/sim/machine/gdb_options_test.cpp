// wiisim's debugger options: --gdb PORT and --gdb-wait.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/machine/run.h"

using namespace sim;

namespace {

bool parse(std::vector<std::string> args, run_options &o, std::string &err)
{
    // The pointers lead into args, which is a copy, so the strings are writable and live until
    // parse returns. The count passed on is args.size() + 1 for the program name; the closing null
    // pointer is not counted, as in main.
    std::vector<char *> argv;
    static std::string prog = "wiisim";
    argv.push_back(prog.data());
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return parse_run_options(int(args.size() + 1), argv.data(), o, err);
}

} // namespace

TEST(gdb_options, a_port_and_the_wait)
{
    run_options o;
    std::string err;
    ASSERT_TRUE(parse({"--kernel", "k.elf"}, o, err)) << err;
    EXPECT_EQ(o.gdb_port, 0u) << "no stub by default";
    EXPECT_FALSE(o.gdb_wait);
    ASSERT_TRUE(parse({"--kernel", "k.elf", "--gdb", "1234", "--gdb-wait"}, o, err)) << err;
    EXPECT_EQ(o.gdb_port, 1234u);
    EXPECT_TRUE(o.gdb_wait);
    ASSERT_TRUE(parse({"--kernel", "k.elf", "--gdb=65535"}, o, err)) << err;
    EXPECT_EQ(o.gdb_port, 65535u);
    // o still held true from the parse before, so this passes only if parsing resets an option
    // that is not given.
    EXPECT_FALSE(o.gdb_wait);

    struct {
        std::vector<std::string> args;
        // A part of the message that must appear somewhere in err.
        const char *says;
    } bad[] = {
        {{"--gdb", "0"}, "option --gdb: not a port number (1-65535): \"0\""},
        {{"--gdb", "65536"}, "not a port number"},
        {{"--gdb", "-1"}, "not a port number"},
        {{"--gdb", "12ab"}, "not a port number"},
        {{"--gdb"}, "option --gdb needs a value"},
        {{"--gdb-wait=1", "--gdb", "1"}, "option --gdb-wait takes no value"},
        {{"--gdb-wait"}, "--gdb-wait needs --gdb PORT"},
    };
    for (auto &b : bad) {
        // The kernel option is one the cases above accept, so the refusal has to come from the
        // debugger options added after it.
        std::vector<std::string> args = {"--kernel", "k.elf"};
        args.insert(args.end(), b.args.begin(), b.args.end());
        EXPECT_FALSE(parse(args, o, err)) << b.says;
        EXPECT_NE(err.find(b.says), std::string::npos) << err;
    }
}
