// The symbol table of this test program (made from its own link, as the console image's is)
// read as /proc/kallsyms text through the real sequence-file core: the whole text against
// llvm-nm-14 of the program itself and against the table read back entry by entry; starts at
// middle positions (marker boundaries among them) and seeks into the middle; zeros for a
// reader without the syslog capability and under kptr_restrict 2; a 200-character name (a
// two-byte entry length) whole; aliases named after the first; both functions of one name
// found by name.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <tests/shared/kernel_boot.h>
#include <tests/shared/seq_read.h>
#include <tests/system/symbols.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/kallsyms.h>
#include <vorel/proc_fs.h>
#include <vorel/sched.h>
#include <vorel/seq_file.h>
#include <vorel/vsprintf_internal.h>

#include "kernel/kallsyms_internal.h"
#include "twins.h"

using namespace vorel;

namespace {

noinline int ks_twin(int x)
{
    __asm__ volatile("" : "+r"(x));
    return x + 1;
}

unsigned long addr_of(int (*fn)(int)) { return reinterpret_cast<unsigned long>(fn); }

// Reads the whole text of an open file in reads of len bytes.
std::string read_all(file *f, size_t len)
{
    std::string all;
    loff_t pos = 0;
    for (;;) {
        std::string s = test_seq::pread(f, len, &pos);
        if (s.empty())
            return all;
        all += s;
    }
}

std::string text(size_t len = 1000)
{
    file f = {};
    f.f_mode = FMODE_READ | FMODE_LSEEK;
    EXPECT_EQ(kallsyms_proc_ops.open(nullptr, &f), 0);
    std::string t = read_all(&f, len);
    EXPECT_EQ(kallsyms_proc_ops.release(nullptr, &f), 0);
    return t;
}

std::vector<std::string> lines_of(const std::string &t)
{
    std::vector<std::string> v;
    std::istringstream in(t);
    for (std::string l; std::getline(in, l);)
        v.push_back(l + "\n");
    return v;
}

struct ks_proc : ::testing::Test {
    void SetUp() override
    {
        test_kernel::boot();
        ASSERT_GT(kallsyms_num_syms, 1000u) << "the program's own tables";
    }
    void TearDown() override { WRITE_ONCE(kptr_restrict, 0); }
};

} // namespace

TEST_F(ks_proc, text_lists_the_programs_text_symbols_as_nm_does)
{
    std::vector<std::string> lines = lines_of(text());
    ASSERT_EQ(lines.size(), kallsyms_num_syms);
    // The table read back entry by entry gives the same lines.
    unsigned int off = 0;
    char name[KSYM_NAME_LEN], want[KSYM_NAME_LEN + 16];
    for (u32 i = 0; i < kallsyms_num_syms; i++) {
        char type = kallsyms_get_symbol_type(off);
        off = kallsyms_expand_symbol(off, name, sizeof(name));
        snprintf(want, sizeof want, "%08lx %c %s\n", kallsyms_sym_address(int(i)), type, name);
        ASSERT_EQ(lines[i], want) << i;
    }
    // llvm-nm-14 of this program: every line names a text symbol at its address with its type
    // letter, as many lines at an address as nm has text symbols there.
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    systest::text_symbols syms = systest::read_text_symbols(self);
    std::map<unsigned long, std::vector<std::pair<char, std::string>>> typed;
    FILE *p = popen(("llvm-nm-14 -n --defined-only " + std::string(self)).c_str(), "r");
    char buf[8192], mangled[8000], t;
    unsigned long a;
    while (p && fgets(buf, sizeof buf, p))
        if (sscanf(buf, "%lx %c %7999s", &a, &t, mangled) == 3 && syms.at.count(uint32_t(a)) && std::strchr("TtWw", t))
            typed[a].push_back({t, mangled});
    if (p)
        pclose(p);
    ASSERT_GT(typed.size(), 1000u);
    std::map<unsigned long, size_t> count;
    int bad = 0;
    for (const std::string &l : lines) {
        unsigned long addr;
        char type;
        char plain[KSYM_NAME_LEN];
        ASSERT_EQ(sscanf(l.c_str(), "%8lx %c %511s", &addr, &type, plain), 3) << l;
        if (!std::strcmp(plain, "_stext"))
            continue; // the range mark
        count[addr]++;
        // The kernel's own functions and C functions are named as nm names them.  Library
        // code (templates, constructors, names with return types or ABI tags) gets names the
        // mangled form does not spell out: for those, the address and the type letter.
        bool found = false, kernel_named = !std::strpbrk(plain, "<>{}()[]~") && std::strlen(plain) < 511;
        for (auto &[nt, m] : typed[addr]) {
            if (nt != type)
                continue;
            found |= systest::names_symbol(plain, m);
            kernel_named &= m.rfind("_ZN5vorel", 0) == 0 || m.rfind("_Z", 0) != 0;
        }
        if (!found && !kernel_named)
            for (auto &[nt, m] : typed[addr])
                found |= nt == type;
        if (!found && ++bad < 10)
            ADD_FAILURE() << "no such text symbol: " << l;
    }
    EXPECT_EQ(bad, 0);
    for (auto &[addr, list] : typed)
        if (count[addr] != list.size() && ++bad < 10)
            ADD_FAILURE() << std::hex << addr << ": " << count[addr] << " lines, nm " << list.size();
    EXPECT_EQ(bad, 0);
}

