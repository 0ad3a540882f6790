// /proc in wiisim: the product's start-up registers the texts of their owners at their levels;
// the console test image's procfs routine mounts proc as a user program's root, which reads
// the links and texts through readlink, open, read and close, and each comes out as its
// owner's tests expect it.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "tests/system/gunzip.h"
#include "tests/system/run.h"

using namespace systest;

namespace {

// The text after "procfs: PREFIX" up to the end of its line, or "" when absent.
std::string after(const std::string &out, const std::string &prefix)
{
    size_t a = out.find("procfs: " + prefix);
    if (a == std::string::npos)
        return "";
    a += 8 + prefix.size();
    size_t b = out.find("\r\n", a);
    return out.substr(a, b - a);
}

} // namespace

TEST(procfs, the_product_registers_the_proc_texts_at_their_levels)
{
    result r = boot({"--cmdline", "initcall_debug panic=-1", "--max-instructions", "1500000000"});
    EXPECT_EQ(traced(r.out, "proc_ppc64_create"), "core 0") << r.out;
    EXPECT_EQ(traced(r.out, "ikconfig_init"), "device 0") << r.out;
    EXPECT_EQ(traced(r.out, "ioresources_init"), "device 0") << r.out;
    EXPECT_EQ(traced(r.out, "proc_vmalloc_init"), "device 0") << r.out;
    EXPECT_EQ(traced(r.out, "init_timer_list_procfs"), "device 0") << r.out;
    EXPECT_EQ(traced(r.out, "kallsyms_init"), "device 0") << r.out;
    EXPECT_EQ(traced(r.out, "proc_filesystems_init"), "device 0") << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "already registered")) << r.out;
}

TEST(procfs, a_user_program_reads_the_links_and_texts_of_a_proc_instance)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=procfs printk.time=0", "--max-instructions",
                                          "400000000"});
    expect_routines_passed(r, {"procfs"});
    EXPECT_EQ(after(r.out, "mount proc: magic "), "9fa0") << r.out;

    // The links: the reader's own process and thread, the device tree in sysfs.
    std::smatch m;
    std::string ids = after(r.out, "process ");
    ASSERT_TRUE(std::regex_match(ids, m, std::regex(R"((\d+) thread (\d+))"))) << r.out;
    EXPECT_EQ(after(r.out, "readlink /self: "), m[1].str());
    EXPECT_EQ(after(r.out, "readlink /thread-self: "), m[1].str() + "/task/" + m[2].str());
    EXPECT_EQ(after(r.out, "readlink /device-tree: "), "/sys/firmware/devicetree/base");
    EXPECT_EQ(after(r.out, "readlink /mounts: "), "self/mounts");

    // Each text's first line in its owner's format.
    struct first_line {
        const char *file, *re;
    } firsts[] = {
        {"/timer_list", "Timer List Version: v0\\.10"},
        {"/kallsyms", "[0-9a-f]{8} [A-Za-z] \\S+"},
        {"/vmallocinfo", "0x\\(ptrval\\)-0x\\(ptrval\\) +\\d+ .*"},
        {"/vmstat", "nr_free_pages \\d+"},
        {"/buddyinfo", "Node 0, zone +Normal( +\\d+)+ *"},
        {"/zoneinfo", "Node 0, zone +Normal"},
        {"/pagetypeinfo", "Page block order: 10"},
        {"/filesystems", "nodev\\t\\S+|\\t\\S+"},
    };
    for (auto &f : firsts) {
        std::string line = after(r.out, std::string(f.file) + " ");
        ASSERT_TRUE(std::regex_match(line, m, std::regex(R"((\d+) bytes, first line: (.*))"))) << f.file << "\n" << r.out;
        EXPECT_GT(std::stoul(m[1]), 0u) << f.file;
        EXPECT_TRUE(std::regex_match(m[2].str(), std::regex(f.re))) << f.file << ": " << m[2];
    }
    EXPECT_TRUE(has(r.out, "procfs: filesystems| nodev\tproc\r\n")) << r.out;
    EXPECT_EQ(after(r.out, "probe resource: "), "0");
    EXPECT_TRUE(has(r.out, "procfs: iomem| 13ff0000-13ff0fff : procfs-probe\r\n")) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("procfs: vmstat\\| pgfault \\d+\r\n"))) << r.out;

    // The interrupt line's "spurious" text shows the descriptor's counters.
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(procfs: irq (\d+) count (\d+) unhandled (\d+))"))) << r.out;
    std::string spurious = "procfs: /irq/" + m[1].str() + "/spurious err 0: count " + m[2].str() +
                           "|unhandled " + m[3].str() + "|last_unhandled ";
    EXPECT_TRUE(has(r.out, spurious)) << spurious << "\n" << r.out;

    // config.gz: the image's bytes, which decompress to the build's settings.
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(procfs: config.gz err 0 size (\d+), image's (\d+))")))
        << r.out;
    EXPECT_EQ(m[1], m[2]);
    std::string read;
    std::istringstream in(r.out);
    std::string line;
    const std::regex hex_re(R"(cfggz ([0-9a-f]+)\r)");
    for (std::smatch h; std::getline(in, line);)
        if (std::regex_match(line, h, hex_re))
            for (size_t i = 0; i + 1 < h[1].length(); i += 2)
                read += char(std::stoi(h[1].str().substr(i, 2), nullptr, 16));
    EXPECT_EQ(read.size(), std::stoul(m[1]));
    EXPECT_EQ(gunzip(read), slurp(VOREL_WII_GENERATED "/ikconfig.txt"));
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}
