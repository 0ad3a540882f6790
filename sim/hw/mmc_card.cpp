// The eMMC card and its image files (see mmc_card.h).
#include "sim/hw/mmc_card.h"
#include "sim/hw/card_registers.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "sim/hw/sha256.h"

namespace sim {

// ---- The image files ----

std::unique_ptr<mmc_image> mmc_image::open(const std::string &path, std::string &error)
{
    // A size off the 512 KiB grid or outside the range makes open_file fail, so the caller gets a
    // null pointer and the reason in error. The 1 TiB ceiling is 2^31 blocks of 512 bytes, which
    // still fits the 32-bit sector count that reset_state puts into EXT_CSD.
    static constexpr size_rule rule = {size_unit, min_size, max_size, "a multiple of 512 KiB from 1 MiB to 1 TiB"};
    uint64_t size = 0;
    int fd = open_file(path, false, rule, size, error);
    if (fd < 0)
        return nullptr;
    return std::unique_ptr<mmc_image>(new mmc_image(fd, path, size, false));
}

// Both boot partitions share one side file, the first at offset 0 and the second at boot_bytes;
// area_read, area_write and the erase command rely on that layout.
std::unique_ptr<mmc_image> mmc_image::open_boot(const std::string &path, uint64_t boot_bytes, std::string &error)
{
    // A missing side file starts as two zero-filled partitions.
    int made = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    // O_EXCL makes creation and the existence test one step, so the resize runs just on a file
    // made here and an existing image keeps its contents and length. EEXIST is therefore the
    // normal case, and the size check below decides whether that file fits.
    if (made >= 0) {
        bool ok = ftruncate(made, off_t(2 * boot_bytes)) == 0;
        ::close(made);
        if (!ok) {
            error = path + ": " + std::strerror(errno);
            return nullptr;
        }
    } else if (errno != EEXIST) {
        error = path + ": " + std::strerror(errno);
        return nullptr;
    }
    char text[96];
    std::snprintf(text, sizeof text, "exactly %llu bytes (two boot partitions)", (unsigned long long)(2 * boot_bytes));
    // Unit, minimum and maximum are equal, so a single size passes. With boot partitions of 4 MiB
    // the file must hold exactly 8388608 bytes.
    size_rule rule = {2 * boot_bytes, 2 * boot_bytes, 2 * boot_bytes, text};
    uint64_t size = 0;
    int fd = open_file(path, false, rule, size, error);
    if (fd < 0)
        return nullptr;
    return std::unique_ptr<mmc_image>(new mmc_image(fd, path, size, false));
}

// ---- The card ----

namespace {

constexpr uint32_t ocr_voltages = 0x00ff8080; // 1.70-1.95 V, 2.7-3.6 V
constexpr uint32_t ocr_ready = 1u << 31, ocr_sector_mode = 1u << 30;
constexpr uint32_t command_classes = 0x8f5; // 0 basic, 2 read, 4 write, 5 erase, 6 write protection, 7 lock, 11
// Error bits cleared once a response has reported them.
constexpr uint32_t reported_errors = 0xfff9e080;

// EXT_CSD bytes a CMD6 may change.
constexpr unsigned writable[] = {32, 33, 34, 161, 163, 173, 175, 179, 183, 185, 187};

// RPMB frame fields (big-endian).
constexpr size_t f_mac = 196, f_data = 228, f_nonce = 484, f_counter = 500, f_addr = 504, f_count = 506,
                 f_result = 508, f_type = 510, frame_bytes = 512, rpmb_half_sector = 256;
void put16(uint8_t *p, uint16_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }
void put32(uint8_t *p, uint32_t v) { p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v); }
uint16_t get16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

} // namespace

// Without a boot image boot_bytes_ is 0 whatever boot_kib says. The partition switch tests
// boot_bytes_, so partitions 1 and 2 can't be selected while boot_ is null, and the code that
// dereferences boot_ depends on this. The images and the clock are held from outside, while the
// RPMB contents start as zeros in memory.
mmc_card::mmc_card(mmc_image &user, mmc_image *boot, uint32_t boot_kib, uint32_t rpmb_kib, const event_clock &clock,
                   uint64_t ticks_per_second)
    : user_(user), boot_(boot), boot_bytes_(boot ? uint64_t(boot_kib) * 1024 : 0),
      rpmb_bytes_(uint64_t(rpmb_kib) * 1024), clock_(clock), ticks_per_second_(ticks_per_second),
      ext_csd_(512, 0), rpmb_data_(rpmb_bytes_, 0)
{
    reset_state();
}

// Prints a message the first time it is seen and drops repeats, so an image that fails on block
// after block doesn't flood stderr.
void mmc_card::note(const char *what)
{
    if (std::find(noted_.begin(), noted_.end(), what) != noted_.end())
        return;
    noted_.push_back(what);
    std::fprintf(stderr, "wiisim: mmc card: %s\n", what);
}

