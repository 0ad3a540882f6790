// The bulk-only mass-storage device (see usb_storage.h).
#include "sim/hw/usb_storage.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sim {

namespace {

// Answers a USB host as a SCSI disk over two transports: bulk-only on setting 0 and USB Attached
// SCSI on alternate setting 1. data_out(), data_in() and data_in_taken() pick the transport by
// alternate(). On bulk-only, phase_ goes from command wrapper to data to status wrapper and back;
// on UAS, tasks wait in queued_, one runs at a time through uphase_, and answers leave through
// units_. Both run commands on the same lun_ and share to_move_, moved_, pending_ and status_.
// Outside the oversend fault, IN data counts as moved once data_in_taken() confirms it.
constexpr uint32_t cbw_bytes = 31, csw_bytes = 13;

uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
void put_le32(uint8_t *p, uint32_t x)
{
    for (unsigned i = 0; i < 4; i++)
        p[i] = uint8_t(x >> (8 * i));
}
uint16_t be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }

} // namespace

// The endpoints: bulk only on setting 0; with UAS, setting 1's four, each with its pipe usage.
std::vector<usb_device::endpoint_info> usb_storage::storage_endpoints(bool uas)
{
    std::vector<endpoint_info> eps = {{usb_storage::ep_in, usb::EP_BULK, 512, 64, 0, 0},
                                                  {usb_storage::ep_out, usb::EP_BULK, 512, 64, 0, 0}};
    if (uas) {
        const uint8_t pipes[4] = {usb_storage::uas_cmd_ep, usb_storage::uas_status_ep, usb_storage::uas_data_in_ep,
                                  usb_storage::uas_data_out_ep};
        // id follows the order of pipes[]: 1 command, 2 status, 3 data in, 4 data out.
        // drop_pipe_usage() finds the descriptor again by its bytes 1 and 2.
        for (uint8_t id = 1; id <= 4; id++)
            eps.push_back({pipes[id - 1], usb::EP_BULK, 512, 64, 0, 0, 1, {4, 0x24, id, 0}});
    }
    return eps;
}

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

usb_storage::usb_storage(std::shared_ptr<usb_image> image, usb_speed capability, const std::string &serial, bool uas,
                         uas_order order)
    : usb_device(capability, identity{0x5749, 0x0001, 8, 6, 0x50, 0x80, 50, "USB disk", serial},
                 storage_endpoints(uas), uas ? std::vector<alternate_info>{{8, 6, 0x62}} : std::vector<alternate_info>{}),
      serial_(serial), image_(image), lun_(std::move(image)), uas_(uas), order_(order)
{
}

void usb_storage::reset_function()
{
    port_resets++;
    phase_ = phase::cbw;
    pending_ = 0;
    lun_.reset();
    uas_reset();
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
        // lun_ is not reset here, so its state outlives this request, unlike in reset_function().
        phase_ = phase::cbw;
        pending_ = 0;
        return true;
    }
    return false;
}

// ---- Transport ----

