// Module images on the booted kernel: a valid 32-bit big-endian PowerPC relocatable module
// built here byte by byte from the ELF format's own layout, then one mutation per image check
// with the message and error the check gives; the ".modinfo" lookups; the blacklist; the
// placement of sections into the seven regions and the regions' allocation and copy.
#include <gtest/gtest.h>

#include <tests/shared/kernel_boot.h>
#include <tests/shared/printk_capture.h>
#include <vorel/errno.h>
#include <vorel/module.h>
#include <vorel/panic.h>
#include <vorel/uts_release.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kernel/module/internal.h"
#include "module_image.h"

using namespace vorel;
using namespace module_image;

namespace {


// One check of a copy of the image (aligned as the loader's buffer is), with the log of it.
struct checked {
    int err;
    std::string log;
    load_info info;
    std::vector<u32> storage;
};

checked check(const std::string &img, int flags = 0)
{
    checked c{};
    c.storage.assign(img.size() / 4 + 1, 0);
    std::memcpy(c.storage.data(), img.data(), img.size());
    c.info.hdr = reinterpret_cast<elf32_hdr *>(c.storage.data());
    c.info.len = img.size();
    test_log::clear();
    c.err = elf_validity_cache_copy(&c.info, flags);
    c.log = test_log::plain();
    return c;
}

struct modules : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

} // namespace

TEST_F(modules, the_record_is_416_bytes_and_the_magic_is_the_release)
{
    EXPECT_EQ(sizeof(module), 416u);
    EXPECT_EQ(std::string(vermagic), std::string(VOREL_RELEASE) + " preempt mod_unload ");
}

TEST_F(modules, a_valid_image_passes_and_its_name_comes_from_modinfo)
{
    checked c = check(build(module_sections()));
    ASSERT_EQ(c.err, 0) << c.log;
    EXPECT_STREQ(c.info.name, "demo");
    EXPECT_EQ(c.info.index.sym, 8u);
    EXPECT_EQ(c.info.index.str, 9u);
    EXPECT_EQ(c.info.index.info, 6u);
    EXPECT_EQ(c.info.index.mod, 7u);
    // ".modinfo" is not kept; every section's address is its place in the image.
    EXPECT_EQ(c.info.sechdrs[6].sh_flags.to_cpu() & SHF_ALLOC, 0u);
    EXPECT_EQ(c.info.sechdrs[0].sh_addr.to_cpu(), 0u);
    EXPECT_EQ(c.info.sechdrs[1].sh_addr.to_cpu(),
              u32(uintptr_t(c.info.hdr)) + c.info.sechdrs[1].sh_offset.to_cpu());
    EXPECT_EQ(c.log.find("tainted"), std::string::npos);
}