// The power-on EXT_CSD: the card's properties and every writable byte at its default.
void mmc_card::reset_state()
{
    // Runs for power-on and for CMD0 alike, so it must leave alone what outlives a reset: the RPMB
    // key, write counter and data, and the boot protection bits. Half-done transfers, a pending
    // block count, an erase range and a waiting RPMB answer are dropped.
    state_ = state::idle;
    rca_ = 0;
    status_ = 0;
    init_answers_ = 0;
    ready_ = false;
    reg_data_.clear();
    reading_ = bus_test_ = reliable_ = false;
    count_left_ = 0;
    block_count_ = 0;
    erase_start_set_ = erase_end_set_ = false;
    rpmb_in_.clear();
    rpmb_out_.clear();

    std::vector<uint8_t> &x = ext_csd_;
    std::fill(x.begin(), x.end(), 0);
    uint32_t sectors = uint32_t(user_blocks());
    // The sector count is stored low byte first: 0x00100000 blocks (512 MiB) become 00 00 10 00 in
    // bytes 212 to 215.
    x[212] = uint8_t(sectors), x[213] = uint8_t(sectors >> 8), x[214] = uint8_t(sectors >> 16),
    x[215] = uint8_t(sectors >> 24);
    x[192] = 8;                                     // EXT_CSD_REV: 5.1
    x[194] = 2;                                     // CSD_STRUCTURE
    x[196] = 0x03;                                  // CARD_TYPE: high speed at 26 and 52 MHz
    x[197] = 0x01;                                  // DRIVER_STRENGTH: type 0 and 1
    x[199] = 10;                                    // PARTITION_SWITCH_TIME: 100 ms
    x[200] = 0x32, x[201] = 0x21;                   // PWR_CL_52_195, PWR_CL_26_195
    x[202] = 0x21, x[203] = 0x10;                   // PWR_CL_52_360, PWR_CL_26_360
    x[217] = 0x11;                                  // S_A_TIMEOUT: 13.1 ms
    x[221] = 1;                                     // HC_WP_GRP_SIZE
    x[222] = 1;                                     // REL_WR_SEC_C
    x[223] = 1;                                     // ERASE_TIMEOUT_MULT: 300 ms
    x[224] = 1;                                     // HC_ERASE_GRP_SIZE: 512 KiB
    // Sizes are given in units of 128 KiB, so a 4 MiB boot partition reads 32. The field is one
    // byte, so sizes up to 255 units can be expressed.
    x[226] = uint8_t(boot_bytes_ / (128 * 1024));   // BOOT_SIZE_MULT
    x[168] = uint8_t(rpmb_bytes_ / (128 * 1024));   // RPMB_SIZE_MULT
    x[160] = 0x01;                                  // PARTITIONING_SUPPORT
    x[166] = 0x10;                                  // WR_REL_PARAM: RPMB reliable write
    x[231] = 0x10;                                  // SEC_FEATURE_SUPPORT: trim
    x[232] = 1;                                     // TRIM_MULT: 300 ms
    x[247] = 25;                                    // POWER_OFF_LONG_TIME: 250 ms
    x[248] = 10;                                    // GENERIC_CMD6_TIME: 100 ms
    x[198] = 10;                                    // OUT_OF_INTERRUPT_TIME: 100 ms
    x[503] = 0x01;                                  // HPI_FEATURES: by CMD13
    std::memcpy(&x[254], "WIIMMC01", 8);            // FIRMWARE_VERSION
    x[267] = 1, x[268] = 1, x[269] = 1;             // PRE_EOL_INFO, life-time estimates
    x[173] = uint8_t(boot_wp_power_ | boot_wp_fixed_); // BOOT_WP: a reset keeps the protection
}

void mmc_card::power_off()
{
    // Must come before reset_state, which copies the protection bits into EXT_CSD byte 173.
    // Cleared afterwards, the old bit would still show there.
    boot_wp_power_ = 0; // the power-on protection lasts until the power goes
    reset_state();
    busy_until_ = 0;
}

// No event fires when programming ends; the state catches up with the clock here instead. Code
// that looks at state_ has to call this first, or it may see prg or dis after the busy time has
// passed. A selected card goes from prg to after_busy_, a deselected one from dis to stby.
void mmc_card::settle()
{
    if (busy())
        return;
    if (state_ == state::prg)
        state_ = after_busy_;
    else if (state_ == state::dis)
        state_ = state::stby;
}

mmc_card::state mmc_card::current_state()
{
    settle();
    return state_;
}

// The voltage and sector-mode bits are present from the first answer, while the ready bit appears
// once CMD1 has been repeated often enough.
uint32_t mmc_card::ocr() const { return ocr_voltages | ocr_sector_mode | (ready_ ? ocr_ready : 0); }

