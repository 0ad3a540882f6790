// The force-feedback core: the effects a device keeps, the open files that own them, the
// access rules for replacing and erasing them, and the passing of uploads, erases, playback,
// gain and autocentre requests to the driver's operations.
#include "input-core.h"

#include <vorel/bitops.h>
#include <vorel/errno.h>
#include <vorel/printk.h>
#include <vorel/slab.h>

namespace vorel {

namespace {

// Tests the range and the owner slot first, so a bad or unused id gives -EINVAL and another open
// file's effect gives -EACCES. A null file skips the ownership test, which is how input_ff_event
// plays an effect whoever uploaded it.
int check_effect_access(ff_state *ff, int effect_id, struct file *file)
{
    if (effect_id < 0 || effect_id >= ff->max_effects || !ff->effect_owners[effect_id])
        return -EINVAL;
    if (file && ff->effect_owners[effect_id] != file)
        return -EACCES;
    return 0;
}

// Decides whether an upload may replace a stored effect: the type must stay the same, and so must
// the waveform of a periodic effect. Other parameters may change.
bool check_effects_compatible(const ff_effect *e1, const ff_effect *e2)
{
    return e1->type == e2->type && (e1->type != INPUT_FF_PERIODIC || e1->u.periodic.waveform == e2->u.periodic.waveform);
}

// A rumble on a device that plays only periodic effects becomes a sine of period 50.
int compat_effect(ff_state *ff, ff_effect *effect)
{
    if (effect->type != INPUT_FF_RUMBLE)
        return 0; // passed through for the driver to convert
    if (!test_bit(INPUT_FF_PERIODIC, ff->ffbit))
        return -EINVAL;
    // The weights bring two motors at full strength to the largest s16: 65535 / 3 + 65535 / 6 =
    // 21845 + 10922 = 32767, so the narrowing below loses nothing.
    int magnitude = effect->u.rumble.strong_magnitude / 3 + effect->u.rumble.weak_magnitude / 6;
    effect->type = INPUT_FF_PERIODIC;
    effect->u.periodic = {};
    effect->u.periodic.waveform = INPUT_FF_SINE;
    effect->u.periodic.period = 50;
    effect->u.periodic.magnitude = s16(magnitude);
    return 0;
}

// Stops the effect, frees its id and tells the driver; a driver refusal gives the effect back.
int erase_effect(input_dev *dev, int effect_id, struct file *file)
{
    ff_state *ff = dev->ff;
    int error = check_effect_access(ff, effect_id, file);
    if (error)
        return error;
    unsigned long flags;
    spin_lock_irqsave(&dev->event_lock, flags);
    struct file *owner = ff->effect_owners[effect_id];
    // Playback is called under the event lock, which the memoryless layer's ml_ff_playback expects
    // its caller to hold.
    if (ff->playback)
        ff->playback(dev, effect_id, 0);
    ff->effect_owners[effect_id] = nullptr;
    spin_unlock_irqrestore(&dev->event_lock, flags);
    // The driver's erase runs outside the spinlock but under the mutex that both callers hold, so
    // no upload can claim the freed slot before a refusal puts the owner back.
    if (ff->erase) {
        error = ff->erase(dev, effect_id);
        if (error) {
            spin_lock_irqsave(&dev->event_lock, flags);
            ff->effect_owners[effect_id] = owner;
            spin_unlock_irqrestore(&dev->event_lock, flags);
            return error;
        }
    }
    return 0;
}

} // namespace

// Checks the effect against what the device advertises, then picks a slot under the mutex and asks
// the driver. An id of -1 requests a new slot; any other id replaces an effect that the file must
// own. The stored copy and the owner change only when the driver accepts.
int input_ff_upload(input_dev *dev, ff_effect *effect, struct file *file)
{
    ff_state *ff = dev->ff;
    if (!test_bit(INPUT_TYPE_FF, dev->evbit) || !ff)
        return -ENOSYS;
    if (effect->type < INPUT_FF_EFFECT_MIN || effect->type > INPUT_FF_EFFECT_MAX || !test_bit(effect->type, dev->ffbit))
        return -EINVAL;
    if (effect->type == INPUT_FF_PERIODIC &&
        (effect->u.periodic.waveform < INPUT_FF_WAVEFORM_MIN || effect->u.periodic.waveform > INPUT_FF_WAVEFORM_MAX ||
         !test_bit(effect->u.periodic.waveform, dev->ffbit)))
        return -EINVAL;
    // dev->ffbit can advertise emulated types that are missing from ff->ffbit, the driver's own
    // set. The conversion edits the caller's effect in place, so a converted rumble is also stored
    // as a sine.
    if (!test_bit(effect->type, ff->ffbit)) {
        int error = compat_effect(ff, effect);
        if (error)
            return error;
    }

    mutex_lock(&ff->mutex_);
    int error = 0;
    int id;
    ff_effect *old = nullptr;
    if (effect->id == -1) {
        for (id = 0; id < ff->max_effects; id++)
            if (!ff->effect_owners[id])
                break;
        if (id >= ff->max_effects) {
            error = -ENOSPC;
            goto out;
        }
        // Set before the driver call because an upload hook may index by it, as ml_ff_upload does.
        effect->id = s16(id);
    } else {
        id = effect->id;
        error = check_effect_access(ff, id, file);
        if (error)
            goto out;
        old = &ff->effects[id];
        if (!check_effects_compatible(effect, old)) {
            error = -EINVAL;
            goto out;
        }
    }
    if (ff->upload)
        error = ff->upload(dev, effect, old);
    if (!error) {
        unsigned long flags;
        // The event lock keeps its other holders, such as the memoryless timer, from reading a
        // half-copied effect.
        spin_lock_irqsave(&dev->event_lock, flags);
        ff->effects[id] = *effect;
        ff->effect_owners[id] = file;
        spin_unlock_irqrestore(&dev->event_lock, flags);
    }
out:
    mutex_unlock(&ff->mutex_);
    return error;
}

int input_ff_erase(input_dev *dev, int effect_id, struct file *file)
{
    ff_state *ff = dev->ff;
    if (!test_bit(INPUT_TYPE_FF, dev->evbit) || !ff)
        return -ENOSYS;
    mutex_lock(&ff->mutex_);
    int ret = erase_effect(dev, effect_id, file);
    mutex_unlock(&ff->mutex_);
    return ret;
}

// Tries every slot and ignores the results: free slots and those of other files fail the access
// check, and one driver refusal does not stop the rest. With a null file it tries to erase every
// effect in use.
int input_ff_flush(input_dev *dev, struct file *file)
{
    ff_state *ff = dev->ff;
    if (!ff)
        return 0;
    mutex_lock(&ff->mutex_);
    for (int i = 0; i < ff->max_effects; i++)
        erase_effect(dev, i, file);
    mutex_unlock(&ff->mutex_);
    return 0;
}

int input_ff_event(input_dev *dev, unsigned type, unsigned code, int value)
{
    ff_state *ff = dev->ff;
    if (type != INPUT_TYPE_FF || !ff)
        return 0;
    switch (code) {
    case INPUT_FF_GAIN:
        // Values outside 0..0xffff are dropped silently; the function still returns 0.
        if (test_bit(INPUT_FF_GAIN, dev->ffbit) && value >= 0 && value <= 0xffff && ff->set_gain)
            ff->set_gain(dev, u16(value));
        break;
    case INPUT_FF_AUTOCENTER:
        if (test_bit(INPUT_FF_AUTOCENTER, dev->ffbit) && value >= 0 && value <= 0xffff && ff->set_autocenter)
            ff->set_autocenter(dev, u16(value));
        break;
    default:
        // Here the code is an effect id and the value goes to the driver unchanged. The two cases
        // above match first, so an id equal to either code could not be played.
        if (check_effect_access(ff, int(code), nullptr) == 0 && ff->playback)
            ff->playback(dev, int(code), value);
        break;
    }
    return 0;
}

int input_ff_create(input_dev *dev, unsigned max_effects)
{
    if (!max_effects) {
        dev_err(&dev->dev, "cannot allocate device without any effects\n");
        return -EINVAL;
    }
    if (max_effects > unsigned(FF_MAX_EFFECTS)) {
        dev_err(&dev->dev, "cannot allocate more than FF_MAX_EFFECTS effects\n");
        return -EINVAL;
    }
    // One zeroed block holds the state and its owner slots, so all slots start free, all driver
    // hooks start null, and a single kfree releases both.
    auto *ff = static_cast<ff_state *>(kzalloc(sizeof(ff_state) + max_effects * sizeof(struct file *), GFP_KERNEL));
    if (!ff)
        return -ENOMEM;
    ff->effects = static_cast<ff_effect *>(kcalloc(max_effects, sizeof(ff_effect), GFP_KERNEL));
    if (!ff->effects) {
        kfree(ff);
        return -ENOMEM;
    }
    ff->max_effects = int(max_effects);
    mutex_init(&ff->mutex_);
    dev->ff = ff;
    dev->flush = input_ff_flush;
    dev->event = input_ff_event;
    __set_bit(INPUT_TYPE_FF, dev->evbit);
    // Copies the driver's own abilities, so the driver must set its bits in dev->ffbit before this
    // call. Bits added later are advertised but count as emulated.
    for (unsigned i = 0; i < INPUT_FF_CNT; i++)
        if (test_bit(i, dev->ffbit))
            __set_bit(i, ff->ffbit);
    // Set after the copy and only on the device, so that input_ff_upload finds rumble missing from
    // ff->ffbit and sends it through compat_effect.
    if (test_bit(INPUT_FF_PERIODIC, ff->ffbit))
        __set_bit(INPUT_FF_RUMBLE, dev->ffbit);
    return 0;
}

void input_ff_destroy(input_dev *dev)
{
    ff_state *ff = dev->ff;
    __clear_bit(INPUT_TYPE_FF, dev->evbit);
    if (!ff)
        return;
    // The hook runs while private_ is still valid, and must leave that block for the kfree below.
    if (ff->destroy)
        ff->destroy(ff);
    kfree(ff->private_);
    kfree(ff->effects);
    kfree(ff);
    dev->ff = nullptr;
}

} // namespace vorel
