// The host file behind a device's medium (see image_file.h).
#define _FILE_OFFSET_BITS 64 // images above 2 GiB in the 32-bit host build too

#include "sim/hw/image_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

int open_image_file(const std::string &path, bool read_only, uint64_t &size, std::string &error)
{
    int fd = ::open(path.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return -1;
    }
    auto fail = [&](const std::string &why) {
        error = path + ": " + why;
        ::close(fd);
        return -1;
    };
    struct stat st;
    if (fstat(fd, &st) != 0)
        return fail(std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        return fail("not a regular file");
    if (flock(fd, (read_only ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0)
        return fail(errno == EWOULDBLOCK ? "in use by another run (locked)" : std::strerror(errno));
    size = uint64_t(st.st_size);
    if (size == 0)
        return fail("empty");
    return fd;
}

bool read_image_file(int fd, uint64_t offset, void *buf, size_t len)
{
    auto *p = static_cast<uint8_t *>(buf);
    while (len) {
        ssize_t n = pread(fd, p, len, off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0) { // past the end of a file cut short meanwhile: reads 0
            std::memset(p, 0, len);
            return true;
        }
        p += n, len -= size_t(n), offset += uint64_t(n);
    }
    return true;
}

} // namespace sim
