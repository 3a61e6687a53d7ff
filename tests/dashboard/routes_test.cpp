#include "dashboard/routes.hpp"

#include <gtest/gtest.h>

#include "tests/dashboard/registry_fixture.hpp"

namespace {

using namespace zelto::dashboard;

class RoutesTest : public zelto::testing::DeploymentRootTest {
protected:
    RoutesTest() : DeploymentRootTest(zelto::testing::without_certificates()) {}
};

TEST_F(RoutesTest, WebFilesTable) {
    deployment_.write("webapp/dashboard/index.html", "<html>");
    deployment_.write("webapp/dashboard/app.js", "js");
    deployment_.write("webapp/controls/index.html", "controls");
    deployment_.write("webapp/core/main.js", "core");
    deployment_.write("webapp/corebook.html", "text-prefix match");
    deployment_.write("webapp/dashboard/a b.css", "spaced");
    const auto web = deployment_.root().string() + "/webapp";
    struct Case {
        std::string target;
        route::kind kind;
        std::string file;
    };
    const std::vector<Case> cases{
        {"/", route::kind::file, web + "/dashboard/index.html"},
        {"", route::kind::file, web + "/dashboard/index.html"},
        {"/index.html", route::kind::file, web + "/dashboard/index.html"},
        {"/controls/index.html", route::kind::file, web + "/controls/index.html"},
        {"/core/main.js", route::kind::file, web + "/core/main.js"},
        {"/corebook.html", route::kind::file, web + "/corebook.html"},
        {"/app.js?v=3", route::kind::file, web + "/dashboard/app.js"},
        {"/a%20b.css", route::kind::file, web + "/dashboard/a b.css"},
        {"/app.js%3Fx", route::kind::file, web + "/dashboard/app.js"},
        {"/register", route::kind::registration, ""},
        {"/register?x=1", route::kind::registration, ""},
        {"/%2e%2e/configuration.json", route::kind::none, ""},
        {"/../configuration.json", route::kind::none, ""},
        {"/controls", route::kind::none, ""},
        {"/missing.html", route::kind::none, ""},
        {"/" + std::string(5000, 'x'), route::kind::none, ""},
        {"/bad%zz", route::kind::none, ""},
        {"/app.js%00.png", route::kind::none, ""},
        {"http://[broken", route::kind::none, ""},
    };
    for (const auto& c : cases) {
        const auto r = resolve_route(c.target);
        EXPECT_EQ(r.what, c.kind) << c.target;
        EXPECT_EQ(r.file, c.file) << c.target;
    }
}

}  // namespace