usb_handshake usb_storage::data_out(uint8_t ep, const uint8_t *data, uint32_t len)
{
    if (alternate() == 1)
        return uas_out(ep, data, len);
    switch (phase_) {
    case phase::cbw:
        // A wrapper counts only at exactly 31 bytes with the signature. The bad packet is still
        // acknowledged, since it did arrive; the stalls come on later transfers.
        if (len != cbw_bytes || le32(data) != cbw_signature) {
            phase_ = phase::invalid; // both pipes stall until a reset
            halt(ep_in);
            halt(ep_out);
            return usb_handshake::ack;
        }
        take_cbw(data);
        return usb_handshake::ack;
    case phase::data_out: {
        // Bytes past the command's length are acknowledged but dropped: with 36 left, a 512-byte
        // packet gives lun_ only 36.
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
    if (alternate() == 1)
        return uas_in(ep, buf, maxp, len);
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
        // moved_ waits for data_in_taken(), so a packet the host did not take is filled again from
        // the same offset.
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
        // The residue is what the host asked for less what moved: 512 asked and 36 sent leaves
        // 476.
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
    if (alternate() == 1) {
        uas_taken(ep);
        return;
    }
    if (phase_ == phase::csw) {
        // The empty packet is confirmed here too. zlp_taken_ tells that first confirmation from
        // the CSW's own, so the phase stays csw until the CSW is taken.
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

// Runs the command first and plans the data after, because dev_dir_ and dev_len_ are known only
// once lun_ has decoded the CDB. What the host announced is then matched with them to choose the
// bytes to move, the status, any halt and the next phase.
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
    // cdb_len can be up to 31 here, so the copy is capped at the buffer's 16 bytes; the longer
    // lengths are refused just below.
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
        // The bad block must lie in the READ (10) range, end excluded: 8 blocks from 100 fail for
        // 107 but not for 108.
        lun_.fail(0x03, 0x11, 0);
    } else {
        lun_.execute(cdb, cdb_len);
    }
    take_outcome();
    // No command ran for a refusal, so take_outcome() has just read what an earlier one left;
    // these values replace it.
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
        // If the host wants 512 bytes IN and the command has none, the IN pipe halts, to_move_
        // stays 0 and the CSW reports a residue of 512.
        halt(in_pipe ? ep_in : ep_out);                               // cases 4, 9
    } else if (dev_dir_ != host_dir_) {
        phase_error = true;                                           // cases 8, 10
        halt(in_pipe ? ep_in : ep_out);
    } else {
        // Asked for 1024 with 512 on hand, an IN pipe of 512-byte packets halts after the data;
        // with 36 on hand the short packet ends it. Asked for 512 with 1024 on hand, 512 move and
        // the status becomes 2.
        to_move_ = std::min(host_len_, dev_len_);                     // cases 5-7, 11-13
        phase_error = host_len_ < dev_len_;
        // A data phase shorter than the host's length ends with a stall unless (IN) a short
        // packet ends it.
        stall_after_ = host_len_ > dev_len_ && (!in_pipe || to_move_ % maxp(ep_in) == 0);
    }
    // Overrides a failed status too, and keeps end_data() from calling lun_.end_data(), which it
    // does only at status 0.
    if (phase_error)
        status_ = 2;
    // When the directions agree but the device length is 0, stall_after_ is set for either pipe,
    // since 0 is a multiple of any packet size.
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
    // lun_ can still fail once all the data is in, so this comes before the phase that sends
    // status_.
    if (status_ == 0 && lun_.end_data())
        status_ = 1;
    phase_ = phase::csw;
}

// ---- USB Attached SCSI ----

void usb_storage::drop_pipe_usage(uint8_t id)
{
    for (endpoint_info &e : endpoint_table())
        if (e.alternate == 1 && e.extra.size() >= 3 && e.extra[1] == 0x24 && e.extra[2] == id)
            e.extra.clear();
}

void usb_storage::uas_reset()
{
    // Of the UAS faults only hold is cleared; the others outlast a reset.
    uas_faults.hold = false;
    queued_.clear();
    units_.clear();
    uphase_ = uas_phase::idle;
    running_ = 0;
    cmd_since_poll_ = false;
}

// A data pipe polled now is polled for a task whose Ready unit has not been taken.
bool usb_storage::data_early() const
{
    // True while a Ready unit waits to be taken, or while tasks are queued and no data phase is
    // open. In the idle and sense phases with nothing queued there is no task to poll for, so it
    // is false.
    return uphase_ == uas_phase::ready || (uphase_ != uas_phase::data_in && uphase_ != uas_phase::data_out &&
                                           !queued_.empty());
}

bool usb_storage::tag_active(uint16_t tag) const
{
    // The phase is tested first because running_ keeps its old tag after the Sense IU is taken.
    // Until then the tag still counts as active.
    if (uphase_ != uas_phase::idle && running_ == tag)
        return true;
    for (const uas_task &t : queued_)
        if (t.tag == tag)
            return true;
    return false;
}

void usb_storage::respond(uint16_t tag, uint8_t code)
{
    units_.push_back({iu_response, 0, uint8_t(tag >> 8), uint8_t(tag), 0, 0, 0, code});
}

usb_handshake usb_storage::uas_out(uint8_t ep, const uint8_t *data, uint32_t len)
{
    if (ep == uas_cmd_ep) {
        take_iu(data, len);
        return usb_handshake::ack;
    }
    if (ep != uas_data_out_ep || uphase_ != uas_phase::data_out) {
        early_data_polls += ep == uas_data_out_ep && data_early();
        return usb_handshake::nak;
    }
    uint32_t n = std::min(len, to_move_ - moved_);
    lun_.take_out(data, moved_, n);
    moved_ += n;
    if (moved_ == to_move_)
        finish_task();
    return usb_handshake::ack;
}

void usb_storage::take_iu(const uint8_t *iu, uint32_t len)
{
    cmd_since_poll_ = true;
    uint16_t tag = len >= 4 ? be16(iu + 2) : 0;
    bool lun0 = true;
    for (unsigned i = 8; i < 16 && i < len; i++)
        lun0 = lun0 && iu[i] == 0;
    if (len >= 32 && iu[0] == iu_command) {
        // The masked field is already a byte count, since it counts groups of four bytes and
        // starts at bit 2: 0x10 means 16 extra bytes, so the IU needs 48 and the CDB is 32 long.
        unsigned add = iu[6] & 0xfc;
        if (32 + add > len)
            respond(tag, rc_invalid_iu);
        else if (tag_active(tag))
            respond(tag, rc_overlapped_tag);
        else if (!lun0)
            respond(tag, rc_incorrect_lun);
        else
            queued_.push_back({tag, std::vector<uint8_t>(iu + 16, iu + 32 + add)});
    } else if (len >= 16 && iu[0] == iu_task_management) {
        if (tag_active(tag))
            respond(tag, rc_overlapped_tag);
        else if (!lun0)
            respond(tag, rc_incorrect_lun);
        else
            task_management(tag, iu);
    } else {
        respond(tag, rc_invalid_iu);
    }
    max_active_ = std::max(max_active_, unsigned(queued_.size() + (uphase_ != uas_phase::idle)));
}

void usb_storage::task_management(uint16_t tag, const uint8_t *iu)
{
    uint16_t managed = be16(iu + 6);
    switch (iu[4]) {
    case tmf_abort_task:
        // A queued task goes; one already running ends as it would.
        for (auto it = queued_.begin(); it != queued_.end(); ++it)
            if (it->tag == managed) {
                queued_.erase(it);
                break;
            }
        respond(tag, rc_complete);
        break;
    case tmf_lun_reset: {
        // Every task goes, with the units it has not yet sent.
        std::deque<std::vector<uint8_t>> kept;
        // Response IUs answer other requests and must still arrive; Ready and Sense IUs belong to
        // tasks that no longer exist.
        for (std::vector<uint8_t> &u : units_)
            if (u[0] == iu_response)
                kept.push_back(std::move(u));
        units_ = std::move(kept);
        queued_.clear();
        uphase_ = uas_phase::idle;
        running_ = 0;
        pending_ = 0;
        lun_.reset();
        respond(tag, rc_complete);
        break;
    }
    case tmf_query_task: respond(tag, tag_active(managed) ? rc_succeeded : rc_complete); break;
    default: respond(tag, rc_not_supported); break;
    }
}

void usb_storage::start_next()
{
    uas_task t;
    // The caller has checked that queued_ is not empty, which front() and back() require. Reverse
    // order takes the newest task.
    if (order_ == uas_order::reverse) {
        t = std::move(queued_.back());
        queued_.pop_back();
    } else {
        t = std::move(queued_.front());
        queued_.pop_front();
    }
    running_ = t.tag;
    lun_.execute(t.cdb.data(), unsigned(t.cdb.size()));
    take_outcome();
    moved_ = 0;
    pending_ = 0;
    // There is no host length to compare with on this transport, so the whole device length moves.
    to_move_ = dev_dir_ == intent::none ? 0 : dev_len_;
    if (to_move_ == 0) {
        finish_task();
        return;
    }
    uphase_ = uas_phase::ready;
    units_.push_back({dev_dir_ == intent::in ? iu_read_ready : iu_write_ready, 0, uint8_t(t.tag >> 8), uint8_t(t.tag)});
}

// The data phase is over (or there was none): the Sense IU, once the written blocks are in.
void usb_storage::finish_task()
{
    // Comes before the IU is built, since a late failure of lun_ changes the status and adds sense
    // data.
    if (to_move_ && status_ == 0 && lun_.end_data())
        status_ = 1;
    std::vector<uint8_t> iu(16, 0);
    iu[0] = iu_sense;
    iu[2] = uint8_t(running_ >> 8);
    iu[3] = uint8_t(running_);
    if (status_) {
        std::vector<uint8_t> sense = lun_.sense();
        iu[6] = 2; // CHECK CONDITION
        // The faults can set the claimed length and the bytes sent apart; a negative value leaves
        // the true one. With 18 sense bytes the IU is 34 long and bytes 14 and 15 read 0x00, 0x12.
        size_t claim = uas_faults.sense_length >= 0 ? size_t(uas_faults.sense_length) : sense.size();
        if (uas_faults.sense_bytes >= 0)
            sense.resize(size_t(uas_faults.sense_bytes));
        iu[14] = uint8_t(claim >> 8);
        iu[15] = uint8_t(claim);
        iu.insert(iu.end(), sense.begin(), sense.end());
    }
    units_.push_back(std::move(iu));
    uphase_ = uas_phase::sense;
}

usb_handshake usb_storage::uas_in(uint8_t ep, uint8_t *buf, uint32_t maxp, uint32_t &len)
{
    if (ep == uas_status_ep) {
        // The next task starts once nothing is running; in reverse order only once the command
        // pipe has been quiet since the last poll, so that all the tasks sent together compete.
        if (units_.empty() && uphase_ == uas_phase::idle && !queued_.empty() && !uas_faults.hold &&
            (order_ == uas_order::oldest || !cmd_since_poll_))
            start_next();
        // Cleared after the test above, so it covers one gap between polls. In reverse order with
        // tags 1, 2 and 3 just sent, the first poll only clears it and NAKs; the next, if nothing
        // more came, starts 3.
        cmd_since_poll_ = false;
        if (uas_faults.stray_tag >= 0) {
            uint16_t t = uint16_t(uas_faults.stray_tag);
            std::vector<uint8_t> stray(16, 0);
            stray[0] = uas_faults.stray_id;
            stray[2] = uint8_t(t >> 8);
            stray[3] = uint8_t(t);
            units_.push_front(std::move(stray));
            uas_faults.stray_tag = -1;
        }
        if (units_.empty())
            return usb_handshake::nak;
        const std::vector<uint8_t> &u = units_.front();
        len = uint32_t(std::min<size_t>(u.size(), maxp));
        std::memcpy(buf, u.data(), len);
        return usb_handshake::ack;
    }
    if (ep != uas_data_in_ep || uphase_ != uas_phase::data_in) {
        early_data_polls += ep == uas_data_in_ep && data_early();
        return usb_handshake::nak;
    }
    len = std::min(maxp, to_move_ - moved_);
    lun_.fill_in(buf, moved_, len);
    pending_ = len;
    return usb_handshake::ack;
}

void usb_storage::uas_taken(uint8_t ep)
{
    if (ep == uas_status_ep) {
        if (units_.empty())
            return;
        // Moved out before the pop, since the tests below still read it and respond() adds to
        // units_.
        std::vector<uint8_t> u = std::move(units_.front());
        units_.pop_front();
        uint16_t tag = be16(&u[2]);
        // Phase, tag and kind must all fit, so a stray unit with another tag does not advance the
        // running task.
        if (uphase_ == uas_phase::ready && running_ == tag && (u[0] == iu_read_ready || u[0] == iu_write_ready)) {
            uphase_ = u[0] == iu_read_ready ? uas_phase::data_in : uas_phase::data_out;
            if (uas_faults.response_after_ready >= 0) {
                // The task ends with a Response IU where its data should come.
                respond(tag, uint8_t(uas_faults.response_after_ready));
                uas_faults.response_after_ready = -1;
                uphase_ = uas_phase::idle;
                running_ = 0;
            }
        }
        else if (uphase_ == uas_phase::sense && running_ == tag && u[0] == iu_sense)
            uphase_ = uas_phase::idle;
        return;
    }
    if (ep != uas_data_in_ep || uphase_ != uas_phase::data_in)
        return;
    // Only confirmed bytes are added; the last of them queues the Sense IU through finish_task().
    moved_ += pending_;
    pending_ = 0;
    if (moved_ == to_move_)
        finish_task();
}

} // namespace sim
