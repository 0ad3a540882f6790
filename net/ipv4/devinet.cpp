// IPv4 per-device state as the device core sees it.  No device carries IPv4 addresses or
// settings yet, so the interface list gets no IPv4 record from any device and no namespace
// has a forwarding setting to turn on.
#include <vorel/bug.h>
#include <vorel/inetdevice.h>
#include <vorel/netdevice.h>

namespace vorel {

int inet_gifconf(net_device *, char *, int, int size)
{
    // A record larger than the interface request would overrun each slot of the buffer.
    if (WARN_ON(size > int(sizeof(ifreq))))
        return 0;
    // A device without IPv4 state contributes nothing, counted or written.
    return 0;
}

int ipv4_devconf_all_forwarding(const net *)
{
    // Forwarding is turned on through the "all" device configuration, which no namespace holds
    // yet: nothing forwards.
    return 0;
}

} // namespace vorel
