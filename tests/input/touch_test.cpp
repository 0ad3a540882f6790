// Touchscreen properties and the touch overlay on the real core, with the properties of a
// device-tree node: ranges from the size, minimum and fuzz properties, inverted and swapped
// axes applied to reported positions; overlay keys pressed, slid off and onto, the confining
// rectangle; the function-row map's text.
#include "tests/input/input_env.h"

#include "tests/shared/fdt_writer.h"
#include "tests/shared/swapped_tree.h"

#include <vorel/bitops.h>
#include <vorel/of_platform.h>
#include <vorel/platform_device.h>

using namespace input_test;

namespace {

constexpr unsigned A = INPUT_TYPE_ABS, K = INPUT_TYPE_KEY;

std::vector<char> touch_tree()
{
    fdt_test::blob_writer w;
    w.begin("");
    w.u32("#address-cells", 1);
    w.u32("#size-cells", 1);
    w.begin("ts-size");
    w.u32("touchscreen-size-x", 800);
    w.end();
    w.begin("ts-inverted");
    w.raw("touchscreen-inverted-x", nullptr, 0);
    w.raw("touchscreen-swapped-x-y", nullptr, 0);
    w.end();
    w.begin("ts-overlay");
    w.begin("touch-overlay");
    w.begin("screen");
    w.u32("x-origin", 100);
    w.u32("y-origin", 0);
    w.u32("x-size", 200);
    w.u32("y-size", 100);
    w.end();
    w.begin("back");
    w.u32("x-origin", 0);
    w.u32("y-origin", 0);
    w.u32("x-size", 50);
    w.u32("y-size", 50);
    w.u32("vorel,code", 158);
    w.end();
    w.end();
    w.end();
    w.begin("ts-bad");
    w.begin("touch-overlay");
    w.begin("k");
    w.u32("x-origin", 0);
    w.u32("vorel,code", 158);
    w.end();
    w.end();
    w.end();
    w.end();
    return w.finish();
}

struct ts_fixture {
    fdt_test::swapped_tree tree{touch_tree()};
    platform_device *pdev = nullptr;
    explicit ts_fixture(const char *path)
    {
        pdev = of_platform_device_create(tree.node(path), nullptr, nullptr);
        EXPECT_TRUE(pdev);
    }
    ~ts_fixture()
    {
        if (pdev)
            platform_device_unregister(pdev);
    }
    input_dev *dev(const std::function<void(input_dev *)> &setup)
    {
        input_dev *d = input_allocate_device();
        d->dev.parent = &pdev->dev;
        setup(d);
        return d;
    }
};

} // namespace

// "touchscreen-size-x" 800 alone: X becomes 0..799 with the old minimum and fuzz, Y keeps its
// range; an inverted X of 100..900 becomes 0..800 and a reported 0 becomes 800 (then swapped
// onto Y); a property for an axis the device lacks changes nothing.
TEST(touchscreen, properties_ranges_inversion_and_swap)
{
    run([] {
        {
            ts_fixture f("/ts-size");
            input_dev *d = f.dev([](input_dev *d) {
                input_set_abs_params(d, 0, 0, 1023, 4, 0);
                input_set_abs_params(d, 1, 0, 599, 2, 0);
            });
            touchscreen_props p = {};
            touchscreen_parse_properties(d, false, &p);
            EXPECT_EQ(d->absinfo[0].minimum, 0);
            EXPECT_EQ(d->absinfo[0].maximum, 799);
            EXPECT_EQ(d->absinfo[0].fuzz, 4);
            EXPECT_EQ(d->absinfo[1].maximum, 599);
            EXPECT_EQ(p.max_x, 799u);
            EXPECT_FALSE(p.invert_x || p.invert_y || p.swap_x_y);
            // Multitouch: the contact axis is meant and the device lacks it.
            touchscreen_parse_properties(d, true, nullptr);
            EXPECT_FALSE(test_bit(0x35, d->absbit));
            input_free_device(d);
        }
        {
            ts_fixture f("/ts-inverted");
            rec_handler h("rec", "ts-");
            ASSERT_EQ(input_register_handler(&h.handler), 0);
            input_dev *d = f.dev([](input_dev *d) {
                d->name = "ts-inv";
                input_set_abs_params(d, 0, 100, 900, 0, 0);
                input_set_abs_params(d, 1, 0, 479, 0, 0);
            });
            touchscreen_props p = {};
            touchscreen_parse_properties(d, false, &p);
            EXPECT_TRUE(p.invert_x);
            EXPECT_TRUE(p.swap_x_y);
            EXPECT_EQ(p.max_x, 800u);
            // Swapped: axis 0 has Y's old range, axis 1 the inverted X's.
            EXPECT_EQ(d->absinfo[0].maximum, 479);
            EXPECT_EQ(d->absinfo[1].minimum, 0);
            EXPECT_EQ(d->absinfo[1].maximum, 800);
            ASSERT_EQ(input_register_device(d), 0);
            touchscreen_report_pos(d, &p, 0, 30, false);
            input_sync(d);
            EXPECT_EQ(flat(h.first()->batches), (batch{{A, 0, 30}, {A, 1, 800}, {0, 0, 0}}));
            input_mt_pos pos;
            touchscreen_set_mt_pos(&pos, &p, 200, 10);
            EXPECT_EQ(pos.x, 10);
            EXPECT_EQ(pos.y, 600);
            input_unregister_device(d);
            input_unregister_handler(&h.handler);
        }
    });
}

