// One open line of the test driver for the input, ioctl and job-control tests: the driver's
// operations extended with throttling, flow, break, modem-line and hangup records; input fed
// through the port's flip buffers and the flip worker, as a driver's receive path feeds it;
// reads, writes and ioctls through the file, with ioctl arguments in user memory.
#pragma once

#include "tty_env.h"

#include <cstring>
#include <memory>
#include <tests/shared/user_memory.h>
#include <vorel/jiffies.h>
#include <vorel/poll.h>
#include <vorel/serial.h>
#include <vorel/uaccess.h>

namespace tty_test {

struct line_log {
    int throttles = 0, unthrottles = 0, stops = 0, starts = 0, flushes = 0, hangups = 0;
    std::vector<std::pair<int, unsigned long>> breaks; // state, jiffies
    unsigned set = 0, clear = 0;
    int break_result = 0;
};
inline line_log logs[TEST_LINES];

inline void xdrv_throttle(tty_struct *tty) { logs[tty->index].throttles++; }
inline void xdrv_unthrottle(tty_struct *tty) { logs[tty->index].unthrottles++; }
inline void xdrv_stop(tty_struct *tty) { logs[tty->index].stops++; }
inline void xdrv_start(tty_struct *tty) { logs[tty->index].starts++; }
inline void xdrv_flush_buffer(tty_struct *tty) { logs[tty->index].flushes++; }
inline void xdrv_hangup(tty_struct *tty)
{
    logs[tty->index].hangups++;
    tty_port_hangup(&lines[tty->index].port);
}
inline int xdrv_break_ctl(tty_struct *tty, int state)
{
    logs[tty->index].breaks.push_back({state, vorel::jiffies});
    return logs[tty->index].break_result;
}
inline int xdrv_tiocmset(tty_struct *tty, unsigned set, unsigned clear)
{
    logs[tty->index].set = set;
    logs[tty->index].clear = clear;
    return 0;
}
inline int xdrv_tiocmget(tty_struct *) { return 0x166; }
// Closes through the port: a hung-up file's own close is not counted again.
inline void xdrv_close(tty_struct *tty, struct file *filp)
{
    line_of(tty)->closes++;
    tty_port *port = &lines[tty->index].port;
    if (tty_port_close_start(port, tty, filp)) {
        tty_port_close_end(port, tty);
        tty_port_tty_set(port, nullptr);
    }
}
inline int xdrv_open(tty_struct *tty, struct file *filp)
{
    line_of(tty)->opens++;
    tty_port *port = &lines[tty->index].port;
    port->count++;
    tty_port_tty_set(port, tty);
    return 0;
}

inline constexpr tty_operations xdrv_ops = {
    .lookup = nullptr, .install = nullptr, .remove = nullptr, .open = xdrv_open, .close = xdrv_close,
    .shutdown = nullptr, .cleanup = nullptr, .write = tdrv_write, .put_char = nullptr, .flush_chars = nullptr,
    .write_room = tdrv_write_room, .chars_in_buffer = nullptr, .ioctl = nullptr, .compat_ioctl = nullptr,
    .set_termios = nullptr, .throttle = xdrv_throttle, .unthrottle = xdrv_unthrottle, .stop = xdrv_stop,
    .start = xdrv_start, .hangup = xdrv_hangup, .break_ctl = xdrv_break_ctl, .flush_buffer = xdrv_flush_buffer,
    .ldisc_ok = nullptr, .set_ldisc = nullptr, .wait_until_sent = nullptr, .send_xchar = nullptr,
    .tiocmget = xdrv_tiocmget, .tiocmset = xdrv_tiocmset,
};

// The ioctl with its argument copied to user memory and back.
inline long uioctl(struct file *f, unsigned cmd, void *data, size_t len)
{
    void *u = test_user::place(data, len);
    long r = f->f_op->ioctl(f, cmd, reinterpret_cast<unsigned long>(u));
    std::string back = test_user::read(u, len);
    std::memcpy(data, back.data(), len);
    return r;
}
inline long uioctl_int(struct file *f, unsigned cmd, int *v) { return uioctl(f, cmd, v, sizeof *v); }
inline long kioctl(struct file *f, unsigned cmd, unsigned long arg) { return f->f_op->ioctl(f, cmd, arg); }

constexpr unsigned TCGETS = 0x402C7413, TCSETS = 0x802C7414, TCFLSH = 0x2000741F, TCXONC = 0x2000741E;
constexpr unsigned TIOCINQ = 0x4004667f, TIOCOUTQ = 0x40047473, TIOCSTI = 0x5412;

// Input through the flip buffers: the bytes (with flags when given), pushed and taken by the
// worker before returning.
inline void feed(tty_struct *tty, const std::string &bytes, const std::string &flags = "")
{
    tty_port *port = tty->port;
    size_t n = flags.empty()
                   ? tty_insert_flip_string(port, reinterpret_cast<const u8 *>(bytes.data()), bytes.size())
                   : tty_insert_flip_string_flags(port, reinterpret_cast<const u8 *>(bytes.data()),
                                                  reinterpret_cast<const u8 *>(flags.data()), bytes.size());
    EXPECT_EQ(n, bytes.size());
    tty_flip_buffer_push(port);
    tty_buffer_flush_work(port);
}

// A read of at most n bytes: the bytes, or "<err>" for an error.
inline std::string read_k(struct file *f, size_t n = 256)
{
    std::string buf(n, '\0');
    loff_t pos = 0;
    vorel::ssize_t r = kernel_read(f, buf.data(), n, &pos);
    if (r < 0)
        return "<" + std::to_string(r) + ">";
    buf.resize(size_t(r));
    return buf;
}

// A registered driver of the extended operations with one line open through the VFS.
struct open_line {
    tty_driver *d = nullptr;
    std::unique_ptr<node_dir> nodes;
    dentry *node = nullptr;
    struct file *f = nullptr;
    tty_struct *tty = nullptr;
    test_line *l = nullptr;
    line_log *log = nullptr;

    explicit open_line(int flags = O_RDWR | O_NONBLOCK | O_NOCTTY, unsigned idx = 0, unsigned long drv_flags = 0)
    {
        d = make_driver(drv_flags);
        tty_set_operations(d, &xdrv_ops);
        for (auto &g : logs)
            g = line_log{};
        EXPECT_EQ(tty_register_driver(d), 0);
        nodes = std::make_unique<node_dir>();
        node = nodes->mknod(("ttyQ" + std::to_string(idx)).c_str(), MKDEV(4, 64 + idx));
        if (flags >= 0) {
            f = nodes->open(node, flags);
            EXPECT_FALSE(IS_ERR(f));
            tty = file_tty(f);
        }
        l = &lines[idx];
        log = &logs[idx];
    }
    struct file *reopen(int flags) { return nodes->open(node, flags); }
    ktermios get()
    {
        ktermios t{};
        EXPECT_EQ(uioctl(f, TCGETS, &t, sizeof t), 0);
        return t;
    }
    void set(const ktermios &t)
    {
        ktermios c = t;
        EXPECT_EQ(uioctl(f, TCSETS, &c, sizeof c), 0);
    }
    // Non-canonical input without echo, VMIN 1.
    void raw()
    {
        ktermios t = get();
        t.c_lflag &= ~(ICANON | ECHO | ISIG);
        set(t);
    }
    ~open_line()
    {
        if (f)
            close_file(f);
        flush_workqueue(system_wq);
        nodes.reset();
        drop_driver(d);
    }
};

} // namespace tty_test
