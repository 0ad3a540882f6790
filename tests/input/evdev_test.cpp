// The event device on the booted kernel: test devices registered with the input core get
// their "event%d" devices from the real handler, whose nodes are opened through the VFS and
// read, written and asked with ioctls from user memory: short and empty reads, incomplete
// reports, overflow, grabs, masks, the clock switch, state reads, the device names past the
// legacy minors, and the refusals of bad requests.
#include "tests/input/chardev_env.h"

using namespace input_test;

namespace {

constexpr unsigned K = INPUT_TYPE_KEY, S = INPUT_TYPE_SYNC, R = INPUT_TYPE_REL;

// Runs body as process 1 in a test tree, with the driver core, the input core and the event
// device handler up.
void run_ev(std::function<void(files_test::tree &)> body) { run_chardev({evdev_init}, body); }

std::string evdev_name(input_dev *dev) { return handle_name(dev, "evdev"); }
input_handle *evdev_handle(input_dev *dev) { return handle_of(dev, "evdev"); }

// Opens the device's event node (a node of the tree with its number).
long open_event(files_test::tree &t, input_dev *dev, int flags = O_RDONLY) { return open_handle(t, dev, "evdev", flags); }

// A read of count bytes: the records read, or the error as the only element's value with type
// 0xffff.
batch read_records(long fd, size_t count = 4096)
{
    vorel::ssize_t n = ksys_read(unsigned(fd), ubuf(), count);
    if (n < 0)
        return {{0xffff, 0, int(n)}};
    std::string bytes = test_user::read(ubuf(), size_t(n));
    batch out;
    for (size_t at = 0; at + 16 <= bytes.size(); at += 16) {
        input_event_record r;
        vorel::memcpy(&r, bytes.data() + at, 16);
        out.push_back({r.type, r.code, r.value});
    }
    return out;
}
batch error(int e) { return {{0xffff, 0, e}}; }

input_dev *keys_and_rel(const char *name)
{
    return key_device(name, {30, 48}, [](input_dev *d) { input_set_capability(d, INPUT_TYPE_REL, 0); });
}

} // namespace

