// Network busy polling.  No network device is registered, so no socket file exists and none
// carries a NAPI id: busy polling never has a queue to poll, and these stay at their least
// forms until network devices are built.
#include <vorel/busy_poll.h>
#include <vorel/sched_clock.h>

namespace vorel {

// The system's default is no busy polling; no net.core table is registered to change it.
constinit unsigned int sysctl_net_busy_poll = 0;

unsigned long busy_loop_current_time() { return static_cast<unsigned long>(local_clock() >> 10); }

// No device queue exists to poll.
void napi_busy_loop(unsigned int, bool (*)(void *, unsigned long), void *, bool, u16) {}

// No device queue has interrupts to hold off or give back.
void napi_suspend_irqs(unsigned int) {}
void napi_resume_irqs(unsigned int) {}

// No file is a socket.
unsigned int sock_file_napi_id(struct file *) { return 0; }

} // namespace vorel
