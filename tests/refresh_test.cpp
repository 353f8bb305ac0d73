// The manifest freshness check: which files count, the nanosecond
// comparison, the walk through links, and the `dbt parse` run.
#include "refresh.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>

#include <gtest/gtest.h>

#include "support/fake_dbt.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// Sits in the middle of a second (500,000,000 ns), so one-nanosecond steps either way stay within
// the same second and the cases below test the nanosecond field on its own.
const FileTime base_time{1'700'000'000, 500'000'000};

// Adds a signed nanosecond offset and carries into the seconds, e.g. later({s, 0}, -1): total is
// -1, -1 / 1e9 is 0, rest is -1, which becomes 999,999,999 in second s - 1; later(base_time,
// 5'000'000'000) gives seconds + 5 with 500,000,000 ns.
FileTime later(FileTime time, std::int64_t nanoseconds) {
  const std::int64_t total = time.nanoseconds + nanoseconds;
  std::int64_t seconds = time.seconds + total / 1'000'000'000;
  std::int64_t rest = total % 1'000'000'000;
  // Integer division truncates toward zero, so a negative total leaves a negative remainder;
  // borrowing one second brings it back into 0..999,999,999.
  if (rest < 0) rest += 1'000'000'000, --seconds;
  // After the borrow, rest lies in 0..999,999,999 and fits the unsigned nanosecond field.
  return FileTime{seconds, static_cast<std::uint32_t>(rest)};
}

// Sets a file's (or, through a link, its target's) modification time.
void set_mtime(const fs::path& path, FileTime time) {
  // Index 0 is the access time and index 1 the modification time; both get the same stamp. Flags 0
  // (not AT_SYMLINK_NOFOLLOW) makes utimensat follow a link to its target.
  struct timespec times[2];
  times[0].tv_sec = time.seconds;
  times[0].tv_nsec = time.nanoseconds;
  times[1] = times[0];
  // A failed ASSERT here returns only from set_mtime, not from the calling test, which then goes
  // on with the old time.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The write comes first because writing sets the modification time to now; stamping afterwards is
// what leaves the requested time in place.
void write_at(const fs::path& path, FileTime time) {
  write_file(path, "x");
  set_mtime(path, time);
}

// A project whose only source is dbt_project.yml and whose manifest has the
// same time, so that it starts out fresh.
struct Project {
  // Must stay declared before manifest, since members are initialised in declaration order and
  // manifest's initialiser reads dir.
  TempDir dir;
  fs::path manifest = dir / "target/manifest.json";

  // Source and manifest both get base_time; equal times count as fresh, so each test only has to
  // move one side to make it stale.
  Project() {
    write_file(dir / "dbt_project.yml", "name: 'shop'\n");
    set_mtime(dir / "dbt_project.yml", base_time);
    write_at(manifest, base_time);
  }

  // With "false" as dbt, a run shows up as a failure.
  tl::expected<void, std::string> refresh(std::string_view dbt_command = "false",
                                          const std::vector<std::string>& dbt_args = {}) const {
    // The project root is the temporary directory; "false" stands in for dbt, so any parse it runs
    // fails with false_failed.
    return refresh_manifest(dir.path(), manifest, dbt_command, dbt_args);
  }
};

// The text a failing parse yields: the command with " parse" appended, then the two captured
// streams, both empty for false.
const std::string false_failed =
    "`false parse` failed to refresh the manifest:\nstdout:\n\nstderr:\n";

TEST(Refresh, ComparesToTheNanosecond) {
  struct Case {
    const char* what;
    FileTime manifest;
    bool stale;
  };
  // Stale means the manifest is strictly older than the newest source (base_time); seconds compare
  // first, so 999,999,999 ns in an earlier second still loses.
  const Case cases[] = {
      {"equal", base_time, false},
      {"one nanosecond older", later(base_time, -1), true},
      {"one nanosecond newer", later(base_time, 1), false},
      {"a second older, more nanoseconds", {base_time.seconds - 1, 999'999'999}, true},
      {"same second, fewer nanoseconds", {base_time.seconds, 0}, true},
  };
  for (const auto& c : cases) {
    Project project;
    set_mtime(project.manifest, c.manifest);
    const auto result = project.refresh();
    // A stale manifest triggers a parse, and the parse with false fails; a fresh one runs nothing
    // and succeeds.
    EXPECT_EQ(!result.has_value(), c.stale) << c.what;
    if (!result) {
      EXPECT_EQ(result.error(), false_failed) << c.what;
    }
  }
}

TEST(Refresh, CountsTheFixedSourcePathsAndNothingElse) {
  struct Case {
    const char* file;
    bool counts;
  };
  // Each file gets a time one nanosecond past the manifest. Counted are the three top-level yml
  // files and anything at any depth below models, macros, seeds, snapshots, analyses and tests,
  // hidden names included; a directory whose name only starts with models does not count.
  const Case cases[] = {
      {"dbt_project.yml", true},
      {"packages.yml", true},
      {"dependencies.yml", true},
      {"models/orders.sql", true},
      {"models/staging/deep/stg_orders.sql", true},
      {"models/.hidden", true},
      {"models/schema.yml", true},
      {"macros/m.sql", true},
      {"seeds/s.csv", true},
      {"snapshots/s.sql", true},
      {"analyses/a.sql", true},
      {"tests/t.sql", true},
      {"target/run/orders.sql", false},
      {"logs/dbt.log", false},
      {"dbt_packages/p/models/x.sql", false},
      {"README.md", false},
      {"models_old/orders.sql", false},
      {"selectors.yml", false},
  };
  for (const auto& c : cases) {
    Project project;
    write_at(project.dir / c.file, later(base_time, 1));
    EXPECT_EQ(!project.refresh().has_value(), c.counts) << c.file;
  }
}

// Directory times five seconds past the manifest still leave it fresh: only the times of files are
// compared.
TEST(Refresh, DirectoriesThemselvesNeverCount) {
  Project project;
  fs::create_directories(project.dir / "models/empty/nested");
  set_mtime(project.dir / "models/empty/nested", later(base_time, 5'000'000'000));
  set_mtime(project.dir / "models/empty", later(base_time, 5'000'000'000));
  set_mtime(project.dir / "models", later(base_time, 5'000'000'000));
  EXPECT_TRUE(project.refresh().has_value());
}

// A missing manifest with a source present means a parse, which fails under false.
TEST(Refresh, AMissingManifestIsStaleWhenAnySourceExists) {
  Project project;
  fs::remove(project.manifest);
  const auto result = project.refresh();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), false_failed);
}

// With no source file at all, neither the missing manifest nor false leads to a failure: nothing
// is run.
TEST(Refresh, AProjectWithoutSourcesIsLeftAlone) {
  TempDir dir;
  fs::create_directories(dir / "models/empty");
  EXPECT_TRUE(refresh_manifest(dir.path(), dir / "target/manifest.json", "false", {}).has_value());
}

TEST(Refresh, WalksASymlinkedModelsDirectory) {
  Project project;
  TempDir elsewhere;
  write_at(elsewhere / "real_models/orders.sql", later(base_time, 1));
  fs::create_directory_symlink(elsewhere / "real_models", project.dir / "models");
  // The only newer file lies behind a directory link at models, so staleness here proves that link
  // is followed.
  EXPECT_FALSE(project.refresh().has_value());
}

TEST(Refresh, ReportsCommandProblemsOnlyWhenStale) {
  struct Case {
    const char* dbt_command;
    std::string message;
  };
  const Case cases[] = {
      {"'oops", "could not parse --dbt-command \"'oops\": missing closing quote"},
      {"dbt \"--target", "could not parse --dbt-command \"dbt \\\"--target\": missing closing quote"},
      {"", "--dbt-command resolved to an empty command"},
      {"  \t", "--dbt-command resolved to an empty command"},
      {"# only a comment", "--dbt-command resolved to an empty command"},
      {"velk-no-such-dbt --flag",
       "could not run `velk-no-such-dbt --flag parse`: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    Project fresh;
    // A fresh project never parses the dbt command, so even a malformed one goes unreported; the
    // stale copy below surfaces the same command's error.
    EXPECT_TRUE(fresh.refresh(c.dbt_command).has_value()) << c.dbt_command;
    Project stale;
    fs::remove(stale.manifest);
    const auto result = stale.refresh(c.dbt_command);
    ASSERT_FALSE(result.has_value()) << c.dbt_command;
    EXPECT_EQ(result.error(), c.message);
  }
}

// The fake dbt logs each call to FAKE_DBT_LOG and writes a warning to stderr, which must not fail
// the run.
TEST(Refresh, RunsParseInTheProjectWithTheDbtArguments) {
  Project project;
  write_file(project.dir / "models/orders.sql", "select 1");
  fs::remove(project.manifest);
  const fs::path log = project.dir / "dbt.log";
  const auto result = project.refresh(fake_dbt_command({{"FAKE_DBT_LOG", log.string()},
                                                        {"FAKE_DBT_WARN", "a warning"}}),
                                      {"--target", "ci run"});
  ASSERT_TRUE(result.has_value()) << result.error();
  const auto calls = read_dbt_log(log);
  ASSERT_EQ(calls.size(), 1u);
  // Compared with the canonical path, since the temporary directory may be reached through a link.
  EXPECT_EQ(calls[0].cwd, fs::canonical(project.dir.path()).string());
  // "parse" comes first, then the caller's arguments, with "ci run" kept as one argument.
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"parse", "--target", "ci run"}));
  EXPECT_TRUE(fs::exists(project.manifest));
}

TEST(Refresh, AFailedParseShowsBothStreamsWholeAndDecoded) {
  Project project;
  fs::remove(project.manifest);
  const std::string command = fake_dbt_command({{"FAKE_DBT_FAIL", "parse"}});
  const auto failed = project.refresh(command);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "`" + command +
                                " parse` failed to refresh the manifest:\nstdout:\nfake-dbt parse "
                                "stdout\n\nstderr:\nfake-dbt parse stderr\n");

  // \377 is not valid UTF-8, so the report shows U+FFFD (EF BF BD) in its place; death by SIGKILL
  // counts as a failure, and stderr is shown as written, without a trailing newline added.
  const auto garbled = project.refresh("sh -c 'printf \"bad \\377\"; printf \" x\" >&2; kill -KILL $$'");
  ASSERT_FALSE(garbled.has_value());
  EXPECT_EQ(garbled.error(),
            "`sh -c 'printf \"bad \\377\"; printf \" x\" >&2; kill -KILL $$' parse` failed to "
            "refresh the manifest:\nstdout:\nbad \xEF\xBF\xBD\nstderr:\n x");
}

// Appended to the "did not update" error so the user learns where dbt may have written the
// manifest instead.
const std::string target_path_hint =
    " -- dbt writes its manifest under its target path (--target-path, DBT_TARGET_PATH or "
    "target-path in dbt_project.yml); pass that file with --manifest";

// dbt writes its manifest under its own target path, or nowhere with
// DBT_WRITE_JSON off: a parse that leaves the manifest to be loaded stale,
// or missing, is refused rather than planned from.
TEST(Refresh, RefusesAManifestTheParseWroteElsewhereOrNotAtAll) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> dbt_args;
    std::string project_yml;
    const char* written;  // where dbt wrote it, or null
  };
  const Case cases[] = {
      {"DBT_TARGET_PATH", {{"DBT_TARGET_PATH", "ci-target"}}, {}, "", "ci-target"},
      {"--target-path", {}, {"--target-path", "flag-target"}, "", "flag-target"},
      {"target-path in dbt_project.yml", {}, {}, "target-path: \"yml-target\"\n", "yml-target"},
      {"DBT_WRITE_JSON false", {{"DBT_WRITE_JSON", "False"}}, {}, "", nullptr},
      {"DBT_WRITE_JSON 0", {{"DBT_WRITE_JSON", "0"}}, {}, "", nullptr},
  };
  for (const auto& c : cases) {
    // Each layout runs twice: with the old manifest still in place and with none at all.
    for (const bool old_manifest : {true, false}) {
      const std::string what = std::string(c.what) + (old_manifest ? ", stale" : ", missing");
      Project project;
      write_file(project.dir / "dbt_project.yml", "name: 'shop'\n" + c.project_yml);
      write_file(project.dir / "models/orders.sql", "select 1");
      if (!old_manifest) fs::remove(project.manifest);
      const auto result = project.refresh(fake_dbt_command(c.env), c.dbt_args);
      ASSERT_FALSE(result.has_value()) << what;
      EXPECT_EQ(result.error(),
                "dbt parse did not update " + project.manifest.string() + target_path_hint)
          << what;
      // The path is relative to the project directory; with DBT_WRITE_JSON off nothing is expected
      // anywhere.
      if (c.written) {
        EXPECT_TRUE(fs::exists(project.dir / c.written / "manifest.json")) << what;
      }
      // The parse must leave the expected manifest as it found it: present only if it was there
      // before.
      EXPECT_EQ(fs::exists(project.manifest), old_manifest) << what;
    }
  }
}

// After a parse, only a manifest that is missing, or both older than the
// newest source and the very file it was (time, size and inode), is
// refused: a source stamped in the future, or a file system too coarse to
// show that the parse wrote it, is no reason to refuse a manifest dbt
// rewrote.
TEST(Refresh, AcceptsAManifestTheParseChangedThoughASourceIsNewer) {
  struct Case {
    const char* what;
    const char* parse;  // shell text run as `dbt parse` in the project
    bool refused;
  };
  // Each parse rewrites the manifest differently: touched changes its time, the copy keeps time
  // and size but gets a new inode through mv, and the grown file keeps its time but changes size;
  // only leaving it alone or removing it is refused.
  const Case cases[] = {
      {"left as it was", "true", true},
      {"removed", "rm target/manifest.json", true},
      {"touched", "touch target/manifest.json", false},
      {"replaced by a copy of itself",
       "cp -p target/manifest.json t.json && mv t.json target/manifest.json", false},
      {"grown, its time kept",
       "touch -r target/manifest.json t && printf y >> target/manifest.json && "
       "touch -r t target/manifest.json && rm t",
       false},
  };
  for (const auto& c : cases) {
    Project project;
    // A source stamped a day ahead: no parse can make the manifest newer.
    const auto future = std::chrono::system_clock::now() + std::chrono::hours(24);
    // Truncated to whole seconds; the nanosecond field is then set to 0.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(future.time_since_epoch());
    write_at(project.dir / "models/orders.sql", FileTime{seconds.count(), 0});
    // Wrapped as sh -c '...', so the appended " parse" becomes the script's $0 rather than part of
    // the shell text.
    const auto result = project.refresh("sh -c '" + std::string(c.parse) + "'");
    EXPECT_EQ(!result.has_value(), c.refused) << c.what;
    if (!result) {
      EXPECT_EQ(result.error(), "dbt parse did not update " + project.manifest.string() + target_path_hint)
          << c.what;
    }
  }
}

// Layouts for the walk itself, each with the newest time it must find.
struct WalkCase {
  // Used in error messages to say which layout failed.
  const char* what;
  // Receives the models root, which it may leave uncreated, and a directory outside it for link
  // targets.
  std::function<void(const fs::path& root, const fs::path& outside)> build;
  // Empty when the walk must find no file at all.
  std::optional<FileTime> newest;
};

TEST(Refresh, WalkFollowsLinksAndSurvivesCycles) {
  const FileTime t1 = later(base_time, 1);
  const FileTime t2 = later(base_time, 2);
  const FileTime t3 = later(base_time, 3);
  const WalkCase cases[] = {
      {"missing directory", [](const fs::path&, const fs::path&) {}, std::nullopt},
      {"empty directory",
       [](const fs::path& root, const fs::path&) { fs::create_directories(root / "a/b"); },
       std::nullopt},
      {"newest of nested files",
       [&](const fs::path& root, const fs::path&) {
         write_at(root / "a.sql", t1);
         write_at(root / "x/y/z/.b.sql", t3);
         write_at(root / "x/c.sql", t2);
       },
       t3},
      {"a link to a file counts with the file's time",
       [&](const fs::path& root, const fs::path& outside) {
         write_at(root / "a.sql", t1);
         write_at(outside / "shared.sql", t3);
         fs::create_symlink(outside / "shared.sql", root / "shared.sql");
       },
       t3},
      {"a link to a directory outside is walked",
       [&](const fs::path& root, const fs::path& outside) {
         write_at(root / "a.sql", t1);
         write_at(outside / "lib/deep/b.sql", t2);
         fs::create_directory_symlink(outside / "lib", root / "lib");
       },
       t2},
      {"a broken link counts for nothing",
       [&](const fs::path& root, const fs::path& outside) {
         write_at(root / "a.sql", t1);
         fs::create_directories(root);
         fs::create_symlink(outside / "gone.sql", root / "gone.sql");
       },
       t1},
      {"a link back to the top ends",
       [&](const fs::path& root, const fs::path&) {
         write_at(root / "a/x.sql", t1);
         // Points from a back to models itself, so a walk that follows links without noticing
         // cycles never ends.
         fs::create_directory_symlink("..", root / "a/up");
       },
       t1},
      {"a link to itself and mutual links end",
       [&](const fs::path& root, const fs::path& outside) {
         write_at(root / "a/x.sql", t1);
         fs::create_directory_symlink(".", root / "a/self");
         write_at(outside / "p/y.sql", t2);
         write_at(outside / "q/z.sql", t3);
         // p and q link to each other, and models/p enters that cycle; y.sql and z.sql must both
         // be read, so the newest is t3.
         fs::create_directory_symlink(outside / "q", outside / "p/to_q");
         fs::create_directory_symlink(outside / "p", outside / "q/to_p");
         fs::create_directory_symlink(outside / "p", root / "p");
       },
       t3},
      {"a directory seen twice off the cycle still counts",
       [&](const fs::path& root, const fs::path&) {
         write_at(root / "first/x.sql", t1);
         // Through the link, `first` holds a link back up; the file below
         // the sibling is reached only by going through a link.
         fs::create_directory_symlink("../..", root / "first/loop");
         // second is reached both directly and through first/to_second; whichever route comes
         // first, y.sql's t3 must still be found.
         write_at(root / "second/deep/y.sql", t3);
         fs::create_directory_symlink("../second", root / "first/to_second");
       },
       t3},
  };
  for (const auto& c : cases) {
    TempDir root;
    TempDir outside;
    // The walk's root is the models path below the temporary directory, so the missing-directory
    // case really has no directory.
    c.build(root / "models", outside.path());
    std::optional<FileTime> newest;
    // newest starts empty and the walk only raises it.
    newest_source_mtime(root / "models", newest);
    EXPECT_EQ(newest, c.newest) << c.what;
  }
}

TEST(Refresh, AWalkOutOfDescriptorsNeverCallsTheManifestFresh) {
  TempDir root;
  fs::path deep = root / "models";
  // Forty nested levels; a walk that keeps a descriptor open per level cannot finish within the
  // limit set below.
  for (int level = 0; level < 40; ++level) deep /= "d";
  write_at(deep / "model.sql", later(base_time, 1));

  // Room for only a few more open descriptors than the process holds now.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // Counts the entries in /proc/self/fd, which include the descriptor used to list them.
  const auto open_now = static_cast<rlim_t>(std::distance(fs::directory_iterator("/proc/self/fd"),
                                                          fs::directory_iterator{}));
  rlimit tight = before;
  tight.rlim_cur = open_now + 8;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::optional<FileTime> newest;
  newest_source_mtime(root / "models", newest);
  // Restored before any assertion on the result, since a failing ASSERT would return early and
  // leave the limit tight for later tests.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);

  ASSERT_TRUE(newest.has_value());
  // When the walk cannot finish, it must report a time strictly later than every real source, so
  // the manifest is never judged fresh on a partial walk.
  EXPECT_GT(*newest, later(base_time, 1));
}

TEST(Refresh, WalkOnlyReplacesTheNewestWithALaterTime) {
  TempDir root;
  write_at(root / "a.sql", base_time);
  // Seeded one nanosecond past the only file; the walk must keep that value rather than overwrite
  // it with the older time it finds.
  std::optional<FileTime> newest = later(base_time, 1);
  newest_source_mtime(root.path(), newest);
  EXPECT_EQ(newest, later(base_time, 1));
}

}  // namespace
