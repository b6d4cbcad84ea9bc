// The HTTP client where the process around it meets trouble: an option libcurl refuses, a
// receiver that throws, a process short of descriptors, and connections that an exec must not
// hand on. Against the test service on loopback.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <vector>

#include "vantrel/core/http.hpp"
#include "test_service.hpp"

namespace vantrel::http {
namespace {

using namespace std::chrono_literals;
using test_service::Reply;
using test_service::TestService;
namespace steps = test_service;

// How one request ended.
struct Outcome {
    std::uint16_t status = 0;  // 0: no answer came
    std::string body;
    std::expected<void, Error> end;
};

enum class Throw { Never, InHead, InBody };

// Collects the answer, tells when its head has arrived, and throws where a test asks it to.
class Collect final : public Receiver {
public:
    Collect(std::promise<Outcome>& done, std::promise<void>* headed, Throw where)
        : done_(done), headed_(headed), where_(where) {}
    bool head(const Head& head) override {
        if (where_ == Throw::InHead) throw std::runtime_error("the head was not wanted");
        outcome_.status = head.status;
        if (headed_) headed_->set_value();
        return true;
    }
    bool body(std::string_view bytes) override {
        if (where_ == Throw::InBody) throw std::length_error("the body was not wanted");
        outcome_.body += bytes;
        return true;
    }
    void end(std::expected<void, Error> outcome) override {
        outcome_.end = std::move(outcome);
        done_.set_value(std::move(outcome_));
    }

private:
    std::promise<Outcome>& done_;
    std::promise<void>* headed_;
    Throw where_;
    Outcome outcome_;
};

ClientSettings plain() {
    ClientSettings settings;
    settings.user_agent = "test";
    return settings;
}

Outcome fetch(const ClientSettings& settings, const std::string& url, Throw where = Throw::Never) {
    std::promise<Outcome> done;
    auto outcome = done.get_future();
    start(settings, {Request::Method::Get, url, {{"Authorization", "Bearer token-alice"}}, {}},
          std::make_unique<Collect>(done, nullptr, where));
    return outcome.get();
}

std::string error_text(const Outcome& outcome) { return outcome.end ? "" : outcome.end.error().text; }

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(service.start()); }
    std::string me_url() const { return service.url() + "/api/v1/auth/me"; }

    // A request that answers: the loop is up and the client works.
    void expect_a_request_works() {
        auto answered = fetch(plain(), me_url());
        EXPECT_EQ(answered.status, 200) << error_text(answered);
        EXPECT_TRUE(answered.end.has_value()) << error_text(answered);
    }

    TestService service;
};

// libcurl refuses a time limit beyond about 24 days; a request must not then go out without one.
TEST_F(HttpClientTest, AnOptionLibcurlRefusesFailsTheRequest) {
    struct Case {
        const char* name;
        ClientSettings settings;
        const char* option;
    };
    Case cases[] = {{"whole-request limit", plain(), "CURLOPT_TIMEOUT"},
                    {"idle limit", plain(), "CURLOPT_CONNECTTIMEOUT"}};
    cases[0].settings.total_timeout = std::chrono::days(30);
    cases[1].settings.idle_timeout = std::chrono::days(30);
    for (const auto& c : cases) {
        auto refused = fetch(c.settings, me_url());
        ASSERT_FALSE(refused.end.has_value()) << c.name;
        EXPECT_EQ(refused.end.error().kind, Error::Kind::Send) << c.name;
        EXPECT_EQ(error_text(refused), "error sending request for url (" + me_url() + "): libcurl refused " +
                                           c.option + ": A libcurl function was given a bad argument")
            << c.name;
        EXPECT_EQ(refused.status, 0) << c.name;
    }
    EXPECT_TRUE(service.requests().empty());

    // Limits libcurl takes go out as usual.
    ClientSettings limited = plain();
    limited.total_timeout = std::chrono::days(20);
    limited.idle_timeout = 20s;
    EXPECT_EQ(fetch(limited, me_url()).status, 200);
}

TEST_F(HttpClientTest, AReceiverThatThrowsEndsOnlyItsOwnTransfer) {
    struct Case {
        Throw where;
        const char* text;
    } cases[] = {
        {Throw::InHead, "error reading response body: internal error: the head was not wanted"},
        {Throw::InBody, "error reading response body: internal error: the body was not wanted"},
    };
    for (const auto& c : cases) {
        auto ended = fetch(plain(), me_url(), c.where);
        ASSERT_FALSE(ended.end.has_value()) << c.text;
        EXPECT_EQ(ended.end.error().kind, Error::Kind::Receive);
        EXPECT_EQ(error_text(ended), c.text);
        expect_a_request_works();
    }
}

// The soft descriptor limit, restored when the test ends.
class FileLimit {
public:
    FileLimit() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
    ~FileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    bool lower_to(rlim_t soft) {
        rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        return ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }

private:
    rlimit saved_{};
};

// The lowest descriptor number that is free now.
int lowest_free_descriptor() {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(fd);
    return fd;
}

// A connection that would take one of the last descriptors under the limit, or finds none at
// all, fails as a request; the process and the client go on.
TEST_F(HttpClientTest, ARequestThatFindsNoDescriptorToSpareFails) {
    expect_a_request_works();  // the loop is up, with what it holds for good
    const std::string text =
        "error sending request for url (" + me_url() + "): no file descriptor is left for a new connection (too many "
        "open files)";
    {
        // A few descriptors are free, but fewer than the rest of a program needs.
        FileLimit limit;
        ASSERT_TRUE(limit.lower_to(static_cast<rlim_t>(lowest_free_descriptor()) + 16));
        auto refused = fetch(plain(), me_url());
        EXPECT_EQ(error_text(refused), text);
    }
    {
        // None is free.
        FileLimit limit;
        ASSERT_TRUE(limit.lower_to(static_cast<rlim_t>(lowest_free_descriptor()) + 16));
        std::vector<int> taken;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
        auto refused = fetch(plain(), me_url());
        for (int fd : taken) ::close(fd);
        EXPECT_EQ(error_text(refused), text);
    }
    EXPECT_EQ(service.requests().size(), 1u);
    expect_a_request_works();
}

// The client's own side of each connection to `port` that is open in this process, and whether
// it is close-on-exec.
std::vector<bool> client_sockets_to(int port) {
    std::vector<bool> found;
    std::error_code error;
    for (std::filesystem::directory_iterator entry("/proc/self/fd", error), end; !error && entry != end;
         entry.increment(error)) {
        int fd = std::atoi(entry->path().filename().c_str());
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET ||
            ntohs(peer.sin_port) != port)
            continue;
        found.push_back((::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
    }
    return found;
}

// A program that starts another (a restart after an update) hands it none of its connections.
TEST_F(HttpClientTest, ConnectionsAreClosedOnExec) {
    service.set_reply("GET", "/api/v1/auth/me", Reply::stream({steps::write("data: a\n\n"), steps::hold()}));
    std::promise<Outcome> done;
    std::promise<void> headed;
    std::stop_source stop;
    start(plain(), {Request::Method::Get, me_url(), {}, {}}, std::make_unique<Collect>(done, &headed, Throw::Never),
          stop.get_token());
    headed.get_future().get();
    EXPECT_EQ(client_sockets_to(service.port()), std::vector<bool>{true});
    stop.request_stop();
    auto ended = done.get_future().get();
    EXPECT_EQ(ended.end.error().kind, Error::Kind::Cancelled);
}

}  // namespace
}  // namespace vantrel::http
