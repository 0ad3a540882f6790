// The SCSI logical unit (see scsi_lun.h).
#include "sim/hw/scsi_lun.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

// Operation codes.
enum : uint8_t {
    TEST_UNIT_READY = 0x00, REQUEST_SENSE = 0x03, READ_6 = 0x08, WRITE_6 = 0x0a, INQUIRY = 0x12, MODE_SENSE_6 = 0x1a,
    START_STOP_UNIT = 0x1b, PREVENT_ALLOW = 0x1e, READ_CAPACITY_10 = 0x25, READ_10 = 0x28, WRITE_10 = 0x2a,
    MODE_SELECT_6 = 0x15, MODE_SELECT_10 = 0x55, PERSISTENT_RESERVE_IN = 0x5e,
    SYNCHRONIZE_CACHE_10 = 0x35, WRITE_SAME_10 = 0x41, UNMAP = 0x42, MODE_SENSE_10 = 0x5a, READ_16 = 0x88,
    WRITE_16 = 0x8a, SYNCHRONIZE_CACHE_16 = 0x91, WRITE_SAME_16 = 0x93, SERVICE_ACTION_IN_16 = 0x9e, REPORT_LUNS = 0xa0,
};
constexpr uint8_t READ_CAPACITY_16 = 0x10; // service action of SERVICE ACTION IN (16)
// The upper bytes are widened before shifting: p[4] << 24 done in int could go negative and spread
// ones through the upper half of the result. The last three bytes fit in an int as they are.
uint64_t be64(const uint8_t *p) { return uint64_t(p[0]) << 56 | uint64_t(p[1]) << 48 | uint64_t(p[2]) << 40 |
                                           uint64_t(p[3]) << 32 | uint64_t(p[4]) << 24 | p[5] << 16 | p[6] << 8 | p[7]; }
uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
uint16_t be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
// Appends the low bytes of x, most significant first, so x = 0x1234 with bytes = 4 adds 00 00 12
// 34. Higher bits of x are dropped, so a caller with a narrower field clamps the value first.
void put_be(std::vector<uint8_t> &v, uint64_t x, unsigned bytes)
{
    for (unsigned i = bytes; i-- > 0;)
        v.push_back(uint8_t(x >> (8 * i)));
}

// The unit's identification in INQUIRY data, space-padded.
constexpr char revision[] = "1.00";
// INQUIRY inserts exactly four revision characters, so the string must be four characters plus its
// terminator.
static_assert(sizeof revision == 5);

void put_text(std::vector<uint8_t> &v, const std::string &s, size_t width)
{
    for (size_t i = 0; i < width; i++)
        v.push_back(i < s.size() ? uint8_t(s[i]) : uint8_t(' '));
}

} // namespace

scsi_lun::scsi_lun(std::shared_ptr<disk_image> image) : image_(std::move(image)), block_(block_bytes) {}

// Knobs and image contents survive a reset; dropping block_at_ makes the next block read go to the
// image again.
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
    // The information field has four bytes, so a failing block above 0xffffffff is left out and
    // the valid bit stays clear. Block 0x12345 is stored in bytes 3 to 6 as 00 01 23 45.
    if (bad_lba_ != UINT64_MAX && bad_lba_ <= 0xffffffff) { // the information field, valid
        s[0] |= 0x80;
        for (int i = 0; i < 4; i++)
            s[3 + i] = uint8_t(bad_lba_ >> (24 - 8 * i));
    }
    s[2] = sense_key_;
    // Additional length counts what follows byte 7: 18 - 8 = 10.
    s[7] = 10;
    s[12] = asc_;
    s[13] = ascq_;
    return s;
}

// Cancels the data phase as well as recording the sense, so a command can call this at any point
// and return. A medium error leaves bad_lba_ alone, because end_data() fills it in right after
// this call.
void scsi_lun::fail(uint8_t key, uint8_t asc, uint8_t ascq)
{
    sense_key_ = key, asc_ = asc, ascq_ = ascq;
    if (key != MEDIUM_ERROR)
        bad_lba_ = UINT64_MAX;
    failed_ = true;
    dir_ = direction::none;
    len_ = 0;
}

