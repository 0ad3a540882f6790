// Whole-file reads for the kernel's own consumers (fs/kernel_read_file.cpp): a file read into one
// buffer, whole or a piece at an offset, by open file, descriptor or path.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct file;

// Why a file is read whole: the caller's kind of content.  Passed on, never interpreted.
enum kernel_read_file_id {
    READING_UNKNOWN,
    READING_FIRMWARE,
    READING_MODULE,
    READING_KEXEC_IMAGE,
    READING_KEXEC_INITRAMFS,
    READING_POLICY,
    READING_X509_CERTIFICATE,
    READING_MODULE_COMPRESSED,
};

// Reads the file from offset into *buf (allocated virtually contiguous, of the file's size, when
// *buf is null; freed again on failure) up to buf_size bytes: the bytes read or a negative error.
// The file's size is stored in *file_size when given.  A non-zero offset needs a caller buffer
// and file_size.  Writers are refused (-ETXTBSY) while the read runs; a whole-file read (offset 0
// and a file no larger than the buffer) that ends short is -EIO.
ssize_t kernel_read_file(struct file *file, loff_t offset, void **buf, size_t buf_size, size_t *file_size,
                         kernel_read_file_id id);
ssize_t kernel_read_file_from_fd(int fd, loff_t offset, void **buf, size_t buf_size, size_t *file_size,
                                 kernel_read_file_id id);
ssize_t kernel_read_file_from_path(const char *path, loff_t offset, void **buf, size_t buf_size, size_t *file_size,
                                   kernel_read_file_id id);
// The path resolved against the first process's root, whatever the caller's.
ssize_t kernel_read_file_from_path_initns(const char *path, loff_t offset, void **buf, size_t buf_size,
                                          size_t *file_size, kernel_read_file_id id);

} // namespace vorel
