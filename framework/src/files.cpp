#include "vantrel/fw/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <random>
#include <string>
#include <utility>

namespace vantrel::fw {
namespace {

namespace fs = std::filesystem;

std::error_code last_error() { return {errno, std::system_category()}; }

// Links followed before giving up, as the kernel does for a path (its ELOOP limit).
constexpr int kMaxLinks = 40;

// The file that a write to `path` reaches: `path` itself unless it is a symbolic link, else the
// end of the chain of links (which need not exist yet).
std::expected<fs::path, std::error_code> final_target(fs::path path) {
    for (int links = 0; links <= kMaxLinks; ++links) {
        std::error_code error;
        if (!fs::is_symlink(fs::symlink_status(path, error))) return path;
        fs::path target = fs::read_symlink(path, error);
        if (error) return std::unexpected(error);
        path = target.is_absolute() ? std::move(target) : path.parent_path() / target;
    }
    return std::unexpected(std::error_code(ELOOP, std::system_category()));
}

constexpr std::size_t kRandomLength = 6;
constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::string_view kRandomLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

bool is_random_letter(char c) { return kRandomLetters.find(c) != std::string_view::npos; }

// "<file name>.XXXXXX.tmp" for the file named `file_name`.
bool is_temporary_name(std::string_view name, std::string_view file_name) {
    if (name.size() != file_name.size() + 1 + kRandomLength + kTemporarySuffix.size()) return false;
    if (!name.starts_with(file_name) || name[file_name.size()] != '.' || !name.ends_with(kTemporarySuffix))
        return false;
    for (char c : name.substr(file_name.size() + 1, kRandomLength))
        if (!is_random_letter(c)) return false;
    return true;
}

std::string random_letters() {
    std::random_device random;  // the system's random source
    std::string letters;
    for (std::size_t i = 0; i < kRandomLength; ++i) letters += kRandomLetters[random() % kRandomLetters.size()];
    return letters;
}

fs::path folder_of(const fs::path& file) { return file.parent_path().empty() ? fs::path(".") : file.parent_path(); }

// A new temporary file beside `target`, open for writing and locked until it is closed. It is
// removed when it goes out of scope without having been renamed.
class TemporaryFile {
public:
    static std::expected<TemporaryFile, std::error_code> create(const fs::path& target) {
        const std::string prefix = target.filename().string() + ".";
        for (int attempt = 0; attempt < 100; ++attempt) {
            fs::path path = target.parent_path() / (prefix + random_letters() + std::string(kTemporarySuffix));
            // Created like any new file (0666 less the umask); O_EXCL makes the name ours alone.
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0 && errno == EEXIST) continue;
            if (fd < 0) return std::unexpected(last_error());
            // The lock marks the file as in use. A leftover removal that took the name away
            // between the creation and the lock leaves an unlinked file: start again then.
            struct stat status;
            if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &status) == 0 && status.st_nlink == 0) {
                ::close(fd);
                continue;
            }
            return TemporaryFile(fd, std::move(path));
        }
        return std::unexpected(std::error_code(EEXIST, std::system_category()));
    }

    TemporaryFile(TemporaryFile&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), renamed_(other.renamed_) {}
    TemporaryFile& operator=(TemporaryFile&&) = delete;
    ~TemporaryFile() {
        if (fd_ < 0) return;
        if (!renamed_) ::unlink(path_.c_str());
        ::close(fd_);  // also releases the lock
    }

    int fd() const { return fd_; }

    // Flushes the contents to disk and renames the file over `target`.
    std::expected<void, std::error_code> commit(const fs::path& target) {
        if (::fsync(fd_) != 0) return std::unexpected(last_error());
        if (::rename(path_.c_str(), target.c_str()) != 0) return std::unexpected(last_error());
        renamed_ = true;
        return {};
    }

private:
    TemporaryFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}

    int fd_;
    fs::path path_;
    bool renamed_ = false;
};

void remove_leftovers_beside(const fs::path& target) {
    const std::string file_name = target.filename().string();
    std::error_code error;
    for (fs::directory_iterator it(folder_of(target), error), end; !error && it != end; it.increment(error)) {
        const fs::path& path = it->path();
        if (!is_temporary_name(path.filename().string(), file_name)) continue;
        // Never through a link, never blocking on a special file, and only the file that was
        // opened and found unlocked: a writer that is alive holds its lock.
        int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat opened, named;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
            ::lstat(path.c_str(), &named) == 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino)
            ::unlink(path.c_str());
        ::close(fd);
    }
}

}  // namespace

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        auto written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

void sync_folder(const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

std::expected<void, std::error_code> replace_file(const std::filesystem::path& path, std::string_view contents) {
    auto target = final_target(path);
    if (!target) return std::unexpected(target.error());
    remove_leftovers_beside(*target);

    auto temporary = TemporaryFile::create(*target);
    if (!temporary) return std::unexpected(temporary.error());
    struct stat existing;
    if (::stat(target->c_str(), &existing) == 0 && S_ISREG(existing.st_mode) &&
        ::fchmod(temporary->fd(), existing.st_mode & 07777) != 0)
        return std::unexpected(last_error());
    if (!write_all(temporary->fd(), contents)) return std::unexpected(last_error());
    if (auto committed = temporary->commit(*target); !committed) return committed;
    sync_folder(folder_of(*target));
    return {};
}

void remove_leftover_temporaries(const std::filesystem::path& path) {
    if (auto target = final_target(path)) remove_leftovers_beside(*target);
}

}  // namespace vantrel::fw
