// Model selection: reading what `dbt ls` printed, the command line it gets,
// and the failures before, during and after the run.
#include "select.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "support/fake_dbt.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// Builds a bare model node with only its unique id and name set; every other field keeps Node's
// defaults, so the helpers and tests below start from here and set what they need.
Node model(std::string unique_id, std::string name) {
  Node node;
  node.unique_id = std::move(unique_id);
  node.name = std::move(name);
  return node;
}

// A source can share a name with a model, and the selection must never resolve a printed line to
// it; several cases below depend on that.
Node source(std::string unique_id, std::string name) {
  Node node = model(std::move(unique_id), std::move(name));
  node.is_source = true;
  return node;
}

// Nodes enter the table in the order given, which lets the tie-break tests vary the insertion
// order and check that the chosen model does not depend on it.
Manifest manifest_of(const std::vector<Node>& nodes) {
  Manifest manifest;
  for (const Node& node : nodes) manifest.nodes.insert_or_assign(node);
  return manifest;
}

// Models of the package "shop", by name.
Manifest shop_manifest(const std::vector<std::string>& names) {
  std::vector<Node> nodes;
  // Ids follow the pattern "model.shop.<name>", the same one shop_ids builds, so expected ids and
  // the manifest agree.
  for (const auto& name : names) nodes.push_back(model("model.shop." + name, name));
  return manifest_of(nodes);
}