// Each field is given by its lowest bit and its width in the 128-bit register. The six name
// characters run downwards from bit 96 to bit 56. seal comes last because it completes the
// register from the fields already set.
void mmc_card::cid(uint32_t out[4]) const
{
    uint32_t r[4] = {};
    set_bits(r, 120, 8, 0x74);     // MID
    set_bits(r, 112, 2, 0);        // CBX: removable device
    set_bits(r, 104, 8, 0x57);     // OID
    const char name[] = "WIIMMC";
    for (unsigned i = 0; i < 6; i++)
        set_bits(r, 96 - 8 * i, 8, uint8_t(name[i]));
    set_bits(r, 48, 8, 0x10);      // PRV 1.0
    set_bits(r, 16, 32, 0x5eed0002); // PSN
    set_bits(r, 12, 4, 6);         // MDT month
    set_bits(r, 8, 4, 11);         // MDT year code
    seal(r);
    std::copy(r, r + 4, out);
}

void mmc_card::csd(uint32_t out[4]) const
{
    uint32_t r[4] = {};
    set_bits(r, 126, 2, 3);              // CSD_STRUCTURE: in EXT_CSD
    set_bits(r, 122, 4, 4);              // SPEC_VERS
    set_bits(r, 112, 8, 0x27);           // TAAC
    set_bits(r, 96, 8, 0x32);            // TRAN_SPEED: 26 MHz
    set_bits(r, 84, 12, command_classes);
    set_bits(r, 80, 4, 9);               // READ_BL_LEN
    // The largest C_SIZE tells the host that the card is too big for this formula and that the
    // sector count in EXT_CSD holds the capacity.
    set_bits(r, 62, 12, 0xfff);          // C_SIZE
    set_bits(r, 47, 3, 7);               // C_SIZE_MULT
    set_bits(r, 42, 5, 31);              // ERASE_GRP_SIZE
    set_bits(r, 37, 5, 31);              // ERASE_GRP_MULT
    set_bits(r, 26, 3, 2);               // R2W_FACTOR
    set_bits(r, 22, 4, 9);               // WRITE_BL_LEN
    seal(r);
    std::copy(r, r + 4, out);
}

// The state is passed in because a response reports the state the card was in when the command
// arrived, not the one the command moves it to. Readiness is taken from the clock at the time of
// the call, so a busy_for made earlier in the same command already clears READY_FOR_DATA.
uint32_t mmc_card::status_word(state s)
{
    uint32_t st = status_ | uint32_t(s) << state_shift;
    if (!busy())
        st |= READY_FOR_DATA;
    return st;
}

// The caller computes status_before first, so errors already in status_ are reported once and then
// cleared. An error set before the status_word call appears in this response; one set after r1
// returns waits for the next.
mmc_card::response mmc_card::r1(uint32_t status_before, response_kind kind)
{
    response r;
    r.kind = kind;
    r.value = status_before;
    status_ &= ~reported_errors;
    return r;
}

// The card stays silent, which the host sees as a timeout, and the error bit stays in status_ for
// a later response to report.
mmc_card::response mmc_card::illegal()
{
    status_ |= ILLEGAL_COMMAND;
    return {};
}

// Clearing reading_ makes send_block deliver reg_data_ instead of blocks from an image.
void mmc_card::send_register(std::vector<uint8_t> data)
{
    reg_data_ = std::move(data);
    reading_ = false;
    state_ = state::data;
}

// Sets the deadline that busy() and settle work from, replacing an earlier one. The division comes
// last to keep precision: 1 ms at 60000000 ticks per second is 1000000 * 60000000 / 1000000000 =
// 60000 ticks. The product has to fit in 64 bits, which limits ns for a fast clock.
void mmc_card::busy_for(uint64_t ns) { busy_until_ = clock_.now() + ns * ticks_per_second_ / 1000000000; }

// The limit for block addresses in the selected partition. Commands check it at the start, and
// send_block and receive_block check it again for each block, since an open-ended transfer can run
// past the end.
uint64_t mmc_card::area_blocks() const
{
    switch (partition()) {
    case 0: return user_blocks();
    case 1:
    case 2: return boot_bytes_ / block_bytes;
    default: return rpmb_bytes_ / block_bytes;
    }
}

// Expects partition 0, 1 or 2, because RPMB transfers branch off before they get here. Block 3 of
// partition 2 with 4 MiB boot partitions is at 4194304 + 3 * 512 = 4195840 in the side file.
bool mmc_card::area_read(uint64_t block, uint8_t *buf)
{
    if (partition() == 0)
        return user_.read(block * block_bytes, buf, block_bytes);
    return boot_->read((partition() - 1) * boot_bytes_ + block * block_bytes, buf, block_bytes);
}

bool mmc_card::area_write(uint64_t block, const uint8_t *buf)
{
    if (partition() == 0)
        return user_.write(block * block_bytes, buf, block_bytes);
    return boot_->write((partition() - 1) * boot_bytes_ + block * block_bytes, buf, block_bytes);
}

