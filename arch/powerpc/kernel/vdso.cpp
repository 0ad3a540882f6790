// The vDSO: its image (built apart, placed in the kernel's read-only data between vdso32_start
// and vdso32_end) and its four data pages (time, time namespace, random, architecture).  Until
// vdso_setup_data_pages gives the pages an allocation of their own, the kernel's copies live in
// the boot data below, which the early start-up (time_init's frequency word, timekeeping's
// first publications) may already write.
#include <asm/syscalls.h>
#include <vorel/byteorder.h>
#include <vorel/elf.h>
#include <vorel/gfp.h>
#include <vorel/mmzone.h>
#include <vorel/panic.h>
#include <vorel/string.h>
#include <vorel/syscalls.h>
#include <vorel/vdso.h>
#include <vorel/vdso_datapage.h>

namespace vorel {

namespace {

constexpr unsigned long VDSO_PAGE = 4096;
constexpr unsigned long VDSO_DATA_SIZE = VDSO_NR_PAGES * VDSO_PAGE;

template <typename T> union boot_page {
    T data;
    u8 bytes[VDSO_PAGE];
};
struct vdso_boot_pages {
    boot_page<vdso_time_data> time;
    u8 timens[VDSO_PAGE];
    boot_page<vdso_rng_data> rng;
    boot_page<vdso_arch_data> arch;
};
static_assert(sizeof(vdso_boot_pages) == VDSO_DATA_SIZE);
alignas(VDSO_PAGE) constinit vdso_boot_pages vdso_boot_data = {};

} // namespace

constinit vdso_time_data *vdso_time_page = &vdso_boot_data.time.data;
constinit vdso_rng_data *vdso_rng_page = &vdso_boot_data.rng.data;
constinit vdso_arch_data *vdso_arch_page = &vdso_boot_data.arch.data;
constinit page **vdso_image_pages = nullptr;

unsigned long vdso_image_size() { return static_cast<unsigned long>(vdso32_end - vdso32_start); }

void vdso_setup_data_pages()
{
    page *pages = alloc_pages(GFP_KERNEL, 2);
    if (!pages)
        panic("Unable to allocate VDSO storage pages");
    split_page(pages, 2);
    auto *data = static_cast<u8 *>(page_address(pages));
    memcpy(data, &vdso_boot_data, VDSO_DATA_SIZE);
    vdso_time_page = reinterpret_cast<vdso_time_data *>(data + VDSO_TIME_PAGE_NR * VDSO_PAGE);
    vdso_rng_page = reinterpret_cast<vdso_rng_data *>(data + VDSO_RNG_PAGE_NR * VDSO_PAGE);
    vdso_arch_page = reinterpret_cast<vdso_arch_data *>(data + VDSO_ARCH_PAGE_NR * VDSO_PAGE);
}

void vdso_fill_syscall_map(u32 map[VDSO_SYSCALL_WORDS])
{
    for (unsigned i = 0; i < VDSO_SYSCALL_WORDS; i++)
        map[i] = 0;
    for (unsigned long nr = 0; nr < NR_syscalls; nr++)
        if (syscall_table_entry(nr) != &sys_ni_syscall)
            map[nr / 32] |= 0x80000000u >> (nr % 32);
}

bool vdso_find_section_in(u8 *image, unsigned long size, const char *name, u8 **start, u8 **end)
{
    const auto *eh = reinterpret_cast<const elf32_hdr *>(image);
    if (size < sizeof(elf32_hdr))
        return false;
    u32 shoff = be32_to_cpu(eh->e_shoff);
    u16 shnum = be16_to_cpu(eh->e_shnum), shstrndx = be16_to_cpu(eh->e_shstrndx);
    if (memcmp(eh->e_ident, "\x7f" "ELF", 4) || be16_to_cpu(eh->e_shentsize) != sizeof(elf32_shdr) || shstrndx >= shnum ||
        shoff > size || shnum > (size - shoff) / sizeof(elf32_shdr))
        return false;
    const auto *sh = reinterpret_cast<const elf32_shdr *>(image + shoff);
    // The name table must lie inside the image like any section it names.
    u32 strtab = be32_to_cpu(sh[shstrndx].sh_offset), strsize = be32_to_cpu(sh[shstrndx].sh_size);
    if (strtab > size || strsize > size - strtab)
        return false;
    size_t len = strlen(name);
    for (unsigned i = 0; i < shnum; i++) {
        u32 n = be32_to_cpu(sh[i].sh_name), off = be32_to_cpu(sh[i].sh_offset), sz = be32_to_cpu(sh[i].sh_size);
        if (n >= strsize || len + 1 > strsize - n || off > size || sz > size - off)
            continue;
        if (!memcmp(image + strtab + n, name, len + 1)) {
            *start = image + off;
            *end = image + off + sz;
            return true;
        }
    }
    return false;
}

bool vdso_find_section(const char *name, u8 **start, u8 **end)
{
    return vdso_find_section_in(const_cast<u8 *>(reinterpret_cast<const u8 *>(vdso32_start)), vdso_image_size(), name,
                                start, end);
}

unsigned long vdso_symbol_offset(const char *name)
{
    u8 *sym, *sym_end, *str, *str_end;
    if (!vdso_find_section(".dynsym", &sym, &sym_end) || !vdso_find_section(".dynstr", &str, &str_end))
        return 0;
    size_t len = strlen(name);
    unsigned long strsize = static_cast<unsigned long>(str_end - str);
    // Entries of 16 bytes: name offset, value, size, info, other, section index.
    for (u8 *p = sym + 16; p + 16 <= sym_end; p += 16) {
        u32 n = get_unaligned_be32(p);
        if (n < strsize && len + 1 <= strsize - n && !memcmp(str + n, name, len + 1))
            return get_unaligned_be32(p + 4);
    }
    return 0;
}

} // namespace vorel
