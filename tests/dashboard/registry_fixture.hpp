#pragma once

#include <gtest/gtest.h>

#include <string>

#include "dashboard/state.hpp"
#include "framework/common/commons.hpp"
#include "tests/support/temp_deployment.hpp"

namespace zelto::testing {

// A deployment without the test CA and server certificate, for tests that open no TLS link.
inline TempDeployment::Options without_certificates() {
    TempDeployment::Options o;
    o.certificates = false;
    return o;
}

// Points the configuration root (commons::PATH) at a temporary deployment for the length of a test,
// and starts and ends it with an empty registry, unit list and fundings table.
class DeploymentRootTest : public ::testing::Test {
protected:
    explicit DeploymentRootTest(const TempDeployment::Options& options = {}) : deployment_(options) {}

    void SetUp() override {
        old_path_ = commons::PATH;
        commons::PATH = deployment_.root().string() + "/";
        dashboard::reset_registry_state();
    }
    void TearDown() override {
        dashboard::reset_registry_state();
        commons::PATH = old_path_;
    }

    TempDeployment deployment_;

private:
    std::string old_path_;
};

}  // namespace zelto::testing
