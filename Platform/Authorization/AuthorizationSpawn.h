#ifndef NV_AUTHORIZATION_SPAWN_H
#define NV_AUTHORIZATION_SPAWN_H

// Starting what runs as root the way pkexec starts its target: working folder /, a fixed
// minimal environment, default signal handling, no descriptor past standard error. The
// layer starts its helper through this when it is root already, and the helper starts
// every tool through it, so a tool gets the same surroundings on either path.

#include <sys/types.h>

// PATH fixed, nothing a shell or the dynamic loader would read from the caller
// (BASH_ENV, ENV, IFS, LD_*...).
extern const char* const kAuthFixedEnvironment[];

// Starts argv[0] (an absolute path) with the null-terminated argv; stdinFd, when >= 0,
// becomes its standard input, else it keeps the caller's. Returns 0 once the program runs
// (*pid set), else the errno of the failed start (*pid is -1, the child already reaped).
// Safe to call from a process with threads: the child does only async-signal-safe calls.
int authSpawnFixed(char* const* argv, int stdinFd, pid_t* pid);

// True when both paths name the same existing file (device and inode): how an installed
// program is told from a copy elsewhere, whatever path reached it.
bool authSameFile(const char* a, const char* b);

#endif
