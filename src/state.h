// Running dbt and git, and the state-comparison baseline: a manifest
// compiled in a temporary git worktree at the merge base of HEAD and the
// reference branch, for dbt's `state:` selector method.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "process.h"

struct GitError {
  struct NotARepo {
    std::string dir;
    std::string stderr_text;
  };
  struct MergeBase {
    std::string repo;
    std::string against;
    std::string detail;  // " ({stderr})", or empty
  };
  // A shallow clone whose history stops before HEAD and the reference
  // branch meet: git finds no merge base, or one older than the true one.
  struct ShallowHistory {
    std::string repo;
    std::string against;
  };
  struct WorktreeAdd {
    std::string repo;
    std::string commit;
    std::string stderr_text;
  };
  struct NotRunnable {
    std::string cause;
  };
  // The worktree's directory could not be made in the system temporary
  // directory.
  struct TemporaryDirectory {
    std::string dir;
    std::string cause;
  };
  std::variant<NotARepo, MergeBase, ShallowHistory, WorktreeAdd, NotRunnable, TemporaryDirectory>
      error;
};

std::string display_git_error(const GitError& error);

// Owns one temporary git worktree and removes it exactly once, when
// destroyed, whatever state git left it in: `git worktree remove --force
// --force` (a locked worktree too); then, should that fail or its directory
// still exist, the directory itself, and `git worktree unlock` and `git
// worktree prune` for its registration.
// Silent, and complete however many stop signals come. Movable, not
// copyable.
class WorktreeGuard {
 public:
  WorktreeGuard(std::filesystem::path path, std::filesystem::path repo);
  WorktreeGuard(WorktreeGuard&& other) noexcept;
  WorktreeGuard& operator=(WorktreeGuard&& other) noexcept;
  WorktreeGuard(const WorktreeGuard&) = delete;
  WorktreeGuard& operator=(const WorktreeGuard&) = delete;
  ~WorktreeGuard();

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& repo() const { return repo_; }

 private:
  void remove() noexcept;

  std::filesystem::path path_;
  std::filesystem::path repo_;
  bool armed_ = true;
};

struct StateBaseline {
  std::filesystem::path dir;  // passed to dbt ls after --state
  std::optional<WorktreeGuard> worktree;
};

struct StateError {
  struct Git {
    GitError error;
  };
  struct Dbt {
    std::string message;  // from run_dbt_subcommand
  };
  std::variant<Git, Dbt> error;
};

std::string describe_state_error(const StateError& error);

// Whether a selector text uses dbt's state: method.
bool uses_state_method(std::string_view selector);

tl::expected<std::optional<StateBaseline>, StateError> resolve_state_baseline(
    const std::filesystem::path& project_dir, std::string_view select,
    std::optional<std::string_view> exclude, const std::optional<std::filesystem::path>& state_dir,
    std::string_view against, std::string_view dbt_command,
    const std::vector<std::string>& dbt_args);

// Runs dbt in `dir`: the first of the dbt command's words as the program,
// then the other words, the subcommand and the dbt args.
tl::expected<ProcessOutput, std::error_code> run_dbt(const std::vector<std::string>& words,
                                                     std::string_view subcommand,
                                                     const std::vector<std::string>& dbt_args,
                                                     const std::filesystem::path& dir,
                                                     const ChildOptions& options = {});

// What to tell a user when dbt's manifest is not where it is looked for.
inline constexpr std::string_view kDbtTargetPathHint =
    "dbt writes its manifest under its target path (--target-path, DBT_TARGET_PATH or "
    "target-path in dbt_project.yml)";

// Runs one dbt subcommand in `dir`; the output is dropped on success.
tl::expected<void, std::string> run_dbt_subcommand(const std::filesystem::path& dir,
                                                   std::string_view dbt_command,
                                                   std::string_view subcommand,
                                                   const std::vector<std::string>& dbt_args,
                                                   const ChildOptions& options = {});

// Runs git (found on PATH) with `args` in `cwd` and hands back what it left,
// whatever its status; fails only when git cannot be started. git finds the
// repository from `cwd`: the variables that would tie it to another one
// (GIT_DIR, GIT_INDEX_FILE, ...) are not passed on.
tl::expected<ProcessOutput, GitError> run_git(const std::filesystem::path& cwd,
                                              const std::vector<std::string>& args);

// The project's place inside the repository: `project` with `root` removed
// from its front, component by component (both canonical). Empty for the
// repository's top; "." when `root` does not lead `project`.
std::filesystem::path project_place(const std::filesystem::path& root,
                                    const std::filesystem::path& project);

// The repository that holds a directory: its top, and whether it is a
// shallow clone (one whose history is cut short).
struct RepositoryTop {
  std::string root;
  bool shallow = false;
};

tl::expected<RepositoryTop, GitError> git_toplevel(const std::filesystem::path& dir);

// The merge base of HEAD and `against`. In a shallow repository it is
// trusted only when the history above it is whole: when no shallow boundary
// commit (one whose parents were not fetched) is reachable from HEAD or from
// `against` without being the merge base or one of its ancestors. Else, and
// when git finds no merge base there, the history is too short to tell.
tl::expected<std::string, GitError> git_merge_base(const std::filesystem::path& repo,
                                                   std::string_view against,
                                                   bool shallow = false);
tl::expected<WorktreeGuard, GitError> add_worktree(const std::filesystem::path& repo,
                                                   std::string_view commit);
