// The input core: input devices that drivers register and report events on, input handlers
// that connect to the devices they match through handles, the per-device event filter with
// its value batches, autorepeat, keymaps, grabs and inhibiting (drivers/input/input.cpp); the
// "input" class, attributes, uevents, /proc/bus/input and the minors of major 13
// (drivers/input/input-sysfs.cpp); the multitouch slot state the filter consults
// (drivers/input/input-mt.cpp); the record copies of the event device
// (drivers/input/input-compat.cpp).
#pragma once

#include <uapi/vorel/input.h>
#include <vorel/device.h>
#include <vorel/ktime.h>
#include <vorel/list.h>
#include <vorel/mutex.h>
#include <vorel/spinlock.h>
#include <vorel/timer.h>
#include <vorel/types.h>

namespace vorel {

struct file;
struct input_dev;
struct input_handle;

constexpr unsigned INPUT_MAJOR = 13;
constexpr unsigned INPUT_MINORS = 1024;
// The first dynamic minor, for handlers whose legacy minors are used up.
constexpr unsigned INPUT_FIRST_DYNAMIC_MINOR = 256;

// The bitmap sizes in bits, one more than each type's highest code.
constexpr unsigned INPUT_PROP_CNT = INPUT_PROP_MAX + 1;
constexpr unsigned INPUT_EV_CNT = INPUT_TYPE_MAX + 1;
constexpr unsigned INPUT_KEY_CNT = INPUT_KEY_MAX + 1;
constexpr unsigned INPUT_REL_CNT = INPUT_REL_MAX + 1;
constexpr unsigned INPUT_ABS_CNT = INPUT_ABS_MAX + 1;
constexpr unsigned INPUT_MSC_CNT = INPUT_MISC_MAX + 1;
constexpr unsigned INPUT_SW_CNT = INPUT_SWITCH_MAX + 1;
constexpr unsigned INPUT_LED_CNT = INPUT_LED_MAX + 1;
constexpr unsigned INPUT_SND_CNT = INPUT_SOUND_MAX + 1;
constexpr unsigned INPUT_FF_CNT = INPUT_FF_MAX + 1;
constexpr unsigned input_words(unsigned bits) { return (bits + 31) / 32; }

// The unit of the batch handed to handlers.
struct input_value_record {
    u16 type;
    u16 code;
    s32 value;
};

// Which of the device's three timestamps a reader wants.
enum input_clock_type { INPUT_CLK_REAL = 0, INPUT_CLK_MONO = 1, INPUT_CLK_BOOT = 2, INPUT_CLK_MAX };

void input_event(input_dev *dev, unsigned int type, unsigned int code, int value);

// Multitouch state: one slot per contact, each with its contact values (codes 48-61) and the
// frame in which it was last used.
struct input_mt_slot {
    int abs[INPUT_ABS_MT_LAST - INPUT_ABS_MT_FIRST + 1];
    unsigned int frame;
    unsigned int key;
};
struct input_mt {
    int trkid;
    int num_slots;
    int slot;
    unsigned int flags;
    unsigned int frame;
    int *red;
    input_mt_slot slots[];
};
inline int input_mt_get_value(const input_mt_slot *slot, unsigned code) { return slot->abs[code - INPUT_ABS_MT_FIRST]; }
inline void input_mt_set_value(input_mt_slot *slot, unsigned code, int value) { slot->abs[code - INPUT_ABS_MT_FIRST] = value; }
inline bool input_mt_is_active(const input_mt_slot *slot) { return input_mt_get_value(slot, INPUT_ABS_MT_TRACKING_ID) >= 0; }
inline bool input_mt_is_used(const input_mt *mt, const input_mt_slot *slot) { return slot->frame == mt->frame; }
// Ends every contact as if none was reported in this frame (the caller holds the event lock).
void input_mt_release_slots(input_dev *dev);

// Slot flags: pointer (touchpad), direct (touchscreen), drop the slots unused at a frame's
// end, track (slot assignment by distance), semi-multitouch (a bounding box), total force.
constexpr unsigned INPUT_MT_POINTER = 0x0001;
constexpr unsigned INPUT_MT_DIRECT = 0x0002;
constexpr unsigned INPUT_MT_DROP_UNUSED = 0x0004;
constexpr unsigned INPUT_MT_TRACK = 0x0008;
constexpr unsigned INPUT_MT_SEMI_MT = 0x0010;
constexpr unsigned INPUT_MT_TOTAL_FORCE = 0x0020;
// A contact position for slot assignment.
struct input_mt_pos {
    s16 x, y;
};
int input_mt_init_slots(input_dev *dev, unsigned int num_slots, unsigned int flags);
void input_mt_destroy_slots(input_dev *dev);
bool input_mt_report_slot_state(input_dev *dev, unsigned int tool_type, bool active);
void input_mt_report_finger_count(input_dev *dev, int count);
void input_mt_report_pointer_emulation(input_dev *dev, bool use_count);
void input_mt_sync_frame(input_dev *dev);
void input_mt_drop_unused(input_dev *dev);
int input_mt_get_slot_by_key(input_dev *dev, int key);
int input_mt_assign_slots(input_dev *dev, int *slots, const input_mt_pos *pos, int num_pos, int dmax);

struct input_id {
    u16 bustype;
    u16 vendor;
    u16 product;
    u16 version;
};

struct ff_state;
struct input_poller;

struct input_dev {
    const char *name;
    const char *phys;
    const char *uniq;
    input_id id;

