/*
 * Holds, as inline constants shared by every including test, the exact status texts a flash job is
 * checked against; the include guard keeps a second include from defining them again.
 */
#ifndef FLASH_TEXTS_H
#define FLASH_TEXTS_H

// The status texts a flash job shows, as the flash tests expect them.

#include <string>

inline const std::string kBase = "Current firmware version is 1.4.0 (kA)";
inline const std::string kFailed = "Failed updating firmware. Unplug the device now.";
inline const std::string kUnplug = "Unplug the device now";
inline const std::string kPlugIn = "plug in the device again...";
inline const std::string kNoDevice = "Device not detected.";
inline const std::string kSuccess = "Update to version 1.4.1 successful. Unplug the device now.";
inline const std::string kNotSuitable =
    "This update is not suitable for your device.\nPlease contact your manufacturer.";
// Breaks its line with \r\n rather than the \n of kNotSuitable, and an exact comparison needs
// those bytes.
inline const std::string kNoReturn =
    "Failed verifying firmware update.\r\nUnplug the device and retry.";
inline const std::string kVersionDiffers = "Update failed. Unplug the device now.";

#endif
