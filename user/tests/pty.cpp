// Pseudo terminals from user space, as /init: with devtmpfs on /dev and devpts on /dev/pts it
// opens /dev/ptmx, finds the slave locked, unlocks and opens it, and passes bytes both ways
// through the line discipline (erase and echo, newline to CR LF); a child with the slave as its
// controlling terminal is killed by ^C from the master, the next one by TIOCSIG; the window size
// set on the master reads back on the slave; packet mode reports the slave's input flush;
// TIOCGPTPEER's slave reaches the master; after the master's close the slave reads end of file,
// writes fail and its node is gone.  Last, with sysfs on /sys, it lists the drivers of the
// serial-base bus, on which the serial core puts its controller and port devices.  Then the
// console powers off.
// With the arguments "bench N" it is the benchmark instead: N round trips of 64 bytes through a
// raw pair, master to slave and back, for a warm-up and then N and 4N rounds, each loop counted
// in the program (bench_count.h).
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>

#include "bench_count.h"

namespace {

constexpr unsigned TIOCPKT = 0x5420, TIOCGPTN = 0x40045430, TIOCSPTLCK = 0x80045431, TIOCSIG = 0x80045436,
                   TIOCGPTPEER = 0x20005441, TIOCGWINSZ = 0x40087468, TIOCSWINSZ = 0x80087467,
                   TCFLSH = 0x2000741F;

struct winsize {
    unsigned short ws_row, ws_col, ws_xpixel, ws_ypixel;
};

// Up to n bytes, read as they arrive (each wait at most two seconds): the count.
long read_n(int fd, char *buf, long n)
{
    long got = 0;
    while (got < n) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0)
            break;
        long r = read(fd, buf + got, unsigned(n - got));
        if (r <= 0)
            break;
        got += r;
    }
    buf[got] = '\0';
    return got;
}

// The bytes with control characters as \b, \r, \n or \xNN.
void show(const char *label, const char *buf, long n)
{
    printf("pty: %s:", label);
    for (long i = 0; i < n; i++) {
        unsigned char c = (unsigned char)buf[i];
        if (c == '\b')
            printf("\\b");
        else if (c == '\r')
            printf("\\r");
        else if (c == '\n')
            printf("\\n");
        else if (c < 0x20 || c >= 0x7f)
            printf("\\x%02x", c);
        else
            printf("%c", c);
    }
    printf("\n");
}

// A child in a session of its own with the slave as its controlling terminal: it says "r"
// through it and waits to be signalled.
long spawn_on(const char *slave)
{
    long pid = fork();
    if (pid == 0) {
        syscall(__NR_setsid);
        long fd = open(slave, O_RDWR);
        if (fd < 0)
            exit(100);
        write(int(fd), "r", 1);
        for (;;) {
            old_timespec32 t = {10, 0};
            nanosleep(&t, nullptr);
        }
    }
    return pid;
}

// The settings record of TCGETS and TCSETS.
struct termios {
    unsigned c_iflag, c_oflag, c_cflag, c_lflag;
    unsigned char c_cc[19];
    unsigned char c_line;
    unsigned c_ispeed, c_ospeed;
};
static_assert(sizeof(termios) == 44);
constexpr unsigned TCGETS = 0x402C7413, TCSETS = 0x802C7414;
constexpr unsigned ICANON = 0x100, ECHO = 0x8, ISIG = 0x80, IEXTEN = 0x400, OPOST = 0x1;

long exact(int fd, char *buf, long n)
{
    long got = 0;
    while (got < n) {
        long r = read(fd, buf + got, unsigned(n - got));
        if (r <= 0)
            return r;
        got += r;
    }
    return got;
}

