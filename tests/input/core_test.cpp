// The input core on the booted kernel: what the event filter lets through (repeated presses,
// fuzz, the slot announcement, unsupported codes), how batches are cut at capacity, grabs and
// injected events, handler registration checks, the release of held keys at unregistration,
// the autorepeat defaults and when the repeat timer runs, and keymap reads and writes.
#include "tests/input/input_env.h"

#include <vorel/bitops.h>
#include <vorel/delay.h>
#include <vorel/errno.h>
#include <vorel/jiffies.h>
#include <vorel/timer.h>

using namespace input_test;

namespace {

constexpr unsigned K = INPUT_TYPE_KEY, S = INPUT_TYPE_SYNC, A = INPUT_TYPE_ABS;

} // namespace

// A key reported twice reaches the handler once; value 2 always passes; an end of report with
// nothing else pending delivers nothing, one changed value and an end of report deliver both;
// codes the device lacks and types it lacks are dropped.
TEST(input_filter, repeated_keys_lone_reports_and_unsupported_codes)
{
    run([] {
        rec_handler h("rec", "filter");
        ASSERT_EQ(input_register_handler(&h.handler), 0);
        input_dev *dev = key_device("filter-keys", {30, 48});
        ASSERT_NE(h.first(), nullptr);
        const struct {
            std::vector<ev> in;
            batch out; // empty: no batch at all
        } cases[] = {
            {{{S, 0, 0}}, {}},
            {{{K, 30, 1}, {S, 0, 0}}, {{K, 30, 1}, {S, 0, 0}}},
            {{{K, 30, 1}, {S, 0, 0}}, {}},                       // the same press again
            {{{K, 30, 2}, {S, 0, 0}}, {{K, 30, 2}, {S, 0, 0}}},  // autorepeat always passes
            {{{K, 31, 1}, {S, 0, 0}}, {}},                       // a code it lacks
            {{{A, 0, 7}, {S, 0, 0}}, {}},                        // a type it lacks
            {{{K, 30, 0}, {K, 48, 5}, {S, 0, 0}}, {{K, 30, 0}, {K, 48, 5}, {S, 0, 0}}},
        };
        int i = 0;
        for (auto &c : cases) {
            h.first()->batches.clear();
            for (auto &v : c.in)
                input_event(dev, v.type, v.code, v.value);
            if (c.out.empty())
                EXPECT_TRUE(h.first()->batches.empty()) << "case " << i;
            else
                EXPECT_EQ(h.first()->batches, std::vector<batch>{c.out}) << "case " << i;
            i++;
        }
        drop_device(dev);
        input_unregister_handler(&h.handler);
    });
}

// Axis values within half the fuzz stay, within the fuzz move a quarter, within twice the fuzz
// half-way; others are taken; an unchanged result is dropped.
TEST(input_filter, fuzz_pulls_close_values_toward_the_old_one)
{
    run([] {
        rec_handler h("rec", "fuzz");
        ASSERT_EQ(input_register_handler(&h.handler), 0);
        input_dev *dev = input_allocate_device();
        dev->name = "fuzz-stick";
        input_set_abs_params(dev, 0, 0, 255, 8, 8);
        ASSERT_EQ(input_register_device(dev), 0);
        const struct {
            int old_value, in;
            int out; // -1: dropped
        } cases[] = {
            {100, 103, -1},  // strictly within 4
            {100, 97, -1},
            {100, 96, 99},   // 4 away is not strictly within 4
            {100, 104, 101}, // within 8: (3 * 100 + 104) / 4
            {100, 107, 101},
            {100, 108, 104}, // within 16: (100 + 108) / 2
            {100, 115, 107},
            {100, 116, 116}, // taken as it is
            {100, 84, 84},
            {100, 100, -1},
        };
        for (auto &c : cases) {
            dev->absinfo[0].value = c.old_value;
            h.first()->batches.clear();
            input_report_abs(dev, 0, c.in);
            input_sync(dev);
            if (c.out < 0) {
                EXPECT_TRUE(h.first()->batches.empty()) << c.old_value << " -> " << c.in;
            } else {
                EXPECT_EQ(h.first()->batches, (std::vector<batch>{{{A, 0, c.out}, {S, 0, 0}}}))
                    << c.old_value << " -> " << c.in;
                EXPECT_EQ(dev->absinfo[0].value, c.out);
            }
        }
        input_unregister_device(dev);
        input_unregister_handler(&h.handler);
    });
}

