// NVMEM tests on the booted kernel with the driver core: a provider backed by an array that
// logs every call the framework makes, a parent device for it, the "nvmem" buses registered
// once, device trees built with libfdt and swapped in as the kernel's tree, and sysfs readers
// at an offset.
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/base/driver_core_env.h"
#include "tests/shared/fdt_writer.h"
#include "tests/shared/swapped_tree.h"

#include <vorel/nvmem-consumer.h>
#include <vorel/nvmem-provider.h>
#include <vorel/of.h>
#include <vorel/of_fdt.h>

namespace nvmem_test {

using namespace vorel;
using namespace dcore_test;

// An array-backed provider; every call is logged as "r OFF+LEN" or "w OFF+LEN".
struct array_provider {
    std::vector<u8> mem;
    std::vector<std::string> calls;
    explicit array_provider(size_t size) : mem(size)
    {
        for (size_t i = 0; i < size; i++)
            mem[i] = u8(i);
    }
    static int read(void *priv, unsigned int off, void *val, size_t bytes)
    {
        auto *p = static_cast<array_provider *>(priv);
        p->calls.push_back("r " + std::to_string(off) + "+" + std::to_string(bytes));
        std::memcpy(val, p->mem.data() + off, bytes);
        return 0;
    }
    static int write(void *priv, unsigned int off, void *val, size_t bytes)
    {
        auto *p = static_cast<array_provider *>(priv);
        p->calls.push_back("w " + std::to_string(off) + "+" + std::to_string(bytes));
        std::memcpy(p->mem.data() + off, val, bytes);
        return 0;
    }
    nvmem_config config(device *dev, const char *name = "tnv", int id = NVMEM_DEVID_NONE)
    {
        nvmem_config c = {};
        c.dev = dev;
        c.name = name;
        c.id = id;
        c.size = int(mem.size());
        c.reg_read = read;
        c.reg_write = write;
        c.priv = this;
        return c;
    }
};

using fdt_test::blob_writer;

using fdt_test::swapped_tree;

// A registered parent device for providers (not on a bus).
struct parent_device {
    device *dev;
    explicit parent_device(const char *name, device_node *np = nullptr)
    {
        dev = new_device(name, nullptr);
        dev->of_node = np;
        EXPECT_EQ(device_add(dev), 0);
    }
    ~parent_device() { device_unregister(dev); }
};

inline void ensure_nvmem_buses()
{
    static bool done;
    if (!done)
        ASSERT_EQ(nvmem_init(), 0);
    done = true;
}

inline void nvmem_run(std::function<void()> body)
{
    dcore_test::run([&] {
        ensure_nvmem_buses();
        body();
    });
}

inline vorel::ssize_t pread_file(const std::string &path, std::string *out, size_t len, loff_t pos)
{
    struct file *f = sysfs_open(path.c_str(), O_RDONLY);
    if (IS_ERR(f))
        return PTR_ERR(f);
    std::string buf(len, '\0');
    vorel::ssize_t n = sysfs_pread(f, buf.data(), len, pos);
    sysfs_close(f);
    if (n >= 0)
        *out = buf.substr(0, size_t(n));
    return n;
}

inline vorel::ssize_t pwrite_file(const std::string &path, const std::string &data, loff_t pos)
{
    struct file *f = sysfs_open(path.c_str(), O_WRONLY);
    if (IS_ERR(f))
        return PTR_ERR(f);
    vorel::ssize_t n = sysfs_pwrite(f, data.data(), data.size(), pos);
    sysfs_close(f);
    return n;
}

// The mode and size of a sysfs file, or -1 when it is missing.
struct file_info {
    int mode = -1;
    long long size = -1;
};
inline file_info stat_file(const std::string &path)
{
    file_info fi;
    kernfs_node *kn = kernfs_walk_and_get_ns(sysfs_root_kn, path.c_str(), nullptr);
    if (kn) {
        fi.mode = kn->mode & 0777;
        fi.size = kn->attr.size;
        kernfs_put(kn);
    }
    return fi;
}

inline std::string bytes(const void *p, size_t n)
{
    return std::string(static_cast<const char *>(p), n);
}

} // namespace nvmem_test
