// USB devices driven from user space through their device files, as the first program: it
// mounts devtmpfs, sysfs and proc, lists every /dev/bus/usb/BBB/DDD node, reads each device's
// descriptors from its node and its strings with GET_DESCRIPTOR control transfers
// ("lsusb: Bus BBB Device DDD: ID VVVV:PPPP MANUFACTURER PRODUCT"), checks them against the
// device's sysfs files and its "P:" and "S:" lines of /proc/bus/usb/devices, and then:
//  - on the USB disk (5749:0001) claims interface 0 and runs a bulk-only INQUIRY with
//    USBDEVFS_BULK ("lsusb: inquiry ..."), and the same again with SUBMITURB/REAPURB;
//    maps a buffer from the node and reads blocks of the stick's image (block n byte i is
//    3n + 1 + i) through requests whose command, data and status lie in the mapping, once
//    more with the mapping removed while the requests are in flight ("lsusb: mapped ...");
//    the listing read in 100-byte pieces is the same text as read whole;
//  - on the keyboard (5749:0002) claims interface 0 and reaps one interrupt URB, the boot
//    report of the next key event ("lsusb: keyboard report ...");
//  - waits in REAPURB on the disk until it is pulled out ("lsusb: reap after detach -19"),
//    checks that the file then refuses its commands, and lists the nodes again.
// Then the console powers off.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>

#include <uapi/vorel/mman.h>
#include <uapi/vorel/usbdevice_fs.h>

