// The built-in configuration on the console: the device-stage start-up runs; reads of
// ikconfig_read_current into user pages, 100 bytes at a time, give the whole compressed text
// between the markers, printed as hexadecimal lines ("ikcfg HEX") for the system test to
// gunzip; reads at the last 6 bytes, at and past the end, at a negative offset, into an address
// past the user limit and into a buffer that runs into an unmapped page give their counts on
// one line.
#include "image_test.h"
#include "user_space.h"

#include <asm/layout.h>
#include <vorel/configs.h>
#include <vorel/errno.h>
#include <vorel/mm.h>
#include <vorel/sched.h>
#include <vorel/string.h>

namespace vorel {

using namespace image;

namespace {

constexpr unsigned long UA = 0x20000000;
constexpr int PAGES = 3;                              // mapped; nothing after them

void *up(unsigned long a) { return reinterpret_cast<void *>(a); }

} // namespace

IMAGE_TEST(ikconfig)
{
    IMAGE_CHECK(image_in_initcalls(6, ikconfig_init));
    IMAGE_CHECK(ikconfig_init() == 0);
    // The data's length from the markers alone: from the end of the start marker to the end
    // marker.  The markers are compared in two parts, so that this routine holds neither whole
    // and tools find only the image's own.
    IMAGE_CHECK(memcmp(kernel_config_data - 8, "IKCFG_S", 7) == 0 && kernel_config_data[-1] == 'T');
    size_t size = 0;
    while (memcmp(kernel_config_data + size, "IKCFG_E", 7) != 0 || kernel_config_data[size + 7] != 'D')
        size++;
    IMAGE_CHECK(size > 6 && size < PAGES * PAGE_SIZE);

    user_pages u;
    static constexpr u32 prot[PAGES] = {PTE_DATA, PTE_DATA, PTE_DATA};
    IMAGE_CHECK(u.make(UA, PAGES, prot));
    loff_t off = 0;
    for (;;) {
        ssize_t n = ikconfig_read_current(nullptr, static_cast<char *>(up(UA + size_t(off))), 100, &off);
        IMAGE_CHECK(n >= 0 && n <= 100);
        if (n == 0)
            break;
    }
    IMAGE_CHECK(size_t(off) == size);
    printk("image-test: ikconfig: size %zu\n", size);
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < size; i += 32) {
        char line[65];
        size_t k = 0;
        for (size_t j = i; j < size && j < i + 32; j++) {
            line[k++] = hex[u.at(UA + j) >> 4];
            line[k++] = hex[u.at(UA + j) & 15];
        }
        line[k] = '\0';
        printk("ikcfg %s\n", line);
    }

    char *buf = static_cast<char *>(up(UA));
    off = loff_t(size) - 6;
    ssize_t tail = ikconfig_read_current(nullptr, buf, 2 * PAGE_SIZE, &off);
    IMAGE_CHECK(off == loff_t(size));
    for (int i = 0; i < 6; i++)
        IMAGE_CHECK(u.at(UA + unsigned(i)) == u8(kernel_config_data[size - 6 + unsigned(i)]));
    ssize_t at_end = ikconfig_read_current(nullptr, buf, 2 * PAGE_SIZE, &off);
    off = loff_t(size) + 100;
    ssize_t past = ikconfig_read_current(nullptr, buf, 2 * PAGE_SIZE, &off);
    IMAGE_CHECK(off == loff_t(size) + 100);
    off = -1;
    ssize_t negative = ikconfig_read_current(nullptr, buf, 10, &off);
    off = 0;
    ssize_t fault = ikconfig_read_current(nullptr, static_cast<char *>(up(user_addr_limit - 4)), 10, &off);
    IMAGE_CHECK(off == 0);
    // A buffer that runs into the unmapped page: the bytes before it are copied.
    ssize_t short_read = ikconfig_read_current(nullptr, static_cast<char *>(up(UA + PAGES * PAGE_SIZE - 10)), 100, &off);
    IMAGE_CHECK(off == short_read);
    printk("image-test: ikconfig: tail %zd end %zd past %zd negative %zd fault %zd short %zd\n", tail, at_end, past,
           negative, fault, short_read);
    return 0;
}

} // namespace vorel