std::vector<std::string> sorted(const Selection& selection) {
  // The selection's iteration order is not fixed, so its ids are copied and sorted before being
  // compared with expectations that are written sorted.
  std::vector<std::string> ids(selection.begin(), selection.end());
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(Select, ReadsOneModelNamePerLine) {
  const Manifest manifest = manifest_of({
      model("model.shop.orders", "orders"),
      model("model.shop.customers", "customers"),
      source("source.shop.raw.events", "events"),
      model("model.shop.caf\xC3\xA9", "caf\xC3\xA9"),
  });
  // When unknown is set, the case expects an UnknownModel error carrying that exact line.
  // Otherwise it expects success with the sorted ids.
  struct Case {
    const char* what;
    std::string output;
    std::vector<std::string> ids;  // sorted
    std::optional<std::string> unknown;
  };
  const std::vector<std::string> both = {"model.shop.customers", "model.shop.orders"};
  // Each line is trimmed of ASCII and Unicode white space. Blank lines are skipped and repeats
  // collapse into one entry. A lone carriage return does not split a line, so it stays inside the
  // reported name, and invalid UTF-8 shows up replaced in that name. One unknown line fails the
  // whole call even when earlier lines matched, as in the source case.
  const Case cases[] = {
      {"plain lines", "orders\ncustomers\n", both, {}},
      {"CRLF lines", "orders\r\ncustomers\r\n", both, {}},
      {"padded lines, last without a line feed", "  orders \t\n\tcustomers", both, {}},
      {"Unicode white space around a name", "\xC2\xA0orders\xE2\x80\x83\ncustomers\n", both, {}},
      {"blank lines between", "\n orders\n\r\n\t\ncustomers\n\n", both, {}},
      {"a repeat counts once", "orders\norders\n", {"model.shop.orders"}, {}},
      {"a name in UTF-8", "caf\xC3\xA9\n", {"model.shop.caf\xC3\xA9"}, {}},
      {"empty output", "", {}, {}},
      {"only blank lines", "\n \r\n\t\n", {}, {}},
      {"a source is not a model", "orders\nevents\n", {}, "events"},
      {"names are case-sensitive", "Orders\n", {}, "Orders"},
      {"a log line", "orders\n12:00:01  Running with dbt=1.8.0\n", {}, "12:00:01  Running with dbt=1.8.0"},
      {"a carriage return inside a line", "orders\rcustomers\n", {}, "orders\rcustomers"},
      {"invalid UTF-8 is replaced", "caf\xFF\n", {}, "caf\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    // The program text passed here is echoed back in UnknownModel, so the error can name the
    // command that printed the line.
    const auto selection = selection_from_ls_output(manifest, "dbt", c.output);
    if (c.unknown) {
      ASSERT_FALSE(selection.has_value()) << c.what;
      const auto* unknown = std::get_if<SelectError::UnknownModel>(&selection.error().error);
      ASSERT_NE(unknown, nullptr) << c.what;
      EXPECT_EQ(unknown->name, *c.unknown) << c.what;
      EXPECT_EQ(unknown->program, "dbt") << c.what;
    } else {
      ASSERT_TRUE(selection.has_value()) << c.what << ": " << describe_select_error(selection.error());
      EXPECT_EQ(sorted(*selection), c.ids) << c.what;
    }
  }
}

TEST(Select, RoomForTheSelectionIsBoundedByTheModelsNotByTheLines) {
  // dbt may print any number of blank or repeated lines; the set is sized
  // for the models there are (a line count of billions would otherwise end
  // the run in an allocation failure).
  const Manifest manifest = manifest_of({model("model.shop.orders", "orders")});
  // (32 << 20) is 33,554,432 line feeds, followed by 100,000 copies of one name, far more lines
  // than models.
  std::string output(std::size_t(32) << 20, '\n');
  for (int i = 0; i < 100'000; ++i) output += "orders\n";
  const auto selection = selection_from_ls_output(manifest, "dbt", output);
  ASSERT_TRUE(selection.has_value());
  EXPECT_EQ(sorted(*selection), std::vector<std::string>{"model.shop.orders"});
  // With one model the set needs only a handful of buckets. Had it reserved one slot per line, it
  // would have needed millions.
  EXPECT_LE(selection->bucket_count(), 64u);
}

TEST(Select, ASharedNamePicksTheLowestUniqueIdWhateverTheTableOrder) {
  // The four "dup" model ids are model.Zed.dup, model.alpha.dup, model.alpha_b.dup and
  // model.zeta.dup. model.Aaa.dup would sort first, but it is a source.
  std::vector<Node> nodes = {
      model("model.zeta.dup", "dup"),     model("model.alpha.dup", "dup"),
      model("model.alpha_b.dup", "dup"),  model("model.Zed.dup", "dup"),
      model("model.alpha.other", "other"), source("model.Aaa.dup", "dup"),
  };
  // next_permutation only walks every ordering when it starts from the sorted one. Six nodes give
  // 720 insertion orders, and each must pick the same model.
  std::sort(nodes.begin(), nodes.end(),
            [](const Node& a, const Node& b) { return a.unique_id < b.unique_id; });
  do {
    // 'Z' (0x5A) sorts before 'a' (0x61), so model.Zed.dup is the lowest id among the models.
    const auto selection = selection_from_ls_output(manifest_of(nodes), "dbt", "dup\n");
    ASSERT_TRUE(selection.has_value());
    // Byte order: upper case sorts before lower case; the source never counts.
    EXPECT_EQ(sorted(*selection), std::vector<std::string>{"model.Zed.dup"});
  } while (std::next_permutation(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) {
    return a.unique_id < b.unique_id;
  }));
}

TEST(Select, APrintedVersionNameSelectsThatVersion) {
  // The manifest comes from the support fixture. The cases assume it holds shop's dim_customers
  // versions v1, v2 and vbeta, customer_cohorts, and crm's unversioned dim_customers.
  const auto manifest = load_manifest(versioned_models_manifest());
  ASSERT_TRUE(manifest.has_value()) << describe_manifest_error(manifest.error());
  struct Case {
    const char* what;
    std::string output;
    std::vector<std::string> ids;  // sorted
    std::optional<std::string> unknown;
  };
  // A versioned model matches only its printed "name.vX" form. The plain name falls through to the
  // unversioned model of the other package, and a name with no such version, or a bare version, is
  // unknown.
  const Case cases[] = {
      {"one version", "dim_customers.v2\n", {"model.shop.dim_customers.v2"}, {}},
      {"every version and a child, as dbt ls prints them",
       "customer_cohorts\ndim_customers.v1\ndim_customers.v2\ndim_customers.vbeta\n",
       {"model.shop.customer_cohorts", "model.shop.dim_customers.v1", "model.shop.dim_customers.v2",
        "model.shop.dim_customers.vbeta"},
       {}},
      {"the plain name is the unversioned model of another package", "dim_customers\n",
       {"model.crm.dim_customers"}, {}},
      {"a version the manifest lacks", "dim_customers.v2\ndim_customers.v3\n", {}, "dim_customers.v3"},
      {"a version of an unversioned model", "customer_cohorts.v1\n", {}, "customer_cohorts.v1"},
      {"the version without its name", "v2\n", {}, "v2"},
  };
  for (const auto& c : cases) {
    const auto selection = selection_from_ls_output(*manifest, "dbt", c.output);
    if (c.unknown) {
      ASSERT_FALSE(selection.has_value()) << c.what;
      const auto* unknown = std::get_if<SelectError::UnknownModel>(&selection.error().error);
      ASSERT_NE(unknown, nullptr) << c.what;
      EXPECT_EQ(unknown->name, *c.unknown) << c.what;
    } else {
      ASSERT_TRUE(selection.has_value()) << c.what << ": " << describe_select_error(selection.error());
      EXPECT_EQ(sorted(*selection), c.ids) << c.what;
    }
  }
}

TEST(Select, ASharedPrintedNamePicksTheLowestUniqueId) {
  // Two packages with the same versioned model, and an unversioned model
  // whose name happens to read like a version.
  const auto versioned = [](std::string id, std::string version) {
    // versioned_name turns the name and version into the printed form; here the expectations read
    // it as "dim.v2" for version "2".
    Node node = model(std::move(id), "dim");
    node.versioned_name = versioned_name(node.name, version);
    return node;
  };
  // "dim.v2" is printed by zeta's and beta's v2, and it is also the literal name of gamma's
  // unversioned model. The lowest id, model.beta.dim.v2, wins ('b' < 'g' < 'z'). "dim.v1" matches
  // only alpha's model.
  std::vector<Node> nodes = {versioned("model.zeta.dim.v2", "2"), versioned("model.beta.dim.v2", "2"),
                             model("model.gamma.odd", "dim.v2"), versioned("model.alpha.dim.v1", "1")};
  for (int turn = 0; turn < 4; ++turn) {
    // Rotating before each of the four runs gives four different insertion orders, and the last
    // rotation restores the starting order.
    std::rotate(nodes.begin(), nodes.begin() + 1, nodes.end());
    const auto selection = selection_from_ls_output(manifest_of(nodes), "dbt", "dim.v2\ndim.v1\n");
    ASSERT_TRUE(selection.has_value());
    EXPECT_EQ(sorted(*selection), (std::vector<std::string>{"model.alpha.dim.v1", "model.beta.dim.v2"}));
  }
}

// A printed name that models of several packages share plans one of them
// and says so, once, in the order dbt printed the names; the versions of
// one model each have a printed name of their own and are never warned
// about.
TEST(Select, WarnsAboutEachPrintedNameThatSeveralModelsShare) {
  const auto versioned = [](std::string id, std::string name, std::string version) {
    Node node = model(std::move(id), std::move(name));
    node.versioned_name = versioned_name(node.name, version);
    return node;
  };
  // stg_orders is shared by two packages, and dup by three models plus a source that must not
  // count. lonely has one model and one source. The dim versions sit beside crm's plain dim, and
  // wide.v2 is printed by two versions and by gamma's model of that literal name.
  const Manifest manifest = manifest_of({
      model("model.shop.stg_orders", "stg_orders"),
      model("model.analytics_pkg.stg_orders", "stg_orders"),
      model("model.shop.orders", "orders"),
      model("model.zeta.dup", "dup"),
      model("model.alpha.dup", "dup"),
      model("model.mid.dup", "dup"),
      source("source.shop.raw.dup", "dup"),
      model("model.shop.lonely", "lonely"),
      source("source.shop.raw.lonely", "lonely"),
      versioned("model.shop.dim.v1", "dim", "1"),
      versioned("model.shop.dim.v2", "dim", "2"),
      model("model.crm.dim", "dim"),
      versioned("model.beta.wide.v2", "wide", "2"),
      versioned("model.zeta.wide.v2", "wide", "2"),
      model("model.gamma.odd", "wide.v2"),
  });
  // The sharing ids are listed in byte order and the planned one is the first of them. With two
  // models the advice reads "one of them ... the other".
  const std::string two =
      "dbt ls printed a name that 2 models share (model.analytics_pkg.stg_orders, "
      "model.shop.stg_orders); planned model.analytics_pkg.stg_orders -- rename or disable one of "
      "them to plan the other";
  // With three or more models the advice changes to "all but one of them ... another".
  const std::string three =
      "dbt ls printed a name that 3 models share (model.alpha.dup, model.mid.dup, model.zeta.dup); "
      "planned model.alpha.dup -- rename or disable all but one of them to plan another";
  // gamma's unversioned model named "wide.v2" counts among the sharers of the printed name, just
  // as the versions do.
  const std::string versions =
      "dbt ls printed a name that 3 models share (model.beta.wide.v2, model.gamma.odd, "
      "model.zeta.wide.v2); planned model.beta.wide.v2 -- rename or disable all but one of them to "
      "plan another";
  struct Case {
    const char* what;
    std::string output;
    std::vector<std::string> warnings;  // "name: message"
  };
  // Warnings follow the order of first appearance and never repeat, even when a padded or CRLF
  // copy of the name is printed again. "dim" matches only crm's model, because the versions print
  // as dim.v1 and dim.v2, so no warning is raised.
  const Case cases[] = {
      {"names of one model each", "orders\nlonely\n", {}},
      {"a shared name", "orders\nstg_orders\n", {"stg_orders: " + two}},
      {"printed again, warned once", "stg_orders\norders\n stg_orders\r\n", {"stg_orders: " + two}},
      {"in the order printed", "dup\nstg_orders\n", {"dup: " + three, "stg_orders: " + two}},
      {"versions of one model and a model named as their name", "dim.v1\ndim.v2\ndim\n", {}},
      {"a version that two packages share", "wide.v2\n", {"wide.v2: " + versions}},
  };
  for (const auto& c : cases) {
    // Passing a warnings vector is optional, and calls that omit it still resolve shared names the
    // same way.
    std::vector<PlanWarning> warnings;
    const auto selection = selection_from_ls_output(manifest, "dbt", c.output, &warnings);
    ASSERT_TRUE(selection.has_value()) << c.what << ": " << describe_select_error(selection.error());
    std::vector<std::string> lines;
    for (const PlanWarning& warning : warnings) lines.push_back(warning.model + ": " + warning.message);
    EXPECT_EQ(lines, c.warnings) << c.what;
  }

  // Warnings join those already there, and only when every line was a model.
  std::vector<PlanWarning> warnings = {{"earlier", "kept"}};
  // The unknown second line fails the call, and the warning that stg_orders would have raised is
  // not appended.
  ASSERT_FALSE(selection_from_ls_output(manifest, "dbt", "stg_orders\nnot_a_model\n", &warnings));
  ASSERT_EQ(warnings.size(), 1u);
  // On success the new warning is added after the entry already present, which stays untouched at
  // index 0.
  ASSERT_TRUE(selection_from_ls_output(manifest, "dbt", "stg_orders\n", &warnings));
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].model, "earlier");
  EXPECT_EQ(warnings[1].message, two);
}

