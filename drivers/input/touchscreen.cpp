// Touchscreen geometry from the device's properties (ranges, fuzz, pressure, inverted and
// swapped axes), the transform of reported positions by it, and the text form of a
// keyboard's function-row physical map.
#include "input-core.h"

#include <vorel/fwnode.h>
#include <vorel/kernel.h>
#include <vorel/printk.h>
#include <vorel/string.h>

namespace vorel {

namespace {

// Parsing comes first: it writes the axis ranges into the input device's absinfo table and leaves
// the inversion and swap settings in a touchscreen_props. The two position functions then pass a
// raw point through apply_prop_to_x_y, which relies on that filled record, and store the result or
// report it as events. The function-row formatter at the end shares no state with the rest.
constexpr unsigned ABS_X = 0x00, ABS_Y = 0x01, ABS_PRESSURE = 0x18;
constexpr unsigned ABS_MT_POSITION_X = 0x35, ABS_MT_POSITION_Y = 0x36, ABS_MT_PRESSURE = 0x3a;

// Fills *value in either case, with the default when the read fails; the return value tells only
// whether the property was read.
bool get_prop_u32(const device *dev, const char *property, unsigned default_value, unsigned *value)
{
    u32 val;
    int error = device_property_read_u32(dev, property, &val);
    *value = error ? default_value : val;
    return !error;
}

void set_params(input_dev *dev, unsigned long axis, int min, int max, int fuzz)
{
    if (!test_bit(axis, dev->absbit)) {
        dev_warn(&dev->dev, "Parameters are specified but the axis %lu is not set up\n", axis);
        return;
    }
    axis_info *a = &dev->absinfo[axis];
    a->minimum = min;
    a->maximum = max;
    a->fuzz = fuzz;
}

void swap_axis(axis_info *a, axis_info *b)
{
    axis_info t = *a;
    *a = *b;
    *b = t;
}

} // namespace

void touchscreen_parse_properties(input_dev *input, bool multitouch, touchscreen_props *prop)
{
    device *dev = input->dev.parent ? input->dev.parent : &input->dev;
    input_alloc_absinfo(input);
    if (!input->absinfo)
        return;
    unsigned axis_x = multitouch ? ABS_MT_POSITION_X : ABS_X;
    unsigned axis_y = multitouch ? ABS_MT_POSITION_Y : ABS_Y;
    unsigned axis = axis_x;
    unsigned minimum, maximum, fuzz;
    axis_info *ai = input->absinfo;

    // The axis's present values serve as defaults, so a single property leaves the other fields as
    // they were. Size counts positions while maximum is the last one: a size of 800 gives 799, and
    // a missing size goes through maximum + 1 and back.
    bool data_present = get_prop_u32(dev, "touchscreen-min-x", unsigned(ai[axis].minimum), &minimum);
    // The |= runs each read even after one has succeeded; a short-circuiting || would leave
    // maximum or fuzz unset.
    data_present |= get_prop_u32(dev, "touchscreen-size-x", unsigned(ai[axis].maximum + 1), &maximum);
    data_present |= get_prop_u32(dev, "touchscreen-fuzz-x", unsigned(ai[axis].fuzz), &fuzz);
    if (data_present)
        set_params(input, axis, int(minimum), int(maximum) - 1, int(fuzz));

    axis = axis_y;
    data_present = get_prop_u32(dev, "touchscreen-min-y", unsigned(ai[axis].minimum), &minimum);
    data_present |= get_prop_u32(dev, "touchscreen-size-y", unsigned(ai[axis].maximum + 1), &maximum);
    data_present |= get_prop_u32(dev, "touchscreen-fuzz-y", unsigned(ai[axis].fuzz), &fuzz);
    if (data_present)
        set_params(input, axis, int(minimum), int(maximum) - 1, int(fuzz));

    axis = multitouch ? ABS_MT_PRESSURE : ABS_PRESSURE;
    data_present = get_prop_u32(dev, "touchscreen-max-pressure", unsigned(ai[axis].maximum), &maximum);
    data_present |= get_prop_u32(dev, "touchscreen-fuzz-pressure", unsigned(ai[axis].fuzz), &fuzz);
    if (data_present)
        set_params(input, axis, 0, int(maximum), int(fuzz));

    if (!prop)
        return;
    prop->max_x = u32(ai[axis_x].maximum);
    prop->max_y = u32(ai[axis_y].maximum);
    prop->invert_x = device_property_read_bool(dev, "touchscreen-inverted-x");
    if (prop->invert_x) {
        ai[axis_x].maximum -= ai[axis_x].minimum;
        ai[axis_x].minimum = 0;
        prop->max_x = u32(ai[axis_x].maximum);
    }
    prop->invert_y = device_property_read_bool(dev, "touchscreen-inverted-y");
    if (prop->invert_y) {
        ai[axis_y].maximum -= ai[axis_y].minimum;
        ai[axis_y].minimum = 0;
        prop->max_y = u32(ai[axis_y].maximum);
    }
    // The ranges must follow the coordinates, which trade places when reported: X 0..799 and Y
    // 0..479 become X 0..479 and Y 0..799.
    prop->swap_x_y = device_property_read_bool(dev, "touchscreen-swapped-x-y");
    if (prop->swap_x_y)
        swap_axis(&ai[axis_x], &ai[axis_y]);
}

namespace {

void apply_prop_to_x_y(const touchscreen_props *prop, unsigned *x, unsigned *y)
{
    // Inversion works on the raw axes, so it precedes the swap: with max_x 799, invert_x and
    // swap_x_y, the point (10, 20) turns into (789, 20) and then (20, 789).
    if (prop->invert_x)
        *x = prop->max_x - *x;
    if (prop->invert_y)
        *y = prop->max_y - *y;
    if (prop->swap_x_y) {
        unsigned t = *x;
        *x = *y;
        *y = t;
    }
}

} // namespace

void touchscreen_set_mt_pos(input_mt_pos *pos, const touchscreen_props *prop, unsigned x, unsigned y)
{
    apply_prop_to_x_y(prop, &x, &y);
    pos->x = s16(x);
    pos->y = s16(y);
}

// multitouch has to match what touchscreen_parse_properties was given, or the events go out on
// axes whose ranges did not come from the properties.
void touchscreen_report_pos(input_dev *input, const touchscreen_props *prop, unsigned x, unsigned y, bool multitouch)
{
    apply_prop_to_x_y(prop, &x, &y);
    input_report_abs(input, multitouch ? ABS_MT_POSITION_X : ABS_X, int(x));
    input_report_abs(input, multitouch ? ABS_MT_POSITION_Y : ABS_Y, int(y));
}

// buf must hold 4096 bytes. scnprintf returns what it wrote without the terminator, so size stays
// below PAGE. Codes 0xE1 and 0x0A come out as "E1 0A" and a newline; the space depends on size
// being nonzero, so none leads the line.
ssize_t vivaldi_function_row_physmap_show(const vivaldi_data *data, char *buf)
{
    constexpr size_t PAGE = 4096;
    ssize_t size = 0;
    if (!data->num_function_row_keys)
        return 0;
    unsigned n = min(data->num_function_row_keys, VIVALDI_MAX_FUNCTION_ROW_KEYS);
    for (unsigned i = 0; i < n; i++)
        size += scnprintf(buf + size, PAGE - size_t(size), "%s%02X", size ? " " : "", data->function_row_physmap[i]);
    if (size)
        size += scnprintf(buf + size, PAGE - size_t(size), "\n");
    return size;
}

} // namespace vorel
