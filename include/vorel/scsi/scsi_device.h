// SCSI logical units and targets: the records, their states and references, lookups and
// iteration, queue depth, VPD pages, blocking and quiescing, device events, and the
// synchronous commands the mid layer and upper drivers send (drivers/scsi/).
#pragma once

#include <vorel/atomic.h>
#include <vorel/blk-mq.h>
#include <vorel/device.h>
#include <vorel/list.h>
#include <vorel/mutex.h>
#include <vorel/rcupdate.h>
#include <vorel/sbitmap.h>
#include <vorel/scsi/scsi_cmnd.h>
#include <vorel/workqueue.h>

namespace vorel {

// Gives each logical unit a scsi_device record and each target a scsi_target, joined by list nodes
// and by the unit's pointers to its host and target. Both records embed device-model objects, and
// inline helpers convert between the two views with plain pointer arithmetic. The state predicates
// read sdev_state without taking a lock, so their answer is a snapshot that may be stale once
// acted on. For synchronous commands the caller passes a scsi_exec_args, which can point to a
// scsi_failures table describing failures and their retry limits. Scan calls take numbers, or
// wildcards, for channel, id and LUN.
struct scsi_host;
struct task_struct;

// No state has the value 0, so a zeroed record is in none of them until a state is set. The
// predicates below compare with named states and not with ranges; a new state therefore has to be
// considered in each predicate.
enum scsi_device_state : u8 {
    SDEV_CREATED = 1,
    SDEV_RUNNING = 2,
    SDEV_CANCEL = 3,
    SDEV_DEL = 4,
    SDEV_QUIESCE = 5,
    SDEV_OFFLINE = 6,
    SDEV_TRANSPORT_OFFLINE = 7,
    SDEV_BLOCK = 8,
    SDEV_CREATED_BLOCK = 9,
};

enum scsi_device_event : u8 {
    SDEV_EVT_MEDIA_CHANGE = 1,
    SDEV_EVT_INQUIRY_CHANGE_REPORTED = 2,
    SDEV_EVT_CAPACITY_CHANGE_REPORTED = 3,
    SDEV_EVT_SOFT_THRESHOLD_REACHED_REPORTED = 4,
    SDEV_EVT_MODE_PARAMETER_CHANGE_REPORTED = 5,
    SDEV_EVT_LUN_CHANGE_REPORTED = 6,
    SDEV_EVT_ALUA_STATE_CHANGE_REPORTED = 7,
    SDEV_EVT_POWER_ON_RESET_OCCURRED = 8,
};
// Both ends are tied to enumerators, so an event added after the last one also needs SDEV_EVT_LAST
// moved, or a loop over the range misses it.
constexpr unsigned SDEV_EVT_FIRST = SDEV_EVT_MEDIA_CHANGE, SDEV_EVT_LAST = SDEV_EVT_POWER_ON_RESET_OCCURRED;

// The list node is part of the event, so linking an allocated event into a list needs no further
// memory and cannot fail.
struct scsi_event {
    scsi_device_event evt_type;
    list_head node;
};

// A copy of a VPD page.
struct scsi_vpd {
    // Room for a deferred free: with the head inside the record, handing the copy to RCU needs no
    // allocation.
    rcu_head rcu;
    int len;
    // A flexible array that sizeof(scsi_vpd) does not count; an allocation must add the page
    // bytes, so a 64-byte page takes sizeof(scsi_vpd) + 64.
    u8 data[];
};

struct scsi_device {
    scsi_host *host;
    struct request_queue *request_queue;
    // A list_head can be on one list at a time, which is why the unit has separate nodes here, in
    // same_target_siblings and in starved_entry: leaving one list does not disturb the others.
    list_head siblings;
    list_head same_target_siblings;
    sbitmap budget_map;
    atomic_t device_blocked;
    atomic_t restarts;
    list_head starved_entry;
    // Sixteen bits wide, while scsi_change_queue_depth takes an int. A larger depth has to be
    // limited before it is stored: 65536 would become 0.
    u16 queue_depth;
    u16 max_queue_depth;
    u16 last_queue_full_depth;
    u16 last_queue_full_count;
    unsigned long last_queue_full_time;
    unsigned long queue_ramp_up_period;
    unsigned long last_queue_ramp_up;
    unsigned id, channel;
    // The value with all 64 bits set is reserved for the pseudo device, see
    // scsi_device_is_pseudo_dev.
    u64 lun;
    unsigned manufacturer;
    unsigned sector_size;
    void *hostdata;
    u8 type;
    u8 scsi_level;
    u8 inq_periph_qual;
    mutex inquiry_mutex;
    u8 inquiry_len;
    u8 *inquiry;
    const char *vendor;
    const char *model;
    const char *rev;
    scsi_vpd *vpd_pg0;
    scsi_vpd *vpd_pg83;
    scsi_vpd *vpd_pg80;
    scsi_vpd *vpd_pg89;
    scsi_vpd *vpd_pgb0;
    scsi_vpd *vpd_pgb1;
    scsi_vpd *vpd_pgb2;
    scsi_vpd *vpd_pgb7;
    struct scsi_target *sdev_target;
    u64 sdev_bflags;
    unsigned eh_timeout;
    // This field and the one-bit fields after it, up to no_read_disc_info, form one memory
    // location in the C++ memory model. Setting a bit may rewrite its neighbours, so two threads
    // changing different bits still need a common lock.
    unsigned manage_system_start_stop : 1;
    unsigned manage_runtime_start_stop : 1;
    unsigned manage_shutdown : 1;
    unsigned manage_restart : 1;
    unsigned is_ata : 1;
    unsigned removable : 1;
    unsigned changed : 1;
    unsigned lockable : 1;
    unsigned locked : 1;
    unsigned borken : 1;
    unsigned soft_reset : 1;
    unsigned sdtr : 1;
    unsigned wdtr : 1;
    unsigned ppr : 1;
    unsigned tagged_supported : 1;
    unsigned simple_tags : 1;
    unsigned was_reset : 1;
    unsigned expecting_cc_ua : 1;
    unsigned use_10_for_rw : 1;
    unsigned use_10_for_ms : 1;
    unsigned set_dbd_for_ms : 1;
    unsigned read_before_ms : 1;
    unsigned no_report_opcodes : 1;
    unsigned no_write_same : 1;
    unsigned use_16_for_rw : 1;
    unsigned use_16_for_sync : 1;
    unsigned skip_ms_page_8 : 1;
    unsigned skip_ms_page_3f : 1;
    unsigned skip_vpd_pages : 1;
    unsigned try_vpd_pages : 1;
    unsigned use_192_bytes_for_3f : 1;
    unsigned no_start_on_add : 1;
    unsigned allow_restart : 1;
    unsigned start_stop_pwr_cond : 1;
    unsigned no_uld_attach : 1;
    unsigned select_no_atn : 1;
    unsigned fix_capacity : 1;
    unsigned guess_capacity : 1;
    unsigned retry_hwerror : 1;
    unsigned last_sector_bug : 1;
    unsigned no_read_capacity_16 : 1;
    unsigned try_rc_10_first : 1;
    unsigned security_supported : 1;
    unsigned is_visible : 1;
    unsigned wce_default_on : 1;
    unsigned no_dif : 1;
    unsigned broken_fua : 1;
    unsigned lun_in_cdb : 1;
    unsigned unmap_limit_for_ws : 1;
    unsigned ignore_media_change : 1;
    unsigned silence_suspend : 1;
    unsigned no_vpd_size : 1;
    unsigned cdl_supported : 1;
    unsigned cdl_enable : 1;
    unsigned no_read_disc_info : 1;
    // Not a bit-field, so a write here does not touch the flags above.
    unsigned queue_stopped;
    bool offline_already;
    atomic_t ua_new_media_ctr;
    atomic_t ua_por_ctr;
    atomic_t disk_events_disable_depth;
    unsigned long supported_events;
    unsigned long pending_events;
    list_head event_list;
    work_item event_work;
    unsigned max_device_blocked;
    atomic_t iorequest_cnt;
    atomic_t iodone_cnt;
    atomic_t ioerr_cnt;
    atomic_t iotmo_cnt;
    device sdev_gendev;
    // A second embedded device of the same type as sdev_gendev. The compiler cannot tell their
    // addresses apart, and to_scsi_device on this one would compute a wrong record.
    device sdev_dev;
    work_item requeue_work;
    void *handler;
    void *handler_data;
    size_t dma_drain_len;
    void *dma_drain_buf;
    unsigned sg_timeout;
    unsigned sg_reserved_size;
    mutex state_mutex;
    scsi_device_state sdev_state;
    task_struct *quiesced_by;
    // The transport's per-device data would follow (none in this system).
};

// Subtracts the offset of sdev_gendev and checks nothing: the argument must be that very member of
// a scsi_device. A null pointer would come out as a non-null, unusable address.
inline scsi_device *to_scsi_device(device *dev) { return container_of(dev, scsi_device, sdev_gendev); }
// Returns sdev_gendev and not the field sdev_dev, which makes it the inverse of to_scsi_device.
inline device *sdev_dev_of(scsi_device *sdev) { return &sdev->sdev_gendev; }

// As with the unit states, 0 is not a state, so a zeroed target is recognisably not set up.
enum scsi_target_state : u8 {
    STARGET_CREATED = 1,
    STARGET_RUNNING = 2,
    STARGET_REMOVE = 3,
    STARGET_CREATED_REMOVE = 4,
    STARGET_DEL = 5,
};

struct scsi_target {
    scsi_device *starget_sdev_user;
    list_head siblings;
    list_head devices;
    device dev;
    // Counted apart from the reference count inside dev; holding one kind of reference does not
    // imply holding the other.
    refcount_t reap_ref;
    unsigned channel;
    unsigned id;
    // The one-bit fields from here to expecting_lun_change share storage, so concurrent writers
    // need the same lock.
    unsigned create : 1;
    unsigned single_lun : 1;
    unsigned pdt_1f_for_no_lun : 1;
    unsigned no_report_luns : 1;
    unsigned expecting_lun_change : 1;
    atomic_t target_busy;
    atomic_t target_blocked;
    unsigned can_queue;
    unsigned max_target_blocked;
    u8 scsi_level;
    scsi_target_state state;
    void *hostdata;
};

// The two uses of dev in the macro differ: the first is the argument, the last names the member of
// scsi_target.
inline scsi_target *to_scsi_target(device *dev) { return container_of(dev, scsi_target, dev); }
// A plain pointer read that takes no reference, so the target is usable only while something else
// keeps it alive.
inline scsi_target *scsi_target_of(scsi_device *sdev) { return sdev->sdev_target; }

// The LUN of the device that carries reserved commands.
constexpr u64 SCSI_W_LUN_PSEUDO = ~u64(0);
// Decided by the LUN alone, whatever the channel and id. SCAN_WILD_CARD below has the same value,
// so a wildcard LUN stored in a device record would make it look like the pseudo device.
inline bool scsi_device_is_pseudo_dev(const scsi_device *sdev) { return sdev->lun == SCSI_W_LUN_PSEUDO; }

// True means that the unit is neither offline nor deleted, not that it accepts commands now. A
// unit in SDEV_BLOCK is online here and also blocked by scsi_device_blocked, so callers that care
// must ask both.
inline bool scsi_device_online(const scsi_device *sdev)
{
    // SDEV_CANCEL is not listed, so a unit being removed counts as online until it reaches
    // SDEV_DEL.
    return sdev->sdev_state != SDEV_OFFLINE && sdev->sdev_state != SDEV_TRANSPORT_OFFLINE && sdev->sdev_state != SDEV_DEL;
}
inline bool scsi_device_blocked(const scsi_device *sdev)
{
    // Testing SDEV_BLOCK alone would miss units in SDEV_CREATED_BLOCK. SDEV_QUIESCE is a different
    // condition and gives false.
    return sdev->sdev_state == SDEV_BLOCK || sdev->sdev_state == SDEV_CREATED_BLOCK;
}
bool scsi_device_protection(const scsi_device *sdev);
const char *scsi_device_state_name(scsi_device_state state);

// States, references, lookups.
int scsi_device_set_state(scsi_device *sdev, scsi_device_state state);
// The int result has to be checked, since taking the reference may fail; a successful call is
// balanced by one scsi_device_put.
int scsi_device_get(scsi_device *sdev);
void scsi_device_put(scsi_device *sdev);
scsi_device *__scsi_device_lookup_by_target(scsi_target *starget, u64 lun);
scsi_device *scsi_device_lookup_by_target(scsi_target *starget, u64 lun);
scsi_device *__scsi_device_lookup(scsi_host *shost, unsigned channel, unsigned id, u64 lun);
scsi_device *scsi_device_lookup(scsi_host *shost, unsigned channel, unsigned id, u64 lun);
scsi_device *__scsi_iterate_devices(scsi_host *shost, scsi_device *prev);
// Starts with a null previous device and hands the current one back to get the next, so sdev is
// null after a full pass. After a break, sdev still points to the current device, which was not
// handed back; a reference the iterator took on it is then left to the caller. The shost argument
// is evaluated on each step, so it should have no side effects.
#define shost_for_each_device(sdev, shost)                                                          \
    for ((sdev) = ::vorel::__scsi_iterate_devices((shost), nullptr); (sdev);                        \
         (sdev) = ::vorel::__scsi_iterate_devices((shost), (sdev)))
void starget_for_each_device(scsi_target *starget, void *data, void (*fn)(scsi_device *, void *));
void __starget_for_each_device(scsi_target *starget, void *data, void (*fn)(scsi_device *, void *));

// Queue depth.
int scsi_change_queue_depth(scsi_device *sdev, int depth);
int scsi_track_queue_full(scsi_device *sdev, int depth);
int scsi_device_max_queue_depth(scsi_device *sdev);
int scsi_realloc_sdev_budget_map(scsi_device *sdev, unsigned depth);

// VPD pages, supported operation codes, duration limits.
int scsi_get_vpd_page(scsi_device *sdev, u8 page, u8 *buf, int buf_len);
void scsi_attach_vpd(scsi_device *sdev);
int scsi_vpd_lun_id(scsi_device *sdev, char *id, size_t id_len);
int scsi_vpd_tpg_id(scsi_device *sdev, int *rel_id);
int scsi_vpd_lun_serial(scsi_device *sdev, char *sn, size_t sn_size);
int scsi_report_opcode(scsi_device *sdev, u8 *buffer, unsigned len, u8 opcode, unsigned short sa);
void scsi_cdl_check(scsi_device *sdev);
int scsi_cdl_enable(scsi_device *sdev, bool enable);

// Blocking and quiescing.
void scsi_device_block(scsi_device *sdev);
int scsi_internal_device_block_nowait(scsi_device *sdev);
int scsi_internal_device_unblock_nowait(scsi_device *sdev, scsi_device_state new_state);
int scsi_host_block(scsi_host *shost);
// The state is a plain int here, unlike in scsi_internal_device_unblock_nowait and
// scsi_target_unblock, so a constant of another enumeration compiles too: SHOST_CANCEL would
// arrive as 3, which is SDEV_CANCEL.
int scsi_host_unblock(scsi_host *shost, int new_state);
void scsi_block_targets(scsi_host *shost, device *dev);
void scsi_target_unblock(device *dev, scsi_device_state new_state);
int scsi_device_quiesce(scsi_device *sdev);
void scsi_device_resume(scsi_device *sdev);
void scsi_target_quiesce(scsi_target *starget);
void scsi_target_resume(scsi_target *starget);
void scsi_block_requests(scsi_host *shost);
void scsi_unblock_requests(scsi_host *shost);
void scsi_stop_queue(scsi_device *sdev);
void scsi_start_queue(scsi_device *sdev);

// Events.
scsi_event *sdev_evt_alloc(scsi_device_event type, gfp_t gfp);
void sdev_evt_send(scsi_device *sdev, scsi_event *evt);
// Takes allocation flags as sdev_evt_alloc does but returns nothing, so the caller cannot learn
// that memory ran out. Where that matters, allocate and send in two steps.
void sdev_evt_send_simple(scsi_device *sdev, scsi_device_event type, gfp_t gfp);
void sdev_disable_disk_events(scsi_device *sdev);
void sdev_enable_disk_events(scsi_device *sdev);

// Targets.
scsi_target *scsi_alloc_target(device *parent, int channel, unsigned id);
void scsi_target_reap(scsi_target *starget);
bool scsi_is_target_device(const device *dev);
bool scsi_is_sdev_device(const device *dev);

// Synchronous commands.
struct scsi_failure {
    int result;
    u8 sense;
    u8 asc;
    u8 ascq;
    // Signed so that SCMD_FAILURE_NO_LIMIT, -1, fits; the largest finite limit is 127.
    s8 allowed;
    // A running count kept beside its limit, so the definitions are working storage: do not share
    // one table between commands in flight, and call scsi_failures_reset_retries before reusing
    // it.
    s8 retries;
};
constexpr int SCMD_FAILURE_RESULT_ANY = 0x7fffffff;
// Fills the low byte of a result, where set_status_byte puts the status, and leaves the host byte
// in bits 16 to 23 at 0.
constexpr int SCMD_FAILURE_STAT_ANY = 0xff;
// SPC sense keys are four bits wide, so 0xff cannot collide with a real key.
constexpr u8 SCMD_FAILURE_SENSE_ANY = 0xff;
// Takes the place of a real code: an additional sense code of 0xff cannot be singled out in a
// definition.
constexpr u8 SCMD_FAILURE_ASC_ANY = 0xff;
constexpr u8 SCMD_FAILURE_ASCQ_ANY = 0xff;
constexpr s8 SCMD_FAILURE_NO_LIMIT = -1;

struct scsi_failures {
    int total_allowed;
    int total_retries;
    // There is no element count beside the pointer, so the array itself has to mark where it ends.
    scsi_failure *failure_definitions;
};

// With a designated initializer the fields left out become zero or null, so a caller names just
// what it wants to pass or get back.
struct scsi_exec_args {
    u8 *sense;
    unsigned sense_len;
    scsi_sense_hdr *sshdr;
    unsigned req_flags;
    // Values of the SCMD_ kind, as in the flags field of scsi_cmnd; req_flags is a separate set
    // for the block request.
    u32 scmd_flags;
    int *resid;
    scsi_failures *failures;
};

// Describes a mode parameter header in a form common to the 6-byte and 10-byte commands, whose
// headers are 4 and 8 bytes long. In the returned data the first page starts after the header and
// the block descriptors: with header_length 8 and block_descriptor_length 8, at byte 16.
struct scsi_mode_data {
    u32 length;
    u16 block_descriptor_length;
    u8 medium_type;
    u8 device_specific;
    u8 header_length;
    u8 longlba : 1;
};

// The CDB comes without a length, so cmd must hold as many bytes as its operation code implies; by
// scsi_command_size, 0x28 is in group 1 and means 10. The const on args covers the structure
// itself, not the sense, resid and failure records it points to.
int scsi_execute_cmd(scsi_device *sdev, const u8 *cmd, blk_opf_t opf, void *buffer, unsigned bufflen, int timeout,
                     int ml_retries, const scsi_exec_args *args);
void scsi_failures_reset_retries(scsi_failures *failures);
int scsi_mode_sense(scsi_device *sdev, int dbd, int modepage, int subpage, u8 *buffer, int len, int timeout,
                    int retries, scsi_mode_data *data, scsi_sense_hdr *sshdr);
int scsi_mode_select(scsi_device *sdev, int pf, int sp, u8 *buffer, int len, int timeout, int retries,
                     scsi_mode_data *data, scsi_sense_hdr *sshdr);
int scsi_test_unit_ready(scsi_device *sdev, int timeout, int retries, scsi_sense_hdr *sshdr);
scsi_device *scsi_device_from_queue(request_queue *q);
// Yields the block request; blk_mq_rq_to_scsi_cmd gets from it to the SCSI command behind it.
request *scsi_alloc_request(request_queue *q, blk_opf_t opf, unsigned flags);
scsi_cmnd *scsi_get_internal_cmd(scsi_device *sdev, dma_direction dir, unsigned flags);
// The counterpart of scsi_get_internal_cmd; the command must not be touched afterwards.
void scsi_put_internal_cmd(scsi_cmnd *cmd);

// Recovery: waits while the host is in recovery; whether the device is online.
bool scsi_block_when_processing_errors(scsi_device *sdev);
// The INFORMATION field of sense data.
bool scsi_get_sense_info_fld(const u8 *sense_buffer, int sb_len, u64 *info_out);

// Scanning adds devices (drivers/scsi/scsi_scan.cpp).
// The SCSI level a device reports (the INQUIRY version, one up from SCSI-2 on).
constexpr int SCSI_UNKNOWN = 0, SCSI_1 = 1, SCSI_1_CCS = 2, SCSI_2 = 3, SCSI_3 = 4;
// Every channel or id (u32), every LUN (u64).
constexpr u64 SCAN_WILD_CARD = ~u64(0);
// Scan kinds: at host addition, a rescan, one a user asked for.
enum { SCSI_SCAN_INITIAL = 0, SCSI_SCAN_RESCAN = 1, SCSI_SCAN_MANUAL = 2 };
// Channel and id are 32 bits wide, so SCAN_WILD_CARD narrows to 0xffffffff for them and stays 64
// bits for the LUN. The last argument is one of the SCSI_SCAN_ kinds and not a yes or no:
// SCSI_SCAN_MANUAL is 2.
void scsi_scan_target(device *parent, unsigned channel, unsigned id, u64 lun, int rescan);
int scsi_scan_host_selected(scsi_host *shost, unsigned channel, unsigned id, u64 lun, int rescan);
void scsi_scan_host(scsi_host *shost);
int scsi_complete_async_scans();
void scsi_enable_async_suspend(device *dev);
scsi_device *__scsi_add_device(scsi_host *shost, unsigned channel, unsigned id, u64 lun, void *hostdata);
int scsi_add_device(scsi_host *shost, unsigned channel, unsigned id, u64 lun);
void scsi_remove_device(scsi_device *sdev);
// Removes every device of each target that is `dev` or a child of it, then the targets.
void scsi_remove_target(device *dev);
int scsi_rescan_device(scsi_device *sdev);

// Messages prefixed with the device (and a name) or the command (drivers/scsi/scsi_logging.cpp).
__printf(4, 5) void sdev_prefix_printk(const char *level, const scsi_device *sdev, const char *name, const char *fmt, ...);
// The attribute numbers count parameters from 1: the format is the third and its arguments begin
// at the fourth. They must follow a change of the parameter list, or the compiler checks the wrong
// argument.
__printf(3, 4) void scmd_printk(const char *level, scsi_cmnd *cmd, const char *fmt, ...);
// The ## drops the comma before an empty argument list, so a message without arguments compiles.
// The leading ::vorel:: lets the macro work from any namespace.
#define sdev_printk(level, sdev, fmt, ...) ::vorel::sdev_prefix_printk(level, sdev, nullptr, fmt, ##__VA_ARGS__)
void scsi_print_result(scsi_cmnd *cmd, const char *msg, int disposition);
void scsi_print_command(scsi_cmnd *cmd);
void scsi_print_sense_hdr(const scsi_device *sdev, const char *name, const scsi_sense_hdr *sshdr);
void scsi_print_sense(scsi_cmnd *cmd);
void __scsi_print_sense(const scsi_device *sdev, const char *name, const u8 *sense_buffer, int sense_len);
// The opcode and bytes of a CDB as text into buf (at most buf_len, NUL-terminated); its length.
size_t __scsi_format_command(char *buf, size_t buf_len, const u8 *cdb, size_t cdb_len);

} // namespace vorel
