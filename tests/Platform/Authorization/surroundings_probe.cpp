// A tool for the authorization tests: writes what it was started with to the file
// <argv[1]> (through a temporary file, so the file appears whole):
//   env <NAME=value>   one line per environment entry
//   cwd <path>
//   fd <n>             one line per open descriptor

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv)
{
    if (argc != 2)
        return 64;
    std::string text;
    for (char** e = environ; *e; ++e)
        text += std::string("env ") + *e + "\n";
    char cwd[4096];
    text += std::string("cwd ") + (getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.' && atoi(e->d_name) != dirfd(d))
                text += std::string("fd ") + e->d_name + "\n";
        }
        closedir(d);
    }
    std::string temp = std::string(argv[1]) + ".part";
    FILE* out = fopen(temp.c_str(), "w");
    if (!out)
        return 1;
    fputs(text.c_str(), out);
    if (fclose(out) != 0 || rename(temp.c_str(), argv[1]) != 0)
        return 1;
    return 0;
}
