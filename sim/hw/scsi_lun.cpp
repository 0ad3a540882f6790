// The SCSI logical unit (see scsi_lun.h).
#include "sim/hw/scsi_lun.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

// Operation codes.
enum : uint8_t {
    TEST_UNIT_READY = 0x00, REQUEST_SENSE = 0x03, INQUIRY = 0x12, MODE_SENSE_6 = 0x1a, START_STOP_UNIT = 0x1b,
    PREVENT_ALLOW = 0x1e, READ_CAPACITY_10 = 0x25, READ_10 = 0x28, WRITE_10 = 0x2a, SYNCHRONIZE_CACHE_10 = 0x35,
    MODE_SENSE_10 = 0x5a, SERVICE_ACTION_IN_16 = 0x9e, REPORT_LUNS = 0xa0,
};
constexpr uint8_t READ_CAPACITY_16 = 0x10; // service action of SERVICE ACTION IN (16)
constexpr uint32_t block = uint32_t(scsi_lun::block_bytes);

uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
uint16_t be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
void put_be(std::vector<uint8_t> &v, uint64_t x, unsigned bytes)
{
    for (unsigned i = bytes; i-- > 0;)
        v.push_back(uint8_t(x >> (8 * i)));
}

// The unit's identification in INQUIRY data, space-padded.
constexpr char revision[] = "1.00";
static_assert(sizeof revision == 5);

void put_text(std::vector<uint8_t> &v, const std::string &s, size_t width)
{
    for (size_t i = 0; i < width; i++)
        v.push_back(i < s.size() ? uint8_t(s[i]) : uint8_t(' '));
}

} // namespace

scsi_lun::scsi_lun(std::shared_ptr<disk_image> image) : image_(std::move(image)), block_(block) {}

void scsi_lun::reset()
{
    sense_key_ = asc_ = ascq_ = 0;
    stopped_ = ejected_ = prevent_ = false;
    block_at_ = UINT64_MAX;
}

std::vector<uint8_t> scsi_lun::sense() const
{
    // Fixed format: response code 0x70, the sense key, 10 additional bytes with the codes.
    std::vector<uint8_t> s(18, 0);
    s[0] = 0x70;
    s[2] = sense_key_;
    s[7] = 10;
    s[12] = asc_;
    s[13] = ascq_;
    return s;
}

void scsi_lun::fail(uint8_t key, uint8_t asc, uint8_t ascq)
{
    sense_key_ = key, asc_ = asc, ascq_ = ascq;
    failed_ = true;
    dir_ = direction::none;
    len_ = 0;
}

void scsi_lun::reply(std::vector<uint8_t> data, uint32_t allocation)
{
    if (data.size() > allocation)
        data.resize(allocation);
    reply_ = std::move(data);
    blocks_ = false;
    dir_ = reply_.empty() ? direction::none : direction::in;
    len_ = uint32_t(reply_.size());
}

bool scsi_lun::medium_ready()
{
    if (ejected_)
        fail(NOT_READY, ASC_NO_MEDIUM, 0);
    else if (stopped_)
        fail(NOT_READY, ASC_NOT_READY, 0x02); // initializing command required
    return !ejected_ && !stopped_;
}

bool scsi_lun::block_range(uint64_t lba, uint64_t count)
{
    if (lba > blocks() || count > blocks() - lba) {
        fail(ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE, 0);
        return false;
    }
    return true;
}

