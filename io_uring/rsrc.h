// Resource nodes, the fixed file table and registered buffers: what the rest of io_uring/ uses.
#pragma once

#include "io_uring.h"

#include <vorel/uio.h>

namespace vorel {

struct page;

// One pinned segment of a registered buffer.
struct io_reg_buf_vec {
    page *pg;
    u32 len;
    u32 offset;
};

constexpr u8 IO_IMU_DEST = 0x1;   // data may be read into the buffer
constexpr u8 IO_IMU_SOURCE = 0x2; // data may be written from it

struct io_reg_buf {
    u64 ubuf;
    u32 len;
    u32 nr_bvecs;
    u32 folio_shift;
    atomic_t refs;
    unsigned long acct_pages;
    void (*release)(void *priv);
    void *priv;
    bool is_kbuf;
    u8 dir;
    io_reg_buf_vec bvec[];
};

// The vector cache of a request's async record.
struct io_vec {
    iovec *iov;
    u32 nr;
};

constexpr u32 IORING_MAX_FIXED_FILES = 1u << 20;
constexpr u32 IORING_MAX_REG_BUFFERS = 1u << 14;
constexpr u32 IO_CACHED_BVECS_SEGS = 32;
constexpr u32 IO_MAX_IMPORT = 0x7ffff000u;

// File capability bits kept in a file node's pointer.
constexpr unsigned long FFS_NOWAIT = 0x1;
constexpr unsigned long FFS_ISREG = 0x2;
constexpr unsigned long FFS_MASK = 0x3;

// ---- rsrc.cpp ----
io_rsrc_node *io_rsrc_node_alloc(io_ring_ctx *ctx, u8 type);
void io_free_rsrc_node(io_ring_ctx *ctx, io_rsrc_node *node);
inline void io_put_rsrc_node(io_ring_ctx *ctx, io_rsrc_node *node)
{
    if (atomic_dec_and_test(&node->refs))
        io_free_rsrc_node(ctx, node);
}
// Releases the slot's node and empties the slot: whether there was one.
bool io_reset_rsrc_node(io_ring_ctx *ctx, io_rsrc_data *data, u32 index);
int io_rsrc_data_alloc(io_rsrc_data *data, u32 nr);
void io_rsrc_data_free(io_ring_ctx *ctx, io_rsrc_data *data);
bool io_rsrc_cache_init(io_ring_ctx *ctx);
void io_rsrc_cache_free(io_ring_ctx *ctx);
inline io_rsrc_node *io_rsrc_node_lookup(io_rsrc_data *data, u32 index)
{
    if (index < data->nr)
        return data->nodes[index];
    return nullptr;
}
int io_register_rsrc(io_ring_ctx *ctx, void *arg, unsigned size, u8 type);
int io_register_rsrc_update(io_ring_ctx *ctx, void *arg, unsigned size, u8 type);
int io_register_files_update(io_ring_ctx *ctx, void *arg, unsigned nr_args);
int io_sqe_buffers_register(io_ring_ctx *ctx, const iovec *arg, unsigned nr_args, const u64 *tags);
int io_sqe_buffers_unregister(io_ring_ctx *ctx);
int io_register_clone_buffers(io_ring_ctx *ctx, void *arg);
io_rsrc_node *io_find_buf_node(io_request *req, unsigned issue_flags);
int io_import_reg_buf(io_request *req, iov_iter *iter, u64 buf_addr, size_t len, int ddir, unsigned issue_flags);
int io_prep_reg_iovec(io_request *req, io_vec *iv, const iovec *uvec, size_t uvec_segs);
int io_import_reg_vec(int ddir, iov_iter *iter, io_request *req, io_vec *vec, unsigned nr_iovs, unsigned issue_flags);
// The registration's steps on pinned pages: whether they form whole folios of one size (with the
// folio shift, the first page's index in its folio and the folio count), and the charge of the
// buffer's pages against the locked-memory limit (compound pages once per ring).
bool io_check_coalesce_buffer(page **pages, int nr_pages, unsigned *shift, unsigned long *first_idx, int *nr_folios);
int io_buffer_account_pin(io_ring_ctx *ctx, page **pages, int nr_pages, io_reg_buf *imu, page **last_hpage);
void io_vec_free(io_vec *iv);
int io_vec_realloc(io_vec *iv, unsigned nr_entries);
// Lends a block request's pages to the ring as a kernel buffer in the empty slot index (for
// drivers serving passthrough commands); the release runs with the request when the last user
// lets the buffer go.  Unregistering takes a lent buffer out of its slot again.
struct request;
int io_buffer_register_bvec(io_request *cmd_req, request *rq, void (*release)(void *), unsigned index,
                            unsigned issue_flags);
int io_buffer_unregister_bvec(io_request *cmd_req, unsigned index, unsigned issue_flags);
// Frees both tables at ring teardown.
void io_free_rsrc_tables(io_ring_ctx *ctx);

// ---- filetable.cpp ----
bool io_alloc_file_tables(io_ring_ctx *ctx, io_file_table *table, unsigned nr_files);
void io_free_file_tables(io_ring_ctx *ctx, io_file_table *table);
int io_sqe_files_register(io_ring_ctx *ctx, const s32 *fds, unsigned nr_args, const u64 *tags);
int io_sqe_files_unregister(io_ring_ctx *ctx);
int __io_sqe_files_update(io_ring_ctx *ctx, u32 offset, u64 data, u64 tags, unsigned nr_args);
int __io_fixed_fd_install(io_ring_ctx *ctx, file *f, unsigned file_slot);
int io_fixed_fd_install(io_request *req, unsigned issue_flags, file *f, unsigned file_slot);
int io_fixed_fd_remove(io_ring_ctx *ctx, unsigned offset);
int io_register_file_alloc_range(io_ring_ctx *ctx, void *arg);
unsigned long io_file_node_ptr(file *f);
inline file *io_slot_file(io_rsrc_node *node) { return reinterpret_cast<file *>(node->file_ptr & ~FFS_MASK); }
// The request's fixed file (slot fd), with a node reference: nullptr for a slot beyond the table
// or an empty one.
file *io_file_get_fixed(io_request *req, int fd, unsigned issue_flags);
int io_files_update_prep(io_request *req, const io_uring_sqe *sqe);
int io_files_update(io_request *req, unsigned issue_flags);

// ---- memmap.cpp ----
int io_account_mem(uid_cache *user, unsigned long nr_pages);
void io_unaccount_mem(uid_cache *user, unsigned long nr_pages);

} // namespace vorel
