// EPOLL (epoll_ctl) and EPOLL_WAIT as requests.  A control that finds the instance busy is
// retried from a worker; a wait with nothing ready is armed on the instance's readiness and
// collects the events once it is ready.
#include "io_uring.h"

#include <vorel/errno.h>
#include <vorel/eventpoll.h>
#include <vorel/uaccess.h>

namespace vorel {

namespace {

struct io_epoll_ctl_cmd {
    int epfd;
    int op;
    int fd;
    epoll_event_record event;
};
static_assert(sizeof(io_epoll_ctl_cmd) <= sizeof(io_cmd_data));

struct io_epoll_wait_cmd {
    epoll_event_record *events;
    int maxevents;
};
static_assert(sizeof(io_epoll_wait_cmd) <= sizeof(io_cmd_data));

constexpr int EPOLL_CTL_DEL_OP = 2;

} // namespace

int io_epoll_ctl_prep(io_request *req, const io_uring_sqe *sqe)
{
    auto *ie = reinterpret_cast<io_epoll_ctl_cmd *>(&req->cmd);
    if (READ_ONCE(sqe->buf_index) || READ_ONCE(sqe->file_index))
        return -EINVAL;
    ie->epfd = READ_ONCE(sqe->fd);
    ie->op = int(READ_ONCE(sqe->len));
    ie->fd = int(READ_ONCE(sqe->off));
    ie->event = {};
    if (ie->op != EPOLL_CTL_DEL_OP) {
        const void *ev = reinterpret_cast<const void *>(uintptr_t(READ_ONCE(sqe->addr)));
        if (copy_from_user(&ie->event, ev, sizeof(ie->event)))
            return -EFAULT;
    }
    return 0;
}

int io_epoll_ctl(io_request *req, unsigned issue_flags)
{
    auto *ie = reinterpret_cast<io_epoll_ctl_cmd *>(&req->cmd);
    bool force_nonblock = issue_flags & ISSUE_NONBLOCK;
    int ret = do_epoll_ctl(ie->epfd, ie->op, ie->fd, &ie->event, force_nonblock);
    if (force_nonblock && ret == -EAGAIN)
        return -EAGAIN;
    return io_complete_with(req, ret);
}

int io_epoll_wait_prep(io_request *req, const io_uring_sqe *sqe)
{
    auto *iew = reinterpret_cast<io_epoll_wait_cmd *>(&req->cmd);
    if (READ_ONCE(sqe->off) || READ_ONCE(sqe->rw_flags) || READ_ONCE(sqe->buf_index) || READ_ONCE(sqe->file_index))
        return -EINVAL;
    iew->maxevents = int(READ_ONCE(sqe->len));
    iew->events = reinterpret_cast<epoll_event_record *>(uintptr_t(READ_ONCE(sqe->addr)));
    return 0;
}

int io_epoll_wait(io_request *req, unsigned)
{
    auto *iew = reinterpret_cast<io_epoll_wait_cmd *>(&req->cmd);
    int ret = epoll_sendevents(req->file, iew->events, iew->maxevents);
    // Nothing ready: the core arms a poll on the instance and issues again when it is.
    if (ret == 0)
        return -EAGAIN;
    return io_complete_with(req, ret);
}

} // namespace vorel