void scsi_lun::execute(const uint8_t *cdb, unsigned cdb_len)
{
    dir_ = direction::none;
    len_ = 0;
    failed_ = false;
    blocks_ = false;
    io_failed_ = false;
    if (cdb[0] != REQUEST_SENSE)
        sense_key_ = asc_ = ascq_ = 0;
    if (knobs_.fail_count && (knobs_.fail_opcode == 0xff || knobs_.fail_opcode == cdb[0]) && cdb[0] != REQUEST_SENSE) {
        knobs_.fail_count--;
        fail(knobs_.fail_key, knobs_.fail_asc, knobs_.fail_ascq);
        return;
    }
    (void)cdb_len;
    switch (cdb[0]) {
    case TEST_UNIT_READY: medium_ready(); return;
    case REQUEST_SENSE: {
        std::vector<uint8_t> s = sense();
        sense_key_ = asc_ = ascq_ = 0;
        reply(std::move(s), cdb[4]);
        return;
    }
    case INQUIRY: {
        if (cdb[1] & 1) {
            auto page = knobs_.vpd_pages.find(cdb[2]);
            if (page == knobs_.vpd_pages.end()) {
                fail(ILLEGAL_REQUEST, ASC_INVALID_FIELD, 0);
                return;
            }
            reply(page->second, be16(cdb + 3));
            return;
        }
        if (cdb[2]) { // a page code without EVPD
            fail(ILLEGAL_REQUEST, ASC_INVALID_FIELD, 0);
            return;
        }
        unsigned n = std::max(knobs_.inquiry_length, 5u);
        std::vector<uint8_t> d = {uint8_t(knobs_.peripheral_qualifier << 5), 0x80, knobs_.version, 0x02,
                                  uint8_t(std::min(n - 5, 255u)), 0, 0, 0};
        put_text(d, knobs_.vendor, 8);
        put_text(d, knobs_.product, 16);
        d.insert(d.end(), revision, revision + 4);
        d.resize(n, 0);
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
    case MODE_SENSE_10:
        if (!knobs_.mode_sense_10) {
            fail(ILLEGAL_REQUEST, ASC_INVALID_OPCODE, 0);
            return;
        }
        mode_sense(cdb, true);
        return;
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
        writing_ = cdb[0] == WRITE_10;
        lba_ = lba;
        block_at_ = UINT64_MAX;
        len_ = uint32_t(count * block);
        dir_ = count == 0 ? direction::none : writing_ ? direction::out : direction::in;
        return;
    }
    case SYNCHRONIZE_CACHE_10: { // every written block is in the image already
        if (medium_ready())
            block_range(be32(cdb + 2), be16(cdb + 7));
        return;
    }
    case PREVENT_ALLOW: prevent_ = cdb[4] & 1; return;
    case START_STOP_UNIT: start_stop(cdb); return;
    case REPORT_LUNS: {
        if (knobs_.report_luns < 0)
            break;
        std::vector<uint8_t> d;
        put_be(d, knobs_.report_luns_length >= 0 ? uint64_t(knobs_.report_luns_length) : uint64_t(knobs_.report_luns) * 8,
               4);
        put_be(d, 0, 4);
        for (int i = 0; i < knobs_.report_luns; i++) {
            // Peripheral device addressing for LUNs below 256, flat space above.
            uint16_t l = i < 256 ? uint16_t(i) : uint16_t(0x4000 | i);
            put_be(d, l, 2);
            put_be(d, 0, 6);
        }
        reply(std::move(d), be32(cdb + 6));
        return;
    }
    default: break;
    }
    fail(ILLEGAL_REQUEST, ASC_INVALID_OPCODE, 0);
}

bool scsi_lun::end_data()
{
    if (io_failed_ && !failed_) {
        fail(MEDIUM_ERROR, writing_ ? ASC_WRITE_ERROR : ASC_READ_ERROR, 0);
        return true;
    }
    return false;
}

void scsi_lun::fill_in(uint8_t *buf, uint32_t offset, uint32_t n)
{
    if (!blocks_) {
        std::copy(reply_.begin() + offset, reply_.begin() + offset + n, buf);
        return;
    }
    while (n) {
        uint64_t b = lba_ + offset / block;
        if (b != block_at_) {
            if (b == knobs_.bad_block || !image_->read(b * block, block_.data(), block)) {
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
void scsi_lun::take_out(const uint8_t *data, uint32_t offset, uint32_t n)
{
    while (n) {
        uint32_t at = offset % block, k = std::min(n, block - at);
        std::copy(data, data + k, block_.begin() + at);
        uint64_t b = lba_ + offset / block;
        if (at + k == block && (b == knobs_.bad_block || !image_->write(b * block, block_.data(), block)))
            io_failed_ = true;
        data += k, n -= k, offset += k;
    }
}

void scsi_lun::mode_sense(const uint8_t *cdb, bool ten)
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

void scsi_lun::start_stop(const uint8_t *cdb)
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
