// The HID core: the bus "hid" with its devices and drivers, connecting a bound device to its
// consumers, the transport calls, and the data path: an incoming report is matched to its
// report, cut into field values and turned into usage events; an outgoing report is assembled
// from field values.
#include <vorel/bitops.h>
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/hid.h>
#include <vorel/init.h>
#include <vorel/input.h>
#include <vorel/kstrtox.h>
#include <vorel/moduleparam.h>
#include <vorel/printk.h>
#include <vorel/ratelimit.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/sysfs.h>

namespace vorel {

// Carries HID devices from registration through driver binding to the flow of reports. A transport
// allocates and adds a device; binding then parses its descriptor, starts the transport and
// attaches consumers, which hdev->claimed records and the data path consults. Incoming data passes
// the driver's raw hook, is unpacked into each field's new_value and becomes usage events, while
// value keeps the previous state for comparison. driver_input_lock keeps reports out while a
// driver is being bound or unbound, unless io_started shows that it was released early.
constinit bool hid_ignore_special_drivers = false;
// Writable by root at run time. A new value is seen by later adds, probes and reprobe checks;
// writing it does not by itself rebind a device.
module_param_named("hid.", ignore_special_drivers, hid_ignore_special_drivers, bool, 0600);

// Incremented before use in hid_add_device, so the first device gets 1. A number is used up even
// when device_add then fails.
static constinit unsigned hid_sequence = 0;

// A transport's zero limit means that it sets none, and the core's general limit applies.
static unsigned hid_max_buffer_size(const hid_device *hid)
{
    return hid->ll_driver && hid->ll_driver->max_buffer_size ? hid->ll_driver->max_buffer_size : HID_MAX_BUFFER_SIZE;
}

// ---- Bit extraction and assembly -------------------------------------------------------------

s32 snto32(u32 value, unsigned n)
{
    if (!value || !n)
        return 0;
    if (n > 32)
        n = 32;
    if (n == 32)
        return s32(value);
    // For n = 8 the sign bit is 0x80: 0xff has it set, so the upper 24 bits are filled with ones
    // and the result is -1, while 0x7f stays 127. Bits above n are masked off first and do not
    // affect the sign.
    u32 sign = 1u << (n - 1);
    value &= (sign << 1) - 1;
    return (value & sign) ? s32(value | ~((sign << 1) - 1)) : s32(value);
}

u32 s32ton(s32 value, unsigned n)
{
    if (!value || !n)
        return 0;
    if (n > 32)
        n = 32;
    // A full-width value needs no clamping, and the mask at the end would shift a 32-bit one by
    // 32, which is undefined.
    if (n == 32)
        return u32(value);
    // The shift leaves 0 or -1 exactly when the value fits in n signed bits. For n = 8, 200 >> 7
    // is 1 and is clamped to 127, -200 >> 7 is -2 and becomes 0x80 (-128), and -1 fits and becomes
    // 0xff.
    s32 a = value >> (n - 1);
    if (a && a != -1)
        return value < 0 ? 1u << (n - 1) : (1u << (n - 1)) - 1;
    return u32(value) & ((1u << n) - 1);
}

// Bits are numbered from bit 0 of byte 0 upwards: the value's lowest bits come from byte
// offset / 8 starting at bit offset % 8, then the following bytes.  Only the bytes that hold
// the value are read.
static u32 __extract(const u8 *report, unsigned offset, unsigned n)
{
    // With offset 12 and n = 10 this starts in byte 1 at bit 4 and reads (4 + 10 + 7) / 8 = 2
    // bytes. A 32-bit value at bit 7 spans 5 bytes, which is why the accumulator has 64 bits.
    unsigned idx = offset / 8, shift = offset % 8;
    unsigned bytes = (shift + n + 7) / 8;
    u64 value = 0;
    for (unsigned i = 0; i < bytes; i++)
        value |= u64(report[idx + i]) << (8 * i);
    value >>= shift;
    return n == 32 ? u32(value) : u32(value & ((1ull << n) - 1));
}

u32 hid_field_extract(const hid_device *hid, const u8 *report, unsigned offset, unsigned n)
{
    if (n > 32) {
        // One flag serves all devices, so the message appears once until the next boot, but the
        // width is cut to 32 on each call.
        static bool warned;
        if (!warned) {
            warned = true;
            hid_warn(hid, "%s() called with n (%d) > 32! (%s)\n", "hid_field_extract", int(n), current->comm);
        }
        n = 32;
    }
    return __extract(report, offset, n);
}

// Writes the value in pieces that end at byte borders and keeps the neighbouring bits of each
// byte. Four bits 1011 at offset 6 put the low 11 into bits 6 and 7 of byte 0, then the remaining
// 10 into bits 0 and 1 of byte 1.
static void __implement(u8 *report, unsigned offset, unsigned n, u32 value)
{
    unsigned idx = offset / 8, bit_shift = offset % 8;
    while (n > 0) {
        unsigned bits = 8 - bit_shift < n ? 8 - bit_shift : n;
        u8 mask = u8(((1u << bits) - 1) << bit_shift);
        report[idx] = u8((report[idx] & ~mask) | ((value << bit_shift) & mask));
        value >>= bits;
        n -= bits;
        bit_shift = 0;
        idx++;
    }
}

static void implement(const hid_device *hid, u8 *report, unsigned offset, unsigned n, u32 value)
{
    if (n > 32) {
        hid_warn(hid, "%s() called with n (%d) > 32! (%s)\n", "implement", int(n), current->comm);
        n = 32;
    } else if (n < 32) {
        // An oversized value is cut, not clamped: 300 in 8 bits is written as 300 & 255 = 44.
        // Width 32 skips this, since a u32 always fits and the shift would be undefined.
        u32 m = (1u << n) - 1;
        if (value > m) {
            hid_warn(hid, "%s() called with too large value %d (n: %d)! (%s)\n", "implement", int(value), int(n),
                     current->comm);
            value &= m;
        }
    }
    __implement(report, offset, n, value);
}

// ---- Field values ----------------------------------------------------------------------------

static bool hid_array_value_is_valid(hid_field *field, s32 value)
{
    s32 min = field->logical_minimum;
    // A valid value can be used as an index into usage[] after the minimum is subtracted, hence
    // the check against maxusage. The subtraction is done in 64 bits because a very negative
    // minimum would overflow 32.
    return value >= min && value <= field->logical_maximum && s64(value) - min < s64(field->maxusage);
}

static void hid_process_event(hid_device *hid, hid_field *field, hid_usage *usage, s32 value, int interrupt)
{
    hid_driver *hdrv = hid->driver;
    if (hdrv && hdrv->event) {
        // A driver without a usage table sees every usage. Otherwise one table row must match hid,
        // type and code, each of which may be a wildcard; the row with type HID_ANY_ID - 1 ends
        // the table.
        bool match = !hdrv->usage_table;
        for (const hid_usage_id *u = hdrv->usage_table; u && u->usage_type != HID_ANY_ID - 1; u++)
            if ((u->usage_hid == HID_ANY_ID || u->usage_hid == usage->hid) &&
                (u->usage_type == HID_ANY_ID || u->usage_type == usage->type) &&
                (u->usage_code == HID_ANY_ID || u->usage_code == usage->code)) {
                match = true;
                break;
            }
        if (match) {
            int ret = hdrv->event(hid, field, usage, value);
            // Any non-zero result ends delivery: a positive one means that the driver handled the
            // usage, a negative one is logged as well. Neither the input layer nor hiddev then
            // sees it.
            if (ret != 0) {
                if (ret < 0)
                    hid_err(hid, "%s's event failed with %d\n", hdrv->name, ret);
                return;
            }
        }
    }
    if (hid->claimed & HID_CLAIMED_INPUT)
        hidinput_hid_event(hid, field, usage, value);
    // Answers to a GET_REPORT arrive with interrupt 0 (see __hid_request), so their single usages
    // are not passed to hiddev.
    if ((hid->claimed & HID_CLAIMED_HIDDEV) && interrupt && hid->hiddev_hid_event)
        hid->hiddev_hid_event(hid, field, usage, value);
}

// Unpacks one field into new_value and leaves value untouched, so that the array comparison still
// has the previous state to work with.
static void hid_input_fetch_field(hid_device *hid, hid_field *field, u8 *data)
{
    unsigned count = field->report_count, offset = field->report_offset, size = field->report_size;
    memset(field->new_value, 0, count * sizeof(s32));
    field->ignored = false;
    for (unsigned n = 0; n < count; n++) {
        s32 value;
        // The descriptor's minimum decides the sign: 8 bits of 0xff read as -1 when it is negative
        // and as 255 otherwise.
        if (field->logical_minimum < 0)
            value = snto32(hid_field_extract(hid, data, offset + n * size, size), size);
        else
            value = s32(hid_field_extract(hid, data, offset + n * size, size));
        // A keyboard sends the roll-over code when too many keys are down to report. Marking the
        // field ignored keeps the previous keys pressed; treating the code as data would release
        // them all.
        if (!(field->flags & HID_MAIN_ITEM_VARIABLE) && hid_array_value_is_valid(field, value) &&
            field->usage[value - field->logical_minimum].hid == HID_KB_ERROR_ROLL_OVER) {
            field->ignored = true;
            return;
        }
        field->new_value[n] = value;
    }
}

static bool search(const s32 *array, s32 value, unsigned n)
{
    while (n--)
        if (*array++ == value)
            return true;
    return false;
}

static void hid_input_var_field(hid_device *hid, hid_field *field, int interrupt)
{
    for (unsigned n = 0; n < field->report_count; n++)
        hid_process_event(hid, field, &field->usage[n], field->new_value[n], interrupt);
}

// Compares the old and new slots as sets. With minimum 0, old {4, 5, 0} and new {5, 6, 0} send 0
// for usage 4 and 1 for usage 6; 5 and 0 are in both and send nothing, though 5 has changed its
// slot.
static void hid_input_array_field(hid_device *hid, hid_field *field, int interrupt)
{
    unsigned count = field->report_count;
    s32 *value = field->new_value;
    if (field->ignored)
        return;
    s32 min = field->logical_minimum;
    for (unsigned n = 0; n < count; n++) {
        if (hid_array_value_is_valid(field, field->value[n]) && !search(value, field->value[n], count))
            hid_process_event(hid, field, &field->usage[field->value[n] - min], 0, interrupt);
        if (hid_array_value_is_valid(field, value[n]) && !search(field->value, value[n], count))
            hid_process_event(hid, field, &field->usage[value[n] - min], 1, interrupt);
    }
    // Saved only after the loop, because each search above needs the complete old set.
    memcpy(field->value, value, count * sizeof(s32));
}

static void hid_process_report(hid_device *hid, hid_report *report, u8 *data, int interrupt)
{
    // Every field is unpacked before the first event, since the entry list may move between fields
    // in priority order.
    for (unsigned a = 0; a < report->maxfield; a++)
        hid_input_fetch_field(hid, report->field[a], data);
    if (!list_empty(&report->field_entry_list)) {
        for (hid_field_entry *entry : list_entries(&report->field_entry_list, &hid_field_entry::list)) {
            hid_field *field = entry->field;
            if (field->flags & HID_MAIN_ITEM_VARIABLE)
                hid_process_event(hid, field, &field->usage[entry->index], field->new_value[entry->index],
                                  interrupt);
            else
                hid_input_array_field(hid, field, interrupt);
        }
        // A variable field's usages can be spread over the whole entry list, so its new values
        // become the old ones only once the list is finished. Array fields have already saved
        // theirs.
        for (unsigned a = 0; a < report->maxfield; a++) {
            hid_field *field = report->field[a];
            if (field->flags & HID_MAIN_ITEM_VARIABLE)
                memcpy(field->value, field->new_value, field->report_count * sizeof(s32));
        }
    } else {
        // Plain field order, used when no entry list exists: hid_connect builds one for input
        // reports alone, and its allocation may fail.
        for (unsigned a = 0; a < report->maxfield; a++) {
            hid_field *field = report->field[a];
            if (field->flags & HID_MAIN_ITEM_VARIABLE) {
                hid_input_var_field(hid, field, interrupt);
                memcpy(field->value, field->new_value, field->report_count * sizeof(s32));
            } else {
                hid_input_array_field(hid, field, interrupt);
            }
        }
    }
}

static void hid_output_field(const hid_device *hid, hid_field *field, u8 *data)
{
    unsigned count = field->report_count, offset = field->report_offset, size = field->report_size;
    for (unsigned n = 0; n < count; n++) {
        // Signed fields are clamped to their width by s32ton. Others go in as they are, and
        // implement cuts them with a warning if they are too wide.
        if (field->logical_minimum < 0)
            implement(hid, data, offset + n * size, size, s32ton(field->value[n], size));
        else
            implement(hid, data, offset + n * size, size, u32(field->value[n]));
    }
}

void hid_output_report(hid_report *report, u8 *data)
{
    // The report number goes in front and is not part of hid_report_len, so a numbered report
    // needs one byte more in the buffer than that length.
    if (report->id > 0)
        *data++ = u8(report->id);
    // Clears the padding between fields, which the bit writer would otherwise leave with old
    // contents.
    memset(data, 0, hid_report_len(report));
    for (unsigned n = 0; n < report->maxfield; n++)
        hid_output_field(report->device, report->field[n], data);
}

u8 *hid_alloc_report_buf(hid_report *report, gfp_t flags)
{
    // 7 spare bytes for the bit writer and one for the report number.
    return static_cast<u8 *>(kzalloc(hid_report_len(report) + 7 + 1, flags));
}

int hid_set_field(hid_field *field, unsigned offset, s32 value)
{
    if (!field)
        return -1;
    unsigned size = field->report_size;
    if (offset >= field->report_count) {
        hid_err(field->report->device, "offset (%d) exceeds report_count (%d)\n", int(offset),
                int(field->report_count));
        return -1;
    }
    // A value is in range if it survives the trip through the field's width: 200 in 8 signed bits
    // comes back as 127 and is refused. Fields with a non-negative minimum are not checked here.
    if (field->logical_minimum < 0 && value != snto32(s32ton(value, size), size)) {
        hid_err(field->report->device, "value %d is out of range\n", value);
        return -1;
    }
    // This only changes the stored value; sending the report is a separate request.
    field->value[offset] = value;
    return 0;
}

// ---- Incoming reports ------------------------------------------------------------------------

static hid_report *hid_get_report(hid_report_enum *report_enum, const u8 *data)
{
    // Reads the first byte of a numbered report, so callers must have ruled out an empty buffer,
    // as both do.
    unsigned n = report_enum->numbered ? *data : 0;
    return report_enum->report_id_hash[n];
}

// Delivers one report to the claimed consumers. size is the number of bytes received, bufsize the
// room in the buffer, which may be larger; the difference allows a short report to be padded in
// place.
int hid_report_raw_event(hid_device *hid, unsigned type, u8 *data, u32 bufsize, u32 size, int interrupt)
{
    if (type >= HID_REPORT_TYPES || !size)
        return -EINVAL;
    hid_report_enum *report_enum = hid->report_enum + type;
    hid_report *report = hid_get_report(report_enum, data);
    // An unknown report number is not an error at this level; the report is dropped.
    if (!report)
        return 0;
    if (size > bufsize) {
        static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
        if (__ratelimit(&rs))
            hid_warn(hid, "Event data for report %d is incorrect (%d vs %zu)\n", int(report->id), int(size),
                     size_t(bufsize));
        return -EINVAL;
    }
    u8 *cdata = data;
    u32 csize = size, cbufsize = bufsize;
    // Field offsets do not count the report number, so fields are read from cdata, while hidraw
    // below gets data and the full size with the number included.
    if (report_enum->numbered) {
        cdata++;
        csize--;
        cbufsize--;
    }
    unsigned rsize = hid_report_len(report);
    unsigned max_buffer_size = hid_max_buffer_size(hid);
    // The limit covers the report number too: with a limit of 64, a numbered report keeps at most
    // 63 bytes of data.
    if (report_enum->numbered && rsize >= max_buffer_size)
        rsize = max_buffer_size - 1;
    else if (rsize > max_buffer_size)
        rsize = max_buffer_size;
    if (rsize > cbufsize) {
        static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
        if (__ratelimit(&rs))
            hid_warn(hid, "Event data for report %d was too short (%d vs %zu)\n", int(report->id), int(rsize),
                     size_t(cbufsize));
        return -EINVAL;
    }
    // The fields will be read up to rsize, so missing bytes count as zero. With rsize 8, 6 bytes
    // received and room for 64, bytes 6 and 7 are cleared; with room for only 6, the check above
    // has already refused the report.
    if (csize < rsize)
        memset(cdata + csize, 0, rsize - csize);

    if ((hid->claimed & HID_CLAIMED_HIDDEV) && hid->hiddev_report_event)
        hid->hiddev_report_event(hid, report);
    if (hid->claimed & HID_CLAIMED_HIDRAW) {
        int ret = hidraw_report_event(hid, data, int(size));
        // A hidraw error ends the delivery before any field is processed.
        if (ret)
            return ret;
    }
    // With hidraw as the sole consumer the fields need no decoding. A device with nothing claimed,
    // whose driver has just a raw hook, still passes this test.
    if (hid->claimed != HID_CLAIMED_HIDRAW && report->maxfield) {
        hid_process_report(hid, report, cdata, interrupt);
        hid_driver *hdrv = hid->driver;
        if (hdrv && hdrv->report)
            hdrv->report(hid, report);
    }
    // Comes after the usage events, so the input layer can close the report once its values are
    // in.
    if (hid->claimed & HID_CLAIMED_INPUT)
        hidinput_report_event(hid, report);
    return 0;
}

static int __hid_input_report(hid_device *hid, unsigned type, u8 *data, u32 bufsize, u32 size, int interrupt,
                              bool lock_already_taken)
{
    if (!hid)
        return -ENODEV;
    // Tries the semaphore without sleeping, so this can run in interrupt context. A report that
    // arrives while probe or remove holds it is dropped with -EBUSY.
    if (!lock_already_taken && down_trylock(&hid->driver_input_lock))
        return -EBUSY;
    int ret;
    hid_driver *hdrv = hid->driver;
    hid_report *report;
    // Tested under the semaphore, because binding and unbinding change the driver while holding
    // it.
    if (!hid->driver) {
        ret = -ENODEV;
        goto unlock;
    }
    if (!size || type >= HID_REPORT_TYPES) {
        ret = -1;
        goto unlock;
    }
    report = hid_get_report(hid->report_enum + type, data);
    if (!report) {
        ret = -1;
        goto unlock;
    }
    if (hdrv->raw_event) {
        // No report table means that the hook sees all reports; otherwise the type must match a
        // row, up to the one with type HID_ANY_ID - 1.
        bool match = !hdrv->report_table;
        for (const hid_report_id *r = hdrv->report_table; r && r->report_type != HID_ANY_ID - 1; r++)
            if (r->report_type == HID_ANY_ID || r->report_type == type) {
                match = true;
                break;
            }
        if (match) {
            ret = hdrv->raw_event(hid, report, data, int(size));
            // Zero and positive results both go on to normal processing, so a driver cannot
            // swallow a report by returning 1 here.
            if (ret < 0)
                goto unlock;
        }
    }
    ret = hid_report_raw_event(hid, type, data, bufsize, size, interrupt);
unlock:
    if (!lock_already_taken)
        up(&hid->driver_input_lock);
    return ret;
}

// Passes size as the buffer size too, which leaves no room for padding: a report shorter than its
// descriptor says is refused. Transports with a larger buffer call hid_safe_input_report to have
// it filled up.
int hid_input_report(hid_device *hid, unsigned type, u8 *data, u32 size, int interrupt)
{
    return __hid_input_report(hid, type, data, size, size, interrupt, false);
}

int hid_safe_input_report(hid_device *hid, unsigned type, u8 *data, u32 bufsize, u32 size, int interrupt)
{
    return __hid_input_report(hid, type, data, bufsize, size, interrupt, false);
}

int hid_check_keys_pressed(hid_device *hid)
{
    if (!(hid->claimed & HID_CLAIMED_INPUT))
        return 0;
    // One non-zero word of a key bitmap is enough: it means that at least one key is still down.
    for (hid_input_node *hidinput : list_entries(&hid->inputs, &hid_input_node::list))
        for (unsigned i = 0; i < input_words(INPUT_KEY_CNT); i++)
            if (hidinput->input->key[i])
                return 1;
    return 0;
}

// ---- Connecting consumers --------------------------------------------------------------------

static bool hid_hiddev(hid_device *hdev)
{
    return hdev->bus == BUS_USB && hdev->vendor == 0x0463 && (hdev->product == 0xffff || hdev->product == 0x0001);
}

// Builds the list that lets hid_process_report send usages in priority order. A variable field
// adds one entry per usage; an array field adds a single one, since its slots must be compared
// together.
static void hid_report_build_entries(hid_report *report)
{
    unsigned n = 0;
    for (unsigned a = 0; a < report->maxfield; a++) {
        hid_field *field = report->field[a];
        n += (field->flags & HID_MAIN_ITEM_VARIABLE) ? field->report_count : 1;
    }
    if (!n)
        return;
    auto *entries = static_cast<hid_field_entry *>(kcalloc(n, sizeof(hid_field_entry), GFP_KERNEL));
    // Not fatal: the list stays empty and the report is processed in field order.
    if (!entries)
        return;
    report->field_entries = entries;
    unsigned used = 0;
    for (unsigned a = 0; a < report->maxfield; a++) {
        hid_field *field = report->field[a];
        unsigned k = (field->flags & HID_MAIN_ITEM_VARIABLE) ? field->report_count : 1;
        for (unsigned u = 0; u < k; u++) {
            hid_field_entry *entry = &entries[used++];
            entry->field = field;
            entry->index = u;
            entry->priority = field->usages_priorities[u];
            // Before the first entry of lower priority: descending order, equal ones in order.
            list_head *before = &report->field_entry_list;
            for (hid_field_entry *e : list_entries(&report->field_entry_list, &hid_field_entry::list))
                if (e->priority < entry->priority) {
                    before = &e->list;
                    break;
                }
            // Adding at the tail of a position inserts just before it. Priorities 0, 2, 1, 2 give
            // the order of entries 1, 3, 2, 0.
            list_add_tail(&entry->list, before);
        }
    }
}

static ssize_t country_show(device *dev, device_attribute *, char *buf)
{
    return sprintf(buf, "%02x\n", to_hid_device(dev)->country & 0xff);
}
static DEVICE_ATTR_RO(country);

// Attaches the consumers named in the mask and needs hdev->driver to be set already. One
// consumer's failure merely leaves its claimed bit clear; the call fails only when nobody is left
// to listen.
int hid_connect(hid_device *hdev, unsigned connect_mask)
{
    static const char *const types[] = {"Device", "Pointer", "Mouse", "Device", "Joystick", "Gamepad",
                                        "Keyboard", "Keypad", "Multi-Axis Controller"};
    if (hdev->quirks & HID_QUIRK_HIDDEV_FORCE)
        connect_mask |= HID_CONNECT_HIDDEV_FORCE | HID_CONNECT_HIDDEV;
    if (hdev->quirks & HID_QUIRK_HIDINPUT_FORCE)
        connect_mask |= HID_CONNECT_HIDINPUT_FORCE;
    // Runs after the quirks have been applied, so that a quirk cannot bring hiddev to another bus.
    // The force bit alone does nothing, since the connection below also tests HID_CONNECT_HIDDEV.
    if (hdev->bus != BUS_USB)
        connect_mask &= ~HID_CONNECT_HIDDEV;
    if (hid_hiddev(hdev))
        connect_mask |= HID_CONNECT_HIDDEV_FORCE;

    // The connect calls return 0 on success, hence the negations.
    if ((connect_mask & HID_CONNECT_HIDINPUT) &&
        !hidinput_connect(hdev, !!(connect_mask & HID_CONNECT_HIDINPUT_FORCE)))
        hdev->claimed |= HID_CLAIMED_INPUT;
    if ((connect_mask & HID_CONNECT_HIDDEV) && hdev->hiddev_connect &&
        !hdev->hiddev_connect(hdev, !!(connect_mask & HID_CONNECT_HIDDEV_FORCE)))
        hdev->claimed |= HID_CLAIMED_HIDDEV;
    if ((connect_mask & HID_CONNECT_HIDRAW) && !hidraw_connect(hdev))
        hdev->claimed |= HID_CLAIMED_HIDRAW;
    if (connect_mask & HID_CONNECT_DRIVER)
        hdev->claimed |= HID_CLAIMED_DRIVER;

    // A driver with a raw hook counts as a listener, because it receives reports without any
    // consumer being claimed.
    if (!hdev->claimed && !hdev->driver->raw_event) {
        hid_err(hdev, "device has no listeners, quitting\n");
        return -ENODEV;
    }
    for (hid_report *report : list_entries(&hdev->report_enum[HID_INPUT_REPORT].report_list, &hid_report::list))
        hid_report_build_entries(report);
    if ((hdev->claimed & HID_CLAIMED_INPUT) && (connect_mask & HID_CONNECT_FF) && hdev->ff_init)
        hdev->ff_init(hdev);

    // Collects the consumers for the log line, such as "input,hidraw0". The longest list stays
    // well below 64 bytes, so len remains inside the buffer.
    char buf[64] = "";
    int len = 0;
    if (hdev->claimed & HID_CLAIMED_INPUT)
        len += snprintf(buf + len, sizeof(buf) - len, "input");
    if (hdev->claimed & HID_CLAIMED_HIDDEV)
        len += snprintf(buf + len, sizeof(buf) - len, "%shiddev%d", len ? "," : "", 0);
    if (hdev->claimed & HID_CLAIMED_HIDRAW)
        len += snprintf(buf + len, sizeof(buf) - len, "%shidraw%d", len ? "," : "", hidraw_minor(hdev));

    // The first application collection on the generic desktop page with a usage below 9 names the
    // device: usage 0x00010006 picks types[6], "Keyboard". The limit must follow the table's
    // length.
    const char *type = "Device";
    for (unsigned i = 0; i < hdev->maxcollection; i++) {
        hid_collection *col = &hdev->collection[i];
        if (col->type == HID_COLLECTION_APPLICATION && (col->usage & HID_USAGE_PAGE) == HID_UP_GENDESK &&
            (col->usage & 0xffff) < 9) {
            type = types[col->usage & 0xffff];
            break;
        }
    }
    const char *bus;
    switch (hdev->bus) {
    case BUS_USB:
        bus = "USB";
        break;
    case BUS_BLUETOOTH:
        bus = "BLUETOOTH";
        break;
    case BUS_VIRTUAL:
        bus = "VIRTUAL";
        break;
    case BUS_I2C:
        bus = "I2C";
        break;
    case BUS_INTEL_ISHTP:
    case BUS_AMD_SFH:
        bus = "SENSOR HUB";
        break;
    case BUS_SDW:
        bus = "SOUNDWIRE";
        break;
    default:
        bus = "<UNKNOWN>";
    }
    // Failure costs just the attribute, so it is logged and the connection stands.
    int ret = device_create_file(&hdev->dev, &dev_attr_country);
    if (ret)
        hid_warn(hdev, "can't create sysfs country code attribute err: %d\n", ret);
    // The version is printed in hex halves: 0x0111 becomes "v1.11".
    hid_info(hdev, "%s: %s HID v%x.%02x %s [%s] on %s\n", buf, bus, hdev->version >> 8, hdev->version & 0xff, type,
             hdev->name, hdev->phys);
    return 0;
}

void hid_disconnect(hid_device *hdev)
{
    device_remove_file(&hdev->dev, &dev_attr_country);
    if (hdev->claimed & HID_CLAIMED_INPUT)
        hidinput_disconnect(hdev);
    if ((hdev->claimed & HID_CLAIMED_HIDDEV) && hdev->hiddev_disconnect)
        hdev->hiddev_disconnect(hdev);
    if (hdev->claimed & HID_CLAIMED_HIDRAW)
        hidraw_disconnect(hdev);
    // Forgets the consumers, so that reports no longer go to them and a later hid_connect starts
    // with none.
    hdev->claimed = 0;
}

// ---- Transport calls -------------------------------------------------------------------------

int hid_hw_start(hid_device *hdev, unsigned connect_mask)
{
    // The transport runs before consumers are attached, and is stopped again if attaching fails. A
    // zero mask starts the transport alone.
    int error = hdev->ll_driver->start(hdev);
    if (error)
        return error;
    if (connect_mask) {
        error = hid_connect(hdev, connect_mask);
        if (error) {
            hdev->ll_driver->stop(hdev);
            return error;
        }
    }
    return 0;
}

// The parse must come first, because connecting works on the parsed reports. On failure the parsed
// state is left for hid_device_probe to close when the driver's probe returns the error.
int hid_parse_and_start(hid_device *hdev, unsigned connect_mask)
{
    int ret = hid_open_report(hdev);
    if (ret) {
        hid_err(hdev, "parse failed\n");
        return ret;
    }
    ret = hid_hw_start(hdev, connect_mask);
    if (ret)
        hid_err(hdev, "hw start failed\n");
    return ret;
}

void hid_hw_stop(hid_device *hdev)
{
    // Consumers go first, while the transport they may still use is running.
    hid_disconnect(hdev);
    hdev->ll_driver->stop(hdev);
}

int hid_hw_open(hid_device *hdev)
{
    int ret = mutex_lock_killable(&hdev->ll_open_lock);
    if (ret)
        return ret;
    // Only the first opener reaches the transport, and a failed open takes its count back so that
    // the next caller tries again. The driver's callback runs with ll_open_lock held and must not
    // open or close the device itself.
    if (!hdev->ll_open_count++) {
        ret = hdev->ll_driver->open ? hdev->ll_driver->open(hdev) : 0;
        if (ret)
            hdev->ll_open_count--;
        else if (hdev->driver && hdev->driver->on_hid_hw_open)
            hdev->driver->on_hid_hw_open(hdev);
    }
    mutex_unlock(&hdev->ll_open_lock);
    return ret;
}

void hid_hw_close(hid_device *hdev)
{
    mutex_lock(&hdev->ll_open_lock);
    // The last close reaches the transport; a close without a matching open is ignored instead of
    // taking the count below zero.
    if (hdev->ll_open_count && !--hdev->ll_open_count) {
        if (hdev->ll_driver->close)
            hdev->ll_driver->close(hdev);
        if (hdev->driver && hdev->driver->on_hid_hw_close)
            hdev->driver->on_hid_hw_close(hdev);
    }
    mutex_unlock(&hdev->ll_open_lock);
}

// A transport without power control reports success, so callers need no special case.
int hid_hw_power(hid_device *hdev, int level)
{
    return hdev->ll_driver->power ? hdev->ll_driver->power(hdev, level) : 0;
}

int __hid_request(hid_device *hid, hid_report *report, int reqtype)
{
    u8 *buf = hid_alloc_report_buf(report, GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    u8 *data_buf = buf;
    // An unnumbered report of 8 bytes gives len 9: byte 0 stays zero from the allocation and the
    // data fills bytes 1 to 8. For a numbered one hid_output_report writes byte 0 itself.
    unsigned len = hid_report_len(report) + 1;
    if (report->id == 0)
        data_buf++; // byte 0 always holds the report number
    if (reqtype == HID_REQ_SET_REPORT)
        hid_output_report(report, data_buf);
    int ret = hid->ll_driver->raw_request(hid, u8(report->id), buf, len, u8(report->type), reqtype);
    // The answer takes the normal input path with interrupt 0. Its result is not looked at, so an
    // answer that finds driver_input_lock taken is dropped.
    if (ret >= 0 && reqtype == HID_REQ_GET_REPORT)
        hid_input_report(hid, report->type, buf, u32(ret), 0);
    kfree(buf);
    return ret < 0 ? ret : 0;
}

// Returns nothing, so a caller that has to know whether the transfer worked needs
// hid_hw_raw_request.
void hid_hw_request(hid_device *hdev, hid_report *report, int reqtype)
{
    if (hdev->ll_driver->request)
        hdev->ll_driver->request(hdev, report, reqtype);
    else
        __hid_request(hdev, report, reqtype);
}

int hid_hw_raw_request(hid_device *hdev, unsigned char reportnum, u8 *buf, size_t len, unsigned char rtype,
                       int reqtype)
{
    // At least one byte is required, and the transport's own limit applies when it has one.
    if (len < 1 || len > hid_max_buffer_size(hdev) || !buf)
        return -EINVAL;
    return hdev->ll_driver->raw_request(hdev, reportnum, buf, len, rtype, reqtype);
}

int hid_hw_output_report(hid_device *hdev, u8 *buf, size_t len)
{
    if (len < 1 || len > hid_max_buffer_size(hdev) || !buf)
        return -EINVAL;
    // The output path is optional for a transport, unlike raw_request, which hid_add_device
    // insists on.
    if (!hdev->ll_driver->output_report)
        return -ENOSYS;
    return hdev->ll_driver->output_report(hdev, buf, len);
}

// ---- Matching --------------------------------------------------------------------------------

bool hid_match_one_id(const hid_device *hdev, const hid_device_id *id)
{
    // All four parts must agree, and each has its own wildcard value.
    return (id->bus == HID_BUS_ANY || id->bus == hdev->bus) && (id->group == HID_GROUP_ANY || id->group == hdev->group) &&
           (id->vendor == HID_ANY_ID || id->vendor == hdev->vendor) &&
           (id->product == HID_ANY_ID || id->product == hdev->product);
}

const hid_device_id *hid_match_id(const hid_device *hdev, const hid_device_id *id)
{
    // The table ends at an entry with bus 0, which is why driver tables close with an empty one. A
    // null table matches nothing.
    for (; id && id->bus; id++)
        if (hid_match_one_id(hdev, id))
            return id;
    return nullptr;
}

const hid_device_id *hid_match_device(hid_device *hdev, hid_driver *hdrv)
{
    // Ids added at run time are tried before the driver's table, so they can override its
    // driver_data. The pointer outlives the lock because entries are freed only in
    // hid_unregister_driver, after the driver has been unregistered.
    spin_lock(&hdrv->dyn_lock);
    for (hid_dynid *dynid : list_entries(&hdrv->dyn_list, &hid_dynid::list))
        if (hid_match_one_id(hdev, &dynid->id)) {
            spin_unlock(&hdrv->dyn_lock);
            return &dynid->id;
        }
    spin_unlock(&hdrv->dyn_lock);
    return hid_match_id(hdev, hdrv->id_table);
}

bool hid_compare_device_paths(hid_device *hdev_a, hid_device *hdev_b, char separator)
{
    // Compares the paths up to the last separator: "usb-1/input0" and "usb-1/input1" with '/'
    // share the first 5 characters and match. A path without a separator, or with nothing before
    // it, matches no other.
    const char *a = strrchr(hdev_a->phys, separator), *b = strrchr(hdev_b->phys, separator);
    int n1 = a ? int(a - hdev_a->phys) : 0, n2 = b ? int(b - hdev_b->phys) : 0;
    if (n1 != n2 || n1 <= 0 || n2 <= 0)
        return false;
    return !strncmp(hdev_a->phys, hdev_b->phys, size_t(n1));
}

static int hid_bus_match(device *dev, const device_driver *drv)
{
    return hid_match_device(to_hid_device(dev), to_hid_driver(drv)) != nullptr;
}

// ---- Group ------------------------------------------------------------------------------------

static void hid_set_group(hid_device *hdev)
{
    if (hid_ignore_special_drivers) {
        hdev->group = HID_GROUP_GENERIC;
    } else if (!hdev->group && !(hdev->quirks & HID_QUIRK_HAVE_SPECIAL_DRIVER)) {
        int ret = hid_scan_report(hdev);
        if (ret)
            hid_warn(hdev, "bad device descriptor (%d)\n", ret);
    }
}

// ---- Probe and remove ------------------------------------------------------------------------

static int hid_device_probe(device *dev)
{
    hid_device *hdev = to_hid_device(dev);
    hid_driver *hdrv = to_hid_driver(dev->driver);
    // Held for the whole probe, so incoming reports are refused while the driver sets itself up,
    // unless io_started is set on the way.
    if (down_interruptible(&hdev->driver_input_lock))
        return -EINTR;
    hdev->io_started = false;
    // Allows __hid_bus_reprobe_drivers to ask for another reprobe after this one.
    clear_bit(HID_STAT_REPROBED_BIT, &hdev->status);
    int ret = 0;
    const hid_device_id *id;
    if (hdev->driver)
        goto unlock;
    if (!hdev->bpf_rsize) {
        // Shares the transport's buffer instead of copying it, which is why the code that frees
        // both compares the pointers first.
        hdev->bpf_rdesc = hdev->dev_rdesc;
        hdev->bpf_rsize = hdev->dev_rsize;
    }
    id = hid_match_device(hdev, hdrv);
    if (!id) {
        ret = -ENODEV;
        goto unlock;
    }
    // A driver with a match hook decides for itself. One without it counts as special and is
    // refused when special drivers are to be ignored.
    if (hdrv->match) {
        if (!hdrv->match(hdev, hid_ignore_special_drivers)) {
            ret = -ENODEV;
            goto unlock;
        }
    } else if (hid_ignore_special_drivers || (hdev->quirks & HID_QUIRK_IGNORE_SPECIAL_DRIVER)) {
        ret = -ENODEV;
        goto unlock;
    }
    // Collects the managed allocations of the probe, so that a failure or a later remove frees
    // them while the device itself lives on.
    if (!devres_open_group(&hdev->dev, nullptr, GFP_KERNEL)) {
        ret = -ENOMEM;
        goto unlock;
    }
    // Looked up afresh, so that bits set by a previously bound driver do not carry over.
    hdev->quirks = unsigned(hid_lookup_quirk(hdev));
    // Set before the probe because hid_connect and the input path read it.
    hdev->driver = hdrv;
    if (hdrv->probe) {
        ret = hdrv->probe(hdev, id);
    } else {
        ret = hid_open_report(hdev);
        if (!ret)
            ret = hid_hw_start(hdev, HID_CONNECT_DEFAULT);
    }
    // Undoes the binding in full; the cleared driver pointer lets another driver try the device.
    if (ret) {
        devres_release_group(&hdev->dev, nullptr);
        hid_close_report(hdev);
        hdev->driver = nullptr;
    }
unlock:
    // io_started means that the semaphore was already released during the probe; another up would
    // let two holders in.
    if (!hdev->io_started)
        up(&hdev->driver_input_lock);
    return ret;
}

static void hid_device_remove(device *dev)
{
    hid_device *hdev = to_hid_device(dev);
    // Waits for a report in progress and keeps new ones out during the removal.
    down(&hdev->driver_input_lock);
    hdev->io_started = false;
    hid_driver *hdrv = hdev->driver;
    if (hdrv) {
        // A driver with its own remove hook has to stop the hardware there; the default stop is
        // not added to it.
        if (hdrv->remove)
            hdrv->remove(hdev);
        else
            hid_hw_stop(hdev);
        devres_release_group(&hdev->dev, nullptr);
        hid_close_report(hdev);
        hdev->driver = nullptr;
    }
    if (!hdev->io_started)
        up(&hdev->driver_input_lock);
}

static ssize_t modalias_show(device *dev, device_attribute *, char *buf)
{
    hid_device *hdev = to_hid_device(dev);
    // Bus 3, group 1, vendor 0x09da and product 6 give "hid:b0003g0001v000009DAp00000006".
    // hid_uevent builds the same string, and the two formats must stay alike.
    return sprintf(buf, "hid:b%04Xg%04Xv%08Xp%08X\n", hdev->bus, hdev->group, hdev->vendor, hdev->product);
}
static DEVICE_ATTR_RO(modalias);

static ssize_t report_descriptor_read(struct file *, kobject *kobj, const sysfs_bin_attribute *, char *buf,
                                      loff_t off, size_t count)
{
    hid_device *hdev = to_hid_device(container_of(kobj, device, kobj));
    // A read at or past the end returns 0 for end of file. Otherwise the count is cut to what
    // remains: 64 bytes from offset 90 of a 100-byte descriptor return 10.
    if (off >= loff_t(hdev->rsize))
        return 0;
    if (off + loff_t(count) > loff_t(hdev->rsize))
        count = size_t(hdev->rsize - off);
    memcpy(buf, hdev->rdesc + off, count);
    return ssize_t(count);
}

static const sysfs_bin_attribute bin_attr_report_descriptor = {
    .attr = {"report_descriptor", 0444}, .size = HID_MAX_DESCRIPTOR_SIZE, .read = report_descriptor_read};
static sysfs_attribute *hid_dev_attrs[] = {&dev_attr_modalias.attr, nullptr};
static const sysfs_bin_attribute *const hid_dev_bin_attrs[] = {&bin_attr_report_descriptor, nullptr};
static const attribute_group hid_dev_group = {.attrs = hid_dev_attrs, .bin_attrs = hid_dev_bin_attrs};
static const attribute_group *hid_dev_groups[] = {&hid_dev_group, nullptr};

static int hid_uevent(const device *dev, uevent_env *env)
{
    const hid_device *hdev = to_hid_device(dev);
    if (add_uevent_var(env, "HID_ID=%04X:%08X:%08X", hdev->bus, hdev->vendor, hdev->product) ||
        add_uevent_var(env, "HID_NAME=%s", hdev->name) || add_uevent_var(env, "HID_PHYS=%s", hdev->phys) ||
        add_uevent_var(env, "HID_UNIQ=%s", hdev->uniq) ||
        add_uevent_var(env, "MODALIAS=hid:b%04Xg%04Xv%08Xp%08X", hdev->bus, hdev->group, hdev->vendor,
                       hdev->product))
        return -ENOMEM;
    // Left out of the event when it is zero, which here means not known.
    if (hdev->firmware_version && add_uevent_var(env, "HID_FIRMWARE_VERSION=0x%04llX",
                                                 static_cast<unsigned long long>(hdev->firmware_version)))
        return -ENOMEM;
    return 0;
}

// new_id: "bus vendor product [driver_data]" adds a dynamic id.
static ssize_t new_id_store(device_driver *drv, const char *buf, size_t count)
{
    hid_driver *hdrv = to_hid_driver(drv);
    unsigned bus, vendor, product;
    unsigned long driver_data = 0;
    // All numbers are hex, with or without 0x: "3 09da 0006" is enough and leaves driver_data at
    // 0.
    int n = sscanf(buf, "%x %x %x %lx", &bus, &vendor, &product, &driver_data);
    if (n < 3)
        return -EINVAL;
    auto *dynid = static_cast<hid_dynid *>(kzalloc(sizeof(hid_dynid), GFP_KERNEL));
    if (!dynid)
        return -ENOMEM;
    dynid->id.bus = u16(bus);
    dynid->id.group = HID_GROUP_ANY;
    dynid->id.vendor = vendor;
    dynid->id.product = product;
    dynid->id.driver_data = driver_data;
    spin_lock(&hdrv->dyn_lock);
    list_add_tail(&dynid->list, &hdrv->dyn_list);
    spin_unlock(&hdrv->dyn_lock);
    // Tries the new id on present devices at once. It must run after the lock is dropped, since
    // matching takes dyn_lock again.
    int ret = driver_attach(&hdrv->driver);
    return ret ? ret : ssize_t(count);
}
static driver_attribute driver_attr_new_id = {{"new_id", 0200}, nullptr, new_id_store};
static sysfs_attribute *hid_drv_attrs[] = {&driver_attr_new_id.attr, nullptr};
static const attribute_group hid_drv_group = {.attrs = hid_drv_attrs};
static const attribute_group *hid_drv_groups[] = {&hid_drv_group, nullptr};

const bus_type hid_bus_type = {
    .name = "hid",
    .dev_groups = hid_dev_groups,
    .drv_groups = hid_drv_groups,
    .match = hid_bus_match,
    .uevent = hid_uevent,
    .probe = hid_device_probe,
    .remove = hid_device_remove,
};

// ---- Devices ---------------------------------------------------------------------------------

static void hid_device_release(device *dev)
{
    hid_device *hid = to_hid_device(dev);
    // Runs when the last reference goes. After hid_destroy_device both descriptor pointers are
    // null, and freeing null does nothing.
    hid_close_report(hid);
    if (hid->bpf_rdesc != hid->dev_rdesc)
        kfree(hid->bpf_rdesc);
    kfree(hid->dev_rdesc);
    kfree(hid);
}

hid_device *hid_allocate_device()
{
    auto *hdev = static_cast<hid_device *>(kzalloc(sizeof(hid_device), GFP_KERNEL));
    // Callers must test with IS_ERR, because failure is not returned as null.
    if (!hdev)
        return static_cast<hid_device *>(ERR_PTR(-ENOMEM));
    // From here on the device is reference counted and must be given up through
    // hid_destroy_device, not freed directly.
    device_initialize(&hdev->dev);
    hdev->dev.release = hid_device_release;
    hdev->dev.bus = &hid_bus_type;
    hid_close_report(hdev);
    INIT_LIST_HEAD(&hdev->inputs);
    INIT_LIST_HEAD(&hdev->batteries);
    // A count of 1 admits one holder at a time: a probe, a remove or an incoming report.
    sema_init(&hdev->driver_input_lock, 1);
    mutex_init(&hdev->ll_open_lock);
    return hdev;
}

int hid_add_device(hid_device *hdev)
{
    if (WARN_ON(hdev->status & HID_STAT_ADDED))
        return -EBUSY;
    hdev->quirks = unsigned(hid_lookup_quirk(hdev));
    if (hid_ignore(hdev))
        return -ENODEV;
    if (!hdev->ll_driver->raw_request) {
        hid_err(hdev, "transport driver missing .raw_request()\n");
        return -EINVAL;
    }
    // The transport's parse has to leave the raw descriptor in dev_rdesc; a device without one is
    // refused.
    int ret = hdev->ll_driver->parse(hdev);
    if (ret)
        return ret;
    if (!hdev->dev_rdesc)
        return -ENODEV;
    // The group must be known before device_add, because driver matching and the modalias both use
    // it.
    hid_set_group(hdev);
    hdev->id = ++hid_sequence;
    // The first device might be named "0003:09DA:0006.0001".
    dev_set_name(&hdev->dev, "%04X:%04X:%04X.%04X", hdev->bus, hdev->vendor, hdev->product, hdev->id);
    ret = device_add(&hdev->dev);
    if (!ret)
        hdev->status |= HID_STAT_ADDED;
    return ret;
}

void hid_destroy_device(hid_device *hdev)
{
    // Also serves devices that were allocated but not added. Unregistering comes first, since it
    // unbinds the driver while the descriptors still exist.
    if (hdev->status & HID_STAT_ADDED) {
        device_del(&hdev->dev);
        hdev->status &= ~HID_STAT_ADDED;
    }
    if (hdev->bpf_rdesc != hdev->dev_rdesc)
        kfree(hdev->bpf_rdesc);
    // The pointers are cleared because hid_device_release frees them too, and it may run much
    // later if others hold references.
    hdev->bpf_rdesc = nullptr;
    hdev->bpf_rsize = 0;
    hid_close_report(hdev);
    kfree(hdev->dev_rdesc);
    hdev->dev_rdesc = nullptr;
    hdev->dev_rsize = 0;
    put_device(&hdev->dev);
}

// ---- Drivers ---------------------------------------------------------------------------------

static int __hid_bus_reprobe_drivers(device *dev, void *data)
{
    auto *hdrv = static_cast<hid_driver *>(data);
    hid_device *hdev = to_hid_device(dev);
    // Acts on a device whose driver now declines it, so that another may take over. The caller has
    // checked that match exists. The bit is tested last, so it is set only for a real reprobe and
    // stops a second one until the next probe clears it.
    if (hdev->driver == hdrv && !hdrv->match(hdev, hid_ignore_special_drivers) &&
        !test_and_set_bit(HID_STAT_REPROBED_BIT, &hdev->status))
        return device_reprobe(dev);
    return 0;
}

// Called for each driver on the bus, not just the new one: an older driver with a match hook may
// now want to give up a device.
static int __hid_bus_driver_added(device_driver *drv, void *)
{
    hid_driver *hdrv = to_hid_driver(drv);
    if (hdrv->match)
        bus_for_each_dev(&hid_bus_type, nullptr, hdrv, __hid_bus_reprobe_drivers);
    return 0;
}

int __hid_register_driver(hid_driver *hdrv, module *owner, const char *mod_name)
{
    hdrv->driver.name = hdrv->name;
    hdrv->driver.bus = &hid_bus_type;
    hdrv->driver.owner = owner;
    hdrv->driver.mod_name = mod_name;
    // The list and lock must be ready before driver_register, which can match devices at once and
    // walks them.
    INIT_LIST_HEAD(&hdrv->dyn_list);
    spin_lock_init(&hdrv->dyn_lock);
    int ret = driver_register(&hdrv->driver);
    // The new driver must be on the bus before others give up devices, or there would be nothing
    // new to bind them to.
    if (ret == 0)
        bus_for_each_drv(&hid_bus_type, nullptr, nullptr, __hid_bus_driver_added);
    return ret;
}

void hid_unregister_driver(hid_driver *hdrv)
{
    // Comes first, so that no bound device or running match still uses the ids freed below.
    driver_unregister(&hdrv->driver);
    spin_lock(&hdrv->dyn_lock);
    for (hid_dynid *dynid : list_entries_safe(&hdrv->dyn_list, &hid_dynid::list)) {
        list_del(&dynid->list);
        kfree(dynid);
    }
    spin_unlock(&hdrv->dyn_lock);
    // Offers the released devices to the remaining drivers.
    bus_rescan_devices(&hid_bus_type);
}

// ---- Start-up --------------------------------------------------------------------------------

int hid_init()
{
    // The bus is registered first and withdrawn if hidraw fails, so a failed start leaves nothing
    // behind.
    int ret = bus_register(&hid_bus_type);
    if (ret) {
        pr_err("hid: can't register hid bus\n");
        return ret;
    }
    ret = hidraw_init();
    if (ret) {
        bus_unregister(&hid_bus_type);
        return ret;
    }
    return 0;
}

} // namespace vorel

namespace vorel {
// Runs before the device initcalls in which HID drivers register, since they need the bus to
// exist.
subsys_initcall(hid_init);
} // namespace vorel