namespace {

void sleep_ms(long ms)
{
    struct old_timespec32 ts = {int(ms / 1000), int(ms % 1000) * 1000000};
    nanosleep(&ts, nullptr);
}

// The whole file, NUL-terminated with the trailing newline removed; -errno or the length.
long slurp(const char *path, char *buf, unsigned long size)
{
    long fd = open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long total = 0, n;
    while (total < long(size) - 1 && (n = read(int(fd), buf + total, size - 1 - unsigned(total))) > 0)
        total += n;
    close(int(fd));
    buf[total] = 0;
    if (total > 0 && buf[total - 1] == '\n')
        buf[--total] = 0;
    return total;
}

struct node {
    char path[40];
    int bus, dev;
};
node nodes[16];
int node_count;

bool is_number(const char *s)
{
    if (!*s)
        return false;
    for (; *s; s++)
        if (*s < '0' || *s > '9')
            return false;
    return true;
}

int to_int(const char *s)
{
    int v = 0;
    for (; *s >= '0' && *s <= '9'; s++)
        v = v * 10 + (*s - '0');
    return v;
}

// The entries of a directory, NAME by NAME, sorted.
int list_dir(const char *path, char names[][64], int max)
{
    long fd = open(path, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return 0;
    static char buf[4096];
    int count = 0;
    long n;
    while ((n = getdents64(int(fd), buf, sizeof buf)) > 0) {
        for (long at = 0; at < n;) {
            auto *d = reinterpret_cast<dirent64 *>(buf + at);
            if (d->d_name[0] != '.' && count < max) {
                snprintf(names[count], 64, "%s", d->d_name);
                count++;
            }
            at += d->d_reclen;
        }
    }
    close(int(fd));
    for (int i = 0; i < count; i++)
        for (int j = i + 1; j < count; j++)
            if (strcmp(names[j], names[i]) < 0) {
                char t[64];
                memcpy(t, names[i], 64);
                memcpy(names[i], names[j], 64);
                memcpy(names[j], t, 64);
            }
    return count;
}

void find_nodes()
{
    static char buses[16][64], devs[16][64];
    node_count = 0;
    int nb = list_dir("/dev/bus/usb", buses, 16);
    for (int b = 0; b < nb; b++) {
        if (!is_number(buses[b]))
            continue;
        char dir[40];
        snprintf(dir, sizeof dir, "/dev/bus/usb/%s", buses[b]);
        int nd = list_dir(dir, devs, 16);
        for (int d = 0; d < nd && node_count < 16; d++) {
            node &e = nodes[node_count++];
            snprintf(e.path, sizeof e.path, "%s/%s", dir, devs[d]);
            e.bus = to_int(buses[b]);
            e.dev = to_int(devs[d]);
            printf("lsusb: node %s\n", e.path);
        }
    }
}

// A string descriptor through USBDEVFS_CONTROL, as ASCII ("" when it has none).
void get_string(int fd, unsigned index, unsigned langid, char *out, unsigned size)
{
    out[0] = 0;
    if (!index)
        return;
    unsigned char raw[255];
    usbdevfs_ctrltransfer ct = {0x80, 6, (unsigned short)(0x0300 | index), (unsigned short)langid, sizeof raw, 1000,
                                raw};
    long n = ioctl(fd, USBDEVFS_CONTROL, &ct);
    CHECK(n >= 2);
    if (n < 2)
        return;
    unsigned len = raw[0] < n ? raw[0] : unsigned(n), k = 0;
    for (unsigned i = 2; i + 1 < len && k + 1 < size; i += 2)
        out[k++] = raw[i + 1] ? '?' : char(raw[i]);
    out[k] = 0;
}

struct usb_dev {
    int fd;
    int bus, dev;
    unsigned vendor, product, bcd;
    unsigned char desc[1024];
    long desc_len;
    char manufacturer[128], prod[128], serial[128];
};
usb_dev devices[16];
int device_count;

unsigned short u16_at(const unsigned char *p) { return (unsigned short)(p[0] | p[1] << 8); }

// The sysfs directory of a device: the entry of /sys/bus/usb/devices whose busnum and devnum match.
bool sysfs_dir(int bus, int dev, char *out, unsigned size)
{
    static char names[64][64];
    int n = list_dir("/sys/bus/usb/devices", names, 64);
    for (int i = 0; i < n; i++) {
        if (strchr(names[i], ':'))
            continue;
        char path[128], text[32];
        snprintf(path, sizeof path, "/sys/bus/usb/devices/%s/busnum", names[i]);
        if (slurp(path, text, sizeof text) <= 0 || to_int(text) != bus)
            continue;
        snprintf(path, sizeof path, "/sys/bus/usb/devices/%s/devnum", names[i]);
        if (slurp(path, text, sizeof text) <= 0 || to_int(text) != dev)
            continue;
        snprintf(out, size, "/sys/bus/usb/devices/%s", names[i]);
        return true;
    }
    return false;
}

void check_sysfs_file(const char *dir, const char *file, const char *want)
{
    char path[160], text[256];
    snprintf(path, sizeof path, "%s/%s", dir, file);
    long n = slurp(path, text, sizeof text);
    if (!*want) {
        CHECK(n < 0); // the file exists only with its string
        return;
    }
    CHECK(n >= 0);
    CHECK_STR(n >= 0 ? text : "", want);
}

static char listing[16384];

void describe(const node &e)
{
    usb_dev &u = devices[device_count];
    check_case("%s", e.path);
    u.fd = int(open(e.path, O_RDWR));
    CHECK(u.fd >= 0);
    if (u.fd < 0)
        return;
    u.bus = e.bus;
    u.dev = e.dev;
    // The device descriptor comes with its 16-bit fields in this processor's order.
    u.desc_len = read(u.fd, u.desc, sizeof u.desc);
    CHECK(u.desc_len >= 18);
    auto *w = reinterpret_cast<unsigned short *>(u.desc);
    u.vendor = w[4];
    u.product = w[5];
    u.bcd = w[6];
    unsigned char langs[4] = {};
    usbdevfs_ctrltransfer ct = {0x80, 6, 0x0300, 0, sizeof langs, 1000, langs};
    long n = ioctl(u.fd, USBDEVFS_CONTROL, &ct);
    unsigned langid = n >= 4 ? u16_at(langs + 2) : 0;
    get_string(u.fd, u.desc[14], langid, u.manufacturer, sizeof u.manufacturer);
    get_string(u.fd, u.desc[15], langid, u.prod, sizeof u.prod);
    get_string(u.fd, u.desc[16], langid, u.serial, sizeof u.serial);
    printf("lsusb: Bus %03d Device %03d: ID %04x:%04x %s %s\n", u.bus, u.dev, u.vendor, u.product, u.manufacturer,
           u.prod);
    if (u.serial[0])
        printf("lsusb: Bus %03d Device %03d: serial %s\n", u.bus, u.dev, u.serial);

    char dir[96];
    CHECK(sysfs_dir(u.bus, u.dev, dir, sizeof dir));
    char want[16];
    snprintf(want, sizeof want, "%04x", u.vendor);
    check_sysfs_file(dir, "idVendor", want);
    snprintf(want, sizeof want, "%04x", u.product);
    check_sysfs_file(dir, "idProduct", want);
    check_sysfs_file(dir, "manufacturer", u.manufacturer);
    check_sysfs_file(dir, "product", u.prod);
    check_sysfs_file(dir, "serial", u.serial);

    // The first interface's IN endpoint device.
    const char *name = strrchr(dir, '/');
    if (name && u.vendor == 0x5749) {
        char path[192], interval[32], type[32], direction[32];
        snprintf(path, sizeof path, "%s%s:1.0/ep_81/interval", dir, name);
        CHECK(slurp(path, interval, sizeof interval) > 0);
        snprintf(path, sizeof path, "%s%s:1.0/ep_81/type", dir, name);
        CHECK(slurp(path, type, sizeof type) > 0);
        snprintf(path, sizeof path, "%s%s:1.0/ep_81/direction", dir, name);
        CHECK(slurp(path, direction, sizeof direction) > 0);
        printf("lsusb: Bus %03d Device %03d: ep_81 %s %s every %s\n", u.bus, u.dev, type, direction, interval);
    }

    char line[128];
    snprintf(line, sizeof line, "\nP:  Vendor=%04x ProdID=%04x Rev=%2x.%02x\n", u.vendor, u.product, u.bcd >> 8,
             u.bcd & 0xff);
    CHECK(strstr(listing, line) != nullptr);
    if (u.manufacturer[0]) {
        snprintf(line, sizeof line, "\nS:  Manufacturer=%s\n", u.manufacturer);
        CHECK(strstr(listing, line) != nullptr);
    }
    if (u.prod[0]) {
        snprintf(line, sizeof line, "\nS:  Product=%s\n", u.prod);
        CHECK(strstr(listing, line) != nullptr);
    }
    device_count++;
}

// The first bulk or interrupt endpoint of interface 0 in the wanted direction and type.
unsigned find_endpoint(const usb_dev &u, unsigned type, bool in)
{
    for (long at = 18; at + 1 < u.desc_len && u.desc[at] >= 2; at += u.desc[at])
        if (u.desc[at + 1] == 5 && (u.desc[at + 3] & 3) == type && bool(u.desc[at + 2] & 0x80) == in)
            return u.desc[at + 2];
    return 0;
}

void print_hex(const char *prefix, const unsigned char *b, long n)
{
    static char line[3 * 64 + 1];
    int at = 0;
    for (long i = 0; i < n && i < 64; i++)
        at += snprintf(line + at, sizeof line - unsigned(at), i ? " %02x" : "%02x", b[i]);
    line[at] = 0;
    printf("lsusb: %s%s\n", prefix, line);
}

void printable(const unsigned char *b, unsigned n, char *out)
{
    for (unsigned i = 0; i < n; i++)
        out[i] = b[i] >= 0x20 && b[i] < 0x7f ? char(b[i]) : '.';
    out[n] = 0;
}

// The bulk-only INQUIRY: a 31-byte command block "USBC", 36 bytes of data, a 13-byte status "USBS".
void make_cbw(unsigned char *cbw, unsigned tag)
{
    memset(cbw, 0, 31);
    memcpy(cbw, "USBC", 4);
    cbw[4] = (unsigned char)tag;
    cbw[5] = (unsigned char)(tag >> 8);
    cbw[6] = (unsigned char)(tag >> 16);
    cbw[7] = (unsigned char)(tag >> 24);
    cbw[8] = 36; // data length, little-endian
    cbw[12] = 0x80; // data in
    cbw[13] = 0;    // LUN
    cbw[14] = 6;    // command length
    cbw[15] = 0x12; // INQUIRY
    cbw[19] = 36;   // allocation length
}

void report_inquiry(const char *how, const unsigned char *data, long n, const unsigned char *csw, long m,
                    unsigned tag)
{
    char vendor[9], product[17];
    CHECK_EQ(n, 36l);
    CHECK_EQ(m, 13l);
    if (n != 36 || m != 13)
        return;
    printable(data + 8, 8, vendor);
    printable(data + 16, 16, product);
    printf("lsusb: inquiry %s: vendor \"%s\" product \"%s\"\n", how, vendor, product);
    unsigned got_tag = unsigned(csw[4] | csw[5] << 8 | csw[6] << 16 | unsigned(csw[7]) << 24);
    printf("lsusb: inquiry %s: status %.4s tag %08x status %u\n", how, reinterpret_cast<const char *>(csw),
           got_tag, csw[12]);
    CHECK(memcmp(csw, "USBS", 4) == 0);
    CHECK_EQ(got_tag, tag);
    CHECK_EQ(unsigned(csw[12]), 0u);
}

void claim0(const usb_dev &u, const char *name)
{
    usbdevfs_disconnect_claim dc = {};
    dc.interface = 0;
    long r = ioctl(u.fd, USBDEVFS_DISCONNECT_CLAIM, &dc);
    printf("lsusb: %s: claim interface 0: %ld\n", name, r);
    CHECK_EQ(r, 0l);
}

void mapped(usb_dev &u, unsigned out, unsigned in);

void stick(usb_dev &u)
{
    check_case("stick");
    claim0(u, "disk");
    unsigned out = find_endpoint(u, 2, false), in = find_endpoint(u, 2, true);
    printf("lsusb: disk: bulk endpoints %02x %02x\n", out, in);
    CHECK(out && in);

    static unsigned char cbw[31], data[64], csw[16];
    make_cbw(cbw, 0x5157534c);
    usbdevfs_bulktransfer bt = {out, 31, 2000, cbw};
    long r = ioctl(u.fd, USBDEVFS_BULK, &bt);
    CHECK_EQ(r, 31l);
    bt = {in, 36, 2000, data};
    long n = ioctl(u.fd, USBDEVFS_BULK, &bt);
    bt = {in, 13, 2000, csw};
    long m = ioctl(u.fd, USBDEVFS_BULK, &bt);
    report_inquiry("bulk", data, n, csw, m, 0x5157534c);

    // The same with three asynchronous requests, reaped in order.
    memset(data, 0, sizeof data);
    memset(csw, 0, sizeof csw);
    make_cbw(cbw, 0x5157534d);
    static usbdevfs_urb urbs[3];
    memset(urbs, 0, sizeof urbs);
    urbs[0] = {};
    urbs[0].type = USBDEVFS_URB_TYPE_BULK;
    urbs[0].endpoint = (unsigned char)out;
    urbs[0].buffer = cbw;
    urbs[0].buffer_length = 31;
    urbs[1].type = USBDEVFS_URB_TYPE_BULK;
    urbs[1].endpoint = (unsigned char)in;
    urbs[1].buffer = data;
    urbs[1].buffer_length = 36;
    urbs[2].type = USBDEVFS_URB_TYPE_BULK;
    urbs[2].endpoint = (unsigned char)in;
    urbs[2].buffer = csw;
    urbs[2].buffer_length = 13;
    for (auto &uu : urbs)
        CHECK_EQ(ioctl(u.fd, USBDEVFS_SUBMITURB, &uu), 0l);
    // Each request comes back once; the two endpoints' queues may finish in either order.
    bool reaped[3] = {};
    for (int i = 0; i < 3; i++) {
        usbdevfs_urb *done = nullptr;
        CHECK_EQ(ioctl(u.fd, USBDEVFS_REAPURB, &done), 0l);
        long k = done - urbs;
        CHECK(k >= 0 && k < 3 && !reaped[k]);
        if (k >= 0 && k < 3) {
            reaped[k] = true;
            CHECK_EQ(done->status, 0);
        }
    }
    report_inquiry("async", data, urbs[1].actual_length, csw, urbs[2].actual_length, 0x5157534d);
    usbdevfs_urb *none = nullptr;
    CHECK_EQ(ioctl(u.fd, USBDEVFS_REAPURBNDELAY, &none), long(-EAGAIN));
    mapped(u, out, in);
}

bool map_failed(long at) { return (unsigned long)at >= (unsigned long)-4095; }

// A READ(10) of `blocks` blocks from `lba` as three requests whose buffers lie in a mapping:
// the command at cbw, the data at data, the status at csw (the caller reaps them).
void submit_read10(const usb_dev &u, unsigned out, unsigned in, usbdevfs_urb *urbs, unsigned char *cbw,
                   unsigned char *data, unsigned char *csw, unsigned tag, unsigned lba, unsigned blocks)
{
    memset(cbw, 0, 31);
    memcpy(cbw, "USBC", 4);
    unsigned len = blocks * 512;
    for (int i = 0; i < 4; i++) {
        cbw[4 + i] = (unsigned char)(tag >> (8 * i));
        cbw[8 + i] = (unsigned char)(len >> (8 * i));
        cbw[17 + i] = (unsigned char)(lba >> (24 - 8 * i));
    }
    cbw[12] = 0x80;
    cbw[14] = 10;
    cbw[15] = 0x28; // READ(10)
    cbw[22] = (unsigned char)(blocks >> 8);
    cbw[23] = (unsigned char)blocks;
    memset(urbs, 0, 3 * sizeof(usbdevfs_urb));
    unsigned char eps[3] = {(unsigned char)out, (unsigned char)in, (unsigned char)in};
    unsigned char *bufs[3] = {cbw, data, csw};
    int lens[3] = {31, int(len), 13};
    for (int i = 0; i < 3; i++) {
        urbs[i].type = USBDEVFS_URB_TYPE_BULK;
        urbs[i].endpoint = eps[i];
        urbs[i].buffer = bufs[i];
        urbs[i].buffer_length = lens[i];
        CHECK_EQ(ioctl(u.fd, USBDEVFS_SUBMITURB, &urbs[i]), 0l);
    }
}

// Reaps the three requests of submit_read10; true when each came back once with status 0.
bool reap_three(const usb_dev &u, usbdevfs_urb *urbs)
{
    bool reaped[3] = {}, ok = true;
    for (int i = 0; i < 3; i++) {
        usbdevfs_urb *done = nullptr;
        CHECK_EQ(ioctl(u.fd, USBDEVFS_REAPURB, &done), 0l);
        long k = done - urbs;
        CHECK(k >= 0 && k < 3 && !reaped[k]);
        if (k < 0 || k >= 3 || reaped[k]) {
            ok = false;
            continue;
        }
        reaped[k] = true;
        CHECK_EQ(done->status, 0);
        ok = ok && done->status == 0;
    }
    return ok;
}

// Bytes of the stick's image as the system test writes it.
unsigned char image_byte(unsigned long at) { return (unsigned char)((at >> 9) * 3 + 1 + (at & 511)); }

void mapped(usb_dev &u, unsigned out, unsigned in)
{
    check_case("mapped");
    unsigned caps = 0;
    CHECK_EQ(ioctl(u.fd, USBDEVFS_GET_CAPABILITIES, &caps), 0l);
    printf("lsusb: disk: capabilities %02x, mapped buffers %s\n", caps, caps & USBDEVFS_CAP_MMAP ? "yes" : "no");
    CHECK(caps & USBDEVFS_CAP_MMAP);

    // Blocks 2-9 into the second page; the status at an offset off the cache line.
    long at = mmap(nullptr, 3 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, u.fd, 0);
    CHECK(!map_failed(at));
    if (map_failed(at))
        return;
    auto *m = reinterpret_cast<unsigned char *>(at);
    bool zero = true;
    for (int i = 0; i < 3 * 4096; i++)
        zero = zero && m[i] == 0;
    CHECK(zero);
    static usbdevfs_urb urbs[3];
    submit_read10(u, out, in, urbs, m, m + 4096, m + 8192 + 8, 0x5157534e, 2, 8);
    reap_three(u, urbs);
    long bad = -1;
    for (unsigned long i = 0; i < 4096 && bad < 0; i++)
        if (m[4096 + i] != image_byte(2 * 512 + i))
            bad = long(i);
    CHECK_EQ(bad, -1l);
    CHECK_EQ(urbs[1].actual_length, 4096);
    printf("lsusb: mapped read(10): %d bytes, %s the image\n", urbs[1].actual_length, bad < 0 ? "equal to" : "unlike");
    const unsigned char *csw = m + 8192 + 8;
    unsigned tag = unsigned(csw[4] | csw[5] << 8 | csw[6] << 16 | unsigned(csw[7]) << 24);
    printf("lsusb: mapped read(10): status %.4s tag %08x status %u\n", reinterpret_cast<const char *>(csw), tag,
           csw[12]);
    CHECK_EQ(munmap(m, 3 * 4096), 0l);

    // The mapping removed while the requests are queued: the buffer stays until they are reaped.
    at = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, u.fd, 0);
    CHECK(!map_failed(at));
    if (map_failed(at))
        return;
    m = reinterpret_cast<unsigned char *>(at);
    submit_read10(u, out, in, urbs, m, m + 512, m + 2048, 0x5157534f, 3, 1);
    CHECK_EQ(munmap(m, 4096), 0l);
    bool ok = reap_three(u, urbs);
    printf("lsusb: mapped, unmapped in flight: %s, lengths %d %d %d\n", ok ? "all status 0" : "failed",
           urbs[0].actual_length, urbs[1].actual_length, urbs[2].actual_length);
    // A file opened only for reading maps nothing.
    char path[40];
    snprintf(path, sizeof path, "/dev/bus/usb/%03d/%03d", u.bus, u.dev);
    long ro = open(path, O_RDONLY);
    CHECK(ro >= 0);
    CHECK_EQ(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, int(ro), 0), long(-EPERM));
    close(int(ro));
}

