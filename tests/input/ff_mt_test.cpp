// Force feedback and multitouch slots on the real input core: effect uploads, their owners
// and the access rules, the rumble a periodic-only device gets as a sine, the memoryless
// layer's timing on the kernel clock, its gain and repeat count; the slots' capabilities,
// tracking ids across their 16-bit wrap, the release of unreported contacts and the
// assignment of positions to slots.
#include "tests/input/input_env.h"

#include <vorel/bitops.h>
#include <vorel/delay.h>
#include <vorel/jiffies.h>

using namespace input_test;

namespace {

constexpr unsigned F = INPUT_TYPE_FF, A = INPUT_TYPE_ABS, K = INPUT_TYPE_KEY;

// Stand-ins for two open files: the core only compares them.
int file_a_obj, file_b_obj;
struct file *const file_a = reinterpret_cast<struct file *>(&file_a_obj);
struct file *const file_b = reinterpret_cast<struct file *>(&file_b_obj);

ff_effect rumble(u16 strong, u16 weak, u16 delay = 0, u16 length = 0)
{
    ff_effect e = {};
    e.type = INPUT_FF_RUMBLE;
    e.id = -1;
    e.replay.delay = delay;
    e.replay.length = length;
    e.u.rumble.strong_magnitude = strong;
    e.u.rumble.weak_magnitude = weak;
    return e;
}

// What the memoryless layer handed the driver, with the tick it did so.
struct play_log {
    struct entry {
        unsigned long at;
        u16 type, strong, weak;
    };
    std::vector<entry> calls;
    static int play(input_dev *dev, void *data, ff_effect *e)
    {
        auto *log = *static_cast<play_log **>(data);
        log->calls.push_back({jiffies, e->type, e->u.rumble.strong_magnitude, e->u.rumble.weak_magnitude});
        return 0;
    }
};

input_dev *memless_device(const char *name, play_log *log)
{
    return key_device(name, {}, [log](input_dev *dev) {
        __set_bit(INPUT_FF_RUMBLE, dev->ffbit);
        auto *data = static_cast<play_log **>(kmalloc(sizeof(play_log *), GFP_KERNEL));
        *data = log;
        ASSERT_EQ(input_ff_create_memless(dev, data, play_log::play), 0);
    });
}

} // namespace

// Creating the state: the effect-count bounds; periodic support declares rumble; the memoryless
// layer declares gain and, for a rumble device, periodic with three waveforms.
TEST(input_ff, create_bounds_and_declared_effects)
{
    run([] {
        input_dev *dev = input_allocate_device();
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(input_ff_create(dev, 0), -EINVAL);
        EXPECT_EQ(input_ff_create(dev, 97), -EINVAL);
        EXPECT_EQ(dev->ff, nullptr);
        __set_bit(INPUT_FF_PERIODIC, dev->ffbit);
        ASSERT_EQ(input_ff_create(dev, 96), 0);
        EXPECT_TRUE(test_bit(INPUT_TYPE_FF, dev->evbit));
        EXPECT_TRUE(test_bit(INPUT_FF_RUMBLE, dev->ffbit));
        EXPECT_FALSE(test_bit(INPUT_FF_RUMBLE, dev->ff->ffbit)); // not native
        input_free_device(dev);

        play_log log;
        input_dev *ml = memless_device("ff-declared", &log);
        for (unsigned code : {INPUT_FF_RUMBLE, INPUT_FF_PERIODIC, INPUT_FF_SINE, INPUT_FF_TRIANGLE, INPUT_FF_SQUARE, INPUT_FF_GAIN})
            EXPECT_TRUE(test_bit(code, ml->ffbit)) << code;
        EXPECT_FALSE(test_bit(INPUT_FF_SAW_UP, ml->ffbit));
        EXPECT_EQ(ml->ff->max_effects, 16);
        drop_device(ml);
    });
}

