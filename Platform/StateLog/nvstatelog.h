#ifndef NVSTATELOG_H
#define NVSTATELOG_H

// Records kept in the user's state folder: one JSON object a line, appended. Each writer
// holds the file's lock (flock) for its line, so lines of several writers never interleave;
// a line cut short (a full disk, a file-size limit) is taken back, so a line is either whole
// or absent, and one left cut by a writer that died is ended before the next line. Nothing
// here throws.

#include <json-glib/json-glib.h>

#include <string>

// $XDG_STATE_HOME/<folder>/<name>; a relative or empty $XDG_STATE_HOME counts as unset, and
// the default is ~/.local/state. Empty when no home folder is known.
std::string NVStateFilePath(const char* folder, const char* name);

// Appends the object as one line, creating the file (0600) and its missing folders (0700);
// synced: the line is on the disk (fdatasync) before this returns. False when anything
// fails, the file then as it was; error then says why.
bool NVStateLogAppend(const std::string& path, JsonObject* object, std::string* error,
                      bool synced = false);

#endif
