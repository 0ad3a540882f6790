// The touch overlay: rectangles of a touchscreen, from the child node "touch-overlay" of the
// input device's parent, that act as keys, and one rectangle without a key that touches are
// confined to (positions inside it are made relative to its origin).
#include "input-core.h"

#include <vorel/device.h>
#include <vorel/errno.h>
#include <vorel/fwnode.h>

namespace vorel {

namespace {

struct touch_overlay_segment {
    list_head list;
    u32 x_origin;
    u32 y_origin;
    u32 x_size;
    u32 y_size;
    u32 key;
    bool pressed;
    int slot;
};

int touch_overlay_get_segment(fwnode_handle *segment_node, touch_overlay_segment *segment, input_dev *input)
{
    int error = fwnode_property_read_u32(segment_node, "x-origin", &segment->x_origin);
    if (!error)
        error = fwnode_property_read_u32(segment_node, "y-origin", &segment->y_origin);
    if (!error)
        error = fwnode_property_read_u32(segment_node, "x-size", &segment->x_size);
    if (!error)
        error = fwnode_property_read_u32(segment_node, "y-size", &segment->y_size);
    if (error)
        return error;
    error = fwnode_property_read_u32(segment_node, "vorel,code", &segment->key);
    if (!error)
        input_set_capability(input, INPUT_TYPE_KEY, segment->key);
    else if (error != -EINVAL)
        return error;
    return 0;
}

bool touch_overlay_segment_event(const touch_overlay_segment *seg, const input_mt_pos *pos)
{
    // Compared as unsigned, so that negative positions lie outside every rectangle.
    u32 x = u32(s32(pos->x)), y = u32(s32(pos->y));
    return x >= seg->x_origin && x < seg->x_origin + seg->x_size && y >= seg->y_origin && y < seg->y_origin + seg->y_size;
}

void mark_slot_used(input_dev *input, int slot)
{
    if (input->mt && slot >= 0 && slot < input->mt->num_slots)
        input->mt->slots[slot].frame = input->mt->frame;
}

bool slot_used(input_dev *input, int slot)
{
    return input->mt && slot >= 0 && slot < input->mt->num_slots && input_mt_is_used(input->mt, &input->mt->slots[slot]);
}

} // namespace

int touch_overlay_map(list_head *list, input_dev *input)
{
    device *dev = input->dev.parent;
    if (!dev)
        return 0;
    fwnode_handle *overlay = fwnode_get_named_child_node(dev_fwnode(dev), "touch-overlay");
    if (!overlay)
        return 0;
    int error = 0;
    for (fwnode_handle *fw = fwnode_get_next_available_child_node(overlay, nullptr); fw;
         fw = fwnode_get_next_available_child_node(overlay, fw)) {
        auto *segment = static_cast<touch_overlay_segment *>(devm_kzalloc(dev, sizeof(touch_overlay_segment), GFP_KERNEL));
        if (!segment)
            error = -ENOMEM;
        else
            error = touch_overlay_get_segment(fw, segment, input);
        if (error) {
            fwnode_handle_put(fw);
            break;
        }
        list_add_tail(&segment->list, list);
    }
    fwnode_handle_put(overlay);
    return error;
}

bool touch_overlay_mapped_touchscreen(list_head *list)
{
    for (touch_overlay_segment *s : list_entries(list, &touch_overlay_segment::list))
        if (!s->key)
            return true;
    return false;
}

void touch_overlay_get_touchscreen_abs(list_head *list, u16 *x, u16 *y)
{
    for (touch_overlay_segment *s : list_entries(list, &touch_overlay_segment::list)) {
        if (!s->key) {
            *x = u16(s->x_size - 1);
            *y = u16(s->y_size - 1);
            return;
        }
    }
}

bool touch_overlay_process_contact(list_head *list, input_dev *input, input_mt_pos *pos, int slot)
{
    for (touch_overlay_segment *s : list_entries(list, &touch_overlay_segment::list)) {
        if (!s->key)
            continue;
        bool inside = touch_overlay_segment_event(s, pos);
        if (s->pressed && s->slot == slot) {
            if (inside) {
                mark_slot_used(input, slot);
                return true;
            }
            // Slid off the key.
            input_report_key(input, s->key, false);
            s->pressed = false;
        } else if (inside) {
            input_report_key(input, s->key, true);
            mark_slot_used(input, slot);
            s->slot = slot;
            s->pressed = true;
            return true;
        }
    }
    for (touch_overlay_segment *s : list_entries(list, &touch_overlay_segment::list)) {
        if (s->key)
            continue;
        if (!touch_overlay_segment_event(s, pos))
            return true;
        pos->x = s16(u32(s32(pos->x)) - s->x_origin);
        pos->y = s16(u32(s32(pos->y)) - s->y_origin);
        return false;
    }
    return false;
}

void touch_overlay_sync_frame(list_head *list, input_dev *input)
{
    for (touch_overlay_segment *s : list_entries(list, &touch_overlay_segment::list)) {
        if (!s->key || !s->pressed || slot_used(input, s->slot))
            continue;
        input_report_key(input, s->key, false);
        s->pressed = false;
    }
}

} // namespace vorel
