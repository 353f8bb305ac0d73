// The whole tool, end to end: the real binary run with the stand-in dbt on
// small projects, for every message the run driver composes, every
// precedence rule between flags, velk.yml and defaults, and the streams and
// exit statuses of a run.
#include "run.h"

#include <chrono>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdint>
#include <iterator>
#include <map>
#include <set>
#include <string>

#include "date.h"
#include "html.h"
#include "process.h"
#include "support/fake_dbt.h"
#include "support/git_repo.h"
#include "support/run_tool.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// A small shop: raw source -> orders (settings) -> revenue (lookback 2)
// -> report (settings but no event_time).
void write_shop(const fs::path& dir) {
  // Three models in a chain: orders has event_time and an empty velk block, revenue reads orders
  // with lookback 2, and report reads revenue with lookahead 1 but no event_time. With the window
  // 2024-03-10..2024-03-10 the shop plans orders 03-10..03-10, revenue 03-08..03-10 and report
  // 03-08..03-11, which is 1, 3 and 4 days.
  write_dbt_project(
      dir, "shop",
      {{"orders", "{{ config(event_time='ordered_at', meta={'velk': {}}) }}\n"
                  "select * from {{ source('raw', 'orders') }}\n"},
       {"revenue", "{{ config(event_time='day', meta={'velk': {'lookback': 2}}) }}\n"
                   "select * from {{ ref('orders') }}\n"},
       {"report", "{{ config(meta={'velk': {'lookahead': 1}}) }}\n"
                  "select * from {{ ref('revenue') }}\n"}});
}

// as_string throws when the value is not a JSON string, so a field of the wrong type fails the
// test instead of comparing as something else.
std::string text(const boost::json::value& value) { return std::string(value.as_string()); }

// Parses the whole file. A malformed document or a top level that is not an object throws, and the
// test fails at that point.
boost::json::object document_at(const fs::path& path) {
  return boost::json::parse(read_file(path)).as_object();
}

// Printed on standard error by every run that plans report, because report declares lookahead but
// has no event_time. It is the only line on standard error of a plain successful shop run.
const std::string kReportWarning =
    "warning: report: declares config.meta.velk (lookback/lookahead) but has no event_time "
    "configured -- this isn't a microbatch model in dbt's own terms, so this config has no real "
    "effect\n";

// Every test gets its own temporary directory, with the shop under dir_/shop and the fake dbt's
// call log at dir_/dbt.log beside it. The log sits outside the project, so the tool never writes
// into it.
class RunTest : public ::testing::Test {
 protected:
  // Runs before each test body, so every test starts from the freshly written three-model shop.
  void SetUp() override { write_shop(project_dir()); }

  fs::path project_dir() const { return dir_ / "shop"; }
  fs::path log() const { return dir_ / "dbt.log"; }
  // The same command string comes back on every call. Tests can therefore compare it with the
  // dbt_command the plan document records. FAKE_DBT_LOG makes each dbt invocation append its argv
  // to log().
  std::string dbt() const { return fake_dbt_command({{"FAKE_DBT_LOG", log().string()}}); }

  // The shop run from its own directory with the stand-in, an explicit
  // window, and `extra` arguments.
  ToolRun run_in_shop(std::vector<std::string> extra, const std::string& redirect = "") {
    // A one-day window of 2024-03-10 is given explicitly. The run never falls back to yesterday,
    // and the expected dates stay fixed whatever the clock says.
    std::vector<std::string> args = {"--select", "orders+", "--dbt-command", dbt(),
                                     "--event-time-start", "2024-03-10", "--event-time-end",
                                     "2024-03-10"};
    // Extra arguments go after the defaults, so a test's --dbt-args or --pretty is seen last. A
    // repeated flag would come after the default one.
    args.insert(args.end(), extra.begin(), extra.end());
    // redirect is handed to run_tool as shell redirection text, such as ">&-" to close standard
    // output. An empty string leaves the streams as they are.
    return run_tool(project_dir(), args, redirect);
  }

  // Reduces the logged dbt calls, in call order, to their subcommand. A call whose argv holds none
  // of parse, ls or deps is dropped. No log file at all is expected to give an empty list, as the
  // tests that refuse before dbt rely on.
  std::vector<std::string> subcommands() const {
    std::vector<std::string> names;
    for (const DbtCall& call : read_dbt_log(log())) {
      for (const std::string& arg : call.argv) {
        // Only the first matching argument of a call counts. A later argument that merely equals
        // one of these words, such as a selector, adds no second entry.
        if (arg == "parse" || arg == "ls" || arg == "deps") {
          names.push_back(arg);
          break;
        }
      }
    }
    return names;
  }

  // Root of everything a RunTest writes: the shop project, the dbt log, and in some tests a git
  // repository or copied files.
  TempDir dir_;
};

// The default success path: the plan document is written, standard output stays empty without
// --pretty or --html, and standard error carries only the report warning.
TEST_F(RunTest, WritesThePlanDocumentAndPrintsNothingOnSuccess) {
  const ToolRun run = run_in_shop({});
  ASSERT_EQ(run.status, 0) << describe(run);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, kReportWarning);
  const auto document = document_at(project_dir() / "target/velk/dbt_plan.json");
  const auto& metadata = document.at("metadata").as_object();
  EXPECT_EQ(metadata.at("anchor_selection"), "orders+");
  // The manifest path is recorded in its relative form below the project directory, which is the
  // run's current directory here.
  EXPECT_EQ(metadata.at("manifest_path"), "./target/manifest.json");
  EXPECT_EQ(text(metadata.at("dbt_command")), dbt());
  // Neither a flag nor velk.yml sets the maximum, so the default of 90 days is written.
  EXPECT_EQ(metadata.at("max_window_expansion_days"), 90);
  // The manifest's generation time is copied into the metadata. Only its presence is checked,
  // since dbt sets it at parse time.
  EXPECT_TRUE(metadata.contains("manifest_generated_at"));
  const auto& models = document.at("models").as_array();
  ASSERT_EQ(models.size(), 3u);
  // models[1] is revenue because plan order follows the dependency chain orders, revenue, report.
  EXPECT_EQ(models[1].at("name"), "revenue");
  // Lookback widens revenue's start: 2024-03-10 minus 2 days gives 2024-03-08.
  EXPECT_EQ(models[1].at("event_time_start"), "2024-03-08");
  // report inherits revenue's window 03-08..03-10, and lookahead 1 moves the end to 2024-03-11.
  EXPECT_EQ(models[2].at("event_time_end"), "2024-03-11");
  // Exactly one parse and one ls. No deps is run for a project without packages.
  EXPECT_EQ(subcommands(), (std::vector<std::string>{"parse", "ls"}));
}

// With no dates given, the window defaults to yesterday. --pretty then prints the layer tree and
// --html the "wrote" line, both on standard output in that order. The default-window note comes
// before the warnings on standard error.
TEST_F(RunTest, PrettyThenHtmlOnStandardOutputAndTheNoteThenWarningsOnStandardError) {
  const ToolRun run = run_tool(project_dir(), {"-s", "orders+", "--dbt-command", dbt(),
                                               "--pretty", "--html"});
  ASSERT_EQ(run.status, 0) << describe(run);
  const auto document = document_at(project_dir() / "target/velk/dbt_plan.json");
  const auto& window = document.at("metadata").at("anchor_window").as_object();
  // Yesterday's date is read back from the document instead of computed here, so a run that
  // crosses midnight still agrees with itself.
  const std::string day(window.at("event_time_start").as_string());
  // The anchor window records where it came from, and a defaulted one is marked default_yesterday.
  EXPECT_EQ(window.at("source"), "default_yesterday");

  const std::string tree = "[layer 0] orders [" + day + " .. " + day + "]\n";
  ASSERT_TRUE(run.out.starts_with(tree)) << run.out;
  // Takes everything after the newline that ends the tree, so rest begins at the "wrote" line
  // however long the tree is.
  const std::string rest = run.out.substr(run.out.find("\nwrote ") + 1);
  EXPECT_TRUE(rest.starts_with("wrote ./target/velk/dbt-plan/dbt_plan_")) << run.out;
  EXPECT_TRUE(rest.ends_with(".html\n")) << run.out;
  // substr(6, size - 7) drops the six characters of "wrote " and the final newline. What is left
  // is the report path relative to the project directory.
  const fs::path report = project_dir() / rest.substr(6, rest.size() - 7);
  EXPECT_TRUE(fs::is_regular_file(report)) << report;
  // A report built from a defaulted window carries the default-yesterday banner marker in its
  // HTML.
  EXPECT_NE(read_file(report).find("default-yesterday-banner"), std::string::npos);

  // The note names the same day as the document. It is printed before the model warnings.
  EXPECT_EQ(run.err,
            "note: --event-time-start/--event-time-end not supplied, defaulting every Entry Node "
            "to yesterday (" + day + ")\n" + kReportWarning);
}

