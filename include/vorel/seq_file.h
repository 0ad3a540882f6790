// Sequence files: a walk over records turned into a readable, seekable text.  A provider gives
// start/stop/next/show; the engine prints one record at a time into a buffer that doubles
// whenever a record does not fit, copies the text out to the reader and restarts the walk
// whenever the reader's position does not match the buffered state.  count == size means the
// text did not fit (overflow): every output operation that cannot place its whole output sets
// it and writes nothing more.
#pragma once

#include <vorel/compiler.h>
#include <vorel/list.h>
#include <vorel/mutex.h>
#include <vorel/types.h>
#include <stdarg.h>

namespace vorel {

struct seq_operations;
struct file;
struct inode;
struct kiocb;
struct iov_iter;

struct seq_file {
    char *buf;
    u32 size;
    u32 from;
    u32 count;
    u32 pad_until;
    s64 index;
    s64 read_pos;
    mutex lock; // serialises read and seek
    const seq_operations *op;
    int poll_event;
    struct file *file;
    void *private_;
};

struct seq_operations {
    void *(*start)(seq_file *m, loff_t *pos);
    void (*stop)(seq_file *m, void *v);
    void *(*next)(seq_file *m, void *v, loff_t *pos);
    int (*show)(seq_file *m, void *v);
};

// The element single_start gives for position 0, and a start method's header token.
#define SEQ_START_TOKEN (reinterpret_cast<void *>(1))
// A show result that discards what the call printed.
constexpr int SEQ_SKIP = 1;

// The largest count one read may move, and so the largest buffer.
constexpr size_t SEQ_BUF_MAX = 0x7ffff000;

void seq_file_init();

// Opening and closing.
int seq_open(struct file *file, const seq_operations *op);
int seq_release(struct inode *inode, struct file *file);
void *__seq_open_private(struct file *file, const seq_operations *op, int psize);
int seq_open_private(struct file *file, const seq_operations *op, int psize);
int seq_release_private(struct inode *inode, struct file *file);
int single_open(struct file *file, int (*show)(seq_file *, void *), void *data);
int single_open_size(struct file *file, int (*show)(seq_file *, void *), void *data, size_t size);
int single_release(struct inode *inode, struct file *file);

// Reading and seeking.
ssize_t seq_read(struct file *file, char *buf, size_t size, loff_t *ppos);
ssize_t seq_read_iter(kiocb *iocb, iov_iter *iter);
loff_t seq_lseek(struct file *file, loff_t offset, int whence);
void *seq_buf_alloc(unsigned long size);

// Output.
__printf(2, 3) void seq_printf(seq_file *m, const char *fmt, ...);
void seq_vprintf(seq_file *m, const char *fmt, va_list args);
void seq_putc(seq_file *m, char c);
void __seq_puts(seq_file *m, const char *s);
inline void seq_puts(seq_file *m, const char *s) { __seq_puts(m, s); }
int seq_write(seq_file *m, const void *data, size_t len);
void seq_put_decimal_ull_width(seq_file *m, const char *delimiter, unsigned long long num, unsigned int width);
void seq_put_decimal_ull(seq_file *m, const char *delimiter, unsigned long long num);
void seq_put_decimal_ll(seq_file *m, const char *delimiter, long long num);
void seq_put_hex_ll(seq_file *m, const char *delimiter, unsigned long long v, unsigned int width);
void seq_pad(seq_file *m, char c);
void seq_escape_mem(seq_file *m, const char *src, size_t len, unsigned int flags, const char *esc);
void seq_hex_dump(seq_file *m, const char *prefix_str, int prefix_type, int rowsize, int groupsize, const void *buf,
                  size_t len, bool ascii);
char *mangle_path(char *s, const char *p, const char *esc);
// Path texts escaped with esc (fs/d_path.cpp forms): the length committed or -1 on overflow;
// seq_path_root gives 1 (the skip value, nothing committed) for a path not below root, 0 when
// the text was committed or the overflow marked, or another error of the path walk.
struct path;
struct dentry;
int seq_path(seq_file *m, const struct path *path, const char *esc);
int seq_file_path(seq_file *m, struct file *file, const char *esc);
int seq_dentry(seq_file *m, struct dentry *dentry, const char *esc);
int seq_path_root(seq_file *m, const struct path *path, const struct path *root, const char *esc);
inline bool seq_has_overflowed(const seq_file *m) { return m->count == m->size; }

// Raw access: the free part of the buffer, and committing what was written there.
size_t seq_get_buf(seq_file *m, char **bufp);
void seq_commit(seq_file *m, int num);

// Iteration over lists and hash lists.
list_head *seq_list_start(list_head *head, loff_t pos);
list_head *seq_list_start_head(list_head *head, loff_t pos);
list_head *seq_list_next(void *v, list_head *head, loff_t *ppos);
list_head *seq_list_start_rcu(list_head *head, loff_t pos);
list_head *seq_list_start_head_rcu(list_head *head, loff_t pos);
list_head *seq_list_next_rcu(void *v, list_head *head, loff_t *ppos);
hlist_node *seq_hlist_start(hlist_head *head, loff_t pos);
hlist_node *seq_hlist_start_head(hlist_head *head, loff_t pos);
hlist_node *seq_hlist_next(void *v, hlist_head *head, loff_t *ppos);
hlist_node *seq_hlist_start_rcu(hlist_head *head, loff_t pos);
hlist_node *seq_hlist_start_head_rcu(hlist_head *head, loff_t pos);
hlist_node *seq_hlist_next_rcu(void *v, hlist_head *head, loff_t *ppos);
hlist_node *seq_hlist_start_percpu(hlist_head *head, int *cpu, loff_t pos);
hlist_node *seq_hlist_next_percpu(void *v, hlist_head *head, int *cpu, loff_t *pos);


} // namespace vorel
