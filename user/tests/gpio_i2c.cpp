// The GPIO and I2C character devices from user space, as /init on the product image: the
// Hollywood chip's node /dev/gpiochip0 reports its name, label and line count; a free input
// line (GPIO_I2C_LINE) requested with both edges reads the two edges wiisim's --gpio-input makes
// (each printed as "gpio: event ID OFFSET SEQ LINESEQ" with the gap between their time stamps
// in nanoseconds); a second descriptor watching that line reads its "requested" and
// "released" changes; an output line is driven both ways and read back; the request and
// values ioctls refuse malformed records.  Then /dev/i2c-0 talks to the audio/video encoder at
// 0x70: registers written with write(2) and I2C_RDWR are read back, register 0x01 is read by
// SMBus byte data (printed as "i2c: reg 01 = XX"), and an address no device answers fails.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/string.h>
#include <rt/sys.h>

#include <uapi/vorel/gpio.h>
#include <uapi/vorel/i2c-dev.h>

namespace {

// Exercises the two devices in separate passes that share no descriptors; main mounts /dev first
// because both passes open nodes there. Each pass ends early if its node cannot be opened and
// otherwise mixes working calls with calls that must fail with one exact error. The GPIO pass
// depends on order: the watch is set before the edge line is requested, so that the request and
// the later close both queue change records. In the I2C pass, the address set on the descriptor
// serves read, write and SMBus calls, while I2C_RDWR messages carry their own.
constexpr unsigned EDGE_LINE = 12;
constexpr unsigned OUT_LINE = 13;
constexpr unsigned I2C_BUS_LINE = 14; // held by the I2C adapter

// Returns the new line descriptor, which the caller must close, or the negative error. The ioctl
// writes the descriptor into req->fd, so that field means something only on success. n is passed
// on unchecked, which lets a caller try a request for 0 lines.
long request_lines(int chip, const unsigned *offsets, unsigned n, unsigned long long flags, const char *consumer,
                   gpio_line_request_record *req)
{
    // Callers pass an uninitialised or reused record; clearing it keeps stale bytes out of the
    // fields not set below.
    memset(req, 0, sizeof *req);
    for (unsigned i = 0; i < n; i++)
        req->offsets[i] = offsets[i];
    strcpy(req->consumer, consumer);
    req->num_lines = n;
    req->config.flags = flags;
    long r = ioctl(chip, GPIO_V2_GET_LINE_IOCTL, (unsigned long)req);
    return r < 0 ? r : req->fd;
}

void print_change(const gpio_line_info_changed_record &c)
{
    static const char *const names[] = {"?", "requested", "released", "config"};
    // Types 1 to 3 index the table, so 2 prints "released"; anything above 3 prints "?" instead of
    // reading past its end.
    printf("gpio: change %s line %u consumer \"%s\" flags 0x%llx\n", c.event_type <= 3 ? names[c.event_type] : "?",
           c.info.offset, c.info.consumer, (unsigned long long)c.info.flags);
}

// Reads change records until one of type want arrives (each printed).
bool wait_change(int watcher, unsigned want)
{
    // At most eight records are read, so a stream of other changes ends in failure. The read
    // itself blocks while no record is queued, and an error or short read also gives false.
    for (int i = 0; i < 8; i++) {
        gpio_line_info_changed_record c;
        if (read(watcher, &c, sizeof c) != long(sizeof c))
            return false;
        print_change(c);
        if (c.event_type == want)
            return true;
    }
    return false;
}

void gpio_part()
{
    check_case("gpiochip0: information");
    long chip = open("/dev/gpiochip0", O_RDWR);
    CHECK(chip >= 0);
    if (chip < 0)
        return;
    gpio_chip_info_record ci = {};
    CHECK_EQ(ioctl(int(chip), GPIO_GET_CHIPINFO_IOCTL, (unsigned long)&ci), 0l);
    printf("gpio: chip %s label %s lines %u\n", ci.name, ci.label, ci.lines);
    CHECK_STR(ci.name, "gpiochip0");
    CHECK_EQ(ci.lines, 32u);

    check_case("line information");
    gpio_line_info_record li = {};
    li.offset = I2C_BUS_LINE;
    CHECK_EQ(ioctl(int(chip), GPIO_V2_GET_LINEINFO_IOCTL, (unsigned long)&li), 0l);
    printf("gpio: line %u consumer \"%s\" flags 0x%llx\n", li.offset, li.consumer, (unsigned long long)li.flags);
    CHECK(li.flags & GPIO_V2_LINE_FLAG_USED);
    // The previous call filled li with the bus line's details, so it is cleared before being used
    // as input again.
    memset(&li, 0, sizeof li);
    li.offset = EDGE_LINE;
    CHECK_EQ(ioctl(int(chip), GPIO_V2_GET_LINEINFO_IOCTL, (unsigned long)&li), 0l);
    printf("gpio: line %u consumer \"%s\" flags 0x%llx\n", li.offset, li.consumer, (unsigned long long)li.flags);
    CHECK_EQ(li.flags & GPIO_V2_LINE_FLAG_USED, 0ull);

    check_case("malformed requests");
    gpio_line_request_record req;
    // With 32 lines the valid offsets are 0 to 31, so 32 is the first one past the end.
    unsigned past = 32, busy = I2C_BUS_LINE, edge = EDGE_LINE;
    CHECK_EQ(request_lines(int(chip), &past, 1, GPIO_V2_LINE_FLAG_INPUT, "t", &req), long(-EINVAL));
    CHECK_EQ(request_lines(int(chip), &busy, 1, GPIO_V2_LINE_FLAG_INPUT, "t", &req), long(-EBUSY));
    // Edge detection belongs to inputs; combining it with an output makes the flags contradictory.
    CHECK_EQ(request_lines(int(chip), &edge, 1, GPIO_V2_LINE_FLAG_OUTPUT | GPIO_V2_LINE_FLAG_EDGE_RISING, "t", &req),
             long(-EINVAL));
    CHECK_EQ(request_lines(int(chip), &edge, 1, GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE, "t", &req),
             long(-EOPNOTSUPP));
    CHECK_EQ(request_lines(int(chip), &edge, 0, GPIO_V2_LINE_FLAG_INPUT, "t", &req), long(-EINVAL));
    CHECK_EQ(ioctl(int(chip), GPIO_V2_GET_LINE_IOCTL, 16ul), long(-EFAULT));
    CHECK_EQ(ioctl(int(chip), 0xC100B4FFu, (unsigned long)&li), long(-EINVAL));
    // One byte less than a 288-byte change record: the read must be refused, not cut short.
    char small[287];
    CHECK_EQ(read(int(chip), small, sizeof small), long(-EINVAL));

    check_case("watching");
    long watcher = open("/dev/gpiochip0", O_RDONLY);
    CHECK(watcher >= 0);
    memset(&li, 0, sizeof li);
    li.offset = EDGE_LINE;
    CHECK_EQ(ioctl(int(watcher), GPIO_V2_GET_LINEINFO_WATCH_IOCTL, (unsigned long)&li), 0l);
    // A line can be watched once per descriptor, so repeating the watch is refused.
    CHECK_EQ(ioctl(int(watcher), GPIO_V2_GET_LINEINFO_WATCH_IOCTL, (unsigned long)&li), long(-EBUSY));

    check_case("edge events");
    long line = request_lines(int(chip), &edge, 1,
                              GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING,
                              "gpio-i2c-test", &req);
    CHECK(line >= 0);
    if (line < 0)
        return;
    CHECK(wait_change(int(watcher), GPIO_V2_LINE_CHANGED_REQUESTED));
    CHECK_EQ(fcntl(int(line), F_GETFD, 0), long(FD_CLOEXEC));
    gpio_line_event_record ev[2] = {};
    // Each read asks for exactly one record and blocks until an edge arrives, so ev[0] is the
    // earlier edge and the subtraction below gives the gap.
    for (auto &e : ev) {
        CHECK_EQ(read(int(line), &e, sizeof e), long(sizeof e));
        printf("gpio: event %u offset %u seq %u line seq %u\n", e.id, e.offset, e.seqno, e.line_seqno);
    }
    printf("gpio: events %llu ns apart\n", (unsigned long long)(ev[1].timestamp_ns - ev[0].timestamp_ns));
    gpio_line_values_record lv = {0, 1};
    CHECK_EQ(ioctl(int(line), GPIO_V2_LINE_GET_VALUES_IOCTL, (unsigned long)&lv), 0l);
    printf("gpio: line %u reads %llu\n", EDGE_LINE, (unsigned long long)lv.bits);
    lv = {0, 0};
    CHECK_EQ(ioctl(int(line), GPIO_V2_LINE_GET_VALUES_IOCTL, (unsigned long)&lv), long(-EINVAL));
    // Mask 2 selects a second line, but this request holds only one, so nothing valid is selected.
    lv = {0, 2};
    CHECK_EQ(ioctl(int(line), GPIO_V2_LINE_SET_VALUES_IOCTL, (unsigned long)&lv), long(-EINVAL));
    CHECK_EQ(ioctl(int(line), GPIO_V2_LINE_GET_VALUES_IOCTL, 16ul), long(-EFAULT));
    // A second request of the same line is refused while the first holds it.
    CHECK_EQ(request_lines(int(chip), &edge, 1, GPIO_V2_LINE_FLAG_INPUT, "t", &req), long(-EBUSY));
    // Closing the descriptor is what releases the line and queues the "released" change awaited
    // next.
    close(int(line));
    CHECK(wait_change(int(watcher), GPIO_V2_LINE_CHANGED_RELEASED));
    unsigned off = EDGE_LINE;
    // Unlike the watch call, this takes a pointer to the bare offset. The second call fails
    // because the watch is already gone.
    CHECK_EQ(ioctl(int(watcher), GPIO_GET_LINEINFO_UNWATCH_IOCTL, (unsigned long)&off), 0l);
    CHECK_EQ(ioctl(int(watcher), GPIO_GET_LINEINFO_UNWATCH_IOCTL, (unsigned long)&off), long(-EBUSY));
    close(int(watcher));

    check_case("output line");
    unsigned out = OUT_LINE;
    long oline = request_lines(int(chip), &out, 1, GPIO_V2_LINE_FLAG_OUTPUT, "gpio-i2c-out", &req);
    CHECK(oline >= 0);
    if (oline >= 0) {
        // Driving 1 and then 0 means a line stuck at either level fails one of the two
        // comparisons.
        static const unsigned driven[] = {1, 0};
        for (unsigned v : driven) {
            lv = {v, 1};
            CHECK_EQ(ioctl(int(oline), GPIO_V2_LINE_SET_VALUES_IOCTL, (unsigned long)&lv), 0l);
            // 9 is neither expected value, so a call that leaves bits untouched is caught. The
            // whole word is compared, so bit 3, outside the mask, must come back clear too.
            lv = {9, 1};
            CHECK_EQ(ioctl(int(oline), GPIO_V2_LINE_GET_VALUES_IOCTL, (unsigned long)&lv), 0l);
            printf("gpio: line %u driven %u reads %llu\n", OUT_LINE, v, (unsigned long long)lv.bits);
            CHECK_EQ(lv.bits, (unsigned long long)v);
        }
        close(int(oline));
    }
    close(int(chip));
}

// The I2C records store addresses in 32-bit fields; this narrowing keeps the full address only
// where pointers are 32 bits wide.
unsigned uptr(const void *p) { return unsigned((unsigned long)p); }

void i2c_part()
{
    check_case("i2c-0: open and address");
    long bus = open("/dev/i2c-0", O_RDWR);
    CHECK(bus >= 0);
    if (bus < 0)
        return;
    unsigned funcs = 0;
    CHECK_EQ(ioctl(int(bus), I2C_FUNCS, (unsigned long)&funcs), 0l);
    CHECK(funcs & 1);
    // Seven-bit addresses end at 0x7f, so 0x80 is the first one out of range.
    CHECK_EQ(ioctl(int(bus), I2C_SLAVE, 0x80), long(-EINVAL));
    // The encoder's client is bound by the video driver: only the forcing form takes its address.
    CHECK_EQ(ioctl(int(bus), I2C_SLAVE, 0x70), long(-EBUSY));
    CHECK_EQ(ioctl(int(bus), I2C_SLAVE_FORCE, 0x70), 0l);
    CHECK_EQ(ioctl(int(bus), 0x07ff, 0), long(-ENOTTY));

    check_case("write(2) and read(2)");
    // The first byte is the register number and the other three are its data, which is why the
    // comparison below starts at pattern + 1.
    const unsigned char pattern[] = {0x40, 0x12, 0x34, 0x56};
    CHECK_EQ(write(int(bus), pattern, sizeof pattern), long(sizeof pattern));
    // A write of the register number alone stores no data; it moves the encoder's register pointer
    // back to 0x40 for the read that follows.
    CHECK_EQ(write(int(bus), pattern, 1), 1l);
    unsigned char back[3] = {};
    CHECK_EQ(read(int(bus), back, sizeof back), 3l);
    printf("i2c: reg 40 = %02x %02x %02x\n", back[0], back[1], back[2]);
    CHECK(memcmp(back, pattern + 1, 3) == 0);

    check_case("I2C_RDWR");
    unsigned char w[] = {0x48, 0xa5, 0x5a};
    unsigned char reg = 0x48;
    unsigned char r2[2] = {};
    i2c_dev_message m[2] = {{0x70, 0, sizeof w, 0, uptr(w)}, {}};
    i2c_dev_rdwr_request rq = {uptr(m), 1};
    // Success returns the number of messages carried out, here 1 and below 2, not a byte count.
    CHECK_EQ(ioctl(int(bus), I2C_RDWR, (unsigned long)&rq), 1l);
    // Selecting the register and reading it go as two messages of one transfer, so no other
    // transfer can move the register pointer in between.
    m[0] = {0x70, 0, 1, 0, uptr(&reg)};
    m[1] = {0x70, I2C_DEV_M_RD, 2, 0, uptr(r2)};
    rq = {uptr(m), 2};
    CHECK_EQ(ioctl(int(bus), I2C_RDWR, (unsigned long)&rq), 2l);
    printf("i2c: reg 48 = %02x %02x\n", r2[0], r2[1]);
    CHECK_EQ(r2[0], 0xa5);
    CHECK_EQ(r2[1], 0x5a);
    // 43 is one above the limit of 42 messages. m has only two entries, so the count must be
    // rejected before the array is copied.
    rq = {uptr(m), 43};
    CHECK_EQ(ioctl(int(bus), I2C_RDWR, (unsigned long)&rq), long(-EINVAL));
    rq = {uptr(m), 0};
    CHECK_EQ(ioctl(int(bus), I2C_RDWR, (unsigned long)&rq), long(-EINVAL));
    // 8193 is one byte over the 8192-byte message limit, and w holds only three bytes, so the
    // length must be rejected before the buffer is read.
    m[0] = {0x70, 0, 8193, 0, uptr(w)};
    rq = {uptr(m), 1};
    CHECK_EQ(ioctl(int(bus), I2C_RDWR, (unsigned long)&rq), long(-EINVAL));

    check_case("I2C_SMBUS");
    i2c_dev_smbus_data data = {};
    i2c_dev_smbus_request sq = {I2C_DEV_SMBUS_READ, 0x01, 0, I2C_DEV_SMBUS_BYTE_DATA, uptr(&data)};
    CHECK_EQ(ioctl(int(bus), I2C_SMBUS, (unsigned long)&sq), 0l);
    printf("i2c: reg 01 = %02x\n", data.byte);
    // A byte read needs somewhere to put its result, so a null data address is an error.
    sq.data = 0;
    CHECK_EQ(ioctl(int(bus), I2C_SMBUS, (unsigned long)&sq), long(-EINVAL));
    // The data address is valid again, leaving the transaction kind 9 as the only reason for
    // refusal.
    sq = {I2C_DEV_SMBUS_READ, 0x01, 0, 9, uptr(&data)};
    CHECK_EQ(ioctl(int(bus), I2C_SMBUS, (unsigned long)&sq), long(-EINVAL));

    check_case("absent address");
    // Setting an address causes no bus traffic, so it succeeds even though no device answers
    // there; the failure shows up only in the read.
    CHECK_EQ(ioctl(int(bus), I2C_SLAVE, 0x71), 0l);
    long absent = read(int(bus), back, 1);
    printf("i2c: read at 71 = %ld\n", absent);
    // Either error is accepted for an address that goes unacknowledged.
    CHECK(absent == -ENXIO || absent == -EREMOTEIO);
    close(int(bus));
}

} // namespace

int main(int, char **, char **)
{
    check_case("mounts");
    CHECK_EQ(mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr), 0l);
    gpio_part();
    i2c_part();
    return check_summary("gpio-i2c");
}