// One row per check, in the checks' order: a valid image with one mutation, the error and the
// message.
TEST_F(modules, each_check_rejects_its_mutation_with_its_message)
{
    using mutate = std::function<void(std::string &)>;
    auto with_sections = [](std::function<void(std::vector<section> &)> f) {
        return [f](std::string &img) {
            std::vector<section> s = module_sections();
            f(s);
            img = build(s);
        };
    };
    auto field = [](unsigned sec, size_t off, unsigned long v) {
        return [=](std::string &img) { put32(img, shdr_at(img, sec) + off, v); };
    };
    struct row {
        const char *what;
        mutate m;
        int err;
        const char *message;
    } rows[] = {
        {"1 short", [](std::string &img) { img.resize(51); }, -ENOEXEC, "Invalid ELF header len 51\n"},
        {"2 magic", [](std::string &img) { img[1] = 'e'; }, -ENOEXEC, "Invalid ELF header magic: != \177ELF\n"},
        {"3 type", [](std::string &img) { put16(img, 16, 2); }, -ENOEXEC, "Invalid ELF header type: 2 != 1\n"},
        {"4 machine", [](std::string &img) { put16(img, 18, 3); }, -ENOEXEC, "Invalid architecture in ELF header: 3\n"},
        {"5 entry size", [](std::string &img) { put16(img, 46, 64); }, -ENOEXEC, "Invalid ELF section header size\n"},
        {"6 header offset", [](std::string &img) { put32(img, 32, img.size()); }, -ENOEXEC,
         "Invalid ELF section header overflow\n"},
        {"6 header count", [](std::string &img) { put16(img, 48, 40); }, -ENOEXEC,
         "Invalid ELF section header overflow\n"},
        {"6 no sections", [](std::string &img) { img.resize(52); put32(img, 32, 52); put16(img, 48, 0); },
         -ENOEXEC, "Invalid ELF section header overflow\n"},
        {"7 section 0", field(0, 20, 4), -ENOEXEC,
         "ELF Spec violation: section 0 type(0)!=SH_NULL or non-zero len or addr\n"},
        {"8 section past the end", field(3, 20, 0x100000), -ENOEXEC,
         "Invalid ELF section in module (section 3 type 1)\n"},
        {"8 section wraps", field(2, 16, 0xfffffff0), -ENOEXEC, "Invalid ELF section in module (section 2 type 1)\n"},
        {"9 name index 0", [](std::string &img) { put16(img, 50, 0); }, -ENOEXEC,
         "Invalid ELF section name index: 0 || e_shstrndx (0) >= e_shnum (13)\n"},
        {"9 name index too big", [](std::string &img) { put16(img, 50, 13); }, -ENOEXEC,
         "Invalid ELF section name index: 13 || e_shstrndx (13) >= e_shnum (13)\n"},
        {"10 empty name table", field(12, 20, 0), -ENOEXEC, "empty section name table\n"},
        {"10 unterminated name table",
         [](std::string &img) {
             size_t sh = shdr_at(img, 12);
             put32(img, sh + 20, get32(img, sh + 20) - 1);
         },
         -ENOEXEC, "ELF Spec violation: section name table isn't null terminated\n"},
        {"11 section name out of the table", field(5, 0, 0x1000), -ENOEXEC,
         "Invalid ELF section name in module (section 5 type 1)\n"},
        {"12 two .modinfo", with_sections([](auto &s) { s.push_back({".modinfo", 1, 0x2, "name=x", 1}); }),
         -ENOEXEC, "Only one .modinfo section must exist.\n"},
        {"13 no record", with_sections([](auto &s) { s[7].name = ".data.rec"; }), -ENOEXEC,
         "module demo: Exactly one .gnu.linkonce.this_module section must exist.\n"},
        {"13 two records", with_sections([](auto &s) { s.push_back(s[7]); }), -ENOEXEC,
         "module demo: Exactly one .gnu.linkonce.this_module section must exist.\n"},
        {"13 no-bits record", field(7, 4, 8), -ENOEXEC,
         "module demo: .gnu.linkonce.this_module section must have a size set\n"},
        {"13 record not allocated", field(7, 8, 0x1), -ENOEXEC,
         "module demo: .gnu.linkonce.this_module must occupy memory during process execution\n"},
        {"13 record of 415 bytes", with_sections([](auto &s) { s[7].data.resize(415); }), -ENOEXEC,
         "module demo: .gnu.linkonce.this_module section size must match the kernel's built struct module size at "
         "run time\n"},
        {"13 record of 417 bytes", with_sections([](auto &s) { s[7].data.resize(417); }), -ENOEXEC,
         "module demo: .gnu.linkonce.this_module section size must match the kernel's built struct module size at "
         "run time\n"},
        {"14 no symbol table", field(8, 4, 1), -ENOEXEC, "demo: module has no symbols (stripped?)\n"},
        {"14 two symbol tables", with_sections([](auto &s) { s.push_back(s[8]); }), -ENOEXEC,
         "demo: module has no symbols (stripped?)\n"},
        {"14 no string table", field(8, 24, 0), -ENOEXEC,
         "Invalid ELF sh_link!=SHN_UNDEF(0) or (sh_link(0) >= hdr->e_shnum(13)\n"},
        {"14 string table out of range", field(8, 24, 13), -ENOEXEC,
         "Invalid ELF sh_link!=SHN_UNDEF(13) or (sh_link(13) >= hdr->e_shnum(13)\n"},
        {"15 crcs without names",
         with_sections([](auto &s) { s.push_back({"__version_ext_crcs", 1, 0x2, std::string(8, '\0'), 4}); }),
         -ENOEXEC, "extended version crc+name presence does not match\n"},
        {"15 more crcs than names",
         with_sections([](auto &s) {
             s.push_back({"__version_ext_crcs", 1, 0x2, std::string(8, '\0'), 4});
             s.push_back({"__version_ext_names", 1, 0x2, std::string("one\0tw", 6), 1});
         }),
         -ENOEXEC, "more extended version crcs than names\n"},
        {"16 empty string table", field(9, 20, 0), -ENOEXEC, "empty symbol string table\n"},
        {"16 no leading NUL", with_sections([](auto &s) { s[9].data[0] = 'x'; }), -ENOEXEC,
         "symbol string table missing leading NUL\n"},
        {"16 unterminated string table", with_sections([](auto &s) { s[9].data.back() = 'x'; }), -ENOEXEC,
         "symbol string table isn't NUL terminated\n"},
        {"16 symbol name out of bounds", with_sections([](auto &s) { put32(s[8].data, 32, 20); }), -ENOEXEC,
         "symbol name out of bounds in string table\n"},
        {"17 record name without NUL",
         with_sections([](auto &s) {
             s[6].data = "vermagic=x";
             std::memset(&s[7].data[12], 'n', 60);
         }),
         -ENOEXEC, "module name in .gnu.linkonce.this_module is not NUL-terminated\n"},
        {"20 wrong version magic",
         with_sections([](auto &s) { s[6].data = std::string("name=demo\0vermagic=9.9 preempt \0", 32); }), -ENOEXEC,
         "demo: version magic '9.9 preempt ' should be '" VOREL_RELEASE " preempt mod_unload '\n"},
        {"21 livepatch", with_sections([](auto &s) { s[6].data += std::string("livepatch=Y\0", 12); }), -ENOEXEC,
         "demo: module is marked as livepatch module, but livepatch support is disabled\n"},
    };
    for (const row &r : rows) {
        std::string img = build(module_sections());
        r.m(img);
        checked c = check(img);
        EXPECT_EQ(c.err, r.err) << r.what << "\n" << c.log;
        EXPECT_NE(c.log.find(r.message), std::string::npos) << r.what << "\n" << c.log;
    }
}

