// OTP reads by word, as the provider's read function issues them, and its contents file.
#include "sim/hw/otp.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

using namespace sim;

namespace {

uint32_t read_word(hollywood_otp &otp, unsigned offset)
{
    otp.write(hollywood_otp::reg_command, 4, 0x80000000 | (offset / 128) << 8 | (offset / 4) % 32);
    return otp.read(hollywood_otp::reg_data, 4);
}

// Contents written by the test: byte i is i * 7 + 3, so word n is those four bytes big-endian.
std::vector<uint8_t> pattern(unsigned size)
{
    std::vector<uint8_t> bytes(size);
    for (unsigned i = 0; i < size; i++)
        bytes[i] = (uint8_t)(i * 7 + 3);
    return bytes;
}

uint32_t pattern_word(unsigned index)
{
    uint32_t w = 0;
    for (unsigned i = 0; i < 4; i++)
        w = w << 8 | (uint8_t)((index * 4 + i) * 7 + 3);
    return w;
}

std::string temp_file(const std::vector<uint8_t> &bytes)
{
    char name[] = "/tmp/otp_test_XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    close(fd);
    return name;
}

TEST(otp, reads_each_word_of_the_bank)
{
    hollywood_otp otp;
    EXPECT_EQ(otp.size(), 128u);
    // The defaults: word i is 0x0770 << 16 | i.
    EXPECT_EQ(read_word(otp, 0), 0x07700000u);
    EXPECT_EQ(read_word(otp, 124), 0x0770001fu);
    otp.set_contents(pattern(128));
    for (unsigned o = 0; o < 128; o += 4)
        EXPECT_EQ(read_word(otp, o), pattern_word(o / 4)) << o;
    // Offset 124 is word 31: command 0x80000000 | 31, bytes 124..127 = 0x67 0x6e 0x75 0x7c.
    otp.write(0, 4, 0x8000001f);
    EXPECT_EQ(otp.read(4, 4), 0x676e757cu);
}

TEST(otp, command_without_start_bit_and_absent_bank)
{
    hollywood_otp otp;
    otp.set_contents(pattern(128));
    EXPECT_EQ(read_word(otp, 20), pattern_word(5));
    otp.write(0, 4, 7); // no start bit: the data register keeps its word
    EXPECT_EQ(otp.read(4, 4), pattern_word(5));
    otp.write(0, 4, 0x80000100); // bank 1 on a one-bank chip
    EXPECT_EQ(otp.read(4, 4), 0xffffffffu);
    hollywood_otp latte(8);
    latte.set_contents(pattern(8 * 128));
    EXPECT_EQ(read_word(latte, 128), pattern_word(32)) << "bank 1, word 0";
}

TEST(otp, loads_contents_from_file)
{
    std::vector<uint8_t> bytes(128);
    for (unsigned i = 0; i < 128; i++)
        bytes[i] = (uint8_t)(0xff - i);
    std::string path = temp_file(bytes);
    hollywood_otp otp;
    std::string err;
    ASSERT_TRUE(otp.load(path.c_str(), err)) << err;
    EXPECT_EQ(read_word(otp, 0), 0xfffefdfcu);
    EXPECT_EQ(read_word(otp, 124), 0x83828180u);
    unlink(path.c_str());
}

TEST(otp, rejects_file_of_wrong_size_or_missing)
{
    hollywood_otp otp;
    otp.set_contents(pattern(128));
    std::string err;
    for (size_t n : {0, 127, 129}) {
        std::string path = temp_file(std::vector<uint8_t>(n, 0x55));
        EXPECT_FALSE(otp.load(path.c_str(), err)) << n;
        EXPECT_NE(err.find("128 bytes"), std::string::npos) << err;
        unlink(path.c_str());
    }
    EXPECT_FALSE(otp.load("/nonexistent/otp.bin", err));
    EXPECT_NE(err.find("/nonexistent/otp.bin"), std::string::npos);
    EXPECT_EQ(read_word(otp, 0), pattern_word(0)) << "contents unchanged";
    EXPECT_EQ(read_word(otp, 124), pattern_word(31));
}

} // namespace
