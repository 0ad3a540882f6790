// The GPIO character device on the booted kernel: a test chip registered with the core gets
// its "gpiochip%d" node, opened through the VFS and asked with ioctls from user memory: chip
// and line information, a table of malformed and refused line requests, the values ioctls'
// masks, watching, the chip file's reads, and what the files answer once the chip is removed.
#include "tests/gpio/hlwd_env.h"

#include <tests/files/files_env.h>
#include <tests/shared/user_memory.h>

#include <vorel/anon_inodes.h>
#include <vorel/cdev.h>
#include <vorel/delay.h>
#include <vorel/file.h>
#include <vorel/ioctl.h>
#include <vorel/poll.h>
#include <vorel/read_write.h>
#include <vorel/seq_file.h>
#include <vorel/timekeeping.h>

#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/gpio.h>

using namespace gpio_test;

namespace {

// Set once anon_inode_init() has succeeded. It outlives a single test, so later tests in the same
// process skip that init; a failed init leaves it false and the next run tries again.
bool anon_up;

// Runs body inside the files test environment with a fresh tree, after bringing up what the
// character device needs. The set-up steps are guarded because the tests share one process:
// kernel_kobj and devices_kset are non-null once ksysfs_init() and driver_init() have run, so a
// second test does not repeat them. An ASSERT that fails inside body returns from body alone, so
// the settling below still happens.
void run_cdev(std::function<void(files_test::tree &)> body)
{
    files_test::run([&] {
        if (!anon_up)
            ASSERT_EQ(anon_inode_init(), 0);
        anon_up = true;
        if (!kernel_kobj)
            ksysfs_init();
        if (!devices_kset)
            driver_init();
        ensure_gpio_bus();
        files_test::tree t;
        body(t);
        // Final puts of files can be deferred, so they are run here while t still exists;
        // otherwise a file closed by body could be released after its tree was gone.
        files_test::settle_fput();
    });
}

// Makes a character device node for gdev in the tree's root and opens it by path, so the open goes
// through def_chr_fops and finds the chip by its device number. Returns the descriptor, or a
// negative error from ksys_open(). The caller closes it.
long open_dev(files_test::tree &t, gpio_device *gdev, int flags = O_RDWR)
{
    // Counts over the whole process, so two opens never ask for the same node name, even for the
    // same chip.
    static int nodes;
    std::string node = "gpiochip-node" + std::to_string(nodes++);
    dentry *d = t.add(t.R, node.c_str(), S_IFCHR | 0600, &def_chr_fops);
    d->d_inode->i_rdev = gdev->dev.devt;
    return ksys_open(files_test::upath(node.c_str()), flags, 0);
}
long open_chip(files_test::tree &t, test_chip &tc, int flags = O_RDWR) { return open_dev(t, tc.gc.gpiodev, flags); }

// Calls vfs_ioctl() on the file behind fd with arg untouched, which lets a test pass an unmapped
// address as well as a real one. fd must be open, and the reference taken by fget() is dropped
// before returning.
long ioctl_on(long fd, unsigned cmd, unsigned long arg)
{
    struct file *f = fget(unsigned(fd));
    long r = vfs_ioctl(f, cmd, arg);
    fput(f);
    return r;
}

// Sends *rec through user memory: the record is copied out, the ioctl runs on the user copy, and
// the copy is read back over *rec. The copy back happens on failure too, so after the call *rec
// holds whatever the ioctl left there, such as the new fd of a line request.
template <typename T> long ioctl_rec(long fd, unsigned cmd, T *rec)
{
    void *u = test_user::place(rec, sizeof *rec);
    long r = ioctl_on(fd, cmd, reinterpret_cast<unsigned long>(u));
    std::string back = test_user::read(u, sizeof *rec);
    std::memcpy(rec, back.data(), sizeof *rec);
    return r;
}

// Builds a request from a zeroed record, so padding, attributes and the event buffer size are all
// 0 unless a test sets them. The order of offsets matters: bit i of a values or attribute mask
// stands for the i-th offset given here, not for line i of the chip. The list must fit the
// record's 64 offsets.
gpio_line_request_record request_of(std::initializer_list<unsigned> offsets, u64 flags)
{
    gpio_line_request_record r = {};
    unsigned n = 0;
    for (unsigned o : offsets)
        r.offsets[n++] = o;
    r.num_lines = n;
    r.config.flags = flags;
    std::strcpy(r.consumer, "cdev-test");
    return r;
}

// Asks for the file's readiness at this moment. The null poll table means nothing is queued for a
// wakeup, so this never waits.
unsigned poll_of(long fd)
{
    struct file *f = fget(unsigned(fd));
    unsigned m = f->f_op->poll(f, nullptr);
    fput(f);
    return m;
}

constexpr u64 IN = GPIO_V2_LINE_FLAG_INPUT, OUT = GPIO_V2_LINE_FLAG_OUTPUT;

} // namespace