TEST(Select, DescribesEachError) {
  struct Case {
    SelectError error;
    std::string text;
  };
  // SpawnFailed and Failed add " ls" to the program text. Failed prints stdout and stderr verbatim
  // under their own headings, even when stderr is empty. UnknownModel quotes the line with its
  // quote and tab escaped.
  const Case cases[] = {
      {{SelectError::SpawnFailed{"uv run dbt", "No such file or directory (os error 2)"}},
       "could not run `uv run dbt ls`: No such file or directory (os error 2)"},
      {{SelectError::Failed{"dbt", "out\n", ""}}, "`dbt ls` failed:\nstdout:\nout\n\nstderr:\n"},
      {{SelectError::UnknownModel{"dbt", "say \"hi\"\t"}},
       "`dbt ls` selected \"say \\\"hi\\\"\\t\", which isn't a model in the compiled manifest -- the "
       "manifest at --manifest is likely out of sync with the current project state; delete it and "
       "rerun (or point --manifest at a freshly compiled one)"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_select_error(c.error), c.text);
}

// A project the stand-in dbt can list, with the matching manifest.
struct ShopProject {
  // dir must stay declared before log, because members initialize in declaration order and log's
  // initializer reads dir.
  TempDir dir;
  fs::path log = dir / "dbt.log";
  Manifest manifest = shop_manifest({"stg_orders", "stg_customers", "orders", "report"});

  // The files give stg_orders the tag daily. orders refs both staging models and report refs
  // orders, and the selector cases rely on this graph.
  ShopProject() {
    write_file(dir / "dbt_project.yml", "name: 'shop'\n");
    write_file(dir / "models/staging/stg_orders.sql",
               "{{ config(tags=['daily']) }}\nselect * from {{ source('raw', 'orders') }}\n");
    write_file(dir / "models/staging/stg_customers.sql", "select * from {{ source('raw', 'customers') }}\n");
    write_file(dir / "models/marts/orders.sql",
               "select * from {{ ref('stg_orders') }} join {{ ref('stg_customers') }}\n");
    write_file(dir / "models/marts/report.sql", "select * from {{ ref('orders') }}\n");
  }

  std::string command(std::vector<std::pair<std::string, std::string>> env = {}) const {
    // FAKE_DBT_LOG is appended to whatever extra variables a test passes, so every command built
    // here records its calls in this project's log for read_dbt_log.
    env.emplace_back("FAKE_DBT_LOG", log.string());
    return fake_dbt_command(env);
  }

  tl::expected<Selection, SelectError> select(std::string_view select,
                                              std::optional<std::string_view> exclude = {},
                                              std::optional<fs::path> baseline = {},
                                              const std::vector<std::string>& dbt_args = {},
                                              std::string_view dbt_command = {}) const {
    // The conditional yields a string_view that may point into own_command, so own_command has to
    // be a named local that outlives the select_models call.
    const std::string own_command = command();
    return select_models(dir.path(), manifest, dbt_command.empty() ? own_command : dbt_command,
                         dbt_args, select, exclude, baseline);
  }
};

// Builds the sorted ids that sorted(selection) is compared with.
std::vector<std::string> shop_ids(const std::vector<std::string>& names) {
  std::vector<std::string> ids;
  for (const auto& name : names) ids.push_back("model.shop." + name);
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(Select, HandsDbtTheExactCommandLine) {
  using Words = std::vector<std::string>;
  // Every call starts with these words. The split select text follows, then --exclude and its
  // words, then --state and the baseline, and dbt_args come last.
  const Words fixed = {"ls", "--resource-type", "model", "--output", "name", "--quiet", "--select"};
  struct Case {
    const char* what;
    std::string select;
    std::optional<std::string> exclude;
    std::optional<fs::path> baseline;
    Words dbt_args;
    Words after_select;
    std::vector<std::string> names;
  };
  // Quotes are removed while splitting. The baseline path is passed as given, space included, and
  // dbt_args keep their own spaces. A blank select adds no words, and "# nothing" reads as a
  // comment, so --exclude is left with nothing after it.
  const Case cases[] = {
      {"one word", "orders", {}, {}, {}, {"orders"}, {"orders"}},
      {"several words and quotes", "report 'stg_orders' \"tag:daily\"", {}, {}, {},
       {"report", "stg_orders", "tag:daily"}, {"report", "stg_orders"}},
      {"everything", "+orders", "stg_customers", fs::path("rel dir/base"), {"--target", "ci run"},
       {"+orders", "--exclude", "stg_customers", "--state", "rel dir/base", "--target", "ci run"},
       {"orders", "stg_orders"}},
      {"texts without words leave their options bare", " ", "# nothing", {}, {},
       {"--exclude"}, {}},
  };
  for (const auto& c : cases) {
    ShopProject project;
    // A relative baseline reaches dbt unchanged; dbt reads it against the
    // project directory, its working directory.
    if (c.baseline) write_file(project.dir / *c.baseline / "manifest.json", "{\"nodes\": {}}");
    const std::optional<std::string_view> exclude =
        c.exclude ? std::optional<std::string_view>(*c.exclude) : std::nullopt;
    const auto selection = project.select(c.select, exclude, c.baseline, c.dbt_args);
    ASSERT_TRUE(selection.has_value()) << c.what << ": " << describe_select_error(selection.error());
    EXPECT_EQ(sorted(*selection), shop_ids(c.names)) << c.what;
    const auto calls = read_dbt_log(project.log);
    ASSERT_EQ(calls.size(), 1u) << c.what;
    Words expected = fixed;
    expected.insert(expected.end(), c.after_select.begin(), c.after_select.end());
    EXPECT_EQ(calls[0].argv, expected) << c.what;
    // Both sides are compared in canonical form, so symlinks in the temporary path cannot make
    // equal directories differ.
    EXPECT_EQ(calls[0].cwd, fs::canonical(project.dir.path()).string()) << c.what;
  }
}

TEST(Select, PlacesTheCommandsOwnWordsBeforeTheSubcommand) {
  ShopProject project;
  // Words already in the command text are kept and come ahead of the ls subcommand.
  const std::string command = project.command() + " --no-use-colors";
  const auto selection = project.select("report", std::nullopt, std::nullopt, {"--target", "ci"}, command);
  ASSERT_TRUE(selection.has_value()) << describe_select_error(selection.error());
  const auto calls = read_dbt_log(project.log);
  ASSERT_EQ(calls.size(), 1u);
  // The command's own flag comes first, ls second, and the extra dbt arguments end the list.
  EXPECT_EQ(calls[0].argv.front(), "--no-use-colors");
  EXPECT_EQ(calls[0].argv[1], "ls");
  EXPECT_EQ(calls[0].argv.back(), "ci");
}

TEST(Select, RefusesUnusableTextsBeforeStartingDbt) {
  ShopProject project;
  const std::string dbt = project.command();
  struct Case {
    std::string dbt_command;
    std::string select;
    std::optional<std::string> exclude;
    std::string message;
  };
  // Unparsable quotes in the command, select or exclude text, and a command with no words, are all
  // reported as SpawnFailed naming the command text plus " ls".
  const Case cases[] = {
      {"'dbt", "orders", {}, "could not run `'dbt ls`: missing closing quote"},
      {"  # no words", "orders", {}, "could not run `  # no words ls`: --dbt-command resolved to an empty command"},
      {dbt, "orders 'open", {}, "could not run `" + dbt + " ls`: could not parse --select \"orders 'open\": missing closing quote"},
      {dbt, "orders", "stg_orders \"tag:x", "could not run `" + dbt + " ls`: could not parse --exclude \"stg_orders \\\"tag:x\": missing closing quote"},
  };
  for (const auto& c : cases) {
    const std::optional<std::string_view> exclude =
        c.exclude ? std::optional<std::string_view>(*c.exclude) : std::nullopt;
    const auto selection = project.select(c.select, exclude, {}, {}, c.dbt_command);
    ASSERT_FALSE(selection.has_value()) << c.message;
    EXPECT_TRUE(std::holds_alternative<SelectError::SpawnFailed>(selection.error().error));
    EXPECT_EQ(describe_select_error(selection.error()), c.message);
  }
  // An empty log shows that every one of these failures was caught before any process started.
  EXPECT_TRUE(read_dbt_log(project.log).empty()) << "dbt must not have been started";
}

TEST(Select, ReportsAStartFailureAndAFailedRun) {
  ShopProject project;
  // A program that cannot be found reports the operating system's error text after the full
  // command text.
  const auto missing = project.select("orders", {}, {}, {}, "velk-no-such-dbt --flag");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(describe_select_error(missing.error()),
            "could not run `velk-no-such-dbt --flag ls`: No such file or directory (os error 2)");

  const std::string failing = project.command({{"FAKE_DBT_FAIL", "ls"}});
  const auto failed = project.select("orders", {}, {}, {}, failing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(describe_select_error(failed.error()),
            "`" + failing + " ls` failed:\nstdout:\nfake-dbt ls stdout\n\nstderr:\nfake-dbt ls stderr\n");
}

TEST(Select, NamesAnExtraPrintedLineAndIgnoresWarningsOnSuccess) {
  ShopProject project;
  // The padding and the carriage return are trimmed, so the unknown line reads "Found 4 models",
  // and program carries the whole command text.
  const std::string extra = project.command({{"FAKE_DBT_LS_EXTRA", "  Found 4 models \r"}});
  const auto unknown = project.select("orders", {}, {}, {}, extra);
  ASSERT_FALSE(unknown.has_value());
  const auto* error = std::get_if<SelectError::UnknownModel>(&unknown.error().error);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->name, "Found 4 models");
  EXPECT_EQ(error->program, extra);

  const std::string warning = project.command({{"FAKE_DBT_WARN", "Warning: deprecated config"}});
  const auto selection = project.select("orders", {}, {}, {}, warning);
  ASSERT_TRUE(selection.has_value()) << describe_select_error(selection.error());
  EXPECT_EQ(sorted(*selection), shop_ids({"orders"}));
}

// The stand-in's selector forms that the other tests and the demo rely on.
TEST(Select, StandInResolvesTheCommonSelectorForms) {
  struct Case {
    const char* select;
    std::optional<std::string> exclude;
    std::vector<std::string> names;
  };
  // "+x" adds ancestors and "x+" adds descendants, while a number bounds the depth. A comma
  // intersects, so +report with tag:daily leaves stg_orders. Exclude removes models, and a
  // selector that matches nothing gives an empty selection, not an error.
  const Case cases[] = {
      {"+orders", {}, {"orders", "stg_customers", "stg_orders"}},
      {"orders+", {}, {"orders", "report"}},
      {"1+report", {}, {"orders", "report"}},
      {"stg_orders+1", {}, {"orders", "stg_orders"}},
      {"tag:daily", {}, {"stg_orders"}},
      {"path:models/marts", {}, {"orders", "report"}},
      {"+report,tag:daily", {}, {"stg_orders"}},
      {"+orders", "stg_customers", {"orders", "stg_orders"}},
      {"nothing_named_so", {}, {}},
  };
  for (const auto& c : cases) {
    ShopProject project;
    const std::optional<std::string_view> exclude =
        c.exclude ? std::optional<std::string_view>(*c.exclude) : std::nullopt;
    const auto selection = project.select(c.select, exclude);
    ASSERT_TRUE(selection.has_value()) << c.select << ": " << describe_select_error(selection.error());
    EXPECT_EQ(sorted(*selection), shop_ids(c.names)) << c.select;
  }
}

}  // namespace
