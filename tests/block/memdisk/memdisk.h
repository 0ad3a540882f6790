// memdisk: a disk in a page array for block-layer tests, with a bio-based driver face.  Each
// bio the driver receives is recorded (operation, sector, size, the device it named), its data
// copied from or into the pages, and it completes at once (in order), or waits until the test
// completes the waiting bios in submission order or reversed (deferred, reordered).  A status
// injected for a sector ends the bio that starts there with it instead of moving data.
//
// Its multi-queue face (create_mq) is a tag set whose queue_rq records each request, copies
// its data from or into the pages and completes it inline, or leaves it for the test to
// complete as a deferred "interrupt" (fire_interrupt); answers queued by the test (a resource
// status, or an error) are returned for the next requests instead.  commit_rqs, budgets,
// timeout and poll are optional operations the test turns on: timeout records the request and
// answers timeout_ret; poll completes the deferred requests of its context.  The queue may
// declare a volatile write cache and FUA; flush requests then complete with flush_status.
#pragma once

#include <array>
#include <deque>
#include <vector>

#include <vorel/blk-mq.h>

#include <vorel/bio.h>
#include <vorel/blkdev.h>

namespace memdisk {

enum class completion { in_order, deferred, reordered };

struct seen_bio {
    vorel::blk_opf_t opf;
    vorel::u64 sector;
    vorel::u32 size;
    vorel::block_device *bdev;
    vorel::u16 flags;
};

struct injected_status {
    vorel::u64 sector;
    vorel::blk_status_t status;
};

struct memdisk {
    vorel::gendisk disk;
    vorel::block_device_operations fops;
    vorel::request_queue *q;
    vorel::block_device *whole;
    std::vector<vorel::block_device *> parts;
    std::vector<vorel::page *> pages;
    completion mode = completion::in_order;
    std::vector<seen_bio> seen;
    bool record = true; // whether seen grows (off for benchmarks)
    std::vector<vorel::bio *> waiting;
    std::vector<injected_status> inject;
    // Called for every bio before the driver handles it (stacking tests submit from here).
    void (*on_submit)(memdisk *md, vorel::bio *b) = nullptr;
    void *test_data = nullptr;

    // The multi-queue face.
    bool mq = false;
    bool mq_deferred = false;
    vorel::blk_mq_tag_set set = {};
    vorel::blk_mq_ops ops = {};
    struct seen_rq {
        vorel::blk_opf_t opf;
        vorel::u64 sector;
        vorel::u32 bytes;
        unsigned nr_bios;
        int tag;
        bool last;
        vorel::u16 nr_phys_segments;
        bool from_worker; // issued by a workqueue run, not by the submitter
        vorel::request *rq;
        vorel::req_flags_t rq_flags;
    };
    std::vector<seen_rq> rqs;
    std::deque<vorel::blk_status_t> answers; // returned by the next queue_rq calls
    std::vector<vorel::request *> in_flight; // deferred requests, oldest first
    unsigned queue_rq_calls = 0, commit_calls = 0, complete_calls = 0;

    // The registered-disk face (create_disk): a disk allocated and registered by the block
    // layer itself, with the driver's open and release counted, an error the next opens return,
    // and the media events check_events reports, one entry of the script per call (0 once it is
    // empty).
    vorel::gendisk *gd = nullptr;
    unsigned opens = 0, releases = 0, free_disk_calls = 0;
    vorel::blk_mode_t last_mode = 0; // of the last open
    int open_error = 0;
    std::deque<unsigned> events_script;
    unsigned check_events_calls = 0;
    unsigned last_clearing = 0;
    bool unlock_called = false;
    // What unlock_native_capacity sets the capacity to (0: it leaves it alone).
    vorel::u64 native_sectors = 0;
    // The driver's open asks for a media change (disk_check_media_change), as drivers of
    // removable media do; the changes it saw.
    bool check_media_on_open = false;
    unsigned media_changes_seen = 0;
    int budget = -1; // budgets left, -1: unlimited
    unsigned budget_puts = 0;
    bool hold_requests = false; // start requests but never complete them (time-out tests)
    // Called for every request queue_rq accepts, before it is started (a driver that submits
    // bios of its own while it issues one).
    void (*on_queue_rq)(memdisk *md, vorel::request *rq) = nullptr;
    std::vector<vorel::request *> timeouts; // requests the timeout operation saw, in order
    std::vector<unsigned long> timeout_jiffies; // and when
    int timeout_ret = 0;                     // what the timeout operation answers
    // Called by the timeout operation before it answers (a driver ending the request itself).
    void (*on_timeout)(memdisk *md, vorel::request *rq) = nullptr;
    unsigned poll_calls = 0;
    vorel::blk_status_t flush_status = 0; // the status flush requests complete with

