// The /proc/iomem and /proc/ioports texts read from the test image's routines: one
// "image-test: <routine>: <tag> <line>" log line per line of root's text.
#pragma once

#include "image_test.h"

#include <vorel/fs.h>
#include <vorel/ioport.h>
#include <vorel/printk.h>
#include <vorel/seq_file.h>
#include <vorel/string.h>
#include <vorel/uio.h>

namespace vorel {

inline int print_resource_text(resource *root, const char *routine, const char *tag)
{
    struct file f = {};
    f.f_mode = FMODE_READ;
    IMAGE_CHECK(resource_seq_open(&f, root) == 0);
    static char text[4096];
    size_t total = 0;
    loff_t pos = 0;
    for (;;) {
        kvec kv = {text + total, u32(sizeof(text) - 1 - total)};
        iov_iter iter;
        iov_iter_kvec(&iter, ITER_DEST, &kv, 1, kv.iov_len);
        kiocb k;
        init_sync_kiocb(&k, &f);
        k.ki_pos = pos;
        ssize_t n = seq_read_iter(&k, &iter);
        IMAGE_CHECK(n >= 0);
        if (n == 0)
            break;
        pos = k.ki_pos;
        total += size_t(n);
        IMAGE_CHECK(total < sizeof(text) - 1);
    }
    resource_seq_release(nullptr, &f);
    text[total] = '\0';
    for (char *line = text, *nl; *line; line = nl + 1) {
        nl = strchr(line, '\n');
        IMAGE_CHECK(nl);
        *nl = '\0';
        printk("image-test: %s: %s %s\n", routine, tag, line);
    }
    return 0;
}

} // namespace vorel
