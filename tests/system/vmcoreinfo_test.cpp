// The crash-information note on the console (the test image's vmcoreinfo routine): the symbol
// lines against the image file's symbol table (llvm-nm-14), the build id against its note
// section (llvm-objcopy-14), the release against the banner, the layout lines dump tools are
// written against, and /sys/kernel/vmcoreinfo pointing at the note.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <regex>

#include "tests/system/run.h"
#include "tests/system/symbols.h"

using namespace systest;

namespace {

std::string hex(uint32_t v)
{
    char b[16];
    snprintf(b, sizeof b, "%x", v);
    return b;
}

} // namespace

TEST(test_image, crash_information_note_describes_the_console_image)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=vmcoreinfo"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_routines_passed(r, {"vmcoreinfo"});
    auto line = [&](const std::string &l) { return has(r.out, "vmcoreinfo: line " + l + "\r\n"); };

    std::map<std::string, uint32_t> syms = all_symbols(VOREL_TEST_ELF);
    struct named {
        const char *printed, *symbol;
    } symbols[] = {
        {"swapper_pg_dir", "swapper_pg_dir"},
        {"_stext", "_stext"},
        {"mem_map", "vorel::mem_map"},
        {"contig_page_data", "vorel::contig_page_data"},
        {"prb", "vorel::prb"},
        {"printk_rb_static", "vorel::printk_rb_static"},
        {"kallsyms_names", "kallsyms_names"},
        {"kallsyms_num_syms", "kallsyms_num_syms"},
        {"kallsyms_token_table", "kallsyms_token_table"},
        {"kallsyms_token_index", "kallsyms_token_index"},
        {"kallsyms_offsets", "kallsyms_offsets"},
        {"cur_cpu_spec", "cur_cpu_spec"},
    };
    for (const named &s : symbols) {
        ASSERT_TRUE(syms.count(s.symbol)) << s.symbol;
        std::string want = std::string("SYMBOL(") + s.printed + ")=" + hex(syms[s.symbol]);
        EXPECT_TRUE(line(want)) << want << r.out;
    }

    // The build id: the first note of the section, a "GNU" note of type 3 with 20 bytes.
    std::string dump = std::string("/tmp/vorel-vmcoreinfo-notes-") + std::to_string(getpid());
    std::string cmd = std::string("llvm-objcopy-14 --dump-section .notes=") + dump + " " + VOREL_TEST_ELF + " /dev/null";
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::string notes = slurp(dump);
    unlink(dump.c_str());
    ASSERT_GE(notes.size(), 36u);
    ASSERT_EQ(notes.substr(12, 4), std::string("GNU\0", 4));
    std::string id;
    for (size_t i = 16; i < 36; i++) {
        char b[3];
        snprintf(b, sizeof b, "%02x", uint8_t(notes[i]));
        id += b;
    }
    EXPECT_TRUE(line("BUILD-ID=" + id)) << id << r.out;

    std::smatch m;
    std::string out = r.out;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("Vorel version ([^ ]+) \\("))) << out;
    EXPECT_TRUE(line("OSRELEASE=" + m[1].str())) << m[1] << out;

    for (const char *l : {"PAGESIZE=4096", "SIZE(page)=32", "OFFSET(page._refcount)=28", "SIZE(printk_info)=88",
                          "SIZE(printk_ringbuffer)=44", "NUMBER(PAGE_BUDDY_MAPCOUNT_VALUE)=-268435456",
                          "OFFSET(cpu_spec.cpu_features)=12", "OFFSET(cpu_spec.mmu_features)=24",
                          "NUMBER(RADIX_MMU)=0", "KERNELOFFSET=0"})
        EXPECT_TRUE(line(l)) << l << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("vmcoreinfo: line NUMBER\\(VMALLOC_START\\)=0x[0-9a-f]+\r\n")));

    // The note over the text, and the sysfs file with its physical address and size 0x1024.
    ASSERT_TRUE(std::regex_search(out, m, std::regex("vmcoreinfo: note at ([0-9a-f]{8}): 11 ([0-9]+) 0 VMCOREINFO\r\n")))
        << out;
    uint32_t note = uint32_t(std::stoul(m[1].str(), nullptr, 16));
    char want[64];
    snprintf(want, sizeof want, "vmcoreinfo: sysfs 0x%08x 1024\r\n", note - 0xc0000000u);
    EXPECT_TRUE(has(out, want)) << want << out;
}
