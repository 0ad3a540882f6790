// A model's notes on stderr, each once (see notes.h).
#include "sim/hw/notes.h"

#include <algorithm>
#include <cstdio>

namespace sim {

void once_notes::operator()(const char *what)
{
    if (std::find(said_.begin(), said_.end(), what) != said_.end())
        return;
    said_.push_back(what);
    std::fprintf(stderr, "wiisim: %s: %s\n", who_, what);
}

} // namespace sim
