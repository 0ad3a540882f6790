// The kernel's random generator, as its users see it.
#pragma once

#include <vorel/types.h>

namespace vorel {

// Fills buf with len bytes from the random generator.
void get_random_bytes(void *buf, size_t len);

} // namespace vorel
