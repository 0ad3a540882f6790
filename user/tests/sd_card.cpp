// The SD card in the console's slot from user space: with sysfs mounted on /sys, the host class
// lists the controller, and once the card is up /sys/bus/mmc/devices/mmc0:0001 holds its
// attributes, each printed as "sd_card: NAME: VALUE".  Then the program waits for the card to
// go (an sd-remove event) and for a card to come back (sd-insert), printing what it sees; run
// as /bin/sd_card_events it waits long enough for events that come later in the run.
#include <rt/check.h>
#include <rt/stdio.h>
#include <rt/string.h>
#include <rt/sys.h>

namespace {

constexpr const char *card_dir = "/sys/bus/mmc/devices/mmc0:0001";

bool exists(const char *path)
{
    long fd = open(path, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return false;
    close(int(fd));
    return true;
}

void sleep_ms(long ms)
{
    struct old_timespec32 ts = {0, ms * 1000000};
    nanosleep(&ts, nullptr);
}

// Waits up to ms for the card directory to exist (want) or to be gone (!want).
bool wait_card(bool want, long ms)
{
    for (long t = 0; t <= ms; t += 20) {
        if (exists(card_dir) == want)
            return true;
        sleep_ms(20);
    }
    return false;
}

void show(const char *name)
{
    char path[128], buf[256];
    snprintf(path, sizeof path, "%s/%s", card_dir, name);
    long fd = open(path, O_RDONLY);
    if (fd < 0) {
        printf("sd_card: %s: error %ld\n", name, fd);
        return;
    }
    long n = read(int(fd), buf, sizeof buf - 1);
    close(int(fd));
    if (n < 0) {
        printf("sd_card: %s: error %ld\n", name, n);
        return;
    }
    buf[n] = 0;
    if (n && buf[n - 1] == '\n')
        buf[n - 1] = 0;
    printf("sd_card: %s: %s\n", name, buf);
}

void show_card()
{
    static const char *const attrs[] = {"type",  "name", "manfid", "oemid",      "serial", "date", "rca",
                                        "cid",   "csd",  "scr",    "fwrev",      "hwrev",  "ocr",  "dsr",
                                        "erase_size", "preferred_erase_size", "ssr"};
    for (const char *a : attrs)
        show(a);
    // The common-CIS attributes belong to combo cards only.
    char path[128];
    snprintf(path, sizeof path, "%s/vendor", card_dir);
    long fd = open(path, O_RDONLY);
    printf("sd_card: vendor %s\n", fd < 0 ? "absent" : "present");
    if (fd >= 0)
        close(int(fd));
}

} // namespace

int main(int argc, char **argv, char **)
{
    // As /bin/sd_card_events the program waits longer for the events of its run.
    bool events = argc > 0 && strstr(argv[0], "events");
    check_case("mount sysfs");
    CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, nullptr), 0l);
    check_case("the host");
    CHECK(exists("/sys/class/mmc_host/mmc0"));
    printf("sd_card: host mmc0\n");
    check_case(nullptr);
    if (!wait_card(true, 1000)) {
        printf("sd_card: no card\n");
        return 0;
    }
    printf("sd_card: card mmc0:0001\n");
    show_card();
    if (!wait_card(false, events ? 3000 : 500)) {
        printf("sd_card: the card stays\n");
        return 0;
    }
    printf("sd_card: card gone\n");
    if (!exists("/sys/bus/mmc/devices") || !wait_card(true, 3000)) {
        printf("sd_card: no card back\n");
        return 0;
    }
    printf("sd_card: card back\n");
    show("name");
    show("serial");
    return 0;
}