TEST(gpio_cdev, chip_and_line_information)
{
    run_cdev([](files_test::tree &t) {
        test_chip tc(8, "cdev-chip");
        ASSERT_EQ(tc.add(), 0);
        long fd = open_chip(t, tc);
        ASSERT_GE(fd, 0);
        gpio_chip_info_record ci = {};
        EXPECT_EQ(ioctl_rec(fd, GPIO_GET_CHIPINFO_IOCTL, &ci), 0);
        EXPECT_STREQ(ci.name, dev_name(&tc.gc.gpiodev->dev));
        EXPECT_STREQ(ci.label, "cdev-chip");
        EXPECT_EQ(ci.lines, 8u);

        gpio_line_request_record req = request_of({3}, OUT);
        ASSERT_EQ(ioctl_rec(fd, GPIO_V2_GET_LINE_IOCTL, &req), 0);
        gpio_line_info_record li = {};
        li.offset = 3;
        EXPECT_EQ(ioctl_rec(fd, GPIO_V2_GET_LINEINFO_IOCTL, &li), 0);
        EXPECT_STREQ(li.consumer, "cdev-test");
        EXPECT_EQ(li.flags, GPIO_V2_LINE_FLAG_USED | OUT);
        li = {};
        li.offset = 4;
        EXPECT_EQ(ioctl_rec(fd, GPIO_V2_GET_LINEINFO_IOCTL, &li), 0);
        EXPECT_STREQ(li.consumer, "");
        EXPECT_EQ(li.flags, IN);

        // Values through the request: set drives the chip, get reads it back.
        gpio_line_values_record lv = {1, 1};
        EXPECT_EQ(ioctl_rec(req.fd, GPIO_V2_LINE_SET_VALUES_IOCTL, &lv), 0);
        EXPECT_EQ(tc.value[3], 1);
        // bits goes in as 0, so the 1 expected below can come only from the ioctl reading the
        // line.
        lv = {0, 1};
        EXPECT_EQ(ioctl_rec(req.fd, GPIO_V2_LINE_GET_VALUES_IOCTL, &lv), 0);
        EXPECT_EQ(lv.bits, 1u);

        // Reconfiguring: a bad configuration changes nothing; an input stops being driven and
        // reads the level outside; back to output with its configured value.
        gpio_line_config_record lc = {};
        lc.flags = IN | OUT;
        EXPECT_EQ(ioctl_rec(req.fd, GPIO_V2_LINE_SET_CONFIG_IOCTL, &lc), -EINVAL);
        // The line was an output before the refused call and must still be one, so the flags have
        // to be checked before the chip is touched.
        EXPECT_EQ(tc.out[3], 1);
        lc.flags = IN;
        EXPECT_EQ(ioctl_rec(req.fd, GPIO_V2_LINE_SET_CONFIG_IOCTL, &lc), 0);
        EXPECT_EQ(tc.out[3], 0);
        // The outside level is set to 0 while the last driven value was 1. Reading 0 therefore
        // proves that the input level is returned and not the old output value; bits is preset to
        // 1 for the same reason.
        tc.level[3] = 0;
        lv = {1, 1};
        EXPECT_EQ(ioctl_rec(req.fd, GPIO_V2_LINE_GET_VALUES_IOCTL, &lv), 0);
        EXPECT_EQ(lv.bits, 0u);
        lc = {};
        lc.flags = OUT;
        lc.num_attrs = 1;
        lc.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
        lc.attrs[0].attr.values = 1;
        lc.attrs[0].mask = 1;
        EXPECT_EQ(ioctl_rec(req.fd, GPIO_V2_LINE_SET_CONFIG_IOCTL, &lc), 0);
        EXPECT_EQ(tc.out[3], 1);
        EXPECT_EQ(tc.value[3], 1);
        li = {};
        li.offset = 3;
        EXPECT_EQ(ioctl_rec(fd, GPIO_V2_GET_LINEINFO_IOCTL, &li), 0);
        EXPECT_EQ(li.flags, GPIO_V2_LINE_FLAG_USED | OUT);
        ksys_close(unsigned(req.fd));
        ksys_close(unsigned(fd));
        // Closing may only queue the release. Settling runs it, so both files have let go of the
        // chip before tc.remove().
        files_test::settle_fput();
        tc.remove();
    });
}

