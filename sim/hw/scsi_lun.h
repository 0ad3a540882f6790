// A SCSI logical unit: the block commands of one direct-access unit whose 512-byte blocks are
// a disk image, independent of the transport that carries them (USB bulk-only storage, the
// host tests' adapter).
//
// Commands: INQUIRY (standard data: direct access, removable, version SPC-2; its length is a
// knob), TEST UNIT READY, REQUEST SENSE (fixed format, 18 bytes; the sense is cleared by
// reading it and by any other command that passes), READ CAPACITY (10) and (16), MODE SENSE
// (6) and (10) (the caching page 0x08, alone or as all pages 0x3f; the write-protect bit in
// the header), MODE SELECT (6) and (10) of the caching page (its WCE and RCD bits are kept), READ (10), WRITE (10) (each block reaches the image when the transport has
// moved it), SYNCHRONIZE CACHE (10) (nothing is cached), PREVENT ALLOW MEDIUM REMOVAL, START
// STOP UNIT (stop: not ready 04/02 until started; eject: no medium 3A/00 until loaded; refused
// with 05/53/02 while removal is prevented), REPORT LUNS (when the unit is given a LUN list).
// Unknown commands fail with ILLEGAL REQUEST, invalid command operation code (05/20/00); a
// block range past the end with LOGICAL BLOCK ADDRESS OUT OF RANGE (05/21/00); an invalid
// field with 05/24/00; a write to a write-protected image with 07/27/00; a block the image
// cannot read or write with MEDIUM ERROR 03/11/00 (read) or 03/0C/00 (write), the first such
// block in the sense's information field.
//
// With the disk knobs it also runs READ/WRITE (6) and (16), SYNCHRONIZE CACHE (16), and, when
// provisioning is on, UNMAP and WRITE SAME (10)/(16) (the range reads zeros afterwards).
//
// Knobs for tests: a sense the next commands fail with, a block that fails as unreadable, the
// INQUIRY length and peripheral qualifier, VPD pages, MODE SENSE (10) unknown, REPORT LUNS entries,
// commands that are never answered (the transport decides what that means), and the disk's
// shape: logical block size, the capacity READ CAPACITY reports, write protection, the
// caching page's bits and FUA support, and logical block provisioning.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/hw/disk_image.h"

namespace sim {

class scsi_lun {
public:
    static constexpr uint64_t block_bytes = 512; // the default logical block size

    // Sense keys and additional sense codes the unit reports.
    static constexpr uint8_t NO_SENSE = 0x00, NOT_READY = 0x02, MEDIUM_ERROR = 0x03, ILLEGAL_REQUEST = 0x05,
                             UNIT_ATTENTION = 0x06, DATA_PROTECT = 0x07;
    static constexpr uint8_t ASC_NOT_READY = 0x04, ASC_WRITE_ERROR = 0x0c, ASC_READ_ERROR = 0x11,
                             ASC_INVALID_OPCODE = 0x20, ASC_LBA_OUT_OF_RANGE = 0x21, ASC_INVALID_FIELD = 0x24,
                             ASC_WRITE_PROTECTED = 0x27, ASC_SAVING_NOT_SUPPORTED = 0x39, ASC_NO_MEDIUM = 0x3a,
                             ASC_REMOVAL_PREVENTED = 0x53;

    enum class direction : uint8_t { none, in, out };

