// The name tree: the names given to the program, component by component,
// which the creation walk goes over and the reading modes match archived
// paths against; and the listed names of the in-order forms (-PF).
#include "select/name_tree.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <unistd.h>

#include "base/end_run.h"
#include "base/messages.h"
#include "base/session.h"
#include "base/signals.h"
#include "config/devtab.h"
#include "select/patterns.h"

static name_node tree_root = {const_cast<char*>("<root>"), nullptr, nullptr, 0};  // the name tree
static int node_count = 1;        // nodes in the tree, the root included
static int visited_count = 0;     // nodes marked visited by matching
static bool wildcard_used = false;  // a wildcard name matched in this pass

static size_t listed_next = 0;       // next entry of the file list for the in-order forms
static bool listed_default_given = false;  // "." handed out for an empty list
static std::string stdin_text;       // standard input read and not yet handed out as names
static size_t stdin_at = 0;          // where the next line starts in it
static bool stdin_ended = false;     // standard input is at its end (or failed)
static void (*before_names_wait)() = nullptr;  // called before a read of names that would wait
static std::string pending_name;     // in-order matching: the name expected next
static bool name_pending = false;    // pending_name holds a name

// Copy length characters of text into a new owned string; returns it.
static char* copy_text(const char* text, size_t length)
{
    char* copy = static_cast<char*>(xalloc(length + 1, true));
    memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

// The child of parent with exactly this component, appended when missing.
// Returns the child.
static name_node* child_of(name_node* parent, const char* text, size_t length)
{
    name_node** link = &parent->child;
    for (; *link != nullptr; link = &(*link)->sibling) {
        if (strlen((*link)->text) == length && memcmp((*link)->text, text, length) == 0)
            return *link;
    }
    name_node* node = static_cast<name_node*>(xalloc(sizeof(name_node), true));
    node->text = copy_text(text, length);
    *link = node;
    ++node_count;
    return node;
}

// Insert the first length characters of name, component by component from
// the first; returns the node of the last component.
static name_node* insert_name(const char* name, size_t length)
{
    const char* slash = nullptr;
    for (size_t i = length; i > 0; --i) {
        if (name[i - 1] == '/') {
            slash = name + i - 1;
            break;
        }
    }
    if (slash == nullptr)
        return child_of(&tree_root, name, length);
    size_t prefix = static_cast<size_t>(slash - name);
    // Everything before a leading "/" is the empty first component.
    name_node* parent = prefix == 0 ? child_of(&tree_root, "", 0) : insert_name(name, prefix);
    size_t rest = length - prefix - 1;
    if (rest == 0)
        return parent;  // a trailing "/" adds no component
    return child_of(parent, slash + 1, rest);
}

// Insert a name into the name tree and mark its last node named. Returns 0,
// or -1 when the name is too long (E014).
int add_name(const char* name)
{
    size_t length = strlen(name);
    if (length > static_cast<size_t>(MAX_PATH_LEN)) {
        report_message(14, name, MAX_PATH_LEN);
        return -1;
    }
    if (length == 0)
        return 0;
    name_node* node = insert_name(name, length);
    node->flags |= NODE_NAMED;
    return 0;
}

// Release a node list and everything below it. Returns nothing.
static void free_nodes(name_node* node)
{
    while (node != nullptr) {
        name_node* next = node->sibling;
        free_nodes(node->child);
        free(node->text);
        free(node);
        node = next;
    }
}

// Release the whole name tree and the in-order state. Returns nothing.
void free_name_tree()
{
    free_nodes(tree_root.child);
    tree_root.child = nullptr;
    tree_root.flags = 0;
    node_count = 1;
    visited_count = 0;
    wildcard_used = false;
    listed_next = 0;
    listed_default_given = false;
    name_pending = false;
}

// Count the named nodes below node (its siblings included). Returns the count.
static int count_named(const name_node* node)
{
    int count = 0;
    for (; node != nullptr; node = node->sibling)
        count += ((node->flags & NODE_NAMED) ? 1 : 0) + count_named(node->child);
    return count;
}

// Number of nodes marked named. Returns it.
int named_count()
{
    return count_named(tree_root.child);
}

// The first of the top-level nodes; returns it (nullptr for an empty tree).
const name_node* name_tree_top()
{
    return tree_root.child;
}

// A given name ends at the node; returns the verdict.
bool name_node_named(const name_node* node)
{
    return (node->flags & NODE_NAMED) != 0;
}

// ---------------------------------------------------------------------------
// The listed names of the in-order forms

// The next line of standard input, without its newline, read with read(2)
// a buffer at a time; before a read that would wait for the writer of the
// list, the hook set with set_before_names_wait is called, so that what
// the run holds back (files read ahead of the archive) does not wait with
// it. The last line may lack its newline. Returns false at the end of the
// input or when it fails.
static bool next_stdin_line(std::string& line)
{
    for (;;) {
        size_t end = stdin_text.find('\n', stdin_at);
        if (end != std::string::npos || (stdin_ended && stdin_at < stdin_text.size())) {
            if (end == std::string::npos)
                end = stdin_text.size();
            line.assign(stdin_text, stdin_at, end - stdin_at);
            stdin_at = end < stdin_text.size() ? end + 1 : end;
            return true;
        }
        if (stdin_ended)
            return false;
        stdin_text.erase(0, stdin_at);
        stdin_at = 0;
        if (before_names_wait != nullptr) {
            struct pollfd ready = {STDIN_FILENO, POLLIN, 0};
            if (poll(&ready, 1, 0) == 0)
                before_names_wait();
        }
        char buffer[65536];
        ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            poll_signals();
            continue;
        }
        if (n <= 0)
            stdin_ended = true;
        else
            stdin_text.append(buffer, static_cast<size_t>(n));
    }
}

