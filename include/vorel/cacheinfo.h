// Processor cache information (arch/powerpc/kernel/cacheinfo.cpp).
#pragma once

namespace vorel {

// The size in bytes of the last cache of the processor, 0 when unknown.
unsigned long cpu_cache_size(unsigned cpu);

} // namespace vorel
