// A node enrolled in a temporary directory: the companion's config.json and key, an agent home,
// and an environment that points the agent at them.
#pragma once

#include <map>
#include <string>

#include "platform/crypto.h"
#include "platform/environment.h"
#include "support/temp_dir.h"

namespace tessary::test {

class NodeFixture {
public:
    // server_url may point at a fake control plane.
    explicit NodeFixture(const std::string& serverURL = "http://127.0.0.1:9");

    Ed25519PrivateKey key;
    std::map<std::string, std::string> vars;  // the environment the agent sees

    Environment env() const;
    std::string home() const { return dir.str("home"); }
    std::string companionDir() const { return dir.str("companion"); }
    std::string keyPath() const { return dir.str("companion/node.pem"); }
    // Rewrites the companion's config.json with these members.
    void writeCompanion(const std::string& json) const;
    void writeKeyPem(const std::string& label, const std::string& der) const;

    TempDir dir;
};

}  // namespace tessary::test
