// Placement new, which the kernel supplies itself (there is no C++ library in the kernel).
// Host test programs that already have the C++ library's <new> use its identical definition.
#pragma once

#include <stddef.h>

#ifndef _NEW
[[nodiscard]] inline void *operator new(size_t, void *p) noexcept { return p; }
[[nodiscard]] inline void *operator new[](size_t, void *p) noexcept { return p; }
inline void operator delete(void *, void *) noexcept {}
inline void operator delete[](void *, void *) noexcept {}
#endif
