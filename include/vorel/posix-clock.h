// Dynamic POSIX clocks (kernel/time/posix-clock.cpp): a driver publishes a clock as a character
// device; programs open it, read, poll and control it with ioctl, and use the open descriptor as a
// clock id, ((~fd) << 3) | 3, for the POSIX clock calls.
#pragma once

#include <vorel/cdev.h>
#include <vorel/fs.h>
#include <vorel/posix-timers.h>
#include <vorel/rwsem.h>
#include <vorel/time64.h>
#include <vorel/types.h>

struct __kernel_timex;

namespace vorel {

struct device;
struct module;
struct poll_table_struct;
struct posix_clock;
struct posix_clock_context;

// The driver's operations, in slot order; a null slot is not supported.
struct posix_clock_ops {
    module *owner;
    int (*clock_adjtime)(posix_clock *pc, ::__kernel_timex *tx);
    int (*clock_gettime)(posix_clock *pc, timespec64 *ts);
    int (*clock_getres)(posix_clock *pc, timespec64 *ts);
    int (*clock_settime)(posix_clock *pc, const timespec64 *ts);
    long (*ioctl)(posix_clock_context *pccontext, unsigned int cmd, unsigned long arg);
    int (*open)(posix_clock_context *pccontext, fmode_t f_mode);
    unsigned int (*poll)(posix_clock_context *pccontext, struct file *file, poll_table_struct *wait);
    int (*release)(posix_clock_context *pccontext);
    ssize_t (*read)(posix_clock_context *pccontext, unsigned int flags, char *buf, size_t cnt);
};

// Embedded by its owner.  Every operation holds rwsem for reading; unregistering takes it for
// writing to mark the clock a zombie, after which operations on still-open files fail.
struct posix_clock {
    posix_clock_ops ops;
    ::vorel::cdev cdev;
    device *dev;
    ::vorel::rwsem rwsem;
    bool zombie;
};

// One per open file: the clock, the file and a word for the driver.
struct posix_clock_context {
    posix_clock *clk;
    struct file *fp;
    void *private_clkdata;
};

// Adds the clock's character device for dev (whose devt names it): 0 or the error, logged.
int posix_clock_register(posix_clock *clk, device *dev);
// Deletes the character device, marks the clock a zombie and drops the device reference.
void posix_clock_unregister(posix_clock *clk);

// The kind of the descriptor clock ids (the clock calls' slots).
extern const posix_clock_kind clock_posix_dynamic;

// The clock id of descriptor fd, and back.
constexpr int make_fd_clockid(int fd) { return int((~unsigned(fd)) << 3) | CLOCKFD; }
constexpr unsigned int clockid_to_fd(int clk) { return ~unsigned(clk >> 3); }

} // namespace vorel
