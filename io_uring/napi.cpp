// A ring's network busy-poll settings: a new ring starts with tracking inactive, no preference
// and the system's busy-poll time ("net/core/busy_poll", microseconds) as its own, in
// nanoseconds.
#include "io_uring.h"

#include <vorel/busy_poll.h>

namespace vorel {

void io_napi_init(io_ring_ctx *ctx)
{
    ctx->napi_busy_poll_dt = u64(READ_ONCE(sysctl_net_busy_poll)) * 1000;
    ctx->napi_prefer_busy_poll = false;
    ctx->napi_track_mode = IO_NAPI_TRACKING_INACTIVE;
}

} // namespace vorel
