// The OTP device's device-tree link from user space, run as /init on the console: the program
// mounts sysfs, finds the OTP's device directory through its nvmem provider "wii-otp0",
// follows the device's "of_node" link into /sys/firmware/devicetree and reads the node's
// "compatible" there.  Powers off at the end.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/fcntl.h>

namespace {

// The device directory of a /sys/bus/.../devices entry's link target "../../../devices/X/Y/Z":
// "/sys/devices/X/Y" (the provider's parent, the OTP platform device).
bool device_dir(const char *target, char *out, unsigned long size)
{
    const char *p = strstr(target, "devices/");
    const char *last = strrchr(target, '/');
    if (!p || !last || last < p)
        return false;
    unsigned long len = (unsigned long)(last - p);
    if (len + 6 > size)
        return false;
    memcpy(out, "/sys/", 5);
    memcpy(out + 5, p, len);
    out[5 + len] = 0;
    return true;
}

} // namespace

int main(int, char **, char **)
{
    check_case("otp of_node");
    mkdir("/sys", 0755);
    CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, nullptr), 0l);
    char target[256] = {}, dev[256], path[320], node[256] = {};
    long n = readlink("/sys/bus/nvmem/devices/wii-otp0", target, sizeof(target) - 1);
    CHECK(n > 0);
    if (n > 0 && device_dir(target, dev, sizeof dev)) {
        snprintf(path, sizeof path, "%s/of_node", dev);
        n = readlink(path, node, sizeof(node) - 1);
        CHECK(n > 0);
        printf("otp_node: %s -> %s\n", path, node);
        snprintf(path, sizeof path, "%s/of_node/compatible", dev);
        long fd = open(path, O_RDONLY);
        CHECK(fd >= 0);
        char compat[64] = {};
        if (fd >= 0) {
            n = read(int(fd), compat, sizeof(compat) - 1);
            close(int(fd));
        }
        CHECK_EQ(strcmp(compat, "nintendo,hollywood-otp"), 0);
        printf("otp_node: the node's compatible is %s\n", compat);
    }
    check_case(nullptr);
    int status = check_summary("otp_node");
    if (getpid() == 1)
        rt_power_off();
    return status;
}
