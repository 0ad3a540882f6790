// Controls of the parameter code's service stand-ins (param_standins.cpp).
#pragma once

#include <vector>

namespace standins {
extern int lock_depth;
extern std::vector<const void *> locked_modules;
extern bool slab_up; // whether kmalloc may be called yet
} // namespace standins
