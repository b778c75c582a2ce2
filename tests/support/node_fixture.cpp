#include "support/node_fixture.h"

namespace tessary::test {

NodeFixture::NodeFixture(const std::string& serverURL) : key(ed25519Generate()) {
    vars["ZELK_TESSARY_HOME"] = home();
    vars["ZELK_COMPANION_HOME"] = companionDir();
    // No model server of the machine's own is ever probed: port 9 refuses every connection.
    vars["ZELK_TESSARY_ENDPOINT_INFERENCE_PROBES"] = "http://127.0.0.1:9/v1/chat/completions";
    // Nor is any outside service: searches, the DOI resolver and the companion get port 9 too.
    for (const char* service : {"BRAVE_WEB", "GITHUB", "CROSSREF", "ARXIV", "OPENALEX", "DOI", "COMPANION"})
        vars[std::string("ZELK_TESSARY_ENDPOINT_") + service] = "http://127.0.0.1:9";
    writeKeyPem("PRIVATE KEY", ed25519ToPkcs8(key));
    writeCompanion(R"({"server_url":")" + serverURL + R"(","auth_token":"token-1","node_id":"node-1",)"
                   R"("node_private_path":")" + keyPath() + R"(","display_name":"Test node","region":"eu-test"})");
}

Environment NodeFixture::env() const {
    return [vars = vars](const std::string& name) {
        auto it = vars.find(name);
        return it == vars.end() ? std::string() : it->second;
    };
}

void NodeFixture::writeCompanion(const std::string& json) const { dir.write("companion/config.json", json); }

void NodeFixture::writeKeyPem(const std::string& label, const std::string& der) const {
    std::string b64 = base64Encode(der), pem = "-----BEGIN " + label + "-----\n";
    for (std::size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
    dir.write("companion/node.pem", pem + "-----END " + label + "-----\n");
}

}  // namespace tessary::test
