// kexec: loading another kernel image and jumping into it.  The processor side
// (arch/powerpc/kernel/machine_kexec*.cpp, relocate_32.S): accepting an image, the final jump
// with translation off after the image's pages are placed, and the "/chosen" property that
// tells the next kernel where this one ends.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct page;

// Kinds of the page-list entries (the low bits of each 32-bit word; the page-aligned part is a
// physical address).
constexpr u32 IND_DESTINATION = 0x1;
constexpr u32 IND_INDIRECTION = 0x2;
constexpr u32 IND_DONE = 0x4;
constexpr u32 IND_SOURCE = 0x8;

using kimage_entry_t = u32;

// What the processor side uses of a loaded image: the head of its page list, its entry
// address and the page its last code is copied into.
struct kimage {
    kimage_entry_t head;
    unsigned long start;
    page *control_code_page;
};

// Starts the loaded image (the reboot call's kexec command); returns only on failure: -EBUSY
// (another start is running) or -EINVAL (no image is loaded).
int kernel_kexec();

int machine_kexec_prepare(kimage *image);
void machine_kexec_cleanup(kimage *image);
[[noreturn]] void machine_kexec(kimage *image);
void default_machine_kexec(kimage *image);
// Sets "/chosen"'s "vorel,kernel-end" to the physical end of this image: 0, -ENOENT without
// "/chosen", -ENOMEM.
int kexec_setup();

} // namespace vorel

extern "C" {
// The relocation code and its length in bytes; run only from its copy in a control page.
[[noreturn]] void relocate_new_kernel(vorel::u32 list_head, unsigned long control_phys, unsigned long entry,
                                      unsigned long boot_hwid);
extern const vorel::u32 relocate_new_kernel_size;
}
