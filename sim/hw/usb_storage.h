// A USB mass-storage device: the bulk-only transport carrying SCSI block commands to one
// logical unit whose 512-byte blocks are an image file.
//
// Interface class 8, subclass 6 (SCSI transparent), protocol 0x50 (bulk only); bulk IN 0x81
// and bulk OUT 0x02 of 512 bytes at high speed, 64 at full speed.  Class requests: Get Max
// LUN (0xfe, answers 0) and Bulk-Only Mass Storage Reset (0xff).  Each command is a 31-byte
// CBW ("USBC") on bulk OUT, its data, and a 13-byte CSW ("USBS") on bulk IN with the CBW's
// tag, the residue (bytes the host asked for less those moved) and the status (0 passed, 1
// failed, 2 phase error).  The transport's thirteen cases of host and device expectations:
// data the device has not got, or data in the other direction, ends the data phase with a
// stall of the host's pipe (a phase error when the directions differ or the host expects less
// than the device would move); an IN data phase that ends short of the host's length with a
// whole packet is stalled too.  A CBW that is not 31 bytes or lacks its signature stalls both
// pipes until a reset (the halts cannot be cleared before it).
//
// The commands are those of the logical unit (sim/hw/scsi_lun.h); each written block reaches
// the image before the CSW.  A CBW that names a LUN other than 0, or has no CDB or one longer
// than 16 bytes, fails with ILLEGAL REQUEST, invalid field (05/24/00) without data.
//
// A UAS disk (`uas`) is the same disk with a second alternate setting of interface 0: class 8,
// subclass 6, protocol 0x62 (USB Attached SCSI) with four bulk endpoints, each followed by a
// pipe-usage descriptor (type 0x24, length 4): command OUT 0x04 (pipe 1), status IN 0x83 (2),
// data IN 0x81 (3), data OUT 0x02 (4).  Setting 0 stays bulk only.  On setting 1 (no streams,
// as below SuperSpeed) every unit is one packet on its pipe, multi-byte fields big-endian:
//   - Command IU (0x01) on the command pipe: tag at 2, additional CDB length at 6 (a byte
//     count, a multiple of 4), LUN at 8 (8 bytes), CDB from 16.  Accepted commands queue; the
//     disk runs one at a time, the oldest first, or with `reverse` the newest of those queued
//     when it next chooses (it chooses once the command pipe has been quiet between two polls
//     of the status pipe, so that commands sent together are all candidates).
//   - Task Management IU (0x05): tag at 2, function at 4, the managed task's tag at 6, LUN at 8:
//     ABORT TASK (0x01) drops a queued task, LOGICAL UNIT RESET (0x08) drops every task (the
//     running one too), both answered FUNCTION COMPLETE (0x00); QUERY TASK (0x80) answers
//     FUNCTION SUCCEEDED (0x08) when the task is queued or running, else FUNCTION COMPLETE;
//     other functions NOT SUPPORTED (0x04).
//   - On the status pipe: Read Ready (0x06) or Write Ready (0x07) (4 bytes: id, 0, tag) before
//     a command's data moves on the data IN or OUT pipe; then its Sense IU (0x03, 16 bytes plus
//     the sense: tag at 2, status at 6, sense length at 14, fixed-format sense from 16; status
//     2 CHECK CONDITION with the unit's 18 bytes, or 0 without sense).  Response IUs (0x04, 8
//     bytes: tag at 2, additional response information at 4-6, code at 7) answer task
//     management, a command or task management IU whose tag is already active (OVERLAPPED TAG
//     ATTEMPTED, 0x0a: the earlier task goes on), a LUN other than 0 (INCORRECT LOGICAL UNIT
//     NUMBER, 0x09) and a unit too short or of an unknown id (INVALID INFORMATION UNIT, 0x02).
// Each written block reaches the image before the Sense IU.  The disk counts the most tags it
// held active at once.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "sim/hw/disk_image.h"
#include "sim/hw/scsi_lun.h"
#include "sim/hw/usb_device.h"

