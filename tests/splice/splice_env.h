// Splice, vectored I/O, sendfile, copy_file_range, whole-file reads and backing files on the
// booted kernel: the bodies run as the test's process over a tmpfs instance mounted as its root,
// with pipes made through pipe2, files installed as descriptors, the system calls entered with
// their six argument words, and a recorder of the access and modify events of one inode.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <tests/shared/user_memory.h>
#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/uio.h>
#include <vorel/fdtable.h>
#include <vorel/file.h>
#include <vorel/fsnotify_backend.h>
#include <vorel/pipe_fs_i.h>
#include <vorel/read_write.h>
#include <vorel/shmem_fs.h>
#include <vorel/splice.h>
#include <vorel/syscalls.h>
#include <vorel/uio.h>

#include "../fs/dirops_env.h"
#include "../pipe/pipe_env.h"

namespace splice_test {

using namespace vorel;

// Runs body as the test's process with a tmpfs instance as its root and the pipe start-up done.
inline void run(std::function<void(dirops_test::tree &)> body)
{
    dirops_test::run([&] {
        pipe_test::boot_steps();
        dirops_test::tree t(&shmem_fs_type);
        body(t);
    });
}

// A system call entered with its arguments in r3-r8.
inline long sc(long (*fn)(const pt_regs *), unsigned long a0 = 0, unsigned long a1 = 0, unsigned long a2 = 0,
               unsigned long a3 = 0, unsigned long a4 = 0, unsigned long a5 = 0)
{
    return pipe_test::sc(fn, a0, a1, a2, a3, a4, a5);
}
inline unsigned long ua(const void *p) { return reinterpret_cast<unsigned long>(p); }

struct pipe_fds {
    int rd = -1, wr = -1;
};
inline pipe_fds make_pipe(int flags = 0)
{
    int *u = static_cast<int *>(test_user::place(nullptr, 8));
    pipe_fds p;
    EXPECT_EQ(sc(sys_pipe2, ua(u), unsigned(flags)), 0);
    std::string s = test_user::read(u, 8);
    std::memcpy(&p.rd, s.data(), 4);
    std::memcpy(&p.wr, s.data() + 4, 4);
    return p;
}
inline void close_fd(int fd)
{
    ksys_close(unsigned(fd));
    task_work_run();
    flush_delayed_fput();
}
inline void close_pipe(const pipe_fds &p)
{
    close_fd(p.rd);
    close_fd(p.wr);
}
inline struct file *file_of(int fd) { return pipe_test::file_of_fd(fd); }
inline pipe_info *pipe_of(int fd) { return get_pipe_info(file_of(fd), false); }

// A descriptor for a file of the tree (made when missing).
inline int open_fd(dirops_test::tree &t, const char *name, int flags = O_CREAT | O_RDWR, umode_t mode = 0644)
{
    path root = {t.mnt(), t.R};
    struct file *f = file_open_root(&root, name, flags, mode);
    EXPECT_FALSE(IS_ERR(f)) << name;
    if (IS_ERR(f))
        return -1;
    int fd = get_unused_fd_flags(0);
    EXPECT_GE(fd, 0);
    fd_install(unsigned(fd), f);
    return fd;
}
// A descriptor for a kernel-made file.
inline int install(struct file *f)
{
    int fd = get_unused_fd_flags(0);
    EXPECT_GE(fd, 0);
    fd_install(unsigned(fd), f);
    return fd;
}

inline long write_fd(int fd, const std::string &s)
{
    return ksys_write(unsigned(fd), static_cast<const char *>(test_user::place(s)), s.size());
}
inline std::string read_fd(int fd, size_t n)
{
    void *u = test_user::place(nullptr, n ? n : 1);
    long r = ksys_read(unsigned(fd), static_cast<char *>(u), n);
    return r > 0 ? test_user::read(u, size_t(r)) : std::string();
}
inline std::string read_at(struct file *f, loff_t pos, size_t n)
{
    std::string out(n, '?');
    vorel::ssize_t r = kernel_read(f, out.data(), n, &pos);
    out.resize(r < 0 ? 0 : size_t(r));
    return out;
}
inline vorel::ssize_t write_at(struct file *f, loff_t pos, const std::string &data)
{
    return kernel_write(f, data.data(), data.size(), &pos);
}

// A 64-bit user variable.
inline loff_t *user_off(loff_t v)
{
    return static_cast<loff_t *>(test_user::place(&v, sizeof v));
}
inline loff_t read_off(const loff_t *u)
{
    loff_t v;
    std::memcpy(&v, test_user::read(u, sizeof v).data(), sizeof v);
    return v;
}

// A user vector of the given (base, length) entries.
inline iovec *user_vec(const std::vector<iovec> &v)
{
    return static_cast<iovec *>(test_user::place(v.data(), v.size() * sizeof(iovec)));
}

// Bytes a, b, c ... repeating, n of them.
inline std::string pattern(size_t n, size_t from = 0)
{
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++)
        s[i] = char('a' + (from + i) % 23);
    return s;
}

// The access and modify events an inode receives while the recorder lives.
struct event_recorder {
    static inline std::vector<u32> got;
    fsnotify_group *group = nullptr;
    fsnotify_mark *mark = nullptr;
    static int handle(fsnotify_mark *, u32 mask, inode *, inode *, const hashed_name *, u32)
    {
        got.push_back(mask & (FSN_ACCESS | FSN_MODIFY));
        return 0;
    }
    static void free_mark(fsnotify_mark *m) { delete m; }
    static void free_event(fsnotify_group *, fsnotify_event *e) { delete e; }
    static constexpr fsnotify_ops ops = {nullptr, handle, nullptr, nullptr, free_event, free_mark};
    explicit event_recorder(inode *i)
    {
        got.clear();
        group = fsnotify_alloc_group(&ops, 0);
        EXPECT_FALSE(IS_ERR(group));
        mark = new fsnotify_mark;
        fsnotify_init_mark(mark, group);
        mark->mask = FSN_ACCESS | FSN_MODIFY;
        EXPECT_EQ(fsnotify_add_mark(mark, i, FSN_OBJ_INODE, 0), 0);
    }
    ~event_recorder()
    {
        fsnotify_destroy_mark(mark, group);
        fsnotify_put_mark(mark);
        fsnotify_destroy_group(group);
    }
    int count(u32 mask) const
    {
        int n = 0;
        for (u32 m : got)
            n += (m & mask) != 0;
        return n;
    }
};

} // namespace splice_test
