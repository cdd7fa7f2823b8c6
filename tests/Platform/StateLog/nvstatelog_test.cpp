#include "nvstatelog.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json_lines.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace {

JsonObject* lineWith(const char* text, gint64 number) {
    JsonObject* object = json_object_new();
    json_object_set_string_member(object, "text", text);
    json_object_set_int_member(object, "n", number);
    return object;
}

TEST(NVStateLog, PathFollowsXdgStateHome) {
    ScopedEnv home("HOME", "/home/someone");
    const struct {
        const char* state;   // null: unset
        const char* path;
    } rows[] = {
        {"/var/state", "/var/state/app/f.jsonl"},
        {nullptr, "/home/someone/.local/state/app/f.jsonl"},
        {"", "/home/someone/.local/state/app/f.jsonl"},
        {"relative/state", "/home/someone/.local/state/app/f.jsonl"},
    };
    for (const auto& row : rows) {
        ScopedEnv state("XDG_STATE_HOME", row.state);
        EXPECT_EQ(NVStateFilePath("app", "f.jsonl"), row.path) << (row.state ? row.state : "unset");
    }
}

TEST(NVStateLog, AppendsWholeLinesInPrivateFolders) {
    TempDir tmp;
    const std::string path = tmp.path() + "/state/deep/app/log.jsonl";
    // Text that a hand-made writer would get wrong.
    const char* awkward = "quote \" back\\slash\nnew line\ttab \x01 caf\xc3\xa9";
    std::string error;
    JsonObject* first = lineWith(awkward, 1);
    JsonObject* second = lineWith("two", 2);
    ASSERT_TRUE(NVStateLogAppend(path, first, &error)) << error;
    ASSERT_TRUE(NVStateLogAppend(path, second, &error)) << error;
    json_object_unref(first);
    json_object_unref(second);

    JsonLines lines(path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(jsonText(lines[0], "text"), awkward);
    EXPECT_EQ(json_object_get_int_member(lines[0], "n"), 1);
    EXPECT_EQ(jsonText(lines[1], "text"), "two");

    for (const char* folder : {"/state", "/state/deep", "/state/deep/app"}) {
        struct stat info {};
        ASSERT_EQ(stat((tmp.path() + folder).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
    }
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Writers that each open the file and append never split or mix each other's lines.
TEST(NVStateLog, ConcurrentWritersNeverInterleave) {
    TempDir tmp;
    const std::string path = tmp.path() + "/app/log.jsonl";
    const std::string longText(5000, 'x');   // more than a pipe's atomic write
    auto writer = [&](gint64 base) {
        for (int i = 0; i < 200; ++i) {
            JsonObject* line = lineWith(longText.c_str(), base + i);
            NVStateLogAppend(path, line, nullptr);
            json_object_unref(line);
        }
    };
    std::thread a(writer, 0), b(writer, 1000);
    a.join();
    b.join();

    JsonLines lines(path);
    EXPECT_EQ(lines.size(), 400u);
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(jsonText(lines[i], "text"), longText) << i;
}

std::vector<std::string> linesOf(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Appends in a child process whose files may grow to `limit` bytes only. The child's exit
// status: 0 when the append failed and said it could not write, 1 when it reported success,
// 2 when it failed for another reason; a signal when the limit ended it.
int appendUnderFileSizeLimit(const std::string& path, off_t limit) {
    const pid_t child = fork();
    if (child == 0) {
        const rlimit cap{rlim_t(limit), rlim_t(limit)};
        if (setrlimit(RLIMIT_FSIZE, &cap) != 0)
            _exit(3);
        JsonObject* line = lineWith(std::string(300, 'x').c_str(), 2);
        std::string error;
        const bool ok = NVStateLogAppend(path, line, &error, true);
        _exit(ok ? 1 : error.rfind("cannot write " + path + ": File too large", 0) == 0 ? 0 : 2);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

// A write cut short by a file-size limit (or a full disk) leaves the file as it was, and ends
// no process; a line left cut by a writer that died is ended before the next one. Either way
// the next line is whole and parses.
TEST(NVStateLog, ACutLineCostsOnlyItself) {
    const std::string first = "{\"text\":\"one\",\"n\":1}";
    const std::string third = "{\"text\":\"three\",\"n\":3}";
    const std::string fragment = "{\"text\":\"cut";
    const struct {
        const char* name;
        off_t room;   // bytes the limited writer may add; negative: a fragment is left instead
    } rows[] = {{"cut mid-line", 40}, {"no room at all", 0}, {"left cut by a writer that died", -1}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir tmp;
        const std::string path = tmp.path() + "/app/log.jsonl";
        JsonObject* line = lineWith("one", 1);
        ASSERT_TRUE(NVStateLogAppend(path, line, nullptr));
        json_object_unref(line);
        const std::string before = readFile(path);

        std::vector<std::string> expected = {first, third};
        if (row.room >= 0) {
            const int status = appendUnderFileSizeLimit(path, off_t(before.size()) + row.room);
            ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
            EXPECT_EQ(WEXITSTATUS(status), 0);
            EXPECT_EQ(readFile(path), before) << "the file as it was";
        } else {
            std::ofstream(path, std::ios::app) << fragment;
            expected.insert(expected.begin() + 1, fragment);
        }

        line = lineWith("three", 3);
        std::string error;
        EXPECT_TRUE(NVStateLogAppend(path, line, &error, true)) << error;
        json_object_unref(line);
        EXPECT_EQ(linesOf(path), expected);
    }
}

TEST(NVStateLog, UnwritablePlaceIsReported) {
    TempDir tmp;
    std::ofstream(tmp.path() + "/file") << "not a folder";
    const struct {
        std::string path;
        const char* reason;
    } rows[] = {
        {tmp.path() + "/file/app/log.jsonl", "cannot create"},
        {tmp.path() + "/file/log.jsonl", "cannot create"},
        {"relative/log.jsonl", "no state folder"},
        {"", "no state folder"},
    };
    for (const auto& row : rows) {
        JsonObject* line = lineWith("x", 0);
        std::string error;
        EXPECT_FALSE(NVStateLogAppend(row.path, line, &error)) << row.path;
        EXPECT_NE(error.find(row.reason), std::string::npos) << error;
        json_object_unref(line);
    }
}

}  // namespace
