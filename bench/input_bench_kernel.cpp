// The kernel side of the input benchmark: the input core and the event device started as the
// start-up starts them, a key device registered, its event device opened as a non-blocking
// reader through the character-device open, and the loop the benchmark times: a key press or
// release and its end of report per iteration, the reader's ring read empty every 16 reports
// (so that records are queued, never dropped) into one user page mapped for it.
#include <vorel/blkdev.h>
#include <vorel/cdev.h>
#include <vorel/device.h>
#include <vorel/fs.h>
#include <vorel/input.h>
#include <vorel/kobject.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/stat.h>
#include <vorel/string.h>

#include <uapi/vorel/fcntl.h>

void bench_blocking(void (*fn)(void *), void *arg);
void bench_workqueues_online();
void bench_map_user_page(vorel::u32 address);

namespace {

using namespace vorel;

constexpr u32 USER_PAGE = 0x10000000;

input_dev *bench_dev;
inode *bench_inode;
struct file *bench_file;


// The driver core's start-up waits for devtmpfs's thread: process 1 runs it.
int setup_result = -1;
void input_up(void *)
{
    if (!kernel_kobj)
        ksysfs_init();
    if (!devices_kset)
        driver_init();
    setup_result = input_init() ? -1 : evdev_init();
}

} // namespace

bool input_bench_setup()
{
    if (bench_file)
        return true;
    bench_workqueues_online();
    bench_blocking(input_up, nullptr);
    if (setup_result)
        return false;
    bench_dev = input_allocate_device();
    if (!bench_dev)
        return false;
    bench_dev->name = "bench-keys";
    input_set_capability(bench_dev, INPUT_TYPE_KEY, 30);
    if (input_register_device(bench_dev))
        return false;
    // The event device's number, and an open of it as a character device.
    device *ev = class_find_device(&input_class, nullptr, "event0", device_match_name);
    if (!ev)
        return false;
    bench_inode = static_cast<inode *>(kzalloc(sizeof(inode), GFP_KERNEL));
    bench_file = static_cast<struct file *>(kzalloc(sizeof(struct file), GFP_KERNEL));
    bench_inode->i_mode = S_IFCHR | 0600;
    bench_inode->i_rdev = ev->devt;
    INIT_LIST_HEAD(&bench_inode->i_devices);
    bench_file->f_flags = O_RDONLY | O_NONBLOCK;
    bench_file->f_inode = bench_inode;
    put_device(ev);
    if (chrdev_open(bench_inode, bench_file))
        return false;
    bench_map_user_page(USER_PAGE);
    return true;
}

// n reports of one key value each; the number of reports read back.
unsigned long input_bench_report(unsigned long long n)
{
    static int held;
    unsigned long read = 0;
    char *buf = reinterpret_cast<char *>(uintptr_t(USER_PAGE));
    for (unsigned long long i = 0; i < n; i++) {
        held ^= 1;
        input_event(bench_dev, INPUT_TYPE_KEY, 30, held);
        input_event(bench_dev, INPUT_TYPE_SYNC, INPUT_SYNC_REPORT, 0);
        if ((i & 15) == 15) {
            loff_t pos = 0;
            ssize_t got = bench_file->f_op->read(bench_file, buf, 4096, &pos);
            read += got > 0 ? unsigned(got) / 32 : 0;
        }
    }
    return read;
}
