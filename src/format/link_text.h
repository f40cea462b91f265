// The conventions of symbolic-link contents, conditional links (two
// targets, one per universe) included.
#pragma once

// True when text is a conditional symbolic link " N:path M:path".
bool iscondlink(const char* text);
// The target a link with these contents points to (the universe-2 path of a
// conditional link). The result may be the routine's buffer, valid until
// its next call.
const char* univlink(const char* text);
// The contents as listings show them (" att:%s ucb:%s" for a conditional
// link). The result may be the routine's buffer, valid until its next call.
const char* namelink(const char* text);
