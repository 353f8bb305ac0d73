// Running dbt subcommands and git, and the state-comparison baseline in a
// temporary worktree of a real repository.
#include "state.h"

#include <unistd.h>

#include <algorithm>
#include <functional>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "select.h"
#include "support/fake_dbt.h"
#include "support/git_repo.h"
#include "support/run_tool.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

// run_dbt_subcommand splits the command text into words and runs them with the subcommand and then
// the arguments appended. The argument "my profiles" must reach dbt as one word, so the arguments
// are passed as separate argv entries and are not split again. Exactly one logged call proves the
// subcommand ran once.
TEST(DbtSubcommand, StartsTheCommandWordsThenTheSubcommandThenTheArguments) {
  TempDir dir;
  const fs::path log = dir / "dbt.log";
  // A launcher, one argument of it, and dbt: started by the script's own
  // interpreter line, as a user's dbt would be.
  const std::string command =
      "env FAKE_DBT_LOG=" + log.string() + " " + (source_dir() / "tools/fake-dbt").string();
  const auto result = run_dbt_subcommand(dir.path(), command, "deps", {"--profiles-dir", "my profiles"});
  ASSERT_TRUE(result.has_value()) << result.error();
  const auto calls = read_dbt_log(log);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, (Words{"deps", "--profiles-dir", "my profiles"}));
  // The expected directory is made canonical, so a temporary directory reached through a symbolic
  // link still matches the directory the process saw.
  EXPECT_EQ(calls[0].cwd, fs::canonical(dir.path()).string());
}

// Each case fails at a different stage: parsing the command text, finding it empty, starting the
// process, or the process failing. The message quotes the whole command text followed by the
// subcommand, and for a failed run it also carries both captured streams. The last check shows
// that output on stderr alone is not a failure.
TEST(DbtSubcommand, ReportsEachFailureWithTheWholeCommandText) {
  TempDir dir;
  // The sh script prints $0 and then each argument, each followed by "|", writes to stderr and
  // exits with status 4. Because 'zero word' fills $0, the subcommand and the dbt arguments become
  // $1 onwards. The expected "zero word|parse|a b||" shows that the empty argument survives as its
  // own word.
  const std::string echo_args = "sh -c 'printf \"%s|\" \"$0\" \"$@\"; printf \"bad \\377\" >&2; exit 4' 'zero word'";
  struct Case {
    std::string command;
    std::string subcommand;
    Words dbt_args;
    fs::path dir;
    std::string message;
  };
  // In the comment-only case, everything after # is dropped, so it leaves no words, just like the
  // whitespace-only case. In the missing-directory case, the message still names the command and
  // subcommand although the cause is the working directory. The killed-by-signal case has no exit
  // status, yet it is still reported as failed with the stdout written before the kill.
  const Case cases[] = {
      {"dbt 'open", "parse", {}, dir.path(), "could not parse --dbt-command: missing closing quote"},
      {" \t\n", "parse", {}, dir.path(), "--dbt-command resolved to an empty command"},
      {"# dbt", "deps", {}, dir.path(), "--dbt-command resolved to an empty command"},
      {"velk-no-such-dbt --x", "deps", {}, dir.path(),
       "could not run `velk-no-such-dbt --x deps`: No such file or directory (os error 2)"},
      {"true", "parse", {}, dir / "missing",
       "could not run `true parse`: No such file or directory (os error 2)"},
      {echo_args, "parse", {"a b", ""}, dir.path(),
       "`" + echo_args + " parse` failed:\nstdout:\nzero word|parse|a b||\nstderr:\nbad \xEF\xBF\xBD"},
      {"sh -c 'printf before; kill -KILL $$'", "deps", {}, dir.path(),
       "`sh -c 'printf before; kill -KILL $$' deps` failed:\nstdout:\nbefore\nstderr:\n"},
  };
  // Every case must fail, and the streamed command identifies which case broke.
  for (const auto& c : cases) {
    const auto result = run_dbt_subcommand(c.dir, c.command, c.subcommand, c.dbt_args);
    ASSERT_FALSE(result.has_value()) << c.command;
    EXPECT_EQ(result.error(), c.message);
  }
  // "echo warning" to stderr exits 0, so the run counts as a success despite the output.
  EXPECT_TRUE(run_dbt_subcommand(dir.path(), "sh -c 'echo warning >&2'", "parse", {}).has_value());
}

// display_git_error renders each GitError variant, and describe_state_error gives the same text
// when the error is wrapped as StateError::Git. The reference name is quoted with its quote and
// backslash characters escaped, for example main"x becomes "main\"x" and main\x becomes "main\\x".
// The MergeBase detail is appended verbatim, so an empty detail adds nothing.
TEST(Git, RendersEachError) {
  struct Case {
    GitError error;
    std::string text;
  };
  const Case cases[] = {
      {{GitError::NotARepo{".", "fatal: not a git repository"}},
       ".: not inside a git repository (fatal: not a git repository)"},
      {{GitError::MergeBase{"/repo", "main\"x", ""}},
       "could not find a merge-base between HEAD and \"main\\\"x\" in /repo -- the histories may be "
       "unrelated, or \"main\\\"x\" may not exist"},
      {{GitError::MergeBase{"/repo", "main", " (fatal: bad)"}},
       "could not find a merge-base between HEAD and \"main\" in /repo -- the histories may be "
       "unrelated, or \"main\" may not exist (fatal: bad)"},
      {{GitError::ShallowHistory{"/repo", "main\\x"}},
       "could not trust the merge-base between HEAD and \"main\\\\x\" in /repo: the clone is "
       "shallow and its history stops before the two meet -- fetch more history (git fetch "
       "--unshallow, or fetch-depth: 0 on the CI checkout), or pass --state with a baseline "
       "manifest"},
      {{GitError::WorktreeAdd{"/repo", "abc123", "fatal: no"}},
       "could not create a git worktree for commit abc123 in /repo: fatal: no"},
      {{GitError::NotRunnable{"No such file or directory (os error 2)"}},
       "could not run git -- is it installed and on PATH? (No such file or directory (os error 2))"},
      {{GitError::TemporaryDirectory{"/missing", "No such file or directory (os error 2)"}},
       "could not create a temporary directory in /missing: No such file or directory (os error "
       "2) -- set TMPDIR to a writable directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display_git_error(c.error), c.text);
    EXPECT_EQ(describe_state_error(StateError{StateError::Git{c.error}}), c.text);
  }
  // A dbt failure is only prefixed, so the whole command report from run_dbt_subcommand stays
  // intact after the colon.
  EXPECT_EQ(describe_state_error(StateError{StateError::Dbt{"`dbt parse` failed:\nstdout:\n\nstderr:\n"}}),
            "could not compile the state:-comparison baseline: `dbt parse` failed:\nstdout:\n\nstderr:\n");
}

// git_toplevel is asked from two directories below the root and must still answer with the root. A
// repository created locally is not shallow.
TEST(Git, FindsTheRepositoryTopOrSaysWhereItLooked) {
  GitRepo repo;
  fs::create_directories(repo.root() / "sub/dir");
  const auto top = git_toplevel(repo.root() / "sub/dir");
  ASSERT_TRUE(top.has_value()) << display_git_error(top.error());
  EXPECT_EQ(top->root, repo.root().string());
  EXPECT_FALSE(top->shallow);

  TempDir outside;
  fs::create_directories(outside / "a");
  const fs::path as_given = outside / "a/..";  // shown as given, not made canonical
  // outside/a/.. is inside the temporary directory, which belongs to no repository, so git itself
  // reports the failure.
  const auto not_a_repo = git_toplevel(as_given);
  ASSERT_FALSE(not_a_repo.has_value());
  const auto* error = std::get_if<GitError::NotARepo>(&not_a_repo.error().error);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->dir, as_given.string());
  // stderr_text holds git's own message, which the NotARepo rendering puts in parentheses.
  EXPECT_TRUE(error->stderr_text.starts_with("fatal: not a git repository")) << error->stderr_text;
}

