// What the SCSI tests reach from the user side: memory in a real address space made the test
// task's, and the files of a proc instance of the tests' own.
#pragma once

#include <string>

#include <tests/block/block_env.h>
#include <tests/uaccess/user_space.h>
#include <vorel/file.h>
#include <vorel/mount.h>
#include <vorel/proc_fs.h>

#include "fs/proc/internal.h"

namespace scsi_test {

// User memory in a real address space made the test task's: a bounced transfer copies its
// data back only into the memory of a task that has one.
struct user_mem {
    test_uspace::user_space us;
    vorel::u32 next = 0x10000000;
    void *place(const void *data, size_t len)
    {
        vorel::u32 ua = next, n = vorel::u32(len ? len : 1);
        us.map_range(ua, n);
        if (data)
            us.fill(ua, data, vorel::u32(len));
        next = ua + vorel::round_up(n, vorel::u32(vorel::PAGE_SIZE)) + vorel::u32(vorel::PAGE_SIZE); // an unmapped page between
        return test_uspace::user_space::ptr(ua);
    }
    std::string read(const void *p, size_t len)
    {
        std::string out;
        for (size_t i = 0; i < len; i++)
            out += char(us.at(vorel::u32(reinterpret_cast<uintptr_t>(p) + i)));
        return out;
    }
    // An address nothing maps.
    static void *unmapped() { return test_uspace::user_space::ptr(0x30000000); }
};

// A file of a proc instance of the tests' own, by its path below the root ("scsi/scsi").
inline struct vorel::file *proc_open(const std::string &p, int flags)
{
    static vorel::vfsmount *proc = vorel::kern_mount(&vorel::proc_fs_type);
    if (vorel::IS_ERR(proc))
        return vorel::ERR_CAST<struct vorel::file>(proc);
    vorel::path root = {proc, proc->mnt_root};
    return vorel::file_open_root(&root, p.c_str(), flags, 0);
}

inline std::string proc_read(const std::string &p) { return block_test::read_all(proc_open(p, O_RDONLY)); }

// Writes from user memory, as write(2) does (the files copy their text from the caller).
inline long proc_write(const std::string &p, const std::string &text)
{
    struct vorel::file *f = proc_open(p, O_WRONLY);
    if (vorel::IS_ERR(f))
        return vorel::PTR_ERR(f);
    test_uspace::user_space us;
    constexpr vorel::u32 ua = 0x10000000;
    us.map_range(ua, vorel::u32(text.size() + 1));
    us.fill(ua, text.data(), vorel::u32(text.size()));
    vorel::loff_t pos = 0;
    long n = long(vorel::vfs_write(f, static_cast<const char *>(test_uspace::user_space::ptr(ua)), text.size(), &pos));
    vorel::fput_close_sync(f);
    return n;
}

} // namespace scsi_test
