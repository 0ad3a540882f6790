// Module images: the checks an ELF module file must pass before anything of it is used (each
// with its message), the ".modinfo" texts, the grouping of the sections into the seven memory
// regions and the allocation and copy of those regions.
#include "internal.h"

#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/moduleparam.h>
#include <vorel/execmem.h>
#include <vorel/kernel.h>
#include <vorel/mm.h>
#include <vorel/panic.h>
#include <vorel/pfn.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/sort.h>
#include <vorel/string.h>
#include <vorel/uts_release.h>

namespace vorel {

// Compared with the module's "vermagic" text as a whole, so a different release or a different
// option word refuses the module. The trailing space is part of the comparison.
const char vermagic[] = VOREL_RELEASE " preempt mod_unload ";

// Held for changes to the list of modules and for lookups by name. The load and unload paths
// release it before they call a module's init or exit function or the notifier chain, all of which
// may sleep.
constinit DEFINE_MUTEX(module_mutex);
constinit char last_unloaded_module_name[MODULE_NAME_LEN];
constinit char last_unloaded_module_taints[24];

// Loading stops for good once this is 1 ("nomodule", or the sysctl).
constinit int modules_disabled = 0;
constinit char *module_blacklist = nullptr;
// The default of a module's request for asynchronous driver probing.
constinit bool module_async_probe = false;

// Returning 1 tells the boot option code that the option has been dealt with.
static int disable_modules(char *)
{
    modules_disabled = 1;
    return 1;
}
__setup("nomodule", disable_modules);
core_param(module_blacklist, module_blacklist, charp, 0400);
module_param_named("module.", async_probe, module_async_probe, bool, 0644);

// Compares whole items of the comma-separated list, by length first and then by bytes, so a prefix
// does not match. In "foo,foobar" the name "foobar" passes over the first item (3 against 6
// characters) and matches the second. An empty item between two commas has length 0 and is stepped
// over.
bool blacklisted(const char *module_name)
{
    if (!module_blacklist)
        return false;
    size_t len = strlen(module_name);
    for (const char *p = module_blacklist; *p;) {
        size_t n = strcspn(p, ",");
        if (n == len && !memcmp(p, module_name, len))
            return true;
        p += n;
        if (*p == ',')
            p++;
    }
    return false;
}

// ---- .modinfo ----

const char *get_next_modinfo(const load_info *info, const char *tag, const char *prev)
{
    // Section 0 is the null section, so an index of 0 stands for an image without ".modinfo",
    // where each lookup finds nothing.
    if (!info->index.info)
        return nullptr;
    const elf32_shdr *infosec = &info->sechdrs[info->index.info];
    // The section's address must lead into the image by now; elf_validity_cache_copy sets it as
    // soon as it has found the section, ahead of the others.
    const char *start = reinterpret_cast<const char *>(uintptr_t(infosec->sh_addr.to_cpu()));
    const char *end = start + infosec->sh_size.to_cpu();
    size_t taglen = strlen(tag);
    const char *p = start;
    if (prev) {
        // Past the previous value's text.
        p = prev;
        // prev is a value returned by an earlier call and points into the middle of a "tag=value"
        // text. Going on to its NUL makes the search continue with the text after it, so repeated
        // calls visit each value of a tag in turn.
        while (p < end && *p)
            p++;
    }
    while (p < end) {
        // Runs of NULs between texts.
        if (!*p) {
            p++;
            continue;
        }
        const char *nul = static_cast<const char *>(memchr(p, 0, size_t(end - p)));
        if (!nul)
            return nullptr; // a last text without its NUL
        // The length test comes first so that p[taglen] is a character of this text. The '=' test
        // keeps a tag from matching a longer one: for "name", the text "namespace=x" has an 's'
        // there. The text "name=" gives an empty string, not null.
        if (size_t(nul - p) > taglen && !strncmp(p, tag, taglen) && p[taglen] == '=')
            return p + taglen + 1;
        p = nul + 1;
    }
    return nullptr;
}

const char *get_modinfo(const load_info *info, const char *tag) { return get_next_modinfo(info, tag, nullptr); }

// ---- the image checks ----

// A section with bytes in the file: neither null nor no-bits, so step 8 has bounded it.
static bool has_file_bytes(const elf32_shdr *s)
{
    u32 type = s->sh_type.to_cpu();
    return type != SHT_NULL && type != SHT_NOBITS;
}

static const char *shname(const load_info *info, const elf32_shdr *s)
{
    // Usable once the section name table has been checked, when each name offset lies inside a
    // table that ends with a NUL.
    return info->secstrings + s->sh_name.to_cpu();
}

// The index of the one section named name, 0 when there is none or more than one (*count
// tells which).
static unsigned find_sec_counted(const load_info *info, const char *name, unsigned *count)
{
    // The search goes on after a hit, because callers refuse an image in which the name occurs
    // twice.
    unsigned found = 0, n = 0;
    for (unsigned i = 1; i < info->hdr->e_shnum.to_cpu(); i++) {
        if (!strcmp(shname(info, &info->sechdrs[i]), name)) {
            found = i;
            n++;
        }
    }
    *count = n;
    return n == 1 ? found : 0;
}

static unsigned find_any_sec(const load_info *info, const char *name)
{
    for (unsigned i = 1; i < info->hdr->e_shnum.to_cpu(); i++)
        if (!strcmp(shname(info, &info->sechdrs[i]), name))
            return i;
    return 0;
}

static const char *name_or_missing(const load_info *info)
{
    return info->name ? info->name : "(missing .modinfo section or name field)";
}

// The version sections: present together, one name per checksum entry.
static int elf_validity_cache_index_versions(load_info *info, int flags)
{
    // The three version indexes keep the 0 that the callers' cleared load_info gave them, which
    // reads as no such sections.
    if (flags & MODULE_INIT_IGNORE_MODVERSIONS)
        return 0;
    unsigned shnum = info->hdr->e_shnum.to_cpu();
    unsigned crc = 0, names = 0;
    for (unsigned i = 1; i < shnum; i++) {
        const elf32_shdr *s = &info->sechdrs[i];
        if (!(s->sh_flags.to_cpu() & SHF_ALLOC))
            continue;
        if (!strcmp(shname(info, s), "__version_ext_crcs"))
            crc = i;
        else if (!strcmp(shname(info, s), "__version_ext_names"))
            names = i;
    }
    // Each negation gives 0 or 1, so the two differ exactly when one section was found without the
    // other.
    if (!crc != !names) {
        pr_err("extended version crc+name presence does not match\n");
        return -ENOEXEC;
    }
    if (crc) {
        const elf32_shdr *c = &info->sechdrs[crc], *n = &info->sechdrs[names];
        if (!has_file_bytes(n)) {
            pr_err("extended version names have no contents in the file\n");
            return -ENOEXEC;
        }
        unsigned entries = c->sh_size.to_cpu() / 4;
        const char *p = reinterpret_cast<const char *>(info->hdr) + n->sh_offset.to_cpu();
        const char *end = p + n->sh_size.to_cpu();
        // Steps over one NUL-terminated name per 4-byte checksum: 12 bytes of checksums need three
        // complete names inside the section. Names left over after that are accepted. The p < end
        // test covers a name table that is used up exactly.
        for (unsigned e = 0; e < entries; e++) {
            const char *nul = p < end ? static_cast<const char *>(memchr(p, 0, size_t(end - p))) : nullptr;
            if (!nul) {
                pr_err("more extended version crcs than names\n");
                return -ENOEXEC;
            }
            p = nul + 1;
        }
    }
    info->index.vers_ext_crc = crc;
    info->index.vers_ext_name = names;
    info->index.vers = find_any_sec(info, "__versions");
    return 0;
}

struct file_span {
    u32 start, end;
};

static int file_span_cmp(const void *a, const void *b)
{
    // Compared instead of subtracted, because the difference of two u32 offsets may not fit the
    // int result and would then have the wrong sign.
    u32 x = static_cast<const file_span *>(a)->start, y = static_cast<const file_span *>(b)->start;
    return x < y ? -1 : x > y;
}

// The loader writes into the image it checks (symbol values, section addresses and flags,
// the record's taints, sorted relocations): a section whose bytes share the file with the
// header, the section table or another section would change what was checked. Every span
// of the file is therefore owned by one of them.
static int elf_check_no_overlap(const load_info *info)
{
    const unsigned shnum = info->hdr->e_shnum.to_cpu();
    // Room for shnum + 1 spans is enough: the header, the section table and at most shnum - 1
    // sections, as section 0 is left out.
    file_span *spans = static_cast<file_span *>(kvmalloc(sizeof(file_span) * (shnum + 1), GFP_KERNEL | __GFP_NOWARN));
    if (!spans)
        return -ENOMEM;
    unsigned n = 0;
    spans[n++] = {0, u32(sizeof(elf32_hdr))};
    const u32 shoff = info->hdr->e_shoff.to_cpu();
    spans[n++] = {shoff, shoff + u32(shnum * sizeof(elf32_shdr))};
    for (unsigned i = 1; i < shnum; i++) {
        const elf32_shdr *s = &info->sechdrs[i];
        // A section without bytes can overlap nothing, so its offset does not matter. The sum
        // cannot wrap, since the bounds check has passed before.
        if (has_file_bytes(s) && s->sh_size.to_cpu())
            spans[n++] = {s->sh_offset.to_cpu(), s->sh_offset.to_cpu() + s->sh_size.to_cpu()};
    }
    sort(spans, n, sizeof(file_span), file_span_cmp, nullptr);
    int err = 0;
    // With the spans sorted by start, comparing neighbours is enough: as long as no overlap was
    // met, the ends rise with the starts. Ends are exclusive, so 0-52 followed by 52-92 passes,
    // while 0-52 followed by 40-80 fails as 40 is below 52.
    for (unsigned i = 1; i < n; i++) {
        if (spans[i].start < spans[i - 1].end) {
            pr_err("Invalid ELF image: overlapping contents at offset %u\n", spans[i].start);
            err = -ENOEXEC;
            break;
        }
    }
    kvfree(spans);
    return err;
}

// The steps build on one another, so their order matters: the header is checked before the section
// table is used, the table before the names, the names before lookups by name. On the way it fills
// info with indexes and pointers into the image, and it changes the image's section headers. On
// failure the image stays with the caller, who has to free it.
int elf_validity_cache_copy(load_info *info, int flags)
{
    const unsigned long len = info->len;
    // 1 to 6: the header.
    if (len < sizeof(elf32_hdr)) {
        pr_err("Invalid ELF header len %lu\n", len);
        return -ENOEXEC;
    }
    elf32_hdr *hdr = info->hdr;
    if (memcmp(hdr->e_ident, "\177ELF", 4)) {
        pr_err("Invalid ELF header magic: != %s\n", "\177ELF");
        return -ENOEXEC;
    }
    if (hdr->e_type.to_cpu() != ET_REL) {
        pr_err("Invalid ELF header type: %u != %u\n", hdr->e_type.to_cpu(), ET_REL);
        return -ENOEXEC;
    }
    if (hdr->e_machine.to_cpu() != EM_PPC) {
        pr_err("Invalid architecture in ELF header: %u\n", hdr->e_machine.to_cpu());
        return -ENOEXEC;
    }
    if (hdr->e_shentsize.to_cpu() != sizeof(elf32_shdr)) {
        pr_err("Invalid ELF section header size\n");
        return -ENOEXEC;
    }
    const u32 shoff = hdr->e_shoff.to_cpu();
    const unsigned shnum = hdr->e_shnum.to_cpu();
    // Dividing the room that is left avoids a product that could wrap, and the first test keeps
    // the subtraction from wrapping. With a len of 1000 and shoff of 840, 160 / 40 = 4 headers
    // fit, so an shnum of 5 is refused.
    if (shoff >= len || (len - shoff) / sizeof(elf32_shdr) < shnum) {
        pr_err("Invalid ELF section header overflow\n");
        return -ENOEXEC;
    }
    info->sechdrs = reinterpret_cast<elf32_shdr *>(reinterpret_cast<char *>(hdr) + shoff);
    elf32_shdr *sechdrs = info->sechdrs;

    // 7, 8: the section table.
    if (shnum == 0 || sechdrs[0].sh_type.to_cpu() != SHT_NULL || sechdrs[0].sh_size.to_cpu() ||
        sechdrs[0].sh_addr.to_cpu()) {
        pr_err("ELF Spec violation: section 0 type(%d)!=SH_NULL or non-zero len or addr\n",
               shnum ? int(sechdrs[0].sh_type.to_cpu()) : 0);
        return -ENOEXEC;
    }
    for (unsigned i = 1; i < shnum; i++) {
        const elf32_shdr *s = &sechdrs[i];
        u32 type = s->sh_type.to_cpu();
        // A no-bits section takes no space in the file, and its size may rightly exceed the
        // file's.
        if (type == SHT_NULL || type == SHT_NOBITS)
            continue;
        u32 off = s->sh_offset.to_cpu(), size = s->sh_size.to_cpu();
        // The first test catches a 32-bit wrap: offset 0xfffffff0 plus size 0x20 gives 0x10, which
        // would pass the comparison with len.
        if (off + size < off || off + size > len) {
            pr_err("Invalid ELF section in module (section %u type %u)\n", i, type);
            return -ENOEXEC;
        }
    }
    // Needs the bounds just checked, and comes before the first write into the image.
    int err = elf_check_no_overlap(info);
    if (err)
        return err;

    // 9 to 11: section names.
    const unsigned shstrndx = hdr->e_shstrndx.to_cpu();
    if (shstrndx == 0 || shstrndx >= shnum) {
        pr_err("Invalid ELF section name index: %d || e_shstrndx (%d) >= e_shnum (%d)\n", shstrndx, shstrndx,
               shnum);
        return -ENOEXEC;
    }
    const elf32_shdr *strhdr = &sechdrs[shstrndx];
    // Only a string table has bytes the file bounds (step 8); any other kind may point anywhere.
    if (strhdr->sh_type.to_cpu() != SHT_STRTAB) {
        pr_err("section name table (section %u type %u) is not a string table\n", shstrndx,
               strhdr->sh_type.to_cpu());
        return -ENOEXEC;
    }
    const u32 strsize = strhdr->sh_size.to_cpu();
    info->secstrings = reinterpret_cast<char *>(hdr) + strhdr->sh_offset.to_cpu();
    // Tested first because the next check reads the byte at strsize - 1.
    if (strsize == 0) {
        pr_err("empty section name table\n");
        return -ENOEXEC;
    }
    // With a NUL in the last byte, a name that starts anywhere below strsize also ends inside the
    // table. Together with the offset check that follows, this lets shname results go to strcmp
    // without a length.
    if (info->secstrings[strsize - 1]) {
        pr_err("ELF Spec violation: section name table isn't null terminated\n");
        return -ENOEXEC;
    }
    for (unsigned i = 0; i < shnum; i++) {
        const elf32_shdr *s = &sechdrs[i];
        if (s->sh_type.to_cpu() == SHT_NULL)
            continue;
        if (s->sh_name.to_cpu() >= strsize) {
            pr_err("Invalid ELF section name in module (section %u type %u)\n", i, s->sh_type.to_cpu());
            return -ENOEXEC;
        }
    }
    // Null-type sections may still name out of the table; give them the empty name.
    for (unsigned i = 0; i < shnum; i++)
        if (sechdrs[i].sh_type.to_cpu() == SHT_NULL && sechdrs[i].sh_name.to_cpu() >= strsize)
            sechdrs[i].sh_name = cpu_to_be32(strsize - 1);

    // 12: ".modinfo", read in place until the addresses are set.
    unsigned count;
    info->index.info = find_sec_counted(info, ".modinfo", &count);
    if (count > 1) {
        pr_err("Only one .modinfo section must exist.\n");
        return -ENOEXEC;
    }
    if (info->index.info) {
        elf32_shdr *s = &sechdrs[info->index.info];
        if (!has_file_bytes(s)) {
            pr_err("module: .modinfo section (type %u) has no contents in the file\n", s->sh_type.to_cpu());
            return -ENOEXEC;
        }
        // get_modinfo reads through sh_addr, which the other sections get much later, so this one
        // is set early. The address fits 32 bits because the kernel's pointers do.
        s->sh_addr = cpu_to_be32(u32(uintptr_t(hdr)) + s->sh_offset.to_cpu());
        info->name = get_modinfo(info, "name");
    }

    // 13: the module record.
    info->index.mod = find_sec_counted(info, ".gnu.linkonce.this_module", &count);
    if (count != 1) {
        pr_err("module %s: Exactly one .gnu.linkonce.this_module section must exist.\n", name_or_missing(info));
        return -ENOEXEC;
    }
    const elf32_shdr *modsec = &sechdrs[info->index.mod];
    if (modsec->sh_type.to_cpu() == SHT_NOBITS) {
        pr_err("module %s: .gnu.linkonce.this_module section must have a size set\n", name_or_missing(info));
        return -ENOEXEC;
    }
    if (!(modsec->sh_flags.to_cpu() & SHF_ALLOC)) {
        pr_err("module %s: .gnu.linkonce.this_module must occupy memory during process execution\n",
               name_or_missing(info));
        return -ENOEXEC;
    }
    // The section is used directly as a struct module, so any other size would mean that its
    // fields lie elsewhere than this kernel expects.
    if (modsec->sh_size.to_cpu() != MODULE_RECORD_SIZE) {
        pr_err("module %s: .gnu.linkonce.this_module section size must match the kernel's built struct module "
               "size at run time\n",
               name_or_missing(info));
        return -ENOEXEC;
    }
    // This is the record inside the image. The layout gathers the region sizes in it, and
    // move_module stores the bases there before copying it to module memory.
    info->mod = reinterpret_cast<module *>(reinterpret_cast<char *>(hdr) + modsec->sh_offset.to_cpu());

    // 14: one symbol table with a string table.
    unsigned symtabs = 0;
    for (unsigned i = 1; i < shnum; i++) {
        if (sechdrs[i].sh_type.to_cpu() == SHT_SYMTAB) {
            info->index.sym = i;
            symtabs++;
        }
    }
    if (symtabs != 1) {
        pr_warn("%s: module has no symbols (stripped?)\n", name_or_missing(info));
        return -ENOEXEC;
    }
    const elf32_shdr *symsec = &sechdrs[info->index.sym];
    const unsigned link = symsec->sh_link.to_cpu();
    if (link == 0 || link >= shnum) {
        pr_err("Invalid ELF sh_link!=SHN_UNDEF(%d) or (sh_link(%d) >= hdr->e_shnum(%d)\n", link, link, shnum);
        return -ENOEXEC;
    }
    if (sechdrs[link].sh_type.to_cpu() != SHT_STRTAB) {
        pr_err("symbol string table (section %u type %u) is not a string table\n", link,
               sechdrs[link].sh_type.to_cpu());
        return -ENOEXEC;
    }
    // A table must consist of whole 16-byte entries: one of 40 bytes leaves a remainder of 8 and
    // is refused. The entry count computed by division here and in simplify_symbols is then exact.
    if (symsec->sh_entsize.to_cpu() != sizeof(elf32_sym) || symsec->sh_size.to_cpu() % sizeof(elf32_sym)) {
        pr_err("symbol table entries are not %u bytes (entry size %u, table size %u)\n",
               unsigned(sizeof(elf32_sym)), symsec->sh_entsize.to_cpu(), symsec->sh_size.to_cpu());
        return -ENOEXEC;
    }
    info->index.str = link;

    // 15: version sections.
    err = elf_validity_cache_index_versions(info, flags);
    if (err)
        return err;

    // 16: the symbol string table, and every symbol's name inside it.
    const elf32_shdr *strsec = &sechdrs[info->index.str];
    const u32 symstrsize = strsec->sh_size.to_cpu();
    info->strtab = reinterpret_cast<char *>(hdr) + strsec->sh_offset.to_cpu();
    if (symstrsize == 0) {
        pr_err("empty symbol string table\n");
        return -ENOEXEC;
    }
    // In ELF a symbol without a name has name offset 0, so the table must begin with an empty
    // text.
    if (info->strtab[0]) {
        pr_err("symbol string table missing leading NUL\n");
        return -ENOEXEC;
    }
    if (info->strtab[symstrsize - 1]) {
        pr_err("symbol string table isn't NUL terminated\n");
        return -ENOEXEC;
    }
    const elf32_sym *syms = reinterpret_cast<const elf32_sym *>(reinterpret_cast<char *>(hdr) + symsec->sh_offset.to_cpu());
    const unsigned nsyms = symsec->sh_size.to_cpu() / sizeof(elf32_sym);
    // Checked once for the whole table, since simplify_symbols later adds st_name to strtab
    // without a test of its own.
    for (unsigned i = 0; i < nsyms; i++) {
        if (syms[i].st_name.to_cpu() >= symstrsize) {
            pr_err("symbol name out of bounds in string table\n");
            return -ENOEXEC;
        }
    }

    // 17: the name falls back to the record's, which must be a text within its 60 bytes.
    if (!info->name) {
        if (!memchr(info->mod->name, 0, MODULE_NAME_LEN)) {
            pr_err("module name in .gnu.linkonce.this_module is not NUL-terminated\n");
            return -ENOEXEC;
        }
        info->name = info->mod->name;
    }
    // A module must be named: one without a name could never be found again to be removed.
    if (!*info->name) {
        pr_err("module has an empty name\n");
        return -ENOEXEC;
    }

    // 18.
    if (blacklisted(info->name)) {
        pr_err("Module %s is blacklisted\n", info->name);
        return -EPERM;
    }

    // 19: every section's address is its place in the image; what is only read at load time
    // is not kept.
    for (unsigned i = 0; i < shnum; i++)
        sechdrs[i].sh_addr = cpu_to_be32(i ? u32(uintptr_t(hdr)) + sechdrs[i].sh_offset.to_cpu() : 0);
    // Without SHF_ALLOC a section gets no place in the layout and is not copied, so its address
    // goes on pointing into the image. The lookups in ".modinfo" that load_module makes after the
    // move depend on this, and work until it frees the image. An index of 0 means there is no such
    // section to change.
    const unsigned unkept[] = {info->index.vers, info->index.vers_ext_crc, info->index.vers_ext_name,
                               info->index.info};
    for (unsigned idx : unkept)
        if (idx)
            sechdrs[idx].sh_flags = cpu_to_be32(sechdrs[idx].sh_flags.to_cpu() & ~SHF_ALLOC);

    // 20: the version magic; without one (or when told to ignore it) the load is forced.
    const char *modmagic = get_modinfo(info, "vermagic");
    // The ignore flag forces the load even when the magic would match. The taint bit goes into the
    // record in the image and reaches module memory when move_module copies that record.
    if ((flags & MODULE_INIT_IGNORE_VERMAGIC) || !modmagic) {
        if (!test_taint(TAINT_FORCED_MODULE))
            pr_warn("%s: %s: kernel tainted.\n", info->name, "bad vermagic");
        add_taint(TAINT_FORCED_MODULE, LOCKDEP_NOW_UNRELIABLE);
        info->mod->taints |= 1u << TAINT_FORCED_MODULE;
    } else if (strcmp(modmagic, vermagic)) {
        pr_err("%s: version magic '%s' should be '%s'\n", info->name, modmagic, vermagic);
        return -ENOEXEC;
    }

    // 21.
    if (get_modinfo(info, "livepatch")) {
        pr_err("%s: module is marked as livepatch module, but livepatch support is disabled\n", info->name);
        return -ENOEXEC;
    }
    return 0;
}

// ---- layout ----

// The section's offset in its region with the region kind in the top four bits, or
// SH_ENTSIZE_UNPLACED when the region would grow past what those bits leave for offsets (no
// memory holds such a module; the sizes of no-bits sections are only numbers in the file).
u32 module_get_offset_and_type(module *mod, mod_mem_type type, const elf32_shdr *s)
{
    // In ELF an alignment of 0 means the same as 1. The sums are done in 64 bits so that they
    // cannot wrap before the limit is tested.
    u64 align = s->sh_addralign.to_cpu() ? s->sh_addralign.to_cpu() : 1;
    u64 offset = ALIGN(u64(mod->mem[type].size), align);
    u64 end = offset + s->sh_size.to_cpu();
    if (end >= (1ull << SH_ENTSIZE_TYPE_SHIFT))
        return SH_ENTSIZE_UNPLACED;
    // The region grows only once the section is known to fit. For a region of size 0x1234, a
    // section of size 0x100 aligned to 16 goes to offset 0x1240 and the region becomes 0x1340. For
    // kind 2 the result is then 0x20001240.
    mod->mem[type].size = u32(end);
    return u32(offset) | (u32(type) << SH_ENTSIZE_TYPE_SHIFT);
}

static bool module_init_layout_section(const char *sname) { return !strncmp(sname, ".init", 5); }

int layout_sections(module *mod, load_info *info)
{
    // The rows are tried in order and the first that fits takes the section; row m goes with entry
    // m of core_order or init_order. A writable ".data" fits none of the first three and lands in
    // MOD_DATA by the fourth. An ".init.rodata" with SHF_ALLOC alone fails the first for lack of
    // SHF_EXECINSTR and goes to MOD_INIT_RODATA by the second.
    static const u32 masks[][2] = {
        // required flags, excluded flags
        {SHF_EXECINSTR | SHF_ALLOC, 0},
        {SHF_ALLOC, SHF_WRITE},
        {SHF_RO_AFTER_INIT | SHF_ALLOC, 0},
        {SHF_WRITE | SHF_ALLOC, 0},
        {SHF_ALLOC, 0},
    };
    static const int core_order[] = {MOD_TEXT, MOD_RODATA, MOD_RO_AFTER_INIT, MOD_DATA, MOD_DATA};
    // The -1 marks the kind that has no init region.
    static const int init_order[] = {MOD_INIT_TEXT, MOD_INIT_RODATA, -1, MOD_INIT_DATA, MOD_INIT_DATA};
    const unsigned shnum = info->hdr->e_shnum.to_cpu();

    // Sections that are written once, during init.
    for (unsigned i = 0; i < shnum; i++) {
        const char *sname = shname(info, &info->sechdrs[i]);
        if (!strcmp(sname, ".data..ro_after_init") || !strcmp(sname, "__jump_table") ||
            !strcmp(sname, ".static_call_sites"))
            info->sechdrs[i].sh_flags = cpu_to_be32(info->sechdrs[i].sh_flags.to_cpu() | SHF_RO_AFTER_INIT);
    }
    // From here on sh_entsize no longer holds an entry size but the section's place, which
    // move_module and apply_relocations read. The entry size of the symbol table was checked
    // before this. The unplaced mark also tells the rules below which sections are still free to
    // take.
    for (unsigned i = 0; i < shnum; i++)
        info->sechdrs[i].sh_entsize = cpu_to_be32(SH_ENTSIZE_UNPLACED);

    for (int pass = 0; pass < 2; pass++) {
        bool is_init = pass == 1;
        for (unsigned m = 0; m < ARRAY_SIZE(masks); m++) {
            int type = is_init ? init_order[m] : core_order[m];
            for (unsigned i = 0; i < shnum; i++) {
                elf32_shdr *s = &info->sechdrs[i];
                const char *sname = shname(info, s);
                u32 f = s->sh_flags.to_cpu();
                if ((f & masks[m][0]) != masks[m][0] || (f & masks[m][1]) ||
                    s->sh_entsize.to_cpu() != SH_ENTSIZE_UNPLACED || module_init_layout_section(sname) != is_init)
                    continue;
                if (type < 0) {
                    pr_warn_once("%s: %s: read-only-after-init section in an init region: not placed\n",
                                 info->name ? info->name : "module", sname);
                    continue;
                }
                // Such a section stays unplaced: the later rules do not take it either.
                if (is_init && m > 2 && (f & SHF_RO_AFTER_INIT))
                    continue;
                u32 place = module_get_offset_and_type(mod, mod_mem_type(type), s);
                if (place == SH_ENTSIZE_UNPLACED) {
                    pr_err("%s: section %s does not fit in a module region\n", info->name ? info->name : "module",
                           sname);
                    return -ENOEXEC;
                }
                s->sh_entsize = cpu_to_be32(place);
            }
        }
    }
    return layout_symtab(mod, info);
}

// ---- regions ----

void free_module_regions(module *mod)
{
    // The data region holds the record: last.
    for (int t = MOD_MEM_NUM_TYPES - 1; t >= 0; t--) {
        if (t == MOD_DATA)
            continue;
        execmem_free(mod->mem[t].base);
        mod->mem[t].base = nullptr;
    }
    // The pointer is saved and the field cleared before the freeing, since mod itself lies in this
    // region and must not be touched afterwards.
    void *data = mod->mem[MOD_DATA].base;
    mod->mem[MOD_DATA].base = nullptr;
    execmem_free(data);
}

static int module_memory_alloc(module *mod, mod_mem_type type)
{
    // Rounded up to whole pages and stored back: with 4 KB pages 0x1340 becomes 0x2000. The
    // address bounds and the cache flush later work with this rounded size.
    u32 size = u32(PAGE_ALIGN(mod->mem[type].size));
    mod->mem[type].size = size;
    // A null base marks an empty region, and widen_bounds and flush_module_icache skip it by that.
    if (!size) {
        mod->mem[type].base = nullptr;
        return 0;
    }
    execmem_type kind = (type == MOD_TEXT || type == MOD_INIT_TEXT) ? EXECMEM_MODULE_TEXT : EXECMEM_MODULE_DATA;
    void *p = execmem_alloc(kind, size);
    if (!p)
        return -ENOMEM;
    mod->mem[type].is_rox = execmem_is_rox(kind);
    // Clears the alignment gaps and the rest of the last page, and gives no-bits sections their
    // zeros, as move_module copies nothing for them.
    memset(p, 0, size);
    mod->mem[type].base = p;
    return 0;
}

int move_module(module *mod, load_info *info)
{
    int t;
    for (t = 0; t < int(MOD_MEM_NUM_TYPES); t++) {
        if (module_memory_alloc(mod, mod_mem_type(t))) {
            // t is the kind that failed; the loop frees the kinds before it, from t - 1 down to 0.
            // The caller therefore has no regions to free after an error.
            while (--t >= 0) {
                execmem_free(mod->mem[t].base);
                mod->mem[t].base = nullptr;
            }
            return -ENOMEM;
        }
    }
    // All regions are allocated before the first copy because the module record is itself among
    // the sections copied: the bases and sizes stored in it so far travel with it.
    const unsigned shnum = info->hdr->e_shnum.to_cpu();
    for (unsigned i = 0; i < shnum; i++) {
        elf32_shdr *s = &info->sechdrs[i];
        if (!(s->sh_flags.to_cpu() & SHF_ALLOC) || s->sh_entsize.to_cpu() == SH_ENTSIZE_UNPLACED)
            continue;
        u32 place = s->sh_entsize.to_cpu();
        mod_mem_type type = mod_mem_type(place >> SH_ENTSIZE_TYPE_SHIFT);
        // Undoes the packing of module_get_offset_and_type: 0x20001240 is kind 2 at offset 0x1240.
        char *dest = static_cast<char *>(mod->mem[type].base) + (place & ~(0xfu << SH_ENTSIZE_TYPE_SHIFT));
        if (s->sh_type.to_cpu() != SHT_NOBITS)
            memcpy(dest, reinterpret_cast<void *>(uintptr_t(s->sh_addr.to_cpu())), s->sh_size.to_cpu());
        // The header now leads to the copy, which is what the symbol values, the relocations and
        // the table lookups in the load sequence go by. A section that was skipped above keeps its
        // address in the image.
        s->sh_addr = cpu_to_be32(u32(uintptr_t(dest)));
    }
    return 0;
}

} // namespace vorel
