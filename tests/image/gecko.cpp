// The USB Gecko console and the reboot call on the console.  gecko_console brings up what the
// start-up's initcalls would (the terminal core, the SPI bus, the EXI controller on the tree's
// devices and the usbgecko driver), so that the adapter wiisim plugs in becomes the console,
// then opens /dev/console through the VFS and writes a line through the usbgecko line, which
// wiisim prints; gecko_bench measures write(2) from user mode to it.  reboot_power_off and reboot_restart make the reboot call from user mode: the
// refused forms first (a wrong magic word, an unknown command, a restart text at an unmapped
// address), which return, then the command that takes the machine down.
#include "image_test.h"
#include "tty_image.h"
#include "user_space.h"
#include "wq_online.h"

#include <asm/time.h>
#include <vorel/device.h>
#include <vorel/fdtable.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/mount.h>
#include <vorel/of_platform.h>
#include <vorel/ramfs.h>
#include <vorel/spi.h>
#include <vorel/string.h>
#include <vorel/tty.h>
#include <uapi/vorel/reboot.h>

#include "drivers/spi/spi-gamecube-exi.h"
#include "drivers/tty/usbgecko.h"
#include "sim/machine/machine_table.h"

namespace vorel {

namespace {

const of_device_id hollywood_bus[] = {{.compatible = "nintendo,hollywood"}, {}};

constinit bool gecko_up = false;

int gecko_image_up()
{
    if (gecko_up)
        return 0;
    int err = tty_image_up();
    if (!err)
        err = of_platform_populate(nullptr, hollywood_bus, nullptr, nullptr);
    if (!err)
        err = spi_init();
    if (!err)
        err = exi_spi_driver_init();
    if (!err)
        err = ug_init_module();
    gecko_up = !err;
    return err;
}

int gecko_console_body()
{
    IMAGE_CHECK(gecko_image_up() == 0);
    IMAGE_CHECK(ug_tty_driver != nullptr);
    vfsmount *mnt = kern_mount(&ramfs_fs_type);
    IMAGE_CHECK(!IS_ERR(mnt));
    struct file *f = tty_open_console(mnt);
    IMAGE_CHECK(!IS_ERR(f));
    tty_struct *tty = file_tty(f);
    printk(KERN_INFO "gecko-console: /dev/console is %s\n", tty_name(tty));
    IMAGE_CHECK(tty->driver == ug_tty_driver);
    static const char line[] = "gecko-console: this line went through /dev/console\n";
    loff_t pos = 0;
    ssize_t n = kernel_write(f, line, sizeof(line) - 1, &pos);
    IMAGE_CHECK(n == ssize_t(sizeof(line) - 1));
    __fput_sync(f);
    flush_workqueue(system_wq);
    IMAGE_CHECK(ug_tty_driver->ttys[tty->index] == nullptr);
    kern_unmount(mnt);
    printk(KERN_INFO "gecko-console: wrote %d bytes, line closed\n", int(n));
    return 0;
}

// Guest instructions per byte of write(2) from user mode to /dev/console on the usbgecko line:
// rounds of 64-byte writes through the sc probe, less as many rounds of getpid through it (the
// probe's own cost).
constexpr unsigned BENCH_ROUNDS = 50;
constexpr unsigned long BENCH_BUF = image::USER_DATA + 0x400;

int gecko_bench_body()
{
    IMAGE_CHECK(gecko_image_up() == 0);
    vfsmount *mnt = kern_mount(&ramfs_fs_type);
    IMAGE_CHECK(!IS_ERR(mnt));
    struct file *f = tty_open_console(mnt);
    IMAGE_CHECK(!IS_ERR(f));
    int fd = get_unused_fd_flags(0);
    IMAGE_CHECK(fd >= 0);
    fd_install(unsigned(fd), f);
    image::user_world w;
    IMAGE_CHECK(image::user_world_begin(&w));
    memset(w.data + (BENCH_BUF - image::USER_DATA), '=', 63);
    w.data[BENCH_BUF - image::USER_DATA + 63] = '\n';
    const u32 wargs[] = {u32(fd), u32(BENCH_BUF), 64};
    IMAGE_CHECK(image::sc_probe_call(&w, 4, wargs, 3) == 64);
    u64 t0 = get_tb();
    for (unsigned i = 0; i < BENCH_ROUNDS; i++)
        IMAGE_CHECK(image::sc_probe_call(&w, 4, wargs, 3) == 64);
    u64 t1 = get_tb();
    for (unsigned i = 0; i < BENCH_ROUNDS; i++)
        IMAGE_CHECK(image::sc_probe_call(&w, 20, nullptr, 0) > 0);
    u64 t2 = get_tb();
    image::user_world_end(&w);
    IMAGE_CHECK(close_fd(unsigned(fd)) == 0);
    flush_workqueue(system_wq);
    kern_unmount(mnt);
    u64 ticks = (t1 - t0) > (t2 - t1) ? (t1 - t0) - (t2 - t1) : 0;
    u64 per100 = ticks * sim::cpu_table.instructions_per_tick * 100 / (u64(BENCH_ROUNDS) * 64);
    printk(KERN_INFO "bench: write(2) of 64 bytes from user mode to /dev/console on the usbgecko line: "
                     "%lu.%02lu guest instructions per byte\n",
           static_cast<unsigned long>(per100 / 100), static_cast<unsigned long>(per100 % 100));
    return 0;
}

// A call that must be refused, from user mode: the error it returns.
s32 reboot_call(image::user_world *w, u32 m1, u32 m2, u32 cmd, u32 arg)
{
    const u32 args[] = {m1, m2, cmd, arg};
    return image::sc_probe_call(w, 88, args, 4);
}

int reboot_body(u32 cmd)
{
    image::user_world w;
    IMAGE_CHECK(image::user_world_begin(&w));
    s32 r = reboot_call(&w, REBOOT_MAGIC1 + 1, REBOOT_MAGIC2, cmd, 0);
    printk(KERN_INFO "reboot-test: wrong magic: %d\n", r);
    IMAGE_CHECK(r == -EINVAL);
    r = reboot_call(&w, REBOOT_MAGIC1, REBOOT_MAGIC2, 0x12345678, 0);
    printk(KERN_INFO "reboot-test: unknown command: %d\n", r);
    IMAGE_CHECK(r == -EINVAL);
    r = reboot_call(&w, REBOOT_MAGIC1, REBOOT_MAGIC2C, REBOOT_CMD_RESTART2, 0x7ff00000);
    printk(KERN_INFO "reboot-test: restart text at an unmapped address: %d\n", r);
    IMAGE_CHECK(r == -EFAULT);
    printk(KERN_INFO "reboot-test: command 0x%08x\n", cmd);
    r = reboot_call(&w, REBOOT_MAGIC1, REBOOT_MAGIC2A, cmd, 0);
    image::user_world_end(&w);
    printk(KERN_ERR "reboot-test: the call returned %d\n", r);
    return 1;
}

int reboot_power_off_body() { return reboot_body(REBOOT_CMD_POWER_OFF); }
int reboot_restart_body() { return reboot_body(REBOOT_CMD_RESTART); }

} // namespace

IMAGE_TEST(gecko_console) { return image_run_with_workqueues(gecko_console_body); }
IMAGE_TEST(gecko_bench) { return image_run_with_workqueues(gecko_bench_body); }
IMAGE_TEST(reboot_power_off) { return image_run_with_workqueues(reboot_power_off_body); }
IMAGE_TEST(reboot_restart) { return image_run_with_workqueues(reboot_restart_body); }

} // namespace vorel