mmc_card::response mmc_card::switch_command(uint32_t arg, uint32_t before)
{
    // The argument packs access mode, byte index and value. 0x03b30100 means access 3 (write
    // byte), index 179, value 1, which selects the first boot partition. Access 1 sets the bits
    // given in value and access 2 clears them.
    unsigned access = (arg >> 24) & 3, index = (arg >> 16) & 0xff, value = (arg >> 8) & 0xff;
    // The response is built before the change is judged, so a SWITCH_ERROR from below shows up in
    // the next status the host asks for, not in this one.
    response r = r1(before, response_kind::r1b);
    if (access == 0) // a command set change: this card has one set
        return r;
    // The list gives the first verdict and the switch below refines it for bytes with limits of
    // their own. The checks use next, the byte after set or clear bits are applied, so that the
    // three access modes follow the same rules.
    bool can = std::find(std::begin(writable), std::end(writable), index) != std::end(writable);
    uint8_t now = ext_csd_[index];
    uint8_t next = access == 3 ? uint8_t(value) : access == 1 ? uint8_t(now | value) : uint8_t(now & ~value);
    switch (index) {
    case 179: { // PARTITION_CONFIG: the partition must exist
        unsigned acc = next & 7;
        if (acc > 3 || ((acc == 1 || acc == 2) && !boot_bytes_) || (acc == 3 && !rpmb_bytes_))
            can = false;
        break;
    }
    case 183: can = next == 0 || next == 1; break; // one or four lines: the slot has no more
    case 185: can = (next & 0xf) <= 1; break;      // no HS200 or HS400 on this card
    case 34: can = next <= 3; break;
    case 32: next = 0; break; // FLUSH_CACHE reads 0 once done
    case 173: can = boot_wp_allows(now, next); break;
    }
    if (!can) {
        // A refused change leaves the byte as it was, but the card still goes through the busy
        // period like an accepted one.
        status_ |= SWITCH_ERROR;
    } else {
        ext_csd_[index] = next;
        if (index == 179) // a new partition: no RPMB exchange carries over
            rpmb_in_.clear(), rpmb_out_.clear();
        // The protection is kept outside ext_csd_ as well, because reset_state wipes that array
        // and rebuilds byte 173 from these two. Bit 0x01 goes at power_off; the bits in 0x54 stay.
        if (index == 173)
            boot_wp_power_ = next & 0x01, boot_wp_fixed_ = next & 0x54;
    }
    busy_for(switch_ns);
    state_ = state::prg, after_busy_ = state::tran;
    return r;
}

// A BOOT_WP change: both partitions together (no selection bits), nothing set is cleared, and
// the disable bits refuse what they disable.
bool mmc_card::boot_wp_allows(uint8_t now, uint8_t next) const
{
    // Bits 1, 3, 5 and 7 must be zero.
    if (next & 0xaa)
        return false;
    // Catches bits that are set now and would be cleared: from 0x01 to 0x00 is refused, from 0x01
    // to 0x05 passes this test.
    if (now & ~next)
        return false;
    // The disable bit is looked up in the old value, so with 0x40 already set, a write of 0x41 is
    // refused. A bit that is already set may be written again.
    if ((next & 0x01) && !(now & 0x01) && (now & 0x40))
        return false;
    if ((next & 0x04) && !(now & 0x04) && (now & 0x10))
        return false;
    return true;
}

// ---- RPMB ----

