// The built-in configuration of the hosted build: its compressed text lies between the
// markers, decompresses (the host's gzip) to the build's generated settings text, and reads of
// it into user memory give the bytes at the offset, short at the end and where the user buffer
// ends, nothing at or past the end, and the errors of a bad offset or buffer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include <tests/shared/kernel_boot.h>
#include <tests/system/gunzip.h>
#include <tests/uaccess/user_space.h>
#include <vorel/configs.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/slab.h>
#include <vorel/string.h>

using namespace vorel;

namespace {

std::string slurp(const char *path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The length of the data /proc/config.gz serves, found from the markers alone: from the end of
// "IKCFG_ST" to the first "IKCFG_ED" after it.
size_t marked_size()
{
    const char *end = kernel_config_data;
    while (std::memcmp(end, "IKCFG_ED", 8) != 0)
        end++;
    return size_t(end - kernel_config_data);
}

} // namespace

TEST(ikconfig, the_compressed_text_is_the_builds_settings_between_the_markers)
{
    test_kernel::boot();
    ASSERT_EQ(ikconfig_init(), 0);
    EXPECT_EQ(std::string(kernel_config_data - 8, 8), "IKCFG_ST");
    size_t size = marked_size();
    std::string text = slurp(VOREL_IKCONFIG_TEXT);
    EXPECT_NE(text.find("VOREL_BUILD=\"host\"\n"), std::string::npos) << text;
    std::string data(kernel_config_data, size);
    EXPECT_EQ(systest::gunzip(data), text);
    // The gzip trailer's last word is the text's length, little-endian: the stream ends at
    // the end marker.
    ASSERT_GT(size, 18u);
    u32 isize = 0;
    for (int i = 0; i < 4; i++)
        isize |= u32(u8(data[size - 4 + size_t(i)])) << (8 * i);
    EXPECT_EQ(isize, text.size());
    // The file ends where the markers end it: a read at that offset is the end (0), a read of
    // the byte before it tries to copy (this program's read-only data lies below the kernel
    // window, so the copy fails with -EFAULT; the console test image copies it).
    loff_t off = loff_t(size);
    char byte;
    EXPECT_EQ(ikconfig_read_current(nullptr, &byte, 1, &off), 0);
    off = loff_t(size) - 1;
    EXPECT_EQ(ikconfig_read_current(nullptr, &byte, 1, &off), -EFAULT);
}

// The copying reads run over a copy of the data in the kernel's memory: the hosted layer takes
// every address below its kernel window, where this program's own read-only data lies, for a
// user address (the console test image reads the data itself, tests/system/ikconfig_test.cpp).
TEST(ikconfig, reads_stay_inside_the_data)
{
    test_uspace::user_space us;
    ASSERT_EQ(ikconfig_init(), 0);
    const size_t size = marked_size();
    ASSERT_GT(size, 6u);
    auto *data = static_cast<char *>(kmalloc(size, GFP_KERNEL));
    ASSERT_TRUE(data);
    vorel::memcpy(data, kernel_config_data, size);
    constexpr u32 UA = 0x30000000;
    us.map_range(UA, 2 * 4096); // two pages, nothing after them
    const u32 END = UA + 2 * 4096;
    const struct {
        const char *what;
        loff_t offset;
        u32 to;
        size_t len;
        vorel::ssize_t ret;
    } cases[] = {
        {"all at once", 0, UA, 100000, vorel::ssize_t(size)},
        {"the last 6 bytes", loff_t(size) - 6, UA, 100000, 6},
        {"at the end", loff_t(size), UA, 100000, 0},
        {"past the end", loff_t(size) + 1000, UA, 10, 0},
        {"nothing asked", 0, UA, 0, 0},
        {"a part", 5, UA, 17, 17},
        {"negative offset", -1, UA, 10, -EINVAL},
        {"unmapped buffer", 0, END, 10, -EFAULT},
        {"beyond the user limit", 0, 0xfffffff0, 10, -EFAULT},
        {"buffer ends after 4 bytes", 3, END - 4, 10, 4},
    };
    for (const auto &c : cases) {
        for (u32 i = 0; i < 2 * 4096; i++)
            us.at(UA + i) = 0xee;
        char *to = static_cast<char *>(test_uspace::user_space::ptr(c.to));
        loff_t off = c.offset;
        vorel::ssize_t r = simple_read_from_buffer(to, c.len, &off, data, size);
        ASSERT_EQ(r, c.ret) << c.what;
        EXPECT_EQ(off, c.offset + (r > 0 ? r : 0)) << c.what;
        for (vorel::ssize_t i = 0; i < r; i++)
            ASSERT_EQ(us.at(c.to + u32(i)), u8(kernel_config_data[c.offset + i])) << c.what << " byte " << i;
        if (c.to == UA)
            EXPECT_EQ(us.at(UA + u32(r > 0 ? r : 0)), 0xee) << c.what << ": nothing after the bytes read";
        // The file's own read, where it copies nothing.
        if (r <= 0 && c.ret != -EFAULT) {
            off = c.offset;
            EXPECT_EQ(ikconfig_read_current(nullptr, to, c.len, &off), c.ret) << c.what;
            EXPECT_EQ(off, c.offset) << c.what;
        }
    }
    kfree(data);
}
