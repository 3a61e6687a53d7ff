/*
 * Checks how dashboard request targets map to route kinds and files under the deployment's webapp
 * directory, and that a GET of / through on_http_request answers with the file's bytes as they are
 * at that moment. The fixture sets up a deployment root without certificates.
 */
#include "dashboard/routes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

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
    // Its name starts with core, yet it must resolve to this file itself and not to anything under
    // webapp/core.
    deployment_.write("webapp/corebook.html", "text-prefix match");
    deployment_.write("webapp/dashboard/a b.css", "spaced");
    // Expected files are absolute paths under this root, so resolve_route must return the file it
    // found and not the target text.
    const auto web = deployment_.root().string() + "/webapp";
    struct Case {
        std::string target;
        route::kind kind;
        std::string file;
    };
    // Query text and an encoded ? both end the path (/app.js?v=3 and /app.js%3Fx give app.js), %20
    // becomes a space, and /register is a registration with or without a query. Plain or encoded
    // traversal, a directory, a missing file, a 5000-byte target, a bad or NUL escape and an
    // unparseable target all give kind none and no file.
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

TEST_F(RoutesTest, FilesAreAnsweredWithWhatTheyHoldNow) {
    // Each step changes the file (or not) and asks for it: the answer always holds the file as it is
    // at that moment, even when a rewrite keeps its size.
    struct Step {
        std::string name;
        std::function<void(zelto::testing::TempDeployment&)> change;
        bool answered;
        std::string body;
    };
    const auto index = [](const std::string& content) {
        return [content](zelto::testing::TempDeployment& d) { d.write("webapp/dashboard/index.html", content); };
    };
    // The steps share one deployment and run in order; <h1>one</h1> and <h1>two</h1> are both 12
    // bytes, so the third step passes only if the answer reads the bytes again instead of going by
    // the size.
    const std::vector<Step> steps{
        {"first version", index("<h1>one</h1>"), true, "<h1>one</h1>"},
        {"asked again", [](auto&) {}, true, "<h1>one</h1>"},
        {"same size, other bytes", index("<h1>two</h1>"), true, "<h1>two</h1>"},
        {"longer", index("<h1>three</h1>"), true, "<h1>three</h1>"},
        {"removed", [](auto& d) { std::filesystem::remove(d.root() / "webapp/dashboard/index.html"); }, false, ""},
        {"back again", index("<h1>four</h1>"), true, "<h1>four</h1>"},
    };
    for (const auto& step : steps) {
        step.change(deployment_);
        zelto::ipn::HttpRequest request;
        request.method = "GET";
        request.target = "/";
        zelto::ipn::HttpResponse response;
        // on_http_request returns whether it answered; once the file is removed it returns false,
        // with an empty body and no Content-Type.
        EXPECT_EQ(on_http_request(request, response), step.answered) << step.name;
        EXPECT_EQ(response.content(), step.body) << step.name;
        EXPECT_EQ(response.fields.get("Content-Type"), step.answered ? "text/html" : "") << step.name;
    }
}

}  // namespace