void mmc_card::rpmb_request(const std::vector<uint8_t> &frames)
{
    // Needs at least one whole frame, since last is found from n - 1. receive_block meets this:
    // CMD25 refuses an RPMB write without a count, and each block taken is one frame.
    size_t n = frames.size() / frame_bytes;
    const uint8_t *first = frames.data(), *last = frames.data() + (n - 1) * frame_bytes;
    uint16_t type = get16(first + f_type);
    rpmb_out_.clear();
    // Builds a one-frame answer with the current write counter. The MAC has to be computed last,
    // as it covers the 284 bytes from f_data to the end, including the fields just filled in.
    // Before a key is programmed the MAC stays zero.
    auto result_frame = [&](uint16_t resp_type, uint16_t result, const uint8_t *nonce) {
        std::vector<uint8_t> f(frame_bytes, 0);
        if (nonce)
            std::memcpy(&f[f_nonce], nonce, 16);
        put32(&f[f_counter], rpmb_counter_);
        put16(&f[f_result], result);
        put16(&f[f_type], resp_type);
        if (rpmb_key_set_)
            hmac_sha256(rpmb_key_, 32, &f[f_data], frame_bytes - f_data, &f[f_mac]);
        return f;
    };
    switch (type) {
    case 1: // program the key: once
        // Programming the key and writing data leave no answer to read. Their outcome is kept in
        // rpmb_result_type_ and rpmb_result_ until a type 5 request turns it into a frame.
        rpmb_result_type_ = 0x0100;
        if (rpmb_key_set_ || n != 1) {
            rpmb_result_ = rpmb_general_failure;
        } else {
            std::memcpy(rpmb_key_, first + f_mac, 32);
            rpmb_key_set_ = true;
            rpmb_result_ = rpmb_ok;
        }
        break;
    case 2: // read the write counter
        rpmb_out_ = result_frame(0x0200, rpmb_key_set_ ? rpmb_ok : rpmb_key_not_programmed, first + f_nonce);
        break;
    case 3: { // authenticated write: the MAC covers bytes 228..511 of every frame
        rpmb_result_type_ = 0x0300;
        uint16_t addr = get16(first + f_addr), count = get16(first + f_count);
        if (!rpmb_key_set_) {
            rpmb_result_ = rpmb_key_not_programmed;
            break;
        }
        // The covered parts are joined in frame order, 284 bytes each, so two frames give one MAC
        // over 568 bytes. That MAC is in the last frame, while address, count and counter are
        // taken from the first.
        std::vector<uint8_t> covered;
        for (size_t i = 0; i < n; i++)
            covered.insert(covered.end(), frames.begin() + long(i * frame_bytes + f_data),
                           frames.begin() + long((i + 1) * frame_bytes));
        uint8_t mac[32];
        // The MAC is checked before the counter and the address, so a request not signed with the
        // key learns nothing about either. A stale counter then stops a correctly signed request
        // from being replayed.
        hmac_sha256(rpmb_key_, 32, covered.data(), covered.size(), mac);
        if (std::memcmp(mac, last + f_mac, 32) != 0)
            rpmb_result_ = rpmb_auth_failure;
        else if (get32(first + f_counter) != rpmb_counter_)
            rpmb_result_ = rpmb_counter_failure;
        else if (count != n || uint64_t(addr + count) * rpmb_half_sector > rpmb_bytes_)
            rpmb_result_ = rpmb_address_failure;
        else {
            // Addresses count half sectors of 256 bytes: address 4 with two frames fills bytes
            // 1024 to 1535. The range check ran on the whole request, so either all frames are
            // stored or none.
            for (size_t i = 0; i < n; i++)
                std::memcpy(&rpmb_data_[(addr + i) * rpmb_half_sector], frames.data() + i * frame_bytes + f_data,
                            rpmb_half_sector);
            // Goes up once per accepted request, however many frames it had. Failed requests leave
            // it alone, so the host can try again with the same value.
            rpmb_counter_++;
            rpmb_result_ = rpmb_ok;
        }
        break;
    }
    case 4: // authenticated read: the frames are built when the host reads them
        // The request doesn't settle how many frames the host will fetch; the block count of the
        // later read does. The request frame is therefore kept as it is, and rpmb_response_frames
        // needs its nonce.
        rpmb_read_addr_ = get16(first + f_addr);
        rpmb_out_.assign(first, first + frame_bytes);
        break;
    case 5: // the result of the last write
        rpmb_out_ = result_frame(rpmb_result_type_, rpmb_result_, nullptr);
        break;
    default:
        rpmb_out_ = result_frame(0, rpmb_general_failure, nullptr);
        break;
    }
}

std::vector<uint8_t> mmc_card::rpmb_response_frames(unsigned count)
{
    // A stored frame of type 4 is still a request, because finished answers carry their type in
    // the high byte, such as 0x0200. Finished answers, and an empty buffer when nothing was asked,
    // are returned unchanged.
    if (rpmb_out_.size() != frame_bytes || get16(&rpmb_out_[f_type]) != 4)
        return rpmb_out_;
    // An authenticated read's answer: count frames of data, the MAC over all in the last.
    std::vector<uint8_t> req = rpmb_out_, out(size_t(count) * frame_bytes, 0);
    // The sum is widened before it is multiplied. With 128 KiB of RPMB (512 half sectors), address
    // 511 and count 2 end at 513 * 256 = 131328, past 131072, so the read is refused. The frames
    // are still sent, with zero data and the failure code in each.
    uint16_t result = !rpmb_key_set_ ? rpmb_key_not_programmed
                      : uint64_t(rpmb_read_addr_ + count) * rpmb_half_sector > rpmb_bytes_ ? rpmb_address_failure
                                                                                            : rpmb_ok;
    std::vector<uint8_t> covered;
    for (unsigned i = 0; i < count; i++) {
        uint8_t *f = &out[size_t(i) * frame_bytes];
        if (result == rpmb_ok)
            std::memcpy(f + f_data, &rpmb_data_[(rpmb_read_addr_ + i) * rpmb_half_sector], rpmb_half_sector);
        std::memcpy(f + f_nonce, &req[f_nonce], 16);
        put16(f + f_addr, rpmb_read_addr_);
        put16(f + f_count, uint16_t(count));
        put16(f + f_result, result);
        put16(f + f_type, 0x0400);
        covered.insert(covered.end(), f + f_data, f + frame_bytes);
    }
    // Signed after the loop, once the fields of all frames are in place. The other frames keep a
    // zero MAC.
    if (rpmb_key_set_ && count)
        hmac_sha256(rpmb_key_, 32, covered.data(), covered.size(), &out[size_t(count - 1) * frame_bytes + f_mac]);
    return out;
}

