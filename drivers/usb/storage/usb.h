// The USB mass-storage driver: the per-interface record `us_device`, its quirk and state
// flags, the transports (transport.cpp), the SCSI host glue and command-set translators
// (scsiglue.cpp, protocol.cpp), the model initialisers (initializers.cpp, option_ms.cpp,
// sierra_ms.cpp) and the unusual-device table (usb.cpp, unusual_devs.h).
#pragma once

#include <vorel/byteorder.h>
#include <vorel/completion.h>
#include <vorel/moduleparam.h>
#include <vorel/mutex.h>
#include <vorel/scsi/scsi_cmnd.h>
#include <vorel/scsi/scsi_host.h>
#include <vorel/types.h>
#include <vorel/usb.h>
#include <vorel/wait.h>
#include <vorel/workqueue.h>

namespace vorel {

struct task_struct;
struct us_device;

// Command-set codes (interface subclass).
constexpr u8 USB_SC_RBC = 0x01, USB_SC_8020 = 0x02, USB_SC_QIC = 0x03, USB_SC_UFI = 0x04, USB_SC_8070 = 0x05,
             USB_SC_SCSI = 0x06, USB_SC_DEVICE = 0xff;
// Transport codes (interface protocol).
constexpr u8 USB_PR_CBI = 0x00, USB_PR_CB = 0x01, USB_PR_BULK = 0x50, USB_PR_DEVICE = 0xff;
constexpr u8 USB_CLASS_MASS_STORAGE = 8;

// Quirk flags (us_device::fixed_flags).
constexpr u64 US_FL_SINGLE_LUN = 0x1, US_FL_NEED_OVERRIDE = 0x2, US_FL_SCM_MULT_TARG = 0x4,
              US_FL_FIX_INQUIRY = 0x8, US_FL_FIX_CAPACITY = 0x10, US_FL_IGNORE_RESIDUE = 0x20,
              US_FL_BULK32 = 0x40, US_FL_NOT_LOCKABLE = 0x80, US_FL_GO_SLOW = 0x100, US_FL_NO_WP_DETECT = 0x200,
              US_FL_MAX_SECTORS_64 = 0x400, US_FL_IGNORE_DEVICE = 0x800, US_FL_CAPACITY_HEURISTICS = 0x1000,
              US_FL_MAX_SECTORS_MIN = 0x2000, US_FL_BULK_IGNORE_TAG = 0x4000, US_FL_SANE_SENSE = 0x8000,
              US_FL_CAPACITY_OK = 0x10000, US_FL_BAD_SENSE = 0x20000, US_FL_NO_READ_DISC_INFO = 0x40000,
              US_FL_NO_READ_CAPACITY_16 = 0x80000, US_FL_INITIAL_READ10 = 0x100000, US_FL_WRITE_CACHE = 0x200000,
              US_FL_NEEDS_CAP16 = 0x400000, US_FL_IGNORE_UAS = 0x800000, US_FL_BROKEN_FUA = 0x1000000,
              US_FL_NO_ATA_1X = 0x2000000, US_FL_NO_REPORT_OPCODES = 0x4000000, US_FL_MAX_SECTORS_240 = 0x8000000,
              US_FL_NO_REPORT_LUNS = 0x10000000, US_FL_ALWAYS_SYNC = 0x20000000, US_FL_NO_SAME = 0x40000000,
              US_FL_SENSE_AFTER_SYNC = 0x80000000;
// The flags' names from bit 0 up, as the host's text prints them.
extern const char *const us_flag_names[32];

// dynamic_flags bits.
constexpr unsigned US_FLIDX_URB_ACTIVE = 0, US_FLIDX_SG_ACTIVE = 1, US_FLIDX_ABORTING = 2,
                   US_FLIDX_DISCONNECTING = 3, US_FLIDX_RESETTING = 4, US_FLIDX_TIMED_OUT = 5,
                   US_FLIDX_SCAN_PENDING = 6, US_FLIDX_REDO_READ10 = 7, US_FLIDX_READ10_WORKED = 8;

constexpr unsigned US_IOBUF_SIZE = 64;

using trans_cmnd = int (*)(scsi_cmnd *, us_device *);
using trans_reset = int (*)(us_device *);
using proto_cmnd = void (*)(scsi_cmnd *, us_device *);
using extra_data_destructor = void (*)(void *);

// The model entry of one match row.
struct us_unusual_entry {
    const char *vendor_name;
    const char *product_name;
    u8 use_protocol;
    u8 use_transport;
    int (*init_function)(us_device *);
};

struct us_device {
    mutex device_lock;
    usb_device *usb_dev;
    usb_interface *usb_intf;
    const us_unusual_entry *unusual;
    u64 fixed_flags;
    unsigned long dynamic_flags;
    u32 send_bulk_pipe, recv_bulk_pipe, send_ctrl_pipe, recv_ctrl_pipe, recv_intr_pipe;
    const char *transport_name;
    const char *protocol_name;
    le32 csw_signature;
    u8 subclass;
    u8 protocol;
    u8 max_lun;
    u8 ifnum;
    u8 intr_interval;
    trans_cmnd transport;
    trans_reset transport_reset;
    proto_cmnd protocol_handler;
    scsi_cmnd *current_cmd;
    u32 tag;
    char scsi_name[32];
    urb *current_urb;
    usb_ctrlrequest *ctrl_request;
    usb_sg_request current_sg;
    u8 *io_buffer;
    dma_addr_t io_buffer_dma;
    task_struct *control_thread;
    completion cmnd_ready;
    completion notify;
    wait_queue_head delay_wait;
    delayed_work scan_work;
    void *extra;
    extra_data_destructor extra_destructor;
    int use_last_sector_hacks;
    int last_sector_retries;
};

inline scsi_host *us_to_host(us_device *us)
{
    return reinterpret_cast<scsi_host *>(reinterpret_cast<char *>(us) - __builtin_offsetof(scsi_host, hostdata));
}
inline us_device *host_to_us(scsi_host *host) { return static_cast<us_device *>(shost_priv(host)); }

// Module parameters.
extern unsigned delay_use;       // "usb_storage.delay_use", milliseconds
extern char quirks[128];         // "usb_storage.quirks"
extern int swi_tru_install;      // "usb_storage.swi_tru_install"
extern int option_zero_cd;       // "usb_storage.option_zero_cd"
int delay_use_set(const char *val, const kernel_param *kp);
int delay_use_get(char *buffer, const kernel_param *kp);

// The driver (usb.cpp).
extern usb_driver usb_storage_driver;
extern const usb_device_id usb_storage_usb_ids[];
extern const us_unusual_entry us_unusual_dev_list[];
extern const size_t usb_storage_usb_ids_count; // rows, without the terminator
int usb_storage_driver_init();
int storage_probe(usb_interface *intf, const usb_device_id *id);
int usb_stor_probe1(us_device **pus, usb_interface *intf, const usb_device_id *id, const us_unusual_entry *unusual,
                    const scsi_host_template *sht);
int usb_stor_probe2(us_device *us);
void usb_stor_disconnect(usb_interface *intf);
int usb_stor_pre_reset(usb_interface *intf);
int usb_stor_post_reset(usb_interface *intf);
void usb_stor_adjust_quirks(usb_device *udev, u64 *fflags);
void fill_inquiry_response(us_device *us, u8 *data, unsigned data_len);
int usb_usual_ignore_device(usb_interface *intf);
// Whether the USB Attached SCSI driver is to take the interface (uas-detect.cpp); the flags
// it would run with are stored when flags_ret is given.
bool uas_use_uas_driver(usb_interface *intf, const usb_device_id *id, u64 *flags_ret);
// The UAS interface protocol, and the driver (uas.cpp) with its match table.
constexpr u8 USB_PR_UAS = 0x62;
constexpr u8 USB_DT_PIPE_USAGE = 0x24; // the class descriptor naming an endpoint's UAS pipe
extern usb_driver uas_driver;
extern const usb_device_id uas_usb_ids[];
int uas_init();
// The four endpoints of a UAS setting by their pipe-usage descriptors (command, status, data
// in, data out): 0, or -ENODEV when one is missing.
int uas_find_endpoints(usb_host_interface *alt, usb_host_endpoint *eps[4]);
// The first alternate setting speaking UAS with its four pipes, or null.
usb_host_interface *uas_find_uas_alt_setting(usb_interface *intf);

// Transfer results of the primitives, transport results of the transports.
constexpr int USB_STOR_XFER_GOOD = 0, USB_STOR_XFER_SHORT = 1, USB_STOR_XFER_STALLED = 2, USB_STOR_XFER_LONG = 3,
              USB_STOR_XFER_ERROR = 4;
constexpr int USB_STOR_TRANSPORT_GOOD = 0, USB_STOR_TRANSPORT_FAILED = 1, USB_STOR_TRANSPORT_NO_SENSE = 2,
              USB_STOR_TRANSPORT_ERROR = 3;

// Bulk-Only wrappers.
constexpr u32 US_BULK_CB_SIGN = 0x43425355, US_BULK_CS_SIGN = 0x53425355;
constexpr unsigned US_BULK_CB_WRAP_LEN = 31, US_BULK_CS_WRAP_LEN = 13;
constexpr u8 US_BULK_FLAG_IN = 0x80;
constexpr u8 US_BULK_STAT_OK = 0, US_BULK_STAT_FAIL = 1, US_BULK_STAT_PHASE = 2;
constexpr u8 US_BULK_RESET_REQUEST = 0xff, US_BULK_GET_MAX_LUN = 0xfe;
struct bulk_cb_wrap {
    le32 Signature;
    u32 Tag;
    le32 DataTransferLength;
    u8 Flags;
    u8 Lun;
    u8 Length;
    u8 CDB[16];
} __packed;
struct bulk_cs_wrap {
    le32 Signature;
    u32 Tag;
    le32 Residue;
    u8 Status;
} __packed;
static_assert(sizeof(bulk_cb_wrap) == 31 && sizeof(bulk_cs_wrap) == 13);

// The fixed sense data the driver answers with itself.
extern const u8 usb_stor_sense_invalidCDB[18];

// Transports (transport.cpp).
int usb_stor_msg_common(us_device *us, int timeout);
int usb_stor_control_msg(us_device *us, unsigned pipe, u8 request, u8 requesttype, u16 value, u16 index, void *data,
                         u16 size, int timeout);
int usb_stor_clear_halt(us_device *us, unsigned pipe);
int usb_stor_ctrl_transfer(us_device *us, unsigned pipe, u8 request, u8 requesttype, u16 value, u16 index, void *data,
                           u16 size);
int usb_stor_bulk_transfer_buf(us_device *us, unsigned pipe, void *buf, unsigned length, unsigned *act_len);
int usb_stor_bulk_transfer_sglist(us_device *us, unsigned pipe, scatterlist *sg, int num_sg, unsigned length,
                                  unsigned *act_len);
int usb_stor_bulk_srb(us_device *us, unsigned pipe, scsi_cmnd *srb);
int usb_stor_bulk_transfer_sg(us_device *us, unsigned pipe, void *buf, unsigned length, int use_sg, unsigned *residual);
int usb_stor_CB_transport(scsi_cmnd *srb, us_device *us);
int usb_stor_CB_reset(us_device *us);
int usb_stor_Bulk_transport(scsi_cmnd *srb, us_device *us);
int usb_stor_Bulk_max_lun(us_device *us);
int usb_stor_Bulk_reset(us_device *us);
int usb_stor_port_reset(us_device *us);
void usb_stor_stop_transport(us_device *us);
void usb_stor_invoke_transport(scsi_cmnd *srb, us_device *us);

// SCSI glue (scsiglue.cpp).
extern scsi_host_template usb_stor_host_template;
void usb_stor_host_template_init(scsi_host_template *sht, const char *name, module *owner);
void usb_stor_report_device_reset(us_device *us);
void usb_stor_report_bus_reset(us_device *us);
int usb_stor_abort(us_device *us, scsi_cmnd *srb); // the abort steps shared by abort and device reset

// Command-set translators and buffer copies (protocol.cpp).
constexpr int TO_XFER_BUF = 0, FROM_XFER_BUF = 1;
void usb_stor_transparent_scsi_command(scsi_cmnd *srb, us_device *us);
void usb_stor_pad12_command(scsi_cmnd *srb, us_device *us);
void usb_stor_ufi_command(scsi_cmnd *srb, us_device *us);
unsigned usb_stor_access_xfer_buf(u8 *buffer, unsigned buflen, scsi_cmnd *srb, scatterlist **sgptr, unsigned *offset,
                                  int dir);
void usb_stor_set_xfer_buf(u8 *buffer, unsigned buflen, scsi_cmnd *srb);

// Model initialisers.
int usb_stor_euscsi_init(us_device *us);
int usb_stor_ucr61s2b_init(us_device *us);
int usb_stor_huawei_e220_init(us_device *us);
int sierra_ms_init(us_device *us);
int option_ms_init(us_device *us);

} // namespace vorel
