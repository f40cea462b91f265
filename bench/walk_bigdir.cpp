// Times the tree walk alone over the names given, with a handler that only
// counts: what the walk itself costs per object (bench/walk_bigdir.sh).
#include <chrono>
#include <cstdio>

#include "create/walk.h"
#include "select/name_tree.h"
#include "base/session.h"

static long objects;  // objects handed to the handler

// Count one object. Returns nothing.
static void count_object(file_info*)
{
    ++objects;
}

int main(int argc, char** argv)
{
    run_ctx.pass_letter = 'c';
    for (int i = 1; i < argc; ++i)
        add_name(argv[i]);
    auto start = std::chrono::steady_clock::now();
    walk_tree(count_object);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("%ld objects in %.3f s (%.1f us each)\n", objects, seconds, seconds * 1e6 / (objects ? objects : 1));
    return 0;
}
