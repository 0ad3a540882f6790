// An image file whose bytes are a device's blocks (an SD card, a USB disk, a disc): opened
// once for the run and locked against a second run (an exclusive lock read-write, a shared one
// read-only), its size checked against the device's rule; sparse files are fine.  Reads and
// writes are whole transfers at a byte offset: a written range reaches the file before the call
// returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sim {

class disk_image {
public:
    // The sizes a device takes: a multiple of `unit` from `min` to `max`, described by `text`
    // in the refusal ("a multiple of 512 KiB from 1 MiB to 2 TiB").
    struct size_rule {
        uint64_t unit, min, max;
        const char *text;
    };

    virtual ~disk_image();
    disk_image(const disk_image &) = delete;
    disk_image &operator=(const disk_image &) = delete;

    const std::string &path() const { return path_; }
    uint64_t size() const { return size_; }
    bool read_only() const { return read_only_; }

    // false on a host I/O failure (and for any write to a read-only image).
    bool read(uint64_t offset, void *buf, size_t len);
    bool write(uint64_t offset, const void *buf, size_t len);
    // The range reads 0 afterwards; only what holds data is written.
    bool zero(uint64_t offset, uint64_t len);

protected:
    // Opens and locks `path`, checking its size against `rule`: the descriptor, or -1 with the
    // reason in `error` (missing, locked, empty, mis-sized, not a regular file).
    static int open_file(const std::string &path, bool read_only, const size_rule &rule, uint64_t &size,
                         std::string &error);
    disk_image(int fd, std::string path, uint64_t size, bool read_only)
        : fd_(fd), path_(std::move(path)), size_(size), read_only_(read_only)
    {
    }

private:
    int fd_;
    std::string path_;
    uint64_t size_;
    bool read_only_;
};

} // namespace sim
