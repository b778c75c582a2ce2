// The compute bootstrap against tessary-devplane: the signed Tensor Index is verified and stored,
// a compute group made, and both shown on the admin page.
#include <gtest/gtest.h>

#include "compute/bootstrap_fakes.h"
#include "control_plane.h"
#include "devplane/admin_page.h"

namespace tessary {
namespace {

TEST(BootstrapWithDevplane, TheTensorIndexMakesAComputeGroup) {
    ControlPlane cp;
    test::Companion companion;
    test::BootstrapNode node(cp.url(), companion.server.url());
    devplane::Enrollment enrollment;
    enrollment.node_id = "node-1";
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
    EXPECT_EQ(groups[0].id, s.compute_group_bootstrap_id);
    EXPECT_EQ(groups[0].tensor_index_id, s.compute_tensor_index_id);
    EXPECT_EQ(groups[0].node_id, "node-1");
    EXPECT_EQ(node.config().compute_launcher, node.toolsRoot() + "/zelk-grok1-compute-worker.py");

    const std::string page = *devplane::renderAdminPage(*cp.store);
    const auto section = page.find("<h3>Compute groups</h3>");
    ASSERT_NE(section, std::string::npos);
    EXPECT_NE(page.find(s.compute_group_bootstrap_id, section), std::string::npos);
    EXPECT_NE(page.find("123456789012345678901234567890", section), std::string::npos);

    // A submission signed by another key is refused, and the run says so.
    node.fixture.writeKeyPem("PRIVATE KEY", ed25519ToPkcs8(ed25519Generate()));
    auto otherKey = newApp(node.fixture.env());
    ASSERT_TRUE(otherKey.ok());
    node.app = std::move(*otherKey);
    ASSERT_FALSE(node.run(true).ok());
    EXPECT_EQ(node.state().compute_bootstrap_message, "Signed Tensor Index submission to the Control Plane failed.");
    EXPECT_EQ(node.state().compute_bootstrap_error, "HTTP 400: invalid signature");
    EXPECT_EQ(cp.store->computeGroups()->size(), 1u);
}

}  // namespace
}  // namespace tessary
