// IPv4 multicast state of a device.  No device joins a multicast group yet, so a device's
// group list stays empty from creation to teardown and the hooks have nothing to join, leave
// or remap.
#include <vorel/igmp.h>
#include <vorel/inetdevice.h>

namespace vorel {

void ip_mc_init_dev(in_device *in_dev)
{
    in_dev->mc_list = nullptr;
    in_dev->mc_hash = nullptr;
    in_dev->mc_count = 0;
}

void ip_mc_up(in_device *) {}
void ip_mc_down(in_device *) {}
void ip_mc_unmap(in_device *) {}
void ip_mc_remap(in_device *) {}

void ip_mc_destroy_dev(in_device *in_dev)
{
    in_dev->mc_list = nullptr;
    in_dev->mc_count = 0;
}

} // namespace vorel
