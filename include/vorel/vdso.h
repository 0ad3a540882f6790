// The vDSO image in the kernel: its bytes, its pages and the start-up that prepares it.
#pragma once

#include <vorel/mm_types.h>
#include <vorel/types.h>

namespace vorel {

struct page;
struct binprm;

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
// The same lookup in any ELF image of size bytes: only sections and names inside it are found.
bool vdso_find_section_in(u8 *image, unsigned long size, const char *name, u8 **start, u8 **end);
// The offset in the image of a symbol it exports (its dynamic symbol table), 0 when missing.
unsigned long vdso_symbol_offset(const char *name);

// A process's vDSO (exec, for the new program): the data area "[vvar]" (16 KiB at a 64 KiB
// boundary) and the image "[vdso]" above it, whose address is recorded; 0 or a negative error.
int arch_setup_additional_pages(binprm *bprm, int uses_interp);
// The data area at addr; the area or an error pointer.
vm_area_struct *vdso_install_vvar_mapping(mm_struct *mm, unsigned long addr);
// The data area's fault hook: the page for the fault's page offset (time, time namespace,
// random, architecture), or a bus error.
vm_fault_t vvar_fault(const vm_special_mapping *sm, vm_area_struct *vma, vm_fault *vmf);
// The image area's hooks: a move to an area of the image's size records its new start (another
// size: -EINVAL); its removal clears the record.
int vdso32_mremap(const vm_special_mapping *sm, vm_area_struct *new_vma);
void vdso_close(const vm_special_mapping *sm, vm_area_struct *vma);
// The recorded vDSO address of an address space (its image's start), 0 when it has none.
unsigned long vdso_base(const mm_struct *mm);
// Whether the area is a vDSO data area (its pages follow the task's time namespace).
bool vma_is_vdso_data(const vm_area_struct *vma);

} // namespace vorel
