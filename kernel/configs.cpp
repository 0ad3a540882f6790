// The built-in configuration.  The build writes the text of its settings, compresses it with
// gzip and places it between two 8-byte markers in read-only data, so that tools can find it
// in the image file and the running kernel can hand it out.
#include <vorel/configs.h>
#include <vorel/fs.h>
#include <vorel/init.h>

namespace vorel {

ssize_t ikconfig_read_current(struct file *, char *buf, size_t len_arg, loff_t *offset)
{
    return simple_read_from_buffer(buf, len_arg, offset, kernel_config_data,
                                   size_t(kernel_config_data_end - kernel_config_data));
}

// The file ("config.gz", a regular file of mode 0444 whose size is the compressed length, read
// by ikconfig_read_current) is an entry of the proc file system, which this kernel does not
// have: the device stage has no entry to create.
int ikconfig_init() { return 0; }
device_initcall(ikconfig_init);

} // namespace vorel