void scsi_lun::reply(std::vector<uint8_t> data, uint32_t allocation)
{
    // An answer longer than the host's allocation length is cut without an error: 36 bytes with an
    // allocation of 5 become 5. Length fields inside the data were computed before the cut and
    // still give the full size.
    if (data.size() > allocation)
        data.resize(allocation);
    reply_ = std::move(data);
    blocks_ = false;
    // An allocation of 0 leaves nothing to move, so the command passes without a data phase.
    dir_ = reply_.empty() ? direction::none : direction::in;
    len_ = uint32_t(reply_.size());
}

// Records the failure itself, so callers just return on false. Ejected is tested first: an eject
// also sets stopped_, and the host must then see "no medium" rather than "not ready".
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
    // Subtracting after the first test avoids the overflow that lba + count could have. With 1000
    // blocks, LBA 990 takes a count of 10 but not 11; LBA 1000 passes with a count of 0.
    if (lba > blocks() || count > blocks() - lba) {
        fail(ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE, 0);
        return false;
    }
    return true;
}

void scsi_lun::execute(const uint8_t *cdb, unsigned cdb_len)
{
    // State of the previous command is cleared first, since fill_in(), take_out() and end_data()
    // choose their path from these flags.
    dir_ = direction::none;
    len_ = 0;
    failed_ = false;
    blocks_ = false;
    unmap_ = false;
    io_failed_ = false;
    // REQUEST SENSE has to find the previous command's sense intact; other commands start with a
    // clean one.
    if (cdb[0] != REQUEST_SENSE) {
        sense_key_ = asc_ = ascq_ = 0;
        bad_lba_ = UINT64_MAX;
    }
    mode_select_ = false;
    // Runs before decoding, so a forced failure has no side effects of the command. REQUEST SENSE
    // is exempt and does not use up the count, which lets the host fetch the forced sense.
    if (knobs_.fail_count && (knobs_.fail_opcode == 0xff || knobs_.fail_opcode == cdb[0]) && cdb[0] != REQUEST_SENSE) {
        knobs_.fail_count--;
        fail(knobs_.fail_key, knobs_.fail_asc, knobs_.fail_ascq);
        return;
    }
    (void)cdb_len;
    // A case that returns has handled the command; one that breaks out, as for a feature its knob
    // turns off, reaches the invalid-opcode failure at the end.
    switch (cdb[0]) {
    case TEST_UNIT_READY: medium_ready(); return;
    case REQUEST_SENSE: {
        // The sense is copied before the codes are cleared, because reading it consumes it.
        std::vector<uint8_t> s = sense();
        sense_key_ = asc_ = ascq_ = 0;
        reply(std::move(s), cdb[4]);
        return;
    }
    case INQUIRY: {
        // EVPD set: the page stored in the knobs goes out as it is, header included.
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
        // The floor of 5 keeps n - 5 from wrapping below zero. The default of 36 gives an
        // additional length of 31; lengths above 260 report 255.
        unsigned n = std::max(knobs_.inquiry_length, 5u);
        std::vector<uint8_t> d = {uint8_t(knobs_.peripheral_qualifier << 5 | (knobs_.peripheral_type & 0x1f)),
                                  uint8_t(knobs_.removable ? 0x80 : 0), knobs_.version, 0x02,
                                  uint8_t(std::min(n - 5, 255u)), 0, 0, 0};
        put_text(d, knobs_.vendor, 8);
        put_text(d, knobs_.product, 16);
        d.insert(d.end(), revision, revision + 4);
        // Cuts or zero-pads the 36 bytes built so far to the knob's length.
        d.resize(n, 0);
        reply(std::move(d), be16(cdb + 3));
        return;
    }
    case READ_CAPACITY_10: {
        // A nonzero LBA is accepted only together with the PMI bit.
        if (!(cdb[8] & 1) && be32(cdb + 2)) {
            fail(ILLEGAL_REQUEST, ASC_INVALID_FIELD, 0);
            return;
        }
        if (!medium_ready())
            return;
        std::vector<uint8_t> d;
        // A last LBA too large for four bytes is reported as 0xffffffff, which tells the host to
        // use READ CAPACITY (16).
        put_be(d, std::min<uint64_t>(last_lba(), 0xffffffff), 4);
        put_be(d, reported_block_size(), 4);
        reply(std::move(d), 8);
        return;
    }
    case SERVICE_ACTION_IN_16: {
        if ((cdb[1] & 0x1f) != READ_CAPACITY_16 || !knobs_.read_capacity_16) {
            fail(ILLEGAL_REQUEST, ASC_INVALID_FIELD, 0);
            return;
        }
        if (!medium_ready())
            return;
        std::vector<uint8_t> d;
        put_be(d, last_lba(), 8);
        put_be(d, reported_block_size(), 4);
        d.resize(32, 0);
        // The exponent is a power of two of logical blocks per physical block: 3 with 512-byte
        // blocks describes 4096-byte physical ones.
        d[13] = knobs_.physical_exponent & 0x0f;
        d[14] = uint8_t((knobs_.lbpme ? 0x80 : 0) | (knobs_.lbprz ? 0x40 : 0));
        reply(std::move(d), be32(cdb + 10));
        return;
    }
    case MODE_SENSE_6: mode_sense(cdb, false); return;
    case MODE_SELECT_6:
    case MODE_SELECT_10: {
        // The parameter list comes in the data phase and is taken at its end.
        mode_select_ = true;
        mode_select_10_ = cdb[0] == MODE_SELECT_10;
        // reply_ doubles as the receive buffer here. It must have its full size now, because
        // take_out() copies to offsets in it without growing it.
        reply_.assign(cdb[0] == MODE_SELECT_10 ? be16(cdb + 7) : cdb[4], 0);
        len_ = uint32_t(reply_.size());
        dir_ = len_ ? direction::out : direction::none;
        return;
    }
    case PERSISTENT_RESERVE_IN:
        if (knobs_.pr_in.empty())
            break;
        reply(knobs_.pr_in, be16(cdb + 7));
        return;
    case MODE_SENSE_10:
        if (!knobs_.mode_sense_10) {
            fail(ILLEGAL_REQUEST, ASC_INVALID_OPCODE, 0);
            return;
        }
        mode_sense(cdb, true);
        return;
    case READ_6:
    case WRITE_6: {
        // A transfer length of 0 means 256 blocks.
        uint64_t lba = uint64_t(cdb[1] & 0x1f) << 16 | be16(cdb + 2), count = cdb[4] ? cdb[4] : 256;
        start_blocks(cdb[0] == WRITE_6, lba, count);
        return;
    }
    case READ_10:
    case WRITE_10: start_blocks(cdb[0] == WRITE_10, be32(cdb + 2), be16(cdb + 7)); return;
    case READ_16:
    case WRITE_16: start_blocks(cdb[0] == WRITE_16, be64(cdb + 2), be32(cdb + 10)); return;
    case SYNCHRONIZE_CACHE_10: { // every written block is in the image already
        if (medium_ready())
            block_range(be32(cdb + 2), be16(cdb + 7));
        return;
    }
    case SYNCHRONIZE_CACHE_16: {
        if (medium_ready())
            block_range(be64(cdb + 2), be32(cdb + 10));
        return;
    }
    case WRITE_SAME_10:
        if (!knobs_.lbpme)
            break;
        write_same(be32(cdb + 2), be16(cdb + 7), cdb[1] & 0x08);
        return;
    case WRITE_SAME_16:
        if (!knobs_.lbpme)
            break;
        write_same(be64(cdb + 2), be32(cdb + 10), cdb[1] & 0x08);
        return;
    case UNMAP: {
        if (!knobs_.lbpme)
            break;
        // The parameter list comes in the data phase; the ranges are zeroed at its end.
        if (!medium_ready())
            return;
        // Makes end_data() parse the received bytes as block descriptors.
        unmap_ = true;
        reply_.assign(be16(cdb + 7), 0);
        len_ = uint32_t(reply_.size());
        dir_ = len_ ? direction::out : direction::none;
        return;
    }
    case PREVENT_ALLOW: prevent_ = cdb[4] & 1; return;
    case START_STOP_UNIT: start_stop(cdb); return;
    case REPORT_LUNS: {
        if (knobs_.report_luns < 0)
            break;
        std::vector<uint8_t> d;
        // The claimed list length can differ from the entries that follow; without the override, 3
        // LUNs give 24.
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

// Only prepares the transfer: fill_in() or take_out() then moves the blocks piece by piece, and
// end_data() reports image errors. Checks run in the order medium, range, write protection, and
// the first that fails sets the sense.
void scsi_lun::start_blocks(bool write, uint64_t lba, uint64_t count)
{
    if (!medium_ready() || !block_range(lba, count))
        return;
    if (write && write_protected()) {
        fail(DATA_PROTECT, ASC_WRITE_PROTECTED, 0);
        return;
    }
    blocks_ = true;
    writing_ = write;
    lba_ = lba;
    // The buffer is cleared next, so it no longer holds the block that block_at_ named.
    block_at_ = UINT64_MAX;
    block_.assign(knobs_.block_size, 0);
    len_ = uint32_t(count * knobs_.block_size);
    dir_ = count == 0 ? direction::none : writing_ ? direction::out : direction::in;
}

// Shared by WRITE SAME and UNMAP; false means the sense is already set. A refused range or a
// write-protected unit leaves the image untouched.
bool scsi_lun::zero_blocks(uint64_t lba, uint64_t count)
{
    if (!block_range(lba, count))
        return false;
    if (write_protected()) {
        fail(DATA_PROTECT, ASC_WRITE_PROTECTED, 0);
        return false;
    }
    if (!image_->zero(lba * knobs_.block_size, count * knobs_.block_size)) {
        fail(MEDIUM_ERROR, ASC_WRITE_ERROR, 0);
        return false;
    }
    return true;
}

// WRITE SAME of the zero block this model accepts (its data is taken and not checked): the
// range reads zeros afterwards, unmapped or written.
void scsi_lun::write_same(uint64_t lba, uint64_t count, bool)
{
    if (!medium_ready() || !zero_blocks(lba, count))
        return;
    // The range is already zeroed at this point; this buffer just gives the host's one block of
    // data somewhere to land.
    reply_.assign(knobs_.block_size, 0);
    unmap_ = false;
    len_ = knobs_.block_size;
    dir_ = direction::out;
}

// The caching page of a MODE SELECT parameter list sets the unit's WCE and RCD.
void scsi_lun::mode_select_done()
{
    size_t header = mode_select_10_ ? 8 : 4;
    if (reply_.size() < header)
        return;
    // Block descriptors between header and page are skipped by their stated length. In the 6-byte
    // form with 8 descriptor bytes, the page starts at 4 + 8 = 12 and its flags are at 14.
    size_t bd = mode_select_10_ ? size_t(reply_[6] << 8 | reply_[7]) : reply_[3];
    size_t at = header + bd;
    // The flags byte must lie within the received list, and the top two bits of the page byte are
    // ignored in the comparison.
    if (at + 3 > reply_.size() || (reply_[at] & 0x3f) != 0x08) {
        fail(ILLEGAL_REQUEST, ASC_INVALID_FIELD, 0);
        return;
    }
    // Stored in the knobs, so a later MODE SENSE reports the new bits.
    knobs_.wce = reply_[at + 2] & 0x04;
    knobs_.rcd = reply_[at + 2] & 0x01;
}

bool scsi_lun::end_data()
{
    if (mode_select_) {
        mode_select_ = false;
        mode_select_done();
        return failed_;
    }
    if (unmap_) {
        // UNMAP block descriptors: 16 bytes each from byte 8, the LBA and the block count.
        unmap_ = false;
        // A 40-byte list holds descriptors at 8 and 24; an incomplete one at the end is ignored.
        // When one fails, the ranges before it stay zeroed.
        for (size_t at = 8; at + 16 <= reply_.size(); at += 16)
            if (!zero_blocks(be64(&reply_[at]), be32(&reply_[at + 8])))
                return true;
        return false;
    }
    // Block errors surface here, after the bytes have moved. A failure already recorded, such as
    // the transport's own, keeps its sense.
    if (io_failed_ && !failed_) {
        fail(MEDIUM_ERROR, writing_ ? ASC_WRITE_ERROR : ASC_READ_ERROR, 0);
        // Has to follow the check above on io_failed_, which tells that first_bad_ belongs to this
        // command.
        bad_lba_ = first_bad_;
        return true;
    }
    return false;
}

// The transport may ask in pieces of any size, so block_ keeps the current block and successive
// pieces of it cost one image read. For an answer, offset + n must stay within length().
void scsi_lun::fill_in(uint8_t *buf, uint32_t offset, uint32_t n)
{
    const uint32_t block = knobs_.block_size;
    if (!blocks_) {
        std::copy(reply_.begin() + offset, reply_.begin() + offset + n, buf);
        return;
    }
    while (n) {
        uint64_t b = lba_ + offset / block;
        if (b != block_at_) {
            // An unreadable block is sent as zeros so that the transfer keeps its length; the
            // first such block is remembered for the sense.
            if (b == knobs_.bad_block || !image_->read(b * block, block_.data(), block)) {
                if (!io_failed_)
                    first_bad_ = b;
                io_failed_ = true;
                std::fill(block_.begin(), block_.end(), 0);
            }
            // Set after a failed read too, so the next piece of that block gets the zeros without
            // another try.
            block_at_ = b;
        }
        // With 512-byte blocks, offset 1000 is byte 488 of the second block, so at most 24 bytes
        // are copied before moving on.
        uint32_t at = offset % block, k = std::min(n, block - at);
        std::copy(block_.begin() + at, block_.begin() + at + k, buf);
        buf += k, offset += k, n -= k;
    }
}

// Written data fills one block at a time; each whole block goes to the image at once.
void scsi_lun::take_out(const uint8_t *data, uint32_t offset, uint32_t n)
{
    const uint32_t block = knobs_.block_size;
    if (!blocks_) { // a parameter list (UNMAP) or the WRITE SAME block
        std::copy(data, data + n, reply_.begin() + offset);
        return;
    }
    while (n) {
        uint32_t at = offset % block, k = std::min(n, block - at);
        std::copy(data, data + k, block_.begin() + at);
        uint64_t b = lba_ + offset / block;
        // The block goes out when its last byte arrives, which relies on pieces coming in order.
        // The bad block is not written at all, and later blocks are still attempted after a
        // failure.
        if (at + k == block && (b == knobs_.bad_block || !image_->write(b * block, block_.data(), block))) {
            if (!io_failed_)
                first_bad_ = b;
            io_failed_ = true;
        }
        data += k, n -= k, offset += k;
    }
}

void scsi_lun::mode_sense(const uint8_t *cdb, bool ten)
{
    unsigned control = cdb[2] >> 6, page = cdb[2] & 0x3f;
    // Page control 3 asks for saved values, which this unit does not keep.
    if (control == 3) {
        fail(ILLEGAL_REQUEST, ASC_SAVING_NOT_SUPPORTED, 0);
        return;
    }
    if (page != 0x08 && page != 0x3f) {
        fail(ILLEGAL_REQUEST, ASC_INVALID_FIELD, 0);
        return;
    }
    if (page == 0x08 && !knobs_.caching_page) {
        fail(ILLEGAL_REQUEST, ASC_INVALID_FIELD, 0);
        return;
    }
    // The caching page with the knobs' WCE and RCD bits; nothing changeable.
    std::vector<uint8_t> caching(20, 0);
    caching[0] = 0x08;
    caching[1] = 0x12;
    caching[2] = uint8_t((knobs_.wce ? 0x04 : 0) | (knobs_.rcd ? 0x01 : 0));
    // A request for all pages then still succeeds, with the header alone.
    if (!knobs_.caching_page)
        caching.clear();
    uint8_t device_specific = uint8_t((write_protected() ? 0x80 : 0) | (knobs_.dpofua ? 0x10 : 0));
    std::vector<uint8_t> d;
    if (ten) {
        d = {0, 0, 0, device_specific, 0, 0, 0, 0};
        d.insert(d.end(), caching.begin(), caching.end());
        // The length leaves out its own two bytes: 8 + 20 - 2 = 26 with the caching page.
        d[0] = uint8_t((d.size() - 2) >> 8);
        d[1] = uint8_t(d.size() - 2);
        reply(std::move(d), be16(cdb + 7));
    } else {
        d = {0, 0, device_specific, 0};
        d.insert(d.end(), caching.begin(), caching.end());
        // Here the length field is one byte: 4 + 20 - 1 = 23 with the caching page.
        d[0] = uint8_t(d.size() - 1);
        reply(std::move(d), cdb[4]);
    }
}

void scsi_lun::start_stop(const uint8_t *cdb)
{
    bool start = cdb[4] & 1, load_eject = cdb[4] & 2;
    if (cdb[4] >> 4) // a power condition: the unit's start state stays
        return;
    // Only an eject is held back by prevention; a plain stop or a load goes through.
    if (load_eject && !start && prevent_) {
        fail(ILLEGAL_REQUEST, ASC_REMOVAL_PREVENTED, 0x02);
        return;
    }
    // Without the load/eject bit the medium stays as it was, so a plain start after an eject still
    // leaves the unit without a medium. A value of 2 ejects and stops; 3 loads and starts.
    if (load_eject)
        ejected_ = !start;
    stopped_ = !start;
}

} // namespace sim
