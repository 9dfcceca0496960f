#include <gtest/gtest.h>

#include "shell_fixture.hpp"
#include "windows/recovery.hpp"

namespace nw {
namespace {

using json = nlohmann::ordered_json;
using test::ShellFixture;

using Tab = OpenTarget::RestoredTab;

TEST(PageRecovery, ThePlanListsTheTabsInOpeningOrderWithTheActiveOnesCurrentDocument) {
    WindowDocState w;
    w.root_display = "/notes";
    w.tabs["tab-10"] = TabState{.doc_path = fs::path("/notes/b.md")};
    w.tabs["tab-2"] = TabState{.draft_id = "d2"};
    w.tabs["tab-3"] = TabState{};  // a blank tab: nothing to bring back
    w.tabs["tab-4"] = TabState{.doc_path = fs::path("/notes/old.md")};  // stale copy of the active tab
    w.active_tab = "tab-4";
    w.doc_path = "/notes/a.md";

    OpenTarget::Restore plan = restore_plan(w);
    EXPECT_EQ(plan.tabs, (std::vector<Tab>{{"tab-2", std::nullopt, "d2", ""},
                                           {"tab-4", fs::path("/notes/a.md"), std::nullopt, ""},
                                           {"tab-10", fs::path("/notes/b.md"), std::nullopt, ""}}));
    EXPECT_EQ(plan.active_tab, "tab-4");
    EXPECT_EQ(plan.root, fs::path("/notes"));

    // A page that never named its tab: what the window shows comes back unnamed.
    WindowDocState unnamed;
    unnamed.draft_id = "d9";
    EXPECT_EQ(restore_plan(unnamed).tabs, (std::vector<Tab>{{"", std::nullopt, "d9", ""}}));
}

// A window as its page left it: a document in tab-1, an untitled draft in
// tab-2 (active), a close guard up.
struct Crashed : ShellFixture {
    std::string label;
    fs::path doc;
    Crashed() {
        doc = dir / "a.md";
        test::put(doc, "# a");
        label = open(OpenTarget{OpenTarget::File{doc, std::nullopt}});
        EXPECT_TRUE(call("window_init").ok());
        EXPECT_TRUE(call("activate_tab", {{"tabId", "tab-1"}}).ok());
        EXPECT_TRUE(call("read_document", {{"path", doc.string()}, {"tabId", "tab-1"}}).ok());
        EXPECT_TRUE(call("activate_tab", {{"tabId", "tab-2"}}).ok());
        EXPECT_TRUE(call("draft_write", {{"content", "unsaved words"}}).ok());
        EXPECT_TRUE(call("set_close_guard", {{"guard", true}}).ok());
    }
};

TEST(PageRecovery, ThePageThatReplacesACrashedOneGetsTheWindowsTabsOnce) {
    Crashed f;
    const std::string draft = *f.entry(f.label).draft_id;
    on_page_gone(*f.shell, f.label, true);
    EXPECT_FALSE(f.entry(f.label).close_guard) << "no page is left to answer a close request";
    EXPECT_TRUE(on_close_requested(*f.shell, f.label));

    auto init = f.call("window_init");
    ASSERT_TRUE(init.ok());
    json expected = {{"kind", "restore"},
                     {"tabs", json::array({{{"id", "tab-1"}, {"path", f.doc.string()}},
                                           {{"id", "tab-2"}, {"draftId", draft}, {"content", "unsaved words"}}})},
                     {"activeTabId", "tab-2"}};
    EXPECT_EQ((*init)["startup"].dump(), expected.dump());
    EXPECT_EQ((*f.call("window_init"))["startup"].dump(), R"({"kind":"empty"})") << "a later reload starts empty";

    // The restored draft tab goes on writing the same draft file.
    ASSERT_TRUE(f.call("activate_tab", {{"tabId", "tab-2"}}).ok());
    EXPECT_EQ(*f.call("draft_write", {{"content", "more words"}}), draft);
}

TEST(PageRecovery, WithoutAReloadOnlyTheGuardGoesAndAStartingWindowKeepsItsTarget) {
    Crashed f;
    on_page_gone(*f.shell, f.label, false);
    EXPECT_FALSE(f.entry(f.label).close_guard);
    EXPECT_TRUE(f.entry(f.label).pending.is_taken());

    // Its page had not asked for its target yet: the reload collects that one.
    const OpenTarget target{OpenTarget::Folder{f.dir}};
    const std::string starting = f.open(target);
    on_page_gone(*f.shell, starting, true);
    EXPECT_EQ(f.entry(starting).pending, target);

    // A draft whose file is gone does not come back as an empty tab.
    fs::remove_all(f.dir / "local.tolva/drafts");
    on_page_gone(*f.shell, f.label, true);
    const OpenTarget pending = f.entry(f.label).pending;
    const auto* plan = std::get_if<OpenTarget::Restore>(&pending.v);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->tabs, (std::vector<Tab>{{"tab-1", f.doc, std::nullopt, ""}}));

    on_page_gone(*f.shell, "doc-99", true);  // a window that is already gone
}

TEST(PageRecovery, APageIsShownAgainUnlessItEndsAgainAtOnceOrKeepsEnding) {
    constexpr long long settle = 15, span = 600;
    struct Case {
        std::vector<long long> ends;  // when the page ended, in order
        std::vector<bool> shown;      // whether each end brings it back
    };
    const Case cases[] = {
        {{100}, {true}},
        {{100, 110}, {true, false}},                         // again within the settling time
        {{100, 120, 140}, {true, true, true}},               // each after it settled
        {{100, 120, 140, 160}, {true, true, true, false}},   // a fourth within the span
        {{100, 120, 140, 160, 800}, {true, true, true, false, true}},  // a new span
    };
    for (const Case& c : cases) {
        PageRestarts r;
        std::vector<bool> shown;
        for (long long t : c.ends) shown.push_back(restart_page(r, t, settle, span));
        EXPECT_EQ(shown, c.shown) << "first end at " << c.ends.front() << ", " << c.ends.size() << " ends";
    }
}

}  // namespace
}  // namespace nw
