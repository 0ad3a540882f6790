// Video modes: conversions between screen descriptions and mode records, comparison, and the
// per-framebuffer mode lists.
#include <vorel/errno.h>
#include <vorel/fb.h>
#include <vorel/slab.h>

namespace vorel {

void fb_var_to_videomode(fb_videomode *mode, const fb_var_screeninfo *var)
{
    mode->name = nullptr;
    mode->xres = var->xres;
    mode->yres = var->yres;
    mode->pixclock = var->pixclock;
    mode->hsync_len = var->hsync_len;
    mode->vsync_len = var->vsync_len;
    mode->left_margin = var->left_margin;
    mode->right_margin = var->right_margin;
    mode->upper_margin = var->upper_margin;
    mode->lower_margin = var->lower_margin;
    mode->sync = var->sync;
    mode->vmode = var->vmode & FB_VMODE_MASK;
    mode->flag = FB_MODE_IS_FROM_VAR;
    mode->refresh = 0;
    if (!var->pixclock)
        return;
    u32 pixclock = (1000000000u / var->pixclock) * 1000u;
    u32 htotal = var->xres + var->right_margin + var->hsync_len + var->left_margin;
    u32 vtotal = var->yres + var->lower_margin + var->vsync_len + var->upper_margin;
    if (var->vmode & FB_VMODE_INTERLACED)
        vtotal /= 2;
    if (var->vmode & FB_VMODE_DOUBLE)
        vtotal *= 2;
    if (!htotal || !vtotal)
        return;
    mode->refresh = pixclock / htotal / vtotal;
}

void fb_videomode_to_var(fb_var_screeninfo *var, const fb_videomode *mode)
{
    var->xres = mode->xres;
    var->yres = mode->yres;
    var->xres_virtual = mode->xres;
    var->yres_virtual = mode->yres;
    var->xoffset = 0;
    var->yoffset = 0;
    var->pixclock = mode->pixclock;
    var->left_margin = mode->left_margin;
    var->right_margin = mode->right_margin;
    var->upper_margin = mode->upper_margin;
    var->lower_margin = mode->lower_margin;
    var->hsync_len = mode->hsync_len;
    var->vsync_len = mode->vsync_len;
    var->sync = mode->sync;
    var->vmode = mode->vmode & FB_VMODE_MASK;
}

int fb_mode_is_equal(const fb_videomode *m1, const fb_videomode *m2)
{
    return m1->xres == m2->xres && m1->yres == m2->yres && m1->pixclock == m2->pixclock &&
           m1->hsync_len == m2->hsync_len && m1->vsync_len == m2->vsync_len &&
           m1->left_margin == m2->left_margin && m1->right_margin == m2->right_margin &&
           m1->upper_margin == m2->upper_margin && m1->lower_margin == m2->lower_margin &&
           m1->sync == m2->sync && m1->vmode == m2->vmode;
}

int fb_add_videomode(const fb_videomode *mode, list_head *head)
{
    for (fb_modelist *m : list_entries(head, &fb_modelist::list))
        if (fb_mode_is_equal(&m->mode, mode))
            return 0;
    auto *m = static_cast<fb_modelist *>(kmalloc(sizeof(fb_modelist), GFP_KERNEL));
    if (!m)
        return -ENOMEM;
    m->mode = *mode;
    list_add(&m->list, head);
    return 0;
}

void fb_delete_videomode(const fb_videomode *mode, list_head *head)
{
    for (fb_modelist *m : list_entries_safe(head, &fb_modelist::list))
        if (fb_mode_is_equal(&m->mode, mode)) {
            list_del(&m->list);
            kfree(m);
        }
}

void fb_destroy_modelist(list_head *head)
{
    for (fb_modelist *m : list_entries_safe(head, &fb_modelist::list)) {
        list_del(&m->list);
        kfree(m);
    }
}

const fb_videomode *fb_match_mode(const fb_var_screeninfo *var, list_head *head)
{
    fb_videomode m;
    fb_var_to_videomode(&m, var);
    for (fb_modelist *modelist : list_entries(head, &fb_modelist::list))
        if (fb_mode_is_equal(&m, &modelist->mode))
            return &modelist->mode;
    return nullptr;
}

const fb_videomode *fb_find_best_mode(const fb_var_screeninfo *var, list_head *head)
{
    const fb_videomode *best = nullptr;
    u32 diff = ~0u;
    for (fb_modelist *modelist : list_entries(head, &fb_modelist::list)) {
        const fb_videomode *m = &modelist->mode;
        if (m->xres < var->xres || m->yres < var->yres)
            continue;
        u32 d = (m->xres - var->xres) + (m->yres - var->yres);
        if (d < diff || (d == diff && best && m->refresh > best->refresh)) {
            diff = d;
            best = m;
        }
    }
    return best;
}

const fb_videomode *fb_find_nearest_mode(const fb_videomode *mode, list_head *head)
{
    const fb_videomode *best = nullptr;
    u32 diff = ~0u, diff_refresh = ~0u;
    auto absdiff = [](u32 a, u32 b) { return a > b ? a - b : b - a; };
    for (fb_modelist *modelist : list_entries(head, &fb_modelist::list)) {
        const fb_videomode *m = &modelist->mode;
        u32 d = absdiff(m->xres, mode->xres) + absdiff(m->yres, mode->yres);
        u32 r = absdiff(m->refresh, mode->refresh);
        if (d < diff || (d == diff && r < diff_refresh)) {
            diff = d;
            diff_refresh = r;
            best = m;
        }
    }
    return best;
}

int fb_videomode_to_modelist(const fb_videomode *modedb, int num, list_head *head)
{
    INIT_LIST_HEAD(head);
    for (int i = 0; i < num; i++)
        if (int err = fb_add_videomode(&modedb[i], head))
            return err;
    return 0;
}

int fb_new_modelist(fb_info *info)
{
    fb_var_screeninfo var = info->var;
    for (fb_modelist *modelist : list_entries_safe(&info->modelist, &fb_modelist::list)) {
        fb_videomode *m = &modelist->mode;
        fb_videomode_to_var(&var, m);
        var.activate = FB_ACTIVATE_TEST;
        int err = fb_set_var(info, &var);
        fb_videomode result;
        fb_var_to_videomode(&result, &var);
        if (err || !fb_mode_is_equal(&result, m)) {
            list_del(&modelist->list);
            kfree(modelist);
        }
    }
    if (list_empty(&info->modelist))
        return 1;
    if (!fb_match_mode(&info->var, &info->modelist)) {
        fb_videomode mode;
        fb_var_to_videomode(&mode, &info->var);
        if (fb_add_videomode(&mode, &info->modelist))
            return 1;
        return 0;
    }
    fbcon_new_modelist(info);
    return 0;
}

} // namespace vorel
