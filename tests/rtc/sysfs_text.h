// sysfs files of the clock and bus tests as text: a whole read, or a write of a string, with
// the error as the result.
#pragma once

#include <tests/shared/sysfs_vfs.h>

#include <vorel/err.h>

#include <string>

namespace rtc_test {

inline std::string sysfs_text(const std::string &path)
{
    struct vorel::file *f = vorel::sysfs_open(path.c_str(), O_RDONLY);
    if (vorel::IS_ERR(f))
        return "error " + std::to_string(vorel::PTR_ERR(f));
    char buf[64] = {};
    long n = vorel::sysfs_read(f, buf, sizeof buf - 1);
    vorel::sysfs_close(f);
    return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
}

inline long sysfs_put(const std::string &path, const std::string &text)
{
    struct vorel::file *f = vorel::sysfs_open(path.c_str(), O_WRONLY);
    if (vorel::IS_ERR(f))
        return vorel::PTR_ERR(f);
    long n = vorel::sysfs_write(f, text.data(), text.size());
    vorel::sysfs_close(f);
    return n;
}

} // namespace rtc_test