// The overlay: a contact that starts on the key presses it and sliding off releases it; one
// that starts on the screen and slides onto the key presses it; positions on the screen are
// made relative to its origin, those outside it (negative ones too) are not reported; a key
// whose slot was not used in a frame is released at the frame's sync; a segment missing its
// geometry fails the map.
TEST(touch_overlay, keys_slide_and_the_confining_rectangle)
{
    run([] {
        ts_fixture f("/ts-overlay");
        rec_handler h("rec", "ovl-");
        ASSERT_EQ(input_register_handler(&h.handler), 0);
        LIST_HEAD(segments);
        input_dev *d = f.dev([&](input_dev *d) {
            d->name = "ovl-ts";
            input_set_abs_params(d, 0x35, 0, 400, 0, 0);
            input_set_abs_params(d, 0x36, 0, 400, 0, 0);
            ASSERT_EQ(input_mt_init_slots(d, 2, INPUT_MT_DIRECT), 0);
            ASSERT_EQ(touch_overlay_map(&segments, d), 0);
        });
        EXPECT_TRUE(test_bit(158, d->keybit));
        EXPECT_TRUE(touch_overlay_mapped_touchscreen(&segments));
        u16 mx = 0, my = 0;
        touch_overlay_get_touchscreen_abs(&segments, &mx, &my);
        EXPECT_EQ(mx, 199);
        EXPECT_EQ(my, 99);
        ASSERT_EQ(input_register_device(d), 0);
        rec_handle *r = h.first();
        ASSERT_NE(r, nullptr);

        const struct {
            s16 x, y;
            int slot;
            bool taken;
            s16 rx, ry;  // the position after, when reported
            batch keys;  // key values reported
        } steps[] = {
            {10, 10, 0, true, 10, 10, {{K, 158, 1}}},     // on the key
            {20, 30, 0, true, 20, 30, {}},                // still on it
            {150, 20, 0, false, 50, 20, {{K, 158, 0}}},   // slid onto the screen
            {40, 40, 0, true, 40, 40, {{K, 158, 1}}},     // slid back onto the key
            {150, 20, 1, false, 50, 20, {}},              // another slot on the screen
            {350, 20, 1, true, 350, 20, {}},              // outside everything
            {-5, 10, 1, true, -5, 10, {}},                // negative: outside
        };
        for (auto &s : steps) {
            r->batches.clear();
            input_mt_pos pos = {s.x, s.y};
            EXPECT_EQ(touch_overlay_process_contact(&segments, d, &pos, s.slot), s.taken) << s.x << "," << s.y;
            if (!s.taken) {
                EXPECT_EQ(pos.x, s.rx);
                EXPECT_EQ(pos.y, s.ry);
            }
            input_sync(d);
            batch keys;
            for (auto &e : flat(r->batches))
                if (e.type == K)
                    keys.push_back(e);
            EXPECT_EQ(keys, s.keys) << s.x << "," << s.y;
        }
        // Slot 0 holds the key; a frame without it releases the key at its sync.
        r->batches.clear();
        d->mt->frame++;
        touch_overlay_sync_frame(&segments, d);
        input_sync(d);
        EXPECT_EQ(flat(r->batches), (batch{{K, 158, 0}, {0, 0, 0}}));
        input_unregister_device(d);
        input_unregister_handler(&h.handler);

        ts_fixture bad("/ts-bad");
        LIST_HEAD(bad_segments);
        input_dev *b = bad.dev([](input_dev *) {});
        EXPECT_EQ(touch_overlay_map(&bad_segments, b), -EINVAL);
        input_free_device(b);
    });
}

// The function-row map: two hex digits or more per code, blank-separated, a newline; empty
// without keys.
TEST(touchscreen, function_row_physmap_text)
{
    run([] {
        char buf[4096];
        vivaldi_data none = {};
        EXPECT_EQ(vivaldi_function_row_physmap_show(&none, buf), 0);
        vivaldi_data v = {{0x3b, 0x3c, 0x1d0}, 3};
        vorel::ssize_t n = vivaldi_function_row_physmap_show(&v, buf);
        EXPECT_EQ(std::string(buf, size_t(n)), "3B 3C 1D0\n");
    });
}
