// list and status: the units the driver service reports and the image they are compared with.

#include <cstdio>
#include <string>

#include "FWCommands.h"

namespace {

// Keeps the low 16 bits as four zero-padded hex digits, so 0x12 gives "0x0012". That is six
// characters plus the terminator in the 8-byte buffer.
std::string hex4(unsigned value) {
    char text[8];
    snprintf(text, sizeof text, "0x%04x", value & 0xFFFF);
    return text;
}

// Returns a new object. Adding it with the json-glib array or member setters passes ownership to
// the container.
JsonObject* unitJson(const FWUnit& unit) {
    JsonObject* object = json_object_new();
    json_object_set_int_member(object, "entry_id", unit.entryId);
    json_object_set_int_member(object, "vendor_id", unit.vendorId);
    json_object_set_int_member(object, "product_id", unit.productId);
    FWJsonSetTextOrNull(object, "version", unit.version);
    json_object_set_boolean_member(object, "image_suits", unit.imageSuits);
    json_object_set_boolean_member(object, "would_change", unit.imageChanges);
    json_object_set_boolean_member(object, "selected", unit.selected);
    return object;
}

JsonObject* imageJson(const FWImageInfo& image) {
    JsonObject* object = json_object_new();
    FWJsonSetTextOrNull(object, "version", image.version);
    FWJsonSetTextOrNull(object, "sha256", image.sha256);
    json_object_set_boolean_member(object, "digest_matches", image.digestMatches);
    return object;
}

}  // namespace

// Wraps the text in ANSI green or red and a reset, only when o.colour accepts the output
// descriptor.
std::string FWPainted(const FWCommandOutput& o, const std::string& text, bool good) {
    if (!o.colour(o.io().out))
        return text;
    return std::string(good ? "\033[32m" : "\033[31m") + text + "\033[0m";
}

// A refused folder gives kExitPermission. An absent service, or a served one with no unit, gives
// kExitNoUnit.
int FWFailNoUnit(const FWCommandOutput& o, const FWScan& scan) {
    switch (scan.service) {
    case FWServiceState::refused:
        return o.fail(kExitPermission, "permission refused on the driver service at " + scan.root);
    case FWServiceState::notServed:
        return o.fail(kExitNoUnit, "no driver service at " + scan.root + " (is nvkerneld running?)");
    case FWServiceState::served:
        break;
    }
    return o.fail(kExitNoUnit, "no VESK:QM7 unit is connected");
}

// Worked example: entry 7, vendor 0x12, product 0x34, readable at "1.4.0 (kA)", suiting image that
// changes it, selected. Result: "entry 7  vendor 0x0012  product 0x0034  firmware 1.4.0 (kA)
// image would update it  (update takes this one)".
std::string FWUnitLine(const FWUnit& unit) {
    std::string line = "entry " + std::to_string(unit.entryId) + "  vendor " +
                       hex4(unit.vendorId) + "  product " + hex4(unit.productId) + "  firmware " +
                       (unit.readable ? unit.version : std::string("(unreadable)"));
    // Unreadable units get no verdict, since the two image flags are set only after a version was
    // read.
    if (unit.readable)
        line += !unit.imageSuits ? "  image does not suit it"
                : unit.imageChanges ? "  image would update it"
                                    : "  already on the image's version";
    return line + (unit.selected ? "  (update takes this one)" : "");
}

int FWRunList(const FWCommandOutput& o) {
    const FWScan scan = FWScanUnits();
    // No units is a failure only when the service is not served. When it is served, the notice
    // below prints and the exit code is kExitOk.
    if (scan.units.empty() && scan.service != FWServiceState::served)
        return FWFailNoUnit(o, scan);
    JsonArray* units = json_array_new();
    for (const FWUnit& unit : scan.units) {
        json_array_add_object_element(units, unitJson(unit));
        if (!o.json())
            o.out(FWUnitLine(unit) + "\n");
    }
    if (!o.json() && scan.units.empty())
        o.out("No VESK:QM7 unit is connected.\n");
    JsonObject* root = json_object_new();
    json_object_set_array_member(root, "units", units);
    json_object_set_object_member(root, "image", imageJson(scan.image));
    return o.document(root, kExitOk);
}

int FWRunStatus(const FWCommandOutput& o) {
    const FWScan scan = FWScanUnits();
    // Only the selected unit is shown. A scan whose units are all unreadable has none and fails
    // here.
    const FWUnit* unit = scan.selected();
    if (!unit)
        return FWFailNoUnit(o, scan);
    if (!o.json()) {
        o.out("unit:   " + FWUnitLine(*unit) + "\n");
        o.out("image:  " + (scan.image.present ? scan.image.version : std::string("(none)")) + "\n");
        // An empty digest never matches, so an unreadable file shows "(unreadable)" together with
        // the mismatch note.
        o.out("sha256: " + (scan.image.sha256.empty() ? std::string("(unreadable)") : scan.image.sha256) +
              (scan.image.digestMatches ? "  (as recorded at build time)"
                                        : "  (DOES NOT match the build's record)") +
              "\n");
    }
    JsonObject* root = json_object_new();
    json_object_set_object_member(root, "unit", unitJson(*unit));
    json_object_set_object_member(root, "image", imageJson(scan.image));
    return o.document(root, kExitOk);
}
