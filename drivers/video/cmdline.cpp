// The "video=" and "nomodeset" boot options and the lookups through which framebuffer drivers
// read their options: per-driver strings ("NAME:OPTIONS") and one global option.
#include <vorel/fb.h>
#include <vorel/init.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

namespace {

// Slots are filled in boot order and hold pointers into the option text itself, not copies, so
// that text has to stay in place for as long as lookups run.
constexpr int FB_MAX_OPTIONS = 32;
const char *video_options[FB_MAX_OPTIONS];
const char *video_option;
bool video_of_only;
bool video_nomodeset;

int video_setup(char *options)
{
    if (!options || !*options)
        return 1;
    // This is tested before the colon check and compares six characters only, so any text starting
    // with "ofonly" takes this branch.
    if (!strncmp(options, "ofonly", 6)) {
        video_of_only = true;
        return 1;
    }
    // A colon anywhere makes the text a per-driver string: "offb:off" takes the first free slot,
    // while "1024x768" replaces the global option. With all 32 slots taken, a further string is
    // dropped.
    if (strchr(options, ':')) {
        for (const char *&slot : video_options)
            if (!slot) {
                slot = options;
                break;
            }
        return 1;
    }
    video_option = options;
    return 1;
}
__setup("video=", video_setup);

int disable_modeset(char *)
{
    video_nomodeset = true;
    pr_warn("Booted with the nomodeset parameter. Only the system framebuffer will be available\n");
    return 1;
}
__setup("nomodeset", disable_modeset);

// The options of the last slot naming name, else the global option.
const char *video_get_option_string(const char *name)
{
    const char *found = nullptr;
    if (name && *name) {
        size_t len = strlen(name);
        // The loop has no break, so a later slot overrides an earlier one. The colon test stops
        // the name "nv" from matching "nvidiafb:off".
        for (const char *slot : video_options)
            if (slot && !strncmp(slot, name, len) && slot[len] == ':')
                found = slot + len + 1;
    }
    return found ? found : video_option;
}

bool video_get_options_allowed(const char *name, const char **options, bool is_of)
{
    // The options are stored even when the driver is then refused.
    if (options)
        *options = video_get_option_string(name);
    return !video_of_only || is_of;
}

} // namespace

const char *video_get_options(const char *name) { return video_get_option_string(name); }

bool video_firmware_drivers_only() { return video_nomodeset; }

bool fb_modesetting_disabled(const char *drvname)
{
    bool fwonly = video_firmware_drivers_only();
    if (fwonly)
        pr_warn("Driver %s not loading because of nomodeset parameter\n", drvname);
    return fwonly;
}

int fb_get_options(const char *name, char **option)
{
    bool is_of = name && !strncmp(name, "offb", 4);
    const char *options = nullptr;
    bool enabled = video_get_options_allowed(name, &options, is_of);
    // The global option counts too: "video=off" disables each driver that has no string of its
    // own.
    if (options && !strncmp(options, "off", 3))
        enabled = false;
    // The caller owns the copy and frees it. It is null when there are no options and also when
    // the allocation fails.
    if (option)
        *option = options ? kstrdup(options, GFP_KERNEL) : nullptr;
    return enabled ? 0 : 1;
}

} // namespace vorel