void set_before_names_wait(void (*hook)())
{
    before_names_wait = hook;
}

void forget_listed_input()
{
    stdin_text.clear();
    stdin_at = 0;
    stdin_ended = false;
    before_names_wait = nullptr;
}

// The next name of the file list: the name arguments in order ("." when there
// are none), or the lines of standard input. Returns false when the list is
// exhausted.
bool next_listed_name(std::string& name)
{
    if (!run_ctx.files_from_stdin) {
        if (listed_next < run_opts.file_list.size()) {
            name = run_opts.file_list[listed_next++];
            return true;
        }
        if (run_opts.file_list.empty() && !listed_default_given) {
            listed_default_given = true;
            name.assign(1, '.');
            return true;
        }
        return false;
    }
    static std::string line;  // kept: its room serves every name
    for (;;) {
        poll_signals();
        if (!next_stdin_line(line))
            return false;
        if (line.empty())
            continue;
        if (line.size() > MAX_PATH_LEN) {
            // A cut name would name some other object: the line is left out.
            line.resize(MAX_PATH_LEN);
            report_message(135, line.c_str(), MAX_PATH_LEN);
            continue;
        }
        // A name ends at its first NUL, as a C string does.
        name.assign(line.c_str());
        return true;
    }
}

// Hand the listed names out from the first again. Returns nothing.
void rewind_listed_names()
{
    listed_next = 0;
    listed_default_given = false;
}

// ---------------------------------------------------------------------------
// Name matching for the reading modes

// True when this pass verifies the archive that the run has just written
// (-cd, -ci): every file in it was selected by the creation pass.
static bool verifying_creation()
{
    return run_opts.create_mode && session.pass_letter != 'c';
}

// True in the modes that compare paths as given: creation and estimate,
// and the verification of a creation, whose names were taken as given and
// whose archive holds the paths the walk made of them.
static bool paths_as_given()
{
    return session.pass_letter == 'c' || session.pass_letter == 'e' || verifying_creation();
}

// Mark a node visited, counting it once. Returns nothing.
static void mark_visited(name_node* node)
{
    if (!(node->flags & NODE_VISITED)) {
        node->flags |= NODE_VISITED;
        ++visited_count;
    }
}

// Match the rest of a path against node's subtree. A named node takes its
// own path and everything below it, even where other names continue below
// it. Returns 1 to 4.
static int match_node(name_node* node, const char* rest)
{
    mark_visited(node);
    bool named = (node->flags & NODE_NAMED) != 0;
    if (node->child == nullptr)
        return *rest == '\0' ? 2 : 3;
    if (*rest == '\0')
        return named ? 2 : 1;
    const char* end = strchr(rest, '/');
    std::string component = end ? std::string(rest, static_cast<size_t>(end - rest)) : std::string(rest);
    const char* next = end ? end + 1 : rest + strlen(rest);
    if (!component.empty()) {
        while (*next == '/')  // "a//b" names the same as "a/b"
            ++next;
    }
    int result = 4;
    for (name_node* child = node->child; child != nullptr; child = child->sibling) {
        if (component == child->text) {
            result = match_node(child, next);
            break;
        }
    }
    for (name_node* child = node->child; result == 4 && child != nullptr; child = child->sibling) {
        if (component == child->text)
            continue;
        const char* error = nullptr;
        int matched = wildmatch(component.c_str(), child->text, 0, &error);
        if (error != nullptr) {
            report_message(55, child->text, error);
            end_run();
        }
        if (matched) {
            wildcard_used = true;
            result = match_node(child, next);
        }
    }
    if ((result == 1 || result == 4) && named)
        result = 3;
    return result;
}

