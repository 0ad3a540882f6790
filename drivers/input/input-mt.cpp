// Multitouch slots: one slot per contact with its contact values, the reports drivers make
// per contact (tracking ids, finger counts, single-touch pointer emulation), the end-of-frame
// release of the contacts a driver did not report, and the assignment of new contact
// positions to slots by minimal total distance.
#include "input-core.h"

#include <vorel/bitops.h>
#include <vorel/errno.h>
#include <vorel/slab.h>

namespace vorel {

namespace {

// Keeps the contacts of a multitouch device in slots and turns the driver's reports about them
// into input events. A driver creates the slots once, reports each contact in the selected slot
// and closes the frame with the sync call, which ends stale contacts and derives the single-touch
// events. The frame number ties these together: a report stamps its slot with it, and a slot with
// an older stamp counts as unused. Drivers without contact ids of their own can first have
// positions matched to slots through the cost matrix in mt->red.
constexpr unsigned ABS_X = 0x00, ABS_Y = 0x01, ABS_PRESSURE = 0x18, ABS_DISTANCE = 0x19;
constexpr unsigned ABS_MT_POSITION_X = 0x35, ABS_MT_POSITION_Y = 0x36, ABS_MT_TOOL_TYPE = 0x37;
constexpr unsigned ABS_MT_PRESSURE = 0x3a, ABS_MT_DISTANCE = 0x3b;
constexpr unsigned BTN_TOOL_FINGER = 325, BTN_TOOL_QUINTTAP = 328, BTN_TOUCH = 330;
constexpr unsigned BTN_TOOL_DOUBLETAP = 333, BTN_TOOL_TRIPLETAP = 334, BTN_TOOL_QUADTAP = 335;
constexpr unsigned PROP_POINTER = 0, PROP_DIRECT = 1, PROP_SEMI_MT = 3;
constexpr unsigned MAX_SLOTS = 1024;
constexpr int TRKID_MAX = 0xffff;

void copy_abs(input_dev *dev, unsigned dst, unsigned src)
{
    if (test_bit(src, dev->absbit)) {
        input_copy_abs(dev, dst, dev, src);
        // The single-touch axis takes over the range of the multitouch axis but has no fuzz of its
        // own.
        dev->absinfo[dst].fuzz = 0;
    }
}

// Every active slot not used in the current frame ends: slot select and tracking id -1 go
// through the filter.  The caller holds the event lock.
void input_mt_drop_unused_locked(input_dev *dev)
{
    input_mt *mt = dev->mt;
    for (int i = 0; i < mt->num_slots; i++) {
        input_mt_slot *slot = &mt->slots[i];
        if (!input_mt_is_active(slot) || input_mt_is_used(mt, slot))
            continue;
        input_handle_event(dev, INPUT_TYPE_ABS, INPUT_ABS_MT_SLOT, i);
        input_handle_event(dev, INPUT_TYPE_ABS, INPUT_ABS_MT_TRACKING_ID, -1);
    }
}

// Adjusts the duals of the run of count entries starting at w, step apart; the result says
// whether the run changed the assignment.
int adjust_dual(int *begin, int step, int *end, int eq, int mu)
{
    int f, s, c;
    if (begin == end)
        return 0;
    // f becomes the smallest entry and s the second smallest. A run of one entry takes f + 1 as s,
    // which makes c equal f + 1 and leaves the entry at -1.
    f = *begin;
    s = begin + step == end ? f + 1 : 0x7fffffff;
    for (int *p = begin + step; p != end; p += step) {
        if (*p < f) {
            s = f;
            f = *p;
        } else if (*p < s) {
            s = *p;
        }
    }
    // Subtracting the rounded midpoint separates the two smallest entries by sign: 10 and 30 give
    // c = 20 and become -10 and 10.
    c = (f + s + 1) / 2;
    if (c == 0 || (c > mu && (!eq || mu > 0)))
        return 0;
    // Two negative entries would claim the run twice. The doubled shift lifts them out: -10 and -4
    // give c = -6, doubled to -12, and become 2 and 8.
    if (s < 0 && mu <= 0)
        c *= 2;
    for (int *p = begin; p != end; p += step)
        *p -= c;
    // Only sign changes count, since input_mt_set_slots reads nothing but signs: the second
    // smallest entry rose above zero, or the smallest fell below it.
    return (c < s && s <= 0) || (f >= 0 && f < c);
}

// Treats w as one row of nr positions for each of nc active slots. A round adjusts each position's
// column (step nr), then each slot's row (step 1), and the work ends once a round's rows report no
// sign change, or after nrc rounds.
void find_reduced_matrix(int *w, int nr, int nc, int nrc, int mu)
{
    for (int k = 0; k < nrc; k++) {
        for (int i = 0; i < nr; i++)
            adjust_dual(w + i, nr, w + i + nrc, nr <= nc, mu);
        int sum = 0;
        for (int i = 0; i < nrc; i += nr)
            sum += adjust_dual(w + i, 1, w + i + nr, nc <= nr, 0);
        if (!sum)
            break;
    }
}

// Fills red with squared distances less mu, one row of num_pos entries per active slot in slot
// order, and returns the number of entries. With mu = 200, a contact at (10, 10) and a position at
// (13, 14) give 9 + 16 - 200 = -175.
int input_mt_set_matrix(input_mt *mt, const input_mt_pos *pos, int num_pos, int mu)
{
    int *w = mt->red;
    for (int i = 0; i < mt->num_slots; i++) {
        const input_mt_slot *s = &mt->slots[i];
        if (!input_mt_is_active(s))
            continue;
        int sx = input_mt_get_value(s, ABS_MT_POSITION_X), sy = input_mt_get_value(s, ABS_MT_POSITION_Y);
        for (int j = 0; j < num_pos; j++) {
            int dx = sx - pos[j].x, dy = sy - pos[j].y;
            *w++ = dx * dx + dy * dy - mu;
        }
    }
    return int(w - mt->red);
}

// An active slot takes the position of the first negative entry in its row. The rows are found by
// counting active slots, so the set of active slots must be the same as when the matrix was
// filled. Positions still at -1 then get inactive slots in ascending order, and stay at -1 if none
// is left.
void input_mt_set_slots(input_mt *mt, int *slots, int num_pos)
{
    for (int j = 0; j < num_pos; j++)
        slots[j] = -1;
    const int *w = mt->red;
    for (int i = 0; i < mt->num_slots; i++) {
        if (!input_mt_is_active(&mt->slots[i]))
            continue;
        for (int j = 0; j < num_pos; j++) {
            if (w[j] < 0) {
                slots[j] = i;
                break;
            }
        }
        w += num_pos;
    }
    for (int i = 0; i < mt->num_slots; i++) {
        if (input_mt_is_active(&mt->slots[i]))
            continue;
        for (int j = 0; j < num_pos; j++) {
            if (slots[j] < 0) {
                slots[j] = i;
                break;
            }
        }
    }
}

} // namespace

// A second call with the same slot count succeeds and changes nothing; another count gives
// -EINVAL. The multitouch axes must be set up before this call, because the single-touch axes are
// copied from them here. dev->mt is set last, so a failed call leaves the device without slots.
int input_mt_init_slots(input_dev *dev, unsigned num_slots, unsigned flags)
{
    if (!num_slots)
        return 0;
    if (dev->mt)
        return dev->mt->num_slots == int(num_slots) ? 0 : -EINVAL;
    if (num_slots > MAX_SLOTS)
        return -EINVAL;
    auto *mt = static_cast<input_mt *>(kzalloc(sizeof(input_mt) + num_slots * sizeof(input_mt_slot), GFP_KERNEL));
    if (!mt)
        return -ENOMEM;
    input_alloc_absinfo(dev);
    if (!dev->absinfo) {
        kfree(mt);
        return -ENOMEM;
    }
    mt->num_slots = int(num_slots);
    mt->flags = flags;
    input_set_abs_params(dev, INPUT_ABS_MT_SLOT, 0, int(num_slots) - 1, 0, 0);
    input_set_abs_params(dev, INPUT_ABS_MT_TRACKING_ID, 0, TRKID_MAX, 0, 0);

    if (flags & (INPUT_MT_POINTER | INPUT_MT_DIRECT)) {
        __set_bit(INPUT_TYPE_KEY, dev->evbit);
        __set_bit(BTN_TOUCH, dev->keybit);
        copy_abs(dev, ABS_X, ABS_MT_POSITION_X);
        copy_abs(dev, ABS_Y, ABS_MT_POSITION_Y);
        copy_abs(dev, ABS_PRESSURE, ABS_MT_PRESSURE);
    }
    if (flags & INPUT_MT_POINTER) {
        __set_bit(BTN_TOOL_FINGER, dev->keybit);
        __set_bit(BTN_TOOL_DOUBLETAP, dev->keybit);
        if (num_slots >= 3)
            __set_bit(BTN_TOOL_TRIPLETAP, dev->keybit);
        if (num_slots >= 4)
            __set_bit(BTN_TOOL_QUADTAP, dev->keybit);
        if (num_slots >= 5)
            __set_bit(BTN_TOOL_QUINTTAP, dev->keybit);
        __set_bit(PROP_POINTER, dev->propbit);
    }
    if (flags & INPUT_MT_DIRECT)
        __set_bit(PROP_DIRECT, dev->propbit);
    if (flags & INPUT_MT_SEMI_MT)
        __set_bit(PROP_SEMI_MT, dev->propbit);
    if (flags & INPUT_MT_TRACK) {
        // One entry per pair of slot and position is enough, as input_mt_assign_slots refuses more
        // positions than slots. MAX_SLOTS keeps the product at 1024 * 1024 or less.
        mt->red = static_cast<int *>(kcalloc(num_slots * num_slots, sizeof(int), GFP_KERNEL));
        if (!mt->red) {
            kfree(mt);
            return -ENOMEM;
        }
    }
    // Zero, as left by kzalloc, would be a valid tracking id; -1 marks a slot without a contact.
    for (unsigned i = 0; i < num_slots; i++)
        input_mt_set_value(&mt->slots[i], INPUT_ABS_MT_TRACKING_ID, -1);
    // The slots' own stamps are still 0, so none of them counts as used in the first frame.
    mt->frame = 1;
    dev->mt = mt;
    return 0;
}

void input_mt_destroy_slots(input_dev *dev)
{
    if (dev->mt) {
        kfree(dev->mt->red);
        kfree(dev->mt);
    }
    dev->mt = nullptr;
}

bool input_mt_report_slot_state(input_dev *dev, unsigned tool_type, bool active)
{
    input_mt *mt = dev->mt;
    if (!mt)
        return false;
    // The report goes to the slot selected in mt->slot, so the driver selects the slot first. The
    // stamp is set for an ending contact as well.
    input_mt_slot *slot = &mt->slots[mt->slot];
    slot->frame = mt->frame;
    if (!active) {
        input_event(dev, INPUT_TYPE_ABS, INPUT_ABS_MT_TRACKING_ID, -1);
        return false;
    }
    int id = input_mt_get_value(slot, INPUT_ABS_MT_TRACKING_ID);
    // A contact keeps its id as long as it lasts; a new one takes the next number, which wraps
    // from 0xffff to 0.
    if (id < 0)
        id = mt->trkid++ & TRKID_MAX;
    input_event(dev, INPUT_TYPE_ABS, INPUT_ABS_MT_TRACKING_ID, id);
    input_event(dev, INPUT_TYPE_ABS, ABS_MT_TOOL_TYPE, int(tool_type));
    return true;
}

void input_mt_report_finger_count(input_dev *dev, int count)
{
    input_event(dev, INPUT_TYPE_KEY, BTN_TOOL_FINGER, count == 1);
    input_event(dev, INPUT_TYPE_KEY, BTN_TOOL_DOUBLETAP, count == 2);
    input_event(dev, INPUT_TYPE_KEY, BTN_TOOL_TRIPLETAP, count == 3);
    input_event(dev, INPUT_TYPE_KEY, BTN_TOOL_QUADTAP, count == 4);
    input_event(dev, INPUT_TYPE_KEY, BTN_TOOL_QUINTTAP, count == 5);
}

void input_mt_report_pointer_emulation(input_dev *dev, bool use_count)
{
    input_mt *mt = dev->mt;
    if (!mt)
        return;
    input_mt_slot *oldest = nullptr;
    // trkid is the next id to hand out, so live ids compare as older. With trkid 0x10002, id
    // 0xffff differs by -3 and becomes the oldest; id 1 then differs from it by 2 in 16 bits and
    // does not replace it.
    int oldid = mt->trkid, count = 0, p = 0;
    for (int i = 0; i < mt->num_slots; i++) {
        input_mt_slot *ps = &mt->slots[i];
        int id = input_mt_get_value(ps, INPUT_ABS_MT_TRACKING_ID);
        if (id < 0)
            continue;
        // The oldest id in 16-bit arithmetic, so that ids that wrapped still count as newer.
        if (s16(id - oldid) < 0) {
            oldest = ps;
            oldid = id;
        }
        if (mt->flags & INPUT_MT_TOTAL_FORCE)
            p += input_mt_get_value(ps, ABS_MT_PRESSURE);
        count++;
    }
    // Without the total force the pressure is the oldest contact's.
    if (test_bit(ABS_MT_PRESSURE, dev->absbit) && !(mt->flags & INPUT_MT_TOTAL_FORCE))
        p = oldest ? input_mt_get_value(oldest, ABS_MT_PRESSURE) : 0;
    input_event(dev, INPUT_TYPE_KEY, BTN_TOUCH, count > 0);
    if (use_count) {
        // A nonzero single-touch distance without any contact counts as one finger for the tool
        // keys, while BTN_TOUCH has already been reported as 0.
        if (count == 0 && !test_bit(ABS_MT_DISTANCE, dev->absbit) && test_bit(ABS_DISTANCE, dev->absbit) &&
            dev->absinfo[ABS_DISTANCE].value != 0)
            count = 1; // hovering
        input_mt_report_finger_count(dev, count);
    }
    if (oldest) {
        input_event(dev, INPUT_TYPE_ABS, ABS_X, input_mt_get_value(oldest, ABS_MT_POSITION_X));
        input_event(dev, INPUT_TYPE_ABS, ABS_Y, input_mt_get_value(oldest, ABS_MT_POSITION_Y));
    } else {
        p = 0;
    }
    if (test_bit(ABS_MT_PRESSURE, dev->absbit))
        input_event(dev, INPUT_TYPE_ABS, ABS_PRESSURE, p);
}

void input_mt_drop_unused(input_dev *dev)
{
    input_mt *mt = dev->mt;
    if (!mt)
        return;
    unsigned long flags;
    spin_lock_irqsave(&dev->event_lock, flags);
    input_mt_drop_unused_locked(dev);
    mt->frame++;
    spin_unlock_irqrestore(&dev->event_lock, flags);
}

// The caller holds the event lock here, whereas input_mt_drop_unused takes it itself.
void input_mt_release_slots(input_dev *dev)
{
    input_mt *mt = dev->mt;
    if (!mt)
        return;
    // A new frame in which no slot was used.
    mt->frame++;
    input_mt_drop_unused_locked(dev);
    if (test_bit(ABS_PRESSURE, dev->absbit))
        input_handle_event(dev, INPUT_TYPE_ABS, ABS_PRESSURE, 0);
    mt->frame++;
}

// Unused contacts are ended before the emulation counts the slots, so it no longer sees them. The
// frame number advances last, because the stamps of this frame are compared with it until then.
void input_mt_sync_frame(input_dev *dev)
{
    input_mt *mt = dev->mt;
    if (!mt)
        return;
    if (mt->flags & INPUT_MT_DROP_UNUSED) {
        unsigned long flags;
        spin_lock_irqsave(&dev->event_lock, flags);
        input_mt_drop_unused_locked(dev);
        spin_unlock_irqrestore(&dev->event_lock, flags);
    }
    bool use_count = (mt->flags & INPUT_MT_POINTER) && !(mt->flags & INPUT_MT_SEMI_MT);
    input_mt_report_pointer_emulation(dev, use_count);
    mt->frame++;
}

// An active slot with this key wins. Otherwise the key claims the first slot that is neither
// active nor used in this frame, so a slot whose contact just ended is not taken again until the
// next frame. The result is -1 when no slot is free.
int input_mt_get_slot_by_key(input_dev *dev, int key)
{
    input_mt *mt = dev->mt;
    if (!mt)
        return -1;
    for (int i = 0; i < mt->num_slots; i++)
        if (input_mt_is_active(&mt->slots[i]) && mt->slots[i].key == unsigned(key))
            return i;
    for (int i = 0; i < mt->num_slots; i++) {
        input_mt_slot *s = &mt->slots[i];
        if (!input_mt_is_active(s) && !input_mt_is_used(mt, s)) {
            s->key = unsigned(key);
            return i;
        }
    }
    return -1;
}

// Works only on slots created with INPUT_MT_TRACK, which allocates red; others get -ENXIO. The
// early return for an empty pos also keeps num_pos from being a zero divisor. Without active slots
// the matrix is empty and the positions simply take slots 0, 1 and so on.
int input_mt_assign_slots(input_dev *dev, int *slots, const input_mt_pos *pos, int num_pos, int dmax)
{
    input_mt *mt = dev->mt;
    if (!mt || !mt->red)
        return -ENXIO;
    if (num_pos > mt->num_slots)
        return -EINVAL;
    if (num_pos < 1)
        return 0;
    int mu = 2 * dmax * dmax;
    int nrc = input_mt_set_matrix(mt, pos, num_pos, mu);
    find_reduced_matrix(mt->red, num_pos, nrc / num_pos, nrc, mu);
    input_mt_set_slots(mt, slots, num_pos);
    return 0;
}

} // namespace vorel
