// Firmware images for drivers (drivers/base/firmware_loader): a request by file name gives an
// immutable buffer the driver releases when done.  Images are read from the firmware search
// path in the first process's root with the kernel's credentials; concurrent requests for one
// name share one read.
#pragma once

#include <vorel/gfp.h>
#include <vorel/types.h>

namespace vorel {

struct device;
struct module;

struct firmware {
    size_t size;
    const u8 *data;
    void *priv; // the loading record; null for a built-in image
};

// Synchronous requests: 0 with *fw set, or a negative error with *fw null.
int request_firmware(const firmware **fw, const char *name, device *dev);
int firmware_request_nowarn(const firmware **fw, const char *name, device *dev);
int request_firmware_direct(const firmware **fw, const char *name, device *dev);
int firmware_request_platform(const firmware **fw, const char *name, device *dev);
// Into the caller's buffer, which the loader never frees; the partial form reads size bytes
// at the offset of the file.
int request_firmware_into_buf(const firmware **fw, const char *name, device *dev, void *buf, size_t size);
int request_partial_firmware_into_buf(const firmware **fw, const char *name, device *dev, void *buf, size_t size,
                                      size_t offset);

// Asynchronous requests: the callback runs from the system workqueue with the image (its own
// to release) or null on failure.  0, or -ENOMEM, or -EFAULT when the module is going away.
int request_firmware_nowait(module *mod, bool uevent, const char *name, device *dev, gfp_t gfp, void *context,
                            void (*cont)(const firmware *fw, void *context));
int firmware_request_nowait_nowarn(module *mod, const char *name, device *dev, gfp_t gfp, void *context,
                                   void (*cont)(const firmware *fw, void *context));

void release_firmware(const firmware *fw);
int firmware_request_cache(device *dev, const char *name);

// The built-in image table (empty in this kernel).
bool firmware_request_builtin(firmware *fw, const char *name);
bool firmware_request_builtin_buf(firmware *fw, const char *name, void *buf, size_t size);
bool firmware_is_builtin(const firmware *fw);

} // namespace vorel
