// The SCSI generic driver's records (drivers/scsi/sg.cpp): a device per SCSI device, an open
// file with its reserve buffer and 16 request slots, and the request slot.
#pragma once

#include <uapi/vorel/sg.h>
#include <vorel/atomic.h>
#include <vorel/list.h>
#include <vorel/mutex.h>
#include <vorel/refcount.h>
#include <vorel/scsi/scsi_common.h>
#include <vorel/spinlock.h>
#include <vorel/types.h>
#include <vorel/wait.h>
#include <vorel/workqueue.h>

namespace vorel {

struct bio;
struct cdev;
struct fasync_struct;
struct page;
struct request;
struct request_queue;
struct scsi_device;
struct Sg_fd;

// A data buffer: k_use_sg elements of 4096 << page_order bytes each.
struct sg_scatter_hold {
    u16 k_use_sg;
    u16 sglist_len; // bytes of the page-pointer array
    unsigned bufflen;
    page **pages;
    int page_order;
    char dio_in_use;
    u8 cmd_opcode;
};

struct Sg_request {
    list_head entry;
    Sg_fd *parentfp; // null: a free slot
    sg_scatter_hold data;
    sg_io_hdr header; // duration holds the start time (ms) until completion
    u8 sense_b[SCSI_SENSE_BUFFERSIZE];
    char res_used;
    char orphan;
    char sg_io_owned;
    volatile char done; // 0 running, 1 completed and unread, 2 claimed by a reader
    request *rq;
    struct bio *bio;
    work_item ew;
};

struct Sg_device;

struct Sg_fd {
    list_head sfd_siblings;
    Sg_device *parentdp;
    wait_queue_head read_wait;
    rwlock_t rq_list_lock;
    mutex f_mutex; // the reserve buffer and the next command length
    int timeout;      // ticks
    int timeout_user; // 1/100 s
    sg_scatter_hold reserve;
    list_head rq_list;
    fasync_struct *async_qp;
    Sg_request req_arr[16];
    char force_packid;
    volatile char cmd_q;
    int next_cmd_len;
    char keep_orphan;
    char mmap_called;
    char res_in_use;
    refcount_t f_ref;
    work_item ew;
};

struct Sg_device {
    scsi_device *device;
    request_queue *queue; // referenced until the record goes (the device drops its own at removal)
    wait_queue_head open_wait;
    mutex open_rel_lock;
    int sg_tablesize;
    u32 index;
    list_head sfds;
    rwlock_t sfd_lock;
    atomic_t detaching;
    bool exclude;
    int open_cnt;
    char sgdebug;
    char name[32];
    struct cdev *cdev;
    refcount_t d_ref;
};

// The "sg." parameters.
extern int sg_def_reserved_size;
extern int sg_allow_dio;
extern int sg_scatter_elem_sz;

// Buffers: 0, -EFAULT (negative size) or -ENOMEM (the buffer keeps what it got, for freeing).
int sg_build_indirect(sg_scatter_hold *schp, Sg_fd *sfp, int buff_size);
void sg_build_reserve(Sg_fd *sfp, int req_size);

int init_sg();
void exit_sg();

} // namespace vorel