void keyboard(usb_dev &u)
{
    check_case("keyboard");
    claim0(u, "keyboard");
    unsigned in = find_endpoint(u, 3, true);
    CHECK(in != 0);
    static unsigned char report[8];
    static usbdevfs_urb urb;
    memset(&urb, 0, sizeof urb);
    urb.type = USBDEVFS_URB_TYPE_INTERRUPT;
    urb.endpoint = (unsigned char)in;
    urb.buffer = report;
    urb.buffer_length = 8;
    CHECK_EQ(ioctl(u.fd, USBDEVFS_SUBMITURB, &urb), 0l);
    printf("lsusb: keyboard: waiting for a key\n");
    usbdevfs_urb *done = nullptr;
    CHECK_EQ(ioctl(u.fd, USBDEVFS_REAPURB, &done), 0l);
    CHECK(done == &urb);
    printf("lsusb: keyboard: status %d length %d\n", urb.status, urb.actual_length);
    print_hex("keyboard report ", report, urb.actual_length > 0 ? urb.actual_length : 0);
}

void detach(usb_dev &u)
{
    check_case("detach");
    printf("lsusb: disk: waiting in REAPURB\n");
    usbdevfs_urb *done = nullptr;
    long r = ioctl(u.fd, USBDEVFS_REAPURB, &done);
    printf("lsusb: reap after detach %ld\n", r);
    CHECK_EQ(r, long(-ENODEV));
    CHECK_EQ(ioctl(u.fd, USBDEVFS_REAPURBNDELAY, &done), long(-ENODEV));
    CHECK_EQ(ioctl(u.fd, USBDEVFS_GET_SPEED, 0ul), long(-ENODEV));
    unsigned char b[18];
    CHECK_EQ(read(u.fd, b, sizeof b), long(-ENODEV));
    CHECK_EQ(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, u.fd, 0), long(-ENODEV));
    CHECK_EQ(close(u.fd), 0l);
    u.fd = -1;
}

} // namespace

