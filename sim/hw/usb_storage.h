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
#pragma once

#include <cstdint>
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

class usb_storage : public usb_device {
public:
    usb_storage_faults faults;
    // Class resets and device resets seen.
    unsigned class_resets = 0, port_resets = 0;

    static constexpr uint8_t ep_in = 0x81, ep_out = 0x02;
    static constexpr uint32_t cbw_signature = 0x43425355, csw_signature = 0x53425355;
    static constexpr uint8_t get_max_lun = 0xfe, bulk_only_reset = 0xff;

    // `serial` is the device's serial-number string (12 hexadecimal digits).
    usb_storage(std::shared_ptr<usb_image> image, usb_speed capability, const std::string &serial);

    const char *kind() const override { return "storage"; }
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

    void take_cbw(const uint8_t *cbw);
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
};

} // namespace sim