namespace sim {

// The image of a USB disk: a whole number of 512-byte blocks, up to 2 TiB.  A file the run may
// not write is opened read-only (and the disk is write-protected), as is any with `read_only`.
class usb_image : public disk_image {
public:
    static constexpr uint64_t block_bytes = 512;
    static constexpr uint64_t max_size = 2ull << 40;

    static std::unique_ptr<usb_image> open(const std::string &path, std::string &error, bool read_only = false);

private:
    using disk_image::disk_image;
};

// Ways a stick may break the transport's rules, for tests of the host's recovery; all off by
// default.
struct usb_storage_faults {
    uint8_t max_lun = 0;                       // the Get Max LUN answer
    uint32_t csw_signature = 0x53425355;       // the signature the CSWs carry
    bool inquiry_full_residue = false;         // INQUIRY's CSW reports nothing moved
    bool csw_for_read = false;                 // READ (10) sends its CSW in place of the data
    bool zlp_before_csw = false;               // a zero-length packet before each CSW
    bool wrong_tag = false;                    // CSWs carry another tag than the CBW's
    bool oversend = false;                     // IN data phases send a whole packet more than asked
    bool stall_data_and_csw = false;           // IN data and the CSW stall (no CSW until a reset)
    bool big_sense_fails = false;              // REQUEST SENSE for more than 18 bytes fails
    uint64_t bad_block = ~uint64_t(0);         // a READ (10) of this block fails, 03/11/00
};

// Ways a UAS disk may misbehave, for tests of the host's handling; all off by default.
struct usb_uas_faults {
    int sense_length = -1;         // the sense length Sense IUs claim (-1: the true one)
    int sense_bytes = -1;          // the sense bytes Sense IUs carry, cut or zero-padded (-1: all)
    int response_after_ready = -1; // the next data command gets its Ready IU, then this Response IU code
    int stray_tag = -1;            // a unit for this tag comes before the next unit
    uint8_t stray_id = 0x03;       // that unit's id (a Sense IU of status 0 by default)
    bool hold = false;             // commands queue but none starts, until the next reset
};

class usb_storage : public usb_device {
public:
    usb_storage_faults faults;
    usb_uas_faults uas_faults;
    // Polls of a UAS data pipe for a task before its Read/Write Ready unit went out.
    unsigned early_data_polls = 0;
    // Class resets and device resets seen.
    unsigned class_resets = 0, port_resets = 0;

    static constexpr uint8_t ep_in = 0x81, ep_out = 0x02;
    static constexpr uint32_t cbw_signature = 0x43425355, csw_signature = 0x53425355;
    static constexpr uint8_t get_max_lun = 0xfe, bulk_only_reset = 0xff;
    // The UAS setting's endpoints and units.
    static constexpr uint8_t uas_cmd_ep = 0x04, uas_status_ep = 0x83, uas_data_in_ep = 0x81, uas_data_out_ep = 0x02;
    static constexpr uint8_t iu_command = 0x01, iu_sense = 0x03, iu_response = 0x04, iu_task_management = 0x05,
                             iu_read_ready = 0x06, iu_write_ready = 0x07;
    static constexpr uint8_t rc_complete = 0x00, rc_invalid_iu = 0x02, rc_not_supported = 0x04,
                             rc_succeeded = 0x08, rc_incorrect_lun = 0x09, rc_overlapped_tag = 0x0a;
    static constexpr uint8_t tmf_abort_task = 0x01, tmf_lun_reset = 0x08, tmf_query_task = 0x80;
    enum class uas_order : uint8_t { oldest, reverse };

    // `serial` is the device's serial-number string (12 hexadecimal digits); `uas` adds the
    // UAS alternate setting, whose queued commands run in `order`.
    usb_storage(std::shared_ptr<usb_image> image, usb_speed capability, const std::string &serial, bool uas = false,
                uas_order order = uas_order::oldest);

