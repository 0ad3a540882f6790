// The recording boot-memory list of the boot tests (see boot_fakes.cpp).
#pragma once

#include <asm/boot_services.h>

#include <string>
#include <vector>

namespace fake_mb {
struct call {
    std::string what;
    vorel::u64 a, b;
};
extern std::vector<call> calls;
extern std::vector<std::pair<vorel::u64, vorel::u64>> memory;
extern vorel::u64 current_limit;
void reset();
} // namespace fake_mb
