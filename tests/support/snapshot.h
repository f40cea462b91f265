// Snapshots of the objects below a directory, for tests that must show that
// a run changed nothing there: each object's lstat status and, for a
// regular file, its contents.
#pragma once

#include <map>
#include <string>
#include <sys/stat.h>

struct object_status {
    struct stat st;
    std::string data;  // contents of a regular file
};

// Contents of the file at path, links not followed; "<none>" when it cannot
// be read.
std::string read_no_follow(const std::string& path);
// Every object below root and root itself, by path (root's own as root),
// added to *into.
void snapshot_tree(const std::string& root, std::map<std::string, object_status>* into);
std::map<std::string, object_status> snapshot_tree(const std::string& root);
// The objects made, gone or changed (inode, type and mode, owner, links,
// size, modification and status change times, contents) between two
// snapshots, one per line; empty when nothing changed.
std::string tree_changes(const std::map<std::string, object_status>& before,
                         const std::map<std::string, object_status>& after);
