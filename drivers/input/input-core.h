// What the input core's files share: the global lists under the input mutex, the change
// counter the /proc pollers wait on, the device type of every input device, and the bitmap
// text of attributes, uevents and /proc.
#pragma once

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

} // namespace vorel
