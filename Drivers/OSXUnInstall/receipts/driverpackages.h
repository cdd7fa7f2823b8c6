#ifndef RECEIPTS_DRIVERPACKAGES_H
#define RECEIPTS_DRIVERPACKAGES_H

// On Linux the package database is the driver's receipt: forgetting it purges the driver's
// Debian package and every package of ours that depends on it, and never another package.

#include <string>
#include <vector>

// Every package this project ships. Only these names are ever purged.
extern const char* const kOurPackages[];
extern const char* const kDriverPackage;

// One line of the package list: name, dpkg status ("installed", "config-files",
// "not-installed"...) and the package names its Pre-Depends and Depends mention.
struct ListedPackage {
    std::string name;
    std::string status;
    std::vector<std::string> dependsOn;
};

// Parses the output of dpkg-query with kListFormat; false on a line that does not fit it.
extern const char* const kListFormat;
bool parsePackageList(const std::string& text, std::vector<ListedPackage>* packages);

struct PurgePlan {
    // Ours to purge, each after every package of ours that depends on it.
    std::vector<std::string> purge;
    // Packages not ours, in use, that depend on one of them: while any is there, nothing is
    // purged.
    std::vector<std::string> foreignDependents;
};
PurgePlan planDriverPurge(const std::vector<ListedPackage>& packages);

// Purges what the plan says, under the package manager's lock, waiting at most lockWaitMs
// for it. Everything it does or fails to do goes to the system log and standard error.
// 0 when the driver's packages are gone (or were never there), else 3.
int forgetDriverReceipt(int lockWaitMs);

#endif