    const char *kind() const override { return uas_ ? "uas" : "storage"; }
    bool uas() const { return uas_; }
    void set_order(uas_order order) { order_ = order; }
    // The UAS setting's endpoint of pipe `id` loses its pipe-usage descriptor (a broken device).
    void drop_pipe_usage(uint8_t id);
    // Another vendor and product, and power, for the next enumeration.
    void set_identity(uint16_t vendor, uint16_t product, uint8_t max_power) { set_ids(vendor, product, max_power); }
    // The most UAS tags held active (queued or running) at once.
    unsigned max_active_tags() const { return max_active_; }
    uint64_t blocks() const { return image_->size() / usb_image::block_bytes; }
    bool write_protected() const { return image_->read_only(); }
    const usb_image &image() const { return *image_; }
    scsi_lun &lun() { return lun_; }

private:
    enum class phase : uint8_t { cbw, data_in, data_out, csw, invalid };
    enum class intent : uint8_t { none, in, out };

    usb_handshake data_out(uint8_t ep, const uint8_t *data, uint32_t len) override;
    usb_handshake data_in(uint8_t ep, uint8_t *buf, uint32_t maxp, uint32_t &len) override;
    void data_in_taken(uint8_t ep) override;
    bool class_request(const usb_setup &s, std::vector<uint8_t> &data) override;
    void reset_function() override;
    bool halt_clearable(uint8_t ep) override { return phase_ != phase::invalid; }

    static std::vector<endpoint_info> storage_endpoints(bool uas);
    void take_cbw(const uint8_t *cbw);
    // The UAS setting's pipes.
    usb_handshake uas_out(uint8_t ep, const uint8_t *data, uint32_t len);
    usb_handshake uas_in(uint8_t ep, uint8_t *buf, uint32_t maxp, uint32_t &len);
    void uas_taken(uint8_t ep);
    void take_iu(const uint8_t *iu, uint32_t len);
    void task_management(uint16_t tag, const uint8_t *iu);
    bool tag_active(uint16_t tag) const;
    bool data_early() const;
    void respond(uint16_t tag, uint8_t code);
    void start_next();
    void finish_task();
    void uas_reset();
    // Takes what the unit means to move (dev_dir_, dev_len_) and its outcome so far.
    void take_outcome();
    void end_data();

    std::string serial_;
    std::shared_ptr<usb_image> image_;

    phase phase_ = phase::cbw;
    // The command: the host's side from the CBW, the device's from the command.
    uint32_t tag_ = 0, host_len_ = 0;
    intent host_dir_ = intent::none, dev_dir_ = intent::none;
    uint32_t dev_len_ = 0;
    uint32_t moved_ = 0, to_move_ = 0; // data phase: bytes moved, bytes it moves
    uint8_t status_ = 0;               // CSW status
    bool stall_after_ = false;         // the data phase ends with a stall of its pipe
    uint32_t pending_ = 0;             // an IN packet waiting for the host's acknowledgement
    bool zlp_sent_ = false, zlp_taken_ = false; // faults.zlp_before_csw's packet
    bool full_residue_ = false;        // the CSW reports the host's whole length as residue

    scsi_lun lun_;

    // UAS: the tasks accepted and not started, the running one, the units for the status pipe.
    struct uas_task {
        uint16_t tag;
        std::vector<uint8_t> cdb;
    };
    enum class uas_phase : uint8_t { idle, ready, data_in, data_out, sense };
    bool uas_;
    uas_order order_;
    std::deque<uas_task> queued_;
    uas_phase uphase_ = uas_phase::idle;
    uint16_t running_ = 0;                    // the running task's tag (uphase_ not idle)
    std::deque<std::vector<uint8_t>> units_;  // for the status pipe, the first being sent
    bool unit_sent_ = false;                  // units_.front() went out, awaiting its ack
    bool cmd_since_poll_ = false;             // a unit came on the command pipe since the last status poll
    unsigned max_active_ = 0;
};

} // namespace sim