// A versioned model as dbt declares it, in two versions with their own
// settings (version 1 without event_time), a child of version 2, and one
// child of each version with an override for the bare name and one for
// "dim.v2". The stand-in lists each version as dbt does ("dim.v1",
// "dim.v2").
void write_versioned_dim(const fs::path& dir) {
  // Both children carry the same override map, with a key for the bare name and one for version 2.
  // This shows which key applies to which version's child.
  const std::string overrides = "meta={'velk': {'lookback_overrides': {'dim': 3, 'dim.v2': 7}}}";
  // Declares dim with versions 1 and 2 and latest_version 1. The versions' SQL files are named
  // dim_v1 and dim_v2 beside it.
  write_file(dir / "models/dim.yml",
             "models:\n  - name: dim\n    latest_version: 1\n    versions:\n      - v: 1\n      - v: 2\n");
  // Version 1 has a lookback but no event_time, so it draws the same no-event_time warning as
  // report, under the name dim.v1.
  write_file(dir / "models/dim_v1.sql",
             "{{ config(meta={'velk': {'lookback': 1}}) }}\nselect * from {{ ref('orders') }}\n");
  // Version 2 has event_time and lookback 4. As a child of orders at 03-10 it plans 03-06..03-10.
  write_file(dir / "models/dim_v2.sql",
             "{{ config(event_time='day', meta={'velk': {'lookback': 4}}) }}\nselect * from {{ ref('orders') }}\n");
  // dim_report reads version 2 only. It appears in the plan only when the selection reaches it.
  write_file(dir / "models/dim_report.sql",
             "{{ config(event_time='day', meta={'velk': {'lookahead': 1}}) }}\nselect * from {{ ref('dim', v=2) }}\n");
  // dim_first reads version 1, so of its overrides only the bare-name key "dim" applies: 3 days.
  write_file(dir / "models/dim_first.sql",
             "{{ config(event_time='day', " + overrides + ") }}\nselect * from {{ ref('dim', v=1) }}\n");
  // dim_second reads version 2, where both keys match and "dim.v2" with 7 days takes precedence
  // over "dim" with 3.
  write_file(dir / "models/dim_second.sql",
             "{{ config(event_time='day', " + overrides + ") }}\nselect * from {{ ref('dim', v=2) }}\n");
}

// "name start..end <- parents" per model of the plan document, in plan order.
std::vector<std::string> model_lines(const boost::json::object& document) {
  // Builds one line per model in document order, e.g. "revenue 2024-03-08..2024-03-10 <- orders".
  // A model without parents has no arrow.
  std::vector<std::string> models;
  for (const auto& value : document.at("models").as_array()) {
    std::string line = text(value.at("name")) + " " + text(value.at("event_time_start")) + ".." +
                       text(value.at("event_time_end"));
    const auto& parents = value.at("depends_on").as_array();
    // The first parent is introduced by " <- " and each later one by ", ", so two parents read "x
    // <- a, b".
    for (std::size_t i = 0; i < parents.size(); ++i) line += (i == 0 ? " <- " : ", ") + text(parents[i]);
    models.push_back(line);
  }
  return models;
}

// The version-1 counterpart of kReportWarning. dim.v1 has velk settings but no event_time.
const std::string kVersionOneWarning =
    "warning: dim.v1: declares config.meta.velk (lookback/lookahead) but has no event_time "
    "configured -- this isn't a microbatch model in dbt's own terms, so this config has no real "
    "effect\n";

// Each version is planned, and named everywhere, as dbt prints it: in the
// document (names, depends_on, warnings), the tree, the report's graph data
// and the warning lines. dim_first's override under "dim" holds for
// version 1; dim_second's under "dim.v2" wins over it.
TEST_F(RunTest, PlansAndNamesEachVersionAsDbtLsPrintsIt) {
  // Expected windows, traced: orders is the entry at 03-10. dim.v1 goes back 1 day to 03-09 and
  // dim.v2 back 4 days to 03-06. dim_first takes override 3 from 03-09 to 03-06, and dim_second
  // takes override 7 from 03-06 to 02-28, as 2024 has a 29 February.
  write_versioned_dim(project_dir());
  const std::vector<std::string> window = {"--dbt-command", dbt(), "--event-time-start", "2024-03-10",
                                           "--event-time-end", "2024-03-10"};
  // Takes the arguments by value, appends the command and window, and returns the copy. The same
  // lambda then serves both runs with a fixed window.
  const auto with_window = [&](std::vector<std::string> args) {
    args.insert(args.end(), window.begin(), window.end());
    return args;
  };

  // The bare selector "dim" makes dbt ls print both versions, so the plan holds five models.
  const ToolRun run =
      run_tool(project_dir(), with_window({"-s", "orders dim dim_first dim_second", "--pretty", "--html"}));
  ASSERT_EQ(run.status, 0) << describe(run);
  const auto document = document_at(project_dir() / "target/velk/dbt_plan.json");
  EXPECT_EQ(model_lines(document),
            (std::vector<std::string>{"orders 2024-03-10..2024-03-10", "dim.v1 2024-03-09..2024-03-10 <- orders",
                                      "dim.v2 2024-03-06..2024-03-10 <- orders",
                                      "dim_first 2024-03-06..2024-03-10 <- dim.v1",
                                      "dim_second 2024-02-28..2024-03-10 <- dim.v2"}));
  // Only dim.v1 warns, because dim.v2 has event_time. The document names the model by its
  // versioned name.
  const auto& warnings = document.at("metadata").at("warnings").as_array();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].at("model"), "dim.v1");
  EXPECT_EQ(run.err, kVersionOneWarning);

  const std::string tree =
      "[layer 0] orders [2024-03-10 .. 2024-03-10]\n"
      "  [layer 1] dim.v1 [2024-03-09 .. 2024-03-10]\n"
      "  [layer 1] dim.v2 [2024-03-06 .. 2024-03-10]\n"
      "    [layer 2] dim_first [2024-03-06 .. 2024-03-10]\n"
      "    [layer 2] dim_second [2024-02-28 .. 2024-03-10]\n";
  // With --pretty and --html, the tree is followed directly by the "wrote" line and nothing in
  // between.
  ASSERT_TRUE(run.out.starts_with(tree + "wrote ")) << run.out;
  // Skips the tree and "wrote ", then drops the final newline, leaving the report path relative to
  // the project.
  const std::string page = read_file(project_dir() / run.out.substr(tree.size() + 6, run.out.size() - tree.size() - 7));
  constexpr std::string_view prefix = "window.VELK_DBT_PLAN_DATA = ";
  // The report embeds the plan as a JavaScript assignment. The JSON is the text between this
  // prefix and the first ";\n" after it.
  const std::size_t at = page.find(prefix);
  ASSERT_NE(at, std::string::npos);
  // The length passed to substr is the position of ";\n" minus the position where the JSON begins.
  const auto data =
      boost::json::parse(page.substr(at + prefix.size(), page.find(";\n", at) - at - prefix.size())).as_object();
  std::vector<std::string> nodes;
  for (const auto& node : data.at("nodes").as_array()) nodes.push_back(text(node.at("name")));
  // The graph nodes use the same versioned names and order as the document's models.
  EXPECT_EQ(nodes, (std::vector<std::string>{"orders", "dim.v1", "dim.v2", "dim_first", "dim_second"}));
  std::vector<std::string> edges;
  for (const auto& edge : data.at("edges").as_array()) {
    edges.push_back(text(edge.at("upstream")) + ">" + text(edge.at("downstream")));
  }
  // One edge per dependency, in plan order. Each child of a version points from that version's own
  // name.
  EXPECT_EQ(edges, (std::vector<std::string>{"orders>dim.v1", "orders>dim.v2", "dim.v1>dim_first",
                                             "dim.v2>dim_second"}));

  // One version and what reads it.
  const ToolRun one = run_tool(project_dir(), with_window({"-s", "dim.v2+"}));
  ASSERT_EQ(one.status, 0) << describe(one);
  EXPECT_EQ(model_lines(document_at(project_dir() / "target/velk/dbt_plan.json")),
            (std::vector<std::string>{"dim.v2 2024-03-10..2024-03-10", "dim_report 2024-03-10..2024-03-11 <- dim.v2",
                                      "dim_second 2024-03-03..2024-03-10 <- dim.v2"}));

  // A version that the manifest lacks is named as dbt printed it.
  const ToolRun missing = run_tool(
      project_dir(), {"-s", "dim", "--dbt-command", fake_dbt_command({{"FAKE_DBT_LS_EXTRA", "dim.v3"}})});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.err.find(" ls` selected \"dim.v3\", which isn't a model in the compiled manifest") !=
              std::string::npos)
      << missing.err;
}

