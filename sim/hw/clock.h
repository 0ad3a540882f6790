// Virtual time for the console models.  Time is counted in time-base ticks and advances only
// when the model of the processor (wiisim's interpreter, or the hosted layer) says so; nothing
// reads the host clock, so equal inputs give equal runs.  Device models schedule timed events
// (completions, periodic ticks) on it; events fire in order of (due time, scheduling order).
#pragma once

#include <cstdint>
#include <functional>
#include <queue>
#include <vector>

namespace sim {

class event_clock {
public:
    using callback = std::function<void()>;
    using event_id = uint64_t;

    uint64_t now() const { return now_; }
    // Where now() is kept, for host code that reads the clock without a call (the processor's
    // translator).
    const uint64_t *now_at() const { return &now_; }

    // Runs cb when the clock reaches now() + delay (delay 0: at the next advance).
    event_id schedule_in(uint64_t delay, callback cb) { return schedule_at(now_ + delay, std::move(cb)); }
    event_id schedule_at(uint64_t when, callback cb)
    {
        event_id id = ++next_id_;
        queue_.push(event{when < now_ ? now_ : when, id, std::move(cb)});
        return id;
    }
    // A cancelled event is dropped when it comes due.
    void cancel(event_id id) { cancelled_.push_back(id); }

    // The due time of the earliest pending event, or UINT64_MAX.
    uint64_t next_due()
    {
        if (!cancelled_.empty())
            drop_cancelled();
        return queue_.empty() ? UINT64_MAX : queue_.top().when;
    }

    // Moves time forward to `when`, firing every event due on the way at its own time.
    void advance_to(uint64_t when)
    {
        if (!queue_.empty() && queue_.top().when <= when)
            fire_until(when);
        if (when > now_)
            now_ = when;
    }
    void advance(uint64_t ticks) { advance_to(now_ + ticks); }

private:
    [[gnu::__noinline__]] void fire_until(uint64_t when)
    {
        while (!queue_.empty() && queue_.top().when <= when) {
            if (!cancelled_.empty() && drop_cancelled())
                continue;
            // The callback moves out (only the callback: the heap orders by when and id).
            event e = std::move(const_cast<event &>(queue_.top()));
            queue_.pop();
            now_ = e.when;
            e.cb();
        }
    }
    struct event {
        uint64_t when;
        event_id id;
        callback cb;
        bool operator>(const event &o) const { return when != o.when ? when > o.when : id > o.id; }
    };
    // Drops the cancelled events at the head of the queue; true when it dropped any.
    [[gnu::__noinline__]] bool drop_cancelled()
    {
        bool dropped = false;
        while (!queue_.empty() && !cancelled_.empty()) {
            event_id top = queue_.top().id;
            bool hit = false;
            for (auto &c : cancelled_)
                if (c == top) {
                    c = cancelled_.back();
                    cancelled_.pop_back();
                    hit = true;
                    break;
                }
            if (!hit)
                break;
            queue_.pop();
            dropped = true;
        }
        return dropped;
    }

    uint64_t now_ = 0;
    event_id next_id_ = 0;
    std::priority_queue<event, std::vector<event>, std::greater<event>> queue_;
    std::vector<event_id> cancelled_;
};

} // namespace sim
