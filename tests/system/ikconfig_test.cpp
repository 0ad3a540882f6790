// The built-in configuration: the gzip data between the markers "IKCFG_ST" and "IKCFG_ED" in
// the image files decompresses (the host's gzip) to the text of the build's settings; the
// console's reads of it (the test image's ikconfig routine) give those same bytes, 6 at the
// last 6, none at or past the end, and refuse a bad offset or user address.
#include <gtest/gtest.h>

#include <regex>

#include "tests/system/gunzip.h"
#include "tests/system/run.h"

using namespace systest;

namespace {

// The bytes between the markers of an image file ("" without them).
std::string blob_of(const std::string &elf)
{
    std::string d = slurp(elf);
    size_t a = d.find("IKCFG_ST"), b = d.find("IKCFG_ED");
    if (a == std::string::npos || b == std::string::npos || b < a)
        return "";
    EXPECT_EQ(d.find("IKCFG_ST", a + 1), std::string::npos) << "one start marker";
    return d.substr(a + 8, b - a - 8);
}

} // namespace

TEST(kernel_image, configuration_between_its_markers_is_the_builds_settings)
{
    const std::string text = slurp(VOREL_WII_GENERATED "/ikconfig.txt");
    ASSERT_FALSE(text.empty());
    // The console build's own settings (CMakePresets.json, cmake/kernel.cmake).
    for (const char *l : {"VOREL_BUILD=\"wii\"\n", "VOREL_ARCH=\"powerpc\"\n", "CMAKE_BUILD_TYPE=\"MinSizeRel\"\n",
                          "VOREL_TARGET_TRIPLE=\"powerpc-unknown-none-elf\"\n"})
        EXPECT_TRUE(has(text, l)) << l << text;
    EXPECT_FALSE(has(text, VOREL_ROOT_DIR)) << "no path of the checkout";
    for (const char *elf : {VOREL_ELF, VOREL_TEST_ELF}) {
        std::string blob = blob_of(elf);
        ASSERT_GT(blob.size(), 10u) << elf;
        EXPECT_EQ(blob.substr(0, 2), "\x1f\x8b") << "gzip magic";
        EXPECT_EQ(systest::gunzip(blob), text) << elf;
    }
}

TEST(test_image, configuration_reads_on_the_console)
{
    std::string blob = blob_of(VOREL_TEST_ELF);
    ASSERT_GT(blob.size(), 10u);
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=ikconfig printk.time=0"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_routines_passed(r, {"ikconfig"});
    EXPECT_TRUE(has(r.out, "ikconfig: size " + std::to_string(blob.size()) + "\r\n")) << r.out;
    std::string read;
    const std::regex hex_re(R"(ikcfg ([0-9a-f]+)\r)");
    std::istringstream in(r.out);
    std::string line;
    for (std::smatch m; std::getline(in, line);)
        if (std::regex_match(line, m, hex_re))
            for (size_t i = 0; i + 1 < m[1].length(); i += 2)
                read += char(std::stoi(m[1].str().substr(i, 2), nullptr, 16));
    EXPECT_EQ(read, blob);
    EXPECT_TRUE(has(r.out, "ikconfig: tail 6 end 0 past 0 negative -22 fault -14 short 10\r\n")) << r.out;
}