// --anchor takes a version's printed name, or the bare name when one
// selected version has it; a bare name that two selected versions share
// ends the run before anything is written.
TEST_F(RunTest, AnchorsAVersionByItsPrintedNameOrItsOnlyBareName) {
  // Each case runs with a fixed window and --pretty --html. A failing case must leave no
  // target/velk directory behind.
  write_versioned_dim(project_dir());
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> models;  // in plan order; none when the run fails
    std::string error = "";
  };
  // In the first case the anchor dim.v2 takes the window itself. Its lookback 4 moves its parent
  // orders to 03-06, and dim.v1 then goes 1 day further back to 03-05. The second case selects
  // only version 2, so the bare name "dim" is unique.
  const Case cases[] = {
      {{"-s", "+dim_report dim", "--anchor", "dim.v2"},
       {"orders 2024-03-06..2024-03-10", "dim.v1 2024-03-05..2024-03-10 <- orders",
        "dim.v2 2024-03-10..2024-03-10 <- orders", "dim_report 2024-03-10..2024-03-11 <- dim.v2"}},
      {{"-s", "+dim_report", "--anchor", "dim"},
       {"orders 2024-03-06..2024-03-10", "dim.v2 2024-03-10..2024-03-10 <- orders",
        "dim_report 2024-03-10..2024-03-11 <- dim.v2"}},
      {{"-s", "orders dim", "--anchor", "dim"},
       {},
       "error: --anchor \"dim\" names 2 versions selected by --select: dim.v1, dim.v2 -- pass one of "
       "these names to --anchor\n"},
      {{"-s", "dim", "--anchor", "dim.v3"},
       {},
       "error: --anchor \"dim.v3\" is not among the 2 model(s) selected by --select: dim.v1, dim.v2\n"},
  };
  for (const auto& c : cases) {
    // Clears the previous case's output, so the existence check of a failing case sees only what
    // this run wrote.
    fs::remove_all(project_dir() / "target/velk");
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--dbt-command", dbt(), "--event-time-start", "2024-03-10", "--event-time-end",
                             "2024-03-10", "--pretty", "--html"});
    const ToolRun run = run_tool(project_dir(), args);
    // A short label built from the selector and the anchor, printed with each failing expectation.
    const std::string what = c.args[1] + " --anchor " + c.args[3];
    if (!c.error.empty()) {
      EXPECT_EQ(run.status, 1) << what;
      EXPECT_EQ(run.out, "") << what;
      EXPECT_EQ(run.err, c.error) << what;
      // An anchor error ends the run before target/velk is created.
      EXPECT_FALSE(fs::exists(project_dir() / "target/velk")) << what;
      continue;
    }
    ASSERT_EQ(run.status, 0) << what << ": " << describe(run);
    const auto document = document_at(project_dir() / "target/velk/dbt_plan.json");
    EXPECT_EQ(model_lines(document), c.models) << what;
    // The metadata keeps the anchor exactly as given. In the second case that is the bare "dim",
    // although the planned model is dim.v2.
    EXPECT_EQ(text(document.at("metadata").at("anchor_model")), c.args[3]) << what;
  }
}

// The --dbt-args text is split before dbt is first run. An unbalanced quote is refused with no dbt
// call, so the log stays empty.
TEST_F(RunTest, AnUnbalancedDbtArgsEndsTheRunBeforeAnyDbtRun) {
  const ToolRun run = run_in_shop({"--dbt-args", "--target 'ci"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "error: --dbt-args: missing closing quote\n");
  EXPECT_EQ(subcommands(), std::vector<std::string>{});
}

// Flags are checked in stages: dates are judged after dbt ls has run. A start without an end is
// refused only then, and the log already holds parse and ls.
TEST_F(RunTest, TheWindowIsJudgedOnlyAfterDbtLsRan) {
  const ToolRun alone = run_tool(project_dir(), {"-s", "orders", "--dbt-command", dbt(),
                                                 "--event-time-start", "2024-03-01"});
  EXPECT_EQ(alone.status, 1);
  EXPECT_EQ(alone.err,
            "error: --event-time-start and --event-time-end must be passed together, or not at "
            "all\n");
  EXPECT_EQ(subcommands(), (std::vector<std::string>{"parse", "ls"}));

  // When both dates are invalid, only the first error is reported, the one for the start's month
  // 13.
  const ToolRun both_bad = run_tool(project_dir(), {"-s", "orders", "--dbt-command", dbt(),
                                                    "--event-time-start", "2024-13-01",
                                                    "--event-time-end", "tomorrow"});
  EXPECT_EQ(both_bad.status, 1);
  EXPECT_EQ(both_bad.err, "error: \"2024-13-01\" is not a valid YYYY-MM-DD date\n");
}

// The window given holds both its days. One that ends before it starts is
// refused where the dates are read, after dbt ls, with or without --anchor:
// nothing is written and an earlier plan and report stay as they were. A
// start equal to the end is one day.
TEST(RunWindow, AnEndBeforeTheStartIsRefusedAndOneDayIsPlanned) {
  // The message shows both dates in padded form, including for the loosely written case.
  const std::string reversed =
      "error: --event-time-end 2024-03-04 is before --event-time-start 2024-03-10 -- the window "
      "runs from its start to its end, both days included\n";
  // earlier_outputs asks for a prior plan and report to be written first, so the test can check
  // that a refused run leaves them untouched. entry_window is null exactly when an error is
  // expected.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool earlier_outputs;
    std::string error;  // empty: the run plans
    const char* entry_window;
  };
  const Case cases[] = {
      {"reversed", {"--event-time-start", "2024-03-10", "--event-time-end", "2024-03-04"}, false,
       reversed, nullptr},
      {"reversed over an earlier plan",
       {"--event-time-start", "2024-03-10", "--event-time-end", "2024-03-04"}, true, reversed,
       nullptr},
      {"reversed with --anchor",
       {"--event-time-start", "2024-03-10", "--event-time-end", "2024-03-04", "--anchor",
        "revenue"},
       true, reversed, nullptr},
      {"reversed, written loosely",
       {"--event-time-start", "+2024-3-10", "--event-time-end", "2024-3-4"}, false, reversed,
       nullptr},
      {"one day short",
       {"--event-time-start", "2024-03-10", "--event-time-end", "2024-03-09"}, false,
       "error: --event-time-end 2024-03-09 is before --event-time-start 2024-03-10 -- the window "
       "runs from its start to its end, both days included\n",
       nullptr},
      {"one day", {"--event-time-start", "2024-03-10", "--event-time-end", "2024-03-10"}, true, "",
       "2024-03-10"},
      {"one day with --anchor",
       {"--event-time-start", "2024-03-10", "--event-time-end", "2024-03-10", "--anchor", "orders"},
       false, "", "2024-03-10"},
  };
  // Each case gets a fresh directory instead of the fixture, so earlier outputs and the dbt log
  // belong to that case alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TempDir dir;
    const fs::path shop = dir / "shop";
    write_shop(shop);
    const fs::path plan = shop / "target/velk/dbt_plan.json";
    // A report name in the form the tool writes, which is the only file the report directory
    // should hold after a refused run.
    const fs::path old_report = shop / "target/velk/dbt-plan/dbt_plan_20240101000000.html";
    const std::string earlier_plan = "{\"earlier\": \"plan\"}";
    if (c.earlier_outputs) {
      write_file(plan, earlier_plan);
      write_file(old_report, "<html>earlier</html>");
    }
    const fs::path log = dir / "dbt.log";
    std::vector<std::string> args = {"-s", "orders+", "--dbt-command",
                                     fake_dbt_command({{"FAKE_DBT_LOG", log.string()}}), "--html"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun run = run_tool(shop, args);
    // Whatever the window, the log holds two calls. The reversed window is found only after dbt
    // ls, like the other date errors.
    EXPECT_EQ(read_dbt_log(log).size(), 2u) << "parse and ls run before the window is read";

    if (!c.error.empty()) {
      EXPECT_EQ(run.status, 1) << describe(run);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, c.error);
      if (c.earlier_outputs) {
        EXPECT_EQ(read_file(plan), earlier_plan);
        std::vector<fs::path> reports;
        // Lists the report directory after the refused run. It must hold the single earlier report
        // and no new one.
        for (const auto& entry : fs::directory_iterator(old_report.parent_path())) {
          reports.push_back(entry.path());
        }
        EXPECT_EQ(reports, std::vector<fs::path>{old_report});
      } else {
        // With nothing there before, a refused run creates neither the plan nor the report
        // directory.
        EXPECT_FALSE(fs::exists(shop / "target/velk")) << "no plan and no report directory";
      }
      continue;
    }
    ASSERT_EQ(run.status, 0) << describe(run);
    const auto document = document_at(plan);
    const auto& window = document.at("metadata").at("anchor_window").as_object();
    // Both ends of the anchor window and of the entry model orders equal the single given day.
    EXPECT_EQ(window.at("event_time_start"), c.entry_window);
    EXPECT_EQ(window.at("event_time_end"), c.entry_window);
    const auto& orders = document.at("models").as_array().at(0).as_object();
    EXPECT_EQ(orders.at("name"), "orders");
    EXPECT_EQ(orders.at("event_time_start"), c.entry_window);
    EXPECT_EQ(orders.at("event_time_end"), c.entry_window);
  }
}

