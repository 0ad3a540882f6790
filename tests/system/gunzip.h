// The host's gzip as an oracle: the decompressed form of gzip data ("" and a test failure when
// gzip refuses it).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace systest {

inline std::string gunzip(const std::string &data)
{
    char path[] = "/tmp/vorel-gunzip-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<long>(data.size()));
    close(fd);
    std::string out;
    FILE *p = popen((std::string("gzip -dc <") + path).c_str(), "r");
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    EXPECT_EQ(p ? pclose(p) : -1, 0) << "gzip -dc refused the data";
    unlink(path);
    return out;
}

} // namespace systest