namespace {

// An input request of lines 0 to n - 1 (the count as given, the offsets up to 64).
gpio_line_request_record first_lines(unsigned n)
{
    gpio_line_request_record r = request_of({}, IN);
    r.num_lines = n;
    // Stops at 64 so that a count of 65 does not write past the offsets array; num_lines still
    // says 65, which is what the request is to be refused for.
    for (unsigned i = 0; i < n && i < 64; i++)
        r.offsets[i] = i;
    return r;
}

// The malformed and refused line requests on the chip behind fd (chip_lines lines; irqs: its
// lines have interrupts): each refused with its error, the line left free.
void refused_requests(long fd, unsigned chip_lines, bool irqs)
{
    // One refused request: what labels a failure, make fills in the whole record, and want is the
    // error expected.
    struct row {
        const char *what;
        std::function<void(gpio_line_request_record &)> make;
        long want;
    };
    // The makers return closures that assign the entire record. That is required, since the loop
    // below hands them an uninitialised one.
    auto lines = [](unsigned n) { return [n](gpio_line_request_record &r) { r = first_lines(n); }; };
    auto flags = [](u64 f) { return [f](gpio_line_request_record &r) { r = request_of({1}, f); }; };
    const row rows[] = {
        {"no lines", lines(0), -EINVAL},
        {"65 lines", lines(65), -EINVAL},
        {"request padding", [](gpio_line_request_record &r) { r = request_of({1}, IN); r.padding[2] = 1; }, -EINVAL},
        {"offset past the chip", [chip_lines](gpio_line_request_record &r) { r = request_of({chip_lines}, IN); },
         -EINVAL},
        {"used flag", flags(IN | GPIO_V2_LINE_FLAG_USED), -EINVAL},
        {"flag outside the set", flags(IN | 0x2000), -EINVAL},
        {"input and output", flags(IN | OUT), -EINVAL},
        {"output with a rising edge", flags(OUT | GPIO_V2_LINE_FLAG_EDGE_RISING), -EINVAL},
        {"hardware clock", flags(IN | GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE), -EOPNOTSUPP},
        {"pull-up and pull-down", flags(IN | GPIO_V2_LINE_FLAG_BIAS_PULL_UP | GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN),
         -EINVAL},
        {"bias disabled with a pull", flags(IN | GPIO_V2_LINE_FLAG_BIAS_DISABLED | GPIO_V2_LINE_FLAG_BIAS_PULL_UP),
         -EINVAL},
        {"bias without a direction", flags(GPIO_V2_LINE_FLAG_BIAS_PULL_UP), -EINVAL},
        {"open drain and open source", flags(OUT | GPIO_V2_LINE_FLAG_OPEN_DRAIN | GPIO_V2_LINE_FLAG_OPEN_SOURCE),
         -EINVAL},
        {"drive flag on an input", flags(IN | GPIO_V2_LINE_FLAG_OPEN_DRAIN), -EINVAL},
        {"11 attributes", [](gpio_line_request_record &r) { r = request_of({1}, IN); r.config.num_attrs = 11; },
         -EINVAL},
        {"config padding", [](gpio_line_request_record &r) { r = request_of({1}, IN); r.config.padding[0] = 1; },
         -EINVAL},
        {"attribute past the count",
         [](gpio_line_request_record &r) { r = request_of({1}, IN); r.config.attrs[3].mask = 1; }, -EINVAL},
        {"attribute padding",
         [](gpio_line_request_record &r) {
             r = request_of({1}, IN);
             r.config.num_attrs = 1;
             // The id is a known one, leaving the padding as the field to be refused.
             r.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
             r.config.attrs[0].attr.padding = 1;
         },
         -EINVAL},
        {"debounce on an output",
         [](gpio_line_request_record &r) {
             r = request_of({1}, OUT);
             r.config.num_attrs = 1;
             r.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_DEBOUNCE;
             r.config.attrs[0].attr.debounce_period_us = 10;
             // Mask bit 0 ties the debounce period to the first line of the request, which is an
             // output here.
             r.config.attrs[0].mask = 1;
         },
         -EINVAL},
        {"edge events with a one-event buffer",
         [](gpio_line_request_record &r) {
             // On the chip without interrupts an edge request gets -ENXIO, yet this row expects
             // -EINVAL there as well, so the buffer size has to be refused before the missing
             // interrupt is noticed.
             r = request_of({1}, IN | GPIO_V2_LINE_FLAG_EDGE_RISING);
             r.event_buffer_size = 1;
         },
         -EINVAL},
    };
    std::vector<row> all(std::begin(rows), std::end(rows));
    // With interrupts the same request would succeed, so the row is added just for chips that have
    // none.
    if (!irqs)
        all.push_back({"edge events on a line without an interrupt", flags(IN | GPIO_V2_LINE_FLAG_EDGE_RISING), -ENXIO});
    for (const row &c : all) {
        gpio_line_request_record r;
        c.make(r);
        EXPECT_EQ(ioctl_rec(fd, GPIO_V2_GET_LINE_IOCTL, &r), c.want) << c.what;
        gpio_line_info_record li = {};
        li.offset = 1;
        EXPECT_EQ(ioctl_rec(fd, GPIO_V2_GET_LINEINFO_IOCTL, &li), 0);
        EXPECT_EQ(li.flags & GPIO_V2_LINE_FLAG_USED, 0u) << c.what << ": the line is free again";
    }
}

} // namespace

