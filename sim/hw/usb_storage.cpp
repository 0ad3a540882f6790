// The bulk-only mass-storage device (see usb_storage.h).
#include "sim/hw/usb_storage.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sim {

namespace {

constexpr uint32_t cbw_bytes = 31, csw_bytes = 13;

uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
void put_le32(uint8_t *p, uint32_t x)
{
    for (unsigned i = 0; i < 4; i++)
        p[i] = uint8_t(x >> (8 * i));
}

} // namespace

std::unique_ptr<usb_image> usb_image::open(const std::string &path, std::string &error, bool read_only)
{
    static constexpr size_rule rule = {block_bytes, block_bytes, max_size, "a multiple of 512 bytes up to 2 TiB"};
    uint64_t size = 0;
    int fd = open_file(path, read_only, rule, size, error);
    if (fd < 0 && !read_only && (errno == EACCES || errno == EROFS || errno == EPERM)) {
        read_only = true;
        fd = open_file(path, true, rule, size, error);
    }
    if (fd < 0)
        return nullptr;
    return std::unique_ptr<usb_image>(new usb_image(fd, path, size, read_only));
}

usb_storage::usb_storage(std::shared_ptr<usb_image> image, usb_speed capability, const std::string &serial)
    : usb_device(capability,
                 identity{0x5749, 0x0001, 8, 6, 0x50, 0x80, 50, "USB disk", serial},
                 {{ep_in, usb::EP_BULK, 512, 64, 0, 0}, {ep_out, usb::EP_BULK, 512, 64, 0, 0}}),
      serial_(serial), image_(image), lun_(std::move(image))
{
}

void usb_storage::reset_function()
{
    port_resets++;
    phase_ = phase::cbw;
    pending_ = 0;
    lun_.reset();
}

bool usb_storage::class_request(const usb_setup &s, std::vector<uint8_t> &data)
{
    if (s.recipient() != 1 || s.index != 0 || s.value != 0)
        return false;
    if (s.request == get_max_lun && s.in() && s.length == 1) {
        data = {faults.max_lun};
        return true;
    }
    if (s.request == bulk_only_reset && !s.in() && s.length == 0) {
        // Ready for a CBW; the host clears the halts itself.
        class_resets++;
        phase_ = phase::cbw;
        pending_ = 0;
        return true;
    }
    return false;
}

// ---- Transport ----

usb_handshake usb_storage::data_out(uint8_t ep, const uint8_t *data, uint32_t len)
{
    switch (phase_) {
    case phase::cbw:
        if (len != cbw_bytes || le32(data) != cbw_signature) {
            phase_ = phase::invalid; // both pipes stall until a reset
            halt(ep_in);
            halt(ep_out);
            return usb_handshake::ack;
        }
        take_cbw(data);
        return usb_handshake::ack;
    case phase::data_out: {
        uint32_t n = std::min(len, to_move_ - moved_);
        lun_.take_out(data, moved_, n);
        moved_ += n;
        if (moved_ == to_move_)
            end_data();
        return usb_handshake::ack;
    }
    case phase::data_in:
    case phase::csw: return usb_handshake::nak; // the host reads first
    default: return usb_handshake::stall;
    }
}

usb_handshake usb_storage::data_in(uint8_t ep, uint8_t *buf, uint32_t maxp, uint32_t &len)
{
    switch (phase_) {
    case phase::data_in:
        if (faults.stall_data_and_csw)
            return usb_handshake::stall;
        if (faults.oversend) {
            // A whole packet past what the host asked for: babble; the CSW follows.
            len = maxp;
            std::memset(buf, 0, maxp);
            moved_ = to_move_;
            end_data();
            return usb_handshake::ack;
        }
        len = std::min(maxp, to_move_ - moved_);
        lun_.fill_in(buf, moved_, len);
        pending_ = len;
        return usb_handshake::ack;
    case phase::csw:
        if (faults.stall_data_and_csw)
            return usb_handshake::stall;
        if (faults.zlp_before_csw && !zlp_sent_) {
            zlp_sent_ = true;
            len = 0;
            return usb_handshake::ack;
        }
        put_le32(buf, faults.csw_signature);
        put_le32(buf + 4, faults.wrong_tag ? tag_ + 1 : tag_);
        put_le32(buf + 8, full_residue_ ? host_len_ : host_len_ - moved_);
        buf[12] = status_;
        len = csw_bytes;
        return usb_handshake::ack;
    case phase::cbw:
    case phase::data_out: return usb_handshake::nak; // nothing to send yet
    default: return usb_handshake::stall;
    }
}