int bench(const char *arg)
{
    long rounds = 0;
    for (const char *c = arg; *c >= '0' && *c <= '9'; c++)
        rounds = rounds * 10 + (*c - '0');
    long failed = 0;
    long r = mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
    failed += r != 0 && r != -long(EBUSY);
    mkdir("/dev/pts", 0755);
    failed += mount("devpts", "/dev/pts", "devpts", 0, nullptr) != 0;
    long m = open("/dev/ptmx", O_RDWR | O_NOCTTY);
    int n = -1, zero = 0;
    failed += ioctl(int(m), TIOCGPTN, &n) != 0;
    failed += ioctl(int(m), TIOCSPTLCK, &zero) != 0;
    char slave[32];
    snprintf(slave, sizeof slave, "/dev/pts/%d", n);
    long s = open(slave, O_RDWR | O_NOCTTY);
    termios t = {};
    failed += ioctl(int(s), TCGETS, &t) != 0;
    t.c_iflag = 0;
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
    t.c_cc[5] = 1; // VMIN
    t.c_cc[7] = 0; // VTIME
    failed += ioctl(int(s), TCSETS, &t) != 0;
    static char out[64], in[64];
    for (int i = 0; i < 64; i++)
        out[i] = char('A' + i % 26);
    if (!failed)
        failed = bench_count::run("pty_bench", "rt", rounds, [&](long k, bench_count::span &c) {
            long bad = 0;
            c.start();
            for (long i = 0; i < k && !bad; i++) {
                bad += write(int(m), out, 64) != 64;
                bad += exact(int(s), in, 64) != 64;
                bad += write(int(s), in, 64) != 64;
                bad += exact(int(m), in, 64) != 64;
            }
            c.stop();
            return bad + (memcmp(in, out, 64) != 0);
        });
    printf("pty bench: %ld round trips, %ld failed\n", rounds, failed);
    rt_power_off();
    return 1;
}

} // namespace

// The directory's entries, sorted by name, on one line.
void show_dir(const char *dir)
{
    char names[8][32];
    int n = 0;
    long fd = open(dir, O_RDONLY | O_DIRECTORY);
    CHECK(fd >= 0);
    alignas(8) char buf[1024];
    while (fd >= 0) {
        long got = getdents64(int(fd), buf, sizeof buf);
        CHECK(got >= 0);
        if (got <= 0)
            break;
        for (long off = 0; off < got;) {
            auto *d = reinterpret_cast<dirent64 *>(buf + off);
            off += d->d_reclen;
            if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, "..") || n == 8 || strlen(d->d_name) >= 32)
                continue;
            memcpy(names[n++], d->d_name, strlen(d->d_name) + 1);
        }
    }
    if (fd >= 0)
        close(int(fd));
    for (int i = 1; i < n; i++)
        for (int j = i; j > 0 && strcmp(names[j - 1], names[j]) > 0; j--) {
            char t[32];
            memcpy(t, names[j], 32);
            memcpy(names[j], names[j - 1], 32);
            memcpy(names[j - 1], t, 32);
        }
    printf("pty: %s:", dir);
    for (int i = 0; i < n; i++)
        printf(" %s", names[i]);
    printf("\n");
    CHECK_EQ(n, 2);
}

