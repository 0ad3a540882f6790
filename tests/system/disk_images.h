// What the system tests that give wiisim device images share: event files, images with a
// FAT16 file system made by mkfs.fat, their bytes, and the checks of runs compared by their
// console text and wiisim's end line (kernel boots with a device's options among them), or
// refused before they start.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/system/run.h"

namespace systest {

inline std::string temp_text(const std::string &text)
{
    std::string p = temp_path("events");
    FILE *f = fopen(p.c_str(), "w");
    fputs(text.c_str(), f);
    fclose(f);
    return p;
}

// A 64 MiB image with a FAT16 file system of mkfs.fat's, labelled `label`.
inline std::string fat_image(const char *label)
{
    std::string p = temp_path("img");
    EXPECT_EQ(truncate(p.c_str(), 64 << 20), 0);
    std::string cmd = std::string("mkfs.fat -F 16 -n ") + label + " " + p + " >/dev/null 2>&1";
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    return p;
}

// Whether fsck.fat finds the file system clean, changing nothing.
inline bool fat_clean(const std::string &image)
{
    std::string fsck = "fsck.fat -n " + image + " >/dev/null 2>&1";
    return system(fsck.c_str()) == 0;
}

inline std::vector<uint8_t> file_bytes(const std::string &path, uint64_t offset, size_t len)
{
    std::vector<uint8_t> b(len);
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, b.data(), len, off_t(offset)), ssize_t(len));
    close(fd);
    return b;
}

// After a run that wrote `text`, repeated over the block, to block `block`: the block is in the
// file, block 0 is still `block0`, and fsck.fat finds the file system clean.
inline void expect_written_block(const std::string &image, uint32_t block, const std::string &text,
                                 const std::vector<uint8_t> &block0)
{
    std::string want;
    while (want.size() < 512)
        want += text;
    std::vector<uint8_t> got = file_bytes(image, uint64_t(block) * 512, 512);
    EXPECT_EQ(std::string(got.begin(), got.end()), want.substr(0, 512));
    EXPECT_EQ(file_bytes(image, 0, 512), block0);
    EXPECT_TRUE(fat_clean(image));
}

inline std::string hex8(uint32_t v)
{
    char b[16];
    snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

// Two runs on equal inputs (the first one halting): the same console text, the same end.
inline void expect_identical_runs(const result &x, const result &y)
{
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(x.out, y.out);
    EXPECT_NE(end_line(x.err), "");
    EXPECT_EQ(end_line(x.err), end_line(y.err));
}

// `run` (a program run on an image) twice, on two copies of a fresh FAT image: identical runs,
// and the images identical afterwards.
template <typename Run> void expect_identical_runs_on_copies(const char *label, Run run)
{
    std::string a = fat_image(label), b = temp_path("img");
    std::string cp = "cp " + a + " " + b;
    ASSERT_EQ(system(cp.c_str()), 0);
    result x = run(a), y = run(b);
    expect_identical_runs(x, y);
    EXPECT_EQ(file_bytes(a, 0, 64 << 10), file_bytes(b, 0, 64 << 10));
    unlink(a.c_str());
    unlink(b.c_str());
}

// A command line wiisim refuses before the run (the bare-metal program's): the message `says`
// on stderr, exit status 1, nothing from the guest.
inline void expect_refused(const std::vector<std::string> &args, const std::string &says)
{
    result r = run_image(BAREMETAL_ELF, args);
    EXPECT_EQ(r.status, 1) << says << "\n" << r.err;
    EXPECT_TRUE(has(r.err, says)) << says << "\n" << r.err;
    EXPECT_EQ(r.out, "");
}

// The checksum the bare-metal program prints for a block: h = h * 31 + byte.
inline uint32_t block_checksum(const std::vector<uint8_t> &b)
{
    uint32_t h = 0;
    for (uint8_t x : b)
        h = h * 31 + x;
    return h;
}

} // namespace systest
