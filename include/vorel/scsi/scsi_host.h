// SCSI hosts: the template a low-level driver describes itself with, the host record, its
// states, and the calls that allocate, register, look up and remove it (drivers/scsi/hosts.cpp).
#pragma once

#include <vorel/completion.h>
#include <vorel/device.h>
#include <vorel/scsi/scsi_device.h>
#include <vorel/spinlock.h>
#include <vorel/wait.h>

namespace vorel {

// Separates what a low-level driver declares from what is kept for each adapter. The driver fills
// a scsi_host_template with limits and callbacks, scsi_host_alloc makes a scsi_host with private
// space at its end, and scsi_add_host registers it; scsi_remove_host and scsi_host_put undo this.
// Many limits exist in both records, so a host can differ from its template. Inline helpers judge
// shost_state and find the host that a nested device belongs to.
struct module;
struct proc_dir_entry;
struct seq_file;
struct queue_limits;
struct scsi_transport_template;

// Refusals queuecommand may return.
constexpr int SCSI_MLQUEUE_HOST_BUSY = 0x1055;
constexpr int SCSI_MLQUEUE_DEVICE_BUSY = 0x1056;
constexpr int SCSI_MLQUEUE_EH_RETRY = 0x1057;
constexpr int SCSI_MLQUEUE_TARGET_BUSY = 0x1058;

// The kinds of reset the "host_reset" attribute asks a host's host_reset for.
constexpr int SCSI_ADAPTER_RESET = 1, SCSI_FIRMWARE_RESET = 2;

// Dispositions and handler answers.
constexpr int NEEDS_RETRY = 0x2001;
// Error handlers answer with these codes, and none of them is 0: a handler that returns 0 in the
// usual kernel style reports neither SUCCESS nor FAILED.
constexpr int SUCCESS = 0x2002;
constexpr int FAILED = 0x2003;
constexpr int ADD_TO_MLQUEUE = 0x2006;
constexpr int SCSI_RETURN_NOT_HANDLED = 0x2008;
constexpr int FAST_IO_FAIL = 0x2009;

// What eh_timed_out answers.
enum scsi_timeout_action { SCSI_EH_DONE = 0, SCSI_EH_RESET_TIMER = 1, SCSI_EH_NOT_HANDLED = 2 };

// Initiator and target are separate bits, so a driver that can do both sets 1 | 2 = 3, which just
// fits the two-bit supported_mode.
constexpr unsigned MODE_UNKNOWN = 0, MODE_INITIATOR = 1, MODE_TARGET = 2;

// Hosts refer to their template through the const pointer hostt, so it must outlive each host made
// from it and can serve several.
struct scsi_host_template {
    // Bytes of driver data wanted behind each scsi_cmnd, the area scsi_cmd_priv returns.
    unsigned cmd_size;
    int (*queuecommand)(scsi_host *shost, scsi_cmnd *cmd);
    int (*queue_reserved_command)(scsi_host *shost, scsi_cmnd *cmd);
    void (*commit_rqs)(scsi_host *shost, u16 hwq);
    module *owner;
    const char *name;
    const char *(*info)(scsi_host *shost);
    int (*ioctl)(scsi_device *sdev, unsigned cmd, void *arg);
    int (*init_cmd_priv)(scsi_host *shost, scsi_cmnd *cmd);
    int (*exit_cmd_priv)(scsi_host *shost, scsi_cmnd *cmd);
    // The handlers from here to eh_host_reset_handler act on ever wider scopes. Each receives a
    // command, from which the driver reaches the unit, its target and the host through
    // cmd->device.
    int (*eh_abort_handler)(scsi_cmnd *cmd);
    int (*eh_device_reset_handler)(scsi_cmnd *cmd);
    int (*eh_target_reset_handler)(scsi_cmnd *cmd);
    int (*eh_bus_reset_handler)(scsi_cmnd *cmd);
    int (*eh_host_reset_handler)(scsi_cmnd *cmd);
    int (*sdev_init)(scsi_device *sdev);
    // The limits are passed writable, so the driver can adjust them for this unit before they take
    // effect.
    int (*sdev_configure)(scsi_device *sdev, queue_limits *lim);
    void (*sdev_destroy)(scsi_device *sdev);
    int (*target_alloc)(scsi_target *starget);
    void (*target_destroy)(scsi_target *starget);
    int (*scan_finished)(scsi_host *shost, unsigned long elapsed);
    void (*scan_start)(scsi_host *shost);
    int (*change_queue_depth)(scsi_device *sdev, int depth);
    void (*map_queues)(scsi_host *shost);
    int (*mq_poll)(scsi_host *shost, unsigned queue_num);
    bool (*dma_need_drain)(request *rq);
    int (*bios_param)(scsi_device *sdev, void *bdev, u64 capacity, int geom[]);
    void (*unlock_native_capacity)(scsi_device *sdev);
    int (*show_info)(seq_file *m, scsi_host *shost);
    int (*write_info)(scsi_host *shost, char *buf, int len);
    scsi_timeout_action (*eh_timed_out)(scsi_cmnd *cmd);
    bool (*eh_should_retry_cmd)(scsi_cmnd *cmd);
    int (*host_reset)(scsi_host *shost, int type);
    const char *proc_name;
    int can_queue;
    int nr_reserved_cmds;
    int this_id;
    u16 sg_tablesize;
    u16 sg_prot_tablesize;
    unsigned max_sectors;
    unsigned max_segment_size;
    unsigned dma_alignment;
    unsigned long dma_boundary;
    unsigned long virt_boundary_mask;
    s16 cmd_per_lun;
    unsigned tag_alloc_policy_rr : 1;
    unsigned track_queue_depth : 1;
    unsigned supported_mode : 2;
    unsigned emulated : 1;
    unsigned skip_settle_delay : 1;
    unsigned no_write_same : 1;
    unsigned host_tagset : 1;
    unsigned queuecommand_may_block : 1;
    unsigned max_host_blocked;
    // An array of group pointers without a count; as usual in the device model, a null pointer
    // ends it.
    const attribute_group **shost_groups;
    const attribute_group **sdev_groups;
};

// Recovery has three states, one each beside running, cancel and deleted, so a host that is
// recovering while being removed keeps both facts in a single value. Code that looks for
// SHOST_RECOVERY alone misses the other two; scsi_host_in_recovery covers them.
enum scsi_host_state : u8 {
    SHOST_CREATED = 1,
    SHOST_RUNNING = 2,
    SHOST_CANCEL = 3,
    SHOST_DEL = 4,
    SHOST_RECOVERY = 5,
    SHOST_CANCEL_RECOVERY = 6,
    SHOST_DEL_RECOVERY = 7,
};

struct scsi_host {
    list_head __devices;
    list_head __targets;
    list_head starved_list;
    spinlock_t default_lock;
    // Lock through this pointer and not through default_lock: it may point to a lock elsewhere,
    // and two users taking different locks would not exclude each other.
    spinlock_t *host_lock;
    mutex scan_mutex;
    list_head eh_abort_list;
    list_head eh_cmd_q;
    task_struct *ehandler;
    completion *eh_action;
    wait_queue_head host_wait;
    const scsi_host_template *hostt;
    scsi_transport_template *transportt;
    refcount_t tagset_refcnt;
    // The tag set is embedded in this record, so the memory must stay until the set is released; a
    // completion lets a thread sleep until that point.
    completion tagset_freed;
    blk_mq_tag_set tag_set;
    atomic_t host_blocked;
    unsigned host_failed;
    unsigned host_eh_scheduled;
    unsigned host_no;
    int eh_deadline;
    unsigned long last_reset;
    unsigned max_channel;
    unsigned max_id;
    u64 max_lun;
    unsigned unique_id;
    u16 max_cmd_len;
    int this_id;
    int can_queue;
    int nr_reserved_cmds;
    s16 cmd_per_lun;
    u16 sg_tablesize;
    u16 sg_prot_tablesize;
    unsigned max_sectors;
    unsigned opt_sectors;
    unsigned max_segment_size;
    unsigned dma_alignment;
    unsigned long dma_boundary;
    unsigned long virt_boundary_mask;
    unsigned nr_hw_queues;
    unsigned nr_maps;
    bool async_scan;
    unsigned active_mode : 2;
    unsigned host_self_blocked : 1;
    unsigned reverse_ordering : 1;
    unsigned tmf_in_progress : 1;
    unsigned no_write_same : 1;
    unsigned host_tagset : 1;
    unsigned queuecommand_may_block : 1;
    unsigned short_inquiry : 1;
    unsigned no_scsi2_lun_in_cdb : 1;
    workqueue *work_q;
    workqueue *tmf_work_q;
    unsigned max_host_blocked;
    unsigned prot_capabilities;
    u8 prot_guard_type;
    u8 dma_channel;
    unsigned long base, io_port;
    u8 n_io_port;
    int irq;
    scsi_host_state shost_state;
    device shost_gendev;
    // The second embedded device: class_to_shost starts from this one, dev_to_shost from
    // shost_gendev or a device below it.
    device shost_dev;
    void *shost_data;
    scsi_device *pseudo_sdev;
    device *dma_dev;
    // Set by the sysfs and /proc faces (drivers/scsi/scsi_sysfs.cpp, scsi_proc.cpp).
    bool gendev_added;
    bool proc_added;
    // The driver's private bytes follow the record, so this must stay the last member. Alignment
    // is that of an unsigned long; driver data needing more has to arrange it itself.
    unsigned long hostdata[] __aligned(sizeof(unsigned long));
};

inline void *shost_priv(scsi_host *shost) { return shost->hostdata; }
// Declared ahead of its body, which needs scsi_host_type from further down.
inline scsi_host *dev_to_shost(device *dev);
// Does no search and no check: the argument must be the shost_dev member of a host.
inline scsi_host *class_to_shost(device *dev) { return container_of(dev, scsi_host, shost_dev); }
inline device *shost_gendev_of(scsi_host *shost) { return &shost->shost_gendev; }
#define shost_printk(level, shost, fmt, ...) ::vorel::_dev_printk(level, &(shost)->shost_gendev, fmt, ##__VA_ARGS__)

// A task management function in progress counts as recovery whatever the state, so a host in
// SHOST_RUNNING with tmf_in_progress set gives true.
inline bool scsi_host_in_recovery(const scsi_host *shost)
{
    return shost->shost_state == SHOST_RECOVERY || shost->shost_state == SHOST_CANCEL_RECOVERY ||
           shost->shost_state == SHOST_DEL_RECOVERY || shost->tmf_in_progress;
}
// Scanning goes on during plain recovery but not once removal has begun: SHOST_CANCEL_RECOVERY
// gives false, as does SHOST_CREATED.
inline bool scsi_host_scan_allowed(const scsi_host *shost)
{
    return shost->shost_state == SHOST_RUNNING || shost->shost_state == SHOST_RECOVERY;
}
// Answers with the protection type itself when the host has its capability bit, else 0. With
// prot_capabilities 0x3, type 2 tests 0x2 and gives 2, while type 3 tests 0x4 and gives 0. Type 0
// also gives 0, so the result does not tell "no protection" from "not supported".
inline int scsi_host_dif_capable(const scsi_host *shost, unsigned target_type)
{
    static constexpr unsigned cap[] = {0, 0x1, 0x2, 0x4};
    // Keeps the index within the four entries of cap; the argument is unsigned, so this one
    // comparison is enough.
    if (target_type > 3)
        return 0;
    return target_type && (shost->prot_capabilities & cap[target_type]) ? int(target_type) : 0;
}

extern int scsi_eh_deadline_param; // "scsi_mod.eh_deadline", seconds

// The second argument is the number of private bytes to add behind the record, reached with
// shost_priv.
scsi_host *scsi_host_alloc(const scsi_host_template *sht, int privsize);
int scsi_add_host_with_dma(scsi_host *shost, device *dev, device *dma_dev);
// Uses one device both as parent and for DMA; a host whose DMA goes through another device calls
// scsi_add_host_with_dma directly.
inline int scsi_add_host(scsi_host *shost, device *dev) { return scsi_add_host_with_dma(shost, dev, dev); }
void scsi_remove_host(scsi_host *shost);
scsi_host *scsi_host_get(scsi_host *shost);
void scsi_host_put(scsi_host *shost);
scsi_host *scsi_host_lookup(unsigned host_no);
int scsi_host_set_state(scsi_host *shost, scsi_host_state state);
const char *scsi_host_state_name(scsi_host_state state);
int scsi_host_busy(scsi_host *shost);
void scsi_host_busy_iter(scsi_host *shost, bool (*fn)(scsi_cmnd *, void *), void *priv);
void scsi_host_complete_all_commands(scsi_host *shost, u8 host_byte);
int scsi_queue_work(scsi_host *shost, work_item *work);
void scsi_flush_work(scsi_host *shost);
bool scsi_is_host_device(const device *dev);
int scsi_init_hosts();
void scsi_exit_hosts();
// Identified by address: dev_to_shost compares a device's type pointer with this object, so there
// must be a single definition.
extern const device_type scsi_host_type;
// Climbs the parent chain, starting with the device itself, until it meets one of type
// scsi_host_type. For a unit whose parent is a target and whose grandparent is the host, that is
// two steps up. It takes no reference, and the chain must not change meanwhile.
inline scsi_host *dev_to_shost(device *dev)
{
    while (dev && dev->type != &scsi_host_type)
        dev = dev->parent;
    // The walk ends with null when no ancestor is a host or the argument was null. The test is
    // needed because container_of would turn null into a non-null address.
    return dev ? container_of(dev, scsi_host, shost_gendev) : nullptr;
}

// The host's queues and reset reports.
void scsi_run_host_queues(scsi_host *shost);
void scsi_report_bus_reset(scsi_host *shost, int channel);
void scsi_report_device_reset(scsi_host *shost, int channel, int target);

} // namespace vorel
