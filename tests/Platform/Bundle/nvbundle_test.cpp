/*
 * Checks the bundle lookups against a throwaway folder. Before each BundleTest case, SetUp makes a
 * fresh /tmp directory with a Resources folder holding a typed file, an untyped file and a
 * subfolder, and makes it the main bundle path. TearDown sets the path back to empty and removes
 * the folder. The cases expect resource names and types joined with a dot, an empty result for
 * anything that is not a plain file there, and an identifier only from a string value in a
 * dictionary Info.plist. With an empty path, the bundle is expected under a share folder beside
 * the executable.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "nvbundle.h"

namespace {

class BundleTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the Xs in place, so after the check pattern holds the new folder's
        // path.
        char pattern[] = "/tmp/nvbundle-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        mDir = pattern;
        ASSERT_EQ(system(("mkdir -p " + mDir + "/Resources/sub").c_str()), 0);
        std::ofstream(mDir + "/Resources/tz_qm7_v141.bin") << "14100A";
        std::ofstream(mDir + "/Resources/README") << "x";
        NVBundleSetMainBundlePath(mDir);
    }
    void TearDown() override {
        // Emptied before removal, so that no later test resolves resources in a folder that no
        // longer exists.
        NVBundleSetMainBundlePath("");
        ASSERT_EQ(system(("rm -rf " + mDir).c_str()), 0);
    }
    // The ofstream truncates, so each call replaces Info.plist whole and the identifier test can
    // rewrite it between checks.
    void writeInfo(const std::string& text) { std::ofstream(mDir + "/Info.plist") << text; }
    std::string mDir;
};

}  // namespace

TEST_F(BundleTest, ResourcesByNameAndType) {
    EXPECT_EQ(NVBundleCopyResourcePath("tz_qm7_v141", "bin"), mDir + "/Resources/tz_qm7_v141.bin");
    EXPECT_EQ(NVBundleCopyResourcePath("README", ""), mDir + "/Resources/README");
    EXPECT_EQ(NVBundleCopyResourcePath("README", nullptr), mDir + "/Resources/README");
    EXPECT_EQ(NVBundleCopyResourcePath("tz_qm7_v141", "png"), "");
    EXPECT_EQ(NVBundleCopyResourcePath("sub", ""), "");          // folders are not resources
    EXPECT_EQ(NVBundleCopyResourcePath("", "bin"), "");
    EXPECT_EQ(NVBundleCopyResourcePath(nullptr, "bin"), "");
}

TEST_F(BundleTest, IdentifierFromInfoPlist) {
    EXPECT_EQ(NVBundleGetIdentifier(), "");                       // no Info.plist
    writeInfo("not a property list");
    EXPECT_EQ(NVBundleGetIdentifier(), "");
    writeInfo("<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>");
    EXPECT_EQ(NVBundleGetIdentifier(), "");
    writeInfo("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
              "<key>CFBundleIdentifier</key><integer>3</integer></dict></plist>");
    EXPECT_EQ(NVBundleGetIdentifier(), "");
    writeInfo("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
              "<key>CFBundleIdentifier</key><string>com.example.tool</string></dict></plist>");
    EXPECT_EQ(NVBundleGetIdentifier(), "com.example.tool");
    EXPECT_EQ(NVBundleGetInfoString("CFBundleIdentifier"), "com.example.tool");
    EXPECT_EQ(NVBundleGetInfoString("CFBundleName"), "");        // another key is not there
}

TEST(BundleLocation, FollowsTheExecutable) {
    NVBundleSetMainBundlePath("");
    std::string path = NVBundleGetMainBundlePath();
    EXPECT_NE(path.find("/../share/vesk-qm7/nvbundle_tests"), std::string::npos) << path;
}
