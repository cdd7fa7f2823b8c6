#ifndef FWUNITSCAN_H
#define FWUNITSCAN_H

// The units the driver service reports now, read once without taking any into use, and
// the shipped image they are compared with.

#include <cstdint>
#include <string>
#include <vector>

struct FWUnit {
    uint32_t entryId = 0;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    bool readable = false;      // opened and its version read
    std::string version;        // as the window shows it: "1.4.0 (kA)"
    bool imageSuits = false;    // same kernel tag as the image
    bool imageChanges = false;  // the image's version differs from the unit's
    bool selected = false;      // the one an update takes
};

struct FWImageInfo {
    bool present = false;
    std::string version;        // "1.4.1 (kA)"
    std::string sha256;         // of the file as it is now
    bool digestMatches = false; // against the one recorded at build time
};

// What stands behind a scan that found no unit.
enum class FWServiceState { served, notServed, refused };

struct FWScan {
    std::vector<FWUnit> units;
    FWImageInfo image;
    FWServiceState service = FWServiceState::served;
    std::string root;           // the driver service's folder
    const FWUnit* selected() const;
};

FWScan FWScanUnits();

#endif