TEST(gpio_cdev, malformed_and_refused_requests)
{
    run_cdev([](files_test::tree &t) {
        test_chip tc(64);
        ASSERT_EQ(tc.add(), 0);
        long fd = open_chip(t, tc);
        ASSERT_GE(fd, 0);
        refused_requests(fd, 64, false);
        EXPECT_EQ(ioctl_on(fd, GPIO_V2_GET_LINE_IOCTL, reinterpret_cast<unsigned long>(test_user::unmapped())), -EFAULT);
        EXPECT_EQ(ioctl_on(fd, 0xC100B4FF, 0), -EINVAL);

        // 64 lines succeed, and a line already held is busy.
        gpio_line_request_record all = first_lines(64);
        ASSERT_EQ(ioctl_rec(fd, GPIO_V2_GET_LINE_IOCTL, &all), 0);
        gpio_line_request_record again = request_of({5}, IN);
        EXPECT_EQ(ioctl_rec(fd, GPIO_V2_GET_LINE_IOCTL, &again), -EBUSY);

        // The values ioctls: no mask, or bits past the request, are refused.
        struct vrow {
            unsigned cmd;
            gpio_line_values_record v;
        };
        gpio_line_request_record two = {};
        ksys_close(unsigned(all.fd));
        files_test::settle_fput();
        two = request_of({2, 3}, OUT);
        ASSERT_EQ(ioctl_rec(fd, GPIO_V2_GET_LINE_IOCTL, &two), 0);
        // The first pair has an empty mask. The second uses mask 4, which is bit 2, while a
        // request of two lines has just bits 0 and 1.
        for (vrow v : {vrow{GPIO_V2_LINE_GET_VALUES_IOCTL, {0, 0}}, vrow{GPIO_V2_LINE_SET_VALUES_IOCTL, {0, 0}},
                       vrow{GPIO_V2_LINE_GET_VALUES_IOCTL, {0, 4}}, vrow{GPIO_V2_LINE_SET_VALUES_IOCTL, {4, 4}}})
            EXPECT_EQ(ioctl_rec(two.fd, v.cmd, &v.v), -EINVAL) << std::hex << v.cmd << " mask " << v.v.mask;
        EXPECT_EQ(ioctl_on(two.fd, GPIO_V2_LINE_GET_VALUES_IOCTL, reinterpret_cast<unsigned long>(test_user::unmapped())),
                  -EFAULT);
        gpio_line_values_record lv = {2, 3};
        EXPECT_EQ(ioctl_rec(two.fd, GPIO_V2_LINE_SET_VALUES_IOCTL, &lv), 0);
        EXPECT_EQ(tc.value[2], 0);
        EXPECT_EQ(tc.value[3], 1);
        ksys_close(unsigned(two.fd));
        ksys_close(unsigned(fd));
        files_test::settle_fput();
        tc.remove();
    });
}

TEST(gpio_cdev, the_hollywood_chip_refuses_the_same_requests)
{
    run_cdev([](files_test::tree &t) {
        // The machine is declared before the bound driver, so at the end of the body the driver
        // goes first and the machine it runs on goes last. The files are closed and settled before
        // either.
        hlwd_machine m(hlwd_tree({}));
        bound_gpio b(m);
        ASSERT_TRUE(b.gdev);
        long fd = open_dev(t, b.gdev);
        ASSERT_GE(fd, 0);
        // This chip has 32 lines with interrupts, so the table runs without its -ENXIO row.
        refused_requests(fd, 32, true);
        // A count of 33 is within the 64 a request may hold, so the refusal has to come from the
        // last offset, 32.
        gpio_line_request_record all = first_lines(33);
        EXPECT_EQ(ioctl_rec(fd, GPIO_V2_GET_LINE_IOCTL, &all), -EINVAL) << "line 32 is past the chip";
        ksys_close(unsigned(fd));
        files_test::settle_fput();
    });
}

