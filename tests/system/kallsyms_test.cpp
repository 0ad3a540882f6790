// The console image's symbol table, read by the test image's kallsyms routine in wiisim,
// against the image file's own symbols as llvm-nm-14 reads them: every text address is in the
// table once, under a name its symbol has, with the size to the next symbol or the end of its
// text range; the edge forms print as the formatter's rules say.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "tests/system/run.h"
#include "tests/system/symbols.h"

using namespace systest;

TEST(test_image, symbol_table_matches_the_image_file)
{
    text_symbols syms = read_text_symbols(VOREL_TEST_ELF);
    ASSERT_GT(syms.at.size(), 100u);
    result r = run_image(VOREL_TEST_ELF, {"--max-instructions", "600000000", "--cmdline", "image_test=kallsyms printk.time=0"});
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
    // /proc/kallsyms: "%px %c %s", zeros for a reader without the syslog capability and for
    // everyone with kptr_restrict 2.
    for (const char *l : {"kallsyms: privileged: c0000000 T _start\r\n", "kallsyms: privileged: c0000000 T _stext\r\n",
                          "kallsyms: unprivileged: 00000000 T _start\r\n", "kallsyms: restricted: 00000000 T _start\r\n",
                          "kallsyms: restricted: 00000000 T _stext\r\n"})
        EXPECT_TRUE(has(r.out, l)) << l;
}

// The product's initcall blacklist matches initcalls by the names the symbol table prints.
TEST(kernel_image, initcall_blacklist_names_an_initcall_by_its_symbol)
{
    result r = run_image(VOREL_ELF, {"--cmdline", "initcall_blacklist=sg_pool_init initcall_debug loglevel=8"});
    EXPECT_TRUE(has(r.out, "initcall sg_pool_init blacklisted\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "calling  sg_pool_init+")) << r.out;
    EXPECT_TRUE(has(r.out, "calling  kthreads_init+0x0/0x")) << r.out;
}
