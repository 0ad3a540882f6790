// memfd: anonymous unlinked tmpfs files reachable only through their descriptor, and the seals
// of tmpfs files (mm/memfd.cpp).  Seals are added and read through fcntl, enforced by tmpfs's
// write, fallocate and setattr paths and by mmap.
#pragma once

#include <uapi/vorel/memfd.h>
#include <vorel/fs.h>
#include <vorel/types.h>

namespace vorel {

struct file;
struct folio;
struct pt_regs;

// The whole seal set.
constexpr u32 F_SEAL_ALL = 0x3f;
// The largest name a caller may give (the file's name is "memfd:" and the name).
constexpr long MFD_NAME_MAX_LEN = 249;

// memfd_create(name, flags): a new descriptor or a negative error.
long sys_memfd_create(const char *uname, unsigned int flags);
long sys_memfd_create(const pt_regs *regs);

// An open memfd file of the kernel-internal tmpfs instance, or an error pointer.
struct file *memfd_alloc_file(const char *name, unsigned int flags);

// The seal commands of fcntl: F_SEAL_ADD adds arg's seals, F_SEAL_GET reads them; anything
// else is -EINVAL.
long memfd_fcntl(struct file *file, unsigned int cmd, unsigned int arg);
// 0 or a negative error.
int memfd_add_seals(struct file *file, unsigned int seals);
// The seal word, or -EINVAL for a file that is not tmpfs's.
int memfd_get_seals(struct file *file);
// The seal word of a tmpfs file, or null for any other.
u32 *memfd_file_seals_ptr(struct file *file);

// mmap's check of a file mapping: -EPERM for a shared writable mapping of a file sealed
// against writing; a shared read-only one loses VM_MAYWRITE.  0 otherwise.
int memfd_check_seals_mmap(struct file *file, unsigned long *vm_flags);

// The folio at index of a memfd, read in or allocated (with a reference), or an error pointer.
folio *memfd_alloc_folio(struct file *memfd, pgoff_t index);

// Page pinning (mm/gup.cpp): pins the tmpfs folios of the bytes [start, end] (end inclusive, inside the file) of a memfd,
// allocating the missing ones: the number of folios (at most max_folios, each once), with the
// offset of start in the first; or -EINVAL for a bad range or a file that is not tmpfs, or the
// allocation's error.  Movable-zone folios are moved out first, as long-term pins need.
long memfd_pin_folios(struct file *memfd, loff_t start, loff_t end, folio **folios, unsigned int max_folios,
                      pgoff_t *offset);

} // namespace vorel
