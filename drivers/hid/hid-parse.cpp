// The HID report descriptor parser: items are fetched one at a time and handed to the handler
// of their type, which keeps the global and local state, the collections, and builds reports
// and their fields; the same handlers (with a lighter main-item handler) drive the group scan
// that picks a device's group before a driver is bound.
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/hid.h>
#include <vorel/printk.h>
#include <vorel/ratelimit.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/vmalloc.h>

namespace vorel {

// ---- Items -----------------------------------------------------------------------------------

u32 hid_item_udata(const hid_item *item)
{
    // Picks the member by the stored size, so short data is zero-extended: one byte 0xff gives
    // 255. An item without data gives 0.
    switch (item->size) {
    case 1:
        return item->data.u8_;
    case 2:
        return item->data.u16_;
    case 4:
        return item->data.u32_;
    }
    return 0;
}

s32 hid_item_sdata(const hid_item *item)
{
    // The signed twin of hid_item_udata: the same byte 0xff gives -1 here, because the narrow
    // signed member is widened to 32 bits.
    switch (item->size) {
    case 1:
        return item->data.s8_;
    case 2:
        return item->data.s16_;
    case 4:
        return item->data.s32_;
    }
    return 0;
}

// The item at start, or null when what is left cannot hold a whole one.
const u8 *hid_fetch_item(const u8 *start, const u8 *end, hid_item *item)
{
    if (start >= end)
        return nullptr;
    u8 b = *start++;
    // The prefix byte holds the size in bits 0-1, the type in bits 2-3 and the tag in bits 4-7.
    // 0x95 splits into size 1, type 1 and tag 9. Two bits of type mean the result always fits the
    // four-entry dispatch tables.
    item->type = (b >> 2) & 3;
    item->tag = (b >> 4) & 15;
    if (item->tag == HID_ITEM_TAG_LONG) {
        item->format = HID_ITEM_FORMAT_LONG;
        // A long item carries its real size and tag in the next two bytes, so both must be present
        // before they are read, and the data is then checked against that size.
        if (end - start < 2)
            return nullptr;
        item->size = *start++;
        item->tag = *start++;
        if (end - start < item->size)
            return nullptr;
        // Points into the descriptor without copying, so long data is valid only as long as the
        // descriptor buffer.
        item->data.longdata = start;
        return start + item->size;
    }
    item->format = HID_ITEM_FORMAT_SHORT;
    item->size = u8(b & 3);
    // Two bits cannot express 4, so code 3 stands for four data bytes.
    if (item->size == 3)
        item->size = 4;
    if (end - start < item->size)
        return nullptr;
    switch (item->size) {
    case 0:
        item->data.u32_ = 0;
        break;
    case 1:
        item->data.u8_ = start[0];
        break;
    case 2:
        // Data is little-endian and is assembled byte by byte, so alignment does not matter: the
        // bytes ff 00 give 255.
        item->data.u16_ = u16(start[0] | start[1] << 8);
        break;
    case 4:
        item->data.u32_ = u32(start[0]) | u32(start[1]) << 8 | u32(start[2]) << 16 | u32(start[3]) << 24;
        break;
    }
    return start + item->size;
}

// ---- Reports and fields ----------------------------------------------------------------------

hid_report *hid_register_report(hid_device *device, unsigned type, unsigned id, unsigned application)
{
    // Finds or creates the report for a type and id. The limits guard the two array lookups that
    // follow.
    if (id >= HID_MAX_IDS || type >= HID_REPORT_TYPES)
        return nullptr;
    hid_report_enum *re = device->report_enum + type;
    // Later main items with the same id extend the existing report, whose application stays the
    // one it was created with.
    if (re->report_id_hash[id])
        return re->report_id_hash[id];
    auto *report = static_cast<hid_report *>(kzalloc(sizeof(hid_report), GFP_KERNEL));
    if (!report)
        return nullptr;
    // Id 0 means the descriptor gave no report id; a single nonzero id marks the whole report type
    // as numbered.
    if (id != 0)
        re->numbered = 1;
    report->id = id;
    report->type = hid_report_type(type);
    report->size = 0;
    report->device = device;
    report->application = application;
    INIT_LIST_HEAD(&report->hidinput_list);
    INIT_LIST_HEAD(&report->field_entry_list);
    // The report is reachable both by id and through the list, which keeps creation order.
    // hid_close_report frees it by way of the id table.
    re->report_id_hash[id] = report;
    list_add_tail(&report->list, &re->report_list);
    return report;
}

// A field with room for `usages` usages and `values` values, all in one zeroed allocation.
static hid_field *hid_register_field(hid_report *report, unsigned usages)
{
    if (report->maxfield == HID_MAX_FIELDS) {
        hid_err(report->device, "too many fields in report\n");
        return nullptr;
    }
    // Each usage slot brings one hid_usage and three s32 entries: the value, the new value and the
    // priority. One kvfree of the field therefore releases them all.
    size_t bytes = sizeof(hid_field) + usages * (sizeof(hid_usage) + 3 * sizeof(s32));
    auto *field = static_cast<hid_field *>(kvmalloc(bytes, GFP_KERNEL | __GFP_ZERO));
    if (!field)
        return nullptr;
    // The field takes the next free index in its report, which hid_free_report later uses to walk
    // and free the fields.
    field->index = report->maxfield++;
    report->field[field->index] = field;
    // The arrays lie back to back behind the field structure: usages, values, new values,
    // priorities. Zeroed memory means each value starts at 0.
    field->usage = reinterpret_cast<hid_usage *>(field + 1);
    field->value = reinterpret_cast<s32 *>(field->usage + usages);
    field->new_value = field->value + usages;
    field->usages_priorities = field->new_value + usages;
    field->report = report;
    return field;
}

// The usage of the innermost open collection of the given type, 0 when none is open.
static unsigned hid_lookup_collection(hid_parser *parser, unsigned type)
{
    hid_collection *collection = parser->device->collection;
    // The counter is signed so that the loop can end below 0, also when the stack is empty.
    for (int n = int(parser->collection_stack_ptr) - 1; n >= 0; n--) {
        unsigned index = parser->collection_stack[n];
        if (collection[index].type == type)
            return collection[index].usage;
    }
    return 0;
}

// A nonzero limit set by the low-level driver wins over the general one.
static unsigned hid_max_buffer_size(const hid_device *hid)
{
    return hid->ll_driver && hid->ll_driver->max_buffer_size ? hid->ll_driver->max_buffer_size : HID_MAX_BUFFER_SIZE;
}

// Turns one Input, Output or Feature item into a field of its report, using the global state and
// the usages gathered since the last main item. The report grows even when no field results,
// because the bits are still on the wire.
static int hid_add_field(hid_parser *parser, unsigned report_type, unsigned flags)
{
    unsigned application = hid_lookup_collection(parser, HID_COLLECTION_APPLICATION);
    hid_report *report =
        hid_register_report(parser->device, report_type, parser->global.report_id, application);
    if (!report) {
        hid_err(parser->device, "hid_register_report failed\n");
        return -1;
    }
    // The logical range must be ordered.
    if (parser->global.logical_minimum < 0) {
        // Global state keeps both limits as s32. With a negative minimum they are compared as
        // signed, otherwise as unsigned, so a maximum of 0xffffffff above a minimum of 0 is in
        // order.
        if (parser->global.logical_minimum > parser->global.logical_maximum)
            return -1;
    } else if (u32(parser->global.logical_minimum) > u32(parser->global.logical_maximum)) {
        return -1;
    }
    unsigned offset = report->size;
    // Computed in 64 bits so that size times count cannot wrap before the limit check.
    u64 grown = u64(report->size) + u64(parser->global.report_size) * parser->global.report_count;
    // The limit is one byte short of the buffer, in bits: a 64-byte buffer allows 504.
    unsigned max_bits = (hid_max_buffer_size(parser->device) - 1) << 3;
    if (grown > max_bits) {
        hid_err(parser->device, "report is too long\n");
        return -1;
    }
    report->size = unsigned(grown);
    // Padding only moves the offset. After three 1-bit buttons and 5 bits without a usage, the
    // next field starts at bit 8.
    if (!parser->local.usage_index) // padding
        return 0;
    // There is a slot for each declared usage and each reported value, whichever is more. An array
    // field may name many usages and report few values.
    unsigned usages = parser->local.usage_index > parser->global.report_count ? parser->local.usage_index
                                                                               : parser->global.report_count;
    hid_field *field = hid_register_field(report, usages);
    if (!field)
        return 0;
    field->physical = hid_lookup_collection(parser, HID_COLLECTION_PHYSICAL);
    field->logical = hid_lookup_collection(parser, HID_COLLECTION_LOGICAL);
    field->application = application;
    for (unsigned i = 0; i < usages; i++) {
        // When there are fewer usages than values the last one is repeated: with two usages and a
        // count of 6, slots 2 to 5 carry the second. The index cannot go below 0, as padding has
        // already returned.
        unsigned j = i < parser->local.usage_index ? i : parser->local.usage_index - 1;
        field->usage[i].hid = parser->local.usage[j];
        field->usage[i].collection_index = parser->local.collection_index[j];
        field->usage[i].usage_index = i;
        // Stays 1 unless hid_setup_resolution_multiplier finds a multiplier that covers this
        // usage.
        field->usage[i].resolution_multiplier = 1;
    }
    field->maxusage = usages;
    field->flags = flags;
    // The size of the report before this item was added, in bits.
    field->report_offset = offset;
    field->report_type = report_type;
    field->report_size = parser->global.report_size;
    field->report_count = parser->global.report_count;
    field->logical_minimum = parser->global.logical_minimum;
    field->logical_maximum = parser->global.logical_maximum;
    field->physical_minimum = parser->global.physical_minimum;
    field->physical_maximum = parser->global.physical_maximum;
    field->unit_exponent = parser->global.unit_exponent;
    field->unit = parser->global.unit;
    return 0;
}

// ---- Global items ----------------------------------------------------------------------------

static int hid_parser_global(hid_parser *parser, hid_item *item)
{
    switch (item->tag) {
    case HID_GLOBAL_ITEM_TAG_PUSH:
        // Global state persists across main items and is saved and restored whole. The checks on
        // push and pop keep the index inside the fixed stack.
        if (parser->global_stack_ptr == HID_GLOBAL_STACK_SIZE) {
            hid_err(parser->device, "global environment stack overflow\n");
            return -1;
        }
        parser->global_stack[parser->global_stack_ptr++] = parser->global;
        return 0;
    case HID_GLOBAL_ITEM_TAG_POP:
        if (!parser->global_stack_ptr) {
            hid_err(parser->device, "global environment stack underflow\n");
            return -1;
        }
        parser->global = parser->global_stack[--parser->global_stack_ptr];
        return 0;
    case HID_GLOBAL_ITEM_TAG_USAGE_PAGE:
        parser->global.usage_page = hid_item_udata(item);
        return 0;
    case HID_GLOBAL_ITEM_TAG_LOGICAL_MINIMUM:
        // The minimum is always read as signed, and its sign decides how the maximum is read, so
        // the descriptor has to give the minimum first.
        parser->global.logical_minimum = hid_item_sdata(item);
        return 0;
    case HID_GLOBAL_ITEM_TAG_LOGICAL_MAXIMUM:
        // With a minimum of 0 the byte 0xff is a maximum of 255; with a minimum of -127 the same
        // byte is -1.
        parser->global.logical_maximum =
            parser->global.logical_minimum < 0 ? hid_item_sdata(item) : s32(hid_item_udata(item));
        return 0;
    case HID_GLOBAL_ITEM_TAG_PHYSICAL_MINIMUM:
        parser->global.physical_minimum = hid_item_sdata(item);
        return 0;
    case HID_GLOBAL_ITEM_TAG_PHYSICAL_MAXIMUM:
        parser->global.physical_maximum =
            parser->global.physical_minimum < 0 ? hid_item_sdata(item) : s32(hid_item_udata(item));
        return 0;
    case HID_GLOBAL_ITEM_TAG_UNIT_EXPONENT: {
        // A value that fits in four bits is a 4-bit two's-complement nibble.
        s32 raw = hid_item_sdata(item);
        // For example 0x0e becomes -2 and 0x03 stays 3. Values outside 0..15, such as a
        // sign-extended -1, are taken as they are.
        parser->global.unit_exponent = (raw >= 0 && raw <= 15) ? ((raw & 8) ? raw - 16 : raw) : raw;
        return 0;
    }
    case HID_GLOBAL_ITEM_TAG_UNIT:
        parser->global.unit = hid_item_udata(item);
        return 0;
    case HID_GLOBAL_ITEM_TAG_REPORT_SIZE:
        parser->global.report_size = hid_item_udata(item);
        // Size and count are bounded here, where they enter the state, so hid_add_field can use
        // them without another check of each.
        if (parser->global.report_size > HID_MAX_REPORT_SIZE) {
            hid_err(parser->device, "invalid report_size %d\n", int(parser->global.report_size));
            return -1;
        }
        return 0;
    case HID_GLOBAL_ITEM_TAG_REPORT_COUNT:
        parser->global.report_count = hid_item_udata(item);
        if (parser->global.report_count > HID_MAX_USAGES) {
            hid_err(parser->device, "invalid report_count %d\n", int(parser->global.report_count));
            return -1;
        }
        return 0;
    case HID_GLOBAL_ITEM_TAG_REPORT_ID:
        parser->global.report_id = hid_item_udata(item);
        // Id 0 is reserved for reports without an id, and the upper bound matches the id table's
        // length.
        if (parser->global.report_id == 0 || parser->global.report_id >= HID_MAX_IDS) {
            hid_err(parser->device, "report_id %u is invalid\n", parser->global.report_id);
            return -1;
        }
        return 0;
    default:
        hid_err(parser->device, "unknown global tag 0x%x\n", item->tag);
        return -1;
    }
}

// ---- Local items -----------------------------------------------------------------------------

static int hid_add_usage(hid_parser *parser, unsigned usage, u8 size)
{
    // Keeps the index inside the parallel usage, size and collection arrays.
    if (parser->local.usage_index >= HID_MAX_USAGES) {
        hid_err(parser->device, "usage index exceeded\n");
        return -1;
    }
    unsigned i = parser->local.usage_index;
    // A short usage is completed with the current page: page 0x01 and usage 0x30 give 0x00010030.
    // A 4-byte usage already has its page in the upper half.
    if (size <= 2)
        usage = (parser->global.usage_page << 16) | (usage & 0xffff);
    parser->local.usage[i] = usage;
    // Remembered so that hid_concatenate_last_usage_page can tell short usages from those that
    // brought their own page.
    parser->local.usage_size[i] = size;
    // A usage belongs to the innermost open collection. Outside any collection, and throughout the
    // group scan, which opens none, the index is 0.
    parser->local.collection_index[i] =
        parser->collection_stack_ptr ? parser->collection_stack[parser->collection_stack_ptr - 1] : 0;
    parser->local.usage_index++;
    return 0;
}

static int hid_parser_local(hid_parser *parser, hid_item *item)
{
    u32 data = hid_item_udata(item);
    switch (item->tag) {
    case HID_LOCAL_ITEM_TAG_DELIMITER:
        // Nonzero data opens a set of alternative usages and zero closes it. Sets may not nest, so
        // the depth is 0 or 1, while the branch counter grows with each set opened.
        if (data) {
            if (parser->local.delimiter_depth != 0) {
                hid_err(parser->device, "nested delimiters\n");
                return -1;
            }
            parser->local.delimiter_depth++;
            parser->local.delimiter_branch++;
        } else {
            if (parser->local.delimiter_depth < 1) {
                hid_err(parser->device, "bogus close delimiter\n");
                return -1;
            }
            parser->local.delimiter_depth--;
        }
        return 0;
    case HID_LOCAL_ITEM_TAG_USAGE:
        // Only the first delimited set counts. From the second one on, usages and ranges are
        // skipped until the next main item clears the local state.
        if (parser->local.delimiter_branch > 1)
            return 0;
        return hid_add_usage(parser, data, item->size);
    case HID_LOCAL_ITEM_TAG_USAGE_MINIMUM:
        if (parser->local.delimiter_branch > 1)
            return 0;
        // Only stored; the range is expanded when the maximum arrives, so the minimum must precede
        // it.
        parser->local.usage_minimum = data;
        return 0;
    case HID_LOCAL_ITEM_TAG_USAGE_MAXIMUM: {
        if (parser->local.delimiter_branch > 1)
            return 0;
        // The range is cut to the slots that are left. With 10 usages stored and a minimum of 1,
        // the last usage becomes HID_MAX_USAGES - 10, which fills the final slot. The sum is taken
        // in 64 bits so that a huge range cannot wrap past the check.
        if (data >= parser->local.usage_minimum &&
            u64(data - parser->local.usage_minimum) + parser->local.usage_index >= HID_MAX_USAGES) {
            // Only a named device warns, so the nameless group scan stays silent.
            if (parser->device->name[0])
                hid_warn(parser->device, "ignoring exceeding usage max\n");
            data = HID_MAX_USAGES - parser->local.usage_index - 1 + parser->local.usage_minimum;
            if (data == 0) {
                hid_err(parser->device, "no more usage index available\n");
                return -1;
            }
        }
        // A maximum below the minimum adds nothing. Each usage gets the size of the maximum item,
        // which decides whether the current page is applied.
        for (unsigned n = parser->local.usage_minimum; n <= data; n++) {
            if (hid_add_usage(parser, n, item->size)) {
                return -1;
            }
            // At the highest 32-bit value the increment would wrap to 0 and the loop would never
            // end.
            if (n == 0xffffffffu)
                break;
        }
        return 0;
    }
    default:
        return 0;
    }
}

// A Usage Page item that follows the 1- and 2-byte usages it belongs to still applies to them.
static void hid_concatenate_last_usage_page(hid_parser *parser)
{
    unsigned current_page = parser->global.usage_page;
    // Runs from the newest usage backwards and stops at the first short one that already has the
    // current page, so earlier usages keep the page they were given. Four-byte usages are passed
    // over.
    for (int i = int(parser->local.usage_index) - 1; i >= 0; i--) {
        if (parser->local.usage_size[i] > 2)
            continue;
        unsigned page = parser->local.usage[i] >> 16;
        if (page == current_page)
            break;
        parser->local.usage[i] = (current_page << 16) | (parser->local.usage[i] & 0xffff);
    }
}

// ---- Main items ------------------------------------------------------------------------------

static int open_collection(hid_parser *parser, unsigned type)
{
    hid_device *dev = parser->device;
    // The first pending usage names the collection; it is 0 when none was given, because the local
    // state is cleared after each main item.
    unsigned usage = parser->local.usage[0];
    if (parser->collection_stack_ptr == parser->collection_stack_size) {
        unsigned size = parser->collection_stack_size + HID_COLLECTION_STACK_SIZE;
        // The stack starts out null and grows in fixed steps. If this fails the old block stays
        // with the parser, which frees it on the error path.
        auto *grown = static_cast<unsigned *>(krealloc(parser->collection_stack, size * sizeof(unsigned), GFP_KERNEL));
        if (!grown)
            return -ENOMEM;
        parser->collection_stack = grown;
        parser->collection_stack_size = size;
    }
    if (dev->maxcollection == dev->collection_size) {
        size_t bytes = sizeof(hid_collection) * dev->collection_size * 2;
        // The array doubles when full. It may move, which is harmless here because the stack, the
        // parents and the usages refer to collections by index rather than by pointer.
        auto *collection = static_cast<hid_collection *>(kmalloc(bytes, GFP_KERNEL));
        if (!collection) {
            hid_err(dev, "failed to reallocate collection array\n");
            return -ENOMEM;
        }
        memcpy(collection, dev->collection, sizeof(hid_collection) * dev->collection_size);
        memset(collection + dev->collection_size, 0, sizeof(hid_collection) * dev->collection_size);
        // Freed only after the copy, so a failed allocation leaves the device with its old array
        // intact.
        kfree(dev->collection);
        dev->collection = collection;
        dev->collection_size *= 2;
    }
    // The stack gets the index of the new collection, which is the number handed out on the next
    // line.
    parser->collection_stack[parser->collection_stack_ptr++] = dev->maxcollection;
    unsigned idx = dev->maxcollection++;
    hid_collection *c = dev->collection + idx;
    c->type = type;
    c->usage = usage;
    // The outermost collection has level 0 and parent -1; one nested inside it has level 1 and the
    // outer one's index as parent.
    c->level = parser->collection_stack_ptr - 1;
    c->parent_idx = parser->collection_stack_ptr > 1 ? int(parser->collection_stack[parser->collection_stack_ptr - 2])
                                                     : -1;
    if (type == HID_COLLECTION_APPLICATION)
        dev->maxapplication++;
    return 0;
}

static int close_collection(hid_parser *parser)
{
    if (!parser->collection_stack_ptr) {
        hid_err(parser->device, "collection stack underflow\n");
        return -EINVAL;
    }
    // Only the stack shrinks. The collection itself stays in the device's array for fields that
    // refer to it.
    parser->collection_stack_ptr--;
    return 0;
}

static int hid_parser_main(hid_parser *parser, hid_item *item)
{
    // Must come before the usages are consumed, since a Usage Page item may have followed them.
    hid_concatenate_last_usage_page(parser);
    u32 data = hid_item_udata(item);
    int ret;
    switch (item->tag) {
    case HID_MAIN_ITEM_TAG_BEGIN_COLLECTION:
        ret = open_collection(parser, data & 0xff);
        break;
    case HID_MAIN_ITEM_TAG_END_COLLECTION:
        ret = close_collection(parser);
        break;
    case HID_MAIN_ITEM_TAG_INPUT:
        ret = hid_add_field(parser, HID_INPUT_REPORT, data);
        break;
    case HID_MAIN_ITEM_TAG_OUTPUT:
        ret = hid_add_field(parser, HID_OUTPUT_REPORT, data);
        break;
    case HID_MAIN_ITEM_TAG_FEATURE:
        ret = hid_add_field(parser, HID_FEATURE_REPORT, data);
        break;
    default: {
        // Unknown tags are skipped rather than refused, and the warning is rate limited so that a
        // bad descriptor cannot flood the log.
        static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
        if (__ratelimit(&rs)) {
            if (item->tag >= 13)
                hid_warn(parser->device, "reserved main item tag 0x%x\n", item->tag);
            else
                hid_warn(parser->device, "unknown main item tag 0x%x\n", item->tag);
        }
        ret = 0;
    }
    }
    // Usages, ranges and delimiters apply to one main item only. Clearing them on failure too
    // means no handler result can carry them over.
    memset(&parser->local, 0, sizeof(parser->local));
    return ret;
}

// Items of the reserved type are accepted and have no effect.
static int hid_parser_reserved(hid_parser *, hid_item *) { return 0; }

// ---- The group scan --------------------------------------------------------------------------

static bool hid_scan_has_usage(hid_parser *parser, unsigned usage)
{
    for (unsigned i = 0; i < parser->local.usage_index; i++)
        if (parser->local.usage[i] == usage)
            return true;
    return false;
}

// Judges a collection by the page in force and the usages pending when it opens. A group is
// assigned at once, so a later match may replace it, while the flags add up for hid_scan_report to
// weigh at the end.
static void hid_scan_collection(hid_parser *parser, unsigned type)
{
    hid_device *hid = parser->device;
    unsigned page = parser->global.usage_page;
    // The HID_UP constants hold the page in the upper 16 bits, while the global state holds it
    // bare, hence the shifts.
    if (page == (HID_UP_SENSOR >> 16) && (type == HID_COLLECTION_PHYSICAL || type == HID_COLLECTION_APPLICATION))
        hid->group = HID_GROUP_SENSOR_HUB;
    // Takes effect when a collection opens after a contact id was seen, and undoes the multitouch
    // choice for this one product.
    if (hid->vendor == 0x045e && hid->product == 0x07da && hid->group == HID_GROUP_MULTITOUCH)
        hid->group = HID_GROUP_GENERIC;
    if (page == (HID_UP_GENDESK >> 16) && hid_scan_has_usage(parser, HID_GD_POINTER))
        parser->scan_flags |= HID_SCAN_FLAG_GD_POINTER;
    if (page >= (HID_UP_MSVENDOR >> 16))
        parser->scan_flags |= HID_SCAN_FLAG_VENDOR_SPECIFIC;
    if (page == 0xffd1 && hid_scan_has_usage(parser, 0xffd10001))
        hid->group = HID_GROUP_LOGITECH_DJ_DEVICE;
}

// Each usage counts only with its exact report size and count. The flag alone changes nothing; it
// matters once the device has also been found to be multitouch.
static void hid_scan_feature_usage(hid_parser *parser, unsigned usage)
{
    if (usage == 0xff0000c5 && parser->global.report_count == 256 && parser->global.report_size == 8)
        parser->scan_flags |= HID_SCAN_FLAG_MT_WIN_8;
    if (usage == 0xff0000c6 && parser->global.report_count == 1 && parser->global.report_size == 8)
        parser->scan_flags |= HID_SCAN_FLAG_MT_WIN_8;
}

// The light counterpart of hid_parser_main: it looks at pending usages but builds no reports and
// opens no collections.
static int hid_scan_main(hid_parser *parser, hid_item *item)
{
    hid_concatenate_last_usage_page(parser);
    u32 data = hid_item_udata(item);
    switch (item->tag) {
    case HID_MAIN_ITEM_TAG_BEGIN_COLLECTION:
        hid_scan_collection(parser, data & 0xff);
        break;
    case HID_MAIN_ITEM_TAG_INPUT:
        // Constant items are filler, so a contact id marks the device as multitouch only on an
        // input that carries data.
        if (!(data & HID_MAIN_ITEM_CONSTANT) && hid_scan_has_usage(parser, HID_DG_CONTACTID))
            parser->device->group = HID_GROUP_MULTITOUCH;
        break;
    case HID_MAIN_ITEM_TAG_FEATURE:
        for (unsigned i = 0; i < parser->local.usage_index; i++)
            hid_scan_feature_usage(parser, parser->local.usage[i]);
        break;
    }
    // Cleared as in the full parse, or usages would pile up and match items they do not belong to.
    memset(&parser->local, 0, sizeof(parser->local));
    return 0;
}

using item_handler = int (*)(hid_parser *, hid_item *);

int hid_scan_report(hid_device *hid)
{
    auto *parser = static_cast<hid_parser *>(vzalloc(sizeof(hid_parser)));
    if (!parser)
        return -ENOMEM;
    // Indexed by the item type from the prefix: 0 main, 1 global, 2 local, 3 reserved. Only the
    // main handler differs from the full parse.
    static constexpr item_handler dispatch[] = {hid_scan_main, hid_parser_global, hid_parser_local,
                                                hid_parser_reserved};
    parser->device = hid;
    hid->group = HID_GROUP_GENERIC;
    // The scan reads the descriptor as the device gave it, whereas hid_open_report starts from
    // bpf_rdesc.
    const u8 *start = hid->dev_rdesc;
    const u8 *end = start + hid->dev_rsize;
    hid_item item;
    // Every item, long ones included, goes to its type's handler; results are ignored.
    while (start && (start = hid_fetch_item(start, end, &item)) != nullptr)
        dispatch[item.type](parser, &item);
    // The order of these steps matters. Multitouch is refined first, then one vendor id overrides
    // whatever was found, and the last rule applies only to a device that is still generic.
    if ((parser->scan_flags & HID_SCAN_FLAG_MT_WIN_8) && hid->group == HID_GROUP_MULTITOUCH)
        hid->group = HID_GROUP_MULTITOUCH_WIN_8;
    if (hid->vendor == 0x056a)
        hid->group = HID_GROUP_WACOM;
    if (hid->vendor == 0x06cb && hid->group == HID_GROUP_GENERIC &&
        (parser->scan_flags & HID_SCAN_FLAG_VENDOR_SPECIFIC) && (parser->scan_flags & HID_SCAN_FLAG_GD_POINTER))
        hid->group = HID_GROUP_RMI;
    kfree(parser->collection_stack);
    vfree(parser);
    return 0;
}

// ---- Open and close --------------------------------------------------------------------------

int hid_parse_report(hid_device *hid, const u8 *start, unsigned size)
{
    // An empty descriptor is kept too (the parse refuses it), as one zeroed byte.
    u8 *copy = static_cast<u8 *>(kzalloc(size ? size : 1, GFP_KERNEL));
    if (!copy)
        return -ENOMEM;
    if (size)
        memcpy(copy, start, size);
    // The device keeps its own copy, so the caller's buffer is not needed after this returns.
    hid->dev_rdesc = copy;
    hid->dev_rsize = size;
    return 0;
}

static void hid_free_report(hid_report *report)
{
    // Entries and fields go first, since the report holds the only pointers used to reach them.
    // Fields come from kvmalloc and need kvfree.
    kfree(report->field_entries);
    for (unsigned n = 0; n < report->maxfield; n++)
        kvfree(report->field[n]);
    kfree(report);
}

// Undoes a complete or partial parse and leaves the device ready for another hid_open_report. The
// descriptors in dev_rdesc and bpf_rdesc are kept.
void hid_close_report(hid_device *device)
{
    for (unsigned i = 0; i < HID_REPORT_TYPES; i++) {
        hid_report_enum *re = device->report_enum + i;
        for (unsigned j = 0; j < HID_MAX_IDS; j++) {
            hid_report *report = re->report_id_hash[j];
            if (report)
                hid_free_report(report);
        }
        // Also clears the id table and the numbered flag. The list head must be set up again
        // because zeroed links are not an empty list.
        memset(re, 0, sizeof(*re));
        INIT_LIST_HEAD(&re->report_list);
    }
    // Without a driver fixup rdesc merely points at bpf_rdesc, so it is freed only when it is a
    // separate copy.
    if (device->rdesc != device->dev_rdesc && device->rdesc != device->bpf_rdesc)
        kfree(device->rdesc);
    device->rdesc = nullptr;
    device->rsize = 0;
    kfree(device->collection);
    device->collection = nullptr;
    device->collection_size = 0;
    device->maxcollection = 0;
    device->maxapplication = 0;
    device->status &= ~HID_STAT_PARSED;
}

int hid_open_report(hid_device *device)
{
    // A device is parsed once at a time; hid_close_report has to clear the flag first, or the
    // existing reports would be mixed with new ones.
    if (WARN_ON(device->status & HID_STAT_PARSED))
        return -EBUSY;
    const u8 *start = device->bpf_rdesc;
    if (WARN_ON(!start))
        return -ENODEV;
    unsigned size = device->bpf_rsize;

    if (device->driver && device->driver->report_fixup) {
        // The fixup works on a scratch copy, so its edits never reach bpf_rdesc and a later open
        // starts from unpatched bytes.
        u8 *buf = static_cast<u8 *>(kmemdup(start, size ? size : 1, GFP_KERNEL));
        if (!buf)
            return -ENOMEM;
        const u8 *fixed = device->driver->report_fixup(device, buf, &size);
        // The fixup may return the scratch buffer or some other memory, and may change the size.
        // Its result is therefore copied before the scratch buffer is freed, and the device owns
        // that copy.
        u8 *copy = static_cast<u8 *>(kmemdup(fixed, size ? size : 1, GFP_KERNEL));
        kfree(buf);
        if (!copy)
            return -ENOMEM;
        start = copy;
    }
    // Set before the parser is allocated, so that from here on hid_close_report can release the
    // descriptor on failure.
    device->rdesc = start;
    device->rsize = size;

    auto *parser = static_cast<hid_parser *>(vzalloc(sizeof(hid_parser)));
    if (!parser) {
        hid_close_report(device);
        return -ENOMEM;
    }
    parser->device = device;
    device->collection =
        static_cast<hid_collection *>(kcalloc(HID_DEFAULT_NUM_COLLECTIONS, sizeof(hid_collection), GFP_KERNEL));
    if (!device->collection) {
        vfree(parser);
        hid_close_report(device);
        return -ENOMEM;
    }
    device->collection_size = HID_DEFAULT_NUM_COLLECTIONS;
    for (unsigned i = 0; i < HID_DEFAULT_NUM_COLLECTIONS; i++)
        device->collection[i].parent_idx = -1;

    static constexpr item_handler dispatch[] = {hid_parser_main, hid_parser_global, hid_parser_local,
                                                hid_parser_reserved};
    // Failures below all return this value, whatever code the item handler gave.
    int ret = -EINVAL;
    const u8 *end = start + size;
    const u8 *next;
    hid_item item;
    if (size == 0) {
        hid_err(device, "rejecting 0-sized report descriptor\n");
        goto err;
    }
    while ((next = hid_fetch_item(start, end, &item)) != nullptr) {
        start = next;
        // Long items stop the full parse, though the group scan passes them on.
        if (item.format != HID_ITEM_FORMAT_SHORT) {
            hid_err(device, "unexpected long global item\n");
            goto err;
        }
        if (dispatch[item.type](parser, &item)) {
            hid_err(device, "item %u %u %u %u parsing failed\n", item.format, unsigned(item.size),
                    unsigned(item.type), unsigned(item.tag));
            goto err;
        }
        // Success requires that the items end exactly at the last byte, with each collection and
        // delimiter closed.
        if (start == end) {
            if (parser->collection_stack_ptr) {
                hid_err(device, "unbalanced collection at end of report description\n");
                goto err;
            }
            if (parser->local.delimiter_depth) {
                hid_err(device, "unbalanced delimiter at end of report description\n");
                goto err;
            }
            kfree(parser->collection_stack);
            vfree(parser);
            // Marked as parsed before the multipliers are worked out, which need the finished
            // reports and collections.
            device->status |= HID_STAT_PARSED;
            hid_setup_resolution_multiplier(device);
            return 0;
        }
    }
    // Reached when the remaining bytes hold no whole item; the offset is where that item begins.
    hid_err(device, "item fetching failed at offset %u/%u\n", unsigned(start - device->rdesc), size);
err:
    kfree(parser->collection_stack);
    vfree(parser);
    hid_close_report(device);
    return ret;
}

// ---- Checks and look-ups for drivers ---------------------------------------------------------

hid_report *hid_validate_values(hid_device *hid, unsigned type, unsigned id, unsigned field_index,
                                unsigned report_counts)
{
    static const char *const names[] = {"HID_INPUT_REPORT", "HID_OUTPUT_REPORT", "HID_FEATURE_REPORT"};
    // Checked first because the type also indexes the name table used in the messages below.
    if (type > HID_FEATURE_REPORT) {
        hid_err(hid, "invalid HID report type %u\n", type);
        return nullptr;
    }
    if (id >= HID_MAX_IDS) {
        hid_err(hid, "invalid HID report id %u\n", id);
        return nullptr;
    }
    hid_report *report;
    // Id 0 asks for the first report created for this type, whatever its id is. Other ids are
    // looked up directly and must match.
    if (id == 0)
        report = list_empty(&hid->report_enum[type].report_list)
                     ? nullptr
                     : container_of(hid->report_enum[type].report_list.next, hid_report, list);
    else
        report = hid->report_enum[type].report_id_hash[id];
    if (!report) {
        hid_err(hid, "missing %s %u\n", names[type], id);
        return nullptr;
    }
    if (report->maxfield <= field_index) {
        hid_err(hid, "not enough fields in %s %u\n", names[type], id);
        return nullptr;
    }
    // A driver that asks for N values can index 0 to N-1 of this field afterwards. The field index
    // is checked before the field is touched.
    if (report->field[field_index]->report_count < report_counts) {
        hid_err(hid, "not enough values in %s %u field %u\n", names[type], id, field_index);
        return nullptr;
    }
    return report;
}

hid_field *hid_find_field(hid_device *hdev, unsigned report_type, unsigned application, unsigned usage)
{
    if (report_type >= HID_REPORT_TYPES)
        return nullptr;
    // The first match in order of report creation wins. The application must match exactly, so the
    // same usage under another application is not found.
    for (hid_report *report : list_entries(&hdev->report_enum[report_type].report_list, &hid_report::list)) {
        if (report->application != application)
            continue;
        for (unsigned i = 0; i < report->maxfield; i++) {
            hid_field *field = report->field[i];
            for (unsigned j = 0; j < field->maxusage; j++)
                if (field->usage[j].hid == usage)
                    return field;
        }
    }
    return nullptr;
}

// ---- Resolution multipliers ------------------------------------------------------------------

static s32 hid_calculate_multiplier(hid_device *hid, hid_field *multiplier)
{
    s32 v = multiplier->value[0];
    s32 lmin = multiplier->logical_minimum, lmax = multiplier->logical_maximum;
    s32 pmin = multiplier->physical_minimum, pmax = multiplier->physical_maximum;
    // An empty logical range would divide by zero, so it counts as no scaling.
    if (lmax - lmin == 0)
        return 1;
    // Maps the logical value onto the physical range. With logical 0..1 and physical 1..4, a value
    // of 0 gives 1 and a value of 1 gives 4.
    s32 m = ((v - lmin) / (lmax - lmin)) * (pmax - pmin) + pmin;
    if (multiplier->unit_exponent != 0)
        hid_warn(hid, "unsupported Resolution Multiplier unit exponent %d\n", multiplier->unit_exponent);
    // Zero or a magnitude above 255 is reported and replaced by 1, so that events are never scaled
    // away.
    if (m == 0 || m > 255 || m < -255) {
        hid_warn(hid, "unsupported Resolution Multiplier %d\n", m);
        m = 1;
    }
    return m;
}

static void hid_apply_multiplier_to_field(hid_device *hid, hid_field *field, hid_collection *multiplier_collection,
                                          s32 effective)
{
    for (unsigned i = 0; i < field->maxusage; i++) {
        hid_usage *usage = &field->usage[i];
        hid_collection *collection = &hid->collection[usage->collection_index];
        // Climbs from the usage's own collection towards the top and stops early on meeting the
        // multiplier's collection. With a null collection it runs to the top and the usage takes
        // the multiplier regardless.
        while (collection->parent_idx != -1 && collection != multiplier_collection)
            collection = &hid->collection[collection->parent_idx];
        if (collection->parent_idx != -1 || multiplier_collection == nullptr)
            usage->resolution_multiplier = s8(effective);
    }
}

static void hid_apply_multiplier(hid_device *hid, hid_field *multiplier)
{
    hid_collection *multiplier_collection = &hid->collection[multiplier->usage->collection_index];
    // The multiplier covers the nearest logical collection around it. If the climb reaches the top
    // without finding one, null stands for all input fields.
    while (multiplier_collection->parent_idx != -1 && multiplier_collection->type != HID_COLLECTION_LOGICAL)
        multiplier_collection = &hid->collection[multiplier_collection->parent_idx];
    if (multiplier_collection->type != HID_COLLECTION_LOGICAL)
        multiplier_collection = nullptr; // the whole device
    s32 effective = hid_calculate_multiplier(hid, multiplier);
    // Multipliers sit in feature reports, but what they scale is input, so only input reports are
    // visited.
    for (hid_report *report : list_entries(&hid->report_enum[HID_INPUT_REPORT].report_list, &hid_report::list))
        for (unsigned i = 0; i < report->maxfield; i++)
            hid_apply_multiplier_to_field(hid, report->field[i], multiplier_collection, effective);
}

void hid_setup_resolution_multiplier(hid_device *hid)
{
    // Without collections there is no tree to climb, and the lookups by collection index would
    // have nothing to read.
    if (!hid->collection || !hid->maxcollection)
        return;
    for (hid_report *report : list_entries(&hid->report_enum[HID_FEATURE_REPORT].report_list, &hid_report::list))
        for (unsigned i = 0; i < report->maxfield; i++) {
            hid_field *field = report->field[i];
            // A count of 0 can still yield a field, because its usages alone create one, but it
            // reports no value to calculate from.
            if (field->report_count < 1)
                continue;
            // Directly after parsing the stored values are still zero, so the result then reflects
            // a raw value of 0, not a setting read from the device.
            for (unsigned j = 0; j < field->maxusage; j++)
                if (field->usage[j].hid == HID_GD_RESOLUTION_MULTIPLIER)
                    hid_apply_multiplier(hid, field);
        }
}

} // namespace vorel
