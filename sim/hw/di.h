// The Hollywood disc interface and the drive behind it, with a disc whose bytes are an image
// file.
//
// Registers (32-bit words; any other width is open bus):
//   0x00 SR      interrupts BRKINT 0x40, TCINT 0x10, DEINT 0x04 (write 1 to clear) and their
//                masks 0x20, 0x08, 0x02; writing bit 0x01 during a command breaks it (BRKINT)
//   0x04 CVR     bit 0x01 1 while no disc is in, mask 0x02, interrupt 0x04 (each change of
//                bit 0x01; write 1 to clear)
//   0x08-0x10    CMDBUF0-2, the command's three words
//   0x14 MAR     DMA address, 0x18 LENGTH DMA length (both with their low 5 bits reading 0);
//                LENGTH counts down as data moves
//   0x1c CR      TSTART 0x01 (reads 1 while a command runs), DMA 0x02
//   0x20 IMMBUF  the reply word of a command without DMA
// The interrupt line is set while an interrupt of SR or CVR is set with its mask.
//
// The interface is held in reset while the control block's DI line is low: the registers are
// cleared and take no writes, a running command is dropped.  The release of the reset, and a
// disc going in, spin the disc up for 300 ms.
//
// The drive: inquiry 0x12 (32 bytes, the firmware date at byte 4), read disc ID 0xA8000040 (the
// image's first 32 bytes), read 0xA8000000 (word 1 the byte offset / 4, word 2 bytes), read
// physical format 0xAD (2048 bytes: first and last physical sector at bytes 4 and 8), DVD read
// 0xD0 (word 1 the first 2048-byte sector, word 2 the sectors) and request error 0xE0 (IMMBUF
// = state << 24 | sense key << 16 | ASC << 8 | ASCQ).  Each command takes 1 ms and then its
// data at 3 MB/s; a failure sets DEINT and is kept for the next request error.  Failures, by
// state and sense: a media command (disc ID, reads, physical format) without a disc 1
// 02/3A/00 (medium not present), while the disc spins up 2 02/04/01 (becoming ready), the first
// one after a spin-up 0 06/28/00 (medium may have changed); an unknown command 05/20/00
// (invalid command), a range past the disc's end 05/21/00 (address out of range), the 0xA8
// reads of a DVD-R 05/30/00 (incompatible medium).  Inquiry and request error always complete.
// DMA goes through the machine's DMA port: a range outside RAM sets DEINT and moves nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/hw/clock.h"
#include "sim/hw/disk_image.h"
#include "sim/hw/dma.h"
#include "sim/hw/mmio_block.h"

namespace sim {

// The image file behind a disc: read-only, opened once (with a shared lock, so that a run
// writing the file as another device is refused), a multiple of 2048 bytes up to the size of a
// dual-layer disc.
class disc_image : public disk_image {
public:
    static constexpr uint64_t sector_bytes = 2048;
    static constexpr uint64_t max_size = 8511160320ull;

    // nullptr with the reason in `error` (missing, locked, empty, mis-sized, not a file).
    static std::shared_ptr<disc_image> open(const std::string &path, std::string &error);

private:
    using disk_image::disk_image;
};

class hollywood_di : public mmio_block {
public:
    static constexpr uint32_t block_size = 0x40;
    static constexpr uint32_t reg_sr = 0x00, reg_cvr = 0x04, reg_cmdbuf0 = 0x08, reg_cmdbuf1 = 0x0c,
                              reg_cmdbuf2 = 0x10, reg_mar = 0x14, reg_length = 0x18, reg_cr = 0x1c,
                              reg_immbuf = 0x20;
    static constexpr uint32_t SR_BRK = 0x01, SR_DEINTMASK = 0x02, SR_DEINT = 0x04, SR_TCINTMASK = 0x08,
                              SR_TCINT = 0x10, SR_BRKINTMASK = 0x20, SR_BRKINT = 0x40;
    static constexpr uint32_t CVR_NO_DISC = 0x01, CVR_MASK = 0x02, CVR_INT = 0x04;
    static constexpr uint32_t CR_TSTART = 0x01, CR_DMA = 0x02;

