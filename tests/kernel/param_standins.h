// Controls of the parameter code's service stand-ins (param_standins.cpp).
#pragma once

#include <vector>

namespace standins {
extern bool irqs_off;
extern bool setter_enables_irqs;
extern std::vector<unsigned> taints;
extern int lock_depth;
extern std::vector<const void *> locked_modules;
} // namespace standins
