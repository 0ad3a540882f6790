// The MMC core's places in sysfs from user space: with sysfs mounted on /sys, the card bus
// "mmc" (its devices and drivers directories and its control files) and the host class
// "mmc_host" exist; each entry is printed as "mmc_sysfs: DIR/NAME", in name order.
#include <rt/check.h>
#include <rt/stdio.h>
#include <rt/string.h>
#include <rt/sys.h>

namespace {

constexpr int MAX_NAMES = 32;

struct names {
    char name[MAX_NAMES][64];
    int n;
};

// The entries of a directory, sorted; false when it cannot be opened.
bool list(const char *dir, names *l)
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
            if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, "..") || l->n == MAX_NAMES)
                continue;
            CHECK(strlen(d->d_name) < sizeof l->name[0]);
            snprintf(l->name[l->n++], sizeof l->name[0], "%s", d->d_name);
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