    struct knobs {
        // The next `fail_count` commands (with operation code `fail_opcode`, or any when it
        // is 0xff) fail with CHECK CONDITION and this sense.
        unsigned fail_count = 0;
        uint8_t fail_opcode = 0xff, fail_key = 0, fail_asc = 0, fail_ascq = 0;
        // A read or write that touches this block fails with MEDIUM ERROR.
        uint64_t bad_block = UINT64_MAX;
        // Bytes of standard INQUIRY data (additional length = this - 5, at least 5).
        unsigned inquiry_length = 36;
        uint8_t peripheral_qualifier = 0;
        uint8_t peripheral_type = 0; // direct access
        bool removable = true;       // the RMB bit of INQUIRY data
        // The parameter data PERSISTENT RESERVE IN answers (empty: the command is unknown).
        std::vector<uint8_t> pr_in;
        uint8_t version = 0x04;
        bool mode_sense_10 = true;
        // REPORT LUNS answers this many LUNs (0, 1, ...); -1: REPORT LUNS is unknown.
        int report_luns = -1;
        // The list length REPORT LUNS's header claims; -1: the true one.
        int64_t report_luns_length = -1;
        // Vendor and product identification in INQUIRY data (cut or space-padded to 8 and 16
        // bytes; any bytes, for units with garbage strings).
        std::string vendor = "wiisim", product = "USB disk";
        // Commands are accepted but never answered.
        bool no_answer = false;
        // Vital product data pages by page code, each with its 4-byte header (none by default).
        std::map<uint8_t, std::vector<uint8_t>> vpd_pages;
        // The logical block size (the image holds size / block_size blocks).
        uint32_t block_size = 512;
        // What READ CAPACITY reports: the last LBA (-1: the image's) and the block size (-1:
        // block_size); READ CAPACITY (16) unknown when clear; its physical-block exponent.
        int64_t last_lba = -1;
        int64_t reported_block_size = -1;
        bool read_capacity_16 = true;
        uint8_t physical_exponent = 0;
        // The medium is write-protected (as with a read-only image).
        bool write_protect = false;
        // The caching page (absent when clear) with its WCE and RCD bits, and DPOFUA in the
        // mode header.
        bool caching_page = true, wce = false, rcd = false, dpofua = false;
        // Logical block provisioning (LBPME, LBPRZ in READ CAPACITY (16)); UNMAP and WRITE SAME
        // are known only when provisioning is on.
        bool lbpme = false, lbprz = false;
    };

    explicit scsi_lun(std::shared_ptr<disk_image> image);

    // Runs a CDB: what the unit then means to move (dir(), length()) and whether it failed.
    void execute(const uint8_t *cdb, unsigned cdb_len);
    direction dir() const { return dir_; }
    uint32_t length() const { return len_; }
    bool failed() const { return failed_; }
    // The data phase: bytes of the answer or of the blocks read, at an offset of the transfer;
    // written bytes, each whole block to the image at once.
    void fill_in(uint8_t *buf, uint32_t offset, uint32_t n);
    void take_out(const uint8_t *data, uint32_t offset, uint32_t n);
    // After the data phase: true when it failed (a block the image could not move).
    bool end_data();

    // Fails the current command with the sense given (a transport's own refusal).
    void fail(uint8_t key, uint8_t asc, uint8_t ascq);
    // The fixed-format sense of the last failure (18 bytes), as REQUEST SENSE reads it.
    std::vector<uint8_t> sense() const;
    uint8_t sense_key() const { return sense_key_; }
    uint8_t asc() const { return asc_; }
    uint8_t ascq() const { return ascq_; }

    // A reset: no sense, started, loaded, removal allowed.
    void reset();
    void stop() { stopped_ = true; }

    uint64_t blocks() const { return image_->size() / knobs_.block_size; }
    bool write_protected() const { return image_->read_only() || knobs_.write_protect; }
    disk_image &image() { return *image_; }
    knobs &knob() { return knobs_; }

private:
    void reply(std::vector<uint8_t> data, uint32_t allocation);
    bool medium_ready();
    uint64_t last_lba() const { return knobs_.last_lba >= 0 ? uint64_t(knobs_.last_lba) : blocks() - 1; }
    uint32_t reported_block_size() const
    {
        return knobs_.reported_block_size >= 0 ? uint32_t(knobs_.reported_block_size) : knobs_.block_size;
    }
    bool block_range(uint64_t lba, uint64_t count);
    void mode_sense(const uint8_t *cdb, bool ten);
    void mode_select_done();
    void start_stop(const uint8_t *cdb);
    void start_blocks(bool write, uint64_t lba, uint64_t count);
    void write_same(uint64_t lba, uint64_t count, bool unmap);
    bool zero_blocks(uint64_t lba, uint64_t count);

    std::shared_ptr<disk_image> image_;
    knobs knobs_;
    direction dir_ = direction::none;
    uint32_t len_ = 0;
    bool failed_ = false;
    // The data: a short answer, or blocks of the image.
    std::vector<uint8_t> reply_;
    bool blocks_ = false, writing_ = false, unmap_ = false, mode_select_ = false;
    bool mode_select_10_ = false;
    uint64_t bad_lba_ = UINT64_MAX; // the information field of the last failure
    uint64_t first_bad_ = UINT64_MAX;
    uint64_t lba_ = 0;
    std::vector<uint8_t> block_;
    uint64_t block_at_ = UINT64_MAX; // the block held in block_ (reads)
    bool io_failed_ = false;
    uint8_t sense_key_ = 0, asc_ = 0, ascq_ = 0;
    bool stopped_ = false, ejected_ = false, prevent_ = false;
};

} // namespace sim