// With the default capacity of 10, the eighth pending value makes the core deliver the eight
// with its own end of report (value 1); the rest of the report follows in the next batch, which
// the driver's end of report closes.
TEST(input_filter, a_long_report_is_cut_at_the_batch_capacity)
{
    run([] {
        rec_handler h("rec", "long");
        ASSERT_EQ(input_register_handler(&h.handler), 0);
        input_dev *dev = key_device("long-keys", {2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
        EXPECT_EQ(dev->max_vals, 10u);
        for (unsigned k = 2; k <= 11; k++)
            input_report_key(dev, k, 1);
        ASSERT_EQ(h.first()->batches.size(), 1u) << "delivered at the eighth value";
        batch first;
        for (unsigned k = 2; k <= 9; k++)
            first.push_back({K, k, 1});
        first.push_back({S, 0, 1});
        EXPECT_EQ(h.first()->batches[0], first);
        input_sync(dev);
        ASSERT_EQ(h.first()->batches.size(), 2u);
        EXPECT_EQ(h.first()->batches[1], (batch{{K, 10, 1}, {K, 11, 1}, {S, 0, 0}}));
        drop_device(dev);
        input_unregister_handler(&h.handler);
    });
}

// A grabbed device delivers only to the grabbing handle; values injected by another handle are
// ignored, the grabber's pass; a second grab is -EBUSY; the release restores delivery to all.
TEST(input_grab, only_the_grabber_receives_and_injects)
{
    run([] {
        rec_handler a("reca", "grab"), b("recb", "grab");
        ASSERT_EQ(input_register_handler(&a.handler), 0);
        ASSERT_EQ(input_register_handler(&b.handler), 0);
        input_dev *dev = key_device("grab-keys", {30, 48});
        rec_handle *ha = a.first(), *hb = b.first();
        ASSERT_TRUE(ha && hb);
        ASSERT_EQ(input_grab_device(&ha->handle), 0);
        EXPECT_EQ(input_grab_device(&hb->handle), -EBUSY);
        EXPECT_EQ(input_grab_device(&ha->handle), -EBUSY);

        input_inject_event(&hb->handle, K, 30, 1);
        input_inject_event(&hb->handle, S, 0, 0);
        EXPECT_FALSE(test_bit(30, dev->key)) << "another handle's injection is ignored";
        input_inject_event(&ha->handle, K, 48, 1);
        input_inject_event(&ha->handle, S, 0, 0);
        EXPECT_TRUE(test_bit(48, dev->key));
        input_report_key(dev, 30, 1);
        input_sync(dev);
        EXPECT_EQ(flat(ha->batches), (batch{{K, 48, 1}, {S, 0, 0}, {K, 30, 1}, {S, 0, 0}}));
        EXPECT_TRUE(hb->batches.empty());

        input_release_device(&ha->handle);
        input_report_key(dev, 30, 0);
        input_sync(dev);
        EXPECT_EQ(hb->batches, (std::vector<batch>{{{K, 30, 0}, {S, 0, 0}}}));
        EXPECT_EQ(ha->batches.size(), 3u);
        // Free again: the other handle may take it.
        EXPECT_EQ(input_grab_device(&hb->handle), 0);
        input_release_device(&hb->handle);
        drop_device(dev);
        input_unregister_handler(&a.handler);
        input_unregister_handler(&b.handler);
    });
}

// A handler with more than one way of taking events is refused with its message; a handler
// registered after the device still connects to it.
TEST(input_handlers, one_event_method_only)
{
    run([] {
        auto ev = [](input_handle *, unsigned, unsigned, int) {};
        auto filt = [](input_handle *, unsigned, unsigned, int) { return false; };
        input_handler both = {};
        both.name = "both";
        both.event = ev;
        both.filter = filt;
        test_log::clear();
        EXPECT_EQ(input_register_handler(&both), -EINVAL);
        EXPECT_NE(test_log::plain().find("input: input_handler_check_methods: only one event processing method can "
                                         "be defined (both)"),
                  std::string::npos)
            << test_log::plain();

        input_dev *dev = key_device("late-keys", {30});
        rec_handler h("rec", "late");
        ASSERT_EQ(input_register_handler(&h.handler), 0);
        EXPECT_NE(h.first(), nullptr);
        drop_device(dev);
        input_unregister_handler(&h.handler);
    });
}

// Unregistering a device with keys held delivers their releases (in code order) and a core end
// of report before the handlers are told to disconnect.
TEST(input_lifecycle, held_keys_are_released_before_disconnect)
{
    run([] {
        rec_handler h("rec", "held");
        ASSERT_EQ(input_register_handler(&h.handler), 0);
        input_dev *dev = key_device("held-keys", {30, 48, 57});
        input_report_key(dev, 57, 1);
        input_report_key(dev, 30, 1);
        input_sync(dev);
        rec_handle *rh = h.first();
        drop_device(dev);
        ASSERT_EQ(rh->batches.size(), 2u);
        EXPECT_EQ(rh->batches[1], (batch{{K, 30, 0}, {K, 57, 0}, {S, 0, 1}}));
        EXPECT_EQ(h.log, std::vector<std::string>{"disconnect after 2 batches"});
        input_unregister_handler(&h.handler);
    });
}

// Registration fills in delay 250 and period 33 when both are 0 and keeps a driver's own; the
// repeat timer runs only for devices with type 20, only for presses still in the batch after
// the last handle, and fires (type 1 value 2 and a core end of report) after the delay, then
// every period; a release stops it.
TEST(input_repeat, defaults_and_when_the_timer_runs)
{
    run([] {
        rec_handler h("rec", "rep");
        ASSERT_EQ(input_register_handler(&h.handler), 0);
        input_dev *plain = key_device("rep-plain", {30});
        EXPECT_EQ(plain->rep[0], 250);
        EXPECT_EQ(plain->rep[1], 33);
        input_dev *own = key_device("rep-own", {30}, [](input_dev *d) {
            __set_bit(INPUT_TYPE_REPEAT, d->evbit);
            d->rep[0] = 500;
            d->rep[1] = 0;
        });
        EXPECT_EQ(own->rep[0], 500);
        EXPECT_EQ(own->rep[1], 0);
        input_dev *rep = key_device("rep-keys", {30}, [](input_dev *d) { __set_bit(INPUT_TYPE_REPEAT, d->evbit); });

        input_report_key(plain, 30, 1);
        input_sync(plain);
        EXPECT_FALSE(timer_pending(&plain->timer)) << "no type 20";
        input_report_key(own, 30, 1);
        input_sync(own);
        EXPECT_FALSE(timer_pending(&own->timer)) << "a period of 0";

        rec_handle *rh = nullptr;
        for (rec_handle *x : h.handles)
            if (x->handle.dev == rep)
                rh = x;
        ASSERT_NE(rh, nullptr);
        rh->swallow_keys = true;
        input_report_key(rep, 30, 1);
        input_sync(rep);
        EXPECT_FALSE(timer_pending(&rep->timer)) << "the press was swallowed";
        input_report_key(rep, 30, 0);
        input_sync(rep);
        rh->swallow_keys = false;
        rh->batches.clear();

        unsigned long start = jiffies;
        input_report_key(rep, 30, 1);
        input_sync(rep);
        EXPECT_TRUE(timer_pending(&rep->timer));
        EXPECT_EQ(rep->repeat_key, 30u);
        msleep(200);
        EXPECT_EQ(rh->batches.size(), 1u) << "nothing before the delay";
        msleep(150);
        ASSERT_GE(rh->batches.size(), 3u) << jiffies - start;
        EXPECT_EQ(rh->batches[1], (batch{{K, 30, 2}, {S, 0, 1}}));
        input_report_key(rep, 30, 0);
        input_sync(rep);
        EXPECT_FALSE(timer_pending(&rep->timer));
        size_t n = rh->batches.size();
        msleep(100);
        EXPECT_EQ(rh->batches.size(), n);

        drop_device(plain);
        drop_device(own);
        drop_device(rep);
        input_unregister_handler(&h.handler);
    });
}

// The default keymap: reads by index and by scancode, writes that keep the key bitmap right, a
// held key whose code leaves the map released at once, and the refusals.
TEST(input_keymap, reads_writes_and_refusals)
{
    run([] {
        rec_handler h("rec", "map");
        ASSERT_EQ(input_register_handler(&h.handler), 0);
        static u16 map[4] = {30, 48, 30, 57};
        input_dev *dev = key_device("map-keys", {}, [](input_dev *d) {
            d->keycode = map;
            d->keycodesize = 2;
            d->keycodemax = 4;
            __set_bit(INPUT_TYPE_KEY, d->evbit);
            for (u16 k : map)
                __set_bit(k, d->keybit);
        });
        auto by_scancode = [](unsigned sc, unsigned len, unsigned key = 0) {
            keymap_entry ke = {};
            ke.len = u8(len);
            ke.keycode = key;
            vorel::memcpy(ke.scancode, &sc, 4);
            return ke;
        };
        keymap_entry ke = by_scancode(1, 4);
        EXPECT_EQ(input_get_keycode(dev, &ke), 0);
        EXPECT_EQ(ke.keycode, 48u);
        keymap_entry bi = {};
        bi.flags = INPUT_KEYMAP_BY_INDEX;
        bi.index = 3;
        EXPECT_EQ(input_get_keycode(dev, &bi), 0);
        EXPECT_EQ(bi.keycode, 57u);
        EXPECT_EQ(bi.len, 4u);

        const struct {
            keymap_entry ke;
            int result;
        } refused[] = {
            {by_scancode(4, 4, 20), -EINVAL},    // past the map
            {by_scancode(1, 3, 20), -EINVAL},    // a scancode length of 3
            {by_scancode(1, 4, 0x300), -EINVAL}, // above the highest key
        };
        for (auto &r : refused)
            EXPECT_EQ(input_set_keycode(dev, &r.ke), r.result);

        // Key 30 is held; scancode 0 takes 44, but scancode 2 still gives 30: no release.
        input_report_key(dev, 30, 1);
        input_sync(dev);
        keymap_entry w = by_scancode(0, 4, 44);
        EXPECT_EQ(input_set_keycode(dev, &w), 0);
        EXPECT_TRUE(test_bit(30, dev->keybit));
        EXPECT_TRUE(test_bit(44, dev->keybit));
        h.first()->batches.clear();
        // Now the last entry of 30 goes: its release and an end of report go out at once.
        w = by_scancode(2, 4, 45);
        EXPECT_EQ(input_set_keycode(dev, &w), 0);
        EXPECT_FALSE(test_bit(30, dev->keybit));
        EXPECT_FALSE(test_bit(30, dev->key));
        EXPECT_EQ(h.first()->batches, (std::vector<batch>{{{K, 30, 0}, {S, 0, 1}}}));
        EXPECT_EQ(map[0], 44);
        EXPECT_EQ(map[2], 45);
        drop_device(dev);
        input_unregister_handler(&h.handler);
    });
}

// A multitouch contact value of another slot is announced by the slot first; the slot select
// alone reaches no handler.
TEST(input_filter, slot_select_is_announced_with_the_next_changed_contact)
{
    run([] {
        rec_handler h("rec", "mt");
        ASSERT_EQ(input_register_handler(&h.handler), 0);
        input_dev *dev = input_allocate_device();
        dev->name = "mt-pad";
        input_set_abs_params(dev, INPUT_ABS_MT_SLOT, 0, 1, 0, 0);
        input_set_abs_params(dev, INPUT_ABS_MT_X, 0, 1000, 0, 0);
        auto *mt = static_cast<input_mt *>(kzalloc(sizeof(input_mt) + 2 * sizeof(input_mt_slot), GFP_KERNEL));
        mt->num_slots = 2;
        dev->mt = mt;
        ASSERT_EQ(input_register_device(dev), 0);
        input_report_abs(dev, INPUT_ABS_MT_SLOT, 1);
        input_sync(dev);
        EXPECT_TRUE(h.first()->batches.empty());
        input_report_abs(dev, INPUT_ABS_MT_X, 500);
        input_sync(dev);
        EXPECT_EQ(h.first()->batches, (std::vector<batch>{{{A, INPUT_ABS_MT_SLOT, 1}, {A, INPUT_ABS_MT_X, 500}, {S, 0, 0}}}));
        h.first()->batches.clear();
        input_report_abs(dev, INPUT_ABS_MT_X, 501);
        input_sync(dev);
        EXPECT_EQ(h.first()->batches, (std::vector<batch>{{{A, INPUT_ABS_MT_X, 501}, {S, 0, 0}}})) << "same slot";
        input_unregister_device(dev);
        input_unregister_handler(&h.handler);
    });
}

// Inhibiting closes the driver and releases held keys; uninhibiting opens it again.
TEST(input_lifecycle, inhibit_closes_and_releases)
{
    run([] {
        rec_handler h("rec", "inh");
        ASSERT_EQ(input_register_handler(&h.handler), 0);
        static int opens, closes;
        opens = closes = 0;
        input_dev *dev = key_device("inh-keys", {30}, [](input_dev *d) {
            d->open = [](input_dev *) { return opens++, 0; };
            d->close = [](input_dev *) { closes++; };
        });
        EXPECT_EQ(opens, 1);
        input_report_key(dev, 30, 1);
        input_sync(dev);
        h.first()->batches.clear();
        EXPECT_EQ(input_inhibit_device(dev), 0);
        EXPECT_EQ(closes, 1);
        EXPECT_TRUE(dev->inhibited);
        EXPECT_EQ(flat(h.first()->batches), (batch{{K, 30, 0}, {S, 0, 1}}));
        input_report_key(dev, 30, 1);
        input_sync(dev);
        EXPECT_FALSE(test_bit(30, dev->key)) << "an inhibited device drops everything";
        EXPECT_FALSE(input_device_enabled(dev));
        EXPECT_EQ(input_uninhibit_device(dev), 0);
        EXPECT_EQ(opens, 2);
        EXPECT_TRUE(input_device_enabled(dev));
        drop_device(dev);
        input_unregister_handler(&h.handler);
    });
}

// A managed device goes with its parent's driver: the unbind unregisters it (releasing held
// keys first) and drops it, with no warning.
TEST(input_lifecycle, a_managed_device_goes_when_its_parent_unbinds)
{
    run([] {
        rec_handler h("rec", "managed");
        ASSERT_EQ(input_register_handler(&h.handler), 0);
        static input_dev *managed;
        device_driver drv = {.name = "mgd", .bus = &dcore_test::test_bus, .probe = [](device *parent) {
            managed = devm_input_allocate_device(parent);
            if (!managed)
                return -ENOMEM;
            managed->name = "managed-keys";
            input_set_capability(managed, INPUT_TYPE_KEY, 30);
            return input_register_device(managed);
        }};
        ASSERT_EQ(driver_register(&drv), 0);
        device *parent = dcore_test::new_device("mgd0");
        ASSERT_EQ(device_add(parent), 0);
        ASSERT_NE(h.first(), nullptr);
        EXPECT_EQ(h.first()->handle.dev, managed);
        input_report_key(managed, 30, 1);
        input_sync(managed);
        test_log::clear();
        device_unregister(parent);
        EXPECT_EQ(h.log, std::vector<std::string>{"disconnect after 2 batches"});
        EXPECT_EQ(h.first()->batches[1], (batch{{K, 30, 0}, {S, 0, 1}}));
        EXPECT_EQ(test_log::plain().find("WARNING"), std::string::npos) << test_log::plain();
        driver_unregister(&drv);
        input_unregister_handler(&h.handler);
    });
}
