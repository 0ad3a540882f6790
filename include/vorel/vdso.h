// The vDSO image in the kernel: its bytes, its pages and the start-up that prepares it.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct page;

// The image as built (an ELF shared object), padded to whole pages.
extern "C" const char vdso32_start[], vdso32_end[];
unsigned long vdso_image_size();
// The image's pages, null-terminated (set by vdso_init).
extern page **vdso_image_pages;

// The bits of the implemented system calls (all others clear): call n in bit
// 0x80000000 >> (n % 32) of word n / 32.
void vdso_fill_syscall_map(u32 *map);
// The bounds of a section of the image, by name; false when it has none.
bool vdso_find_section(const char *name, u8 **start, u8 **end);

} // namespace vorel
