// The crash-information note on the console: its text line by line, the note header over it
// and where it lies, for the system test to check against the image file's symbols and notes.
#include "image_test.h"
#include "sysfs_path.h"

#include <vorel/kobject.h>
#include <vorel/string.h>
#include <vorel/vmcore_info.h>

namespace vorel {

IMAGE_TEST(vmcoreinfo)
{
    // The test image runs before process 1, whose initcalls build the note in the product.
    IMAGE_CHECK(vmcoreinfo_data || crash_save_vmcoreinfo_init() == 0);
    IMAGE_CHECK(kernel_kobj || ksysfs_init() == 0);
    const char *t = reinterpret_cast<const char *>(vmcoreinfo_data);
    for (size_t at = 0; at < vmcoreinfo_size;) {
        const char *nl = static_cast<const char *>(memchr(t + at, '\n', vmcoreinfo_size - at));
        IMAGE_CHECK(nl);
        printk("image-test: vmcoreinfo: line %.*s\n", int(nl - (t + at)), t + at);
        at = size_t(nl - t) + 1;
    }
    const u32 *n = vmcoreinfo_note;
    printk("image-test: vmcoreinfo: note at %08lx: %u %u %u %s\n", reinterpret_cast<unsigned long>(n), n[0], n[1],
           n[2], reinterpret_cast<const char *>(n + 3));
    IMAGE_CHECK(n[1] == vmcoreinfo_size && !memcmp(n + 6, vmcoreinfo_data, vmcoreinfo_size));
    char buf[64];
    ssize_t len = read_path("/kernel/vmcoreinfo", buf, sizeof(buf));
    IMAGE_CHECK(len > 0);
    printk("image-test: vmcoreinfo: sysfs %s", buf);
    return 0;
}

} // namespace vorel
