// Magic SysRq from user space, as /init; the word "sysrqtest=MODE" of the command line picks
// what it does (the kernel's messages are read from the console by tests/system/sysrq_test.cpp):
// - trigger: writes to /proc/sysrq-trigger ("m", "t", "w", "q", "h", "7", "y", "_mt", "s"
//   with the "sysrq" sysctl at 0, a bad address), the sysctl's values, and "o" last, which
//   powers the console off.
// - keys: a PS/2 keyboard over a pseudo-terminal with the serport discipline (as
//   user/tests/serio.cpp) types Alt+SysRq combinations in set-2 scan codes; the keyboard's event
//   device shows what the filter let through.
// - more: "e", "i" and "f" end a child (SIGTERM, SIGKILL, the out-of-memory kill), then "f"
//   with nothing to choose, "j", "u", "n", "p", "k", and "c" last, which panics.
// - reboot: "b".
// - always: the sysctl written with "sysrq_always_enabled" on the command line.
// - reset, reset_cancel: the same keyboard presses A, B, C (the reset sequence the test gives
//   wiisim), in reset_cancel with X pressed between; the first restarts the console.
// Each step is announced as "sysrqtest: ..." before it is done.  Standard output is /dev/kmsg:
// the console prints the kernel's records from its own thread, so the announcements go into the
// same log to come out in order with what each step makes the kernel print.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>

#include <uapi/vorel/input.h>
#include <uapi/vorel/serio.h>

