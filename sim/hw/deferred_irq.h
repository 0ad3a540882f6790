// A model's interrupt output that never rises from inside a register access: the line follows
// the model's level, a fall at once, a rise caused by an access (or by another model's access)
// after it, by an event at the same virtual time.  Models call `update` whenever the level may
// have changed, saying whether they are inside such an access.
#pragma once

#include <functional>

#include "sim/hw/clock.h"
#include "sim/hw/device.h"

namespace sim {

class deferred_irq {
public:
    deferred_irq(event_clock &clock, irq_line &line, std::function<bool()> level)
        : clock_(clock), line_(line), level_(std::move(level))
    {
    }
    ~deferred_irq()
    {
        if (armed_)
            clock_.cancel(id_);
    }
    deferred_irq(const deferred_irq &) = delete;
    deferred_irq &operator=(const deferred_irq &) = delete;

    void update(bool in_access)
    {
        bool level = level_();
        if (!level || !in_access || line_.level()) {
            line_.set(level);
            return;
        }
        if (!armed_) {
            armed_ = true;
            id_ = clock_.schedule_in(0, [this] {
                armed_ = false;
                update(false);
            });
        }
    }

private:
    event_clock &clock_;
    irq_line &line_;
    std::function<bool()> level_;
    event_clock::event_id id_ = 0;
    bool armed_ = false;
};

} // namespace sim