    static constexpr uint32_t firmware_date = 0x20080714;
    static constexpr uint32_t first_psn = 0x30000;
    static constexpr uint64_t command_ns = 1000000;     // every command, before its data
    static constexpr uint64_t bytes_per_second = 3000000;
    static constexpr uint64_t spin_up_ns = 300000000;

    // Error words of the request-error command (state << 24 | key << 16 | ASC << 8 | ASCQ).
    static constexpr uint32_t ERR_NO_DISC = 0x01023a00, ERR_SPINNING_UP = 0x02020401, ERR_DISC_CHANGED = 0x00062800,
                              ERR_BAD_COMMAND = 0x00052000, ERR_OUT_OF_RANGE = 0x00052100,
                              ERR_INCOMPATIBLE = 0x00053000, ERR_READ_FAILED = 0x00031100;

    hollywood_di(event_clock &clock, uint64_t ticks_per_second, dma_port *dma);
    ~hollywood_di() override;

    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;

    irq_line irq;

    // The control block's DI reset line (true: held in reset).
    void set_reset(bool held);
    // The eject line: a rising level ejects the disc.
    void eject_line(bool level);
    // A disc goes in (nullptr: the last one that was in), spinning up; false when a disc is in
    // or there is none to put in.  `quietly`: no cover interrupt (a disc in at power-on).
    bool insert(std::shared_ptr<disc_image> image, bool quietly = false);
    // The disc comes out; false when there is none.
    bool eject();
    // Every disc of the run is a DVD-R.
    void set_dvdr(bool dvdr) { dvdr_ = dvdr; }
    // A hung drive: while set, a command that starts never ends (TSTART stays 1) until a break
    // or a reset.
    void set_hung(bool hung) { hung_ = hung; }
    // The drive refuses commands whose first byte is `opcode` as unknown (05/20/00); 0: none.
    void set_refused(uint8_t opcode) { refused_ = opcode; }
    bool disc_in() const { return disc_ != nullptr; }
    bool busy() const { return busy_; }
    // Console reset: the interface's registers cleared and the drive restarted (the disc, if
    // one is in, spins up again); the eject line's level taken as it is now.
    void reset(bool eject_level);

private:
    enum class op : uint8_t { none, inquiry, disc_id, read, physical, dvd_read, request_error };

    void update_irq();
    void start();
    void command_phase();
    void fail(uint32_t error);
    void finish(uint32_t sr_bits);
    bool fill(uint8_t *buf, uint64_t from, uint64_t n);
    void move_chunk();
    void cancel_command();
    void clear_registers();
    void spin_up();
    uint64_t ticks(uint64_t ns) const { return ns * tps_ / 1000000000; }
    uint64_t data_ticks(uint64_t bytes) const { return (bytes * tps_ + bytes_per_second - 1) / bytes_per_second; }
    bool spinning() const { return clock_.now() < spun_up_at_; }

    event_clock &clock_;
    uint64_t tps_;
    dma_port *dma_;

    // Registers.
    uint32_t sr_ = 0, cvr_ = 0, cmd_[3] = {}, mar_ = 0, length_ = 0, cr_ = 0, immbuf_ = 0;
    bool held_ = false;
    bool eject_level_ = true;

    // The drive.
    std::shared_ptr<disc_image> disc_, last_;
    bool dvdr_ = false;
    bool hung_ = false;
    uint8_t refused_ = 0;
    uint64_t spun_up_at_ = 0;
    bool changed_ = false;   // the first media command after a spin-up reports the change
    uint32_t last_error_ = 0;

    // The running command.
    bool busy_ = false;
    event_clock::event_id event_ = 0;
    op op_ = op::none;
    std::vector<uint8_t> reply_; // inquiry, disc ID and physical format
    uint64_t offset_ = 0;        // reads: the image offset of the first byte
    uint64_t sent_ = 0;          // bytes the drive sends
    uint64_t bytes_ = 0;         // bytes the interface moves (whole units, at most LENGTH)
    uint64_t moved_ = 0;         // bytes moved to memory so far
    uint64_t data_start_ = 0;    // when the data phase began
};

} // namespace sim