int main(int argc, char **argv, char **)
{
    if (argc == 3 && !strcmp(argv[1], "bench"))
        return bench(argv[2]);
    char buf[256];
    long r = mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
    CHECK(r == 0 || r == -long(EBUSY));
    mkdir("/dev/pts", 0755);
    CHECK_EQ(mount("devpts", "/dev/pts", "devpts", 0, nullptr), 0l);

    struct stat64 st = {};
    CHECK_EQ(stat64("/dev/ptmx", &st), 0l);
    printf("pty: /dev/ptmx mode %04o rdev %u:%u\n", unsigned(st.st_mode & 07777), unsigned(st.st_rdev >> 8) & 0xfff,
           unsigned(st.st_rdev & 0xff));
    CHECK_EQ(unsigned(st.st_mode & 07777), 0666u);

    long m = open("/dev/ptmx", O_RDWR | O_NOCTTY);
    CHECK(m >= 0);
    int n = -1;
    CHECK_EQ(ioctl(int(m), TIOCGPTN, &n), 0l);
    char slave[32];
    snprintf(slave, sizeof slave, "/dev/pts/%d", n);
    printf("pty: slave %s\n", slave);
    // Locked until TIOCSPTLCK 0.
    r = open(slave, O_RDWR | O_NOCTTY);
    printf("pty: slave open while locked %ld\n", r);
    CHECK_EQ(r, -long(EIO));
    int zero = 0;
    CHECK_EQ(ioctl(int(m), TIOCSPTLCK, &zero), 0l);
    long s = open(slave, O_RDWR | O_NOCTTY);
    CHECK(s >= 0);

    // Master to slave: DEL erases "c"; the echo comes back with the erase sequence and CR LF.
    CHECK_EQ(write(int(m), "abc\x7f" "d\n", 6), 6l);
    long k = read(int(s), buf, sizeof buf - 1);
    buf[k > 0 ? k : 0] = '\0';
    show("slave read", buf, k);
    CHECK_STR(buf, "abd\n");
    k = read_n(int(m), buf, 9);
    show("master echo", buf, k);
    CHECK_STR(buf, "abc\b \bd\r\n");
    // Slave to master: the newline as CR LF.
    CHECK_EQ(write(int(s), "x\n", 2), 2l);
    k = read_n(int(m), buf, 3);
    show("master read", buf, k);
    CHECK_STR(buf, "x\r\n");

    // ^C from the master ends the foreground child of the slave's session.
    long c1 = spawn_on(slave);
    CHECK_EQ(read_n(int(m), buf, 1), 1l);
    CHECK_STR(buf, "r");
    CHECK_EQ(write(int(m), "\x03", 1), 1l);
    int status = -1;
    CHECK_EQ(wait4(int(c1), &status, 0, nullptr), c1);
    printf("pty: child after ^C status %d\n", status);
    CHECK_EQ(status, 2);
    read_n(int(m), buf, 2); // the echo "^C" and what hangup left
    // TIOCSIG: 9 refused, 2 delivered.
    long c2 = spawn_on(slave);
    long got = read_n(int(m), buf, 1);
    CHECK_EQ(got, 1l);
    r = ioctl(int(m), TIOCSIG, 9ul);
    printf("pty: TIOCSIG 9 %ld\n", r);
    CHECK_EQ(r, -long(EINVAL));
    CHECK_EQ(ioctl(int(m), TIOCSIG, 2ul), 0l);
    status = -1;
    CHECK_EQ(wait4(int(c2), &status, 0, nullptr), c2);
    printf("pty: child after TIOCSIG 2 status %d\n", status);
    CHECK_EQ(status, 2);

    // The window size set on the master, read on the slave.
    winsize ws = {24, 80, 0, 0}, back = {};
    CHECK_EQ(ioctl(int(m), TIOCSWINSZ, &ws), 0l);
    CHECK_EQ(ioctl(int(s), TIOCGWINSZ, &back), 0l);
    printf("pty: slave window %ux%u\n", back.ws_col, back.ws_row);
    CHECK_EQ(back.ws_row, 24);
    CHECK_EQ(back.ws_col, 80);

    // Packet mode: the slave's input flush reads as status 0x01.
    int one = 1;
    CHECK_EQ(ioctl(int(m), TIOCPKT, &one), 0l);
    CHECK_EQ(ioctl(int(s), TCFLSH, 0ul), 0l);
    k = read_n(int(m), buf, 1);
    printf("pty: packet status %ld byte 0x%02x\n", k, unsigned((unsigned char)buf[0]));
    CHECK_EQ(k, 1l);
    CHECK_EQ(unsigned((unsigned char)buf[0]), 0x01u);
    CHECK_EQ(ioctl(int(m), TIOCPKT, &zero), 0l);

    // TIOCGPTPEER: the slave without a path, reaching the master.
    long p = ioctl(int(m), TIOCGPTPEER, (unsigned long)(O_RDWR | O_NOCTTY));
    CHECK(p >= 0);
    CHECK_EQ(write(int(p), "p\n", 2), 2l);
    k = read_n(int(m), buf, 3);
    show("peer to master", buf, k);
    CHECK_STR(buf, "p\r\n");
    close(int(p));

    // The master's close hangs the slave up and removes its node.
    close(int(m));
    r = read(int(s), buf, sizeof buf);
    long w = write(int(s), "y", 1);
    long gone = stat64(slave, &st);
    printf("pty: after the master's close: read %ld write %ld stat %ld\n", r, w, gone);
    CHECK_EQ(r, 0l);
    CHECK_EQ(w, -long(EIO));
    CHECK_EQ(gone, -long(ENOENT));
    close(int(s));

    // The serial core's bus and its two drivers.
    mkdir("/sys", 0755);
    r = mount("sysfs", "/sys", "sysfs", 0, nullptr);
    CHECK(r == 0 || r == -long(EBUSY));
    show_dir("/sys/bus/serial-base/drivers");

    check_summary("pty");
    rt_power_off();
    return 1;
}
