// The multitouch slot state's part in the core: ending every contact when a device is
// inhibited.  The slots are made and reported by the multitouch drivers' helpers.
#include "input-core.h"

#include <vorel/bitops.h>

namespace vorel {

namespace {

// Every active slot not used in the current frame ends: slot select and tracking id -1 go
// through the filter.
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

} // namespace

void input_mt_release_slots(input_dev *dev)
{
    input_mt *mt = dev->mt;
    if (!mt)
        return;
    // A new frame in which no slot was used.
    mt->frame++;
    input_mt_drop_unused_locked(dev);
    constexpr unsigned ABS_PRESSURE = 0x18;
    if (test_bit(ABS_PRESSURE, dev->absbit))
        input_handle_event(dev, INPUT_TYPE_ABS, ABS_PRESSURE, 0);
    mt->frame++;
}

} // namespace vorel