// Reads: 0 bytes give 0 on a blocking file without waiting and -EAGAIN on a non-blocking one
// with nothing complete; 8 bytes are -EINVAL; an incomplete report is not readable; a read
// takes whole records only; after the device goes away reads and ioctls are -ENODEV.
TEST(evdev_read, short_empty_and_incomplete_reads_and_the_device_gone)
{
    run_ev([](files_test::tree &t) {
        input_dev *dev = keys_and_rel("ev-read");
        long fd = open_event(t, dev);
        long nb = open_event(t, dev, O_RDONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        ASSERT_GE(nb, 0);
        EXPECT_EQ(ksys_read(unsigned(fd), ubuf(), 0), 0);
        EXPECT_EQ(read_records(nb, 0), error(-EAGAIN));
        EXPECT_EQ(read_records(fd, 8), error(-EINVAL));
        report(dev, {{K, 30, 1}});
        EXPECT_EQ(read_records(nb), error(-EAGAIN)) << "only an incomplete report";
        report(dev, {{S, 0, 0}});
        EXPECT_EQ(read_records(nb, 24), (batch{{K, 30, 1}})) << "whole records only";
        EXPECT_EQ(read_records(nb), (batch{{S, 0, 0}}));
        report(dev, {{K, 30, 0}, {S, 0, 0}});
        EXPECT_EQ(read_records(fd), (batch{{K, 30, 1}, {S, 0, 0}, {K, 30, 0}, {S, 0, 0}}));

        drop_device(dev);
        EXPECT_EQ(read_records(fd), error(-ENODEV));
        EXPECT_EQ(read_records(fd, 0), error(-ENODEV));
        EXPECT_EQ(ioctl_int(fd, EVDEV_GET_VERSION, 0), -ENODEV);
        ksys_close(unsigned(fd));
        ksys_close(unsigned(nb));
    });
}

// A reader that falls 64 records behind keeps only the dropped-events record and the newest.
TEST(evdev_read, overflow_leaves_the_dropped_record_and_the_newest)
{
    run_ev([](files_test::tree &t) {
        // A key device's reports hold at most 8 values: 8 x 8 gives the smallest ring, 64.
        input_dev *dev = key_device("ev-overflow", {30});
        long fd = open_event(t, dev, O_RDONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        for (int i = 0; i < 32; i++)
            report(dev, {{K, 30, (i + 1) % 2}, {S, 0, 0}});
        EXPECT_EQ(read_records(fd), (batch{{S, 3, 0}, {S, 0, 0}}));
        EXPECT_EQ(read_records(fd), error(-EAGAIN));
        ksys_close(unsigned(fd));
        drop_device(dev);
    });
}

// A grab by one reader stops delivery to the others; a second grab is -EBUSY, a release by a
// reader that does not hold it -EINVAL; the release restores delivery; a revoke ends a
// reader's grab and every later operation of it.
TEST(evdev_grab, the_grabbing_reader_alone_receives_until_it_releases)
{
    run_ev([](files_test::tree &t) {
        input_dev *dev = keys_and_rel("ev-grab");
        long a = open_event(t, dev, O_RDONLY | O_NONBLOCK), b = open_event(t, dev, O_RDONLY | O_NONBLOCK);
        EXPECT_EQ(ioctl_on(a, EVDEV_GRAB, 1), 0);
        EXPECT_EQ(ioctl_on(b, EVDEV_GRAB, 1), -EBUSY);
        EXPECT_EQ(ioctl_on(b, EVDEV_GRAB, 0), -EINVAL);
        report(dev, {{K, 48, 1}, {S, 0, 0}});
        EXPECT_EQ(read_records(a), (batch{{K, 48, 1}, {S, 0, 0}}));
        EXPECT_EQ(read_records(b), error(-EAGAIN));
        EXPECT_EQ(ioctl_on(a, EVDEV_GRAB, 0), 0);
        report(dev, {{K, 48, 0}, {S, 0, 0}});
        EXPECT_EQ(read_records(a), (batch{{K, 48, 0}, {S, 0, 0}}));
        EXPECT_EQ(read_records(b), (batch{{K, 48, 0}, {S, 0, 0}}));
        // A revoked reader (the argument must be 0) loses its grab and fails from then on.
        EXPECT_EQ(ioctl_on(b, EVDEV_GRAB, 1), 0);
        EXPECT_EQ(ioctl_on(b, EVDEV_REVOKE, 1), -EINVAL);
        EXPECT_EQ(ioctl_on(b, EVDEV_REVOKE, 0), 0);
        EXPECT_EQ(read_records(b), error(-ENODEV));
        EXPECT_EQ(ioctl_on(b, EVDEV_GRAB, 1), -ENODEV);
        report(dev, {{K, 48, 1}, {S, 0, 0}});
        EXPECT_EQ(read_records(a), (batch{{K, 48, 1}, {S, 0, 0}})) << "the grab went with the revoke";
        ksys_close(unsigned(b));
        b = open_event(t, dev, O_RDONLY | O_NONBLOCK);
        // A grab dies with its file.
        EXPECT_EQ(ioctl_on(a, EVDEV_GRAB, 1), 0);
        ksys_close(unsigned(a));
        files_test::settle_fput();
        EXPECT_EQ(ioctl_on(b, EVDEV_GRAB, 1), 0);
        ksys_close(unsigned(b));
        drop_device(dev);
    });
}

// Masking type 1 hides key records but never end-of-report records; an end of report with
// nothing before it in the reader's buffer is not queued; the mask reads back, and a missing
// mask reads as all ones with the rest of the buffer cleared.
TEST(evdev_masks, a_key_mask_hides_keys_and_lone_reports)
{
    run_ev([](files_test::tree &t) {
        input_dev *dev = keys_and_rel("ev-mask");
        long fd = open_event(t, dev, O_RDONLY | O_NONBLOCK);
        std::string none(96, '\0');
        void *codes = test_user::place(none.data(), none.size());
        input_mask_record m = {INPUT_TYPE_KEY, 96, reinterpret_cast<unsigned long>(codes)};
        EXPECT_EQ(ioctl_mem(fd, EVDEV_SET_MASK, &m, sizeof m), 0);
        report(dev, {{K, 30, 1}, {R, 0, 5}, {S, 0, 0}});
        report(dev, {{K, 30, 0}, {S, 0, 0}});
        EXPECT_EQ(read_records(fd), (batch{{R, 0, 5}, {S, 0, 0}}));

        // Reading back: the set mask (zero), then a type without a mask: all ones, the rest 0.
        std::string junk(16, 'x');
        void *back = test_user::place(junk.data(), junk.size());
        input_mask_record get = {INPUT_TYPE_KEY, 16, reinterpret_cast<unsigned long>(back)};
        EXPECT_EQ(ioctl_mem(fd, EVDEV_GET_MASK, &get, sizeof get), 0);
        EXPECT_EQ(test_user::read(back, 16), std::string(16, '\0'));
        test_user::write(back, junk.data(), 16);
        get = {INPUT_TYPE_MISC, 16, reinterpret_cast<unsigned long>(back)};
        EXPECT_EQ(ioctl_mem(fd, EVDEV_GET_MASK, &get, sizeof get), 0);
        EXPECT_EQ(test_user::read(back, 16), std::string(4, '\xff') + std::string(12, '\0')) << "one word of 8 codes";
        // A size that is not whole words is refused; a type without a mask is ignored.
        input_mask_record odd = {INPUT_TYPE_KEY, 6, reinterpret_cast<unsigned long>(codes)};
        EXPECT_EQ(ioctl_mem(fd, EVDEV_SET_MASK, &odd, sizeof odd), -EINVAL);
        input_mask_record nomask = {INPUT_TYPE_REPEAT, 6, reinterpret_cast<unsigned long>(codes)};
        EXPECT_EQ(ioctl_mem(fd, EVDEV_SET_MASK, &nomask, sizeof nomask), 0);
        ksys_close(unsigned(fd));
        drop_device(dev);
    });
}

// Selecting the boot-time clock with records queued discards them and queues one dropped-events
// record; the same clock again changes nothing; other clocks are -EINVAL.
TEST(evdev_clock, a_clock_change_replaces_the_queue_with_a_dropped_record)
{
    run_ev([](files_test::tree &t) {
        input_dev *dev = keys_and_rel("ev-clock");
        long fd = open_event(t, dev, O_RDONLY | O_NONBLOCK);
        report(dev, {{K, 30, 1}, {S, 0, 0}, {K, 30, 0}});
        EXPECT_EQ(ioctl_int(fd, EVDEV_SET_CLOCK, EVDEV_CLOCK_BOOTTIME), 0);
        // The dropped-events record stands alone at the start; the next report completes it.
        EXPECT_EQ(read_records(fd), error(-EAGAIN));
        report(dev, {{S, 0, 0}});
        EXPECT_EQ(read_records(fd), (batch{{S, 3, 0}, {K, 30, 0}, {S, 0, 0}}));
        report(dev, {{K, 48, 1}, {S, 0, 0}});
        EXPECT_EQ(ioctl_int(fd, EVDEV_SET_CLOCK, EVDEV_CLOCK_BOOTTIME), 0);
        EXPECT_EQ(read_records(fd), (batch{{K, 48, 1}, {S, 0, 0}})) << "the same clock: kept";
        EXPECT_EQ(ioctl_int(fd, EVDEV_SET_CLOCK, 5), -EINVAL);
        ksys_close(unsigned(fd));
        drop_device(dev);
    });
}

// Reading the key state removes the queued key records, and the reports left empty with them.
TEST(evdev_state, a_key_state_read_removes_queued_key_records)
{
    run_ev([](files_test::tree &t) {
        input_dev *dev = keys_and_rel("ev-state");
        long fd = open_event(t, dev, O_RDONLY | O_NONBLOCK);
        report(dev, {{K, 30, 1}, {R, 0, 5}, {S, 0, 0}});
        report(dev, {{K, 48, 1}, {S, 0, 0}});
        report(dev, {{R, 0, -2}, {S, 0, 0}});
        std::string bits;
        EXPECT_EQ(ioctl_mem(fd, EVDEV_GET_KEY_STATE(96), std::string(96, '\0').data(), 96, &bits), 96);
        u32 word;
        vorel::memcpy(&word, bits.data(), 4);
        EXPECT_EQ(word, (1u << 30));
        vorel::memcpy(&word, bits.data() + 4, 4);
        EXPECT_EQ(word, (1u << 16));
        EXPECT_EQ(read_records(fd), (batch{{R, 0, 5}, {S, 0, 0}, {R, 0, -2}, {S, 0, 0}}));
        ksys_close(unsigned(fd));
        drop_device(dev);
    });
}

// Names run from event0 to event31 on the legacy minors 64-95 and continue at event256.
TEST(evdev_names, legacy_minors_then_dynamic_ones)
{
    run_ev([](files_test::tree &) {
        std::vector<input_dev *> devs;
        for (int i = 0; i < 33; i++)
            devs.push_back(key_device("ev-many", {30}));
        for (int i = 0; i < 32; i++) {
            EXPECT_EQ(evdev_name(devs[size_t(i)]), "event" + std::to_string(i));
            EXPECT_EQ(devt_of(evdev_name(devs[size_t(i)])), MKDEV(13, unsigned(64 + i)));
        }
        EXPECT_EQ(evdev_name(devs[32]), "event256");
        EXPECT_EQ(devt_of("event256"), MKDEV(13, 256));
        for (input_dev *d : devs)
            drop_device(d);
    });
}

// The description ioctls and the refusals of bad requests: bitmaps of unknown types, lengths
// past a bitmap, keymap writes out of range, partial writes, missing strings.
TEST(evdev_ioctl, descriptions_and_bad_requests)
{
    run_ev([](files_test::tree &t) {
        static u8 map[2] = {30, 48};
        input_dev *dev = key_device("ev-ioctl", {30, 48}, [](input_dev *d) {
            d->keycode = map;
            d->keycodesize = 1;
            d->keycodemax = 2;
            input_set_abs_params(d, 0, 0, 255, 8, 8);
        });
        long fd = open_event(t, dev, O_RDWR | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        std::string out;
        EXPECT_EQ(ioctl_mem(fd, EVDEV_GET_VERSION, "\0\0\0\0", 4, &out), 0);
        int version;
        vorel::memcpy(&version, out.data(), 4);
        EXPECT_EQ(version, 0x00010001);
        EXPECT_EQ(ioctl_mem(fd, EVDEV_GET_NAME(64), std::string(64, '\0').data(), 64, &out), 9);
        EXPECT_EQ(out.substr(0, 9), std::string("ev-ioctl\0", 9));
        EXPECT_EQ(ioctl_mem(fd, EVDEV_GET_NAME(4), "xxxx", 4, &out), 4);
        EXPECT_EQ(out, "ev-i");
        EXPECT_EQ(ioctl_mem(fd, EVDEV_GET_PHYS(8), "xxxxxxxx", 8), -ENOENT);

        const struct {
            unsigned cmd;
            long result;
        } bits[] = {
            {EVDEV_GET_BITS(0, 4), 4},    {EVDEV_GET_BITS(1, 200), 96}, {EVDEV_GET_BITS(1, 8), 8},
            {EVDEV_GET_BITS(3, 64), 8},   {EVDEV_GET_BITS(6, 64), -EINVAL}, {EVDEV_GET_BITS(0x1f, 64), -EINVAL},
            {EVDEV_GET_BITS(0x13, 64), -EINVAL},
        };
        for (auto &b : bits)
            EXPECT_EQ(ioctl_mem(fd, b.cmd, std::string(256, '\0').data(), 256), b.result) << std::hex << b.cmd;

        axis_info abs = {};
        EXPECT_EQ(ioctl_mem(fd, EVDEV_GET_ABS(0), &abs, sizeof abs, &out), 0);
        vorel::memcpy(&abs, out.data(), sizeof abs);
        EXPECT_EQ(abs.maximum, 255);
        EXPECT_EQ(abs.fuzz, 8);
        EXPECT_EQ(ioctl_mem(fd, EVDEV_SET_ABS(INPUT_ABS_MT_SLOT), &abs, sizeof abs), -EINVAL);

        unsigned codes[2] = {1, 0};
        EXPECT_EQ(ioctl_mem(fd, EVDEV_GET_KEYCODE, codes, sizeof codes, &out), 0);
        vorel::memcpy(codes, out.data(), sizeof codes);
        EXPECT_EQ(codes[1], 48u);
        const struct {
            unsigned scancode, keycode;
            long result;
        } writes[] = {{0, 0x300, -EINVAL}, {2, 57, -EINVAL}, {0, 0x2ff, -EINVAL} /* too big for a byte map */,
                      {1, 57, 0}};
        for (auto &w : writes) {
            unsigned c[2] = {w.scancode, w.keycode};
            EXPECT_EQ(ioctl_mem(fd, EVDEV_SET_KEYCODE, c, sizeof c), w.result) << w.scancode << " " << w.keycode;
        }
        EXPECT_EQ(map[1], 57);
        EXPECT_EQ(ioctl_on(fd, 0x4004450f, 0), -EINVAL) << "an unknown number";
        EXPECT_EQ(ioctl_int(fd, EVDEV_GET_REPEAT, 0), -ENOSYS) << "no type 20";

        // Writes: whole records only; less than one is -EINVAL.
        input_event_record recs[2] = {{0, 0, K, 57, 1}, {0, 0, S, 0, 0}};
        char buf[40] = {};
        vorel::memcpy(buf, recs, sizeof recs);
        void *w = test_user::place(buf, sizeof buf);
        EXPECT_EQ(ksys_write(unsigned(fd), static_cast<char *>(w), 8), -EINVAL);
        EXPECT_EQ(ksys_write(unsigned(fd), static_cast<char *>(w), 20), 16);
        EXPECT_TRUE(test_bit(57, dev->key));
        EXPECT_EQ(ksys_write(unsigned(fd), static_cast<char *>(w) + 16, 16), 16);
        EXPECT_EQ(read_records(fd), (batch{{K, 57, 1}, {S, 0, 0}}));
        ksys_close(unsigned(fd));
        drop_device(dev);
    });
}

// Effects through the event device: the upload writes the id back into the caller's record,
// a full device answers -ENOSPC, another file may neither replace nor erase the effect
// (-EACCES), a missing id is -EINVAL, a record of the wrong size is -EFAULT, the effect count
// is the device's; closing the owner erases its effect, so the other file then gets the id.
TEST(evdev, force_feedback_effects_through_files)
{
    run_ev([](files_test::tree &t) {
        input_dev *dev = key_device("ev-ff", {30}, [](input_dev *d) {
            __set_bit(INPUT_FF_RUMBLE, d->ffbit);
            ASSERT_EQ(input_ff_create(d, 1), 0);
        });
        long a = open_event(t, dev, O_RDWR), b = open_event(t, dev, O_RDWR);
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
        int count = 0;
        std::string out;
        EXPECT_EQ(ioctl_mem(a, EVDEV_FF_EFFECTS, &count, sizeof count, &out), 0);
        vorel::memcpy(&count, out.data(), sizeof count);
        EXPECT_EQ(count, 1);

        ff_effect e = {};
        e.type = INPUT_FF_RUMBLE;
        e.id = -1;
        e.u.rumble.strong_magnitude = 100;
        ASSERT_EQ(ioctl_mem(a, EVDEV_FF_UPLOAD, &e, sizeof e, &out), 0);
        ff_effect back;
        vorel::memcpy(&back, out.data(), sizeof back);
        EXPECT_EQ(back.id, 0);

        ff_effect replace = back, fresh = e, unknown = e;
        unknown.type = 0x4f;
        const struct {
            const char *what;
            long fd;
            unsigned cmd;
            const ff_effect *effect; // null: erase of arg
            unsigned long arg;
            long result;
        } cases[] = {
            {"new effect on a full device", b, EVDEV_FF_UPLOAD, &fresh, 0, -ENOSPC},
            {"replacing another file's effect", b, EVDEV_FF_UPLOAD, &replace, 0, -EACCES},
            {"unknown effect type", a, EVDEV_FF_UPLOAD, &unknown, 0, -EINVAL},
            {"record of the wrong size", a, _IOC(_IOC_WRITE, 'E', 0x80, 40), &fresh, 0, -EFAULT},
            {"erasing another file's effect", b, EVDEV_FF_ERASE, nullptr, 0, -EACCES},
            {"erasing a missing id", a, EVDEV_FF_ERASE, nullptr, 3, -EINVAL},
        };
        for (auto &c : cases) {
            long r = c.effect ? ioctl_mem(c.fd, c.cmd, c.effect, sizeof(ff_effect)) : ioctl_on(c.fd, c.cmd, c.arg);
            EXPECT_EQ(r, c.result) << c.what;
        }
        EXPECT_EQ(dev->ff->effect_owners[0] != nullptr, true);

        ksys_close(unsigned(a));
        files_test::settle_fput();
        EXPECT_EQ(dev->ff->effect_owners[0], nullptr);
        EXPECT_EQ(ioctl_mem(b, EVDEV_FF_UPLOAD, &fresh, sizeof fresh), 0);
        EXPECT_EQ(ioctl_on(b, EVDEV_FF_ERASE, 0), 0);
        ksys_close(unsigned(b));
        drop_device(dev);

        // A device without force feedback.
        input_dev *plain = key_device("ev-noff", {30});
        long p = open_event(t, plain, O_RDWR);
        EXPECT_EQ(ioctl_mem(p, EVDEV_FF_UPLOAD, &fresh, sizeof fresh), -ENOSYS);
        EXPECT_EQ(ioctl_on(p, EVDEV_FF_ERASE, 0), -ENOSYS);
        EXPECT_EQ(ioctl_mem(p, EVDEV_FF_EFFECTS, &count, sizeof count, &out), 0);
        vorel::memcpy(&count, out.data(), sizeof count);
        EXPECT_EQ(count, 0);
        ksys_close(unsigned(p));
        drop_device(plain);
    });
}
