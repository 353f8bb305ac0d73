// Real git repositories in temporary directories.
#include "support/git_repo.h"

#include <stdexcept>

#include "process.h"
#include "utf8.h"

// The member list declares dir_ before root_, so the temporary directory exists before canonical()
// resolves it; canonical() also resolves any symlinks in the temporary path, so root() is the real
// path.
GitRepo::GitRepo() : root_(std::filesystem::canonical(dir_.path())) {
  // Setting the branch name, identity and signing in the repository's own config keeps commits
  // from depending on the user's global git configuration or a signing key.
  git({"init", "--quiet", "--initial-branch=master"});
  git({"config", "user.name", "Velk Test"});
  git({"config", "user.email", "velk-test@example.invalid"});
  git({"config", "commit.gpgsign", "false"});
}

std::string git_in(const std::filesystem::path& cwd, const std::vector<std::string>& args) {
  const auto output = run_process("git", args, cwd);
  // A missing output means git could not be started; a present one that did not succeed means git
  // exited with an error. The thrown message carries stderr in the second case and the launch
  // error in the first.
  if (!output || !output->succeeded()) {
    std::string command = "git";
    for (const auto& arg : args) command += " " + arg;
    throw std::runtime_error(
        command + " failed: " + (output ? output->stderr_bytes : output.error().message()));
  }
  return trimmed_output_text(output->stdout_bytes);
}

std::string GitRepo::git(const std::vector<std::string>& args) const { return git_in(root_, args); }

std::string GitRepo::commit_all(std::string_view message) const {
  git({"add", "--all"});
  git({"commit", "--quiet", "--allow-empty", "-m", std::string(message)});
  return git({"rev-parse", "HEAD"});
}

std::vector<std::filesystem::path> GitRepo::worktrees() const { return git_worktrees(root_); }

std::vector<std::filesystem::path> git_worktrees(const std::filesystem::path& cwd) {
  std::vector<std::filesystem::path> paths;
  const std::string listing = git_in(cwd, {"worktree", "list", "--porcelain"});
  std::size_t start = 0;
  while (start < listing.size()) {
    std::size_t end = listing.find('\n', start);
    // The last line may lack a trailing newline, so it ends at the end of the text.
    if (end == std::string::npos) end = listing.size();
    const std::string_view line = std::string_view(listing).substr(start, end - start);
    // Porcelain lines look like "worktree /tmp/velk-test-ab12cd"; substr(9) drops the nine
    // characters of "worktree ", leaving "/tmp/velk-test-ab12cd". Other lines, such as HEAD or
    // branch, are skipped.
    if (line.starts_with("worktree ")) paths.emplace_back(line.substr(9));
    start = end + 1;
  }
  return paths;
}
