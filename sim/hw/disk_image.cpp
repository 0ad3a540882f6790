// Image files behind block devices (see disk_image.h).
#define _FILE_OFFSET_BITS 64 // images above 2 GiB in the 32-bit host build too

#include "sim/hw/disk_image.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace sim {

// The checks use the open descriptor, not the path, so they and the lock concern the same file. On
// success the caller owns the descriptor, and the lock with it; after a failed size check `size`
// still holds the measured value.
int disk_image::open_file(const std::string &path, bool read_only, const size_rule &rule, uint64_t &size,
                          std::string &error)
{
    int fd = ::open(path.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return -1;
    }
    // `why` is already a string when this runs, so close() cannot change the errno text being
    // reported.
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
    // LOCK_NB makes a conflicting lock fail at once instead of waiting for the other holder.
    if (flock(fd, (read_only ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0)
        return fail(errno == EWOULDBLOCK ? "in use by another run (locked)" : std::strerror(errno));
    size = uint64_t(st.st_size);
    if (size == 0)
        return fail("empty");
    // `rule.unit` must not be 0. With a unit of 512 KiB, 1.25 MiB leaves 256 KiB over and is
    // refused.
    if (size % rule.unit || size < rule.min || size > rule.max)
        return fail("size " + std::to_string(size) + " is not " + rule.text);
    return fd;
}

disk_image::~disk_image() { ::close(fd_); }

bool disk_image::read(uint64_t offset, void *buf, size_t len)
{
    auto *p = static_cast<uint8_t *>(buf);
    // pread may return fewer bytes than asked, so the loop continues from where it stopped; a zero
    // `len` succeeds without a call.
    while (len) {
        ssize_t n = pread(fd_, p, len, off_t(offset));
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

bool disk_image::write(uint64_t offset, const void *buf, size_t len)
{
    if (read_only_)
        return false;
    auto *p = static_cast<const uint8_t *>(buf);
    while (len) {
        ssize_t n = pwrite(fd_, p, len, off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        // Zero progress counts as failure too, or the loop might never end.
        if (n <= 0)
            return false;
        p += n, len -= size_t(n), offset += uint64_t(n);
    }
    return true;
}

// Holes of a sparse image already read 0: only the parts that hold data are overwritten.
bool disk_image::zero(uint64_t offset, uint64_t len)
{
    static const std::vector<uint8_t> zeros(1 << 20, 0);
    uint64_t end = offset + len;
    while (offset < end) {
        // Moving the file position here doesn't disturb read() or write(), which pass explicit
        // offsets.
        off_t data = lseek(fd_, off_t(offset), SEEK_DATA);
        if (data < 0)
            return errno == ENXIO; // no data from here on
        if (uint64_t(data) >= end)
            return true;
        // The end of the file counts as a hole, so the last data extent has an end too.
        off_t hole = lseek(fd_, data, SEEK_HOLE);
        if (hole < 0)
            return false;
        // For a 3 MiB range from 0 with data from 1 to 2.5 MiB, `stop` is 2.5 MiB: writes of 1 and
        // 0.5 MiB follow.
        uint64_t stop = std::min<uint64_t>(uint64_t(hole), end);
        for (uint64_t at = uint64_t(data); at < stop;) {
            size_t n = size_t(std::min<uint64_t>(zeros.size(), stop - at));
            if (!write(at, zeros.data(), n))
                return false;
            at += n;
        }
        offset = stop;
    }
    return true;
}

} // namespace sim
