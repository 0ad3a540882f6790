// What the files of the SCSI mid layer call in one another.
#pragma once

#include <vorel/scsi/scsi_driver.h>
#include <vorel/scsi/scsi_host.h>

namespace vorel {

struct proc_dir_entry;

// The upper driver bound to a command's device, or none.
inline scsi_driver *scsi_cmd_to_driver(scsi_cmnd *cmd)
{
    device_driver *drv = cmd->device->sdev_gendev.driver;
    return drv ? to_scsi_driver(drv) : nullptr;
}

// ---- hosts.cpp ----
void scsi_host_dev_release(device *dev);

// ---- scsi.cpp, scsi_devices.cpp ----
void scsi_evt_thread(work_item *work);
void scsi_target_destroy(scsi_target *starget);
extern const device_type scsi_target_type;
scsi_device *scsi_device_of_target_lun(scsi_target *starget, u64 lun);

// ---- scsi_lib.cpp: queues, requests, completion ----
int scsi_init_sense_cache();
int init_scsi();
void scsi_exit_queue();
extern kmem_cache *scsi_sense_cache;
int scsi_mq_setup_tags(scsi_host *shost);
void scsi_mq_free_tags(scsi_host *shost);
void scsi_init_limits(scsi_host *shost, queue_limits *lim);
bool scsi_is_scsi_queue(const request_queue *q);
void scsi_complete(request *rq);
void scsi_finish_command(scsi_cmnd *cmd);
void scsi_io_completion(scsi_cmnd *cmd, unsigned good_bytes);
bool scsi_end_request(request *rq, blk_status_t error, unsigned bytes);
void scsi_mq_requeue_cmd(scsi_cmnd *cmd, unsigned long msecs);
void scsi_queue_insert(scsi_cmnd *cmd, int reason);
void __scsi_queue_insert(scsi_cmnd *cmd, int reason, bool unbusy);
void scsi_device_unbusy(scsi_device *sdev, scsi_cmnd *cmd);
void scsi_dec_host_busy(scsi_host *shost, scsi_cmnd *cmd);
bool scsi_noretry_cmd(scsi_cmnd *cmd);
bool scsi_eh_should_retry_cmd(scsi_cmnd *cmd);
bool scsi_cmd_runtime_exceeced(scsi_cmnd *cmd);
blk_status_t scsi_result_to_blk_status(int result);
bool scsi_status_is_good(int status);
void scsi_run_queue_async(scsi_device *sdev);
void scsi_requeue_run_queue(work_item *work);
void scsi_kick_sdev_queue(scsi_device *sdev, void *data);
void scsi_mq_uninit_cmd(scsi_cmnd *cmd);
// Only the mid layer's own completion path may claim a command (returns false when taken).
inline bool scsi_claim_completion(scsi_cmnd *cmd) { return !test_and_set_bit(SCMD_STATE_COMPLETE, &cmd->state); }
extern const blk_mq_ops scsi_mq_ops, scsi_mq_ops_no_commit;

// ---- scsi_error.cpp ----
int scsi_decide_disposition(scsi_cmnd *cmd);
int scsi_check_sense(scsi_cmnd *cmd);
void scsi_eh_scmd_add(scsi_cmnd *cmd);
int scsi_timeout(request *rq);
void scsi_eh_wakeup(scsi_host *shost, unsigned busy);
void scsi_schedule_eh(scsi_host *shost);
bool scsi_host_eh_past_deadline(scsi_host *shost);
void scmd_eh_abort_handler(work_item *work);
int scsi_error_handler(void *data);
void scsi_eh_done(scsi_cmnd *cmd);
bool scsi_command_normalize_sense(scsi_cmnd *cmd, scsi_sense_hdr *sshdr);
void scsi_handle_queue_full(scsi_device *sdev);
void scsi_handle_queue_ramp_up(scsi_device *sdev);

// ---- scsi_scan.cpp ----
scsi_device *scsi_alloc_sdev(scsi_target *starget, u64 lun, void *hostdata);
void scsi_forget_host(scsi_host *shost);
scsi_device *scsi_get_pseudo_sdev(scsi_host *shost);

// ---- scsi_sysfs.cpp ----
int scsi_sysfs_register();
void scsi_sysfs_unregister();
int scsi_sysfs_add_host(scsi_host *shost);
void scsi_sysfs_device_initialize(scsi_device *sdev);
int scsi_sysfs_add_sdev(scsi_device *sdev);
void __scsi_remove_device(scsi_device *sdev);
extern const bus_type scsi_bus_type;

// ---- scsi_devinfo.cpp ----
u64 scsi_get_device_flags(scsi_device *sdev, const u8 *vendor, const u8 *model);
int scsi_init_devinfo();

// ---- scsi_proc.cpp ----
int scsi_proc_hostdir_add(const scsi_host_template *sht);
void scsi_proc_hostdir_rm(const scsi_host_template *sht);
void scsi_proc_host_add(scsi_host *shost);
void scsi_proc_host_rm(scsi_host *shost);
int scsi_init_procfs();
// A text written to a /proc/scsi file, at most a page, in a page of its own (freed by the
// caller): 0 or -EINVAL, -ENOMEM, -EFAULT.
ssize_t scsi_proc_copy_text(const char *buf, size_t length, char **text);

} // namespace vorel
