#ifndef RECEIPTS_PACKAGETOOLS_H
#define RECEIPTS_PACKAGETOOLS_H

// Working with the Debian package manager as one of its front ends: holding its locks and
// running its tools (dpkg-query, dpkg) with a fixed environment, their output passed on
// line by line.

#include <functional>
#include <string>
#include <vector>

using LineSink = std::function<void(const std::string& line)>;

// dpkg's database folder: DPKG_ADMINDIR when set, as dpkg itself reads it, else
// /var/lib/dpkg.
std::string dpkgAdminDir();

// Takes the front-end lock of dpkg's database and holds it until the returned descriptor is
// closed; then waits until dpkg's own database lock is free, so that dpkg started with
// DPKG_FRONTEND_LOCKED can take it. Waits at most waitMs in all, telling note() once who it
// waits for. -1 and the reason in *why when the locks stayed busy or cannot be opened.
int lockPackageManager(int waitMs, const LineSink& note, std::string* why);

// The environment the package manager's tools run in: PATH, HOME, LOGNAME, USER, SHELL and
// DPKG_ADMINDIR as this program has them (PATH defaults to the system's), no prompts, plain
// messages, and dpkg told that its front-end lock is held by us.
std::vector<std::string> packageToolEnvironment();

// Runs argv (argv[0] looked up on this program's PATH) in env, with /dev/null as standard
// input and default signal handling. Every line of its standard error, and of its standard
// output unless captured is given, goes to line(); captured takes standard output, up to
// maxCaptured bytes. Waits for the tool itself to end, not for what it leaves running.
// Returns its exit status, or -1 with the reason in *why when it could not start, was killed
// or wrote more than maxCaptured bytes.
int runPackageTool(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   std::string* captured, size_t maxCaptured, const LineSink& line,
                   std::string* why);

#endif
