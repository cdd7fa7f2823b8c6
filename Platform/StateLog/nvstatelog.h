#ifndef NVSTATELOG_H
#define NVSTATELOG_H

// Records kept in the user's state folder: one JSON object a line, appended. Each line is
// one write on a descriptor opened with O_APPEND, so lines of several writers never
// interleave, and a line is either whole or absent. Nothing here throws.

#include <json-glib/json-glib.h>

#include <string>

// $XDG_STATE_HOME/<folder>/<name>; a relative or empty $XDG_STATE_HOME counts as unset, and
// the default is ~/.local/state. Empty when no home folder is known.
std::string NVStateFilePath(const char* folder, const char* name);

// Appends the object as one line, creating the file (0600) and its missing folders (0700).
// False when anything fails; error then says why.
bool NVStateLogAppend(const std::string& path, JsonObject* object, std::string* error);

#endif
