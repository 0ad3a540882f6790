// The video-interface framebuffer from user space, as /init: /proc/fb names "gcn-vifb" as fb0;
// /dev/fb0's screen descriptions are read, refused requests and boundary reads and writes are
// checked, the mode is set again (now, forced), and six bands of 64 lines are drawn: white,
// red, blue, green and black by write() and one more red band through a shared mapping, which
// also reads back what write() put there.  The program then waits while the retrace converts
// the picture (a screenshot taken meanwhile shows it) and counts the driver's interrupts over
// one second in /proc/interrupts, and finally unbinds the driver while it still holds the file
// open and the buffer mapped.  Before that the mode list is replaced through the class
// device's "modes" attribute and a listed mode chosen through "mode".  Refused requests: a bad blank level, too small a height,
// an unsupported depth, offsets, a FOURCC, virtual sizes past the buffer (also where the
// 32-bit product wraps), colour registers past the map or from a bad address, mappings past
// the buffer, and minors with no framebuffer (the module request for one is recorded by this
// program run as the request helper).
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/string.h>
#include <rt/sys.h>

#include <uapi/vorel/fb.h>
#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/mman.h>
#include <uapi/vorel/stat.h>
#include <uapi/vorel/time.h>

namespace {

char text[8192];

long slurp(const char *path)
{
    long fd = open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long len = 0, n;
    while ((n = read(int(fd), text + len, sizeof text - 1 - unsigned(len))) > 0)
        len += n;
    close(int(fd));
    text[len] = 0;
    return len;
}

void sleep_ms(int ms)
{
    old_timespec32 t = {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&t, nullptr);
}

// The count of the interrupt line named name in /proc/interrupts (-1 when absent).
long interrupts_of(const char *name)
{
    if (slurp("/proc/interrupts") < 0)
        return -1;
    char *at = strstr(text, name);
    if (!at)
        return -1;
    char *line = at;
    while (line > text && line[-1] != '\n')
        line--;
    char *colon = strchr(line, ':');
    if (!colon || colon > at)
        return -1;
    char *p = colon + 1;
    while (*p == ' ')
        p++;
    long v = 0;
    while (*p >= '0' && *p <= '9')
        v = v * 10 + (*p++ - '0');
    return v;
}

constexpr unsigned WIDTH = 640, BAND = 64, STRIDE = WIDTH * 2;
unsigned short band[BAND * WIDTH];

void fill(unsigned short colour)
{
    for (unsigned short &px : band)
        px = colour;
}

// A test-activated request from the current var changed by change; its result and the var.
template <typename F> long try_var(int fd, fb_var_screeninfo *var, F change)
{
    ioctl(fd, FBIOGET_VSCREENINFO, var);
    change(*var);
    var->activate = FB_ACTIVATE_TEST;
    return ioctl(fd, FBIOPUT_VSCREENINFO, var);
}

// As the module-request helper ("-q", "--", the module's name): records the name in /fb.request.
int record_request(int argc, char **argv)
{
    long fd = open("/fb.request", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return 1;
    const char *name = argv[argc - 1];
    write(int(fd), name, strlen(name));
    close(int(fd));
    return 0;
}

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc > 1)
        return record_request(argc, argv);
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0l);
    CHECK_EQ(mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr), 0l);
    CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, nullptr), 0l);

    check_case("/proc/fb");
    CHECK_EQ(slurp("/proc/fb"), 11l);
    CHECK_STR(text, "0 gcn-vifb\n");

    long fd = open("/dev/fb0", O_RDWR);
    CHECK(fd >= 0);
    if (fd < 0)
        return check_summary("fb");
    int f = int(fd);

    check_case("screen descriptions");
    fb_var_screeninfo var;
    fb_fix_screeninfo fix;
    static_assert(sizeof var == 160 && sizeof fix == 68);
    CHECK_EQ(ioctl(f, FBIOGET_VSCREENINFO, &var), 0l);
    CHECK_EQ(var.xres, 640u);
    CHECK_EQ(var.yres, 448u);
    CHECK_EQ(var.bits_per_pixel, 16u);
    CHECK_EQ(var.red.offset, 11u);
    CHECK_EQ(var.red.length, 5u);
    CHECK_EQ(var.green.offset, 5u);
    CHECK_EQ(var.green.length, 6u);
    CHECK_EQ(var.blue.offset, 0u);
    CHECK_EQ(var.blue.length, 5u);
    CHECK_EQ(ioctl(f, FBIOGET_FSCREENINFO, &fix), 0l);
    CHECK_STR(fix.id, "gcn-vifb");
    CHECK_EQ(fix.smem_len, 0x168000u);
    printf("fb: %ux%u, %u bits, %s, 0x%x bytes\n", var.xres, var.yres, var.bits_per_pixel, fix.id, fix.smem_len);

    check_case("refused requests");
    CHECK_EQ(ioctl(f, FBIOBLANK, 5ul), -long(EINVAL));
    CHECK_EQ(try_var(f, &var, [](fb_var_screeninfo &v) { v.yres = 14; }), -long(EINVAL));
    CHECK_EQ(try_var(f, &var, [](fb_var_screeninfo &v) { v.bits_per_pixel = 24; }), -long(EINVAL));
    CHECK_EQ(try_var(f, &var, [](fb_var_screeninfo &v) { v.xoffset = 2; }), -long(EINVAL));
    CHECK_EQ(try_var(f, &var,
                     [](fb_var_screeninfo &v) {
                         v.grayscale = 0x56595559;
                         v.red = v.green = v.blue = v.transp = {0, 0, 0};
                     }),
             -long(EINVAL));
    // 65536 x 65536 x 4 bytes is 0 in 32 bits: still far past the buffer.
    CHECK_EQ(try_var(f, &var,
                     [](fb_var_screeninfo &v) {
                         v.bits_per_pixel = 32;
                         v.xres_virtual = 65536;
                         v.yres_virtual = 16384;
                     }),
             -long(EINVAL));
    CHECK_EQ(try_var(f, &var,
                     [](fb_var_screeninfo &v) {
                         v.xres_virtual = 1024;
                         v.yres_virtual = 1024;
                     }),
             -long(EINVAL));
    fb_cmap_user cmap = {10, 10, nullptr, nullptr, nullptr, nullptr};
    unsigned short comp[16] = {};
    cmap.red = cmap.green = cmap.blue = comp;
    CHECK_EQ(ioctl(f, FBIOPUTCMAP, &cmap), -long(EINVAL));
    cmap = {0, 16, reinterpret_cast<unsigned short *>(16), comp, comp, nullptr};
    CHECK_EQ(ioctl(f, FBIOPUTCMAP, &cmap), -long(EFAULT));
    CHECK_EQ(mmap(nullptr, 0x168000 + 4096, PROT_READ | PROT_WRITE, MAP_SHARED, f, 0), -long(EINVAL));
    CHECK_EQ(mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, f, 0x168000 - 4096), -long(EINVAL));
    CHECK_EQ(mknod("/dev/fb40", S_IFCHR | 0600, (29u << 8) | 40u), 0l);
    CHECK_EQ(mknod("/dev/fb5", S_IFCHR | 0600, (29u << 8) | 5u), 0l);
    // With this program as the module-request helper: minor 5 asks for "fb5" first, minor 40
    // (past the table) asks for nothing.
    long helper = open("/proc/sys/kernel/modprobe", O_WRONLY);
    CHECK(helper >= 0);
    CHECK_EQ(write(int(helper), "/init\n", 6), 6l);
    close(int(helper));
    CHECK_EQ(open("/dev/fb40", O_RDWR), -long(ENODEV));
    CHECK_EQ(slurp("/fb.request"), -long(ENOENT));
    CHECK_EQ(open("/dev/fb5", O_RDWR), -long(ENODEV));
    CHECK_EQ(slurp("/fb.request"), 3l);
    CHECK_STR(text, "fb5");
    printf("fb: open of minor 5 requested module %s\n", text);

    check_case("adjusted requests");
    CHECK_EQ(try_var(f, &var, [](fb_var_screeninfo &v) { v.yres = 15; }), 0l);
    CHECK_EQ(var.yres, 16u);
    CHECK_EQ(try_var(f, &var, [](fb_var_screeninfo &v) { v.xres = 600; }), 0l);
    CHECK_EQ(var.xres, 608u);
    CHECK_EQ(ioctl(f, FBIOGET_VSCREENINFO, &var), 0l);
    CHECK_EQ(var.xres, 640u);
    CHECK_EQ(var.yres, 448u);

    check_case("boundaries");
    char buf[16];
    CHECK_EQ(pread64(f, buf, sizeof buf, 0x168000), 0l);
    CHECK_EQ(pwrite64(f, "0123456789", 10, 0x168000 - 4), 4l);
    CHECK_EQ(pwrite64(f, "0123456789", 10, 0x168000 + 1), -long(EFBIG));

    check_case("mode setting");
    var.activate = FB_ACTIVATE_NOW | FB_ACTIVATE_FORCE;
    CHECK_EQ(ioctl(f, FBIOPUT_VSCREENINFO, &var), 0l);
    CHECK_EQ(ioctl(f, FBIOGET_FSCREENINFO, &fix), 0l);
    CHECK_EQ(fix.line_length, STRIDE);

    check_case("drawing");
    const unsigned short colours[] = {0xffff, 0xf800, 0x001f, 0x07e0, 0x0000};
    CHECK_EQ(lseek(f, 0, 0), 0l);
    for (unsigned short c : colours) {
        fill(c);
        CHECK_EQ(write(f, band, sizeof band), long(sizeof band));
    }
    long map = mmap(nullptr, 0x168000, PROT_READ | PROT_WRITE, MAP_SHARED, f, 0);
    CHECK(map > 0 || map < -4095);
    if (map > 0 || map < -4095) {
        auto *px = reinterpret_cast<unsigned short *>(map);
        CHECK_EQ(px[0], 0xffffu);
        CHECK_EQ(px[BAND * WIDTH + 5], 0xf800u);
        for (unsigned k = 5 * BAND * WIDTH; k < 6 * BAND * WIDTH; k++)
            px[k] = 0xf800;
        CHECK_EQ(munmap(reinterpret_cast<void *>(map), 0x168000), 0l);
    }
    printf("fb: drawn\n");

    // The retrace converts the picture; the screenshot is taken while the program waits.
    sleep_ms(500);
    long before = interrupts_of("gcn-vifb");
    sleep_ms(1000);
    long after = interrupts_of("gcn-vifb");
    printf("fb: gcn-vifb interrupts in one second: %ld\n", after - before);
    CHECK(before > 0);
    // Two display interrupts in each of 59.94 fields a second.
    CHECK(after - before >= 119 && after - before <= 121);

    // The mode list through the class device: it is replaced by two records (the current mode
    // and 320x224 as the driver's check gives them), a listed mode is chosen by its line, and
    // the current one is chosen back; the first and sixth bands are then drawn again.
    check_case("mode attributes");
    CHECK(slurp("/sys/class/graphics/fb0/modes") > 0);
    CHECK(strstr(text, "U:640x448i-") == text);
    fb_videomode records[2] = {};
    fb_var_screeninfo small;
    CHECK_EQ(try_var(f, &small,
                     [](fb_var_screeninfo &v) {
                         v.xres = v.xres_virtual = 320;
                         v.yres = v.yres_virtual = 224;
                     }),
             0l);
    CHECK_EQ(ioctl(f, FBIOGET_VSCREENINFO, &var), 0l);
    const fb_var_screeninfo *from[2] = {&small, &var};
    for (unsigned i = 0; i < 2; i++) {
        const fb_var_screeninfo &v = *from[i];
        records[i] = {nullptr, 60, v.xres, v.yres, v.pixclock, v.left_margin, v.right_margin, v.upper_margin,
                      v.lower_margin, v.hsync_len, v.vsync_len, v.sync, v.vmode & FB_VMODE_MASK, 0};
    }
    static_assert(sizeof records == 112);
    long modes = open("/sys/class/graphics/fb0/modes", O_WRONLY);
    CHECK(modes >= 0);
    CHECK_EQ(write(int(modes), records, 57), -long(EINVAL));
    CHECK_EQ(write(int(modes), records, sizeof records), 0l);
    close(int(modes));
    CHECK(slurp("/sys/class/graphics/fb0/modes") > 0);
    CHECK_STR(text, "U:640x448i-60\nU:320x224i-60\n");
    printf("fb: modes %s", text);
    long mode = open("/sys/class/graphics/fb0/mode", O_WRONLY);
    CHECK(mode >= 0);
    CHECK_EQ(write(int(mode), "U:320x224i-60", 13), -long(EINVAL));
    CHECK_EQ(write(int(mode), "U:320x224i-60\n", 14), 14l);
    CHECK_EQ(ioctl(f, FBIOGET_VSCREENINFO, &small), 0l);
    CHECK_EQ(small.xres, 320u);
    CHECK_EQ(small.yres, 224u);
    CHECK(slurp("/sys/class/graphics/fb0/mode") > 0);
    CHECK_STR(text, "U:320x224i-60\n");
    printf("fb: mode %s", text);
    CHECK_EQ(write(int(mode), "U:640x448i-60\n", 14), 14l);
    close(int(mode));
    CHECK_EQ(ioctl(f, FBIOGET_VSCREENINFO, &var), 0l);
    CHECK_EQ(var.xres, 640u);
    CHECK_EQ(var.yres, 448u);
    fill(0xffff);
    CHECK_EQ(pwrite64(f, band, sizeof band, 0), long(sizeof band));
    fill(0xf800);
    CHECK_EQ(pwrite64(f, band, sizeof band, 5 * sizeof band), long(sizeof band));

    // The driver leaves while the file is open and the buffer mapped: the file's requests
    // fail, the mapping still shows the picture, and the last close lets the record go.
    check_case("removal while open");
    map = mmap(nullptr, 0x168000, PROT_READ | PROT_WRITE, MAP_SHARED, f, 0);
    CHECK(map > 0 || map < -4095);
    long unbind = open("/sys/bus/platform/drivers/gcn-vifb/unbind", O_WRONLY);
    CHECK(unbind >= 0);
    CHECK_EQ(write(int(unbind), "c002000.vi", 10), 10l);
    close(int(unbind));
    CHECK_EQ(ioctl(f, FBIOGET_VSCREENINFO, &var), -long(ENODEV));
    CHECK_EQ(pread64(f, buf, sizeof buf, 0), -long(ENODEV));
    CHECK_EQ(slurp("/proc/fb"), 0l);
    if (map > 0 || map < -4095) {
        auto *px = reinterpret_cast<unsigned short *>(map);
        CHECK_EQ(px[0], 0xffffu);
        CHECK_EQ(px[5 * BAND * WIDTH + 7], 0xf800u);
        px[1] = 0x1234;
        CHECK_EQ(munmap(reinterpret_cast<void *>(map), 0x168000), 0l);
    }
    close(f);
    return check_summary("fb");
}
