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
// Commands: INQUIRY (36 bytes: direct access, removable, version SPC-2), TEST UNIT READY,
// REQUEST SENSE (fixed format, 18 bytes; the sense is cleared by reading it and by any other
// command that passes), READ CAPACITY (10) and (16), MODE SENSE (6) and (10) (the caching page
// 0x08, alone or as all pages 0x3f; the write-protect bit in the header), READ (10),
// WRITE (10) (each block reaches the image before the CSW), SYNCHRONIZE CACHE (10) (nothing is
// cached), PREVENT ALLOW MEDIUM REMOVAL, START STOP UNIT (stop: not ready until started; eject:
// no medium until loaded; refused while removal is prevented).  Unknown commands fail with
// ILLEGAL REQUEST, invalid command operation code (05/20/00); a block range past the end with
// LOGICAL BLOCK ADDRESS OUT OF RANGE (05/21/00); an invalid field with 05/24/00.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/hw/disk_image.h"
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

class usb_storage : public usb_device {
public:
    static constexpr uint8_t ep_in = 0x81, ep_out = 0x02;
    static constexpr uint32_t cbw_signature = 0x43425355, csw_signature = 0x53425355;
    static constexpr uint8_t get_max_lun = 0xfe, bulk_only_reset = 0xff;

    // `serial` is the device's serial-number string (12 hexadecimal digits).
    usb_storage(std::shared_ptr<usb_image> image, usb_speed capability, const std::string &serial);

    const char *kind() const override { return "storage"; }
    uint64_t blocks() const { return image_->size() / usb_image::block_bytes; }
    bool write_protected() const { return image_->read_only(); }
    const usb_image &image() const { return *image_; }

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
    // Runs the command of the CBW: what the device means to move (dev_dir_, dev_len_) and the
    // outcome known so far.
    void execute(const uint8_t *cdb);
    void fail(uint8_t key, uint8_t asc, uint8_t ascq);
    void reply(std::vector<uint8_t> data, uint32_t allocation);
    bool medium_ready();
    bool block_range(uint64_t lba, uint64_t count);
    void mode_sense(const uint8_t *cdb, bool ten);
    void start_stop(const uint8_t *cdb);
    void fill_in(uint8_t *buf, uint32_t offset, uint32_t n);
    void take_out(const uint8_t *data, uint32_t n);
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

    // The data: a short answer, or blocks of the image.
    std::vector<uint8_t> reply_;
    bool blocks_ = false;
    uint64_t lba_ = 0;
    std::vector<uint8_t> block_;
    uint64_t block_at_ = UINT64_MAX; // the block held in block_ (reads)
    bool io_failed_ = false;

    // The logical unit.
    uint8_t sense_key_ = 0, asc_ = 0, ascq_ = 0;
    bool stopped_ = false, ejected_ = false, prevent_ = false;
};

} // namespace sim
