// Splice, tee and vmsplice (fs/splice.cpp): data moved between pipes and files or sockets by
// page reference where it can be, the generic splice operations file systems put in their
// tables, and direct splicing from file to file through a per-task internal pipe.
#pragma once

#include <uapi/vorel/uio.h>
#include <vorel/types.h>

namespace vorel {

struct file;
struct page;
struct pipe_info;
struct pipe_buffer;
struct pipe_buf_ops;
struct pt_regs;
struct iov_iter;
struct task_struct;

constexpr unsigned int SPLICE_F_ALL_FLAGS = SPLICE_F_ALL;

struct splice_state;
// Consumes (part of) one pipe buffer: the bytes taken or a negative error.
using splice_actor = int (*)(pipe_info *, pipe_buffer *, splice_state *);
// Moves len bytes out of the internal pipe of a direct splice: bytes moved or an error.
using splice_direct_actor = long (*)(pipe_info *, splice_state *);

// One splice operation: what is left, the current segment, the flags, the position, the
// output (a file or a user iterator), the progress, and the end-of-input callback.
struct splice_state {
    size_t total_len;
    unsigned int len;
    unsigned int flags;
    loff_t pos;
    union {
        struct file *file;
        iov_iter *iter;
        void *data;
    } u;
    size_t done_bytes;   // bytes done by __splice_from_pipe
    bool wake_writers;   // a buffer was consumed from a pipe that has open files
    void (*splice_eof)(splice_state *sd);
    loff_t *opos;        // the output's position (direct splicing)
    bool need_wakeup;    // socket sends: a writer wake-up is due at the end
};

// A batch of pages a producer hands to splice_to_pipe.
constexpr unsigned int SPLICE_INLINE_PAGES = 16;
struct partial_page {
    unsigned int offset;
    unsigned int len;
    unsigned long private_word;
};
struct splice_page_batch {
    page **pages;
    partial_page *partial;
    int nr_pages;
    unsigned int nr_pages_max;
    const pipe_buf_ops *ops;
    void (*spd_release)(splice_page_batch *, unsigned int);
};

// ---- System calls: splice 283, tee 284, vmsplice 285 ----------------------------------------

long sys_splice(const pt_regs *regs);
long sys_tee(const pt_regs *regs);
long sys_vmsplice(const pt_regs *regs);

ssize_t do_splice(struct file *in, loff_t *off_in, struct file *out, loff_t *off_out, size_t len,
                  unsigned int flags);
long do_tee(struct file *in, struct file *out, size_t len, unsigned int flags);

// ---- Producers and consumers ----------------------------------------------------------------

ssize_t splice_to_pipe(pipe_info *pipe, splice_page_batch *spd);
ssize_t add_to_pipe(pipe_info *pipe, pipe_buffer *buf);
int splice_grow_spd(const pipe_info *pipe, splice_page_batch *spd);
void splice_shrink_spd(splice_page_batch *spd);

ssize_t splice_from_pipe(pipe_info *pipe, struct file *out, loff_t *ppos, size_t len, unsigned int flags,
                         splice_actor actor);
ssize_t __splice_from_pipe(pipe_info *pipe, splice_state *sd, splice_actor actor);

// The input's splice-read operation (after the area check in the vfs_ form): bytes or an error.
ssize_t vfs_splice_read(struct file *in, loff_t *ppos, pipe_info *pipe, size_t len, unsigned int flags);
ssize_t do_splice_read(struct file *in, loff_t *ppos, pipe_info *pipe, size_t len, unsigned int flags);
// The output's splice-write operation, or -EINVAL without one.
ssize_t do_splice_from(pipe_info *pipe, struct file *out, loff_t *ppos, size_t len, unsigned int flags);
ssize_t splice_file_to_pipe(struct file *in, pipe_info *opipe, loff_t *offset, size_t len, unsigned int flags);

// ---- Direct splicing ------------------------------------------------------------------------

ssize_t splice_direct_to_actor(struct file *in, splice_state *sd, splice_direct_actor actor);
ssize_t do_splice_direct(struct file *in, loff_t *ppos, struct file *out, loff_t *opos, size_t len,
                         unsigned int flags);
// The same with flags 0, the length capped at the largest transfer, for callers that hold the
// output's write protection.
ssize_t splice_file_range(struct file *in, loff_t *ppos, struct file *out, loff_t *opos, size_t len);
// Frees a task's internal pipe (its exit).
void exit_splice_pipe(task_struct *tsk);

// ---- Generic splice operations --------------------------------------------------------------

ssize_t copy_splice_read(struct file *in, loff_t *ppos, pipe_info *pipe, size_t len, unsigned int flags);
ssize_t iter_file_splice_write(pipe_info *pipe, struct file *out, loff_t *ppos, size_t len, unsigned int flags);
ssize_t splice_to_socket(pipe_info *pipe, struct file *out, loff_t *ppos, size_t len, unsigned int flags);

// The buffer operations of page-cache pages and of pinned user pages.
extern const pipe_buf_ops page_cache_pipe_buf_ops;
extern const pipe_buf_ops user_page_pipe_buf_ops;

} // namespace vorel
