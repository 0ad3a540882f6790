// The MMC block device's request queue (queue.cpp) and the block driver records it serves
// (block.cpp): one queue per disk on a single-queue tag set, the per-request MMC records, and
// the driver's entry points the queue calls.
#pragma once

#include <vorel/blk-mq.h>
#include <vorel/blkdev.h>
#include <vorel/list.h>
#include <vorel/mmc/card.h>
#include <vorel/mmc/core.h>
#include <vorel/mmc/host.h>
#include <vorel/mutex.h>
#include <vorel/scatterlist.h>
#include <vorel/spinlock.h>
#include <vorel/wait.h>
#include <vorel/workqueue.h>

namespace vorel {

struct mmc_blk_data;
struct mmc_rpmb_data;

// R1 status bits the request path checks.
constexpr u32 R1_OUT_OF_RANGE_BIT = 0x80000000u;
constexpr u32 CMD_ERRORS = 0xe4380000u;          // out of range, address, block length, WP, ECC, CC, error
constexpr u32 CMD_ERRORS_EXCL_OOR = 0x64380000u; // the same without out of range
constexpr u32 R1_EXCEPTION_EVENT = 0x40u;
inline bool mmc_blk_in_tran_state(u32 status) { return ((status >> 8) & 0x1f) == 9; }

constexpr unsigned MMC_QUEUE_DEPTH = 64;
constexpr unsigned MMC_MAX_RETRIES = 5, MMC_NO_RETRIES = MMC_MAX_RETRIES + 1, MMC_DATA_RETRIES = 2;
constexpr unsigned MMC_BLK_TIMEOUT_MS = 10000; // how long a card may stay busy after a write
constexpr unsigned MMC_DMA_MAP_MERGE_SEGMENTS = 512;

enum mmc_issue_type { MMC_ISSUE_SYNC = 0, MMC_ISSUE_DCMD = 1, MMC_ISSUE_ASYNC = 2, MMC_ISSUE_MAX = 3 };
enum mmc_issued { MMC_REQ_STARTED = 0, MMC_REQ_BUSY = 1, MMC_REQ_FAILED_TO_START = 2, MMC_REQ_FINISHED = 3 };
enum mmc_drv_op { MMC_DRV_OP_IOCTL = 0, MMC_DRV_OP_IOCTL_RPMB = 1, MMC_DRV_OP_BOOT_WP = 2 };

// Reset types: one mark each on the disk until a later success of that type.
constexpr u32 MMC_BLK_READ = 1, MMC_BLK_WRITE = 2, MMC_BLK_DISCARD = 4, MMC_BLK_SECDISCARD = 8,
              MMC_BLK_CQE_RECOVERY = 0x10, MMC_BLK_TRIM = 0x20;

// Data flags of a read or write.
constexpr u32 MMC_DATA_REL_WR = 0x1000, MMC_DATA_DAT_TAG = 0x2000;

struct mmc_blk_request {
    mmc_request mrq;
    mmc_command sbc;
    mmc_command cmd;
    mmc_command stop;
    mmc_data data;
};

// The driver data of each block request.
struct mmc_queue_req {
    mmc_blk_request brq;
    scatterlist *sg;
    int drv_op;
    int drv_op_result;
    void *drv_op_data;
    unsigned ioc_count;
    int retries;
    bool recovery_mode;
};

struct mmc_queue {
    mmc_card *card;
    spinlock_t lock;
    blk_mq_tag_set tag_set;
    mmc_blk_data *blkdata;
    request_queue *queue;
    int in_flight[MMC_ISSUE_MAX];
    u32 cqe_busy;
    bool busy;
    bool recovery_needed;
    bool in_recovery;
    bool rw_wait;
    bool waiting;
    work_item recovery_work;
    wait_queue_head wait;
    request *recovery_req;
    request *complete_req;
    mutex complete_lock;
    work_item complete_work;
    mmc_ctx ctx;
};

inline mmc_queue_req *req_to_mmc_queue_req(request *rq) { return static_cast<mmc_queue_req *>(blk_mq_rq_to_pdu(rq)); }

// One disk of the card (the user area, or an eMMC hardware partition).
struct mmc_blk_data {
    device *parent;
    gendisk *disk;
    mmc_queue queue;
    list_head part;
    list_head rpmbs;
    u32 flags;
    int usage;
    bool read_only;
    u32 reset_done;
    u32 part_type;
    u32 part_curr;
    u32 area_type;
    unsigned name_idx; // the disk index (minors name_idx * perdev_minors on)
    list_head part_node;
};
constexpr u32 MMC_BLK_CMD23 = 0x1, MMC_BLK_REL_WR = 0x2;
constexpr u32 MMC_BLK_DATA_AREA_MAIN = 0x1, MMC_BLK_DATA_AREA_BOOT = 0x2, MMC_BLK_DATA_AREA_GP = 0x4,
              MMC_BLK_DATA_AREA_RPMB = 0x8;
constexpr u32 MMC_BLK_PART_INVALID = 0xffffffffu;
constexpr unsigned MMC_BLOCK_MAJOR = 179;

// The queue (queue.cpp).
gendisk *mmc_init_queue(mmc_queue *mq, mmc_card *card, const queue_limits *features);
void mmc_cleanup_queue(mmc_queue *mq);
void mmc_queue_suspend(mmc_queue *mq);
void mmc_queue_resume(mmc_queue *mq);
unsigned mmc_queue_map_sg(mmc_queue *mq, mmc_queue_req *mqrq);
enum mmc_issue_type mmc_issue_type(mmc_queue *mq, request *req);

// The request path (block.cpp).
mmc_issued mmc_blk_mq_issue_rq(mmc_queue *mq, request *req);
void mmc_blk_mq_complete(request *req);
void mmc_blk_mq_complete_rq(mmc_queue *mq, request *req);
void mmc_blk_mq_complete_work(work_item *work);
void mmc_blk_mq_recovery(mmc_queue *mq);
void mmc_blk_mq_req_done(mmc_request *mrq);
int mmc_blk_reset(mmc_blk_data *md, mmc_host *host, u32 type);
int mmc_blk_part_switch(mmc_card *card, u32 part_type);

// The driver's parameter: minors per disk.
extern int mmc_blk_perdev_minors;
int mmc_blk_init();

} // namespace vorel