// A null-typed section's name is not checked, but it is never read outside the name table: it
// reads as the empty name.
TEST_F(modules, a_null_sections_name_outside_the_table_reads_as_empty)
{
    std::string img = build(module_sections());
    put32(img, shdr_at(img, 10) + 4, 0);      // ".plt" made a null section
    put32(img, shdr_at(img, 10), 0x100000); // with a name far outside the table
    checked c = check(img);
    ASSERT_EQ(c.err, 0) << c.log;
    const char *name = c.info.secstrings + c.info.sechdrs[10].sh_name.to_cpu();
    EXPECT_STREQ(name, "");
}

// Messages before the name is known, and the name taken from the record without ".modinfo".
TEST_F(modules, without_modinfo_the_record_names_the_module)
{
    std::vector<section> s = module_sections();
    s[6].name = ".comment";
    s[8].type = 1; // no symbol table
    checked c = check(build(s));
    EXPECT_EQ(c.err, -ENOEXEC);
    EXPECT_NE(c.log.find("(missing .modinfo section or name field): module has no symbols (stripped?)\n"),
              std::string::npos)
        << c.log;

    s = module_sections();
    s[6].name = ".comment";
    c = check(build(s));
    EXPECT_EQ(c.err, 0) << c.log;
    EXPECT_STREQ(c.info.name, "demo_record");
    EXPECT_EQ(c.info.index.info, 0u);
    EXPECT_EQ(get_modinfo(&c.info, "name"), nullptr);
    // No version magic: the load is forced, the kernel and the module tainted.
    EXPECT_TRUE(test_taint(TAINT_FORCED_MODULE));
    EXPECT_NE(c.info.mod->taints & (1u << TAINT_FORCED_MODULE), 0u);
}

