/*
 * Records the state of the objects in a tree and compares two such records, one taken before a run
 * and one after. The recursive snapshot_tree fills a map keyed by path, with read_no_follow
 * supplying file contents, and tree_changes looks up each map's paths in the other. An object
 * whose lstat fails is left out of the map.
 */
#include "snapshot.h"

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

std::string read_no_follow(const std::string& path)
{
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return "<none>";
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(fd);
    return text;
}

void snapshot_tree(const std::string& root, std::map<std::string, object_status>* into)
{
    object_status o;
    if (lstat(root.c_str(), &o.st) != 0)
        return;
    if (S_ISREG(o.st.st_mode))
        o.data = read_no_follow(root);
    (*into)[root] = o;
    if (!S_ISDIR(o.st.st_mode))
        return;
    DIR* d = opendir(root.c_str());
    // A directory that cannot be opened leaves d null and the loop ends at once; its own entry is
    // already stored.
    while (dirent* e = d ? readdir(d) : nullptr)
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            snapshot_tree(root + "/" + e->d_name, into);
    if (d)
        closedir(d);
}

std::map<std::string, object_status> snapshot_tree(const std::string& root)
{
    std::map<std::string, object_status> objects;
    snapshot_tree(root, &objects);
    return objects;
}

std::string tree_changes(const std::map<std::string, object_status>& before,
                         const std::map<std::string, object_status>& after)
{
    std::string report;
    for (const auto& [path, b] : before) {
        auto found = after.find(path);
        if (found == after.end()) {
            report += "gone: " + path + "\n";
            continue;
        }
        const struct stat& x = b.st;
        const struct stat& y = found->second.st;
        // Access time is not compared, because reading the files for a snapshot can change it.
        if (x.st_ino != y.st_ino || x.st_mode != y.st_mode || x.st_uid != y.st_uid || x.st_gid != y.st_gid ||
            x.st_nlink != y.st_nlink || x.st_size != y.st_size || x.st_mtim.tv_sec != y.st_mtim.tv_sec ||
            x.st_mtim.tv_nsec != y.st_mtim.tv_nsec || x.st_ctim.tv_sec != y.st_ctim.tv_sec ||
            x.st_ctim.tv_nsec != y.st_ctim.tv_nsec || b.data != found->second.data)
            report += "changed: " + path + "\n";
    }
    for (const auto& [path, a] : after)
        if (!before.count(path))
            report += "made: " + path + "\n";
    return report;
}
