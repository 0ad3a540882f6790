// Pipes and FIFOs (fs/pipe.cpp): a ring of page-sized buffers shared by a read end and a write
// end, the buffer operations, and the services splice and the core-dump helper use.
#pragma once

#include <vorel/cred.h>
#include <vorel/fs.h>
#include <vorel/mutex.h>
#include <vorel/sysctl.h>
#include <vorel/types.h>
#include <vorel/wait.h>

namespace vorel {

struct page;
struct file;
struct inode;
struct fasync_struct;
struct pipe_info;
struct pt_regs;

constexpr unsigned int PIPE_DEF_BUFFERS = 16;
constexpr unsigned int PIPE_MIN_DEF_BUFFERS = 2;
constexpr unsigned int PIPE_MAX_SLOTS = 65535;

// Buffer flags.
constexpr unsigned int PIPE_BUF_FLAG_LRU = 0x01;     // the page is on an LRU list
constexpr unsigned int PIPE_BUF_FLAG_GIFT = 0x04;    // donated by vmsplice
constexpr unsigned int PIPE_BUF_FLAG_PACKET = 0x08;  // one write, one read
constexpr unsigned int PIPE_BUF_FLAG_CAN_MERGE = 0x10; // later writes may append
constexpr unsigned int PIPE_BUF_FLAG_WHOLE = 0x20;   // a reader must take it in one piece

struct pipe_buffer;

// The operations of a buffer; a null confirm means always valid, a null try_steal never.
struct pipe_buf_ops {
    int (*confirm)(pipe_info *, pipe_buffer *);
    void (*release)(pipe_info *, pipe_buffer *);
    bool (*try_steal)(pipe_info *, pipe_buffer *);
    bool (*get)(pipe_info *, pipe_buffer *);
};

// One ring slot; ops is null for an empty slot.
struct pipe_buffer {
    ::vorel::page *page;
    unsigned int offset, len;
    const pipe_buf_ops *ops;
    unsigned int flags;
    unsigned long private_word;
};

struct pipe_info {
    ::vorel::mutex mutex;
    wait_queue_head rd_wait, wr_wait; // rd_wait's lock also guards ring resizing
    // Free-running slot indices, read together as one word by poll: head is the next slot to
    // fill, tail the oldest filled one.
    union {
        u32 head_tail;
        struct {
            u16 head;
            u16 tail;
        };
    };
    unsigned int usable_slots;  // full when the occupancy reaches it
    unsigned int slot_count;    // a power of two
    unsigned int charged_slots; // charged to owner_user
    unsigned int readers, writers;
    unsigned int file_count;    // open files (guarded by the inode's lock)
    unsigned int read_opens, write_opens; // opens for reading and writing ever made
    bool polled;
    page *spare_pages[2];       // freed pages kept for writers
    fasync_struct *async_readers, *async_writers;
    pipe_buffer *ring;
    uid_cache *owner_user;
};

inline unsigned int pipe_occupancy(unsigned int head, unsigned int tail) { return u16(head - tail); }
inline bool pipe_empty(unsigned int head, unsigned int tail) { return u16(head) == u16(tail); }
inline bool pipe_full(unsigned int head, unsigned int tail, unsigned int limit)
{
    return pipe_occupancy(head, tail) >= limit;
}
inline pipe_buffer *pipe_buf(const pipe_info *pipe, unsigned int slot)
{
    return &pipe->ring[slot & (pipe->slot_count - 1)];
}

pipe_info *alloc_pipe_info();
void free_pipe_info(pipe_info *pipe);
int create_pipe_files(struct file **res, int flags);
int do_pipe_flags(int *fd, int flags);
// The pipe of a pipe or FIFO file, else null.
pipe_info *get_pipe_info(struct file *file, bool for_splice);
long pipe_fcntl(struct file *file, unsigned int cmd, unsigned long arg);

void pipe_lock(pipe_info *pipe);
void pipe_unlock(pipe_info *pipe);
void pipe_double_lock(pipe_info *pipe1, pipe_info *pipe2);
void pipe_wait_readable(pipe_info *pipe);
void pipe_wait_writable(pipe_info *pipe);
int pipe_resize_ring(pipe_info *pipe, unsigned int nr_slots);
unsigned int round_pipe_size(unsigned long size);
unsigned long account_pipe_buffers(uid_cache *user, unsigned long old, unsigned long new_slots);

// Buffer operations of the standard instances.
bool generic_pipe_buf_get(pipe_info *pipe, pipe_buffer *buf);
bool generic_pipe_buf_try_steal(pipe_info *pipe, pipe_buffer *buf);
void generic_pipe_buf_release(pipe_info *pipe, pipe_buffer *buf);
extern const pipe_buf_ops default_pipe_buf_ops;
extern const pipe_buf_ops nosteal_pipe_buf_ops;
// 0 when the buffer's data may be read (a null confirm: always), else the error.
inline int pipe_buf_confirm(pipe_info *pipe, pipe_buffer *buf)
{
    return buf->ops->confirm ? buf->ops->confirm(pipe, buf) : 0;
}
// Another reference on the buffer's page: false when none can be taken.
inline bool pipe_buf_get(pipe_info *pipe, pipe_buffer *buf) { return buf->ops->get(pipe, buf); }
inline void pipe_buf_release(pipe_info *pipe, pipe_buffer *buf)
{
    const pipe_buf_ops *ops = buf->ops;
    buf->ops = nullptr;
    ops->release(pipe, buf);
}

// The operations of FIFO files (init_special_inode gives them to FIFO inodes).
extern const file_ops pipefifo_fops;

// The limits: fs.pipe-max-size (bytes), fs.pipe-user-pages-soft and -hard (pages; 0: none).
extern unsigned int pipe_max_size;
extern unsigned long pipe_user_pages_soft;
extern unsigned long pipe_user_pages_hard;
extern const ctl_table fs_pipe_sysctls[];
constexpr unsigned int fs_pipe_sysctls_size = 3;
proc_handler_t proc_dopipe_max_size;

// Registers pipefs and mounts it for the kernel's own use (start-up).
int init_pipe_fs();

long sys_pipe(const pt_regs *regs);
long sys_pipe2(const pt_regs *regs);

} // namespace vorel
