// The attributes of a PPS source's device: the last assert and clear times with their
// sequence numbers (empty when the source cannot capture that edge), its mode, whether it has
// an echo, and its name and path.
#include <vorel/pps_kernel.h>
#include <vorel/sysfs.h>

namespace vorel {

namespace {

pps_source_device *pps_of(device *dev) { return static_cast<pps_source_device *>(dev_get_drvdata(dev)); }

ssize_t edge_show(pps_source_device *pps, int edge, const pps_timestamp *tu, u32 seq, char *buf)
{
    if (!(pps->info.mode & edge))
        return 0;
    return sysfs_emit(buf, "%lld.%09d#%d\n", static_cast<long long>(tu->sec), tu->nsec, int(seq));
}

ssize_t assert_show(device *dev, device_attribute *, char *buf)
{
    pps_source_device *pps = pps_of(dev);
    return edge_show(pps, PPS_CAPTUREASSERT, &pps->assert_tu, pps->assert_sequence, buf);
}
DEVICE_ATTR_RO(assert);

ssize_t clear_show(device *dev, device_attribute *, char *buf)
{
    pps_source_device *pps = pps_of(dev);
    return edge_show(pps, PPS_CAPTURECLEAR, &pps->clear_tu, pps->clear_sequence, buf);
}
DEVICE_ATTR_RO(clear);

ssize_t mode_show(device *dev, device_attribute *, char *buf) { return sysfs_emit(buf, "%4x\n", unsigned(pps_of(dev)->info.mode)); }
DEVICE_ATTR_RO(mode);

ssize_t echo_show(device *dev, device_attribute *, char *buf) { return sysfs_emit(buf, "%d\n", pps_of(dev)->info.echo != nullptr); }
DEVICE_ATTR_RO(echo);

ssize_t name_show(device *dev, device_attribute *, char *buf) { return sysfs_emit(buf, "%s\n", pps_of(dev)->info.name); }
DEVICE_ATTR_RO(name);

ssize_t path_show(device *dev, device_attribute *, char *buf) { return sysfs_emit(buf, "%s\n", pps_of(dev)->info.path); }
DEVICE_ATTR_RO(path);

sysfs_attribute *pps_attrs[] = {&dev_attr_assert.attr, &dev_attr_clear.attr, &dev_attr_mode.attr,
                                &dev_attr_echo.attr,   &dev_attr_name.attr,  &dev_attr_path.attr, nullptr};
const attribute_group pps_group = {.attrs = pps_attrs};

} // namespace

const attribute_group *pps_groups[] = {&pps_group, nullptr};

} // namespace vorel