// A rumble on a device that plays only periodic effects is stored as a sine of period 50 with
// magnitude strong / 3 + weak / 6.
TEST(input_ff, rumble_on_periodic_only_device_becomes_sine)
{
    run([] {
        input_dev *dev = key_device("ff-periodic", {}, [](input_dev *d) {
            __set_bit(INPUT_FF_PERIODIC, d->ffbit);
            __set_bit(INPUT_FF_SINE, d->ffbit);
            ASSERT_EQ(input_ff_create(d, 4), 0);
        });
        ff_effect e = rumble(0x6000, 0x3000);
        ASSERT_EQ(input_ff_upload(dev, &e, file_a), 0);
        EXPECT_EQ(e.id, 0);
        const ff_effect &stored = dev->ff->effects[0];
        EXPECT_EQ(stored.type, INPUT_FF_PERIODIC);
        EXPECT_EQ(stored.u.periodic.waveform, INPUT_FF_SINE);
        EXPECT_EQ(stored.u.periodic.period, 50);
        EXPECT_EQ(stored.u.periodic.magnitude, 0x6000 / 3 + 0x3000 / 6);
        EXPECT_EQ(stored.u.periodic.offset, 0);
        EXPECT_EQ(stored.u.periodic.envelope.attack_length, 0);
        drop_device(dev);
    });
}

// Malformed uploads and erases, ownership, and a closing file's effects erased.
TEST(input_ff, upload_erase_errors_and_owners)
{
    run([] {
        input_dev *dev = key_device("ff-owners", {}, [](input_dev *d) {
            __set_bit(INPUT_FF_RUMBLE, d->ffbit);
            __set_bit(INPUT_FF_PERIODIC, d->ffbit);
            __set_bit(INPUT_FF_SQUARE, d->ffbit);
            ASSERT_EQ(input_ff_create(d, 2), 0);
        });
        ff_effect a = rumble(1, 1), b = rumble(2, 2);
        ASSERT_EQ(input_ff_upload(dev, &a, file_a), 0);
        ASSERT_EQ(input_ff_upload(dev, &b, file_b), 0);
        EXPECT_EQ(a.id, 0);
        EXPECT_EQ(b.id, 1);

        ff_effect unknown = rumble(1, 1);
        unknown.type = 0x40;
        ff_effect unsupported = rumble(1, 1);
        unsupported.type = INPUT_FF_CONSTANT;
        ff_effect bad_wave = rumble(1, 1);
        bad_wave.type = INPUT_FF_PERIODIC;
        bad_wave.u.periodic = {.waveform = 0x57};
        ff_effect lacking_wave = bad_wave;
        lacking_wave.u.periodic.waveform = INPUT_FF_SINE;
        ff_effect full = rumble(3, 3);
        ff_effect others = rumble(4, 4);
        others.id = 0;
        ff_effect type_change = bad_wave;
        type_change.u.periodic.waveform = INPUT_FF_SQUARE;
        type_change.id = 0;
        ff_effect past_end = rumble(1, 1);
        past_end.id = 2;
        const struct {
            const char *what;
            ff_effect *e;
            struct file *file;
            int err;
        } uploads[] = {
            {"unknown type", &unknown, file_a, -EINVAL},
            {"type the device lacks", &unsupported, file_a, -EINVAL},
            {"waveform out of range", &bad_wave, file_a, -EINVAL},
            {"waveform the device lacks", &lacking_wave, file_a, -EINVAL},
            {"new effect on a full device", &full, file_a, -ENOSPC},
            {"replacing another file's effect", &others, file_b, -EACCES},
            {"changing an effect's type", &type_change, file_a, -EINVAL},
            {"an id past the end", &past_end, file_a, -EINVAL},
        };
        for (auto &c : uploads)
            EXPECT_EQ(input_ff_upload(dev, c.e, c.file), c.err) << c.what;
        EXPECT_EQ(dev->ff->effects[0].u.rumble.strong_magnitude, 1); // nothing replaced

        const struct {
            int id;
            struct file *file;
            int err;
        } erases[] = {{0, file_b, -EACCES}, {5, file_a, -EINVAL}, {-1, file_a, -EINVAL}};
        for (auto &c : erases)
            EXPECT_EQ(input_ff_erase(dev, c.id, c.file), c.err) << c.id;
        EXPECT_EQ(dev->ff->effect_owners[0], file_a);

        // The owner replaces its own effect.
        ff_effect again = rumble(9, 9);
        again.id = 0;
        EXPECT_EQ(input_ff_upload(dev, &again, file_a), 0);
        EXPECT_EQ(dev->ff->effects[0].u.rumble.strong_magnitude, 9);

        // Closing file b erases its effect; file a's stays; the freed id is given again.
        EXPECT_EQ(input_ff_flush(dev, file_b), 0);
        EXPECT_EQ(dev->ff->effect_owners[1], nullptr);
        EXPECT_EQ(dev->ff->effect_owners[0], file_a);
        EXPECT_EQ(input_ff_erase(dev, 1, file_b), -EINVAL);
        ff_effect c = rumble(5, 5);
        EXPECT_EQ(input_ff_upload(dev, &c, file_b), 0);
        EXPECT_EQ(c.id, 1);
        EXPECT_EQ(input_ff_erase(dev, 0, file_a), 0);
        drop_device(dev);

        // No force feedback at all.
        input_dev *plain = key_device("ff-none", {30});
        ff_effect p = rumble(1, 1);
        EXPECT_EQ(input_ff_upload(plain, &p, file_a), -ENOSYS);
        EXPECT_EQ(input_ff_erase(plain, 0, file_a), -ENOSYS);
        drop_device(plain);
    });
}

