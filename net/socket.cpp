// The socket layer's start-up: the socket buffer caches exist before any protocol or device
// starts.
#include <vorel/init.h>
#include <vorel/skbuff.h>

namespace vorel {

int sock_init()
{
    skb_init();
    return 0;
}
core_initcall(sock_init);

} // namespace vorel
