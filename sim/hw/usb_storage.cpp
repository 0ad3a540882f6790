// The bulk-only mass-storage device (see usb_storage.h).
#include "sim/hw/usb_storage.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sim {

namespace {

// SCSI operation codes.
enum : uint8_t {
    TEST_UNIT_READY = 0x00, REQUEST_SENSE = 0x03, INQUIRY = 0x12, MODE_SENSE_6 = 0x1a, START_STOP_UNIT = 0x1b,
    PREVENT_ALLOW = 0x1e, READ_CAPACITY_10 = 0x25, READ_10 = 0x28, WRITE_10 = 0x2a, SYNCHRONIZE_CACHE_10 = 0x35,
    MODE_SENSE_10 = 0x5a, SERVICE_ACTION_IN_16 = 0x9e,
};
constexpr uint8_t READ_CAPACITY_16 = 0x10; // service action of SERVICE ACTION IN (16)

// Sense keys and additional sense codes.
constexpr uint8_t NOT_READY = 0x02, MEDIUM_ERROR = 0x03, ILLEGAL_REQUEST = 0x05, DATA_PROTECT = 0x07;
constexpr uint8_t ASC_NOT_READY = 0x04, ASC_WRITE_ERROR = 0x0c, ASC_READ_ERROR = 0x11, ASC_INVALID_OPCODE = 0x20,
                  ASC_LBA_OUT_OF_RANGE = 0x21, ASC_INVALID_FIELD = 0x24, ASC_WRITE_PROTECTED = 0x27,
                  ASC_SAVING_NOT_SUPPORTED = 0x39, ASC_NO_MEDIUM = 0x3a, ASC_REMOVAL_PREVENTED = 0x53;

constexpr uint32_t cbw_bytes = 31, csw_bytes = 13;
constexpr uint32_t block = uint32_t(usb_image::block_bytes);

uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
uint16_t be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
void put_be(std::vector<uint8_t> &v, uint64_t x, unsigned bytes)
{
    for (unsigned i = bytes; i-- > 0;)
        v.push_back(uint8_t(x >> (8 * i)));
}
void put_le32(uint8_t *p, uint32_t x)
{
    for (unsigned i = 0; i < 4; i++)
        p[i] = uint8_t(x >> (8 * i));
}

// The device's identification in INQUIRY data, space-padded.
constexpr char vendor_id[] = "wiisim  ", product_id[] = "USB disk        ", revision[] = "1.00";
static_assert(sizeof vendor_id == 9 && sizeof product_id == 17 && sizeof revision == 5);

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
      serial_(serial), image_(std::move(image)), block_(block)
{
}

void usb_storage::reset_function()
{
    phase_ = phase::cbw;
    pending_ = 0;
    sense_key_ = asc_ = ascq_ = 0;
    stopped_ = ejected_ = prevent_ = false;
    block_at_ = UINT64_MAX;
}

bool usb_storage::class_request(const usb_setup &s, std::vector<uint8_t> &data)
{
    if (s.recipient() != 1 || s.index != 0 || s.value != 0)
        return false;
    if (s.request == get_max_lun && s.in() && s.length == 1) {
        data = {0};
        return true;
    }
    if (s.request == bulk_only_reset && !s.in() && s.length == 0) {
        // Ready for a CBW; the host clears the halts itself.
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
        take_out(data, n);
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
        len = std::min(maxp, to_move_ - moved_);
        fill_in(buf, moved_, len);
        pending_ = len;
        return usb_handshake::ack;
    case phase::csw:
        put_le32(buf, csw_signature);
        put_le32(buf + 4, tag_);
        put_le32(buf + 8, host_len_ - moved_);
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
    io_failed_ = false;
    uint8_t cdb[16] = {};
    unsigned cdb_len = cbw[14] & 0x1f;
    std::memcpy(cdb, cbw + 15, std::min(cdb_len, 16u));
    bool phase_error = false;
    if ((cbw[13] & 0x0f) != 0 || cdb_len == 0 || cdb_len > 16) {
        // Not meaningful for this unit: the command fails without data.
        dev_dir_ = intent::none;
        dev_len_ = 0;
        fail(ILLEGAL_REQUEST, ASC_INVALID_FIELD, 0);
    } else {
        // The cases where the host expects nothing but the device would move data, or data in
        // the other direction, do not run the command.
        execute(cdb);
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

void usb_storage::end_data()
{
    if (stall_after_)
        halt(host_dir_ == intent::in ? ep_in : ep_out);
    if (io_failed_ && status_ == 0) {
        if (host_dir_ == intent::in)
            fail(MEDIUM_ERROR, ASC_READ_ERROR, 0);
        else
            fail(MEDIUM_ERROR, ASC_WRITE_ERROR, 0);
    }
    phase_ = phase::csw;
}

void usb_storage::fill_in(uint8_t *buf, uint32_t offset, uint32_t n)
{
    if (!blocks_) {
        std::copy(reply_.begin() + offset, reply_.begin() + offset + n, buf);
        return;
    }
    while (n) {
        uint64_t b = lba_ + offset / block;
        if (b != block_at_) {
            if (!image_->read(b * block, block_.data(), block)) {
                io_failed_ = true;
                std::fill(block_.begin(), block_.end(), 0);
            }
            block_at_ = b;
        }
        uint32_t at = offset % block, k = std::min(n, block - at);
        std::copy(block_.begin() + at, block_.begin() + at + k, buf);
        buf += k, offset += k, n -= k;
    }
}

// Written data fills one block at a time; each whole block goes to the image at once.
void usb_storage::take_out(const uint8_t *data, uint32_t n)
{
    for (uint32_t offset = moved_; n;) {
        uint32_t at = offset % block, k = std::min(n, block - at);
        std::copy(data, data + k, block_.begin() + at);
        if (at + k == block && !image_->write((lba_ + offset / block) * block, block_.data(), block))
            io_failed_ = true;
        data += k, n -= k, offset += k;
    }
}

// ---- Commands ----

void usb_storage::fail(uint8_t key, uint8_t asc, uint8_t ascq)
{
    sense_key_ = key, asc_ = asc, ascq_ = ascq;
    status_ = 1;
    dev_dir_ = intent::none;
    dev_len_ = 0;
}

void usb_storage::reply(std::vector<uint8_t> data, uint32_t allocation)
{
    if (data.size() > allocation)
        data.resize(allocation);
    reply_ = std::move(data);
    blocks_ = false;
    dev_dir_ = reply_.empty() ? intent::none : intent::in;
    dev_len_ = uint32_t(reply_.size());
}

bool usb_storage::medium_ready()
{
    if (ejected_)
        fail(NOT_READY, ASC_NO_MEDIUM, 0);
    else if (stopped_)
        fail(NOT_READY, ASC_NOT_READY, 0x02); // initializing command required
    return !ejected_ && !stopped_;
}

bool usb_storage::block_range(uint64_t lba, uint64_t count)
{
    if (lba > blocks() || count > blocks() - lba) {
        fail(ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE, 0);
        return false;
    }
    return true;
}

void usb_storage::execute(const uint8_t *cdb)
{
    dev_dir_ = intent::none;
    dev_len_ = 0;
    status_ = 0;
    blocks_ = false;
    if (cdb[0] != REQUEST_SENSE)
        sense_key_ = asc_ = ascq_ = 0;
    switch (cdb[0]) {
    case TEST_UNIT_READY: medium_ready(); return;
    case REQUEST_SENSE: {
        // Fixed format: response code 0x70, the sense key, 10 additional bytes with the codes.
        std::vector<uint8_t> s(18, 0);
        s[0] = 0x70;
        s[2] = sense_key_;
        s[7] = 10;
        s[12] = asc_;
        s[13] = ascq_;
        sense_key_ = asc_ = ascq_ = 0;
        reply(std::move(s), cdb[4]);
        return;
    }
    case INQUIRY: {
        if (cdb[1] & 1 || cdb[2]) { // vital product data pages: none
            fail(ILLEGAL_REQUEST, ASC_INVALID_FIELD, 0);
            return;
        }
        std::vector<uint8_t> d = {0x00, 0x80, 0x04, 0x02, 31, 0, 0, 0};
        d.insert(d.end(), vendor_id, vendor_id + 8);
        d.insert(d.end(), product_id, product_id + 16);
        d.insert(d.end(), revision, revision + 4);
        reply(std::move(d), be16(cdb + 3));
        return;
    }
    case READ_CAPACITY_10: {
        if (!(cdb[8] & 1) && be32(cdb + 2)) {
            fail(ILLEGAL_REQUEST, ASC_INVALID_FIELD, 0);
            return;
        }
        if (!medium_ready())
            return;
        std::vector<uint8_t> d;
        put_be(d, std::min<uint64_t>(blocks() - 1, 0xffffffff), 4);
        put_be(d, block, 4);
        reply(std::move(d), 8);
        return;
    }
    case SERVICE_ACTION_IN_16: {
        if ((cdb[1] & 0x1f) != READ_CAPACITY_16) {
            fail(ILLEGAL_REQUEST, ASC_INVALID_FIELD, 0);
            return;
        }
        if (!medium_ready())
            return;
        std::vector<uint8_t> d;
        put_be(d, blocks() - 1, 8);
        put_be(d, block, 4);
        d.resize(32, 0);
        reply(std::move(d), be32(cdb + 10));
        return;
    }
    case MODE_SENSE_6: mode_sense(cdb, false); return;
    case MODE_SENSE_10: mode_sense(cdb, true); return;
    case READ_10:
    case WRITE_10: {
        uint64_t lba = be32(cdb + 2), count = be16(cdb + 7);
        if (!medium_ready() || !block_range(lba, count))
            return;
        if (cdb[0] == WRITE_10 && write_protected()) {
            fail(DATA_PROTECT, ASC_WRITE_PROTECTED, 0);
            return;
        }
        blocks_ = true;
        lba_ = lba;
        block_at_ = UINT64_MAX;
        dev_len_ = uint32_t(count * block);
        dev_dir_ = count == 0 ? intent::none : cdb[0] == READ_10 ? intent::in : intent::out;
        return;
    }
    case SYNCHRONIZE_CACHE_10: { // every written block is in the image already
        if (medium_ready())
            block_range(be32(cdb + 2), be16(cdb + 7));
        return;
    }
    case PREVENT_ALLOW: prevent_ = cdb[4] & 1; return;
    case START_STOP_UNIT: start_stop(cdb); return;
    default: fail(ILLEGAL_REQUEST, ASC_INVALID_OPCODE, 0); return;
    }
}

void usb_storage::mode_sense(const uint8_t *cdb, bool ten)
{
    unsigned control = cdb[2] >> 6, page = cdb[2] & 0x3f;
    if (control == 3) {
        fail(ILLEGAL_REQUEST, ASC_SAVING_NOT_SUPPORTED, 0);
        return;
    }
    if (page != 0x08 && page != 0x3f) {
        fail(ILLEGAL_REQUEST, ASC_INVALID_FIELD, 0);
        return;
    }
    // The caching page: no write cache, no read cache disabled; nothing changeable.
    std::vector<uint8_t> caching(20, 0);
    caching[0] = 0x08;
    caching[1] = 0x12;
    uint8_t device_specific = write_protected() ? 0x80 : 0;
    std::vector<uint8_t> d;
    if (ten) {
        d = {0, 0, 0, device_specific, 0, 0, 0, 0};
        d.insert(d.end(), caching.begin(), caching.end());
        d[0] = uint8_t((d.size() - 2) >> 8);
        d[1] = uint8_t(d.size() - 2);
        reply(std::move(d), be16(cdb + 7));
    } else {
        d = {0, 0, device_specific, 0};
        d.insert(d.end(), caching.begin(), caching.end());
        d[0] = uint8_t(d.size() - 1);
        reply(std::move(d), cdb[4]);
    }
}

void usb_storage::start_stop(const uint8_t *cdb)
{
    bool start = cdb[4] & 1, load_eject = cdb[4] & 2;
    if (cdb[4] >> 4) // a power condition: the unit's start state stays
        return;
    if (load_eject && !start && prevent_) {
        fail(ILLEGAL_REQUEST, ASC_REMOVAL_PREVENTED, 0x02);
        return;
    }
    if (load_eject)
        ejected_ = !start;
    stopped_ = !start;
}

} // namespace sim
