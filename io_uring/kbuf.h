// Provided buffers (kbuf.cpp): buffer groups of the ring, legacy lists and shared buffer rings,
// selection for requests, commit, recycling and the buffer part of the CQE flags.
#pragma once

#include "io_uring.h"

#include <vorel/list.h>

namespace vorel {

struct iovec;

// An entry of a shared buffer ring (16 bytes, in the processor's order); entry 0's last field
// is the ring's tail, written by the program.
struct io_buf_ring_entry {
    u64 addr;
    u32 len;
    u16 bid;
    u16 resv; // the tail in entry 0
};
static_assert(sizeof(io_buf_ring_entry) == 16);

constexpr u16 IOBL_BUF_RING = 0x1;
constexpr u16 IOBL_INC = 0x2;

// The registration record of a buffer ring (registrations 22 and 23).
constexpr u16 IOU_PBUF_RING_MMAP = 0x1;
constexpr u16 IOU_PBUF_RING_INC = 0x2;
struct io_uring_buf_reg {
    u64 ring_addr;
    u32 ring_entries;
    u16 bgid;
    u16 flags;
    u32 min_left;
    u32 resv[5];
};
static_assert(sizeof(io_uring_buf_reg) == 40);

// The status record (registration 26).
struct io_uring_buf_status {
    u32 buf_group;
    u32 head;
    u32 resv[8];
};
static_assert(sizeof(io_uring_buf_status) == 40);

// A buffer group: a legacy list of buffers or a buffer ring shared with the program.
struct io_buffer_group {
    list_head buf_list;      // legacy: io_provided_buf records
    io_buf_ring_entry *ring; // ring: its kernel mapping
    int nbufs;
    u16 bgid;
    u16 head;
    u16 mask;
    u16 flags;
    u32 min_left;
    io_mem_region region;
};

// One legacy buffer.
struct io_provided_buf {
    list_head list;
    u64 addr;
    u32 len;
    u16 bid;
    u16 bgid;
};

constexpr u32 MAX_BIDS_PER_BGID = 1u << 16;
constexpr u32 IO_MAX_BUF_LEN = 0x7ffff000;
constexpr unsigned UIO_MAXIOV_PEEK = 1024;
constexpr unsigned PEEK_MAX_IMPORT = 256;

// The selection argument of a bundle.
constexpr u16 KBUF_MODE_EXPAND = 0x1;
constexpr u16 KBUF_MODE_FREE = 0x2;
struct buf_sel_arg {
    iovec *iovs;
    size_t out_len;
    size_t max_len;
    u16 nr_iovs;
    u16 mode;
    u16 buf_group;
    u8 partial_map;
};

int io_provide_buffers_prep(io_request *req, const io_uring_sqe *sqe);
int io_remove_buffers_prep(io_request *req, const io_uring_sqe *sqe);
int io_manage_buffers_legacy(io_request *req, unsigned issue_flags);

int io_register_pbuf_ring(io_ring_ctx *ctx, void *arg);
int io_unregister_pbuf_ring(io_ring_ctx *ctx, void *arg);
int io_register_pbuf_status(io_ring_ctx *ctx, void *arg);
io_mem_region *io_pbuf_get_region(io_ring_ctx *ctx, unsigned bgid);

// Picks a buffer of the group for the request: its user address in *addr and the length it may
// take in *len (the request's length when not 0 and not larger); false when the group has none.
bool io_buffer_select(io_request *req, size_t *len, unsigned buf_group, u64 *addr, io_buffer_group **bl,
                      unsigned issue_flags);
int io_buffers_select(io_request *req, buf_sel_arg *arg, io_buffer_group **bl, unsigned issue_flags);
int io_buffers_peek(io_request *req, buf_sel_arg *arg, io_buffer_group *bl);
bool io_kbuf_commit(io_request *req, io_buffer_group *bl, int len, int nr);
u32 __io_put_kbufs(io_request *req, io_buffer_group *bl, int len, int nbufs);
// The CQE flags of a request that may have selected a buffer (0 when it did not); the ring
// group is looked up again by the request's group id.
u32 io_put_kbuf_selected(io_request *req, int len, unsigned issue_flags);
inline u32 io_put_kbuf(io_request *req, int len, unsigned issue_flags)
{
    if (!(req->flags & (REQ_BUFFER_SELECTED | REQ_BUFFER_RING)))
        return 0;
    return io_put_kbuf_selected(req, len, issue_flags);
}
void io_kbuf_recycle_legacy(io_request *req, unsigned issue_flags);
// Gives an unused selection back (legacy: to its list; ring: the entry stays at the head).
void io_kbuf_recycle(io_request *req, unsigned issue_flags);
// Frees a legacy buffer still held by a request that ends without a completion flag.
void io_kbuf_drop_legacy(io_request *req);
void io_destroy_buffers(io_ring_ctx *ctx);
int io_buffer_add_list(io_ring_ctx *ctx, io_buffer_group *bl, unsigned bgid);
io_buffer_group *io_buffer_get_list(io_ring_ctx *ctx, unsigned bgid);

} // namespace vorel