namespace {

constexpr unsigned TIOCGPTN = 0x40045430, TIOCSPTLCK = 0x80045431, TIOCSETD = 0x5423;

char text[8192];

long slurp(const char *path)
{
    long fd = open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long len = 0, n;
    while ((n = read(int(fd), text + len, sizeof text - 1 - unsigned(len))) > 0)
        len += n;
    close(int(fd));
    text[len] = 0;
    return len;
}

long write_text(const char *path, const char *value)
{
    long fd = open(path, O_WRONLY);
    if (fd < 0)
        return fd;
    long r = write(int(fd), value, strlen(value));
    close(int(fd));
    return r;
}

void sleep_ms(long ms)
{
    old_timespec32 t = {int(ms / 1000), int((ms % 1000) * 1000000)};
    nanosleep(&t, nullptr);
}

void trigger(const char *keys)
{
    printf("sysrqtest: write \"%s\"\n", keys);
    check_case("trigger %s", keys);
    CHECK_EQ(write_text("/proc/sysrq-trigger", keys), long(strlen(keys)));
}

// trigger, for an action that finishes in a work item: waits (up to ten seconds) until the log
// holds the record saying it is done, read from /dev/kmsg past the records already there.
void trigger_and_wait(const char *keys, const char *done)
{
    long fd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
    if (fd >= 0)
        lseek(int(fd), 0, SEEK_END);
    trigger(keys);
    char record[1024];
    for (int waits = 0; fd >= 0 && waits < 400;) {
        long n = read(int(fd), record, sizeof record - 1);
        if (n > 0) {
            record[n] = 0;
            if (strstr(record, done))
                break;
        } else if (n != -long(EPIPE)) {
            sleep_ms(25);
            waits++;
        }
    }
    if (fd >= 0)
        close(int(fd));
}

void sysctl_write(const char *value)
{
    check_case("sysctl %s", value);
    printf("sysrqtest: sysctl sysrq = %s\n", value);
    CHECK_EQ(write_text("/proc/sys/kernel/sysrq", value), long(strlen(value)));
}

const char *sysctl_read()
{
    slurp("/proc/sys/kernel/sysrq");
    return text;
}

void trigger_mode()
{
    check_case("trigger file");
    struct stat64 st;
    CHECK_EQ(stat64("/proc/sysrq-trigger", &st), 0l);
    CHECK_EQ(st.st_mode & 07777u, 0200u);
    static const char *const keys[] = {"m", "t", "w", "q", "h", "7", "y", "_mt"};
    for (const char *k : keys)
        trigger(k);

    // The trigger does not look at the mask: with SysRq off, "s" still syncs.
    sysctl_write("0");
    check_case("sysctl reads 0");
    CHECK_STR(sysctl_read(), "0\n");
    printf("sysrqtest: sysctl reads %s", text);
    trigger_and_wait("s", "Emergency Sync complete"); // the sync runs from a work item
    // Any number is taken as it is.
    static const char *const values[] = {"16", "-5", "2147483647"};
    for (const char *v : values) {
        sysctl_write(v);
        check_case("sysctl reads %s", v);
        char want[32];
        snprintf(want, sizeof want, "%s\n", v);
        CHECK_STR(sysctl_read(), want);
    }
    check_case("sysctl refuses text");
    CHECK_EQ(write_text("/proc/sys/kernel/sysrq", "x"), -long(EINVAL));
    sysctl_write("1");

    check_case("bad address");
    printf("sysrqtest: write from a bad address\n");
    long fd = open("/proc/sysrq-trigger", O_WRONLY);
    CHECK(fd >= 0);
    CHECK_EQ(write(int(fd), reinterpret_cast<const void *>(0x10), 1), -long(EFAULT));
    close(int(fd));
    printf("sysrqtest: bad address done\n");
    check_case(nullptr);
    check_summary("sysrqtest");
    trigger("o");
    sleep_ms(5000);
    printf("sysrqtest: still running after o\n");
}

// A child that waits to be killed; the signal that ended it (0: it exited).
long sleeper()
{
    long pid = fork();
    if (pid == 0) {
        sleep_ms(20000);
        exit(0);
    }
    return pid;
}

int ended_by(long pid)
{
    int status = -1;
    if (wait4(int(pid), &status, 0, nullptr) != pid)
        return -1;
    printf("sysrqtest: child ended by signal %d\n", status & 0x7f);
    return status & 0x7f;
}

// The actions that signal, kill, thaw, remount, renice and show registers, then the crash.
void more_mode()
{
    long child = sleeper();
    sleep_ms(100);
    trigger("e");
    CHECK_EQ(ended_by(child), 15);
    child = sleeper();
    sleep_ms(100);
    trigger("i");
    CHECK_EQ(ended_by(child), 9);
    child = sleeper();
    sleep_ms(100);
    trigger("f");
    CHECK_EQ(ended_by(child), 9);
    trigger("f"); // nothing left to choose
    sleep_ms(300);
    // The thaw and the remount run from work items.
    trigger_and_wait("j", "Emergency Thaw complete");
    trigger_and_wait("u", "Emergency Remount complete");
    static const char *const keys[] = {"n", "p", "k"};
    for (const char *k : keys) {
        trigger(k);
        sleep_ms(300);
    }
    printf("sysrqtest: init still runs\n");
    check_case(nullptr);
    check_summary("sysrqtest");
    trigger("c");
    sleep_ms(5000);
    printf("sysrqtest: still running after c\n");
}

// The keyboard on the serial line; the master's descriptor, and the event device open in *ev.
long keyboard(long *ev)
{
    check_case("mounts");
    mkdir("/dev/pts", 0755);
    CHECK_EQ(mount("devpts", "/dev/pts", "devpts", 0, nullptr), 0l);
    check_case("the pty pair");
    long m = open("/dev/ptmx", O_RDWR | O_NOCTTY);
    CHECK(m >= 0);
    int n = -1, zero = 0;
    CHECK_EQ(ioctl(int(m), TIOCGPTN, &n), 0l);
    CHECK_EQ(ioctl(int(m), TIOCSPTLCK, &zero), 0l);
    char slave[32];
    snprintf(slave, sizeof slave, "/dev/pts/%d", n);
    long s = open(slave, O_RDWR | O_NOCTTY);
    CHECK(s >= 0);
    int disc = 2;
    CHECK_EQ(ioctl(int(s), TIOCSETD, &disc), 0l);
    unsigned type = SERIO_PS2SER;
    CHECK_EQ(ioctl(int(s), SPIOCSTYPE, &type), 0l);
    long child = fork();
    if (child == 0) {
        close(int(m));
        char c;
        long r = read(int(s), &c, 1);
        exit(r == 0 ? 0 : 1);
    }
    check_case("the keyboard");
    const char *kbd = nullptr;
    for (int i = 0; i < 100 && !kbd; i++) {
        slurp("/proc/bus/input/devices");
        kbd = strstr(text, "N: Name=\"AT Raw Set 2 keyboard\"");
        if (!kbd)
            sleep_ms(50);
    }
    CHECK(kbd != nullptr);
    const char *h = kbd ? strstr(kbd, "H: Handlers=") : nullptr;
    const char *line_end = h ? strchr(h, '\n') : nullptr;
    char handlers[128] = {};
    if (h && line_end && (unsigned long)(line_end - h) < sizeof handlers)
        memcpy(handlers, h, (unsigned long)(line_end - h));
    printf("sysrqtest: keyboard %s\n", handlers);
    CHECK(strstr(handlers, "sysrq") != nullptr);
    char event[32] = "/dev/input/";
    const char *e = strstr(handlers, "event");
    unsigned long at = strlen(event);
    while (e && *e && *e != ' ' && at < sizeof event - 1)
        event[at++] = *e++;
    event[at] = 0;
    *ev = open(event, O_RDONLY | O_NONBLOCK);
    CHECK(*ev >= 0);
    return m;
}

void type(long m, const char *what, const unsigned char *codes, unsigned long n)
{
    printf("sysrqtest: type %s\n", what);
    check_case("type %s", what);
    CHECK_EQ(write(int(m), codes, n), long(n));
    sleep_ms(300);
}

// The key records waiting on the event device, as "CODE:VALUE " words.
const char *keys_read(long ev)
{
    static char got[512];
    got[0] = 0;
    input_event_record r;
    while (read(int(ev), &r, sizeof r) == long(sizeof r)) {
        if (r.type != INPUT_TYPE_KEY)
            continue;
        unsigned long len = strlen(got);
        snprintf(got + len, sizeof got - len, "%u:%d ", unsigned(r.code), r.value);
    }
    return got;
}

// Set 2: 11 Alt (56), 7f SysRq (99), 12 left Shift (42), 3a M, 1b S, 32 B, 2d R; f0 releases.
void keys_mode()
{
    long ev = -1;
    long m = keyboard(&ev);
    keys_read(ev);

    static const unsigned char alt_sysrq_m[] = {0x11, 0x7f, 0x3a, 0xf0, 0x3a, 0xf0, 0x7f, 0xf0, 0x11};
    type(m, "Alt+SysRq+M", alt_sysrq_m, sizeof alt_sysrq_m);
    const char *got = keys_read(ev);
    printf("sysrqtest: the reader got %s\n", got);
    CHECK_STR(got, "56:1 56:0 ");

    static const unsigned char alt_sysrq[] = {0x11, 0x7f, 0xf0, 0x7f, 0xf0, 0x11};
    type(m, "Alt+SysRq", alt_sysrq, sizeof alt_sysrq);
    got = keys_read(ev);
    printf("sysrqtest: the reader got %s\n", got);
    CHECK_STR(got, "56:1 56:0 56:1 99:1 99:0 56:0 ");

    static const unsigned char shift_r[] = {0x11, 0x7f, 0x12, 0x2d, 0xf0, 0x2d, 0xf0, 0x12, 0xf0, 0x7f, 0xf0, 0x11};
    type(m, "Alt+SysRq+Shift+R", shift_r, sizeof shift_r);
    static const unsigned char plain_r[] = {0x11, 0x7f, 0x2d, 0xf0, 0x2d, 0xf0, 0x7f, 0xf0, 0x11};
    type(m, "Alt+SysRq+R", plain_r, sizeof plain_r);
    keys_read(ev);

    sysctl_write("0x10"); // sync only
    check_case("sysctl reads 16");
    CHECK_STR(sysctl_read(), "16\n");
    static const unsigned char s[] = {0x11, 0x7f, 0x1b, 0xf0, 0x1b, 0xf0, 0x7f, 0xf0, 0x11};
    type(m, "Alt+SysRq+S", s, sizeof s);
    static const unsigned char b[] = {0x11, 0x7f, 0x32, 0xf0, 0x32, 0xf0, 0x7f, 0xf0, 0x11};
    type(m, "Alt+SysRq+B", b, sizeof b);
    sleep_ms(200);
    printf("sysrqtest: keys done\n");
    check_case(nullptr);
    check_summary("sysrqtest");
}

// Set 2: 1c A (30), 32 B (48), 21 C (46), 22 X (45).
void reset_mode(bool cancel)
{
    long ev = -1;
    long m = keyboard(&ev);
    if (cancel) {
        static const unsigned char keys[] = {0x1c, 0x22, 0x32, 0x21};
        type(m, "A, X, B, C held", keys, sizeof keys);
    } else {
        static const unsigned char two[] = {0x1c, 0x32}, third[] = {0x21};
        type(m, "A, B held", two, sizeof two);
        sleep_ms(500);
        printf("sysrqtest: still running with two keys held\n");
        type(m, "C held", third, sizeof third);
    }
    sleep_ms(3000);
    printf("sysrqtest: still running after the keys\n");
    check_case(nullptr);
    check_summary("sysrqtest");
}

} // namespace

