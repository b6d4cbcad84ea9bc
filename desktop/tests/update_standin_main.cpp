// Stands in for a newer release in the update flow test: once an install has renamed it over
// the running program and the program restarted, it reports which version is now running, and
// every descriptor it was started with besides the standard streams, one line each (a restart
// must hand the new program none of the old one's).

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

int main() {
    const char* report_path = std::getenv("STANDIN_REPORT");
    if (report_path == nullptr) return 2;
    std::string report = "standin " STANDIN_VERSION "\n";
    DIR* descriptors = opendir("/proc/self/fd");
    if (descriptors == nullptr) return 3;
    while (dirent* entry = readdir(descriptors)) {
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] == '.' || fd <= 2 || fd == dirfd(descriptors)) continue;
        char target[256] = {};
        const auto length = readlink(("/proc/self/fd/" + std::string(entry->d_name)).c_str(), target, sizeof target - 1);
        report += "inherited descriptor " + std::string(entry->d_name) + ": " +
                  std::string(target, length > 0 ? static_cast<std::size_t>(length) : 0) + "\n";
    }
    closedir(descriptors);
    std::ofstream(report_path) << report;
    return 0;
}
