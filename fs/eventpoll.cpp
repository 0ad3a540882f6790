// The final release of a watched file takes it out of every epoll instance.  This kernel has no
// epoll instances, so no file carries epoll links.
#include <vorel/file.h>

namespace vorel {

void eventpoll_release_file(struct file *) {}

} // namespace vorel
