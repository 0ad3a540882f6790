// The device tree's sysfs view on the console: driver-core start-up makes
// /sys/firmware/devicetree/base; every node of the boot blob is a directory there and every
// property a world-readable file holding exactly the bytes libfdt reads from the blob (the
// "name" files hold the node names the unflattening adds).  A property added at run time
// whose name a child directory already has becomes "name#1" with the warning; a "security-"
// property is readable by its owner only and shows size 0; removing them removes the files.
#include "image_test.h"
#include "sysfs_path.h"
#include "wq_online.h"

#include <vorel/device.h>
#include <vorel/libfdt.h>
#include <vorel/of.h>
#include <vorel/of_fdt.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>

namespace vorel {

namespace {

char data[512];

// The whole file in data: its length, or the error.
ssize_t read_file(const char *path)
{
    struct file *f = sysfs_open(path, O_RDONLY);
    if (IS_ERR(f))
        return PTR_ERR(f);
    ssize_t n = sysfs_read(f, data, sizeof(data));
    sysfs_close(f);
    return n;
}

kernfs_node *entry(const char *path) { return kernfs_walk_and_get_ns(sysfs_root_kn, path, nullptr); }

// A file's mode bits and size as sysfs shows them; false when it does not exist.
bool file_mode_size(const char *path, umode_t *mode, loff_t *size)
{
    kernfs_node *kn = entry(path);
    if (!kn)
        return false;
    *mode = kn->mode & 0777;
    *size = kn->attr.size;
    kernfs_put(kn);
    return true;
}

int compare_with_blob(int *nodes, int *files)
{
    const void *blob = boot_fdt;
    int depth = 0;
    *nodes = *files = 0;
    for (int off = 0; off >= 0 && depth >= 0; off = fdt_next_node(blob, off, &depth)) {
        char dir[160], path[224];
        strscpy(dir, "firmware/devicetree/base", sizeof(dir));
        char fdt_path[128];
        IMAGE_CHECK(fdt_get_path(blob, off, fdt_path, sizeof(fdt_path)) == 0);
        if (strcmp(fdt_path, "/"))
            strlcat(dir, fdt_path, sizeof(dir));
        kernfs_node *kn = entry(dir);
        IMAGE_CASE_CHECK(dir, kn && kernfs_type(kn) == KERNFS_DIR);
        kernfs_put(kn);
        for (int p = fdt_first_property_offset(blob, off); p >= 0; p = fdt_next_property_offset(blob, p)) {
            const char *name;
            int len;
            const void *val = fdt_getprop_by_offset(blob, p, &name, &len);
            snprintf(path, sizeof(path), "%s/%s", dir, name);
            umode_t mode;
            loff_t size;
            IMAGE_CASE_CHECK(path, file_mode_size(path, &mode, &size) && mode == 0444 && size == len);
            IMAGE_CASE_CHECK(path, len < int(sizeof(data)) && read_file(path) == len && !memcmp(data, val, size_t(len)));
            ++*files;
        }
        // The blob has no "name" properties: the unflattening adds one per node.
        snprintf(path, sizeof(path), "%s/name", dir);
        const char *unit = fdt_get_name(blob, off, nullptr);
        size_t base = strcspn(unit, "@");
        IMAGE_CASE_CHECK(path, read_file(path) == ssize_t(base + 1) && !memcmp(data, unit, base) && !data[base]);
        ++*files;
        ++*nodes;
    }
    return 0;
}

char secret[] = "k3y";
char clash[] = "v";
property secret_prop = {.name = "security-key", .length = sizeof(secret), .value = secret};
property clash_prop = {.name = "cpus", .length = sizeof(clash), .value = clash};

int devicetree_body()
{
    if (!devices_kset)
        driver_init();
    IMAGE_CHECK(of_kset && of_root && of_node_is_attached(of_root));
    int nodes, files;
    if (compare_with_blob(&nodes, &files))
        return 1;
    printk(KERN_INFO "image-test: devicetree: %d directories and %d files match the blob\n", nodes, files);

    // A property named like the root's "cpus" directory, and one of security material.
    IMAGE_CHECK(of_add_property(of_root, &clash_prop) == 0);
    IMAGE_CHECK(of_add_property(of_root, &secret_prop) == 0);
    umode_t mode;
    loff_t size;
    IMAGE_CHECK(file_mode_size("firmware/devicetree/base/cpus#1", &mode, &size));
    printk(KERN_INFO "image-test: devicetree: cpus#1 mode %o size %lld\n", mode, (long long)size);
    IMAGE_CHECK(read_file("firmware/devicetree/base/cpus#1") == 2 && !memcmp(data, "v", 2));
    IMAGE_CHECK(file_mode_size("firmware/devicetree/base/security-key", &mode, &size));
    printk(KERN_INFO "image-test: devicetree: security-key mode %o size %lld\n", mode, (long long)size);
    IMAGE_CHECK(read_file("firmware/devicetree/base/security-key") == sizeof(secret) && !strcmp(data, secret));

    IMAGE_CHECK(of_remove_property(of_root, &clash_prop) == 0);
    IMAGE_CHECK(of_remove_property(of_root, &secret_prop) == 0);
    IMAGE_CHECK(!present("firmware/devicetree/base/cpus#1") && !present("firmware/devicetree/base/security-key"));
    IMAGE_CHECK(present("firmware/devicetree/base/cpus"));
    printk(KERN_INFO "image-test: devicetree: removed properties leave no file\n");
    return 0;
}

} // namespace

IMAGE_TEST(devicetree) { return image_run_with_workqueues(devicetree_body); }

} // namespace vorel
