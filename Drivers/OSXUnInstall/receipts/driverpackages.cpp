/*
 * Purges the driver package, and any of our packages that depend on it, through dpkg.
 * forgetDriverReceipt takes the package manager's lock and lists every package with dpkg-query.
 * parsePackageList reads that list and planDriverPurge chooses the packages. dpkg --purge runs
 * only when no other package in use depends on them. Results go to the system log and standard
 * error, and the lock is closed on every path once taken.
 */
#include "driverpackages.h"

#include "nvlog.h"
#include "packagetools.h"

#include <cerrno>
#include <cstdio>
#include <set>
#include <unistd.h>

// The null entry ends the list for isOurs.
const char* const kOurPackages[]
    = {"vesk-qm7-driver", "vesk-qm7-updater", "vesk-qm7-uninstaller", nullptr};
const char* const kDriverPackage = "vesk-qm7-driver";
// Four tab-separated fields per line, as parsePackageList requires: name, status, and the two
// dependency fields.
const char* const kListFormat = "${Package}\t${db:Status-Status}\t${Pre-Depends}\t${Depends}\n";

namespace {

// The whole package list of a large system is a few megabytes.
constexpr size_t kMaxListBytes = 64u << 20;
// Returned for every failure or refusal; success and "nothing to remove" both return 0.
constexpr int kCannotRemove = 3;

bool isOurs(const std::string& name)
{
    for (const char* const* p = kOurPackages; *p; ++p) {
        if (name == *p)
            return true;
    }
    return false;
}

// Neither removed nor only its configuration left: dpkg holds its dependencies to account.
bool inUse(const std::string& status)
{
    return status != "not-installed" && status != "config-files";
}

// Empty parts are kept: splitting "a\t\tb" on tab gives "a", "" and "b", and a trailing separator
// gives a last empty part.
std::vector<std::string> split(const std::string& text, const char* separators)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t end = text.find_first_of(separators, start);
        parts.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

// "a (>= 1), b:any | c [amd64]" -> a, b, c
void addNames(const std::string& field, std::vector<std::string>* names)
{
    for (const std::string& item : split(field, ",|")) {
        size_t begin = item.find_first_not_of(' ');
        // Items of blanks only, as an empty field gives, add nothing.
        if (begin == std::string::npos)
            continue;
        // A name ends at the first blank, version, qualifier or bracket, so "b:any" gives "b".
        size_t end = item.find_first_of(" (:[<", begin);
        names->push_back(item.substr(begin, end == std::string::npos ? end : end - begin));
    }
}

std::string joined(const std::vector<std::string>& names, const char* separator)
{
    std::string text;
    for (const std::string& n : names)
        text += (text.empty() ? "" : separator) + n;
    return text;
}

void report(int priority, const std::string& text)
{
    NVSysLog(priority, "%s", text.c_str());
    fprintf(stderr, "%s: %s\n", program_invocation_short_name, text.c_str());
}

} // namespace

bool parsePackageList(const std::string& text, std::vector<ListedPackage>* packages)
{
    // One malformed non-empty line fails the whole list. Blank lines, such as the one the final
    // newline leaves, are skipped.
    packages->clear();
    for (const std::string& line : split(text, "\n")) {
        if (line.empty())
            continue;
        std::vector<std::string> fields = split(line, "\t");
        if (fields.size() != 4 || fields[0].empty() || fields[1].empty())
            return false;
        ListedPackage p {fields[0], fields[1], {}};
        addNames(fields[2], &p.dependsOn);
        addNames(fields[3], &p.dependsOn);
        packages->push_back(std::move(p));
    }
    return true;
}

