// What the system tests that hand wiisim images and event files share: event files, a file's
// bytes, runs that wiisim refuses, and kernel boots that a device must leave as they were.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/system/run.h"

namespace systest {

// A new file holding `text` (an events file).
inline std::string temp_text(const std::string &text)
{
    std::string p = temp_path("events");
    FILE *f = fopen(p.c_str(), "w");
    fputs(text.c_str(), f);
    fclose(f);
    return p;
}

inline std::vector<uint8_t> file_bytes(const std::string &path, uint64_t offset, size_t len)
{
    std::vector<uint8_t> b(len);
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, b.data(), len, off_t(offset)), ssize_t(len));
    close(fd);
    return b;
}

inline std::string hex8(uint32_t v)
{
    char b[16];
    snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

// Arguments wiisim refuses before the run, and what it says.
struct refusal {
    std::vector<std::string> args;
    std::string says;
};

// Each run of `elf` with a case's arguments ends at once: status 1, the message on stderr,
// nothing from the guest.
inline void expect_refused(const std::string &elf, const std::vector<refusal> &cases)
{
    for (const refusal &c : cases) {
        result r = run_image(elf, c.args);
        EXPECT_EQ(r.status, 1) << c.says << "\n" << r.err;
        EXPECT_TRUE(has(r.err, c.says)) << c.says << "\n" << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// The kernel image boots with `extra` (a device's options) to the same end as without: the
// same status, console text and end line, within the instructions it takes to reach the
// root-mount panic.
inline void expect_the_same_boot_with(const std::vector<std::string> &extra)
{
    std::vector<std::string> args = {"--cmdline", "panic=-1", "--max-instructions", "1500000000"};
    result without = boot(args);
    args.insert(args.end(), extra.begin(), extra.end());
    result with = boot(args);
    EXPECT_EQ(with.status, without.status) << with.err;
    EXPECT_EQ(with.out, without.out);
    EXPECT_NE(end_line(with.err), "");
    EXPECT_EQ(end_line(with.err), end_line(without.err));
}

} // namespace systest