// ---- Commands ----

mmc_card::response mmc_card::command(unsigned index, uint32_t arg)
{
    // Brings the state up to date first, so a command sent after the busy time finds the card in
    // tran and not in prg.
    settle();
    // An inactive card ignores everything, CMD0 included; power_off is what brings it back.
    if (state_ == state::ina)
        return {};
    if (index == 0) { // GO_IDLE_STATE (argument 0): no response
        if (arg == 0)
            reset_state();
        return {};
    }
    // Kept because the cases below change state_ before they build the response, which must report
    // the old state.
    state before = state_;
    // An erase sequence must not be interrupted. Any command but 35, 36, 38 and 13 drops the
    // range, which also keeps a CMD6 from switching the partition between choosing the range and
    // erasing it.
    if ((erase_start_set_ || erase_end_set_) && index != 35 && index != 36 && index != 38 && index != 13) {
        erase_start_set_ = erase_end_set_ = false;
        status_ |= ERASE_RESET;
    }
    uint32_t count = 0;
    // The count from CMD23 applies to the next command and is used up by it, even if that command
    // ignores it. CMD13 may come in between without losing it.
    if (index != 23 && index != 13) {
        count = block_count_;
        block_count_ = 0, reliable_ = false;
    }
    bool in_transfer_states = before == state::tran || before == state::stby || before == state::data ||
                              before == state::rcv || before == state::prg || before == state::dis ||
                              before == state::btst;
    switch (index) {
    case 1: { // SEND_OP_COND
        if (before != state::idle && before != state::ready)
            return illegal();
        response r;
        r.kind = response_kind::r3;
        if ((arg & ocr_voltages) == 0 && arg != 0) { // no voltage in common: the card stops answering
            state_ = state::ina;
            return {};
        }
        // An argument of 0 just asks for the voltages and doesn't count. Real requests are
        // answered as not ready until more than init_busy_answers have arrived, so the host has to
        // poll as it would with a real card.
        if (arg != 0 && ++init_answers_ > init_busy_answers) {
            ready_ = true;
            state_ = state::ready;
        }
        r.value = ocr();
        return r;
    }
    case 2: // ALL_SEND_CID
        if (before != state::ready)
            return illegal();
        state_ = state::ident;
        {
            response r;
            r.kind = response_kind::r2;
            cid(r.reg);
            return r;
        }
    case 3: // SET_RELATIVE_ADDR: the host names the address
        // Address 0 is refused, which leaves it free for the host to deselect the card with CMD7.
        if (before != state::ident || (arg >> 16) == 0)
            return illegal();
        rca_ = uint16_t(arg >> 16);
        state_ = state::stby;
        return r1(status_word(before));
    case 5: // SLEEP_AWAKE
        if (!addressed(arg))
            return {};
        if ((arg & 0x8000) && before == state::stby)
            state_ = state::slp;
        else if (!(arg & 0x8000) && before == state::slp)
            state_ = state::stby;
        else
            return illegal();
        busy_for(switch_ns);
        return r1(status_word(before), response_kind::r1b);
    case 6: // SWITCH
        if (before != state::tran)
            return illegal();
        return switch_command(arg, status_word(before));
    case 7: // SELECT/DESELECT_CARD
        if (before == state::slp)
            return {};
        if (!in_transfer_states || before == state::data || before == state::rcv)
            return illegal();
        // Naming another address deselects this card, and no response is sent. Programming goes on
        // in dis, and selecting the card again before it ends returns it to prg with the remaining
        // busy time.
        if (!addressed(arg)) {
            if (before == state::tran)
                state_ = state::stby;
            else if (before == state::prg)
                state_ = state::dis;
            return {};
        }
        if (before == state::stby)
            state_ = state::tran;
        else if (before == state::dis)
            state_ = state::prg, after_busy_ = state::tran;
        else
            return illegal();
        return r1(status_word(before), response_kind::r1b);
    case 8: { // SEND_EXT_CSD
        if (before != state::tran)
            return illegal();
        response r = r1(status_word(before));
        send_register(ext_csd_);
        return r;
    }
    case 9:
    case 10:
        if (before != state::stby)
            return illegal();
        if (!addressed(arg))
            return {};
        {
            response r;
            r.kind = response_kind::r2;
            if (index == 9)
                csd(r.reg);
            else
                cid(r.reg);
            return r;
        }
    case 12: // STOP_TRANSMISSION
        // Ends an open-ended transfer. A counted one has already left data or rcv after its last
        // block, so a stop sent then is illegal.
        if (before == state::data) {
            reading_ = false;
            reg_data_.clear();
            state_ = state::tran;
        } else if (before == state::rcv) {
            state_ = state::prg, after_busy_ = state::tran;
            // The last block may have finished programming by now; settling at once takes the card
            // straight to tran in that case.
            settle();
        } else {
            return illegal();
        }
        count_left_ = 0;
        return r1(status_word(before), response_kind::r1b);
    case 13: // SEND_STATUS
        if (!in_transfer_states)
            return illegal();
        if (!addressed(arg))
            return {};
        return r1(status_word(before));
    // The data is the inverted pattern from CMD19, so 0x5a comes back as 0xa5 and the host can
    // tell which lines work.
    case 14: // BUS_TEST_R: the complement of the pattern written
        if (before != state::btst)
            return illegal();
        {
            response r = r1(status_word(before));
            std::vector<uint8_t> d = bus_test_data_;
            for (uint8_t &b : d)
                b = uint8_t(~b);
            send_register(d);
            return r;
        }
    case 15:
        if (!in_transfer_states)
            return illegal();
        if (addressed(arg))
            state_ = state::ina;
        return {};
    case 16: // SET_BLOCKLEN
        if (before != state::tran)
            return illegal();
        // Blocks are fixed at block_bytes, so another length is reported as an error and nothing
        // changes.
        if (arg != block_bytes)
            status_ |= BLOCK_LEN_ERROR;
        return r1(status_word(before));
    case 17:
    case 18:
        if (before != state::tran)
            return illegal();
        if (partition() == 3) { // RPMB: the answer to the last request
            response r = r1(status_word(before));
            // A CMD18 without a preceding count gets one frame. The count matters just for an
            // authenticated read; other answers are one frame long.
            std::vector<uint8_t> frames = rpmb_response_frames(index == 18 ? (count ? count : 1) : 1);
            if (frames.empty()) {
                status_ |= ERROR;
                return r;
            }
            // An answer can be read once. A second read without a new request finds the buffer
            // empty and ends in ERROR, reported with the next status.
            rpmb_out_.clear();
            reg_data_ = std::move(frames);
            reading_ = false;
            state_ = state::data;
            return r;
        }
        if (arg >= area_blocks()) {
            status_ |= OUT_OF_RANGE;
            return r1(status_word(before));
        }
        {
            response r = r1(status_word(before));
            state_ = state::data;
            reading_ = true;
            reg_data_.clear();
            next_block_ = arg;
            // A count of 0 means open-ended: send_block continues until CMD12 or the end of the
            // partition. CMD23 with 8 followed by CMD18 gives eight blocks, after which the card
            // returns to tran by itself.
            count_left_ = index == 18 ? count : 1;
            return r;
        }
    case 19: // BUS_TEST_W
        if (before != state::tran)
            return illegal();
        {
            response r = r1(status_word(before));
            state_ = state::rcv;
            bus_test_ = true;
            return r;
        }
    case 23: // SET_BLOCK_COUNT: bit 31 asks for a reliable write
        if (before != state::tran)
            return illegal();
        // The low 16 bits hold the number of blocks; 0 leaves the next transfer open-ended.
        block_count_ = arg & 0xffff;
        reliable_ = arg >> 31;
        return r1(status_word(before));
    case 24:
    case 25:
        if (before != state::tran)
            return illegal();
        if (partition() == 3) { // RPMB frames: counted, a reliable write
            if (index != 25 || !count) {
                status_ |= ERROR;
                return r1(status_word(before));
            }
            response r = r1(status_word(before));
            state_ = state::rcv;
            // Frames are collected here until the count is used up, and the request runs as a
            // whole in receive_block, since its MAC covers all of them.
            rpmb_in_.clear();
            rpmb_in_count_ = count;
            count_left_ = count;
            return r;
        }
        if (arg >= area_blocks()) {
            status_ |= OUT_OF_RANGE;
            return r1(status_word(before));
        }
        if (boot_protected()) {
            status_ |= WP_VIOLATION;
            return r1(status_word(before));
        }
        {
            response r = r1(status_word(before));
            state_ = state::rcv;
            next_block_ = arg;
            count_left_ = index == 25 ? count : 1;
            return r;
        }
    case 35: // ERASE_GROUP_START
    case 36: // ERASE_GROUP_END
        if (before != state::tran)
            return illegal();
        // The start must come first, and a new start discards an earlier end, so an old end can't
        // be paired with a new start.
        if (index == 36 && !erase_start_set_) {
            status_ |= ERASE_SEQ_ERROR;
        } else if (arg >= area_blocks() || partition() == 3) {
            status_ |= OUT_OF_RANGE;
            erase_start_set_ = erase_end_set_ = false;
        } else if (index == 35) {
            erase_start_ = arg, erase_start_set_ = true, erase_end_set_ = false;
        } else {
            erase_end_ = arg, erase_end_set_ = true;
        }
        return r1(status_word(before));
    case 38: // ERASE: erase (0), trim (1) or discard (3); erased blocks read 0
        if (before != state::tran)
            return illegal();
        if (!erase_start_set_ || !erase_end_set_) {
            status_ |= ERASE_SEQ_ERROR;
        } else if (erase_start_ > erase_end_ || (arg != 0 && arg != 1 && arg != 3)) {
            status_ |= ERASE_PARAM;
        } else if (boot_protected()) {
            status_ |= WP_VIOLATION;
        } else {
            uint64_t base = partition() == 0 ? 0 : (partition() - 1) * boot_bytes_;
            mmc_image &img = partition() == 0 ? user_ : *boot_;
            // Both ends are inclusive, hence the + 1: start 8 and end 15 zero 8 blocks, 4096 bytes
            // from offset 4096 of the partition. RPMB can't get here, because CMD35 and CMD36
            // refuse it and switching partitions drops the range.
            if (!img.zero(base + erase_start_ * block_bytes, (erase_end_ - erase_start_ + 1) * block_bytes)) {
                status_ |= ERROR;
                note("host I/O error erasing the image");
            }
            busy_for(erase_ns);
            state_ = state::prg, after_busy_ = state::tran;
        }
        // The range is used up whether the erase succeeded or not, so the host has to send both
        // ends again.
        erase_start_set_ = erase_end_set_ = false;
        return r1(status_word(before), response_kind::r1b);
    default: // SD-only and unknown commands
        return illegal();
    }
}