TEST_F(ks_proc, reads_of_any_size_and_seeks_give_the_same_text)
{
    std::string all = text();
    std::vector<std::string> lines = lines_of(all);
    ASSERT_EQ(lines.size(), kallsyms_num_syms);
    // Reads that end inside lines, and one record at a time.
    EXPECT_EQ(text(7), all);
    EXPECT_EQ(text(4096 * 3), all);

    file f = {};
    f.f_mode = FMODE_READ | FMODE_LSEEK;
    ASSERT_EQ(kallsyms_proc_ops.open(nullptr, &f), 0);
    auto *m = static_cast<seq_file *>(f.private_data);
    // Starts at positions around the markers and at the last symbol locate that entry.
    for (loff_t at : {loff_t(0), loff_t(1), loff_t(255), loff_t(256), loff_t(257), loff_t(kallsyms_num_syms / 2),
                      loff_t(kallsyms_num_syms - 1)}) {
        loff_t pos = at;
        void *v = m->op->start(m, &pos);
        ASSERT_TRUE(v) << at;
        auto *iter = static_cast<kallsym_iter *>(v);
        char want[KSYM_NAME_LEN + 16];
        snprintf(want, sizeof want, "%08lx %c %s\n", iter->value, iter->type, iter->name);
        EXPECT_EQ(lines[size_t(at)], want) << at;
        // The next one follows in order.
        if (at + 1 < loff_t(kallsyms_num_syms)) {
            ASSERT_EQ(m->op->next(m, v, &pos), v);
            EXPECT_EQ(pos, at + 1);
            snprintf(want, sizeof want, "%08lx %c %s\n", iter->value, iter->type, iter->name);
            EXPECT_EQ(lines[size_t(at) + 1], want) << at;
        }
        m->op->stop(m, v);
    }
    loff_t pos = kallsyms_num_syms;
    EXPECT_EQ(m->op->start(m, &pos), nullptr);
    pos = -1;
    EXPECT_EQ(m->op->start(m, &pos), nullptr);
    // A seek into the middle of a line reads on from there; back to the start, all of it.
    loff_t mid = loff_t(all.size() / 2 + 3);
    EXPECT_EQ(kallsyms_proc_ops.lseek(&f, mid, SEEK_SET), mid);
    pos = mid;
    EXPECT_EQ(test_seq::pread(&f, 200, &pos), all.substr(size_t(mid), 200));
    EXPECT_EQ(kallsyms_proc_ops.lseek(&f, 0, SEEK_SET), 0);
    EXPECT_EQ(read_all(&f, 333), all);
    EXPECT_EQ(kallsyms_proc_ops.release(nullptr, &f), 0);
}

TEST_F(ks_proc, addresses_show_only_with_the_syslog_capability_and_kptr_restrict_below_2)
{
    std::vector<std::string> shown = lines_of(text());
    cred unprivileged = *current_cred();
    unprivileged.cap_effective &= ~(kernel_cap_t(1) << CAP_SYSLOG);
    const cred *saved = current->cred;
    const struct {
        const char *who;
        const cred *c;
        int level;
        bool addresses;
    } cases[] = {
        {"syslog capability", saved, 0, true},
        {"kptr_restrict 1", saved, 1, true},
        {"kptr_restrict 2", saved, 2, false},
        {"no syslog capability", &unprivileged, 0, false},
        {"no syslog capability, kptr_restrict 1", &unprivileged, 1, false},
    };
    for (const auto &c : cases) {
        WRITE_ONCE(kptr_restrict, c.level);
        current->cred = c.c;
        std::vector<std::string> lines = lines_of(text());
        current->cred = saved;
        WRITE_ONCE(kptr_restrict, 0);
        ASSERT_EQ(lines.size(), shown.size()) << c.who;
        for (size_t i = 0; i < lines.size(); i++) {
            std::string want = c.addresses ? shown[i] : "00000000" + shown[i].substr(8);
            ASSERT_EQ(lines[i], want) << c.who << " line " << i;
        }
    }
    // The choice is made at open: changing kptr_restrict afterwards does not affect an open file.
    file f = {};
    ASSERT_EQ(kallsyms_proc_ops.open(nullptr, &f), 0);
    WRITE_ONCE(kptr_restrict, 2);
    loff_t pos = 0;
    EXPECT_EQ(test_seq::pread(&f, shown[0].size(), &pos), shown[0]);
    EXPECT_EQ(kallsyms_proc_ops.release(nullptr, &f), 0);
}

