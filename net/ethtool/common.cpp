// Ethtool's routines shared by drivers: the generic time-stamping answer.
#include <uapi/vorel/socket.h>
#include <vorel/ethtool.h>
#include <vorel/string.h>

namespace vorel {

int ethtool_op_get_ts_info(net_device *, kernel_ethtool_ts_info *info)
{
    info->so_timestamping = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
    info->phc_index = -1;
    return 0;
}

} // namespace vorel
