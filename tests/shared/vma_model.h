// The structure check of the area-changing tests, for host tests and the console test image: an
// address space is compared with a reference table of its areas ([start, end), flags, pgoff,
// file, and a letter naming which areas share one anon_vma), and its three kinds of trees are
// checked from the outside: the area tree holds exactly the table's areas in order, each file's
// i_mmap tree and each anon_vma's tree of chain records hold exactly the areas and chains the
// areas' own links say, ordered by page offset, with the subtree maxima recomputed here, and the
// area count equals the table.  No standard library: the image builds it too.
#pragma once

#include <vorel/fs.h>
#include <vorel/mm.h>
#include <vorel/rbtree.h>
#include <vorel/rmap.h>

namespace vorel::vma_model {

struct row {
    unsigned long start, end, flags, pgoff;
    file *f;
    char anon; // 0: no anon_vma; a letter: the areas with the same letter share one
};

constexpr unsigned MAX_AREAS = 64;

struct checker {
    vm_area_struct *areas[MAX_AREAS];
    unsigned n = 0;
    const char *why = nullptr;
    // Areas outside the space (a fork parent's) whose chains may sit in the same trees.
    vm_area_struct *const *outside = nullptr;
    unsigned noutside = 0;

    bool fail(const char *w)
    {
        if (!why)
            why = w;
        return false;
    }
    bool is_area(const vm_area_struct *v) const
    {
        for (unsigned i = 0; i < n; i++)
            if (areas[i] == v)
                return true;
        return false;
    }

    // In-order walk of an i_mmap tree: keys ascending, maxima right, areas of the file; the
    // subtree's largest last page index, or 0 for an empty subtree (*count counts nodes).
    unsigned long walk_file(rbtree_node *rb, const file *f, unsigned long *prev_key, unsigned *count, int depth)
    {
        if (!rb || depth > 64)
            return 0;
        vm_area_struct *v = container_of(rb, vm_area_struct, shared_node);
        unsigned long m = walk_file(rb->left, f, prev_key, count, depth + 1);
        if (v->pgoff < *prev_key)
            fail("i_mmap tree out of order");
        *prev_key = v->pgoff;
        if (!is_area(v) || v->file != f)
            fail("i_mmap tree holds an area that is not the file's");
        ++*count;
        unsigned long last = vma_last_pgoff(v);
        if (last > m)
            m = last;
        unsigned long r = walk_file(rb->right, f, prev_key, count, depth + 1);
        if (r > m)
            m = r;
        if (v->shared_last != m)
            fail("i_mmap subtree maximum wrong");
        return m;
    }

    bool is_outside(const vm_area_struct *v) const
    {
        for (unsigned i = 0; i < noutside; i++)
            if (outside[i] == v)
                return true;
        return false;
    }

    static bool chain_on_list(anon_vma_chain *avc)
    {
        for (auto *c : list_entries(&avc->vma->anon_chain, &anon_vma_chain::same_vma))
            if (c == avc)
                return true;
        return false;
    }

    unsigned long walk_anon(rbtree_node *rb, const anon_vma *av, unsigned long *prev_key, unsigned *count, int depth)
    {
        if (!rb || depth > 64)
            return 0;
        anon_vma_chain *avc = container_of(rb, anon_vma_chain, rb);
        unsigned long m = walk_anon(rb->left, av, prev_key, count, depth + 1);
        if (avc->vma->pgoff < *prev_key)
            fail("anon_vma tree out of order");
        *prev_key = avc->vma->pgoff;
        if (avc->anon_vma != av || !(is_area(avc->vma) || is_outside(avc->vma)) || !chain_on_list(avc))
            fail("anon_vma tree holds a chain no area of the space links");
        ++*count;
        unsigned long last = vma_last_pgoff(avc->vma);
        if (last > m)
            m = last;
        unsigned long r = walk_anon(rb->right, av, prev_key, count, depth + 1);
        if (r > m)
            m = r;
        if (avc->rb_subtree_last != m)
            fail("anon_vma subtree maximum wrong");
        return m;
    }

    // Chains of the space's areas that point at av.
    unsigned chains_to(const anon_vma *av) const
    {
        unsigned k = 0;
        for (unsigned i = 0; i < n + noutside; i++) {
            vm_area_struct *v = i < n ? areas[i] : outside[i - n];
            for (auto *c : list_entries(&v->anon_chain, &anon_vma_chain::same_vma))
                if (c->anon_vma == av)
                    k++;
        }
        return k;
    }

    bool run(mm_struct *mm, const row *rows, unsigned nrows, file *const *files, unsigned nfiles)
    {
        VMA_ITERATOR(vmi, mm, 0);
        vm_area_struct *v;
        anon_vma *letters[26] = {};
        for_each_vma(vmi, v) {
            if (n == MAX_AREAS || n >= nrows)
                return fail("more areas than the table");
            const row &r = rows[n];
            if (v->start != r.start || v->end != r.end || v->flags != r.flags || v->pgoff != r.pgoff || v->file != r.f)
                return fail("an area differs from the table");
            if (!r.anon) {
                if (v->anon)
                    return fail("an area has an anon_vma the table does not give it");
            } else {
                anon_vma *&slot = letters[r.anon - 'A'];
                if (!v->anon)
                    return fail("an area lacks its anon_vma");
                if (!slot) {
                    for (anon_vma *o : letters)
                        if (o == v->anon)
                            return fail("two letters share an anon_vma");
                    slot = v->anon;
                } else if (slot != v->anon) {
                    return fail("areas of one letter have different anon_vmas");
                }
            }
            areas[n++] = v;
        }
        if (n != nrows)
            return fail("fewer areas than the table");
        if (mm->map_count != int(nrows))
            return fail("the area count differs from the table");
        for (unsigned i = 0; i < nfiles; i++) {
            unsigned want = 0, got = 0;
            for (unsigned j = 0; j < nrows; j++)
                want += rows[j].f == files[i];
            unsigned long key = 0;
            rbtree_root_cached *root = &files[i]->f_mapping->i_mmap;
            walk_file(root->root.node, files[i], &key, &got, 0);
            if (got != want)
                return fail("i_mmap tree holds other areas than the file's");
            if (got && root->leftmost != rb_first(&root->root))
                return fail("i_mmap leftmost cache wrong");
        }
        for (unsigned i = 0; i < n; i++) {
            for (auto *c : list_entries(&areas[i]->anon_chain, &anon_vma_chain::same_vma)) {
                if (c->vma != areas[i])
                    return fail("a chain names another area");
                anon_vma *av = c->anon_vma;
                unsigned long key = 0;
                unsigned got = 0;
                walk_anon(av->rb_root.root.node, av, &key, &got, 0);
                if (got != chains_to(av))
                    return fail("an anon_vma tree holds other chains than the areas link");
                if (av->root != av->root->root)
                    return fail("an anon_vma's root is not a root");
            }
            if (areas[i]->anon && list_empty(&areas[i]->anon_chain))
                return fail("an area with an anon_vma has no chain");
        }
        return why == nullptr;
    }
};

// Null when the space matches the table, else what failed first.
inline const char *check(mm_struct *mm, const row *rows, unsigned nrows, file *const *files = nullptr,
                         unsigned nfiles = 0, vm_area_struct *const *outside = nullptr, unsigned noutside = 0)
{
    checker c;
    c.outside = outside;
    c.noutside = noutside;
    c.run(mm, rows, nrows, files, nfiles);
    return c.why;
}

} // namespace vorel::vma_model
