// The sysctl value handlers on the console: the base table's entries read back, an int vector
// takes a short write, a tick entry converts seconds, a bitmap reads back its ranges and a
// string is cut at its size; each result is printed for the system test to compare.
#include "image_test.h"

#include <vorel/errno.h>
#include <vorel/string.h>
#include <vorel/sysctl.h>

namespace vorel {

namespace {

// Calls the entry's handler as the file operations do: buf holds the text of a write or
// receives a read; len and pos are updated.
int sysctl_call(const ctl_table *t, int write, char *buf, size_t *len, loff_t *pos)
{
    return t->proc_handler(t, write, buf, len, pos);
}

} // namespace

IMAGE_TEST(sysctl)
{
    char buf[64];
    for (unsigned i = 0; i < sysctl_base_table_size; i++) {
        const ctl_table *t = &sysctl_base_table[i];
        size_t len = sizeof(buf) - 1;
        loff_t pos = 0;
        IMAGE_CASE_CHECK(t->procname, sysctl_call(t, 0, buf, &len, &pos) == 0);
        IMAGE_CASE_CHECK(t->procname, len > 0 && buf[len - 1] == '\n' && pos == loff_t(len));
        buf[len - 1] = 0;
        printk(KERN_INFO "sysctl: kernel.%s = %s\n", t->procname, buf);
    }

    int v[3] = {};
    ctl_table vec = {"vec", v, sizeof(v), 0644, proc_dointvec, nullptr, nullptr, nullptr};
    strcpy(buf, "10 20 30 40");
    size_t len = strlen(buf);
    loff_t pos = 0;
    IMAGE_CHECK(sysctl_call(&vec, 1, buf, &len, &pos) == 0);
    printk(KERN_INFO "sysctl: vector stored %d %d %d, consumed %zu\n", v[0], v[1], v[2], len);
    strcpy(buf, "2147483648");
    len = strlen(buf);
    pos = 0;
    IMAGE_CHECK(sysctl_call(&vec, 1, buf, &len, &pos) == -EINVAL && v[0] == 10);
    strcpy(buf, "-2147483648");
    len = strlen(buf);
    IMAGE_CHECK(sysctl_call(&vec, 1, buf, &len, &pos) == 0 && v[0] == -2147483647 - 1);

    int ticks = 0;
    ctl_table secs = {"secs", &ticks, sizeof(ticks), 0644, proc_dointvec_jiffies, nullptr, nullptr, nullptr};
    strcpy(buf, "3\n");
    len = 2;
    pos = 0;
    IMAGE_CHECK(sysctl_call(&secs, 1, buf, &len, &pos) == 0);
    ticks += 999;
    len = sizeof(buf) - 1;
    pos = 0;
    IMAGE_CHECK(sysctl_call(&secs, 0, buf, &len, &pos) == 0);
    buf[len] = 0;
    printk(KERN_INFO "sysctl: 3 s stored as %d ticks, 3999 ticks read as %s", ticks - 999, buf);

    unsigned long bits[2] = {};
    unsigned long *map = bits;
    ctl_table bitmap = {"bits", &map, 64, 0644, proc_do_large_bitmap, nullptr, nullptr, nullptr};
    strcpy(buf, "1-3,7\n");
    len = strlen(buf);
    pos = 0;
    IMAGE_CHECK(sysctl_call(&bitmap, 1, buf, &len, &pos) == 0);
    strcpy(buf, "3-1");
    len = 3;
    pos = 0;
    IMAGE_CHECK(sysctl_call(&bitmap, 1, buf, &len, &pos) == -EINVAL);
    len = sizeof(buf) - 1;
    pos = 0;
    IMAGE_CHECK(sysctl_call(&bitmap, 0, buf, &len, &pos) == 0);
    buf[len] = 0;
    printk(KERN_INFO "sysctl: bitmap reads %s", buf);

    char s[8] = "";
    ctl_table str = {"str", s, sizeof(s), 0644, proc_dostring, nullptr, nullptr, nullptr};
    strcpy(buf, "abcdefghij");
    len = strlen(buf);
    pos = 0;
    IMAGE_CHECK(sysctl_call(&str, 1, buf, &len, &pos) == 0);
    printk(KERN_INFO "sysctl: string keeps \"%s\"\n", s);
    return 0;
}

} // namespace vorel
