// The entry names of a directory (without "." and ".."), read with getdents64 and sorted, for
// the test programs that list sysfs directories.
#pragma once

#include <rt/check.h>
#include <rt/stdio.h>
#include <rt/string.h>
#include <rt/sys.h>

struct dir_names {
    static constexpr int MAX = 32;
    char name[MAX][64];
    int n;
};

// Fills l with the directory's entries in name order; false when it cannot be opened.  A name
// that does not fit, or one past the first MAX, is a failed check.
inline bool read_dir_names(const char *dir, dir_names *l)
{
    l->n = 0;
    long fd = open(dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return false;
    alignas(8) char buf[2048];
    for (;;) {
        long got = getdents64(int(fd), buf, sizeof buf);
        CHECK(got >= 0);
        if (got <= 0)
            break;
        for (long off = 0; off < got;) {
            auto *d = reinterpret_cast<dirent64 *>(buf + off);
            off += d->d_reclen;
            if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, ".."))
                continue;
            CHECK(l->n < dir_names::MAX && strlen(d->d_name) < sizeof l->name[0]);
            if (l->n == dir_names::MAX || strlen(d->d_name) >= sizeof l->name[0])
                continue;
            memcpy(l->name[l->n++], d->d_name, strlen(d->d_name) + 1);
        }
    }
    close(int(fd));
    for (int i = 1; i < l->n; i++)
        for (int j = i; j > 0 && strcmp(l->name[j - 1], l->name[j]) > 0; j--) {
            char t[64];
            memcpy(t, l->name[j - 1], sizeof t);
            memcpy(l->name[j - 1], l->name[j], sizeof t);
            memcpy(l->name[j], t, sizeof t);
        }
    return true;
}
