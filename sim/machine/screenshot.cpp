// Screenshots as PNG files (see screenshot.h).
#include "sim/machine/screenshot.h"

#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <memory>

#include <png.h>

#include "sim/machine/machine.h"

namespace sim {

namespace {

// libpng reports an error by calling this, which must not return: it leaves through the
// setjmp of the write with the library's message kept.
struct png_failure {
    // Filled by png_error_fn before it jumps, and read in write_png once setjmp has returned
    // nonzero.
    std::string message;
};

void png_error_fn(png_structp png, png_const_charp msg)
{
    // The text is copied into the caller's string first, because nothing after the jump runs here
    // and msg may not outlive the png struct.
    static_cast<png_failure *>(png_get_error_ptr(png))->message = msg;
    png_longjmp(png, 1);
}

// Passing an empty handler keeps libpng from printing warnings to stderr, as its default handler
// would.
void png_warning_fn(png_structp, png_const_charp) {}

} // namespace

bool write_png(const std::string &path, const video_interface::picture &pic, std::string &err)
{
    // Three bytes per pixel, so 640x480 needs exactly 921600 bytes; the row loop below indexes rgb
    // relying on this. Checking before fopen leaves an existing file untouched when there is no
    // picture.
    if (!pic.width || !pic.height || pic.rgb.size() != size_t(pic.width) * pic.height * 3) {
        err = path + ": no picture to write";
        return false;
    }
    // Every early return closes the file through the deleter.
    std::unique_ptr<FILE, int (*)(FILE *)> f(fopen(path.c_str(), "wb"), fclose);
    if (!f) {
        err = path + ": " + strerror(errno);
        return false;
    }
    // libpng holds a pointer to this, so it must outlive png.
    png_failure failure;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, png_error_fn, png_warning_fn);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // A null info covers failure of either allocation; png_destroy_write_struct accepts a null
    // png.
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        err = path + ": out of memory";
        return false;
    }
    // Returns 0 when first called; an error in any libpng call below comes back here with 1.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        err = path + ": " + failure.message;
        return false;
    }
    png_init_io(png, f.get());
    png_set_IHDR(png, info, pic.width, pic.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Rows go top to bottom without padding: at width 640, row 2 starts at byte 3840.
    for (unsigned y = 0; y < pic.height; y++)
        png_write_row(png, &pic.rgb[size_t(y) * pic.width * 3]);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // A full disk shows at the flush.
    if (fflush(f.get()) != 0 || ferror(f.get())) {
        err = path + ": " + strerror(errno);
        return false;
    }
    // Closing can still report a write error, so it is done by hand; release() stops the deleter
    // from closing the file twice.
    if (fclose(f.release()) != 0) {
        err = path + ": " + strerror(errno);
        return false;
    }
    return true;
}

bool take_screenshot(machine &m, const std::string &path, FILE *log)
{
    video_interface::picture pic = m.vi().shown();
    // Logged before the write, so the notes appear even if it fails.
    for (const std::string &n : pic.notes)
        fprintf(log, "wiisim: screenshot %s: %s\n", path.c_str(), n.c_str());
    std::string err;
    if (!write_png(path, pic, err)) {
        fprintf(log, "wiisim: --screenshot: %s\n", err.c_str());
        return false;
    }
    fprintf(log, "wiisim: screenshot %s: %ux%u at %llu time-base ticks\n", path.c_str(), pic.width, pic.height,
            (unsigned long long)m.clock().now());
    return true;
}

} // namespace sim
