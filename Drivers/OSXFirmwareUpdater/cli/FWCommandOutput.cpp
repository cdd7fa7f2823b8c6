/*
 * Maps flash outcomes to exit codes and writes the command's output. Plain text goes through a
 * write loop to the descriptors held in FWCommandIO. With --json, one pretty-printed document goes
 * to standard output, either built by fail() or handed to document(). Terminal and colour checks
 * call isatty on those same held descriptors.
 */
#include "FWCommandOutput.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

FWExitCode FWExitCodeFor(FWFlashOutcome outcome) {
    struct Row {
        FWFlashOutcome outcome;
        FWExitCode code;
    };
    // versionMismatch counts as a failed write (74), not as a refused image.
    static const Row kRows[] = {
        {FWFlashOutcome::success, kExitOk},
        {FWFlashOutcome::versionMismatch, kExitWriteFailed},
        {FWFlashOutcome::notSuitable, kExitOther},
        {FWFlashOutcome::inUse, kExitTryLater},
        {FWFlashOutcome::writeFailed, kExitWriteFailed},
        {FWFlashOutcome::noReturn, kExitNoReturn},
        {FWFlashOutcome::noDevice, kExitNoUnit},
        {FWFlashOutcome::noImage, kExitImageRefused},
        {FWFlashOutcome::powerTooLow, kExitTryLater},
    };
    for (const Row& row : kRows)
        if (row.outcome == outcome)
            return row.code;
    // An outcome missing from the table falls back to 70.
    return kExitOther;
}

FWCommandOutput::FWCommandOutput(const FWCommandIO& io, bool json) : mIO(io), mJson(json) {}

bool FWCommandOutput::inIsTerminal() const { return isatty(mIO.in) == 1; }

bool FWCommandOutput::errIsTerminal() const { return isatty(mIO.err) == 1; }

bool FWCommandOutput::colour(int fd) const {
    const char* no = getenv("NO_COLOR");
    return isatty(fd) == 1 && !(no && *no);
}

void FWCommandOutput::write(int fd, const std::string& text) {
    size_t done = 0;
    // Loops because write may take only part of the text; EINTR retries, while 0 or any other
    // error drops the rest without a word.
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;   // a closed pipe: nobody is reading any more
        done += size_t(n);
    }
}

int FWCommandOutput::document(JsonObject* root, int code) const {
    if (mJson) {
        // The node takes its own reference on root, and unref of the node drops only that one.
        // Root is still released below in both modes, so the caller gives up root either way.
        JsonNode* node = json_node_init_object(json_node_alloc(), root);
        gchar* text = json_to_string(node, TRUE);
        out(std::string(text) + "\n");
        g_free(text);
        json_node_unref(node);
    }
    json_object_unref(root);
    return code;
}

int FWCommandOutput::fail(int code, const std::string& message) const {
    if (!mJson) {
        err("vesk-qm7-update: " + message + "\n");
        return code;
    }
    JsonObject* error = json_object_new();
    json_object_set_int_member(error, "code", code);
    json_object_set_string_member(error, "message", message.c_str());
    JsonObject* root = json_object_new();
    json_object_set_object_member(root, "error", error);
    return document(root, code);
}

void FWJsonSetTextOrNull(JsonObject* object, const char* name, const std::string& text) {
    if (text.empty())
        json_object_set_null_member(object, name);
    else
        json_object_set_string_member(object, name, text.c_str());
}