// Hands out the next block for the host, or returns false when the card has nothing to send. The
// source is reg_data_ for registers and RPMB frames and an image when reading_ is set.
bool mmc_card::send_block(std::vector<uint8_t> &block)
{
    settle();
    if (state_ != state::data)
        return false;
    if (!reading_) {
        if (reg_data_.empty())
            return false;
        // RPMB frames go one block at a time; registers in one piece.
        if (partition() == 3 && reg_data_.size() > frame_bytes && reg_data_.size() % frame_bytes == 0) {
            block.assign(reg_data_.begin(), reg_data_.begin() + frame_bytes);
            reg_data_.erase(reg_data_.begin(), reg_data_.begin() + frame_bytes);
            return true;
        }
        block = std::move(reg_data_);
        reg_data_.clear();
        state_ = state::tran;
        return true;
    }
    // After running off the end the card stays in data with nothing more to send, until CMD12
    // takes it back to tran.
    if (next_block_ >= area_blocks()) {
        status_ |= OUT_OF_RANGE;
        reading_ = false;
        return false;
    }
    block.resize(block_bytes);
    if (!area_read(next_block_, block.data())) {
        status_ |= ERROR;
        note("host I/O error reading an image");
        reading_ = false;
        return false;
    }
    next_block_++;
    // The test for zero comes first so that an open-ended transfer neither wraps the counter nor
    // stops.
    if (count_left_ && --count_left_ == 0) {
        reading_ = false;
        state_ = state::tran;
    }
    return true;
}