TEST_F(modules, modinfo_lookups_stay_inside_the_section)
{
    checked c = check(build(module_sections()));
    ASSERT_EQ(c.err, 0);
    EXPECT_STREQ(get_modinfo(&c.info, "intree"), "Y");
    EXPECT_EQ(get_modinfo(&c.info, "intre"), nullptr);
    EXPECT_EQ(get_modinfo(&c.info, "livepatch"), nullptr);
    const char *a = get_modinfo(&c.info, "import_ns");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a, "A");
    const char *b = get_next_modinfo(&c.info, "import_ns", a);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b, "B");
    EXPECT_EQ(get_next_modinfo(&c.info, "import_ns", b), nullptr);

    // A last text without its NUL is not found, and nothing after the section is read.
    std::vector<section> s = module_sections();
    s[6].data = std::string("name=demo\0vermagic=", 19) + VOREL_RELEASE + " preempt mod_unload " + '\0' + "test=Y";
    s[7].data = "est=Y" + std::string(411, '\0'); // what follows the section in the file
    s[7].data.resize(416);
    c = check(build(s), 0);
    EXPECT_EQ(get_modinfo(&c.info, "test"), nullptr);
}

TEST_F(modules, the_blacklist_matches_whole_names)
{
    char *saved = module_blacklist;
    char list1[] = "dem,demo_x,demo", list2[] = "demo_x,xdemo";
    module_blacklist = list1;
    EXPECT_TRUE(blacklisted("demo"));
    EXPECT_TRUE(blacklisted("dem"));
    EXPECT_FALSE(blacklisted("de"));
    EXPECT_FALSE(blacklisted("demo_"));
    checked c = check(build(module_sections()));
    EXPECT_EQ(c.err, -EPERM);
    EXPECT_NE(c.log.find("Module demo is blacklisted\n"), std::string::npos) << c.log;
    module_blacklist = list2;
    EXPECT_FALSE(blacklisted("demo"));
    EXPECT_EQ(check(build(module_sections())).err, 0);
    module_blacklist = saved;
}

