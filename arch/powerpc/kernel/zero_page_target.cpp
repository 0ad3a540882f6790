// The page of zeroes that read-only mappings of untouched memory share, page aligned in the
// image's data (the processor set-up also loads the floating-point registers from it).
#include <asm/layout.h>
#include <asm/page.h>

namespace vorel {

extern "C" {
constinit u8 empty_zero_page[PAGE_SIZE] __attribute__((aligned(PAGE_SIZE))) = {};
}

} // namespace vorel
