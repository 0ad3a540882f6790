// The system-call numbers: the one list they are made from holds the ABI's table, number by
// number, and the user header generated from it defines exactly the list's names and numbers.
// The header is read as text: host headers that the test framework includes define macros of
// the same names with the host's numbers.
#include <fstream>
#include <map>
#include <sstream>

#include "shared/syscall_abi.h"

namespace {

using syscall_abi::entry;
using syscall_abi::parse_abi_table;

std::string source_path(const char *relative)
{
    return std::string(VOREL_SOURCE_ROOT) + "/" + relative;
}

std::vector<entry> read_list(std::string *error)
{
    std::vector<entry> out;
    std::ifstream in(source_path("arch/powerpc/kernel/syscalls.list"));
    if (!in) {
        *error = "cannot open the list";
        return out;
    }
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::stringstream fields(line);
        entry e;
        std::string extra;
        fields >> e.number >> e.token;
        if (fields.fail() || (fields >> extra)) {
            *error = "malformed line: " + line;
            return out;
        }
        out.push_back(e);
    }
    return out;
}

// name -> number, from the header's "#define __NR_<name> <number>" lines; any other line that
// is not a comment, blank or "#pragma once" is reported.
std::map<std::string, int> read_header_numbers(int *total)
{
    std::map<std::string, int> out;
    std::ifstream in(source_path("include/uapi/vorel/unistd.h"));
    EXPECT_TRUE(in.good()) << "cannot open the header";
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line.rfind("//", 0) == 0 || line == "#pragma once")
            continue;
        std::stringstream fields(line);
        std::string define, macro, extra;
        long value;
        if (!(fields >> define >> macro >> value) || (fields >> extra) || define != "#define" ||
            macro.rfind("__NR_", 0) != 0) {
            ADD_FAILURE() << "unexpected header line: " << line;
            continue;
        }
        if (macro == "__NR_syscalls")
            *total = value;
        else
            EXPECT_TRUE(out.emplace(macro.substr(5), value).second) << macro << " defined twice";
    }
    return out;
}

TEST(syscall_numbers, list_holds_the_abi_table_number_by_number)
{
    auto want = parse_abi_table();
    ASSERT_EQ(want.size(), 472u);
    for (size_t i = 0; i < want.size(); i++)
        ASSERT_EQ(want[i].number, int(i)) << "the table itself is out of order";

    std::string error;
    auto got = read_list(&error);
    ASSERT_EQ(error, "");
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(got[i].number, want[i].number) << "line " << i;
        EXPECT_EQ(got[i].token, want[i].token) << "number " << want[i].number;
    }
}

TEST(syscall_numbers, header_defines_each_named_number_of_the_list_and_nothing_else)
{
    std::string error;
    auto list = read_list(&error);
    ASSERT_EQ(error, "");
    int total = -1;
    auto header = read_header_numbers(&total);
    EXPECT_EQ(total, 472);

    std::map<std::string, int> want;
    for (auto &e : list) {
        if (e.token == "-")
            continue;
        std::string name = e.token;
        if (name.back() == '*')
            name.pop_back();
        want.emplace(name, e.number);
    }
    EXPECT_EQ(want.size(), 472u - 48u); // 48 numbers are unassigned
    EXPECT_EQ(header, want);
}

} // namespace
