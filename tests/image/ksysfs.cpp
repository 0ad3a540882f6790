// /sys/kernel on the console: its read-only facts read back by path, one line each for the
// system test; a write to a read-only file is refused.
#include "image_test.h"
#include "sysfs_path.h"

#include <vorel/kobject.h>
#include <vorel/string.h>

namespace vorel {

IMAGE_TEST(ksysfs)
{
    // The test image runs before process 1, which makes /sys/kernel in the product.
    IMAGE_CHECK(kernel_kobj || ksysfs_init() == 0);
    static const char *const files[] = {"fscaps", "uevent_seqnum", "cpu_byteorder", "address_bits"};
    for (const char *f : files) {
        char path[64], buf[64];
        strscpy(path, "/kernel/");
        strlcat(path, f, sizeof(path));
        ssize_t n = read_path(path, buf, sizeof(buf));
        IMAGE_CASE_CHECK(f, n > 0);
        printk("image-test: ksysfs: %s %zd: %s", f, n, buf);
    }
    IMAGE_CHECK(write_path("/kernel/cpu_byteorder", "little\n") < 0);
    // The note section, whole, in hex (at most 64 bytes a line).
    static u8 notes[256];
    ssize_t n = read_path("/kernel/notes", reinterpret_cast<char *>(notes), sizeof(notes));
    IMAGE_CHECK(n > 0);
    printk("image-test: ksysfs: notes %zd bytes\n", n);
    for (ssize_t at = 0; at < n; at += 64)
        printk("image-test: ksysfs: notes at %zd: %*phN\n", at, int(n - at < 64 ? n - at : 64), notes + at);
    return 0;
}

} // namespace vorel
