// The input handlers' character devices on the booted kernel: a test tree as the root of
// process 1 with the driver core, the input core and the handlers a test asks for up, nodes
// of the tree with a handler device's number opened through the VFS, and reads and ioctls on
// them from user memory.
#pragma once

#include "tests/input/input_env.h"

#include <tests/files/files_env.h>
#include <tests/shared/user_memory.h>

#include <vorel/blkdev.h>
#include <vorel/cdev.h>
#include <vorel/file.h>
#include <vorel/ioctl.h>
#include <vorel/read_write.h>

#include <uapi/vorel/fcntl.h>

#include <set>

namespace input_test {

// Runs body as process 1 in a test tree, with the driver core, the input core and each of
// the handlers' start-ups (each run once a process) up.
inline void run_chardev(std::initializer_list<int (*)()> handlers, std::function<void(files_test::tree &)> body)
{
    files_test::run([&] {
        static std::set<int (*)()> started;
        if (!kernel_kobj)
            ksysfs_init();
        if (!devices_kset)
            driver_init();
        if (!input_up)
            ASSERT_EQ(input_init(), 0);
        input_up = true;
        for (int (*init)() : handlers)
            if (started.insert(init).second)
                ASSERT_EQ(init(), 0);
        files_test::tree t;
        body(t);
        files_test::settle_fput();
    });
}

// The handle of an input device from the handler named handler.
inline input_handle *handle_of(input_dev *dev, const char *handler)
{
    for (input_handle *h : list_entries(&dev->h_list, &input_handle::d_node))
        if (!vorel::strcmp(h->handler->name, handler))
            return h;
    return nullptr;
}

inline std::string handle_name(input_dev *dev, const char *handler)
{
    input_handle *h = handle_of(dev, handler);
    return h ? h->name : "";
}

// The number of the input class device named name (0 when there is none).
inline u32 devt_of(const std::string &name)
{
    device *d = class_find_device(&input_class, nullptr, name.c_str(), device_match_name);
    if (!d)
        return 0;
    u32 devt = d->devt;
    put_device(d);
    return devt;
}

// Opens a new node of the tree with the device number devt.
inline long open_node(files_test::tree &t, u32 devt, int flags = O_RDONLY)
{
    static int nodes;
    EXPECT_NE(devt, 0u);
    std::string node = "node" + std::to_string(nodes++);
    dentry *d = t.add(t.R, node.c_str(), S_IFCHR | 0600, &def_chr_fops);
    d->d_inode->i_rdev = devt;
    return ksys_open(files_test::upath(node.c_str()), flags, 0);
}

// The class device of the handler's handle of dev, opened.
inline long open_handle(files_test::tree &t, input_dev *dev, const char *handler, int flags = O_RDONLY)
{
    return open_node(t, devt_of(handle_name(dev, handler)), flags);
}

// A page of user memory for reads and writes.
inline char *ubuf()
{
    static char *b;
    if (!b)
        b = static_cast<char *>(test_user::place(nullptr, 8192));
    return b;
}

inline long ioctl_on(long fd, unsigned cmd, unsigned long arg)
{
    struct file *f = fget(unsigned(fd));
    long r = vfs_ioctl(f, cmd, arg);
    fput(f);
    return r;
}
// An ioctl whose argument is user memory holding data; the memory is returned in out.
inline long ioctl_mem(long fd, unsigned cmd, const void *data, size_t len, std::string *out = nullptr)
{
    void *u = test_user::place(data, len);
    long r = ioctl_on(fd, cmd, reinterpret_cast<unsigned long>(u));
    if (out)
        *out = test_user::read(u, len);
    return r;
}
inline long ioctl_int(long fd, unsigned cmd, int v) { return ioctl_mem(fd, cmd, &v, sizeof v); }

// Reports the values on dev.
inline void report(input_dev *dev, std::initializer_list<ev> vals)
{
    for (auto &v : vals)
        input_event(dev, v.type, v.code, v.value);
}

} // namespace input_test
