// kexec: loading another kernel image and jumping into it.  The processor side
// (arch/powerpc/kernel/machine_kexec*.cpp, relocate_32.S): accepting an image, the final jump
// with translation off after the image's pages are placed, and the "/chosen" property that
// tells the next kernel where this one ends.
#pragma once

#include <vorel/list.h>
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

// One segment of an image as kexec_load takes it: a user buffer and the physical destination
// range it is copied to (the rest after the buffer's bytes is zero-filled).
struct kexec_segment {
    const void *buf;
    u32 bufsz;
    u32 mem;
    u32 memsz;
};
static_assert(sizeof(kexec_segment) == 16);

constexpr unsigned KEXEC_SEGMENT_MAX = 16;
// The load call's flags: the on-crash image, and the two flags that ask nothing of this
// kernel; the upper half names the architecture (0, or the PowerPC value).
constexpr unsigned long KEXEC_ON_CRASH = 0x1, KEXEC_PRESERVE_CONTEXT = 0x2, KEXEC_UPDATE_ELFCOREHDR = 0x4,
                        KEXEC_CRASH_HOTPLUG_SUPPORT = 0x8;
constexpr unsigned long KEXEC_FLAGS = KEXEC_ON_CRASH | KEXEC_UPDATE_ELFCOREHDR | KEXEC_CRASH_HOTPLUG_SUPPORT;
constexpr unsigned long KEXEC_ARCH_MASK = 0xffff0000, KEXEC_ARCH_DEFAULT = 0, KEXEC_ARCH_PPC = 20ul << 16;
// Control pages lie below the start of the kernel's own addresses.
constexpr unsigned long KEXEC_CONTROL_MEMORY_LIMIT = 0xafc00000;

// A loaded image.  The processor side uses the head of its page list, its entry address and
// the page its last code is copied into.
struct kimage {
    kimage_entry_t head;
    unsigned long start;
    page *control_code_page;
    page *swap_page;
    kimage_entry_t *entry;     // the word the next entry goes to (or after, when it is used)
    kimage_entry_t *last_entry; // the last word of the current list page: its indirection
    unsigned long nr_segments;
    kexec_segment segment[KEXEC_SEGMENT_MAX];
    list_head control_pages;
    list_head dest_pages;   // pages that are the destination of a page not yet loaded
};

// The image pointers (null: none), the lock around loading, unloading and starting, and
// whether a start is under way.
extern kimage *kexec_image;
extern kimage *kexec_crash_image;
extern bool kexec_in_progress;
bool kexec_trylock();
void kexec_unlock();
extern int kexec_load_disabled;

// Whether the caller may load an image of that kind now (capability, the disabled flag, the
// kind's load limit, which a permitted load uses up by one).
bool kexec_load_permitted(bool on_crash);
// An image for these segments (copied), checked by sanity_check_segment_list, with its control
// page and, unless on crash, its swap page: 0 with *rimage, or the error with nothing left.
int kimage_alloc_init(kimage **rimage, unsigned long entry, unsigned long nr_segments,
                      const kexec_segment *segments, unsigned long flags);
// 0, -EADDRNOTAVAIL (a destination not page-aligned or wrapping) or -EINVAL (overlapping
// destinations, a buffer longer than its destination, more than half of memory).
int sanity_check_segment_list(kimage *image);
// 2^order pages below KEXEC_CONTROL_MEMORY_LIMIT that no segment lands on, kept on the
// image's control list; null when none can be had.
page *kimage_alloc_control_pages(kimage *image, unsigned order);
// A page for the destination address (all ones: a list page, which has none), kept so that
// every source page is its own destination or nobody's; null without memory.
constexpr unsigned long KIMAGE_NO_DEST = ~0ul;
page *kimage_alloc_page(kimage *image, gfp_t gfp_mask, unsigned long destination);
// Segment i's pages into the entry list, zero-filled past the buffer's bytes: 0, -ENOMEM or
// -EFAULT (the user buffer).
int kimage_load_segment(kimage *image, unsigned long idx);
// Closes the entry list with the done word.
void kimage_terminate(kimage *image);
// Frees the image and every page it holds.
void kimage_free(kimage *image);
// Whether any segment's destination overlaps [start, end].
bool kimage_is_destination_range(kimage *image, unsigned long start, unsigned long end);
// The segment's loaded pages mapped contiguously, or null; and the unmapping.
void *kimage_map_segment(kimage *image, unsigned long idx);
void kimage_unmap_segment(void *buffer);

// The load call: 0 or the error.
long ksys_kexec_load(unsigned long entry, unsigned long nr_segments, const kexec_segment *segments,
                     unsigned long flags);
struct pt_regs;
long sys_kexec_load(const pt_regs *regs);

// The ELF core header of a crashed kernel ("elfcorehdr="): all ones without one.
extern unsigned long long elfcorehdr_addr, elfcorehdr_size;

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