int main(int, char **, char **)
{
    mount("proc", "/proc", "proc", 0, nullptr);
    mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
    long kmsg = open("/dev/kmsg", O_WRONLY);
    if (kmsg >= 0 && kmsg != 1) {
        dup2(int(kmsg), 1);
        close(int(kmsg));
    }
    slurp("/proc/cmdline");
    char cmdline[512];
    unsigned long n = strlen(text) < sizeof cmdline - 1 ? strlen(text) : sizeof cmdline - 1;
    memcpy(cmdline, text, n);
    cmdline[n] = 0;
    printf("sysrqtest: start\n");
    if (strstr(cmdline, "sysrqtest=trigger"))
        trigger_mode();
    else if (strstr(cmdline, "sysrqtest=more"))
        more_mode();
    else if (strstr(cmdline, "sysrqtest=reboot")) {
        trigger("b");
        sleep_ms(5000);
        printf("sysrqtest: still running after b\n");
    } else if (strstr(cmdline, "sysrqtest=always")) {
        // With "sysrq_always_enabled" the sysctl reads 1 whatever was written.
        static const char *const values[] = {"0", "16"};
        for (const char *v : values) {
            sysctl_write(v);
            printf("sysrqtest: sysctl reads %s", sysctl_read());
        }
    } else if (strstr(cmdline, "sysrqtest=keys"))
        keys_mode();
    else if (strstr(cmdline, "sysrqtest=reset_cancel"))
        reset_mode(true);
    else if (strstr(cmdline, "sysrqtest=reset"))
        reset_mode(false);
    else
        printf("sysrqtest: no mode\n");
    rt_power_off();
    return 0;
}
