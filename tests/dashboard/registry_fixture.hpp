#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dashboard/fundings_table.hpp"
#include "dashboard/registry.hpp"
#include "dashboard/units.hpp"
#include "framework/common/commons.hpp"
#include "tests/support/temp_deployment.hpp"

namespace zelto::testing {

// Empties the registry. The records' links end after the registry mutex is released, as their hooks
// may be waiting for it. Call without holding the mutex.
inline void clear_registry() {
    std::vector<std::shared_ptr<dashboard::slave>> old_slaves;
    std::vector<std::shared_ptr<dashboard::adapter_slave>> old_adapters;
    {
        std::lock_guard lock(dashboard::registry_mutex);
        old_slaves.swap(dashboard::slaves);
        old_adapters.swap(dashboard::adapters);
    }
}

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
        clear();
    }
    void TearDown() override {
        clear();
        commons::PATH = old_path_;
    }

    // Empties the registry (see clear_registry()), the units and the fundings table and tasks.
    static void clear() {
        clear_registry();
        std::lock_guard lock(dashboard::registry_mutex);
        dashboard::units.clear();
        dashboard::funding_task.clear();
        dashboard::fundings_table.clear();
    }

    TempDeployment deployment_;

private:
    std::string old_path_;
};

}  // namespace zelto::testing
