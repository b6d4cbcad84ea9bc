#include "plugins/update_package.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/fw/files.hpp"
#include "vantrel/fw/os_error.hpp"

namespace vantrel::fw::updater {

namespace {

UpdaterError io_error(std::string what) {
    return {UpdaterError::Kind::Io, what + ": " + os_error_message(errno)};
}

UpdaterError refused(UpdaterError::Kind kind, std::string text) { return {kind, std::move(text)}; }

// The package files of the installs running in this process, by path. A package file leaves
// this set when it is renamed over the program or removed, both under the lock, so a quit
// never removes a file that has just become the program.
struct Unfinished {
    std::mutex mutex;
    std::set<std::string> paths;
};

Unfinished& unfinished() {
    static Unfinished registry;
    return registry;
}

// Removes `path` if this process still owns it as an unfinished package file.
void remove_unfinished(const std::string& path) {
    auto& registry = unfinished();
    std::lock_guard lock(registry.mutex);
    if (registry.paths.erase(path) != 0) ::unlink(path.c_str());
}

std::string package_prefix(const std::filesystem::path& program) {
    return "." + program.filename().string() + ".update-";
}

// A name that mkstemp makes from the package pattern: the prefix and six letters or digits.
bool is_package_name(std::string_view name, std::string_view prefix) {
    constexpr std::size_t kRandomPart = 6;
    if (name.size() != prefix.size() + kRandomPart || !name.starts_with(prefix)) return false;
    for (char c : name.substr(prefix.size()))
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

// Package files made before one was still there once it was locked.
constexpr int kCreationAttempts = 100;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

struct PackageDownload::State {
    std::filesystem::path program;
    mode_t mode = 0;           // the program's permission bits
    std::string path;          // the package file
    int fd = -1;               // open, and locked against removal by other processes
    struct stat written_file {};  // device and inode of the file behind `fd`
    std::optional<std::uint64_t> announced;
    std::uint64_t written = 0;
    PackageSignature signature;
    bool installed = false;

    explicit State(PackageSignature signature) : signature(std::move(signature)) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        if (fd >= 0) ::close(fd);
        if (!installed && !path.empty()) remove_unfinished(path);
    }

    std::uint64_t limit() const { return announced.value_or(kPackageLimitWithoutLength); }

    UpdaterError too_long() const {
        if (announced)
            return refused(UpdaterError::Kind::Network, "the package download sent more than its announced " +
                                                            std::to_string(*announced) + " bytes");
        return refused(UpdaterError::Kind::Network, "the package download announced no length and passed " +
                                                        std::to_string(kPackageLimitWithoutLength) + " bytes");
    }
};

PackageDownload::PackageDownload(std::unique_ptr<State> state) : state_(std::move(state)) {}
PackageDownload::PackageDownload(PackageDownload&&) noexcept = default;
PackageDownload& PackageDownload::operator=(PackageDownload&&) noexcept = default;
PackageDownload::~PackageDownload() = default;

std::expected<PackageDownload, UpdaterError> PackageDownload::begin(const std::filesystem::path& program,
                                                                    std::optional<std::uint64_t> announced,
                                                                    PackageSignature signature) {
    auto state = std::make_unique<State>(std::move(signature));
    state->program = program;
    state->announced = announced;
    struct stat program_status {};
    if (::stat(program.c_str(), &program_status) != 0) return std::unexpected(io_error("cannot read the program file"));
    state->mode = program_status.st_mode & 07777;

    auto folder = program.parent_path();
    if (announced) {
        struct statvfs space {};
        if (::statvfs(folder.c_str(), &space) != 0)
            return std::unexpected(io_error("cannot read the free space beside the program"));
        std::uint64_t free = std::uint64_t{space.f_bavail} * space.f_frsize;
        if (free < *announced)
            return std::unexpected(refused(UpdaterError::Kind::Io,
                                           "not enough free space beside the program for the package: " +
                                               std::to_string(*announced) + " bytes announced, " +
                                               std::to_string(free) + " bytes free"));
    }

    auto pattern = (folder / (package_prefix(program) + "XXXXXX")).string();
    auto& registry = unfinished();
    std::lock_guard lock(registry.mutex);
    for (int attempt = 0;; ++attempt) {
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        int fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) return std::unexpected(io_error("cannot create the package file beside the program"));
        // The lock tells a sweep in another process that the file is in use; it ends with the
        // process, which tells a crashed install's file apart from a running one's. A sweep
        // that took the new name away before the lock (it holds the lock while it removes the
        // file, so this waits for it) leaves an unlinked file: start again then.
        int locked;
        do locked = ::flock(fd, LOCK_EX);
        while (locked != 0 && errno == EINTR);
        struct stat status {};
        if (locked != 0 || ::fstat(fd, &status) != 0) {
            auto error = io_error("cannot create the package file beside the program");
            ::unlink(name.data());
            ::close(fd);
            return std::unexpected(error);
        }
        if (status.st_nlink == 0) {
            ::close(fd);
            if (attempt + 1 < kCreationAttempts) continue;
            return std::unexpected(refused(UpdaterError::Kind::Io,
                                           "cannot create the package file beside the program: another process "
                                           "removed it each time"));
        }
        state->fd = fd;
        state->written_file = status;
        state->path = name.data();
        registry.paths.insert(state->path);
        break;
    }
    return PackageDownload(std::move(state));
}

std::expected<void, UpdaterError> PackageDownload::consume(std::string_view chunk) {
    State& s = *state_;
    if (chunk.size() > s.limit() - s.written) return std::unexpected(s.too_long());
    if (!write_all(s.fd, chunk)) return std::unexpected(io_error("cannot write the package file"));
    s.signature.update(chunk);
    s.written += chunk.size();
    return {};
}

std::expected<void, UpdaterError> PackageDownload::install() {
    State& s = *state_;
    if (auto verified = s.signature.verify(s.fd, s.written); !verified) return std::unexpected(verified.error());
    if (::fchmod(s.fd, s.mode) != 0) return std::unexpected(io_error("cannot set the package file's permissions"));
    if (::fsync(s.fd) != 0) return std::unexpected(io_error("cannot write the package file"));
    {
        auto& registry = unfinished();
        std::lock_guard lock(registry.mutex);
        if (!registry.paths.contains(s.path))
            return std::unexpected(refused(UpdaterError::Kind::Io, "the install was stopped: the program is quitting"));
        // What was verified is the file behind our handle; the rename works on the path, so the
        // path must still name that very file.
        struct stat at_path {};
        if (::lstat(s.path.c_str(), &at_path) != 0 || !same_file(at_path, s.written_file))
            return std::unexpected(
                refused(UpdaterError::Kind::Io, "the package file was replaced before the install"));
        if (::rename(s.path.c_str(), s.program.c_str()) != 0)
            return std::unexpected(io_error("cannot replace the program file"));
        registry.paths.erase(s.path);
        s.installed = true;
    }
    sync_folder(s.program.parent_path());  // the rename itself must survive a crash too
    return {};
}

void remove_stale_packages(const std::filesystem::path& program) {
    const auto prefix = package_prefix(program);
    auto& registry = unfinished();
    std::lock_guard lock(registry.mutex);  // this process's own running installs stay
    std::error_code error;
    for (std::filesystem::directory_iterator entry(program.parent_path(), error), end; !error && entry != end;
         entry.increment(error)) {
        const auto path = entry->path();
        if (!is_package_name(path.filename().string(), prefix) || registry.paths.contains(path.string())) continue;
        int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat opened {}, at_path {};
        // Getting the lock means no running process holds the file; the path is checked again so
        // that only the file that was examined is removed.
        if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::lstat(path.c_str(), &at_path) == 0 && same_file(opened, at_path))
            ::unlink(path.c_str());
        ::close(fd);
    }
}

void remove_unfinished_packages() {
    auto& registry = unfinished();
    std::lock_guard lock(registry.mutex);
    for (const auto& path : registry.paths) ::unlink(path.c_str());
    registry.paths.clear();
}

}  // namespace vantrel::fw::updater
