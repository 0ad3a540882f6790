// The root device by name, and the partition list.  No disk is registered in this kernel: a
// well-formed name names no device, and the list is empty.
#include <vorel/blkdev.h>
#include <vorel/ctype.h>
#include <vorel/errno.h>
#include <vorel/string.h>

namespace vorel {

static bool all_digits(const char *s, const char *end)
{
    if (s == end)
        return false;
    for (; s < end; s++)
        if (!isdigit(*s))
            return false;
    return true;
}

static bool all_hex(const char *s)
{
    if (!*s)
        return false;
    for (; *s; s++)
        if (!isxdigit(*s))
            return false;
    return true;
}

int early_lookup_bdev(const char *name, u32 *dev)
{
    if (!strncmp(name, "PARTUUID=", 9))
        return name[9] ? -ENODEV : -EINVAL;
    if (!strncmp(name, "PARTLABEL=", 10))
        return name[10] ? -ENODEV : -EINVAL;
    if (!strncmp(name, "/dev/", 5))
        return name[5] ? -ENODEV : -EINVAL;
    const char *colon = strchr(name, ':');
    if (colon ? all_digits(name, colon) && all_digits(colon + 1, colon + 1 + strlen(colon + 1)) : all_hex(name))
        return -ENODEV;
    return -EINVAL;
}

void printk_all_partitions() {}

} // namespace vorel
