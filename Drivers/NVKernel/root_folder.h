#ifndef NVK_ROOT_FOLDER_H
#define NVK_ROOT_FOLDER_H

// The daemon's root folder: what a daemon leaves there, and its removal. Nothing is followed
// through a link; nothing the daemon did not make is ever deleted.

#include <string>

namespace nvk {

// Removes `path` and, for a folder, everything in it, links as links.
void removeTree(const std::string& path);

// True when everything in `folder` is what a daemon of this kind leaves in its root when it
// dies without cleaning up: the control socket and the class folders; entry folders, staged
// or going; their properties and sockets; all of it this user's and none of it a link. Else
// `foreign` names the first thing that is not, as a path below `folder` ("." names none).
bool onlyDaemonMade(const std::string& folder, std::string* foreign);

} // namespace nvk

#endif