// The bash blocks of the README's section on going from a plan to dbt runs,
// as the README writes them.
std::vector<std::string> readme_run_scripts() {
  // The README's path is taken from source_dir(), so the test reads the checked-in README and not
  // a copy.
  const std::string readme = read_file(source_dir() / "README.md");
  const std::size_t start = readme.find("\n### From a plan to dbt runs\n");
  // No such heading gives an empty list, which the caller's check for two scripts then reports.
  if (start == std::string::npos) return {};
  // The section ends at the next level-2 or level-3 heading, whichever comes first. When neither
  // follows, both finds give npos and substr takes the rest of the file.
  const std::size_t end = std::min(readme.find("\n## ", start + 1), readme.find("\n### ", start + 1));
  const std::string section = readme.substr(start, end - start);
  std::vector<std::string> scripts;
  const std::string open = "```bash\n";
  // After each block the search resumes past its closing fence, so one block's closing fence is
  // never taken as the next block's opening.
  for (std::size_t at = section.find(open); at != std::string::npos;
       at = section.find(open, at)) {
    at += open.size();
    const std::size_t close = section.find("```", at);
    // An opening fence without a closing one ends the scan. Blocks found before it are kept.
    if (close == std::string::npos) break;
    scripts.push_back(section.substr(at, close - at));
    at = close + 3;
  }
  return scripts;
}

// Each of the README's scripts, run for real with bash on the example
// project's plan and a dbt on PATH that records its arguments, runs every
// model once, in plan order, handing dbt the day after the plan's inclusive
// end as its exclusive one.
TEST(ReadmeRuns, EachModelOnceInPlanOrderEndingTheDayAfterItsWindow) {
  // Any README change that adds or drops a bash block in this section fails here before anything
  // is run.
  const std::vector<std::string> scripts = readme_run_scripts();
  ASSERT_EQ(scripts.size(), 2u) << "README.md: the two scripts from a plan to dbt runs";

  const TempDir dir;
  const fs::path shop = dir / "shop";
  // The example project is copied and its target removed, so the plan comes from a fresh parse of
  // the example's own files.
  fs::copy(source_dir() / "examples/shop", shop, fs::copy_options::recursive);
  fs::remove_all(shop / "target");
  const ToolRun planned = run_tool(
      shop, {"-s", "+shop_summary customer_lifetime marketing_attribution dim_customers+",
             "--dbt-command", fake_dbt_command(), "--event-time-start", "2024-03-04",
             "--event-time-end", "2024-03-10"});
  ASSERT_EQ(planned.status, 0) << describe(planned);

  // The expected log line for each model. Its exclusive end is the day after the plan's inclusive
  // end, e.g. 2024-03-10 gives 2024-03-11, including across a month end since the days are counted
  // as integers.
  std::string expected;
  const auto document = document_at(shop / "target/velk/dbt_plan.json");
  for (const auto& model : document.at("models").as_array()) {
    const auto end = parse_date(text(model.at("event_time_end")));
    ASSERT_TRUE(end.has_value());
    expected += "[run][--select][" + text(model.at("name")) + "][--event-time-start][" +
                text(model.at("event_time_start")) + "][--event-time-end][" +
                format_date(Date{end->days + 1}) + "]\n";
  }
  // The selector covers 14 models of the example project. A change to the example project shows up
  // here first.
  ASSERT_EQ(document.at("models").as_array().size(), 14u);

  const fs::path bin = dir / "bin";
  // A dbt that writes each argument in brackets, then a newline, to the file named by DBT_RUNS.
  // Every invocation thus becomes one line comparable with expected.
  write_file(bin / "dbt",
             "#!/bin/sh\n"
             "for arg in \"$@\"; do printf '[%s]' \"$arg\"; done >> \"$DBT_RUNS\"\n"
             "echo >> \"$DBT_RUNS\"\n");
  // owner_all makes the file executable for its owner, which bash needs to run it as dbt through
  // PATH.
  fs::permissions(bin / "dbt", fs::perms::owner_all);
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    SCOPED_TRACE("script " + std::to_string(i + 1) + ":\n" + scripts[i]);
    const fs::path script = dir / ("script" + std::to_string(i));
    const fs::path runs = dir / ("runs" + std::to_string(i));
    write_file(script, scripts[i]);
    // The recorder's directory goes first on PATH, so the scripts' dbt resolves to it. A fixed
    // fallback is used if PATH is unset.
    const char* path = std::getenv("PATH");
    // env sets PATH and DBT_RUNS for bash alone, and the script runs with the copied project as
    // its current directory.
    const auto output = run_process(
        "env", {"PATH=" + bin.string() + ":" + (path ? path : "/usr/bin:/bin"),
                "DBT_RUNS=" + runs.string(), "bash", script.string()},
        shop);
    ASSERT_TRUE(output.has_value()) << output.error().message();
    EXPECT_EQ(output->wait_status, 0) << captured_streams_text(*output);
    // The recorded lines must equal expected exactly: every model once, in plan order, with no
    // extra dbt call.
    EXPECT_EQ(read_file(runs), expected);
  }
}

// Each case runs in an empty directory and must fail with status 1, with nothing on standard
// output and the directory still empty.
TEST_F(RunTest, RefusesBeforeTouchingTheDisk) {
  const TempDir empty;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string error;
  };
  const std::string not_a_project =
      " does not look like a dbt project -- no dbt_project.yml found there. velk-dbt-plan only "
      "works inside a dbt project: run it from the project root, or pass --project-dir pointing "
      "at one.\n";
  // The anchor rule is checked even outside a project, before the project lookup. The other two
  // cases show the lookup error naming the directory as given, "." by default.
  const Case cases[] = {
      {"an anchor without both dates, outside any project",
       {"-s", "a", "--anchor", "a", "--event-time-start", "2024-01-01"},
       "error: --anchor requires --event-time-start and --event-time-end to both be passed "
       "explicitly -- there is no yesterday-default when --anchor is used\n"},
      {"the default project directory", {"-s", "a"}, "error: ." + not_a_project},
      {"a named project directory", {"-s", "a", "--project-dir", "no/such/dir"},
       "error: no/such/dir" + not_a_project},
  };
  for (const Case& c : cases) {
    const ToolRun run = run_tool(empty.path(), c.args);
    EXPECT_EQ(run.status, 1) << c.what;
    EXPECT_EQ(run.out, "") << c.what;
    EXPECT_EQ(run.err, c.error) << c.what;
    EXPECT_TRUE(fs::is_empty(empty.path())) << c.what;
  }
}

