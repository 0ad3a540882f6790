// wiisim's --profile against what the run's --trace lists: each function's count of executed
// instructions, from the image's text symbols as llvm-nm-14 reads them (a symbol with a size
// holds its range, one without reaches to the next symbol), the instructions of real mode
// being looked up at the image's link address.  The bare-metal program runs in real mode
// linked at 0; the product image starts in real mode and goes on with translation on.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/system/run.h"

using namespace systest;

namespace {

struct text_symbol {
    uint32_t addr, size;
};

// Text symbols by address (of several at one address, a sized one).
std::map<uint32_t, text_symbol> nm_text_symbols(const std::string &elf)
{
    std::map<uint32_t, text_symbol> out;
    FILE *p = popen(("llvm-nm-14 -S -n --defined-only " + elf).c_str(), "r");
    char line[4096];
    while (p && fgets(line, sizeof line, p)) {
        unsigned long addr = 0, size = 0;
        char type = 0;
        if (sscanf(line, "%lx %lx %c", &addr, &size, &type) == 3 || sscanf(line, "%lx %c", &addr, &type) == 2) {
            if (type != 't' && type != 'T')
                continue;
            if (sscanf(line, "%lx %lx %c", &addr, &size, &type) != 3)
                size = 0;
            text_symbol &s = out[uint32_t(addr)];
            s.addr = uint32_t(addr);
            s.size = std::max(s.size, uint32_t(size));
        }
    }
    if (p)
        pclose(p);
    return out;
}

// The symbol address an instruction address counts under (UINT32_MAX: none): the sized symbol
// that holds it, else a symbol without a size before it, up to the next symbol.
uint32_t owner(const std::map<uint32_t, text_symbol> &syms, const std::map<uint32_t, uint32_t> &sized, uint32_t addr)
{
    auto s = sized.upper_bound(addr);
    if (s != sized.begin() && addr < std::prev(s)->second)
        return std::prev(s)->first;
    auto it = syms.upper_bound(addr);
    if (it == syms.begin() || std::prev(it)->second.size)
        return UINT32_MAX;
    return std::prev(it)->first;
}

struct profile_line {
    uint64_t count;
    double share;
    std::string addr, name;
};

} // namespace

TEST(wiisim_profile, counts_what_the_trace_lists_per_function)
{
    for (const char *elf : {BAREMETAL_ELF, VOREL_ELF}) {
        SCOPED_TRACE(elf);
        const uint64_t n = 300000;
        char path[] = "/tmp/wiisim-profile-XXXXXX";
        close(mkstemp(path));
        result p = run_image(elf, {"--max-instructions", std::to_string(n), "--profile", path});
        result t = run_image(elf, {"--max-instructions", std::to_string(n), "--trace"});
        std::string text = slurp(path);
        unlink(path);
        EXPECT_EQ(p.out, t.out) << "the profiled run is the same run";
        ASSERT_NE(p.err.find("instruction limit after 300000 instructions"), std::string::npos) << p.err;

        // The header, then the lines, most instructions first, their shares of the total.
        std::istringstream in(text);
        std::string header, columns, line;
        std::getline(in, header);
        std::getline(in, columns);
        EXPECT_EQ(header, std::string("# wiisim profile of ") + elf + ": 300000 instructions");
        EXPECT_EQ(columns.substr(0, 2), "# ");
        std::vector<profile_line> lines;
        while (std::getline(in, line)) {
            std::istringstream l(line);
            profile_line pl;
            std::string share;
            l >> pl.count >> share >> pl.addr;
            std::getline(l, pl.name);
            pl.share = std::stod(share);
            lines.push_back(pl);
        }
        ASSERT_GT(lines.size(), 5u);
        uint64_t total = 0;
        for (size_t i = 0; i < lines.size(); i++) {
            total += lines[i].count;
            EXPECT_NEAR(lines[i].share, 100.0 * double(lines[i].count) / double(n), 0.006) << lines[i].name;
            if (i)
                EXPECT_GE(lines[i - 1].count, lines[i].count);
        }
        EXPECT_EQ(total, n);

        // The trace's instructions counted under the symbols nm gives.
        std::map<uint32_t, text_symbol> syms = nm_text_symbols(elf);
        ASSERT_FALSE(syms.empty());
        std::map<uint32_t, uint32_t> sized; // start -> end
        for (auto &[a, sym] : syms)
            if (sym.size)
                sized[a] = a + sym.size;
        uint32_t link = syms.begin()->first; // _start, the image's first byte
        std::map<uint32_t, uint64_t> want;
        uint64_t traced = 0;
        std::istringstream tr(t.err);
        while (std::getline(tr, line)) {
            unsigned pc;
            if (sscanf(line.c_str(), "trace: %x:", &pc) != 1)
                continue;
            traced++;
            want[owner(syms, sized, pc < link ? pc + link : pc)]++;
        }
        EXPECT_EQ(traced, n);
        std::map<uint32_t, uint64_t> got;
        for (const profile_line &pl : lines)
            got[pl.addr == "--------" ? UINT32_MAX : uint32_t(std::stoul(pl.addr, nullptr, 16))] += pl.count;
        EXPECT_EQ(got, want);
    }
}

// Instructions that run in user mode are counted apart from the kernel's functions.
TEST(wiisim_profile, user_mode_has_its_own_line)
{
    char path[] = "/tmp/wiisim-profile-XXXXXX";
    close(mkstemp(path));
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=syscall", "--profile", path});
    std::string text = slurp(path);
    unlink(path);
    EXPECT_EQ(r.status, 0) << r.err;
    size_t at = text.find("  --------  (user mode)\n");
    ASSERT_NE(at, std::string::npos) << text.substr(0, 2000);
    uint64_t user = std::stoull(text.substr(text.rfind('\n', at) + 1));
    EXPECT_GT(user, 0u);
    // A bad file name is refused before the run.
    result bad = run_image(VOREL_TEST_ELF, {"--profile", "/nonexistent/dir/profile"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("wiisim: --profile: cannot open /nonexistent/dir/profile: "), std::string::npos) << bad.err;
    EXPECT_EQ(bad.out, "");
}
