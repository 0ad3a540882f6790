// The serial core on the console: the routine brings up the terminal core and the serial-base
// bus as the start-up would, registers the test UART's drivers (tests/shared/test_uart.h) and a
// platform device "test-uart" with its registers and an interrupt line of its own, which the
// probe adds as ttyTU0 (the core reports it); it opens the line through the VFS, switches it to
// raw input and the UART to loop-back, writes 64 bytes, raises the UART's interrupt and reads
// the same 64 bytes back through n_tty; then it closes the line and removes the device, the
// port and the drivers.  Each step is printed as a "serial: " line.
#include "image_test.h"
#include "tty_image.h"
#include "wq_online.h"

#include <tests/shared/test_uart.h>
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/mnt_idmapping.h>
#include <vorel/mount.h>
#include <vorel/namei.h>
#include <vorel/ramfs.h>
#include <vorel/string.h>
#include <uapi/vorel/fcntl.h>

namespace vorel {

namespace {

constexpr u32 SERIAL_MMIO = 0x0d810000;
constexpr size_t SERIAL_BYTES = 64;
constinit u8 serial_sent[SERIAL_BYTES] = {};
constinit u8 serial_got[SERIAL_BYTES * 2] = {};

struct file *serial_open_line(vfsmount *mnt)
{
    const char *n = "ttyTU0";
    hashed_name q = {u32(strlen(n)), 0, reinterpret_cast<const unsigned char *>(n)};
    dentry *d = start_creating_noperm(mnt->mnt_root, &q);
    if (IS_ERR(d))
        return ERR_CAST<struct file>(d);
    int err = vfs_mknod(&nop_mnt_idmap, mnt->mnt_root->d_inode, d, S_IFCHR | 0600,
                        MKDEV(unsigned(test_uart::MAJOR_NR), unsigned(test_uart::MINOR_FIRST)), nullptr);
    end_dirop(d);
    if (err)
        return ERR_PTR<struct file>(err);
    path root = {mnt, mnt->mnt_root};
    return file_open_root(&root, n, O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
}

int serial_core_body()
{
    IMAGE_CHECK(tty_image_up() == 0);
    if (!serial_base_initialized)
        IMAGE_CHECK(serial_base_init() == 0);
    printk(KERN_INFO "serial: serial-base bus up\n");
    int irq = test_uart::alloc_irq(100);
    IMAGE_CHECK(irq > 0);
    IMAGE_CHECK(test_uart::driver_up() == 0);
    printk(KERN_INFO "serial: driver %s registered at %d:%d\n", test_uart::tu_driver.driver_name,
           test_uart::MAJOR_NR, test_uart::MINOR_FIRST);

    resource res[2] = {};
    res[0] = {SERIAL_MMIO, SERIAL_MMIO + 0xff, "regs", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
    res[1] = {resource_size_t(irq), resource_size_t(irq), "irq", IORESOURCE_IRQ, 0, nullptr, nullptr, nullptr};
    platform_device_info info = {};
    info.name = "test-uart";
    info.id = 0;
    info.res = res;
    info.num_res = 2;
    platform_device *pdev = platform_device_register_full(&info);
    IMAGE_CHECK(!IS_ERR(pdev));
    test_uart::tu_port *p = test_uart::probed[0];
    IMAGE_CHECK(p && p->port.type == test_uart::PORT_TESTUART);
    printk(KERN_INFO "serial: port %s on %s, controller %s\n", p->port.name, dev_name(&p->port.port_dev->dev),
           dev_name(p->port.port_dev->dev.parent));

    vfsmount *mnt = kern_mount(&ramfs_fs_type);
    IMAGE_CHECK(!IS_ERR(mnt));
    struct file *f = serial_open_line(mnt);
    IMAGE_CHECK(!IS_ERR(f));
    tty_struct *tty = file_tty(f);
    printk(KERN_INFO "serial: opened %s\n", tty_name(tty));

    // Raw input without echo, then the UART's loop-back.
    ktermios t = tty->termios;
    t.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
    t.c_iflag &= ~(ICRNL | IXON);
    t.c_oflag &= ~OPOST;
    t.c_cc[VMIN] = 1;
    IMAGE_CHECK(tty_set_termios(tty, &t) == 0);
    IMAGE_CHECK(tty->ops->tiocmset(tty, TIOCM_LOOP, 0) == 0);

    for (size_t i = 0; i < SERIAL_BYTES; i++)
        serial_sent[i] = u8(i * 37 + 1);
    loff_t pos = 0;
    ssize_t n = kernel_write(f, serial_sent, SERIAL_BYTES, &pos);
    IMAGE_CHECK(n == ssize_t(SERIAL_BYTES));
    test_uart::raise(unsigned(irq));
    tty_buffer_flush_work(tty->port);
    pos = 0;
    ssize_t r = kernel_read(f, serial_got, sizeof serial_got, &pos);
    IMAGE_CHECK(r == ssize_t(SERIAL_BYTES) && memcmp(serial_got, serial_sent, SERIAL_BYTES) == 0);
    printk(KERN_INFO "serial: %d bytes through loop-back and n_tty, tx %u rx %u\n", int(r), p->port.icount.tx,
           p->port.icount.rx);

    __fput_sync(f);
    flush_workqueue(system_wq);
    kern_unmount(mnt);
    platform_device_unregister(pdev);
    IMAGE_CHECK(test_uart::probed[0] == nullptr && test_uart::tu_driver.state[0].uart_port == nullptr);
    printk(KERN_INFO "serial: port removed\n");
    test_uart::driver_down();
    IMAGE_CHECK(test_uart::tu_driver.tty_driver == nullptr);
    printk(KERN_INFO "serial: driver removed\n");
    irq_free_desc(unsigned(irq));
    return 0;
}

} // namespace

IMAGE_TEST(serial_core) { return image_run_with_workqueues(serial_core_body); }

} // namespace vorel
