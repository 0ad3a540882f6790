// What the input core's files share: the global lists under the input mutex, the change
// counter the /proc pollers wait on, the device type of every input device, and the bitmap
// text of attributes, uevents and /proc.
#pragma once

#include <vorel/cdev.h>
#include <vorel/input.h>
#include <vorel/mutex.h>
#include <vorel/wait.h>

namespace vorel {

extern mutex input_mutex;
extern list_head input_dev_list;
extern list_head input_handler_list;
extern wait_queue_head input_devices_poll_wait;
extern int input_devices_state;

// A device or handler was added or removed: /proc pollers see it.
void input_wakeup_procfs_readers();

extern const device_type input_dev_type;

// The poller's part in the device's life: its defaults at registration, polling from the
// first open (and uninhibit) to the last close (and inhibit), and its attributes.
void input_dev_poller_finalize(input_poller *poller);
void input_dev_poller_start(input_poller *poller);
void input_dev_poller_stop(input_poller *poller);
extern const attribute_group input_poller_attribute_group;

// One value through the device's filter and into its batch; the caller holds the event lock.
void input_handle_event(input_dev *dev, unsigned type, unsigned code, int value);

// The bitmap in hexadecimal words, most significant first, leading zero words skipped (an
// empty bitmap is "0"), into buf of size bytes; returns the length the whole text needs
// (snprintf-like), with a newline appended when add_cr is set.
int input_print_bitmap(char *buf, int size, const unsigned long *bitmap, unsigned max, bool add_cr);
// The module alias of the device into buf of size bytes; returns the length written.
int input_print_modalias(char *buf, int size, const input_dev *dev);

// What the handlers' character devices (event, joystick and mouse devices) share
// (drivers/input/input-handler-device.cpp): the open count, the handle on the input device,
// the readers (an RCU list changed under a spin lock), the mutex, the class device, its
// character device, and whether it still exists.  Each handler's device type derives from it.
struct input_handler_device {
    int open;
    input_handle handle;
    list_head client_list;
    spinlock_t client_lock;
    mutex mutex_;
    device dev;
    cdev cdev_;
    bool exist;
};
inline input_handler_device *to_input_handler_device(device *d) { return container_of(d, input_handler_device, dev); }
inline input_handler_device *to_input_handler_device(cdev *c) { return container_of(c, input_handler_device, cdev_); }

// A new device: no readers, existing.
void input_handler_device_init(input_handler_device *hd);
// Registers the device of minor (named by the caller) for input device dev (none: a device of
// the handler's own, without a handle) with the release and file operations given; the handle's
// private data is private_.  On failure cleanup undoes what readers may have begun, the device
// is released and the minor freed.
int input_handler_device_add(input_handler_device *hd, input_dev *dev, input_handler *handler, unsigned minor,
                             void *private_, void (*release)(device *), const file_ops *fops,
                             void (*cleanup)(input_handler_device *hd));
// Disconnect: the character device goes, cleanup ends the readers' use, the minor is freed and
// the handle unregistered, and the reference is dropped.
void input_handler_device_del(input_handler_device *hd, void (*cleanup)(input_handler_device *hd));
// The device is gone for its readers from now on.
void input_handler_device_mark_dead(input_handler_device *hd);
// Readers joining and leaving the list (leaving waits for the list's readers).
void input_handler_device_attach_client(input_handler_device *hd, list_head *node);
void input_handler_device_detach_client(input_handler_device *hd, list_head *node);
// A reader's open: -ENODEV once gone; the first opens the handle and then calls opened (if
// any) under the mutex.  Close: the last closes the handle while the device exists.
int input_handler_device_open(input_handler_device *hd, void (*opened)(input_handler_device *hd));
void input_handler_device_close(input_handler_device *hd);

} // namespace vorel
