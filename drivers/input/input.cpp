// The input core: devices and handlers connected through handles, the per-device event filter
// that drops redundant and unsupported values and batches the rest until a report ends,
// delivery of each batch to the open handles (or to the grabbing one), autorepeat, keymaps,
// open and close counts, inhibiting and the release of held keys when a device goes away.
#include "input-core.h"

#include <vorel/atomic.h>
#include <vorel/bitmap.h>
#include <vorel/bitops.h>
#include <vorel/bug.h>
#include <vorel/device.h>
#include <vorel/dump_stack.h>
#include <vorel/errno.h>
#include <vorel/input.h>
#include <vorel/jiffies.h>
#include <vorel/printk.h>
#include <vorel/random.h>
#include <vorel/rcupdate.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/timekeeping.h>

namespace vorel {

// Guards both lists below. A registering device or handler adds itself to its own list and walks
// the other one under this mutex, so whichever of a pair comes second makes the match, and a pair
// is not tried twice.
DEFINE_MUTEX(input_mutex);
LIST_HEAD(input_dev_list);
LIST_HEAD(input_handler_list);

namespace {

// A disposition is zero for a dropped value, otherwise a set of bits that input_get_disposition
// chooses and input_event_dispose carries out.
constexpr unsigned INPUT_IGNORE_EVENT = 0;
constexpr unsigned INPUT_PASS_TO_HANDLERS = 1;
constexpr unsigned INPUT_PASS_TO_DEVICE = 2;
// Asks input_event_dispose to put a slot record in front of the value, so the value takes two
// places in the batch.
constexpr unsigned INPUT_SLOT = 4;
constexpr unsigned INPUT_FLUSH = 8;
constexpr unsigned INPUT_PASS_TO_ALL = INPUT_PASS_TO_HANDLERS | INPUT_PASS_TO_DEVICE;

// The default batch: room for one report of a simple device.
constexpr unsigned INPUT_DEFAULT_VALS = 10;

// Starts at -1 because the number is incremented before it is used: the first device is named
// input0.
atomic_t input_no = ATOMIC_INIT(-1);

// The range test comes first and keeps test_bit inside the bitmap; max is the highest valid code,
// not the count.
bool is_event_supported(unsigned code, const unsigned long *bm, unsigned max) { return code <= max && test_bit(code, bm); }

// The fuzz rule: values close to the old one are pulled toward it.
int input_defuzz_abs_event(int value, int old_val, int fuzz)
{
    // With old 100 and fuzz 8, 103 gives 100, 105 gives (300 + 105) / 4 = 101, 112 gives (100 +
    // 112) / 2 = 106, and 120 is kept. The bands are tested from the narrowest outward, and each
    // bound is exclusive. A fuzz of 0 turns the smoothing off.
    if (fuzz) {
        if (value > old_val - fuzz / 2 && value < old_val + fuzz / 2)
            return old_val;
        if (value > old_val - fuzz && value < old_val + fuzz)
            return (old_val * 3 + value) / 4;
        if (value > old_val - fuzz * 2 && value < old_val + fuzz * 2)
            return (old_val + value) / 2;
    }
    return value;
}

// Declared ahead because the calls form a circle: passing a batch may start autorepeat, and the
// repeat timer sends its own key events back through input_handle_event.
void input_start_autorepeat(input_dev *dev, int code);
// Does not wait for a running callback. It is called with the event lock held, and
// input_repeat_key takes that same lock, so waiting here would deadlock. A callback blocked on the
// lock rechecks the key bit once it gets in.
void input_stop_autorepeat(input_dev *dev) { timer_delete(&dev->timer); }

// Filters one axis value against the last one stored. *pval is rewritten with the smoothed value,
// and that is what gets stored and delivered, so later comparisons use what the handlers saw.
unsigned input_handle_abs_event(input_dev *dev, unsigned code, int *pval)
{
    input_mt *mt = dev->mt;
    bool is_new_slot = false;
    if (code == INPUT_ABS_MT_SLOT) {
        // Only remembered: the slot is announced before the next changed contact value.
        if (mt && *pval >= 0 && *pval < mt->num_slots)
            mt->slot = *pval;
        // A slot number outside the table is ignored as well, leaving mt->slot a valid index for
        // the lookup below.
        return INPUT_IGNORE_EVENT;
    }
    bool is_mt = code >= INPUT_ABS_MT_FIRST && code <= INPUT_ABS_MT_LAST;
    int *pold;
    if (is_mt) {
        // Without a slot table there is no old value to compare with, so contact values pass
        // through unsmoothed and duplicates are not dropped.
        if (!mt)
            return INPUT_PASS_TO_HANDLERS;
        // Each slot keeps its own last values, so the same X in two slots counts as two separate
        // changes.
        pold = &mt->slots[mt->slot].abs[code - INPUT_ABS_MT_FIRST];
    } else {
        pold = &dev->absinfo[code].value;
    }
    *pval = input_defuzz_abs_event(*pval, *pold, dev->absinfo[code].fuzz);
    // The comparison follows the smoothing, so jitter inside the narrow fuzz band ends here as an
    // unchanged value.
    if (*pold == *pval)
        return INPUT_IGNORE_EVENT;
    *pold = *pval;
    // absinfo holds the slot last announced to handlers, mt->slot the one the driver selected. If
    // 0 was announced and the driver sends slot 1, X 50, Y 60, the X goes out preceded by slot 1
    // and the Y goes out alone. If nothing in slot 1 changes, slot 1 is not announced.
    if (is_mt && mt && mt->slot != dev->absinfo[INPUT_ABS_MT_SLOT].value) {
        dev->absinfo[INPUT_ABS_MT_SLOT].value = mt->slot;
        is_new_slot = true;
    }
    return is_new_slot ? INPUT_PASS_TO_HANDLERS | INPUT_SLOT : INPUT_PASS_TO_HANDLERS;
}

// Decides where an event goes and, in the same step, updates the device's state bits, so it must
// be called once per event and with the event lock held. Unsupported codes and values that change
// nothing come back as INPUT_IGNORE_EVENT.
unsigned input_get_disposition(input_dev *dev, unsigned type, unsigned code, int *pval)
{
    unsigned disposition = INPUT_IGNORE_EVENT;
    int value = *pval;
    // Tested before any state bit changes, so events from an inhibited device leave the key,
    // switch and LED bitmaps as they were.
    if (dev->inhibited)
        return INPUT_IGNORE_EVENT;
    switch (type) {
    case INPUT_TYPE_SYNC:
        switch (code) {
        case INPUT_SYNC_CONFIG:
            disposition = INPUT_PASS_TO_ALL;
            break;
        case INPUT_SYNC_REPORT:
            // The flush bit marks the end of a report; the record itself still goes to the
            // handlers as the last one in the batch.
            disposition = INPUT_PASS_TO_HANDLERS | INPUT_FLUSH;
            break;
        case INPUT_SYNC_CONTACT:
            disposition = INPUT_PASS_TO_HANDLERS;
            break;
        }
        break;
    case INPUT_TYPE_KEY:
        if (is_event_supported(code, dev->keybit, INPUT_KEY_MAX)) {
            // Value 2 is an autorepeat. It leaves the key bitmap alone, since the key was already
            // down, and it would otherwise be dropped as a second press.
            if (value == 2) {
                disposition = INPUT_PASS_TO_HANDLERS;
                break;
            }
            // Both sides are reduced to 0 or 1, so any nonzero value other than 2 counts as
            // pressed. A second press or a second release finds no difference and is dropped.
            if (!!test_bit(code, dev->key) != !!value) {
                __change_bit(code, dev->key);
                disposition = INPUT_PASS_TO_HANDLERS;
            }
        }
        break;
    case INPUT_TYPE_SWITCH:
        if (is_event_supported(code, dev->swbit, INPUT_SWITCH_MAX) && !!test_bit(code, dev->sw) != !!value) {
            __change_bit(code, dev->sw);
            disposition = INPUT_PASS_TO_HANDLERS;
        }
        break;
    case INPUT_TYPE_ABS:
        if (is_event_supported(code, dev->absbit, INPUT_ABS_MAX))
            disposition = input_handle_abs_event(dev, code, &value);
        break;
    case INPUT_TYPE_REL:
        // Relative values are movements, not states: there is nothing to compare with, and a
        // movement of 0 carries no news.
        if (is_event_supported(code, dev->relbit, INPUT_REL_MAX) && value)
            disposition = INPUT_PASS_TO_HANDLERS;
        break;
    case INPUT_TYPE_MISC:
        if (is_event_supported(code, dev->mscbit, INPUT_MISC_MAX))
            disposition = INPUT_PASS_TO_ALL;
        break;
    case INPUT_TYPE_LED:
        if (is_event_supported(code, dev->ledbit, INPUT_LED_MAX) && !!test_bit(code, dev->led) != !!value) {
            __change_bit(code, dev->led);
            disposition = INPUT_PASS_TO_ALL;
        }
        break;
    case INPUT_TYPE_SOUND:
        if (is_event_supported(code, dev->sndbit, INPUT_SOUND_MAX)) {
            // Unlike LEDs, sounds are passed on even when the on/off bit stays the same. Values
            // 1000 and then 2000 both count as on, yet the driver must see the second.
            if (!!test_bit(code, dev->snd) != !!value)
                __change_bit(code, dev->snd);
            disposition = INPUT_PASS_TO_ALL;
        }
        break;
    case INPUT_TYPE_REPEAT:
        // Autorepeat parameters have no capability bitmap, so the code is checked against the size
        // of rep directly. Negative values are refused because they are later converted to
        // unsigned milliseconds.
        if (code <= INPUT_REPEAT_MAX && value >= 0 && dev->rep[code] != value) {
            dev->rep[code] = value;
            disposition = INPUT_PASS_TO_ALL;
        }
        break;
    case INPUT_TYPE_FF:
        // The code is not checked against ffbit here; any event with a non-negative value reaches
        // the driver and the handlers.
        if (value >= 0)
            disposition = INPUT_PASS_TO_ALL;
        break;
    case INPUT_TYPE_POWER:
        disposition = INPUT_PASS_TO_ALL;
        break;
    }
    *pval = value;
    return disposition;
}

// Hands the batch to the grabbing handle or to every open handle in list order, each getting
// what the previous ones left; then starts or stops autorepeat by the keys that remain.
void input_pass_values(input_dev *dev, input_value_record *vals, unsigned count)
{
    {
        // The read section keeps the handles alive during delivery: input_unregister_handle and
        // the release of a grab wait with synchronize_rcu until it ends.
        rcu_read_guard rcu;
        input_handle *grab = rcu_dereference(dev->grab);
        // A grabbing handle takes the whole batch and no other handle sees it, filters included.
        // Its open count is not consulted.
        if (grab) {
            count = grab->handle_events(grab, vals, count);
        } else {
            for (input_handle *handle : list_entries_rcu(&dev->h_list, &input_handle::d_node)) {
                if (handle->open) {
                    // A filter may shorten the batch in place, so the count it returns is what the
                    // next handle receives. Once it reaches 0 there is nothing left to hand on.
                    count = handle->handle_events(handle, vals, count);
                    if (!count)
                        break;
                }
            }
        }
    }
    if (test_bit(INPUT_TYPE_REPEAT, dev->evbit) && test_bit(INPUT_TYPE_KEY, dev->evbit)) {
        for (unsigned i = 0; i < count; i++) {
            // Repeats are skipped because they come from the running timer; treating them as
            // presses would arm it again with the long initial delay. A release of any key stops
            // the repeat, even while the repeating key is still held.
            if (vals[i].type == INPUT_TYPE_KEY && vals[i].value != 2) {
                if (vals[i].value)
                    input_start_autorepeat(dev, vals[i].code);
                else
                    input_stop_autorepeat(dev);
            }
        }
    }
}

// Carries out a disposition. The driver gets its value at once through dev->event, while handlers
// get theirs when the batch is passed on. The event lock must be held, since vals and num_vals are
// shared by all event sources of the device.
void input_event_dispose(input_dev *dev, unsigned disposition, unsigned type, unsigned code, int value)
{
    if ((disposition & INPUT_PASS_TO_DEVICE) && dev->event)
        dev->event(dev, type, code, value);
    if (disposition & INPUT_PASS_TO_HANDLERS) {
        // The slot record must come directly before the value, as handlers apply contact values to
        // the slot announced last.
        if (disposition & INPUT_SLOT)
            dev->vals[dev->num_vals++] = {INPUT_TYPE_ABS, INPUT_ABS_MT_SLOT, dev->mt->slot};
        dev->vals[dev->num_vals++] = {u16(type), u16(code), value};
    }
    if (disposition & INPUT_FLUSH) {
        // The count includes the end of report itself, so 1 means that every value of the report
        // was filtered out, and the empty report is discarded.
        if (dev->num_vals >= 2)
            input_pass_values(dev, dev->vals, dev->num_vals);
        dev->num_vals = 0;
        // The next report takes a fresh time.
        dev->timestamp[INPUT_CLK_MONO] = 0;
    } else if (dev->num_vals >= dev->max_vals - 2) {
        // The batch is full: cut the report here with a core-made end of report.
        dev->vals[dev->num_vals++] = {INPUT_TYPE_SYNC, INPUT_SYNC_REPORT, 1};
        // Two places are kept free for this. With max_vals 10 the cut comes at 8 or more: from 7,
        // a slot record and its value make 9, and the closing record takes the tenth place. The
        // timestamp is not reset, so the rest of the report keeps the same time.
        input_pass_values(dev, dev->vals, dev->num_vals);
        dev->num_vals = 0;
    }
}

} // namespace

// The common path for driver events, injected events, repeats and forced releases. The caller
// holds the event lock, which covers both the state bits changed by the filter and the batch.
void input_handle_event(input_dev *dev, unsigned type, unsigned code, int value)
{
    // The filter may change value, as the fuzz rule does, and the changed value is what gets
    // delivered.
    unsigned disposition = input_get_disposition(dev, type, code, &value);
    if (disposition != INPUT_IGNORE_EVENT) {
        if (type != INPUT_TYPE_SYNC)
            add_input_randomness(type, code, unsigned(value));
        input_event_dispose(dev, disposition, type, code, value);
    }
}

namespace {

// Timer callback: sends one repeat of the held key as a report of its own, then arms itself for
// the next.
void input_repeat_key(timer_list *t)
{
    input_dev *dev = container_of(t, input_dev, timer);
    unsigned long flags;
    spin_lock_irqsave(&dev->event_lock, flags);
    // The key may have been released or removed from the keymap, or the device inhibited, between
    // expiry and taking the lock. In those cases nothing is sent and the timer is not armed again.
    if (!dev->inhibited && test_bit(dev->repeat_key, dev->key) &&
        is_event_supported(dev->repeat_key, dev->keybit, INPUT_KEY_MAX)) {
        // Stamped by hand, because a time left over from an unfinished driver report would
        // otherwise be reused.
        input_set_timestamp(dev, ktime_get());
        input_handle_event(dev, INPUT_TYPE_KEY, dev->repeat_key, 2);
        input_handle_event(dev, INPUT_TYPE_SYNC, INPUT_SYNC_REPORT, 1);
        // With the default delay of 250 ms and period of 33 ms, the repeats come about 250, 283
        // and 316 ms after the press. A period of 0 ends the series after this one.
        if (dev->rep[INPUT_REPEAT_PERIOD])
            mod_timer(&dev->timer, jiffies + msecs_to_jiffies(unsigned(dev->rep[INPUT_REPEAT_PERIOD])));
    }
    spin_unlock_irqrestore(&dev->event_lock, flags);
}

void input_start_autorepeat(input_dev *dev, int code)
{
    // A zero delay or period disables repeating. The function check leaves the timer alone when
    // software repeat was not enabled, for instance when a driver filled in rep itself.
    if (test_bit(INPUT_TYPE_REPEAT, dev->evbit) && dev->rep[INPUT_REPEAT_PERIOD] && dev->rep[INPUT_REPEAT_DELAY] &&
        dev->timer.function == input_repeat_key) {
        // There is one repeat key per device, so the latest press takes over: holding A and then
        // pressing B repeats B.
        dev->repeat_key = unsigned(code);
        mod_timer(&dev->timer, jiffies + msecs_to_jiffies(unsigned(dev->rep[INPUT_REPEAT_DELAY])));
    }
}

// Releases every held key through the filter, closing with a core end of report when any was
// held.  The caller holds the event lock.
void input_dev_release_keys(input_dev *dev)
{
    bool need_sync = false;
    if (!test_bit(INPUT_TYPE_KEY, dev->evbit))
        return;
    for (unsigned code = 0; code < INPUT_KEY_CNT; code++) {
        if (is_event_supported(code, dev->keybit, INPUT_KEY_MAX) && test_bit(code, dev->key)) {
            // Sent as an ordinary release, so the filter clears the bit in dev->key and handlers
            // see the key go up. This has to run before the device is marked inhibited, or the
            // filter would drop it.
            input_handle_event(dev, INPUT_TYPE_KEY, code, 0);
            need_sync = true;
        }
    }
    if (need_sync)
        input_handle_event(dev, INPUT_TYPE_SYNC, INPUT_SYNC_REPORT, 1);
}

// LED and sound state to the driver; with activate, the lit state and the repeat parameters
// are sent again, otherwise everything lit is turned off.
void input_dev_toggle(input_dev *dev, bool activate)
{
    // Without an event method the driver cannot take output state, so there is nothing to send.
    if (!dev->event)
        return;
    if (test_bit(INPUT_TYPE_LED, dev->evbit))
        for (unsigned i = 0; i < INPUT_LED_CNT; i++)
            if (test_bit(i, dev->ledbit) && (activate || test_bit(i, dev->led)))
                dev->event(dev, INPUT_TYPE_LED, i, activate ? test_bit(i, dev->led) : 0);
    if (test_bit(INPUT_TYPE_SOUND, dev->evbit))
        for (unsigned i = 0; i < INPUT_SND_CNT; i++)
            if (test_bit(i, dev->sndbit) && (activate || test_bit(i, dev->snd)))
                dev->event(dev, INPUT_TYPE_SOUND, i, activate ? test_bit(i, dev->snd) : 0);
    // There is no off state for the repeat parameters, so they are sent just when the state is
    // being restored.
    if (activate && test_bit(INPUT_TYPE_REPEAT, dev->evbit)) {
        dev->event(dev, INPUT_TYPE_REPEAT, INPUT_REPEAT_PERIOD, dev->rep[INPUT_REPEAT_PERIOD]);
        dev->event(dev, INPUT_TYPE_REPEAT, INPUT_REPEAT_DELAY, dev->rep[INPUT_REPEAT_DELAY]);
    }
}

// The batch wrappers.
unsigned input_handle_events_default(input_handle *handle, input_value_record *vals, unsigned count)
{
    input_handler *handler = handle->handler;
    for (unsigned i = 0; i < count; i++)
        handler->event(handle, vals[i].type, vals[i].code, vals[i].value);
    // Handlers of this kind consume nothing: the full count lets the next handle see the same
    // batch.
    return count;
}

// Asks the filter about each value and closes the gaps in place. Of A, B, C with B filtered, C
// moves to position 1 and 2 is returned; the order of the remaining values is kept.
unsigned input_handle_events_filter(input_handle *handle, input_value_record *vals, unsigned count)
{
    input_handler *handler = handle->handler;
    unsigned kept = 0;
    for (unsigned i = 0; i < count; i++) {
        // A nonzero answer means the filter took the value, and neither later handles nor the
        // autorepeat check will see it.
        if (handler->filter(handle, vals[i].type, vals[i].code, vals[i].value))
            continue;
        if (kept != i)
            vals[kept] = vals[i];
        kept++;
    }
    return kept;
}

// For handlers without any event method: they can be connected and opened, but the batch passes by
// untouched.
unsigned input_handle_events_null(input_handle *, input_value_record *, unsigned count) { return count; }

// The default keymap operations over the driver's array.
unsigned input_fetch_keycode(input_dev *dev, unsigned index)
{
    switch (dev->keycodesize) {
    case 1:
        return static_cast<u8 *>(dev->keycode)[index];
    case 2:
        return static_cast<u16 *>(dev->keycode)[index];
    default:
        return static_cast<u32 *>(dev->keycode)[index];
    }
}

// The entry's index into the driver's keymap: its own index, or its scancode as an integer.
int input_keymap_index(input_dev *dev, const keymap_entry *ke, unsigned *index)
{
    // An entry size of 0 means the driver supplied no keymap array, so there is nothing to index.
    if (!dev->keycodesize)
        return -EINVAL;
    if (ke->flags & INPUT_KEYMAP_BY_INDEX) {
        *index = ke->index;
    } else {
        int error = input_scancode_to_scalar(ke, index);
        if (error)
            return error;
    }
    // This check bounds the access for both the get and the set path, whichever way the index was
    // given.
    return *index < dev->keycodemax ? 0 : -EINVAL;
}

// Looks up one entry and fills in both ways of naming it, so a caller that asked by index also
// learns the scancode. In this default map the two are the same number.
int input_default_getkeycode(input_dev *dev, keymap_entry *ke)
{
    unsigned index;
    int error = input_keymap_index(dev, ke, &index);
    if (error)
        return error;
    ke->keycode = input_fetch_keycode(dev, index);
    ke->index = u16(index);
    // The scancode is returned as a full unsigned in the machine's byte order, the form
    // input_scancode_to_scalar reads back for a length of 4.
    ke->len = sizeof(index);
    memcpy(ke->scancode, &index, sizeof(index));
    return 0;
}

// Replaces one entry, reports the old code through old_keycode and brings keybit in line with the
// new map. input_set_keycode calls it with the event lock held and has already limited the new
// code to INPUT_KEY_MAX.
int input_default_setkeycode(input_dev *dev, const keymap_entry *ke, unsigned *old_keycode)
{
    unsigned index;
    int error = input_keymap_index(dev, ke, &index);
    if (error)
        return error;
    // Refuses a code that would be cut off: with one-byte entries, 0x1ff >> 8 is 1, so it is
    // rejected. The size comparison comes first so that full-width entries skip the shift, which
    // would be undefined at the full width of the type.
    if (dev->keycodesize < sizeof(ke->keycode) && (ke->keycode >> (dev->keycodesize * 8)))
        return -EINVAL;
    switch (dev->keycodesize) {
    case 1: {
        u8 *k = static_cast<u8 *>(dev->keycode);
        *old_keycode = k[index];
        k[index] = u8(ke->keycode);
        break;
    }
    case 2: {
        u16 *k = static_cast<u16 *>(dev->keycode);
        *old_keycode = k[index];
        k[index] = u16(ke->keycode);
        break;
    }
    default: {
        u32 *k = static_cast<u32 *>(dev->keycode);
        *old_keycode = k[index];
        k[index] = ke->keycode;
        break;
    }
    }
    if (*old_keycode <= INPUT_KEY_MAX) {
        // Several scancodes may map to the same key, so the old key loses its bit just when no
        // entry produces it any more. The new code has already been stored, so the scan does not
        // count the replaced entry.
        __clear_bit(*old_keycode, dev->keybit);
        for (unsigned i = 0; i < dev->keycodemax; i++) {
            if (input_fetch_keycode(dev, i) == *old_keycode) {
                __set_bit(*old_keycode, dev->keybit);
                break;
            }
        }
    }
    __set_bit(ke->keycode, dev->keybit);
    return 0;
}

// Whether a bitmap of the row is a subset of the device's, over codes 0 to max - 1.
bool bits_subset(const unsigned long *want, const unsigned long *have, unsigned max)
{
    for (unsigned i = 0; i < max; i++)
        if (test_bit(i, want) && !test_bit(i, have))
            return false;
    return true;
}

// Returns the first table row that fits the device, or null. The table ends at a row whose flags
// are 0, so a row that matches by bitmaps alone still needs some flag set.
const input_id_entry *input_match_device(input_handler *handler, input_dev *dev)
{
    for (const input_id_entry *id = handler->id_table; id->flags; id++) {
        if ((id->flags & INPUT_MATCH_BUS) && id->bustype != dev->id.bustype)
            continue;
        if ((id->flags & INPUT_MATCH_VENDOR) && id->vendor != dev->id.vendor)
            continue;
        if ((id->flags & INPUT_MATCH_PRODUCT) && id->product != dev->id.product)
            continue;
        if ((id->flags & INPUT_MATCH_VERSION) && id->version != dev->id.version)
            continue;
        // The bitmaps are compared whatever the flags say. An empty bitmap in the row asks for
        // nothing and fits every device.
        if (!bits_subset(id->evbit, dev->evbit, INPUT_TYPE_MAX) || !bits_subset(id->keybit, dev->keybit, INPUT_KEY_MAX) ||
            !bits_subset(id->relbit, dev->relbit, INPUT_REL_MAX) || !bits_subset(id->absbit, dev->absbit, INPUT_ABS_MAX) ||
            !bits_subset(id->mscbit, dev->mscbit, INPUT_MISC_MAX) || !bits_subset(id->ledbit, dev->ledbit, INPUT_LED_MAX) ||
            !bits_subset(id->sndbit, dev->sndbit, INPUT_SOUND_MAX) || !bits_subset(id->ffbit, dev->ffbit, INPUT_FF_MAX) ||
            !bits_subset(id->swbit, dev->swbit, INPUT_SWITCH_MAX) || !bits_subset(id->propbit, dev->propbit, INPUT_PROP_MAX))
            continue;
        // The handler's own match method has the last word on a row; when it refuses, the search
        // goes on with the next row.
        if (!handler->match || handler->match(handler, dev))
            return id;
    }
    return nullptr;
}

// Tries one pair and is called under input_mutex. The registration functions ignore the result, so
// a handler that fails to connect does not stop the device or the other handlers.
int input_attach_handler(input_dev *dev, input_handler *handler)
{
    const input_id_entry *id = input_match_device(handler, dev);
    if (!id)
        return -ENODEV;
    int error = handler->connect(handler, dev, id);
    // -ENODEV is the handler's ordinary way of declining a device and is not logged.
    if (error && error != -ENODEV)
        pr_err("input: failed to attach handler %s to device %s, error: %d\n", handler->name,
               kobject_name(&dev->dev.kobj), error);
    return error;
}

// The events-per-packet estimate of a device's axes.
unsigned input_estimate_events_per_packet(input_dev *dev)
{
    // The number of contacts comes from the slot table if there is one, else from the tracking ID
    // range held between 2 and 32, else 2 for a device that reports contact positions without IDs.
    // An ID range of 0 to 65535 thus counts as 32.
    int mt_slots = 0;
    if (dev->mt) {
        mt_slots = dev->mt->num_slots;
    } else if (test_bit(INPUT_ABS_MT_TRACKING_ID, dev->absbit)) {
        mt_slots = dev->absinfo[INPUT_ABS_MT_TRACKING_ID].maximum - dev->absinfo[INPUT_ABS_MT_TRACKING_ID].minimum + 1;
        mt_slots = mt_slots < 2 ? 2 : mt_slots > 32 ? 32 : mt_slots;
    } else if (test_bit(INPUT_ABS_MT_X, dev->absbit)) {
        mt_slots = 2;
    }
    // With 10 slots, 4 axes in the multi-touch range and 2 plain ones, this gives 11 + 40 + 2 =
    // 53, and 60 with the closing 7. Registration then makes room for 62 values.
    unsigned events = unsigned(mt_slots) + 1; // count the slot changes
    if (test_bit(INPUT_TYPE_ABS, dev->evbit))
        for (unsigned i = 0; i < INPUT_ABS_CNT; i++)
            if (test_bit(i, dev->absbit))
                events += (i >= INPUT_ABS_MT_SLOT && i <= INPUT_ABS_MT_LAST) ? unsigned(mt_slots) : 1;
    if (test_bit(INPUT_TYPE_REL, dev->evbit))
        for (unsigned i = 0; i < INPUT_REL_CNT; i++)
            if (test_bit(i, dev->relbit))
                events++;
    // Room for keys and the other types of one report.
    return events + 7;
}

// Clears the code bits of each type the device did not declare in evbit, so that matching and
// later code checks do not find codes for events that input_event would refuse.
void input_cleanse_bitmasks(input_dev *dev)
{
    struct {
        unsigned type;
        unsigned long *bm;
        unsigned bits;
    } const maps[] = {
        {INPUT_TYPE_KEY, dev->keybit, INPUT_KEY_CNT},   {INPUT_TYPE_REL, dev->relbit, INPUT_REL_CNT},
        {INPUT_TYPE_ABS, dev->absbit, INPUT_ABS_CNT},   {INPUT_TYPE_MISC, dev->mscbit, INPUT_MSC_CNT},
        {INPUT_TYPE_LED, dev->ledbit, INPUT_LED_CNT},   {INPUT_TYPE_SOUND, dev->sndbit, INPUT_SND_CNT},
        {INPUT_TYPE_FF, dev->ffbit, INPUT_FF_CNT},      {INPUT_TYPE_SWITCH, dev->swbit, INPUT_SW_CNT},
    };
    for (auto &m : maps)
        if (!test_bit(m.type, dev->evbit))
            bitmap_zero(m.bm, m.bits);
}

// Runs when the parent's resources are released, and drops the reference that
// devm_input_allocate_device left with the record.
void devm_input_device_release(device *, void *res)
{
    input_dev *input = *static_cast<input_dev **>(res);
    put_device(&input->dev);
}

void __input_unregister_device(input_dev *dev);

// The parent's driver unbinds: the device goes (its record is this one, being released); the
// allocation record drops the reference after it.
void devm_input_device_unregister(device *, void *res)
{
    input_dev *input = *static_cast<input_dev **>(res);
    __input_unregister_device(input);
}

// Finds the record holding this particular device, as one parent may own several.
int devm_input_device_match(device *, void *res, void *data) { return *static_cast<input_dev **>(res) == data; }

// Takes the device out of use in steps: no new opens, held keys released, handles silenced,
// handlers disconnected, timer stopped, and at last the device removed. Dropping the reference is
// left to the caller.
void __input_unregister_device(input_dev *dev)
{
    {
        mutex_lock(&dev->mutex_);
        // Set under the mutex that input_open_device holds while testing it, so an open either
        // finished before this point or fails with -ENODEV.
        dev->going_away = true;
        mutex_unlock(&dev->mutex_);
        unsigned long flags;
        spin_lock_irqsave(&dev->event_lock, flags);
        // Must come before the open counts are cleared, since input_pass_values skips handles that
        // are not open and they would miss the releases.
        input_dev_release_keys(dev);
        for (input_handle *handle : list_entries(&dev->h_list, &input_handle::d_node))
            handle->open = 0;
        spin_unlock_irqrestore(&dev->event_lock, flags);
    }
    mutex_lock(&input_mutex);
    // The safe form of the walk is needed because disconnect is expected to unlink the handle
    // being visited; the warning below reports any that stayed.
    for (input_handle *handle : list_entries_safe(&dev->h_list, &input_handle::d_node))
        handle->handler->disconnect(handle);
    WARN_ON(!list_empty(&dev->h_list));
    // Waits for a running repeat callback, which may use the device until it returns. The event
    // lock is not held here, so the callback can finish.
    timer_delete_sync(&dev->timer);
    list_del_init(&dev->node);
    input_wakeup_procfs_readers();
    mutex_unlock(&input_mutex);
    device_del(&dev->dev);
}

} // namespace

// Device life cycle.

input_dev *input_allocate_device()
{
    // Zeroed memory is relied on: the device starts enabled, with no users, no grab, an empty
    // batch and no repeat parameters.
    auto *dev = static_cast<input_dev *>(kzalloc(sizeof(input_dev), GFP_KERNEL));
    if (!dev)
        return nullptr;
    dev->max_vals = INPUT_DEFAULT_VALS;
    dev->vals = static_cast<input_value_record *>(kcalloc(dev->max_vals, sizeof(*dev->vals), GFP_KERNEL));
    if (!dev->vals) {
        // A plain kfree is right up to this point. After device_initialize the structure is
        // reference counted and has to be given up with put_device.
        kfree(dev);
        return nullptr;
    }
    mutex_init(&dev->mutex_);
    spin_lock_init(&dev->event_lock);
    // The callback stays null until input_enable_softrepeat sets it; input_start_autorepeat checks
    // for that before arming the timer.
    timer_setup(&dev->timer, nullptr, 0);
    INIT_LIST_HEAD(&dev->h_list);
    INIT_LIST_HEAD(&dev->node);
    dev->dev.type = &input_dev_type;
    dev->dev.class_ = &input_class;
    device_initialize(&dev->dev);
    dev_set_name(&dev->dev, "input%lu", (unsigned long)atomic_inc_return(&input_no));
    return dev;
}

// Allocates a device whose reference is dropped when the parent's resources are released. The
// record is allocated first, so a failure there leaves nothing to undo.
input_dev *devm_input_allocate_device(device *parent)
{
    auto **devres = static_cast<input_dev **>(devres_alloc(devm_input_device_release, sizeof(input_dev *), GFP_KERNEL));
    if (!devres)
        return nullptr;
    input_dev *input = input_allocate_device();
    if (!input) {
        devres_free(devres);
        return nullptr;
    }
    input->dev.parent = parent;
    // Tells input_register_device, input_unregister_device and input_free_device that a record
    // exists and must be taken into account.
    input->devres_managed = true;
    *devres = input;
    devres_add(parent, devres);
    return input;
}

// For a device that was not registered, or failed to register. Null is accepted.
void input_free_device(input_dev *dev)
{
    if (!dev)
        return;
    // Removes the allocation record without running its release, so that the put_device below is
    // the one that drops the reference and not the first of two.
    if (dev->devres_managed)
        WARN_ON(devres_destroy(dev->dev.parent, devm_input_device_release, devm_input_device_match, dev));
    put_device(&dev->dev);
}

// Declares that the device can send one code. An unknown type or a code out of range is logged
// with a stack trace and leaves the bitmaps unchanged.
void input_set_capability(input_dev *dev, unsigned type, unsigned code)
{
    struct cap {
        unsigned long *bm;
        unsigned max;
    };
    cap c = {nullptr, 0};
    switch (type) {
    case INPUT_TYPE_KEY: c = {dev->keybit, INPUT_KEY_MAX}; break;
    case INPUT_TYPE_REL: c = {dev->relbit, INPUT_REL_MAX}; break;
    case INPUT_TYPE_ABS:
        input_alloc_absinfo(dev);
        c = {dev->absbit, INPUT_ABS_MAX};
        break;
    case INPUT_TYPE_MISC: c = {dev->mscbit, INPUT_MISC_MAX}; break;
    case INPUT_TYPE_SWITCH: c = {dev->swbit, INPUT_SWITCH_MAX}; break;
    case INPUT_TYPE_LED: c = {dev->ledbit, INPUT_LED_MAX}; break;
    case INPUT_TYPE_SOUND: c = {dev->sndbit, INPUT_SOUND_MAX}; break;
    case INPUT_TYPE_FF: c = {dev->ffbit, INPUT_FF_MAX}; break;
    // Power events have no code bitmap: bm stays null, code is not examined, and just the type bit
    // is set.
    case INPUT_TYPE_POWER: break;
    default:
        pr_err("input: %s: unknown type %u (code %u)\n", "input_set_capability", type, code);
        dump_stack();
        return;
    }
    if (c.bm) {
        if (code > c.max) {
            pr_err("input: %s: invalid code %u for type %u\n", "input_set_capability", code, type);
            dump_stack();
            return;
        }
        __set_bit(code, c.bm);
    }
    __set_bit(type, dev->evbit);
}

void input_alloc_absinfo(input_dev *dev)
{
    // Makes repeated calls harmless: an existing table keeps the parameters already set.
    if (dev->absinfo)
        return;
    dev->absinfo = static_cast<axis_info *>(kcalloc(INPUT_ABS_CNT, sizeof(axis_info), GFP_KERNEL));
    if (!dev->absinfo) {
        dev_err(dev->dev.parent ? dev->dev.parent : &dev->dev, "%s: unable to allocate memory\n", "input_alloc_absinfo");
        // The axis bits are not set without a table: the device stays registrable.
    }
}

void input_set_abs_params(input_dev *dev, unsigned axis, int min, int max, int fuzz, int flat)
{
    // Axes out of range are ignored without a message, and nothing is allocated for them.
    if (axis > INPUT_ABS_MAX)
        return;
    input_alloc_absinfo(dev);
    if (!dev->absinfo)
        return;
    // The current value is left as it is, so the ranges can be set again without losing the axis
    // position.
    axis_info *a = &dev->absinfo[axis];
    a->minimum = min;
    a->maximum = max;
    a->fuzz = fuzz;
    a->flat = flat;
    __set_bit(INPUT_TYPE_ABS, dev->evbit);
    __set_bit(axis, dev->absbit);
}

void input_copy_abs(input_dev *dst, unsigned dst_axis, const input_dev *src, unsigned src_axis)
{
    if (dst_axis > INPUT_ABS_MAX || src_axis > INPUT_ABS_MAX)
        return;
    if (WARN(!test_bit(INPUT_TYPE_ABS, src->evbit) || !test_bit(src_axis, src->absbit),
             "%s lacks absolute axis %u\n", src->name ? src->name : "?", src_axis))
        return;
    if (!src->absinfo)
        return;
    input_alloc_absinfo(dst);
    if (!dst->absinfo)
        return;
    // Copies the whole entry, the current value included, so the target axis starts from the
    // source's last position.
    dst->absinfo[dst_axis] = src->absinfo[src_axis];
    __set_bit(INPUT_TYPE_ABS, dst->evbit);
    __set_bit(dst_axis, dst->absbit);
}

// Sets up repetition by the core's timer; both times are in milliseconds. Called before
// registration with a nonzero time, it also keeps input_register_device from putting in its
// defaults.
void input_enable_softrepeat(input_dev *dev, int delay, int period)
{
    dev->timer.function = input_repeat_key;
    dev->rep[INPUT_REPEAT_DELAY] = delay;
    dev->rep[INPUT_REPEAT_PERIOD] = period;
}

bool input_device_enabled(input_dev *dev) { return !dev->inhibited && dev->users > 0; }

ktime_t *input_get_timestamp(input_dev *dev)
{
    // A monotonic time of 0 means that this report has no time yet. The first reader fixes it, and
    // later readers of the same report get the same value.
    if (!dev->timestamp[INPUT_CLK_MONO])
        input_set_timestamp(dev, ktime_get());
    return dev->timestamp;
}

void input_set_timestamp(input_dev *dev, ktime_t timestamp)
{
    // The real and boot times are derived from the one monotonic reading, so the three describe
    // the same instant.
    dev->timestamp[INPUT_CLK_MONO] = timestamp;
    dev->timestamp[INPUT_CLK_REAL] = ktime_mono_to_any(timestamp, TK_OFFS_REAL);
    dev->timestamp[INPUT_CLK_BOOT] = ktime_mono_to_any(timestamp, TK_OFFS_BOOT);
}

// Completes the device's setup, makes it visible and offers it to each registered handler. On
// failure the caller still owns the device and has to free it.
int input_register_device(input_dev *dev)
{
    if (test_bit(INPUT_TYPE_ABS, dev->evbit) && !dev->absinfo) {
        dev_err(&dev->dev, "Absolute device without dev->absinfo, refusing to register\n");
        return -EINVAL;
    }
    input_dev **devres = nullptr;
    // Allocated ahead of the steps others can see, so that running out of memory here needs no
    // undoing. It is attached to the parent at the very end, once registration can no longer fail.
    if (dev->devres_managed) {
        devres = static_cast<input_dev **>(devres_alloc(devm_input_device_unregister, sizeof(input_dev *), GFP_KERNEL));
        if (!devres)
            return -ENOMEM;
        *devres = dev;
    }
    // Each device can end a report. Without this bit input_event would drop the driver's sync
    // events and batches would not be flushed at their end.
    __set_bit(INPUT_TYPE_SYNC, dev->evbit);
    __clear_bit(0, dev->keybit);
    input_cleanse_bitmasks(dev);

    unsigned packet_size = input_estimate_events_per_packet(dev);
    if (dev->hint_events_per_packet < packet_size)
        dev->hint_events_per_packet = packet_size;
    // The 2 extra places match the reserve in input_event_dispose, which cuts a batch once
    // max_vals - 2 values are in it.
    unsigned max_vals = dev->hint_events_per_packet + 2;
    if (dev->max_vals < max_vals) {
        auto *vals = static_cast<input_value_record *>(kcalloc(max_vals, sizeof(input_value_record), GFP_KERNEL));
        if (!vals) {
            if (devres)
                devres_free(devres);
            return -ENOMEM;
        }
        unsigned long flags;
        // The buffer and its limit change together under the lock that input_event_dispose runs
        // under, so no event sees the new limit with the old buffer. The old one is freed after
        // the lock is released.
        spin_lock_irqsave(&dev->event_lock, flags);
        input_value_record *old = dev->vals;
        dev->vals = vals;
        dev->max_vals = max_vals;
        spin_unlock_irqrestore(&dev->event_lock, flags);
        kfree(old);
    }

    // Software autorepeat unless the driver chose its own parameters.
    if (!dev->rep[INPUT_REPEAT_DELAY] && !dev->rep[INPUT_REPEAT_PERIOD])
        input_enable_softrepeat(dev, 250, 33);
    if (dev->poller)
        input_dev_poller_finalize(dev->poller);
    if (!dev->getkeycode)
        dev->getkeycode = input_default_getkeycode;
    if (!dev->setkeycode)
        dev->setkeycode = input_default_setkeycode;

    int error = device_add(&dev->dev);
    if (error) {
        if (devres)
            devres_free(devres);
        return error;
    }
    char *path = kobject_get_path(&dev->dev.kobj, GFP_KERNEL);
    pr_info("input: %s as %s\n", dev->name ? dev->name : "Unspecified device", path ? path : "N/A");
    kfree(path);

    // The wait can be interrupted by a signal. The device has already been added by then, so it
    // has to be taken out again.
    error = mutex_lock_interruptible(&input_mutex);
    if (error) {
        device_del(&dev->dev);
        if (devres)
            devres_free(devres);
        return error;
    }
    // Added and offered to handlers under one hold of the mutex, so a handler registering at the
    // same moment sees the device either in the list or not yet, and connects once.
    list_add_tail(&dev->node, &input_dev_list);
    for (input_handler *handler : list_entries(&input_handler_list, &input_handler::node))
        input_attach_handler(dev, handler);
    input_wakeup_procfs_readers();
    mutex_unlock(&input_mutex);

    // Attached after the allocation record. Resources are released in reverse order, so at unbind
    // the device is unregistered before its reference is dropped.
    if (devres)
        devres_add(dev->dev.parent, devres);
    return 0;
}

// After this the caller must not call input_free_device: the reference is dropped here, or later
// by the allocation record of a managed device.
void input_unregister_device(input_dev *dev)
{
    if (dev->devres_managed) {
        // Removes the unregister record without running it; otherwise unbinding the parent would
        // unregister the device a second time.
        WARN_ON(devres_destroy(dev->dev.parent, devm_input_device_unregister, devm_input_device_match, dev));
        __input_unregister_device(dev);
        // The allocation record drops the reference when the parent's driver unbinds.
    } else {
        __input_unregister_device(dev);
        put_device(&dev->dev);
    }
}

// Events.

void input_event(input_dev *dev, unsigned type, unsigned code, int value)
{
    // The range test protects the bitmap lookup. Undeclared types are dropped before the lock is
    // taken.
    if (type > INPUT_TYPE_MAX || !test_bit(type, dev->evbit))
        return;
    unsigned long flags;
    spin_lock_irqsave(&dev->event_lock, flags);
    input_handle_event(dev, type, code, value);
    spin_unlock_irqrestore(&dev->event_lock, flags);
}

// Lets a handler send an event into the device, for example to switch an LED. It takes the same
// filter and batch as driver events.
void input_inject_event(input_handle *handle, unsigned type, unsigned code, int value)
{
    input_dev *dev = handle->dev;
    if (type > INPUT_TYPE_MAX || !test_bit(type, dev->evbit))
        return;
    unsigned long flags;
    spin_lock_irqsave(&dev->event_lock, flags);
    {
        rcu_read_guard rcu;
        input_handle *grab = rcu_dereference(dev->grab);
        // While another handle has the grab, the event is dropped without telling the caller. The
        // read section keeps the grab pointer valid for the comparison.
        if (!grab || grab == handle)
            input_handle_event(dev, type, code, value);
    }
    spin_unlock_irqrestore(&dev->event_lock, flags);
}

// Sends the known LED, sound and repeat state to the driver again and releases all held keys, for
// when the hardware may have lost its state.
void input_reset_device(input_dev *dev)
{
    mutex_lock(&dev->mutex_);
    unsigned long flags;
    spin_lock_irqsave(&dev->event_lock, flags);
    input_dev_toggle(dev, true);
    input_dev_release_keys(dev);
    spin_unlock_irqrestore(&dev->event_lock, flags);
    mutex_unlock(&dev->mutex_);
}

// Silences the device without disconnecting its handles. The users count is kept, so
// input_uninhibit_device knows whether to open the driver again.
int input_inhibit_device(input_dev *dev)
{
    mutex_lock(&dev->mutex_);
    if (!dev->inhibited) {
        if (dev->users) {
            if (dev->close)
                dev->close(dev);
            if (dev->poller)
                input_dev_poller_stop(dev->poller);
        }
        unsigned long flags;
        spin_lock_irqsave(&dev->event_lock, flags);
        if (dev->mt)
            input_mt_release_slots(dev);
        input_dev_release_keys(dev);
        // Flushes whatever is still batched, even when no key was held. If the key release has
        // just emptied the batch, this record stands alone and is discarded.
        input_handle_event(dev, INPUT_TYPE_SYNC, INPUT_SYNC_REPORT, 1);
        input_dev_toggle(dev, false);
        spin_unlock_irqrestore(&dev->event_lock, flags);
        // Set after the releases above, because the filter drops everything once the device is
        // inhibited.
        dev->inhibited = true;
    }
    mutex_unlock(&dev->mutex_);
    return 0;
}

int input_uninhibit_device(input_dev *dev)
{
    int ret = 0;
    mutex_lock(&dev->mutex_);
    if (dev->inhibited) {
        // A device nobody has open stays closed; the next first open will start it. When the
        // driver's open fails, the device remains inhibited and the error is returned.
        if (dev->users && dev->open)
            ret = dev->open(dev);
        if (!ret && dev->users && dev->poller)
            input_dev_poller_start(dev->poller);
        if (!ret) {
            dev->inhibited = false;
            unsigned long flags;
            spin_lock_irqsave(&dev->event_lock, flags);
            // LEDs and sounds were turned off in the driver while dev->led and dev->snd followed
            // the filter, so the remembered state is sent again.
            input_dev_toggle(dev, true);
            spin_unlock_irqrestore(&dev->event_lock, flags);
        }
    }
    mutex_unlock(&dev->mutex_);
    return ret;
}

// Handlers and handles.

int input_register_handler(input_handler *handler)
{
    // Counts the event methods. Having none is allowed, and input_register_handle then gives the
    // handle the null wrapper.
    int methods = !!handler->event + !!handler->events + !!handler->filter;
    if (methods > 1) {
        pr_err("input: %s: only one event processing method can be defined (%s)\n", "input_handler_check_methods",
               handler->name);
        return -EINVAL;
    }
    int error = mutex_lock_interruptible(&input_mutex);
    if (error)
        return error;
    INIT_LIST_HEAD(&handler->h_list);
    list_add_tail(&handler->node, &input_handler_list);
    for (input_dev *dev : list_entries(&input_dev_list, &input_dev::node))
        input_attach_handler(dev, handler);
    input_wakeup_procfs_readers();
    mutex_unlock(&input_mutex);
    return 0;
}

void input_unregister_handler(input_handler *handler)
{
    mutex_lock(&input_mutex);
    // Each disconnect is expected to unlink its handle from this list, hence the safe walk and the
    // warning below.
    for (input_handle *handle : list_entries_safe(&handler->h_list, &input_handle::h_node))
        handler->disconnect(handle);
    WARN_ON(!list_empty(&handler->h_list));
    list_del_init(&handler->node);
    input_wakeup_procfs_readers();
    mutex_unlock(&input_mutex);
}

// Calls fn for each handle and stops at the first nonzero result, which is returned. fn runs
// inside an RCU read section, so it must not sleep.
int input_handler_for_each_handle(input_handler *handler, void *data, int (*fn)(input_handle *, void *))
{
    rcu_read_guard rcu;
    for (input_handle *handle : list_entries_rcu(&handler->h_list, &input_handle::h_node)) {
        int retval = fn(handle, data);
        if (retval)
            return retval;
    }
    return 0;
}

// Links the handle to its device and its handler and picks the batch function that
// input_pass_values will call. That choice comes before linking, because delivery can find the
// handle as soon as it is in the list.
int input_register_handle(input_handle *handle)
{
    input_handler *handler = handle->handler;
    input_dev *dev = handle->dev;
    if (handler->filter)
        handle->handle_events = input_handle_events_filter;
    else if (handler->event)
        handle->handle_events = input_handle_events_default;
    else if (handler->events)
        handle->handle_events = handler->events;
    else
        handle->handle_events = input_handle_events_null;

    int error = mutex_lock_interruptible(&dev->mutex_);
    if (error)
        return error;
    // Filters first, so that they see the values before the others.
    if (handler->filter)
        list_add_rcu(&handle->d_node, &dev->h_list);
    else
        list_add_tail_rcu(&handle->d_node, &dev->h_list);
    mutex_unlock(&dev->mutex_);
    // Handlers' lists change under the input mutex, which the caller (connect) holds.
    list_add_tail_rcu(&handle->h_node, &handler->h_list);
    // Lets the handler bring its state in line with the device, now that the handle is in both
    // lists.
    if (handler->start)
        handler->start(handle);
    return 0;
}

// The handle must already be closed. After the final wait no reader can still hold a pointer to
// it, so the caller may free it.
void input_unregister_handle(input_handle *handle)
{
    input_dev *dev = handle->dev;
    list_del_rcu(&handle->h_node);
    mutex_lock(&dev->mutex_);
    list_del_rcu(&handle->d_node);
    mutex_unlock(&dev->mutex_);
    synchronize_rcu();
}

int input_open_device(input_handle *handle)
{
    input_dev *dev = handle->dev;
    int retval = mutex_lock_interruptible(&dev->mutex_);
    if (retval)
        return retval;
    if (dev->going_away) {
        mutex_unlock(&dev->mutex_);
        return -ENODEV;
    }
    // Raised before the driver is opened, so that values sent during its open method already reach
    // this handle.
    handle->open++;
    // A passive observer receives events while others use the device, but does not count as a user
    // and does not start the hardware.
    if (handle->handler->passive_observer) {
        mutex_unlock(&dev->mutex_);
        return 0;
    }
    // The user is counted even when the device is inhibited: input_uninhibit_device then sees that
    // the driver has to be opened.
    if (dev->users++ || dev->inhibited) {
        // Only the first user of an enabled device opens the driver.
        mutex_unlock(&dev->mutex_);
        return 0;
    }
    if (dev->open) {
        retval = dev->open(dev);
        if (retval) {
            dev->users--;
            handle->open--;
            // No batch may still be on its way through the handle.
            synchronize_rcu();
            mutex_unlock(&dev->mutex_);
            return retval;
        }
    }
    // Polling starts after the driver's open method has succeeded, as the poll may need the
    // hardware running.
    if (dev->poller)
        input_dev_poller_start(dev->poller);
    mutex_unlock(&dev->mutex_);
    return retval;
}

namespace {

// Gives up the grab if this handle has it, and does nothing otherwise. The caller holds the device
// mutex.
void __input_release_device(input_handle *handle)
{
    input_dev *dev = handle->dev;
    if (rcu_dereference(dev->grab) == handle) {
        rcu_assign_pointer(dev->grab, static_cast<input_handle *>(nullptr));
        // Waits until batches on their way to the former grabber are done. The other open handles
        // missed events during the grab, so their start methods then get the chance to catch up.
        synchronize_rcu();
        for (input_handle *h : list_entries(&dev->h_list, &input_handle::d_node))
            if (h->open && h->handler->start)
                h->handler->start(h);
    }
}

} // namespace

void input_close_device(input_handle *handle)
{
    input_dev *dev = handle->dev;
    mutex_lock(&dev->mutex_);
    __input_release_device(handle);
    if (!handle->handler->passive_observer) {
        // The last user stops the hardware, unless the device is inhibited: input_inhibit_device
        // has then already closed the driver, and a second close would not be balanced.
        if (!--dev->users && !dev->inhibited) {
            // Polling stops before the driver closes, the reverse of the order in
            // input_open_device.
            if (dev->poller)
                input_dev_poller_stop(dev->poller);
            if (dev->close)
                dev->close(dev);
        }
    }
    // Once the count is 0 new batches skip the handle; the wait lets those already under way
    // finish before the caller tears anything down.
    if (!--handle->open)
        synchronize_rcu();
    mutex_unlock(&dev->mutex_);
}

int input_grab_device(input_handle *handle)
{
    input_dev *dev = handle->dev;
    int retval = mutex_lock_interruptible(&dev->mutex_);
    if (retval)
        return retval;
    // The test and the assignment are covered by the mutex, so two handles cannot both succeed. A
    // second grab by the holder is refused with -EBUSY too.
    if (dev->grab)
        retval = -EBUSY;
    else
        rcu_assign_pointer(dev->grab, handle);
    mutex_unlock(&dev->mutex_);
    return retval;
}

void input_release_device(input_handle *handle)
{
    input_dev *dev = handle->dev;
    mutex_lock(&dev->mutex_);
    __input_release_device(handle);
    mutex_unlock(&dev->mutex_);
}

int input_flush_device(input_handle *handle, struct file *file)
{
    input_dev *dev = handle->dev;
    int retval = mutex_lock_interruptible(&dev->mutex_);
    if (retval)
        return retval;
    // A driver without a flush method has nothing to do, and the result is 0.
    if (dev->flush)
        retval = dev->flush(dev, file);
    mutex_unlock(&dev->mutex_);
    return retval;
}

// Keymaps.

int input_scancode_to_scalar(const keymap_entry *ke, unsigned *scancode)
{
    // The bytes are read in the machine's byte order and copied with memcpy, since the array need
    // not be aligned for wider types. Lengths other than 1, 2 and 4 are refused, and *scancode is
    // then left unset.
    switch (ke->len) {
    case 1:
        *scancode = ke->scancode[0];
        break;
    case 2: {
        u16 v;
        memcpy(&v, ke->scancode, 2);
        *scancode = v;
        break;
    }
    case 4:
        memcpy(scancode, ke->scancode, 4);
        break;
    default:
        return -EINVAL;
    }
    return 0;
}

int input_get_keycode(input_dev *dev, keymap_entry *ke)
{
    unsigned long flags;
    // The event lock keeps the map from changing during the lookup, so getkeycode methods must not
    // sleep.
    spin_lock_irqsave(&dev->event_lock, flags);
    int retval = dev->getkeycode(dev, ke);
    spin_unlock_irqrestore(&dev->event_lock, flags);
    return retval;
}

// Changes the map and repairs the device state that depended on it, all under one hold of the
// event lock, so no event is handled with the map and the bitmaps out of step.
int input_set_keycode(input_dev *dev, const keymap_entry *ke)
{
    if (ke->keycode > INPUT_KEY_MAX)
        return -EINVAL;
    unsigned long flags;
    spin_lock_irqsave(&dev->event_lock, flags);
    unsigned old_keycode = 0;
    int retval = dev->setkeycode(dev, ke, &old_keycode);
    if (!retval) {
        // Key code 0 is never a real key.
        __clear_bit(0, dev->keybit);
        // A driver's own setkeycode may report any old code, so it is checked before it is used as
        // a bit number. If another entry still produces the old key, its bit is still in keybit
        // and the key stays held.
        if (old_keycode > INPUT_KEY_MAX) {
            pr_warn("%s: got too big old keycode %#x\n", "input_set_keycode", old_keycode);
        } else if (test_bit(INPUT_TYPE_KEY, dev->evbit) && !is_event_supported(old_keycode, dev->keybit, INPUT_KEY_MAX) &&
                   __test_and_clear_bit(old_keycode, dev->key)) {
            // The key left the map while held: its release goes out at once, past the filter.
            input_event_dispose(dev, INPUT_PASS_TO_HANDLERS, INPUT_TYPE_KEY, old_keycode, 0);
            // The release bypasses the filter because keybit no longer has the code and the filter
            // would drop it. The flush sends it on at once with any values already batched.
            input_event_dispose(dev, INPUT_PASS_TO_HANDLERS | INPUT_FLUSH, INPUT_TYPE_SYNC, INPUT_SYNC_REPORT, 1);
        }
    }
    spin_unlock_irqrestore(&dev->event_lock, flags);
    return retval;
}

} // namespace vorel