// A directory named dbt_project.yml passes the project check. The run gets as far as the empty
// --dbt-command, whose error is the one expected.
TEST_F(RunTest, ALinkOrDirectoryNamedDbtProjectCounts) {
  const TempDir other;
  fs::create_directory(other / "dbt_project.yml");
  const ToolRun as_directory = run_tool(other.path(), {"-s", "a", "--dbt-command", ""});
  EXPECT_EQ(as_directory.err, "error: --dbt-command resolved to an empty command\n");
}

// velk.yml's dbt-args is split only when no --dbt-args flag is given. Its unbalanced quote is
// refused without a dbt call, while a flag makes the run ignore it.
TEST_F(RunTest, VelkYmlDbtArgsAreSplitOnlyWithoutTheFlag) {
  write_file(project_dir() / "velk.yml", "dbt-args: \"--target 'ci\"\n");
  const ToolRun refused = run_in_shop({});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "error: velk.yml dbt-args: missing closing quote\n");
  EXPECT_EQ(subcommands(), std::vector<std::string>{});

  const ToolRun flag_wins = run_in_shop({"--dbt-args", "--target ci"});
  EXPECT_EQ(flag_wins.status, 0) << describe(flag_wins);
  const auto calls = read_dbt_log(log());
  ASSERT_FALSE(calls.empty());
  // The last logged call is dbt ls, and the flag's words end its argv.
  const std::vector<std::string>& ls = calls.back().argv;
  ASSERT_GE(ls.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(ls.end() - 2, ls.end()),
            (std::vector<std::string>{"--target", "ci"}));
}

