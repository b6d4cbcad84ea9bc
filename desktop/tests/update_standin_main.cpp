// Stands in for a newer release in the update flow test: once an install has renamed it over
// the running program and the program restarted, it reports which version is now running.

#include <cstdlib>
#include <fstream>

int main() {
    const char* report = std::getenv("STANDIN_REPORT");
    if (report == nullptr) return 2;
    std::ofstream(report) << "standin " << STANDIN_VERSION << "\n";
    return 0;
}
