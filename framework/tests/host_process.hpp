#pragma once
// Runs the framework test host (or any program) as a child process and collects what it printed
// and how it ended. Used by the tests that drive real windows under Xvfb.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::fw::test {

struct HostRun {
    int exit_code = -1;  // -1 when it was killed or timed out
    std::vector<std::string> lines;  // standard output, one entry per line
    std::string errors;              // standard error

    bool has(const std::string& line) const;
    // The index of the first line equal to `line` at or after `from`; nullopt when none.
    std::optional<std::size_t> find(const std::string& line, std::size_t from = 0) const;
    std::string transcript() const;  // for failure messages
};

// Runs `program` with `args`; `environment` entries are set (or, with a nullopt value, unset)
// in the child. A child still running after `timeout_seconds` is killed.
HostRun run_program(const std::string& program, const std::vector<std::string>& args,
                    const std::map<std::string, std::optional<std::string>>& environment = {},
                    int timeout_seconds = 60);

}  // namespace vantrel::fw::test
