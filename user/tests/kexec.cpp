// kexec from user space, run as /init: the load call's refusals (capability, bad segment lists,
// flags and architecture, a faulting buffer with nothing left reserved), unloading, the load
// limit and the disabled flag; then the freestanding program /hello.elf loaded as its loadable
// segment and a data segment whose tail the kernel zero-fills, /sys/kernel/kexec/loaded read,
// and the reboot call's execute command handing the console to it.  With /vorel.elf in the
// archive instead, that image is started: its loadable segments, a copy of the running device
// tree and a few instructions that enter the image with the tree's address in r3.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>

#include <uapi/vorel/reboot.h>

#include "slurp.h"

namespace {

constexpr long NR_kexec_load = 268, NR_setuid = 23;
constexpr unsigned long KEXEC_ARCH_PPC = 20ul << 16;
constexpr unsigned PAGE = 4096;
constexpr unsigned KERNEL_BASE = 0xc0000000;

struct segment {
    const void *buf;
    unsigned long bufsz;
    unsigned long mem;
    unsigned long memsz;
};

long kexec_load(unsigned long entry, unsigned long n, const segment *segs, unsigned long flags = KEXEC_ARCH_PPC)
{
    return syscall(NR_kexec_load, long(entry), long(n), long(segs), long(flags));
}

char text[4096];

const char *loaded()
{
    if (slurp("/sys/kernel/kexec/loaded", text, sizeof(text)) < 0)
        return "?";
    return text;
}

long write_text(const char *path, const char *value)
{
    long fd = open(path, O_WRONLY);
    if (fd < 0)
        return fd;
    long r = write(int(fd), value, strlen(value));
    close(int(fd));
    return r;
}

// MemFree of /proc/meminfo in kB.
long mem_free()
{
    if (slurp("/proc/meminfo", text, sizeof(text)) < 0)
        return -1;
    const char *p = strstr(text, "MemFree:");
    if (!p)
        return -1;
    p += 8;
    while (*p == ' ')
        p++;
    long v = 0;
    while (*p >= '0' && *p <= '9')
        v = v * 10 + (*p++ - '0');
    return v;
}

// A free destination range in MEM2 for the small loads; its size does not matter to anyone.
constexpr unsigned long SMALL_DEST = 0x11000000;
char small_buf[PAGE];
char big_buf[64 * PAGE];

void refusals()
{
    check_case("refusals");
    segment one = {small_buf, PAGE, SMALL_DEST, PAGE};

    // Without the boot capability.
    long pid = fork();
    if (pid == 0) {
        syscall(NR_setuid, 65534);
        exit(kexec_load(SMALL_DEST, 1, &one) == -long(EPERM) ? 0 : 1);
    }
    int status = -1;
    wait4(int(pid), &status, 0, nullptr);
    CHECK_EQ(status, 0);

    struct {
        const char *what;
        unsigned long n;
        segment segs[17];
        unsigned long flags;
        long want;
    } cases[] = {
        {"17 segments", 17, {}, KEXEC_ARCH_PPC, -long(EINVAL)},
        {"an unknown flag bit", 1, {one}, KEXEC_ARCH_PPC | 0x2, -long(EINVAL)},
        {"architecture 3", 1, {one}, 3ul << 16, -long(EINVAL)},
        {"an unaligned destination", 1, {{small_buf, PAGE, 0x1000, 0x1800}}, KEXEC_ARCH_PPC, -long(EADDRNOTAVAIL)},
        {"an unaligned start", 1, {{small_buf, 16, SMALL_DEST + 16, PAGE}}, KEXEC_ARCH_PPC, -long(EADDRNOTAVAIL)},
        {"a wrapping destination", 1, {{small_buf, PAGE, 0xfffff000, 0x2000}}, KEXEC_ARCH_PPC, -long(EADDRNOTAVAIL)},
        {"overlapping destinations", 2, {{small_buf, PAGE, 0x10010000, 0x2000}, {small_buf, PAGE, 0x10011000, 0x1000}},
         KEXEC_ARCH_PPC, -long(EINVAL)},
        {"buffer_size > dest_size", 1, {{small_buf, 2 * PAGE, SMALL_DEST, PAGE}}, KEXEC_ARCH_PPC, -long(EINVAL)},
        {"more than half of RAM", 1, {{small_buf, PAGE, 0x01000000, 0x0c000000}}, KEXEC_ARCH_PPC, -long(EINVAL)},
        {"the default architecture", 1, {one}, 0, 0},
    };
    for (auto &c : cases) {
        long r = kexec_load(SMALL_DEST, c.n, c.segs, c.flags);
        printf("kexec: %s: %ld\n", c.what, r);
        CHECK_EQ(r, c.want);
    }

    // A buffer that faults after a good segment: nothing of the image stays reserved.
    long before = mem_free();
    segment faulting[2] = {{big_buf, sizeof(big_buf), 0x11100000, sizeof(big_buf)},
                           {reinterpret_cast<const void *>(16), PAGE, 0x11200000, PAGE}};
    long r = kexec_load(0x11100000, 2, faulting);
    long after = mem_free();
    printf("kexec: a segment buffer that faults: %ld, MemFree %ld kB before, %ld kB after\n", r, before, after);
    CHECK_EQ(r, -long(EFAULT));
    // The 64 pages of the first segment came back (a few pages of slack for other allocations).
    CHECK(before - after < 32);
    CHECK(after - before < 32);

    // Loaded, then unloaded by a load of no segments.
    CHECK_EQ(strcmp(loaded(), "1\n"), 0);
    CHECK_EQ(kexec_load(0, 0, nullptr), 0L);
    printf("kexec: unloaded by n = 0: loaded %s", loaded());
    CHECK_EQ(strcmp(loaded(), "0\n"), 0);
    CHECK_EQ(kexec_load(0, 0, nullptr), 0L);
    check_case(nullptr);
}

// The program's loadable segments of an ELF file in memory, each a segment of whole pages.
unsigned be32(const unsigned char *p) { return unsigned(p[0]) << 24 | unsigned(p[1]) << 16 | unsigned(p[2]) << 8 | p[3]; }
unsigned be16(const unsigned char *p) { return unsigned(p[0]) << 8 | p[1]; }

unsigned elf_segments(const unsigned char *elf, long len, segment *segs, unsigned max, unsigned long *entry)
{
    if (len < 52 || memcmp(elf, "\177ELF", 4))
        return 0;
    *entry = be32(elf + 24);
    if (*entry >= KERNEL_BASE)
        *entry -= KERNEL_BASE;
    unsigned phoff = be32(elf + 28), phnum = be16(elf + 44), n = 0;
    for (unsigned i = 0; i < phnum && n < max; i++) {
        if (phoff + 32 * (i + 1) > unsigned(len))
            break;
        const unsigned char *ph = elf + phoff + 32 * i;
        if (be32(ph) != 1) // PT_LOAD
            continue;
        unsigned off = be32(ph + 4), paddr = be32(ph + 12), filesz = be32(ph + 16), memsz = be32(ph + 20);
        // The kernel's image is linked at its virtual addresses and runs from physical 0.
        if (paddr >= KERNEL_BASE)
            paddr -= KERNEL_BASE;
        unsigned start = paddr & ~(PAGE - 1), lead = paddr - start;
        if (off < lead || off + filesz > unsigned(len))
            break;
        segs[n].buf = elf + off - lead;
        segs[n].bufsz = filesz + lead;
        segs[n].mem = start;
        segs[n].memsz = (lead + memsz + PAGE - 1) & ~(PAGE - 1);
        n++;
    }
    return n;
}

unsigned char hello[256 * 1024];
unsigned char data[256];

void load_limit_and_disabled()
{
    check_case("limit and disabled");
    segment one = {small_buf, PAGE, SMALL_DEST, PAGE};
    // The limit only goes down: two loads are allowed, then none.
    CHECK_EQ(write_text("/proc/sys/kernel/kexec_load_limit_reboot", "2\n"), 2L);
    CHECK(write_text("/proc/sys/kernel/kexec_load_limit_reboot", "3\n") < 0);
    CHECK_EQ(kexec_load(SMALL_DEST, 1, &one), 0L);

    long fd = open("/hello.elf", O_RDONLY);
    CHECK(fd >= 0);
    long len = read(int(fd), hello, sizeof(hello));
    close(int(fd));
    CHECK(len > 0 && len < long(sizeof(hello)));
    segment segs[4];
    unsigned long entry = 0;
    unsigned n = elf_segments(hello, len, segs, 3, &entry);
    CHECK_EQ(n, 1u);
    // The data segment: 256 bytes of a pattern in a destination of three pages.
    for (unsigned i = 0; i < sizeof(data); i++)
        data[i] = (unsigned char)(0xa5 ^ i);
    segs[n++] = {data, sizeof(data), 0x00810000, 0x3000};
    long r = kexec_load(entry, n, segs);
    printf("kexec: load of /hello.elf (entry 0x%lx, %u segments): %ld\n", entry, n, r);
    CHECK_EQ(r, 0L);
    r = kexec_load(SMALL_DEST, 1, &one);
    printf("kexec: a load past the limit: %ld\n", r);
    CHECK_EQ(r, -long(EPERM));
    CHECK(write_text("/proc/sys/kernel/kexec_load_limit_reboot", "1\n") < 0);

    // Disabled for good.
    CHECK(write_text("/proc/sys/kernel/kexec_load_disabled", "0\n") < 0);
    CHECK_EQ(write_text("/proc/sys/kernel/kexec_load_disabled", "1\n"), 2L);
    CHECK(write_text("/proc/sys/kernel/kexec_load_disabled", "0\n") < 0);
    CHECK_EQ(slurp("/proc/sys/kernel/kexec_load_disabled", text, sizeof(text)), 2L);
    CHECK_EQ(strcmp(text, "1\n"), 0);
    r = kexec_load(0, 0, nullptr);
    printf("kexec: an unload with loading disabled: %ld\n", r);
    CHECK_EQ(r, -long(EPERM));
    check_case(nullptr);
}

unsigned char image[8 * 1024 * 1024];
unsigned char fdt[64 * 1024];
unsigned purgatory[PAGE / 4];

// The product image, entered by a few instructions that give it the device tree's address.
void start_self()
{
    constexpr unsigned FDT_ADDR = 0x01000000, PURGATORY_ADDR = 0x01100000;
    long fd = open("/vorel.elf", O_RDONLY);
    long len = 0;
    for (long n; (n = read(int(fd), image + len, sizeof(image) - unsigned(len))) > 0;)
        len += n;
    close(int(fd));
    long fdt_len = slurp("/sys/firmware/fdt", reinterpret_cast<char *>(fdt), sizeof(fdt));
    segment segs[6];
    unsigned long entry = 0;
    unsigned n = elf_segments(image, len, segs, 4, &entry);
    printf("kexec: /vorel.elf: %ld bytes, %u loadable segments, entry 0x%lx; device tree %ld bytes\n", len, n,
           entry, fdt_len);
    segs[n++] = {fdt, unsigned(fdt_len), FDT_ADDR, (unsigned(fdt_len) + PAGE - 1) & ~(PAGE - 1)};
    unsigned i = 0;
    purgatory[i++] = 0x3c600000 | (FDT_ADDR >> 16);           // lis r3, the tree
    purgatory[i++] = 0x38800000;                               // li r4, 0
    purgatory[i++] = 0x38a00000;                               // li r5, 0
    purgatory[i++] = 0x3c000000 | unsigned(entry >> 16);       // lis r0, the entry
    purgatory[i++] = 0x60000000 | unsigned(entry & 0xffff);    // ori r0, r0, the entry
    purgatory[i++] = 0x7c0903a6;                               // mtctr r0
    purgatory[i++] = 0x4e800420;                               // bctr
    segs[n++] = {purgatory, i * 4, PURGATORY_ADDR, PAGE};
    long r = kexec_load(PURGATORY_ADDR, n, segs);
    printf("kexec: load of /vorel.elf: %ld, loaded %s", r, loaded());
    if (r == 0)
        r = reboot(REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_KEXEC, nullptr);
    printf("kexec: the execute command returned %ld\n", r);
    rt_power_off();
}

} // namespace

int main(int, char **, char **)
{
    mkdir("/proc", 0755);
    mkdir("/sys", 0755);
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0L);
    CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, nullptr), 0L);
    long self = open("/vorel.elf", O_RDONLY);
    if (self >= 0) {
        close(int(self));
        start_self();
        return 1;
    }
    refusals();
    load_limit_and_disabled();
    printf("kexec: /sys/kernel/kexec/loaded %s", loaded());
    char link[64];
    long n = readlink("/sys/kernel/kexec_loaded", link, sizeof(link) - 1);
    link[n > 0 ? n : 0] = 0;
    printf("kexec: /sys/kernel/kexec_loaded -> %s\n", link);
    int status = check_summary("kexec");
    if (status || strcmp(loaded(), "1\n")) {
        rt_power_off();
        return 1;
    }
    long r = reboot(REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_KEXEC, nullptr);
    printf("kexec: the execute command returned %ld\n", r);
    rt_power_off();
    return 1;
}
