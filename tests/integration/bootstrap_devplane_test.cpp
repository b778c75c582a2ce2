// The compute bootstrap against tessary-devplane: the signed Tensor Index is verified and stored,
// a compute group made, and both shown on the admin page; against the demo's companion stand-in
// the node waits for a full-weight node.
#include <gtest/gtest.h>

#include "compute/bootstrap_fakes.h"
#include "control_plane.h"
#include "devplane/admin_page.h"
#include "devplane/companion_standin.h"
#include "support/served.h"

namespace tessary {
namespace {

// Runs the bootstrap between two servers, the companion and the control plane, then compares three
// views of the outcome: the node's state, the stored group and the admin page. The second half
// repeats the run with a key the control plane does not know.
TEST(BootstrapWithDevplane, TheTensorIndexMakesAComputeGroup) {
    ControlPlane cp;
    test::Companion companion;
    test::BootstrapNode node(cp.url(), companion.server.url());
    devplane::Enrollment enrollment;
    enrollment.node_id = "node-1";
    // An Ed25519 key in this form holds the seed in its first 32 bytes and the public key after
    // them. Only the public half is enrolled, and the control plane checks signatures with it.
    std::copy(node.fixture.key.begin() + 32, node.fixture.key.end(), enrollment.public_key.begin());
    enrollment.token = "token-1";
    ASSERT_TRUE(cp.store->enroll(enrollment).ok());
    node.script(test::succeedingScript());

    ASSERT_TRUE(node.run().ok()) << node.state().compute_bootstrap_error;

    const LocalState s = node.state();
    EXPECT_EQ(s.compute_bootstrap_phase, "SUBMITTED");
    EXPECT_TRUE(s.compute_bootstrap_message.ends_with(" Current group status: FORMING.")) << s.compute_bootstrap_message;
    EXPECT_TRUE(s.compute_tensor_index_id.starts_with("tensor-index-"));
    auto groups = *cp.store->computeGroups();
    ASSERT_EQ(groups.size(), 1u);
    // The ids in the node's state must be those of the stored row, which shows that both sides
    // speak of the same group and index.
    EXPECT_EQ(groups[0].id, s.compute_group_bootstrap_id);
    EXPECT_EQ(groups[0].tensor_index_id, s.compute_tensor_index_id);
    EXPECT_EQ(groups[0].node_id, "node-1");
    // A finished bootstrap leaves the node's configuration pointing at the worker script under its
    // tools directory.
    EXPECT_EQ(node.config().compute_launcher, node.toolsRoot() + "/zelk-grok1-compute-worker.py");

    const std::string page = *devplane::renderAdminPage(*cp.store);
    // The searches below start at this heading, so the same text higher up on the page would not
    // satisfy them.
    const auto section = page.find("<h3>Compute groups</h3>");
    ASSERT_NE(section, std::string::npos);
    EXPECT_NE(page.find(s.compute_group_bootstrap_id, section), std::string::npos);
    EXPECT_NE(page.find("123456789012345678901234567890", section), std::string::npos);

    // A submission signed by another key is refused, and the run says so.
    node.fixture.writeKeyPem("PRIVATE KEY", ed25519ToPkcs8(ed25519Generate()));
    // The app is built anew after the key file was replaced, so that it signs with the new key.
    // The enrollment still holds the old public key, hence the invalid signature.
    auto otherKey = newApp(node.fixture.env());
    ASSERT_TRUE(otherKey.ok());
    node.app = std::move(*otherKey);
    ASSERT_FALSE(node.run(true).ok());
    EXPECT_EQ(node.state().compute_bootstrap_message, "Signed Tensor Index submission to the Control Plane failed.");
    EXPECT_EQ(node.state().compute_bootstrap_error, "HTTP 400: invalid signature");
    // The refused submission adds nothing: the one group is still that of the first run.
    EXPECT_EQ(cp.store->computeGroups()->size(), 1u);
}

TEST(BootstrapWithDevplane, TheCompanionStandinMakesTheNodeWait) {
    ControlPlane cp;
    CompanionConfig companion{"http://cp.example", "secret-token", "node-9", "/k/node.pem", "", "", "/data"};
    // The handler refers to the companion settings, which are declared first and therefore outlive
    // the server.
    test::Served standin([&companion](const ServerRequest& request, ServerResponse& response) {
        response = devplane::companionStandinAnswer(request, companion);
    });
    test::BootstrapNode node(cp.url(), "http://127.0.0.1:" + std::to_string(standin.port()));
    // The same script as in the test above, so a run count of 0 comes from the wait and not from a
    // script that is lacking.
    node.script(test::succeedingScript());

    ASSERT_TRUE(node.run().ok()) << node.state().compute_bootstrap_error;
    // Waiting is a regular outcome: the run returns ok and is no longer marked as running, and the
    // phase alone tells what it waits for.
    EXPECT_EQ(node.state().compute_bootstrap_phase, "WAITING_FULL_WEIGHT_NODE");
    EXPECT_FALSE(node.state().compute_bootstrap_running);
    EXPECT_EQ(node.runs(), 0);

    // From here the answer function is called directly, without HTTP, and one request is changed
    // step by step.
    ServerRequest request;
    request.method = "GET";
    request.target = devplane::companionBootstrapPath;
    const std::string body = devplane::companionStandinAnswer(request, companion).body;
    EXPECT_NE(body.find(R"("node_id":"node-9")"), std::string::npos) << body;
    EXPECT_EQ(body.find("secret-token"), std::string::npos) << "the stand-in never hands out the token";
    request.method = "POST";
    EXPECT_EQ(devplane::companionStandinAnswer(request, companion).status, 405);
    // Back to GET, so that the 404 below is due to the path and not to the method.
    request.method = "GET";
    request.target = "/api/tessary/other";
    EXPECT_EQ(devplane::companionStandinAnswer(request, companion).status, 404);
}

}  // namespace
}  // namespace tessary
