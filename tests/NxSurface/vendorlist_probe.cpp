// A second application on the remembered device list:
//   vendorlist_probe <bundle> list        prints the identifier of each remembered unit in
//                                         hexadecimal, one a line
//   vendorlist_probe <bundle> add-forever adds units "u<n+1>", "u<n+2>"… (n: the length of the
//                                         list found) until killed; each carries padding so
//                                         that every store takes a while; says "storing"
//                                         as each store writes
//   vendorlist_probe <bundle> add NAME N  adds the unit NAME with identifier N to the list
//   vendorlist_probe <bundle> set KEY TEXT
//                                         stores the string TEXT under KEY in the domain;
//                                         says "busy" when it finds the store's lock held
//   vendorlist_probe <bundle> set-held KEY TEXT
//                                         the same, but once it holds the lock and has
//                                         re-read the file it says "storing" and holds on
//                                         until its standard input ends
// <bundle> is the main bundle folder (its Info.plist names the preference domain); the
// preferences live in $XDG_CONFIG_HOME.

#include "VendorList.h"

#include "halvorne_units.h"
#include "nvbundle.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

std::vector<uint8_t> uidBytes(uint64_t n)
{
    std::vector<uint8_t> uid(8);
    for (int i = 0; i < 8; ++i)
        uid[i] = static_cast<uint8_t>(n >> (8 * i));
    return uid;
}

bool gHold = false;

void tellStage(const char* stage)
{
    printf("%s\n", stage);
    fflush(stdout);
    char c;
    if (gHold && strcmp(stage, "storing") == 0)
        while (read(STDIN_FILENO, &c, 1) > 0) {
        }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return 64;
    NVBundleSetMainBundlePath(argv[1]);
    if (argc == 5 && (strcmp(argv[2], "set") == 0 || strcmp(argv[2], "set-held") == 0)) {
        gHold = strcmp(argv[2], "set-held") == 0;
        NVPrefsSetStoreHookForTesting(tellStage);
        std::string domain = NVBundleGetIdentifier();
        plist_t text = plist_new_string(argv[4]);
        bool ok = NVPrefsSetValue(argv[3], text, domain.c_str()) && NVPrefsSynchronize(domain.c_str());
        plist_free(text);
        return ok ? 0 : 3;
    }
    plist_t list = nullptr;
    getHalvorneDevicesFromPrefs(&list);
    if (!list)
        return 2;

    if (strcmp(argv[2], "list") == 0) {
        for (uint32_t i = 0; i < plist_array_get_size(list); ++i)
            printf("%016llx\n", static_cast<unsigned long long>(unitUID(plist_array_get_item(list, i))));
        plist_free(list);
        return 0;
    }
    if (argc == 5 && strcmp(argv[2], "add") == 0) {
        std::vector<uint8_t> uid = uidBytes(strtoull(argv[4], nullptr, 0));
        plist_t unit = makeUnit(argv[3], &uid);
        bool added = addHalvorneDeviceToDeviceList(list, unit);
        plist_free(unit);
        plist_free(list);
        return added ? 0 : 3;
    }
    if (strcmp(argv[2], "add-forever") == 0) {
        NVPrefsSetStoreHookForTesting(tellStage);
        std::vector<uint8_t> padding(16384, 0x5A);
        for (uint64_t n = plist_array_get_size(list) + 1;; ++n) {
            std::vector<uint8_t> uid = uidBytes(n);
            plist_t unit = makeUnit("u" + std::to_string(n), &uid);
            plist_dict_set_item(unit, "Padding",
                                plist_new_data(reinterpret_cast<const char*>(padding.data()), padding.size()));
            bool added = addHalvorneDeviceToDeviceList(list, unit);
            plist_free(unit);
            if (!added)
                return 3;
        }
    }
    plist_free(list);
    return 64;
}