TEST_F(ks_proc, a_200_character_name_aliases_and_names_shared_by_two_functions)
{
    std::string all = text();
    // The long name: an entry with a two-byte length, expanded whole everywhere.
    unsigned long addr = addr_of(ks_test::long_named());
    char buf[KSYM_SYMBOL_LEN];
    ASSERT_EQ(lookup_symbol_name(addr, buf), 0);
    EXPECT_STREQ(buf, KS_LONG_NAME_TEXT);
    EXPECT_EQ(std::strlen(KS_LONG_NAME_TEXT), 200u);
    EXPECT_EQ(kallsyms_lookup_name(KS_LONG_NAME_TEXT), addr);
    unsigned long size, offset;
    ASSERT_TRUE(kallsyms_lookup_size_offset(addr, &size, &offset));
    sprint_symbol(buf, addr);
    char want[KSYM_SYMBOL_LEN];
    snprintf(want, sizeof want, "%s+0x0/%#lx", KS_LONG_NAME_TEXT, size);
    EXPECT_STREQ(buf, want);
    snprintf(want, sizeof want, "%08lx t %s\n", addr, KS_LONG_NAME_TEXT);
    snprintf(buf, sizeof buf, "%08lx T %s\n", addr, KS_LONG_NAME_TEXT);
    EXPECT_TRUE(all.find(want) != std::string::npos || all.find(buf) != std::string::npos);
    bool two_byte = false;
    for (u32 i = 0; i < kallsyms_num_syms; i++)
        if (kallsyms_sym_address(int(i)) == addr) {
            unsigned int off = get_symbol_offset(i);
            two_byte |= (kallsyms_names[off] & 0x80) != 0;
        }
    EXPECT_TRUE(two_byte) << "the entry's length takes two bytes";

    // An address with aliases is named after the first of them in the table.
    int aliases = 0;
    unsigned int off = 0;
    char first_name[KSYM_NAME_LEN], name[KSYM_NAME_LEN];
    for (u32 i = 0; i + 1 < kallsyms_num_syms && aliases < 20; i++) {
        off = kallsyms_expand_symbol(off, first_name, sizeof(first_name));
        unsigned long at = kallsyms_sym_address(int(i));
        if (kallsyms_sym_address(int(i + 1)) != at || (i && kallsyms_sym_address(int(i - 1)) == at))
            continue;
        kallsyms_expand_symbol(off, name, sizeof(name));
        if (!std::strcmp(first_name, name))
            continue;
        aliases++;
        ASSERT_EQ(lookup_symbol_name(at + 1, buf), 0);
        EXPECT_STREQ(buf, first_name) << "not " << name;
    }
    EXPECT_GT(aliases, 0);

    // Both functions named ks_twin, whichever the name order puts first.
    unsigned long a = addr_of(ks_twin), b = addr_of(ks_test::twin_b());
    ASSERT_NE(a, b);
    unsigned int start, end;
    ASSERT_EQ(kallsyms_lookup_names("ks_twin", &start, &end), 0);
    EXPECT_EQ(end - start, 1u);
    std::vector<unsigned long> found;
    kallsyms_on_each_match_symbol(
        [](void *d, unsigned long x) {
            static_cast<std::vector<unsigned long> *>(d)->push_back(x);
            return 0;
        },
        "ks_twin", &found);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_TRUE((found[0] == a && found[1] == b) || (found[0] == b && found[1] == a));
    unsigned long first = kallsyms_lookup_name("ks_twin");
    EXPECT_TRUE(first == a || first == b);
    EXPECT_EQ(kallsyms_lookup_names("ks_twi", &start, &end), -ESRCH);
    EXPECT_EQ(kallsyms_lookup_names("ks_twin_", &start, &end), -ESRCH);
    EXPECT_EQ(ks_twin(1) + ks_test::twin_b()(1), 5);
}
