// DMA mapping vocabulary shared by every driver that does DMA.
#pragma once

#include <vorel/types.h>

namespace vorel {

// The address a failed mapping returns.
constexpr dma_addr_t DMA_ADDR_INVALID = 0xffffffff;

} // namespace vorel