int main(int, char **, char **)
{
    mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
    mount("sysfs", "/sys", "sysfs", 0, nullptr);
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0L);

    // Two devices besides the root hubs: wait up to 5 s for them.
    for (int t = 0; t < 250; t++) {
        static char names[8][64];
        if (list_dir("/dev/bus/usb/001", names, 8) + list_dir("/dev/bus/usb/002", names, 8) >= 4)
            break;
        sleep_ms(20);
    }
    find_nodes();

    // The listing, once whole and once in 100-byte pieces: the same text.
    long total = slurp("/proc/bus/usb/devices", listing, sizeof listing);
    CHECK(total > 0);
    {
        static char pieces[sizeof listing];
        long fd = open("/proc/bus/usb/devices", O_RDONLY), at = 0, n;
        while (fd >= 0 && at < long(sizeof pieces) - 1 && (n = read(int(fd), pieces + at, 100)) > 0)
            at += n;
        close(int(fd));
        pieces[at] = 0;
        if (at > 0 && pieces[at - 1] == '\n')
            pieces[--at] = 0;
        CHECK_STR(pieces, listing);
    }
    for (char *line = listing; *line;) {
        char *end = strchr(line, '\n');
        if (end)
            *end = 0;
        if (*line)
            printf("lsusb: devices: %s\n", line);
        if (!end)
            break;
        *end = '\n';
        line = end + 1;
    }

    for (int i = 0; i < node_count; i++)
        describe(nodes[i]);

    usb_dev *disk = nullptr, *kbd = nullptr;
    for (int i = 0; i < device_count; i++) {
        if (devices[i].vendor == 0x5749 && devices[i].product == 0x0001)
            disk = &devices[i];
        if (devices[i].vendor == 0x5749 && devices[i].product == 0x0002)
            kbd = &devices[i];
    }
    CHECK(disk && kbd);
    if (disk)
        stick(*disk);
    if (kbd)
        keyboard(*kbd);
    if (disk)
        detach(*disk);

    check_case(nullptr);
    find_nodes();
    printf("lsusb: done\n");
    check_summary("lsusb");
    rt_power_off();
    return 0;
}
