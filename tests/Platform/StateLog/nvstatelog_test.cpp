#include "nvstatelog.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <thread>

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
