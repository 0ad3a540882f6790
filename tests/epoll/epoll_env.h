// epoll and eventfd on the booted kernel: the bodies run as process 1 with the start-up steps
// these calls need, and helpers for the calls, their user records and what the files show.
#pragma once

#include "../pipe/pipe_env.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <vorel/cred.h>
#include <vorel/dcache.h>
#include <vorel/eventfd.h>
#include <vorel/eventpoll.h>
#include <vorel/fdtable.h>
#include <vorel/file.h>
#include <vorel/poll.h>
#include <vorel/read_write.h>
#include <vorel/seq_file.h>
#include <vorel/slab.h>
#include <vorel/syscalls.h>

#include "../../fs/eventpoll.h"

namespace epoll_test {

using namespace vorel;
using pipe_test::sc;
using pipe_test::uaddr;

inline void close_everything()
{
    ksys_close_range(0, ~0U, 0);
    files_test::settle_fput();
}

// Runs body as process 1 with the anonymous-inode mount, pipefs and epoll's caches and table.
inline void run_ep(std::function<void()> body)
{
    pipe_test::run([&] {
        static bool done = false;
        if (!done) {
            ASSERT_EQ(eventpoll_init(), 0);
            done = true;
        }
        body();
        close_everything();
    });
}

// User memory for one call's record, reused while the task and its page tables stay (each new
// placement takes fresh pages, and the paths' tests make thousands of calls).
inline void *scratch(const void *data, size_t len)
{
    static void *u;
    static task_struct *owner;
    static unsigned long pgdir;
    constexpr size_t SIZE = 4096;
    if (len > SIZE)
        return test_user::place(data, len);
    if (!u || owner != current || pgdir != current->thread.pgdir) {
        u = test_user::place(nullptr, SIZE);
        owner = current;
        pgdir = current->thread.pgdir;
    }
    static const unsigned char zeros[SIZE] = {};
    test_user::write(u, data ? data : zeros, len);
    return u;
}

inline long efd(u32 count, int flags = 0) { return sc(sys_eventfd2, count, unsigned(flags)); }
inline long epc(int flags = 0) { return sc(sys_epoll_create1, unsigned(flags)); }
inline long close_fd_(long fd)
{
    long r = sc(sys_close, unsigned(fd));
    files_test::settle_fput();
    return r;
}

inline long ctl(long ep, int op, long fd, u32 events, u64 data = 0)
{
    epoll_event_record r = {events, 0, data};
    void *u = scratch(&r, sizeof r);
    return sc(sys_epoll_ctl, unsigned(ep), unsigned(op), unsigned(fd), uaddr(u));
}

// One wait: its result and the records it wrote.
struct waited {
    long n;
    std::vector<epoll_event_record> ev;
};
inline waited wait_(long ep, int max, int timeout_ms)
{
    size_t len = size_t(max > 0 ? max : 1) * sizeof(epoll_event_record);
    std::vector<unsigned char> fill(len, 0xa5);
    void *u = scratch(fill.data(), len);
    waited w = {sc(sys_epoll_wait, unsigned(ep), uaddr(u), unsigned(max), unsigned(timeout_ms)), {}};
    std::string b = test_user::read(u, len);
    for (long i = 0; i < w.n; i++) {
        epoll_event_record r;
        std::memcpy(&r, b.data() + i * 16, 16);
        w.ev.push_back(r);
    }
    return w;
}

// Writes and reads of an eventfd's 8-byte value (len other than 8 to test the size checks).
inline long write_u64(long fd, u64 v, size_t len = 8)
{
    void *u = scratch(&v, sizeof v);
    return sc(sys_write, unsigned(fd), uaddr(u), len);
}
struct got_value {
    long n;
    u64 v;
};
inline got_value read_u64(long fd, size_t len = 8)
{
    void *u = scratch(nullptr, 8);
    got_value g = {sc(sys_read, unsigned(fd), uaddr(u), len), 0};
    std::memcpy(&g.v, test_user::read(u, 8).data(), 8);
    return g;
}

// A file installed under a new descriptor.
inline long install(struct file *f)
{
    int fd = get_unused_fd_flags(O_RDWR);
    fd_install(unsigned(fd), f);
    return fd;
}
using pipe_test::file_of_fd;
using pipe_test::test_file;
inline eventfd_ctx *ctx_of(long fd) { return static_cast<eventfd_ctx *>(file_of_fd(int(fd))->private_data); }

inline std::string anon_name(long fd)
{
    char buf[64];
    char *name = d_path(&file_of_fd(int(fd))->f_path, buf, sizeof(buf));
    return IS_ERR(name) ? std::string("?") : std::string(name);
}

// The watches the caller's user holds.
inline long watches() { return atomic_long_read(&current_cred()->user->epoll_watches); }

inline unsigned queue_length(wait_queue_head *q)
{
    unsigned n = 0;
    for (list_head *p = q->head.next; p != &q->head; p = p->next)
        n++;
    return n;
}
// The items on a file's list of watches.
inline unsigned items_of(struct file *f)
{
    unsigned n = 0;
    if (f->f_ep)
        for (hlist_node *p = f->f_ep->first; p; p = p->next)
            n++;
    return n;
}

// The file's own fdinfo lines.
inline std::string fdinfo(long fd)
{
    static char buf[8192];
    seq_file m = {};
    m.buf = buf;
    m.size = sizeof(buf);
    struct file *f = file_of_fd(int(fd));
    f->f_op->show_fdinfo(&m, f);
    return std::string(buf, m.count);
}
// An instance's line for the item of descriptor tfd (file: the one it names, when tfd is closed).
inline std::string fdinfo_line(long tfd, u32 events, u64 data, struct file *file = nullptr)
{
    if (!file)
        file = file_of_fd(int(tfd));
    char line[160];
    std::snprintf(line, sizeof line, "tfd: %8d events: %8x data: %16llx  pos:%lli ino:%llx sdev:%x\n", int(tfd), events,
             static_cast<unsigned long long>(data), static_cast<long long>(file->f_pos),
             static_cast<unsigned long long>(file->f_inode->i_ino), file->f_inode->i_sb->s_dev);
    return line;
}

// An instance's mutex held while the guard lives.
struct held_instance_mutex {
    epoll_instance *ep;
    explicit held_instance_mutex(struct file *f) : ep(static_cast<epoll_instance *>(f->private_data))
    {
        mutex_lock(&ep->mtx);
    }
    ~held_instance_mutex() { mutex_unlock(&ep->mtx); }
};

// A file whose wait queue is allocated apart and freed while watched; its poll slot reports mask.
struct freeing_file {
    static inline wait_queue_head *head;
    static inline u32 mask;
    static unsigned int poll(struct file *f, poll_table *pt)
    {
        poll_wait(f, head, pt);
        return mask;
    }
    static constexpr file_ops fops = {.poll = poll};
};

} // namespace epoll_test
