// The console's disc drive behind the Hollywood disc interface, as the read-only removable
// block device "hlwddi" with 2048-byte blocks.  The driver resets the interface through the
// Hollywood control block, identifies the drive, classifies and sizes the medium, reads through
// a 32 KiB coherent bounce buffer, ejects on request and polls the cover every 200 ms.  It runs
// polled: every interrupt of the interface is masked and commands are waited for by sleeping.
#include <asm/io.h>
#include <vorel/blk-mq.h>
#include <vorel/blkdev.h>
#include <vorel/delay.h>
#include <vorel/device.h>
#include <vorel/dma-mapping.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/gpio/consumer.h>
#include <vorel/hrtimer.h>
#include <vorel/init.h>
#include <vorel/io.h>
#include <vorel/jiffies.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/moduleparam.h>
#include <vorel/mutex.h>
#include <vorel/of.h>
#include <vorel/of_address.h>
#include <vorel/platform_device.h>
#include <vorel/printk.h>
#include <vorel/ratelimit.h>
#include <vorel/sched.h>
#include <vorel/string.h>
#include <vorel/timekeeping.h>
#include <vorel/workqueue.h>

namespace vorel {

namespace {

// Registers.
constexpr unsigned DI_SR = 0x00, DI_CVR = 0x04, DI_CMDBUF0 = 0x08, DI_CMDBUF1 = 0x0C, DI_CMDBUF2 = 0x10,
                   DI_MAR = 0x14, DI_LENGTH = 0x18, DI_CR = 0x1C, DI_IMMBUF = 0x20;
// Each interrupt flag has its mask bit directly below it: the flags together make 0x54, the masks
// 0x2A, and both 0x7E, the value di_reset_locked clears.
constexpr u32 SR_BRKINT = 0x40, SR_BRKINTMASK = 0x20, SR_TCINT = 0x10, SR_TCINTMASK = 0x08, SR_DEINT = 0x04,
              SR_DEINTMASK = 0x02;
constexpr u32 SR_INTS = SR_BRKINT | SR_TCINT | SR_DEINT;
constexpr u32 SR_MASKS = SR_BRKINTMASK | SR_TCINTMASK | SR_DEINTMASK;
constexpr u32 CVR_STATE = 0x01, CVR_MASK = 0x02, CVR_INT = 0x04;
constexpr u32 CR_TSTART = 0x01, CR_DMA = 0x02;
constexpr unsigned HW_RESETS = 0x94;
constexpr u32 RESETS_DI = 0x400;

// Commands.
constexpr u32 DI_CMD_INQUIRY = 0x12000000, DI_CMD_READ_DISC_ID = 0xA8000040, DI_CMD_READ = 0xA8000000,
              DI_CMD_PHYS_FORMAT = 0xAD000000, DI_CMD_DVD_READ = 0xD0000000, DI_CMD_REQUEST_ERROR = 0xE0000000;
// Limits in microseconds, 5 s and 30 s, applied to each wait for the interface to go idle rather
// than to a whole command.
constexpr unsigned long DI_TIMEOUT_SHORT_US = 5000000, DI_TIMEOUT_LONG_US = 30000000;

constexpr unsigned DI_SECTOR = 2048;
// Sixteen disc sectors. The queue limits set in hlwd_di_probe keep a request within this size.
constexpr unsigned DI_BOUNCE_SIZE = 32768;
constexpr u64 DI_FALLBACK_SIZE = 4699979776ull; // a single-layer disc: 2,294,912 sectors
// Counted in jiffies, so it is 200 ms at 1000 ticks a second. The figures added to jiffies further
// down rest on the same rate.
constexpr unsigned long DI_POLL_JIFFIES = 200;
constexpr unsigned CDROMEJECT = 0x5309, CDROMEJECT_SW = 0x530F, CDROM_LOCKDOOR = 0x5329;

// Only the standard and DVD-R kinds are read. MEDIA_UNKNOWN covers both a drive that is not ready
// yet, which is asked again, and errors that end the probe.
enum { MEDIA_NONE = 0, MEDIA_STANDARD = 1, MEDIA_DVDR = 2, MEDIA_UNKNOWN = 3 };

// State of one drive. The functions ending in _locked, and di_do_cmd with the bounce buffer it
// fills, are used with the lock held.
struct hlwd_di {
    device *dev;
    void __iomem *regs;
    // Mapped with of_iomap, which is not device-managed, so di_unmap_ctrl has to release it on the
    // error paths and in remove.
    void __iomem *ctrl_regs;
    gpio_desc *spin_gpio;
    gpio_desc *eject_gpio;
    // A mutex rather than a spinlock, because commands sleep while it is held, some for many
    // seconds.
    mutex lock;
    delayed_work media_work;
    blk_mq_tag_set tag_set;
    gendisk *disk;
    // Set once add_disk has succeeded. It decides whether a capacity change is announced and
    // whether remove has to delete the disk.
    bool disk_added;
    // Set only after the size is known; while it is false every read request fails.
    bool media_present;
    bool media_readable;
    // Selects the read command and its address unit in di_read_raw_locked.
    bool dvdr_read;
    // Stays set until hlwd_di_check_events is called with the media change event among those to
    // clear.
    bool media_changed;
    // Cover register as last seen; the poll compares against it to find a change.
    u32 last_cvr;
    u32 drive_date;
    u64 size_bytes;
    u8 *bounce_buf;
    // Goes into the 32-bit DI_MAR register, which is why probe limits the DMA masks to 32 bits.
    dma_addr_t bounce_dma;
};

int hlwd_di_major;
// Size to use for DVD-R media, in bytes; 0 means it is worked out from the disc.
u64 dvdr_size_bytes;

// The dates are written so that their hexadecimal digits read as year, month and day, matching the
// %08x in the log.
const struct {
    u32 date;
    const char *model;
} drive_models[] = {
    {0x20060526, "DMS or D2A"}, {0x20060907, "D2B"},           {0x20070213, "D2C or D2E"},
    {0x20080714, "D3 or D3-2"}, {0x20081218, "D4v1"},          {0x20091121, "D4v2"},
    {0x20101207, "D4v2"},       {0x20110628, "Wii U Drive 1"}, {0x20120629, "Wii Mini Disc Drive?"},
    {0x20120712, "Wii U Drive 2"},
};

const char *drive_model(u32 date)
{
    for (const auto &m : drive_models)
        if (m.date == date)
            return m.model;
    return "unknown";
}

// Ordered 32-bit big-endian accesses to a register block: a full barrier before each.
u32 reg_read(void __iomem *base, unsigned reg)
{
    mb();
    return in_be32(reinterpret_cast<volatile u32 __iomem *>(static_cast<u8 __iomem *>(base) + reg));
}

void reg_write(void __iomem *base, unsigned reg, u32 v)
{
    mb();
    out_be32(reinterpret_cast<volatile u32 __iomem *>(static_cast<u8 __iomem *>(base) + reg), v);
}

u32 di_read(hlwd_di *di, unsigned reg) { return reg_read(di->regs, reg); }
void di_write(hlwd_di *di, unsigned reg, u32 v) { reg_write(di->regs, reg, v); }
u32 ctrl_read(hlwd_di *di, unsigned reg) { return reg_read(di->ctrl_regs, reg); }
void ctrl_write(hlwd_di *di, unsigned reg, u32 v) { reg_write(di->ctrl_regs, reg, v); }

void di_sleep_ms(unsigned long min_ms, unsigned long max_ms)
{
    usleep_range_state(min_ms * 1000, max_ms * 1000, TASK_UNINTERRUPTIBLE);
}

// CR_TSTART stays set while a command runs. The register is read again after each sleep before the
// clock is checked, so a command that finished during an overlong sleep still counts as done.
int di_wait_idle(hlwd_di *di, unsigned long timeout_us)
{
    u64 deadline = ktime_get_ns() + u64(timeout_us) * 1000;
    while (di_read(di, DI_CR) & CR_TSTART) {
        if (ktime_get_ns() > deadline)
            return -ETIMEDOUT;
        di_sleep_ms(1, 2);
    }
    return 0;
}

// Runs one command to its end and returns 0, -ETIMEDOUT, -EINTR for a break, or -EIO for a drive
// error or a short transfer. With dma_len set, the data lands at the start of the bounce buffer.
// The timeout applies both before and after the start, so a call can take twice as long.
int di_do_cmd(hlwd_di *di, u32 cmd0, u32 cmd1, u32 cmd2, u32 dma_len, unsigned long timeout_us)
{
    // An earlier command that timed out may still be running, and its registers must not be
    // overwritten.
    if (di_wait_idle(di, timeout_us))
        return -ETIMEDOUT;
    // Acknowledges all three flags, so that none left from before is taken for this command's
    // result, and keeps the mask bits as they are.
    di_write(di, DI_SR, (di_read(di, DI_SR) & SR_MASKS) | SR_INTS);
    di_write(di, DI_CMDBUF0, cmd0);
    di_write(di, DI_CMDBUF1, cmd1);
    di_write(di, DI_CMDBUF2, cmd2);
    if (dma_len) {
        di_write(di, DI_MAR, u32(di->bounce_dma));
        di_write(di, DI_LENGTH, dma_len);
        // Written last, since it starts the command and the other registers must be in place by
        // then.
        di_write(di, DI_CR, CR_DMA | CR_TSTART);
    } else {
        di_write(di, DI_MAR, 0);
        di_write(di, DI_LENGTH, 0);
        di_write(di, DI_CR, CR_TSTART);
    }
    if (di_wait_idle(di, timeout_us)) {
        dev_err(di->dev, "command %08x %08x %08x timed out\n", cmd0, cmd1, cmd2);
        return -ETIMEDOUT;
    }
    u32 sr = di_read(di, DI_SR);
    u32 sr2 = di_read(di, DI_SR);
    // Acknowledges only the flags in the first reading, the one judged below. A flag raised
    // between the two readings stays pending.
    di_write(di, DI_SR, (sr & SR_INTS) | (sr2 & SR_MASKS));
    if (sr & SR_BRKINT)
        return -EINTR;
    if (sr & SR_DEINT)
        return -EIO;
    // A count left in DI_LENGTH means that not all bytes arrived, even though no error was
    // flagged.
    if (dma_len && di_read(di, DI_LENGTH))
        return -EIO;
    return 0;
}

// Reads len bytes at byte position pos into the bounce buffer. len must be a whole number of
// sectors and at most DI_BOUNCE_SIZE; only the position is checked here.
int di_read_raw_locked(hlwd_di *di, u32 len, u64 pos)
{
    if (pos % DI_SECTOR)
        return -EINVAL;
    // DVD-R reads address and count in sectors: position 32768 with 2048 bytes becomes sector 16,
    // count 1.
    if (di->dvdr_read)
        return di_do_cmd(di, DI_CMD_DVD_READ, u32(pos / DI_SECTOR), len / DI_SECTOR, len, DI_TIMEOUT_LONG_US);
    // The standard read takes the position in units of four bytes, so 32768 becomes 0x2000, and
    // the length in bytes. The shifted position must fit one 32-bit command word.
    if ((pos >> 2) > 0xFFFFFFFFull)
        return -EINVAL;
    return di_do_cmd(di, DI_CMD_READ, u32(pos >> 2), len, len, DI_TIMEOUT_LONG_US);
}

int di_get_status_raw(hlwd_di *di, u32 *word)
{
    // The answer comes back in DI_IMMBUF, not by DMA. Clearing it first keeps an old value from
    // passing for the new one; a failed request yields a word of 0.
    di_write(di, DI_IMMBUF, 0);
    int ret = di_do_cmd(di, DI_CMD_REQUEST_ERROR, 0, 0, 0, DI_TIMEOUT_SHORT_US);
    *word = ret ? 0 : di_read(di, DI_IMMBUF);
    return ret;
}

// Empty: every byte 0x00, or every byte 0xFF.
bool di_buf_interesting(const u8 *buf)
{
    bool zeros = true, ones = true;
    // Stops as soon as both patterns are ruled out: the bytes 00 01 settle it at the second byte.
    for (unsigned i = 0; i < DI_SECTOR && (zeros || ones); i++) {
        zeros &= buf[i] == 0x00;
        ones &= buf[i] == 0xFF;
    }
    return !zeros && !ones;
}

// The bounce buffer is uncached: it is cleared word by word (the library's fill would zero whole
// cache lines, which uncached memory does not allow).
void di_clear(hlwd_di *di, unsigned len)
{
    // volatile keeps the compiler from turning the loop into a call to the fill routine. len is in
    // bytes, and the callers pass multiples of four.
    volatile u32 *p = reinterpret_cast<volatile u32 *>(di->bounce_buf);
    for (unsigned i = 0; i < len / 4; i++)
        p[i] = 0;
}

// Assembled byte by byte, so neither the alignment of p nor the processor's byte order matters.
inline u32 be32_at(const u8 *p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }
inline u32 le32_at(const u8 *p) { return u32(p[3]) << 24 | u32(p[2]) << 16 | u32(p[1]) << 8 | p[0]; }

// Sizes the disc from the first and last sector numbers at bytes 4 and 8 of the format data. First
// 0x30000 and last 0x26047F give 0x230480 sectors, or 4699979776 bytes. On a failed command, a
// reversed range, or two zeros from a disc that is not DVD-R, the fallback size is used instead.
u64 di_read_disc_size_locked(hlwd_di *di)
{
    di_clear(di, DI_SECTOR);
    int ret = di_do_cmd(di, DI_CMD_PHYS_FORMAT, 0, 0, DI_SECTOR, DI_TIMEOUT_LONG_US);
    u32 first = be32_at(di->bounce_buf + 4), last = be32_at(di->bounce_buf + 8);
    if (ret || first > last || (!di->dvdr_read && !first && !last)) {
        dev_info(di->dev, "using fallback Wii single-layer size: %llu bytes\n", (unsigned long long)DI_FALLBACK_SIZE);
        return DI_FALLBACK_SIZE;
    }
    // The count is cut to 32 bits, so a range of 0 to 0xFFFFFFFF wraps to 0, which
    // di_register_media_locked refuses with -EIO.
    u64 size = u64(u32(last + 1 - first)) * DI_SECTOR;
    dev_info(di->dev, "disc format first PSN=%08x last PSN=%08x size=%llu\n", first, last, (unsigned long long)size);
    return size;
}

// Tries the sectors at 0 and 32768; one with real content is enough, because a good disc may leave
// its first sectors blank, as ISO 9660 allows. If both fail, the second read's error is returned,
// or -EIO when that read worked but gave only filler.
int di_validate_media_read_locked(hlwd_di *di)
{
    di_clear(di, DI_SECTOR);
    int first = di_read_raw_locked(di, DI_SECTOR, 0);
    bool first_ok = !first && di_buf_interesting(di->bounce_buf);
    // Cleared again so that the second check cannot pass on data left by the first read.
    di_clear(di, DI_SECTOR);
    int second = di_read_raw_locked(di, DI_SECTOR, 32768);
    bool second_ok = !second && di_buf_interesting(di->bounce_buf);
    if (second_ok || first_ok) {
        di->media_readable = true;
        return 0;
    }
    di->media_readable = false;
    return second ? second : -EIO;
}

// Takes a count of 512-byte sectors. The notifying form is for a disk already registered; during
// probe the capacity is set quietly.
void di_set_capacity_locked(hlwd_di *di, u64 sectors)
{
    if (di->disk_added)
        set_capacity_and_notify(di->disk, sectors);
    else
        set_capacity(di->disk, sectors);
}

u64 di_cap(hlwd_di *di, u64 size, u64 physical, const char *what)
{
    if (size > physical) {
        dev_warn(di->dev, "%s size %llu exceeds physical size %llu, capping\n", what, (unsigned long long)size,
                 (unsigned long long)physical);
        return physical;
    }
    return size;
}

// Works out the size and makes the medium available to readers. It needs media_readable set by the
// validation, and it overwrites the bounce buffer.
int di_register_media_locked(hlwd_di *di)
{
    if (!di->media_readable)
        return -ENOMEDIUM;
    u64 physical = di_read_disc_size_locked(di);
    u64 size = physical;
    if (di->dvdr_read) {
        if (physical < DI_SECTOR)
            return -EIO;
        // The parameter can be changed at any moment through sysfs; a single read makes the test
        // and the calculation use the same value.
        u64 wanted = READ_ONCE(dvdr_size_bytes);
        if (wanted) {
            // Rounded down to whole sectors: 5000 becomes 4096, and anything below 2048 becomes 0
            // and ends in -EIO below.
            size = di_cap(di, wanted / DI_SECTOR * DI_SECTOR, physical, "DVD-R override");
            dev_info(di->dev, "using DVD-R override size: %llu bytes\n", (unsigned long long)size);
        } else {
            di_clear(di, DI_SECTOR);
            // Sector 16 is where ISO 9660 puts its primary volume descriptor.
            int ret = di_read_raw_locked(di, DI_SECTOR, 32768);
            const u8 *pvd = di->bounce_buf;
            u32 blocks = le32_at(pvd + 80);
            // Requires type 1, the "CD001" signature, version 1 and a block count that is not
            // zero. The count is stored at 80 in little-endian and at 84 in big-endian order, and
            // the two copies must agree.
            if (!ret && (pvd[0] != 1 || memcmp(pvd + 1, "CD001", 5) || pvd[6] != 1 || !blocks ||
                         blocks != be32_at(pvd + 84)))
                ret = -EINVAL;
            if (ret) {
                // Not fatal: a DVD-R without an ISO 9660 volume keeps its physical size.
                dev_info(di->dev, "DVD-R ISO9660 sizing failed (%d), using physical size: %llu bytes\n", ret,
                         (unsigned long long)physical);
            } else {
                size = di_cap(di, u64(blocks) * DI_SECTOR, physical, "ISO9660");
                dev_info(di->dev, "DVD-R ISO9660 volume space: %u blocks, size=%llu\n", blocks,
                         (unsigned long long)size);
            }
        }
    }
    if (!size)
        return -EIO;
    di->size_bytes = size;
    di->media_present = true;
    // The block layer counts in 512-byte units whatever the block size: 4699979776 bytes become
    // 9179648.
    di_set_capacity_locked(di, size / 512);
    return 0;
}

// Forgets the medium. Reads fail from here on, and the next open with the cover closed probes
// again.
void di_clear_media_locked(hlwd_di *di)
{
    di->media_present = false;
    di->media_readable = false;
    di->dvdr_read = false;
    di->size_bytes = 0;
    di_set_capacity_locked(di, 0);
}

// Identifies the medium, checks that it can be read and registers it. Returns 0 on success,
// -ENOMEDIUM for an empty drive, or the error that stopped it.
int di_probe_media_locked(hlwd_di *di)
{
    // Bounds only the retries of a drive that is not ready; each command has its own timeout.
    unsigned long deadline = jiffies + 1500;
    for (;;) {
        di_clear(di, 32);
        di->media_readable = false;
        int ret = di_do_cmd(di, DI_CMD_READ_DISC_ID, 0, 32, 32, DI_TIMEOUT_LONG_US);
        u32 word;
        // Asked for after a success too, for the log. If this request itself fails the word is 0,
        // which matches no case below, so a failed id read then counts as unknown.
        di_get_status_raw(di, &word);
        int media;
        // The order of the tests matters. A successful id read wins whatever the word says, and
        // 0x01053000 is a DVD-R although its top byte alone would mean no disc. The mask
        // 0xFD000000 ignores one bit, so top bytes 01 and 03 both count as empty.
        if (!ret)
            media = MEDIA_STANDARD;
        else if ((word & 0xFFFFFF) == 0x053000)
            media = MEDIA_DVDR;
        else if ((word & 0xFD000000) == 0x01000000)
            media = MEDIA_NONE;
        else if ((word & 0xFFFFFF) == 0x023A00)
            media = MEDIA_NONE;
        else
            media = MEDIA_UNKNOWN;
        if (media == MEDIA_STANDARD) {
            // The id is still in the bounce buffer, because the status request transfers no data
            // by DMA.
            const u8 *id = di->bounce_buf;
            dev_info(di->dev, "hlwd_di: disc id %02x%02x%02x%02x%02x%02x\n", id[0], id[1], id[2], id[3], id[4], id[5]);
        }
        dev_info(di->dev, "drive status %08x, read id ret=%d, media=%d\n", word, ret, media);
        if (media == MEDIA_STANDARD || media == MEDIA_DVDR) {
            if (media == MEDIA_DVDR)
                dev_info(di->dev, "DVD-R read commands required\n");
            // Must be set before the validation, whose reads choose their command by it.
            di->dvdr_read = media == MEDIA_DVDR;
            int err = di_validate_media_read_locked(di);
            if (err) {
                di_clear_media_locked(di);
                return err;
            }
            return di_register_media_locked(di);
        }
        if (media == MEDIA_NONE) {
            dev_info(di->dev, "no disc present\n");
            di_clear_media_locked(di);
            return -ENOMEDIUM;
        }
        // Tries again every 250 ms while the word says so and the deadline has not passed. The
        // lock stays held meanwhile, so opens and reads wait.
        if (((word >> 24) == 2 || (word & 0xFFFFFF) == 0x062800) && time_before(jiffies, deadline)) {
            msleep(250);
            continue;
        }
        di_clear_media_locked(di);
        // ret cannot be 0 here, since a successful id read was classified as standard and returned
        // above.
        return ret;
    }
}

// Resets the interface and leaves it with its interrupts masked and its old flags acknowledged.
// The state of the medium is not touched.
int di_reset_locked(hlwd_di *di)
{
    if (!di->ctrl_regs)
        return -ENODEV;
    if (di->spin_gpio)
        gpiod_set_value(di->spin_gpio, 0);
    // Clearing the bit holds the interface in reset and setting it lets go, with 1 to 2 ms
    // between. Reading the register first preserves the other devices' bits.
    ctrl_write(di, HW_RESETS, ctrl_read(di, HW_RESETS) & ~RESETS_DI);
    di_sleep_ms(1, 2);
    ctrl_write(di, HW_RESETS, ctrl_read(di, HW_RESETS) | RESETS_DI);
    unsigned long deadline = jiffies + 1000;
    // Registers may not take writes right after the reset, so a mask bit is written until it reads
    // back as set. Only then are the real values stored.
    for (;;) {
        u32 sr = di_read(di, DI_SR);
        if (sr & SR_TCINTMASK) {
            // 0x7E covers the three flags and their masks, so this turns all of them off,
            // including the mask bit used as the test.
            di_write(di, DI_SR, sr & ~0x7Eu);
            di_write(di, DI_CVR, di_read(di, DI_CVR) & ~(CVR_MASK | CVR_INT));
            di_write(di, DI_SR, (di_read(di, DI_SR) & ~SR_INTS) | SR_INTS);
            // Writing CVR_INT as 1 acknowledges the cover flag while its interrupt stays masked;
            // the cover is polled instead.
            di_write(di, DI_CVR, (di_read(di, DI_CVR) & ~CVR_MASK) | CVR_INT);
            return 0;
        }
        // Leaves the interrupt flags out, so that the test write acknowledges nothing.
        di_write(di, DI_SR, (sr & (SR_BRKINTMASK | SR_DEINTMASK | 0x01)) | SR_TCINTMASK);
        if (time_after(jiffies, deadline)) {
            dev_err(di->dev, "DI registers did not accept TCINTMASK, SR=%08x\n", di_read(di, DI_SR));
            return -ETIMEDOUT;
        }
        di_sleep_ms(1, 2);
    }
}

void di_force_change_locked(hlwd_di *di)
{
    di->media_changed = true;
    disk_force_media_change(di->disk);
}

void hlwd_di_media_work(work_item *work)
{
    hlwd_di *di = container_of(to_delayed_work(work), hlwd_di, media_work);
    mutex_lock(&di->lock);
    u32 prev = di->last_cvr;
    u32 cvr = di_read(di, DI_CVR);
    di->last_cvr = cvr;
    // Only a change of the cover bit matters: 0 before and 1 now means opened, and an equal
    // reading does nothing.
    if ((cvr ^ prev) & CVR_STATE) {
        bool open = cvr & CVR_STATE;
        dev_info(di->dev, "cover %s\n", open ? "open" : "closed");
        di->media_changed = true;
        if (open)
            di_clear_media_locked(di);
        else if (!di_reset_locked(di))
            di_probe_media_locked(di);
        // Announced after the new state is in place, so whoever reacts finds the new capacity.
        di_force_change_locked(di);
    }
    mutex_unlock(&di->lock);
    // Requeues itself on every run, so the period is the delay plus the time the run took.
    queue_delayed_work(system_wq, &di->media_work, DI_POLL_JIFFIES);
}

DEFINE_RATELIMIT_STATE(di_read_rs, 5 * 1000, 10);

// Serves one request synchronously through the bounce buffer. The outcome goes to
// blk_mq_end_request, and the return value only says that the request was accepted. It sleeps, so
// the tag set must be created with BLK_MQ_F_BLOCKING.
blk_status_t hlwd_di_queue_rq(blk_mq_hw_ctx *, const blk_mq_queue_data *bd)
{
    request *rq = bd->rq;
    auto *di = static_cast<hlwd_di *>(rq->q->queuedata);
    blk_mq_start_request(rq);
    if (req_op(rq) != REQ_OP_READ) {
        blk_mq_end_request(rq, BLK_STS_IOERR);
        return BLK_STS_OK;
    }
    mutex_lock(&di->lock);
    u64 pos = blk_rq_pos(rq) * 512;
    u32 len = blk_rq_bytes(rq);
    // read_pos and left describe what is still to come from the disc; avail and used describe the
    // bounce buffer, whose bytes from used up to avail are not yet copied.
    u64 read_pos = pos;
    u32 left = len, avail = 0, used = 0;
    blk_status_t status = BLK_STS_OK;
    // The sum is done in 64 bits, so a position near the end cannot wrap past the size check.
    if (!di->media_present || pos % DI_SECTOR || len % DI_SECTOR || pos + len > di->size_bytes) {
        status = BLK_STS_IOERR;
    } else {
        for (bio *b = rq->bio; b && status == BLK_STS_OK; b = b->next)
            for (bvec_iter it = b->iter; it.size && status == BLK_STS_OK;) {
                biovec v = bvec_iter_bvec(b->io_vec, it);
                u8 *dst = static_cast<u8 *>(page_address(v.bv_page)) + v.bv_offset;
                for (unsigned done = 0; done < v.bv_len;) {
                    // Refills only when the buffer is used up, so a chunk can span segments: 4096
                    // bytes in pieces of 1024 and 3072 take one disc read and two copies.
                    if (used == avail) {
                        u32 chunk = (left < DI_BOUNCE_SIZE ? left : DI_BOUNCE_SIZE) / DI_SECTOR * DI_SECTOR;
                        // Zero means that the segments ask for more than the request's length;
                        // failing here keeps the loop from running on without progress.
                        if (!chunk) {
                            status = BLK_STS_IOERR;
                            // Leaves only the innermost loop; the two outer ones end because
                            // status is no longer OK.
                            break;
                        }
                        int ret = di_read_raw_locked(di, chunk, read_pos);
                        if (ret) {
                            status = ret == -ETIMEDOUT ? BLK_STS_TIMEOUT : BLK_STS_IOERR;
                            break;
                        }
                        read_pos += chunk;
                        left -= chunk;
                        avail = chunk;
                        used = 0;
                    }
                    unsigned n = v.bv_len - done < avail - used ? v.bv_len - done : avail - used;
                    memcpy(dst + done, di->bounce_buf + used, n);
                    done += n;
                    used += n;
                }
                bio_advance_iter_single(b, &it, v.bv_len);
            }
    }
    // The status is tested first, so that successful reads do not use up the message allowance.
    if (status != BLK_STS_OK && __ratelimit(&di_read_rs))
        dev_warn(di->dev, "read failed: pos=%llu bytes=%u read_pos=%llu left=%u status=%u\n", (unsigned long long)pos,
                 len, (unsigned long long)read_pos, left, unsigned(status));
    mutex_unlock(&di->lock);
    // Completed after unlocking, so completion work does not run under the drive's lock.
    blk_mq_end_request(rq, status);
    return BLK_STS_OK;
}

int hlwd_di_open(gendisk *disk, blk_mode_t mode)
{
    auto *di = static_cast<hlwd_di *>(disk->private_data);
    if (mode & BLK_OPEN_WRITE)
        return -EROFS;
    // A non-blocking open works without a disc, which lets a program reach the eject ioctl on an
    // empty drive.
    if (mode & BLK_OPEN_NDELAY)
        return 0;
    mutex_lock(&di->lock);
    int ret = 0;
    // Gives a disc that failed an earlier probe another chance. With the cover open nothing is
    // tried and the open succeeds, but reads fail until a medium is registered.
    if (!di->media_present && !(di_read(di, DI_CVR) & CVR_STATE))
        ret = di_probe_media_locked(di);
    mutex_unlock(&di->lock);
    return ret;
}

int hlwd_di_ioctl(block_device *bdev, blk_mode_t, unsigned cmd, unsigned long)
{
    auto *di = static_cast<hlwd_di *>(bdev->bd_disk->private_data);
    switch (cmd) {
    case CDROMEJECT:
        mutex_lock(&di->lock);
        // A 100 ms pulse on the line. The medium is then forgotten at once, without waiting for
        // the poll to see the cover open.
        gpiod_set_value(di->eject_gpio, 1);
        msleep(100);
        gpiod_set_value(di->eject_gpio, 0);
        di_clear_media_locked(di);
        di_force_change_locked(di);
        mutex_unlock(&di->lock);
        return 0;
    // Accepted without doing anything, so programs that issue them do not see an error.
    case CDROMEJECT_SW:
    case CDROM_LOCKDOOR:
        return 0;
    default:
        return -ENOSYS;
    }
}

unsigned hlwd_di_check_events(gendisk *disk, unsigned clearing)
{
    auto *di = static_cast<hlwd_di *>(disk->private_data);
    mutex_lock(&di->lock);
    unsigned events = 0;
    if (di->media_changed) {
        events = DISK_EVENT_MEDIA_CHANGE;
        // A query that does not ask to clear the event leaves it pending for the next one.
        if (clearing & DISK_EVENT_MEDIA_CHANGE)
            di->media_changed = false;
    }
    mutex_unlock(&di->lock);
    return events;
}

const block_device_operations hlwd_di_fops = [] {
    block_device_operations ops = {};
    ops.open = hlwd_di_open;
    ops.ioctl = hlwd_di_ioctl;
    ops.check_events = hlwd_di_check_events;
    return ops;
}();

const blk_mq_ops hlwd_di_mq_ops = [] {
    blk_mq_ops ops = {};
    ops.queue_rq = hlwd_di_queue_rq;
    return ops;
}();

void di_unmap_ctrl(hlwd_di *di)
{
    if (di->ctrl_regs)
        iounmap(di->ctrl_regs);
    // Set to null so that a second call does nothing and di_reset_locked returns -ENODEV.
    di->ctrl_regs = nullptr;
}

int hlwd_di_probe(platform_device *pdev)
{
    device *dev = &pdev->dev;
    auto *di = static_cast<hlwd_di *>(devm_kzalloc(dev, sizeof(hlwd_di), GFP_KERNEL));
    if (!di)
        return -ENOMEM;
    di->dev = dev;
    mutex_init(&di->lock);
    platform_set_drvdata(pdev, di);
    int ret = dma_set_mask(dev, DMA_BIT_MASK(32));
    if (!ret)
        ret = dma_set_coherent_mask(dev, DMA_BIT_MASK(32));
    if (ret)
        return dev_err_probe(dev, ret, "failed to set DMA mask\n");
    di->regs = devm_platform_ioremap_resource(pdev, 0);
    if (IS_ERR(di->regs))
        return int(PTR_ERR(di->regs));
    device_node *ctrl = of_find_compatible_node(nullptr, nullptr, "nintendo,hollywood-control");
    di->ctrl_regs = ctrl ? of_iomap(ctrl, 0) : nullptr;
    // Only the node reference is dropped; the mapping does not depend on it. A null node is
    // accepted.
    of_node_put(ctrl);
    if (!di->ctrl_regs)
        return dev_err_probe(dev, -ENODEV, "missing %s node for reset control\n", "nintendo,hollywood-control");
    di->spin_gpio = devm_gpiod_get_optional(dev, "di-spin", GPIOD_OUT_LOW);
    if (IS_ERR(di->spin_gpio)) {
        ret = int(PTR_ERR(di->spin_gpio));
        goto out_unmap;
    }
    di->eject_gpio = devm_gpiod_get(dev, "eject", GPIOD_OUT_LOW);
    if (IS_ERR(di->eject_gpio)) {
        ret = dev_err_probe(dev, int(PTR_ERR(di->eject_gpio)), "failed to get eject GPIO\n");
        goto out_unmap;
    }
    di->bounce_buf = static_cast<u8 *>(dmam_alloc_attrs(dev, DI_BOUNCE_SIZE, &di->bounce_dma, GFP_KERNEL, 0));
    if (!di->bounce_buf) {
        ret = -ENOMEM;
        goto out_unmap;
    }
    // A depth of one matches an interface that runs one command at a time with one bounce buffer.
    ret = blk_mq_alloc_sq_tag_set(&di->tag_set, &hlwd_di_mq_ops, 1, BLK_MQ_F_BLOCKING);
    if (ret)
        goto out_unmap;
    {
        // The inner scope lets the gotos above reach their labels without jumping over these
        // initialisations, which C++ rejects.
        queue_limits lim = {};
        lim.features = BLK_FEAT_ROTATIONAL;
        // Makes requests start and end on whole disc sectors, as hlwd_di_queue_rq demands.
        lim.logical_block_size = DI_SECTOR;
        lim.physical_block_size = DI_SECTOR;
        lim.io_min = DI_SECTOR;
        // 64 units of 512 bytes, so one fill of the bounce buffer holds a whole request.
        lim.max_hw_sectors = DI_BOUNCE_SIZE / 512;
        lim.max_segments = 1;
        lim.max_segment_size = DI_BOUNCE_SIZE;
        lim.dma_alignment = 31;
        gendisk *disk = blk_mq_alloc_disk(&di->tag_set, &lim, di);
        if (IS_ERR(disk)) {
            ret = int(PTR_ERR(disk));
            goto out_tags;
        }
        // Must be set before the medium is probed below, since setting the capacity goes through
        // it.
        di->disk = disk;
        disk->major = hlwd_di_major;
        disk->first_minor = 0;
        disk->minors = 1;
        disk->flags = int(DISK_FLAG_REMOVABLE | DISK_FLAG_NO_PART);
        disk->events = DISK_EVENT_MEDIA_CHANGE;
        disk->fops = &hlwd_di_fops;
        disk->private_data = di;
        strscpy(disk->disk_name, "hlwddi", sizeof(disk->disk_name));
        set_disk_ro(disk, true);
        set_capacity(disk, 0);
    }
    mutex_lock(&di->lock);
    ret = di_reset_locked(di);
    if (!ret) {
        unsigned long deadline = jiffies + 30000;
        u32 word;
        // Only success counts here; the word is not looked at. A single attempt can itself wait
        // for seconds, so the loop may end well after the deadline.
        while ((ret = di_get_status_raw(di, &word)) && time_before(jiffies, deadline))
            di_sleep_ms(10, 11);
        if (ret)
            dev_err(dev, "%s: drive did not become ready, ret=%d CR=%08x SR=%08x\n", "init reset", ret,
                    di_read(di, DI_CR), di_read(di, DI_SR));
    }
    if (ret) {
        mutex_unlock(&di->lock);
        goto out_disk;
    }
    di_clear(di, 32);
    ret = di_do_cmd(di, DI_CMD_INQUIRY, 0, 32, 32, DI_TIMEOUT_SHORT_US);
    if (ret) {
        // Not fatal, because the date and model are only reported.
        dev_warn(dev, "drive inquiry failed: %d\n", ret);
    } else {
        di->drive_date = be32_at(di->bounce_buf + 4);
        dev_info(dev, "drive date %08x (%s)\n", di->drive_date, drive_model(di->drive_date));
    }
    // The starting point for the poll, which then reports only changes from this reading.
    di->last_cvr = di_read(di, DI_CVR);
    // The result is ignored: an empty or unreadable drive must still get its block device, and
    // open probes again.
    if (!(di->last_cvr & CVR_STATE))
        di_probe_media_locked(di);
    mutex_unlock(&di->lock);
    // Called after unlocking, because the open and event hooks it may lead to take the same lock.
    ret = add_disk(di->disk);
    if (ret)
        goto out_disk;
    // Set before the poll is queued, so the poll's capacity changes are announced.
    di->disk_added = true;
    INIT_DELAYED_WORK(&di->media_work, hlwd_di_media_work);
    queue_delayed_work(system_wq, &di->media_work, DI_POLL_JIFFIES);
    dev_info(dev, "Hollywood DI block device registered\n");
    return 0;

// The labels undo the steps in reverse order and fall through; the rest is device-managed.
out_disk:
    put_disk(di->disk);
out_tags:
    blk_mq_free_tag_set(&di->tag_set);
out_unmap:
    di_unmap_ctrl(di);
    return ret;
}

void hlwd_di_remove(platform_device *pdev)
{
    auto *di = static_cast<hlwd_di *>(platform_get_drvdata(pdev));
    // Stopped first, since the poll uses the disk and the control registers released below. The
    // synchronous cancel also copes with work that requeues itself.
    cancel_delayed_work_sync(&di->media_work);
    if (di->disk_added)
        del_gendisk(di->disk);
    put_disk(di->disk);
    blk_mq_free_tag_set(&di->tag_set);
    di_unmap_ctrl(di);
}

constexpr of_device_id hlwd_di_of_match[] = {
    {.compatible = "nintendo,hollywood-di"},
    {},
};

} // namespace

// Mode 0644 lets root change it at run time; a new value counts from the next time a DVD-R is
// registered.
module_param_named("hlwd_di.", dvdr_size_bytes, dvdr_size_bytes, ullong, 0644);

platform_driver hlwd_di_driver = {
    .probe = hlwd_di_probe,
    .remove = hlwd_di_remove,
    .driver = {.name = "hlwd-di", .of_match_table = hlwd_di_of_match},
};

int hlwd_di_init()
{
    int major = register_blkdev(0, "hlwd-di");
    if (major < 0)
        return major;
    // Stored before the driver is registered, because a matching device may be probed at once and
    // takes its major from here.
    hlwd_di_major = major;
    int ret = platform_driver_register(&hlwd_di_driver);
    if (ret)
        unregister_blkdev(unsigned(major), "hlwd-di");
    return ret;
}
device_initcall(hlwd_di_init);

} // namespace vorel
