// The built-in configuration.  The build writes the text of its settings, compresses it with
// gzip and places it between two 8-byte markers in read-only data, so that tools can find it
// in the image file and the running kernel can hand it out.
#include <vorel/configs.h>
#include <vorel/fs.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/proc_fs.h>

namespace vorel {

ssize_t ikconfig_read_current(struct file *, char *buf, size_t len_arg, loff_t *offset)
{
    return simple_read_from_buffer(buf, len_arg, offset, kernel_config_data,
                                   size_t(kernel_config_data_end - kernel_config_data));
}

static constinit const proc_ops config_gz_proc_ops = {
    .flags = 0,
    .open = nullptr,
    .read = ikconfig_read_current,
    .read_iter = nullptr,
    .write = nullptr,
    .lseek = default_llseek,
};

// /proc/config.gz: a regular file of mode 0444 whose size is the compressed length.
int ikconfig_init()
{
    proc_dir_entry *entry = proc_create("config.gz", S_IFREG | 0444, nullptr, &config_gz_proc_ops);
    if (!entry)
        return -ENOMEM;
    proc_set_size(entry, loff_t(kernel_config_data_end - kernel_config_data));
    return 0;
}
device_initcall(ikconfig_init);

} // namespace vorel