// Takes one block from the host. The result tells how the card answers on the data lines, while
// range and image errors are left in status_ for the host to read.
mmc_card::receive_result mmc_card::receive_block(const uint8_t *data, size_t len)
{
    settle();
    if (state_ != state::rcv)
        return receive_result::ignored;
    if (bus_test_) { // the pattern, any width; the card waits for CMD14
        bus_test_ = false;
        bus_test_data_.assign(data, data + len);
        state_ = state::btst;
        return receive_result::ok;
    }
    // A block of the wrong length is turned down before anything is stored or counted, so the same
    // block can be sent again.
    if (len != block_bytes)
        return receive_result::crc_error;
    if (partition() == 3) {
        rpmb_in_.insert(rpmb_in_.end(), data, data + len);
        // The card may be busy while still in rcv. settle leaves that state alone, so the transfer
        // goes on with the next block.
        busy_for(program_ns);
        if (count_left_ && --count_left_ == 0) {
            rpmb_request(rpmb_in_);
            rpmb_in_.clear();
            state_ = state::prg, after_busy_ = state::tran;
        }
        return receive_result::ok;
    }
    // Nothing is written past the partition. Without this, a long write to the first boot
    // partition would run on into the second, as both are in one file.
    if (next_block_ >= area_blocks()) {
        status_ |= OUT_OF_RANGE;
        return receive_result::ignored;
    }
    if (!area_write(next_block_, data)) {
        status_ |= ERROR;
        note("host I/O error writing an image");
    }
    next_block_++;
    busy_for(program_ns);
    // After the last counted block the card programs and then returns to tran on its own. An
    // open-ended write stays in rcv until CMD12.
    if (count_left_ && --count_left_ == 0)
        state_ = state::prg, after_busy_ = state::tran;
    return receive_result::ok;
}

} // namespace sim
