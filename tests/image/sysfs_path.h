// Reads and writes of sysfs files by path from the test image's routines, through the VFS
// on a mounted sysfs.
#pragma once

#include <vorel/fs.h>
#include <vorel/kernfs.h>
#include <vorel/string.h>
#include <vorel/sysfs.h>
#include "tests/shared/sysfs_vfs.h"

namespace vorel {

// Reads at most len - 1 bytes of the file and NUL-terminates them; the count or the error.
inline ssize_t read_path(const char *path, char *buf, size_t len)
{
    struct file *f = sysfs_open(path, O_RDONLY);
    if (IS_ERR(f))
        return PTR_ERR(f);
    ssize_t n = sysfs_read(f, buf, len - 1);
    buf[n > 0 ? n : 0] = '\0';
    sysfs_close(f);
    return n;
}

// Writes the text in one write; its result or the open's error.
inline ssize_t write_path(const char *path, const char *text)
{
    struct file *f = sysfs_open(path, O_WRONLY);
    if (IS_ERR(f))
        return PTR_ERR(f);
    ssize_t n = sysfs_write(f, text, strlen(text));
    sysfs_close(f);
    return n;
}

// Whether the path names a sysfs entry.
inline bool present(const char *path)
{
    kernfs_node *kn = kernfs_walk_and_get_ns(sysfs_root_kn, path, nullptr);
    kernfs_put(kn);
    return kn;
}

// The directory a sysfs link points to, or "".
inline const char *link_target(const char *path)
{
    kernfs_node *kn = kernfs_walk_and_get_ns(sysfs_root_kn, path, nullptr);
    const char *name = kn && kernfs_type(kn) == KERNFS_LINK ? kn->symlink.target_kn->name : "";
    kernfs_put(kn);
    return name;
}

// The file's text with its newlines shown as "\n".
inline const char *shown(const char *path, char *buf, size_t len)
{
    char raw[128];
    if (read_path(path, raw, sizeof(raw)) < 0)
        return "(error)";
    size_t o = 0;
    for (const char *c = raw; *c && o + 3 < len; c++) {
        if (*c == '\n') {
            buf[o++] = '\\';
            buf[o++] = 'n';
        } else {
            buf[o++] = *c;
        }
    }
    buf[o] = 0;
    return buf;
}

} // namespace vorel
