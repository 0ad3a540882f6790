// The kernel side of the n_tty receive benchmark: a terminal of a driver that may deliver raw
// bytes untouched, its n_tty opened, and the loops the benchmark times: 4 KiB blocks received
// in real-raw mode and in canonical mode (64-byte lines, no echo), the input reset after
// each block.
#include <vorel/device.h>
#include <vorel/err.h>
#include <vorel/kobject.h>
#include <vorel/string.h>
#include <vorel/tty.h>
#include <vorel/tty_port.h>

void bench_blocking(void (*fn)(void *), void *arg);
void bench_workqueues_online();

namespace {

using namespace vorel;

ssize_t nbench_write(tty_struct *, const u8 *, size_t count) { return ssize_t(count); }
unsigned nbench_write_room(tty_struct *) { return 4096; }
constexpr tty_operations nbench_ops = {.write = nbench_write, .write_room = nbench_write_room};

tty_port nbench_port;
tty_struct *nbench_tty;
u8 block[4096];

void set_mode(bool canonical)
{
    ktermios t = tty_std_termios;
    if (canonical) {
        t.c_lflag &= ~ECHO;
    } else {
        t.c_iflag = 0;
        t.c_lflag = 0;
    }
    tty_set_termios(nbench_tty, &t);
}

// The driver core's start-up makes devtmpfs's thread and waits for it: a blocking step, so
// process 1 runs it (with kthreadd there to make the thread).
void driver_core_up(void *)
{
    if (!kernel_kobj)
        ksysfs_init();
    if (!devices_kset)
        driver_init();
}

} // namespace

bool n_tty_bench_setup()
{
    if (nbench_tty)
        return true;
    bench_workqueues_online();
    bench_blocking(driver_core_up, nullptr);
    if (tty_class_init() || n_tty_init())
        return false;
    tty_driver *d = tty_alloc_driver(1, TTY_DRIVER_REAL_RAW);
    if (IS_ERR(d))
        return false;
    d->driver_name = "bench";
    d->name = "ttyB";
    d->type = TTY_DRIVER_TYPE_SERIAL;
    d->init_termios = tty_std_termios;
    tty_set_operations(d, &nbench_ops);
    tty_port_init(&nbench_port);
    tty_struct *tty = alloc_tty_struct(d, 0);
    if (!tty)
        return false;
    tty->termios = tty_std_termios;
    tty->port = &nbench_port;
    nbench_port.itty = tty;
    if (tty->ldisc->ops->open(tty))
        return false;
    nbench_tty = tty;
    for (size_t i = 0; i < sizeof block; i++)
        block[i] = (i % 64 == 63) ? '\n' : u8('a' + i % 26);
    return true;
}

// n blocks of 4 KiB: the bytes taken.
unsigned long n_tty_bench_receive(unsigned long long n, bool canonical)
{
    set_mode(canonical);
    const tty_ldisc_ops *ops = nbench_tty->ldisc->ops;
    unsigned long taken = 0;
    for (unsigned long long i = 0; i < n; i++) {
        ops->receive_buf(nbench_tty, block, nullptr, sizeof block);
        taken += nbench_tty->receive_room;
        ops->flush_buffer(nbench_tty);
    }
    return taken;
}
