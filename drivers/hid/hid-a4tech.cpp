// A4Tech mice: the second wheel of some models comes as button 7 (which switches the wheel to
// horizontal while it is held) or as a wheel value followed by an orientation usage 0x000100B8.
#include <vorel/bitops.h>
#include <vorel/errno.h>
#include <vorel/hid.h>
#include <vorel/init.h>
#include <vorel/input.h>
#include <vorel/printk.h>

namespace vorel {

namespace {

// Redirects scroll events on two-wheel mice from the vertical axis to the horizontal one. The
// probe copies the matched id's quirk bits into per-device state, which the mapping hooks consult
// while inputs are set up and the event hook consults for later values. The event hook returns 1
// when it has sent or stored a value itself, so that the core does not pass the original on, and 0
// to let it through.
constexpr unsigned long A4_2WHEEL_MOUSE_HACK_7 = 0x01, A4_2WHEEL_MOUSE_HACK_B8 = 0x02;
constexpr u32 A4_WHEEL_ORIENTATION = 0x000100b8, A4_BUTTON_7 = 0x00090007;
constexpr unsigned REL_HWHEEL = 6, REL_WHEEL = 8, REL_WHEEL_HI_RES = 11, REL_HWHEEL_HI_RES = 12;

struct a4tech_sc {
    unsigned long quirks;
    bool hw_wheel;
    // The last wheel value, kept until the orientation usage tells which axis it belongs to.
    s32 delayed_value;
};

int a4_input_mapping(hid_device *hdev, hid_input_node *, hid_field *, hid_usage *usage, unsigned long **, int *)
{
    auto *a4 = static_cast<a4tech_sc *>(hid_get_drvdata(hdev));
    // The usage is turned away here yet still acted on: a4_event matches it by hid, not by a
    // mapped code.
    if ((a4->quirks & A4_2WHEEL_MOUSE_HACK_B8) && usage->hid == A4_WHEEL_ORIENTATION)
        return -1;
    return 0;
}

int a4_input_mapped(hid_device *hdev, hid_input_node *hi, hid_field *, hid_usage *usage, unsigned long **, int *)
{
    auto *a4 = static_cast<a4tech_sc *>(hid_get_drvdata(hdev));
    // The wheel's usage names the vertical axis, but a4_event also sends both horizontal codes, so
    // the input device has to declare them.
    if (usage->type == INPUT_TYPE_REL && usage->code == REL_WHEEL_HI_RES) {
        set_bit(REL_HWHEEL, hi->input->relbit);
        set_bit(REL_HWHEEL_HI_RES, hi->input->relbit);
    }
    if ((a4->quirks & A4_2WHEEL_MOUSE_HACK_7) && usage->hid == A4_BUTTON_7)
        return -1;
    return 0;
}

int a4_event(hid_device *hdev, hid_field *field, hid_usage *usage, s32 value)
{
    auto *a4 = static_cast<a4tech_sc *>(hid_get_drvdata(hdev));
    if (!(hdev->claimed & HID_CLAIMED_INPUT) || !field->hidinput)
        return 0;
    input_dev *input = field->hidinput->input;
    if (a4->quirks & A4_2WHEEL_MOUSE_HACK_B8) {
        if (usage->type == INPUT_TYPE_REL && usage->code == REL_WHEEL_HI_RES) {
            a4->delayed_value = value;
            return 1;
        }
        // The wheel value must have been stored first. A stored -1 followed by orientation 1 gives
        // REL_HWHEEL -1 and REL_HWHEEL_HI_RES -120; orientation 0 sends the same numbers on the
        // vertical codes.
        if (usage->hid == A4_WHEEL_ORIENTATION) {
            input_event(input, INPUT_TYPE_REL, value ? REL_HWHEEL : REL_WHEEL, a4->delayed_value);
            input_event(input, INPUT_TYPE_REL, value ? REL_HWHEEL_HI_RES : REL_WHEEL_HI_RES, a4->delayed_value * 120);
            return 1;
        }
    }
    if ((a4->quirks & A4_2WHEEL_MOUSE_HACK_7) && usage->hid == A4_BUTTON_7) {
        a4->hw_wheel = !!value;
        return 1;
    }
    // While the button is up, the value falls through to the return of 0 and the core reports it
    // as vertical scrolling.
    if (usage->code == REL_WHEEL_HI_RES && a4->hw_wheel) {
        input_event(input, usage->type, REL_HWHEEL, value);
        input_event(input, usage->type, REL_HWHEEL_HI_RES, value * 120);
        return 1;
    }
    return 0;
}

int a4_probe(hid_device *hdev, const hid_device_id *id)
{
    auto *a4 = static_cast<a4tech_sc *>(devm_kzalloc(&hdev->dev, sizeof(a4tech_sc), GFP_KERNEL));
    if (!a4) {
        hid_err(hdev, "can't alloc device descriptor\n");
        return -ENOMEM;
    }
    // The hooks dereference the driver data, so it is filled in before the start below connects
    // the inputs.
    a4->quirks = id->driver_data;
    hid_set_drvdata(hdev, a4);
    return hid_parse_and_start(hdev, HID_CONNECT_DEFAULT);
}

const hid_device_id a4_devices[] = {
    {BUS_USB, HID_GROUP_ANY, 0x09da, 0x0006, A4_2WHEEL_MOUSE_HACK_7},
    {BUS_USB, HID_GROUP_ANY, 0x09da, 0x000a, A4_2WHEEL_MOUSE_HACK_B8},
    {BUS_USB, HID_GROUP_ANY, 0x09da, 0x001a, A4_2WHEEL_MOUSE_HACK_B8},
    {BUS_USB, HID_GROUP_ANY, 0x09da, 0x022b, A4_2WHEEL_MOUSE_HACK_B8},
    {},
};

hid_driver a4_driver = {.name = "a4tech", .id_table = a4_devices, .probe = a4_probe, .event = a4_event,
                        .input_mapping = a4_input_mapping, .input_mapped = a4_input_mapped};

} // namespace

int hid_a4tech_init() { return __hid_register_driver(&a4_driver, nullptr, "hid_a4tech"); }
device_initcall(hid_a4tech_init);

} // namespace vorel
