// How a hosted kernel run ends.  In light mode (unit tests calling kernel code directly) there
// is nobody to return to: an end of the machine or quiescence is a diagnostic that fails the
// test.
#include <hosted/harness.h>
#include <hosted/print.h>

namespace vorel {

const char *hosted_status_name(hosted_status s)
{
    switch (s) {
    case hosted_status::halt: return "halt";
    case hosted_status::restart: return "restart";
    case hosted_status::power_off: return "power-off";
    case hosted_status::panic: return "panic";
    case hosted_status::quiescent: return "quiescent";
    }
    return "?";
}

void hosted_machine_end(hosted_status s)
{
    hosted_puts("hosted: the kernel ended the run (");
    hosted_puts(hosted_status_name(s));
    hosted_fatal(") with no boot harness to return to");
}

void hosted_quiescent()
{
    hosted_machine_end(hosted_status::quiescent);
}

} // namespace vorel
