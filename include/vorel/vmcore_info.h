// The crash-information note: "KEY=value" text lines telling a dump analyser where the kernel
// keeps its memory map, log ring buffer and symbol table and how those structures are laid out,
// wrapped in an ELF note ("VMCOREINFO", type 0) that /sys/kernel/vmcoreinfo points at; and the
// log of hardware errors the system survived.
#pragma once

#include <vorel/atomic.h>
#include <vorel/compiler.h>
#include <vorel/types.h>

namespace vorel {

constexpr unsigned VMCOREINFO_BYTES = 4096;
constexpr unsigned VMCOREINFO_NOTE_NAME_BYTES = 12; // "VMCOREINFO" with its terminator, padded to 4
constexpr unsigned VMCOREINFO_NOTE_HEAD_BYTES = 12; // name size, descriptor size, type
// One note header, the name, the text and the empty terminating header: 4,132 bytes.
constexpr unsigned VMCOREINFO_NOTE_SIZE = 2 * VMCOREINFO_NOTE_HEAD_BYTES + VMCOREINFO_NOTE_NAME_BYTES + VMCOREINFO_BYTES;
constexpr unsigned VMCOREINFO_LINE_MAX = 80; // one appended line, its terminator included

extern unsigned char *vmcoreinfo_data;
extern size_t vmcoreinfo_size;
extern u32 *vmcoreinfo_note;

__printf(1, 2) void vmcoreinfo_append_str(const char *fmt, ...);
void update_vmcoreinfo_note();
void crash_save_vmcoreinfo();
void crash_update_vmcoreinfo_safecopy(void *ptr);
phys_addr_t paddr_vmcoreinfo_note();
// Allocates the text page and the note buffer and writes the boot-time lines; -ENOMEM.
int crash_save_vmcoreinfo_init();

// Writes one ELF note at buf (header, name and data, each padded to 4 bytes) and returns the
// word after it; final_note writes the empty header that ends a note list.
u32 *append_elf_note(u32 *buf, const char *name, unsigned type, const void *data, size_t data_len);
void final_note(u32 *buf);

// The log ring buffer's lines (kernel/printk) and the architecture's.
void log_buf_vmcoreinfo_setup();
void arch_crash_save_vmcoreinfo();

// Hardware errors the system survived: per type (0 to 4) a count and the wall-clock second of
// the last one.
constexpr int HWERR_TYPES = 5;
struct hwerr_info {
    atomic_t count;
    s64 timestamp;
};
extern hwerr_info hwerr_data[HWERR_TYPES];
// Counts an error of the type and stamps it; other types are ignored.
void hwerr_log_error_type(int type);

#define VMCOREINFO_SYMBOL(name) ::vorel::vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", #name, (unsigned long)&(name))
#define VMCOREINFO_SYMBOL_ARRAY(name) ::vorel::vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", #name, (unsigned long)(name))
#define VMCOREINFO_SIZE(name) ::vorel::vmcoreinfo_append_str("SIZE(%s)=%lu\n", #name, (unsigned long)sizeof(name))
#define VMCOREINFO_STRUCT_SIZE(name) VMCOREINFO_SIZE(name)
#define VMCOREINFO_OFFSET(name, field)                                                             \
    ::vorel::vmcoreinfo_append_str("OFFSET(%s.%s)=%lu\n", #name, #field, (unsigned long)__builtin_offsetof(name, field))
// An offset whose printed field name differs from the C++ member's.
#define VMCOREINFO_OFFSET_AS(name, field, member)                                                  \
    ::vorel::vmcoreinfo_append_str("OFFSET(%s.%s)=%lu\n", #name, #field, (unsigned long)__builtin_offsetof(name, member))
#define VMCOREINFO_LENGTH(name, value) ::vorel::vmcoreinfo_append_str("LENGTH(%s)=%lu\n", #name, (unsigned long)(value))
#define VMCOREINFO_NUMBER(name) ::vorel::vmcoreinfo_append_str("NUMBER(%s)=%ld\n", #name, (long)(name))

} // namespace vorel
