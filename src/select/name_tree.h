// The name tree of the names given to the program, the matching of archived
// paths against it, and the listed names of the in-order forms.
#pragma once

#include <string>

struct file_info;

constexpr int NODE_VISITED = 0x1;  // met by name matching in this pass
constexpr int NODE_NAMED = 0x2;    // a given name ends at this node

// One path component of a given name.
struct name_node {
    char* text;          // the path component (owned)
    name_node* child;    // first child
    name_node* sibling;  // next sibling
    int flags;           // NODE_VISITED, NODE_NAMED
};

// Insert a name given to the program into the name tree; -1 when too long (E014).
int add_name(const char* name);
// Release the whole name tree; afterwards it holds the root alone.
void free_name_tree();
// Number of names given (nodes marked named).
int named_count();
// The first top-level node (its siblings are the others), nullptr when no
// name was given; and whether a given name ends at a node.
const name_node* name_tree_top();
bool name_node_named(const name_node* node);

// The next name of the file list: the name arguments in order ("." when there
// are none), or the lines of standard input. False when the list is used up.
bool next_listed_name(std::string& name);
// Call hook (nullptr: nothing) before the list's next read of standard
// input when that read would wait. Returns nothing.
void set_before_names_wait(void (*hook)());
// Forget what was read of standard input (as a fresh process has it).
void forget_listed_input();
// Hand the listed names out from the first again.
void rewind_listed_names();

// Reading modes: 1 ancestor, 2 named, 3 below a named path, 4 no match, 5 nothing further.
int name_match(file_info* file);
void report_unmatched(void (*reporter)(const char* path));
void clear_marks();
