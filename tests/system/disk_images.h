// What the system tests that give wiisim device images share: event files, images with a
// FAT16 file system made by mkfs.fat, their bytes, and the checks of runs compared by their
// console text and wiisim's end line (kernel boots with a device's options among them), or
// refused before they start.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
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

// Partitioned images: sfdisk's view of them, their bytes as python reads them, and their
// partitions' file systems checked by fsck.fat and e2fsck.
struct part {
    uint64_t start, size; // sectors, as sfdisk reports them
};

// The partitions sfdisk reads back from the image ("start size" a line, from its JSON dump).
inline std::vector<part> sfdisk_parts(const std::string &img)
{
    std::string out = shell_output("sfdisk -J " + img +
                                   " | python3 -c 'import json,sys; [print(p[\"start\"], p[\"size\"]) for p in "
                                   "json.load(sys.stdin)[\"partitiontable\"][\"partitions\"]]'");
    std::vector<part> parts;
    std::istringstream in(out);
    part p;
    while (in >> p.start >> p.size)
        parts.push_back(p);
    return parts;
}

// The line user/tests/mmcblk.cpp prints for an SD or MMC disk of /proc/partitions.
inline std::string partitions_line(unsigned minor, uint64_t kib, const std::string &name)
{
    char line[128];
    snprintf(line, sizeof line, "mmcblk: partitions:  179 %8u %10llu %s\r\n", minor, (unsigned long long)kib,
             name.c_str());
    return line;
}

// The image's bytes in hex, read by python.
inline std::string python_hex(const std::string &img, uint64_t off, unsigned len)
{
    std::string out = shell_output("python3 -c 'import sys; f=open(sys.argv[1],\"rb\"); f.seek(int(sys.argv[2])); "
                                   "print(f.read(int(sys.argv[3])).hex())' " +
                                   img + " " + std::to_string(off) + " " + std::to_string(len));
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// Whether the image holds len bytes of value at off (python's view).
inline bool python_all(const std::string &img, uint64_t off, unsigned len, unsigned value)
{
    std::string out = shell_output("python3 -c 'import sys; f=open(sys.argv[1],\"rb\"); f.seek(int(sys.argv[2])); "
                                   "print(f.read(int(sys.argv[3])) == bytes([int(sys.argv[4])])*int(sys.argv[3]))' " +
                                   img + " " + std::to_string(off) + " " + std::to_string(len) + " " + std::to_string(value));
    return out.rfind("True", 0) == 0;
}

// A 64 MiB image partitioned by sfdisk from its script `table`.
inline std::string make_image(const char *table)
{
    std::string img = temp_path("sd");
    EXPECT_EQ(truncate(img.c_str(), off_t(64ull << 20)), 0);
    std::string cmd = std::string("printf '") + table + "' | sfdisk -q " + img + " >/dev/null 2>&1";
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    return img;
}

// A partition copied out of the image, for the file-system checkers.
inline std::string partition_copy(const std::string &img, const part &p)
{
    std::string out = temp_path("part");
    std::string cmd = "dd if=" + img + " of=" + out + " bs=512 skip=" + std::to_string(p.start) +
                      " count=" + std::to_string(p.size) + " status=none";
    EXPECT_EQ(system(cmd.c_str()), 0);
    return out;
}

inline bool fat_ok(const std::string &img, const part &p)
{
    std::string f = partition_copy(img, p);
    bool ok = system(("fsck.fat -n " + f + " >/dev/null 2>&1").c_str()) == 0;
    unlink(f.c_str());
    return ok;
}

bool ext4_ok(const std::string &img, const part &p)
{
    std::string f = partition_copy(img, p);
    bool ok = system(("e2fsck -fn " + f + " >/dev/null 2>&1").c_str()) == 0;
    unlink(f.c_str());
    return ok;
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