TEST(gpio_cdev, watching_and_chip_reads)
{
    run_cdev([](files_test::tree &t) {
        test_chip tc(8);
        ASSERT_EQ(tc.add(), 0);
        // Non-blocking, so a read with no change waiting returns -EAGAIN instead of sleeping for
        // ever.
        long fd = open_chip(t, tc, O_RDWR | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        gpio_line_info_record li = {};
        li.offset = 2;
        EXPECT_EQ(ioctl_rec(fd, GPIO_V2_GET_LINEINFO_WATCH_IOCTL, &li), 0);
        EXPECT_EQ(ioctl_rec(fd, GPIO_V2_GET_LINEINFO_WATCH_IOCTL, &li), -EBUSY);
        li.padding[1] = 7;
        EXPECT_EQ(ioctl_rec(fd, GPIO_V2_GET_LINEINFO_IOCTL, &li), -EINVAL);
        li = {};
        li.offset = 8;
        EXPECT_EQ(ioctl_rec(fd, GPIO_V2_GET_LINEINFO_IOCTL, &li), -EINVAL);
        u32 off = 3;
        EXPECT_EQ(ioctl_rec(fd, GPIO_GET_LINEINFO_UNWATCH_IOCTL, &off), -EBUSY);
        off = 9;
        EXPECT_EQ(ioctl_rec(fd, GPIO_GET_LINEINFO_UNWATCH_IOCTL, &off), -EINVAL);

        char *ub = static_cast<char *>(test_user::place(nullptr, 1024));
        // A change record takes 288 bytes. A buffer one byte short is refused even though nothing
        // is queued, and a buffer of exactly one record gets as far as finding the queue empty.
        EXPECT_EQ(ksys_read(unsigned(fd), ub, 287), -EINVAL);
        EXPECT_EQ(ksys_read(unsigned(fd), ub, 288), -EAGAIN);
        EXPECT_EQ(poll_of(fd), 0u);

        // A request of the watched line and its release arrive as changes, in order.
        gpio_line_request_record req = request_of({2}, IN);
        ASSERT_EQ(ioctl_rec(fd, GPIO_V2_GET_LINE_IOCTL, &req), 0);
        ksys_close(unsigned(req.fd));
        files_test::settle_fput();
        // Waits for the work already queued here, so that the changes have reached the chip file
        // before it is polled and read.
        flush_workqueue(tc.gc.gpiodev->line_state_wq);
        EXPECT_EQ(poll_of(fd), unsigned(POLLIN | POLLRDNORM));
        std::vector<u32> types;
        for (;;) {
            // 1000 bytes have room for three whole records, 864 bytes. Reads hand out whole
            // records, so n must be a multiple of 288, and the loop goes on until the queue is
            // empty.
            vorel::ssize_t n = ksys_read(unsigned(fd), ub, 1000);
            if (n < 0) {
                EXPECT_EQ(n, -EAGAIN);
                break;
            }
            EXPECT_EQ(n % 288, 0);
            std::string b = test_user::read(ub, size_t(n));
            for (size_t at = 0; at < b.size(); at += 288) {
                gpio_line_info_changed_record c;
                std::memcpy(&c, b.data() + at, sizeof c);
                EXPECT_EQ(c.info.offset, 2u);
                types.push_back(c.event_type);
            }
        }
        ASSERT_FALSE(types.empty());
        // Other kinds of change may be reported between the two, so the test does not fix the
        // count: a request must be among them and the release must come last.
        EXPECT_NE(std::find(types.begin(), types.end(), u32(GPIO_V2_LINE_CHANGED_REQUESTED)), types.end());
        EXPECT_EQ(types.back(), u32(GPIO_V2_LINE_CHANGED_RELEASED));
        off = 2;
        EXPECT_EQ(ioctl_rec(fd, GPIO_GET_LINEINFO_UNWATCH_IOCTL, &off), 0);

        // After the chip goes, every operation of both files answers that it is gone.
        gpio_line_request_record held = request_of({4}, IN);
        ASSERT_EQ(ioctl_rec(fd, GPIO_V2_GET_LINE_IOCTL, &held), 0);
        // Both the chip file and the held request are still open here, unlike in the other tests,
        // which close their files before the chip goes. The closes at the end then run against a
        // removed chip.
        tc.remove();
        gpio_chip_info_record ci;
        EXPECT_EQ(ioctl_rec(fd, GPIO_GET_CHIPINFO_IOCTL, &ci), -ENODEV);
        EXPECT_EQ(ksys_read(unsigned(fd), ub, 288), -ENODEV);
        EXPECT_EQ(poll_of(fd), unsigned(POLLHUP | POLLERR));
        gpio_line_values_record lv = {0, 1};
        EXPECT_EQ(ioctl_rec(held.fd, GPIO_V2_LINE_GET_VALUES_IOCTL, &lv), -ENODEV);
        // 48 bytes is the size of one line event, so the read cannot be refused for a short
        // buffer.
        EXPECT_EQ(ksys_read(unsigned(held.fd), ub, 48), -ENODEV);
        EXPECT_EQ(poll_of(held.fd), unsigned(POLLHUP | POLLERR));
        ksys_close(unsigned(held.fd));
        ksys_close(unsigned(fd));
        files_test::settle_fput();
    });
}

TEST(gpio_cdev, edges_on_the_hollywood_chip_are_numbered_in_order)
{
    run_cdev([](files_test::tree &t) {
        hlwd_machine m(hlwd_tree({}));
        bound_gpio b(m);
        ASSERT_TRUE(b.gdev);
        long fd = open_dev(t, b.gdev);
        ASSERT_GE(fd, 0);
        const unsigned L = 12;
        // Starts the line low, so that the first change to high below is a real rising edge.
        m.gpio.set_input(L, false);
        gpio_line_request_record req = request_of({L}, IN | GPIO_V2_LINE_FLAG_EDGE_RISING);
        ASSERT_EQ(ioctl_rec(fd, GPIO_V2_GET_LINE_IOCTL, &req), 0);
        // Two rising edges (and the fall between them, which a rising-only request ignores).
        for (int i = 0; i < 2; i++) {
            m.gpio.set_input(L, true);
            // Interrupts are taken after each change of level, so one edge is handled before the
            // next one is made.
            take_interrupts();
            m.gpio.set_input(L, false);
            take_interrupts();
        }
        char *ub = static_cast<char *>(test_user::place(nullptr, 96));
        std::vector<gpio_line_event_record> got;
        // The request file is in blocking mode, so a read waits for an event. One read may return
        // one event or both; the buffer holds two, and the size check after the loop catches a
        // surplus.
        while (got.size() < 2) {
            vorel::ssize_t n = ksys_read(unsigned(req.fd), ub, 96);
            ASSERT_GT(n, 0);
            ASSERT_EQ(n % 48, 0);
            std::string bytes = test_user::read(ub, size_t(n));
            for (size_t at = 0; at < bytes.size(); at += 48) {
                gpio_line_event_record e;
                std::memcpy(&e, bytes.data() + at, sizeof e);
                got.push_back(e);
            }
        }
        ASSERT_EQ(got.size(), 2u);
        for (unsigned i = 0; i < 2; i++) {
            EXPECT_EQ(got[i].id, u32(GPIO_V2_LINE_EVENT_RISING_EDGE));
            EXPECT_EQ(got[i].offset, L);
            EXPECT_EQ(got[i].line_seqno, i + 1);
            EXPECT_EQ(got[i].seqno, i + 1) << "a one-line request numbers as the line";
        }
        // Equal stamps are accepted, as the two edges may fall within one tick of the clock.
        EXPECT_LE(got[0].timestamp_ns, got[1].timestamp_ns);
        ksys_close(unsigned(req.fd));
        ksys_close(unsigned(fd));
        files_test::settle_fput();
    });
}

TEST(gpio_cdev, software_debounce_reports_each_settled_change_once)
{
    run_cdev([](files_test::tree &t) {
        hlwd_machine m(hlwd_tree({}));
        bound_gpio b(m);
        ASSERT_TRUE(b.gdev);
        long fd = open_dev(t, b.gdev);
        ASSERT_GE(fd, 0);
        const unsigned L = 12;
        m.gpio.set_input(L, false);
        gpio_line_request_record req =
            request_of({L}, IN | GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING);
        req.config.num_attrs = 1;
        req.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_DEBOUNCE;
        // The period is in microseconds, so this is 10 ms.
        req.config.attrs[0].attr.debounce_period_us = 10000;
        req.config.attrs[0].mask = 1;
        ASSERT_EQ(ioctl_rec(fd, GPIO_V2_GET_LINE_IOCTL, &req), 0);
        gpio_line_info_record li = {};
        li.offset = L;
        EXPECT_EQ(ioctl_rec(fd, GPIO_V2_GET_LINEINFO_IOCTL, &li), 0);
        EXPECT_EQ(li.num_attrs, 1u);
        EXPECT_EQ(li.attrs[0].id, u32(GPIO_V2_LINE_ATTR_ID_DEBOUNCE));
        EXPECT_EQ(li.attrs[0].debounce_period_us, 10000u);
        // Bursts of bounces far shorter than the period, each settling to a new level.
        for (bool settle : {true, false}) {
            for (int i = 0; i < 3; i++) {
                m.gpio.set_input(L, settle);
                take_interrupts();
                m.gpio.set_input(L, !settle);
                take_interrupts();
            }
            m.gpio.set_input(L, settle);
            take_interrupts();
            // Four periods of 10 ms, long enough for the level to count as settled before the next
            // burst starts.
            msleep(40);
        }
        struct file *f = fget(unsigned(req.fd));
        // A missing event then fails the test with -EAGAIN instead of hanging it.
        f->f_flags |= O_NONBLOCK;
        fput(f);
        char *ub = static_cast<char *>(test_user::place(nullptr, 480));
        vorel::ssize_t n = ksys_read(unsigned(req.fd), ub, 480);
        // Two events of 48 bytes. The buffer has room for ten, so events left over from the
        // bounces would make n larger.
        ASSERT_EQ(n, 96) << "one event per settled change";
        std::string bytes = test_user::read(ub, 96);
        gpio_line_event_record e[2];
        std::memcpy(e, bytes.data(), sizeof e);
        EXPECT_EQ(e[0].id, u32(GPIO_V2_LINE_EVENT_RISING_EDGE));
        EXPECT_EQ(e[1].id, u32(GPIO_V2_LINE_EVENT_FALLING_EDGE));
        EXPECT_EQ(e[0].line_seqno, 1u);
        EXPECT_EQ(e[1].line_seqno, 2u);
        // The values ioctl reports the debounced level.
        gpio_line_values_record lv = {1, 1};
        EXPECT_EQ(ioctl_rec(req.fd, GPIO_V2_LINE_GET_VALUES_IOCTL, &lv), 0);
        // The last burst settled low; bits went in as 1, so the 0 was written by the ioctl.
        EXPECT_EQ(lv.bits, 0u);
        ksys_close(unsigned(req.fd));
        ksys_close(unsigned(fd));
        files_test::settle_fput();
    });
}

namespace {

// Every event a request's file holds now, read without blocking.
std::vector<gpio_line_event_record> drain(long req_fd)
{
    struct file *f = fget(unsigned(req_fd));
    f->f_flags |= O_NONBLOCK;
    fput(f);
    std::vector<gpio_line_event_record> got;
    char *ub = static_cast<char *>(test_user::place(nullptr, 48 * 64));
    for (;;) {
        vorel::ssize_t n = ksys_read(unsigned(req_fd), ub, 48 * 64);
        if (n == -EAGAIN)
            break;
        EXPECT_GT(n, 0);
        if (n <= 0)
            break;
        std::string bytes = test_user::read(ub, size_t(n));
        for (size_t at = 0; at < bytes.size(); at += 48) {
            gpio_line_event_record e;
            std::memcpy(&e, bytes.data() + at, sizeof e);
            got.push_back(e);
        }
    }
    return got;
}

// Calls the file's show_fdinfo() with a hand-made seq_file over a local buffer. The text has to
// fit in 512 bytes; m.count gives its length, so no terminator is relied on.
std::string fdinfo_of(long fd)
{
    char buf[512] = {};
    seq_file m = {};
    m.buf = buf;
    m.size = sizeof buf;
    struct file *f = fget(unsigned(fd));
    f->f_op->show_fdinfo(&m, f);
    fput(f);
    return std::string(buf, m.count);
}

} // namespace

// The event buffer holds 16 events a line when the request names no size, at most 1024 when
// it asks for more, and drops the oldest event when full; edge detection changes in place; the
// realtime clock flag stamps with the wall clock; the request file's fdinfo names the chip and
// its lines.
TEST(gpio_cdev, event_buffers_reconfiguration_clocks_and_fdinfo)
{
    run_cdev([](files_test::tree &t) {
        hlwd_machine m(hlwd_tree({}));
        bound_gpio b(m);
        ASSERT_TRUE(b.gdev);
        long fd = open_dev(t, b.gdev);
        ASSERT_GE(fd, 0);
        const unsigned L = 12;
        const u64 both = IN | GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;
        // Makes the given number of level changes, starting with a rise from low, and then leaves
        // the line low. An odd count ends high, so the last step adds one more edge; after an even
        // count it changes nothing. toggle(69) thus gives 70 edges and toggle(2) gives 2.
        auto toggle = [&](unsigned edges) {
            for (unsigned i = 0; i < edges; i++) {
                m.gpio.set_input(L, i % 2 == 0);
                take_interrupts();
            }
            m.gpio.set_input(L, false);
            take_interrupts();
        };
        // Besides the default and the upper limit, the last case shows a size of 3 being rounded
        // up to 4. In the first case only line L changes, yet it may fill all 64 places: the
        // buffer belongs to the request and is not divided among its lines.
        struct {
            std::initializer_list<unsigned> lines;
            u32 asked, held;
        } const cases[] = {
            {{L, 13, 14, 15}, 0, 64},
            {{L}, 5000, 1024},
            {{L}, 3, 4},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << "asked " << c.asked << " for " << c.lines.size() << " lines");
            m.gpio.set_input(L, false);
            take_interrupts();
            gpio_line_request_record req = request_of(c.lines, both);
            req.event_buffer_size = c.asked;
            ASSERT_EQ(ioctl_rec(fd, GPIO_V2_GET_LINE_IOCTL, &req), 0);
            // Six events more than the buffer holds: the first six are dropped.
            toggle(c.held + 5);
            std::vector<gpio_line_event_record> got = drain(req.fd);
            ASSERT_EQ(got.size(), c.held);
            EXPECT_EQ(got.front().line_seqno, 7u);
            EXPECT_EQ(got.back().line_seqno, c.held + 6);
            // Dropped events must leave no gap in what is kept, so the numbers have to run on one
            // by one.
            for (size_t i = 1; i < got.size(); i++)
                ASSERT_EQ(got[i].line_seqno, got[i - 1].line_seqno + 1);
            if (c.lines.size() == 4)
                EXPECT_EQ(fdinfo_of(req.fd), "gpio-chip:\t" + std::string(dev_name(&b.gdev->dev)) +
                                                 "\ngpio-line:\t12\ngpio-line:\t13\ngpio-line:\t14\ngpio-line:\t15\n");
            ksys_close(unsigned(req.fd));
            files_test::settle_fput();
        }

        // Edge detection changed in place: rising only, then falling only, then none.
        {
            m.gpio.set_input(L, false);
            take_interrupts();
            gpio_line_request_record req = request_of({L}, IN | GPIO_V2_LINE_FLAG_EDGE_RISING);
            ASSERT_EQ(ioctl_rec(fd, GPIO_V2_GET_LINE_IOCTL, &req), 0);
            // The first setting repeats the one requested, so reconfiguring without a change must
            // keep edges working too.
            const u64 settings[] = {IN | GPIO_V2_LINE_FLAG_EDGE_RISING, IN | GPIO_V2_LINE_FLAG_EDGE_FALLING, IN};
            std::vector<u32> ids;
            for (u64 f : settings) {
                gpio_line_config_record lc = {};
                lc.flags = f;
                ASSERT_EQ(ioctl_rec(req.fd, GPIO_V2_LINE_SET_CONFIG_IOCTL, &lc), 0);
                // One rise and one fall per setting. The three settings together should give one
                // rising id, one falling id and nothing for the last.
                toggle(2);
                for (const gpio_line_event_record &e : drain(req.fd))
                    ids.push_back(e.id);
            }
            EXPECT_EQ(ids, (std::vector<u32>{GPIO_V2_LINE_EVENT_RISING_EDGE, GPIO_V2_LINE_EVENT_FALLING_EDGE}));
            ksys_close(unsigned(req.fd));
            files_test::settle_fput();
        }

        // Timestamps on the wall clock with the realtime flag, on the monotonic one without;
        // the wall clock is set years ahead so the two cannot be confused.
        timespec64 wall = {1900000000, 0};
        ASSERT_EQ(do_settimeofday64(&wall), 0);
        for (bool realtime : {true, false}) {
            gpio_line_request_record req =
                request_of({L}, IN | GPIO_V2_LINE_FLAG_EDGE_RISING |
                                    (realtime ? GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME : 0));
            ASSERT_EQ(ioctl_rec(fd, GPIO_V2_GET_LINE_IOCTL, &req), 0);
            // The clock is read before the edge and again after its interrupt was taken, so the
            // event's stamp must lie between the two. With the clocks set far apart, a stamp from
            // the wrong one falls outside.
            u64 before = realtime ? ktime_get_real_ns() : ktime_get_ns();
            m.gpio.set_input(L, true);
            take_interrupts();
            u64 after = realtime ? ktime_get_real_ns() : ktime_get_ns();
            m.gpio.set_input(L, false);
            take_interrupts();
            std::vector<gpio_line_event_record> got = drain(req.fd);
            // The fall that resets the line is not reported, as the request asks for rising edges
            // alone.
            ASSERT_EQ(got.size(), 1u);
            EXPECT_GE(got[0].timestamp_ns, before) << (realtime ? "realtime" : "monotonic");
            EXPECT_LE(got[0].timestamp_ns, after) << (realtime ? "realtime" : "monotonic");
            ksys_close(unsigned(req.fd));
            files_test::settle_fput();
        }
        ksys_close(unsigned(fd));
        files_test::settle_fput();
    });
}
