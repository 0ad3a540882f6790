// n_null, the last-resort line discipline: it discards everything, refusing reads and writes.
#include <vorel/bug.h>
#include <vorel/init.h>
#include <vorel/tty.h>

namespace vorel {

namespace {

ssize_t n_null_read(tty_struct *, struct file *, u8 *, size_t, void **, unsigned long) { return -EOPNOTSUPP; }
ssize_t n_null_write(tty_struct *, struct file *, const u8 *, size_t) { return -EOPNOTSUPP; }

constinit tty_ldisc_ops null_ldisc = {
    .name = "n_null",
    .num = N_NULL,
    .open = nullptr,
    .close = nullptr,
    .flush_buffer = nullptr,
    .read = n_null_read,
    .write = n_null_write,
};

} // namespace

int n_null_init()
{
    WARN_ON(tty_register_ldisc(&null_ldisc));
    return 0;
}
device_initcall(n_null_init);

} // namespace vorel