void usb_storage::data_in_taken(uint8_t ep)
{
    if (phase_ == phase::csw) {
        if (faults.zlp_before_csw && zlp_sent_ && !zlp_taken_) {
            zlp_taken_ = true;
            return;
        }
        phase_ = phase::cbw;
        return;
    }
    if (phase_ != phase::data_in)
        return;
    moved_ += pending_;
    pending_ = 0;
    if (moved_ == to_move_)
        end_data();
}

void usb_storage::take_cbw(const uint8_t *cbw)
{
    tag_ = le32(cbw + 4);
    host_len_ = le32(cbw + 8);
    host_dir_ = host_len_ == 0 ? intent::none : cbw[12] & 0x80 ? intent::in : intent::out;
    moved_ = to_move_ = 0;
    stall_after_ = false;
    zlp_sent_ = zlp_taken_ = full_residue_ = false;
    uint8_t cdb[16] = {};
    unsigned cdb_len = cbw[14] & 0x1f;
    std::memcpy(cdb, cbw + 15, std::min(cdb_len, 16u));
    bool phase_error = false, refused = false;
    if ((cbw[13] & 0x0f) != 0 || cdb_len == 0 || cdb_len > 16) {
        // Not meaningful for this unit: the command fails without data.
        lun_.fail(scsi_lun::ILLEGAL_REQUEST, scsi_lun::ASC_INVALID_FIELD, 0);
    } else if (faults.big_sense_fails && cdb[0] == 0x03 && cdb[4] > 18) {
        // Refused without data, the unit's sense kept for a request of 18 bytes.
        refused = true;
    } else if (faults.bad_block != ~uint64_t(0) && cdb[0] == 0x28 &&
               (uint64_t(cdb[2]) << 24 | cdb[3] << 16 | cdb[4] << 8 | cdb[5]) <= faults.bad_block &&
               faults.bad_block < (uint64_t(cdb[2]) << 24 | cdb[3] << 16 | cdb[4] << 8 | cdb[5]) +
                                      (uint64_t(cdb[7]) << 8 | cdb[8])) {
        lun_.fail(0x03, 0x11, 0);
    } else {
        lun_.execute(cdb, cdb_len);
    }
    take_outcome();
    if (refused) {
        dev_dir_ = intent::none;
        dev_len_ = 0;
        status_ = 1;
    }
    full_residue_ = faults.inquiry_full_residue && cdb[0] == 0x12;
    if (faults.csw_for_read && cdb[0] == 0x28 && host_dir_ == intent::in) {
        // The data phase skipped: the CSW comes where the data should.
        phase_ = phase::csw;
        full_residue_ = true;
        return;
    }
    const bool in_pipe = host_dir_ == intent::in;
    if (host_dir_ == intent::none) {
        phase_error = dev_dir_ != intent::none;                       // cases 2, 3
    } else if (dev_dir_ == intent::none) {
        halt(in_pipe ? ep_in : ep_out);                               // cases 4, 9
    } else if (dev_dir_ != host_dir_) {
        phase_error = true;                                           // cases 8, 10
        halt(in_pipe ? ep_in : ep_out);
    } else {
        to_move_ = std::min(host_len_, dev_len_);                     // cases 5-7, 11-13
        phase_error = host_len_ < dev_len_;
        // A data phase shorter than the host's length ends with a stall unless (IN) a short
        // packet ends it.
        stall_after_ = host_len_ > dev_len_ && (!in_pipe || to_move_ % maxp(ep_in) == 0);
    }
    if (phase_error)
        status_ = 2;
    if (to_move_ == 0) {
        if (stall_after_)
            halt(in_pipe ? ep_in : ep_out);
        phase_ = phase::csw;
        return;
    }
    phase_ = in_pipe ? phase::data_in : phase::data_out;
}

void usb_storage::take_outcome()
{
    dev_dir_ = lun_.dir() == scsi_lun::direction::in    ? intent::in
               : lun_.dir() == scsi_lun::direction::out ? intent::out
                                                        : intent::none;
    dev_len_ = lun_.length();
    status_ = lun_.failed() ? 1 : 0;
}

void usb_storage::end_data()
{
    if (stall_after_)
        halt(host_dir_ == intent::in ? ep_in : ep_out);
    if (status_ == 0 && lun_.end_data())
        status_ = 1;
    phase_ = phase::csw;
}

} // namespace sim