// The named node of the reading modes' top name: "." (or "./"), which
// stands for everything stored below "./" in every form MATCHLEVEL makes
// equal to it, and at MATCHLEVEL 2 also "/", which that level makes the
// same as "./". Returns the node, or nullptr when no such name was given.
static name_node* top_name_node(int level)
{
    for (name_node* child = tree_root.child; child != nullptr; child = child->sibling) {
        if (!(child->flags & NODE_NAMED))
            continue;
        if (strcmp(child->text, ".") == 0 || (level >= 2 && child->text[0] == '\0'))
            return child;
    }
    return nullptr;
}

// Match an archived path against the names given: tree matching, or with
// -PF (and E off) the listed names one after another. The verification of
// a creation takes every file, and marks only which names it met.
// Returns 1 to 5.
int name_match(file_info* file)
{
    const char* path = file->path != nullptr ? file->path : "";
    if (verifying_creation()) {
        match_node(&tree_root, path);
        return 3;
    }
    if (session.flat_list && !session.descend_named_directories) {
        if (!name_pending) {
            if (!next_listed_name(pending_name))
                return 5;
            name_pending = true;
        }
        bool same = paths_as_given() ? strcmp(path, pending_name.c_str()) == 0
                                     : same_path(path, pending_name.c_str(), gparams.MATCHLEVEL) == 1;
        if (same && is_selected(file)) {
            name_pending = false;
            return 3;
        }
        return 4;
    }
    name_node* top = nullptr;
    if (!paths_as_given()) {
        path = match_form(path, gparams.MATCHLEVEL);
        top = top_name_node(gparams.MATCHLEVEL);
    }
    int result = match_node(&tree_root, path);
    // Below the top name lies every path of the relative forms where
    // MATCHLEVEL makes them equal; at level 2 an absolute path is one of
    // them. At level 0 "." takes only what is stored as "./".
    if (top != nullptr && (result == 1 || result == 4) && gparams.MATCHLEVEL >= 1 &&
        (gparams.MATCHLEVEL >= 2 || path[0] != '/')) {
        mark_visited(top);
        result = 3;
    }
    // Paths below the top name may come anywhere in the archive, so the
    // pass never stops early while it is given.
    if (result == 4 && top == nullptr && node_count > 1 && visited_count >= node_count && !wildcard_used)
        result = 5;
    return result;
}

// Report the unvisited named nodes below node, whose paths continue path.
// Returns nothing.
static void report_leaves(const name_node* node, std::string& path, void (*reporter)(const char*))
{
    size_t base = path.size();
    for (; node != nullptr; node = node->sibling) {
        size_t text_len = strlen(node->text);
        if (base + text_len > static_cast<size_t>(MAX_PATH_LEN)) {
            report_message(37, path.c_str(), node->text);
            continue;
        }
        path.append(node->text);
        // "." is reported too: a name that met nothing, the default "." of a
        // verified creation included, must never pass for one that did.
        if ((node->flags & (NODE_VISITED | NODE_NAMED)) == NODE_NAMED)
            reporter(path.empty() ? "/" : path.c_str());
        if (node->child == nullptr) {
            // a leaf: nothing below it
        } else if (base + text_len + 1 > static_cast<size_t>(MAX_PATH_LEN)) {
            std::string lost = path + "/";
            report_message(37, lost.c_str(), node->child->text);
        } else {
            path.push_back('/');
            report_leaves(node->child, path, reporter);
        }
        path.resize(base);
    }
}

// After a read pass: call reporter for every name no path matched.
// Returns nothing.
void report_unmatched(void (*reporter)(const char* path))
{
    if (visited_count >= node_count)
        return;
    std::string path;
    report_leaves(tree_root.child, path, reporter);
}

// Clear the visited marks below node (siblings included). Returns nothing.
static void clear_node_marks(name_node* node)
{
    for (; node != nullptr; node = node->sibling) {
        node->flags &= ~NODE_VISITED;
        clear_node_marks(node->child);
    }
}

// Clear every visited mark, the visited count and the wildcard mark, so that
// a later pass starts afresh. Returns nothing.
void clear_marks()
{
    tree_root.flags &= ~NODE_VISITED;
    clear_node_marks(tree_root.child);
    visited_count = 0;
    wildcard_used = false;
    listed_next = 0;
    listed_default_given = false;
    name_pending = false;
}