// run_git treats git's non-zero exit as an ordinary result: the run is returned with its status
// and stderr for the caller to judge. It returns an error only when git cannot be started at all.
TEST(Git, RunGitHandsBackAFailedRunAndFailsOnlyWhenGitIsMissing) {
  TempDir outside;
  const auto failed = run_git(outside.path(), {"rev-parse", "--show-toplevel"});
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE(failed->succeeded());
  EXPECT_FALSE(failed->stderr_bytes.empty());

  // PATH names a directory that does not exist, so no git binary can be found and the NotRunnable
  // error is expected.
  const ScopedEnv no_git("PATH", (outside / "empty").string());
  const auto missing = run_git(outside.path(), {"--version"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(display_git_error(missing.error()),
            "could not run git -- is it installed and on PATH? (No such file or directory (os error 2))");
}

// When git prints an error, detail wraps it as " (fatal: ...)" so it can be appended directly to
// the rendered message. When git fails silently, detail is empty.
TEST(Git, MergeBaseFailuresCarryGitsErrorWhenItGaveOne) {
  GitRepo repo;
  repo.commit_all("first");
  const auto missing = git_merge_base(repo.root(), "no-such-branch");
  ASSERT_FALSE(missing.has_value());
  const auto* error = std::get_if<GitError::MergeBase>(&missing.error().error);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->repo, repo.root().string());
  EXPECT_EQ(error->against, "no-such-branch");
  EXPECT_TRUE(error->detail.starts_with(" (fatal: ")) << error->detail;
  EXPECT_TRUE(error->detail.ends_with(")")) << error->detail;

  // Unrelated histories: git fails without a word.
  repo.git({"switch", "--quiet", "--orphan", "other"});
  repo.commit_all("unrelated");
  // HEAD is now on the orphan branch "other", which shares no commit with master, so git
  // merge-base fails without printing anything.
  const auto unrelated = git_merge_base(repo.root(), "master");
  ASSERT_FALSE(unrelated.has_value());
  // The empty detail leaves the message ending at "may not exist", with no parenthesised git text.
  EXPECT_TRUE(display_git_error(unrelated.error()).ends_with("or \"master\" may not exist"))
      << display_git_error(unrelated.error());
}

// The cases fit a case-sensitive search for the text "state:" anywhere in the selector. It may be
// part of a longer word ("my_state:"), but it needs the colon ("state" and "stat:e" do not match).
// An empty selector never matches.
TEST(State, TellsWhetherASelectorUsesTheStateMethod) {
  const std::pair<const char*, bool> cases[] = {
      {"state:modified", true},   {"tag:x state:new+", true}, {"+state:modified.body,tag:x", true},
      {"State:modified", false},  {"state", false},           {"stat:e", false},
      {"my_state:", true},        {"", false},
  };
  // The selector is streamed on failure so the failing case can be identified.
  for (const auto& [selector, uses] : cases) EXPECT_EQ(uses_state_method(selector), uses) << selector;
}

// project_place gives the project's path relative to the repository root and "." when the project
// is not inside the root. Comparison works by path component, not by string: "/r" against "/rr/a"
// gives "." even though "/rr" starts with "/r". A root with a trailing slash, or "/" itself, still
// strips cleanly. The project at the root itself gives an empty path.
TEST(State, PlacesTheProjectInsideTheRepository) {
  struct Case {
    const char* root;
    const char* project;
    const char* place;
  };
  const Case cases[] = {
      {"/r", "/r", ""},
      {"/r", "/r/a/b", "a/b"},
      {"/r/", "/r/a", "a"},
      {"/", "/a/b", "a/b"},
      {"/r", "/rr/a", "."},
      {"/r/a", "/r", "."},
      {"/x", "/r/a", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(project_place(c.root, c.project), fs::path(c.place)) << c.root << " " << c.project;
  }
}

// Chooses between the --state directory, a compiled baseline and none; in a
// directory outside any repository, compiling shows up as a git error.
TEST(State, ChoosesTheBaselineBySelectorAndStateDirectory) {
  // Every case runs in a directory outside any repository, so only the compile outcome ever
  // reaches git.
  TempDir outside;
  enum class Outcome { none, given_dir, compiles };
  struct Case {
    const char* select;
    std::optional<std::string_view> exclude;
    std::optional<fs::path> state_dir;
    Outcome outcome;
  };
  // "State:" in either select or exclude is not the state method, so no baseline is needed. A
  // given state_dir wins even without a state selector and is returned as written, relative or
  // not. state: in either select or exclude without a state_dir means compiling.
  const Case cases[] = {
      {"orders+", {}, {}, Outcome::none},
      {"State:modified", "State:new", {}, Outcome::none},
      {"state:modified", {}, fs::path("rel/state"), Outcome::given_dir},
      {"orders", {}, fs::path("rel/state"), Outcome::given_dir},
      {"state:modified+", {}, {}, Outcome::compiles},
      {"orders+", "state:new", {}, Outcome::compiles},
  };
  for (const auto& c : cases) {
    // The dbt command "false" is never reached in the compile cases, because finding the
    // repository fails first.
    const auto baseline = resolve_state_baseline(outside.path(), c.select, c.exclude, c.state_dir,
                                                 "master", "false", {});
    switch (c.outcome) {
      case Outcome::none:
        ASSERT_TRUE(baseline.has_value()) << c.select;
        // Success holding an empty optional means no baseline is used at all.
        EXPECT_FALSE(baseline->has_value()) << c.select;
        break;
      case Outcome::given_dir:
        ASSERT_TRUE(baseline.has_value() && baseline->has_value()) << c.select;
        // A given directory is taken unchanged, and no worktree is made for it.
        EXPECT_EQ((*baseline)->dir, *c.state_dir) << c.select;
        EXPECT_FALSE((*baseline)->worktree.has_value()) << c.select;
        break;
      case Outcome::compiles:
        ASSERT_FALSE(baseline.has_value()) << c.select;
        // The git error names the directory the baseline was resolved from.
        EXPECT_TRUE(describe_state_error(baseline.error())
                        .starts_with(outside.path().string() + ": not inside a git repository ("))
            << describe_state_error(baseline.error());
        break;
    }
  }
}

// A repository whose feature branch (HEAD) and master have moved on since
// they parted, with the dbt project at `place`:
//   base (merge base): models a, b       feature: b changed, c added
//   master after it: m_only added
struct BranchedRepo {
  // The members are initialised in declaration order: repo first, then place from the constructor,
  // then project and log from their default initialisers, which read repo and place.
  GitRepo repo;
  fs::path place;
  // This depends on place being declared above project. An empty place puts the project at the
  // repository root.
  fs::path project = place.empty() ? repo.root() : repo.root() / place;
  // The log sits beside the repository directory, so commit_all never commits it and baseline
  // worktrees never contain it. Because it is outside the repository, the destructor has to remove
  // it.
  fs::path log = fs::path(repo.root().string() + "-dbt-calls.log");  // outside the repository
  // The id of the "base" commit, which is the merge base of feature and master once the
  // constructor finishes.
  std::string base;

  // The history is built in this order: a base commit with models a and b (plus base_only_files),
  // then feature changing b and adding c (plus feature_only_files), then master adding m_only. The
  // constructor ends with feature checked out, so HEAD is feature and its merge base with master
  // is base.
  explicit BranchedRepo(fs::path project_place,
                        const std::vector<std::string>& base_only_files = {},
                        const std::vector<std::string>& feature_only_files = {})
      : place(std::move(project_place)) {
    write_dbt_project(project, "shop", {{"a", "{{ config(tags=['daily']) }}\nselect 1"},
                                        {"b", "select * from {{ ref('a') }}"}});
    for (const auto& file : base_only_files) write_file(project / file, "packages: []\n");
    base = repo.commit_all("base");
    repo.git({"switch", "--quiet", "-c", "feature"});
    write_file(project / "models/b.sql", "select * from {{ ref('a') }} where true");
    write_file(project / "models/c.sql", "select * from {{ ref('b') }}");
    for (const auto& file : feature_only_files) write_file(project / file, "packages: []\n");
    repo.commit_all("feature work");
    repo.git({"switch", "--quiet", "master"});
    write_file(project / "models/m_only.sql", "select 2");
    repo.commit_all("master moves on");
    repo.git({"switch", "--quiet", "feature"});
  }
  ~BranchedRepo() { fs::remove(log); }

  // FAKE_DBT_FAIL is set only when fail is non-empty, so the default command lets every subcommand
  // succeed.
  std::string dbt_command(const std::string& fail = "") const {
    std::vector<std::pair<std::string, std::string>> env = {{"FAKE_DBT_LOG", log.string()}};
    if (!fail.empty()) env.emplace_back("FAKE_DBT_FAIL", fail);
    return fake_dbt_command(env);
  }

  // Compiling is forced by a state: selector with no state directory and no exclude. "--target ci"
  // stands for user arguments that must be passed through to every dbt subcommand run for the
  // baseline.
  tl::expected<std::optional<StateBaseline>, StateError> resolve(const std::string& fail = "") const {
    return resolve_state_baseline(project, "state:modified", std::nullopt, std::nullopt, "master",
                                  dbt_command(fail), {"--target", "ci"});
  }
};

// The names are sorted, so the comparison does not depend on the order in which the JSON object
// iterates its nodes.
std::vector<std::string> model_names(const fs::path& manifest_path) {
  const auto manifest = boost::json::parse(read_file(manifest_path)).as_object();
  std::vector<std::string> names;
  for (const auto& [id, node] : manifest.at("nodes").as_object()) {
    names.emplace_back(node.as_object().at("name").as_string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The test runs twice, with the project at the top and in a subdirectory, because the baseline
// must be compiled at the same relative place inside the worktree.
TEST(State, CompilesTheBaselineAtTheMergeBaseInTheProjectsPlace) {
  for (const fs::path& place : {fs::path(), fs::path("analytics/dbt")}) {
    BranchedRepo branched(place);
    auto baseline = branched.resolve();
    ASSERT_TRUE(baseline.has_value()) << describe_state_error(baseline.error());
    ASSERT_TRUE(baseline->has_value());
    ASSERT_TRUE((*baseline)->worktree.has_value());
    const WorktreeGuard& guard = *(*baseline)->worktree;

    // A fresh name in the system temporary directory.
    EXPECT_TRUE(fs::equivalent(guard.path().parent_path(), fs::temp_directory_path())) << place;
    const std::string name = guard.path().filename().string();
    // The name must be the prefix plus exactly six more characters.
    ASSERT_EQ(name.size(), std::string("velk-dbt-plan-state-").size() + 6) << name;
    EXPECT_TRUE(name.starts_with("velk-dbt-plan-state-")) << name;
    EXPECT_EQ(guard.repo(), branched.repo.root());

    // Checked out at the merge base, compiled in the project's own place.
    EXPECT_EQ(run_git(guard.path(), {"rev-parse", "HEAD"})->stdout_bytes, branched.base + "\n");
    const fs::path worktree_project = place.empty() ? guard.path() : guard.path() / place;
    EXPECT_EQ((*baseline)->dir, worktree_project / "target") << place;
    // Only a and b exist at the merge base: c is feature work and m_only came later on master, so
    // neither appears in the baseline manifest.
    EXPECT_EQ(model_names((*baseline)->dir / "manifest.json"), (Words{"a", "b"})) << place;
    auto calls = read_dbt_log(branched.log);
    ASSERT_EQ(calls.size(), 1u) << "no deps without packages.yml or dependencies.yml";
    EXPECT_EQ(calls[0].argv, (Words{"parse", "--target", "ci"}));
    EXPECT_EQ(calls[0].cwd, worktree_project.string());
    // Two worktrees means the repository's own plus the baseline's, which stays registered for as
    // long as the baseline is held.
    EXPECT_EQ(branched.repo.worktrees().size(), 2u);

    // dbt ls compares against it.
    Manifest manifest;
    for (const char* model : {"a", "b", "c"}) {
      Node node;
      node.unique_id = std::string("model.shop.") + model;
      node.name = model;
      manifest.nodes.insert_or_assign(node);
    }
    // Against the baseline, b is modified and c is new, while a is unchanged, so state:modified
    // selects exactly b and c.
    const auto selection = select_models(branched.project, manifest, branched.dbt_command(), {},
                                         "state:modified", std::nullopt, (*baseline)->dir);
    ASSERT_TRUE(selection.has_value()) << describe_select_error(selection.error());
    EXPECT_EQ(selection->size(), 2u);
    EXPECT_TRUE(selection->contains("model.shop.b") && selection->contains("model.shop.c"));
    calls = read_dbt_log(branched.log);
    // The second logged call is the ls run made by select_models, after the one parse run for the
    // baseline.
    ASSERT_EQ(calls.size(), 2u);
    const Words& ls = calls[1].argv;
    const auto state = std::find(ls.begin(), ls.end(), "--state");
    ASSERT_NE(state, ls.end());
    // The argument following --state must be the baseline directory inside the worktree.
    EXPECT_EQ(*(state + 1), ((*baseline)->dir).string());

    // Dropping the baseline removes the worktree.
    const fs::path worktree = guard.path();
    // Resetting the outer optional destroys the StateBaseline and, with it, the WorktreeGuard that
    // owns the worktree.
    baseline->reset();
    EXPECT_FALSE(fs::exists(worktree)) << worktree;
    EXPECT_EQ(branched.repo.worktrees().size(), 1u);
  }
}

// deps runs before parse only when the merge base contains packages.yml or dependencies.yml. Files
// that only the feature branch adds do not count, because the worktree is checked out at the merge
// base.
TEST(State, RunsDepsOnlyWhenTheMergeBaseDeclaresPackages) {
  struct Case {
    std::vector<std::string> base_files;
    std::vector<std::string> feature_files;
    bool deps;
  };
  const Case cases[] = {
      {{"packages.yml"}, {}, true},
      {{"dependencies.yml"}, {}, true},
      {{}, {"packages.yml", "dependencies.yml"}, false},
  };
  for (const auto& c : cases) {
    BranchedRepo branched("proj", c.base_files, c.feature_files);
    const auto baseline = branched.resolve();
    ASSERT_TRUE(baseline.has_value()) << describe_state_error(baseline.error());
    Words subcommands;
    // Only the first word of each logged call, the subcommand, is compared.
    for (const auto& call : read_dbt_log(branched.log)) subcommands.push_back(call.argv.front());
    EXPECT_EQ(subcommands, c.deps ? (Words{"deps", "parse"}) : (Words{"parse"}));
  }
}

// Each run fails one subcommand; packages.yml in the base makes deps run first. In both cases the
// error must quote the full command with the failing subcommand and the captured output, and the
// worktree must already be gone.
TEST(State, AFailedCompileRemovesTheWorktreeBeforeReporting) {
  for (const std::string failing : {"parse", "deps"}) {
    BranchedRepo branched("proj", {"packages.yml"});
    const std::string command = branched.dbt_command(failing);
    const auto baseline = branched.resolve(failing);
    ASSERT_FALSE(baseline.has_value());
    EXPECT_EQ(describe_state_error(baseline.error()),
              "could not compile the state:-comparison baseline: `" + command + " " + failing +
                  "` failed:\nstdout:\nfake-dbt " + failing + " stdout\n\nstderr:\nfake-dbt " +
                  failing + " stderr\n");
    const auto calls = read_dbt_log(branched.log);
    ASSERT_FALSE(calls.empty());
    // The last logged working directory is the worktree's "proj" directory, so its parent is the
    // worktree root.
    const fs::path worktree = fs::path(calls.back().cwd).parent_path();
    EXPECT_TRUE(worktree.filename().string().starts_with("velk-dbt-plan-state-")) << worktree;
    EXPECT_FALSE(fs::exists(worktree)) << worktree;
    // Only the repository's own worktree remains registered.
    EXPECT_EQ(branched.repo.worktrees().size(), 1u);
  }
}

// dbt ls reads the baseline from the worktree's target/; a parse that
// writes its manifest under another target path, or none at all, fails the
// baseline with the worktree already removed.
TEST(State, ABaselineParseThatLeavesTargetWithoutAManifestFails) {
  // Each setting keeps target/manifest.json in the worktree project from being written, while
  // parse still succeeds.
  const std::pair<std::string, std::string> settings[] = {{"DBT_TARGET_PATH", "ci-target"},
                                                          {"DBT_WRITE_JSON", "no"}};
  for (const auto& setting : settings) {
    BranchedRepo branched("proj");
    const auto baseline = resolve_state_baseline(
        branched.project, "state:modified", std::nullopt, std::nullopt, "master",
        fake_dbt_command({{"FAKE_DBT_LOG", branched.log.string()}, setting}), {});
    ASSERT_FALSE(baseline.has_value()) << setting.first;
    const auto calls = read_dbt_log(branched.log);
    // Only parse ran, because the base declares no packages.
    ASSERT_EQ(calls.size(), 1u) << setting.first;
    const fs::path worktree_project = calls[0].cwd;
    EXPECT_EQ(describe_state_error(baseline.error()),
              "could not compile the state:-comparison baseline: dbt parse wrote no manifest at " +
                  (worktree_project / "target/manifest.json").string() +
                  " -- dbt writes its manifest under its target path (--target-path, "
                  "DBT_TARGET_PATH or target-path in dbt_project.yml); pass the directory of a "
                  "baseline manifest with --state")
        << setting.first;
    // worktree_project is "proj" inside the worktree, so its parent is the removed worktree root.
    EXPECT_FALSE(fs::exists(worktree_project.parent_path())) << worktree_project;
    EXPECT_EQ(branched.repo.worktrees().size(), 1u) << setting.first;
  }
}

// The first and second worktrees are added at the same commit, so add_worktree must choose a
// different directory for each.
TEST(Worktree, AGuardRemovesItsWorktreeOnceAndAMovedFromGuardNothing) {
  GitRepo repo;
  const std::string commit = repo.commit_all("first");
  auto first = add_worktree(repo.root(), commit);
  auto second = add_worktree(repo.root(), commit);
  ASSERT_TRUE(first.has_value() && second.has_value());
  const fs::path first_path = first->path();
  const fs::path second_path = second->path();
  ASSERT_NE(first_path, second_path);

  // Moving twice leaves moved_from holding a guard that was itself moved from. Destroying it must
  // not remove the worktree, which is still owned by owner.
  std::optional<WorktreeGuard> moved_from(std::move(*first));
  std::optional<WorktreeGuard> owner(std::move(*moved_from));
  moved_from.reset();
  EXPECT_TRUE(fs::exists(first_path));

  // Assigning over a guard removes the worktree it held.
  *owner = std::move(*second);
  EXPECT_FALSE(fs::exists(first_path));
  EXPECT_TRUE(fs::exists(second_path));
  EXPECT_EQ(owner->path(), second_path);
  owner.reset();
  EXPECT_FALSE(fs::exists(second_path));
  // After both removals, only the repository's own worktree is registered.
  EXPECT_EQ(repo.worktrees().size(), 1u);
}

// Destroying the guard while git cannot be found prints nothing on either stream.
TEST(Worktree, AFailedRemovalIsSilent) {
  GitRepo repo;
  const std::string commit = repo.commit_all("first");
  auto added = add_worktree(repo.root(), commit);
  ASSERT_TRUE(added.has_value());
  const fs::path path = added->path();
  // gtest's capture functions collect anything the guard's destructor might print.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  {
    TempDir empty;
    const ScopedEnv no_git("PATH", empty.path().string());
    // The guard is destroyed at the closing brace, while PATH still names an empty directory.
    WorktreeGuard guard = std::move(*added);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The directory is the guard's own to delete; only its registration,
  // which needs git, stays behind.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(repo.worktrees().size(), 2u);
  // prune clears the registration because its directory no longer exists.
  repo.git({"worktree", "prune"});
  EXPECT_EQ(repo.worktrees().size(), 1u);
}

// The states a git stopped while it made the worktree, or while it removed
// it again, can leave behind; the guard removes each.
TEST(Worktree, AGuardRemovesItsWorktreeWhateverStateGitLeftItIn) {
  // leave puts a freshly added worktree into one of the partial states before the guard is
  // destroyed.
  struct Case {
    const char* what;
    std::function<void(const GitRepo& repo, const fs::path& path)> leave;
  };
  const Case cases[] = {
      {"locked, as while git makes it",
       [](const GitRepo& repo, const fs::path& path) {
         repo.git({"worktree", "lock", "--reason", "initializing", path.string()});
       }},
      {"unknown to git but still full of files",
       [](const GitRepo& repo, const fs::path& path) {
         // Deleting the worktree's admin directory under .git/worktrees makes git forget the
         // worktree, while its files stay on disk.
         fs::remove_all(repo.root() / ".git/worktrees" / path.filename());
       }},
      {"registered, its .git file already removed",
       [](const GitRepo&, const fs::path& path) { fs::remove(path / ".git"); }},
      {"locked before its .git file was written",
       [](const GitRepo& repo, const fs::path& path) {
         repo.git({"worktree", "lock", "--reason", "initializing", path.string()});
         fs::remove(path / ".git");
       }},
      {"locked before its directory was made",
       [](const GitRepo& repo, const fs::path& path) {
         repo.git({"worktree", "lock", "--reason", "initializing", path.string()});
         fs::remove_all(path);
       }},
  };
  GitRepo repo;
  // Fifty files give each worktree real content that has to be removed.
  for (int i = 0; i < 50; ++i) write_file(repo.root() / "files" / std::to_string(i), "x\n");
  const std::string commit = repo.commit_all("files");
  TempDir temp;
  // With TMPDIR pointing here, every worktree is created inside temp, so an empty temp afterwards
  // proves nothing was left behind.
  const ScopedEnv in_temp("TMPDIR", temp.path().string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<WorktreeGuard> guard;
    {
      auto added = add_worktree(repo.root(), commit);
      ASSERT_TRUE(added.has_value()) << display_git_error(added.error());
      guard.emplace(std::move(*added));
    }
    c.leave(repo, guard->path());
    guard.reset();
    // Both the directory and the registration must be gone, whatever state leave put the worktree
    // in.
    EXPECT_TRUE(fs::is_empty(temp.path()));
    EXPECT_EQ(repo.worktrees().size(), 1u);
  }
}

// bogus names no commit the repository holds, so git worktree add itself fails.
TEST(Worktree, ReportsAFailedAdd) {
  GitRepo repo;
  repo.commit_all("first");
  const std::string bogus(40, '0');
  const auto added = add_worktree(repo.root(), bogus);
  ASSERT_FALSE(added.has_value());
  const auto* error = std::get_if<GitError::WorktreeAdd>(&added.error().error);
  ASSERT_NE(error, nullptr);
  // The error keeps the commit and repository exactly as passed, plus git's own stderr.
  EXPECT_EQ(error->commit, bogus);
  EXPECT_EQ(error->repo, repo.root().string());
  EXPECT_TRUE(error->stderr_text.starts_with("fatal:")) << error->stderr_text;
}

TEST(Worktree, NamesTheTemporaryDirectoryItCannotBeMadeIn) {
  GitRepo repo;
  const std::string commit = repo.commit_all("first");
  TempDir dir;
  write_file(dir / "a-file", "");
  struct Case {
    fs::path temp_dir;
    std::string cause;
  };
  // The causes use the operating system's error text and number for each way TMPDIR can be
  // unusable.
  std::vector<Case> cases = {
      {dir / "missing", "No such file or directory (os error 2)"},
      {dir / "a-file", "Not a directory (os error 20)"},
  };
  if (::geteuid() != 0) {  // root writes anywhere
    fs::create_directory(dir / "read-only");
    fs::permissions(dir / "read-only", fs::perms::owner_read | fs::perms::owner_exec);
    cases.push_back({dir / "read-only", "Permission denied (os error 13)"});
  }
  for (const Case& c : cases) {
    // Each TMPDIR setting covers only its own loop iteration.
    const ScopedEnv temp("TMPDIR", c.temp_dir.string());
    const auto added = add_worktree(repo.root(), commit);
    ASSERT_FALSE(added.has_value()) << c.temp_dir;
    EXPECT_EQ(display_git_error(added.error()),
              "could not create a temporary directory in " + c.temp_dir.string() + ": " + c.cause +
                  " -- set TMPDIR to a writable directory");
  }
  // No failed attempt left a worktree registered.
  EXPECT_EQ(repo.worktrees().size(), 1u);
}

// The post-checkout hook runs after git has already created and checked out the worktree. Its
// failure must still leave no directory and no registration behind.
TEST(Worktree, AnAddThatFailsAfterMakingTheWorktreeLeavesNothing) {
  GitRepo repo;
  const std::string commit = repo.commit_all("first");
  // The hook prints its message to stderr and exits with 1.
  write_file(repo.root() / ".git/hooks/post-checkout", "#!/bin/sh\necho hook says no >&2\nexit 1\n");
  fs::permissions(repo.root() / ".git/hooks/post-checkout", fs::perms::owner_all);
  TempDir temp;
  const ScopedEnv in_temp("TMPDIR", temp.path().string());
  const auto added = add_worktree(repo.root(), commit);
  ASSERT_FALSE(added.has_value());
  const auto* error = std::get_if<GitError::WorktreeAdd>(&added.error().error);
  ASSERT_NE(error, nullptr) << display_git_error(added.error());
  // The expected text ends without the newline that echo wrote, so stderr_text is compared after
  // that newline is trimmed.
  EXPECT_TRUE(error->stderr_text.ends_with("hook says no")) << error->stderr_text;
  EXPECT_EQ(repo.worktrees().size(), 1u);
  // Nothing is left in the temporary directory.
  EXPECT_TRUE(fs::is_empty(temp.path()));
}

TEST(Worktree, ARelativeTemporaryDirectoryMeansTheSamePlaceToGitAndToDbt) {
  GitRepo repo;
  const std::string commit = repo.commit_all("first");
  TempDir dir;
  fs::create_directory(dir / "relative");
  const fs::path saved = fs::current_path();
  // A relative TMPDIR is resolved against the current directory at the time of the add, which is
  // dir here.
  fs::current_path(dir.path());
  std::optional<WorktreeGuard> guard;
  {
    const ScopedEnv temp("TMPDIR", "relative");
    auto added = add_worktree(repo.root(), commit);
    // The working directory is restored before the ASSERT, so a failing assertion cannot leave
    // later tests running in dir.
    fs::current_path(saved);
    ASSERT_TRUE(added.has_value()) << display_git_error(added.error());
    guard.emplace(std::move(*added));
  }
  const fs::path path = guard->path();
  // The guard holds an absolute path, so git and later dbt runs in other directories all reach the
  // same place.
  EXPECT_TRUE(path.is_absolute()) << path;
  EXPECT_EQ(fs::canonical(path.parent_path()), fs::canonical(dir / "relative"));
  EXPECT_TRUE(fs::exists(path / ".git"));
  // Nothing was created relative to the repository root, which a relative path resolved by git
  // from there would have done.
  EXPECT_FALSE(fs::exists(repo.root() / "relative"));
  guard.reset();
  EXPECT_FALSE(fs::exists(path));
}

TEST(Worktree, AddsUnderATemporaryDirectoryThatIsNotUtf8) {
  GitRepo repo;
  const std::string commit = repo.commit_all("first");
  TempDir dir;
  // The directory name is not valid UTF-8 and must be kept byte for byte.
  const fs::path latin1 = dir / "caf\xE9";
  fs::create_directory(latin1);
  const ScopedEnv temp("TMPDIR", latin1.string());
  auto added = add_worktree(repo.root(), commit);
  ASSERT_TRUE(added.has_value()) << display_git_error(added.error());
  std::optional<WorktreeGuard> guard(std::move(*added));
  const fs::path path = guard->path();
  // The path is compared exactly, with no conversion of the name's bytes.
  EXPECT_EQ(path.parent_path(), latin1);
  EXPECT_TRUE(fs::exists(path / ".git"));
  guard.reset();
  EXPECT_FALSE(fs::exists(path));
}

// The baseline in the repositories people have, the real binary run on real
// git: inside git's hooks, with git's variables set by hand, in shallow
// clones, with a temporary directory that cannot be used.

const std::vector<std::string> kOneDay = {"--event-time-start", "2024-03-10", "--event-time-end",
                                          "2024-03-10"};

// What a git run printed on standard output, byte for byte.
std::string git_output(const fs::path& cwd, const Words& args) {
  // A run that cannot start and a run that exits non-zero both record a test failure and yield
  // empty output, so the caller's comparison fails as well.
  const auto output = run_process("git", args, cwd);
  if (!output || !output->succeeded()) {
    ADD_FAILURE() << "git " << args.front() << " failed in " << cwd;
    return {};
  }
  return output->stdout_bytes;
}

// The names of the planned models and the warnings of a plan document.
std::string plan_summary(const fs::path& document) {
  // Each model name is followed by a space, then the warnings array is serialised as JSON. For
  // example, models a and b with no warnings give "a b []".
  const auto plan = boost::json::parse(read_file(document)).as_object();
  std::string summary;
  for (const auto& model : plan.at("models").as_array()) {
    summary += std::string(model.as_object().at("name").as_string()) + " ";
  }
  return summary + boost::json::serialize(plan.at("metadata").as_object().at("warnings"));
}

// A run of the tool in `project` comparing state:modified+ with `against`.
ToolRun run_state_plan(const fs::path& project, const std::string& against,
                       const std::vector<std::pair<std::string, std::string>>& env = {},
                       const std::string& dbt_command = fake_dbt_command()) {
  // state:modified+ always needs a baseline, and with no --state it is compiled against the given
  // reference.
  Words args = {"-s", "state:modified+", "--against", against, "--dbt-command", dbt_command};
  args.insert(args.end(), kOneDay.begin(), kOneDay.end());
  return run_tool(project, args, ToolLaunch{.env = env});
}

// The shop at `place` in a repository with target/ ignored: master holds a
// and b (b reads a); the branch feature changes b. Feature is checked out in
// the repository, or, `linked`, in a linked worktree beside it while the
// repository stays on master.
struct ShopRepo {
  GitRepo repo;
  // beside is a temporary directory outside the repository, holding the linked worktree, hooks and
  // logs.
  TempDir beside;
  fs::path place;
  fs::path work_tree;

  ShopRepo(const fs::path& project_place, bool linked) : place(project_place) {
    write_dbt_project(repo.root() / place, "shop",
                      {{"a", "select 1"}, {"b", "select * from {{ ref('a') }}"}});
    write_file(repo.root() / ".gitignore", "target/\n");
    repo.commit_all("shop");
    repo.git({"switch", "--quiet", "-c", "feature"});
    write_file(repo.root() / place / "models/b.sql", "select * from {{ ref('a') }} where true");
    repo.commit_all("feature changes b");
    // work_tree is where feature is checked out: the repository itself unless the branch is
    // linked.
    work_tree = repo.root();
    if (linked) {
      repo.git({"switch", "--quiet", "master"});
      // The path is canonical, so it matches the paths git lists for its worktrees.
      work_tree = fs::canonical(beside.path()) / "linked";
      repo.git({"worktree", "add", "--quiet", work_tree.string(), "feature"});
    }
  }

  // An empty place means the project is the work tree itself.
  fs::path project() const { return place.empty() ? work_tree : work_tree / place; }
};

// A pre-commit hook that plans the change about to be committed: git runs
// it with GIT_INDEX_FILE naming the index of the commit in progress, and
// with GIT_DIR too in a linked worktree. The commit holds the user's edit
// alone, and the baseline is compiled in the project's own place.
TEST(StateInRepositories, APreCommitHookThatPlansLeavesTheCommitAsTheUserMadeIt) {
  struct Case {
    const char* what;
    fs::path place;
    bool linked;
    Words commit;  // after the edit of a
  };
  const Case cases[] = {
      {"git commit -a, the project at the top", "", false, {"commit", "--quiet", "-a", "-m", "a"}},
      {"git commit in a linked worktree, the project in a subdirectory", "shop", true,
       {"commit", "--quiet", "-m", "a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The pre-commit hook stores the tool's combined output in hook_log, which is printed if the
    // commit fails.
    ShopRepo shop(c.place, c.linked);
    const fs::path hook_log = shop.beside / "hook.log";
    // Hooks run in the top of the work tree.
    std::string plan = single_quoted(tool_binary().string()) + " -s 'state:modified+'";
    plan += " --dbt-command " + single_quoted(fake_dbt_command());
    for (const std::string& arg : kOneDay) plan += " " + arg;
    // The hook changes into the project's place before running the tool, then writes all of its
    // output to the log.
    write_file(shop.repo.root() / ".git/hooks/pre-commit",
               "#!/bin/sh\ncd " + single_quoted(c.place.empty() ? "." : c.place.string()) +
                   " && " + plan + " >" + single_quoted(hook_log.string()) + " 2>&1\n");
    fs::permissions(shop.repo.root() / ".git/hooks/pre-commit", fs::perms::owner_all);

    const fs::path edited = c.place / "models/a.sql";
    write_file(shop.work_tree / edited, "select 2");
    // In the linked case the commit has no -a, so the edit is staged first.
    if (c.linked) git_in(shop.work_tree, {"add", edited.string()});
    const auto commit = run_process("git", c.commit, shop.work_tree);
    ASSERT_TRUE(commit && commit->succeeded())
        << (commit ? commit->stderr_bytes : "") << read_file(hook_log);

    // Only the user's edit differs between the new commit and its parent, so the tool added
    // nothing to the index in progress.
    EXPECT_EQ(git_in(shop.work_tree, {"diff", "--name-only", "HEAD~1", "HEAD"}), edited.string());
    EXPECT_EQ(git_in(shop.work_tree, {"show", "HEAD:" + edited.string()}), "select 2");
    // A clean status means the tool's writes under target/ are ignored by .gitignore and the index
    // matches HEAD.
    EXPECT_EQ(git_output(shop.work_tree, {"status", "--porcelain"}), "");
    // a was edited and b reads a, so state:modified+ plans both, with no warnings.
    EXPECT_EQ(plan_summary(shop.project() / "target/velk/dbt_plan.json"), "a b []");
    std::vector<fs::path> worktrees = {shop.repo.root()};
    if (c.linked) worktrees.push_back(shop.work_tree);
    // The baseline worktree is gone, and only the repository plus the linked worktree, if any,
    // remain.
    EXPECT_EQ(git_worktrees(shop.work_tree), worktrees);
  }
}

// GIT_INDEX_FILE, or GIT_DIR, set by hand: the index is not written, and a
// repository that GIT_DIR alone names is not the project's. Configuration
// passed in the environment still reaches git, and dbt's runs in the
// project itself get the environment whole.
TEST(StateInRepositories, GitsVariablesSetByHandTieNothingToTheCallersRepository) {
  ShopRepo shop("", false);
  // a's edit is staged and b's edit is not, so the index and the work tree differ, and the test
  // can see whether either is disturbed.
  write_file(shop.project() / "models/a.sql", "select 2");
  git_in(shop.work_tree, {"add", "models/a.sql"});
  write_file(shop.project() / "models/b.sql", "select * from {{ ref('a') }} where 1 = 1");
  const std::string status = git_output(shop.work_tree, {"status", "--porcelain"});
  const std::string staged = git_output(shop.work_tree, {"diff", "--cached"});
  ASSERT_NE(staged, "");
  const fs::path checked_out = shop.beside / "checked-out";
  // This hook lies outside the repository and is reachable only through core.hooksPath, which is
  // passed in GIT_CONFIG_* variables.
  write_file(shop.beside / "hooks/post-checkout",
             "#!/bin/sh\ntouch " + single_quoted(checked_out.string()) + "\n");
  fs::permissions(shop.beside / "hooks/post-checkout", fs::perms::owner_all);

  // Each dbt run notes where it ran and the GIT_INDEX_FILE it got.
  const fs::path dbt_log = shop.beside / "dbt-env.log";
  // The sh wrapper appends the working directory and GIT_INDEX_FILE (or "none" when unset) to the
  // log, then execs the fake dbt with the original arguments.
  const std::string logging_dbt = "sh -c 'echo \"$PWD ${GIT_INDEX_FILE-none}\" >> " +
                                  dbt_log.string() + "; exec \"$@\"' velk-dbt " +
                                  fake_dbt_command();
  const std::string index = (shop.work_tree / ".git/index").string();

  const ToolRun run = run_state_plan(shop.project(), "master",
                                     {{"GIT_INDEX_FILE", index},
                                      {"GIT_CONFIG_COUNT", "1"},
                                      {"GIT_CONFIG_KEY_0", "core.hooksPath"},
                                      {"GIT_CONFIG_VALUE_0", (shop.beside / "hooks").string()}},
                                     logging_dbt);
  EXPECT_EQ(run.status, 0) << describe(run);
  const std::string dbt_runs = read_file(dbt_log);
  // The log has one line per dbt run. The first line's newline plus one is where the second run's
  // line starts, and that line begins with the worktree path.
  const std::size_t worktree_run = dbt_runs.find('\n') + 1;  // the refresh's parse comes first
  const std::string worktree =
      dbt_runs.substr(worktree_run, dbt_runs.find(' ', worktree_run) - worktree_run);
  EXPECT_TRUE(fs::path(worktree).filename().string().starts_with("velk-dbt-plan-state-"))
      << dbt_runs;
  // The first and third runs are in the project and keep GIT_INDEX_FILE. The middle run, in the
  // baseline worktree, gets none, so the index named by the caller is not tied to the worktree.
  EXPECT_EQ(dbt_runs, shop.project().string() + " " + index + "\n" + worktree + " none\n" +
                          shop.project().string() + " " + index + "\n");
  // The status and the staged diff are unchanged, so the caller's index was not written.
  EXPECT_EQ(git_output(shop.work_tree, {"status", "--porcelain"}), status);
  EXPECT_EQ(git_output(shop.work_tree, {"diff", "--cached"}), staged);
  // The hook's marker file exists only if the configuration passed through the environment reached
  // git worktree add.
  EXPECT_TRUE(fs::exists(checked_out)) << "git worktree add ran without the configured hooks";
  EXPECT_EQ(plan_summary(shop.project() / "target/velk/dbt_plan.json"), "a b []");
  // Only the repository's own worktree is left registered.
  EXPECT_EQ(shop.repo.worktrees(), std::vector<fs::path>{shop.repo.root()});

  // A copy of the project with no .git above it.
  TempDir outside;
  const fs::path copy = outside / "shop";
  fs::create_directory(copy);
  fs::copy(shop.project() / "models", copy / "models", fs::copy_options::recursive);
  fs::copy(shop.project() / "dbt_project.yml", copy / "dbt_project.yml");
  // GIT_DIR names the shop's repository, but the copy is not inside it, so the tool must still
  // report that it is not in a repository.
  const ToolRun through_git_dir =
      run_state_plan(copy, "master", {{"GIT_DIR", (shop.work_tree / ".git").string()}});
  EXPECT_EQ(through_git_dir.status, 1);
  // The error names "." because the tool resolves the project from its own working directory.
  EXPECT_TRUE(through_git_dir.err.starts_with("error: .: not inside a git repository (fatal: "))
      << through_git_dir.err;
  EXPECT_EQ(shop.repo.worktrees(), std::vector<fs::path>{shop.repo.root()});
}

// Shallow clones of a repository whose master merged an old side branch
// after the feature branch parted from it:
//
//   P1 - P2 - P3 - R0 - O - X - Y1 - Y2 - Y3 - M   master
//                       |    \                /
//                       |     F1 - F2        /     feature: changes b, adds c
//                        \                  /
//                         S ---------------        side: changes old
//
// X, the true merge base, changes a. Where a clone's history is cut so that
// master reaches O only through S, git answers O, and a plan against it
// would take in a and what reads it.
TEST(StateInRepositories, AShallowCloneIsTrustedOnlyWhenItsHistoryReachesTheMergeBase) {
  GitRepo source;
  // Each call writes one file and commits everything under the given message.
  const auto commit = [&](const char* message, const fs::path& file, const std::string& text) {
    write_file(source.root() / file, text);
    source.commit_all(message);
  };
  write_file(source.root() / ".gitignore", "target/\n");
  for (const char* name : {"P1", "P2", "P3"}) commit(name, "README", name);
  write_dbt_project(source.root(), "shop",
                    {{"a", "select 1"}, {"b", "select * from {{ ref('a') }}"}});
  source.commit_all("R0");
  commit("O", "models/old.sql", "select 0");
  source.git({"branch", "side"});
  commit("X", "models/a.sql", "select 2");
  source.git({"branch", "feature"});
  for (const char* name : {"Y1", "Y2", "Y3"}) {
    commit(name, "models/y.sql", std::string("select '") + name + "'");
  }
  source.git({"switch", "--quiet", "side"});
  commit("S", "models/old.sql", "select 1");
  source.git({"switch", "--quiet", "master"});
  source.git({"merge", "--quiet", "--no-edit", "side", "-m", "M"});
  source.git({"switch", "--quiet", "feature"});
  commit("F1", "models/b.sql", "select * from {{ ref('a') }} where true");
  commit("F2", "models/c.sql", "select * from {{ ref('b') }}");

  // file:// URLs, so that git honours --depth for a local repository.
  TempDir clones;
  const fs::path clones_dir = fs::canonical(clones.path());
  const std::string url = "file://" + source.root().string();
  const fs::path full = clones_dir / "full";
  git_in(clones_dir, {"clone", "--quiet", url, full.string()});
  // The clone checks out the source's HEAD, which is feature, at depth, then fetches master at
  // master_depth into origin/master. For example, with depth 4 and master depth 3, feature holds
  // F2, F1, X and O, while master holds M, then Y3 and S, then Y2 and O. The two meet at O through
  // S, with X cut off.
  const auto shallow_clone = [&](const std::string& name, int depth, int master_depth) {
    const fs::path dir = clones_dir / name;
    git_in(clones_dir, {"clone", "--quiet", "--depth", std::to_string(depth), url, dir.string()});
    git_in(dir, {"fetch", "--quiet", "--depth", std::to_string(master_depth), "origin",
                 "master:refs/remotes/origin/master"});
    return dir;
  };

  // The full clone gives the plan that a trusted merge base must produce: b changed and c added.
  const ToolRun reference = run_state_plan(full, "origin/master");
  ASSERT_EQ(reference.status, 0) << describe(reference);
  const std::string full_plan = plan_summary(full / "target/velk/dbt_plan.json");
  EXPECT_EQ(full_plan, "b c []");

  const std::string cut_short =
      ": the clone is shallow and its history stops before the two meet -- fetch more history "
      "(git fetch --unshallow, or fetch-depth: 0 on the CI checkout), or pass --state with a "
      "baseline manifest\n";
  struct Case {
    const char* what;
    int depth;
    int master_depth;
    std::string against;
    std::string err;  // after "error: ", with "{repo}" for the clone; empty for success
  };
  // With master fetched seven deep, the generations M; Y3,S; Y2,O; Y1,R0; X are all present, so X,
  // the true merge base, is reachable and the plan matches the full clone. A missing reference is
  // reported as a merge-base failure with git's own message.
  const Case cases[] = {
      {"git's merge base older than the true one", 4, 3, "origin/master",
       "could not trust the merge-base between HEAD and \"origin/master\" in {repo}" + cut_short},
      {"no merge base at depth 1", 1, 1, "origin/master",
       "could not trust the merge-base between HEAD and \"origin/master\" in {repo}" + cut_short},
      {"a reference branch that is not there", 1, 1, "nosuch",
       "could not find a merge-base between HEAD and \"nosuch\" in {repo} -- the histories may be "
       "unrelated, or \"nosuch\" may not exist (fatal: Not a valid object name nosuch)\n"},
      {"deep enough", 4, 7, "origin/master", ""},
  };
  int count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = shallow_clone("clone" + std::to_string(count++), c.depth, c.master_depth);
    // Each clone must really be shallow, or the rejections would not be exercising the shallow
    // check.
    ASSERT_EQ(git_in(dir, {"rev-parse", "--is-shallow-repository"}), "true");
    const ToolRun run = run_state_plan(dir, c.against);
    if (c.err.empty()) {
      EXPECT_EQ(run.status, 0) << describe(run);
      EXPECT_EQ(plan_summary(dir / "target/velk/dbt_plan.json"), full_plan);
    } else {
      std::string err = "error: " + c.err;
      // "{repo}" is six characters long and is replaced by the clone's path.
      err.replace(err.find("{repo}"), 6, dir.string());
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err, err);
      // A rejected baseline stops the run before any plan is written.
      EXPECT_FALSE(fs::exists(dir / "target/velk"));
    }
    // Success or failure, only the clone's own worktree remains.
    EXPECT_EQ(git_worktrees(dir), std::vector<fs::path>{dir});
  }
}

// The same TMPDIR failures seen through add_worktree reach the binary's stderr with an "error: "
// prefix and exit status 1.
TEST(StateInRepositories, ATemporaryDirectoryThatCannotBeUsedIsNamed) {
  ShopRepo shop("", false);
  TempDir dir;
  write_file(dir / "a-file", "");
  const std::pair<fs::path, std::string> cases[] = {
      {dir / "missing", "No such file or directory (os error 2)"},
      {dir / "a-file", "Not a directory (os error 20)"},
  };
  for (const auto& [temp, cause] : cases) {
    const ToolRun run = run_state_plan(shop.project(), "master", {{"TMPDIR", temp.string()}});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "error: could not create a temporary directory in " + temp.string() + ": " +
                           cause + " -- set TMPDIR to a writable directory\n");
    // The plan directory was never created, so the run stopped before planning.
    EXPECT_FALSE(fs::exists(shop.project() / "target/velk"));
    // The failed add registered no worktree.
    EXPECT_EQ(shop.repo.worktrees(), std::vector<fs::path>{shop.repo.root()});
  }
}

}  // namespace
