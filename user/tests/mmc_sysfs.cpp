// The MMC core's places in sysfs from user space: with sysfs mounted on /sys, the card bus
// "mmc" (its devices and drivers directories and its control files) and the host class
// "mmc_host" exist; each entry is printed as "mmc_sysfs: DIR/NAME", in name order.
#include <rt/check.h>
#include <rt/stdio.h>
#include <rt/string.h>
#include <rt/sys.h>

#include "dir_names.h"

namespace {

using names = dir_names;

// The entries of a directory in name order, printed; false when it cannot be opened.
bool list(const char *dir, names *l)
{
    if (!read_dir_names(dir, l))
        return false;
    printf("mmc_sysfs: %s has %d entries\n", dir, l->n);
    for (int i = 0; i < l->n; i++)
        printf("mmc_sysfs: %s/%s\n", dir, l->name[i]);
    return true;
}

bool has(const names *l, const char *name)
{
    for (int i = 0; i < l->n; i++)
        if (!strcmp(l->name[i], name))
            return true;
    return false;
}

names bus, cls;

} // namespace

int main(int, char **, char **)
{
    check_case("mount sysfs");
    CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, nullptr), 0l);

    check_case("/sys/bus/mmc");
    CHECK(list("/sys/bus/mmc", &bus));
    static const char *const wanted[] = {"devices", "drivers", "drivers_autoprobe", "drivers_probe", "uevent"};
    for (const char *name : wanted) {
        check_case("/sys/bus/mmc/%s", name);
        CHECK(has(&bus, name));
    }
    check_case("/sys/class/mmc_host");
    CHECK(list("/sys/class/mmc_host", &cls));
    check_case(nullptr);
    return check_summary("mmc_sysfs");
}
