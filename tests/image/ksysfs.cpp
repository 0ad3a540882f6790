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
    return 0;
}

} // namespace vorel
