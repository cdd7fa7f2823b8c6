#ifndef FWFLASHOUTCOME_H
#define FWFLASHOUTCOME_H

// How a flash job ended, one value for each outcome the user can be shown. The job returns
// it; the record, the window and the command all take it from there.
enum class FWFlashOutcome {
    success,           // the device reports the image's version
    versionMismatch,   // it came back with another version
    notSuitable,       // the image is for another kernel
    inUse,             // the device could not be prepared
    writeFailed,       // a page failed to write, read back or verify
    noReturn,          // it did not come back after the unplug
    noDevice,          // no device, or none left to write to
    noImage,           // no image loaded, or the image does not match its recorded digest
    powerTooLow,       // on battery and too low to risk it: nothing was sent
};

// The outcome's name in the record, one per row of the flash procedure's failure table:
// "success", "version-mismatch", … A job without an image shares the row of no device.
const char* FWOutcomeName(FWFlashOutcome outcome);

#endif
