// The console image's symbol table, read by the test image's kallsyms routine in wiisim,
// against the image file's own symbols as llvm-nm-14 reads them: every text address is in the
// table once, under a name its symbol has, with the size to the next symbol or the end of its
// text range; the edge forms print as the formatter's rules say.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <regex>
#include <set>

#include "tests/system/run.h"
#include "tests/system/symbols.h"

using namespace systest;

TEST(test_image, symbol_table_matches_the_image_file)
{
    text_symbols syms = read_text_symbols(VOREL_TEST_ELF);
    ASSERT_GT(syms.at.size(), 100u);
    result r = run_image(VOREL_TEST_ELF, {"--max-instructions", "4000000000", "--cmdline", "image_test=kallsyms printk.time=0"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_routines_passed(r, {"kallsyms"});
    const std::regex line_re(R"(ksym ([0-9a-f]{8}) (\S+)\+0x0/0x([0-9a-f]+)\r)");
    std::set<uint32_t> printed;
    std::istringstream in(r.out);
    std::string line;
    int bad = 0;
    for (std::smatch m; std::getline(in, line);) {
        if (!std::regex_match(line, m, line_re))
            continue;
        uint32_t addr = uint32_t(std::stoul(m[1], nullptr, 16)), size = uint32_t(std::stoul(m[3], nullptr, 16));
        std::string name = m[2];
        EXPECT_TRUE(printed.insert(addr).second) << "printed twice: " << line;
        auto it = syms.at.find(addr);
        if (it == syms.at.end()) {
            ADD_FAILURE() << "no text symbol at " << line;
            if (++bad > 10) break;
            continue;
        }
        EXPECT_TRUE(names_any(name, it->second)) << line << " vs " << it->second[0];
        EXPECT_EQ(size, syms.end_of(addr) - addr) << line;
    }
    EXPECT_EQ(printed.size(), syms.at.size());
    // The last text symbol ends at the end of text; outside addresses print as numbers; the
    // backtrace form names the function a return address just past its end belongs to.
    uint32_t last = syms.start_of(syms.etext - 1);
    char want[128];
    snprintf(want, sizeof want, "kallsyms: last text symbol %08x size %#x\r\n", last, syms.etext - last);
    EXPECT_TRUE(has(r.out, want)) << want << r.out.substr(r.out.size() - 600);
    EXPECT_TRUE(has(r.out, "kallsyms: outside 0x1234\r\n"));
    std::smatch m;
    std::regex end_re(R"(end of ks_caller_mark: backtrace ks_caller_mark\+(0x[0-9a-f]+)/(0x[0-9a-f]+), symbol (\S+)\+0x0/0x[0-9a-f]+\r)");
    ASSERT_TRUE(std::regex_search(r.out, m, end_re)) << r.out.substr(r.out.size() - 600);
    EXPECT_EQ(m[1], m[2]);
}

// The /proc/kallsyms text of the test image, read through its file operations on the console:
// one "%px %c %s" line per text symbol of the image file (llvm-nm-14: the same addresses, each as
// often as nm lists text symbols there, the type letter nm gives a symbol of that name); the same
// number of lines with zeros for a reader without the syslog capability and under kptr_restrict 2,
// with addresses under kptr_restrict 1.
TEST(test_image, kallsyms_text_matches_the_image_file)
{
    text_symbols syms = read_text_symbols(VOREL_TEST_ELF);
    // address -> (type letter, mangled name) of nm's text symbols in the text ranges
    std::map<uint32_t, std::vector<std::pair<char, std::string>>> typed;
    {
        FILE *p = popen("llvm-nm-14 -n --defined-only " VOREL_TEST_ELF, "r");
        char buf[4096], name[4000], type;
        unsigned long addr;
        while (p && fgets(buf, sizeof buf, p))
            if (sscanf(buf, "%lx %c %3999s", &addr, &type, name) == 3 && syms.at.count(uint32_t(addr)) &&
                strchr("TtWw", type))
                typed[uint32_t(addr)].push_back({type, name});
        if (p)
            pclose(p);
    }
    ASSERT_EQ(typed.size(), syms.at.size());
    result r = run_image(VOREL_TEST_ELF, {"--max-instructions", "1300000000", "--cmdline", "image_test=kallsyms_proc printk.time=0"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_routines_passed(r, {"kallsyms_proc"});
    const std::regex line_re(R"(kline ([0-9a-f]{8}) (\S) (\S+)\r)");
    std::map<uint32_t, int> lines_at;
    std::istringstream in(r.out);
    std::string line;
    int lines = 0, bad = 0;
    uint32_t previous = 0;
    for (std::smatch m; std::getline(in, line);) {
        if (!std::regex_match(line, m, line_re))
            continue;
        lines++;
        uint32_t addr = uint32_t(std::stoul(m[1], nullptr, 16));
        char type = m[2].str()[0];
        std::string name = m[3];
        EXPECT_GE(addr, previous) << "out of address order: " << line;
        previous = addr;
        lines_at[addr]++;
        auto it = typed.find(addr);
        bool found = false;
        if (it != typed.end())
            for (auto &[t, mangled] : it->second)
                found |= t == type && names_symbol(name, mangled);
        // The linker's range marks are in the table too, under their own names.
        if (!found && (name == "_stext" || name == "_sinittext")) {
            found = true;
            lines_at[addr]--;
        }
        if (!found) {
            ADD_FAILURE() << "no text symbol of that type and name: " << line;
            if (++bad > 10)
                break;
        }
    }
    ASSERT_GT(lines, 100);
    for (auto &[addr, list] : typed)
        EXPECT_EQ(lines_at[addr], int(list.size())) << std::hex << addr;
    char want[160];
    snprintf(want, sizeof want, "kallsyms_proc: privileged: %d lines, line ", lines);
    EXPECT_TRUE(has(r.out, want)) << want;
    for (const char *who : {"unprivileged", "restricted"}) {
        snprintf(want, sizeof want, "kallsyms_proc: %s: %d lines, 0 with an address\r\n", who, lines);
        EXPECT_TRUE(has(r.out, want)) << want;
    }
    snprintf(want, sizeof want, "kallsyms_proc: unrestricted: %d lines, %d with an address\r\n", lines, lines);
    EXPECT_TRUE(has(r.out, want)) << want;
}

// The product's initcall blacklist matches initcalls by the names the symbol table prints.
TEST(kernel_image, initcall_blacklist_names_an_initcall_by_its_symbol)
{
    result r = run_image(VOREL_ELF, {"--cmdline", "initcall_blacklist=sg_pool_init initcall_debug loglevel=8"});
    EXPECT_TRUE(has(r.out, "initcall sg_pool_init blacklisted\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "calling  sg_pool_init+")) << r.out;
    EXPECT_TRUE(has(r.out, "calling  kthreads_init+0x0/0x")) << r.out;
}
