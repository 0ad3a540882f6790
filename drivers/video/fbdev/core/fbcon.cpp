// The framebuffer console's side of the framebuffer core.  No console back end draws on
// framebuffers in this system yet: registrations, mode changes and blanking have no virtual
// console mapped to them, so there is nothing to take over, resize or redraw, and every
// request the core asks about is possible.
#include <vorel/errno.h>
#include <vorel/fb.h>

namespace vorel {

void fb_console_init() {}
int fbcon_fb_registered(fb_info *) { return 0; }
void fbcon_fb_unregistered(fb_info *) {}
void fbcon_fb_unbind(fb_info *) {}
void fbcon_delete_modelist(list_head *) {}
void fbcon_new_modelist(fb_info *) {}
void fbcon_suspended(fb_info *) {}
void fbcon_resumed(fb_info *) {}
int fbcon_modechange_possible(fb_info *, fb_var_screeninfo *) { return 0; }
void fbcon_update_vcs(fb_info *, bool) {}
void fbcon_fb_blanked(fb_info *, int) {}
int fbcon_mode_deleted(fb_info *, fb_videomode *) { return 0; }

// No console needs any glyph size or count.
void fbcon_get_requirement(fb_info *, fb_blit_caps *caps)
{
    caps->x = 0;
    caps->y[0] = caps->y[1] = 0;
    caps->len = 0;
}

// With no console mapped to a framebuffer there is no map to read or change.
int fbcon_get_con2fb_map_ioctl(void *) { return -EINVAL; }
int fbcon_set_con2fb_map_ioctl(void *) { return -EINVAL; }

} // namespace vorel
