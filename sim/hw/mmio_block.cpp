// Reporting of register accesses that no register decodes.
#include "sim/hw/mmio_block.h"

#include <algorithm>
#include <cstdio>

namespace sim {

// Answers an access that no register decodes. The list holds offsets only, so a write after a
// reported read at the same offset stays silent.
uint32_t mmio_block::open_bus(uint32_t offset, unsigned width, bool is_write)
{
    if (std::find(reported_.begin(), reported_.end(), offset) == reported_.end()) {
        reported_.push_back(offset);
        std::fprintf(stderr, "wiisim: %s: unhandled %u-byte %s at offset 0x%x (open bus)\n", name_,
                     width, is_write ? "write" : "read", (unsigned)offset);
    }
    // Writes get this value too; a 2-byte access yields 0xffff.
    return open_bus_value(width);
}

void mmio_block::note(const char *what)
{
    // A scan is enough here, since the list grows by one entry per distinct message.
    if (std::find(noted_.begin(), noted_.end(), what) != noted_.end())
        return;
    noted_.push_back(what);
    std::fprintf(stderr, "wiisim: %s: %s\n", name_, what);
}

} // namespace sim