// Delay 100 and length 200: the driver gets the rumble 100 ticks after the play request and
// a silent combination at 300; count 3 plays it three times, each after its own delay.
TEST(input_ff, memoryless_timing_and_count)
{
    run([] {
        for (int count : {1, 3}) {
            play_log log;
            input_dev *dev = memless_device("ff-timing", &log);
            ff_effect e = rumble(0x8000, 0x4000, 100, 200);
            ASSERT_EQ(input_ff_upload(dev, &e, file_a), 0);
            unsigned long t0 = jiffies;
            input_event(dev, F, unsigned(e.id), count);
            EXPECT_TRUE(log.calls.empty()); // still in its delay
            msleep(300 * count + 100);
            // The timer wheel may fire a timer this far out a few ticks late, never early;
            // each length is then measured from the play that really began.
            ASSERT_EQ(log.calls.size(), 2u * count);
            unsigned long start = t0;
            for (int i = 0; i < count; i++) {
                auto &on = log.calls[2 * i], &off = log.calls[2 * i + 1];
                EXPECT_EQ(on.strong, 0x8000);
                EXPECT_EQ(on.weak, 0x4000);
                EXPECT_GE(on.at - start, 100ul) << i;
                EXPECT_LE(on.at - start, 100ul + 100 / 8) << i;
                EXPECT_EQ(off.strong, 0);
                EXPECT_EQ(off.weak, 0);
                EXPECT_GE(off.at - on.at, 200ul) << i;
                EXPECT_LE(off.at - on.at, 200ul + 200 / 8) << i;
                start = off.at;
            }
            drop_device(dev);
        }
    });
}

// Gain 0x8000 halves the magnitudes; stopping a playing effect gives a silent combination.
TEST(input_ff, memoryless_gain_and_stop)
{
    run([] {
        play_log log;
        input_dev *dev = memless_device("ff-gain", &log);
        input_event(dev, F, INPUT_FF_GAIN, 0x8000);
        ff_effect e = rumble(0xffff, 0x8000);
        ASSERT_EQ(input_ff_upload(dev, &e, file_a), 0);
        input_event(dev, F, unsigned(e.id), 1);
        ASSERT_EQ(log.calls.size(), 1u);
        EXPECT_EQ(log.calls[0].type, INPUT_FF_RUMBLE);
        EXPECT_EQ(log.calls[0].strong, 0x8000);
        EXPECT_EQ(log.calls[0].weak, 0x4000);
        input_event(dev, F, unsigned(e.id), 0);
        ASSERT_EQ(log.calls.size(), 2u);
        EXPECT_EQ(log.calls[1].strong, 0);
        EXPECT_EQ(log.calls[1].weak, 0);
        // A gain above 0xffff and a play of an id nobody owns are ignored.
        input_event(dev, F, INPUT_FF_GAIN, 0x10000);
        input_event(dev, F, 7, 1);
        EXPECT_EQ(log.calls.size(), 2u);
        drop_device(dev);
    });
}