    unsigned long propbit[input_words(INPUT_PROP_CNT)];
    unsigned long evbit[input_words(INPUT_EV_CNT)];
    unsigned long keybit[input_words(INPUT_KEY_CNT)];
    unsigned long relbit[input_words(INPUT_REL_CNT)];
    unsigned long absbit[input_words(INPUT_ABS_CNT)];
    unsigned long mscbit[input_words(INPUT_MSC_CNT)];
    unsigned long ledbit[input_words(INPUT_LED_CNT)];
    unsigned long sndbit[input_words(INPUT_SND_CNT)];
    unsigned long ffbit[input_words(INPUT_FF_CNT)];
    unsigned long swbit[input_words(INPUT_SW_CNT)];

    unsigned int hint_events_per_packet;

    unsigned int keycodemax;
    unsigned int keycodesize;
    void *keycode;
    int (*setkeycode)(input_dev *dev, const keymap_entry *ke, unsigned int *old_keycode);
    int (*getkeycode)(input_dev *dev, keymap_entry *ke);

    ff_state *ff;
    input_poller *poller;

    unsigned int repeat_key;
    timer_list timer;
    s32 rep[2]; // delay and period in milliseconds

    input_mt *mt;
    axis_info *absinfo;

    unsigned long key[input_words(INPUT_KEY_CNT)];
    unsigned long led[input_words(INPUT_LED_CNT)];
    unsigned long snd[input_words(INPUT_SND_CNT)];
    unsigned long sw[input_words(INPUT_SW_CNT)];

    int (*open)(input_dev *dev);
    void (*close)(input_dev *dev);
    int (*flush)(input_dev *dev, struct file *file);
    int (*event)(input_dev *dev, unsigned int type, unsigned int code, int value);

    input_handle *grab; // under RCU

    spinlock_t event_lock;
    mutex mutex_;

    unsigned int users;
    bool going_away;

    device dev;

    list_head h_list;
    list_head node;

    unsigned int num_vals;
    unsigned int max_vals;
    input_value_record *vals;

    bool devres_managed;

    ktime_t timestamp[INPUT_CLK_MAX];

