// What a model tells on stderr about a guest's misprogramming or a host failure: each message
// once per model ("wiisim: WHO: message"), so that a guest that repeats a mistake is no flood.
// Messages are string literals, told apart by their address.
#pragma once

#include <vector>

namespace sim {

class once_notes {
public:
    explicit once_notes(const char *who) : who_(who) {}
    void operator()(const char *what);

private:
    const char *who_;
    std::vector<const char *> said_;
};

} // namespace sim
