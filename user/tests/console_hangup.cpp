// /dev/console after a session on the console's line ends, run as /init on the console: a child
// makes a session, opens the USB Gecko line as its controlling terminal and exits, which hangs
// the line up; the program's own /dev/console descriptors (0, 1 and 2, opened by the kernel for
// /init) still write, and a fresh open of the line works.  Powers off at the end.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/unistd.h>

namespace {

constexpr unsigned long TIOCSCTTY_ = 0x540E, TIOCGSID_ = 0x5429;
constexpr const char *LINE = "/dev/usbgeckocon0";

long write_text(int fd, const char *text) { return write(fd, text, strlen(text)); }

} // namespace

int main(int, char **, char **)
{
    check_case("session on the line");
    long pid = fork();
    if (pid == 0) {
        if (syscall(__NR_setsid) < 0)
            exit(1);
        long fd = open(LINE, O_RDWR);
        if (fd < 0)
            exit(2);
        if (ioctl(int(fd), TIOCSCTTY_, 0) < 0)
            exit(3);
        int sid = 0;
        if (ioctl(int(fd), TIOCGSID_, (unsigned long)&sid) < 0 || sid != getpid())
            exit(4);
        write_text(int(fd), "console_hangup: the child leads a session on the line\n");
        exit(0); // the session leader's exit hangs the line up
    }
    CHECK(pid > 0);
    int status = -1;
    CHECK_EQ(wait4(int(pid), &status, 0, nullptr), pid);
    CHECK_EQ(status, 0);
    // The descriptors of /dev/console are not hung up with the line.
    const char *msg = "console_hangup: descriptor 1 still prints\n";
    long n = write_text(1, msg);
    CHECK_EQ(n, long(strlen(msg)));
    msg = "console_hangup: descriptor 2 still prints\n";
    CHECK_EQ(write_text(2, msg), long(strlen(msg)));
    long fd = open(LINE, O_RDWR | O_NOCTTY);
    CHECK(fd >= 0);
    msg = "console_hangup: the line opens again\n";
    CHECK_EQ(write_text(int(fd), msg), long(strlen(msg)));
    close(int(fd));
    check_case(nullptr);
    int result = check_summary("console_hangup");
    if (getpid() == 1)
        rt_power_off();
    return result;
}