    // The persistent-reservation operations (with the optional slots): each call is recorded as
    // "name key1 key2 type flags" (decimal), answers pr_answer; pr_read_keys reports pr_keys as
    // the keys the device holds (as many as the room given) with generation 7, and
    // pr_read_reservation key 0x1234, generation 9, type 5.
    std::vector<std::array<char, 96>> pr_calls;
    std::vector<unsigned long long> pr_keys;
    int pr_answer = 0;
};

// The multi-queue options: hardware queues, maps, depth, reserved tags, tag-set flags and the
// optional operations.
struct mq_config {
    unsigned nr_hw_queues = 1;
    unsigned nr_maps = 1;
    unsigned queue_depth = 64;
    unsigned reserved_tags = 0;
    unsigned flags = 0;
    bool commit_rqs = false;
    bool budget = false;
    bool timeout = false;
    bool poll = false;
    bool deferred = false;
    bool write_cache = false;  // the queue declares a volatile write cache
    bool fua = false;          // and forced unit access
    unsigned timeout_jiffies = 0; // the set's request time-out (0: the default)
    vorel::u32 write_zeroes_sectors = 0; // the write-zeroes limit, unmapping too (0: none)
};

// The registered-disk face: a bio-based disk the block layer allocates (blk_alloc_disk) with
// the driver's slots this table asks for, sized and named, and registered (add_disk) when add
// is set.  major 0 with minors 0 takes an extended number.
struct disk_config {
    vorel::u64 nr_sectors = 2048;
    const char *name = "memdisk0";
    int major = 0;
    int first_minor = 0;
    int minors = 0;
    unsigned logical_block_size = 512;
    int flags = 0;
    vorel::u16 events = 0;       // with check_events filled
    vorel::u16 event_flags = 0;
    bool optional_slots = false; // getgeo, set_read_only, unlock_native_capacity, pr_ops
    vorel::u64 native_sectors = 0; // pages for this many sectors, shown by unlock_native_capacity
    bool add = true;
};
memdisk *create_disk(const disk_config &cfg);
// del_gendisk (when added) and put_disk, then the pages.
void destroy_disk(memdisk *md);
// The disk's add_disk result when cfg.add was false (the test registers it itself).
int add(memdisk *md);

// A disk of nr_sectors with the limits given (NULL: a driver that sets none), named name.
memdisk *create(vorel::u64 nr_sectors, vorel::queue_limits *lim = nullptr, const char *name = "memdisk0");
void destroy(memdisk *md);
// A disk on a multi-queue tag set (NULL when the set or the queue cannot be made).
memdisk *create_mq(vorel::u64 nr_sectors, const mq_config &cfg = {}, vorel::queue_limits *lim = nullptr,
                   const char *name = "memdisk0");
// A registered multi-queue disk: the tag set of mq, a disk and queue made by
// blk_mq_alloc_disk, named and sized by cfg, and added unless cfg.add is false
// (destroy_disk removes it and frees the set).
memdisk *create_mq_disk(const disk_config &cfg, const mq_config &mq = {});
// Completes the deferred requests in submission order, as an interrupt would; their count.
size_t fire_interrupt(memdisk *md);
// A partition block device of the disk, starting at start with nr_sectors.
vorel::block_device *add_partition(memdisk *md, unsigned partno, vorel::u64 start, vorel::u64 nr_sectors);
// Completes the waiting bios (in submission order, or reversed in reordered mode); their count.
size_t complete_waiting(memdisk *md);
// The disk's bytes at a byte offset.
void read_bytes(memdisk *md, vorel::u64 offset, void *buf, size_t len);
void write_bytes(memdisk *md, vorel::u64 offset, const void *buf, size_t len);
// The driver's entry, for drivers stacked on the disk that reuse it.
void memdisk_submit_bio(vorel::bio *b);

} // namespace memdisk