// The rules over sections of each flag combination, core and init: the region each lands in,
// its offset (aligned in its region's running size) and the unplaced ones.
TEST_F(modules, layout_places_each_flag_combination_by_the_rule_table)
{
    std::vector<section> s = module_sections();
    s.push_back({".data..ro_after_init", 1, 0x3, std::string(6, 'o'), 4});
    s.push_back({"__jump_table", 1, 0x3, std::string(12, 'j'), 4});
    s.push_back({".init.data", 1, 0x3, std::string(5, 'i'), 4});
    s.push_back({".init.rodata", 1, 0x2, std::string(3, 'c'), 1});
    s.push_back({".init.ro_after", 1, 0x200003, std::string(4, 'x'), 4});
    s.push_back({".other", 1, 0x800002 | 0x1, std::string(2, 'w'), 2});
    s.push_back({".comment", 1, 0, std::string(7, 'n'), 1});
    checked c = check(build(s));
    ASSERT_EQ(c.err, 0) << c.log;
    module m{};
    test_log::clear();
    layout_sections(&m, &c.info);
    auto place = [&](unsigned i) { return c.info.sechdrs[i].sh_entsize.to_cpu(); };
    auto at = [](u32 type, u32 off) { return type << 28 | off; };
    // Sections 10 and 11 are the stub sections (no-bits, executable): text after ".text".
    EXPECT_EQ(place(1), at(MOD_TEXT, 0));
    EXPECT_EQ(place(10), at(MOD_TEXT, 40));
    EXPECT_EQ(place(11), at(MOD_INIT_TEXT, 8));
    EXPECT_EQ(place(3), at(MOD_RODATA, 0));
    EXPECT_EQ(place(12), at(MOD_RO_AFTER_INIT, 0));
    EXPECT_EQ(place(13), at(MOD_RO_AFTER_INIT, 8));
    EXPECT_EQ(place(2), at(MOD_DATA, 0));
    EXPECT_EQ(place(4), at(MOD_DATA, 16));
    EXPECT_EQ(place(7), at(MOD_DATA, 96));
    EXPECT_EQ(place(17), at(MOD_DATA, 512));
    EXPECT_EQ(place(5), at(MOD_INIT_TEXT, 0));
    EXPECT_EQ(place(14), at(MOD_INIT_DATA, 0));
    EXPECT_EQ(place(15), at(MOD_INIT_RODATA, 0));
    EXPECT_EQ(place(16), SH_ENTSIZE_UNPLACED);
    EXPECT_EQ(place(6), SH_ENTSIZE_UNPLACED); // ".modinfo" is not allocated any more
    EXPECT_EQ(place(18), SH_ENTSIZE_UNPLACED);
    // The symbol tables come last.  The full table (48 bytes, 4-aligned) and its names (20
    // bytes) at the end of the init data, then its 16-byte record (4-aligned) and one type letter
    // for each of the 3 symbols: 8 + 48 + 20 + 16 + 3.  The reduced copy keeps the null symbol
    // and "init_module" (a core text symbol; "printk" is undefined): 2 records 4-aligned after
    // the 514 bytes of data, their names (1 + 12 bytes) and 2 type letters.
    EXPECT_EQ(place(8), at(MOD_INIT_DATA, 8));
    EXPECT_EQ(place(9), at(MOD_INIT_DATA, 56));
    EXPECT_EQ(m.mem[MOD_TEXT].size, 40u);
    EXPECT_EQ(m.mem[MOD_DATA].size, 516u + 32 + 13 + 2);
    EXPECT_EQ(m.mem[MOD_RO_AFTER_INIT].size, 20u);
    EXPECT_EQ(m.mem[MOD_INIT_TEXT].size, 8u);
    EXPECT_EQ(m.mem[MOD_INIT_DATA].size, 76u + 16 + 3);
    EXPECT_EQ(m.mem[MOD_INIT_RODATA].size, 3u);
    // The init section with read-only-after-init flags drew one warning, once only.
    std::string log = test_log::plain();
    EXPECT_NE(log.find(".init.ro_after: read-only-after-init section in an init region: not placed"),
              std::string::npos)
        << log;
    test_log::clear();
    module m2{};
    checked c2 = check(build(s));
    layout_sections(&m2, &c2.info);
    EXPECT_EQ(test_log::plain().find("read-only-after-init"), std::string::npos);

    // The regions: page multiples, zeroed, the empty ones with a null base; the contents copied
    // and the addresses updated.
    ASSERT_EQ(move_module(&m, &c.info), 0);
    for (int t = 0; t < MOD_MEM_NUM_TYPES; t++) {
        EXPECT_EQ(m.mem[t].size % 4096, 0u) << t;
        EXPECT_EQ(m.mem[t].base == nullptr, m.mem[t].size == 0) << t;
    }
    EXPECT_NE(m.mem[MOD_TEXT].base, nullptr);
    EXPECT_EQ(m.mem[MOD_RODATA].size, 4096u);
    char *data = static_cast<char *>(m.mem[MOD_DATA].base);
    EXPECT_EQ(std::string(data, 12), std::string(12, 'd'));
    EXPECT_EQ(std::string(data + 16, 64), std::string(64, '\0'));
    EXPECT_STREQ(data + 96 + 12, "demo_record");
    EXPECT_EQ(c.info.sechdrs[2].sh_addr.to_cpu(), u32(uintptr_t(data)));
    free_module_regions(&m);
    EXPECT_EQ(m.mem[MOD_DATA].base, nullptr);
}

// A text region that needs more than a page gets two.
TEST_F(modules, big_sections_get_page_multiple_regions)
{
    std::vector<section> s = module_sections();
    s[1].data = std::string(5000, '\x60');
    checked c = check(build(s));
    ASSERT_EQ(c.err, 0);
    module m{};
    layout_sections(&m, &c.info);
    ASSERT_EQ(move_module(&m, &c.info), 0);
    EXPECT_EQ(m.mem[MOD_TEXT].size, 8192u);
    EXPECT_EQ(m.mem[MOD_RODATA].size, 4096u);
    EXPECT_EQ(m.mem[MOD_INIT_RODATA].base, nullptr);
    free_module_regions(&m);
}