// Slot set-up: the pointer flag with 3 slots declares touch, finger, double and triple tap,
// not quad or quint tap; the slot and tracking axes get their ranges; the state once made
// keeps its size.
TEST(input_mt, init_slots_capabilities)
{
    run([] {
        input_dev *dev = input_allocate_device();
        input_set_abs_params(dev, 0x35, 0, 1000, 4, 0);
        input_set_abs_params(dev, 0x36, 0, 500, 4, 0);
        EXPECT_EQ(input_mt_init_slots(dev, 1025, INPUT_MT_POINTER), -EINVAL);
        EXPECT_EQ(input_mt_init_slots(dev, 0, INPUT_MT_POINTER), 0);
        EXPECT_EQ(dev->mt, nullptr);
        ASSERT_EQ(input_mt_init_slots(dev, 3, INPUT_MT_POINTER), 0);
        for (unsigned k : {325u, 330u, 333u, 334u})
            EXPECT_TRUE(test_bit(k, dev->keybit)) << k;
        for (unsigned k : {335u, 328u})
            EXPECT_FALSE(test_bit(k, dev->keybit)) << k;
        EXPECT_TRUE(test_bit(0, dev->propbit));
        EXPECT_FALSE(test_bit(1, dev->propbit));
        EXPECT_EQ(dev->absinfo[INPUT_ABS_MT_SLOT].maximum, 2);
        EXPECT_EQ(dev->absinfo[INPUT_ABS_MT_TRACKING_ID].maximum, 65535);
        // X and Y copied to the single-touch axes with fuzz 0; no pressure axis made.
        EXPECT_EQ(dev->absinfo[0].maximum, 1000);
        EXPECT_EQ(dev->absinfo[0].fuzz, 0);
        EXPECT_EQ(dev->absinfo[1].maximum, 500);
        EXPECT_FALSE(test_bit(0x18, dev->absbit));
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(input_mt_get_value(&dev->mt->slots[i], INPUT_ABS_MT_TRACKING_ID), -1);
        EXPECT_EQ(dev->mt->frame, 1u);
        EXPECT_EQ(input_mt_init_slots(dev, 3, 0), 0);
        EXPECT_EQ(input_mt_init_slots(dev, 4, 0), -EINVAL);
        input_free_device(dev);

        input_dev *ts = input_allocate_device();
        ASSERT_EQ(input_mt_init_slots(ts, 2, INPUT_MT_DIRECT | INPUT_MT_SEMI_MT | INPUT_MT_TRACK), 0);
        EXPECT_TRUE(test_bit(1, ts->propbit));
        EXPECT_TRUE(test_bit(3, ts->propbit));
        EXPECT_FALSE(test_bit(325, ts->keybit));
        EXPECT_NE(ts->mt->red, nullptr);
        input_free_device(ts);
    });
}

namespace {

input_dev *touch_device(const char *name, unsigned slots, unsigned flags)
{
    return key_device(name, {}, [=](input_dev *d) {
        input_set_abs_params(d, 0x35, 0, 1000, 0, 0);
        input_set_abs_params(d, 0x36, 0, 1000, 0, 0);
        ASSERT_EQ(input_mt_init_slots(d, slots, flags), 0);
    });
}

void contact(input_dev *dev, int slot, int x, int y)
{
    input_event(dev, A, INPUT_ABS_MT_SLOT, slot);
    input_mt_report_slot_state(dev, 0, true);
    input_event(dev, A, 0x35, x);
    input_event(dev, A, 0x36, y);
}

} // namespace

// Tracking ids wrap from 65535 to 0, and the pointer emulation still takes the older contact
// (id 65535) for X and Y; an unreported contact ends at the frame's end when dropping is on.
TEST(input_mt, tracking_ids_wrap_and_unused_slots_drop)
{
    run([] {
        rec_handler h("rec", "mt-");
        ASSERT_EQ(input_register_handler(&h.handler), 0);
        input_dev *dev = touch_device("mt-wrap", 3, INPUT_MT_POINTER | INPUT_MT_DROP_UNUSED);
        ASSERT_NE(h.first(), nullptr);
        dev->mt->trkid = 65535;
        contact(dev, 0, 100, 200);
        contact(dev, 1, 300, 400);
        input_mt_sync_frame(dev);
        input_sync(dev);
        EXPECT_EQ(input_mt_get_value(&dev->mt->slots[0], INPUT_ABS_MT_TRACKING_ID), 65535);
        EXPECT_EQ(input_mt_get_value(&dev->mt->slots[1], INPUT_ABS_MT_TRACKING_ID), 0);
        batch all = flat(h.first()->batches);
        auto last = [&](unsigned type, unsigned code) {
            int v = -99;
            for (auto &e : all)
                if (e.type == type && e.code == code)
                    v = e.value;
            return v;
        };
        EXPECT_EQ(last(A, 0), 100);
        EXPECT_EQ(last(A, 1), 200);
        EXPECT_EQ(last(K, 330), 1);
        EXPECT_EQ(last(K, 333), 1); // two fingers

        // The next frame reports only slot 0: slot 1 ends by itself.
        h.first()->batches.clear();
        input_event(dev, A, INPUT_ABS_MT_SLOT, 0);
        input_mt_report_slot_state(dev, 0, true);
        input_mt_sync_frame(dev);
        input_sync(dev);
        all = flat(h.first()->batches);
        // Slot 1 was the last one announced, so its end needs no new slot select.
        EXPECT_EQ(all.front(), (ev{A, INPUT_ABS_MT_TRACKING_ID, -1})) << ::testing::PrintToString(all);
        EXPECT_EQ(dev->absinfo[INPUT_ABS_MT_SLOT].value, 1);
        EXPECT_EQ(last(K, 325), 1); // one finger
        EXPECT_FALSE(input_mt_is_active(&dev->mt->slots[1]));
        EXPECT_TRUE(input_mt_is_active(&dev->mt->slots[0]));
        drop_device(dev);
        input_unregister_handler(&h.handler);
    });
}

