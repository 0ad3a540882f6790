// HID devices: the report descriptor model (reports, fields, usages, collections), the bus
// "hid" with its drivers, the transport operations a bus such as USB fills, the data path in
// both directions, quirks and raw access through /dev/hidrawN.
#pragma once

#include <vorel/device.h>
#include <vorel/list.h>
#include <vorel/mutex.h>
#include <vorel/semaphore.h>
#include <vorel/spinlock.h>
#include <vorel/types.h>
#include <vorel/workqueue.h>

namespace vorel {

// Item types and tags of the report descriptor.
constexpr u8 HID_ITEM_FORMAT_SHORT = 0, HID_ITEM_FORMAT_LONG = 1;
constexpr u8 HID_ITEM_TAG_LONG = 15;
constexpr u8 HID_ITEM_TYPE_MAIN = 0, HID_ITEM_TYPE_GLOBAL = 1, HID_ITEM_TYPE_LOCAL = 2, HID_ITEM_TYPE_RESERVED = 3;
constexpr u8 HID_MAIN_ITEM_TAG_INPUT = 8, HID_MAIN_ITEM_TAG_OUTPUT = 9, HID_MAIN_ITEM_TAG_FEATURE = 11,
             HID_MAIN_ITEM_TAG_BEGIN_COLLECTION = 10, HID_MAIN_ITEM_TAG_END_COLLECTION = 12;
constexpr u32 HID_MAIN_ITEM_CONSTANT = 0x001, HID_MAIN_ITEM_VARIABLE = 0x002, HID_MAIN_ITEM_RELATIVE = 0x004,
              HID_MAIN_ITEM_WRAP = 0x008, HID_MAIN_ITEM_NONLINEAR = 0x010, HID_MAIN_ITEM_NO_PREFERRED = 0x020,
              HID_MAIN_ITEM_NULL_STATE = 0x040, HID_MAIN_ITEM_VOLATILE = 0x080, HID_MAIN_ITEM_BUFFERED_BYTE = 0x100;
constexpr u8 HID_COLLECTION_PHYSICAL = 0, HID_COLLECTION_APPLICATION = 1, HID_COLLECTION_LOGICAL = 2;
constexpr u8 HID_GLOBAL_ITEM_TAG_USAGE_PAGE = 0, HID_GLOBAL_ITEM_TAG_LOGICAL_MINIMUM = 1,
             HID_GLOBAL_ITEM_TAG_LOGICAL_MAXIMUM = 2, HID_GLOBAL_ITEM_TAG_PHYSICAL_MINIMUM = 3,
             HID_GLOBAL_ITEM_TAG_PHYSICAL_MAXIMUM = 4, HID_GLOBAL_ITEM_TAG_UNIT_EXPONENT = 5,
             HID_GLOBAL_ITEM_TAG_UNIT = 6, HID_GLOBAL_ITEM_TAG_REPORT_SIZE = 7, HID_GLOBAL_ITEM_TAG_REPORT_ID = 8,
             HID_GLOBAL_ITEM_TAG_REPORT_COUNT = 9, HID_GLOBAL_ITEM_TAG_PUSH = 10, HID_GLOBAL_ITEM_TAG_POP = 11;
constexpr u8 HID_LOCAL_ITEM_TAG_USAGE = 0, HID_LOCAL_ITEM_TAG_USAGE_MINIMUM = 1, HID_LOCAL_ITEM_TAG_USAGE_MAXIMUM = 2,
             HID_LOCAL_ITEM_TAG_DELIMITER = 10;

// Usages (page in the upper 16 bits).
constexpr u32 HID_USAGE_PAGE = 0xffff0000;
constexpr u32 HID_UP_GENDESK = 0x00010000, HID_UP_KEYBOARD = 0x00070000, HID_UP_LED = 0x00080000,
              HID_UP_DIGITIZER = 0x000d0000, HID_UP_SENSOR = 0x00200000, HID_UP_MSVENDOR = 0xff000000;
constexpr u32 HID_GD_POINTER = 0x00010001, HID_GD_MOUSE = 0x00010002, HID_GD_JOYSTICK = 0x00010004,
              HID_GD_KEYBOARD = 0x00010006, HID_GD_RESOLUTION_MULTIPLIER = 0x00010048,
              HID_KB_ERROR_ROLL_OVER = 0x00070001, HID_DG_CONTACTID = 0x000d0051;

// Report types and class requests.
enum hid_report_type : unsigned { HID_INPUT_REPORT = 0, HID_OUTPUT_REPORT = 1, HID_FEATURE_REPORT = 2,
                                  HID_REPORT_TYPES = 3 };
enum hid_class_request : int { HID_REQ_GET_REPORT = 1, HID_REQ_GET_IDLE = 2, HID_REQ_GET_PROTOCOL = 3,
                               HID_REQ_SET_REPORT = 9, HID_REQ_SET_IDLE = 10, HID_REQ_SET_PROTOCOL = 11 };

// Limits.
constexpr unsigned HID_MAX_IDS = 256, HID_MAX_FIELDS = 256, HID_MAX_USAGES = 12288, HID_MAX_REPORT_SIZE = 256,
                   HID_GLOBAL_STACK_SIZE = 4, HID_COLLECTION_STACK_SIZE = 4, HID_DEFAULT_NUM_COLLECTIONS = 16;
constexpr unsigned HID_MAX_BUFFER_SIZE = 16384, HID_MAX_DESCRIPTOR_SIZE = 4096;

// Buses and groups.
constexpr u16 BUS_USB = 0x03, BUS_BLUETOOTH = 0x05, BUS_VIRTUAL = 0x06, BUS_I2C = 0x18, BUS_HOST = 0x19,
              BUS_INTEL_ISHTP = 0x1f, BUS_AMD_SFH = 0x20, BUS_SDW = 0x21;
constexpr u16 HID_BUS_ANY = 0xffff;
constexpr u16 HID_GROUP_ANY = 0, HID_GROUP_GENERIC = 1, HID_GROUP_MULTITOUCH = 2, HID_GROUP_SENSOR_HUB = 3,
              HID_GROUP_MULTITOUCH_WIN_8 = 4, HID_GROUP_RMI = 0x100, HID_GROUP_WACOM = 0x101,
              HID_GROUP_LOGITECH_DJ_DEVICE = 0x0105;
constexpr u32 HID_ANY_ID = 0xffffffff;
constexpr u32 HID_TYPE_OTHER = 0, HID_TYPE_USBMOUSE = 1, HID_TYPE_USBNONE = 2;

// Quirk bits.
constexpr u32 HID_QUIRK_NOTOUCH = 1u << 1, HID_QUIRK_IGNORE = 1u << 2, HID_QUIRK_NOGET = 1u << 3,
              HID_QUIRK_HIDDEV_FORCE = 1u << 4, HID_QUIRK_BADPAD = 1u << 5, HID_QUIRK_MULTI_INPUT = 1u << 6,
              HID_QUIRK_HIDINPUT_FORCE = 1u << 7, HID_QUIRK_ALWAYS_POLL = 1u << 10,
              HID_QUIRK_INPUT_PER_APP = 1u << 11, HID_QUIRK_X_INVERT = 1u << 12, HID_QUIRK_Y_INVERT = 1u << 13,
              HID_QUIRK_IGNORE_MOUSE = 1u << 14, HID_QUIRK_SKIP_OUTPUT_REPORTS = 1u << 16,
              HID_QUIRK_SKIP_OUTPUT_REPORT_ID = 1u << 17, HID_QUIRK_NO_OUTPUT_REPORTS_ON_INTR_EP = 1u << 18,
              HID_QUIRK_HAVE_SPECIAL_DRIVER = 1u << 19, HID_QUIRK_INCREMENT_USAGE_ON_DUPLICATE = 1u << 20,
              HID_QUIRK_NOINVERT = 1u << 21, HID_QUIRK_IGNORE_SPECIAL_DRIVER = 1u << 22,
              HID_QUIRK_FULLSPEED_INTERVAL = 1u << 28, HID_QUIRK_NO_INIT_REPORTS = 1u << 29,
              HID_QUIRK_NO_IGNORE = 1u << 30, HID_QUIRK_NO_INPUT_SYNC = 1u << 31;

// Status and claimed bits.
constexpr unsigned HID_STAT_ADDED = 1u << 0, HID_STAT_PARSED = 1u << 1, HID_STAT_DUP_DETECTED = 1u << 2,
                   HID_STAT_REPROBED_BIT = 4;
constexpr unsigned HID_CLAIMED_INPUT = 1u << 0, HID_CLAIMED_HIDDEV = 1u << 1, HID_CLAIMED_HIDRAW = 1u << 2,
                   HID_CLAIMED_DRIVER = 1u << 3;

// Connect mask.
constexpr unsigned HID_CONNECT_HIDINPUT = 1u << 0, HID_CONNECT_HIDINPUT_FORCE = 1u << 1,
                   HID_CONNECT_HIDRAW = 1u << 2, HID_CONNECT_HIDDEV = 1u << 3, HID_CONNECT_HIDDEV_FORCE = 1u << 4,
                   HID_CONNECT_FF = 1u << 5, HID_CONNECT_DRIVER = 1u << 6,
                   HID_CONNECT_DEFAULT = HID_CONNECT_HIDINPUT | HID_CONNECT_HIDRAW | HID_CONNECT_HIDDEV |
                                         HID_CONNECT_FF;

// Power levels of hid_hw_power.
constexpr int PM_HINT_FULLON = 1 << 5, PM_HINT_NORMAL = 1 << 1;

struct hid_device;
struct hid_report;
struct hid_field;
struct hid_driver;
struct hid_input_node;
struct hidraw_node;
struct input_dev;
struct power_supply;

// One decoded item.
struct hid_item {
    unsigned format;
    u8 size;
    u8 type;
    u8 tag;
    union {
        u8 u8_;
        s8 s8_;
        u16 u16_;
        s16 s16_;
        u32 u32_;
        s32 s32_;
        const u8 *longdata;
    } data;
};

struct hid_global {
    unsigned usage_page;
    s32 logical_minimum;
    s32 logical_maximum;
    s32 physical_minimum;
    s32 physical_maximum;
    s32 unit_exponent;
    unsigned unit;
    unsigned report_id;
    unsigned report_size;
    unsigned report_count;
};

struct hid_local {
    unsigned usage[HID_MAX_USAGES];
    u8 usage_size[HID_MAX_USAGES];
    unsigned collection_index[HID_MAX_USAGES];
    unsigned usage_index;
    unsigned usage_minimum;
    unsigned delimiter_depth;
    unsigned delimiter_branch;
};

struct hid_collection {
    int parent_idx;
    unsigned type;
    unsigned usage;
    unsigned level;
};

struct hid_usage {
    unsigned hid;
    unsigned collection_index;
    unsigned usage_index;
    s8 resolution_multiplier;
    s8 wheel_factor;
    u16 code;
    u8 type;
    s16 hat_min;
    s16 hat_max;
    s16 hat_dir;
    s16 wheel_accumulated;
};

struct hid_field {
    unsigned physical;
    unsigned logical;
    unsigned application;
    hid_usage *usage;
    unsigned maxusage;
    unsigned flags;
    unsigned report_offset;
    unsigned report_size;
    unsigned report_count;
    unsigned report_type;
    s32 *value;
    s32 *new_value;
    s32 *usages_priorities;
    s32 logical_minimum;
    s32 logical_maximum;
    s32 physical_minimum;
    s32 physical_maximum;
    s32 unit_exponent;
    unsigned unit;
    bool ignored;
    hid_report *report;
    unsigned index;
    hid_input_node *hidinput;
    u16 dpad;
    unsigned slot_idx;
};

// One processing step of an input report: a variable field's usage or a whole array field.
struct hid_field_entry {
    list_head list;
    hid_field *field;
    unsigned index;
    s32 priority;
};

struct hid_report {
    list_head list;
    list_head hidinput_list;
    list_head field_entry_list;
    unsigned id;
    hid_report_type type;
    unsigned application;
    hid_field *field[HID_MAX_FIELDS];
    hid_field_entry *field_entries;
    unsigned maxfield;
    unsigned size;
    hid_device *device;
    bool tool_active;
    unsigned tool;
};

struct hid_report_enum {
    unsigned numbered;
    list_head report_list;
    hid_report *report_id_hash[HID_MAX_IDS];
};

// Scan flags of the group scan.
constexpr unsigned HID_SCAN_FLAG_MT_WIN_8 = 1u << 0, HID_SCAN_FLAG_VENDOR_SPECIFIC = 1u << 1,
                   HID_SCAN_FLAG_GD_POINTER = 1u << 2;

struct hid_parser {
    hid_global global;
    hid_global global_stack[HID_GLOBAL_STACK_SIZE];
    unsigned global_stack_ptr;
    hid_local local;
    unsigned *collection_stack;
    unsigned collection_stack_ptr;
    unsigned collection_stack_size;
    hid_device *device;
    unsigned scan_flags;
};

// Transport operations.
struct hid_ll_driver {
    int (*start)(hid_device *hdev);
    void (*stop)(hid_device *hdev);
    int (*open)(hid_device *hdev);
    void (*close)(hid_device *hdev);
    int (*power)(hid_device *hdev, int level);
    int (*parse)(hid_device *hdev);
    void (*request)(hid_device *hdev, hid_report *report, int reqtype);
    int (*wait)(hid_device *hdev);
    int (*raw_request)(hid_device *hdev, unsigned char reportnum, u8 *buf, size_t len, unsigned char rtype,
                       int reqtype);
    int (*output_report)(hid_device *hdev, u8 *buf, size_t len);
    int (*idle)(hid_device *hdev, int report, int idle, int reqtype);
    bool (*may_wakeup)(hid_device *hdev);
    unsigned max_buffer_size;
};

struct hid_device_id {
    u16 bus;
    u16 group;
    u32 vendor;
    u32 product;
    unsigned long driver_data;
};

struct hid_report_id {
    unsigned report_type;
};
struct hid_usage_id {
    unsigned usage_hid;
    unsigned usage_type;
    unsigned usage_code;
};

struct hid_dynid {
    list_head list;
    hid_device_id id;
};

struct hid_driver {
    const char *name;
    const hid_device_id *id_table;
    list_head dyn_list;
    spinlock_t dyn_lock;
    bool (*match)(hid_device *dev, bool ignore_special_driver);
    int (*probe)(hid_device *dev, const hid_device_id *id);
    void (*remove)(hid_device *dev);
    const hid_report_id *report_table;
    int (*raw_event)(hid_device *hdev, hid_report *report, u8 *data, int size);
    const hid_usage_id *usage_table;
    int (*event)(hid_device *hdev, hid_field *field, hid_usage *usage, s32 value);
    void (*report)(hid_device *hdev, hid_report *report);
    const u8 *(*report_fixup)(hid_device *hdev, u8 *buf, unsigned *size);
    // Mapping hooks: above 0 the driver mapped the usage itself, below 0 it is ignored, 0 leaves
    // it to the tables (input_mapped: below 0 stops after the mapping).
    int (*input_mapping)(hid_device *hdev, hid_input_node *hidinput, hid_field *field, hid_usage *usage,
                         unsigned long **bit, int *max);
    int (*input_mapped)(hid_device *hdev, hid_input_node *hidinput, hid_field *field, hid_usage *usage,
                        unsigned long **bit, int *max);
    int (*input_configured)(hid_device *hdev, hid_input_node *hidinput);
    void (*feature_mapping)(hid_device *hdev, hid_field *field, hid_usage *usage);
    int (*suspend)(hid_device *hdev, int message);
    int (*resume)(hid_device *hdev);
    int (*reset_resume)(hid_device *hdev);
    void (*on_hid_hw_open)(hid_device *hdev);
    void (*on_hid_hw_close)(hid_device *hdev);
    device_driver driver;
};
inline hid_driver *to_hid_driver(const device_driver *d)
{
    return container_of(const_cast<device_driver *>(d), hid_driver, driver);
}

struct hid_device {
    const u8 *dev_rdesc;
    unsigned dev_rsize;
    const u8 *bpf_rdesc;
    unsigned bpf_rsize;
    const u8 *rdesc;
    unsigned rsize;
    hid_collection *collection;
    unsigned collection_size;
    unsigned maxcollection;
    unsigned maxapplication;
    u16 bus;
    u16 group;
    u32 vendor;
    u32 product;
    u32 version;
    unsigned type;
    unsigned country;
    hid_report_enum report_enum[HID_REPORT_TYPES];
    work_item led_work;
    semaphore driver_input_lock;
    device dev;
    hid_driver *driver;
    void *devres_group_id;
    const hid_ll_driver *ll_driver;
    mutex ll_open_lock;
    unsigned ll_open_count;
    unsigned long status;
    unsigned claimed;
    unsigned quirks;
    unsigned initial_quirks;
    bool io_started;
    list_head inputs;
    list_head batteries;
    void *hiddev;
    hidraw_node *hidraw;
    char name[128];
    char phys[64];
    char uniq[64];
    void *driver_data;
    int (*ff_init)(hid_device *);
    int (*hiddev_connect)(hid_device *, unsigned);
    void (*hiddev_disconnect)(hid_device *);
    void (*hiddev_hid_event)(hid_device *, hid_field *field, hid_usage *, s32);
    void (*hiddev_report_event)(hid_device *, hid_report *);
    unsigned id;
    u64 firmware_version;
};
inline hid_device *to_hid_device(const device *d) { return container_of(const_cast<device *>(d), hid_device, dev); }
inline void *hid_get_drvdata(hid_device *h) { return dev_get_drvdata(&h->dev); }
inline void hid_set_drvdata(hid_device *h, void *data) { dev_set_drvdata(&h->dev, data); }

#define hid_err(hid, fmt, ...) dev_err(&(hid)->dev, fmt, ##__VA_ARGS__)
#define hid_warn(hid, fmt, ...) dev_warn(&(hid)->dev, fmt, ##__VA_ARGS__)
#define hid_info(hid, fmt, ...) dev_info(&(hid)->dev, fmt, ##__VA_ARGS__)

// A report's length in bytes, without its id.
inline unsigned hid_report_len(const hid_report *report) { return (report->size + 7) >> 3; }

extern const bus_type hid_bus_type;
extern bool hid_ignore_special_drivers;

// Descriptor parser.
int hid_parse_report(hid_device *hid, const u8 *start, unsigned size);
int hid_open_report(hid_device *device);
void hid_close_report(hid_device *device);
hid_report *hid_validate_values(hid_device *hid, unsigned type, unsigned id, unsigned field_index,
                                unsigned report_counts);
hid_report *hid_register_report(hid_device *device, unsigned type, unsigned id, unsigned application);
hid_field *hid_find_field(hid_device *hdev, unsigned report_type, unsigned application, unsigned usage);
void hid_setup_resolution_multiplier(hid_device *hid);
int hid_scan_report(hid_device *hid);
u32 hid_item_udata(const hid_item *item);
s32 hid_item_sdata(const hid_item *item);
const u8 *hid_fetch_item(const u8 *start, const u8 *end, hid_item *item);

// Devices and drivers.
hid_device *hid_allocate_device();
int hid_add_device(hid_device *hdev);
void hid_destroy_device(hid_device *hdev);
int __hid_register_driver(hid_driver *hdrv, module *owner, const char *mod_name);
void hid_unregister_driver(hid_driver *hdrv);
const hid_device_id *hid_match_device(hid_device *hdev, hid_driver *hdrv);
const hid_device_id *hid_match_id(const hid_device *hdev, const hid_device_id *id);
bool hid_match_one_id(const hid_device *hdev, const hid_device_id *id);
bool hid_compare_device_paths(hid_device *hdev_a, hid_device *hdev_b, char separator);
int hid_init();

// Transport calls.
int hid_connect(hid_device *hdev, unsigned connect_mask);
void hid_disconnect(hid_device *hdev);
int hid_hw_start(hid_device *hdev, unsigned connect_mask);
// A driver's probe: parse, then start with the mask; each failure logged ("parse failed",
// "hw start failed") and returned.
int hid_parse_and_start(hid_device *hdev, unsigned connect_mask);
void hid_hw_stop(hid_device *hdev);
int hid_hw_open(hid_device *hdev);
void hid_hw_close(hid_device *hdev);
void hid_hw_request(hid_device *hdev, hid_report *report, int reqtype);
int __hid_request(hid_device *hid, hid_report *rep, int reqtype);
int hid_hw_raw_request(hid_device *hdev, unsigned char reportnum, u8 *buf, size_t len, unsigned char rtype,
                       int reqtype);
int hid_hw_output_report(hid_device *hdev, u8 *buf, size_t len);
int hid_hw_power(hid_device *hdev, int level);
u8 *hid_alloc_report_buf(hid_report *report, gfp_t flags);

// Data path.
int hid_input_report(hid_device *hid, unsigned type, u8 *data, u32 size, int interrupt);
int hid_safe_input_report(hid_device *hid, unsigned type, u8 *data, u32 bufsize, u32 size, int interrupt);
int hid_report_raw_event(hid_device *hid, unsigned type, u8 *data, u32 bufsize, u32 size, int interrupt);
u32 hid_field_extract(const hid_device *hid, const u8 *report, unsigned offset, unsigned n);
void hid_output_report(hid_report *report, u8 *data);
int hid_set_field(hid_field *field, unsigned offset, s32 value);
u32 s32ton(s32 value, unsigned n);
s32 snto32(u32 value, unsigned n);
int hid_check_keys_pressed(hid_device *hid);

// Quirks.
unsigned long hid_lookup_quirk(const hid_device *hdev);
bool hid_ignore(hid_device *hdev);
int hid_quirks_init(char **quirks_param, u16 bus, int count);
void hid_quirks_exit(u16 bus);

// Raw access: the class "hidraw" of the nodes /dev/hidrawN.
extern const device_class hidraw_class;
int hidraw_init();
void hidraw_exit();
int hidraw_connect(hid_device *hid);
void hidraw_disconnect(hid_device *hid);
int hidraw_report_event(hid_device *hid, u8 *data, int len);
int hidraw_minor(const hid_device *hid);

// Input mapping: one input device per node, fed by the node's reports.
struct hid_input_node {
    list_head list;
    hid_report *report; // the owning report, with the multi-input quirk only
    input_dev *input;
    const char *name; // owned, or none
    list_head reports;
    unsigned application;
    bool registered;
};

// A battery of a HID device, one per report id carrying a battery usage (device-managed).
struct hid_battery {
    hid_device *dev;
    power_supply *ps;
    s32 min;
    s32 max;
    unsigned report_type;
    unsigned report_id;
    int charge_status; // 1 charging, 2 discharging
    int status;        // HID_BATTERY_UNKNOWN, _QUERIED or _REPORTED
    int capacity;      // percent
    bool avoid_query;
    bool present;
    s64 ratelimit_time; // ns of the monotonic clock
    list_head list;
};
constexpr int HID_BATTERY_UNKNOWN = 0, HID_BATTERY_QUERIED = 1, HID_BATTERY_REPORTED = 2;

// Usage pages and usages the mapping and the drivers name.
constexpr u32 HID_UP_SIMULATION = 0x00020000, HID_UP_GENDEVCTRLS = 0x00060000, HID_UP_BUTTON = 0x00090000,
              HID_UP_TELEPHONY = 0x000b0000, HID_UP_CONSUMER = 0x000c0000, HID_UP_HAPTIC = 0x000e0000,
              HID_UP_PID = 0x000f0000, HID_UP_BATTERY = 0x00850000, HID_UP_CAMERA = 0x00900000;
constexpr u32 HID_USAGE = 0x0000ffff;
constexpr u32 HID_GD_GAMEPAD = 0x00010005, HID_GD_KEYPAD = 0x00010007, HID_GD_SYSTEM_CONTROL = 0x00010080,
              HID_GD_WIRELESS_RADIO_CTLS = 0x0001000c, HID_CP_CONSUMER_CONTROL = 0x000c0001,
              HID_BAT_CHARGING = 0x00850044;

// The event types of the mapping: those of the input protocol, and the internal power type of
// battery usages (never sent).
constexpr u8 HID_EV_POWER = 22;

// A driver's mapping hook maps a usage to (type, code) and names the capability map and its
// highest code; the clearing form first clears the code's bit, so that several usages may
// share it without a duplicate.
void hid_map_usage(hid_input_node *hidinput, hid_usage *usage, unsigned long **bit, int *max, u8 type,
                   unsigned code);
void hid_map_usage_clear(hid_input_node *hidinput, hid_usage *usage, unsigned long **bit, int *max, u8 type,
                         unsigned code);

int hidinput_connect(hid_device *hid, bool force);
void hidinput_disconnect(hid_device *hid);
void hidinput_hid_event(hid_device *hid, hid_field *field, hid_usage *usage, s32 value);
void hidinput_report_event(hid_device *hid, hid_report *report);
s32 hidinput_calc_abs_res(const hid_field *field, u16 code);
void hidinput_change_resolution_multipliers(hid_device *hid);
void hidinput_reset_resume(hid_device *hid);
int hidinput_count_leds(hid_device *hid);
int hidinput_find_field(hid_device *hid, unsigned type, unsigned code, hid_field **field);

// The generic driver and the USB transport.
int hid_generic_init();
// The device-specific drivers' start-up (each its own initcall).
int hid_a4tech_init();
int hid_belkin_init();
int hid_cherry_init();
int hid_chicony_init();
int hid_cypress_init();
int hid_ezkey_init();
int hid_itetech_init();
int hid_kensington_init();
int hid_microsoft_init();
int hid_monterey_init();
int hid_redragon_init();
bool hid_is_usb(const hid_device *hdev);

} // namespace vorel
