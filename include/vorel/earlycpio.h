// Finding a file in an in-memory cpio "newc" archive (magic 070701, or 070702 with checksums),
// as early boot code does for files carried in the initial RAM disk.
#pragma once

#include <vorel/types.h>

namespace vorel {

constexpr int MAX_CPIO_FILE_NAME = 18;

struct cpio_data {
    void *data;  // NULL when nothing was found
    size_t size;
    char name[MAX_CPIO_FILE_NAME]; // the member's name after the searched prefix, truncated
};

cpio_data find_cpio_data(const char *path, void *data, size_t len, long *nextoff);

} // namespace vorel