// Assignment by distance: contacts that moved slightly keep their slots, a new far contact
// takes a free slot; the error cases; a slot found by its key.
TEST(input_mt, assign_slots_and_slot_by_key)
{
    run([] {
        input_dev *dev = touch_device("mt-assign", 3, INPUT_MT_DIRECT | INPUT_MT_TRACK);
        contact(dev, 0, 100, 100);
        contact(dev, 1, 500, 500);
        input_sync(dev);
        const input_mt_pos pos[] = {{502, 498}, {101, 103}, {900, 50}};
        int slots[3] = {9, 9, 9};
        ASSERT_EQ(input_mt_assign_slots(dev, slots, pos, 3, 50), 0);
        EXPECT_EQ(slots[0], 1);
        EXPECT_EQ(slots[1], 0);
        EXPECT_EQ(slots[2], 2);
        input_mt_pos four[4] = {};
        EXPECT_EQ(input_mt_assign_slots(dev, slots, four, 4, 50), -EINVAL);
        EXPECT_EQ(input_mt_assign_slots(dev, slots, pos, 0, 50), 0);

        input_dev *untracked = touch_device("mt-untracked", 2, INPUT_MT_DIRECT);
        EXPECT_EQ(input_mt_assign_slots(untracked, slots, pos, 1, 50), -ENXIO);
        // By key: a free slot not used in this frame takes the key, then is found by it.
        int s = input_mt_get_slot_by_key(untracked, 42);
        EXPECT_EQ(s, 0);
        input_event(untracked, A, INPUT_ABS_MT_SLOT, s);
        input_mt_report_slot_state(untracked, 0, true);
        EXPECT_EQ(input_mt_get_slot_by_key(untracked, 42), 0);
        EXPECT_EQ(input_mt_get_slot_by_key(untracked, 43), 1);
        drop_device(untracked);
        drop_device(dev);
    });
}

// A periodic effect on a rumble device plays as rumble on both motors, its magnitude scaled
// to the 16-bit range (0x4000 x 0xffff / 0x7fff); together with a rumble the magnitudes add.
TEST(input_ff, memoryless_periodic_played_as_rumble)
{
    run([] {
        play_log log;
        input_dev *dev = memless_device("ff-periodic-rumble", &log);
        ff_effect wave = {};
        wave.type = INPUT_FF_PERIODIC;
        wave.id = -1;
        wave.u.periodic.waveform = INPUT_FF_SINE;
        wave.u.periodic.period = 100;
        wave.u.periodic.magnitude = -0x4000; // the sign does not matter
        ASSERT_EQ(input_ff_upload(dev, &wave, file_a), 0);
        ff_effect r = rumble(0x1000, 0x2000);
        ASSERT_EQ(input_ff_upload(dev, &r, file_a), 0);
        input_event(dev, F, unsigned(wave.id), 1);
        ASSERT_EQ(log.calls.size(), 1u);
        EXPECT_EQ(log.calls[0].type, INPUT_FF_RUMBLE);
        EXPECT_EQ(log.calls[0].strong, 0x4000 * 0xffff / 0x7fff);
        EXPECT_EQ(log.calls[0].weak, 0x4000 * 0xffff / 0x7fff);
        input_event(dev, F, unsigned(r.id), 1);
        ASSERT_EQ(log.calls.size(), 2u);
        EXPECT_EQ(log.calls[1].strong, 0x4000 * 0xffff / 0x7fff + 0x1000);
        EXPECT_EQ(log.calls[1].weak, 0x4000 * 0xffff / 0x7fff + 0x2000);
        drop_device(dev);
    });
}
