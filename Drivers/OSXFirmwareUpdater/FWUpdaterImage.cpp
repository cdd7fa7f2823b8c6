// The shipped firmware image: an 8-byte ASCII version header and a 6144-byte payload.

#include <glib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "FWUpdater.h"
#include "FWUpdaterDefines.h"
#include "nvbundle.h"
#include "nvstring.h"

namespace {

// The Info.plist key the build writes the image's digest under.
const char kDigestKey[] = "FWImageSHA256";

std::string imagePath() { return NVBundleCopyResourcePath("tz_qm7_v141", "bin"); }

// The whole image file; "" when it cannot be read.
std::string readImageFile() {
    std::string path = imagePath();
    std::ifstream in(path, std::ios::binary);
    if (path.empty() || !in)
        return std::string();
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Lower-case hex SHA-256; "" for no bytes.
std::string sha256Hex(const std::string& bytes) {
    if (bytes.empty())
        return std::string();
    gchar* hex = g_compute_checksum_for_data(
        G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string digest(hex ? hex : "");
    g_free(hex);
    return digest;
}

// Every read of the image lands here, so the pointer handed out always shows the last file.
char resourceGeneral[kFWResourceBufferSize];

// A header byte is a digit by position only; nothing checks it is one.
int digit(const char* image, int offset) { return uint8_t(image[offset] - 0x30); }

// The header fields of the version record, all but the minor number.
void takeHeader(const char* image, NxVersion& version) {
    version.mMajor = digit(image, 0);
    version.mRevision = 10 * digit(image, 1) + digit(image, 2);
    version.mStage = digit(image, 3);
    version.mBuild = 100 * digit(image, 4) + 10 * digit(image, 5) + digit(image, 6);
    version.mKernel = image[7];
}

}  // namespace

const char* loadSingleBinResource() {
    std::string path = imagePath();
    if (path.empty())
        return nullptr;
    FILE* file = fopen(path.c_str(), "rb");
    if (!file)
        return nullptr;
    size_t got = fread(resourceGeneral, 1, sizeof(resourceGeneral), file);
    fclose(file);
    // A short file would leave part of the payload from an earlier read (or zero): such
    // an image must never reach the device.
    if (got < size_t(kFWImageHeaderSize + kFWImageSize))
        return nullptr;
    return resourceGeneral;
}

const char* loadBinResource(int index) {
    (void)index;   // there is one image
    return loadSingleBinResource();
}

bool shippedImageVersion(NxVersion& version) {
    memset(&version, 0, sizeof(version));
    const char* image = loadSingleBinResource();
    if (!image)
        return false;
    takeHeader(image, version);
    version.mMinor = 15;
    return true;
}

bool initFileversion(char* text) {
    NxVersion version;
    if (!shippedImageVersion(version)) {
        strcpy(text, "1.00");
        return false;
    }
    strcpy(text, FWImageVersionText(version).c_str());
    return true;
}

std::string FWImageVersionText(NxVersion version) {
    FWMakeVersionStringNORVANE(version);
    std::string text = version.mText;
    text += " (k";
    if (version.mKernel)   // a zero tag ends the text; the ")" takes its place
        text += version.mKernel;
    text += ")";
    return text;
}

std::string expectedImageDigest() { return NVBundleGetInfoString(kDigestKey); }

std::string shippedImageDigest() { return sha256Hex(readImageFile()); }

bool FWUpdater::checkImage() {
    // The file is read once: what is hashed is what is compared with the payload held.
    const std::string bytes = readImageFile();
    const std::string digest = sha256Hex(bytes);
    {
        std::lock_guard<std::mutex> hold(mDigestLock);
        mCheckedDigest = digest;
    }
    const std::string expected = expectedImageDigest();
    const char* problem = nullptr;
    if (digest.empty())
        problem = "the image cannot be read";
    else if (expected.empty())
        problem = "the bundle records no digest for it";
    else if (g_ascii_strcasecmp(digest.c_str(), expected.c_str()) != 0)
        problem = "its SHA-256 differs from the one recorded at build time";
    else if (bytes.size() < size_t(kFWImageHeaderSize + kFWImageSize) ||
             memcmp(bytes.data() + kFWImageHeaderSize, mImage, kFWImageSize) != 0)
        problem = "it changed since it was loaded";
    if (!problem)
        return true;
    reportDetail("Firmware image refused: %s.", problem);
    return false;
}

std::string FWUpdater::checkedImageDigest() const {
    std::lock_guard<std::mutex> hold(mDigestLock);
    return mCheckedDigest;
}

bool FWUpdater::initFileversion(char* text) { return ::initFileversion(text); }

bool FWUpdater::loadRom(const char* image) {
    mImageSize = 0;
    if (mImage)
        memset(mImage, 0, kFWImageSize);
    if (!image || image[0] == 0 || !mImage)
        return false;
    mImageSize = kFWImageSize;
    memcpy(mImage, image + kFWImageHeaderSize, kFWImageSize);
    takeHeader(image, mFileVersion);
    return true;
}

void FWUpdater::populateFirmwareList() {}

void FWUpdater::OnSelchangeComboFirmware() {}
