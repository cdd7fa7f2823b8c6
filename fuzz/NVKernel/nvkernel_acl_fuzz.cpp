// Any bytes as a unit node's access ACL: the parser takes them or refuses them, and an ACL it
// takes decides for every client without reading past its entries.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "peer_access.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<nvk::AclEntry> entries;
    if (!nvk::parseAcl(data, size, &entries))
        return 0;
    nvk::NodeAccess access;
    access.owner = 0;
    access.group = 29;
    access.mode = 0660;
    access.hasAcl = true;
    access.acl = entries;
    for (uid_t uid : {uid_t(0), uid_t(1000), uid_t(1001)}) {
        nvk::Peer peer;
        peer.uid = uid;
        peer.gid = gid_t(uid);
        peer.groups = {29, 100};
        std::string why;
        for (unsigned want : {4u, 2u, 6u})
            nvk::permits(access, peer, want, &why);
    }
    return 0;
}