    bool inhibited;
};

inline input_dev *to_input_dev(device *d) { return container_of(d, input_dev, dev); }
inline const input_dev *to_input_dev(const device *d) { return container_of(const_cast<device *>(d), input_dev, dev); }

// Match flags of an id-table row: identity fields, then the bitmaps (for module aliases).
constexpr u32 INPUT_MATCH_BUS = 0x0001;
constexpr u32 INPUT_MATCH_VENDOR = 0x0002;
constexpr u32 INPUT_MATCH_PRODUCT = 0x0004;
constexpr u32 INPUT_MATCH_VERSION = 0x0008;
constexpr u32 INPUT_MATCH_EVBIT = 0x0010;
constexpr u32 INPUT_MATCH_KEYBIT = 0x0020;
constexpr u32 INPUT_MATCH_RELBIT = 0x0040;
constexpr u32 INPUT_MATCH_ABSBIT = 0x0080;
constexpr u32 INPUT_MATCH_MSCBIT = 0x0100;
constexpr u32 INPUT_MATCH_LEDBIT = 0x0200;
constexpr u32 INPUT_MATCH_SNDBIT = 0x0400;
constexpr u32 INPUT_MATCH_FFBIT = 0x0800;
constexpr u32 INPUT_MATCH_SWBIT = 0x1000;
constexpr u32 INPUT_MATCH_PROPBIT = 0x2000;

struct input_id_entry {
    u32 flags;
    u16 bustype;
    u16 vendor;
    u16 product;
    u16 version;
    unsigned long evbit[input_words(INPUT_EV_CNT)];
    unsigned long keybit[input_words(INPUT_KEY_CNT)];
    unsigned long relbit[input_words(INPUT_REL_CNT)];
    unsigned long absbit[input_words(INPUT_ABS_CNT)];
    unsigned long mscbit[input_words(INPUT_MSC_CNT)];
    unsigned long ledbit[input_words(INPUT_LED_CNT)];
    unsigned long sndbit[input_words(INPUT_SND_CNT)];
    unsigned long ffbit[input_words(INPUT_FF_CNT)];
    unsigned long swbit[input_words(INPUT_SW_CNT)];
    unsigned long propbit[input_words(INPUT_PROP_CNT)];
    u32 driver_info;
};

struct input_handler {
    void *private_;
    void (*event)(input_handle *handle, unsigned int type, unsigned int code, int value);
    unsigned int (*events)(input_handle *handle, input_value_record *vals, unsigned int count);
    bool (*filter)(input_handle *handle, unsigned int type, unsigned int code, int value);
    bool (*match)(input_handler *handler, input_dev *dev);
    int (*connect)(input_handler *handler, input_dev *dev, const input_id_entry *id);
    void (*disconnect)(input_handle *handle);
    void (*start)(input_handle *handle);
    bool passive_observer;
    bool legacy_minors;
    int minor;
    const char *name;
    const input_id_entry *id_table;
    list_head h_list;
    list_head node;
};

struct input_handle {
    void *private_;
    int open;
    const char *name;
    input_dev *dev;
    input_handler *handler;
    unsigned int (*handle_events)(input_handle *handle, input_value_record *vals, unsigned int count);
    list_head d_node;
    list_head h_node;
};

// Device life cycle.
input_dev *input_allocate_device();
input_dev *devm_input_allocate_device(device *parent);
void input_free_device(input_dev *dev);
int input_register_device(input_dev *dev);
void input_unregister_device(input_dev *dev);
void input_set_capability(input_dev *dev, unsigned int type, unsigned int code);
void input_alloc_absinfo(input_dev *dev);
void input_set_abs_params(input_dev *dev, unsigned int axis, int min, int max, int fuzz, int flat);
void input_copy_abs(input_dev *dst, unsigned int dst_axis, const input_dev *src, unsigned int src_axis);
void input_enable_softrepeat(input_dev *dev, int delay, int period);
bool input_device_enabled(input_dev *dev);
ktime_t *input_get_timestamp(input_dev *dev);
void input_set_timestamp(input_dev *dev, ktime_t timestamp);

// Events.
void input_event(input_dev *dev, unsigned int type, unsigned int code, int value);
void input_inject_event(input_handle *handle, unsigned int type, unsigned int code, int value);
void input_reset_device(input_dev *dev);

inline void input_report_key(input_dev *dev, unsigned int code, int value) { input_event(dev, INPUT_TYPE_KEY, code, !!value); }
inline void input_report_rel(input_dev *dev, unsigned int code, int value) { input_event(dev, INPUT_TYPE_REL, code, value); }
inline void input_report_abs(input_dev *dev, unsigned int code, int value) { input_event(dev, INPUT_TYPE_ABS, code, value); }
inline void input_sync(input_dev *dev) { input_event(dev, INPUT_TYPE_SYNC, INPUT_SYNC_REPORT, 0); }

// Handlers and handles.
int input_register_handler(input_handler *handler);
void input_unregister_handler(input_handler *handler);
int input_register_handle(input_handle *handle);
void input_unregister_handle(input_handle *handle);
int input_open_device(input_handle *handle);
void input_close_device(input_handle *handle);
int input_grab_device(input_handle *handle);
void input_release_device(input_handle *handle);
int input_flush_device(input_handle *handle, struct file *file);
int input_handler_for_each_handle(input_handler *handler, void *data, int (*fn)(input_handle *, void *));

// Keymaps.
int input_scancode_to_scalar(const keymap_entry *ke, unsigned int *scancode);
int input_get_keycode(input_dev *dev, keymap_entry *ke);
int input_set_keycode(input_dev *dev, const keymap_entry *ke);

// Inhibiting (the "inhibited" attribute): 0 or the driver's open error.
int input_inhibit_device(input_dev *dev);
int input_uninhibit_device(input_dev *dev);

// Minors of major 13 for the handlers' character devices.
int input_get_new_minor(int legacy_base, unsigned int legacy_num, bool allow_dynamic);
void input_free_minor(unsigned int minor);

extern const device_class input_class;

// Start-up: the class, /proc/bus/input and major 13 (a subsystem initcall), then the event,
// joystick and mouse device handlers (device initcalls).
int input_init();
int evdev_init();
int joydev_init();
int mousedev_init();
// The mouse device's parameters "xres", "yres" (the virtual screen) and "tap_time" (ms).
extern unsigned int mousedev_xres, mousedev_yres, mousedev_tap_time;

// Force feedback: the effects a device keeps with the files that uploaded them, and the
// driver's operations (drivers/input/ff-core.cpp); the memoryless layer that times up to 16
// effects and hands their combination to the driver's play function (ff-memless.cpp).
constexpr int FF_MAX_EFFECTS = 96;
constexpr int FF_MEMLESS_EFFECTS = 16;
struct ff_state {
    int (*upload)(input_dev *dev, ff_effect *effect, ff_effect *old);
    int (*erase)(input_dev *dev, int effect_id);
    int (*playback)(input_dev *dev, int effect_id, int value);
    void (*set_gain)(input_dev *dev, u16 gain);
    void (*set_autocenter)(input_dev *dev, u16 magnitude);
    void (*destroy)(ff_state *ff);
    void *private_;
    unsigned long ffbit[input_words(INPUT_FF_CNT)];
    mutex mutex_;
    int max_effects;
    ff_effect *effects;
    struct file *effect_owners[];
};
int input_ff_create(input_dev *dev, unsigned int max_effects);
void input_ff_destroy(input_dev *dev);
int input_ff_upload(input_dev *dev, ff_effect *effect, struct file *file);
int input_ff_erase(input_dev *dev, int effect_id, struct file *file);
int input_ff_flush(input_dev *dev, struct file *file);
int input_ff_event(input_dev *dev, unsigned int type, unsigned int code, int value);
int input_ff_create_memless(input_dev *dev, void *data, int (*play_effect)(input_dev *, void *, ff_effect *));

// Polled devices: a poll function the core runs from a work item while the device is open
// (drivers/input/input-poller.cpp).
int input_setup_polling(input_dev *dev, void (*poll_fn)(input_dev *dev));
void input_set_poll_interval(input_dev *dev, unsigned int interval);
void input_set_min_poll_interval(input_dev *dev, unsigned int interval);
void input_set_max_poll_interval(input_dev *dev, unsigned int interval);
int input_get_poll_interval(input_dev *dev);

// Touchscreens: geometry from the parent device's properties and the transform of reported
// positions (drivers/input/touchscreen.cpp); the touch overlay, rectangles of a touchscreen
// that act as keys and the rectangle touches are confined to (touch-overlay.cpp).
struct touchscreen_props {
    u32 max_x;
    u32 max_y;
    bool invert_x;
    bool invert_y;
    bool swap_x_y;
};
void touchscreen_parse_properties(input_dev *input, bool multitouch, touchscreen_props *prop);
void touchscreen_set_mt_pos(input_mt_pos *pos, const touchscreen_props *prop, unsigned int x, unsigned int y);
void touchscreen_report_pos(input_dev *input, const touchscreen_props *prop, unsigned int x, unsigned int y, bool multitouch);
int touch_overlay_map(list_head *list, input_dev *input);
bool touch_overlay_mapped_touchscreen(list_head *list);
void touch_overlay_get_touchscreen_abs(list_head *list, u16 *x, u16 *y);
bool touch_overlay_process_contact(list_head *list, input_dev *input, input_mt_pos *pos, int slot);
void touch_overlay_sync_frame(list_head *list, input_dev *input);
// The function-row physical map of a keyboard as text: each scan code in two or more hex
// digits, blank-separated, with a newline; empty without keys.
constexpr unsigned VIVALDI_MAX_FUNCTION_ROW_KEYS = 24;
struct vivaldi_data {
    u32 function_row_physmap[VIVALDI_MAX_FUNCTION_ROW_KEYS];
    unsigned int num_function_row_keys;
};
ssize_t vivaldi_function_row_physmap_show(const vivaldi_data *data, char *buf);

// The event device's record copies between user and kernel memory.
int input_event_from_user(const char *buffer, input_event_record *event);
int input_event_to_user(char *buffer, const input_event_record *event);
int input_ff_effect_from_user(const char *buffer, size_t size, void *effect);

} // namespace vorel