PurgePlan planDriverPurge(const std::vector<ListedPackage>& packages)
{
    // The driver and, round by round, the packages of ours that depend on one found so far.
    std::vector<std::string> found {kDriverPackage};
    std::set<std::string> known(found.begin(), found.end());
    // Repeats until a round adds nothing, so chains of any depth are found whatever the list
    // order.
    for (bool grew = true; grew;) {
        grew = false;
        for (const ListedPackage& p : packages) {
            // Not-installed packages never join, but ones with only their configuration left do.
            if (!isOurs(p.name) || known.count(p.name) || p.status == "not-installed")
                continue;
            for (const std::string& d : p.dependsOn) {
                if (known.count(d)) {
                    found.push_back(p.name);
                    known.insert(p.name);
                    grew = true;
                    break;
                }
            }
        }
    }

    PurgePlan plan;
    std::set<std::string> present, foreign;
    for (const ListedPackage& p : packages) {
        if (known.count(p.name) && p.status != "not-installed")
            present.insert(p.name);
        // Only packages still in use count against the plan.
        if (!isOurs(p.name) && inUse(p.status)) {
            for (const std::string& d : p.dependsOn) {
                if (known.count(d))
                    foreign.insert(p.name);
            }
        }
    }
    // found lists each dependent after what it depends on, so reversing it purges dependents
    // first. Example: if the updater depends on the driver and the uninstaller on the updater, the
    // order is uninstaller, updater, driver.
    for (auto i = found.rbegin(); i != found.rend(); ++i) {
        if (present.count(*i))
            plan.purge.push_back(*i);
    }
    // The set sorts the names and drops duplicates.
    plan.foreignDependents.assign(foreign.begin(), foreign.end());
    return plan;
}

int forgetDriverReceipt(int lockWaitMs)
{
    auto note = [](const std::string& text) { report(LOG_NOTICE, text); };
    auto passOn = [](const std::string& line) { report(LOG_INFO, line); };
    std::string why;
    int lock = lockPackageManager(lockWaitMs, note, &why);
    if (lock < 0) {
        report(LOG_ERR,
               std::string("could not remove ") + kDriverPackage + ": " + why
                   + "; nothing was removed");
        return kCannotRemove;
    }
    const std::vector<std::string> env = packageToolEnvironment();
    std::string list;
    int status
        = runPackageTool({"dpkg-query", "--show", std::string("--showformat=") + kListFormat}, env,
                         &list, kMaxListBytes, passOn, &why);
    std::vector<ListedPackage> packages;
    // A negative status keeps the reason runPackageTool left in why. A positive status is reported
    // as dpkg-query's exit status.
    if (status != 0 || !parsePackageList(list, &packages)) {
        if (status > 0)
            why = "dpkg-query exited with status " + std::to_string(status);
        else if (status == 0)
            why = "dpkg-query gave a list that cannot be read";
        report(LOG_ERR, "could not list the installed packages: " + why + "; nothing was removed");
        close(lock);
        return kCannotRemove;
    }

    PurgePlan plan = planDriverPurge(packages);
    int result = 0;
    if (plan.purge.empty()) {
        report(LOG_NOTICE,
               std::string("nothing to remove: ") + kDriverPackage + " is not installed");
    } else if (!plan.foreignDependents.empty()) {
        report(LOG_ERR,
               "not removing " + joined(plan.purge, ", ") + ": other packages depend on them ("
                   + joined(plan.foreignDependents, ", ") + "); nothing was removed");
        result = kCannotRemove;
    } else {
        report(LOG_NOTICE, "removing " + joined(plan.purge, ", "));
        std::vector<std::string> argv {"dpkg", "--purge"};
        argv.insert(argv.end(), plan.purge.begin(), plan.purge.end());
        // Nothing is captured here; each output line goes to passOn.
        status = runPackageTool(argv, env, nullptr, 0, passOn, &why);
        if (status == 0) {
            report(LOG_NOTICE, "removed " + joined(plan.purge, ", "));
        } else {
            if (status > 0)
                why = "dpkg exited with status " + std::to_string(status);
            report(LOG_ERR, "could not remove " + joined(plan.purge, ", ") + ": " + why);
            result = kCannotRemove;
        }
    }
    close(lock);
    return result;
}