TEST_F(RunTest, PresenceDecidesPrecedence) {
  struct Case {
    const char* what;
    std::string velk_yml;
    std::vector<std::string> args;  // without --dbt-command unless given
    std::string error;
  };
  const Case cases[] = {
      {"a flag given empty wins over velk.yml", "dbt-command: " + dbt() + "\n",
       {"--dbt-command", ""}, "error: --dbt-command resolved to an empty command\n"},
      {"a velk.yml key present and empty wins over the default", "dbt-command: ''\n", {},
       "error: --dbt-command resolved to an empty command\n"},
      {"a velk.yml key that is null leaves the default", "dbt-command: ~\n", {},
       "error: could not run `dbt parse`: No such file or directory (os error 2)\n"},
  };
  for (const Case& c : cases) {
    // velk.yml is rewritten for each case, so no key from an earlier case remains.
    write_file(project_dir() / "velk.yml", c.velk_yml);
    std::vector<std::string> args = {"-s", "orders"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun run = run_tool(project_dir(), args);
    EXPECT_EQ(run.status, 1) << c.what;
    EXPECT_EQ(run.err, c.error) << c.what;
  }
}

// The .git directory makes repo the repository root. velk.yml files from there down to the project
// apply, and the nearer file wins per key. The expansion maximum comes from team's file (7 over
// 5), and the dbt command from the root file, which team's file does not set.
TEST_F(RunTest, NearerVelkYmlWinsKeyByKeyFromTheRepositoryRootDown) {
  // repo/.git, repo/velk.yml, repo/team/velk.yml, repo/team/shop (the project)
  const fs::path repo = dir_ / "repo";
  const fs::path shop = repo / "team" / "shop";
  write_shop(shop);
  fs::create_directories(repo / ".git");
  write_file(repo / "velk.yml",
             "dbt-command: " + dbt() + "\ndbt-plan:\n  max-window-expansion-days: 5\n");
  write_file(repo / "team" / "velk.yml", "dbt-plan:\n  max-window-expansion-days: 7\n");
  const std::vector<std::string> window = {"-s", "orders", "--event-time-start", "2024-03-01",
                                           "--event-time-end", "2024-03-01"};
  struct Case {
    const char* what;
    fs::path cwd;
    std::vector<std::string> args;
  };
  // The current directory differs in each case, and the last one lies outside the repository. The
  // velk.yml lookup is driven by where the project is, not by where the tool was started.
  const Case cases[] = {
      {"an absolute project directory", dir_.path(), {"--project-dir", shop.string()}},
      {"a relative one", repo, {"--project-dir", "team/shop"}},
      {"the default from the project directory", shop, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = window;
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun run = run_tool(c.cwd, args);
    ASSERT_EQ(run.status, 0) << c.what << "\n" << describe(run);
    const auto metadata = document_at(shop / "target/velk/dbt_plan.json").at("metadata");
    EXPECT_EQ(metadata.at("max_window_expansion_days"), 7) << c.what;
    EXPECT_EQ(text(metadata.at("dbt_command")), dbt()) << c.what;
  }
}

TEST_F(RunTest, PathsGivenOnTheCommandLineAreRelativeToTheCurrentDirectory) {
  // The first run leaves a parsed manifest in the shop, which is then copied next to the project.
  ASSERT_EQ(run_in_shop({}).status, 0);
  fs::copy_file(project_dir() / "target/manifest.json", dir_ / "copy.json");
  // Run from dir_, --project-dir shop and --manifest copy.json are both read relative to that
  // directory.
  const ToolRun run = run_tool(dir_.path(), {"-s", "orders", "--dbt-command", dbt(),
                                             "--project-dir", "shop", "--manifest", "copy.json",
                                             "--event-time-start", "2024-01-01",
                                             "--event-time-end", "2024-01-02"});
  ASSERT_EQ(run.status, 0) << describe(run);
  const auto metadata = document_at(project_dir() / "target/velk/dbt_plan.json").at("metadata");
  // The manifest path given on the command line is recorded exactly as written.
  EXPECT_EQ(metadata.at("manifest_path"), "copy.json");

  // -o is also relative to the current directory. The default manifest path is then reported
  // through the relative project directory: shop/target/manifest.json.
  const ToolRun elsewhere = run_tool(dir_.path(), {"-s", "orders", "--dbt-command", dbt(),
                                                   "--project-dir", "shop", "-o", "out/plan.json",
                                                   "--event-time-start", "2024-01-01",
                                                   "--event-time-end", "2024-01-02"});
  ASSERT_EQ(elsewhere.status, 0) << describe(elsewhere);
  EXPECT_EQ(document_at(dir_ / "out/plan.json").at("metadata").at("manifest_path"),
            "shop/target/manifest.json");
}

// A maximum of 0 is kept rather than replaced by the default. Every model's window, 1, 3 and 4
// days, exceeds it, and these warnings come before the no-event_time warning.
TEST_F(RunTest, AZeroMaximumIsKeptAndWarnsForEveryModel) {
  write_file(project_dir() / "velk.yml", "dbt-plan:\n  max-window-expansion-days: 0\n");
  const ToolRun run = run_in_shop({});
  ASSERT_EQ(run.status, 0) << describe(run);
  EXPECT_EQ(document_at(project_dir() / "target/velk/dbt_plan.json")
                .at("metadata")
                .at("max_window_expansion_days"),
            0);
  EXPECT_EQ(run.err,
            "warning: orders: expanded window (1 days) exceeds max_window_expansion_days (0)\n"
            "warning: revenue: expanded window (3 days) exceeds max_window_expansion_days (0)\n"
            "warning: report: expanded window (4 days) exceeds max_window_expansion_days (0)\n" +
                kReportWarning);
}

TEST_F(RunTest, AFailedReportWriteKeepsThePlanDocumentAndPrintsNoWarnings) {
  // A plain file where the report directory belongs makes creating that directory fail.
  write_file(project_dir() / "target/velk/dbt-plan", "a file where the directory goes");
  // The tree is still printed and the plan document stays written. No "wrote" line appears, and
  // the report error replaces the warnings that a successful run would print.
  const ToolRun run = run_in_shop({"--pretty", "--html"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.out.starts_with("[layer 0] orders [2024-03-10 .. 2024-03-10]\n")) << run.out;
  EXPECT_EQ(run.out.find("wrote"), std::string::npos);
  EXPECT_TRUE(run.err.starts_with("error: could not create ./target/velk/dbt-plan: ")) << run.err;
  EXPECT_EQ(run.err.find("warning:"), std::string::npos);
  EXPECT_TRUE(fs::exists(project_dir() / "target/velk/dbt_plan.json"));
}

// Runs of --html in the same second (a loop over selectors, xargs -P,
// parallel CI jobs on one checkout) each write a report of their own, and
// each "wrote" line names the report that holds that run's plan. Eight runs
// that all end within seven seconds share a second, at least two of them.
TEST_F(RunTest, ConcurrentReportsEachGetANameOfTheirOwn) {
  // One plain run first leaves a parsed manifest behind before the eight parallel runs start.
  ASSERT_EQ(run_in_shop({}).status, 0);  // the manifest, parsed once
  constexpr int kRuns = 8;
  // "$0" is the tool binary and "$1" the dbt command. Run i plans day 2024-03-0i into plan$i.json,
  // with its own out and err files. The trailing wait returns only after all eight have ended.
  const auto finished = run_process(
      "/bin/sh",
      {"-c",
       "for i in 1 2 3 4 5 6 7 8; do"
       "  \"$0\" --select orders --dbt-command \"$1\" --event-time-start 2024-03-0$i"
       "    --event-time-end 2024-03-0$i --html -o plan$i.json > out$i 2> err$i &"
       " done; wait",
       tool_binary().string(), dbt()},
      project_dir());
  ASSERT_TRUE(finished.has_value());
  std::set<std::string> reports;
  for (int i = 1; i <= kRuns; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    // Only orders is selected, so a successful run prints nothing on standard error.
    EXPECT_EQ(read_file(project_dir() / ("err" + std::to_string(i))), "");
    const std::string out = read_file(project_dir() / ("out" + std::to_string(i)));
    ASSERT_TRUE(out.starts_with("wrote ./target/velk/dbt-plan/dbt_plan_") && out.ends_with(".html\n")) << out;
    // Strips "wrote " and the newline, leaving the report path relative to the project.
    const std::string report = out.substr(6, out.size() - 7);
    reports.insert(report);
    const std::string day = "2024-03-0" + std::to_string(i);
    // The report must contain this run's own day as its entry start, so two runs that wrote the
    // same file would show here.
    EXPECT_NE(read_file(project_dir() / report).find("\"event_time_start\":\"" + day + "\""),
              std::string::npos)
        << report << " holds another run's plan";
  }
  // Eight distinct names, and eight files in the directory: no report overwrote another.
  EXPECT_EQ(reports.size(), std::size_t{kRuns});
  EXPECT_EQ(std::distance(fs::directory_iterator(project_dir() / "target/velk/dbt-plan"),
                          fs::directory_iterator()),
            kRuns);
}

// A report already there under the run's name, from another run of the same
// second, is kept byte for byte: the run takes the name numbered 2. The
// reports of the seconds around the run are made beforehand, so that its
// second is among them.
TEST_F(RunTest, AReportOfTheSameNameIsKeptAndTheRunTakesTheNextName) {
  // Reports are made for every second from one before now to thirty after, each under its first
  // name. The run's own second is covered as long as it finishes within that range.
  const std::int64_t now = system_clock_seconds();
  std::map<std::string, std::string> earlier;  // stamp -> content
  for (std::int64_t second = now - 1; second <= now + 30; ++second) {
    // html_timestamp is handed a clock that returns the chosen second, so each stamp matches what
    // the tool would write at that second.
    const std::string stamp = html_timestamp([second] { return second; });
    earlier[stamp] = "<html>earlier, " + stamp + "</html>";
    write_file(project_dir() / "target/velk/dbt-plan" / html_report_name(stamp, 1), earlier[stamp]);
  }
  const ToolRun run = run_in_shop({"--html"});
  ASSERT_EQ(run.status, 0) << describe(run);
  const std::string prefix = "wrote ./target/velk/dbt-plan/dbt_plan_";
  // The taken first name forces the run onto the name numbered 2.
  ASSERT_TRUE(run.out.starts_with(prefix) && run.out.ends_with("_2.html\n")) << run.out;
  // The 14 characters after the prefix are the run's stamp, which must be one of the pre-made
  // ones.
  const std::string stamp = run.out.substr(prefix.size(), 14);
  EXPECT_TRUE(earlier.contains(stamp)) << run.out;
  EXPECT_NE(read_file(project_dir() / "target/velk/dbt-plan" / html_report_name(stamp, 2))
                .find("window.VELK_DBT_PLAN_DATA"),
            std::string::npos);
  // Every pre-made report must still hold its own marked content byte for byte.
  for (const auto& [earlier_stamp, content] : earlier) {
    EXPECT_EQ(read_file(project_dir() / "target/velk/dbt-plan" / html_report_name(earlier_stamp, 1)),
              content);
  }
}

TEST_F(RunTest, AClosedStandardStreamEndsWithStatus101) {
  // Closing standard output makes the --pretty tree unprintable. The run ends with status 101, and
  // the plan document was already written before the printing failed.
  const ToolRun no_stdout = run_in_shop({"--pretty"}, ">&-");
  EXPECT_EQ(no_stdout.status, 101);
  EXPECT_EQ(no_stdout.err,
            "internal error: failed printing to stdout: Bad file descriptor (os error 9)\n");
  EXPECT_TRUE(fs::exists(project_dir() / "target/velk/dbt_plan.json"));

  // With standard error closed, the report warning cannot be printed, so a run without --pretty
  // still ends with status 101.
  const ToolRun no_stderr = run_in_shop({}, "2>&-");
  EXPECT_EQ(no_stderr.status, 101);  // the warning cannot be printed
  EXPECT_EQ(no_stderr.out, "");
}

TEST(RunStreams, ANonBlockingStandardOutputIsWaitedOnWhileFull) {
  // 20,000 models without parents: a tree of about a megabyte, far more
  // than a pipe holds, printed while the reader drains it.
  TempDir dir;
  // A minimal project: a name, plus a hand-written manifest whose 20,000 models have no parents.
  write_file(dir / "dbt_project.yml", "name: 'wide'\n");
  std::string manifest = "{\"nodes\": {";
  std::string names;
  std::string tree;
  for (int i = 0; i < 20000; ++i) {
    const std::string number = std::to_string(i);
    std::string name = "m";
    // Pads the number to five digits, e.g. i = 42 gives "42", then "m" + "000" + "42" = "m00042".
    // Names therefore sort in creation order.
    name.append(5 - number.size(), '0');
    name += number;
    if (i > 0) manifest += ", ";
    manifest += "\"model.wide." + name + "\": {\"resource_type\": \"model\", \"name\": \"";
    manifest += name;
    manifest += "\"}";
    names += name;
    names += '\n';
    tree += "[layer 0] ";
    tree += name;
    tree += " [2024-03-10 .. 2024-03-10]\n";
  }
  // Closes the nodes object and the document opened above.
  write_file(dir / "target/manifest.json", manifest + "}}");
  write_file(dir / "names", names);
  ToolLaunch launch;
  // The tool's standard output is made non-blocking, so writes to a full pipe fail at once instead
  // of waiting. The tool has to wait and retry until the whole tree is out.
  launch.nonblocking_stdout = true;
  // The dbt command just prints the file of names on every call. That output serves as dbt ls's
  // selection.
  const ToolRun run = run_tool(dir.path(),
                               {"-s", "wide", "--dbt-command",
                                "sh -c 'cat \"$0\"' '" + (dir / "names").string() + "'",
                                "--event-time-start", "2024-03-10", "--event-time-end",
                                "2024-03-10", "--pretty"},
                               launch);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // Sizes are compared first and equality through EXPECT_TRUE, so a mismatch does not print two
  // megabyte-sized strings.
  EXPECT_EQ(run.out.size(), tree.size());
  EXPECT_TRUE(run.out == tree);
}

// The shop in `repo`, committed on master, with orders changed on the
// branch feature, which is checked out; returns the shop's directory.
fs::path branched_shop(const GitRepo& repo) {
  // The shop is committed on the starting branch. orders is then changed on the new branch
  // feature, so state:modified+ compares it against the starting branch.
  write_shop(repo.root() / "shop");
  repo.commit_all("shop");
  repo.git({"checkout", "-q", "-b", "feature"});
  // Both the SQL and the lookback of orders change, so the comparison sees orders as modified.
  write_file(repo.root() / "shop/models/orders.sql",
             "{{ config(event_time='ordered_at', meta={'velk': {'lookback': 1}}) }}\n"
             "select 1 from {{ source('raw', 'orders') }}\n");
  repo.commit_all("change orders");
  return repo.root() / "shop";
}

TEST_F(RunTest, TheStateBaselineWorktreeIsGoneAfterSuccessAndAfterAFailure) {
  GitRepo repo;
  const fs::path shop = branched_shop(repo);
  const std::vector<std::string> base = {"-s", "state:modified+", "--dbt-command", dbt()};

  std::vector<std::string> ok = base;
  ok.insert(ok.end(), {"--event-time-start", "2024-03-10", "--event-time-end", "2024-03-10"});
  const ToolRun success = run_tool(shop, ok);
  // The modified orders pulls in revenue and report, so three models are planned.
  ASSERT_EQ(success.status, 0) << describe(success);
  const auto models = document_at(shop / "target/velk/dbt_plan.json").at("models").as_array();
  ASSERT_EQ(models.size(), 3u);
  // Only the main worktree is left. The temporary baseline worktree of the state comparison is
  // gone after success.
  EXPECT_EQ(repo.worktrees().size(), 1u);

  std::vector<std::string> bad = base;
  bad.insert(bad.end(), {"--event-time-start", "2024-03-10"});
  // This run fails on its window after dbt ls. The worktree count shows the baseline is removed on
  // that failure path too.
  const ToolRun failure = run_tool(shop, bad);
  EXPECT_EQ(failure.status, 1);
  EXPECT_EQ(failure.err,
            "error: --event-time-start and --event-time-end must be passed together, or not at "
            "all\n");
  EXPECT_EQ(repo.worktrees().size(), 1u);
}

// Ends the messages of both manifest tests, naming the three settings that move dbt's target path.
const std::string kTargetPathHint =
    " -- dbt writes its manifest under its target path (--target-path, DBT_TARGET_PATH or "
    "target-path in dbt_project.yml)";

// dbt writes its manifest under its target path, which a setting may move
// away from target/, or writes none at all. A run is then refused instead of
// planned from the old target/manifest.json (or failing on its absence
// without a word why), and --manifest naming dbt's own file plans from the
// fresh settings.
TEST_F(RunTest, NeverPlansFromAManifestThatTheParseDidNotUpdate) {
  // The first run leaves a valid manifest, which is saved as the stale one. revenue's lookback is
  // then raised to 20, so a plan from the stale copy would still show lookback 2.
  ASSERT_EQ(run_in_shop({}).status, 0);
  const fs::path manifest = project_dir() / "target/manifest.json";
  const std::string stale = read_file(manifest);
  write_file(project_dir() / "models/revenue.sql",
             "{{ config(event_time='day', meta={'velk': {'lookback': 20}}) }}\n"
             "select * from {{ ref('orders') }}\n");
  // One hour before revenue.sql's write time. It is set on the stale manifest so that it is older
  // than the sources that changed.
  const auto older = fs::last_write_time(project_dir() / "models/revenue.sql") - std::chrono::hours(1);
  const std::string refused =
      "error: dbt parse did not update ./target/manifest.json" + kTargetPathHint +
      "; pass that file with --manifest\n";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> args;
    std::string project_yml;
    // null for DBT_WRITE_JSON false, where dbt writes no manifest anywhere and no --manifest can
    // be tried.
    const char* written;  // dbt's own manifest, or null
  };
  const Case cases[] = {
      {"DBT_TARGET_PATH", {{"DBT_TARGET_PATH", "ci-target"}}, {}, "", "ci-target/manifest.json"},
      {"--target-path", {}, {"--dbt-args", "--target-path flag-target"}, "", "flag-target/manifest.json"},
      {"target-path in dbt_project.yml", {}, {}, "target-path: yml-target\n", "yml-target/manifest.json"},
      {"DBT_WRITE_JSON false", {{"DBT_WRITE_JSON", "false"}}, {}, "", nullptr},
  };
  for (const Case& c : cases) {
    // dbt_project.yml is rewritten for every case, so one case's target-path line never leaks into
    // the next.
    write_file(project_dir() / "dbt_project.yml", "name: 'shop'\nversion: '1.0.0'\n" + c.project_yml);
    std::vector<std::pair<std::string, std::string>> env = c.env;
    env.emplace_back("FAKE_DBT_LOG", log().string());
    std::vector<std::string> args = {"--select", "orders+", "--dbt-command", fake_dbt_command(env),
                                     "--event-time-start", "2024-03-10", "--event-time-end",
                                     "2024-03-10"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Each case runs twice: once with the stale manifest restored at the old time, and once with
    // no target directory at all. Both must be refused after parse alone.
    for (const bool old_manifest : {true, false}) {
      const std::string what = std::string(c.what) + (old_manifest ? ", stale" : ", missing");
      // Clears the manifest and any earlier velk output, so the check on target/velk sees only
      // this run.
      fs::remove_all(project_dir() / "target");
      if (old_manifest) {
        write_file(manifest, stale);
        fs::last_write_time(manifest, older);
      }
      // Deleting the log makes subcommands() report this run's calls only.
      fs::remove(log());
      const ToolRun run = run_tool(project_dir(), args);
      EXPECT_EQ(run.status, 1) << what << ": " << describe(run);
      EXPECT_EQ(run.out, "") << what;
      EXPECT_EQ(run.err, refused) << what;
      EXPECT_FALSE(fs::exists(project_dir() / "target/velk")) << what;
      EXPECT_EQ(subcommands(), std::vector<std::string>{"parse"}) << what;
    }
    if (!c.written) continue;
    // Appended after the two refused runs, so only the fresh run names dbt's own manifest.
    args.insert(args.end(), {"--manifest", c.written});
    const ToolRun fresh = run_tool(project_dir(), args);
    ASSERT_EQ(fresh.status, 0) << c.what << ": " << describe(fresh);
    const auto document = document_at(project_dir() / "target/velk/dbt_plan.json");
    EXPECT_EQ(document.at("metadata").at("manifest_path"), c.written) << c.what;
    // Lookback 20 from the new settings: 2024-03-10 minus 20 days is 2024-02-19, counting 29 days
    // in February 2024.
    EXPECT_EQ(model_lines(document)[1], "revenue 2024-02-19..2024-03-10 <- orders") << c.what;
  }
}

// The baseline's parse writes its manifest under the same target path, so
// dbt ls would find none in the worktree's target/: the run ends in the
// baseline stage, with the worktree removed and dbt ls never started.
TEST_F(RunTest, AStateBaselineWhoseParseWritesElsewhereEndsBeforeDbtLs) {
  GitRepo repo;
  branched_shop(repo);
  // DBT_TARGET_PATH also applies to the parse in the baseline worktree. --manifest satisfies the
  // main parse, but the baseline's parse leaves no manifest in the worktree's target/.
  const ToolRun run = run_tool(
      repo.root() / "shop",
      {"-s", "state:modified+", "--dbt-command",
       fake_dbt_command({{"FAKE_DBT_LOG", log().string()}, {"DBT_TARGET_PATH", "ci-target"}}),
       "--manifest", "ci-target/manifest.json", "--event-time-start", "2024-03-10",
       "--event-time-end", "2024-03-10"});
  EXPECT_EQ(run.status, 1) << describe(run);
  const std::string prefix =
      "error: could not compile the state:-comparison baseline: dbt parse wrote no manifest at ";
  const std::string suffix = "/shop/target/manifest.json" + kTargetPathHint +
                             "; pass the directory of a baseline manifest with --state\n";
  ASSERT_TRUE(run.err.starts_with(prefix) && run.err.ends_with(suffix)) << run.err;
  // The worktree path is the part of the message between the fixed prefix and suffix.
  const fs::path worktree =
      run.err.substr(prefix.size(), run.err.size() - prefix.size() - suffix.size());
  EXPECT_TRUE(worktree.filename().string().starts_with("velk-dbt-plan-state-")) << worktree;
  EXPECT_FALSE(fs::exists(worktree)) << worktree;
  EXPECT_EQ(repo.worktrees().size(), 1u);
  // Two parses, the project's and the baseline's, and no ls: the run ends in the baseline stage.
  EXPECT_EQ(subcommands(), (std::vector<std::string>{"parse", "parse"}));
  EXPECT_FALSE(fs::exists(repo.root() / "shop/target/velk"));
}

// dbt ls printing nothing (a mistyped selector, or dbt's logging settings
// swallowing the names) still plans nothing and succeeds, and says so in a
// note after the default-window note.
TEST_F(RunTest, AnEmptySelectionIsSaidInANote) {
  // Each selector runs with and without a window. Without one, the default-window note precedes
  // the empty-selection note.
  const std::vector<std::string> window = {"--event-time-start", "2024-03-10", "--event-time-end",
                                           "2024-03-10"};
  struct Case {
    std::vector<std::string> args;
    std::string note;
  };
  // A mistyped tag selects nothing, and so does excluding exactly what is selected. The note
  // quotes --exclude only when it was given.
  const Case cases[] = {
      {{"-s", "tag:nightyl"}, "note: dbt ls selected no model for --select \"tag:nightyl\" -- the plan is empty\n"},
      {{"-s", "orders+", "--exclude", "orders+"},
       "note: dbt ls selected no model for --select \"orders+\" --exclude \"orders+\" -- the plan is empty\n"},
  };
  for (const Case& c : cases) {
    for (const bool explicit_window : {true, false}) {
      std::vector<std::string> args = c.args;
      args.insert(args.end(), {"--dbt-command", dbt(), "--pretty"});
      if (explicit_window) args.insert(args.end(), window.begin(), window.end());
      const ToolRun run = run_tool(project_dir(), args);
      ASSERT_EQ(run.status, 0) << c.args[1] << ": " << describe(run);
      // Even with --pretty, an empty plan prints nothing on standard output.
      EXPECT_EQ(run.out, "") << c.args[1];
      const auto document = document_at(project_dir() / "target/velk/dbt_plan.json");
      EXPECT_TRUE(document.at("models").as_array().empty()) << c.args[1];
      // With no models planned, no warning is produced, not even report's.
      EXPECT_TRUE(document.at("metadata").at("warnings").as_array().empty()) << c.args[1];
      std::string expected = c.note;
      if (!explicit_window) {
        const auto& anchor_window = document.at("metadata").at("anchor_window");
        // The defaulted day is read back from the document, so the expected note matches even
        // across midnight.
        expected = "note: --event-time-start/--event-time-end not supplied, defaulting every Entry "
                   "Node to yesterday (" + text(anchor_window.at("event_time_start")) + ")\n" + expected;
      }
      EXPECT_EQ(run.err, expected) << c.args[1];
    }
  }
}

// A name that models of two packages share: dbt ls prints it bare, so the
// plan holds the one with the lowest unique id (here not the parent that
// dbt selected), and says so after the planner's own warnings, on standard
// error and in the document alike.
TEST_F(RunTest, WarnsAboutANameThatTwoPackagesShare) {
  const TempDir dir;
  // The project holds only a name. The manifest below is written by hand and gives two models
  // called stg_orders, in packages shop and analytics_pkg.
  write_file(dir / "dbt_project.yml", "name: 'shop'\n");
  // Builds one manifest node from its package, name, parents (already quoted unique ids) and
  // config body.
  const auto node = [](const std::string& package, const std::string& name, const std::string& parents,
                       const std::string& config) {
    return "\"model." + package + "." + name + "\": {\"resource_type\": \"model\", \"name\": \"" + name +
           "\", \"depends_on\": {\"nodes\": [" + parents + "]}, \"config\": {" + config + "}}";
  };
  // orders_daily depends on shop's stg_orders. Only that one has event_time and a velk block.
  write_file(dir / "target/manifest.json",
             "{\"nodes\": {" +
                 node("shop", "stg_orders", "", "\"event_time\": \"day\", \"meta\": {\"velk\": {}}") + ", " +
                 node("analytics_pkg", "stg_orders", "", "") + ", " +
                 node("shop", "orders_daily", "\"model.shop.stg_orders\"",
                      "\"meta\": {\"velk\": {\"lookback\": 1}}") +
                 "}}");
  // "model.analytics_pkg.stg_orders" sorts before "model.shop.stg_orders", so the analytics_pkg
  // model is planned, not the parent dbt selected.
  const std::string shared =
      "stg_orders: dbt ls printed a name that 2 models share (model.analytics_pkg.stg_orders, "
      "model.shop.stg_orders); planned model.analytics_pkg.stg_orders -- rename or disable one of "
      "them to plan the other";
  const std::string no_event_time =
      "orders_daily: declares config.meta.velk (lookback/lookahead) but has no event_time "
      "configured -- this isn't a microbatch model in dbt's own terms, so this config has no real "
      "effect";
  // The stand-in prints stg_orders once for the parent, and once more for
  // each model of that name the selector names itself.
  for (const std::string select : {"+orders_daily", "+orders_daily stg_orders"}) {
    const ToolRun run = run_tool(dir.path(), {"-s", select, "--dbt-command", dbt(), "--event-time-start",
                                              "2024-03-10", "--event-time-end", "2024-03-10"});
    ASSERT_EQ(run.status, 0) << select << ": " << describe(run);
    EXPECT_EQ(run.err, "warning: " + no_event_time + "\nwarning: " + shared + "\n") << select;
    const auto document = document_at(dir / "target/velk/dbt_plan.json");
    // The planned stg_orders is not orders_daily's parent. orders_daily therefore shows no parent
    // and is itself an entry at 03-10, so its lookback 1 moves nothing.
    EXPECT_EQ(model_lines(document), (std::vector<std::string>{"stg_orders 2024-03-10..2024-03-10",
                                                               "orders_daily 2024-03-10..2024-03-10"}))
        << select;
    std::vector<std::string> warnings;
    for (const auto& warning : document.at("metadata").at("warnings").as_array()) {
      warnings.push_back(text(warning.at("model")) + ": " + text(warning.at("message")));
    }
    // The document lists the warnings in the same order as standard error: the planner's own
    // warning first, then the shared-name one.
    EXPECT_EQ(warnings, (std::vector<std::string>{no_event_time, shared})) << select;
  }
}

// git refuses every branch name that begins with "-"; passed on, such a
// reference branch would be an option of git's (`--octopus` makes
// `git merge-base` answer HEAD itself, and the plan comes out empty). It is
// refused wherever it comes from, whether a state: selector uses it or not.
TEST_F(RunTest, AReferenceBranchThatLooksLikeAnOptionIsRefused) {
  // Each case must fail with nothing written and only the main worktree present, so the branch is
  // refused before any baseline worktree is made.
  GitRepo repo;
  const fs::path shop = branched_shop(repo);
  struct Case {
    const char* what;
    std::string velk_yml;
    std::vector<std::string> args;
    std::string err;
  };
  // The flag, a velk.yml value, and a flag over a valid velk.yml without a state: selector are all
  // refused. The tab in the last branch is shown escaped as \t in the message.
  const Case cases[] = {
      {"the flag", "", {"-s", "state:modified+", "--against=--octopus"},
       "error: --against \"--octopus\": a branch name cannot start with \"-\"\n"},
      {"velk.yml", "against: --fork-point\n", {"-s", "state:modified+"},
       "error: velk.yml against \"--fork-point\": a branch name cannot start with \"-\"\n"},
      {"the flag over a good velk.yml, without a state: selector", "against: main\n",
       {"-s", "orders+", "--against=-\t"},
       "error: --against \"-\\t\": a branch name cannot start with \"-\"\n"},
  };
  for (const Case& c : cases) {
    // The first case writes an empty velk.yml, so no against key from a later case is present yet.
    write_file(shop / "velk.yml", c.velk_yml);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--dbt-command", dbt(), "--event-time-start", "2024-03-10",
                             "--event-time-end", "2024-03-10"});
    const ToolRun run = run_tool(shop, args);
    EXPECT_EQ(run.status, 1) << c.what;
    EXPECT_EQ(run.out, "") << c.what;
    EXPECT_EQ(run.err, c.err) << c.what;
    EXPECT_FALSE(fs::exists(shop / "target/velk")) << c.what;
    // The worktree list must be the repository root alone: no baseline worktree was created.
    EXPECT_EQ(repo.worktrees(), std::vector<fs::path>{repo.root()}) << c.what;
  }
}

}  // namespace
